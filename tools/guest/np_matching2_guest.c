// Test guest program for libSceNpMatching2 on the game-server back end. Creates and starts a
// matchmaking context owned by the signed-in user, then plays the part its first game argument
// names: "create N" creates a room for N players, waits for a member, its signaling connection and
// its departure, and sends the room a message once connected; "join" searches until it finds a
// room, joins it, waits for the connection to the owner and for the owner's message, then leaves;
// "joinfull" searches until it finds a full room and tries to join it; "start" only starts the
// context; "kick" creates a room for two, waits for the member's connection and kicks it out
// (the server tells the kicker by its reply alone);
// "kicked" joins, waits to be kicked, then asks for the connection status of the old room's owner;
// "slow" creates a room and takes 100 ms over each room message, counting large (1 KiB and more)
// and small ones until five small ones came, then searches; "unanswered" creates a room with a
// 10 s request timeout and reports the answer, when it came and how many came. Prints the
// callbacks it hears and each step's result, one line each, and ends with status 0 when every
// step went as its part expects.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

struct np_id {
    char data[16];
    char term;
    char dummy[3];
    unsigned char opt[8];
    unsigned char reserved[8];
};

struct m2_init {
    u64 pool_size;
    u64 unknown;
    int priority;
    int pad;
    u64 stack_size;
    u64 size;
};

struct m2_context_param {
    const struct np_id* np_id;
    const void* communication_id;
    const void* passphrase;
    u32 service_label;
    u32 pad;
    u64 size;
};

struct m2_opt {
    void* callback;
    void* arg;
    u32 timeout;
    unsigned short app_id;
    unsigned short pad;
};

struct m2_signaling_param {
    unsigned char type;
    unsigned char flag;
    unsigned short main_member;
    u32 pad;
};

int sceNpGetNpId(int user_id, struct np_id* np_id);
int sceNpMatching2Initialize(const struct m2_init* param);
int sceNpMatching2Terminate(void);
int sceNpMatching2CreateContext(const struct m2_context_param* param, unsigned short* ctx);
int sceNpMatching2RegisterContextCallback(void* callback, void* arg);
int sceNpMatching2RegisterRoomEventCallback(unsigned short ctx, void* callback, void* arg);
int sceNpMatching2RegisterRoomMessageCallback(unsigned short ctx, void* callback, void* arg);
int sceNpMatching2RegisterSignalingCallback(unsigned short ctx, void* callback, void* arg);
int sceNpMatching2ContextStart(unsigned short ctx, u64 timeout);
int sceNpMatching2CreateJoinRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2SearchRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2JoinRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2LeaveRoom(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2SendRoomMessage(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2KickoutRoomMember(unsigned short ctx, const void* request, const struct m2_opt* opt, u32* id);
int sceNpMatching2SignalingGetConnectionStatus(unsigned short ctx, u64 room, unsigned short member, int* status,
                                               u32* addr, unsigned short* port);
int sceKernelUsleep(u32 microseconds);
u64 sceKernelGetProcessTime(void);

#define MAX_MEMBER 16

static volatile int started;
static volatile int answered;
static volatile u64 answer_error;
static volatile u64 room_id;
static volatile u64 found_room;
static volatile int found_full;
static volatile unsigned short me;
static volatile int joined[MAX_MEMBER + 1];
static volatile int left[MAX_MEMBER + 1];
static volatile int established[MAX_MEMBER + 1];
static volatile int dead[MAX_MEMBER + 1];
static volatile int messages;
static volatile int large_messages;
static volatile int small_messages;
static volatile int slow_messages;
static volatile int kicked;
static volatile int answers;
static int failed;

static void check(const char* what, int code) {
    print_line_hex(what, (u32)code);
    if (code < 0) {
        exit(1);
    }
}

static unsigned short member_of(u64 record) {
    return *(const unsigned short*)(record + 0x38);
}

static void on_context(u64 ctx, u64 event, u64 cause, u64 error, u64 arg) {
    (void)ctx;
    (void)cause;
    (void)arg;
    if ((unsigned short)event == 0x6F02) {
        print_line_hex("context STARTED error ", (u32)error);
        started = 1;
    }
}

static void on_request(u64 ctx, u64 req, u64 event, u64 error, u64 data, u64 arg) {
    (void)ctx;
    (void)req;
    (void)arg;
    const unsigned short ev = (unsigned short)event;
    if ((ev == 0x0101 || ev == 0x0102) && (u32)error == 0 && data != 0) {
        room_id = *(const u64*)(*(const u64*)data + 0x18);
        me = member_of(*(const u64*)(data + 0x18));
    }
    if (ev == 0x0106 && (u32)error == 0 && data != 0) {
        // The first room found, and whether it has no free slot.
        const u64 room = *(const u64*)(data + 0x10);
        if (room != 0) {
            found_full = *(const unsigned short*)(room + 0x0A) >= *(const unsigned short*)(room + 0x08);
            found_room = *(const u64*)(room + 0x20);
        }
    }
    answer_error = (u32)error;
    ++answers;
    answered = ev;
}

static void on_room(u64 ctx, u64 room, u64 event, u64 data, u64 arg) {
    (void)ctx;
    (void)room;
    (void)arg;
    const unsigned short ev = (unsigned short)event;
    if (ev == 0x1103) {
        print("kicked\n");
        kicked = 1;
    }
    if ((ev == 0x1101 || ev == 0x1102) && data != 0) {
        const unsigned short member = member_of(*(const u64*)data);
        if (member <= MAX_MEMBER) {
            if (ev == 0x1101) {
                joined[member] = 1;
                print_line_dec("member joined ", member);
            } else {
                left[member] = 1;
                print_line_dec("member left ", member);
            }
        }
    }
}

static void on_message(u64 ctx, u64 room, u64 member, u64 event, u64 data, u64 arg) {
    (void)ctx;
    (void)room;
    (void)event;
    (void)arg;
    char line[128];
    int n = 0;
    for (const char* p = "message from member "; *p != '\0'; ++p) {
        line[n++] = *p;
    }
    n += format_dec(line + n, (long)member);
    line[n++] = ':';
    line[n++] = ' ';
    const char* text = *(const char* const*)(data + 0x18);
    const u32 length = *(const u32*)(data + 0x20);
    if (slow_messages) {
        // A game that takes its time over each message.
        sceKernelUsleep(100000);
        if (length >= 1024) {
            ++large_messages;
        } else {
            ++small_messages;
        }
        return;
    }
    for (u32 i = 0; i < length && n < 120; ++i) {
        line[n++] = text[i];
    }
    line[n++] = '\n';
    write(1, line, (unsigned long)n);
    messages = 1;
}

static void on_signaling(u64 ctx, u64 room, u64 member, u64 event, u64 error, u64 arg) {
    (void)ctx;
    (void)room;
    (void)arg;
    if (member > MAX_MEMBER) {
        return;
    }
    if ((unsigned short)event == 0x5102) {
        established[member] = 1;
        print_line_dec("signaling ESTABLISHED member ", (long)member);
    } else if ((unsigned short)event == 0x5101) {
        dead[member] = 1;
        print_line_value("signaling DEAD member ", "", member, 0);
        print_line_hex("signaling DEAD error ", (u32)error);
    }
}

static int wait_for(volatile int* flag, int tenths) {
    for (int i = 0; i < tenths * 10 && !*flag; ++i) {
        sceKernelUsleep(10000);
    }
    return *flag;
}

static long parse_dec(const char* text) {
    long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
    }
    return value;
}

static void expect(const char* what, int ok) {
    if (!ok) {
        print(what);
        print(": not seen\n");
        failed = 1;
    }
}

// Sends one request with a timeout (microseconds, 0: the library's) and waits for its callback;
// the callback's error code.
static u64 request_within(const char* what, int (*call)(unsigned short, const void*, const struct m2_opt*, u32*),
                          unsigned short ctx, const void* req, u32 timeout) {
    struct m2_opt opt = {(void*)on_request, 0, timeout, 0, 0};
    u32 id = 0;
    answered = 0;
    const int result = call(ctx, req, &opt, &id);
    if (result != 0) {
        print_line_hex(what, (u32)result);
        exit(1);
    }
    if (!wait_for(&answered, 150)) {
        print(what);
        print("no answer\n");
        exit(1);
    }
    return answer_error;
}

static u64 request(const char* what, int (*call)(unsigned short, const void*, const struct m2_opt*, u32*),
                   unsigned short ctx, const void* req) {
    return request_within(what, call, ctx, req, 0);
}

static long seconds_since(u64 start) {
    return (long)((sceKernelGetProcessTime() - start) / 1000000);
}

// Searches every 200 ms until a room turns up (a full one when `full`).
static void search(unsigned short ctx, int full) {
    const u64 search_request[10] = {0};
    for (int attempt = 0; attempt < 150; ++attempt) {
        found_room = 0;
        found_full = 0;
        if (request("search ", sceNpMatching2SearchRoom, ctx, search_request) == 0 && found_room != 0 &&
            (!full || found_full)) {
            print(full ? "found a full room\n" : "found a room\n");
            return;
        }
        sceKernelUsleep(200000);
    }
    print("no room found\n");
    exit(1);
}

// Creates a mesh room for `players` with the request timeout `timeout` (microseconds, 0: the
// library's) and prints the answer's error.
static void create_room(unsigned short ctx, long players, u32 timeout) {
    struct m2_signaling_param mesh = {1, 0, 0, 0};
    u64 create_request[23];
    memset(create_request, 0, sizeof(create_request));
    create_request[0] = (u64)players;
    create_request[22] = (u64)&mesh;
    print_line_hex("create error ",
                   request_within("create ", sceNpMatching2CreateJoinRoom, ctx, create_request, timeout));
}

static void create(unsigned short ctx, long players) {
    create_room(ctx, players, 0);
    print_line_dec("in room as member ", me);
    expect("member joined", wait_for(&joined[2], 600));
    expect("established", wait_for(&established[2], 600));
    u64 message[6];
    memset(message, 0, sizeof(message));
    static const char hello[] = "hello from the owner";
    message[0] = room_id;
    message[1] = 1; // broadcast
    message[4] = (u64)hello;
    message[5] = sizeof(hello) - 1;
    print_line_hex("message error ", request("message ", sceNpMatching2SendRoomMessage, ctx, message));
    expect("member left", wait_for(&left[2], 600));
    expect("dead", wait_for(&dead[2], 100));
}

// Searches until a room (a full one when `full`) turns up and asks to join it; the answer's error.
static u64 join_found(unsigned short ctx, int full) {
    search(ctx, full);
    u64 join_request[11];
    memset(join_request, 0, sizeof(join_request));
    join_request[0] = found_room;
    const u64 error = request("join ", sceNpMatching2JoinRoom, ctx, join_request);
    print_line_hex("join error ", error);
    return error;
}

static void join(unsigned short ctx) {
    if (join_found(ctx, 0) != 0) {
        exit(1);
    }
    print_line_dec("in room as member ", me);
    expect("established", wait_for(&established[1], 600));
    expect("message", wait_for(&messages, 600));
    u64 leave_request[4] = {room_id, 0, 0, 0};
    print_line_hex("leave error ", request("leave ", sceNpMatching2LeaveRoom, ctx, leave_request));
}


static void kick(unsigned short ctx) {
    create_room(ctx, 2, 0);
    expect("member joined", wait_for(&joined[2], 600));
    expect("established", wait_for(&established[2], 600));
    sceKernelUsleep(1000000);
    u64 kick_request[5];
    memset(kick_request, 0, sizeof(kick_request));
    kick_request[0] = room_id;
    kick_request[1] = 2; // the member id, at 0x08
    print_line_hex("kick error ", request("kick ", sceNpMatching2KickoutRoomMember, ctx, kick_request));
    sceKernelUsleep(2000000);
}

static void be_kicked(unsigned short ctx) {
    join_found(ctx, 0);
    const u64 old_room = room_id;
    expect("established", wait_for(&established[1], 600));
    expect("kicked", wait_for(&kicked, 600));
    sceKernelUsleep(1000000);
    int status = -1;
    u32 addr = 0;
    unsigned short port = 0;
    print_line_hex("status result ",
                   (u32)sceNpMatching2SignalingGetConnectionStatus(ctx, old_room, 1, &status, &addr, &port));
    print_line_hex("old owner status ", (u32)status);
}

static void slow(unsigned short ctx) {
    slow_messages = 1;
    create_room(ctx, 2, 0);
    for (int i = 0; i < 1500 && small_messages < 5; ++i) {
        sceKernelUsleep(100000);
    }
    const u64 search_request[10] = {0};
    print_line_hex("search error ", request("search ", sceNpMatching2SearchRoom, ctx, search_request));
    print_line_dec("large messages heard ", large_messages);
    print_line_dec("small messages heard ", small_messages);
}

static void unanswered(unsigned short ctx) {
    const u64 start = sceKernelGetProcessTime();
    create_room(ctx, 2, 10000000);
    print_line_dec("answered after seconds ", seconds_since(start));
    sceKernelUsleep(8000000);
    print_line_dec("answers ", answers);
}

static void join_full(unsigned short ctx) {
    join_found(ctx, 1);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    if (args[0] < 2) {
        print("usage: np_matching2_guest create N|join|joinfull|start|kick|kicked|slow|unanswered\n");
        exit(2);
    }
    const char* role = (const char*)args[2];
    const struct m2_init init = {0x20000, 0, 700, 0, 0x4000, 40};
    check("initialize ", sceNpMatching2Initialize(&init));
    struct np_id own;
    memset(&own, 0, sizeof(own));
    // Signed out (no server to sign in at), the context is created all the same.
    const int npid = sceNpGetNpId(1, &own);
    print_line_hex("own npid ", (u32)npid);
    if (npid != 0 && !text_equal(role, "start")) {
        exit(1);
    }
    const struct m2_context_param param = {&own, 0, 0, 0, 0, 40};
    unsigned short ctx = 0;
    check("context ", sceNpMatching2CreateContext(&param, &ctx));
    check("context callback ", sceNpMatching2RegisterContextCallback((void*)on_context, 0));
    check("room callback ", sceNpMatching2RegisterRoomEventCallback(ctx, (void*)on_room, 0));
    check("message callback ", sceNpMatching2RegisterRoomMessageCallback(ctx, (void*)on_message, 0));
    check("signaling callback ", sceNpMatching2RegisterSignalingCallback(ctx, (void*)on_signaling, 0));
    const int start = sceNpMatching2ContextStart(ctx, 0);
    print_line_hex("start ", (u32)start);
    if (text_equal(role, "start")) {
        check("terminate ", sceNpMatching2Terminate());
        exit(0);
    }
    if (start != 0 || !wait_for(&started, 150)) {
        print("the context never started\n");
        exit(1);
    }
    if (text_equal(role, "create")) {
        create(ctx, args[0] > 2 ? parse_dec((const char*)args[3]) : 2);
    } else if (text_equal(role, "join")) {
        join(ctx);
    } else if (text_equal(role, "kick")) {
        kick(ctx);
    } else if (text_equal(role, "kicked")) {
        be_kicked(ctx);
    } else if (text_equal(role, "slow")) {
        slow(ctx);
    } else if (text_equal(role, "unanswered")) {
        unanswered(ctx);
    } else {
        join_full(ctx);
    }
    check("terminate ", sceNpMatching2Terminate());
    exit(failed ? 3 : 0);
}
