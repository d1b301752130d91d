// A renderer that cannot set up its part leaves the overlay off for the process: no toggles, and
// every event stays the game's.
#include <gtest/gtest.h>
#include <SDL.h>

#include "shim/dellmast_overlay.h"

namespace overlay_init_fail_test {

TEST(OverlayInitFail, OverlayStaysOffAndTakesNoEvents) {
    testing::internal::CaptureStdout();
    KqOverlay::Init([] { return false; });
    KqOverlay::Init([] { return true; }); // once per process: no second attempt
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Overlay: ImGui Vulkan backend init failed\n");

    SDL_Event insert{};
    insert.type = SDL_KEYDOWN;
    insert.key.keysym.sym = SDLK_INSERT;
    EXPECT_FALSE(KqOverlay::HandleEvent(insert));
    SDL_Event pad{};
    pad.type = SDL_CONTROLLERBUTTONDOWN;
    pad.cbutton.button = SDL_CONTROLLER_BUTTON_LEFTSTICK;
    EXPECT_FALSE(KqOverlay::HandleEvent(pad));
    pad.cbutton.button = SDL_CONTROLLER_BUTTON_RIGHTSTICK;
    EXPECT_FALSE(KqOverlay::HandleEvent(pad));
    EXPECT_FALSE(KqOverlay::CapturesInput());
    EXPECT_FALSE(KqOverlay::Visible());
    bool recorded = false;
    KqOverlay::Frame(1920, 1080, [&](ImDrawData*) { recorded = true; });
    EXPECT_FALSE(recorded);
}

} // namespace overlay_init_fail_test
