// The font library as the game calls it through its bound imports, with DejaVu Sans: metrics
// against fontTools' reading of the font's own tables, rendering into the game's surfaces, and the
// system font set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "runtime_font.h"
#include "src/ktime/bound.h"

namespace font_test {

// The fixture and the font set tests read this file from the machine running them, so the path
// must exist there. The expected log lines and the 2048-unit figures below belong to this font,
// and another font cannot be swapped in without changing them.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLiberation = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
constexpr uint32_t kHiraganaA = 0x3042; // not in DejaVu Sans
// Compared with memcmp, so a record passes when all of its bytes are zero, not just the fields a
// test might name.
constexpr FontGlyphMetrics kNoMetrics{};

using OpenMemoryFn = int32_t (*)(const void*, const void*, uint32_t, const void*, void**);
using OpenSetFn = int32_t (*)(const void*, uint32_t, uint32_t, const void*, void**);
using ScaleFn = int32_t (*)(void*, float, float);
using GetScaleFn = int32_t (*)(void*, float*, float*);
using MetricsFn = int32_t (*)(void*, uint32_t, FontGlyphMetrics*);
using LayoutFn = int32_t (*)(void*, FontHorizontalLayout*);
using SurfaceInitFn = void (*)(FontRenderSurface*, void*, int32_t, int32_t, int32_t, int32_t);
using RenderFn = int32_t (*)(void*, uint32_t, FontRenderSurface*, float, float, FontGlyphMetrics*, FontRenderOutput*);

// The entry points are looked up by symbol name in the member initialisers, so constructing an
// Exports does the binding. Calls then go through plain function pointers, and a signature here
// must match the export exactly because the compiler cannot check it.
struct Exports {
    OpenMemoryFn open_memory = Bound<OpenMemoryFn>("sceFontOpenFontMemory");
    OpenSetFn open_set = Bound<OpenSetFn>("sceFontOpenFontSet");
    int32_t (*close)(void*) = Bound<int32_t (*)(void*)>("sceFontCloseFont");
    ScaleFn set_scale = Bound<ScaleFn>("sceFontSetScalePixel");
    GetScaleFn get_scale = Bound<GetScaleFn>("sceFontGetScalePixel");
    MetricsFn metrics = Bound<MetricsFn>("sceFontGetCharGlyphMetrics");
    LayoutFn layout = Bound<LayoutFn>("sceFontGetHorizontalLayout");
    SurfaceInitFn surface_init = Bound<SurfaceInitFn>("sceFontRenderSurfaceInit");
    RenderFn render = Bound<RenderFn>("sceFontRenderCharGlyphImage");
};

// Floats are compared exactly, without a tolerance. That suits its two uses: a repeat of the same
// calculation on the same inputs, and expected values such as 0.75 and 9.75 that binary floats
// hold exactly.
bool operator==(const FontImageMetrics& a, const FontImageMetrics& b) {
    return a.bearing_x == b.bearing_x && a.bearing_y == b.bearing_y && a.advance == b.advance && a.stride == b.stride &&
           a.width == b.width && a.height == b.height;
}

// The glyphs handed to the prompt service; each is redrawn as flat 0x80 coverage.
struct PromptGlyph {
    int second_game;
    uint32_t code;
    int width, height, pitch;
};
// Shared by the hook below and the prompt test. The hook appends to it, so a test that counts
// entries must clear it before rendering.
std::vector<PromptGlyph> prompt_glyphs;


// C linkage makes this the global symbol of that name even though it sits inside a namespace, so
// the font library's call lands here. It records the arguments, then overwrites the coverage in
// place. Rows start `pitch` bytes apart and just `width` bytes of a row are written, leaving any
// padding untouched.
extern "C" int kqgpu_hv_prompt_glyph(int second_game, uint32_t code, uint8_t* coverage, int width, int height, int pitch) {
    prompt_glyphs.push_back({second_game, code, width, height, pitch});
    for (int row = 0; row < height; ++row) {
        std::memset(coverage + row * pitch, 0x80, static_cast<size_t>(width));
    }
    return 0;
}

namespace {

// A file that cannot be opened gives an empty vector rather than an error, which is why callers
// that depend on the contents assert that it is not empty.
std::vector<uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens a fresh font for each test, so a scale set in one test cannot leak into the next and the
// default scale can be observed.
class Fonts : public testing::Test {
protected:
    void SetUp() override {
        // This buffer is destroyed when SetUp returns, while the tests go on using the font. They
        // therefore also require that an open font does not depend on the caller's memory.
        const std::vector<uint8_t> bytes = ReadFile(kDejaVu);
        ASSERT_FALSE(bytes.empty()) << kDejaVu;
        testing::internal::CaptureStdout();
        ASSERT_EQ(f.open_memory(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &font), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Font: opened game font DejaVu Sans (" + std::to_string(bytes.size()) + " bytes)\n");
    }
    // Closing must succeed here, so a test must not close `font` itself: a second close of the
    // same handle returns kFontErrorInvalid.
    void TearDown() override { EXPECT_EQ(f.close(font), 0); }

    // A surface of w x h pixels of `p` bytes over `pixels`, with the whole surface as scissor.
    FontRenderSurface Surface(std::vector<uint8_t>& pixels, int w, int h, int p) {
        // The vector is sized before its address is taken, because the surface holds a raw pointer
        // into it. Resizing `pixels` afterwards would leave the surface dangling. The zero fill
        // lets tests recognise untouched pixels.
        pixels.assign(static_cast<size_t>(w * h * p), 0);
        FontRenderSurface surface;
        // The third argument is the row stride in bytes, not pixels: 64 pixels of 4 bytes give
        // 256.
        f.surface_init(&surface, pixels.data(), w * p, p, w, h);
        return surface;
    }

    const Exports f;
    void* font = nullptr;
};

TEST_F(Fonts, AdvancesAndBoundsAgreeWithTheFontsOwnTablesWithinHalfAPixel) {
    std::ifstream reference(KQ_SOURCE_DIR "/tests/src/font/dejavu_sans_metrics.txt");
    ASSERT_TRUE(reference.good());
    int rows = 0;
    for (std::string line; std::getline(reference, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream row(line);
        uint32_t code = 0;
        float size = 0, advance = 0, bearing_x = 0, bearing_y = 0, width = 0, height = 0;
        // The order of extraction fixes the column order of the reference file. The code point is
        // read as decimal, and the one size applies to both axes.
        row >> code >> size >> advance >> bearing_x >> bearing_y >> width >> height;
        ASSERT_EQ(f.set_scale(font, size, size), 0);
        FontGlyphMetrics m{};
        ASSERT_EQ(f.metrics(font, code, &m), 0) << line;
        EXPECT_NEAR(m.horizontal.advance, advance, 0.5f) << line;
        EXPECT_NEAR(m.horizontal.bearing_x, bearing_x, 0.5f) << line;
        EXPECT_NEAR(m.horizontal.bearing_y, bearing_y, 0.5f) << line;
        EXPECT_NEAR(m.width, width, 0.5f) << line;
        EXPECT_NEAR(m.height, height, 0.5f) << line;
        ++rows;
    }
    // Without this, a reference file holding nothing but comments would pass with no glyph
    // checked.
    EXPECT_GT(rows, 50);
}

TEST_F(Fonts, LayoutFollowsTheFontsVerticalMetrics) {
    // DejaVu Sans: 2048 units per em, ascender 1901, descender -483, underline 90.
    ASSERT_EQ(f.set_scale(font, 32.0f, 32.0f), 0);
    FontHorizontalLayout layout{};
    ASSERT_EQ(f.layout(font, &layout), 0);
    // This is 1/64 pixel per font unit, so the expected values are about 29.70 for the baseline,
    // 37.25 for the line advance and 1.41 for the underline. The first two may differ by up to a
    // pixel, which leaves room for rounding to whole pixels.
    const float scale = 32.0f / 2048.0f;
    EXPECT_NEAR(layout.baseline_offset, 1901 * scale, 1.0f);
    EXPECT_NEAR(layout.line_advance, (1901 + 483) * scale, 1.0f);
    EXPECT_NEAR(layout.decoration_extent, 90 * scale, 0.1f);
    EXPECT_EQ(f.layout(font, nullptr), kFontErrorInvalid);
}

TEST_F(Fonts, ScalesAreCheckedAndKept) {
    float w = 0, h = 0;
    ASSERT_EQ(f.get_scale(font, &w, &h), 0);
    EXPECT_EQ(w, 16.0f);
    EXPECT_EQ(h, 16.0f);
    // One bad axis rejects the pair. The valid 20 must not be stored either, which the second read
    // confirms by still finding 16 on both axes.
    EXPECT_EQ(f.set_scale(font, 20.0f, 0.0f), kFontErrorInvalid);
    EXPECT_EQ(f.set_scale(font, -1.0f, 20.0f), kFontErrorInvalid);
    // NaN compares false with everything, so a check of the form "scale <= 0" would let it
    // through.
    EXPECT_EQ(f.set_scale(font, NAN, 20.0f), kFontErrorInvalid);
    ASSERT_EQ(f.get_scale(font, &w, &h), 0);
    EXPECT_EQ(w, 16.0f);
    EXPECT_EQ(h, 16.0f);
    // Both variables still hold 16 from the previous read, so finding zero shows that the failing
    // call cleared them.
    EXPECT_EQ(f.get_scale(nullptr, &w, &h), kFontErrorInvalid);
    EXPECT_EQ(w, 0.0f);
    EXPECT_EQ(h, 0.0f);
}

TEST_F(Fonts, AMissingGlyphAnswersNoGlyphWithZeroedRecords) {
    std::vector<uint8_t> pixels;
    FontRenderSurface surface = Surface(pixels, 32, 32, 1);
    FontGlyphMetrics m;
    FontRenderOutput out;
    // Filling the records with a non-zero pattern first means the zeros found later must have been
    // written by the call, not left over from initialisation.
    std::memset(&m, 0xAB, sizeof(m));
    std::memset(&out, 0xAB, sizeof(out));
    EXPECT_EQ(f.render(font, kHiraganaA, &surface, 4.0f, 20.0f, &m, &out), kFontErrorNoGlyph);
    EXPECT_EQ(std::memcmp(&m, &kNoMetrics, sizeof(m)), 0);
    const FontRenderOutput zero{};
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    std::memset(&m, 0xAB, sizeof(m));
    EXPECT_EQ(f.metrics(font, kHiraganaA, &m), kFontErrorNoGlyph);
    EXPECT_EQ(std::memcmp(&m, &kNoMetrics, sizeof(m)), 0);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));
}

TEST_F(Fonts, AGlyphIsWrittenInsideItsUpdateRectangleAndItsImageCell) {
    ASSERT_EQ(f.set_scale(font, 24.0f, 24.0f), 0);
    std::vector<uint8_t> pixels;
    FontRenderSurface surface = Surface(pixels, 64, 48, 1);
    FontGlyphMetrics m{};
    FontRenderOutput out{};
    // Fractional positions exercise the rounding to whole pixels, which a whole-number position
    // would hide.
    const float x = 10.25f, y = 30.5f;
    ASSERT_EQ(f.render(font, 'A', &surface, x, y, &m, &out), 0);
    const auto& r = out.update_rect;
    ASSERT_GT(r.w, 0u);
    ASSERT_GT(r.h, 0u);
    // The reported address is that of the rectangle's top left pixel, not the start of the buffer.
    // One row is 64 bytes here, so the offset is r.y * 64 + r.x.
    EXPECT_EQ(out.surface_image.address, pixels.data() + r.y * 64 + r.x);
    EXPECT_EQ(out.surface_image.width_byte, 64u);
    EXPECT_EQ(out.surface_image.pixel_size_byte, 1u);
    int full = 0;
    for (uint32_t row = 0; row < 48; ++row) {
        for (uint32_t column = 0; column < 64; ++column) {
            const uint8_t v = pixels[row * 64 + column];
            const bool inside = column >= r.x && column < r.x + r.w && row >= r.y && row < r.y + r.h;
            if (!inside) {
                ASSERT_EQ(v, 0) << column << "," << row;
            }
            // Counts fully covered pixels. Since those outside the rectangle were just asserted to
            // be zero, the total comes from inside it, and the threshold below rejects a blank or
            // faint glyph.
            full += v == 255;
        }
    }
    EXPECT_GT(full, 10);
    // The cell the image metrics describe holds the drawn rectangle.
    const FontImageMetrics& im = out.image_metrics;
    EXPECT_TRUE(im == runtime_font_image_metrics(x, y, m));
    // The bearing is adjusted so that position plus bearing falls on a whole pixel column, the one
    // where the drawn rectangle starts.
    EXPECT_FLOAT_EQ(x + im.bearing_x, static_cast<float>(r.x));
    EXPECT_EQ(im.width, r.w);
}

TEST_F(Fonts, TheScissorClipsAndFourBytePixelsRepeatTheCoverage) {
    ASSERT_EQ(f.set_scale(font, 24.0f, 24.0f), 0);
    FontGlyphMetrics m{};
    std::vector<uint8_t> whole;
    FontRenderSurface surface = Surface(whole, 64, 48, 1);
    FontRenderOutput full{};
    ASSERT_EQ(f.render(font, 'W', &surface, 8.0f, 30.0f, &m, &full), 0);
    // The glyph must be wide enough for half of it to remain after the scissor cuts through its
    // middle.
    ASSERT_GT(full.update_rect.w, 6u);

    // A scissor through the middle of the glyph.
    std::vector<uint8_t> clipped;
    FontRenderSurface small = Surface(clipped, 64, 48, 4);
    // The scissor is half open: x0 and y0 are included, x1 and y1 are not. Left, top and bottom
    // cut into the glyph, while the right edge at 60 lies beyond it, so the clipped rectangle must
    // keep the unclipped right edge.
    small.sc_x0 = full.update_rect.x + full.update_rect.w / 2;
    small.sc_y0 = full.update_rect.y + 3;
    small.sc_x1 = 60;
    small.sc_y1 = full.update_rect.y + full.update_rect.h - 2;
    FontRenderOutput out{};
    ASSERT_EQ(f.render(font, 'W', &small, 8.0f, 30.0f, &m, &out), 0);
    EXPECT_EQ(out.update_rect.x, small.sc_x0);
    EXPECT_EQ(out.update_rect.y, small.sc_y0);
    EXPECT_EQ(out.update_rect.x + out.update_rect.w, full.update_rect.x + full.update_rect.w);
    EXPECT_EQ(out.update_rect.y + out.update_rect.h, small.sc_y1);
    EXPECT_EQ(out.surface_image.pixel_size_byte, 4u);
    EXPECT_EQ(out.surface_image.address, clipped.data() + out.update_rect.y * 256 + out.update_rect.x * 4);
    for (uint32_t row = 0; row < 48; ++row) {
        for (uint32_t column = 0; column < 64; ++column) {
            const bool inside = column >= small.sc_x0 && column < small.sc_x1 && row >= small.sc_y0 && row < small.sc_y1;
            // The one-byte render serves as the reference. Clipping must leave the surviving
            // pixels where they were with the same coverage, and the four bytes of a pixel must
            // all carry that value.
            const uint8_t expected = inside ? whole[row * 64 + column] : 0;
            for (int byte = 0; byte < 4; ++byte) {
                ASSERT_EQ(clipped[(row * 64 + column) * 4 + byte], expected) << column << "," << row << " byte " << byte;
            }
        }
    }

    // Entirely outside: nothing drawn, an empty rectangle.
    small.sc_x0 = small.sc_x1 = 0;
    std::fill(clipped.begin(), clipped.end(), 0);
    ASSERT_EQ(f.render(font, 'W', &small, 8.0f, 30.0f, &m, &out), 0);
    EXPECT_EQ(out.update_rect.w, 0u);
    EXPECT_EQ(out.update_rect.h, 0u);
    EXPECT_EQ(std::count(clipped.begin(), clipped.end(), 0), static_cast<long>(clipped.size()));
}

TEST_F(Fonts, AScissorWiderThanTheSurfaceStaysInsideTheBuffer) {
    ASSERT_EQ(f.set_scale(font, 24.0f, 24.0f), 0);
    // The surface uses the first 256 bytes, and the 64 after them are a guard area that must stay
    // zero. A write past the right edge would land in the next row rather than the guard, so the
    // rectangle's limits are checked as well.
    std::vector<uint8_t> pixels(16 * 16 + 64, 0);
    FontRenderSurface surface;
    f.surface_init(&surface, pixels.data(), 16, 1, 16, 16);
    surface.sc_x1 = 1000;
    surface.sc_y1 = 1000;
    FontGlyphMetrics m{};
    FontRenderOutput out{};
    ASSERT_EQ(f.render(font, 'W', &surface, 4.0f, 20.0f, &m, &out), 0); // below the last row
    EXPECT_LE(out.update_rect.x + out.update_rect.w, 16u);
    EXPECT_LE(out.update_rect.y + out.update_rect.h, 16u);
    EXPECT_EQ(std::count(pixels.begin() + 256, pixels.end(), 0), 64);
}

TEST_F(Fonts, BadArgumentsAndClosedFontsAreRefused) {
    FontGlyphMetrics m{};
    EXPECT_EQ(f.metrics(nullptr, 'A', &m), kFontErrorInvalid);
    EXPECT_EQ(f.metrics(font, 'A', nullptr), kFontErrorInvalid);
    void* other = nullptr;
    const uint8_t junk[64] = {1, 2, 3};
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.open_memory(nullptr, junk, sizeof(junk), nullptr, &other), kFontErrorInvalid);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Font: cannot open a 64-byte font\n");
    EXPECT_EQ(f.open_memory(nullptr, junk, 0, nullptr, &other), kFontErrorInvalid);
    EXPECT_EQ(f.open_memory(nullptr, nullptr, 64, nullptr, &other), kFontErrorInvalid);
    // Still null after three refused opens, so a failed open does not leave a handle behind.
    EXPECT_EQ(other, nullptr);

    // A closed handle, and one that never was a font, name nothing.
    const std::vector<uint8_t> bytes = ReadFile(kDejaVu);
    testing::internal::CaptureStdout();
    ASSERT_EQ(f.open_memory(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &other), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(f.close(other), 0);
    // `other` keeps its old value after the close, so the library has to recognise that the handle
    // is no longer open.
    EXPECT_EQ(f.metrics(other, 'A', &m), kFontErrorInvalid);
    EXPECT_EQ(f.close(other), kFontErrorInvalid);
    uint8_t not_a_font[256] = {};
    EXPECT_EQ(f.set_scale(not_a_font, 12.0f, 12.0f), kFontErrorInvalid);
    // Closing null counts as success, unlike the metrics and scale calls, which refuse a null
    // font.
    EXPECT_EQ(f.close(nullptr), 0);
}

TEST(FontSet, TheChosenFileComesFirstAndAMissingOneFallsBackToDejaVuSans) {
    const Exports f;
    struct Case {
        const char* chosen;
        std::string line;
    } cases[] = {
        {"/nonexistent/font.ttf", std::string("Font: opened system font set DejaVu Sans (") +
                                      std::to_string(ReadFile(kDejaVu).size()) + " bytes)\nFont: system font set 0x18 -> " +
                                      kDejaVu + "\n"},
        {kLiberation, std::string("Font: opened system font set Liberation Sans (") +
                          std::to_string(ReadFile(kLiberation).size()) + " bytes)\nFont: system font set 0x18 -> " +
                          kLiberation + "\n"},
    };
    for (const Case& c : cases) {
        // The final 1 lets the second case replace the value set by the first. The variable is set
        // before open_set because the choice of file must be seen by that call.
        setenv("KQ_SYSTEM_FONT", c.chosen, 1);
        void* font = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.open_set(nullptr, 0x18, 0, nullptr, &font), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        FontGlyphMetrics m{};
        EXPECT_EQ(f.metrics(font, 'A', &m), 0);
        EXPECT_EQ(f.close(font), 0);
    }
    // The environment belongs to the whole process, so the override is removed before other tests
    // run.
    unsetenv("KQ_SYSTEM_FONT");
    EXPECT_EQ(f.open_set(nullptr, 0, 0, nullptr, nullptr), kFontErrorInvalid);
}

// In the first case the ink starts at 11.25 and ends at 18.75. It covers columns 11 up to 19,
// which gives width 8, and the bearing becomes 11 - 10.25 = 0.75. The advance is 20 - 10.25 =
// 9.75. In the last case the ink runs from 1 to 10.25, so the width is 10, and S = int(8.75 +
// 0.25) = 9 gives an advance of 8.5.
TEST(FontImageMetrics, TheCellFollowsTheConsolesRoundingRules) {
    struct Case {
        float x, y;
        FontGlyphMetrics m;
        FontImageMetrics expected;
    } cases[] = {
        // x = 10.25; I = 11.25, J = 18.75, O = 19.25: S = int(19.25 + 0.25) = 19, J < O, so the
        // stride reaches N + 1 = 20.
        {10.25f, 20.0f, {7.5f, 10.0f, {1.0f, 9.0f, 9.0f}, {}}, {0.75f, 9.0f, 9.75f, 9.75f, 8, 10}},
        // A whole advance end: the stride is the advance.
        {10.0f, 20.0f, {7.5f, 10.0f, {1.0f, 9.0f, 9.0f}, {}}, {1.0f, 9.0f, 9.0f, 9.0f, 8, 10}},
        // The ink reaches past the advance end (J >= O): S alone.
        {0.5f, 0.0f, {9.25f, 4.0f, {0.5f, 4.0f, 8.25f}, {}}, {0.5f, 4.0f, 8.5f, 8.5f, 10, 4}},
    };
    for (const Case& c : cases) {
        const FontImageMetrics got = runtime_font_image_metrics(c.x, c.y, c.m);
        EXPECT_TRUE(got == c.expected) << c.x << ": " << got.bearing_x << " " << got.bearing_y << " " << got.advance
                                       << " " << got.stride << " " << got.width << " " << got.height;
    }
}

TEST(PromptFonts, GlyphsOfTheGamesIconFontsAreHandedOverBeforeTheyAreDrawn) {
    const Exports f;
    struct Case {
        const char* file;
        // For the icon fonts this is also the value the hook must receive as its first argument.
        int second_game; // -1: not an icon font
    } cases[] = {
        {KQ_SOURCE_DIR "/tests/src/font/Halvar_Gaiji.ttf", 0},
        {KQ_SOURCE_DIR "/tests/src/font/Halvar2_Gaiji.ttf", 1},
        {kDejaVu, -1},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = ReadFile(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        void* font = nullptr;
        testing::internal::CaptureStdout();
        ASSERT_EQ(f.open_memory(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &font), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(f.set_scale(font, 20.0f, 20.0f), 0);
        std::vector<uint8_t> pixels(48 * 32, 0);
        FontRenderSurface surface;
        f.surface_init(&surface, pixels.data(), 48, 1, 48, 32);
        FontGlyphMetrics m{};
        FontRenderOutput out{};
        // Clearing just before the render ties the count below to this one glyph.
        prompt_glyphs.clear();
        ASSERT_EQ(f.render(font, 'W', &surface, 4.0f, 24.0f, &m, &out), 0);
        const auto& r = out.update_rect;
        if (c.second_game < 0) {
            EXPECT_TRUE(prompt_glyphs.empty());
        } else {
            // Stops the test here if nothing was recorded, since the next line indexes the first
            // entry.
            ASSERT_EQ(prompt_glyphs.size(), 1u) << c.file;
            const PromptGlyph& g = prompt_glyphs[0];
            EXPECT_EQ(g.second_game, c.second_game);
            EXPECT_EQ(g.code, static_cast<uint32_t>('W'));
            // The glyph fits inside the 48 x 32 surface, so nothing is clipped and the size handed
            // to the hook equals the update rectangle.
            EXPECT_EQ(static_cast<uint32_t>(g.width), r.w);
            EXPECT_EQ(static_cast<uint32_t>(g.height), r.h);
            EXPECT_GE(g.pitch, g.width);
            // The redrawn coverage is what reaches the surface.
            for (uint32_t row = r.y; row < r.y + r.h; ++row) {
                for (uint32_t column = r.x; column < r.x + r.w; ++column) {
                    // A drawn W would leave gaps between its strokes. Finding 0x80 across the
                    // whole rectangle shows that the hook ran before the coverage was copied to
                    // the surface.
                    ASSERT_EQ(pixels[row * 48 + column], 0x80) << column << "," << row;
                }
            }
        }
        EXPECT_EQ(f.close(font), 0);
    }
}

} // namespace

} // namespace font_test
