// The test command promises Vulkan tests a real CPU device (lavapipe) and window tests an X display.
#include <gtest/gtest.h>

#include <SDL.h>

namespace window_test {

TEST(Environment, WindowTestsHaveAnXDisplay) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    SDL_Window* window = SDL_CreateWindow("env", 0, 0, 64, 64, SDL_WINDOW_HIDDEN | SDL_WINDOW_VULKAN);
    EXPECT_NE(window, nullptr) << SDL_GetError();
    if (window) {
        SDL_DestroyWindow(window);
    }
    SDL_Quit();
}

} // namespace window_test
