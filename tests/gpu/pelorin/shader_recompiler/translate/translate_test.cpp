// The per-block loop on decoded code: moves run through the evaluator, untranslated opcodes are
// all reported before the stop, branch conditions, fragment interpolation inputs, scratch VGPRs.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/frontend/decode.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace translate_test {

// Short runs of instruction words are decoded, handed to a Translator built over a
// TranslateFixture's info, runtime_info and profile, and translated into the fixture's block. The
// tests then inspect that block, or run it with f.Run() and read the registers left in f.wave.
// Inputs such as addr_flags and the allocated VGPR count are set on the fixture before the
// Translator is constructed, and wave state such as exec before Run(). Expected stops run inside
// EXPECT_EXIT, which confines the exit with code 23 to a child process.
std::vector<GcnInst> Decode(const std::vector<u32>& words) {
    return DecodeWords(words);
}

// Assembled with llvm-mc -arch=amdgcn -mcpu=bonaire:
//   s_mov_b32 s0, 5; s_mov_b64 s[2:3], -1; v_mov_b32 v1, s0; s_waitcnt 0; s_endpgm
const std::vector<u32> Moves{0xBE800385, 0xBE8204C1, 0x7E020200, 0xBF8C0000, 0xBF810000};
//   s_lshr_b64 s[4:5], s[0:1], s1; v_mul_hi_i32_i24 v2, v0, v1; s_endpgm
const std::vector<u32> Untranslated{0x90840100, 0x14040300, 0xBF810000};

TEST(Translator, MovesOfDecodedCodeRunOnTheWave) {
    TranslateFixture f;
    const std::vector<GcnInst> code = Decode(Moves);
    Translator translator{f.info, f.runtime_info, f.profile};
    translator.Translate(f.block, 0x100, IR::Condition::True, code);
    // 0x0F enables lanes 0 to 3, so lane 3 is the last one written and lane 4 the first that must
    // keep its old value.
    f.wave.exec = 0x0F;
    f.Run();
    EXPECT_FALSE(f.info.translation_failed);
    EXPECT_EQ(f.wave.sgpr[0], 5u);
    // The inline -1 of the 64-bit move is sign-extended, so both halves of s[2:3] are all ones.
    EXPECT_EQ(f.wave.sgpr[2], 0xFFFFFFFFu);
    EXPECT_EQ(f.wave.sgpr[3], 0xFFFFFFFFu);
    EXPECT_EQ(f.wave.vgpr[1][3], 5u);
    EXPECT_EQ(f.wave.vgpr[1][4], 0u) << "inactive lanes keep their VGPRs";
    EXPECT_TRUE(f.block->branch_cond.IsEmpty());
}

TEST(Translator, BranchConditionFollowsTheBlocksCode) {
    // The block's own code is the same in all three rounds; only the condition handed to Translate
    // differs.
    for (const IR::Condition cond : {IR::Condition::Scc1, IR::Condition::Execz, IR::Condition::False}) {
        TranslateFixture f;
        const std::vector<GcnInst> code = Decode({0xBE800385});
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, cond, code);
        const bool expect_cond = cond != IR::Condition::False;
        ASSERT_EQ(!f.block->branch_cond.IsEmpty(), expect_cond) << IR::NameOf(cond);
        if (expect_cond) {
            const IR::Inst& last = f.block->back();
            // As the last instruction, the condition sees SCC and EXEC as the block's code leaves
            // them; emitted earlier it could test a stale value.
            EXPECT_EQ(last.GetOpcode(), IR::Opcode::ConditionRef);
            EXPECT_EQ(f.block->branch_cond.TryInst(), &last);
        }
    }
}

// An empty block stays empty; one that branches (a guard emptied before a run at its label) gets
// only its condition.
TEST(Translator, EmptyBlockGetsOnlyItsBranchCondition) {
    TranslateFixture f;
    Translator translator{f.info, f.runtime_info, f.profile};
    translator.Translate(f.block, 0, IR::Condition::True, {});
    EXPECT_TRUE(f.block->empty());
    EXPECT_TRUE(f.block->branch_cond.IsEmpty());
    // The same translator and block serve again: the first call left nothing behind, so whatever
    // the block now holds comes from this condition.
    translator.Translate(f.block, 0, IR::Condition::Scc0, {});
    ASSERT_FALSE(f.block->branch_cond.IsEmpty());
    EXPECT_EQ(f.block->back().GetOpcode(), IR::Opcode::ConditionRef);
}

TEST(TranslatorDeathTest, EveryUntranslatedOpcodeIsLoggedBeforeTheStop) {
    const auto translate = [] {
        TranslateFixture f;
        const std::vector<GcnInst> code = Decode(Untranslated);
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, IR::Condition::True, code);
        // Translate returns after logging and marking f.info; the exit comes from this check,
        // which is how both opcodes get into the log first.
        CheckTranslated(f.info);
    };
    // The pattern fixes the order of the messages, and (.|\n)* lets other lines stand between
    // them. The 33 is the SOP2 opcode field, bits 23 to 29 of 0x90840100.
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23),
                "Unknown opcode S_LSHR_B64 \\(33, category = ScalarALU\\)"
                "(.|\n)*Unknown opcode V_MUL_HI_I32_I24 \\([0-9]+, category = VectorALU\\)"
                "(.|\n)*Shader translation has failed");
}

TEST(Translator, UntranslatedOpcodeMarksTheShaderAndEmitsNothing) {
    TranslateFixture f;
    const std::vector<GcnInst> code = Decode(Untranslated);
    Translator translator{f.info, f.runtime_info, f.profile};
    translator.Translate(f.block, 0, IR::Condition::True, code);
    EXPECT_TRUE(f.info.translation_failed);
    EXPECT_TRUE(f.block->empty());
}

TEST(TranslatorDeathTest, FetchCallOutsideVertexStagesStops) {
    const auto translate = [] {
        TranslateFixture f{HwStage::Fragment, SwStage::Fragment};
        // s_swappc_b64 s[0:1], s[2:3]
        const std::vector<GcnInst> code = Decode({0xBE802102});
        Translator translator{f.info, f.runtime_info, f.profile};
        // Unlike an untranslated opcode, the call stops inside Translate, so no CheckTranslated
        // follows.
        translator.Translate(f.block, 0, IR::Condition::True, code);
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(Translator, FragmentInputVgprsNameTheirBarycentrics) {
    using IR::Attribute;
    struct Case {
        u32 addr_flags;
        std::vector<Attribute> expected;
    };
    // Each enabled bit claims consecutive VGPRs in bit order, three for the pull model (bit 3) and
    // two for the others, and disabled bits leave no gap. 0x1 | 0x8 | 0x20 thus gives 2 + 3 + 2 =
    // 7 entries, and 0x7F gives 15.
    const Case cases[] = {
        {0x2, {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmooth}},
        {0x1 | 0x8 | 0x20,
         {Attribute::BaryCoordSmoothSample, Attribute::BaryCoordSmoothSample, Attribute::BaryCoordPullModel,
          Attribute::BaryCoordPullModel, Attribute::BaryCoordPullModel, Attribute::BaryCoordNoPersp,
          Attribute::BaryCoordNoPersp}},
        {0x7F,
         {Attribute::BaryCoordSmoothSample, Attribute::BaryCoordSmoothSample, Attribute::BaryCoordSmooth,
          Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid, Attribute::BaryCoordSmoothCentroid,
          Attribute::BaryCoordPullModel, Attribute::BaryCoordPullModel, Attribute::BaryCoordPullModel,
          Attribute::BaryCoordNoPerspSample, Attribute::BaryCoordNoPerspSample, Attribute::BaryCoordNoPersp,
          Attribute::BaryCoordNoPersp, Attribute::BaryCoordNoPerspCentroid, Attribute::BaryCoordNoPerspCentroid}},
    };
    for (const Case& c : cases) {
        TranslateFixture f{HwStage::Fragment, SwStage::Fragment};
        f.runtime_info.hw.fs.addr_flags = c.addr_flags;
        const Translator translator{f.info, f.runtime_info, f.profile};
        std::vector<Attribute> expected = c.expected;
        // The comparison covers the whole table of 16, so entries past the last enabled input must
        // hold the default Attribute.
        expected.resize(16, Attribute{});
        const auto& table = translator.VgprToInterp();
        EXPECT_EQ(std::vector<Attribute>(table.begin(), table.end()), expected) << std::hex << c.addr_flags;
    }
    // Other hardware stages leave the table empty.
    TranslateFixture f;
    f.runtime_info.hw.fs.addr_flags = 0x7F;
    const Translator translator{f.info, f.runtime_info, f.profile};
    for (const Attribute a : translator.VgprToInterp()) {
        EXPECT_EQ(a, Attribute{});
    }
}

TEST(Translator, ScratchVgprsStartAboveTheShadersOwn) {
    TranslateFixture f;
    // The shader owns v0 to v253, which leaves just v254 and v255 for scratch use.
    f.runtime_info.props.num_allocated_vgprs = 254;
    Translator translator{f.info, f.runtime_info, f.profile};
    // Registers are handed out in order of first request, not by the number asked for: 7 gets 254,
    // 3 gets 255, and asking for 7 again returns the same register.
    EXPECT_EQ(translator.GetScratchVgpr(7), 254u);
    EXPECT_EQ(translator.GetScratchVgpr(3), 255u);
    EXPECT_EQ(translator.GetScratchVgpr(7), 254u);
    // A third distinct number would need VGPR 256, which does not exist.
    EXPECT_EXIT(translator.GetScratchVgpr(9), testing::ExitedWithCode(23), "Out of VGPRs");
}

} // namespace translate_test
} // namespace Shader::Gcn::Test
