// The benchmarks count a step's instructions by single-stepping it: a block of known length counts
// as that many, the same on every run.
#include <gtest/gtest.h>

#include "instruction_count.h"

namespace instruction_count_test {

[[gnu::noinline]] void HundredNops() {
    asm volatile(".rept 100\n\tnop\n\t.endr");
}

[[gnu::noinline]] void ThreeHundredNops() {
    asm volatile(".rept 300\n\tnop\n\t.endr");
}

TEST(InstructionCount, ASteppedBlockCountsItsInstructionsOnEveryRun) {
    const double hundred = KqBench::InstructionsEach(HundredNops, 10);
    if (hundred == 0.0) {
        GTEST_SKIP() << "no single-step trap reached the process (a sandbox that keeps them)";
    }
    // The block, its call and return, and the loop around it.
    EXPECT_GE(hundred, 102.0);
    EXPECT_LE(hundred, 120.0);
    EXPECT_EQ(KqBench::InstructionsEach(HundredNops, 10), hundred);
    EXPECT_EQ(KqBench::InstructionsEach(ThreeHundredNops, 10) - hundred, 200.0);
}

TEST(InstructionCount, CountingLeavesTheThreadUnstepped) {
    KqBench::InstructionsEach(HundredNops, 1);
    std::uint64_t flags;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    EXPECT_EQ(flags & 0x100u, 0u);
}

} // namespace instruction_count_test
