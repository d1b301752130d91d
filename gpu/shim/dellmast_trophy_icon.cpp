// The decoding step of trophy cards: the game's PNG bytes become RGBA pixels on the caller's
// thread, within fixed limits, so that the present thread only copies pixels.
#include <cstring>
#include <limits>

#include <stb_image.h>

#include "shim/dellmast_overlay.h"

namespace KqOverlay {

namespace {
// Trophy icons are PNG files; the decoder also reads other formats, whose readers are not for
// outside bytes (its 16-bit graymap reader reads past its buffer).
constexpr u8 kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
} // namespace

bool DecodeTrophyIcon(const void* png, std::size_t png_size, TrophyIcon& icon) {
    icon = {};
    if (png == nullptr || png_size < sizeof(kPngSignature) || png_size > kMaxIconBytes ||
        std::memcmp(png, kPngSignature, sizeof(kPngSignature)) != 0) {
        return false;
    }
    // The game may change its buffer while we read: decode a copy of our own.
    const std::vector<u8> bytes(static_cast<const u8*>(png), static_cast<const u8*>(png) + png_size);
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) || width <= 0 || height <= 0 ||
        width > kMaxIconSide || height > kMaxIconSide) {
        return false;
    }
    int w = 0, h = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, 4);
    if (pixels == nullptr) {
        return false;
    }
    if (w != width || h != height) {
        stbi_image_free(pixels);
        return false;
    }
    icon.width = w;
    icon.height = h;
    icon.rgba.assign(pixels, pixels + std::size_t{static_cast<unsigned>(w)} * static_cast<unsigned>(h) * 4);
    stbi_image_free(pixels);
    return true;
}

} // namespace KqOverlay
