// The FSR 4 v07 back end's interface table (`Fsr4V07::FfxInterface`): each callback checks its
// arguments against the SDK's contract and maps the call onto the context's core tables (its
// resource slots, its uploads, its constant ring, its pipelines and scheduled jobs).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "ffx_fsr4_v07_vk_context.h"

namespace Fsr4V07::Vk {
namespace {

constexpr uint32_t kSdkVersion = 0x800000;
constexpr uint32_t kShaderModel64 = 100;
// Must stay a power of two: cbStageCbuf rounds offsets up with a bit mask.
constexpr uint32_t kCbAlignment = 256;
// Every buffer that cbCreateRes makes gets the same usage, since one buffer may be a copy source,
// a copy target, a constant buffer and a storage buffer in turn. The transfer target bit is also
// what lets the staging copy fill it.
constexpr VkBufferUsageFlags kBufferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// VK_FORMAT_UNDEFINED marks a format the back end does not take; cbCreateRes and cbRegisterRes
// both turn it into an invalid argument. A new format needs a case here before either accepts it.
VkFormat FormatOf(uint32_t ffx_format) {
    switch (ffx_format) {
    case FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case FFX_API_SURFACE_FORMAT_R8_UINT:
        return VK_FORMAT_R8_UINT;
    case FFX_API_SURFACE_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    // Vulkan names packed formats from the highest bits down, so the component order looks
    // reversed while the bits are the same.
    case FFX_API_SURFACE_FORMAT_R11G11B10_FLOAT:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case FFX_API_SURFACE_FORMAT_R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case FFX_API_SURFACE_FORMAT_R16G16_UINT:
        return VK_FORMAT_R16G16_UINT;
    case FFX_API_SURFACE_FORMAT_R16_FLOAT:
        return VK_FORMAT_R16_SFLOAT;
    case FFX_API_SURFACE_FORMAT_R8_UNORM:
        return VK_FORMAT_R8_UNORM;
    case FFX_API_SURFACE_FORMAT_R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Decides the pipe kind in BuildPipe, and through it how cbCreatePipeline counts the bindings. It
// must agree with the split that ContractType uses.
bool IsFullSlot(uint32_t slot) {
    return slot == 0 || slot >= 13;
}

uint32_t cbGetSDKVersion(FfxInterface*) {
    return kSdkVersion;
}

FfxErrorCode cbGetEffectGpuMemUsage(FfxInterface* iface, uint32_t, FfxEffectMemoryUsage* usage) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    uint64_t total = c->cbRing.memory.size;
    c->res.ForEach([&](uint32_t, const VkRes& r) {
        // Caller resources are left out, because their memory is not the back end's. The total is
        // thus the constant ring, the own buffers and images, and the staging blocks still held.
        if (r.external == 0) {
            total += r.buffer.memory.size + r.image.memory.size;
        }
    });
    c->staging.Held().ForEach([&](const Uploads::Block& upload, FfxVkResources::Hold&) { total += upload.buffer.memory.size; });
    usage->totalUsageInBytes = total;
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

// Turns one shader blob into a pipeline: reflect and check the bindings, order them, create the
// Vulkan objects, then store them. The context's slot is written only once creation has succeeded,
// so a failed build leaves no half-filled entry.
VkResult BuildPipe(FfxFsr4VkContext* c, uint32_t slot, PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    ShaderLayout layout{};
    VkResult result = reflectShaderLayout(&c->blobs[slot], slot, &layout);
    if (result != VK_SUCCESS) {
        return result;
    }
    if (layout.count == 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    // Reflection lists the bindings by SPIR-V ID; this puts them in ascending binding order. The
    // present table is indexed by binding number and is not affected.
    std::sort(layout.bindings, layout.bindings + layout.count,
              [](const VkDescriptorSetLayoutBinding& a, const VkDescriptorSetLayoutBinding& b) {
                  return a.binding < b.binding;
              });
    for (uint32_t i = 0; i < layout.count; ++i) {
        // The sampler is made part of the set layout, so descriptor sets need no write for binding
        // 35. In return, linearSampler has to outlive the layout and the sets made from it.
        if (layout.bindings[i].binding == 35) {
            layout.bindings[i].pImmutableSamplers = &c->linearSampler;
        }
    }
    VkPipe& pipe = c->pipe[slot];
    FfxVkResources::ComputePipeline made;
    result = FfxVkResources::CreateComputePipeline(
        DeviceOf(c),
        {.words = c->blobs[slot].spirv,
         .bytes = c->blobs[slot].sizeBytes,
         .entry = c->blobs[slot].entryPoint != nullptr ? c->blobs[slot].entryPoint : "main",
         .bindings = layout.bindings,
         .binding_count = layout.count,
         .flags = get_stats != nullptr ? VkPipelineCreateFlags{VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR} : 0},
        &made);
    if (result != VK_SUCCESS) {
        return result;
    }
    pipe.dsLayout = made.set_layout;
    pipe.layout = made.layout;
    pipe.pipeline = made.pipeline;
    pipe.kind = IsFullSlot(slot) ? PIPE_FULL : PIPE_MODEL;
    std::memcpy(pipe.bindingPresent, layout.present, sizeof(pipe.bindingPresent));
    if (get_stats != nullptr) {
        PrintPipelineStatistics(c->dev, pipe.pipeline, slot, get_stats);
    }
    return VK_SUCCESS;
}

// Builds the pipelines of all slots up front, so that cbCreatePipeline later just hands out
// handles to them. The context holds a single effect context, whose ID is always 0.
FfxErrorCode cbCreateBackendCtx(FfxInterface* iface, uint32_t effect, const FfxEffectBindlessConfig*,
                                uint32_t* effectContextId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || effectContextId == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (effect != FFX_EFFECT_FSR4UPSCALER) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // All blobs are checked before the old pipelines are torn down, so a missing shader leaves the
    // previous set in place.
    for (const FfxFsr4VkShaderBlob& blob : c->blobs) {
        if (blob.spirv == nullptr) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    // Statistics need VK_KHR_pipeline_executable_properties enabled on the device: its entry point
    // resolves only then.
    PFN_vkGetPipelineExecutableStatisticsKHR get_stats = nullptr;
    // If the flag is off or the entry point does not resolve, get_stats stays null, and BuildPipe
    // then neither asks for statistics capture nor prints any.
    if (FlagSet("KQ_FSR4_STATS")) {
        get_stats = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
            vkGetDeviceProcAddr(c->dev, "vkGetPipelineExecutableStatisticsKHR"));
    }
    // A repeated call replaces the pipelines, whose slots BuildPipe would otherwise overwrite and
    // leak.
    DestroyPipes(c);
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        // The set is all or nothing: one failing slot discards the pipelines already built, along
        // with the pending jobs.
        if (BuildPipe(c, slot, get_stats) != VK_SUCCESS) {
            DestroyPipes(c);
            c->jobCount = 0;
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    std::fflush(stdout);
    *effectContextId = 0;
    return FFX_OK;
}

FfxErrorCode cbGetDeviceCaps(FfxInterface* iface, FfxDeviceCapabilities* caps) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || caps == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *caps = FfxDeviceCapabilities{};
    caps->minimumSupportedShaderModel = kShaderModel64;
    caps->maximumSupportedShaderModel = 0;
    caps->fp16Supported = c->fp16Supported != 0;
    // Two device features must both be there: 8-bit integers alone do not count without the
    // integer dot product.
    caps->int8Supported = c->int8Supported != 0 && c->dotProductSupported != 0;
    return FFX_OK;
}

FfxErrorCode cbDestroyBackendCtx(FfxInterface* iface, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Vulkan forbids destroying objects that submitted work still uses, so the wait must come
    // before every release below.
    vkDeviceWaitIdle(c->dev);
    DestroyPipes(c);
    c->jobCount = 0;
    DestroyAllResources(c);
    // Teardown carries on through all frame slots whatever a pool reset returns; the result is
    // dropped on purpose, as the callback has nothing to undo.
    VkResult ignored = VK_SUCCESS;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        ResetSlotPool(c, slot, &ignored);
        c->frame[slot] = FrameLifetime{};
    }
    // No frame slot is being recorded any more, so constants cannot be staged nor jobs executed
    // until one is chosen again.
    c->recordingFrame = kNoFrame;
    return FFX_OK;
}

// A 2D image of the back end's own in device-local memory, with one colour view.
bool MakeImage(FfxFsr4VkContext* c, VkFormat format, uint32_t width, uint32_t height, VkRes& r) {
    const VkImageCreateInfo info = FfxVkResources::ImageInfo2D(
        format, width, height, 1, 1,
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
            VK_IMAGE_USAGE_STORAGE_BIT);
    const FfxVkResources::Device device = DeviceOf(c);
    if (FfxVkResources::CreateImage(device, info, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &r.image) != VK_SUCCESS) {
        return false;
    }
    if (FfxVkResources::CreateView(device, r.image.image, VK_IMAGE_VIEW_TYPE_2D, format,
                                   {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, &r.view) != VK_SUCCESS) {
        // The resource has not been added to the table yet, so nothing else would release this
        // image.
        FfxVkResources::Destroy(device, r.image);
        return false;
    }
    return true;
}

// The resource is built in a local and added to the table as the last step, so a failure on the
// way takes no slot. The table is checked for room first, before any Vulkan object exists that
// would have to be undone.
FfxErrorCode cbCreateRes(FfxInterface* iface, const FfxCreateResourceDescription* desc, uint32_t,
                         FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || desc == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (c->res.Full()) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    VkRes r{};
    Uploads::Block* upload = nullptr;
    if (desc->type == FFX_RESOURCE_TYPE_TEXTURE1D || desc->type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const VkFormat format = FormatOf(desc->format);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == FFX_RESOURCE_TYPE_TEXTURE2D && desc->height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        r.kind = RES_IMAGE;
        r.fmt = format;
        r.w = desc->width;
        // A 1D texture is kept as a 2D image of height 1; its description may give height 0, which
        // Vulkan does not allow.
        r.h = std::max(desc->height, 1u);
        if (!MakeImage(c, format, r.w, r.h, r)) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        // A new image has no defined contents and its layout is undefined, so it needs a
        // transition before a shader can use it.
        r.needsInit = 1;
        r.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    } else if (desc->type == FFX_RESOURCE_TYPE_BUFFER) {
        if (desc->initData != nullptr && desc->initDataSize == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        // Room for the staging block is checked before the buffer is created, which leaves one
        // undo path fewer.
        if (desc->initData != nullptr && c->staging.Full()) {
            return FFX_ERROR_OUT_OF_RANGE;
        }
        r.kind = RES_BUFFER;
        // The size of the initial data wins over the width; without data, the width counts 4-byte
        // elements. Width 256 gives 1024 bytes, and width 0 gives 4, because a Vulkan buffer
        // cannot be empty.
        r.size = desc->initDataSize != 0 ? desc->initDataSize : desc->width != 0 ? VkDeviceSize{4} * desc->width : 4;
        const FfxVkResources::Device device = DeviceOf(c);
        if (FfxVkResources::CreateBuffer(device, r.size, kBufferUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                         &r.buffer) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        // The data reaches the buffer through a staging copy that the next recording makes.
        if (desc->initData != nullptr &&
            c->staging.Stage(device,
                             {.source = desc->initData,
                              .size = desc->initDataSize,
                              .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                              .memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
                             FfxVkResources::Hold::Unassigned(), {}, &upload) != VK_SUCCESS) {
            // As with the image, the buffer is not in the table yet and must be released here.
            FfxVkResources::Destroy(device, r.buffer);
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    r.apiState = desc->state;
    out->internalIndex = c->res.Add(std::move(r));
    // The data was staged before the buffer had an index, so the copy's target is filled in now.
    // cbUnregisterRes renumbers it if the buffer moves before the copy is recorded.
    if (upload != nullptr) {
        upload->payload.dst = out->internalIndex;
    }
    return FFX_OK;
}

FfxErrorCode cbRegisterRes(FfxInterface* iface, const FfxApiResource* resource, uint32_t, FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // A missing resource is not an error: the caller gets kNoResource and success, so optional
    // inputs can be passed through as null.
    if (resource == nullptr || resource->resource == nullptr) {
        out->internalIndex = kNoResource;
        return FFX_OK;
    }
    if (c->res.Full()) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const FfxApiResourceDescription& d = resource->description;
    VkRes r{};
    // This mark keeps the entry out of the memory totals, makes cbDestroyRes refuse it, and lets
    // cbUnregisterRes find and remove it.
    r.external = 1;
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        if (d.width == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        r.kind = RES_BUFFER;
        r.buffer.buffer = reinterpret_cast<VkBuffer>(resource->resource);
        // Here the width is in bytes, unlike in cbCreateRes, where it counts 4-byte elements.
        r.size = d.width;
    } else if (d.type == FFX_RESOURCE_TYPE_TEXTURE1D || d.type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        // Textures arrive as image views. A view handle reveals neither its image nor the current
        // layout, so both come from the states the caller has declared; a view that is not among
        // them is refused.
        const auto view = reinterpret_cast<VkImageView>(resource->resource);
        const FfxFsr4VkExternalImageState* declared =
            std::find_if(c->externalImages, c->externalImages + c->externalImageCount,
                         [view](const FfxFsr4VkExternalImageState& s) { return s.view == view; });
        const VkFormat format = FormatOf(d.format);
        if (declared == c->externalImages + c->externalImageCount || format == VK_FORMAT_UNDEFINED || d.width == 0 ||
            (d.type == FFX_RESOURCE_TYPE_TEXTURE2D && d.height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        r.kind = RES_IMAGE;
        r.image.image = declared->image;
        r.view = declared->view;
        r.fmt = format;
        // Barriers have to name the aspect the image really has, and a depth target has no colour
        // aspect.
        r.aspect = (d.usage & FFX_API_RESOURCE_USAGE_DEPTHTARGET) != 0 ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                                                         : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
        r.w = d.width;
        r.h = std::max(d.height, 1u);
        // Two states are kept: the one the image arrives in, and the restore state that
        // cbUnregisterRes hands it back in.
        r.layout = declared->layout;
        r.stageMask = declared->stageMask;
        r.accessMask = declared->accessMask;
        r.restoreLayout = declared->restoreLayout;
        r.restoreStageMask = declared->restoreStageMask;
        r.restoreAccessMask = declared->restoreAccessMask;
        r.externalStateKnown = 1;
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    r.apiState = resource->state;
    out->internalIndex = c->res.Add(std::move(r));
    return FFX_OK;
}

// Reports what the entry stores, not what was asked for: a 1D texture comes back as 2D with height
// 1, and a buffer's width is its size in bytes. A buffer created with width 256 and no data thus
// reports 1024. The format is not filled in.
FfxApiResourceDescription Describe(const VkRes& r) {
    FfxApiResourceDescription d{};
    if (r.kind == RES_IMAGE) {
        d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
        d.width = r.w;
        d.height = r.h;
    } else if (r.kind == RES_BUFFER) {
        d.type = FFX_RESOURCE_TYPE_BUFFER;
        d.width = static_cast<uint32_t>(r.size);
        d.height = 1;
    }
    d.depth = 1;
    d.mipCount = 1;
    return d;
}

FfxApiResource cbGetRes(FfxInterface* iface, FfxResourceInternal resource) {
    FfxApiResource out{};
    const VkRes* r = Entry(Ctx(iface), resource.internalIndex);
    if (r == nullptr || r->kind == RES_NONE) {
        return out;
    }
    // For an image the view is returned and not the image, which is the same kind of handle that
    // cbRegisterRes takes.
    out.resource = r->kind == RES_IMAGE ? static_cast<void*>(r->view) : static_cast<void*>(r->buffer.buffer);
    out.description = Describe(*r);
    out.state = r->apiState;
    return out;
}

FfxApiResourceDescription cbGetResDesc(FfxInterface* iface, FfxResourceInternal resource) {
    const VkRes* r = Entry(Ctx(iface), resource.internalIndex);
    return r != nullptr ? Describe(*r) : FfxApiResourceDescription{};
}

// Caller resources are registered for one dispatch: their slots go, the images return to the
// caller's state, and the back end's own resources close up behind them (with the jobs and
// uploads that name them renumbered; a job on a caller resource is dropped).
FfxErrorCode cbUnregisterRes(FfxInterface* iface, FfxCommandList commandList, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    VkCommandBuffer cmd = static_cast<VkCommandBuffer>(commandList);
    // Maps each old index to its new one. It starts as kNoResource throughout, so that removed and
    // unused slots read as gone.
    uint32_t remap[kMaxResources];
    std::fill(std::begin(remap), std::end(remap), kNoResource);
    // The predicate picks the entries to remove, and while it still has the image at hand it also
    // records the barrier. It therefore has to run exactly once for each entry.
    c->res.Compact(
        [cmd](const VkRes& r) {
            if (r.external == 0) {
                return false;
            }
            // The barrier names GENERAL as the old layout, which must match the real one, so an
            // image that was not touched is skipped and stays in the caller's layout. Without a
            // command buffer no transition is recorded.
            if (r.kind == RES_IMAGE && r.externalTouched != 0 && cmd != VK_NULL_HANDLE) {
                FfxVkResources::ImageBarrier({}, cmd, r.image.image, {r.aspect, 0, 1, 0, 1},
                                             {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, FfxVkResources::kShaderReadWrite},
                                             {r.restoreStageMask, r.restoreAccessMask}, VK_IMAGE_LAYOUT_GENERAL,
                                             r.restoreLayout);
            }
            return true;
        },
        remap);
    uint32_t jobs = 0;
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        FfxGpuJobDescription& job = c->jobs[i];
        // Clears are the only pending jobs carried over; the others are dropped here.
        if (job.jobType != FFX_GPU_JOB_CLEAR_FLOAT) {
            continue;
        }
        const uint32_t target = job.clearJobDescriptor.target.internalIndex;
        // With caller resources in slots 0 and 1 and an own one in slot 2, remap[2] becomes 0: a
        // clear of slot 2 now targets 0, and a clear of slot 1 is dropped.
        if (target >= kMaxResources || remap[target] == kNoResource) {
            continue;
        }
        job.clearJobDescriptor.target.internalIndex = remap[target];
        // The list is packed in place. The write position never passes the read position, so no
        // unread job is overwritten.
        if (jobs != i) {
            c->jobs[jobs] = job;
        }
        ++jobs;
    }
    c->jobCount = jobs;
    c->staging.Held().ForEach([&](Uploads::Block& upload, FfxVkResources::Hold&) {
        // An upload without a valid target is left alone, since its index would read past the end
        // of remap.
        if (upload.payload.dst < kMaxResources) {
            upload.payload.dst = remap[upload.payload.dst];
        }
    });
    return FFX_OK;
}

FfxErrorCode cbRegStaticRes(FfxInterface*, const void*, uint32_t) {
    return FFX_OK;
}

FfxErrorCode cbDestroyRes(FfxInterface* iface, FfxResourceInternal resource, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    VkRes* r = c->res.Get(resource.internalIndex);
    // Caller resources are not the back end's to destroy; they leave through cbUnregisterRes.
    if (r == nullptr || r->external != 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The slot stays, empty: the indices of the resources after it do not change.
    DestroyRes(c, *r);
    return FFX_OK;
}

// The memory of a back end's own buffer; null otherwise.
VkDeviceMemory BufferMemory(FfxFsr4VkContext* c, FfxResourceInternal resource) {
    const VkRes* r = Entry(c, resource.internalIndex);
    return r != nullptr && r->kind == RES_BUFFER ? r->buffer.memory.memory : VK_NULL_HANDLE;
}

FfxErrorCode cbMapRes(FfxInterface* iface, FfxResourceInternal resource, void** data) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || data == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const VkDeviceMemory memory = BufferMemory(c, resource);
    // Registered buffers carry no memory handle, so mapping one is refused, as are images and
    // empty slots. cbUnmapRes applies the same rule.
    if (memory == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return vkMapMemory(c->dev, memory, 0, VK_WHOLE_SIZE, 0, data) == VK_SUCCESS ? FFX_OK : FFX_ERROR_BACKEND_API_ERROR;
}

FfxErrorCode cbUnmapRes(FfxInterface* iface, FfxResourceInternal resource) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const VkDeviceMemory memory = BufferMemory(c, resource);
    if (memory == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    vkUnmapMemory(c->dev, memory);
    return FFX_OK;
}

// Constants go to the recording frame slot's region of the ring, 256-aligned; the handle is the
// byte offset in the ring.
FfxErrorCode cbStageCbuf(FfxInterface* iface, void* data, uint32_t size, FfxConstantBuffer* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr || data == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The region is chosen by the recording frame, and cbExecuteJobs ends that frame, so constants
    // must be staged before the jobs are executed.
    if (c->recordingFrame >= kFrameSlots) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (size == 0 || size > kRegionSize) {
        return FFX_ERROR_INVALID_SIZE;
    }
    FrameLifetime& frame = c->frame[c->recordingFrame];
    // Rounds up to the next multiple of 256: an offset of 300 becomes 555 after adding 255, and
    // masking leaves 512.
    const uint32_t offset = (frame.cbOff + kCbAlignment - 1) & ~(kCbAlignment - 1);
    // The first test keeps the subtraction from wrapping, and comparing the space left avoids a
    // sum that could overflow.
    if (offset > kRegionSize || kRegionSize - offset < size) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Each frame slot has its own region of the mapped ring, so staging for one frame does not
    // overwrite constants that the GPU may still read for another.
    const uint32_t absolute = c->recordingFrame * kRegionSize + offset;
    std::memcpy(c->cbMap + absolute, data, size);
    // The end is stored unaligned and the next call rounds it: 300 bytes at 512 end at 812, and
    // the next block starts at 1024.
    frame.cbOff = offset + size;
    out->handle = absolute;
    out->width = size;
    return FFX_OK;
}

// The shader slot a pipeline description names: "PRE", "POST", "RCAS", "SPD", a trailing number,
// or the pass index.
uint32_t SlotOfDescription(const FfxPipelineDescription* desc, uint32_t pass) {
    if (desc != nullptr && desc->name != nullptr) {
        const wchar_t* name = desc->name;
        // Matching is case-sensitive and finds the word anywhere in the name. The first match
        // wins, and a word takes precedence over a trailing number.
        if (std::wcsstr(name, L"POST") != nullptr) {
            return 13;
        }
        if (std::wcsstr(name, L"PRE") != nullptr) {
            return 0;
        }
        if (std::wcsstr(name, L"RCAS") != nullptr) {
            return 14;
        }
        if (std::wcsstr(name, L"SPD") != nullptr) {
            return 15;
        }
        const size_t length = std::wcslen(name);
        size_t start = length;
        // At most nine digits are taken, so the value fits in 32 bits. A name ending in "_12"
        // gives 12; cbCreatePipeline refuses a number beyond the last slot.
        while (start > 0 && name[start - 1] >= L'0' && name[start - 1] <= L'9' && length - start < 9) {
            --start;
        }
        if (start < length) {
            uint32_t value = 0;
            for (size_t i = start; i < length; ++i) {
                value = value * 10 + static_cast<uint32_t>(name[i] - L'0');
            }
            return value;
        }
    }
    return desc != nullptr ? desc->passIndex : pass;
}

// Creates no Vulkan object: it finds the pipeline that cbCreateBackendCtx built for the slot and
// tells the SDK how many bindings of each kind the shader uses.
FfxErrorCode cbCreatePipeline(FfxInterface* iface, uint32_t, uint32_t pass, uint32_t,
                              const FfxPipelineDescription* desc, uint32_t, FfxPipelineState* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const uint32_t slot = SlotOfDescription(desc, pass);
    if (slot >= kFfxFsr4VkShaderSlots) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (c->blobs[slot].spirv == nullptr || c->pipe[slot].pipeline == VK_NULL_HANDLE) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    *out = FfxPipelineState{};
    // The handle is the slot plus one, so that 0 can mean no pipeline; cbScheduleJob subtracts the
    // one again.
    out->pipeline = slot + 1;
    const VkBool32* present = c->pipe[slot].bindingPresent;
    // All four model bindings are storage buffers, so the type cannot tell inputs from outputs.
    // The number does: 0 and 1 count as read, 2 and 3 as written.
    if (c->pipe[slot].kind == PIPE_MODEL) {
        out->srvBufferCount = (present[0] ? 1 : 0) + (present[1] ? 1 : 0);
        out->uavBufferCount = (present[2] ? 1 : 0) + (present[3] ? 1 : 0);
    } else {
        for (uint32_t b = 0; b <= 20; ++b) {
            // The count is the highest binding present plus one, not the number present, so gaps
            // are included: bindings 0 and 5 give 6.
            out->srvTextureCount = present[b] ? b + 1 : out->srvTextureCount;
        }
        // Writable images start at binding 21 and are counted the same way, so 21 and 24 give 4.
        // Binding 32 joins in only for slot 14, where the contract makes it an image.
        for (uint32_t b = 21; b <= 33; ++b) {
            if (present[b] && ContractType(slot, b) == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                out->uavTextureCount = b - 21 + 1;
            }
        }
        // Outside slot 14, binding 32 is the one writable buffer. Its slot index 11 is its
        // distance from binding 21, where the writable range starts.
        out->uavBufferCount = present[32] && slot != 14 ? 1 : 0;
        out->uavBufferBindings[0].slotIndex = 11;
        out->constCount = present[34] ? 2 : (present[43] ? 1 : 0);
    }
    return FFX_OK;
}

FfxErrorCode cbDestroyPipeline(FfxInterface*, FfxPipelineState* pipeline, uint32_t) {
    if (pipeline != nullptr) {
        // The Vulkan pipeline belongs to the context and stays for later handles; just the
        // caller's handle is cleared, and cbScheduleJob refuses 0.
        pipeline->pipeline = 0;
    }
    return FFX_OK;
}

// Checks a job and appends a copy of it; nothing is recorded until cbExecuteJobs. Indices are
// checked against the table as it is now, which is why cbUnregisterRes has to renumber pending
// jobs.
FfxErrorCode cbScheduleJob(FfxInterface* iface, const FfxGpuJobDescription* job) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    switch (job->jobType) {
    case FFX_GPU_JOB_COMPUTE: {
        const FfxComputeJobDescription& compute = job->computeJobDescriptor;
        const uintptr_t handle = compute.pipeline.pipeline;
        // The range test comes first because the handle, less one, indexes the blobs and
        // pipelines. A dispatch with a zero dimension is refused too.
        if (handle < 1 || handle > kFfxFsr4VkShaderSlots || c->blobs[handle - 1].spirv == nullptr ||
            c->pipe[handle - 1].pipeline == VK_NULL_HANDLE || compute.dimensions[0] == 0 ||
            compute.dimensions[1] == 0 || compute.dimensions[2] == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_COPY: {
        const FfxCopyJobDescription& copy = job->copyJobDescriptor;
        // Copies go from buffer to buffer only. The entry checks must come first, as the size
        // tests dereference the entries. Sums are made in 64 bits: in 32 bits, offset 0xFFFFFFF0
        // plus 32 would wrap to 16 and pass.
        if (!IsBufferEntry(c, copy.src.internalIndex) || !IsBufferEntry(c, copy.dst.internalIndex) ||
            copy.size == 0 || uint64_t{copy.srcOffset} + copy.size > Entry(c, copy.src.internalIndex)->size ||
            uint64_t{copy.dstOffset} + copy.size > Entry(c, copy.dst.internalIndex)->size) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_CLEAR_FLOAT: {
        const VkRes* target = Entry(c, job->clearJobDescriptor.target.internalIndex);
        if (target == nullptr || target->kind == RES_NONE) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    default:
        return FFX_ERROR_INVALID_ENUM;
    }
    // Room is checked after the job itself, so an invalid job gets its own error even when the
    // list is full.
    if (c->jobCount >= kMaxJobs) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    std::memcpy(&c->jobs[c->jobCount++], job, sizeof(*job));
    return FFX_OK;
}

FfxErrorCode cbExecuteJobs(FfxInterface* iface, FfxCommandList commandList, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxErrorCode result = FFX_OK;
    if (commandList == nullptr) {
        result = FFX_ERROR_INVALID_POINTER;
    } else if (c->recordingFrame >= kFrameSlots) {
        result = FFX_ERROR_INVALID_ARGUMENT;
    } else {
        result = RecordJobs(c, static_cast<VkCommandBuffer>(commandList), c->recordingFrame);
    }
    // The jobs and the frame are given up whether or not recording succeeded, so a failed batch is
    // not replayed into the next command list. A new recording frame must be set before more
    // constants are staged or jobs executed.
    c->jobCount = 0;
    c->recordingFrame = kNoFrame;
    return result;
}

FfxErrorCode cbSwapChain(const void*) {
    return FFX_OK;
}

// Constants go through the ring in cbStageCbuf, so the allocator is not kept.
void cbRegCbAlloc(FfxInterface*, void*) {}

} // namespace

// Clears the whole table first, so any entry not assigned below stays null.
void FillTable(FfxFsr4VkContext* c, const FfxFsr4VkCreateInfo* info, FfxInterface* iface) {
    *iface = FfxInterface{};
    iface->fpGetSDKVersion = cbGetSDKVersion;
    iface->fpGetEffectGpuMemoryUsage = cbGetEffectGpuMemUsage;
    iface->fpCreateBackendContext = cbCreateBackendCtx;
    iface->fpGetDeviceCapabilities = cbGetDeviceCaps;
    iface->fpDestroyBackendContext = cbDestroyBackendCtx;
    iface->fpCreateResource = cbCreateRes;
    iface->fpRegisterResource = cbRegisterRes;
    iface->fpGetResource = cbGetRes;
    iface->fpUnregisterResources = cbUnregisterRes;
    iface->fpRegisterStaticResource = cbRegStaticRes;
    iface->fpGetResourceDescription = cbGetResDesc;
    iface->fpDestroyResource = cbDestroyRes;
    iface->fpMapResource = cbMapRes;
    iface->fpUnmapResource = cbUnmapRes;
    iface->fpStageConstantBufferDataFunc = cbStageCbuf;
    iface->fpCreatePipeline = cbCreatePipeline;
    iface->fpDestroyPipeline = cbDestroyPipeline;
    iface->fpScheduleGpuJob = cbScheduleJob;
    iface->fpExecuteGpuJobs = cbExecuteJobs;
    iface->fpSwapChainConfigureFrameGeneration = cbSwapChain;
    iface->fpRegisterConstantBufferAllocator = cbRegCbAlloc;
    iface->scratchBuffer = info->scratchBuffer;
    iface->scratchBufferSize = info->scratchBufferSize;
    // The device field carries the back end's context, not a VkDevice, so the context has to
    // outlive the table.
    iface->device = c;
}

} // namespace Fsr4V07::Vk
