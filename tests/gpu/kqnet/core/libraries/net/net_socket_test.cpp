// libSceNet's socket entry points called through their registered addresses, on loopback sockets:
// argument checks and their codes, the thread's error value and the kernel hook, message limits,
// the length peek, scatter and gather, and the socket description.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/net/p2p_service.h"
#include "net_guest.h"

namespace net_socket_test {

using namespace NetGuest;

// Calls the guest socket functions with good and bad arguments and compares the exact code, the
// thread's error value and the bytes that arrive. BoundLoopback makes a socket whose port PortOf
// reads back, so one thread can send from one socket to another and then receive. A refused call
// often sits just before a good one on the same socket, so the good one also shows that the
// refusal changed nothing. The hook counters are shared by the whole process and must be reset
// before use. The P2P test needs its transport started first and stopped after its sockets are
// closed.
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_hook_last{0};
// Passes the address of its own parameter with a length of 4 and returns the raw result, so the
// caller decides whether a refusal matters.
int SetIntOption(OrbisNetId s, int name, int value) {
    return NET_ENTRY(sceNetSetsockopt)(s, ORBIS_NET_SOL_SOCKET, name, &value, sizeof(value));
}

// The hook receives the error number and no context, so it can report only through the two
// globals.
void CountingHook(int error) {
    ++g_hook_calls;
    g_hook_last = error;
}

TEST(NetSocket, CreationChecksAndTheErrorConvention) {
    auto* socket = NET_ENTRY(sceNetSocket);
    auto* close = NET_ENTRY(sceNetSocketClose);
    auto* errno_loc = NET_ENTRY(sceNetErrnoLoc);
    // 31 characters is the longest name accepted; 32 is refused with error 63.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    struct Case {
        const char* name;
        int family;
        int type;
        int protocol;
        unsigned code;
        int error;
    };
    // The low byte of a code is the error value in hex: 0x8041012B ends in 0x2B, which is 43, and
    // 0x8041013F ends in 0x3F, which is 63.
    const Case refused[] = {
        {"v6", 28, 1, 0, 0x8041012B, 43},
        {"bad type", 2, 99, 0, 0x8041012B, 43},
        {"udp over tcp", 2, 1, 17, 0x80410129, 41},
        {name32.c_str(), 2, 2, 0, 0x8041013F, 63},
    };
    SetKernelErrnoHook(&CountingHook);
    // The count has to start at zero here, because the check after the loop expects one call for
    // each of the four rows.
    g_hook_calls = 0;
    for (const Case& c : refused) {
        EXPECT_EQ(Code(socket(c.name, c.family, c.type, c.protocol)), c.code) << c.name;
        EXPECT_EQ(*errno_loc(), c.error) << c.name;
        EXPECT_EQ(g_hook_last, c.error);
    }
    EXPECT_EQ(g_hook_calls, 4) << "the kernel hook runs once per failure";

    const OrbisNetId s = socket(name31.c_str(), 2, 2, 0);
    ASSERT_GT(s, 0);
    // The 63 is left over from the last refused row, the 32-character name. Moving another row to
    // the end of the table would change this number.
    EXPECT_EQ(*errno_loc(), 63) << "a success leaves the error value alone";
    OrbisNetSockInfo info{};
    // The result is the number of records filled, so 1 means the socket was found and described.
    ASSERT_EQ(NET_ENTRY(sceNetGetSockInfo)(s, &info, 1, 0), 1);
    EXPECT_EQ(std::string(info.name), name31);

    // The hook is process-wide. Removing it before the failing calls below keeps the count at 4
    // and keeps it out of later tests.
    SetKernelErrnoHook(nullptr);
    EXPECT_EQ(Code(close(s)), 0u);
    // Closing the same id again answers 9, since the id no longer names a socket.
    EXPECT_EQ(Code(close(s)), 0x80410109u);
    EXPECT_EQ(g_hook_calls, 4) << "a cleared hook is not called";
    // The shutdown mode is checked before the id.
    EXPECT_EQ(Code(NET_ENTRY(sceNetShutdown)(s, 3)), 0x80410116u);
    // With a valid mode the closed id is what fails, so the code changes from 22 to 9.
    EXPECT_EQ(Code(NET_ENTRY(sceNetShutdown)(s, 2)), 0x80410109u);

    // The error value is the calling thread's own.
    int* other = nullptr;
    // The join makes the write to other visible before it is compared. Only the addresses are
    // compared; the pointer must not be read through once its thread has ended.
    std::thread([&] { other = errno_loc(); }).join();
    EXPECT_NE(other, errno_loc());
}

TEST(NetSocket, BindAndConnectAddressChecks) {
    auto* bind = NET_ENTRY(sceNetBind);
    auto* connect = NET_ENTRY(sceNetConnect);
    const OrbisNetId s = NET_ENTRY(sceNetSocket)(nullptr, 2, 2, 0);
    ASSERT_GT(s, 0);
    OrbisNetSockaddrIn port80 = Loopback(80);
    OrbisNetSockaddrIn odd = Loopback(0);
    odd.sin_family = 5;
    EXPECT_EQ(Code(bind(s, nullptr, 16)), 0x8041010Eu);
    // The same address is given twice with different lengths: 8 answers 22 and 16 answers 13, so
    // the length is checked before the port is tried.
    EXPECT_EQ(Code(bind(s, Guest(port80), 8)), 0x80410116u);
    EXPECT_EQ(Code(bind(s, Guest(odd), 16)), 0x8041012Fu);
    EXPECT_EQ(Code(bind(s, Guest(port80), 16)), 0x8041010Du);
    // Port 0 lets the host pick a free port, so this bind cannot collide with another program.
    const OrbisNetSockaddrIn any = Loopback(0);
    EXPECT_EQ(bind(s, Guest(any), 16), 0);
    EXPECT_EQ(Code(connect(s, nullptr, 16)), 0x8041010Eu);
    // The address is one that was just accepted, which leaves the unknown id as the only reason
    // for the 9.
    EXPECT_EQ(Code(bind(999, Guest(any), 16)), 0x80410109u);

    // A stream socket may not connect to the limited broadcast address.
    const OrbisNetId t = NET_ENTRY(sceNetSocket)(nullptr, 2, 1, 0);
    OrbisNetSockaddrIn broadcast = Loopback(9);
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    EXPECT_EQ(Code(connect(t, Guest(broadcast), 16)), 0x8041010Du);
    NET_ENTRY(sceNetSocketClose)(s);
    NET_ENTRY(sceNetSocketClose)(t);
}

TEST(NetSocket, DatagramLimitsAndConnectedSends) {
    auto* sendto = NET_ENTRY(sceNetSendto);
    auto* recv = NET_ENTRY(sceNetRecv);
    const OrbisNetId rx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    const OrbisNetId tx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    int buffer_size = 1 << 20;
    NET_ENTRY(sceNetSetsockopt)(rx, ORBIS_NET_SOL_SOCKET, 0x1002, &buffer_size, 4);
    const OrbisNetSockaddrIn to = Loopback(PortOf(rx));
    // One byte more than the largest datagram accepted. The same array serves the send of 9216
    // that passes and the send of 9217 that fails with 40.
    std::vector<char> data(9217, 'd');
    EXPECT_EQ(sendto(tx, data.data(), 9216, 0, Guest(to), 16), 9216);
    EXPECT_EQ(Code(sendto(tx, data.data(), 9217, 0, Guest(to), 16)), 0x80410128u);
    EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 40);
    EXPECT_EQ(Code(sendto(tx, nullptr, 4, 0, Guest(to), 16)), 0x8041010Eu);
    // Larger than the datagram, so the 9216 returned is the datagram's own size and not a cut made
    // by the buffer.
    std::vector<char> in(10000);
    EXPECT_EQ(recv(rx, in.data(), in.size(), 0), 9216);

    // Connected: an address is refused.
    EXPECT_EQ(NET_ENTRY(sceNetConnect)(tx, Guest(to), 16), 0);
    // The refused send carries "x" and the next one "y". Receiving a single 'y' below shows that
    // the refused byte was never queued.
    EXPECT_EQ(Code(sendto(tx, "x", 1, 0, Guest(to), 16)), 0x80410138u);
    EXPECT_EQ(NET_ENTRY(sceNetSend)(tx, "y", 1, 0), 1);
    EXPECT_EQ(recv(rx, in.data(), in.size(), 0), 1);
    EXPECT_EQ(in[0], 'y');
    NET_ENTRY(sceNetSocketClose)(rx);
    NET_ENTRY(sceNetSocketClose)(tx);
}

TEST(NetSocket, StreamAcceptAndAddressIgnoredWhenConnected) {
    auto* accept = NET_ENTRY(sceNetAccept);
    const OrbisNetId listener = BoundLoopback(ORBIS_NET_SOCK_STREAM);
    ASSERT_EQ(NET_ENTRY(sceNetListen)(listener, 4), 0);
    const OrbisNetSockaddrIn at = Loopback(PortOf(listener));
    OrbisNetSockaddrIn peer{};
    // An address without a length pointer is refused at once. No client has connected yet, so a
    // check made after the wait would block the test here.
    EXPECT_EQ(Code(accept(listener, reinterpret_cast<OrbisNetSockaddr*>(&peer), nullptr)), 0x8041010Eu);

    const OrbisNetId client = NET_ENTRY(sceNetSocket)("client", 2, 1, 0);
    // The listening socket's queue completes the connection before accept is called, so one thread
    // can play both sides.
    ASSERT_EQ(NET_ENTRY(sceNetConnect)(client, Guest(at), 16), 0);
    const OrbisNetId server = accept(listener, nullptr, nullptr);
    ASSERT_GT(server, 0);
    // The address of a send on a connected stream is ignored: the bytes reach the peer.
    const OrbisNetSockaddrIn elsewhere = Loopback(9);
    EXPECT_EQ(NET_ENTRY(sceNetSendto)(client, "hello", 5, 0, Guest(elsewhere), 16), 5);
    char in[8] = {};
    EXPECT_EQ(NET_ENTRY(sceNetRecv)(server, in, 5, 0x40), 5);
    EXPECT_EQ(std::string(in, 5), "hello");

    OrbisNetSockaddrIn name{};
    // The length goes in as the room available and comes back as the bytes written, 16 for an IPv4
    // address.
    std::uint32_t len = sizeof(name);
    EXPECT_EQ(NET_ENTRY(sceNetGetpeername)(server, reinterpret_cast<OrbisNetSockaddr*>(&name), &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(name.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(Code(NET_ENTRY(sceNetGetpeername)(server, nullptr, &len)), 0x8041010Eu);
    for (OrbisNetId s : {client, server, listener}) {
        NET_ENTRY(sceNetSocketClose)(s);
    }
}

TEST(NetSocket, LengthPeekScatterAndGather) {
    auto* recvfrom = NET_ENTRY(sceNetRecvfrom);
    auto* recvmsg = NET_ENTRY(sceNetRecvmsg);
    auto* sendmsg = NET_ENTRY(sceNetSendmsg);
    const OrbisNetId rx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    const OrbisNetId tx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    OrbisNetSockaddrIn to = Loopback(PortOf(rx));

    const std::string thirty(30, 't');
    ASSERT_EQ(NET_ENTRY(sceNetSendto)(tx, thirty.data(), 30, 0, Guest(to), 16), 30);
    // The peek needs no buffer: it returns the size of the waiting datagram, 30, and not the 100
    // passed as the length.
    EXPECT_EQ(recvfrom(rx, nullptr, 100, ORBIS_NET_MSG_PEEKLEN, nullptr, nullptr), 30);
    char in[64] = {};
    OrbisNetSockaddrIn from{};
    std::uint32_t from_len = sizeof(from);
    EXPECT_EQ(recvfrom(rx, in, sizeof(in), 0, reinterpret_cast<OrbisNetSockaddr*>(&from), &from_len), 30)
        << "the peek left the bytes queued";
    // Addresses hold ports in network byte order, so they are converted before being compared with
    // PortOf.
    EXPECT_EQ(ntohs(from.sin_port), PortOf(tx));

    // Gather: three pieces become one datagram; scatter: 10 bytes over 4, 4 and 2.
    char a[] = "0123", b[] = "4567", c[] = "89";
    // The lengths leave out each array's terminating zero, which makes the datagram 4 + 4 + 2 = 10
    // bytes.
    OrbisNetIovec out_pieces[] = {{a, 4}, {b, 4}, {c, 2}};
    OrbisNetMsghdr msg{};
    msg.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&to);
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = out_pieces;
    msg.msg_iovlen = 3;
    EXPECT_EQ(sendmsg(tx, &msg, 0), 10);
    char p[4] = {}, q[4] = {}, r[4] = {};
    OrbisNetIovec in_pieces[] = {{p, 4}, {q, 4}, {r, 4}};
    OrbisNetSockaddrIn source{};
    OrbisNetMsghdr got{};
    got.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&source);
    got.msg_namelen = sizeof(source);
    got.msg_iov = in_pieces;
    got.msg_iovlen = 3;
    // The length peek is refused with 22 for message calls, and the datagram stays queued for the
    // real receive on the next line.
    EXPECT_EQ(Code(recvmsg(rx, &got, ORBIS_NET_MSG_PEEKLEN)), 0x80410116u);
    // The pieces offer 12 bytes and the datagram has 10, so they fill in order as 4, 4 and 2, and
    // the last two bytes of r stay untouched.
    EXPECT_EQ(recvmsg(rx, &got, 0), 10);
    EXPECT_EQ(std::string(p, 4), "0123");
    EXPECT_EQ(std::string(q, 4), "4567");
    EXPECT_EQ(std::string(r, 2), "89");
    EXPECT_EQ(got.msg_namelen, 16u);
    EXPECT_EQ(ntohs(source.sin_port), PortOf(tx));

    struct Bad {
        OrbisNetIovec* iov;
        std::int32_t count;
        unsigned code;
    };
    // The pieces are empty and share one valid pointer, so only their number can be refused: 1025
    // answers 40.
    std::vector<OrbisNetIovec> many(1025, OrbisNetIovec{a, 0});
    OrbisNetIovec null_piece[] = {{nullptr, 3}};
    // Each length fits a signed 32-bit integer, but together they make 0x80000000, one more than
    // the largest value such a result could hold. The sum is refused with 22.
    OrbisNetIovec huge[] = {{a, 0x40000000}, {b, 0x40000000}};
    for (const Bad& bad : {Bad{many.data(), 1025, 0x80410128}, Bad{out_pieces, -1, 0x80410116},
                           Bad{nullptr, 2, 0x80410116}, Bad{null_piece, 1, 0x8041010E}, Bad{huge, 2, 0x80410116}}) {
        // Only the piece table and the count change from row to row; the destination set earlier
        // stays valid, so it cannot cause the refusal.
        msg.msg_iov = bad.iov;
        msg.msg_iovlen = bad.count;
        EXPECT_EQ(Code(sendmsg(tx, &msg, 0)), bad.code) << bad.count;
    }
    EXPECT_EQ(Code(sendmsg(tx, nullptr, 0)), 0x8041010Eu);
    // No pieces and no array: an empty datagram.
    msg.msg_iov = nullptr;
    msg.msg_iovlen = 0;
    EXPECT_EQ(sendmsg(tx, &msg, 0), 0);
    // A refused send above that had still queued bytes would be received here ahead of the empty
    // datagram and give a length other than 0.
    EXPECT_EQ(NET_ENTRY(sceNetRecv)(rx, in, sizeof(in), 0), 0);
    NET_ENTRY(sceNetSocketClose)(rx);
    NET_ENTRY(sceNetSocketClose)(tx);
}

// Headers, piece tables, pieces and sender addresses the caller cannot reach answer EFAULT; nothing
// is read or written in user space, so none of them faults the process.
TEST(NetSocket, MessageCallsAnswerEfaultForMemoryTheyCannotReach) {
    auto* recvmsg = NET_ENTRY(sceNetRecvmsg);
    auto* sendmsg = NET_ENTRY(sceNetSendmsg);
    const OrbisNetId rx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    const OrbisNetId tx = BoundLoopback(ORBIS_NET_SOCK_DGRAM);
    OrbisNetSockaddrIn to = Loopback(PortOf(rx));
    const long page = sysconf(_SC_PAGESIZE);
    // Mapping a page and unmapping it again gives an address that was valid a moment ago and now
    // has nothing behind it. The checks below rely on nothing else being mapped there before they
    // finish.
    void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(munmap(gone, static_cast<size_t>(page)), 0);
    // The offsets used below run from 0 to 96, so the pointers stay inside the unmapped page. They
    // are multiples of 16, which keeps them aligned for the structures.
    const auto unreachable = [gone](std::uintptr_t offset) {
        return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(gone) + offset);
    };

    char a[] = "0123";
    // The first piece is readable and the second is not. One bad piece has to fail the whole send
    // instead of sending the four good bytes.
    OrbisNetIovec pieces[] = {{a, 4}, {unreachable(0), 8}};
    OrbisNetMsghdr msg{};
    msg.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&to);
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = pieces;
    msg.msg_iovlen = 2;
    EXPECT_EQ(Code(sendmsg(tx, &msg, 0)), 0x8041010Eu) << "a piece";
    EXPECT_EQ(Code(sendmsg(tx, static_cast<OrbisNetMsghdr*>(unreachable(16)), 0)), 0x8041010Eu) << "the header";
    msg.msg_iov = static_cast<OrbisNetIovec*>(unreachable(32));
    EXPECT_EQ(Code(sendmsg(tx, &msg, 0)), 0x8041010Eu) << "the piece table";
    msg.msg_iov = pieces;
    // A count of 1 drops the unreachable piece, so the destination is the only thing left to fail
    // here, and the same table can carry the good datagram below.
    msg.msg_iovlen = 1;
    msg.msg_name = static_cast<OrbisNetSockaddr*>(unreachable(48));
    EXPECT_EQ(Code(sendmsg(tx, &msg, 0)), 0x8041010Eu) << "the destination";

    // A good datagram, then receives that cannot write it anywhere.
    msg.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&to);
    ASSERT_EQ(sendmsg(tx, &msg, 0), 4);
    // A bad header, and then a bad piece table, must fail without taking the datagram off the
    // queue, because the third receive still expects to find it.
    EXPECT_EQ(Code(recvmsg(rx, static_cast<OrbisNetMsghdr*>(unreachable(64)), 0)), 0x8041010Eu) << "the header";
    char p[4] = {};
    OrbisNetIovec in_pieces[] = {{p, 4}};
    OrbisNetMsghdr got{};
    got.msg_iov = static_cast<OrbisNetIovec*>(unreachable(80));
    got.msg_iovlen = 1;
    EXPECT_EQ(Code(recvmsg(rx, &got, 0)), 0x8041010Eu) << "the piece table";
    got.msg_iov = in_pieces;
    got.msg_name = static_cast<OrbisNetSockaddr*>(unreachable(96));
    got.msg_namelen = 16;
    // This failure comes after the pieces were filled, so an error from recvmsg does not mean that
    // the caller's buffers are unchanged.
    EXPECT_EQ(Code(recvmsg(rx, &got, 0)), 0x8041010Eu) << "the sender's address";
    EXPECT_EQ(std::string(p, 4), "0123") << "the datagram itself arrived";
    NET_ENTRY(sceNetSocketClose)(rx);
    NET_ENTRY(sceNetSocketClose)(tx);
}

TEST(NetSocket, SockInfoDescribesSockets) {
    auto* info_of = NET_ENTRY(sceNetGetSockInfo);
    const OrbisNetId s = NET_ENTRY(sceNetSocket)("fresh", 2, 2, 0);
    const int on = 1;
    ASSERT_EQ(NET_ENTRY(sceNetSetsockopt)(s, ORBIS_NET_SOL_SOCKET, 0x1200, &on, 4), 0);
    OrbisNetSockInfo info{};
    // The fresh socket is neither bound nor connected, so the buffer sizes checked below are the
    // defaults for a datagram socket.
    ASSERT_EQ(info_of(s, &info, 1, 0), 1);
    EXPECT_EQ(info.s, s);
    EXPECT_EQ(info.socket_type, 2);
    EXPECT_EQ(info.flags, 0x200001);
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.send_buffer_size, 9216);
    EXPECT_EQ(info.recv_buffer_size, 40960);
    EXPECT_EQ(info.priority, 16);

    const OrbisNetId t = NET_ENTRY(sceNetSocket)("second", 2, 1, 0);
    const OrbisNetId u = NET_ENTRY(sceNetSocket)("third", 2, 1, 0);
    // An id of -1 with no array only counts the open sockets. Other sockets may be open in the
    // process, so the test asks for at least three and later compares with this number.
    const int open = info_of(-1, nullptr, 0, 0);
    EXPECT_GE(open, 3);
    std::vector<OrbisNetId> ids = Core::Net::Objects().ListSockets();
    OrbisNetSockInfo two[2] = {};
    // With three or more sockets open, the array's two records set the limit, and they are filled
    // in the order ListSockets gives.
    EXPECT_EQ(info_of(-1, two, 2, 0), 2);
    EXPECT_EQ(two[0].s, ids[0]);
    EXPECT_EQ(two[1].s, ids[1]);
    // A missing array and a count of 0 are accepted together for id -1, but each is refused with
    // 22 when a single socket is named.
    EXPECT_EQ(Code(info_of(s, nullptr, 1, 0)), 0x80410116u);
    EXPECT_EQ(Code(info_of(s, &info, 0, 0)), 0x80410116u);
    EXPECT_EQ(Code(info_of(9999, &info, 1, 0)), 0x80410109u);
    for (OrbisNetId id : {s, t, u}) {
        NET_ENTRY(sceNetSocketClose)(id);
    }
    EXPECT_EQ(info_of(-1, nullptr, 0, 0), open - 3);
}

// P2P address: the UDP port and the virtual port, in the datagram convention unless `stream`.
OrbisNetSockaddrIn P2PAddress(std::uint32_t addr, std::uint16_t udp_port, std::uint16_t vport, bool stream = false) {
    // With UDP port 5000 and virtual port 3000, a datagram address holds 5000 in sin_port and 3000
    // in sin_vport; with stream set, the two change places.
    OrbisNetSockaddrIn in{};
    in.sin_len = sizeof(in);
    in.sin_family = ORBIS_NET_AF_INET;
    in.sin_addr.s_addr = htonl(addr);
    in.sin_port = htons(stream ? vport : udp_port);
    in.sin_vport = htons(stream ? udp_port : vport);
    return in;
}

TEST(NetSocket, P2PSocketsBindConnectAndCarryDatagrams) {
    // The returned UDP port is shared by the P2P sockets below, and 0 means the transport did not
    // start, in which case the test is skipped.
    const std::uint16_t udp = StartP2P(0);
    if (udp == 0) {
        GTEST_SKIP() << "no P2P transport";
    }
    auto* socket = NET_ENTRY(sceNetSocket);
    auto* bind = NET_ENTRY(sceNetBind);
    auto* connect = NET_ENTRY(sceNetConnect);
    const OrbisNetId a = socket("p2p a", 2, ORBIS_NET_SOCK_DGRAM_P2P, 0);
    const OrbisNetId b = socket("p2p b", 2, ORBIS_NET_SOCK_DGRAM_P2P, 0);
    const OrbisNetId stream = socket("p2p stream", 2, ORBIS_NET_SOCK_STREAM_P2P, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(stream, 0);
    const std::uint32_t lo = INADDR_LOOPBACK;
    const OrbisNetSockaddrIn peer_of_b = P2PAddress(lo, udp, 1001);
    // This has to run before a is bound below; once it is bound, the same connect succeeds.
    EXPECT_EQ(Code(connect(a, Guest(peer_of_b), 16)), 0x80410116u) << "an unbound datagram socket";

    struct Refused {
        const char* what;
        OrbisNetId s;
        OrbisNetSockaddrIn addr;
        std::uint32_t len;
        unsigned code;
    };
    const Refused refused[] = {
        {"no UDP port", a, P2PAddress(lo, 0, 1000), 16, 0x80410131},
        {"multicast", a, P2PAddress(0xE0000001, udp, 1000), 16, 0x80410131},
        {"length", a, P2PAddress(lo, udp, 1000), 15, 0x80410116},
        {"foreign UDP port", stream, P2PAddress(lo, 1234, 3000, true), 16, 0x80410116},
        {"reserved virtual port", a, P2PAddress(lo, udp, 40000), 16, 0x8041010D},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(Code(bind(r.s, Guest(r.addr), r.len)), r.code) << r.what;
    }
    OrbisNetSockaddrIn at = P2PAddress(lo, udp, 1000);
    ASSERT_EQ(bind(a, Guest(at), 16), 0);
    at = P2PAddress(lo, udp, 1001);
    ASSERT_EQ(bind(b, Guest(at), 16), 0);

    // A stream bound to a virtual port of its own listens; it cannot connect.
    at = P2PAddress(lo, 0, 3000, true);
    ASSERT_EQ(bind(stream, Guest(at), 16), 0);
    EXPECT_EQ(Code(connect(stream, Guest(at), 16)), 0x8041015Cu);
    EXPECT_EQ(NET_ENTRY(sceNetListen)(stream, 1), 0);

    OrbisNetSockInfo info{};
    ASSERT_EQ(NET_ENTRY(sceNetGetSockInfo)(a, &info, 1, 0), 1);
    EXPECT_EQ(info.socket_type, ORBIS_NET_SOCK_DGRAM_P2P);
    EXPECT_EQ(ntohs(info.local_port), udp);
    EXPECT_EQ(ntohs(info.local_vport), 1000);
    EXPECT_EQ(info.state, 2);

    EXPECT_EQ(Code(NET_ENTRY(sceNetSendto)(a, "x", 1, 0, Guest(P2PAddress(lo, udp, 0)), 16)), 0x80410131u);
    ASSERT_EQ(NET_ENTRY(sceNetSendto)(a, "over p2p", 8, 0, Guest(peer_of_b), 16), 8);
    // The value is in microseconds, so the receive gives up after 10 seconds.
    ASSERT_EQ(SetIntOption(b, 0x1106, 10000000), 0) << "a lost datagram fails the test instead of hanging it";
    char in[16] = {};
    OrbisNetSockaddrIn from{};
    std::uint32_t from_len = sizeof(from);
    ASSERT_EQ(NET_ENTRY(sceNetRecvfrom)(b, in, sizeof(in), 0, reinterpret_cast<OrbisNetSockaddr*>(&from), &from_len),
              8);
    EXPECT_EQ(std::string(in, 8), "over p2p");
    // Both sockets share one UDP port, so only the virtual port, 1000, tells that the datagram
    // came from a.
    EXPECT_EQ(ntohs(from.sin_port), udp);
    EXPECT_EQ(ntohs(from.sin_vport), 1000);

    // Messages gather and scatter through the checked copy; a piece out of reach is EFAULT.
    char first[] = "over ", second[] = "pieces";
    OrbisNetIovec out_pieces[] = {{first, 5}, {second, 6}};
    OrbisNetSockaddrIn to = peer_of_b;
    OrbisNetMsghdr msg{};
    msg.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&to);
    msg.msg_namelen = 16;
    msg.msg_iov = out_pieces;
    msg.msg_iovlen = 2;
    ASSERT_EQ(NET_ENTRY(sceNetSendmsg)(a, &msg, 0), 11);
    char p[6] = {}, q[8] = {};
    // The split differs from the sender's: 11 bytes go in as 5 + 6 and come out as 6 + 5, "over p"
    // and "ieces".
    OrbisNetIovec in_pieces[] = {{p, 6}, {q, 8}};
    OrbisNetMsghdr got{};
    from = {};
    got.msg_name = reinterpret_cast<OrbisNetSockaddr*>(&from);
    got.msg_namelen = sizeof(from);
    got.msg_iov = in_pieces;
    got.msg_iovlen = 2;
    ASSERT_EQ(NET_ENTRY(sceNetRecvmsg)(b, &got, 0), 11);
    EXPECT_EQ(std::string(p, 6) + std::string(q, 5), "over pieces");
    EXPECT_EQ(got.msg_namelen, 16u);
    EXPECT_EQ(ntohs(from.sin_vport), 1000);
    // The pointer is not null but nothing usable lies there, so a plain null check would let it
    // through.
    out_pieces[1].iov_base = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(Code(NET_ENTRY(sceNetSendmsg)(a, &msg, 0)), 0x8041010Eu);

    // The refused connect must leave a unconnected, so that the next one succeeds; only the third,
    // on a connected socket, answers 56.
    EXPECT_EQ(Code(connect(a, Guest(P2PAddress(lo, udp, 0)), 16)), 0x80410131u);
    EXPECT_EQ(connect(a, Guest(peer_of_b), 16), 0);
    EXPECT_EQ(Code(connect(a, Guest(peer_of_b), 16)), 0x80410138u);
    ASSERT_EQ(NET_ENTRY(sceNetGetSockInfo)(a, &info, 1, 0), 1);
    EXPECT_EQ(info.state, 6);
    EXPECT_EQ(ntohs(info.remote_vport), 1001);
    // The sockets are closed while the transport still runs; StopP2P comes last.
    for (OrbisNetId s : {a, b, stream}) {
        NET_ENTRY(sceNetSocketClose)(s);
    }
    StopP2P();
}

} // namespace net_socket_test
