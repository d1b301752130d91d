/*
 * Turns a guest sampler descriptor into a Vulkan sampler. The constructor queries the device caps,
 * reads the guest's border colour when the descriptor asks for a custom one and the device can use
 * it, lets TranslateSampler fill a create info on its stack, and creates the handle from that.
 * TranslateSampler touches no guest memory, so the colour has to be read beforehand and passed in.
 * A colour that is missing for either reason ends as opaque black, while a failed Vulkan creation
 * is an assertion.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "shim/core/memory.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

namespace LiverpoolToVK = Vulkan::LiverpoolToVK;

// Maps the enumerators to the factor Vulkan expects; a raw field value outside them ends in
// UNREACHABLE_MSG.
float MaxAniso(AmdGpu::AnisoRatio ratio) {
    switch (ratio) {
    case AmdGpu::AnisoRatio::One:
        return 1.0f;
    case AmdGpu::AnisoRatio::Two:
        return 2.0f;
    case AmdGpu::AnisoRatio::Four:
        return 4.0f;
    case AmdGpu::AnisoRatio::Eight:
        return 8.0f;
    case AmdGpu::AnisoRatio::Sixteen:
        return 16.0f;
    }
    UNREACHABLE_MSG("anisotropy ratio {}", static_cast<u32>(ratio));
}

bool IsAniso(AmdGpu::Filter filter) {
    return filter == AmdGpu::Filter::AnisoPoint || filter == AmdGpu::Filter::AnisoLinear;
}

} // namespace

void TranslateSampler(const AmdGpu::Sampler& sampler, const DeviceCaps& caps, bool is_depth, float extra_lod_bias,
                      const std::optional<std::array<float, 4>>& custom_color, SamplerCreateInfo& out) {
    // One anisotropic filter out of the two is enough to switch it on for the whole sampler, as
    // Vulkan has a single enable.
    const bool anisotropy =
        caps.anisotropy && (IsAniso(sampler.xy_mag_filter) || IsAniso(sampler.xy_min_filter));
    // The inner max keeps the upper bound at 1 or more, because std::clamp is undefined when its
    // bounds cross. A ratio of 16 on a device that reports 8 gives 8.
    const float max_anisotropy =
        anisotropy ? std::clamp(MaxAniso(sampler.max_aniso), 1.0f, std::max(caps.max_anisotropy, 1.0f)) : 1.0f;

    vk::BorderColor border = LiverpoolToVK::BorderColor(sampler.border_color_type);
    const void* next = nullptr;
    if (sampler.border_color_type == AmdGpu::BorderColor::Custom) {
        if (!caps.custom_border_color) {
            LOG_WARNING(Render_Vulkan, "Custom border color is not supported, falling back to black");
            border = vk::BorderColor::eFloatOpaqueBlack;
        } else if (!custom_color) {
            border = vk::BorderColor::eFloatOpaqueBlack;
        } else {
            out.custom_border = vk::SamplerCustomBorderColorCreateInfoEXT{
                .customBorderColor = vk::ClearColorValue{*custom_color},
                .format = vk::Format::eR32G32B32A32Sfloat,
            };
            border = vk::BorderColor::eFloatCustomEXT;
            // The chained record is a member of `out`, so `out` has to stay alive and in place
            // until the sampler is created.
            next = &out.custom_border;
        }
    }

    // The descriptor counts the bias in 1/256 of a level: a raw 128 is 0.5, and with an extra bias
    // of 1.0 the sum is 1.5 before the clamp to the device limit.
    const float bias = static_cast<float>(sampler.lod_bias.Value()) / 256.0f + extra_lod_bias;
    out.ci = vk::SamplerCreateInfo{
        .pNext = next,
        .magFilter = LiverpoolToVK::Filter(sampler.xy_mag_filter),
        .minFilter = LiverpoolToVK::Filter(sampler.xy_min_filter),
        .mipmapMode = LiverpoolToVK::MipFilter(sampler.mip_filter),
        .addressModeU = LiverpoolToVK::ClampMode(sampler.clamp_x),
        .addressModeV = LiverpoolToVK::ClampMode(sampler.clamp_y),
        .addressModeW = LiverpoolToVK::ClampMode(sampler.clamp_z),
        .mipLodBias = std::clamp(bias, -caps.max_lod_bias, caps.max_lod_bias),
        .anisotropyEnable = anisotropy,
        .maxAnisotropy = max_anisotropy,
        .compareEnable = is_depth,
        .compareOp = LiverpoolToVK::DepthCompare(sampler.depth_compare_func),
        .minLod = static_cast<float>(sampler.min_lod.Value()) / 256.0f,
        .maxLod = static_cast<float>(sampler.max_lod.Value()) / 256.0f,
        .borderColor = border,
        .unnormalizedCoordinates = false, // the shaders handle force_unnormalized
    };
}

std::optional<std::array<float, 4>> ReadBorderColor(AmdGpu::BorderColorBuffer base, u32 index) {
    constexpr u64 kEntrySize = 16;
    // The register holds the table address divided by 256, and entries are 16 bytes apart: base
    // 0x1000 and index 3 give 0x100000 + 0x30 = 0x100030.
    const VAddr address = (base.base_addr.Value() << 8) + u64{index} * kEntrySize;
    const Core::MemoryManager* memory = Core::MemoryManager::Instance();
    // An entry that is mapped in part counts as unreadable too, so no half-read colour reaches a
    // sampler.
    if (memory->ClampRangeSize(address, kEntrySize) != kEntrySize) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "custom border colour {} at {:#x} is not in guest memory; using opaque black",
                      index, address);
        }
        return std::nullopt;
    }
    u8 bytes[kEntrySize];
    memory->CopySparseMemory(address, bytes, kEntrySize);
    std::array<float, 4> color;
    std::memcpy(color.data(), bytes, sizeof(color));
    return color;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 AmdGpu::BorderColorBuffer border_color_base, bool is_depth, float extra_lod_bias) {
    const DeviceCaps caps = GetDeviceCaps(instance);
    std::optional<std::array<float, 4>> custom_color;
    // Without device support the table is left unread, since TranslateSampler then takes its black
    // fallback whatever the colour.
    if (sampler.border_color_type == AmdGpu::BorderColor::Custom && caps.custom_border_color) {
        custom_color = ReadBorderColor(border_color_base, sampler.border_color_ptr);
    }
    SamplerCreateInfo create;
    TranslateSampler(sampler, caps, is_depth, extra_lod_bias, custom_color, create);
    auto [result, created] = instance.GetDevice().createSamplerUnique(create.ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}", vk::to_string(result));
    handle = std::move(created);
}

Sampler::~Sampler() = default;

} // namespace VideoCore
