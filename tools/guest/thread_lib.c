// The C-library-like linked module of thread_guest.c: its initialiser runs before the game's
// entry, notes the thread it ran on and registers an exit handler, as a C library does.
#include "guest.h"

typedef struct guest_thread* pthread;
pthread scePthreadSelf(void);
int atexit(void (*handler)(void));

GUEST_EXPORT pthread lib_init_thread = 0;
GUEST_EXPORT int lib_init_saw_main = 0;

// Module TLS (id 2): 4 ints, the second is 8.
GUEST_EXPORT __thread int lib_tls[4] = {7, 8, 9, 10};

static void lib_handler(void) {
    print("handler of the module\n");
}

GUEST_EXPORT int module_start(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    u64 tp;
    __asm__ volatile("movq %%gs:0, %0" : "=a"(tp));
    lib_init_thread = scePthreadSelf();
    lib_init_saw_main = tp != 0 && ((const u64*)tp)[2] == (u64)lib_init_thread;
    atexit(lib_handler);
    return 0;
}
