// Phi simplification: folding of one-operand operations through phi groups, merging of groups
// that compute the same values, and the component search behind both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "path_runner.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/ir/passes/phi_simplification.h"

namespace Shader::IR::Test {
namespace phi_simplification_test {

using Optimization::GroupOrder;
using Optimization::PhiScc;
using Optimization::PhiSccFinder;
using Optimization::PhiSimplificationPass;

// Builds small control flow graphs for the folding and merging tests. A test lays out blocks,
// creates phis before their operands where a loop needs it, emits the code around them, and calls
// Finish before it runs the pass.
class PhiSimplification : public PassFixture {
protected:
    /// A phi of `type` after the phis already in block `index`.
    Inst* Phi(int index, Type type) {
        // Inserting in front of the first ordinary instruction keeps the phis together at the head
        // of the block, even when the test has already emitted code there. Phis made one after
        // another keep that order.
        return &*B(index)->PrependNewInst(Optimization::FirstNonPhi(*B(index)), Opcode::Phi, {},
                                          static_cast<u32>(type));
    }

    /// Block 0 enters the loop block 1, which repeats or leaves to block 2.
    void Loop() {
        // Block 0 is linked before the back edge, so the predecessors of block 1 are 0 and then 1.
        // The tests add phi operands in the same order: the entry value first, the repeated value
        // second.
        MakeBlocks(3);
        Link(0, {1});
        Link(1, {1, 2});
    }

    /// Block 0 branches to 1 and 2, which meet in 3.
    void Diamond() {
        MakeBlocks(4);
        Link(0, {1, 2});
        Link(1, {3});
        Link(2, {3});
    }

    // A different `comp` reads a different input component, which gives a test distinct F32 values
    // that are not constants.
    F32 Input(IREmitter& ir, u32 comp) {
        return ir.GetAttribute(Attribute::Param0, comp);
    }
};

// The phi receives an immediate 0 from block 0 and a cast from the loop body. Only one of the two
// paths has an operation to peel, so the pass must report no change and leave the dump exactly as
// it was.
TEST_F(PhiSimplification, AnImmediateEnteringALoopBlocksFolding) {
    Loop();
    Inst* const phi = Phi(1, Type::U32);
    IREmitter body = At(1);
    const U32 cast = body.BitCast<U32>(Input(body, 0));
    phi->AddPhiOperand(B(0), IREmitter::Imm32(0u));
    phi->AddPhiOperand(B(1), cast);
    body.SetVectorReg(VectorReg::V0, U32{Value{phi}});
    Finish();
    const std::string before = Dump();
    EXPECT_FALSE(PhiSimplificationPass(program));
    EXPECT_EQ(Dump(), before);
}

// Both paths deliver a BitCastU32F32, so the phi can merge the F32 inputs instead and a single
// cast behind it restores the U32 value for the users.
TEST_F(PhiSimplification, BitCastOperandsFoldIntoAFloatPhiWithOneCastBehindThePhis) {
    Diamond();
    IREmitter left = At(1);
    const U32 a = left.BitCast<U32>(Input(left, 0));
    IREmitter right = At(2);
    const U32 b = right.BitCast<U32>(Input(right, 1));
    Inst* const phi = Phi(3, Type::U32);
    // The tag is set only so that the test can see it disappear: once the phi holds an F32, its
    // register tag must be gone.
    phi->SetRegTag(RegTag{VectorReg::V1});
    phi->AddPhiOperand(B(1), a);
    phi->AddPhiOperand(B(2), b);
    IREmitter merge = At(3);
    // The phi is read twice, by the add and by the write to V2. Both must end up on the same new
    // cast, which the dump shows as `%10` with two uses.
    merge.SetVectorReg(VectorReg::V0, merge.IAdd(U32{Value{phi}}, merge.Imm32(1u)));
    merge.SetVectorReg(VectorReg::V2, U32{Value{phi}});
    Finish();
    EXPECT_TRUE(PhiSimplificationPass(program));
    // The old casts `%6` and `%8` stay in place with no uses, so the pass leaves their removal to
    // others. Each GetAttribute counts two uses: the dead cast and the phi.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "%5     = GetAttribute Param0, #0, #0 (uses: 2)\n"
                      "%6     = BitCastU32F32 %5 (uses: 0)\n"
                      "\n"
                      "Block $2 predecessors [$0]\n"
                      "%7     = GetAttribute Param0, #1, #0 (uses: 2)\n"
                      "%8     = BitCastU32F32 %7 (uses: 0)\n"
                      "\n"
                      "Block $3 predecessors [$1, $2]\n"
                      "%9     = Phi [ %5, {Block $1} ], [ %7, {Block $2} ] (uses: 1) (scc0)\n"
                      "%10    = BitCastU32F32 %9 (uses: 2)\n"
                      "%11    = IAdd32 %10, #1 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, %11\n"
                      "         SetVectorRegister VGPR2, %10\n"
                      "\n");
    EXPECT_EQ(phi->Type(), Type::F32);
    EXPECT_FALSE(phi->GetRegTag()) << "lowered through a fresh virtual register";
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

TEST_F(PhiSimplification, ALoopPhiOfACastAndItselfKeepsItsSelfOperand) {
    Loop();
    IREmitter entry = At(0);
    const U32 cast = entry.BitCast<U32>(Input(entry, 0));
    Inst* const phi = Phi(1, Type::U32);
    phi->AddPhiOperand(B(0), cast);
    // The self operand is no cast, yet it must not block folding, because it adds no value from
    // outside the group. After the fold it has to remain the phi itself; pointing it at the new
    // cast would feed a U32 into an F32 phi.
    phi->AddPhiOperand(B(1), Value{phi});
    IREmitter body = At(1);
    body.SetVectorReg(VectorReg::V0, U32{Value{phi}});
    Finish();
    EXPECT_TRUE(PhiSimplificationPass(program));
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = GetAttribute Param0, #0, #0 (uses: 2)\n"
                      "%5     = BitCastU32F32 %4 (uses: 0)\n"
                      "\n"
                      "Block $1 predecessors [$0, $1]\n"
                      "%6     = Phi [ %4, {Block $0} ], [ %6, {Block $1} ] (uses: 2) (scc0)\n"
                      "%7     = BitCastU32F32 %6 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, %7\n"
                      "\n"
                      "Block $2 predecessors [$1]\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

TEST_F(PhiSimplification, ExtractsFoldOnlyForOneComponent) {
    // The pair 0 and 1 extracts different components, so no single extract behind the phi could
    // serve both paths. The pair 1 and 1 agrees on the index and folds.
    for (const auto& [left_comp, right_comp] : {std::pair{0u, 1u}, std::pair{1u, 1u}}) {
        SCOPED_TRACE(left_comp);
        // The program is reset because each round builds its own diamond in the same fixture.
        program = {};
        Diamond();
        IREmitter left = At(1);
        const Value v = left.CompositeConstruct(left.Imm32(1u), left.Imm32(2u));
        const U32 a{left.CompositeExtract(v, left_comp)};
        IREmitter right = At(2);
        const Value w = right.CompositeConstruct(right.Imm32(3u), right.Imm32(4u));
        const U32 b{right.CompositeExtract(w, right_comp)};
        Inst* const phi = Phi(3, Type::U32);
        phi->AddPhiOperand(B(1), a);
        phi->AddPhiOperand(B(2), b);
        IREmitter merge = At(3);
        merge.SetVectorReg(VectorReg::V0, U32{Value{phi}});
        Finish();
        const bool folds = left_comp == right_comp;
        EXPECT_EQ(PhiSimplificationPass(program), folds);
        EXPECT_EQ(phi->Type(), folds ? Type::U32x2 : Type::U32);
        // The phi is the first instruction of block 3, so the second one tells the outcome: the
        // new extract after a fold, or the original register write without one.
        const Inst& read = *std::next(B(3)->begin());
        ASSERT_EQ(read.GetOpcode(), folds ? Opcode::CompositeExtractU32x2 : Opcode::SetVectorRegister);
        if (folds) {
            // After the fold the phi merges the whole vectors `v` and `w`, and the extract takes
            // component 1 of the result.
            EXPECT_EQ(read.Arg(0).TryInst(), phi);
            EXPECT_EQ(read.Arg(1).U32(), 1u);
            EXPECT_EQ(phi->Arg(0).TryInst(), v.Inst());
            EXPECT_EQ(phi->Arg(1).TryInst(), w.Inst());
        }
        EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
    }
}

// Every case puts the same opcode on both paths with different arguments, the shape that folds for
// bit casts. These operations must be refused all the same.
TEST_F(PhiSimplification, OperationsThatMustStayWhereTheyAreNeverFold) {
    using Make = std::function<Value(IREmitter&, u32)>;
    // The index is 1 on the left path and 2 on the right. InverseBallot therefore gets the masks 2
    // and 3, and the shared memory cases use the offsets 4 and 8.
    const std::vector<std::pair<std::string, Make>> cases{
        {"GetUserData", [](IREmitter& ir, u32 i) { return Value{ir.GetUserData(static_cast<ScalarReg>(i))}; }},
        {"InverseBallot",
         [](IREmitter& ir, u32 i) { return Value{ir.InverseBallot(ir.Imm64(u64{i} + 1))}; }},
        {"LoadSharedU32", [](IREmitter& ir, u32 i) { return ir.LoadShared(32, false, ir.Imm32(4 * i)); }},
        {"SharedAtomicInc32",
         [](IREmitter& ir, u32 i) { return Value{ir.SharedAtomicInc(ir.Imm32(4 * i), false)}; }},
        {"GetPcLo", [](IREmitter& ir, u32 i) { return Value{ir.GetPcLo(ir.Imm32(i))}; }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        program = {};
        Diamond();
        IREmitter left = At(1);
        const Value a = make(left, 1);
        IREmitter right = At(2);
        const Value b = make(right, 2);
        // The phi takes the type of the operation's result, since the cases do not all yield the
        // same type.
        Inst* const phi = Phi(3, a.Type());
        phi->AddPhiOperand(B(1), a);
        phi->AddPhiOperand(B(2), b);
        Finish();
        EXPECT_FALSE(PhiSimplificationPass(program));
        EXPECT_EQ(phi->Arg(0).TryInst(), a.Inst());
    }
}

TEST_F(PhiSimplification, StackedOperationsArePeeledInTurnAndUserGroupsFollow) {
    // Two loops in a row: the second carries the first one's result; both carry casts of casts.
    MakeBlocks(4);
    Link(0, {1});
    Link(1, {1, 2});
    Link(2, {2, 3});
    IREmitter entry = At(0);
    // The entry value is an F32 cast to U32, back to F32 and to U32 again. The loop value below
    // has the same three layers over another input, so one fold exposes the next: the phi goes
    // from U32 to F32, U32 and finally F32.
    const U32 start = entry.BitCast<U32>(F32{entry.FPAbs(Input(entry, 0))});
    const F32 twice = entry.BitCast<F32>(start);
    const U32 thrice = entry.BitCast<U32>(twice);
    Inst* const first = Phi(1, Type::U32);
    IREmitter body = At(1);
    const U32 again = body.BitCast<U32>(body.BitCast<F32>(body.BitCast<U32>(Input(body, 1))));
    first->AddPhiOperand(B(0), thrice);
    first->AddPhiOperand(B(1), again);
    body.SetVectorReg(VectorReg::V0, U32{Value{first}});
    Inst* const second = Phi(2, Type::U32);
    // At first this operand is a plain phi, so the second group has nothing to peel. Only when the
    // first group has folded does a cast stand between the two, and the second group must then be
    // looked at again.
    second->AddPhiOperand(B(1), Value{first});
    second->AddPhiOperand(B(2), Value{second});
    IREmitter tail = At(2);
    tail.SetVectorReg(VectorReg::V1, U32{Value{second}});
    Finish();
    EXPECT_TRUE(PhiSimplificationPass(program));
    EXPECT_EQ(first->Type(), Type::F32) << "U32 of F32 of U32 of F32: three casts peeled";
    EXPECT_EQ(first->Arg(0).TryInst()->GetOpcode(), Opcode::FPAbs32);
    EXPECT_EQ(second->Type(), Type::F32) << "the user group was queued again and folded";
    EXPECT_EQ(second->Arg(0).TryInst(), first);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

// Equality is judged by operands, with a phi's reference to itself treated as matching the other
// phi's reference to itself. `kept` and `same` meet that test. The counters start alike, but their
// next values are two different add instructions.
TEST_F(PhiSimplification, GroupsCarryingOneValueMergeAndCountersWithSeparateAddsDoNot) {
    Loop();
    IREmitter entry = At(0);
    const U32 init = entry.LaneId();
    Inst* const kept = Phi(1, Type::U32);
    Inst* const same = Phi(1, Type::U32);
    Inst* const count_a = Phi(1, Type::U32);
    Inst* const count_b = Phi(1, Type::U32);
    IREmitter body = At(1);
    const U32 next_a = body.IAdd(U32{Value{count_a}}, body.Imm32(1u));
    const U32 next_b = body.IAdd(U32{Value{count_b}}, body.Imm32(1u));
    for (Inst* const phi : {kept, same}) {
        phi->AddPhiOperand(B(0), init);
        phi->AddPhiOperand(B(1), Value{phi});
    }
    count_a->AddPhiOperand(B(0), init);
    count_a->AddPhiOperand(B(1), next_a);
    count_b->AddPhiOperand(B(0), init);
    count_b->AddPhiOperand(B(1), next_b);
    body.SetVectorReg(VectorReg::V0, U32{Value{same}});
    body.SetVectorReg(VectorReg::V1, U32{Value{count_b}});
    // The comparison gives `next_a` a use besides its phi and places two instructions after the
    // register writes, which the positions read below depend on.
    body.SetScc(body.ILessThan(next_a, body.Imm32(3u), false));
    Finish();
    EXPECT_TRUE(PhiSimplificationPass(program));
    // The block ends with the write to V0, the write to V1, the comparison and SetScc. Four steps
    // back from the end is thus the V0 write and three steps back the V1 write; adding an
    // instruction at the end would shift both.
    const std::vector<Inst*> writes{&*std::prev(B(1)->end(), 4), &*std::prev(B(1)->end(), 3)};
    EXPECT_EQ(writes[0]->Arg(1).TryInst(), kept) << "the second group's use refers to the first";
    // The merged phi may remain in the block, but if it still has uses, the first of them has to
    // be its own self operand.
    EXPECT_FALSE(same->HasUses() && same->Uses().front().user != same);
    EXPECT_EQ(writes[1]->Arg(1).TryInst(), count_b) << "counters advanced by separate adds stay apart";
    EXPECT_NE(kept->GetSccIndex(), same->GetSccIndex());
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

// The two ballots differ only in the phi they read. Once `q` is replaced by `p` they have equal
// arguments, and the second must give way to the first. `ballot_p` then has two uses, one from
// each BallotFindLsb, and `ballot_q` is left as Void.
TEST_F(PhiSimplification, BallotsOfMergedPhisCollapse) {
    Loop();
    IREmitter entry = At(0);
    const U1 init = entry.IEqual(entry.LaneId(), entry.Imm32(5u));
    Inst* const p = Phi(1, Type::U1);
    Inst* const q = Phi(1, Type::U1);
    for (Inst* const phi : {p, q}) {
        phi->AddPhiOperand(B(0), init);
        phi->AddPhiOperand(B(1), Value{phi});
    }
    IREmitter body = At(1);
    const U64 ballot_p = body.Ballot(U1{Value{p}});
    const U64 ballot_q = body.Ballot(U1{Value{q}});
    body.SetVectorReg(VectorReg::V0, body.BallotFindLsb(ballot_p));
    body.SetVectorReg(VectorReg::V1, body.BallotFindLsb(ballot_q));
    Finish();
    EXPECT_TRUE(PhiSimplificationPass(program));
    EXPECT_EQ(ballot_q.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(ballot_p.Inst()->UseCount(), 2u);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true}));
}

// Merging must not depend on which group is taken first. Three copies of each value are run
// through the pass in two queue orders, and both results are compared with the values of an
// untouched program.
TEST_F(PhiSimplification, DuplicateGroupsGiveOneResultWhateverTheirQueueOrder) {
    // Builds into the program and pools it is given, so the reference and each order get separate
    // but identical graphs.
    const auto build = [this](Program& out, Pools& out_pools) {
        out.blocks.clear();
        for (int i = 0; i < 4; ++i) {
            out.blocks.push_back(out_pools.block_pool.Create(out_pools.inst_pool));
        }
        Block* const b0 = out.blocks[0];
        Block* const b1 = out.blocks[1];
        Block* const b2 = out.blocks[2];
        Block* const b3 = out.blocks[3];
        b0->AddBranch(b1);
        b1->AddBranch(b2);
        b2->AddBranch(b1);
        b2->AddBranch(b3);
        IREmitter entry{*b0};
        const U32 lane = entry.LaneId();
        const U32 base = entry.IMul(lane, entry.Imm32(3u));
        const F32 f = entry.ConvertUToF(32, 32, lane);
        const U32 cast_in = entry.BitCast<U32>(f);
        const auto phi = [](Block* block, Type type) {
            return &*block->PrependNewInst(Optimization::FirstNonPhi(*block), Opcode::Phi, {},
                                           static_cast<u32>(type));
        };
        // Per copy: a counter, a value carried through an inner phi, and a cast carried unchanged.
        std::vector<Inst*> counters, values, casts, inner;
        for (int copy = 0; copy < 3; ++copy) {
            counters.push_back(phi(b1, Type::U32));
            values.push_back(phi(b1, Type::U32));
            casts.push_back(phi(b1, Type::U32));
        }
        // Each value phi and its inner phi refer to each other across two blocks, so they form a
        // group of two phis that has to merge as a whole.
        for (int copy = 0; copy < 3; ++copy) {
            inner.push_back(phi(b2, Type::U32));
            inner.back()->AddPhiOperand(b1, Value{values[copy]});
        }
        IREmitter head{*b1};
        // One add serves all three counters. They share both `base` and `next` as operands and can
        // merge, unlike counters that each have their own add.
        const U32 next = head.IAdd(U32{Value{counters[0]}}, head.Imm32(1u));
        IREmitter latch{*b2};
        for (int copy = 0; copy < 3; ++copy) {
            latch.SetVectorReg(static_cast<VectorReg>(copy), U32{Value{inner[copy]}});
        }
        for (int copy = 0; copy < 3; ++copy) {
            latch.SetVectorReg(static_cast<VectorReg>(3 + copy), U32{Value{counters[copy]}});
            latch.SetVectorReg(static_cast<VectorReg>(6 + copy),
                               latch.IAdd(U32{Value{values[copy]}}, U32{Value{casts[copy]}}));
        }
        latch.SetScc(latch.ILessThan(next, latch.Imm32(3u), false));
        for (int copy = 0; copy < 3; ++copy) {
            counters[copy]->AddPhiOperand(b0, base);
            counters[copy]->AddPhiOperand(b2, next);
            values[copy]->AddPhiOperand(b0, lane);
            values[copy]->AddPhiOperand(b2, Value{inner[copy]});
            casts[copy]->AddPhiOperand(b0, cast_in);
            casts[copy]->AddPhiOperand(b2, Value{casts[copy]});
        }
        out.post_order_blocks = PostOrder(b0);
    };
    std::vector<std::vector<LaneValues>> results;
    Program reference;
    Pools reference_pools;
    build(reference, reference_pools);
    const auto expected = RunPaths(reference);
    // The latch writes nine registers: three from the inner phis, then two per copy. Three times
    // nine is 27, so this guards against comparing two empty or shortened results.
    ASSERT_EQ(expected.size(), 3u * 3 + 3u * 3 * 2);
    for (const GroupOrder order : {GroupOrder::HashMap, GroupOrder::Reversed}) {
        Program local;
        Pools local_pools;
        build(local, local_pools);
        EXPECT_TRUE(PhiSimplificationPass(local, order));
        EXPECT_TRUE(VerifyProgram(local, {.ssa = true}));
        EXPECT_EQ(RunPaths(local), expected);
        // Everything the copies computed now comes from the first copy's four phis.
        std::size_t live = 0;
        for (Block* const block : {local.blocks[1], local.blocks[2]}) {
            for (const Inst& inst : *block) {
                // Counts phis that some ordinary instruction reads. Duplicates left behind that
                // feed only themselves or other phis do not count.
                live += inst.GetOpcode() == Opcode::Phi && std::ranges::any_of(inst.Uses(), [](const Use& use) {
                            return use.user->GetOpcode() != Opcode::Phi;
                        });
            }
        }
        // The twelve phis shrink to one counter, one value, its inner phi and one carried cast.
        EXPECT_EQ(live, 4u);
    }
}

// ---- The component search ----

/// Tarjan's algorithm written recursively over an adjacency list: the independent reference.
struct RecursiveScc {
    // An index of -1 marks a vertex not yet visited. Starting from every such vertex covers graphs
    // that are not connected. The edge list is held by reference and has to outlive this object.
    explicit RecursiveScc(const std::vector<std::vector<int>>& edges_)
        : edges{edges_}, index(edges_.size(), -1), low(edges_.size()), on(edges_.size()), comp(edges_.size()) {
        for (int v = 0; v < static_cast<int>(edges.size()); ++v) {
            if (index[v] < 0) {
                Connect(v);
            }
        }
    }

    // `low` is the smallest index known to be reachable among the open vertices. For 0 to 1 and 1
    // to 0, vertex 1 gets index 1 and lowers its `low` to 0 through the edge back. Vertex 0 keeps
    // 0, is the root, and pops 1 and then itself as component 0.
    void Connect(int v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on[v] = true;
        for (const int w : edges[v]) {
            if (index[w] < 0) {
                Connect(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on[w]) {
                // Only vertices still on the stack may lower the value. One that was popped
                // belongs to a closed component, and counting it would wrongly join the two.
                low[v] = std::min(low[v], index[w]);
            }
        }
        // A vertex that reaches nothing older is the root of its component, and everything above
        // it on the stack belongs to it.
        if (low[v] == index[v]) {
            int w = -1;
            do {
                w = stack.back();
                stack.pop_back();
                on[w] = false;
                comp[w] = components;
            } while (w != v);
            ++components;
        }
    }

    const std::vector<std::vector<int>>& edges;
    std::vector<int> index, low;
    std::vector<bool> on;
    std::vector<int> comp;
    std::vector<int> stack;
    int counter = 0;
    int components = 0;
};

class PhiSccSearch : public PassFixture {
protected:
    /// `count` phis in one block with the given phi operands (and an immediate when none).
    std::vector<Inst*> PhiGraph(const std::vector<std::vector<int>>& edges) {
        MakeBlocks(1);
        std::vector<Inst*> phis;
        // All phis are created before any operand is added, so an edge may point forward, backward
        // or to the phi itself.
        for (std::size_t i = 0; i < edges.size(); ++i) {
            phis.push_back(&*B(0)->PrependNewInst(B(0)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32)));
        }
        for (std::size_t i = 0; i < edges.size(); ++i) {
            // Each phi gets this immediate, with or without edges, so the search also has to skip
            // operands that are not phis. An edge listed twice becomes two operands.
            phis[i]->AddPhiOperand(B(0), IREmitter::Imm32(7u));
            for (const int w : edges[i]) {
                phis[i]->AddPhiOperand(B(0), Value{phis[w]});
            }
        }
        return phis;
    }
};

TEST_F(PhiSccSearch, AgreesWithARecursiveSearchOnRandomGraphs) {
    // The fixed seed repeats the same graphs in every run, so the round number in a failure
    // message is enough to find the graph again.
    std::mt19937 rng{1234};
    for (int round = 0; round < 3000; ++round) {
        // The program drops its block pointers before the pools release what they point to.
        program = {};
        pools.ReleaseContents();
        // Graphs have 1 to 24 phis with up to 3 edges each. A `degree` of 0 gives isolated phis,
        // and random targets also produce self edges and duplicates.
        const int n = 1 + static_cast<int>(rng() % 24);
        const int degree = static_cast<int>(rng() % 4);
        std::vector<std::vector<int>> edges(n);
        for (auto& out : edges) {
            const int count = static_cast<int>(rng() % (degree + 1));
            for (int e = 0; e < count; ++e) {
                out.push_back(static_cast<int>(rng() % n));
            }
        }
        const std::vector<Inst*> phis = PhiGraph(edges);
        PhiSccFinder finder{phis};
        const RecursiveScc reference{edges};
        ASSERT_EQ(finder.Sccs().size(), static_cast<std::size_t>(reference.components)) << "round " << round;
        std::map<int, u32> ours_of_theirs;
        for (int v = 0; v < n; ++v) {
            const u32 ours = phis[v]->GetSccIndex();
            // The first phi of a reference component records our index, and later ones must match
            // it. Together with the equal component counts, this shows that both searches split
            // the phis the same way, even if they number the parts differently.
            const auto [it, fresh] = ours_of_theirs.emplace(reference.comp[v], ours);
            ASSERT_EQ(it->second, ours) << "round " << round << " phi " << v;
            // Reverse topological order: every operand's component closed first.
            for (const int w : edges[v]) {
                ASSERT_LE(phis[w]->GetSccIndex(), ours) << "round " << round;
            }
            // The index stored in a phi must also select the entry of Sccs that lists it.
            const auto& members = finder.Sccs()[ours].phis;
            ASSERT_NE(std::ranges::find(members, phis[v]), members.end());
        }
    }
}

TEST_F(PhiSccSearch, AChainOfAHundredThousandPhisNeedsNoDeepRecursion) {
    constexpr int Count = 100'000;
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        program = {};
        pools.ReleaseContents();
        std::vector<std::vector<int>> edges(Count);
        // Each phi refers to the next one and the last to none, so a search from the first phi
        // goes 100,000 levels deep. The closed variant adds one edge from the last phi to the
        // first, which turns all the separate components into one.
        for (int i = 0; i + 1 < Count; ++i) {
            edges[i] = {i + 1};
        }
        if (closed) {
            edges.back() = {0};
        }
        const std::vector<Inst*> phis = PhiGraph(edges);
        PhiSccFinder finder{phis};
        ASSERT_EQ(finder.Sccs().size(), closed ? 1u : static_cast<std::size_t>(Count));
        if (closed) {
            EXPECT_EQ(finder.Sccs()[0].phis.size(), static_cast<std::size_t>(Count));
            EXPECT_EQ(finder.Sccs()[0].phis.back(), phis[0]) << "the root is popped last";
        } else {
            // The last phi has no phi operand, so its component closes first and gets index 0. The
            // first phi waits for all the others and gets 99,999.
            EXPECT_EQ(phis.back()->GetSccIndex(), 0u);
            EXPECT_EQ(phis.front()->GetSccIndex(), static_cast<u32>(Count - 1));
        }
    }
}

} // namespace phi_simplification_test
} // namespace Shader::IR::Test
