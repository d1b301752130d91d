/*
 * Draws the banner afresh on each call from the card, its age and the scale; nothing is kept
 * between frames. The age yields an eased slide-in and a fade, and every colour goes through
 * `col`, which applies that fade. The grade selects a palette and a ring count through LookOf, and
 * FitName cuts the name to the room left of the emblem. Paint order matters: shadow, body, clipped
 * stars and sheen, border, icon, text, then the emblem from back to front.
 */
#include "shim/dellmast_trophy_card.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <imgui.h>
#include <imgui_internal.h>

namespace KqOverlay {

namespace {

// Milliseconds. The phases must add up to the card's life (380 + 5600 + 520 = 6500), so that the
// fade reaches zero just as the life ends.
constexpr s64 kCardIn = 380, kCardHold = 5600, kCardOut = 520;
static_assert(kCardIn + kCardHold + kCardOut == kTrophyCardLifeMs);

struct GradeLook {
    ImVec4 main, light, dark; // alpha unused
    // Rings round the emblem. DrawTrophyCard holds them in an array of three, so 3 is the largest
    // value allowed.
    int orbits;
    const char* label;
};

// The match is exact, case included; an unknown or empty grade gets the default look. The tables
// are static, so the returned reference outlives the call.
const GradeLook& LookOf(const std::string& grade) {
    struct Named {
        const char* grade;
        GradeLook look;
    };
    static const Named kLooks[] = {
        {"bronze", {{0.80f, 0.50f, 0.29f, 1}, {0.96f, 0.72f, 0.52f, 1}, {0.36f, 0.18f, 0.08f, 1}, 1, "Bronze trophy"}},
        {"silver", {{0.78f, 0.81f, 0.86f, 1}, {0.96f, 0.98f, 1.00f, 1}, {0.30f, 0.33f, 0.40f, 1}, 2, "Silver trophy"}},
        {"gold", {{0.95f, 0.75f, 0.24f, 1}, {1.00f, 0.93f, 0.60f, 1}, {0.45f, 0.28f, 0.04f, 1}, 3, "Gold trophy"}},
        {"platinum",
         {{0.72f, 0.86f, 1.00f, 1}, {1.00f, 1.00f, 1.00f, 1}, {0.22f, 0.27f, 0.55f, 1}, 3, "Platinum trophy"}},
    };
    static const GradeLook kDefault{
        {0.75f, 0.70f, 0.95f, 1}, {0.95f, 0.92f, 1.00f, 1}, {0.25f, 0.20f, 0.45f, 1}, 1, "Trophy"};
    for (const Named& n : kLooks) {
        if (grade == n.grade) {
            return n.look;
        }
    }
    return kDefault;
}

// The name shortened by whole UTF-8 characters until it fits `room` with "..." after it.
std::string FitName(const ImFont* font, float size, const std::string& name, float room) {
    auto width = [&](const std::string& text) { return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x; };
    if (width(name) <= room) {
        return name;
    }
    std::string cut = name;
    while (!cut.empty()) {
        // Continuation bytes first, then the character's lead byte: never half a character.
        u8 removed = 0;
        // For a character stored as C3 A9, this drops A9 (top bits 10), then C3 (top bits 11), and
        // stops.
        do {
            removed = static_cast<u8>(cut.back());
            cut.pop_back();
        } while (!cut.empty() && (removed & 0xC0) == 0x80);
        if (width(cut + "...") <= room) {
            break;
        }
    }
    // When not even one character fits, `cut` is empty and the result is "..." alone, even if that
    // is wider than `room`.
    return cut + "...";
}

// A four-pointed star of size `r` around `p`.
void Twinkle(ImDrawList* dl, ImVec2 p, float r, ImU32 color) {
    const float w = 0.22f * r;
    // All four triangles list their corners clockwise on screen, which Dear ImGui needs for the
    // anti-aliased edge of filled shapes.
    dl->AddTriangleFilled(ImVec2(p.x, p.y - r), ImVec2(p.x + w, p.y), ImVec2(p.x - w, p.y), color);
    dl->AddTriangleFilled(ImVec2(p.x, p.y + r), ImVec2(p.x - w, p.y), ImVec2(p.x + w, p.y), color);
    dl->AddTriangleFilled(ImVec2(p.x - r, p.y), ImVec2(p.x, p.y - w), ImVec2(p.x, p.y + w), color);
    dl->AddTriangleFilled(ImVec2(p.x + r, p.y), ImVec2(p.x, p.y + w), ImVec2(p.x, p.y - w), color);
}

ImVec2 Rotated(ImVec2 v, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    return ImVec2(v.x * c - v.y * s, v.x * s + v.y * c);
}

ImVec2 Add(ImVec2 a, ImVec2 b) {
    return ImVec2(a.x + b.x, a.y + b.y);
}

} // namespace

void DrawTrophyCard(const TrophyCard& card, s64 age, float scale, u64 texture) {
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float s = scale;
    const GradeLook& look = LookOf(card.grade);
    const bool platinum = card.grade == "platinum";
    const float t = static_cast<float>(age) / 1000.0f;
    const float W = 600 * s, H = 116 * s, R = 14 * s, er = 27 * s;

    // Cubic ease-out, quick at first and slowing into place: at age 190 `in` is 0.5 and `e` is 1 -
    // 0.125 = 0.875.
    const float in = std::min(1.0f, static_cast<float>(age) / kCardIn);
    const float e = 1.0f - (1.0f - in) * (1.0f - in) * (1.0f - in);
    // Stays 1 up to age 5980, then falls linearly: at 6240 it is 1 - 260 / 520 = 0.5. The clamp
    // holds it at 0 past the card's life.
    const float out = age <= kCardIn + kCardHold
                          ? 1.0f
                          : 1.0f - std::min(1.0f, static_cast<float>(age - kCardIn - kCardHold) / kCardOut);
    const float a = std::min(e, out);
    auto col = [a](const ImVec4& rgb, float alpha) {
        return ImGui::ColorConvertFloat4ToU32(ImVec4(rgb.x, rgb.y, rgb.z, alpha * a));
    };
    const ImVec4 white{1, 1, 1, 1};

    // The starting offset of 660 exceeds the width of 600 plus the margin of 36, so the card
    // begins wholly left of the work area.
    const float X = vp->WorkPos.x + 36 * s - (1.0f - e) * 660 * s;
    const float Y = vp->WorkPos.y + 36 * s;
    dl->AddRectFilled(ImVec2(X + 4 * s, Y + 6 * s), ImVec2(X + W + 4 * s, Y + H + 6 * s), col({0, 0, 0, 1}, 0.35f), R);
    dl->AddRectFilled(ImVec2(X, Y), ImVec2(X + W, Y + H), col({0.07f, 0.05f, 0.14f, 1}, 0.94f), R);

    // Stars near an edge and the slanted sheen reach past the card. The border comes after the pop
    // because its stroke straddles the edge.
    dl->PushClipRect(ImVec2(X, Y), ImVec2(X + W, Y + H), true);
    const ImU32 left = col({0.20f, 0.10f, 0.32f, 1}, 0.0f);
    const ImU32 right = col({0.12f, 0.16f, 0.36f, 1}, 0.55f);
    dl->AddRectFilledMultiColor(ImVec2(X + R / 2, Y), ImVec2(X + W - R / 2, Y + H), left, right, right, left);
    for (u32 j = 0; j < 26; ++j) {
        // Hashing the card id with the star index keeps each star in place from frame to frame
        // without storing it. Separate digits give the coordinates: h = 1234567 lands at 0.567 of
        // the width and 0.234 of the height.
        const u32 h = (static_cast<u32>(card.id) * 40503u + 283521u) ^ (j * 0x9E3779B1u);
        const ImVec2 p(X + W * static_cast<float>(h % 1000) / 1000.0f,
                       Y + H * static_cast<float>((h / 1000) % 1000) / 1000.0f);
        const float m =
            (std::sin(((j % 5) * 0.45f + 1.3f) * t + static_cast<float>(j)) * 0.5f + 0.5f) * 0.65f + 0.35f;
        if (j % 7 == 0) {
            Twinkle(dl, p, 4.8f * s, col(white, 0.55f * m));
        } else {
            dl->AddCircleFilled(p, s, col({0.85f, 0.88f, 1.0f, 1}, 0.55f * m), 8);
        }
    }
    if (age < 1400) {
        // The quad spans x0 - 70 to x0 + 46 and x0 runs from 120 before the card to 120 past it,
        // so the sheen is outside at both ends.
        const float x0 = X - 120 * s + (W + 240 * s) * static_cast<float>(age) / 1400.0f;
        dl->AddQuadFilled(ImVec2(x0, Y), ImVec2(x0 + 46 * s, Y), ImVec2(x0 - 24 * s, Y + H),
                          ImVec2(x0 - 70 * s, Y + H), col(white, 0.1f));
    }
    dl->PopClipRect();

    dl->AddRect(ImVec2(X, Y), ImVec2(X + W, Y + H), col(look.main, 0.75f), R, 0, 1.6f * s);
    dl->AddRectFilled(ImVec2(X, Y + R), ImVec2(X + 5 * s, Y + H - R), col(look.main, 1.0f));

    // Icon.
    const ImVec2 icon0(X + 18 * s, Y + 16 * s), icon1(X + 18 * s + 84 * s, Y + 16 * s + 84 * s);
    if (texture != 0) {
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)), icon0, icon1,
                            ImVec2(0, 0), ImVec2(1, 1), col(white, 1.0f), 9 * s);
    } else {
        dl->AddRectFilled(icon0, icon1, col(look.dark, 1.0f), 9 * s);
    }
    dl->AddRect(icon0, icon1, col(look.light, 0.9f), 9 * s, 0, 2 * s);

    const float cx = X + W - 18 * s - 2.6f * er, cy = Y + H / 2;
    const ImVec2 c(cx, cy);
    const float tx = X + 120 * s;
    dl->AddText(font, 15 * s, ImVec2(tx, Y + 20 * s), col(look.light, 1.0f), "TROPHY EARNED");
    // At scale 1 the centre is 511.8 from the card's left; less 72.9 for the emblem and 120 for
    // the text start, the name gets 318.9.
    const std::string name = FitName(font, 25 * s, card.name, cx - 2.7f * er - tx);
    dl->AddText(font, 25 * s, ImVec2(tx, Y + 42 * s), col(white, 1.0f), name.c_str(), name.c_str() + name.size());
    dl->AddText(font, 15 * s, ImVec2(tx, Y + 78 * s), col({0.8f, 0.8f, 0.9f, 1}, 0.9f), look.label);

    // Emblem.
    struct Ring {
        float rx, ry, rot;
        ImVec4 color;
    };
    Ring rings[3];
    for (int k = 0; k < look.orbits; ++k) {
        rings[k] = {er * (1.9f + 0.32f * k), er * (0.6f + 0.14f * k), 0.62f * k - 0.42f,
                    k == 0 ? look.light : look.main};
        if (platinum) {
            float r = 0, g = 0, b = 0;
            // The hue goes round once in about 5.6 s (1 / 0.18), with neighbouring rings a third
            // of the wheel apart.
            ImGui::ColorConvertHSVtoRGB(std::fmod(0.18f * t + 0.33f * k, 1.0f), 0.38f, 1.0f, r, g, b);
            rings[k].color = ImVec4(r, g, b, 1);
        }
    }
    // A point on the tilted ellipse. Screen y grows downward, so before the tilt angles 0 to pi
    // are the lower half, treated as the front.
    auto on_ring = [&](const Ring& ring, float angle) {
        return Add(c, Rotated(ImVec2(ring.rx * std::cos(angle), ring.ry * std::sin(angle)), ring.rot));
    };
    dl->AddCircleFilled(c, 2 * er, col(look.main, 0.10f), 40);
    dl->AddCircleFilled(c, 1.45f * er, col(look.main, 0.16f), 40);
    // The whole rings go down faintly before the sphere covers their middle; the bright front arcs
    // follow after it, so the rings seem to pass round it.
    for (int k = 0; k < look.orbits; ++k) {
        for (int n = 0; n < 64; ++n) {
            dl->PathLineTo(on_ring(rings[k], 2.0f * IM_PI * n / 64.0f));
        }
        dl->PathStroke(col(rings[k].color, 0.35f), ImDrawFlags_Closed, 0.11f * er);
    }
    dl->AddCircleFilled(c, er, col(look.dark, 1.0f), 40);
    dl->AddCircleFilled(Add(c, ImVec2(-0.1f * er, -0.1f * er)), 0.86f * er, col(look.main, 1.0f), 40);
    dl->AddCircleFilled(Add(c, ImVec2(-0.30f * er, -0.32f * er)), 0.42f * er, col(look.light, 0.85f), 32);
    dl->AddCircleFilled(Add(c, ImVec2(-0.38f * er, -0.40f * er)), 0.16f * er, col(white, 0.9f), 16);
    for (int k = 0; k < look.orbits; ++k) {
        // The bound is inclusive because this open arc must reach pi itself; the closed ring above
        // gets its last segment from ImDrawFlags_Closed.
        for (int n = 0; n <= 32; ++n) {
            dl->PathLineTo(on_ring(rings[k], IM_PI * n / 32.0f));
        }
        dl->PathStroke(col(rings[k].color, 0.95f), 0, 0.12f * er);
        const float phi = (1.9f - 0.35f * k) * t + 2.1f * k;
        const ImVec2 sat = on_ring(rings[k], phi);
        const float dist = std::hypot(sat.x - cx, sat.y - cy);
        // A satellite on the back half and within the sphere's radius counts as hidden behind it.
        if (!(std::sin(phi) < 0.0f && dist <= er)) {
            dl->AddCircleFilled(sat, 0.17f * er, col(rings[k].color, 1.0f), 16);
        }
    }
    if (card.grade == "gold" || platinum) {
        // The sine factor stays between 0.1 and 1, so the star shrinks but never vanishes or
        // flips.
        Twinkle(dl, ImVec2(cx + 0.95f * er, cy - 1.05f * er), (0.55f + 0.45f * std::sin(5 * t)) * 0.55f * er,
                col(white, 0.9f));
    }
    if (platinum) {
        Twinkle(dl, ImVec2(cx - 1.25f * er, cy + 0.95f * er), (0.55f + 0.45f * std::sin(4 * t + 2)) * 0.4f * er,
                col(white, 0.8f));
    }
}

} // namespace KqOverlay
