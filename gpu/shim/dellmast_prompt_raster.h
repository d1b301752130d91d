// The small 2D raster and text layout the prompt icons are drawn with: float canvases on which
// shapes are supersampled at 4x4 points per pixel, rounded rectangles and strokes, and text in the
// one font set by SetFont (stb_truetype), shrunk until it fits a width. Each canvas belongs to its
// caller; drawing only reads the font record, so any thread may draw once SetFont has returned,
// and SetFont must not run while another thread draws.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "common/types.h"

namespace KqPromptIcons::Raster {

/// 0 to 255 each.
struct Color {
    float r, g, b, a;
};

/// Only points with x0 <= x < x1 and y0 <= y < y1 are drawn.
struct Clip {
    float x0, y0, x1, y1;
};

inline constexpr Clip kNoClip{0, 0, 1e30f, 1e30f};

/// The sample points inside a pixel, on each axis.
inline constexpr std::array<float, 4> kSamples{0.125f, 0.375f, 0.625f, 0.875f};

/// A float canvas of any size; colours accumulate pre-multiplied by coverage.
struct TqCanvas {
    int w;
    int h;
    std::vector<std::array<float, 4>> px;

    TqCanvas(int w_, int h_) : w{w_}, h{h_}, px(static_cast<size_t>(w_) * h_, std::array<float, 4>{}) {}

    void Blend(int x, int y, const Color& color, float coverage) {
        if (x < 0 || y < 0 || x >= w || y >= h || coverage <= 0) {
            return;
        }
        const float a = std::min(1.0f, coverage) * color.a / 255.0f;
        auto& p = px[static_cast<size_t>(y) * w + x];
        p[0] = p[0] * (1 - a) + color.r * a;
        p[1] = p[1] * (1 - a) + color.g * a;
        p[2] = p[2] * (1 - a) + color.b * a;
        p[3] = p[3] * (1 - a) + 255.0f * a;
    }

    /// Supersamples `inside` over rows [y0, y1) and columns [x0, x1), clipped to the canvas; the
    /// colour may depend on the row.
    template <typename Inside, typename ColorAt>
    void Fill(int x0, int y0, int x1, int y1, Inside&& inside, ColorAt&& color_at) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, w);
        y1 = std::min(y1, h);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                int count = 0;
                for (const float sy : kSamples) {
                    for (const float sx : kSamples) {
                        count += inside(x + sx, y + sy) ? 1 : 0;
                    }
                }
                if (count > 0) {
                    Blend(x, y, color_at(y), count / 16.0f);
                }
            }
        }
    }
};

/// Whether (px, py) lies inside the rectangle with corners of radius `r`.
bool InRoundRect(float px, float py, float x0, float y0, float x1, float y1, float r);
void FillRoundRect(TqCanvas& c, float x0, float y0, float x1, float y1, float r, const Color& color,
                   const Clip& clip = kNoClip);
/// Whether (px, py) lies within `width` / 2 of the segment (x0, y0)-(x1, y1).
bool InCapsule(float px, float py, float x0, float y0, float x1, float y1, float width);
/// A stroke with round ends.
void Line(TqCanvas& c, float x0, float y0, float x1, float y1, float width, const Color& color);

/// Initialises the font record from TrueType bytes (font 0), which must outlive every drawing;
/// returns and stores whether that worked. Without a ready font text draws nothing.
bool SetFont(std::span<const u8> data);
bool FontReady();
/// The code points centred on (cx, cy), at `max_px` or smaller (down to `min_px`) until they fit
/// `max_width`, drawn twice a quarter pixel apart to embolden them.
void Text(TqCanvas& c, const std::vector<u32>& cps, float cx, float cy, float max_width, float max_px, float min_px,
          const Color& color);
/// The second style's text: `size` pixels or smaller (down to 6) to fit `max_width`, three passes
/// apart, with a dark outline when `outline`.
void TqText(TqCanvas& c, const std::vector<u32>& cps, float cx, float cy, float size, float max_width,
            const Color& color, bool outline);

/// The canvas as RGBA8, rows top to bottom; pixels of alpha at most 0.5 take `empty` as colour.
std::vector<u8> FinishBytes(const TqCanvas& c, u8 empty);

} // namespace KqPromptIcons::Raster
