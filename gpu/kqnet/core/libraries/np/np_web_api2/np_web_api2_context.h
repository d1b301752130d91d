// What the units of libSceNpWebApi2 share behind the operations: the clock, the waits, id counters
// and the lookups that hand out references. Same threads and locks as np_web_api2_internal.h.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace Libraries::Np::NpWebApi2::Detail {

inline constexpr u32 kDeleteWaitUs = 50000;
inline constexpr u32 kCallbackWaitUs = 100000;
inline constexpr u32 kPushContextWaitUs = 10000;

u64 Now();
void SleepUs(u32 us);

/// Reads a guest text; empty for null or unreadable.
std::string ReadText(const char* guest);

/// The next id of a push-event handle, filter or callback counter: last + 1 while below 0xF0000000
/// (unsigned), else 1. Atomic: the counters are shared by every library context.
s32 NextSmallId(std::atomic<s32>& counter);
extern std::atomic<s32> g_current_push_event_handle_id;
extern std::atomic<s32> g_current_push_event_filter_id;
extern std::atomic<s32> g_current_push_event_callback_id;
extern std::atomic<s32> g_current_push_context_callback_id;
extern std::atomic<s64> g_current_push_event_push_context_id;
extern std::atomic<u64> g_current_request_id;

// Reference counts, under the library context's lock.
void AddUser(LibraryContext& context, s32& user_count);
void RemoveUser(LibraryContext& context, s32& user_count);

/// The user context with a reference, or null when absent or being deleted. Caller holds a
/// reference on `context`.
UserContextRef GetUserContext(LibraryContext& context, s32 user_ctx_id);

/// A library and a user context found by user context id, both with a reference, released when it
/// goes out of scope. `error` is 0 when both were found.
struct HeldUserContext {
    explicit HeldUserContext(s32 user_ctx_id, const char* function);
    ~HeldUserContext();
    HeldUserContext(const HeldUserContext&) = delete;
    HeldUserContext& operator=(const HeldUserContext&) = delete;
    LibraryContextRef context;
    UserContextRef user;
    s32 error = 0;
};

/// A library context found by id with a reference, released when it goes out of scope.
struct HeldLibraryContext {
    explicit HeldLibraryContext(s32 lib_ctx_id, const char* function);
    ~HeldLibraryContext();
    HeldLibraryContext(const HeldLibraryContext&) = delete;
    HeldLibraryContext& operator=(const HeldLibraryContext&) = delete;
    LibraryContextRef context;
    s32 error = 0;
};

/// Aborts every request of the user context (context lock taken inside).
void AbortAllRequests(LibraryContext& context, UserContext& user);
/// Whether a call holds one of the user context's requests.
bool HasBusyRequests(LibraryContext& context, UserContext& user);
/// Deletes every request at once (their HTTP/2 requests too); caller holds the context lock and
/// nobody holds a request any more.
void DeleteAllRequests(UserContext& user);
/// Expires and aborts the requests whose deadline passed; caller holds the context lock.
void CheckRequestTimeouts(LibraryContext& context, UserContext& user);

} // namespace Libraries::Np::NpWebApi2::Detail
