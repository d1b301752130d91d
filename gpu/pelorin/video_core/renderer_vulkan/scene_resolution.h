// The raster size of the scene and the coherence of one scene proxy with its native image: what the
// rasterizer, the upscaler and the scene targets share. Plain values, no Vulkan.
#pragma once

#include "common/types.h"

namespace Vulkan::SceneResolution {

/// The size the scene is rendered at.
struct Size {
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Size&) const = default;
};

/// Width in bits 0 to 15, height in bits 16 to 31: the shaders' packed scene size.
constexpr u32 Pack(Size size) {
    return (size.width & 0xFFFF) | ((size.height & 0xFFFF) << 16);
}

/// Which of a native level and its proxy holds the picture. Valid and not dirty: both; dirty: the
/// proxy is newer; not valid: the native image is (never dirty then).
struct Coherence {
    bool valid = false;
    bool dirty = false;

    /// Something was drawn into the proxy.
    void ProxyWrite() {
        valid = true;
        dirty = true;
    }
    /// A fill brought the native picture in.
    void CopiedToProxy() {
        valid = true;
        dirty = false;
    }
    /// A resolve brought the proxy's picture back.
    void Resolved() {
        dirty = false;
    }
    /// The native image was written behind the proxy.
    void NativeWrite() {
        valid = false;
        dirty = false;
    }
};

} // namespace Vulkan::SceneResolution
