// STAND-IN: the least of each GPU-library subsystem that the bridge calls and that has not landed
// yet, all in this one file. Each block names the subsystem that replaces it; when that subsystem
// lands it deletes its block here (and its part of standin_gpu_services.cpp), and the bridge
// includes the subsystem's own header instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/guest_fault_interface.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class PageManager;
class BufferCache;
class BufferCacheLink;
class TextureCache;
} // namespace VideoCore

// ---- Graphics front end: video playback's registration ----
// It registers no export yet, so the game's imports of the library fall through to the runtime's
// later resolvers and its traps, as with "--cpu-only".

namespace Libraries::AvPlayer {
/// Video playback.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::AvPlayer

// ---- Rasterizer: its guest-memory entry points ----
// Keeps the set of mapped guest ranges and, when the presenter builds it on the renderer, the
// page manager, buffer and texture caches and the upscaler; guest writes reach the caches, but it
// does not attach itself to the command processor.

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class TemporalUpscaler;

class Rasterizer final : public VideoCore::GuestFaultInterface {
public:
    /// Registers itself with Core::MemoryManager, which announces the existing mappings; no caches.
    Rasterizer();
    /// The same, with the caches and the upscaler on the presenter's draw scheduler and runtime.
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime, AmdGpu::Liverpool* liverpool);
    /// Unregisters the memory hooks.
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    void RegisterMemory(VAddr address, u64 size);
    void MapMemory(VAddr address, u64 size);
    void UnmapMemory(VAddr address, u64 size);
    /// True (and counted) when the whole range is mapped.
    bool InvalidateMemory(VAddr address, u64 size, bool flag);

    /// Whether the whole range is in the set of mapped ranges.
    bool IsMapped(VAddr address, u64 size) const override;
    /// Invalidations of mapped ranges so far.
    u64 InvalidationCount() const;

    bool IsGpuSideThread() const override;
    bool OnWriteFault(VAddr address, bool assume_locks) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;

    /// Only on a rasterizer built with the caches.
    VideoCore::TextureCache& GetTextureCache() {
        return *texture_cache;
    }
    TemporalUpscaler& GetUpscaler() {
        return *upscaler;
    }

private:
    mutable std::mutex mapped_mutex;
    boost::icl::interval_set<VAddr> mapped_ranges;
    u64 invalidations = 0;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::BufferCacheLink> link;
    std::unique_ptr<VideoCore::BufferCache> buffer_cache;
    std::unique_ptr<VideoCore::TextureCache> texture_cache;
    std::unique_ptr<TemporalUpscaler> upscaler;
};

} // namespace Vulkan

// ---- Overlay: save-data list and notices ----
// Nothing is drawn: the list never opens and notices go to the log.

namespace KqOverlay {
struct SaveEntry {
    std::string dir;
    std::string title;
    std::string subtitle;
    std::string detail;
    s64 mtime;
};
/// True when the list is shown; never here.
bool BeginSaveList(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back);
/// 0 while open; 1 picked; 2 cancelled or closed (row -1). Here always 2.
int PollSaveList(int* picked);
void CancelSaveList();
void Notify(const std::string& text);
void Trophy(int id, const std::string& name, const std::string& grade, const void* png, std::size_t png_size);
} // namespace KqOverlay
