// The epoll entry points through their registered addresses: argument checks in their order, the
// guest's 24-byte event record, the MOD-to-ADD fallback, waits, aborts and destruction.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net_guest.h"

namespace net_epoll_test {

using namespace NetGuest;

// Calls the guest's epoll functions through their entry points and pins exact error codes and
// event records. Each test creates its own epoll and socket ids and releases them at the end. The
// control checks go from refusals to a register, register again and remove sequence; the wait test
// follows one datagram from a sender thread to the returned record; the abort test leaves a
// request pending before the wait that it ends.
TEST(NetEpoll, CreateAndControlChecks) {
    auto* create = NET_ENTRY(sceNetEpollCreate);
    auto* control = NET_ENTRY(sceNetEpollControl);
    auto* destroy = NET_ENTRY(sceNetEpollDestroy);
    EXPECT_EQ(Code(create("e", 1)), 0x80410116u);
    // 31 characters is the longest name accepted here; 32 is refused with a code of its own.
    EXPECT_EQ(Code(create(std::string(32, 'e').c_str(), 0)), 0x8041013Fu);
    const OrbisNetId eid = create(std::string(31, 'e').c_str(), 0);
    ASSERT_GT(eid, 0);
    const OrbisNetId other = create(nullptr, 0);
    const OrbisNetId s = NET_ENTRY(sceNetSocket)("s", 2, 2, 0);

    OrbisNetEpollEvent in{ORBIS_NET_EPOLLIN, 0, 0, {}};
    OrbisNetEpollEvent none{0, 0, 0, {}};
    struct Case {
        const char* what;
        OrbisNetId eid;
        int op;
        OrbisNetId id;
        OrbisNetEpollEvent* event;
        unsigned code;
    };
    // Ids of 9999 paired with 0x80410116 show that the operation and the event pointer are checked
    // before the ids are looked up; were the lookup first, those rows would give 0x80410109.
    const Case cases[] = {
        {"op 0", eid, 0, s, &in, 0x80410116},
        {"op 4", 9999, 4, 9999, &in, 0x80410116},
        {"DEL with an event", 9999, ORBIS_NET_EPOLL_CTL_DEL, 9999, &in, 0x80410116},
        {"ADD without one", eid, ORBIS_NET_EPOLL_CTL_ADD, s, nullptr, 0x80410116},
        {"unknown id", eid, ORBIS_NET_EPOLL_CTL_ADD, 9999, &in, 0x80410109},
        {"socket as epoll", s, ORBIS_NET_EPOLL_CTL_ADD, s, &in, 0x80410109},
        {"epoll into epoll", eid, ORBIS_NET_EPOLL_CTL_ADD, other, &in, 0x80410101},
        {"no events", eid, ORBIS_NET_EPOLL_CTL_ADD, s, &none, 0x80410116},
        {"DEL unregistered", eid, ORBIS_NET_EPOLL_CTL_DEL, s, nullptr, 0x80410109},
    };
    // Each row must fail, so that s is still unregistered for the MOD fallback below.
    for (const Case& c : cases) {
        EXPECT_EQ(Code(control(c.eid, c.op, c.id, c.event)), c.code) << c.what;
    }
    // MOD of a socket never added registers it; a second ADD then finds it there.
    EXPECT_EQ(control(eid, ORBIS_NET_EPOLL_CTL_MOD, s, &in), 0);
    EXPECT_EQ(Code(control(eid, ORBIS_NET_EPOLL_CTL_ADD, s, &in)), 0x80410111u);
    EXPECT_EQ(control(eid, ORBIS_NET_EPOLL_CTL_DEL, s, nullptr), 0);

    // An id of the wrong kind and an id already destroyed give different codes.
    EXPECT_EQ(Code(destroy(s)), 0x80410101u);
    EXPECT_EQ(destroy(other), 0);
    EXPECT_EQ(Code(destroy(other)), 0x80410109u);
    EXPECT_EQ(destroy(eid), 0);
    NET_ENTRY(sceNetSocketClose)(s);
}

TEST(NetEpoll, WaitReturnsGuestRecords) {
    auto* control = NET_ENTRY(sceNetEpollControl);
    auto* wait = NET_ENTRY(sceNetEpollWait);
    const OrbisNetId eid = NET_ENTRY(sceNetEpollCreate)("wait", 0);
    const OrbisNetId rx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    // ERR and HUP cannot be asked for: the mask leaves nothing, and nothing is reported.
    OrbisNetEpollEvent reg{ORBIS_NET_EPOLLERR | ORBIS_NET_EPOLLHUP, 0, 0, {}};
    reg.data.data_u64 = 0x1122334455667788ull;
    ASSERT_EQ(control(eid, ORBIS_NET_EPOLL_CTL_ADD, rx, &reg), 0);
    OrbisNetEpollEvent out[4];
    EXPECT_EQ(wait(eid, out, 4, 0), 0);
    reg.events = ORBIS_NET_EPOLLIN;
    ASSERT_EQ(control(eid, ORBIS_NET_EPOLL_CTL_MOD, rx, &reg), 0);

    EXPECT_EQ(Code(wait(eid, out, 0, 0)), 0x80410116u);
    EXPECT_EQ(Code(wait(eid, nullptr, 4, 0)), 0x80410116u);
    EXPECT_EQ(Code(wait(rx, out, 4, 0)), 0x80410109u);

    // A negative timeout waits without limit: the datagram sent meanwhile ends the wait.
    std::memset(out, 0xCD, sizeof(out));
    // The datagram may arrive before or after the wait starts; it stays queued on rx, so both
    // orders give one event.
    std::thread sender([&] {
        const OrbisNetSockaddrIn to = Loopback(PortOf(rx));
        const OrbisNetId tx = NET_ENTRY(sceNetSocket)("tx", 2, 2, 0);
        NET_ENTRY(sceNetSendto)(tx, "ping", 4, 0, Guest(to), 16);
        NET_ENTRY(sceNetSocketClose)(tx);
    });
    // Only rx is registered, so at most one record is written, although 1000 exceeds the four that
    // out holds.
    EXPECT_EQ(wait(eid, out, 1000, -5), 1);
    sender.join();
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN);
    // Shows that pad is written, since the buffer was filled with 0xCD.
    EXPECT_EQ(out[0].pad, 0u);
    EXPECT_EQ(out[0].ident, static_cast<std::uint64_t>(rx));
    EXPECT_EQ(out[0].data.data_u64, 0x1122334455667788ull);
    EXPECT_EQ(out[1].events, 0xCDCDCDCDu) << "records past the count are untouched";
    NET_ENTRY(sceNetSocketClose)(rx);
    NET_ENTRY(sceNetEpollDestroy)(eid);
}

TEST(NetEpoll, AbortChecksAndAKeptAbort) {
    auto* abort = NET_ENTRY(sceNetEpollAbort);
    const OrbisNetId eid = NET_ENTRY(sceNetEpollCreate)("abort", 0);
    const OrbisNetId s = NET_ENTRY(sceNetSocket)("s", 2, 2, 0);
    EXPECT_EQ(Code(abort(eid, 2)), 0x80410116u);
    EXPECT_EQ(Code(abort(eid, -1)), 0x80410116u);
    EXPECT_EQ(Code(abort(s, 1)), 0x80410109u);
    EXPECT_EQ(Code(abort(eid, 0)), 0x8041010Fu) << "nobody waits and nothing is kept";
    // Flag 1 with no waiter succeeds and is kept, so the unlimited wait below returns at once;
    // otherwise it would hang, as nothing is registered.
    EXPECT_EQ(abort(eid, 1), 0);
    OrbisNetEpollEvent out[1];
    EXPECT_EQ(Code(NET_ENTRY(sceNetEpollWait)(eid, out, 1, -1)), 0x80410104u);
    EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 4);
    NET_ENTRY(sceNetSocketClose)(s);
    NET_ENTRY(sceNetEpollDestroy)(eid);
}

} // namespace net_epoll_test
