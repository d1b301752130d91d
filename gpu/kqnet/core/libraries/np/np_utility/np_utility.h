// libSceNpUtility: the online-id lookup (through the session handler's ResolveOnlineId), the word
// filter (every comment within the length limit passes unchanged: no filtering service exists
// here) and the 75 logged stubs of the families this system does not offer.
//
// Lookup and word filter each keep title contexts and requests under one table mutex; a request
// record is shared, so a caller that released the table keeps it alive. Lock order: a table mutex,
// then a request's mutex, then (lookup title contexts) the session handler's locks. No lock of
// this library is held while ResolveOnlineId runs. Every wait on a request is bounded by its
// recorded timeouts, or 20 s without them, and then settles it with 0x80431068.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpUtility {

using s32 = std::int32_t;
using s64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr s32 kNpLookupErrorInvalidArgument = static_cast<s32>(0x80550704);
inline constexpr s32 kNpLookupErrorTooMany = static_cast<s32>(0x80550706);
inline constexpr s32 kNpLookupErrorAborted = static_cast<s32>(0x80550707);
inline constexpr s32 kNpLookupErrorNullPointer = static_cast<s32>(0x8055070c);
inline constexpr s32 kNpLookupErrorInvalidId = static_cast<s32>(0x8055070e);
inline constexpr s32 kNpLookupErrorBusy = static_cast<s32>(0x80550711);
/// A wait that ran past its limit (the timeout code of the score and title-storage requests).
inline constexpr s32 kNpRequestTimedOut = static_cast<s32>(0x80431068);
inline constexpr std::chrono::seconds kDefaultWaitLimit{20};
inline constexpr std::size_t kMaxComment = 1024;
inline constexpr s32 kMaxTitleCtxs = 32;
inline constexpr s32 kMaxRequests = 32;
inline constexpr s32 kFirstWordFilterCtxId = 0x01000001;
inline constexpr s32 kFirstWordFilterReqId = 0x02000001;

struct LookupTimeouts {
    s32 resolveRetry;
    u32 resolveTimeout;
    u32 connTimeout;
    u32 sendTimeout;
    u32 recvTimeout;
};

/// One lookup or word-filter request. `result` is filled once (the first settlement wins);
/// mutex guards every field after creation.
struct LookupRequestCtx {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<s32> result;
    s32 titleCtxId = 0;
    bool isAsync = false;
    bool used = false;
    bool aborted = false;
    std::optional<LookupTimeouts> timeouts;
};

/// Stores `code` unless the request is settled already, and wakes its waiters.
void Settle(LookupRequestCtx& request, s32 code);
/// Waits until the request is settled or its limit passed (then settles it with 0x80431068);
/// the settled code.
s32 WaitSettled(LookupRequestCtx& request);
/// The wait limit of recorded timeouts (microseconds): the longest one set, else 20 s.
std::chrono::microseconds WaitLimit(const std::optional<LookupTimeouts>& timeouts);
/// The checks of the timeout setters; 0 or 0x80550704 with the reason in `why`.
s32 CheckTimeouts(const LookupTimeouts& t, const char** why);

struct OrbisNpLookupCreateAsyncRequestParameter;
struct OrbisNpWordFilterCreateAsyncRequestParameter {
    u64 size;
    u64 cpuAffinityMask;
    s32 threadPriority;
    std::uint8_t padding[4];
};
static_assert(sizeof(OrbisNpWordFilterCreateAsyncRequestParameter) == 24);

// Lookup.
s32 sceNpLookupCreateTitleCtx(const OrbisNpId* selfNpId);
s32 sceNpLookupCreateTitleCtxA(s32 userId);
s32 sceNpLookupDeleteTitleCtx(s32 titleCtxId);
s32 sceNpLookupCreateRequest(s32 titleCtxId);
s32 sceNpLookupCreateAsyncRequest(s32 titleCtxId, const OrbisNpLookupCreateAsyncRequestParameter* param);
s32 sceNpLookupDeleteRequest(s32 reqId);
s32 sceNpLookupAbortRequest(s32 reqId);
/// A completion that arrives after the request was settled (abort, delete, time-out) writes
/// nothing into `npId`: the game may have released it.
s32 sceNpLookupNpId(s32 reqId, const OrbisNpOnlineId* onlineId, OrbisNpId* npId, void* option);
s32 sceNpLookupPollAsync(s32 reqId, s32* result);
s32 sceNpLookupWaitAsync(s32 reqId, s32* result);
s32 sceNpLookupSetTimeout(s32 id, s32 resolveRetry, u32 resolveTimeout, u32 connTimeout, u32 sendTimeout,
                          u32 recvTimeout);

// Word filter.
s32 sceNpWordFilterCreateTitleCtx(const OrbisNpId* selfNpId);
s32 sceNpWordFilterCreateTitleCtxA(s32 userId);
s32 sceNpWordFilterDeleteTitleCtx(s32 titleCtxId);
s32 sceNpWordFilterCreateRequest(s32 titleCtxId);
s32 sceNpWordFilterCreateAsyncRequest(s32 titleCtxId, const OrbisNpWordFilterCreateAsyncRequestParameter* param);
s32 sceNpWordFilterDeleteRequest(s32 reqId);
s32 sceNpWordFilterAbortRequest(s32 reqId);
s32 sceNpWordFilterCensorComment(s32 reqId, const char* comment, void* option);
s32 sceNpWordFilterSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment, void* option);
s32 sceNpWordFilterPollAsync(s32 reqId, s32* result);
s32 sceNpWordFilterWaitAsync(s32 reqId, s32* result);
s32 sceNpWordFilterSetTimeout(s32 id, s32 resolveRetry, u32 resolveTimeout, u32 connTimeout, u32 sendTimeout,
                              u32 recvTimeout);

/// The 98 libSceNpUtility rows (ascending export names) and the 3 libSceNpUtilityCompat rows.
std::span<const GuestExports::ExportRow> NpUtilityExports();
std::span<const GuestExports::ExportRow> NpUtilityCompatExports();
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpUtility
