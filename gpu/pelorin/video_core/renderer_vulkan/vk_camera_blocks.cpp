/*
 * Recognises a camera in raw shader constants and converts it to one common form. Each layout has
 * a test and a reader, and the test must pass before the reader's result means anything. Both
 * readers give view space with z > 0 in front, so callers need not know the source layout.
 */
#include "video_core/renderer_vulkan/vk_camera_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace Vulkan::CameraBlocks {

bool IsNocthra(const float* d) {
    // Written so that a NaN passes: only the exact marker rejects for certain.
    return !(d[0] != 3000.0f || d[4] < 64.0f || d[5] < 64.0f || std::fabs(d[1] * 3000.0f - 1.0f) > 0.001f);
}

View Nocthra(const float* d) {
    View camera;
    std::memcpy(camera.view.data(), d + 8, sizeof(camera.view));
    std::memcpy(camera.inv_view.data(), d + 180, sizeof(camera.inv_view));
    // The diagonal of a 4x4 matrix starting at float 52, plus the last entry of its third row: P0,
    // P1, A and B.
    camera.proj = {d[52], d[57], d[62], d[63]};
    return camera;
}

bool IsHalvarisPair(const float* d) {
    // The view matrix is affine; a NaN here rejects.
    if (!(d[3] == 0.0f && d[7] == 0.0f && d[11] == 0.0f && d[15] == 1.0f)) {
        return false;
    }
    // The view-projection's fourth column is the view's negated third one.
    for (const auto& [a, b] : {std::pair{19, 2}, std::pair{23, 6}, std::pair{27, 10}, std::pair{31, 14}}) {
        if (std::fabs(d[a] + d[b]) > std::max(std::fabs(d[b]), 1.0f) * 0.001f) {
            return false;
        }
    }
    return !(std::fabs(d[2]) + std::fabs(d[6]) + std::fabs(d[10]) < 0.5f);
}

std::optional<View> Halvaris(const float* d) {
    // g, h and i are the view rotation applied to its translation; negated, they give the camera
    // position, provided the rotation is orthonormal.
    const float g = d[0] * d[12] + d[1] * d[13] + d[2] * d[14];
    const float h = d[4] * d[12] + d[5] * d[13] + d[6] * d[14];
    const float i = d[8] * d[12] + d[9] * d[13] + d[10] * d[14];
    // Projecting each view-projection column onto its unit-length view column leaves the scale:
    // k0, k1 and f.
    const float k0 = d[16] * d[0] + d[20] * d[4] + d[24] * d[8];
    const float k1 = d[17] * d[1] + d[21] * d[5] + d[25] * d[9];
    const float f = d[18] * d[2] + d[22] * d[6] + d[26] * d[10];
    const float j = d[30] - (d[18] * g + d[22] * h + d[26] * i);
    if (!(k0 > 0.05f && k0 < 50.0f && k1 > 0.05f && k1 < 50.0f && f > -2.0f && f < -0.5f && j > -1000.0f &&
          j < 0.0f)) {
        return std::nullopt;
    }
    View camera;
    // The z axis is negated to make z positive in front, so A becomes -f: f = -1 and j = -0.1 give
    // depth = 1 - 0.1 / z.
    camera.view = {d[0], d[4], d[8], d[12], d[1], d[5], d[9], d[13], -d[2], -d[6], -d[10], -d[14]};
    camera.inv_view = {d[0], d[1], -d[2], -g, d[4], d[5], -d[6], -h, d[8], d[9], -d[10], -i};
    camera.proj = {k0, k1, -f, j};
    return camera;
}

} // namespace Vulkan::CameraBlocks
