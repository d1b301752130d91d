// Tessellator rewrites as dumps: the game's constants read from guest memory and folded, LDS
// accesses of hull and domain programs turned into control-point and patch attributes, the
// factor stores into factor patches, and the stops on addresses the transforms cannot place.
#include <gtest/gtest.h>

#include "gpu/pelorin/low_page.h"
#include "gpu/pelorin/video_core/amdgpu/fake_guest_memory.h"
#include "info_collection_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace tessellation_test {

using Optimization::ConstantPropagationPass;
using Optimization::DeadCodeEliminationPass;
using Optimization::DomainShaderTransform;
using Optimization::HullShaderTransform;
using Optimization::TessellationPreprocess;

// Hull and domain programs are built by hand, run through the tessellation passes and compared as
// text dumps. The fixture holds the constants, which Publish copies to a low guest page; the
// programs reach them through the V# in s[4:7] or through a table. TessellationPreprocess finds
// and records them in the runtime info, so they must be published first, and the hull or domain
// transform then works from those recorded values. The numbers here are dword indices into that
// constant block.
enum TessConstant : u32 { LsStride = 0, HsCpStride = 1, HsNumPatch = 2, HsOutputBase = 3, PatchConstBase = 5 };

class Tessellation : public InfoCollectionFixture {
protected:
    // The defaults describe an ordinary hull program: an input stride of 32 bytes is two 16-byte
    // attributes, an output stride of 48 is three. The pass-through test replaces the thread
    // count, both strides and the output base together.
    Tessellation() {
        constants = {.ls_stride = 32,
                     .hs_cp_stride = 48,
                     .num_patches = 16,
                     .hs_output_base = 512,
                     .patch_const_size = 32,
                     .patch_const_base = 2048,
                     .patch_output_size = 224,
                     .off_chip_tessellation_factor_threshold = 0.0f,
                     .first_edge_tess_factor_index = 0};
        Stage(SwStage::TessellationControl);
        runtime.sw.tcs.num_threads = 3;
        runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
    }

    // The page is checked here and not in the constructor because a fatal gtest assertion has to
    // return from a void function. Without the page neither the constants nor the V# could be set
    // up.
    void SetUp() override {
        ASSERT_NE(low.data, nullptr);
        // The host page is registered under its own address, so the same pointer serves for
        // writing the constants and as the guest address in user data.
        memory.Map(low.data, 4096);
        // The V# of the constants sits in user data s[4:7]; its base address is the low page.
        user_data[4] = static_cast<u32>(low.Address());
        user_data[5] = static_cast<u32>(low.Address() >> 32);
    }

    // Domain programs run on the vertex hardware stage, hull programs on the hull stage. The
    // shader info and the runtime info are set together so that the passes see one consistent
    // stage. Domain tests call this first, replacing the hull stage the constructor chose.
    void Stage(SwStage stage) {
        info.hw_stage = stage == SwStage::TessellationControl ? HwStage::Hull : HwStage::Vertex;
        info.sw_stage = stage;
        runtime.Initialize(info.hw_stage, stage);
    }

    /// Copies the constants to guest memory.
    void Publish() {
        // This is a snapshot: a change to the constants after this call does not reach the passes,
        // so tests edit the fields first.
        std::memcpy(low.data, &constants, sizeof(constants));
    }

    /// A read of constant `index` through the V# in s[4:7].
    U32 ReadConstant(IREmitter& ir, u32 index) {
        // The V# is assembled from four separate user data reads, the pattern the preprocess has
        // to trace back to find where the constants live.
        const Value sharp = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S4), ir.GetUserData(ScalarReg::S5),
                                                  ir.GetUserData(ScalarReg::S6), ir.GetUserData(ScalarReg::S7));
        // The index counts dwords, not bytes: PatchConstBase is 5 and so reads byte 20 of the
        // block.
        return ir.ReadConstBuffer(sharp, ir.Imm32(index));
    }

    /// Writes `value` to Param`n`.x, which outlives dead-code elimination.
    static void Keep(IREmitter& ir, u32 n, const U32& value) {
        // The value is stored as a float, so an integer constant appears in the dump as the float
        // with the same bits. Different numbers n keep several results apart in one program.
        ir.SetAttribute(static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + n), ir.BitCast<F32>(value), 0);
    }

    /// Bits 8-12 of the packed hull invocation word: the output control point.
    static U32 OutputControlPoint(IREmitter& ir) {
        // TessellationPreprocess recognises this offset and width and replaces the extract by
        // InvocationId, or by 0 in a pass-through program.
        return ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedHullInvocationInfo), ir.Imm32(8u),
                                   ir.Imm32(5u));
    }

    /// Preprocess and the stage's transform, then the folding and clean-up the driver runs later.
    void Transform() {
        // The order matters: the constants must be in guest memory before the preprocess reads
        // them, and the preprocess must record the strides and bases before the transform divides
        // addresses by them.
        Publish();
        Finish();
        TessellationPreprocess(program, runtime);
        // The choice follows the software stage, since the hardware stage of a domain program is
        // plain Vertex.
        if (info.sw_stage == SwStage::TessellationControl) {
            HullShaderTransform(program, runtime);
        } else {
            DomainShaderTransform(program, runtime);
        }
        Clean();
    }

    void Clean() {
        // Folding goes first because it is what leaves the old address arithmetic without users;
        // the clean-up then removes it. Folding also turns bit patterns such as 0x3F800000 into
        // the float #1 seen in the dumps.
        ConstantPropagationPass(program.post_order_blocks);
        DeadCodeEliminationPass(program);
        // A non-fatal check lets the test go on to compare the dump, which shows what a malformed
        // program looks like.
        EXPECT_TRUE(VerifyProgram(program));
    }

    AmdGpu::TestSupport::FakeGuestMemory memory;
    KqTest::LowPage low;
    // The passes never see this copy directly; Publish makes it visible to them.
    TessellationDataConstantBuffer constants{};
    // Besides being an input, this receives the strides and bases the preprocess reads from guest
    // memory, and the tests check them here.
    RuntimeInfo runtime;
};

TEST_F(Tessellation, ADomainProgramUsingOnlyTheStrideGetsItFoldedAndTheConstantsRecorded) {
    Stage(SwStage::TessellationEval);
    MakeBlocks(1);
    IREmitter ir = At(0);
    // With a stride of 48 the address is 3 * 48 + 8 = 152, a constant once the stride is known.
    const U32 address{ir.IAdd(ir.IMul(ir.Imm32(3u), ReadConstant(ir, HsCpStride)), ir.Imm32(8u))};
    Keep(ir, 0, U32{ir.LoadShared(32, false, address)});
    Publish();
    Finish();
    TessellationPreprocess(program, runtime);
    // Constant propagation is left out on purpose of the check: the #152 in the dump then has to
    // come from the preprocess itself. The domain transform is not run either, so the load stays a
    // LoadSharedU32.
    DeadCodeEliminationPass(program);
    // ScalarReg::Max means that no pointer is followed: the V# lies directly in user data, and the
    // offset of 4 is its first register, s4.
    EXPECT_EQ(info.tess_consts_ptr_base, ScalarReg::Max);
    EXPECT_EQ(info.tess_consts_dword_offset, 4);
    EXPECT_EQ(runtime.sw.tes.hs_output_cp_stride, 48u);
    // 3 * 48 + 8, from an input control point as far as the region walk knows.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = LoadSharedU32 #152 (uses: 1)\n"
                      "%3     = BitCastF32U32 %2 (uses: 1)\n"
                      "         SetAttribute Param0, %3, #0\n"
                      "\n");
}

TEST_F(Tessellation, TheConstantsAreFoundThroughATableInTheUserData) {
    Stage(SwStage::TessellationEval);
    MakeBlocks(1);
    IREmitter ir = At(0);
    // s[2:3] points at a table whose dwords 6 and 7 hold the V#.
    u32* const table = low.data + 256;
    // The table shares the mapped page with the constants but starts 256 dwords, or 1024 bytes,
    // in, so Publish does not overwrite it.
    table[6] = static_cast<u32>(low.Address());
    table[7] = static_cast<u32>(low.Address() >> 32);
    user_data[2] = static_cast<u32>(reinterpret_cast<VAddr>(table));
    user_data[3] = static_cast<u32>(reinterpret_cast<VAddr>(table) >> 32);
    const Value pointer = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S2), ir.GetUserData(ScalarReg::S3));
    // The last two V# dwords are plain zeros, because finding the constants needs just the base
    // address from the first two.
    const Value sharp = ir.CompositeConstruct(ir.ReadConst(pointer, ir.Imm32(6u)), ir.ReadConst(pointer, ir.Imm32(7u)),
                                              ir.Imm32(0u), ir.Imm32(0u));
    const U32 base = ir.ReadConstBuffer(sharp, ir.Imm32(u32{PatchConstBase}));
    // The patch constant base drops out and leaves byte 12, which is component 12 / 4 = 3.
    Keep(ir, 0, U32{ir.LoadShared(32, false, U32{ir.IAdd(base, ir.Imm32(12u))})});
    Transform();
    // Here a pointer is followed: s2 is the first register of the pointer pair, and 6 is the dword
    // within the table where the V# starts.
    EXPECT_EQ(info.tess_consts_ptr_base, ScalarReg::S2);
    EXPECT_EQ(info.tess_consts_dword_offset, 6);
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetPatch Component3 (uses: 1)\n"
                      "         SetAttribute Param0, %2, #0\n"
                      "\n");
}

TEST_F(Tessellation, AHullOutputWriteDropsTheMultipleOfTheStrideBeforeTheModulo) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // The product is a whole number of strides, so it cannot change the offset within a control
    // point, even though its first factor is unknown until the program runs.
    const U32 point_offset{ir.IMul(OutputControlPoint(ir), ReadConstant(ir, HsCpStride))};
    // Removing the base of 512 and the multiple of 48 leaves 20. That is attribute 20 / 16 = 1
    // and, from the remaining 4 bytes, component 4 / 4 = 1. The dump therefore holds immediates
    // and no modulo.
    const U32 address{ir.IAdd(ir.IAdd(ReadConstant(ir, HsOutputBase), point_offset), ir.Imm32(20u))};
    ir.WriteShared(32, ir.GetVectorReg(VectorReg::V5), address);
    Transform();
    EXPECT_EQ(runtime.sw.tcs.hs_output_cp_stride, 48u);
    // This program never reads the input stride, yet it is recorded: once the constants are
    // located, the fields are taken from the block and not from the reads that appear in the
    // program.
    EXPECT_EQ(runtime.sw.tcs.ls_stride, 32u);
    EXPECT_EQ(runtime.sw.tcs.hs_output_base, 512u);
    // Output attribute 1, component 1 of the invocation's own control point.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetVectorRegister VGPR5 (uses: 1)\n"
                      "%3     = BitCastF32U32 %2 (uses: 1)\n"
                      "         SetTcsGenericAttribute %3, #1, #1\n"
                      "\n");
}

TEST_F(Tessellation, ASixtyFourBitInputReadAtByteEightReadsComponentsTwoAndThree) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // PrimitiveId serves as a control point index that folding cannot resolve, so the division by
    // the stride has to stay in the dump.
    const U32 point = ir.GetAttributeU32(Attribute::PrimitiveId);
    // Byte 8 within the 32-byte stride is attribute 0, component 2; the upper half of the load is
    // 4 bytes on, at byte 12, which is component 3. The control point index is the address divided
    // by 32.
    const U32 address{ir.IAdd(ir.IMul(point, ReadConstant(ir, LsStride)), ir.Imm32(8u))};
    // Counting bits over the whole 64-bit value keeps both halves in use; otherwise one of the two
    // attribute reads could be removed as dead.
    Keep(ir, 0, ir.BitCount(U64{ir.LoadShared(64, false, address)}));
    Transform();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetAttributeU32 PrimitiveId, #0 (uses: 1)\n"
                      "%3     = IMul32 %2, #32 (uses: 2)\n"
                      "%4     = IAdd32 %3, #8 (uses: 1)\n"
                      "%5     = UDiv32 %4, #32 (uses: 1)\n"
                      "%6     = GetTessGenericAttribute %5, #0, #2 (uses: 1)\n"
                      "%7     = BitCastU32F32 %6 (uses: 1)\n"
                      "%8     = IAdd32 %3, #12 (uses: 1)\n"
                      "%9     = UDiv32 %8, #32 (uses: 1)\n"
                      "%10    = GetTessGenericAttribute %9, #0, #3 (uses: 1)\n"
                      "%11    = BitCastU32F32 %10 (uses: 1)\n"
                      "%12    = CompositeConstructU32x2 %7, %11 (uses: 1)\n"
                      "%13    = PackUint2x32 %12 (uses: 1)\n"
                      "%14    = BitCount64 %13 (uses: 1)\n"
                      "%15    = BitCastF32U32 %14 (uses: 1)\n"
                      "         SetAttribute Param0, %15, #0\n"
                      "\n");
}

TEST_F(Tessellation, FourFactorsOfATriangleFillItsThreeEdgesAndItsInside) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // The third address component, TessFactorsBufferBase, is what marks this buffer store as a
    // write of tessellation factors.
    const Value address =
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
    // One factor starts out as a float, so its cast to an integer and the cast back for the patch
    // cancel and the dump stores %2 directly.
    const F32 edge = ir.GetAttribute(Attribute::Param0, 0);
    // The middle two dwords are the bits of 1.0 and 2.0. Together with the register in the last
    // place they show that every dword goes to its own patch, whether constant or not.
    const Value data = ir.CompositeConstruct(ir.BitCast<U32>(edge), ir.Imm32(0x3F800000u), ir.Imm32(0x40000000u),
                                             ir.GetVectorReg(VectorReg::V3));
    // The instruction offset is 0, so the four dwords are factors 0 to 3: left, top, right and the
    // inside.
    ir.StoreBufferU32(4, ir.Imm32(0u), address, data, BufferInstInfo{});
    Finish();
    runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
    // The transform runs without the preprocess because the program touches no LDS and therefore
    // needs no tessellation constants.
    HullShaderTransform(program, runtime);
    Clean();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetAttribute Param0, #0, #0 (uses: 1)\n"
                      "%3     = GetVectorRegister VGPR3 (uses: 1)\n"
                      "         SetPatch TessellationLodLeft, %2\n"
                      "         SetPatch TessellationLodTop, #1\n"
                      "         SetPatch TessellationLodRight, #2\n"
                      "%4     = BitCastF32U32 %3 (uses: 1)\n"
                      "         SetPatch TessellationLodInteriorU, %4\n"
                      "\n");
}

TEST_F(Tessellation, FactorIndicesMapByDomain) {
    // The factor index is (inst_offset + offset) / 4, read against the domain. For the quad, (16 +
    // 4) / 4 = 5 is InteriorV; for the isoline, 4 / 4 = 1 is LodTop; for the triangle, 8 / 4 = 2
    // is LodRight.
    struct Case {
        AmdGpu::TessellationType type;
        u32 inst_offset;
        u32 offset;
        const char* patch;
    };
    for (const Case& c : {Case{AmdGpu::TessellationType::Quad, 16, 4, "TessellationLodInteriorV"},
                          Case{AmdGpu::TessellationType::Isoline, 0, 4, "TessellationLodTop"},
                          Case{AmdGpu::TessellationType::Triangle, 8, 0, "TessellationLodRight"}}) {
        SCOPED_TRACE(c.patch);
        // Each case needs an empty program, or the blocks of the previous one would remain. The
        // reset also clears the info pointer, which is why it is set again right after.
        program = {};
        program.info = &info;
        MakeBlocks(1);
        IREmitter ir = At(0);
        const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(c.offset),
                                                    ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        BufferInstInfo flags{};
        flags.inst_offset.Assign(c.inst_offset);
        ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(0x3F800000u), flags);
        Finish();
        // The domain has to be set before the transform, because the same factor index names
        // different patches in different domains.
        runtime.sw.tcs.tess_type = c.type;
        HullShaderTransform(program, runtime);
        Clean();
        // Searching for the one line is enough here; the dump is printed on failure to show which
        // patch was chosen instead.
        EXPECT_NE(Dump().find(std::string{"SetPatch "} + c.patch + ", #1\n"), std::string::npos) << Dump();
    }
}

TEST_F(Tessellation, APatchConstantWriteAtByteTwentyGoesToComponentFive) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // Relative to the patch constant base this is byte 20, so the low dword goes to component 20 /
    // 4 = 5 and the high dword to the next one.
    const U32 address{ir.IAdd(ReadConstant(ir, PatchConstBase), ir.Imm32(20u))};
    // Splitting the 64-bit write undoes the packing, so both constants come out as the floats 1
    // and 2.
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(ir.Imm32(0x3F800000u), ir.Imm32(0x40000000u))), address);
    Transform();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         SetPatch Component5, #1\n"
                      "         SetPatch Component6, #2\n"
                      "\n");
}

TEST_F(Tessellation, APassThroughHullCopiesItsInputControlPointAfterThePrologue) {
    constants.ls_stride = 20; // two attributes, the second partly used
    // Equal strides, an output base of 0 and a single thread are the conditions under which the
    // hull program counts as a pass-through here.
    constants.hs_cp_stride = 20;
    constants.hs_output_base = 0;
    runtime.sw.tcs.num_threads = 1;
    MakeBlocks(1);
    IREmitter ir = At(0);
    // The copies must follow the prologue, so the program contains one to show where they are
    // inserted.
    ir.Prologue();
    // With a single output control point its index is known, which is why the dump stores #0 and
    // not InvocationId.
    Keep(ir, 1, OutputControlPoint(ir));
    // Without an output region, the first base addresses the patch constants.
    ir.WriteShared(32, ir.Imm32(0x40E00000u), U32{ir.IAdd(ReadConstant(ir, HsOutputBase), ir.Imm32(4u))});
    Transform();
    // The answer depends on the strides and base the preprocess recorded, so it is asked after
    // Transform. The 20-byte stride rounds up to two attributes, giving the eight component copies
    // in the dump; the patch write at byte 4 becomes Component1 with 0x40E00000, which is 7.
    EXPECT_TRUE(runtime.sw.tcs.IsPassthrough());
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         Prologue\n"
                      "%2     = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%3     = GetTessGenericAttribute %2, #0, #0 (uses: 1)\n"
                      "         SetTcsGenericAttribute %3, #0, #0\n"
                      "%4     = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%5     = GetTessGenericAttribute %4, #0, #1 (uses: 1)\n"
                      "         SetTcsGenericAttribute %5, #0, #1\n"
                      "%6     = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%7     = GetTessGenericAttribute %6, #0, #2 (uses: 1)\n"
                      "         SetTcsGenericAttribute %7, #0, #2\n"
                      "%8     = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%9     = GetTessGenericAttribute %8, #0, #3 (uses: 1)\n"
                      "         SetTcsGenericAttribute %9, #0, #3\n"
                      "%10    = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%11    = GetTessGenericAttribute %10, #1, #0 (uses: 1)\n"
                      "         SetTcsGenericAttribute %11, #1, #0\n"
                      "%12    = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%13    = GetTessGenericAttribute %12, #1, #1 (uses: 1)\n"
                      "         SetTcsGenericAttribute %13, #1, #1\n"
                      "%14    = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%15    = GetTessGenericAttribute %14, #1, #2 (uses: 1)\n"
                      "         SetTcsGenericAttribute %15, #1, #2\n"
                      "%16    = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%17    = GetTessGenericAttribute %16, #1, #3 (uses: 1)\n"
                      "         SetTcsGenericAttribute %17, #1, #3\n"
                      "         SetAttribute Param1, #0, #0\n"
                      "         SetPatch Component1, #7\n"
                      "\n");
}

TEST_F(Tessellation, ANonPassThroughHullReadsItsOutputControlPointAsInvocationId) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    Keep(ir, 1, OutputControlPoint(ir));
    // The low eight bits of the same packed word take another path from the control point field:
    // they become the constant 0.
    Keep(ir, 2,
         ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedHullInvocationInfo), ir.Imm32(0u), ir.Imm32(8u)));
    // The integer 7 is stored by its bits, not converted. Read as a float it is 7 * 2^-149, about
    // 9.8e-45, which the dump prints as 1e-44.
    ir.WriteShared(32, ir.Imm32(7u), U32{ir.IAdd(ReadConstant(ir, PatchConstBase), ir.Imm32(0u))});
    Transform();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = GetAttributeU32 InvocationId, #0 (uses: 1)\n"
                      "%3     = BitCastF32U32 %2 (uses: 1)\n"
                      "         SetAttribute Param1, %3, #0\n"
                      "         SetAttribute Param2, #0, #0\n"
                      "         SetPatch Component0, #1e-44\n"
                      "\n");
}

TEST_F(Tessellation, AProgramWithoutConstantAddressesReadsNoConstants) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.Prologue();
    Keep(ir, 1, OutputControlPoint(ir));
    // This read is an ordinary value and feeds no LDS address, so it does not make the preprocess
    // look for the constants.
    Keep(ir, 2, ReadConstant(ir, PatchConstBase));
    Finish();
    user_data[4] = 0x1000; // no guest memory there: the constants must not be read
    // The preprocess is called directly because Transform would also publish the constants and run
    // the hull transform.
    TessellationPreprocess(program, runtime);
    // An offset of -1 means that no constants were located.
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    Clean();
    const std::string dump = Dump();
    // The packed word is rewritten even though no constants were found; the two steps do not
    // depend on each other.
    EXPECT_NE(dump.find("GetAttributeU32 InvocationId"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ReadConstBuffer"), std::string::npos) << dump;
}

using TessellationDeathTest = Tessellation;

TEST_F(TessellationDeathTest, AnAddressReachedThroughDifferentPhiInputsIsAmbiguous) {
    MakeBlocks(4);
    Link(0, {1, 2});
    Link(1, {3});
    Link(2, {3});
    IREmitter one = At(1);
    // One branch yields the base of the output control points and the other the base of the patch
    // constants, so the write after the join could belong to either region.
    const U32 output = ReadConstant(one, HsOutputBase);
    IREmitter two = At(2);
    const U32 patch = ReadConstant(two, PatchConstBase);
    // The block is still empty, so inserting at its end puts the phi first, ahead of the address
    // arithmetic emitted below. Phis have to come before the other instructions of a block.
    Inst* const phi = &*B(3)->PrependNewInst(B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(B(1), output);
    phi->AddPhiOperand(B(2), patch);
    IREmitter three = At(3);
    three.WriteShared(32, three.Imm32(1u), U32{three.IAdd(U32{Value{phi}}, three.Imm32(4u))});
    Publish();
    Finish();
    // The program is built outside the macro, so that the expected exit can come from the
    // preprocess alone.
    EXPECT_EXIT(TessellationPreprocess(program, runtime), ::testing::ExitedWithCode(23),
                "LDS instruction WriteSharedU32 accesses ambiguous attribute type");
}

TEST_F(TessellationDeathTest, AControlPointStrideOfZeroStopsNamingTheShader) {
    constants.hs_cp_stride = 0;
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 point_offset{ir.IMul(OutputControlPoint(ir), ReadConstant(ir, HsCpStride))};
    ir.WriteShared(32, ir.Imm32(1u), U32{ir.IAdd(ReadConstant(ir, HsOutputBase), point_offset)});
    Publish();
    Finish();
    // A stride of 0 passes the preprocess, which merely records it. The stop belongs to the hull
    // transform, which takes the output offset modulo that stride.
    TessellationPreprocess(program, runtime);
    EXPECT_EXIT(HullShaderTransform(program, runtime), ::testing::ExitedWithCode(23),
                "Shader 0xc0ffee: its tessellation constants give control points a stride of 0");
}

TEST_F(TessellationDeathTest, ADomainPatchReadAtAComputedAddressStops) {
    Stage(SwStage::TessellationEval);
    MakeBlocks(1);
    IREmitter ir = At(0);
    // Once the patch constant base is removed, PrimitiveId remains. A patch component is named by
    // a fixed number, so an offset known only at run time has no component to map to.
    const U32 address{ir.IAdd(ReadConstant(ir, PatchConstBase), ir.GetAttributeU32(Attribute::PrimitiveId))};
    Keep(ir, 0, U32{ir.LoadShared(32, false, address)});
    Publish();
    Finish();
    TessellationPreprocess(program, runtime);
    EXPECT_EXIT(DomainShaderTransform(program, runtime), ::testing::ExitedWithCode(23),
                "patch addr non imm, inst LoadSharedU32");
}

TEST_F(TessellationDeathTest, ConstantsThatCannotBeReadStopNamingTheShader) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // The constant is part of an LDS address here, so unlike in the test without constant
    // addresses the preprocess has to read the block.
    ir.WriteShared(32, ir.Imm32(1u), U32{ir.IAdd(ReadConstant(ir, PatchConstBase), ir.Imm32(4u))});
    Finish();
    user_data[4] = 0x1000; // no guest memory there
    // Clearing the high half makes the address exactly 0x1000, outside the page that SetUp mapped.
    user_data[5] = 0;
    EXPECT_EXIT(TessellationPreprocess(program, runtime), ::testing::ExitedWithCode(23),
                "Shader 0xc0ffee: its tessellation constants are not readable");
}

} // namespace tessellation_test
} // namespace Shader::IR::Test
