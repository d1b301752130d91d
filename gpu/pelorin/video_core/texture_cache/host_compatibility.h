// Which host formats may view or reuse an image of another host format.
#pragma once

#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

/// Classes a host format belongs to. Block-compressed formats carry their block-size class and
/// their compression class together; depth and stencil formats each form a class of their own.
enum CompatibilityClass : u32 {
    NONE = 0,
    _128BIT = 1u << 0,
    _16BIT = 1u << 1,
    _192BIT = 1u << 2,
    _24BIT = 1u << 3,
    _256BIT = 1u << 4,
    _32BIT = 1u << 5,
    _48BIT = 1u << 6,
    _64BIT = 1u << 7,
    _8BIT = 1u << 8,
    _96BIT = 1u << 9,
    BC1_RGB = 1u << 10,
    BC1_RGBA = 1u << 11,
    BC2 = 1u << 12,
    BC3 = 1u << 13,
    BC4 = 1u << 14,
    BC5 = 1u << 15,
    BC6H = 1u << 16,
    BC7 = 1u << 17,
    D16 = 1u << 18,
    D16S8 = 1u << 19,
    D24 = 1u << 20,
    D24S8 = 1u << 21,
    D32 = 1u << 22,
    D32S8 = 1u << 23,
    S8 = 1u << 24,
};

/// Whether an image created as `base` may be used as `view`: equal formats always; otherwise when
/// every class of `view` is a class of `base` (a block-compressed base takes an uncompressed view of
/// its block size, not the reverse). A format outside the table is compatible only with itself; it
/// is logged once per format. Any thread; reads only constant data (the log-once set is locked).
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

/// The classes of `format`, or nothing when the table does not list it (for tests and reports).
std::optional<u32> FormatCompatibilityClass(vk::Format format);

} // namespace VideoCore
