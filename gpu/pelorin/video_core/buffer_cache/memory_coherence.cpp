/*
 * Keeps the records that say whether the CPU, a GPU buffer or an image has the current bytes of a
 * guest range. Marking and unmarking GPU writes changes the page tracker and gpu_modified_ranges
 * together, and unmarking also ends the image holdings that overlap. Holdings change under
 * holdings_mutex; num_holdings mirrors their count so that several methods can return without the
 * lock when there are none, and holdings_generation moves when holdings are removed. CPU writes
 * come in through InvalidateForCpuWrite, which TryQuickWriteFault also uses before it widens the
 * fault.
 */
#include "video_core/buffer_cache/memory_coherence.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/page_manager.h"

namespace VideoCore {

namespace {

constexpr u64 PageSize = 4096;

constexpr VAddr PageDown(VAddr address) {
    return address & ~(PageSize - 1);
}

// An address already on a boundary stays where it is: 0x1001 gives 0x2000, and so does 0x2000.
constexpr VAddr PageUp(VAddr address) {
    return (address + PageSize - 1) & ~(PageSize - 1);
}

// Both ranges exclude their end, so ranges that only touch do not overlap: 0x1000 to 0x2000 is
// clear of a range starting at 0x2000.
bool Overlaps(VAddr begin, VAddr end, VAddr address, u64 size) {
    return begin < address + size && address < end;
}

} // namespace

MemoryCoherence::MemoryCoherence(PageManager& page_manager_)
    : MemoryCoherence{page_manager_, EmulatorSettingsImpl::GetReadbacksMode(),
                      EmulatorSettingsImpl::IsReadbackOffload()} {}

MemoryCoherence::MemoryCoherence(PageManager& page_manager_, u32 readbacks_mode_, bool readback_offload)
    : page_manager{page_manager_}, readbacks_mode{readbacks_mode_},
      fault_window{FaultWindowBytes(std::getenv("KQ_FAULT_WINDOW"))},
      tracker{std::make_unique<MemoryTracker>(page_manager_, readbacks_mode_, readback_offload)} {}

MemoryCoherence::~MemoryCoherence() = default;

void MemoryCoherence::MarkRegionAsGpuModified(VAddr address, u64 size) {
    tracker->MarkRegionAsGpuModified(address, size);
    gpu_modified_ranges.Add(address, size);
}

void MemoryCoherence::UnmarkRegionAsGpuModified(VAddr address, u64 size, bool is_write) {
    DropHoldings(address, size);
    tracker->UnmarkRegionAsGpuModified(address, size, is_write);
    gpu_modified_ranges.Subtract(address, size);
}

bool MemoryCoherence::HoldsImage(ImageKey key) const {
    std::scoped_lock lock{holdings_mutex};
    return std::any_of(holdings.begin(), holdings.end(), [&](const Holding& h) { return h.image == key; });
}

bool MemoryCoherence::HoldsExactly(ImageKey key, VAddr address, u64 size) const {
    // Pairs with the release stores made after each change of the list, so the common case of no
    // holdings takes no lock.
    if (num_holdings.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::scoped_lock lock{holdings_mutex};
    return std::any_of(holdings.begin(), holdings.end(), [&](const Holding& h) {
        return h.image == key && h.begin == address && h.end == address + size;
    });
}

// Moves each holding that overlaps the range to `taken`, whole even if only part of it overlaps.
// The test at the end looks at `taken` itself, so callers should pass it empty if the generation
// is to move only on a removal.
void MemoryCoherence::TakeHoldings(VAddr address, u64 size, SmallVector<Holding, 4>& taken) {
    std::scoped_lock lock{holdings_mutex};
    std::erase_if(holdings, [&](const Holding& holding) {
        if (!Overlaps(holding.begin, holding.end, address, size)) {
            return false;
        }
        taken.push_back(holding);
        return true;
    });
    if (!taken.empty()) {
        num_holdings.store(static_cast<u32>(holdings.size()), std::memory_order_release);
        holdings_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Gives the range to one image and returns false if that image already holds exactly this range.
// Displaced holdings of other images go to `others` whole: if A holds 0x1000 to 0x3000 and B takes
// 0x2000 to 0x4000, A loses all of its range. This keeps at most one holding per image and no two
// that overlap.
bool MemoryCoherence::AddHolding(ImageKey key, VAddr address, u64 size, SmallVector<Holding, 4>& others) {
    std::scoped_lock lock{holdings_mutex};
    const VAddr end = address + size;
    bool changed = false;
    for (auto it = holdings.begin(); it != holdings.end();) {
        if (it->image == key && it->begin == address && it->end == end) {
            // Nothing has been erased at this point: as holdings never overlap and an image has
            // only one, an exact match means that no other entry conflicts.
            return false;
        }
        if (it->image == key || Overlaps(it->begin, it->end, address, size)) {
            // The image's own holding of another range ends: it now holds this one.
            if (it->image != key) {
                others.push_back(*it);
            }
            it = holdings.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    holdings.push_back({address, end, key});
    num_holdings.store(static_cast<u32>(holdings.size()), std::memory_order_release);
    // Adding to free space leaves the generation alone; only the end of an existing holding moves
    // it.
    if (changed) {
        holdings_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}

void MemoryCoherence::DropHoldings(VAddr address, u64 size) {
    if (num_holdings.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{holdings_mutex};
    const size_t before = holdings.size();
    std::erase_if(holdings, [&](const Holding& holding) { return Overlaps(holding.begin, holding.end, address, size); });
    if (holdings.size() != before) {
        num_holdings.store(static_cast<u32>(holdings.size()), std::memory_order_release);
        holdings_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void MemoryCoherence::ForgetImage(ImageKey key) {
    if (num_holdings.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{holdings_mutex};
    const size_t before = holdings.size();
    std::erase_if(holdings, [&](const Holding& holding) { return holding.image == key; });
    if (holdings.size() != before) {
        num_holdings.store(static_cast<u32>(holdings.size()), std::memory_order_release);
        holdings_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Returns false when the range has GPU bytes that must be dealt with before the CPU's write can
// count. With readbacks_mode 0 that never happens: the write wins at once, and holdings are
// dropped for whole pages, so 8 bytes at 0x1FFC affect 0x1000 to 0x3000.
bool MemoryCoherence::InvalidateForCpuWrite(VAddr address, u64 size) {
    if (size == 0) {
        return true;
    }
    if (readbacks_mode == 0) {
        // The guest's bytes replace the GPU's on every page it writes.
        DropHoldings(PageDown(address), PageUp(address + size) - PageDown(address));
        tracker->MarkRegionAsCpuModified(address, size);
        return true;
    }
    bool holds_gpu_bytes = false;
    tracker->InvalidateRegion(address, size, [&holds_gpu_bytes] { holds_gpu_bytes = true; });
    return !holds_gpu_bytes;
}

// Handles a write fault without the full path, and returns false when the caller must take that
// path. The window is widened only after the faulting page itself has been accepted.
bool MemoryCoherence::TryQuickWriteFault(VAddr address) {
    // The tracker holds the page's one watcher only while the page is clean; under its region lock
    // a page holding GPU bytes is left alone (InvalidateRegion asks for the full path then).
    if (tracker->IsRegionCpuModified(PageDown(address), PageSize)) {
        return false;
    }
    if (!InvalidateForCpuWrite(address, 8)) {
        return false;
    }
    ExtendWriteFault(address);
    return true;
}

// Takes a size in KiB and returns bytes, always a power of two from 4 KiB to 1 MiB. "100" gives
// 128 KiB, "0" gives 4 KiB and "5000" gives 1 MiB. An absent value, one without a number or one
// that begins with a minus sign gives 256 KiB; strtoull would otherwise turn "-1" into a huge
// number.
u64 MemoryCoherence::FaultWindowBytes(const char* value) {
    constexpr u64 min_kib = 4;
    constexpr u64 max_kib = 1024;
    if (value == nullptr) {
        return 256 * 1024;
    }
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(value, &end, 10);
    if (end == value || *value == '-') {
        return 256 * 1024;
    }
    return std::bit_ceil(std::clamp<u64>(kib, min_kib, max_kib)) * 1024;
}

void MemoryCoherence::ExtendWriteFault(VAddr address) {
    // A window of one page would cover nothing beyond the page that faulted, so a setting of 4 KiB
    // turns the widening off. With 256 KiB, a fault at 0x12345678 widens to the window starting at
    // 0x12340000.
    if (fault_window <= PageSize || AmdGpu::OptimizationDisabled(AmdGpu::OptFaultWindow)) {
        return;
    }
    // A power of two of at most 1 MiB, so the window never crosses a tracker region.
    tracker->ExtendWriteFault(address & ~(fault_window - 1), fault_window);
}

bool MemoryCoherence::HasUnprotected(VAddr address, u64 size) const {
    // The first test spares building the list of ranges when no page at all is unprotected.
    return page_manager.HasUnprotectedPages() && !UnprotectedRanges(address, size).empty();
}

std::vector<std::pair<VAddr, VAddr>> MemoryCoherence::UnprotectedRanges(VAddr address, u64 size) const {
    return page_manager.UnprotectedRanges(address, size);
}

} // namespace VideoCore
