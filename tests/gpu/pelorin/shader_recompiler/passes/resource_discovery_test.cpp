// Resource discovery: the record of each resource instruction compared field by field with the
// descriptor the program builds, the recognised edits and their near misses.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR::Test {
namespace resource_discovery_test {

using namespace Optimization;

// Builds small IR programs by hand and checks which descriptors the discovery pass finds for them.
// A test emits descriptor dwords and the instructions that use them, keeps the instruction
// pointers, then calls Discover, whose records come back in program order. A record holds the
// using instruction and up to two descriptors: the dwords as they were before any recognised edit,
// with the edit itself in `post_op` and its data. The near-miss test calls the pattern checks
// directly instead, and the death test expects the pass to end the process on a dword it cannot
// trace.
class ResourceDiscovery : public PassFixture {
protected:
    // Call this after the last instruction is emitted: Finish completes the program before the
    // pass walks it. The profile is a default one, so no test here depends on host features.
    ResourceDiscoveryList Discover() {
        Finish();
        return ResourceDiscoverPass(program, Profile{});
    }

    static U32 Ud(IREmitter& ir, u32 reg) {
        return ir.GetUserData(static_cast<ScalarReg>(reg));
    }
    /// A dword read through the table pointer in user data 0-1.
    static U32 Rc(IREmitter& ir, u32 dword) {
        return ir.ReadConst(ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1)), ir.Imm32(dword));
    }
    // Puts four dwords together in descriptor order. That is a whole V# or S#, or one half of a
    // T#, for which ImageHandle takes two of these or an empty second half.
    static Value Sharp(IREmitter& ir, const Value& a, const Value& b, const Value& c, const Value& d) {
        return ir.CompositeConstruct(a, b, c, d);
    }
    static Value Address(IREmitter& ir) {
        return ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    }
    // Returns the load itself, since that is the pointer a record's `user` is compared with.
    // Writing the result to a register gives the load a use.
    static Inst* Load(IREmitter& ir, const Value& vsharp) {
        const Value value = ir.LoadBufferU32(1, vsharp, Address(ir), {});
        ir.SetVectorReg(VectorReg::V0, U32{value});
        return value.Inst();
    }
    static Value Vector(IREmitter& ir) {
        return ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    }
    // The address vectors are plain zeros because discovery is judged by the two descriptors
    // alone. Component 0 is extracted because the register takes a scalar; the returned
    // instruction is the sample, not the extract.
    static Inst* Sample(IREmitter& ir, const Value& tsharp, const Value& ssharp) {
        const Value value =
            ir.ImageSampleRaw(tsharp, ssharp, Vector(ir), Vector(ir), Vector(ir), ir.Imm32(0.0f), TextureInstInfo{});
        ir.SetVectorReg(VectorReg::V1, F32{ir.CompositeExtract(value, 0)});
        return value.Inst();
    }

    // The assertion on the count guards the indexing below, but it returns from this helper alone:
    // after a wrong count the calling test goes on with its next check.
    static void ExpectDwords(const SharpReference& sharp, const std::vector<Value>& dwords) {
        ASSERT_EQ(sharp.num_dwords, dwords.size());
        for (u32 i = 0; i < sharp.num_dwords; ++i) {
            EXPECT_TRUE(SameValue(sharp.dwords[i], dwords[i])) << "dword " << i;
        }
    }
};

// The loads share the dwords d0 to d3 and differ in the edit around them, so a record that kept an
// edited value instead of its source would fail the dword comparison.
TEST_F(ResourceDiscovery, BufferDescriptorsAndTheirEdits) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // Stride patch: dword 1 or-ed with an immediate.
    const U32 d0 = Rc(ir, 0), d1 = Rc(ir, 1), d2 = Rc(ir, 2), d3 = Ud(ir, 5);
    // The immediate is the right operand here; the near-miss test shows that the same or with its
    // operands swapped is not recognised.
    Inst* const strided = Load(ir, Sharp(ir, d0, ir.BitwiseOr(d1, ir.Imm32(0x20000000u)), d2, d3));
    // Inline constant buffer from the program counter.
    const U32 pc{ir.IAdd(ir.GetPcLo(ir.Imm32(0x100u)), ir.Imm32(0x40u))};
    Inst* const inline_cbuf = Load(ir, Sharp(ir, pc, ir.GetPcLo(ir.Imm32(0x104u)), d2, d3));
    // Stride cleared and records shifted.
    Inst* const cleared = Load(ir, Sharp(ir, d0, ir.BitwiseAnd(d1, ir.Imm32(0xFFFFu)),
                                         ir.ShiftLeftLogical(d2, ir.Imm32(3u)), d3));
    // Lane reads are stripped on a V#.
    Inst* const lanes = Load(ir, Sharp(ir, ir.ReadFirstLane(d0, ir.Imm1(true)), d1, ir.ReadFirstLane(d2, ir.Imm1(true)), ir.Imm32(7u)));
    // A V# read from a constant buffer marks that read as a descriptor source.
    const Value cbuf = Sharp(ir, Ud(ir, 8), Ud(ir, 9), Ud(ir, 10), Ud(ir, 11));
    // Both reads go through the same constant buffer. This one becomes dword 0 of a V# below, the
    // next one goes to a register, and that use is what separates their flags at the end.
    const U32 from_cbuf = ir.ReadConstBuffer(cbuf, ir.Imm32(4u));
    const U32 plain_cbuf = ir.ReadConstBuffer(cbuf, ir.Imm32(9u));
    ir.SetVectorReg(VectorReg::V3, plain_cbuf);
    Inst* const cbuf_sharp = Load(ir, Sharp(ir, from_cbuf, d1, d2, d3));

    // The records hold pointers into the program, so they can be compared directly with the
    // instructions kept above.
    const ResourceDiscoveryList records = Discover();
    // The five loads and the two constant-buffer reads, in program order.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].user, strided);
    // Dword 1 is expected as plain d1, without the or; the or's immediate is found in `dw1_mask`
    // instead.
    ExpectDwords(records[0].sharps[0], {d0, d1, d2, d3});
    EXPECT_EQ(records[0].sharps[0].post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(records[0].sharps[0].post_op_data.dw1_mask, 0x20000000u);
    // A buffer access has one descriptor, so the second slot stays at zero dwords; image samples
    // put their sampler there.
    EXPECT_EQ(records[0].sharps[1].num_dwords, 0u);

    EXPECT_EQ(records[1].user, inline_cbuf);
    // The program counter constant and the added immediate are folded: 0x100 + 0x40 = 0x140. Dword
    // 1, the second program counter read, becomes 0.
    ExpectDwords(records[1].sharps[0], {Value{0x140u}, Value{0u}, d2, d3});
    EXPECT_EQ(records[1].sharps[0].post_op, SharpFetchPostOp::OffsetByProgramBase);

    EXPECT_EQ(records[2].user, cleared);
    // Both edits are taken off: d1 without the and, d2 without the shift, whose amount of 3 is
    // kept in `dw2_shift`.
    ExpectDwords(records[2].sharps[0], {d0, d1, d2, d3});
    EXPECT_EQ(records[2].sharps[0].post_op, SharpFetchPostOp::ClearStrideAndBitshiftDw2WithImm);
    EXPECT_EQ(records[2].sharps[0].post_op_data.dw2_shift, 3u);

    EXPECT_EQ(records[3].user, lanes);
    // The lane reads around d0 and d2 are gone without leaving a post-op, and the immediate 7 is
    // accepted as a descriptor dword in its own right.
    ExpectDwords(records[3].sharps[0], {d0, d1, d2, Value{7u}});
    EXPECT_EQ(records[3].sharps[0].post_op, SharpFetchPostOp::None);

    // A constant-buffer read uses a descriptor too, the one in user data 8 to 11, so it has its
    // own record. Both reads were emitted before the last load and therefore come before it.
    EXPECT_EQ(records[4].user, from_cbuf.Inst());
    EXPECT_EQ(records[5].user, plain_cbuf.Inst());
    EXPECT_EQ(records[6].user, cbuf_sharp);
    EXPECT_TRUE(from_cbuf.Inst()->Flags<BufferInstInfo>().sharp_source);
    EXPECT_FALSE(plain_cbuf.Inst()->Flags<BufferInstInfo>().sharp_source);
}

// Covers descriptor pairs: the T# is expected in `sharps[0]` and the S# in `sharps[1]`. The second
// block reuses dwords read in the first, so the records also have to follow program order across
// blocks.
TEST_F(ResourceDiscovery, ImagesSamplersAndTheGlobalDataShare) {
    MakeBlocks(2);
    Link(0, {1});
    IREmitter ir = At(0);
    std::array<U32, 8> t;
    for (u32 i = 0; i < 8; ++i) {
        // The T# lies in table dwords 16 to 23, and the S# further down in dwords 32 to 35.
        t[i] = Rc(ir, 16 + i);
    }
    const Value low = Sharp(ir, t[0], t[1], t[2], t[3]);
    const Value high = Sharp(ir, t[4], t[5], t[6], t[7]);
    // A cube forced to a 2D array: type field set to 13, depth replaced.
    const U32 dw3{ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(t[3], ir.Imm32(0x0FFFFFFFu)))};
    // The mask 0xFFFFE000 keeps bits 13 to 31 of the old dword 4 and clears the low 13 bits, into
    // which user data 6 is or-ed.
    const U32 dw4{ir.BitwiseOr(Ud(ir, 6), ir.BitwiseAnd(t[4], ir.Imm32(0xFFFFE000u)))};
    const Value cube_low = Sharp(ir, t[0], t[1], t[2], dw3);
    const Value cube_high = Sharp(ir, dw4, t[5], t[6], t[7]);
    const U32 s0 = Rc(ir, 32);
    // Sampler edits concern dword 0, so that is the parameter; dwords 1 to 3 are read anew at each
    // call.
    const auto sampler = [&](const Value& dword0) { return Sharp(ir, dword0, Rc(ir, 33), Rc(ir, 34), Rc(ir, 35)); };
    // Bits 12 to 19 of T# dword 3 are compared with zero. If they are zero the sampler dword loses
    // bits 9 to 11 (mask 0xFFFFF1FF), otherwise s0 passes unchanged.
    const U32 single_lod{ir.Select(ir.IEqual(ir.BitFieldExtract(t[3], ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u)),
                                   ir.BitwiseAnd(s0, ir.Imm32(0xFFFFF1FFu)), s0)};

    Inst* const full = Sample(ir, ir.ImageHandle(low, high), sampler(single_lod));
    // The empty upper half makes this a T# of four dwords. The sampler mask 0xFFFFFE00 clears the
    // low nine bits, with the immediate as the left operand.
    Inst* const narrow = Sample(ir, ir.ImageHandle(low, Value{}),
                                sampler(ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), s0)));
    // The sampler edit starts with the same mask and then ors in 0x12, binary 010 010, which puts
    // 2 into the two lowest three-bit fields and leaves the third at 0. That or is what tells the
    // two clamp edits apart.
    Inst* const cube = Sample(ir, ir.ImageHandle(cube_low, cube_high),
                              sampler(ir.BitwiseOr(ir.Imm32(0x12u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), s0))));
    IREmitter next = At(1);
    // Here the immediate is the right operand. 0xFFF8F1FF clears bits 9 to 11 and bits 16 to 18.
    Inst* const aniso = Sample(next, next.ImageHandle(low, Value{}),
                               sampler(next.BitwiseAnd(s0, next.Imm32(0xFFF8F1FFu))));
    const Value read = next.ImageRead(next.ImageHandle(low, high), Vector(next), next.Imm32(0u), next.Imm32(0u), {});
    next.SetVectorReg(VectorReg::V2, F32{next.CompositeExtract(read, 0)});
    // The two loads differ in the last argument alone, which selects the global data share. The
    // sum below uses both, so they differ in nothing else.
    const U32 gds = next.LoadShared(32, false, next.Imm32(16u), true);
    const U32 lds = next.LoadShared(32, false, next.Imm32(16u), false);
    next.SetVectorReg(VectorReg::V3, U32{next.IAdd(gds, lds)});

    const ResourceDiscoveryList records = Discover();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].user, full);
    ExpectDwords(records[0].sharps[0], {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
    EXPECT_EQ(records[0].sharps[1].post_op, SharpFetchPostOp::DisableAnisoIfSingleLod);
    // `lod_prod` is the T# dword that the select's condition looked at, and dword 0 is the sampler
    // dword from before the select.
    EXPECT_TRUE(SameValue(records[0].sharps[1].post_op_data.lod_prod, t[3]));
    EXPECT_TRUE(SameValue(records[0].sharps[1].dwords[0], s0));

    EXPECT_EQ(records[1].user, narrow);
    EXPECT_EQ(records[1].sharps[0].num_dwords, 4u);
    EXPECT_EQ(records[1].sharps[1].post_op, SharpFetchPostOp::ForceRepeatXyzClamp);
    EXPECT_TRUE(SameValue(records[1].sharps[1].dwords[0], s0));

    EXPECT_EQ(records[2].user, cube);
    // The dwords are the unedited t[3] and t[4]; the forced type and the replaced depth show up
    // solely as the post-op.
    ExpectDwords(records[2].sharps[0], {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
    EXPECT_EQ(records[2].sharps[0].post_op, SharpFetchPostOp::ConvertCubeTo2DArray);
    EXPECT_EQ(records[2].sharps[1].post_op, SharpFetchPostOp::ForceLastTexelXyClamp);
    EXPECT_EQ(records[2].sharps[1].num_dwords, 4u);

    EXPECT_EQ(records[3].user, aniso);
    EXPECT_EQ(records[3].sharps[1].post_op, SharpFetchPostOp::ClearAnisoRatioAndThreshold);
    EXPECT_TRUE(SameValue(records[3].sharps[1].dwords[0], s0));

    EXPECT_EQ(records[4].user, read.Inst());
    EXPECT_EQ(records[4].sharps[0].num_dwords, 8u);
    EXPECT_EQ(records[4].sharps[1].num_dwords, 0u);

    // The global data share load has a record without descriptors; the local one has none.
    EXPECT_EQ(records[5].user, gds.Inst());
    EXPECT_EQ(records[5].sharps[0].num_dwords, 0u);
}

// No program is finished or run here: the pattern checks are plain functions on values, so each
// near miss can be tried by itself.
TEST_F(ResourceDiscovery, NearMissesAreNotRecognised) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 x = Rc(ir, 1);
    const U32 y = Rc(ir, 2);
    // Commuted forms and wrong immediates: each check returns its input unchanged.
    const Value or_commuted = ir.BitwiseOr(ir.Imm32(0x20000000u), x);
    const StridePatchResult stride = CheckStridePatchPattern(or_commuted);
    EXPECT_FALSE(stride.found);
    EXPECT_TRUE(SameValue(stride.vsharp_dw1, or_commuted));
    EXPECT_EQ(stride.dw1_mask, 0u);

    // This value misses for two reasons: the clamp checks want the immediate on the left, and the
    // anisotropy check, which does take it on the right, wants the mask 0xFFF8F1FF.
    const Value and_commuted = ir.BitwiseAnd(x, ir.Imm32(0xFFFFFE00u));
    for (const auto check : {CheckForceClampToWrapPattern, CheckForceClampToLastTexelPattern,
                             CheckClearAnisoRatioAndThresholdPattern}) {
        const SamplerPatchResult result = check(and_commuted);
        EXPECT_FALSE(result.found);
        EXPECT_TRUE(SameValue(result.ssharp_dw0, and_commuted));
    }
    // This check looks for a select, which an and is not, so the T# dword it would report stays
    // empty.
    const AnisoLod0Result aniso = CheckDisableAnisoLod0Pattern(and_commuted);
    EXPECT_FALSE(aniso.found);
    EXPECT_TRUE(aniso.tsharp_dw3.IsEmpty());

    // The shift has the shape recognised in the buffer test, so it is the mask, 0xFFFE instead of
    // 0xFFFF, that makes the pair fail.
    const Value clear_wrong_mask = ir.BitwiseAnd(x, ir.Imm32(0xFFFEu));
    EXPECT_FALSE(CheckClearStrideAndPatchRecordsPattern(clear_wrong_mask, ir.ShiftLeftLogical(y, ir.Imm32(1u))).found);
    EXPECT_FALSE(CheckInlineCbufPattern(ir.IAdd(x, ir.Imm32(0x40u))).found);
    // Two program counter reads added together leave no immediate offset, so this is no inline
    // constant buffer either.
    const Value pc_both = ir.IAdd(ir.GetPcLo(ir.Imm32(0x100u)), ir.GetPcLo(ir.Imm32(0x200u)));
    EXPECT_FALSE(CheckInlineCbufPattern(pc_both).found);
    // Dword 4 has the recognised shape; the swapped operands of the or in dword 3 are enough to
    // reject the pair.
    const Value dw3_commuted = ir.BitwiseOr(ir.BitwiseAnd(x, ir.Imm32(0x0FFFFFFFu)), ir.Imm32(0xD0000000u));
    const Value dw4 = ir.BitwiseOr(y, ir.BitwiseAnd(y, ir.Imm32(0xFFFFE000u)));
    EXPECT_FALSE(CheckCubeTo2DArrayPattern(dw3_commuted, dw4).found);
}

using ResourceDiscoveryDeathTest = ResourceDiscovery;

// Each case builds its program inside the EXPECT_EXIT statement, which runs in a child process.
// The fixture of the parent stays untouched, so the loop can start afresh with the next case.
TEST_F(ResourceDiscoveryDeathTest, DescriptorDwordsNotFromConstantMemoryStop) {
    // The commuted or stays in the V#, and a T# keeps its lane reads: neither is a source.
    const std::vector<std::pair<std::function<Value(IREmitter&, const U32&)>, const char*>> cases{
        {[](IREmitter& ir, const U32& x) {
             return Value{ir.BitwiseOr(ir.Imm32(0x20000000u), x)};
         },
         "Descriptor dword made by BitwiseOr32"},
        {[](IREmitter& ir, const U32& x) { return Value{ir.ReadFirstLane(x, ir.Imm1(true))}; }, "Descriptor dword made by ReadFirstLane"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EXIT(
            {
                MakeBlocks(1);
                IREmitter ir = At(0);
                const U32 x = Rc(ir, 1);
                const Value dword = cases[i].first(ir, x);
                if (i == 0) {
                    // Dword 1 is where a stride patch would sit, so the swapped or gets its chance
                    // to be recognised and then fails as a source.
                    Load(ir, Sharp(ir, x, dword, x, x));
                } else {
                    // The lane read goes into a T#, since on a V# it would be stripped and
                    // accepted, as the buffer test shows.
                    const Value sharp = Sharp(ir, x, x, x, dword);
                    const Value read = ir.ImageRead(ir.ImageHandle(sharp, Value{}), Vector(ir), ir.Imm32(0u),
                                                    ir.Imm32(0u), {});
                    ir.SetVectorReg(VectorReg::V2, F32{ir.CompositeExtract(read, 0)});
                }
                (void)Discover();
            },
            ::testing::ExitedWithCode(23), cases[i].second);
    }
}

} // namespace resource_discovery_test
} // namespace Shader::IR::Test
