// libSceNpScore's exports called as the game calls them, through the rows RegisterLib enters in the
// symbol table: their checks as tables of cases, then recording, game data, rankings and the comment
// checks against a scripted game server on 127.0.0.1 that keeps a score board.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_score/np_score.h"
#include "np_handler_fixture.h"
#include "np_score_board.h"
#include "shim/core/guest_entry.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace NpScoreOps {
namespace {

using namespace Libraries::Np::NpScore;
using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using NpHandlerTest::GameServer;
using NpHandlerTest::RawFrame;
using NpHandlerTest::ScoreBoard;
using NpHandlerTest::ServerOptions;

// Calls the score exports through the addresses the symbol table gives and judges their return
// codes, the records they write, the lines they log and the commands the server receives. The
// ScoreExports fixture signs alice in to a GameServer answered by a ScoreBoard with three rows.
// Its tests mostly change one argument per Case, let RunCases make the calls and then use Commands
// to see which ones passed the local checks. The ScoreTable tests need no server: they check the
// registered rows and the entry adapter. The SDK version is shared by the whole process, so tests
// put it back to 0.
constexpr s32 kInvalidArgument = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
constexpr s32 kInsufficient = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kAlignment = static_cast<s32>(0x80550714);
constexpr s32 kTooManyNpIds = static_cast<s32>(0x80550719);
constexpr s32 kInvalidId = ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;

/// Registers the table (once for the process) at the SDK version `sdk` and gives the address
/// the game's import of `name` binds to, typed as the export `F`.
void RegisterAt(u32 sdk) {
    // Set before RegisterLib so that the registration runs at this version. RunCases calls the
    // pair again for a case with its own version and once more to return to 0.
    Libraries::Kernel::SetCompiledSdkVersion(sdk);
    SymbolsResolver sym;
    RegisterLib(&sym);
}

template <auto F>
decltype(F) Bound(const char* name) {
    // A static in a template exists once per export, so the first use of each export registers the
    // table again at version 0. Bind an export before a case changes the version, or the binding
    // undoes that change.
    static const bool registered = [] {
        RegisterAt(0);
        return true;
    }();
    (void)registered;
    // A new resolver finds rows entered through another one, so the table does not belong to a
    // single SymbolsResolver object.
    const u64 address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    // Only records the failure; the caller still gets the null pointer.
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<decltype(F)>(address);
}
// Takes the function type and the looked-up name from one token, so the two cannot disagree.
#define BOUND(name) Bound<&name>(#name)

/// A game buffer of `n` records between guard bytes that nothing may touch, filled with 0x5A.
template <typename T>
class Buffer {
public:
    // The guards hold 0xA5 and the records 0x5A, so a test can tell untouched records from zeroed
    // ones and from damaged guards. Five rows of 128 bytes need 640 + 32 = 672 bytes.
    explicit Buffer(std::size_t n) : bytes_(sizeof(T) * n + 2 * kGuard, 0xA5) {
        std::memset(bytes_.data() + kGuard, 0x5A, sizeof(T) * n);
    }
    T* get() {
        return reinterpret_cast<T*>(bytes_.data() + kGuard);
    }
    T& operator[](std::size_t i) {
        return get()[i];
    }
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            // Walks both guards at once: byte i from the front and byte i from the back.
            if (bytes_[i] != 0xA5 || bytes_[bytes_.size() - 1 - i] != 0xA5) {
                return false;
            }
        }
        return true;
    }
    /// Every byte equals `b`.
    bool All(std::uint8_t b) const {
        // Covers the records alone. With 0x5A it shows that a call wrote nothing, with 0 that the
        // whole array was cleared.
        return std::all_of(bytes_.begin() + kGuard, bytes_.end() - kGuard, [b](std::uint8_t x) { return x == b; });
    }

private:
    // A multiple of 8, so records with 64-bit members stay aligned behind the guard.
    static constexpr std::size_t kGuard = 16;
    std::vector<std::uint8_t> bytes_;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// One checked call: what the case changes, the code it returns and the error line it logs (empty:
/// the case is not judged by its log).
template <typename Args>
struct Case {
    const char* name;
    // Null leaves the defaults as they are, which is how the plain successful call is written.
    std::function<void(Args&)> mutate;
    s32 code;
    std::string line;
    /// The SDK version registered for the case; below 0: as it is.
    s64 sdk = -1;
};

class ScoreExports : public NpHandlerTest::HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // The exports take no handler argument, so they are pointed at this fixture's handler
        // before the first of them is called.
        SetHandlerForTesting(handler_.get());
        // Date 0 lets the board number the rows, and the scores put bob first, carol second and
        // dave third. Alice has no row until a test records one.
        board_.Add({"bob", 0x5003, 300, "from bob", "BI", 0, "bob's data"});
        board_.Add({"carol", 0x5005, 200, "from carol", "CI", 0, {}});
        board_.Add({"dave", 0x5007, 100, "from dave", "DI", 0, {}});
        // Installed before ConnectUser, so the server can answer for alice from the first command
        // on.
        server_.SetAnswer(board_.For("alice", 0x5001));
        ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", server_.port(), "alice", "pw-secret", ""));
        // User 1 is the user connected just above; the context and the one request made from it
        // serve the whole test.
        ctx_ = sceNpScoreCreateNpTitleCtxA(0, 1);
        ASSERT_GT(ctx_, 0);
        req_ = sceNpScoreCreateRequest(ctx_);
        ASSERT_GT(req_, 0);
    }
    void TearDown() override {
        // The context goes while the handler is still set. The handler pointer is cleared before
        // the base class tears its objects down, so the exports keep no pointer to a dead handler.
        sceNpScoreDeleteNpTitleCtx(ctx_);
        SetHandlerForTesting(nullptr);
        ::unsetenv("KQ_SCORE_GAME_DATA_MAX");
        HandlerTest::TearDown();
    }

    /// Runs every case on a fresh copy of `defaults` through `call`, capturing the log.
    template <typename Args>
    void RunCases(const Args& defaults, const std::vector<Case<Args>>& cases, const std::function<s32(Args&)>& call) {
        for (const Case<Args>& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.sdk >= 0) {
                // Registers before the capture starts, so lines logged by the registration are not
                // taken for the call's own.
                RegisterAt(static_cast<u32>(c.sdk));
            }
            // Each case gets its own copy, so a change made by one does not reach the next.
            // Objects that the arguments point to are still shared.
            Args args = defaults;
            if (c.mutate) {
                c.mutate(args);
            }
            testing::internal::CaptureStderr();
            const s32 code = call(args);
            const std::string log = testing::internal::GetCapturedStderr();
            if (c.sdk >= 0) {
                // Put back before the checks below, so a failing case does not leave its version
                // to the next one.
                RegisterAt(0);
            }
            // Compared as unsigned, so a mismatch prints the code without a minus sign.
            EXPECT_EQ(static_cast<u32>(code), static_cast<u32>(c.code));
            if (!c.line.empty()) {
                EXPECT_TRUE(Has(log, c.line)) << log;
            }
        }
    }
    /// Commands the server received after the sign-in.
    std::vector<std::uint16_t> Commands() {
        std::vector<std::uint16_t> out;
        for (const RawFrame& f : server_.Requests()) {
            // Leaves out the sign-in and whatever else the handler sends, so tests can compare the
            // whole list exactly.
            if (f.command >= 30 && f.command <= 38) {
                out.push_back(f.command);
            }
        }
        return out;
    }

    // Declared before server_ and so destroyed after it, because the server's answer callable
    // points to this board.
    ScoreBoard board_;
    GameServer server_;
    s32 ctx_ = 0;
    s32 req_ = 0;
};

// ---- Recording, board information, game data and comments ----

struct RecordArgs {
    s32 req;
    OrbisNpScoreComment comment{};
    OrbisNpScoreGameInfo info{};
    // Flags stand in for null pointers: the call must pass the address of the comment inside the
    // current copy, and a pointer stored in the defaults would still point to the defaults.
    bool with_comment = true;
    bool with_info = true;
    u32 rank = 0;
    void* option = nullptr;
};

TEST_F(ScoreExports, RecordScoreChecksInfoSizeAndOptionAndReturnsTheProvisionalRank) {
    // The defaults form a valid call, so each refusal below comes from the one thing its case
    // changes.
    RecordArgs defaults{req_};
    std::strcpy(defaults.comment.utf8Comment, "gg");
    defaults.info.infoSize = 2;
    int dummy = 0;
    const std::vector<Case<RecordArgs>> cases = {
        {"infoSize 189 is sent whole", [](RecordArgs& a) { a.info.infoSize = 189; }, 0, ""},
        {"infoSize 190", [](RecordArgs& a) { a.info.infoSize = 190; }, kInvalidArgument,
         "gameInfo->infoSize 190 exceeds max 189"},
        {"an option", [&](RecordArgs& a) { a.option = &dummy; }, kInvalidArgument, ""},
        {"no comment and no info", [](RecordArgs& a) { a.with_comment = a.with_info = false; }, 0, ""},
        {"unknown request", [](RecordArgs& a) { a.req = 999; }, kInvalidId, "invalid reqId 999"},
    };
    const auto record = BOUND(sceNpScoreRecordScore);
    // The last argument is the option; the one before it is passed as null in all cases.
    RunCases<RecordArgs>(defaults, cases, [&](RecordArgs& a) {
        return record(a.req, 1, 250, a.with_comment ? &a.comment : nullptr, a.with_info ? &a.info : nullptr, &a.rank,
                      nullptr, a.option);
    });
    // Only the two accepted calls reached the server.
    EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{31, 31}));
}

TEST_F(ScoreExports, ARecordedScoreKeepsSixtyThreeCommentBytesItsInfoAndGivesItsRank) {
    OrbisNpScoreComment comment;
    std::memset(comment.utf8Comment, 'x', sizeof(comment.utf8Comment)); // no NUL in 64 bytes
    OrbisNpScoreGameInfo info{};
    // 189 is the whole data array, the largest size the checks accept.
    info.infoSize = 189;
    std::memset(info.data, 'i', sizeof(info.data));
    u32 rank = 0;
    EXPECT_EQ(BOUND(sceNpScoreRecordScore)(req_, 1, 250, &comment, &info, &rank, nullptr, nullptr), 0);
    // 250 falls between bob's 300 and carol's 200.
    EXPECT_EQ(rank, 2u);
    // The Async twin with no rank target: the reply writes none.
    EXPECT_EQ(BOUND(sceNpScoreRecordScoreAsync)(req_, 1, 50, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Starts at -1, so the 0 expected below must have been written by the wait.
    s32 result = -1;
    EXPECT_EQ(sceNpScoreWaitAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);

    Buffer<OrbisNpScoreRankData> rows(5);
    Buffer<OrbisNpScoreComment> comments(5);
    Buffer<OrbisNpScoreGameInfo> infos(5);
    u32 total = 0;
    // The board now holds 300 bob, 250 alice, 200 carol, 100 dave and 50 alice. All five rows come
    // back and alice's better one is at index 1.
    EXPECT_EQ(BOUND(sceNpScoreGetRankingByRange)(req_, 1, 1, rows.get(), 5 * sizeof(OrbisNpScoreRankData),
                                                 comments.get(), 5 * sizeof(OrbisNpScoreComment), infos.get(),
                                                 5 * sizeof(OrbisNpScoreGameInfo), 5, nullptr, &total, nullptr),
              5);
    EXPECT_STREQ(rows[1].npId.handle.data, "alice");
    EXPECT_EQ(rows[1].scoreValue, 250);
    // Of the 64 unterminated bytes 63 are kept and the last becomes the terminator, which also
    // makes it possible to read the field as a C string.
    EXPECT_EQ(std::string(comments[1].utf8Comment), std::string(63, 'x'));
    EXPECT_EQ(infos[1].infoSize, 189u);
    // Index 188 is the last of the 189 bytes, so the info was not cut short.
    EXPECT_EQ(infos[1].data[188], 'i');
    EXPECT_EQ(total, 5u);
    EXPECT_TRUE(rows.GuardsIntact() && comments.GuardsIntact() && infos.GuardsIntact());
}

struct BoardArgs {
    s32 req;
    OrbisNpScoreBoardInfo info{};
    bool with_info = true;
    void* option = nullptr;
};

// The limit lies between 0x24fffff and 0x2500000: at the lower version a missing record is a
// success that sends nothing, at the higher one it is an error. Version 0 counts as old.
TEST_F(ScoreExports, BoardInfoWithoutARecordIsALocalSuccessOnlyForOldSdks) {
    int dummy = 0;
    const std::vector<Case<BoardArgs>> cases = {
        {"an option", [&](BoardArgs& a) { a.option = &dummy; }, kInvalidArgument,
         "GetBoardInfo: option must be null, got"},
        {"no record, SDK 0x2500000", [](BoardArgs& a) { a.with_info = false; }, kInsufficient,
         "GetBoardInfo: boardInfo must be non-null", 0x2500000},
        {"no record, SDK 0x24fffff", [](BoardArgs& a) { a.with_info = false; }, 0,
         "GetBoardInfo: legacy SDK with null boardInfo \u2014 no-op success", 0x24fffff},
        {"no record, SDK 0", [](BoardArgs& a) { a.with_info = false; }, 0, "no-op success", 0},
        {"a record", nullptr, 0, ""},
        {"unknown request", [](BoardArgs& a) { a.req = -3; }, kInvalidId, "invalid reqId -3"},
    };
    // Bound before the cases run, because the first binding registers the table at version 0 and
    // would undo the version set for a case.
    const auto board = BOUND(sceNpScoreGetBoardInfo);
    RunCases<BoardArgs>(BoardArgs{req_}, cases, [&](BoardArgs& a) {
        const s32 code = board(a.req, 1, a.with_info ? &a.info : nullptr, a.option);
        // The legacy success also returns 0 but has no record to look at. The values are the ones
        // the score board sends for command 30.
        if (code == 0 && a.with_info) {
            EXPECT_EQ(a.info.rankLimit, 100u);
            EXPECT_EQ(a.info.uploadSizeLimit, 1u << 20);
        }
        return code;
    });
    // Only the call with a record reached the server.
    EXPECT_EQ(Commands(), std::vector<std::uint16_t>{30});
    // The Async form of the legacy call is complete when it returns.
    EXPECT_EQ(BOUND(sceNpScoreGetBoardInfoAsync)(req_, 1, nullptr, nullptr), 0);
    s32 result = -1;
    // Poll gives 0 for a finished request, so no wait is needed here; for a request with nothing
    // started it gives 1.
    EXPECT_EQ(sceNpScorePollAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);
}

struct GameDataArgs {
    s32 req;
    Libraries::Np::OrbisNpId npId{};
    bool with_npid = true;
    // Bob's account on the board, so both ways of reading reach the same data.
    OrbisNpAccountId account = 0x5003;
    u64 total = 0;
    // Shorter than the ten bytes of "bob's data", so each successful read has to be cut.
    char data[4] = {};
    void* option = nullptr;
};

TEST_F(ScoreExports, GameDataIsReadByNpIdAndByAccountIdTruncatedWithItsFullSize) {
    GameDataArgs defaults{req_};
    // The id was zeroed, so three letters leave it terminated.
    std::memcpy(defaults.npId.handle.data, "bob", 3);
    int dummy = 0;
    const std::vector<Case<GameDataArgs>> by_npid = {
        {"no npId", [](GameDataArgs& a) { a.with_npid = false; }, kInsufficient, "GetGameData: npId must be non-null"},
        {"an option", [&](GameDataArgs& a) { a.option = &dummy; }, kInvalidArgument,
         "GetGameData: option must be null, got"},
        {"empty online id", [](GameDataArgs& a) { std::memset(a.npId.handle.data, 0, 16); }, kInvalidArgument,
         "GetGameData: npId.handle.data is empty"},
        {"bob", nullptr, 0, ""},
    };
    RunCases<GameDataArgs>(defaults, by_npid, [&](GameDataArgs& a) {
        const s32 code = BOUND(sceNpScoreGetGameData)(a.req, 1, a.with_npid ? &a.npId : nullptr, &a.total,
                                                      sizeof(a.data), a.data, a.option);
        if (code == 0) {
            // The total is the full size on the server, although only four bytes fit into the
            // buffer.
            EXPECT_EQ(a.total, 10u);
            EXPECT_EQ(std::string(a.data, 4), "bob'");
        }
        return code;
    });
    const std::vector<Case<GameDataArgs>> by_account = {
        {"an option", [&](GameDataArgs& a) { a.option = &dummy; }, kInvalidArgument,
         "GetGameDataByAccountId: option must be null, got"},
        {"account 0", [](GameDataArgs& a) { a.account = 0; }, kInvalidArgument,
         "GetGameDataByAccountId: accountId must be non-zero"},
        {"bob's account", nullptr, 0, ""},
    };
    RunCases<GameDataArgs>(defaults, by_account, [&](GameDataArgs& a) {
        const s32 code = BOUND(sceNpScoreGetGameDataByAccountId)(a.req, 1, a.account, &a.total, sizeof(a.data),
                                                                 a.data, a.option);
        if (code == 0) {
            EXPECT_EQ(a.total, 10u);
            EXPECT_EQ(std::string(a.data, 4), "bob'");
        }
        return code;
    });
    // One successful case in each table reached the server; the refused ones ended in the local
    // checks.
    EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{33, 38}));
}

// The data pointer refers to a string outside the struct, so it can be stored directly and a case
// sets it to null itself.
struct UploadArgs {
    s32 req;
    u64 total;
    u64 send;
    const void* data;
    void* option = nullptr;
};

TEST_F(ScoreExports, GameDataUploadsInChunksAndSendsTheWholeUploadOnce) {
    u32 rank = 0;
    // The board attaches an upload to rows the player already has, so alice needs a score first.
    ASSERT_EQ(BOUND(sceNpScoreRecordScore)(req_, 1, 250, nullptr, nullptr, &rank, nullptr, nullptr), 0);
    std::string upload(1000, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) {
        // The pattern makes the chunks differ: offset 400 starts with 'k' and offset 800 with 'u',
        // so a chunk joined in the wrong place would show in the comparison.
        upload[i] = static_cast<char>('a' + i % 26);
    }
    const auto record = BOUND(sceNpScoreRecordGameData);
    // Two chunks of 400 complete at once; the last 200 send all 1000 bytes in one command.
    EXPECT_EQ(record(req_, 1, 250, 1000, 400, upload.data(), nullptr), 0);
    EXPECT_EQ(record(req_, 1, 250, 1000, 400, upload.data() + 400, nullptr), 0);
    // Still just the score: the first 800 bytes are kept on the client side.
    EXPECT_EQ(Commands(), std::vector<std::uint16_t>{31});
    EXPECT_EQ(BOUND(sceNpScoreRecordGameDataAsync)(req_, 1, 250, 1000, 200, upload.data() + 800, nullptr), 0);
    s32 result = -1;
    EXPECT_EQ(sceNpScoreWaitAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{31, 32}));
    EXPECT_EQ(board_.GameDataOf("alice"), upload);

    // Read back into a buffer smaller than the data, by NpId and by account id.
    Libraries::Np::OrbisNpId self{};
    std::memcpy(self.handle.data, "alice", 5);
    // One buffer serves both reads. The first may fill indexes 0 to 63 and the second 64 to 95, so
    // the '#' at 64 and later at 96 shows that neither wrote past its size.
    std::vector<char> small(100, '#');
    u64 total = 0;
    EXPECT_EQ(BOUND(sceNpScoreGetGameData)(req_, 1, &self, &total, 64, small.data(), nullptr), 0);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(std::string(small.data(), 64), upload.substr(0, 64));
    EXPECT_EQ(small[64], '#');
    total = 0;
    // 0x5001 is the account the fixture gave alice, so this reads the same upload as the call by
    // NpId.
    EXPECT_EQ(BOUND(sceNpScoreGetGameDataByAccountId)(req_, 1, 0x5001, &total, 32, small.data() + 64, nullptr), 0);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(std::string(small.data() + 64, 32), upload.substr(0, 32));
    EXPECT_EQ(small[96], '#');

    // A chunk past the announced total is refused and the upload starts over.
    EXPECT_EQ(record(req_, 1, 250, 1000, 600, upload.data(), nullptr), 0);
    // 600 + 600 = 1200 is more than the announced 1000.
    EXPECT_EQ(record(req_, 1, 250, 1000, 600, upload.data(), nullptr), kInvalidArgument);
    // Accepted only because the refused call dropped the 600 bytes kept before it; a full 1000 on
    // top of them would again be too much.
    EXPECT_EQ(record(req_, 1, 250, 1000, 1000, upload.data(), nullptr), 0);
    // The second 32 comes from that single 1000-byte chunk, which is complete at once. The two
    // 600-byte calls sent nothing.
    EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{31, 32, 33, 38, 32}));

    ::setenv("KQ_SCORE_GAME_DATA_MAX", "999", 1);
    // The environment setting of 999 applies from here on. Uploads of 1000 bytes passed earlier in
    // this test, so the limit is not fixed when the fixture starts.
    int dummy = 0;
    const std::vector<Case<UploadArgs>> cases = {
        {"an option", [&](UploadArgs& a) { a.option = &dummy; }, kInvalidArgument,
         "RecordGameData: option must be null, got"},
        {"no data", [](UploadArgs& a) { a.data = nullptr; }, kInsufficient, "RecordGameData: data must be non-null"},
        {"sendSize 0", [](UploadArgs& a) { a.send = 0; }, kInvalidArgument, "RecordGameData: sendSize must be > 0"},
        {"total above the setting", [](UploadArgs& a) { a.total = 1000; }, kInvalidArgument,
         "exceeds the limit of 999 bytes"},
        {"total at the setting", [](UploadArgs& a) { a.total = a.send = 999; }, 0, ""},
    };
    // By default all 10 bytes are announced and sent in one chunk, so each case changes only what
    // it names. At exactly 999 bytes the call passes; at 1000 it is refused.
    RunCases<UploadArgs>(UploadArgs{req_, 10, 10, upload.data()}, cases,
                         [&](UploadArgs& a) { return record(a.req, 1, 250, a.total, a.send, a.data, a.option); });
}

TEST_F(ScoreExports, CommentChecksPassEveryCommentUpTo255BytesWithoutAServer) {
    std::string longest(255, 'c');
    std::string too_long(256, 'c');
    too_long.push_back('\0');
    const auto censor = BOUND(sceNpScoreCensorComment);
    const auto sanitize = BOUND(sceNpScoreSanitizeComment);
    // Larger than the longest accepted comment with its terminator, 256 bytes, so the '#' fill
    // still marks what was not written.
    char out[300];
    struct Row {
        const char* name;
        const char* comment;
        char* sanitized;
        bool option;
        s32 censor_code;
        s32 sanitize_code;
        std::string line; // the sanitizing line; "Censor" in its place for censoring
    };
    int dummy = 0;
    const Row rows[] = {
        {"255 bytes", longest.c_str(), out, false, 0, 0,
         "SanitizeComment: reqId=" + std::to_string(req_) + " len=255 (passthrough)"},
        {"empty", "", out, false, 0, 0, "SanitizeComment: reqId=" + std::to_string(req_) + " len=0 (passthrough)"},
        {"256 bytes", too_long.c_str(), out, false, kInvalidArgument, kInvalidArgument,
         "SanitizeComment: comment too long (max 255 chars + null)"},
        {"no comment", nullptr, out, false, kInsufficient, kInsufficient, "SanitizeComment: comment must be non-null"},
        {"no output", "hi", nullptr, false, 0, kInsufficient, "SanitizeComment: sanitizedComment must be non-null"},
        {"an option", "hi", out, true, kInvalidArgument, kInvalidArgument, "SanitizeComment: option must be null"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(out, '#', sizeof(out));
        // Refilled for each row, so the text of an earlier row cannot pass for this one's output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(censor(req_, r.comment, r.option ? &dummy : nullptr), r.censor_code);
        EXPECT_EQ(sanitize(req_, r.comment, r.sanitized, r.option ? &dummy : nullptr), r.sanitize_code);
        const std::string log = testing::internal::GetCapturedStderr();
        std::string censor_line = r.line;
        // Swaps the first eight letters, so "SanitizeComment: option must be null" becomes
        // "CensorComment: option must be null" and one table serves both exports.
        censor_line.replace(0, std::strlen("Sanitize"), "Censor");
        EXPECT_TRUE(Has(log, r.line)) << log;
        // Censoring has no output argument. In the "no output" row it succeeds, so the complaint
        // about a missing output is not expected from it.
        if (r.censor_code != 0 || std::strcmp(r.name, "no output") != 0) {
            EXPECT_TRUE(Has(log, censor_line)) << log;
        }
        if (r.sanitize_code == 0) {
            EXPECT_STREQ(out, r.comment);
        }
    }
    // The Async forms complete before they return; nothing ever reached the server.
    EXPECT_EQ(BOUND(sceNpScoreSanitizeCommentAsync)(req_, "hello", out, nullptr), 0);
    s32 result = -1;
    // Poll, not wait: the result must already be there when the Async call returns.
    EXPECT_EQ(sceNpScorePollAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(BOUND(sceNpScoreCensorCommentAsync)(req_, "hello", nullptr), 0);
    EXPECT_EQ(sceNpScorePollAsync(req_, &result), 0);
    EXPECT_TRUE(Commands().empty());
    // On an aborted request nothing is written.
    ASSERT_EQ(sceNpScoreAbortRequest(req_), 0);
    std::memset(out, '#', sizeof(out));
    // The abort from the line above makes even this local call fail, and the '#' below shows that
    // the output was left alone.
    EXPECT_EQ(sanitize(req_, "late", out, nullptr), ORBIS_NP_COMMUNITY_ERROR_ABORTED);
    EXPECT_EQ(out[0], '#');
}

// ---- Rankings ----

struct RangeArgs {
    s32 req;
    u32 start = 1;
    bool with_rows = true;
    // Byte sizes are separate from the row count, so a case can make the two disagree.
    u64 rank_size;
    bool with_comments = false;
    u64 comment_size;
    u64 n;
    void* option = nullptr;
};

TEST_F(ScoreExports, RangeRankingsCheckCountsStartAndArraySizesExactly) {
    // Refused sizes larger than the buffers are never written through.
    Buffer<OrbisNpScoreRankData> rows(100);
    Buffer<OrbisNpScoreComment> comments(100);
    int dummy = 0;
    // Sizes come from the records themselves: 100 rows of 128 bytes give 12800, and 99 give the
    // 12672 named in the log line.
    const u64 row = sizeof(OrbisNpScoreRankData);
    const u64 com = sizeof(OrbisNpScoreComment);
    const std::vector<Case<RangeArgs>> cases = {
        {"100 rows", nullptr, 3, ""},
        {"101 rows", [&](RangeArgs& a) { a.n = 101, a.rank_size = 101 * row; }, kInvalidArgument,
         "arrayNum 101 exceeds max 100"},
        {"start 0 before the missing array", [](RangeArgs& a) { a.start = 0, a.with_rows = false; }, kInvalidArgument,
         "startSerialRank must be 1 or higher"},
        {"no rank array", [](RangeArgs& a) { a.with_rows = false; }, kInsufficient,
         "GetRankingByRangeImpl: exactly one of rankArray"},
        {"arrayNum 0", [](RangeArgs& a) { a.n = 0; }, kInsufficient, "arrayNum must be > 0"},
        {"one row short", [&](RangeArgs& a) { a.rank_size = 99 * row; }, kAlignment,
         "Invalid alignment for rankArray (got 12672, expected 12800 for non-A variant)"},
        {"one row long", [&](RangeArgs& a) { a.rank_size = 101 * row; }, kAlignment, "Invalid alignment for rankArray"},
        {"comments one short", [&](RangeArgs& a) { a.with_comments = true, a.comment_size = 99 * com; }, kAlignment,
         "Invalid alignment for commentArray"},
        {"an option", [&](RangeArgs& a) { a.option = &dummy; }, kInvalidArgument, "option argument is not supported"},
        {"unknown request", [](RangeArgs& a) { a.req = 4242; }, kInvalidId, "invalid reqId 4242"},
    };
    // The first case asks for 100 rows and gets the board's three. Since it left real rows in the
    // buffer, finding it all zero afterwards means a later, failing call cleared it.
    RunCases<RangeArgs>(RangeArgs{req_, 1, true, 100 * row, false, 100 * com, 100}, cases, [&](RangeArgs& a) {
        return BOUND(sceNpScoreGetRankingByRange)(a.req, 1, a.start, a.with_rows ? rows.get() : nullptr, a.rank_size,
                                                  a.with_comments ? comments.get() : nullptr, a.comment_size, nullptr,
                                                  0, a.n, nullptr, nullptr, a.option);
    });
    // The failing comment check came after the rank array was zeroed; the comments stayed as they were.
    EXPECT_TRUE(rows.All(0));
    // Still the original fill: the call that passed this array was refused for its size before
    // touching it.
    EXPECT_TRUE(comments.All(0x5A));

    // The A form sizes its rows at 144 bytes.
    Buffer<OrbisNpScoreRankDataA> a_rows(10);
    const auto range_a = BOUND(sceNpScoreGetRankingByRangeA);
    testing::internal::CaptureStderr();
    // 1280 bytes would be right for ten rows of 128, so this also proves that the A form does not
    // use the other record's size.
    EXPECT_EQ(range_a(req_, 1, 1, a_rows.get(), 1280, nullptr, 0, nullptr, 0, 10, nullptr, nullptr, nullptr),
              kAlignment);
    EXPECT_TRUE(Has(testing::internal::GetCapturedStderr(),
                    "Invalid alignment for rankArray (got 1280, expected 1440 for A variant)"));
    // From rank 2 the board of three has just two rows left, so the count is 2 although ten were
    // asked for.
    EXPECT_EQ(range_a(req_, 1, 2, a_rows.get(), 1440, nullptr, 0, nullptr, 0, 10, nullptr, nullptr, nullptr), 2);
    EXPECT_STREQ(a_rows[0].onlineId.data, "carol");
    EXPECT_EQ(a_rows[0].accountId, 0x5005u);
    // The rank is the place on the board, not the position in the page, which would be 1.
    EXPECT_EQ(a_rows[0].rank, 2u);
    EXPECT_EQ(a_rows[2].rank, 0u); // zeroed, not filled
    EXPECT_TRUE(a_rows.GuardsIntact());
    // The Async twin: 0 at once, the count through wait.
    EXPECT_EQ(BOUND(sceNpScoreGetRankingByRangeAAsync)(req_, 1, 1, a_rows.get(), 1440, nullptr, 0, nullptr, 0, 10,
                                                       nullptr, nullptr, nullptr),
              0);
    // The Async call itself returned 0, so the row count can come only through this result.
    s32 result = -1;
    EXPECT_EQ(sceNpScoreWaitAsync(req_, &result), 0);
    EXPECT_EQ(result, 3);
}

struct FriendsArgs {
    s32 req;
    s32 include_self = 1;
    bool with_rows = true;
    u64 rank_size;
    u64 n;
    bool with_option = false;
    // The size is 24 and the pointers stay null here; the call fills them in for the current copy.
    OrbisNpScoreGetFriendRankingOptParam option{24, nullptr, nullptr};
    u32 start = 1;
    // A value no case expects, so the 2 checked at the end must have been written by the call.
    u32 hits = 77;
};

TEST_F(ScoreExports, FriendsRankingsCheckTheirOptionAndPageFromTheStartRank) {
    // Two more players make five friends, enough for a page from rank 3 to be full. Alice has no
    // row, so including herself adds none.
    board_.Add({"erin", 0x5009, 50, "from erin", "EI", 0, {}});
    board_.Add({"frank", 0x500B, 25, "from frank", "FI", 0, {}});
    Buffer<OrbisNpScoreRankData> rows(2);
    const u64 row = sizeof(OrbisNpScoreRankData);
    const std::vector<Case<FriendsArgs>> cases = {
        {"no rank array", [](FriendsArgs& a) { a.with_rows = false; }, kInvalidArgument,
         "GetFriendsRankingImpl: exactly one of rankArray"},
        {"one row long", [&](FriendsArgs& a) { a.rank_size = 3 * row; }, kAlignment,
         "Invalid alignment for rankArray (got 384, expected 256 for non-A variant)"},
        {"option without includeSelf", [](FriendsArgs& a) { a.include_self = 0, a.with_option = true; },
         kInvalidArgument, "includeSelf is 0 but option struct is not null"},
        {"option of 16 bytes", [](FriendsArgs& a) { a.with_option = true, a.option.size = 16; }, kInvalidArgument,
         "Invalid size for option struct: 16"},
        {"start rank 0", [](FriendsArgs& a) { a.with_option = true, a.start = 0; }, kInvalidArgument,
         "startSerialRank must be 1 or higher"},
        {"arrayNum 101", [&](FriendsArgs& a) { a.n = 101, a.rank_size = 101 * row; }, kInvalidArgument,
         "arrayNum 101 exceeds max 100"},
        {"arrayNum 0", [](FriendsArgs& a) { a.n = 0, a.rank_size = 0; }, kInsufficient,
         "arrayNum must be greater than 0"},
        {"option of 24 bytes from rank 3", [](FriendsArgs& a) { a.with_option = true, a.start = 3; }, 2, ""},
    };
    FriendsArgs last{};
    RunCases<FriendsArgs>(FriendsArgs{req_, 1, true, 2 * row, 2}, cases, [&](FriendsArgs& a) {
        // The pointers must be set after RunCases made its copy; set in the defaults, they would
        // point to the defaults' start and hits.
        a.option.startSerialRank = &a.start;
        a.option.hits = &a.hits;
        const s32 code = BOUND(sceNpScoreGetFriendsRanking)(a.req, 1, a.include_self, a.with_rows ? rows.get() : nullptr,
                                                            a.rank_size, nullptr, 0, nullptr, 0, a.n, nullptr, nullptr,
                                                            a.with_option ? &a.option : nullptr);
        // Keeps the values of the final case, the successful one. Its option pointers still refer
        // to the finished call's arguments, so only plain members such as hits may be read later.
        last = a;
        return code;
    });
    // Friends by score: bob, carol, dave, erin, frank. From rank 3, two rows: the server was asked
    // for four and the game got the third and fourth.
    EXPECT_EQ(board_.LastFriendsRequest().max(), 4u);
    // Friend 3 comes first in the output: the rows before the start rank are dropped, not copied.
    EXPECT_STREQ(rows[0].npId.handle.data, "dave");
    EXPECT_STREQ(rows[1].npId.handle.data, "erin");
    EXPECT_EQ(last.hits, 2u);
    EXPECT_TRUE(rows.GuardsIntact());

    // Without an option the first page comes back, and the A form carries account ids.
    Buffer<OrbisNpScoreRankDataA> a_rows(3);
    // Here includeSelf is 0, which is allowed because no option is passed.
    EXPECT_EQ(BOUND(sceNpScoreGetFriendsRankingA)(req_, 1, 0, a_rows.get(), 3 * sizeof(OrbisNpScoreRankDataA),
                                                  nullptr, 0, nullptr, 0, 3, nullptr, nullptr, nullptr),
              3);
    // Without a start rank the page begins at 1, so the server is asked for just the three rows
    // that fit.
    EXPECT_EQ(board_.LastFriendsRequest().max(), 3u);
    EXPECT_STREQ(a_rows[0].onlineId.data, "bob");
    EXPECT_STREQ(a_rows[1].onlineId.data, "carol");
    EXPECT_EQ(a_rows[1].accountId, 0x5005u);
}

struct PlayerArgs {
    s32 req;
    u64 n;
    u64 id_size;
    u64 rank_size;
    bool with_ids = true;
    bool with_rows = true;
    u64 comment_size = 0;
    bool with_comments = false;
    void* option = nullptr;
};

TEST_F(ScoreExports, PlayerRankingsCheckTheirListsInTheirOwnOrder) {
    // 102 entries back the largest count tried, so even the refused calls point to real memory.
    std::vector<Libraries::Np::OrbisNpId> np_ids(102);
    std::vector<OrbisNpScoreNpIdPcId> np_pc_ids(102);
    std::vector<OrbisNpAccountId> accounts(102, 0x5005);
    std::vector<OrbisNpScoreAccountIdPcId> account_pc_ids(102);
    for (std::size_t i = 0; i < 102; ++i) {
        std::memcpy(np_ids[i].handle.data, "carol", 5);
        std::memcpy(np_pc_ids[i].npId.handle.data, "carol", 5);
        account_pc_ids[i].accountId = 0x5005;
    }
    // A 16-character online id is taken whole, its missing terminator never read.
    std::memcpy(np_ids[1].handle.data, "sixteencharsname", 16);
    // A reader that treated the id as a C string would run on into this 'Z' and send 17
    // characters.
    np_ids[1].handle.term = 'Z';
    Buffer<OrbisNpScorePlayerRankData> players(102);
    Buffer<OrbisNpScorePlayerRankDataA> players_a(102);
    Buffer<OrbisNpScoreComment> comments(102);
    int dummy = 0;
    const u64 np = sizeof(Libraries::Np::OrbisNpId);
    const u64 pr = sizeof(OrbisNpScorePlayerRankData);
    // Changes the count and both sizes together, so the sizes always fit and only the count can be
    // refused.
    const auto with_n = [](u64 n, u64 id, u64 rank) {
        return [=](PlayerArgs& a) { a.n = n, a.id_size = n * id, a.rank_size = n * rank; };
    };
    const std::vector<Case<PlayerArgs>> by_npid = {
        {"101 players", with_n(101, np, pr), 1, ""},
        {"102 players", with_n(102, np, pr), kTooManyNpIds, "Too many npIds requested: 102"},
        {"no rank array", [](PlayerArgs& a) { a.with_rows = false; }, kInsufficient,
         "insufficient argument: npIdArray="},
        {"rank array one row short", [&](PlayerArgs& a) { a.rank_size -= pr; }, kAlignment,
         "Invalid alignment: npIdArraySize=72, rankArraySize=136"},
        {"comments one row long", [](PlayerArgs& a) { a.with_comments = true, a.comment_size = 3 * 64; },
         kAlignment, "Invalid alignment: commentArraySize=192"},
        {"an option", [&](PlayerArgs& a) { a.option = &dummy; }, kInvalidArgument, "Invalid argument"},
        {"no players", with_n(0, np, pr), 0, ""},
    };
    // The defaults describe two players: 2 x 36 = 72 bytes of ids and 2 x 136 = 272 of rows. One
    // row less gives the 136 in the log line, and three comments make 192.
    RunCases<PlayerArgs>(PlayerArgs{req_, 2, 2 * np, 2 * pr}, by_npid, [&](PlayerArgs& a) {
        return BOUND(sceNpScoreGetRankingByNpId)(a.req, 1, a.with_ids ? np_ids.data() : nullptr, a.id_size,
                                                 a.with_rows ? players.get() : nullptr, a.rank_size,
                                                 a.with_comments ? comments.get() : nullptr, a.comment_size, nullptr,
                                                 0, a.n, nullptr, nullptr, a.option);
    });
    const u64 npc = sizeof(OrbisNpScoreNpIdPcId);
    // This form refuses an empty list, while the plain by-NpId form above returns 0 for it.
    const std::vector<Case<PlayerArgs>> by_npid_pcid = {
        {"arrayNum 0", with_n(0, npc, pr), kInsufficient, "insufficient argument: idArray="},
        {"102 players", with_n(102, npc, pr), kTooManyNpIds, "Too many npIds requested: 102"},
        {"an option", [&](PlayerArgs& a) { a.option = &dummy; }, kInvalidArgument,
         "Invalid argument: option must be NULL"},
        {"two players", nullptr, 1, ""},
    };
    RunCases<PlayerArgs>(PlayerArgs{req_, 2, 2 * npc, 2 * pr}, by_npid_pcid, [&](PlayerArgs& a) {
        return BOUND(sceNpScoreGetRankingByNpIdPcId)(a.req, 1, np_pc_ids.data(), a.id_size, players.get(),
                                                     a.rank_size, nullptr, 0, nullptr, 0, a.n, nullptr, nullptr,
                                                     a.option);
    });
    // The last case of the table is the successful one, so its rows are still in the buffer.
    EXPECT_STREQ(players[0].rankData.npId.handle.data, "carol");
    EXPECT_EQ(players[0].hasData, 1);
    // The first by-NpId command carried the 16-character online id whole.
    for (const RawFrame& f : server_.Requests()) {
        if (f.command == 36) {
            pelonet::GetScoreNpIdRequest sent;
            // Reads the frame as the score board does: the length at byte 12, the message from
            // byte 16.
            const std::uint32_t n = static_cast<std::uint32_t>(NpHandlerTest::ReadLe(f.payload, 12, 4));
            ASSERT_TRUE(sent.ParseFromString(f.payload.substr(16, n)));
            // The first accepted case asked for 101 players, and repeated names were sent as they
            // stood.
            ASSERT_EQ(sent.npids_size(), 101);
            EXPECT_EQ(sent.npids(1).npid(), "sixteencharsname");
            // Later commands of this number carry other lists, so only the first is examined.
            break;
        }
    }

    const u64 ac = sizeof(OrbisNpAccountId);
    const u64 pa = sizeof(OrbisNpScorePlayerRankDataA);
    // Here too many ids give the plain invalid argument code, unlike the by-NpId forms with their
    // own code.
    const std::vector<Case<PlayerArgs>> by_account = {
        {"102 players", with_n(102, ac, pa), kInvalidArgument, "Too many accountIds requested: 102"},
        {"arrayNum 0", with_n(0, ac, pa), kInsufficient, "Insufficient arguments: arrayNum=0"},
        {"ids one short", [&](PlayerArgs& a) { a.id_size -= ac; }, kAlignment,
         "Invalid alignment for accountIdArray: size 8 does not match expected 16"},
        {"rank array one long", [&](PlayerArgs& a) { a.rank_size += pa; }, kAlignment,
         "Invalid alignment for rankArray: size 456 does not match expected 304"},
        {"unknown request", [](PlayerArgs& a) { a.req = 777; }, kInvalidId, ""},
        {"two players", nullptr, 1, ""},
    };
    // Two accounts take 2 x 8 = 16 bytes and two rows 2 x 152 = 304. One id less leaves the 8 and
    // one row more the 456 in the log lines.
    RunCases<PlayerArgs>(PlayerArgs{req_, 2, 2 * ac, 2 * pa}, by_account, [&](PlayerArgs& a) {
        return BOUND(sceNpScoreGetRankingByAccountId)(a.req, 1, accounts.data(), a.id_size, players_a.get(),
                                                      a.rank_size, nullptr, 0, nullptr, 0, a.n, nullptr, nullptr,
                                                      a.option);
    });
    EXPECT_EQ(players_a[0].rankData.accountId, 0x5005u);
    // These pairs take 16 bytes each, so two need 32 and one too many makes 48.
    const u64 apc = sizeof(OrbisNpScoreAccountIdPcId);
    const std::vector<Case<PlayerArgs>> by_account_pcid = {
        {"ids one long", [&](PlayerArgs& a) { a.id_size += apc; }, kAlignment,
         "Invalid alignment for idArray: size 48 does not match expected 32"},
        {"no ids", [](PlayerArgs& a) { a.with_ids = false; }, kInsufficient, "idArray=0x0"},
        {"two players", nullptr, 1, ""},
    };
    RunCases<PlayerArgs>(PlayerArgs{req_, 2, 2 * apc, 2 * pa}, by_account_pcid, [&](PlayerArgs& a) {
        return BOUND(sceNpScoreGetRankingByAccountIdPcId)(a.req, 1, a.with_ids ? account_pc_ids.data() : nullptr,
                                                          a.id_size, players_a.get(), a.rank_size, nullptr, 0, nullptr,
                                                          0, a.n, nullptr, nullptr, a.option);
    });
    // An unknown request in the by-account readings logs nothing of its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(BOUND(sceNpScoreGetRankingByAccountIdAsync)(777, 1, accounts.data(), ac, players_a.get(), pa, nullptr,
                                                          0, nullptr, 0, 1, nullptr, nullptr, nullptr),
              kInvalidId);
    // The code alone tells the caller; the by-NpId style line for an unknown request must not
    // appear.
    EXPECT_FALSE(Has(testing::internal::GetCapturedStderr(), "invalid reqId"));
    // Checked once at the end, so it covers all calls that wrote into these buffers.
    EXPECT_TRUE(players.GuardsIntact() && players_a.GuardsIntact() && comments.GuardsIntact());
}

TEST_F(ScoreExports, CrossSaveStubsReturnZeroAndTouchNothing) {
    Buffer<OrbisNpScoreRankDataForCrossSave> rows(2);
    const u64 address = SymbolsResolver{}.Lookup(kq::ExportNid("sceNpScoreGetRankingByRangeForCrossSave").data());
    ASSERT_NE(address, 0u);
    using RangeStub = int (*)(s32, u32, u32, OrbisNpScoreRankDataForCrossSave*, u64, OrbisNpScoreComment*, u64,
                              OrbisNpScoreGameInfo*, u64, u64, OrbisRtcTick*, u32*, void*);
    int dummy = 0;
    testing::internal::CaptureStderr();
    // Start rank 0, a size of 5, 999 rows and an option are all values the working range export
    // refuses; the stub takes them and returns 0.
    EXPECT_EQ(reinterpret_cast<RangeStub>(address)(req_, 1, 0, rows.get(), 5, nullptr, 0, nullptr, 0, 999, nullptr,
                                                   nullptr, &dummy),
              0);
    EXPECT_TRUE(Has(testing::internal::GetCapturedStderr(), "(STUBBED) called reqId=" + std::to_string(req_) +
                                                               ", boardId=1, startSerialRank=0, rankArray="));
    // The fill and the guards are both whole, so the stub did not even clear the array as the
    // working export does.
    EXPECT_TRUE(rows.All(0x5A) && rows.GuardsIntact());
    EXPECT_TRUE(Commands().empty());
    s32 result = 0;
    EXPECT_EQ(sceNpScorePollAsync(req_, &result), 1); // never armed
}

// ---- The table and its entries ----

struct Expected {
    const char* name;
    const char* nid;
};

TEST(ScoreTable, RegistersFiftyOneRowsThenElevenCompatRowsWithTheConsolesNids) {
    // The order counts: row i of the table is compared with entry i here.
    static const Expected kMain[] = {
        {"sceNpScoreAbortRequest", "1i7kmKbX6hk"},
        {"sceNpScoreCensorComment", "2b3TI0mDYiI"},
        {"sceNpScoreCensorCommentAsync", "4eOvDyN-aZc"},
        {"sceNpScoreChangeModeForOtherSaveDataOwners", "dTXC+YcePtM"},
        {"sceNpScoreCreateNpTitleCtx", "KnNA1TEgtBI"},
        {"sceNpScoreCreateNpTitleCtxA", "GWnWQNXZH5M"},
        {"sceNpScoreCreateRequest", "gW8qyjYrUbk"},
        {"sceNpScoreCreateTitleCtx", "qW9M0bQ-Zx0"},
        {"sceNpScoreDeleteNpTitleCtx", "G0pE+RNCwfk"},
        {"sceNpScoreDeleteRequest", "dK8-SgYf6r4"},
        {"sceNpScoreGetBoardInfo", "LoVMVrijVOk"},
        {"sceNpScoreGetBoardInfoAsync", "Q0Avi9kebsY"},
        {"sceNpScoreGetFriendsRanking", "8kuIzUw6utQ"},
        {"sceNpScoreGetFriendsRankingA", "gMbOn+-6eXA"},
        {"sceNpScoreGetFriendsRankingAAsync", "6-G9OxL5DKg"},
        {"sceNpScoreGetFriendsRankingAsync", "7SuMUlN7Q6I"},
        {"sceNpScoreGetFriendsRankingForCrossSave", "AgcxgceaH8k"},
        {"sceNpScoreGetFriendsRankingForCrossSaveAsync", "m6F7sE1HQZU"},
        {"sceNpScoreGetGameData", "zKoVok6FFEI"},
        {"sceNpScoreGetGameDataAsync", "JjOFRVPdQWc"},
        {"sceNpScoreGetGameDataByAccountId", "Lmtc9GljeUA"},
        {"sceNpScoreGetGameDataByAccountIdAsync", "PP9jx8s0574"},
        {"sceNpScoreGetRankingByAccountId", "K9tlODTQx3c"},
        {"sceNpScoreGetRankingByAccountIdAsync", "dRszNNyGWkw"},
        {"sceNpScoreGetRankingByAccountIdForCrossSave", "3Ybj4E1qNtY"},
        {"sceNpScoreGetRankingByAccountIdForCrossSaveAsync", "Kc+3QK84AKM"},
        {"sceNpScoreGetRankingByAccountIdPcId", "wJPWycVGzrs"},
        {"sceNpScoreGetRankingByAccountIdPcIdAsync", "bFVjDgxFapc"},
        {"sceNpScoreGetRankingByAccountIdPcIdForCrossSave", "oXjVieH6ZGQ"},
        {"sceNpScoreGetRankingByAccountIdPcIdForCrossSaveAsync", "nXaF1Bxb-Nw"},
        {"sceNpScoreGetRankingByNpId", "9mZEgoiEq6Y"},
        {"sceNpScoreGetRankingByNpIdAsync", "Rd27dqUFZV8"},
        {"sceNpScoreGetRankingByNpIdPcId", "ETS-uM-vH9Q"},
        {"sceNpScoreGetRankingByNpIdPcIdAsync", "FsouSN0ykN8"},
        {"sceNpScoreGetRankingByRange", "KBHxDjyk-jA"},
        {"sceNpScoreGetRankingByRangeA", "MA9vSt7JImY"},
        {"sceNpScoreGetRankingByRangeAAsync", "y5ja7WI05rs"},
        {"sceNpScoreGetRankingByRangeAsync", "rShmqXHwoQE"},
        {"sceNpScoreGetRankingByRangeForCrossSave", "nRoYV2yeUuw"},
        {"sceNpScoreGetRankingByRangeForCrossSaveAsync", "AZ4eAlGDy-Q"},
        {"sceNpScorePollAsync", "m1DfNRstkSQ"},
        {"sceNpScoreRecordGameData", "bcoVwcBjQ9E"},
        {"sceNpScoreRecordGameDataAsync", "1gL5PwYzrrw"},
        {"sceNpScoreRecordScore", "zT0XBtgtOSI"},
        {"sceNpScoreRecordScoreAsync", "ANJssPz3mY0"},
        {"sceNpScoreSanitizeComment", "r4oAo9in0TA"},
        {"sceNpScoreSanitizeCommentAsync", "3UVqGJeDf30"},
        {"sceNpScoreSetPlayerCharacterId", "bygbKdHmjn4"},
        {"sceNpScoreSetThreadParam", "yxK68584JAU"},
        {"sceNpScoreSetTimeout", "S3xZj35v8Z8"},
        {"sceNpScoreWaitAsync", "fqk8SC63p1U"},
    };
    // Listed by name only, because a compat row must have the NID and the address of the main row
    // with the same name.
    static const char* const kCompat[] = {
        "sceNpScoreCreateNpTitleCtx",      "sceNpScoreGetFriendsRanking",    "sceNpScoreGetFriendsRankingAsync",
        "sceNpScoreGetGameData",           "sceNpScoreGetGameDataAsync",     "sceNpScoreGetRankingByNpId",
        "sceNpScoreGetRankingByNpIdAsync", "sceNpScoreGetRankingByNpIdPcId", "sceNpScoreGetRankingByNpIdPcIdAsync",
        "sceNpScoreGetRankingByRange",     "sceNpScoreGetRankingByRangeAsync",
    };
    SymbolsResolver sym;
    // The resolver may already hold rows from earlier registrations, so the ones added below are
    // read from this position on.
    const u32 first = sym.Size();
    // A version other than 0, so the check after RegisterLib cannot pass on the value the other
    // tests leave behind.
    Libraries::Kernel::SetCompiledSdkVersion(0x4508101);
    RegisterLib(&sym);
    EXPECT_EQ(FirmwareVersion(), 0x4508101);
    const std::vector<SymbolRecord> rows = sym.Rows(first);
    // Restores version 0 after the rows have been taken; this registers the table again, and those
    // rows are not part of the count.
    RegisterAt(0);
    // 51 main rows and 11 compat rows. An ASSERT, since the loops below index up to row 61.
    ASSERT_EQ(rows.size(), 62u);
    std::map<std::string, u64> address_of;
    for (std::size_t i = 0; i < 51; ++i) {
        SCOPED_TRACE(kMain[i].name);
        EXPECT_EQ(rows[i].nid, kMain[i].nid);
        EXPECT_EQ(rows[i].library, "libSceNpScore");
        EXPECT_EQ(rows[i].module, "libSceNpScore");
        EXPECT_NE(rows[i].address, 0u);
        address_of[kMain[i].name] = rows[i].address;
    }
    std::set<u64> distinct;
    for (std::size_t i = 0; i < 51; ++i) {
        distinct.insert(rows[i].address);
    }
    // A set drops repeats, so 51 means that no two names share an entry.
    EXPECT_EQ(distinct.size(), 51u);
    for (std::size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(kCompat[i]);
        const SymbolRecord& row = rows[51 + i];
        EXPECT_EQ(row.library, "libSceNpScoreCompat");
        EXPECT_EQ(row.module, "libSceNpScore");
        EXPECT_EQ(row.nid, std::string(kq::ExportNid(kCompat[i]).data()));
        // Both libraries lead to one function, so a fix or a change to an export reaches both
        // kinds of import.
        EXPECT_EQ(row.address, address_of[kCompat[i]]);
    }
    // Imports bind by NID alone: the compat and main imports of one NID meet the same entry.
    EXPECT_EQ(sym.Lookup("KBHxDjyk-jA"), address_of["sceNpScoreGetRankingByRange"]);
    // Names that differ by a single letter must not lead to the same entry.
    EXPECT_EQ(sym.Lookup("MA9vSt7JImY"), address_of["sceNpScoreGetRankingByRangeA"]);
}

// A 14-argument export as the entry adapter calls it: eight of its arguments come on the stack.
struct Seen {
    s32 req;
    u32 board;
    const void* ids;
    u64 id_size;
    void* rows;
    u64 row_size;
    void* comments;
    u64 comment_size;
    void* infos;
    u64 info_size;
    u64 n;
    void* date;
    u32* total;
    void* option;
};
// Global because the adapter is built from a plain function, which has no object to keep its
// arguments in.
Seen g_seen{};

// Has the same parameter list as sceNpScoreGetRankingByNpId, so the test may call its entry
// through that export's type.
s32 RecordArguments(s32 reqId, OrbisNpScoreBoardId boardId, const Libraries::Np::OrbisNpId* npIdArray,
                    u64 npIdArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                    OrbisNpScoreComment* commentArray, u64 commentArraySize, OrbisNpScoreGameInfo* infoArray,
                    u64 infoArraySize, u64 arrayNum, OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                    void* option) {
    g_seen = {reqId, boardId, npIdArray, npIdArraySize, rankArray, rankArraySize, commentArray, commentArraySize,
              infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord, option};
    // Returned to show that the result comes back through the adapter unchanged.
    return 1234;
}

s32 Throws(s32 reqId) {
    if (reqId == 1) {
        throw std::runtime_error("score table broke");
    }
    // An int is not a std::exception and has no message, which takes the adapter down its other
    // path.
    throw 7;
}

// Makes a recognisable pointer from a number. It is only passed on and compared, so it must never
// be read through.
template <typename T>
T* P(std::uintptr_t v) {
    return reinterpret_cast<T*>(v);
}

TEST(ScoreTable, TheEntryPassesFourteenArgumentsInOrderAndTurnsExceptionsIntoTheFailureCode) {
    const u64 address = reinterpret_cast<u64>(&Core::Loader::GuestEntry<&RecordArguments>::Call);
    const auto call = reinterpret_cast<decltype(&sceNpScoreGetRankingByNpId)>(address);
    // All fourteen values differ, so a swapped or shifted argument shows up by itself. The
    // negative request id also checks that the sign survives.
    EXPECT_EQ(call(-7, 0xB0A4D, P<const Libraries::Np::OrbisNpId>(0x1000), 3, P<OrbisNpScorePlayerRankData>(0x2000),
                   4, P<OrbisNpScoreComment>(0x3000), 5, P<OrbisNpScoreGameInfo>(0x4000), 6, 7, P<OrbisRtcTick>(0x5000),
                   P<u32>(0x6000), P<void>(0x7000)),
              1234);
    // The integers 3 to 7 and the pointers 0x1000 to 0x7000 alternate for most of the list, so a
    // slip by one position would put a size where a pointer belongs.
    EXPECT_EQ(g_seen.req, -7);
    EXPECT_EQ(g_seen.board, 0xB0A4Du);
    EXPECT_EQ(g_seen.ids, P<void>(0x1000));
    EXPECT_EQ(g_seen.id_size, 3u);
    EXPECT_EQ(g_seen.rows, P<void>(0x2000));
    EXPECT_EQ(g_seen.row_size, 4u);
    EXPECT_EQ(g_seen.comments, P<void>(0x3000));
    EXPECT_EQ(g_seen.comment_size, 5u);
    EXPECT_EQ(g_seen.infos, P<void>(0x4000));
    EXPECT_EQ(g_seen.info_size, 6u);
    EXPECT_EQ(g_seen.n, 7u);
    EXPECT_EQ(g_seen.date, P<void>(0x5000));
    EXPECT_EQ(g_seen.total, P<u32>(0x6000));
    EXPECT_EQ(g_seen.option, P<void>(0x7000));

    const auto thrower = &Core::Loader::GuestEntry<&Throws>::Call;
    testing::internal::CaptureStderr();
    // The exception must end inside the adapter: the caller gets this code as an ordinary return
    // value.
    EXPECT_EQ(static_cast<u32>(thrower(1)), 0x80020005u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "HLE: exception escaped from ")) << err;
    EXPECT_TRUE(Has(err, "Throws")) << err;
    EXPECT_TRUE(Has(err, ": score table broke\n")) << err;
    // A single newline means that the whole report is one log line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    testing::internal::CaptureStderr();
    // The thrown int gives the same code as the exception with a message.
    EXPECT_EQ(static_cast<u32>(thrower(2)), 0x80020005u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "Throws")) << err;
    // The report still names the function but has no text to add, and nothing of the first report
    // is carried over.
    EXPECT_FALSE(Has(err, ": score table broke")) << err;
}

} // namespace
} // namespace NpScoreOps
