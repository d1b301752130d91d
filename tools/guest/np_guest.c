// Test guest program for libSceNpCommon: schedules two callouts on a callout context (the later
// one first), waits on an NpCommon condition until both ran, prints the order they ran in and
// whether both ran on the context's own thread, then compares NpIds and prints the results.
#include "guest.h"

// Two threads share the state here: the callout thread appends to g_order and raises g_ran under
// g_mutex, then signals g_cond, while guest_main sleeps on that condition until the count reaches
// 2. The mutex and condition are therefore created before the context that runs the callouts, and
// destroyed only after it is terminated. The NpId comparisons that follow are single-threaded. A
// negative code passed to check ends the program with status 1.
GUEST_PROC_PARAM(0x05050031);

typedef void (*callout_handler)(u64 arg);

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

struct callout_entry {
    struct callout_entry* next;
    callout_handler handler;
    long deadline;
    u64 arg;
};

struct callout_context {
    void* thread;
    void* mutex;
    void* cond;
    int active;
    int stop_requested;
    struct callout_entry* head;
};

int sceNpCalloutInitCtx(struct callout_context* ctx, const char* name, u64 stack_size, int priority, u64 affinity);
int sceNpCalloutStartOnCtx(struct callout_context* ctx, struct callout_entry* entry, u64 delay_usec,
                           callout_handler handler, u64 arg);
int sceNpCalloutStartOnCtx64(struct callout_context* ctx, struct callout_entry* entry, long delay_usec,
                             callout_handler handler, u64 arg);
void sceNpCalloutTermCtx(struct callout_context* ctx);
int sceNpMutexInit(void** mutex, const char* name, u64 flags);
int sceNpMutexLock(void** mutex);
int sceNpMutexUnlock(void** mutex);
int sceNpMutexDestroy(void** mutex);
int sceNpCondInit(void** cond, const char* name, u64 flags);
int sceNpCondSignal(void** cond);
int sceNpCondTimedwait(void** cond, void** mutex, u32 usec);
int sceNpCondDestroy(void** cond);
int sceNpCmpNpId(const struct np_id* a, const struct np_id* b);
int sceNpCmpNpIdInOrder(const struct np_id* a, const struct np_id* b, u32* order);
int sceNpGetSdkVersion(char* version);
void* scePthreadSelf(void);

static void* g_mutex;
static void* g_cond;
// Zero-filled and longer than the two letters stored, so it is still a terminated string when
// printed.
static char g_order[8];
static int g_ran;
static struct callout_context g_ctx;
static int g_on_context_thread;

static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

// Runs once per callout. The comparison with g_ctx.thread adds 1 or 0, so 2 means that both ran on
// the context's thread. With delays of 20000 and 60000 microseconds, 'A' should land at index 0
// and 'B' at index 1, printing "AB".
static void on_callout(u64 arg) {
    check("lock in callout", sceNpMutexLock(&g_mutex));
    g_on_context_thread += scePthreadSelf() == g_ctx.thread;
    g_order[g_ran++] = (char)arg;
    check("signal", sceNpCondSignal(&g_cond));
    check("unlock in callout", sceNpMutexUnlock(&g_mutex));
}

// Clears the whole id first, so nothing of an earlier name, term or reserved byte survives. A
// 16-character name fills data completely and leaves term as its terminator.
static void set_id(struct np_id* id, const char* online_id) {
    memset(id, 0, sizeof(*id));
    for (int i = 0; i < 16 && online_id[i] != '\0'; ++i) {
        id->handle.data[i] = online_id[i];
    }
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    check("mutex", sceNpMutexInit(&g_mutex, "np_guest", 0));
    check("cond", sceNpCondInit(&g_cond, "np_guest", 0));
    static struct callout_entry later, sooner;
    check("init", sceNpCalloutInitCtx(&g_ctx, "np_guest callouts", 0x10000, 0, 0));
    check("start later", sceNpCalloutStartOnCtx(&g_ctx, &later, 60000, on_callout, 'B'));
    check("start sooner", sceNpCalloutStartOnCtx64(&g_ctx, &sooner, 20000, on_callout, 'A'));
    check("lock", sceNpMutexLock(&g_mutex));
    // The count is the condition, not the signal: if both callouts finish before the lock is
    // taken, no wait happens, and a wakeup after only one goes round again. The 5 second limit
    // applies to each wait.
    while (g_ran < 2) {
        const int waited = sceNpCondTimedwait(&g_cond, &g_mutex, 5000000);
        // A failed wait is fatal only while a callout is still missing.
        if (waited < 0 && g_ran < 2) {
            print_line_value("wait", " failed: ", (u32)waited, 1);
            exit(1);
        }
    }
    check("unlock", sceNpMutexUnlock(&g_mutex));
    sceNpCalloutTermCtx(&g_ctx);
    print("callouts ran: ");
    print(g_order);
    print("\n");
    print_line_dec("on the context's thread: ", g_on_context_thread);

    struct np_id a, b;
    set_id(&a, "SixteenCharsLong");
    set_id(&b, "SixteenCharsLong");
    b.handle.term = 'x'; // the terminator and padding do not count
    print_line_hex("cmp equal=", (u32)sceNpCmpNpId(&a, &b));
    // The changed term is still in place, so this result differs from the previous one only
    // through the last reserved byte.
    b.reserved[7] = 1;
    print_line_hex("cmp reserved=", (u32)sceNpCmpNpId(&a, &b));
    // Preset to 7 so that an output left unwritten shows up in the print.
    u32 order = 7;
    check("in order", sceNpCmpNpIdInOrder(&a, &b, &order));
    print_line_hex("order=", order);
    // Rebuilding b also drops the changed term and reserved byte. The names now differ at their
    // first character, 'Z' (0x5A) against 'S' (0x53), and b is passed first.
    set_id(&b, "Zed");
    check("in order", sceNpCmpNpIdInOrder(&b, &a, &order));
    print_line_hex("order=", order);
    char version[16];
    check("version", sceNpGetSdkVersion(version));
    print("sdk version: ");
    print(version);
    print("\n");
    check("cond destroy", sceNpCondDestroy(&g_cond));
    check("mutex destroy", sceNpMutexDestroy(&g_mutex));
    exit(0);
}
