/*
 * Holds the title contexts and requests that a game names by id, and carries score operations on
 * them through NpHandler. RunOperation is the common path: it ends what the request was still
 * doing, opens a new numbered operation with BeginOp, runs the prepare step, dispatches, then
 * waits or leaves the result for PollAsync and WaitAsync. A reply takes the output buffers with
 * Claim and completes with Finish, while errors, aborts and timeouts go through SetResult or the
 * handler's cancel call. The first result stays until the next BeginOp.
 */
#include "core/libraries/np/np_score/np_score.h"

#include <atomic>
#include <climits>
#include <map>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::Np::NpScore {

namespace {

// Settings a request inherits. CreateRequest copies the user, pcId and timeout, so later changes
// here reach only requests created afterwards. The service label is not copied: it is looked up
// here for each operation.
struct ScoreTitleCtx {
    OrbisNpServiceLabel serviceLabel = 0;
    s32 userId = -1;
    OrbisNpScorePcId pcId = 0;
    std::chrono::microseconds timeout{kDefaultScoreTimeout};
};

// Guards both tables, the id counters, the firmware version, and the userId and pcId of requests.
// A request's own mutex guards its result, flags, operation number and timeout. Where both are
// held, this one is taken first. It is not recursive and some handler calls are made with it held,
// so those calls must not come back for it.
std::mutex g_mutex;
std::map<s32, ScoreTitleCtx> g_title_ctxs;
// Shared ownership lets a thread that is waiting on a request keep it alive after its id has been
// deleted.
std::map<s32, std::shared_ptr<ScoreRequestCtx>> g_requests;
// Contexts and requests count separately, so the same number can name one of each.
s32 g_next_ctx_id = 1;
s32 g_next_req_id = 1;
s32 g_firmware_version = -1;
std::atomic<NpHandler*> g_handler_override{nullptr};

/// The next id: positive, wrapping to 1 past the largest s32, never one that is still alive.
template <typename Map>
s32 TakeId(s32& counter, const Map& live) {
    // The caller holds g_mutex and has checked the table against kMaxScoreObjects, so a free id
    // turns up. With the counter at 2147483647 that id is handed out and the counter becomes 1; if
    // 1 is still alive, the next call skips it and returns 2.
    for (;;) {
        const s32 id = counter;
        counter = counter == INT_MAX ? 1 : counter + 1;
        if (!live.contains(id)) {
            return id;
        }
    }
}

// The returned reference stays valid once the lock is released, even if another thread deletes the
// id.
std::shared_ptr<ScoreRequestCtx> TakeReference(s32 reqId) {
    std::scoped_lock lock{g_mutex};
    return LookupRequestUnlocked(reqId);
}

/// Ends a request that is deleted or aborted: its parked record is taken back, or it is completed.
void EndRequest(const std::shared_ptr<ScoreRequestCtx>& req) {
    {
        // The flag goes up before the cancel, so from here on Claim refuses a reply and BeginOp
        // refuses a new operation. Nothing lowers it again.
        std::scoped_lock lock{req->mutex};
        req->aborted = true;
    }
    // When the handler has nothing to take back, SetResult waits for a reply that is already
    // writing, and keeps that reply's result if there is one.
    if (!Handler().CancelPendingRequest(req, ORBIS_NP_COMMUNITY_ERROR_ABORTED)) {
        req->SetResult(ORBIS_NP_COMMUNITY_ERROR_ABORTED);
    }
}

} // namespace

// Opens the next operation on a request, or returns false if it was aborted. It can block while a
// reply is writing, and RunOperation calls it with g_mutex held, so code between Claim and Finish
// must not take g_mutex.
bool ScoreRequestCtx::BeginOp() {
    std::unique_lock lock{mutex};
    if (aborted) {
        return false;
    }
    // The reply of the earlier operation finishes its writes before the buffers change hands.
    cv.wait(lock, [this] { return !writing; });
    // From here the request counts as pending again, and its deadline is measured from the new
    // start time.
    result.reset();
    opStart = Clock::now();
    // The first operation gets number 1, so 0 means that none was ever started. Replies and
    // waiters compare this number to notice that the request has moved on.
    ++op;
    return true;
}

u64 ScoreRequestCtx::CurrentOp() {
    std::scoped_lock lock{mutex};
    return op;
}

// Completes the operation unless it already has a result: the first code wins and later ones are
// dropped.
void ScoreRequestCtx::SetResult(s32 code) {
    {
        std::unique_lock lock{mutex};
        // Waiting for the writer means that no thread sees the request completed while its output
        // buffers are still being filled.
        cv.wait(lock, [this] { return !writing; });
        if (result) {
            return;
        }
        result = code;
    }
    cv.notify_all();
}

// Asks for the right to write the output buffers of operation for_op. If a reply belongs to
// operation 3 and the request has since begun operation 4, it gets false and must leave the
// buffers alone. After true, Finish has to follow, or SetResult and BeginOp would wait for good.
bool ScoreRequestCtx::Claim(u64 for_op) {
    std::scoped_lock lock{mutex};
    if (result || aborted || op != for_op) {
        return false;
    }
    // The flag stands in for the mutex, so the reply can fill the buffers without holding the
    // lock.
    writing = true;
    return true;
}

// Ends the write that Claim opened and publishes the code, keeping a result that is already there.
void ScoreRequestCtx::Finish(s32 code) {
    {
        std::scoped_lock lock{mutex};
        writing = false;
        if (!result) {
            result = code;
        }
    }
    // Wakes both kinds of waiter: threads waiting for a result, and BeginOp or SetResult waiting
    // for the writing to end.
    cv.notify_all();
}

NpHandler& Handler() {
    // The acquire load pairs with the release store in SetHandlerForTesting, so a thread that sees
    // the override also sees what was written to it beforehand. Null means the shared instance.
    NpHandler* handler = g_handler_override.load(std::memory_order_acquire);
    return handler != nullptr ? *handler : NpHandler::GetInstance();
}

void SetHandlerForTesting(NpHandler* handler) {
    g_handler_override.store(handler, std::memory_order_release);
}

// Lets a test start close to the largest id and reach the wrap in TakeId.
void SetNextIdsForTesting(s32 next_ctx_id, s32 next_req_id) {
    std::scoped_lock lock{g_mutex};
    g_next_ctx_id = next_ctx_id;
    g_next_req_id = next_req_id;
}

// Returns -1 until RegisterLib has stored the version.
s32 FirmwareVersion() {
    std::scoped_lock lock{g_mutex};
    return g_firmware_version;
}

std::mutex& TableMutex() {
    return g_mutex;
}

// The caller must hold g_mutex, which other code reaches through TableMutex. An unknown id gives
// null.
std::shared_ptr<ScoreRequestCtx> LookupRequestUnlocked(s32 reqId) {
    const auto it = g_requests.find(reqId);
    return it == g_requests.end() ? nullptr : it->second;
}

// Takes g_mutex itself, so it must be called without it. A null request, or one whose context has
// been deleted, gives label 0.
u32 ServiceLabelForRequest(const std::shared_ptr<ScoreRequestCtx>& req) {
    if (!req) {
        return 0;
    }
    std::scoped_lock lock{g_mutex};
    const auto it = g_title_ctxs.find(req->titleCtxId);
    return it == g_title_ctxs.end() ? 0 : it->second.serviceLabel;
}

// Ends a pending operation whose deadline has passed. No timer drives this: PollAsync and
// WaitForResult call it.
void ExpireIfTimedOut(const std::shared_ptr<ScoreRequestCtx>& req) {
    std::chrono::microseconds timeout{};
    {
        std::scoped_lock lock{req->mutex};
        if (req->result || ScoreRequestCtx::Clock::now() < req->Deadline()) {
            return;
        }
        // Copied so that the log line below needs no lock; the handler is likewise called after
        // the request's mutex is released.
        timeout = req->timeout;
    }
    if (Handler().CancelPendingRequest(req, ORBIS_HTTP_ERROR_TIMEOUT)) {
        // The timeout is held in microseconds: 2500000 is logged as 2500 ms.
        LOG_WARNING(Lib_NpScore, "request timed out after {} ms", timeout.count() / 1000);
    }
}

// Blocks until the operation current at entry has a result, its deadline passes, or another
// operation replaces it.
s32 WaitForResult(const std::shared_ptr<ScoreRequestCtx>& req) {
    std::unique_lock lock{req->mutex};
    const u64 op = req->op;
    // BeginOp clears the result, so a waiter that wakes late could miss it and sleep on into the
    // next operation. The changed number ends its wait, and it reports ABORTED instead of the
    // newer operation's result.
    const auto done = [&] { return req->result.has_value() || req->op != op; };
    const auto answer = [&] { return req->op != op ? ORBIS_NP_COMMUNITY_ERROR_ABORTED : *req->result; };
    if (req->cv.wait_until(lock, req->Deadline(), done)) {
        return answer();
    }
    // ExpireIfTimedOut and SetResult lock this same mutex, so it has to be released first.
    lock.unlock();
    ExpireIfTimedOut(req);
    // Nothing may be left to complete the request (a new one, or one a late check left armed):
    // the timeout completes it unless a reply being written gets there first.
    req->SetResult(ORBIS_HTTP_ERROR_TIMEOUT);
    lock.lock();
    req->cv.wait(lock, done);
    return answer();
}

// Runs one score operation on a request. A synchronous call returns the operation's result. An
// asynchronous one returns 0 once dispatched, and its result is collected later through PollAsync
// or WaitAsync. Errors before or during dispatch are returned directly in both cases.
s32 RunOperation(s32 reqId, bool is_async, const ScorePrepare& prepare, const ScoreDispatch& dispatch) {
    std::shared_ptr<ScoreRequestCtx> req;
    {
        // Held until BeginOp is done, so two threads starting operations on the same id go one
        // after the other, and the id cannot be deleted between the lookup and the start.
        std::scoped_lock lock{g_mutex};
        req = LookupRequestUnlocked(reqId);
        if (!req) {
            LOG_ERROR(Lib_NpScore, "invalid reqId {}", reqId);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
        }
        bool running = false;
        {
            std::scoped_lock req_lock{req->mutex};
            // A new request has no result either; the op > 0 test keeps it from being taken for
            // one with an operation under way.
            running = !req->aborted && !req->result && req->op > 0;
        }
        // An operation still under way must not take the new one's reply or buffers.
        if (running && !Handler().CancelPendingRequest(req, ORBIS_NP_COMMUNITY_ERROR_ABORTED)) {
            req->SetResult(ORBIS_NP_COMMUNITY_ERROR_ABORTED);
        }
        // This clears the ABORTED result just set for the earlier operation. Threads still waiting
        // on that one see the new number and return ABORTED all the same.
        if (!req->BeginOp()) {
            return ORBIS_NP_COMMUNITY_ERROR_ABORTED;
        }
    }
    if (prepare) {
        // Runs after BeginOp, when no earlier reply can still be writing, and without g_mutex. A
        // failure is also stored as the result, so a later poll reports the same code and does not
        // stay pending.
        if (const s32 check = prepare(*req); check != 0) {
            req->SetResult(check);
            return check;
        }
    }
    s32 user_id = 0;
    s32 pc_id = 0;
    {
        // sceNpScoreSetPlayerCharacterId can change pcId from another thread under this mutex, so
        // the values are copied under it.
        std::scoped_lock lock{g_mutex};
        user_id = req->userId;
        pc_id = req->pcId;
    }
    const s32 service_label = static_cast<s32>(ServiceLabelForRequest(req));
    // No lock is held here, so a handler that completes the request before returning can take the
    // request's mutex.
    const s32 dispatch_err = dispatch(Handler(), user_id, service_label, pc_id, req);
    if (dispatch_err != 0) {
        req->SetResult(dispatch_err);
        return dispatch_err;
    }
    return is_async ? 0 : WaitForResult(req);
}

s32 sceNpScoreCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const OrbisNpId* selfNpId) {
    if (serviceLabel == 0xFFFFFFFFu) {
        LOG_ERROR(Lib_NpScore, "invalid serviceLabel");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (selfNpId == nullptr) {
        LOG_ERROR(Lib_NpScore, "selfNpId is null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    OrbisNpId np_id{};
    // The id is copied out of guest memory before the table lock is taken, so an unreadable
    // pointer fails the call without touching any state.
    if (!GuestCopy::CopyFromGuest(&np_id, selfNpId, sizeof(np_id))) {
        LOG_ERROR(Lib_NpScore, "selfNpId is not readable");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{g_mutex};
    if (g_title_ctxs.size() >= kMaxScoreObjects) {
        LOG_ERROR(Lib_NpScore, "Too many title contexts already exist ({})", g_title_ctxs.size());
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS;
    }
    const s32 user_id = Handler().GetUserIdByOnlineId(np_id.handle);
    const s32 id = TakeId(g_next_ctx_id, g_title_ctxs);
    // The pcId and timeout keep their defaults of 0 and kDefaultScoreTimeout until a setter
    // changes them.
    g_title_ctxs[id] = ScoreTitleCtx{serviceLabel, user_id};
    LOG_INFO(Lib_NpScore, "CreateNpTitleCtx id={} serviceLabel={} userId={}", id, serviceLabel, user_id);
    return id;
}

// Takes the user id directly where the other form looks it up from an online id. The sign-in check
// comes first, so a signed-out user gets that error even with an invalid label.
s32 sceNpScoreCreateNpTitleCtxA(OrbisNpServiceLabel npServiceLabel, s32 selfId) {
    if (!Handler().IsPsnSignedIn(selfId)) {
        LOG_ERROR(Lib_NpScore, "userId {} is not signed in to NP", selfId);
        return ORBIS_NP_ERROR_SIGNED_OUT;
    }
    if (npServiceLabel == 0xFFFFFFFFu) {
        LOG_ERROR(Lib_NpScore, "invalid serviceLabel");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{g_mutex};
    if (g_title_ctxs.size() >= kMaxScoreObjects) {
        LOG_ERROR(Lib_NpScore, "Too many title contexts already exist ({})", g_title_ctxs.size());
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS;
    }
    const s32 id = TakeId(g_next_ctx_id, g_title_ctxs);
    g_title_ctxs[id] = ScoreTitleCtx{npServiceLabel, selfId};
    LOG_INFO(Lib_NpScore, "CreateNpTitleCtxA id={} serviceLabel={} userId={}", id, npServiceLabel, selfId);
    return id;
}

// Deletes the context together with every request made from it, so no request in the table
// outlives its context.
s32 sceNpScoreDeleteNpTitleCtx(s32 titleCtxId) {
    std::scoped_lock lock{g_mutex};
    if (!g_title_ctxs.contains(titleCtxId)) {
        LOG_ERROR(Lib_NpScore, "invalid titleCtxId {}", titleCtxId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    for (auto it = g_requests.begin(); it != g_requests.end();) {
        if (it->second->titleCtxId == titleCtxId) {
            // Ending the request first wakes its waiters; the erase then drops only the table's
            // reference.
            EndRequest(it->second);
            it = g_requests.erase(it);
        } else {
            ++it;
        }
    }
    g_title_ctxs.erase(titleCtxId);
    LOG_INFO(Lib_NpScore, "DeleteNpTitleCtx id={}", titleCtxId);
    return 0;
}

s32 sceNpScoreCreateRequest(s32 titleCtxId) {
    std::scoped_lock lock{g_mutex};
    const auto ctx = g_title_ctxs.find(titleCtxId);
    if (ctx == g_title_ctxs.end()) {
        LOG_ERROR(Lib_NpScore, "invalid titleCtxId {}", titleCtxId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // The limit covers the requests of all contexts together.
    if (g_requests.size() >= kMaxScoreObjects) {
        LOG_ERROR(Lib_NpScore, "too many requests ({})", g_requests.size());
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS;
    }
    auto req = std::make_shared<ScoreRequestCtx>();
    // The request is filled in before it enters the table, so no other thread can reach it yet and
    // its own mutex is not needed.
    req->timeout = ctx->second.timeout;
    req->titleCtxId = titleCtxId;
    req->userId = ctx->second.userId;
    req->pcId = ctx->second.pcId;
    const s32 id = TakeId(g_next_req_id, g_requests);
    g_requests[id] = std::move(req);
    LOG_INFO(Lib_NpScore, "CreateRequest id={} titleCtxId={}", id, titleCtxId);
    return id;
}

s32 sceNpScoreDeleteRequest(s32 reqId) {
    LOG_INFO(Lib_NpScore, "DeleteRequest reqId={}", reqId);
    std::shared_ptr<ScoreRequestCtx> req;
    {
        std::scoped_lock lock{g_mutex};
        const auto it = g_requests.find(reqId);
        if (it == g_requests.end()) {
            LOG_ERROR(Lib_NpScore, "invalid reqId {}", reqId);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
        }
        // Taken out of the table first, so no new call can find the id, and then ended without
        // g_mutex held.
        req = std::move(it->second);
        g_requests.erase(it);
    }
    EndRequest(req);
    return 0;
}

// Unlike a delete, an abort leaves the id in the table. PollAsync and WaitAsync still answer for
// it, new operations on it return ABORTED, and it counts towards the limit until it is deleted.
s32 sceNpScoreAbortRequest(s32 reqId) {
    LOG_INFO(Lib_NpScore, "AbortRequest reqId={}", reqId);
    const std::shared_ptr<ScoreRequestCtx> req = TakeReference(reqId);
    if (!req) {
        LOG_ERROR(Lib_NpScore, "invalid reqId {}", reqId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    EndRequest(req);
    return 0;
}

// Returns 1 while the operation is pending and 0 once it is complete, with the operation's own
// code in *result. The stored code is not cleared, so polling again gives the same answer.
s32 sceNpScorePollAsync(s32 reqId, s32* result) {
    const std::shared_ptr<ScoreRequestCtx> req = TakeReference(reqId);
    if (!req) {
        LOG_ERROR(Lib_NpScore, "PollAsync invalid reqId {}", reqId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // Without this check, a game that only polls would never see its timeout.
    ExpireIfTimedOut(req);
    s32 code = 0;
    {
        std::scoped_lock lock{req->mutex};
        if (!req->result) {
            return 1;
        }
        code = *req->result;
    }
    // A null result pointer is accepted; the caller then learns only that the operation is
    // complete.
    if (result != nullptr) {
        GuestCopy::StoreToGuest(result, code);
    }
    LOG_INFO(Lib_NpScore, "PollAsync reqId={} completed (result={:#x})", reqId, static_cast<u32>(code));
    return 0;
}

s32 sceNpScoreWaitAsync(s32 reqId, s32* result) {
    const std::shared_ptr<ScoreRequestCtx> req = TakeReference(reqId);
    if (!req) {
        LOG_ERROR(Lib_NpScore, "WaitAsync invalid reqId {}", reqId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // The operation's code goes to *result alone: the call returns 0 even when the operation
    // failed or timed out.
    const s32 code = WaitForResult(req);
    if (result != nullptr) {
        GuestCopy::StoreToGuest(result, code);
    }
    LOG_INFO(Lib_NpScore, "WaitAsync reqId={} completed (result={:#x})", reqId, static_cast<u32>(code));
    return 0;
}

s32 sceNpScoreSetTimeout(s32 id, s32 resolveRetry, s32 resolveTimeout, s32 connTimeout, s32 sendTimeout,
                         s32 recvTimeout) {
    LOG_INFO(Lib_NpScore,
             "called id={}, resolveRetry={}, resolveTimeout={}, connTimeout={}, sendTimeout={}, recvTimeout={}", id,
             resolveRetry, resolveTimeout, connTimeout, sendTimeout, recvTimeout);
    // All five values are checked for a negative sign, but only recvTimeout is used below.
    if (resolveRetry < 0 || resolveTimeout < 0 || connTimeout < 0 || sendTimeout < 0 || recvTimeout < 0) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The value is in microseconds, so 5000000 means 5 seconds; 0 selects the default.
    const std::chrono::microseconds timeout =
        recvTimeout == 0 ? kDefaultScoreTimeout : std::chrono::microseconds{recvTimeout};
    std::scoped_lock lock{g_mutex};
    bool found = false;
    // The id is looked up in both tables, and a number that names a context and a request sets
    // both. Requests that already exist under the context keep their own timeout.
    if (const auto ctx = g_title_ctxs.find(id); ctx != g_title_ctxs.end()) {
        ctx->second.timeout = timeout;
        found = true;
    }
    if (const auto req = g_requests.find(id); req != g_requests.end()) {
        // The deadline is read under the request's mutex, so the timeout changes under it too. An
        // operation under way is measured against the new value at its next poll.
        std::scoped_lock req_lock{req->second->mutex};
        req->second->timeout = timeout;
        found = true;
    }
    if (!found) {
        LOG_ERROR(Lib_NpScore, "invalid id {}", id);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    return 0;
}

s32 sceNpScoreSetPlayerCharacterId(s32 ctxId, OrbisNpScorePcId pcId) {
    if (pcId < 0) {
        LOG_ERROR(Lib_NpScore, "SetPlayerCharacterId: pcId={} < 0", pcId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{g_mutex};
    // Contexts are searched first, and a match ends the call. The new pcId reaches requests
    // created from the context later, not those it already has.
    if (const auto ctx = g_title_ctxs.find(ctxId); ctx != g_title_ctxs.end()) {
        ctx->second.pcId = pcId;
        LOG_INFO(Lib_NpScore, "SetPlayerCharacterId: titleCtxId={} pcId={}", ctxId, pcId);
        return 0;
    }
    if (const auto req = g_requests.find(ctxId); req != g_requests.end()) {
        // Takes effect at the request's next operation, as RunOperation reads pcId just before it
        // dispatches.
        req->second->pcId = pcId;
        LOG_INFO(Lib_NpScore, "SetPlayerCharacterId: reqId={} pcId={}", ctxId, pcId);
        return 0;
    }
    LOG_ERROR(Lib_NpScore, "SetPlayerCharacterId: invalid id {}", ctxId);
    return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
}

s32 sceNpScoreSetThreadParam(s32 threadPriority, u64 cpuAffinityMask) {
    LOG_ERROR(Lib_NpScore, "(STUBBED) called threadPriority={}, cpuAffinityMask={:#x}", threadPriority,
              cpuAffinityMask);
    return 0;
}

s32 sceNpScoreChangeModeForOtherSaveDataOwners() {
    LOG_ERROR(Lib_NpScore, "(STUBBED) called");
    return 0;
}

s32 sceNpScoreCreateTitleCtx() {
    LOG_ERROR(Lib_NpScore, "(STUBBED) called");
    return 0;
}

namespace {
using GuestExports::ExportRow;
using GuestExports::Row;

// The cross-save rankings have no service here: each stub logs its arguments and returns 0.
#define NP_SCORE_TAIL_FORMAT                                                                                       \
    "rankArray={}, rankArraySize={}, commentArray={}, commentArraySize={}, infoArray={}, infoArraySize={}, "       \
    "arrayNum={}, lastSortDate={}, totalRecord={}, option={}"
// Nine types for the tail's ten placeholders: each form below adds the type of the last one,
// option, itself. RANGE, for example, has 3 leading arguments, these 9 and a void*, which matches
// the 13 placeholders of its format.
#define NP_SCORE_TAIL_TYPES(RankRow)                                                                               \
    RankRow*, u64, OrbisNpScoreComment*, u64, OrbisNpScoreGameInfo*, u64, u64, OrbisRtcTick*, OrbisNpScoreRankNumber*
#define NP_SCORE_CROSS_SAVE_RANGE(name)                                                                            \
    GuestExports::Stub<"Lib.NpScore", #name, "reqId={}, boardId={}, startSerialRank={}, " NP_SCORE_TAIL_FORMAT,   \
                       s32, OrbisNpScoreBoardId, OrbisNpScoreRankNumber,                                          \
                       NP_SCORE_TAIL_TYPES(OrbisNpScoreRankDataForCrossSave), void*>
#define NP_SCORE_CROSS_SAVE_FRIENDS(name)                                                                          \
    GuestExports::Stub<"Lib.NpScore", #name, "reqId={}, boardId={}, includeSelf={}, " NP_SCORE_TAIL_FORMAT, s32,  \
                       OrbisNpScoreBoardId, s32, NP_SCORE_TAIL_TYPES(OrbisNpScoreRankDataForCrossSave),           \
                       OrbisNpScoreGetFriendRankingOptParam*>
#define NP_SCORE_CROSS_SAVE_ACCOUNT(name)                                                                          \
    GuestExports::Stub<"Lib.NpScore", #name,                                                                      \
                       "reqId={}, boardId={}, accountIdArray={}, accountIdArraySize={}, " NP_SCORE_TAIL_FORMAT,   \
                       s32, OrbisNpScoreBoardId, const OrbisNpAccountId*, u64,                                    \
                       NP_SCORE_TAIL_TYPES(OrbisNpScorePlayerRankDataForCrossSave), void*>
#define NP_SCORE_CROSS_SAVE_ACCOUNT_PCID(name)                                                                     \
    GuestExports::Stub<"Lib.NpScore", #name, "reqId={}, boardId={}, idArray={}, idArraySize={}, " NP_SCORE_TAIL_FORMAT, \
                       s32, OrbisNpScoreBoardId, const OrbisNpScoreAccountIdPcId*, u64,                           \
                       NP_SCORE_TAIL_TYPES(OrbisNpScorePlayerRankDataForCrossSave), void*>
#define NP_SCORE_ROW(name) Row<&name, #name>(),
// Pastes the form onto the prefix to choose the signature: RANGE selects
// NP_SCORE_CROSS_SAVE_RANGE. The name is part of the template arguments, so each export gets a
// stub that logs under its own name.
#define NP_SCORE_CROSS_SAVE_ROW(name, form) Row<&NP_SCORE_CROSS_SAVE_##form(name), #name>(),
} // namespace

// In byte order a capital letter sorts before a small one, so the AAsync names stand before the
// plain Async ones. The assert checks the number of rows, not their order.
std::span<const ExportRow> NpScoreExports() {
    // Ascending byte order of the names.
    static const ExportRow rows[] = {
        NP_SCORE_ROW(sceNpScoreAbortRequest)
        NP_SCORE_ROW(sceNpScoreCensorComment)
        NP_SCORE_ROW(sceNpScoreCensorCommentAsync)
        NP_SCORE_ROW(sceNpScoreChangeModeForOtherSaveDataOwners)
        NP_SCORE_ROW(sceNpScoreCreateNpTitleCtx)
        NP_SCORE_ROW(sceNpScoreCreateNpTitleCtxA)
        NP_SCORE_ROW(sceNpScoreCreateRequest)
        NP_SCORE_ROW(sceNpScoreCreateTitleCtx)
        NP_SCORE_ROW(sceNpScoreDeleteNpTitleCtx)
        NP_SCORE_ROW(sceNpScoreDeleteRequest)
        NP_SCORE_ROW(sceNpScoreGetBoardInfo)
        NP_SCORE_ROW(sceNpScoreGetBoardInfoAsync)
        NP_SCORE_ROW(sceNpScoreGetFriendsRanking)
        NP_SCORE_ROW(sceNpScoreGetFriendsRankingA)
        NP_SCORE_ROW(sceNpScoreGetFriendsRankingAAsync)
        NP_SCORE_ROW(sceNpScoreGetFriendsRankingAsync)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetFriendsRankingForCrossSave, FRIENDS)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetFriendsRankingForCrossSaveAsync, FRIENDS)
        NP_SCORE_ROW(sceNpScoreGetGameData)
        NP_SCORE_ROW(sceNpScoreGetGameDataAsync)
        NP_SCORE_ROW(sceNpScoreGetGameDataByAccountId)
        NP_SCORE_ROW(sceNpScoreGetGameDataByAccountIdAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByAccountId)
        NP_SCORE_ROW(sceNpScoreGetRankingByAccountIdAsync)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByAccountIdForCrossSave, ACCOUNT)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByAccountIdForCrossSaveAsync, ACCOUNT)
        NP_SCORE_ROW(sceNpScoreGetRankingByAccountIdPcId)
        NP_SCORE_ROW(sceNpScoreGetRankingByAccountIdPcIdAsync)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByAccountIdPcIdForCrossSave, ACCOUNT_PCID)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByAccountIdPcIdForCrossSaveAsync, ACCOUNT_PCID)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpId)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdPcId)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdPcIdAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByRange)
        NP_SCORE_ROW(sceNpScoreGetRankingByRangeA)
        NP_SCORE_ROW(sceNpScoreGetRankingByRangeAAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByRangeAsync)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByRangeForCrossSave, RANGE)
        NP_SCORE_CROSS_SAVE_ROW(sceNpScoreGetRankingByRangeForCrossSaveAsync, RANGE)
        NP_SCORE_ROW(sceNpScorePollAsync)
        NP_SCORE_ROW(sceNpScoreRecordGameData)
        NP_SCORE_ROW(sceNpScoreRecordGameDataAsync)
        NP_SCORE_ROW(sceNpScoreRecordScore)
        NP_SCORE_ROW(sceNpScoreRecordScoreAsync)
        NP_SCORE_ROW(sceNpScoreSanitizeComment)
        NP_SCORE_ROW(sceNpScoreSanitizeCommentAsync)
        NP_SCORE_ROW(sceNpScoreSetPlayerCharacterId)
        NP_SCORE_ROW(sceNpScoreSetThreadParam)
        NP_SCORE_ROW(sceNpScoreSetTimeout)
        NP_SCORE_ROW(sceNpScoreWaitAsync)
    };
    static_assert(std::size(rows) == 51);
    return rows;
}

// These rows hold the same function addresses as the main table, so ids made through one library
// work through the other.
std::span<const ExportRow> NpScoreCompatExports() {
    // The same NIDs and entries as their main rows.
    static const ExportRow rows[] = {
        NP_SCORE_ROW(sceNpScoreCreateNpTitleCtx)
        NP_SCORE_ROW(sceNpScoreGetFriendsRanking)
        NP_SCORE_ROW(sceNpScoreGetFriendsRankingAsync)
        NP_SCORE_ROW(sceNpScoreGetGameData)
        NP_SCORE_ROW(sceNpScoreGetGameDataAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpId)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdPcId)
        NP_SCORE_ROW(sceNpScoreGetRankingByNpIdPcIdAsync)
        NP_SCORE_ROW(sceNpScoreGetRankingByRange)
        NP_SCORE_ROW(sceNpScoreGetRankingByRangeAsync)
    };
    static_assert(std::size(rows) == 11);
    return rows;
}

#undef NP_SCORE_CROSS_SAVE_ROW
#undef NP_SCORE_ROW
#undef NP_SCORE_CROSS_SAVE_ACCOUNT_PCID
#undef NP_SCORE_CROSS_SAVE_ACCOUNT
#undef NP_SCORE_CROSS_SAVE_FRIENDS
#undef NP_SCORE_CROSS_SAVE_RANGE
#undef NP_SCORE_TAIL_TYPES
#undef NP_SCORE_TAIL_FORMAT

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    s32 version = -1;
    const s32 status = Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version);
    // The version must be known before the exports are registered, so a failed query stops here.
    ASSERT_MSG(status == 0, "Failed to get compiled SDK version.");
    {
        std::scoped_lock lock{g_mutex};
        g_firmware_version = version;
    }
    GuestExports::RegisterRows(sym, NpScoreExports(), "libSceNpScore", "libSceNpScore");
    // Only the library name differs; the module stays libSceNpScore for both tables.
    GuestExports::RegisterRows(sym, NpScoreCompatExports(), "libSceNpScoreCompat", "libSceNpScore");
}

} // namespace Libraries::Np::NpScore
