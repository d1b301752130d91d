// The libSceNpManager request table and game presence.
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/libraries/np/np_manager.h"
#include "core/user_manager.h"

namespace Libraries::Np::NpManager {

namespace {

// None marks a free slot. Creation makes a slot Ready, running a call makes it Complete, and an
// abort turns any request that is not Complete into Aborted. Deletion leads from every live state
// back to None.
enum class NpRequestState : u32 { None = 0, Ready = 1, Aborted = 2, Complete = 3 };

// The default values describe a free slot, which is why sceNpDeleteRequest can release one by
// assigning an empty record.
struct NpRequest {
    NpRequestState state = NpRequestState::None;
    // Decides where a result goes: a synchronous call returns it, an asynchronous one leaves it
    // for sceNpWaitAsync.
    bool async = false;
    s32 result = 0;
};

// Guards the table and the counter below. It is not recursive, so code that holds it must use
// LiveRequest and not FindLiveRequest, which locks again.
std::mutex g_request_mutex;
// Grows but never shrinks, and freed slots are reused, so an id keeps its index. A pointer into it
// is valid only under the lock, because push_back may move the elements.
std::vector<NpRequest> g_requests;
// The number of slots whose state is not None; creation and deletion must keep it in step with the
// table.
s32 g_active_requests = 0;

// Takes the lowest free slot, so ids are reused: after slots 0, 1 and 2 are taken and slot 1 is
// deleted, the next request gets kFirstRequestId + 1 again.
s32 CreateNpRequest(bool async) {
    std::scoped_lock lock{g_request_mutex};
    // Tested before the table can grow, which also caps the table at kRequestLimit slots.
    if (g_active_requests == kRequestLimit) {
        return kNpErrorRequestMax;
    }
    std::size_t slot = 0;
    while (slot < g_requests.size() && g_requests[slot].state != NpRequestState::None) {
        ++slot;
    }
    if (slot == g_requests.size()) {
        g_requests.push_back({});
    }
    g_requests[slot] = {NpRequestState::Ready, async, 0};
    ++g_active_requests;
    return kFirstRequestId + static_cast<s32>(slot);
}

/// The live slot of `req_id`, or null; g_request_mutex held.
NpRequest* LiveRequest(s32 req_id) {
    // Computed in 64 bits so that a strongly negative id cannot overflow the subtraction; it gives
    // a negative index and is rejected.
    const s64 index = static_cast<s64>(req_id) - kFirstRequestId;
    if (index < 0 || g_active_requests == 0 || index >= static_cast<s64>(g_requests.size())) {
        return nullptr;
    }
    NpRequest& request = g_requests[static_cast<std::size_t>(index)];
    // An index inside the table may still belong to a deleted request.
    return request.state == NpRequestState::None ? nullptr : &request;
}

/// g_request_mutex held.
NpRequest* GetRequest(s32 req_id, s32* out_err) {
    // Id 0 is an invalid argument, whereas any other id without a live slot is not found. out_err
    // is written only when null is returned.
    if (req_id == 0) {
        *out_err = kNpErrorInvalidArgument;
        return nullptr;
    }
    NpRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        *out_err = kNpErrorRequestNotFound;
    }
    return request;
}

// A signed-out user shows the difference: a synchronous call returns kNpErrorSignedOut, an
// asynchronous one returns 0 and sceNpWaitAsync later delivers the code.
s32 CompleteRequest(NpRequest& request, s32 result) {
    request.state = NpRequestState::Complete;
    request.result = result;
    return request.async ? 0 : result;
}

const User* LocalUser(s32 user_id) {
    return UserSettingsImpl::GetInstance().manager.GetUserByID(user_id);
}

// IsOnline() comes first, so the handler is not asked while offline.
bool SignedIn(s32 user_id) {
    return IsOnline() && NpHandler::GetInstance().IsPsnSignedIn(user_id);
}

/// The shared shape of the request-bound calls after their argument checks: `fill` writes the
/// outputs of a signed-in user.
template <typename Fill>
s32 RunRequest(const char* function, s32 req_id, s32 user_id, Fill fill) {
    // Held until the request is completed, so no abort or delete can come between the state check
    // and the outputs. `fill` must therefore not call anything that takes this mutex.
    std::scoped_lock lock{g_request_mutex};
    s32 error = 0;
    NpRequest* request = GetRequest(req_id, &error);
    if (request == nullptr) {
        return error;
    }
    // A request runs once. Using it again replaces its stored result with the error, which is
    // returned directly even for an asynchronous request.
    if (request->state == NpRequestState::Complete) {
        request->result = kNpErrorInvalidArgument;
        return kNpErrorInvalidArgument;
    }
    // The state stays Aborted. The code is also stored, so that sceNpWaitAsync delivers it for an
    // asynchronous request.
    if (request->state == NpRequestState::Aborted) {
        request->result = kNpErrorAborted;
        return kNpErrorAborted;
    }
    if (!SignedIn(user_id)) {
        return CompleteRequest(*request, kNpErrorSignedOut);
    }
    LOG_DEBUG(Lib_NpManager, "{}: req_id = {:#x}, user_id = {}", function, req_id, user_id);
    // Runs before the function returns, for asynchronous requests too, so the callers' lambdas may
    // capture their arguments by reference.
    fill();
    return CompleteRequest(*request, 0);
}

// Gives -1 when no user has the online id; callers test for it before going on.
s32 UserOfOnlineId(const OrbisNpOnlineId& online_id) {
    return NpHandler::GetInstance().GetUserIdByOnlineId(online_id);
}

// Guards the single callback and the table of callbacks, independently of the request mutex.
std::mutex g_presence_mutex;
OrbisNpGamePresenceCallback g_game_presence_cb = nullptr;
void* g_game_presence_cb_userdata = nullptr;
// The default values describe a free entry, with handle 0 and in_use false.
struct GamePresenceCallbackEntry {
    s32 handle = 0;
    OrbisNpGamePresenceCallback func = nullptr;
    void* userdata = nullptr;
    bool in_use = false;
};
std::array<GamePresenceCallbackEntry, 8> g_game_presence_cbs_a;
// Incremented before use, so the first handle is 1. Handles do not follow the entry index: a
// reused entry gets a new number and the old handle no longer matches.
s32 g_game_presence_next_handle = 0;

} // namespace

s32 sceNpCreateRequest() {
    LOG_DEBUG(Lib_NpManager, "called");
    return CreateNpRequest(false);
}

// The size must match exactly; no other field of the parameter is read.
s32 sceNpCreateAsyncRequest(const OrbisNpCreateAsyncRequestParameter* param) {
    LOG_DEBUG(Lib_NpManager, "called");
    if (param == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpCreateAsyncRequestParameter)) {
        return kNpErrorInvalidSize;
    }
    return CreateNpRequest(true);
}

// Marks the request so that the next call using it returns kNpErrorAborted. A completed request
// keeps its state and result, and the abort still returns 0.
s32 sceNpAbortRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    std::scoped_lock lock{g_request_mutex};
    NpRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    if (request->state != NpRequestState::Complete) {
        request->state = NpRequestState::Aborted;
    }
    return 0;
}

// Checks the values and the id but stores no timeout.
s32 sceNpSetTimeout(s32 req_id, s32 resolve_retry, u32 resolve_timeout, u32 conn_timeout, u32 send_timeout,
                    u32 recv_timeout) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    // Zero means that a value is not set. For conn_timeout, 0 and 10000000 pass and 9999999 is
    // refused. At least one of the five values must be set.
    const auto unset_or_at_least = [](u32 value, u32 minimum) { return value == 0 || value >= minimum; };
    const bool all_zero = resolve_retry == 0 && resolve_timeout == 0 && conn_timeout == 0 && send_timeout == 0 &&
                          recv_timeout == 0;
    if (req_id <= 0 || resolve_retry < 0 || !unset_or_at_least(resolve_timeout, 1000000) ||
        !unset_or_at_least(conn_timeout, 10000000) || !unset_or_at_least(send_timeout, 10000000) ||
        !unset_or_at_least(recv_timeout, 10000000) || all_zero) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_request_mutex};
    return LiveRequest(req_id) == nullptr ? kNpErrorRequestNotFound : 0;
}

// Does not block: RunRequest finishes its work before it returns, so there is nothing to wait for.
s32 sceNpWaitAsync(s32 req_id, s32* result) {
    if (result == nullptr) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_request_mutex};
    const NpRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    // A Ready request has not been run by any call, and a synchronous one has already returned its
    // result to its caller.
    if (request->state == NpRequestState::Ready || !request->async) {
        return kNpErrorInvalidId;
    }
    *result = request->result;
    LOG_WARNING(Lib_NpManager, "called req_id = {:#x}, returning result = {:#x}", req_id,
                static_cast<u32>(request->result));
    return 0;
}

// Waiting never blocks, so polling is the same operation.
s32 sceNpPollAsync(s32 req_id, s32* result) {
    return sceNpWaitAsync(req_id, result);
}

// Works in every live state. The slot becomes free for the next creation, which may hand out the
// same id again.
s32 sceNpDeleteRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    std::scoped_lock lock{g_request_mutex};
    NpRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    --g_active_requests;
    *request = {};
    return 0;
}

// For callers that need only to know whether the request exists. The lock is released on return,
// so another thread may delete the request right afterwards.
s32 FindLiveRequest(s32 req_id) {
    std::scoped_lock lock{g_request_mutex};
    return req_id >= kFirstRequestId && LiveRequest(req_id) != nullptr ? 0 : kNpErrorRequestNotFound;
}

// Writes two bytes and no terminator, so the caller must clear the record first, as
// sceNpGetAccountLanguageA does.
void FillLanguageCode(const std::string& text, OrbisNpLanguageCode* out) {
    const bool two_letters = text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                             std::isalpha(static_cast<unsigned char>(text[1]));
    std::memcpy(out->code, two_letters ? text.data() : "en", 2);
}

// Ages 1 to 127 fit in s8 and are kept; 0 and 200 both become 13.
s8 AgeFromProfile(unsigned value) {
    return value >= 1 && value <= 127 ? static_cast<s8>(value) : static_cast<s8>(13);
}

// The empty `fill` leaves only the state and session checks of RunRequest, and their outcome is
// the answer.
s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id) {
    if (user_id == -1) {
        LOG_ERROR(Lib_NpManager, "invalid user_id {}", user_id);
        return kNpErrorInvalidArgument;
    }
    return RunRequest("sceNpCheckNpAvailabilityA", req_id, user_id, [] {});
}

s32 sceNpCheckNpReachability(s32 req_id, s32 user_id) {
    if (user_id == -1) {
        return kNpErrorInvalidArgument;
    }
    return RunRequest("sceNpCheckNpReachability", req_id, user_id, [] {});
}

// The output is cleared and filled inside RunRequest, so an aborted, reused or signed-out request
// leaves it untouched.
s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, OrbisNpLanguageCode* language) {
    if (user_id == -1 || language == nullptr) {
        return kNpErrorInvalidArgument;
    }
    return RunRequest("sceNpGetAccountLanguageA", req_id, user_id, [&] {
        std::memset(language, 0, sizeof(*language));
        const User* user = LocalUser(user_id);
        FillLanguageCode(user != nullptr ? user->np_language : std::string{}, language);
    });
}

// A missing local record counts as age 0, which AgeFromProfile turns into 13. The three
// restriction flags are false for every user.
s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, s8* age, OrbisNpParentalControlInfo* info) {
    if (user_id == -1 || age == nullptr || info == nullptr) {
        return kNpErrorInvalidArgument;
    }
    return RunRequest("sceNpGetParentalControlInfoA", req_id, user_id, [&] {
        const User* user = LocalUser(user_id);
        *age = AgeFromProfile(user != nullptr ? user->np_age : 0);
        *info = {false, false, false};
    });
}

// The online id is resolved before the request is touched, so an unknown one leaves the request
// Ready for another call.
s32 sceNpCheckNpAvailability(s32 req_id, OrbisNpOnlineId* online_id) {
    if (online_id == nullptr) {
        return kNpErrorInvalidArgument;
    }
    const s32 user_id = UserOfOnlineId(*online_id);
    if (user_id == -1) {
        return kNpErrorUserNotFound;
    }
    return sceNpCheckNpAvailabilityA(req_id, user_id);
}

// The output is tested here as well as in the A variant, so a null pointer is reported ahead of an
// unknown online id.
s32 sceNpGetAccountLanguage(s32 req_id, OrbisNpOnlineId* online_id, OrbisNpLanguageCode* language) {
    if (online_id == nullptr || language == nullptr) {
        return kNpErrorInvalidArgument;
    }
    const s32 user_id = UserOfOnlineId(*online_id);
    if (user_id == -1) {
        return kNpErrorUserNotFound;
    }
    return sceNpGetAccountLanguageA(req_id, user_id, language);
}

// Resolves the user and hands over to the A variant; an unknown online id neither completes the
// request nor writes an output.
s32 sceNpGetParentalControlInfo(s32 req_id, OrbisNpOnlineId* online_id, s8* age, OrbisNpParentalControlInfo* info) {
    if (online_id == nullptr || age == nullptr || info == nullptr) {
        return kNpErrorInvalidArgument;
    }
    const s32 user_id = UserOfOnlineId(*online_id);
    if (user_id == -1) {
        return kNpErrorUserNotFound;
    }
    return sceNpGetParentalControlInfoA(req_id, user_id, age, info);
}

// Game presence.

s32 sceNpGetGamePresenceStatus(OrbisNpOnlineId* online_id, OrbisNpGamePresenseStatus* game_status) {
    if (online_id == nullptr || game_status == nullptr) {
        return kNpErrorInvalidArgument;
    }
    // An online id without a user is reported as Offline, with a return of 0.
    const s32 user_id = UserOfOnlineId(*online_id);
    *game_status = user_id != -1 && SignedIn(user_id) ? OrbisNpGamePresenseStatus::Online
                                                      : OrbisNpGamePresenseStatus::Offline;
    return 0;
}

// User id -1 is refused here, while the online id variant turns it into Offline.
s32 sceNpGetGamePresenceStatusA(s32 user_id, OrbisNpGamePresenseStatus* game_status) {
    if (user_id == -1 || game_status == nullptr) {
        return kNpErrorInvalidArgument;
    }
    *game_status = SignedIn(user_id) ? OrbisNpGamePresenseStatus::Online : OrbisNpGamePresenseStatus::Offline;
    return 0;
}

// Checks the request without running it: its state stays as it was and no presence is stored.
s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id, u32) {
    if (req_id == 0 || online_id == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (const s32 error = FindLiveRequest(req_id); error != 0) {
        return error;
    }
    LOG_DEBUG(Lib_NpManager, "(STUBBED) called req_id = {:#x}", req_id);
    return 0;
}

// The online id is fetched only to share the checks of the variant above; the request id is tested
// there.
s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id, u32 unused) {
    if (user_id == -1) {
        return kNpErrorInvalidArgument;
    }
    const OrbisNpOnlineId online_id = NpHandler::GetInstance().GetOnlineId(user_id);
    return sceNpSetGamePresenceOnline(req_id, &online_id, unused);
}

// Holds a single callback: each registration replaces the last, and a null callback clears it.
void sceNpRegisterGamePresenceCallback(OrbisNpGamePresenceCallback callback, void* userdata) {
    std::scoped_lock lock{g_presence_mutex};
    g_game_presence_cb = callback;
    g_game_presence_cb_userdata = userdata;
}

s32 sceNpRegisterGamePresenceCallbackA(OrbisNpGamePresenceCallback callback, void* userdata) {
    if (callback == nullptr) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_presence_mutex};
    // Takes the first free entry; when all eight are in use, the call fails without using up a
    // handle.
    for (GamePresenceCallbackEntry& entry : g_game_presence_cbs_a) {
        if (!entry.in_use) {
            entry = {++g_game_presence_next_handle, callback, userdata, true};
            return entry.handle;
        }
    }
    return kNpErrorCallbackMax;
}

s32 sceNpUnregisterGamePresenceCallbackA(s32 handle) {
    std::scoped_lock lock{g_presence_mutex};
    for (GamePresenceCallbackEntry& entry : g_game_presence_cbs_a) {
        // in_use must be tested as well, because free entries carry handle 0 and would match a
        // request to remove that handle.
        if (entry.in_use && entry.handle == handle) {
            entry = {};
            return 0;
        }
    }
    return kNpErrorCallbackNotRegistered;
}

} // namespace Libraries::Np::NpManager
