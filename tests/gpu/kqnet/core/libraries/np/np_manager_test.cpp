// libSceNpManager in process: the state events from the real session handler signed in against a
// scripted game server on 127.0.0.1, delivered to C callbacks standing in for the game; the request
// table as one state machine; the SDK rules of the account queries; profile parsing; game presence
// and the export table. The NpManager state is process-wide: each case runs in its own process
// under ctest, and the case that reads the values before start-up comes first in this file.
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_manager.h"
#include "kqnet_settings.h"
#include "np_game_server.h"
#include "runtime_nid.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqnet.h"

namespace np_manager_test {

using namespace Libraries::Np::NpManager;
using Libraries::Np::NpHandler;
using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;

// The zeroed struct plus a copy bounded by the field size means a short text ends in zeros:
// "alice" copies 5 bytes and the rest of data stays 0. A text as long as the field fills it with
// no terminator inside data.
OrbisNpOnlineId OnlineId(const char* text) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text, strnlen(text, sizeof(id.data)));
    return id;
}

// The "game": C callbacks that record what they were given and on which thread.
struct Call {
    // Also tells which enum the number in state came from, since the two kinds of state share one
    // field.
    char kind; // 'P' plain, 'A', 'T' toolkit, 'R' reachability
    s32 user_id;
    // The enum value as a number, so that one list can hold state and reachability events. A 2
    // under 'P' is a sign-in, while a 2 under 'R' is a reachability value.
    u32 state;
    std::string np_id; // plain callback: the handle's text, or "null"
    std::thread::id thread;
};
// Filled by the four callbacks in the order they run, and cleared by the test between checks. It
// has no lock, because the callbacks are expected on the thread that calls the check functions;
// the recorded thread ids verify this.
std::vector<Call> g_calls;

// Copies the handle text during the call, so the record does not depend on how long the pointer
// stays valid. A null np_id is a legal argument here and is recorded as "null".
void PlainCb(s32 user, OrbisNpState state, OrbisNpId* np_id, void*) {
    g_calls.push_back({'P', user, static_cast<u32>(state), np_id ? std::string(np_id->handle.data) : "null",
                       std::this_thread::get_id()});
}
// This kind is given no NpId, so np_id is left empty, which is different from the "null" that
// PlainCb records for a null pointer.
void ACb(s32 user, OrbisNpState state, void*) {
    g_calls.push_back({'A', user, static_cast<u32>(state), "", std::this_thread::get_id()});
}
void ToolkitCb(s32 user, OrbisNpState state, void*) {
    g_calls.push_back({'T', user, static_cast<u32>(state), "", std::this_thread::get_id()});
}
// Takes the reachability enum rather than the sign-in state, and so needs its own letter to keep
// the two apart in Kinds.
void ReachCb(s32 user, OrbisNpReachabilityState state, void*) {
    g_calls.push_back({'R', user, static_cast<u32>(state), "", std::this_thread::get_id()});
}

// Flattens g_calls into one string so that a single comparison checks kinds, values and order
// together. A 'P' call with state 2 followed by an 'R' call with state 0 gives "P2 R0 "; the
// trailing space belongs to the expected texts.
std::string Kinds() {
    std::string out;
    for (const Call& c : g_calls) {
        out += c.kind;
        out += std::to_string(c.state);
        out += ' ';
    }
    return out;
}

constexpr u32 kSignedIn = 2;
constexpr u32 kSignedOutState = 1;

// Needs a process in which the runtime has not been initialized yet. The version then reads as the
// highest u32, so the rules for the newest SDK apply and user -1 is refused by all three queries.
TEST(NpManagerStartUp, BeforeStartUpTheQueriesFollowTheNewestSdkAndAnswerOffline) {
    EXPECT_EQ(CompiledSdkVersion(), 0xFFFFFFFFu);
    EXPECT_FALSE(IsOnline());
    OrbisNpId id{};
    OrbisNpState state{};
    OrbisNpReachabilityState reach{};
    EXPECT_EQ(sceNpGetNpId(-1, &id), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpGetState(-1, &state), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpGetNpReachabilityState(-1, &reach), kNpErrorInvalidArgument);
    // A known byte pattern, so that any write by the failing query would show in the first byte.
    std::memset(&id, 0x5A, sizeof(id));
    EXPECT_EQ(sceNpGetNpId(1, &id), kNpErrorSignedOut);
    EXPECT_EQ(id.handle.data[0], 0x5A) << "a signed-out query writes nothing";
    EXPECT_EQ(sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, OrbisNpState::SignedOut);
    EXPECT_EQ(sceNpGetNpReachabilityState(1, &reach), 0);
    EXPECT_EQ(reach, OrbisNpReachabilityState::Unavailable);
    // Starts at a nonzero value to show that this query, unlike sceNpGetNpId, does write when
    // signed out: it sets the account id to 0.
    u64 account = 77;
    EXPECT_EQ(sceNpGetAccountIdA(1, &account), kNpErrorSignedOut);
    EXPECT_EQ(account, 0u);
}

// Follows one session through sign-in, sign-out, a new sign-in and a drop by the server. Sessions
// change on whichever thread causes it, but g_calls may only grow inside a check call, so the test
// looks at the list before and after each check.
TEST(NpManagerStateEvents, EventsReachTheGameOnlyInsideItsCheckOnItsOwnThreadInOrder) {
    ::setenv("KQ_PELONET_NPID", "alice", 1);
    ::setenv("KQ_PELONET_PASSWORD", "pw-secret", 1);
    ::setenv("KQ_ONLINE", "1", 1);
    PeloNetTest::FillGameInfo();
    // Has to exist before the server address goes into the environment, because port() supplies
    // the number. All these settings must be in place before kqnet_initialize, which signs in with
    // them.
    NpHandlerTest::GameServer server;
    ::setenv("KQ_PELONET_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    // Registering works before start-up. The plain, toolkit and reachability kinds answer 0, while
    // the A kind answers a handle, here 1. The repeated plain registration is refused and the
    // first one stays in force.
    ASSERT_EQ(sceNpRegisterStateCallback(&PlainCb, nullptr), 0);
    ASSERT_EQ(sceNpRegisterStateCallback(&PlainCb, nullptr), kNpErrorCallbackAlreadyRegistered);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&ACb, nullptr), 1);
    ASSERT_EQ(sceNpRegisterStateCallbackForToolkit(&ToolkitCb, nullptr), 0);
    ASSERT_EQ(sceNpRegisterNpReachabilityStateCallback(&ReachCb, nullptr), 0);

    // Set before start-up so that the runtime takes it up; the refusal of user -1 at the end of
    // this case depends on it.
    Libraries::Kernel::SetCompiledSdkVersion(0x09000000);
    kqnet_initialize(); // signs user 1 in on this thread: the event is only queued
    ASSERT_TRUE(IsOnline());
    // The sign-in has already happened on this very thread, and still no callback ran: being on
    // the right thread is not enough, the game has to call a check function.
    EXPECT_TRUE(g_calls.empty()) << Kinds();
    ASSERT_TRUE(NpHandler::GetInstance().IsPsnSignedIn(1));

    // Signed in: the identity queries answer from the handler.
    OrbisNpId id{};
    ASSERT_EQ(sceNpGetNpId(1, &id), 0);
    EXPECT_STREQ(id.handle.data, "alice");
    u64 account = 0;
    ASSERT_EQ(sceNpGetAccountIdA(1, &account), 0);
    EXPECT_EQ(account, 0x5005u);
    // One name that matches the signed-in user and one that matches nobody, used for the lookups
    // in both directions.
    OrbisNpOnlineId alice = OnlineId("alice");
    OrbisNpOnlineId nobody = OnlineId("nobody");
    EXPECT_EQ(sceNpGetAccountId(&alice, &account), 0);
    EXPECT_EQ(account, 0x5005u);
    // An unknown online id gives UserNotFound when asking for an account, but the lookups below
    // that go from an account or online id to a user id answer SignedOut when nothing matches.
    EXPECT_EQ(sceNpGetAccountId(&nobody, &account), kNpErrorUserNotFound);
    s32 user = 0;
    EXPECT_EQ(sceNpGetUserIdByAccountId(0x5005, &user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(sceNpGetUserIdByAccountId(0x9999, &user), kNpErrorSignedOut);
    // Account id 0 is refused as an argument and is not treated as an account that was not found.
    EXPECT_EQ(sceNpGetUserIdByAccountId(0, &user), kNpErrorInvalidArgument);
    // Cleared because the earlier lookup left 1 here; without this the next check could pass on
    // the old value.
    user = 0;
    EXPECT_EQ(sceNpGetUserIdByOnlineId(&alice, &user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(sceNpGetUserIdByOnlineId(&nobody, &user), kNpErrorSignedOut);
    OrbisNpCountryCode country{};
    EXPECT_EQ(sceNpGetAccountCountry(&alice, &country), 0);
    // Built from exactly two characters, so the comparison does not rely on a terminator after the
    // code.
    EXPECT_EQ(std::string(country.country_code, 2), "us");
    EXPECT_EQ(sceNpGetAccountCountryA(2, &country), kNpErrorUserNotFound);
    OrbisNpGamePresenseStatus presence{};
    EXPECT_EQ(sceNpGetGamePresenceStatus(&alice, &presence), 0);
    EXPECT_EQ(presence, OrbisNpGamePresenseStatus::Online);
    // An unknown online id is no error for presence: the call returns 0 and reports Offline. The
    // variable still holds Online from the query above, so the change proves the write.
    EXPECT_EQ(sceNpGetGamePresenceStatus(&nobody, &presence), 0);
    EXPECT_EQ(presence, OrbisNpGamePresenseStatus::Offline);
    // The language query runs on a request id, unlike the country query above. The request is
    // deleted afterwards because it would otherwise keep its slot in the process-wide table.
    const s32 req = sceNpCreateRequest();
    OrbisNpLanguageCode language{};
    EXPECT_EQ(sceNpGetAccountLanguage(req, &alice, &language), 0);
    EXPECT_STREQ(language.code, "en");
    EXPECT_EQ(sceNpDeleteRequest(req), 0);

    // A sign-out (on another thread, as the worker does) before the next check.
    std::thread([] { NpHandler::GetInstance().DisconnectUser(1); }).join();
    // The sign-out joins the sign-in that is still waiting; neither has reached a callback yet.
    EXPECT_TRUE(g_calls.empty()) << Kinds();
    ASSERT_EQ(sceNpCheckCallback(), 0);
    // Two queued state events, each given to the plain, A and toolkit callbacks before the next
    // one starts: 2 for the sign-in, then 1 for the sign-out. The reachability changes follow
    // after all state events, R2 and then R0, and are not mixed in between.
    EXPECT_EQ(Kinds(), "P2 A2 T2 P1 A1 T1 R2 R0 ");
    ASSERT_EQ(g_calls.size(), 8u);
    // The user is already signed out when this runs, yet the sign-in event still carries the name.
    // Index 3 is the plain call of the second event, the sign-out, which passes a null NpId.
    EXPECT_EQ(g_calls[0].np_id, "alice");
    EXPECT_EQ(g_calls[3].np_id, "null");
    for (const Call& c : g_calls) {
        EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.kind;
        EXPECT_EQ(c.user_id, 1);
    }
    g_calls.clear();
    ASSERT_EQ(sceNpCheckCallbackForLib(), 0);
    EXPECT_TRUE(g_calls.empty()) << "events are delivered once";

    // Two sign-ins give one reachability change; a drop by the server gives SignedOut, Unavailable.
    std::thread([] { ASSERT_TRUE(NpHandler::GetInstance().ConnectUserById(1)); }).join();
    // A second sign-in event queued by hand behind the one from ConnectUserById. Both reach the
    // state callbacks, but reachability did not change between them, so R2 appears once and comes
    // last.
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    ASSERT_EQ(sceNpCheckCallbackForLib(), 0);
    EXPECT_EQ(Kinds(), "P2 A2 T2 P2 A2 T2 R2 ");
    g_calls.clear();
    // The handler learns of the drop on its own time, so the test has to poll. Each round calls
    // the check function, because without it no event would ever reach g_calls. The wait ends at
    // four calls: P1, A1 and T1 for the sign-out and R0 for reachability.
    server.DropAll();
    Eventually([] {
        sceNpCheckCallback();
        return g_calls.size() >= 4;
    });
    EXPECT_EQ(Kinds(), "P1 A1 T1 R0 ");
    for (const Call& c : g_calls) {
        EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.kind;
    }
    OrbisNpState state{};
    EXPECT_EQ(sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, OrbisNpState::SignedOut);
    EXPECT_EQ(sceNpGetState(-1, &state), kNpErrorInvalidArgument) << "SDK 9.00 refuses user -1";
}

// Expects an empty callback table, which holds because each case has its own process. The A kind
// has eight slots with handles 1 to 8, while the other kinds are unregistered without a handle.
TEST(NpManagerStateEvents, RegistrationRulesOfTheCallbackKinds) {
    const auto a1 = [](s32, OrbisNpState, void*) {};
    const auto a2 = [](s32, OrbisNpState, void*) {};
    // Nine callbacks for eight slots: indexes 0 to 7 fill the table and index 8 is the spare. Each
    // lambda expression is a function of its own, so the pointers differ, which the duplicate rule
    // needs. The unary plus turns a lambda into a plain function pointer.
    std::vector<OrbisNpStateCallbackA> distinct = {
        +a1, +a2, +[](s32, OrbisNpState, void*) {}, +[](s32, OrbisNpState, void*) {},
        +[](s32, OrbisNpState, void*) {}, +[](s32, OrbisNpState, void*) {}, +[](s32, OrbisNpState, void*) {},
        +[](s32, OrbisNpState, void*) {}, +[](s32, OrbisNpState, void*) {}};
    for (s32 i = 0; i < 8; ++i) {
        // The handle is the slot index plus one, so the first registration gives 1 and the eighth
        // gives 8.
        EXPECT_EQ(sceNpRegisterStateCallbackA(distinct[static_cast<size_t>(i)], nullptr), i + 1);
    }
    // The table is full at this point, yet the answer is about the duplicate: that rule comes
    // before the one on free slots. The next line, with a callback not yet registered, gets the
    // full-table code.
    EXPECT_EQ(sceNpRegisterStateCallbackA(distinct[0], nullptr), kNpErrorCallbackAlreadyRegistered);
    EXPECT_EQ(sceNpRegisterStateCallbackA(distinct[8], nullptr), kNpErrorCallbackMax);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(1), 0);
    // Handle 1 is still in range, so an empty slot gives NotRegistered. Handles 0 and 9 below lie
    // outside 1 to 8 and give InvalidArgument.
    EXPECT_EQ(sceNpUnregisterStateCallbackA(1), kNpErrorCallbackNotRegistered);
    EXPECT_EQ(sceNpRegisterStateCallbackA(distinct[8], nullptr), 1) << "the lowest free slot";
    EXPECT_EQ(sceNpUnregisterStateCallbackA(0), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(9), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpRegisterStateCallbackA(nullptr, nullptr), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpRegisterStateCallback(nullptr, nullptr), kNpErrorInvalidArgument);
    // Nothing is registered here, since the null callback on the line above was refused and took
    // no place.
    EXPECT_EQ(sceNpUnregisterStateCallback(), kNpErrorCallbackNotRegistered);
    EXPECT_EQ(sceNpRegisterNpReachabilityStateCallback(nullptr, nullptr), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpUnregisterNpReachabilityStateCallback(), kNpErrorCallbackNotRegistered);
    EXPECT_EQ(sceNpUnregisterStateCallbackForToolkit(), kNpErrorCallbackNotRegistered);
}

// Named library callbacks run in name order, with no lock held: one that checks callbacks again
// and one that registers a callback both return.
std::vector<std::string> g_named;
// Counts the runs of npwebapi2_push so that only the first one checks callbacks again; without it
// the nested checks would never end.
int g_reentered = 0;

// Covers three rules of the named table: the order is by name and not by registration, a name
// already present keeps its first callback, and callbacks may call back into the table while it is
// being run.
TEST(NpManagerStateEvents, NamedCallbacksRunInNameOrderAndMayReenter) {
    RegisterNpCallback("npwebapi_push", [] { g_named.push_back("npwebapi_push"); });
    RegisterNpCallback("npwebapi2_push", [] {
        g_named.push_back("npwebapi2_push");
        if (g_reentered++ == 0) {
            // Runs a complete nested pass before the outer pass goes on to the next name.
            sceNpCheckCallback();
        }
    });
    // The name is taken, so this lambda must never run; its text appears in neither expected list.
    RegisterNpCallback("npwebapi_push", [] { g_named.push_back("second registration"); });
    RegisterNpCallback("a_registrar", [] {
        g_named.push_back("a_registrar");
        // Runs each time a_registrar does, so zz_late is registered twice during the first check,
        // and the repeat changes nothing.
        RegisterNpCallback("zz_late", [] { g_named.push_back("zz_late"); });
    });
    ASSERT_EQ(sceNpCheckCallback(), 0);
    // The re-entered check runs the table as it then stands (zz_late was added by a_registrar).
    const std::vector<std::string> expected = {"a_registrar", "npwebapi2_push", "a_registrar", "npwebapi2_push",
                                               "npwebapi_push", "zz_late", "npwebapi_push"};
    // The outer pass runs a_registrar and npwebapi2_push, which starts the nested pass:
    // a_registrar, npwebapi2_push, npwebapi_push, zz_late. The outer pass then ends with
    // npwebapi_push. It does not run zz_late, because it works on the table as it stood when it
    // began. The character '2' sorts before '_', which puts npwebapi2_push first of the two.
    EXPECT_EQ(g_named, expected);
    g_named.clear();
    DeregisterNpCallback("a_registrar");
    ASSERT_EQ(sceNpCheckCallback(), 0);
    // g_reentered is already 2, so this check has no nested pass. zz_late stays registered
    // although the callback that added it is gone.
    EXPECT_EQ(g_named, (std::vector<std::string>{"npwebapi2_push", "npwebapi_push", "zz_late"}));
}

// The request table: one sequence of steps, each with the code it must return.
TEST(NpManagerRequests, TheTableAsOneStateMachine) {
    ::unsetenv("KQ_ONLINE");
    InitializeRuntime(); // offline: every check completes with SIGNED_OUT
    // The first member is the struct's size as the caller states it: 24 is accepted, while the 16
    // in bad_size is refused with a code of its own.
    const OrbisNpCreateAsyncRequestParameter param{24, 0, 0, {}};
    const OrbisNpCreateAsyncRequestParameter bad_size{16, 0, 0, {}};
    // A marker that no step reports, used to tell whether a call wrote its output at all.
    s32 result = 0x7777;
    std::vector<s32> ids;
    for (int i = 0; i < 32; ++i) {
        // Even rounds create synchronous requests and odd rounds asynchronous ones. Both kinds
        // draw from the same 32 slots, so the ids run on without a gap whatever the kind.
        ids.push_back(i % 2 == 0 ? sceNpCreateRequest() : sceNpCreateAsyncRequest(&param));
        ASSERT_EQ(ids.back(), kFirstRequestId + i);
    }
    EXPECT_EQ(sceNpCreateRequest(), kNpErrorRequestMax);
    EXPECT_EQ(sceNpCreateAsyncRequest(&param), kNpErrorRequestMax);
    // Frees one slot of a full table, so the next creation can only take that one. The id belongs
    // to the slot and comes back unchanged, even if the new request is of the other kind. For that
    // reason the ids vector stays correct for the clean-up loop below.
    EXPECT_EQ(sceNpDeleteRequest(0x20000005), 0);
    EXPECT_EQ(sceNpCreateAsyncRequest(&param), 0x20000005) << "the deleted slot is reused";
    for (const s32 id : ids) {
        ASSERT_EQ(sceNpDeleteRequest(id), 0);
    }
    // Both refusals must leave the table untouched; the next creation still receives the first id,
    // as the assertion below checks.
    EXPECT_EQ(sceNpCreateAsyncRequest(nullptr), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpCreateAsyncRequest(&bad_size), kNpErrorInvalidSize);

    // Four requests with fixed roles: sync is checked directly, async is checked and then waited
    // on, aborted is aborted before its first check, and idle is never checked for availability.
    const s32 sync = sceNpCreateRequest();
    const s32 async = sceNpCreateAsyncRequest(&param);
    const s32 aborted = sceNpCreateAsyncRequest(&param);
    // Takes the timeout, presence and language steps, and must still be Ready after them. In the
    // timeout steps 0 stands for a value not given: all zeros are refused, while one retry alone
    // is enough. A resolve timeout of 999999 is refused and 1000000 accepted; a connect timeout of
    // 9999999 is refused and a receive timeout of 10000000 accepted.
    const s32 idle = sceNpCreateAsyncRequest(&param);
    ASSERT_EQ(sync, kFirstRequestId);
    struct Step {
        const char* what;
        // A plain function pointer, so the step lambdas cannot capture anything; the four ids and
        // the output are therefore handed to every step, which uses the ones it needs.
        s32 (*call)(s32 sync, s32 async, s32 aborted, s32 idle, s32* result);
        s32 code;
        s32 reported; // written through `result` when the code is 0 and a wait ran
    };
    // The order matters, as each step starts from the state left by the earlier ones. The refused
    // check of user -1 does not use up sync, so the offline check after it still runs. On async
    // the check returns 0 and SIGNED_OUT comes out through wait, and again through poll, since
    // reading does not consume it. A second check is refused and its code replaces the stored
    // result. Aborting that complete request changes nothing. An unchecked aborted request reports
    // 0 until a check turns it into ABORTED.
    const Step steps[] = {
        {"wait on a fresh async request", [](s32, s32 a, s32, s32, s32* r) { return sceNpWaitAsync(a, r); },
         kNpErrorInvalidId, 0},
        {"check with id 0", [](s32, s32, s32, s32, s32*) { return sceNpCheckNpAvailabilityA(0, 1); },
         kNpErrorInvalidArgument, 0},
        {"check user -1", [](s32 s, s32, s32, s32, s32*) { return sceNpCheckNpAvailabilityA(s, -1); },
         kNpErrorInvalidArgument, 0},
        {"sync check offline", [](s32 s, s32, s32, s32, s32*) { return sceNpCheckNpReachability(s, 1); },
         kNpErrorSignedOut, 0},
        {"second check of the sync request", [](s32 s, s32, s32, s32, s32*) { return sceNpCheckNpReachability(s, 1); },
         kNpErrorInvalidArgument, 0},
        {"wait on a sync request", [](s32 s, s32, s32, s32, s32* r) { return sceNpWaitAsync(s, r); },
         kNpErrorInvalidId, 0},
        {"async check offline", [](s32, s32 a, s32, s32, s32*) { return sceNpCheckNpAvailabilityA(a, 1); }, 0, 0},
        {"wait reports signed out", [](s32, s32 a, s32, s32, s32* r) { return sceNpWaitAsync(a, r); }, 0,
         kNpErrorSignedOut},
        {"poll reports it again", [](s32, s32 a, s32, s32, s32* r) { return sceNpPollAsync(a, r); }, 0,
         kNpErrorSignedOut},
        {"second async check", [](s32, s32 a, s32, s32, s32*) { return sceNpCheckNpAvailabilityA(a, 1); },
         kNpErrorInvalidArgument, 0},
        {"wait after it", [](s32, s32 a, s32, s32, s32* r) { return sceNpWaitAsync(a, r); }, 0,
         kNpErrorInvalidArgument},
        {"abort", [](s32, s32, s32 b, s32, s32*) { return sceNpAbortRequest(b); }, 0, 0},
        {"wait on an aborted unchecked request", [](s32, s32, s32 b, s32, s32* r) { return sceNpWaitAsync(b, r); }, 0,
         0},
        {"check after abort", [](s32, s32, s32 b, s32, s32*) { return sceNpCheckNpAvailabilityA(b, 1); },
         kNpErrorAborted, 0},
        {"wait reports aborted", [](s32, s32, s32 b, s32, s32* r) { return sceNpWaitAsync(b, r); }, 0,
         kNpErrorAborted},
        {"abort a complete request", [](s32, s32 a, s32, s32, s32*) { return sceNpAbortRequest(a); }, 0, 0},
        {"it stays complete", [](s32, s32 a, s32, s32, s32* r) { return sceNpWaitAsync(a, r); }, 0,
         kNpErrorInvalidArgument},
        {"abort id 0", [](s32, s32, s32, s32, s32*) { return sceNpAbortRequest(0); }, kNpErrorRequestNotFound, 0},
        {"delete id 0", [](s32, s32, s32, s32, s32*) { return sceNpDeleteRequest(0); }, kNpErrorRequestNotFound, 0},
        {"wait id 0", [](s32, s32, s32, s32, s32* r) { return sceNpWaitAsync(0, r); }, kNpErrorRequestNotFound, 0},
        {"wait without output", [](s32, s32 a, s32, s32, s32*) { return sceNpWaitAsync(a, nullptr); },
         kNpErrorInvalidArgument, 0},
        {"timeout all zero", [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 0, 0, 0, 0, 0); },
         kNpErrorInvalidArgument, 0},
        {"resolve timeout 999999", [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 0, 999999, 0, 0, 0); },
         kNpErrorInvalidArgument, 0},
        {"resolve timeout 1000000", [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 0, 1000000, 0, 0, 0); },
         0, 0},
        {"one retry", [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 1, 0, 0, 0, 0); }, 0, 0},
        {"connect timeout 9999999",
         [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 1, 0, 9999999, 0, 0); }, kNpErrorInvalidArgument,
         0},
        {"receive timeout 10000000",
         [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, 0, 0, 0, 0, 10000000); }, 0, 0},
        {"negative retry", [](s32, s32, s32, s32 i, s32*) { return sceNpSetTimeout(i, -1, 1000000, 0, 0, 0); },
         kNpErrorInvalidArgument, 0},
        {"timeout of a free slot",
         [](s32, s32, s32, s32, s32*) { return sceNpSetTimeout(0x20000010, 1, 0, 0, 0, 0); },
         kNpErrorRequestNotFound, 0},
        {"presence on a live request",
         [](s32, s32, s32, s32 i, s32*) {
             const OrbisNpOnlineId id = OnlineId("alice");
             // Accepted although the process is offline, and it does not count as the request's
             // check: the later wait on idle still answers InvalidId.
             return sceNpSetGamePresenceOnline(i, &id, 0);
         },
         0, 0},
        {"presence on a free slot",
         [](s32, s32, s32, s32, s32*) {
             const OrbisNpOnlineId id = OnlineId("alice");
             // The same call as in the step before, apart from the id, which is none of the four
             // live requests; so the error comes from the request lookup.
             return sceNpSetGamePresenceOnline(0x20000010, &id, 0);
         },
         kNpErrorRequestNotFound, 0},
        {"language of an unknown online id",
         [](s32, s32, s32, s32 i, s32*) {
             OrbisNpOnlineId id = OnlineId("nobody");
             OrbisNpLanguageCode language{};
             // The request is live, so the error concerns the online id. The failed lookup leaves
             // the request Ready, which the next step confirms.
             return sceNpGetAccountLanguage(i, &id, &language);
         },
         kNpErrorUserNotFound, 0},
        {"the idle request is still Ready", [](s32, s32, s32, s32 i, s32* r) { return sceNpWaitAsync(i, r); },
         kNpErrorInvalidId, 0},
        {"delete a Ready request", [](s32, s32, s32, s32 i, s32*) { return sceNpDeleteRequest(i); }, 0, 0},
        {"delete it again", [](s32, s32, s32, s32 i, s32*) { return sceNpDeleteRequest(i); },
         kNpErrorRequestNotFound, 0},
    };
    for (const Step& step : steps) {
        // Set back before each step, so a value written by an earlier wait cannot be taken for
        // this step's output.
        result = 0x7777;
        EXPECT_EQ(step.call(sync, async, aborted, idle, &result), step.code) << step.what;
        // Steps that return 0 without writing, such as an abort, leave the marker in place; the 0
        // in their reported column is then not compared.
        if (step.code == 0 && result != 0x7777) {
            EXPECT_EQ(result, step.reported) << step.what;
        }
    }
    // idle is missing here because the last steps already deleted it. A request can be deleted
    // whether it was checked, completed or aborted.
    for (const s32 id : {sync, async, aborted}) {
        EXPECT_EQ(sceNpDeleteRequest(id), 0);
    }
}

// The same queries for user -1 under several SDK versions in one process, showing that the answer
// follows the game's version and not the state of the session.
TEST(NpManagerQueries, SdkVersionDecidesTheAnswerForUserMinusOne) {
    ::unsetenv("KQ_ONLINE");
    struct Case {
        u32 sdk;
        s32 np_id;         // sceNpGetNpId(-1)
        s32 reachability;  // sceNpGetNpReachabilityState(-1)
        s32 state;         // sceNpGetState(-1)
    };
    // The rows sit on both sides of two changes. Between 3.50 and 4.00 the reachability query
    // begins to refuse -1. Between 8.50 and 9.00 sceNpGetState begins to refuse it as well, and
    // the identity queries change from UserNotFound to InvalidArgument.
    const Case cases[] = {
        {0x08500000, kNpErrorUserNotFound, kNpErrorInvalidArgument, 0},
        {0x09000000, kNpErrorInvalidArgument, kNpErrorInvalidArgument, kNpErrorInvalidArgument},
        {0x03500000, kNpErrorUserNotFound, 0, 0},
        {0x04000000, kNpErrorUserNotFound, kNpErrorInvalidArgument, 0},
    };
    for (const Case& c : cases) {
        // Goes before InitializeRuntime, which takes the version up; the assertion after it makes
        // sure that this round does not run on the version of the last one.
        Libraries::Kernel::SetCompiledSdkVersion(c.sdk);
        InitializeRuntime();
        ASSERT_EQ(CompiledSdkVersion(), c.sdk);
        OrbisNpId id{};
        OrbisNpOnlineId online{};
        // Starts as Available, so that the Unavailable expected under 3.50 has to be written by
        // the query.
        OrbisNpReachabilityState reach = OrbisNpReachabilityState::Available;
        OrbisNpState state{};
        EXPECT_EQ(sceNpGetNpId(-1, &id), c.np_id) << std::hex << c.sdk;
        EXPECT_EQ(sceNpGetOnlineId(-1, &online), c.np_id) << std::hex << c.sdk;
        EXPECT_EQ(sceNpGetNpReachabilityState(-1, &reach), c.reachability) << std::hex << c.sdk;
        // Only the 3.50 row lets the query succeed, so only there is the output checked.
        if (c.reachability == 0) {
            EXPECT_EQ(reach, OrbisNpReachabilityState::Unavailable);
        }
        EXPECT_EQ(sceNpGetState(-1, &state), c.state) << std::hex << c.sdk;
        // Starts as true: the query must set it to false even though it returns an error. Its
        // codes change at 9.00 just as those of the identity queries do.
        bool signed_up = true;
        EXPECT_EQ(sceNpHasSignedUp(-1, &signed_up), c.sdk >= 0x09000000 ? kNpErrorInvalidArgument : kNpErrorUserNotFound);
        EXPECT_FALSE(signed_up);
    }
    // Offline answers that are no errors, and the setters' checks.
    bool signed_up = false;
    EXPECT_EQ(sceNpHasSignedUp(1, &signed_up), 0);
    OrbisNpGamePresenseStatus presence = OrbisNpGamePresenseStatus::Online;
    EXPECT_EQ(sceNpGetGamePresenceStatusA(1, &presence), 0);
    EXPECT_EQ(presence, OrbisNpGamePresenseStatus::Offline);
    OrbisNpCountryCode country{};
    // User 1 exists but is signed out, while user 2 is not known at all, and the two cases get
    // different codes.
    EXPECT_EQ(sceNpGetAccountCountryA(1, &country), kNpErrorSignedOut);
    EXPECT_EQ(sceNpGetAccountCountryA(2, &country), kNpErrorUserNotFound);
    OrbisNpContentRestriction restriction{24, 0, {}, -1, nullptr};
    EXPECT_EQ(sceNpSetContentRestriction(&restriction), 0);
    restriction.age_restriction_count = 257;
    EXPECT_EQ(sceNpSetContentRestriction(&restriction), kNpErrorInvalidArgument);
    // A count of 1 is small enough, but the list pointer is still nullptr, so the announced entry
    // cannot be read and the call is refused.
    restriction.age_restriction_count = 1;
    EXPECT_EQ(sceNpSetContentRestriction(&restriction), kNpErrorInvalidArgument);
    // The count of 1 without a list is still in place, yet the expected code is the one for the
    // size: the size is judged before the other members.
    restriction.size = 16;
    EXPECT_EQ(sceNpSetContentRestriction(&restriction), kNpErrorInvalidSize);
    const OrbisNpTitleId title{"NPXX00000_00", {}};
    EXPECT_EQ(sceNpSetNpTitleId(&title, nullptr), kNpErrorInvalidArgument);
}

// Calls the conversion helpers directly, with no session. Text that does not fit gives a fixed
// default and no error: en, us, 2000-01-01 or age 13.
TEST(NpManagerQueries, ProfileTextsAsTheGameReadsThem) {
    struct Text {
        const char* in;
        const char* out;
    };
    // Two letters pass with their case unchanged, so "EN" stays "EN". A digit, as in "e1", or an
    // empty text gives "en".
    for (const Text& t : {Text{"de", "de"}, Text{"EN", "EN"}, Text{"eng", "en"}, Text{"e1", "en"}, Text{"", "en"}}) {
        OrbisNpLanguageCode code{};
        FillLanguageCode(t.in, &code);
        EXPECT_STREQ(code.code, t.out) << t.in;
    }
    for (const Text& t : {Text{"DE", "DE"}, Text{"usa", "us"}, Text{"", "us"}, Text{"1x", "us"}}) {
        OrbisNpCountryCode code{};
        // Filled with a nonzero pattern so that the checks on end and pad prove that
        // FillCountryCode clears them itself.
        std::memset(&code, 0x5A, sizeof(code));
        FillCountryCode(t.in, &code);
        EXPECT_EQ(std::string(code.country_code, 2), t.out) << t.in;
        EXPECT_EQ(code.end, 0);
        EXPECT_EQ(code.pad, 0);
    }
    struct Date {
        const char* in;
        int year, month, day;
    };
    // A date must have the exact form of the first row and exist in the calendar. 2000-02-29 is
    // kept since 2000 is a leap year, while February 31 and April 31 fall back to 2000-01-01. The
    // year 1899 is too early and 2100 still accepted. A one-digit month, slashes, day 0 and month
    // 13 are refused too.
    const Date dates[] = {
        {"1985-07-14", 1985, 7, 14}, {"2000-02-29", 2000, 2, 29}, {"2100-12-31", 2100, 12, 31},
        {"2001-02-31", 2000, 1, 1},  {"1900-02-29", 2000, 1, 1},  {"1990-04-31", 2000, 1, 1},
        {"1899-01-01", 2000, 1, 1},  {"1990-13-01", 2000, 1, 1},  {"1990/01/01", 2000, 1, 1},
        {"1990-1-01", 2000, 1, 1},   {"1990-01-00", 2000, 1, 1},  {"", 2000, 1, 1},
    };
    for (const Date& d : dates) {
        const OrbisNpDate date = ParseDateOfBirth(d.in);
        EXPECT_EQ(date.year, d.year) << d.in;
        EXPECT_EQ(date.month, d.month) << d.in;
        EXPECT_EQ(date.day, d.day) << d.in;
    }
    // Values from 1 to 127 are taken as they are. 0 and anything above 127, here 128 and 200, give
    // 13.
    for (const auto& [in, out] : {std::pair{0u, 13}, {200u, 13}, {30u, 30}, {1u, 1}, {127u, 127}, {128u, 13}}) {
        EXPECT_EQ(AgeFromProfile(in), out) << in;
    }
}

// Unlike the A state callbacks, the same function may be registered repeatedly here, and a handle
// is a running number and not a slot index. A handle once removed therefore never comes to mean a
// later registration.
TEST(NpManagerPresence, HandlesCountUpWhileSlotsAreReusedLowestFirst) {
    const auto cb = +[](const OrbisNpOnlineId*, void*) {};
    for (s32 i = 1; i <= 8; ++i) {
        EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), i);
    }
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), kNpErrorCallbackMax);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(3), 0);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(3), kNpErrorCallbackNotRegistered);
    // Handle 3 was freed, but the new registration gets 9, the next number after 8. The table is
    // full again, as the next line shows.
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), 9) << "a new handle in the freed slot";
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), kNpErrorCallbackMax);
    // Frees two slots. The next registrations get 10 and 11 and fill them, so the removed numbers
    // 1 and 9 are not given out again.
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(1), 0);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(9), 0);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), 10);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(cb, nullptr), 11);
    // The table is full again here, yet the null callback gets the argument code: it is checked
    // before the search for a slot.
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(nullptr, nullptr), kNpErrorInvalidArgument);
    sceNpRegisterGamePresenceCallback(nullptr, nullptr);
    OrbisNpGamePresenseStatus status{};
    EXPECT_EQ(sceNpGetGamePresenceStatusA(-1, &status), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpGetGamePresenceStatus(nullptr, &status), kNpErrorInvalidArgument);
    // Both the user and the request are wrong, and the user is judged first. With user 1 on the
    // next line the missing request is reported, since this case never created one.
    EXPECT_EQ(sceNpSetGamePresenceOnlineA(0x20000001, -1, 0), kNpErrorInvalidArgument);
    EXPECT_EQ(sceNpSetGamePresenceOnlineA(0x20000001, 1, 0), kNpErrorRequestNotFound);
}

TEST(NpManagerExports, TheFiftyFourRowsAndTheirAliasesReachTheSameAdapters) {
    Core::Loader::SymbolsResolver sym;
    // Remembers the size before registration, so that Rows(first) returns just the rows that
    // RegisterLib adds.
    const u32 first = sym.Size();
    RegisterLib(&sym);
    const std::vector<Core::Loader::SymbolRecord> rows = sym.Rows(first);
    ASSERT_EQ(rows.size(), 54u);
    std::map<std::string, int> per_library;
    for (const auto& row : rows) {
        ++per_library[row.library];
        EXPECT_EQ(row.module, "libSceNpManager");
    }
    // The three libraries together make up the whole table: 44 + 3 + 7 = 54, so a row under
    // another library name would break one of the counts.
    EXPECT_EQ(per_library["libSceNpManager"], 44);
    EXPECT_EQ(per_library["libSceNpManagerForToolkit"], 3);
    EXPECT_EQ(per_library["libSceNpManagerCompat"], 7);
    // Finds a row by library and by the encoded form of the name, since the rows hold no plain
    // names. A name missing from the library gives 0.
    const auto address = [&](const std::string& library, const char* name) {
        const auto nid = kq::ExportNid(name);
        for (const auto& row : rows) {
            if (row.library == library && row.nid == std::string(nid.data())) {
                return row.address;
            }
        }
        // Written as u64 because both return statements of the lambda must have the same type for
        // its return type to be deduced.
        return u64{0};
    };
    EXPECT_EQ(rows[0].nid, "GpLQDNKICac");
    EXPECT_EQ(address("libSceNpManager", "sceNpCheckCallback"), sym.Lookup("3Zl8BePTh9Y"));
    // Checked against 0 first: two missing rows would both give 0, and the comparison below would
    // then pass without proving anything.
    EXPECT_NE(address("libSceNpManagerForToolkit", "sceNpCheckCallbackForLib"), 0u);
    EXPECT_EQ(address("libSceNpManagerForToolkit", "sceNpCheckCallbackForLib"),
              address("libSceNpManager", "sceNpCheckCallbackForLib"));
    EXPECT_NE(address("libSceNpManagerCompat", "sceNpGetAccountId"), 0u);
    EXPECT_EQ(address("libSceNpManagerCompat", "sceNpGetAccountId"), address("libSceNpManager", "sceNpGetAccountId"));
    // The address reached is the adapter: called as the game calls it, it answers as the handler.
    using GetAccountId = s32 (*)(OrbisNpOnlineId*, u64*);
    // The cast must match the adapter's real parameters and return type, because the compiler
    // cannot check a call through a bare address.
    const auto compat = reinterpret_cast<GetAccountId>(address("libSceNpManagerCompat", "sceNpGetAccountId"));
    EXPECT_EQ(compat(nullptr, nullptr), kNpErrorInvalidArgument);
}

} // namespace np_manager_test
