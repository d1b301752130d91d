// Test guest program for libSceNpSignaling on the game-server back end: creates a context owned by
// the signed-in user, activates the players named after its first game argument, prints every
// event its handler hears, the round-trip time and loss of each connection and the connection
// counts, then plays its part (the first argument): "deactivate" deactivates the first player,
// "answer" waits for the first player's deactivation and then terminates that connection, "stay"
// only waits; "outlast" does none of the above but waits (at most 50 s from the activations) until
// every player's connection is dead, and says after how many seconds each died. Ends with status
// 0 when every step it took succeeded.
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

int sceNpGetNpId(int user_id, struct np_id* np_id);
int sceNpSignalingInitialize(u64 pool, int priority, int affinity, u64 stack);
int sceNpSignalingTerminate(void);
int sceNpSignalingCreateContext(const struct np_id* own, signaling_handler handler, void* arg, int* ctx);
int sceNpSignalingActivateConnection(int ctx, const struct np_id* peer, int* conn);
int sceNpSignalingDeactivateConnection(int ctx, int conn);
int sceNpSignalingTerminateConnection(int ctx, int conn);
int sceNpSignalingGetConnectionInfo(int ctx, int conn, int code, void* out);
int sceNpSignalingGetConnectionStatistics(u32* counts);
int sceKernelUsleep(u32 microseconds);
u64 sceKernelGetProcessTime(void);

#define MAX_PEERS 4
#define EVENT_KINDS 16

static const char* peer_names[MAX_PEERS];
static int peer_count;
static volatile int conns[MAX_PEERS];
static volatile int seen[MAX_PEERS][EVENT_KINDS];

static const char* event_name(int event) {
    switch (event) {
    case 0:
        return "DEAD";
    case 1:
        return "ESTABLISHED";
    case 10:
        return "PEER_ACTIVATED";
    case 11:
        return "PEER_DEACTIVATED";
    case 12:
        return "MUTUAL_ACTIVATED";
    default:
        return "OTHER";
    }
}

// "<a><b><c> " pieces and a hex value, in one write so the handler's lines never mix with others.
static void print_line3(const char* a, const char* b, const char* c, u64 value) {
    char line[160];
    int n = 0;
    const char* parts[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        for (const char* p = parts[i]; *p != '\0' && n < 120; ++p) {
            line[n++] = *p;
        }
    }
    n += format_hex(line + n, value);
    line[n++] = '\n';
    write(1, line, (unsigned long)n);
}

static int peer_of(u32 conn) {
    for (int i = 0; i < peer_count; ++i) {
        if ((u32)conns[i] == conn) {
            return i;
        }
    }
    return -1;
}

static void on_signaling(u32 ctx, u32 conn, int event, int error, void* arg) {
    (void)ctx;
    (void)arg;
    const int peer = peer_of(conn);
    if (peer < 0) {
        print_line3("event ", event_name(event), " for an unknown connection ", conn);
        return;
    }
    if (event >= 0 && event < EVENT_KINDS) {
        seen[peer][event] = 1;
    }
    char label[64];
    int n = 0;
    for (const char* p = event_name(event); *p != '\0'; ++p) {
        label[n++] = *p;
    }
    label[n++] = ' ';
    for (const char* p = peer_names[peer]; *p != '\0' && n < 60; ++p) {
        label[n++] = *p;
    }
    label[n] = '\0';
    print_line3("event ", label, " error ", (u32)error);
}

static int wait_for(int peer, int event, int tenths) {
    for (int i = 0; i < tenths && !seen[peer][event]; ++i) {
        sceKernelUsleep(100000);
    }
    return seen[peer][event];
}

static int failed;

static void check(const char* what, const char* who, int code) {
    print_line3(what, " ", who, (u32)code);
    if (code < 0) {
        failed = 1;
    }
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    if (args[0] < 3) {
        print("usage: np_signaling_guest ROLE PLAYER...\n");
        exit(2);
    }
    const char* role = (const char*)args[2];
    for (u64 i = 3; i <= args[0] && peer_count < MAX_PEERS; ++i) {
        peer_names[peer_count++] = (const char*)args[i];
    }
    check("initialize", "", sceNpSignalingInitialize(0, 0, 0, 0));
    struct np_id own;
    memset(&own, 0, sizeof(own));
    check("own npid", "", sceNpGetNpId(1, &own));
    int ctx = 0;
    check("context", own.data, sceNpSignalingCreateContext(&own, on_signaling, 0, &ctx));
    for (int i = 0; i < peer_count; ++i) {
        struct np_id peer;
        memset(&peer, 0, sizeof(peer));
        for (int c = 0; c < 16 && peer_names[i][c] != '\0'; ++c) {
            peer.data[c] = peer_names[i][c];
        }
        check("activate", peer_names[i], sceNpSignalingActivateConnection(ctx, &peer, (int*)&conns[i]));
    }
    if (text_equal(role, "outlast")) {
        const u64 start = sceKernelGetProcessTime();
        for (int i = 0; i < peer_count; ++i) {
            while (!seen[i][0] && sceKernelGetProcessTime() - start < 50000000) {
                sceKernelUsleep(100000);
            }
            print_line3(seen[i][0] ? "dead " : "alive ", peer_names[i], " after seconds ",
                        (sceKernelGetProcessTime() - start) / 1000000);
        }
        check("terminate library", "", sceNpSignalingTerminate());
        exit(failed ? 3 : 0);
    }
    for (int i = 0; i < peer_count; ++i) {
        if (!wait_for(i, 1, 400) || !wait_for(i, 12, 100)) {
            print_line3("not mutually established with ", peer_names[i], " ", 0);
            failed = 1;
        }
    }
    // Echoes go out once a second: wait until the six-entry ring has filled.
    sceKernelUsleep(7000000);
    for (int i = 0; i < peer_count; ++i) {
        u32 rtt = 0;
        u32 loss = 0;
        check("rtt result", peer_names[i], sceNpSignalingGetConnectionInfo(ctx, conns[i], 1, &rtt));
        check("loss result", peer_names[i], sceNpSignalingGetConnectionInfo(ctx, conns[i], 6, &loss));
        print_line3("rtt ", peer_names[i], " ", rtt);
        print_line3("loss ", peer_names[i], " ", loss);
    }
    u32 counts[4] = {0, 0, 0, 0};
    check("statistics", "", sceNpSignalingGetConnectionStatistics(counts));
    print_line3("established connections", "", " ", counts[3]);
    if (text_equal(role, "deactivate")) {
        sceKernelUsleep(4000000);
        check("deactivate", peer_names[0], sceNpSignalingDeactivateConnection(ctx, conns[0]));
        failed |= !wait_for(0, 0, 50);
        sceKernelUsleep(6000000);
    } else if (text_equal(role, "answer")) {
        failed |= !wait_for(0, 11, 300);
        check("terminate", peer_names[0], sceNpSignalingTerminateConnection(ctx, conns[0]));
        failed |= !wait_for(0, 0, 50);
    } else {
        sceKernelUsleep(12000000);
    }
    check("terminate library", "", sceNpSignalingTerminate());
    exit(failed ? 3 : 0);
}
