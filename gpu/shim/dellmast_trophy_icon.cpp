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

u32 ReadBe32(const u8* p) {
    return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]};
}

// Every chunk up to IEND lies inside the file. The decoder sizes its data buffer from a chunk's
// stated length before it reads the chunk, so a length past the end would have it allocate gigabytes.
bool ChunksInside(const std::vector<u8>& bytes) {
    std::size_t at = sizeof(kPngSignature);
    while (bytes.size() - at >= 12) {
        const std::size_t length = ReadBe32(&bytes[at]);
        if (length > bytes.size() - at - 12) {
            return false;
        }
        if (std::memcmp(&bytes[at + 4], "IEND", 4) == 0) {
            return true;
        }
        at += 12 + length;
    }
    return false;
}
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
    if (!ChunksInside(bytes)) {
        return false;
    }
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
