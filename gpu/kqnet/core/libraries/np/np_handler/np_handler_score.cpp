// The score senders (commands 30 to 38) and their replies: one command per operation, parked until
// its reply fills the game's rank, comment, game-information and board records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_score/np_score.h"
#include "kqnet_glue_notify.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_framing.h"
#include "shim/common/log.h"
#include "shim/common/printable_text.h"

namespace Libraries::Np {

using PeloNet::CommandType;
using PeloNet::ErrorType;
using namespace NpScore;

namespace {

// Sends score commands for the game and turns their replies into records in the game's memory. A
// sender checks the client, builds the payload, fills a PendingScoreRequest with the output
// pointers and calls SubmitScore, which parks it under user and packet id. OnScoreReply takes the
// record out, claims the operation, decodes the body and finishes the request with the result.
// Outputs are written between the claim and the finish, so the game's pointers must stay valid
// until the request ends. The pending map is shared by senders, replies and cancellation under
// m_mutex_pending_score.
constexpr std::size_t kMaxCommentBytes = 63;
// Taken from the record's own array, so the copy limit follows the structure if its size changes.
constexpr std::size_t kMaxGameInfoBytes = sizeof(OrbisNpScoreGameInfo::data);

// Server errors that have a score-specific code. MapServerError turns those not listed here, such
// as InvalidInput, into its general bad-response code.
constexpr ServerErrorCode kServerErrors[] = {
    {ErrorType::Unauthorized, ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN},
    {ErrorType::DbFail, ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR},
    {ErrorType::NotFound, ORBIS_NP_COMMUNITY_SERVER_ERROR_RANKING_BOARD_MASTER_NOT_FOUND},
    {ErrorType::ScoreNotBest, ORBIS_NP_COMMUNITY_SERVER_ERROR_NOT_BEST_SCORE},
    {ErrorType::ScoreInvalid, ORBIS_NP_COMMUNITY_SERVER_ERROR_INVALID_SCORE},
};

/// The first `n` records of a game array, copied in once and written back once: a reply touches
/// only the bytes its rows name, and the game's memory is crossed twice per array, not per row.
/// An array that cannot be read is left alone.
template <typename T>
class GuestRecords {
public:
    // Reads the present contents first because fields the reply does not set must go back
    // unchanged. A null array, a zero count or a failed read leaves host_ empty, and then Has is
    // false for every index and Commit writes nothing.
    GuestRecords(T* guest, std::size_t n) : guest_(guest) {
        if (guest != nullptr && n > 0) {
            host_.resize(n);
            if (!GuestCopy::CopyFromGuest(host_.data(), guest, n * sizeof(T))) {
                host_.clear();
            }
        }
    }
    // Must be checked before indexing, since operator[] does no bounds check of its own.
    bool Has(std::size_t i) const {
        return i < host_.size();
    }
    T& operator[](std::size_t i) {
        return host_[i];
    }
    /// Writes the first `n` records back.
    void Commit(std::size_t n) {
        // Clamped so that a count larger than what was read, or an array that could not be read,
        // cannot run past host_.
        n = std::min(n, host_.size());
        if (n > 0) {
            GuestCopy::CopyToGuest(guest_, host_.data(), n * sizeof(T));
        }
    }

private:
    // Address in the game's memory, touched just through GuestCopy; it is not owned here.
    T* guest_;
    // Working copy of the records. Empty means there is nothing to fill or write back.
    std::vector<T> host_;
};

/// The common fields of the plain and A rows; only the online-id bytes, its terminator and the
/// fields the reply carries change.
template <typename Row>
void FillRow(Row& row, char* online_id, const pelonet::ScoreRankData& data) {
    std::memcpy(online_id, data.npid().data(), std::min<std::size_t>(data.npid().size(), 16));
    // The terminator sits at index 16, so the buffer passed in must hold at least 17 bytes. A
    // 20-byte npid keeps its first 16 bytes and ends here.
    online_id[16] = '\0';
    row.pcId = data.pcid();
    // The one rank read from the reply row fills all three rank fields.
    row.serialRank = data.rank();
    row.rank = data.rank();
    row.highestRank = data.rank();
    row.hasGameData = data.hasgamedata() ? 1 : 0;
    row.scoreValue = data.score();
    row.recordDate.tick = data.recorddate();
}

// The overloads let the row templates below call one name for both layouts. They differ in where
// the online id is stored, and the A form also carries the account id.
void FillRankData(OrbisNpScoreRankData& row, const pelonet::ScoreRankData& data) {
    FillRow(row, row.npId.handle.data, data);
}

void FillRankData(OrbisNpScoreRankDataA& row, const pelonet::ScoreRankData& data) {
    FillRow(row, row.onlineId.data, data);
    row.accountId = static_cast<u64>(data.accountid());
}

/// The comment and game-information outputs of one ranking reply.
struct Extras {
    Extras(OrbisNpScoreComment* comment_array, OrbisNpScoreGameInfo* info_array, std::size_t n)
        : comments(comment_array, n), infos(info_array, n) {}

    /// Copies entry `from` of the reply into slot `slot`.
    void Copy(const pelonet::GetScoreResponse& resp, std::size_t from, std::size_t slot) {
        // Two separate limits apply: the slot must exist in the game's array, and the reply may
        // hold fewer comments than rank rows. Either one failing skips the comment without
        // affecting the rank row.
        if (comments.Has(slot) && from < static_cast<std::size_t>(resp.commentarray_size())) {
            const std::string& text = resp.commentarray(static_cast<int>(from));
            // Text beyond 63 bytes is cut, so a long comment from the server cannot write past
            // that limit in the record.
            std::memcpy(comments[slot].utf8Comment, text.data(), std::min(text.size(), kMaxCommentBytes));
        }
        if (infos.Has(slot) && from < static_cast<std::size_t>(resp.infoarray_size())) {
            const std::string& data = resp.infoarray(static_cast<int>(from)).data();
            const std::size_t size = std::min(data.size(), kMaxGameInfoBytes);
            // Stores the size after the cut, so infoSize matches the number of bytes copied into
            // the record.
            infos[slot].infoSize = size;
            std::memcpy(infos[slot].data, data.data(), size);
        }
    }
    // Takes one count for both arrays because they share the slot numbers of the rank rows; an
    // array the game did not supply is skipped inside GuestRecords.
    void Commit(std::size_t n) {
        comments.Commit(n);
        infos.Commit(n);
    }

    GuestRecords<OrbisNpScoreComment> comments;
    GuestRecords<OrbisNpScoreGameInfo> infos;
};

/// Commands 34 and 35: rows with an empty npid are left out and the following ones move up.
/// The first `skip` rows with an npid are passed over (a friends ranking from a start rank).
template <typename Row>
u32 FillPlainRows(const pelonet::GetScoreResponse& resp, u64 maxSlots, Row* rankArray,
                  OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray, u32 skip = 0) {
    // Without a rank array nothing is counted as found, and the comment and game-information
    // arrays stay untouched too.
    if (rankArray == nullptr) {
        return 0;
    }
    // Never more slots than rows: the game's count alone does not size a copy.
    const std::size_t n = static_cast<std::size_t>(std::min<u64>(maxSlots, resp.rankarray_size()));
    GuestRecords<Row> rows(rankArray, n);
    Extras extras(commentArray, infoArray, n);
    // Counts filled slots, while i counts reply rows. Suppose the reply holds a, an empty row, b
    // and c, with maxSlots 2 and skip 1. Row a is passed over, the empty row is ignored, b takes
    // slot 0 and c takes slot 1, so the result is 2.
    std::size_t out_i = 0;
    for (int i = 0; i < resp.rankarray_size() && out_i < n; ++i) {
        const pelonet::ScoreRankData& data = resp.rankarray(i);
        // Tested before the skip count, so rows without an npid do not use up the rows to be
        // passed over.
        if (data.npid().empty()) {
            continue;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        // If the array could not be read the row is not stored, but it still counts towards the
        // returned number.
        if (rows.Has(out_i)) {
            FillRankData(rows[out_i], data);
        }
        if constexpr (std::is_same_v<Row, OrbisNpScoreRankDataA>) {
            LOG_INFO(NpHandler, "out[{}] (resp[{}]) npid='{}' (len={}) rank={} score={} accountId={}", out_i, i,
                     Common::PrintableText(data.npid()), data.npid().size(), data.rank(), data.score(),
                     data.accountid());
        } else {
            LOG_INFO(NpHandler, "out[{}] (resp[{}]) npid='{}' (len={}) rank={} score={}", out_i, i,
                     Common::PrintableText(data.npid()), data.npid().size(), data.rank(), data.score());
        }
        // The reply's comments and infos are indexed like its rank rows, hence i for the source
        // and out_i for the game's slot.
        extras.Copy(resp, static_cast<std::size_t>(i), out_i);
        ++out_i;
    }
    // Writes back just the filled front part, so the game's records after it are not touched.
    rows.Commit(out_i);
    extras.Commit(out_i);
    return static_cast<u32>(out_i);
}

// A difference is logged and nothing more: players missing from the ranking naturally give fewer
// rows than were asked for.
void WarnCountMismatch(std::size_t n_resp, std::size_t n_req) {
    if (n_resp != n_req) {
        LOG_WARNING(NpHandler,
                    "response count {} != request count {} — will fill up to min() and leave extras at hasData=0",
                    n_resp, n_req);
    }
}

/// Commands 36 and 37: each row goes to the slot of the player it names, whatever the order the
/// server answered in; a row naming no one asked for (or one already filled) is dropped.
template <typename PlayerRow, typename Key>
u32 FillPlayerRows(const pelonet::GetScoreResponse& resp, const std::vector<Key>& requested, PlayerRow* rankArray,
                   OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                   Key (*key_of)(const pelonet::ScoreRankData&)) {
    WarnCountMismatch(static_cast<std::size_t>(resp.rankarray_size()), requested.size());
    // Returning here also avoids reading the game's arrays when there is nothing to place in them.
    if (rankArray == nullptr || requested.empty() || resp.rankarray_size() == 0) {
        return 0;
    }
    // Maps a player to the slots still waiting for that player. A multimap is needed because the
    // game may name someone twice: for requested A, B, A and a reply of B, A, A, the B row goes to
    // slot 1 and the two A rows take slots 0 and 2.
    std::multimap<Key, std::size_t> free_slots;
    for (std::size_t slot = 0; slot < requested.size(); ++slot) {
        free_slots.emplace(requested[slot], slot);
    }
    GuestRecords<PlayerRow> rows(rankArray, requested.size());
    Extras extras(commentArray, infoArray, requested.size());
    u32 count = 0;
    // Stops as soon as no slot is waiting, so surplus reply rows are not examined.
    for (int i = 0; i < resp.rankarray_size() && !free_slots.empty(); ++i) {
        const pelonet::ScoreRankData& data = resp.rankarray(i);
        if (data.npid().empty()) {
            continue;
        }
        const auto it = free_slots.find(key_of(data));
        if (it == free_slots.end()) {
            continue;
        }
        const std::size_t slot = it->second;
        // Removing the slot keeps a second row for the same player from overwriting it. Such a row
        // is dropped unless the player was requested more than once.
        free_slots.erase(it);
        if (rows.Has(slot)) {
            // Marks the slot as answered. Slots without a row keep the hasData value that was read
            // from the game's array.
            rows[slot].hasData = 1;
            FillRankData(rows[slot].rankData, data);
        }
        extras.Copy(resp, static_cast<std::size_t>(i), slot);
        ++count;
    }
    // With no match nothing is written to the game's arrays.
    if (count > 0) {
        // Filled slots can lie anywhere in the array, so the whole requested length goes back, not
        // the first count records. Unfilled slots are written with the bytes that were read from
        // them.
        rows.Commit(requested.size());
        extras.Commit(requested.size());
    }
    return count;
}

// Must cut exactly as DecodeScoreReply cuts the requested ids, or a long id would not find its
// slot.
std::string NpidKey(const pelonet::ScoreRankData& data) {
    // The game's online ids are at most 16 characters; so is what a row can hold.
    return data.npid().substr(0, 16);
}

// Undoes the cast to a signed value made when the account ids were put in the request, so the key
// equals the u64 the game passed.
u64 AccountKey(const pelonet::ScoreRankData& data) {
    return static_cast<u64>(data.accountid());
}

/// The message of a length-prefixed body, or nothing (logged) when the framing or parse fails.
template <typename Message>
bool ParseBody(const std::vector<u8>& body, std::string_view name, Message& message) {
    // The body is a 4-byte length followed by the message. This check makes the read of the length
    // valid.
    if (body.size() < 4) {
        LOG_ERROR(NpHandler, "{} body too small ({})", name, body.size());
        return false;
    }
    u32 length = 0;
    std::memcpy(&length, body.data(), 4);
    // Widened to 64 bits before adding: a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits
    // and pass the comparison.
    if (static_cast<u64>(length) + 4 > body.size()) {
        LOG_ERROR(NpHandler, "{} proto size {} exceeds body size {}", name, length, body.size());
        return false;
    }
    // Parses the declared length, so bytes that follow the message in the body do not affect it.
    if (!message.ParseFromArray(body.data() + 4, static_cast<int>(length))) {
        LOG_ERROR(NpHandler, "{} proto parse failed", name);
        return false;
    }
    return true;
}

void StoreSortDateAndTotal(const NpHandler::PendingScoreRequest& record, const pelonet::GetScoreResponse& resp) {
    // A null pointer means the caller did not ask for that value, and the two outputs are
    // independent of each other.
    if (record.lastSortDate != nullptr) {
        GuestCopy::StoreToGuest(&record.lastSortDate->tick, static_cast<u64>(resp.lastsortdate()));
    }
    if (record.totalRecord != nullptr) {
        GuestCopy::StoreToGuest(record.totalRecord, static_cast<u32>(resp.totalrecord()));
    }
}

/// Decodes the body of a successful reply into the game's records: the request's result.
s32 DecodeScoreReply(int user_id, CommandType cmd, u64 pkt_id, const std::vector<u8>& body,
                     const NpHandler::PendingScoreRequest& record, u32* tmp_rank_out) {
    // The value returned here becomes the request's result. Ranking commands return the number of
    // rows placed, the other commands return 0, and a malformed body gives the bad-response code.
    // Decoding runs after the claim, so the game's buffers may be written here.
    switch (cmd) {
    case CommandType::GetBoardInfos: {
        pelonet::BoardInfo info;
        if (!ParseBody(body, "GetBoardInfos", info)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        if (record.boardInfo != nullptr) {
            // Filled by position, so the order of these values must follow the member order of
            // OrbisNpScoreBoardInfo.
            const OrbisNpScoreBoardInfo out{info.ranklimit(), info.updatemode(), info.sortmode(),
                                            info.uploadnumlimit(), info.uploadsizelimit()};
            GuestCopy::StoreToGuest(record.boardInfo, out);
        }
        LOG_INFO(NpHandler,
                 "GetBoardInfos user_id={} pkt_id={} rankLimit={} updateMode={} sortMode={} uploadNumLimit={} "
                 "uploadSizeLimit={}",
                 user_id, pkt_id, info.ranklimit(), info.updatemode(), info.sortmode(), info.uploadnumlimit(),
                 info.uploadsizelimit());
        return 0;
    }
    case CommandType::RecordScore:
        // The rank is optional in this reply: without an output pointer, or with a body under 4
        // bytes, the operation still succeeds and no rank is stored.
        if (tmp_rank_out != nullptr && body.size() >= 4) {
            u32 rank = 0;
            std::memcpy(&rank, body.data(), 4);
            GuestCopy::StoreToGuest(tmp_rank_out, rank);
            LOG_INFO(NpHandler, "RecordScore user_id={} pkt_id={} rank={}", user_id, pkt_id, rank);
        }
        return 0;
    case CommandType::RecordScoreData:
        LOG_INFO(NpHandler, "RecordScoreData user_id={} pkt_id={} ok", user_id, pkt_id);
        return 0;
    case CommandType::GetScoreData:
    case CommandType::GetScoreGameDataByAccId: {
        const std::string_view name = cmd == CommandType::GetScoreData ? "GetScoreData" : "GetScoreGameDataByAccId";
        // The body is a length followed by raw game data rather than a parsed message, so the
        // framing is checked here instead of in ParseBody.
        if (body.size() < 4) {
            LOG_ERROR(NpHandler, "{} body too small ({})", name, body.size());
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        u32 stored = 0;
        std::memcpy(&stored, body.data(), 4);
        if (static_cast<u64>(stored) + 4 > body.size()) {
            LOG_ERROR(NpHandler, "{} blob size {} exceeds body size {}", name, stored, body.size());
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // Reports the full stored size even when less is copied. With 1000 bytes stored and a
        // recvSize of 256, the game gets 256 bytes and a total of 1000, and can tell that its
        // buffer was too small.
        if (record.totalSizeOut != nullptr) {
            GuestCopy::StoreToGuest(record.totalSizeOut, static_cast<u64>(stored));
        }
        // A null buffer or a zero size skips the copy, which leaves a plain query for the stored
        // size.
        if (record.dataOut != nullptr && record.recvSize > 0) {
            GuestCopy::CopyToGuest(record.dataOut, body.data() + 4, std::min<u64>(record.recvSize, stored));
            if (record.recvSize < stored) {
                LOG_WARNING(NpHandler, "{} truncated user_id={} pkt_id={} stored={} recv={}", name, user_id, pkt_id,
                            stored, record.recvSize);
            }
        }
        LOG_INFO(NpHandler, "{} user_id={} pkt_id={} storedSize={} recvSize={}", name, user_id, pkt_id, stored,
                 record.recvSize);
        return 0;
    }
    case CommandType::GetScoreRange:
    case CommandType::GetScoreFriends: {
        const std::string_view name = cmd == CommandType::GetScoreRange ? "GetScoreRange" : "GetScoreFriends";
        pelonet::GetScoreResponse resp;
        if (!ParseBody(body, name, resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // The sender parks one of the two array pointers, and that choice decides the row layout.
        // When both are null the plain branch runs and finds 0 rows.
        const bool a_form = record.aRankArray != nullptr;
        const u32 found = a_form ? FillPlainRows(resp, record.arrayNum, record.aRankArray, record.commentArray,
                                                 record.infoArray, record.skipRows)
                                 : FillPlainRows(resp, record.arrayNum, record.plainRankArray, record.commentArray,
                                                 record.infoArray, record.skipRows);
        // Stored even if no row was placed, so the game still learns the board's total and last
        // sort date.
        StoreSortDateAndTotal(record, resp);
        // Set by the friends senders when the caller wants the number of rows in a separate output
        // as well as in the result.
        if (record.hits != nullptr) {
            GuestCopy::StoreToGuest(record.hits, found);
        }
        LOG_INFO(NpHandler, "{} user_id={} pkt_id={} found={}/{} totalRecord={}{}", name, user_id, pkt_id, found,
                 record.arrayNum, resp.totalrecord(), a_form ? " (A-variant)" : "");
        return static_cast<s32>(found);
    }
    case CommandType::GetScoreNpid: {
        pelonet::GetScoreResponse resp;
        if (!ParseBody(body, "GetScoreNpid", resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // Requested ids are cut to 16 characters to match NpidKey, because the two are compared
        // for equality.
        std::vector<std::string> requested;
        requested.reserve(record.requestedNpIds.size());
        for (const std::string& id : record.requestedNpIds) {
            requested.push_back(id.substr(0, 16));
        }
        // The returned count is the number of slots filled, so players without a score make it
        // smaller than the number requested.
        const u32 found = FillPlayerRows(resp, requested, record.rankArray, record.commentArray, record.infoArray,
                                         &NpidKey);
        StoreSortDateAndTotal(record, resp);
        LOG_INFO(NpHandler, "GetScoreNpid user_id={} pkt_id={} found={}/{} totalRecord={}", user_id, pkt_id, found,
                 record.arrayNum, resp.totalrecord());
        return static_cast<s32>(found);
    }
    case CommandType::GetScoreAccountId: {
        pelonet::GetScoreResponse resp;
        if (!ParseBody(body, "GetScoreAccountId", resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // Same placement as for npids but keyed by the full account id, so no cutting is needed.
        const u32 found = FillPlayerRows(resp, record.requestedAccountIds, record.aPlayerRankArray,
                                         record.commentArray, record.infoArray, &AccountKey);
        StoreSortDateAndTotal(record, resp);
        LOG_INFO(NpHandler, "GetScoreAccountId user_id={} pkt_id={} found={}/{} totalRecord={}", user_id, pkt_id,
                 found, record.arrayNum, resp.totalrecord());
        return static_cast<s32>(found);
    }
    // Reached also for command numbers outside the score family, because OnAsyncReply sends
    // unmatched numbers to the score handler. The request then ends with an error instead of
    // waiting on.
    default:
        LOG_WARNING(NpHandler, "unexpected cmd={} pkt_id={}", static_cast<u16>(cmd), pkt_id);
        return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
    }
}

} // namespace

// Finishes one parked operation. The steps depend on their order: take the record out under the
// lock, claim the operation, write the outputs, then publish the result.
void NpHandler::OnScoreReply(int user_id, CommandType cmd, u64 pkt_id, ErrorType error, const std::vector<u8>& body) {
    PendingScoreRequest record;
    {
        std::scoped_lock lock{m_mutex_pending_score};
        const auto it = m_pending_score.find({user_id, pkt_id});
        // Also the normal path for a reply whose request CancelPendingRequest has already removed.
        if (it == m_pending_score.end()) {
            LOG_WARNING(NpHandler, "no pending request for pkt_id={} cmd={}", pkt_id, static_cast<u16>(cmd));
            return;
        }
        // The record is moved out before the erase, so decoding and copying to the game run
        // without blocking other senders and replies.
        record = std::move(it->second);
        m_pending_score.erase(it);
    }
    const std::shared_ptr<ScoreRequestCtx>& req = record.req;
    // A record parked without a request object has nobody to report to, so its reply is dropped
    // undecoded.
    if (!req) {
        return;
    }
    // An abort, timeout, deletion or newer operation that won the race already completed this
    // operation and may have handed the buffers back to the game: then nothing is written.
    if (!req->Claim(record.op)) {
        LOG_WARNING(NpHandler, "reply for pkt_id={} cmd={} came after its request ended", pkt_id,
                    static_cast<u16>(cmd));
        return;
    }
    if (error != ErrorType::NoError) {
        const s32 code = MapServerError(kServerErrors, error);
        LOG_WARNING(NpHandler, "user_id={} pkt_id={} cmd={} server_error={} → orbis_err={:#x}", user_id, pkt_id,
                    static_cast<u16>(cmd), static_cast<int>(error), static_cast<u32>(code));
        // On a server error the output buffers are left as they were; just the mapped code is
        // reported.
        req->Finish(code);
        return;
    }
    // The argument is evaluated before Finish runs, so the records are written by the time the
    // result is published. The temporary rank pointer comes from the request itself, not from the
    // parked record.
    req->Finish(DecodeScoreReply(user_id, cmd, pkt_id, body, record, req->tmpRankOut));
}

// Returns 0 and sets the client, or returns the error the sender passes straight back. A missing
// session and one that has not logged in give different codes.
s32 NpHandler::ScoreClient(int user_id, bool warn_unauthenticated, std::shared_ptr<PeloNet::PeloNetClient>& client) {
    {
        std::scoped_lock lock{m_mutex_clients};
        const auto it = m_clients.find(user_id);
        if (it != m_clients.end()) {
            // Copies the shared pointer, so the client outlives the lock even if the map entry is
            // removed while the request is being sent.
            client = it->second;
        }
    }
    if (!client) {
        LOG_WARNING(NpHandler, "user_id={} not connected", user_id);
        return ORBIS_NP_ERROR_SIGNED_OUT;
    }
    if (!client->IsAuthenticated()) {
        // The flag affects the log line alone; the error is returned either way.
        if (warn_unauthenticated) {
            LOG_WARNING(NpHandler, "user_id={} not authenticated", user_id);
        }
        return ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN;
    }
    return 0;
}

// The common last step of the score senders: completes the record, sends the command and parks the
// record under the packet id the client returns.
u64 NpHandler::SubmitScore(PeloNet::PeloNetClient& client, CommandType command, const std::vector<u8>& payload,
                           PendingScoreRequest record) {
    record.cmd = command;
    if (record.req) {
        // Remembers which operation of the request this reply belongs to. If the request has moved
        // on by the time the reply arrives, Claim in OnScoreReply refuses it and the buffers are
        // left alone.
        record.op = record.req->CurrentOp();
    }
    // Held across the send: the reply cannot be routed before the record is parked.
    std::scoped_lock lock{m_mutex_pending_score};
    const u64 pkt_id = client.SubmitRequest(command, payload);
    // The key is built before the record is moved, because std::move is just a cast and the move
    // itself happens inside try_emplace. Keep the read of user_id in this call or ahead of it.
    m_pending_score.try_emplace({record.user_id, pkt_id}, std::move(record));
    return pkt_id;
}

namespace {

// Run by the senders before anything is parked, so an unusable id is reported straight to the
// caller and leaves no pending entry.
bool ValidComId(const std::string& com_id) {
    if (IsValidNpCommId(com_id)) {
        return true;
    }
    LOG_ERROR(NpHandler, "no valid NP Communication ID (npbind.dat missing or blank); rejecting request");
    return false;
}

/// The game's bytes at `guest`, or nothing when they cannot be read.
std::optional<std::string> GuestBytes(const void* guest, std::size_t size) {
    // Makes an owned copy, so the request does not refer to the game's memory once the sender
    // returns.
    std::string bytes(size, '\0');
    if (!GuestCopy::CopyFromGuest(bytes.data(), guest, size)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

// As with the other senders, 0 means the request was sent and parked; the outcome arrives later
// through req. Any other value means nothing was sent.
s32 NpHandler::GetBoardInfo(s32 user_id, s32 service_label, u32 boardId, OrbisNpScoreBoardInfo* boardInfo,
                            std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::vector<u8> payload(com_id.begin(), com_id.end());
    // This command has a fixed 16-byte payload instead of a protobuf message: 12 bytes of
    // communication id, then the 4-byte board number. It relies on GetNpCommId returning exactly
    // 12 bytes.
    payload.resize(16);
    std::memcpy(payload.data() + 12, &boardId, 4);
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    // Where DecodeScoreReply stores the board's settings. It is kept as a bare pointer and written
    // later from the reply path.
    record.boardInfo = boardInfo;
    const u64 pkt_id = SubmitScore(*client, CommandType::GetBoardInfos, payload, std::move(record));
    LOG_INFO(NpHandler, "user_id={} service_label={} board={} pkt_id={} com_id='{}'", user_id, service_label, boardId,
             pkt_id, Common::PrintableText(com_id));
    return 0;
}

// Comment and game information are optional and are copied out of the game's memory before the
// send. The rank in the reply goes to the request's tmpRankOut, so no output pointer is parked
// here.
s32 NpHandler::RecordScore(s32 user_id, s32 service_label, u32 boardId, s32 pcId, s64 score, const char* comment,
                           size_t commentLen, const u8* gameInfoData, size_t gameInfoSize,
                           std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::RecordScoreRequest message;
    message.set_boardid(boardId);
    message.set_pcid(pcId);
    message.set_score(score);
    // A null pointer or zero length leaves the field unset, and the score is sent without a
    // comment.
    if (comment != nullptr && commentLen > 0) {
        const auto text = GuestBytes(comment, commentLen);
        if (!text) {
            // Memory that cannot be read ends the call before anything is sent, so no score is
            // recorded with part of its data missing.
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        message.set_comment(*text);
    }
    if (gameInfoData != nullptr && gameInfoSize > 0) {
        const auto data = GuestBytes(gameInfoData, gameInfoSize);
        if (!data) {
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        message.set_data(*data);
    }
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    const u64 pkt_id = SubmitScore(*client, CommandType::RecordScore,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler,
             "user_id={} service_label={} board={} pcId={} score={} commentLen={} gameInfoSize={} pkt_id={} "
             "com_id='{}'",
             user_id, service_label, boardId, pcId, score, commentLen, gameInfoSize, pkt_id,
             Common::PrintableText(com_id));
    return 0;
}

// The message describes the score the data belongs to, and the data itself travels behind it as
// raw bytes.
s32 NpHandler::RecordGameData(s32 user_id, s32 service_label, u32 boardId, s32 pcId, s64 score, const u8* data,
                              size_t size, std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::RecordScoreGameDataRequest message;
    message.set_boardid(boardId);
    message.set_pcid(pcId);
    message.set_score(score);
    std::string raw;
    // No data is allowed: raw then stays empty and the payload ends after the message.
    if (data != nullptr && size > 0) {
        auto bytes = GuestBytes(data, size);
        if (!bytes) {
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        raw = std::move(*bytes);
    }
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::vector<u8> payload = PeloNet::MakeComIdPayload(com_id, message.SerializeAsString());
    // Appended after the framed message rather than set as a field, so this has to follow
    // MakeComIdPayload.
    payload.insert(payload.end(), raw.begin(), raw.end());
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    const u64 pkt_id = SubmitScore(*client, CommandType::RecordScoreData, payload, std::move(record));
    LOG_INFO(NpHandler, "user_id={} service_label={} board={} pcId={} score={} dataSize={} pkt_id={} com_id='{}'",
             user_id, service_label, boardId, pcId, score, raw.size(), pkt_id, Common::PrintableText(com_id));
    return 0;
}

// Asks for the data stored with one player's score. The buffer is filled when the reply is
// decoded, not before this method returns.
s32 NpHandler::GetGameData(s32 user_id, s32 service_label, u32 boardId, const std::string& npId, s32 pcId,
                           void* dataOut, u64 recvSize, u64* totalSizeOut, std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::GetScoreGameDataRequest message;
    message.set_boardid(boardId);
    message.set_npid(npId);
    message.set_pcid(pcId);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    record.dataOut = dataOut;
    // The limit stays on this side and is not part of the message, so the reply may hold more than
    // fits; DecodeScoreReply cuts the copy to this size.
    record.recvSize = recvSize;
    record.totalSizeOut = totalSizeOut;
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreData,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler, "user_id={} service_label={} board={} npId='{}' pcId={} recvSize={} pkt_id={} com_id='{}'",
             user_id, service_label, boardId, Common::PrintableText(npId), pcId, recvSize, pkt_id,
             Common::PrintableText(com_id));
    return 0;
}

s32 NpHandler::GetGameDataByAccountId(s32 user_id, s32 service_label, u32 boardId, u64 accountId, s32 pcId,
                                      void* dataOut, u64 recvSize, u64* totalSizeOut,
                                      std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::GetScoreGameDataByAccountIdRequest message;
    message.set_boardid(boardId);
    // The message field is signed, so the id is cast; values above the signed range keep their
    // bits and go out as negative numbers.
    message.set_accountid(static_cast<s64>(accountId));
    message.set_pcid(pcId);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    record.dataOut = dataOut;
    record.recvSize = recvSize;
    record.totalSizeOut = totalSizeOut;
    // Its own command number, but the reply has the same layout as GetScoreData and shares that
    // decoding branch.
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreGameDataByAccId,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler, "user_id={} service_label={} board={} accountId={} pcId={} recvSize={} pkt_id={} com_id='{}'",
             user_id, service_label, boardId, accountId, pcId, recvSize, pkt_id, Common::PrintableText(com_id));
    return 0;
}

s32 NpHandler::GetRankingByNpId(s32 user_id, s32 service_label, u32 boardId, const std::vector<std::string>& npIds,
                                const std::vector<int>& pcIds, OrbisNpScorePlayerRankData* rankArray,
                                OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                                OrbisRtcTick* lastSortDate, u32* totalRecord, std::shared_ptr<ScoreRequestCtx> req) {
    // The pcIds list is either empty or as long as npIds. The check comes first because the loop
    // below indexes both lists with the same i.
    if (!pcIds.empty() && pcIds.size() != npIds.size()) {
        LOG_ERROR(NpHandler, "pcIds size {} != npIds size {}", pcIds.size(), npIds.size());
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::GetScoreNpIdRequest message;
    message.set_boardid(boardId);
    for (std::size_t i = 0; i < npIds.size(); ++i) {
        pelonet::ScoreNpIdPcId* entry = message.add_npids();
        entry->set_npid(npIds[i]);
        // An empty list means character 0 for each of the players.
        entry->set_pcid(pcIds.empty() ? 0 : pcIds[i]);
    }
    // Comments and game information are requested just when the game supplied an array to receive
    // them.
    message.set_withcomment(commentArray != nullptr);
    message.set_withgameinfo(infoArray != nullptr);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    // Kept so the reply can be matched by name: the row for a player goes to the position that
    // player had in this list.
    record.requestedNpIds = npIds;
    record.rankArray = rankArray;
    record.commentArray = commentArray;
    record.infoArray = infoArray;
    record.lastSortDate = lastSortDate;
    record.totalRecord = totalRecord;
    // For this command the count is used in the log line alone; the slots are sized from
    // requestedNpIds.
    record.arrayNum = npIds.size();
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreNpid,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler,
             "user_id={} service_label={} board={} npIdCount={} withPcId={} withComment={} withGameInfo={} "
             "pkt_id={} com_id='{}'",
             user_id, service_label, boardId, npIds.size(), !pcIds.empty(), commentArray != nullptr,
             infoArray != nullptr, pkt_id, Common::PrintableText(com_id));
    return 0;
}

s32 NpHandler::GetRankingByAccountId(s32 user_id, s32 service_label, u32 boardId, const std::vector<u64>& accountIds,
                                     const std::vector<int>& pcIds, OrbisNpScorePlayerRankDataA* rankArray,
                                     OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                                     OrbisRtcTick* lastSortDate, u32* totalRecord,
                                     std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    // Passes false, so a user who is not logged in gets the error without a warning in the log.
    if (const s32 refused = ScoreClient(user_id, false, client); refused != 0) {
        return refused;
    }
    pelonet::GetScoreAccountIdRequest message;
    message.set_boardid(boardId);
    for (std::size_t i = 0; i < accountIds.size(); ++i) {
        pelonet::ScoreAccountIdPcId* entry = message.add_ids();
        entry->set_accountid(static_cast<s64>(accountIds[i]));
        // A short list is accepted here: with three accounts and one pcId, the first account uses
        // it and the other two get 0.
        entry->set_pcid(i < pcIds.size() ? pcIds[i] : 0);
    }
    message.set_withcomment(commentArray != nullptr);
    message.set_withgameinfo(infoArray != nullptr);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    // The order matters: position i here is slot i of the rank, comment and game-information
    // arrays when the reply is placed.
    record.requestedAccountIds = accountIds;
    record.aPlayerRankArray = rankArray;
    record.commentArray = commentArray;
    record.infoArray = infoArray;
    record.lastSortDate = lastSortDate;
    record.totalRecord = totalRecord;
    record.arrayNum = accountIds.size();
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreAccountId,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler,
             "user_id={} service_label={} board={} accountIdCount={} withComment={} withGameInfo={} pkt_id={} "
             "com_id='{}'",
             user_id, service_label, boardId, accountIds.size(), commentArray != nullptr, infoArray != nullptr,
             pkt_id, Common::PrintableText(com_id));
    return 0;
}

namespace {

/// The parked outputs shared by the range and friends rankings.
NpHandler::PendingScoreRequest RankingRecord(s32 user_id, std::shared_ptr<ScoreRequestCtx> req, u32 arrayNum,
                                             OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                                             OrbisRtcTick* lastSortDate, u32* totalRecord) {
    // The rank array pointers, skipRows and hits are left for the sender to set, as they differ
    // between the two commands.
    NpHandler::PendingScoreRequest record;
    record.req = std::move(req);
    record.user_id = user_id;
    record.commentArray = commentArray;
    record.infoArray = infoArray;
    record.lastSortDate = lastSortDate;
    record.totalRecord = totalRecord;
    record.arrayNum = arrayNum;
    return record;
}

} // namespace

// Passes null for the A array. Filling just one of the two array pointers is how the reply decoder
// knows which row layout to write.
s32 NpHandler::GetRankingByRange(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                                 OrbisNpScoreRankData* rankArray, OrbisNpScoreComment* commentArray,
                                 OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                                 std::shared_ptr<ScoreRequestCtx> req) {
    return SendRange(user_id, service_label, boardId, startSerialRank, arrayNum, rankArray, nullptr, commentArray,
                     infoArray, lastSortDate, totalRecord, std::move(req));
}

// The mirror case: the plain array is null and the A rows also receive the account id.
s32 NpHandler::GetRankingByRangeA(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                                  OrbisNpScoreRankDataA* rankArray, OrbisNpScoreComment* commentArray,
                                  OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                                  std::shared_ptr<ScoreRequestCtx> req) {
    return SendRange(user_id, service_label, boardId, startSerialRank, arrayNum, nullptr, rankArray, commentArray,
                     infoArray, lastSortDate, totalRecord, std::move(req));
}

// Shared by both row layouts, because the request sent to the server is the same and the layout
// matters just when the reply is decoded.
s32 NpHandler::SendRange(s32 user_id, s32 service_label, u32 boardId, u32 startSerialRank, u32 arrayNum,
                         OrbisNpScoreRankData* plain, OrbisNpScoreRankDataA* a_form, OrbisNpScoreComment* commentArray,
                         OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                         std::shared_ptr<ScoreRequestCtx> req) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    pelonet::GetScoreRangeRequest message;
    message.set_boardid(boardId);
    // The server applies the start rank for this command, so skipRows is not set, unlike in
    // SendFriends.
    message.set_startrank(startSerialRank);
    message.set_numranks(arrayNum);
    message.set_withcomment(commentArray != nullptr);
    message.set_withgameinfo(infoArray != nullptr);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The request pointer is moved into the record here, so req must not be used below this point.
    PendingScoreRequest record =
        RankingRecord(user_id, std::move(req), arrayNum, commentArray, infoArray, lastSortDate, totalRecord);
    record.plainRankArray = plain;
    record.aRankArray = a_form;
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreRange,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler,
             "user_id={} service_label={} board={} startRank={} numRanks={} withComment={} withGameInfo={} "
             "pkt_id={} com_id='{}'",
             user_id, service_label, boardId, startSerialRank, arrayNum, commentArray != nullptr,
             infoArray != nullptr, pkt_id, Common::PrintableText(com_id));
    return 0;
}

// The start rank and hits outputs are specific to the friends ranking and are passed through
// unchanged to SendFriends.
s32 NpHandler::GetFriendsRanking(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                                 OrbisNpScoreRankData* rankArray, OrbisNpScoreComment* commentArray,
                                 OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                                 std::shared_ptr<ScoreRequestCtx> req, u32 startSerialRank, u32* hits) {
    return SendFriends(user_id, service_label, boardId, includeSelf, arrayNum, rankArray, nullptr, commentArray,
                       infoArray, lastSortDate, totalRecord, std::move(req), startSerialRank, hits);
}

s32 NpHandler::GetFriendsRankingA(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                                  OrbisNpScoreRankDataA* rankArray, OrbisNpScoreComment* commentArray,
                                  OrbisNpScoreGameInfo* infoArray, OrbisRtcTick* lastSortDate, u32* totalRecord,
                                  std::shared_ptr<ScoreRequestCtx> req, u32 startSerialRank, u32* hits) {
    return SendFriends(user_id, service_label, boardId, includeSelf, arrayNum, nullptr, rankArray, commentArray,
                       infoArray, lastSortDate, totalRecord, std::move(req), startSerialRank, hits);
}

// Works like SendRange, but emulates the start rank locally: it asks for more rows and lets
// FillPlainRows pass over the first ones.
s32 NpHandler::SendFriends(s32 user_id, s32 service_label, u32 boardId, bool includeSelf, u32 arrayNum,
                           OrbisNpScoreRankData* plain, OrbisNpScoreRankDataA* a_form,
                           OrbisNpScoreComment* commentArray, OrbisNpScoreGameInfo* infoArray,
                           OrbisRtcTick* lastSortDate, u32* totalRecord, std::shared_ptr<ScoreRequestCtx> req,
                           u32 startSerialRank, u32* hits) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = ScoreClient(user_id, true, client); refused != 0) {
        return refused;
    }
    // The command has no start rank: the rows before it are asked for too and dropped on arrival.
    const u32 skip = startSerialRank > 1 ? startSerialRank - 1 : 0;
    pelonet::GetScoreFriendsRequest message;
    message.set_boardid(boardId);
    message.set_includeself(includeSelf);
    // Start rank 11 with 20 slots gives a skip of 10 and a maximum of 30; the reply handler then
    // passes over 10 rows and fills up to 20. Start ranks 0 and 1 both skip nothing. The sum is
    // made in 64 bits and capped, so a huge start rank cannot wrap to a small maximum.
    message.set_max(static_cast<u32>(std::min<u64>(u64{skip} + arrayNum, UINT32_MAX)));
    message.set_withcomment(commentArray != nullptr);
    message.set_withgameinfo(infoArray != nullptr);
    const std::string com_id = GetNpCommId(service_label);
    if (!ValidComId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    PendingScoreRequest record =
        RankingRecord(user_id, std::move(req), arrayNum, commentArray, infoArray, lastSortDate, totalRecord);
    record.plainRankArray = plain;
    record.aRankArray = a_form;
    // Must be the same number that was added to the maximum above, or the rows would start at the
    // wrong rank.
    record.skipRows = skip;
    // Receives the number of rows placed after skipping; null when the caller does not want it.
    record.hits = hits;
    const u64 pkt_id = SubmitScore(*client, CommandType::GetScoreFriends,
                                   PeloNet::MakeComIdPayload(com_id, message.SerializeAsString()), std::move(record));
    LOG_INFO(NpHandler,
             "user_id={} service_label={} board={} includeSelf={} arrayNum={} startRank={} withComment={} "
             "withGameInfo={} pkt_id={} com_id='{}'",
             user_id, service_label, boardId, includeSelf, arrayNum, skip + 1, commentArray != nullptr, infoArray != nullptr,
             pkt_id, Common::PrintableText(com_id));
    return 0;
}

} // namespace Libraries::Np
