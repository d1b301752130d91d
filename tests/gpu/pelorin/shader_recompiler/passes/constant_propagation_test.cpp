// Constant propagation: the fold table's edge cases as dumps, folds of undefined fields left in
// place, and random expression DAGs that keep their values on an independent evaluator.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace constant_propagation_test {

using Optimization::ConstantPropagationPass;

/// Builds into block 0 with x = VGPR0 and y = VGPR1 and returns the value the program keeps.
using Builder = std::function<Value(IREmitter&, const U32& x, const U32& y)>;

// Checks that constant propagation rewrites instructions into the expected form and keeps the
// values a program computes. Table cases build an expression on two register reads, send the
// result to a register or SCC so that it has a user, run the pass and look for one line in the
// dump. Separate tests cover conditional discards and the reported change flag. The random test
// builds the same graph twice from one seed, folds one copy, and runs both through the evaluator
// on equal inputs; the final registers must match.
struct FoldCase {
    const char* name;
    Builder build;
    /// A line of the dump after folding.
    const char* expected;
};

class ConstantPropagation : public PassFixture {
protected:
    /// Runs the pass, checks that nothing was unlinked and returns the dump.
    std::string FoldAndDump(const Builder& build) {
        MakeBlocks(1);
        IREmitter ir = At(0);
        const U32 x = ir.GetVectorReg(VectorReg::V0);
        const U32 y = ir.GetVectorReg(VectorReg::V1);
        Sink(ir, build(ir, x, y));
        Finish();
        const std::size_t before = B(0)->Instructions().size();
        ConstantPropagationPass(program.post_order_blocks);
        // Folding may add an instruction but must not remove one; what it leaves without users
        // stays in the block.
        EXPECT_GE(B(0)->Instructions().size(), before);
        EXPECT_TRUE(VerifyProgram(program));
        return Dump();
    }

    static void Sink(IREmitter& ir, const Value& value) {
        switch (value.Type()) {
        case Type::U1:
            ir.SetScc(U1{value});
            break;
        case Type::U32x2:
            // A pair does not fit one register, so it is packed to 64 bits and its bit count, a
            // 32-bit value, is written instead.
            ir.SetVectorReg(VectorReg::V2, ir.BitCount(ir.PackUint2x32(value)));
            break;
        default:
            ir.SetVectorReg(VectorReg::V2, U32F32{value});
        }
    }
};

const std::vector<FoldCase>& FoldTable() {
    // Built once and reused. In the expected lines x prints as %2 and y as %3, and the first value
    // a case builds is %4. The text is matched as a substring, so the use count after it can be
    // left out.
    static const std::vector<FoldCase> cases{
        {"IAdd32(IAdd32(x, 3), 4)", [](IREmitter& ir, const U32& x, const U32&) -> Value {
             // 3 + 4 become one immediate and the outer add takes x directly, leaving the inner
             // add without a user.
             return ir.IAdd(ir.IAdd(x, ir.Imm32(3u)), ir.Imm32(4u));
         },
         "IAdd32 %2, #7"},
        {"IAdd32(5, IAdd32(x, 3))", [](IREmitter& ir, const U32& x, const U32&) -> Value {
             // The immediate on the left ends up on the right and joins the inner one: 5 + 3 = 8.
             return ir.IAdd(ir.Imm32(5u), ir.IAdd(x, ir.Imm32(3u)));
         },
         "IAdd32 %2, #8"},
        {"IAdd32(5, x) swaps", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.IAdd(ir.Imm32(5u), x); },
         "IAdd32 %2, #5"},
        {"IAdd32(x, 0)", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.IAdd(x, ir.Imm32(0u)); },
         "SetVectorRegister VGPR2, %2"},
        {"IMul32(0, x)", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.IMul(ir.Imm32(0u), x); },
         "SetVectorRegister VGPR2, #0"},
        {"IMul32(x, 1)", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.IMul(x, ir.Imm32(1u)); },
         "SetVectorRegister VGPR2, %2"},
        {"ISub32(x, 0)", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.ISub(x, ir.Imm32(0u)); },
         "SetVectorRegister VGPR2, %2"},
        {"ISub32(0, x) stays", [](IREmitter& ir, const U32& x, const U32&) -> Value { return ir.ISub(ir.Imm32(0u), x); },
         "ISub32 #0, %2"},
        {"ISub32 wraps", [](IREmitter& ir, const U32&, const U32&) -> Value {
             return ir.ISub(ir.Imm32(1u), ir.Imm32(2u));
         },
         "SetVectorRegister VGPR2, #4294967295"},
        {"extract through insert chain", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             const Value v = ir.CompositeConstruct(x, y, ir.Imm32(30u), ir.Imm32(40u));
             // Element 2 is not touched by the insert at 1, so the search goes on to the construct
             // and finds 30.
             return ir.CompositeExtract(ir.CompositeInsert(v, ir.Imm32(50u), 1), 2);
         },
         "SetVectorRegister VGPR2, #30"},
        {"extract of the inserted element", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             const Value v = ir.CompositeConstruct(x, y, ir.Imm32(30u), ir.Imm32(40u));
             // Here the index matches the insert, so 50 is the answer and y at the same place is
             // hidden.
             return ir.CompositeExtract(ir.CompositeInsert(v, ir.Imm32(50u), 1), 1);
         },
         "SetVectorRegister VGPR2, #50"},
        {"construct of its own extracts", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             const Value v = ir.UnpackUint2x32(ir.IAdd(ir.PackUint2x32(ir.CompositeConstruct(x, y)), ir.Imm64(u64{1})));
             return ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1));
         },
         "PackUint2x32 %4"},
        {"construct of swapped extracts stays", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             // The 64-bit add hides where the halves come from, so the extracts remain
             // instructions. Put together in swapped order they are no longer v, and the construct
             // must stay.
             const Value v = ir.UnpackUint2x32(ir.IAdd(ir.PackUint2x32(ir.CompositeConstruct(x, y)), ir.Imm64(u64{1})));
             return ir.CompositeConstruct(ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0));
         },
         "CompositeConstructU32x2 %9, %8"},
        {"ShiftLeftLogical32(1, 33)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // The shift amount uses its low five bits: 33 & 31 = 1, and 1 << 1 = 2.
             return ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u));
         },
         "SetVectorRegister VGPR2, #2"},
        {"BitFieldUExtract(~0, 0, 32)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // A count of 32 is the whole word; a mask made as (1 << count) - 1 would shift a
             // 32-bit value by its full width.
             return ir.BitFieldExtract(ir.Imm32(~0u), ir.Imm32(0u), ir.Imm32(32u));
         },
         "SetVectorRegister VGPR2, #4294967295"},
        {"BitFieldUExtract(~0, 8, 0)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             return ir.BitFieldExtract(ir.Imm32(~0u), ir.Imm32(8u), ir.Imm32(0u));
         },
         "SetVectorRegister VGPR2, #0"},
        {"BitFieldSExtract(0x80, 4, 4)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // Bits 4 to 7 of 0x80 are 1000, whose top bit is the sign, giving -8, or 4294967288
             // unsigned.
             return ir.BitFieldExtract(ir.Imm32(0x80u), ir.Imm32(4u), ir.Imm32(4u), true);
         },
         "SetVectorRegister VGPR2, #4294967288"},
        {"BitFieldInsert32(0, 0x1F, 4, 4)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // The low four bits of 0x1F, 0xF, are kept and moved to bit 4: 0xF0 = 240.
             return ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(0x1Fu), ir.Imm32(4u), ir.Imm32(4u));
         },
         "SetVectorRegister VGPR2, #240"},
        {"BitFieldInsert32(~0, 0, 4, 4)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // Clearing bits 4 to 7 of ~0 gives 0xFFFFFF0F = 4294967055.
             return ir.BitFieldInsert(ir.Imm32(~0u), ir.Imm32(0u), ir.Imm32(4u), ir.Imm32(4u));
         },
         "SetVectorRegister VGPR2, #4294967055"},
        {"BitFieldInsert32(0x1234, 0xFF, 4, 0)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // A zero count inserts nothing, so the base 0x1234 = 4660 comes back unchanged.
             return ir.BitFieldInsert(ir.Imm32(0x1234u), ir.Imm32(0xFFu), ir.Imm32(4u), ir.Imm32(0u));
         },
         "SetVectorRegister VGPR2, #4660"},
        {"UnpackUint2x32 of an immediate", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // The low word becomes element 0 and the high word element 1.
             return ir.UnpackUint2x32(ir.Imm64(u64{0x0000000100000002}));
         },
         "CompositeConstructU32x2 #2, #1"},
        {"SelectU1(c, true, false)", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.Select(ir.ILessThan(x, y, false), ir.Imm1(true), ir.Imm1(false));
         },
         "SetScc %4"},
        {"SelectU32(true, x, y)", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.Select(ir.Imm1(true), x, y);
         },
         "SetVectorRegister VGPR2, %2"},
        {"LogicalAnd(true, c)", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.LogicalAnd(ir.Imm1(true), ir.ILessThan(x, y, true));
         },
         "SetScc %4"},
        {"LogicalOr(c, true)", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.LogicalOr(ir.ILessThan(x, y, true), ir.Imm1(true));
         },
         "SetScc #true"},
        {"LogicalNot(LogicalNot(c))", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.LogicalNot(ir.LogicalNot(ir.ILessThan(x, y, true)));
         },
         "SetScc %4"},
        {"signed compare of immediates", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // Read as signed, ~0 is -1 and below 1; the unsigned case next reads it as 4294967295
             // and gives false.
             return ir.ILessThan(ir.Imm32(~0u), ir.Imm32(1u), true);
         },
         "SetScc #true"},
        {"unsigned compare of immediates", [](IREmitter& ir, const U32&, const U32&) -> Value {
             return ir.ILessThan(ir.Imm32(~0u), ir.Imm32(1u), false);
         },
         "SetScc #false"},
        {"InverseBallot(Ballot(c))", [](IREmitter& ir, const U32& x, const U32& y) -> Value {
             return ir.InverseBallot(ir.Ballot(ir.ILessThan(x, y, true)));
         },
         "SetScc %4"},
        {"InverseBallot(~0)", [](IREmitter& ir, const U32&, const U32&) -> Value {
             return ir.InverseBallot(ir.Imm64(~u64{0}));
         },
         "SetScc #true"},
        {"UDiv32 by 0 stays", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // There is no quotient to fold to, and dividing by zero while folding would be
             // undefined in C++ too.
             return ir.IDiv(ir.Imm32(7u), ir.Imm32(0u), false);
         },
         "UDiv32 #7, #0"},
        {"BitFieldInsert32 of 32 bits stays", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // Offset 0 and count 32 would replace the whole word, yet the pass leaves the insert
             // alone, unlike the 32-bit extract above.
             return ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(1u), ir.Imm32(0u), ir.Imm32(32u));
         },
         "BitFieldInsert32 #0, #1, #0, #32"},
        {"BitFieldUExtract past bit 31 stays", [](IREmitter& ir, const U32&, const U32&) -> Value {
             // 16 + 17 = 33 runs one bit past the word, so the field has no defined value to fold
             // to.
             return ir.BitFieldExtract(ir.Imm32(~0u), ir.Imm32(16u), ir.Imm32(17u));
         },
         "BitFieldUExtract #4294967295, #16, #17"},
    };
    return cases;
}

TEST_F(ConstantPropagation, FoldTable) {
    for (const FoldCase& fold : FoldTable()) {
        SCOPED_TRACE(fold.name);
        program = Program{};
        const std::string dump = FoldAndDump(fold.build);
        EXPECT_NE(dump.find(fold.expected), std::string::npos) << dump;
    }
}

TEST_F(ConstantPropagation, DiscardCondBothWays) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // A discard on false becomes Void, one on true becomes an unconditional Discard, and the one
    // that depends on a register stays DiscardCond.
    ir.Discard(ir.Imm1(false));
    ir.Discard(ir.Imm1(true));
    ir.Discard(ir.ILessThan(ir.GetVectorReg(VectorReg::V0), ir.Imm32(3u), false));
    Finish();
    EXPECT_TRUE(ConstantPropagationPass(program.post_order_blocks));
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         Void\n"
                      "         Discard\n"
                      "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                      "%3     = ULessThan32 %2, #3 (uses: 1)\n"
                      "         DiscardCond %3\n"
                      "\n");
}

TEST_F(ConstantPropagation, NothingToFoldReportsNoChange) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.SetVectorReg(VectorReg::V1, ir.IAdd(ir.GetVectorReg(VectorReg::V0), ir.Imm32(3u)));
    Finish();
    EXPECT_FALSE(ConstantPropagationPass(program.post_order_blocks));
}

TEST_F(ConstantPropagation, PatchOperandsAreComparedByNumber) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // Patch indices are operands here too; the pass must step over them and report no change.
    ir.SetPatch(Patch::TessellationLodLeft, ir.GetPatch(PatchComponent(3)));
    Finish();
    EXPECT_FALSE(ConstantPropagationPass(program.post_order_blocks));
}

/// Random DAGs over the folded opcodes; leaves are immediates or the lane's VGPR0 to VGPR3.
class RandomDag {
public:
    // Equal seeds give equal graphs, which the test relies on to build a reference and a copy to
    // fold.
    explicit RandomDag(u32 seed) : rng{seed} {}

    void Build(IREmitter& ir) {
        std::vector<U32> values;
        // Starting with both constants keeps the list from being empty and gives the logic folds
        // something to work on.
        std::vector<U1> conds{ir.Imm1(true), ir.Imm1(false)};
        for (u32 reg = 0; reg < 4; ++reg) {
            values.push_back(ir.GetVectorReg(static_cast<VectorReg>(static_cast<u32>(VectorReg::V0) + reg)));
        }
        const auto pick = [&]() -> U32 {
            if (Next(3) == 0) {
                // About a third of the picks are immediates, and a quarter of those are 0, 1 or 2,
                // so that the identities for 0 and 1 come up often.
                return ir.Imm32(Next(4) == 0 ? Next(3) : static_cast<u32>(rng()));
            }
            return values[Next(static_cast<u32>(values.size()))];
        };
        const auto small = [&](u32 bound) { return ir.Imm32(Next(bound)); };
        const auto cond = [&]() { return conds[Next(static_cast<u32>(conds.size()))]; };
        for (int step = 0; step < 40; ++step) {
            switch (Next(17)) {
            case 0:
                values.push_back(ir.IAdd(pick(), pick()));
                break;
            case 1:
                values.push_back(ir.ISub(pick(), pick()));
                break;
            case 2:
                values.push_back(ir.IMul(pick(), pick()));
                break;
            case 3:
                values.push_back(ir.IDiv(pick(), pick(), false));
                break;
            case 4:
                values.push_back(ir.BitwiseAnd(pick(), pick()));
                break;
            case 5:
                values.push_back(ir.BitwiseXor(pick(), ir.BitwiseOr(pick(), pick())));
                break;
            case 6:
                values.push_back(ir.ShiftLeftLogical(pick(), small(32)));
                break;
            case 7:
                values.push_back(ir.ShiftRightArithmetic(pick(), small(32)));
                break;
            case 8:
                values.push_back(ir.BitReverse(ir.BitwiseNot(pick())));
                break;
            case 9:
                values.push_back(ir.BitCount(pick()));
                break;
            case 10:
                values.push_back(ir.UMin(pick(), pick()));
                break;
            case 11: {
                const u32 offset = Next(33);
                // The count runs from 0 to 32 - offset, so the field never passes bit 31: offset
                // 30 allows counts 0 to 2, and offset 32 just 0.
                values.push_back(ir.BitFieldExtract(pick(), ir.Imm32(offset), small(33 - offset), Next(2) == 1));
                break;
            }
            case 12:
                // The count stops at 31, so the 32-bit insert that the table shows unfolded is not
                // drawn.
                values.push_back(ir.BitFieldInsert(pick(), pick(), small(32), small(32)));
                break;
            case 13:
                conds.push_back(ir.ILessThan(pick(), pick(), Next(2) == 1));
                conds.push_back(ir.IEqual(pick(), pick()));
                break;
            case 14:
                conds.push_back(ir.LogicalAnd(cond(), cond()));
                conds.push_back(ir.LogicalOr(cond(), ir.LogicalNot(cond())));
                break;
            case 15:
                values.push_back(U32{ir.Select(cond(), pick(), pick())});
                break;
            default: {
                const Value v = ir.CompositeConstruct(pick(), pick(), pick(), pick());
                values.push_back(U32{ir.CompositeExtract(v, Next(4))});
                break;
            }
            }
        }
        // Every value and condition is kept, so each fold is observed.
        for (std::size_t i = 4; i < values.size(); ++i) {
            // Starting at 4 skips the inputs. At most 44 values exist, so these writes stay within
            // VGPR8 to VGPR47, below the conditions.
            ir.SetVectorReg(static_cast<VectorReg>(static_cast<u32>(VectorReg::V0) + 4 + i), values[i]);
        }
        for (std::size_t i = 0; i < conds.size(); ++i) {
            // Conditions become 1 or 0 because registers are what the test compares. Two to start
            // with and at most two per step make 82, so the last possible one goes to VGPR181.
            ir.SetVectorReg(static_cast<VectorReg>(static_cast<u32>(VectorReg::V0) + 100 + i),
                            U32{ir.Select(conds[i], ir.Imm32(1u), ir.Imm32(0u))});
        }
    }

private:
    // Returns 0 to bound - 1; bound must not be 0.
    u32 Next(u32 bound) {
        return static_cast<u32>(rng() % bound);
    }
    std::mt19937 rng;
};

TEST_F(ConstantPropagation, RandomDagsKeepTheirValues) {
    std::mt19937 leaves{7};
    for (u32 seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        Pools reference_pools;
        Block* const reference = reference_pools.block_pool.Create(reference_pools.inst_pool);
        IREmitter reference_ir{*reference};
        RandomDag{seed}.Build(reference_ir);

        program = Program{};
        MakeBlocks(1);
        IREmitter ir = At(0);
        RandomDag{seed}.Build(ir);
        Finish();
        const std::size_t before = B(0)->Instructions().size();
        ConstantPropagationPass(program.post_order_blocks);
        // Folds here replace instructions in place, so the count must match exactly, which is
        // stricter than in the table.
        ASSERT_EQ(B(0)->Instructions().size(), before);
        ASSERT_TRUE(VerifyProgram(program));

        Wave original;
        for (u32 reg = 0; reg < 4; ++reg) {
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // Every fifth lane gets 0, 1 or 2 (lane 5 gets 2, lane 10 gets 1), which meets the
                // small-number cases; the rest are random.
                original.vgpr[reg][lane] = lane % 5 == 0 ? lane % 3 : static_cast<u32>(leaves());
            }
        }
        // The copy is taken before either run, since the evaluator writes its results into the
        // wave it is given.
        Wave folded = original;
        Evaluator{original}.Run(*reference);
        Evaluator{folded}.Run(*B(0));
        ASSERT_EQ(original.vgpr, folded.vgpr);
    }
}

} // namespace constant_propagation_test
} // namespace Shader::IR::Test
