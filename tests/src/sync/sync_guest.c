// Test guest program for the reader-writer lock, semaphore, event-flag and fiber exports, called
// the way the game calls them: one behaviour per mode, chosen by its first game argument.
#include "guest.h"

// Runs one scripted sequence of system calls, picked by guest_main from the argument text, and
// prints each step's return code or output value. The modes do not judge the results: the printed
// lines are the outcome, and exit code 0 means just that the sequence reached its end. Most
// sequences stay on one thread, so a call that blocked without a timeout would hang the program.
// The fiber and thread modes share static fibers, contexts and a flag handle, which must be set up
// before the entry functions use them.
GUEST_PROC_PARAM(0x04508101);

typedef u64 rwlock_t;
int scePthreadRwlockInit(rwlock_t* lock, const u64* attr, const char* name);
int scePthreadRwlockRdlock(rwlock_t* lock);
int scePthreadRwlockWrlock(rwlock_t* lock);
int scePthreadRwlockTrywrlock(rwlock_t* lock);
int scePthreadRwlockUnlock(rwlock_t* lock);
int scePthreadRwlockDestroy(rwlock_t* lock);

int sceKernelCreateSema(u32* out, const char* name, u32 attr, int initial, int maximum, const void* options);
int sceKernelWaitSema(u32 id, int need, u32* timeout_us);
int sceKernelSignalSema(u32 id, int count);
int sceKernelPollSema(u32 id, int need);
int sceKernelDeleteSema(u32 id);

int sceKernelCreateEventFlag(u64* out, const char* name, u32 attr, u64 pattern, const void* options);
int sceKernelDeleteEventFlag(u64 handle);
int sceKernelSetEventFlag(u64 handle, u64 bits);
int sceKernelWaitEventFlag(u64 handle, u64 bits, u32 mode, u64* result, u32* timeout_us);
int sceKernelPollEventFlag(u64 handle, u64 bits, u32 mode, u64* result);

struct fiber {
    u64 words[22];
};
typedef void (*fiber_entry)(u64 arg_init, u64 arg);
int _sceFiberInitializeImpl(struct fiber* fiber, const char* name, fiber_entry entry, u64 arg_init, void* context,
                            u64 context_size, const void* options, u32 build_version);
int sceFiberRun(struct fiber* fiber, u64 arg, u64* returned);
int sceFiberSwitch(struct fiber* fiber, u64 arg, u64* on_run);
int sceFiberReturnToThread(u64 arg, u64* on_run);
int sceFiberFinalize(struct fiber* fiber);

typedef struct guest_thread* pthread;
pthread scePthreadSelf(void);
int scePthreadCreate(pthread* out, void* attr, void* (*entry)(void*), void* arg, const char* name);
int scePthreadJoin(pthread thread, void** result);
int sceKernelUsleep(u32 microseconds);

static void line(const char* label, long value) {
    print_line_dec(label, value);
}

// The cast to u32 keeps a negative code from being sign-extended if it is widened for printing, so
// 0x80020001 stays eight digits long.
static void code(const char* label, int value) {
    print_line_hex(label, (u32)value);
}

static void mode_rwlock(void) {
    static rwlock_t lock; // the console's static initialiser: 0
    code("rdlock=", scePthreadRwlockRdlock(&lock));
    code("rdlock again=", scePthreadRwlockRdlock(&lock));
    // This thread holds the lock twice for reading and no other thread could release it, so the
    // call has to answer with a code for the sequence to go on.
    code("wrlock while reading=", scePthreadRwlockWrlock(&lock));
    code("trywrlock while reading=", scePthreadRwlockTrywrlock(&lock));
    code("unlock=", scePthreadRwlockUnlock(&lock));
    code("unlock=", scePthreadRwlockUnlock(&lock));
    // The two unlocks above matched the two read holds, so nothing is held here.
    code("unlock unheld=", scePthreadRwlockUnlock(&lock));
    code("wrlock=", scePthreadRwlockWrlock(&lock));
    code("unlock=", scePthreadRwlockUnlock(&lock));
    code("destroy=", scePthreadRwlockDestroy(&lock));
    // Shows what destroy left in the variable. A 0 here would look the same as a lock that is
    // statically initialised and not yet used, which the first rdlock accepts as its starting
    // point.
    line("variable=", (long)lock);
    code("rdlock destroyed=", scePthreadRwlockRdlock(&lock));
}

static void mode_sema(void) {
    u32 id = 0;
    code("create=", sceKernelCreateSema(&id, "guest", 1, 1, 4, 0));
    code("poll 2=", sceKernelPollSema(id, 2));
    u32 zero = 0;
    code("wait 2, no time=", sceKernelWaitSema(id, 2, &zero));
    u32 timeout = 20000;
    code("wait 2, 20 ms=", sceKernelWaitSema(id, 2, &timeout));
    line("left=", timeout);
    // The count is 1, so adding 4 would pass the maximum of 4. Adding 3 on the next line reaches
    // exactly 4, which is what the wait without a timeout needs.
    code("signal 4=", sceKernelSignalSema(id, 4));
    code("signal 3=", sceKernelSignalSema(id, 3));
    code("wait 4=", sceKernelWaitSema(id, 4, 0));
    code("delete=", sceKernelDeleteSema(id));
    code("wait deleted=", sceKernelWaitSema(id, 1, 0));
}

static void mode_eventflag(void) {
    u64 flag = 0;
    code("create=", sceKernelCreateEventFlag(&flag, "guest flag", 0x10, 0x6, 0));
    u64 seen = 0;
    u32 timeout = 20000;
    // The pattern 0x6 has bit 1 but lacks bit 0, so an and-wait for 0x3 is not met and the 20 ms
    // run out.
    code("wait and 0x3, 20 ms=", sceKernelWaitEventFlag(flag, 0x3, 1, &seen, &timeout));
    print("seen=");
    print_hex(seen);
    print("\n");
    code("set 0x1=", sceKernelSetEventFlag(flag, 0x1));
    // The set has made the pattern 0x7, so this wait is met without blocking. Clearing 0x3 from it
    // leaves 0x4, which shares no bit with the 0x3 of the or-poll below.
    code("wait and 0x3, clear bits=", sceKernelWaitEventFlag(flag, 0x3, 0x21, &seen, 0));
    print("seen=");
    print_hex(seen);
    print("\n");
    code("poll or 0x3=", sceKernelPollEventFlag(flag, 0x3, 2, &seen));
    print("pattern=");
    print_hex(seen);
    print("\n");
    code("delete=", sceKernelDeleteEventFlag(flag));
    code("set deleted=", sceKernelSetEventFlag(flag, 0x1));
    code("delete deleted=", sceKernelDeleteEventFlag(flag));
}

static struct fiber fiber_a, fiber_b;
// Each fiber has its own buffer because A stays suspended on its context while B runs. Static
// storage keeps both valid across the switches.
static unsigned char context_a[16384] __attribute__((aligned(16)));
static unsigned char context_b[16384] __attribute__((aligned(16)));

static u32 read_mxcsr(void) {
    u32 value;
    __asm__ volatile("stmxcsr %0" : "=m"(value));
    return value;
}

static void entry_a(u64 arg_init, u64 arg) {
    line("A: init=", (long)arg_init);
    line("A: arg=", (long)arg);
    u64 on_run = 0;
    // The code is printed after B has switched back, because the call has to return before its
    // result can be passed on. B's lines therefore come out before this one.
    code("A: switch to B=", sceFiberSwitch(&fiber_b, 3, &on_run));
    line("A: back from B with ", (long)on_run);
    sceFiberReturnToThread(9, &on_run);
    line("A: run again with ", (long)on_run);
    sceFiberReturnToThread(10, 0);
}

static void entry_b(u64 arg_init, u64 arg) {
    line("B: init=", (long)arg_init);
    line("B: arg=", (long)arg);
    print("B: mxcsr=");
    // Read first thing in a fiber that has just been started, to show the floating-point control
    // state it begins with.
    print_hex(read_mxcsr());
    print("\n");
    sceFiberSwitch(&fiber_a, 4, 0);
}

static void entry_returns(u64 arg_init, u64 arg) {
    (void)arg_init;
    (void)arg;
}

static void mode_fiber(void) {
    code("init A=", _sceFiberInitializeImpl(&fiber_a, "A", entry_a, 100, context_a, sizeof context_a, 0, 0x4508101));
    code("init B=", _sceFiberInitializeImpl(&fiber_b, "B", entry_b, 200, context_b, sizeof context_b, 0, 0x4508101));
    u64 returned = 0;
    // A gets 5 and switches to B with 3; B switches back with 4; A then returns 9 to the thread,
    // which lands in returned. The second run resumes A inside that return call with 7, and A
    // hands back 10. Neither entry function runs to its end.
    code("run A=", sceFiberRun(&fiber_a, 5, &returned));
    line("returned=", (long)returned);
    code("run A again=", sceFiberRun(&fiber_a, 7, &returned));
    line("returned=", (long)returned);
    code("finalize A=", sceFiberFinalize(&fiber_a));
    code("finalize B=", sceFiberFinalize(&fiber_b));
    code("run finalized=", sceFiberRun(&fiber_a, 0, 0));
}

static void mode_fiber_returns(void) {
    static struct fiber f;
    _sceFiberInitializeImpl(&f, "careless", entry_returns, 0, 0, 0, 0, 0x4508101);
    // The entry function returns without handing control back through sceFiberReturnToThread. The
    // message below appears only if this call returns all the same.
    sceFiberRun(&f, 0, 0);
    print("guest: run came back\n");
}

// Across guest threads: a fiber that returned to the main thread is resumed on another one and goes
// on there; a thread blocked on an event flag is released by a set from the main thread.
static struct fiber traveller;
static unsigned char context_t[16384] __attribute__((aligned(16)));
static pthread main_thread;

static void entry_traveller(u64 arg_init, u64 arg) {
    (void)arg_init;
    (void)arg;
    // The first run, on the main thread, stops here. The next run comes from another thread and
    // continues with the line below, where the thread identity is asked for again.
    sceFiberReturnToThread(1, 0);
    print(scePthreadSelf() != main_thread ? "traveller: on the other thread\n" : "traveller: still on main\n");
    sceFiberReturnToThread(2, 0);
}

static void* run_traveller(void* arg) {
    (void)arg;
    u64 returned = 0;
    code("other thread: run=", sceFiberRun(&traveller, 0, &returned));
    line("other thread: returned=", (long)returned);
    return 0;
}

static u64 gate;
// Holds -1 until the waiter stores its code. The main thread reads this and gate_seen after the
// join, so neither needs a lock.
static int gate_result = -1;
static u64 gate_seen;

static void* wait_gate(void* arg) {
    (void)arg;
    gate_result = sceKernelWaitEventFlag(gate, 0x2, 2, &gate_seen, 0);
    return 0;
}

static void mode_threads(void) {
    main_thread = scePthreadSelf();
    _sceFiberInitializeImpl(&traveller, "traveller", entry_traveller, 0, context_t, sizeof context_t, 0, 0x4508101);
    u64 returned = 0;
    code("main: run=", sceFiberRun(&traveller, 0, &returned));
    line("main: returned=", (long)returned);
    pthread t;
    code("create=", scePthreadCreate(&t, 0, run_traveller, 0, "fiber runner"));
    // The join makes sure the traveller's second run is over before t is used again for the next
    // thread.
    code("join=", scePthreadJoin(t, 0));

    sceKernelCreateEventFlag(&gate, "gate", 0x10, 0, 0);
    code("create=", scePthreadCreate(&t, 0, wait_gate, 0, "gate waiter"));
    // A single-waiter flag answers a second waiter with EPERM once the first is queued.
    u64 seen = 0;
    u32 zero = 0;
    // The pattern is still 0, so this probe for bit 0 cannot succeed, and its timeout of 0 keeps
    // it from blocking. It repeats every millisecond until the EPERM code shows that the other
    // thread is queued; setting the flag earlier could let that thread through without ever
    // blocking.
    while (sceKernelWaitEventFlag(gate, 0x1, 2, &seen, &zero) != (int)0x80020001) {
        sceKernelUsleep(1000);
    }
    print("main: waiter queued\n");
    // Bit 1 of 0x6 releases the waiter for 0x2. The additional 0x4 shows whether the waiter is
    // given the whole pattern or just the bit it asked for.
    code("main: set=", sceKernelSetEventFlag(gate, 0x6));
    code("join=", scePthreadJoin(t, 0));
    code("waiter: wait=", gate_result);
    print("waiter: seen=");
    print_hex(gate_seen);
    print("\n");
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    // args[0] is the argument count and the strings follow it, so args[2] is read only when the
    // count is at least 2.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "rwlock")) {
        mode_rwlock();
    } else if (text_equal(mode, "sema")) {
        mode_sema();
    } else if (text_equal(mode, "eventflag")) {
        mode_eventflag();
    } else if (text_equal(mode, "fiber")) {
        mode_fiber();
    } else if (text_equal(mode, "threads")) {
        mode_threads();
    } else if (text_equal(mode, "fiber_returns")) {
        mode_fiber_returns();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
