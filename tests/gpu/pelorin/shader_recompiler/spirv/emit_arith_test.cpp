// The arithmetic, conversion and composite emitters without a device: which results carry
// NoContraction, the AMD three-operand forms under the profile flag, constant composites, and the
// opcodes that must never reach the back end. Every module goes through spirv-val.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "op_program.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_arith_test {

using Op = IR::Opcode;
using SiritTest::Find;

/// Ids decorated NoContraction.
std::set<u32> NoContraction(const Words& words) {
    // OpDecorate has no result, so its operands begin with the target id and then the decoration.
    // Collecting ids in a set means an id decorated twice still counts once.
    std::set<u32> out;
    for (const auto& inst : Find(words, spv::Op::OpDecorate)) {
        if (inst.operands[1] == static_cast<u32>(spv::Decoration::NoContraction)) {
            out.insert(inst.operands[0]);
        }
    }
    return out;
}

// Wraps the opcode in a one-element span over a local, which is enough because EmitOps has
// returned before `use` goes out of scope.
Words EmitOne(StageFixture& s, Op op) {
    const OpUse use{op};
    return EmitOps(s, std::span<const OpUse>(&use, 1));
}

TEST(EmitArith, NoContractionOnExactlyTheNineBasicFloatOperations) {
    const std::set<Op> decorated{Op::FPAdd32, Op::FPAdd64, Op::FPSub32, Op::FPMul32, Op::FPMul64,
                                 Op::FPDiv32, Op::FPDiv64, Op::FPFma32, Op::FPFma64};
    // Counts opcodes that really produced a decoration. Comparing it with the set's size at the
    // end catches a listed opcode that the loop below never visited.
    size_t seen = 0;
    std::vector<OpUse> all;
    // Walks the raw enum values, so coverage depends on the declaration order of IR::Opcode: an
    // arithmetic opcode declared outside SelectU1 to ConvertS32S16 is not checked here.
    for (u32 raw = static_cast<u32>(Op::SelectU1); raw <= static_cast<u32>(Op::ConvertS32S16); ++raw) {
        const Op op = static_cast<Op>(raw);
        // These two stop the emitter instead of producing code, as the death test below expects,
        // so they can't be part of any module built here.
        if (op == Op::FPCmpClass32 || op == Op::MaskedBitCount32) {
            continue;
        }
        SCOPED_TRACE(std::string{IR::NameOf(op)});
        all.push_back(OpUse{op});
        StageFixture s = OpStage(FullProfile());
        const Words code = EmitOne(s, op);
        const auto ids = NoContraction(code);
        // Requires one decorated id for a listed opcode and none for the others, so both a missing
        // and a surplus decoration fail.
        ASSERT_EQ(ids.size(), decorated.contains(op) ? 1u : 0u);
        if (!ids.empty()) {
            ++seen;
            // The decorated id is the arithmetic instruction's own result.
            const auto parsed = SiritTest::Parse(code);
            // Instructions with a result type put the type in operand 0 and the result id in
            // operand 1. OpDecorate has to be skipped because its operand 1 is a decoration
            // number, which could equal the id by chance.
            const auto def = std::ranges::find_if(parsed, [&](const SiritTest::Inst& i) {
                return i.op != spv::Op::OpDecorate && i.operands.size() > 1 && i.operands[1] == *ids.begin();
            });
            ASSERT_NE(def, parsed.end());
            // OpExtInst is accepted for the fused multiply-adds, which come from an extended
            // instruction set and not from a core arithmetic opcode.
            EXPECT_TRUE(def->op == spv::Op::OpFAdd || def->op == spv::Op::OpFSub || def->op == spv::Op::OpFMul ||
                        def->op == spv::Op::OpFDiv || def->op == spv::Op::OpExtInst);
        }
    }
    EXPECT_EQ(seen, decorated.size());
    // One module with every opcode, for the validator.
    StageFixture s = OpStage(FullProfile());
    // Each opcode occurs once in this combined module, so the number of decorated ids must again
    // equal the size of the list.
    const Words code = EmitOps(s, all);
    EXPECT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    EXPECT_EQ(NoContraction(code).size(), decorated.size());
}

/// The extended instructions of the AMD three-operand set used by the module.
std::vector<u32> TrinaryInstructions(const Words& words) {
    // Zero is never a valid SPIR-V id, so it can stand for a set that was not imported.
    u32 set = 0;
    for (const auto& inst : Find(words, spv::Op::OpExtInstImport)) {
        // Operand 0 is the id given to the import; the name follows as a nul-terminated string
        // packed into words, hence the step of one word before the cast.
        const char* name = reinterpret_cast<const char*>(inst.operands.data() + 1);
        if (std::string{name} == "SPV_AMD_shader_trinary_minmax") {
            set = inst.operands[0];
        }
    }
    std::vector<u32> out;
    for (const auto& inst : Find(words, spv::Op::OpExtInst)) {
        // An OpExtInst lists result type, result id, set id and instruction number, in that order.
        // Without the zero check a module lacking the import would depend on what operand 2 holds.
        if (set != 0 && inst.operands[2] == set) {
            out.push_back(inst.operands[3]);
        }
    }
    return out;
}

TEST(EmitArith, IntegerTrinaryFormsFollowTheProfile) {
    // Instruction numbers of SPV_AMD_shader_trinary_minmax.
    const struct {
        Op op;
        u32 amd;
    } table[] = {{Op::UMinTri32, 2}, {Op::SMinTri32, 3}, {Op::UMaxTri32, 5},
                 {Op::SMaxTri32, 6}, {Op::UMedTri32, 8}, {Op::SMedTri32, 9}};
    for (const auto& row : table) {
        SCOPED_TRACE(std::string{IR::NameOf(row.op)});
        for (const bool trinary : {false, true}) {
            StageFixture s = OpStage(FullProfile());
            // The flag has to change before EmitOne, which reads the profile while it builds the
            // module.
            s.profile.supports_trinary_minmax = trinary;
            const Words code = EmitOne(s, row.op);
            ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
            const auto used = TrinaryInstructions(code);
            if (trinary) {
                // Comparing whole vectors demands a single AMD instruction with the right number;
                // a second one, or the signed form in place of the unsigned, fails.
                EXPECT_EQ(used, std::vector<u32>{row.amd});
                EXPECT_NE(SiritTest::Disassemble(code).find("OpExtension \"SPV_AMD_shader_trinary_minmax\""),
                          std::string::npos);
            } else {
                EXPECT_TRUE(used.empty());
            }
        }
    }
    // Float forms never use the AMD set: it would propagate NaN operands.
    for (const Op op : {Op::FPMinTri32, Op::FPMaxTri32, Op::FPMedTri32}) {
        // The flag is on for these as well, so an empty list shows that the emitter declined the
        // AMD form by itself.
        StageFixture s = OpStage(FullProfile());
        s.profile.supports_trinary_minmax = true;
        const Words code = EmitOne(s, op);
        ASSERT_TRUE(SiritTest::Validates(code));
        EXPECT_TRUE(TrinaryInstructions(code).empty()) << IR::NameOf(op);
    }
}

// Builds the same three-component vector twice: from the immediates 5, 6 and 7, and with the first
// component replaced by an invocation id. One run-time component is enough to force
// OpCompositeConstruct.
TEST(EmitArith, CompositeOfImmediatesIsAConstant) {
    for (const bool computed : {false, true}) {
        StageFixture s = OpStage(FullProfile());
        ProgramBuilder p{s.info};
        IR::Block* block = p.NewBlock();
        OpProgram prog{block};
        prog.ir.Prologue();
        // Read in both runs, because it also serves as an argument to ToWords; only `first`
        // decides whether the vector can be a constant.
        const IR::U32 invocation = prog.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        const IR::Value first = computed ? IR::Value{invocation} : IR::Value{5u};
        const IR::Value vec = prog.Append(Op::CompositeConstructU32x3, {first, IR::Value{6u}, IR::Value{7u}});
        prog.ToWords(IR::Type::U32x3, invocation, vec);
        p.Block(block);
        p.Return();
        const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
        ASSERT_TRUE(SiritTest::Validates(code));
        const bool has_constant = std::ranges::any_of(Find(code, spv::Op::OpConstantComposite), [&](const auto& i) {
            // Type, result id and three constituents make five operands, which tells this vector
            // apart from constant composites of other sizes.
            return i.operands.size() == 5;
        });
        EXPECT_EQ(has_constant, !computed);
        EXPECT_EQ(Find(code, spv::Op::OpCompositeConstruct).size(), computed ? 1u : 0u);
    }
}

TEST(EmitArithDeathTest, LoweredOpcodesStop) {
    const struct {
        Op op;
        const char* message;
    } table[] = {
        {Op::FPCmpClass32, "Unreachable code!"},
        {Op::MaskedBitCount32, "Unreachable code!\nUnreachable instruction"},
    };
    for (const auto& row : table) {
        StageFixture s{HwStage::Compute, SwStage::Compute};
        ProgramBuilder p{s.info};
        IR::Block* block = p.NewBlock();
        // The operand lists differ in number and type: a float with an integer mask for the first
        // opcode, two integers and a bool for the second.
        if (row.op == Op::FPCmpClass32) {
            block->AppendNewInst(row.op, {IR::Value{1.0f}, IR::Value{3u}});
        } else {
            block->AppendNewInst(row.op, {IR::Value{1u}, IR::Value{2u}, IR::Value{true}});
        }
        p.Block(block);
        p.Return();
        // The statement runs in a child process, so the exit ends only that child and the loop
        // goes on to the next row. The message is matched as a pattern against the child's stderr.
        EXPECT_EXIT(EmitSPIRV(s.profile, s.runtime, p.program, s.bindings), testing::ExitedWithCode(23),
                    row.message)
            << IR::NameOf(row.op);
    }
}

} // namespace emit_arith_test
} // namespace Shader::Backend::SPIRV::Test
