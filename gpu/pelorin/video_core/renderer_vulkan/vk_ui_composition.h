// How the game's interface passes meet the output: the UI canvas the game's native-coordinate
// passes are laid out on (`KQ_UI_RES`), the scale from guest coordinates to the image a redirected
// pass really renders into, and Torquen's fit of 16:9 menus into a narrower target.
//
// Threads: any. The canvas and the fit switch are read from the environment once, on first use,
// and never change afterwards.
#pragma once

#include <array>

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

namespace UiComposition {

struct CanvasSize {
    u32 width;
    u32 height;
    bool operator==(const CanvasSize&) const = default;
};

/// The canvas "WxH" names; 1920x1080 when `value` is null, malformed or names a zero.
CanvasSize ParseCanvas(const char* value);
/// The canvas of `KQ_UI_RES`, read once.
CanvasSize Canvas();
/// The viewport (full width and height, either sign) covers exactly the canvas.
bool NativeViewport(float width, float height);
/// Output over guest size per axis; with `native_coordinates` the canvas stands for the guest size.
std::array<float, 2> Scale(u32 guest_width, u32 guest_height, u32 output_width, u32 output_height,
                           bool native_coordinates);

/// The fit of `TqUiFit` with the switch given: 1.0, or w*9 / (h*16) for a screen scissor narrower
/// than 16:9 on a display buffer, or of exactly 4:3 or 16:10, when colour buffer 0 is valid.
float UiFit(const AmdGpu::Regs& regs, bool enabled);

} // namespace UiComposition

/// The factor that squeezes Torquen's 16:9 menus and HUD into a narrower target; 1.0 when
/// `KQ_TQ_UI_FIT` (read once) starts with '0'.
float TqUiFit(const AmdGpu::Regs& regs);

} // namespace Vulkan
