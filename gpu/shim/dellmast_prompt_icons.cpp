/*
 * Draws button prompt pictures and writes them in the layouts the game's textures use. Draw paints
 * keyboard and mouse words and DrawPad paints pad buttons, both on a 32x32 canvas that Finish
 * turns into Pixels; Encode and RenderIconArea then compress those into 16-byte blocks of 4x4
 * pixels. DrawTq paints a second set of styles at the sizes in TqTextures, and EncodeTq packs
 * them. For the Halvar textures and glyphs, SourceArt picks one of these pictures, which
 * RenderHalvarTexture scales into a copy of the original texture and DrawHalvarGlyph reduces to
 * coverage bytes. The tables are positional, so their order has to follow the enums that index
 * them.
 */
#include "shim/dellmast_prompt_icons.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "shim/dellmast_prompt_raster.h"

// Two symbols bound the font's bytes; the second serves only as an end address, from which
// BuiltInFont derives the size.
extern "C" const unsigned char kq_font_ttf[];
extern "C" const unsigned char kq_font_ttf_end[];

namespace KqPromptIcons {

// Sized by Count, the value that also stands for "no icon" in GlyphIcon. Entries are positional,
// so an added icon needs its entry at the same place here and in PlayStationHash.
const std::array<const char*, Count> Names{
    "KG_Cancel", "KG_L1", "KG_L2", "KG_L3", "KG_LS", "KG_L_D", "KG_L_LR", "KG_L_U", "KG_L_UD", "KG_L_UDLR",
    "KG_OK", "KG_R1", "KG_R2", "KG_R3", "KG_RS", "KG_R_L", "KG_R_U", "KG_Start", "KG_TP_L", "KG_TP_R",
};

const std::array<u64, Count> PlayStationHash{
    0x681cd54bf1ebfaea, 0xc2e52c29caf88e58, 0xa865b38e932d16bb, 0x22fb8049bd638e46, 0x67620ed3bf36878a,
    0x29ad9450b1d02186, 0x8e97d270d7b066cf, 0xe11b417f55904354, 0xde3b2100c5c414b1, 0x3dd2dbcbb8432b36,
    0xc42aa25bf0baffed, 0xb3e95215d4a042ad, 0xc80ea56ca1f84870, 0x568eba23a284c2a8, 0x0c1d8189222d57a6,
    0xd8b19c9041c32644, 0x18ba522de454258d, 0xbbf2bc267e780389, 0xe6e94727c7bcf1bb, 0xdae39773f2aadd03,
};

// The three HUD arrays are parallel: entry i gives the place, the icon and the hash of the same
// prompt. Both sides of a 28x32 area are multiples of 4, so RenderIconArea covers it completely
// with 7 x 8 blocks, 896 bytes.
const std::array<Area, HudCount> HudAreas{Area{660, 120, 28, 32}, Area{692, 120, 28, 32}, Area{724, 120, 28, 32}};
const std::array<Icon, HudCount> HudIcon{OK, Cancel, L3};
const std::array<u64, HudCount> HudPlayStationHash{0xf5681001af8a6d1f, 0xd5d7e8ebf85a63f6, 0x75f17fcc6aff2036};

// Rows 24 and 26 repeat row 19 (same hash): recognition always stops at row 19.
const std::array<HalvarTexture, 40> HalvarTextures{{
    {64, 64, 32, 16384, 0x61dfcdf8396f25dd, OK, {15, 15, 34, 33}, 0, false},
    {64, 64, 32, 16384, 0x1205a7fbe54e576d, Cancel, {15, 15, 34, 33}, 0, false},
    {128, 128, 32, 65536, 0x81a097d27bdb6164, OK, {32, 34, 71, 70}, 0, false},
    {64, 64, 32, 16384, 0x1ede248e7f286c70, OK, {16, 17, 33, 33}, 0, false},
    {128, 128, 32, 65536, 0xb2528df42311748f, Cancel, {32, 34, 71, 70}, 0, false},
    {64, 64, 32, 16384, 0x4698026bace5d1fd, Cancel, {14, 15, 37, 37}, 0, false},
    {128, 128, 32, 65536, 0x66562f422da45cd7, R_L, {32, 34, 71, 70}, 0, false},
    {64, 64, 32, 16384, 0x5ff78eac88ca3674, R_L, {14, 15, 37, 37}, 0, false},
    {128, 128, 32, 65536, 0x89555ce1fce1edeb, R_U, {32, 34, 71, 70}, 0, false},
    {64, 64, 32, 16384, 0x84e5b7916791b08a, R_U, {14, 15, 37, 37}, 0, false},
    {128, 128, 32, 65536, 0xd437a22458c9fdbc, R1, {20, 38, 95, 60}, 0, false},
    {64, 64, 32, 16384, 0xf40947bf4fc727d3, R1, {12, 20, 44, 26}, 0, false},
    {128, 128, 32, 65536, 0x38310dfb747af57c, R2, {29, 34, 79, 75}, 0, false},
    {64, 64, 32, 16384, 0x2a1994bb5bdf19dd, R2, {15, 17, 38, 36}, 0, false},
    {128, 128, 32, 65536, 0x5b322145c440fec3, L1, {18, 38, 94, 60}, 0, false},
    {64, 64, 32, 16384, 0xbe3210a3239cb857, L1, {10, 19, 44, 26}, 0, false},
    {128, 128, 32, 65536, 0x5d223fa6c9f83dd5, L2, {25, 34, 79, 75}, 0, false},
    {64, 64, 32, 16384, 0xd76a9bd687cc78cc, L2, {13, 17, 38, 36}, 0, false},
    {128, 128, 32, 65536, 0x61e6df9846fe5420, TP_L, {24, 38, 89, 64}, 0, false},
    {64, 64, 32, 16384, 0x705ab7ad2675c7ac, TP_L, {10, 16, 46, 35}, 0, false},
    {192, 128, 128, 24576, 0x780a46a68a9b82a5, Start, {30, 38, 140, 63}, 0, false},
    {128, 128, 32, 65536, 0xab3ca440a5c8e3f5, L3, {30, 26, 75, 84}, 0, false},
    {128, 128, 32, 65536, 0x3e8a53ea818a5c77, R3, {30, 26, 75, 84}, 0, false},
    {128, 128, 32, 65536, 0xc79c1a428a15f28a, TP_L, {20, 38, 93, 66}, -1, false},
    {64, 64, 32, 16384, 0x705ab7ad2675c7ac, TP_L, {10, 16, 46, 35}, 0, false},
    {128, 128, 32, 65536, 0xe66eb5699c4b7ecb, TP_L, {24, 38, 90, 66}, 1, false},
    {64, 64, 32, 16384, 0x705ab7ad2675c7ac, TP_L, {10, 16, 46, 35}, 0, false},
    {192, 128, 128, 24576, 0xcc208f17dccaa20f, TP_L, {40, 38, 119, 64}, 0, false},
    {128, 128, 32, 65536, 0x127f0353e961a1de, OK, {21, 24, 85, 86}, 0, false},
    {128, 128, 32, 65536, 0x069eaff0fb1bf984, Cancel, {21, 24, 85, 86}, 0, false},
    {128, 128, 32, 65536, 0xd8b1ee5093901b3e, R_L, {21, 24, 85, 86}, 0, false},
    {128, 128, 32, 65536, 0xb2a34c859a29d6e7, R_U, {21, 24, 85, 86}, 0, false},
    {128, 128, 32, 65536, 0x1a834c1c97dd7926, R1, {26, 37, 84, 60}, 0, false},
    {128, 128, 32, 65536, 0xfb511e45b0431372, L1, {22, 37, 84, 60}, 0, false},
    {128, 128, 32, 65536, 0xf1e4c8fef9f58e46, R_U, {0, 0, 128, 128}, 0, false},
    {128, 128, 32, 65536, 0x0a0b81ae7e857ef5, OK, {0, 0, 128, 128}, 0, false},
    {128, 128, 32, 65536, 0x6186c03860b8b539, Cancel, {0, 0, 128, 128}, 0, false},
    {128, 128, 32, 65536, 0x14e093cefc0ed068, R_L, {0, 0, 128, 128}, 0, false},
    {128, 64, 32, 32768, 0x072e7e7f9ea3c0d2, L1, {41, 13, 42, 33}, 0, true},
    {128, 64, 32, 32768, 0x9a1f209954877296, R1, {41, 13, 42, 33}, 0, true},
}};

// Indexed by TqIcon. DrawTq takes its canvas size from here and TqBytes and EncodeTq derive the
// tile layout from it, so a changed size alters both the drawing and the number of bytes produced.
const std::array<TqTexture, TqCount> TqTextures{{
    {48, 48, 0x872a38568cb133aa},
    {48, 48, 0x94c0f879fb7256f0},
    {48, 48, 0x10a1daf3d6d40845},
    {48, 48, 0x873e231359caf350},
    {96, 64, 0xee97006c63c8f8fa},
    {96, 64, 0xc56ebd9687793251},
    {96, 64, 0x2f29adad6ad4619b},
    {96, 64, 0x67231b610e560314},
    {48, 48, 0x5119d6588cf11699},
    {48, 48, 0xef6600478effaec3},
    {64, 48, 0x5b2c8585b107cfd7},
    {64, 32, 0xd183c56f7bccc398},
}};

namespace {

// ---------------------------------------------------------------------------------------------
// Canvases

using Raster::Clip;
using Raster::Color;
using Raster::FillRoundRect;
using Raster::FinishBytes;
using Raster::InRoundRect;
using Raster::kSamples;
using Raster::Line;
using Raster::TqCanvas;

constexpr Color kRim{30, 30, 30, 255};
constexpr Color kPlate{46, 46, 46, 255};
// The strongest channel, 195, is well above the cutoff of 96 in Light while kPlate's 46 is below
// it. That gap is what lets RenderHalvarTexture lift a symbol off its plate, so new colours have
// to keep to their side of it.
constexpr Color kGlyph{195, 161, 113, 255};
constexpr Color kXboxA{96, 168, 58, 255};
constexpr Color kXboxB{206, 54, 48, 255};
constexpr Color kXboxX{48, 112, 208, 255};
constexpr Color kXboxY{222, 176, 38, 255};
constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kInk{34, 34, 38, 255};

void Text(TqCanvas& c, std::string_view text, float cx, float cy, float max_width, float max_px, float min_px,
          const Color& color) {
    // Raster works on code points, so the UTF-8 text is decoded here first; arrows and dashes in
    // the labels take several bytes each.
    Raster::Text(c, Codepoints(text), cx, cy, max_width, max_px, min_px, color);
}

void TqText(TqCanvas& c, std::string_view text, float cx, float cy, float size, float max_width, const Color& color,
            bool outline) {
    Raster::TqText(c, Codepoints(text), cx, cy, size, max_width, color, outline);
}

/// The 32x32 canvas of the keyboard and pad icons.
struct Canvas : TqCanvas {
    // Fixing the size in the type lets Finish copy a whole Pixels without checking dimensions.
    Canvas() : TqCanvas(Size, Size) {}
};

Pixels Finish(const Canvas& c) {
    const std::vector<u8> bytes = FinishBytes(c, 46);
    // The number of bytes copied comes from Pixels, not from the canvas, which is why the
    // parameter is a Canvas and not a TqCanvas of any size.
    Pixels out;
    std::memcpy(out.data(), bytes.data(), out.size());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Keyboard and mouse icons

bool IsMouse(std::string_view input) {
    // Matching "button" anywhere covers leftbutton and sidebuttonback alike, and also a combined
    // word such as "lctrl+leftbutton". No key name in KeyLabel's table contains it.
    return input == "mouse" || input.find("button") != std::string_view::npos || input.starts_with("mousewheel");
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

/// The part of a word after its last '+', and the parts before it.
std::pair<std::string_view, std::vector<std::string_view>> SplitPlus(std::string_view word) {
    // For "lctrl+lshift+a" the result is "a" with the modifiers "lctrl" and "lshift". The views
    // point into `word`, so the string behind it must outlive the result.
    const size_t last = word.rfind('+');
    if (last == std::string_view::npos) {
        return {word, {}};
    }
    std::vector<std::string_view> modifiers;
    std::string_view rest = word.substr(0, last);
    while (true) {
        const size_t plus = rest.find('+');
        // When no further '+' is found, substr with npos takes all that is left, so the last
        // modifier is stored before the loop ends.
        modifiers.push_back(rest.substr(0, plus));
        if (plus == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(plus + 1);
    }
    return {word.substr(last + 1), std::move(modifiers)};
}

// Draws the mouse from `top` down to y 28, so a larger `top` gives a shorter body and leaves room
// above for modifier text. The buttons take the upper 42 percent: with top 4.5 the split lies at
// 4.5 + 23.5 * 0.42, about 14.4.
void Mouse(Canvas& c, std::string_view input, float top) {
    const float split = top + (28 - top) * 0.42f;
    // The larger shape goes down first and the plate covers all but 1.4 pixels of it, which remain
    // as the outline.
    FillRoundRect(c, 8.6f, top - 1.4f, 23.4f, 29.4f, 7.4f, kGlyph);
    FillRoundRect(c, 10, top, 22, 28, 6, kPlate);
    if (input == "leftbutton") {
        // The full body is filled again but clipped to one button, so the lit area keeps the
        // body's rounded corner. The separating lines are drawn afterwards and stay visible at its
        // edges.
        FillRoundRect(c, 10, top, 22, 28, 6, kGlyph, Clip{10, top, 16, split});
    } else if (input == "rightbutton") {
        FillRoundRect(c, 10, top, 22, 28, 6, kGlyph, Clip{16, top, 22, split});
    }
    Line(c, 16, top, 16, split, 1.3f, kGlyph);
    Line(c, 10, split, 22, split, 1.3f, kGlyph);
    const bool wheel_lit = input == "middlebutton" || input.starts_with("mousewheel");
    FillRoundRect(c, 14.4f, top + 2.5f, 17.6f, split - 1.5f, 1.5f, wheel_lit ? kGlyph : kRim);
    if (input == "mousewheelup") {
        // The arrow is placed at x 27, to the right of the body, whose outline ends at 23.4.
        Text(c, "\u25B2", 27, (top + split) / 2, 8, 7, 5, kGlyph);
    } else if (input == "mousewheeldown") {
        Text(c, "\u25BC", 27, (top + split) / 2, 8, 7, 5, kGlyph);
    } else if (input == "sidebuttonback") {
        Text(c, "4", 16, (split + 28) / 2 + 1, 8, 9, 6, kGlyph);
    } else if (input == "sidebuttonforward") {
        Text(c, "5", 16, (split + 28) / 2 + 1, 8, 9, 6, kGlyph);
    }
}

void DiscPlate(Canvas& c) {
    // A 30-pixel square with corner radius 15 is a full circle; the second one, a pixel smaller on
    // each side, leaves the rim showing.
    FillRoundRect(c, 1, 1, 31, 31, 15, kRim);
    FillRoundRect(c, 2, 2, 30, 30, 14, kPlate);
}

void Face(Canvas& c, const char* letter, const Color& color) {
    DiscPlate(c);
    Text(c, letter, 16, 16, 20, 19, 12, color);
}

void Shoulder(Canvas& c, const char* name) {
    FillRoundRect(c, 1, 5, 31, 28, 5, kRim);
    FillRoundRect(c, 2, 6, 30, 27, 4, kPlate);
    Text(c, name, 16, 16.5f, 26, 19, 9, kGlyph);
}

// ---------------------------------------------------------------------------------------------
// Second style

float Gradient(float top, float bottom, int row, float y0, float y1) {
    // Measures at the centre of the pixel row and holds the end colours outside y0..y1. The
    // minimum of 1 keeps a flat shape from dividing by zero. From 100 to 200 over rows 0 to 10,
    // row 4 gives t = 0.45 and the value 145.
    const float t = std::clamp((row + 0.5f - y0) / std::max(y1 - y0, 1.0f), 0.0f, 1.0f);
    return top + (bottom - top) * t;
}

struct Rgb {
    float r, g, b;
};

Color GradientColor(const Rgb& top, const Rgb& bottom, int row, float y0, float y1) {
    return {Gradient(top.r, bottom.r, row, y0, y1), Gradient(top.g, bottom.g, row, y0, y1),
            Gradient(top.b, bottom.b, row, y0, y1), 255};
}

void Disc(TqCanvas& c, float cx, float cy, float r, const Rgb& top, const Rgb& bottom) {
    c.Fill(
        static_cast<int>(std::floor(cx - r)), static_cast<int>(std::floor(cy - r)),
        static_cast<int>(std::ceil(cx + r)) + 1, static_cast<int>(std::ceil(cy + r)) + 1,
        [&](float px, float py) { return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r; },
        [&](int row) { return GradientColor(top, bottom, row, cy - r, cy + r); });
}

void Rounded(TqCanvas& c, float x0, float y0, float x1, float y1, float r_top, float r_bottom, const Rgb& top,
             const Rgb& bottom) {
    // Each half uses its own corner radius. While neither radius exceeds half the height, both
    // outlines have straight sides at the middle, so the change of radius leaves no step there.
    const float mid = (y0 + y1) / 2;
    c.Fill(
        static_cast<int>(std::trunc(x0)), static_cast<int>(std::trunc(y0)), static_cast<int>(std::ceil(x1)),
        static_cast<int>(std::ceil(y1)),
        [&](float px, float py) { return InRoundRect(px, py, x0, y0, x1, y1, py < mid ? r_top : r_bottom); },
        [&](int row) { return GradientColor(top, bottom, row, y0, y1); });
}

void Ring(TqCanvas& c, float cx, float cy, float r, float width, const Color& color) {
    c.Fill(
        0, 0, c.w, c.h,
        [&](float px, float py) {
            // Keeps the points whose distance from the centre is within half the width of r, so
            // the band grows equally inwards and outwards.
            return std::abs(std::sqrt((px - cx) * (px - cx) + (py - cy) * (py - cy)) - r) <= width / 2;
        },
        [&](int) { return color; });
}

void Segment(TqCanvas& c, float x0, float y0, float x1, float y1, float width, const Color& color) {
    Line(c, x0, y0, x1, y1, width, color);
}

constexpr Rgb kKeyRimTop{70, 70, 74}, kKeyRimBottom{40, 40, 44};
constexpr Rgb kKeyFaceTop{238, 238, 240}, kKeyFaceBottom{168, 170, 176};
constexpr Rgb kGreyTop{92, 92, 98}, kGreyBottom{54, 54, 60};
constexpr Rgb kDarkTop{40, 40, 44}, kDarkBottom{20, 20, 22};
constexpr Rgb kBlackTop{28, 28, 30}, kBlackBottom{12, 12, 14};

// Top and bottom colours of the four faces, in the same order as kLetters and the cases in
// DrawFace. The top colour also serves as the letter colour in the TqXboxOne style.
constexpr std::array<std::pair<Rgb, Rgb>, 4> kFaces{{
    {{120, 200, 60}, {40, 120, 20}},
    {{236, 74, 60}, {150, 20, 16}},
    {{70, 140, 236}, {16, 64, 160}},
    {{250, 206, 60}, {196, 132, 8}},
}};
constexpr std::array<const char*, 4> kLetters{"A", "B", "X", "Y"};
// Bumpers come first and triggers second, because DrawShoulder treats indexes below 2 as bumpers.
// kPsNames has to keep the same order.
constexpr std::array<const char*, 4> kXboxNames{"LB", "RB", "LT", "RT"};
constexpr std::array<const char*, 4> kPsNames{"L1", "R1", "L2", "R2"};

void GreyDisc(TqCanvas& c, float w, float h) {
    // The radius follows the width alone, so the disc fits only where the height is about the
    // same, as on the 48x48 face and stick textures.
    Disc(c, w / 2, h / 2, 0.46f * w, kGreyTop, kGreyBottom);
    Disc(c, w / 2, h / 2, 0.46f * w - 1.8f, kDarkTop, kDarkBottom);
}

// Draws one of three looks: a coloured glossy disc with a white letter, a grey disc with a
// coloured letter, or a grey disc with a line symbol. `face` indexes kFaces and kLetters without a
// check, so it must be 0 to 3.
void DrawFace(TqCanvas& c, int face, TqStyle style) {
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    const Color light{kFaces[face].first.r, kFaces[face].first.g, kFaces[face].first.b, 255};
    if (style == TqXbox360) {
        const float r = 0.46f * w;
        Disc(c, w / 2, h / 2, r, kBlackTop, kBlackBottom);
        Disc(c, w / 2, h / 2, r - 2.2f, kFaces[face].first, kFaces[face].second);
        // A flattened ellipse in the upper half forms the gloss. On a 48-pixel canvas r is about
        // 22.1, so the ellipse is centred near y 14.7 with half axes of about 15.9 and 10.2.
        const float ex = w / 2, ey = h / 2 - 0.42f * r, ax = 0.72f * r, ay = 0.46f * r;
        c.Fill(
            static_cast<int>(std::floor(ex - ax)), static_cast<int>(std::floor(ey - ay)),
            static_cast<int>(std::ceil(ex + ax)) + 1, static_cast<int>(std::ceil(ey + ay)) + 1,
            [&](float px, float py) {
                const float dx = (px - ex) / ax, dy = (py - ey) / ay;
                return dx * dx + dy * dy <= 1;
            },
            [&](int row) {
                // The gloss fades from alpha 120 at the top of the disc to 10 at its centre. With
                // w = 48, row 13 gives t of about 0.52 and an alpha near 62. The letter is drawn
                // after it and so is not veiled.
                const float t = std::clamp((row + 0.5f - (h / 2 - r)) / std::max(r, 1.0f), 0.0f, 1.0f);
                return Color{255, 255, 255, 120 - 110 * t};
            });
        TqText(c, kLetters[face], w / 2, h / 2 + 0.5f, 0.56f * h, 0.6f * w, kWhite, false);
        return;
    }
    GreyDisc(c, w, h);
    if (style == TqXboxOne) {
        TqText(c, kLetters[face], w / 2, h / 2 + 0.5f, 0.56f * h, 0.6f * w, light, false);
        return;
    }
    constexpr Color kSymbol{232, 232, 236, 255};
    // Symbol measurements are in 48ths of the width, so they scale with the texture.
    const float u = w / 48, lw = 3.4f * u, cx = w / 2, cy = h / 2;
    switch (face) {
    case 0: // cross
        Segment(c, cx - 9 * u, cy - 9 * u, cx + 9 * u, cy + 9 * u, lw, kSymbol);
        Segment(c, cx + 9 * u, cy - 9 * u, cx - 9 * u, cy + 9 * u, lw, kSymbol);
        break;
    case 1: // circle
        Ring(c, cx, cy, 9.5f * u, lw, kSymbol);
        break;
    case 2: // square
        Segment(c, cx - 9 * u, cy - 9 * u, cx + 9 * u, cy - 9 * u, lw, kSymbol);
        Segment(c, cx + 9 * u, cy - 9 * u, cx + 9 * u, cy + 9 * u, lw, kSymbol);
        Segment(c, cx + 9 * u, cy + 9 * u, cx - 9 * u, cy + 9 * u, lw, kSymbol);
        Segment(c, cx - 9 * u, cy + 9 * u, cx - 9 * u, cy - 9 * u, lw, kSymbol);
        break;
    default: { // triangle
        // The base is 21 units wide and the height 18, which is close to equilateral. The tip
        // reaches further from the centre than the base does, to balance the shape by eye around
        // cy.
        const std::array<std::pair<float, float>, 3> p{
            {{cx, cy - 10.5f * u}, {cx + 10.5f * u, cy + 7.5f * u}, {cx - 10.5f * u, cy + 7.5f * u}}};
        for (int i = 0; i < 3; ++i) {
            // The modulo joins the last corner back to the first and closes the outline.
            Segment(c, p[i].first, p[i].second, p[(i + 1) % 3].first, p[(i + 1) % 3].second, lw, kSymbol);
        }
        break;
    }
    }
}

// Draws bumpers (0 and 1) as low bars with even corners and triggers (2 and 3) as taller shapes
// with a round top and a nearly square bottom. On a 96x64 texture a bumper spans y 14 to 50 with
// radius 13.7, and a trigger y 6 to 58 with a top radius of 23.4 and a bottom radius of 5.
void DrawShoulder(TqCanvas& c, int which, TqStyle style) {
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    const bool bumper = which < 2;
    const float y0 = bumper ? 14.0f : 6.0f, y1 = h - y0;
    const float r_top = bumper ? 0.38f * (y1 - y0) : 0.45f * (y1 - y0);
    const float r_bottom = bumper ? r_top : 5.0f;
    const float cy = (y0 + y1) / 2 + 1, size = 0.62f * (y1 - y0), max_width = 0.8f * (w - 12);
    if (style == TqXbox360) {
        Rounded(c, 6, y0, w - 6, y1, r_top, r_bottom, kKeyRimTop, kKeyRimBottom);
        // The inner shape's radii shrink by the same 2 pixels as its sides, which keeps the rim
        // equally wide around the corners.
        Rounded(c, 8, y0 + 2, w - 8, y1 - 2, r_top - 2, r_bottom - 2, kKeyFaceTop, kKeyFaceBottom);
        TqText(c, kXboxNames[which], w / 2, cy, size, max_width, kInk, false);
        return;
    }
    Rounded(c, 6, y0, w - 6, y1, r_top, r_bottom, kGreyTop, kGreyBottom);
    Rounded(c, 7.8f, y0 + 1.8f, w - 7.8f, y1 - 1.8f, r_top - 1.8f, r_bottom - 1.8f, kDarkTop, kDarkBottom);
    TqText(c, style == TqPs5 ? kPsNames[which] : kXboxNames[which], w / 2, cy, size, max_width, kWhite, false);
}

void DrawStick(TqCanvas& c, bool right, TqStyle style) {
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    if (style == TqXbox360) {
        const float r = 0.46f * w;
        Disc(c, w / 2, h / 2, r, kBlackTop, kBlackBottom);
        Disc(c, w / 2, h / 2, r - 2.2f, {98, 98, 104}, {52, 52, 56});
        // The innermost disc runs from dark to light, against the direction of the two around it,
        // so the stick's top looks hollow.
        Disc(c, w / 2, h / 2, r - 6.5f, {58, 58, 62}, {78, 78, 84});
        TqText(c, right ? "RS" : "LS", w / 2, h / 2 + 0.5f, 0.38f * h, 1.5f * r, kWhite, true);
        return;
    }
    GreyDisc(c, w, h);
    Ring(c, w / 2, h / 2, 0.3f * w, 1.6f, {110, 110, 116, 255});
    const char* name = style == TqPs5 ? (right ? "R3" : "L3") : (right ? "RS" : "LS");
    TqText(c, name, w / 2, h / 2 + 0.5f, 0.36f * h, 0.5f * w, kWhite, false);
}

// Fits the shape to the texture's height, since the two remaining TqTextures entries differ in it.
// In the TqXbox360 style, 48 rows give a bar 26 high, while 32 rows give min(26, 24) = 24 starting
// at y 4.
void DrawTouchpad(TqCanvas& c, TqStyle style) {
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    if (style == TqXbox360) {
        const float d = std::min(26.0f, h - 8), y0 = (h - d) / 2;
        Rounded(c, 3, y0, w - 3, y0 + d, d / 2, d / 2, kKeyRimTop, kKeyRimBottom);
        Rounded(c, 5, y0 + 2, w - 5, y0 + d - 2, d / 2 - 2, d / 2 - 2, kKeyFaceTop, kKeyFaceBottom);
        TqText(c, "BACK", w / 2, h / 2 + 0.5f, 0.58f * d, 0.78f * (w - 6), kInk, false);
        return;
    }
    if (style == TqXboxOne) {
        // The disc is measured by the shorter side and the symbol in 32nds of its diameter: at
        // 64x48, s is about 44.2 and u about 1.38.
        const float s = 0.92f * std::min(w, h), u = s / 32, cx = w / 2, cy = h / 2;
        Disc(c, cx, cy, s / 2, kGreyTop, kGreyBottom);
        Disc(c, cx, cy, s / 2 - 1.8f, kDarkTop, kDarkBottom);
        constexpr Rgb kWhiteRgb{255, 255, 255}, kHole{40, 40, 44};
        Rounded(c, cx - 4 * u, cy - 7 * u, cx + 7 * u, cy + 2 * u, 1.2f * u, 1.2f * u, kWhiteRgb, kWhiteRgb);
        Rounded(c, cx - 2.4f * u, cy - 5.4f * u, cx + 5.4f * u, cy + 0.4f * u, 0.5f * u, 0.5f * u, kHole, kHole);
        // The front window is drawn after the back one is finished, so it covers the corner where
        // they overlap. Each window is a white shape with a smaller dark one laid in it.
        Rounded(c, cx - 7 * u, cy - 2 * u, cx + 4 * u, cy + 7 * u, 1.2f * u, 1.2f * u, kWhiteRgb, kWhiteRgb);
        Rounded(c, cx - 5.4f * u, cy - 0.4f * u, cx + 2.4f * u, cy + 5.4f * u, 0.5f * u, 0.5f * u, kHole, kHole);
        return;
    }
    const float d = std::min(30.0f, h - 8), y0 = (h - d) / 2;
    Rounded(c, 4, y0, w - 4, y0 + d, 5, 0.45f * d, {232, 232, 236}, {200, 200, 206});
    Rounded(c, 6.4f, y0 + 2.4f, w - 6.4f, y0 + d - 2.4f, 3, 0.45f * d - 2.4f, {44, 44, 48}, {24, 24, 26});
}

// ---------------------------------------------------------------------------------------------
// Halvaris textures

/// The second-style counterpart of an icon, or TqCount.
TqIcon Counterpart(Icon icon) {
    // Icons that end in the default case, such as Start, LS and RS, have no picture in the second
    // style. SourceArt then turns to the pad art or gives up.
    switch (icon) {
    case Cancel:
        return TqCross;
    case OK:
        return TqCircle;
    case R_L:
        return TqSquare;
    case R_U:
        return TqTriangle;
    case L1:
        return TqL1;
    case R1:
        return TqR1;
    case L2:
        return TqL2;
    case R2:
        return TqR2;
    case L3:
        return TqL3;
    case R3:
        return TqR3;
    case TP_L:
        return TqTouchpad;
    default:
        return TqCount;
    }
}

/// An RGBA8 picture of any size.
struct Image {
    int w = 0;
    int h = 0;
    std::vector<u8> px;

    // The row is widened to size_t before multiplying. There is no range check; each caller has to
    // clip its coordinates first.
    u8* At(int x, int y) { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
    const u8* At(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
};

/// The art of a Halvaris texture or glyph: the key, the second style or the pad art.
bool SourceArt(Icon icon, int tq_style, Pad pad, const Pixels* key, Image& out) {
    // A given key picture overrides both the style and the pad.
    if (key) {
        out = {Size, Size, std::vector<u8>(key->begin(), key->end())};
        return true;
    }
    const TqIcon counterpart = Counterpart(icon);
    // A style outside the range, such as -1, skips the second style and leads to the pad art.
    if (counterpart != TqCount && tq_style >= 0 && tq_style < TqStyleCount) {
        out = {TqTextures[counterpart].width, TqTextures[counterpart].height,
               DrawTq(counterpart, static_cast<TqStyle>(tq_style))};
        return true;
    }
    // Refuses rather than mix in another pad's lettering: Start has no counterpart, so with this
    // style the function returns false, `out` stays as it was, and both callers produce nothing.
    if (tq_style == TqPs5) {
        return false;
    }
    Pixels pixels;
    if (!DrawPad(icon, pad, pixels)) {
        return false;
    }
    out = {Size, Size, std::vector<u8>(pixels.begin(), pixels.end())};
    return true;
}

int Light(int m) {
    // Stretches brightness 96..255 to 0..255, where 24480 is 255 * 96 and 159 is 255 - 96. The
    // plate colour, 46, gives 0; kGlyph, with 195, gives (49725 - 24480) / 159 = 158.
    return m <= 96 ? 0 : (255 * m - 24480) / 159;
}

bool IsBright(const u8* p) {
    const int m = std::max({p[0], p[1], p[2]});
    // Alpha counts as well as brightness. An opaque pixel passes once Light reaches 65 (255 * 65 =
    // 16575), which takes a strongest channel of at least 137.
    return m > 96 && p[3] * Light(m) > 16574;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Encoding

std::vector<u8> Encode(const Pixels& icon) {
    std::vector<u8> out(Bytes);
    for (int by = 0; by < Size / 4; ++by) {
        for (int bx = 0; bx < Size / 4; ++bx) {
            // TiledBlockOffset decides where each block goes, so neighbouring blocks of the
            // picture need not be neighbours in the output. RenderIconArea, by contrast, writes
            // its blocks row after row.
            EncodeBlock(icon, Size, bx, by, std::span<u8, 16>(out.data() + TiledBlockOffset(bx, by, Size), 16));
        }
    }
    return out;
}

// Scales a 32x32 icon to 26x26 and centres it in an otherwise clear area; the area's x and y are
// not used. Returns an empty vector when a side is under 4, too small for one block.
std::vector<u8> IconAreaPixels(const Pixels& icon, Area area) {
    constexpr int kSprite = 26;
    if (area.w < 4 || area.h < 4) {
        return {};
    }
    Image image{area.w, area.h, std::vector<u8>(static_cast<size_t>(area.w) * area.h * 4, 0)};
    // A 28x32 area gives left 1 and top 3. With a side under 26 the offset is negative, and the
    // check in the loop crops the sprite evenly instead of writing outside the image.
    const int left = (area.w - kSprite) / 2, top = (area.h - kSprite) / 2;
    for (int y = 0; y < kSprite; ++y) {
        for (int x = 0; x < kSprite; ++x) {
            const int dx = left + x, dy = top + y;
            if (dx < 0 || dy < 0 || dx >= area.w || dy >= area.h) {
                continue;
            }
            float alpha = 0, weight = 0;
            std::array<float, 3> colour{};
            for (const float oy : kSamples) {
                for (const float ox : kSamples) {
                    // Maps each sample point back to the icon at 32/26 of its position; the cap
                    // keeps the last column inside the 32 pixels.
                    const int sx = std::min(31, static_cast<int>((x + ox) * 32.0f / kSprite));
                    const int sy = std::min(31, static_cast<int>((y + oy) * 32.0f / kSprite));
                    const u8* s = &icon[(sy * Size + sx) * 4];
                    alpha += s[3];
                    weight += s[3] / 255.0f;
                    for (int c = 0; c < 3; ++c) {
                        // Colour is weighted by alpha so that clear pixels do not tint the edges.
                        // If half the samples are opaque with red 195 and half are clear, the
                        // result keeps red 195 and gets alpha 128.
                        colour[c] += s[c] * (s[3] / 255.0f);
                    }
                }
            }
            u8* d = image.At(dx, dy);
            for (int c = 0; c < 3; ++c) {
                // Without a visible sample there is no average to take and the division would be
                // by zero, so the plate's grey is used.
                d[c] = weight == 0 ? 46 : static_cast<u8>(std::clamp(std::lround(colour[c] / weight), 0L, 255L));
            }
            // Dividing by 16 relies on kSamples holding four offsets for each axis.
            d[3] = static_cast<u8>(std::lround(alpha / 16));
        }
    }
    // Covers the border around the sprite, still black from the zero fill, and pixels whose alpha
    // rounded down to 0. Clear pixels in the plate's grey keep dark fringes out when blocks are
    // compressed or the texture is filtered.
    for (size_t i = 0; i < image.px.size(); i += 4) {
        if (image.px[i + 3] == 0) {
            image.px[i] = image.px[i + 1] = image.px[i + 2] = 46;
        }
    }
    // A member of a local is not moved implicitly on return; without std::move the pixels would be
    // copied.
    return std::move(image.px);
}

std::vector<u8> RenderIconArea(const Pixels& icon, Area area) {
    const std::vector<u8> pixels = IconAreaPixels(icon, area);
    if (pixels.empty()) {
        return {};
    }
    // Only whole blocks are written, so a width of 30 gives 7 blocks and leaves out the last 2
    // columns. EncodeBlock still receives the full width, which is the row length of the pixel
    // data.
    const int bw = area.w / 4, bh = area.h / 4;
    std::vector<u8> out(static_cast<size_t>(bw) * bh * 16);
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            EncodeBlock(pixels, area.w, bx, by,
                        std::span<u8, 16>(out.data() + (static_cast<size_t>(by) * bw + bx) * 16, 16));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Drawing

bool SetFont(std::span<const u8> data) {
    return Raster::SetFont(data);
}

std::span<const u8> BuiltInFont() {
    // The span refers directly to the linked-in bytes, so nothing is copied and it stays valid for
    // the whole run.
    return {kq_font_ttf, static_cast<size_t>(kq_font_ttf_end - kq_font_ttf)};
}

// Decodes UTF-8 without validating it: the lead byte sets how many bytes follow, and each of those
// adds 6 bits. E2 96 B2 becomes 0x25B2. A sequence cut off by the end of the text yields the bits
// read so far, and every round consumes at least one byte, so the loop ends on any input.
std::vector<u32> Codepoints(std::string_view text) {
    std::vector<u32> out;
    size_t i = 0;
    while (i < text.size()) {
        const u8 lead = static_cast<u8>(text[i++]);
        u32 cp;
        int follow;
        if (lead < 0x80) {
            cp = lead;
            follow = 0;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            cp = lead & 0x1F;
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            follow = 2;
        } else {
            cp = lead & 0x07;
            follow = 3;
        }
        for (; follow > 0 && i < text.size(); --follow) {
            cp = (cp << 6) | (static_cast<u8>(text[i++]) & 0x3F);
        }
        out.push_back(cp);
    }
    return out;
}

std::vector<std::string> SplitInputs(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const size_t blank = text.find(' ');
        // A blank at position 0 means a leading or repeated space, which adds no word: "a  b "
        // gives "a" and "b".
        if (blank != 0) {
            words.emplace_back(text.substr(0, blank));
        }
        if (blank == std::string_view::npos) {
            break;
        }
        text.remove_prefix(blank + 1);
    }
    return words;
}

// Turns an input name into the text drawn on a key. The table is searched before the general
// rules, so "kpenter" becomes "Enter" while "kp1", which is not listed, becomes "Num1". A name
// that matches nothing is returned unchanged.
std::string KeyLabel(std::string_view input) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[]{
        {"space", "Space"},
        {"lshift", "Shift"},
        {"rshift", "Shift"},
        {"lctrl", "Ctrl"},
        {"rctrl", "Ctrl"},
        {"lalt", "Alt"},
        {"ralt", "Alt"},
        {"tab", "Tab"},
        {"escape", "Esc"},
        {"enter", "Enter"},
        {"backspace", "Bksp"},
        {"delete", "Del"},
        {"insert", "Ins"},
        {"home", "Home"},
        {"end", "End"},
        {"pgup", "PgUp"},
        {"pgdown", "PgDn"},
        {"lmeta", "Win"},
        {"rmeta", "Win"},
        {"lwin", "Win"},
        {"rwin", "Win"},
        {"up", "\u2191"},
        {"down", "\u2193"},
        {"left", "\u2190"},
        {"right", "\u2192"},
        {"grave", "`"},
        {"minus", "-"},
        {"equals", "="},
        {"lbracket", "["},
        {"rbracket", "]"},
        {"backslash", "\\"},
        {"semicolon", ";"},
        {"capslock", "Caps"},
        {"apostrophe", "'"},
        {"comma", ","},
        {"period", "."},
        {"slash", "/"},
        {"printscreen", "PrtSc"},
        {"scrolllock", "ScrLk"},
        {"pausebreak", "Pause"},
        {"kpperiod", "Num."},
        {"kpcomma", "Num,"},
        {"kpslash", "Num/"},
        {"kpasterisk", "Num*"},
        {"kpminus", "Num-"},
        {"kpplus", "Num+"},
        {"kpequals", "Num="},
        {"kpenter", "Enter"},
    };
    if (IsMouse(input)) {
        // Mouse inputs have no label, because Draw shows a picture for them.
        return {};
    }
    for (const auto& [name, label] : kLabels) {
        if (name == input) {
            return std::string{label};
        }
    }
    if (input.size() == 1) {
        const char ch = input[0];
        return std::string(1, ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
    // Requiring a digit after the 'f' limits the rule to names like "f1", which becomes "F1"; a
    // lone "f" was already handled as a single letter.
    if (input.size() >= 2 && input[0] == 'f' && input[1] >= '0' && input[1] <= '9') {
        return "F" + std::string{input.substr(1)};
    }
    if (StartsWith(input, "kp")) {
        return "Num" + std::string{input.substr(2)};
    }
    return std::string{input};
}

// Draws the words of one binding on a key plate. No word gives a dash, one word a label or mouse
// with its modifiers above, only arrows a cross, and any other mix a single line of joined labels.
Pixels Draw(const std::vector<std::string>& inputs) {
    Canvas c;
    FillRoundRect(c, 1, 1, 31, 31, 7, kRim);
    FillRoundRect(c, 2, 2, 30, 30, 6, kPlate);
    const auto is_arrow = [](std::string_view w) { return w == "up" || w == "down" || w == "left" || w == "right"; };
    if (inputs.empty()) {
        Text(c, "\u2013", 16, 16, 24, 18, 10, kGlyph);
    } else if (inputs.size() == 1) {
        const auto [main, modifiers] = SplitPlus(inputs[0]);
        const bool has_modifiers = inputs[0].find('+') != std::string::npos;
        if (has_modifiers) {
            std::string line;
            for (size_t i = 0; i < modifiers.size(); ++i) {
                line += (i ? "+" : "") + KeyLabel(modifiers[i]);
            }
            // The modifiers go in small text near the top, leaving the rest to the main key:
            // "lctrl+lshift+a" shows "Ctrl+Shift" above a lower, smaller "A".
            Text(c, line, 16, 7.5f, 25, 8, 5.5f, kGlyph);
        }
        if (IsMouse(main)) {
            // With modifiers the body starts at 11 instead of 4.5, below their line of text.
            Mouse(c, main, has_modifiers ? 11.0f : 4.5f);
        } else if (has_modifiers) {
            Text(c, KeyLabel(main), 16, 20, 25, 13, 7, kGlyph);
        } else {
            Text(c, KeyLabel(main), 16, 16, 25, 17, 7, kGlyph);
        }
    } else if (std::all_of(inputs.begin(), inputs.end(), is_arrow)) {
        for (const std::string& word : inputs) {
            // Each arrow has a fixed place on its own side, so the order of the words does not
            // matter and all four form a cross.
            const float x = word == "left" ? 9.5f : word == "right" ? 22.5f : 16.0f;
            const float y = word == "up" ? 9.5f : word == "down" ? 22.5f : 16.0f;
            Text(c, KeyLabel(word), x, y, 12, 12, 8, kGlyph);
        }
    } else {
        std::string line;
        bool mouse = false;
        for (const std::string& word : inputs) {
            if (IsMouse(word)) {
                mouse = true;
                continue;
            }
            // Labels are joined without a separator and modifiers are dropped, so "w", "a", "s"
            // and "d" show as "WASD".
            line += KeyLabel(SplitPlus(word).first);
        }
        if (!line.empty()) {
            Text(c, line, 16, 16, 26, 14, 6, kGlyph);
        } else if (mouse) {
            // Reached only when no key gave a label. The word "mouse" matches no particular
            // button, so nothing is lit, whichever buttons were bound.
            Mouse(c, "mouse", 4.5f);
        }
    }
    return Finish(c);
}

std::vector<u8> RenderArea(const std::vector<std::string>& inputs, Area area) {
    return RenderIconArea(Draw(inputs), area);
}

// Draws an icon in Xbox or, for any other pad value, Switch lettering. Returns false and leaves
// `out` alone for icons without pad art, such as LS and RS.
bool DrawPad(Icon icon, Pad pad, Pixels& out) {
    Canvas c;
    const bool xbox = pad == PadXbox;
    switch (icon) {
    case Cancel:
        // The letters follow the button's position, not its name: the bottom button is A on an
        // Xbox pad and B on a Switch pad. The other three faces are swapped in the same way.
        xbox ? Face(c, "A", kXboxA) : Face(c, "B", kGlyph);
        break;
    case OK:
        xbox ? Face(c, "B", kXboxB) : Face(c, "A", kGlyph);
        break;
    case R_L:
        xbox ? Face(c, "X", kXboxX) : Face(c, "Y", kGlyph);
        break;
    case R_U:
        xbox ? Face(c, "Y", kXboxY) : Face(c, "X", kGlyph);
        break;
    case L1:
        Shoulder(c, xbox ? "LB" : "L");
        break;
    case R1:
        Shoulder(c, xbox ? "RB" : "R");
        break;
    case L2:
        Shoulder(c, xbox ? "LT" : "ZL");
        break;
    case R2:
        Shoulder(c, xbox ? "RT" : "ZR");
        break;
    case L3:
    case R3:
        DiscPlate(c);
        Text(c, icon == L3 ? "LS" : "RS", 16, 16, 22, 15, 9, kGlyph);
        break;
    case Start:
        DiscPlate(c);
        if (xbox) {
            for (const float y : {11.0f, 16.0f, 21.0f}) {
                Line(c, 10.5f, y, 21.5f, y, 2.2f, kGlyph);
            }
        } else {
            Line(c, 9.5f, 16, 22.5f, 16, 3, kGlyph);
            Line(c, 16, 9.5f, 16, 22.5f, 3, kGlyph);
        }
        break;
    case TP_L:
        DiscPlate(c);
        if (xbox) {
            FillRoundRect(c, 12, 9, 23, 18, 1.5f, kGlyph);
            FillRoundRect(c, 13.6f, 10.6f, 21.4f, 16.4f, 0.5f, kPlate);
            // The second window is filled after the first has been hollowed out, so it hides the
            // overlapped corner and appears in front.
            FillRoundRect(c, 9, 14, 20, 23, 1.5f, kGlyph);
            FillRoundRect(c, 10.6f, 15.6f, 18.4f, 21.4f, 0.5f, kPlate);
        } else {
            Line(c, 9.5f, 16, 22.5f, 16, 3, kGlyph);
        }
        break;
    default:
        return false;
    }
    out = Finish(c);
    return true;
}

// Finds the icon behind a character of a game's prompt font, or Count when there is none. The two
// games need separate tables because the same code differs between them: 'e' is OK in the first
// and L1 in the second. Upper and lower case are distinct.
Icon GlyphIcon(bool second_game, u32 code) {
    static constexpr std::array<std::pair<char, Icon>, 12> kFirst{{{'A', L2},
                                                                    {'B', R2},
                                                                    {'C', L3},
                                                                    {'D', R3},
                                                                    {'e', OK},
                                                                    {'f', R_U},
                                                                    {'g', R_L},
                                                                    {'h', Cancel},
                                                                    {'i', L1},
                                                                    {'j', R1},
                                                                    {'n', TP_L},
                                                                    {'o', Start}}};
    static constexpr std::array<std::pair<char, Icon>, 14> kSecond{{{'a', OK},
                                                                     {'b', Cancel},
                                                                     {'c', R_L},
                                                                     {'d', R_U},
                                                                     {'e', L1},
                                                                     {'f', R1},
                                                                     {'g', L2},
                                                                     {'h', R2},
                                                                     {'i', LS},
                                                                     {'j', RS},
                                                                     {'k', TP_L},
                                                                     {'p', OK},
                                                                     {'q', Cancel},
                                                                     {'r', Start}}};
    // Generic because the tables have different lengths, 12 and 14, and therefore different types.
    const auto find = [code](const auto& table) {
        for (const auto& [ch, icon] : table) {
            if (static_cast<u32>(static_cast<unsigned char>(ch)) == code) {
                return icon;
            }
        }
        return Count;
    };
    return second_game ? find(kSecond) : find(kFirst);
}

// Writes an icon as one coverage byte per pixel, scaled to fill width x height without keeping its
// proportions. `pitch` is the distance between rows in bytes, and the bytes past `width` in a row
// are not touched. All checks come before the first write, so on false the buffer is unchanged.
bool DrawHalvarGlyph(bool second_game, u32 code, Pad pad, u8* coverage, int width, int height, int pitch,
                     int tq_style) {
    if (!coverage || width < 1 || width > 4096 || height < 1 || height > 4096 || pitch < width) {
        return false;
    }
    const Icon icon = GlyphIcon(second_game, code);
    if (icon == Count) {
        // A known icon can still fail later: LS and RS are in the second table, but SourceArt has
        // no picture for them.
        return false;
    }
    Image art;
    // A style outside 0..2 means the pad art; the key art is never used for glyphs here.
    if (!SourceArt(icon, tq_style >= 0 && tq_style < TqStyleCount ? tq_style : -1, pad, nullptr, art)) {
        return false;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Takes the nearest source pixel: with art 48 wide drawn at width 24, x = 5 reads
            // column 10. The result stays below art.w because x is below width.
            const u8* s = art.At(static_cast<int>(static_cast<long>(x) * art.w / width),
                                 static_cast<int>(static_cast<long>(y) * art.h / height));
            // Coverage has no colour, so brightness stands in for it: an opaque plate pixel of 46
            // gives a faint 46, while the symbol's 195 stays clearly stronger.
            coverage[static_cast<size_t>(y) * pitch + x] = static_cast<u8>(s[3] * std::max({s[0], s[1], s[2]}) / 255);
        }
    }
    return true;
}

// Returns a copy of `original` with its icon replaced, or an empty vector when the row, the data
// or the style does not fit. Steps: check sizes, get the art, build a plain image, scale the art
// into the row's bounds, then write the image back in the texture's own layout.
std::vector<u8> RenderHalvarTexture(const HalvarTexture& t, int style, std::span<const u8> original,
                                    const Pixels* key) {
    const int width = static_cast<int>(t.width), height = static_cast<int>(t.height);
    if (original.size() != t.bytes || t.width == 0 || t.height == 0 || t.width > 1024 || t.height > 1024 ||
        style < -1 || style > 2) {
        return {};
    }
    const Area b = t.bounds;
    // Comparing with width - b.w avoids the sum b.x + b.w, which could overflow for extreme
    // values.
    if (b.w < 1 || b.h < 1 || b.x < 0 || b.y < 0 || b.x > width - b.w || b.y > height - b.h) {
        return {};
    }
    u64 needed = 0;
    if (t.bits == 32) {
        // Rounds up to whole 8x8 tiles of 256 bytes: 64x64 needs 8 * 8 * 256 = 16384, as the
        // table's rows state.
        needed = static_cast<u64>((width + 7) / 8) * ((height + 7) / 8) * 256;
    } else if (t.bits == 128) {
        // Here a tile is 32x32 pixels and 1024 bytes, so 192x128 needs 6 * 4 * 1024 = 24576.
        needed = static_cast<u64>((width + 31) / 32) * ((height + 31) / 32) * 1024;
    } else {
        return {};
    }
    // The offsets used below depend on width and height, not on the byte count in the row, so the
    // data has to be long enough for them as well.
    if (original.size() < needed) {
        return {};
    }
    Image art;
    // Style -1 means no second style and selects the Switch pad; other styles use Xbox art for
    // icons that have no counterpart.
    if (!SourceArt(t.icon, style, style == -1 ? PadSwitch : PadXbox, key, art)) {
        return {};
    }

    // Starts fully clear, so without blending everything outside the new art ends up transparent
    // and the old icon is gone.
    Image image{width, height, std::vector<u8>(static_cast<size_t>(width) * height * 4, 0)};
    Area crop{0, 0, art.w, art.h};
    // Blending needs the original pixels, which can be read directly only in the 32-bit layout;
    // the 128-bit layout holds compressed blocks.
    const bool blend = t.on_plate && t.bits == 32;
    if (blend) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::memcpy(image.At(x, y), &original[HalvarPixelOffset(x, y, width)], 4);
            }
        }
        // The corner pixel of the bounds stands for the bare plate and is spread over the whole
        // box to erase the old symbol. The bounds in the table must therefore start on plain
        // plate. A local copy is needed because the first write goes to the pixel it came from.
        std::array<u8, 4> plate;
        std::memcpy(plate.data(), image.At(b.x, b.y), 4);
        for (int y = b.y; y < b.y + b.h; ++y) {
            for (int x = b.x; x < b.x + b.w; ++x) {
                std::memcpy(image.At(x, y), plate.data(), 4);
            }
        }
        // The box starts inverted, so the first bright pixel sets all four sides. If none is found
        // x1 stays -1 and the crop remains the whole picture.
        int x0 = art.w, y0 = art.h, x1 = -1, y1 = -1;
        for (int y = 0; y < art.h; ++y) {
            for (int x = 0; x < art.w; ++x) {
                if (IsBright(art.At(x, y))) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                }
            }
        }
        if (x1 >= 0) {
            crop = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        }
    }

    // The smaller ratio keeps the proportions and fits both sides. Art of 96x64 in bounds {20, 38,
    // 95, 60} gets scale 0.9375, so it becomes 90x60 and starts at x 22, y 38.
    const float scale = std::min(static_cast<float>(b.w) / crop.w, static_cast<float>(b.h) / crop.h);
    const int dw = std::max(1, static_cast<int>(scale * crop.w));
    const int dh = std::max(1, static_cast<int>(scale * crop.h));
    const int ox = b.x + (b.w - dw) / 2, oy = b.y + (b.h - dh) / 2;
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            const u8* s = art.At(crop.x + x * crop.w / dw, crop.y + y * crop.h / dh);
            u8* d = image.At(ox + x, oy + y);
            if (!blend) {
                std::memcpy(d, s, 4);
                continue;
            }
            // Light drops the art's dark plate, so only the symbol reaches the game's own plate,
            // blended towards white; the texture's alpha is left alone. An opaque 195 gives a =
            // 158, which turns a plate value of 50 into 177.
            const int a = s[3] * Light(std::max({s[0], s[1], s[2]})) / 255;
            for (int c = 0; c < 3; ++c) {
                d[c] = static_cast<u8>((d[c] * (255 - a) + 255 * a) / 255);
            }
        }
    }
    // Some rows share the same touchpad art and differ only by side, so a white dot in the lower
    // left or right corner tells them apart. At width 128 its radius is 12. The loops are clipped
    // to the texture, since the dot may be larger than small art.
    if (t.touch_side != 0) {
        const int r = std::max(2, width / 10);
        const int cx = t.touch_side < 0 ? ox + r : ox + dw - 1 - r, cy = oy + dh - 1 - r;
        for (int y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y) {
            for (int x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                    u8* d = image.At(x, y);
                    d[0] = d[1] = d[2] = d[3] = 255;
                }
            }
        }
    }

    // Starting from the original keeps any bytes that the loops below do not reach.
    std::vector<u8> out(original.begin(), original.end());
    if (t.bits == 32) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::memcpy(&out[HalvarPixelOffset(x, y, width)], image.At(x, y), 4);
            }
        }
    } else {
        for (int by = 0; by < height / 4; ++by) {
            for (int bx = 0; bx < width / 4; ++bx) {
                // One 16-byte block, the 128 bits of this layout, replaces 4x4 pixels.
                EncodeBlock(image.px, width, bx, by,
                            std::span<u8, 16>(out.data() + HalvarBlockOffset(bx, by, width), 16));
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Second style

std::vector<u8> DrawTq(TqIcon icon, TqStyle style) {
    // No range check, so `icon` must be below TqCount. The comparisons below rely on the enum's
    // order: faces, shoulders, sticks, then touchpads. Subtracting TqL1 gives DrawShoulder its
    // index 0 to 3.
    const TqTexture& t = TqTextures[icon];
    TqCanvas c{t.width, t.height};
    if (icon <= TqTriangle) {
        DrawFace(c, icon, style);
    } else if (icon <= TqR2) {
        DrawShoulder(c, icon - TqL1, style);
    } else if (icon <= TqR3) {
        DrawStick(c, icon == TqR3, style);
    } else {
        DrawTouchpad(c, style);
    }
    return FinishBytes(c, 20);
}

u32 TqBytes(TqIcon icon) {
    const TqTexture& t = TqTextures[icon];
    // Rounds both sides up to whole tiles of 32 pixels, each 8 x 8 blocks of 16 bytes. A 48x48
    // texture takes 2 x 2 tiles, 4096 bytes, and 96x64 takes 3 x 2, 6144 bytes.
    return static_cast<u32>((t.height + 31) / 32 * 8 * ((t.width + 31) / 32) * 8 * 16);
}

std::vector<u8> EncodeTq(TqIcon icon, std::span<const u8> rgba, std::span<const u8> original) {
    const TqTexture& t = TqTextures[icon];
    if (rgba.size() != static_cast<size_t>(t.width) * t.height * 4) {
        return {};
    }
    std::vector<u8> out(original.begin(), original.end());
    // Cuts or zero-pads the original to the exact tiled size, so every offset below is inside it.
    // In a 48-pixel texture, the blocks of the outer tiles beyond the picture keep their original
    // bytes.
    out.resize(TqBytes(icon), 0);
    const int tiles_per_row = (t.width + 31) / 32;
    for (int by = 0; by < std::max(1, t.height / 4); ++by) {
        for (int bx = 0; bx < std::max(1, t.width / 4); ++bx) {
            // Tiles of 1024 bytes follow each other row by row, and ThinElementIndex orders the
            // blocks inside one. At width 96, block (17, 9) is in tile 2 + 1 * 3 = 5, so it starts
            // from byte 5120 plus the offset for position (1, 1).
            const size_t at =
                static_cast<size_t>((bx / 8) + (by / 8) * tiles_per_row) * 1024 + ThinElementIndex(bx % 8, by % 8) * 16;
            EncodeBlock(rgba, t.width, bx, by, std::span<u8, 16>(out.data() + at, 16));
        }
    }
    return out;
}

} // namespace KqPromptIcons
