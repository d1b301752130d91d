#include "shim/dellmast_prompts.h"

#include <atomic>
#include <mutex>

namespace KqPrompts {

namespace {
std::atomic<int> g_device{-1};
std::atomic<bool> g_reapply{false};
std::mutex g_labels_mutex;
Labels g_labels;
} // namespace

void OnInput(Device device) {
    if (g_device.exchange(static_cast<int>(device)) != static_cast<int>(device)) {
        g_reapply = true;
    }
}

void OnControllerConnected(Device device) {
    int none = -1;
    g_device.compare_exchange_strong(none, static_cast<int>(device));
    g_reapply = true;
}

bool Apply() {
    // Drawing the icons in the chosen style belongs to the prompt renderer; until it exists the
    // flag is only consumed.
    return g_reapply.exchange(false);
}

int LatestDevice() {
    return g_device.load();
}

void Configure(const char* const* texts, int count) {
    if (texts == nullptr || count != kIconCount) {
        return;
    }
    Labels labels;
    for (int i = 0; i < kIconCount; ++i) {
        labels[i] = texts[i] != nullptr ? texts[i] : "";
    }
    std::scoped_lock lock{g_labels_mutex};
    g_labels = std::move(labels);
}

Labels ConfiguredLabels() {
    std::scoped_lock lock{g_labels_mutex};
    return g_labels;
}

void OnUpload(u64, u64, u32, u32, u32, u32) {}

int PromptGlyph(bool, u32, u8*, int, int, int) {
    return 0;
}

} // namespace KqPrompts
