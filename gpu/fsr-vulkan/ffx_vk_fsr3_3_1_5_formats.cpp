// The FSR 3.1.5 bridge's format tables and the sizes they give.
#include "ffx_vk_fsr3_3_1_5_formats.h"

#include <algorithm>

namespace FfxVkFsr3_3_1_5Formats {
namespace {

// Answers questions about formats and sizes from constant tables, so each result depends on the
// arguments alone. The two directions have separate tables because the mapping to Vulkan is
// many-to-one, and the way back must settle on a single typed format. The table lookups report a
// missing format as undefined, unknown or 0, which the caller has to check. ResourceBytes combines
// the pixel size and the mip count into a total, while TexelBytes works from the Vulkan format and
// falls back to a size instead of reporting failure.
struct FormatPair {
    FfxApiSurfaceFormat ffx;
    VkFormat vk;
};
// Resource formats: typeless and sRGB formats take their typed or linear counterpart.
constexpr FormatPair kToVk[] = {
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_TYPELESS, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_TYPELESS, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_TYPELESS, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_API_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_TYPELESS, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_TYPELESS, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16_TYPELESS, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16_UINT, VK_FORMAT_R16_UINT},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM},
    {FFX_API_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8_TYPELESS, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_TYPELESS, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_UINT},
    {FFX_API_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32_TYPELESS, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, VK_FORMAT_R8_SNORM},
};
// Imported images: each accepted VkFormat to the typed format of its row.
constexpr FormatPair kFromVk[] = {
    {FFX_API_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, VK_FORMAT_R8_SNORM},
    {FFX_API_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM},
    {FFX_API_SURFACE_FORMAT_R16_UINT, VK_FORMAT_R16_UINT},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_API_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT},
    {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
};

struct FormatSize {
    FfxApiSurfaceFormat format;
    uint32_t bytes;
};
constexpr FormatSize kBytesPerPixel[] = {
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, 16}, {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, 16},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 8}, {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, 8},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, 8},        {FFX_API_SURFACE_FORMAT_R32_UINT, 4},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, 4},       {FFX_API_SURFACE_FORMAT_R16G16_UINT, 4},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, 4},        {FFX_API_SURFACE_FORMAT_R32_FLOAT, 4},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, 2},          {FFX_API_SURFACE_FORMAT_R16_UINT, 2},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, 2},          {FFX_API_SURFACE_FORMAT_R16_SNORM, 2},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, 2},         {FFX_API_SURFACE_FORMAT_R8G8_UINT, 2},
    {FFX_API_SURFACE_FORMAT_R8_UINT, 1},            {FFX_API_SURFACE_FORMAT_R8_UNORM, 1},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, 1},
};

} // namespace

uint32_t TexelBytes(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SNORM:
    case VK_FORMAT_R8_UINT:
        return 1;
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SFLOAT:
        return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
        return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SFLOAT:
        return 8;
    default:
        // The two R32G32B32A32 formats of kToVk arrive here along with anything unlisted. A
        // narrower format added to kToVk needs its own case above, or its size is overstated as
        // 16.
        return 16;
    }
}

VkFormat ToVkFormat(FfxApiSurfaceFormat format) {
    for (const FormatPair& pair : kToVk) {
        if (pair.ffx == format) {
            return pair.vk;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Each VkFormat occurs once in kFromVk, so the order of its rows does not matter. sRGB formats
// have no row: VK_FORMAT_R8G8B8A8_SRGB comes back as unknown, although ToVkFormat accepts the
// FidelityFX sRGB format.
FfxApiSurfaceFormat FromVkFormat(VkFormat format) {
    for (const FormatPair& pair : kFromVk) {
        if (pair.vk == format) {
            return pair.ffx;
        }
    }
    return FFX_API_SURFACE_FORMAT_UNKNOWN;
}

// Counts the halvings, rounded down, that bring the larger side to 1, plus one for the base level.
// For 1920x1080 the side goes 1920, 960, 480, 240, 120, 60, 30, 15, 7, 3, 1, which is 10 halvings
// and so 11 mips. A size of 0x0 still gives 1.
uint32_t FullMipChain(uint32_t width, uint32_t height) {
    uint32_t largest = std::max(width, height);
    uint32_t mips = 1;
    while (largest > 1) {
        largest >>= 1;
        ++mips;
    }
    return mips;
}

uint32_t BytesPerPixel(FfxApiSurfaceFormat format) {
    for (const FormatSize& entry : kBytesPerPixel) {
        if (entry.format == format) {
            return entry.bytes;
        }
    }
    // No real format has a size of 0, so ResourceBytes can use it as the sign of a format missing
    // from the table.
    return 0;
}

bool ResourceBytes(const FfxApiResourceDescription& desc, uint64_t* bytes) {
    // A buffer's size is taken as given; its format is not looked at, so an unknown one does not
    // make the call fail.
    if (desc.type == FFX_API_RESOURCE_TYPE_BUFFER) {
        *bytes = desc.size;
        return true;
    }
    const uint32_t pixel = BytesPerPixel(desc.format);
    if (pixel == 0) {
        return false;
    }
    // Held in 64 bits so that the products below are computed in 64 bits too; a large image would
    // overflow 32.
    uint64_t width = desc.width;
    uint64_t height = desc.height;
    // A depth of 0 counts as 1, otherwise the whole total would come out as 0.
    uint64_t depth = std::max(desc.depth, 1u);
    // A mip count of 0 stands for the full chain, which is worked out from width and height only.
    const uint32_t mips = desc.mipCount != 0 ? desc.mipCount : FullMipChain(desc.width, desc.height);
    uint64_t total = 0;
    for (uint32_t mip = 0; mip < mips; ++mip) {
        // Adds one mip level per pass. A 4x2 R16G16B16A16_FLOAT image of depth 1 with mip count 0
        // has 3 levels at 8 bytes a pixel: 4x2 is 64, 2x1 is 16 and 1x1 is 8, 88 bytes in all.
        // This is the tightly packed size, without the alignment or padding a driver may add.
        total += pixel * width * height * depth;
        // The shorter side reaches 1 before the longer one does; without the clamp it would drop
        // to 0 and the remaining levels would add nothing.
        width = std::max<uint64_t>(width / 2, 1);
        height = std::max<uint64_t>(height / 2, 1);
        depth = std::max<uint64_t>(depth / 2, 1);
    }
    *bytes = total;
    return true;
}

} // namespace FfxVkFsr3_3_1_5Formats
