// The process-wide NP session: one game-server client per signed-in local user, the NpId recorded
// at sign-in, the requests parked until their replies, reconnection of dropped users, the friend
// lists and trophy mirroring.
//
// Threads: Initialize runs once on the start-up thread; queries, senders and commands on any game
// thread; every client callback (OnAsyncReply, the notices, OnLoginResult) on that client's reader
// thread; reconnects on the worker thread. Lock order: m_mutex_cbs before m_mutex_clients; a
// parked-request map's mutex before its request's own mutex. m_mutex_clients is never held while a
// listener runs, a client stops or a connection attempt blocks, and no handler lock is held while a
// parked request's completion callback runs.
//
// Every parked request is keyed by (user id, packet id): packet ids are unique per client only,
// and a reconnected user's new client numbers its packets from 1 again. A sender holds its map's
// mutex from before the send until the entry is parked, so a reply routed on the reader thread
// always finds it (sending only queues the frame).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_score/np_score_ctx.h"
#include "core/libraries/np/np_tus/np_tus_ctx.h"
#include "core/libraries/np/np_types.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_types.h"

// Guest layouts written by the score and title-storage replies; defined by those libraries.
struct OrbisNpScorePlayerRankData;
struct OrbisNpScoreRankData;
struct OrbisNpScoreRankDataA;
struct OrbisNpScorePlayerRankDataA;
struct OrbisNpScoreComment;
struct OrbisNpScoreGameInfo;
struct OrbisNpScoreBoardInfo;
struct OrbisRtcTick;
struct OrbisNpTusVariable;
struct OrbisNpTusVariableA;
struct OrbisNpTusVariableForCrossSave;
struct OrbisNpTusDataStatus;
struct OrbisNpTusDataStatusA;
struct OrbisNpTusDataStatusForCrossSave;
struct OrbisNpTssDataStatus;

namespace Libraries::Np {

namespace NpManager {
enum class OrbisNpState : u32 { Unknown = 0, SignedOut = 1, SignedIn = 2 };
} // namespace NpManager

namespace NpSignaling {
struct NpSignalingState;
} // namespace NpSignaling

namespace NpMatching2 {
class ContextManager;
struct NpMatching2State;
/// Matchmaking's side of a new session and of its replies (commands 100 to 200); reader thread for
/// the replies, the signing thread for the hand-over.
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient> client, const std::string& host, u16 port);
/// Installs matchmaking's room-event and room-message handlers on a new client, before its Start.
void InstallMmRoomHandlers(PeloNet::PeloNetClient& client);
void OnMatchingReply(PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                     const std::vector<u8>& body);
/// The handler dropped a session's client (stopped already): matchmaking lets go of it when it is
/// the one attached and fails the requests parked on it.
void OnMmClientDropped(const PeloNet::PeloNetClient* client);
} // namespace NpMatching2

inline constexpr s32 kNpErrorSignedOut = static_cast<s32>(0x80550006);
inline constexpr s32 kNpLookupNotSignedIn = static_cast<s32>(0x80550705);
inline constexpr s32 kNpLookupNoSuchAccount = static_cast<s32>(0x8055081b);
inline constexpr s32 kNpLookupInvalidInput = static_cast<s32>(0x80550704);
inline constexpr s32 kNpLookupFailed = static_cast<s32>(0x80550708);
/// A parked lookup whose waiter's limit passed without a reply.
inline constexpr s32 kNpLookupTimedOut = static_cast<s32>(0x80431068);

/// This build's protocol version, as the notices name it ("emulator v1").
inline constexpr u32 kEmulatorProtocolVersion = PeloNet::PELO_PROTOCOL_VERSION;

/// False for an empty id or one of zero characters only.
bool IsValidNpCommId(const std::string& com_id);
/// One server error and the PS4 code a library answers it with.
struct ServerErrorCode {
    PeloNet::ErrorType error;
    s32 code;
};
/// The code `table` gives `error`; 0x80550708 (a bad response) for an error it does not list.
s32 MapServerError(std::span<const ServerErrorCode> table, PeloNet::ErrorType error);
/// A title-storage command's payload: the communication id, the message's length, the message.
std::vector<u8> BuildTusPayload(const std::string& com_id, const std::string& proto_bytes);

/// A reply body: a u32 little-endian length L, then L bytes of message; later bytes are ignored.
enum class BlobStatus { Ok, Truncated, ShortBlob };
/// Copies the L bytes to `message` when they are all there.
BlobStatus ReadReplyBlob(const std::vector<u8>& body, std::string& message);

/// KQ_PELONET_SERVER as host and port (31313 when none or not a number in 1..65535).
std::pair<std::string, u16> ParseServerAddress();

class NpHandler {
public:
    using Clock = std::chrono::steady_clock;
    using StateCallback = std::function<void(int, NpManager::OrbisNpState)>;
    using TrophyList = std::vector<std::pair<int, u64>>;
    using LookupResult = std::function<void(int, u64, const std::string&)>;
    /// Parked requests are keyed by (user id, packet id).
    using PendingKey = std::pair<int, u64>;

    struct PendingScoreRequest {
        std::shared_ptr<NpScore::ScoreRequestCtx> req;
        PeloNet::CommandType cmd{};
        s32 user_id = 0;
        std::vector<std::string> requestedNpIds;
        /// Copy of the account ids asked for (command 37): rows go to the slots of their players.
        std::vector<u64> requestedAccountIds;
        OrbisNpScorePlayerRankData* rankArray = nullptr;
        OrbisNpScoreRankData* plainRankArray = nullptr;
        OrbisNpScoreRankDataA* aRankArray = nullptr;
        OrbisNpScorePlayerRankDataA* aPlayerRankArray = nullptr;
        OrbisNpScoreComment* commentArray = nullptr;
        OrbisNpScoreGameInfo* infoArray = nullptr;
        OrbisNpScoreBoardInfo* boardInfo = nullptr;
        void* dataOut = nullptr;
        u64 recvSize = 0;
        u64* totalSizeOut = nullptr;
        OrbisRtcTick* lastSortDate = nullptr;
        u32* totalRecord = nullptr;
        u64 arrayNum = 0;
        /// Friends rankings from a start rank: the leading rows the game did not ask for, and
        /// where the number of rows handed over goes.
        u32 skipRows = 0;
        u32* hits = nullptr;
        /// The request's operation the record was parked for (ScoreRequestCtx::op).
        u64 op = 0;
    };
    struct PendingTusRequest {
        std::shared_ptr<NpTus::TusRequestCtx> req;
        PeloNet::CommandType cmd{};
        s32 user_id = 0;
        OrbisNpTusVariable* variableArray = nullptr;
        OrbisNpTusVariableA* variableArrayA = nullptr;
        OrbisNpTusVariableForCrossSave* variableArrayCS = nullptr;
        OrbisNpTusDataStatus* statusArray = nullptr;
        OrbisNpTusDataStatusA* statusArrayA = nullptr;
        OrbisNpTusDataStatusForCrossSave* statusArrayCS = nullptr;
        void* dataOut = nullptr;
        u64 dataCap = 0;
        u64 dataOffset = 0;
        u64 statusCap = 0;
        OrbisNpTssDataStatus* tssStatusOut = nullptr;
        u64* tssContentLengthOut = nullptr;
        u32* totalOut = nullptr;
        u64 arrayNum = 0;
    };
    using TusCtx = std::shared_ptr<NpTus::TusRequestCtx>;
    struct PendingLookupRequest {
        s32 user_id = 0;
        LookupResult on_result;
        /// The waiter's limit: past it the sweep ends the lookup.
        Clock::time_point deadline = Clock::time_point::max();
    };
    struct ReconnectState {
        Clock::time_point next_attempt;
        std::chrono::milliseconds backoff{0};
    };
    struct PendingInvitation {
        std::string session_id;
        std::string invitation_id;
        std::string from_npid;
        std::string to_npid;
        s64 valid_until = 0;
        u64 from_account_id = 0;
    };
    struct CbEntry {
        s32 handle = 0;
        StateCallback cb;
        void* userdata = nullptr;
    };
    struct FriendInfo {
        std::string npid;
        bool online = false;
        bool operator==(const FriendInfo&) const = default;
    };
    /// One context's room cache, locked for as long as the guard lives (and kept alive by it even
    /// when the handler drops the cache meanwhile).
    class Matching2CacheGuard {
    public:
        explicit Matching2CacheGuard(std::shared_ptr<NpMatching2::Matching2ContextCache> cache)
            : m_cache(std::move(cache)), m_lock(m_cache->mutex) {}
        NpMatching2::Matching2ContextCache* operator->() const {
            return m_cache.get();
        }
        NpMatching2::Matching2ContextCache& operator*() const {
            return *m_cache;
        }

    private:
        std::shared_ptr<NpMatching2::Matching2ContextCache> m_cache;
        std::unique_lock<std::recursive_mutex> m_lock;
    };
    struct FriendListSnapshot {
        std::vector<FriendInfo> friends;
        std::vector<std::string> requests_received;
        std::vector<std::string> requests_sent;
        std::vector<std::string> blocked;
    };

    /// The worker's time: `now` and a `sleep` for the tick. Tests replace both before the worker
    /// starts; the default is the steady clock and a real sleep.
    struct WorkerClock {
        std::function<Clock::time_point()> now;
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    static constexpr std::chrono::milliseconds kWorkerTick{500};
    static constexpr std::chrono::milliseconds kFirstBackoff{2000};
    static constexpr std::chrono::milliseconds kMaxBackoff{30000};
    static constexpr u32 kProbeTimeoutMs = 3000;
    /// A lookup's limit when its waiter names none (the lookup library's own default wait).
    static constexpr std::chrono::microseconds kDefaultLookupLimit = std::chrono::seconds{20};

    /// The process's handler, built on first use and never destroyed: its worker and the clients'
    /// threads may still run when the process ends.
    static NpHandler& GetInstance();

    NpHandler();
    /// Only for handlers other than the process's one (tests): stops the worker and every session.
    ~NpHandler();
    NpHandler(const NpHandler&) = delete;
    NpHandler& operator=(const NpHandler&) = delete;

    /// Probes the server, signs user 1 in and starts the worker; once, on the start-up thread. A
    /// failed probe switches online play off for the run and pushes a notice.
    void Initialize();
    /// Stops the worker and signs every user out. Not on a client's reader thread.
    void Shutdown();
    void SetWorkerClock(WorkerClock clock);

    /// Blocks until user 1 (the only local user) signed in or failed; false without a log line for
    /// any other user.
    bool ConnectUserById(int user_id);
    /// Blocks until the client signed in or failed. Refuses an account name that is not a valid
    /// online id. Never on a client's reader thread, never with a handler lock held.
    bool ConnectUser(int user_id, const std::string& host, u16 port, const std::string& npid,
                     const std::string& password, const std::string& token);
    /// Stops the user's client, fails its parked requests with 0x80550006, drops its parked trophy
    /// syncs without calling them and tells the listeners SignedOut. Not on a reader thread.
    void DisconnectUser(int user_id);
    void OnUserLoggedIn(int user_id);
    void OnUserLoggedOut(int user_id);
    void SetAppearOffline(bool appear_offline);

    bool IsPsnSignedIn(int user_id);
    bool IsAnySignedIn();
    OrbisNpId GetNpId(int user_id);
    OrbisNpOnlineId GetOnlineId(int user_id);
    std::string GetAvatarUrl(int user_id);
    u64 GetAccountId(int user_id);
    std::string GetBearerToken(int user_id);
    u32 GetLocalIpAddr(int user_id);
    s32 GetUserIdByAccountId(u64 account_id);
    s32 GetUserIdByOnlineId(const OrbisNpOnlineId& online_id);
    std::vector<int> GetConnectedUsers();
    /// The user's live client, or null.
    std::shared_ptr<PeloNet::PeloNetClient> GetClient(int user_id);
    bool IsReconnectPending(int user_id);

    /// Registers a sign-in/sign-out listener; listeners run on the signing thread (sign-in) or the
    /// disconnecting thread (sign-out) with m_mutex_cbs held. Returns its handle.
    s32 RegisterStateCallback(StateCallback cb, void* userdata);
    void UnregisterStateCallback(s32 handle);

    // Reply routing and server notices; reader thread of the user's client.
    void OnAsyncReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                      const std::vector<u8>& body);
    void OnLookupReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                       const std::vector<u8>& body);
    void OnTrophyReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                       const std::vector<u8>& body);
    /// Score replies (np_handler_score.cpp): takes the parked record, fills the game's records and
    /// completes the request; a reply whose record is gone writes nothing.
    void OnScoreReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                      const std::vector<u8>& body);
    void OnTusReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                    const std::vector<u8>& body);
    /// Queues the event for the web-API library; a session invitation is also recorded (once per
    /// invitation id, expired ones dropped; `valid_until` in seconds since 1970, 0 = none) and
    /// announced. Provided with the web-API library.
    void OnWebApiPushEvent(int user_id, const PeloNet::NotifyWebApiPushEvent& event);
    /// The user's recorded session invitations, oldest first.
    std::vector<PendingInvitation> PendingInvitations(int user_id);
    void OnClientRejected(int user_id, const PeloNet::NotifyClientRejected& notice);
    void OnServiceUnavailable(int user_id, const PeloNet::NotifyServiceUnavailable& notice);

    /// Asks the server which account owns `online_id`; `on_result` runs exactly once: on the
    /// caller's thread for a refusal before sending, else on the reader thread, on the thread that
    /// disconnects the user (0x80550006), or on the thread that sweeps it once `limit` (the
    /// waiter's own limit) has passed without a reply (kNpLookupTimedOut); a reply after that is
    /// dropped.
    void ResolveOnlineId(int user_id, const std::string& online_id, LookupResult on_result,
                         std::chrono::microseconds limit = kDefaultLookupLimit);
    /// Ends every parked lookup whose limit has passed on the worker clock, calling its result
    /// with kNpLookupTimedOut after the lookup map's mutex is released. The worker calls it every
    /// tick, and each new lookup before it parks; any thread but a reader holding the map's mutex.
    void SweepLookups();
    /// Lookups parked now (tests).
    std::size_t PendingLookupCount();
    /// Takes a parked score or title-storage request out and completes it with `error` unless it
    /// already holds a result; false when it is no longer parked.
    bool CancelPendingRequest(const std::shared_ptr<NpScore::ScoreRequestCtx>& req, int error);
    bool CancelPendingRequest(const std::shared_ptr<NpTus::TusRequestCtx>& req, int error);
    /// Parks a score or title-storage request; the caller holds the map's mutex across its send.
    std::unique_lock<std::mutex> LockPendingScore() {
        return std::unique_lock{m_mutex_pending_score};
    }
    std::unique_lock<std::mutex> LockPendingTus() {
        return std::unique_lock{m_mutex_pending_tus};
    }
    /// The game's NP communication id of `service_label`, exactly 12 characters (zero-padded).
    std::string GetNpCommId(int service_label);

    // Friends (np_handler_friends.cpp).
    void OnLoginResult(int user_id, const PeloNet::LoginResult& result);
    void OnFriendQuery(int user_id, const PeloNet::NotifyFriendQuery& notice);
    void OnFriendNew(int user_id, const PeloNet::NotifyFriendNew& notice);
    void OnFriendLost(int user_id, const PeloNet::NotifyFriendLost& notice);
    void OnFriendStatus(int user_id, const PeloNet::NotifyFriendStatus& notice);
    s32 SendFriendRequest(int user_id, const std::string& npid);
    s32 RemoveFriend(int user_id, const std::string& npid);
    s32 BlockUser(int user_id, const std::string& npid);
    s32 UnblockUser(int user_id, const std::string& npid);
    FriendListSnapshot GetFriendList(int user_id);
    u32 GetNumFriends(int user_id);
    std::optional<std::string> GetFriendNpid(int user_id, u32 index);

    // Score senders (np_handler_score.cpp). Each queues one command on the user's client and parks
    // the request under its packet id: 0, or a code with nothing sent, nothing parked and the
    // request untouched. Game threads; they take m_mutex_clients and the parked-record mutex one
    // after the other.
    s32 RecordScore(s32 user_id, s32 service_label, u32 boardId, s32 pcId, s64 score, const char* comment,
                    size_t commentLen, const u8* gameInfoData, size_t gameInfoSize,
                    std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 RecordGameData(s32 user_id, s32 service_label, u32 boardId, s32 pcId, s64 score, const u8* data, size_t size,
                       std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetGameData(s32 user_id, s32 service_label, u32 boardId, const std::string& npId, s32 pcId, void* dataOut,
                    u64 recvSize, u64* totalSizeOut, std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetGameDataByAccountId(s32 user_id, s32 service_label, u32 boardId, u64 accountId, s32 pcId, void* dataOut,
                               u64 recvSize, u64* totalSizeOut, std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetBoardInfo(s32 user_id, s32 service_label, u32 boardId, OrbisNpScoreBoardInfo* boardInfo,
                     std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetRankingByNpId(s32 user_id, s32 service_label, u32 boardId, const std::vector<std::string>& npIds,
                         const std::vector<int>& pcIds, OrbisNpScorePlayerRankData* rankArray,
                         OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                         OrbisRtcTick* lastSortDate, u32* totalRecord, std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetRankingByRange(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                          OrbisNpScoreRankData* rankArray, OrbisNpScoreComment* commentArray,
                          OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                          std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetRankingByRangeA(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                           OrbisNpScoreRankDataA* rankArray, OrbisNpScoreComment* commentArray,
                           OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                           std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 GetRankingByAccountId(s32 user_id, s32 service_label, u32 boardId, const std::vector<u64>& accountIds,
                              const std::vector<int>& pcIds, OrbisNpScorePlayerRankDataA* rankArray,
                              OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                              OrbisRtcTick* lastSortDate, u32* totalRecord,
                              std::shared_ptr<NpScore::ScoreRequestCtx> req);
    /// A start rank s above 1 asks for s - 1 more rows and hands the game the rows from s on;
    /// the number handed over goes to `hits` when it is given.
    s32 GetFriendsRanking(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                          OrbisNpScoreRankData* rankArray, OrbisNpScoreComment* commentArray,
                          OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                          std::shared_ptr<NpScore::ScoreRequestCtx> req, u32 startSerialRank = 1,
                          u32* hits = nullptr);
    s32 GetFriendsRankingA(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                           OrbisNpScoreRankDataA* rankArray, OrbisNpScoreComment* commentArray,
                           OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                           std::shared_ptr<NpScore::ScoreRequestCtx> req, u32 startSerialRank = 1,
                          u32* hits = nullptr);

    // Title-storage senders (np_handler_tus.cpp), commands 201 to 214: as the score senders. An
    // owner named by online id alone that is the client's own (in any letter case) is sent as its
    // account id; a virtual user carries no account id.
    s32 TusSetData(s32 user_id, s32 service_label, const std::string& ownerNpId, const std::string& virtualUser,
                   s64 ownerAccountId, s32 slotId, const std::vector<u8>& blob, const std::vector<u8>& info,
                   bool hasAuthorCheck, s64 isLastChangedAuthor, const std::string& isLastChangedAuthorNpId,
                   bool hasDateCheck, u64 isLastChangedDate, TusCtx ctx);
    s32 TusGetData(s32 user_id, s32 service_label, const std::string& ownerNpId, const std::string& virtualUser,
                   s64 ownerAccountId, s32 slotId, OrbisNpTusDataStatusA* statusAOut, u64 statusCap, void* dataOut,
                   u64 dataCap, u64 dataOffset, TusCtx ctx, OrbisNpTusDataStatus* statusOut,
                   OrbisNpTusDataStatusForCrossSave* statusCSOut);
    s32 TusSetMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                const std::string& virtualUser, const std::vector<int>& slotIds,
                                const std::vector<long long>& values, TusCtx ctx, s64 ownerAccountId);
    s32 TusGetMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                const std::string& virtualUser, const std::vector<int>& slotIds,
                                OrbisNpTusVariable* variablesOut, u64 arrayNum, TusCtx ctx,
                                OrbisNpTusVariableA* variablesAOut, s64 ownerAccountId,
                                OrbisNpTusVariableForCrossSave* variablesCSOut);
    s32 TusAddAndGetVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                             const std::string& virtualUser, s64 ownerAccountId, s32 slotId, s64 inVariable,
                             bool hasAuthorCheck, s64 isLastChangedAuthor, const std::string& isLastChangedAuthorNpId,
                             bool hasDateCheck, u64 isLastChangedDate, OrbisNpTusVariable* variableOut,
                             OrbisNpTusVariableA* variableAOut, TusCtx ctx,
                             OrbisNpTusVariableForCrossSave* variableCSOut);
    s32 TusGetMultiSlotDataStatus(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                  const std::string& virtualUser, s64 ownerAccountId, const std::vector<int>& slotIds,
                                  OrbisNpTusDataStatus* statusOut, OrbisNpTusDataStatusA* statusAOut, u64 arrayNum,
                                  TusCtx ctx, OrbisNpTusDataStatusForCrossSave* statusCSOut);
    s32 TusGetMultiUserDataStatus(s32 user_id, s32 service_label, s32 slotId, const std::vector<std::string>& ownerNpIds,
                                  const std::vector<std::string>& virtualUsers,
                                  const std::vector<long long>& ownerAccountIds, OrbisNpTusDataStatus* statusOut,
                                  OrbisNpTusDataStatusA* statusAOut, u64 arrayNum, TusCtx ctx,
                                  OrbisNpTusDataStatusForCrossSave* statusCSOut);
    s32 TusGetFriendsDataStatus(s32 user_id, s32 service_label, s32 slotId, bool includeSelf, s32 sortType, u32 max,
                                OrbisNpTusDataStatus* statusOut, OrbisNpTusDataStatusA* statusAOut, u64 arrayNum,
                                TusCtx ctx, u32 startOffset, u32* hitsOut,
                                OrbisNpTusDataStatusForCrossSave* statusCSOut);
    s32 TusDeleteMultiSlotData(s32 user_id, s32 service_label, const std::string& ownerNpId,
                               const std::string& virtualUser, s64 ownerAccountId, const std::vector<int>& slotIds,
                               TusCtx ctx);
    s32 TusGetMultiUserVariable(s32 user_id, s32 service_label, s32 slotId, const std::vector<std::string>& ownerNpIds,
                                const std::vector<std::string>& virtualUsers,
                                const std::vector<long long>& ownerAccountIds, OrbisNpTusVariable* variablesOut,
                                OrbisNpTusVariableA* variablesAOut, u64 arrayNum, TusCtx ctx,
                                OrbisNpTusVariableForCrossSave* variablesCSOut);
    s32 TusTryAndSetVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                             const std::string& virtualUser, s64 ownerAccountId, s32 slotId, s32 opeType, s64 value,
                             bool hasCompare, s64 compareValue, bool hasAuthorCheck, s64 isLastChangedAuthor,
                             const std::string& isLastChangedAuthorNpId, bool hasDateCheck, u64 isLastChangedDate,
                             OrbisNpTusVariable* variableOut, OrbisNpTusVariableA* variableAOut, TusCtx ctx,
                             OrbisNpTusVariableForCrossSave* variableCSOut);
    s32 TusGetFriendsVariable(s32 user_id, s32 service_label, s32 slotId, bool includeSelf, s32 sortType, u32 max,
                              OrbisNpTusVariable* variablesOut, OrbisNpTusVariableA* variablesAOut, u64 arrayNum,
                              TusCtx ctx, u32 startOffset, u32* hitsOut,
                              OrbisNpTusVariableForCrossSave* variablesCSOut);
    s32 TusDeleteMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                   const std::string& virtualUser, s64 ownerAccountId,
                                   const std::vector<int>& slotIds, TusCtx ctx);
    s32 TssGetData(s32 user_id, s32 service_label, s32 slotId, bool hasOffset, u64 offset, bool hasLastByte,
                   u64 lastByte, bool hasIfParam, s32 ifType, u64 ifLastModified, OrbisNpTssDataStatus* statusOut,
                   void* dataOut, u64 dataCap, TusCtx ctx, u64* contentLengthOut);

    // Trophies (np_handler_trophy.cpp).
    void ReportTrophyUnlock(int user_id, int service_label, int trophy_id, u64 timestamp);
    /// `on_merged` runs at most once, on the reader thread, with the server's list.
    void SyncTrophies(int user_id, int service_label, const TrophyList& local_trophies,
                      std::function<void(const TrophyList&)> on_merged);
    size_t PendingTrophyCount();

    // Parked requests of the score and title-storage libraries, under their mutexes.
    std::map<PendingKey, PendingScoreRequest> m_pending_score;
    std::map<PendingKey, PendingTusRequest> m_pending_tus;

    // Matchmaking's objects, owned here for the whole process.
    NpMatching2::ContextManager& GetMatching2ContextManager() {
        return *m_matching2_contexts;
    }
    NpMatching2::NpMatching2State& GetMatching2State() {
        return *m_matching2_state;
    }
    /// libSceNpSignaling's records, under their own recursive mutex.
    NpSignaling::NpSignalingState& GetSignalingState() {
        return *m_signaling_state;
    }
    /// The context's room cache (an empty one made on first use), locked: blocks until no other
    /// thread holds it. The handler's map lock is released before the cache's lock is waited for,
    /// so no lock of the caller may be one that a cache holder takes (the context table's lock
    /// comes before a cache's, never after it).
    Matching2CacheGuard LockMatching2Cache(u16 ctx_id);
    /// Drops one context's cache, or every cache; a guard still holding one keeps it alive.
    void ResetMatching2Cache(u16 ctx_id);
    void ResetMatching2Caches();

    /// Test seam: how a session's client is made (a plain client by default); before any sign-in.
    void SetClientFactory(std::function<std::shared_ptr<PeloNet::PeloNetClient>()> factory);

private:
    void StartWorker();
    void WorkerThread();
    void MarkForReconnect(int user_id);
    void TryReconnect();
    /// The score senders' common steps: the user's logged-in client, else the refusal code.
    s32 ScoreClient(int user_id, bool warn_unauthenticated, std::shared_ptr<PeloNet::PeloNetClient>& client);
    /// Queues a score command and parks `record` under its packet id (held across the send).
    u64 SubmitScore(PeloNet::PeloNetClient& client, PeloNet::CommandType command, const std::vector<u8>& payload,
                    PendingScoreRequest record);
    /// The title-storage senders' client: the user's logged-in client, else the refusal code.
    s32 TusClient(int user_id, std::shared_ptr<PeloNet::PeloNetClient>& client);
    /// Queues a title-storage command and parks `record` under its packet id (held across the send);
    /// 0x80550704 with nothing sent when the label has no communication id.
    s32 SubmitTus(PeloNet::PeloNetClient& client, int service_label, PeloNet::CommandType command,
                  const std::string& message, PendingTusRequest record);
    /// Commands 34 and 35 in their plain or A form (one of the two arrays is null).
    s32 SendRange(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                  OrbisNpScoreRankData* plain, OrbisNpScoreRankDataA* a_form, OrbisNpScoreComment* commentArray,
                  OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                  std::shared_ptr<NpScore::ScoreRequestCtx> req);
    s32 SendFriends(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                    OrbisNpScoreRankData* plain, OrbisNpScoreRankDataA* a_form, OrbisNpScoreComment* commentArray,
                    OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                    std::shared_ptr<NpScore::ScoreRequestCtx> req, u32 startSerialRank, u32* hits);
    void FailPendingRequests(int user_id, int error);
    void NotifyListeners(int user_id, NpManager::OrbisNpState state);
    std::shared_ptr<PeloNet::PeloNetClient> AuthenticatedClient(int user_id);
    void ModifyFriends(int user_id, const std::function<void(FriendListSnapshot&)>& change);
    /// The common checks of the trophy senders; the client and communication id when they pass.
    std::shared_ptr<PeloNet::PeloNetClient> TrophyClient(int user_id, int service_label, std::string& com_id,
                                                         const std::function<void(const char*)>& log_refusal);

    std::atomic<bool> m_appear_offline{false};
    std::mutex m_mutex_clients;
    std::map<int, std::shared_ptr<PeloNet::PeloNetClient>> m_clients;
    std::map<int, OrbisNpId> m_np_ids;
    /// Users whose session is signing in (between the client's start and `m_clients`): a push
    /// arriving with the login is addressed from here.
    std::map<int, std::pair<OrbisNpId, std::shared_ptr<PeloNet::PeloNetClient>>> m_signing_in;
    std::mutex m_mutex_pending_score;
    std::mutex m_mutex_pending_trophy;
    std::map<PendingKey, std::function<void(const TrophyList&)>> m_pending_trophy;
    std::mutex m_mutex_pending_lookup;
    std::map<PendingKey, PendingLookupRequest> m_pending_lookup;
    std::mutex m_mutex_pending_tus;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_worker_running{false};
    std::thread m_worker_thread;
    std::unordered_map<int, ReconnectState> m_reconnect;
    std::mutex m_mutex_pending_invites;
    std::unordered_map<int, std::vector<PendingInvitation>> m_pending_invites;
    std::mutex m_mutex_cbs;
    std::vector<CbEntry> m_state_cbs;
    s32 m_next_handle = 1;
    std::mutex m_mutex_friend_state;
    std::map<int, FriendListSnapshot> m_friend_state;
    WorkerClock m_clock;
    std::function<std::shared_ptr<PeloNet::PeloNetClient>()> m_client_factory;
    std::mutex m_mutex_matching2_cache;
    std::map<u16, std::shared_ptr<NpMatching2::Matching2ContextCache>> m_matching2_cache;
    std::unique_ptr<NpMatching2::ContextManager> m_matching2_contexts;
    std::unique_ptr<NpMatching2::NpMatching2State> m_matching2_state;
    std::unique_ptr<NpSignaling::NpSignalingState> m_signaling_state;
};

/// What a lookup reply answers: the result code for `on_result`, the account and its name.
struct LookupAnswer {
    s32 result = 0;
    u64 account_id = 0;
    std::string npid;
};
/// Reads a lookup reply (error byte already split off); never fails, logs what it refuses.
LookupAnswer DecodeLookupReply(int user_id, u64 packet_id, PeloNet::ErrorType error, const std::vector<u8>& body);
/// The server's trophy list of a SyncTrophies reply, or nothing (logged) for an error or bad body.
std::optional<NpHandler::TrophyList> DecodeSyncTrophiesReply(PeloNet::ErrorType error, const std::vector<u8>& body);

} // namespace Libraries::Np
