#include "shim/core/display_refresh.h"

#include <cstdio>

#include <SDL.h>

namespace {

u32 QueryRefreshHz() {
    const bool had_video = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (!had_video && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return 0;
    }
    SDL_DisplayMode mode{};
    u32 hz = 0;
    // SDL 2 already reports the rate as a rounded integer (0 when the driver does not know it).
    if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
        hz = static_cast<u32>(mode.refresh_rate);
    }
    if (!had_video) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return hz;
}

} // namespace

u32 KqDisplayRefreshHz() {
    static const u32 hz = [] {
        const u32 measured = QueryRefreshHz();
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", measured);
        std::fflush(stdout);
        return measured < 60 ? 60u : measured;
    }();
    return hz;
}
