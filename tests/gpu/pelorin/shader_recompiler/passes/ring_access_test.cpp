// Ring accesses turned into stage attributes, as dumps: LDS writes of a local program, ES-GS ring stores of an
// export program and the ring reads and writes of a geometry program become attribute accesses;
// the copy shader maps the geometry outputs; the stops and warnings on what cannot be mapped.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "info_collection_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace ring_access_test {

#include "gpu/pelorin/shader_recompiler/frontend/data/copy_shaders.inc"

/// The vcc_hi move and s_endpgm: a copy shader that maps no ring offset.
constexpr u32 EmptyCopyShader[] = {0xBEEB03FF, 0x00001234, 0xBF810000};

using Optimization::DeadCodeEliminationPass;
using Optimization::RingAccessElimination;

// Fixture shared by all the tests here. A test sets its stages and runtime values, builds a
// program through an emitter, runs Eliminate and compares the dump. The pass reads from both
// `info`, reached through the program, and `runtime`, so a test has to keep the two in step.
class RingAccess : public InfoCollectionFixture {
protected:
    // Records the same pair of stages in `info` and in `runtime`. Geometry and the tests call this
    // first and fill the `runtime.hw` fields afterwards.
    void Stage(HwStage hw, SwStage sw) {
        info.hw_stage = hw;
        info.sw_stage = sw;
        runtime.Initialize(hw, sw);
    }

    /// A geometry program whose copy shader is GeometryOutputs: four output vertices of six
    /// dwords.
    void Geometry() {
        Stage(HwStage::Geometry, SwStage::Geometry);
        runtime.hw.gs.vs_copy = GeometryOutputs;
        runtime.hw.gs.output_vertices = 4;
        runtime.hw.gs.out_vertex_data_size = 6;
        // The entry describes the four components of Position1: here its x is the point size and
        // the rest are unused. Dword 4 of an output vertex therefore ends up as PointSize
        // component 0.
        runtime.hw.gs.outputs[0] = {Output::PointSize, Output::None, Output::None, Output::None};
    }

    // Flags of a ring access: both coherence bits are what marks a store as one. All other fields
    // start at zero, so index_enable is clear unless a test sets it.
    static BufferInstInfo Ring(u32 offset) {
        BufferInstInfo flags{};
        flags.inst_offset.Assign(offset);
        flags.system_coherent.Assign(true);
        flags.globally_coherent.Assign(true);
        return flags;
    }

    /// A one-dword ring store of `value` at `offset`, addressed as the compilers do.
    static void RingStore(IREmitter& ir, u32 offset, const U32& value, BufferInstInfo flags) {
        // The address is three zeros, so the byte position the pass sees comes from inst_offset in
        // `flags`.
        const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        ir.StoreBufferU32(1, ir.Imm32(0u), address, value, flags);
    }

    // Finishes the program, runs the pass, then removes dead code. Without the last step the dumps
    // would still hold the address composites that only the replaced ring accesses used. The
    // program must still verify afterwards.
    void Eliminate() {
        Finish();
        RingAccessElimination(program, runtime);
        DeadCodeEliminationPass(program);
        EXPECT_TRUE(VerifyProgram(program));
    }

    // Stage settings handed to the pass. GoogleTest builds a new fixture for each test, but a test
    // that loops over cases carries these values from one case to the next.
    RuntimeInfo runtime;
};

// Local writes are mapped from Param0 upward, sixteen bytes to an attribute, with no position in
// front as export stores have.
TEST_F(RingAccess, ALocalSixtyFourBitWriteAtByteTwelveSpansTwoAttributes) {
    Stage(HwStage::Local, SwStage::Vertex);
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 low = ir.GetVectorReg(VectorReg::V4);
    const U32 high = ir.GetVectorReg(VectorReg::V5);
    // Byte 12 is dword 3, so the low half goes to Param0 component 3. The high half, at byte 16,
    // crosses into Param1 component 0, which is why the pass must unpack the value and write two
    // attributes.
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(low, high)), ir.Imm32(12u));
    // Byte 36 is 2 * 16 + 4, so Param2 component 1.
    ir.WriteShared(32, ir.GetVectorReg(VectorReg::V6), ir.Imm32(36u));
    Eliminate();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR4 (uses: 1)\n"
                      "%3     = GetVectorRegister VGPR5 (uses: 1)\n"
                      "%4     = CompositeConstructU32x2 %2, %3 (uses: 1)\n"
                      "%5     = PackUint2x32 %4 (uses: 1)\n"
                      "%6     = UnpackUint2x32 %5 (uses: 2)\n"
                      "%7     = CompositeExtractU32x2 %6, #0 (uses: 1)\n"
                      "%8     = BitCastF32U32 %7 (uses: 1)\n"
                      "         SetAttribute Param0, %8, #3\n"
                      "%9     = CompositeExtractU32x2 %6, #1 (uses: 1)\n"
                      "%10    = BitCastF32U32 %9 (uses: 1)\n"
                      "         SetAttribute Param1, %10, #0\n"
                      "%11    = GetVectorRegister VGPR6 (uses: 1)\n"
                      "%12    = BitCastF32U32 %11 (uses: 1)\n"
                      "         SetAttribute Param2, %12, #1\n"
                      "\n");
}

TEST_F(RingAccess, ExportStoresGoToThePositionThenToParametersByOffset) {
    Stage(HwStage::Export, SwStage::Vertex);
    // Counted in dwords: 8 make a 32-byte vertex, with Position0 in bytes 0 to 15 and Param0 in
    // bytes 16 to 31.
    runtime.hw.es.vertex_data_size = 8;
    MakeBlocks(1);
    IREmitter ir = At(0);
    // 20 / 16 gives the second vector, Param0, and (20 % 16) / 4 gives component 1. The store at 4
    // has the same component but falls in Position0.
    RingStore(ir, 20, ir.GetVectorReg(VectorReg::V1), Ring(20));
    RingStore(ir, 4, ir.GetVectorReg(VectorReg::V2), Ring(4));
    // Without both coherence bits a store is an ordinary buffer store.
    BufferInstInfo plain = Ring(8);
    plain.system_coherent.Assign(false);
    RingStore(ir, 8, ir.GetVectorReg(VectorReg::V3), plain);
    Eliminate();
    // Only the plain store keeps its composite address; the addresses of the two ring stores lost
    // their last use and are gone.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR1 (uses: 1)\n"
                      "%3     = BitCastF32U32 %2 (uses: 1)\n"
                      "         SetAttribute Param0, %3, #1\n"
                      "%4     = GetVectorRegister VGPR2 (uses: 1)\n"
                      "%5     = BitCastF32U32 %4 (uses: 1)\n"
                      "         SetAttribute Position0, %5, #1\n"
                      "%6     = GetVectorRegister VGPR3 (uses: 1)\n"
                      "%7     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)\n"
                      "         StoreBufferU32 #0, %7, %6\n"
                      "\n");
}

TEST_F(RingAccess, GeometryOutputsFollowTheCopyShaderAndInputsTheRingLayout) {
    Geometry();
    MakeBlocks(1);
    IREmitter ir = At(0);
    // soffset 0x500: Param0 component 1 of the vertex at o / 4 = 2.
    BufferInstInfo read = Ring(0);
    // With no index, the vertex comes from the second address component.
    read.index_enable.Assign(false);
    // Each dword of an input vertex takes 0x100 bytes of soffset: 0x500 is dword 5, so vector 1
    // (Param0), component 1.
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u), ir.Imm32(0x500u));
    const U32 loaded = ir.LoadBufferU32(1, ir.Imm32(0u), address, read);
    // Output vertex 1: dword 1 (position y) at 16 * 1 + 4, dword 5 (Param0.x) at 16 * 5 + 4.
    RingStore(ir, 20, loaded, Ring(20));
    // Output dwords are 16 bytes apart because each is stored for all four vertices in turn, 4
    // bytes apiece. The vertex number only picks the place within those 16 bytes and doesn't
    // appear in the SetAttribute.
    RingStore(ir, 84, ir.GetVectorReg(VectorReg::V9), Ring(84));
    // Dword 4 is the second position vector's x, carried as the point size.
    RingStore(ir, 68, ir.GetVectorReg(VectorReg::V8), Ring(68));
    Eliminate();
    // The counts are read after the pass has run; here they agree with the 4 vertices and 6 dwords
    // set by Geometry.
    EXPECT_EQ(info.gs_copy_data.output_vertices, 4u);
    EXPECT_EQ(info.gs_copy_data.num_comps, 6u);
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetAttribute Param0, #1, #2 (uses: 1)\n"
                      "%3     = BitCastU32F32 %2 (uses: 1)\n"
                      "%4     = BitCastF32U32 %3 (uses: 1)\n"
                      "         SetAttribute Position0, %4, #1\n"
                      "%5     = GetVectorRegister VGPR9 (uses: 1)\n"
                      "%6     = BitCastF32U32 %5 (uses: 1)\n"
                      "         SetAttribute Param0, %6, #0\n"
                      "%7     = GetVectorRegister VGPR8 (uses: 1)\n"
                      "%8     = BitCastF32U32 %7 (uses: 1)\n"
                      "         SetAttribute PointSize, %8, #0\n"
                      "\n");
}

TEST_F(RingAccess, AnIndexedGeometryReadTakesItsVertexFromTheIndex) {
    Geometry();
    MakeBlocks(1);
    IREmitter ir = At(0);
    BufferInstInfo read = Ring(0);
    read.index_enable.Assign(true);
    // Index 4 selects vertex 4 / 4 = 1, and soffset 0x300 is dword 3, so Position0 component 3.
    const Value address = ir.CompositeConstruct(ir.Imm32(4u), ir.Imm32(0u), ir.Imm32(0x300u));
    // The attribute write gives the load a use; otherwise dead code elimination would remove the
    // read under test.
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{ir.LoadBufferU32(1, ir.Imm32(0u), address, read)}), 0);
    Eliminate();
    EXPECT_NE(Dump().find("GetAttribute Position0, #3, #1 (uses: 1)"), std::string::npos) << Dump();
}

TEST_F(RingAccess, ACopyShaderReadingMoreDwordsThanTheVertexSizeIsWarnedOnceAndWins) {
    Geometry();
    // Overrides the 6 from Geometry, so it must come after that call.
    runtime.hw.gs.out_vertex_data_size = 2;
    MakeBlocks(1);
    IREmitter ir = At(0);
    // With 6 dwords per vertex a store at 84 stays in the first 96 bytes.
    RingStore(ir, 84, ir.GetVectorReg(VectorReg::V9), Ring(84));
    // The same Param0.x for vertex 0. Two stores give the warning a chance to repeat.
    RingStore(ir, 80, ir.GetVectorReg(VectorReg::V9), Ring(80));
    ::testing::internal::CaptureStderr();
    Eliminate();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warning = "VERT_ITEMSIZE 2 is different than actual number of dwords per vertex 6";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // First and last match being the same means one occurrence. This would also hold with no match
    // at all, so the check above is needed too.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_NE(log.find("Render.Vulkan"), std::string::npos) << log;
    EXPECT_NE(Dump().find("SetAttribute Param0, %"), std::string::npos) << Dump();
}

TEST_F(RingAccess, AnUnmappedPositionComponentIsWarnedAndDropped) {
    Geometry();
    // Replaces the PointSize mapping made by Geometry, leaving Position1.x without a target.
    runtime.hw.gs.outputs[0] = {Output::None, Output::None, Output::None, Output::None};
    MakeBlocks(1);
    IREmitter ir = At(0);
    // 64 is 16 * 4 + 0: dword 4, Position1.x, of vertex 0.
    RingStore(ir, 64, ir.GetVectorReg(VectorReg::V8), Ring(64));
    ::testing::internal::CaptureStderr();
    Eliminate();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The x component of Position1 isn't mapped, skipping"), std::string::npos) << log;
    // The block is empty because the store is dropped as well as left unmapped, after which its
    // value and address are dead.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n\n");
}

// The programs hold an LDS write and a ring store in the forms that the local and export stages
// would have converted, so an unchanged dump shows that the stage alone decides.
TEST_F(RingAccess, OtherStagesAreLeftAlone) {
    for (const auto& [hw, sw] : {std::pair{HwStage::Vertex, SwStage::Vertex},
                                std::pair{HwStage::Hull, SwStage::TessellationControl},
                                std::pair{HwStage::Compute, SwStage::Compute}}) {
        // Resetting the program also clears its pointer to `info`, which has to be set again
        // before the next build.
        program = {};
        program.info = &info;
        Stage(hw, sw);
        MakeBlocks(1);
        IREmitter ir = At(0);
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(12u));
        RingStore(ir, 4, ir.Imm32(2u), Ring(4));
        Finish();
        // Taken after Finish and with no dead code elimination, so a difference can come only from
        // the ring pass.
        const std::string before = Dump();
        RingAccessElimination(program, runtime);
        EXPECT_EQ(Dump(), before);
    }
}

using RingAccessDeathTest = RingAccess;

TEST_F(RingAccessDeathTest, StopsOnWhatCannotBeMapped) {
    struct Case {
        const char* name;
        // Runs once the block exists; sets the stage and emits the access that must stop the pass.
        std::function<void()> build;
        const char* message;
    };
    const Case cases[] = {
        {"local write at a computed address",
         [this] {
             Stage(HwStage::Local, SwStage::Vertex);
             IREmitter ir = At(0);
             ir.WriteShared(32, ir.Imm32(1u), ir.GetVectorReg(VectorReg::V0));
         },
         "Shader 0xc0ffee: local program writes LDS at a computed address"},
        {"export past the vertex",
         [this] {
             Stage(HwStage::Export, SwStage::Vertex);
             // 4 dwords make a 16-byte vertex, so the store at byte 16 is the first one outside
             // it.
             runtime.hw.es.vertex_data_size = 4;
             IREmitter ir = At(0);
             RingStore(ir, 16, ir.Imm32(1u), Ring(16));
         },
         "Shader 0xc0ffee: ES-GS ring store at byte 16 past a 16-byte vertex"},
        {"geometry output without a copy-shader entry",
         [this] {
             Geometry();
             // With 8 dwords, four vertices fill 128 bytes and the store at 96 is within range. It
             // is dword 96 / 16 = 6, ring offset 6 * 256 = 1536, one past the dwords 0 to 5 that
             // the copy shader maps.
             runtime.hw.gs.out_vertex_data_size = 8;
             IREmitter ir = At(0);
             RingStore(ir, 0, ir.Imm32(1u), Ring(16 * 6));
         },
         "Shader 0xc0ffee: GS-VS ring offset 1536 has no copy-shader output"},
        {"copy shader mapping no offsets",
         [this] {
             Geometry();
             runtime.hw.gs.vs_copy = EmptyCopyShader;
             IREmitter ir = At(0);
             RingStore(ir, 0, ir.Imm32(1u), Ring(4));
         },
         "Shader 0xc0ffee: its copy shader gives no output vertex count"},
        {"runtime info without output vertices",
         [this] {
             Geometry();
             // Only the runtime count is zeroed; the copy shader is still the valid one, so this
             // stop is distinct from the previous case.
             runtime.hw.gs.output_vertices = 0;
             IREmitter ir = At(0);
             RingStore(ir, 0, ir.Imm32(1u), Ring(4));
         },
         "Shader 0xc0ffee: its runtime info gives 0 output vertices of 6 dwords"},
        {"geometry read at a computed offset",
         [this] {
             Geometry();
             IREmitter ir = At(0);
             // Component 1, which selects the vertex, comes from a register, so there is no
             // constant to map.
             const Value address =
                 ir.CompositeConstruct(ir.Imm32(0u), ir.GetVectorReg(VectorReg::V0), ir.Imm32(0x400u));
             ir.SetVectorReg(VectorReg::V1, ir.LoadBufferU32(1, ir.Imm32(0u), address, Ring(0)));
         },
         "Shader 0xc0ffee: ring access LoadBufferU32 has a computed address component 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stage settings survive from case to case, so each build sets what it relies on; Geometry
        // puts back the copy shader and vertex count that earlier cases changed.
        program = {};
        program.info = &info;
        MakeBlocks(1);
        c.build();
        Finish();
        // The pass runs in a child process, which must exit with status 23 and print the message
        // to stderr. Nothing it changes there reaches the next case.
        EXPECT_EXIT(RingAccessElimination(program, runtime), ::testing::ExitedWithCode(23), c.message);
    }
}

} // namespace ring_access_test
} // namespace Shader::IR::Test
