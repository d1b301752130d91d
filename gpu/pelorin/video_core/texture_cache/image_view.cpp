/*
 * Works out which part of a cached image a texture descriptor, colour target or depth target
 * refers to, and creates the Vulkan view for it. The ImageViewInfo constructors see guest state
 * but not the image, so the range and type they produce are requests. The ImageView constructor
 * fits the request to the real image: it clips the range, picks aspect and host format, replaces a
 * type the image cannot take, and then calls Vulkan. The clipped range and final type are kept in
 * `info`, which can therefore differ from the description passed in.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "shader_recompiler/resource.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/device_caps.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/photo_readback.h"

namespace VideoCore {

using AmdGpu::ImageType;

// The results point at string literals, so they stay valid for the whole run. A value outside the
// enumerators falls out of the switch and gives "Unknown", which lets logs name a corrupt type.
std::string_view NameOf(ImageType type) {
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "Unknown";
}

namespace {

// Storage views cannot be sRGB: they see the same bits as UNORM.
vk::Format StorageFormat(vk::Format format) {
    // Only the sRGB formats listed change; others, depth formats included, pass through, so the
    // function can be applied to whatever format a storage view ends up with.
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

bool IsDepthViewFormat(vk::Format format) {
    // Colour formats appear here because a shader may read depth through a plain 16- or 32-bit T#.
    // ImageView uses this test to select the depth aspect.
    return format == vk::Format::eR16Unorm || format == vk::Format::eR32Uint || format == vk::Format::eR32Sfloat ||
           format == vk::Format::eD16Unorm || format == vk::Format::eD32Sfloat;
}

bool IsStencilViewFormat(vk::Format format) {
    return format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint || format == vk::Format::eS8Uint;
}

// The layers [start, start + count) of a target whose start register lies past its last slice
// would wrap: the view keeps one layer, the last, and the registers are logged once.
void ClampTargetSlices(const char* what, u32 start, u32 last, SubresourceRange& range) {
    // Both ends are inclusive: slices 2 to 5 give base 2 and 5 - 2 + 1 = 4 layers. Without this
    // test, a start above `last` would make the unsigned count wrap.
    if (start <= last) {
        range.base.layer = static_cast<u16>(start);
        range.extent.layers = static_cast<u16>(last - start + 1);
        return;
    }
    // The flag is shared by colour and depth targets, so one message is logged for both together.
    // exchange() lets just one of several racing threads through.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "{} view starts at slice {} past its last slice {}; using slice {}", what, start,
                  last, last);
    }
    range.base.layer = static_cast<u16>(last);
    range.extent.layers = 1;
}

ImageType TargetType(const SubresourceRange& range) {
    // The layer count alone decides, so the range must be filled in first. A single slice is a
    // plain 2D view even when its base layer is not 0.
    return range.extent.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

} // namespace

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) noexcept {
    is_storage = desc.is_written;
    AmdGpu::NumberFormat number = image.GetNumberFmt();
    // Storage views cannot be sRGB, so the number format is changed before the lookup and `format`
    // already names the UNORM variant.
    if (is_storage && number == AmdGpu::NumberFormat::Srgb) {
        number = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(image.GetDataFmt(), number);
    if (desc.is_depth) {
        format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    }
    const u32 num_layers = image.NumLayers();
    range.base.level = static_cast<u16>(image.base_level.Value());
    range.base.layer = static_cast<u16>(std::min<u32>(num_layers - 1, image.base_array));
    if (image.IsMsaa()) {
        range.extent.levels = 1;
    } else {
        // The subtraction is signed so that a base level at or past the level count gives zero or
        // less and is raised to 1, where unsigned arithmetic would wrap. With 10 levels and base
        // level 3 the view gets 7.
        range.extent.levels = static_cast<u16>(std::max<s32>(
            static_cast<s32>(image.NumLevels()) - static_cast<s32>(image.base_level.Value()), 1));
    }
    type = image.GetViewType(desc.is_array);
    switch (type) {
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        // last_array is inclusive and is cut to the layers that exist. With 6 layers, base 2 and
        // last 3 the count is min(6, 4) - 2 = 2; with base 4 and last 3 it is 0, raised to 1.
        range.extent.layers = static_cast<u16>(std::max<s32>(
            static_cast<s32>(std::min(num_layers, image.last_array + 1)) - static_cast<s32>(image.base_array), 1));
        break;
    default:
        range.extent.layers = 1;
        break;
    }
    PhotoReadback::ClampView(num_layers, range);
    min_lod = image.min_lod;
    // Vulkan requires the identity swizzle on storage image views, so a written image keeps the
    // default mapping whatever the T# selects.
    if (!is_storage) {
        mapping = image.DstSelect();
    }
}

// ClampTargetSlices has to run before TargetType, which reads the layer count it sets. Levels keep
// their defaults, base 0 and count 1.
ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept {
    ClampTargetSlices("colour target", col_buffer.BaseSlice(), col_buffer.NumSlices() - 1, range);
    type = TargetType(range);
    format = Vulkan::LiverpoolToVK::SurfaceFormat(col_buffer.GetDataFmt(), col_buffer.GetNumberFmt());
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl ctl) noexcept {
    format = Vulkan::LiverpoolToVK::DepthFormat(depth_buffer.z_info.format, depth_buffer.stencil_info.format);
    // Since is_storage takes part in the comparison of descriptions, the same depth slices with
    // and without depth writes count as two different views.
    is_storage = ctl.depth_write_enable;
    ClampTargetSlices("depth target", view.slice_start, view.slice_max, range);
    type = TargetType(range);
}

float ViewMinLod(const ImageViewInfo& info) {
    // The limit is an absolute level of the image, not one relative to the view. With base level 1
    // and 2 levels the last is 2, so a min_lod of 640 (640 / 256 = 2.5) is cut to 2.
    const float last_level = static_cast<float>(info.range.base.level + info.range.extent.levels - 1);
    return std::min(last_level, static_cast<float>(info.min_lod) / 256.0f);
}

// 1D types become 2D views, and a cube becomes a 2D array with its faces as layers, so shaders
// must address these images in that form.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    // A T# can ask for it; its layers are viewed like any other array's.
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("image view type {}", static_cast<u32>(type));
    }
}

// `image_type` is expected to be a base type: an array, cube or multisampled type passed there
// yields false. A volume also accepts 2D views, but a Color3D view needs a volume.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color1D || image_type == ImageType::Color2D ||
               image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("image view type {}", static_cast<u32>(view_type));
    }
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_, const Image& image) : info{info_} {
    vk::ImageViewUsageCreateInfo usage_ci{.usage = image.usage_flags};
    if (!info.is_storage) {
        // A view inherits the image's usage unless told otherwise, and its format must support all
        // of that usage. Dropping the storage bit lets formats without storage support, such as
        // sRGB ones, be viewed on an image that has it.
        usage_ci.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }

    // A range reaching past the image (a guest descriptor can ask for one) keeps what lies inside.
    const SubresourceExtent whole = image.info.resources;
    SubresourceRange& range = info.range;
    // The bases are clamped first so that at least one level and layer remain after them;
    // std::clamp is undefined when its upper bound is below its lower one. On an image of 4
    // levels, base 2 with 5 levels becomes 2 with 2, and base 6 becomes 3 with 1. This relies on
    // the image having at least one level and one layer.
    range.base.level = std::min<u16>(range.base.level, whole.levels - 1);
    range.base.layer = std::min<u16>(range.base.layer, whole.layers - 1);
    range.extent.levels = std::clamp<u16>(range.extent.levels, 1, whole.levels - range.base.level);
    range.extent.layers = std::clamp<u16>(range.extent.layers, 1, whole.layers - range.base.layer);

    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    // Runs after the clamping because ViewMinLod caps the value at the view's last level, and
    // Vulkan rejects a minimum LOD beyond it. The structure is chained by pointer, so it has to
    // live until the view is created.
    if (info.min_lod != 0 && GetDeviceCaps(instance).view_min_lod) {
        min_lod_ci.minLod = ViewMinLod(info);
        usage_ci.pNext = &min_lod_ci;
    }

    vk::Format format = info.format;
    vk::ImageAspectFlags aspect = image.aspect_mask;
    // Vulkan does not let a depth or stencil format be reinterpreted, so the view takes the
    // image's own format and the requested one only selects the aspect. A combined format such as
    // eD32SfloatS8Uint matches neither branch and keeps the image's full aspect mask, as an
    // attachment needs.
    if ((aspect & vk::ImageAspectFlagBits::eDepth) && IsDepthViewFormat(format)) {
        aspect = vk::ImageAspectFlagBits::eDepth;
        format = image.info.pixel_format;
    } else if ((aspect & vk::ImageAspectFlagBits::eStencil) && IsStencilViewFormat(format)) {
        aspect = vk::ImageAspectFlagBits::eStencil;
        format = image.info.pixel_format;
    }
    if (info.is_storage) {
        format = StorageFormat(format);
    }

    vk::ComponentMapping components{};
    // A default vk::ComponentMapping is already the identity. Attachments need exactly that, and
    // the target constructors leave `mapping` untouched for it.
    if (!(info.mapping == kIdentityMapping)) {
        components = Vulkan::LiverpoolToVK::ComponentMapping(info.mapping);
    }

    // This must come before the create info is built, which converts info.type. A Color3D request
    // on a Color2D image, for example, becomes a Color2D view.
    if (!IsViewTypeCompatible(info.type, image.info.type)) {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}, using {}", NameOf(info.type),
                  NameOf(image.info.type), NameOf(image.info.type));
        info.type = image.info.type;
    }

    const vk::ImageViewCreateInfo view_ci{
        .pNext = &usage_ci,
        .image = image.GetImage(),
        .viewType = ConvertImageViewType(info.type),
        .format = instance.GetSupportedFormat(format, image.format_features),
        .components = components,
        .subresourceRange = {aspect, range.base.level, range.extent.levels, range.base.layer, range.extent.layers},
    };
    auto [result, view] = instance.GetDevice().createImageViewUnique(view_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(result));
    image_view = std::move(view);

    // A combined depth and stencil view is labelled "Depth", as that bit is tested first. The
    // ranges in the name are inclusive: base level 2 with 3 levels prints as 2:4.
    const char* aspect_name = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    Vulkan::SetObjectName(instance.GetDevice(), *image_view, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                          image.info.size.width, image.info.size.height, image.info.size.depth,
                          image.info.guest_address, image.info.guest_size, range.base.level,
                          range.base.level + range.extent.levels - 1, range.base.layer,
                          range.base.layer + range.extent.layers - 1, aspect_name);
}

ImageView::~ImageView() = default;

} // namespace VideoCore
