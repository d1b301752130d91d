/*
 * Carries out the guest's JPEG encode, JPEG decode and PNG decode calls on the host, with kExports
 * pairing each function with its guest name for runtime_image_resolve. For each codec a game asks
 * for the memory size, creates a handle in its own memory, works with it and deletes it; parsing a
 * header needs no handle. An encode checks the record, packs the picture and lets stb_image_write
 * fill the guest's buffer through a sink, lowering the quality until it fits. A decode has
 * stb_image expand the file to RGBA, then copies that into the guest's layout. Failures come back
 * as negative codes.
 */
#include "runtime_image.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "runtime_export.h"
#include "runtime_image_header.h"
#include "runtime_photo.h"
#include "shim/kqgpu.h"

namespace {

// ---- Guest records (little-endian) ----

struct JpegEncCreateParam {
    uint32_t size;
    uint32_t attr;
};
// These records are read through pointers the guest passes, so member order, widths and padding
// are part of the interface. The size assertions catch a changed total, but not two fields of
// equal width that trade places.
static_assert(sizeof(JpegEncCreateParam) == 8);

struct JpegEncEncodeParam {
    const uint8_t* image;
    uint8_t* jpeg;
    uint32_t image_size;
    uint32_t jpeg_size;
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_pitch;
    uint16_t pixel_format;
    uint16_t encode_mode;
    uint16_t color_space;
    uint8_t sampling_type;
    // A higher ratio asks for a smaller file: QualityFor turns it into the starting quality.
    uint8_t compression_ratio;
    int32_t restart_interval;
};
static_assert(sizeof(JpegEncEncodeParam) == 48);

struct JpegEncOutputInfo {
    uint32_t size;
    uint32_t height;
};
static_assert(sizeof(JpegEncOutputInfo) == 8);

// A live handle holds its own address in self. Create writes it and delete clears it, which lets
// the other calls reject a deleted handle or a pointer to something else.
struct JpegEncHandle {
    JpegEncHandle* self;
    uint32_t size;
    uint32_t pad;
};
static_assert(sizeof(JpegEncHandle) == 16);

struct JpegDecCreateParam {
    uint32_t size;
    uint32_t decode_mode;
    uint32_t max_width;
};
static_assert(sizeof(JpegDecCreateParam) == 12);

struct JpegDecHandle {
    JpegDecHandle* self;
    uint32_t size;
    uint32_t decode_mode;
    // Kept rounded up to a multiple of 32, so it may be larger than the width the game asked for.
    uint32_t max_width;
    uint32_t aux;
};
static_assert(sizeof(JpegDecHandle) == 24);

struct JpegDecDecodeParam {
    const uint8_t* jpeg;
    uint8_t* image;
    void* aux;
    uint32_t jpeg_size;
    uint32_t image_size;
    uint32_t aux_size;
    uint16_t decode_mode;
    uint16_t downscale;
    uint16_t pixel_format;
    // Zero keeps the decoded alpha; 1 to 255 replaces it in every four-byte output pixel.
    uint16_t alpha;
    // Bytes per output row; zero means rows are packed with no gap.
    uint32_t image_pitch;
};
static_assert(sizeof(JpegDecDecodeParam) == 48);

struct JpegDecParseParam {
    const uint8_t* jpeg;
    uint32_t jpeg_size;
    uint16_t decode_mode;
    uint16_t downscale;
};
static_assert(sizeof(JpegDecParseParam) == 16);

struct JpegDecImageInfo {
    uint32_t width;
    uint32_t height;
    uint16_t color_space;
    uint16_t components;
    uint8_t component_id[4];
    // One byte per component, horizontal factor in the high four bits and vertical in the low
    // four: 0x22 is 2 by 2.
    uint8_t sampling[4];
    uint32_t decode_mode;
    uint32_t required_decode_mode;
    uint32_t output_width;
    uint32_t output_height;
};
static_assert(sizeof(JpegDecImageInfo) == 36);

struct PngDecCreateParam {
    uint32_t size;
    uint32_t attribute;
    uint32_t max_width;
};
static_assert(sizeof(PngDecCreateParam) == 12);

struct PngDecHandle {
    PngDecHandle* self;
    uint32_t max_width;
    uint32_t attribute;
};
static_assert(sizeof(PngDecHandle) == 16);

struct PngDecDecodeParam {
    const uint8_t* png;
    uint8_t* image;
    uint32_t png_size;
    uint32_t image_size;
    uint16_t pixel_format;
    // Written only when the PNG carries no transparency of its own.
    uint16_t alpha;
    uint32_t image_pitch;
};
static_assert(sizeof(PngDecDecodeParam) == 32);

struct PngDecParseParam {
    const uint8_t* png;
    uint32_t png_size;
    uint32_t reserved;
};
static_assert(sizeof(PngDecParseParam) == 16);

// ---- Codes ----

constexpr int32_t Code(uint32_t value) {
    // The codes have their top bit set, so as int32_t they are negative. That is what lets one
    // return value carry either a size or an error, and lets jpeg_enc_create test for failure with
    // a plain "below zero".
    return static_cast<int32_t>(value);
}
constexpr int32_t kJpegEncNull = Code(0x80650101);
constexpr int32_t kJpegEncSize = Code(0x80650102);
constexpr int32_t kJpegEncInvalid = Code(0x80650103);
constexpr int32_t kJpegEncHandle = Code(0x80650104);
constexpr int32_t kJpegDecNull = Code(0x80650001);
constexpr int32_t kJpegDecSize = Code(0x80650002);
constexpr int32_t kJpegDecInvalid = Code(0x80650003);
constexpr int32_t kJpegDecHandle = Code(0x80650004);
constexpr int32_t kJpegDecTooWide = Code(0x80650006);
constexpr int32_t kPngDecNull = Code(0x80690001);
constexpr int32_t kPngDecSize = Code(0x80690002);
constexpr int32_t kPngDecInvalid = Code(0x80690003);
constexpr int32_t kPngDecHandle = Code(0x80690004);
constexpr int32_t kPngDecDamaged = Code(0x80690012);

constexpr uint16_t kFormatRgba = 0;
constexpr uint16_t kFormatBgra = 1;
constexpr uint16_t kFormatYcbcr422 = 10;
constexpr uint16_t kFormatLuminance = 11;

constexpr uint32_t kJpegEncMemory = 2048;
// Enough for the handle wherever the memory starts: moving up to a 32-byte boundary skips at most
// 31 bytes, and the handle takes 24, so 55 bytes are the most needed.
constexpr uint32_t kJpegDecLeastMemory = 56;
constexpr uint32_t kPngDecMemory = 256;
constexpr uint32_t kPngMaxWidth = 1000001;
// An encoded photo below this many bytes is treated as an empty picture and kept out of the album.
constexpr uint32_t kPhotoSmallest = 30000;

// Shared by all encoding threads; the atomic exchange in jpeg_enc_encode lets just one of them
// print the summary.
std::atomic<bool> encode_printed{false};

// Rounds the address up to the alignment, which must be a power of two for the mask to work: with
// 32, 0x1008 becomes 0x1020. The caller must already have checked that the memory has room for the
// skipped bytes as well as the handle.
template <typename T>
T* PlaceHandle(void* memory, uintptr_t alignment) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + alignment - 1) & ~(alignment - 1);
    return reinterpret_cast<T*>(at);
}

template <typename T>
bool ValidJpegHandle(const T* handle) {
    // The order matters: null and misaligned pointers are turned away before self is read. Create
    // places JPEG handles on 32-byte boundaries, so any other address cannot be one of them.
    return handle != nullptr && reinterpret_cast<uintptr_t>(handle) % 32 == 0 && handle->self == handle;
}

bool ValidDownscale(uint16_t downscale) {
    return downscale == 1 || downscale == 2 || downscale == 4 || downscale == 8;
}

uint32_t CeilDiv(uint32_t value, uint32_t by) {
    // Adds the remainder's carry after dividing, so values near the 32-bit limit do not wrap as
    // value + by - 1 would. For example, 1921 by 8 gives 240 + 1 = 241.
    return value / by + (value % by != 0);
}

uint8_t Clamp8(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// ---- JPEG encoder ----

int32_t jpeg_enc_query_memory_size(const JpegEncCreateParam* param) {
    if (param == nullptr) {
        return kJpegEncNull;
    }
    if (param->size != sizeof(JpegEncCreateParam)) {
        return kJpegEncSize;
    }
    if (param->attr != 0) {
        return kJpegEncInvalid;
    }
    return kJpegEncMemory;
}

int32_t jpeg_enc_create(const JpegEncCreateParam* param, void* memory, uint32_t memory_size, JpegEncHandle** out) {
    // The query doubles as the check of the record: a negative result is its error code, a
    // positive one the size, which is compared through the constant below.
    if (const int32_t checked = jpeg_enc_query_memory_size(param); checked < 0) {
        return checked;
    }
    if (memory == nullptr) {
        return kJpegEncNull;
    }
    if (memory_size < kJpegEncMemory) {
        return kJpegEncSize;
    }
    if (out == nullptr) {
        return kJpegEncNull;
    }
    JpegEncHandle* handle = PlaceHandle<JpegEncHandle>(memory, 32);
    handle->self = handle;
    // This is the size of the create record, 8, not that of the handle, 16.
    handle->size = sizeof(JpegEncCreateParam);
    *out = handle;
    return 0;
}

int32_t jpeg_enc_delete(JpegEncHandle* handle) {
    if (!ValidJpegHandle(handle)) {
        return kJpegEncHandle;
    }
    // The memory stays the game's, so nothing is freed. Clearing self makes a second delete, or a
    // later encode, fail with the handle code.
    handle->self = nullptr;
    return 0;
}

// The checks of an encode, in the console's order; 0 when the record may be encoded.
int32_t CheckEncode(const JpegEncEncodeParam* p) {
    if (p == nullptr || p->image == nullptr) {
        return kJpegEncNull;
    }
    const bool luminance = p->pixel_format == kFormatLuminance;
    // A misaligned picture gets the same code as a null one. Luminance has one byte per pixel and
    // is exempt.
    if (!luminance && reinterpret_cast<uintptr_t>(p->image) % 4 != 0) {
        return kJpegEncNull;
    }
    if (p->jpeg == nullptr) {
        return kJpegEncNull;
    }
    if (p->image_size == 0 || p->jpeg_size == 0) {
        return kJpegEncSize;
    }
    // In 64 bits: a 32-bit product of a large pitch and height wraps below image_size.
    const uint64_t bytes = static_cast<uint64_t>(p->image_pitch) * p->image_height;
    // The pitch times the height must fit both in 31 bits and in the size the guest declared, so
    // the row reads in ConvertForEncode stay inside the picture. Width and height stop at 65535,
    // the most a JPEG frame header can hold.
    if (p->image_width == 0 || p->image_width > 65535 || p->image_height == 0 || p->image_height > 65535 ||
        p->image_pitch == 0 || p->image_pitch > 0x0FFFFFFF || (!luminance && p->image_pitch % 4 != 0) ||
        bytes > 0x7FFFFFFF || bytes > p->image_size || p->encode_mode > 1 || (p->color_space != 1 && p->color_space != 2) ||
        p->sampling_type > 2 || p->restart_interval > 65535) {
        return kJpegEncInvalid;
    }
    const uint64_t width = p->image_width;
    switch (p->pixel_format) {
    case kFormatRgba:
    case kFormatBgra:
        if (p->image_pitch / 4 < width) {
            return kJpegEncInvalid;
        }
        break;
    case kFormatYcbcr422:
        // Two pixels share four bytes, so an odd width needs its last pair whole: width 5 counts
        // as 6 pixels and needs a pitch of at least 12 bytes.
        if (p->image_pitch / 2 < (width + 1) / 2 * 2) {
            return kJpegEncInvalid;
        }
        break;
    case kFormatLuminance:
        // Luminance goes only with colour space 2 and sampling type 0, and is complete here. The
        // other formats leave the switch for the opposite rule below: colour space 1 and sampling
        // type 1 or 2.
        if (p->image_pitch < width || p->color_space != 2 || p->sampling_type != 0) {
            return kJpegEncInvalid;
        }
        return 0;
    default:
        return kJpegEncInvalid;
    }
    if (p->color_space != 1 || (p->sampling_type != 1 && p->sampling_type != 2)) {
        return kJpegEncInvalid;
    }
    return 0;
}

// The guest picture as packed 8-bit RGB, or luminance for format 11.
void ConvertForEncode(const JpegEncEncodeParam& p, uint8_t* out) {
    const uint32_t width = p.image_width;
    for (uint32_t y = 0; y < p.image_height; ++y) {
        // The row start is computed from the guest's pitch each time, while out simply runs on, so
        // padding at the end of guest rows is dropped.
        const uint8_t* row = p.image + static_cast<size_t>(y) * p.image_pitch;
        switch (p.pixel_format) {
        case kFormatLuminance:
            std::memcpy(out, row, width);
            out += width;
            break;
        case kFormatRgba:
        case kFormatBgra: {
            const bool bgra = p.pixel_format == kFormatBgra;
            for (uint32_t x = 0; x < width; ++x, out += 3) {
                const uint8_t* px = row + 4 * static_cast<size_t>(x);
                out[0] = px[bgra ? 2 : 0];
                out[1] = px[1];
                out[2] = px[bgra ? 0 : 2];
            }
            break;
        }
        default: { // Y0 Cb Y1 Cr per two pixels, BT.601 video range in integers
            for (uint32_t x = 0; x < width; ++x, out += 3) {
                // Both pixels of a pair use the same Cb and Cr; x / 2 picks the pair and the low
                // bit of x picks its Y.
                const uint8_t* pair = row + 4 * static_cast<size_t>(x / 2);
                const int32_t luma = 298 * pair[(x & 1) ? 2 : 0];
                const int32_t cb = pair[1];
                const int32_t cr = pair[3];
                // Each constant joins the offsets of 16 for Y and 128 for Cb and Cr with 128 for
                // rounding. Black (16, 128, 128) gives 4768 + 52352 - 56992 = 128, and 128 >> 8 is
                // 0. Y of 235 gives 65390 >> 8 = 255. Values outside video range can leave 0 to
                // 255, hence the clamp.
                out[0] = Clamp8((luma + 409 * cr - 56992) >> 8);
                out[1] = Clamp8((luma - 100 * cb - 208 * cr + 34784) >> 8);
                out[2] = Clamp8((luma + 516 * cb - 70688) >> 8);
            }
            break;
        }
        }
    }
}

// The writer's output: appended while it fits, else marked as overflowed.
struct JpegSink {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
    int overflow;
};

// Called by stb_image_write for each piece of the file. It has no way to return a failure, so
// overflow stays set for the caller to read. Once set, later pieces are dropped even if they would
// fit, and the sum is taken in 64 bits so it cannot wrap below the capacity.
void SinkWrite(void* context, void* bytes, int count) {
    auto* sink = static_cast<JpegSink*>(context);
    if (sink->overflow || count < 0 || static_cast<uint64_t>(sink->size) + static_cast<uint32_t>(count) > sink->capacity) {
        sink->overflow = 1;
        return;
    }
    std::memcpy(sink->data + sink->size, bytes, static_cast<size_t>(count));
    sink->size += static_cast<uint32_t>(count);
}

// Quality is 100 minus the ratio, held between 40 and 95: ratios 0 to 5 give 95, 6 gives 94, 59
// gives 41, and 60 or more give 40.
int QualityFor(uint32_t ratio) {
    const int quality = ratio < 60 ? 100 - static_cast<int>(ratio) : 40;
    return ratio < 2 || quality >= 95 ? 95 : quality;
}

int32_t jpeg_enc_encode(const JpegEncHandle* handle, const JpegEncEncodeParam* param, JpegEncOutputInfo* info) {
    if (!ValidJpegHandle(handle)) {
        return kJpegEncHandle;
    }
    if (const int32_t code = CheckEncode(param); code != 0) {
        std::printf("JpegEnc: encode rejected (%#x)\n", static_cast<unsigned>(code));
        return code;
    }
    const JpegEncEncodeParam& p = *param;
    const bool photo = runtime_photo_is_target(p.image_width, p.image_height) != 0;
    // The download writes the GPU's picture into the guest's own image memory, hence the
    // const_cast, and must come before the conversion that reads it. A failed download is not
    // fatal: the bytes already there are encoded.
    if (photo && kqgpu_photo_download(const_cast<uint8_t*>(p.image), p.image_pitch, p.image_height) == 0) {
        std::printf("JpegEnc: photo target not read back; encoding the game's copy\n");
    }
    const int components = p.pixel_format == kFormatLuminance ? 1 : 3;
    const size_t packed_size = static_cast<size_t>(p.image_width) * p.image_height * components;
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[packed_size]);
    if (!packed) {
        return kJpegEncSize;
    }
    // Converted once, outside the loop, as every quality attempt reads the same packed pixels.
    ConvertForEncode(p, packed.get());

    int quality = QualityFor(p.compression_ratio);
    JpegSink sink{p.jpeg, p.jpeg_size, 0, 0};
    for (;;) {
        // Each attempt starts again at the front of the guest's buffer, so the size and the
        // overflow mark must be reset; a failed attempt leaves its bytes there to be overwritten.
        sink.size = 0;
        sink.overflow = 0;
        const int written = stbi_write_jpg_to_func(SinkWrite, &sink, static_cast<int>(p.image_width),
                                                   static_cast<int>(p.image_height), components, packed.get(), quality);
        if (written != 0 && !sink.overflow) {
            break;
        }
        // Quality 10 is the last attempt. When that one fails too, the guest gets the size code
        // and info is left untouched.
        if (quality < 11) {
            std::printf("JpegEnc: %ux%u does not fit in %u bytes\n", p.image_width, p.image_height, p.jpeg_size);
            return kJpegEncSize;
        }
        // Steps down by 15 and ends exactly on 10: from 95 the attempts are 80, 65, 50, 35, 20 and
        // 10. Landing on 10 is what makes the test above end the loop.
        quality = quality < 31 ? 10 : quality - 15;
    }
    if (!encode_printed.exchange(true)) {
        std::printf("JpegEnc: %ux%u format %u ratio %u -> %u bytes (quality %d, buffer %u)\n", p.image_width,
                    p.image_height, p.pixel_format, p.compression_ratio, sink.size, quality, p.jpeg_size);
    }
    if (info != nullptr) {
        info->size = sink.size;
        info->height = p.image_height;
    }
    if (photo) {
        // The album gets the finished JPEG from the guest's buffer. A photo that is too small is
        // dropped there, yet the encode still succeeds for the game.
        if (sink.size >= kPhotoSmallest) {
            runtime_photo_save(p.jpeg, sink.size);
        } else {
            std::printf("JpegEnc: photo of %u bytes looks empty; not saved\n", sink.size);
            runtime_photo_drop();
        }
    }
    return static_cast<int32_t>(sink.size);
}

// ---- Decoding through stb_image ----

struct Decoded {
    stbi_uc* pixels = nullptr;
    int width = 0;
    int height = 0;
    // The channel count of the file, not of pixels, which always holds four bytes per pixel.
    int components = 0;
    // Frees the pixels on every return path of a decode. Pass this by reference: two copies would
    // free the same buffer.
    ~Decoded() { stbi_image_free(pixels); }
};

// Decodes to 8-bit RGBA; the decoder's reason on failure.
const char* Decode(const uint8_t* data, uint32_t size, Decoded& out) {
    // stb_image takes the length as an int, so a larger size would turn negative in the cast.
    if (size > INT_MAX) {
        return "too large";
    }
    out.pixels = stbi_load_from_memory(data, static_cast<int>(size), &out.width, &out.height, &out.components, 4);
    if (out.pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        return reason != nullptr ? reason : "unknown";
    }
    return nullptr;
}

// ---- JPEG decoder ----

bool ValidCreate(const JpegDecCreateParam* param, int32_t& code) {
    // Sets code only when it returns false. The caller must have checked param for null.
    if (param->size != sizeof(JpegDecCreateParam)) {
        code = kJpegDecSize;
    } else if ((param->decode_mode != 1 && param->decode_mode != 2) || param->max_width == 0 || param->max_width > 65535) {
        code = kJpegDecInvalid;
    } else {
        return true;
    }
    return false;
}

int32_t jpeg_dec_query_memory_size(const JpegDecCreateParam* param) {
    if (param == nullptr) {
        return kJpegDecNull;
    }
    int32_t code = 0;
    if (!ValidCreate(param, code)) {
        return code;
    }
    const uint32_t per_block = param->decode_mode == 2 ? 83 : 27;
    // A width of 1920 is 60 units of 32, so mode 1 needs (2 * 60 + 1) * 27 * 32 + 29536 = 134080
    // bytes and mode 2, with 83, needs 350912. The largest width, 65535, gives 10911168, well
    // within int32_t.
    return static_cast<int32_t>((2 * CeilDiv(param->max_width, 32) + 1) * per_block * 32 + 29536);
}

int32_t jpeg_dec_create(const JpegDecCreateParam* param, void* memory, uint32_t memory_size, JpegDecHandle** out) {
    if (param == nullptr || memory == nullptr) {
        return kJpegDecNull;
    }
    int32_t code = 0;
    if (!ValidCreate(param, code)) {
        return code;
    }
    // Only room for the handle is required, not the amount the query reports, because the decoded
    // pixels live in stb_image's own allocation.
    if (memory_size < kJpegDecLeastMemory) {
        return kJpegDecSize;
    }
    if (out == nullptr) {
        return kJpegDecNull;
    }
    JpegDecHandle* handle = PlaceHandle<JpegDecHandle>(memory, 32);
    handle->self = handle;
    handle->size = sizeof(JpegDecCreateParam);
    handle->decode_mode = param->decode_mode;
    // A request for 1910 is stored as 1920, so jpeg_dec_decode accepts pictures up to 1920 wide.
    handle->max_width = CeilDiv(param->max_width, 32) * 32;
    handle->aux = 0;
    *out = handle;
    return 0;
}

int32_t jpeg_dec_delete(JpegDecHandle* handle) {
    if (!ValidJpegHandle(handle)) {
        return kJpegDecHandle;
    }
    handle->self = nullptr;
    return 0;
}

int32_t jpeg_dec_decode(const JpegDecHandle* handle, const JpegDecDecodeParam* p, JpegDecImageInfo* info) {
    if (!ValidJpegHandle(handle)) {
        return kJpegDecHandle;
    }
    if (p == nullptr || p->jpeg == nullptr || p->image == nullptr) {
        return kJpegDecNull;
    }
    if (p->jpeg_size == 0 || p->image_size == 0) {
        return kJpegDecSize;
    }
    const uint16_t format = p->pixel_format;
    if (p->decode_mode > 1 || !ValidDownscale(p->downscale) ||
        !(format == kFormatRgba || format == kFormatBgra || format == 9 || format == kFormatYcbcr422 ||
          format == kFormatLuminance) ||
        p->alpha > 255) {
        return kJpegDecInvalid;
    }
    // stb_image takes any format it knows; the JPEG decoder decodes JPEG files only.
    const bool jpeg = p->jpeg_size >= 2 && p->jpeg[0] == 0xFF && p->jpeg[1] == 0xD8;
    Decoded image;
    if (const char* reason = jpeg ? Decode(p->jpeg, p->jpeg_size, image) : "not a JPEG file") {
        std::printf("JpegDec: %u-byte image not decoded (%s)\n", p->jpeg_size, reason);
        return kJpegDecErrorDamaged;
    }
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint32_t height = static_cast<uint32_t>(image.height);
    // The limit applies to the width in the file, before downscaling.
    if (width > handle->max_width) {
        return kJpegDecTooWide;
    }
    // Rounding up keeps a partial last block: width 1921 at downscale 8 gives 241 columns, and the
    // last one reads source column 240 * 8 = 1920, still inside the row.
    const uint32_t ow = CeilDiv(width, p->downscale);
    const uint32_t oh = CeilDiv(height, p->downscale);
    const bool luminance = format == kFormatLuminance;
    const uint64_t least_pitch = static_cast<uint64_t>(ow) * (luminance ? 1 : 4);
    uint64_t pitch = least_pitch;
    if (p->image_pitch != 0) {
        // A given pitch must hold a full output row, and whole four-byte pixels unless the output
        // is luminance.
        if ((!luminance && p->image_pitch % 4 != 0) || p->image_pitch < least_pitch) {
            return kJpegDecInvalid;
        }
        pitch = p->image_pitch;
    }
    // In 64 bits: a 32-bit product of a large pitch and the height wraps below image_size.
    if (p->image_size < pitch * oh) {
        // The code depends on who chose the pitch: with the packed default the buffer is too
        // small, with a given pitch the combination is invalid.
        return p->image_pitch == 0 ? kJpegDecSize : kJpegDecInvalid;
    }
    for (uint32_t y = 0; y < oh; ++y) {
        uint8_t* row = p->image + y * pitch;
        // Downscaling takes the top left pixel of each block and does not average. The source
        // stride is the full decoded width times four, whatever the output format is.
        const uint8_t* source = image.pixels + static_cast<size_t>(y) * p->downscale * width * 4;
        for (uint32_t x = 0; x < ow; ++x) {
            const uint8_t* px = source + static_cast<size_t>(x) * p->downscale * 4;
            if (luminance) {
                // The weights add up to 256, so white stays at 255 after the shift.
                row[x] = static_cast<uint8_t>((77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8);
                continue;
            }
            uint8_t* o = row + 4 * static_cast<size_t>(x);
            const bool bgra = format == kFormatBgra;
            o[0] = px[bgra ? 2 : 0];
            o[1] = px[1];
            o[2] = px[bgra ? 0 : 2];
            o[3] = p->alpha != 0 ? static_cast<uint8_t>(p->alpha) : px[3];
        }
    }
    // The component ids and sampling here are fixed values; jpeg_dec_parse_header reports those
    // stored in the file.
    if (info != nullptr) {
        *info = JpegDecImageInfo{width, height, static_cast<uint16_t>(image.components == 1 ? 2 : 1),
                                 static_cast<uint16_t>(image.components), {1, 2, 3, 0}, {0x22, 0x11, 0x11, 0},
                                 p->decode_mode, 1, ow, oh};
    }
    // Width in the upper half, height in the lower: 1920 by 1080 returns 0x07800438.
    return static_cast<int32_t>(ow << 16 | oh);
}

int32_t jpeg_dec_decode_with_input_control(const JpegDecHandle* handle, const JpegDecDecodeParam* p,
                                           JpegDecImageInfo* info) {
    return jpeg_dec_decode(handle, p, info);
}

int32_t jpeg_dec_parse_header(const JpegDecParseParam* p, JpegDecImageInfo* info) {
    if (p == nullptr || p->jpeg == nullptr) {
        return kJpegDecNull;
    }
    if (p->jpeg_size == 0) {
        return kJpegDecSize;
    }
    if (p->decode_mode > 1 || !ValidDownscale(p->downscale)) {
        return kJpegDecInvalid;
    }
    if (info == nullptr) {
        return kJpegDecNull;
    }
    JpegFrameHeader header{};
    if (const int32_t code = jpeg_read_frame_header(p->jpeg, p->jpeg_size, header); code != 0) {
        return code;
    }
    // Filled in a local record and copied at the end, so a header that fails to parse leaves the
    // guest's record unchanged.
    JpegDecImageInfo out{};
    out.width = header.width;
    out.height = header.height;
    // One component means luminance, 2, and three mean colour, 1, the same numbers the encoder
    // takes; other counts report 0.
    out.color_space = header.components == 1 ? 2 : header.components == 3 ? 1 : 0;
    out.components = static_cast<uint16_t>(header.components);
    std::memcpy(out.component_id, header.component_id, 4);
    std::memcpy(out.sampling, header.sampling, 4);
    out.decode_mode = p->decode_mode;
    out.required_decode_mode = jpeg_required_decode_mode(header);
    out.output_width = CeilDiv(header.width, p->downscale);
    out.output_height = CeilDiv(header.height, p->downscale);
    *info = out;
    return 0;
}

// ---- PNG decoder ----

int32_t CheckPngCreate(const PngDecCreateParam* param) {
    if (param == nullptr) {
        return kPngDecNull;
    }
    if (param->attribute > 1) {
        return kPngDecInvalid;
    }
    if (param->max_width == 0 || param->max_width > kPngMaxWidth) {
        return kPngDecSize;
    }
    return 0;
}

int32_t png_dec_query_memory_size(const PngDecCreateParam* param) {
    const int32_t code = CheckPngCreate(param);
    return code != 0 ? code : static_cast<int32_t>(kPngDecMemory);
}

int32_t png_dec_create(const PngDecCreateParam* param, void* memory, uint32_t memory_size, PngDecHandle** out) {
    // The record is checked before the memory, so a bad record decides the code when both are
    // wrong.
    if (const int32_t code = CheckPngCreate(param); code != 0) {
        return code;
    }
    if (memory == nullptr || out == nullptr) {
        return kPngDecNull;
    }
    if (memory_size < kPngDecMemory) {
        return kPngDecSize;
    }
    PngDecHandle* handle = PlaceHandle<PngDecHandle>(memory, 16);
    handle->self = handle;
    handle->max_width = param->max_width;
    handle->attribute = param->attribute;
    *out = handle;
    return 0;
}

int32_t png_dec_delete(PngDecHandle* handle) {
    if (handle == nullptr || handle->self != handle) {
        return kPngDecHandle;
    }
    handle->self = nullptr;
    return 0;
}

int32_t png_dec_parse_header(const PngDecParseParam* p, PngDecImageInfo* info) {
    // A null record or result gives the invalid code; only null PNG data gives the null code.
    if (p == nullptr || info == nullptr) {
        return kPngDecInvalid;
    }
    if (p->png == nullptr) {
        return kPngDecNull;
    }
    return png_read_header(p->png, p->png_size, *info);
}

int32_t png_dec_decode(const PngDecHandle* handle, const PngDecDecodeParam* p, PngDecImageInfo* info) {
    if (handle == nullptr || handle->self != handle) {
        return kPngDecHandle;
    }
    if (p == nullptr || p->pixel_format > kFormatBgra) {
        return kPngDecInvalid;
    }
    if (p->png == nullptr || p->image == nullptr) {
        return kPngDecNull;
    }
    PngDecImageInfo header{};
    // Reading the header first rejects files that are not PNG, which stb_image might otherwise
    // decode, and tells whether the file has alpha, which the RGBA output alone cannot show.
    if (const int32_t code = png_read_header(p->png, p->png_size, header); code != 0) {
        return code;
    }
    Decoded image;
    if (const char* reason = Decode(p->png, p->png_size, image)) {
        std::printf("PngDec: %u-byte image not decoded (%s)\n", p->png_size, reason);
        return kPngDecDamaged;
    }
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint32_t height = static_cast<uint32_t>(image.height);
    // In 64 bits: a 32-bit product of a large pitch and the height wraps below image_size.
    const uint64_t pitch = p->image_pitch != 0 ? p->image_pitch : static_cast<uint64_t>(width) * 4;
    // This must pass before the copy: it proves that each row fits the pitch and that all rows fit
    // the guest's buffer. A pitch below four bytes per pixel gets the size code here.
    if (width > handle->max_width || pitch < static_cast<uint64_t>(width) * 4 || p->image_size < pitch * height) {
        return kPngDecSize;
    }
    // Transparency comes from an alpha channel or from a tRNS chunk. Without either, stb_image
    // fills alpha with 255, and the guest's value is written instead.
    const bool decoded_alpha = header.color_space == kPngColorSpaceGreyAlpha ||
                               header.color_space == kPngColorSpaceRgba || (header.flags & kPngFlagTransparency) != 0;
    const bool bgra = p->pixel_format == kFormatBgra;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p->image + y * pitch;
        const uint8_t* source = image.pixels + static_cast<size_t>(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* px = source + 4 * static_cast<size_t>(x);
            uint8_t* o = row + 4 * static_cast<size_t>(x);
            o[0] = px[bgra ? 2 : 0];
            o[1] = px[1];
            o[2] = px[bgra ? 0 : 2];
            o[3] = decoded_alpha ? px[3] : static_cast<uint8_t>(p->alpha & 0xFF);
        }
    }
    if (info != nullptr) {
        *info = header;
    }
    // From 32768 on, a width shifted by 16 would set the sign bit and read as an error code, so
    // large pictures return 0, which is still success. Their dimensions are in info.
    return width < 32768 && height < 32768 ? static_cast<int32_t>(width << 16 | height) : 0;
}

// A guest name reaches its function only through this table, so a new export needs a row here.
const RuntimeExport kExports[] = {
    {"sceJpegEncQueryMemorySize", jpeg_enc_query_memory_size},
    {"sceJpegEncCreate", jpeg_enc_create},
    {"sceJpegEncDelete", jpeg_enc_delete},
    {"sceJpegEncEncode", jpeg_enc_encode},
    {"sceJpegDecQueryMemorySize", jpeg_dec_query_memory_size},
    {"sceJpegDecCreate", jpeg_dec_create},
    {"sceJpegDecDelete", jpeg_dec_delete},
    {"sceJpegDecDecode", jpeg_dec_decode},
    {"sceJpegDecDecodeWithInputControl", jpeg_dec_decode_with_input_control},
    {"sceJpegDecParseHeader", jpeg_dec_parse_header},
    {"scePngDecQueryMemorySize", png_dec_query_memory_size},
    {"scePngDecCreate", png_dec_create},
    {"scePngDecDelete", png_dec_delete},
    {"scePngDecDecode", png_dec_decode},
    {"scePngDecParseHeader", png_dec_parse_header},
};

} // namespace

uint64_t runtime_image_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_image_reset_for_test() {
    encode_printed.store(false);
}
