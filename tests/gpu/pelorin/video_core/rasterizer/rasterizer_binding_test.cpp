// Binding a draw's resources on lavapipe, over synthetic shader records whose descriptors lie in
// their flat user data: binding numbers and push-data slots across stages, buffer offsets inside
// aligned bindings, partly mapped buffers, T# and S# checks, per-level image bindings, texture
// sets, and the draws and dispatches dropped beyond a capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "binding_fixture.h"

namespace rasterizer_binding_test {

using namespace BindingTest;
using Check = Vulkan::Rasterizer::TsharpCheck::Result;

// The fragment stage's two buffers take bindings 0 and 1. The vertex stage goes on from there with
// its buffer at 2, its image at 3 and its sampler at 4, so numbering does not restart per stage.
// The addresses end in 4, 8 and 12 bytes past a 64-byte boundary, which makes the three push-data
// slots tell the buffers apart.
TEST_F(BindingTables, StagesAreNumberedFragmentFirstBuffersImagesThenSamplers) {
    Stage fragment{SwStage::Fragment, 0xF1};
    fragment.Buffer(Vsharp(base + 0x1004, 4, 16), true).Buffer(Vsharp(base + 0x2008, 4, 16), true);
    Stage vertex{SwStage::Vertex, 0xE1};
    vertex.Buffer(Vsharp(base + 0x300C, 4, 16), true).Image(Tsharp(base + 0x10000)).Sampler(AmdGpu::Sampler{});

    ASSERT_TRUE(Bind(Graphics(fragment.info.get(), vertex.info.get())));
    ASSERT_EQ(writes.size(), 5u);
    const std::array types{vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eStorageBuffer,
                           vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eSampledImage,
                           vk::DescriptorType::eSampler};
    for (u32 i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].dstBinding, i);
        EXPECT_EQ(writes[i].descriptorCount, 1u);
        EXPECT_EQ(writes[i].descriptorType, types[i]) << "binding " << i;
    }
    // Each buffer's offset inside its aligned binding lands in its own slot, in binding order.
    EXPECT_EQ(push.buf_offsets[0], 4);
    EXPECT_EQ(push.buf_offsets[1], 8);
    EXPECT_EQ(push.buf_offsets[2], 12);
    // No fourth buffer exists, so its slot keeps 0.
    EXPECT_EQ(push.buf_offsets[3], 0);
    // Image views and samplers share this array in binding order: the view is entry 0 and the
    // sampler entry 1. The count of bound images checked below leaves the sampler out.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0].imageView);
    EXPECT_EQ(images[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_TRUE(images[1].sampler);
    EXPECT_EQ(num_bound_images, 1u);
    // Without an enabled viewport transform the push block starts 0, 0, 1, 1.
    EXPECT_EQ(push.xoffset, 0.0f);
    EXPECT_EQ(push.yoffset, 0.0f);
    EXPECT_EQ(push.xscale, 1.0f);
    EXPECT_EQ(push.yscale, 1.0f);
}

// A buffer is bound from the 64-byte boundary at or below its address, and the distance goes to
// the shader as push data. Offset 72 binds at 64 with 8 left over, 70 binds at 64 with 6, and 128
// needs no correction. Only 70 warns, because it is no multiple of 4.
TEST_F(BindingTables, AGuestBufferBindsAtTheAlignedOffsetBelowIt) {
    struct Case {
        u64 offset;
        u8 slot;
        bool warns;
    };
    for (const Case c : {Case{72, 8, false}, Case{70, 6, true}, Case{128, 0, false}}) {
        Stage compute{SwStage::Compute, 0xC0 + c.offset};
        compute.Buffer(Vsharp(base + 0x4000 + c.offset, 0, 256), true);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(Bind(Compute(compute.info.get()), true));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(push.buf_offsets[0], c.slot) << c.offset;
        EXPECT_EQ(buffers[0].offset % 64, 0u) << c.offset;
        // The range grows by the same distance. At offset 72 it is 256 + 8 = 264 bytes; with 256
        // alone the last 8 bytes of the guest buffer would lie outside the binding.
        EXPECT_EQ(buffers[0].range, 256u + c.slot) << c.offset;
        EXPECT_EQ(CountLines(log, "isn't dword aligned"), c.warns ? 1u : 0u) << log;
    }
}

TEST_F(BindingTables, APartlyMappedBufferBindsItsMappedLength) {
    Stage compute{SwStage::Compute, 0xC1};
    // The descriptor asks for 64 records of 4 bytes, 256 bytes in all, but begins 100 bytes before
    // the end of the mapping. Only those 100 bytes may be bound.
    compute.Buffer(Vsharp(base + MappedBytes - 100, 4, 64), true);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Bind(Compute(compute.info.get()), true));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(buffers.size(), 1u);
    // The clamped length counts from the guest address, so the alignment distance is still added
    // on top of it.
    EXPECT_EQ(buffers[0].range, 100u + push.buf_offsets[0]);
    EXPECT_EQ(CountLines(log, "Clamped size from 256 to 100 for stage 0xc1"), 1u) << log;
    EXPECT_EQ(CountLines(log, "<Error>"), 1u) << log;
}

TEST_F(BindingTables, AbsentBuffersBindTheNullDescriptor) {
    Stage vertex{SwStage::Vertex, 0xE2};
    // Three ways for a buffer to be absent: address 0, a valid address with zero records, and clip
    // planes while no plane is enabled. Each still takes its binding, so the numbers of later
    // resources do not move.
    vertex.Buffer(Vsharp(0, 16, 4)).Buffer(Vsharp(base, 16, 0)).Buffer({}, false, Shader::BufferType::ClipPlanes);
    regs().clipper_control.raw = 0;
    ASSERT_TRUE(Bind(Graphics(nullptr, vertex.info.get())));
    ASSERT_EQ(buffers.size(), 3u);
    for (const vk::DescriptorBufferInfo& info : buffers) {
        EXPECT_FALSE(info.buffer);
        // Vulkan requires the whole-size range when a descriptor's buffer handle is null.
        EXPECT_EQ(info.range, VK_WHOLE_SIZE);
    }
    // With a clip plane enabled the six planes are bound, 96 bytes.
    regs().clipper_control.raw = 1;
    ASSERT_TRUE(Bind(Graphics(nullptr, vertex.info.get())));
    EXPECT_TRUE(buffers[2].buffer);
    // Six planes of four floats make 6 * 16 = 96 bytes. The two guest buffers stay absent; only
    // the clip planes depend on the register.
    EXPECT_EQ(buffers[2].range, 96u);
}

// CheckTsharp first maps formats to the equivalents it can handle and only then judges the
// descriptor, so the formats it returns are the mapped ones. Unbound and rejected are different
// results: address 0 or data format 0 means nothing is bound and logs nothing, while a bad number
// format, an unnamed data format or an address of 2^40 is rejected with one log line.
TEST_F(BindingTables, TsharpsAreNormalisedThenUnboundRejectedOrValid) {
    struct Case {
        const char* what;
        u32 data_format;
        u32 num_format;
        VAddr address;
        Check result;
        u32 checked_data;
        u32 checked_num;
    };
    // Any non-zero address below 2^40 will do, since only the T# itself is passed to the check.
    constexpr VAddr At = 0x1000000;
    const Case cases[] = {
        {"11_11_10 is checked as 10_11_11", 7, 0, At, Check::Valid, 6, 0},
        {"5_5_5_1 as 1_5_5_5", 18, 0, At, Check::Valid, 17, 0},
        {"10_10_10_2 as 2_10_10_10", 8, 0, At, Check::Valid, 9, 0},
        {"unorm 32-bit as uint", 4, 0, At, Check::Valid, 4, 4},
        {"uscaled as uint", 10, 2, At, Check::Valid, 10, 4},
        {"sscaled as sint", 10, 3, At, Check::Valid, 10, 5},
        {"snorm-nz as sint", 10, 6, At, Check::Valid, 10, 5},
        {"float 8-bit as uint", 1, 7, At, Check::Valid, 1, 4},
        {"srgb BC4 as unorm", 38, 9, At, Check::Valid, 38, 0},
        {"ubnorm as unorm", 10, 10, At, Check::Valid, 10, 0},
        {"address 0", 10, 0, 0, Check::Unbound, 10, 0},
        {"invalid data format", 0, 0, At, Check::Unbound, 0, 0},
        {"number format 8", 10, 8, At, Check::Rejected, 10, 8},
        {"unnamed data format 15", 15, 0, At, Check::Rejected, 15, 0},
        {"unnamed data format 42", 42, 0, At, Check::Rejected, 42, 0},
        {"address at 2^40", 10, 0, u64{1} << 40, Check::Rejected, 10, 0},
    };
    for (const Case& c : cases) {
        // Starting from a valid T#, each row replaces only the formats and the address, so nothing
        // else can cause its result.
        AmdGpu::Image t = Tsharp(c.address);
        t.data_format = c.data_format;
        t.num_format = c.num_format;
        testing::internal::CaptureStderr();
        const auto check = Vulkan::Rasterizer::CheckTsharp(t);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(check.result, c.result) << c.what;
        EXPECT_EQ(check.data_format, c.checked_data) << c.what;
        EXPECT_EQ(check.num_format, c.checked_num) << c.what;
        EXPECT_EQ(CountLines(log, "Rejecting invalid T#"), c.result == Check::Rejected ? 1u : 0u) << c.what;
    }

    // A rejected T# binds a null view at its binding; the draw goes on.
    AmdGpu::Image rejected = Tsharp(base + 0x10000);
    rejected.num_format = 8;
    Stage fragment{SwStage::Fragment, 0xF2};
    fragment.Image(rejected).Image(Tsharp(base + 0x10000));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("data_format=10, num_format=8"), std::string::npos) << log;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_FALSE(images[0].imageView);
    // The null view goes with the general layout, while a real sampled image uses the read-only
    // layout.
    EXPECT_EQ(images[0].imageLayout, vk::ImageLayout::eGeneral);
    EXPECT_TRUE(images[1].imageView);
    EXPECT_EQ(writes[1].dstBinding, 1u);
}

// An S# is rejected for an anisotropy, filter mode or mip filter outside the values it accepts,
// and for a custom border colour when no border table is set. It is replaced by the sampler of an
// all-zero S#, so the draw still has something to bind. The accepted rows sit close to the
// rejected ones, such as anisotropy 4 next to 5.
TEST_F(BindingTables, AnInvalidSsharpBecomesTheAllZeroSampler) {
    struct Case {
        const char* what;
        u32 max_aniso;
        u32 filter_mode;
        u32 mip_filter;
        u32 border_color_type;
        bool rejected;
    };
    const Case cases[] = {
        {"anisotropy 5", 5, 0, 0, 0, true},       {"anisotropy 4", 4, 0, 1, 0, false},
        {"filter mode 3", 0, 3, 0, 0, true},      {"mip filter 3", 0, 0, 3, 0, true},
        {"custom border without a table", 0, 0, 0, 3, true}, {"opaque black border", 0, 0, 0, 1, false},
    };
    // A zero base means that there is no border colour table, which is what makes the custom
    // border row invalid.
    regs().ta_bc_base.raw = 0;
    vk::Sampler zero{};
    // The reference sampler comes from the same cache the draw uses, so a rejected S# can be
    // recognised by comparing handles.
    OnGpuThread([&] { zero = rasterizer->GetTextureCache().GetSampler(AmdGpu::Sampler{}, regs().ta_bc_base, false); });
    for (const Case& c : cases) {
        AmdGpu::Sampler s{};
        s.max_aniso = static_cast<AmdGpu::AnisoRatio>(c.max_aniso);
        s.filter_mode = static_cast<AmdGpu::FilterMode>(c.filter_mode);
        s.mip_filter = static_cast<AmdGpu::MipFilter>(c.mip_filter);
        s.border_color_type = static_cast<AmdGpu::BorderColor>(c.border_color_type);
        // The all-zero S# does not have this filter, so an accepted S# cannot end up equal to the
        // reference sampler by accident.
        s.xy_mag_filter = AmdGpu::Filter::Bilinear;
        Stage fragment{SwStage::Fragment, 0xF3};
        fragment.Sampler(s);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].sampler == zero, c.rejected) << c.what;
        EXPECT_EQ(CountLines(log, "Rejecting invalid S#"), c.rejected ? 1u : 0u) << c.what << log;
    }
}

// The sampler memo hands out the sampler the texture cache gave for an S# until the S# changes or
// the cache collects; an S# with a custom border colour, whose colour lies in guest memory, is
// looked up every time.
TEST_F(BindingTables, TheSamplerMemoHoldsForItsSsharpUntilTheCacheCollects) {
    auto& r = *rasterizer;
    const VAddr table = base + 0x90000;
    regs().ta_bc_base.raw = 0;
    // The register holds the table's address in units of 256 bytes, hence the shift by 8.
    regs().ta_bc_base.base_addr.Assign(table >> 8);
    AmdGpu::Sampler linear{};
    linear.xy_mag_filter = AmdGpu::Filter::Bilinear;
    linear.xy_min_filter = AmdGpu::Filter::Bilinear;
    const AmdGpu::Sampler nearest{};
    AmdGpu::Sampler custom = linear;
    custom.border_color_type = AmdGpu::BorderColor::Custom;
    // Overwrites the first colour of the table, four floats, directly in guest memory. The S# does
    // not change with it, so a memo that compared only the S# would hand out a stale sampler.
    const auto set_border = [&](float red) {
        const std::array<float, 4> color{red, 0.0f, 0.0f, 1.0f};
        std::memcpy(reinterpret_cast<void*>(table), color.data(), sizeof(color));
    };
    set_border(0.25f);

    // `change` runs just before the step's bind, and `hit` says whether that bind must be served
    // from the memo. `sharp` is a reference, so the samplers it names have to outlive the table.
    struct Step {
        const char* what;
        std::function<void()> change;
        const AmdGpu::Sampler& sharp;
        bool hit;
    };
    // The steps build on each other and cannot be reordered. Going back to the first S# is a hit,
    // so the memo keeps more than the last one. A collection empties it once, and the bind after
    // that fills it again.
    const Step steps[] = {
        {"first use", [] {}, linear, false},
        {"unchanged", [] {}, linear, true},
        {"another S#", [] {}, nearest, false},
        {"the first S# again", [] {}, linear, true},
        {"after a collection", [&] { OnGpuThread([&] { r.GetTextureCache().RunGarbageCollector(); }); }, linear, false},
        {"kept again", [] {}, linear, true},
        {"a custom border colour", [] {}, custom, false},
        {"the same custom border colour", [] {}, custom, false},
        {"its colour changed in guest memory", [&] { set_border(0.75f); }, custom, false},
    };
    std::vector<vk::Sampler> got;
    for (const Step& step : steps) {
        step.change();
        const u64 hits = r.sampler_memo_hits;
        Stage fragment{SwStage::Fragment, 0xF7};
        fragment.Sampler(step.sharp);
        ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr))) << step.what;
        ASSERT_EQ(images.size(), 1u) << step.what;
        EXPECT_EQ(r.sampler_memo_hits - hits, step.hit ? 1u : 0u) << step.what;
        // The cache is asked directly for the same S#, so a memo hit must give the very sampler a
        // lookup would.
        vk::Sampler expected{};
        OnGpuThread([&] { expected = r.GetTextureCache().GetSampler(step.sharp, regs().ta_bc_base, false); });
        EXPECT_EQ(images[0].sampler, expected) << step.what;
        got.push_back(images[0].sampler);
    }
    // Entries 6 and 7 are the two binds with the same border colour: looked up both times, yet the
    // same sampler. Entry 8 follows the change from 0.25 to 0.75.
    EXPECT_EQ(got[6], got[7]);
    EXPECT_NE(got[7], got[8]) << "the custom border colour's new value is another sampler";

    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptSamplerMemo);
    const u64 hits = r.sampler_memo_hits;
    // Two binds are needed, because with the memo on the second one would surely be a hit.
    for (int i = 0; i < 2; ++i) {
        Stage fragment{SwStage::Fragment, 0xF7};
        fragment.Sampler(linear);
        ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
    }
    EXPECT_EQ(r.sampler_memo_hits, hits) << "no memo while switched off";
}

TEST_F(BindingTables, ADynamicIndexImageIsOneWriteOfOneDescriptorPerLevel) {
    Stage fragment{SwStage::Fragment, 0xF4};
    // Base level 2 and last level 5 give 5 - 2 + 1 = 4 levels. They share one write that starts at
    // binding 0, so the sampler behind them must land at binding 4, not 1.
    fragment.Image(Tsharp(base + 0x20000, 2, 5), Mode::DynamicIndex).Sampler(AmdGpu::Sampler{});
    ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].dstBinding, 0u);
    EXPECT_EQ(writes[0].descriptorCount, 4u);
    EXPECT_EQ(writes[0].descriptorType, vk::DescriptorType::eSampledImage);
    EXPECT_EQ(writes[1].dstBinding, 4u) << "the four levels take four binding numbers";
    ASSERT_EQ(images.size(), 5u);
    // A set drops duplicates, so four entries prove that no level was bound through another
    // level's view.
    std::set<VkImageView> views;
    for (u32 m = 0; m < 4; ++m) {
        EXPECT_TRUE(images[m].imageView);
        views.insert(images[m].imageView);
    }
    EXPECT_EQ(views.size(), 4u) << "one view per level";

    // A last level below the base level is an invalid T#: one null binding.
    Stage inverted{SwStage::Fragment, 0xF5};
    // With the levels swapped the count would come out as 2 - 5 + 1 = -2. The image must fall back
    // to one null descriptor, which puts the sampler at binding 1.
    inverted.Image(Tsharp(base + 0x20000, 5, 2), Mode::DynamicIndex).Sampler(AmdGpu::Sampler{});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Bind(Graphics(inverted.info.get(), nullptr)));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].descriptorCount, 1u);
    EXPECT_EQ(writes[1].dstBinding, 1u);
    EXPECT_FALSE(images[0].imageView);
    EXPECT_EQ(CountLines(log, "last level 2 below base level 5"), 1u) << log;
}

// A set is reused while its key and everything it depends on stay the same, and each miss is
// counted under one reason. Reason 0 is no set for these hashes, 1 is a newly registered image, 2
// is a change to one of the set's own images, and 3 is a change of the scene targets. A miss
// rebuilds the set, so an unchanged step after it hits again.
TEST_F(BindingTables, ATextureSetHitsOnAnUnchangedStageAndMissesForTheRightReason) {
    // The sets themselves: the last draw's images are not replayed ahead of them.
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptTextureMemo);
    Stage built{SwStage::Fragment, 0xF6};
    const std::array sharps{Tsharp(base + 0x30000), Tsharp(base + 0x40000)};
    built.Image(sharps[0]).Image(sharps[1]);
    Vulkan::Program program{*built.info};
    const Shader::Info& info = program.info;
    std::array<u64, 2> hashes{Vulkan::Rasterizer::ImageHash(sharps[0], info.images[0]),
                              Vulkan::Rasterizer::ImageHash(sharps[1], info.images[1])};
    // The prepared draw holds plain pointers to the program, the T#s and the hashes. These locals
    // must stay alive, and a change to `hashes` is seen by the next bind without setting the draw
    // up again.
    Vulkan::PreparedDraw prepared;
    prepared.num_stages = 1;
    Vulkan::PreparedStage& stage = prepared.stages[0];
    stage.program = &program;
    stage.image_sharps = sharps.data();
    stage.image_hashes = hashes.data();
    stage.num_images = 2;

    struct Step {
        const char* what;
        std::function<void()> change;
        bool hit;
        int reason; // -1: none
    };
    auto& r = *rasterizer;
    const Step steps[] = {
        {"first use", [] {}, false, 0},
        {"unchanged", [] {}, true, -1},
        {"unchanged again", [] {}, true, -1},
        {"another image registered", [&] { RegisterImage(Tsharp(base + 0x80000), info.images[0]); },
         false, 1},
        {"refilled", [] {}, true, -1},
        {"an image's guest memory written", [&] { r.InvalidateMemory(base + 0x40000, 64, false); }, false, 2},
        {"refreshed", [] {}, true, -1},
        {"scene targets changed", [&] { ++r.GetSceneTargets().generation; }, false, 3},
        {"a T# changed",
         [&] {
             // Only the hash changes here, the T# array stays as it was. The miss therefore shows
             // that sets are found by hash.
             hashes[1] = Vulkan::Rasterizer::ImageHash(sharps[0], info.images[1]);
         },
         false, 0},
    };
    for (const Step& step : steps) {
        step.change();
        const u64 hits = r.texture_set_hits;
        const auto why = r.texture_set_why;
        ASSERT_TRUE(Bind(Graphics(&info, nullptr), false, &prepared)) << step.what;
        EXPECT_EQ(r.texture_set_hits - hits, step.hit ? 1u : 0u) << step.what;
        // Each counter is checked, not just the expected one, so a miss counted under two reasons
        // fails, and so does a hit that counts any.
        for (u32 reason = 0; reason < why.size(); ++reason) {
            EXPECT_EQ(r.texture_set_why[reason] - why[reason], static_cast<int>(reason) == step.reason ? 1u : 0u)
                << step.what << ", reason " << reason;
        }
        ASSERT_EQ(images.size(), 2u);
        EXPECT_TRUE(images[0].imageView) << step.what;
        EXPECT_TRUE(images[1].imageView) << step.what;
        EXPECT_EQ(num_bound_images, 2u) << step.what;
    }
}

// The last draw's images and samplers are replayed by a draw of the same stages and prepared
// descriptors, and by no draw after anything they read moved: each step binds what a draw with the
// replay switched off binds, and every image it binds is up to date.
TEST_F(BindingTables, TheLastDrawsTexturesAreReplayedOnlyWhileNothingTheyReadMoved) {
    Stage built{SwStage::Fragment, 0xF7};
    std::array sharps{Tsharp(base + 0x30000), Tsharp(base + 0x40000)};
    AmdGpu::Sampler ssharp{};
    built.Image(sharps[0]).Image(sharps[1]).Sampler(ssharp);
    Vulkan::Program program{*built.info};
    const Shader::Info& info = program.info;
    Stage other_built{SwStage::Fragment, 0xF8};
    other_built.Image(Tsharp(base + 0x50000));
    Vulkan::Program other_program{*other_built.info};
    std::array<u64, 2> hashes{Vulkan::Rasterizer::ImageHash(sharps[0], info.images[0]),
                              Vulkan::Rasterizer::ImageHash(sharps[1], info.images[1])};
    // The sampler descriptors need an array of their own, since the last draw's memo covers
    // samplers as well as images. A later step changes this S# in place.
    std::array<AmdGpu::Sampler, 1> ssharps{};
    Vulkan::PreparedDraw prepared;
    prepared.num_stages = 1;
    Vulkan::PreparedStage& stage = prepared.stages[0];
    stage.program = &program;
    stage.image_sharps = sharps.data();
    stage.image_hashes = hashes.data();
    stage.sampler_sharps = ssharps.data();
    stage.num_images = 2;
    stage.num_samplers = 1;

    auto& r = *rasterizer;
    // Binds the stage; the descriptors, and whether every bound image is up to date.
    const auto bind = [&](bool& up_to_date) {
        std::vector<vk::DescriptorImageInfo> bound;
        OnGpuThread([&] {
            r.bind_prepared = &prepared;
            EXPECT_TRUE(r.BindStages(Graphics(&info, nullptr), false, 0));
            r.bind_prepared = nullptr;
            bound.assign(r.image_infos.begin(), r.image_infos.end());
            // Requiring exactly two images makes a replay fail if it restores the descriptors but
            // does not list the images it bound.
            up_to_date = r.bound_images.size() == 2;
            for (const VideoCore::ImageId id : r.bound_images) {
                up_to_date = up_to_date && r.GetTextureCache().IsUpToDate(id);
            }
            r.ResetBindings(false);
        });
        return bound;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        bool replayed;
    };
    const Step steps[] = {
        {"first use", [] {}, false},
        {"unchanged", [] {}, true},
        {"unchanged again", [] {}, true},
        {"another stage bound in between",
         [&] {
             // This draw, its T# and its hash live only inside the step, so the whole bind has to
             // complete before the step returns. It takes the place of the remembered draw, and
             // the next bind of the main stage cannot replay.
             Vulkan::PreparedDraw other;
             other.num_stages = 1;
             const AmdGpu::Image other_sharp = Tsharp(base + 0x50000);
             const u64 other_hash = Vulkan::Rasterizer::ImageHash(other_sharp, other_program.info.images[0]);
             other.stages[0] = {.program = &other_program, .image_sharps = &other_sharp, .image_hashes = &other_hash,
                                .num_images = 1};
             OnGpuThread([&] {
                 r.bind_prepared = &other;
                 EXPECT_TRUE(r.BindStages(Graphics(&other_program.info, nullptr), false, 0));
                 r.bind_prepared = nullptr;
                 r.ResetBindings(false);
             });
         },
         false},
        {"unchanged after it", [] {}, true},
        {"a texture's guest memory written", [&] { r.InvalidateMemory(base + 0x40000, 64, false); }, false},
        {"unchanged after the upload", [] {}, true},
        {"another image registered", [&] { RegisterImage(Tsharp(base + 0x80000), info.images[0]); },
         false},
        {"scene targets changed", [&] { ++r.GetSceneTargets().generation; }, false},
        {"a T# changed",
         [&] {
             // The T# is overwritten in place because the prepared stage points at this array. The
             // hash has to follow it, or the prepared draw would pair the new texture with the key
             // of the old one.
             const AmdGpu::Image moved = Tsharp(base + 0x60000);
             std::memcpy(static_cast<void*>(&sharps[1]), &moved, sizeof(moved));
             hashes[1] = Vulkan::Rasterizer::ImageHash(sharps[1], info.images[1]);
         },
         false},
        {"an S# changed", [&] { ssharps[0].clamp_x.Assign(AmdGpu::ClampMode::ClampLastTexel); }, false},
        {"unchanged at the end", [] {}, true},
    };
    const u64 off = AmdGpu::ToggleBit(AmdGpu::OptTextureMemo);
    for (const Step& step : steps) {
        step.change();
        // Only the first bind of a step is counted: the difference is taken before the reference
        // bind runs.
        const u64 replays = r.texture_memo_hits;
        bool up_to_date = false;
        const std::vector<vk::DescriptorImageInfo> bound = bind(up_to_date);
        EXPECT_EQ(r.texture_memo_hits - replays, step.replayed ? 1u : 0u) << step.what;
        EXPECT_TRUE(up_to_date) << step.what;
        // The same draw with the replay off binds the same descriptors.
        runtime_disabled_optimizations |= off;
        bool reference_up_to_date = false;
        const std::vector<vk::DescriptorImageInfo> reference = bind(reference_up_to_date);
        runtime_disabled_optimizations &= ~off;
        ASSERT_EQ(bound.size(), 3u) << step.what;
        // Equal entries mean the same views, samplers and layouts, so a replay cannot differ from
        // a full bind unnoticed.
        EXPECT_EQ(bound, reference) << step.what;
        EXPECT_TRUE(bound[0].imageView && bound[1].imageView && bound[2].sampler) << step.what;
        // The reference bind kept the memo again: the next unchanged step replays it.
    }
}

// A texture set that samples a scene proxy lives as long as the proxies: once a new raster size
// drops them, the set misses for the scene (reason 3) and the image is bound natively, until it
// has a proxy of the new size.
TEST_F(BindingTables, ATextureSetSamplingAProxyMissesAfterANewRasterSize) {
    // A 960x540 target: with an even raster size it is proxied at half that size.
    AmdGpu::Image sharp = Tsharp(base);
    // A T# stores its width, height and pitch minus one, so 959 and 539 describe 960 x 540.
    sharp.width = 959;
    sharp.height = 539;
    sharp.pitch = 959;
    Stage built{SwStage::Fragment, 0xF9};
    built.Image(sharp);
    Vulkan::Program program{*built.info};
    const Shader::Info& info = program.info;
    u64 hash = Vulkan::Rasterizer::ImageHash(sharp, info.images[0]);
    Vulkan::PreparedDraw prepared;
    prepared.num_stages = 1;
    Vulkan::PreparedStage& stage = prepared.stages[0];
    stage.program = &program;
    stage.image_sharps = &sharp;
    stage.image_hashes = &hash;
    stage.num_images = 1;

    auto& r = *rasterizer;
    Vulkan::SceneTargets& scene = r.GetSceneTargets();
    VideoCore::ImageId id{};
    // The raster size is set before the image is looked up, and no proxy is asked for yet. The
    // first step can therefore only bind the image natively.
    OnGpuThread([&] {
        scene.SetSize({1280, 720});
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{sharp, info.images[0]},
                                                VideoCore::ImageViewInfo{sharp, info.images[0]}};
        id = r.GetTextureCache().FindImage(desc);
    });
    ASSERT_TRUE(id);
    // Whether the view bound last is one of the proxy's views.
    const auto bound_proxy = [&] {
        bool found = false;
        OnGpuThread([&] {
            const Vulkan::SceneTargets::Entry* entry = scene.Find(r.GetTextureCache().GetImage(id), 0);
            if (entry != nullptr) {
                for (const auto& [view_info, view] : entry->views) {
                    found |= *view == images[0].imageView;
                }
            }
        });
        return found;
    };

    struct Step {
        const char* what;
        std::function<void()> change;
        bool hit;
        int reason; // -1: none
        bool proxy;
    };
    // Getting a proxy counts as a change to the image itself, reason 2, while a new raster size
    // drops the proxies and counts as a scene change, reason 3. Without those misses the set would
    // go on sampling the native image, or a view of a proxy that was dropped.
    const Step steps[] = {
        {"first use", [] {}, false, 0, false},
        {"the image gets a proxy", [&] { OnGpuThread([&] { scene.Get(id, 0); }); }, false, 2, true},
        {"unchanged", [] {}, true, -1, true},
        {"a new raster size", [&] { OnGpuThread([&] { scene.SetSize({1600, 900}); }); }, false, 3, false},
        {"a proxy of the new size", [&] { OnGpuThread([&] { scene.Get(id, 0); }); }, false, 2, true},
        {"unchanged again", [] {}, true, -1, true},
    };
    for (const Step& step : steps) {
        step.change();
        const u64 hits = r.texture_set_hits;
        const auto why = r.texture_set_why;
        ASSERT_TRUE(Bind(Graphics(&info, nullptr), false, &prepared)) << step.what;
        EXPECT_EQ(r.texture_set_hits - hits, step.hit ? 1u : 0u) << step.what;
        for (u32 reason = 0; reason < why.size(); ++reason) {
            EXPECT_EQ(r.texture_set_why[reason] - why[reason], static_cast<int>(reason) == step.reason ? 1u : 0u)
                << step.what << ", reason " << reason;
        }
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0].imageView) << step.what;
        EXPECT_EQ(images[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal) << step.what;
        EXPECT_EQ(bound_proxy(), step.proxy) << step.what;
    }
    OnGpuThread([&] {
        const Vulkan::SceneTargets::Entry* entry = scene.Find(r.GetTextureCache().GetImage(id), 0);
        ASSERT_NE(entry, nullptr);
        // Half of the new raster size, 1600 x 900, is 800 x 450, so the entry is the proxy made
        // after the resize.
        EXPECT_EQ(entry->image.image_ci.extent, (vk::Extent3D{800, 450, 1}));
    });
}

// The capacities hold for all stages of a draw together: 50 + 7 = 57 buffers exceed 56, and 40 +
// 40 = 80 images exceed 64, though each stage fits alone. Bind returns false for a dropped draw.
TEST_F(BindingTables, ADrawBeyondACapacityIsDroppedWithOneLinePerPipeline) {
    Stage many_buffers{SwStage::Fragment, 0xF7};
    Stage few_buffers{SwStage::Vertex, 0xE7};
    for (u32 i = 0; i < 50; ++i) {
        many_buffers.Buffer(Vsharp(base + 0x1000, 4, 4));
    }
    for (u32 i = 0; i < 7; ++i) {
        few_buffers.Buffer(Vsharp(base + 0x1000, 4, 4));
    }
    Stage many_images{SwStage::Fragment, 0xF8};
    Stage more_images{SwStage::Vertex, 0xE8};
    for (u32 i = 0; i < 40; ++i) {
        many_images.Image(Tsharp(base + 0x50000));
        more_images.Image(Tsharp(base + 0x50000));
    }
    testing::internal::CaptureStderr();
    // Both draws are dropped twice, and the counts below still expect one line each, so a pipeline
    // that fails every frame does not flood the log.
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_FALSE(Bind(Graphics(many_buffers.info.get(), few_buffers.info.get()))) << "57 buffers";
        EXPECT_FALSE(Bind(Graphics(many_images.info.get(), more_images.info.get()))) << "80 images";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(log, "are dropped: more than 56 buffers"), 1u) << log;
    EXPECT_EQ(CountLines(log, "are dropped: more than 64 image"), 1u) << log;
    // Within the capacities the same stages bind.
    EXPECT_TRUE(Bind(Graphics(many_buffers.info.get(), nullptr)));
    EXPECT_TRUE(Bind(Graphics(many_images.info.get(), nullptr)));
    // All 40 descriptors name the same texture, so this counts bindings, not distinct images.
    EXPECT_EQ(num_bound_images, 40u);
}

// The size needed is the group count times the shared memory of one group, where one unit of
// `lds_dwords` stands for 512 bytes: two groups of one unit need 1024 bytes. The product has to be
// checked without wrapping. 511 units are 261632 bytes, and 0x10000 such groups need about 17 GB,
// more than 32 bits can hold; the third row overflows 64 bits as well.
TEST_F(BindingTables, SharedMemoryTheStreamBufferCannotHoldDropsTheDispatch) {
    Stage compute{SwStage::Compute, 0xC2};
    compute.Buffer({}, true, Shader::BufferType::SharedMemory);
    auto& cs = device->gpu->GetCsRegs();
    struct Case {
        const char* what;
        u32 lds_dwords;
        u32 x, y, z;
        bool bound;
        u64 size;
    };
    const Case cases[] = {
        {"two groups of 512 bytes", 1, 2, 1, 1, true, 1024},
        {"past 32 bits", 511, 0x10000, 1, 1, false, 0},
        {"past 64 bits", 511, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 0},
        {"no groups", 1, 0, 1, 1, true, VK_WHOLE_SIZE},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        cs.settings.lds_dwords.Assign(c.lds_dwords);
        cs.dim_x = c.x;
        cs.dim_y = c.y;
        cs.dim_z = c.z;
        EXPECT_EQ(Bind(Compute(compute.info.get()), true), c.bound) << c.what;
        // A dropped dispatch leaves no buffer to check. With zero groups the size is 0, and the
        // dispatch still binds, with the null descriptor's whole-size range.
        if (c.bound) {
            ASSERT_EQ(buffers.size(), 1u);
            EXPECT_EQ(buffers[0].range, c.size) << c.what;
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Two rows are dropped but only one line is logged, as both use the same stage.
    EXPECT_EQ(CountLines(log, "never fits in the stream buffer"), 1u) << log;
}

} // namespace rasterizer_binding_test
