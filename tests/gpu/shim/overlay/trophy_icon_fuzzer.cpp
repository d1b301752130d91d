// Arbitrary bytes as a trophy icon: the decoding step of the overlay's trophy cards either refuses
// them or gives pixels of the size it reports, within the limits.
#include <cstdint>
#include <cstdlib>

#include "shim/dellmast_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KqOverlay::TrophyIcon icon;
    if (KqOverlay::DecodeTrophyIcon(data, size, icon)) {
        if (icon.width <= 0 || icon.height <= 0 || icon.width > KqOverlay::kMaxIconSide ||
            icon.height > KqOverlay::kMaxIconSide ||
            icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
            std::abort();
        }
    } else if (!icon.rgba.empty()) {
        std::abort();
    }
    return 0;
}
