// JPEG and PNG headers from the game's files: the readers never read outside the bytes (the
// sanitizers see that), accepted JPEG frames have a size, and the PNG record agrees with the bytes.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "runtime_image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so reading one past the end is a heap overflow.
    uint8_t* bytes = new uint8_t[size == 0 ? 1 : size];
    std::memcpy(bytes, data, size);

    JpegFrameHeader frame{};
    const int32_t jpeg = jpeg_read_frame_header(bytes, size, frame);
    FuzzCheck(jpeg == 0 || jpeg == kJpegDecErrorNotJpeg || jpeg == kJpegDecErrorDamaged, "JPEG code");
    if (jpeg == 0) {
        FuzzCheck(size >= 7 && bytes[0] == 0xFF && bytes[1] == 0xD8, "JPEG start");
        FuzzCheck(frame.width > 0 && frame.height > 0 && frame.width <= 0xFFFF && frame.height <= 0xFFFF, "JPEG size");
        const uint32_t mode = jpeg_required_decode_mode(frame);
        FuzzCheck(mode <= 2 && (mode == 0) == (frame.components != 1 && frame.components != 3), "decode mode");
    }

    PngDecImageInfo info{};
    const int32_t png = png_read_header(bytes, size, info);
    FuzzCheck(png == 0 || png == kPngDecErrorNotPng, "PNG code");
    if (png == 0) {
        FuzzCheck(size > 32 && bytes[0] == 0x89 && std::memcmp(bytes + 12, "IHDR", 4) == 0, "PNG start");
        FuzzCheck(info.bit_depth == bytes[24], "bit depth");
        FuzzCheck((info.flags & ~(kPngFlagInterlaced | kPngFlagTransparency)) == 0, "flags");
        FuzzCheck(((info.flags & kPngFlagInterlaced) != 0) == (bytes[28] != 0), "interlace flag");
    }
    delete[] bytes;
    return 0;
}
