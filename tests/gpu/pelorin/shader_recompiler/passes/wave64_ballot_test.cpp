// The wave64 lowering as dumps: ballots, constant-lane reads and masked bit counts exchanged
// through scratch workgroup memory on 32- and 8-lane hosts, the scratch size in the record, and
// what stays with the host subgroup's answer (non-uniform control flow, lanes known only at run
// time, hosts and workgroups that need nothing).
#include <gtest/gtest.h>

#include "info_collection_fixture.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace wave64_ballot_test {

using Node = AbstractSyntaxNode;
using Optimization::LowerWave64BallotPass;

// Runs LowerWave64BallotPass on small hand-built compute programs and checks the IR dump, the log
// and the scratch size it leaves in info. A test creates blocks, emits instructions into them,
// describes the same control flow again in program.syntax_list through the Add helpers, then calls
// Lower and inspects Dump. Blocks and syntax list are separate descriptions of one program, so an
// edit to one needs the matching edit to the other. Settings in info, runtime and profile are
// shared state that Lower hands to the pass, so a test that departs from the constructor's
// defaults must do so before Lower.
class Wave64Ballot : public InfoCollectionFixture {
protected:
    Wave64Ballot() {
        info.hw_stage = HwStage::Compute;
        runtime.Initialize(HwStage::Compute, SwStage::Compute);
        runtime.hw.cs.workgroup_size = {64, 1, 1};
        // Deliberately not a multiple of 8, so that the padding before the scratch shows up in
        // addresses and sizes: 4100 rounds up to 4104.
        runtime.hw.cs.shared_memory_size = 4100;
        // Half a wave per host subgroup: a host ballot sees 32 of the 64 lanes, and the other half
        // has to come from the second subgroup.
        profile.subgroup_size = 32;
        profile.max_shared_memory_size = 32768;
        profile.supports_workgroup_explicit_memory_layout = true;
    }

    // Appends a node whose payload is still zeroed. The other helpers fill the payload through
    // syntax_list.back(), so they must call this first and add nothing in between.
    void AddNode(Node::Type type) {
        Node node{};
        node.type = type;
        program.syntax_list.push_back(node);
    }
    void AddBlockNode(int index) {
        AddNode(Node::Type::Block);
        program.syntax_list.back().data.block = B(index);
    }
    // Opens a region that AddEndIf must close with the same merge index; the body's block nodes go
    // between the two calls.
    void AddIf(const U1& cond, int body, int merge) {
        AddNode(Node::Type::If);
        program.syntax_list.back().data.if_node = {cond, B(body), B(merge)};
    }
    void AddEndIf(int merge) {
        AddNode(Node::Type::EndIf);
        program.syntax_list.back().data.end_if.merge = B(merge);
    }

    /// One block, one syntax node: the top level of a program.
    IREmitter TopLevel() {
        MakeBlocks(1);
        AddBlockNode(0);
        return At(0);
    }

    /// A condition of each lane's own.
    static U1 Cond(IREmitter& ir) {
        return ir.INotEqual(ir.GetVectorReg(VectorReg::V0), ir.Imm32(0u));
    }

    /// The 64-bit ballot of `cond` as the translation writes it: its two halves.
    static Value BallotHalves(IREmitter& ir, const U1& cond) {
        return ir.UnpackUint2x32(ir.Ballot(cond));
    }

    // Gives a value a use with a side effect, so that dead-code elimination in Lower keeps it and
    // the instructions it depends on. Each call stores to the same place (#7, #0), so stores are
    // told apart in a dump by their order and operand.
    static void Keep(IREmitter& ir, const U32& value) {
        ir.StoreBufferU32(1, ir.Imm32(7u), ir.Imm32(0u), value, {});
    }

    /// The pass, then dead-code elimination for a readable dump; its log lines.
    std::string Lower() {
        // Finish comes before the pass, and the capture starts just ahead of it so that the
        // returned text holds its warnings. Each CaptureStderr needs its GetCapturedStderr, so an
        // early return must not be put between them.
        Finish();
        testing::internal::CaptureStderr();
        LowerWave64BallotPass(program, runtime, profile);
        Optimization::DeadCodeEliminationPass(program);
        // Checked after both passes, so a rewrite that leaves the IR malformed fails here even in
        // tests that search the dump for a few words only.
        EXPECT_TRUE(VerifyProgram(program));
        return testing::internal::GetCapturedStderr();
    }

    RuntimeInfo runtime;
};

// Both users take their half from one ballot, so a single exchange must serve them: the expected
// dump has one LoadSharedU64, whose unpacked result is used twice.
TEST_F(Wave64Ballot, TopLevelBallotAndItsCountOnA32LaneHostGetEightBytesAfterTheOwnMemory) {
    IREmitter ir = TopLevel();
    const Value halves = BallotHalves(ir, Cond(ir));
    Keep(ir, U32{ir.CompositeExtract(halves, 1)});
    Keep(ir, ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, ir.Imm32(0u), false));
    Lower();
    // 4100 bytes of own memory: the scratch starts at 4104 and takes 8 bytes.
    EXPECT_EQ(info.shared_memory_scratch_size, 4104u + 8u - 4100u);
    // Traced for invocation 37: 37 >> 5 = 1 selects the second dword, so its subgroup writes its
    // 32 bits at 4104 + 4 = 4108; 37 >> 6 = 0 selects wave 0, whose 8 bytes are loaded from 4104.
    // The barrier between write and load is what makes the other subgroup's half visible. The
    // count masks the low half with the low dword of (1 << (index & 63)) - 1, which for lane 37 is
    // all ones and for lane 5 is 31.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                      "%3     = INotEqual32 %2, #0 (uses: 1)\n"
                      "%4     = GetAttributeU32 LocalInvocationIndex, #0 (uses: 2)\n"
                      "%5     = ShiftRightLogical32 %4, #5 (uses: 1)\n"
                      "%6     = ShiftRightLogical32 %4, #6 (uses: 1)\n"
                      "%7     = IMul32 %6, #8 (uses: 1)\n"
                      "%8     = IAdd32 %7, #4104 (uses: 1)\n"
                      "%9     = Ballot %3 (uses: 1)\n"
                      "%10    = UnpackUint2x32 %9 (uses: 1)\n"
                      "%11    = CompositeExtractU32x2 %10, #0 (uses: 1)\n"
                      "%12    = ShiftLeftLogical32 %5, #2 (uses: 1)\n"
                      "%13    = IAdd32 #4104, %12 (uses: 1)\n"
                      "         WriteSharedU32 %13, %11\n"
                      "         Barrier\n"
                      "%14    = LoadSharedU64 %8 (uses: 1)\n"
                      "         Barrier\n"
                      "%15    = UnpackUint2x32 %14 (uses: 2)\n"
                      "%16    = CompositeExtractU32x2 %15, #1 (uses: 1)\n"
                      "         StoreBufferU32 #7, #0, %16\n"
                      "%17    = CompositeExtractU32x2 %15, #0 (uses: 1)\n"
                      "%18    = GetAttributeU32 LocalInvocationIndex, #0 (uses: 1)\n"
                      "%19    = BitwiseAnd32 %18, #63 (uses: 1)\n"
                      "%20    = ShiftLeftLogical64 #1, %19 (uses: 1)\n"
                      "%21    = ISub64 %20, #1 (uses: 1)\n"
                      "%22    = UnpackUint2x32 %21 (uses: 1)\n"
                      "%23    = CompositeExtractU32x2 %22, #0 (uses: 1)\n"
                      "%24    = BitwiseAnd32 %17, %23 (uses: 1)\n"
                      "%25    = BitCount32 %24 (uses: 1)\n"
                      "%26    = IAdd32 %25, #0 (uses: 1)\n"
                      "         StoreBufferU32 #7, #0, %26\n"
                      "\n");
}

TEST_F(Wave64Ballot, HostsAndWorkgroupsThatNeedNoExchangeAreUnchanged) {
    struct Case {
        u32 subgroup_size;
        u32 threads;
    };
    // Two reasons for needing no exchange: the host subgroup has at least 64 lanes (64 and 128),
    // or the whole workgroup fits into one smaller subgroup (32 threads on 32 lanes, 8 on 8).
    for (const Case c : {Case{64, 64}, Case{32, 32}, Case{8, 8}, Case{128, 256}}) {
        SCOPED_TRACE(c.subgroup_size);
        // The cases share one program, and TopLevel appends its syntax node rather than replacing
        // the list, so the previous case has to be cleared out first.
        program.blocks.clear();
        program.syntax_list.clear();
        program.post_order_blocks.clear();
        profile.subgroup_size = c.subgroup_size;
        runtime.hw.cs.workgroup_size = {c.threads, 1, 1};
        IREmitter ir = TopLevel();
        const Value halves = BallotHalves(ir, Cond(ir));
        Keep(ir, ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, ir.Imm32(0u), true));
        Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(5u)));
        // The comma operator finishes the program and then takes the reference dump. Lower also
        // runs dead-code elimination, so the later comparison holds only because every instruction
        // emitted above feeds a Keep.
        const std::string before = (Finish(), Dump());
        Lower();
        EXPECT_EQ(Dump(), before);
        EXPECT_EQ(info.shared_memory_scratch_size, 0u);
    }
}

// 40 / 32 = 1 and 40 % 32 = 8. Both subgroups read their own lane 8 and write it to their own
// dword, but the load takes the wave's base plus 4, so lane 40's value is returned and lane 8's is
// ignored.
TEST_F(Wave64Ballot, ConstantLaneFortyReadsLaneEightOfTheUpperHalf) {
    IREmitter ir = TopLevel();
    Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(40u)));
    Lower();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR1 (uses: 1)\n"
                      "%3     = GetAttributeU32 LocalInvocationIndex, #0 (uses: 2)\n"
                      "%4     = ShiftRightLogical32 %3, #5 (uses: 1)\n"
                      "%5     = ShiftRightLogical32 %3, #6 (uses: 1)\n"
                      "%6     = IMul32 %5, #8 (uses: 1)\n"
                      "%7     = IAdd32 %6, #4104 (uses: 1)\n"
                      "%8     = ReadLane %2, #8 (uses: 1)\n"
                      "%9     = ShiftLeftLogical32 %4, #2 (uses: 1)\n"
                      "%10    = IAdd32 #4104, %9 (uses: 1)\n"
                      "         WriteSharedU32 %10, %8\n"
                      "         Barrier\n"
                      "%11    = IAdd32 %7, #4 (uses: 1)\n"
                      "%12    = LoadSharedU32 %11 (uses: 1)\n"
                      "         Barrier\n"
                      "         StoreBufferU32 #7, #0, %12\n"
                      "\n");
}

TEST_F(Wave64Ballot, EightLaneHostOrsEachSubgroupsBitsIntoTheWavesTwoDwords) {
    profile.subgroup_size = 8;
    // With this flag off the expected dump reads the mask as two 32-bit loads joined by
    // PackUint2x32, where the 32-lane dump has one LoadSharedU64.
    profile.supports_workgroup_explicit_memory_layout = false;
    // Two waves, so that the wave's stride matters: invocations 64 to 127 have index >> 6 = 1 and
    // use the base 4104 + 32 = 4136.
    runtime.hw.cs.workgroup_size = {128, 1, 1};
    IREmitter ir = TopLevel();
    Keep(ir, U32{ir.CompositeExtract(BallotHalves(ir, Cond(ir)), 1)});
    Lower();
    // Two waves of eight subgroups, a dword each.
    EXPECT_EQ(info.shared_memory_scratch_size, 4104u + 2 * 32 - 4100u);
    EXPECT_EQ(info.shared_types, Type::Void) << "the collection pass sets it later";
    // Traced for invocation 45: subgroup 45 >> 3 = 5 gives a shift of 5 * 8 = 40, hence dword 40
    // >> 5 = 1 and bit offset 40 & 31 = 8. The invocation is bit 5 of its host ballot and lands on
    // bit 13 of the upper dword, which is lane 45. Four subgroups share a dword, so the bits are
    // merged with an atomic OR. That needs both dwords cleared first, with a barrier between
    // clearing and merging, or a late clear would wipe out bits already merged.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                      "%3     = INotEqual32 %2, #0 (uses: 1)\n"
                      "%4     = GetAttributeU32 LocalInvocationIndex, #0 (uses: 2)\n"
                      "%5     = ShiftRightLogical32 %4, #3 (uses: 1)\n"
                      "%6     = ShiftRightLogical32 %4, #6 (uses: 1)\n"
                      "%7     = IMul32 %6, #32 (uses: 1)\n"
                      "%8     = IAdd32 %7, #4104 (uses: 5)\n"
                      "%9     = Ballot %3 (uses: 1)\n"
                      "%10    = UnpackUint2x32 %9 (uses: 1)\n"
                      "%11    = CompositeExtractU32x2 %10, #0 (uses: 1)\n"
                      "%12    = SharedAtomicAnd32 %8, #0 (uses: 0)\n"
                      "%13    = IAdd32 %8, #4 (uses: 1)\n"
                      "%14    = SharedAtomicAnd32 %13, #0 (uses: 0)\n"
                      "         Barrier\n"
                      "%15    = BitwiseAnd32 %5, #7 (uses: 1)\n"
                      "%16    = IMul32 %15, #8 (uses: 2)\n"
                      "%17    = ShiftRightLogical32 %16, #5 (uses: 1)\n"
                      "%18    = ShiftLeftLogical32 %17, #2 (uses: 1)\n"
                      "%19    = IAdd32 %8, %18 (uses: 1)\n"
                      "%20    = BitwiseAnd32 %16, #31 (uses: 1)\n"
                      "%21    = ShiftLeftLogical32 %11, %20 (uses: 1)\n"
                      "%22    = SharedAtomicOr32 %19, %21 (uses: 0)\n"
                      "         Barrier\n"
                      "%23    = LoadSharedU32 %8 (uses: 1)\n"
                      "%24    = IAdd32 %8, #4 (uses: 1)\n"
                      "%25    = LoadSharedU32 %24 (uses: 1)\n"
                      "%26    = CompositeConstructU32x2 %23, %25 (uses: 1)\n"
                      "%27    = PackUint2x32 %26 (uses: 1)\n"
                      "         Barrier\n"
                      "%28    = UnpackUint2x32 %27 (uses: 1)\n"
                      "%29    = CompositeExtractU32x2 %28, #1 (uses: 1)\n"
                      "         StoreBufferU32 #7, #0, %29\n"
                      "\n");
}

// A barrier inside this if would wait for invocations that never enter it, so the pass has to
// leave the body alone and report it.
TEST_F(Wave64Ballot, OperationsInADivergentIfKeepTheHostAnswerWithAWarning) {
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    IREmitter entry = At(0);
    // LaneId differs between the invocations of a subgroup, which makes the branch divergent:
    // lanes 0 to 2 enter the body and the others go straight to block 2.
    const U1 lane_cond = entry.ILessThan(entry.LaneId(), entry.Imm32(3u), false);
    B(0)->branch_cond = entry.ConditionRef(lane_cond);
    IREmitter body = At(1);
    const Value halves = BallotHalves(body, Cond(body));
    Keep(body, body.MaskedBitCount(U32{body.CompositeExtract(halves, 0)}, body.Imm32(0u), false));
    Keep(body, body.ReadLane(body.GetVectorReg(VectorReg::V1), body.Imm32(1u)));
    // Lane reads of a lane known only at run time are never lowered, even in uniform code.
    IREmitter merge = At(2);
    Keep(merge, merge.ReadLane(merge.GetVectorReg(VectorReg::V1), merge.GetVectorReg(VectorReg::V2)));
    AddBlockNode(0);
    AddIf(lane_cond, 1, 2);
    AddBlockNode(1);
    AddEndIf(2);
    AddBlockNode(2);
    const std::string before = (Finish(), Dump());
    const std::string log = Lower();
    EXPECT_EQ(Dump(), before);
    EXPECT_NE(log.find("Ballot instruction in non uniform control flow"), std::string::npos) << log;
    EXPECT_NE(log.find("ReadLane instruction in non uniform control flow"), std::string::npos) << log;
    // The count stays without a warning of its own. Its operand is still the host subgroup's
    // ballot, so rewriting it to the wave's lane numbers would no longer match the mask it counts.
    EXPECT_EQ(log.find("MaskedBitCount32"), std::string::npos) << log;
    EXPECT_EQ(info.shared_memory_scratch_size, 0u);
}

TEST_F(Wave64Ballot, AnIfOnUserDataIsUniformSoItsBallotIsLowered) {
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    IREmitter entry = At(0);
    // User data is the same for the whole workgroup, so either all invocations enter the body or
    // none do, and a barrier there can be met by all of them.
    const U1 cond = entry.ILessThan(entry.GetUserData(ScalarReg::S0), entry.Imm32(3u), false);
    B(0)->branch_cond = entry.ConditionRef(cond);
    IREmitter body = At(1);
    Keep(body, U32{body.CompositeExtract(BallotHalves(body, Cond(body)), 0)});
    AddBlockNode(0);
    AddIf(cond, 1, 2);
    AddBlockNode(1);
    AddEndIf(2);
    AddBlockNode(2);
    const std::string log = Lower();
    EXPECT_EQ(log.find("non uniform"), std::string::npos) << log;
    const std::string dump = Dump();
    EXPECT_NE(dump.find("LoadSharedU64"), std::string::npos) << dump;
    // Searching from both ends and finding the same position rules out a second ballot. The one
    // expected is the host's own, whose bits are the input of the exchange.
    EXPECT_EQ(dump.find("Ballot %"), dump.rfind("Ballot %")) << "only the host ballot inside remains\n" << dump;
}

// In the first pass through block 1 all invocations are present, but lanes 0 to 2 then leave and a
// second pass would run without them, so no exchange may be placed there. Block 4 is reached by
// those that broke out and those that finished the loop, so the whole workgroup meets again.
TEST_F(Wave64Ballot, ALoopSomeInvocationsLeaveEarlyIsNotUniformButWhatFollowsItIs) {
    // 0; loop { 1; if (lane < 3) { 2; break; } 3 } while (user data); 4
    MakeBlocks(5);
    Link(0, {1});
    Link(1, {2, 3});
    Link(2, {4});
    Link(3, {1, 4});
    IREmitter entry = At(0);
    const U1 lane_cond = entry.ILessThan(entry.LaneId(), entry.Imm32(3u), false);
    // The repeat condition is uniform on purpose: the divergence of the loop then comes from the
    // break under lane_cond alone.
    const U1 again = entry.ILessThan(entry.GetUserData(ScalarReg::S0), entry.Imm32(3u), false);
    IREmitter body = At(1);
    Keep(body, U32{body.CompositeExtract(BallotHalves(body, Cond(body)), 0)});
    IREmitter after = At(4);
    Keep(after, U32{after.CompositeExtract(BallotHalves(after, Cond(after)), 1)});
    AddBlockNode(0);
    AddNode(Node::Type::Loop);
    // The loop's first block, its repeating block and the block after it, matching the links 3 to
    // 1 and 3 to 4 above.
    program.syntax_list.back().data.loop = {B(1), B(3), B(4)};
    AddBlockNode(1);
    // This function passes lane_cond to nothing else and sets no branch_cond, so the If node is
    // where the pass can learn that the break is divergent.
    AddIf(lane_cond, 2, 3);
    AddBlockNode(2);
    AddNode(Node::Type::Break);
    // The break itself is unconditional, since the enclosing If already selects who reaches it.
    program.syntax_list.back().data.break_node = {entry.Imm1(true), B(4), B(3)};
    AddEndIf(3);
    AddBlockNode(3);
    AddNode(Node::Type::Repeat);
    program.syntax_list.back().data.repeat = {again, B(1), B(4)};
    AddBlockNode(4);
    const std::string log = Lower();
    EXPECT_NE(log.find("Ballot instruction in non uniform control flow"), std::string::npos) << log;
    const std::string dump = Dump();
    const size_t loop_body = dump.find("Block $1");
    const size_t merge = dump.find("Block $4");
    ASSERT_NE(merge, std::string::npos) << dump;
    // The first barrier of the whole dump must also be the first one from block 4 on, so none lies
    // in the loop.
    EXPECT_EQ(dump.find("Barrier"), dump.find("Barrier", merge)) << "barriers only after the loop\n" << dump;
    EXPECT_NE(dump.find("Ballot %", loop_body), std::string::npos) << dump;
    EXPECT_NE(dump.find("LoadSharedU64", merge), std::string::npos) << dump;
}

TEST_F(Wave64Ballot, UnmatchedRepeatLeavesOnlyCountsOfNoBallotLowered) {
    IREmitter ir = TopLevel();
    const Value halves = BallotHalves(ir, Cond(ir));
    Keep(ir, ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, ir.Imm32(0u), false));
    // This operand is a plain register, not a ballot. Counting its bits below the lane takes only
    // the invocation's own index, so it can be lowered without a barrier even where control flow
    // is not known to be uniform.
    Keep(ir, ir.MaskedBitCount(ir.GetVectorReg(VectorReg::V3), ir.Imm32(2u), true));
    AddNode(Node::Type::Repeat);
    // No Loop node precedes this Repeat. The condition is a constant and therefore uniform, so the
    // warning expected below comes from the broken structure, and it covers block 0 although that
    // stands earlier in the list.
    program.syntax_list.back().data.repeat = {ir.Imm1(true), B(0), B(0)};
    const std::string log = Lower();
    EXPECT_NE(log.find("Ballot instruction in non uniform control flow"), std::string::npos) << log;
    const std::string dump = Dump();
    EXPECT_NE(dump.find("MaskedBitCount32 %"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("MaskedBitCount32 %3, #2, #1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BitCount32"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Barrier"), std::string::npos) << dump;
}

TEST_F(Wave64Ballot, MemoryMovedToTheStorageBufferLeavesTheScratchAtByteZero) {
    // Must be in place before Lower: the SharedMemory buffer in info tells the pass that the
    // program's own memory no longer occupies workgroup memory.
    const u32 binding = Optimization::AddInternalBuffer(info, BufferType::SharedMemory, Type::U32, true, "buffers");
    EXPECT_EQ(binding, 0u);
    // 49152 bytes, above the 32768 the profile allows. The scratch must not be placed after this
    // size, since those bytes live in the buffer.
    runtime.hw.cs.shared_memory_size = 48 * 1024;
    IREmitter ir = TopLevel();
    Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(0u)));
    Lower();
    // One wave's two dwords with no padding, because offset 0 is already aligned; with the memory
    // in place the same exchange costs 12 bytes.
    EXPECT_EQ(info.shared_memory_scratch_size, 8u);
    // The slot address is base plus offset, and the base operand is printed even when it is zero;
    // the default setup prints #4104 in its place.
    EXPECT_NE(Dump().find("IAdd32 #0, %"), std::string::npos) << Dump();
}

} // namespace wave64_ballot_test
} // namespace Shader::IR::Test
