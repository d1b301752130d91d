// Network guest program over memory the GPU has just written: a compute dispatch (the summing
// program of dispatch_shaders.h, out[i] = a[i] + 0 + 3 * i over 8192 words) fills a buffer, then a
// UDP socket on 127.0.0.1 moves bytes between that buffer and an echo peer at the port given as the
// first game argument, across the buffer's 16 KiB boundary:
//   recvfrom: the echo of a plain datagram lands in the GPU-written buffer;
//   sendto:   bytes of the GPU-written buffer are sent, and their echo lands in a plain buffer;
//   recvmsg:  the echo of a plain datagram lands in two pieces, the first in the GPU-written buffer.
// Each case first has the GPU write the buffer anew. After each, the bytes must be there and every
// other word of the host pages the call touched must still hold what the GPU wrote. The second game
// argument is the readback mode: in mode 2 guest reads of GPU-written memory read it back, so the
// sent bytes must also be what the GPU wrote; in mode 1 they must be what the guest reads there.
// Prints "net readback: checked=<words>" and ends with 0, or prints what went wrong in each case
// ("net readback: <what> <value>") and ends with 1.
#include "guest_gpu.h"

#include "dispatch_shaders.h"

GUEST_PROC_PARAM(0x05050031);

typedef unsigned char u8;

int sceNetInit(void);
int sceNetSocket(const char* name, int family, int type, int protocol);
int sceNetBind(int s, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetSendto(int s, const void* buffer, u64 length, int flags, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetRecvfrom(int s, void* buffer, u64 length, int flags, struct net_sockaddr_in* addr, u32* addrlen);
int sceNetRecvmsg(int s, struct net_msghdr* msg, int flags);
int sceNetSocketClose(int s);
int sceNetEpollCreate(const char* name, int flags);
int sceNetEpollControl(int eid, int op, int id, struct net_epoll_event* event);
int sceNetEpollWait(int eid, struct net_epoll_event* events, int maxevents, int timeout_us);
int sceNetEpollDestroy(int eid);
unsigned short sceNetHtons(unsigned short value);

enum {
    Words = 8192,
    Bytes = Words * 4,
    // The work block: command buffer, end-of-pipe label, program, the zero and input operands.
    WorkSize = 0x100000,
    CommandOffset = 0x0,
    LabelOffset = 0xF000,
    ProgramOffset = 0x10000,
    ZerosOffset = 0x20000,
    InputOffset = 0x30000,
    // The buffer the GPU writes, in a block of its own.
    DataSize = 0x10000,
    Boundary = 0x4000,
    HostPage = 0x1000,
    EPOLLIN = 1,
    CTL_ADD = 1,
    // A receive waits this long for the echo (microseconds).
    EchoWait = 10000000,
};

static u8* work;
static u8* out;
static u32 expected[Words];
static u8 plain[2048];
static u32 checked;
static int mode;
static int epoll_id;

static int failed;

// Reports a failed step; the program goes on with the next case and ends with 1.
static void report(const char* what, long value) {
    print("net readback: ");
    print_line_value(what, " ", (u64)value, 1);
    failed = 1;
}

static void fail(const char* what, long value) {
    report(what, value);
    exit(1);
}

// The GPU writes out[i] = input[i] + 3 * i with an input made from `seed`; waited for by its
// end-of-pipe label.
static void gpu_write(u32 seed) {
    u32* input = (u32*)(work + InputOffset);
    for (u32 i = 0; i < Words; ++i) {
        input[i] = seed * 0x01000193u + i * 13u;
        expected[i] = input[i] + 3 * i;
    }
    u32* cmd = (u32*)(work + CommandOffset);
    *(volatile u32*)(work + LabelOffset) = 0;
    const u32 used = gpu_dispatch_commands(cmd, (u64)(work + ProgramOffset), (u64)out, (u64)input,
                                           (u64)(work + ZerosOffset), Words, (u64)(work + LabelOffset), seed, 0);
    if (gpu_submit(cmd, used) != 0) {
        fail("submit", -1);
    }
    const int done = gpu_wait_label((volatile u32*)(work + LabelOffset), seed, 10000);
    sceGnmSubmitDone();
    if (!done) {
        fail("the end-of-pipe label never came, seed", seed);
    }
}

static u8 pattern(u32 seed, u32 i) {
    return (u8)(seed * 37u + i * 31u + (i >> 8));
}

// Every word of the host pages over out[first, end) outside it holds what the GPU wrote.
static void check_page_words(const char* what, u32 first, u32 end) {
    const u32 from = first & ~(u32)(HostPage - 1);
    const u32 to = (end + HostPage - 1) & ~(u32)(HostPage - 1);
    for (u32 at = from; at < to; at += 4) {
        if (at + 4 > first && at < end) {
            continue;
        }
        const u32 got = *(volatile u32*)(out + at);
        if (got != expected[at / 4]) {
            print("net readback: ");
            print(what);
            print_line_value(": the GPU's word at byte", " ", at, 1);
            print_line_value("got", " ", got, 1);
            print_line_value("expected", " ", expected[at / 4], 1);
            failed = 1;
            return;
        }
        ++checked;
    }
}

static void check_bytes(const char* what, const u8* got, u32 seed, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        if (got[i] != pattern(seed, i)) {
            print("net readback: ");
            print(what);
            print_line_value(": byte", " ", i, 1);
            failed = 1;
            return;
        }
    }
    checked += length / 4;
}

// Waits until the socket is readable: 1, or 0 when no echo came.
static int wait_readable(int s) {
    struct net_epoll_event events[1];
    const int n = sceNetEpollWait(epoll_id, events, 1, EchoWait);
    if (n != 1 || events[0].ident != (u64)s) {
        report("no echo came, epoll wait", n);
        return 0;
    }
    return 1;
}

// Sends `length` bytes of pattern `seed` from plain memory.
static void send_plain(int s, const struct net_sockaddr_in* peer, u32 seed, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        plain[i] = pattern(seed, i);
    }
    const int r = sceNetSendto(s, plain, length, 0, peer, sizeof(*peer));
    if (r != (int)length) {
        fail("plain sendto", r);
    }
    memset(plain, 0, sizeof(plain));
}

static void check_sender(const struct net_sockaddr_in* from, u32 length, const struct net_sockaddr_in* peer) {
    if (length != sizeof(*from) || from->sin_family != 2 || from->sin_port != peer->sin_port ||
        from->sin_addr != peer->sin_addr) {
        report("the echo's sender, address length", length);
    }
}

// The echo of a plain datagram received into the GPU-written buffer across its boundary.
static void case_recvfrom(int s, const struct net_sockaddr_in* peer) {
    enum { Seed = 11, Length = 600, At = Boundary - 200 };
    gpu_write(Seed);
    send_plain(s, peer, Seed, Length);
    if (!wait_readable(s)) {
        return;
    }
    struct net_sockaddr_in from;
    u32 from_length = sizeof(from);
    const int r = sceNetRecvfrom(s, out + At, 16384, 0, &from, &from_length);
    if (r != Length) {
        report("recvfrom into GPU-written memory", r);
        return;
    }
    check_sender(&from, from_length, peer);
    check_bytes("recvfrom", out + At, Seed, Length);
    check_page_words("recvfrom", At, At + Length);
}

// Bytes of the GPU-written buffer across its boundary sent to the peer; the echo into plain memory.
static void case_sendto(int s, const struct net_sockaddr_in* peer) {
    enum { Seed = 23, Length = 600, At = Boundary - 300 };
    gpu_write(Seed);
    const int r = sceNetSendto(s, out + At, Length, 0, peer, sizeof(*peer));
    if (r != Length) {
        report("sendto from GPU-written memory", r);
        return;
    }
    if (!wait_readable(s)) {
        return;
    }
    const int n = sceNetRecvfrom(s, plain, sizeof(plain), 0, 0, 0);
    if (n != Length) {
        report("recvfrom of the echo", n);
        return;
    }
    for (u32 i = 0; i < Length; ++i) {
        if (plain[i] != ((volatile u8*)out)[At + i]) {
            report("sendto: the echo differs from the buffer at byte", i);
            return;
        }
    }
    checked += Length / 4;
    if (mode == 2) {
        for (u32 i = 0; i < Length; i += 4) {
            if (*(u32*)(plain + i) != expected[(At + i) / 4]) {
                report("sendto: sent a byte the GPU did not write at", i);
                return;
            }
        }
        check_page_words("sendto", At, At + Length);
    }
}

// The echo of a plain datagram received into two pieces, the first across the GPU-written
// buffer's boundary, the second in plain memory.
static void case_recvmsg(int s, const struct net_sockaddr_in* peer) {
    enum { Seed = 37, Length = 700, At = Boundary - 100, First = 300 };
    gpu_write(Seed);
    send_plain(s, peer, Seed, Length);
    if (!wait_readable(s)) {
        return;
    }
    struct net_sockaddr_in from;
    struct net_iovec pieces[2] = {{out + At, First}, {plain, sizeof(plain)}};
    struct net_msghdr m;
    memset(&m, 0, sizeof(m));
    m.name = &from;
    m.namelen = sizeof(from);
    m.iov = pieces;
    m.iovlen = 2;
    const int r = sceNetRecvmsg(s, &m, 0);
    if (r != Length) {
        report("recvmsg into GPU-written memory", r);
        return;
    }
    check_sender(&from, m.namelen, peer);
    u8 whole[Length];
    copy_bytes(whole, out + At, First);
    copy_bytes(whole + First, plain, Length - First);
    check_bytes("recvmsg", whole, Seed, Length);
    check_page_words("recvmsg", At, At + First);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    long port = 0;
    if (args[0] > 2) {
        for (const char* p = (const char*)args[2]; *p >= '0' && *p <= '9'; ++p) {
            port = port * 10 + (*p - '0');
        }
        mode = *(const char*)args[3] - '0';
    }
    if (port == 0 || (mode != 1 && mode != 2)) {
        fail("arguments: <peer port> <readback mode 1 or 2>, port", port);
    }
    long work_memory = 0;
    long data_memory = 0;
    work = (u8*)gpu_direct_block(WorkSize, &work_memory);
    if (work == 0) {
        fail("no direct memory for the work block", 0);
    }
    out = (u8*)gpu_direct_block(DataSize, &data_memory);
    if (out == 0) {
        fail("no direct memory for the data block", 0);
    }
    copy_bytes(work + ProgramOffset, dispatch_sum, sizeof(dispatch_sum));
    memset(work + ZerosOffset, 0, Bytes);

    if (sceNetInit() != 0) {
        fail("init", -1);
    }
    const int s = sceNetSocket("readback", 2, 2, 0);
    if (s < 0) {
        fail("socket", s);
    }
    struct net_sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_len = sizeof(local);
    local.sin_family = 2;
    local.sin_addr = 0x0100007f; // 127.0.0.1
    int r = sceNetBind(s, &local, sizeof(local));
    if (r != 0) {
        fail("bind", r);
    }
    struct net_sockaddr_in peer = local;
    peer.sin_port = sceNetHtons((unsigned short)port);
    epoll_id = sceNetEpollCreate("readback", 0);
    struct net_epoll_event interest = {EPOLLIN, 0, 0, 0};
    if (epoll_id < 0 || (r = sceNetEpollControl(epoll_id, CTL_ADD, s, &interest)) != 0) {
        fail("epoll", epoll_id < 0 ? epoll_id : r);
    }

    case_recvfrom(s, &peer);
    case_sendto(s, &peer);
    case_recvmsg(s, &peer);

    sceNetEpollDestroy(epoll_id);
    sceNetSocketClose(s);
    if (failed) {
        exit(1);
    }
    print_line_dec("net readback: checked=", checked);
    exit(0);
}
