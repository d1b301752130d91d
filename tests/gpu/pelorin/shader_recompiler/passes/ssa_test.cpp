// SSA construction and repair: goldens of hand-built programs, and thousands of random programs
// that must keep their register results and pass the verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::IR::Test {
namespace ssa_test {

using Optimization::SsaRepairPass;
using Optimization::SsaRewritePass;

// Checks what the SSA passes do to small control flow graphs, each built in memory and changed in
// place. The hand-built tests create and link blocks, emit instructions, call Finish, run a pass,
// and then compare the dump or inspect the operands. The random tests need no expected text: a
// Runner executes a RandomProgram before and after the rewrite and the two lists of writes are
// compared, while two PhiWebs grown from one seed let a plain reference removal be compared with
// RemoveTrivialPhis. In both, the same seed must give the same input or the same path, so the
// order of the random draws matters.
class Ssa : public PassFixture {};

// None of the three registers read here has an earlier write, and the block has no predecessor to
// ask, so each read gets its own undefined value. Each new one goes to the very start of the
// block, so they end up in reverse order of the reads: %2 belongs to V7, read last, and %4 to S4,
// read first. The reads themselves stay behind as Void.
TEST_F(Ssa, EntryReadsBecomeUndefinedValuesAtTheStart) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.Prologue();
    ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S4));
    ir.SetScc(ir.LogicalNot(ir.GetScc()));
    ir.SetVectorReg(VectorReg::V1, ir.GetVectorReg(VectorReg::V7));
    Finish();
    EXPECT_TRUE(SsaRewritePass(program));
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = UndefU32 (uses: 1)\n"
                      "%3     = UndefU1 (uses: 1)\n"
                      "%4     = UndefU32 (uses: 1)\n"
                      "         Prologue\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %4\n"
                      "         Void\n"
                      "%5     = LogicalNot %3 (uses: 1)\n"
                      "         SetScc %5\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR1, %2\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
}

// The read in block 2 looks through the header, whose predecessors are the entry and block 2
// itself. A phi there would merge %6 with itself, so it has to collapse to %6. The three uses of
// %6 are then the write of S0 and the writes of V1 and V0.
TEST_F(Ssa, LoopThatKeepsTheRegisterHasNoPhi) {
    // 0 -> 1 (header) -> 2 (body) -> 1, 1 -> 3 (exit).
    MakeBlocks(4);
    Link(0, {1});
    Link(1, {2, 3});
    Link(2, {1});
    IREmitter entry = At(0);
    entry.SetScalarReg(ScalarReg::S0, entry.IAdd(entry.GetUserData(ScalarReg::S1), entry.Imm32(1u)));
    IREmitter body = At(2);
    body.SetVectorReg(VectorReg::V1, body.GetScalarReg(ScalarReg::S0));
    IREmitter exit = At(3);
    exit.SetVectorReg(VectorReg::V0, exit.GetScalarReg(ScalarReg::S0));
    Finish();
    SsaRewritePass(program);
    const std::string dump = Dump();
    // Searched for ahead of the full comparison, so that a leftover phi is reported as such and
    // not just as a difference in text.
    EXPECT_EQ(dump.find("Phi"), std::string::npos) << dump;
    EXPECT_EQ(dump, "Block $0 predecessors []\n"
                    "%5     = GetUserData SGPR1 (uses: 1)\n"
                    "%6     = IAdd32 %5, #1 (uses: 3)\n"
                    "         SetScalarRegister SGPR0, %6\n"
                    "\n"
                    "Block $1 predecessors [$0, $2]\n"
                    "\n"
                    "Block $2 predecessors [$1]\n"
                    "         Void\n"
                    "         SetVectorRegister VGPR1, %6\n"
                    "\n"
                    "Block $3 predecessors [$1]\n"
                    "         Void\n"
                    "         SetVectorRegister VGPR0, %6\n"
                    "\n");
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
}

// The entry has predecessors here, so the rule for a block without any does not apply and the
// lookup goes round the loop back to its own phi. Once that phi is gone no phis are left, so the
// undefined value lands first in the block, ahead of Prologue.
TEST_F(Ssa, PhiOfOnlyItselfBecomesAnUndefinedValueAfterThePhis) {
    // An entry block that two back edges return to; nothing writes S2, so the phi created for
    // the read has only itself as operands.
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {0});
    Link(2, {0});
    IREmitter ir = At(0);
    ir.Prologue();
    ir.SetVectorReg(VectorReg::V0, ir.GetScalarReg(ScalarReg::S2));
    Finish();
    SsaRewritePass(program);
    EXPECT_EQ(Dump(), "Block $0 predecessors [$1, $2]\n"
                      "%4     = UndefU32 (uses: 1)\n"
                      "         Prologue\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %4\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "\n"
                      "Block $2 predecessors [$0]\n"
                      "\n");
    // The removed phi used itself as an operand, so its own entries have to leave the use lists
    // together with it.
    EXPECT_TRUE(UseListsAreExact(program.blocks));
}

TEST_F(Ssa, ChainedTrivialPhisBothVanish) {
    // 0 -> 1 (loop header) -> {2, 3} -> 4 (latch) -> 1, 1 -> 5. The latch's phi only sees the
    // header's phi, which then only sees itself and the entry's value.
    MakeBlocks(6);
    Link(0, {1});
    Link(1, {2, 5});
    Link(2, {3, 4});
    Link(3, {4});
    Link(4, {1});
    IREmitter entry = At(0);
    const U32 value = entry.IAdd(entry.GetUserData(ScalarReg::S0), entry.Imm32(3u));
    entry.SetScalarReg(ScalarReg::S5, value);
    IREmitter latch = At(4);
    latch.SetVectorReg(VectorReg::V2, latch.GetScalarReg(ScalarReg::S5));
    IREmitter exit = At(5);
    exit.SetVectorReg(VectorReg::V3, exit.GetScalarReg(ScalarReg::S5));
    Finish();
    SsaRewritePass(program);
    const std::string dump = Dump();
    EXPECT_EQ(dump.find("Phi"), std::string::npos) << dump;
    for (const int block : {4, 5}) {
        // The write of the vector register was emitted last in both blocks, so it is at the back.
        // Its argument 0 is the register and argument 1 the value.
        const Inst& write = B(block)->back();
        ASSERT_EQ(write.GetOpcode(), Opcode::SetVectorRegister);
        // Compares instruction pointers: the read must resolve to the very IAdd of the entry, with
        // no copy or phi in between.
        EXPECT_EQ(write.Arg(1).TryInst(), value.Inst());
    }
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
}

// The operands must follow the predecessor list of block 3, which is [1, 2] because block 1 is
// linked first. The immediate #7 goes into the phi directly, without an instruction to hold it,
// while %5 counts two uses: its own SetVccLo and the phi.
TEST_F(Ssa, MergeOfTwoWritesGetsOnePhiInPredecessorOrder) {
    MakeBlocks(4);
    Link(0, {1, 2});
    Link(1, {3});
    Link(2, {3});
    IREmitter left = At(1);
    left.SetVccLo(left.Imm32(7u));
    IREmitter right = At(2);
    right.SetVccLo(right.GetUserData(ScalarReg::S3));
    IREmitter merge = At(3);
    merge.SetVectorReg(VectorReg::V0, merge.GetVccLo());
    Finish();
    SsaRewritePass(program);
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "         SetVccLo #7\n"
                      "\n"
                      "Block $2 predecessors [$0]\n"
                      "%5     = GetUserData SGPR3 (uses: 2)\n"
                      "         SetVccLo %5\n"
                      "\n"
                      "Block $3 predecessors [$1, $2]\n"
                      "%6     = Phi [ #7, {Block $1} ], [ %5, {Block $2} ] (uses: 1) (tag: VCC_LO) (scc0)\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %6\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
}

TEST_F(Ssa, GetVccIsLeftAlone) {
    MakeBlocks(1);
    // Appended as a raw instruction, so the test keeps the pointer and can check afterwards that
    // the write of SCC still refers to this same instruction.
    Inst* const vcc = B(0)->AppendNewInst(Opcode::GetVcc, {});
    IREmitter ir = At(0);
    ir.SetScc(U1{Value{vcc}});
    Finish();
    SsaRewritePass(program);
    EXPECT_EQ(B(0)->front().GetOpcode(), Opcode::GetVcc);
    EXPECT_EQ(B(0)->back().Arg(0).TryInst(), vcc);
}

// Register 3 is read with no write before it, so the rewrite finds no value for it and would need
// an undefined one of type F16. It ends the process with this message instead; the write to
// register 4 plays no part in that.
TEST_F(Ssa, HalfFloatVirtualRegisterReadFirstStops) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.SetVirtualReg(VirtualReg{4, Type::F16}, ir.GetVirtualReg(VirtualReg{3, Type::F16}));
    Finish();
    EXPECT_DEATH(SsaRewritePass(program), "Unknown virtual reg type");
}

// After structuring: a value defined in one arm and used after the merge. 0 -> {1, 2}, 1 -> 2.
TEST_F(Ssa, RepairRoutesANonDominatedUseThroughAVirtualRegisterAndAPhi) {
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    IREmitter arm = At(1);
    const U32 x = arm.IAdd(arm.GetUserData(ScalarReg::S0), arm.Imm32(1u));
    IREmitter merge = At(2);
    merge.SetVectorReg(VectorReg::V0, x);
    Finish();
    // The repair takes its new virtual registers from this counter. Starting at 4 makes the new
    // one REG4, and the value 5 afterwards shows that exactly one was taken for x.
    program.next_reg_index = 4;
    EXPECT_TRUE(SsaRepairPass(program));
    EXPECT_EQ(program.next_reg_index, 5u);
    // The value is stored right after its definition and read back right before the use that it
    // does not dominate. No phi exists yet; the program is valid but still goes through a
    // register.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "%4     = GetUserData SGPR0 (uses: 1)\n"
                      "%5     = IAdd32 %4, #1 (uses: 1)\n"
                      "         SetVirtualRegister REG4_U32, %5\n"
                      "\n"
                      "Block $2 predecessors [$0, $1]\n"
                      "%6     = GetVirtualRegister REG4_U32 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, %6\n"
                      "\n");
    // Register accesses are still expected at this point, so the stricter options are left for the
    // check after the rewrite.
    EXPECT_TRUE(VerifyProgram(program));
    SsaRewritePass(program);
    // The rewrite turns the read of REG4 into a phi. The edge from block 0 skips the definition
    // and gets an undefined value placed in block 0, and %6 now has two uses, the store to REG4
    // and the phi.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = UndefU32 (uses: 1)\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "%5     = GetUserData SGPR0 (uses: 1)\n"
                      "%6     = IAdd32 %5, #1 (uses: 2)\n"
                      "         SetVirtualRegister REG4_U32, %6\n"
                      "\n"
                      "Block $2 predecessors [$0, $1]\n"
                      "%7     = Phi [ %4, {Block $0} ], [ %6, {Block $1} ] (uses: 1) (tag: REG4_U32) (scc0)\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %7\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
}

// The structuring can move a branch condition into a block its definition does not dominate; the
// condition is a U1 and takes an undefined U1 on the paths that skip its definition.
TEST_F(Ssa, RepairHandlesAConditionMovedPastItsDefinition) {
    // 0 -> {1, 3}, 1 -> 2 -> 3: the condition is computed in 1 and read in 3 by a ConditionRef.
    MakeBlocks(4);
    Link(0, {1, 3});
    Link(1, {2});
    Link(2, {3});
    IREmitter arm = At(1);
    const U1 cond = arm.IEqual(arm.GetUserData(ScalarReg::S1), arm.Imm32(0u));
    IREmitter merge = At(3);
    // ConditionRef makes the branch condition an ordinary operand of an instruction in block 3, so
    // the repair can find and redirect that use like the others.
    B(3)->branch_cond = merge.ConditionRef(cond);
    Finish();
    SsaRepairPass(program);
    SsaRewritePass(program);
    EXPECT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true}));
    const Inst& ref = B(3)->back();
    ASSERT_EQ(ref.GetOpcode(), Opcode::ConditionRef);
    const Inst* const phi = ref.Arg(0).TryInst();
    ASSERT_NE(phi, nullptr);
    ASSERT_EQ(phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(phi->Type(), Type::U1);
    // The predecessors of block 3 are 0 and 2, in link order. Operand 0 comes from block 0, which
    // skips the definition, and operand 1 from block 2, which block 1 dominates, so cond reaches
    // it without another phi.
    EXPECT_EQ(phi->Arg(0).TryInst()->GetOpcode(), Opcode::UndefU1);
    EXPECT_EQ(phi->Arg(1).TryInst(), cond.Inst());
}

// Random programs: a random graph (every block reachable from the entry, loops included) whose
// blocks read and write a few registers of every kind the rewrite handles. Each program runs
// before and after SsaRewritePass on the same scripted branch outcomes; the register writes must
// agree.
class RandomProgram {
public:
    explicit RandomProgram(u32 seed) : rng{seed} {}

    // Expects an empty program, because edges are made by index into its block list and the entry
    // is its front. The blocks all exist before the first branch is added, since an edge may point
    // forward or back.
    void Build(Pools& pools, Program& program) {
        const int count = Pick(2, 9);
        for (int i = 0; i < count; ++i) {
            program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        std::vector<std::vector<int>> edges(count);
        // Gives each block after the first one edge from an earlier block, which makes a tree
        // rooted at the entry and so keeps all blocks reachable. Block 1 can only hang from 0,
        // block 2 from 0 or 1, and so on.
        for (int i = 1; i < count; ++i) {
            edges[Pick(0, i - 1)].push_back(i);
        }
        // Adds up to count more edges. With to <= from an edge closes a loop, and from == to is a
        // block that loops to itself. The target starts at 1, so the entry never gets a
        // predecessor. A draw that repeats an edge, or whose source already has two, is dropped
        // without a retry.
        for (int extra = Pick(0, count); extra > 0; --extra) {
            const int from = Pick(0, count - 1);
            const int to = Pick(1, count - 1);
            if (edges[from].size() < 2 && std::ranges::find(edges[from], to) == edges[from].end()) {
                edges[from].push_back(to);
            }
        }
        for (int i = 0; i < count; ++i) {
            for (const int to : edges[i]) {
                program.blocks[i]->AddBranch(program.blocks[to]);
            }
            Fill(*program.blocks[i]);
        }
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

private:
    int Pick(int lo, int hi) {
        // Both bounds are included. Each call advances the generator, so adding or moving a call
        // changes the program that a given seed stands for.
        return std::uniform_int_distribution<int>{lo, hi}(rng);
    }

    // Emits up to eight random steps. The operands come from constants and results of this same
    // block, so a value can reach another block only through a register, which is what the rewrite
    // has to follow. An instruction kind added here also needs a case in Runner::Step.
    void Fill(Block& block) {
        IREmitter ir{block};
        // Both lists start with one constant, so word() and flag() have something to pick even
        // when no read or operation came before them.
        std::vector<U32> words{ir.Imm32(static_cast<u32>(Pick(0, 9)))};
        std::vector<U1> flags{ir.Imm1(Pick(0, 1) == 1)};
        const auto word = [&] { return words[Pick(0, static_cast<int>(words.size()) - 1)]; };
        const auto flag = [&] { return flags[Pick(0, static_cast<int>(flags.size()) - 1)]; };
        for (int n = Pick(0, 8); n > 0; --n) {
            // Thirteen cases plus the default cover the draws 0 to 13. Few registers of each kind
            // are used, so that reads and writes in different blocks often meet.
            switch (Pick(0, 13)) {
            case 0:
                words.push_back(ir.GetScalarReg(static_cast<ScalarReg>(Pick(0, 2))));
                break;
            case 1:
                ir.SetScalarReg(static_cast<ScalarReg>(Pick(0, 2)), word());
                break;
            case 2:
                words.push_back(ir.GetVectorReg(static_cast<VectorReg>(Pick(0, 1))));
                break;
            case 3:
                ir.SetVectorReg(static_cast<VectorReg>(Pick(0, 1)), word());
                break;
            case 4:
                words.push_back(U32{ir.GetVirtualReg(VirtualReg{7, Type::U32})});
                break;
            case 5:
                ir.SetVirtualReg(VirtualReg{7, Type::U32}, word());
                break;
            case 6:
                flags.push_back(ir.GetScc());
                break;
            case 7:
                ir.SetScc(flag());
                break;
            case 8:
                flags.push_back(ir.GetGotoVariable(2));
                break;
            case 9:
                ir.SetGotoVariable(2, flag());
                break;
            case 10:
                words.push_back(ir.GetM0());
                break;
            case 11:
                ir.SetM0(word());
                break;
            case 12:
                words.push_back(ir.IAdd(word(), word()));
                break;
            default:
                words.push_back(U32{ir.Select(flag(), word(), word())});
                flags.push_back(ir.LogicalNot(flag()));
                break;
            }
        }
    }

    std::mt19937 rng;
};

/// Runs a program along scripted branch outcomes for a bounded number of blocks and records
/// every register write, in order. Undefined values and never-written registers read as 0.
class Runner {
public:
    // Results, registers and writes gather in the members and are not cleared here, so each run
    // needs a fresh Runner.
    std::vector<std::pair<std::string, u64>> Run(const Program& program, u32 script_seed) {
        // One number is drawn after each block that has successors, even if there is just one. Two
        // runs therefore take the same path as long as the pass leaves the graph and the order of
        // the successors alone.
        std::mt19937 script{script_seed};
        const Block* block = program.blocks.front();
        const Block* previous = nullptr;
        // The random graphs contain loops that may never reach an exit, so the run stops after 40
        // blocks.
        for (int steps = 0; steps < 40 && block != nullptr; ++steps) {
            Enter(*block, previous);
            for (const Inst& inst : *block) {
                Step(inst);
            }
            const auto successors = block->ImmSuccessors();
            previous = block;
            block = successors.empty() ? nullptr : successors[script() % successors.size()];
        }
        return writes;
    }

private:
    void Enter(const Block& block, const Block* previous) {
        // Phis read their operands as they stood on entry, all at once.
        std::vector<std::pair<const Inst*, u64>> incoming;
        for (const Inst& inst : block) {
            // Phis stand together at the start of a block, so the first other instruction ends the
            // search.
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                if (inst.PhiBlock(i) == previous) {
                    incoming.emplace_back(&inst, Get(inst.Arg(i)));
                }
            }
        }
        // Stored in a second step because a phi may read another phi of the same block. If a takes
        // b and b takes a, with a = 1 and b = 2 on entry, the result must be 2 and 1; storing
        // while reading would give 2 and 2.
        for (const auto& [phi, value] : incoming) {
            values[phi] = value;
        }
    }

    u64 Get(const Value& value) const {
        if (const Inst* const inst = value.TryInst()) {
            const auto it = values.find(inst);
            return it == values.end() ? 0 : it->second;
        }
        // What is not an instruction is an immediate, and the generated programs contain just U1
        // and U32 ones.
        return value.Type() == Type::U1 ? value.U1() : value.U32();
    }

    u64 Reg(const std::string& name) const {
        const auto it = regs.find(name);
        // A missing register has to give the same 0 as UndefU32 and UndefU1 do, because the
        // rewrite replaces reads of unwritten registers by those and the two runs must still
        // agree.
        return it == regs.end() ? 0 : it->second;
    }

    void Write(const std::string& name, u64 value) {
        regs[name] = value;
        writes.emplace_back(name, value);
    }

    // Before the rewrite the values travel through regs, afterwards through the operands and phis.
    // The Set instructions remain in both forms, which is why the recorded writes can be compared.
    void Step(const Inst& inst) {
        const auto arg = [&](std::size_t i) { return Get(inst.Arg(i)); };
        switch (inst.GetOpcode()) {
        case Opcode::GetScalarRegister:
            values[&inst] = Reg(fmt::format("s{}", static_cast<u32>(inst.Arg(0).ScalarReg())));
            break;
        case Opcode::SetScalarRegister:
            Write(fmt::format("s{}", static_cast<u32>(inst.Arg(0).ScalarReg())), arg(1));
            break;
        case Opcode::GetVectorRegister:
            values[&inst] = Reg(fmt::format("v{}", static_cast<u32>(inst.Arg(0).VectorReg())));
            break;
        case Opcode::SetVectorRegister:
            Write(fmt::format("v{}", static_cast<u32>(inst.Arg(0).VectorReg())), arg(1));
            break;
        case Opcode::GetVirtualRegister:
            // The register index is ignored: the generator uses a single virtual register, number
            // 7, and likewise a single goto variable, number 2. A second one would need its number
            // in the name, as the scalar and vector registers have.
            values[&inst] = Reg("r");
            break;
        case Opcode::SetVirtualRegister:
            Write("r", arg(1));
            break;
        case Opcode::GetGotoVariable:
            values[&inst] = Reg("goto");
            break;
        case Opcode::SetGotoVariable:
            Write("goto", arg(1));
            break;
        case Opcode::GetScc:
            values[&inst] = Reg("scc");
            break;
        case Opcode::SetScc:
            Write("scc", arg(0));
            break;
        case Opcode::GetM0:
            values[&inst] = Reg("m0");
            break;
        case Opcode::SetM0:
            Write("m0", arg(0));
            break;
        case Opcode::IAdd32:
            // The operands are held in 64 bits, so the sum is cut back to 32: 0xFFFFFFFF + 1 must
            // give 0, not 0x100000000.
            values[&inst] = static_cast<u32>(arg(0) + arg(1));
            break;
        case Opcode::SelectU32:
            values[&inst] = arg(0) ? arg(1) : arg(2);
            break;
        case Opcode::LogicalNot:
            values[&inst] = arg(0) ? 0 : 1;
            break;
        case Opcode::UndefU1:
        case Opcode::UndefU32:
            values[&inst] = 0;
            break;
        case Opcode::Phi:
        // Phis got their values in Enter, before the first step, and Void is what the rewrite
        // leaves in place of a replaced read.
        case Opcode::Void:
            break;
        default:
            ADD_FAILURE() << "unexpected " << NameOf(inst.GetOpcode());
        }
    }

    std::unordered_map<const Inst*, u64> values;
    std::map<std::string, u64> regs;
    std::vector<std::pair<std::string, u64>> writes;
};

/// Phis over a few blocks whose operands are mostly earlier phis, themselves or one base value, so
/// that chains of trivial phis form, read by plain instructions and by each other.
struct PhiWeb {
    // Owns the blocks and instructions that the pointers below refer to, including those of phis
    // already taken out of their block.
    Pools pools;
    std::vector<Block*> blocks;
    std::vector<Inst*> phis;
    // The instructions in block order as they were built. It is not updated afterwards, so a
    // position in it is a number that can be compared between two webs of the same seed.
    std::vector<Inst*> order;

    explicit PhiWeb(u32 seed) {
        std::mt19937 rng{seed};
        const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>{lo, hi}(rng); };
        for (int i = 0; i < 4; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        IREmitter entry{*blocks[0]};
        const U32 base = entry.GetUserData(ScalarReg::S0);
        const int count = pick(2, 40);
        for (int i = 0; i < count; ++i) {
            Block* const block = blocks[pick(1, 3)];
            // Placed at the beginning of the block, so each new phi stands ahead of the earlier
            // ones there and the phis stay together at the front. The last argument gives the phi
            // its type.
            phis.push_back(&*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32)));
        }
        // Operands are added once all the phis exist, because one may refer to a phi created after
        // it.
        for (int i = 0; i < count; ++i) {
            for (int n = pick(1, 3); n > 0; --n) {
                // Of ten draws, 0 to 5 take one of the two phis before this one, 6 and 7 the phi
                // itself, 8 any phi and 9 the base value. The first phi has none before it, so for
                // it 0 to 7 all mean itself.
                const int kind = pick(0, 9);
                Value value{base};
                if (kind < 6 && i > 0) {
                    value = Value{phis[pick(std::max(0, i - 2), i - 1)]};
                } else if (kind < 8) {
                    value = Value{phis[i]};
                } else if (kind == 8) {
                    value = Value{phis[pick(0, count - 1)]};
                }
                phis[i]->AddPhiOperand(blocks[pick(0, 3)], value);
            }
        }
        for (int n = pick(0, 60); n > 0; --n) {
            IREmitter ir{*blocks[pick(1, 3)]};
            ir.SetVectorReg(VectorReg::V0, U32{Value{phis[pick(0, count - 1)]}});
        }
        for (Block* const block : blocks) {
            for (Inst& inst : *block) {
                order.push_back(&inst);
            }
        }
    }

    /// Every surviving result with its users as (instruction number, slot), list order kept.
    std::vector<std::vector<std::pair<int, u32>>> Uses() const {
        std::vector<std::vector<std::pair<int, u32>>> result;
        // An instruction whose address is not in order gets order.size(). An undefined value added
        // during the removal is compared by that number, its opcode and its users.
        const auto number = [&](const Inst* inst) {
            return static_cast<int>(std::ranges::find(order, inst) - order.begin());
        };
        for (Block* const block : blocks) {
            for (const Inst& inst : *block) {
                auto& users = result.emplace_back();
                // The first pair describes the instruction itself, with the opcode where the
                // others have the operand slot. A difference in opcode or position thus shows even
                // for a result without users.
                users.emplace_back(number(&inst), static_cast<u32>(inst.GetOpcode()));
                for (const Use& use : inst.Uses()) {
                    users.emplace_back(number(use.user), use.operand);
                }
            }
        }
        return result;
    }
};

// Inserts behind the phis, so they stay together at the front. The block is taken from the phi, so
// this has to be called while the phi is still in it.
Value UndefAfterPhis(Inst& phi) {
    Block& block = *phi.GetParent();
    return Value{&*block.PrependNewInst(Optimization::FirstNonPhi(block), Opcode::UndefU32)};
}

TEST(SsaRandom, TrivialPhiChainsLeaveTheUseListsOneReplacementAtATimeWouldLeave) {
    // The reference: each trivial phi's users are pointed at its value right away.
    const auto reference = [](std::vector<Inst*> worklist) {
        while (!worklist.empty()) {
            Inst* const phi = worklist.back();
            worklist.pop_back();
            // A phi can be queued several times, once for each use it makes of removed phis. After
            // its replacement it is no longer a Phi, and the later entries are skipped.
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            Value same;
            bool trivial = true;
            for (std::size_t i = 0; i < phi->NumArgs() && trivial; ++i) {
                const Value arg = phi->Arg(i);
                // Skips the phi itself and repeats of the value already found. For [p, a, a] in
                // phi p, same becomes a and the phi is trivial; for [a, b] the second operand
                // finds same already set, which clears trivial and ends the loop.
                if (arg.TryInst() == phi || (!same.IsEmpty() && Optimization::SameValue(arg, same))) {
                    continue;
                }
                trivial = same.IsEmpty();
                same = trivial ? arg : same;
            }
            if (!trivial) {
                continue;
            }
            Block& block = *phi->GetParent();
            // No operand other than the phi itself was seen, so there is no value to forward and
            // an undefined one is made.
            if (same.IsEmpty()) {
                same = UndefAfterPhis(*phi);
            }
            // Phis that use this one may become trivial through the replacement. They have to be
            // collected first, because ReplaceUsesWith moves the uses over to the new value.
            for (const Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
            phi->ReplaceUsesWith(same);
            block.Instructions().erase(block.Instructions().iterator_to(*phi));
        }
    };
    // Counts the phis removed over all 400 webs, so that the test cannot pass on webs in which
    // there was nothing to remove.
    int removed = 0;
    for (u32 seed = 1; seed <= 400; ++seed) {
        // The removal changes a web in place, so each side gets its own, built alike from the same
        // seed.
        PhiWeb expected{seed};
        PhiWeb actual{seed};
        reference(expected.phis);
        std::vector<Inst*> worklist = actual.phis;
        Optimization::RemoveTrivialPhis(worklist, UndefAfterPhis);
        // Also compares the order of the users within each list, not just which users there are.
        ASSERT_EQ(actual.Uses(), expected.Uses()) << "seed " << seed;
        ASSERT_TRUE(UseListsAreExact(actual.blocks)) << "seed " << seed;
        for (Block* const block : actual.blocks) {
            for (const Inst& inst : *block) {
                for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                    if (const Inst* const arg = inst.Arg(i).TryInst()) {
                        // A removed phi turns into Void, so an operand that points at one was
                        // missed by the replacement.
                        ASSERT_NE(arg->GetOpcode(), Opcode::Void) << "seed " << seed;
                    }
                }
            }
        }
        removed += static_cast<int>(expected.phis.size()) -
                   static_cast<int>(std::ranges::count_if(expected.order, [&](const Inst* inst) {
                       // The removed phis are still reachable through order, but no longer have
                       // this opcode, so the count is of those that survived.
                       return inst->GetOpcode() == Opcode::Phi;
                   }));
    }
    // The webs do make chains of trivial phis.
    EXPECT_GT(removed, 400);
}

TEST(SsaRandom, RewriteKeepsRegisterResultsAndTheVerifierGreen) {
    for (u32 seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Pools pools;
        Program program;
        RandomProgram{seed}.Build(pools, program);
        std::vector<std::vector<std::pair<std::string, u64>>> before;
        for (u32 script = 0; script < 3; ++script) {
            // Has to run before the pass, which rewrites the program in place. The seeds do not
            // overlap between programs: seed 1 uses 7 to 9 and seed 2 uses 14 to 16.
            before.push_back(Runner{}.Run(program, seed * 7 + script));
        }
        SsaRewritePass(program);
        // Checked before running again, so a malformed program is reported by the verifier and not
        // as a difference in the writes.
        ASSERT_TRUE(VerifyProgram(program, {.ssa = true, .no_register_access = true})) << DumpProgram(program);
        for (u32 script = 0; script < 3; ++script) {
            ASSERT_EQ(Runner{}.Run(program, seed * 7 + script), before[script]) << DumpProgram(program);
        }
    }
}

} // namespace ssa_test
} // namespace Shader::IR::Test
