// Translation between the guest's network ABI and the host's, as tables of cases; host numbers are
// checked against the host's own headers and, where it matters, against a real socket.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/kqnet/core/libraries/net/guest_address.h"
#include "core/libraries/net/net_translate.h"

namespace Libraries::Net {
namespace net_translate_test {

using Testing::Generic;
using Testing::GuestIn;
using Core::Net::Host::Error;

// Runs a table of guest family, type and protocol numbers through ToHostSocketKind, then turns
// host types back with ToOrbisSocketType. The expected errors split two ways: 41 when the type is
// known but the protocol does not go with it, 43 when the family, or the type within that family,
// has no host counterpart.
TEST(NetTranslate, SocketKinds) {
    struct Case {
        int family, type, protocol;
        bool ok;
        int error;
        HostSocketKind kind;
    };
    // Types 6 and 10 become ordinary datagram and stream sockets with the p2p flag set, and their
    // protocol passes through unchanged, even -1. The row {2, 6, 17} is refused although 17 is
    // accepted for type 2, so the protocol check must use the guest's type, not the host type it
    // maps to. For local sockets the protocol is ignored: 99 is accepted and becomes 0.
    const Case cases[] = {
        {2, 1, 0, true, 0, {AF_INET, SOCK_STREAM, 0, false}},
        {2, 1, 6, true, 0, {AF_INET, SOCK_STREAM, IPPROTO_TCP, false}},
        {2, 1, 17, false, 41, {}},
        {2, 2, 0, true, 0, {AF_INET, SOCK_DGRAM, 0, false}},
        {2, 2, 17, true, 0, {AF_INET, SOCK_DGRAM, IPPROTO_UDP, false}},
        {2, 2, 6, false, 41, {}},
        {2, 3, 255, true, 0, {AF_INET, SOCK_RAW, 255, false}},
        {2, 6, 0, true, 0, {AF_INET, SOCK_DGRAM, 0, true}},
        {2, 6, -1, true, 0, {AF_INET, SOCK_DGRAM, -1, true}},
        {2, 6, 17, false, 41, {}},
        {2, 10, 0, true, 0, {AF_INET, SOCK_STREAM, 0, true}},
        {2, 10, -1, true, 0, {AF_INET, SOCK_STREAM, -1, true}},
        {2, 4, 0, false, 43, {}},
        {2, 9, 0, false, 43, {}},
        {2, 11, 0, false, 43, {}},
        {1, 1, 99, true, 0, {AF_UNIX, SOCK_STREAM, 0, false}},
        {1, 2, 0, true, 0, {AF_UNIX, SOCK_DGRAM, 0, false}},
        {1, 3, 0, false, 43, {}},
        {28, 1, 0, false, 43, {}},
        {0, 1, 0, false, 43, {}},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the rows expecting 0 prove the function writes the error on success
        // too, not just on refusal.
        int error = -1;
        const auto kind = ToHostSocketKind(c.family, c.type, c.protocol, error);
        SCOPED_TRACE(testing::Message() << c.family << "/" << c.type << "/" << c.protocol);
        ASSERT_EQ(kind.has_value(), c.ok);
        EXPECT_EQ(error, c.error);
        // Refused rows carry an empty kind, so the fields are compared only when there is a
        // result.
        if (kind) {
            EXPECT_EQ(kind->family, c.kind.family);
            EXPECT_EQ(kind->type, c.kind.type);
            EXPECT_EQ(kind->protocol, c.kind.protocol);
            EXPECT_EQ(kind->p2p, c.kind.p2p);
        }
    }
    // The host type alone cannot be turned back, since guest types 2 and 6 both become SOCK_DGRAM.
    // The second argument, the p2p flag, decides between them.
    EXPECT_EQ(ToOrbisSocketType(SOCK_DGRAM, true), 6);
    EXPECT_EQ(ToOrbisSocketType(SOCK_STREAM, true), 10);
    EXPECT_EQ(ToOrbisSocketType(SOCK_DGRAM, false), 2);
    EXPECT_EQ(ToOrbisSocketType(SOCK_STREAM, false), 1);
    EXPECT_EQ(ToOrbisSocketType(SOCK_RAW, false), 3);
}

// Checks the family numbers in both directions. A number with no counterpart, such as 23, gives an
// empty optional on the way to the host but a plain 0 on the way back, so callers must test the
// two results differently.
TEST(NetTranslate, FamiliesUseTheHostsNumbers) {
    EXPECT_EQ(ToHostFamily(28), AF_INET6);
    // Pins the macro itself to 10, so the line above really shows 28 becoming 10 and not two names
    // for one guest number.
    EXPECT_EQ(AF_INET6, 10);
    EXPECT_EQ(ToHostFamily(2), AF_INET);
    EXPECT_EQ(ToHostFamily(1), AF_UNIX);
    EXPECT_FALSE(ToHostFamily(23).has_value());
    EXPECT_EQ(ToOrbisFamily(AF_INET6), 28);
    EXPECT_EQ(ToOrbisFamily(AF_INET), 2);
    EXPECT_EQ(ToOrbisFamily(23), 0);
}

// Takes a guest address through ToHostSockaddr, a real bind, getsockname and ToOrbisSockaddr, so
// the kernel itself confirms that the translated bytes are a usable address.
TEST(NetTranslate, GuestIPv4AddressReachesARealSocketWithoutItsVport) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    // Port 0 lets the kernel pick a free port, so the test cannot collide with another program.
    // The vport 777 is 0x0309: both of its bytes are non-zero, so a copy into sin_zero would show
    // in the first byte in either byte order.
    OrbisNetSockaddrIn guest = GuestIn("127.0.0.1", 0, 777);
    sockaddr_storage host;
    socklen_t host_len = 0;
    ASSERT_EQ(ToHostSockaddr(Generic(&guest), sizeof(guest), &host, &host_len), 0);
    EXPECT_EQ(host_len, sizeof(sockaddr_in));
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&host)->sin_zero[0], 0); // vport not carried
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&host), host_len), 0);

    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    OrbisNetSockaddrIn back{};
    // The length is an in-out value: it holds the buffer's size going in and the address's full
    // length coming out.
    std::uint32_t back_len = sizeof(back);
    ToOrbisSockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len, reinterpret_cast<OrbisNetSockaddr*>(&back),
                    &back_len);
    EXPECT_EQ(back_len, 16u);
    EXPECT_EQ(back.sin_len, 16);
    EXPECT_EQ(back.sin_family, 2);
    EXPECT_EQ(back.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Both sides hold the port in network byte order, so they are compared without swapping. The
    // value is whatever the kernel chose at bind.
    EXPECT_EQ(back.sin_port, reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    EXPECT_EQ(back.sin_vport, 0);
    ::close(rx);
}

// The output is cut to the caller's length while the length variable still receives the full 16,
// which is how a caller can tell that its buffer was too small.
TEST(NetTranslate, ShortGuestBufferLearnsTheFullLength) {
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(80);
    host.sin_addr.s_addr = htonl(0x0A000001);
    unsigned char out[16];
    // The fill value makes a write past the first 8 bytes visible, since the real address has
    // zeros there.
    std::memset(out, 0xEE, sizeof(out));
    std::uint32_t len = 8;
    ToOrbisSockaddr(reinterpret_cast<sockaddr*>(&host), sizeof(host), reinterpret_cast<OrbisNetSockaddr*>(out), &len);
    EXPECT_EQ(len, 16u);
    // The guest layout byte by byte: total length 16, family 2, port 80 as 0 and 80 in network
    // order, then 10.0.0.1. The length byte gives the full size even though half of the address
    // was cut off.
    const unsigned char expected[8] = {16, 2, 0, 80, 10, 0, 0, 1};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
    EXPECT_EQ(out[8], 0xEE); // nothing past the caller's length

    // A null output is accepted when the length is 0, so the size can be asked for without a
    // buffer.
    std::uint32_t size_only = 0;
    ToOrbisSockaddr(reinterpret_cast<sockaddr*>(&host), sizeof(host), nullptr, &size_only);
    EXPECT_EQ(size_only, 16u);
    sockaddr unknown{};
    unknown.sa_family = AF_PACKET;
    // The length goes in as 16 with a null output, so this also shows that a family without a
    // guest number writes no address. It reports length 0 instead.
    std::uint32_t none = 16;
    ToOrbisSockaddr(&unknown, sizeof(unknown), nullptr, &none);
    EXPECT_EQ(none, 0u);
}

// Sends an IPv6 address to the host form and back, then compares the whole structure. That last
// comparison also covers the flow information, which has no check of its own.
TEST(NetTranslate, IPv6BothWays) {
    OrbisNetSockaddrIn6 guest{};
    guest.sin6_family = ORBIS_NET_AF_INET6;
    guest.sin6_port = htons(4242);
    guest.sin6_flowinfo = htonl(5);
    guest.sin6_addr[15] = 1;
    guest.sin6_scope_id = 3;
    sockaddr_storage host;
    socklen_t host_len = 0;
    // One byte short of the guest's 28-byte structure is refused with 22. The next call succeeds
    // although sin6_len is still 0, so the length argument is what counts, not the field inside
    // the address.
    EXPECT_EQ(ToHostSockaddr(Generic(&guest), 27, &host, &host_len), 22);
    ASSERT_EQ(ToHostSockaddr(Generic(&guest), 28, &host, &host_len), 0);
    const auto* in6 = reinterpret_cast<sockaddr_in6*>(&host);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(host_len, sizeof(sockaddr_in6));
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
    EXPECT_EQ(in6->sin6_port, htons(4242));
    EXPECT_EQ(in6->sin6_scope_id, 3u);
    OrbisNetSockaddrIn6 back{};
    std::uint32_t back_len = sizeof(back);
    ToOrbisSockaddr(reinterpret_cast<sockaddr*>(&host), host_len, reinterpret_cast<OrbisNetSockaddr*>(&back),
                    &back_len);
    EXPECT_EQ(back_len, 28u);
    EXPECT_EQ(back.sin6_len, 28);
    // The way back fills in sin6_len, which the input left at 0. It has to be set here or the byte
    // comparison would fail on that field alone.
    guest.sin6_len = 28;
    EXPECT_EQ(std::memcmp(&back, &guest, sizeof(guest)), 0);
}

// Checks which error answers which defect: 14 for a null address, 22 for a length that is too
// short, 47 for a family that cannot be translated.
TEST(NetTranslate, MalformedGuestAddresses) {
    sockaddr_storage host;
    socklen_t len;
    OrbisNetSockaddrIn in = GuestIn("1.2.3.4", 5);
    EXPECT_EQ(ToHostSockaddr(nullptr, 16, &host, &len), 14);
    // With a length of 1 the family, the second byte of a guest address, is already outside the
    // buffer, so the length must be checked before the family is read.
    EXPECT_EQ(ToHostSockaddr(Generic(&in), 1, &host, &len), 22);
    EXPECT_EQ(ToHostSockaddr(Generic(&in), 15, &host, &len), 22);
    // The length is right this time, so the family is the one thing left to refuse.
    in.sin_family = 23;
    EXPECT_EQ(ToHostSockaddr(Generic(&in), 16, &host, &len), 47);
}

// Local-socket paths stay beneath the user folder's "sockets" folder.
TEST(NetTranslate, LocalSocketPathsAreConfinedToTheSocketFolder) {
    const std::string folder = UnixSocketFolder();
    struct Case {
        std::string path;
        int error;
        std::string host; // relative to the folder
    };
    // Relative and absolute guest paths both land beneath the folder, and empty or "." components
    // drop out: "//a/./b" becomes "/a/b". Paths that climb out through ".." are refused with 22,
    // as are "" and "/", which name no file. The row beginning with a NUL needs its explicit
    // length of 9, because a plain literal would end at that byte; on Linux such a name would be
    // an abstract socket outside the file system.
    const Case cases[] = {
        {"game.sock", 0, "/game.sock"},
        {"/tmp/game.sock", 0, "/tmp/game.sock"},
        {"//a/./b", 0, "/a/b"},
        {"/var/run/docker.sock", 0, "/var/run/docker.sock"},
        {"../escape", 22, ""},
        {"a/../../escape", 22, ""},
        {"/..", 22, ""},
        {"", 22, ""},
        {std::string("\0abstract", 9), 22, ""},
        {"/", 22, ""},
    };
    for (const auto& c : cases) {
        OrbisNetSockaddrUn un{};
        un.sun_family = ORBIS_NET_AF_UNIX;
        // Copies no terminator; the zero-initialised structure supplies it.
        std::memcpy(un.sun_path, c.path.data(), c.path.size());
        sockaddr_storage host;
        socklen_t host_len = 0;
        SCOPED_TRACE(c.path);
        ASSERT_EQ(ToHostSockaddr(Generic(&un), sizeof(un), &host, &host_len), c.error);
        if (c.error == 0) {
            const auto* h = reinterpret_cast<sockaddr_un*>(&host);
            EXPECT_EQ(h->sun_family, AF_UNIX);
            EXPECT_EQ(std::string(h->sun_path), folder + c.host);
            // The host length counts the bytes before sun_path, the folder, the path and one
            // terminating NUL.
            EXPECT_EQ(host_len, offsetof(sockaddr_un, sun_path) + folder.size() + c.host.size() + 1);
        }
    }
    OrbisNetSockaddrUn longest{};
    longest.sun_family = ORBIS_NET_AF_UNIX;
    // Fills the guest path to its last byte with no NUL, so the translation has to stop at the end
    // of the array. With the folder in front the result no longer fits the host's sun_path, and
    // the answer is 63, not a shortened path.
    std::memset(longest.sun_path, 'x', sizeof(longest.sun_path));
    sockaddr_storage host;
    socklen_t host_len;
    EXPECT_EQ(ToHostSockaddr(Generic(&longest), sizeof(longest), &host, &host_len), 63);
}

// Binds a translated local path for real, then checks that the file appears inside the folder and
// that the name reported back to the guest no longer shows the folder.
TEST(NetTranslate, LocalSocketBindsInsideTheFolderAndReportsTheGuestPath) {
    // The process id keeps test processes running at the same time from binding the same file.
    const std::string name = "/t" + std::to_string(::getpid()) + ".sock";
    OrbisNetSockaddrUn un{};
    un.sun_family = ORBIS_NET_AF_UNIX;
    std::memcpy(un.sun_path, name.data(), name.size());
    sockaddr_storage host;
    socklen_t host_len = 0;
    ASSERT_EQ(ToHostSockaddr(Generic(&un), sizeof(un), &host, &host_len), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(reinterpret_cast<sockaddr_un*>(&host)->sun_path);
    // bind fails when the path already exists, so the unlink above clears what an earlier run with
    // the same process id may have left behind.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&host), host_len), 0) << std::strerror(errno);
    EXPECT_EQ(::access((std::string(UnixSocketFolder()) + name).c_str(), F_OK), 0);
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    OrbisNetSockaddrUn back{};
    std::uint32_t back_len = sizeof(back);
    ToOrbisSockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len, reinterpret_cast<OrbisNetSockaddr*>(&back),
                    &back_len);
    // The reported length is that of the whole guest structure, 106, and does not shrink to fit
    // the short name.
    EXPECT_EQ(back_len, 106u);
    EXPECT_EQ(back.sun_len, 106);
    EXPECT_EQ(back.sun_family, 1);
    EXPECT_EQ(std::string(back.sun_path), name);
    ::close(s);
    ::unlink(reinterpret_cast<sockaddr_un*>(&host)->sun_path);
}

// The two port fields swap roles with the socket kind. For a datagram socket sin_port is the UDP
// port and sin_vport the vport; for a stream socket sin_port is the vport and sin_vport the UDP
// port. ToP2PAddress and ToOrbisP2PAddress must agree on this, so both directions run on the same
// rows.
TEST(NetTranslate, P2PPortPlacementByKind) {
    struct Case {
        P2PKind kind;
        std::uint16_t sin_port, sin_vport;
        std::uint16_t udp_port, vport;
    };
    // In the first row a stream address with sin_vport 0 falls back to UDP port 3658 and keeps
    // 5000 as its vport. In the third, sin_vport 4000 is given, so it becomes the UDP port. The
    // datagram rows pass both fields straight through, with a vport of 0 staying 0.
    const Case cases[] = {
        {P2PKind::Stream, 5000, 0, 3658, 5000},
        {P2PKind::Datagram, 5000, 0, 5000, 0},
        {P2PKind::Stream, 5000, 4000, 4000, 5000},
        {P2PKind::Datagram, 3659, 1, 3659, 1},
    };
    for (const auto& c : cases) {
        const OrbisNetSockaddrIn in = GuestIn("10.1.2.3", c.sin_port, c.sin_vport);
        Core::Net::P2P::Endpoint endpoint;
        std::uint16_t vport = 0;
        ASSERT_EQ(ToP2PAddress(Generic(&in), 16, c.kind, endpoint, vport), 0);
        EXPECT_EQ(endpoint.Port(), c.udp_port);
        EXPECT_EQ(vport, c.vport);
        EXPECT_TRUE(endpoint == Core::Net::P2P::Endpoint::IPv4("10.1.2.3", c.udp_port));

        OrbisNetSockaddrIn back{};
        std::uint32_t len = 16;
        ToOrbisP2PAddress(endpoint, vport, c.kind, reinterpret_cast<OrbisNetSockaddr*>(&back), &len);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(back.sin_addr.s_addr, in.sin_addr.s_addr);
        // Compared with the resolved ports, not with the input: the first row went in with
        // sin_vport 0 and comes back with 3658.
        EXPECT_EQ(ntohs(c.kind == P2PKind::Datagram ? back.sin_port : back.sin_vport), c.udp_port);
        EXPECT_EQ(ntohs(c.kind == P2PKind::Datagram ? back.sin_vport : back.sin_port), c.vport);
    }
    const OrbisNetSockaddrIn in = GuestIn("10.1.2.3", 1, 1);
    Core::Net::P2P::Endpoint endpoint;
    std::uint16_t vport;
    EXPECT_EQ(ToP2PAddress(nullptr, 16, P2PKind::Stream, endpoint, vport), 14);
    // The length 28 is refused for an IPv4 address, so a length that is too large is an error here
    // as well.
    EXPECT_EQ(ToP2PAddress(Generic(&in), 28, P2PKind::Stream, endpoint, vport), 22);
    OrbisNetSockaddrIn wrong = in;
    // Family 28 is accepted by ToHostSockaddr but not here, where it is answered with 47.
    wrong.sin_family = 28;
    EXPECT_EQ(ToP2PAddress(Generic(&wrong), 16, P2PKind::Stream, endpoint, vport), 47);
}

// Endpoints compare by family, then address, then port. Each step is tested with values that would
// give the opposite answer if a later field were looked at first.
TEST(NetTranslate, EndpointEqualityAndOrder) {
    using Core::Net::P2P::Endpoint;
    const Endpoint a = Endpoint::IPv4("10.0.0.1", 1000);
    const Endpoint b = Endpoint::IPv4("10.0.0.1", 1001);
    // Has the higher address but the lowest port, so an ordering that began with the port would
    // place it before the other two.
    const Endpoint c = Endpoint::IPv4("10.0.0.2", 1);
    EXPECT_TRUE(a == Endpoint::IPv4("10.0.0.1", 1000));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c); // address before port
    EXPECT_FALSE(c < a);
    EXPECT_EQ(a.Length(), sizeof(sockaddr_in));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(9);
    six.sin6_flowinfo = 1;
    Endpoint v6 = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof(six));
    six.sin6_flowinfo = 2;
    EXPECT_TRUE(v6 == Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof(six))); // flow ignored
    EXPECT_EQ(v6.Length(), sizeof(sockaddr_in6));
    EXPECT_EQ(v6.Port(), 9);
    EXPECT_TRUE(a < v6); // by family first
}

// Splits the guest's message flags into host flags, booleans for the caller to act on, and a mask
// of the bits that are not supported.
TEST(NetTranslate, MessageFlags) {
    struct Case {
        std::uint32_t guest;
        int host;
        bool peek, peeklen, waitall, dontwait, crypto, signature;
        std::uint32_t unsupported;
    };
    // 0x400000 depends on its company: together with 0x2 it sets peeklen, but alone it lands in
    // the unsupported mask. 0x20000 is dropped without being reported. The row with 0x80 sets
    // dontwait yet leaves the host flags at 0, so the caller has to honour it without help from
    // the host flag. In the last row 0x1 and 0x8 are reported together as 0x9.
    const Case cases[] = {
        {0x400002, MSG_PEEK, true, true, false, false, false, false, 0},
        {0x42, MSG_PEEK | MSG_WAITALL, true, false, true, false, false, false, 0},
        {0x40, MSG_WAITALL, false, false, true, false, false, false, 0},
        {0x20000, 0, false, false, false, false, false, false, 0},
        {0x80 | 0x100000 | 0x200000, 0, false, false, false, true, true, true, 0},
        {0x400000, 0, false, false, false, false, false, false, 0x400000},
        {0x1 | 0x8, 0, false, false, false, false, false, false, 0x9},
    };
    for (const auto& c : cases) {
        const HostMsgFlags f = ToHostMsgFlags(c.guest);
        SCOPED_TRACE(testing::Message() << std::hex << c.guest);
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.peek, c.peek);
        EXPECT_EQ(f.peeklen, c.peeklen);
        EXPECT_EQ(f.waitall, c.waitall);
        EXPECT_EQ(f.dontwait, c.dontwait);
        EXPECT_EQ(f.crypto, c.crypto);
        EXPECT_EQ(f.signature, c.signature);
        EXPECT_EQ(f.unsupported, c.unsupported);
    }
    EXPECT_EQ(MSG_WAITALL, 0x100); // the host's, not the guest's 0x40
}

// Checks the guest's level and name pairs against the host's, and how each value is to be handled.
// Guest level 0xFFFF becomes host level 1, while levels 0 and 6 keep their number and it is the
// name that may change.
TEST(NetTranslate, OptionsUseTheHostsNumbers) {
    struct Case {
        int level, name, host_level, host_name;
        OptionValue value;
    };
    // The Linux numbers written out: guest IP_TOS (3) must not become Linux's IP_HDRINCL (3).
    const Case cases[] = {
        {0, 2, 0, 3, OptionValue::Int},      {0, 3, 0, 1, OptionValue::Int},     {0, 4, 0, 2, OptionValue::Int},
        {0, 9, 0, 32, OptionValue::Raw},     {0, 10, 0, 33, OptionValue::Int},   {0, 11, 0, 34, OptionValue::Int},
        {0, 12, 0, 35, OptionValue::Raw},    {0, 13, 0, 36, OptionValue::Raw},   {6, 1, 6, 1, OptionValue::Int},
        {6, 2, 6, 2, OptionValue::Int},      {0xFFFF, 8, 1, 9, OptionValue::Int}, {0xFFFF, 32, 1, 6, OptionValue::Int},
        {0xFFFF, 128, 1, 13, OptionValue::Linger}, {0xFFFF, 4097, 1, 7, OptionValue::Int},
        {0xFFFF, 4098, 1, 8, OptionValue::Int}, {0xFFFF, 4099, 1, 19, OptionValue::Int},
        {0xFFFF, 4100, 1, 18, OptionValue::Int},
    };
    for (const auto& c : cases) {
        const auto option = ToHostOption(c.level, c.name);
        SCOPED_TRACE(testing::Message() << c.level << "/" << c.name);
        ASSERT_TRUE(option.has_value());
        EXPECT_EQ(option->level, c.host_level);
        EXPECT_EQ(option->name, c.host_name);
        EXPECT_EQ(option->value, c.value);
    }
    // The name 4 is known at level 0 but not at 0xFFFF, so the lookup must use the pair. The pair
    // 1/9 is what guest 0xFFFF/8 turns into; host numbers are not accepted as guest input.
    EXPECT_FALSE(ToHostOption(0xFFFF, 4).has_value());
    EXPECT_FALSE(ToHostOption(1, 9).has_value());

    // A guest IP_TTL set through the translation is what the host reads back as IP_TTL.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto ttl = ToHostOption(0, 4);
    // Differs from Linux's usual default TTL of 64, so reading 77 back shows that this very option
    // was set.
    const int value = 77;
    ASSERT_EQ(::setsockopt(s, ttl->level, ttl->name, &value, sizeof(value)), 0);
    int read = 0;
    socklen_t len = sizeof(read);
    ASSERT_EQ(::getsockopt(s, IPPROTO_IP, IP_TTL, &read, &len), 0);
    EXPECT_EQ(read, 77);
    ::close(s);
}

// The values stand on both sides of each boundary: 1 to 1023, 5353 alone, 8540 to 8579, 9293 to
// 9310, and 40000 upwards. Port 0 is not reserved.
TEST(NetTranslate, ReservedPorts) {
    for (int port : {0, 1024, 5352, 5354, 8539, 8580, 9292, 9311, 39999}) {
        EXPECT_FALSE(IsReservedPort(static_cast<std::uint16_t>(port))) << port;
    }
    for (int port : {1, 1023, 5353, 8540, 8579, 9293, 9310, 40000, 65535}) {
        EXPECT_TRUE(IsReservedPort(static_cast<std::uint16_t>(port))) << port;
    }
    // Vports follow a different rule: 1 is free here although it is reserved as an ordinary port,
    // and the upper range begins at 32768 instead of 40000.
    for (int vport : {0, 1, 5352, 32767}) {
        EXPECT_FALSE(IsReservedP2PVport(static_cast<std::uint16_t>(vport))) << vport;
    }
    for (int vport : {5353, 32768, 65535}) {
        EXPECT_TRUE(IsReservedP2PVport(static_cast<std::uint16_t>(vport))) << vport;
    }
    // The default buffer sizes depend on the socket type, and the send and receive sizes differ
    // for both types.
    EXPECT_EQ(DefaultSendBuffer(SOCK_STREAM), 32768);
    EXPECT_EQ(DefaultSendBuffer(SOCK_DGRAM), 9216);
    EXPECT_EQ(DefaultReceiveBuffer(SOCK_STREAM), 65536);
    EXPECT_EQ(DefaultReceiveBuffer(SOCK_DGRAM), 40960);
}

TEST(NetTranslate, EpollEventsAndErrors) {
    using namespace Core::Net::Host;
    // Six guest bits go in and four host events come out: 0x4 and 0x10000 have no effect in this
    // direction. On the way back EvDescId does produce 0x10000, so the two functions are not exact
    // inverses.
    EXPECT_EQ(ToHostEpollEvents(0x1 | 0x2 | 0x8 | 0x10 | 0x10000 | 0x4), EvIn | EvOut | EvErr | EvHup);
    EXPECT_EQ(ToOrbisEpollEvents(EvIn | EvOut | EvErr | EvHup | EvDescId), 0x1u | 0x2 | 0x8 | 0x10 | 0x10000);
    // The results are the guest's error numbers. A refused connection is 61 here, where Linux's
    // ECONNREFUSED is 111, so host values cannot be handed through unchanged.
    EXPECT_EQ(ToOrbisErrno(Error::NotSock), 9);
    EXPECT_EQ(ToOrbisErrno(Error::ConnRefused), 61);
    EXPECT_EQ(ToOrbisErrno(Error::Internal), 204);
}

} // namespace net_translate_test
} // namespace Libraries::Net
