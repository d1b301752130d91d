// libSceNpMatching2 as the game reaches it: the 58 export rows, and the entry points called the
// guest's way, through the registered adapters. Check order and codes as tables; the request
// family's events against a signed-in client of a scripted game server without matchmaking (every
// answer comes back at once through the callback); the queries answered from a room cache seeded
// through the create/join builder; signaling references per context; and many requests from two
// game threads on one context while the server's replies arrive. Answers reach C callbacks on the
// library's dispatcher thread.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "kqnet_settings.h"
#include "np_game_server.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "runtime_nid.h"
#include "runtime_thread.h"
#include "shim/core/symbols_resolver.h"
#include "signaling_handler_doubles.h"

// One allocation on the arming thread fails: an export that allocates then throws.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Thread-local, so arming it fails an allocation on the test's own thread and leaves the
// dispatcher, the client's reader and the server untouched.
thread_local bool g_fail_next_allocation = false;
}
// Replaces the global allocator for the whole test binary, not just this namespace. The standard
// library's default `new[]` and nothrow `new` forward here as well, so they too can use up an
// armed failure.
void* operator new(std::size_t size) {
    if (g_fail_next_allocation) {
        // Cleared before the throw, so exactly one allocation fails and the code that handles the
        // exception can allocate again.
        g_fail_next_allocation = false;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here; a request for no
    // bytes therefore asks for one.
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}
// Blocks come from malloc above, so both delete forms have to end in free. Changing one side of
// the pair alone would corrupt the heap.
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace np_matching2_entries_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace SH = Libraries::Np::SignalingHandler;
using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using namespace std::chrono_literals;

// The entry points return s32 and these codes have the top bit set, so the tests cast each result
// to u32 before comparing it with one of them.
constexpr u32 kNotInitialized = 0x80550C03;
constexpr u32 kAlreadyInitialized = 0x80550C02;
constexpr u32 kInvalidArgument = 0x80550C0A;
constexpr u32 kInvalidContext = 0x80550C0B;
constexpr u32 kContextMax = 0x80550C04;
constexpr u32 kAlreadyStarted = 0x80550C07;
constexpr u32 kNotStarted = 0x80550C08;
constexpr u32 kNotConnected = 0x804101E2;
constexpr u32 kServerNotAvailable = 0x80550C28;

// ---- What the callbacks heard ----

struct Heard {
    u16 ctx = 0;
    u32 req = 0;
    u16 event = 0;
    u32 error = 0;
    // Only whether the callback got an answer record. The pointer itself is not kept, and what a
    // test needs from the record is copied into the fields below.
    bool data = false;
    void* arg = nullptr;
    // Name of the guest thread the callback ran on, empty if it was not a guest thread.
    std::string thread;
    /// Read from the answer while the callback ran: a room id, or a member's online id.
    u64 room = 0;
    std::string text;
    // Number of worlds in a world-list answer; 0 for other events.
    u64 worlds = 0;
};

// Guards both g_heard and g_context_events. The callbacks append on another thread while the test
// reads, so either list may be touched only with this held; g_cv is notified after each append.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Heard> g_heard;
std::vector<std::pair<u16, u16>> g_context_events; // ctx, event

std::string ThreadName() {
    GuestThread* thread = runtime_thread_current();
    return thread != nullptr ? thread->name : std::string{};
}

// Default request callback of the tests. It copies what it needs out of the answer first and takes
// the lock only to append, so a waiting test sees a complete entry or none.
extern "C" void OnRequest(u16 ctx, u32 req, u16 event, s32 error, const void* data, void* arg) {
    // Filled by position, so the order of Heard's first seven fields matters here. room, text and
    // worlds keep their defaults unless the switch below sets them.
    Heard h{ctx, req, event, static_cast<u32>(error), data != nullptr, arg, ThreadName()};
    if (data != nullptr) {
        // The event decides the layout behind `data`, so each cast is valid only under its own
        // case. Events without a case still get recorded, just without any content.
        switch (event) {
        case ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_DATA_INTERNAL:
            // The room answer is read through the create/join response type; roomData is the only
            // part used.
            h.room = static_cast<const OrbisNpMatching2CreateJoinRoomResponse*>(data)->roomData->roomId;
            break;
        case ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_MEMBER_DATA_INTERNAL_A:
            // A plain context answers in the plain layout.
            h.text = static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponse*>(data)
                         ->roomMemberDataInternal->npId.handle.data;
            break;
        case ORBIS_NP_MATCHING2_REQUEST_EVENT_SIGNALING_GET_PING_INFO:
            h.room = static_cast<const OrbisNpMatching2SignalingGetPingInfoResponse*>(data)->roomId;
            break;
        case ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_WORLD_INFO_LIST:
            h.worlds = static_cast<const OrbisNpMatching2GetWorldInfoListResponse*>(data)->worldNum;
            break;
        default:
            break;
        }
    }
    std::scoped_lock lock{g_mutex};
    g_heard.push_back(h);
    g_cv.notify_all();
}

// Keeps the context and the event and drops the other arguments, since the tests only look for
// STARTED and STOPPED on a given context.
extern "C" void OnContext(u16 ctx, u16 event, u8, s32, void*) {
    std::scoped_lock lock{g_mutex};
    g_context_events.emplace_back(ctx, event);
    g_cv.notify_all();
}

// Runs `done` with g_mutex held, so the predicate reads the lists directly and must not lock the
// mutex again. It is tested before the first wait, so something that arrived earlier is found at
// once. Returns false if it is still unmet when the limit passes.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock{g_mutex};
    return g_cv.wait_for(lock, limit, done);
}

// The answer to request `req`, once it came (a default one after 30 s).
Heard AnswerTo(u32 req) {
    // Copied out under the lock rather than referenced, because g_heard may grow and move its
    // entries once the lock is released. After a timeout it keeps event 0, which no row of the
    // request table expects, so the caller's event check fails.
    Heard found;
    WaitFor([&] {
        for (const Heard& h : g_heard) {
            // Takes the first match and stops, so a request answered twice goes unnoticed here;
            // the two-thread test checks for that itself.
            if (h.req == req) {
                found = h;
                return true;
            }
        }
        return false;
    });
    return found;
}

// ---- The rows and the adapters ----

const std::vector<SymbolRecord>& Rows() {
    // The initialiser of a function-local static runs once even with several threads calling, so
    // the library is registered a single time for the whole test binary.
    static const std::vector<SymbolRecord> rows = [] {
        SymbolsResolver sym;
        // Taken before registering, so it marks where this library's rows begin should the
        // resolver already hold others.
        const u32 first = sym.Size();
        RegisterLib(&sym);
        return sym.Rows(first);
    }();
    return rows;
}

// Finds an export by name as the loader would: the name is hashed to its NID and the NID looked
// up. The address is cast to F unchecked, so F has to match the export's real parameters and
// result.
template <typename F>
F Entry(std::string_view name) {
    // Called for its side effect: the rows must be registered before the lookup. The lookup uses a
    // new resolver object, so it relies on registrations being shared between resolver instances.
    Rows();
    const u64 address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

using RequestFn = s32 (*)(u16, const void*, const void*, u32*);

// Calls any export of the request family, which share one signature: context, request record,
// optional per-request option, and where to write the request id. The request is untyped, so one
// zeroed buffer can serve all of them.
s32 Call(const char* name, u16 ctx, const void* request, const void* opt, u32* req) {
    return Entry<RequestFn>(name)(ctx, request, opt, req);
}

// These wrappers look the export up at each call and hand back its raw s32. The lookup itself may
// allocate, which matters to the test that makes an allocation fail.
const auto Initialize = [](const void* param) {
    return Entry<s32 (*)(const void*)>("sceNpMatching2Initialize")(param);
};
const auto Terminate = [] { return Entry<s32 (*)()>("sceNpMatching2Terminate")(); };
const auto CreateContext = [](const void* param, u16* id) {
    return Entry<s32 (*)(const void*, u16*)>("sceNpMatching2CreateContext")(param, id);
};
const auto CreateContextA = [](const void* param, u16* id) {
    return Entry<s32 (*)(const void*, u16*)>("sceNpMatching2CreateContextA")(param, id);
};
const auto Destroy = [](u16 id) { return Entry<s32 (*)(u16)>("sceNpMatching2DestroyContext")(id); };
// The second argument is always 0 here; no test varies it.
const auto Start = [](u16 id) { return Entry<s32 (*)(u16, u64)>("sceNpMatching2ContextStart")(id, 0); };
const auto Stop = [](u16 id) { return Entry<s32 (*)(u16)>("sceNpMatching2ContextStop")(id); };
const auto SetDefault = [](u16 id, const OrbisNpMatching2RequestOptParam* opt) {
    return Entry<s32 (*)(u16, const void*)>("sceNpMatching2SetDefaultRequestOptParam")(id, opt);
};
// The three outputs may each be null, and a call with none of them is still valid. Address and
// port come back in network byte order.
const auto ConnectionStatus = [](u16 ctx, u64 room, u16 member, s32* status, u32* addr, u16* port) {
    return Entry<s32 (*)(u16, u64, u16, s32*, u32*, u16*)>("sceNpMatching2SignalingGetConnectionStatus")(
        ctx, room, member, status, addr, port);
};
// `a` picks the export and with it the form of the answer, independently of how the context was
// made. `out` is untyped because the record written depends on `type`, so it must have room for
// the largest one asked for.
const auto ConnectionInfo = [](bool a, u16 ctx, u64 room, u16 member, u32 type, void* out) {
    return Entry<s32 (*)(u16, u64, u16, u32, void*)>(a ? "sceNpMatching2SignalingGetConnectionInfoA"
                                                       : "sceNpMatching2SignalingGetConnectionInfo")(
        ctx, room, member, type, out);
};
const auto LocalNetInfo = [](void* info) {
    return Entry<s32 (*)(void*)>("sceNpMatching2SignalingGetLocalNetInfo")(info);
};

// `size` is the field the entry point validates: 40 and 48 pass, 0 and 41 are refused. The
// structure passed is the same whatever size it claims.
OrbisNpMatching2InitializeParameter InitParam(u64 size = 40) {
    OrbisNpMatching2InitializeParameter param{};
    param.poolSize = 0x20000;
    param.stackSize = 0x4000;
    param.size = size;
    return param;
}

// A player's NpId together with the parameter record that points at it. param.npId holds the
// address of this object's own npid, so a copied Owner would still refer to the original; keep it
// in place and alive while param is in use.
struct Owner {
    OrbisNpId npid{};
    OrbisNpMatching2CreateContextParameter param{};
    explicit Owner(const char* name) {
        // Copies the name without its terminator, which the zeroed npid supplies. The length is
        // not checked, so names must be shorter than the handle's buffer.
        std::memcpy(npid.handle.data, name, std::strlen(name));
        param.npId = &npid;
        param.size = sizeof(param);
    }
};

// Creates a context for alice, or for user 1 in the A form, and returns its id. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; after a failure the id stays
// 0, which the entry points refuse as a context.
u16 NewContext(bool a_variant = false) {
    static Owner alice{"alice"};
    u16 id = 0;
    if (a_variant) {
        const OrbisNpMatching2CreateContextParameterA param{1, 0, sizeof(OrbisNpMatching2CreateContextParameterA)};
        EXPECT_EQ(CreateContextA(&param, &id), 0);
    } else {
        EXPECT_EQ(CreateContext(&alice.param, &id), 0);
    }
    return id;
}

// Builds an option whose callback is OnRequest. `arg` serves purely as a tag: tests pass the
// address of a local and compare it with what the callback received, without reading through it.
OrbisNpMatching2RequestOptParam Opt(void* arg) {
    OrbisNpMatching2RequestOptParam opt{};
    opt.callback = OnRequest;
    opt.arg = arg;
    return opt;
}

// The process-wide manager behind the entry points. Tests use it to look at contexts directly,
// which the exports do not allow, and to clear it between tests.
ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

// The library, its contexts, the signaling doubles, the settings and the environment are all
// process-wide, so the fixture brings them to a known state before each test and takes them down
// afterwards.
class Matching2Entries : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("KQ_ONLINE", "1", 1);
        // The context-start test turns this switch on, and a test that ended early could leave it
        // so; every start would then be refused.
        KqNetSettingsImpl::GetInstance().pelonet_session_disabled = false;
        SignalingTest::Install();
        ClearMmPeloNetClient();
        // Covers a library left initialised by whatever ran earlier. Tests start from the
        // uninitialised state, and several of them check for it first.
        if (IsInitialized()) {
            Terminate();
        }
        // Tests count on starting without contexts; one of them expects the first id to be 1.
        Contexts().Reset();
        // Emptied last, so events reported during the steps above are not mistaken for the new
        // test's. Request ids can repeat from one test to the next, so a stale entry could
        // otherwise satisfy AnswerTo.
        std::scoped_lock lock{g_mutex};
        g_heard.clear();
        g_context_events.clear();
    }
    // Goes from user to used: the library first, then its link to the client, then the client,
    // then the signaling doubles. Stopping the client earlier would leave the library holding one
    // that no longer runs.
    void TearDown() override {
        if (IsInitialized()) {
            Terminate();
        }
        ClearMmPeloNetClient();
        // Empty in tests that never signed in.
        if (client_) {
            client_->Stop();
        }
        SignalingTest::Uninstall();
        ::unsetenv("KQ_ONLINE");
    }

    // Logs alice in to the test's server and gives the client to the library. The server is a
    // local of the test, so it is already destroyed when TearDown stops the client. A failed
    // ASSERT here leaves only this function, not the calling test.
    void SignIn(NpHandlerTest::GameServer& server) {
        client_ = std::make_shared<PeloNet::PeloNetClient>();
        // Set before Start, since replies come in on the client's reader thread once it runs. It
        // routes each one to the library, which matches it to a request by its id.
        client_->onAsyncReply = [](PeloNet::CommandType command, u64 id, PeloNet::ErrorType error,
                                   const std::vector<u8>& body) { OnMatchingReply(command, id, error, body); };
        client_->Start("127.0.0.1", server.port(), "alice", "pw-secret", "");
        // The library gets the client only after the login has succeeded, so a request cannot go
        // out on a connection still signing in.
        ASSERT_EQ(client_->WaitForAuthenticated(), PeloNet::PeloNetState::Ok);
        SetMmPeloNetClient(client_, "127.0.0.1", server.port());
    }

    // Shared with the library from SignIn until ClearMmPeloNetClient; empty in the offline tests.
    std::shared_ptr<PeloNet::PeloNetClient> client_;
};

// A request record big enough for every request layout, all zero: no list, no text.
alignas(8) const u8 kZeroRequest[256] = {};

// One row drives two tests: the check order without a client, and the answers from a server
// without matchmaking. In the three rows where the two events differ, the A one is 0x7000 higher:
// SearchRoom gives 262 on a plain context and 262 + 28672 = 28934 on an A context. Exports that
// themselves end in A give the same event on both forms.
struct RequestRow {
    const char* name;
    u16 event;   // on a plain context
    u16 event_a; // on a context made by CreateContextA
    // Without a signed-in client a true row is refused and uses no id, while a false row is
    // accepted and still calls back.
    bool server; // sent to the game server (else answered from the cache or at once)
};

// Every entry point that hands out a request id, with the events its callback receives.
const RequestRow kRequests[] = {
    {"sceNpMatching2CreateJoinRoom", 257, 257, true},
    {"sceNpMatching2CreateJoinRoomA", 28929, 28929, true},
    {"sceNpMatching2JoinRoom", 258, 258, true},
    {"sceNpMatching2JoinRoomA", 28930, 28930, true},
    {"sceNpMatching2LeaveRoom", 259, 259, true},
    {"sceNpMatching2SearchRoom", 262, 28934, true},
    {"sceNpMatching2SetUserInfo", 7, 7, true},
    {"sceNpMatching2SetRoomDataInternal", 265, 265, true},
    {"sceNpMatching2SetRoomDataExternal", 4, 4, true},
    {"sceNpMatching2KickoutRoomMember", 260, 260, true},
    {"sceNpMatching2GetWorldInfoList", 2, 2, true},
    {"sceNpMatching2GetRoomDataExternalList", 5, 28677, true},
    {"sceNpMatching2GetUserInfoList", 8, 8, true},
    {"sceNpMatching2GetUserInfoListA", 8, 8, true},
    {"sceNpMatching2GetRoomMemberDataExternalList", 3, 28675, true},
    {"sceNpMatching2SendRoomMessage", 264, 264, true},
    {"sceNpMatching2SetRoomMemberDataInternal", 267, 267, true},
    {"sceNpMatching2GetRoomDataInternal", 266, 266, false},
    {"sceNpMatching2GetRoomMemberDataInternal", 28940, 28940, false},
    {"sceNpMatching2SignalingGetPingInfo", 3585, 3585, false},
    {"sceNpMatching2GrantRoomOwner", 261, 261, false},
    {"sceNpMatching2JoinLobby", 513, 513, false},
    {"sceNpMatching2SendRoomChatMessage", 263, 263, false},
};

// Compares by position, so both the set of exports and their registration order are fixed. A new
// export needs its row inserted here at the same place.
TEST_F(Matching2Entries, TheFiftyEightRowsInOrderEachWithItsOwnAdapter) {
    const struct {
        const char* nid;
        const char* name;
    } expected[] = {
        {"10t3e5+JPnU", "sceNpMatching2Initialize"},
        {"Mqp3lJ+sjy4", "sceNpMatching2Terminate"},
        {"YfmpW719rMo", "sceNpMatching2CreateContext"},
        {"ajvzc8e2upo", "sceNpMatching2CreateContextA"},
        {"V6KSpKv9XJE", "sceNpMatching2CreateJoinRoomA"},
        {"zCWZmXXN600", "sceNpMatching2CreateJoinRoom"},
        {"CSIMDsVjs-g", "sceNpMatching2JoinRoom"},
        {"fQQfP87I7hs", "sceNpMatching2RegisterContextCallback"},
        {"4Nj7u5B5yCA", "sceNpMatching2RegisterLobbyEventCallback"},
        {"p+2EnxmaAMM", "sceNpMatching2RegisterRoomEventCallback"},
        {"0UMeWRGnZKA", "sceNpMatching2RegisterSignalingCallback"},
        {"7vjNQ6Z1op0", "sceNpMatching2ContextStart"},
        {"-f6M4caNe8k", "sceNpMatching2ContextStop"},
        {"LhCPctIICxQ", "sceNpMatching2GetServerId"},
        {"rJNPJqDCpiI", "sceNpMatching2GetWorldInfoList"},
        {"BD6kfx442Do", "sceNpMatching2LeaveRoom"},
        {"+8e7wXLmjds", "sceNpMatching2SetDefaultRequestOptParam"},
        {"VqZX7POg2Mk", "sceNpMatching2SearchRoom"},
        {"Iw2h0Jrrb5U", "sceNpMatching2SendRoomMessage"},
        {"meEjIdbjAA0", "sceNpMatching2SetUserInfo"},
        {"q7GK98-nYSE", "sceNpMatching2SetRoomDataExternal"},
        {"S9D8JSYIrjE", "sceNpMatching2SetRoomDataInternal"},
        {"tHD5FPFXtu4", "sceNpMatching2SignalingGetConnectionStatus"},
        {"pFzhpCMlJXQ", "sceNpMatching2AbortContextStart"},
        {"Nz-ZE7ur32I", "sceNpMatching2DestroyContext"},
        {"DnPUsBAe8oI", "sceNpMatching2RegisterLobbyMessageCallback"},
        {"uBESzz4CQws", "sceNpMatching2RegisterRoomMessageCallback"},
        {"gpSAvdheZ0Q", "sceNpMatching2GetMemoryInfo"},
        {"8btynvj0KNA", "sceNpMatching2GetSslMemoryInfo"},
        {"KC+GnHzrK2o", "sceNpMatching2GetRoomMemberIdListLocal"},
        {"vbtWT3lZBOM", "sceNpMatching2GetRoomPasswordLocal"},
        {"cgQhq3E0eGo", "sceNpMatching2GetSignalingOptParamLocal"},
        {"wyvlEgZ-55w", "sceNpMatching2GetLobbyInfoList"},
        {"1JtbJ0kxm3E", "sceNpMatching2GetLobbyMemberDataInternal"},
        {"1Z4Xxumgm+Y", "sceNpMatching2GetLobbyMemberDataInternalList"},
        {"26vWrPAWJfM", "sceNpMatching2GetRoomDataExternalList"},
        {"Jraxifmoet4", "sceNpMatching2GetRoomDataInternal"},
        {"dMQ+xGvTdqM", "sceNpMatching2GetRoomMemberDataExternalList"},
        {"5lhvOqheFBA", "sceNpMatching2GetRoomMemberDataInternal"},
        {"GyI2f9yDUXM", "sceNpMatching2GetUserInfoListA"},
        {"qeF-q5KDtAc", "sceNpMatching2GetUserInfoList"},
        {"NCP3bLGPt+o", "sceNpMatching2GrantRoomOwner"},
        {"n5JmImxTiZU", "sceNpMatching2JoinLobby"},
        {"gQ6cUriNpgs", "sceNpMatching2JoinRoomA"},
        {"AUVfU6byg3c", "sceNpMatching2KickoutRoomMember"},
        {"BBbJ92uUdCg", "sceNpMatching2LeaveLobby"},
        {"K+KtxhPsMZ4", "sceNpMatching2SendLobbyChatMessage"},
        {"opDpl74pi2E", "sceNpMatching2SendRoomChatMessage"},
        {"ir2CzSs9K-g", "sceNpMatching2SetLobbyMemberDataInternal"},
        {"HoqTrkS9c5Q", "sceNpMatching2SetRoomMemberDataInternal"},
        {"ES3UMUWWj9U", "sceNpMatching2SetSignalingOptParam"},
        {"8CqniKDzjvg", "sceNpMatching2SignalingGetPeerNetInfo"},
        {"wUmwXZHaX1w", "sceNpMatching2SignalingGetPingInfo"},
        {"GNSN5849fjU", "sceNpMatching2SignalingCancelPeerNetInfo"},
        {"nNeC3F8-g+4", "sceNpMatching2SignalingGetConnectionInfoA"},
        {"twVupeaYYrk", "sceNpMatching2SignalingGetConnectionInfo"},
        {"380EWm2DrVg", "sceNpMatching2SignalingGetLocalNetInfo"},
        {"CTy4PBhpWDw", "sceNpMatching2SignalingGetPeerNetInfoResult"},
    };
    const auto& rows = Rows();
    // Must stop the test on a mismatch, because the loop below indexes `expected` by the number of
    // registered rows.
    ASSERT_EQ(rows.size(), std::size(expected));
    // A set keeps equal addresses once, so two names bound to the same adapter would make it
    // smaller than the row count.
    std::set<u64> adapters;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].nid, expected[i].nid);
        EXPECT_EQ(rows[i].library, "libSceNpMatching2");
        EXPECT_EQ(rows[i].module, "libSceNpMatching2");
        adapters.insert(rows[i].address);
    }
    EXPECT_EQ(adapters.size(), rows.size());
}

// The stubs check nothing, not even initialisation, and leave the game's records alone.
TEST_F(Matching2Entries, StubsAnswerZeroBeforeInitializeAndLeaveTheGamesRecordAlone) {
    u8 record[64];
    // A recognisable fill, so that a write of any other value into the record shows up in the byte
    // check below.
    std::memset(record, 0xAB, sizeof(record));
    for (const char* name : {"sceNpMatching2GetMemoryInfo", "sceNpMatching2GetSslMemoryInfo",
                             "sceNpMatching2GetRoomMemberIdListLocal", "sceNpMatching2GetLobbyInfoList",
                             "sceNpMatching2LeaveLobby", "sceNpMatching2SignalingGetPeerNetInfoResult"}) {
        SCOPED_TRACE(name);
        // All six are called through the same one-pointer signature, whatever parameters they
        // declare, so the record stands in for the first argument.
        EXPECT_EQ(Entry<s32 (*)(void*)>(name)(record), 0);
    }
    for (const u8 byte : record) {
        ASSERT_EQ(byte, 0xAB);
    }
    // Neither an initialised library nor a context 7 exists at this point, and the answer is still
    // 0.
    EXPECT_EQ(Entry<s32 (*)(u16)>("sceNpMatching2AbortContextStart")(7), 0);
}

TEST_F(Matching2Entries, InitializeTakesSizesFortyAndFortyEightOnceAndTerminateUndoesIt) {
    EXPECT_EQ(static_cast<u32>(Terminate()), kNotInitialized);
    // The rows run in order on one library and build on each other: the refused ones must leave it
    // uninitialised so that "size 40" succeeds, and "again" fails only because that row did.
    const struct {
        const char* name;
        bool null;
        u64 size;
        u32 result;
    } cases[] = {
        {"null", true, 40, kInvalidArgument},  {"size 0", false, 0, kInvalidArgument},
        {"size 41", false, 41, kInvalidArgument}, {"size 40", false, 40, 0},
        {"again", false, 40, kAlreadyInitialized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto param = InitParam(c.size);
        EXPECT_EQ(static_cast<u32>(Initialize(c.null ? nullptr : &param)), c.result);
    }
    EXPECT_EQ(Terminate(), 0);
    EXPECT_EQ(static_cast<u32>(Terminate()), kNotInitialized);
    // Needs the Terminate above: on an initialised library this would report kAlreadyInitialized
    // and say nothing about size 48. TearDown undoes it.
    const auto long_param = InitParam(48);
    EXPECT_EQ(Initialize(&long_param), 0);
}

// Check order of the contexts' entry points: initialisation first, then the arguments, then the
// context; ten contexts at most, none of them taking a reference it does not give back.
TEST_F(Matching2Entries, ContextsAreCheckedInOrderAndEachHoldsOneSignalingReference) {
    Owner bob{"bob"};
    u16 id = 0;
    // The arguments are valid, so the missing initialisation is the only reason to refuse.
    EXPECT_EQ(static_cast<u32>(CreateContext(&bob.param, &id)), kNotInitialized);
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    // The count is compared relative to this value, so references held before the test do not
    // matter.
    const u32 refs_before = SH::ContextRefs(SH::RefOwner::Matching2);
    Owner wrong{"bob"};
    wrong.param.size = 48;
    EXPECT_EQ(static_cast<u32>(CreateContext(nullptr, &id)), kInvalidArgument);
    EXPECT_EQ(static_cast<u32>(CreateContext(&bob.param, nullptr)), kInvalidArgument);
    EXPECT_EQ(static_cast<u32>(CreateContext(&wrong.param, &id)), kInvalidArgument);
    const OrbisNpMatching2CreateContextParameterA wrong_a{1, 0, 40};
    EXPECT_EQ(static_cast<u32>(CreateContextA(&wrong_a, &id)), kInvalidArgument);
    // An unknown user still gets a context, with an all-zero NpId.
    const OrbisNpMatching2CreateContextParameterA stranger{77, 0, 16};
    ASSERT_EQ(CreateContextA(&stranger, &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(Contexts().Get(id)->a_variant);
    EXPECT_EQ(Contexts().Get(id)->owner_np_id.handle.data[0], 0);
    // The stranger's context took id 1, so these nine bring the total to ten, with ids handed out
    // in sequence.
    for (int i = 2; i <= 10; ++i) {
        EXPECT_EQ(NewContext(), i);
    }
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), refs_before + 10);
    EXPECT_EQ(static_cast<u32>(CreateContext(&bob.param, &id)), kContextMax);
    // The refused eleventh creation must not leave a reference behind.
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), refs_before + 10);
    EXPECT_EQ(static_cast<u32>(Destroy(11)), kInvalidContext);
    // Nine contexts remain, and their count of references drops with them: 10 - 1 = 9. The second
    // Destroy of the same id is refused and must not give back another.
    EXPECT_EQ(Destroy(4), 0);
    EXPECT_EQ(static_cast<u32>(Destroy(4)), kInvalidContext);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), refs_before + 9);
    u16 server = 0;
    EXPECT_EQ(Entry<s32 (*)(u16, u16*)>("sceNpMatching2GetServerId")(3, &server), 0);
    EXPECT_EQ(server, 1);
    EXPECT_EQ(static_cast<u32>(Entry<s32 (*)(u16, u16*)>("sceNpMatching2GetServerId")(4, &server)), kInvalidContext);
    // Context 4 is gone and the pointer is null, so two checks could fail; kInvalidArgument shows
    // that the argument is looked at first.
    EXPECT_EQ(static_cast<u32>(Entry<s32 (*)(u16, u16*)>("sceNpMatching2GetServerId")(4, nullptr)), kInvalidArgument);
    // Terminate gives back one reference for every context it drops, not one in all.
    ASSERT_EQ(Terminate(), 0);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), refs_before);
    ASSERT_EQ(Initialize(&param), 0);
    // Ids start from 1 again after a new initialisation.
    EXPECT_EQ(NewContext(), 1);
}

TEST_F(Matching2Entries, ContextStartAsksKqOnlineAtEveryCallBeforeItLooksAtTheContext) {
    const auto param = InitParam();
    EXPECT_EQ(static_cast<u32>(Start(1)), kNotInitialized);
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    // The rows run in order and the last two depend on each other. Context 99 does not exist, yet
    // with KQ_ONLINE unset the result is kNotConnected, so the online check comes first; with "1"
    // the same id gives kInvalidContext. Of the values tried only "1" counts as online, and the
    // settings switch overrides even that.
    const struct {
        const char* online; // null: unset
        bool switched_off;
        u16 ctx;
        u32 result;
    } cases[] = {
        {nullptr, false, 99, kNotConnected}, {"t", false, id, kNotConnected}, {"y", false, id, kNotConnected},
        {"0", false, id, kNotConnected},     {"1", true, id, kNotConnected},  {"1", false, 99, kInvalidContext},
        {"1", false, id, 0},                 {"1", false, id, kAlreadyStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.online != nullptr ? c.online : "(unset)");
        if (c.online != nullptr) {
            ::setenv("KQ_ONLINE", c.online, 1);
        } else {
            ::unsetenv("KQ_ONLINE");
        }
        KqNetSettingsImpl::GetInstance().pelonet_session_disabled = c.switched_off;
        EXPECT_EQ(static_cast<u32>(Start(c.ctx)), c.result);
    }
    // The switch is process-wide, and the last Start below needs it off. KQ_ONLINE is still "1"
    // from the final row.
    KqNetSettingsImpl::GetInstance().pelonet_session_disabled = false;
    // Without a client the stop cannot be sent: the context is stopped at once and can start again.
    EXPECT_EQ(static_cast<u32>(Stop(id)), kInvalidContext);
    EXPECT_EQ(static_cast<u32>(Stop(id)), kNotStarted);
    EXPECT_EQ(Start(id), 0);
}

// The request family's check order, one table per entry point: a refusal writes no id and
// consumes none; a request the offline client could not send is refused at once.
TEST_F(Matching2Entries, EveryRequestChecksInitArgumentsContextThenClientAndARefusalConsumesNoId) {
    // Context 1 does not exist yet either, so kNotInitialized also shows that initialisation is
    // checked before the context.
    for (const RequestRow& row : kRequests) {
        SCOPED_TRACE(row.name);
        u32 req = 0xEEEE;
        EXPECT_EQ(static_cast<u32>(Call(row.name, 1, kZeroRequest, nullptr, &req)), kNotInitialized);
    }
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    // Its id lies within the valid range but is free again, a different case from 0 and 11, which
    // lie outside it.
    const u16 gone = NewContext();
    ASSERT_EQ(Destroy(gone), 0);
    int arg = 0;
    const auto opt = Opt(&arg);
    // Advances only when a request is accepted. The six local rows take ids 1 to 6, and the
    // refused calls around them take none.
    u32 expected_id = 1;
    for (const RequestRow& row : kRequests) {
        SCOPED_TRACE(row.name);
        u32 req = 0xEEEE;
        // Each check breaks one thing and keeps the rest valid, so the code identifies the check
        // that fired. `req` holds a marker value that a refusal must not overwrite.
        const struct {
            u16 ctx;
            const void* request;
            u32* out;
            u32 result;
        } checks[] = {
            {id, nullptr, &req, kInvalidArgument},
            {id, kZeroRequest, nullptr, kInvalidArgument},
            {0, kZeroRequest, &req, kInvalidContext},
            {11, kZeroRequest, &req, kInvalidContext},
            {gone, kZeroRequest, &req, kInvalidContext},
        };
        for (const auto& check : checks) {
            EXPECT_EQ(static_cast<u32>(Call(row.name, check.ctx, check.request, &opt, check.out)), check.result);
            EXPECT_EQ(req, 0xEEEEu);
        }
        // No client is signed in: a server request is refused, a local one accepted with the next id.
        const s32 result = Call(row.name, id, kZeroRequest, &opt, &req);
        if (row.server) {
            EXPECT_EQ(static_cast<u32>(result), kInvalidContext);
            EXPECT_EQ(req, 0xEEEEu);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(req, expected_id++);
            // The zeroed request names room 0, so these answers may carry an error; only the event
            // is compared, since it comes either way.
            EXPECT_EQ(AnswerTo(req).event, row.event);
        }
    }
    // The record checks of the two member-data entry points come with the null checks.
    OrbisNpMatching2SetRoomMemberDataInternalRequest set{};
    // The record is zeroed, so this claims one attribute while the list pointer is null.
    set.roomMemberBinAttrInternalNum = 1;
    u32 req = 0xEEEE;
    EXPECT_EQ(static_cast<u32>(Call("sceNpMatching2SetRoomMemberDataInternal", id, &set, &opt, &req)),
              kInvalidArgument);
    OrbisNpMatching2GetRoomMemberDataInternalRequest get{};
    // Two ids announced with a null list: the count and the pointer contradict each other.
    get.attrIdNum = 2;
    EXPECT_EQ(static_cast<u32>(Call("sceNpMatching2GetRoomMemberDataInternal", id, &get, &opt, &req)),
              kInvalidArgument);
    // An id list the game never mapped, or longer than any member's attributes, is refused too.
    get.attrId = reinterpret_cast<const u16*>(std::uintptr_t{0x10});
    EXPECT_EQ(static_cast<u32>(Call("sceNpMatching2GetRoomMemberDataInternal", id, &get, &opt, &req)),
              kInvalidArgument);
    const u16 ids[2] = {1, 2};
    get.attrId = ids;
    // The list is readable but has two entries, so the refusal must come from the count alone,
    // before the list is walked.
    get.attrIdNum = 257;
    EXPECT_EQ(static_cast<u32>(Call("sceNpMatching2GetRoomMemberDataInternal", id, &get, &opt, &req)),
              kInvalidArgument);
    // No ids and no list is a valid request, unlike a count without a list.
    get.attrId = nullptr;
    get.attrIdNum = 0;
    EXPECT_EQ(Call("sceNpMatching2GetRoomMemberDataInternal", id, &get, &opt, &req), 0);
    // The six accepted rows used ids 1 to 6, so this is 7: the four refusals just above consumed
    // nothing.
    EXPECT_EQ(req, expected_id);
}

// Against a server without matchmaking every request comes back at once through its callback: the
// event per context form (the A matrix), 0x80550C28, and one world for the world list. The lobby,
// owner and chat requests the server never offers come back the same way.
TEST_F(Matching2Entries, EachRequestAnswersWithItsEventForTheContextsForm) {
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.matching = false}};
    SignIn(server);
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    // Neither context is started; requests are accepted without that.
    const u16 plain = NewContext(false);
    const u16 account = NewContext(true);
    int arg = 0;
    // The default callback answers requests without an option.
    const auto opt = Opt(&arg);
    ASSERT_EQ(SetDefault(plain, &opt), 0);
    ASSERT_EQ(SetDefault(account, &opt), 0);
    for (const RequestRow& row : kRequests) {
        // Skips the two room queries that are answered from the cache, which needs a seeded room.
        if (std::string_view(row.name).starts_with("sceNpMatching2Get") && !row.server) {
            continue; // answered from the cache: below
        }
        // Also answered locally, but its name does not begin with the prefix tested above.
        if (std::string_view(row.name) == "sceNpMatching2SignalingGetPingInfo") {
            continue;
        }
        for (const bool a : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (a ? " on an A context" : ""));
            // No option is passed below, so a callback can only come through the default one set
            // on each context.
            u32 req = 0;
            ASSERT_EQ(Call(row.name, a ? account : plain, kZeroRequest, nullptr, &req), 0);
            const Heard h = AnswerTo(req);
            EXPECT_EQ(h.event, a ? row.event_a : row.event);
            EXPECT_EQ(h.arg, &arg);
            // The callback runs on the library's dispatcher thread, even though the request was
            // refused by the server or never sent.
            EXPECT_EQ(h.thread, "SceNpMatching2Ex");
            // The exception among the rows: without matchmaking the world list still succeeds and
            // names one world.
            if (std::string_view(row.name) == "sceNpMatching2GetWorldInfoList") {
                EXPECT_EQ(h.error, 0u);
                EXPECT_EQ(h.worlds, 1u);
            } else {
                EXPECT_EQ(h.error, kServerNotAvailable);
                EXPECT_FALSE(h.data);
            }
        }
    }
}

// A per-request callback applies to its one request; without it the default answers.
TEST_F(Matching2Entries, AnOptionsCallbackAppliesToItsOneRequest) {
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.matching = false}};
    SignIn(server);
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    int default_arg = 0;
    int own_arg = 0;
    const auto fallback = Opt(&default_arg);
    ASSERT_EQ(SetDefault(id, &fallback), 0);
    const auto own = Opt(&own_arg);
    u32 first = 0;
    u32 second = 0;
    // The request with its own option goes first, so the second one would show it if the option
    // stayed on the context.
    ASSERT_EQ(Call("sceNpMatching2SearchRoom", id, kZeroRequest, &own, &first), 0);
    ASSERT_EQ(Call("sceNpMatching2SearchRoom", id, kZeroRequest, nullptr, &second), 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(AnswerTo(first).arg, &own_arg);
    EXPECT_EQ(AnswerTo(second).arg, &default_arg);
}

// The room seeded as a create/join reply would seed it: room 77, alice (member 1, the player) and
// bob (member 2, at 127.0.0.1:6000).
void SeedRoom(u16 ctx_id) {
    // Runs the same builder a real create/join reply goes through, so the queries see a cache
    // filled by library code rather than by hand. The context must exist already. Tests rely on
    // these values: room 77, member 2 with port 6000 and account 42.
    pelonet::CreateJoinRoomResponse reply;
    reply.mutable_room_data()->set_room_id(77);
    reply.mutable_room_data()->set_max_slot(4);
    reply.mutable_room_data()->set_world_id(1);
    reply.mutable_room_data()->set_server_id(1);
    // Marks alice as the local player, so bob is the peer that the signaling tests ask about.
    reply.set_me_member_id(1);
    reply.set_owner_member_id(1);
    auto* alice = reply.add_members();
    alice->set_member_id(1);
    alice->set_npid("alice");
    auto* bob = reply.add_members();
    bob->set_member_id(2);
    bob->set_npid("bob");
    bob->set_addr("127.0.0.1");
    bob->set_port(6000);
    bob->set_account_id(42);
    bob->set_platform(3);
    // The built payload is thrown away; what counts is the room and peer entries the builder
    // leaves in the context's cache.
    CallbackPayload payload;
    ASSERT_TRUE(BuildCreateJoinRoomPayloadCommon(NpHandler::GetInstance(), *Contexts().Get(ctx_id), payload, reply));
}

TEST_F(Matching2Entries, RoomAndMemberQueriesAnswerFromTheCacheAndAMissingRoomIsAnError) {
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    SeedRoom(id);
    int arg = 0;
    const auto opt = Opt(&arg);
    // One record per request type, reused by all rows. The table keeps pointers to them and the
    // loop fills them in before each call; it then waits for the answer, so a record is not
    // changed while its request is pending.
    OrbisNpMatching2GetRoomDataInternalRequest room{};
    OrbisNpMatching2GetRoomMemberDataInternalRequest member{};
    OrbisNpMatching2SignalingGetPingInfoRequest ping{};
    // A missing room gives 14 and a missing member 26. Member 2 of room 78 gives 14, so the room
    // is looked up before the member. Ping info differs: it succeeds for room 78, which is not
    // cached, and returns the id it was asked about.
    const struct {
        const char* name;
        const void* request;
        u64 room;
        u16 member;
        u16 event;
        u32 error;
        u64 answered_room;
        const char* answered_member;
    } cases[] = {
        {"sceNpMatching2GetRoomDataInternal", &room, 77, 0, 266, 0, 77, ""},
        {"sceNpMatching2GetRoomDataInternal", &room, 78, 0, 266, 14, 0, ""},
        {"sceNpMatching2GetRoomMemberDataInternal", &member, 77, 2, 28940, 0, 0, "bob"},
        {"sceNpMatching2GetRoomMemberDataInternal", &member, 77, 9, 28940, 26, 0, ""},
        {"sceNpMatching2GetRoomMemberDataInternal", &member, 78, 2, 28940, 14, 0, ""},
        {"sceNpMatching2SignalingGetPingInfo", &ping, 77, 0, 3585, 0, 77, ""},
        {"sceNpMatching2SignalingGetPingInfo", &ping, 78, 0, 3585, 0, 78, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(c.room) + " member " + std::to_string(c.member));
        // Sets the fields of all three records each time, though the call uses only the one its
        // row points to.
        room.roomId = c.room;
        member.roomId = c.room;
        member.memberId = c.member;
        ping.roomId = c.room;
        u32 req = 0;
        ASSERT_EQ(Call(c.name, id, c.request, &opt, &req), 0);
        const Heard h = AnswerTo(req);
        EXPECT_EQ(h.event, c.event);
        EXPECT_EQ(h.error, c.error);
        // An answer record comes with success only; errors carry a null pointer.
        EXPECT_EQ(h.data, c.error == 0);
        EXPECT_EQ(h.room, c.answered_room);
        EXPECT_EQ(h.text, c.answered_member);
    }
}

// A member with no transport is inactive and leaves no record behind; once a transport to it
// exists the member is pending, with its endpoint, and its record follows that transport.
TEST_F(Matching2Entries, ConnectionStatusIsInactiveUntilATransportToTheMemberExists) {
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    SeedRoom(id);
    s32 status = -1;
    // Marker values: while a member is inactive the call succeeds, sets the status to 0 and must
    // leave address and port untouched.
    u32 addr = 0xDDDDDDDD;
    u16 port = 0xDDDD;
    const struct {
        u64 room;
        u16 member;
    } inactive[] = {{78, 2}, {77, 9}, {77, 2}};
    for (const auto& c : inactive) {
        SCOPED_TRACE(std::to_string(c.room) + "/" + std::to_string(c.member));
        EXPECT_EQ(ConnectionStatus(id, c.room, c.member, &status, &addr, &port), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(addr, 0xDDDDDDDDu);
        EXPECT_EQ(port, 0xDDDD);
    }
    {
        // The lock lasts to the end of this block and has to be released before the next entry
        // point is called, as that may need the cache too.
        auto cache = NpHandler::GetInstance().LockMatching2Cache(id);
        EXPECT_EQ(cache->peers.at(2).conn_id, 0);
        EXPECT_EQ(cache->peers.at(2).status, 0);
    }
    EXPECT_EQ(static_cast<u32>(ConnectionStatus(12, 77, 2, &status, nullptr, nullptr)), kInvalidContext);
    // The signaling runtime opens a transport to bob.
    s32 transport = 0;
    {
        // Held across EnsureTransportLocked, which works on the shared signaling state, and
        // released with the block before the status is asked for again.
        NpSignaling::SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        OrbisNpOnlineId me{};
        std::memcpy(me.data, "alice", 5);
        OrbisNpId bob{};
        std::memcpy(bob.handle.data, "bob", 3);
        // 0x7F000001 is 127.0.0.1. The address and port are the ones SeedRoom gave bob, already in
        // network byte order.
        transport = SH::EnsureTransportLocked(me, bob.handle, bob, htonl(0x7F000001), htons(6000));
    }
    ASSERT_GT(transport, 0);
    // The caller may ask for none of the three values.
    EXPECT_EQ(ConnectionStatus(id, 77, 2, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ConnectionStatus(id, 77, 2, &status, &addr, &port), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(addr, htonl(0x7F000001));
    EXPECT_EQ(port, htons(6000));
    // Taken after the last entry point call, because this lock is kept until the test ends.
    auto cache = NpHandler::GetInstance().LockMatching2Cache(id);
    EXPECT_EQ(cache->peers.at(2).conn_id, transport);
    EXPECT_EQ(cache->peers.at(2).status, 1);
}

TEST_F(Matching2Entries, ConnectionInfoAnswersInTheFormAskedForWhateverTheContext) {
    const auto param = InitParam();
    // Null is also an invalid argument, so this result puts the initialisation check first; after
    // Initialize the same call gives kInvalidArgument.
    EXPECT_EQ(static_cast<u32>(LocalNetInfo(nullptr)), kNotInitialized);
    ASSERT_EQ(Initialize(&param), 0);
    // Local network information needs no context.
    Matching2LocalNetInfo net{};
    // The caller announces the record's size in it: 24 is accepted and 23, one byte short, is
    // refused.
    net.size = 24;
    EXPECT_EQ(LocalNetInfo(&net), 0);
    EXPECT_NE(net.localAddr, 0u);
    net.size = 23;
    EXPECT_EQ(static_cast<u32>(LocalNetInfo(&net)), kInvalidArgument);
    EXPECT_EQ(static_cast<u32>(LocalNetInfo(nullptr)), kInvalidArgument);
    const u16 id = NewContext();
    SeedRoom(id);
    // Filled with a marker before the calls, so the bytes an answer did not write can be
    // recognised.
    u8 out[40];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(ConnectionInfo(false, id, 77, 2, 3, out), 0);
    EXPECT_STREQ(reinterpret_cast<const OrbisNpId*>(out)->handle.data, "bob");
    std::memset(out, 0xEE, sizeof(out));
    // The context is a plain one, yet the A export answers with an account id: the form follows
    // the export called.
    EXPECT_EQ(ConnectionInfo(true, id, 77, 2, 7, out), 0);
    EXPECT_EQ(reinterpret_cast<const OrbisNpPeerAddressA*>(out)->accountId, 42u);
    // The A address is 16 bytes long. A caller that reserved just that much would have memory
    // behind it overwritten if the longer plain record were written instead.
    for (std::size_t i = 16; i < sizeof(out); ++i) {
        ASSERT_EQ(out[i], 0xEE) << i;
    }
    EXPECT_EQ(ConnectionInfo(true, id, 77, 2, 4, out), 0);
    // No transport is opened in this test, so the port can only be the one SeedRoom gave bob.
    EXPECT_EQ(reinterpret_cast<const OrbisNpMatching2SignalingConnectionInfoAddr*>(out)->port, htons(6000));
    // An unknown information type has a code of its own, outside the 0x80550C range used by the
    // other checks here.
    EXPECT_EQ(static_cast<u32>(ConnectionInfo(false, id, 77, 2, 99, out)), 0x80550E15u);
    EXPECT_EQ(static_cast<u32>(ConnectionInfo(false, id, 77, 2, 3, nullptr)), kInvalidArgument);
    EXPECT_EQ(static_cast<u32>(ConnectionInfo(true, 9, 77, 2, 3, out)), kInvalidContext);
}

// An exception escaping an entry point reaches the game as 0x80020005; the library goes on.
TEST_F(Matching2Entries, AnExceptionInAnEntryPointBecomesTheGenericFailure) {
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    // Looked up before the failure is armed. The lookup may allocate, and would then use up the
    // failure before the entry point runs.
    const auto create = Entry<s32 (*)(const void*, u16*)>("sceNpMatching2CreateContext");
    Owner bob{"bob"};
    u16 id = 0;
    // Also placed before arming, since starting the capture may allocate.
    testing::internal::CaptureStderr();
    g_fail_next_allocation = true;
    const s32 result = create(&bob.param, &id);
    // Disarms in case the call made no allocation on this thread; otherwise the failure would
    // strike the test's own code below.
    g_fail_next_allocation = false;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<u32>(result), 0x80020005u);
    EXPECT_NE(log.find("HLE: exception escaped from"), std::string::npos) << log;
    // The same call now succeeds, so the exception left no lock held and no state that blocks a
    // later creation.
    EXPECT_EQ(create(&bob.param, &id), 0);
    EXPECT_NE(id, 0);
}

// The context callback registered before any context reaches later ones: STARTED after a start,
// STOPPED after a stop; a destroy during the pending stop takes effect when the stop completes.
TEST_F(Matching2Entries, DestroyDuringAPendingStopWaitsForTheStop) {
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.mm_endpoint = true}};
    SignIn(server);
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    ASSERT_EQ(Entry<s32 (*)(void*, void*)>("sceNpMatching2RegisterContextCallback")(
                  reinterpret_cast<void*>(&OnContext), nullptr),
              0);
    const u16 id = NewContext();
    ASSERT_EQ(Start(id), 0);
    // The start completes asynchronously, so the test waits for STARTED before it stops the
    // context.
    ASSERT_TRUE(WaitFor([&] {
        return std::find(g_context_events.begin(), g_context_events.end(),
                         std::pair<u16, u16>{id, ORBIS_NP_MATCHING2_CONTEXT_EVENT_STARTED}) != g_context_events.end();
    }));
    // With a client signed in the stop is sent and returns 0; it completes only when STOPPED is
    // reported.
    ASSERT_EQ(Stop(id), 0);
    // Accepted while the stop is pending: the call returns at once and the context goes away
    // later.
    EXPECT_EQ(Destroy(id), 0);
    ASSERT_TRUE(WaitFor([&] {
        return std::find(g_context_events.begin(), g_context_events.end(),
                         std::pair<u16, u16>{id, ORBIS_NP_MATCHING2_CONTEXT_EVENT_STOPPED}) != g_context_events.end();
    }));
    // The context may be removed a moment after the STOPPED callback has run, so this polls
    // instead of checking once.
    Eventually([&] { return Contexts().Get(id) == nullptr; });
    EXPECT_EQ(Contexts().Get(id), nullptr);
}

// Two game threads issue requests on one context, each with its own per-request callback, while
// the server's replies arrive on the reader thread and the dispatcher runs the callbacks: every id
// is unique and answered once, to the callback of the thread that asked.
TEST_F(Matching2Entries, TwoGameThreadsRequestOnOneContextWhileRepliesArrive) {
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.mm_endpoint = true, .rooms = true}};
    SignIn(server);
    const auto param = InitParam();
    ASSERT_EQ(Initialize(&param), 0);
    const u16 id = NewContext();
    ASSERT_EQ(Start(id), 0);
    constexpr int kEach = 40;
    // Only the addresses matter: each thread's options carry its own, which shows later whose
    // callback was answered.
    int args[2] = {};
    // One list per thread, so neither needs a lock while the threads run; they are read after the
    // joins.
    std::vector<u32> ids[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, t] {
            const auto opt = Opt(&args[t]);
            for (int i = 0; i < kEach; ++i) {
                u32 req = 0;
                // A refused request is simply not recorded; the total of 80 checked after the
                // joins reveals it.
                if (Call("sceNpMatching2SearchRoom", id, kZeroRequest, &opt, &req) == 0) {
                    ids[t].push_back(req);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(ids[0].size() + ids[1].size(), 2u * kEach);
    // Waits for the number of answers, not for particular ids. A duplicate would count as well,
    // and the checks below would then find it.
    ASSERT_TRUE(WaitFor([&] { return g_heard.size() >= 2u * kEach; }));
    std::map<u32, void*> answered;
    {
        std::scoped_lock lock{g_mutex};
        for (const Heard& h : g_heard) {
            // emplace reports false when the id is already present, which catches both a second
            // answer and an id given to two requests.
            EXPECT_TRUE(answered.emplace(h.req, h.arg).second) << "answered twice: " << h.req;
            EXPECT_EQ(h.error, 0u) << h.req;
        }
    }
    for (int t = 0; t < 2; ++t) {
        for (const u32 req : ids[t]) {
            // Checked first, because operator[] below would insert an empty entry for an id that
            // was never answered.
            ASSERT_TRUE(answered.contains(req)) << req;
            EXPECT_EQ(answered[req], &args[t]) << req;
        }
    }
}

} // namespace np_matching2_entries_test
