// Readlane elimination: reads of a fixed lane replaced by the value written there, through write
// chains and lane phis, checked against the wave evaluator where the program loops.
#include <gtest/gtest.h>

#include <string>

#include "pass_fixture.h"
#include "path_runner.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::IR::Test {
namespace readlane_elimination_test {

using Optimization::ReadLaneEliminationPass;

// Adds the two builders the programs below share; block creation, linking and finishing come from
// the fixture.
class ReadLane : public PassFixture {
protected:
    // Inserts an empty U32 phi behind the phis the block already has, so phis print in creation
    // order. The caller adds the operands afterwards, which lets a loop phi exist before the
    // values that depend on it.
    Inst* Phi(int index) {
        return &*B(index)->PrependNewInst(Optimization::FirstNonPhi(*B(index)), Opcode::Phi, {},
                                          static_cast<u32>(Type::U32));
    }

    // The base register of the write chains. It holds a different value in each lane, and a
    // fixed-lane read that gets down to it finds no written value to take.
    U32 Lane(IREmitter& ir) {
        return ir.LaneId();
    }
};

TEST_F(ReadLane, ChainsOfWritesGiveTheValueOfTheLaneRead) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 v = Lane(ir);
    const U32 a = ir.GetUserData(ScalarReg::S0);
    const U32 b = ir.GetUserData(ScalarReg::S1);
    // The inner write fills lane 3 and the outer one lane 5. A read of lane 3 therefore has to
    // step over the outer write, while a read of lane 5 stops at it at once.
    const U32 chain = ir.WriteLane(ir.WriteLane(v, a, ir.Imm32(3u)), b, ir.Imm32(5u));
    const U32 read3 = ir.ReadLane(chain, ir.Imm32(3u));
    const U32 read5 = ir.ReadLane(chain, ir.Imm32(5u));
    // The wave has 64 lanes, so the index wraps: 69 - 64 = 5.
    const U32 read69 = ir.ReadLane(chain, ir.Imm32(69u));
    ir.SetVectorReg(VectorReg::V0, read3);
    ir.SetVectorReg(VectorReg::V1, read5);
    ir.SetVectorReg(VectorReg::V2, read69);
    Finish();
    // Evaluated before the pass runs, because the pass rewrites the program in place.
    const auto expected = RunPaths(program);
    EXPECT_TRUE(ReadLaneEliminationPass(program));
    // Counts back from the end of the block, where the three register writes stand: 3 is V0, 2 is
    // V1 and 1 is V2. Argument 1 is the value stored.
    const auto writes = [&](int back) { return std::prev(B(0)->end(), back)->Arg(1).TryInst(); };
    EXPECT_EQ(writes(3), a.Inst());
    EXPECT_EQ(writes(2), b.Inst());
    EXPECT_EQ(writes(1), b.Inst()) << "lane 69 is lane 5 of the wave";
    EXPECT_EQ(RunPaths(program), expected);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

TEST_F(ReadLane, ReadsThatCannotBeTracedStay) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 sum = ir.IAdd(Lane(ir), ir.Imm32(1u));
    // Lane 4 is written here, so the read of lane 3 passes over this write and arrives at the add,
    // which is no lane write.
    const U32 written = ir.WriteLane(sum, ir.GetUserData(ScalarReg::S0), ir.Imm32(4u));
    // Ends at an add; a lane only known at run time; a write to such a lane may be the one read.
    const U32 of_add = ir.ReadLane(written, ir.Imm32(3u));
    const U32 dynamic = ir.ReadLane(written, ir.GetUserData(ScalarReg::S1));
    const U32 over = ir.WriteLane(written, ir.GetUserData(ScalarReg::S2), ir.GetUserData(ScalarReg::S3));
    // Lane 4 has a known value, S0, underneath, but S3 may be 4 at run time and then S2 is the
    // right answer. The search must stop at the write with the unknown lane.
    const U32 behind = ir.ReadLane(over, ir.Imm32(4u));
    for (const U32& read : {of_add, dynamic, behind}) {
        ir.SetVectorReg(VectorReg::V0, read);
    }
    Finish();
    const std::string before = Dump();
    // A pass that finds nothing to replace must say so in its result and also leave the text of
    // the program untouched.
    EXPECT_FALSE(ReadLaneEliminationPass(program));
    EXPECT_EQ(Dump(), before);
}

/// Block 0 writes lane 2 of the register and enters loop 1, which writes lane 2 again (with
/// `loop_value`, or the entry's value) and reads it in block 2 after the loop.
class LaneLoop : public ReadLane {
protected:
    // The exit reads the phi, not the value written last, so it sees the register as it was when
    // the final iteration began. The counter runs 0 to 3. With `same_value` false, the iteration
    // with counter 2 writes 12 to lane 2 and 3 to lane 7, and those are what V0 and V1 receive.
    void Build(bool same_value) {
        MakeBlocks(3);
        Link(0, {1});
        Link(1, {1, 2});
        IREmitter entry = At(0);
        const U32 reg = Lane(entry);
        first = entry.GetUserData(ScalarReg::S0);
        const U32 entered = entry.WriteLane(reg, first, entry.Imm32(2u));
        // Both phis are created before the loop body, which uses them; their operands follow once
        // `looped` and `next` exist.
        Inst* const phi = Phi(1);
        counter = Phi(1);
        IREmitter body = At(1);
        const U32 other = body.IAdd(U32{Value{counter}}, body.Imm32(10u));
        const U32 next = body.IAdd(U32{Value{counter}}, body.Imm32(1u));
        // Another lane's write between the two.
        const U32 shifted = body.WriteLane(U32{Value{phi}}, next, body.Imm32(7u));
        // The only difference between the two variants: either the S0 value again, so both edges
        // agree on lane 2, or counter + 10, so they differ.
        const U32 looped = body.WriteLane(shifted, same_value ? first : other, body.Imm32(2u));
        // The unsigned test on the incremented counter repeats the block for 1, 2 and 3 and leaves
        // at 4.
        body.SetScc(body.ILessThan(next, body.Imm32(4u), false));
        phi->AddPhiOperand(B(0), entered);
        phi->AddPhiOperand(B(1), looped);
        counter->AddPhiOperand(B(0), IREmitter::Imm32(0u));
        counter->AddPhiOperand(B(1), next);
        IREmitter exit = At(2);
        exit.SetVectorReg(VectorReg::V0, exit.ReadLane(U32{Value{phi}}, exit.Imm32(2u)));
        // Lane 7 is written inside the loop but not on the entry path, where the search ends at
        // the lane id. This read has to survive the pass.
        exit.SetVectorReg(VectorReg::V1, exit.ReadLane(U32{Value{phi}}, exit.Imm32(7u)));
        Finish();
    }

    // The S0 value, kept so that a test can compare the replaced read with it.
    U32 first;
    Inst* counter{};
};

TEST_F(LaneLoop, ALanePhiCarriesTheValuesWrittenOnEachEdge) {
    Build(false);
    Wave wave;
    wave.user_data[0] = 77;
    const auto expected = RunPaths(program, wave);
    EXPECT_TRUE(ReadLaneEliminationPass(program));
    // The new phi %7 joins the S0 value from the entry with the add %8 from the loop, and V0 takes
    // it directly. The old read is left as a Void. The lane writes and their phi stay, since the
    // read of lane 7 still uses them.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = LaneId (uses: 1)\n"
                      "%5     = GetUserData SGPR0 (uses: 2)\n"
                      "%6     = WriteLane %4, %5, #2 (uses: 1)\n"
                      "\n"
                      "Block $1 predecessors [$0, $1]\n"
                      "%7     = Phi [ %5, {Block $0} ], [ %8, {Block $1} ] (uses: 1) (scc0)\n"
                      "%9     = Phi [ %6, {Block $0} ], [ %10, {Block $1} ] (uses: 2) (scc0)\n"
                      "%11    = Phi [ #0, {Block $0} ], [ %12, {Block $1} ] (uses: 2) (scc0)\n"
                      "%8     = IAdd32 %11, #10 (uses: 2)\n"
                      "%12    = IAdd32 %11, #1 (uses: 3)\n"
                      "%13    = WriteLane %9, %12, #7 (uses: 1)\n"
                      "%10    = WriteLane %13, %8, #2 (uses: 1)\n"
                      "%14    = ULessThan32 %12, #4 (uses: 1)\n"
                      "         SetScc %14\n"
                      "\n"
                      "Block $2 predecessors [$1]\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %7\n"
                      "%15    = ReadLane %9, #7 (uses: 1)\n"
                      "         SetVectorRegister VGPR1, %15\n"
                      "\n");
    EXPECT_EQ(RunPaths(program, wave), expected);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

TEST_F(LaneLoop, ALanePhiOfOneValueOnEveryEdgeFoldsAway) {
    Build(true);
    Wave wave;
    wave.user_data[0] = 77;
    const auto expected = RunPaths(program, wave);
    EXPECT_TRUE(ReadLaneEliminationPass(program));
    // The first instruction of block 2 is the Void left from the replaced read, so the next one is
    // the write of V0.
    const Inst& read = *std::next(B(2)->begin());
    EXPECT_EQ(read.Arg(1).TryInst(), first.Inst()) << "the trivial lane phi is unlinked";
    EXPECT_EQ(RunPaths(program, wave), expected);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

TEST_F(ReadLane, ANetworkReachingOtherValuesKeepsTheRead) {
    MakeBlocks(4);
    Link(0, {1, 2});
    Link(1, {3});
    Link(2, {3});
    IREmitter left = At(1);
    const U32 a = left.WriteLane(Lane(left), left.Imm32(5u), left.Imm32(1u));
    IREmitter right = At(2);
    // One edge brings a lane write and the other an add. A single edge without a known lane value
    // is enough to keep the read, even though lane 1 is 5 on the other edge.
    const U32 b = right.IAdd(Lane(right), right.Imm32(1u));
    Inst* const phi = Phi(3);
    phi->AddPhiOperand(B(1), a);
    phi->AddPhiOperand(B(2), b);
    IREmitter merge = At(3);
    merge.SetVectorReg(VectorReg::V0, merge.ReadLane(U32{Value{phi}}, merge.Imm32(1u)));
    Finish();
    EXPECT_FALSE(ReadLaneEliminationPass(program));
}

TEST_F(ReadLane, AReadInsideTheNetworkIsItsOwnLaneValue) {
    // The register takes a value read from another register's lane on one edge: that value is
    // the same in every lane, so it is also the lane's value.
    MakeBlocks(4);
    Link(0, {1, 2});
    Link(1, {3});
    Link(2, {3});
    IREmitter entry = At(0);
    const U32 source = entry.WriteLane(Lane(entry), entry.GetUserData(ScalarReg::S0), entry.Imm32(9u));
    // S1 equal to 0 sets SCC and takes the first link, to block 1; any other value goes to block
    // 2.
    entry.SetScc(entry.IEqual(entry.GetUserData(ScalarReg::S1), entry.Imm32(0u)));
    IREmitter left = At(1);
    const U32 a = left.WriteLane(Lane(left), left.Imm32(5u), left.Imm32(1u));
    IREmitter right = At(2);
    // The lane index comes from S2, so this read cannot itself be replaced. With S2 = 9 it passes
    // the write to lane 3 and gives the S0 value, 11.
    const U32 broadcast = right.ReadLane(right.WriteLane(source, right.Imm32(6u), right.Imm32(3u)),
                                         right.GetUserData(ScalarReg::S2));
    Inst* const phi = Phi(3);
    phi->AddPhiOperand(B(1), a);
    phi->AddPhiOperand(B(2), broadcast);
    IREmitter merge = At(3);
    merge.SetVectorReg(VectorReg::V0, merge.ReadLane(U32{Value{phi}}, merge.Imm32(1u)));
    Finish();
    // Pins the evaluator's results to known numbers first: 5 through block 1 and 11 through block
    // 2. Comparing before with after alone would not show that both paths are really taken.
    for (const u32 taken : {0u, 1u}) {
        SCOPED_TRACE(taken);
        Wave wave;
        wave.user_data = {11, taken, 9};
        const auto expected = RunPaths(program, wave);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(expected[0][0][0], taken == 0 ? 5u : 11u);
    }
    // Filled in the order 0, 1 so that `taken` can index it after the pass.
    std::vector<std::vector<LaneValues>> before;
    for (const u32 taken : {0u, 1u}) {
        Wave wave;
        wave.user_data = {11, taken, 9};
        before.push_back(RunPaths(program, wave));
    }
    EXPECT_TRUE(ReadLaneEliminationPass(program));
    // The new phi stands at the front of the block, ahead of the register's own phi, with its
    // operands in the same edge order: the immediate 5 from block 1, then the broadcast read from
    // block 2.
    const Inst& lane_phi = B(3)->front();
    ASSERT_EQ(lane_phi.GetOpcode(), Opcode::Phi);
    EXPECT_TRUE(lane_phi.Arg(0).IsImmediate());
    EXPECT_EQ(lane_phi.Arg(1).TryInst(), broadcast.Inst());
    for (const u32 taken : {0u, 1u}) {
        Wave wave;
        wave.user_data = {11, taken, 9};
        EXPECT_EQ(RunPaths(program, wave), before[taken]);
    }
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

} // namespace readlane_elimination_test
} // namespace Shader::IR::Test
