/*
 * Pins down the instruction tables of the shader front end: opcode numbering, the format row each
 * encoding gives for an opcode field, image modifiers, opcode names and the branch and compare
 * predicates. Two parameterized suites query InstructionFormat, one for table sizes and gaps, the
 * other for chosen rows field by field. The remaining tests build a GcnInst by hand and ask its
 * predicates, or compare numbers, names and masks directly. The last test reruns the table
 * generator and compares its output with the committed files, so it needs python3 and the source
 * tree at run time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kq_test_paths.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {
namespace {

// An Opcode value is the base of its encoding plus the encoding's own opcode field. The row counts
// of the five scalar ALU and flow encodings below, 45 + 22 + 54 + 17 + 27, add up to 165, where
// V_CMP_F_F32 starts the vector compares. IMAGE_SAMPLE has field 32, which puts the MIMG base at
// 1996, and its 112 rows end at 2108, the value of EXP.
static_assert(static_cast<u32>(Opcode::S_ADD_U32) == 0);
static_assert(static_cast<u32>(Opcode::V_CMP_F_F32) == 165);
static_assert(static_cast<u32>(Opcode::IMAGE_SAMPLE) == 2028);
static_assert(static_cast<u32>(Opcode::EXP) == 2108);
// Two mnemonics may share one value, so a lookup from value to name can give back only one of
// them; the name test below expects V_CMPX_NE_I32 for this pair.
static_assert(Opcode::V_CMPX_LG_I32 == Opcode::V_CMPX_NE_I32 && Opcode::V_CMP_T_F32 == Opcode::V_CMP_TRU_F32);

struct TableSize {
    InstEncoding encoding;
    // Counts the gaps too, so valid opcode fields run from 0 to rows - 1 even where a row is
    // undefined.
    u32 rows;
    u32 accepted; ///< Rows with both operand types set.
};

// Adds no state: each TableSize in the instantiation below becomes a test of its own, so one wrong
// table does not hide another.
class FormatTableSize : public ::testing::TestWithParam<TableSize> {};

// The two counts catch different mistakes: `rows` a table cut short or extended, `accepted` a row
// that lost or gained its operand types while the length stayed right.
TEST_P(FormatTableSize, RowsAndAcceptedRows) {
    const auto& param = GetParam();
    EXPECT_EQ(InstructionFormatRows(param.encoding), param.rows);
    u32 accepted = 0;
    for (u32 op = 0; op < param.rows; ++op) {
        // Any counts as a set type while Undefined does not: the single EXP row writes Any and is
        // accepted, but SOP2 row 43 has a class and a category with both types Undefined and is
        // not.
        accepted += InstructionFormat(param.encoding, op).HasOperandTypes() ? 1 : 0;
    }
    EXPECT_EQ(accepted, param.accepted);
    // An opcode field past the table's end answers as an undefined opcode, never a row of memory.
    for (u32 op = param.rows; op < 1024; ++op) {
        // The bound lies beyond the longest table, VOP3 with 883 rows, so each encoding gets some
        // fields past its end. An assertion that stops at the first bad opcode avoids up to 1023
        // messages for EXP.
        ASSERT_EQ(InstructionFormat(param.encoding, op), InstFormat{}) << op;
    }
}

// The lambda turns the encoding's name into the test's suffix, so a name may appear only once here
// and must be made of characters gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    AllEncodings, FormatTableSize,
    ::testing::Values(TableSize{InstEncoding::SOP2, 45, 42}, TableSize{InstEncoding::SOPK, 22, 19},
                      TableSize{InstEncoding::SOP1, 54, 48}, TableSize{InstEncoding::SOPC, 17, 16},
                      TableSize{InstEncoding::SOPP, 27, 25}, TableSize{InstEncoding::VOPC, 248, 215},
                      TableSize{InstEncoding::VOP2, 59, 55}, TableSize{InstEncoding::VOP1, 86, 65},
                      TableSize{InstEncoding::VOP3, 883, 397}, TableSize{InstEncoding::VOP3P, 35, 22},
                      TableSize{InstEncoding::VINTRP, 3, 3}, TableSize{InstEncoding::DS, 256, 128},
                      TableSize{InstEncoding::MUBUF, 114, 56}, TableSize{InstEncoding::MTBUF, 8, 8},
                      TableSize{InstEncoding::MIMG, 112, 85}, TableSize{InstEncoding::SMRD, 32, 12},
                      TableSize{InstEncoding::EXP, 1, 1}),
    [](const auto& info) { return std::string{NameOf(info.param.encoding)}; });

struct RowCase {
    InstEncoding encoding;
    // The field within the encoding, not an Opcode value: IMAGE_SAMPLE is 32 here and 2028 as an
    // Opcode.
    u32 op;
    // The expected row; `{}` stands for a gap in the table, with every field at its default.
    InstFormat row;
};

using C = InstClass;
using K = InstCategory;
using T = ScalarType;

class FormatRow : public ::testing::TestWithParam<RowCase> {};

// Compares field by field instead of the whole row, so that a failure tells which column is wrong
// and the others are still checked.
TEST_P(FormatRow, MatchesTheInstruction) {
    const auto& param = GetParam();
    const InstFormat row = InstructionFormat(param.encoding, param.op);
    EXPECT_EQ(row.inst_class, param.row.inst_class) << NameOf(row.inst_class);
    EXPECT_EQ(row.inst_category, param.row.inst_category) << NameOf(row.inst_category);
    EXPECT_EQ(row.src_count, param.row.src_count);
    EXPECT_EQ(row.dst_count, param.row.dst_count);
    EXPECT_EQ(row.src_type, param.row.src_type) << NameOf(row.src_type);
    EXPECT_EQ(row.dst_type, param.row.dst_type) << NameOf(row.dst_type);
}

// Source type comes before destination type: VOP1 5 reads Sint32 and writes Float32. VOP3 has rows
// of its own for instructions that also exist in a shorter encoding, and they can differ: VOP3 389
// is 384 + 5, the long form of VOP1 5, yet its class is VectorFpTran32 rather than VectorConv. A
// row can also lack a class and still carry types, as SOPP 13 does.
INSTANTIATE_TEST_SUITE_P(
    Rows, FormatRow,
    ::testing::Values(
        RowCase{InstEncoding::SOP2, 0, {C::ScalarArith, K::ScalarALU, 2, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::SOP2, 43, {C::ScalarProgFlow, K::FlowControl, 2, 1, T::Undefined, T::Undefined}},
        RowCase{InstEncoding::SOPK, 0, {C::ScalarMov, K::ScalarALU, 0, 1, T::Sint32, T::Sint32}},
        RowCase{InstEncoding::SOPK, 18, {C::ScalarProgFlow, K::FlowControl, 0, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::SOPK, 19, {C::ScalarRegAccess, K::FlowControl, 0, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::SOPK, 20, {}},
        RowCase{InstEncoding::SOP1, 3, {C::ScalarMov, K::ScalarALU, 1, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::SOP1, 16, {C::ScalarBitManip, K::ScalarALU, 1, 1, T::Uint64, T::Sint32}},
        RowCase{InstEncoding::SOP1, 26, {C::ScalarConv, K::ScalarALU, 1, 1, T::Sint32, T::Sint32}},
        RowCase{InstEncoding::SOP1, 31, {C::ScalarProgFlow, K::FlowControl, 0, 1, T::Uint64, T::Uint64}},
        RowCase{InstEncoding::SOP1, 34, {C::Undefined, K::Undefined, 1, 1, T::Uint64, T::Uint64}},
        RowCase{InstEncoding::SOPP, 1, {C::ScalarProgFlow, K::FlowControl, 0, 1, T::Any, T::Any}},
        RowCase{InstEncoding::SOPP, 11, {}},
        RowCase{InstEncoding::SOPP, 13, {C::Undefined, K::Undefined, 0, 1, T::Any, T::Any}},
        RowCase{InstEncoding::SOPP, 18, {C::Undefined, K::FlowControl, 0, 1, T::Any, T::Any}},
        RowCase{InstEncoding::SOPP, 20, {C::DbgProf, K::DebugProfile, 0, 1, T::Any, T::Any}},
        RowCase{InstEncoding::VOPC, 16, {C::VectorFpCmp32, K::VectorALU, 2, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::VOPC, 0x8B, {C::VectorIntCmp16, K::VectorALU, 2, 1, T::Sint16, T::Sint16}},
        RowCase{InstEncoding::VOPC, 169, {}},
        RowCase{InstEncoding::VOP2, 1, {C::VectorLane, K::VectorALU, 2, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::VOP2, 0, {C::VectorThreadMask, K::VectorALU, 2, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::VOP2, 52, {}},
        RowCase{InstEncoding::VOP1, 0, {C::VectorMisc, K::VectorALU, 0, 1, T::Any, T::Any}},
        RowCase{InstEncoding::VOP1, 5, {C::VectorConv, K::VectorALU, 1, 1, T::Sint32, T::Float32}},
        RowCase{InstEncoding::VOP1, 23, {C::VectorFpRound64, K::VectorALU, 1, 1, T::Float64, T::Float64}},
        RowCase{InstEncoding::VOP3, 256, {C::VectorThreadMask, K::VectorALU, 3, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::VOP3, 169, {}},
        RowCase{InstEncoding::VOP3, 384, {C::VectorMisc, K::VectorALU, 0, 1, T::Undefined, T::Undefined}},
        RowCase{InstEncoding::VOP3, 389, {C::VectorFpTran32, K::VectorALU, 1, 1, T::Sint32, T::Float32}},
        RowCase{InstEncoding::VOP3, 407, {}},
        RowCase{InstEncoding::VOP3, 320, {C::VectorFpArith32, K::VectorALU, 3, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::VOP3, 353, {C::VectorBitField64, K::VectorALU, 2, 1, T::Uint64, T::Uint64}},
        RowCase{InstEncoding::VOP3, 374, {C::VectorIntArith64, K::VectorALU, 3, 1, T::Uint32, T::Uint64}},
        RowCase{InstEncoding::VOP3, 882, {C::VectorIntArith32, K::VectorALU, 3, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::VOP3P, 0, {C::VectorIntArith16, K::VectorALU, 3, 1, T::Sint16, T::Sint16}},
        RowCase{InstEncoding::VOP3P, 6, {C::VectorIntArith16, K::VectorALU, 2, 1, T::Sint16, T::Uint16}},
        RowCase{InstEncoding::VOP3P, 33, {C::VectorFpArith32, K::VectorALU, 3, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::VINTRP, 0,
                {C::VectorInterpFpCache, K::VectorInterpolation, 1, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::DS, 0, {C::DsAtomicArith32, K::DataShare, 3, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::DS, 118, {C::DsIdxRd, K::DataShare, 3, 1, T::Uint64, T::Uint64}},
        RowCase{InstEncoding::DS, 57, {C::DsIdxRd, K::DataShare, 3, 1, T::Sint32, T::Sint32}},
        RowCase{InstEncoding::DS, 29, {C::ScalarSync, K::FlowControl, 3, 1, T::Undefined, T::Undefined}},
        RowCase{InstEncoding::MUBUF, 0, {C::VectorMemBufFmt, K::VectorMemory, 4, 1, T::Uint32, T::Float32}},
        RowCase{InstEncoding::MUBUF, 48, {C::VectorMemBufAtomic, K::VectorMemory, 4, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::MUBUF, 81, {C::VectorMemBufAtomic, K::VectorMemory, 4, 1, T::Uint64, T::Uint32}},
        RowCase{InstEncoding::MUBUF, 112, {C::VectorMemL1Cache, K::VectorMemory, 0, 0, T::Any, T::Any}},
        RowCase{InstEncoding::MTBUF, 0, {C::VectorMemBufFmt, K::VectorMemory, 4, 1, T::Uint32, T::Float32}},
        RowCase{InstEncoding::MIMG, 14, {C::VectorMemImgUt, K::VectorMemory, 4, 1, T::Uint32, T::Uint32}},
        RowCase{InstEncoding::MIMG, 32, {C::VectorMemImgSmp, K::VectorMemory, 4, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::MIMG, 71, {C::VectorMemImgSmp, K::VectorMemory, 4, 1, T::Uint32, T::Float32}},
        RowCase{InstEncoding::SMRD, 8, {C::ScalarMemRd, K::ScalarMemory, 1, 1, T::Float32, T::Float32}},
        RowCase{InstEncoding::SMRD, 30, {C::ScalarMemUt, K::ScalarMemory, 0, 1, T::Any, T::Uint64}},
        RowCase{InstEncoding::SMRD, 31, {C::ScalarMemUt, K::ScalarMemory, 0, 0, T::Any, T::Any}},
        RowCase{InstEncoding::EXP, 0, {C::Exp, K::Export, 4, 1, T::Float32, T::Any}}));

// An undefined opcode gets an empty row, but an encoding with no table aborts. The death test runs
// the call in a child process and matches the message against its error output.
TEST(FormatTable, EncodingWithoutTableIsABrokenInvariant) {
    EXPECT_DEATH(InstructionFormat(InstEncoding::ILLEGAL, 0), "Unreachable code!");
}

// Whole masks are compared, so a flag too many fails just like a missing one. Each suffix in the
// mnemonic gives one flag: C is Pcf, LZ is Level0, B is LodBias, CL is LodClamp, O is Offset and
// CD is CoarseDerivative.
TEST(FormatTable, MimgModifiersFollowTheMnemonic) {
    EXPECT_EQ(GetMimgModifier(32), 0u); // IMAGE_SAMPLE
    EXPECT_EQ(GetMimgModifier(64), 0u); // IMAGE_GATHER4
    EXPECT_EQ(GetMimgModifier(96), 0u); // IMAGE_GET_LOD
    EXPECT_EQ(GetMimgModifier(63), MimgFlag(MimgModifier::Pcf) | MimgFlag(MimgModifier::Level0) |
                                       MimgFlag(MimgModifier::Offset)); // IMAGE_SAMPLE_C_LZ_O
    EXPECT_EQ(GetMimgModifier(94), MimgFlag(MimgModifier::Pcf) | MimgFlag(MimgModifier::LodBias) |
                                       MimgFlag(MimgModifier::LodClamp) |
                                       MimgFlag(MimgModifier::Offset)); // IMAGE_GATHER4_C_B_CL_O
    EXPECT_EQ(GetMimgModifier(104), MimgFlag(MimgModifier::CoarseDerivative)); // IMAGE_SAMPLE_CD
    // Past the 112 MIMG rows the answer is no modifiers, not a read beyond the table.
    EXPECT_EQ(GetMimgModifier(200), 0u);
}

TEST(OpcodeNames, NamesFollowTheNumbering) {
    EXPECT_EQ(NameOf(Opcode::S_ADD_U32), "S_ADD_U32");
    // V_CMPX_LG_I32 has the same value, so this also fixes which of the two spellings is printed.
    EXPECT_EQ(NameOf(Opcode::V_CMPX_NE_I32), "V_CMPX_NE_I32");
    EXPECT_EQ(NameOf(Opcode::V_OR3_B32), "V_OR3_B32");
    EXPECT_EQ(NameOf(Opcode::V_MAD_MIXHI_F16), "V_MAD_MIXHI_F16");
    EXPECT_EQ(NameOf(static_cast<Opcode>(OP_MAP_SMRD + 29)), ""); // an opcode field without a name
    // The first value past the opcode space, which must give an empty name like a gap inside it.
    EXPECT_EQ(NameOf(static_cast<Opcode>(OpcodeSpaceSize)), "");
    EXPECT_EQ(static_cast<u32>(Opcode::V_OR3_B32), OP_MAP_VOP3 + 882);
    // VOP2 has 59 format rows, 0 to 58, so this opcode has a name and a number but lies past the
    // format table, where InstructionFormat returns an undefined row. A name does not imply a
    // format.
    EXPECT_EQ(static_cast<u32>(Opcode::V_LDEXP_F16), OP_MAP_VOP2 + 59);
}

// Builds only what the predicates under test need. The block-end test also passes opcodes of other
// encodings, such as V_ADD_F32, and leaves the encoding at SOPP, so those predicates are expected
// to decide by opcode.
GcnInst Sopp(Opcode opcode, s16 simm) {
    GcnInst inst;
    inst.opcode = opcode;
    inst.encoding = InstEncoding::SOPP;
    // The cast keeps a negative displacement within 16 bits, as in the instruction word: -2 is
    // stored as 0xFFFE, without sign bits above it.
    inst.control.raw = static_cast<u16>(simm);
    return inst;
}

// The target is pc + 4 + 4 * simm, with simm signed and counted in dwords. From 0x40, -2 gives
// 0x44 - 8 = 0x3C and 0 gives the next instruction, 0x44.
TEST(InstPredicates, BranchTargetIsRelativeToTheNextInstruction) {
    EXPECT_EQ(Sopp(Opcode::S_BRANCH, -2).BranchTarget(0x40), 0x3Cu);
    EXPECT_EQ(Sopp(Opcode::S_BRANCH, 0).BranchTarget(0x40), 0x44u);
    // The two ends of the signed range: 0x7FFF from 0 reaches 0x20000, and -32768 from 0x20000
    // reaches 4, so that pc is high enough to keep the target from going below zero.
    EXPECT_EQ(Sopp(Opcode::S_CBRANCH_SCC0, 0x7FFF).BranchTarget(0), 4u + 4u * 0x7FFF);
    EXPECT_EQ(Sopp(Opcode::S_CBRANCH_SCC0, -32768).BranchTarget(0x20000), 0x20004u - 0x20000u);
}

// At most one branch kind holds for an opcode, and each kind also ends the block. S_ENDPGM ends it
// with no branch kind, while S_SWAPPC_B64 does not end it at all although it changes the program
// counter.
TEST(InstPredicates, BlockEndsAndBranchKinds) {
    struct Case {
        Opcode opcode;
        bool terminates, unconditional, conditional, fork;
    };
    const Case cases[] = {
        {Opcode::S_ENDPGM, true, false, false, false},    {Opcode::S_BRANCH, true, true, false, false},
        {Opcode::S_SETPC_B64, true, true, false, false},  {Opcode::S_SWAPPC_B64, false, false, false, false},
        {Opcode::S_CBRANCH_VCCNZ, true, false, true, false},
        {Opcode::S_CBRANCH_EXECZ, true, false, true, false},
        {Opcode::S_CBRANCH_G_FORK, true, false, false, true},
        {Opcode::S_CBRANCH_JOIN, true, false, false, true}, {Opcode::S_NOP, false, false, false, false},
        {Opcode::V_ADD_F32, false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto inst = Sopp(c.opcode, 0);
        EXPECT_EQ(inst.IsTerminateInstruction(), c.terminates) << NameOf(c.opcode);
        EXPECT_EQ(inst.IsUnconditionalBranch(), c.unconditional) << NameOf(c.opcode);
        EXPECT_EQ(inst.IsConditionalBranch(), c.conditional) << NameOf(c.opcode);
        EXPECT_EQ(inst.IsFork(), c.fork) << NameOf(c.opcode);
    }
}

// Either predicate aborts on these opcodes instead of answering false, which would let control
// flow run on past a branch.
TEST(InstPredicates, DebuggerBranchesAreUnimplemented) {
    EXPECT_DEATH(Sopp(Opcode::S_CBRANCH_CDBGUSER, 1).IsConditionalBranch(), "Unimplemented code!");
    EXPECT_DEATH(Sopp(Opcode::S_CBRANCH_CDBGSYS, 1).IsTerminateInstruction(), "Unimplemented code!");
}

// Goes through the whole opcode space with the names as the reference. Values without a name give
// an empty string, so IsCmpx must be false for them.
TEST(InstPredicates, CmpxIsExactlyTheExecWritingCompares) {
    for (u32 value = 0; value < OpcodeSpaceSize; ++value) {
        const std::string name{NameOf(static_cast<Opcode>(value))};
        GcnInst inst;
        inst.opcode = static_cast<Opcode>(value);
        // The underscore after the X matters: V_CMP_ and V_CMPS_ compares do not match either
        // prefix.
        const bool writes_exec = name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
        EXPECT_EQ(inst.IsCmpx(), writes_exec) << value << " " << name;
    }
    // Fixed cases that do not rely on NameOf: if every name came back empty, the loop above would
    // accept an IsCmpx that is false throughout.
    GcnInst inst;
    inst.opcode = Opcode::V_CMPX_CLASS_F32;
    EXPECT_TRUE(inst.IsCmpx());
    inst.opcode = Opcode::V_CMPS_NLT_F64;
    EXPECT_FALSE(inst.IsCmpx());
}

// The opcode list and the format tables are generated and committed: regenerated now, they must be
// the committed files byte for byte.
TEST(FormatTables, TheCommittedTablesAreWhatTheGeneratorWrites) {
    const std::string out = testing::TempDir() + "gcn_tables";
    std::filesystem::create_directories(out);
    const std::string command = "python3 " KQ_SOURCE_DIR "/tools/gcn/gen_format_tables.py " + out + " > /dev/null";
    // Stops here on a nonzero exit status, since the output directory has a fixed name and may
    // still hold tables from an earlier run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Binary mode keeps line endings as they are, which a byte-for-byte comparison needs. A file
    // that cannot be opened records a failure and reads as empty.
    const auto read = [](const std::string& path) {
        std::ifstream file{path, std::ios::binary};
        EXPECT_TRUE(file) << path;
        return std::string{std::istreambuf_iterator<char>{file}, {}};
    };
    for (const char* name : {"opcodes.inc", "format_tables.inc"}) {
        const std::string committed = read(KQ_SOURCE_DIR "/gpu/pelorin/shader_recompiler/frontend/" + std::string{name});
        // Two empty files would compare equal, so the committed one must have content.
        EXPECT_FALSE(committed.empty()) << name;
        // Comparing inside EXPECT_TRUE keeps both complete tables out of the failure message.
        EXPECT_TRUE(read(out + "/" + name) == committed) << name << " differs from what gen_format_tables.py writes";
    }
}

} // namespace
} // namespace Shader::Gcn
