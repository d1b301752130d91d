/*
 * Tracks title contexts, their requests and the one current operation of each request, from
 * creation through sending to poll, wait, abort or deletion. A caller creates a title context,
 * then a request on it; an operation resolves the request to a user, attaches a fresh
 * TusRequestCtx and hands it to the handler, and poll or wait read the result from it. g_mutex
 * guards the tables, while each operation has its own mutex and condition variable. Where both are
 * needed, g_mutex is taken first, and waiting for a result happens without it. The end of the code
 * lists the exports and registers them under two library names.
 */
#include "core/libraries/np/np_tus/np_tus.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus {

namespace {

// What requests inherit from their creator: the service label and the account they act for. It
// must outlive its requests, so deleting it erases them as well.
struct NpTusTitleContext {
    OrbisNpServiceLabel serviceLabel = 0;
    OrbisNpId npId{};
    std::chrono::microseconds timeout{kDefaultTusTimeout};
};

// Refers to its title context by id, which ResolveTus looks up again for every operation. The
// timeout is a copy made at creation.
struct NpTusRequest {
    s32 titleCtxId = 0;
    std::chrono::microseconds timeout{kDefaultTusTimeout};
    /// Empty until the first operation; each operation replaces it.
    std::shared_ptr<TusRequestCtx> ctx;
    // Position of a transfer done in pieces. It belongs to the request and not to the operation,
    // so it carries over from one piece to the next.
    NpTusDataXfer xfer;
};

// Guards both maps, the id counters and g_ctx_timeout. It is not recursive: code that runs under
// it, including the WithTransfer callback and the handler's cancel call, must not come back into a
// function that locks it.
std::mutex g_mutex;
std::map<s32, NpTusTitleContext> g_title_ctxs;
std::map<s32, NpTusRequest> g_requests;
s32 g_next_ctx_id = 1;
s32 g_next_req_id = 1;
// Copied into each new title context, from there into its requests and from there into their
// operations. A change therefore reaches only contexts created afterwards.
std::chrono::microseconds g_ctx_timeout{kDefaultTusTimeout};
// Atomic and not under g_mutex, because Handler is also called while that mutex is held, for
// example from AttachCtx through AbortRequest.
std::atomic<NpHandler*> g_handler_override{nullptr};

/// The next id: it only grows (ids are not reused), past the largest s32 it wraps to 1 and skips
/// ids still alive.
template <typename Map>
s32 TakeId(s32& counter, const Map& live) {
    // Call with g_mutex held. Both callers first check a cap on live entries, so a free id exists
    // and the loop ends. With ids 1 and 2 alive and the counter at INT_MAX, this call returns
    // 2147483647 and the next skips 1 and 2, returns 3 and leaves the counter at 4.
    for (;;) {
        const s32 id = counter;
        // Compared before adding, since incrementing INT_MAX would be signed overflow.
        counter = counter == INT_MAX ? 1 : counter + 1;
        if (!live.contains(id)) {
            return id;
        }
    }
}

/// The online-id text of a record: up to its first NUL, at most 16 characters.
std::string OnlineIdText(const OrbisNpOnlineId& id) {
    // The length is bounded by the array because a name that fills it has no terminator inside.
    return std::string(id.data, strnlen(id.data, sizeof(id.data)));
}

/// The request's current operation (null before the first), or false (logged) for an unknown id.
bool LookupOperation(s32 reqId, std::shared_ptr<TusRequestCtx>& ctx) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_requests.find(reqId);
    if (it == g_requests.end()) {
        LOG_ERROR(Lib_NpTus, "Invalid requestId {}", reqId);
        return false;
    }
    // Copying the shared pointer keeps the operation alive for the caller after the lock is gone,
    // even if the request is deleted meanwhile.
    ctx = it->second.ctx;
    return true;
}

/// The operation of a request poll or wait reads: 0 with `ctx` set, the invalid-id code, or
/// `not_started` (logged) for a request that never started one.
s32 StartedOperation(s32 reqId, std::shared_ptr<TusRequestCtx>& ctx, s32 not_started) {
    // Poll passes 1 as not_started, the same answer it gives for a running operation, while wait
    // passes an error because there is nothing to wait for.
    if (!LookupOperation(reqId, ctx)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    if (!ctx) {
        LOG_ERROR(Lib_NpTus, "request not started");
        return not_started;
    }
    return 0;
}

void LogFinished(s32 reqId, s32 code) {
    if (code < 0) {
        // The cast prints the code's bit pattern: -1 appears as 0xffffffff and not as -0x1.
        LOG_ERROR(Lib_NpTus, "reqId = {:#x} finished with error {:#x}", reqId, static_cast<u32>(code));
    } else {
        LOG_DEBUG(Lib_NpTus, "reqId = {:#x} finished, result = {}", reqId, code);
    }
}

} // namespace

// Resets every field before setting the new target, so no position from the previous transfer is
// carried over. vuser must not refer to this object's own virtualUser, which the reset empties
// before it is copied.
void NpTusDataXfer::Begin(s32 slot, s64 account, const std::string& vuser) {
    *this = NpTusDataXfer{};
    active = true;
    slotId = slot;
    accountId = account;
    virtualUser = vuser;
}

// True is lasting, as SetResult and Finish both keep a result that is already there. False may be
// out of date as soon as the lock is released.
bool TusRequestCtx::HasResult() {
    std::scoped_lock lock{mutex};
    return result.has_value();
}

// Completes the operation from outside the reply path, and the first result wins. If a reply has
// claimed the operation, this blocks until Finish, so the thread that made the claim must not call
// it in between.
void TusRequestCtx::SetResult(std::int32_t code) {
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !writing; });
        // After waiting for a writer the result is normally its own, and the code passed here is
        // dropped.
        if (result) {
            return;
        }
        result = code;
    }
    cv.notify_all();
}

// Taken by a reply before it writes its output. False means the operation has already ended and
// the reply must leave the buffers alone; after true, Finish has to follow, or SetResult would
// wait forever.
bool TusRequestCtx::Claim() {
    std::scoped_lock lock{mutex};
    if (result) {
        return false;
    }
    writing = true;
    return true;
}

// Clears the claim and stores the result under one lock, so a thread waiting in SetResult cannot
// wake between the two and put its own code in first.
void TusRequestCtx::Finish(std::int32_t code) {
    {
        std::scoped_lock lock{mutex};
        writing = false;
        if (!result) {
            result = code;
        }
    }
    // One condition variable serves two kinds of waiter: those in sceNpTusWaitAsync waiting for a
    // result and those in SetResult waiting for the writer to end. Hence all are woken.
    cv.notify_all();
}

NpHandler& Handler() {
    NpHandler* handler = g_handler_override.load(std::memory_order_acquire);
    return handler != nullptr ? *handler : NpHandler::GetInstance();
}

void SetHandlerForTesting(NpHandler* handler) {
    g_handler_override.store(handler, std::memory_order_release);
}

// Places the counters that TakeId reads. With next_req_id at INT_MAX and no live requests, the
// next request gets 2147483647 and the one after it 1.
void SetNextIdsForTesting(s32 next_ctx_id, s32 next_req_id) {
    std::scoped_lock lock{g_mutex};
    g_next_ctx_id = next_ctx_id;
    g_next_req_id = next_req_id;
}

void SetTimeoutForTesting(std::chrono::microseconds timeout) {
    std::scoped_lock lock{g_mutex};
    g_ctx_timeout = timeout;
}

// Lets the handler cancel first and, when it has nothing to cancel, stores the aborted code
// directly. On an operation that already has a result that second step changes nothing. It can
// block while a reply is being written, so once it returns by that path the buffers are no longer
// in use.
void AbortRequest(const std::shared_ptr<TusRequestCtx>& ctx) {
    if (!Handler().CancelPendingRequest(ctx, ORBIS_NP_COMMUNITY_ERROR_ABORTED)) {
        ctx->SetResult(ORBIS_NP_COMMUNITY_ERROR_ABORTED);
    }
}

// Enforces the deadline through the handler and stores no result itself. If the cancel is refused,
// for example because a reply is on its way, the caller has to look at the result again.
void ExpireIfTimedOut(const std::shared_ptr<TusRequestCtx>& ctx) {
    if (ctx->HasResult() || TusRequestCtx::Clock::now() < ctx->Deadline()) {
        return;
    }
    if (Handler().CancelPendingRequest(ctx, ORBIS_HTTP_ERROR_TIMEOUT)) {
        // The timeout is counted in microseconds, so 2500000 is logged as 2500 ms.
        LOG_WARNING(Lib_NpTus, "request timed out after {} ms", ctx->timeout.count() / 1000);
    }
}

s32 FakeAsyncComplete(s32 reqId, s32 result) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_requests.find(reqId);
    if (it == g_requests.end()) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // A fresh operation has no writer, so SetResult cannot block here although g_mutex is held. It
    // gets its result before it is put in the request, so other threads see it only as finished.
    auto ctx = std::make_shared<TusRequestCtx>(it->second.timeout);
    ctx->SetResult(result);
    it->second.ctx = std::move(ctx);
    return 0;
}

bool WithTransfer(s32 reqId, const std::function<void(NpTusDataXfer&)>& use) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_requests.find(reqId);
    if (it == g_requests.end()) {
        LOG_ERROR(Lib_NpTus, "Invalid requestId {}", reqId);
        return false;
    }
    // The reference is valid only during the call; the request may be deleted once the lock is
    // released.
    use(it->second.xfer);
    return true;
}

// Follows request to title context to user, and writes to out only when both lookups succeed. The
// user id is looked up anew for each operation from the online id stored in the context.
s32 ResolveTus(s32 requestId, TusTarget& out) {
    OrbisNpId np_id{};
    {
        std::scoped_lock lock{g_mutex};
        const auto req = g_requests.find(requestId);
        if (req == g_requests.end()) {
            LOG_ERROR(Lib_NpTus, "Invalid requestId {}", requestId);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
        }
        const auto ctx = g_title_ctxs.find(req->second.titleCtxId);
        if (ctx == g_title_ctxs.end()) {
            LOG_ERROR(Lib_NpTus, " Invalid titleCtxId {} for request {}", req->second.titleCtxId, requestId);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
        }
        out.serviceLabel = ctx->second.serviceLabel;
        // Copied out because the context may be erased as soon as the lock is released, and the
        // handler call below needs it after that.
        np_id = ctx->second.npId;
    }
    // Outside the table lock: the lookup takes the session's client mutex.
    out.userId = Handler().GetUserIdByOnlineId(np_id.handle);
    out.selfNpId = OnlineIdText(np_id.handle);
    return 0;
}

// Null, unreadable and empty ids all fall back to the title context's own user. The three fields
// of the owner are the online id, the virtual user and the account, and each of these helpers
// fills one.
TusOwner OwnerOfNpId(const OrbisNpId* npId, const TusTarget& target) {
    OrbisNpId id{};
    if (npId != nullptr && GuestCopy::CopyFromGuest(&id, npId, sizeof(id)) && id.handle.data[0] != '\0') {
        return TusOwner{OnlineIdText(id.handle), {}, 0};
    }
    return TusOwner{target.selfNpId, {}, 0};
}

// Unlike OwnerOfNpId there is no fallback to the caller: a null or unreadable pointer yields an
// owner with all fields empty.
TusOwner OwnerOfVirtualUser(const OrbisNpTusVirtualUserId* user) {
    OrbisNpTusVirtualUserId id{};
    if (user == nullptr || !GuestCopy::CopyFromGuest(&id, user, sizeof(id))) {
        return {};
    }
    return TusOwner{{}, std::string(id.data, strnlen(id.data, sizeof(id.data))), 0};
}

TusOwner OwnerOfAccount(u64 accountId) {
    // The cast keeps the 64 bits, so an id above the signed maximum is carried as a negative
    // number.
    return TusOwner{{}, {}, static_cast<s64>(accountId)};
}

// Makes a new operation the request's current one and returns it, or null for an unknown id. Call
// it after ResolveTus and after the argument checks, since it ends the previous operation.
std::shared_ptr<TusRequestCtx> AttachCtx(s32 requestId) {
    // Found again under the lock: a deletion since the request was resolved leaves nothing to
    // attach to.
    std::scoped_lock lock{g_mutex};
    const auto it = g_requests.find(requestId);
    if (it == g_requests.end()) {
        LOG_ERROR(Lib_NpTus, "Invalid requestId {}", requestId);
        return nullptr;
    }
    // The earlier operation must not keep running: its reply would write into buffers the game
    // may already have handed to the new one.
    if (it->second.ctx && !it->second.ctx->HasResult()) {
        AbortRequest(it->second.ctx);
    }
    // A new object and not a reset of the old one: a late reply still holds the old operation,
    // finds it finished, and cannot complete the new one by mistake.
    it->second.ctx = std::make_shared<TusRequestCtx>(it->second.timeout);
    return it->second.ctx;
}

// Shared path of the asynchronous calls: resolve, attach, send. It returns 0 once the operation is
// sent; the outcome is read later by poll or wait. Neither ResolveTus nor AttachCtx leaves g_mutex
// locked, so send runs without it.
s32 RunTusOperation(s32 reqId, const TusSend& send) {
    TusTarget target;
    if (const s32 resolved = ResolveTus(reqId, target); resolved != 0) {
        return resolved;
    }
    std::shared_ptr<TusRequestCtx> ctx = AttachCtx(reqId);
    if (!ctx) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    const s32 sent = send(Handler(), target, ctx);
    if (sent < 0) {
        // A failed send brings no reply, so the error is stored for anyone who polls or waits on
        // this request regardless of the returned code.
        ctx->SetResult(sent);
        return sent;
    }
    return 0;
}

// Turns an asynchronous start into a blocking call. A failed start or a failed wait returns its
// own code; otherwise the operation's result is returned, so a start of 0 followed by result 5
// gives 5.
s32 WaitSync(s32 reqId, s32 async_result) {
    if (async_result < 0) {
        return async_result;
    }
    s32 result = async_result;
    if (const s32 waited = sceNpTusWaitAsync(reqId, &result); waited < 0) {
        return waited;
    }
    return result;
}

s32 sceNpTusCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const OrbisNpId* npId) {
    if (npId == nullptr) {
        LOG_ERROR(Lib_NpTus, "npId is null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (serviceLabel == ORBIS_NP_INVALID_SERVICE_LABEL) {
        LOG_ERROR(Lib_NpTus, "Invalid serviceLabel {}", serviceLabel);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpId np_id{};
    // The id is copied once and only the copy is used afterwards, so a change the game makes to
    // its memory during the call has no effect.
    if (!GuestCopy::CopyFromGuest(&np_id, npId, sizeof(np_id))) {
        LOG_ERROR(Lib_NpTus, "npId is not readable");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpTus, "serviceLabel = {}, npId->data = {}", serviceLabel, OnlineIdText(np_id.handle));
    std::scoped_lock lock{g_mutex};
    // Checked under the same lock as the insertion, so two threads cannot both take the last free
    // place.
    if (g_title_ctxs.size() >= kMaxTusTitleCtxs) {
        LOG_ERROR(Lib_NpTus, "Max title contexts reached");
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS;
    }
    const s32 id = TakeId(g_next_ctx_id, g_title_ctxs);
    g_title_ctxs[id] = NpTusTitleContext{serviceLabel, np_id, g_ctx_timeout};
    return id;
}

s32 sceNpTssCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const OrbisNpId* npId) {
    LOG_INFO(Lib_NpTus, "redirecting to sceNpTusCreateNpTitleCtx");
    return sceNpTusCreateNpTitleCtx(serviceLabel, npId);
}

s32 sceNpTusCreateNpTitleCtxA(OrbisNpServiceLabel serviceLabel, s32 userId) {
    LOG_INFO(Lib_NpTus, "serviceLabel = {}, userId = {}", serviceLabel, userId);
    // Checked before GetNpId, so a signed-out user gets the signed-out error and no context is
    // created.
    if (!Handler().IsPsnSignedIn(userId)) {
        LOG_WARNING(Lib_NpTus, "userId {} is not signed in to NP", userId);
        return ORBIS_NP_ERROR_SIGNED_OUT;
    }
    const OrbisNpId np_id = Handler().GetNpId(userId);
    // The callee copies the record before it returns, so a pointer to this local is enough.
    return sceNpTusCreateNpTitleCtx(serviceLabel, &np_id);
}

s32 sceNpTssCreateNpTitleCtxA(OrbisNpServiceLabel serviceLabel, s32 userId) {
    LOG_INFO(Lib_NpTus, "redirecting to sceNpTusCreateNpTitleCtxA");
    return sceNpTusCreateNpTitleCtxA(serviceLabel, userId);
}

// Removes the context together with all its requests, under one hold of g_mutex, so no new request
// can be added to it halfway through.
s32 sceNpTusDeleteNpTitleCtx(s32 ctxId) {
    LOG_INFO(Lib_NpTus, "ctxId = {}", ctxId);
    std::scoped_lock lock{g_mutex};
    if (!g_title_ctxs.contains(ctxId)) {
        LOG_ERROR(Lib_NpTus, "Invalid ctxId {}", ctxId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    for (auto it = g_requests.begin(); it != g_requests.end();) {
        if (it->second.titleCtxId != ctxId) {
            ++it;
            continue;
        }
        // Set once the request has started any operation, finished or not. The abort wakes a
        // thread waiting on it; the request is then erased like the idle ones and the deletion
        // goes on.
        if (it->second.ctx) {
            LOG_ERROR(Lib_NpTus, "Cannot delete title context {}: request {} is still active", ctxId, it->first);
            AbortRequest(it->second.ctx);
        }
        // erase returns the following entry, so the loop advances here without touching the
        // removed one.
        it = g_requests.erase(it);
    }
    g_title_ctxs.erase(ctxId);
    return 0;
}

s32 sceNpTusCreateRequest(s32 libCtxId) {
    LOG_INFO(Lib_NpTus, "libCtxId = {}", libCtxId);
    std::scoped_lock lock{g_mutex};
    const auto ctx = g_title_ctxs.find(libCtxId);
    if (ctx == g_title_ctxs.end()) {
        LOG_ERROR(Lib_NpTus, "Invalid libCtxId {}", libCtxId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    if (g_requests.size() >= kMaxTusRequests) {
        LOG_ERROR(Lib_NpTus, "Max requests reached");
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS;
    }
    const s32 id = TakeId(g_next_req_id, g_requests);
    // Indexing creates the entry with defaults: no operation and an inactive transfer. Until
    // something is started, poll answers 1 and wait answers with an error.
    NpTusRequest& req = g_requests[id];
    req.titleCtxId = libCtxId;
    req.timeout = ctx->second.timeout;
    return id;
}

s32 sceNpTusDeleteRequest(s32 requestId) {
    LOG_INFO(Lib_NpTus, "requestId = {:#x}", requestId);
    std::scoped_lock lock{g_mutex};
    const auto it = g_requests.find(requestId);
    if (it == g_requests.end()) {
        LOG_ERROR(Lib_NpTus, "Invalid requestId {}", requestId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // A reference into the map entry, so the abort has to come before the erase. A thread inside
    // sceNpTusWaitAsync holds its own shared pointer and can still read the result after the entry
    // is gone.
    if (const auto& ctx = it->second.ctx) {
        if (!ctx->HasResult()) {
            LOG_INFO(Lib_NpTus, "request {} still in flight, aborting it", requestId);
        }
        AbortRequest(ctx);
    }
    g_requests.erase(it);
    return 0;
}

// Ends the current operation but keeps the request, which can start another one. A request that
// has started nothing also returns 0. The abort runs without g_mutex, so a reply being written
// does not hold up the other calls.
s32 sceNpTusAbortRequest(s32 reqId) {
    LOG_INFO(Lib_NpTus, "reqId = {:#x}", reqId);
    std::shared_ptr<TusRequestCtx> ctx;
    if (!LookupOperation(reqId, ctx)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    if (ctx) {
        AbortRequest(ctx);
    }
    return 0;
}

// Returns 1 while there is no result, 0 once there is one, or the invalid-id code. The operation's
// own success or failure goes to result, so a 0 here does not mean that the operation succeeded.
s32 sceNpTusPollAsync(s32 reqId, s32* result) {
    LOG_INFO(Lib_NpTus, "reqId = {:#x}", reqId);
    std::shared_ptr<TusRequestCtx> ctx;
    if (const s32 started = StartedOperation(reqId, ctx, 1); started != 0) {
        return started;
    }
    // A game that only polls has no waiting thread to notice the deadline, so each poll checks it
    // before looking at the result.
    ExpireIfTimedOut(ctx);
    s32 code = 0;
    {
        std::scoped_lock lock{ctx->mutex};
        if (!ctx->result) {
            return 1;
        }
        // Copied out so that the write to the game's memory happens without the operation's lock.
        code = *ctx->result;
    }
    if (result != nullptr) {
        GuestCopy::StoreToGuest(result, code);
    }
    LogFinished(reqId, code);
    return 0;
}

// Blocks until the operation has a result or its deadline passes, and returns 0 in both cases with
// the code in result. Only an unknown id or a request that never started fails the call itself.
s32 sceNpTusWaitAsync(s32 reqId, s32* result) {
    LOG_INFO(Lib_NpTus, "reqId = {:#x}", reqId);
    std::shared_ptr<TusRequestCtx> ctx;
    if (const s32 started = StartedOperation(reqId, ctx, ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT); started != 0) {
        return started;
    }
    std::unique_lock lock{ctx->mutex};
    const auto done = [&] { return ctx->result.has_value(); };
    // The predicate covers an operation that finished before the wait as well as spurious wakeups.
    // False therefore means that the deadline passed with still no result.
    if (!ctx->cv.wait_until(lock, ctx->Deadline(), done)) {
        // ExpireIfTimedOut and SetResult lock this same mutex, so keeping it here would deadlock.
        lock.unlock();
        ExpireIfTimedOut(ctx);
        // Nothing may be left to complete it: the deadline does, unless a reply being written
        // gets there first. The wait is bounded either way.
        ctx->SetResult(ORBIS_HTTP_ERROR_TIMEOUT);
        lock.lock();
        // SetResult returns only with a result in place, so this passes at once; result is then
        // read under the lock.
        ctx->cv.wait(lock, done);
    }
    const s32 code = *ctx->result;
    lock.unlock();
    if (result != nullptr) {
        GuestCopy::StoreToGuest(result, code);
    }
    LogFinished(reqId, code);
    return 0;
}

s32 sceNpTusChangeModeForOtherSaveDataOwners() {
    return GuestExports::Stub<"Lib.NpTus", "sceNpTusChangeModeForOtherSaveDataOwners", "">();
}

s32 sceNpTusCreateTitleCtx() {
    return GuestExports::Stub<"Lib.NpTus", "sceNpTusCreateTitleCtx", "">();
}

s32 sceNpTusSetThreadParam() {
    return GuestExports::Stub<"Lib.NpTus", "sceNpTusSetThreadParam", "">();
}

s32 sceNpTusSetTimeout() {
    return GuestExports::Stub<"Lib.NpTus", "sceNpTusSetTimeout", "">();
}

namespace {
using GuestExports::ExportRow;
using GuestExports::Row;
// Builds a row from one token, giving both the function's address and its name as text, so the two
// cannot drift apart. The comma is part of the macro, which is why the rows below have none.
#define NP_TUS_ROW(name) Row<&name, #name>(),
} // namespace

// The table is static, so the returned span stays valid after the call.
std::span<const ExportRow> NpTusExports() {
    // Case-insensitive order of the names.
    static const ExportRow rows[] = {
        // clang-format off
        NP_TUS_ROW(sceNpTssCreateNpTitleCtx)
        NP_TUS_ROW(sceNpTssCreateNpTitleCtxA)
        NP_TUS_ROW(sceNpTssGetData)
        NP_TUS_ROW(sceNpTssGetDataAsync)
        NP_TUS_ROW(sceNpTssGetSmallStorage)
        NP_TUS_ROW(sceNpTssGetSmallStorageAsync)
        NP_TUS_ROW(sceNpTssGetStorage)
        NP_TUS_ROW(sceNpTssGetStorageAsync)
        NP_TUS_ROW(sceNpTusAbortRequest)
        NP_TUS_ROW(sceNpTusAddAndGetVariable)
        NP_TUS_ROW(sceNpTusAddAndGetVariableA)
        NP_TUS_ROW(sceNpTusAddAndGetVariableAAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableAVUser)
        NP_TUS_ROW(sceNpTusAddAndGetVariableAVUserAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableForCrossSave)
        NP_TUS_ROW(sceNpTusAddAndGetVariableForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusAddAndGetVariableForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableVUser)
        NP_TUS_ROW(sceNpTusAddAndGetVariableVUserAsync)
        NP_TUS_ROW(sceNpTusChangeModeForOtherSaveDataOwners)
        NP_TUS_ROW(sceNpTusCreateNpTitleCtx)
        NP_TUS_ROW(sceNpTusCreateNpTitleCtxA)
        NP_TUS_ROW(sceNpTusCreateRequest)
        NP_TUS_ROW(sceNpTusCreateTitleCtx)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotData)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataA)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataAAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataVUser)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataVUserAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariable)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableA)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableAAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableVUser)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableVUserAsync)
        NP_TUS_ROW(sceNpTusDeleteNpTitleCtx)
        NP_TUS_ROW(sceNpTusDeleteRequest)
        NP_TUS_ROW(sceNpTusGetData)
        NP_TUS_ROW(sceNpTusGetDataA)
        NP_TUS_ROW(sceNpTusGetDataAAsync)
        NP_TUS_ROW(sceNpTusGetDataAsync)
        NP_TUS_ROW(sceNpTusGetDataAVUser)
        NP_TUS_ROW(sceNpTusGetDataAVUserAsync)
        NP_TUS_ROW(sceNpTusGetDataForCrossSave)
        NP_TUS_ROW(sceNpTusGetDataForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetDataForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusGetDataForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusGetDataVUser)
        NP_TUS_ROW(sceNpTusGetDataVUserAsync)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatus)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusA)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusAAsync)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusForCrossSave)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetFriendsVariable)
        NP_TUS_ROW(sceNpTusGetFriendsVariableA)
        NP_TUS_ROW(sceNpTusGetFriendsVariableAAsync)
        NP_TUS_ROW(sceNpTusGetFriendsVariableAsync)
        NP_TUS_ROW(sceNpTusGetFriendsVariableForCrossSave)
        NP_TUS_ROW(sceNpTusGetFriendsVariableForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatus)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusA)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusAAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusAVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusAVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusForCrossSave)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariable)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableA)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableAAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableAVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableAVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableForCrossSave)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatus)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusA)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusAAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusAVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusAVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusForCrossSave)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariable)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableA)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableAAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableAVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableAVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableForCrossSave)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableVUserAsync)
        NP_TUS_ROW(sceNpTusPollAsync)
        NP_TUS_ROW(sceNpTusSetData)
        NP_TUS_ROW(sceNpTusSetDataA)
        NP_TUS_ROW(sceNpTusSetDataAAsync)
        NP_TUS_ROW(sceNpTusSetDataAsync)
        NP_TUS_ROW(sceNpTusSetDataAVUser)
        NP_TUS_ROW(sceNpTusSetDataAVUserAsync)
        NP_TUS_ROW(sceNpTusSetDataVUser)
        NP_TUS_ROW(sceNpTusSetDataVUserAsync)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariable)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableA)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableAAsync)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableVUser)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableVUserAsync)
        NP_TUS_ROW(sceNpTusSetThreadParam)
        NP_TUS_ROW(sceNpTusSetTimeout)
        NP_TUS_ROW(sceNpTusTryAndSetVariable)
        NP_TUS_ROW(sceNpTusTryAndSetVariableA)
        NP_TUS_ROW(sceNpTusTryAndSetVariableAAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableAVUser)
        NP_TUS_ROW(sceNpTusTryAndSetVariableAVUserAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableForCrossSave)
        NP_TUS_ROW(sceNpTusTryAndSetVariableForCrossSaveAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableForCrossSaveVUser)
        NP_TUS_ROW(sceNpTusTryAndSetVariableForCrossSaveVUserAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableVUser)
        NP_TUS_ROW(sceNpTusTryAndSetVariableVUserAsync)
        NP_TUS_ROW(sceNpTusWaitAsync)
        // clang-format on
    };
    // Catches a row lost or added by accident: adding an export means changing this number too.
    static_assert(std::size(rows) == 142);
    return rows;
}

// A subset of the main table, built from the same functions, so a call through either library
// reaches the same contexts and requests.
std::span<const ExportRow> NpTusCompatExports() {
    // The same NIDs and entries as their main rows.
    static const ExportRow rows[] = {
        // clang-format off
        NP_TUS_ROW(sceNpTssCreateNpTitleCtx)
        NP_TUS_ROW(sceNpTusAddAndGetVariable)
        NP_TUS_ROW(sceNpTusAddAndGetVariableAsync)
        NP_TUS_ROW(sceNpTusAddAndGetVariableVUser)
        NP_TUS_ROW(sceNpTusAddAndGetVariableVUserAsync)
        NP_TUS_ROW(sceNpTusCreateNpTitleCtx)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotData)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotDataAsync)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariable)
        NP_TUS_ROW(sceNpTusDeleteMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusGetData)
        NP_TUS_ROW(sceNpTusGetDataAsync)
        NP_TUS_ROW(sceNpTusGetDataVUser)
        NP_TUS_ROW(sceNpTusGetDataVUserAsync)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatus)
        NP_TUS_ROW(sceNpTusGetFriendsDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetFriendsVariable)
        NP_TUS_ROW(sceNpTusGetFriendsVariableAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatus)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotDataStatusVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariable)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableVUser)
        NP_TUS_ROW(sceNpTusGetMultiSlotVariableVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatus)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserDataStatusVUserAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariable)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableAsync)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableVUser)
        NP_TUS_ROW(sceNpTusGetMultiUserVariableVUserAsync)
        NP_TUS_ROW(sceNpTusSetData)
        NP_TUS_ROW(sceNpTusSetDataAsync)
        NP_TUS_ROW(sceNpTusSetDataVUser)
        NP_TUS_ROW(sceNpTusSetDataVUserAsync)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariable)
        NP_TUS_ROW(sceNpTusSetMultiSlotVariableAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariable)
        NP_TUS_ROW(sceNpTusTryAndSetVariableAsync)
        NP_TUS_ROW(sceNpTusTryAndSetVariableVUser)
        NP_TUS_ROW(sceNpTusTryAndSetVariableVUserAsync)
        // clang-format on
    };
    // Counted separately from the main table; an export added to both needs both numbers raised.
    static_assert(std::size(rows) == 44);
    return rows;
}

#undef NP_TUS_ROW

// Registers the two tables under different library names, while the last argument is the same for
// both. A function listed in both tables is registered twice, once for each library.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, NpTusExports(), "libSceNpTus", "libSceNpTus");
    GuestExports::RegisterRows(sym, NpTusCompatExports(), "libSceNpTusCompat", "libSceNpTus");
}

} // namespace Libraries::Np::NpTus
