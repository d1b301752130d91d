// Test guest program for threads, synchronisation and the C runtime support: one behaviour per
// mode, chosen by its first game argument. Linked with thread_lib.c.
#include "guest.h"

// Runs one experiment per process and reports what it sees as labelled lines of output. guest_main
// selects a mode function by text, and the thread entry functions hand their findings back through
// the value that the join collects. The TLS helpers read the thread pointer directly, so a thread
// can inspect its own block without the compiler's TLS access. The gate variables are shared
// between mode_codes and its detached waiter under one mutex. The init and atexit modes rely on
// work the linked module did before guest_main started.
GUEST_PROC_PARAM(0x05050031);

typedef struct guest_thread* pthread;
typedef void* (*thread_entry)(void*);

pthread scePthreadSelf(void);
int scePthreadCreate(pthread* out, void* attr, thread_entry entry, void* arg, const char* name);
int scePthreadJoin(pthread thread, void** result);
int scePthreadDetach(pthread thread);
int scePthreadRename(pthread thread, const char* name);
void scePthreadExit(void* value) __attribute__((noreturn));
int pthread_join(pthread thread, void** result);
int scePthreadMutexLock(u64* mutex);
int scePthreadMutexUnlock(u64* mutex);
int scePthreadCondWait(u64* cond, u64* mutex);
int scePthreadCondSignal(u64* cond);
int atexit(void (*handler)(void));
int __cxa_guard_acquire(u64* guard);
void __cxa_guard_release(u64* guard);
void* __tls_get_addr(const u64* index);

// From the linked module.
extern pthread lib_init_thread;
extern int lib_init_saw_main;

// The main program's static TLS: 32 bytes aligned to 16, so the block is exactly the image.
GUEST_EXPORT __thread char tls_image[32] __attribute__((aligned(16))) = "guest TLS image";

static void line(const char* label, long value) {
    print_line_dec(label, value);
}

static void code(const char* label, int value) {
    print_line_hex(label, (u32)value);
}

static u64* thread_pointer(void) {
    u64 tp;
    __asm__ volatile("movq %%gs:0, %0" : "=a"(tp));
    return (u64*)tp;
}

static char* my_tls(void) {
    // Static TLS on x86-64 ends at the thread pointer, so the 32-byte image starts 32 bytes below
    // it. The constant has to follow any change to the size or alignment of tls_image.
    return (char*)thread_pointer() - 32;
}

// What a thread finds through its thread pointer: 1 when all of it holds.
static int tcb_sound(void) {
    const u64* tcb = thread_pointer();
    // Word 0 must point to the block itself and word 2, at byte 16, must hold the thread's own
    // handle. The null test comes first because the others dereference the pointer. The text
    // matches only until the thread overwrites its copy.
    return tcb != 0 && tcb[0] == (u64)tcb && tcb[2] == (u64)scePthreadSelf() && text_equal(my_tls(), "guest TLS image");
}

// Kept out of line so that the thread ends from a call below its entry function, not from the
// entry itself.
__attribute__((noinline)) static void leave_from_nested_call(long value) {
    scePthreadExit((void*)value);
}

// A non-null argument ends the thread through scePthreadExit with 42; a null one makes it return
// 7. The join should deliver either value the same way.
static void* tls_thread(void* arg) {
    line("thread: tcb sound=", tcb_sound());
    char* mine = my_tls();
    const char* text = "changed by thread";
    int i = 0;
    // Writes 17 characters and a terminator, 18 bytes of the 32 in this thread's block. The
    // soundness check has to run before this, since it compares against the initial text.
    for (; text[i] != '\0'; ++i) {
        mine[i] = text[i];
    }
    mine[i] = '\0';
    if (arg != 0) {
        leave_from_nested_call(42);
    }
    return (void*)7;
}

static void mode_tls(void) {
    line("main: tcb sound=", tcb_sound());
    pthread t = 0;
    void* result = 0;
    code("create=", scePthreadCreate(&t, 0, tls_thread, (void*)1, "tls thread"));
    code("join=", scePthreadJoin(t, &result));
    line("result=", (long)result);
    // Printed after the join, when the thread has finished its writes, so an unchanged text shows
    // that the two blocks are separate.
    print("main: own copy holds ");
    print(my_tls());
    print("\n");
}

static u64 gate_mutex = 0; // the console's static initialiser
static u64 gate_cond = 0;
// Read and written under gate_mutex, and only ever goes from 0 to 1.
static int gate_open = 0;

static void* gate_thread(void* arg) {
    (void)arg;
    scePthreadMutexLock(&gate_mutex);
    // The condition is tested again after each wake-up, because a wait may return without a
    // signal. If the gate is already open, the thread never waits.
    while (!gate_open) {
        scePthreadCondWait(&gate_cond, &gate_mutex);
    }
    scePthreadMutexUnlock(&gate_mutex);
    return (void*)5;
}

static void mode_codes(void) {
    pthread t = 0;
    void* result = 0;
    code("create=", scePthreadCreate(&t, 0, tls_thread, 0, "short lived"));
    code("join=", scePthreadJoin(t, &result));
    line("result=", (long)result);
    // The handle has already been joined, so this and the next line print how each naming of the
    // call answers for a finished thread.
    code("join again=", scePthreadJoin(t, &result));
    code("posix join again=", pthread_join(t, &result));
    // A thread cannot wait for its own end, so this has to come back with an error for the mode to
    // go on.
    code("join main=", scePthreadJoin(scePthreadSelf(), 0));

    pthread waiter = 0;
    // The waiter cannot finish while gate_open is 0, so the rename and detach calls below act on a
    // thread that is still alive.
    code("create waiter=", scePthreadCreate(&waiter, 0, gate_thread, 0, "gate"));
    code("rename=", scePthreadRename(waiter, "a name longer than the host keeps"));
    code("detach=", scePthreadDetach(waiter));
    code("detach again=", scePthreadDetach(waiter));
    code("join detached=", scePthreadJoin(waiter, 0));
    code("lock=", scePthreadMutexLock(&gate_mutex));
    // Only one unlock follows, so the second lock must be refused and not counted; otherwise the
    // waiter would never get the mutex.
    code("relock=", scePthreadMutexLock(&gate_mutex));
    // Set while the mutex is held and before the signal, so the waiter either sees 1 before it
    // waits or is already waiting when the signal comes.
    gate_open = 1;
    code("signal=", scePthreadCondSignal(&gate_cond));
    code("unlock=", scePthreadMutexUnlock(&gate_mutex));
}

static void mode_init(void) {
    // Compares the handle stored by module_start with the current one, which gives 1 when the
    // initialiser ran on the main thread.
    line("init ran on this thread=", lib_init_thread == scePthreadSelf());
    line("init saw its thread pointer=", lib_init_saw_main);
}

static void print_f(void) {
    print("handler f\n");
}
static void print_g(void) {
    print("handler g\n");
}

static void mode_atexit(void) {
    atexit(print_f);
    atexit(print_g);
    // Exit handlers run in reverse order of registration: print_g, print_f, then the module's
    // handler, which was registered before the entry. The status is 3, and guest_main's own exit
    // is not reached.
    exit(3);
}

static u64 guard = 0;

static void mode_guard(void) {
    // A zero guard marks an uninitialised object, so this returns 1 and leaves the initialisation
    // open, as no release follows.
    line("first acquire=", __cxa_guard_acquire(&guard));
    // Initialising the same object again from inside its own initialisation.
    line("second acquire=", __cxa_guard_acquire(&guard));
}

static void* module_tls_thread(void* arg) {
    // The pair is module id and byte offset: offset 4 in module 2 is the second int of lib_tls,
    // initially 8.
    const u64 index[2] = {2, 4};
    const int* value = __tls_get_addr(index);
    line("thread: module TLS=", *value);
    // Compares addresses only. The result is 0 when this thread got a block of its own.
    return (void*)(long)(value == (const int*)arg);
}

static void mode_module_tls(void) {
    const u64 index[2] = {2, 4};
    int* value = __tls_get_addr(index);
    line("main: module TLS=", *value);
    *value = 99;
    line("main: same block=", value == __tls_get_addr(index));
    pthread t = 0;
    void* same = 0;
    // Main has already stored 99 in its block, so a thread that prints 8 was given a fresh copy of
    // the image.
    scePthreadCreate(&t, 0, module_tls_thread, value, 0);
    scePthreadJoin(t, &same);
    line("thread shared main's block=", (long)same);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    // args[0] is a count that includes the entry before the game arguments, so the first game
    // argument is args[2] and exists only when the count exceeds 1.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "tls")) {
        mode_tls();
    } else if (text_equal(mode, "codes")) {
        mode_codes();
    } else if (text_equal(mode, "init")) {
        mode_init();
    } else if (text_equal(mode, "atexit")) {
        mode_atexit();
    } else if (text_equal(mode, "guard")) {
        mode_guard();
    } else if (text_equal(mode, "main-exit")) {
        // Ends only the main thread and does not return, so the exit at the bottom is skipped in
        // this mode.
        scePthreadExit(0);
    } else if (text_equal(mode, "module-tls")) {
        mode_module_tls();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
