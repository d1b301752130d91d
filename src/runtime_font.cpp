/*
 * Serves the guest's font calls with FreeType: it opens faces from memory or from a system font
 * file, reports their metrics and draws glyphs into the game's surfaces. A font handle is the
 * address of a Font, and it is looked up in `open_fonts` before use, under the one lock that also
 * guards the FreeType library and the faces. Setting a scale only records it; the face is resized
 * when a layout or glyph is next needed. Drawing loads the glyph twice, first for its metrics and
 * then shifted by the sub-pixel offset, clips the bitmap, copies it and reports the area touched.
 */
#include "runtime_font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "runtime_export.h"
#include "runtime_stub.h"
#include "shim/kqgpu.h"

namespace {

struct Font {
    FT_Face face = nullptr;
    std::unique_ptr<FT_Byte[]> data; // FreeType reads the face from this copy for its whole life
    float scale_w = 16.0f;
    float scale_h = 16.0f;
    // The scale last given to FreeType. Zero differs from the starting 16, so the first use always
    // sizes the face.
    float sized_w = 0.0f;
    float sized_h = 0.0f;
    // At -1 font_render_glyph draws the bitmap as FreeType made it.
    int prompt_font = -1; // 0 or 1 for the game's two button-icon fonts
};

// Everything below is under `lock`.
std::mutex lock;
// Created by the first OpenFont and shared by all faces after that.
FT_Library library = nullptr;
// Owns the fonts: OpenFont adds them and font_close removes and deletes them.
std::unordered_set<Font*> open_fonts;
uint64_t fonts_opened = 0;
uint64_t glyphs_rendered = 0;

// Their addresses are the library and renderer handles.
alignas(16) uint8_t guest_library[256];
alignas(16) uint8_t guest_renderer[256];

// Null for a handle that names no open font. Caller holds `lock`.
Font* Open(const void* handle) {
    // The handle is only compared with known addresses and not read through, so a bad pointer from
    // the guest does no harm here.
    Font* font = static_cast<Font*>(const_cast<void*>(handle));
    return open_fonts.contains(font) ? font : nullptr;
}

// Copies the bytes and opens a face over the copy. Caller holds `lock`.
Font* OpenFont(const void* bytes, size_t size, const char* label) {
    // A failed start resets the pointer, so the next font opened tries again.
    if (library == nullptr && FT_Init_FreeType(&library) != 0) {
        library = nullptr;
        return nullptr;
    }
    // Until release() below, the unique_ptr frees the Font and its bytes on the early returns.
    auto font = std::make_unique<Font>();
    font->data.reset(new (std::nothrow) FT_Byte[size]);
    if (font->data == nullptr) {
        return nullptr;
    }
    // The copy lets the caller drop its bytes at once, which font_open_set does when its buffer
    // goes out of scope.
    std::memcpy(font->data.get(), bytes, size);
    if (FT_New_Memory_Face(library, font->data.get(), static_cast<FT_Long>(size), 0, &font->face) != 0) {
        return nullptr;
    }
    // FreeType leaves the family name null when the font has none, hence the checks before
    // comparing and printing.
    const char* family = font->face->family_name;
    if (family != nullptr && std::strcmp(family, "Halvar_Gaiji") == 0) {
        font->prompt_font = 0;
    } else if (family != nullptr && std::strcmp(family, "Halvar2_Gaiji") == 0) {
        font->prompt_font = 1;
    }
    ++fonts_opened;
    std::printf("Font: opened %s %s (%zu bytes)\n", label, family != nullptr ? family : "?", size);
    std::fflush(stdout);
    // From here on Open accepts the address as a handle.
    open_fonts.insert(font.get());
    return font.release();
}

// Caller holds `lock`.
void SizeFace(Font* font) {
    // FreeType takes sizes in 64ths of a point, so a scale of 16 is passed as 1024 and 12.5 as
    // 800. An unchanged scale skips the call.
    if (font->scale_w == font->sized_w && font->scale_h == font->sized_h) {
        return;
    }
    // 72 dpi: one point is one pixel.
    FT_Set_Char_Size(font->face, std::lround(font->scale_w * 64.0f), std::lround(font->scale_h * 64.0f), 72, 72);
    font->sized_w = font->scale_w;
    font->sized_h = font->scale_h;
}

// Loads the glyph of `code`, rendered as 8-bit coverage with the sub-pixel offset (fx, fy) when
// `render`; false when the font has no glyph for it. Caller holds `lock`.
bool LoadGlyph(Font* font, uint32_t code, bool render, float fx = 0.0f, float fy = 0.0f) {
    // Index 0 is FreeType's answer for a missing character. Stopping here reports that to the
    // game, where loading it would draw the font's placeholder box.
    const FT_UInt index = FT_Get_Char_Index(font->face, code);
    if (index == 0) {
        return false;
    }
    SizeFace(font);
    // Offsets are in 64ths of a pixel too: fx 0.25 becomes 16 and fy 0.5 becomes -32.
    FT_Vector delta{std::lround(fx * 64.0f), std::lround(-fy * 64.0f)}; // FreeType's y grows upwards
    // The transform stays with the face between loads, so it is set every time; null clears the
    // shift left by an earlier render.
    FT_Set_Transform(font->face, nullptr, render ? &delta : nullptr);
    // Hinting would snap outlines to the pixel grid and spoil the fractional offset, and embedded
    // bitmaps cannot be shifted by it.
    if (FT_Load_Glyph(font->face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
        return false;
    }
    return !render || FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL) == 0;
}

// Caller holds `lock`, after LoadGlyph.
FontGlyphMetrics GlyphMetrics(const Font* font) {
    // The slot belongs to the face and the next load overwrites it, so the values are returned as
    // a copy. They are in 64ths of a pixel: 672 becomes 10.5.
    const FT_Glyph_Metrics& m = font->face->glyph->metrics;
    return FontGlyphMetrics{m.width / 64.0f,
                            m.height / 64.0f,
                            {m.horiBearingX / 64.0f, m.horiBearingY / 64.0f, m.horiAdvance / 64.0f},
                            {m.vertBearingX / 64.0f, m.vertBearingY / 64.0f, m.vertAdvance / 64.0f}};
}

// Returns an empty vector for a file that is missing, empty or not fully read, so the caller needs
// only one check.
std::vector<uint8_t> ReadWholeFile(const char* path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            bytes.resize(static_cast<size_t>(size));
            // A short read drops everything, so a cut-off font does not reach FreeType.
            if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
                bytes.clear();
            }
        }
    }
    std::fclose(file);
    return bytes;
}

// ---- Guest exports ----

int32_t font_create_library(const void*, const void*, uint64_t, void** out) {
    if (out == nullptr) {
        return kFontErrorInvalid;
    }
    *out = guest_library;
    return 0;
}

int32_t font_create_renderer(const void*, const void*, uint64_t, void** out) {
    if (out == nullptr) {
        return kFontErrorInvalid;
    }
    *out = guest_renderer;
    return 0;
}

// The library and renderer handles point to static arrays, so there is nothing to free; only the
// caller's handle is cleared.
int32_t font_destroy_handle(void** handle) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return 0;
}

int32_t font_open_memory(const void*, const void* data, uint32_t size, const void*, void** out) {
    if (data == nullptr || size == 0 || out == nullptr) {
        return kFontErrorInvalid;
    }
    std::lock_guard guard(lock);
    Font* font = OpenFont(data, size, "game font");
    if (font == nullptr) {
        std::printf("Font: cannot open a %u-byte font\n", size);
        std::fflush(stdout);
        // Data that FreeType cannot open gets the same error as bad arguments, and `out` is left
        // untouched.
        return kFontErrorInvalid;
    }
    *out = font;
    return 0;
}

// Every font set is the same system font: the type and mode choose nothing.
int32_t font_open_set(const void*, uint32_t type, uint32_t, const void*, void** out) {
    if (out == nullptr) {
        return kFontErrorInvalid;
    }
    std::vector<const char*> candidates;
    // The font named by the environment goes first, but the built-in candidates still follow if it
    // cannot be opened.
    if (const char* chosen = std::getenv("KQ_SYSTEM_FONT"); chosen != nullptr && chosen[0] != '\0') {
        candidates.push_back(chosen);
    }
    candidates.insert(candidates.end(), std::begin(kFontSystemCandidates), std::end(kFontSystemCandidates));
    for (const char* path : candidates) {
        // The file is read before the lock is taken, so slow disk access does not hold up other
        // font calls.
        const std::vector<uint8_t> bytes = ReadWholeFile(path);
        if (bytes.empty()) {
            continue;
        }
        std::lock_guard guard(lock);
        if (Font* font = OpenFont(bytes.data(), bytes.size(), "system font set")) {
            std::printf("Font: system font set 0x%x -> %s\n", type, path);
            std::fflush(stdout);
            *out = font;
            return 0;
        }
    }
    return kFontErrorNoSystemFont;
}

int32_t font_close(void* handle) {
    // Closing a null handle succeeds; a handle that is not open, such as one closed before, is an
    // error.
    if (handle == nullptr) {
        return 0;
    }
    std::lock_guard guard(lock);
    Font* font = Open(handle);
    if (font == nullptr) {
        return kFontErrorInvalid;
    }
    open_fonts.erase(font);
    // The face goes before the Font, because FreeType still reads from `data` until the face is
    // done.
    FT_Done_Face(font->face);
    delete font;
    return 0;
}

int32_t font_set_scale(void* handle, float w, float h) {
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    if (handle == nullptr || !(w > 0.0f) || !(h > 0.0f)) {
        return kFontErrorInvalid;
    }
    std::lock_guard guard(lock);
    Font* font = Open(handle);
    if (font == nullptr) {
        return kFontErrorInvalid;
    }
    font->scale_w = w;
    font->scale_h = h;
    return 0;
}

// Either output may be null. On a bad handle the outputs are still written, as zeros.
int32_t font_get_scale(void* handle, float* w, float* h) {
    float scale_w = 0.0f, scale_h = 0.0f;
    int32_t result = kFontErrorInvalid;
    if (handle != nullptr) {
        std::lock_guard guard(lock);
        if (Font* font = Open(handle)) {
            scale_w = font->scale_w;
            scale_h = font->scale_h;
            result = 0;
        }
    }
    if (w != nullptr) {
        *w = scale_w;
    }
    if (h != nullptr) {
        *h = scale_h;
    }
    return result;
}

int32_t font_horizontal_layout(void* handle, FontHorizontalLayout* layout) {
    if (handle == nullptr || layout == nullptr) {
        return kFontErrorInvalid;
    }
    std::lock_guard guard(lock);
    Font* font = Open(handle);
    if (font == nullptr) {
        return kFontErrorInvalid;
    }
    // The face's metrics follow the last size applied, so a scale set since then must be applied
    // before they are read.
    SizeFace(font);
    const FT_Size_Metrics& size = font->face->size->metrics;
    layout->baseline_offset = size.ascender / 64.0f;
    layout->line_advance = size.height / 64.0f;
    // The thickness is in font units, and y_scale turns it into 64ths of a pixel. At 16 pixels
    // with a 1000-unit em, 50 units give 51, or about 0.8 pixel.
    layout->decoration_extent = FT_MulFix(font->face->underline_thickness, size.y_scale) / 64.0f;
    return 0;
}

int32_t font_glyph_metrics(void* handle, uint32_t code, FontGlyphMetrics* metrics) {
    if (handle == nullptr || metrics == nullptr) {
        return kFontErrorInvalid;
    }
    std::lock_guard guard(lock);
    Font* font = Open(handle);
    if (font == nullptr) {
        return kFontErrorInvalid;
    }
    if (!LoadGlyph(font, code, false)) {
        *metrics = {};
        return kFontErrorNoGlyph;
    }
    *metrics = GlyphMetrics(font);
    return 0;
}

// Reports zero kerning for every pair, whatever the font holds.
int32_t font_stub_kerning(void*, uint32_t, uint32_t, FontKerning* kerning) {
    if (kerning != nullptr) {
        *kerning = {};
    }
    return 0;
}

// Zeroes the surface first, so the scissor starts at (0, 0) and then covers the whole surface.
// Negative sizes become 0, which leaves nothing to draw on.
void font_surface_init(FontRenderSurface* surface, void* buffer, int32_t width_byte, int32_t pixel_size_byte,
                       int32_t width, int32_t height) {
    if (surface == nullptr) {
        return;
    }
    *surface = {};
    surface->buffer = static_cast<uint8_t*>(buffer);
    surface->width_byte = width_byte;
    surface->pixel_size_byte = static_cast<int8_t>(pixel_size_byte);
    surface->width = std::max(width, 0);
    surface->height = std::max(height, 0);
    surface->sc_x1 = static_cast<uint32_t>(surface->width);
    surface->sc_y1 = static_cast<uint32_t>(surface->height);
}

int32_t font_render_glyph(void* handle, uint32_t code, FontRenderSurface* surface, float x, float y,
                          FontGlyphMetrics* metrics, FontRenderOutput* output) {
    if (handle == nullptr || surface == nullptr || metrics == nullptr || output == nullptr) {
        return kFontErrorInvalid;
    }
    std::lock_guard guard(lock);
    Font* font = Open(handle);
    if (font == nullptr) {
        return kFontErrorInvalid;
    }
    // Splits the position into a whole pixel and a fraction from 0 up to 1. Floor keeps this true
    // left of the origin: -0.25 becomes pixel -1 plus 0.75.
    const float gx = std::floor(x), gy = std::floor(y);
    if (!LoadGlyph(font, code, false)) {
        *metrics = {};
        *output = {};
        return kFontErrorNoGlyph;
    }
    *metrics = GlyphMetrics(font);
    // This load replaces the slot's contents, so the metrics had to be taken before it. If it
    // fails they are zeroed again, and the caller gets no half-filled result.
    if (!LoadGlyph(font, code, true, x - gx, y - gy)) {
        *metrics = {};
        *output = {};
        return kFontErrorNoGlyph;
    }
    const FT_GlyphSlot slot = font->face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // Runs before the copy below, so the bitmap is drawn as this call leaves it.
    if (font->prompt_font >= 0 && bitmap.buffer != nullptr) {
        kqgpu_hv_prompt_glyph(font->prompt_font, code, bitmap.buffer, static_cast<int>(bitmap.width),
                              static_cast<int>(bitmap.rows), bitmap.pitch);
    }

    // A size of zero or less counts as one byte, so `to` always moves forward.
    const int64_t p = std::max<int>(surface->pixel_size_byte, 1);
    const int64_t left = static_cast<int64_t>(gx) + slot->bitmap_left;
    // bitmap_top counts upwards from the baseline while rows count downwards: a baseline at 20 and
    // a top of 12 start the glyph on row 8.
    const int64_t top = static_cast<int64_t>(gy) - slot->bitmap_top;
    // Starts as an empty area at the glyph's position, which is what gets reported when there is
    // nothing to draw.
    int64_t x0 = left, y0 = top, x1 = left, y1 = top;
    if (bitmap.width >= 1 && bitmap.rows >= 1 && bitmap.buffer != nullptr && surface->buffer != nullptr) {
        // The scissor is the game's; the surface's own size bounds it too, so a scissor set wider
        // than the surface cannot send pixels past the game's buffer.
        x0 = std::max<int64_t>(left, surface->sc_x0);
        y0 = std::max<int64_t>(top, surface->sc_y0);
        // In 64 bits a negative position survives the comparison with the scissor. A 10-pixel
        // bitmap at left -3 covers columns 0 to 6, so x0 is 0 and x1 is 7; on a surface 5 wide, x1
        // becomes 5.
        x1 = std::min<int64_t>({left + bitmap.width, surface->sc_x1, std::max(surface->width, 0)});
        y1 = std::min<int64_t>({top + bitmap.rows, surface->sc_y1, std::max(surface->height, 0)});
        // A glyph clipped away entirely goes back to an empty area; otherwise a negative width
        // would turn into a huge unsigned one below.
        if (x1 <= x0 || y1 <= y0) {
            x0 = x1 = left;
            y0 = y1 = top;
        }
        for (int64_t row = y0; row < y1; ++row) {
            // Skips the part of the bitmap that was clipped off: with left at -3 and x0 at 0, each
            // row starts from source column 3.
            const uint8_t* from = bitmap.buffer + (row - top) * bitmap.pitch + (x0 - left);
            uint8_t* to = surface->buffer + row * int64_t{surface->width_byte} + x0 * p;
            for (int64_t column = x0; column < x1; ++column, to += p) {
                // Every byte of the pixel gets the same coverage value.
                std::memset(to, *from++, static_cast<size_t>(p));
            }
        }
    }
    ++glyphs_rendered;

    *output = {};
    // An empty area may lie at a negative position, which the unsigned fields cannot hold.
    const int64_t out_x = std::max<int64_t>(x0, 0), out_y = std::max<int64_t>(y0, 0);
    output->update_rect = {static_cast<uint32_t>(out_x), static_cast<uint32_t>(out_y),
                           static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
    if (surface->buffer != nullptr) {
        // Points to the first pixel of the reported area, not to the start of the surface.
        output->surface_image.address = surface->buffer + out_y * int64_t{surface->width_byte} + out_x * p;
    }
    output->surface_image.width_byte = static_cast<uint32_t>(surface->width_byte);
    output->surface_image.pixel_size_byte = static_cast<uint8_t>(p);
    // Uses the full position with its fraction, since the rounding in that function depends on it.
    output->image_metrics = runtime_font_image_metrics(x, y, *metrics);
    return 0;
}

// The names the guest can look up. The plain and render variants of the scale calls share one
// handler, so both work on the same stored scale.
const RuntimeExport kExports[] = {
    {"sceFontMemoryInit", runtime_nothing_needed},
    {"sceFontAttachDeviceCacheBuffer", runtime_nothing_needed},
    {"sceFontSupportExternalFonts", runtime_nothing_needed},
    {"sceFontSupportSystemFonts", runtime_nothing_needed},
    {"sceFontSelectLibraryFt", runtime_nothing_needed},
    {"sceFontSelectRendererFt", runtime_nothing_needed},
    {"sceFontBindRenderer", runtime_nothing_needed},
    {"sceFontUnbindRenderer", runtime_nothing_held},
    {"sceFontCreateLibraryWithEdition", font_create_library},
    {"sceFontCreateRendererWithEdition", font_create_renderer},
    {"sceFontDestroyLibrary", font_destroy_handle},
    {"sceFontDestroyRenderer", font_destroy_handle},
    {"sceFontOpenFontMemory", font_open_memory},
    {"sceFontOpenFontSet", font_open_set},
    {"sceFontCloseFont", font_close},
    {"sceFontSetScalePixel", font_set_scale},
    {"sceFontSetupRenderScalePixel", font_set_scale},
    {"sceFontGetScalePixel", font_get_scale},
    {"sceFontGetRenderScalePixel", font_get_scale},
    {"sceFontGetHorizontalLayout", font_horizontal_layout},
    {"sceFontGetCharGlyphMetrics", font_glyph_metrics},
    {"sceFontGetKerning", font_stub_kerning},
    {"sceFontRenderSurfaceInit", font_surface_init},
    {"sceFontRenderCharGlyphImage", font_render_glyph},
    {"sceFontRenderCharGlyphImageHorizontal", font_render_glyph},
};

} // namespace

uint64_t runtime_font_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

// Widens the glyph's box to whole pixels and gives the result relative to the pen. With x 10.25,
// bearing 1.5 and width 6, the box runs from 11.75 to 17.75 and becomes 11 to 18: width 7, bearing
// 0.75. Vertically, y grows upwards here, so the top is y plus the bearing.
FontImageMetrics runtime_font_image_metrics(float x, float y, const FontGlyphMetrics& m) {
    const float I = x + m.horizontal.bearing_x;
    const float J = I + m.width;
    const float K = y + m.horizontal.bearing_y;
    const float B = K - m.height;
    const float O = x + m.horizontal.advance;
    const float L = std::floor(I), N = std::ceil(J), M = std::ceil(K), V = std::floor(B), P = std::ceil(O);
    float Q = P;
    // The stride equals the rounded-up advance when the pen ends on a whole pixel. Otherwise the
    // box width is added: in the example above an advance of 8.5 ends at 18.75, trunc(18.75 + 7)
    // is 25, and the stride is 14.75.
    if (O != std::trunc(O)) {
        const float S = std::trunc(O + (N - J));
        Q = J >= O ? S : std::max(S, N + 1.0f);
    }
    FontImageMetrics image{};
    image.bearing_x = L - x;
    image.bearing_y = M - y;
    image.advance = P - x;
    image.stride = Q - x;
    // Clamped before the cast, because converting a negative float to unsigned is undefined.
    image.width = static_cast<uint32_t>(std::max(N - L, 0.0f));
    image.height = static_cast<uint32_t>(std::max(M - V, 0.0f));
    return image;
}
