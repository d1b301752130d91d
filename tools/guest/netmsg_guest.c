// Test guest program for libSceNet's message calls with hostile pieces: between two UDP sockets on
// loopback it sends and receives messages whose pieces are unmapped, reserved, read-only or far
// longer than their mapping, printing each call's result, then receives a datagram into a 1 GiB
// piece of direct memory. Every call must return, so the program always reaches "done".
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

int sceNetInit(void);
int sceNetSocket(const char* name, int family, int type, int protocol);
int sceNetBind(int s, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetGetsockname(int s, struct net_sockaddr_in* addr, u32* addrlen);
int sceNetConnect(int s, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetSendmsg(int s, const struct net_msghdr* msg, int flags);
int sceNetRecvmsg(int s, struct net_msghdr* msg, int flags);
int sceNetSocketClose(int s);
int sceKernelReserveVirtualRange(void** address, u64 length, int flags, u64 alignment);
int sceKernelMapFlexibleMemory(void** address, u64 length, int prot, int flags);
int sceKernelAllocateDirectMemory(long start, long end, u64 length, u64 alignment, int type, long* offset);
int sceKernelMapDirectMemory(void** address, u64 length, int prot, int flags, long offset, u64 alignment);

#define NET_DONTWAIT 0x80
#define GIB (1ul << 30)
#define NEARLY_2GIB 0x7FFFF000ul

// The pieces land in the program's own segments: the read-only one refuses a receive.
static const char read_only[64] = "a read-only piece in the program's image";
static char in_bss[64];

static void fail(const char* what, int code) {
    print_line_value(what, " failed: ", (u32)code, 1);
    exit(1);
}

static void message(struct net_msghdr* m, struct net_iovec* pieces, int count) {
    memset(m, 0, sizeof(*m));
    m->iov = pieces;
    m->iovlen = count;
}

static void show(const char* label, int result) {
    print_line_hex(label, (u32)result);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    if (sceNetInit() != 0) {
        fail("init", -1);
    }
    const int receiver = sceNetSocket("receiver", 2, 2, 0);
    const int sender = sceNetSocket("sender", 2, 2, 0);
    if (receiver < 0 || sender < 0) {
        fail("socket", receiver < 0 ? receiver : sender);
    }
    struct net_sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_len = sizeof(at);
    at.sin_family = 2;
    at.sin_addr = 0x0100007f; // 127.0.0.1
    int r = sceNetBind(receiver, &at, sizeof(at));
    if (r != 0) {
        fail("bind", r);
    }
    u32 length = sizeof(at);
    r = sceNetGetsockname(receiver, &at, &length);
    if (r != 0) {
        fail("getsockname", r);
    }
    r = sceNetConnect(sender, &at, sizeof(at));
    if (r != 0) {
        fail("connect", r);
    }

    // A 1 GiB reservation that holds no memory, 64 KiB of flexible memory, 1 GiB of direct memory.
    void* reserved = 0;
    r = sceKernelReserveVirtualRange(&reserved, GIB, 0, 0);
    if (r != 0) {
        fail("reserve", r);
    }
    void* flexible = 0;
    r = sceKernelMapFlexibleMemory(&flexible, 0x10000, 3, 0);
    if (r != 0) {
        fail("map flexible", r);
    }
    long offset = 0;
    r = sceKernelAllocateDirectMemory(0, 0x180000000l, GIB, 0, 0, &offset);
    if (r != 0) {
        fail("allocate direct", r);
    }
    void* direct = 0;
    r = sceKernelMapDirectMemory(&direct, GIB, 3, 0, offset, 0);
    if (r != 0) {
        fail("map direct", r);
    }

    struct net_msghdr m;
    char head[8] = "quenrow ";
    struct net_iovec pieces[2];

    // Sends whose pieces the program cannot read.
    pieces[0].base = head;
    pieces[0].length = 8;
    pieces[1].base = (void*)0x10;
    pieces[1].length = 8;
    message(&m, pieces, 2);
    show("send unmapped piece=", sceNetSendmsg(sender, &m, 0));
    pieces[1].base = reserved;
    pieces[1].length = NEARLY_2GIB;
    show("send reserved piece=", sceNetSendmsg(sender, &m, 0));
    pieces[1].base = flexible;
    pieces[1].length = NEARLY_2GIB;
    show("send piece past its mapping=", sceNetSendmsg(sender, &m, 0));
    show("send unmapped header=", sceNetSendmsg(sender, (const struct net_msghdr*)0x10, 0));
    message(&m, (struct net_iovec*)0x10, 2);
    show("send unmapped piece table=", sceNetSendmsg(sender, &m, 0));

    // A good send, then receives into pieces the program cannot write: the datagram stays queued.
    pieces[0].base = head;
    pieces[0].length = 8;
    pieces[1].base = (void*)"message";
    pieces[1].length = 7;
    message(&m, pieces, 2);
    show("send=", sceNetSendmsg(sender, &m, 0));
    pieces[0].base = (void*)read_only;
    pieces[0].length = sizeof(read_only);
    message(&m, pieces, 1);
    show("receive into read-only piece=", sceNetRecvmsg(receiver, &m, NET_DONTWAIT));
    pieces[0].base = reserved;
    pieces[0].length = NEARLY_2GIB;
    show("receive into reserved piece=", sceNetRecvmsg(receiver, &m, NET_DONTWAIT));
    show("receive unmapped header=", sceNetRecvmsg(receiver, (struct net_msghdr*)0x10, NET_DONTWAIT));
    char first[4];
    struct net_sockaddr_in from;
    pieces[0].base = first;
    pieces[0].length = 4;
    pieces[1].base = in_bss;
    pieces[1].length = sizeof(in_bss);
    message(&m, pieces, 2);
    m.name = &from;
    m.namelen = sizeof(from);
    r = sceNetRecvmsg(receiver, &m, NET_DONTWAIT);
    show("receive=", r);
    if (r == 15) {
        char text[16];
        for (int i = 0; i < 4; ++i) {
            text[i] = first[i];
        }
        for (int i = 0; i < 11; ++i) {
            text[4 + i] = in_bss[i];
        }
        text[15] = '\n';
        print("received: ");
        write(1, text, 16);
        print_line_dec("sender address length=", m.namelen);
    }

    // The kernel itself refuses a piece outside all guest memory (and drops that datagram).
    pieces[0].base = head;
    pieces[0].length = 8;
    pieces[1].base = (void*)"message";
    pieces[1].length = 7;
    message(&m, pieces, 2);
    show("send to lose=", sceNetSendmsg(sender, &m, 0));
    pieces[0].base = (void*)0x10;
    pieces[0].length = 64;
    message(&m, pieces, 1);
    show("receive into unmapped piece=", sceNetRecvmsg(receiver, &m, 0));

    // A datagram into a 1 GiB piece: only what arrives may take memory.
    pieces[0].base = head;
    pieces[0].length = 8;
    pieces[1].base = (void*)"message";
    pieces[1].length = 7;
    message(&m, pieces, 2);
    show("send again=", sceNetSendmsg(sender, &m, 0));
    pieces[0].base = direct;
    pieces[0].length = GIB;
    message(&m, pieces, 1);
    r = sceNetRecvmsg(receiver, &m, 0);
    show("receive into 1 GiB piece=", r);
    if (r > 0) {
        print("received: ");
        write(1, direct, (unsigned long)r);
        print("\n");
    }
    sceNetSocketClose(sender);
    sceNetSocketClose(receiver);
    print("done\n");
    exit(0);
}
