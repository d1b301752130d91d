// What the snippets cannot show: warnings, stops, opcodes reported missing, and the IR shapes the
// passes rely on (one read per dword, the program counter as GetPcLo).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace family_test {

/// Translates `words` into the fixture's block, starting at byte offset `start_pc`.
void TranslateWords(TranslateFixture& f, const std::vector<u32>& words, u32 start_pc = 0) {
    const std::vector<GcnInst> code = DecodeWords(words);
    // The position is handed to Translate and not to the decoder, so start_pc affects just what
    // the translator derives from its own counter, such as GetPcLo or the pc kept with a buffer
    // read.
    Translator translator{f.info, f.runtime_info, f.profile};
    translator.Translate(f.block, start_pc, IR::Condition::True, code);
}

std::vector<IR::Opcode> Opcodes(const IR::Block& block) {
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// llvm-mc -arch=amdgcn -mcpu=bonaire encodings.
constexpr u32 SSleep2 = 0xBF8E0002;     // s_sleep 2
// In these SOPP words bits 16 to 22 are the opcode and the low 16 bits the immediate: 0xBF8F0001
// is opcode 15 with the value 1.
constexpr u32 SSetprio1 = 0xBF8F0001;   // s_setprio 1
constexpr u32 STrap2 = 0xBF920002;      // s_trap 2
constexpr u32 SSendmsgIrq = 0xBF900001; // s_sendmsg sendmsg(MSG_INTERRUPT)
// The immediate 0x32 is message 2, GS, in the low four bits and operation 3, emit and cut
// together, in bits 4 and 5.
constexpr u32 SSendmsgEmitCut = 0xBF900032; // s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT_CUT, 0)
// The immediate 0xF801 names register 1 in its low six bits, bit offset 0, and a width of 32
// stored as 31 in the top five bits.
constexpr u32 SGetregMode = 0xB900F801; // s_getreg_b32 s0, hwreg(HW_REG_MODE)

TEST(FlowControl, IgnoredHintsWarnOncePerOccurrenceAndTranslate) {
    TranslateFixture f;
    ::testing::internal::CaptureStderr();
    // s_sleep appears twice so that the count below can tell a warning per occurrence from one
    // printed a single time.
    TranslateWords(f, {SSleep2, SSetprio1, SSleep2, STrap2});
    const std::string log = ::testing::internal::GetCapturedStderr();
    // An ignored hint differs from an unknown opcode: both leave the block empty, but a hint must
    // not mark the translation as failed.
    EXPECT_FALSE(f.info.translation_failed);
    EXPECT_TRUE(f.block->empty());
    EXPECT_EQ(Count(log, "S_SLEEP instruction ignored (wave scheduling delay is not emulated)."), 2u) << log;
    EXPECT_EQ(Count(log, "S_SETPRIO instruction!"), 1u) << log;
    EXPECT_EQ(Count(log, "S_TRAP instruction!"), 1u) << log;
    EXPECT_NE(log.find("Render.Vulkan"), std::string::npos) << log;
}

TEST(FlowControlDeathTest, UnsupportedMessagesAndStateAccessStop) {
    // One word per run, since the first stop ends the child process and would hide the words after
    // it.
    for (const u32 word : {SSendmsgIrq, SSendmsgEmitCut, SGetregMode}) {
        const auto translate = [word] {
            TranslateFixture f{HwStage::Geometry, SwStage::Geometry};
            TranslateWords(f, {word});
        };
        EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Unreachable code!") << std::hex << word;
    }
}

TEST(FlowControl, GetPcIsTheNextInstructionsOffsetAsGetPcLo) {
    TranslateFixture f;
    // s_nop 0; s_getpc_b64 s[10:11], in a block starting at 0x40.
    TranslateWords(f, {0xBF800000, 0xBE8A1F00}, 0x40);
    ASSERT_EQ(Opcodes(*f.block), (std::vector<IR::Opcode>{IR::Opcode::GetPcLo, IR::Opcode::SetScalarRegister,
                                                          IR::Opcode::SetScalarRegister}));
    const IR::Inst& pc_lo = f.block->front();
    // 0x40 for the block's start, 4 for the s_nop and 4 for s_getpc_b64 itself give 0x48, the
    // address of the following instruction.
    EXPECT_EQ(pc_lo.Arg(0).U32(), 0x48u);
    f.Run();
    // The high half is written as well, as zero. It comes from an immediate, which is why the
    // block holds one GetPcLo followed by two register writes.
    EXPECT_EQ(f.wave.sgpr_writes, (std::vector<u32>{10, 11}));
    EXPECT_EQ(f.wave.sgpr[10], 0x48u);
    EXPECT_EQ(f.wave.sgpr[11], 0u);
}

TEST(ScalarMemory, EveryDwordIsItsOwnRead) {
    TranslateFixture f;
    // s_load_dwordx16 s[16:31], s[2:3], 0x4; s_buffer_load_dwordx8 s[32:39], s[8:11], 0x10
    // Started at 0x12340, so that the buffer read's pc (0x12348, the translator's pc past the
    // instruction, as for vector memory) keeps only its low 16 bits.
    TranslateWords(f, {0xC1080304, 0xC2D00910}, 0x12340);
    std::vector<u32> const_offsets;
    size_t buffer_reads = 0;
    for (const IR::Inst& inst : *f.block) {
        if (inst.GetOpcode() == IR::Opcode::ReadConst) {
            const IR::Inst* index = inst.Arg(1).TryInst();
            // The offset has to stay a visible sum of base and dword number, even when that number
            // is 0. Folding the first add away would change the shape that is checked here.
            ASSERT_EQ(index->GetOpcode(), IR::Opcode::IAdd32) << "an add also for the first dword";
            const_offsets.push_back(index->Arg(0).U32() + index->Arg(1).U32());
        }
        if (inst.GetOpcode() == IR::Opcode::ReadConstBuffer) {
            ++buffer_reads;
            // The two loads are one dword long, so the counter stands at 0x12340 + 8 = 0x12348
            // after the second; the 16-bit field keeps 0x2348.
            EXPECT_EQ(inst.Flags<IR::BufferInstInfo>().pc.Value(), 0x2348u) << "each read carries its pc";
        }
    }
    std::vector<u32> expected;
    // Offsets count dwords, not bytes: the load begins at 0x4 and its sixteen reads cover 4 to 19.
    for (u32 i = 0; i < 16; ++i) {
        expected.push_back(4 + i);
    }
    EXPECT_EQ(const_offsets, expected);
    EXPECT_EQ(buffer_reads, 8u);
}

TEST(DataShare, IncrementHasNoDataAndNoReturnLeavesVdstAlone) {
    TranslateFixture f;
    // ds_inc_u32 v0, v1; ds_add_u32 v0, v1
    TranslateWords(f, {0xD80C0000, 0x00000100, 0xD8000000, 0x00000100});
    const std::vector<IR::Opcode> ops = Opcodes(*f.block);
    // Both instructions read the address from v0, and the add also reads v1. A third operand read
    // for the increment would make this 4.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), IR::Opcode::GetVectorRegister), 3) << "addr twice, data once";
    EXPECT_EQ(std::count(ops.begin(), ops.end(), IR::Opcode::SetVectorRegister), 0);
    for (const IR::Inst& inst : *f.block) {
        if (inst.GetOpcode() == IR::Opcode::SharedAtomicInc32) {
            // The address is the sole argument; the increment has no data operand to pass on.
            EXPECT_EQ(inst.NumArgs(), 1u);
        }
    }
}

TEST(DataShareDeathTest, MisalignedFragmentScratchStops) {
    // ds_write_b32 v0, v1 offset:260; ds_read_b32 v2, v0 offset:260; ds_write2_b32 v0, v1, v2 offset1:1
    const std::vector<std::vector<u32>> programs{
        {0xD8340104, 0x00000100}, {0xD8D80104, 0x02000000}, {0xD8380100, 0x00000200}};
    // 260 is the 16-bit offset field 0x104. The write2 form splits that field into two byte-sized
    // offsets, 0 and 1, and the message reports them joined again as 0x100 = 256.
    const char* messages[] = {"Unexpected shared memory offset alignment: 260",
                              "Unexpected shared memory offset alignment: 260",
                              "Unexpected shared memory offset alignment: 256"};
    for (size_t i = 0; i < programs.size(); ++i) {
        const auto translate = [&] {
            // The fragment stage matters: the DataShare test above translates its shared-memory
            // instructions on the fixture's default stage without stopping.
            TranslateFixture f{HwStage::Fragment, SwStage::Fragment};
            TranslateWords(f, programs[i]);
        };
        EXPECT_EXIT(translate(), testing::ExitedWithCode(23), std::string{"Assertion Failed!\n"} + messages[i]);
    }
}

TEST(DataShareDeathTest, ReadLaneOfAScalarStops) {
    std::vector<GcnInst> code = DecodeWords({0x02080501}); // v_readlane_b32 s4, v1, s2
    // The encoding itself names v1 as the source, so the decoded operand is changed by hand to
    // reach the check for a scalar source.
    code[0].src[0].field = OperandField::ScalarGPR;
    const auto translate = [&code] {
        TranslateFixture f;
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, IR::Condition::True, code);
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(Translator, OpcodesWithoutTranslationAreReportedAndEmitNothing) {
    struct Missing {
        // One dword for the scalar opcodes and two for the data share ones, whose second dword
        // holds the registers.
        std::vector<u32> words;
        const char* name;
    };
    const Missing cases[] = {
        {{0x94800402}, "S_BFE_U64"},          {{0xBE800501}, "S_CMOV_B32"},
        {{0xBE801901}, "S_SEXT_I32_I8"},
        {{0xBE802C01}, "S_QUADMASK_B32"},     {{0xBE802E01}, "S_MOVRELS_B32"},
        {{0x90840100}, "S_LSHR_B64"},         {{0xD8B40000, 0x02000100}, "DS_WRXCHG_RTN_B32"},
        {{0xD8E40000, 0x02000000}, "DS_READ_I8"}, {{0xD8940000, 0x02000100}, "DS_MIN_RTN_I32"},
        {{0xD88C0000, 0x02000100}, "DS_INC_RTN_U32"}, {{0xD9040000, 0x00000200}, "DS_SUB_U64"},
        {{0xD8FE0000, 0x02000000}, "DS_ORDERED_COUNT"},
    };
    for (const Missing& c : cases) {
        TranslateFixture f;
        ::testing::internal::CaptureStderr();
        TranslateWords(f, c.words);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(f.info.translation_failed) << c.name;
        EXPECT_TRUE(f.block->empty()) << c.name;
        // The trailing " (" closes the name, so a longer opcode name that merely starts with the
        // expected one does not match.
        EXPECT_NE(log.find(std::string{"Unknown opcode "} + c.name + " ("), std::string::npos) << log;
    }
}

} // namespace family_test
} // namespace Shader::Gcn::Test
