// libSceNpUtility's online-id lookup and the request record it shares with the word filter.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_utility/np_utility.h"

namespace Libraries::Np::NpUtility {

// Gives the request its final code, and the first code wins: a later call finds a result and
// leaves without touching it. If an abort settles a request first, a reply arriving afterwards
// cannot turn it into a success. It takes request.mutex itself, so a caller lets go of that lock
// first, as MarkAbortedAndSettle does.
void Settle(LookupRequestCtx& request, s32 code) {
    {
        std::scoped_lock lock{request.mutex};
        if (request.result) {
            return;
        }
        request.result = code;
    }
    // Notifies after the lock is released, so a woken waiter does not at once block on the mutex.
    // All waiters are woken because several threads may wait on one request.
    request.cv.notify_all();
}

// Turns the game's timeouts into a single limit in microseconds: the longest of the four, not
// their sum. With connTimeout 10'000'000 and recvTimeout 30'000'000 the limit is 30 seconds.
// resolveRetry does not count towards it.
std::chrono::microseconds WaitLimit(const std::optional<LookupTimeouts>& timeouts) {
    if (timeouts) {
        const u32 longest = std::max({timeouts->resolveTimeout, timeouts->connTimeout, timeouts->sendTimeout,
                                      timeouts->recvTimeout});
        // All four can be zero, for instance when only resolveRetry was set, which CheckTimeouts
        // accepts. The default limit then applies instead of a wait of no length.
        if (longest > 0) {
            return std::chrono::microseconds(longest);
        }
    }
    return kDefaultWaitLimit;
}

// Blocks until the request has a result or its limit passes, then returns the code. A request
// settled earlier returns at once, since the predicate is tested before the first wait. The limit
// is read with the mutex held, the same mutex sceNpLookupSetTimeout takes when it changes a
// request's timeouts.
s32 WaitSettled(LookupRequestCtx& request) {
    std::unique_lock lock{request.mutex};
    // Without a limit a reply that never comes, or an unused request, would hold the game forever.
    if (!request.cv.wait_for(lock, WaitLimit(request.timeouts), [&] { return request.result.has_value(); })) {
        // The time-out is stored as the result, not just returned. A reply that comes later then
        // sees a settled request and leaves the game's memory alone, and later polls report the
        // same code.
        request.result = kNpRequestTimedOut;
        lock.unlock();
        request.cv.notify_all();
        return kNpRequestTimedOut;
    }
    return *request.result;
}

// Returns 0 for usable values, or the error code with *why pointing at a string literal for the
// log; *why is left untouched on success. Zero means "not set" and passes. For resolveTimeout,
// 999'999 is refused while 0 and 1'000'000 pass. The checks run in order, so only the first
// problem is named, and a set of values that are all zero is refused last.
s32 CheckTimeouts(const LookupTimeouts& t, const char** why) {
    // The lower bound of 1 is what lets zero through as "not set".
    const auto below = [](u32 value, u32 bound) { return value >= 1 && value < bound; };
    if (t.resolveRetry < 0) {
        *why = "resolveRetry < 0";
    } else if (below(t.resolveTimeout, 1000000)) {
        *why = "resolveTimeout < 1'000'000";
    } else if (below(t.connTimeout, 10000000)) {
        *why = "connTimeout < 10'000'000";
    } else if (below(t.sendTimeout, 10000000)) {
        *why = "sendTimeout < 10'000'000";
    } else if (below(t.recvTimeout, 10000000)) {
        *why = "recvTimeout < 10'000'000";
    } else if (t.resolveRetry == 0 && t.resolveTimeout == 0 && t.connTimeout == 0 && t.sendTimeout == 0 &&
               t.recvTimeout == 0) {
        *why = "all timeouts are no effect";
    } else {
        return 0;
    }
    return kNpLookupErrorInvalidArgument;
}

namespace {

// What a title context remembers for the requests made under it.
struct LookupTitleCtx {
    // The user on whose behalf sceNpLookupNpId asks the handler to resolve a name.
    s32 userId;
    OrbisNpId selfNpId;
    // Empty until sceNpLookupSetTimeout is called with the context's id. New requests copy it when
    // they are created, so a later change does not reach requests that already exist.
    std::optional<LookupTimeouts> timeouts;
};

// Guards both maps and both counters below. Where a request's own mutex is needed as well, this
// one is taken first; keep that order, or two threads could block each other.
std::mutex g_lookup_mutex;
std::map<s32, LookupTitleCtx> g_lookup_title_ctxs;
// Shared pointers, because a waiting thread or a pending reply may still hold the record after the
// game has deleted the request and its entry is gone.
std::map<s32, std::shared_ptr<LookupRequestCtx>> g_lookup_requests;
s32 g_lookup_next_ctx_id = 1;
s32 g_lookup_next_req_id = 1;

// The name sits in a fixed array that may be filled to its last byte without a terminator, so the
// search for the end is bounded by the array's size. The view points into id and must not outlive
// it.
std::string_view OnlineIdView(const OrbisNpOnlineId& id) {
    return {id.data, strnlen(id.data, sizeof(id.data))};
}

// The caller must hold g_lookup_mutex and have checked the kMaxTitleCtxs limit, as both creating
// functions do.
s32 AddTitleCtx(s32 userId, const OrbisNpId& selfNpId) {
    const s32 id = g_lookup_next_ctx_id++;
    g_lookup_title_ctxs[id] = {userId, selfNpId, std::nullopt};
    return id;
}

// Shared by the plain and the asynchronous create call, which differ only in the flag. The lock
// covers the context check, the limit check and the insertion, so the context cannot vanish and
// the table cannot overfill in between.
s32 CreateLookupRequest(s32 titleCtxId, bool isAsync) {
    std::scoped_lock lock{g_lookup_mutex};
    const auto ctx = g_lookup_title_ctxs.find(titleCtxId);
    if (ctx == g_lookup_title_ctxs.end()) {
        LOG_ERROR(Lib_NpUtility, "Invalid titleCtxId {}", titleCtxId);
        return kNpLookupErrorInvalidId;
    }
    // Finished and aborted requests count too: a place is freed only by deleting the request or
    // its title context.
    if (g_lookup_requests.size() >= static_cast<std::size_t>(kMaxRequests)) {
        LOG_ERROR(Lib_NpUtility, "too many requests ({})", g_lookup_requests.size());
        return kNpLookupErrorTooMany;
    }
    const s32 id = g_lookup_next_req_id++;
    auto request = std::make_shared<LookupRequestCtx>();
    request->titleCtxId = titleCtxId;
    request->isAsync = isAsync;
    request->timeouts = ctx->second.timeouts;
    g_lookup_requests[id] = std::move(request);
    LOG_INFO(Lib_NpUtility, "id={} titleCtxId={} async={}", id, titleCtxId, isAsync);
    return id;
}

// Locks the table just for the search and returns a shared pointer, so the caller can wait on the
// request without holding up other calls, and the record survives a delete meanwhile. Code that
// already holds g_lookup_mutex searches the map directly instead.
std::shared_ptr<LookupRequestCtx> FindRequest(s32 reqId) {
    std::scoped_lock lock{g_lookup_mutex};
    const auto it = g_lookup_requests.find(reqId);
    if (it == g_lookup_requests.end()) {
        LOG_ERROR(Lib_NpUtility, "Invalid reqId {}", reqId);
        return nullptr;
    }
    return it->second;
}

// The flag and the result do different jobs: aborted makes a later sceNpLookupNpId on this request
// fail, while Settle wakes whoever is waiting now. A request that had already finished keeps its
// result but is still marked.
void MarkAbortedAndSettle(LookupRequestCtx& request) {
    {
        std::scoped_lock lock{request.mutex};
        request.aborted = true;
    }
    Settle(request, kNpLookupErrorAborted);
}

} // namespace

s32 sceNpLookupCreateTitleCtx(const OrbisNpId* selfNpId) {
    if (selfNpId == nullptr) {
        LOG_ERROR(Lib_NpUtility, "selfNpId is null");
        return kNpLookupErrorNullPointer;
    }
    std::scoped_lock lock{g_lookup_mutex};
    if (g_lookup_title_ctxs.size() >= static_cast<std::size_t>(kMaxTitleCtxs)) {
        LOG_ERROR(Lib_NpUtility, "too many title contexts ({})", g_lookup_title_ctxs.size());
        return kNpLookupErrorTooMany;
    }
    const s32 userId = NpHandler::GetInstance().GetUserIdByOnlineId(selfNpId->handle);
    const s32 id = AddTitleCtx(userId, *selfNpId);
    LOG_INFO(Lib_NpUtility, "id={} userId={} onlineId='{}'", id, userId, OnlineIdView(selfNpId->handle));
    return id;
}

// Starts from a user id and asks the handler for the matching np id, the reverse of the call
// above.
s32 sceNpLookupCreateTitleCtxA(s32 userId) {
    std::scoped_lock lock{g_lookup_mutex};
    if (g_lookup_title_ctxs.size() >= static_cast<std::size_t>(kMaxTitleCtxs)) {
        LOG_ERROR(Lib_NpUtility, "too many title contexts ({})", g_lookup_title_ctxs.size());
        return kNpLookupErrorTooMany;
    }
    const s32 id = AddTitleCtx(userId, NpHandler::GetInstance().GetNpId(userId));
    LOG_INFO(Lib_NpUtility, "id={} userId={}", id, userId);
    return id;
}

// Takes the context's requests with it, so no request stays in the table under a deleted context.
s32 sceNpLookupDeleteTitleCtx(s32 titleCtxId) {
    std::scoped_lock lock{g_lookup_mutex};
    if (!g_lookup_title_ctxs.contains(titleCtxId)) {
        LOG_ERROR(Lib_NpUtility, "Invalid titleCtxId {}", titleCtxId);
        return kNpLookupErrorInvalidId;
    }
    for (auto it = g_lookup_requests.begin(); it != g_lookup_requests.end();) {
        if (it->second->titleCtxId == titleCtxId) {
            // Settle before erasing: threads blocked in a wait hold their own reference and wake
            // with the aborted code.
            MarkAbortedAndSettle(*it->second);
            it = g_lookup_requests.erase(it);
        } else {
            ++it;
        }
    }
    g_lookup_title_ctxs.erase(titleCtxId);
    LOG_INFO(Lib_NpUtility, "id={}", titleCtxId);
    return 0;
}

s32 sceNpLookupCreateRequest(s32 titleCtxId) {
    return CreateLookupRequest(titleCtxId, false);
}

s32 sceNpLookupCreateAsyncRequest(s32 titleCtxId, const OrbisNpLookupCreateAsyncRequestParameter*) {
    return CreateLookupRequest(titleCtxId, true);
}

// Deleting also aborts. A thread still waiting gets the aborted code, and a reply that arrives
// later finds the request settled and writes nothing.
s32 sceNpLookupDeleteRequest(s32 reqId) {
    std::scoped_lock lock{g_lookup_mutex};
    const auto it = g_lookup_requests.find(reqId);
    if (it == g_lookup_requests.end()) {
        LOG_ERROR(Lib_NpUtility, "Invalid reqId {}", reqId);
        return kNpLookupErrorInvalidId;
    }
    MarkAbortedAndSettle(*it->second);
    g_lookup_requests.erase(it);
    LOG_INFO(Lib_NpUtility, "reqId={}", reqId);
    return 0;
}

// The request stays in the table, so its result can still be polled and its id still has to be
// deleted.
s32 sceNpLookupAbortRequest(s32 reqId) {
    const std::shared_ptr<LookupRequestCtx> request = FindRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    MarkAbortedAndSettle(*request);
    LOG_INFO(Lib_NpUtility, "reqId={}", reqId);
    return 0;
}

// Resolves an online id to an np id. It finds the request, marks it used, hands the question to
// NpHandler with a callback, and then either returns at once (async) or waits for the callback.
s32 sceNpLookupNpId(s32 reqId, const OrbisNpOnlineId* onlineId, OrbisNpId* npId, void* option) {
    LOG_INFO(Lib_NpUtility, "reqId={} onlineId='{}' npId={} option={}", reqId,
             onlineId != nullptr ? OnlineIdView(*onlineId) : std::string_view{"(null)"},
             static_cast<const void*>(npId), option);
    if (option != nullptr) {
        LOG_ERROR(Lib_NpUtility, "option is not supported (option={})", option);
        return kNpLookupErrorInvalidArgument;
    }
    if (onlineId == nullptr || npId == nullptr) {
        LOG_ERROR(Lib_NpUtility, "onlineId or npId is null");
        return kNpLookupErrorNullPointer;
    }
    std::shared_ptr<LookupRequestCtx> request;
    s32 userId = -1;
    {
        std::scoped_lock lock{g_lookup_mutex};
        const auto it = g_lookup_requests.find(reqId);
        if (it == g_lookup_requests.end()) {
            LOG_ERROR(Lib_NpUtility, "invalid reqId {}", reqId);
            return kNpLookupErrorInvalidId;
        }
        // Takes a reference and copies the user id so that the table lock is released before the
        // handler is called.
        request = it->second;
        if (const auto ctx = g_lookup_title_ctxs.find(request->titleCtxId); ctx != g_lookup_title_ctxs.end()) {
            userId = ctx->second.userId;
        }
    }
    std::chrono::microseconds limit{};
    {
        std::scoped_lock lock{request->mutex};
        if (request->aborted) {
            LOG_ERROR(Lib_NpUtility, "reqId {} was aborted", reqId);
            return kNpLookupErrorAborted;
        }
        // A request serves one lookup. Testing and setting the flag under one lock means that of
        // two threads using the same id, one proceeds and the other is told it is busy.
        if (request->used) {
            LOG_ERROR(Lib_NpUtility, "reqId {} was already used", reqId);
            return kNpLookupErrorBusy;
        }
        request->used = true;
        limit = WaitLimit(request->timeouts);
    }
    const std::string text(OnlineIdView(*onlineId));
    // The handler sweeps the parked lookup at the same limit the waiter gives up at, so an
    // asynchronous request the server never answers still completes.
    NpHandler::GetInstance().ResolveOnlineId(userId, text, [request, npId](int result, u64, const std::string& npid) {
        {
            // The lock is held while npId is written, so an abort or a time-out cannot settle the
            // request halfway through, and nobody sees a result before the data is in place.
            std::scoped_lock lock{request->mutex};
            // Settled already (abort, delete, time-out): the game may have freed npId.
            if (request->result) {
                return;
            }
            if (result == 0) {
                std::memset(npId, 0, sizeof(*npId));
                // At most 16 bytes of the name are copied. A shorter name is padded by the zeros
                // written just before, which also clear the rest of the record.
                std::memcpy(npId->handle.data, npid.data(), std::min<std::size_t>(npid.size(), 16));
            }
            request->result = result;
        }
        request->cv.notify_all();
    }, limit);
    // The game must keep npId valid until the request is settled, since the callback writes
    // through the pointer after this return.
    if (request->isAsync) {
        return 0;
    }
    return WaitSettled(*request);
}

// Returns 1 while the lookup is pending and 0 once it is settled. The 0 says only that it ended;
// the lookup's own code goes to *result, which may be null.
s32 sceNpLookupPollAsync(s32 reqId, s32* result) {
    const std::shared_ptr<LookupRequestCtx> request = FindRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    std::scoped_lock lock{request->mutex};
    if (!request->result) {
        return 1;
    }
    if (result != nullptr) {
        *result = *request->result;
    }
    LOG_INFO(Lib_NpUtility, "reqId={} completed (result={:#x})", reqId, static_cast<u32>(*request->result));
    return 0;
}

// Returns 0 for a known request even when the lookup failed or timed out, because that code is
// delivered through *result.
s32 sceNpLookupWaitAsync(s32 reqId, s32* result) {
    const std::shared_ptr<LookupRequestCtx> request = FindRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    const s32 code = WaitSettled(*request);
    if (result != nullptr) {
        *result = code;
    }
    LOG_INFO(Lib_NpUtility, "reqId={} completed (result={:#x})", reqId, static_cast<u32>(code));
    return 0;
}

// id may name a title context or a request. For a context the values apply to requests created
// afterwards; for a request, to its own later limits. Bad values are refused before anything is
// stored.
s32 sceNpLookupSetTimeout(s32 id, s32 resolveRetry, u32 resolveTimeout, u32 connTimeout, u32 sendTimeout,
                          u32 recvTimeout) {
    LOG_INFO(Lib_NpUtility, "id={} resolveRetry={} resolveTimeout={} connTimeout={} sendTimeout={} recvTimeout={}", id,
             resolveRetry, resolveTimeout, connTimeout, sendTimeout, recvTimeout);
    const LookupTimeouts timeouts{resolveRetry, resolveTimeout, connTimeout, sendTimeout, recvTimeout};
    const char* why = nullptr;
    if (const s32 error = CheckTimeouts(timeouts, &why); error != 0) {
        LOG_ERROR(Lib_NpUtility, "{}", why);
        return error;
    }
    std::scoped_lock lock{g_lookup_mutex};
    if (const auto ctx = g_lookup_title_ctxs.find(id); ctx != g_lookup_title_ctxs.end()) {
        ctx->second.timeouts = timeouts;
        return 0;
    }
    if (const auto req = g_lookup_requests.find(id); req != g_lookup_requests.end()) {
        std::scoped_lock request_lock{req->second->mutex};
        req->second->timeouts = timeouts;
        return 0;
    }
    LOG_ERROR(Lib_NpUtility, "invalid id {}", id);
    return kNpLookupErrorInvalidId;
}

} // namespace Libraries::Np::NpUtility
