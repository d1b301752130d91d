// A camera that stands still, as the game's constant block gives it: shared by the upscaler's tests
// on the rasterizer and on the presenter.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"

/// The game's 864-byte camera block for a camera that stands still: identity view and inverse, near
/// 0.1 and far 1000 with depth 0 at the near plane, rendering `render_width` x `render_height`.
inline std::array<float, 216> StillCameraBlock(float render_width = 1280.0f, float render_height = 720.0f) {
    std::array<float, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = render_width;
    block[5] = render_height;
    for (const u32 at : {8u, 180u}) {
        block[at] = block[at + 5] = block[at + 10] = 1.0f;
    }
    constexpr float A = 1.0f / (1.0f - 1e-4f);
    block[52] = 1.2f;
    block[57] = 1.6f;
    block[62] = A;
    block[63] = -0.1f * A;
    return block;
}

/// Gives `camera` the previous frame's and this frame's still camera: the block, the display pass
/// that ends the frame before, the block again.
inline void StillCamera(Vulkan::CameraMotion& camera, float render_width = 1280.0f, float render_height = 720.0f) {
    const std::array<float, 216> block = StillCameraBlock(render_width, render_height);
    camera.OnConstants(block.data());
    camera.OnDisplayPass({});
    camera.OnConstants(block.data());
}
