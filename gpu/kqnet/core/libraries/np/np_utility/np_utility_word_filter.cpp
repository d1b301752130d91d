// libSceNpUtility's word filter: its own title contexts and requests; every comment within the
// length limit passes unchanged and the request is settled at once.
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_utility/np_utility.h"

namespace Libraries::Np::NpUtility {

namespace {

// Kept apart from the lookup's contexts: ids made here are found only in this file's tables.
struct WordFilterTitleCtx {
    s32 userId;
    OrbisNpId selfNpId;
    // Copied into each request at creation, so setting it later affects new requests only.
    std::optional<LookupTimeouts> timeouts;
};

// Guards the two maps and the two id counters. When a request's mutex is needed at the same time,
// this one is taken first.
std::mutex g_word_filter_mutex;
std::map<s32, WordFilterTitleCtx> g_word_filter_title_ctxs;
std::map<s32, std::shared_ptr<LookupRequestCtx>> g_word_filter_requests;
s32 g_word_filter_next_ctx_id = kFirstWordFilterCtxId;
s32 g_word_filter_next_req_id = kFirstWordFilterReqId;

// Takes the lock itself, so the callers must not hold it. They ask NpHandler for the user or np id
// beforehand, outside the lock.
s32 CreateWordFilterTitleCtx(s32 userId, const OrbisNpId& selfNpId) {
    std::scoped_lock lock{g_word_filter_mutex};
    if (g_word_filter_title_ctxs.size() >= static_cast<std::size_t>(kMaxTitleCtxs)) {
        return kNpLookupErrorTooMany;
    }
    const s32 id = g_word_filter_next_ctx_id++;
    g_word_filter_title_ctxs[id] = {userId, selfNpId, std::nullopt};
    LOG_INFO(Lib_NpUtility, "id={} userId={} onlineId='{}'", id, userId,
             std::string_view(selfNpId.handle.data, strnlen(selfNpId.handle.data, sizeof(selfNpId.handle.data))));
    return id;
}

// Checks and insertion happen under one lock, so the context still exists when the request is
// added and the limit holds. Finished requests keep their place until deleted.
s32 CreateWordFilterRequest(s32 titleCtxId, bool isAsync) {
    std::scoped_lock lock{g_word_filter_mutex};
    const auto ctx = g_word_filter_title_ctxs.find(titleCtxId);
    if (ctx == g_word_filter_title_ctxs.end()) {
        return kNpLookupErrorInvalidId;
    }
    if (g_word_filter_requests.size() >= static_cast<std::size_t>(kMaxRequests)) {
        return kNpLookupErrorTooMany;
    }
    const s32 id = g_word_filter_next_req_id++;
    auto request = std::make_shared<LookupRequestCtx>();
    request->titleCtxId = titleCtxId;
    request->isAsync = isAsync;
    request->timeouts = ctx->second.timeouts;
    g_word_filter_requests[id] = std::move(request);
    LOG_INFO(Lib_NpUtility, "id={} titleCtxId={} async={}", id, titleCtxId, isAsync);
    return id;
}

// Null for an unknown id. The shared pointer keeps the record alive after the lock is dropped,
// even if another thread deletes the request. The unnamed namespace keeps it distinct from the
// lookup's function of the same name.
std::shared_ptr<LookupRequestCtx> FindRequest(s32 reqId) {
    std::scoped_lock lock{g_word_filter_mutex};
    const auto it = g_word_filter_requests.find(reqId);
    return it == g_word_filter_requests.end() ? nullptr : it->second;
}

// Marks first, then settles: the flag turns away later uses through UseRequest, and Settle wakes
// current waiters. A result already present is kept.
void MarkAbortedAndSettle(LookupRequestCtx& request) {
    {
        std::scoped_lock lock{request.mutex};
        request.aborted = true;
    }
    Settle(request, kNpLookupErrorAborted);
}

/// The checks shared by censor and sanitise after the pointer checks: the comment's length, or
/// an error code (negative).
s64 CommentLength(const char* comment, void* option) {
    if (option != nullptr) {
        return kNpLookupErrorInvalidArgument;
    }
    // Reads at most one byte past the limit, enough to tell a comment that is too long without
    // walking an endless string. A comment of exactly kMaxComment characters still passes.
    const std::size_t length = strnlen(comment, kMaxComment + 1);
    return length > kMaxComment ? kNpLookupErrorInvalidArgument : static_cast<s64>(length);
}

/// Marks the request used; 0 or the code of an unknown, aborted or used request.
s32 UseRequest(s32 reqId, std::shared_ptr<LookupRequestCtx>& request) {
    // request is assigned before the checks, so the caller should rely on it only when the return
    // value is 0.
    request = FindRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    // Checking and setting under one lock means that two threads cannot both use the request; the
    // second gets the busy code.
    std::scoped_lock lock{request->mutex};
    if (request->aborted) {
        return kNpLookupErrorAborted;
    }
    if (request->used) {
        return kNpLookupErrorBusy;
    }
    request->used = true;
    return 0;
}

/// An async request of the table, or null.
std::shared_ptr<LookupRequestCtx> FindAsyncRequest(s32 reqId) {
    std::shared_ptr<LookupRequestCtx> request = FindRequest(reqId);
    // A request made by the plain create call is treated as unknown, so polling or waiting on it
    // answers with the invalid-id code.
    return request && request->isAsync ? request : nullptr;
}

} // namespace

s32 sceNpWordFilterCreateTitleCtx(const OrbisNpId* selfNpId) {
    if (selfNpId == nullptr) {
        return kNpLookupErrorNullPointer;
    }
    return CreateWordFilterTitleCtx(NpHandler::GetInstance().GetUserIdByOnlineId(selfNpId->handle), *selfNpId);
}

s32 sceNpWordFilterCreateTitleCtxA(s32 userId) {
    return CreateWordFilterTitleCtx(userId, NpHandler::GetInstance().GetNpId(userId));
}

// Aborts and removes the context's requests before the context itself. Threads waiting on one of
// them wake with the aborted code, because they hold their own reference.
s32 sceNpWordFilterDeleteTitleCtx(s32 titleCtxId) {
    std::scoped_lock lock{g_word_filter_mutex};
    if (!g_word_filter_title_ctxs.contains(titleCtxId)) {
        return kNpLookupErrorInvalidId;
    }
    for (auto it = g_word_filter_requests.begin(); it != g_word_filter_requests.end();) {
        if (it->second->titleCtxId == titleCtxId) {
            MarkAbortedAndSettle(*it->second);
            it = g_word_filter_requests.erase(it);
        } else {
            ++it;
        }
    }
    g_word_filter_title_ctxs.erase(titleCtxId);
    return 0;
}

s32 sceNpWordFilterCreateRequest(s32 titleCtxId) {
    return CreateWordFilterRequest(titleCtxId, false);
}

// Unlike the lookup's version, the parameter block is required and its size field must match
// exactly.
s32 sceNpWordFilterCreateAsyncRequest(s32 titleCtxId, const OrbisNpWordFilterCreateAsyncRequestParameter* param) {
    if (param == nullptr || param->size != sizeof(OrbisNpWordFilterCreateAsyncRequestParameter)) {
        return kNpLookupErrorInvalidArgument;
    }
    return CreateWordFilterRequest(titleCtxId, true);
}

s32 sceNpWordFilterDeleteRequest(s32 reqId) {
    std::shared_ptr<LookupRequestCtx> request;
    {
        std::scoped_lock lock{g_word_filter_mutex};
        const auto it = g_word_filter_requests.find(reqId);
        if (it == g_word_filter_requests.end()) {
            return kNpLookupErrorInvalidId;
        }
        // Moved out of the table so that the request can be settled after the table lock is
        // released. The local pointer keeps it alive until then.
        request = std::move(it->second);
        g_word_filter_requests.erase(it);
    }
    MarkAbortedAndSettle(*request);
    return 0;
}

s32 sceNpWordFilterAbortRequest(s32 reqId) {
    const std::shared_ptr<LookupRequestCtx> request = FindRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    MarkAbortedAndSettle(*request);
    return 0;
}

// Validates the comment before touching the request, so a refused comment does not use the request
// up and the game can call again with the same id.
s32 sceNpWordFilterCensorComment(s32 reqId, const char* comment, void* option) {
    if (comment == nullptr) {
        return kNpLookupErrorNullPointer;
    }
    const s64 length = CommentLength(comment, option);
    if (length < 0) {
        return static_cast<s32>(length);
    }
    std::shared_ptr<LookupRequestCtx> request;
    if (const s32 error = UseRequest(reqId, request); error != 0) {
        return error;
    }
    LOG_INFO(Lib_NpUtility, "reqId={} len={}", reqId, length);
    // Settled with 0 before the call returns, so a following poll or wait on an async request
    // finds its result without blocking.
    Settle(*request, 0);
    return 0;
}

// The same checks as the censor call, but it also copies the comment to the output. The buffer
// must hold the comment and its terminator, as no size is passed in.
s32 sceNpWordFilterSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment, void* option) {
    if (comment == nullptr || sanitizedComment == nullptr) {
        return kNpLookupErrorNullPointer;
    }
    const s64 length = CommentLength(comment, option);
    if (length < 0) {
        return static_cast<s32>(length);
    }
    std::shared_ptr<LookupRequestCtx> request;
    if (const s32 error = UseRequest(reqId, request); error != 0) {
        return error;
    }
    // The extra byte is the terminator: "hello" has length 5 and copies 6 bytes. CommentLength
    // accepted the length, so the terminator was found within the limit and is there to copy.
    std::memcpy(sanitizedComment, comment, static_cast<std::size_t>(length) + 1);
    LOG_INFO(Lib_NpUtility, "reqId={} len={}", reqId, length);
    Settle(*request, 0);
    return 0;
}

// 1 while pending, 0 once settled with the code in *result. The pointer is required here, whereas
// the lookup's poll accepts null.
s32 sceNpWordFilterPollAsync(s32 reqId, s32* result) {
    if (result == nullptr) {
        return kNpLookupErrorInvalidArgument;
    }
    const std::shared_ptr<LookupRequestCtx> request = FindAsyncRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    std::scoped_lock lock{request->mutex};
    if (!request->result) {
        return 1;
    }
    *result = *request->result;
    return 0;
}

// Blocks only if the request has not been used yet, and then for no longer than its limit; after
// that *result receives the time-out code. The return value is 0 in either case.
s32 sceNpWordFilterWaitAsync(s32 reqId, s32* result) {
    if (result == nullptr) {
        return kNpLookupErrorInvalidArgument;
    }
    const std::shared_ptr<LookupRequestCtx> request = FindAsyncRequest(reqId);
    if (!request) {
        return kNpLookupErrorInvalidId;
    }
    *result = WaitSettled(*request);
    return 0;
}

// Applies the same value rules as the lookup, through CheckTimeouts, but searches this file's
// tables. The reason text is not logged here.
s32 sceNpWordFilterSetTimeout(s32 id, s32 resolveRetry, u32 resolveTimeout, u32 connTimeout, u32 sendTimeout,
                              u32 recvTimeout) {
    const LookupTimeouts timeouts{resolveRetry, resolveTimeout, connTimeout, sendTimeout, recvTimeout};
    const char* why = nullptr;
    if (const s32 error = CheckTimeouts(timeouts, &why); error != 0) {
        return error;
    }
    std::scoped_lock lock{g_word_filter_mutex};
    if (const auto ctx = g_word_filter_title_ctxs.find(id); ctx != g_word_filter_title_ctxs.end()) {
        ctx->second.timeouts = timeouts;
        return 0;
    }
    if (const auto req = g_word_filter_requests.find(id); req != g_word_filter_requests.end()) {
        // Taken while the table lock is held, table first, because WaitSettled reads these
        // timeouts under the request's mutex.
        std::scoped_lock request_lock{req->second->mutex};
        req->second->timeouts = timeouts;
        return 0;
    }
    return kNpLookupErrorInvalidId;
}

} // namespace Libraries::Np::NpUtility
