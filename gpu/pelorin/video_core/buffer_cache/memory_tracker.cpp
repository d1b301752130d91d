/*
 * Creates the tracker's regions on demand. When a page walk that may create regions meets a null
 * table entry, CreateRegion takes a manager from the free list, gives it its address and publishes
 * it. The managers live in blocks that the tracker owns until it is destroyed, so the table and
 * the free list can hold plain pointers.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include "shim/core/emulator_settings.h"

namespace VideoCore {

namespace {

template <size_t... I>
std::array<RegionManager, sizeof...(I)> MakeManagers(PageManager* tracker, u32 readbacks_mode, bool readback_offload,
                                                     std::index_sequence<I...>) {
    // The index only repeats the element; address 0 holds until CreateRegion assigns the real one.
    return {{((void)I, RegionManager{tracker, 0, readbacks_mode, readback_offload})...}};
}

} // namespace

MemoryTracker::ManagerBlock::ManagerBlock(PageManager* tracker, u32 readbacks_mode, bool readback_offload)
    : managers{MakeManagers(tracker, readbacks_mode, readback_offload, std::make_index_sequence<MANAGER_POOL_SIZE>{})} {}

MemoryTracker::MemoryTracker(PageManager& tracker)
    : MemoryTracker{tracker, EmulatorSettingsImpl::GetReadbacksMode(), EmulatorSettingsImpl::IsReadbackOffload()} {}

// Offload is forced off in readbacks mode 0.
MemoryTracker::MemoryTracker(PageManager& tracker_, u32 readbacks_mode_, bool readback_offload_)
    : tracker{&tracker_}, readbacks_mode{readbacks_mode_}, readback_offload{readbacks_mode_ != 0 && readback_offload_} {}

MemoryTracker::~MemoryTracker() = default;

RegionManager* MemoryTracker::CreateRegion(u64 page_index) {
    // Creation is rare and may come from several threads; lookups stay lock-free because an entry
    // changes from null to its manager once, published with a release store.
    std::scoped_lock lock{create_mutex};
    // Two threads can both have read null before locking; the second must return the first's
    // region.
    if (RegionManager* existing = top_tier[page_index].load(std::memory_order_acquire)) {
        return existing;
    }
    if (free_managers.empty()) {
        // Growing a deque at its end leaves earlier blocks in place, so published pointers
        // survive.
        ManagerBlock& block = manager_pool.emplace_back(tracker, readbacks_mode, readback_offload);
        for (RegionManager& manager : block.managers) {
            free_managers.push_back(&manager);
        }
    }
    RegionManager* manager = free_managers.back();
    free_managers.pop_back();
    // Must precede the store, since lock-free readers use the manager at once. Index 3 gives
    // 0x3000000.
    manager->SetCpuAddress(page_index << HIGHER_PAGE_BITS);
    top_tier[page_index].store(manager, std::memory_order_release);
    return manager;
}

} // namespace VideoCore
