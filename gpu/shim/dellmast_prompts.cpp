#include "shim/dellmast_prompts.h"

#include <atomic>

namespace KqPrompts {

namespace {
std::atomic<int> g_device{-1};
std::atomic<bool> g_reapply{false};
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

} // namespace KqPrompts
