// The FSR 3.1.5 bridge's recording of the effects' jobs into the caller's command buffer: clears,
// copies (the staging uploads among them), dispatches with a descriptor set each, and barriers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "ffx_vk_fsr3_3_1_5_bridge_state.h"

namespace FfxVkFsr3_3_1_5BridgeImpl {
namespace {

// Turns one job at a time into Vulkan commands. ExecuteJob picks a handler by job type; the
// handler looks its resources up by internal index, moves images into the layout the command
// needs, and records through the bridge's entry points. The resource records carry the shared
// state: the layout an image was last put in, and the effect-side state that copies return it to.
// Jobs therefore have to be recorded in the order their commands will run. Staging buffers and
// descriptor sets used by a recording are tied to the active frame, because the GPU reads them
// after the handler has returned.
void BufferBarrier(Bridge* bridge, VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                   VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                   VkAccessFlags dstAccess) {
    FfxVkResources::BufferBarrier(DeviceOf(bridge), cmd, buffer, offset, size, {srcStage, srcAccess},
                                  {dstStage, dstAccess});
}

// A global memory barrier, so it covers whatever the surrounding dispatches touch and not just one
// named resource. Read and write access on both sides orders writes after reads as well as reads
// after writes.
void ComputeMemoryBarrier(Bridge* bridge, VkCommandBuffer cmd) {
    FfxVkResources::MemoryBarrier(DeviceOf(bridge), cmd, {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite},
                                  {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite});
}

// Clears images only: a buffer record has a null image and is turned down as an invalid argument
// before anything is recorded.
FfxErrorCode ClearJob(Bridge* bridge, VkCommandBuffer cmd, const FfxClearFloatJobDescription& job) {
    BridgeResource* target = lookup_resource(bridge, job.target.internalIndex);
    if (target == nullptr || target->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The clear command below names this layout for the image, and Vulkan requires the image to be
    // in it when the clear executes.
    ensure_image_layout(bridge, cmd, *target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue color{};
    // The copy takes its length from the Vulkan side, four floats or 16 bytes, so job.color has to
    // hold at least that many.
    std::memcpy(color.float32, job.color, sizeof(color.float32));
    const VkImageSubresourceRange range = WholeImage(*target);
    bridge->calls.cmdClearColorImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    // The image is left in the transfer layout, and the state is changed to match. A later copy
    // that returns the image to the layout of its current state would otherwise go back to the
    // state before the clear.
    target->currentState = FFX_API_RESOURCE_STATE_COPY_DEST;
    return FFX_OK;
}

// The staging upload in slot `index` was copied in this recording: it is held for the active frame.
void NoteStagingCopied(Bridge* bridge, int32_t index, const BridgeResource* record) {
    // Without an active frame there is nothing to tie the upload to, and its entry stays as it
    // was.
    const FfxVkResources::Hold hold = HoldForActiveFrame(bridge);
    if (!hold.assigned) {
        return;
    }
    // Both the slot index and the record's address have to match: an index alone can come to mean
    // another resource once its slot has been freed and filled again. A source that is not a
    // staging upload matches no entry, so callers need not check first.
    bridge->stagingUploads.Assign(hold.frame, [index, record](const StagingUpload& upload) {
        return upload.index == index && upload.record == record;
    });
}

// Handles three pairs in turn: buffer to image, buffer to buffer, image to image. An image to
// buffer copy fits none of them and ends as an invalid argument.
FfxErrorCode CopyJob(Bridge* bridge, VkCommandBuffer cmd, const FfxCopyJobDescription& job) {
    BridgeResource* src = lookup_resource(bridge, job.src.internalIndex);
    BridgeResource* dst = lookup_resource(bridge, job.dst.internalIndex);
    if (src == nullptr || dst == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The size only has to be nonzero here, since the region below comes from the destination's
    // description. With size 0 a buffer to image copy falls through to the image check further
    // down and is rejected there.
    if (src->buffer != VK_NULL_HANDLE && dst->image != VK_NULL_HANDLE && job.size != 0) {
        // Makes host writes to the source range visible to the transfer that reads it.
        BufferBarrier(bridge, cmd, src->buffer, job.srcOffset, job.size, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        ensure_image_layout(bridge, cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.bufferOffset = job.srcOffset;
        // Mip 0 of the destination is filled, in all its layers at once. The row length and image
        // height of the region stay zero, which Vulkan reads as tightly packed: with 64 by 32
        // texels of 4 bytes, layer 1 starts 8192 bytes after srcOffset.
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, Layers(dst->description)};
        region.imageExtent = {dst->description.width, dst->description.height, 1};
        bridge->calls.cmdCopyBufferToImage(cmd, src->buffer, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                           &region);
        // The copy did not change the image's state as the effects see it, so the layout goes back
        // to the one that state stands for.
        if (!ensure_image_layout(bridge, cmd, *dst, LayoutForState(dst->currentState))) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        NoteStagingCopied(bridge, job.src.internalIndex, src);
        return FFX_OK;
    }
    if (src->buffer != VK_NULL_HANDLE && dst->buffer != VK_NULL_HANDLE) {
        // Only ranges inside both buffers; the bridge's staged initial data is copied this way.
        const uint64_t srcEnd = uint64_t{job.srcOffset} + job.size;
        // The sums are made in 64 bits so that they cannot wrap. An offset of 4294967040 with a
        // size of 512 gives 4294967552 and fails the check; in 32 bits it would come out as 256
        // and pass.
        const uint64_t dstEnd = uint64_t{job.dstOffset} + job.size;
        if (job.size == 0 || srcEnd > src->description.size || dstEnd > dst->description.size) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        BufferBarrier(bridge, cmd, src->buffer, job.srcOffset, job.size, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferCopy region{job.srcOffset, job.dstOffset, job.size};
        bridge->calls.cmdCopyBuffer(cmd, src->buffer, dst->buffer, 1, &region);
        // Dispatches recorded later may read or write the destination, so the transfer's write has
        // to be finished and visible to compute shaders first.
        BufferBarrier(bridge, cmd, dst->buffer, job.dstOffset, job.size, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite);
        NoteStagingCopied(bridge, job.src.internalIndex, src);
        return FFX_OK;
    }
    // Reached by pairs with a missing image on either side, such as image to buffer.
    if (src->image == VK_NULL_HANDLE || dst->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    ensure_image_layout(bridge, cmd, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ensure_image_layout(bridge, cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Only what both images have is copied, from the top left corner of mip 0 and without scaling.
    // From 1920 by 1080 to 960 by 540, the first 960 by 540 texels are taken.
    const uint32_t layers = std::min(Layers(src->description), Layers(dst->description));
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.extent = {std::min(src->description.width, dst->description.width),
                     std::min(src->description.height, dst->description.height), 1};
    bridge->calls.cmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Both images return to the layouts of their unchanged states. When the source's return fails,
    // the destination's is not tried.
    if (!ensure_image_layout(bridge, cmd, *src, LayoutForState(src->currentState)) ||
        !ensure_image_layout(bridge, cmd, *dst, LayoutForState(dst->currentState))) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    return FFX_OK;
}

// Walks the pipeline's bindings and hands out the job's resources in order, class by class, then
// builds a descriptor set and dispatches. Layout transitions are recorded during the walk, so a
// failure halfway leaves those in the command buffer but no dispatch; the records still agree with
// what was recorded.
FfxErrorCode ComputeJob(Bridge* bridge, VkCommandBuffer cmd, const FfxComputeJobDescription& job) {
    const FfxPipelineState* state = job.pipeline;
    if (state == nullptr || state->pipeline == nullptr) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // The opaque pipeline pointer is cast without a check, so it has to point to a BridgePipeline.
    const FfxVkFsr3_3_1_5Pipeline& pipeline = static_cast<const BridgePipeline*>(state->pipeline)->pipeline;
    // These counts bound the indexes into the job's fixed arrays below, so they are checked
    // against the array limits before the walk.
    if (pipeline.pipeline == VK_NULL_HANDLE || state->srvTextureCount > FFX_MAX_RESOURCE_BINDINGS ||
        state->uavTextureCount > FFX_MAX_RESOURCE_BINDINGS || state->srvBufferCount > FFX_MAX_RESOURCE_BINDINGS ||
        state->uavBufferCount > FFX_MAX_RESOURCE_BINDINGS || state->constCount > FFX_MAX_CONSTANT_BUFFER_BINDINGS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    FfxVkFsr3_3_1_5DescriptorResource resources[kFfxVkFsr3_3_1_5MaxBindings]{};
    uint32_t resourceCount = 0;
    // One counter per class, each the next index into its own job array. Bindings in the order
    // SRV, UAV, SRV take srvTextures[0], uavTextures[0] and srvTextures[1].
    uint32_t srvImages = 0;
    uint32_t uavImages = 0;
    uint32_t srvBuffers = 0;
    uint32_t uavBuffers = 0;
    uint32_t constants = 0;
    for (uint32_t i = 0; i < pipeline.bindingCount && i < kFfxVkFsr3_3_1_5MaxBindings; ++i) {
        const FfxVkFsr3_3_1_5DescriptorBinding& binding = pipeline.bindings[i];
        FfxVkFsr3_3_1_5DescriptorResource resource{};
        resource.name = binding.name;
        switch (binding.descriptorClass) {
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV: {
            if (srvImages >= state->srvTextureCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            BridgeResource* record = lookup_resource(bridge, job.srvTextures[srvImages++].resource.internalIndex);
            if (record == nullptr || record->image == VK_NULL_HANDLE ||
                !ensure_image_layout(bridge, cmd, *record, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.imageView = record->srvView;
            resource.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV: {
            if (uavImages >= state->uavTextureCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const FfxTextureUAV& entry = job.uavTextures[uavImages++];
            BridgeResource* record = lookup_resource(bridge, entry.resource.internalIndex);
            if (record == nullptr || record->image == VK_NULL_HANDLE || record->uavViews.empty() ||
                !ensure_image_layout(bridge, cmd, *record, VK_IMAGE_LAYOUT_GENERAL)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            // A mip past the last view uses the last one: with 3 views, mip 5 becomes 2. The empty
            // list was rejected above, as size() - 1 would wrap around on it.
            const size_t mip = std::min<size_t>(entry.mip, record->uavViews.size() - 1);
            resource.imageView = record->uavViews[mip];
            resource.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV:
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV: {
            const bool writable = binding.descriptorClass == FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV;
            // A reference, so the increment below advances the counter of the right class. It has
            // to come after the offset, size and index have been read with the old value.
            uint32_t& used = writable ? uavBuffers : srvBuffers;
            if (used >= (writable ? state->uavBufferCount : state->srvBufferCount)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const uint32_t offset = writable ? job.uavBuffers[used].offset : job.srvBuffers[used].offset;
            const uint32_t size = writable ? job.uavBuffers[used].size : job.srvBuffers[used].size;
            const int32_t index =
                writable ? job.uavBuffers[used].resource.internalIndex : job.srvBuffers[used].resource.internalIndex;
            ++used;
            BridgeResource* record = lookup_resource(bridge, index);
            if (record == nullptr || record->buffer == VK_NULL_HANDLE || offset >= record->description.size) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.buffer = record->buffer;
            resource.bufferOffset = offset;
            // Size 0 means the rest of the buffer: offset 256 in a buffer of 1024 binds 768 bytes.
            // The check above keeps the offset below the size, so the rest is at least one byte.
            resource.bufferRange = size != 0 ? size : record->description.size - offset;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER:
            // Skips the append after the switch, so a sampler takes no entry in the resource
            // array.
            continue;
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER: {
            if (constants >= state->constCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const void* data = job.cbs[constants++].data;
            // The job's data pointer is compared by address with the constant blocks the bridge
            // holds, and is not read through. A pointer that is not one of those blocks fails the
            // job.
            const Constants::Block* found =
                bridge->constants.Held().Find([data](const Constants::Block& block) { return &block == data; });
            if (found == nullptr || found->buffer.buffer == VK_NULL_HANDLE || found->size == 0) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.buffer = found->buffer.buffer;
            resource.bufferRange = found->size;
            break;
        }
        default:
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        resources[resourceCount++] = resource;
    }
    // Every resource the pipeline state counts must have met a binding. One left over means the
    // state and the bindings disagree, also when the walk stopped at the array's limit.
    if (srvImages != state->srvTextureCount || uavImages != state->uavTextureCount ||
        srvBuffers != state->srvBufferCount || uavBuffers != state->uavBufferCount || constants != state->constCount) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    std::unique_ptr<FfxVkFsr3_3_1_5DescriptorSet> set = TakeSpare(bridge, bridge->spareDescriptorSets);
    if (!set) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // A set with nothing to bind but immutable samplers still takes a resource array.
    const FfxVkFsr3_3_1_5DescriptorResource none{};
    if (ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, resourceCount != 0 ? resources : &none, resourceCount,
                                           set.get()) != FFX_VK_PORTABLE_OK) {
        // Nothing recorded refers to the set yet, so it can go straight back to the spares.
        KeepSpare(bridge, bridge->spareDescriptorSets, std::move(set));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    bridge->calls.cmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    bridge->calls.cmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipelineLayout, 0, 1,
                                        &set->descriptorSet, 0, nullptr);
    bridge->calls.cmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    // The command buffer now refers to the set, so ownership passes to the bridge under the active
    // frame's hold instead of ending with this function.
    bridge->descriptorSets.Add(std::move(set), HoldForActiveFrame(bridge));
    return FFX_OK;
}

FfxErrorCode BarrierJob(Bridge* bridge, VkCommandBuffer cmd, const FfxBarrierDescription& job) {
    BridgeResource* record = lookup_resource(bridge, job.resource.internalIndex);
    if (record == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    switch (job.barrierType) {
    case FFX_BARRIER_TYPE_TRANSITION:
        // A buffer has no layout, so a transition of one records no command and only changes the
        // state.
        if (record->image != VK_NULL_HANDLE) {
            if (!ensure_image_layout(bridge, cmd, *record, LayoutForState(job.newState))) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            // The effects follow a transition with work that depends on what came before it,
            // also when the layout did not change.
            const FfxVkResources::Scope compute{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite};
            // The old and new layouts are the same here, which makes this a pure execution and
            // memory dependency on the image, compute to compute.
            FfxVkResources::ImageBarrier(DeviceOf(bridge), cmd, record->image, WholeImage(*record), compute, compute,
                                         record->imageLayout, record->imageLayout, 0);
        }
        // Set only once the layout change has succeeded. Copies read this state to decide which
        // layout to return the image to.
        record->currentState = job.newState;
        return FFX_OK;
    case FFX_BARRIER_TYPE_UAV:
    case FFX_BARRIER_TYPE_ALIAS:
        // The resource was only looked up to validate the index; the barrier itself is not limited
        // to it.
        ComputeMemoryBarrier(bridge, cmd);
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

} // namespace

FfxErrorCode ExecuteJob(Bridge* bridge, VkCommandBuffer cmd, const FfxGpuJobDescription& job) {
    switch (job.jobType) {
    case FFX_GPU_JOB_CLEAR_FLOAT:
        return ClearJob(bridge, cmd, job.clearJobDescriptor);
    case FFX_GPU_JOB_COPY:
        return CopyJob(bridge, cmd, job.copyJobDescriptor);
    case FFX_GPU_JOB_COMPUTE:
        return ComputeJob(bridge, cmd, job.computeJobDescriptor);
    case FFX_GPU_JOB_BARRIER:
        return BarrierJob(bridge, cmd, job.barrierDescriptor);
    // A discard records nothing and counts as done, so the contents simply stay.
    case FFX_GPU_JOB_DISCARD:
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

} // namespace FfxVkFsr3_3_1_5BridgeImpl
