// A guest program that faults or stalls, one behaviour per mode (its first game argument).
#include "guest.h"

#define LEAF __attribute__((noinline))
#define FRAMED __attribute__((noinline, optimize("no-omit-frame-pointer")))

volatile u64 sink;
volatile u64 bad_address = 0x10; // read through a variable, so the compiler sees no null access

// No frame of its own: the report takes its return address from the top of the stack.
LEAF void fault_leaf(int kind) {
    if (kind == 0) {
        sink = *(volatile u64*)bad_address;
    } else if (kind == 1) {
        *(volatile u64*)(bad_address + 8) = 1;
    } else if (kind == 2) {
        ((void (*)(void))(bad_address + 0x20))();
    } else {
        // EXTRQ with a memory operand: undefined on every processor, and not emulated.
        __asm__ volatile(".byte 0x66, 0x0f, 0x78, 0x00, 0x08, 0x04" : : "a"(&sink) : "memory");
    }
}

FRAMED void fault_middle(int kind) {
    fault_leaf(kind);
    sink++;
}

FRAMED void fault_outer(int kind) {
    fault_middle(kind);
    sink++;
}

static u64 now_ns(void) {
    struct {
        long sec, nsec;
    } t;
    raw_syscall3(228 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, (long)&t, 0);
    return (u64)t.sec * 1000000000u + (u64)t.nsec;
}

FRAMED void stall_spin(u64 until) {
    while (now_ns() < until) {
        sink++;
    }
}

FRAMED void stall_outer(u64 seconds) {
    stall_spin(now_ns() + seconds * 1000000000u);
    sink++;
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "read")) {
        fault_outer(0);
    } else if (text_equal(mode, "write")) {
        fault_outer(1);
    } else if (text_equal(mode, "execute")) {
        fault_outer(2);
    } else if (text_equal(mode, "extrq-memory")) {
        fault_outer(3);
    } else if (text_equal(mode, "read-late")) {
        stall_outer(2); // the preloaded loader loops have stopped by then
        fault_outer(0);
    } else if (text_equal(mode, "stall")) {
        stall_outer(3);
        print("guest: stalled\n");
        exit(0);
    }
    print("guest: unknown mode or no fault\n");
    exit(99);
}
