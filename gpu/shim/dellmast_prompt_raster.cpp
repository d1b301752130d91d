/*
 * Lays out prompt text with one shared stb_truetype font and fills rounded rectangles and strokes
 * on a TqCanvas. Text and TqText let FitText choose a scale, then run TextPass several times at
 * small offsets, so the passes overlap and thicken the letters. FillRoundRect and Line only supply
 * point tests; TqCanvas::Fill samples them and blends the coverage. FinishBytes comes last and
 * turns the float canvas into RGBA8. The font record is shared by all callers, and text is skipped
 * until SetFont has succeeded.
 */
#include "shim/dellmast_prompt_raster.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

// Debian's libstb exports the implementation; only the declarations are needed here.
#include <stb_truetype.h>

namespace KqPromptIcons::Raster {

namespace {

stbtt_fontinfo g_font;
std::atomic<bool> g_font_ready{false};
std::mutex g_font_mutex;

// Adds up scaled advances plus the kerning of each neighbouring pair. TextPass moves its pen by
// the same sums, so centring on this width holds only while the two agree.
float TextWidth(const std::vector<u32>& cps, float scale) {
    float width = 0;
    for (size_t i = 0; i < cps.size(); ++i) {
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(&g_font, static_cast<int>(cps[i]), &advance, &bearing);
        width += advance * scale;
        if (i + 1 < cps.size()) {
            width += stbtt_GetCodepointKernAdvance(&g_font, static_cast<int>(cps[i]), static_cast<int>(cps[i + 1])) *
                     scale;
        }
    }
    return width;
}

/// One pass of text: glyphs from x, on the given baseline.
void TextPass(TqCanvas& c, const std::vector<u32>& cps, float x, int baseline, float scale, const Color& color) {
    for (size_t i = 0; i < cps.size(); ++i) {
        const int cp = static_cast<int>(cps[i]);
        // The whole part picks the canvas column and the fraction goes to stb as a subpixel shift:
        // x = 10.75 gives column 10 and shift 0.75. Floor keeps the shift positive left of zero
        // too, so -0.25 gives column -1 and 0.75.
        const float fx = std::floor(x);
        int w = 0, h = 0, xoff = 0, yoff = 0;
        unsigned char* bitmap =
            stbtt_GetCodepointBitmapSubpixel(&g_font, scale, scale, x - fx, 0.0f, cp, &w, &h, &xoff, &yoff);
        // A glyph with no outline, such as a space, has no bitmap, but the pen still advances
        // below.
        if (bitmap) {
            for (int row = 0; row < h; ++row) {
                for (int col = 0; col < w; ++col) {
                    c.Blend(static_cast<int>(fx) + xoff + col, baseline + yoff + row, color,
                            bitmap[row * w + col] / 255.0f);
                }
            }
            stbtt_FreeBitmap(bitmap, nullptr);
        }
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(&g_font, cp, &advance, &bearing);
        x += advance * scale;
        if (i + 1 < cps.size()) {
            x += stbtt_GetCodepointKernAdvance(&g_font, cp, static_cast<int>(cps[i + 1])) * scale;
        }
    }
}

struct TextFit {
    float scale;
    float width;
    int ascent;
};

// The pixel size spans ascent to descent, and descent is normally negative: 1500 and -500 at 20 px
// give a scale of 0.01. The size drops in half-pixel steps and the loop ends at min_px even if the
// text is still too wide, so the returned width can exceed max_width. Ascent stays in font units;
// callers multiply it by scale.
TextFit FitText(const std::vector<u32>& cps, float max_width, float max_px, float min_px) {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&g_font, &ascent, &descent, &gap);
    float px = max_px;
    float scale = px / static_cast<float>(ascent - descent);
    float width = TextWidth(cps, scale);
    while (px > min_px && width > max_width) {
        px -= 0.5f;
        scale = px / static_cast<float>(ascent - descent);
        width = TextWidth(cps, scale);
    }
    return {scale, width, ascent};
}

} // namespace

bool InRoundRect(float px, float py, float x0, float y0, float x1, float y1, float r) {
    if (px < x0 || px >= x1 || py < y0 || py >= y1) {
        return false;
    }
    // Clamping finds the nearest point of the rectangle shrunk by r, so only corner samples can
    // fail the distance test. In a 10x10 box with r = 2, (1, 1) is measured from (2, 2): 2 <= 4,
    // inside.
    const float cx = std::min(std::max(px, x0 + r), x1 - r);
    const float cy = std::min(std::max(py, y0 + r), y1 - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

void FillRoundRect(TqCanvas& c, float x0, float y0, float x1, float y1, float r, const Color& color,
                   const Clip& clip) {
    c.Fill(
        static_cast<int>(std::trunc(x0)), static_cast<int>(std::trunc(y0)), static_cast<int>(std::ceil(x1)),
        static_cast<int>(std::ceil(y1)),
        [&](float px, float py) {
            return px >= clip.x0 && px < clip.x1 && py >= clip.y0 && py < clip.y1 &&
                   InRoundRect(px, py, x0, y0, x1, y1, r);
        },
        [&](int) { return color; });
}

bool InCapsule(float px, float py, float x0, float y0, float x1, float y1, float width) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float len2 = dx * dx + dy * dy;
    // t is the nearest place along the segment, held to its ends, which makes the caps round. A
    // zero-length segment would divide by zero, so t = 0 turns it into a dot.
    const float t = len2 == 0 ? 0.0f : std::clamp(((px - x0) * dx + (py - y0) * dy) / len2, 0.0f, 1.0f);
    const float ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
    return ex * ex + ey * ey <= width * width / 4;
}

void Line(TqCanvas& c, float x0, float y0, float x1, float y1, float width, const Color& color) {
    c.Fill(
        0, 0, c.w, c.h, [&](float px, float py) { return InCapsule(px, py, x0, y0, x1, y1, width); },
        [&](int) { return color; });
}

bool SetFont(std::span<const u8> data) {
    const std::scoped_lock lock{g_font_mutex};
    // The flag drops before the record is rewritten, so text calls that start meanwhile draw
    // nothing. Data that is refused leaves it down, and the former font is gone as well.
    g_font_ready.store(false, std::memory_order_release);
    if (data.empty()) {
        return false;
    }
    const int offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
    const bool ok = offset >= 0 && static_cast<size_t>(offset) < data.size() &&
                    stbtt_InitFont(&g_font, data.data(), offset) != 0;
    g_font_ready.store(ok, std::memory_order_release);
    return ok;
}

bool FontReady() {
    return g_font_ready.load(std::memory_order_acquire);
}

void Text(TqCanvas& c, const std::vector<u32>& cps, float cx, float cy, float max_width, float max_px, float min_px,
          const Color& color) {
    if (!FontReady() || cps.empty()) {
        return;
    }
    const TextFit fit = FitText(cps, max_width, max_px, min_px);
    // The baseline sits below cy by half of 0.73 of the scaled ascent: with 20 px of ascent and cy
    // = 30 that is 37.3, rounded to row 37.
    const int baseline = static_cast<int>(std::lround(cy + fit.ascent * fit.scale * 0.73f * 0.5f));
    for (const float shift : {-0.25f, 0.25f}) {
        TextPass(c, cps, shift + cx - fit.width / 2, baseline, fit.scale, color);
    }
}

void TqText(TqCanvas& c, const std::vector<u32>& cps, float cx, float cy, float size, float max_width,
            const Color& color, bool outline) {
    if (!FontReady() || cps.empty()) {
        return;
    }
    const TextFit fit = FitText(cps, max_width, size, 6.0f);
    const float rise = fit.ascent * fit.scale * 0.73f * 0.5f;
    // Horizontal shifts keep their fraction through TextPass, but vertical ones are rounded into
    // the whole-pixel baseline.
    const auto pass = [&](float dx, float dy, const Color& col) {
        TextPass(c, cps, dx + cx - fit.width / 2, static_cast<int>(std::lround(cy + dy + rise)), fit.scale, col);
    };
    if (outline) {
        constexpr Color kOutline{20, 20, 20, 200};
        // The outline goes down first so the fill covers its middle. Diagonal steps of 0.84 each
        // way lie about 1.19 from the centre, close to the 1.2 of the straight ones.
        constexpr std::array<std::pair<float, float>, 8> kOffsets{{{-1.2f, 0},
                                                                    {0, -1.2f},
                                                                    {-0.84f, -0.84f},
                                                                    {-0.84f, 0.84f},
                                                                    {1.2f, 0},
                                                                    {0, 1.2f},
                                                                    {0.84f, 0.84f},
                                                                    {0.84f, -0.84f}}};
        for (const auto& [dx, dy] : kOffsets) {
            pass(dx, dy, kOutline);
        }
    }
    for (const float dx : {-0.35f, 0.0f, 0.35f}) {
        pass(dx, 0, color);
    }
}

std::vector<u8> FinishBytes(const TqCanvas& c, u8 empty) {
    std::vector<u8> out(c.px.size() * 4);
    for (size_t i = 0; i < c.px.size(); ++i) {
        const auto& p = c.px[i];
        const float a = p[3];
        for (int ch = 0; ch < 3; ++ch) {
            // Colour was accumulated times coverage, so it is divided by alpha again: 200 at half
            // coverage is stored as 100 with alpha 127.5, and 100 * 255 / 127.5 gives back 200.
            // The threshold also keeps a zero alpha out of the division.
            out[i * 4 + ch] = a > 0.5f ? static_cast<u8>(std::clamp(std::lround(p[ch] * 255.0f / a), 0L, 255L)) : empty;
        }
        out[i * 4 + 3] = static_cast<u8>(std::clamp(std::lround(a), 0L, 255L));
    }
    return out;
}

} // namespace KqPromptIcons::Raster
