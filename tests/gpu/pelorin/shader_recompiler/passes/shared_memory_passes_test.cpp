// Workgroup memory typing and placement as dumps: 16-bit accesses become 32-bit ones (stores as
// an atomic AND and OR of the dword), 64-bit loads and stores split unless a 64-bit atomic keeps
// them, the memory moves to a storage buffer when the host cannot hold it, addressed in units
// of each access's width; compute programs only.
#include <gtest/gtest.h>

#include "info_collection_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace shared_memory_passes_test {

using Optimization::CalculateSharedMemoryTypes;
using Optimization::CalculateSpecialSharedAtomicTypes;
using Optimization::SharedMemorySimplifyPass;
using Optimization::SharedMemoryToStoragePass;

// Each test builds a small program through the emitter, runs the passes over it and checks both
// the IR dump and the buffer list, since memory that moves shows up as a new entry in
// `info.buffers`. The fixture's defaults describe a compute shader whose 4096 bytes fit the host's
// limit of 32768, so a test that wants the move must raise the size or use accesses that force it.
// `info`, `program` and `profile` are shared with the base fixture, and tests adjust them and
// `runtime` before the passes run. `RunPasses` finishes the program itself; tests that call a pass
// directly must call `Finish` first.
class SharedMemoryPasses : public InfoCollectionFixture {
protected:
    SharedMemoryPasses() {
        info.hw_stage = HwStage::Compute;
        runtime.Initialize(HwStage::Compute, SwStage::Compute);
        runtime.hw.cs.workgroup_size = {64, 1, 1};
        runtime.hw.cs.shared_memory_size = 4096;
        profile.max_shared_memory_size = 32768;
        MakeBlocks(1);
    }

    /// Both passes in the driver's order, then dead-code elimination for a readable dump.
    void RunPasses() {
        // Some tests have already finished the program to dump it or run a pass, so this may be
        // the second call on the same program.
        Finish();
        // Simplification goes first because it settles the access widths, and the storage pass
        // derives its address shifts from those widths.
        SharedMemorySimplifyPass(program, profile);
        SharedMemoryToStoragePass(program, runtime, profile);
        Optimization::DeadCodeEliminationPass(program);
        EXPECT_TRUE(VerifyProgram(program));
    }

    /// A store of `value` to an unrelated buffer, so that dead-code elimination keeps it.
    static void Keep(IREmitter& ir, const U32& value) {
        // Handle 7 prints as `#7`, which keeps this store distinct in the dumps from the moved
        // workgroup memory, whose buffer is `#0`.
        ir.StoreBufferU32(1, ir.Imm32(7u), ir.Imm32(0u), value, {});
    }

    RuntimeInfo runtime;
};

TEST_F(SharedMemoryPasses, ThirtyTwoBitAccessesThatFitStayWorkgroupMemory) {
    IREmitter ir = At(0);
    const U32 value{ir.LoadShared(32, false, ir.GetVectorReg(VectorReg::V0))};
    ir.WriteShared(32, ir.IAdd(value, ir.Imm32(1u)), ir.Imm32(8u));
    Keep(ir, U32{ir.SharedAtomicIAdd(ir.Imm32(12u), ir.Imm32(1u))});
    // The comma expression finishes the program before dumping it, so the later comparison shows
    // only what the passes did. Dead-code elimination also has nothing to remove: each value is
    // used or belongs to an access with an effect.
    const std::string before = (Finish(), Dump());
    RunPasses();
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(info.buffers.empty());
}

TEST_F(SharedMemoryPasses, SixteenBitStoreAtByteSixBecomesAtomicsOnTheDwordAtFour) {
    IREmitter ir = At(0);
    // Byte 6 lies in the upper half of the dword at 4: 6 & 2 = 2, times 8 gives a shift of 16, and
    // 6 & ~3 = 4 gives the dword. The AND mask is ~(0xFFFF << 16) = 0x0000FFFF, which clears only
    // that half before the OR fills it. Atomics are needed because another invocation may be
    // writing the other half of the same dword, and a plain read and write back could lose its
    // value.
    ir.WriteShared(16, ir.UConvert(16, ir.GetVectorReg(VectorReg::V0)), ir.Imm32(6u));
    Keep(ir, U32{ir.UConvert(32, U16{ir.LoadShared(16, false, ir.Imm32(6u))})});
    RunPasses();
    // Operations on immediates such as `#6, #2` stay unfolded because `RunPasses` has no constant
    // folding. The two atomics survive with no uses because they write memory.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                      "%3     = ConvertU16U32 %2 (uses: 1)\n"
                      "%4     = ConvertU32U16 %3 (uses: 1)\n"
                      "%5     = BitwiseAnd32 #6, #2 (uses: 1)\n"
                      "%6     = IMul32 %5, #8 (uses: 2)\n"
                      "%7     = BitwiseAnd32 #6, #4294967292 (uses: 2)\n"
                      "%8     = ShiftLeftLogical32 #65535, %6 (uses: 1)\n"
                      "%9     = BitwiseNot32 %8 (uses: 1)\n"
                      "%10    = SharedAtomicAnd32 %7, %9 (uses: 0)\n"
                      "%11    = ShiftLeftLogical32 %4, %6 (uses: 1)\n"
                      "%12    = SharedAtomicOr32 %7, %11 (uses: 0)\n"
                      "%13    = BitwiseAnd32 #6, #4294967292 (uses: 1)\n"
                      "%14    = LoadSharedU32 %13 (uses: 1)\n"
                      "%15    = BitwiseAnd32 #6, #2 (uses: 1)\n"
                      "%16    = IMul32 %15, #8 (uses: 1)\n"
                      "%17    = BitFieldUExtract %14, %16, #16 (uses: 1)\n"
                      "%18    = ConvertU16U32 %17 (uses: 1)\n"
                      "%19    = ConvertU32U16 %18 (uses: 1)\n"
                      "         StoreBufferU32 #7, #0, %19\n"
                      "\n");
    EXPECT_TRUE(info.buffers.empty());
}

TEST_F(SharedMemoryPasses, SixtyFourBitAtomicKeepsSixtyFourBitAccessesAndMovesToTheBuffer) {
    IREmitter ir = At(0);
    // In workgroup 2 this load is at byte 2 * 4096 + 8 = 8200, which the shift by 3 turns into
    // 64-bit element 1025.
    const U64 wide{ir.LoadShared(64, false, ir.Imm32(8u))};
    ir.WriteShared(64, wide, ir.Imm32(16u));
    // This 32-bit store shares the buffer but counts in dwords: in workgroup 2, byte 8196 shifted
    // by 2 is element 2049.
    ir.WriteShared(32, ir.Imm32(5u), ir.Imm32(4u));
    // This atomic is what keeps the load and store above at 64 bits. The 4096 bytes would fit the
    // host, so the move comes from the access types and not from the size.
    const U64 old{ir.SharedAtomicIAdd(ir.Imm32(24u), ir.Imm64(u64{1}))};
    Keep(ir, U32{ir.CompositeExtract(ir.UnpackUint2x32(old), 0)});
    Finish();
    EXPECT_EQ(CalculateSpecialSharedAtomicTypes(program), Type::U64);
    SharedMemorySimplifyPass(program, profile);
    EXPECT_EQ(CalculateSharedMemoryTypes(program), Type::U32 | Type::U64);
    // Simplification runs a second time here and must leave the kept 64-bit accesses alone.
    RunPasses();
    // An assertion, because the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(info.buffers.size(), 1u);
    ExpectInternal(info.buffers[0], BufferType::SharedMemory, Type::U32 | Type::U64, true);
    // Workgroup w starts at byte 4096 w; each address is in units of its access's width.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                      "%3     = IMul32 %2, #4096 (uses: 1)\n"
                      "%4     = IAdd32 %3, #8 (uses: 1)\n"
                      "%5     = ShiftRightLogical32 %4, #3 (uses: 1)\n"
                      "%6     = LoadBufferU64 #0, %5 (uses: 1)\n"
                      "%7     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                      "%8     = IMul32 %7, #4096 (uses: 1)\n"
                      "%9     = IAdd32 %8, #16 (uses: 1)\n"
                      "%10    = ShiftRightLogical32 %9, #3 (uses: 1)\n"
                      "         StoreBufferU64 #0, %10, %6\n"
                      "%11    = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                      "%12    = IMul32 %11, #4096 (uses: 1)\n"
                      "%13    = IAdd32 %12, #4 (uses: 1)\n"
                      "%14    = ShiftRightLogical32 %13, #2 (uses: 1)\n"
                      "         StoreBufferU32 #0, %14, #5\n"
                      "%15    = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                      "%16    = IMul32 %15, #4096 (uses: 1)\n"
                      "%17    = IAdd32 %16, #24 (uses: 1)\n"
                      "%18    = ShiftRightLogical32 %17, #3 (uses: 1)\n"
                      "%19    = BufferAtomicIAdd64 #0, %18, #1 (uses: 1)\n"
                      "%20    = UnpackUint2x32 %19 (uses: 1)\n"
                      "%21    = CompositeExtractU32x2 %20, #0 (uses: 1)\n"
                      "         StoreBufferU32 #7, #0, %21\n"
                      "\n");
}

TEST_F(SharedMemoryPasses, SixtyFourBitAccessesWithoutSixtyFourBitAtomicsSplitIntoDwords) {
    IREmitter ir = At(0);
    ir.WriteShared(64, ir.LoadShared(64, false, ir.Imm32(8u)), ir.Imm32(16u));
    RunPasses();
    // With only dword accesses left, the memory has a single type and can stay where it is.
    EXPECT_EQ(CalculateSharedMemoryTypes(program), Type::U32);
    EXPECT_TRUE(info.buffers.empty());
    // The low dword is at the given address and the high one at +4, for both the load and the
    // store. The pack followed by an unpack remains because no pass here folds the pair.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = LoadSharedU32 #8 (uses: 1)\n"
                      "%3     = IAdd32 #8, #4 (uses: 1)\n"
                      "%4     = LoadSharedU32 %3 (uses: 1)\n"
                      "%5     = CompositeConstructU32x2 %2, %4 (uses: 1)\n"
                      "%6     = PackUint2x32 %5 (uses: 1)\n"
                      "%7     = UnpackUint2x32 %6 (uses: 2)\n"
                      "%8     = CompositeExtractU32x2 %7, #0 (uses: 1)\n"
                      "%9     = CompositeExtractU32x2 %7, #1 (uses: 1)\n"
                      "         WriteSharedU32 #16, %8\n"
                      "%10    = IAdd32 #16, #4 (uses: 1)\n"
                      "         WriteSharedU32 %10, %9\n"
                      "\n");
}

TEST_F(SharedMemoryPasses, OneTypeLargerThanTheHostsMaximumMovesToTheBuffer) {
    // Twice the host's limit, so size alone forces the move even though every access is 32-bit.
    runtime.hw.cs.shared_memory_size = 65536;
    IREmitter ir = At(0);
    Keep(ir, U32{ir.LoadShared(32, false, ir.Imm32(12u))});
    RunPasses();
    ASSERT_EQ(info.buffers.size(), 1u);
    ExpectInternal(info.buffers[0], BufferType::SharedMemory, Type::U32, true);
    EXPECT_NE(Dump().find("IMul32 %"), std::string::npos);
    EXPECT_NE(Dump().find(", #65536"), std::string::npos);
}

TEST_F(SharedMemoryPasses, NonComputeStagesAreNeverChanged) {
    for (const auto& [hw, sw] : {std::pair{HwStage::Fragment, SwStage::Fragment},
                                std::pair{HwStage::Vertex, SwStage::Vertex},
                                std::pair{HwStage::Hull, SwStage::TessellationControl}}) {
        // Each stage needs a fresh program, and the assignment also replaces the `info` pointer,
        // so it is set again before any blocks are made.
        program = Program{};
        program.info = &info;
        MakeBlocks(1);
        info.hw_stage = hw;
        runtime.Initialize(hw, sw);
        IREmitter ir = At(0);
        // These are accesses that simplification rewrites in a compute program, so an unchanged
        // dump shows that the stage check is what stops it.
        ir.WriteShared(16, ir.UConvert(16, ir.GetVectorReg(VectorReg::V0)), ir.Imm32(6u));
        ir.WriteShared(64, ir.LoadShared(64, false, ir.Imm32(8u)), ir.Imm32(16u));
        Finish();
        const std::string before = Dump();
        EXPECT_FALSE(SharedMemorySimplifyPass(program, profile));
        EXPECT_FALSE(SharedMemoryToStoragePass(program, runtime, profile));
        EXPECT_EQ(Dump(), before);
        EXPECT_TRUE(info.buffers.empty());
    }
}

using SharedMemoryPassesDeathTest = SharedMemoryPasses;

TEST_F(SharedMemoryPassesDeathTest, AFullBufferListStopsNamingTheShaderAndTheBuffer) {
    // Filling every slot first makes the storage pass fail when it tries to add its own buffer.
    for (u32 i = 0; i < BufferResourceList::capacity; ++i) {
        ASSERT_TRUE(info.buffers.TryAdd(BufferResource{}));
    }
    runtime.hw.cs.shared_memory_size = 65536;
    IREmitter ir = At(0);
    Keep(ir, U32{ir.LoadShared(32, false, ir.Imm32(12u))});
    Finish();
    // The statement runs in a child process, so the pass can exit without ending the test run. The
    // message is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(SharedMemoryToStoragePass(program, runtime, profile), ::testing::ExitedWithCode(23),
                "Shader 0xc0ffee: its buffer list is full \\(56 bindings\\), no room for the shared memory buffer");
}

TEST_F(SharedMemoryPassesDeathTest, ASixtyFourBitIncrementInTheBufferStops) {
    // The size sends the memory to the buffer, where the pass has no case for a 64-bit increment
    // and stops.
    runtime.hw.cs.shared_memory_size = 65536;
    IREmitter ir = At(0);
    (void)ir.SharedAtomicInc<U64>(ir.Imm32(8u));
    Finish();
    EXPECT_EXIT(SharedMemoryToStoragePass(program, runtime, profile), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

TEST_F(SharedMemoryPasses, MemoryThatLeavesNoRoomForTheWave64ScratchMovesWhenTheProgramHasBallots) {
    // A 64-wide wave then spans eight subgroups, so a ballot has to be combined across them
    // through scratch space in workgroup memory.
    profile.subgroup_size = 8;
    // Exactly at the limit: the program's own memory still fits, but any scratch added to it does
    // not.
    runtime.hw.cs.shared_memory_size = profile.max_shared_memory_size;
    for (const bool ballot : {false, true}) {
        SCOPED_TRACE(ballot);
        // Without this reset, the second round would start with the first round's buffers and
        // blocks.
        info.buffers = {};
        program.blocks.clear();
        MakeBlocks(1);
        IREmitter ir = At(0);
        const U32 value{ir.LoadShared(32, false, ir.Imm32(0u))};
        // The ballot tests the loaded value, so both rounds contain the same load and differ only
        // in the ballot.
        Keep(ir, ballot ? U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.INotEqual(value, ir.Imm32(0u)))), 0)}
                        : value);
        RunPasses();
        EXPECT_EQ(info.buffers.size(), ballot ? 1u : 0u);
    }
}

} // namespace shared_memory_passes_test
} // namespace Shader::IR::Test
