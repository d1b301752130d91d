#include "video_core/texture_cache/photo_readback.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime_gpu_services.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

struct Services {
    AmdGpu::Liverpool* liverpool = nullptr;
    AmdGpu::RasterizerInterface* rasterizer = nullptr;
    TextureCache* texture_cache = nullptr;
    Vulkan::Runtime* runtime = nullptr;
};

std::mutex services_mutex;
Services services; // guarded by services_mutex

/// One download between the guest thread that asked and the command thread that serves it. The
/// command thread writes `out` only under `mutex` and only while the asker still waits, so an
/// asker that gave up never sees its buffer change afterwards.
struct Request {
    void* out;
    u32 pitch;
    u32 height;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    bool result = false;
};

/// Writes the copy to `out`, which is guest memory: mappings through their backing (announced to
/// the caches), module segments and host memory through the kernel's checked copy. Never faults.
bool WriteOut(void* out, const u8* data, u64 size) {
    return runtime_guest_copy_out(reinterpret_cast<u64>(out), data, size,
                                  kGuestCopyAsDevice | kGuestCopyHostMemory) != 0;
}

bool MeetsPhotoRequirements(const Image& image) {
    const ImageInfo& info = image.info;
    const u64 armed = PhotoReadback::armed_extent.load(std::memory_order_acquire);
    return True(image.flags & ImageFlagBits::Registered) && True(image.flags & ImageFlagBits::GpuModified) &&
           image.backing != nullptr && info.size.width != 0 &&
           PhotoReadback::PackExtent(info.size.width, info.size.height) == armed && info.num_samples == 1 &&
           !info.props.is_block && !info.props.is_depth && info.size.depth == 1 && info.resources.layers == 1 &&
           info.num_bits == 32;
}

/// The copy of the photo target; `write` gets the rows and says whether they landed.
template <typename Write>
bool ReadTarget(const Services& s, u32 pitch, u32 height, Write&& write) {
    s.rasterizer->Finish();
    const ImageId id{PhotoReadback::tracked_index.load(std::memory_order_acquire)};
    if (!s.texture_cache->IsLiveImage(id)) {
        LOG_WARNING(Render_Vulkan, "Photo: no photo target has been bound");
        return false;
    }
    Image& image = s.texture_cache->GetImage(id);
    const ImageInfo& info = image.info;
    LOG_INFO(Render_Vulkan, "Photo target {:#x}: {}x{}, pitch {}, {} bits, {} layers", info.guest_address,
             info.size.width, info.size.height, info.pitch, info.num_bits, info.resources.layers);
    if (!MeetsPhotoRequirements(image)) {
        LOG_WARNING(Render_Vulkan, "Photo: the photo target is not readable");
        return false;
    }
    const u64 row_bytes = u64{info.pitch} * (info.num_bits / 8);
    if (row_bytes != pitch) {
        LOG_WARNING(Render_Vulkan, "Photo: target rows are {} bytes, the encoder's {}", row_bytes, pitch);
        return false;
    }
    const u32 rows = std::min(height, info.size.height);
    const u64 size = u64{pitch} * rows;
    if (size == 0 || size > PhotoReadback::MaxBytes) {
        return false;
    }
    const Vulkan::StagingBufferRef staging =
        s.runtime->GetStagingPool().Request(size, MemoryType::HostCached, 16, false, false);
    const vk::BufferImageCopy copy{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = rows,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.size.width, rows, 1},
    };
    s.runtime->DownloadImage(image, *staging.buffer, std::array{copy});
    s.rasterizer->Finish();
    staging.Invalidate();
    return write(staging.mapped, size);
}

Services Attached() {
    std::scoped_lock lock{services_mutex};
    return services;
}

} // namespace

void PhotoReadback::Track(const Image& image, ImageId id) {
    const u64 armed = armed_extent.load(std::memory_order_acquire);
    if (armed != 0 && armed == PackExtent(image.info.size.width, image.info.size.height) &&
        !image.info.props.is_tiled && image.info.guest_address != 0) {
        tracked_index.store(id.index, std::memory_order_release);
    }
}

void PhotoReadback::Forget(ImageId id) {
    u32 expected = id.index;
    tracked_index.compare_exchange_strong(expected, Common::SlotId::INVALID_INDEX, std::memory_order_acq_rel);
}

void PhotoReadback::Attach(AmdGpu::Liverpool* liverpool, AmdGpu::RasterizerInterface* rasterizer,
                           TextureCache* texture_cache, Vulkan::Runtime* runtime, u32 max_array_layers) {
    std::scoped_lock lock{services_mutex};
    services = {liverpool, rasterizer, texture_cache, runtime};
    device_max_layers.store(max_array_layers, std::memory_order_relaxed);
    // Ids name slots of the cache they came from.
    tracked_index.store(Common::SlotId::INVALID_INDEX, std::memory_order_release);
}

void PhotoReadback::Detach(TextureCache* texture_cache) {
    std::scoped_lock lock{services_mutex};
    if (services.texture_cache == texture_cache) {
        services = {};
        tracked_index.store(Common::SlotId::INVALID_INDEX, std::memory_order_release);
    }
}

bool PhotoReadback::Download(void* out, u32 pitch, u32 height) {
    const auto request = std::make_shared<Request>();
    request->out = out;
    request->pitch = pitch;
    request->height = height;
    {
        std::scoped_lock lock{services_mutex};
        if (services.liverpool == nullptr || services.texture_cache == nullptr ||
            std::this_thread::get_id() == services.liverpool->GetGpuCommandProcessorThread()) {
            return false;
        }
        // Posted without waiting: the command thread may be polling memory this guest thread is
        // about to write, so the wait below is bounded.
        services.liverpool->SendCommand<false>([request] {
            const Services s = Attached();
            if (s.texture_cache != nullptr) {
                ReadTarget(s, request->pitch, request->height, [&](const u8* data, u64 size) {
                    // The answer goes with the write, so a waiter never gives up on a buffer
                    // already written.
                    std::scoped_lock lock{request->mutex};
                    if (request->abandoned) {
                        return false;
                    }
                    request->result = WriteOut(request->out, data, size);
                    request->done = true;
                    request->done_cv.notify_all();
                    return request->result;
                });
            }
            std::scoped_lock lock{request->mutex};
            request->done = true;
            request->done_cv.notify_all();
        });
    }
    std::unique_lock lock{request->mutex};
    const std::chrono::milliseconds timeout{timeout_ms.load(std::memory_order_relaxed)};
    if (!request->done_cv.wait_for(lock, timeout, [&] { return request->done; })) {
        request->abandoned = true;
        LOG_WARNING(Render_Vulkan, "Photo: the photo target was not read back within {} ms", timeout.count());
        return false;
    }
    return request->result;
}

bool PhotoReadback::DownloadOnGpuThread(void* out, u32 pitch, u32 height) {
    const Services s = Attached();
    if (s.texture_cache == nullptr) {
        return false;
    }
    return ReadTarget(s, pitch, height, [&](const u8* data, u64 size) { return WriteOut(out, data, size); });
}

} // namespace VideoCore
