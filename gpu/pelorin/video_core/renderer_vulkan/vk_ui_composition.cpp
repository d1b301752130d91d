/*
 * Works out how a UI drawn for one canvas size maps onto the output, and how far a 16:9 UI must
 * shrink on a narrower screen. The canvas comes from the environment once, while the fit is
 * recomputed from the current registers at each call.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace Vulkan {

namespace UiComposition {

CanvasSize ParseCanvas(const char* value) {
    u32 width = 0;
    u32 height = 0;
    // "2560x1440" is taken as given; "2560" alone converts one number and falls back to 1920 x
    // 1080.
    if (value != nullptr && std::sscanf(value, "%ux%u", &width, &height) == 2 && width != 0 && height != 0) {
        return {width, height};
    }
    return {1920, 1080};
}

CanvasSize Canvas() {
    static const CanvasSize canvas = ParseCanvas(std::getenv("KQ_UI_RES"));
    return canvas;
}

bool NativeViewport(float width, float height) {
    const CanvasSize canvas = Canvas();
    // Signs are dropped because a viewport may be flipped, so a height of -1080 matches 1080.
    return std::fabs(std::fabs(width) - static_cast<float>(canvas.width)) < 0.5f &&
           std::fabs(std::fabs(height) - static_cast<float>(canvas.height)) < 0.5f;
}

std::array<float, 2> Scale(u32 guest_width, u32 guest_height, u32 output_width, u32 output_height,
                           bool native_coordinates) {
    if (native_coordinates) {
        const CanvasSize canvas = Canvas();
        guest_width = canvas.width;
        guest_height = canvas.height;
    }
    return {static_cast<float>(output_width) / static_cast<float>(guest_width),
            static_cast<float>(output_height) / static_cast<float>(guest_height)};
}

float UiFit(const AmdGpu::Regs& regs, bool enabled) {
    if (!enabled) {
        return 1.0f;
    }
    const AmdGpu::ColorBuffer& cb0 = regs.color_buffers[0];
    if (cb0.base_address == 0 || cb0.info.format == AmdGpu::DataFormat::FormatInvalid) {
        return 1.0f;
    }
    const AmdGpu::Scissor& scissor = regs.screen_scissor;
    const s64 w = s64{scissor.bottom_right_x} - s64{scissor.top_left_x};
    const s64 h = s64{scissor.bottom_right_y} - s64{scissor.top_left_y};
    if (w == 0 || h == 0) {
        return 1.0f;
    }
    // Cross-multiplied integers compare the ratios without rounding.
    const bool narrower = 9 * w < 16 * h;
    const bool four_three = 3 * w == 4 * h;
    const bool sixteen_ten = 10 * w == 16 * h;
    // Targets that are not display buffers need an exact 4:3 or 16:10 shape, so a square 1024 x
    // 1024 one keeps 1.0.
    if (narrower && (FrameCapture::IsDisplayBuffer(cb0.Address()) || four_three || sixteen_ten)) {
        // 1280 x 800 gives 11520 / 12800 = 0.9, and 1024 x 768 gives 0.75.
        return static_cast<float>(w * 9.0 / (h * 16.0));
    }
    return 1.0f;
}

} // namespace UiComposition

float TqUiFit(const AmdGpu::Regs& regs) {
    static const bool enabled = [] {
        const char* value = std::getenv("KQ_TQ_UI_FIT");
        return value == nullptr || value[0] != '0';
    }();
    return UiComposition::UiFit(regs, enabled);
}

} // namespace Vulkan
