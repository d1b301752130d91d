/*
 * Reads picture properties straight from JPEG and PNG bytes without decoding any pixels. Both
 * readers walk the file's segments or chunks with bounds checks, build a local result and write
 * the caller's only on success, returning 0 or an error code. The JPEG decode mode is then worked
 * out from the sampling factors that the frame reader stored.
 */
#include "runtime_image_header.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t BigEndian16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// PNG colour type to the console's colour space; 0 where PNG defines no such type.
constexpr uint16_t kPngColorSpace[7] = {2, 0, 3, 4, kPngColorSpaceGreyAlpha, 0, kPngColorSpaceRgba};

} // namespace

int32_t jpeg_read_frame_header(const uint8_t* data, size_t size, JpegFrameHeader& out) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        return kJpegDecErrorNotJpeg;
    }
    if (size < 7) {
        return kJpegDecErrorDamaged;
    }
    size_t pos = 2;
    for (;;) {
        // Every step below reads at most the marker and its two length bytes.
        if (pos + 4 >= size) {
            return kJpegDecErrorDamaged;
        }
        // A byte that is not 0xFF is stepped over, so the walk finds the next marker even after
        // stray bytes.
        if (data[pos] != 0xFF) {
            ++pos;
            continue;
        }
        const uint8_t marker = data[pos + 1];
        // The end of the image or the start of its scan data, met before a frame header, means
        // there are no dimensions to report.
        if (marker == 0xD9 || marker == 0xDA) {
            return kJpegDecErrorDamaged;
        }
        if (marker == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2; // markers without a length
            continue;
        }
        // Ten bytes from the marker are needed, as the component count is read at offset 9.
        if (marker >= 0xC0 && marker <= 0xC2 && size - pos >= 10) {
            break;
        }
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 2 + 2 + 16 = 20.
        pos += 2 + BigEndian16(data + pos + 2);
    }
    const size_t i = pos;
    JpegFrameHeader h{};
    h.height = BigEndian16(data + i + 5);
    h.width = BigEndian16(data + i + 7);
    h.components = data[i + 9];
    constexpr uint8_t kIds[4] = {1, 2, 3, 0};
    constexpr uint8_t kSampling[4] = {0x22, 0x11, 0x11, 0};
    std::memcpy(h.component_id, kIds, 4);
    std::memcpy(h.sampling, kSampling, 4);
    // At most four components are stored, though h.components keeps the file's count. An entry cut
    // off by the end of the data keeps its default.
    for (uint32_t c = 0; c < std::min<uint32_t>(h.components, 4); ++c) {
        if (i + 11 + 3 * c < size) {
            h.component_id[c] = data[i + 10 + 3 * c];
            h.sampling[c] = data[i + 11 + 3 * c];
        }
    }
    if (h.width == 0 || h.height == 0) {
        return kJpegDecErrorDamaged;
    }
    out = h;
    return 0;
}

uint32_t jpeg_required_decode_mode(const JpegFrameHeader& header) {
    if (header.components == 1) {
        return 1;
    }
    if (header.components != 3) {
        return 0;
    }
    uint32_t blocks = 0;
    uint32_t widest = 0;
    for (int c = 0; c < 3; ++c) {
        const uint32_t horizontal = header.sampling[c] >> 4;
        const uint32_t vertical = header.sampling[c] & 0xF;
        blocks += horizontal * vertical;
        widest = std::max(widest, horizontal);
    }
    // Sampling 0x22, 0x11, 0x11 has 6 blocks and a widest factor of 2, so 6 * (96 / 16) = 36 and
    // mode 1 is enough. With 0x12 for the first, 4 * (96 / 8) = 48 needs mode 2. The inner max
    // avoids dividing by zero when all factors are zero.
    return blocks * (96 / (8 * std::max(widest, 1u))) < 37 ? 1 : 2;
}

int32_t png_read_header(const uint8_t* data, size_t size, PngDecImageInfo& out) {
    // The signature, the IHDR chunk and its checksum take 33 bytes, so this size test covers every
    // fixed offset read below.
    if (size <= 32 || std::memcmp(data, kPngSignature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return kPngDecErrorNotPng;
    }
    const uint8_t color_type = data[25];
    // The range test must come first, as the colour type from the file indexes a table of seven.
    if (color_type > 6 || kPngColorSpace[color_type] == 0) {
        return kPngDecErrorNotPng;
    }
    PngDecImageInfo info{};
    info.width = BigEndian32(data + 16);
    info.height = BigEndian32(data + 20);
    info.bit_depth = data[24];
    info.color_space = kPngColorSpace[color_type];
    if (data[28] != 0) {
        info.flags |= kPngFlagInterlaced;
    }
    // Chunk lengths come from the file: the walk is done in 64 bits and stops at the data's end.
    for (uint64_t pos = 8; pos + 8 <= size;) {
        const uint8_t* chunk = data + pos;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            break;
        }
        if (std::memcmp(chunk + 4, "tRNS", 4) == 0) {
            info.flags |= kPngFlagTransparency;
        }
        // Length, type and checksum add 12 bytes to the chunk's data: IHDR at 8 holds 13 bytes, so
        // the next chunk is at 33. Even an empty chunk moves the walk forward.
        pos += 12 + static_cast<uint64_t>(BigEndian32(chunk));
    }
    out = info;
    return 0;
}
