// Device-loss diagnostics: GPU markers that show which submissions and draws had started and not
// finished, a ring of the last recorded draws and dispatches, the driver's fault report and the
// GPU address log. Process-wide state; every function may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace Vulkan::Breadcrumbs {

enum Site : u32 {
    Submit0 = 0,     // scheduler n uses site n, the fourth and later ones site 3
    TqUpscale = 8,
    Present = 10,
    Work = 12,
    SiteCount = 16,
};

/// Sets up the fault query, the address log and the markers, each once; needs the allocator.
void Init(const Instance& instance);

/// Releases what Init created on this instance's device; called before the device goes.
void Shutdown(const Instance& instance);

/// Top-of-pipe "started" marker of a site (ignored for sites above 15 or with markers off).
void Begin(vk::CommandBuffer cmdbuf, u32 site);
/// Bottom-of-pipe "finished" marker of a site, with the count of its last Begin.
void End(vk::CommandBuffer cmdbuf, u32 site);

/// Records a draw ('d'), indirect draw ('i') or dispatch ('c'); returns its number (0 when the
/// markers are off). Lock-free.
u32 NoteWork(char kind, u64 shader0, u64 shader1, u32 size0, u32 size1);
void WorkBegin(vk::CommandBuffer cmdbuf, u32 number);
void WorkEnd(vk::CommandBuffer cmdbuf, u32 number);

/// Prints the device-loss report on standard output; only the first call prints.
void Report();

// GPU address log.
void NoteObjectName(u64 handle, std::string_view name);
void NoteRange(u64 address, u64 size, std::string label);
/// Installs (or, with an empty function, removes) a describer of GPU addresses. It is called with
/// the log's lock held and must not call back into these functions.
void SetDescriber(std::function<std::string(u64)> describer);

namespace Detail {

inline constexpr u32 kRingSize = 8192;

struct WorkItem {
    std::atomic<u32> number{0};
    char kind = 0;
    u64 shader0 = 0;
    u64 shader1 = 0;
    u32 size0 = 0;
    u32 size1 = 0;
};

/// The marker part of the report from the marker words (two per site), the per-site Begin counts,
/// the last work number and the work ring.
std::string FormatMarkerReport(std::span<const u32, 2 * SiteCount> words,
                               std::span<const u32, SiteCount> sequence, u32 recorded,
                               std::span<const WorkItem, kRingSize> ring);

} // namespace Detail
} // namespace Vulkan::Breadcrumbs
