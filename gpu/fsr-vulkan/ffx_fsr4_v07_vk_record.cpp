// The FSR 4 v07 back end's recording (`fpExecuteGpuJobs`): the scheduled jobs into the caller's
// command buffer, each compute job's descriptor set written by the binding contract of its slot.
#include <algorithm>

#include "ffx_fsr4_v07_vk_context.h"

namespace Fsr4V07::Vk {
namespace {

using FfxVkResources::kShaderReadWrite;
using DsWrites = FfxVkResources::DescriptorWrites<kBindingCount>;

// Used on both sides of barriers: as the source it waits for earlier passes, as the destination it
// holds back later ones.
constexpr FfxVkResources::Scope kCompute{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite};
constexpr FfxVkResources::Scope kTransferWrite{VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};

// Decides which member of the clear colour union RecordClear fills. An unsigned format used for a
// cleared image has to be listed here, or its colour would be written as float bits.
bool IsUintFormat(VkFormat format) {
    return format == VK_FORMAT_R8_UINT || format == VK_FORMAT_R32_UINT || format == VK_FORMAT_R16G16_UINT;
}

void ImageBarrier(VkCommandBuffer cmd, VkImage image, FfxVkResources::Scope from, FfxVkResources::Scope to,
                  VkImageLayout old_layout, VkImageLayout new_layout,
                  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    // Covers mip level 0 and array layer 0 only. The aspect has to match the image's format, which
    // is why caller images pass their own instead of the colour default.
    FfxVkResources::ImageBarrier({}, cmd, image, {aspect, 0, 1, 0, 1}, from, to, old_layout, new_layout);
}

// Transfers (fills, copies) are made visible to the passes and transfers that follow.
void AfterTransfer(VkCommandBuffer cmd) {
    FfxVkResources::MemoryBarrier(
        {}, cmd, kTransferWrite,
        {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
         kShaderReadWrite | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT});
}

// The image at `index` for a full pipeline's binding; caller images need the FFX state `state_bit`.
const VkRes* ImageForBinding(FfxFsr4VkContext* c, uint32_t index, uint32_t state_bit) {
    const VkRes* r = Entry(c, index);
    if (r == nullptr || r->kind != RES_IMAGE || r->view == VK_NULL_HANDLE) {
        return nullptr;
    }
    // Only caller images carry a state to check here. The back end's own are kept in GENERAL,
    // which serves both sampled and storage access.
    if (r->external != 0 && (r->apiState & state_bit) == 0) {
        return nullptr;
    }
    return r;
}

// Gathers the descriptors of a PIPE_FULL job by position: sampled images take bindings 0 to 20,
// storage images 21 to 33, a storage buffer 32, and the constants 43 and 34. Nothing reaches the
// device here; RecordCompute applies the writes only when this returns FFX_OK.
FfxErrorCode WriteFullSet(FfxFsr4VkContext* c, uint32_t slot, const FfxComputeJobDescription& job,
                          VkDescriptorSet set, DsWrites& w) {
    const VkPipe& pipe = c->pipe[slot];
    const FfxPipelineState& state = job.pipeline;
    // These limits keep the ranges apart: 21 sampled images end at binding 20, and 13 storage
    // images starting at 21 end at 33.
    if (state.srvTextureCount > 21 || state.uavTextureCount > 13 || state.uavBufferCount > 1 ||
        state.srvBufferCount != 0 || state.constCount > 2) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    for (uint32_t i = 0; i < state.srvTextureCount; ++i) {
        const uint32_t index = job.srvTextures[i].resource.internalIndex;
        // A missing resource or an undeclared binding is skipped without an error. If the shader
        // does declare the binding, the check at the end still rejects the job.
        if (index == kNoResource || !pipe.bindingPresent[i]) {
            continue;
        }
        const VkRes* r = ImageForBinding(c, index, FFX_API_RESOURCE_STATE_COMPUTE_READ);
        if (r == nullptr) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Image(set, i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, r->view, VK_IMAGE_LAYOUT_GENERAL);
    }
    for (uint32_t i = 0; i < state.uavTextureCount; ++i) {
        const uint32_t index = job.uavTextures[i].resource.internalIndex;
        const uint32_t binding = 21 + i;
        // Binding 32 can be a storage image or the storage buffer, since uavTextures[11] also
        // lands on 21 + 11 = 32. The slot's contract decides, so an image is not written where a
        // buffer is expected.
        if (index == kNoResource || !pipe.bindingPresent[binding] ||
            ContractType(slot, binding) != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
            continue;
        }
        const VkRes* r = ImageForBinding(c, index, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
        if (r == nullptr) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Image(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, r->view, VK_IMAGE_LAYOUT_GENERAL);
    }
    if (state.uavBufferCount == 1) {
        const uint32_t index = job.uavBuffers[0].resource.internalIndex;
        // Slot index 11 is the buffer's place in the same numbering, 21 + 11 = 32. The buffer has
        // to exist even when the shader does not declare the binding.
        if (!IsBufferEntry(c, index) || state.uavBufferBindings[0].slotIndex != 11) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (pipe.bindingPresent[32] && ContractType(slot, 32) == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            w.Buffer(set, 32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, Entry(c, index)->buffer.buffer, 0, VK_WHOLE_SIZE);
        }
    }
    // The order matters: cbs[0] goes to binding 43 and cbs[1] to binding 34.
    const uint32_t cb_bindings[2] = {43, 34};
    for (uint32_t i = 0; i < state.constCount; ++i) {
        const FfxConstantBuffer& cb = job.cbs[i];
        // The handle is a byte offset into the constant ring of 3 * 524288 = 1572864 bytes. A
        // block of 256 bytes at 1572608 ends exactly at the limit and passes; one of 512 bytes
        // there is refused.
        if (cb.handle > kRingSize || cb.width == 0 || cb.handle + cb.width > kRingSize) {
            return FFX_ERROR_INVALID_SIZE;
        }
        if (pipe.bindingPresent[cb_bindings[i]]) {
            w.Buffer(set, cb_bindings[i], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, c->cbRing.buffer, cb.handle, cb.width);
        }
    }
    for (uint32_t b = 0; b < kBindingCount; ++b) {
        // A dispatch must not use a declared descriptor that was never written, so a gap fails the
        // job here. Binding 35 is exempt because none of the ranges above writes it.
        if (b != 35 && pipe.bindingPresent[b] && !w.Written(b)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    return w.Count() != 0 ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

// Model passes work on buffers alone: bindings 0 and 1 take the two sources, 2 and 3 the two
// targets, all as storage buffers. Undeclared ones are skipped before their resource is looked at,
// while a declared one without a buffer fails at once.
FfxErrorCode WriteModelSet(FfxFsr4VkContext* c, uint32_t slot, const FfxComputeJobDescription& job,
                           VkDescriptorSet set, DsWrites& w) {
    const VkPipe& pipe = c->pipe[slot];
    if (job.pipeline.srvBufferCount != 2 || job.pipeline.uavBufferCount != 2) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t sources[4] = {job.srvBuffers[0].resource.internalIndex, job.srvBuffers[1].resource.internalIndex,
                                 job.uavBuffers[0].resource.internalIndex, job.uavBuffers[1].resource.internalIndex};
    for (uint32_t b = 0; b < 4; ++b) {
        if (!pipe.bindingPresent[b]) {
            continue;
        }
        if (!IsBufferEntry(c, sources[b])) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Buffer(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, Entry(c, sources[b])->buffer.buffer, 0, VK_WHOLE_SIZE);
    }
    return w.Count() != 0 ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

FfxErrorCode RecordCompute(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint32_t frame_slot,
                           const FfxComputeJobDescription& job) {
    // The pipeline handle is the shader slot plus one: handle 14 selects slot 13, the post pass.
    const uint32_t slot = static_cast<uint32_t>(job.pipeline.pipeline - 1);
    const VkPipe& pipe = c->pipe[slot];
    if (pipe.pipeline == VK_NULL_HANDLE || pipe.layout == VK_NULL_HANDLE || pipe.dsLayout == VK_NULL_HANDLE) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // The set comes from the frame slot's own pool, because it must outlive this call until the
    // GPU has finished the frame.
    allocate.descriptorPool = c->pool[frame_slot];
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &pipe.dsLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(c->dev, &allocate, &set) != VK_SUCCESS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    DsWrites writes;
    const FfxErrorCode written = pipe.kind == PIPE_FULL ? WriteFullSet(c, slot, job, set, writes)
                                                        : WriteModelSet(c, slot, job, set, writes);
    if (written != FFX_OK) {
        // The set was neither updated nor bound, so it can go back at once. Freeing a single set
        // requires a pool created with VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT.
        vkFreeDescriptorSets(c->dev, c->pool[frame_slot], 1, &set);
        return written;
    }
    // Has to come before the bind: changing an ordinary set after it is bound makes the command
    // buffer invalid.
    writes.Update(c->dev);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    c->profiler.AfterPass(cmd, frame_slot, slot);
    // Jobs hand results to one another, so what this dispatch wrote is made visible to later
    // compute work. The barrier is global and needs no knowledge of which resources the pass
    // touched.
    FfxVkResources::MemoryBarrier({}, cmd, {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT}, kCompute);
    return FFX_OK;
}

FfxErrorCode RecordClear(FfxFsr4VkContext* c, VkCommandBuffer cmd, const FfxClearFloatJobDescription& clear) {
    const VkRes* r = Entry(c, clear.target.internalIndex);
    if (r == nullptr || r->kind == RES_NONE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (r->kind == RES_BUFFER) {
        // Buffers are zeroed whatever the colour: a fill has one 32-bit pattern.
        vkCmdFillBuffer(cmd, r->buffer.buffer, 0, VK_WHOLE_SIZE, 0);
        AfterTransfer(cmd);
        return FFX_OK;
    }
    // A clear relies on the image being in GENERAL, as TransitionImages leaves it, and puts it
    // back there afterwards because the descriptors name that layout.
    ImageBarrier(cmd, r->image.image, kCompute, kTransferWrite, VK_IMAGE_LAYOUT_GENERAL,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue color{};
    for (int i = 0; i < 4; ++i) {
        if (IsUintFormat(r->fmt)) {
            // The fraction is cut off, so 2.7 clears to 2. Negative values and NaN fail the
            // comparison and give 0, which avoids a conversion C++ leaves undefined.
            color.uint32[i] = clear.color[i] > 0.0f ? static_cast<uint32_t>(clear.color[i]) : 0;
        } else {
            color.float32[i] = clear.color[i];
        }
    }
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, r->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    ImageBarrier(cmd, r->image.image, kTransferWrite, kCompute, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_GENERAL);
    return FFX_OK;
}

// Copies between buffers only; an image on either side is an invalid argument. The offsets and
// size go to Vulkan as given, so the job has to keep both ranges inside their buffers and the size
// above zero.
FfxErrorCode RecordCopy(FfxFsr4VkContext* c, VkCommandBuffer cmd, const FfxCopyJobDescription& copy) {
    if (!IsBufferEntry(c, copy.src.internalIndex) || !IsBufferEntry(c, copy.dst.internalIndex)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const VkBufferCopy region{copy.srcOffset, copy.dstOffset, copy.size};
    vkCmdCopyBuffer(cmd, Entry(c, copy.src.internalIndex)->buffer.buffer, Entry(c, copy.dst.internalIndex)->buffer.buffer,
                    1, &region);
    AfterTransfer(cmd);
    return FFX_OK;
}

// The copies of the uploads no recording has made yet, held from now on for this frame.
FfxErrorCode RecordUploads(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint64_t frame_id) {
    FfxErrorCode result = FFX_OK;
    bool uploaded = false;
    c->staging.Held().ForEach([&](Uploads::Block& upload, FfxVkResources::Hold& hold) {
        // An assigned hold means an earlier recording already made this copy. ForEach visits the
        // remaining blocks even after a failure, so the stored result turns those visits into
        // no-ops.
        if (hold.assigned || result != FFX_OK) {
            return;
        }
        if (!IsBufferEntry(c, upload.payload.dst)) {
            result = FFX_ERROR_INVALID_ARGUMENT;
            return;
        }
        const VkRes* dst = Entry(c, upload.payload.dst);
        // Limited to the smaller side: a staging buffer of 1024 bytes for a destination of 1000
        // copies 1000.
        const VkBufferCopy region{0, 0, std::min(upload.size, dst->size)};
        vkCmdCopyBuffer(cmd, upload.buffer.buffer, dst->buffer.buffer, 1, &region);
        // Ties the staging buffer to this frame, since the GPU reads it only when the commands
        // run. It also keeps the next recording from copying it again.
        hold = FfxVkResources::Hold::ForFrame(frame_id);
        uploaded = true;
    });
    // One barrier after the last copy covers them all, and without copies none is needed.
    if (result == FFX_OK && uploaded) {
        AfterTransfer(cmd);
    }
    return result;
}

// Images enter GENERAL, where every pass uses them: the back end's own from nothing, the caller's
// from the state it declared.
void TransitionImages(FfxFsr4VkContext* c, VkCommandBuffer cmd) {
    c->res.ForEach([&](uint32_t, VkRes& r) {
        // Leaving UNDEFINED discards the contents, so it must happen only once or an image kept
        // between frames would lose its data. The flag is cleared while recording, which means
        // this command buffer has to run before later ones that use the image.
        if (r.kind == RES_IMAGE && r.needsInit != 0) {
            ImageBarrier(cmd, r.image.image, FfxVkResources::LeavingLayout(VK_IMAGE_LAYOUT_UNDEFINED), kCompute,
                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
            r.needsInit = 0;
            r.layout = VK_IMAGE_LAYOUT_GENERAL;
        }
    });
    c->res.ForEach([&](uint32_t, VkRes& r) {
        // Caller images go through this in each recording, but only once their state has been
        // declared.
        if (r.kind != RES_IMAGE || r.external == 0 || r.externalStateKnown == 0) {
            return;
        }
        const bool undefined = r.layout == VK_IMAGE_LAYOUT_UNDEFINED;
        // Undefined contents need no preserving, so the declared stage and access masks count only
        // for an image that arrives in a real layout.
        const FfxVkResources::Scope from =
            undefined ? FfxVkResources::LeavingLayout(VK_IMAGE_LAYOUT_UNDEFINED)
                      : FfxVkResources::Scope{r.stageMask, r.accessMask};
        ImageBarrier(cmd, r.image.image, from, kCompute, r.layout, VK_IMAGE_LAYOUT_GENERAL, r.aspect);
        // From here on the record describes where this recording leaves the image, no longer what
        // the caller declared.
        r.layout = VK_IMAGE_LAYOUT_GENERAL;
        r.stageMask = kCompute.stages;
        r.accessMask = kCompute.access;
        r.externalTouched = 1;
    });
}

} // namespace

// Uploads and transitions come first because passes may read the uploaded buffers and expect
// images in GENERAL. The profiler starts after them, so its times cover the jobs alone.
FfxErrorCode RecordJobs(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint32_t slot) {
    const FfxErrorCode uploaded = RecordUploads(c, cmd, c->frame[slot].frameId);
    if (uploaded != FFX_OK) {
        return uploaded;
    }
    TransitionImages(c, cmd);
    c->profiler.BeginRecording(cmd, slot);
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        const FfxGpuJobDescription& job = c->jobs[i];
        FfxErrorCode result = FFX_OK;
        switch (job.jobType) {
        case FFX_GPU_JOB_COMPUTE:
            result = RecordCompute(c, cmd, slot, job.computeJobDescriptor);
            break;
        case FFX_GPU_JOB_COPY:
            result = RecordCopy(c, cmd, job.copyJobDescriptor);
            break;
        case FFX_GPU_JOB_CLEAR_FLOAT:
            result = RecordClear(c, cmd, job.clearJobDescriptor);
            break;
        default:
            result = FFX_ERROR_INVALID_ENUM;
            break;
        }
        // Commands already recorded stay in cmd, so after an error the caller holds a partly
        // filled command buffer.
        if (result != FFX_OK) {
            return result;
        }
    }
    return FFX_OK;
}

} // namespace Fsr4V07::Vk
