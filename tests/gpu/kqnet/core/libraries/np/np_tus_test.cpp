// libSceNpTus's request model and the NP session's title-storage senders and replies, with the real
// protocol client against a scripted game server on 127.0.0.1 that keeps title storage in memory.
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_tus/np_tus.h"
#include "kq_test_paths.h"
#include "np_handler_fixture.h"
#include "np_protoc.h"
#include "np_tus_storage.h"

namespace NpHandlerTest {
namespace np_tus_test {

using namespace Libraries::Np::NpTus;
using testing::HasSubstr;

// An operation that gets no reply ends with one of these two codes as its result. The abort code
// belongs to the community errors and the timeout code to the HTTP errors, so a check on one
// family alone would miss the other.
constexpr s32 kAborted = ORBIS_NP_COMMUNITY_ERROR_ABORTED;
constexpr s32 kTimeout = ORBIS_HTTP_ERROR_TIMEOUT;
// The account id the scripted server gives an account: 0x5000 plus the name's length.
constexpr u64 AccountOf(const char* npid) {
    // The result is 0x5005 for "alice" and 0x5003 for "bob". Names of equal length share an
    // account id, as "alice" and "carol" do, so two players who must differ within one test need
    // names of different lengths.
    return 0x5000 + std::char_traits<char>::length(npid);
}

// Joins the handler from the base fixture to the free sceNpTus functions and gives the tests short
// forms of the common operations. Title contexts made through NewCtx are remembered and deleted at
// the end, which also erases their requests.
class TusTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // The free functions take no handler argument, so they need this one installed before a
        // test calls them. TearDown takes it out again before the base fixture is torn down, so
        // that no pointer to it stays behind.
        SetHandlerForTesting(handler_.get());
    }
    void TearDown() override {
        for (const s32 id : ctxs_) {
            sceNpTusDeleteNpTitleCtx(id);
        }
        // One test shortens the timeout to 300 ms. The setting is not part of the fixture object,
        // so without this reset the short limit would carry over to later tests in the same
        // process.
        SetTimeoutForTesting(kDefaultTusTimeout);
        SetHandlerForTesting(nullptr);
        HandlerTest::TearDown();
    }

    // Connects local user 1, the user id that the direct sender calls and the A forms in these
    // tests pass. A failed ASSERT_TRUE leaves only this helper, so the calling test goes on with
    // its next line.
    void SignIn(GameServer& server, const std::string& npid) {
        ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", server.port(), npid, "pw-secret", ""));
    }
    // Returns the id or the error code unchanged, so a test can check a refusal through the same
    // helper. Only positive values are remembered for TearDown, since error codes are not ids.
    s32 NewCtx(const std::string& npid) {
        Libraries::Np::OrbisNpId id{};
        // The id starts zeroed and at most 16 bytes are copied. A shorter name therefore ends in a
        // zero byte, while a 16-character name fills the whole data field and relies on the
        // separate term field after it.
        std::memcpy(id.handle.data, npid.data(), std::min<std::size_t>(npid.size(), 16));
        const s32 ctx = sceNpTusCreateNpTitleCtx(0, &id);
        if (ctx > 0) {
            ctxs_.push_back(ctx);
        }
        return ctx;
    }
    /// The one parked operation's completion object.
    std::shared_ptr<TusRequestCtx> ParkedCtx() {
        // The lock is held until the pointer has been copied. The result is null when no operation
        // or more than one is parked. The shared pointer keeps the completion object readable even
        // after its request id has been deleted.
        auto lock = handler_->LockPendingTus();
        return handler_->m_pending_tus.size() == 1 ? handler_->m_pending_tus.begin()->second.req : nullptr;
    }
    std::size_t Parked() {
        auto lock = handler_->LockPendingTus();
        return handler_->m_pending_tus.size();
    }
    /// GetMultiSlotVariable of the context's own user through the common shape.
    s32 GetVariables(s32 req, std::vector<int> slots, OrbisNpTusVariable* rows, u64 n) {
        // The returned value is only the start code: 0 means the operation is under way, and its
        // row count or error comes later through WaitSync, poll or wait. The slots are captured by
        // copy, but rows is a plain pointer, so the buffer has to outlive the operation. A null
        // NpId makes the owner the context's own user.
        return RunTusOperation(req, [=](auto& h, const TusTarget& t, auto ctx) {
            const TusOwner owner = OwnerOfNpId(nullptr, t);
            return h.TusGetMultiSlotVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId,
                                             owner.virtualUser, slots, rows, n, ctx, nullptr, owner.accountId,
                                             nullptr);
        });
    }
    // Here the caller names the owner, so a test can aim a write at another player by online id or
    // by account id. As with GetVariables, the returned value is the start code and not the
    // server's verdict.
    s32 SetVariables(s32 req, const TusOwner& owner, std::vector<int> slots, std::vector<long long> values) {
        return RunTusOperation(req, [=](auto& h, const TusTarget& t, auto ctx) {
            return h.TusSetMultiSlotVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId,
                                             owner.virtualUser, slots, values, ctx, owner.accountId);
        });
    }

    std::vector<s32> ctxs_;
};

// Leaves out frames with command 13, so that the rest can be matched by position with the senders
// called, or be expected empty when all of them refused.
std::vector<RawFrame> TusFrames(GameServer& server) {
    std::vector<RawFrame> out;
    for (const RawFrame& f : server.Requests()) {
        if (f.command != 13) {
            out.push_back(f);
        }
    }
    return out;
}

std::string MessageOf(const RawFrame& frame) {
    // A payload is a 12-byte communication id, a 4-byte little-endian length and then the message,
    // which puts the length at offset 12 and the message at 16. The frame must hold at least 16
    // bytes, because substr throws when its start lies past the end.
    return frame.payload.substr(16, ReadLe(frame.payload, 12, 4));
}

// ---- Title contexts and requests ----

TEST_F(TusTest, TablesHoldTheirLimitsAndIdsAreNeverReused) {
    GameServer server;
    SignIn(server, "alice");
    // The test compares absolute ids, so it needs id counters that are still at their start.
    const s32 first = sceNpTusCreateNpTitleCtxA(0, 1);
    ASSERT_EQ(first, 1);
    ctxs_.push_back(first);
    EXPECT_EQ(sceNpTusCreateRequest(first), 1);
    // With the first context this makes 32, holding ids 1 to 32. The next creation is refused, and
    // NewCtx does not remember the error code it gets back.
    for (int i = 1; i < 32; ++i) {
        ASSERT_GT(NewCtx("alice"), 0);
    }
    EXPECT_EQ(NewCtx("alice"), ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS);
    for (int i = 1; i < 256; ++i) {
        ASSERT_GT(sceNpTusCreateRequest(first), 0);
    }
    EXPECT_EQ(sceNpTusCreateRequest(first), ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS);
    EXPECT_EQ(sceNpTusDeleteRequest(7), 0);
    // Requests 1 to 256 filled the table and number 7 was just removed. The new one gets 257 and
    // not 7, which also shows that the refused creation before it used up no id.
    EXPECT_EQ(sceNpTusCreateRequest(first), 257);
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(ctxs_.back()), 0);
    ctxs_.pop_back();
    // The same holds for contexts: number 32 was deleted, the refused attempt took no number, and
    // the next id is 33.
    EXPECT_EQ(NewCtx("alice"), 33);
    // Deleting the context erases its requests.
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(first), 0);
    ctxs_.erase(ctxs_.begin());
    s32 result = 0;
    // Request 1 belonged to the deleted context, so poll no longer knows it.
    EXPECT_EQ(sceNpTusPollAsync(1, &result), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
}

// Each call breaks one rule or more, and the code returned tells which check ran first. A null
// NpId with a bad label reports the missing argument, and only a present NpId lets the label be
// judged.
TEST_F(TusTest, CreationChecksTheirArgumentsInOrder) {
    Libraries::Np::OrbisNpId id{};
    // One capture spans all the refusals below, and the log lines are checked together after it
    // ends. Calls made outside this span would not show up in the text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(0xFFFFFFFFu, nullptr), ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT);
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(0xFFFFFFFFu, &id), ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpTssCreateNpTitleCtx(0xFFFFFFFFu, &id), ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    // Nobody signed in: the A forms give the signed-out code.
    EXPECT_EQ(sceNpTusCreateNpTitleCtxA(0, 1), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(sceNpTssCreateNpTitleCtxA(0, 1), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(999), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpTusCreateRequest(999), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpTusDeleteRequest(999), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpTusAbortRequest(999), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpTusPollAsync(999, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(sceNpTusWaitAsync(999, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    // A synchronous operation on an unknown request fails at once and never waits.
    EXPECT_EQ(WaitSync(999, GetVariables(999, {1}, nullptr, 0)), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    for (const auto stub : {&sceNpTusChangeModeForOtherSaveDataOwners, &sceNpTusCreateTitleCtx,
                            &sceNpTusSetThreadParam, &sceNpTusSetTimeout}) {
        EXPECT_EQ(stub(), 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("npId is null"));
    EXPECT_THAT(log, HasSubstr("Invalid serviceLabel 4294967295"));
    EXPECT_THAT(log, HasSubstr("redirecting to sceNpTusCreateNpTitleCtx"));
    EXPECT_THAT(log, HasSubstr("Invalid ctxId 999"));
    EXPECT_THAT(log, HasSubstr("Invalid libCtxId 999"));
    EXPECT_THAT(log, HasSubstr("Invalid requestId 999"));
    EXPECT_THAT(log, HasSubstr("(STUBBED) called"));
    // Label 0 is accepted, and an NpId of no local user runs with user id -1: its sender refuses.
    const s32 ctx = NewCtx("stranger");
    ASSERT_GT(ctx, 0);
    // The request itself is valid, so the sender's refusal is reported twice: as the start code,
    // and as the result of a request that now counts as finished. Poll therefore returns 0 and
    // writes the signed-out code.
    const s32 req = sceNpTusCreateRequest(ctx);
    EXPECT_EQ(GetVariables(req, {1}, nullptr, 0), ORBIS_NP_ERROR_SIGNED_OUT);
    s32 result = 0;
    EXPECT_EQ(sceNpTusPollAsync(req, &result), 0);
    EXPECT_EQ(result, ORBIS_NP_ERROR_SIGNED_OUT);
}

TEST_F(TusTest, PollWaitAbortDeleteAndTimeoutFollowTheRequestsStates) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    // Short enough to let the unanswered steps run into it, yet the answered step also has to get
    // its reply within these 300 ms.
    SetTimeoutForTesting(std::chrono::milliseconds(300));
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    OrbisNpTusVariable rows[2]{};
    struct Step {
        const char* what;
        std::function<s32()> action;
        s32 code;
        s32 poll;     // what poll returns afterwards
        s32 result;   // what poll writes (when it returns 0)
    };
    // Any value that no operation gives will do. It shows that poll leaves the output alone while
    // it returns 1, as it does for a request that is fresh or still running.
    const s32 untouched = 77;
    s32 wait_result = 0;
    // The steps share one request and each starts from the state the last one left, so their order
    // matters. Two rows read give the result 2, for example, and the abort that follows keeps that
    // 2 because the operation had already finished.
    const Step steps[] = {
        {"fresh poll", [] { return 0; }, 0, 1, untouched},
        {"fresh wait", [&] { return sceNpTusWaitAsync(req, &wait_result); }, ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT,
         1, untouched},
        {"fresh abort", [&] { return sceNpTusAbortRequest(req); }, 0, 1, untouched},
        {"held operation", [&] {
             // While hold is set the storage sends no reply, so the operation starts with 0 and
             // stays unfinished until something other than the server ends it.
             storage.hold = true;
             return GetVariables(req, {1, 2}, rows, 2);
         }, 0, 1, untouched},
        {"abort it", [&] { return sceNpTusAbortRequest(req); }, 0, 0, kAborted},
        {"abort again", [&] { return sceNpTusAbortRequest(req); }, 0, 0, kAborted},
        {"answered operation", [&] {
             // The request still carries the abort code from the step before. Starting a new
             // operation replaces it, so an aborted request can be used again.
             storage.hold = false;
             return WaitSync(req, GetVariables(req, {1, 2}, rows, 2));
         }, 2, 0, 2},
        {"abort a finished one", [&] { return sceNpTusAbortRequest(req); }, 0, 0, 2},
        {"unanswered operation waited on", [&] {
             storage.hold = true;
             return WaitSync(req, GetVariables(req, {1}, rows, 1));
         }, kTimeout, 0, kTimeout},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.action(), step.code) << step.what;
        s32 result = untouched;
        EXPECT_EQ(sceNpTusPollAsync(req, &result), step.poll) << step.what;
        EXPECT_EQ(result, step.result) << step.what;
    }
    // A timed-out operation is no longer parked; polling past the deadline expires a parked one.
    EXPECT_EQ(Parked(), 0u);
    // The hold from the last step is still in force, so this operation stays parked with nobody
    // waiting on it.
    EXPECT_EQ(GetVariables(req, {1}, rows, 1), 0);
    EXPECT_EQ(Parked(), 1u);
    // 350 ms lies past the 300 ms limit. No waiter is there to notice the deadline, so the poll
    // below has to expire the operation itself, log it and take it out of the parked ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    testing::internal::CaptureStderr();
    s32 result = 0;
    EXPECT_EQ(sceNpTusPollAsync(req, &result), 0);
    EXPECT_EQ(result, kTimeout);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("request timed out after 300 ms"));
    EXPECT_EQ(Parked(), 0u);
    // Deleting a running request completes it for its waiter and erases the id.
    EXPECT_EQ(GetVariables(req, {1}, rows, 1), 0);
    // The wait runs on its own thread because the test thread must delete the request meanwhile.
    // Nothing orders the two, which is why both outcomes are accepted below.
    auto waiter = std::async(std::launch::async, [&] {
        s32 r = 0;
        const s32 code = sceNpTusWaitAsync(req, &r);
        return std::make_pair(code, r);
    });
    // Taken before the deletion, since afterwards the id leads nowhere and the result could be
    // read only through this pointer.
    const auto running = ParkedCtx();
    EXPECT_EQ(sceNpTusDeleteRequest(req), 0);
    EXPECT_EQ(running->result, kAborted);
    const auto [code, r] = waiter.get();
    // The waiter either slept already (aborted) or came after the deletion (no such id).
    EXPECT_TRUE((code == 0 && r == kAborted) || code == ORBIS_NP_COMMUNITY_ERROR_INVALID_ID) << code << " " << r;
    EXPECT_EQ(sceNpTusPollAsync(req, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    EXPECT_EQ(Parked(), 0u);
}

TEST_F(TusTest, ANewOperationEndsTheOneStillRunningAndItsLateReplyWritesNothing) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    // Slot 1 holds 5, so a buffer that was written can be told from one that still holds its
    // initial 0.
    storage.SetVariable(AccountOf("alice"), 1, {5, 0, 9, AccountOf("alice")});
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    storage.hold = true;
    OrbisNpTusVariable first[1]{};
    EXPECT_EQ(GetVariables(req, {1}, first, 1), 0);
    const auto running = ParkedCtx();
    ASSERT_NE(running, nullptr);
    storage.hold = false;
    OrbisNpTusVariable second[1]{};
    // Uses the same request while the first operation is parked. Starting the second one finishes
    // the first with the abort code, and only the second gets the row count of 1.
    EXPECT_EQ(WaitSync(req, GetVariables(req, {1}, second, 1)), 1);
    EXPECT_EQ(running->result, kAborted);
    EXPECT_EQ(second[0].variable, 5);
    // The first operation was taken back before its reply could be routed: its buffer stays as it was.
    EXPECT_EQ(first[0].variable, 0);
    EXPECT_EQ(Parked(), 0u);
}

// ---- Senders ----

TEST_F(TusTest, EverySenderQueuesItsCommunicationIdLengthAndGoldenMessage) {
    GameServer server;
    SignIn(server, "alice");
    // One completion object serves all the senders, which are called directly and not through a
    // request. No answer is set on the server, and the test looks only at what was sent.
    auto ctx = std::make_shared<TusRequestCtx>();
    auto& h = *handler_;
    OrbisNpTusVariable var[2]{};
    OrbisNpTusVariableA var_a[2]{};
    OrbisNpTusDataStatus status[2]{};
    OrbisNpTusDataStatusA status_a[2]{};
    OrbisNpTssDataStatus tss{};
    std::uint8_t data[32];
    u64 length = 0;
    u32 hits = 0;
    const std::vector<u8> blob = {'d', 'a', 't', 'a'};
    const std::vector<u8> info = {'i'};
    // The owner rule: the own npid in another letter case, another player, a virtual user (whatever
    // account it names), an account id.
    EXPECT_EQ(h.TusSetData(1, 1, "ALICE", "", 0, 3, blob, info, true, 0x5003, "bob", true, 77, ctx), 0);
    // The calls from TusSetData onwards follow the order of their command numbers, 201 to 214. The
    // frame checks below depend on this, so a call moved or added here also needs its place in the
    // type list and the golden file.
    EXPECT_EQ(h.TusGetData(1, 1, "bob", "", 0, 4, status_a, 100, data, sizeof(data), 8, ctx, nullptr, nullptr), 0);
    EXPECT_EQ(h.TusSetMultiSlotVariable(1, 1, "", "npc_01", {1, 2, 300}, {-1, 5, 1LL << 40}, ctx, 0x5003), 0);
    EXPECT_EQ(h.TusGetMultiSlotVariable(1, 1, "", "", {1, 2}, var, 2, ctx, nullptr, 0x5003, nullptr), 0);
    EXPECT_EQ(h.TusAddAndGetVariable(1, 1, "alice", "", 0, 5, -3, false, 0, "", true, 99, var, nullptr, ctx, nullptr),
              0);
    EXPECT_EQ(h.TusGetMultiSlotDataStatus(1, 1, "carol", "", 0, {7}, status, nullptr, 1, ctx, nullptr), 0);
    EXPECT_EQ(h.TusGetMultiUserDataStatus(1, 1, 2, {"bob", "carol"}, {}, {0x5003}, nullptr, status_a, 2, ctx,
                                          nullptr),
              0);
    EXPECT_EQ(h.TusGetFriendsDataStatus(1, 1, 2, true, 1, 10, status, nullptr, 2, ctx, 4, &hits, nullptr), 0);
    EXPECT_EQ(h.TusDeleteMultiSlotData(1, 1, "Alice", "", 0, {1, 2}, ctx), 0);
    EXPECT_EQ(h.TusGetMultiUserVariable(1, 1, 6, {"bob"}, {"npc_01"}, {}, nullptr, var_a, 2, ctx, nullptr), 0);
    EXPECT_EQ(h.TusTryAndSetVariable(1, 1, "", "", 0, 8, 2, 10, true, -7, true, 0x5005, "", false, 0, var, nullptr,
                                     ctx, nullptr),
              0);
    EXPECT_EQ(h.TusGetFriendsVariable(1, 1, 9, false, 0, 3, var, nullptr, 2, ctx, 0, &hits, nullptr), 0);
    EXPECT_EQ(h.TusDeleteMultiSlotVariable(1, 1, "bob", "", 0x5003, {4}, ctx), 0);
    EXPECT_EQ(h.TssGetData(1, 1, 3, true, 16, true, 31, false, 0, 0, &tss, data, sizeof(data), ctx, &length), 0);
    EXPECT_EQ(h.TssGetData(1, 1, 4, false, 0, false, 0, true, 1, 555, &tss, data, sizeof(data), ctx, &length), 0);
    // Command 214 is sent last and twice, so once its second frame has arrived the earlier ones
    // are there too.
    ASSERT_TRUE(server.WaitForRequests(214, 2));
    const auto frames = TusFrames(server);
    ASSERT_EQ(frames.size(), 15u);
    const char* types[] = {"TusSetDataRequest",
                           "TusGetDataRequest",
                           "TusSetMultiSlotVariableRequest",
                           "TusGetMultiSlotVariableRequest",
                           "TusAddAndGetVariableRequest",
                           "TusGetMultiSlotDataStatusRequest",
                           "TusGetMultiUserDataStatusRequest",
                           "TusGetFriendsDataStatusRequest",
                           "TusDeleteMultiSlotDataRequest",
                           "TusGetMultiUserVariableRequest",
                           "TusTryAndSetVariableRequest",
                           "TusGetFriendsVariableRequest",
                           "TusDeleteMultiSlotVariableRequest",
                           "TssGetDataRequest",
                           "TssGetDataRequest"};
    std::string decoded;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const RawFrame& f = frames[i];
        // Index 0 gives 201 and index 13 gives 214. Index 14 is the second title small storage
        // read and repeats 214, where the sum would give 215.
        const std::uint16_t command = i < 14 ? static_cast<std::uint16_t>(201 + i) : 214;
        EXPECT_EQ(f.command, command) << i;
        ASSERT_GE(f.payload.size(), 16u) << i;
        EXPECT_EQ(f.payload.substr(0, 12), "NPWR00002_00") << i;
        const std::size_t n = ReadLe(f.payload, 12, 4);
        // Nothing follows the message.
        EXPECT_EQ(f.payload.size(), 16 + n) << i;
        // Each message is decoded to text under a heading with its command and type. The golden
        // file must hold the same headings in the same order, because the whole text is compared
        // at once.
        decoded += std::string("# ") + std::to_string(command) + " " + types[i] + "\n" +
                   Protoc(types[i], MessageOf(f));
    }
    // Slot ids and values are packed; a negative value travels as a ten-byte varint.
    EXPECT_NE(MessageOf(frames[2]).find("\x12\x04\x01\x02\xac\x02"), std::string::npos);
    // The tag 0x1a is field 3 with a length-delimited body, and 0x11 gives that body 17 bytes: ten
    // for -1, one for 5 and six for 1 << 40. In the same way, slot 300 takes the two bytes ac 02
    // in the check before this one.
    EXPECT_NE(MessageOf(frames[2]).find("\x1a\x11\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x05"), std::string::npos);
    std::ifstream golden(KQ_SOURCE_DIR "/tests/gpu/kqnet/core/libraries/np/golden/np_tus_payloads.txt");
    const std::string expected{std::istreambuf_iterator<char>(golden), {}};
    EXPECT_EQ(decoded, expected) << decoded;
    // All 15 operations are still parked, as none of them was answered.
    EXPECT_EQ(Parked(), 15u);
    EXPECT_EQ(Libraries::Np::BuildTusPayload("NPWR00001_00", "xyz"),
              (std::vector<u8>{'N', 'P', 'W', 'R', '0', '0', '0', '0', '1', '_', '0', '0', 3, 0, 0, 0, 'x', 'y', 'z'}));
}

// The refusals come in turn: no client at all, a client but no communication id, and a client
// whose login is gone. Each stage puts right what stopped the one before, so that the next check
// is the one that answers.
TEST_F(TusTest, SendersRefuseWithoutAClientALoginOrACommunicationId) {
    auto ctx = std::make_shared<TusRequestCtx>();
    EXPECT_EQ(handler_->TusDeleteMultiSlotVariable(1, 0, "alice", "", 0, {1}, ctx), ORBIS_NP_ERROR_SIGNED_OUT);
    GameServer server;
    SignIn(server, "alice");
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds.clear();
    EXPECT_EQ(handler_->TusDeleteMultiSlotVariable(1, 0, "alice", "", 0, {1}, ctx),
              ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Parked(), 0u);
    // The list belongs to a process-wide singleton. Left empty, it would make the last sender fail
    // for want of a communication id, and the lost login would not be tested.
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds = {"NPWR00001_00"};
    // A client that lost its login sends no write.
    const auto client = handler_->GetClient(1);
    server.DropAll();
    ASSERT_TRUE(Eventually([&] { return !client->IsAuthenticated(); }));
    EXPECT_EQ(handler_->TusSetMultiSlotVariable(1, 0, "alice", "", {1}, {1}, ctx, 0),
              ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN);
    EXPECT_EQ(Parked(), 0u);
    // Called directly, a refusing sender only returns its code and leaves the completion object
    // without a result.
    EXPECT_FALSE(ctx->HasResult());
    EXPECT_TRUE(TusFrames(server).empty());
}

// ---- Against the storage ----

TEST_F(TusTest, OwnVariablesAreSetAndReadAndAnotherPlayersAreRefused) {
    TusStorage storage;
    storage.AddAccount("bob", AccountOf("bob"));
    storage.SetVariable(AccountOf("bob"), 1, {40, 0, 3, AccountOf("bob")});
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    // The owner is written in capitals and still counts as the signed-in player, so the write is
    // accepted. A write completes with 0, not with the number of slots.
    EXPECT_EQ(WaitSync(req, SetVariables(req, TusOwner{"ALICE", "", 0}, {1, 2, 3}, {10, -20, 1LL << 40})), 0);
    OrbisNpTusVariable rows[4]{};
    // Rows come back in the order asked for, not in slot order: slot 3 is first with 1 << 40, then
    // slot 1 with 10. Slot 9 was never set but still gets a row and is counted, with hasData at 0.
    EXPECT_EQ(WaitSync(req, GetVariables(req, {3, 1, 9}, rows, 4)), 3);
    EXPECT_EQ(rows[0].variable, 1LL << 40);
    EXPECT_EQ(rows[1].variable, 10);
    EXPECT_EQ(rows[0].hasData, 1);
    EXPECT_EQ(rows[2].hasData, 0);
    EXPECT_STREQ(rows[1].ownerId.handle.data, "alice");
    EXPECT_STREQ(rows[1].lastChangedAuthorId.handle.data, "alice");
    EXPECT_EQ(rows[1].ownerAccountId, AccountOf("alice"));
    EXPECT_EQ(rows[3].variable, 0); // no fourth row came
    // A write naming another player's account, and one naming him by online id, are refused.
    EXPECT_EQ(WaitSync(req, SetVariables(req, TusOwner{"", "", static_cast<s64>(AccountOf("bob"))}, {1}, {999})),
              ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN);
    EXPECT_EQ(WaitSync(req, SetVariables(req, TusOwner{"bob", "", 0}, {1}, {999})),
              ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN);
    // Read straight from the storage, to show that the refused writes did not change the value
    // behind the error codes.
    EXPECT_EQ(storage.VariableOf(AccountOf("bob"), 1)->value, 40);
    // An owner the server does not know.
    EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                  return h.TusGetMultiSlotVariable(t.userId, 0, "nobody", "", {1}, rows, 1, ctx, nullptr, 0, nullptr);
              })),
              ORBIS_NP_COMMUNITY_SERVER_ERROR_USER_PROFILE_NOT_FOUND);
}

TEST_F(TusTest, DataAndStatusRepliesFollowOffsetsCapsAndTheInfoLimit) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    std::vector<u8> stored(1000);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<u8>(i * 7);
    }
    // The info is longer than the 384 bytes a status record reports, so the replies below have to
    // cut it.
    const std::vector<u8> info(500, 'I');
    EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                  return h.TusSetData(t.userId, 0, "alice", "", 0, 2, stored, info, false, 0, "", false, 0, ctx);
              })),
              0);
    struct Case {
        u64 offset;
        u64 cap;
        u64 status_cap;
        s32 result;
        std::size_t status_bytes;
    };
    // Of 1000 stored bytes, offset 900 leaves 100, offset 0 is held to the buffer's 512, offset
    // 1000 leaves none and 999 leaves one. For the status record a cap of 100 writes 100 bytes, a
    // cap of 0 means the whole 528, and 600 is brought down to 528.
    for (const Case& c : {Case{900, 512, 100, 100, 100}, Case{0, 512, 0, 512, 528}, Case{1000, 512, 600, 0, 528},
                          Case{999, 512, 528, 1, 528}}) {
        // The buffers are larger than what may be written and filled with 0xEE, so the first byte
        // past the expected end shows any overrun.
        std::vector<u8> out(600, 0xEE);
        std::vector<u8> status(sizeof(OrbisNpTusDataStatusA) + 8, 0xEE);
        auto* row = reinterpret_cast<OrbisNpTusDataStatusA*>(status.data());
        EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                      return h.TusGetData(t.userId, 0, "alice", "", 0, 2, row, c.status_cap, out.data(), c.cap,
                                          c.offset, ctx, nullptr, nullptr);
                  })),
                  c.result)
            << c.offset;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.result, stored.begin() + c.offset)) << c.offset;
        EXPECT_EQ(out[c.result], 0xEE) << c.offset;
        // The record is written up to the cap the game gave, not a byte further.
        EXPECT_NE(status[c.status_bytes - 1], 0xEE) << c.offset;
        EXPECT_EQ(status[c.status_bytes], 0xEE) << c.offset;
        // With a cap of 100 the record is cut short, so its fields are read only when all 528
        // bytes were written. dataSize is the stored size of 1000 whatever the offset, and data
        // points at the game's buffer only if bytes were delivered.
        if (c.status_bytes == 528) {
            EXPECT_EQ(row->dataSize, 1000u);
            EXPECT_EQ(row->info.size, 384u);
            EXPECT_EQ(row->data, c.result > 0 ? static_cast<void*>(out.data()) : nullptr) << c.offset;
            EXPECT_EQ(row->ownerAccountId, AccountOf("alice"));
        }
    }
}

TEST_F(TusTest, RepliesKeepSixteenCharacterIdsCutRowsAndCountHits) {
    // Exactly 16 characters, the full width of an online id's data field, which leaves no room in
    // it for a terminator.
    constexpr const char* kLong = "sixteen_chars_ab";
    TusStorage storage;
    GameServer server{ServerOptions{.account = kLong}};
    server.SetAnswer(storage.For(kLong, AccountOf(kLong)));
    SignIn(server, kLong);
    const s32 req = sceNpTusCreateRequest(NewCtx(kLong));
    EXPECT_EQ(WaitSync(req, SetVariables(req, TusOwner{kLong, "", 0}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6})), 0);
    // Six variables asked for, four rows given: four are filled, the guard row stays.
    OrbisNpTusVariable plain[5]{};
    plain[4].variable = -99;
    EXPECT_EQ(WaitSync(req, GetVariables(req, {1, 2, 3, 4, 5, 6}, plain, 4)), 4);
    EXPECT_EQ(std::string(plain[3].ownerId.handle.data, 16), kLong);
    EXPECT_EQ(plain[3].ownerId.handle.term, 0);
    EXPECT_EQ(plain[3].variable, 4);
    EXPECT_EQ(plain[4].variable, -99);
    // The A form of the rows goes in through its own parameter while the plain one is null. The
    // result is 1 because one slot was asked for, although there is room for two rows.
    OrbisNpTusVariableA a_rows[2]{};
    EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                  return h.TusGetMultiSlotVariable(t.userId, 0, kLong, "", {2}, nullptr, 2, ctx, a_rows, 0, nullptr);
              })),
              1);
    EXPECT_EQ(std::string(a_rows[0].ownerId.data, 16), kLong);
    EXPECT_EQ(std::string(a_rows[0].lastChangedAuthorId.data, 16), kLong);
    // Friends: the reply's total, or its row count when the total is 0.
    for (const u32 total : {0u, 17u}) {
        pelonet::TusDataStatusResponse resp;
        // Three friends are sent but the game has room for two. The operation's result counts the
        // rows written, 2, while hits reports how many there are: 3 from the rows when the total
        // is 0, otherwise the total of 17.
        for (int i = 0; i < 3; ++i) {
            resp.add_statuses()->set_ownernpid("friend" + std::to_string(i));
        }
        resp.set_total(total);
        storage.RawNext(208, Blob(resp.SerializeAsString()));
        OrbisNpTusDataStatus rows[2]{};
        u32 hits = 0;
        EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                      return h.TusGetFriendsDataStatus(t.userId, 0, 1, true, 0, 2, rows, nullptr, 2, ctx, 0, &hits,
                                                       nullptr);
                  })),
                  2);
        EXPECT_EQ(hits, total == 0 ? 3u : 17u);
        EXPECT_STREQ(rows[1].ownerId.handle.data, "friend1");
    }
}

TEST_F(TusTest, ServerErrorsAndMalformedBodiesGiveTheirCodes) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    OrbisNpTusVariable rows[2]{};
    // Compares with a value that slot 1 never holds in this test, neither at first with 0 nor
    // later with 7. Left to the storage itself, the call therefore fails its condition, and the
    // cases below replace that answer with their own.
    const auto try_set = [&] {
        return WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
            return h.TusTryAndSetVariable(t.userId, 0, "alice", "", 0, 1, 1, 5, true, 3, false, 0, "", false, 0,
                                          rows, nullptr, ctx, nullptr);
        }));
    };
    // The stored value (0) is not the one compared with: the condition fails on the server.
    EXPECT_EQ(try_set(), ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED);
    struct Case {
        std::uint8_t error;
        std::optional<std::string> body;
        s32 code;
    };
    // An error number without a mapping, here 5, becomes a bad response. So do the three broken
    // bodies: two bytes where a four-byte length belongs, a length of 50 with only five bytes
    // after it, and a length of 3 that fits but whose bytes do not parse as a message.
    const Case cases[] = {
        {23, {}, ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN},
        {24, {}, ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR},
        {26, {}, ORBIS_NP_COMMUNITY_SERVER_ERROR_USER_PROFILE_NOT_FOUND},
        {32, {}, ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED},
        {5, {}, ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE},
        {0, std::string("\x01\x00", 2), ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE},
        {0, Le(50, 4) + "short", ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE},
        {0, Le(3, 4) + "\xff\xff\xff", ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        // A case with a body sends it as it stands and its error number goes unused. A case
        // without one makes the storage fail with that number.
        if (c.body) {
            storage.RawNext(211, *c.body);
        } else {
            storage.FailNext(211, c.error);
        }
        EXPECT_EQ(try_set(), c.code) << int(c.error);
    }
    // Add-and-get completes with 0 and writes its row.
    EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                  return h.TusAddAndGetVariable(t.userId, 0, "alice", "", 0, 1, 7, false, 0, "", false, 0, rows,
                                                nullptr, ctx, nullptr);
              })),
              0);
    // The slot was unset and counted as 0, so adding 7 gives 7. The failed conditional writes
    // before this left nothing in it.
    EXPECT_EQ(rows[0].variable, 7);
    EXPECT_EQ(try_set(), ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED);
    // A title small storage read: the data, its status and its content length.
    OrbisNpTssDataStatus tss{};
    // The read asks for 4 bytes of a 10-byte slot, so the status is Partial. Both lengths report
    // the full 10 and not the 4 bytes copied, which lets a caller see how much there is.
    char data[8]{};
    u64 length = 0;
    EXPECT_EQ(WaitSync(req, RunTusOperation(req, [&](auto& h, const TusTarget& t, auto ctx) {
                  return h.TssGetData(t.userId, 0, 3, true, 4, false, 0, false, 0, 0, &tss, data, 4, ctx, &length);
              })),
              0);
    EXPECT_EQ(std::string(data, 4), "slot");
    EXPECT_EQ(tss.status, OrbisNpTssStatus::Partial);
    EXPECT_EQ(tss.contentLength, 10u);
    EXPECT_EQ(tss.modified.tick, 1003u);
    EXPECT_EQ(length, 10u);
}

// ---- Races ----

TEST_F(TusTest, AbortRacingAReplyNeverLeavesWritesBehind) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    storage.SetVariable(AccountOf("alice"), 1, {42, 0, 1, AccountOf("alice")});
    const s32 req = sceNpTusCreateRequest(NewCtx("alice"));
    // Reply and abort are not ordered, so either may win in a round. Repeating gives both a
    // chance, and the checks hold for each outcome.
    for (int round = 0; round < 20; ++round) {
        std::vector<OrbisNpTusVariable> rows(1);
        ASSERT_EQ(GetVariables(req, {1}, rows.data(), 1), 0);
        EXPECT_EQ(sceNpTusAbortRequest(req), 0);
        s32 result = 0;
        // The request is finished by now in either case, so the wait returns at once with the
        // result that won: the abort code, or 1 for the one row.
        ASSERT_EQ(sceNpTusWaitAsync(req, &result), 0);
        // Once the abort returned, the rows are either complete or untouched.
        const OrbisNpTusVariable snapshot = rows[0];
        EXPECT_TRUE(result == kAborted || result == 1) << result;
        if (result == kAborted) {
            // Gives a late reply time to arrive. The row is then compared with the copy taken
            // right after the abort, so that a write made after the abort had returned would show.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(std::memcmp(&snapshot, rows.data(), sizeof(snapshot)), 0);
        } else {
            EXPECT_EQ(rows[0].variable, 42);
        }
    }
}

TEST_F(TusTest, DeletionRacingAnOperationThatAttachesLeavesNothingDangling) {
    TusStorage storage;
    GameServer server;
    server.SetAnswer(storage.For("alice", AccountOf("alice")));
    SignIn(server, "alice");
    const s32 ctx = NewCtx("alice");
    for (int round = 0; round < 20; ++round) {
        // Each round needs a new request, because the deletion at its end removes the id for good.
        const s32 req = sceNpTusCreateRequest(ctx);
        OrbisNpTusVariable rows[1]{};
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        // The thread reports itself ready and then spins until released, so that thread start-up
        // time does not decide the race. It starts the operation if it comes first, or finds the
        // id gone if the deletion does.
        std::thread op([&] {
            ready = true;
            while (!go) {
            }
            const s32 code = GetVariables(req, {1}, rows, 1);
            EXPECT_TRUE(code == 0 || code == ORBIS_NP_COMMUNITY_ERROR_INVALID_ID) << code;
        });
        while (!ready) {
        }
        go = true;
        // Spreads the deletion over the operation's steps from one round to the next.
        for (volatile int spin = 0; spin < round * 2000; ++spin) {
        }
        EXPECT_EQ(sceNpTusDeleteRequest(req), 0);
        // The thread uses rows and the flags of this round, so it has to end before they go out of
        // scope.
        op.join();
        // Whatever was parked ends when its reply comes; the id is gone.
        EXPECT_EQ(sceNpTusPollAsync(req, nullptr), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    }
    // An operation may still be parked after its request was deleted, until the reply comes, so
    // the count is polled until it reaches zero and not read just once.
    EXPECT_TRUE(Eventually([&] { return Parked() == 0; }));
}

} // namespace np_tus_test
} // namespace NpHandlerTest
