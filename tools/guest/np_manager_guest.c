// Test guest program for libSceNpManager: registers a state callback, pumps sceNpCheckCallback a
// bounded number of times, then prints what the callback saw, its NpId, its account id and the
// sign-in state asked for the invalid user -1 (an SDK 9.00 game).
#include "guest.h"

// The state callback records what it is given in globals, and guest_main reads them once its
// polling loop ends. The direct queries for user 1 come afterwards, so their output can be
// compared with what the callback saw. Results are printed rather than checked, and the exit
// status is 0 even when a call fails.
GUEST_PROC_PARAM(0x09000000);

struct np_online_id {
    char data[16];
    char term;
    char dummy[3];
};

struct np_id {
    struct np_online_id handle;
    unsigned char opt[8];
    unsigned char reserved[8];
};

typedef void (*np_state_callback)(int user_id, int state, struct np_id* np_id, void* userdata);

int sceNpRegisterStateCallback(np_state_callback callback, void* userdata);
int sceNpCheckCallback(void);
int sceNpGetNpId(int user_id, struct np_id* np_id);
int sceNpGetAccountIdA(int user_id, u64* account_id);
int sceNpGetState(int user_id, int* state);

static int g_events;
// Stays -1 in the output if no callback arrives.
static int g_last_state = -1;
static char g_callback_name[17];

// The source may use all 16 bytes without a terminator, so out needs 17: a full name puts its '\0'
// at out[16].
static void copy_name(char* out, const struct np_online_id* id) {
    int i = 0;
    for (; i < 16 && id->data[i] != '\0'; ++i) {
        out[i] = id->data[i];
    }
    out[i] = '\0';
}

// Copies the name out, so np_id is not needed after the callback returns. A null np_id leaves the
// earlier name in place.
static void on_state(int user_id, int state, struct np_id* np_id, void* userdata) {
    (void)user_id;
    (void)userdata;
    ++g_events;
    g_last_state = state;
    if (np_id != 0) {
        copy_name(g_callback_name, &np_id->handle);
    }
}

// Builds the line in one buffer so it goes out in a single write. Label, text and newline must fit
// in 64 bytes; the longest here takes 15 + 16 + 1 = 32.
static void print_text_line(const char* label, const char* text) {
    char buffer[64];
    int length = 0;
    for (const char* p = label; *p != '\0'; ++p) {
        buffer[length++] = *p;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        buffer[length++] = *p;
    }
    buffer[length++] = '\n';
    write(1, buffer, (unsigned long)length);
}

void guest_main(void* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    const int registered = sceNpRegisterStateCallback(on_state, 0);
    print_line_hex("register: ", (u32)registered);
    // Stops at the first event or after 100 calls, with no sleep in between.
    for (int i = 0; i < 100 && g_events == 0; ++i) {
        sceNpCheckCallback();
    }
    print_line_dec("events: ", g_events);
    print_line_dec("callback state: ", g_last_state);
    print_text_line("callback npid: ", g_callback_name[0] != '\0' ? g_callback_name : "(none)");
    struct np_id id;
    // Zeroed so that an id left unwritten gives an empty name, printed as "(none)".
    memset(&id, 0, sizeof(id));
    print_line_hex("sceNpGetNpId: ", (u32)sceNpGetNpId(1, &id));
    char name[17];
    copy_name(name, &id.handle);
    print_text_line("npid: ", name[0] != '\0' ? name : "(none)");
    // An account id left unwritten prints as 65535.
    u64 account = 0xFFFF;
    print_line_hex("sceNpGetAccountIdA: ", (u32)sceNpGetAccountIdA(1, &account));
    print_line_dec("account id: ", (long)account);
    int state = -1;
    print_line_hex("sceNpGetState(-1): ", (u32)sceNpGetState(-1, &state));
    // Reset so the value printed below comes from the query for user 1, not from the one for user
    // -1.
    state = -1;
    sceNpGetState(1, &state);
    print_line_dec("state: ", state);
    exit(0);
}
