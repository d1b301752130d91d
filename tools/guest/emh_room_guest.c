// Test guest program for the session back end's matchmaking: starts a matchmaking context, then
// by its first game argument creates a room ("create"), joins room ROOM ("join", "joinleave"), or
// only starts the context ("start"). In a room it waits until it knows TOTAL members, for their
// signaling ESTABLISHED events, and exchanges P2P datagrams with each of them on virtual port 3 at
// the address the matchmaking connection status names, printing that address and the one the first
// datagram of each member comes from. "joinleave" then leaves the room; the others wait until a
// member has left. Prints the callbacks it hears, one line each.
//
// Modes for a broken or hostile service, each printing what the game saw:
//   "trickle"         creates a room while asking for the world list every 50 ms; prints when the
//                     creation was answered and the longest gap between two world-list callbacks
//   "createkick"      creates a room, kicks member 2 with the option bytes "bye-bye!" once it joined
//   "joinkicked ROOM" joins, then prints how it left: kicked (with its option bytes) or destroyed
//   "joinonly ROOM"   opens a P2P socket, joins, prints how many member records the join's answer
//                     holds, stays 3 s
//   "slowroom"        creates a room whose room-event callback takes 20 ms; prints the events heard
//                     after SECONDS (second argument)
//   "createretry"     creates a room, again every 200 ms while the creation fails (printing each
//                     failure), asks to kick member 9 (which tells the service the player is in
//                     the room), then waits (30 s at most) for its first room event
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

struct m2_opt {
    void* callback;
    void* arg;
    u32 timeout;
    unsigned short app_id;
    unsigned short pad;
};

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
int sceNpMatching2Initialize(const void* param);
int sceNpMatching2CreateContext(const void* param, unsigned short* ctx);
int sceNpMatching2RegisterContextCallback(void* callback, void* arg);
int sceNpMatching2RegisterRoomEventCallback(unsigned short ctx, void* callback, void* arg);
int sceNpMatching2RegisterSignalingCallback(unsigned short ctx, void* callback, void* arg);
int sceNpMatching2ContextStart(unsigned short ctx, u64 timeout);
int sceNpMatching2CreateJoinRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2JoinRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2LeaveRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2SignalingGetConnectionStatus(unsigned short ctx, u64 room, unsigned short member, int* status,
                                               u32* addr, unsigned short* port);
int sceKernelUsleep(u32 microseconds);
u64 sceKernelGetProcessTime(void);
int sceNpMatching2GetWorldInfoList(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2KickoutRoomMember(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);

#define MAX_MEMBER 64

static volatile int started;
static volatile u64 started_error;
static volatile int answered;
static volatile u64 answer_error;
static volatile u64 room_id;
static volatile unsigned short me;
static volatile int known[MAX_MEMBER + 1];
static volatile int established[MAX_MEMBER + 1];
static volatile int left[MAX_MEMBER + 1];
static volatile int any_left;
static volatile int answer_records;
static volatile int slow_room;
static volatile int room_events;
static volatile int kicked;
static volatile int destroyed;
static volatile u64 kick_opt_len;
static unsigned char kick_opt[16];
static volatile int worlds;
static volatile u64 world_at;
static volatile u64 longest_gap;

static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

static unsigned short member_of(u64 record) {
    return *(const unsigned short*)(record + 0x38);
}

static void know(unsigned short member) {
    if (member >= 1 && member <= MAX_MEMBER && member != me) {
        known[member] = 1;
    }
}

static void on_context(u64 ctx, u64 event, u64 cause, u64 error, u64 arg) {
    (void)ctx;
    (void)cause;
    (void)arg;
    if ((unsigned short)event == 0x6F02) {
        started_error = error;
        started = 1;
    }
}

static void on_request(u64 ctx, u64 req, u64 event, u64 error, u64 data, u64 arg) {
    (void)ctx;
    (void)req;
    (void)arg;
    const unsigned short ev = (unsigned short)event;
    if (ev == 0x0002) {
        const u64 now = sceKernelGetProcessTime();
        if (world_at != 0 && now - world_at > longest_gap) {
            longest_gap = now - world_at;
        }
        world_at = now;
        ++worlds;
        return;
    }
    if ((ev == 0x0101 || ev == 0x0102) && (u32)error == 0 && data != 0) {
        const u64 room_data = *(const u64*)data;
        room_id = *(const u64*)(room_data + 0x18);
        me = member_of(*(const u64*)(data + 0x18));
        for (u64 record = *(const u64*)(data + 0x08); record != 0; record = *(const u64*)record) {
            know(member_of(record));
            ++answer_records;
        }
    }
    answer_error = (u32)error;
    answered = ev;
}

static void on_room(u64 ctx, u64 room, u64 event, u64 data, u64 arg) {
    (void)ctx;
    (void)room;
    (void)arg;
    const unsigned short ev = (unsigned short)event;
    ++room_events;
    if (slow_room) {
        sceKernelUsleep(20000);
        return;
    }
    if (ev == 0x1103 || ev == 0x1104) {
        // The room update: its option bytes at 8, their count at 24.
        const u64 len = *(const u64*)(data + 24);
        kick_opt_len = len;
        for (u64 i = 0; i < len && i < 16; ++i) {
            kick_opt[i] = *(const unsigned char*)(data + 8 + i);
        }
        if (ev == 0x1103) {
            kicked = 1;
        } else {
            destroyed = 1;
        }
        return;
    }
    if (ev == 0x1101 || ev == 0x1102) {
        const unsigned short member = member_of(*(const u64*)data);
        if (ev == 0x1101) {
            know(member);
            print_line_dec("member joined ", member);
        } else {
            left[member] = 1;
            any_left = 1;
            print_line_dec("member left ", member);
        }
    }
}

static void on_signaling(u64 ctx, u64 room, u64 member, u64 event, u64 error, u64 arg) {
    (void)ctx;
    (void)room;
    (void)error;
    (void)arg;
    if ((unsigned short)event == 0x5102 && member <= MAX_MEMBER) {
        established[member] = 1;
        print_line_dec("signaling ESTABLISHED member ", (long)member);
    }
}

static long parse_dec(const char* text) {
    long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
    }
    return value;
}

static int wait_for(volatile int* flag, int tenths) {
    for (int i = 0; i < tenths * 10 && !*flag; ++i) {
        sceKernelUsleep(10000);
    }
    return *flag;
}

static int count_known(void) {
    int n = 0;
    for (int i = 1; i <= MAX_MEMBER; ++i) {
        n += known[i];
    }
    return n;
}

static void request(int (*call)(unsigned short, const void*, const struct m2_opt*, u32*), unsigned short ctx,
                    const void* req, const struct m2_opt* opt) {
    answered = 0;
    check("request", call(ctx, req, opt, 0));
    if (!wait_for(&answered, 100)) {
        print("no answer\n");
        exit(1);
    }
}

// "member <m><middle><a.b.c.d>:<port>\n" in one write; `addr` and `port_nbo` in network order.
static void print_endpoint(int member, const char* middle, u32 addr, unsigned short port_nbo) {
    char line[96];
    int n = 0;
    for (const char* p = "member "; *p != '\0'; ++p) {
        line[n++] = *p;
    }
    n += format_dec(line + n, member);
    for (const char* p = middle; *p != '\0'; ++p) {
        line[n++] = *p;
    }
    for (int i = 0; i < 4; ++i) {
        n += format_dec(line + n, (long)((addr >> (8 * i)) & 0xFF));
        line[n++] = i < 3 ? '.' : ':';
    }
    n += format_dec(line + n, (long)(((port_nbo & 0xFF) << 8) | (port_nbo >> 8)));
    line[n++] = '\n';
    write(1, line, (unsigned long)n);
}

// A P2P socket bound to virtual port 3; the P2P port opens with the first one.
static int open_p2p(struct net_sockaddr_in* local) {
    const int sock = sceNetSocket("p2p", 2, 6, 0);
    check("socket", sock);
    memset(local, 0, sizeof(*local));
    local->sin_len = sizeof(*local);
    local->sin_family = 2;
    local->sin_vport = 0x0300;
    check("bind", sceNetBind(sock, local, sizeof(*local)));
    return sock;
}

// Datagrams "m<id>" to every known member until each has been heard and, paced, about a second
// more went out, so a member that started later hears this one too.
static int exchange(unsigned short ctx) {
    struct net_sockaddr_in local;
    const int sock = open_p2p(&local);
    const int ep = sceNetEpollCreate("room", 0);
    check("epoll", ep);
    struct net_epoll_event in = {1, 0, 0, 0x5150};
    check("epoll control", sceNetEpollControl(ep, 1, sock, &in));
    char text[8] = {'m', (char)('0' + me), 0};
    int heard[MAX_MEMBER + 1];
    int shown[MAX_MEMBER + 1];
    memset(heard, 0, sizeof(heard));
    memset(shown, 0, sizeof(shown));
    int after = 0;
    // Rounds are paced (10 ms at least), so a peer's flood does not use them up.
    for (int round = 0; round < 1500 && after < 100; ++round) {
        int all = 1;
        for (unsigned short m = 1; m <= MAX_MEMBER; ++m) {
            if (!known[m]) {
                continue;
            }
            all &= heard[m];
            int status = 0;
            u32 addr = 0;
            unsigned short port = 0;
            check("status", sceNpMatching2SignalingGetConnectionStatus(ctx, room_id, m, &status, &addr, &port));
            if (status == 2) {
                if (!shown[m]) {
                    shown[m] = 1;
                    print_endpoint(m, " at ", addr, port);
                }
                struct net_sockaddr_in to = local;
                to.sin_addr = addr;
                to.sin_port = port;
                sceNetSendto(sock, text, 2, 0, &to, sizeof(to));
            }
        }
        if (all) {
            ++after;
        }
        sceKernelUsleep(10000);
        struct net_epoll_event ev;
        const int n = sceNetEpollWait(ep, &ev, 1, 50000);
        check("epoll wait", n);
        if (n == 1) {
            char buffer[16];
            struct net_sockaddr_in sender;
            u32 sender_len = sizeof(sender);
            memset(&sender, 0, sizeof(sender));
            const int got = sceNetRecvfrom(sock, buffer, sizeof(buffer), 0, &sender, &sender_len);
            const int from = got >= 2 ? buffer[1] - '0' : 0;
            if (from >= 1 && from <= MAX_MEMBER && !heard[from]) {
                heard[from] = 1;
                print_line_dec("received from member ", from);
                print_endpoint(from, " sends from ", sender.sin_addr, sender.sin_port);
            }
        }
    }
    sceNetEpollDestroy(ep);
    sceNetSocketClose(sock);
    return after >= 100;
}

static void create_room(unsigned short ctx, const struct m2_opt* opt) {
    const unsigned short create[32] = {4};
    request(sceNpMatching2CreateJoinRoom, ctx, create, opt);
}

// The world list asked every 50 ms while the creation is pending; it is answered on "EMH:np" like
// every callback, so its gaps show whether anything holds that thread.
static void trickle(unsigned short ctx, const struct m2_opt* opt) {
    const unsigned short create[32] = {4};
    answered = 0;
    const u64 start = sceKernelGetProcessTime();
    check("request", sceNpMatching2CreateJoinRoom(ctx, create, opt, 0));
    while (!answered && sceKernelGetProcessTime() - start < 40000000) {
        check("world list", sceNpMatching2GetWorldInfoList(ctx, 0, opt, 0));
        sceKernelUsleep(50000);
    }
    print_line_dec("create answered after ms ", answered ? (long)((sceKernelGetProcessTime() - start) / 1000) : -1);
    print_line_hex("create error ", answer_error);
    print_line_dec("world lists heard ", worlds);
    print_line_dec("longest callback gap ms ", (long)(longest_gap / 1000));
    exit(answered ? 0 : 1);
}

static void create_retry(unsigned short ctx, const struct m2_opt* opt) {
    const unsigned short create[32] = {4};
    for (int attempt = 0; attempt < 50; ++attempt) {
        request(sceNpMatching2CreateJoinRoom, ctx, create, opt);
        if (answer_error == 0) {
            break;
        }
        print_line_hex("create failed: ", answer_error);
        sceKernelUsleep(200000);
    }
    if (answer_error != 0) {
        exit(1);
    }
    print_line_dec("in room as member ", me);
    unsigned char kick[40];
    memset(kick, 0, sizeof(kick));
    *(u64*)kick = room_id;
    *(unsigned short*)(kick + 8) = 9;
    request(sceNpMatching2KickoutRoomMember, ctx, kick, opt);
    for (int i = 0; i < 3000 && room_events == 0; ++i) {
        sceKernelUsleep(10000);
    }
    print_line_dec("room events heard ", room_events);
    exit(room_events > 0 ? 0 : 3);
}

static void print_kick(void) {
    char line[64];
    int n = 0;
    for (const char* p = "option bytes "; *p != '\0'; ++p) {
        line[n++] = *p;
    }
    for (u64 i = 0; i < kick_opt_len && i < 16; ++i) {
        const unsigned char c = kick_opt[i];
        line[n++] = c >= 0x20 && c < 0x7F ? (char)c : '.';
    }
    line[n++] = '\n';
    write(1, line, (unsigned long)n);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    if (args[0] < 2) {
        print("usage: emh_room_guest start|create|join|joinleave [ROOM TOTAL]\n");
        exit(2);
    }
    const char* mode = (const char*)args[2];
    const u64 wanted_room = args[0] > 2 ? (u64)parse_dec((const char*)args[3]) : 0;
    const int total = args[0] > 3 ? (int)parse_dec((const char*)args[4]) : 1;
    check("net init", sceNetInit());
    check("initialize", sceNpMatching2Initialize(0));
    unsigned short ctx = 0;
    check("context", sceNpMatching2CreateContext(0, &ctx));
    check("context callback", sceNpMatching2RegisterContextCallback((void*)on_context, 0));
    check("room callback", sceNpMatching2RegisterRoomEventCallback(ctx, (void*)on_room, 0));
    check("signaling callback", sceNpMatching2RegisterSignalingCallback(ctx, (void*)on_signaling, 0));
    check("start", sceNpMatching2ContextStart(ctx, 0));
    if (!wait_for(&started, 100)) {
        print("the context never started\n");
        exit(1);
    }
    print_line_hex("context started, error ", started_error);
    if (text_equal(mode, "start")) {
        exit(0);
    }
    struct m2_opt opt = {(void*)on_request, 0, 0, 0, 0};
    if (text_equal(mode, "trickle")) {
        trickle(ctx, &opt);
    }
    if (text_equal(mode, "createretry")) {
        create_retry(ctx, &opt);
    }
    if (text_equal(mode, "slowroom")) {
        create_room(ctx, &opt);
        print_line_dec("in room as member ", me);
        slow_room = 1;
        sceKernelUsleep((u32)(wanted_room * 1000000));
        print_line_dec("room events heard ", room_events);
        exit(0);
    }
    if (text_equal(mode, "createkick")) {
        create_room(ctx, &opt);
        print_line_dec("in room as member ", me);
        for (int i = 0; i < 3000 && !known[2]; ++i) {
            sceKernelUsleep(10000);
        }
        if (!known[2]) {
            print("member 2 never joined\n");
            exit(1);
        }
        sceKernelUsleep(2000000);
        unsigned char kick[40];
        memset(kick, 0, sizeof(kick));
        *(u64*)kick = room_id;
        *(unsigned short*)(kick + 8) = 2;
        const char* bytes = "bye-bye!";
        for (int i = 0; i < 8; ++i) {
            kick[16 + i] = (unsigned char)bytes[i];
        }
        *(u64*)(kick + 32) = 8;
        request(sceNpMatching2KickoutRoomMember, ctx, kick, &opt);
        print_line_hex("kick answered, error ", answer_error);
        sceKernelUsleep(1000000);
        exit(0);
    }
    if (text_equal(mode, "joinonly")) {
        // With the P2P port open every member the join names is punched.
        struct net_sockaddr_in local;
        open_p2p(&local);
    }
    if (text_equal(mode, "create")) {
        create_room(ctx, &opt);
    } else {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const u64 join[4] = {wanted_room};
            request(sceNpMatching2JoinRoom, ctx, join, &opt);
            if (answer_error == 0) {
                break;
            }
            sceKernelUsleep(200000);
        }
    }
    if (answer_error != 0) {
        print_line_hex("room request failed: ", answer_error);
        exit(1);
    }
    print_line_dec("in room as member ", me);
    if (text_equal(mode, "joinonly")) {
        print_line_dec("members in the answer ", answer_records);
        sceKernelUsleep(3000000);
        exit(0);
    }
    if (text_equal(mode, "joinkicked")) {
        for (int i = 0; i < 3000 && !kicked && !destroyed; ++i) {
            sceKernelUsleep(10000);
        }
        if (kicked) {
            print("kicked out\n");
        }
        if (destroyed) {
            print("room destroyed\n");
        }
        print_kick();
        exit(kicked ? 0 : 3);
    }
    for (int i = 0; i < 1500 && count_known() < total - 1; ++i) {
        sceKernelUsleep(10000);
    }
    for (int i = 0; i < 1000; ++i) {
        int all = 1;
        for (int m = 1; m <= MAX_MEMBER; ++m) {
            all &= !known[m] || established[m];
        }
        if (all) {
            break;
        }
        sceKernelUsleep(10000);
    }
    const int exchanged = exchange(ctx);
    if (text_equal(mode, "joinleave")) {
        request(sceNpMatching2LeaveRoom, ctx, 0, &opt);
        print("left the room\n");
        exit(exchanged ? 0 : 3);
    }
    wait_for(&any_left, 150);
    exit(exchanged && any_left ? 0 : 3);
}
