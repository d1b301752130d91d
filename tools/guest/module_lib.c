// A linked module for the test guest program: its initialiser runs before the game's entry, and
// the main program reaches its exports through native bindings.
#include "guest.h"

long sceKernelNotServed(long argument);

GUEST_EXPORT int lib_started = 0;
GUEST_EXPORT const int lib_value = 42;

GUEST_EXPORT int lib_add(int a, int b) {
    return a + b;
}

// Not a tail call, so the trap sees a return address inside this module.
GUEST_EXPORT long lib_call_unbound(void) {
    return sceKernelNotServed(0xABCD) + 1;
}

GUEST_EXPORT int module_start_unbound(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    return (int)sceKernelNotServed(0x77) + 1;
}

GUEST_EXPORT int module_start(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    print("module: initializer ran\n");
    lib_started = 1;
    return 0;
}

GUEST_EXPORT int module_start_failing(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    return 7;
}
