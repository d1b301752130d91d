// libSceNpUtility in process: lookups through the real session handler signed in against a
// scripted game server on 127.0.0.1 with a directory of account names (and a reply it can hold),
// the word filter, the id, limit and timeout rules as tables, and the export table. The tables are
// process-wide: each case runs in its own process under ctest.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_utility/np_utility.h"
#include "np_game_server.h"
#include "np_utility_nids.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_utility_test {

using namespace Libraries::Np::NpUtility;
using Libraries::Np::NpHandler;
using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;
using NpHandlerTest::GameServer;

// The literals are above the s32 maximum, so the casts turn them into the negative values that the
// calls return.
constexpr s32 kNoSuchAccount = static_cast<s32>(0x8055081b);
constexpr s32 kSignedOut = static_cast<s32>(0x80550006);

// The length is bounded by the size of data, so a longer text is cut and a shorter one is followed
// by zero bytes. A text that fills data exactly has no terminator inside it.
OrbisNpOnlineId OnlineId(const char* text) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text, strnlen(text, sizeof(id.data)));
    return id;
}

/// The game server's directory of accounts; a reply to "holdme" waits until released.
class Directory {
public:
    // Installs the answer function, which captures this and therefore uses the mutex and flags of
    // this object. It has to run on another thread than the test body, because a held reply blocks
    // inside it while the test calls WaitHeld and Release.
    explicit Directory(GameServer& server) {
        server.SetAnswer([this](const PeloNetTest::RawFrame& frame) -> std::optional<std::string> {
            pelonet::LookupOnlineIdRequest request;
            // Only command 41 with a parsable request is answered from the directory; for anything
            // else the empty optional tells the server that there is no answer from here.
            if (frame.command != 41 || !request.ParseFromString(frame.Message())) {
                return std::nullopt;
            }
            if (request.npid() == "holdme") {
                // held_ is set before the wait, and the wait gives up the mutex, so WaitHeld can
                // see the flag and Release can set the other one. The 10 second cap lets the reply
                // go out even if a test ends early without calling Release.
                std::unique_lock lock{mutex_};
                held_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
            }
            // name -> (account, the name as the server reports it)
            static const std::map<std::string, std::pair<std::uint64_t, std::string>> kAccounts = {
                {"bob_runner", {4001, "bob_runner"}},
                {"holdme", {4002, "holdme"}},
                {"long_one", {4003, "a_very_long_name_x"}}};
            // Names outside the map, such as ghost_player, get result 26, which the lookup call
            // turns into kNoSuchAccount.
            const auto it = kAccounts.find(request.npid());
            if (it == kAccounts.end()) {
                return PeloNetTest::ReplyPayload(26); // NotFound
            }
            pelonet::LookupOnlineIdReply reply;
            reply.set_account_id(it->second.first);
            // The reported name can differ from the requested one: long_one comes back as an
            // 18-character name, which proves that the caller's buffer is filled from the reply
            // and not from the request.
            reply.set_npid(it->second.second);
            return PeloNetTest::ReplyPayload(0, reply.SerializeAsString());
        });
    }
    // Returns true once a "holdme" request has reached the server, or false after 10 seconds.
    // Tests call it before they abort, poll or delete, so that the lookup is known to be in
    // flight.
    bool WaitHeld() {
        std::unique_lock lock{mutex_};
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    // released_ is never reset, so a later "holdme" request in the same test would be answered
    // without waiting.
    void Release() {
        std::scoped_lock lock{mutex_};
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
};

/// Signs user 1 ("alice") in through the process's session handler.
void SignIn(const GameServer& server) {
    ::setenv("KQ_PELONET_NPID", "alice", 1);
    ::setenv("KQ_PELONET_PASSWORD", "pw-secret", 1);
    ::setenv("KQ_ONLINE", "1", 1);
    ::setenv("KQ_PELONET_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    // The environment and the game info are set before Initialize, and the assertion right after
    // it requires the sign-in to be complete when Initialize returns.
    PeloNetTest::FillGameInfo();
    NpHandler::GetInstance().Initialize();
    ASSERT_TRUE(NpHandler::GetInstance().IsPsnSignedIn(1));
}

TEST(NpLookup, LookupsAgainstTheServersDirectory) {
    GameServer server;
    Directory directory(server);
    SignIn(server);
    // The exact ids 1 here and below hold only in a fresh process, as the id counters are shared
    // by the whole process.
    const s32 ctx = sceNpLookupCreateTitleCtxA(1);
    ASSERT_EQ(ctx, 1);

    const s32 sync = sceNpLookupCreateRequest(ctx);
    ASSERT_EQ(sync, 1);
    OrbisNpId found;
    // The fill pattern makes bytes that the call leaves alone visible: after a success the rest of
    // the structure must be zero, not 0x5A.
    std::memset(&found, 0x5A, sizeof(found));
    const OrbisNpOnlineId bob = OnlineId("bob_runner");
    ASSERT_EQ(sceNpLookupNpId(sync, &bob, &found, nullptr), 0);
    EXPECT_STREQ(found.handle.data, "bob_runner");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&found);
    // Starts at index 10, the first byte after the name, and so covers the terminator and all the
    // fields behind handle.data.
    for (std::size_t i = std::strlen("bob_runner"); i < sizeof(found); ++i) {
        EXPECT_EQ(bytes[i], 0) << "only handle.data is set; byte " << i;
    }
    // The request stays used up even though its lookup has finished, which is why each of the
    // following cases creates a new one.
    EXPECT_EQ(sceNpLookupNpId(sync, &bob, &found, nullptr), kNpLookupErrorBusy) << "a request serves one lookup";

    // A server answer longer than 16 characters is cut to 16.
    const s32 longer = sceNpLookupCreateRequest(ctx);
    const OrbisNpOnlineId long_id = OnlineId("long_one");
    ASSERT_EQ(sceNpLookupNpId(longer, &long_id, &found, nullptr), 0);
    // All 16 bytes of data are taken by the name, so the string is built with an explicit length;
    // the terminating zero sits in handle.term.
    EXPECT_EQ(std::string(found.handle.data, 16), "a_very_long_name");
    EXPECT_EQ(found.handle.term, 0);

    // Unknown: 0x8055081b and the buffer stays as it was.
    const s32 unknown = sceNpLookupCreateRequest(ctx);
    // Filled again because the earlier lookups wrote to found; bytes still points at it, so its
    // first and last byte show whether the failed call wrote anything.
    std::memset(&found, 0x5A, sizeof(found));
    const OrbisNpOnlineId ghost = OnlineId("ghost_player");
    EXPECT_EQ(sceNpLookupNpId(unknown, &ghost, &found, nullptr), kNoSuchAccount);
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[sizeof(found) - 1], 0x5A);

    // A first byte NUL completes at once.
    const s32 empty = sceNpLookupCreateRequest(ctx);
    const OrbisNpOnlineId none{};
    EXPECT_EQ(sceNpLookupNpId(empty, &none, &found, nullptr), kNoSuchAccount);

    // Asynchronous: poll 1 while the held reply is out, then 0 with the outcome.
    const s32 async = sceNpLookupCreateAsyncRequest(ctx, nullptr);
    const OrbisNpOnlineId held = OnlineId("holdme");
    OrbisNpId async_found{};
    // For an asynchronous request 0 only means that the lookup was started; the outcome comes
    // through poll or wait.
    ASSERT_EQ(sceNpLookupNpId(async, &held, &async_found, nullptr), 0);
    ASSERT_TRUE(directory.WaitHeld());
    // A value no call here returns, so the check after the poll shows that a pending request
    // leaves the result alone.
    s32 result = 0x7777;
    EXPECT_EQ(sceNpLookupPollAsync(async, &result), 1);
    EXPECT_EQ(result, 0x7777);
    directory.Release();
    // The return value is the status of the wait itself and result is the outcome of the lookup.
    // Waiting doesn't use the outcome up: the polls after it still deliver it.
    ASSERT_EQ(sceNpLookupWaitAsync(async, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sceNpLookupPollAsync(async, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(async_found.handle.data, "holdme");
    // A null result pointer is accepted here, whereas the word filter's poll refuses it with
    // kNpLookupErrorInvalidArgument.
    EXPECT_EQ(sceNpLookupPollAsync(async, nullptr), 0);

    // A context made from an NpId no user has looks up as user -1: signed out.
    OrbisNpId stranger{};
    std::strcpy(stranger.handle.data, "stranger");
    const s32 foreign = sceNpLookupCreateTitleCtx(&stranger);
    const s32 foreign_req = sceNpLookupCreateRequest(foreign);
    EXPECT_EQ(sceNpLookupNpId(foreign_req, &bob, &found, nullptr), kSignedOut);
}

TEST(NpLookup, AbortAndDeleteWhileASynchronousLookupWaitsAndTheLateReplyTouchesNothing) {
    GameServer server;
    Directory directory(server);
    SignIn(server);
    const s32 ctx = sceNpLookupCreateTitleCtxA(1);
    const s32 req = sceNpLookupCreateRequest(ctx);
    // The game's buffer alone on a page that becomes unreachable once the game let go of it.
    const long page = ::sysconf(_SC_PAGESIZE);
    // mprotect works on whole pages, so the buffer gets a mapping of its own; revoking access to a
    // stack variable would hit unrelated data too.
    void* mapping = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* buffer = static_cast<OrbisNpId*>(mapping);
    const OrbisNpOnlineId held = OnlineId("holdme");
    // The request was made with sceNpLookupCreateRequest, so the call blocks its thread until the
    // reply or an abort; it has to run beside the test thread.
    std::future<s32> waiter =
        std::async(std::launch::async, [&] { return sceNpLookupNpId(req, &held, buffer, nullptr); });
    ASSERT_TRUE(directory.WaitHeld());
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "still waiting";
    EXPECT_EQ(sceNpLookupAbortRequest(req), 0);
    // get() returns only when the lookup call has ended, so no thread is still inside it with the
    // buffer when the page is locked further down.
    EXPECT_EQ(waiter.get(), kNpLookupErrorAborted);
    EXPECT_EQ(sceNpLookupDeleteRequest(req), 0);
    s32 result = 0;
    EXPECT_EQ(sceNpLookupPollAsync(req, &result), kNpLookupErrorInvalidId);
    EXPECT_EQ(sceNpLookupDeleteRequest(req), kNpLookupErrorInvalidId);
    // Access must be gone before the reply is released: a late write into the buffer then kills
    // the process with a fault instead of passing unnoticed.
    ASSERT_EQ(::mprotect(mapping, static_cast<size_t>(page), PROT_NONE), 0);
    directory.Release();
    // Replies come in order: once this lookup is answered, the held one was routed and dropped.
    const s32 after = sceNpLookupCreateRequest(ctx);
    const OrbisNpOnlineId bob = OnlineId("bob_runner");
    OrbisNpId found{};
    EXPECT_EQ(sceNpLookupNpId(after, &bob, &found, nullptr), 0);
    ::munmap(mapping, static_cast<size_t>(page));
}

// Waits until the thread `tid` (once set) is asleep, as a thread blocked in a wait is.
bool WaitUntilSleeping(const std::atomic<pid_t>& tid) {
    // Polls every 5 ms for at most 10 seconds, so a thread that never goes to sleep gives false
    // and not a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // 0 means that the thread has not yet stored its id, so there is no stat entry to read.
        if (const pid_t id = tid.load(); id != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The state follows the parenthesised command name.
            const size_t close = text.rfind(')');
            // The size check also covers an empty text, which is what remains when the stat file
            // cannot be opened. 'S' is the kernel's letter for an interruptible sleep.
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Two kinds of waiters hang on one context: a synchronous lookup whose reply is held back, and a
// wait on an asynchronous request for which no lookup was ever started. Deleting the context must
// end both with the aborted code.
TEST(NpLookup, DeletingTheTitleContextWakesAllItsWaiters) {
    GameServer server;
    Directory directory(server);
    SignIn(server);
    const s32 ctx = sceNpLookupCreateTitleCtxA(1);
    const s32 sync = sceNpLookupCreateRequest(ctx);
    const s32 idle = sceNpLookupCreateAsyncRequest(ctx, nullptr);
    const OrbisNpOnlineId held = OnlineId("holdme");
    OrbisNpId buffer{};
    std::future<s32> lookup =
        std::async(std::launch::async, [&] { return sceNpLookupNpId(sync, &held, &buffer, nullptr); });
    std::atomic<pid_t> waiter_tid{0};
    std::future<s32> wait = std::async(std::launch::async, [&] {
        // Stored before the wait begins, so the test can watch this thread; gettid gives the
        // kernel's thread id, which is also the directory name under /proc/self/task.
        waiter_tid = gettid();
        s32 result = 0;
        const s32 code = sceNpLookupWaitAsync(idle, &result);
        // Passes on the outcome if the wait succeeded and otherwise the wait's own error, so a
        // wait that found no request would show up as kNpLookupErrorInvalidId.
        return code == 0 ? result : code;
    });
    ASSERT_TRUE(directory.WaitHeld());
    // The context is deleted only once the waiter sleeps inside the wait: a wait begun after the
    // deletion would find no request.
    ASSERT_TRUE(WaitUntilSleeping(waiter_tid));
    EXPECT_EQ(sceNpLookupDeleteTitleCtx(ctx), 0);
    EXPECT_EQ(lookup.get(), kNpLookupErrorAborted);
    EXPECT_EQ(wait.get(), kNpLookupErrorAborted);
    // The request id is gone together with its context, without a delete call of its own.
    EXPECT_EQ(sceNpLookupAbortRequest(sync), kNpLookupErrorInvalidId);
    EXPECT_EQ(sceNpLookupDeleteTitleCtx(ctx), kNpLookupErrorInvalidId);
    // Frees the answer function, which would otherwise sit in its wait until the 10 seconds are
    // over.
    directory.Release();
}

// SignIn is not called, so user 1 has no session. Creating the context and the request needs none;
// only the lookup reports it.
TEST(NpLookup, WithoutAServerALookupEndsSignedOut) {
    const s32 ctx = sceNpLookupCreateTitleCtxA(1);
    const s32 req = sceNpLookupCreateRequest(ctx);
    const OrbisNpOnlineId bob = OnlineId("bob_runner");
    OrbisNpId found{};
    EXPECT_EQ(sceNpLookupNpId(req, &bob, &found, nullptr), kSignedOut);
}

// Fills both tables up to their limit of 32 and then checks which error wins when several apply.
// Contexts and requests count their ids separately, each from 1.
TEST(NpLookup, IdsLimitsAndTimeoutChecks) {
    std::vector<s32> ctxs;
    for (int i = 0; i < 32; ++i) {
        ctxs.push_back(sceNpLookupCreateTitleCtxA(1));
        ASSERT_EQ(ctxs.back(), i + 1);
    }
    EXPECT_EQ(sceNpLookupCreateTitleCtxA(1), kNpLookupErrorTooMany);
    OrbisNpId self{};
    // The variant that takes an NpId shares the limit with the one that takes a user id.
    EXPECT_EQ(sceNpLookupCreateTitleCtx(&self), kNpLookupErrorTooMany);
    // ctxs[5] is id 6. Its deletion makes room for one more context, which gets 33 and not the
    // freed 6.
    EXPECT_EQ(sceNpLookupDeleteTitleCtx(ctxs[5]), 0);
    EXPECT_EQ(sceNpLookupCreateTitleCtxA(1), 33) << "ids are never reused";
    // The table is full again at this point, so this also shows that the null check comes before
    // the limit.
    EXPECT_EQ(sceNpLookupCreateTitleCtx(nullptr), kNpLookupErrorNullPointer);
    std::vector<s32> reqs;
    for (int i = 0; i < 32; ++i) {
        reqs.push_back(sceNpLookupCreateRequest(1));
        ASSERT_EQ(reqs.back(), i + 1);
    }
    EXPECT_EQ(sceNpLookupCreateRequest(1), kNpLookupErrorTooMany);
    // The request table is full, yet the unknown context is what gets reported.
    EXPECT_EQ(sceNpLookupCreateRequest(999), kNpLookupErrorInvalidId) << "the context is checked first";
    const OrbisNpOnlineId bob = OnlineId("bob_runner");
    OrbisNpId found{};
    int value = 0;
    struct Case {
        const char* what;
        s32 got;
        s32 code;
    };
    // Aborted before any lookup; the table below then uses this request, and the poll at the end
    // reads its outcome.
    EXPECT_EQ(sceNpLookupAbortRequest(reqs[1]), 0);
    // The calls run while the array is being initialized, from top to bottom, so their order
    // counts; the loop afterwards only compares. Ids 1 and 2 name a context as well as a request
    // here, while 500 names neither. The timeout rows sit on the boundaries: resolveTimeout is
    // refused at 999999 and taken at 1000000, connTimeout is refused at 9999999, and recvTimeout
    // is taken at 10000000. Zeros in all fields are refused too.
    const Case cases[] = {
        {"option set", sceNpLookupNpId(reqs[0], &bob, &found, &value), kNpLookupErrorInvalidArgument},
        {"no online id", sceNpLookupNpId(reqs[0], nullptr, &found, nullptr), kNpLookupErrorNullPointer},
        {"unknown request", sceNpLookupNpId(999, &bob, &found, nullptr), kNpLookupErrorInvalidId},
        {"aborted before the lookup", sceNpLookupNpId(reqs[1], &bob, &found, nullptr), kNpLookupErrorAborted},
        {"resolveTimeout 999999", sceNpLookupSetTimeout(1, 0, 999999, 0, 0, 0), kNpLookupErrorInvalidArgument},
        {"resolveTimeout 1000000", sceNpLookupSetTimeout(2, 0, 1000000, 0, 0, 0), 0},
        {"all zero", sceNpLookupSetTimeout(2, 0, 0, 0, 0, 0), kNpLookupErrorInvalidArgument},
        {"negative retry", sceNpLookupSetTimeout(2, -1, 0, 0, 0, 0), kNpLookupErrorInvalidArgument},
        {"connTimeout 9999999", sceNpLookupSetTimeout(2, 1, 0, 9999999, 0, 0), kNpLookupErrorInvalidArgument},
        {"recvTimeout 10000000", sceNpLookupSetTimeout(2, 0, 0, 0, 0, 10000000), 0},
        {"neither context nor request", sceNpLookupSetTimeout(500, 1, 0, 0, 0, 0), kNpLookupErrorInvalidId},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.code) << c.what;
    }
    s32 result = 0;
    // The request was created as a synchronous one, and polling it still works; the word filter
    // refuses the same with kNpLookupErrorInvalidId.
    EXPECT_EQ(sceNpLookupPollAsync(reqs[1], &result), 0);
    EXPECT_EQ(result, kNpLookupErrorAborted);
}

TEST(NpLookup, AWaitWithoutAnAnswerEndsAtTheRecordedTimeout) {
    const s32 ctx = sceNpLookupCreateTitleCtxA(1);
    // Set on the title context, inherited by the request created under it afterwards.
    ASSERT_EQ(sceNpLookupSetTimeout(ctx, 0, 1000000, 0, 0, 0), 0);
    // No lookup is started on this request, so nothing but the timeout can end the wait.
    const s32 req = sceNpLookupCreateAsyncRequest(ctx, nullptr);
    const auto start = std::chrono::steady_clock::now();
    s32 result = 0;
    // Running into the timeout is not an error of the wait: it returns 0 and puts the timeout code
    // in result, where later polls find it as well.
    ASSERT_EQ(sceNpLookupWaitAsync(req, &result), 0);
    EXPECT_EQ(result, kNpRequestTimedOut);
    // The bound is a little under the one second that was set, to leave room for timer precision;
    // no upper bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(sceNpLookupPollAsync(req, &result), 0);
    EXPECT_EQ(result, kNpRequestTimedOut);
    // Without recorded timeouts the limit is 20 seconds, and a record with only the first field
    // set keeps that default. With 1000000 and 30000000 the limit is 30 seconds, so the values are
    // not added up to 31.
    EXPECT_EQ(WaitLimit(std::nullopt), std::chrono::seconds(20));
    EXPECT_EQ(WaitLimit(LookupTimeouts{1, 0, 0, 0, 0}), std::chrono::seconds(20));
    EXPECT_EQ(WaitLimit(LookupTimeouts{0, 1000000, 0, 0, 30000000}), std::chrono::seconds(30));
}

// No sign-in takes place: the filter copies the comment and completes the request within the call.
// The rest checks how requests are used up, refused, aborted and deleted.
TEST(NpWordFilter, EveryCommentPassesUnchangedAndTheBookkeepingHolds) {
    const s32 ctx = sceNpWordFilterCreateTitleCtxA(1);
    ASSERT_EQ(ctx, kFirstWordFilterCtxId);
    // The first field is checked when a request is created: 24 is accepted and 16 is refused.
    const OrbisNpWordFilterCreateAsyncRequestParameter param{24, 0, 0, {}};
    const OrbisNpWordFilterCreateAsyncRequestParameter small{16, 0, 0, {}};
    EXPECT_EQ(sceNpWordFilterCreateAsyncRequest(ctx, &small), kNpLookupErrorInvalidArgument);
    const s32 async = sceNpWordFilterCreateAsyncRequest(ctx, &param);
    ASSERT_EQ(async, kFirstWordFilterReqId) << "the refused create made nothing";
    const std::string comment(1024, 'x');
    // Larger than the 1025 bytes that may be written, 1024 characters and the terminator, so that
    // the first '#' behind them reveals an overrun.
    std::vector<char> out(1100, '#');
    ASSERT_EQ(sceNpWordFilterSanitizeComment(async, comment.c_str(), out.data(), nullptr), 0);
    EXPECT_EQ(std::string(out.data()), comment);
    EXPECT_EQ(out[1024], '\0');
    EXPECT_EQ(out[1025], '#') << "1025 bytes written";
    s32 result = 0x7777;
    // The very first poll already finds the request finished, with no wait in between.
    EXPECT_EQ(sceNpWordFilterPollAsync(async, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sceNpWordFilterSanitizeComment(async, "again", out.data(), nullptr), kNpLookupErrorBusy);

    const s32 sync = sceNpWordFilterCreateRequest(ctx);
    // One character above the longest comment that is accepted.
    const std::string too_long(1025, 'y');
    std::vector<char> untouched(1100, '#');
    struct Case {
        const char* what;
        s32 got;
        s32 code;
    };
    int option = 0;
    // The order matters here as well. The first five calls on sync are refused, and the later
    // "censor" row still returns 0 on the same request, so a refused call doesn't use a request
    // up.
    const Case cases[] = {
        {"1025 bytes", sceNpWordFilterSanitizeComment(sync, too_long.c_str(), untouched.data(), nullptr),
         kNpLookupErrorInvalidArgument},
        {"censor 1025 bytes", sceNpWordFilterCensorComment(sync, too_long.c_str(), nullptr),
         kNpLookupErrorInvalidArgument},
        {"option", sceNpWordFilterCensorComment(sync, "hi", &option), kNpLookupErrorInvalidArgument},
        {"no comment", sceNpWordFilterCensorComment(sync, nullptr, nullptr), kNpLookupErrorNullPointer},
        {"no output", sceNpWordFilterSanitizeComment(sync, "hi", nullptr, nullptr), kNpLookupErrorNullPointer},
        {"poll a sync request", sceNpWordFilterPollAsync(sync, &result), kNpLookupErrorInvalidId},
        {"wait a sync request", sceNpWordFilterWaitAsync(sync, &result), kNpLookupErrorInvalidId},
        {"poll without output", sceNpWordFilterPollAsync(async, nullptr), kNpLookupErrorInvalidArgument},
        {"censor", sceNpWordFilterCensorComment(sync, "any words at all", nullptr), 0},
        {"unknown request", sceNpWordFilterCensorComment(12345, "hi", nullptr), kNpLookupErrorInvalidId},
        {"timeout 999999", sceNpWordFilterSetTimeout(ctx, 0, 999999, 0, 0, 0), kNpLookupErrorInvalidArgument},
        {"timeout on the context", sceNpWordFilterSetTimeout(ctx, 0, 1000000, 0, 0, 0), 0},
        {"create under an unknown context", sceNpWordFilterCreateRequest(77), kNpLookupErrorInvalidId},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.code) << c.what;
    }
    // The refused 1025-byte comment left the output buffer as it was.
    EXPECT_EQ(untouched[0], '#');

    // An abort before the first use is remembered: the comment call returns the aborted code, and
    // the poll itself succeeds and delivers that code as the outcome.
    const s32 aborted = sceNpWordFilterCreateAsyncRequest(ctx, &param);
    EXPECT_EQ(sceNpWordFilterAbortRequest(aborted), 0);
    EXPECT_EQ(sceNpWordFilterCensorComment(aborted, "hi", nullptr), kNpLookupErrorAborted);
    EXPECT_EQ(sceNpWordFilterPollAsync(aborted, &result), 0);
    EXPECT_EQ(result, kNpLookupErrorAborted);

    // A wait on an unused request is released by a delete from another thread.
    const s32 unused = sceNpWordFilterCreateAsyncRequest(ctx, &param);
    std::future<s32> wait = std::async(std::launch::async, [&] {
        s32 r = 0;
        // An error from the wait itself is turned into 0, so the aborted code expected below can
        // only have come through r.
        return sceNpWordFilterWaitAsync(unused, &r) == 0 ? r : 0;
    });
    // Besides showing that the wait blocks, the 50 ms give the other thread time to enter it
    // before the request is deleted.
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(sceNpWordFilterDeleteRequest(unused), 0);
    EXPECT_EQ(wait.get(), kNpLookupErrorAborted);
    EXPECT_EQ(sceNpWordFilterDeleteTitleCtx(ctx), 0);
    // sync was never deleted by itself; it went away with its context.
    EXPECT_EQ(sceNpWordFilterCensorComment(sync, "hi", nullptr), kNpLookupErrorInvalidId);
}

TEST(NpUtilityExports, TheRowsTheirNidsAndTheStubs) {
    Core::Loader::SymbolsResolver sym;
    // Taken before the registration, so that Rows returns just what RegisterLib adds.
    const u32 first = sym.Size();
    RegisterLib(&sym);
    const auto rows = sym.Rows(first);
    // 98 rows belong to the main library and 3 to the compat library; the two loops below rely on
    // this order.
    ASSERT_EQ(rows.size(), 101u);
    std::map<std::string, std::string> listed;
    // Checks each listed NID against the one ExportNid gives for its name, and builds the reverse
    // map that turns a row's NID back into a name.
    for (const auto& [name, nid] : kNpUtilityNids) {
        listed[nid] = name;
        EXPECT_STREQ(kq::ExportNid(name).data(), nid) << name;
    }
    std::string previous;
    for (std::size_t i = 0; i < 98; ++i) {
        EXPECT_EQ(rows[i].library, "libSceNpUtility");
        // Must stop the test on a miss, because operator[] below would insert an empty name for an
        // unknown NID.
        ASSERT_TRUE(listed.contains(rows[i].nid)) << rows[i].nid;
        // The comparison is strict, so a name registered twice in a row fails too; the first row
        // is compared with the empty string.
        EXPECT_LT(previous, listed[rows[i].nid]) << "ascending names";
        previous = listed[rows[i].nid];
    }
    for (std::size_t i = 98; i < 101; ++i) {
        EXPECT_EQ(rows[i].library, "libSceNpUtilityCompat");
        // Looking the NID up has to give the same function as the compat row, whichever library's
        // row the resolver finds.
        EXPECT_EQ(rows[i].address, sym.Lookup(rows[i].nid)) << rows[i].nid;
    }
    EXPECT_EQ(rows[99].nid, "T6tnM1Uti4g");
    // The compat rows differ in library name but still belong to the same module.
    for (const auto& row : rows) {
        EXPECT_EQ(row.module, "libSceNpUtility");
    }
    // A stub called as the game calls it, with output arguments between guard bytes.
    using Stub = s32 (*)(void*, void*, s32);
    const auto stub = reinterpret_cast<Stub>(sym.Lookup(kq::ExportNid("sceNpServiceCheckerIntGetAvailability").data()));
    // An assertion, since calling through a null pointer would crash the test program.
    ASSERT_NE(stub, nullptr);
    // The two pointers lie at offsets 16 and 32 of 64 bytes. The stub must return 0 and leave
    // every byte at 0xCD, so a write through either argument or just beside it is noticed.
    std::uint8_t guarded[64];
    std::memset(guarded, 0xCD, sizeof(guarded));
    EXPECT_EQ(stub(guarded + 16, guarded + 32, 5), 0);
    for (const std::uint8_t b : guarded) {
        ASSERT_EQ(b, 0xCD);
    }
}

} // namespace np_utility_test
