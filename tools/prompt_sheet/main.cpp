// kq_prompt_sheet OUT.png: the prompt art on one sheet, each picture scaled up 3x over a checker
// board so that transparency shows. Row 1: keyboard and mouse icons; rows 2 and 3: the Xbox and
// Switch pad icons (empty where the pad has no art); then one row per second-style look.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <stb_image_write.h>

#include "shim/dellmast_prompt_icons.h"

namespace {

using namespace KqPromptIcons;

constexpr int kScale = 3;
// Put does not clip to a row, so a texture taller than 70 source pixels would run into the next
// look's row.
constexpr int kRowHeight = 70 * kScale;

struct Sheet {
    int w;
    int h;
    std::vector<u8> px;

    // The cast comes first so that the buffer size is multiplied as size_t, not int. Squares are 8
    // sheet pixels wide: x=8, y=0 gives 1 and the darker 200, while x=8, y=8 gives 2 and 235.
    Sheet(int w_, int h_) : w{w_}, h{h_}, px(static_cast<size_t>(w_) * h_ * 3) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const u8 v = ((x / 8 + y / 8) % 2) ? 200 : 235;
                std::fill_n(&px[(static_cast<size_t>(y) * w + x) * 3], 3, v);
            }
        }
    }

    // Blends a tightly packed RGBA picture of pw by ph onto the sheet. Only the right and bottom
    // edges are clipped, so left and top must not be negative.
    void Put(const u8* rgba, int pw, int ph, int left, int top) {
        for (int y = 0; y < ph * kScale; ++y) {
            for (int x = 0; x < pw * kScale; ++x) {
                const int dx = left + x, dy = top + y;
                if (dx >= w || dy >= h) {
                    continue;
                }
                // The integer division repeats each source pixel over a 3x3 block: x of 0 to 2
                // reads column 0, x of 3 reads column 1.
                const u8* s = &rgba[(static_cast<size_t>(y / kScale) * pw + x / kScale) * 4];
                u8* d = &px[(static_cast<size_t>(dy) * w + dx) * 3];
                for (int c = 0; c < 3; ++c) {
                    // Alpha 0 keeps the board and 255 replaces it. In between, a colour of 100 at
                    // alpha 128 over 235 gives (12800 + 29845) / 255 = 167.
                    d[c] = static_cast<u8>((s[c] * s[3] + d[c] * (255 - s[3])) / 255);
                }
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kq_prompt_sheet OUT.png\n");
        return 2;
    }
    if (!SetFont(BuiltInFont())) {
        std::fprintf(stderr, "kq_prompt_sheet: the built-in font did not load\n");
        return 1;
    }
    const char* keys[] = {"",           "f5",           "lctrl+lshift+f5", "w a s d",      "up down left right",
                          "space",      "kp5",          "escape",          "lalt+tab",     "q",
                          "mouse",      "leftbutton",   "rightbutton",     "middlebutton", "mousewheelup",
                          "mousewheeldown", "sidebuttonback", "sidebuttonforward", "grave", "backslash"};
    // Must match the number of entries in keys, which the first drawing loop indexes up to this
    // count.
    constexpr int kColumns = 20;
    int tq_width = 0;
    for (const TqTexture& t : TqTextures) {
        tq_width += (t.width + 4) * kScale;
    }
    // Three icon rows of 120 pixels come first, so the looks start at y=360. The 3 stands for one
    // keyboard row plus two pads and does not follow PadCount.
    Sheet sheet{std::max(kColumns * 40 * kScale, tq_width), 3 * 40 * kScale + TqStyleCount * kRowHeight};
    for (int i = 0; i < kColumns; ++i) {
        const Pixels px = Draw(SplitInputs(keys[i]));
        sheet.Put(px.data(), Size, Size, i * 40 * kScale, 0);
    }
    for (int pad = 0; pad < PadCount; ++pad) {
        for (int i = 0; i < Count; ++i) {
            Pixels px;
            // On false the cell stays bare checker board, and an icon keeps the same column on
            // each pad's row.
            if (DrawPad(static_cast<Icon>(i), static_cast<Pad>(pad), px)) {
                sheet.Put(px.data(), Size, Size, i * 40 * kScale, (1 + pad) * 40 * kScale);
            }
        }
    }
    for (int style = 0; style < TqStyleCount; ++style) {
        int left = 0;
        for (int i = 0; i < TqCount; ++i) {
            const std::vector<u8> rgba = DrawTq(static_cast<TqIcon>(i), static_cast<TqStyle>(style));
            sheet.Put(rgba.data(), TqTextures[i].width, TqTextures[i].height, left,
                      3 * 40 * kScale + style * kRowHeight);
            // Same step as summed into tq_width, so the sheet is wide enough for the whole row.
            left += (TqTextures[i].width + 4) * kScale;
        }
    }
    if (!stbi_write_png(argv[1], sheet.w, sheet.h, 3, sheet.px.data(), sheet.w * 3)) {
        std::fprintf(stderr, "kq_prompt_sheet: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
