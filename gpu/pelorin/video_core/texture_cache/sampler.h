// Samplers of the texture cache: the Vulkan sampler made for one guest sampler descriptor (S#),
// with its custom border colour taken from the guest's border-colour table.
#pragma once

#include <array>
#include <optional>

#include "common/lru_cache.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/device_caps.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

/// The create info of a sampler and the custom border colour record it may chain (then
/// `ci.pNext` points into this object, which therefore stays where it was filled).
struct SamplerCreateInfo {
    SamplerCreateInfo() = default;
    SamplerCreateInfo(const SamplerCreateInfo&) = delete;
    SamplerCreateInfo& operator=(const SamplerCreateInfo&) = delete;

    vk::SamplerCreateInfo ci{};
    vk::SamplerCustomBorderColorCreateInfoEXT custom_border{};
};

/// Fills `out` for the S# on a device with `caps`. `custom_color` is the guest's colour for a
/// custom border (none when it could not be read: opaque black). Pure; any thread.
void TranslateSampler(const AmdGpu::Sampler& sampler, const DeviceCaps& caps, bool is_depth, float extra_lod_bias,
                      const std::optional<std::array<float, 4>>& custom_color, SamplerCreateInfo& out);

/// Entry `index` of the guest border-colour table at `base`, read through the runtime's memory
/// services; none when the entry is not mapped (logged once). Any thread.
std::optional<std::array<float, 4>> ReadBorderColor(AmdGpu::BorderColorBuffer base, u32 index);

/// One Vulkan sampler, immutable once made. Made and destroyed on the thread that owns the texture
/// cache.
class Sampler : public Common::LRUNode<u64> {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            AmdGpu::BorderColorBuffer border_color_base, bool is_depth, float extra_lod_bias = 0.0f);
    ~Sampler();

    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    vk::Sampler Handle() const {
        return *handle;
    }

    u64 hash = 0; // the texture cache's key
    vk::UniqueSampler handle;
};

} // namespace VideoCore
