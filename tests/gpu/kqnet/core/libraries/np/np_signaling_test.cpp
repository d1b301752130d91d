// libSceNpSignaling as the game reaches it: the 24 export rows, and the entry points called the
// guest's way, through the registered adapters, with the check order and codes as tables, events
// delivered to a C handler on the library's own guest thread, and the queries over connections
// whose transports are set as the runtime would leave them. The transport is the fake one of
// signaling_handler_doubles, on its fake signaling clock.
#include <arpa/inet.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_helpers.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "runtime_nid.h"
#include "runtime_thread.h"
#include "shim/core/symbols_resolver.h"
#include "signaling_handler_doubles.h"

namespace np_signaling_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
namespace SH = Libraries::Np::SignalingHandler;
using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using namespace std::chrono_literals;

// One call of the handler, copied out so that a test can inspect it after the call has returned.
// The thread field stays empty when the call did not come in on a guest thread.
struct Event {
    u32 ctx = 0;
    u32 conn = 0;
    s32 event = 0;
    u32 error = 0;
    std::string thread;
};

// Guards g_events, which the library's dispatch thread appends to while the test thread reads and
// clears it. Whoever touches the vector takes this lock first.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Event> g_events;

// Stores the arguments and signals any waiter. The signed error code is cast to u32 here so that
// the tests can compare it with literals such as 0x80552711u without a sign mismatch. The user
// argument is ignored, since the wrappers below pass null for it.
extern "C" void OnSignalingEvent(u32 ctx_id, u32 conn_id, s32 event, s32 error_code, void*) {
    Event e{ctx_id, conn_id, event, static_cast<u32>(error_code), {}};
    // The name is copied into the event, so checking it later does not depend on the guest thread
    // object still being alive.
    if (GuestThread* thread = runtime_thread_current()) {
        e.thread = thread->name;
    }
    std::scoped_lock lock{g_mutex};
    g_events.push_back(e);
    g_cv.notify_all();
}

// Registers the library once per process, on first use, and keeps the rows it added. A second
// registration would add the rows again, so every user of the exports goes through this function.
const std::vector<SymbolRecord>& Rows() {
    static const std::vector<SymbolRecord> rows = [] {
        SymbolsResolver sym;
        // The size before registration marks where this library's rows begin, so rows that were
        // already in the table are left out of the result.
        const u32 first = sym.Size();
        RegisterLib(&sym);
        return sym.Rows(first);
    }();
    return rows;
}

// Resolves an export by name through its computed NID and casts the address to F. Nothing checks
// the cast, so the signature a caller spells out has to match that of the registered adapter.
template <typename F>
F Entry(std::string_view name) {
    // Called for its side effect: the lookup below finds the name only once the library has been
    // registered. It uses a fresh resolver, so it relies on the table being shared between
    // resolver objects.
    Rows();
    const u64 address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

// The entry points as the game declares them.
const auto Initialize = [](s64 size, s32 prio, s32 mask, s64 stack) {
    return Entry<s32 (*)(s64, s32, s32, s64)>("sceNpSignalingInitialize")(size, prio, mask, stack);
};
const auto Terminate = [] { return Entry<s32 (*)()>("sceNpSignalingTerminate")(); };
// The handler is a parameter here because tests also create contexts without one. The null after
// it is the user argument that OnSignalingEvent ignores.
const auto CreateContext = [](const void* npid, void* cb, s32* out) {
    return Entry<s32 (*)(const void*, void*, void*, s32*)>("sceNpSignalingCreateContext")(npid, cb, nullptr, out);
};
// Fixes the handler to OnSignalingEvent, so the one test that wants the account form with null
// arguments calls Entry directly.
const auto CreateContextA = [](s32 user, s32* out) {
    return Entry<s32 (*)(s32, void*, void*, s32*)>("sceNpSignalingCreateContextA")(
        user, reinterpret_cast<void*>(&OnSignalingEvent), nullptr, out);
};
const auto DeleteContext = [](s32 ctx) { return Entry<s32 (*)(s32)>("sceNpSignalingDeleteContext")(ctx); };
const auto SetOption = [](s32 ctx, s32 id, s32 value) {
    return Entry<s32 (*)(s32, s32, s32)>("sceNpSignalingSetContextOption")(ctx, id, value);
};
const auto GetOption = [](s32 ctx, s32 id, s32* out) {
    return Entry<s32 (*)(s32, s32, s32*)>("sceNpSignalingGetContextOption")(ctx, id, out);
};
const auto Activate = [](s32 ctx, const void* npid, s32* out) {
    return Entry<s32 (*)(s32, const void*, s32*)>("sceNpSignalingActivateConnection")(ctx, npid, out);
};
const auto ActivateA = [](s32 ctx, const OrbisNpSignalingAccountPlatformPair* pair, s32* out) {
    return Entry<s32 (*)(s32, const OrbisNpSignalingAccountPlatformPair*, s32*)>(
        "sceNpSignalingActivateConnectionA")(ctx, pair, out);
};
const auto Deactivate = [](s32 ctx, s32 conn) {
    return Entry<s32 (*)(s32, s32)>("sceNpSignalingDeactivateConnection")(ctx, conn);
};
const auto TerminateConnection = [](s32 ctx, s32 conn) {
    return Entry<s32 (*)(s32, s32)>("sceNpSignalingTerminateConnection")(ctx, conn);
};
// The address and port pointers may be null when a caller wants just the status; the status
// pointer itself is required, as StatusAndLookupsByNpIdAndAddress checks.
const auto Status = [](s32 ctx, s32 conn, u32* status, u32* addr, u16* port) {
    return Entry<s32 (*)(s32, s32, u32*, u32*, u16*)>("sceNpSignalingGetConnectionStatus")(ctx, conn, status, addr,
                                                                                         port);
};
// Both forms share one signature, so a flag picks the export. The out pointer is untyped because
// the code decides what is written: a single u32, an address followed by a port, or a whole NpId.
const auto Info = [](bool a, s32 ctx, s32 conn, s32 code, void* out) {
    return Entry<s32 (*)(s32, s32, s32, void*)>(a ? "sceNpSignalingGetConnectionInfoA"
                                                  : "sceNpSignalingGetConnectionInfo")(ctx, conn, code, out);
};
const auto FromNpId = [](s32 ctx, const void* npid, s32* out) {
    return Entry<s32 (*)(s32, const void*, s32*)>("sceNpSignalingGetConnectionFromNpId")(ctx, npid, out);
};
const auto FromAddress = [](s32 ctx, u32 addr, u16 port, s32* out) {
    return Entry<s32 (*)(s32, u32, u16, s32*)>("sceNpSignalingGetConnectionFromPeerAddress")(ctx, addr, port, out);
};
const auto FromAddressA = [](s32 ctx, const OrbisNpSignalingAccountPlatformPair* pair, s32* out) {
    return Entry<s32 (*)(s32, const OrbisNpSignalingAccountPlatformPair*, s32*)>(
        "sceNpSignalingGetConnectionFromPeerAddressA")(ctx, pair, out);
};
const auto LocalNetInfo = [](s32 ctx, OrbisNpSignalingNetInfo* info) {
    return Entry<s32 (*)(s32, OrbisNpSignalingNetInfo*)>("sceNpSignalingGetLocalNetInfo")(ctx, info);
};
const auto PeerNetInfo = [](s32 ctx, const void* npid, u32* req) {
    return Entry<s32 (*)(s32, const void*, u32*)>("sceNpSignalingGetPeerNetInfo")(ctx, npid, req);
};
// The payload is untyped so that a test can hand this form either an account pair or an NpId.
const auto PeerNetInfoA = [](s32 ctx, const void* payload, u32* req) {
    return Entry<s32 (*)(s32, const void*, u32*)>("sceNpSignalingGetPeerNetInfoA")(ctx, payload, req);
};
const auto CancelPeerNetInfo = [](s32 ctx, s32 req) {
    return Entry<s32 (*)(s32, s32)>("sceNpSignalingCancelPeerNetInfo")(ctx, req);
};
const auto PeerNetInfoResult = [](s32 ctx, s32 req, OrbisNpSignalingNetInfo* info) {
    return Entry<s32 (*)(s32, s32, OrbisNpSignalingNetInfo*)>("sceNpSignalingGetPeerNetInfoResult")(ctx, req, info);
};
const auto MemoryInfo = [](OrbisNpSignalingMemoryInfo* info) {
    return Entry<s32 (*)(OrbisNpSignalingMemoryInfo*)>("sceNpSignalingGetMemoryInfo")(info);
};
const auto Statistics = [](OrbisNpSignalingConnectionStatistics* stats) {
    return Entry<s32 (*)(OrbisNpSignalingConnectionStatistics*)>("sceNpSignalingGetConnectionStatistics")(stats);
};

// Builds an id from a plain name. The struct is zeroed first, so the bytes after the name are zero
// and two ids made from the same text compare equal with memcmp over the whole struct. The length
// is not checked, so the text has to fit the handle's data.
OrbisNpId NpId(const char* text) {
    OrbisNpId npid{};
    std::memcpy(npid.handle.data, text, std::strlen(text));
    return npid;
}

void* Handler() {
    return reinterpret_cast<void*>(&OnSignalingEvent);
}

// Compares by index, so the order of registration matters as well as the content. A new export
// needs its row at the matching place in this table.
TEST(NpSignalingExports, TheTwentyFourRowsInOrderEachWithItsOwnAdapter) {
    const struct {
        const char* nid;
        const char* name;
    } expected[] = {
        {"0UvTFeomAUM", "sceNpSignalingActivateConnection"},
        {"ZPLavCKqAB0", "sceNpSignalingActivateConnectionA"},
        {"X1G4kkN2R-8", "sceNpSignalingCancelPeerNetInfo"},
        {"5yYjEdd4t8Y", "sceNpSignalingCreateContext"},
        {"dDLNFdY8dws", "sceNpSignalingCreateContextA"},
        {"6UEembipgrM", "sceNpSignalingDeactivateConnection"},
        {"hx+LIg-1koI", "sceNpSignalingDeleteContext"},
        {"GQ0hqmzj0F4", "sceNpSignalingGetConnectionFromNpId"},
        {"CkPxQjSm018", "sceNpSignalingGetConnectionFromPeerAddress"},
        {"B7cT9aVby7A", "sceNpSignalingGetConnectionFromPeerAddressA"},
        {"AN3h0EBSX7A", "sceNpSignalingGetConnectionInfo"},
        {"rcylknsUDwg", "sceNpSignalingGetConnectionInfoA"},
        {"C6ZNCDTj00Y", "sceNpSignalingGetConnectionStatistics"},
        {"bD-JizUb3JM", "sceNpSignalingGetConnectionStatus"},
        {"npU5V56id34", "sceNpSignalingGetContextOption"},
        {"U8AQMlOFBc8", "sceNpSignalingGetLocalNetInfo"},
        {"tOpqyDyMje4", "sceNpSignalingGetMemoryInfo"},
        {"zFgFHId7vAE", "sceNpSignalingGetPeerNetInfo"},
        {"Shr7bZq8QHY", "sceNpSignalingGetPeerNetInfoA"},
        {"2HajCEGgG4s", "sceNpSignalingGetPeerNetInfoResult"},
        {"3KOuC4RmZZU", "sceNpSignalingInitialize"},
        {"IHRDvZodPYY", "sceNpSignalingSetContextOption"},
        {"NPhw0UXaNrk", "sceNpSignalingTerminate"},
        {"b4qaXPzMJxo", "sceNpSignalingTerminateConnection"},
    };
    const auto& rows = Rows();
    ASSERT_EQ(rows.size(), std::size(expected));
    // A set drops repeated addresses, so it ends up smaller than the row list if two exports were
    // bound to the same adapter.
    std::set<u64> adapters;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].nid, expected[i].nid);
        // Recomputes the NID from the name, which ties the two columns of the table together. A
        // typing slip in either one fails here even if the registered row has the same slip.
        EXPECT_EQ(std::string(kq::ExportNid(expected[i].name).data()), expected[i].nid);
        EXPECT_EQ(rows[i].library, "libSceNpSignaling");
        EXPECT_EQ(rows[i].module, "libSceNpSignaling");
        EXPECT_NE(rows[i].address, 0u);
        adapters.insert(rows[i].address);
    }
    EXPECT_EQ(adapters.size(), rows.size()) << "no two rows share an adapter";
}

// Negative slots count as empty, zero as a lost probe and positive values as round trips. For {-1,
// -1, 0, 0, 40, 60} the average is (40 + 60) / 2 = 50 and the loss is 2 of 4, or 50 percent. A
// ring with no usable slot gives 0 for both figures.
TEST(NpSignalingExports, ProbeFiguresComeFromTheSampleRing) {
    const struct {
        s32 samples[6];
        u32 rtt;
        u32 loss;
    } cases[] = {
        {{-1, -1, 0, 0, 40, 60}, 50, 50},
        {{-1, -1, -1, -1, -1, -1}, 0, 0},
        {{0, 0, 0, -1, -1, -1}, 0, 100},
        {{10, 11, 0, 20, 30, 40}, 22, 16},
        // A 32-bit sum would wrap to 0 here.
        {{INT32_MAX, INT32_MAX, 2, -1, -1, -1}, 1'431'655'765, 0},
    };
    // Both figures round down. For {10, 11, 0, 20, 30, 40} the sum is 111 over 5 answers, so 22,
    // and the loss is 1 of 6, so 16. In the last row the sum is exactly 2^32, and a third of it is
    // 1431655765.
    for (const auto& c : cases) {
        EXPECT_EQ(AverageProbeRtt(c.samples), c.rtt);
        EXPECT_EQ(ProbeLossPercent(c.samples), c.loss);
    }
}

// Gives each case the fake transport and clock, an empty event list and a library that is not yet
// initialised. The signaling state is shared by the whole process, so whatever a case leaves
// behind has to be undone in TearDown or reset in SetUp.
class NpSignalingEntries : public ::testing::Test {
protected:
    NpSignalingState& state = GetSignalingState();

    void SetUp() override {
        SignalingTest::Install();
        {
            std::scoped_lock lock{g_mutex};
            g_events.clear();
        }
        // The singleton outlives a test, so an address set by one case, as
        // PeerNetInfoIsStagedOnceWithThePeersEndpoint does, would otherwise carry over into the
        // next.
        Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0);
    }
    void TearDown() override {
        // The result is ignored on purpose: a case that has already terminated the library, or did
        // not start it, gets the not-initialised code here.
        Terminate();
        {
            // Terminate leaves the transports to the runtime; the next case starts without them.
            SignalingMutexGuard guard(state);
            state.peer_transports.clear();
        }
        // Drops the matching contexts, and with them the rooms, that some cases create to link
        // accounts to peers. Without this a later case could find a member it did not add.
        NpHandler::GetInstance().GetMatching2ContextManager().Reset();
        SignalingTest::Uninstall();
        // Checked after Terminate, which has to hand back the references of contexts that the case
        // did not delete itself.
        EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 0u) << "every context's reference went back";
    }

    // Initialised, with alice's context (by NpId, with the C handler).
    s32 Ready() {
        // These are EXPECT checks because the ASSERT macros return without a value and so cannot
        // be used in a function that returns one. On failure the caller carries on with context 0.
        EXPECT_EQ(Initialize(0, 0, 0, 0), 0);
        s32 ctx = 0;
        const OrbisNpId alice = NpId("alice");
        EXPECT_EQ(CreateContext(&alice, Handler(), &ctx), 0);
        return ctx;
    }

    // Brings the peer's transport up as the handshake would, with `samples` in its echo ring.
    void Establish(const char* peer, u32 addr, u16 port, std::initializer_list<s32> samples = {}) {
        // The endpoint and state have to be in place before EstablishConnection runs. The
        // transport itself must already exist, which in these tests means that an earlier Activate
        // for the same peer created it.
        SetTransport(peer, addr, port, samples);
        SH::EstablishConnection(Transport(peer), false);
    }
    // Returns the id instead of a pointer, so that nothing inside the state is used after the
    // guard is released. Establish can then call EstablishConnection without holding the guard.
    s32 Transport(const char* peer) {
        SignalingMutexGuard guard(state);
        return SH::FindTransportByOnlineIdLocked(peer);
    }
    // Rewrites an existing transport under the state guard. The ASSERT stops this helper alone,
    // not the test that called it, so a missing transport is reported here and the later checks
    // still run.
    void SetTransport(const char* peer, u32 addr, u16 port, std::initializer_list<s32> samples) {
        SignalingMutexGuard guard(state);
        PeerTransport* t = SH::GetTransportLocked(SH::FindTransportByOnlineIdLocked(peer));
        ASSERT_NE(t, nullptr);
        t->addr = addr;
        t->port = port;
        t->status = SH::kStatusActive;
        t->state = ConnState::Established;
        t->transport_established_fired = true;
        // Stamps the transport with the current time, so the peer counts as just heard from and
        // not as silent since the start of the clock.
        t->last_peer_rx_us = NowUs();
        std::size_t i = 0;
        // Fills the ring from slot 0 and leaves later slots as they were. To wipe earlier samples
        // a caller has to pass a value for every slot, as the connection information test does
        // with six times -1. The list must not be longer than the ring.
        for (const s32 sample : samples) {
            t->probe_rtt_samples[i++] = sample;
        }
        // Runs last and still under the guard, because it carries the fields set above over to the
        // connections that use this transport.
        SH::SyncSig1ConnectionsForTransportLocked(t->transport_id);
    }

    // Returns true once at least n events have arrived, including any that came before the call,
    // since the predicate is tested before sleeping. The limit is 10 seconds of real time, apart
    // from the fake signaling clock, and false means that it ran out.
    static bool WaitEvents(std::size_t n) {
        std::unique_lock lock{g_mutex};
        return g_cv.wait_for(lock, 10s, [&] { return g_events.size() >= n; });
    }
    // Returns a copy, so a test can loop over the events without holding the lock that the handler
    // needs to add more.
    static std::vector<Event> Events() {
        std::scoped_lock lock{g_mutex};
        return g_events;
    }
};

TEST_F(NpSignalingEntries, InitializeStartsTheLibraryOnceAndTerminateStopsItOnce) {
    EXPECT_EQ(Initialize(0, 0, 0, 0), 0);
    EXPECT_EQ(Helpers::SignalingHeapSize(), 0x20000u);
    {
        // The dispatch thread pointer is read under its own mutex, and the block ends before the
        // next library call so that this mutex is free again by then.
        std::scoped_lock lock{state.dispatch_mutex};
        ASSERT_NE(state.dispatch_thread, nullptr);
        EXPECT_STREQ(state.dispatch_thread->name, "SceNpSignalingMain");
        EXPECT_EQ(state.dispatch_thread->attr.prio, 700);
        EXPECT_EQ(state.dispatch_thread->attr.stack, 0x4000u);
    }
    // A second start is refused with its own code while the library runs, whereas a second
    // Terminate further down gets the plain not-initialised code.
    EXPECT_EQ(static_cast<u32>(Initialize(0, 0, 0, 0)), 0x80552702u);
    EXPECT_EQ(Helpers::SignalingHeapSize(), 0x20000u) << "the refused start changed nothing";
    EXPECT_EQ(Terminate(), 0);
    EXPECT_EQ(Helpers::SignalingHeapSize(), 0u);
    EXPECT_EQ(state.dispatch_thread, nullptr);
    EXPECT_EQ(static_cast<u32>(Terminate()), 0x80552701u);
    // Started again with sizes of its own; the memory info still names the fixed maximum.
    EXPECT_EQ(Initialize(0x8000, 0, 0, 0), 0);
    EXPECT_EQ(Helpers::SignalingHeapSize(), 0x8000u);
    // Filled with ones first, so the zeros expected below prove that the call wrote the fields.
    // The maximum reads 0x20000 although the heap was started with 0x8000.
    OrbisNpSignalingMemoryInfo memory{1, 1, 1};
    EXPECT_EQ(MemoryInfo(&memory), 0);
    EXPECT_EQ(memory.currentInUse, 0u);
    EXPECT_EQ(memory.peakInUse, 0u);
    EXPECT_EQ(memory.maxSystemSize, 0x20000u);
    EXPECT_EQ(static_cast<u32>(MemoryInfo(nullptr)), 0x80552715u);
}

TEST_F(NpSignalingEntries, AFailedInitializeLeavesTheLibraryUninitialised) {
    ASSERT_EQ(Helpers::InitSignalingHeap(0x4000), 0); // a pool left mapped: the library's own is refused
    // The start has to fail as a whole: the foreign pool keeps its 0x4000 bytes, no dispatch
    // thread is left, and CreateContext still answers as if Initialize had not been called.
    EXPECT_EQ(static_cast<u32>(Initialize(0, 0, 0, 0)), 0x80559608u);
    EXPECT_EQ(Helpers::SignalingHeapSize(), 0x4000u);
    EXPECT_EQ(state.dispatch_thread, nullptr);
    s32 ctx = -1;
    const OrbisNpId alice = NpId("alice");
    EXPECT_EQ(static_cast<u32>(CreateContext(&alice, Handler(), &ctx)), 0x80552701u);
    // With the foreign pool gone the same call succeeds, which shows that the failed attempt left
    // nothing behind to block a later start.
    Helpers::ShutdownSignalingHeap();
    EXPECT_EQ(Initialize(0, 0, 0, 0), 0);
}

TEST_F(NpSignalingEntries, EveryEntryPointRefusesBeforeInitialize) {
    const OrbisNpId bob = NpId("bob");
    const OrbisNpSignalingAccountPlatformPair pair{0x77, 3, 0};
    OrbisNpSignalingNetInfo info{24, 0, 0, 0, 0};
    OrbisNpSignalingConnectionStatistics stats{};
    OrbisNpSignalingMemoryInfo memory{};
    s32 out = 0;
    u32 req = 0;
    u32 status = 0;
    // Covers each export except Initialize. A braced list is evaluated from left to right, so the
    // index in the failure message is the position in this list. Context 1 does not exist here
    // either, yet the answer is 0x80552701 and not the unknown-context code 0x80552705, so the
    // initialisation check comes first.
    const s32 results[] = {
        Terminate(),
        CreateContext(&bob, Handler(), &out),
        CreateContextA(1, &out),
        DeleteContext(1),
        SetOption(1, 1, 1),
        GetOption(1, 1, &out),
        Activate(1, &bob, &out),
        ActivateA(1, &pair, &out),
        Deactivate(1, 1),
        TerminateConnection(1, 1),
        Status(1, 1, &status, nullptr, nullptr),
        Info(false, 1, 1, 1, &out),
        Info(true, 1, 1, 1, &out),
        FromNpId(1, &bob, &out),
        FromAddress(1, 1, 1, &out),
        FromAddressA(1, &pair, &out),
        LocalNetInfo(1, &info),
        PeerNetInfo(1, &bob, &req),
        PeerNetInfoA(1, &pair, &req),
        CancelPeerNetInfo(1, 1),
        PeerNetInfoResult(1, 1, &info),
        MemoryInfo(&memory),
        Statistics(&stats),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
        EXPECT_EQ(static_cast<u32>(results[i]), 0x80552701u) << "call " << i;
    }
}

TEST_F(NpSignalingEntries, ContextsAreCheckedInOrderAndEachHoldsOneReference) {
    ASSERT_EQ(Initialize(0, 0, 0, 0), 0);
    const OrbisNpId alice = NpId("alice");
    OrbisNpId bad = NpId("a!");
    s32 ctx = -1;
    // The calls run while the array is being built, in the order written. They share ctx, which
    // must still be -1 afterwards to show that no refusal wrote an id. The codes in the next table
    // belong to them by index.
    const struct {
        const char* name;
        s32 result;
    } refusals[] = {
        {"null NpId", CreateContext(nullptr, Handler(), &ctx)},
        {"null out", CreateContext(&alice, Handler(), nullptr)},
        {"rejected NpId", CreateContext(&bad, Handler(), &ctx)},
        {"A, user -1", CreateContextA(-1, &ctx)},
        {"A, null out", Entry<s32 (*)(s32, void*, void*, s32*)>("sceNpSignalingCreateContextA")(1, nullptr, nullptr,
                                                                                             nullptr)},
        {"A, signed out: the manager's code", CreateContextA(1, &ctx)},
    };
    const u32 expected[] = {0x80552715, 0x80552715, 0x80552715, 0x80552715, 0x80552715, 0x80550006};
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        EXPECT_EQ(static_cast<u32>(refusals[i].result), expected[i]) << refusals[i].name;
    }
    EXPECT_EQ(ctx, -1);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 0u);

    std::vector<s32> ids;
    // Fills the table to its limit of eight. The first context has no handler, which is accepted.
    // The ids start at 1 and have no gaps, so the refused calls above used none up, and the ninth
    // creation fails with 0x80552704.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(CreateContext(&alice, i == 0 ? nullptr : Handler(), &ctx), 0);
        ids.push_back(ctx);
    }
    EXPECT_EQ(ids, (std::vector<s32>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(static_cast<u32>(CreateContext(&alice, Handler(), &ctx)), 0x80552704u);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 8u);
    EXPECT_TRUE(SH::IsRunning());

    // Each live context holds one reference, so eight become seven. Id 3 is tried again in the
    // loop below, this time as an id that has been deleted.
    EXPECT_EQ(DeleteContext(3), 0);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 7u);
    // An unknown id takes nothing back: the other contexts keep the runtime.
    for (const s32 unknown : {3, 0, 9, -1}) {
        EXPECT_EQ(static_cast<u32>(DeleteContext(unknown)), 0x80552705u) << unknown;
    }
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 7u);
    // Terminate gives back the seven references still held, and with the last of them the
    // signaling runtime stops.
    EXPECT_EQ(Terminate(), 0);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 0u);
    EXPECT_FALSE(SH::IsRunning());
}

TEST_F(NpSignalingEntries, TheContextOptionTakesOnlyOptionOneAndValuesZeroAndOne) {
    const s32 ctx = Ready();
    s32 value = -1;
    ASSERT_EQ(GetOption(ctx, 1, &value), 0);
    EXPECT_EQ(value, 1) << "on from creation";
    // The rows build on one another and must stay in this order. The value 2 is refused twice,
    // once with the option on and once with it off, so the last column shows that a refused write
    // keeps the current value and does not fall back to the default.
    const struct {
        s32 ctx;
        s32 option;
        s32 value;
        u32 result;
        s32 after;
    } cases[] = {
        {ctx + 1, 1, 0, 0x80552705, 1}, {ctx, 2, 0, 0x80552715, 1}, {ctx, 1, 2, 0x80552715, 1},
        {ctx, 1, -1, 0x80552715, 1},    {ctx, 1, 0, 0, 0},          {ctx, 1, 2, 0x80552715, 0},
        {ctx, 1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(SetOption(c.ctx, c.option, c.value)), c.result) << c.option << "=" << c.value;
        // Reads back through the real ctx even when the row used another one, so a write aimed at
        // an unknown context is also shown to leave this context alone.
        ASSERT_EQ(GetOption(ctx, 1, &value), 0);
        EXPECT_EQ(value, c.after);
    }
    EXPECT_EQ(static_cast<u32>(GetOption(ctx, 1, nullptr)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(GetOption(ctx + 1, 1, &value)), 0x80552705u);
    EXPECT_EQ(static_cast<u32>(GetOption(ctx, 2, &value)), 0x80552715u);
}

TEST_F(NpSignalingEntries, ConnectionsAreCheckedInOrder) {
    const s32 ctx = Ready();
    s32 other = 0;
    const OrbisNpId carol_owner = NpId("carol");
    // A second context that owns no connections, used below to show that a connection id is
    // accepted only through the context that activated it.
    ASSERT_EQ(CreateContext(&carol_owner, Handler(), &other), 0);
    const OrbisNpId alice = NpId("alice");
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId bad = NpId("b");
    s32 conn = 0;
    ASSERT_EQ(Activate(ctx, &bob, &conn), 0);
    s32 out = -1;
    const OrbisNpSignalingAccountPlatformPair no_account{0, 3, 0};
    const OrbisNpSignalingAccountPlatformPair no_platform{0x77, 0, 0};
    // As the array is built, the calls run in order against the one pending connection. A
    // connection of another context gets the same code as one that does not exist, 0x8055270E, and
    // the unknown context 9 is reported ahead of either.
    const struct {
        const char* name;
        s32 result;
        u32 expected;
    } cases[] = {
        {"activate, null NpId", Activate(ctx, nullptr, &out), 0x80552715},
        {"activate, null out", Activate(ctx, &bob, nullptr), 0x80552715},
        {"activate, rejected NpId", Activate(ctx, &bad, &out), 0x80552715},
        {"activate, unknown context", Activate(9, &bob, &out), 0x80552705},
        {"activate, own NpId", Activate(ctx, &alice, &out), 0x80552716},
        {"activate A, null pair", ActivateA(ctx, nullptr, &out), 0x80552715},
        {"activate A, null out", ActivateA(ctx, &no_platform, nullptr), 0x80552715},
        {"activate A, account 0", ActivateA(ctx, &no_account, &out), 0x80552715},
        {"activate A, platform 0", ActivateA(ctx, &no_platform, &out), 0x80552715},
        {"deactivate, unknown context", Deactivate(9, conn), 0x80552705},
        {"deactivate, another context's", Deactivate(other, conn), 0x8055270E},
        {"deactivate, unknown connection", Deactivate(ctx, conn + 1), 0x8055270E},
        {"terminate, unknown context", TerminateConnection(9, conn), 0x80552705},
        {"terminate, another context's", TerminateConnection(other, conn), 0x8055270E},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(c.result), c.expected) << c.name;
    }
    // All the refused activations that were given an out pointer shared this variable, so -1 shows
    // that none of them wrote an id.
    EXPECT_EQ(out, -1);
    u32 status = 0;
    ASSERT_EQ(Status(ctx, conn, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 1u) << "the other context's calls left it pending";
}

TEST_F(NpSignalingEntries, TheAccountFormActivatesARoomMemberAndRefusesOneself) {
    const s32 ctx = Ready();
    auto& handler = NpHandler::GetInstance();
    OrbisNpId owner = NpId("alice");
    u16 m2 = 0;
    ASSERT_EQ(handler.GetMatching2ContextManager().CreateContext(&owner, 0, &m2, false), 0);
    {
        // The account form finds a peer by looking up its account among the room members cached
        // here. The block ends before ActivateA is called, so the cache lock is not held while the
        // library does that lookup.
        auto cache = handler.LockMatching2Cache(m2);
        cache->rooms[5].members[1].np_id = NpId("alice");
        cache->rooms[5].members[1].account_id = 0x55;
        cache->rooms[5].members[2].np_id = NpId("bob");
        cache->rooms[5].members[2].account_id = 0x77;
        cache->rooms[5].members[2].addr = 0x0200007F;
        cache->rooms[5].members[2].port = htons(4002);
    }
    s32 conn = 0;
    const OrbisNpSignalingAccountPlatformPair bob{0x77, 3, 0};
    ASSERT_EQ(ActivateA(ctx, &bob, &conn), 0);
    const OrbisNpId bob_id = NpId("bob");
    s32 found = 0;
    ASSERT_EQ(FromNpId(ctx, &bob_id, &found), 0);
    EXPECT_EQ(found, conn) << "the member's NpId names the connection";
    const OrbisNpSignalingAccountPlatformPair self{0x55, 3, 0};
    s32 out = -1;
    // One's own account gets 0x8055271B, unlike one's own NpId in the NpId form, which gets
    // 0x80552716.
    EXPECT_EQ(static_cast<u32>(ActivateA(ctx, &self, &out)), 0x8055271Bu);
    EXPECT_EQ(out, -1);
}

TEST_F(NpSignalingEntries, AnAccountInNoRoomGetsAPendingConnectionThatTimesOutWithDead) {
    const s32 ctx = Ready();
    s32 conn = 0;
    const OrbisNpSignalingAccountPlatformPair stranger{0x99, 3, 0};
    ASSERT_EQ(ActivateA(ctx, &stranger, &conn), 0);
    u32 status = 0;
    ASSERT_EQ(Status(ctx, conn, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 1u);
    // Moves the fake clock one microsecond past the handshake limit and then runs the pending step
    // by hand, so the timeout happens at once and without real waiting. Advancing must come first,
    // or the step finds a connection still within its time.
    SignalingTest::Advance(SH::kHandshakeTimeoutUs + 1);
    SH::StepPendingConnections();
    ASSERT_TRUE(WaitEvents(1));
    const Event e = Events()[0];
    EXPECT_EQ(e.ctx, static_cast<u32>(ctx));
    EXPECT_EQ(e.conn, static_cast<u32>(conn));
    EXPECT_EQ(e.event, 0);
    EXPECT_EQ(e.error, 0x80552711u);
    EXPECT_EQ(e.thread, "SceNpSignalingMain");
    // A connection that timed out still gets a successful answer, now with status 0 in place of
    // the 1 it had while pending.
    ASSERT_EQ(Status(ctx, conn, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 0u);
}

TEST_F(NpSignalingEntries, DeleteContextDeliversDeadForItsLiveConnectionsFirst) {
    const s32 ctx = Ready();
    s32 silent = 0;
    const OrbisNpId alice = NpId("alice");
    // Has no handler but also connects to carol, so her coming up and the deletion below touch
    // connections of two contexts while one of them can receive events.
    ASSERT_EQ(CreateContext(&alice, nullptr, &silent), 0);
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId carol = NpId("carol");
    s32 pending = 0;
    s32 active = 0;
    s32 unheard = 0;
    ASSERT_EQ(Activate(ctx, &bob, &pending), 0);
    ASSERT_EQ(Activate(ctx, &carol, &active), 0);
    ASSERT_EQ(Activate(silent, &carol, &unheard), 0);
    Establish("carol", 0x0300007F, htons(4003));
    ASSERT_TRUE(WaitEvents(1)) << "ESTABLISHED of the established one";
    {
        // Removes the event from carol's coming up, so the loop below sees nothing but what the
        // deletion causes.
        std::scoped_lock lock{g_mutex};
        g_events.clear();
    }
    ASSERT_EQ(DeleteContext(ctx), 0);
    ASSERT_TRUE(WaitEvents(2));
    // WaitEvents returns as soon as two events are in. This short pause gives an unwanted third
    // one time to arrive, such as one for the context without a handler, before the list is
    // checked.
    std::this_thread::sleep_for(50ms);
    std::set<u32> dead;
    for (const Event& e : Events()) {
        EXPECT_EQ(e.event, 0);
        EXPECT_EQ(e.error, 0x80552718u);
        EXPECT_EQ(e.ctx, static_cast<u32>(ctx)) << "nothing reaches a context without a handler";
        EXPECT_EQ(e.thread, "SceNpSignalingMain");
        dead.insert(e.conn);
    }
    // Both the pending and the established connection are reported dead, with the code 0x80552718
    // and not the 0x80552711 of a timeout.
    EXPECT_EQ(dead, (std::set<u32>{static_cast<u32>(pending), static_cast<u32>(active)}));
    u32 status = 9;
    EXPECT_EQ(static_cast<u32>(Status(ctx, pending, &status, nullptr, nullptr)), 0x80552705u);
}

TEST_F(NpSignalingEntries, ConnectionInformationByCodeAndForm) {
    const s32 ctx = Ready();
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId carol = NpId("carol");
    s32 pending = 0;
    s32 active = 0;
    ASSERT_EQ(Activate(ctx, &bob, &pending), 0);
    ASSERT_EQ(Activate(ctx, &carol, &active), 0);
    const u32 carol_addr = 0x0300007F;
    const u16 carol_port = htons(4003);
    Establish("carol", carol_addr, carol_port, {-1, -1, 0, 0, 40, 60});
    struct Case {
        bool a;
        s32 conn;
        s32 code;
        u32 result;
        u32 value; // the first u32 written, when the result is 0
    };
    // The code is checked before the state of the connection: on the pending one, code 7 in the
    // plain form gives 0x80552715, while code 1 gives 0x80552714 because the connection is not
    // active. The account form accepts 7 but refuses 3. Code 3 works on a pending connection,
    // since the peer's id is known before any handshake.
    const Case cases[] = {
        {false, pending, 3, 0, 0},          {false, pending, 1, 0x80552714, 0}, {false, pending, 6, 0x80552714, 0},
        {true, pending, 3, 0x80552715, 0},  {false, pending, 7, 0x80552715, 0}, {true, pending, 7, 0x80552714, 0},
        {false, active, 0, 0x80552715, 0},  {false, active, 8, 0x80552715, 0},  {true, active, 0, 0x80552715, 0},
        {true, active, 8, 0x80552715, 0},   {false, active, 1, 0, 50},          {true, active, 1, 0, 50},
        {false, active, 6, 0, 50},          {false, active, 2, 0, 0},           {false, active, 4, 0, carol_addr},
        {false, 0x7FFF7, 1, 0x8055270E, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? "A " : "") << "code " << c.code << " conn " << c.conn);
        u8 out[40];
        // Filled with a marker byte, so a refused call that wrote to the start of the buffer would
        // show.
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(static_cast<u32>(Info(c.a, ctx, c.conn, c.code, out)), c.result);
        if (c.result != 0) {
            EXPECT_EQ(out[0], 0xEE) << "nothing written";
            continue;
        }
        // The one successful row with this code asks for the pending connection, so the id written
        // has to be bob's, all bytes included.
        if (c.code == 3) {
            OrbisNpId written{};
            std::memcpy(&written, out, sizeof(written));
            EXPECT_EQ(std::memcmp(&written, &bob, sizeof(bob)), 0);
            continue;
        }
        u32 value = 0;
        std::memcpy(&value, out, sizeof(value));
        EXPECT_EQ(value, c.value);
        // This code writes the address in the first four bytes and the port directly after it,
        // both in network byte order.
        if (c.code == 4) {
            u16 port = 0;
            std::memcpy(&port, out + 4, sizeof(port));
            EXPECT_EQ(port, carol_port);
        }
    }
    EXPECT_EQ(static_cast<u32>(Info(false, ctx, active, 1, nullptr)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(Info(false, ctx + 1, active, 1, &pending)), 0x80552705u);
    // Empties the ring of an active connection. Both figures then read 0 as a success, and the
    // variables start at 9 so that the zeros can only come from the calls.
    SetTransport("carol", carol_addr, carol_port, {-1, -1, -1, -1, -1, -1});
    u32 rtt = 9;
    u32 loss = 9;
    ASSERT_EQ(Info(false, ctx, active, 1, &rtt), 0);
    ASSERT_EQ(Info(false, ctx, active, 6, &loss), 0);
    EXPECT_EQ(rtt, 0u);
    EXPECT_EQ(loss, 0u);
}

TEST_F(NpSignalingEntries, StatusAndLookupsByNpIdAndAddress) {
    const s32 ctx = Ready();
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId carol = NpId("carol");
    const OrbisNpId dave = NpId("dave");
    s32 pending = 0;
    s32 active = 0;
    ASSERT_EQ(Activate(ctx, &bob, &pending), 0);
    ASSERT_EQ(Activate(ctx, &carol, &active), 0);
    const u32 carol_addr = 0x0300007F;
    const u16 carol_port = htons(4003);
    Establish("carol", carol_addr, carol_port);
    {
        // Gives bob's transport an endpoint but leaves it pending. The checks below then show that
        // Status and FromAddress hold the endpoint back because of the state, and not because
        // there is no address to report.
        SignalingMutexGuard guard(state);
        PeerTransport* t = SH::GetTransportLocked(SH::FindTransportByOnlineIdLocked("bob"));
        t->addr = 0x0200007F;
        t->port = htons(4002);
    }
    struct Case {
        s32 conn;
        u32 status;
        u32 addr;
        u16 port;
    };
    // An unknown connection id is no error here: it succeeds with status 0, where
    // GetConnectionInfo answers 0x8055270E. The values 0xAAAA and 0xBB are markers that must
    // survive whenever the connection is not active.
    for (const Case& c : {Case{active, 2, carol_addr, carol_port}, Case{pending, 1, 0xAAAA, 0xBB},
                          Case{0x7FFF7, 0, 0xAAAA, 0xBB}}) {
        u32 status = 9;
        u32 addr = 0xAAAA;
        u16 port = 0xBB;
        EXPECT_EQ(Status(ctx, c.conn, &status, &addr, &port), 0) << c.conn;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(addr, c.addr) << "an endpoint only for an active connection";
        EXPECT_EQ(port, c.port);
    }
    u32 status = 0;
    EXPECT_EQ(static_cast<u32>(Status(ctx, active, nullptr, nullptr, nullptr)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(Status(ctx + 1, active, &status, nullptr, nullptr)), 0x80552705u);

    s32 found = 0;
    EXPECT_EQ(FromNpId(ctx, &bob, &found), 0);
    EXPECT_EQ(found, pending);
    EXPECT_EQ(static_cast<u32>(FromNpId(ctx, &dave, &found)), 0x8055270Eu);
    EXPECT_EQ(static_cast<u32>(FromNpId(ctx, nullptr, &found)), 0x80552715u);
    EXPECT_EQ(FromAddress(ctx, carol_addr, carol_port, &found), 0);
    EXPECT_EQ(found, active);
    EXPECT_EQ(static_cast<u32>(FromAddress(ctx, 0x0200007F, htons(4002), &found)), 0x8055270Eu)
        << "only an active connection answers";
    EXPECT_EQ(static_cast<u32>(FromAddress(ctx, carol_addr, htons(4004), &found)), 0x8055270Eu);
    EXPECT_EQ(static_cast<u32>(FromAddress(ctx, carol_addr, carol_port, nullptr)), 0x80552715u);

    // The account form needs a context made by account, and finds the account's member endpoint.
    const OrbisNpSignalingAccountPlatformPair pair{0x33, 3, 0};
    EXPECT_EQ(static_cast<u32>(FromAddressA(ctx, &pair, &found)), 0x80552715u);
    {
        SignalingMutexGuard guard(state);
        // Sets the flag by hand that marks a context as made by account. CreateContextA cannot be
        // used for this, because with no user signed in it returns 0x80550006.
        state.contexts.at(ctx).flags |= 4;
    }
    EXPECT_EQ(static_cast<u32>(FromAddressA(ctx, &pair, &found)), 0x8055270Eu) << "in no room";
    auto& handler = NpHandler::GetInstance();
    u16 m2 = 0;
    OrbisNpId owner = NpId("alice");
    ASSERT_EQ(handler.GetMatching2ContextManager().CreateContext(&owner, 0, &m2, false), 0);
    {
        auto cache = handler.LockMatching2Cache(m2);
        // The member's name deliberately differs from carol's while the endpoint is hers, so the
        // connection can only be found through the address and port and not through the name.
        cache->rooms[5].members[2].np_id = NpId("someone");
        cache->rooms[5].members[2].account_id = 0x33;
        cache->rooms[5].members[2].addr = carol_addr;
        cache->rooms[5].members[2].port = carol_port;
    }
    found = 0;
    EXPECT_EQ(FromAddressA(ctx, &pair, &found), 0);
    EXPECT_EQ(found, active);
    EXPECT_EQ(static_cast<u32>(FromAddressA(ctx, nullptr, &found)), 0x80552715u);
}

TEST_F(NpSignalingEntries, PeerNetInfoIsStagedOnceWithThePeersEndpoint) {
    const s32 ctx = Ready();
    // Gives this host an address unlike the peer's 0x0200007F, so a result that reported the
    // host's own would not match.
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0x0D0C0B0A);
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId dave = NpId("dave");
    s32 conn = 0;
    ASSERT_EQ(Activate(ctx, &bob, &conn), 0);
    Establish("bob", 0x0200007F, htons(4002));
    u32 known = 0;
    u32 unknown = 0;
    ASSERT_EQ(PeerNetInfo(ctx, &bob, &known), 0);
    // Dave has no connection, yet the request is accepted and gets an id of its own. Its result
    // later succeeds with a mapped address of 0.
    ASSERT_EQ(PeerNetInfo(ctx, &dave, &unknown), 0);
    EXPECT_NE(known, unknown);
    struct Case {
        u32 req;
        u64 size;
        u32 result;
        u32 mapped;
    };
    // The order matters. The request is first asked for with a wrong size, which is refused
    // without using it up, then taken with size 24, and the third try finds nothing left and gets
    // 0x80552713.
    const Case cases[] = {
        {known, 16, 0x80552715, 0}, {known, 24, 0, 0x0200007F}, {known, 24, 0x80552713, 0},
        {unknown, 24, 0, 0},        {unknown, 24, 0x80552713, 0},
    };
    for (const Case& c : cases) {
        // The fields other than the size start as 0xEE, so the zeros expected after a success show
        // that the call cleared them.
        OrbisNpSignalingNetInfo info{c.size, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(static_cast<u32>(PeerNetInfoResult(ctx, static_cast<s32>(c.req), &info)), c.result) << c.req;
        if (c.result == 0) {
            EXPECT_EQ(info.size, 24u);
            EXPECT_EQ(info.localAddr, 0u);
            EXPECT_EQ(info.mappedAddr, c.mapped) << "the peer's endpoint, never this host's";
            EXPECT_EQ(info._pad_14, 0u);
        }
    }
    EXPECT_EQ(static_cast<u32>(CancelPeerNetInfo(ctx, static_cast<s32>(known))), 0x80552707u)
        << "taken already";
    u32 cancelled = 0;
    ASSERT_EQ(PeerNetInfo(ctx, &bob, &cancelled), 0);
    // A cancel through another context is refused and leaves the request in place, which the
    // successful cancel on the next line confirms.
    EXPECT_EQ(static_cast<u32>(CancelPeerNetInfo(ctx + 1, static_cast<s32>(cancelled))), 0x80552705u);
    EXPECT_EQ(CancelPeerNetInfo(ctx, static_cast<s32>(cancelled)), 0);
    OrbisNpSignalingNetInfo info{24, 0, 0, 0, 0};
    EXPECT_EQ(static_cast<u32>(PeerNetInfoResult(ctx, static_cast<s32>(cancelled), &info)), 0x80552713u);
    EXPECT_EQ(static_cast<u32>(PeerNetInfo(ctx, nullptr, &known)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(PeerNetInfoA(ctx, &bob, &known)), 0x80552715u) << "not a context by account";
}

// A host with no network at all: its own view of the path is loopback.
TEST_F(NpSignalingEntries, LocalNetInfoFallsBackToLoopbackWithoutAHostAddress) {
    // The returned id is not kept; the calls below use 1, the id given to the first context after
    // a start.
    Ready();
    OrbisNpSignalingNetInfo small{16, 0, 0, 0, 0};
    EXPECT_EQ(static_cast<u32>(LocalNetInfo(1, &small)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(LocalNetInfo(1, nullptr)), 0x80552715u);
    s32 rc = -1;
    OrbisNpSignalingNetInfo info{24, 0xEE, 0xEE, 0xEE, 0xEE};
    bool isolated = false;
    // On Linux unshare moves just the calling thread into the new network namespace, so this is
    // done on a thread that ends right afterwards and the rest of the process keeps its network. A
    // fresh namespace has no interface except a loopback that is down.
    std::thread alone([&] {
        isolated = ::unshare(CLONE_NEWNET) == 0;
        if (isolated) {
            rc = LocalNetInfo(1, &info);
        }
    });
    // The join makes the thread's writes to isolated, rc and info visible here, so none of them
    // may be read before it.
    alone.join();
    // Creating a network namespace needs a privilege that the test process may lack. In that case
    // the fallback cannot be reached and the case is skipped, not failed.
    if (!isolated) {
        GTEST_SKIP() << "no private network namespace";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(info.size, 24u);
    EXPECT_EQ(info.localAddr, 0x0100007Fu);
    EXPECT_EQ(info.mappedAddr, 0x0100007Fu);
    EXPECT_EQ(info._pad_14, 0u);
}

TEST_F(NpSignalingEntries, StatisticsCountPendingAndEstablishedConnections) {
    const s32 ctx = Ready();
    const OrbisNpId bob = NpId("bob");
    const OrbisNpId carol = NpId("carol");
    s32 pending = 0;
    s32 active = 0;
    ASSERT_EQ(Activate(ctx, &bob, &pending), 0);
    ASSERT_EQ(Activate(ctx, &carol, &active), 0);
    Establish("carol", 0x0300007F, htons(4003));
    OrbisNpSignalingConnectionStatistics stats{};
    ASSERT_EQ(Statistics(&stats), 0);
    EXPECT_EQ(stats.peakConnectionCount, 2u);
    // The active count includes connections still in their handshake: bob's pending one and
    // carol's established one make 2, split below into 1 transient and 1 established.
    EXPECT_EQ(stats.activeConnectionCount, 2u);
    EXPECT_EQ(stats.transientConnectionCount, 1u);
    EXPECT_EQ(stats.establishedConnectionCount, 1u);
    ASSERT_EQ(TerminateConnection(ctx, pending), 0);
    ASSERT_EQ(Statistics(&stats), 0);
    // Ending the pending connection lowers the active count to 1 and the transient count to 0,
    // while the peak stays at the highest number reached.
    EXPECT_EQ(stats.peakConnectionCount, 2u);
    EXPECT_EQ(stats.activeConnectionCount, 1u);
    EXPECT_EQ(stats.transientConnectionCount, 0u);
    EXPECT_EQ(static_cast<u32>(Statistics(nullptr)), 0x80552715u);
}

} // namespace np_signaling_test
