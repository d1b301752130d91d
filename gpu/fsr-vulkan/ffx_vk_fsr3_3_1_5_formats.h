// The FSR 3.1.5 bridge's surface formats, as tables: the VkFormat a resource of a FidelityFX
// format is created in (typeless and sRGB formats take their typed or linear counterpart), the
// FidelityFX format a caller's image of a VkFormat is imported as, and the bytes a texel, a pixel
// and a resource take. Pure functions.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_vk_fsr3_3_1_5_interface.h"

namespace FfxVkFsr3_3_1_5Formats {

/// VK_FORMAT_UNDEFINED for a format the bridge creates no resource in.
VkFormat ToVkFormat(FfxApiSurfaceFormat format);
/// FFX_API_SURFACE_FORMAT_UNKNOWN for a format the bridge imports no image in.
FfxApiSurfaceFormat FromVkFormat(VkFormat format);
/// Bytes per texel of the VkFormats resources are created in (16 for any other).
uint32_t TexelBytes(VkFormat format);
/// Bytes per pixel of a FidelityFX format, for the memory-usage queries; 0 when unknown.
uint32_t BytesPerPixel(FfxApiSurfaceFormat format);
/// The mip levels down to 1x1 of an image of that size.
uint32_t FullMipChain(uint32_t width, uint32_t height);
/// The bytes a resource of `desc` takes: a buffer its size, an image every mip of every layer
/// (its full chain when the description names no mip count); false, `bytes` untouched, for an
/// image of a format without a known pixel size.
bool ResourceBytes(const FfxApiResourceDescription& desc, uint64_t* bytes);

} // namespace FfxVkFsr3_3_1_5Formats
