// libSceNpScore front end: title contexts and requests, poll, wait, abort, delete and timeouts,
// the common sequence every score operation follows, and the export table.
//
// Threads: any game thread may call any export. Replies and disconnections complete requests on
// the NP session's threads. `g_mutex` guards both tables and both id counters and is never held
// while waiting for a reply; lock order: `g_mutex`, then the NP session's parked-request mutex, then
// one request's mutex. All state lives in memory for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_score/np_score_ctx.h"
#include "core/libraries/np/np_score/np_score_records.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np {
class NpHandler;
}

namespace Libraries::Np::NpScore {

inline constexpr s32 ORBIS_NP_ERROR_SIGNED_OUT = static_cast<s32>(0x80550006);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80550704);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN = static_cast<s32>(0x80550705);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS = static_cast<s32>(0x80550706);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE = static_cast<s32>(0x80550708);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT = static_cast<s32>(0x8055070c);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ID = static_cast<s32>(0x8055070e);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN = static_cast<s32>(0x80550806);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR = static_cast<s32>(0x80550807);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_NOT_BEST_SCORE = static_cast<s32>(0x80550815);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_RANKING_BOARD_MASTER_NOT_FOUND = static_cast<s32>(0x80550817);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_INVALID_SCORE = static_cast<s32>(0x80550823);

/// Each table holds at most this many entries.
inline constexpr std::size_t kMaxScoreObjects = 32;

// Exports (guest functions; s32 results, negative on failure).
s32 sceNpScoreCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const OrbisNpId* selfNpId);
s32 sceNpScoreCreateNpTitleCtxA(OrbisNpServiceLabel npServiceLabel, s32 selfId);
s32 sceNpScoreDeleteNpTitleCtx(s32 titleCtxId);
s32 sceNpScoreCreateRequest(s32 titleCtxId);
s32 sceNpScoreDeleteRequest(s32 reqId);
s32 sceNpScoreAbortRequest(s32 reqId);
/// 0 with the result written (when `result` is not null) once completed, 1 while not.
s32 sceNpScorePollAsync(s32 reqId, s32* result);
/// Blocks until the request completes (bounded by its timeout); its result goes only to `result`.
s32 sceNpScoreWaitAsync(s32 reqId, s32* result);
s32 sceNpScoreSetTimeout(s32 id, s32 resolveRetry, s32 resolveTimeout, s32 connTimeout, s32 sendTimeout,
                         s32 recvTimeout);
s32 sceNpScoreSetPlayerCharacterId(s32 ctxId, OrbisNpScorePcId pcId);
s32 sceNpScoreSetThreadParam(s32 threadPriority, u64 cpuAffinityMask);
s32 sceNpScoreChangeModeForOtherSaveDataOwners();
s32 sceNpScoreCreateTitleCtx();

// Internal operations of the score operations.
/// The score table's mutex (`g_mutex`).
std::mutex& TableMutex();
/// The request with `reqId`, or null; the caller holds TableMutex().
std::shared_ptr<ScoreRequestCtx> LookupRequestUnlocked(s32 reqId);
/// The service label of the request's title context; 0 when it is gone. Takes TableMutex().
u32 ServiceLabelForRequest(const std::shared_ptr<ScoreRequestCtx>& req);
/// Past its deadline, a request still parked is taken back and completed with the timeout code.
void ExpireIfTimedOut(const std::shared_ptr<ScoreRequestCtx>& req);
/// The request's result, waiting until it completes; past the deadline the request is completed
/// with the timeout code, so the wait always ends. A waiter whose operation was replaced by a new
/// one gets 0x80550707.
s32 WaitForResult(const std::shared_ptr<ScoreRequestCtx>& req);

/// The step of an operation between arming and sending (its late checks); 0 or the check's code.
using ScorePrepare = std::function<s32(ScoreRequestCtx& req)>;
/// The operation's sender, given the request's user, service label and player character id: 0 once
/// the command is queued and parked, else its code (nothing sent).
using ScoreDispatch = std::function<s32(NpHandler& handler, s32 user_id, s32 service_label, s32 pc_id,
                                        std::shared_ptr<ScoreRequestCtx> req)>;
/// The common operation sequence: look the request up, arm it (an operation still running on it is
/// cancelled first, its waiters getting 0x80550707), run `prepare`, dispatch; a failing check or
/// sender completes the request with its code. The Async form returns 0 once sent; the synchronous
/// form waits for the result.
s32 RunOperation(s32 reqId, bool is_async, const ScorePrepare& prepare, const ScoreDispatch& dispatch);

/// The game's compiled SDK version recorded by RegisterLib; -1 before.
s32 FirmwareVersion();

/// The NP session the library works with: the process's one, or the one a test installs.
NpHandler& Handler();
void SetHandlerForTesting(NpHandler* handler);
/// Test seam: the ids the next creations start from (ids wrap to 1 past the largest s32).
void SetNextIdsForTesting(s32 next_ctx_id, s32 next_req_id);

/// The main rows (library "libSceNpScore") and the compat rows, module "libSceNpScore".
std::span<const GuestExports::ExportRow> NpScoreExports();
std::span<const GuestExports::ExportRow> NpScoreCompatExports();
/// Records the SDK version, then registers both row sets. Start-up thread, before any binding.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpScore
