// What a draw's permutation keys on, built from user data and descriptors placed in (fake) guest memory: which
// descriptor facts a permutation keys on, which it ignores, the format and swizzle remaps, vertex
// divisors and the tessellation constants.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../low_page.h"
#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "records_fixture.h"
#include "shader_recompiler/specialization.h"

namespace Shader {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using TestSupport::Dwords;
using TestSupport::SingleLoad;

/// Descriptors are not assignable (their bit fields are not): copied as bytes.
template <typename T>
void Set(T& dst, const T& src) {
    // The source is taken by const reference, so a temporary such as the result of MakeBuffer can
    // be passed directly.
    std::memcpy(static_cast<void*>(&dst), &src, sizeof(T));
}

/// One draw's descriptors for the fixture program.
struct Draw {
    AmdGpu::Buffer raw_buffer{};   // unformatted, user data 0-3
    AmdGpu::Buffer typed_buffer{}; // formatted, user data 4-7
    AmdGpu::Sampler sampler{};     // cube, user data 8-11
    AmdGpu::Image sampled{};       // flat 16-23
    AmdGpu::Image storage{};       // flat 24-31
};

// Builds a present buffer with an identity swizzle. The nonzero base and record count matter
// because the tests use a zeroed descriptor to stand for an absent one.
AmdGpu::Buffer MakeBuffer(u32 stride, DataFormat data, NumberFormat number) {
    AmdGpu::Buffer b{};
    b.base_address = 0x10000;
    b.num_records = 64;
    b.stride = stride;
    b.data_format = static_cast<u32>(data);
    b.num_format = static_cast<u32>(number);
    b.dst_sel_x = static_cast<u32>(CompSwizzle::Red);
    b.dst_sel_y = static_cast<u32>(CompSwizzle::Green);
    b.dst_sel_z = static_cast<u32>(CompSwizzle::Blue);
    b.dst_sel_w = static_cast<u32>(CompSwizzle::Alpha);
    return b;
}

// Builds a present image with an identity swizzle. The mip level fields stay zero, so the image
// has a single level and a plain storage binding counts as 1.
AmdGpu::Image MakeImage(ImageType type) {
    AmdGpu::Image image{};
    image.base_address = 0x100;
    image.data_format = static_cast<u32>(DataFormat::Format8_8_8_8);
    image.num_format = static_cast<u32>(NumberFormat::Unorm);
    image.width = 63;
    image.height = 63;
    image.type = type;
    image.dst_sel_x = static_cast<u32>(CompSwizzle::Red);
    image.dst_sel_y = static_cast<u32>(CompSwizzle::Green);
    image.dst_sel_z = static_cast<u32>(CompSwizzle::Blue);
    image.dst_sel_w = static_cast<u32>(CompSwizzle::Alpha);
    return image;
}

// The baseline that the tests edit. Both buffers and both images are present, so a test that wants
// one absent has to zero it explicitly.
Draw DefaultDraw() {
    Draw d{};
    Set(d.raw_buffer, MakeBuffer(16, DataFormat::Format32, NumberFormat::Float));
    Set(d.typed_buffer, MakeBuffer(4, DataFormat::Format8_8_8_8, NumberFormat::Unorm));
    // Filtering is on and the anisotropy is in range, which gives the cube sampler a nonzero
    // filter record. The rows that switch to point filtering or to a bad ratio need that to show a
    // difference.
    d.sampler.xy_mag_filter = AmdGpu::Filter::Bilinear;
    d.sampler.xy_min_filter = AmdGpu::Filter::Bilinear;
    d.sampler.max_aniso = AmdGpu::AnisoRatio::One;
    Set(d.sampled, MakeImage(ImageType::Color2D));
    Set(d.storage, MakeImage(ImageType::Color2D));
    return d;
}

/// A fragment program with two buffers (raw, typed), a sampled and a storage image and a cube
/// sampler; its descriptors come from the user data and the flat buffer behind it.
struct Program {
    // Both arrays are declared before `info` because members are initialized in declaration order
    // and `info` is built from them. They must also live as long as it does.
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 0x1234}};
    RuntimeInfo runtime{};

    // The order of the Add calls fixes the indices the tests use: buffers[0] is raw and buffers[1]
    // typed, images[0] is sampled and images[1] storage. The same order decides the bit positions
    // in the specialization's bitset.
    Program() {
        BufferResource raw{};
        raw.sharp_fetch = SingleLoad<AmdGpu::Buffer>(0);
        info.buffers.Add(raw);
        BufferResource typed{};
        typed.sharp_fetch = SingleLoad<AmdGpu::Buffer>(4);
        typed.is_formatted = true;
        info.buffers.Add(typed);
        ImageResource sampled{};
        sampled.sharp_fetch = SingleLoad<AmdGpu::Image>(16);
        info.images.Add(sampled);
        ImageResource storage{};
        storage.sharp_fetch = SingleLoad<AmdGpu::Image>(24);
        // Being written is what makes this a storage image: its swizzle becomes part of the key,
        // while the sampled image's is ignored.
        storage.is_written = true;
        info.images.Add(storage);
        SamplerResource sampler{};
        sampler.sharp_fetch = SingleLoad<AmdGpu::Sampler>(8);
        // Cube sampling brings the sampler's filter settings into the key, which the cube_filter
        // checks depend on.
        sampler.cube = CubeSampling::Face;
        info.samplers.Add(sampler);
    }

    /// Places the draw's descriptors and builds what its permutation keys on.
    StageSpecialization Specialize(const Draw& d, Backend::Bindings start = {}) {
        // Sends each dword to user data or to the flat buffer by its index. With 16 user data
        // dwords, the sampler at 8 lands in user data 8-11 and the storage image at 24 in flat
        // dwords 24-31.
        const auto put = [&](u32 at, const auto& dwords) {
            for (u32 i = 0; i < dwords.size(); ++i) {
                if (at + i < user_data.size()) {
                    user_data[at + i] = dwords[i];
                } else {
                    info.flattened_ud_buf[at + i] = dwords[i];
                }
            }
        };
        // The buffer must have its full size before `put` runs, because `put` indexes into it
        // without growing it. 32 dwords cover the 16 of user data and two images of 8 each.
        info.flattened_ud_buf.assign(32, 0);
        put(0, Dwords<AmdGpu::Buffer, 4>(d.raw_buffer));
        put(4, Dwords<AmdGpu::Buffer, 4>(d.typed_buffer));
        put(8, Dwords<AmdGpu::Sampler, 4>(d.sampler));
        put(16, Dwords<AmdGpu::Image, 8>(d.sampled));
        put(24, Dwords<AmdGpu::Image, 8>(d.storage));
        // The head of the flat buffer mirrors the user data, so this copy has to follow the last
        // `put`. Done earlier, it would carry the previous draw's buffers and sampler.
        std::copy(user_data.begin(), user_data.end(), info.flattened_ud_buf.begin());
        return StageSpecialization{info, runtime, Profile{}, start};
    }
};

// One row of the reuse table: `equal` is the result of comparing the stored specialization, on the
// left, with the current draw's.
struct EqualityCase {
    std::string name;
    std::function<void(Draw&)> change; // applied to the current draw only
    bool equal;
};

TEST(SpecializedStage, WhatADrawMayChangeAndStillReuseAPermutation) {
    const std::vector<EqualityCase> cases{
        {"identical draws", [](Draw&) {}, true},
        {"null raw buffer in the current draw is skipped", [](Draw& d) { Set(d.raw_buffer, AmdGpu::Buffer{}); }, true},
        {"raw buffer stride", [](Draw& d) { d.raw_buffer.stride = 32; }, false},
        {"raw buffer data format is ignored",
         [](Draw& d) { d.raw_buffer.data_format = static_cast<u32>(DataFormat::Format16_16); }, true},
        {"raw buffer swizzle is ignored", [](Draw& d) { d.raw_buffer.dst_sel_x = 0; }, true},
        {"raw buffer swizzle enable", [](Draw& d) { d.raw_buffer.swizzle_enable = 1; }, false},
        {"typed buffer data format",
         [](Draw& d) { d.typed_buffer.data_format = static_cast<u32>(DataFormat::Format16_16); }, false},
        {"typed buffer swizzle", [](Draw& d) { d.typed_buffer.dst_sel_x = static_cast<u32>(CompSwizzle::Blue); },
         false},
        {"typed buffer conversion",
         [](Draw& d) { d.typed_buffer.num_format = static_cast<u32>(NumberFormat::Uscaled); }, false},
        {"sampled 2D image swizzle is ignored",
         [](Draw& d) { d.sampled.dst_sel_x = static_cast<u32>(CompSwizzle::Blue); }, true},
        {"storage image swizzle", [](Draw& d) { d.storage.dst_sel_x = static_cast<u32>(CompSwizzle::Blue); },
         false},
        {"sampled image becomes a cube", [](Draw& d) { d.sampled.type = ImageType::Cube; }, false},
        {"sampled image sRGB", [](Draw& d) { d.sampled.num_format = static_cast<u32>(NumberFormat::Srgb); }, false},
        {"storage image sRGB is not recorded",
         [](Draw& d) { d.storage.num_format = static_cast<u32>(NumberFormat::Srgb); }, true},
        {"absent storage image is skipped", [](Draw& d) { Set(d.storage, AmdGpu::Image{}); }, true},
        {"sampler degamma", [](Draw& d) { d.sampler.force_degamma = 1; }, false},
        {"cube sampler turns point-filtered", [](Draw& d) { d.sampler.xy_min_filter = AmdGpu::Filter::Point; },
         false},
        {"cube sampler with out-of-range anisotropy filters nothing",
         [](Draw& d) { d.sampler.max_aniso = static_cast<AmdGpu::AnisoRatio>(5); }, false},
        {"sampler z clamp is ignored", [](Draw& d) { d.sampler.clamp_z = AmdGpu::ClampMode::Mirror; }, true},
    };
    // The comparison has a direction. A descriptor missing from the current draw is skipped and
    // still matches the stored entry, so the operands must stay in this order, and the opposite
    // case is not covered here.
    for (const EqualityCase& c : cases) {
        // Specialize leaves its descriptors in the Program, so each row gets a new one. Within a
        // row both draws share it, and by the time of the comparison its user data holds the
        // second draw.
        Program p;
        const StageSpecialization stored = p.Specialize(DefaultDraw());
        Draw current = DefaultDraw();
        c.change(current);
        const StageSpecialization now = p.Specialize(current);
        EXPECT_EQ(stored == now, c.equal) << c.name;
    }
}

TEST(SpecializedStage, EntriesFollowTheInfoAndAbsentOnesKeepTheirInitialValue) {
    Program p;
    Draw d = DefaultDraw();
    // With the raw buffer and the sampled image zeroed, the typed buffer (bit 1) and the storage
    // image (bit 3) remain, which gives the 0b1010 checked below.
    Set(d.raw_buffer, AmdGpu::Buffer{});
    Set(d.sampled, AmdGpu::Image{});
    const StageSpecialization s = p.Specialize(d);
    // The sizes use ASSERT so that the test stops before it indexes past a short list. Absent
    // resources still take up an entry, which keeps the indices in step with the Info.
    ASSERT_EQ(s.buffers.size(), 2u);
    ASSERT_EQ(s.images.size(), 2u);
    ASSERT_EQ(s.samplers.size(), 1u);
    // Bits: buffers 0-1, then images 2-3.
    EXPECT_EQ(s.bitset.to_ullong(), 0b1010u);
    EXPECT_EQ(s.buffers[0].stride, 0u);
    EXPECT_EQ(s.buffers[0].is_formatted, 0u);
    EXPECT_EQ(s.images[0].type, ImageType::Color2D);
    // Zero bindings marks the entry that was not filled in; the present single-level image below
    // records 1.
    EXPECT_EQ(s.images[0].num_bindings, 0u);
    EXPECT_EQ(s.images[1].num_bindings, 1u);
    EXPECT_TRUE(s.images[1].is_storage);
    // The identity comes from MakeImage, which selects red, green, blue and alpha in that order.
    EXPECT_EQ(s.images[1].dst_select, AmdGpu::IdentityMapping());
}

TEST(SpecializedStage, FormattedBufferRecordsTheRemappedFormatAndSwizzle) {
    Program p;
    Draw d = DefaultDraw();
    // This format is recorded as Format10_11_11, with the component order reversed. Red and blue
    // trade places in the swizzle to make up for it: red, green, blue, alpha goes in, and blue,
    // green, red, alpha comes out.
    Set(d.typed_buffer, MakeBuffer(4, DataFormat::Format11_11_10, NumberFormat::Float));
    d.raw_buffer.swizzle_enable = 1;
    d.raw_buffer.index_stride = 2;
    d.raw_buffer.element_size = 3;
    const StageSpecialization s = p.Specialize(d);
    const BufferSpecialization& typed = s.buffers[1];
    EXPECT_EQ(typed.data_format, static_cast<u32>(DataFormat::Format10_11_11));
    EXPECT_EQ(typed.num_format, static_cast<u32>(NumberFormat::Float));
    EXPECT_EQ(typed.is_formatted, 1u);
    EXPECT_EQ(typed.dst_select.r, CompSwizzle::Blue);
    EXPECT_EQ(typed.dst_select.g, CompSwizzle::Green);
    EXPECT_EQ(typed.dst_select.b, CompSwizzle::Red);
    EXPECT_EQ(typed.dst_select.a, CompSwizzle::Alpha);
    // The unformatted buffer keeps only its stride and swizzle bits.
    const BufferSpecialization& raw = s.buffers[0];
    EXPECT_EQ(raw.stride, 16u);
    // The descriptor does hold Format32 and a red selector. Both stay at their initial values in
    // the entry, so draws that differ in them can share a permutation.
    EXPECT_EQ(raw.data_format, 0u);
    EXPECT_EQ(raw.dst_select.r, CompSwizzle::Zero);
    EXPECT_EQ(raw.index_stride, 2u);
    EXPECT_EQ(raw.element_size, 3u);
}

TEST(SpecializedStage, CubeFilterIsZeroForOutOfRangeAnisotropy) {
    Program p;
    Draw d = DefaultDraw();
    // The minification filter alone is anisotropic; magnification stays bilinear from the default
    // draw.
    d.sampler.xy_min_filter = AmdGpu::Filter::AnisoLinear;
    d.sampler.max_aniso = AmdGpu::AnisoRatio::Sixteen; // 4: in range
    d.sampler.lod_bias = -300;                         // -1.17 levels: rounds up to -1
    const StageSpecialization in_range = p.Specialize(d);
    EXPECT_TRUE(in_range.samplers[0].cube_filter.seamless);
    EXPECT_TRUE(in_range.samplers[0].cube_filter.anisotropic);
    EXPECT_EQ(in_range.samplers[0].cube_filter.lod_bias, -1);
    // 5 is one past Sixteen. The result is a fully zero filter: the seamless flag and the bias go
    // too, although the filters and lod_bias have not changed.
    d.sampler.max_aniso = static_cast<AmdGpu::AnisoRatio>(5);
    const StageSpecialization out_of_range = p.Specialize(d);
    EXPECT_EQ(out_of_range.samplers[0].cube_filter, CubeFilter{});
}

TEST(SpecializedStage, DynamicIndexImagesBindEveryLevelAndArraysFoldWithoutIsArray) {
    Program p;
    // This mode gives each mip level a binding of its own, so the binding count depends on the
    // descriptor's level range.
    p.info.images[0].mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    Draw d = DefaultDraw();
    d.sampled.type = ImageType::Color2DArray;
    // Levels 2 to 6 inclusive give 6 - 2 + 1 = 5 bindings.
    d.sampled.base_level = 2;
    d.sampled.last_level = 6;
    const StageSpecialization s = p.Specialize(d);
    EXPECT_EQ(s.images[0].type, ImageType::Color2D) << "not an array resource";
    EXPECT_EQ(s.images[0].num_bindings, 5u);
    // A malformed T# whose last level lies below its base still binds one level.
    d.sampled.last_level = 1;
    // The same sum gives 1 - 2 + 1 = 0 here, and the count is held at one.
    EXPECT_EQ(p.Specialize(d).images[0].num_bindings, 1u);
}

TEST(SpecializedStage, ProgramsWithoutBindingsIgnoreTheStartCounters) {
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    // No resource is added to this Info, so there is nothing whose binding number could depend on
    // the counters it starts from.
    Info empty{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 0x99}};
    const RuntimeInfo runtime{};
    const StageSpecialization a{empty, runtime, Profile{}, Backend::Bindings{0, 0}};
    const StageSpecialization b{empty, runtime, Profile{}, Backend::Bindings{5, 3}};
    EXPECT_TRUE(a == b);
    Program p;
    // The draw is the same on both sides, so the start counters make the difference. Both calls
    // write the same descriptors into `p`, so it does not matter which operand is evaluated first.
    EXPECT_FALSE(p.Specialize(DefaultDraw(), {0, 0}) == p.Specialize(DefaultDraw(), {5, 3}));
    // An unfilled slot never matches, not even another unfilled one.
    EXPECT_FALSE(StageSpecialization{} == StageSpecialization{});
}

TEST(SpecializedStage, FMasksRecordTheirRawSize) {
    Program p;
    // The FMask reads from dword 16, the same slot as the sampled image, so the width and height
    // set on d.sampled below reach it.
    p.info.fmasks.Add(FMaskResource{16});
    Draw d = DefaultDraw();
    d.sampled.width = 127;
    d.sampled.height = 31;
    const StageSpecialization s = p.Specialize(d);
    ASSERT_EQ(s.fmasks.size(), 1u);
    // The pair holds the descriptor's fields exactly as written, with nothing added to them.
    EXPECT_EQ(s.fmasks[0], (FMaskSpecialization{127, 31}));
    EXPECT_TRUE(s.bitset.test(4)) << "after two buffers and two images";
    d.sampled.height = 32;
    EXPECT_FALSE(s == p.Specialize(d)) << "FMask sizes are always compared";
}

/// A vertex program whose fetch subroutine loads a Float Format8 attribute per vertex (v0), a
/// typed 16_16 Snorm one over step rate 0 (v1) and an untyped one per plain instance (v3).
struct VertexProgram {
    // All three loads take their descriptor from s[8:11], so a single table entry feeds three
    // attributes. Differences between their records come from the load instruction or the index
    // register.
    std::vector<u32> fetch{
        0xC0840300,             // s_load_dwordx4 s[8:11], s[2:3], 0x0
        0xBF8C007F,             // s_waitcnt lgkmcnt(0)
        0xE00C2000, 0x80020400, // buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        0xE8A92000, 0x80020C01, // tbuffer_load_format_xy v[12:13], v1, s[8:11], 0 [16_16, SNORM] idxen
        0xE00C2000, 0x80020803, // buffer_load_format_xyzw v[8:11], v3, s[8:11], 0 idxen
        0xBF8C0000,             // s_waitcnt 0
        0xBE802000,             // s_setpc_b64 s[0:1]
    };
    // The constructor stores the addresses of `fetch` and `table` in user data, so the object has
    // to stay where it was built.
    std::array<u32, 4> table{};
    AmdGpu::TestSupport::FakeGuestMemory memory;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 0x5678}};
    RuntimeInfo runtime{};

    VertexProgram() {
        // Initialize clears the record, so the step rates must be set after it. 7 and 9 differ so
        // that a divisor taken from the wrong rate is noticed.
        runtime.Initialize(HwStage::Vertex, SwStage::Vertex);
        runtime.sw.vs.step_rate_0 = 7;
        runtime.sw.vs.step_rate_1 = 9;
        AmdGpu::Buffer sharp = MakeBuffer(4, DataFormat::Format8, NumberFormat::Float);
        sharp.dst_sel_w = static_cast<u32>(CompSwizzle::Alpha);
        table = Dwords<AmdGpu::Buffer, 4>(sharp);
        // The sizes passed to Map are in bytes, hence four per instruction dword. Both ranges must
        // be mapped before a specialization is built from this program.
        memory.Map(fetch.data(), fetch.size() * 4);
        memory.Map(table.data(), sizeof(table));
        SetTable(reinterpret_cast<VAddr>(table.data()));
        const auto at = reinterpret_cast<VAddr>(fetch.data());
        // The 64-bit address is split with its low half first. It starts at dword 0 to agree with
        // fetch_shader_sgpr_base below.
        user_data[0] = static_cast<u32>(at);
        user_data[1] = static_cast<u32>(at >> 32);
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
    }
    // Fills the register pair s[2:3] from which the fetch code loads its descriptor. A test can
    // call it again to point the same program at another table.
    void SetTable(VAddr address) {
        user_data[2] = static_cast<u32>(address);
        user_data[3] = static_cast<u32>(address >> 32);
    }
};

TEST(SpecializedStage, VertexAttributesTakeDivisorsClassesAndSwizzles) {
    VertexProgram v;
    const StageSpecialization s{v.info, v.runtime, Profile{}, {}};
    EXPECT_GT(s.fetch_shader_data.size, 0u);
    ASSERT_EQ(s.vs_attribs.size(), 3u);
    // The divisors separate the three index registers: v0 steps per vertex and gives 0, v1 takes
    // step_rate_0 and gives 7, and v3 steps once per instance and gives 1.
    EXPECT_EQ(s.vs_attribs[0].divisor, 0u) << "per vertex";
    EXPECT_EQ(s.vs_attribs[1].divisor, 7u) << "instance_data 1: step rate 0";
    EXPECT_EQ(s.vs_attribs[2].divisor, 1u) << "instance_data 3";
    // Float Format8 reads as Uint; its Alpha selector becomes Red.
    EXPECT_EQ(s.vs_attribs[0].num_class, NumberClass::Uint);
    EXPECT_EQ(s.vs_attribs[0].dst_select.a, CompSwizzle::Red);
    // The typed load's own 16_16 Snorm replaces the descriptor's format.
    EXPECT_EQ(s.vs_attribs[1].num_class, NumberClass::Float);
    // The descriptor is the same one that gave Red for attribute 0. Here the format is no longer
    // Format8, so the alpha selector stays as it was.
    EXPECT_EQ(s.vs_attribs[1].dst_select.a, CompSwizzle::Alpha);

    // A table pointer of 0xFFFF or less: every attribute keeps its zero entry.
    v.SetTable(0xFFFF);
    const StageSpecialization no_table{v.info, v.runtime, Profile{}, {}};
    // The attribute count comes from the fetch code, which is still readable, so the list keeps
    // its three entries even without a table.
    ASSERT_EQ(no_table.vs_attribs.size(), 3u);
    for (const VsAttribSpecialization& a : no_table.vs_attribs) {
        EXPECT_EQ(a, VsAttribSpecialization{});
    }
    EXPECT_FALSE(s == no_table);
}

TEST(SpecializedStage, TessellationConstantsArePatchedIntoTheRuntimeInfo) {
    // base_address is a bit field that shares four dwords with the rest of the descriptor, so it
    // is narrower than a pointer. The constants are placed in a low page so that their address
    // fits.
    KqTest::LowPage page;
    ASSERT_NE(page.data, nullptr);
    auto& constants = *reinterpret_cast<TessellationDataConstantBuffer*>(page.data);
    // Three different values, so a constant that ends up in the wrong field is caught.
    constants.ls_stride = 48;
    constants.hs_cp_stride = 64;
    constants.hs_output_base = 1024;
    AmdGpu::TestSupport::FakeGuestMemory memory;
    memory.Map(&constants, sizeof(constants));
    AmdGpu::Buffer vsharp{};
    vsharp.base_address = reinterpret_cast<VAddr>(&constants);
    // The stride is left at zero, so the record count is a size in bytes.
    vsharp.num_records = sizeof(constants);

    for (const SwStage sw : {SwStage::TessellationControl, SwStage::TessellationEval}) {
        std::array<u32, ShaderParams::NumShaderUserData> user_data{};
        std::array<u32, 4> code{};
        const auto dw = Dwords<AmdGpu::Buffer, 4>(vsharp);
        // The descriptor takes user data 4-7, and tess_consts_dword_offset below must name the
        // same starting dword.
        std::copy(dw.begin(), dw.end(), user_data.begin() + 4);
        Info info{HwStage::Hull, sw, ShaderParams{user_data, code, 0x77}};
        info.tess_consts_dword_offset = 4;
        RuntimeInfo runtime{};
        runtime.Initialize(HwStage::Hull, sw);
        // The constants are expected in the specialization's own runtime_info, so the checks read
        // from `s` and not from the record passed in.
        const StageSpecialization s{info, runtime, Profile{}, {}};
        if (sw == SwStage::TessellationControl) {
            EXPECT_EQ(s.runtime_info.sw.tcs.hs_output_cp_stride, 64u);
            EXPECT_EQ(s.runtime_info.sw.tcs.ls_stride, 48u);
            EXPECT_EQ(s.runtime_info.sw.tcs.hs_output_base, 1024u);
        } else {
            // The evaluation stage is checked for the control point stride, the one value of the
            // three that this test expects in its record.
            EXPECT_EQ(s.runtime_info.sw.tes.hs_output_cp_stride, 64u);
        }
    }
}

} // namespace
} // namespace Shader
