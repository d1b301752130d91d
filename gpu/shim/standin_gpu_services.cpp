// STAND-IN (see standin_gpu_services.h).
#include "shim/standin_gpu_services.h"

#include "shim/common/log.h"
#include "shim/core/memory.h"

// ---- Graphics front end ----

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::AvPlayer

// ---- Rasterizer ----

namespace Vulkan {

Rasterizer::Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(nullptr);
}

void Rasterizer::RegisterMemory(VAddr, u64) {}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mapped_mutex};
    mapped_ranges.add(boost::icl::interval<VAddr>::right_open(address, address + size));
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mapped_mutex};
    mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(address, address + size));
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    std::scoped_lock lock{mapped_mutex};
    if (!boost::icl::contains(mapped_ranges, boost::icl::interval<VAddr>::right_open(address, address + size))) {
        return false;
    }
    ++invalidations;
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
