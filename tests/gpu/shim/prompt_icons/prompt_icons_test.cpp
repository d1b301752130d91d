// The prompt art on the CPU: key labels, the lenient text decoder, properties of the drawn icons,
// the tile addressing against the independent GCN layout model, the Halvaris texture rules and the
// second-style textures. The BC7 bits themselves are checked by a real decoder in the Vulkan test.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_layout_reference.h"
#include "shim/dellmast_prompt_icons.h"
#include "video_core/texture_cache/image_info.h"

namespace prompt_icons_test {

using namespace KqPromptIcons;
using AmdGpu::TileMode;

// Checks the prompt art as bytes in memory, mostly through properties of the picture: light pixels
// counted in a rectangle, equal rows, the colour at one point. Tiled textures are detiled by the
// layout model, or compared block by block with what EncodeBlock gives for the same pixels. The
// font is state shared by the whole process and loaded once for the suite, so a test that takes it
// away has to load it again before it ends. Random input comes from fixed seeds, so a failure
// repeats.
class PromptIcons : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SetFont(BuiltInFont())); }
};

/// The key text and symbols are the only light pixels of a keyboard icon (plate 46, rim 30).
bool IsGlyph(const u8* p) {
    // Looks at red alone and ignores alpha. Soft edge pixels of a letter count only once they are
    // clearly lighter than the plate, so counts taken with this are a little below the drawn area.
    return p[0] > 100;
}

// The rectangle includes x0 and y0 and excludes x1 and y1. Nothing is clipped, so callers keep the
// coordinates within 0 to Size.
int GlyphPixels(const Pixels& px, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            n += IsGlyph(&px[(y * Size + x) * 4]) ? 1 : 0;
        }
    }
    return n;
}

bool RowsEqual(const Pixels& a, const Pixels& b, int y0, int y1) {
    // Compares all four channels of rows y0 to y1 - 1. For rows 0 to 11 that is the first 11 * 32
    // * 4 = 1408 bytes.
    return std::equal(a.begin() + y0 * Size * 4, a.begin() + y1 * Size * 4, b.begin() + y0 * Size * 4);
}

TEST_F(PromptIcons, KeyLabelsFollowTheTableAndTheNamingRules) {
    // Keypad digits get the prefix Num, but kpenter reads like the main Enter key. Mouse words
    // have an empty label, as they are drawn as symbols, and words without a label of their own,
    // such as fx and numlock, come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"f5", "F5"},         {"f12", "F12"},        {"kp5", "Num5"},      {"kpperiod", "Num."},
        {"kpenter", "Enter"}, {"w", "W"},            {"7", "7"},           {";", ";"},
        {"space", "Space"},   {"lshift", "Shift"},   {"rctrl", "Ctrl"},    {"escape", "Esc"},
        {"pgdown", "PgDn"},   {"up", "\u2191"},      {"left", "\u2190"},   {"grave", "`"},
        {"backslash", "\\"},  {"capslock", "Caps"},  {"printscreen", "PrtSc"}, {"rwin", "Win"},
        {"mouse", ""},        {"leftbutton", ""},    {"sidebuttonback", ""}, {"mousewheelup", ""},
        {"", ""},             {"fx", "fx"},          {"numlock", "numlock"},
    };
    for (const auto& [input, label] : cases) {
        EXPECT_EQ(KeyLabel(input), label) << input;
    }
}

TEST_F(PromptIcons, CodepointsAreLenientAndStopAtTheTextsEnd) {
    // Worked values: E2 keeps its low four bits, 2, and 86 adds its low six, 6, so without the
    // third byte the result is 2 * 64 + 6 = 0x86. FF keeps its low three bits, 7. 80 keeps 0 in
    // the same way, and 41 adds 1.
    const std::vector<std::pair<std::string, std::vector<u32>>> cases{
        {"Ab", {'A', 'b'}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x86\x91", {0x2191}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xE2\x86", {0x86}},             // cut by the end: what was read
        {"\xFF", {0x07}},                 // any other lead byte starts four bytes
        {"\x80\x41", {(0u << 6) | 0x01}}, // a stray continuation byte leads, 'A' follows unchecked
    };
    for (const auto& [text, cps] : cases) {
        EXPECT_EQ(Codepoints(text), cps);
    }
    // A view whose next byte in memory is a continuation byte: only the view is read.
    const char buffer[] = "\xE2\x86\x91";
    // Reading one byte past the view would find 0x91 and return 0x2191 instead.
    EXPECT_EQ(Codepoints(std::string_view(buffer, 2)), std::vector<u32>{0x86});
    EXPECT_TRUE(Codepoints({}).empty());
}

TEST_F(PromptIcons, InputsSplitAtSingleBlanksWithoutEmptyPieces) {
    // The double blank and the blank at the end would each leave an empty word in a plain split.
    EXPECT_EQ(SplitInputs("w  a s d "), (std::vector<std::string>{"w", "a", "s", "d"}));
    EXPECT_TRUE(SplitInputs("").empty());
    EXPECT_TRUE(SplitInputs("   ").empty());
}

TEST_F(PromptIcons, KeyIconsHaveARimAPlateAndTransparentCorners) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"f5"}, {"lctrl+lshift+f5"}, {"w", "a", "s", "d"}, {"leftbutton"}}) {
        const Pixels px = Draw(words);
        // Byte 3 is the alpha of pixel (0, 0); the next check takes the alpha of the opposite
        // corner, (31, 31).
        EXPECT_EQ(px[3], 0) << "corner";
        EXPECT_EQ(px[(31 * Size + 31) * 4 + 3], 0) << "corner";
        // Pixel (16, 1), the middle of the top edge, lies on the rim for each of these keys.
        const u8* rim = &px[(1 * Size + 16) * 4];
        EXPECT_EQ(rim[0], 30);
        EXPECT_EQ(rim[3], 255);
        // Pixel (4, 27), low on the left, is inside the rim and clear of text and symbols in all
        // five pictures, so it shows the bare plate.
        const u8* plate = &px[(27 * Size + 4) * 4];
        EXPECT_EQ(plate[0], 46);
        EXPECT_EQ(plate[3], 255);
        // This holds for the empty word list too: a key without a binding still carries a mark.
        // That mark comes from the font, as an empty list drawn without one has no light pixels.
        EXPECT_GT(GlyphPixels(px, 2, 2, 30, 30), 0) << "the text or symbol is drawn";
    }
}

TEST_F(PromptIcons, ModifiersGoOnASmallLineAboveTheMainKey) {
    const Pixels combo = Draw({"lctrl+lshift+f5"});
    const Pixels plain = Draw({"f5"});
    // "Ctrl+Shift" sits in the top rows, "F5" below it.
    EXPECT_GT(GlyphPixels(combo, 0, 0, 32, 11), 10);
    // Rows 11 and 12 are in neither count, which leaves a gap for the border between the two
    // lines.
    EXPECT_GT(GlyphPixels(combo, 0, 13, 32, 32), 10);
    // The same top rows that hold modifiers in the combination stay empty here, so a lone key does
    // not reserve room for them.
    EXPECT_EQ(GlyphPixels(plain, 0, 0, 32, 7), 0) << "a key alone is centred";
    // The line shows the labels: either side's Ctrl and Shift read the same, Alt does not.
    EXPECT_TRUE(RowsEqual(combo, Draw({"rctrl+rshift+f5"}), 0, 11));
    // Shows that the equality before it is not trivial: a modifier with another label does change
    // the top rows.
    EXPECT_FALSE(RowsEqual(combo, Draw({"lalt+lshift+f5"}), 0, 11));
    // The main key's text is its own: another main key changes only the lower part.
    EXPECT_TRUE(RowsEqual(combo, Draw({"lctrl+lshift+f6"}), 0, 11));
    // The other half of the pair: F6 must differ from F5 below the modifier line, or the equal top
    // rows would prove little.
    EXPECT_FALSE(RowsEqual(combo, Draw({"lctrl+lshift+f6"}), 13, 32));
}

TEST_F(PromptIcons, SeveralKeysShareOneShrunkLine) {
    const Pixels wasd = Draw({"w", "a", "s", "d"});
    // The box starts inside out, so the first light pixel sets all four sides. If none is found
    // the width comes to -1 - 32 + 1 = -32 and the width check fails.
    int top = Size, bottom = -1, left = Size, right = -1;
    // Skips the two outermost pixels on each side, where the rim runs.
    for (int y = 2; y < 30; ++y) {
        for (int x = 2; x < 30; ++x) {
            if (IsGlyph(&wasd[(y * Size + x) * 4])) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    EXPECT_GE(right - left + 1, 20) << "one line across the key";
    EXPECT_LE(right - left + 1, 28);
    EXPECT_LE(bottom - top + 1, 12) << "one line, shrunk below its largest size";
    // Only the part after the last '+' of each word counts.
    EXPECT_EQ(wasd, Draw({"lshift+w", "a", "s", "d"}));
}

TEST_F(PromptIcons, ArrowWordsTakeTheirFourPlaces) {
    const Pixels all = Draw({"up", "down", "left", "right"});
    const Pixels vertical = Draw({"up", "down"});
    // One box per arrow, each touching a different side of the plate. More than three light pixels
    // count as an arrow, so the exact shape can change without breaking the test.
    const auto top = [](const Pixels& p) { return GlyphPixels(p, 11, 3, 21, 14); };
    const auto bottom = [](const Pixels& p) { return GlyphPixels(p, 11, 18, 21, 29); };
    const auto left = [](const Pixels& p) { return GlyphPixels(p, 3, 12, 14, 21); };
    const auto right = [](const Pixels& p) { return GlyphPixels(p, 18, 12, 29, 21); };
    EXPECT_GT(top(all), 3);
    EXPECT_GT(bottom(all), 3);
    EXPECT_GT(left(all), 3);
    EXPECT_GT(right(all), 3);
    EXPECT_GT(top(vertical), 3);
    EXPECT_GT(bottom(vertical), 3);
    // These boxes cover rows 14 to 18 and stay out of columns 12 to 19, where the up and down
    // arrows stand, so a light pixel here means that a side arrow was drawn.
    EXPECT_EQ(GlyphPixels(vertical, 3, 14, 12, 19), 0);
    EXPECT_EQ(GlyphPixels(vertical, 20, 14, 29, 19), 0);
}

TEST_F(PromptIcons, MouseButtonsFillTheirQuarter) {
    const Pixels mouse = Draw({"mouse"});
    const Pixels left = Draw({"leftbutton"});
    const Pixels right = Draw({"rightbutton"});
    const auto at = [](const Pixels& p, int x, int y) { return IsGlyph(&p[(y * Size + x) * 4]); };
    // Top 4.5, split near 14.4: (12, 9) is in the left quarter, (20, 9) in the right one.
    EXPECT_FALSE(at(mouse, 12, 9));
    EXPECT_FALSE(at(mouse, 20, 9));
    EXPECT_TRUE(at(left, 12, 9));
    EXPECT_FALSE(at(left, 20, 9));
    EXPECT_TRUE(at(right, 20, 9));
    EXPECT_FALSE(at(right, 12, 9));
    // The outline is drawn in every case; the lower half stays the plate.
    EXPECT_TRUE(at(mouse, 9, 20));
    // Point (13, 22) is inside the mouse's body but below the buttons, so the fill must not run
    // down to it.
    EXPECT_FALSE(at(left, 13, 22));
    // A mouse word among keys leaves the line to the keys.
    EXPECT_EQ(Draw({"e", "mouse"}), Draw({"e", "leftbutton"}));
    // Without this check the equality above would also pass if the second word were ignored
    // altogether.
    EXPECT_NE(Draw({"e", "mouse"}), Draw({"e", "q"}));
    // With no key left over, two different buttons do not fill two quarters; neither is marked.
    EXPECT_EQ(Draw({"leftbutton", "rightbutton"}), mouse) << "only mouse words: the plain mouse";
}

TEST_F(PromptIcons, PadArtExistsOnlyForButtonsThatHaveIt) {
    for (const Pad pad : {PadXbox, PadSwitch}) {
        for (int i = 0; i < Count; ++i) {
            const Icon icon = static_cast<Icon>(i);
            Pixels out;
            // A fill value to recognise: if a refused call wrote even one byte, the check for
            // untouched output below would see it.
            out.fill(0x5A);
            // The last condition is a range over the enumerators from L_D to L_UDLR, so it depends
            // on their order. An icon inserted between them would count as having no pad art.
            const bool none = icon == LS || icon == RS || icon == TP_R ||
                              (icon >= L_D && icon <= L_UDLR);
            // The return value is the only sign that there is art, so a caller has to test it
            // before using the output.
            EXPECT_EQ(DrawPad(icon, pad, out), !none) << Names[i] << " pad " << pad;
            if (none) {
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 v) { return v == 0x5A; }))
                    << Names[i] << ": output untouched";
            } else {
                EXPECT_EQ(out[3], 0) << Names[i];
                // Pixel (1, 16), the middle of the left edge, has the same rim colour as the
                // keyboard keys.
                EXPECT_EQ(out[(16 * Size + 1) * 4], 30) << Names[i] << ": rim";
            }
        }
    }
    // Xbox faces carry their letter colours; Switch faces the key colour.
    const auto dominant = [](Icon icon, Pad pad, int channel) {
        Pixels px;
        EXPECT_TRUE(DrawPad(icon, pad, px));
        int n = 0;
        for (int i = 0; i < Size * Size; ++i) {
            const u8* p = &px[i * 4];
            // Wrapping with % 3 picks the other two colour channels; for blue, channel 2, they are
            // 0 and 1. Asking for a lead of more than 60 over the larger one leaves out grey and
            // white pixels, whose channels are nearly equal.
            const int others = std::max(p[(channel + 1) % 3], p[(channel + 2) % 3]);
            n += p[channel] > others + 60 ? 1 : 0;
        }
        return n;
    };
    EXPECT_GT(dominant(Cancel, PadXbox, 1), 5) << "green A";
    EXPECT_GT(dominant(OK, PadXbox, 0), 5) << "red B";
    EXPECT_GT(dominant(R_L, PadXbox, 2), 5) << "blue X";
    // The same button that shows green on the Xbox pad has no pixel with leading green here, so
    // the colour belongs to the pad and not to the icon.
    EXPECT_EQ(dominant(Cancel, PadSwitch, 1), 0);
}

TEST_F(PromptIcons, WithoutAReadyFontIconsAreDrawnWithoutText) {
    // Pictures with text are taken before the font goes, to compare with both the bare drawings
    // and those after reloading.
    const Pixels f5 = Draw({"f5"});
    Pixels pad_a, pad_x;
    ASSERT_TRUE(DrawPad(Cancel, PadXbox, pad_a));
    const std::vector<u8> ps_l3 = DrawTq(TqL3, TqPs5);
    const std::vector<u8> one_l3 = DrawTq(TqL3, TqXboxOne);

    // An empty font returns false and also drops the loaded one: from here on text is left out
    // while plates and shapes are still drawn.
    EXPECT_FALSE(SetFont({}));
    const Pixels bare = Draw({"f5"});
    EXPECT_NE(bare, f5);
    EXPECT_EQ(GlyphPixels(bare, 0, 0, 32, 32), 0);
    // With the text gone, a key, a combination and an empty binding all reduce to the same plate.
    EXPECT_EQ(bare, Draw({}));
    EXPECT_EQ(bare, Draw({"lctrl+lshift+f5"}));
    ASSERT_TRUE(DrawPad(Cancel, PadXbox, pad_a));
    ASSERT_TRUE(DrawPad(R_L, PadXbox, pad_x));
    EXPECT_EQ(pad_a, pad_x) << "the disc plate alone";
    EXPECT_EQ(DrawTq(TqL3, TqPs5), DrawTq(TqL3, TqXboxOne)) << "the sticks differ only in their text";
    EXPECT_NE(DrawTq(TqL3, TqPs5), ps_l3);
    for (int s = 0; s < TqStyleCount; ++s) {
        for (int i = 0; i < TqCount; ++i) {
            // Missing text must not change the size of a picture, since EncodeTq refuses a picture
            // of any other size.
            EXPECT_EQ(DrawTq(static_cast<TqIcon>(i), static_cast<TqStyle>(s)).size(),
                      static_cast<size_t>(TqTextures[i].width * TqTextures[i].height * 4));
        }
    }
    const std::vector<u8> garbage(64, 0xEE);
    // Bytes that are no font are refused as well, and drawing goes on without text as before.
    EXPECT_FALSE(SetFont(garbage));
    EXPECT_EQ(Draw({"f5"}), bare);

    // Needed by the tests that follow in this process: the suite loads the font only once, at its
    // start.
    ASSERT_TRUE(SetFont(BuiltInFont()));
    // Equal to the last byte, so nothing of the bare drawings is left behind after reloading.
    EXPECT_EQ(Draw({"f5"}), f5);
    EXPECT_EQ(DrawTq(TqL3, TqXboxOne), one_l3);
}

TEST_F(PromptIcons, StickNamesDependOnTheLook) {
    // Same disc and ring in both looks: only the text differs ("L3"/"R3" against "LS"/"RS").
    EXPECT_NE(DrawTq(TqL3, TqPs5), DrawTq(TqL3, TqXboxOne));
    EXPECT_NE(DrawTq(TqR3, TqPs5), DrawTq(TqR3, TqXboxOne));
    // Within one look the left and right sticks still differ, so the name follows both the side
    // and the look.
    EXPECT_NE(DrawTq(TqL3, TqPs5), DrawTq(TqR3, TqPs5));
    // The shoulders' names follow the same rule; the PS5 bumper and trigger differ in their name.
    EXPECT_NE(DrawTq(TqL1, TqPs5), DrawTq(TqL1, TqXboxOne));
}

TEST_F(PromptIcons, TriggersAreTallerAndRounderThanBumpers) {
    // Finds the upper edge of the shape in column x, as the first row with alpha above half. It
    // returns -1 for an empty column and assumes a picture at least 64 rows high.
    const auto first_row = [](const std::vector<u8>& px, int w, int x) {
        for (int y = 0; y < 64; ++y) {
            if (px[(y * w + x) * 4 + 3] > 128) {
                return y;
            }
        }
        return -1;
    };
    // Does the same along row y: the first column with alpha above half, which tells how far a
    // rounded corner pushes the edge inwards.
    const auto indent = [](const std::vector<u8>& px, int w, int y) {
        for (int x = 0; x < w; ++x) {
            if (px[(y * w + x) * 4 + 3] > 128) {
                return x;
            }
        }
        return -1;
    };
    const std::vector<u8> trigger = DrawTq(TqL2, TqXbox360);
    const std::vector<u8> bumper = DrawTq(TqL1, TqXbox360);
    // Column 48 is the middle of the 96 pixel wide picture, away from the corners. With heights of
    // 52 and 36 the plates end before rows 58 and 50, so rows 7 and 15 below are each one row
    // under a top edge and row 57 is the trigger's last.
    EXPECT_EQ(first_row(trigger, 96, 48), 6);
    EXPECT_EQ(first_row(bumper, 96, 48), 14);
    // Top radius 0.45 x 52 against 0.38 x 36: the trigger's top row starts further in.
    EXPECT_GT(indent(trigger, 96, 7), indent(bumper, 96, 15));
    // Bottom radius 5 for the trigger: its lowest row starts near the plate's side.
    EXPECT_LT(indent(trigger, 96, 57), indent(trigger, 96, 7));
}

TEST_F(PromptIcons, TileOffsetsOfTheBlockTextures) {
    // Arguments are block column, block row and texture width in pixels. A tile is 8 x 8 blocks of
    // 16 bytes, 1024 bytes, and inside it x and y bits alternate: (1, 0) is block 1, (0, 1) block
    // 2 and (7, 7) block 63, at 63 * 16 = 1008. A width of 1024 gives 32 tiles to a row, so block
    // row 8 starts at 32 * 1024 = 32768.
    EXPECT_EQ(TiledBlockOffset(0, 0, 1024), 0);
    EXPECT_EQ(TiledBlockOffset(1, 0, 1024), 16);
    EXPECT_EQ(TiledBlockOffset(0, 1, 1024), 32);
    EXPECT_EQ(TiledBlockOffset(8, 0, 1024), 1024);
    EXPECT_EQ(TiledBlockOffset(0, 8, 1024), 32768);
    EXPECT_EQ(TiledBlockOffset(7, 7, 32), 1008);

    // Random pixels make the 64 blocks differ from each other, so two blocks stored in swapped
    // places would be noticed.
    Pixels icon;
    std::mt19937 rng{7};
    for (u8& v : icon) {
        v = static_cast<u8>(rng());
    }
    const std::vector<u8> bytes = Encode(icon);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(Bytes));
    for (int by = 0; by < 8; ++by) {
        for (int bx = 0; bx < 8; ++bx) {
            std::array<u8, 16> block;
            EncodeBlock(icon, Size, bx, by, block);
            // Ties the whole-icon encoder to the two functions it can be described by: each
            // block's bits are those of EncodeBlock, stored at the tiled offset.
            EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + TiledBlockOffset(bx, by, 32)))
                << bx << "," << by;
        }
    }
}

TEST_F(PromptIcons, TileAddressesMatchTheIndependentGcnModel) {
    using namespace GcnReference;
    // The atlas (1024x512 BC7), an icon (32x32 BC7), and every Halvaris size in both layouts.
    const Layout atlas = Describe(MakeSurface({TileMode::Thin1DThin, 128, 1024, 512, 1, 1, 1, 1, true}));
    // Loops over blocks, not pixels: 512 / 4 = 128 rows of 1024 / 4 = 256. ASSERT stops at the
    // first wrong address instead of reporting thousands.
    for (int by = 0; by < 128; ++by) {
        for (int bx = 0; bx < 256; ++bx) {
            ASSERT_EQ(static_cast<u64>(TiledBlockOffset(bx, by, 1024)), TiledOffset(atlas, bx, by, 0, 0))
                << bx << "," << by;
        }
    }
    const Layout icon = Describe(MakeSurface({TileMode::Thin1DThin, 128, 32, 32, 1, 1, 1, 1, true}));
    for (int by = 0; by < 8; ++by) {
        for (int bx = 0; bx < 8; ++bx) {
            ASSERT_EQ(static_cast<u64>(TiledBlockOffset(bx, by, 32)), TiledOffset(icon, bx, by, 0, 0));
        }
    }
    for (const HalvarTexture& t : HalvarTextures) {
        const bool block = t.bits == 128;
        const Layout layout = Describe(MakeSurface({TileMode::Thin1DThin, t.bits, t.width, t.height, 1, 1, 1, 1, block}));
        // The table's byte count has to be the full tiled size, including what the layout adds to
        // fill whole tiles.
        EXPECT_EQ(layout.size, t.bytes);
        // A coordinate means a 4 x 4 block for the 128-bit textures and a single pixel for the
        // others.
        const int w = static_cast<int>(block ? t.width / 4 : t.width);
        const int h = static_cast<int>(block ? t.height / 4 : t.height);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Both functions take the width in pixels, also when x and y count blocks.
                const u64 ours = block ? HalvarBlockOffset(x, y, static_cast<int>(t.width))
                                       : HalvarPixelOffset(x, y, static_cast<int>(t.width));
                ASSERT_EQ(ours, TiledOffset(layout, x, y, 0, 0)) << t.width << "x" << t.height << " " << x << "," << y;
            }
        }
    }
}

std::vector<u8> RandomBytes(size_t size, u32 seed) {
    // The C++ standard fixes the sequence of mt19937 for a given seed, so the bytes are the same
    // on each platform.
    std::mt19937 rng{seed};
    std::vector<u8> bytes(size);
    for (u8& v : bytes) {
        v = static_cast<u8>(rng());
    }
    return bytes;
}

TEST_F(PromptIcons, HalvarTexturesRefuseWhatDoesNotFit) {
    const HalvarTexture good = HalvarTextures[0];
    const std::vector<u8> original = RandomBytes(good.bytes, 1);
    // The unchanged row has to render first; otherwise the refusals below could all have some
    // other cause.
    ASSERT_FALSE(RenderHalvarTexture(good, 0, original, nullptr).empty());
    struct Case {
        const char* what;
        HalvarTexture t;
        int style;
        size_t size;
    };
    // Each changed case starts from a fresh copy of the good row, so changes do not add up from
    // case to case.
    const auto with = [&](auto change) {
        HalvarTexture t = good;
        change(t);
        return t;
    };
    // Only the first case has a buffer whose size differs from the texture's byte count. In the
    // two cases called shorter than its tiles both say 8192, so the refusal has to come from the
    // dimensions: 128 x 128 in BC7 is 32 * 32 blocks of 16 bytes, 16384.
    const std::vector<Case> cases{
        {"size mismatch", good, 0, good.bytes - 1},
        {"width 0", with([](HalvarTexture& t) { t.width = 0; }), 0, good.bytes},
        {"height 0", with([](HalvarTexture& t) { t.height = 0; }), 0, good.bytes},
        {"width above 1024", with([](HalvarTexture& t) { t.width = 1025; }), 0, good.bytes},
        {"style -2", good, -2, good.bytes},
        {"style 3", good, 3, good.bytes},
        {"bounds past the right", with([](HalvarTexture& t) { t.bounds.x = 40; }), 0, good.bytes},
        {"bounds past the bottom", with([](HalvarTexture& t) { t.bounds.h = 60; }), 0, good.bytes},
        {"negative bounds", with([](HalvarTexture& t) { t.bounds.y = -1; }), 0, good.bytes},
        {"empty bounds", with([](HalvarTexture& t) { t.bounds.w = 0; }), 0, good.bytes},
        {"bits 64", with([](HalvarTexture& t) { t.bits = 64; }), 0, good.bytes},
        {"shorter than its tiles", with([](HalvarTexture& t) { t.bytes = 8192; }), 0, 8192},
        {"BC7 shorter than its tiles", with([](HalvarTexture& t) { t.bits = 128; t.width = t.height = 128; t.bytes = 8192; }),
         0, 8192},
    };
    for (const Case& c : cases) {
        const std::vector<u8> bytes = RandomBytes(c.size, 2);
        EXPECT_TRUE(RenderHalvarTexture(c.t, c.style, bytes, nullptr).empty()) << c.what;
    }
    // An icon without a second-style counterpart: no PS5 look, the pad art otherwise.
    const HalvarTexture start = HalvarTextures[20];
    const std::vector<u8> start_original = RandomBytes(start.bytes, 3);
    // An empty result is how a missing picture is reported, the same as for bad arguments.
    EXPECT_TRUE(RenderHalvarTexture(start, 2, start_original, nullptr).empty());
    const std::vector<u8> xbox = RenderHalvarTexture(start, 0, start_original, nullptr);
    // Style -1 selects the Switch pad's art, which therefore has to differ from the Xbox picture.
    const std::vector<u8> switch_art = RenderHalvarTexture(start, -1, start_original, nullptr);
    EXPECT_FALSE(xbox.empty());
    EXPECT_FALSE(switch_art.empty());
    EXPECT_NE(xbox, switch_art);
    EXPECT_EQ(xbox, RenderHalvarTexture(start, 1, start_original, nullptr)) << "the Xbox pad art in both looks";
}

/// The texture as RGBA8 rows, through the independent layout model.
std::vector<u8> DetilePixels(const HalvarTexture& t, std::span<const u8> tiled) {
    // Takes 32 bits per pixel for granted, whatever t.bits says, so block textures must not be
    // passed in; the test below handles those separately and moves on before it gets here.
    const auto layout = GcnReference::Describe(GcnReference::MakeSurface({TileMode::Thin1DThin, 32, t.width, t.height}));
    std::vector<u8> linear(static_cast<size_t>(t.width) * t.height * 4);
    GcnReference::Detile(layout, tiled, linear);
    return linear;
}

bool Inside(const Area& a, int x, int y) {
    // The right and bottom edges are excluded, so neighbouring areas share no pixel.
    return x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h;
}

TEST_F(PromptIcons, HalvarTexturesChangeOnlyWhatTheirKindAllows) {
    Pixels key = Draw({"f5"});
    // One row of each size class and layout, plain and on a plate.
    for (const int row : {0, 2, 20, 23, 38}) {
        const HalvarTexture& t = HalvarTextures[row];
        // A random original makes it visible whether a byte was kept, cleared or overwritten.
        const std::vector<u8> original = RandomBytes(t.bytes, 10 + row);
        for (const int style : {-1, 0, 1, 2}) {
            // A null key asks for the pad or second-style art that the style selects; otherwise
            // the given keyboard picture is put in.
            for (const Pixels* k : {static_cast<const Pixels*>(nullptr), static_cast<const Pixels*>(&key)}) {
                const std::vector<u8> out = RenderHalvarTexture(t, style, original, k);
                if (out.empty()) {
                    // Start in the PS5 look is the one combination allowed to come back empty, and
                    // only without a key picture, because a key picture does not need the art that
                    // is missing.
                    EXPECT_TRUE(t.icon == Start && style == 2 && !k) << row;
                    continue;
                }
                ASSERT_EQ(out.size(), original.size());
                if (t.bits == 128) {
                    // Blocks wholly outside the bounds hold an encoded transparent block.
                    std::vector<u8> clear(static_cast<size_t>(t.width) * 16 * 4, 0);
                    std::array<u8, 16> transparent;
                    // What a transparent block looks like is taken from the encoder itself, so
                    // this check does not depend on how it writes one.
                    EncodeBlock(clear, static_cast<int>(t.width), 0, 0, transparent);
                    int art_blocks = 0;
                    for (int by = 0; by < static_cast<int>(t.height) / 4; ++by) {
                        for (int bx = 0; bx < static_cast<int>(t.width) / 4; ++bx) {
                            const u8* b = &out[HalvarBlockOffset(bx, by, static_cast<int>(t.width))];
                            // A block counts as outside only if none of its four columns or none
                            // of its four rows reach the bounds. With bounds.x = 10, block 1
                            // covers columns 4 to 7 and is outside, while block 2 covers 8 to 11
                            // and may hold art.
                            const bool outside = bx * 4 + 3 < t.bounds.x || bx * 4 >= t.bounds.x + t.bounds.w ||
                                                 by * 4 + 3 < t.bounds.y || by * 4 >= t.bounds.y + t.bounds.h;
                            const bool same = std::equal(transparent.begin(), transparent.end(), b);
                            if (outside) {
                                ASSERT_TRUE(same) << row << " block " << bx << "," << by;
                            }
                            // Blocks that differ from the transparent one are counted over the
                            // whole texture, so a result left empty throughout cannot pass.
                            art_blocks += same ? 0 : 1;
                        }
                    }
                    EXPECT_GT(art_blocks, 20) << row;
                    continue;
                }
                const std::vector<u8> before = DetilePixels(t, original);
                const std::vector<u8> after = DetilePixels(t, out);
                int art = 0;
                for (int y = 0; y < static_cast<int>(t.height); ++y) {
                    for (int x = 0; x < static_cast<int>(t.width); ++x) {
                        const size_t at = (static_cast<size_t>(y) * t.width + x) * 4;
                        if (Inside(t.bounds, x, y)) {
                            art += after[at + 3] > 0 ? 1 : 0;
                            continue;
                        }
                        // Outside the bounds the two kinds follow opposite rules: a texture on a
                        // plate keeps the original's pixels exactly, while a plain one is cleared
                        // to transparent even though the original was random there.
                        if (t.on_plate) {
                            ASSERT_TRUE(std::equal(&after[at], &after[at] + 4, &before[at]))
                                << row << ": the plate texture keeps " << x << "," << y;
                        } else if (t.touch_side == 0) {
                            ASSERT_EQ(after[at + 3], 0) << row << ": transparent at " << x << "," << y;
                        }
                    }
                }
                EXPECT_GT(art, t.bounds.w * t.bounds.h / 4) << row << " style " << style;
            }
        }
    }
}

TEST_F(PromptIcons, PlateArtIsCroppedToItsBrightPixels) {
    const HalvarTexture& t = HalvarTextures[38];
    ASSERT_TRUE(t.on_plate);
    // A dark plate colour everywhere (the game's flat plate), tiled.
    std::vector<u8> linear(static_cast<size_t>(t.width) * t.height * 4);
    for (size_t i = 0; i < linear.size(); i += 4) {
        linear[i] = 60;
        linear[i + 1] = 50;
        linear[i + 2] = 40;
        linear[i + 3] = 255;
    }
    // The renderer works on tiled bytes, so the picture built in rows is first put into that order
    // by the model and the result is detiled again for the checks.
    std::vector<u8> original(t.bytes);
    const auto layout = GcnReference::Describe(GcnReference::MakeSurface({TileMode::Thin1DThin, 32, t.width, t.height}));
    GcnReference::Tile(layout, linear, original);
    for (const int style : {0, 1, 2}) {
        const std::vector<u8> after = DetilePixels(t, RenderHalvarTexture(t, style, original, nullptr));
        ASSERT_EQ(after.size(), linear.size());
        // Starts outside the range of coordinates on both sides, so the first bright pixel sets
        // all four limits.
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        for (int y = 0; y < static_cast<int>(t.height); ++y) {
            for (int x = 0; x < static_cast<int>(t.width); ++x) {
                const u8* p = &after[(static_cast<size_t>(y) * t.width + x) * 4];
                EXPECT_EQ(p[3], 255) << "alpha is kept";
                // Red more than 40 above the plate's 60 marks the art. Fainter blended edges are
                // left out, so the box found can be slightly smaller than the drawn shape.
                if (p[0] > 60 + 40) {
                    ASSERT_TRUE(Inside(t.bounds, x, y)) << x << "," << y;
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                }
            }
        }
        // If nothing bright was drawn, x1 is still -1, and the test stops before judging a box
        // that was never set.
        ASSERT_GE(x1, 0) << style;
        // Cropped to its bright pixels, the art fills the bounds in one direction.
        const bool fills_width = x0 <= t.bounds.x + 1 && x1 >= t.bounds.x + t.bounds.w - 2;
        // The last row inside is y + h - 1, so + 1 and - 2 leave one pixel of slack at each end,
        // where a soft edge may stay below the brightness limit.
        const bool fills_height = y0 <= t.bounds.y + 1 && y1 >= t.bounds.y + t.bounds.h - 2;
        EXPECT_TRUE(fills_width || fills_height) << style << ": " << x0 << "," << y0 << " - " << x1 << "," << y1;
    }
}

TEST_F(PromptIcons, TouchSideMarksTheCornerWithAWhiteDisc) {
    const HalvarTexture& t = HalvarTextures[23];
    // Makes sure the row is one marked on the left, which decides the corner searched below.
    ASSERT_EQ(t.touch_side, -1);
    const std::vector<u8> original = RandomBytes(t.bytes, 5);
    const std::vector<u8> after = DetilePixels(t, RenderHalvarTexture(t, 1, original, nullptr));
    ASSERT_FALSE(after.empty());
    // The disc of radius width / 10 sits in the art's lower left corner, inside the bounds.
    int white = 0;
    // Searches only the lower left quarter of the bounds: the rows from half height down and the
    // columns of the left half.
    for (int y = t.bounds.y + t.bounds.h / 2; y < t.bounds.y + t.bounds.h; ++y) {
        for (int x = t.bounds.x; x < t.bounds.x + t.bounds.w / 2; ++x) {
            const u8* p = &after[(static_cast<size_t>(y) * t.width + x) * 4];
            // Asks for pure white at full alpha. Four random bytes are all 255 about once in 2^32
            // pixels, so the original does not supply the count.
            white += p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255 ? 1 : 0;
        }
    }
    EXPECT_GT(white, 100);
}

TEST_F(PromptIcons, GlyphsMapTheirCodesAndRefuseBadBuffers) {
    // The flag chooses between two code tables: the same letter can name an icon in one and
    // nothing in the other. Count stands for no icon.
    EXPECT_EQ(GlyphIcon(false, 'A'), L2);
    EXPECT_EQ(GlyphIcon(false, 'o'), Start);
    EXPECT_EQ(GlyphIcon(false, 'a'), Count);
    EXPECT_EQ(GlyphIcon(true, 'a'), OK);
    EXPECT_EQ(GlyphIcon(true, 'r'), Start);
    EXPECT_EQ(GlyphIcon(true, 'A'), Count);
    // 0x161 cut down to a byte is 0x61, the letter a, which this table maps to OK, so the code has
    // to be compared at its full width.
    EXPECT_EQ(GlyphIcon(true, 0x161), Count) << "no wrap to a byte";

    // One byte per pixel, 30 rows of 40. The glyph is 30 wide, so each row ends in 10 bytes that
    // belong to the buffer but not to the picture.
    std::vector<u8> coverage(40 * 30, 0x77);
    EXPECT_FALSE(DrawHalvarGlyph(false, 'h', PadXbox, nullptr, 30, 30, 40, 0));
    EXPECT_FALSE(DrawHalvarGlyph(false, 'h', PadXbox, coverage.data(), 0, 30, 40, 0));
    // The pitch may not be smaller than the width, or rows would overlap.
    EXPECT_FALSE(DrawHalvarGlyph(false, 'h', PadXbox, coverage.data(), 30, 30, 29, 0));
    // A width of 4097 is refused although the pitch would hold it. The buffer has only 1200 bytes,
    // so the refusal has to come before any write.
    EXPECT_FALSE(DrawHalvarGlyph(false, 'h', PadXbox, coverage.data(), 4097, 1, 5000, 0));
    EXPECT_FALSE(DrawHalvarGlyph(false, 'z', PadXbox, coverage.data(), 30, 30, 40, 0));
    EXPECT_FALSE(DrawHalvarGlyph(false, 'o', PadXbox, coverage.data(), 30, 30, 40, 2)) << "Start has no PS5 art";
    // Checked once after all the refused calls: none of them may have touched the buffer.
    EXPECT_TRUE(std::all_of(coverage.begin(), coverage.end(), [](u8 v) { return v == 0x77; }));

    ASSERT_TRUE(DrawHalvarGlyph(false, 'h', PadXbox, coverage.data(), 30, 30, 40, 0));
    for (int y = 0; y < 30; ++y) {
        // Column 35 lies in the tail, columns 30 to 39, and has to keep its old value in each row.
        EXPECT_EQ(coverage[y * 40 + 35], 0x77) << "the pitch's tail stays";
    }
    // The corner was 0x77 before, so transparent pixels are written as zero and not skipped.
    EXPECT_EQ(coverage[0], 0) << "transparent corner";
    EXPECT_GT(coverage[15 * 40 + 15], 0);
    // The icon refused with style 2 does have a picture here, so the refusal belongs to the look
    // and not to the code.
    ASSERT_TRUE(DrawHalvarGlyph(false, 'o', PadSwitch, coverage.data(), 30, 30, 40, -1));
}

TEST_F(PromptIcons, SecondStyleTexturesKeepTheirPadding) {
    // BC7 takes one byte per pixel, counted over whole 32 x 32 pixel tiles: TqL1 at 96 x 64 gives
    // 6144.
    EXPECT_EQ(TqBytes(TqCross), 4096u);
    EXPECT_EQ(TqBytes(TqL1), 6144u);
    EXPECT_EQ(TqBytes(TqTouchpad), 4096u);
    EXPECT_EQ(TqBytes(TqTouchpadSmall), 2048u);
    EXPECT_EQ(TqBytes(TqL3), 4096u);
    for (int i = 0; i < TqCount; ++i) {
        const TqIcon icon = static_cast<TqIcon>(i);
        const int w = TqTextures[i].width, h = TqTextures[i].height;
        const std::vector<u8> original = RandomBytes(TqBytes(icon), 20 + i);
        const std::vector<u8> rgba = DrawTq(icon, TqXbox360);
        const std::vector<u8> out = EncodeTq(icon, rgba, original);
        ASSERT_EQ(out.size(), original.size());
        // One flag per 16-byte block of the texture. The loop below marks the blocks that the
        // picture fills, and the unmarked ones are the padding.
        std::vector<bool> picture(original.size() / 16, false);
        for (int by = 0; by < h / 4; ++by) {
            for (int bx = 0; bx < w / 4; ++bx) {
                const u64 at = HalvarBlockOffset(bx, by, w);
                picture[at / 16] = true;
                std::array<u8, 16> block;
                EncodeBlock(rgba, w, bx, by, block);
                // Each marked block has to be EncodeBlock's result for the same pixels, so the
                // texture encoder adds nothing of its own.
                ASSERT_TRUE(std::equal(block.begin(), block.end(), out.begin() + static_cast<long>(at)));
            }
        }
        // The original is random, so padding that was cleared or written over would differ from
        // it.
        for (size_t b = 0; b < picture.size(); ++b) {
            if (!picture[b]) {
                ASSERT_TRUE(std::equal(out.begin() + static_cast<long>(b * 16), out.begin() + static_cast<long>(b * 16 + 16),
                                       original.begin() + static_cast<long>(b * 16)))
                    << i << ": padding block " << b;
            }
        }
        // A short original is padded with zeros; a wrong picture size is refused.
        EXPECT_EQ(EncodeTq(icon, rgba, {}).size(), TqBytes(icon));
        // Leaving out the last pixel, 4 bytes, makes the picture the wrong size; the result is
        // empty rather than a texture with a damaged block.
        EXPECT_TRUE(EncodeTq(icon, std::span<const u8>(rgba).first(rgba.size() - 4), original).empty());
    }
}

TEST_F(PromptIcons, AtlasRegionsHoldTheShrunkIconInTheirBlocks) {
    const Pixels icon = Draw({"e"});
    const Area area = HudAreas[HudCircle];
    const std::vector<u8> pixels = IconAreaPixels(icon, area);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(28 * 32 * 4));
    // 26x26 art at (1, 3); the rest transparent in the plate colour.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 28; ++x) {
            const u8* p = &pixels[(y * 28 + x) * 4];
            // The art covers columns 1 to 26 and rows 3 to 28, since 1 + 26 = 27 and 3 + 26 = 29
            // are the excluded ends.
            const bool art = x >= 1 && x < 27 && y >= 3 && y < 29;
            if (!art) {
                EXPECT_EQ(p[3], 0);
            }
            // Tested apart from the margin so that the transparent corners inside the art are
            // covered too. Filtering between an opaque pixel and such a neighbour then mixes in
            // the plate's colour and not black.
            if (p[3] == 0) {
                EXPECT_EQ(p[0], 46);
            }
        }
    }
    EXPECT_EQ(pixels[(16 * 28 + 14) * 4 + 3], 255) << "the plate is opaque";
    const std::vector<u8> blocks = RenderIconArea(icon, area);
    // 28 / 4 = 7 by 32 / 4 = 8 blocks of 16 bytes make 896.
    ASSERT_EQ(blocks.size(), 896u);
    std::array<u8, 16> block;
    // The last block, column 6 of row 7, is at (7 * 7 + 6) * 16 = 880. Regions hold their blocks
    // row after row, not in tile order as the icons do.
    EncodeBlock(pixels, 28, 6, 7, block);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), blocks.begin() + (7 * 7 + 6) * 16));
    // A width of 3 is not a whole number of 4 pixel blocks, so there is nothing valid to encode
    // and the result is empty.
    EXPECT_TRUE(RenderIconArea(icon, {0, 0, 3, 32}).empty());
    // RenderArea does in one call what Draw followed by RenderIconArea does, so both ways have to
    // give the same blocks.
    EXPECT_EQ(RenderArea({"e"}, area), blocks);
}

} // namespace prompt_icons_test
