// Test guest program for the network library: resolves "localhost" with a resolver in a pool of
// its own, connects to an echo server there at the port given as its first game argument, waits
// with the library's epoll until it may send, sends a line, waits until the echo is readable, reads
// it back and prints it.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

int sceNetInit(void);
int sceNetSocket(const char* name, int family, int type, int protocol);
int sceNetConnect(int s, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetSend(int s, const void* buffer, u64 length, int flags);
int sceNetRecv(int s, void* buffer, u64 length, int flags);
int sceNetSocketClose(int s);
int sceNetEpollCreate(const char* name, int flags);
int sceNetEpollControl(int eid, int op, int id, struct net_epoll_event* event);
int sceNetEpollWait(int eid, struct net_epoll_event* events, int maxevents, int timeout_us);
int sceNetEpollDestroy(int eid);
int* sceNetErrnoLoc(void);
unsigned short sceNetHtons(unsigned short value);
int sceNetPoolCreate(const char* name, int size, int flags);
int sceNetPoolDestroy(int pool);
int sceNetResolverCreate(const char* name, int pool, int flags);
int sceNetResolverStartNtoa(int rid, const char* hostname, u32* addr, int timeout, int retry, int flags);
int sceNetResolverDestroy(int rid);

#define EPOLLIN 1
#define EPOLLOUT 2
#define CTL_ADD 1
#define CTL_MOD 2

static void fail(const char* what, int code) {
    print_line_value(what, " failed: ", (u32)code, 1);
    print_line_dec("errno=", *sceNetErrnoLoc());
    exit(1);
}

// The echo server's address, through the library's resolver ("localhost" needs no query).
static u32 resolve_localhost(void) {
    const int pool = sceNetPoolCreate("echo", 16384, 0);
    if (pool < 0) {
        fail("pool create", pool);
    }
    const int rid = sceNetResolverCreate("echo", pool, 0);
    if (rid < 0) {
        fail("resolver create", rid);
    }
    u32 address = 0;
    const int r = sceNetResolverStartNtoa(rid, "localhost", &address, 0, 0, 0);
    if (r != 0) {
        fail("resolve", r);
    }
    if (sceNetResolverDestroy(rid) != 0 || sceNetPoolDestroy(pool) != 0) {
        fail("resolver destroy", -1);
    }
    return address;
}

// Waits until `s` shows `events` (10 s at most); the events seen.
static u32 wait_for(int eid, int s, u32 events, u64 tag) {
    struct net_epoll_event ev = {events, 0, 0, tag};
    const int r = sceNetEpollControl(eid, CTL_MOD, s, &ev);
    if (r != 0) {
        fail("epoll control", r);
    }
    struct net_epoll_event out[4];
    const int n = sceNetEpollWait(eid, out, 4, 10000000);
    if (n != 1) {
        fail("epoll wait", n);
    }
    if (out[0].ident != (u64)s || out[0].data != tag) {
        fail("epoll record", (int)out[0].ident);
    }
    return out[0].events;
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* port_text = args[0] > 1 ? (const char*)args[2] : "0";
    long port = 0;
    for (const char* p = port_text; *p >= '0' && *p <= '9'; ++p) {
        port = port * 10 + (*p - '0');
    }
    if (sceNetInit() != 0) {
        fail("init", -1);
    }
    const int s = sceNetSocket("echo client", 2, 1, 0);
    if (s < 0) {
        fail("socket", s);
    }
    struct net_sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_len = sizeof(to);
    to.sin_family = 2;
    to.sin_port = sceNetHtons((unsigned short)port);
    to.sin_addr = resolve_localhost();
    print_line_hex("resolved=", to.sin_addr);
    int r = sceNetConnect(s, &to, sizeof(to));
    if (r != 0) {
        fail("connect", r);
    }
    const int eid = sceNetEpollCreate("echo", 0);
    if (eid < 0) {
        fail("epoll create", eid);
    }
    print_line_hex("writable=", wait_for(eid, s, EPOLLOUT, 0x5eed));
    const char line[] = "quenrow says hello over libSceNet";
    const int length = (int)(sizeof(line) - 1);
    r = sceNetSend(s, line, (u64)length, 0);
    if (r != length) {
        fail("send", r);
    }
    char echo[64];
    int got = 0;
    while (got < length) {
        print_line_hex("readable=", wait_for(eid, s, EPOLLIN, 0xec40));
        r = sceNetRecv(s, echo + got, (u64)(length - got), 0);
        if (r <= 0) {
            fail("recv", r);
        }
        got += r;
    }
    echo[got] = '\0';
    print("echo: ");
    print(echo);
    print("\n");
    if (sceNetEpollDestroy(eid) != 0 || sceNetSocketClose(s) != 0) {
        fail("close", -1);
    }
    exit(0);
}
