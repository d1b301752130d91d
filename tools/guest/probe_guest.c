// The test guest program: one behaviour per mode, chosen by its first game argument.
#include "guest.h"

// Compares the mode name with a chain of known ones and runs the match, or hello when no argument
// is given. Modes report by printing, and the exit status tells the endings apart: 0 for a mode
// that reaches the end of guest_main, 5 after the unbound calls, 99 for an unknown name. The
// return mode leaves guest_main without calling exit.
GUEST_PROC_PARAM(0x04508101);

// Console imports that nothing serves, and the data objects of the C runtime.
long sceKernelNotServed(long argument);
extern u64 sceUnservedObject;
extern u64 __stack_chk_guard;
extern int Need_sceLibcInternal;

// Served by the linked module (module_lib.c) through native bindings.
int lib_add(int a, int b);
long lib_call_unbound(void);
extern const int lib_value;
extern int lib_started;

// Pointer tables: the image carries them as relative relocations.
const char* const words[] = {"alpha", "beta", "gamma"};
static int twice(int v) {
    return 2 * v;
}
static int square(int v) {
    return v * v;
}
int (*const operations[])(int) = {twice, square};
// Volatile forces a load at run time, so the compiler can't fold the lookups in mode_relocs that
// use it. At 1 the words print in table order and operations[1] is square, called with 1 + 6 to
// give 49.
volatile int selector = 1;

// Patch targets (the tests' patch files name them by symbol).
char patch_text[16] = "original text";
const char* patch_pointer = "unpatched pointer";
// No code here refers to this string, so the attribute tells the compiler to emit it anyway.
__attribute__((used)) const char patch_target[] = "rebased pointer";

extern const char __ehdr_start[];

static void line(const char* label, long value) {
    print_line_dec(label, value);
}

static void mode_args(u64* args) {
    const long argc = (long)args[0];
    line("argc=", argc);
    for (long i = 0; i < argc; ++i) {
        print("argv=");
        print((const char*)args[1 + i]);
        print("\n");
    }
    // The word after the last argument should be null: with a count of 2, args[1] and args[2] are
    // the arguments and args[3] is tested.
    print(args[1 + argc] == 0 ? "argv end=null\n" : "argv end=set\n");
}

static void mode_relocs(void) {
    for (int i = 0; i < 3; ++i) {
        print(words[(i + selector - 1) % 3]);
        print("\n");
    }
    line("twice(21)=", operations[0](21));
    line("square(selector+6)=", operations[selector](selector + 6));
    line("canary set=", __stack_chk_guard != 0);
    line("canary low byte=", (long)(__stack_chk_guard & 0xFF));
    line("Need_sceLibcInternal=", Need_sceLibcInternal);
    char buffer[8];
    memset(buffer, 'x', 7);
    buffer[7] = '\0';
    print(buffer);
    print("\n");
}

static void mode_maps(void) {
    print("image=");
    print_hex((u64)__ehdr_start);
    print("\n");
    const long fd = raw_syscall3(2 /* open */, (long)"/proc/self/maps", 0, 0);
    char buffer[4096];
    long n;
    // A failed open skips the loop, and a read of 0 or less ends it. The buffer gets no NUL, so
    // write takes the byte count.
    while (fd >= 0 && (n = raw_syscall3(0 /* read */, fd, (long)buffer, sizeof(buffer))) > 0) {
        write(1, buffer, (unsigned long)n);
    }
    raw_syscall3(3 /* close */, fd, 0, 0);
}

static void mode_tcb(void) {
    u64 tp;
    __asm__ volatile("movq %%gs:0, %0" : "=a"(tp));
    // The block's first word must hold the block's own address; the null test has to come before
    // the read through tp.
    print(tp != 0 && *(const u64*)tp == tp ? "tcb ok\n" : "tcb bad\n");
}

void guest_main(u64* args, guest_finalizer finalizer) {
    // The count includes the program name in args[1], so args[2] is a mode only when the count is
    // at least 2.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "hello";
    if (text_equal(mode, "hello")) {
        print("guest: hello\n");
    } else if (text_equal(mode, "args")) {
        mode_args(args);
    } else if (text_equal(mode, "return")) {
        print("guest: returning\n");
        return;
    } else if (text_equal(mode, "finalizer")) {
        finalizer();
    } else if (text_equal(mode, "unbound")) {
        print("guest: bound call\n");
        line("guest: unbound returned ", sceKernelNotServed(0x1234));
        line("guest: unbound returned ", sceKernelNotServed(0x5678));
        exit(5);
    } else if (text_equal(mode, "data-trap")) {
        // Printed before the read, so the output shows this point was reached even if the read
        // ends the program.
        print("guest: reading an unbound object\n");
        line("guest: read ", (long)sceUnservedObject);
    } else if (text_equal(mode, "relocs")) {
        mode_relocs();
    } else if (text_equal(mode, "maps")) {
        mode_maps();
    } else if (text_equal(mode, "patched")) {
        print(patch_text);
        print("\n");
        print(patch_pointer);
        print("\n");
    } else if (text_equal(mode, "tcb")) {
        mode_tcb();
    } else if (text_equal(mode, "module")) {
        line("module: add=", lib_add(2, 3));
        line("module: value=", lib_value);
        line("module: started=", lib_started);
    } else if (text_equal(mode, "module-unbound")) {
        lib_call_unbound();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
