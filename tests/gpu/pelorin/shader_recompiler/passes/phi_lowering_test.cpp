// Inverse-ballot elimination, block-local deduplication and the lowering of phis to registers.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace phi_lowering_test {

using Optimization::DeduplicateBlockInsts;
using Optimization::InverseBallotEliminationPass;
using Optimization::LowerPhisToRegsPass;

class InverseBallot : public PassFixture {};

// The mask is made in block 0 and turned back into a boolean in block 1, so the pass has to follow
// the value across the edge.
TEST_F(InverseBallot, OfABallotInAnotherBlockIsTheBallotsBoolean) {
    MakeBlocks(2);
    Link(0, {1});
    IREmitter entry = At(0);
    const U1 b = entry.IEqual(entry.GetUserData(ScalarReg::S0), entry.Imm32(0u));
    const U64 mask = entry.Ballot(b);
    IREmitter next = At(1);
    next.SetScc(next.InverseBallot(mask));
    Finish();
    EXPECT_TRUE(InverseBallotEliminationPass(program));
    // SetScc must read the comparison itself, with no conversion left in between.
    EXPECT_EQ(B(1)->back().Arg(0).TryInst(), b.Inst());
    EXPECT_TRUE(VerifyProgram(program));
}

// An immediate mask can be replaced only when every lane gets the same answer: 0 is false in all
// lanes and ~0 is true in all lanes, while 1 is true in lane 0 alone and so has no single boolean.
TEST_F(InverseBallot, ImmediateMasks) {
    struct Case {
        u64 mask;
        // The boolean expected in place of the inverse ballot; nullopt means that the instruction
        // stays and the mask is logged.
        std::optional<bool> replaced_by;
    };
    for (const Case& c : {Case{0, false}, Case{~u64{0}, true}, Case{1, std::nullopt}}) {
        SCOPED_TRACE(c.mask);
        // Pools and a program of its own for each case, so no block or instruction is carried over
        // from the case before.
        Pools local_pools;
        Block* const block = local_pools.block_pool.Create(local_pools.inst_pool);
        IREmitter ir{*block};
        ir.SetScc(ir.InverseBallot(ir.Imm64(c.mask)));
        Program local;
        local.blocks = {block};
        local.post_order_blocks = {block};
        ::testing::internal::CaptureStderr();
        InverseBallotEliminationPass(local);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Compares two booleans, so it fails both when the message is missing for mask 1 and when
        // it appears for a mask that was replaced.
        EXPECT_EQ(log.find("Unhandled immediate argument 0x1 for InverseBallot") != std::string::npos,
                  !c.replaced_by.has_value())
            << log;
        const Value result = block->back().Arg(0);
        if (c.replaced_by) {
            ASSERT_TRUE(result.IsImmediate());
            EXPECT_EQ(result.U1(), *c.replaced_by);
        } else {
            ASSERT_NE(result.TryInst(), nullptr);
            EXPECT_EQ(result.Inst()->GetOpcode(), Opcode::InverseBallot);
        }
    }
}

// The inverse ballot of select(c, ballot p, ballot q) equals select(c, p, q). Two inverse ballots
// of the same mask must end up reading one such boolean select instead of getting one each.
TEST_F(InverseBallot, TwoOfOneSelectShareOneSelect) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U1 c = ir.IEqual(ir.GetUserData(ScalarReg::S0), ir.Imm32(1u));
    const U1 p = ir.IEqual(ir.GetUserData(ScalarReg::S1), ir.Imm32(2u));
    const U1 q = ir.IEqual(ir.GetUserData(ScalarReg::S2), ir.Imm32(3u));
    const U64 ballot_p = ir.Ballot(p);
    const U64 ballot_q = ir.Ballot(q);
    const U64 select{ir.Select(c, ballot_p, ballot_q)};
    ir.SetScc(ir.InverseBallot(select));
    ir.SetVectorReg(VectorReg::V0, U32{ir.Select(ir.InverseBallot(select), ir.Imm32(1u), ir.Imm32(0u))});
    Finish();
    InverseBallotEliminationPass(program);
    // SelectU1 %10 has two uses, SetScc and SelectU32, which shows the sharing. Replaced
    // instructions stay in the block as Void. The 64-bit select %11 has lost its readers but is
    // still there with 0 uses, as the pass does not remove what it leaves unused.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetUserData SGPR0 (uses: 1)\n"
                      "%3     = IEqual32 %2, #1 (uses: 2)\n"
                      "%4     = GetUserData SGPR1 (uses: 1)\n"
                      "%5     = IEqual32 %4, #2 (uses: 2)\n"
                      "%6     = GetUserData SGPR2 (uses: 1)\n"
                      "%7     = IEqual32 %6, #3 (uses: 2)\n"
                      "%8     = Ballot %5 (uses: 1)\n"
                      "%9     = Ballot %7 (uses: 1)\n"
                      "         Void\n"
                      "         Void\n"
                      "%10    = SelectU1 %3, %5, %7 (uses: 2)\n"
                      "%11    = SelectU64 %3, %8, %9 (uses: 0)\n"
                      "         Void\n"
                      "         SetScc %10\n"
                      "         Void\n"
                      "%12    = SelectU32 %10, #1, #0 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, %12\n"
                      "\n");
    EXPECT_TRUE(VerifyProgram(program));
}

// Neither mask can be traced back to a ballot or an immediate, one being packed from user data and
// the other loaded from shared memory, so there is no boolean to put in its place and the pass
// must report no change.
TEST_F(InverseBallot, MasksFromUserDataOrMemoryStay) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const Value halves = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.GetUserData(ScalarReg::S1));
    ir.SetScc(ir.InverseBallot(ir.PackUint2x32(halves)));
    ir.SetExec(ir.InverseBallot(U64{ir.LoadShared(64, false, ir.Imm32(0u))}));
    Finish();
    EXPECT_FALSE(InverseBallotEliminationPass(program));
}

// Covers two simplifications of the same pass: a vector put together from all components of one
// vector, in order, is that vector, and packing the halves just unpacked from a 64-bit value gives
// that value.
TEST_F(InverseBallot, VectorsRebuiltFromTheirOwnComponentsAndRepackedHalves) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U64 wide{ir.PackUint2x32(ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.GetUserData(ScalarReg::S1)))};
    const Value v = ir.UnpackUint2x32(wide);
    // Has the same type as `v` but comes from a different value, so `mixed` below cannot be
    // replaced by either vector.
    const Value w = ir.UnpackUint2x32(U64{ir.IAdd(wide, ir.Imm64(u64{1}))});
    const Value same = ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1));
    const Value swapped = ir.CompositeConstruct(ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0));
    const Value mixed = ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(w, 1));
    const Value repacked = ir.PackUint2x32(ir.UnpackUint2x32(wide));
    for (const Value& value : {same, swapped, mixed}) {
        // Reading component 0 of each vector and writing it out gives each vector a reader that
        // can be found again after the pass.
        ir.SetVectorReg(VectorReg::V0, U32{ir.CompositeExtract(value, 0)});
    }
    // Emitted last on purpose: the check below reaches it through back(), where argument 1 is the
    // stored value.
    ir.SetVirtualReg(VirtualReg{0, Type::U64}, repacked);
    Finish();
    InverseBallotEliminationPass(program);
    std::vector<const Inst*> readers;
    for (const Inst& inst : *B(0)) {
        // Picks only the extracts that feed a register write and skips those used to build the
        // vectors. HasUses has to come first, since an extract that lost its readers has no first
        // use to look at. Block order keeps the readers in the order same, swapped, mixed.
        if (inst.GetOpcode() == Opcode::CompositeExtractU32x2 && inst.HasUses() &&
            inst.Uses().front().user->GetOpcode() == Opcode::SetVectorRegister) {
            readers.push_back(&inst);
        }
    }
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_EQ(readers[0]->Arg(0).TryInst(), v.Inst()) << "rebuilt from its own components";
    EXPECT_EQ(readers[1]->Arg(0).TryInst(), swapped.Inst()) << "other order";
    EXPECT_EQ(readers[2]->Arg(0).TryInst(), mixed.Inst()) << "two vectors";
    // The pack of the unpacked halves is gone and the register write takes the original 64-bit
    // value.
    EXPECT_EQ(B(0)->back().Arg(1).TryInst(), wide.Inst());
    EXPECT_TRUE(VerifyProgram(program));
}

/// Runs a program over 64 lanes along a fixed path of blocks, recording every vector-register
/// write; enough of the IR for the mask loops below.
class LaneRunner {
public:
    using Lanes = std::array<u64, 64>;

    // Executes exactly the blocks of `path`, in order, and returns the value of each register
    // write. Branch conditions are not evaluated, so the caller has to give a path that follows
    // the edges. Results and writes are kept between calls, which is why the tests use a new
    // runner for each run.
    std::vector<Lanes> Run(const std::vector<const Block*>& path) {
        const Block* previous = nullptr;
        for (const Block* const block : path) {
            // All phis of a block take their values at once, on entry. Collecting them before
            // storing any lets a phi that reads another phi of the same block see the value from
            // the previous trip and not the one just assigned.
            std::vector<std::pair<const Inst*, Lanes>> incoming;
            for (const Inst& inst : *block) {
                if (inst.GetOpcode() == Opcode::Phi) {
                    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                        // Only the operand of the edge just taken counts. In the first block
                        // `previous` is null, so a phi there gets no value.
                        if (inst.PhiBlock(i) == previous) {
                            incoming.emplace_back(&inst, Get(inst.Arg(i)));
                        }
                    }
                }
            }
            for (const auto& [phi, value] : incoming) {
                values[phi] = value;
            }
            for (const Inst& inst : *block) {
                Step(inst);
            }
            previous = block;
        }
        return writes;
    }

private:
    // Gives an operand's value in all 64 lanes. An immediate is spread over every lane, a U1 as 0
    // or 1. For an instruction that has not run yet, at() throws, so a use before its definition
    // cannot pass unnoticed.
    Lanes Get(const Value& value) {
        Lanes lanes{};
        if (const Inst* const inst = value.TryInst()) {
            return values.at(inst);
        }
        lanes.fill(value.Type() == Type::U1 ? value.U1() : value.Type() == Type::U64 ? value.U64() : value.U32());
        return lanes;
    }

    // Computes one instruction for all lanes and stores the result under its address; a block run
    // again overwrites the results of its last trip. Each lane holds 64 bits whatever the type,
    // and booleans are 0 or 1.
    void Step(const Inst& inst) {
        Lanes out{};
        const auto lanewise = [&](auto&& f) {
            for (u32 lane = 0; lane < 64; ++lane) {
                out[lane] = f(lane);
            }
        };
        const auto a = [&](std::size_t i) { return Get(inst.Arg(i)); };
        switch (inst.GetOpcode()) {
        // Returns the lane's own number whichever attribute is asked for, which gives the loop
        // test a different value in every lane.
        case Opcode::GetAttributeU32:
            lanewise([](u32 lane) { return u64{lane}; });
            break;
        case Opcode::ULessThan32: {
            const Lanes x = a(0), y = a(1);
            lanewise([&](u32 lane) { return u64{x[lane] < y[lane]}; });
            break;
        }
        case Opcode::BitwiseAnd32: {
            const Lanes x = a(0), y = a(1);
            lanewise([&](u32 lane) { return x[lane] & y[lane]; });
            break;
        }
        case Opcode::IEqual32: {
            const Lanes x = a(0), y = a(1);
            lanewise([&](u32 lane) { return u64{x[lane] == y[lane]}; });
            break;
        }
        case Opcode::Ballot: {
            const Lanes x = a(0);
            u64 mask = 0;
            for (u32 lane = 0; lane < 64; ++lane) {
                // Bit n of the mask is the boolean of lane n, and every lane then receives the
                // same full mask.
                mask |= (x[lane] & 1) << lane;
            }
            out.fill(mask);
            break;
        }
        case Opcode::BitwiseAnd64: {
            const Lanes x = a(0), y = a(1);
            lanewise([&](u32 lane) { return x[lane] & y[lane]; });
            break;
        }
        case Opcode::InverseBallot: {
            const Lanes x = a(0);
            // Each lane picks its own bit: mask 0b101 gives 1 in lanes 0 and 2 and 0 in lane 1.
            // This undoes the Ballot case above.
            lanewise([&](u32 lane) { return (x[lane] >> lane) & 1; });
            break;
        }
        // Needed for the run after the pass, which replaces the AND of two masks by this AND of
        // two booleans.
        case Opcode::LogicalAnd: {
            const Lanes x = a(0), y = a(1);
            lanewise([&](u32 lane) { return x[lane] & y[lane]; });
            break;
        }
        case Opcode::SelectU32: {
            const Lanes c = a(0), x = a(1), y = a(2);
            lanewise([&](u32 lane) { return c[lane] ? x[lane] : y[lane]; });
            break;
        }
        case Opcode::SetVectorRegister:
            // Argument 1 is the value; the register number in argument 0 is not recorded. There is
            // no result to store, hence the return.
            writes.push_back(a(1));
            return;
        // Run has already set the phis on entry to the block, and storing `out` here would
        // overwrite them with zeros.
        case Opcode::Phi:
        case Opcode::Void:
            return;
        default:
            // An opcode without a case fails the test instead of counting as zero, and returning
            // early leaves it without a stored value.
            ADD_FAILURE() << "unexpected " << NameOf(inst.GetOpcode());
            return;
        }
        values[&inst] = out;
    }

    // Keyed by instruction address, so the entries describe the program only as it stood during
    // the run.
    std::unordered_map<const Inst*, Lanes> values;
    std::vector<Lanes> writes;
};

TEST_F(InverseBallot, MaskLoopBecomesABooleanLoopThatComputesTheSame) {
    // 0 -> 1 (header) -> 2 (latch) -> 1, 1 -> 3. The header carries a lane mask, narrowed each
    // time round by the lanes whose id has bit (iteration-independent) 0 clear.
    MakeBlocks(4);
    Link(0, {1});
    Link(1, {2, 3});
    Link(2, {1});
    IREmitter entry = At(0);
    const U32 lane = entry.GetAttributeU32(Attribute::LocalInvocationId, 0);
    // Lanes 0 to 39 start in the mask, so its low 40 bits are set.
    const U64 initial = entry.Ballot(entry.ILessThan(lane, entry.Imm32(40u), false));
    // The phi is created without operands because one of them, `narrowed`, is computed from the
    // phi itself and does not exist yet.
    Inst* const mask = &*B(1)->PrependNewInst(B(1)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U64));
    IREmitter header = At(1);
    header.SetVectorReg(VectorReg::V0,
                        U32{header.Select(header.InverseBallot(U64{Value{mask}}), header.Imm32(1u), header.Imm32(0u))});
    IREmitter latch = At(2);
    const U1 even = latch.IEqual(latch.BitwiseAnd(lane, latch.Imm32(1u)), latch.Imm32(0u));
    const U64 narrowed{latch.BitwiseAnd(U64{Value{mask}}, latch.Ballot(even))};
    // The entry edge is added first and the back edge second, which is why the check at the end
    // finds the back-edge operand in Arg(1).
    mask->AddPhiOperand(B(0), initial);
    mask->AddPhiOperand(B(2), narrowed);
    Finish();

    // Enters the header three times. The first write has 1 in lanes 0 to 39; the second and third
    // have 1 only in the even lanes below 40, since narrowing by the same mask again changes
    // nothing.
    const std::vector<const Block*> path{B(0), B(1), B(2), B(1), B(2), B(1), B(3)};
    // Has to run before the pass, which rewrites the program in place; the same path is then valid
    // for both runs because the blocks stay.
    const auto before = LaneRunner{}.Run(path);
    EXPECT_TRUE(InverseBallotEliminationPass(program));
    EXPECT_TRUE(VerifyProgram(program));
    EXPECT_EQ(LaneRunner{}.Run(path), before);

    // Every inverse ballot of the mask now reads one U1 phi whose back-edge operand is the
    // LogicalAnd of that phi and the second ballot's boolean.
    const Inst& write = *std::prev(B(1)->end());
    const Inst* const select = write.Arg(1).TryInst();
    ASSERT_NE(select, nullptr);
    const Inst* const phi = select->Arg(0).TryInst();
    ASSERT_NE(phi, nullptr);
    ASSERT_EQ(phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(phi->Type(), Type::U1);
    const Inst* const back = phi->Arg(1).TryInst();
    ASSERT_EQ(back->GetOpcode(), Opcode::LogicalAnd);
    // The boolean loop has to feed on itself: were this operand still derived from the 64-bit phi,
    // the mask would have to be kept alive round the loop.
    EXPECT_EQ(back->Arg(0).TryInst(), phi);
    EXPECT_EQ(back->Arg(1).TryInst(), even.Inst());
}

// Merges instructions with the same opcode and operands, keeping the earlier one. The ballot of
// the negated boolean has another operand and must survive.
TEST_F(InverseBallot, DeduplicationMergesEqualConversionsOfABlock) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U1 b = ir.IEqual(ir.GetUserData(ScalarReg::S0), ir.Imm32(0u));
    const U64 first = ir.Ballot(b);
    const U64 second = ir.Ballot(b);
    const U64 other = ir.Ballot(ir.LogicalNot(b));
    ir.SetVirtualReg(VirtualReg{0, Type::U64}, second);
    ir.SetVirtualReg(VirtualReg{1, Type::U64}, other);
    Finish();
    EXPECT_TRUE(DeduplicateBlockInsts(*B(0)));
    EXPECT_EQ(second.Inst()->GetOpcode(), Opcode::Void);
    // The last two instructions are the register writes. The first of them was given `second` and
    // must now read `first`.
    EXPECT_EQ(std::prev(B(0)->end(), 2)->Arg(1).TryInst(), first.Inst());
    EXPECT_EQ(B(0)->back().Arg(1).TryInst(), other.Inst());
    // A second run finds nothing left to merge and must report no change.
    EXPECT_FALSE(DeduplicateBlockInsts(*B(0)));
}

class LowerPhis : public PassFixture {};

// The phi stands for a scalar register that both predecessors have already written, so reading
// that register at the start of the merge block is enough and no new writes are needed.
TEST_F(LowerPhis, RegisterPhiBecomesAReadAtTheBlockStart) {
    MakeBlocks(4);
    Link(0, {1, 2});
    Link(1, {3});
    Link(2, {3});
    IREmitter left = At(1);
    left.SetScalarReg(ScalarReg::S3, left.Imm32(1u));
    IREmitter right = At(2);
    right.SetScalarReg(ScalarReg::S3, right.Imm32(2u));
    IREmitter merge = At(3);
    merge.SetVectorReg(VectorReg::V0, merge.GetScalarReg(ScalarReg::S3));
    Finish();
    // Turns the register read in block 3 into a phi tagged with SGPR3. The lowering relies on that
    // tag to know which register to read.
    Optimization::SsaRewritePass(program);
    EXPECT_TRUE(LowerPhisToRegsPass(program));
    // The writes in blocks 1 and 2 are unchanged. In block 3 the read stands where the phi was,
    // and the phi remains as the Void that still shows its tag.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "         SetScalarRegister SGPR3, #1\n"
                      "\n"
                      "Block $2 predecessors [$0]\n"
                      "         SetScalarRegister SGPR3, #2\n"
                      "\n"
                      "Block $3 predecessors [$1, $2]\n"
                      "%5     = GetScalarRegister SGPR3 (uses: 1)\n"
                      "         Void (tag: SGPR3)\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR0, %5\n"
                      "\n");
    // No virtual register was taken, as the phi had a register of its own.
    EXPECT_EQ(program.next_reg_index, 0u);
    EXPECT_TRUE(VerifyProgram(program));
}

// This phi carries no register tag, so there is no register to read back. It gets a new virtual
// register of its type, which each predecessor must write with the operand belonging to its edge.
TEST_F(LowerPhis, FoldedPhiGetsAVirtualRegisterWrittenInEveryPredecessor) {
    MakeBlocks(4);
    // Blocks 1 and 2 cannot be reached from block 0, so Finish would leave them out of the post
    // order; the test sets the order by hand below.
    Link(0, {3});
    Link(1, {3});
    Link(2, {3});
    Inst* const phi = &*B(3)->PrependNewInst(B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::F32));
    for (int i = 0; i < 3; ++i) {
        phi->AddPhiOperand(B(i), IREmitter::Imm32(static_cast<f32>(i)));
    }
    IREmitter merge = At(3);
    merge.SetVectorReg(VectorReg::V0, F32{Value{phi}});
    // Every predecessor in the post order, as after structuring.
    program.post_order_blocks = {B(3), B(2), B(1), B(0)};
    // Starting above 0 shows that the pass takes the next free index, REG6 here, and moves the
    // counter on by one, so it does not reuse a register already handed out.
    program.next_reg_index = 6;
    EXPECT_TRUE(LowerPhisToRegsPass(program));
    EXPECT_EQ(program.next_reg_index, 7u);
    // Block n writes the constant n, its own operand, and block 3 reads the register first. The
    // bit cast comes from SetVectorReg, since the value is F32 and the write takes U32.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         SetVirtualRegister REG6_F32, #0\n"
                      "\n"
                      "Block $1 predecessors []\n"
                      "         SetVirtualRegister REG6_F32, #1\n"
                      "\n"
                      "Block $2 predecessors []\n"
                      "         SetVirtualRegister REG6_F32, #2\n"
                      "\n"
                      "Block $3 predecessors [$0, $1, $2]\n"
                      "%5     = GetVirtualRegister REG6_F32 (uses: 1)\n"
                      "         Void\n"
                      "%6     = BitCastU32F32 %5 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, %6\n"
                      "\n");
}

// A phi tagged with a goto variable has no lowering, so the pass must stop the process and not
// pick a register for it.
TEST_F(LowerPhis, GotoVariablePhiStops) {
    MakeBlocks(3);
    Link(0, {2});
    Link(1, {2});
    Inst* const phi = &*B(2)->PrependNewInst(B(2)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U1));
    phi->AddPhiOperand(B(0), IREmitter::Imm1(true));
    phi->AddPhiOperand(B(1), IREmitter::Imm1(false));
    // The tag is what leads to the stop: the untagged phi of the test above is given a virtual
    // register instead.
    phi->SetRegTag(RegTag::GotoVariable(1));
    program.post_order_blocks = {B(2), B(1), B(0)};
    EXPECT_DEATH(LowerPhisToRegsPass(program), "Unknown reg type 366");
}

} // namespace phi_lowering_test
} // namespace Shader::IR::Test
