// Socket options and ioctls on real loopback sockets, called through the registered addresses.
// What the host holds is read back with getsockopt under Linux's own constants: the guest's
// (FreeBSD) numbers differ from Linux's for nearly every option.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "core/libraries/net/p2p_service.h"
#include "core/net/p2p_guest_socket.h"
#include "net_guest.h"

namespace net_sockopt_test {

using namespace NetGuest;

// Sets each option through the guest call, then reads it back twice: through the guest call, for
// what the program sees, and from the host descriptor, for what Linux really holds. The two differ
// on purpose in some cases, where a value is kept only for the guest. The helpers add failures to
// the running test but still return a value, so a case goes on after one. Other tests cover work
// put off until bind, the pending connect error, ioctls, and P2P sockets, whose options are
// checked through the guest call and the P2P layer. Tests that capture stderr wrap only the call
// whose log line they look for.
constexpr int SOL = ORBIS_NET_SOL_SOCKET;
constexpr int IP = ORBIS_NET_IPPROTO_IP;
constexpr int TCP = ORBIS_NET_IPPROTO_TCP;
constexpr int UDP = ORBIS_NET_IPPROTO_UDP;

// The starting -1 shows up in the comparison if the call writes nothing. EXPECT is used because
// ASSERT returns without a value and cannot be used in a function that returns one.
int HostInt(OrbisNetId s, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(::getsockopt(Native(s), level, name, &value, &len), 0) << level << "/" << name;
    return value;
}

// Also checks that the length comes back as 4, so it suits only options answered as a full int.
int GuestInt(OrbisNetId s, int level, int name) {
    int value = -1;
    std::uint32_t len = sizeof(value);
    EXPECT_EQ(NET_ENTRY(sceNetGetsockopt)(s, level, name, &value, &len), 0) << level << "/" << name;
    EXPECT_EQ(len, 4u);
    return value;
}

int SetInt(OrbisNetId s, int level, int name, int value) {
    return NET_ENTRY(sceNetSetsockopt)(s, level, name, &value, sizeof(value));
}

// The destructor closes both sockets even when an ASSERT leaves the test early, so a failure does
// not leave ids open for the tests that follow.
struct Sockets {
    OrbisNetId udp = NET_ENTRY(sceNetSocket)("udp", 2, 2, 0);
    OrbisNetId tcp = NET_ENTRY(sceNetSocket)("tcp", 2, 1, 0);
    ~Sockets() {
        NET_ENTRY(sceNetSocketClose)(udp);
        NET_ENTRY(sceNetSocketClose)(tcp);
    }
};

TEST(NetSockopt, HostOptionsGoThroughLinuxConstants) {
    Sockets s;
    struct Case {
        const char* what;
        bool tcp;
        int level;
        int guest;
        int host_level;
        int host_name;
        int value;
    };
    // The guest number goes in and Linux's constant reads back: the time to live is set as guest
    // option 4 and read as IP_TTL, which is 2 on Linux. The values differ from Linux's defaults,
    // so a set that never reached the host is noticed.
    const Case cases[] = {
        {"SO_KEEPALIVE", true, SOL, 0x8, SOL_SOCKET, SO_KEEPALIVE, 1},
        {"SO_BROADCAST", false, SOL, 0x20, SOL_SOCKET, SO_BROADCAST, 1},
        {"IP_TOS", false, IP, 3, IPPROTO_IP, IP_TOS, 0x10},
        {"IP_TTL", false, IP, 4, IPPROTO_IP, IP_TTL, 33},
        {"IP_MULTICAST_TTL", false, IP, 10, IPPROTO_IP, IP_MULTICAST_TTL, 5},
        {"IP_MULTICAST_LOOP", false, IP, 11, IPPROTO_IP, IP_MULTICAST_LOOP, 0},
        {"TCP_NODELAY", true, TCP, 1, IPPROTO_TCP, TCP_NODELAY, 1},
    };
    for (const Case& c : cases) {
        const OrbisNetId id = c.tcp ? s.tcp : s.udp;
        ASSERT_EQ(SetInt(id, c.level, c.guest, c.value), 0) << c.what;
        EXPECT_EQ(HostInt(id, c.host_level, c.host_name), c.value) << c.what;
        EXPECT_EQ(GuestInt(id, c.level, c.guest), c.value) << c.what;
    }
    // The guest's IP_TOS number is Linux's IP_HDRINCL: that one stayed untouched.
    EXPECT_EQ(HostInt(s.udp, IPPROTO_IP, IP_HDRINCL), 0);
    // Don't-fragment is path-MTU discovery on Linux.
    ASSERT_EQ(SetInt(s.udp, IP, 67, 1), 0);
    EXPECT_EQ(HostInt(s.udp, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_EQ(GuestInt(s.udp, IP, 67), 1);
    // Clearing the option selects IP_PMTUDISC_DONT; it does not bring back the mode the socket had
    // before.
    ASSERT_EQ(SetInt(s.udp, IP, 67, 0), 0);
    EXPECT_EQ(HostInt(s.udp, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);

    // A one-byte value for the options that take one, and a one-byte answer.
    const std::uint8_t ttl = 7;
    ASSERT_EQ(NET_ENTRY(sceNetSetsockopt)(s.udp, IP, 10, &ttl, 1), 0);
    EXPECT_EQ(HostInt(s.udp, IPPROTO_IP, IP_MULTICAST_TTL), 7);
    std::uint8_t byte = 0;
    // The length is 1 on the way in, so the answer must fit one byte and leave the length at 1.
    std::uint32_t len = 1;
    ASSERT_EQ(NET_ENTRY(sceNetGetsockopt)(s.udp, IP, 10, &byte, &len), 0);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(len, 1u);

    // The segment size stays the guest's: the host keeps its own.
    const int host_mss = HostInt(s.tcp, IPPROTO_TCP, TCP_MAXSEG);
    ASSERT_EQ(SetInt(s.tcp, TCP, 2, 1000), 0);
    EXPECT_EQ(GuestInt(s.tcp, TCP, 2), 1000);
    EXPECT_EQ(HostInt(s.tcp, IPPROTO_TCP, TCP_MAXSEG), host_mss);
}

TEST(NetSockopt, BuffersAndDefaults) {
    Sockets s;
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1001), 9216);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1002), 40960);
    EXPECT_EQ(GuestInt(s.tcp, SOL, 0x1001), 32768);
    EXPECT_EQ(GuestInt(s.tcp, SOL, 0x1002), 65536);
    // 1 << 20 is 1048576, and the guest reads back 524288, the largest size kept.
    ASSERT_EQ(SetInt(s.udp, SOL, 0x1001, 1 << 20), 0);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1001), 524288);
    // Linux caps the request at wmem_max and doubles it for its own bookkeeping.
    std::ifstream wmem("/proc/sys/net/core/wmem_max");
    int wmem_max = 0;
    // Without a readable limit the host check is left out. With a limit of 212992, for example,
    // the host should report 2 * 212992 = 425984.
    if (wmem >> wmem_max) {
        EXPECT_EQ(HostInt(s.udp, SOL_SOCKET, SO_SNDBUF), 2 * std::min(524288, wmem_max));
    }
    // A size of 0 is refused with 22 and leaves the earlier size in place.
    EXPECT_EQ(Code(SetInt(s.udp, SOL, 0x1001, 0)), 0x80410116u);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1001), 524288);
}

TEST(NetSockopt, TimeoutsLingerAndRanges) {
    Sockets s;
    auto* set = NET_ENTRY(sceNetSetsockopt);
    auto* get = NET_ENTRY(sceNetGetsockopt);
    // The same timeout has two forms: the record {1, 500000} at 0x1006 reads as 1500000
    // microseconds at 0x1106.
    OrbisTimeval tv{1, 500000};
    ASSERT_EQ(set(s.udp, SOL, 0x1006, &tv, sizeof(tv)), 0);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1106), 1500000);
    OrbisTimeval back{};
    std::uint32_t len = sizeof(back);
    ASSERT_EQ(get(s.udp, SOL, 0x1006, &back, &len), 0);
    EXPECT_EQ(back.tv_sec, 1);
    EXPECT_EQ(back.tv_usec, 500000);
    // 1000000 microseconds is one past the largest fraction of a second, and negative seconds are
    // refused as well.
    for (const OrbisTimeval bad : {OrbisTimeval{0, 1000000}, OrbisTimeval{-1, 0}}) {
        EXPECT_EQ(Code(set(s.udp, SOL, 0x1006, &bad, sizeof(bad))), 0x80410116u);
    }
    // 8 bytes cannot hold the seconds and the microseconds together, so the read is refused
    // instead of being cut short.
    len = 8;
    EXPECT_EQ(Code(get(s.udp, SOL, 0x1006, &back, &len)), 0x80410116u);
    // A time value too large for microseconds saturates instead of overflowing.
    const OrbisTimeval forever{std::numeric_limits<std::int64_t>::max(), 999999};
    ASSERT_EQ(set(s.udp, SOL, 0x1005, &forever, sizeof(forever)), 0);
    // The integer form is 32 bits wide, so the largest timeout it can report is 2147483647
    // microseconds.
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1105), std::numeric_limits<std::int32_t>::max());
    // A negative integer is accepted and stored as 0, unlike the negative seconds in a record,
    // which were refused.
    ASSERT_EQ(SetInt(s.udp, SOL, 0x1105, -5), 0);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1105), 0);

    // The guest's linger is 16 bits wide; Linux's record holds two ints.
    const OrbisNetLinger linger{1, 70000};
    ASSERT_EQ(set(s.tcp, SOL, 0x80, &linger, sizeof(linger)), 0);
    ::linger host{};
    socklen_t host_len = sizeof(host);
    ASSERT_EQ(::getsockopt(Native(s.tcp), SOL_SOCKET, SO_LINGER, &host, &host_len), 0);
    EXPECT_EQ(host.l_onoff, 1);
    EXPECT_EQ(host.l_linger, 4464);
    OrbisNetLinger read{};
    len = sizeof(read);
    ASSERT_EQ(get(s.tcp, SOL, 0x80, &read, &len), 0);
    EXPECT_EQ(read.l_onoff, 1);
    EXPECT_EQ(read.l_linger, 4464);
    EXPECT_EQ(Code(set(s.udp, SOL, 0x80, &linger, sizeof(linger))), 0x8041014Cu) << "TCP only";

    struct Range {
        int level;
        int name;
        int value;
        bool accepted;
    };
    // The rows stand on both sides of each limit: 0x1203 takes 8 to 23, 0x1201 takes -1 to 15, and
    // TCP option 3 takes 0 or values from 216, but not 215.
    for (const Range& r : {Range{SOL, 0x1203, 7, false}, Range{SOL, 0x1203, 24, false}, Range{SOL, 0x1203, 8, true},
                           Range{SOL, 0x1203, 23, true}, Range{SOL, 0x1201, -2, false}, Range{SOL, 0x1201, 16, false},
                           Range{SOL, 0x1201, -1, true}, Range{SOL, 0x1201, 15, true}, Range{TCP, 3, 215, false},
                           Range{TCP, 3, 0, true}, Range{TCP, 3, 216, true}}) {
        EXPECT_EQ(Code(SetInt(s.tcp, r.level, r.name, r.value)), r.accepted ? 0u : 0x80410116u)
            << r.name << " " << r.value;
    }
    // 23 was the last value accepted for this option, so this read depends on the order of the
    // rows above.
    EXPECT_EQ(GuestInt(s.tcp, SOL, 0x1203), 23);

    // Unknown options, sets of read-only and gets of write-only options.
    int v = 0;
    len = sizeof(v);
    EXPECT_EQ(Code(SetInt(s.udp, SOL, 0x1003, 1)), 0x8041012Au) << "SO_SNDLOWAT is not in the table";
    EXPECT_EQ(Code(SetInt(s.udp, SOL, 0x1008, 1)), 0x8041012Au);
    // Option 12 can be set, as the membership tests do, but reading it answers 42, the same as an
    // unknown option.
    EXPECT_EQ(Code(get(s.udp, IP, 12, &v, &len)), 0x8041012Au);
    EXPECT_EQ(Code(get(s.udp, SOL, 0x1008, nullptr, &len)), 0x8041010Eu);
    // The option cannot be set at all, yet a null value answers 14 and not 42, so the pointer is
    // checked first.
    EXPECT_EQ(Code(set(s.udp, SOL, 0x1008, nullptr, 4)), 0x8041010Eu);
    EXPECT_EQ(GuestInt(s.udp, SOL, 0x1008), 2);
    // Broadcast on a stream socket is quietly kept.
    EXPECT_EQ(SetInt(s.tcp, SOL, 0x20, 1), 0);
    EXPECT_EQ(GuestInt(s.tcp, SOL, 0x20), 1);
    EXPECT_EQ(HostInt(s.tcp, SOL_SOCKET, SO_BROADCAST), 0);
}

TEST(NetSockopt, NameAndSendOnSuspend) {
    Sockets s;
    auto* set = NET_ENTRY(sceNetSetsockopt);
    const std::string name31(31, 'x');
    const std::string name32(32, 'x');
    // The length passed is 40 in both calls, so the name's own length up to its terminator
    // decides: 31 is accepted and 32 answers 63.
    EXPECT_EQ(set(s.udp, SOL, 0x1202, name31.c_str(), 40), 0);
    OrbisNetSockInfo info{};
    ASSERT_EQ(NET_ENTRY(sceNetGetSockInfo)(s.udp, &info, 1, 0), 1);
    EXPECT_EQ(std::string(info.name), name31);
    EXPECT_EQ(Code(set(s.udp, SOL, 0x1202, name32.c_str(), 40)), 0x8041013Fu);

    char payload[512] = {};
    OrbisNetSockaddrIn target = Loopback(9);
    // 513 is one byte past the largest payload; the same record is accepted once the length is
    // lowered to 512.
    OrbisNetUdpSndOnSuspend record{1, reinterpret_cast<OrbisNetSockaddr*>(&target), 16, payload, 513};
    EXPECT_EQ(Code(set(s.udp, UDP, 128, &record, sizeof(record))), 0x80410116u);
    record.datalen = 512;
    ASSERT_EQ(set(s.udp, UDP, 128, &record, sizeof(record)), 0);
    OrbisNetUdpSndOnSuspend back;
    // The fill pattern makes sure that the null address and the zero length were written by the
    // call and were not there before.
    std::memset(&back, 0xAB, sizeof(back));
    std::uint32_t len = sizeof(back);
    ASSERT_EQ(NET_ENTRY(sceNetGetsockopt)(s.udp, UDP, 128, &back, &len), 0);
    EXPECT_EQ(back.onoff, 1);
    EXPECT_EQ(back.addr, nullptr);
    EXPECT_EQ(back.datalen, 0u);
    // After the record is set, connecting the socket is refused with 76.
    EXPECT_EQ(Code(NET_ENTRY(sceNetConnect)(s.udp, Guest(target), 16)), 0x8041014Cu);
}

TEST(NetSockopt, MembershipsWaitForTheBind) {
    auto* set = NET_ENTRY(sceNetSetsockopt);
    const OrbisNetId s = NET_ENTRY(sceNetSocket)("multicast", 2, 2, 0);
    // A group the host refuses with EINVAL while unbound is queued; a drop before the bind takes
    // it off the queue without asking the host.
    const std::uint8_t not_a_group[8] = {10, 0, 0, 1, 127, 0, 0, 1};
    const std::uint8_t other[8] = {10, 0, 0, 2, 127, 0, 0, 1};
    ASSERT_EQ(set(s, IP, 12, not_a_group, 8), 0);
    ASSERT_EQ(set(s, IP, 12, other, 8), 0);
    ASSERT_EQ(set(s, IP, 13, other, 8), 0);
    EXPECT_EQ(Code(set(s, IP, 12, not_a_group, 4)), 0x80410116u);
    Core::Net::SocketAttributes attributes;
    Core::Net::SocketGetAttributes(s, attributes);
    // Two joins and one drop leave one entry; the join with a length of 4 was refused and added
    // nothing.
    ASSERT_EQ(attributes.pending_memberships.size(), 1u);
    testing::internal::CaptureStderr();
    const OrbisNetSockaddrIn any = Loopback(0);
    // The bind succeeds although the queued join fails after it: the failure is only logged, with
    // 22, and the entry leaves the queue all the same.
    ASSERT_EQ(NET_ENTRY(sceNetBind)(s, Guest(any), 16), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("multicast join after bind failed: 22"), std::string::npos) << log;
    Core::Net::SocketGetAttributes(s, attributes);
    EXPECT_TRUE(attributes.pending_memberships.empty());
    NET_ENTRY(sceNetSocketClose)(s);
}

TEST(NetSockopt, AGroupJoinedBeforeTheBindReceives) {
    auto* set = NET_ENTRY(sceNetSetsockopt);
    const OrbisNetId rx = NET_ENTRY(sceNetSocket)("group member", 2, 2, 0);
    const std::uint8_t join[8] = {239, 7, 7, 7, 127, 0, 0, 1};
    ASSERT_EQ(set(rx, IP, 12, join, 8), 0);
    OrbisNetSockaddrIn any = Loopback(0);
    // The socket binds to the wildcard address because Linux does not deliver group datagrams to a
    // socket bound to 127.0.0.1.
    any.sin_addr.s_addr = 0;
    ASSERT_EQ(NET_ENTRY(sceNetBind)(rx, Guest(any), 16), 0);
    ASSERT_EQ(SetInt(rx, SOL, 0x1106, 10000000), 0) << "a lost datagram fails the test instead of hanging it";

    const OrbisNetId tx = NET_ENTRY(sceNetSocket)("group sender", 2, 2, 0);
    const std::uint8_t loopback_if[4] = {127, 0, 0, 1};
    // The sender has to use the interface the receiver joined on, or the datagram would leave by
    // another one and never reach it.
    ASSERT_EQ(set(tx, IP, 9, loopback_if, 4), 0);
    OrbisNetSockaddrIn group = Loopback(PortOf(rx));
    // The first four bytes of the join record are already in network order, so they are copied
    // without conversion. The port comes from the receiver.
    std::memcpy(&group.sin_addr.s_addr, join, 4);
    ASSERT_EQ(NET_ENTRY(sceNetSendto)(tx, "group", 5, 0, Guest(group), 16), 5);
    char in[8] = {};
    EXPECT_EQ(NET_ENTRY(sceNetRecv)(rx, in, sizeof(in), 0), 5);
    EXPECT_EQ(std::string(in, 5), "group");
    NET_ENTRY(sceNetSocketClose)(rx);
    NET_ENTRY(sceNetSocketClose)(tx);
}

TEST(NetSockopt, PendingConnectErrors) {
    // A bound socket that does not listen refuses connections without any fixed port.
    const OrbisNetId closed = BoundLoopback(ORBIS_NET_SOCK_STREAM);
    const OrbisNetSockaddrIn at = Loopback(PortOf(closed));
    // Reading the error clears it, so each option needs a socket with a refusal of its own.
    for (const int option : {0x1007, 0x1107}) {
        const OrbisNetId s = NET_ENTRY(sceNetSocket)("refused", 2, 1, 0);
        const int on = 1;
        ASSERT_EQ(NET_ENTRY(sceNetIoctl)(s, ORBIS_NET_FIONBIO, const_cast<int*>(&on)), 0);
        EXPECT_EQ(GuestInt(s, SOL, 0x1200), 1);
        const int r = NET_ENTRY(sceNetConnect)(s, Guest(at), 16);
        // How fast the refusal arrives depends on the host, so success, in progress (36) and
        // refused (61) are all accepted here.
        ASSERT_TRUE(r == 0 || Code(r) == 0x80410124u || Code(r) == 0x8041013Du) << std::hex << r;
        // The socket becomes writable once the connect has ended, so the error is settled before
        // it is read. The wait is limited to 30 seconds.
        pollfd p{Native(s), POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        // Other calls on the socket leave the refusal for the error option to report, once.
        EXPECT_EQ(GuestInt(s, SOL, 0x1008), 1); // SO_TYPE
        EXPECT_EQ(GuestInt(s, SOL, 0x1200), 1);
        // The two options report one refusal in different forms: 0x1007 gives the bare error 61,
        // and 0x1107 the full code 0x8041013D.
        EXPECT_EQ(Code(GuestInt(s, SOL, option)), option == 0x1007 ? 61u : 0x8041013Du);
        EXPECT_EQ(GuestInt(s, SOL, option), 0);
        NET_ENTRY(sceNetSocketClose)(s);
    }
    NET_ENTRY(sceNetSocketClose)(closed);
}

TEST(NetSockopt, IoctlOnHostSockets) {
    auto* ioctl = NET_ENTRY(sceNetIoctl);
    const OrbisNetId rx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    const OrbisNetSockaddrIn to = Loopback(PortOf(rx));
    // The socket sends to its own port, so one socket is enough to have bytes waiting.
    ASSERT_EQ(NET_ENTRY(sceNetSendto)(rx, "0123456789", 10, 0, Guest(to), 16), 10);
    // Waiting for the datagram first makes the count certain.
    ASSERT_EQ(NET_ENTRY(sceNetRecvfrom)(rx, nullptr, 64, ORBIS_NET_MSG_PEEKLEN, nullptr, nullptr), 10);
    std::uint32_t readable = 0;
    ASSERT_EQ(ioctl(rx, ORBIS_NET_FIONREAD, &readable), 0);
    EXPECT_EQ(readable, 10u);
    EXPECT_EQ(Code(ioctl(rx, ORBIS_NET_FIONREAD, nullptr)), 0x8041010Eu);
    EXPECT_EQ(Code(ioctl(rx, ORBIS_NET_FIONBIO, nullptr)), 0x8041010Eu);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Code(ioctl(rx, 0xC0105001, &readable)), 0x80410116u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unsupported ioctl 0xc0105001 on a non-P2P socket"),
              std::string::npos);
    // 4242 names no open socket, so the valid command and pointer do not help and the answer is 9.
    EXPECT_EQ(Code(ioctl(4242, ORBIS_NET_FIONREAD, &readable)), 0x80410109u);
    NET_ENTRY(sceNetSocketClose)(rx);
}

TEST(NetSockopt, P2PSocketsKeepTheirOptionsAndHandIoctlsToTheKeyring) {
    if (StartP2P(0) == 0) {
        GTEST_SKIP() << "no P2P transport";
    }
    const OrbisNetId stream = NET_ENTRY(sceNetSocket)("p2p stream", 2, ORBIS_NET_SOCK_STREAM_P2P, 0);
    const OrbisNetId dgram = NET_ENTRY(sceNetSocket)("p2p dgram", 2, ORBIS_NET_SOCK_DGRAM_P2P, 0);
    ASSERT_GT(stream, 0);
    ASSERT_GT(dgram, 0);
    // A P2P stream has its own defaults: no-delay is already on and the segment size is 1200.
    EXPECT_EQ(GuestInt(stream, TCP, 1), 1);
    EXPECT_EQ(GuestInt(stream, TCP, 2), 1200);
    EXPECT_EQ(GuestInt(stream, IP, 4), 64);
    EXPECT_EQ(GuestInt(dgram, IP, 4), 64);
    EXPECT_EQ(GuestInt(dgram, IP, 3), 0);
    EXPECT_EQ(GuestInt(dgram, SOL, 0x1008), ORBIS_NET_SOCK_DGRAM_P2P);

    const OrbisNetLinger linger{1, 70000};
    ASSERT_EQ(NET_ENTRY(sceNetSetsockopt)(stream, SOL, 0x80, &linger, sizeof(linger)), 0);
    OrbisNetLinger read{};
    std::uint32_t len = sizeof(read);
    ASSERT_EQ(NET_ENTRY(sceNetGetsockopt)(stream, SOL, 0x80, &read, &len), 0);
    // A P2P stream keeps the full 70000; the same record on a TCP socket above is cut to 4464.
    EXPECT_EQ(read.l_linger, 70000);

    EXPECT_EQ(GuestInt(dgram, SOL, 0x20000), 0);
    ASSERT_EQ(SetInt(dgram, SOL, 0x20000, 1), 0);
    EXPECT_EQ(GuestInt(dgram, SOL, 0x20000), 1);
    // The starting values are the opposite of the expected ones, so the checks fail if the call
    // leaves either flag unwritten.
    bool crypto = false;
    bool signature = true;
    ASSERT_EQ(Core::Net::P2PSocketGetProtection(dgram, crypto, signature).error, Core::Net::Host::Error::Ok);
    EXPECT_TRUE(crypto);
    EXPECT_FALSE(signature);
    Sockets host;
    // The option belongs to P2P sockets; a host UDP socket refuses it with 76.
    EXPECT_EQ(Code(SetInt(host.udp, SOL, 0x20000, 1)), 0x8041014Cu);

    // Every ioctl of a P2P socket is a key command: an unknown one is refused by the key store.
    testing::internal::CaptureStderr();
    // The null argument does not matter: the command itself is refused with 22, where a host
    // socket answers 14 for the same call.
    EXPECT_EQ(Code(NET_ENTRY(sceNetIoctl)(dgram, ORBIS_NET_FIONBIO, nullptr)), 0x80410116u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("P2P ioctl 0x8004667e failed: 22"), std::string::npos);
    NET_ENTRY(sceNetSocketClose)(stream);
    NET_ENTRY(sceNetSocketClose)(dgram);
    StopP2P();
}

} // namespace net_sockopt_test
