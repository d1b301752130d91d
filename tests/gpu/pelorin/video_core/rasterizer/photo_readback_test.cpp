// The photo readback on lavapipe: the texture cache tracks the photo-size linear target the GPU
// writes, and a caller thread gets its texels through the bridge, posted to the command thread.
#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/kqgpu.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/texture_cache/photo_readback.h"
#include "video_core/texture_cache/texture_cache.h"

namespace photo_readback_test {

using namespace RasterizerTest;
using VideoCore::ImageId;
using VideoCore::PhotoReadback;

constexpr u32 Side = 1024;
constexpr u32 RowBytes = Side * 4;
constexpr u64 TargetBytes = u64{RowBytes} * Side;

size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

/// What a photo-mode target looks like, and what a test changes of it.
struct Shape {
    u32 width = Side;
    u32 height = Side;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 num_bits = 32;
    u32 samples = 1;
    u16 layers = 1;
    bool tiled = false;
};

VideoCore::ImageInfo TargetInfo(VAddr address, const Shape& shape) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = shape.format;
    info.num_bits = shape.num_bits;
    info.size = {shape.width, shape.height, 1};
    info.pitch = shape.width;
    info.resources = {1, shape.layers};
    info.num_samples = shape.samples;
    info.tile_mode = shape.tiled ? AmdGpu::TileMode::Thin1DThin : AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = shape.tiled ? AmdGpu::ArrayMode::Array1DTiledThin1 : AmdGpu::ArrayMode::ArrayLinearAligned;
    info.props.is_tiled = shape.tiled ? 1 : 0;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

u32 Texel(u64 i) {
    return static_cast<u32>(i * 2654435761u) ^ 0x00C0FFEEu;
}

class PhotoReadbackTest : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (device == nullptr) {
            return;
        }
        target = MapGuest(0, 2 * TargetBytes, 0x77);
        encoder = MapGuest(2 * TargetBytes, TargetBytes, 0x99);
        Build();
        kqgpu_photo_arm(Side, Side);
    }
    void TearDown() override {
        PhotoReadback::armed_extent.store(0);
        PhotoReadback::timeout_ms.store(5000);
        upload.reset();
        RasterizerFixture::TearDown();
    }

    /// Looks the target up as a colour target on the command thread, as render-state preparation
    /// does; with `written` the GPU then writes the texel pattern into it.
    ImageId UseAsTarget(VAddr address, const Shape& shape, bool written) {
        ImageId id{};
        OnGpuThread([&] {
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            VideoCore::TextureCache::ImageDesc desc{.info = TargetInfo(address, shape),
                                                    .type = VideoCore::TextureCache::BindingType::RenderTarget};
            desc.view_info.format = shape.format;
            desc.view_info.range.extent.layers = shape.layers;
            desc.view_info.type = shape.layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
            id = cache.FindImage(desc);
            ASSERT_TRUE(id);
            cache.FindRenderTarget(id, desc);
            if (!written) {
                return;
            }
            upload = std::make_unique<VideoCore::Buffer>(device->instance, 0, TargetBytes,
                                                         VideoCore::MemoryType::HostUncached, "pattern");
            auto* words = reinterpret_cast<u32*>(upload->MappedData().data());
            for (u64 i = 0; i < TargetBytes / 4; ++i) {
                words[i] = Texel(i);
            }
            upload->Flush(0, TargetBytes);
            VideoCore::Image& image = cache.GetImage(id);
            device->runtime.Transit(image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                                    vk::AccessFlagBits2::eTransferWrite);
            device->runtime.FlushBarriers();
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {shape.width, shape.height, 1},
            };
            device->scheduler.Record([buffer = upload->Handle(), dst = image.GetImage(), region](vk::CommandBuffer cmd) {
                cmd.copyBufferToImage(buffer, dst, vk::ImageLayout::eTransferDstOptimal, region);
            });
        });
        return id;
    }

    static std::vector<u32> Pattern(u32 rows) {
        std::vector<u32> words(u64{rows} * Side);
        for (u64 i = 0; i < words.size(); ++i) {
            words[i] = Texel(i);
        }
        return words;
    }

    VAddr target = 0;
    VAddr encoder = 0;
    std::unique_ptr<VideoCore::Buffer> upload;
};

// The encoder's buffer is guest memory: the rows land there through the backing, and the guest
// copy of the target itself is left as the game wrote it (the GPU never wrote it back).
TEST_F(PhotoReadbackTest, AGpuWrittenLinearTargetReachesTheEncodersGuestBuffer) {
    UseAsTarget(target, Shape{}, true);
    const std::vector<u8> guest_before(reinterpret_cast<const u8*>(target),
                                       reinterpret_cast<const u8*>(target) + TargetBytes);
    ASSERT_EQ(kqgpu_photo_download(reinterpret_cast<void*>(encoder), RowBytes, Side), 1);
    const std::vector<u32> expected = Pattern(Side);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(encoder), expected.data(), TargetBytes), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(target), guest_before.data(), TargetBytes), 0);
}

// A buffer of fewer rows gets only those rows; the bytes after them stay as they were.
TEST_F(PhotoReadbackTest, FewerRowsCopyOnlyThoseRows) {
    UseAsTarget(target, Shape{}, true);
    constexpr u32 Rows = 10;
    std::vector<u32> out(u64{Rows + 1} * Side, 0xEEEEEEEEu);
    ASSERT_TRUE(PhotoReadback::Download(out.data(), RowBytes, Rows));
    const std::vector<u32> expected = Pattern(Rows);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + expected.size(), out.end(), [](u32 w) { return w == 0xEEEEEEEEu; }));
}

// Targets that are not the photo (never tracked) or cannot be read as one (tracked, refused), and an
// encoder buffer of another row size: each refused with its warning, the buffer untouched.
TEST_F(PhotoReadbackTest, UnfitTargetsAndRowSizesAreRefusedWithTheirWarnings) {
    struct Case {
        const char* what;
        Shape shape;
        u32 pitch;
        const char* warning;
    };
    Shape tiled;
    tiled.tiled = true;
    Shape multisampled;
    multisampled.samples = 4;
    Shape layered;
    layered.layers = 2;
    Shape sixteen_bit;
    sixteen_bit.format = vk::Format::eR8G8Unorm;
    sixteen_bit.num_bits = 16;
    Shape other_size;
    other_size.height = Side / 2;
    const Case cases[] = {
        {"tiled", tiled, RowBytes, "Photo: no photo target has been bound"},
        {"of another size", other_size, RowBytes, "Photo: no photo target has been bound"},
        {"multisampled", multisampled, RowBytes, "Photo: the photo target is not readable"},
        {"layered", layered, RowBytes, "Photo: the photo target is not readable"},
        {"16 bits a texel", sixteen_bit, RowBytes, "Photo: the photo target is not readable"},
        {"read with another pitch", Shape{}, RowBytes - 64,
         "Photo: target rows are 4096 bytes, the encoder's 4032"},
    };
    VAddr at = target;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhotoReadback::tracked_index.store(Common::SlotId::INVALID_INDEX);
        // Each at an address of its own, so no case's image replaces another's.
        UseAsTarget(at, c.shape, false);
        at += 0x40000;
        std::vector<u8> out(TargetBytes, 0xEE);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(PhotoReadback::Download(out.data(), c.pitch, Side));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(CountLines(log, c.warning), 1u) << log;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));
    }
}

// Erasing the tracked image clears it: the next download has no target.
TEST_F(PhotoReadbackTest, AnErasedTargetLeavesNoPhotoTarget) {
    const ImageId id = UseAsTarget(target, Shape{}, true);
    std::vector<u32> out(u64{Side} * Side);
    ASSERT_TRUE(PhotoReadback::Download(out.data(), RowBytes, Side));
    OnGpuThread([&] {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        std::scoped_lock lock{cache.GetMutex()};
        cache.UntrackImage(id);
        cache.UnregisterImage(id);
        cache.DeleteImage(id, true);
    });
    EXPECT_EQ(PhotoReadback::tracked_index.load(), Common::SlotId::INVALID_INDEX);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PhotoReadback::Download(out.data(), RowBytes, Side));
    EXPECT_EQ(CountLines(testing::internal::GetCapturedStderr(), "Photo: no photo target has been bound"), 1u);
}

// A command thread that does not come back in time (here held by another posted command) makes
// the download give up; the copy it runs later writes nothing. On the command thread itself a
// download refuses at once.
TEST_F(PhotoReadbackTest, ATimedOutDownloadReturnsFalseAndNeverWritesTheBufferAfterwards) {
    UseAsTarget(target, Shape{}, true);
    PhotoReadback::timeout_ms.store(200);
    std::latch release{1};
    device->gpu->SendCommand<false>([&release] { release.wait(); });
    std::vector<u32> out(u64{Side} * Side, 0xEEEEEEEEu);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kqgpu_photo_download(out.data(), RowBytes, Side), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(log, "Photo: the photo target was not read back within 200 ms"), 1u) << log;
    release.count_down();
    // Runs after the abandoned copy.
    OnGpuThread([] {});
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u32 w) { return w == 0xEEEEEEEEu; }));

    bool on_gpu_thread = true;
    OnGpuThread([&] { on_gpu_thread = PhotoReadback::Download(out.data(), RowBytes, Side); });
    EXPECT_FALSE(on_gpu_thread);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u32 w) { return w == 0xEEEEEEEEu; }));

    // The command thread free again, the same download succeeds.
    PhotoReadback::timeout_ms.store(5000);
    EXPECT_EQ(kqgpu_photo_download(out.data(), RowBytes, Side), 1);
    EXPECT_EQ(out, Pattern(Side));
}

// Descriptors of more layers than the device allows are one layer while a photo size is armed,
// and keep their layers otherwise.
TEST_F(PhotoReadbackTest, ArrayDescriptorsBeyondTheDeviceLimitAreOneLayerOnlyWhileArmed) {
    ASSERT_EQ(PhotoReadback::device_max_layers.load(),
              device->instance.GetPhysicalDevice().getProperties().limits.maxImageArrayLayers);
    struct Case {
        const char* what;
        u32 layers;
        bool armed;
        u32 device_limit;
        u32 described;
    };
    const Case cases[] = {
        {"4096 layers, armed", 4096, true, 2048, 1},
        {"4096 layers, not armed", 4096, false, 2048, 4096},
        {"2048 layers, armed", 2048, true, 2048, 2048},
        {"4096 layers on a device that has them", 4096, true, 8192, 4096},
    };
    const u32 saved_limit = PhotoReadback::device_max_layers.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhotoReadback::armed_extent.store(c.armed ? PhotoReadback::PackExtent(Side, Side) : 0);
        PhotoReadback::device_max_layers.store(c.device_limit);
        AmdGpu::Image t{};
        t.base_address = target >> 8;
        t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
        t.width = 63;
        t.height = 63;
        t.pitch = 63;
        t.depth = c.layers - 1;
        t.base_array = 5;
        t.last_array = c.layers - 1;
        t.tiling_index = static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned);
        t.type = AmdGpu::ImageType::Color2DArray;
        Shader::ImageResource resource{};
        resource.is_array = true;
        const VideoCore::ImageInfo info{t, resource};
        const VideoCore::ImageViewInfo view{t, resource};
        EXPECT_EQ(info.resources.layers, c.described);
        EXPECT_EQ(view.range.base.layer, c.described == 1 ? 0u : 5u);
        EXPECT_EQ(view.range.extent.layers, c.described == 1 ? 1u : c.layers - 5);
    }
    PhotoReadback::device_max_layers.store(saved_limit);
}

} // namespace photo_readback_test
