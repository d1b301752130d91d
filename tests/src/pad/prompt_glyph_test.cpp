// End to end: the real executable, under an X server of the test's own, runs a guest program that
// reads the pad once, opens the button-icon font from /app0 through the font service and renders
// its 'A' (the first title's L2 prompt); the printed hash of the drawn coverage is the one computed
// here with FreeType and the prompt art for the settings file's choice of prompts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <memory>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "gpu/shim/window/private_display.h"
#include "gpu/validation_messages.h"
#include "shim/dellmast_prompt_icons.h"
#include "shim/dellmast_prompts.h"
#include "src/startup/guest_run.h"

namespace prompt_glyph_test {

namespace fs = std::filesystem;

constexpr int Side = 64;            // the guest's surface
constexpr int OriginX = 16;         // where it draws the glyph's origin
constexpr int OriginY = 48;
constexpr const char* L2Key = "g";  // the L2 binding of the test's input mapping

/// The font's 'A' as the font service rasterises it at 32 pixels with its origin on whole pixels.
struct Glyph {
    std::vector<u8> coverage;
    int width = 0;
    int height = 0;
    int pitch = 0;
    int left = 0; ///< the bitmap's offset from the origin
    int top = 0;
};

Glyph RenderA() {
    Glyph glyph;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return glyph;
    }
    if (FT_New_Face(library, KQ_HALVAR_FONT, 0, &face) == 0) {
        FT_Set_Char_Size(face, 32 * 64, 32 * 64, 72, 72);
        FT_Vector delta{0, 0};
        FT_Set_Transform(face, nullptr, &delta);
        const FT_UInt index = FT_Get_Char_Index(face, 'A');
        if (index != 0 && FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            glyph.width = static_cast<int>(bitmap.width);
            glyph.height = static_cast<int>(bitmap.rows);
            glyph.pitch = bitmap.pitch;
            glyph.left = face->glyph->bitmap_left;
            glyph.top = face->glyph->bitmap_top;
            glyph.coverage.assign(bitmap.buffer, bitmap.buffer + static_cast<size_t>(bitmap.pitch) * bitmap.rows);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return glyph;
}

/// What the guest prints for `glyph` drawn into its surface: the size of the drawn rectangle and
/// the FNV-1a hash of its coverage, row by row.
std::string Printed(const Glyph& glyph) {
    const int left = OriginX + glyph.left;
    const int top = OriginY - glyph.top;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(left + glyph.width, Side), y1 = std::min(top + glyph.height, Side);
    u64 hash = 0xcbf29ce484222325ull;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            hash = (hash ^ glyph.coverage[static_cast<size_t>(y - top) * glyph.pitch + (x - left)]) * 0x100000001b3ull;
        }
    }
    char text[160];
    std::snprintf(text, sizeof(text), "prompt glyph: width=%d\nprompt glyph: height=%d\nprompt glyph: hash=0x%016llx\n",
                  x1 - x0, y1 - y0, static_cast<unsigned long long>(hash));
    return text;
}

class PromptGlyphRun : public testing::Test {
protected:
    void SetUp() override {
        display = std::make_unique<PrivateDisplay>();
        if (!display->Start()) {
            GTEST_SKIP() << "needs Xvfb";
        }
        glyph = RenderA();
        ASSERT_GT(glyph.width, 0);
        ASSERT_GT(glyph.height, 0);
        ASSERT_GT(glyph.pitch, 0);
        // The keyboard art of the test's mapping (each icon's art is drawn from its own text).
        std::array<const char*, KqPrompts::kIconCount> texts{};
        texts.fill("");
        texts[0] = "space";
        texts[2] = L2Key;
        KqPrompts::Configure(texts.data(), KqPrompts::kIconCount);
    }

    /// Runs the guest with `settings` as the settings file; `key` makes it wait for a typed space.
    RunResult Run(const std::string& name, const std::string& settings, bool key) {
        const std::string dir = TestDir() + "/" + name;
        fs::create_directories(dir + "/game");
        fs::copy_file(KQ_HALVAR_FONT, dir + "/game/Halvar_Gaiji.ttf", fs::copy_options::overwrite_existing);
        std::ofstream(dir + "/quenrow.ini") << settings;
        std::ofstream(dir + "/input.ini") << "cross = space\nl2 = " << L2Key << "\n";
        kqboot::BuildSpec spec;
        spec.main_path = KQ_PROMPT_GLYPH_GUEST;
        spec.version = 2;
        const std::string boot = WriteTemp(name + ".bin", kqboot::build_boot(spec).file.serialize());
        const std::vector<std::string> args = {boot, "--app0", dir + "/game", "--user", dir + "/user"};
        std::vector<std::pair<std::string, std::string>> env = {
            {"KQ_CONFIG", dir + "/quenrow.ini"}, {"KQ_INPUT_CONFIG", dir + "/input.ini"},
            {"KQ_GPU_USER_DIR", dir + "/user"}, {"KQ_PROMPT_GLYPH", "1"}};
        env.insert(env.end(), KqTest::ValidationEnv().begin(), KqTest::ValidationEnv().end());
        if (key) {
            env.emplace_back("TQ_GAME_ARGS", "key");
        }
        if (!key) {
            return RunQuenrow(args, env);
        }
        auto run = std::async(std::launch::async, [&] { return RunQuenrow(args, env); });
        // Space held in the runtime's window once it is there: the guest reads the pad until it
        // sees it, then renders.
        const int typed = std::system("timeout 30 xdotool search --sync --name '^Quenrow$' windowfocus --sync "
                                      "keydown space >/dev/null 2>&1");
        EXPECT_EQ(typed, 0);
        RunResult result = run.get();
        EXPECT_EQ(std::system("xdotool keyup space >/dev/null 2>&1"), 0);
        return result;
    }

    std::unique_ptr<PrivateDisplay> display;
    Glyph glyph;
};

TEST_F(PromptGlyphRun, TheFontsL2GlyphIsDrawnInTheArtTheSettingsChoose) {
    std::vector<u8> keyboard = glyph.coverage;
    ASSERT_TRUE(KqPrompts::KeyboardGlyph(false, 'A', keyboard.data(), glyph.width, glyph.height, glyph.pitch));
    std::vector<u8> xbox_one = glyph.coverage;
    ASSERT_TRUE(KqPromptIcons::DrawHalvarGlyph(false, 'A', KqPromptIcons::PadXbox, xbox_one.data(), glyph.width,
                                               glyph.height, glyph.pitch, 1));
    Glyph keyboard_glyph = glyph;
    keyboard_glyph.coverage = keyboard;
    Glyph xbox_glyph = glyph;
    xbox_glyph.coverage = xbox_one;
    // The three forms differ, so each run shows which one it drew.
    ASSERT_NE(Printed(keyboard_glyph), Printed(glyph));
    ASSERT_NE(Printed(xbox_glyph), Printed(glyph));
    ASSERT_NE(Printed(xbox_glyph), Printed(keyboard_glyph));
    const std::string size = "(" + std::to_string(glyph.width) + "x" + std::to_string(glyph.height) + ")";

    struct Case {
        const char* name;
        const char* settings;
        bool key;
        const Glyph* expected;
        std::string trace;
    };
    const Case cases[] = {
        {"keyboard", "button_prompts=keyboard\n", false, &keyboard_glyph,
         "Glyph prompt: keyboard code 65 " + size + " drawn 1\n"},
        {"xbox", "button_prompts=xbox\nxbox_buttons=1\n", false, &xbox_glyph,
         "Glyph prompt: want 2 style 1 code 65 " + size + " drawn 1\n"},
        {"playstation", "button_prompts=playstation\nplaystation_buttons=0\n", false, &glyph,
         "Glyph prompt: want 1 style -1 code 65 left alone\n"},
        {"auto", "button_prompts=auto\n", true, &keyboard_glyph,
         "Glyph prompt: keyboard code 65 " + size + " drawn 1\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.name, c.settings, c.key);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_TRUE(KqTest::NoValidationMessages(r.err)) << c.name;
        EXPECT_NE(r.out.find("prompt glyph: read=0\n"), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find("Font: opened game font Halvar_Gaiji"), std::string::npos) << c.name << "\n" << r.out;
        if (c.key) {
            EXPECT_NE(r.out.find("prompt glyph: key seen=1\n"), std::string::npos) << c.name << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("prompt glyph: render=0\n" + Printed(*c.expected)), std::string::npos)
            << c.name << "\n" << r.out;
        EXPECT_NE(r.err.find(c.trace), std::string::npos) << c.name << "\n" << r.err;
    }
}

} // namespace prompt_glyph_test
