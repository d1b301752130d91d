#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

class Decode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KQ_GPU_LOG", "critical", 0); // the DPP and SDWA reports are expected here
    }

    GcnInst Ok(std::vector<u32> words) {
        code = std::move(words);
        GcnCodeSlice slice{code.data(), code.data() + code.size()};
        GcnInst inst;
        EXPECT_TRUE(context.tryDecodeInstruction(slice, inst)) << context.lastErrorMessage();
        EXPECT_TRUE(slice.atEnd()) << "words left over";
        EXPECT_EQ(inst.length, 4 * code.size());
        return inst;
    }

    DecodeError Refused(std::vector<u32> words) {
        code = std::move(words);
        GcnCodeSlice slice{code.data(), code.data() + code.size()};
        GcnInst inst;
        EXPECT_FALSE(context.tryDecodeInstruction(slice, inst));
        EXPECT_EQ(slice.m_ptr, code.data()) << "a refused instruction consumes nothing";
        return context.lastError();
    }

    std::vector<u32> code;
    GcnDecodeContext context;
};

TEST(InstructionEncoding, FirstMatchingRuleWins) {
    const std::pair<u32, InstEncoding> cases[] = {
        {0xBE800000, InstEncoding::SOP1},   {0xBF000000, InstEncoding::SOPC},
        {0xBF800000, InstEncoding::SOPP},   {0xBE000000, InstEncoding::SOPK},
        {0xB0000000, InstEncoding::SOPK},   {0xBE7FFFFF, InstEncoding::SOPK},
        {0x80000000, InstEncoding::SOP2},   {0xAFFFFFFF, InstEncoding::SOP2},
        {0x7C000000, InstEncoding::VOPC},   {0x7E000000, InstEncoding::VOP1},
        {0x7BFFFFFF, InstEncoding::VOP2},   {0x00000000, InstEncoding::VOP2},
        {0xC0000000, InstEncoding::SMRD},   {0xC7FFFFFF, InstEncoding::SMRD},
        {0xC8000000, InstEncoding::VINTRP}, {0xCC000000, InstEncoding::VOP3P},
        {0xD0000000, InstEncoding::VOP3},   {0xD8000000, InstEncoding::DS},
        {0xE0000000, InstEncoding::MUBUF},  {0xE8000000, InstEncoding::MTBUF},
        {0xF0000000, InstEncoding::MIMG},   {0xF8000000, InstEncoding::EXP},
        {0xD4000000, InstEncoding::ILLEGAL}, {0xDC000000, InstEncoding::ILLEGAL},
        {0xE4000000, InstEncoding::ILLEGAL}, {0xEC000000, InstEncoding::ILLEGAL},
        {0xF4000000, InstEncoding::ILLEGAL}, {0xFC000000, InstEncoding::ILLEGAL},
    };
    for (const auto& [word, encoding] : cases) {
        EXPECT_EQ(GetInstructionEncoding(word), encoding) << std::hex << word;
    }
}

TEST_F(Decode, ShaderHeaderWord) {
    const auto inst = Ok({0xBEEB03FF, 0x12345678}); // s_mov_b32 vcc_hi, 0x12345678
    EXPECT_EQ(inst.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(inst.encoding, InstEncoding::SOP1);
    EXPECT_EQ(inst.category, InstCategory::ScalarALU);
    EXPECT_EQ(inst.dst[0].field, OperandField::VccHi);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint32);
    EXPECT_EQ(inst.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[0].code, 0x12345678u);
}

TEST_F(Decode, ExtraLiteralFollowsTheCountedSources) {
    auto inst = Ok({0x40020702, 0x42000000}); // v_madmk_f32 v1, v2, 0x42000000, v3
    EXPECT_EQ(inst.opcode, Opcode::V_MADMK_F32);
    EXPECT_EQ(inst.src_count, 3u);
    EXPECT_EQ(inst.src[2].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[2].type, ScalarType::Float32);
    EXPECT_EQ(inst.src[2].code, 0x42000000u);

    inst = Ok({0xBA801801, 0x000000FF}); // s_setreg_imm32_b32 hwreg(HW_REG_MODE, 0, 4), 0xff
    EXPECT_EQ(inst.opcode, Opcode::S_SETREG_IMM32_B32);
    EXPECT_EQ(inst.category, InstCategory::FlowControl);
    EXPECT_EQ(inst.src_count, 1u);
    EXPECT_EQ(inst.src[0].code, 0xFFu);
    EXPECT_EQ(inst.control.sopk.simm, 0x1801);
}

TEST_F(Decode, VopcAndVop3CompareMaskDestinations) {
    auto inst = Ok({0x7D840501}); // v_cmp_eq_u32_e32 vcc, v1, v2
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_EQ(inst.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);

    inst = Ok({0xD184000A, 0x00010F01}); // v_cmp_eq_u32_e64 s[10:11], v1, 7
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_EQ_U32);
    EXPECT_EQ(inst.encoding, InstEncoding::VOP3);
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_EQ(inst.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[1].code, 10u);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);
    EXPECT_EQ(inst.src[1].field, OperandField::SignedConstIntPos);
    EXPECT_EQ(inst.src[1].code, 135u);
}

constexpr u32 Vop3Word(u32 field) {
    return 0xD0000000 | ((field & 511) << 17) | ((field >> 9) << 16);
}

TEST_F(Decode, Vop3OpcodeFieldReachesEveryRange) {
    const std::pair<u32, Opcode> cases[] = {
        {0, Opcode::V_CMP_F_F32},         {247, Opcode::V_CMPX_T_U64},   {256, Opcode::V_CNDMASK_B32},
        {315, Opcode::V_LDEXP_F16},       {320, Opcode::V_MAD_LEGACY_F32}, {385, Opcode::V_MOV_B32},
        {469, Opcode::V_SQRT_F16},        {512 + 259, Opcode::V_ADD_NC_U16}, {512 + 370, Opcode::V_OR3_B32},
    };
    for (const auto& [field, opcode] : cases) {
        const auto inst = Ok({Vop3Word(field), 0x00000102});
        EXPECT_EQ(inst.opcode, opcode) << field;
        EXPECT_EQ(inst.encoding, InstEncoding::VOP3);
    }
    // Fields that name no opcode, or lie past the table, are refused rather than read past it.
    for (const u32 field : {248u, 316u, 470u, 883u, 1023u}) {
        EXPECT_EQ(Refused({Vop3Word(field), 0}), DecodeError::IncompleteFormat) << field;
    }
}

TEST_F(Decode, Vop3Modifiers) {
    auto inst = Ok({0xD21A0900, 0x3801E901}); // v_min_legacy_f32_e64 v0, -|v1|, 2.0 clamp div:2
    EXPECT_TRUE(inst.src[0].input_modifier.abs && inst.src[0].input_modifier.neg);
    EXPECT_EQ(inst.src[1].field, OperandField::ConstFloatPos_2_0);
    EXPECT_FALSE(inst.src[1].input_modifier.abs || inst.src[1].input_modifier.neg);
    EXPECT_TRUE(inst.dst[0].output_modifier.clamp);
    EXPECT_EQ(inst.dst[0].output_modifier.multiplier, 0.5f);
    EXPECT_EQ(inst.dst_count, 1u);

    // VOP3B: the scalar destination sits where ABS and CLAMP would be, and is not read as them.
    inst = Ok({0xD2500201, 0x00120702}); // v_addc_u32_e64 v1, s[2:3], v2, v3, s[4:5]
    EXPECT_EQ(inst.dst_count, 2u);
    EXPECT_EQ(inst.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[1].code, 2u);
    EXPECT_FALSE(inst.src[1].input_modifier.abs);
    EXPECT_EQ(inst.src_count, 3u);
    EXPECT_EQ(inst.src[2].code, 4u);
    EXPECT_EQ(inst.src[2].type, ScalarType::Uint64);

    inst = Ok({0xD2EE0200, 0x041A0B04}); // v_mad_i64_i32 v[0:1], s[2:3], v4, v5, v[6:7]
    EXPECT_EQ(inst.src[2].type, ScalarType::Sint64);
    EXPECT_EQ(inst.dst[1].code, 2u);
}

TEST_F(Decode, LaneInstructionsHaveScalarOperands) {
    auto inst = Ok({0x02020B02}); // v_readlane_b32 s1, v2, s5
    EXPECT_EQ(inst.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[0].code, 1u);
    EXPECT_EQ(inst.src[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.src[1].code, 5u);
    inst = Ok({0x7E020502}); // v_readfirstlane_b32 s1, v2
    EXPECT_EQ(inst.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint32);
    EXPECT_EQ(inst.src[0].field, OperandField::VectorGPR);
}

TEST_F(Decode, MemoryControlWords) {
    auto inst = Ok({0xC0C00204}); // s_load_dwordx8 s[0:7], s[2:3], s4
    EXPECT_EQ(inst.control.smrd.count, 8u);
    EXPECT_EQ(inst.src[0].code, 1u); // register pairs
    EXPECT_EQ(inst.src[1].field, OperandField::ScalarGPR);
    inst = Ok({0xC24004FF, 0x00012345}); // s_buffer_load_dwordx2 s[0:1], s[4:7], 0x12345
    EXPECT_EQ(inst.control.smrd.count, 2u);
    EXPECT_EQ(inst.src[1].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[1].code, 0x12345u);
    EXPECT_EQ(inst.src[1].type, ScalarType::Uint32);

    inst = Ok({0xE03C1010, 0x08010102}); // buffer_load_dwordx3 v[1:3], v2, s[4:7], s8 offen offset:16
    EXPECT_EQ(inst.control.mubuf.count, 3u);
    EXPECT_EQ(inst.control.mubuf.size, 12u);
    EXPECT_EQ(inst.control.mubuf.offset, 16u);
    EXPECT_EQ(inst.src[2].code, 1u); // groups of four registers
    inst = Ok({0xE02C0000, 0x01010100}); // buffer_load_sshort v1, off, s[4:7], s1
    EXPECT_EQ(inst.control.mubuf.count, 1u);
    EXPECT_EQ(inst.control.mubuf.size, 2u);
    inst = Ok({0xE15C1000, 0x80010104}); // buffer_atomic_smax_x2 v[1:2], v4, s[4:7], 0 offen
    EXPECT_EQ(inst.control.mubuf.count, 2u);
    EXPECT_EQ(inst.control.mubuf.size, 8u);
    EXPECT_EQ(inst.src[3].field, OperandField::ConstZero);
    inst = Ok({0xE80D2000, 0x01010004}); // tbuffer_store_format_xy v[0:1], v4, s[4:7], s1 idxen
    EXPECT_EQ(inst.control.mtbuf.count, 2u);

    inst = Ok({0xF0FC0F00, 0x00820004}); // image_sample_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19]
    EXPECT_EQ(inst.control.mimg.mod, MimgFlag(MimgModifier::Level0) | MimgFlag(MimgModifier::Pcf) |
                                         MimgFlag(MimgModifier::Offset));
    EXPECT_EQ(inst.control.mimg.dmask, 0xFu);
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_EQ(inst.dst[0].code, 0u);
    EXPECT_EQ(inst.src[3].code, 4u);
    EXPECT_EQ(inst.src[1].field, OperandField::Undefined);
    inst = Ok({0xF1600100, 0x00820004}); // image_gather4_c_o
    EXPECT_EQ(inst.src[0].type, ScalarType::Any);

    inst = Ok({0xD9E00201, 0x00000004}); // ds_read2st64_b64 v[0:3], v4 offset0:1 offset1:2
    EXPECT_TRUE(inst.control.ds.stride);
    EXPECT_FALSE(inst.control.ds.dual);
    EXPECT_EQ(inst.control.ds.size, 8u);
    EXPECT_EQ(inst.control.ds.offset0, 1u);
    EXPECT_EQ(inst.control.ds.offset1, 2u);
    inst = Ok({0xD8380804, 0x00030201}); // ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
    EXPECT_TRUE(inst.control.ds.dual);
    EXPECT_EQ(inst.src[2].code, 3u);
    inst = Ok({0xD8F20006, 0x00000001}); // ds_read_u16 v0, v1 offset:6 gds
    EXPECT_EQ(inst.control.ds.size, 2u);
    EXPECT_TRUE(inst.control.ds.gds);
    EXPECT_FALSE(inst.control.ds.sign);
    inst = Ok({0xD8E40000, 0x00000001}); // ds_read_i8 v0, v1
    EXPECT_EQ(inst.control.ds.size, 1u);
    EXPECT_TRUE(inst.control.ds.sign);
    inst = Ok({0xDA000000, 0x00000001}); // ds_add_src2_u32 v1
    EXPECT_TRUE(inst.control.ds.relative);
}

TEST_F(Decode, FormatRowsDecideWhatIsAccepted) {
    EXPECT_EQ(Ok({0xC7C00000}).opcode, Opcode::S_DCACHE_INV);
    EXPECT_EQ(Refused({0xC7400000}), DecodeError::IncompleteFormat); // s_dcache_inv_vol
    EXPECT_EQ(Refused({0xD8660004, 1}), DecodeError::IncompleteFormat); // ds_gws_init
    EXPECT_EQ(Refused({0xD32E0000, 0x102}), DecodeError::IncompleteFormat); // v_trunc_f64_e64
    EXPECT_EQ(Ok({0x7E002F02}).opcode, Opcode::V_TRUNC_F64); // its VOP1 form is accepted
    const auto halt = Ok({0xBF8D0001}); // s_sethalt 1
    EXPECT_EQ(halt.opcode, Opcode::S_SETHALT);
    EXPECT_EQ(halt.category, InstCategory::Undefined);
    // Opcode fields past the end of their tables: VOP2 60, VOP1 200, VINTRP 3, SOP1 200.
    EXPECT_EQ(Refused({0x78000000}), DecodeError::IncompleteFormat);
    EXPECT_EQ(Refused({0x7E019000}), DecodeError::IncompleteFormat);
    EXPECT_EQ(Refused({0xC8030000}), DecodeError::IncompleteFormat);
    EXPECT_EQ(Refused({0xBE80C800}), DecodeError::IncompleteFormat);
    // The number of VOP2 field 60 is V_NOP's; the message must not call it that.
    EXPECT_EQ(context.lastErrorMessage().find("V_"), std::string::npos) << context.lastErrorMessage();
}

TEST_F(Decode, IllegalFirstWords) {
    for (const u32 word : {0xD4000000u, 0xDC000000u, 0xE4000000u, 0xEC000000u, 0xF4000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Refused({word, 0, 0}), DecodeError::IllegalEncoding) << std::hex << word;
    }
}

TEST_F(Decode, CodeThatEndsInsideAnInstruction) {
    const std::vector<u32> truncated[] = {
        {},                       // nothing left
        {0xD2000200},             // an 8-byte encoding cut after its first word
        {0xE03C1010},             // MUBUF likewise
        {0xBEEB03FF},             // a literal source without its literal
        {0x40020702},             // v_madmk_f32 without its extra literal
        {0xBA801801},             // s_setreg_imm32_b32 likewise
        {0x7E0202F9},             // SDWA without its SDWA word
        {0x7E0202FA},             // DPP without its DPP word
    };
    for (const auto& words : truncated) {
        EXPECT_EQ(Refused(words), DecodeError::Truncated) << (words.size() ? *words.begin() : 0);
    }
}

TEST_F(Decode, SubDwordAddressing) {
    // v_add_f32_sdwa v1, -v2, |v3| clamp dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_0 src1_sel:BYTE_3
    auto inst = Ok({0x060206F9, 0x23142602});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(inst.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_EQ(inst.src[0].sdwa_sel, SdwaSelector::Word0);
    EXPECT_TRUE(inst.src[0].input_modifier.neg);
    EXPECT_EQ(inst.src[1].sdwa_sel, SdwaSelector::Byte3);
    EXPECT_TRUE(inst.src[1].input_modifier.abs);
    EXPECT_EQ(inst.dst[0].sdwa_sel, SdwaSelector::Dword);
    EXPECT_EQ(inst.dst[0].sdwa_dst, SdwaDstUnused::Pad);
    EXPECT_TRUE(inst.dst[0].output_modifier.clamp);
    // v_add_f32_sdwa v1, v2, s3: the S1 bit makes source 1 scalar.
    inst = Ok({0x060206F9, 0x86060602});
    EXPECT_EQ(inst.src[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.src[1].code, 3u);
    // v_cmp_eq_f32_sdwa s[6:7], v1, v2
    inst = Ok({0x7C8404F9, 0x06068601});
    EXPECT_EQ(inst.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[0].code, 6u);
    // SDWA outside the one- and two-operand and compare encodings: the word is taken, nothing else.
    inst = Ok({0x800000F9, 0x12345678}); // s_add_u32 s0, <sdwa>, s0
    EXPECT_EQ(inst.src[0].field, OperandField::Sdwa);
    EXPECT_EQ(inst.src[0].code, 0x12345678u);
}

TEST_F(Decode, DataParallelPrimitives) {
    // v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xa bank_mask:0x5 bound_ctrl:0
    auto inst = Ok({0x7E0202FA, 0xA508B102});
    ASSERT_TRUE(inst.src[0].dpp.has_value());
    EXPECT_EQ(inst.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_EQ(inst.src[0].dpp->op, DppCtrl::DppQuadPerm);
    EXPECT_EQ(inst.src[0].dpp->value, 0xB1u);
    EXPECT_TRUE(inst.src[0].dpp->bc);
    EXPECT_EQ(inst.src[0].dpp->row_mask, 0xA);
    EXPECT_EQ(inst.src[0].dpp->bank_mask, 0x5);
    // v_add_f32_dpp v1, -v2, |v3| row_shl:3
    inst = Ok({0x020206FA, 0xFF910302});
    EXPECT_EQ(inst.src[0].dpp->op, DppCtrl::DppRowShl);
    EXPECT_EQ(inst.src[0].dpp->value, 3u);
    EXPECT_TRUE(inst.src[0].input_modifier.neg);
    EXPECT_TRUE(inst.src[1].input_modifier.abs);
    // wave_shl:1 is not one of the supported controls.
    EXPECT_EQ(Refused({0x020206FA, 0xFF013002}), DecodeError::MalformedDpp);
}

TEST_F(Decode, ContextDecodesAStream) {
    code = {0xBEEB03FF, 0x00000004, 0xD2000200, 0x20120501, 0x7E020502, 0xBF810000};
    GcnCodeSlice slice{code.data(), code.data() + code.size()};
    std::vector<Opcode> opcodes;
    while (!slice.atEnd()) {
        opcodes.push_back(context.decodeInstruction(slice).opcode);
    }
    EXPECT_EQ(opcodes, (std::vector<Opcode>{Opcode::S_MOV_B32, Opcode::V_CNDMASK_B32,
                                            Opcode::V_READFIRSTLANE_B32, Opcode::S_ENDPGM}));
}

TEST_F(Decode, MalformedCodeStopsTheStrictDecoder) {
    const auto decode = [](std::vector<u32> words) {
        GcnCodeSlice slice{words.data(), words.data() + words.size()};
        GcnDecodeContext{}.decodeInstruction(slice);
    };
    EXPECT_DEATH(decode({0xFC000000, 0}), "Assertion Failed!\nillegal encoding: 0xfc000000");
    EXPECT_DEATH(decode({0xD8660004, 1}),
                 "Assertion Failed!\nInstruction format table incomplete for opcode DS_GWS_INIT \\(1643, "
                 "encoding = 0xd8000000\\)");
    EXPECT_DEATH(decode({0xD2000200}), "Assertion Failed!\ncode ends inside the instruction");
    EXPECT_DEATH(decode({0x020206FA, 0xFF013002}), "Unreachable code!\nmalformed dpp_ctrl: 0x130");
}

} // namespace
} // namespace Shader::Gcn
