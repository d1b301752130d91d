// libSceNpScore's request model and the NP session's score senders and replies, with the real
// protocol client against a scripted game server on 127.0.0.1 that keeps a score board in memory.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kq_test_paths.h"
#include "core/libraries/np/np_score/np_score.h"
#include "np_handler_fixture.h"
#include "np_protoc.h"
#include "np_score_board.h"

namespace NpHandlerTest {
namespace np_score_test {

using namespace Libraries::Np::NpScore;
using PeloNet::CommandType;
using PeloNet::ErrorType;
using testing::HasSubstr;

constexpr s32 kAborted = ORBIS_NP_COMMUNITY_ERROR_ABORTED;
constexpr s32 kTimeout = ORBIS_HTTP_ERROR_TIMEOUT;

/// A buffer of `n` records between guard bytes that nothing may touch.
template <typename T>
class Guarded {
public:
    explicit Guarded(std::size_t n) : bytes_(sizeof(T) * n + 2 * kGuard, 0xA5), n_(n) {
        std::memset(bytes_.data() + kGuard, 0, sizeof(T) * n);
    }
    T* get() {
        return reinterpret_cast<T*>(bytes_.data() + kGuard);
    }
    T& operator[](std::size_t i) {
        return get()[i];
    }
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (bytes_[i] != 0xA5 || bytes_[bytes_.size() - 1 - i] != 0xA5) {
                return false;
            }
        }
        return true;
    }
    bool AllZero() const {
        return std::all_of(bytes_.begin() + kGuard, bytes_.end() - kGuard, [](std::uint8_t b) { return b == 0; });
    }

private:
    static constexpr std::size_t kGuard = 32;
    std::vector<std::uint8_t> bytes_;
    std::size_t n_;
};

class ScoreTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        SetHandlerForTesting(handler_.get());
    }
    void TearDown() override {
        for (const s32 id : ctxs_) {
            sceNpScoreDeleteNpTitleCtx(id);
        }
        SetHandlerForTesting(nullptr);
        HandlerTest::TearDown();
    }

    /// Signs `npid` in as user 1 against `server`.
    void SignIn(GameServer& server, const std::string& npid) {
        ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", server.port(), npid, "pw-secret", ""));
    }
    s32 NewCtx() {
        const s32 id = sceNpScoreCreateNpTitleCtxA(0, 1);
        if (id > 0) {
            ctxs_.push_back(id);
        }
        return id;
    }
    /// A title context of a user no one signed in as (user id -1).
    s32 NewStrangerCtx() {
        Libraries::Np::OrbisNpId id{};
        std::strcpy(id.handle.data, "stranger");
        const s32 ctx = sceNpScoreCreateNpTitleCtx(0, &id);
        if (ctx > 0) {
            ctxs_.push_back(ctx);
        }
        return ctx;
    }
    /// The parked score requests, read under their mutex.
    std::vector<std::uint64_t> Parked() {
        auto lock = handler_->LockPendingScore();
        std::vector<std::uint64_t> packets;
        for (const auto& [key, record] : handler_->m_pending_score) {
            packets.push_back(key.second);
        }
        return packets;
    }
    s32 Poll(s32 req, s32* result) {
        return sceNpScorePollAsync(req, result);
    }

    /// Runs GetRankingByRange through the common sequence.
    s32 Range(s32 req, bool async, u32 start, u32 n, OrbisNpScoreRankData* rows, OrbisNpScoreComment* comments,
              OrbisNpScoreGameInfo* infos, OrbisRtcTick* date, u32* total) {
        return RunOperation(req, async, nullptr, [=](auto& h, s32 user, s32 label, s32, auto ctx) {
            return h.GetRankingByRange(user, label, 1, start, n, rows, comments, infos, date, total, ctx);
        });
    }
    s32 Record(s32 req, s64 score, const std::string& comment, const std::string& info, u32* rank) {
        return RunOperation(
            req, false,
            [rank](ScoreRequestCtx& ctx) {
                ctx.tmpRankOut = rank;
                return 0;
            },
            [&](auto& h, s32 user, s32 label, s32, auto ctx) {
                return h.RecordScore(user, label, 1, 0, score, comment.data(), comment.size(),
                                     reinterpret_cast<const u8*>(info.data()), info.size(), ctx);
            });
    }

    std::vector<s32> ctxs_;
};

/// The requests after the sign-in, without the client's version report.
std::vector<RawFrame> ScoreFrames(GameServer& server) {
    std::vector<RawFrame> out;
    for (const RawFrame& f : server.Requests()) {
        if (f.command != 13) {
            out.push_back(f);
        }
    }
    return out;
}

// ---- Title contexts and requests ----

TEST_F(ScoreTest, TablesHoldThirtyTwoAndIdsStartAtOneAndKeepGrowing) {
    GameServer server;
    SignIn(server, "alice");
    const s32 first = NewCtx();
    EXPECT_EQ(first, 1);
    const s32 first_req = sceNpScoreCreateRequest(first);
    EXPECT_EQ(first_req, 1);
    for (int i = 1; i < 32; ++i) {
        ASSERT_GT(NewCtx(), 0);
    }
    EXPECT_EQ(sceNpScoreCreateNpTitleCtxA(0, 1), ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS);
    for (int i = 1; i < 32; ++i) {
        ASSERT_GT(sceNpScoreCreateRequest(first), 0);
    }
    EXPECT_EQ(sceNpScoreCreateRequest(first), ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS);
    EXPECT_EQ(sceNpScoreDeleteRequest(5), 0);
    EXPECT_EQ(sceNpScoreCreateRequest(first), 33);
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(ctxs_.back()), 0);
    ctxs_.pop_back();
    EXPECT_EQ(NewCtx(), 33);
    // Deleting the context ends its requests: their ids name nothing any more.
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(first), 0);
    ctxs_.erase(ctxs_.begin());
    EXPECT_EQ(sceNpScoreDeleteRequest(first_req), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
}

TEST_F(ScoreTest, IdsWrapToOneAndSkipIdsStillAlive) {
    GameServer server;
    SignIn(server, "alice");
    SetNextIdsForTesting(INT_MAX - 1, INT_MAX);
    const s32 a = NewCtx();
    const s32 b = NewCtx();
    const s32 c = NewCtx();
    const s32 d = NewCtx();
    EXPECT_EQ(a, INT_MAX - 1);
    EXPECT_EQ(b, INT_MAX);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d, 2);
    const s32 r1 = sceNpScoreCreateRequest(c);
    EXPECT_EQ(r1, INT_MAX);
    const s32 r2 = sceNpScoreCreateRequest(c);
    EXPECT_EQ(r2, 1);
    SetNextIdsForTesting(1, 1);
    EXPECT_EQ(NewCtx(), 3); // 1 and 2 are alive
    EXPECT_EQ(sceNpScoreCreateRequest(c), 2);
}

TEST_F(ScoreTest, CreationChecksTheirArgumentsInOrder) {
    GameServer server;
    Libraries::Np::OrbisNpId id{};
    testing::internal::CaptureStderr();
    // Not signed in: the user check comes before the label check.
    EXPECT_EQ(sceNpScoreCreateNpTitleCtxA(0xFFFFFFFFu, 1), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(0xFFFFFFFFu, &id), ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(0, nullptr), ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT);
    EXPECT_EQ(sceNpScoreCreateRequest(12345), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(12345), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpScoreDeleteRequest(12345), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpScoreAbortRequest(12345), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(Poll(12345, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpScoreWaitAsync(12345, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("userId 1 is not signed in to NP"));
    EXPECT_THAT(log, HasSubstr("selfNpId is null"));
    EXPECT_THAT(log, HasSubstr("DeleteRequest reqId=12345"));
    EXPECT_THAT(log, HasSubstr("PollAsync invalid reqId 12345"));
    EXPECT_THAT(log, HasSubstr("WaitAsync invalid reqId 12345"));

    // An NpId of no local user is accepted; its operations fail at the sender and complete with it.
    const s32 ctx = NewStrangerCtx();
    ASSERT_GT(ctx, 0);
    const s32 req = sceNpScoreCreateRequest(ctx);
    Guarded<OrbisNpScoreRankData> rows(4);
    EXPECT_EQ(Range(req, true, 1, 4, rows.get(), nullptr, nullptr, nullptr, nullptr), ORBIS_NP_ERROR_SIGNED_OUT);
    s32 result = 0;
    EXPECT_EQ(Poll(req, &result), 0);
    EXPECT_EQ(result, ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_TRUE(ScoreFrames(server).empty());
}

TEST_F(ScoreTest, PollAbortAndWaitFollowTheRequestsStates) {
    GameServer server;
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    s32 result = 77;
    EXPECT_EQ(Poll(req, &result), 1);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(sceNpScoreAbortRequest(req), 0);
    EXPECT_EQ(Poll(req, &result), 0);
    EXPECT_EQ(result, kAborted);
    EXPECT_EQ(Poll(req, nullptr), 0);
    EXPECT_EQ(sceNpScoreAbortRequest(req), 0);
    Guarded<OrbisNpScoreRankData> rows(2);
    EXPECT_EQ(Range(req, false, 1, 2, rows.get(), nullptr, nullptr, nullptr, nullptr), kAborted);
    result = 0;
    EXPECT_EQ(sceNpScoreWaitAsync(req, &result), 0);
    EXPECT_EQ(result, kAborted);
    EXPECT_EQ(sceNpScoreWaitAsync(req, &result), 0);
    EXPECT_EQ(result, kAborted);
    EXPECT_TRUE(ScoreFrames(server).empty());
    EXPECT_EQ(sceNpScoreDeleteRequest(req), 0);
}

TEST_F(ScoreTest, TimeoutsAndCharacterIdsReachTheirTables) {
    GameServer server;
    SignIn(server, "alice");
    const s32 ctx = NewCtx();
    // The request gets the id the context has, so one id names both.
    SetNextIdsForTesting(1, ctx);
    const s32 req = sceNpScoreCreateRequest(ctx);
    ASSERT_EQ(req, ctx);
    struct Case {
        s32 values[5];
        s32 code;
    };
    for (const Case& c : {Case{{-1, 0, 0, 0, 0}, ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT},
                          Case{{0, 0, 0, 0, -1}, ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT},
                          Case{{0, 0, 0, 0, 50'000}, 0}}) {
        EXPECT_EQ(sceNpScoreSetTimeout(ctx, c.values[0], c.values[1], c.values[2], c.values[3], c.values[4]), c.code);
    }
    EXPECT_EQ(sceNpScoreSetTimeout(9999, 0, 0, 0, 0, 0), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    // Both the context and the request took 50 ms: a wait on the new request ends at its deadline.
    const s32 later = sceNpScoreCreateRequest(ctx);
    for (const s32 id : {req, later}) {
        s32 result = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sceNpScoreWaitAsync(id, &result), 0);
        EXPECT_EQ(result, kTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(ctx, -1), ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(9999, 1), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    // One id names both: only the context changes; requests made afterwards carry the new pcId.
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(ctx, 7), 0);
    const s32 fourth = sceNpScoreCreateRequest(ctx);
    const s32 third = sceNpScoreCreateRequest(ctx);
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(third, 9), 0);
    std::vector<s32> sent_pc;
    for (const s32 id : {req, later, fourth, third}) {
        RunOperation(id, true, nullptr, [&](auto&, s32, s32, s32 pc_id, auto) {
            sent_pc.push_back(pc_id);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        });
    }
    EXPECT_EQ(sent_pc, (std::vector<s32>{0, 0, 7, 9}));
    EXPECT_EQ(sceNpScoreSetThreadParam(1, 0xFF), 0);
    EXPECT_EQ(sceNpScoreChangeModeForOtherSaveDataOwners(), 0);
    EXPECT_EQ(sceNpScoreCreateTitleCtx(), 0);
}

TEST_F(ScoreTest, ACheckThatFailsAfterArmingCompletesTheRequestWithItsCode) {
    GameServer server;
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    bool sent = false;
    EXPECT_EQ(RunOperation(
                  req, false, [](ScoreRequestCtx&) { return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT; },
                  [&](auto&, s32, s32, s32, auto) {
                      sent = true;
                      return 0;
                  }),
              ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(sent);
    s32 result = 0;
    EXPECT_EQ(Poll(req, &result), 0);
    EXPECT_EQ(result, ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
}

// ---- Senders ----

TEST_F(ScoreTest, EverySenderQueuesItsCommunicationIdLengthAndGoldenMessage) {
    GameServer server;
    SignIn(server, "alice");
    auto req = std::make_shared<ScoreRequestCtx>();
    Guarded<OrbisNpScoreRankData> rows(3);
    Guarded<OrbisNpScoreRankDataA> rows_a(3);
    Guarded<OrbisNpScorePlayerRankData> players(3);
    Guarded<OrbisNpScorePlayerRankDataA> players_a(3);
    Guarded<OrbisNpScoreComment> comments(3);
    Guarded<OrbisNpScoreGameInfo> infos(3);
    OrbisNpScoreBoardInfo board{};
    std::uint8_t data[64];
    u64 total = 0;
    const std::string comment = "well played";
    const std::string info = "INFO";
    const std::uint8_t game_data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto& h = *handler_;
    // Label 1 picks the second communication id.
    EXPECT_EQ(h.GetBoardInfo(1, 1, 0x01020304, &board, req), 0);
    EXPECT_EQ(h.RecordScore(1, 1, 3, 2, -5, comment.data(), comment.size(), reinterpret_cast<const u8*>(info.data()),
                            info.size(), req),
              0);
    EXPECT_EQ(h.RecordScore(1, 1, 3, 0, 42, nullptr, 0, nullptr, 0, req), 0);
    EXPECT_EQ(h.RecordGameData(1, 1, 3, 1, 100, game_data, sizeof(game_data), req), 0);
    EXPECT_EQ(h.GetGameData(1, 1, 3, "bob", 2, data, sizeof(data), &total, req), 0);
    EXPECT_EQ(h.GetGameDataByAccountId(1, 1, 3, 0x5003, 0, data, sizeof(data), &total, req), 0);
    EXPECT_EQ(h.GetRankingByRange(1, 1, 3, 1, 3, rows.get(), comments.get(), nullptr, nullptr, nullptr, req), 0);
    EXPECT_EQ(h.GetRankingByRangeA(1, 1, 3, 2, 3, rows_a.get(), nullptr, infos.get(), nullptr, nullptr, req), 0);
    EXPECT_EQ(h.GetFriendsRanking(1, 1, 3, true, 3, rows.get(), nullptr, nullptr, nullptr, nullptr, req), 0);
    EXPECT_EQ(h.GetFriendsRankingA(1, 1, 3, false, 3, rows_a.get(), comments.get(), infos.get(), nullptr, nullptr,
                                   req),
              0);
    EXPECT_EQ(h.GetRankingByNpId(1, 1, 3, {"bob", "carol", "dave"}, {}, players.get(), nullptr, nullptr, nullptr,
                                 nullptr, req),
              0);
    EXPECT_EQ(h.GetRankingByNpId(1, 1, 3, {"bob", "carol"}, {4, 5}, players.get(), comments.get(), nullptr, nullptr,
                                 nullptr, req),
              0);
    EXPECT_EQ(h.GetRankingByAccountId(1, 1, 3, {0x5003, 0x5005, 7}, {9}, players_a.get(), nullptr, nullptr, nullptr,
                                      nullptr, req),
              0);
    ASSERT_TRUE(server.WaitForRequests(37, 1));
    const auto frames = ScoreFrames(server);
    ASSERT_EQ(frames.size(), 13u);
    const char* types[] = {nullptr,
                           "RecordScoreRequest",
                           "RecordScoreRequest",
                           "RecordScoreGameDataRequest",
                           "GetScoreGameDataRequest",
                           "GetScoreGameDataByAccountIdRequest",
                           "GetScoreRangeRequest",
                           "GetScoreRangeRequest",
                           "GetScoreFriendsRequest",
                           "GetScoreFriendsRequest",
                           "GetScoreNpIdRequest",
                           "GetScoreNpIdRequest",
                           "GetScoreAccountIdRequest"};
    const std::uint16_t commands[] = {30, 31, 31, 32, 33, 38, 34, 34, 35, 35, 36, 36, 37};
    std::string decoded;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const RawFrame& f = frames[i];
        EXPECT_EQ(f.command, commands[i]) << i;
        ASSERT_GE(f.payload.size(), 16u) << i;
        EXPECT_EQ(f.payload.substr(0, 12), "NPWR00002_00") << i;
        if (types[i] == nullptr) {
            EXPECT_EQ(f.payload.size(), 16u);
            EXPECT_EQ(ReadLe(f.payload, 12, 4), 0x01020304u);
            continue;
        }
        const std::size_t n = ReadLe(f.payload, 12, 4);
        const std::size_t extra = commands[i] == 32 ? sizeof(game_data) : 0;
        EXPECT_EQ(f.payload.size(), 16 + n + extra) << i;
        if (extra != 0) {
            EXPECT_EQ(f.payload.substr(16 + n), std::string(reinterpret_cast<const char*>(game_data), extra));
        }
        decoded += std::string("# ") + std::to_string(commands[i]) + " " + types[i] + "\n" +
                   Protoc(types[i], f.payload.substr(16, n));
    }
    // A negative score travels as a ten-byte varint.
    EXPECT_NE(frames[1].payload.find("\x18\xfb\xff\xff\xff\xff\xff\xff\xff\xff\x01"), std::string::npos);
    std::ifstream golden(KQ_SOURCE_DIR "/tests/gpu/kqnet/core/libraries/np/golden/np_score_payloads.txt");
    const std::string expected{std::istreambuf_iterator<char>(golden), {}};
    EXPECT_EQ(decoded, expected) << decoded;
    // Nothing is answered: every request stays parked until this handler goes.
    EXPECT_EQ(Parked().size(), 13u);
}

TEST_F(ScoreTest, SendersRefuseWithoutAClientALoginOrACommunicationId) {
    auto req = std::make_shared<ScoreRequestCtx>();
    OrbisNpScoreBoardInfo board{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler_->GetBoardInfo(1, 0, 1, &board, req), ORBIS_NP_ERROR_SIGNED_OUT);
    // A size mismatch is found before the client is looked up.
    EXPECT_EQ(handler_->GetRankingByNpId(1, 0, 1, {"a", "b", "c"}, {1, 2}, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, req),
              ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("user_id=1 not connected"));
    EXPECT_THAT(log, HasSubstr("pcIds size 2 != npIds size 3"));

    GameServer server;
    SignIn(server, "alice");
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler_->GetBoardInfo(1, 0, 1, &board, req), ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(handler_->RecordScore(1, 0, 1, 0, 1, nullptr, 0, nullptr, 0, req),
              ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("no valid NP Communication ID (npbind.dat missing or blank); rejecting request"));
    EXPECT_FALSE(req->result.has_value());
    EXPECT_TRUE(Parked().empty());
    // A client that lost its login refuses before anything is queued.
    const auto client = handler_->GetClient(1);
    server.DropAll();
    ASSERT_TRUE(Eventually([&] { return !client->IsAuthenticated(); }));
    EXPECT_EQ(handler_->RecordScore(1, 0, 1, 0, 1, nullptr, 0, nullptr, 0, req), ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN);
    EXPECT_TRUE(Parked().empty());
    EXPECT_TRUE(ScoreFrames(server).empty());
}

// ---- Replies against the board ----

TEST_F(ScoreTest, RankingsByRangeGiveRanksCommentsGameInfoAndTotals) {
    ScoreBoard board;
    board.Add({"carol", 0x5005, 50, "c", "ci", 0, {}});
    {
        GameServer bob_server{ServerOptions{.account = "bob"}};
        bob_server.SetAnswer(board.For("bob", 0x5003));
        SignIn(bob_server, "bob");
        const s32 req = sceNpScoreCreateRequest(NewCtx());
        u32 rank = 0;
        EXPECT_EQ(Record(req, 300, std::string(100, 'b'), std::string(300, 'B'), &rank), 0);
        EXPECT_EQ(rank, 1u);
        handler_->DisconnectUser(1);
    }
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    u32 rank = 0;
    EXPECT_EQ(Record(req, 100, "alice was here", "AI", &rank), 0);
    EXPECT_EQ(rank, 2u);

    board.blank_row = true;
    Guarded<OrbisNpScoreRankData> rows(4);
    Guarded<OrbisNpScoreComment> comments(4);
    Guarded<OrbisNpScoreGameInfo> infos(4);
    Guarded<OrbisRtcTick> date(1);
    Guarded<u32> total(1);
    EXPECT_EQ(Range(req, false, 1, 4, rows.get(), comments.get(), infos.get(), date.get(), total.get()), 3);
    const char* names[] = {"bob", "alice", "carol"};
    const s64 scores[] = {300, 100, 50};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(rows[i].npId.handle.data, names[i]) << i;
        EXPECT_EQ(rows[i].rank, static_cast<u32>(i + 1));
        EXPECT_EQ(rows[i].serialRank, static_cast<u32>(i + 1));
        EXPECT_EQ(rows[i].highestRank, static_cast<u32>(i + 1));
        EXPECT_EQ(rows[i].scoreValue, scores[i]);
        EXPECT_NE(rows[i].recordDate.tick, 0u);
    }
    // The blank row left no gap; the comment and game info kept to their records' limits.
    EXPECT_EQ(std::string(comments[0].utf8Comment), std::string(63, 'b'));
    EXPECT_EQ(infos[0].infoSize, 189u);
    EXPECT_EQ(infos[0].data[188], 'B');
    EXPECT_EQ(std::string(comments[1].utf8Comment), "alice was here");
    EXPECT_EQ(std::string(comments[2].utf8Comment), "c");
    EXPECT_EQ(infos[2].infoSize, 2u);
    EXPECT_EQ(rows[3].rank, 0u);
    EXPECT_EQ(*total.get(), 3u);
    EXPECT_EQ(date[0].tick, 3000u);
    for (bool intact : {rows.GuardsIntact(), comments.GuardsIntact(), infos.GuardsIntact(), date.GuardsIntact(),
                        total.GuardsIntact()}) {
        EXPECT_TRUE(intact);
    }
    // Fewer slots than rows: the first ones only.
    Guarded<OrbisNpScoreRankData> two(2);
    EXPECT_EQ(Range(req, false, 1, 2, two.get(), nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_TRUE(two.GuardsIntact());
    EXPECT_TRUE(server.Faults().empty());
}

TEST_F(ScoreTest, RowsByPlayerLandInTheSlotsOfTheirPlayersWhateverTheOrder) {
    ScoreBoard board;
    board.Add({"bob", 0x5003, 300, "from bob", "", 0, {}});
    board.Add({"carol", 0x5005, 50, "from carol", "", 0, {}});
    board.reorder = true;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    Guarded<OrbisNpScorePlayerRankData> players(3);
    Guarded<OrbisNpScoreComment> comments(3);
    testing::internal::CaptureStderr();
    const s32 found = RunOperation(req, false, nullptr, [&](auto& h, s32 user, s32 label, s32, auto ctx) {
        return h.GetRankingByNpId(user, label, 1, {"carol", "nobody", "bob"}, {}, players.get(), comments.get(),
                                  nullptr, nullptr, nullptr, ctx);
    });
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("response count 2 != request count 3"));
    EXPECT_EQ(found, 2);
    EXPECT_EQ(players[0].hasData, 1);
    EXPECT_STREQ(players[0].rankData.npId.handle.data, "carol");
    EXPECT_EQ(players[0].rankData.rank, 2u);
    EXPECT_STREQ(comments[0].utf8Comment, "from carol");
    EXPECT_EQ(players[1].hasData, 0);
    EXPECT_EQ(players[2].hasData, 1);
    EXPECT_EQ(players[2].rankData.scoreValue, 300);
    EXPECT_STREQ(comments[2].utf8Comment, "from bob");
    EXPECT_TRUE(players.GuardsIntact());

    Guarded<OrbisNpScorePlayerRankDataA> by_account(3);
    const s32 found_a = RunOperation(req, false, nullptr, [&](auto& h, s32 user, s32 label, s32, auto ctx) {
        return h.GetRankingByAccountId(user, label, 1, {0x5003, 0x5005, 1}, {}, by_account.get(), nullptr, nullptr,
                                       nullptr, nullptr, ctx);
    });
    EXPECT_EQ(found_a, 2);
    EXPECT_EQ(by_account[0].rankData.accountId, 0x5003u);
    EXPECT_STREQ(by_account[0].rankData.onlineId.data, "bob");
    EXPECT_EQ(by_account[1].rankData.accountId, 0x5005u);
    EXPECT_EQ(by_account[2].hasData, 0);
    EXPECT_TRUE(by_account.GuardsIntact());
}

TEST_F(ScoreTest, ServerErrorsAndMalformedBodiesGiveTheirCodes) {
    ScoreBoard board;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    struct Case {
        std::uint8_t error;
        s32 code;
    };
    for (const Case& c : {Case{23, ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN},
                          Case{24, ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR},
                          Case{26, ORBIS_NP_COMMUNITY_SERVER_ERROR_RANKING_BOARD_MASTER_NOT_FOUND},
                          Case{29, ORBIS_NP_COMMUNITY_SERVER_ERROR_NOT_BEST_SCORE},
                          Case{30, ORBIS_NP_COMMUNITY_SERVER_ERROR_INVALID_SCORE},
                          Case{25, ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE},
                          Case{1, ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE}}) {
        board.FailNext(31, c.error);
        u32 rank = 0xAAAA;
        EXPECT_EQ(Record(req, 1, "", "", &rank), c.code) << int(c.error);
        EXPECT_EQ(rank, 0xAAAAu);
    }
    // A 3-byte body: no rank for a submission (which still succeeds), a bad response for a ranking.
    board.RawNext(31, "\x01\x02\x03");
    u32 rank = 0xAAAA;
    EXPECT_EQ(Record(req, 1, "", "", &rank), 0);
    EXPECT_EQ(rank, 0xAAAAu);
    board.RawNext(36, "\x01\x02\x03");
    Guarded<OrbisNpScorePlayerRankData> players(1);
    EXPECT_EQ(RunOperation(req, false, nullptr,
                           [&](auto& h, s32 user, s32 label, s32, auto ctx) {
                               return h.GetRankingByNpId(user, label, 1, {"bob"}, {}, players.get(), nullptr, nullptr,
                                                         nullptr, nullptr, ctx);
                           }),
              ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE);
    EXPECT_TRUE(players.AllZero());
    // Game data larger than the buffer: the buffer's worth, the stored size, success.
    board.RawNext(33, Le(1000, 4) + std::string(1000, 'g'));
    Guarded<std::uint8_t> data(256);
    u64 stored = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunOperation(req, false, nullptr,
                           [&](auto& h, s32 user, s32 label, s32, auto ctx) {
                               return h.GetGameData(user, label, 1, "bob", 0, data.get(), 256, &stored, ctx);
                           }),
              0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("GetScoreData truncated"));
    EXPECT_EQ(stored, 1000u);
    EXPECT_EQ(data[255], 'g');
    EXPECT_TRUE(data.GuardsIntact());
    OrbisNpScoreBoardInfo info{};
    EXPECT_EQ(RunOperation(req, false, nullptr,
                           [&](auto& h, s32 user, s32 label, s32, auto ctx) {
                               return h.GetBoardInfo(user, label, 1, &info, ctx);
                           }),
              0);
    EXPECT_EQ(info.rankLimit, 100u);
    EXPECT_EQ(info.uploadSizeLimit, 1u << 20);
}

// ---- Ending requests early ----

TEST_F(ScoreTest, ATimedOutRequestIgnoresItsLateReply) {
    ScoreBoard board;
    board.hold = true;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    ASSERT_EQ(sceNpScoreSetTimeout(req, 0, 0, 0, 0, 1'000'000), 0);
    Guarded<OrbisNpScoreRankData> rows(2);
    Guarded<u32> total(1);
    ASSERT_EQ(Range(req, true, 1, 2, rows.get(), nullptr, nullptr, nullptr, total.get()), 0);
    ASSERT_TRUE(server.WaitForRequests(34, 1));
    const std::uint64_t packet = server.Requests().back().id;
    s32 result = 0;
    EXPECT_EQ(Poll(req, &result), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1010));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Poll(req, &result), 0);
    EXPECT_EQ(Poll(req, &result), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, kTimeout);
    const auto at = log.find("request timed out after 1000 ms");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("request timed out", at + 1), std::string::npos) << log;
    // The reply arrives after all.
    pelonet::GetScoreResponse late;
    auto* row = late.add_rankarray();
    row->set_npid("late");
    row->set_rank(1);
    late.set_totalrecord(9);
    const std::string body = Blob(late.SerializeAsString());
    testing::internal::CaptureStderr();
    handler_->OnAsyncReply(1, CommandType::GetScoreRange, packet, ErrorType::NoError,
                           std::vector<std::uint8_t>(body.begin(), body.end()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("no pending request for pkt_id="));
    EXPECT_TRUE(rows.AllZero());
    EXPECT_TRUE(total.AllZero());
    EXPECT_TRUE(rows.GuardsIntact());
}

TEST_F(ScoreTest, AbortDeleteAndContextDeletionWakeWaitersWithAborted) {
    ScoreBoard board;
    board.hold = true;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const std::function<void(s32 ctx, s32 req)> enders[] = {
        [](s32, s32 req) { sceNpScoreAbortRequest(req); },
        [](s32, s32 req) { sceNpScoreDeleteRequest(req); },
        [this](s32 ctx, s32) {
            sceNpScoreDeleteNpTitleCtx(ctx);
            ctxs_.erase(std::find(ctxs_.begin(), ctxs_.end(), ctx));
        },
    };
    for (const auto& end : enders) {
        const s32 ctx = NewCtx();
        const s32 req = sceNpScoreCreateRequest(ctx);
        Guarded<OrbisNpScoreRankData> rows(1);
        auto waiter = std::async(std::launch::async, [&] {
            return Range(req, false, 1, 1, rows.get(), nullptr, nullptr, nullptr, nullptr);
        });
        ASSERT_TRUE(Eventually([&] { return !Parked().empty(); }));
        end(ctx, req);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), kAborted);
        EXPECT_TRUE(Parked().empty());
    }
}

TEST_F(ScoreTest, ANewOperationEndsTheOneStillRunningAndItsReplyWritesNothing) {
    ScoreBoard board;
    board.hold = true;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    SignIn(server, "alice");
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    Guarded<OrbisNpScoreRankData> first(1);
    auto waiter = std::async(std::launch::async, [&] {
        return Range(req, false, 1, 1, first.get(), nullptr, nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(server.WaitForRequests(34, 1));
    const std::uint64_t first_packet = server.Requests().back().id;
    Guarded<OrbisNpScoreRankData> second(1);
    ASSERT_EQ(Range(req, true, 1, 1, second.get(), nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), kAborted);
    pelonet::GetScoreResponse resp;
    resp.add_rankarray()->set_npid("old");
    const std::string body = Blob(resp.SerializeAsString());
    handler_->OnAsyncReply(1, CommandType::GetScoreRange, first_packet, ErrorType::NoError,
                           std::vector<std::uint8_t>(body.begin(), body.end()));
    EXPECT_TRUE(first.AllZero());
    EXPECT_TRUE(second.AllZero());
    s32 result = 0;
    EXPECT_EQ(Poll(req, &result), 1); // the second operation still waits for its own reply
}

TEST_F(ScoreTest, ADroppedConnectionFailsParkedRequestsAtTheWorkersTick) {
    ScoreBoard board;
    board.hold = true;
    GameServer server;
    server.SetAnswer(board.For("alice", 0x5005));
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    const s32 req = sceNpScoreCreateRequest(NewCtx());
    Guarded<OrbisNpScoreRankData> rows(1);
    ASSERT_EQ(Range(req, true, 1, 1, rows.get(), nullptr, nullptr, nullptr, nullptr), 0);
    const auto client = handler_->GetClient(1);
    server.DropAll();
    ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
    s32 result = 0;
    EXPECT_EQ(Poll(req, &result), 1);
    ASSERT_TRUE(clock_.Tick());
    EXPECT_EQ(Poll(req, &result), 0);
    EXPECT_EQ(result, ORBIS_NP_ERROR_SIGNED_OUT);
}

// ---- Races (also run under the thread sanitizer) ----

TEST_F(ScoreTest, CancellationsRacingARepliesNeverLeaveWritesBehind) {
    GameServer server;
    SignIn(server, "alice");
    pelonet::GetScoreResponse resp;
    for (int i = 0; i < 8; ++i) {
        auto* row = resp.add_rankarray();
        row->set_npid("p" + std::to_string(i));
        row->set_rank(i + 1);
    }
    const std::string text = Blob(resp.SerializeAsString());
    const std::vector<std::uint8_t> body(text.begin(), text.end());
    for (int round = 0; round < 60; ++round) {
        const s32 ctx = NewCtx();
        const s32 req = sceNpScoreCreateRequest(ctx);
        Guarded<OrbisNpScoreRankData> rows(8);
        ASSERT_EQ(Range(req, true, 1, 8, rows.get(), nullptr, nullptr, nullptr, nullptr), 0);
        const std::uint64_t packet = Parked().at(0);
        std::thread reply([&] {
            handler_->OnAsyncReply(1, CommandType::GetScoreRange, packet, ErrorType::NoError, body);
        });
        switch (round % 3) {
        case 0:
            sceNpScoreAbortRequest(req);
            break;
        case 1:
            sceNpScoreDeleteRequest(req);
            break;
        default: {
            std::vector<std::thread> pollers;
            for (int p = 0; p < 4; ++p) {
                pollers.emplace_back([req] {
                    s32 result = 0;
                    while (sceNpScorePollAsync(req, &result) == 1) {
                        std::this_thread::yield();
                    }
                });
            }
            for (auto& t : pollers) {
                t.join();
            }
            break;
        }
        }
        // Once the cancellation returned, the game's rows are whole or untouched, never half written.
        const bool untouched = rows.AllZero();
        const std::vector<std::uint8_t> snapshot(reinterpret_cast<std::uint8_t*>(rows.get()),
                                                 reinterpret_cast<std::uint8_t*>(rows.get() + 8));
        reply.join();
        if (round % 3 != 2) {
            EXPECT_EQ(std::memcmp(snapshot.data(), rows.get(), snapshot.size()), 0) << round;
            EXPECT_TRUE(untouched || std::string(rows[7].npId.handle.data) == "p7") << round;
        } else {
            EXPECT_STREQ(rows[7].npId.handle.data, "p7");
        }
        sceNpScoreDeleteNpTitleCtx(ctx);
        ctxs_.pop_back();
    }
}

} // namespace np_score_test
} // namespace NpHandlerTest
