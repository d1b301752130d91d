// The JPEG encoder, JPEG decoder and PNG decoder as the game calls them: decodes against PIL's
// reference decodes (data/, written by make_references.py), encodes read back by libjpeg-turbo's
// djpeg, and the console's parameter checks with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "kq_test_paths.h"
#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_image.h"
#include "runtime_photo.h"
#include "runtime_image_header.h"

namespace image_codec_test {

const std::string kData = KQ_SOURCE_DIR "/tests/src/image/data";

// F is a function type, so the result is a callable pointer. The symbol is a plain string the
// compiler cannot compare with F, so each call must name the matching type from the list of
// aliases below.
template <typename F>
F* Codec(const char* symbol) {
    return GuestExport<F>(runtime_image_resolve, symbol);
}

// A file that cannot be opened gives an empty vector and no failure of its own; the size, code or
// content checks of the calling test have to catch it.
std::vector<uint8_t> Bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        std::fclose(f);
    }
    return bytes;
}

// Returns the file names without the suffix, so one name can open both a picture and its
// reference. A file called just ".png" is left out by the size check, and a missing folder gives
// an empty list.
std::vector<std::string> Names(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                names.push_back(name.substr(0, name.size() - suffix.size()));
            }
        }
        closedir(dir);
    }
    // readdir gives no order, so sorting keeps the order of the cases the same on each machine.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Guest records, as the game lays them out ----

struct EncCreate {
    // The caller states the record's own size here: 8 is accepted, 7 is refused by the query test
    // below.
    uint32_t size;
    uint32_t attr;
};
// The tests fill this record by position, so a moved field would silently shift the values in each
// initialiser. An image_pitch of 0 is refused here, unlike in the two decoder records, where 0
// means tightly packed rows.
struct EncParam {
    const void* image;
    void* jpeg;
    uint32_t image_size;
    uint32_t jpeg_size;
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_pitch;
    uint16_t pixel_format;
    uint16_t encode_mode;
    uint16_t color_space;
    uint8_t sampling_type;
    uint8_t compression_ratio;
    int32_t restart_interval;
};
// Two pointers (16), five 32-bit fields (20), three 16-bit fields (6), two bytes and one 32-bit
// field give 48 with no padding.
static_assert(sizeof(EncParam) == 48);
struct EncInfo {
    uint32_t size;
    uint32_t height;
};
struct DecCreate {
    uint32_t size;
    uint32_t decode_mode;
    uint32_t max_width;
};
// A successful decode returns output width << 16 | height. An image_pitch of 0 means rows without
// a gap, and a downscale of 1 keeps the full size; 3 is refused.
struct DecParam {
    const void* jpeg;
    void* image;
    void* aux;
    uint32_t jpeg_size;
    uint32_t image_size;
    uint32_t aux_size;
    uint16_t decode_mode;
    uint16_t downscale;
    uint16_t pixel_format;
    uint16_t alpha;
    uint32_t image_pitch;
};
// Three pointers (24), three 32-bit sizes (12), four 16-bit fields (8) and the pitch (4) make 48,
// again without padding.
static_assert(sizeof(DecParam) == 48);
struct DecParse {
    const void* jpeg;
    uint32_t jpeg_size;
    uint16_t decode_mode;
    uint16_t downscale;
};
// Filled by both the header parser and the decoder. The width and height are those of the file,
// while the output pair is divided by the downscale and rounded up.
struct DecInfo {
    uint32_t width;
    uint32_t height;
    uint16_t color_space;
    uint16_t components;
    uint8_t component_id[4];
    uint8_t sampling[4];
    uint32_t decode_mode;
    uint32_t required_decode_mode;
    uint32_t output_width;
    uint32_t output_height;
};
static_assert(sizeof(DecInfo) == 36);
struct PngCreate {
    uint32_t size;
    uint32_t attribute;
    uint32_t max_width;
};
// Here an alpha of 0 is a real value that is written to the pixels; the JPEG tests below show 255
// coming out for a 0.
struct PngParam {
    const void* png;
    void* image;
    uint32_t png_size;
    uint32_t image_size;
    uint16_t pixel_format;
    uint16_t alpha;
    uint32_t image_pitch;
};
static_assert(sizeof(PngParam) == 32);
struct PngParse {
    const void* png;
    uint32_t png_size;
    uint32_t reserved;
};

using EncQuery = int32_t(const EncCreate*);
using EncCreateFn = int32_t(const EncCreate*, void*, uint32_t, void**);
using HandleFn = int32_t(void*);
using EncEncode = int32_t(void*, const EncParam*, EncInfo*);
using DecQuery = int32_t(const DecCreate*);
using DecCreateFn = int32_t(const DecCreate*, void*, uint32_t, void**);
using DecDecode = int32_t(void*, const DecParam*, DecInfo*);
using DecParseFn = int32_t(const DecParse*, DecInfo*);
using PngQuery = int32_t(const PngCreate*);
using PngCreateFn = int32_t(const PngCreate*, void*, uint32_t, void**);
using PngDecode = int32_t(void*, const PngParam*, PngDecImageInfo*);
using PngParseFn = int32_t(const PngParse*, PngDecImageInfo*);

// The console's codes have the top bit set, so as unsigned literals they do not fit an int32_t and
// would be a narrowing error inside the braces of the case tables. The cast gives the negative
// value the calls return: 0x80690001 becomes -2140602367.
constexpr int32_t C(uint32_t v) {
    return static_cast<int32_t>(v);
}

// Handles in memory the test owns, as the game would provide it. The photo album, which the
// encoder asks about each picture, lives in a fresh user folder.
class Codecs : public TempFolder {
protected:
    // The temporary folder has to come first, as the game and user paths lie in it. The album and
    // image states are then reset, so no test sees handles or settings left by the one before.
    void SetUp() override {
        TempFolder::SetUp();
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        runtime_photo_reset_for_test(nullptr);
        runtime_image_reset_for_test();
        // Several tests compare the captured output with an exact line, so the album has to print
        // its own line here and not during their first encode.
        testing::internal::CaptureStdout();
        runtime_photo_is_target(0, 0); // the album's set-up line, out of the way
        testing::internal::GetCapturedStdout();
    }
    // The album is reset while its folder still exists; the base class then takes the folder down.
    void TearDown() override {
        runtime_photo_reset_for_test(nullptr);
        TempFolder::TearDown();
    }

    // The handle lives in memory_enc, so a second call builds a new encoder over the first: use
    // one at a time. A failed create is reported here and the null handle goes on to the caller.
    void* JpegEncoder() {
        const EncCreate create{8, 0};
        void* handle = nullptr;
        EXPECT_EQ(Codec<EncCreateFn>("sceJpegEncCreate")(&create, memory_enc.data(), 2048, &handle), 0);
        return handle;
    }
    // Made for decode mode 1, with pictures up to max_width columns. As with the encoder, each
    // call reuses the same memory, so an earlier handle from here must not be relied on
    // afterwards.
    void* JpegDecoder(uint32_t max_width = 4096) {
        const DecCreate create{12, 1, max_width};
        void* handle = nullptr;
        EXPECT_EQ(Codec<DecCreateFn>("sceJpegDecCreate")(&create, memory_dec.data(), 64, &handle), 0);
        return handle;
    }
    // The width limit is given with attribute 0, and the 256 bytes are exactly what the size query
    // answers; 255 would be refused.
    void* PngDecoder(uint32_t max_width = 4096) {
        const PngCreate create{12, 0, max_width};
        void* handle = nullptr;
        EXPECT_EQ(Codec<PngCreateFn>("scePngDecCreate")(&create, memory_png.data(), 256, &handle), 0);
        return handle;
    }

    // Encodes `rgba` (width x height, tightly packed) with the given ratio into `out`.
    int32_t EncodeRgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint8_t ratio,
                       std::vector<uint8_t>& out, uint32_t capacity) {
        // The buffer starts at the full capacity because the encoder writes straight into it. The
        // record asks for format 0 with a pitch of width * 4, colour space 1, sampling 2 and no
        // restart interval.
        out.assign(capacity, 0);
        EncParam p{rgba.data(), out.data(), static_cast<uint32_t>(rgba.size()), capacity, width, height, width * 4,
                   0, 0, 1, 2, ratio, 0};
        const int32_t size = Codec<EncEncode>("sceJpegEncEncode")(JpegEncoder(), &p, nullptr);
        // Errors are negative, so only a real size trims the vector; after a failure `out` keeps
        // its capacity.
        if (size > 0) {
            out.resize(static_cast<size_t>(size));
        }
        return size;
    }

    // The 64 spare bytes leave room for aligning. A create at data() + 5 may move the handle up by
    // as much as 31 bytes, and 5 + 31 + 2048 still ends inside the 2112.
    std::vector<uint8_t> memory_enc = std::vector<uint8_t>(2048 + 64);
    std::vector<uint8_t> memory_dec = std::vector<uint8_t>(64 + 64);
    std::vector<uint8_t> memory_png = std::vector<uint8_t>(256 + 64);
};

// A textured picture that JPEG cannot keep exactly: gradients and a fine pattern.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // A fixed seed and unsigned arithmetic, which wraps by definition, give the same
            // picture on each run, so encoded sizes and bytes can be compared.
            seed = seed * 1103515245 + 12345;
            uint8_t* px = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(x * 255 / width);
            // Checks of 4x4 pixels that alternate between 40 and 200, giving hard edges inside the
            // 8x8 blocks JPEG works on.
            px[1] = static_cast<uint8_t>(((x / 4 + y / 4) % 2) * 160 + 40);
            // The gradient reaches at most 127 and the noise at most 63, so the sum stays below
            // 191 and does not wrap. The noise comes from bits 16 to 21, since the low bits of
            // such a generator repeat after a short period.
            px[2] = static_cast<uint8_t>(y * 255 / height / 2 + ((seed >> 16) & 63));
            px[3] = 255;
        }
    }
    return rgba;
}

// Encodes with stb_image_write directly, as the reference for the runtime's encoder: the tests
// below demand equal bytes, so a change of library settings on one side alone breaks them.
std::vector<uint8_t> StbJpeg(const std::vector<uint8_t>& pixels, int width, int height, int components, int quality) {
    std::vector<uint8_t> out;
    // The library hands the file over in pieces, so each call appends to the vector passed as
    // context. The lambda captures nothing, which is what lets it convert to a plain C function
    // pointer.
    stbi_write_jpg_to_func(
        [](void* context, void* data, int size) {
            auto* v = static_cast<std::vector<uint8_t>*>(context);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, width, height, components, pixels.data(), quality);
    return out;
}

// Drops the alpha byte of each pixel. The input must hold whole pixels, since three bytes are read
// at each step of four.
std::vector<uint8_t> PackedRgb(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    }
    return rgb;
}

// libjpeg-turbo's djpeg decodes a JPEG file to packed RGB (or grey): the independent reader.
std::vector<uint8_t> Djpeg(const std::vector<uint8_t>& jpeg, int& width, int& height) {
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // string constant.
    char path[] = "/tmp/kq_jpeg_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
    close(fd);
    const std::string command = std::string("djpeg -pnm ") + path;
    std::FILE* pipe = popen(command.c_str(), "r");
    std::vector<uint8_t> pnm;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        pnm.insert(pnm.end(), buffer, buffer + n);
    }
    // pclose gives the status of the shell, so a djpeg that is not installed fails here just as
    // one that rejects the file does.
    EXPECT_EQ(pclose(pipe), 0) << "djpeg failed";
    unlink(path);
    int max = 0;
    int consumed = 0;
    char magic[3] = {};
    // The %n stores how many bytes the header took but does not count as a conversion, so a
    // complete header gives 4.
    if (std::sscanf(reinterpret_cast<const char*>(pnm.data()), "%2s %d %d %d%n", magic, &width, &height, &max, &consumed) != 4) {
        ADD_FAILURE() << "not a PNM";
        return {};
    }
    // One whitespace byte separates the header from the pixels. For "P6", "64 48" and "255" on
    // three lines the scan consumes 12 bytes and the pixels start at 13.
    return std::vector<uint8_t>(pnm.begin() + consumed + 1, pnm.end());
}

// Ten times the logarithm of 255 squared over the mean squared error, in decibels: a mean error of
// 65.025 gives 30, and equal inputs give infinity. The loop runs over `a`, so compare the sizes
// before calling.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double error = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        error += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (error / static_cast<double>(a.size())));
}

// ---- PNG ----

TEST_F(Codecs, PngDecodesEqualPilsForEveryColourTypeBitDepthAndInterlace) {
    const auto names = Names(kData + "/png", ".png");
    // Without a fixed count, a missing data folder would leave the loop empty and the test would
    // pass.
    ASSERT_EQ(names.size(), 33u);
    void* decoder = PngDecoder();
    // Indexed by the PNG colour type, the digit in the file name: "ct3_8_trns" has type 3 and
    // expects 4. Types 1 and 5 do not exist in PNG, so their entries are fillers.
    constexpr uint16_t kColourSpace[7] = {2, 0, 3, 4, 18, 0, 19};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto png = Bytes(kData + "/png/" + name + ".png");
        const auto reference = Bytes(kData + "/png/" + name + ".rgba");
        // The fill value makes a pixel the decoder skipped differ from the reference, unless the
        // reference holds 0xEE there too.
        std::vector<uint8_t> image(reference.size(), 0xEE);
        // A pitch of 0 asks for rows of 13 * 4 = 52 bytes without a gap. The alpha of 255 fills in
        // for files that have none of their own.
        PngParam p{png.data(), image.data(), static_cast<uint32_t>(png.size()), static_cast<uint32_t>(image.size()), 0, 255, 0};
        PngDecImageInfo info{};
        // The result packs the size into one number, width above height: 13 * 65536 + 11 = 851979.
        EXPECT_EQ(Codec<PngDecode>("scePngDecDecode")(decoder, &p, &info), (13 << 16) | 11);
        EXPECT_EQ(image, reference);
        EXPECT_EQ(info.width, 13u);
        EXPECT_EQ(info.height, 11u);
        // The depth follows the underscore, and stoi stops at the next one: "ct3_8_trns" gives
        // "8_trns" and so 8.
        EXPECT_EQ(info.bit_depth, std::stoi(name.substr(4)));
        EXPECT_EQ(info.color_space, kColourSpace[name[2] - '0']);
        EXPECT_EQ((info.flags & kPngFlagInterlaced) != 0, name.find("adam7") != std::string::npos);
        EXPECT_EQ((info.flags & kPngFlagTransparency) != 0, name.ends_with("trns"));
    }
}

// Without an alpha channel or tRNS chunk the game's alpha is used, even 0; format 1 swaps to BGRA;
// a pitch wider than the row leaves the gap alone.
TEST_F(Codecs, PngWithoutAlphaTakesTheGamesAlphaAndBgraSwapsTheChannels) {
    const auto png = Bytes(kData + "/png/ct2_8_plain.png");
    const auto reference = Bytes(kData + "/png/ct2_8_plain.rgba");
    // Each row is 52 bytes of pixels and a gap of 8, so the pitch is 60 and the buffer 660 bytes.
    constexpr uint32_t kPitch = 13 * 4 + 8;
    std::vector<uint8_t> image(kPitch * 11, 0xEE);
    PngParam p{png.data(), image.data(), static_cast<uint32_t>(png.size()), static_cast<uint32_t>(image.size()), 1, 0, kPitch};
    ASSERT_EQ(Codec<PngDecode>("scePngDecDecode")(PngDecoder(), &p, nullptr), (13 << 16) | 11);
    for (size_t y = 0; y < 11; ++y) {
        for (size_t x = 0; x < 13; ++x) {
            const uint8_t* got = &image[y * kPitch + x * 4];
            const uint8_t* want = &reference[(y * 13 + x) * 4];
            ASSERT_EQ(got[0], want[2]);
            ASSERT_EQ(got[1], want[1]);
            ASSERT_EQ(got[2], want[0]);
            ASSERT_EQ(got[3], 0);
        }
        // The first gap byte of each row must still hold the fill; a decoder that wrote four bytes
        // too many would have replaced it.
        EXPECT_EQ(image[y * kPitch + 13 * 4], 0xEE);
    }
}

// One handle goes through the whole life: size query, create, decode, delete. The order matters,
// because the last checks need a handle that was valid and is now deleted.
TEST_F(Codecs, PngHandleAndParameterChecksAnswerTheConsolesCodes) {
    auto query = Codec<PngQuery>("scePngDecQueryMemorySize");
    auto create = Codec<PngCreateFn>("scePngDecCreate");
    struct Case {
        const char* what;
        PngCreate param;
        bool null_param;
        int32_t code;
    };
    // 1000001 is the widest picture accepted and 1000002 the first refused. The null case needs
    // its own flag, as the record is held by value.
    const Case cases[] = {
        {"null", {}, true, C(0x80690001)},
        {"attribute 2", {12, 2, 100}, false, C(0x80690003)},
        {"width 0", {12, 0, 0}, false, C(0x80690002)},
        {"width 1000002", {12, 0, 1000002}, false, C(0x80690002)},
        {"width 1000001", {12, 1, 1000001}, false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(query(c.null_param ? nullptr : &c.param), c.code);
    }
    const PngCreate good{12, 0, 100};
    void* handle = nullptr;
    EXPECT_EQ(create(&good, memory_png.data(), 255, &handle), C(0x80690002));
    EXPECT_EQ(create(&good, nullptr, 256, &handle), C(0x80690001));
    EXPECT_EQ(create(&good, memory_png.data(), 256, nullptr), C(0x80690001));
    // An address off by one forces the create call to round up, which the next check on the
    // multiple of 16 then proves.
    ASSERT_EQ(create(&good, memory_png.data() + 1, 256, &handle), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 16, 0u);
    // The first eight bytes of a live handle hold its own address.
    EXPECT_EQ(*static_cast<void**>(handle), handle);

    const auto png = Bytes(kData + "/png/ct6_8_plain.png");
    std::vector<uint8_t> image(13 * 11 * 4);
    auto decode = Codec<PngDecode>("scePngDecDecode");
    const PngParam ok{png.data(), image.data(), static_cast<uint32_t>(png.size()), static_cast<uint32_t>(image.size()), 0, 0, 0};
    struct DecodeCase {
        const char* what;
        PngParam param;
        int32_t code;
    };
    // The signature and the IHDR chunk take 8 + 25 = 33 bytes, so at 60 the header still reads
    // well and the fault lies in what follows. That is why the code differs from the one for a
    // file that is no PNG.
    std::vector<uint8_t> damaged = png;
    damaged.resize(60);
    // Each case starts from a copy of the good record and changes what it names, so the code can
    // be put down to that change. `ok` itself is still needed unchanged after the loop.
    auto with = [&](auto change) {
        PngParam p = ok;
        change(p);
        return p;
    };
    // The picture needs 13 * 4 = 52 bytes a row and 572 in all, so a pitch of 48 and a size of 571
    // are the nearest misses.
    const DecodeCase decode_cases[] = {
        {"format 2", with([](PngParam& p) { p.pixel_format = 2; }), C(0x80690003)},
        {"null png", with([](PngParam& p) { p.png = nullptr; }), C(0x80690001)},
        {"null image", with([](PngParam& p) { p.image = nullptr; }), C(0x80690001)},
        {"not a png", with([&](PngParam& p) { p.png = kData.data(); p.png_size = 40; }), C(0x80690010)},
        {"damaged", with([&](PngParam& p) { p.png = damaged.data(); p.png_size = 60; }), C(0x80690012)},
        {"pitch below the row", with([](PngParam& p) { p.image_pitch = 13 * 4 - 4; }), C(0x80690002)},
        {"buffer too small", with([](PngParam& p) { p.image_size = 13 * 4 * 11 - 1; }), C(0x80690002)},
        // 390451573 x 11 rows is 2^32 + 7: a 32-bit product would pass and write 390 MB away.
        {"pitch wrapping 32 bits", with([](PngParam& p) { p.image_pitch = 390451573; p.image_size = 64; }), C(0x80690002)},
    };
    for (const DecodeCase& c : decode_cases) {
        SCOPED_TRACE(c.what);
        // The fill is renewed for each case, so the check of the first byte shows whether this
        // call wrote there, not an earlier one.
        std::fill(image.begin(), image.end(), 0xEE);
        testing::internal::CaptureStdout();
        EXPECT_EQ(decode(handle, &c.param, nullptr), c.code);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(image[0], 0xEE);
    }
    // A limit of 12 columns is one below the picture's 13.
    void* narrow = PngDecoder(12);
    EXPECT_EQ(decode(narrow, &ok, nullptr), C(0x80690002));
    EXPECT_EQ(decode(nullptr, &ok, nullptr), C(0x80690004));
    EXPECT_EQ(decode(handle, nullptr, nullptr), C(0x80690003));

    auto del = Codec<HandleFn>("scePngDecDelete");
    EXPECT_EQ(del(handle), 0);
    // Deleting ends the handle although its memory is still there: a second delete and a decode
    // both answer that the handle is bad.
    EXPECT_EQ(del(handle), C(0x80690004));
    EXPECT_EQ(decode(handle, &ok, nullptr), C(0x80690004));
    EXPECT_EQ(del(nullptr), C(0x80690004));
}

// Bytes in front of the first chunk decide: signature, IHDR, colour type; tRNS counts only before
// the image data, and a chunk length past the end stops the walk.
TEST(PngHeader, ReadsTheConsolesRecordFromTheFirstChunks) {
    const auto base = Bytes(kData + "/png/ct3_8_trns.png");
    auto parse = Codec<PngParseFn>("scePngDecParseHeader");
    PngDecImageInfo info{};
    PngParse p{base.data(), static_cast<uint32_t>(base.size()), 0};
    ASSERT_EQ(parse(&p, &info), 0);
    EXPECT_EQ(info.color_space, 4);
    EXPECT_EQ(info.bit_depth, 8);
    // The flags are compared as a whole, so a stray interlace bit would fail too.
    EXPECT_EQ(info.flags, kPngFlagTransparency);
    EXPECT_EQ(parse(nullptr, &info), C(0x80690003));
    EXPECT_EQ(parse(&p, nullptr), C(0x80690003));
    PngParse null_png{nullptr, 100, 0};
    EXPECT_EQ(parse(&null_png, &info), C(0x80690001));

    // Each case writes `bytes` over a good file at offset `at` and passes `size` bytes of it,
    // where 0 stands for the whole file.
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
        size_t size;
        int32_t code;
        uint32_t flags;
    };
    // Offsets in a PNG file: signature at 0, first chunk length at 8, its type at 12, colour type
    // at 25, interlace method at 28. 32 bytes is one short of signature plus IHDR chunk. A length
    // of 0xFFFFFFF0 added to 8 + 12 wraps to 4 in 32 bits; the walk must end there instead, so the
    // file is accepted but its tRNS chunk is not seen.
    const Case cases[] = {
        {"32 bytes", 0, {}, 32, kPngDecErrorNotPng, 0},
        {"signature", 1, {'p'}, 0, kPngDecErrorNotPng, 0},
        {"first chunk", 12, {'I', 'D', 'A', 'T'}, 0, kPngDecErrorNotPng, 0},
        {"colour type 1", 25, {1}, 0, kPngDecErrorNotPng, 0},
        {"colour type 5", 25, {5}, 0, kPngDecErrorNotPng, 0},
        {"colour type 7", 25, {7}, 0, kPngDecErrorNotPng, 0},
        {"interlaced", 28, {1}, 0, 0, kPngFlagInterlaced | kPngFlagTransparency},
        {"IHDR length past the end", 8, {0xFF, 0xFF, 0xFF, 0xF0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = base;
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
        PngDecImageInfo got{};
        // The patched bytes leave the chunk checksum stale, and the interlaced case still expects
        // success: the header reader does not check it.
        EXPECT_EQ(png_read_header(bytes.data(), c.size != 0 ? c.size : bytes.size(), got), c.code);
        if (c.code == 0) {
            EXPECT_EQ(got.flags, c.flags);
        }
    }
    // A tRNS chunk after IDAT is not the picture's transparency.
    const auto plain = Bytes(kData + "/png/ct2_8_plain.png");
    // The closing IEND chunk is 12 bytes (length 0, type, checksum), so cutting them off leaves
    // the file open for one more chunk after the image data.
    std::vector<uint8_t> late(plain.begin(), plain.end() - 12);
    // Length 6, the type, three 16-bit samples (1, 2, 3) and a zero checksum, 18 bytes in all.
    const uint8_t trns[] = {0, 0, 0, 6, 't', 'R', 'N', 'S', 0, 1, 0, 2, 0, 3, 0, 0, 0, 0};
    late.insert(late.end(), std::begin(trns), std::end(trns));
    late.insert(late.end(), plain.end() - 12, plain.end());
    ASSERT_EQ(png_read_header(late.data(), late.size(), info), 0);
    EXPECT_EQ(info.flags, 0u);
}

// ---- JPEG decoder ----

// 4:4:4, 4:2:0 and greyscale files agree with libjpeg-turbo's decode (through PIL) within a few
// levels: the two decoders round their transforms and upsampling differently.
TEST_F(Codecs, JpegDecodesAgreeWithPilsWithinAFewLevels) {
    struct Case {
        const char* name;
        uint16_t components;
        uint16_t color_space;
    };
    void* decoder = JpegDecoder();
    for (const Case& c : {Case{"rgb444", 3, 1}, Case{"rgb420", 3, 1}, Case{"grey", 1, 2}}) {
        SCOPED_TRACE(c.name);
        const auto jpeg = Bytes(kData + "/jpeg/" + std::string(c.name) + ".jpg");
        const auto reference = Bytes(kData + "/jpeg/" + std::string(c.name) + ".rgb");
        std::vector<uint8_t> image(48 * 40 * 4);
        // Full size, format 0, tight rows and an alpha of 0. That 0 comes out as 255 in the
        // pixels, as the check inside the loop shows.
        DecParam p{jpeg.data(), image.data(), nullptr, static_cast<uint32_t>(jpeg.size()), static_cast<uint32_t>(image.size()),
                   0, 0, 1, 0, 0, 0};
        DecInfo info{};
        // The loop below reads the whole picture, so a failed decode has to end the test here.
        ASSERT_EQ(Codec<DecDecode>("sceJpegDecDecode")(decoder, &p, &info), (48 << 16) | 40);
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < 48 * 40; ++i) {
            for (int k = 0; k < 3; ++k) {
                // Both bytes are promoted to int before the subtraction, so a negative difference
                // does not wrap.
                const int d = std::abs(image[i * 4 + k] - reference[i * 3 + k]);
                worst = std::max(worst, d);
                total += d;
            }
            ASSERT_EQ(image[i * 4 + 3], 255);
        }
        // The two limits catch different faults: the worst sample finds a single bad block, and
        // the mean over 5760 samples finds a small shift of the whole picture that stays within 6
        // levels.
        EXPECT_LE(worst, 6);
        EXPECT_LE(total / (48 * 40 * 3), 1.0);
        EXPECT_EQ(info.width, 48u);
        EXPECT_EQ(info.height, 40u);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.color_space, c.color_space);
        EXPECT_EQ(info.output_width, 48u);
        EXPECT_EQ(info.required_decode_mode, 1u);
    }
}

TEST_F(Codecs, JpegDecodeScalesByPointSamplingIntoTheGamesFormat) {
    const auto jpeg = Bytes(kData + "/jpeg/rgb444.jpg");
    // The full-size decode is the reference for all that follows. Point sampling copies existing
    // pixels, so the scaled results can be compared for equality instead of within a tolerance.
    std::vector<uint8_t> full(48 * 40 * 4);
    DecParam p{jpeg.data(), full.data(), nullptr, static_cast<uint32_t>(jpeg.size()), static_cast<uint32_t>(full.size()),
               0, 0, 1, 0, 0, 0};
    auto decode = Codec<DecDecode>("sceJpegDecDecode");
    void* decoder = JpegDecoder();
    ASSERT_EQ(decode(decoder, &p, nullptr), (48 << 16) | 40);

    // Downscale 4, BGRA with a fixed alpha, pitch wider than the row.
    constexpr size_t kPitch = 13 * 4;
    // Twelve output pixels take 48 bytes, which leaves a gap of 4 in each of the ten rows.
    std::vector<uint8_t> small(kPitch * 10, 0xEE);
    DecParam q = p;
    q.image = small.data();
    q.image_size = static_cast<uint32_t>(small.size());
    q.downscale = 4;
    q.pixel_format = 1;
    q.alpha = 7;
    q.image_pitch = kPitch;
    DecInfo info{};
    // The returned size is the scaled one: 48 / 4 = 12 and 40 / 4 = 10.
    ASSERT_EQ(decode(decoder, &q, &info), (12 << 16) | 10);
    EXPECT_EQ(info.output_width, 12u);
    for (size_t y = 0; y < 10; ++y) {
        EXPECT_EQ(small[y * kPitch + 12 * 4], 0xEE);
        for (size_t x = 0; x < 12; ++x) {
            const uint8_t* got = &small[y * kPitch + x * 4];
            // Output pixel (x, y) is source pixel (4x, 4y): for x = 2, y = 1 that is index 4 * 48
            // + 8 = 200, byte 800. Averaging the 4x4 block would give other values.
            const uint8_t* want = &full[(y * 4 * 48 + x * 4) * 4];
            EXPECT_EQ(got[0], want[2]);
            EXPECT_EQ(got[1], want[1]);
            EXPECT_EQ(got[2], want[0]);
            EXPECT_EQ(got[3], 7);
        }
    }
    // Luminance: one byte per pixel by the integer weights.
    std::vector<uint8_t> grey(48 * 40);
    DecParam g = p;
    g.image = grey.data();
    g.image_size = static_cast<uint32_t>(grey.size());
    // Format 11 needs one byte per pixel, so 48 * 40 = 1920 bytes are enough where the colour
    // formats need 7680.
    g.pixel_format = 11;
    ASSERT_EQ(decode(decoder, &g, nullptr), (48 << 16) | 40);
    for (size_t i = 0; i < grey.size(); ++i) {
        // The weights add up to 256, so white stays 255 after the shift. The sum is cut, not
        // rounded, and the comparison is exact.
        ASSERT_EQ(grey[i], (77 * full[i * 4] + 150 * full[i * 4 + 1] + 29 * full[i * 4 + 2]) >> 8);
    }

    // An odd width rounds up: 101 pixels at downscale 2 give 51.
    std::vector<uint8_t> encoded;
    ASSERT_GT(EncodeRgba(Picture(101, 7), 101, 7, 0, encoded, 100000), 0);
    // Both directions round up: 7 rows at downscale 2 give 4, so the buffer holds 51 * 4 pixels of
    // four bytes.
    std::vector<uint8_t> half(51 * 4 * 4);
    DecParam h{encoded.data(), half.data(), nullptr, static_cast<uint32_t>(encoded.size()), static_cast<uint32_t>(half.size()),
               0, 0, 2, 0, 0, 0};
    EXPECT_EQ(decode(decoder, &h, &info), (51 << 16) | 4);
    // The record still reports the width of the file, not the 51 columns written.
    EXPECT_EQ(info.width, 101u);
}

TEST_F(Codecs, JpegDecoderHandleAndParameterChecksAnswerTheConsolesCodes) {
    auto query = Codec<DecQuery>("sceJpegDecQueryMemorySize");
    struct QueryCase {
        const char* what;
        DecCreate param;
        int32_t code;
    };
    // A wrong record size has its own code, while a bad mode or width shares another. The two
    // accepted cases come to 32128 and 53440 bytes, and 65536 is the first width refused.
    const QueryCase queries[] = {
        {"size 11", {11, 1, 100}, C(0x80650002)},
        {"mode 0", {12, 0, 100}, C(0x80650003)},
        {"mode 3", {12, 3, 100}, C(0x80650003)},
        {"width 0", {12, 1, 0}, C(0x80650003)},
        {"width 65536", {12, 1, 65536}, C(0x80650003)},
        {"mode 1, width 1", {12, 1, 1}, 3 * 27 * 32 + 29536},
        {"mode 2, width 100", {12, 2, 100}, 9 * 83 * 32 + 29536},
    };
    for (const QueryCase& c : queries) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(query(&c.param), c.code);
    }
    EXPECT_EQ(query(nullptr), C(0x80650001));

    auto create = Codec<DecCreateFn>("sceJpegDecCreate");
    const DecCreate good{12, 2, 100};
    void* handle = nullptr;
    // Creating needs just 56 bytes for the same mode and width for which the query above answers
    // 53440, and 55 is one too few.
    EXPECT_EQ(create(&good, memory_dec.data(), 55, &handle), C(0x80650002));
    EXPECT_EQ(create(&good, nullptr, 56, &handle), C(0x80650001));
    EXPECT_EQ(create(&good, memory_dec.data(), 56, nullptr), C(0x80650001));
    // The odd address checks the rounding to 32. At worst the handle starts 34 bytes in, and 34 +
    // 56 still fits the 128 bytes.
    ASSERT_EQ(create(&good, memory_dec.data() + 3, 56, &handle), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 32, 0u);
    // The create values are read back from byte 8 of the handle on, in the order of the record; a
    // changed layout of the handle fails here.
    const uint32_t* fields = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(handle) + 8);
    EXPECT_EQ(fields[0], 12u);
    EXPECT_EQ(fields[1], 2u);
    EXPECT_EQ(fields[2], 128u); // rounded up to 32

    const auto jpeg = Bytes(kData + "/jpeg/rgb444.jpg");
    const auto png = Bytes(kData + "/png/ct2_8_plain.png");
    std::vector<uint8_t> image(48 * 40 * 4, 0xEE);
    auto decode = Codec<DecDecode>("sceJpegDecDecode");
    const DecParam ok{jpeg.data(), image.data(), nullptr, static_cast<uint32_t>(jpeg.size()), static_cast<uint32_t>(image.size()),
                      0, 0, 1, 0, 0, 0};
    // As in the PNG test, each case differs from the good record in what its name says, so no
    // second fault can hide the one being tested.
    auto with = [&](auto change) {
        DecParam p = ok;
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        DecParam param;
        int32_t code;
    };
    // A row takes 192 bytes and the picture 7680. A size of 7679 with tight rows answers the size
    // code, but a pitch of 196, which needs 7840, answers the parameter code: which of the two
    // applies depends on whether a pitch was given.
    const Case cases[] = {
        {"null jpeg", with([](DecParam& p) { p.jpeg = nullptr; }), C(0x80650001)},
        {"null image", with([](DecParam& p) { p.image = nullptr; }), C(0x80650001)},
        {"jpeg size 0", with([](DecParam& p) { p.jpeg_size = 0; }), C(0x80650002)},
        {"image size 0", with([](DecParam& p) { p.image_size = 0; }), C(0x80650002)},
        {"mode 2", with([](DecParam& p) { p.decode_mode = 2; }), C(0x80650003)},
        {"downscale 3", with([](DecParam& p) { p.downscale = 3; }), C(0x80650003)},
        {"format 2", with([](DecParam& p) { p.pixel_format = 2; }), C(0x80650003)},
        {"alpha 256", with([](DecParam& p) { p.alpha = 256; }), C(0x80650003)},
        {"a PNG", with([&](DecParam& p) { p.jpeg = png.data(); p.jpeg_size = static_cast<uint32_t>(png.size()); }), C(0x80650012)},
        {"cut short", with([](DecParam& p) { p.jpeg_size = 100; }), C(0x80650012)},
        {"pitch not a multiple of 4", with([](DecParam& p) { p.image_pitch = 48 * 4 + 2; }), C(0x80650003)},
        {"pitch below the row", with([](DecParam& p) { p.image_pitch = 47 * 4; }), C(0x80650003)},
        {"buffer too small", with([](DecParam& p) { p.image_size -= 1; }), C(0x80650002)},
        {"buffer too small for the pitch", with([](DecParam& p) { p.image_pitch = 49 * 4; }), C(0x80650003)},
        // 0x20000000 x 40 rows is 5 x 2^32: a 32-bit product of 0 would pass and write far away.
        {"pitch wrapping 32 bits", with([](DecParam& p) { p.image_pitch = 0x20000000; }), C(0x80650003)},
    };
    void* decoder = JpegDecoder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_EQ(decode(decoder, &c.param, nullptr), c.code);
        testing::internal::GetCapturedStdout();
        // A refused call must leave the first pixel at its fill value. No case here writes to it,
        // so one fill before the loop is enough.
        EXPECT_EQ(image[0], 0xEE);
    }
    // The picture is 48 wide, above the limit of 32. This decoder is built in the same memory as
    // `decoder`, so the 4096 limit of that one cannot be counted on afterwards; the remaining
    // checks do not need it.
    EXPECT_EQ(decode(JpegDecoder(32), &ok, nullptr), C(0x80650006));
    testing::internal::CaptureStdout();
    const DecParam short_file = with([](DecParam& p) { p.jpeg_size = 100; });
    decode(decoder, &short_file, nullptr);
    // Only the start of the line is fixed; the reason in the parentheses may change without
    // failing the test.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("JpegDec: 100-byte image not decoded ("), std::string::npos);

    auto del = Codec<HandleFn>("sceJpegDecDelete");
    // An address one byte into a live handle is refused, so the handle has to be passed back
    // exactly as create returned it.
    EXPECT_EQ(decode(static_cast<uint8_t*>(decoder) + 1, &ok, nullptr), C(0x80650004));
    EXPECT_EQ(del(decoder), 0);
    EXPECT_EQ(del(decoder), C(0x80650004));
    EXPECT_EQ(decode(decoder, &ok, nullptr), C(0x80650004));
}

// The header reader walks markers the console's way: fill bytes and markers without a length are
// stepped over, other segments skipped by their length, and the end or a scan before a frame
// header is damaged data.
TEST(JpegHeader, ParsesTheFrameHeaderAndAnswersTheConsolesCodes) {
    auto parse = Codec<DecParseFn>("sceJpegDecParseHeader");
    // A baseline frame header: length 17, 8 bits, height 40, width 48, then three components of
    // identifier, sampling and table. The height comes before the width. The cases below patch it
    // by index: 7 and 8 are the width, 14 and 17 the sampling of the second and third component.
    const std::vector<uint8_t> frame = {0xFF, 0xC0, 0, 17, 8, 0, 40, 0, 48, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    // Builds the smallest file the reader accepts: start marker, the given segments, the frame
    // header, an empty scan header and the end marker.
    auto file = [&](std::vector<uint8_t> before, std::vector<uint8_t> sof) {
        std::vector<uint8_t> bytes = {0xFF, 0xD8};
        bytes.insert(bytes.end(), before.begin(), before.end());
        bytes.insert(bytes.end(), sof.begin(), sof.end());
        bytes.insert(bytes.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
        return bytes;
    };
    // An APP0 segment whose length of 6 counts its own two bytes, then two fill bytes before a
    // restart marker, which has no length, and a stray zero. Taking the bytes after the restart
    // marker for a length would jump past the frame header.
    const std::vector<uint8_t> app0_fill_restart = {0xFF, 0xE0, 0, 6, 'J', 'F', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xD3, 0x00};
    std::vector<uint8_t> heavy = frame;
    // With 4:2:0 a unit holds 4 + 1 + 1 = 6 blocks; raising both colour components to 2x2 makes it
    // 4 + 4 + 4.
    heavy[14] = 0x22;
    heavy[17] = 0x22; // 12 blocks per unit: needs the second decode mode
    // A progressive frame (0xC2) with one component: 8 + 3 = 11 bytes of length, height 5, width
    // 7. Its identifier of 9 shows that the numbering need not start at 1.
    std::vector<uint8_t> grey = {0xFF, 0xC2, 0, 11, 8, 0, 5, 0, 7, 1, 9, 0x11, 0};
    std::vector<uint8_t> zero_width = frame;
    zero_width[7] = zero_width[8] = 0;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t code;
        // The expected values after `code` count for accepted files only; the failing cases leave
        // them out, which sets them to zero.
        uint32_t width, height, components, required;
        uint8_t sampling1;
    };
    // Three bytes are too few to be taken for a JPEG, but six with a good start marker are: from
    // there on a missing or cut header is damaged data, not a foreign file.
    const Case cases[] = {
        {"4:2:0 after APP0, fill bytes and a restart marker", file(app0_fill_restart, frame),
         0, 48, 40, 3, 1, 0x11},
        {"heavy subsampling", file({}, heavy), 0, 48, 40, 3, 2, 0x22},
        {"progressive greyscale", file({}, grey), 0, 7, 5, 1, 1, 0x11},
        {"scan first", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0, 0}, kJpegDecErrorDamaged},
        {"end first", file({0xFF, 0xD9}, frame), kJpegDecErrorDamaged},
        {"three bytes", {0xFF, 0xD8, 0xFF}, kJpegDecErrorNotJpeg},
        {"no start of image", {0xFF, 0xD9, 0xFF, 0xC0, 0, 0, 0, 0}, kJpegDecErrorNotJpeg},
        {"six bytes", {0xFF, 0xD8, 0xFF, 0xC0, 0, 8}, kJpegDecErrorDamaged},
        {"a segment longer than the file", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 1, 2, 3, 4}, kJpegDecErrorDamaged},
        {"zero width", file({}, zero_width), kJpegDecErrorDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecInfo info{};
        // Downscale 2 is used for all cases so that the odd sizes of the grey file show the
        // rounding.
        DecParse p{c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0, 2};
        ASSERT_EQ(parse(&p, &info), c.code);
        if (c.code != 0) {
            continue;
        }
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.color_space, c.components == 1 ? 2 : 1);
        EXPECT_EQ(info.required_decode_mode, c.required);
        // A greyscale file has no second component, yet its sampling entry reads 0x11 and not 0.
        EXPECT_EQ(info.sampling[1], c.components == 1 ? 0x11 : c.sampling1);
        // 48 gives 24, while 7 x 5 gives 4 x 3.
        EXPECT_EQ(info.output_width, (c.width + 1) / 2);
        EXPECT_EQ(info.output_height, (c.height + 1) / 2);
    }
    // The committed files' own frame headers.
    const auto file420 = Bytes(kData + "/jpeg/rgb420.jpg");
    // Downscale 8 turns the 48 columns into 6.
    DecParse p{file420.data(), static_cast<uint32_t>(file420.size()), 1, 8};
    DecInfo info{};
    ASSERT_EQ(parse(&p, &info), 0);
    EXPECT_EQ(info.sampling[0], 0x22);
    EXPECT_EQ(info.component_id[2], 3);
    EXPECT_EQ(info.output_width, 6u);
    EXPECT_EQ(info.decode_mode, 1u);

    struct ParamCase {
        const char* what;
        DecParse param;
        bool null_info;
        int32_t code;
    };
    // Ten bytes cannot hold a start marker and a frame header, so parsing them would not succeed.
    // The codes expected here show that the parameters are checked first.
    const ParamCase params[] = {
        {"null jpeg", {nullptr, 10, 0, 1}, false, C(0x80650001)},
        {"size 0", {file420.data(), 0, 0, 1}, false, C(0x80650002)},
        {"mode 2", {file420.data(), 10, 2, 1}, false, C(0x80650003)},
        {"downscale 3", {file420.data(), 10, 0, 3}, false, C(0x80650003)},
        {"null info", {file420.data(), 10, 0, 1}, true, C(0x80650001)},
    };
    for (const ParamCase& c : params) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(&c.param, c.null_info ? nullptr : &info), c.code);
    }
    EXPECT_EQ(parse(nullptr, &info), C(0x80650001));
}

// ---- JPEG encoder ----

TEST_F(Codecs, EncoderHandleAndParameterChecksAnswerTheConsolesCodes) {
    auto query = Codec<EncQuery>("sceJpegEncQueryMemorySize");
    // One good record and two that each break a single field: the size and the attribute.
    const EncCreate good{8, 0}, size7{7, 0}, attr1{8, 1};
    EXPECT_EQ(query(nullptr), C(0x80650101));
    EXPECT_EQ(query(&size7), C(0x80650102));
    EXPECT_EQ(query(&attr1), C(0x80650103));
    EXPECT_EQ(query(&good), 2048);
    auto create = Codec<EncCreateFn>("sceJpegEncCreate");
    void* handle = nullptr;
    EXPECT_EQ(create(&attr1, memory_enc.data(), 2048, &handle), C(0x80650103));
    EXPECT_EQ(create(&good, nullptr, 2048, &handle), C(0x80650101));
    EXPECT_EQ(create(&good, memory_enc.data(), 2047, &handle), C(0x80650102));
    EXPECT_EQ(create(&good, memory_enc.data(), 2048, nullptr), C(0x80650101));
    // An address off by five checks that the handle is moved up to a multiple of 32; the spare
    // bytes of memory_enc cover the shift.
    ASSERT_EQ(create(&good, memory_enc.data() + 5, 2048, &handle), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 32, 0u);

    const auto picture = Picture(16, 16);
    std::vector<uint8_t> luminance(16 * 16, 100);
    std::vector<uint8_t> out(8192, 0xEE);
    // A 16 x 16 RGBA picture in rows of 64 bytes, 1024 in all. The rows and the size are both
    // exact, so one more column or one byte less already breaks a rule.
    const EncParam ok{picture.data(), out.data(), static_cast<uint32_t>(picture.size()), 8192, 16, 16, 64, 0, 0, 1, 2, 0, 0};
    auto with = [&](auto change) {
        EncParam p = ok;
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        EncParam param;
        int32_t code;
    };
    // The derived limits: 17 RGBA columns need 68 bytes where the pitch is 64. In 4:2:2 pixels
    // come in pairs, so 31 columns count as 32 and need 64 bytes, more than the pitch of 60. A
    // pitch of 2^23 over 256 rows is 2^31, one more than a signed 32-bit size can hold. The last
    // case is the accepted luminance call below apart from its colour space and sampling.
    const Case cases[] = {
        {"null image", with([](EncParam& p) { p.image = nullptr; }), C(0x80650101)},
        {"misaligned image", with([&](EncParam& p) { p.image = picture.data() + 2; }), C(0x80650101)},
        {"null jpeg", with([](EncParam& p) { p.jpeg = nullptr; }), C(0x80650101)},
        {"image size 0", with([](EncParam& p) { p.image_size = 0; }), C(0x80650102)},
        {"jpeg size 0", with([](EncParam& p) { p.jpeg_size = 0; }), C(0x80650102)},
        {"width 0", with([](EncParam& p) { p.image_width = 0; }), C(0x80650103)},
        {"width 65536", with([](EncParam& p) { p.image_width = 65536; }), C(0x80650103)},
        {"height 65536", with([](EncParam& p) { p.image_height = 65536; }), C(0x80650103)},
        {"pitch 0", with([](EncParam& p) { p.image_pitch = 0; }), C(0x80650103)},
        {"pitch 0x10000000", with([](EncParam& p) { p.image_pitch = 0x10000000; }), C(0x80650103)},
        {"pitch 66", with([](EncParam& p) { p.image_pitch = 66; }), C(0x80650103)},
        {"pitch x height above the image", with([](EncParam& p) { p.image_size -= 1; }), C(0x80650103)},
        // 0x01000000 x 256 rows is 2^32: a 32-bit product of 0 passes both size checks.
        {"pitch wrapping 32 bits", with([](EncParam& p) { p.image_pitch = 0x01000000; p.image_height = 256; }), C(0x80650103)},
        {"pitch x height above 2 GiB", with([](EncParam& p) { p.image_pitch = 0x00800000; p.image_height = 256; p.image_size = ~0u; }),
         C(0x80650103)},
        {"encode mode 2", with([](EncParam& p) { p.encode_mode = 2; }), C(0x80650103)},
        {"colour space 3", with([](EncParam& p) { p.color_space = 3; }), C(0x80650103)},
        {"colour space 2 for RGBA", with([](EncParam& p) { p.color_space = 2; }), C(0x80650103)},
        {"sampling 3", with([](EncParam& p) { p.sampling_type = 3; }), C(0x80650103)},
        {"sampling 0 for RGBA", with([](EncParam& p) { p.sampling_type = 0; }), C(0x80650103)},
        {"restart 65536", with([](EncParam& p) { p.restart_interval = 65536; }), C(0x80650103)},
        {"format 2", with([](EncParam& p) { p.pixel_format = 2; }), C(0x80650103)},
        {"RGBA pitch below the row", with([](EncParam& p) { p.image_width = 17; }), C(0x80650103)},
        {"4:2:2 pitch below the even row", with([](EncParam& p) { p.pixel_format = 10; p.image_width = 31; p.image_pitch = 60; p.image_size = 60 * 16; }),
         C(0x80650103)},
        {"luminance in colour space 1", with([&](EncParam& p) { p.image = luminance.data() + 1; p.pixel_format = 11; p.image_pitch = 15; p.image_width = 15; p.image_height = 15; }),
         C(0x80650103)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Codec<EncEncode>("sceJpegEncEncode")(handle, &c.param, nullptr), c.code);
        // A refused encode prints exactly one line with its code in hexadecimal, such as
        // 0x80650103. The whole output is compared, so a second line or other wording fails.
        char line[64];
        std::snprintf(line, sizeof(line), "JpegEnc: encode rejected (%#x)\n", static_cast<unsigned>(c.code));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        EXPECT_EQ(out[0], 0xEE);
    }
    // Luminance may sit at any address with any pitch, in colour space 2 without subsampling.
    const EncParam grey = with([&](EncParam& p) {
        // An odd address and an odd pitch would both be refused for RGBA. The picture takes 15 *
        // 15 = 225 bytes of the 256.
        p.image = luminance.data() + 1;
        p.pixel_format = 11;
        p.image_pitch = 15;
        p.image_width = 15;
        p.image_height = 15;
        p.color_space = 2;
        p.sampling_type = 0;
    });
    EXPECT_GT(Codec<EncEncode>("sceJpegEncEncode")(handle, &grey, nullptr), 0);

    auto del = Codec<HandleFn>("sceJpegEncDelete");
    // This address is a multiple of 32 like a real handle, but no encoder was created there, so
    // alignment alone does not make a handle.
    EXPECT_EQ(Codec<EncEncode>("sceJpegEncEncode")(static_cast<uint8_t*>(handle) + 32, &ok, nullptr), C(0x80650104));
    EXPECT_EQ(del(handle), 0);
    EXPECT_EQ(del(handle), C(0x80650104));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Codec<EncEncode>("sceJpegEncEncode")(handle, &ok, nullptr), C(0x80650104));
    // A bad handle is refused silently, unlike a bad parameter, which prints a line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The ratio picks the quality (0 -> 95, 50 -> 50, 80 -> 40): djpeg reads every file back, closer to
// the source the higher the quality.
TEST_F(Codecs, EncodedJpegsReadBackByDjpegGetCloserAsTheQualityRises) {
    const auto picture = Picture(64, 48);
    const auto rgb = PackedRgb(picture);
    // Starts above any value the first round can reach, so its comparison passes.
    double last = 1000;
    for (const auto& [ratio, quality] : {std::pair{0, 95}, std::pair{50, 50}, std::pair{80, 40}}) {
        SCOPED_TRACE(ratio);
        // Each round starts from the reset state, so the one line it must print does not depend on
        // the rounds before.
        runtime_image_reset_for_test();
        std::vector<uint8_t> jpeg;
        testing::internal::CaptureStdout();
        ASSERT_GT(EncodeRgba(picture, 64, 48, static_cast<uint8_t>(ratio), jpeg, 100000), 0);
        char line[128];
        // The line carries the size returned and the buffer's full capacity; jpeg.size() is the
        // right number because EncodeRgba has already trimmed the vector.
        std::snprintf(line, sizeof(line), "JpegEnc: 64x48 format 0 ratio %d -> %zu bytes (quality %d, buffer 100000)\n", ratio,
                      jpeg.size(), quality);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        // Equal bytes prove that the picture was encoded at this quality; the printed number alone
        // would not.
        EXPECT_EQ(jpeg, StbJpeg(rgb, 64, 48, 3, quality));
        int width = 0, height = 0;
        const auto decoded = Djpeg(jpeg, width, height);
        ASSERT_EQ(width, 64);
        ASSERT_EQ(height, 48);
        ASSERT_EQ(decoded.size(), rgb.size());
        const double psnr = Psnr(decoded, rgb);
        // The ratio rises from round to round and the quality falls, so the value has to drop
        // strictly each time.
        EXPECT_LT(psnr, last);
        // 15 dB is a mean squared error of about 2056, or some 45 levels: a low floor that a
        // garbled picture would miss, while the noise in the source still passes.
        EXPECT_GT(psnr, 15.0);
        last = psnr;
    }
}

// BGRA swaps to RGB; packed 4:2:2 converts by BT.601 video range (compared with the textbook
// floating-point rule through djpeg's decode).
TEST_F(Codecs, EncoderReadsBgraAndPackedYcbcr) {
    const auto picture = Picture(32, 16);
    std::vector<uint8_t> bgra = picture;
    // Swapping red and blue in the source and asking for format 1 must give the same file as the
    // unswapped picture.
    for (size_t i = 0; i < bgra.size(); i += 4) {
        std::swap(bgra[i], bgra[i + 2]);
    }
    std::vector<uint8_t> out(50000);
    EncParam p{bgra.data(), out.data(), static_cast<uint32_t>(bgra.size()), 50000, 32, 16, 128, 1, 0, 1, 1, 0, 0};
    testing::internal::CaptureStdout();
    const int32_t size = Codec<EncEncode>("sceJpegEncEncode")(JpegEncoder(), &p, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(size, 0);
    out.resize(static_cast<size_t>(size));
    // Quality 95 belongs to ratio 0. Equal bytes leave no room for a channel mix-up, which a
    // tolerance might let through.
    EXPECT_EQ(out, StbJpeg(PackedRgb(picture), 32, 16, 3, 95));

    // A smooth 4:2:2 picture, 30 pixels wide in a 64-byte pitch.
    constexpr uint32_t kWidth = 30, kHeight = 16, kPitch = 64;
    // A row uses 60 of its 64 bytes. The rest stays zero, so an encoder that ignored the pitch
    // would slide each row further out of place.
    std::vector<uint8_t> yuv(kPitch * kHeight);
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Two neighbouring pixels share one pair of colour values, stored as luma, Cb, luma, Cr,
        // so the loop goes by two columns and four bytes.
        for (uint32_t x = 0; x < kWidth; x += 2) {
            uint8_t* pair = &yuv[y * kPitch + x * 2];
            const uint8_t cb = static_cast<uint8_t>(90 + y * 4), cr = static_cast<uint8_t>(150 - x);
            pair[0] = static_cast<uint8_t>(60 + x * 4);
            pair[1] = cb;
            pair[2] = static_cast<uint8_t>(62 + x * 4);
            pair[3] = cr;
            for (int k = 0; k < 2; ++k) {
                // At x = 0, y = 0 the luma byte is 60, Cb 90 and Cr 150, so luma is 51.2, red 86
                // and green 48. Blue comes to about -25, which is why the values are clamped
                // before the cast.
                const double luma = 1.164 * (pair[k * 2] - 16);
                expected.push_back(static_cast<uint8_t>(std::clamp(luma + 1.596 * (cr - 128), 0.0, 255.0)));
                expected.push_back(static_cast<uint8_t>(std::clamp(luma - 0.392 * (cb - 128) - 0.813 * (cr - 128), 0.0, 255.0)));
                expected.push_back(static_cast<uint8_t>(std::clamp(luma + 2.017 * (cb - 128), 0.0, 255.0)));
            }
        }
    }
    std::vector<uint8_t> jpeg(50000);
    EncInfo info{};
    EncParam q{yuv.data(), jpeg.data(), static_cast<uint32_t>(yuv.size()), 50000, kWidth, kHeight, kPitch, 10, 0, 1, 1, 0, 0};
    const int32_t yuv_size = Codec<EncEncode>("sceJpegEncEncode")(JpegEncoder(), &q, &info);
    ASSERT_GT(yuv_size, 0);
    // The info record must repeat the returned size.
    EXPECT_EQ(info.size, static_cast<uint32_t>(yuv_size));
    EXPECT_EQ(info.height, kHeight);
    jpeg.resize(static_cast<size_t>(yuv_size));
    int width = 0, height = 0;
    const auto decoded = Djpeg(jpeg, width, height);
    // 30 * 16 * 3 = 1440 bytes; the loop below indexes both vectors, so the sizes have to agree
    // first.
    ASSERT_EQ(decoded.size(), expected.size());
    int worst = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        worst = std::max(worst, std::abs(decoded[i] - expected[i]));
    }
    // Eight levels leave room for the JPEG loss and for the rounding of two conversions. The
    // source is smooth so that this loss stays small.
    EXPECT_LE(worst, 8);
}

// A buffer too small retries 15 points lower each time (95, 80, 65, 50, 35, 20, then 10): the
// encode that fits is the one at that quality; nothing fitting at 10 is 0x80650102.
TEST_F(Codecs, ABufferTooSmallRetriesFifteenPointsLowerThenGivesUp) {
    const auto picture = Picture(64, 64);
    const auto rgb = PackedRgb(picture);
    // From 95 these take three, five and six retries. The last step would be 20 - 15 = 5 and is
    // held at 10.
    for (int quality : {50, 20, 10}) {
        SCOPED_TRACE(quality);
        runtime_image_reset_for_test();
        const auto reference = StbJpeg(rgb, 64, 64, 3, quality);
        std::vector<uint8_t> jpeg;
        testing::internal::CaptureStdout();
        // The buffer is exactly as large as the file at this quality, so that encode just fits and
        // the better ones before it must not.
        ASSERT_EQ(EncodeRgba(picture, 64, 64, 0, jpeg, static_cast<uint32_t>(reference.size())),
                  static_cast<int32_t>(reference.size()));
        const std::string printed = testing::internal::GetCapturedStdout();
        // The printed quality has to be the one that fitted in the end, not the 95 the ratio asked
        // for.
        EXPECT_NE(printed.find("(quality " + std::to_string(quality) + ", buffer"), std::string::npos) << printed;
        EXPECT_EQ(jpeg, reference);
    }
    std::vector<uint8_t> jpeg;
    testing::internal::CaptureStdout();
    // The Huffman and quantisation tables of a colour file take more than 300 bytes by themselves,
    // so no quality can fit.
    EXPECT_EQ(EncodeRgba(picture, 64, 64, 0, jpeg, 300), C(0x80650102));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "JpegEnc: 64x64 does not fit in 300 bytes\n");
}

} // namespace image_codec_test
