// The game's font library (sceFont) over FreeType: fonts opened from the game's memory or from the
// host's system font set, pixel scales, line layout, glyph metrics, and glyphs rendered as 8-bit
// coverage into the game's own surfaces. Library, renderer, cache and binding calls are accepted
// and do nothing.
//
// Threads: guest threads call any export at any time. One mutex serialises every FreeType call and
// every font's fields (FreeType faces are not thread-safe); the prompt-glyph hand-off to the GPU
// library (kqgpu_hv_prompt_glyph) runs under it, so that call must not come back here.
//
// Font handles are the service's own records, checked against the open fonts before use: a closed
// or forged handle is an invalid argument, never a use after free.
//
// Results are 0 or the font library's codes below.
#pragma once

#include <cstdint>

inline constexpr int32_t kFontErrorInvalid = static_cast<int32_t>(0x80460002u);
inline constexpr int32_t kFontErrorNoGlyph = static_cast<int32_t>(0x80460010u);
inline constexpr int32_t kFontErrorNoSystemFont = static_cast<int32_t>(0x80460019u);

// Guest layouts (little-endian, as the game declares them).
struct FontHorizontalLayout {
    float baseline_offset;
    float line_advance;
    float decoration_extent;
};
static_assert(sizeof(FontHorizontalLayout) == 12);

struct FontGlyphMetrics {
    float width;
    float height;
    struct {
        float bearing_x;
        float bearing_y;
        float advance;
    } horizontal, vertical;
};
static_assert(sizeof(FontGlyphMetrics) == 32);

struct FontKerning {
    float offset_x;
    float offset_y;
    float position_x;
    float position_y;
};
static_assert(sizeof(FontKerning) == 16);

struct FontRenderSurface {
    uint8_t* buffer;
    int32_t width_byte; // bytes per row
    int8_t pixel_size_byte;
    uint8_t pad0;
    uint8_t style_flag;
    uint8_t pad2;
    int32_t width;
    int32_t height;
    uint32_t sc_x0, sc_y0, sc_x1, sc_y1; // scissor; x1 and y1 exclusive
    uint8_t reserved[88];
};
static_assert(sizeof(FontRenderSurface) == 128);

struct FontImageMetrics {
    float bearing_x;
    float bearing_y;
    float advance;
    float stride;
    uint32_t width;
    uint32_t height;
};

struct FontRenderOutput {
    const void* stage;
    struct {
        uint8_t* address;
        uint32_t width_byte;
        uint8_t pixel_size_byte;
        uint8_t pixel_format;
        uint16_t pad;
    } surface_image;
    struct {
        uint32_t x, y, w, h;
    } update_rect;
    FontImageMetrics image_metrics;
};
static_assert(sizeof(FontRenderOutput) == 64);

// The handler of the font export named by `name` (an import name or NID), else 0. Its row comes
// after the GPU library's symbol table, before the extra exports'.
uint64_t runtime_font_resolve(const char* name);

// The image metrics of a glyph drawn with its origin at (x, y): the pixel cell the game advances
// by, from the glyph's float metrics. Pure.
FontImageMetrics runtime_font_image_metrics(float x, float y, const FontGlyphMetrics& metrics);

// The system font-set candidates after KQ_SYSTEM_FONT, in order.
inline constexpr const char* kFontSystemCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};
