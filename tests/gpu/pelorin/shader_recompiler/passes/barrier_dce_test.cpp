// Shared-memory barriers, the divergence test they rely on, and dead-code elimination.
#include <gtest/gtest.h>

#include <string>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace barrier_dce_test {

using Node = AbstractSyntaxNode;
using Optimization::DeadCodeEliminationPass;
using Optimization::IsDivergent;
using Optimization::SharedMemoryBarrierPass;

// Checks where shared-memory barriers land in small hand-built compute programs, which conditions
// count as divergent, and what dead-code elimination drops. A barrier test sets the workgroup
// size, emits instructions into fixture blocks, calls Finish, lists the blocks as syntax nodes,
// runs the pass and reads each block back as a string of letters. The divergence tests need no
// syntax list and ask about a condition directly. Both share the runtime info set up by the
// constructor, so a test that needs another workgroup changes it before the query or pass. The
// elimination tests compare dumps and block sizes.
class Barriers : public PassFixture {
protected:
    Barriers() {
        runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
        runtime_info.hw.cs.shared_memory_size = 1024;
        // 64 invocations fill one wave, and tests that leave this alone expect workgroup barriers,
        // written B. Those that set 128 have two waves and expect S.
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        profile.needs_lds_barriers = true;
    }

    void AddBlockNode(int index) {
        Node node{};
        node.type = Node::Type::Block;
        node.data.block = B(index);
        program.syntax_list.push_back(node);
    }
    void AddIf(const U1& cond, int body, int merge) {
        Node node{};
        node.type = Node::Type::If;
        node.data.if_node.cond = cond;
        node.data.if_node.body = B(body);
        node.data.if_node.merge = B(merge);
        program.syntax_list.push_back(node);
    }
    void AddEndIf(int merge) {
        Node node{};
        node.type = Node::Type::EndIf;
        node.data.end_if.merge = B(merge);
        program.syntax_list.push_back(node);
    }

    /// A shared write then a read of the same word, and a register write of the value.
    static void WriteThenRead(IREmitter ir) {
        // The value comes first and the address second, so this stores 5 at address 16 and the
        // next line loads it back. The instruction holds them the other way round, as the dump in
        // the Dce test shows.
        ir.WriteShared(32, ir.Imm32(5u), ir.Imm32(16u));
        ir.SetVectorReg(VectorReg::V1, U32{ir.LoadShared(32, false, ir.Imm32(16u))});
    }

    /// Block 0 reads x, then: if (cond) { block 1 } block 2, each with shared traffic.
    void IfProgram(bool on_lane_x) {
        MakeBlocks(3);
        Link(0, {1, 2});
        Link(1, {2});
        IREmitter entry = At(0);
        const U32 x = entry.GetAttributeU32(Attribute::LocalInvocationId, 0);
        // x differs between the lanes of a 64x1x1 group, while a user data register holds one
        // value for the wave, so this choice decides whether the branch splits it.
        const U32 source = on_lane_x ? x : entry.GetUserData(ScalarReg::S0);
        const U1 cond = entry.ILessThan(source, entry.Imm32(32u), false);
        entry.WriteShared(32, x, entry.Imm32(0u));
        // The reference follows the shared write and ends block 0, so the final barrier has to go
        // between the two.
        B(0)->branch_cond = entry.ConditionRef(cond);
        WriteThenRead(At(1));
        WriteThenRead(At(2));
        Finish();
        AddBlockNode(0);
        AddIf(cond, 1, 2);
        AddBlockNode(1);
        AddEndIf(2);
        AddBlockNode(2);
    }

    /// The block as one letter per instruction: w and r for shared writes and reads, B and S for
    /// workgroup and subgroup barriers, a dot for anything else.
    std::string Layout(int block) const {
        std::string kinds;
        for (const Inst& inst : *B(block)) {
            if (inst.GetOpcode() == Opcode::Barrier) {
                kinds += "B";
            } else if (inst.GetOpcode() == Opcode::SubgroupBarrier) {
                kinds += "S";
            } else if (inst.GetOpcode() == Opcode::LoadSharedU32) {
                // The letters cover the 32-bit opcodes used here; a shared access of another width
                // would show as a dot.
                kinds += "r";
            } else if (inst.GetOpcode() == Opcode::WriteSharedU32 ||
                       inst.GetOpcode() == Opcode::SharedAtomicIAdd32) {
                kinds += "w";
            } else {
                kinds += ".";
            }
        }
        return kinds;
    }

    RuntimeInfo runtime_info;
    Profile profile{};
};

TEST_F(Barriers, NoneOutsideComputeOrWithoutSharedMemory) {
    IfProgram(false);
    RuntimeInfo fragment;
    fragment.Initialize(HwStage::Fragment, SwStage::Fragment);
    // The same program does get barriers in UniformConditionOnUserData, so false comes from the
    // stage here and from the zero size below, not from a lack of work.
    EXPECT_FALSE(SharedMemoryBarrierPass(program, fragment, profile));
    runtime_info.hw.cs.shared_memory_size = 0;
    EXPECT_FALSE(SharedMemoryBarrierPass(program, runtime_info, profile));
}

TEST_F(Barriers, WriteThenReadBlocksAndReadOnlyBlocks) {
    // Workgroup of 128: subgroup barriers everywhere, whatever needs_lds_barriers says.
    runtime_info.hw.cs.workgroup_size = {128, 1, 1};
    MakeBlocks(2);
    WriteThenRead(At(0));
    IREmitter reads = At(1);
    reads.SetVectorReg(VectorReg::V0, U32{reads.LoadShared(32, false, reads.Imm32(0u))});
    reads.SetVectorReg(VectorReg::V1, U32{reads.LoadShared(32, false, reads.Imm32(4u))});
    Finish();
    AddBlockNode(0);
    AddBlockNode(1);
    EXPECT_TRUE(SharedMemoryBarrierPass(program, runtime_info, profile));
    EXPECT_EQ(Layout(0), "wSrS.") << "one before the read, one before the last instruction";
    EXPECT_EQ(Layout(1), "r.rS.") << "only the final one";
}

TEST_F(Barriers, LastInstructionThatIsAnAccessGetsTheBarrierAfterIt) {
    runtime_info.hw.cs.workgroup_size = {128, 1, 1};
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    Finish();
    AddBlockNode(0);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    // The write is itself the last instruction, so a barrier ahead of it would leave it unordered.
    EXPECT_EQ(Layout(0), "wS");
}

TEST_F(Barriers, GlobalDataShareAtomicsNeitherCauseNorSeparate) {
    runtime_info.hw.cs.workgroup_size = {128, 1, 1};
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.SetVectorReg(VectorReg::V0, U32{ir.LoadShared(32, false, ir.Imm32(0u))});
    // The last argument selects the global data share. Layout still prints w because the opcode is
    // the same, but a barrier next to it would show as an S.
    ir.SetVectorReg(VectorReg::V1, U32{ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm32(1u), true)});
    ir.SetVectorReg(VectorReg::V2, U32{ir.LoadShared(32, false, ir.Imm32(4u))});
    Finish();
    AddBlockNode(0);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    EXPECT_EQ(Layout(0), "r.w.rS.");
}

TEST_F(Barriers, DivergentIfOnLaneXKeepsBarriersOutOfItsBody) {
    // Lanes 0 to 31 pass x < 32 and enter block 1 while lanes 32 to 63 skip it. A workgroup
    // barrier inside would wait for invocations that do not arrive, so the write in the body is
    // ordered by the extra barrier at the merge, where the lanes are together again.
    IfProgram(true);
    EXPECT_TRUE(SharedMemoryBarrierPass(program, runtime_info, profile));
    EXPECT_EQ(Layout(0), "..wB.") << "before the condition reference";
    EXPECT_EQ(Layout(1), "wr.") << "inside the divergent if: none";
    EXPECT_EQ(Layout(2), "BwBrB.") << "one at the merge, then handled again";
}

TEST_F(Barriers, WorkgroupOfOneColumnTreatsLaneXAsUniform) {
    // x can only be 0 in a group one invocation wide, so x < 32 holds for all 64 and they enter
    // the body together.
    runtime_info.hw.cs.workgroup_size = {1, 64, 1};
    IfProgram(true);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    EXPECT_EQ(Layout(1), "wBrB.") << "uniform if: its body gets barriers";
    EXPECT_EQ(Layout(2), "wBrB.") << "no extra barrier at the merge";
}

TEST_F(Barriers, UniformConditionOnUserData) {
    IfProgram(false);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    EXPECT_EQ(Layout(1), "wBrB.");
}

// A condition counts as uniform only when every source is; a per-lane buffer load, an atomic's
// result or a lane id make it divergent even though none is LocalInvocationId.
TEST_F(Barriers, DivergenceOfConditions) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 lane_x = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const Value handle = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.GetUserData(ScalarReg::S1),
                                               ir.GetUserData(ScalarReg::S2), ir.GetUserData(ScalarReg::S3));
    // Lane 0 loads at offset 0, lane 1 at 4 and lane 2 at 8, so the loaded values can differ even
    // though the handle is the same.
    const Value per_lane_address =
        ir.CompositeConstruct(ir.ShiftLeftLogical(lane_x, ir.Imm32(2u)), ir.Imm32(0u), ir.Imm32(0u));
    const U32 per_lane_load{ir.LoadBufferU32(1, handle, per_lane_address, {})};
    // Each lane gets the counter as it stood before its own add, so two lanes adding 1 to the same
    // word receive different numbers.
    const U32 atomic{ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm32(1u))};
    const U32 broadcast = ir.ReadFirstLane(per_lane_load, ir.Imm1(true));
    const U32 group = ir.GetAttributeU32(Attribute::WorkgroupId, 1);
    const auto less = [&](const U32& value) { return ir.ILessThan(value, ir.Imm32(3u), false); };
    // What a wave holds alike is the same for the workgroup only when it is one wave.
    struct Case {
        const char* name;
        U1 cond;
        bool divergent;
        // Expected with a group of 128. A first-lane read gives one value per wave, which is
        // uniform for 64 invocations, but two waves may read different values; a workgroup vote
        // gives both the same answer.
        bool divergent_in_two_waves;
    };
    const Case cases[] = {
        {"immediate", ir.Imm1(true), false, false},
        {"user data", less(ir.GetUserData(ScalarReg::S4)), false, false},
        {"workgroup id", less(group), false, false},
        {"read first lane of a load", less(broadcast), false, true},
        {"read of lane 5 of a load", less(ir.ReadLane(per_lane_load, ir.Imm32(5u))), false, true},
        {"ballot of a lane test", ir.IEqual(ir.Ballot(less(lane_x)), ir.Imm64(u64{0})), false, true},
        {"vote of the workgroup", ir.WorkgroupAny(less(lane_x)), false, false},
        {"lane x", less(lane_x), true, true},
        {"buffer load at a per-lane address", less(per_lane_load), true, true},
        {"shared atomic result", less(atomic), true, true},
        {"lane id", less(ir.LaneId()), true, true},
        {"undefined value", less(U32{Value{B(0)->AppendNewInst(Opcode::UndefU32, {})}}), true, true},
        {"arithmetic mixing both", less(ir.IAdd(group, per_lane_load)), true, true},
    };
    for (const Case& c : cases) {
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        EXPECT_EQ(IsDivergent(c.cond, runtime_info), c.divergent) << c.name;
        runtime_info.hw.cs.workgroup_size = {128, 1, 1};
        EXPECT_EQ(IsDivergent(c.cond, runtime_info), c.divergent_in_two_waves) << c.name;
    }
}

TEST_F(Barriers, PhiOfADivergentMergeIsDivergentWhateverItsOperands) {
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    // The phi goes in before the merge emitter appends the comparison, which keeps it at the head
    // of the block; its flags carry the value type.
    Inst* const phi = &*B(2)->PrependNewInst(B(2)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(B(0), IREmitter::Imm32(1u));
    phi->AddPhiOperand(B(1), IREmitter::Imm32(2u));
    IREmitter merge = At(2);
    const U1 cond = merge.IEqual(U32{Value{phi}}, merge.Imm32(1u));
    EXPECT_FALSE(IsDivergent(cond, runtime_info));
    // With block 2 named as a divergent merge, lanes from block 0 hold 1 and those from block 1
    // hold 2, so the comparison splits them although both operands are immediates.
    EXPECT_TRUE(IsDivergent(cond, runtime_info, {B(2)}));
}

// A register no path wrote reaches a merge as an undefined operand: it takes any value, the other
// operand's among them, so only the other operand counts. Alone it stays divergent.
TEST_F(Barriers, UndefinedPhiOperandAddsNoDivergence) {
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    Inst* const undefined = &*B(0)->PrependNewInst(B(0)->end(), Opcode::UndefU32, {});
    Inst* const phi = &*B(2)->PrependNewInst(B(2)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(B(0), Value{undefined});
    phi->AddPhiOperand(B(1), IREmitter::Imm32(2u));
    IREmitter merge = At(2);
    EXPECT_FALSE(IsDivergent(merge.IEqual(U32{Value{phi}}, merge.Imm32(1u)), runtime_info));
    EXPECT_TRUE(IsDivergent(merge.IEqual(U32{Value{undefined}}, merge.Imm32(1u)), runtime_info));
}

class Dce : public PassFixture {};

TEST_F(Dce, ChainWrittenOnlyToARegisterDisappears) {
    MakeBlocks(2);
    Link(0, {1});
    IREmitter entry = At(0);
    const U32 a = entry.IAdd(entry.GetUserData(ScalarReg::S0), entry.Imm32(1u));
    const U32 b = entry.IAdd(a, a);
    // A register write does not keep its value alive here. Once it goes, b has no user, then a,
    // then the read of S0.
    entry.SetScalarReg(ScalarReg::S1, b);
    const U32 kept = entry.IAdd(entry.GetUserData(ScalarReg::S2), entry.Imm32(2u));
    // A shared write has an effect outside the block, so it stays and keeps the add and the S2
    // read that feed it.
    entry.WriteShared(32, kept, entry.Imm32(0u));
    IREmitter next = At(1);
    next.SetVectorReg(VectorReg::V0, U32{next.LoadShared(32, false, next.Imm32(0u))});
    Finish();
    EXPECT_TRUE(DeadCodeEliminationPass(program));
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%3     = GetUserData SGPR2 (uses: 1)\n"
                      "%4     = IAdd32 %3, #2 (uses: 1)\n"
                      "         WriteSharedU32 #0, %4\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program));
    EXPECT_FALSE(DeadCodeEliminationPass(program));
}

TEST_F(Dce, LoopPhiCycleFeedingNothingIsRemoved) {
    MakeBlocks(3);
    Link(0, {1});
    Link(1, {1, 2});
    Inst* const counter = &*B(1)->PrependNewInst(B(1)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    IREmitter body = At(1);
    const U32 next = body.IAdd(U32{Value{counter}}, body.Imm32(1u));
    // counter and next use each other, so neither use count reaches zero by itself once this write
    // is gone; the pass has to see that the pair feeds nothing.
    body.SetScalarReg(ScalarReg::S0, next);
    counter->AddPhiOperand(B(0), IREmitter::Imm32(0u));
    counter->AddPhiOperand(B(1), next);
    IREmitter exit = At(2);
    exit.Epilogue();
    Finish();
    EXPECT_TRUE(DeadCodeEliminationPass(program));
    EXPECT_TRUE(B(1)->empty());
    EXPECT_EQ(B(2)->size(), 1u);
    EXPECT_TRUE(VerifyProgram(program));
}

} // namespace barrier_dce_test
} // namespace Shader::IR::Test
