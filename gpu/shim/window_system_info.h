// The native window handles that the host window hands to the renderer.
#pragma once

#include <cstdint>

namespace Frontend {

enum class WindowSystemType : std::uint8_t {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    // The X11 or Wayland display connection; null otherwise.
    void* display_connection = nullptr;
    // The X11 window number (cast to a pointer), or the Wayland surface.
    void* render_surface = nullptr;
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

} // namespace Frontend
