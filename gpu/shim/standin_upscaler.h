// STAND-IN: the UI canvas size stays here until the UI-at-output-size work lands.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class CameraMotion;

/// How UI passes compare with the UI canvas (KQ_UI_RES, "WxH", default 1920x1080).
namespace UiComposition {
struct CanvasSize {
    u32 width;
    u32 height;
};
inline CanvasSize Canvas() {
    static const CanvasSize canvas = [] {
        CanvasSize size{1920, 1080};
        u32 w = 0;
        u32 h = 0;
        const char* value = std::getenv("KQ_UI_RES");
        if (value != nullptr && std::sscanf(value, "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
            size = {w, h};
        }
        return size;
    }();
    return canvas;
}
/// The viewport covers exactly the canvas.
inline bool NativeViewport(float width, float height) {
    const CanvasSize canvas = Canvas();
    return std::fabs(std::fabs(width) - static_cast<float>(canvas.width)) < 0.5f &&
           std::fabs(std::fabs(height) - static_cast<float>(canvas.height)) < 0.5f;
}
} // namespace UiComposition

} // namespace Vulkan
