// Resource-table flattening: the slots the pass hands out, the walker it generates (its exact
// instructions, checked against objdump) and what the walker gathers from tables in test memory,
// compared with the same walk done on the CPU.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "srt_fixture.h"

namespace Shader::IR::Test {
namespace {

namespace fs = std::filesystem;
using Optimization::GetFlatbufOffset;

/// The suite runs with KQ_DUMP_SHADERS=1: the walker listings go to a folder of its own.
class DumpFolder : public ::testing::Environment {
public:
    void SetUp() override {
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, Folder());
    }
    void TearDown() override {
        fs::remove_all(Folder());
    }
    static fs::path Folder() {
        return fs::path{::testing::TempDir()} / ("srt_walker_" + std::to_string(::getpid()));
    }
};
::testing::Environment* const dump_folder = ::testing::AddGlobalTestEnvironment(new DumpFolder);

TEST(Flatten, NoTableReadsNoWalker) {
    SrtProgram p;
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value vsharp = ir.CompositeConstruct(ir.GetUserData(Sgpr(4)), ir.GetUserData(Sgpr(5)),
                                               ir.GetUserData(Sgpr(6)), ir.GetUserData(Sgpr(7)));
    ir.SetVectorReg(VectorReg::V0, U32{ir.LoadBufferU32(1, vsharp, ir.Imm32(0u), {})});
    p.user_data[4] = 0xABCD;
    p.Flatten();
    EXPECT_EQ(p.info.srt_info.walker_func, nullptr);
    EXPECT_EQ(p.info.srt_info.walker_func_size, 0u);
    EXPECT_EQ(p.info.srt_info.flattened_bufsize_dw, 16u);
    ASSERT_EQ(p.info.flattened_ud_buf.size(), 16u);
    EXPECT_EQ(p.info.flattened_ud_buf[4], 0xABCDu);
}

TEST(Flatten, OnePointerTwoReadsGivesTheExactWalker) {
    Table table{8, 0x100};
    SrtProgram p;
    p.PointUserData(2, table.words.data());
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value base = SrtProgram::RootBase(ir, 2);
    Inst* const at5 = p.Read(ir, base, ir.Imm32(5u));
    Inst* const at1 = p.Read(ir, base, ir.Imm32(1u));
    p.Flatten();

    EXPECT_EQ(GetFlatbufOffset(*at1), 16);
    EXPECT_EQ(GetFlatbufOffset(*at5), 17);
    EXPECT_EQ(p.info.srt_info.flattened_bufsize_dw, 18u);
    EXPECT_EQ(p.Listing(), (std::vector<std::string>{
                               "push rdi",
                               "mov rdi,qword ptr [rdi+0x8]",
                               "mov r10,0xffffffffffff",
                               "and rdi,r10",
                               "mov r10d,dword ptr [rdi+0x4]",
                               "mov dword ptr [rsi+0x40],r10d",
                               "mov r10d,dword ptr [rdi+0x14]",
                               "mov dword ptr [rsi+0x44],r10d",
                               "pop rdi",
                               "ret",
                           }));
    p.ExpectListingMatchesObjdump();
    // The pass ran the walker once for the user data of compile time.
    EXPECT_EQ(p.Flat(at1), 0x101u);
    EXPECT_EQ(p.Flat(at5), 0x105u);
    table.words[5] = 0xBEEF;
    p.info.RefreshFlatBuf();
    EXPECT_EQ(p.Flat(at5), 0xBEEFu);
}

TEST(Flatten, ListingDumpMatchesObjdump) {
    Table inner{8, 0x100};
    Table root{8, 0x100};
    root.Point(2, inner.words.data());
    SrtProgram p;
    p.info.pgm_hash = 0xD0D0;
    p.PointUserData(0, root.words.data());
    p.user_data[6] = 1;
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value base = SrtProgram::RootBase(ir, 0);
    p.Read(ir, base, ir.Imm32(7u));
    p.Read(ir, SrtProgram::NestedBase(ir, base, 2), ir.UMin(ir.GetUserData(Sgpr(6)), ir.Imm32(3u)));
    p.Flatten();
    std::ifstream dump{DumpFolder::Folder() / "dumps" / "Compute_0x000000000000d0d0.srtprogram.txt"};
    ASSERT_TRUE(dump.is_open());
    std::vector<std::string> lines;
    for (std::string line; std::getline(dump, line);) {
        lines.push_back(KqTest::Normalise(line));
    }
    EXPECT_EQ(lines, KqTest::ObjdumpListing(p.WalkerBytes(), reinterpret_cast<u64>(p.info.srt_info.walker_func)));
    EXPECT_EQ(lines.size(), p.Listing().size());
}

TEST(Flatten, EqualReadsInDifferentBlocksShareASlot) {
    Table table{8, 0x200};
    SrtProgram p;
    p.PointUserData(0, table.words.data());
    p.MakeBlocks(2);
    p.program.blocks[0]->AddBranch(p.program.blocks[1]);
    IREmitter first = p.At(0);
    Inst* const a = p.Read(first, SrtProgram::RootBase(first, 0), first.Imm32(3u));
    IREmitter second = p.At(1);
    Inst* const b = p.Read(second, SrtProgram::RootBase(second, 0), second.Imm32(3u));
    p.Flatten();
    EXPECT_EQ(GetFlatbufOffset(*a), 16);
    EXPECT_EQ(GetFlatbufOffset(*b), 16);
    EXPECT_EQ(p.info.srt_info.flattened_bufsize_dw, 17u);
    EXPECT_EQ(p.Flat(b), 0x203u);
}

/// Computed offsets of one table read in two blocks take their slots in program order, whichever
/// block lies lower in memory, so the layout and the walker bytes are the same on every run.
TEST(Flatten, ComputedOffsetsInDifferentBlocksTakeSlotsInProgramOrder) {
    Table table{64, 0xA00};
    std::vector<std::vector<u8>> walkers;
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        SrtProgram p;
        p.PointUserData(0, table.words.data());
        p.user_data[4] = 5;
        // Blocks created in the opposite order lie in the pool the other way round.
        IR::Block* const a = p.pools.block_pool.Create(p.pools.inst_pool);
        IR::Block* const b = p.pools.block_pool.Create(p.pools.inst_pool);
        p.program.blocks = reversed ? IR::BlockList{b, a} : IR::BlockList{a, b};
        p.program.blocks[0]->AddBranch(p.program.blocks[1]);
        IREmitter first = p.At(0);
        Inst* const early =
            p.Read(first, SrtProgram::RootBase(first, 0), first.IAdd(first.GetUserData(Sgpr(4)), first.Imm32(1u)));
        IREmitter second = p.At(1);
        Inst* const late =
            p.Read(second, SrtProgram::RootBase(second, 0), second.IAdd(second.GetUserData(Sgpr(4)), second.Imm32(2u)));
        p.Flatten();
        EXPECT_EQ(GetFlatbufOffset(*early), 16);
        EXPECT_EQ(GetFlatbufOffset(*late), 17);
        EXPECT_EQ(p.Flat(early), 0xA06u);
        EXPECT_EQ(p.Flat(late), 0xA07u);
        walkers.push_back(p.WalkerBytes());
    }
    EXPECT_EQ(walkers[0], walkers[1]);
}

TEST(Flatten, NestedPointerReadsFollowTheRootsDirectReads) {
    Table inner{8, 0x300};
    Table root{8, 0x100};
    root.Point(4, inner.words.data());
    SrtProgram p;
    p.PointUserData(2, root.words.data());
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value root_base = SrtProgram::RootBase(ir, 2);
    const Value inner_base = SrtProgram::NestedBase(ir, root_base, 4);
    Inst* const through = p.Read(ir, inner_base, ir.Imm32(2u));
    Inst* const direct = p.Read(ir, root_base, ir.Imm32(6u));
    const Inst* const pointer_lo = inner_base.Inst()->Arg(0).Inst();
    p.Flatten();
    // The root's direct reads (dwords 4, 5 and 6) come first, then the inner table's.
    EXPECT_EQ(GetFlatbufOffset(*pointer_lo), 16);
    EXPECT_EQ(GetFlatbufOffset(*direct), 18);
    EXPECT_EQ(GetFlatbufOffset(*through), 19);
    EXPECT_EQ(p.Flat(direct), 0x106u);
    EXPECT_EQ(p.Flat(through), 0x302u);
    p.ExpectListingMatchesObjdump();
}

TEST(Flatten, RegisterDerivedOffsetIsReadFromTheFlatBuffer) {
    Table table{64, 0x400};
    SrtProgram p;
    p.PointUserData(0, table.words.data());
    p.user_data[4] = 40; // bytes: dword 10
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const U32 offset{ir.ShiftRightLogical(ir.GetUserData(Sgpr(4)), ir.Imm32(2u))};
    Inst* const read = p.Read(ir, SrtProgram::RootBase(ir, 0), offset);
    p.Flatten();
    EXPECT_EQ(p.Flat(read), 0x40Au);
    // The register comes from slot 4 of the flat buffer, which RefreshFlatBuf fills first.
    const std::vector<std::string> listing = p.Listing();
    EXPECT_NE(std::find(listing.begin(), listing.end(), "mov r10d,dword ptr [rsi+0x10]"), listing.end());
    p.user_data[4] = 80;
    p.info.RefreshFlatBuf();
    EXPECT_EQ(p.Flat(read), 0x414u);
}

TEST(Flatten, CarryFoldedAddressReadsTheRawPointerSixteenDwordsOn) {
    Table table{64, 0x500};
    SrtProgram p;
    p.PointUserData(2, table.words.data());
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const U32 lo_in = ir.GetUserData(Sgpr(2));
    const U32 lo{ir.IAdd(lo_in, ir.Imm32(0x40u))};
    const U32 carry{ir.Select(ir.IEqual(lo, ir.Imm32(0u)), ir.Imm32(1u), ir.Imm32(0u))};
    const U32 hi{ir.IAdd(ir.GetUserData(Sgpr(3)), carry)};
    const Value base = ir.CompositeConstruct(lo, hi);
    Inst* const read = p.Read(ir, base, ir.Imm32(3u));
    p.Flatten();
    EXPECT_EQ(base.Inst()->Arg(0).Inst(), lo_in.Inst());
    EXPECT_EQ(base.Inst()->Arg(1).Inst()->GetOpcode(), Opcode::GetUserData);
    ASSERT_TRUE(read->Arg(1).IsImmediate());
    EXPECT_EQ(read->Arg(1).U32(), 19u);
    EXPECT_EQ(p.Flat(read), 0x513u);
}

TEST(Flatten, PhiInAnOffsetLeavesTheReadWithoutASlotAndTheStackBalanced) {
    Table table{8, 0x600};
    SrtProgram p;
    p.PointUserData(0, table.words.data());
    p.MakeBlocks(3);
    p.program.blocks[0]->AddBranch(p.program.blocks[1]);
    p.program.blocks[0]->AddBranch(p.program.blocks[2]);
    p.program.blocks[1]->AddBranch(p.program.blocks[2]);
    IREmitter merge = p.At(2);
    Inst* const phi = &*p.program.blocks[2]->PrependNewInst(p.program.blocks[2]->begin(), Opcode::Phi);
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(p.program.blocks[0], Value{1u});
    phi->AddPhiOperand(p.program.blocks[1], Value{2u});
    const Value base = SrtProgram::RootBase(merge, 0);
    Inst* const good = p.Read(merge, base, merge.Imm32(4u));
    Inst* const bad = p.Read(merge, base, merge.IAdd(U32{Value{phi}}, merge.GetUserData(Sgpr(5))));
    ::testing::internal::CaptureStderr();
    p.Flatten();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unexpected instruction for offset computation, Phi"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to compute offset for SRT walker"), std::string::npos) << log;
    EXPECT_EQ(GetFlatbufOffset(*bad), 0);
    EXPECT_EQ(GetFlatbufOffset(*good), 16);
    // The walker ran (at the end of the pass) and returned: its pushes and pops balance.
    EXPECT_EQ(p.Flat(good), 0x604u);
    EXPECT_EQ(CheckWalkerCode(p.WalkerBytes(), p.info.srt_info.flattened_bufsize_dw), "");
}

/// An offset computation built from x (user data 4), y (user data 5) and c (table dword 1), and the
/// value the CPU computes for the same description.
struct OffsetCase {
    const char* name;
    std::function<U32(IREmitter&, const U32& x, const U32& y, const U32& c)> build;
    std::function<u32(u32 x, u32 y, u32 c)> compute;
};

u32 Bfe(u32 base, u32 offset, u32 count) {
    return (base >> (offset & 31)) & (count >= 32 ? ~0u : (1u << count) - 1);
}

const std::vector<OffsetCase>& OffsetCases() {
    using B = IREmitter;
    static const std::vector<OffsetCase> cases{
        {"add", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.IAdd(x, y)}; },
         [](u32 x, u32 y, u32) { return x + y; }},
        {"add k", [](B& ir, auto& x, auto&, auto&) { return U32{ir.IAdd(x, ir.Imm32(5u))}; },
         [](u32 x, u32, u32) { return x + 5; }},
        {"k add", [](B& ir, auto& x, auto&, auto&) { return U32{ir.IAdd(ir.Imm32(5u), x)}; },
         [](u32 x, u32, u32) { return x + 5; }},
        {"sub", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.ISub(x, y)}; },
         [](u32 x, u32 y, u32) { return x - y; }},
        {"sub k", [](B& ir, auto& x, auto&, auto&) { return U32{ir.ISub(x, ir.Imm32(9u))}; },
         [](u32 x, u32, u32) { return x - 9; }},
        {"k sub", [](B& ir, auto& x, auto&, auto&) { return U32{ir.ISub(ir.Imm32(200u), x)}; },
         [](u32 x, u32, u32) { return 200 - x; }},
        {"mul", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.IMul(x, y)}; },
         [](u32 x, u32 y, u32) { return x * y; }},
        {"mul k", [](B& ir, auto& x, auto&, auto&) { return U32{ir.IMul(x, ir.Imm32(7u))}; },
         [](u32 x, u32, u32) { return x * 7; }},
        {"k mul", [](B& ir, auto& x, auto&, auto&) { return U32{ir.IMul(ir.Imm32(7u), x)}; },
         [](u32 x, u32, u32) { return x * 7; }},
        {"shl", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.ShiftLeftLogical(x, y)}; },
         [](u32 x, u32 y, u32) { return x << y; }},
        {"shl k", [](B& ir, auto& x, auto&, auto&) { return U32{ir.ShiftLeftLogical(x, ir.Imm32(2u))}; },
         [](u32 x, u32, u32) { return x << 2; }},
        {"k shl", [](B& ir, auto&, auto& y, auto&) { return U32{ir.ShiftLeftLogical(ir.Imm32(2u), y)}; },
         [](u32, u32 y, u32) { return 2u << y; }},
        {"shr", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.ShiftRightLogical(x, y)}; },
         [](u32 x, u32 y, u32) { return x >> y; }},
        {"k shr", [](B& ir, auto&, auto& y, auto&) { return U32{ir.ShiftRightLogical(ir.Imm32(0x400u), y)}; },
         [](u32, u32 y, u32) { return 0x400u >> y; }},
        {"and", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.BitwiseAnd(x, y)}; },
         [](u32 x, u32 y, u32) { return x & y; }},
        {"k and", [](B& ir, auto& x, auto&, auto&) { return U32{ir.BitwiseAnd(ir.Imm32(0xF0u), x)}; },
         [](u32 x, u32, u32) { return x & 0xF0; }},
        {"or", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.BitwiseOr(x, y)}; },
         [](u32 x, u32 y, u32) { return x | y; }},
        {"xor k", [](B& ir, auto& x, auto&, auto&) { return U32{ir.BitwiseXor(x, ir.Imm32(0x3Cu))}; },
         [](u32 x, u32, u32) { return x ^ 0x3C; }},
        {"xor", [](B& ir, auto& x, auto& y, auto&) { return U32{ir.BitwiseXor(x, y)}; },
         [](u32 x, u32 y, u32) { return x ^ y; }},
        {"not", [](B& ir, auto& x, auto&, auto&) { return U32{ir.BitwiseNot(x)}; },
         [](u32 x, u32, u32) { return ~x; }},
        {"umin", [](B& ir, auto& x, auto& y, auto&) { return ir.UMin(x, y); },
         [](u32 x, u32 y, u32) { return std::min(x, y); }},
        {"umin k", [](B& ir, auto& x, auto&, auto&) { return ir.UMin(x, ir.Imm32(9u)); },
         [](u32 x, u32, u32) { return std::min(x, 9u); }},
        {"k umax", [](B& ir, auto& x, auto&, auto&) { return ir.UMax(ir.Imm32(200u), x); },
         [](u32 x, u32, u32) { return std::max(x, 200u); }},
        {"umax", [](B& ir, auto& x, auto& y, auto&) { return ir.UMax(x, y); },
         [](u32 x, u32 y, u32) { return std::max(x, y); }},
        {"bfe k k", [](B& ir, auto& x, auto&, auto&) { return ir.BitFieldExtract(x, ir.Imm32(4u), ir.Imm32(4u)); },
         [](u32 x, u32, u32) { return Bfe(x, 4, 4); }},
        {"bfe count 32", [](B& ir, auto& x, auto&, auto&) { return ir.BitFieldExtract(x, ir.Imm32(0u), ir.Imm32(32u)); },
         [](u32 x, u32, u32) { return Bfe(x, 0, 32); }},
        {"bfe offset", [](B& ir, auto& x, auto& y, auto&) { return ir.BitFieldExtract(x, y, ir.Imm32(4u)); },
         [](u32 x, u32 y, u32) { return Bfe(x, y, 4); }},
        {"bfe count", [](B& ir, auto& x, auto& y, auto&) { return ir.BitFieldExtract(x, ir.Imm32(4u), y); },
         [](u32 x, u32 y, u32) { return Bfe(x, 4, y); }},
        {"bfe both", [](B& ir, auto& x, auto& y, auto&) { return ir.BitFieldExtract(x, y, y); },
         [](u32 x, u32 y, u32) { return Bfe(x, y, y); }},
        {"bfe computed count 32", [](B& ir, auto& x, auto& y, auto&) {
             return ir.BitFieldExtract(x, ir.Imm32(0u), U32{ir.IAdd(y, ir.Imm32(29u))});
         },
         [](u32 x, u32 y, u32) { return Bfe(x, 0, y + 29); }},
        {"bfe k base", [](B& ir, auto&, auto& y, auto&) { return ir.BitFieldExtract(ir.Imm32(0xABCDu), y, ir.Imm32(8u)); },
         [](u32, u32 y, u32) { return Bfe(0xABCD, y, 8); }},
        {"table dword", [](B& ir, auto&, auto&, auto& c) { return U32{ir.IAdd(c, ir.Imm32(2u))}; },
         [](u32, u32, u32 c) { return c + 2; }},
        {"nested", [](B& ir, auto& x, auto& y, auto& c) {
             return U32{ir.IAdd(U32{ir.IMul(x, y)}, ir.UMin(U32{ir.ISub(c, y)}, x))};
         },
         [](u32 x, u32 y, u32 c) { return x * y + std::min(c - y, x); }},
    };
    return cases;
}

TEST(Flatten, EveryOffsetOperationGathersWhatTheCpuComputes) {
    constexpr u32 kX = 0xA5;
    constexpr u32 kY = 3;
    Table table{256, 0xC0DE0000};
    table.words[1] = 10; // c
    for (const OffsetCase& c : OffsetCases()) {
        SCOPED_TRACE(c.name);
        SrtProgram p;
        p.PointUserData(0, table.words.data());
        p.user_data[4] = kX;
        p.user_data[5] = kY;
        p.MakeBlocks(1);
        IREmitter ir = p.At(0);
        const Value base = SrtProgram::RootBase(ir, 0);
        const U32 table_dword{ir.ReadConst(base, ir.Imm32(1u))};
        const U32 offset = c.build(ir, ir.GetUserData(Sgpr(4)), ir.GetUserData(Sgpr(5)), table_dword);
        // Kept inside the table.
        Inst* const read = p.Read(ir, base, ir.BitwiseAnd(offset, ir.Imm32(0xFFu)));
        p.Flatten();
        ASSERT_NE(GetFlatbufOffset(*read), 0);
        EXPECT_EQ(p.Flat(read), table.words[c.compute(kX, kY, 10) & 0xFF]);
        p.ExpectListingMatchesObjdump();
    }
}

/// Three levels of tables, 256 gathered dwords: the walker's flat buffer equals the one a CPU
/// walk of the same description fills.
TEST(Flatten, ThreeLevelTablesMatchACpuWalk) {
    Table level2{96, 0x3000};
    Table level1{96, 0x2000};
    Table root{96, 0x1000};
    root.Point(0, level1.words.data());
    level1.Point(0, level2.words.data());
    SrtProgram p;
    p.PointUserData(0, root.words.data());
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value root_base = SrtProgram::RootBase(ir, 0);
    const Value base1 = SrtProgram::NestedBase(ir, root_base, 0);
    const Value base2 = SrtProgram::NestedBase(ir, base1, 0);
    struct Expected {
        Inst* read;
        const Table* table;
        u32 dword;
    };
    std::vector<Expected> expected;
    for (u32 i = 2; i < 87; ++i) {
        expected.push_back({p.Read(ir, root_base, ir.Imm32(i)), &root, i});
        expected.push_back({p.Read(ir, base1, ir.Imm32(i)), &level1, i});
        expected.push_back({p.Read(ir, base2, ir.Imm32(i)), &level2, i});
    }
    p.Flatten();
    EXPECT_EQ(p.info.srt_info.flattened_bufsize_dw, 16u + 2 + 2 + 3 * 85);
    for (const Expected& e : expected) {
        ASSERT_EQ(p.Flat(e.read), e.table->words[e.dword]);
    }
}

} // namespace
} // namespace Shader::IR::Test
