// What frame generation through the real presenter needs besides the presenter: the test-only
// effects library of the FSR 3.1.6 context in a folder of its own, and stand-ins of the upscaler's
// captures recorded on the draw scheduler (a depth image and pictures before the UI). Shared by the
// presenter's tests and its frame-generation benchmark.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_ffx316_effects.h"
#include "ffx_vk_fsr3_3_1_6_framegen.h"
#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"
#include "framegen_blend_comp.h"
#include "kq_test_paths.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace FrameGenStandIns {

/// A host-visible buffer of the device, mapped.
struct HostBuffer {
    HostBuffer(VmaAllocator allocator_, std::size_t size_) : allocator{allocator_}, size{size_} {
        const VkBufferCreateInfo ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                    .size = size,
                                    .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT};
        const VmaAllocationCreateInfo alloc{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                     VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(allocator, &ci, &alloc, &buffer, &allocation, &info) != VK_SUCCESS) {
            throw std::runtime_error{"no host buffer"};
        }
        mapped = static_cast<u8*>(info.pMappedData);
    }
    ~HostBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    VmaAllocator allocator;
    std::size_t size;
    VkBuffer buffer{};
    VmaAllocation allocation{};
    u8* mapped = nullptr;
};

/// The test-only effects library and its two shader modules (the 50/50 blend of the previous and
/// the current colour) in a temporary folder that the FSR 3.1.6 context loads from while this lives.
/// A process that reads the record keeps one folder: a later folder's library was seen not to be the
/// instance a new context loads.
class EffectsFolder {
public:
    EffectsFolder() {
        char pattern[] = "/tmp/kq_fg_effects_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error{"no temporary folder"};
        }
        folder = pattern;
        namespace fs = std::filesystem;
        fs::permissions(folder, fs::perms(0755));
        const fs::path library = folder / kFfxVkFsr3_3_1_6EffectsLibraryName;
        fs::copy_file(KQ_BINARY_DIR "/tests/gpu/fsr-vulkan/libfake_ffx316_effects.so", library);
        fs::permissions(library, fs::perms(0755));
        for (const char* module :
             {"fsr3_3_1_6_fi_ffx_frameinterpolation.spv", "fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv"}) {
            std::ofstream out{folder / module, std::ios::binary};
            out.write(reinterpret_cast<const char*>(FRAMEGEN_BLEND_COMP), sizeof(FRAMEGEN_BLEND_COMP));
        }
        // The same file the context loads, so both share the library's record.
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error{dlerror()};
        }
        record = reinterpret_cast<FakeEffectsGetRecordFunc>(dlsym(handle, "fakeEffectsGetRecord"));
        reset = reinterpret_cast<FakeEffectsResetFunc>(dlsym(handle, "fakeEffectsReset"));
        FfxVkFsr3_3_1_6Internal::SetEffectsFolder(folder.string());
    }
    ~EffectsFolder() {
        FfxVkFsr3_3_1_6Internal::SetEffectsFolder("");
        dlclose(handle);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    EffectsFolder(const EffectsFolder&) = delete;
    EffectsFolder& operator=(const EffectsFolder&) = delete;

    /// Clears the library's record (the count of live contexts stays).
    void ResetRecord() const {
        reset();
    }
    /// What the library has done so far.
    FakeEffectsRecord Record() const {
        FakeEffectsRecord out{};
        record(&out);
        return out;
    }

private:
    std::filesystem::path folder;
    void* handle = nullptr;
    FakeEffectsGetRecordFunc record = nullptr;
    FakeEffectsResetFunc reset = nullptr;
};

/// A picture of two halves, as RGBA bytes in a word (red in the low byte).
struct Halves {
    u32 left;
    u32 right;
};

/// The upscaler's captures stood in for: a depth image in the general layout (the input size, by
/// default the pictures' size) and pictures before the UI in the transfer-source layout.
class Captures {
public:
    Captures(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, u32 width_, u32 height_,
             const std::vector<Halves>& pictures, u32 input_width_ = 0, u32 input_height_ = 0)
        : width{width_}, height{height_}, input_width{input_width_ != 0 ? input_width_ : width_},
          input_height{input_height_ != 0 ? input_height_ : height_} {
        using namespace Vulkan::HostPasses;
        depth = Make(instance, {input_width, input_height}, vk::Format::eD32Sfloat,
                     vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
                     vk::ImageAspectFlagBits::eDepth);
        HostBuffer upload{instance.GetAllocator(), std::size_t{width} * height * 4 * pictures.size()};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::ImageMemoryBarrier2 to_general{
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = depth.image.image,
            .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_general});
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            Image& picture = before_ui.emplace_back(
                Make(instance, {width, height}, vk::Format::eR8G8B8A8Unorm,
                     vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                         vk::ImageUsageFlagBits::eSampled,
                     vk::ImageAspectFlagBits::eColor));
            const std::size_t offset = std::size_t{width} * height * 4 * i;
            for (u32 y = 0; y < height; ++y) {
                for (u32 x = 0; x < width; ++x) {
                    const u32 rgba = x < width / 2 ? pictures[i].left : pictures[i].right;
                    std::memcpy(upload.mapped + offset + (std::size_t{y} * width + x) * 4, &rgba, 4);
                }
            }
            RecordColorBarrier(cmdbuf, picture.image.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eAllCommands,
                               vk::AccessFlagBits2::eNone, vk::PipelineStageFlagBits2::eTransfer,
                               vk::AccessFlagBits2::eTransferWrite);
            const vk::BufferImageCopy copy{.bufferOffset = offset,
                                           .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           .imageExtent = {width, height, 1}};
            cmdbuf.copyBufferToImage(upload.buffer, picture.image.image, vk::ImageLayout::eTransferDstOptimal, copy);
            RecordColorBarrier(cmdbuf, picture.image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                               vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
                               vk::AccessFlagBits2::eMemoryRead);
        }
        scheduler.Finish();
    }

    /// What the upscaler does in a frame: the inputs (depth, jitter, camera), then picture `index` as
    /// the picture before the UI. False when the generator took no inputs.
    bool Capture(Vulkan::FrameGenerator& generator, vk::CommandBuffer cmdbuf, std::size_t index = 0) const {
        if (!generator.BeginCapture(cmdbuf, *depth.view, input_width, input_height)) {
            return false;
        }
        generator.EndCapture(cmdbuf, {0.0f, 0.0f}, true,
                             Vulkan::FrameGenCamera{.near_plane = 0.1f, .far_plane = 100.0f, .vertical_fov = 1.0f});
        generator.CaptureHudless(cmdbuf, before_ui[index].image.image, vk::Format::eR8G8B8A8Unorm, width, height);
        return true;
    }

private:
    struct Image {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };

    static Image Make(const Vulkan::Instance& instance, vk::Extent2D size, vk::Format format,
                      vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect) {
        const vk::Device device = instance.GetDevice();
        Image made{VideoCore::UniqueImage{device, instance.GetAllocator()}, {}};
        made.image.Create({.imageType = vk::ImageType::e2D,
                           .format = format,
                           .extent = {size.width, size.height, 1},
                           .mipLevels = 1,
                           .arrayLayers = 1,
                           .samples = vk::SampleCountFlagBits::e1,
                           .tiling = vk::ImageTiling::eOptimal,
                           .usage = usage,
                           .initialLayout = vk::ImageLayout::eUndefined});
        made.view = device
                        .createImageViewUnique({.image = made.image.image,
                                                .viewType = vk::ImageViewType::e2D,
                                                .format = format,
                                                .subresourceRange = {aspect, 0, 1, 0, 1}})
                        .value;
        return made;
    }

    u32 width;
    u32 height;
    u32 input_width;
    u32 input_height;
    Image depth;
    std::vector<Image> before_ui;
};

} // namespace FrameGenStandIns
