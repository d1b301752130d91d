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

// Recording, game data, board information and comments (np_score_record.cpp).
s32 sceNpScoreRecordScore(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score,
                          const OrbisNpScoreComment* scoreComment, const OrbisNpScoreGameInfo* gameInfo,
                          OrbisNpScoreRankNumber* tmpRank, const OrbisRtcTick* compareDate, void* option);
s32 sceNpScoreRecordScoreAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score,
                               const OrbisNpScoreComment* scoreComment, const OrbisNpScoreGameInfo* gameInfo,
                               OrbisNpScoreRankNumber* tmpRank, const OrbisRtcTick* compareDate, void* option);
s32 sceNpScoreGetBoardInfo(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreBoardInfo* boardInfo, void* option);
s32 sceNpScoreGetBoardInfoAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreBoardInfo* boardInfo,
                                void* option);
s32 sceNpScoreGetGameData(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npId, u64* totalSize,
                          u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataAsync(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npId, u64* totalSize,
                               u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataByAccountId(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpAccountId accountId,
                                     u64* totalSize, u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataByAccountIdAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpAccountId accountId,
                                          u64* totalSize, u64 recvSize, void* data, void* option);
/// A `totalSize` above `sendSize` uploads in chunks: each call adds its bytes to the request's
/// upload and completes with 0, the call that reaches `totalSize` sends the whole upload once.
s32 sceNpScoreRecordGameData(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score, u64 totalSize,
                             u64 sendSize, const void* data, void* option);
s32 sceNpScoreRecordGameDataAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score, u64 totalSize,
                                  u64 sendSize, const void* data, void* option);
/// No comment filter exists here: every comment of up to 255 bytes is accepted unchanged.
s32 sceNpScoreCensorComment(s32 reqId, const char* comment, void* option);
s32 sceNpScoreCensorCommentAsync(s32 reqId, const char* comment, void* option);
s32 sceNpScoreSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment, void* option);
s32 sceNpScoreSanitizeCommentAsync(s32 reqId, const char* comment, char* sanitizedComment, void* option);

// Rankings (np_score_ranking.cpp). A synchronous ranking returns the number of rows filled.
s32 sceNpScoreGetRankingByRange(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByRangeAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                     OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                     OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                     OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                     OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByRangeA(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                 OrbisNpScoreRankDataA* rankArray, u64 rankArraySize,
                                 OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                 OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                 OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByRangeAAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                      OrbisNpScoreRankDataA* rankArray, u64 rankArraySize,
                                      OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                      OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                      OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
/// With an option of 24 bytes, a start rank s above 1 skips the first s - 1 friends and the rows
/// handed over are counted into `hits`.
s32 sceNpScoreGetFriendsRanking(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf,
                                OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                OrbisNpScoreGetFriendRankingOptParam* option);
s32 sceNpScoreGetFriendsRankingAsync(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf,
                                     OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                     OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                     OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                     OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                     OrbisNpScoreGetFriendRankingOptParam* option);
s32 sceNpScoreGetFriendsRankingA(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf,
                                 OrbisNpScoreRankDataA* rankArray, u64 rankArraySize,
                                 OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                 OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                 OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                 OrbisNpScoreGetFriendRankingOptParam* option);
s32 sceNpScoreGetFriendsRankingAAsync(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf,
                                      OrbisNpScoreRankDataA* rankArray, u64 rankArraySize,
                                      OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                      OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                      OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                      OrbisNpScoreGetFriendRankingOptParam* option);
s32 sceNpScoreGetRankingByNpId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npIdArray,
                               u64 npIdArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                               OrbisNpScoreComment* commentArray, u64 commentArraySize,
                               OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                               OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByNpIdAsync(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npIdArray,
                                    u64 npIdArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                    OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                    OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                    OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByNpIdPcId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreNpIdPcId* idArray,
                                   u64 idArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                   OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                   OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                   OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByNpIdPcIdAsync(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreNpIdPcId* idArray,
                                        u64 idArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                        OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                        OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                        OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                        void* option);
s32 sceNpScoreGetRankingByAccountId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpAccountId* accountIdArray,
                                    u64 accountIdArraySize, OrbisNpScorePlayerRankDataA* rankArray,
                                    u64 rankArraySize, OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                    OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                    OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option);
s32 sceNpScoreGetRankingByAccountIdAsync(s32 reqId, OrbisNpScoreBoardId boardId,
                                         const OrbisNpAccountId* accountIdArray, u64 accountIdArraySize,
                                         OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                                         OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                         OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                         OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                         void* option);
s32 sceNpScoreGetRankingByAccountIdPcId(s32 reqId, OrbisNpScoreBoardId boardId,
                                        const OrbisNpScoreAccountIdPcId* idArray, u64 idArraySize,
                                        OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                                        OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                        OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                        OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                        void* option);
s32 sceNpScoreGetRankingByAccountIdPcIdAsync(s32 reqId, OrbisNpScoreBoardId boardId,
                                             const OrbisNpScoreAccountIdPcId* idArray, u64 idArraySize,
                                             OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                                             OrbisNpScoreComment* commentArray, u64 commentArraySize,
                                             OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                                             OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                                             void* option);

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
