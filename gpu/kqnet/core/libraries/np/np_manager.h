// libSceNpManager: the NP start-up, the state events that reach the game's callbacks inside its
// own sceNpCheckCallback, the request table, the account and identity queries and game presence.
//
// Every function named sce… is a guest export (System V convention) and may be called on any game
// thread. Answers come from the session handler (NpHandler) and the local user record; nothing
// here talks to the server itself. Lock order: the request mutex before the session handler's
// locks; the handler's listener mutex before the state-event queue mutex. No NpManager lock is held
// while a game callback or a named library callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpManager {

using s8 = std::int8_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

enum class OrbisNpReachabilityState : u32 { Unavailable = 0, Available = 1, Reachable = 2 };
enum class OrbisNpGamePresenseStatus : u32 { Offline = 0, Online = 1 };

inline constexpr s32 kNpErrorInvalidArgument = static_cast<s32>(0x80550003);
inline constexpr s32 kNpErrorSignedOut = static_cast<s32>(0x80550006);
inline constexpr s32 kNpErrorUserNotFound = static_cast<s32>(0x80550007);
inline constexpr s32 kNpErrorCallbackAlreadyRegistered = static_cast<s32>(0x80550008);
inline constexpr s32 kNpErrorCallbackNotRegistered = static_cast<s32>(0x80550009);
inline constexpr s32 kNpErrorInvalidSize = static_cast<s32>(0x80550011);
inline constexpr s32 kNpErrorAborted = static_cast<s32>(0x80550012);
inline constexpr s32 kNpErrorRequestMax = static_cast<s32>(0x80550013);
inline constexpr s32 kNpErrorRequestNotFound = static_cast<s32>(0x80550014);
inline constexpr s32 kNpErrorInvalidId = static_cast<s32>(0x80550015);
inline constexpr s32 kNpErrorCallbackMax = static_cast<s32>(0x8055001d);

inline constexpr s32 kRequestLimit = 32;
inline constexpr s32 kFirstRequestId = 0x20000001;

// Game callbacks: functions in the game's code, called on the thread that checks callbacks.
using OrbisNpStateCallback = void (*)(s32 user_id, OrbisNpState state, OrbisNpId* np_id, void* userdata);
using OrbisNpStateCallbackA = void (*)(s32 user_id, OrbisNpState state, void* userdata);
using OrbisNpStateCallbackForNpToolkit = void (*)(s32 user_id, OrbisNpState state, void* userdata);
using OrbisNpReachabilityStateCallback = void (*)(s32 user_id, OrbisNpReachabilityState state, void* userdata);
using OrbisNpGamePresenceCallback = void (*)(const OrbisNpOnlineId* online_id, void* userdata);

// Guest layouts.
struct OrbisNpCreateAsyncRequestParameter {
    u64 size;
    u64 cpu_affinity_mask;
    s32 thread_priority;
    std::uint8_t padding[4];
};
static_assert(sizeof(OrbisNpCreateAsyncRequestParameter) == 24);

struct OrbisNpLanguageCode {
    char code[6];
    char padding[10];
};
static_assert(sizeof(OrbisNpLanguageCode) == 16);

struct OrbisNpParentalControlInfo {
    bool content_restriction;
    bool chat_restriction;
    bool user_generated_content_restriction;
};
static_assert(sizeof(OrbisNpParentalControlInfo) == 3);

struct OrbisNpCountryCode {
    char country_code[2];
    char end;
    char pad;
};
static_assert(sizeof(OrbisNpCountryCode) == 4);

struct OrbisNpDate {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
};
static_assert(sizeof(OrbisNpDate) == 4);

struct OrbisNpAgeRestriction;
struct OrbisNpContentRestriction {
    u64 size;
    s8 default_age_restriction;
    std::uint8_t padding[3];
    s32 age_restriction_count;
    const OrbisNpAgeRestriction* age_restriction;
};
static_assert(sizeof(OrbisNpContentRestriction) == 24);

struct OrbisNpTitleId {
    char id[13];
    std::uint8_t padding[3];
};
static_assert(sizeof(OrbisNpTitleId) == 16);
struct OrbisNpTitleSecret;

// Start-up and state events.

/// Fixes the game's SDK version (stops the process when it cannot be read) and the online flag,
/// installs the listener that queues the session handler's sign-ins and sign-outs, then starts the
/// session handler. Main thread, after the game's module initialisers. A later call reads the two
/// values again; the listener and the handler start only once.
void InitializeRuntime();
/// The online flag fixed by InitializeRuntime (false before it).
bool IsOnline();
/// The SDK version fixed by InitializeRuntime (0xFFFFFFFF, the newest, before it).
u32 CompiledSdkVersion();

/// Queues one state event for the game (with the user's NpId for SignedIn). Any thread; runs
/// inside the session handler's listener mutex and takes its clients mutex, then the queue's.
void QueueNpStateEvent(int user_id, OrbisNpState state);
/// User-service login (0) and logout (1) as NP state: sign-in or sign-out through the handler
/// when online, else a SignedOut event.
void NotifyNpStateFromUserServiceEvent(s32 event, int user_id);

/// A library's work run inside the game's sceNpCheckCallback, in name order; the first
/// registration under a name stays. The callable runs with no NpManager lock held, so it may call
/// sceNpCheckCallback or register callbacks itself.
void RegisterNpCallback(const std::string& name, std::function<void()> callback);
void DeregisterNpCallback(const std::string& name);

s32 sceNpCheckCallback();
s32 sceNpCheckCallbackForLib();
s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata);
s32 sceNpUnregisterStateCallback();
s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata);
s32 sceNpUnregisterStateCallbackA(s32 callback_id);
s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback, void* userdata);
s32 sceNpUnregisterNpReachabilityStateCallback();
s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackForNpToolkit callback, void* userdata);
s32 sceNpUnregisterStateCallbackForToolkit();

// The request table: 32 slots, ids from 0x20000001, lowest free slot first; every request-bound
// call completes its request before it returns.

s32 sceNpCreateRequest();
s32 sceNpCreateAsyncRequest(const OrbisNpCreateAsyncRequestParameter* param);
s32 sceNpAbortRequest(s32 req_id);
s32 sceNpSetTimeout(s32 req_id, s32 resolve_retry, u32 resolve_timeout, u32 conn_timeout, u32 send_timeout,
                    u32 recv_timeout);
/// Never blocks: a request is complete once a request-bound call returned.
s32 sceNpWaitAsync(s32 req_id, s32* result);
s32 sceNpPollAsync(s32 req_id, s32* result);
s32 sceNpDeleteRequest(s32 req_id);
s32 sceNpCheckNpAvailability(s32 req_id, OrbisNpOnlineId* online_id);
s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id);
s32 sceNpCheckNpReachability(s32 req_id, s32 user_id);
s32 sceNpGetAccountLanguage(s32 req_id, OrbisNpOnlineId* online_id, OrbisNpLanguageCode* language);
s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, OrbisNpLanguageCode* language);
s32 sceNpGetParentalControlInfo(s32 req_id, OrbisNpOnlineId* online_id, s8* age, OrbisNpParentalControlInfo* info);
s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, s8* age, OrbisNpParentalControlInfo* info);
/// Whether `req_id` names a live request (the lookup of sceNpSetGamePresenceOnline).
s32 FindLiveRequest(s32 req_id);

// Account and identity queries.

s32 sceNpGetAccountCountry(OrbisNpOnlineId* online_id, OrbisNpCountryCode* country_code);
s32 sceNpGetAccountCountryA(s32 user_id, OrbisNpCountryCode* country_code);
s32 sceNpGetAccountDateOfBirth(OrbisNpOnlineId* online_id, OrbisNpDate* date_of_birth);
s32 sceNpGetAccountDateOfBirthA(s32 user_id, OrbisNpDate* date_of_birth);
s32 sceNpGetAccountId(OrbisNpOnlineId* online_id, u64* account_id);
s32 sceNpGetAccountIdA(s32 user_id, u64* account_id);
s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id);
s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id);
s32 sceNpGetNpReachabilityState(s32 user_id, OrbisNpReachabilityState* state);
s32 sceNpGetState(s32 user_id, OrbisNpState* state);
s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id);
s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id);
s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up);
s32 sceNpSetContentRestriction(const OrbisNpContentRestriction* restriction);
s32 sceNpSetNpTitleId(const OrbisNpTitleId* title_id, const OrbisNpTitleSecret* title_secret);

/// A profile text as the queries read it: two letters kept, anything else the default.
void FillLanguageCode(const std::string& text, OrbisNpLanguageCode* out);
void FillCountryCode(const std::string& text, OrbisNpCountryCode* out);
/// "YYYY-MM-DD" naming a real calendar day from 1900 to 2100, else 2000-01-01.
OrbisNpDate ParseDateOfBirth(const std::string& text);
/// The profile age when 1 to 127, else 13.
s8 AgeFromProfile(unsigned value);

// Game presence: derived from the sign-in state; callbacks are kept and never called.

s32 sceNpGetGamePresenceStatus(OrbisNpOnlineId* online_id, OrbisNpGamePresenseStatus* game_status);
s32 sceNpGetGamePresenceStatusA(s32 user_id, OrbisNpGamePresenseStatus* game_status);
s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id, u32 unused);
s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id, u32 unused);
void sceNpRegisterGamePresenceCallback(OrbisNpGamePresenceCallback callback, void* userdata);
s32 sceNpRegisterGamePresenceCallbackA(OrbisNpGamePresenceCallback callback, void* userdata);
s32 sceNpUnregisterGamePresenceCallbackA(s32 handle);

// The export table.

struct LibraryRows {
    std::string_view library;
    std::span<const GuestExports::ExportRow> rows;
};
/// libSceNpManager (44 rows), libSceNpManagerForToolkit (3) and libSceNpManagerCompat (7), in
/// registration order; module "libSceNpManager" for all.
std::span<const LibraryRows> NpManagerExports();
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpManager
