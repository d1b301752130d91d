// Hardware intrinsics: the class test for every mask, immediate or known only at run time, over
// the special values against the host's classification; the masked lane count against a count
// of the lanes below; the ancillary fields as dumps, and the stop on a field outside them.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "float_references.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace hardware_intrinsics_test {

using Optimization::LowerHardwareIntrinsics;

class HardwareIntrinsics : public PassFixture {
protected:
    // Finishes the block itself, so callers emit their whole program first. The pass must report a
    // change, hence each caller needs at least one intrinsic to lower.
    void Lower() {
        Finish();
        EXPECT_TRUE(LowerHardwareIntrinsics(program));
        EXPECT_TRUE(VerifyProgram(program));
    }

    bool Has(Opcode op) const {
        for (const Inst& inst : *B(0)) {
            if (inst.GetOpcode() == op) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(HardwareIntrinsics, ClassTestOfEveryImmediateMaskMatchesTheHostClassification) {
    // The class bits run from 0 to 9, so 1024 masks cover every combination, including the empty
    // mask, which must match nothing.
    for (u32 mask = 0; mask < 1024; ++mask) {
        SCOPED_TRACE(mask);
        program = Program{};
        MakeBlocks(1);
        IREmitter ir = At(0);
        const U1 in_class = ir.FPCmpClass32(ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0)), ir.Imm32(mask));
        // The select turns the one-bit result into 1 or 0, since a register holds a 32-bit value.
        ir.SetVectorReg(VectorReg::V1, U32{ir.Select(in_class, ir.Imm32(1u), ir.Imm32(0u))});
        Lower();
        ASSERT_FALSE(Has(Opcode::FPCmpClass32));
        Wave wave;
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            // The 20 special values repeat to fill the wave; the check below reads the first 20
            // lanes, where each value appears once.
            wave.vgpr[0][lane] = SpecialFloats[lane % SpecialFloats.size()];
        }
        Evaluator{wave}.Run(*B(0));
        for (u32 lane = 0; lane < SpecialFloats.size(); ++lane) {
            // Lane 13 holds 0xFF800000, negative infinity, whose class bit is 1 << 2: mask 4 must
            // give 1 there and mask 3 must give 0.
            ASSERT_EQ(wave.vgpr[1][lane], (mask & ClassBit(SpecialFloats[lane])) != 0 ? 1u : 0u)
                << std::hex << "value 0x" << SpecialFloats[lane];
        }
    }
}

TEST_F(HardwareIntrinsics, ClassTestOfAMaskKnownOnlyAtRunTimeMatchesForEveryMask) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U1 in_class =
        ir.FPCmpClass32(ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0)), ir.GetVectorReg(VectorReg::V1));
    ir.SetVectorReg(VectorReg::V2, U32{ir.Select(in_class, ir.Imm32(1u), ir.Imm32(0u))});
    Lower();
    ASSERT_FALSE(Has(Opcode::FPCmpClass32));
    // Every (value, mask) pair once, 64 pairs per wave.
    const u32 pairs = static_cast<u32>(SpecialFloats.size()) * 1024;
    // 20 values times 1024 masks make 20480 pairs, exactly 320 waves, so no lane runs past the
    // last pair. This holds for any table size, as 1024 is a multiple of 64.
    for (u32 base = 0; base < pairs; base += WaveSize) {
        Wave wave;
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            const u32 pair = base + lane;
            // The remainder picks the value and the quotient the mask: the last pair, 20479, gives
            // value 19 with mask 1023.
            wave.vgpr[0][lane] = SpecialFloats[pair % SpecialFloats.size()];
            wave.vgpr[1][lane] = pair / static_cast<u32>(SpecialFloats.size());
        }
        Evaluator{wave}.Run(*B(0));
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            // The inputs can be read back after the run because the program writes V2 alone.
            const u32 value = wave.vgpr[0][lane];
            const u32 mask = wave.vgpr[1][lane];
            ASSERT_EQ(wave.vgpr[2][lane], (mask & ClassBit(value)) != 0 ? 1u : 0u)
                << std::hex << "value 0x" << value << " mask 0x" << mask;
        }
    }
}

TEST_F(HardwareIntrinsics, MaskedBitCountCountsTheLanesBelowInItsHalf) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 mask = ir.GetVectorReg(VectorReg::V0);
    const U32 addend = ir.GetVectorReg(VectorReg::V1);
    // The last argument selects the half: false counts against the low word of the lane mask, true
    // against the high word.
    ir.SetVectorReg(VectorReg::V2, ir.MaskedBitCount(mask, addend, false));
    ir.SetVectorReg(VectorReg::V3, ir.MaskedBitCount(mask, addend, true));
    Lower();
    ASSERT_FALSE(Has(Opcode::MaskedBitCount32));
    EXPECT_NE(Dump().find("GetAttributeU32 SubgroupLtMask, #1"), std::string::npos) << Dump();

    Wave wave;
    std::array<u32, WaveSize> low{};
    std::array<u32, WaveSize> high{};
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        // The host's mask of the lanes below, split in halves.
        const u64 below = (u64{1} << lane) - 1;
        // Lane 0 has no lanes below and gets 0 in both halves; lane 40 gets 0xFFFFFFFF in the low
        // half and 0xFF in the high one.
        low[lane] = static_cast<u32>(below);
        high[lane] = static_cast<u32>(below >> 32);
        wave.vgpr[0][lane] = 0x9E37'79B9u * (lane + 1);
        wave.vgpr[1][lane] = lane * 3;
    }
    // The lowered code reads the lane mask as an attribute, low word in component 0 and high word
    // in component 1, so both must be filled in before the run.
    wave.attributes[{Attribute::SubgroupLtMask, 0}] = low;
    wave.attributes[{Attribute::SubgroupLtMask, 1}] = high;
    Evaluator{wave}.Run(*B(0));
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        const u32 mask = wave.vgpr[0][lane];
        // In lane 5 the mask ends in the bits 10110, three of them set below lane 5, and the
        // addend is 15, so V2 holds 18 while V3 stays at 15.
        ASSERT_EQ(wave.vgpr[2][lane], static_cast<u32>(std::popcount(mask & low[lane])) + lane * 3) << lane;
        ASSERT_EQ(wave.vgpr[3][lane], static_cast<u32>(std::popcount(mask & high[lane])) + lane * 3) << lane;
    }
}

struct AncillaryCase {
    u32 offset;
    u32 count;
    const char* expected;
};

TEST_F(HardwareIntrinsics, AncillaryFieldsReadTheSampleAndRenderTargetIndices) {
    // The sample index occupies bits 8 to 11 and the render-target index bits 16 to 26. An extract
    // of the whole field becomes the attribute itself; a partial one is rebased to the field's
    // start, so offset 9 becomes 1 and offset 20 becomes 4.
    const std::vector<AncillaryCase> cases{
        {8, 4, "SetVectorRegister VGPR1, %2"},  // the plain sample index
        {16, 11, "SetVectorRegister VGPR1, %2"}, // the plain render-target index
        {9, 2, "%3     = BitFieldUExtract %2, #1, #2"},
        {20, 3, "%3     = BitFieldUExtract %2, #4, #3"},
    };
    // Matched to `cases` by index, so a case added there needs its source at the same position
    // here.
    const std::vector<const char*> sources{"GetAttributeU32 SampleIndex, #0", "GetAttributeU32 RenderTargetIndex, #0",
                                           "GetAttributeU32 SampleIndex, #0", "GetAttributeU32 RenderTargetIndex, #0"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const AncillaryCase& c = cases[i];
        SCOPED_TRACE(c.offset);
        program = Program{};
        MakeBlocks(1);
        IREmitter ir = At(0);
        const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
        ir.SetVectorReg(VectorReg::V1, ir.BitFieldExtract(ancillary, ir.Imm32(c.offset), ir.Imm32(c.count)));
        // A second use of the packed value outside an extract, to show what remains of it once the
        // extract is replaced.
        ir.SetVectorReg(VectorReg::V2, ancillary);
        Lower();
        const std::string dump = Dump();
        EXPECT_NE(dump.find(c.expected), std::string::npos) << dump;
        EXPECT_NE(dump.find(sources[i]), std::string::npos) << dump;
        // Any other use of the packed value reads 0.
        EXPECT_NE(dump.find("SetVectorRegister VGPR2, #0"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("PackedAncillary"), std::string::npos) << dump;
    }
}

TEST_F(HardwareIntrinsics, AncillaryFieldOutsideTheKnownOnesStops) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
    // Bits 4 to 7 end just below the sample field. The test calls Finish and the pass itself,
    // since Lower expects the pass to return.
    ir.SetVectorReg(VectorReg::V1, ir.BitFieldExtract(ancillary, ir.Imm32(4u), ir.Imm32(4u)));
    Finish();
    EXPECT_DEATH(LowerHardwareIntrinsics(program), "Unhandled bitfield extract from ancillary VGPR offset=4, bits=4");
}

} // namespace hardware_intrinsics_test
} // namespace Shader::IR::Test
