/*
 * Gives draws what they need to write object motion: a small record in a host-mapped ring buffer,
 * naming the history ranges the draw loads from and stores to, and a float colour image for the
 * result. Shaders reach the buffers through two addresses published in process-wide atomics.
 * OnFrameStart has to come before a frame's draws, because it moves to the next ring slot and
 * waits until the GPU is done with it. PrepareDraw then fills records, Attach adds the image to a
 * pass, and PrepareRead hands it to compute. When the conditions refuse, no buffers are made and
 * PrepareDraw returns 0.
 */
#include "video_core/renderer_vulkan/vk_object_motion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim/core/memory.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/dellmast_settings.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u32 AmdVendor = 0x1002;
/// RX 6000 and older lose the device with the epilogue's stores.
constexpr u32 AmdLastRefused = 0x743F;

// Only the first character counts: "1" and "10" switch on, while "0", "true", an empty value and
// an unset variable all leave it off.
bool MotionSwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Takes one snapshot at construction; a setting changed later has no effect on an object that
// already exists.
ObjectMotion::Conditions ReadConditions(const Instance& instance) {
    const KqSettings::Values& settings = KqSettings::Get();
    return {.setting = settings.object_motion.load(std::memory_order_relaxed),
            .upscaler = settings.upscaler.load(std::memory_order_relaxed) != KqSettings::UpscalerOff,
            .vertex_stores = instance.IsVertexPipelineStoresSupported(),
            .forced = MotionSwitchOn("KQ_OBJECT_MOTION"),
            .torquen = MotionSwitchOn("KQ_TQ_UPSCALE"),
            .vendor_id = instance.GetVendorID(),
            .device_id = instance.GetDeviceID()};
}

} // namespace

// Returns the message for the first condition that fails, or null when the feature may run. The
// order decides which reason is printed when several apply.
const char* ObjectMotion::Refusal(const Conditions& c) {
    if (!c.setting || !c.upscaler) {
        return "Object motion: off (enable in menu or KQ_OBJECT_MOTION=1)";
    }
    if (!c.vertex_stores) {
        return "Object motion: vertexPipelineStoresAndAtomics unsupported, off";
    }
    // Being forced lifts this refusal and the AMD one below, but not the missing vertex stores
    // above, which the shaders cannot do without.
    if (c.torquen && !c.forced) {
        return "Object motion: off (Torquen's upscaler takes its motion from the game)";
    }
    // The device id is compared as a plain number and only for this vendor: 0x743F is still
    // refused, 0x7440 is let through.
    if (c.vendor_id == AmdVendor && c.device_id <= AmdLastRefused && !c.forced) {
        return "Object motion: off on this AMD GPU (RX 6000 and older lose the device with it; "
               "KQ_OBJECT_MOTION=1 turns it on)";
    }
    return nullptr;
}

ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_)
    : ObjectMotion(instance_, scheduler_, ReadConditions(instance_)) {}

// Takes the conditions from the caller, so the choice can be made without reading settings or the
// environment. Each path through Enable prints one line, and the single flush here covers them
// all.
ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_, const Conditions& conditions)
    : instance{instance_}, scheduler{scheduler_} {
    Enable(conditions);
    std::fflush(stdout);
}

// On refusal or failure it returns with `enabled` unset and no address published, which turns
// OnFrameStart and PrepareDraw into early returns.
void ObjectMotion::Enable(const Conditions& conditions) {
    if (const char* refusal = Refusal(conditions)) {
        std::printf("%s\n", refusal);
        return;
    }
    if (!CreateBuffers()) {
        std::printf("Object motion: buffer creation failed, off\n");
        return;
    }
    // Clears record 0 only. PrepareDraw returns 0 for a draw without a record and numbers real
    // records from 1, so index 0 must read as no flags and no ranges.
    std::memset(params_mapped, 0, RecordWords * sizeof(u32));
    // Published only after both buffers exist, so a nonzero address refers to a finished buffer.
    Shader::MotionVectors::params_address.store(params_address, std::memory_order_relaxed);
    Shader::MotionVectors::positions_address.store(positions_address, std::memory_order_relaxed);
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", VerticesPerFrame);
}

// All or nothing: either both buffers, both addresses and the mapping are set, or every one of
// them is back to empty. The destructor relies on this when it tests only `params_buffer`.
bool ObjectMotion::CreateBuffers() {
    const VmaAllocator allocator = instance.GetAllocator();
    const vk::Device device = instance.GetDevice();
    // Returns the buffer's device address, or 0 on failure with `buffer` left untouched. Both
    // returns are spelled as u64 because the lambda's return type is deduced from them and must
    // agree.
    const auto create = [&](u64 size, const VmaAllocationCreateInfo& alloc_ci, vk::Buffer& buffer,
                            VmaAllocation& allocation, VmaAllocationInfo& info) {
        const VkBufferCreateInfo buffer_ci{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        VkBuffer handle = VK_NULL_HANDLE;
        if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &handle, &allocation, &info) != VK_SUCCESS) {
            allocation = {};
            return u64{0};
        }
        buffer = handle;
        return u64{device.getBufferAddress({.buffer = buffer})};
    };
    VmaAllocationInfo info{};
    // Coherent memory is required, not just preferred, because PrepareDraw writes records with a
    // plain memcpy and never flushes.
    params_address = create(ParamsBytes,
                            {.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                             .usage = VMA_MEMORY_USAGE_AUTO,
                             .requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
                            params_buffer, params_allocation, info);
    // Must be read before the next call, which reuses `info` for the positions buffer.
    params_mapped = static_cast<u32*>(info.pMappedData);
    positions_address = create(PositionsBytes,
                               {.usage = VMA_MEMORY_USAGE_AUTO, .preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT},
                               positions_buffer, positions_allocation, info);
    // One buffer may have succeeded while the other failed, so the cleanup below tests each handle
    // separately.
    if (params_address != 0 && positions_address != 0 && params_mapped != nullptr) {
        return true;
    }
    // Nothing half-made stays behind.
    if (params_buffer) {
        vmaDestroyBuffer(allocator, params_buffer, params_allocation);
    }
    if (positions_buffer) {
        vmaDestroyBuffer(allocator, positions_buffer, positions_allocation);
    }
    params_buffer = positions_buffer = vk::Buffer{};
    params_allocation = positions_allocation = {};
    params_mapped = nullptr;
    params_address = positions_address = 0;
    return false;
}

ObjectMotion::~ObjectMotion() {
    // The image can exist without the buffers, since Attach and PrepareRead create it without
    // looking at `enabled`; both have to be absent to skip the teardown.
    if (!params_buffer && !image) {
        return;
    }
    scheduler.WaitSubmitted();
    // The view goes first because it was created from the image.
    view.reset();
    image.Destroy();
    if (params_buffer) {
        // Pipelines built later must not reach buffers that are gone.
        u64 expected = params_address;
        // Clears the address only if it is still this object's. If another ObjectMotion has
        // published its own since, the exchange fails and leaves that one in place. A failed
        // exchange also overwrites `expected`, which is why it is set again before the second one.
        Shader::MotionVectors::params_address.compare_exchange_strong(expected, 0);
        expected = positions_address;
        Shader::MotionVectors::positions_address.compare_exchange_strong(expected, 0);
        vmaDestroyBuffer(instance.GetAllocator(), params_buffer, params_allocation);
        vmaDestroyBuffer(instance.GetAllocator(), positions_buffer, positions_allocation);
    }
}

void ObjectMotion::OnFrameStart() {
    if (!enabled) {
        return;
    }
    // Printed before NextFrame and the increment, so the numbers describe frames already finished.
    // The counters are reset only when printed; with statistics off they keep adding up.
    if (KqStats::enabled && frame % StatsInterval == 0 && history.stats.draws != 0) {
        const Motion::History::Stats& h = history.stats;
        const Motion::IndexRangeCache::Stats& r = index_ranges.stats;
        std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, %llu capacity "
                    "skips, %llu invalid, %llu still (600 frames); last frame %u/%u vertices; index ranges "
                    "%llu reused, %llu scanned (%llu found changed), %zu cached\n",
                    static_cast<unsigned long long>(h.draws), static_cast<unsigned long long>(h.stored),
                    static_cast<unsigned long long>(h.loaded), static_cast<unsigned long long>(h.unmatched),
                    static_cast<unsigned long long>(h.exhausted), static_cast<unsigned long long>(h.invalid),
                    static_cast<unsigned long long>(h.still), history.used, VerticesPerFrame,
                    static_cast<unsigned long long>(r.hits), static_cast<unsigned long long>(r.scans),
                    static_cast<unsigned long long>(r.stale), index_ranges.entries.size());
        std::fflush(stdout);
        history.stats = {};
        index_ranges.stats = {};
    }
    // History, frame number and range cache advance together here. PrepareDraw and IndexRange use
    // the new `frame` until the next call.
    history.NextFrame();
    ++frame;
    index_ranges.Prune(frame);
    // The slot's records are rewritten from here on: the GPU must be done with them.
    u64& tick = params_ticks[frame % RingSlots];
    // Zero means no record was written to the slot since its last wait. With a ring of 3 slots,
    // for example, frame 7 takes slot 1 and waits for the last tick that frame 4 stored there.
    if (tick != 0) {
        scheduler.Wait(tick);
        tick = 0;
    }
    params_used = 0;
    // Makes the first Attach of the new frame clear the image instead of keeping last frame's
    // motion.
    written = false;
    // The barrier below is a plain pipeline barrier, so it has to be recorded outside a render
    // pass.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        // Positions stored by earlier vertex shaders are loaded by later ones. Without this
        // barrier, a draw could read its history before the previous frame's stores are visible.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
}

// Returns the index of the draw's record, or 0 when it gets none. The record limit is tested
// before the history is asked, so a draw that finds the ring slot full takes no history range.
u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    if (!enabled || AmdGpu::OptimizationDisabled(AmdGpu::OptObjectMotionRecords) || params_used >= RecordsPerFrame) {
        return 0;
    }
    const Motion::History::Allocation a = history.Prepare(draw);
    // A draw with only one of the two still gets a record: store without load when there is no
    // history to read, for instance.
    if (a.store == 0 && a.load == 0) {
        return 0;
    }
    const u32 slot = static_cast<u32>(frame % RingSlots);
    // The added 1 keeps index 0 free. With 1000 records per frame, the third record of slot 2 has
    // `params_used` at 2 and gets 2 * 1000 + 2 + 1 = 2003.
    const u32 index = slot * RecordsPerFrame + params_used + 1;
    ++params_used;
    const u32 flags = (a.load != 0 ? Shader::MotionVectors::FlagLoad : 0) |
                      (a.store != 0 ? Shader::MotionVectors::FlagStore : 0);
    const std::array<u32, RecordWords> record{a.store,        a.load,           a.vertices, flags,
                                              a.first_vertex, a.first_instance, a.instances, 0};
    std::memcpy(params_mapped + std::size_t{index} * RecordWords, record.data(), sizeof(record));
    // Overwritten by every recorded draw, so the slot ends up with the tick of its last one, which
    // is what OnFrameStart waits for before the records are rewritten.
    params_ticks[slot] = scheduler.CurrentTick();
    return index;
}

std::array<u32, ObjectMotion::RecordWords> ObjectMotion::ReadRecord(u32 index) const {
    std::array<u32, RecordWords> record{};
    // The upper bound is inclusive because indices start at 1: the last record of the last slot is
    // exactly RingSlots * RecordsPerFrame. Anything beyond it, or a missing buffer, yields zeros.
    if (params_mapped != nullptr && index <= RingSlots * RecordsPerFrame) {
        std::memcpy(record.data(), params_mapped + std::size_t{index} * RecordWords, sizeof(record));
    }
    return record;
}

Motion::IndexRangeCache::Result ObjectMotion::IndexRange(const Motion::IndexRangeCache::Key& key) {
    // Guest bytes come through the backing, a chunk at a time.
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    // The offsets handed to the reader count from the start of the key's range, so the guest
    // address is added here.
    return index_ranges.Lookup(key, frame, [memory, &key](u64 offset, u8* out, u64 size) {
        memory->CopySparseMemory(key.address + offset, out, size);
    });
}

// Keeps the image while the size matches. Otherwise it builds a new one with undefined layout and
// contents, and clears `written` so that nobody takes those contents for motion.
void ObjectMotion::EnsureImage(u32 width, u32 height) {
    if (image && image_width == width && image_height == height) {
        return;
    }
    if (image) {
        // Passes of this frame may still use the old image.
        scheduler.Finish();
    }
    view.reset();
    image.Destroy();
    image_layout = vk::ImageLayout::eUndefined;
    const vk::Device device = instance.GetDevice();
    image = VideoCore::UniqueImage{device, instance.GetAllocator()};
    image.Create({
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR32G32B32A32Sfloat,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eColorAttachment,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    view = Check<"object motion image view">(device.createImageViewUnique({
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR32G32B32A32Sfloat,
        .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor, .levelCount = 1, .layerCount = 1},
    }));
    image_width = width;
    image_height = height;
    written = false;
}

// Adds the motion image to the pass about to begin. It may end the current rendering, so it must
// be called before the new pass starts.
void ObjectMotion::Attach(RenderState& state, u32 width, u32 height) {
    EnsureImage(width, height);
    RenderAttachment& attachment = state.color_attachments[Shader::MotionVectors::Output];
    attachment.image_view = *view;
    attachment.image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    attachment.clear_value = {};
    attachment.is_clear = 0;
    // Needed for the frame's first pass and after PrepareRead has left the image in the general
    // layout. A second pass directly after the first finds both conditions met and needs no
    // barrier.
    if (!written || image_layout != vk::ImageLayout::eColorAttachmentOptimal) {
        scheduler.EndRendering();
        const vk::ImageLayout old_layout = image_layout;
        const vk::Image handle = image;
        // Layout and handle are captured by value because `image_layout` changes right below; a
        // command run later would otherwise see the new layout as the old one.
        scheduler.Record([old_layout, handle](vk::CommandBuffer cmdbuf) {
            const vk::ImageMemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask =
                    vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                .oldLayout = old_layout,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = handle,
                .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor, .levelCount = 1, .layerCount = 1},
            };
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        });
        image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        // The frame's first pass starts from zero; later ones keep what earlier ones wrote.
        attachment.is_clear = written ? 0 : 1;
        written = true;
    }
    if (state.num_color_attachments <= RenderState::MaxColorAttachments) {
        state.num_color_attachments = RenderState::MaxColorAttachments;
    }
}

// Readies the image for compute shaders and returns a usable view even when there is no motion.
// `valid` tells the caller whether this frame's passes wrote it at the requested size.
vk::ImageView ObjectMotion::PrepareRead(vk::CommandBuffer cmdbuf, u32 width, u32 height, bool& valid) {
    // Passes the image's own size, so an existing image is never rebuilt here. If there is none, a
    // 1x1 image is made just to have a view to bind.
    EnsureImage(std::max(image_width, 1u), std::max(image_height, 1u));
    valid = written && image_width == width && image_height == height;
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = image_layout,
        .newLayout = vk::ImageLayout::eGeneral,
        .image = image,
        .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor, .levelCount = 1, .layerCount = 1},
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    // Tracked at the time of the call, so `cmdbuf` must execute after the passes attached so far.
    // The next Attach sees this layout and moves the image back, keeping its contents if it is the
    // same frame.
    image_layout = vk::ImageLayout::eGeneral;
    return *view;
}

} // namespace Vulkan
