// The 64-lane wave in the IR: the lane masks that need no other lane (LowerLaneMasksPass), and the
// final forms of the wave's operations (LowerWaveOperationsPass) on a host of 8-lane subgroups:
// exchanges through workgroup memory after the program's own, where every invocation arrives;
// lane arithmetic on LocalInvocationIndex % 64; the count of exchanges carried through a loop;
// the stop for an exchange that not every invocation reaches; hosts that need no exchange.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "info_collection_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace wave_operations_test {

using Node = AbstractSyntaxNode;
using Optimization::LowerLaneMasksPass;
using Optimization::LowerWaveOperationsPass;

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class WaveOperations : public InfoCollectionFixture {
protected:
    WaveOperations() {
        info.hw_stage = HwStage::Compute;
        runtime.Initialize(HwStage::Compute, SwStage::Compute);
        runtime.hw.cs.workgroup_size = {64, 1, 1};
        runtime.hw.cs.shared_memory_size = 4100;
        profile.subgroup_size = 8;
        profile.max_shared_memory_size = 32768;
    }

    void AddNode(Node::Type type) {
        Node node{};
        node.type = type;
        program.syntax_list.push_back(node);
    }
    void AddBlockNode(int index) {
        AddNode(Node::Type::Block);
        program.syntax_list.back().data.block = B(index);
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

    static void Keep(IREmitter& ir, const Value& value) {
        ir.StoreBufferU32(1, ir.Imm32(7u), ir.Imm32(0u), U32{value}, {});
    }

    void Lower() {
        Finish();
        LowerWaveOperationsPass(program, runtime, profile);
        Optimization::DeadCodeEliminationPass(program);
        EXPECT_TRUE(VerifyProgram(program));
    }

    RuntimeInfo runtime;
};

TEST_F(WaveOperations, ABallotOnAnEightLaneHostIsOneExchangeAfterTheProgramsOwnMemory) {
    IREmitter ir = TopLevel();
    const Value halves = ir.UnpackUint2x32(ir.Ballot(Cond(ir)));
    Keep(ir, ir.CompositeExtract(halves, 1));
    Keep(ir, ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, ir.Imm32(0u), false));
    Lower();
    // 4100 bytes of own memory: four slots of one wave's three dwords and the flag from 4104.
    EXPECT_EQ(info.shared_memory_scratch_size, 4104u + 4 * 16 - 4100u);
    const std::string dump = Dump();
    // The start clears slot 0 behind a barrier; the ballot clears the next slot, ORs the lane's
    // bit into its half of the mask, passes one barrier and reads both halves.
    EXPECT_EQ(Occurrences(dump, "Barrier"), 2u) << dump;
    EXPECT_EQ(Occurrences(dump, "SharedAtomicAnd32"), 2u) << dump;
    EXPECT_EQ(Occurrences(dump, "SharedAtomicOr32"), 1u) << dump;
    EXPECT_EQ(Occurrences(dump, "LoadSharedU32"), 2u) << dump;
    EXPECT_EQ(dump.find("Ballot"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("MaskedBitCount32"), std::string::npos) << dump;
    EXPECT_NE(dump.find("#4104"), std::string::npos) << dump;
    // The count of bits below the lane: LocalInvocationIndex % 64, not the host's lane.
    EXPECT_NE(dump.find("BitwiseAnd32 %"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BitCount32"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("LaneId"), std::string::npos) << dump;
}

TEST_F(WaveOperations, TheExchangesFollowTheProgramsOwnMemoryOrStartAtZeroWhenItMovedToABuffer) {
    struct Case {
        bool moved;
        u32 threads;
        u32 base;
        u32 scratch; ///< bytes after the program's own memory
    };
    // Four slots of each wave's three dwords and the workgroup's flag.
    for (const Case c : {Case{false, 64, 4104, 4104 + 64 - 4100}, Case{false, 256, 4104, 4104 + 208 - 4100},
                         Case{true, 128, 0, 112}}) {
        SCOPED_TRACE(c.threads);
        program = {};
        program.info = &info;
        info.buffers.clear();
        if (c.moved) {
            Optimization::AddInternalBuffer(info, BufferType::SharedMemory, Type::U32, true, "buffers");
        }
        runtime.hw.cs.workgroup_size = {c.threads, 1, 1};
        IREmitter ir = TopLevel();
        Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(0u)));
        Lower();
        EXPECT_EQ(info.shared_memory_scratch_size, c.scratch);
        // Slot addresses: the slot's offset plus the base.
        const std::string dump = Dump();
        EXPECT_TRUE(std::regex_search(dump, std::regex{fmt::format(R"(IAdd32 %\d+, #{} \(uses)", c.base)})) << dump;
    }
}

TEST_F(WaveOperations, LaneReadsOfTheWaveAndTheFirstActiveLane) {
    IREmitter ir = TopLevel();
    Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(40u)));
    Keep(ir, ir.ReadFirstLane(ir.GetVectorReg(VectorReg::V2), Cond(ir)));
    Lower();
    const std::string dump = Dump();
    // One exchange for the named lane; the first active lane is a ballot of EXEC, then a read of
    // its lowest lane (lane 0 when none).
    EXPECT_EQ(Occurrences(dump, "Barrier"), 4u) << dump;
    EXPECT_EQ(Occurrences(dump, "FindILsb64"), 1u) << dump;
    EXPECT_EQ(dump.find("ReadLane"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("ReadFirstLane"), std::string::npos) << dump;
}

TEST_F(WaveOperations, TheCountOfExchangesCrossesALoopThroughAPhi) {
    // 0; loop { 1 (a vote) } while (the vote); 2
    MakeBlocks(4);
    Link(0, {1});
    Link(1, {2});
    Link(2, {1, 3});
    IREmitter body = At(1);
    const U1 vote = body.WorkgroupAny(Cond(body));
    AddBlockNode(0);
    AddNode(Node::Type::Loop);
    program.syntax_list.back().data.loop = {B(1), B(2), B(3)};
    AddBlockNode(1);
    AddBlockNode(2);
    AddNode(Node::Type::Repeat);
    program.syntax_list.back().data.repeat = {vote, B(1), B(3)};
    AddBlockNode(3);
    At(2).ConditionRef(vote);
    Lower();
    const std::string dump = Dump();
    EXPECT_EQ(dump.find("WorkgroupAny"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Phi"), std::string::npos) << "the slot count of the loop's passes\n" << dump;
    EXPECT_EQ(dump.find("VirtualRegister"), std::string::npos) << dump;
}

TEST_F(WaveOperations, LaneWritesSelectTheNamedLaneEverywhere) {
    // On a host whose subgroup holds the wave the lane is the subgroup's own.
    for (const u32 subgroup_size : {64u, 8u}) {
        SCOPED_TRACE(subgroup_size);
        program = {};
        program.info = &info;
        program.syntax_list.clear();
        profile.subgroup_size = subgroup_size;
        IREmitter ir = TopLevel();
        Keep(ir, ir.WriteLane(ir.GetVectorReg(VectorReg::V1), ir.GetUserData(ScalarReg::S0), ir.Imm32(3u)));
        Lower();
        const std::string dump = Dump();
        EXPECT_EQ(dump.find("WriteLane"), std::string::npos) << dump;
        EXPECT_NE(dump.find("SelectU32"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("LaneId") != std::string::npos, subgroup_size == 64) << dump;
    }
}

TEST_F(WaveOperations, HostsAndWorkgroupsThatNeedNoExchangeAreUnchanged) {
    struct Case {
        u32 subgroup_size;
        u32 threads;
    };
    for (const Case c : {Case{64, 64}, Case{32, 32}, Case{8, 8}, Case{64, 256}}) {
        SCOPED_TRACE(c.threads);
        program.blocks.clear();
        program.syntax_list.clear();
        program.post_order_blocks.clear();
        profile.subgroup_size = c.subgroup_size;
        runtime.hw.cs.workgroup_size = {c.threads, 1, 1};
        IREmitter ir = TopLevel();
        const Value halves = ir.UnpackUint2x32(ir.Ballot(Cond(ir)));
        Keep(ir, ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, ir.Imm32(0u), true));
        Keep(ir, ir.ReadLane(ir.GetVectorReg(VectorReg::V1), ir.Imm32(5u)));
        const std::string before = (Finish(), Dump());
        Lower();
        EXPECT_EQ(Dump(), before);
        EXPECT_EQ(info.shared_memory_scratch_size, 0u);
    }
}

TEST_F(WaveOperations, AnExchangeWhereNotEveryInvocationArrivesStops) {
    // if (lane < 3) { ballot }: the structuring places exchanges; one left in divergent control
    // flow cannot see the wave.
    MakeBlocks(3);
    Link(0, {1, 2});
    Link(1, {2});
    IREmitter entry = At(0);
    const U1 lane_cond = entry.ILessThan(entry.LaneId(), entry.Imm32(3u), false);
    IREmitter body = At(1);
    Keep(body, body.CompositeExtract(body.UnpackUint2x32(body.Ballot(Cond(body))), 0));
    AddBlockNode(0);
    AddNode(Node::Type::If);
    program.syntax_list.back().data.if_node = {lane_cond, B(1), B(2)};
    AddBlockNode(1);
    AddNode(Node::Type::EndIf);
    program.syntax_list.back().data.end_if.merge = B(2);
    AddBlockNode(2);
    Finish();
    EXPECT_EXIT(LowerWaveOperationsPass(program, runtime, profile), ::testing::ExitedWithCode(23),
                "Shader cs_0x0000000000c0ffee: Ballot where not every invocation of the workgroup arrives is not "
                "supported");
}

class LaneMasks : public WaveOperations {
protected:
    void Run() {
        Finish();
        LowerLaneMasksPass(program, runtime, profile);
        Optimization::DeadCodeEliminationPass(program);
        EXPECT_TRUE(VerifyProgram(program));
    }
};

TEST_F(LaneMasks, AMaskOnlyReadBackLaneByLaneNeedsNoOtherLane) {
    // VCC = ballot; s[0:1] = exec & vcc; v_cndmask on s[0:1]: each lane reads its own bit.
    IREmitter ir = TopLevel();
    const U64 mask = ir.Ballot(Cond(ir));
    const U64 narrowed{ir.BitwiseAnd(mask, ir.Ballot(ir.GetExec()))};
    const U1 own = ir.InverseBallot(narrowed);
    Keep(ir, ir.Select(own, ir.Imm32(1u), ir.Imm32(2u)));
    // A ballot whose only reader is dead counts for nothing either.
    (void)ir.BitCount(U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetScc())), 0)});
    Run();
    const std::string dump = Dump();
    EXPECT_EQ(dump.find("= Ballot"), std::string::npos) << dump;
    EXPECT_EQ(Occurrences(dump, "LaneId"), 2u) << dump;
}

TEST_F(LaneMasks, MasksReadAsNumbersKeepTheirBallots) {
    struct Case {
        const char* name;
        std::function<Value(IREmitter&, const U64&)> read;
    };
    const std::vector<Case> cases{
        {"a count", [](IREmitter& ir, const U64& m) { return Value{ir.BitCount(m)}; }},
        {"the lowest bit", [](IREmitter& ir, const U64& m) { return Value{ir.BallotFindLsb(m)}; }},
        {"a test against zero, through a phi-less or",
         [](IREmitter& ir, const U64& m) {
             const Value halves = ir.UnpackUint2x32(m);
             const U32 any{ir.BitwiseOr(U32{ir.CompositeExtract(halves, 0)}, U32{ir.CompositeExtract(halves, 1)})};
             return Value{ir.Select(ir.INotEqual(any, ir.Imm32(0u)), ir.Imm32(1u), ir.Imm32(0u))};
         }},
        {"the bits below the lane",
         [](IREmitter& ir, const U64& m) {
             return Value{ir.MaskedBitCount(U32{ir.CompositeExtract(ir.UnpackUint2x32(m), 1)}, ir.Imm32(0u), true)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program = {};
        program.info = &info;
        IREmitter ir = TopLevel();
        const U64 mask = ir.Ballot(Cond(ir));
        Keep(ir, c.read(ir, U64{ir.BitwiseOr(mask, ir.Imm64(u64{1} << 40))}));
        Run();
        EXPECT_NE(Dump().find("Ballot %"), std::string::npos) << Dump();
    }
}

TEST_F(LaneMasks, ReadsOfAValueEveryLaneHoldsAlikeFoldOnEveryHost) {
    for (const u32 subgroup_size : {8u, 64u}) {
        SCOPED_TRACE(subgroup_size);
        program = {};
        program.info = &info;
        profile.subgroup_size = subgroup_size;
        IREmitter ir = TopLevel();
        const U32 uniform{ir.IAdd(ir.GetUserData(ScalarReg::S2), ir.Imm32(4u))};
        Keep(ir, ir.ReadFirstLane(uniform, Cond(ir)));
        Keep(ir, ir.ReadLane(uniform, ir.Imm32(9u)));
        // A value of each lane's own is read from the lane.
        Keep(ir, ir.ReadFirstLane(ir.GetVectorReg(VectorReg::V3), Cond(ir)));
        Run();
        const std::string dump = Dump();
        EXPECT_EQ(Occurrences(dump, "ReadFirstLane"), 1u) << dump;
        EXPECT_EQ(dump.find("ReadLane"), std::string::npos) << dump;
        // A lane's own masks are the exchanged host's alone.
        EXPECT_EQ(dump.find("LaneId"), std::string::npos) << dump;
    }
}

} // namespace wave_operations_test
} // namespace Shader::IR::Test
