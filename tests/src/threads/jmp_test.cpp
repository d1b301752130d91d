// kq_setjmp / kq_longjmp: what a jump restores, from where it may start, and its value.
#include <cstdint>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "runtime_jmp.h"

extern "C" void jmp_probe(kq_jmp_buf* buffer, uint64_t* out, void* scratch_top);

namespace jmp_test {

uint16_t X87ControlWord() {
    uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

void SetX87ControlWord(uint16_t word) {
    __asm__ volatile("fldcw %0" : : "m"(word));
}

TEST(Jump, RestoresCalleeSavedRegistersEvenFromAForeignStack) {
    kq_jmp_buf buffer{};
    uint64_t out[7] = {};
    alignas(16) static uint8_t scratch[256];
    jmp_probe(&buffer, out, scratch + 128);
    const uint64_t expected[6] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                                  0x4444444444444444, 0x5555555555555555, 0x6666666666666666};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
    EXPECT_EQ(out[6], 1u); // a jump with 0 returns 1
}

// Jumps back with `value` after changing the rounding and precision controls; returns what the
// second return of kq_setjmp gave.
__attribute__((noinline)) int JumpWith(int value, unsigned mxcsr, uint16_t control) {
    kq_jmp_buf buffer{};
    const int result = kq_setjmp(&buffer);
    if (result == 0) {
        _mm_setcsr((mxcsr & ~0x6000u) | 0x6000u | 0x8040u); // round toward zero, flush and DAZ
        SetX87ControlWord(static_cast<uint16_t>((control & ~0x0F00) | 0x0C00));
        kq_longjmp(&buffer, value);
    }
    return result;
}

TEST(Jump, ReturnsTheValueAndRestoresTheFloatingPointControls) {
    const unsigned mxcsr = _mm_getcsr();
    const uint16_t control = X87ControlWord();
    for (int value : {0, 7, -3}) {
        EXPECT_EQ(JumpWith(value, mxcsr, control), value == 0 ? 1 : value);
        EXPECT_EQ(_mm_getcsr(), mxcsr);
        EXPECT_EQ(X87ControlWord(), control);
    }
}

} // namespace jmp_test
