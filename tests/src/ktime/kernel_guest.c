// Test guest program for the kernel time, miscellany and clock exports: one behaviour per mode,
// chosen by its first game argument.
#include "guest.h"

// Runs one group of kernel calls, picked by the first game argument, and prints every outcome as a
// labelled line for the host test to match as text. guest_main compares the argument with the
// known modes and ends with status 0 once a mode returns, or 99 for an unknown one. The exit and
// debug modes end inside the call itself, with the status the host test expects.
GUEST_PROC_PARAM(0x04508101);

struct timezone_ {
    int minuteswest;
    int dsttime;
};
struct timespec_ {
    long sec;
    long nsec;
};

int sceKernelGettimezone(struct timezone_* tz);
int gettimeofday(void* tv, struct timezone_* tz); // libkernel's, by its own import name
int sceKernelIsNeoMode(void);
int sceKernelClockGettime(u32 id, struct timespec_* ts);
int nanosleep(const struct timespec_* rq, struct timespec_* rem);
u64 sceKernelGetProcessTimeCounter(void);
int sceRtcGetCurrentTick(u64* tick);
int sceRtcFormatRFC2822LocalTime(char* out, const u64* tick);
int sysctl(const int* mib, u32 count, void* old, u64* oldlen, const void* new_value, u64 newlen);
void _exit(int status) __attribute__((noreturn));
void sceKernelDebugRaiseException(u32 code, u64 argument) __attribute__((noreturn));

static void line(const char* label, long value) {
    print_line_dec(label, value);
}

static void mode_zone(void) {
    // 99 is a mark that the calls must overwrite; a call that returns 0 without writing would show
    // up as 99 in the output.
    struct timezone_ tz = {99, 99};
    line("sceKernelGettimezone=", sceKernelGettimezone(&tz));
    line("minuteswest=", tz.minuteswest);
    line("dsttime=", tz.dsttime);
    tz.minuteswest = 99;
    line("gettimeofday=", gettimeofday(0, &tz));
    line("minuteswest=", tz.minuteswest);
    u64 tick = 0;
    char text[40];
    line("sceRtcGetCurrentTick=", sceRtcGetCurrentTick(&tick));
    line("sceRtcFormatRFC2822LocalTime=", sceRtcFormatRFC2822LocalTime(text, &tick));
    print("text=");
    print(text);
    print("\n");
}

static void mode_clock(void) {
    struct timespec_ ts = {0, 0};
    print("bad clock=");
    // The cast to u32 keeps the negative int from being sign-extended: the code prints as
    // 0x0000000080020016, without leading f digits.
    print_hex((u32)sceKernelClockGettime(3, &ts));
    print("\n");
    const struct timespec_ rq = {0, 30000000};
    const u64 before = sceKernelGetProcessTimeCounter();
    line("nanosleep=", nanosleep(&rq, 0));
    const u64 slept = sceKernelGetProcessTimeCounter() - before;
    // Compares the counter difference directly with the 30000000 ns request, so one counter step
    // is taken as one nanosecond.
    print(slept >= 30000000 ? "slept enough\n" : "woke early\n");
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    // args[0] holds the argument count and the strings follow it, so args[2] is the second string
    // and may be read only when the count is above 1.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "zone")) {
        mode_zone();
    } else if (text_equal(mode, "clock")) {
        mode_clock();
    } else if (text_equal(mode, "neo")) {
        line("neo=", sceKernelIsNeoMode());
    } else if (text_equal(mode, "exit")) {
        print("guest: _exit\n");
        _exit(7);
    } else if (text_equal(mode, "debug")) {
        sceKernelDebugRaiseException(0xdead, 0x123456789);
    } else if (text_equal(mode, "sysctl")) {
        const int mib[2] = {1, 2};
        u64 length = 8;
        char old[8];
        sysctl(mib, 2, old, &length, 0, 0);
        print("guest: sysctl returned\n");
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
