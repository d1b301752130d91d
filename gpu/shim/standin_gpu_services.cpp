// STAND-IN (see standin_gpu_services.h).
#include "shim/standin_gpu_services.h"

#include "shim/common/log.h"

// ---- Texture cache ----

namespace VideoCore {

std::atomic<u64> PhotoReadback::armed_extent{0};

void PhotoReadback::Arm(u32 width, u32 height) {
    armed_extent.store(PackExtent(width, height), std::memory_order_release);
}

bool PhotoReadback::IsArmed(u32 width, u32 height) {
    return armed_extent.load(std::memory_order_acquire) == PackExtent(width, height);
}

bool PhotoReadback::Download(void*, u32, u32) {
    LOG_WARNING(Render_Vulkan, "Photo: no photo target has been bound");
    return false;
}

} // namespace VideoCore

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

namespace {
std::mutex trophy_mutex;
TrophyCard last_trophy;
std::vector<int> trophies_shown;
} // namespace

void Trophy(int id, const std::string& name, const std::string& grade, const void* png, std::size_t png_size) {
    LOG_INFO(Frontend, "Trophy {} ({}): {}", id, grade, name.empty() ? "Trophy " + std::to_string(id) : name);
    const auto* bytes = static_cast<const u8*>(png);
    std::lock_guard guard(trophy_mutex);
    last_trophy = TrophyCard{id, name, grade, bytes ? std::vector<u8>(bytes, bytes + png_size) : std::vector<u8>{}};
    trophies_shown.push_back(id);
}

TrophyCard LastTrophyCard() {
    std::lock_guard guard(trophy_mutex);
    return last_trophy;
}

std::vector<int> TrophyCardsShown() {
    std::lock_guard guard(trophy_mutex);
    return trophies_shown;
}

} // namespace KqOverlay
