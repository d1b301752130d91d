// STAND-IN (see standin_gpu_services.h).
#include "shim/standin_gpu_services.h"

#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/standin_upscaler.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/texture_cache/buffer_cache_link.h"
#include "video_core/texture_cache/texture_cache.h"

// ---- Graphics front end ----

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::AvPlayer

// ---- Rasterizer ----

namespace Vulkan {

Rasterizer::Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(this);
}

Rasterizer::Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       AmdGpu::Liverpool* liverpool)
    : page_manager{std::make_unique<VideoCore::PageManager>(this)},
      link{std::make_unique<VideoCore::BufferCacheLink>()},
      buffer_cache{std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, liverpool, *link,
                                                            *page_manager)},
      texture_cache{std::make_unique<VideoCore::TextureCache>(instance, scheduler, runtime, liverpool,
                                                              *buffer_cache, *page_manager)},
      upscaler{std::make_unique<TemporalUpscaler>()} {
    link->Attach(texture_cache.get());
    // Last: the memory manager announces the existing mappings, which the caches then track.
    Core::MemoryManager::Instance()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(nullptr);
    if (link) {
        link->Attach(nullptr);
    }
    upscaler.reset();
    texture_cache.reset();
    buffer_cache.reset();
    page_manager.reset();
}

bool Rasterizer::IsGpuSideThread() const {
    return false;
}

bool Rasterizer::OnWriteFault(VAddr address, bool assume_locks) {
    if (texture_cache) {
        texture_cache->InvalidateMemory(address, 8);
        buffer_cache->InvalidateMemory(address, 8, assume_locks);
    }
    return IsMapped(address, 8);
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    if (buffer_cache && IsMapped(address, size)) {
        buffer_cache->ReadMemory(address, size, false, false, assume_locks);
    }
    return IsMapped(address, size);
}

void Rasterizer::RegisterMemory(VAddr, u64) {}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    {
        std::scoped_lock lock{mapped_mutex};
        mapped_ranges.add(boost::icl::interval<VAddr>::right_open(address, address + size));
    }
    if (page_manager) {
        page_manager->OnGpuMap(address, size);
    }
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    if (texture_cache) {
        texture_cache->UnmapMemory(address, size);
        page_manager->OnGpuUnmap(address, size);
    }
    std::scoped_lock lock{mapped_mutex};
    mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(address, address + size));
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    {
        std::scoped_lock lock{mapped_mutex};
        if (!boost::icl::contains(mapped_ranges,
                                  boost::icl::interval<VAddr>::right_open(address, address + size))) {
            return false;
        }
        ++invalidations;
    }
    if (texture_cache) {
        texture_cache->InvalidateMemory(address, size);
        buffer_cache->InvalidateMemory(address, size, false);
    }
    return true;
}

bool Rasterizer::IsMapped(VAddr address, u64 size) const {
    std::scoped_lock lock{mapped_mutex};
    return boost::icl::contains(mapped_ranges, boost::icl::interval<VAddr>::right_open(address, address + size));
}

u64 Rasterizer::InvalidationCount() const {
    std::scoped_lock lock{mapped_mutex};
    return invalidations;
}

} // namespace Vulkan

// ---- Overlay ----

namespace KqOverlay {

bool BeginSaveList(const std::string&, std::vector<SaveEntry>, int, bool) {
    return false;
}

int PollSaveList(int* picked) {
    if (picked) {
        *picked = -1;
    }
    return 2;
}

void CancelSaveList() {}

void Notify(const std::string& text) {
    LOG_INFO(Frontend, "Notification: {}", text);
}

void Trophy(int id, const std::string& name, const std::string& grade, const void*, std::size_t) {
    LOG_INFO(Frontend, "Trophy {} ({}): {}", id, grade, name.empty() ? "Trophy " + std::to_string(id) : name);
}

} // namespace KqOverlay
