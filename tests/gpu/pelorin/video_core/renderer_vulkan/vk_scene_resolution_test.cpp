// Scene proxies on lavapipe with synchronization validation, over the texture cache's own images:
// fills and resolves match nearest scaling computed here on the CPU (colour by blit, depth and
// stencil by blit, by the stencil-export draw and by the eight-bit draws), the coherence states
// follow native reads and writes, eligibility and sizes follow the raster size, and proxy
// allocation asks for memory in three steps before it gives up.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/pelorin/video_core/texture_cache/image_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

// Tests that drive scaled-down scene proxies through the texture cache's real image path. A test
// calls Start first, since images are built on the runtime made there, then uploads a known
// pattern, asks SceneTargets for a proxy, and touches the native image through the Runtime, whose
// transitions report back to SceneTargets and trigger resolves or staleness. Pictures come back
// through host buffers and are compared with the CPU scaling helpers, while printed lines count
// the copies made. The fixture owns the images and buffers until teardown, where outstanding work
// is finished, objects are released in order and validation errors fail the test.
extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace {

using ImageTest::ColorInfo;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using Vulkan::SceneTargets;
using Aspect = vk::ImageAspectFlagBits;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Reuses the colour description and changes just the depth flags. D32SfloatS8Uint is the one
// format marked as having stencil, so another combined format passed here would be described as
// depth alone.
ImageInfo DepthInfo(vk::Format format, u32 width, u32 height) {
    ImageInfo info = ColorInfo(format, width, height);
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint ? 1 : 0;
    return info;
}

/// The source index nearest filtering picks for destination index `d`.
u32 Nearest(u32 d, u32 dst, u32 src) {
    // Integer form of floor((d + 0.5) * src / dst), with both sides doubled to avoid the half.
    // Going from 1920 to 1280, d = 0, 1, 2 give 1920/2560 = 0, 5760/2560 = 2 and 9600/2560 = 3, so
    // source texel 1 is skipped.
    return static_cast<u32>((u64{d} * 2 + 1) * src / (u64{dst} * 2));
}

/// `values` (w x h) scaled to dw x dh by nearest filtering.
template <typename T>
std::vector<T> Scale(const std::vector<T>& values, u32 w, u32 h, u32 dw, u32 dh) {
    // Both pictures are row-major with no padding, so `values` must hold at least w * h elements.
    // The two axes are picked independently, as a nearest blit does.
    std::vector<T> out(std::size_t{dw} * dh);
    for (u32 y = 0; y < dh; ++y) {
        for (u32 x = 0; x < dw; ++x) {
            out[std::size_t{y} * dw + x] = values[std::size_t{Nearest(y, dh, h)} * w + Nearest(x, dw, w)];
        }
    }
    return out;
}

/// Where `got` (dw x dh) differs from nearest scaling of `src` (sw x sh), the first few texels;
/// empty when it does not. A destination centre that falls exactly on an edge between two source
/// texels is as near to either, and either is taken: the device's own rounding decides.
template <typename T>
std::string NearestMismatches(const std::vector<T>& got, const std::vector<T>& src, u32 sw, u32 sh, u32 dw, u32 dh) {
    // Gives the one or two source indices accepted for a destination index. From 1280 to 1920, d =
    // 1 gives scaled = 3840, and 3840 / 3840 is exactly 1 with no remainder, so both 1 and 0 are
    // accepted; d = 0 leaves a remainder and accepts just 0. The test for k > 0 keeps k - 1 from
    // wrapping.
    const auto candidates = [](u32 d, u32 dst, u32 src_size) {
        const u64 scaled = (u64{d} * 2 + 1) * src_size;
        const u32 k = static_cast<u32>(scaled / (u64{dst} * 2));
        const bool tie = scaled % (u64{dst} * 2) == 0 && k > 0;
        return std::pair{k, tie ? k - 1 : k};
    };
    // A picture of the wrong size is reported at once, because the loops below index `got` by dw
    // and dh and could read past its end.
    if (got.size() != std::size_t{dw} * dh) {
        return "size " + std::to_string(got.size());
    }
    std::string out;
    u32 wrong = 0;
    for (u32 y = 0; y < dh; ++y) {
        const auto [y0, y1] = candidates(y, dh, sh);
        for (u32 x = 0; x < dw; ++x) {
            const auto [x0, x1] = candidates(x, dw, sw);
            const T value = got[std::size_t{y} * dw + x];
            // A tie can occur on each axis separately, so up to four source texels are acceptable.
            // Without a tie both indices of the pair are equal and the same texel is just compared
            // again.
            bool found = false;
            for (const u32 sy : {y0, y1}) {
                for (const u32 sx : {x0, x1}) {
                    found |= value == src[std::size_t{sy} * sw + sx];
                }
            }
            // The increment runs for each mismatch, since it is skipped only when `found` is true,
            // while the comparison with 4 limits the listed coordinates. The total returned is
            // therefore complete even though the list is cut short.
            if (!found && wrong++ < 4) {
                out += "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
            }
        }
    }
    return wrong == 0 ? out : out + std::to_string(wrong) + " texels differ";
}

/// A texel value that differs between neighbours and between distant texels.
u32 Pattern(u32 x, u32 y) {
    // The low byte holds the low bits of x, the second those of y, and the third the bits above 8
    // of both, four bits each; alpha stays full. (1919, 1079) is (0x77F, 0x437) and gives
    // 0xFF47377F. Values are unique while both coordinates stay below 4096, so a texel fetched
    // from the wrong place shows up.
    return (x & 0xFF) | ((y & 0xFF) << 8) | (((x >> 8) | ((y >> 8) << 4)) << 16) | 0xFF000000u;
}

class SceneTargetsTest : public testing::Test {
protected:
    SceneTargetsTest()
        : instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1), -1),
                   true},
          validation{instance.GetInstance()} {
        // Settings inherited from the shell are cleared so that they can't change which path a
        // test takes. A test that wants one sets it again before calling Start.
        unsetenv("KQ_SCENE_STENCIL_BITS");
        unsetenv("KQ_VK_RECORD_THREAD");
    }
    // Submitted work is finished before anything it may refer to is destroyed. The scene and the
    // runtime were built on the scheduler, so it is released after both. It is null when a test
    // never called Start in this process, as in the parent of the death test, hence the checks.
    ~SceneTargetsTest() override {
        if (scheduler) {
            scheduler->Finish();
        }
        scene.reset();
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        views.reset();
        images.clear();
        buffers.clear();
        runtime.reset();
        if (scheduler) {
            scheduler->PopPendingOperations();
        }
        scheduler.reset();
        // This toggle word is global to the process, so a value left by one test would change the
        // eligibility results of the next one.
        runtime_disabled_optimizations.store(0);
        unsetenv("KQ_SCENE_STENCIL_BITS");
        // Checked after the objects are gone, so that errors raised by their destruction count
        // too. The lambda runs only when the expectation fails, as it sits on the streamed side of
        // the macro.
        EXPECT_EQ(instance.ValidationErrorCount(), 0u) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    // Kept apart from the constructor so that a test can set environment variables first and
    // choose whether the scheduler is threaded.
    void Start(bool threaded = false) {
        scheduler = std::make_unique<Vulkan::Scheduler>(instance, threaded);
        runtime = std::make_unique<Vulkan::Runtime>(instance, *scheduler);
        // The callback turns a slot and a unique id into an image. It gives null for an index out
        // of range, an empty slot, or a slot now occupied by an image with another uid; a uid of 0
        // accepts whatever image is there. It reads `images` at call time, so images made after
        // Start are found.
        scene = std::make_unique<SceneTargets>(instance, *scheduler, *runtime,
                                               [this](Common::SlotId id, u64 uid) -> Image* {
                                                   if (id.index >= images.size() || !images[id.index]) {
                                                       return nullptr;
                                                   }
                                                   Image& image = *images[id.index];
                                                   return uid == 0 || uid == image.image_uid ? &image : nullptr;
                                               });
        // Constructing SceneTargets has to hook it into the runtime. Without that link, native
        // transitions would not reach the proxies and the coherence tests would mean nothing.
        ASSERT_EQ(runtime->scene_targets, scene.get());
    }

    /// The image and its slot.
    std::pair<Image*, Common::SlotId> MakeImage(const ImageInfo& info) {
        // The id is the index the new image is about to take, so it must be computed before
        // emplace_back. Images are held by pointer, which keeps the returned Image* valid when the
        // vector grows.
        const Common::SlotId id{static_cast<u32>(images.size())};
        Image& image = *images.emplace_back(std::make_unique<Image>(instance, *runtime, *views, info));
        EXPECT_FALSE(image.allocation_failed);
        return {&image, id};
    }

    // Buffers are kept until teardown instead of being released by the caller, because recorded
    // commands may still use them after the helper has returned.
    Buffer& MakeBuffer(u64 size, MemoryType type) {
        return *buffers.emplace_back(std::make_unique<Buffer>(instance, 0, size, type, "scene targets test"));
    }

    // Covers one array layer from the level's origin. The row length and image height are left at
    // zero, which in Vulkan means tightly packed rows, matching the plain vectors used on the CPU
    // side. `offset` places a second aspect behind the first in the same buffer.
    static vk::BufferImageCopy Region(vk::ImageAspectFlags aspect, u32 level, u32 width, u32 height, u64 offset = 0) {
        return {.bufferOffset = offset,
                .imageSubresource = {aspect, level, 0, 1},
                .imageExtent = {width, height, 1}};
    }

    // The bytes are written and flushed before the copy is recorded. Nothing here waits for the
    // GPU, which is why the staging buffer must outlive the call. `bytes` itself may be freed on
    // return, as it has already been copied.
    void Upload(Image& image, const void* bytes, u64 size, std::span<const vk::BufferImageCopy> regions) {
        Buffer& staging = MakeBuffer(size, MemoryType::HostUncached);
        std::memcpy(staging.MappedData().data(), bytes, size);
        staging.Flush(0, size);
        runtime->UploadImage(image, staging, regions);
    }

    /// Downloads through the runtime: a native read.
    std::vector<u8> Download(Image& image, std::span<const vk::BufferImageCopy> regions, u64 size) {
        // The download's transition to a transfer source is what makes a dirty proxy resolve, so
        // this helper doubles as the native read in the tests. The buffer is read only after
        // Finish has waited and Invalidate has made the device's writes visible in cached memory.
        Buffer& out = MakeBuffer(size, MemoryType::HostCached);
        runtime->DownloadImage(image, out, regions);
        runtime->FlushBarriers();
        scheduler->Finish();
        out.Invalidate(0, size);
        return {out.MappedData().begin(), out.MappedData().begin() + size};
    }

    /// The proxy's texels of `aspect`, read by a copy of its own (not through the runtime).
    std::vector<u8> ReadProxy(SceneTargets::Entry& entry, vk::ImageAspectFlags aspect, u32 texel_size) {
        const vk::Extent3D extent = entry.image.image_ci.extent;
        const u64 size = u64{extent.width} * extent.height * texel_size;
        Buffer& out = MakeBuffer(size, MemoryType::HostCached);
        // The proxy is moved through SceneTargets' own transition so that its tracked layout stays
        // right for later use. For the combined format both aspects are named even when one is
        // read, since Vulkan requires a barrier on such an image to cover both unless separate
        // layouts are enabled.
        scene->Transition(entry, entry.image.image_ci.format == vk::Format::eD32SfloatS8Uint
                                     ? vk::ImageAspectFlags{Aspect::eDepth | Aspect::eStencil}
                                     : aspect,
                          Layout::eTransferSrcOptimal, Stage::eCopy, Access::eTransferRead);
        const vk::Image proxy = entry.image.image;
        const vk::Buffer handle = out.Handle();
        const vk::BufferImageCopy region = Region(aspect, 0, extent.width, extent.height);
        // Handles and the region are captured by value because a threaded scheduler can run the
        // lambda after these locals have changed or gone.
        scheduler->Record([proxy, handle, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(proxy, Layout::eTransferSrcOptimal, handle, region);
            // Waiting for the GPU to finish does not by itself make transfer writes visible to the
            // host; this barrier does, and the invalidate after Finish completes the path for
            // cached memory.
            const vk::MemoryBarrier2 to_host{.srcStageMask = Stage::eCopy, .srcAccessMask = Access::eTransferWrite,
                                             .dstStageMask = Stage::eHost, .dstAccessMask = Access::eHostRead};
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        scheduler->Finish();
        out.Invalidate(0, size);
        return {out.MappedData().begin(), out.MappedData().begin() + size};
    }

    /// Renders into the proxy the way a reduced pass does: clears `rect` to `value` over what it held.
    void DrawIntoProxy(const SceneTargets::Target& target, vk::Extent2D extent, vk::Rect2D rect, u32 value) {
        // The render area spans the whole proxy while the clear touches just `rect`. Texels
        // outside the rectangle must therefore survive the pass, which shows that the earlier fill
        // is loaded and not discarded.
        Vulkan::RenderState state{};
        state.width = static_cast<u16>(extent.width);
        state.height = static_cast<u16>(extent.height);
        state.num_layers = 1;
        state.num_color_attachments = 1;
        state.color_attachments[0].image_view = target.view;
        state.color_attachments[0].image_layout = target.layout;
        scheduler->BeginRendering(state);
        vk::ClearValue clear{};
        // Unpacks the colour from red in the low byte to alpha in the high byte. Dividing by 255
        // makes an 8-bit unorm target store the same byte again: 0xFF00FF00 becomes (0, 1, 0, 1).
        // The temporary array lives until the end of the full expression, so its pointer is valid
        // during the copy.
        std::memcpy(clear.color.float32.data(), std::array<float, 4>{(value & 0xFF) / 255.0f,
                                                                      ((value >> 8) & 0xFF) / 255.0f,
                                                                      ((value >> 16) & 0xFF) / 255.0f,
                                                                      (value >> 24) / 255.0f}.data(),
                    16);
        scheduler->Record([clear, rect](vk::CommandBuffer cmdbuf) {
            const vk::ClearAttachment attachment{.aspectMask = Aspect::eColor, .colorAttachment = 0,
                                                 .clearValue = clear};
            const vk::ClearRect clear_rect{.rect = rect, .baseArrayLayer = 0, .layerCount = 1};
            cmdbuf.clearAttachments(attachment, clear_rect);
        });
        // clearAttachments is valid only inside a rendering, whereas blits and image copies must
        // be outside one, so the pass is closed before the caller triggers a resolve.
        scheduler->EndRendering();
    }

    // Copies the bytes so that no u32 is read through a misaligned or aliased pointer. Trailing
    // bytes that don't fill a word are dropped.
    static std::vector<u32> Words(const std::vector<u8>& bytes) {
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    /// Counts of `text` in what was printed since `CaptureStdout`.
    static int Count(const std::string& output, const std::string& text) {
        int count = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Declared first so that it is destroyed last, after the device objects made from it. It must
    // also precede `validation`, which is constructed from its handle.
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::unique_ptr<Image>> images;
    std::unique_ptr<Common::SlotVector<VideoCore::ImageView>> views =
        std::make_unique<Common::SlotVector<VideoCore::ImageView>>(4);
    std::unique_ptr<SceneTargets> scene;
};

// Describes a range of `levels` mips over a single layer. Proxies are kept per level, so a view of
// more than one level can't be served by one of them.
VideoCore::ImageViewInfo ViewOf(vk::Format format, u16 level = 0, u16 levels = 1) {
    VideoCore::ImageViewInfo info{};
    info.format = format;
    info.range.base.level = level;
    info.range.extent = {levels, 1};
    return info;
}

// The parameter goes straight to Start and selects direct or threaded recording. Both runs must
// give the same picture and the same number of copies.
class SceneColourTest : public SceneTargetsTest, public testing::WithParamInterface<bool> {};

TEST_P(SceneColourTest, FillAndResolveScaleByNearestTexels) {
    Start(GetParam());
    auto [image, id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    std::vector<u32> native(1920 * 1080);
    for (u32 y = 0; y < 1080; ++y) {
        for (u32 x = 0; x < 1920; ++x) {
            native[y * 1920 + x] = Pattern(x, y);
        }
    }
    const vk::BufferImageCopy whole = Region(Aspect::eColor, 0, 1920, 1080);
    Upload(*image, native.data(), native.size() * 4, {&whole, 1});
    // Eligibility already holds before SetSize is called, while the raster size is still the full
    // 1920x1080.
    ASSERT_TRUE(scene->Eligible(*image));
    ASSERT_TRUE(scene->EligibleScene(*image));
    // Capture starts before SetSize because the resolution line is printed without `debug`. The
    // fill and resolve lines need that flag, which is turned on just afterwards.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    scene->debug = true;

    // A reduced pass starts: the stale proxy is filled before it is handed out.
    const SceneTargets::Target target = scene->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(target.layout, Layout::eColorAttachmentOptimal);
    SceneTargets::Entry* entry = scene->Find(*image, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image.image_ci.extent, (vk::Extent3D{1280, 720, 1}));
    // Handing out an attachment marks the proxy dirty at once, before anything is drawn, because
    // the caller is about to write it. The fill has run by then, so it is valid as well.
    EXPECT_TRUE(entry->state.valid && entry->state.dirty);
    EXPECT_TRUE(image->scene_proxy);
    EXPECT_TRUE(scene->tracked.contains(image->image_uid));
    const vk::Rect2D drawn{{100, 50}, {300, 200}};
    DrawIntoProxy(target, {1280, 720}, drawn, 0xFF00FF00u);

    // Rebuilds the expected proxy in the order the GPU worked: the reduced native picture first,
    // then the drawn rectangle over x 100 to 399 and y 50 to 249.
    std::vector<u32> proxy = Scale(native, 1920, 1080, 1280, 720);
    for (u32 y = drawn.offset.y; y < drawn.offset.y + drawn.extent.height; ++y) {
        for (u32 x = drawn.offset.x; x < drawn.offset.x + drawn.extent.width; ++x) {
            proxy[y * 1280 + x] = 0xFF00FF00u;
        }
    }
    // A native read resolves the proxy first and leaves it valid.
    const std::vector<u32> back = Words(Download(*image, {&whole, 1}, native.size() * 4));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(output, "Scene resolution: raster 1280x720, half-resolution targets 640x360, UI 1920x1080 (live)\n"),
              1);
    EXPECT_EQ(Count(output, "Scene fill: R8G8B8A8Unorm 1920x1080 level 0\n"), 1) << output;
    EXPECT_EQ(Count(output, "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n"), 1) << output;
    // The comparison is with the proxy picture, not the uploaded one: a third of the rows and
    // columns were lost in the reduction, and the drawn rectangle must have reached the native
    // image.
    EXPECT_EQ(NearestMismatches(back, proxy, 1280, 720, 1920, 1080), "");
    EXPECT_TRUE(entry->state.valid);
    EXPECT_FALSE(entry->state.dirty);
    EXPECT_TRUE(scene->ProxyCurrent(*image, 0, 1));

    // The fill itself, read from the proxy.
    scene->debug = false;
    const std::vector<u32> filled = Words(ReadProxy(*entry, Aspect::eColor, 4));
    // Plain equality is enough in this direction. A destination centre lies at (2d + 1) * 3 / 4
    // source texels, which is never a whole number, so there are no ties for the device to round
    // its own way.
    EXPECT_EQ(filled, proxy);
}

INSTANTIATE_TEST_SUITE_P(Recording, SceneColourTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Threaded" : "Direct"; });

TEST_F(SceneTargetsTest, AMipLevelCopiesBetweenItsOwnSizes) {
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    auto [image, id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540, 3));
    ASSERT_TRUE(scene->Eligible(*image));
    std::vector<u32> level2(240 * 135);
    for (u32 y = 0; y < 135; ++y) {
        for (u32 x = 0; x < 240; ++x) {
            level2[y * 240 + x] = Pattern(x * 3 + 1, y * 5 + 2);
        }
    }
    // Only level 2 gets contents, so a fill that read another level would not match the expected
    // picture.
    const vk::BufferImageCopy region = Region(Aspect::eColor, 2, 240, 135);
    Upload(*image, level2.data(), level2.size() * 4, {&region, 1});
    // The half-resolution size is 640x360, and two levels down that is 160x90. The native level is
    // 240x135, so the ratio is 1.5 as at level 0.
    EXPECT_EQ(scene->ProxySize(*image, 2), (SceneTargets::Size{160, 90}));
    const SceneTargets::Target target = scene->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm, 2));
    SceneTargets::Entry* entry = scene->Find(*image, 2);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image.image_ci.extent, (vk::Extent3D{160, 90, 1}));
    // An entry belongs to one level of one image: asking for level 2 must not create or fill a
    // proxy for level 0.
    EXPECT_EQ(scene->Find(*image, 0), nullptr);
    DrawIntoProxy(target, {160, 90}, {{10, 10}, {20, 30}}, 0xFF0000FFu);
    std::vector<u32> proxy = Scale(level2, 240, 135, 160, 90);
    for (u32 y = 10; y < 40; ++y) {
        for (u32 x = 10; x < 30; ++x) {
            proxy[y * 160 + x] = 0xFF0000FFu;
        }
    }
    const std::vector<u32> back = Words(Download(*image, {&region, 1}, level2.size() * 4));
    EXPECT_EQ(NearestMismatches(back, proxy, 160, 90, 240, 135), "");
}

// One route by which depth can be copied. `stencil_bits` is applied through the environment before
// Start, `unblittable` through the feature table afterwards.
struct DepthCase {
    const char* name;
    vk::Format format;
    bool stencil_bits;
    bool unblittable; // the format is made to look unblittable: the stencil-export draw
    const char* fragment; // the resampling program expected, or null for the blit
};

class SceneDepthTest : public SceneTargetsTest, public testing::WithParamInterface<DepthCase> {};

TEST_P(SceneDepthTest, DepthAndStencilRoundTripAsNearestPredicts) {
    const DepthCase& c = GetParam();
    if (c.stencil_bits) {
        // Must come before Start, where SceneTargets is constructed and takes up the setting; the
        // check of `force_stencil_bits` below confirms it. The fixture's destructor clears the
        // variable again.
        setenv("KQ_SCENE_STENCIL_BITS", "1", 1);
    }
    Start();
    ASSERT_TRUE(instance.IsShaderStencilExportSupported());
    EXPECT_EQ(scene->force_stencil_bits, c.stencil_bits);
    if (c.unblittable) {
        // Removes just the blit bits. The sampling and attachment bits stay, which keeps the
        // format eligible and leaves the draw as the way to copy it.
        scene->SetFeaturesForTest(c.format, scene->Features(c.format) & ~(vk::FormatFeatureFlagBits::eBlitSrc |
                                                                          vk::FormatFeatureFlagBits::eBlitDst));
    }
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    constexpr u32 W = 960;
    constexpr u32 H = 540;
    auto [image, id] = MakeImage(DepthInfo(c.format, W, H));
    const bool stencil = c.format == vk::Format::eD32SfloatS8Uint;
    ASSERT_TRUE(scene->Eligible(*image));
    EXPECT_EQ(scene->ShaderResampled(*image), c.fragment != nullptr);
    std::vector<float> depth(W * H);
    std::vector<u8> stencil_values(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // Depth runs from 0 to just under 1 in steps of 1/518400. That is far coarser than
            // float precision, so each texel has its own value and a misplaced one can't pass.
            // Stencil wraps within eight bits but still differs between direct neighbours.
            depth[y * W + x] = static_cast<float>(y * W + x) / (W * H);
            stencil_values[y * W + x] = static_cast<u8>((x * 7) ^ (y * 13));
        }
    }
    // Five bytes per texel: a plane of 32-bit depth, then a plane of stencil starting at W * H * 4
    // = 2073600. Vulkan copies the aspects of a combined image separately, so each gets its own
    // region; without stencil, only the first plane is uploaded.
    std::vector<u8> bytes(W * H * 5);
    std::memcpy(bytes.data(), depth.data(), W * H * 4);
    std::memcpy(bytes.data() + W * H * 4, stencil_values.data(), W * H);
    std::vector<vk::BufferImageCopy> regions{Region(Aspect::eDepth, 0, W, H)};
    if (stencil) {
        regions.push_back(Region(Aspect::eStencil, 0, W, H, W * H * 4));
    }
    Upload(*image, bytes.data(), stencil ? bytes.size() : W * H * 4, regions);

    // Called for its effect: it fills the proxy and marks it dirty, so the download below has to
    // resolve although nothing was drawn.
    scene->Attachment(id, ViewOf(c.format));
    SceneTargets::Entry* entry = scene->Find(*image, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image.image_ci.extent, (vk::Extent3D{640, 360, 1}));
    // Nothing drawn: the resolve brings the filled picture back.
    const std::vector<u8> back = Download(*image, regions, stencil ? bytes.size() : W * H * 4);
    std::vector<float> back_depth(W * H);
    std::memcpy(back_depth.data(), back.data(), W * H * 4);
    // Scaling 960 to 640 and back loses texels, so the reference is the reduced picture and not
    // the original. Exact float comparison works because nearest copies pass depth values through
    // unchanged.
    EXPECT_EQ(NearestMismatches(back_depth, Scale(depth, W, H, 640, 360), 640, 360, W, H), "");
    if (stencil) {
        const std::vector<u8> back_stencil(back.begin() + W * H * 4, back.end());
        EXPECT_EQ(NearestMismatches(back_stencil, Scale(stencil_values, W, H, 640, 360), 640, 360, W, H), "");
    }
    // The proxy holds the reduced picture.
    std::vector<float> proxy_depth(640 * 360);
    const std::vector<u8> proxy_bytes = ReadProxy(*entry, Aspect::eDepth, 4);
    std::memcpy(proxy_depth.data(), proxy_bytes.data(), proxy_bytes.size());
    // Read after the round trip, which shows that the resolve left the proxy intact. Its stencil
    // is not read directly; it is checked through the native image above.
    EXPECT_EQ(proxy_depth, Scale(depth, W, H, 640, 360));
}

// The last row leaves the format blittable but still expects a draw, so bits mode must take
// precedence over the blit. The two rows before it reach a draw by losing the blit features.
INSTANTIATE_TEST_SUITE_P(
    Paths, SceneDepthTest,
    testing::Values(DepthCase{"D32Blit", vk::Format::eD32Sfloat, false, false, nullptr},
                    DepthCase{"D32S8Blit", vk::Format::eD32SfloatS8Uint, false, false, nullptr},
                    DepthCase{"D32Draw", vk::Format::eD32Sfloat, false, true, "depth"},
                    DepthCase{"D32S8StencilExport", vk::Format::eD32SfloatS8Uint, false, true, "export"},
                    DepthCase{"D32S8StencilBits", vk::Format::eD32SfloatS8Uint, true, false, "bits"}),
    [](const testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// The copy by draw records its own pipeline and dynamic state behind the scheduler's back. If the
// cached state stayed clean, the next draw would skip setting its viewport, scissor or depth test
// and would run with the values of the copy.
TEST_F(SceneTargetsTest, AShaderCopyLeavesEveryDynamicStateDirty) {
    Start();
    scene->SetFeaturesForTest(vk::Format::eD32Sfloat,
                              scene->Features(vk::Format::eD32Sfloat) &
                                  ~(vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst));
    auto [image, id] = MakeImage(DepthInfo(vk::Format::eD32Sfloat, 1920, 1080));
    ASSERT_TRUE(scene->ShaderResampled(*image));
    Vulkan::DynamicState& state = scheduler->GetDynamicState();
    // Committing with a callback that does nothing clears the dirty bits without recording a
    // command. The asserts below then check a sample of them, since the final loop would prove
    // nothing if the bits had been dirty from the start.
    state.CommitWith(true, true, true, [](auto&&) {});
    using Bit = Vulkan::DynamicState::Bit;
    for (const Bit bit : {Bit::DirtyViewports, Bit::DirtyScissors, Bit::DirtyDepthTestEnabled, Bit::DirtyCullMode}) {
        ASSERT_FALSE(state.IsDirty(bit)) << "bit " << bit;
    }
    // The image has no proxy yet, so this creates one and fills it with the draw. The raster size
    // is still the full one, which shows that the fill happens even at equal sizes.
    scene->Get(id, 0);
    // Runs over the whole bit range instead of a list, so a dynamic state added later is covered
    // without changing this test.
    for (u32 bit = 0; bit < Vulkan::DynamicState::NumBits; ++bit) {
        EXPECT_TRUE(state.IsDirty(static_cast<Vulkan::DynamicState::Bit>(bit))) << "bit " << bit;
    }
}

TEST_F(SceneTargetsTest, CoherenceFollowsProxyAndNativeAccesses) {
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    auto [image, id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    const VideoCore::ImageViewInfo view = ViewOf(vk::Format::eR8G8B8A8Unorm);
    // Looks the entry up on each call, so it reports the present state and can also show that no
    // entry was created.
    const auto state = [&] {
        const SceneTargets::Entry* entry = scene->Find(*image, 0);
        return entry == nullptr ? std::string{"none"}
                                : std::string{entry->state.valid ? "valid" : "stale"} +
                                      (entry->state.dirty ? " dirty" : "");
    };
    // Without a proxy nothing is redirected and native accesses pass straight through.
    EXPECT_FALSE(scene->SampleProxy(*image, view).has_value());
    // A native access to an image without a proxy must not create one, or ordinary textures would
    // start costing memory.
    runtime->Transit(*image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader, Access::eShaderRead);
    EXPECT_EQ(state(), "none");

    testing::internal::CaptureStdout();
    scene->debug = true;
    scene->Attachment(id, view);
    EXPECT_EQ(state(), "valid dirty");
    EXPECT_TRUE(scene->ProxyCurrent(*image, 0, 1));
    // The image has a single level, so a range of two levels can't be wholly current. A view over
    // such a range is refused in the same way and stays on the native image.
    EXPECT_FALSE(scene->ProxyCurrent(*image, 0, 2));
    EXPECT_FALSE(scene->SampleProxy(*image, ViewOf(vk::Format::eR8G8B8A8Unorm, 0, 2)).has_value());
    // While a copy runs the runtime's own transitions are not reported back.
    scene->copying = true;
    scene->NativeAccess(*image, Access::eTransferWrite);
    EXPECT_EQ(state(), "valid dirty");
    // While `copying` is set a valid proxy is not reported as current either, so the flag affects
    // queries as well as the handling of native accesses.
    EXPECT_FALSE(scene->ProxyCurrent(*image, 0, 1));
    scene->copying = false;
    // A native read resolves; the proxy stays valid and is sampled.
    runtime->Transit(*image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader, Access::eShaderRead);
    runtime->FlushBarriers();
    EXPECT_EQ(state(), "valid");
    const auto sampled = scene->SampleProxy(*image, view);
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(sampled->layout, Layout::eShaderReadOnlyOptimal);
    EXPECT_EQ(sampled->image, scene->Find(*image, 0)->image.image);
    EXPECT_EQ(scene->PrepareSample(*image, 0), Layout::eShaderReadOnlyOptimal);
    // A native read of a current proxy copies nothing; a native write leaves it stale.
    runtime->Transit(*image, Layout::eTransferSrcOptimal, Stage::eTransfer, Access::eTransferRead);
    EXPECT_EQ(state(), "valid");
    // The proxy was clean, so this write makes it stale without a resolve. It therefore adds
    // nothing to the resolve count checked at the end.
    runtime->Transit(*image, Layout::eTransferDstOptimal, Stage::eTransfer, Access::eTransferWrite);
    runtime->FlushBarriers();
    EXPECT_EQ(state(), "stale");
    EXPECT_FALSE(scene->SampleProxy(*image, view).has_value());
    EXPECT_FALSE(scene->ProxyCurrent(*image, 0, 1));
    // The next use refills: through Read, then (after another write) through Attachment.
    const SceneTargets::Target read = scene->Read(id, view, Stage::eComputeShader, Access::eShaderRead);
    EXPECT_EQ(read.layout, Layout::eGeneral);
    EXPECT_EQ(state(), "valid");
    runtime->Transit(*image, Layout::eGeneral, Stage::eComputeShader, Access::eShaderWrite);
    runtime->FlushBarriers();
    EXPECT_EQ(state(), "stale");
    scene->Attachment(id, view);
    EXPECT_EQ(state(), "valid dirty");
    // A dirty proxy written natively is resolved first, then stale.
    runtime->Transit(*image, Layout::eTransferDstOptimal, Stage::eTransfer, Access::eTransferWrite);
    runtime->FlushBarriers();
    EXPECT_EQ(state(), "stale");
    scene->ResolveAll(); // nothing dirty: nothing copied
    scheduler->Finish();
    const std::string output = testing::internal::GetCapturedStdout();
    // The three fills come from the first Attachment, from Read and from the last Attachment. The
    // two resolves come from the native shader read of a dirty proxy and from the native write to
    // a dirty one.
    EXPECT_EQ(Count(output, "Scene fill:"), 3) << output;
    EXPECT_EQ(Count(output, "Scene resolve:"), 2) << output;

    // Depth images are always sampled natively.
    auto [depth, depth_id] = MakeImage(DepthInfo(vk::Format::eD32Sfloat, 1920, 1080));
    scene->debug = false;
    scene->Attachment(depth_id, ViewOf(vk::Format::eD32Sfloat));
    // The proxy has just been filled, so it is refused here for being depth and not for being
    // stale. ResolveAll must still write it back, as native sampling relies on that.
    EXPECT_FALSE(scene->ProxyCurrent(*depth, 0, 1));
    EXPECT_FALSE(scene->SampleProxy(*depth, ViewOf(vk::Format::eD32Sfloat)).has_value());
    scene->ResolveAll();
    EXPECT_FALSE(scene->Find(*depth, 0)->state.dirty);
}

TEST_F(SceneTargetsTest, EveryKindOfNativeWriteLeavesTheProxyStale) {
    // A compute pass that writes the native image as storage (the upscaler's merge) makes the
    // native picture the newer one just as a draw or a copy does; reads leave the proxy sampled.
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    const VideoCore::ImageViewInfo view = ViewOf(vk::Format::eR8G8B8A8Unorm);
    struct Case {
        vk::AccessFlags2 access;
        bool stale;
    };
    // The first row mixes a read with a write: any write bit is enough to make the proxy stale.
    // The last three rows hold reads alone.
    const Case cases[] = {
        {Access::eShaderStorageRead | Access::eShaderStorageWrite, true},
        {Access::eShaderWrite, true},
        {Access::eColorAttachmentWrite, true},
        {Access::eTransferWrite, true},
        {Access::eMemoryWrite, true},
        {Access::eShaderStorageRead, false},
        {Access::eShaderSampledRead, false},
        {Access::eTransferRead, false},
    };
    for (const Case& c : cases) {
        // A fresh image for each row starts from the same state, a filled and dirty proxy, so no
        // row depends on the one before it.
        auto [image, id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
        scene->Attachment(id, view);
        // The general layout with all stages is used for each access, so the access mask is the
        // one thing that varies between rows.
        runtime->Transit(*image, Layout::eGeneral, Stage::eAllCommands, c.access);
        runtime->FlushBarriers();
        EXPECT_EQ(scene->ProxyCurrent(*image, 0, 1), !c.stale) << vk::to_string(c.access);
        // Holds for all eight rows: reads and writes both resolve a dirty proxy, and they differ
        // only in whether it stays current afterwards.
        EXPECT_FALSE(scene->Find(*image, 0)->state.dirty) << "resolved first: " << vk::to_string(c.access);
    }
    scheduler->Finish();
}

TEST_F(SceneTargetsTest, EligibilityAndProxySizesFollowTheRasterSize) {
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    auto [half, half_id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540));
    auto [full, full_id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    EXPECT_TRUE(scene->Eligible(*half));
    // Scene eligibility is the narrower test: a 960x540 image may have a proxy but is not a
    // full-size scene target.
    EXPECT_FALSE(scene->EligibleScene(*half));
    EXPECT_TRUE(scene->EligibleScene(*full));
    EXPECT_EQ(scene->ProxySize(*half, 0), (SceneTargets::Size{640, 360}));
    EXPECT_EQ(scene->ProxySize(*full, 0), (SceneTargets::Size{1280, 720}));
    // 640x360 shifted down by nine levels would be 1x0; each side is held at one or more, because
    // an image extent can't be zero.
    EXPECT_EQ(scene->ProxySize(*half, 9), (SceneTargets::Size{1, 1}));

    // An odd raster size allows no half-resolution proxies.
    EXPECT_TRUE(scene->SetSize({1281, 720}));
    EXPECT_FALSE(scene->Eligible(*half));
    // Half of 1281 is not a whole number, so the size falls back to the full raster size. The
    // image is not eligible at that point.
    EXPECT_EQ(scene->ProxySize(*half, 0), (SceneTargets::Size{1281, 720}));
    EXPECT_TRUE(scene->Eligible(*full));
    EXPECT_TRUE(scene->SetSize({1280, 720}));

    // The toggle switches off just the half-resolution proxies, and full-size targets keep theirs.
    // It takes effect at the next query, without calling SetSize again.
    runtime_disabled_optimizations.store(AmdGpu::ToggleBit(AmdGpu::OptSceneHalfResolution));
    EXPECT_FALSE(scene->Eligible(*half));
    EXPECT_TRUE(scene->Eligible(*full));
    runtime_disabled_optimizations.store(0);

    // Level counts: a 960x540 chain of up to 16 blittable colour levels; never a full-size chain.
    for (const auto& [levels, eligible] : {std::pair{1, true}, {2, true}, {16, true}, {17, false}}) {
        // The level count is edited in the description instead of creating such images: a 960x540
        // image can have at most ten mip levels, so the limits of 16 and 17 could not be reached
        // with real ones. It is put back to 1 for the checks that follow.
        half->info.resources.levels = static_cast<u16>(levels);
        EXPECT_EQ(scene->Eligible(*half), eligible) << levels << " levels";
    }
    half->info.resources.levels = 1;
    full->info.resources.levels = 2;
    EXPECT_FALSE(scene->Eligible(*full));
    full->info.resources.levels = 1;

    // Never multisampled, array or block-compressed; nor of another size.
    ImageInfo array = ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540, 1, 2);
    ImageInfo multisampled = ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540, 1, 1, 4);
    ImageInfo block = ColorInfo(vk::Format::eBc1RgbaUnormBlock, 960, 540);
    block.props.is_block = 1;
    // This matches the current raster size but neither supported native size, which shows that
    // eligibility is decided by the native dimensions.
    ImageInfo other = ColorInfo(vk::Format::eR8G8B8A8Unorm, 1280, 720);
    for (const ImageInfo& info : {array, multisampled, block, other}) {
        EXPECT_FALSE(scene->Eligible(*MakeImage(info).first)) << vk::to_string(info.pixel_format);
    }

    // Depth: a depth chain never; a blittable depth target always; an unblittable one only when it
    // can be sampled and attached, and with stencil only with stencil export or the bits mode.
    auto [depth, depth_id] = MakeImage(DepthInfo(vk::Format::eD32Sfloat, 960, 540));
    auto [depth_stencil, ds_id] = MakeImage(DepthInfo(vk::Format::eD32SfloatS8Uint, 960, 540));
    EXPECT_TRUE(scene->Eligible(*depth));
    EXPECT_FALSE(scene->ShaderResampled(*depth));
    depth->info.resources.levels = 2;
    EXPECT_FALSE(scene->Eligible(*depth));
    depth->info.resources.levels = 1;
    constexpr vk::FormatFeatureFlags Blit = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    // The common base for the next checks: D32 without blits. Each following call removes one
    // further feature from this value and not from the previous result, so each refusal has a
    // single cause.
    const vk::FormatFeatureFlags d32 = scene->Features(vk::Format::eD32Sfloat) & ~Blit;
    scene->SetFeaturesForTest(vk::Format::eD32Sfloat, d32);
    EXPECT_TRUE(scene->Eligible(*depth));
    EXPECT_TRUE(scene->ShaderResampled(*depth));
    scene->SetFeaturesForTest(vk::Format::eD32Sfloat, d32 & ~vk::FormatFeatureFlagBits::eSampledImage);
    EXPECT_FALSE(scene->Eligible(*depth));
    scene->SetFeaturesForTest(vk::Format::eD32Sfloat, d32 & ~vk::FormatFeatureFlagBits::eDepthStencilAttachment);
    EXPECT_FALSE(scene->Eligible(*depth));
    scene->SetFeaturesForTest(vk::Format::eD32SfloatS8Uint, scene->Features(vk::Format::eD32SfloatS8Uint) & ~Blit);
    EXPECT_TRUE(scene->Eligible(*depth_stencil)); // lavapipe exports stencil
    // A device without stencil export: eligible only in bits mode; depth alone needs no export.
    scene->stencil_export = false;
    EXPECT_FALSE(scene->Eligible(*depth_stencil));
    scene->force_stencil_bits = true;
    EXPECT_TRUE(scene->Eligible(*depth_stencil));
    EXPECT_TRUE(scene->ShaderResampled(*depth_stencil));
    scene->force_stencil_bits = false;
    // Restores the features needed for sampling and attachment but not the blits. Stencil export
    // is still off here, so this shows that depth alone can be drawn without it.
    scene->SetFeaturesForTest(vk::Format::eD32Sfloat, d32);
    EXPECT_TRUE(scene->Eligible(*depth));
}

TEST_F(SceneTargetsTest, ANewSizeResolvesAndDropsEveryProxy) {
    Start();
    auto [image, id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    testing::internal::CaptureStdout();
    // Setting the size already in force returns false, prints nothing and leaves `generation`
    // alone. The counter moves only with real changes, as the checks for 1 and 2 show.
    EXPECT_FALSE(scene->SetSize({1920, 1080}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(scene->generation, 0u);
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    EXPECT_EQ(scene->generation, 1u);
    const SceneTargets::Target target = scene->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    // One colour over the whole proxy makes the expected result the same for every texel, so this
    // test does not depend on filtering.
    DrawIntoProxy(target, {1280, 720}, {{0, 0}, {1280, 720}}, 0xFF123456u);

    testing::internal::CaptureStdout();
    // Repeating the current size must keep the existing proxy, otherwise it would have to be
    // filled again for nothing.
    EXPECT_FALSE(scene->SetSize({1280, 720}));
    EXPECT_EQ(scene->EntryCount(), 1u);
    scene->debug = true;
    EXPECT_TRUE(scene->SetSize({1600, 900}));
    scene->debug = false;
    const std::string output = testing::internal::GetCapturedStdout();
    // The order of the lines matters: the drawn picture is resolved while the old proxy still
    // exists, and the new size takes effect afterwards. The other way round, the drawing would be
    // lost.
    EXPECT_EQ(output, "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n"
                      "Scene resolution: raster 1600x900, half-resolution targets 800x450, UI 1920x1080 (live)\n");
    EXPECT_EQ(scene->generation, 2u);
    EXPECT_EQ(scene->EntryCount(), 0u);
    EXPECT_FALSE(scene->ProxyCurrent(*image, 0, 1));
    // The resolved picture reached the native image.
    const vk::BufferImageCopy corner = Region(Aspect::eColor, 0, 4, 4);
    EXPECT_EQ(Words(Download(*image, {&corner, 1}, 64)), std::vector<u32>(16, 0xFF123456u));
    // The proxy comes back at the new size, filled from the native image.
    scene->Get(id, 0);
    EXPECT_EQ(scene->Find(*image, 0)->image.image_ci.extent, (vk::Extent3D{1600, 900, 1}));
    EXPECT_EQ(Words(ReadProxy(*scene->Find(*image, 0), Aspect::eColor, 4)),
              std::vector<u32>(1600 * 900, 0xFF123456u));
}

// A slot's storage is reused for the next image placed in it (as the texture cache's slot vector
// does): the recent entry of the slot is not that image's, which gets an entry and a proxy of its own.
TEST_F(SceneTargetsTest, AnImageTakingOverASlotGetsItsOwnProxy) {
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    const ImageInfo info = ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080);
    auto [image, id] = MakeImage(info);
    // This reference is read again after a second entry has been made, so entries must keep their
    // address when others are added.
    SceneTargets::Entry& first = scene->Get(id, 0);
    EXPECT_EQ(&scene->Get(id, 0), &first);
    const u64 first_uid = image->image_uid;
    // The fill may still be running on the GPU, so it is waited for before the image it reads is
    // destroyed.
    scheduler->Finish();
    // Rebuilding in place keeps the address and the slot id and changes just the image's uid,
    // which is what an entry looked up by slot alone would miss. The owning unique_ptr still frees
    // the object later.
    std::destroy_at(image);
    std::construct_at(image, instance, *runtime, *views, info);
    ASSERT_NE(image->image_uid, first_uid);

    SceneTargets::Entry& second = scene->Get(id, 0);
    EXPECT_NE(&second, &first);
    EXPECT_EQ(second.uid, image->image_uid);
    EXPECT_EQ(first.uid, first_uid);
    // The entry of the former image remains beside the new one: taking over a slot does not remove
    // it at once.
    EXPECT_EQ(scene->EntryCount(), 2u);
    EXPECT_EQ(scene->Find(*image, 0), &second);
    EXPECT_EQ(&scene->Get(id, 0), &second);
    // A stale proxy is filled again before it is handed out, even on a recent hit.
    scene->NativeAccess(*image, Access::eTransferWrite);
    EXPECT_FALSE(second.state.valid);
    EXPECT_EQ(&scene->Get(id, 0), &second);
    EXPECT_TRUE(second.state.valid);
}

class SceneAllocationTest : public SceneTargetsTest {
protected:
    /// Fails the first `failures` proxy allocations; the reclaim notes what it is asked for.
    void Fail(u32 failures) {
        // `tries` counts across calls and is not reset by Fail, so a test sets it to 0 before
        // installing a new failure count. A false return stands for a failed allocation and leaves
        // the image untouched.
        scene->create_proxy = [this, failures](VideoCore::UniqueImage& image, const vk::ImageCreateInfo& ci) {
            if (tries++ < failures) {
                return false;
            }
            return image.TryCreate(ci);
        };
        // Reports 3 MiB freed whatever was asked for, which lets the printed total be worked out
        // from the number of reclaims: one gives 3 MiB, three give 9 MiB.
        scene->reclaim = [this](u64 bytes) {
            asked.push_back(bytes);
            return u64{3} << 20;
        };
    }
    u32 tries = 0;
    std::vector<u64> asked;
};

TEST_F(SceneAllocationTest, FailedAllocationsReclaimInThreeSteps) {
    Start();
    EXPECT_TRUE(scene->SetSize({1280, 720}));
    auto [first, first_id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    auto [second, second_id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540));
    auto [third, third_id] = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 960, 540));
    // With the hooks installed and no failure, nothing may be reclaimed or printed, so the
    // ordinary path costs no textures.
    Fail(0);
    testing::internal::CaptureStdout();
    scene->Get(first_id, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(asked.empty());

    tries = 0;
    Fail(1);
    testing::internal::CaptureStdout();
    scene->Get(second_id, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GPU: video memory full: 3 MiB of unused textures freed for a 640x360 scene target\n");
    // One failure takes only the first step: 64 MiB is asked for, the retry succeeds and the
    // larger requests are not made.
    EXPECT_EQ(asked, (std::vector<u64>{64ull << 20}));

    tries = 0;
    asked.clear();
    Fail(3);
    testing::internal::CaptureStdout();
    scene->Get(third_id, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GPU: video memory full: 9 MiB of unused textures freed for a 640x360 scene target\n");
    // Each request is four times the one before. The fourth attempt succeeds, and the message adds
    // up what the three reclaims freed instead of printing a line for each.
    EXPECT_EQ(asked, (std::vector<u64>{64ull << 20, 256ull << 20, 1024ull << 20}));
    EXPECT_TRUE(scene->Find(*third, 0)->image);
}

TEST_F(SceneAllocationTest, FourFailuresStop) {
    // This style runs the test binary again for the child process instead of continuing after a
    // fork, which matters when the Vulkan driver or validation layers have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole setup sits in the lambda so that it happens in the child that is expected to die.
    // The parent builds no scheduler or images.
    const auto allocate = [this] {
        // EXPECT_DEATH matches what the child writes to standard error, so descriptor 1 is pointed
        // there; otherwise the first half of the expected text would not be seen.
        dup2(2, 1); // the memory line goes to standard output
        Start();
        const Common::SlotId id = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080)).second;
        // Four covers the first attempt and the retry after each of the three reclaims, so there
        // is no step left to take. No size was set, hence the 1920x1080 target in the message.
        Fail(4);
        scene->Get(id, 0);
    };
    EXPECT_DEATH(allocate(),
        "GPU: video memory full: 9 MiB of unused textures freed for a 1920x1080 scene target, not "
        "enough\n.*Failed allocating image with error ErrorOutOfDeviceMemory");
}

} // namespace
