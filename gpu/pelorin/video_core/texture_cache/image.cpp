/*
 * Creates the Vulkan images behind cached guest surfaces and keeps track of the layout, access and
 * stage each was left in. The Image constructor turns the guest description and the device's
 * capabilities into create flags, usage and a host format, asks the driver whether that
 * combination works, and hands the result to UniqueImage, which allocates through VMA. Running out
 * of device memory is not fatal there: the image stays without storage, its create info is kept,
 * and RetryAllocation can try again once memory has been freed. FindView and GetBarriers work on
 * the current backing and dereference it unchecked, so they need an image whose format was
 * defined.
 */
#include "video_core/texture_cache/image.h"

#include <cstdlib>
#include <utility>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/device_caps.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_) : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// The source gives up its handles and size, so its destructor releases nothing. It keeps its
// device, allocator and create info.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{std::exchange(other.allocation, nullptr)},
      image{std::exchange(other.image, nullptr)}, image_ci{other.image_ci},
      size_bytes{std::exchange(other.size_bytes, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The held image must go before the allocator is replaced, since VMA has to free it
        // through the allocator that made it.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, nullptr);
        image_ci = other.image_ci;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& info) {
    const bool created = TryCreate(info);
    // The message can name the error outright: TryCreate returns false only for exhausted device
    // memory and asserts on every other failure itself.
    ASSERT_MSG(created, "Failed allocating image with error {}", vk::to_string(vk::Result::eErrorOutOfDeviceMemory));
}

bool UniqueImage::TryCreate(const vk::ImageCreateInfo& info) {
    ASSERT_MSG(!image, "an image is already held");
    // Stored before the attempt so that a failed one can be repeated. RetryAllocation passes this
    // very member back in, which makes the copy a harmless self-assignment. The copy is shallow:
    // anything a pNext pointer refers to would have to live until the retry.
    image_ci = info;
    const VkImageCreateInfo& raw_ci = static_cast<const VkImageCreateInfo&>(image_ci);
    VmaAllocationCreateInfo alloc_ci{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage raw_image = VK_NULL_HANDLE;
    VmaAllocationInfo alloc_info{};
    VkResult result = vmaCreateImage(allocator, &raw_ci, &alloc_ci, &raw_image, &allocation, &alloc_info);
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        // Past the budget once: the driver may still find room.
        Vulkan::NoteOverBudget("image");
        // With this flag set, VMA refuses an allocation that would exceed the heap budget instead
        // of trying it, so the first failure need not mean that memory is really gone.
        alloc_ci.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &raw_ci, &alloc_ci, &raw_image, &allocation, &alloc_info);
    }
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        allocation = nullptr;
        return false;
    }
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(static_cast<vk::Result>(result)));
    image = vk::Image{raw_image};
    // The size of the memory allocation, not a figure worked out from extent and format;
    // Image::SizeBytes adds these up.
    size_bytes = alloc_info.size;
    return true;
}

void UniqueImage::Destroy() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    }
    image = nullptr;
    allocation = nullptr;
    size_bytes = 0;
}

namespace {

// Numbering starts at 1, which leaves 0 for images that returned early on an undefined format.
// Relaxed order is enough because only uniqueness matters.
std::atomic<u64> global_image_uid{0};
std::atomic<u64> num_created{0};

// KQ_IMAGE_FAIL_EVERY=n makes every n-th image allocation of the process fail (0 or unset: none),
// to exercise the paths that reclaim memory and retry.
u64 FailEvery() {
    // Read once, on the first call; later changes to the environment have no effect. Text that
    // does not start with a number parses as 0 and turns the failures off.
    static const u64 every = [] {
        const char* value = std::getenv("KQ_IMAGE_FAIL_EVERY");
        return value != nullptr ? static_cast<u64>(std::strtoul(value, nullptr, 10)) : u64{0};
    }();
    return every;
}

// Translates usage into the features a format must offer. Usage bits without a branch here, such
// as storage, ask nothing of the format; whether storage works is learned from the image format
// query in the constructor.
vk::FormatFeatureFlags2 FormatFeatureFlags(vk::ImageUsageFlags usage) {
    vk::FormatFeatureFlags2 features{};
    if (usage & vk::ImageUsageFlagBits::eTransferSrc) {
        features |= vk::FormatFeatureFlagBits2::eTransferSrc;
    }
    if (usage & vk::ImageUsageFlagBits::eTransferDst) {
        features |= vk::FormatFeatureFlagBits2::eTransferDst;
    }
    if (usage & vk::ImageUsageFlagBits::eSampled) {
        features |= vk::FormatFeatureFlagBits2::eSampledImage;
    }
    if (usage & vk::ImageUsageFlagBits::eColorAttachment) {
        features |= vk::FormatFeatureFlagBits2::eColorAttachment;
    }
    if (usage & vk::ImageUsageFlagBits::eDepthStencilAttachment) {
        features |= vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    }
    return features;
}

} // namespace

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u32>(type));
    }
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& slot_image_views_, const ImageInfo& info_)
    : guest_begin{info_.guest_address}, guest_end{info_.guest_address + info_.guest_size}, info{info_},
      runtime{&runtime_}, slot_image_views{&slot_image_views_}, instance{&instance_} {
    const KqStats::ScopedTimer timer{KqStats::t_image_create};
    // Such an image keeps a null backing and uid 0 with allocation_failed unset, so GetImage gives
    // a null handle and RetryAllocation returns false.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    image_uid = global_image_uid.fetch_add(1, std::memory_order_relaxed) + 1;
    const Vulkan::Instance& instance = instance_;
    const DeviceCaps caps = GetDeviceCaps(instance);

    // Mutable format permits views in other formats than the image's own. Extended usage permits
    // usage bits that the image's format lacks, as long as a format it can be viewed in supports
    // them.
    vk::ImageCreateFlags create_flags = vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets slices of a 3D image be viewed as 2D or 2D array images, for instance as render
        // targets. Binding such 2D views as descriptors needs the extension flag below, hence the
        // capability check.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (caps.view_2d_of_3d) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    if (info.props.is_block && caps.block_texel_view) {
        // Allows an uncompressed view in which one texel stands for one block: a 256x256 image
        // with 4x4 blocks of 64 bits is seen as 64x64 texels of a 64-bit format.
        create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    }
    constexpr vk::ImageUsageFlags kTransfer = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
    if (info.props.is_block) {
        // Compressed formats cannot be attachments. Storage is meant for uncompressed views, which
        // the extended usage flag makes legal to request here.
        usage_flags = kTransfer | vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    } else if (info.props.is_depth) {
        usage_flags = kTransfer | vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eDepthStencilAttachment;
        // Replaces the default colour aspect. GetBarriers copies this mask into its barriers, so
        // stencil has to be added for combined formats.
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    } else {
        usage_flags = kTransfer | vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
        if (info.num_samples == 1 || caps.ms_storage) {
            usage_flags |= vk::ImageUsageFlagBits::eStorage;
        }
        if (caps.feedback_loop) {
            usage_flags |= vk::ImageUsageFlagBits::eAttachmentFeedbackLoopEXT;
        }
    }
    format_features = FormatFeatureFlags(usage_flags);
    // May differ from the guest's pixel format when the host lacks it, which is why
    // CanBeDownloaded compares the two.
    vk::Format format = instance.GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = ConvertImageType(info.type);
    // Captures by reference, so the second call sees the reduced usage and the format chosen anew.
    const auto query = [&] {
        return instance.GetPhysicalDevice().getImageFormatProperties(format, image_type, vk::ImageTiling::eOptimal,
                                                                     usage_flags, create_flags);
    };
    auto properties = query();
    // Storage is the one usage given up to make a format work, and only once. The stored
    // usage_flags lose the bit too, so they match what the image is created with.
    if (properties.result == vk::Result::eErrorFormatNotSupported && (usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        usage_flags &= ~vk::ImageUsageFlagBits::eStorage;
        format_features = FormatFeatureFlags(usage_flags);
        format = instance.GetSupportedFormat(info.pixel_format, format_features);
        properties = query();
    }
    if (properties.result == vk::Result::eSuccess) {
        // When the query fails, the default of one sample stays in force and creation still goes
        // ahead.
        supported_samples = properties.value.sampleCounts;
    } else if (properties.result == vk::Result::eErrorFormatNotSupported) {
        LOG_ERROR(Render_Vulkan, "image format {} type {} is not supported (flags {}, usage {})",
                  vk::to_string(format), vk::to_string(image_type), vk::to_string(create_flags),
                  vk::to_string(usage_flags));
    }

    // The undefined initial layout matches the default of State, so the first barrier starts from
    // the layout the image really has.
    const vk::ImageCreateInfo image_ci{
        .flags = create_flags,
        .imageType = image_type,
        .format = format,
        .extent = {info.size.width, info.size.height, info.size.depth},
        .mipLevels = info.resources.levels,
        .arrayLayers = info.resources.layers,
        .samples = Vulkan::LiverpoolToVK::NumSamples(info.num_samples, supported_samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage_flags,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    backing = &backing_images.emplace_back();
    backing->num_samples = info.num_samples;
    backing->image = UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    const u64 every = FailEvery();
    // The counter moves only while the setting is on. With n = 3 the fetched values 0, 1, 2 become
    // 1, 2, 3, so the third attempt fails, then the sixth. RetryAllocation does not pass through
    // here, so a retry of a forced failure can succeed.
    if (every != 0 && (num_created.fetch_add(1, std::memory_order_relaxed) + 1) % every == 0) {
        // TryCreate is skipped on this path, so the create info that the retry reads has to be
        // stored by hand.
        backing->image.image_ci = image_ci;
        allocation_failed = true;
        return;
    }
    if (!backing->image.TryCreate(image_ci)) {
        allocation_failed = true;
        return;
    }
    Vulkan::SetObjectName(instance.GetDevice(), backing->image.image, "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}",
                          info.size.width, info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.resources.layers, info.resources.levels, info.num_samples);
}

// Destroying the backings releases their Vulkan images. Views stay in slot_image_views, as only
// their ids are held here.
Image::~Image() = default;

bool Image::RetryAllocation() {
    if (backing == nullptr) {
        return false;
    }
    if (backing->image) {
        return true;
    }
    const bool created = backing->image.TryCreate(backing->image.image_ci);
    if (created) {
        allocation_failed = false;
    }
    return created;
}

// Multisampled and stencil surfaces are ruled out. The last test catches a substituted host format
// whose bits would not fit the guest's.
bool Image::CanBeDownloaded() const {
    return HasGpuValidData() && info.num_samples == 1 && !info.props.has_stencil && backing != nullptr &&
           IsVulkanFormatCompatible(info.pixel_format, backing->image.image_ci.format);
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_guest_samples) {
    // Only single-sampled against multisampled counts as a mismatch; a backing with 4 samples is
    // kept for a guest surface with 8.
    if (ensure_guest_samples && (backing->num_samples > 1) != (info.num_samples > 1)) {
        runtime->SetBackingSamples(*this, info.num_samples, true);
    }
    // Taken after the possible switch above, because each backing has its own view lists.
    auto& infos = backing->image_view_infos;
    auto& ids = backing->image_view_ids;
    // Repeated requests for one view skip the search. The size check covers a backing without
    // views, where last_view is 0 but there is no entry 0.
    if (backing->last_view < infos.size() && infos[backing->last_view] == view_info) {
        return (*slot_image_views)[ids[backing->last_view]];
    }
    for (u32 i = 0; i < infos.size(); ++i) {
        if (infos[i] == view_info) {
            backing->last_view = i;
            return (*slot_image_views)[ids[i]];
        }
    }
    const ImageViewId id = slot_image_views->insert(*instance, view_info, *this);
    // Both lists grow together, so one index serves both. last_view is left alone; the next
    // request for this view finds it by the search and remembers it then.
    infos.push_back(view_info);
    ids.push_back(id);
    return (*slot_image_views)[id];
}

u64 Image::SizeBytes() const {
    u64 total = 0;
    for (const BackingImage& entry : backing_images) {
        // A backing whose allocation failed counts as zero.
        total += entry.image.size_bytes;
    }
    return total;
}

void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> subres_range) {
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
    // A range that spells out every level and layer is treated like no range, so it can use the
    // single-barrier path and merge split states again.
    const bool whole = !subres_range ||
                       (subres_range->base.level == 0 && subres_range->base.layer == 0 &&
                        subres_range->extent.levels == levels && subres_range->extent.layers == layers);
    State& state = backing->state;
    const State destination{dst_stage, dst_mask, dst_layout};
    const auto append = [&](const State& from, u32 level, u32 level_count, u32 layer, u32 layer_count) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = from.pl_stage,
            .srcAccessMask = from.access_mask,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_mask,
            .oldLayout = from.layout,
            .newLayout = dst_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = backing->image.image,
            .subresourceRange = {aspect_mask, level, level_count, layer, layer_count},
        });
    };
    std::vector<State>& states = backing->subresource_states;
    // With one shared state, a single barrier covers all levels and layers. It is appended before
    // the state is overwritten, since it takes its source half from there.
    if (whole && states.empty()) {
        if (!NeedsNoBarrier(state, dst_layout, dst_mask, dst_stage)) {
            append(state, 0, levels, 0, layers);
            state = destination;
        }
        return;
    }
    if (states.empty()) {
        // The first partial request splits the tracking: each subresource starts from the state
        // they shared until now.
        states.assign(static_cast<std::size_t>(levels) * layers, state);
    }
    const u32 first_level = whole ? 0 : subres_range->base.level;
    const u32 level_end = whole ? levels : first_level + subres_range->extent.levels;
    const u32 first_layer = whole ? 0 : subres_range->base.layer;
    const u32 layer_end = whole ? layers : first_layer + subres_range->extent.layers;
    for (u32 level = first_level; level < level_end; ++level) {
        for (u32 layer = first_layer; layer < layer_end; ++layer) {
            // Levels are the outer dimension. With 6 layers, level 2 layer 1 is at 1 + 2 * 6 = 13.
            const std::size_t index = layer + static_cast<std::size_t>(level) * layers;
            ASSERT_MSG(index < states.size(), "subresource {}:{} outside an image of {} levels and {} layers", level,
                       layer, levels, layers);
            State& sub = states[index];
            if (NeedsNoBarrier(sub, dst_layout, dst_mask, dst_stage)) {
                continue;
            }
            // Source layouts may differ between neighbours, so each subresource gets its own
            // barrier. A split image of 10 levels and 6 layers can append 60, more than the list
            // holds without a heap allocation.
            append(sub, level, 1, layer, 1);
            sub = destination;
        }
    }
    // After a whole request all subresources share layout and access, so tracking returns to one
    // state and later requests can take the short path.
    if (whole) {
        states.clear();
    }
    // Also set after a partial request, but neither this method nor HoldsState relies on it while
    // the per-subresource list is filled.
    state = destination;
}

} // namespace VideoCore
