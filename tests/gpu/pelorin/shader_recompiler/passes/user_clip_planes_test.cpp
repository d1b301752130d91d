// User clip planes as dumps: a clip distance per enabled plane after the last position write,
// the plane buffer bound for every vertex program, and the programs left alone.
#include <gtest/gtest.h>

#include "info_collection_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace user_clip_planes_test {

using Optimization::LowerUserClipPlanes;

// Small programs with position writes are lowered by LowerUserClipPlanes and compared as dumps.
// The fixture starts as a vertex program with two planes enabled; a test changes the mask, outputs
// or stage before Lower, which finishes the program, runs the pass and verifies the result. The
// pass reads the mask and outputs from the runtime info and adds the plane buffer to the shader
// info, so a test that lowers several vertex programs has to empty that buffer list in between.
class UserClipPlanes : public InfoCollectionFixture {
protected:
    UserClipPlanes() {
        info.hw_stage = HwStage::Vertex;
        runtime.Initialize(HwStage::Vertex, SwStage::Vertex);
        runtime.hw.vs.num_outputs = 1;
        // Bits 0 and 2 are set, with a gap at 1, so a distance numbered by counting enabled planes
        // would differ from one numbered by its plane.
        runtime.hw.vs.user_clip_plane_mask = 0b000101;
    }

    /// Writes the four position components x0 .. x0 + 3 (as floats) in `block`.
    void WritePosition(int block, float x0, int components = 4) {
        // Each component gets its own constant, for example 1, 2, 3, 4 for x0 = 1, so the dump
        // shows which write a distance was computed from. Fewer than four components leave the
        // last ones unwritten.
        IREmitter ir = At(block);
        for (int i = 0; i < components; ++i) {
            ir.SetAttribute(Attribute::Position0, ir.Imm32(x0 + static_cast<float>(i)), static_cast<u32>(i));
        }
    }

    void Lower() {
        // Tests that dump the program before lowering have already called Finish, so it runs a
        // second time on the same program there.
        Finish();
        LowerUserClipPlanes(program, runtime);
        EXPECT_TRUE(VerifyProgram(program));
    }

    void ExpectPlaneBuffer() {
        // A fatal check, because the next line indexes the first entry of the list.
        ASSERT_EQ(info.buffers.size(), 1u);
        ExpectInternal(info.buffers[0], BufferType::ClipPlanes, Type::F32, false);
    }

    RuntimeInfo runtime;
};

// Each distance is the dot product of plane and position, one multiply followed by three fused
// multiply-adds: x * 1 + y * 2 + z * 3 + w * 4. A plane takes four dwords, so plane 2 is loaded
// from dword 8, and its result goes to distance 2, not 1.
TEST_F(UserClipPlanes, MaskZeroOneZeroOneGivesDistancesZeroAndTwoFromPlanesZeroAndTwo) {
    MakeBlocks(1);
    WritePosition(0, 1.0f);
    Lower();
    ExpectPlaneBuffer();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         SetAttribute Position0, #1, #0\n"
                      "         SetAttribute Position0, #2, #1\n"
                      "         SetAttribute Position0, #3, #2\n"
                      "         SetAttribute Position0, #4, #3\n"
                      "%2     = LoadBufferF32x4 #0, #0 (uses: 4)\n"
                      "%3     = CompositeExtractF32x4 %2, #0 (uses: 1)\n"
                      "%4     = FPMul32 %3, #1 (uses: 1)\n"
                      "%5     = CompositeExtractF32x4 %2, #1 (uses: 1)\n"
                      "%6     = FPFma32 %5, #2, %4 (uses: 1)\n"
                      "%7     = CompositeExtractF32x4 %2, #2 (uses: 1)\n"
                      "%8     = FPFma32 %7, #3, %6 (uses: 1)\n"
                      "%9     = CompositeExtractF32x4 %2, #3 (uses: 1)\n"
                      "%10    = FPFma32 %9, #4, %8 (uses: 1)\n"
                      "         SetAttribute ClipDistance, %10, #0\n"
                      "%11    = LoadBufferF32x4 #0, #8 (uses: 4)\n"
                      "%12    = CompositeExtractF32x4 %11, #0 (uses: 1)\n"
                      "%13    = FPMul32 %12, #1 (uses: 1)\n"
                      "%14    = CompositeExtractF32x4 %11, #1 (uses: 1)\n"
                      "%15    = FPFma32 %14, #2, %13 (uses: 1)\n"
                      "%16    = CompositeExtractF32x4 %11, #2 (uses: 1)\n"
                      "%17    = FPFma32 %16, #3, %15 (uses: 1)\n"
                      "%18    = CompositeExtractF32x4 %11, #3 (uses: 1)\n"
                      "%19    = FPFma32 %18, #4, %17 (uses: 1)\n"
                      "         SetAttribute ClipDistance, %19, #2\n"
                      "\n");
}

TEST_F(UserClipPlanes, PositionWrittenTwiceUsesTheWritesMetLastAndInsertsAfterTheLast) {
    MakeBlocks(3);
    Link(0, {1});
    Link(1, {2});
    WritePosition(0, 1.0f);
    // Only x and y are written again, so the distance has to combine 10 and 11 from this block
    // with 3 and 4 from the block before.
    WritePosition(1, 10.0f, 2);
    // This later block writes no position. It shows that the distance goes right behind the last
    // position write and not at the end of the program.
    At(2).SetAttribute(Attribute::Param0, At(2).Imm32(0.0f), 0);
    runtime.hw.vs.user_clip_plane_mask = 0b000001;
    Lower();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         SetAttribute Position0, #1, #0\n"
                      "         SetAttribute Position0, #2, #1\n"
                      "         SetAttribute Position0, #3, #2\n"
                      "         SetAttribute Position0, #4, #3\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "         SetAttribute Position0, #10, #0\n"
                      "         SetAttribute Position0, #11, #1\n"
                      "%4     = LoadBufferF32x4 #0, #0 (uses: 4)\n"
                      "%5     = CompositeExtractF32x4 %4, #0 (uses: 1)\n"
                      "%6     = FPMul32 %5, #10 (uses: 1)\n"
                      "%7     = CompositeExtractF32x4 %4, #1 (uses: 1)\n"
                      "%8     = FPFma32 %7, #11, %6 (uses: 1)\n"
                      "%9     = CompositeExtractF32x4 %4, #2 (uses: 1)\n"
                      "%10    = FPFma32 %9, #3, %8 (uses: 1)\n"
                      "%11    = CompositeExtractF32x4 %4, #3 (uses: 1)\n"
                      "%12    = FPFma32 %11, #4, %10 (uses: 1)\n"
                      "         SetAttribute ClipDistance, %12, #0\n"
                      "\n"
                      "Block $2 predecessors [$1]\n"
                      "         SetAttribute Param0, #0, #0\n"
                      "\n");
}

TEST_F(UserClipPlanes, ProgramsThatGetTheBindingButNoDistances) {
    struct Case {
        const char* name;
        u32 mask;
        Output output;
        int components;
    };
    // Each case removes one condition: no plane is enabled, the program exports a clip distance of
    // its own, or w is never written and the dot product lacks an operand. The buffer is still
    // bound in all three, so the binding does not depend on the mask.
    for (const Case& c : {Case{"mask 0", 0, Output::None, 4}, Case{"exports ClipDist1", 1, Output::ClipDist1, 4},
                          Case{"no position w", 1, Output::None, 3}}) {
        SCOPED_TRACE(c.name);
        program = Program{};
        program.info = &info;
        // The shader info outlives the program reset, and without this the buffer of the previous
        // case would still be counted.
        info.buffers.clear();
        MakeBlocks(1);
        runtime.hw.vs.user_clip_plane_mask = c.mask;
        // The export sits in the second slot of output 0, which lies within the single output the
        // fixture declares.
        runtime.hw.vs.outputs[0] = {Output::None, c.output, Output::None, Output::None};
        WritePosition(0, 1.0f, c.components);
        // The comma operator finishes the program first, so the dump taken here is comparable with
        // the one after lowering.
        const std::string before = (Finish(), Dump());
        Lower();
        ExpectPlaneBuffer();
        EXPECT_EQ(Dump(), before);
    }
}

TEST_F(UserClipPlanes, PixelAndComputeProgramsAreUntouchedAndGetNoBuffer) {
    for (const auto& [hw, sw] : {std::pair{HwStage::Fragment, SwStage::Fragment},
                                std::pair{HwStage::Compute, SwStage::Compute}}) {
        program = Program{};
        program.info = &info;
        MakeBlocks(1);
        // Both infos are switched to the new stage, so the pass sees a non-vertex program
        // whichever of them it consults.
        info.hw_stage = hw;
        runtime.Initialize(hw, sw);
        At(0).SetAttribute(Attribute::RenderTarget0, At(0).Imm32(1.0f), 0);
        const std::string before = (Finish(), Dump());
        Lower();
        EXPECT_EQ(Dump(), before);
        // The list is not cleared between the two stages, so an entry added by either one would
        // show up here.
        EXPECT_TRUE(info.buffers.empty());
    }
}

using UserClipPlanesDeathTest = UserClipPlanes;

TEST_F(UserClipPlanesDeathTest, AFullBufferListStopsNamingTheShaderAndTheBuffer) {
    for (u32 i = 0; i < BufferResourceList::capacity; ++i) {
        // The default entries are all alike, yet each takes a slot of its own; the list is full
        // after exactly its capacity.
        ASSERT_TRUE(info.buffers.TryAdd(BufferResource{}));
    }
    MakeBlocks(1);
    WritePosition(0, 1.0f);
    Finish();
    // Finish is called beforehand instead of through Lower, leaving the pass alone inside the exit
    // check. The parentheses are escaped because the message is matched as a regular expression.
    EXPECT_EXIT(LowerUserClipPlanes(program, runtime), ::testing::ExitedWithCode(23),
                "Shader 0xc0ffee: its buffer list is full \\(56 bindings\\), no room for the clip plane buffer");
}

} // namespace user_clip_planes_test
} // namespace Shader::IR::Test
