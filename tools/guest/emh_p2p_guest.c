// Test guest program for the session back end's P2P path: activates a signaling connection to the
// online id given as its first game argument, waits until the connection is active and reads the
// peer's address and port from it, binds a P2P socket to virtual port 3, and sends the text given
// as its second argument to the peer's virtual port 3 until it has heard the peer, waiting with
// the library's epoll. Prints its signaling events and what it received, and ends once the
// connection's mutual activation was reported.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

struct np_id {
    char data[16];
    char term;
    char dummy[3];
    unsigned char opt[8];
    unsigned char reserved[8];
};

typedef void (*signaling_handler)(u32 ctx, u32 conn, int event, int error, void* arg);

int sceNetInit(void);
int sceNetSocket(const char* name, int family, int type, int protocol);
int sceNetBind(int s, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetSendto(int s, const void* buffer, u64 length, int flags, const struct net_sockaddr_in* addr, u32 addrlen);
int sceNetRecvfrom(int s, void* buffer, u64 length, int flags, struct net_sockaddr_in* addr, u32* addrlen);
int sceNetSocketClose(int s);
int sceNetEpollCreate(const char* name, int flags);
int sceNetEpollControl(int eid, int op, int id, struct net_epoll_event* event);
int sceNetEpollWait(int eid, struct net_epoll_event* events, int maxevents, int timeout_us);
int sceNetEpollDestroy(int eid);
unsigned short sceNetNtohs(unsigned short value);
int sceNpSignalingInitialize(u64 pool, int priority, int affinity, u64 stack);
int sceNpSignalingCreateContext(const struct np_id* own, signaling_handler handler, void* arg, u32* ctx);
int sceNpSignalingActivateConnection(u32 ctx, const struct np_id* peer, u32* conn);
int sceNpSignalingGetConnectionStatus(u32 ctx, u32 conn, int* status, u32* addr, unsigned short* port);
int sceKernelUsleep(u32 microseconds);

static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

static volatile int mutual_activated;

static void on_signaling(u32 ctx, u32 conn, int event, int error, void* arg) {
    (void)ctx;
    (void)error;
    (void)arg;
    if (event == 0xC) {
        mutual_activated = 1;
    }
    print_line_value("signaling event ", "", (u64)event, 1);
    print_line_dec("signaling conn ", conn);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    if (args[0] < 3) {
        print("usage: emh_p2p_guest PEER_ONLINE_ID TEXT\n");
        exit(2);
    }
    const char* peer_name = (const char*)args[2];
    const char* text = (const char*)args[3];
    check("net init", sceNetInit());
    check("signaling init", sceNpSignalingInitialize(0x10000, 0, 0, 0x4000));
    struct np_id own;
    memset(&own, 0, sizeof(own));
    u32 ctx = 0;
    check("context", sceNpSignalingCreateContext(&own, on_signaling, 0, &ctx));
    struct np_id peer;
    memset(&peer, 0, sizeof(peer));
    for (unsigned long i = 0; i < 16 && peer_name[i] != '\0'; ++i) {
        peer.data[i] = peer_name[i];
    }
    u32 conn = 0;
    check("activate", sceNpSignalingActivateConnection(ctx, &peer, &conn));
    int status = 0;
    u32 addr = 0;
    unsigned short port = 0;
    for (int i = 0; i < 500 && status != 2; ++i) {
        check("status", sceNpSignalingGetConnectionStatus(ctx, conn, &status, &addr, &port));
        if (status != 2) {
            sceKernelUsleep(10000);
        }
    }
    if (status != 2) {
        print("connection never became active\n");
        exit(1);
    }
    print_line_dec("peer port ", sceNetNtohs(port));

    const int sock = sceNetSocket("p2p", 2, 6, 0);
    check("socket", sock);
    struct net_sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_len = sizeof(local);
    local.sin_family = 2;
    local.sin_vport = 0x0300; // 3, network order
    check("bind", sceNetBind(sock, &local, sizeof(local)));
    const int ep = sceNetEpollCreate("p2p", 0);
    check("epoll", ep);
    struct net_epoll_event in = {1, 0, 0, 0x5150};
    check("epoll control", sceNetEpollControl(ep, 1, sock, &in));

    struct net_sockaddr_in to = local;
    to.sin_addr = addr;
    to.sin_port = port;
    int heard = 0;
    int after = 0;
    for (int round = 0; round < 200 && after < 10; ++round) {
        check("sendto", sceNetSendto(sock, text, text_length(text), 0, &to, sizeof(to)));
        struct net_epoll_event ev;
        const int n = sceNetEpollWait(ep, &ev, 1, 50000);
        check("epoll wait", n);
        if (n == 1 && ev.data == 0x5150 && !heard) {
            char buffer[64];
            struct net_sockaddr_in from;
            u32 from_len = sizeof(from);
            const int got = sceNetRecvfrom(sock, buffer, sizeof(buffer) - 1, 0, &from, &from_len);
            check("recvfrom", got);
            buffer[got] = '\0';
            print("received ");
            print(buffer);
            print_line_dec(" from vport ", sceNetNtohs(from.sin_vport));
            heard = 1;
        } else if (n == 1) {
            char drain[64];
            sceNetRecvfrom(sock, drain, sizeof(drain), 0, 0, 0);
        }
        if (heard) {
            ++after;
        }
    }
    sceNetEpollDestroy(ep);
    sceNetSocketClose(sock);
    // The handler hears of the connection on the library's own thread; wait for its last event.
    for (int i = 0; i < 300 && !mutual_activated; ++i) {
        sceKernelUsleep(10000);
    }
    exit(heard && mutual_activated ? 0 : 3);
}
