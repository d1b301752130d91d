/*
 * Tests the basic block and what surrounds it: instruction insertion, edges, SSA state, post
 * order, pool reuse and the text dump. Blocks and instructions come from the fixture's pools, and
 * the tests build small graphs by hand. Misuse such as a wrong argument count or a repeated edge
 * is expected to stop the process, which the death tests check by message. The dump tests compare
 * whole strings, so a change of format or numbering shows up here.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ir_test_util.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {
namespace block_program_test {

class IrBlock : public IrFixture {};

TEST_F(IrBlock, NewBlockIsEmptyAndPointsAtItsPool) {
    Block* block = NewBlock();
    EXPECT_TRUE(block->empty());
    EXPECT_EQ(block->inst_pool, &pools.inst_pool);
    EXPECT_EQ(block->cfg_block, nullptr);
    EXPECT_TRUE(block->branch_cond.IsEmpty());
    EXPECT_EQ(block->immediate_dominator, nullptr);
    EXPECT_TRUE(block->ImmPredecessors().empty());
    EXPECT_TRUE(block->ImmSuccessors().empty());
    for (const Value& value : block->ssa_state.values) {
        ASSERT_TRUE(value.IsEmpty());
    }
    // Indices therefore run from 0 to 364, the last one used in the reset test below.
    EXPECT_EQ(block->ssa_state.values.size(), 365u);
}

TEST_F(IrBlock, SsaStateResetEmptiesEveryValueSetSinceTheLastReset) {
    Block* block = NewBlock();
    SsaState& state = block->ssa_state;
    // Word edges of the written mask, and the last register (M0).
    const std::vector<u32> indices{0, 5, 63, 64, 127, 128, 255, 256, 319, 320, 363, 364};
    // The second round shows that the state can be filled and emptied again after a reset, not
    // just once.
    for (int round = 0; round < 2; ++round) {
        for (const u32 index : indices) {
            // Storing index + 1 makes each value differ from its neighbours and keeps index 0 from
            // holding a plain zero.
            state.Set(index, Value{index + 1});
        }
        for (const u32 index : indices) {
            ASSERT_EQ(state.values[index].U32(), index + 1) << index;
        }
        state.Reset();
        // Scans all the values, not only the indices written above, so a stray write elsewhere
        // would be caught too.
        for (u32 i = 0; i < state.values.size(); ++i) {
            ASSERT_TRUE(state.values[i].IsEmpty()) << "round " << round << " index " << i;
        }
    }
}

TEST_F(IrBlock, PrependPlacesBeforeThePositionAndRegistersUses) {
    Block* block = NewBlock();
    Inst* last = block->AppendNewInst(Opcode::Epilogue, {});
    const auto first = block->PrependNewInst(block->begin(), Opcode::GetVccLo);
    // Inserting before the Epilogue puts this between the two others, giving GetVccLo, SetVccHi,
    // Epilogue. Its argument is the single use of first counted below.
    const auto middle = block->PrependNewInst(block->Instructions().iterator_to(*last), Opcode::SetVccHi,
                                              {Value{&*first}}, 7);
    ASSERT_EQ(block->size(), 3u);
    EXPECT_EQ(&block->front(), &*first);
    EXPECT_EQ(&*std::next(block->begin()), &*middle);
    EXPECT_EQ(&block->back(), last);
    EXPECT_EQ(middle->Flags<u32>(), 7u);
    EXPECT_EQ(middle->GetParent(), block);
    EXPECT_EQ(first->UseCount(), 1u);
    EXPECT_TRUE(UseListsAreExact({block}));
}

TEST_F(IrBlock, WrongArgumentCountStops) {
    Block* block = NewBlock();
    EXPECT_DEATH(block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}}),
                 "Unreachable code!\nInvalid number of arguments 1 in IAdd32");
    EXPECT_DEATH(block->AppendNewInst(Opcode::GetScc, {Value{u32{1}}}),
                 "Unreachable code!\nInvalid number of arguments 1 in GetScc");
    // A Phi is created without arguments; its operands are added later with AddPhiOperand, as the
    // dump test does.
    EXPECT_DEATH(block->PrependNewInst(block->end(), Opcode::Phi, {Value{u32{1}}}),
                 "Invalid number of arguments 1 in Phi");
}

TEST_F(IrBlock, EdgesKeepCallOrderAndAPairLinksOnce) {
    Block* a = NewBlock();
    Block* b = NewBlock();
    Block* c = NewBlock();
    a->AddBranch(c);
    a->AddBranch(b);
    b->AddBranch(c);
    EXPECT_EQ(std::vector<Block*>(a->ImmSuccessors().begin(), a->ImmSuccessors().end()),
              (std::vector<Block*>{c, b}));
    EXPECT_EQ(std::vector<Block*>(c->ImmPredecessors().begin(), c->ImmPredecessors().end()),
              (std::vector<Block*>{a, b}));
    // The death test statement runs in a child process, so the edges in this process stay as they
    // were.
    EXPECT_DEATH(a->AddBranch(c), "Unreachable code!\nSuccessor already inserted");
    // A predecessor entry without its successor entry is refused too.
    c->imm_predecessors.push_back(b);
    // c has no successors, so AddBranch(c) passes the successor check and is stopped by this
    // planted predecessor entry.
    c->imm_predecessors.push_back(c);
    EXPECT_DEATH(c->AddBranch(c), "Unreachable code!\nPredecessor already inserted");
}

TEST_F(IrBlock, PostOrderPutsALoopHeaderAfterItsBody) {
    Block* single = NewBlock();
    // A stale index that PostOrder must overwrite with 0.
    single->po_index = 9;
    EXPECT_EQ(PostOrder(single), (BlockList{single}));
    EXPECT_EQ(single->po_index, 0u);

    // entry -> header; header -> body, exit; body -> header.
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* body = NewBlock();
    Block* exit = NewBlock();
    Block* unreachable = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    body->AddBranch(header);
    // This makes the block a predecessor of exit, but the walk follows successors from entry and
    // never gets to it, so its index 77 survives.
    unreachable->AddBranch(exit);
    unreachable->po_index = 77;

    const BlockList order = PostOrder(entry);
    // The walk goes into body first, whose edge back to header leads to a block already visited,
    // so body finishes first. Then exit, header and entry finish in turn.
    EXPECT_EQ(order, (BlockList{body, exit, header, entry}));
    for (u32 i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i]->po_index, i);
    }
    EXPECT_EQ(unreachable->po_index, 77u);
}

TEST_F(IrBlock, PoolsReuseTheirChunksAfterRelease) {
    std::set<Block*> first_blocks;
    for (int i = 0; i < 40; ++i) {
        first_blocks.insert(NewBlock());
    }
    Block* block = *first_blocks.begin();
    // The 40 blocks and 9000 instructions are enough to push each pool past its first chunk, as
    // the counts of 2 confirm.
    for (int i = 0; i < 9000; ++i) {
        block->AppendNewInst(Opcode::GetScc, {});
    }
    EXPECT_EQ(pools.block_pool.NumChunks(), 2u);
    EXPECT_EQ(pools.inst_pool.NumChunks(), 2u);

    // Ends the life of the blocks and instructions made so far, so block and the pointers in
    // first_blocks must not be used after this.
    pools.ReleaseContents();
    EXPECT_EQ(pools.block_pool.NumChunks(), 1u);
    EXPECT_EQ(pools.inst_pool.NumChunks(), 1u);

    // The next shader of the same size allocates nothing new.
    Block* again = NewBlock();
    // Starts at 1 because again is already the first of the 40 blocks.
    for (int i = 1; i < 40; ++i) {
        NewBlock();
    }
    for (int i = 0; i < 9000; ++i) {
        again->AppendNewInst(Opcode::GetScc, {});
    }
    EXPECT_EQ(pools.block_pool.NumChunks(), 1u);
    EXPECT_EQ(pools.inst_pool.NumChunks(), 1u);
    EXPECT_EQ(again->size(), 9000u);
}

TEST_F(IrBlock, DumpOfALoneBlock) {
    Block* block = NewBlock();
    EXPECT_EQ(DumpBlock(*block), "Block predecessors []\n");
    Inst* scc = block->AppendNewInst(Opcode::GetScc, {});
    block->AppendNewInst(Opcode::SetScc, {Value{scc}});
    block->AppendNewInst(Opcode::DiscardCond, {Value{u32{1}}});
    scc->SetRegTag(RegTag{RegType::Scc});
    // Numbering starts at 1 and skips instructions without a result. DiscardCond is given a U32
    // where U1 is expected, which the dump marks in the text instead of stopping.
    EXPECT_EQ(StripAddresses(DumpBlock(*block)), "Block predecessors []\n"
                                                 "%1     = GetScc (uses: 1) (tag: SCC)\n"
                                                 "         SetScc %1\n"
                                                 "         DiscardCond #1<type error: U32 != U1>\n");
    // The line starts with the instruction's address.
    EXPECT_EQ(DumpBlock(*block).substr(22, 18), fmt::format("[{:016x}]", reinterpret_cast<u64>(scc)));
}

TEST_F(IrBlock, DumpPrintsEveryArgumentKind) {
    Block* block = NewBlock();
    static const char format[] = "v=%u";
    // Prepending at end() appends, and unlike the append calls here it passes flags, which for
    // this Phi hold its type.
    Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    block->AppendNewInst(Opcode::SetVirtualRegister, {Value{VirtualReg{4, Type::F64}}, Value{2.5}});
    block->AppendNewInst(Opcode::DebugPrint, {Value{format}, Value{}, Value{u8{200}}, Value{u16{65535}},
                                              Value{u64{1} << 40}});
    block->AppendNewInst(Opcode::SetPatch, {Value{static_cast<Patch>(8)}, Value{0.1f}});
    block->AppendNewInst(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{-2.0f}, Value{false}});
    block->AppendNewInst(Opcode::SetScalarRegister, {Value{ScalarReg::S7}, Value{x}});
    block->AppendNewInst(Opcode::SetVectorRegister, {Value{VectorReg::V9}, Value{1e20f}});
    Inst* read = &*block->PrependNewInst(block->end(), Opcode::ReadConstBuffer,
                                         {Value{x}, Value{u32{2}}}, 1u << 24);
    // Keeps bit 24, printed as sharp_source=true, and puts 0x1234 into the top 16 bits, printed as
    // flatbuf_off_dw.
    read->SetFlags<u64>(read->Flags<u64>() | (u64{0x1234} << 48));
    // x is defined after the phi, so the dump meets it first as an operand: the phi takes %11, x
    // takes %12 there and keeps that number on its own line.
    phi->AddPhiOperand(block, Value{x});
    // A null predecessor is in no map and prints as an unknown block with address zero.
    phi->AddPhiOperand(nullptr, Value{u32{3}});
    phi->SetSccIndex(2);
    x->SetRegTag(RegTag::GotoVariable(5));
    read->SetRegTag(RegTag{VirtualReg{6, Type::U32}});

    std::map<const Block*, std::size_t> blocks{{block, 0}};
    std::map<const Inst*, std::size_t> insts;
    std::size_t counter = 10;
    const std::string dump = StripAddresses(DumpBlock(*block, blocks, insts, counter));
    EXPECT_EQ(dump,
              "Block $0 predecessors []\n"
              "%11    = Phi [ %12, {Block $0} ], [ #3, $<unknown block 0000000000000000> ] (uses: 0) (scc2)\n"
              "%12    = GetVccLo (uses: 3) (tag: GOTO5)\n"
              "         SetVirtualRegister REG4_F64, <unknown immediate type>\n"
              "         DebugPrint <unknown immediate type>, <null>, #200, #65535, #1099511627776\n"
              "         SetPatch Component2, #0.1\n"
              "         SetAttribute Position0, #-2, #false<type error: U1 != U32>\n"
              "         SetScalarRegister SGPR7, %12\n"
              "         SetVectorRegister VGPR9, #1e+20<type error: F32 != U32>\n"
              "%13    = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x1234)  %12, #2 (uses: 0) (tag: REG6_U32)\n");
    // The counter moves from 10 to 13, as just the phi, x and the constant buffer read take a
    // number.
    EXPECT_EQ(counter, 13u);
}

TEST_F(IrBlock, DumpStopsOnAnUnnumberedPredecessor) {
    Block* a = NewBlock();
    Block* b = NewBlock();
    a->AddBranch(b);
    // No block map is passed, so predecessor a has no number to print. A block without
    // predecessors dumps fine this way.
    EXPECT_DEATH((void)DumpBlock(*b), "Assertion Failed!");
}

} // namespace block_program_test
} // namespace Shader::IR::Test
