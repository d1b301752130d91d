// The llc-compiled and hand-assembled dispatch programs, recorded inline.
#include <gtest/gtest.h>

#include "llc_dispatch_fixture.h"

namespace LlcDispatchTest {
namespace llc_dispatch_test {

class LlcDispatch : public LlcDispatchFixture {};

TEST_P(LlcDispatch, EveryWordEqualsTheReference) {
    CheckEveryWord();
}

INSTANTIATE_TEST_SUITE_P(Programs, LlcDispatch, ::testing::ValuesIn(Cases()), CaseName);

// llc spills through a scratch descriptor it builds by adding the wave's scratch offset to the
// base it loads: a descriptor the program computes cannot be bound, and the dispatch stops with
// the report naming the shader, its scratch descriptor and scratch-enable bit instead of running
// with a wrong one.
class LlcDispatchRefusal : public LlcDispatchFixture {};

TEST_F(LlcDispatchRefusal, AScratchDescriptorMadeByAddingTheWaveOffsetStopsNamingTheShaderAndItsScratch) {
    // The rasterizer runs threads: the child starts afresh rather than forking them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Run(llc_scratch_spill, Input(), Fill, 64), ::testing::ExitedWithCode(23),
                "Shader cs_0x[0-9a-f]+: Scratch descriptor computed by the program \\(a dword made by IAdd32\\), "
                "not read from constant memory: the program's scratch-enable bit is set, its wave offset in s9, and "
                "scratch memory is not supported");
}

} // namespace llc_dispatch_test
} // namespace LlcDispatchTest
