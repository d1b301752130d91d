// The register-saving jump pair: guest thread exit returns through it to the thread's body, and
// guarded reads of guest memory resume through it after a fault.
#pragma once

#include <cstdint>

// 256 bytes: words 0-7 rbx, rbp, rdi, rsi, r12, r13, r14, r15; word 8 the caller's stack pointer
// after the return; word 9 the return address; bytes 80-239 xmm6 to xmm15; MXCSR (32 bits) at
// byte 240 and the x87 control word (16 bits) at byte 244.
struct alignas(16) kq_jmp_buf {
    uint64_t words[32];
};
static_assert(sizeof(kq_jmp_buf) == 256);

extern "C" {
// Saves the registers into `buffer` and returns 0; returns again with the value given to
// kq_longjmp. Like setjmp, a local changed between the two returns must be volatile.
int kq_setjmp(kq_jmp_buf* buffer) __attribute__((returns_twice));

// Restores the registers saved in `buffer` and makes its kq_setjmp return `value` (0 becomes 1).
// Only up the same thread's stack, to a frame that is still live; the frames in between are left
// without any cleanup. Needs no valid stack of its own, so a fault handler may enter it with any
// stack pointer (rdi = buffer, rsi = value).
[[noreturn]] void kq_longjmp(kq_jmp_buf* buffer, int value);
}
