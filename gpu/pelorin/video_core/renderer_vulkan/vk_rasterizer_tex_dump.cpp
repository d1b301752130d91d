/*
 * Copies the top mip of each distinct colour texture it is handed into a DDS file, once per
 * address, size and format. Dump filters and claims the image, records a GPU copy into a
 * host-visible buffer, then queues a deferred operation that writes the file and frees that
 * buffer. The format table feeds both the buffer size and the DDS header, so the two agree on the
 * byte layout. Claimed images live in a set guarded by a mutex, and the folder descriptor is
 * shared with writes still queued.
 */
#include "video_core/renderer_vulkan/vk_rasterizer_tex_dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_host_readback.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using F = vk::Format;

// Columns are Vulkan format, DXGI code, bytes per 4x4 block and bytes per texel. Exactly one of
// the last two is non-zero, and a non-zero block size marks the entry as compressed. The RGB and
// RGBA forms of BC1 share codes because DXGI has no separate ones.
constexpr std::array<TqDumpFormat, 22> TqDumpFormats{{
    {F::eR8G8B8A8Unorm, 28, 0, 4},
    {F::eR8G8B8A8Srgb, 29, 0, 4},
    {F::eB8G8R8A8Unorm, 87, 0, 4},
    {F::eB8G8R8A8Srgb, 91, 0, 4},
    {F::eA2B10G10R10UnormPack32, 24, 0, 4},
    {F::eR8Unorm, 61, 0, 1},
    {F::eR8G8Unorm, 49, 0, 2},
    {F::eR16G16B16A16Sfloat, 10, 0, 8},
    {F::eBc1RgbaUnormBlock, 71, 8, 0},
    {F::eBc1RgbaSrgbBlock, 72, 8, 0},
    {F::eBc1RgbUnormBlock, 71, 8, 0},
    {F::eBc1RgbSrgbBlock, 72, 8, 0},
    {F::eBc2UnormBlock, 74, 16, 0},
    {F::eBc2SrgbBlock, 75, 16, 0},
    {F::eBc3UnormBlock, 77, 16, 0},
    {F::eBc3SrgbBlock, 78, 16, 0},
    {F::eBc4UnormBlock, 80, 8, 0},
    {F::eBc4SnormBlock, 81, 8, 0},
    {F::eBc5UnormBlock, 83, 16, 0},
    {F::eBc5SnormBlock, 84, 16, 0},
    {F::eBc7UnormBlock, 98, 16, 0},
    {F::eBc7SrgbBlock, 99, 16, 0},
}};

constexpr u32 DdsMagic = 0x20534444;        // "DDS "
constexpr u32 DdsFourCcDx10 = 0x30315844;   // "DX10"
constexpr u32 DdsFlagsCompressed = 0x81007; // caps, height, width, pixel format, linear size
constexpr u32 DdsFlagsPitched = 0x100F;     // caps, height, width, pitch, pixel format
constexpr u32 DdsCapsTexture = 0x1000;
constexpr u32 DdsPixelFormatFourCc = 4;
constexpr u32 DdsDimensionTexture2D = 3;

} // namespace

/// The dump folder, open for as long as a dumper or a queued write holds it.
struct TqTexDumper::Folder {
    int fd = -1;
    ~Folder() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The result points into the constant table, so it stays valid and must not be freed; null means
// the format has no entry.
const TqDumpFormat* FindTqDumpFormat(vk::Format format) {
    const auto it = std::find_if(TqDumpFormats.begin(), TqDumpFormats.end(),
                                 [format](const TqDumpFormat& entry) { return entry.format == format; });
    return it != TqDumpFormats.end() ? &*it : nullptr;
}

// Partial blocks round up: BC1 at 10x6 gives 3 blocks across, a pitch of 24, 2 rows and 48 bytes.
// RGBA8 at the same size gives a pitch of 40, 6 rows and 240 bytes.
TqDumpLayout TqDumpLayoutOf(const TqDumpFormat& format, u32 width, u32 height) {
    TqDumpLayout layout{};
    if (format.block != 0) {
        layout.pitch = format.block * ((width + 3) / 4);
        layout.rows = (height + 3) / 4;
    } else {
        layout.pitch = width * format.texel;
        layout.rows = height;
    }
    // Widened before multiplying so the product is formed in 64 bits.
    layout.size = u64{layout.pitch} * layout.rows;
    return layout;
}

TqDumpHeader MakeTqDumpHeader(const TqDumpFormat& format, u32 width, u32 height) {
    const TqDumpLayout layout = TqDumpLayoutOf(format, width, height);
    const bool compressed = format.block != 0;
    TqDumpHeader h{};
    h[0] = DdsMagic;
    h[1] = 124;
    h[2] = compressed ? DdsFlagsCompressed : DdsFlagsPitched;
    h[3] = height;
    h[4] = width;
    // Block formats state the size of the whole image here, the others the bytes in one row,
    // matching the flag chosen in word 2.
    h[5] = compressed ? layout.pitch * layout.rows : layout.pitch;
    h[6] = 0; // depth
    h[7] = 1; // mip count
    // Words 8 to 18 are reserved. The pixel format block:
    h[19] = 32;
    h[20] = DdsPixelFormatFourCc;
    // This code sends readers to the extension at word 32 for the real format, which is why the
    // bit masks can stay zero.
    h[21] = DdsFourCcDx10;
    // Bit count and masks (22 to 26) are 0.
    h[27] = DdsCapsTexture;
    // The DX10 extension.
    h[32] = format.dxgi;
    h[33] = DdsDimensionTexture2D;
    h[34] = 0;
    h[35] = 1; // array size
    h[36] = 0;
    return h;
}

// A null or empty path leaves the dumper disabled. If the folder can't be opened, fd stays
// negative and the deferred write creates no file.
TqTexDumper::TqTexDumper(const char* dir_) : dir{dir_ != nullptr ? dir_ : ""} {
    if (dir.empty()) {
        return;
    }
    folder = std::make_shared<Folder>();
    folder->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TqTexDumper::~TqTexDumper() = default;

// Counts claimed images, including those whose format was not saved or whose buffer could not be
// created.
std::size_t TqTexDumper::Handled() {
    std::scoped_lock lock{mutex};
    return seen.size();
}

void TqTexDumper::Dump(const Instance& instance, Scheduler& scheduler, Runtime& runtime, VideoCore::Image& image,
                       u64 shader_hash) {
    const VideoCore::ImageInfo& info = image.info;
    const u32 width = info.size.width;
    const u32 height = info.size.height;
    // The copy below reads the colour aspect, and Vulkan requires a single-sampled source for it.
    if (dir.empty() || info.num_samples > 1 || info.props.is_depth || width < 1 || width > MaxExtent ||
        height < 1 || height > MaxExtent) {
        return;
    }
    {
        std::scoped_lock lock{mutex};
        // Checking and inserting under one lock lets just one thread claim an image. The limit is
        // tested first, so a full set stops growing. The shader hash is not in the key: a texture
        // bound by several shaders is dumped once, under the first hash.
        if (seen.size() >= MaxImages ||
            !seen.emplace(info.guest_address, width, height, static_cast<u32>(info.pixel_format)).second) {
            return;
        }
    }
    // Looked up after the claim, so the skip message appears once per image rather than on each
    // bind.
    const TqDumpFormat* format = FindTqDumpFormat(info.pixel_format);
    if (format == nullptr) {
        std::printf("Texture dump: skipped %#llx %ux%u %s (shader %08llx): format not saved\n",
                    static_cast<unsigned long long>(info.guest_address), width, height,
                    vk::to_string(info.pixel_format).c_str(), static_cast<unsigned long long>(shader_hash));
        std::fflush(stdout);
        return;
    }
    const TqDumpLayout layout = TqDumpLayoutOf(*format, width, height);

    const VmaAllocator allocator = instance.GetAllocator();
    HostReadback host;
    if (!CreateHostReadback(allocator, layout.size, host)) {
        return;
    }

    // Image-to-buffer copies are not allowed inside a render pass, and the layout barrier must be
    // flushed before the copy is recorded.
    scheduler.EndRendering();
    runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                    vk::AccessFlagBits2::eTransferRead);
    runtime.FlushBarriers();
    // Zero row length and image height mean tightly packed rows, which is what the computed layout
    // size assumes.
    const vk::BufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    scheduler.Record([source = image.GetImage(), target = vk::Buffer{host.buffer}, region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, target, region);
    });

    char path[600];
    // For example, address 0x12345000 at 256x128 with hash 0xabcd gives
    // tex_0012345000_256x128_R8G8B8A8Unorm_0000abcd.dds.
    std::snprintf(path, sizeof(path), "%s/tex_%010llx_%ux%u_%s_%08llx.dds", dir.c_str(),
                  static_cast<unsigned long long>(info.guest_address), width, height,
                  vk::to_string(info.pixel_format).c_str(), static_cast<unsigned long long>(shader_hash));
    std::printf("Texture dump: %s\n", path);
    std::fflush(stdout);
    const std::string full{path};
    // The name inside the folder; a path cut short keeps what is left of it.
    std::string name = full.size() > dir.size() + 1 ? full.substr(dir.size() + 1) : std::string{};

    // Paired with DumpWritten at the end of the operation, and called before queuing so the two
    // can't happen in reverse.
    DumpQueued();
    // Everything is captured by value because the operation may outlive this call; the shared
    // folder keeps the descriptor open even if the dumper is gone.
    scheduler.DeferPriorityOperation([allocator, host,
                                      size = layout.size, header = MakeTqDumpHeader(*format, width, height),
                                      name = std::move(name), folder = folder] {
        // Makes the GPU's writes visible to the CPU when the memory is not host-coherent.
        vmaInvalidateAllocation(allocator, host.allocation, 0, VK_WHOLE_SIZE);
        // Created here, never over a file or through a link already at the name.
        const int fd = folder->fd >= 0 && !name.empty()
                           ? openat(folder->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0644)
                           : -1;
        if (fd >= 0) {
            // Pixels follow only when the header write returns 0.
            if (Common::FS::WriteAll(fd, std::as_bytes(std::span{header})) == 0) {
                Common::FS::WriteAll(fd, {static_cast<const std::byte*>(host.mapped), size});
            }
            close(fd);
        }
        // Reached whether or not the file was written, so the buffer is released in either case.
        vmaDestroyBuffer(allocator, host.buffer, host.allocation);
        DumpWritten();
    });
}

// The environment variable is read once, on the first call; when it is unset, later calls return
// early from Dump.
void TqTexDump(const Instance& instance, Scheduler& scheduler, Runtime& runtime, VideoCore::Image& image,
               u64 shader_hash) {
    // Kept past exit: a recording thread may still bind while static objects go.
    static TqTexDumper* const dumper = new TqTexDumper{std::getenv("KQ_TQ_TEX_DUMP")};
    dumper->Dump(instance, scheduler, runtime, image, shader_hash);
}

} // namespace Vulkan
