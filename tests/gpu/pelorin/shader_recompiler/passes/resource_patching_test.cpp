// Resource binding, operand rewriting and buffer-format lowering on hand-built programs: which
// bindings the records become, where descriptors are read back from, and the operands the back
// end gets. The addressing and format arithmetic itself runs on lavapipe in the conformance
// tests; here the shapes and the stops.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../records/records_fixture.h"
#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR::Test {
namespace resource_patching_test {

using namespace Optimization;

// Runs hand-built programs through discovery and patching, and some also through buffer-format
// lowering, then checks the bindings left in `info` and the rewritten instructions. A test places
// descriptor words in the fixture, emits instructions that read them from user data and calls Run
// last, because the outcome depends on the words and the profile as they are at that moment. Where
// the pass replaces an instruction by a new one, the test reaches the new one through a user of
// the old result, picked up before Run. Unsupported input is expected to end the process with a
// message.
constexpr u32 FlatSize = 64;

using TestSupport::Dwords;

// Gives a small 2D-sized image with neutral settings, so that a test changes just the fields it is
// about.
AmdGpu::Image Tsharp(AmdGpu::ImageType type, AmdGpu::DataFormat dfmt = AmdGpu::DataFormat::Format8_8_8_8,
                     AmdGpu::NumberFormat nfmt = AmdGpu::NumberFormat::Unorm) {
    AmdGpu::Image t{};
    t.base_address = 0x100;
    t.data_format = static_cast<u32>(dfmt);
    t.num_format = static_cast<u32>(nfmt);
    // Sizes are stored minus one: 63 and 31 mean 64 by 32 texels, the numbers the FMask size query
    // has to answer.
    t.width = 63;
    t.height = 31;
    // Selectors 4 to 7 are R, G, B and A, so this order is the identity; the swizzle tests
    // overwrite it.
    t.dst_sel_x = 4;
    t.dst_sel_y = 5;
    t.dst_sel_z = 6;
    t.dst_sel_w = 7;
    // Leaves levels 0 to 4 in the image, which covers levels 2 and 3 written in the storage level
    // test.
    t.last_level = 4;
    t.type = type;
    return t;
}

// Holds one compute program of a single block together with the state the patching pass works on.
// `ir` appends to that block, and the helpers assume the layout T# in user data 0 to 7 and S# in 8
// to 11, while the buffer tests put their V# at 4.
class ResourcePatching : public PassFixture {
protected:
    // 0xFEED is the program's hash, which the message of a full buffer list has to name.
    ResourcePatching() : info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0xFEED}} {
        program.info = &info;
        // The buffer gets its full size here because Place writes into it by index and does not
        // grow it.
        info.flattened_ud_buf.assign(FlatSize, 0);
        MakeBlocks(1);
        // The emitter can be pointed at block 0 only once MakeBlocks has created it.
        ir = At(0);
    }

    /// Descriptor dwords placed at flat slots `first`.. (the user-data registers below 16).
    template <size_t N>
    void Place(u32 first, const std::array<u32, N>& dw) {
        for (u32 i = 0; i < N; ++i) {
            // There is no bounds check: `first` + N must not exceed FlatSize.
            info.flattened_ud_buf[first + i] = dw[i];
            // Slots that are also user-data registers are written in both places, so the two
            // agree. A V# placed at 4, for example, fills slots 4 to 7 of the flat buffer and
            // registers 4 to 7.
            if (first + i < user_data.size()) {
                user_data[first + i] = dw[i];
            }
        }
    }

    U32 Ud(u32 reg) {
        return ir.GetUserData(static_cast<ScalarReg>(reg));
    }
    /// A table read the flattening pass placed at `location` (0: given no place).
    U32 Flat(u32 location) {
        const U32 read = ir.ReadConst(ir.CompositeConstruct(Ud(0), Ud(1)), ir.Imm32(location * 4));
        // No flattening pass runs in these tests, so the location it would have left in the
        // instruction's flags is set by hand.
        read.Inst()->SetFlags<u32>(location);
        return read;
    }
    // Reads the four registers that Place(first, ...) filled, so both have to be given the same
    // number.
    Value UdSharp(u32 first) {
        return ir.CompositeConstruct(Ud(first), Ud(first + 1), Ud(first + 2), Ud(first + 3));
    }
    // The components are the index, an offset held at zero, and the scalar offset in bytes.
    Value Address(const Value& index, u32 soffset = 0) {
        return ir.CompositeConstruct(index, ir.Imm32(0u), ir.Imm32(soffset));
    }
    // The pass rewrites a raw load in place, so the returned pointer stays good after Run and its
    // operand 0 then holds the binding number.
    Inst* Load(const Value& vsharp, BufferInstInfo flags = {}) {
        const Value value = ir.LoadBufferU32(1, vsharp, Address(ir.Imm32(0u)), flags);
        ir.SetVectorReg(VectorReg::V0, U32{value});
        return value.Inst();
    }
    Value Coords(const Value& a, const Value& b, const Value& c, const Value& d) {
        return ir.CompositeConstruct(a, b, c, d);
    }
    Value FVec(float a = 0.0f, float b = 0.0f, float c = 0.0f, float d = 0.0f) {
        return ir.CompositeConstruct(ir.Imm32(a), ir.Imm32(b), ir.Imm32(c), ir.Imm32(d));
    }
    /// A T# in user data 0-7 and an S# in 8-11.
    Value ImageHandle() {
        return ir.ImageHandle(UdSharp(0), UdSharp(4));
    }
    // An empty `address1` stands for four zeros. The extract emitted here is the first user of the
    // sample, and tests that need the replacement take it with Uses().front() before Run.
    Inst* Sample(TextureInstInfo flags, const Value& address1 = {}) {
        const Value value = ir.ImageSampleRaw(ImageHandle(), UdSharp(8), address1.IsEmpty() ? FVec() : address1,
                                              FVec(), FVec(), ir.Imm32(0.0f), flags);
        ir.SetVectorReg(VectorReg::V1, F32{ir.CompositeExtract(value, 0)});
        return value.Inst();
    }

    // Both passes get the member `profile`, so a test that changes it has to do so before this
    // call. The records point at instructions of the program, which is why patching follows
    // discovery directly.
    void Run() {
        Finish();
        const ResourceDiscoveryList records = ResourceDiscoverPass(program, profile);
        ResourcePatchingPass(program, info, records, profile);
    }

    // `user_data` and `code` are declared before `info` because members are initialised in
    // declaration order and the constructor hands both to it.
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    Info info;
    Profile profile{};
    IREmitter ir;
};

// Six accesses go through the same four registers. The four without an edit share binding 0, and
// the two edited loads get bindings 1 and 2.
TEST_F(ResourcePatching, BuffersShareABindingPerDescriptorAndEdit) {
    AmdGpu::Buffer v{};
    v.base_address = 0x1000;
    v.stride = 16;
    v.num_records = 8;
    Place(4, Dwords<AmdGpu::Buffer, 4>(v));
    Inst* const a = Load(UdSharp(4));
    Inst* const b = Load(UdSharp(4));
    ir.StoreBufferU32(1, UdSharp(4), Address(ir.Imm32(1u)), ir.Imm32(5u), {});
    const U16 half = ir.LoadBufferU16(UdSharp(4), Address(ir.Imm32(2u)), {});
    ir.SetVectorReg(VectorReg::V2, U32{ir.UConvert(32, half)});
    // The same dwords with two different stride edits are two bindings.
    const auto edited = [&](u32 mask) {
        // Dword 1 alone is edited; the other three come from the same registers as the shared
        // descriptor, so the mask is the sole difference between the bindings.
        return ir.CompositeConstruct(Ud(4), ir.BitwiseOr(Ud(5), ir.Imm32(mask)), Ud(6), Ud(7));
    };
    Inst* const c = Load(edited(0x20000000u));
    Inst* const d = Load(edited(0x40000000u));
    Run();
    ASSERT_EQ(info.buffers.size(), 3u);
    const BufferResource& shared = info.buffers[0];
    EXPECT_EQ(shared.sharp_fetch.summary, SharpSummary::SingleLoad);
    EXPECT_EQ(shared.sharp_fetch.offsets[0], 4);
    // The types add up over the accesses: U32 from the loads and the store, U16 from the half-word
    // load.
    EXPECT_EQ(shared.used_types, Type::U32 | Type::U16);
    EXPECT_TRUE(shared.is_written);
    // Operand 0 was the descriptor and is now the index into `info.buffers`.
    EXPECT_EQ(a->Arg(0), Value{0u});
    EXPECT_EQ(b->Arg(0), Value{0u});
    EXPECT_EQ(c->Arg(0), Value{1u});
    EXPECT_EQ(d->Arg(0), Value{2u});
    EXPECT_EQ(info.buffers[1].post_op, SharpFetchPostOp::BitwiseOrDw1WithImm);
    EXPECT_EQ(info.buffers[1].post_op_dw1_mask, 0x20000000u);
    EXPECT_EQ(info.buffers[2].post_op_dw1_mask, 0x40000000u);
    // The store went through the unedited descriptor, so the written mark must not spread to a
    // binding that merely reads the same registers.
    EXPECT_FALSE(info.buffers[1].is_written);
}

// Checks how the places of the four dwords decide the way a descriptor is fetched later.
TEST_F(ResourcePatching, DescriptorLocationsGiveTheFetchSummary) {
    struct Case {
        std::array<int, 4> locations; // -1: an immediate dword of value 7
        bool user_data;               // read from user-data registers, not from tables
        SharpSummary summary;
        u8 load_mask;
    };
    // Row by row: four consecutive places make a single load; a gap, here 11 to 13, makes several;
    // a read without a place makes the fetch invalid; an immediate in dword 0 leaves dwords 1 to 3
    // to load, so the mask is 0xE.
    const std::vector<Case> cases{
        {{10, 11, 12, 13}, false, SharpSummary::SingleLoad, 0xF},
        {{10, 11, 13, 14}, false, SharpSummary::MultiLoad, 0xF},
        {{10, 11, 0, 13}, false, SharpSummary::Invalid, 0xF},
        {{-1, 1, 2, 3}, true, SharpSummary::MultiLoad, 0xE},
    };
    for (const Case& c : cases) {
        std::array<Value, 4> dw;
        for (u32 i = 0; i < 4; ++i) {
            const int at = c.locations[i];
            // A negative entry becomes an immediate; the rest are registers or table reads.
            // Flat(0) is the read that was given no place.
            dw[i] = at < 0 ? Value{ir.Imm32(7u)} : c.user_data ? Value{Ud(at)} : Value{Flat(at)};
        }
        Load(ir.CompositeConstruct(dw[0], dw[1], dw[2], dw[3]));
    }
    Run();
    // The four descriptors differ, so none share a binding and binding i belongs to case i.
    ASSERT_EQ(info.buffers.size(), cases.size());
    for (u32 i = 0; i < cases.size(); ++i) {
        const SharpFetch<AmdGpu::Buffer>& fetch = info.buffers[i].sharp_fetch;
        EXPECT_EQ(fetch.summary, cases[i].summary) << "case " << i;
        EXPECT_EQ(fetch.load_mask, cases[i].load_mask) << "case " << i;
    }
    EXPECT_EQ(info.buffers[0].sharp_fetch.offsets[0], 10);
    // The dword without a place keeps its bit in the load mask and gets the offset 0xFFFF.
    EXPECT_EQ(info.buffers[2].sharp_fetch.offsets[2], 0xFFFF);
    EXPECT_EQ(info.buffers[3].sharp_fetch.immediates[0], 7u);
    EXPECT_EQ(info.buffers[3].sharp_fetch.offsets[1], 1);
    // An immediate dword leaves its offset at 0, which is also a valid slot; the clear bit 0 of
    // the mask 0xE is what tells the two apart.
    EXPECT_EQ(info.buffers[3].sharp_fetch.offsets[0], 0);
}

TEST_F(ResourcePatching, AFullBufferListStopsNamingTheProgram) {
    // The `<=` is deliberate in its effect: it makes one descriptor more than the list holds. Each
    // has a different dword 0, as equal ones would share a binding and the list would not fill up.
    for (u32 i = 0; i <= BufferResourceList::capacity; ++i) {
        Load(ir.CompositeConstruct(ir.Imm32(i), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)));
    }
    // The statement of a death test runs in a child process. The pattern is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(Run(), "Shader 0xfeed: its buffer list is full \\(56 entries\\)");
}

// Fills the sampler list to a chosen level before the pass runs, to see when a cube sample gets
// two samplers and when it has to make do with one.
class CubeSamplers : public ResourcePatching {
protected:
    /// `bound` distinct samplers already in the list.
    void Prebind(u32 bound) {
        for (u32 i = 0; i < bound; ++i) {
            SamplerResource res{};
            res.sharp_fetch.summary = SharpSummary::MultiLoad;
            // A different immediate in each entry keeps the samplers distinct, so the list really
            // grows by `bound`.
            res.sharp_fetch.immediates[0] = 100 + i;
            res.post_op_tsharp_dw3_off = 0xFFFF;
            ASSERT_TRUE(info.samplers.TryAdd(res));
        }
    }
    void PlaceImage(const AmdGpu::Image& t) {
        Place(0, Dwords<AmdGpu::Image, 8>(t));
    }
};

// With 14 entries bound, the face and the edge sampler take places 14 and 15 and fill the list to
// 16.
TEST_F(CubeSamplers, ImplicitCubeSamplesGetAFaceAndAnEdgeSamplerWhileTwoFit) {
    PlaceImage(Tsharp(AmdGpu::ImageType::Cube));
    Prebind(14);
    Inst* const sample = Sample({});
    Run();
    ASSERT_EQ(info.samplers.size(), 16u);
    EXPECT_EQ(info.samplers[14].cube, CubeSampling::Face);
    EXPECT_EQ(info.samplers[15].cube, CubeSampling::Edge);
    EXPECT_EQ(info.images.size(), 1u);
    EXPECT_EQ(sample->GetOpcode(), Opcode::Void) << "replaced by the specific sample";
}

// One more bound sampler than in the test before: the pair no longer fits, so the sample gets a
// single sampler without cube handling instead of stopping.
TEST_F(CubeSamplers, FifteenBoundLeaveRoomForOneSampler) {
    PlaceImage(Tsharp(AmdGpu::ImageType::Cube));
    Prebind(15);
    Sample({});
    Run();
    ASSERT_EQ(info.samplers.size(), 16u);
    EXPECT_EQ(info.samplers[15].cube, CubeSampling::None);
}

// The list starts empty, so the single sampler here comes from the integer format and not from a
// lack of room.
TEST_F(CubeSamplers, IntegerCubesGetOneSampler) {
    PlaceImage(Tsharp(AmdGpu::ImageType::Cube, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Uint));
    Sample({});
    Run();
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].cube, CubeSampling::None);
}

// Again there is room for two; the gather flag alone leads to one sampler.
TEST_F(CubeSamplers, CubeGathersGetOneSampler) {
    PlaceImage(Tsharp(AmdGpu::ImageType::Cube));
    TextureInstInfo gather{};
    gather.is_gather.Assign(true);
    Sample(gather);
    Run();
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].cube, CubeSampling::None);
}

// Four writes give three image bindings: level 3 is used twice and shares its entry, level 2 has
// its own, and the level read from a register needs the dynamic mode.
TEST_F(ResourcePatching, StorageLevelsWithoutHostLevelAccessPickTheirFallback) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2D)));
    TextureInstInfo flags{};
    flags.has_lod.Assign(true);
    // The level is the third coordinate, after x and y, and is read as one because `has_lod` is
    // set.
    const auto write = [&](const Value& level) {
        ir.ImageWrite(ImageHandle(), Coords(ir.Imm32(1u), ir.Imm32(2u), level, ir.Imm32(0u)), {}, {}, FVec(), flags);
    };
    write(ir.Imm32(3u));
    write(ir.Imm32(2u));
    write(ir.Imm32(3u));
    write(Ud(12));
    // This has to happen before Run, and it is what brings the fallback modes into play.
    profile.supports_image_load_store_lod = false;
    Run();
    ASSERT_EQ(info.images.size(), 3u);
    EXPECT_EQ(info.images[0].mip_fallback_mode, MipStorageFallbackMode::ConstantIndex);
    EXPECT_EQ(info.images[0].constant_mip_index, 3);
    EXPECT_EQ(info.images[1].constant_mip_index, 2);
    EXPECT_EQ(info.images[2].mip_fallback_mode, MipStorageFallbackMode::DynamicIndex);
    EXPECT_TRUE(info.images[0].is_written);
}

// An FMask is not bound as an image. The queries are answered from the descriptor's own fields,
// and both use the same entry of `info.fmasks`.
TEST_F(ResourcePatching, FmaskSizeQueriesAnswerTheSizesAndShareOneEntry) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::FormatFmask8_S2_F1,
                                             AmdGpu::NumberFormat::Uint)));
    TextureInstInfo flags{};
    const Value first = ir.ImageQueryDimension(ImageHandle(), ir.Imm32(0u), ir.Imm1(false), flags);
    ir.SetVectorReg(VectorReg::V3, U32{ir.CompositeExtract(first, 0)});
    const Value second = ir.ImageQueryDimension(ImageHandle(), ir.Imm32(0u), ir.Imm1(false), flags);
    ir.SetVectorReg(VectorReg::V4, U32{ir.CompositeExtract(second, 1)});
    Run();
    EXPECT_TRUE(info.images.empty());
    ASSERT_EQ(info.fmasks.size(), 1u);
    EXPECT_EQ(info.fmasks[0].sharp_idx, 0);
    // Both queries are replaced by the sizes (the stored fields plus one) as immediates.
    EXPECT_EQ(first.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(second.Inst()->GetOpcode(), Opcode::Void);
    // The sizes are new instructions, so they are searched for in the block. 63 + 1 = 64 and 31 +
    // 1 = 32 are the expected first two components, with 1 as the third. IsImmediate is asked
    // before U32 so that other composites are skipped.
    bool found = false;
    for (const Inst& inst : B(0)->Instructions()) {
        if (inst.GetOpcode() == Opcode::CompositeConstructU32x4 && inst.Arg(0).IsImmediate() &&
            inst.Arg(0).U32() == 64 && inst.Arg(1).U32() == 32 && inst.Arg(2).U32() == 1) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << Dump();
}

// A size query can be answered without the image, but a store cannot, so it ends the process.
TEST_F(ResourcePatching, FmaskStoresStop) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::FormatFmask8_S2_F1,
                                             AmdGpu::NumberFormat::Uint)));
    ir.ImageWrite(ImageHandle(), Coords(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {}, {}, FVec(), {});
    EXPECT_DEATH(Run(), "FMask storage instructions are not supported");
}

// ---------------------------------------------------------------------------------------------
// Operand rewriting

TEST_F(ResourcePatching, DwordLoadsWithAlignedOffsetsTakeTheFastPath) {
    // The stride of 32 bytes and the offsets are multiples of four, so the address can be computed
    // in dwords from the start: 32 / 4 = 8 per index, and (4 + 16) / 4 = 5 for the instruction and
    // scalar offsets together.
    AmdGpu::Buffer v{};
    v.stride = 32;
    Place(4, Dwords<AmdGpu::Buffer, 4>(v));
    BufferInstInfo flags{};
    flags.index_enable.Assign(true);
    flags.inst_offset.Assign(4);
    // Kept in a variable so that the multiplication can be checked to use this very register read.
    const U32 index = Ud(12);
    const Value value = ir.LoadBufferU32(1, UdSharp(4), Address(index, 16), flags);
    ir.SetVectorReg(VectorReg::V0, U32{value});
    Run();
    // index * 8 + 5 dwords.
    const Inst* const add = value.Inst()->Arg(1).Inst();
    ASSERT_EQ(add->GetOpcode(), Opcode::IAdd32) << Dump();
    EXPECT_EQ(add->Arg(1), Value{5u});
    const Inst* const mul = add->Arg(0).Inst();
    ASSERT_EQ(mul->GetOpcode(), Opcode::IMul32);
    EXPECT_EQ(mul->Arg(0), Value{index});
    EXPECT_EQ(mul->Arg(1), Value{8u});
}

// A stride of 6 cannot be divided by four up front. For index 2 the byte address is 2 * 6 + 20 =
// 32, dword 8, while rounding the stride first would give 2 * 1 + 5 = 7. The shift must therefore
// be the last step.
TEST_F(ResourcePatching, MisalignedStridesTakeTheGeneralPathAndShiftLast) {
    AmdGpu::Buffer v{};
    v.stride = 6;
    Place(4, Dwords<AmdGpu::Buffer, 4>(v));
    BufferInstInfo flags{};
    flags.index_enable.Assign(true);
    flags.inst_offset.Assign(4);
    const Value value = ir.LoadBufferU32(1, UdSharp(4), Address(Ud(12), 16), flags);
    ir.SetVectorReg(VectorReg::V0, U32{value});
    Run();
    const Inst* const shift = value.Inst()->Arg(1).Inst();
    ASSERT_EQ(shift->GetOpcode(), Opcode::ShiftRightLogical32) << Dump();
    EXPECT_EQ(shift->Arg(1), Value{2u});
}

TEST_F(ResourcePatching, ThreadIdAddressingOutsideComputeStops) {
    // The fixture sets up a compute program, so the stage is changed before the descriptor with
    // thread ID addressing is used.
    info.hw_stage = HwStage::Fragment;
    AmdGpu::Buffer v{};
    v.stride = 16;
    v.add_tid_enable = 1;
    Place(4, Dwords<AmdGpu::Buffer, 4>(v));
    Load(UdSharp(4));
    EXPECT_DEATH(Run(), "Thread ID buffer addressing is not supported outside of compute.");
}

// The offsets come packed in the first address register: bits 0 to 5 and bits 8 to 13. In 0x3F3F
// both fields are 0x3F, which is -1 as a signed six-bit number.
TEST_F(ResourcePatching, CubeSampleOffsetsAreTwoSignedSixBitFields) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Cube)));
    TextureInstInfo flags{};
    flags.has_offset.Assign(true);
    // Address registers are passed as floats, so the packed integer goes in by its bits; a numeric
    // conversion would change them.
    const Value sample = Value{Sample(flags, FVec(std::bit_cast<float>(0x3F3Fu), 0.5f, 0.25f, 1.0f))};
    // The sample is replaced in Run, so its user has to be looked up now; afterwards operand 0 of
    // the extract leads to the new instruction.
    const Inst* const extract = sample.Inst()->Uses().front().user;
    Run();
    const Inst* const replaced = extract->Arg(0).Inst();
    ASSERT_EQ(replaced->GetOpcode(), Opcode::ImageSampleImplicitLod) << Dump();
    const Inst* const offsets = replaced->Arg(3).Inst();
    ASSERT_EQ(offsets->GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(offsets->Arg(0), Value{static_cast<u32>(-1)});
    EXPECT_EQ(offsets->Arg(1), Value{static_cast<u32>(-1)});
    // The coordinates follow the offset register.
    const Inst* const coords = replaced->Arg(1).Inst();
    ASSERT_EQ(coords->GetOpcode(), Opcode::CompositeConstructF32x3);
    // 0.5 was the second register, so the offsets took up the first and the coordinates moved
    // along by one.
    EXPECT_EQ(coords->Arg(0), Value{0.5f});
}

// One program holds all the samples, and the checks at the end pick cases by position (3 is depth,
// 7 is gradient), so new rows belong at the end of the table.
TEST_F(ResourcePatching, RawSamplesBecomeTheFormTheirFlagsAsk) {
    struct Case {
        const char* what;
        void (*set)(TextureInstInfo&);
        Opcode expected;
        u32 coords_operand; // the coordinates' place in the new instruction
    };
    const std::vector<Case> cases{
        {"implicit", [](TextureInstInfo&) {}, Opcode::ImageSampleImplicitLod, 1},
        {"level", [](TextureInstInfo& f) { f.has_lod.Assign(true); }, Opcode::ImageSampleExplicitLod, 1},
        {"level 0", [](TextureInstInfo& f) { f.force_level0.Assign(true); }, Opcode::ImageSampleExplicitLod, 1},
        {"depth", [](TextureInstInfo& f) { f.is_depth.Assign(true); }, Opcode::ImageSampleDrefImplicitLod, 1},
        {"depth level",
         [](TextureInstInfo& f) {
             f.is_depth.Assign(true);
             f.has_lod.Assign(true);
         },
         Opcode::ImageSampleDrefExplicitLod, 1},
        {"gather", [](TextureInstInfo& f) { f.is_gather.Assign(true); }, Opcode::ImageGather, 1},
        {"depth gather",
         [](TextureInstInfo& f) {
             f.is_gather.Assign(true);
             f.is_depth.Assign(true);
         },
         Opcode::ImageGatherDref, 1},
        {"gradient", [](TextureInstInfo& f) { f.has_derivatives.Assign(true); }, Opcode::ImageGradient, 1},
    };
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2D)));
    std::vector<const Inst*> extracts;
    for (const Case& c : cases) {
        TextureInstInfo flags{};
        c.set(flags);
        // Four different values, so that a register taken out of order shows in the operands.
        const Value sample{Sample(flags, FVec(1.0f, 2.0f, 3.0f, 4.0f))};
        extracts.push_back(sample.Inst()->Uses().front().user);
    }
    Run();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Inst* const form = extracts[i]->Arg(0).Inst();
        EXPECT_EQ(form->GetOpcode(), cases[i].expected) << cases[i].what;
        // Depth comparison samplers are bindings of their own.
        const u32 sampler = form->Flags<TextureInstInfo>().is_depth ? 1 : 0;
        // The handle packs the image in the low 16 bits and the sampler above them. The plain
        // sampler is met first and is 0; the depth one is 1, which gives 0x10000.
        EXPECT_EQ(form->Arg(0), Value{sampler << 16}) << cases[i].what << ": image 0";
    }
    // Registers are taken in order: the gradient's dx is (r0, r1), dy (r2, r3), and the
    // coordinates follow; the depth reference comes first where there is one.
    const Inst* const gradient = extracts[7]->Arg(0).Inst();
    // The registers hold 1, 2, 3, 4, so dx starts with 1.0 and the second component of dy is 4.0.
    EXPECT_EQ(gradient->Arg(2).Inst()->Arg(0), Value{1.0f});
    EXPECT_EQ(gradient->Arg(3).Inst()->Arg(1), Value{4.0f});
    const Inst* const dref = extracts[3]->Arg(0).Inst();
    // The depth reference takes the first register, 1.0, and the coordinates start at the second,
    // 2.0.
    EXPECT_EQ(dref->Arg(2), Value{1.0f});
    EXPECT_EQ(dref->Arg(1).Inst()->Arg(0), Value{2.0f});
}

// PowersFor places the descriptors, emits the sample and runs the passes by itself, so a test
// calls it once and compares the count of power instructions.
class ForcedDegamma : public ResourcePatching {
protected:
    /// The power functions a forced-degamma sample of an RGBA8 image of `nfmt` gets.
    u32 PowersFor(AmdGpu::NumberFormat nfmt) {
        AmdGpu::Sampler degamma{};
        degamma.force_degamma = 1;
        // Slot 8 is where Sample reads its S# from, and the T# goes to slot 0.
        Place(8, Dwords<AmdGpu::Sampler, 4>(degamma));
        Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::Format8_8_8_8, nfmt)));
        Sample({});
        Run();
        u32 powers = 0;
        for (const Inst& inst : B(0)->Instructions()) {
            powers += inst.GetOpcode() == Opcode::FPPow ? 1 : 0;
        }
        return powers;
    }
};

// Three powers for four components: alpha is left as it is.
TEST_F(ForcedDegamma, LinearisesRedGreenAndBlue) {
    EXPECT_EQ(PowersFor(AmdGpu::NumberFormat::Unorm), 3u);
}

// The sampler still asks for the conversion here; the sRGB number format alone keeps the power
// functions out.
TEST_F(ForcedDegamma, LeavesSrgbImagesToTheirView) {
    EXPECT_EQ(PowersFor(AmdGpu::NumberFormat::Srgb), 0u);
}

// The sample turns into a read of sample 0. Its float coordinates are first multiplied up to
// texels and then converted to integers, in that order: converting first would drop the fraction
// that selects the texel.
TEST_F(ResourcePatching, MultisampledSamplesReadSampleZeroAtScaledTexelCoordinates) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2DMsaa)));
    const Value sample = Value{Sample({})};
    const Inst* const extract = sample.Inst()->Uses().front().user;
    Run();
    const Inst* const read = extract->Arg(0).Inst();
    ASSERT_EQ(read->GetOpcode(), Opcode::ImageRead) << Dump();
    EXPECT_EQ(read->Arg(3), Value{0u});
    const Inst* const coords = read->Arg(1).Inst();
    ASSERT_EQ(coords->GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(coords->Arg(0).Inst()->GetOpcode(), Opcode::ConvertU32F32);
    EXPECT_EQ(coords->Arg(0).Inst()->Arg(0).Inst()->GetOpcode(), Opcode::FPMul32);
}

// The four coordinates are x, y, level 0 and sample 3. The level has to go, together with its
// flag, and the sample number must still be taken from the fourth place and not from the third.
TEST_F(ResourcePatching, MultisampledLevelZeroIsDroppedAndTheSampleTaken) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2DMsaa)));
    TextureInstInfo flags{};
    flags.has_lod.Assign(true);
    const Value texel =
        ir.ImageRead(ImageHandle(), Coords(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u), ir.Imm32(3u)), {}, {}, flags);
    ir.SetVectorReg(VectorReg::V5, F32{ir.CompositeExtract(texel, 0)});
    const Inst* const extract = texel.Inst()->Uses().front().user;
    Run();
    const Inst* const read = extract->Arg(0).Inst();
    ASSERT_EQ(read->GetOpcode(), Opcode::ImageRead) << Dump();
    EXPECT_FALSE(read->Flags<TextureInstInfo>().has_lod);
    EXPECT_TRUE(read->Arg(2).IsEmpty()) << "no level";
    EXPECT_EQ(read->Arg(3), Value{3u}) << "the sample";
}

// The same read as in the test before, but with level 1 in the third place, which cannot simply be
// dropped.
TEST_F(ResourcePatching, MultisampledNonZeroLevelsStop) {
    Place(0, Dwords<AmdGpu::Image, 8>(Tsharp(AmdGpu::ImageType::Color2DMsaa)));
    TextureInstInfo flags{};
    flags.has_lod.Assign(true);
    const Value texel =
        ir.ImageRead(ImageHandle(), Coords(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(1u), ir.Imm32(3u)), {}, {}, flags);
    ir.SetVectorReg(VectorReg::V5, F32{ir.CompositeExtract(texel, 0)});
    EXPECT_DEATH(Run(), "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
}

// x and y both select R, so a write has two candidates for it and the first, x, wins. G, B and A
// are selected by no component and get zero.
TEST_F(ResourcePatching, WrittenSelectorsThatRepeatAComponentWriteZeroToTheOthers) {
    AmdGpu::Image t = Tsharp(AmdGpu::ImageType::Color2D);
    t.dst_sel_x = 4; // R
    t.dst_sel_y = 4; // R
    t.dst_sel_z = 0; // 0
    t.dst_sel_w = 1; // 1
    Place(0, Dwords<AmdGpu::Image, 8>(t));
    ir.ImageWrite(ImageHandle(), Coords(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u), ir.Imm32(0u)), {}, {},
                  FVec(1.0f, 2.0f, 3.0f, 4.0f), {});
    // ImageWrite returns no value, so the instruction is picked up as the last one in the block,
    // before anything else is emitted.
    Inst* const write = &B(0)->back();
    Run();
    const Inst* const inverse = write->Arg(4).Inst();
    // Operands 2 to 5 are the shuffle's indices: 0 to 3 pick from the first vector, here zeros,
    // and 4 to 7 from the second, the texel.
    ASSERT_EQ(inverse->GetOpcode(), Opcode::CompositeShuffleF32x4) << Dump();
    EXPECT_EQ(inverse->Arg(2), Value{4u}) << "R from x";
    EXPECT_EQ(inverse->Arg(3), Value{0u}) << "G 0.0";
    EXPECT_EQ(inverse->Arg(4), Value{0u}) << "B 0.0";
    EXPECT_EQ(inverse->Arg(5), Value{0u}) << "A 0.0";
}

// Swapping R and B is its own inverse, so the read and the write shuffle have the same indices.
TEST_F(ResourcePatching, StorageImagesApplyTheirSwizzleOnReadAndItsInverseOnWrite) {
    AmdGpu::Image t = Tsharp(AmdGpu::ImageType::Color2D);
    t.dst_sel_x = 6; // B
    t.dst_sel_y = 5; // G
    t.dst_sel_z = 4; // R
    t.dst_sel_w = 7; // A
    Place(0, Dwords<AmdGpu::Image, 8>(t));
    const Value coords = Coords(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u), ir.Imm32(0u));
    const Value texel = ir.ImageRead(ImageHandle(), coords, {}, {}, {});
    ir.SetVectorReg(VectorReg::V5, F32{ir.CompositeExtract(texel, 0)});
    // The lambda emits the write and takes its pointer straight away, while it is still the last
    // instruction of the block.
    Inst* const write_inst = [&] {
        ir.ImageWrite(ImageHandle(), coords, {}, {}, FVec(1.0f, 2.0f, 3.0f, 4.0f), {});
        return &B(0)->back();
    }();
    const Inst* const extract = texel.Inst()->Uses().front().user;
    Run();
    const Inst* const shuffle = extract->Arg(0).Inst();
    ASSERT_EQ(shuffle->GetOpcode(), Opcode::CompositeShuffleF32x4) << Dump();
    EXPECT_EQ(shuffle->Arg(2), Value{6u});
    EXPECT_EQ(shuffle->Arg(3), Value{5u});
    EXPECT_EQ(shuffle->Arg(4), Value{4u});
    EXPECT_EQ(shuffle->Arg(5), Value{7u});
    // Written R comes from the texel's z.
    const Inst* const inverse = write_inst->Arg(4).Inst();
    ASSERT_EQ(inverse->GetOpcode(), Opcode::CompositeShuffleF32x4);
    // Index 6 is the texel's z for R, and index 4 below is its x for B.
    EXPECT_EQ(inverse->Arg(2), Value{6u});
    EXPECT_EQ(inverse->Arg(4), Value{4u});
}

// ---------------------------------------------------------------------------------------------
// Global data share

TEST_F(ResourcePatching, GdsAccessesShareOneBindingThatViewsWhatTheyUse) {
    // Byte offset 40 has to become dword 40 >> 2 = 10 in the rewritten load; the checks below look
    // for this shift.
    const U32 loaded{ir.LoadShared(32, false, ir.Imm32(40u), true)};
    ir.SetVectorReg(VectorReg::V0, loaded);
    const U64 added{ir.SharedAtomicIAdd(ir.Imm32(8u), ir.Imm64(u64{1}), true)};
    // The 64-bit result is split because a vector register takes 32 bits.
    ir.SetVectorReg(VectorReg::V1, U32{ir.CompositeExtract(ir.UnpackUint2x32(added), 0)});
    // The register write is the load's user, and its operand 1 is the value, so it leads to the
    // replacement after Run.
    const Inst* const use = loaded.Inst()->Uses().front().user;
    Run();
    // Two accesses of different width and offset still make one binding, whose types are collected
    // from both.
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, BufferType::GdsBuffer);
    EXPECT_EQ(info.buffers[0].used_types, Type::U32 | Type::U64) << "a 64-bit add needs the 64-bit view";
    const Inst* const load = use->Arg(1).Inst();
    ASSERT_EQ(load->GetOpcode(), Opcode::LoadBufferU32) << Dump();
    EXPECT_EQ(load->Arg(0), Value{0u});
    const Inst* const dword = load->Arg(1).Inst();
    ASSERT_EQ(dword->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(dword->Arg(0), Value{40u});
    EXPECT_EQ(dword->Arg(1), Value{2u});
}

// Appends and consumes are followed in the program by a count of the active lanes below the
// current one. These tests build that chain of a low count over a high count in accepted and
// refused shapes.
class AppendConsume : public ResourcePatching {
protected:
    /// The set bits of one half of the ballot of `exec` below the lane, plus `addend`.
    U32 LaneCount(bool high, const U1& exec, const U32& addend) {
        // The ballot is a 64-bit mask. Component 0 holds lanes 0 to 31 and component 1 lanes 32 to
        // 63, and the two counts are chained through `addend`.
        const Value halves = ir.UnpackUint2x32(ir.Ballot(exec));
        return ir.MaskedBitCount(U32{ir.CompositeExtract(halves, high ? 1 : 0)}, addend, high);
    }
};

// After the pass the atomic subtracts 1 for the invocation itself, so there is no lane share left
// to add: the count becomes 0, while the added -1 stays.
TEST_F(AppendConsume, ConsumeLaneCountsAddedAfterAConstantBecomeZero) {
    const U32 result = ir.DataConsume(ir.Imm32(2u));
    // The mask is taken from the consume's own operand, so the counts are over exactly the lanes
    // that took part.
    const U1 exec{result.Inst()->Arg(1)};
    const U32 minus_one{ir.IAdd(result, ir.Imm32(static_cast<u32>(-1)))};
    const U32 slot{ir.IAdd(minus_one, LaneCount(false, exec, LaneCount(true, exec, ir.Imm32(0u))))};
    ir.SetVectorReg(VectorReg::V0, slot);
    Run();
    EXPECT_EQ(slot.Inst()->Arg(1), Value{0u}) << Dump();
    const Inst* const atomic = minus_one.Inst()->Arg(0).Inst();
    ASSERT_EQ(atomic->GetOpcode(), Opcode::BufferAtomicISub32) << Dump();
    EXPECT_EQ(atomic->Arg(1), Value{2u});
    EXPECT_EQ(atomic->Arg(2), Value{1u});
}

// Same shape as the accepted chain, but with 2 in place of -1 between the result and the count.
TEST_F(AppendConsume, AnyOtherConstantStops) {
    const U32 result = ir.DataConsume(ir.Imm32(2u));
    const U1 exec{result.Inst()->Arg(1)};
    const U32 plus_two{ir.IAdd(result, ir.Imm32(2u))};
    ir.SetVectorReg(VectorReg::V0,
                    U32{ir.IAdd(plus_two, LaneCount(false, exec, LaneCount(true, exec, ir.Imm32(0u))))});
    EXPECT_DEATH(Run(), "Unexpected constant offset 2 to DataConsume result");
}

TEST_F(AppendConsume, ALowCountOverAnotherMaskStops) {
    const U32 result = ir.DataAppend(ir.Imm32(2u));
    const U1 exec{result.Inst()->Arg(1)};
    // Another condition as the mask of the low count; the high count keeps the right one, so the
    // low count alone causes the stop.
    const U1 other = ir.IEqual(Ud(3), ir.Imm32(0u));
    ir.SetVectorReg(VectorReg::V0, U32{ir.IAdd(result, LaneCount(false, other, LaneCount(true, exec, ir.Imm32(0u))))});
    EXPECT_DEATH(Run(), "Append or consume result offset by something other than the lane count");
}

// Here the append's result is the starting value of the counts and not a term of an addition, so
// the whole chain collapses into the atomic's result.
TEST_F(AppendConsume, AppendCountedThroughItsResultIsTheResultItself) {
    const U32 result = ir.DataAppend(ir.Imm32(2u));
    const U1 exec{result.Inst()->Arg(1)};
    // The high count over another value is accepted.
    const U32 slot = LaneCount(false, exec, LaneCount(true, ir.Imm1(true), result));
    // The multiplication exists to have a user of `slot`: its operand 0 shows what took the place
    // of the chain.
    const U32 user{ir.IMul(slot, ir.Imm32(3u))};
    ir.SetVectorReg(VectorReg::V0, user);
    Run();
    const Inst* const atomic = user.Inst()->Arg(0).Inst();
    ASSERT_EQ(atomic->GetOpcode(), Opcode::BufferAtomicIAdd32) << Dump();
    EXPECT_EQ(slot.Inst()->GetOpcode(), Opcode::Void);
}

// ---------------------------------------------------------------------------------------------
// Buffer format lowering

class FormatLowering : public ResourcePatching {
protected:
    // Places the V# at slot 4 and emits one indexed typed load from it. The extract emitted here
    // is the load's first user, through which the tests find the lowered value.
    Value TypedLoad(const AmdGpu::Buffer& v) {
        Place(4, Dwords<AmdGpu::Buffer, 4>(v));
        BufferInstInfo flags{};
        flags.index_enable.Assign(true);
        const Value value = ir.LoadBufferFormat(UdSharp(4), Address(Ud(12)), flags);
        ir.SetVectorReg(VectorReg::V0, F32{ir.CompositeExtract(value, 0)});
        return value;
    }
    // `sel` is in the order x, y, z, w. The stride is 4 bytes whatever the format, which makes an
    // RGBA8 element exactly one dword.
    static AmdGpu::Buffer Vsharp(AmdGpu::DataFormat dfmt, AmdGpu::NumberFormat nfmt, std::array<u32, 4> sel) {
        AmdGpu::Buffer v{};
        v.stride = 4;
        v.data_format = static_cast<u32>(dfmt);
        v.num_format = static_cast<u32>(nfmt);
        v.dst_sel_x = sel[0];
        v.dst_sel_y = sel[1];
        v.dst_sel_z = sel[2];
        v.dst_sel_w = sel[3];
        return v;
    }
    // Run has to come first: it replaces the descriptor by a binding, and the lowering is handed
    // nothing but the program.
    void Lower() {
        Run();
        LowerBufferFormatToRaw(program);
    }
};

// Selectors 6, 5, 4, 7 swap red and blue. The swap is done by a shuffle after unpacking, so one
// load and one unpack are enough for all four components.
TEST_F(FormatLowering, RgbaBytesSwizzledBgraAreOneDwordUnpackedAndShuffled) {
    const Value value =
        TypedLoad(Vsharp(AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, {6, 5, 4, 7}));
    const Inst* const extract = value.Inst()->Uses().front().user;
    Lower();
    const Inst* const shuffle = extract->Arg(0).Inst();
    ASSERT_EQ(shuffle->GetOpcode(), Opcode::CompositeShuffleF32x4) << Dump();
    EXPECT_EQ(shuffle->Arg(2), Value{6u});
    EXPECT_EQ(shuffle->Arg(4), Value{4u});
    u32 loads = 0;
    u32 unpacks = 0;
    for (const Inst& inst : B(0)->Instructions()) {
        loads += inst.GetOpcode() == Opcode::LoadBufferU32 ? 1 : 0;
        unpacks += inst.GetOpcode() == Opcode::UnpackUnorm4x8 ? 1 : 0;
    }
    EXPECT_EQ(loads, 1u);
    EXPECT_EQ(unpacks, 1u);
    // The binding lists four view types although this load ends up using one dword view.
    EXPECT_EQ(info.buffers[0].used_types, Type::U8 | Type::U16 | Type::U32 | Type::F32);
}

// The load is built in the test itself; the stop comes while the passes run, so Lower alone is
// inside the death check.
TEST_F(FormatLowering, TwoWholeWordsAsSignedNormalisedStop) {
    TypedLoad(Vsharp(AmdGpu::DataFormat::Format32_32, AmdGpu::NumberFormat::Snorm, {4, 5, 6, 7}));
    EXPECT_DEATH(Lower(), "Format32_32 buffer access with number format Snorm");
}

// An invalid data format marks the descriptor as null. The load's result becomes a constant zero
// vector, and the store must be gone in its typed form as well as in a raw one.
TEST_F(FormatLowering, NullDescriptorsLoadZerosAndDropStores) {
    const Value value = TypedLoad(Vsharp(AmdGpu::DataFormat::FormatInvalid, AmdGpu::NumberFormat::Unorm, {4, 5, 6, 7}));
    ir.StoreBufferFormat(UdSharp(4), Address(Ud(12)), FVec(1.0f), {});
    const Inst* const extract = value.Inst()->Uses().front().user;
    Lower();
    const Inst* const zeros = extract->Arg(0).Inst();
    ASSERT_EQ(zeros->GetOpcode(), Opcode::CompositeConstructF32x4) << Dump();
    EXPECT_EQ(zeros->Arg(0), Value{0.0f});
    for (const Inst& inst : B(0)->Instructions()) {
        EXPECT_NE(inst.GetOpcode(), Opcode::StoreBufferFormatF32);
        EXPECT_NE(inst.GetOpcode(), Opcode::StoreBufferU32);
    }
}

} // namespace resource_patching_test
} // namespace Shader::IR::Test
