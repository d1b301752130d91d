// The JPEG and PNG header readers of the image codecs: the image records the guest asks for,
// read straight from the game's file bytes without decoding them. Pure functions over a byte
// range; they never read outside [data, data + size) and keep no state (any thread).
#pragma once

#include <cstddef>
#include <cstdint>

// JPEG decoder codes that the header reader answers.
inline constexpr int32_t kJpegDecErrorNotJpeg = static_cast<int32_t>(0x80650010u);
inline constexpr int32_t kJpegDecErrorDamaged = static_cast<int32_t>(0x80650012u);
// PNG decoder codes that the header reader answers.
inline constexpr int32_t kPngDecErrorNotPng = static_cast<int32_t>(0x80690010u);

// The frame header of a JPEG file as the console's parser reports it.
struct JpegFrameHeader {
    uint32_t width;
    uint32_t height;
    uint32_t components;   // as the frame header says (0..255)
    uint8_t component_id[4];
    uint8_t sampling[4];   // horizontal factor << 4 | vertical factor
};

// Finds the first baseline, extended or progressive frame header (SOF0..SOF2) after the
// start-of-image marker. 0, or kJpegDecErrorNotJpeg (no FF D8 start), or kJpegDecErrorDamaged (end
// or scan before a frame, data ending early, a zero width or height).
int32_t jpeg_read_frame_header(const uint8_t* data, size_t size, JpegFrameHeader& out);

// The decode mode the console's decoder needs for a frame: 1 for greyscale and for three
// components of modest subsampling, 2 for heavier subsampling, 0 for other component counts.
uint32_t jpeg_required_decode_mode(const JpegFrameHeader& header);

// The guest's PNG image record (16 bytes).
struct PngDecImageInfo {
    uint32_t width;
    uint32_t height;
    uint16_t color_space;
    uint16_t bit_depth;
    uint32_t flags;
};
static_assert(sizeof(PngDecImageInfo) == 16);

inline constexpr uint32_t kPngFlagInterlaced = 1;
inline constexpr uint32_t kPngFlagTransparency = 2;
inline constexpr uint16_t kPngColorSpaceGreyAlpha = 18;
inline constexpr uint16_t kPngColorSpaceRgba = 19;

// The PNG signature, IHDR and whether a tRNS chunk comes before the image data. 0 or
// kPngDecErrorNotPng (32 bytes or fewer, another signature, a first chunk other than IHDR, a colour
// type PNG does not define).
int32_t png_read_header(const uint8_t* data, size_t size, PngDecImageInfo& out);
