// A font file from the game, opened and drawn as the game would: FreeType reads the file, the
// service clips the glyphs into a surface with an arbitrary scissor, scale and position. The first
// 16 bytes choose those; the rest is the font.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime_font.h"
#include "runtime_nid.h"
#include "shim/kqgpu.h"

extern "C" int kqgpu_hv_prompt_glyph(int, uint32_t, uint8_t*, int, int, int) {
    return 0;
}

namespace {

template <typename F>
F Export(const char* symbol) {
    return reinterpret_cast<F>(runtime_font_resolve(kq::Nid(symbol).data()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) {
        return 0;
    }
    static const auto open = Export<int32_t (*)(const void*, const void*, uint32_t, const void*, void**)>("sceFontOpenFontMemory");
    static const auto close = Export<int32_t (*)(void*)>("sceFontCloseFont");
    static const auto scale = Export<int32_t (*)(void*, float, float)>("sceFontSetScalePixel");
    static const auto layout = Export<int32_t (*)(void*, FontHorizontalLayout*)>("sceFontGetHorizontalLayout");
    static const auto init = Export<void (*)(FontRenderSurface*, void*, int32_t, int32_t, int32_t, int32_t)>("sceFontRenderSurfaceInit");
    static const auto render = Export<int32_t (*)(void*, uint32_t, FontRenderSurface*, float, float, FontGlyphMetrics*, FontRenderOutput*)>("sceFontRenderCharGlyphImage");

    void* font = nullptr;
    if (open(nullptr, data + 16, static_cast<uint32_t>(size - 16), nullptr, &font) != 0) {
        return 0;
    }
    const int width = 1 + data[0] % 64, height = 1 + data[1] % 64, pixel = static_cast<int8_t>(data[2]) % 6;
    const int bytes = pixel > 1 ? pixel : 1;
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * bytes));
    FontRenderSurface surface;
    init(&surface, pixels.data(), width * bytes, pixel, width, height);
    // Scissors past the surface included.
    surface.sc_x0 = data[3] % 80;
    surface.sc_y0 = data[4] % 80;
    surface.sc_x1 = data[5] % 96;
    surface.sc_y1 = data[6] % 96;
    scale(font, 1.0f + data[7] % 96, 1.0f + data[8] % 96);
    FontHorizontalLayout line;
    layout(font, &line);
    const float x = static_cast<int8_t>(data[9]) / 2.5f, y = static_cast<int8_t>(data[10]) / 2.5f;
    for (int i = 0; i < 3; ++i) {
        const uint32_t code = 0x20 + (data[11 + i] | (i == 2 ? data[14] << 8 : 0));
        FontGlyphMetrics metrics;
        FontRenderOutput output;
        render(font, code, &surface, x + 7.0f * i, y, &metrics, &output);
    }
    close(font);
    return 0;
}
