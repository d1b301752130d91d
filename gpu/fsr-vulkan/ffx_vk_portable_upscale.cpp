// The upscale context of the portable FSR 3.1 interface: the project's own temporal reconstruction,
// recorded as compute passes into the caller's command buffer.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <iterator>
#include <new>
#include <vector>

#include "accumulate_comp.h"
#include "dilate_comp.h"
#include "exposure_comp.h"
#include "ffx_vk_portable_internal.h"
#include "kqvma/kqvma.h"
#include "sharpen_comp.h"

namespace FfxVkPortable {

// The device functions the context uses, taken through the caller's `getDeviceProcAddr`.
struct DeviceFunctions {
// Every device function is named once here and the list is expanded twice: as a null-initialised
// member for each name, then as a load of each in `Load`. A function added to the list gets its
// pointer type, its member and its lookup together, so the three cannot drift apart.
#define FFX_VK_PORTABLE_DEVICE_FUNCTIONS(X)                                                               \
    X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory) \
    X(vkBindImageMemory) X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateShaderModule)               \
    X(vkDestroyShaderModule) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout)               \
    X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateComputePipelines) X(vkDestroyPipeline) \
    X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets)                      \
    X(vkUpdateDescriptorSets) X(vkCreateSampler) X(vkDestroySampler) X(vkCmdPipelineBarrier)              \
    X(vkCmdBindPipeline) X(vkCmdBindDescriptorSets) X(vkCmdPushConstants) X(vkCmdDispatch)                \
    X(vkCmdClearColorImage) X(vkCreateEvent) X(vkDestroyEvent) X(vkGetEventStatus) X(vkResetEvent)        \
    X(vkCmdSetEvent)
#define FFX_VK_PORTABLE_MEMBER(name) PFN_##name name = nullptr;
    FFX_VK_PORTABLE_DEVICE_FUNCTIONS(FFX_VK_PORTABLE_MEMBER)
#undef FFX_VK_PORTABLE_MEMBER

    bool Load(VkDevice device, PFN_vkGetDeviceProcAddr get) {
        // A missing function does not stop the loop. The remaining names are still looked up, and
        // one null pointer anywhere makes the result false. ContextCreate then refuses the device,
        // so code past that point calls these pointers without testing them.
        bool complete = true;
#define FFX_VK_PORTABLE_LOAD(name)                                           \
    name = reinterpret_cast<PFN_##name>(get(device, #name));                 \
    complete = complete && name != nullptr;
        FFX_VK_PORTABLE_DEVICE_FUNCTIONS(FFX_VK_PORTABLE_LOAD)
#undef FFX_VK_PORTABLE_LOAD
        return complete;
    }
};

// An image with its own memory allocation and one view, made by CreateOwnedImage and released by
// DestroyOwnedImage. A null handle means that part was never made, which is what lets a half-built
// image be destroyed.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // The size the driver asked for in its memory requirements, padding included, not width times
    // height times texel size. GetMemoryUsage adds these up.
    VkDeviceSize size = 0;
    const char* name = nullptr;
};

// Caller images, in the order of their bindings.
enum CallerImage : uint32_t { Color, Depth, Motion, Exposure, Reactive, Transparency, Output, CallerImageCount };
// Equal to the value of `Output`: the six caller images before it use their enum value as binding
// number. `Output` itself is 6 in CallerImage but goes to OutputBinding, which is 11, so the two
// enums must not be mixed for it.
constexpr uint32_t kSampledBindings = 6; // bindings 0-5: the sampled caller images
// The numbers continue straight after the sampled bindings, from 6 to AutoExposureBinding at 12,
// so BindingCount is 13. These seven are storage images. The order is relied on by `owned_views`
// in PrepareSlot, and the shaders have to declare the same numbers.
enum Binding : uint32_t {
    HistoryInBinding = 6,
    DilatedDepthBinding,
    DilatedMotionBinding,
    PreviousDepthBinding,
    HistoryOutBinding,
    OutputBinding,
    AutoExposureBinding,
    BindingCount,
};

// Indexes the context's pipelines and the shader table in CreatePipelines, so both must follow
// this order. It is also the order in which Record runs the passes, with the first and the last of
// them optional.
enum Pass : uint32_t { ExposurePass, DilatePass, AccumulatePass, SharpenPass, PassCount };

// What the passes read from the push constants (upscale_common.glsl).
struct PushConstants {
    int32_t render_size[2];
    int32_t output_size[2];
    float jitter[2];
    float motion_scale[2];
    float jitter_cancel[2];
    float pre_exposure;
    float sharpness;
    float camera_near;
    float camera_far;
    uint32_t flags;
};
// Five pairs of 4-byte values make 40 bytes and the five single values another 20. The check
// catches padding or a new field that would shift the layout the shaders read. Vulkan guarantees
// at least 128 bytes of push constants, so 60 fits on every device.
static_assert(sizeof(PushConstants) == 60);

// Bits of `PushConstants::flags`, combined in MakeConstants and separate from the public context
// flags, whose values need not match. Each is a distinct power of two: HDR input, automatic
// exposure and valid history together give 1 + 16 + 256 = 273. The shaders test the same values,
// so a change here needs one there.
constexpr uint32_t ShaderHdr = 1;
constexpr uint32_t ShaderDisplayResolutionMotion = 2;
constexpr uint32_t ShaderDepthInverted = 4;
constexpr uint32_t ShaderDepthInfinite = 8;
constexpr uint32_t ShaderAutoExposure = 16;
constexpr uint32_t ShaderHasExposure = 32;
constexpr uint32_t ShaderHasReactive = 64;
constexpr uint32_t ShaderHasTransparency = 128;
constexpr uint32_t ShaderHistoryValid = 256;
constexpr uint32_t ShaderSharpen = 512;

// One dispatch's descriptor set and the views of the caller's images it names. The dispatch's
// commands end by setting `done`: the slot is rewritten only once the GPU has set it, and a dispatch
// that finds every slot still in flight makes kFfxVkPortableDispatchesInFlight more.
struct DispatchSlot {
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Reset by the host in TakeSlot and set by the GPU at the end of the commands from Record. It
    // belongs to the slot for the life of the context and is reused from dispatch to dispatch.
    VkEvent done = VK_NULL_HANDLE;
    // Recorded since it was last taken: `done` tells whether the GPU has run that recording.
    bool recorded = false;
    // Indexed by CallerImage, with null for an input the caller left out. The views outlive the
    // dispatch that made them and are destroyed when the slot is prepared again or the context
    // goes away, since the GPU may use them until then.
    VkImageView views[CallerImageCount] = {};
};

} // namespace FfxVkPortable

struct FfxVkPortableUpscaleContext {
    // Must stay the first member: ContextIsValid reads the first eight bytes of whatever pointer
    // it is given. Set right after allocation and zeroed before the context is deleted.
    uint64_t magic = 0;
    // A copy of the caller's structure, but a shallow one: the allocation callbacks are held by
    // pointer and used again at destruction, so what they point to has to live as long as the
    // context.
    FfxVkPortableDeviceInfo deviceInfo{};
    FfxVkPortableUpscaleCreateInfo createInfo{};
    FfxVkPortable::DeviceFunctions vk;
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    // Kept between frames: dilated depth, dilated motion vectors, reconstructed previous depth, the
    // two history images (read and written in turn), the automatic exposure and a neutral image
    // bound where an optional input is absent.
    FfxVkPortable::OwnedImage dilatedDepth;
    FfxVkPortable::OwnedImage dilatedMotionVectors;
    FfxVkPortable::OwnedImage reconstructedPreviousDepth;
    FfxVkPortable::OwnedImage history[2];
    FfxVkPortable::OwnedImage autoExposure;
    FfxVkPortable::OwnedImage neutral;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipelines[FfxVkPortable::PassCount] = {};
    // One pool for every kFfxVkPortableDispatchesInFlight slots, made as slots are needed.
    std::vector<VkDescriptorPool> descriptorPools;
    // This vector can grow during a dispatch, when TakeSlot adds a batch, and growth moves its
    // elements. Hold a slot by index across TakeSlot, not by reference or pointer.
    std::vector<FfxVkPortable::DispatchSlot> slots;
    // The slot looked at first by the next dispatch: the one after the last taken.
    size_t nextSlot = 0;
    // Set after the first successful dispatch: until then the owned images hold nothing.
    bool sharedResourcesInitialized = false;
    // The history image the next dispatch reads; it writes the other one, `historyIndex ^ 1`.
    // Flipped after each successful recording, so what one dispatch wrote is what the following
    // one reads.
    uint32_t historyIndex = 0;
    // The output size and the jitter of the last recorded dispatch. The size decides whether the
    // history still fits the picture; the jitter is needed to take the jitter change out of motion
    // vectors that contain it.
    FfxVkPortableExtent2D previousOutputSize{};
    FfxVkPortableFloat2 previousJitter{};
    // Held for the whole of a dispatch recording, since that changes the slots, the history index
    // and the previous-frame values together. The memory query, the slot count and the destruction
    // take it as well.
    std::mutex mutex;
};

namespace FfxVkPortable {
namespace {

// Folds Vulkan's codes into the four results callers can tell apart. Whatever is not listed, a
// lost device for example, becomes the general Vulkan error. Callers here handle success codes
// that are not failures, such as VK_EVENT_SET, before they come to this function.
FfxVkPortableResult FromVkResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

bool DebugChecking(const FfxVkPortableUpscaleContext& context) {
    return (context.createInfo.flags & FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING) != 0;
}

// Silent unless the context was created with the debug checking flag. `what` and `detail` are
// printed with nothing between them, so a message that takes a detail has to end in its own
// separator, as "dispatch refused: " does.
void Report(const FfxVkPortableUpscaleContext& context, bool error, const char* what, const char* detail) {
    if (DebugChecking(context)) {
        std::fprintf(stderr, "%s%s%s\n", error ? "portable FSR3 error: " : "portable FSR3 warning: ", what,
                     detail != nullptr ? detail : "");
    }
}

// Goes from the dependent object to what it depends on: the view, then the image, then the memory
// the image is bound to. Parts that are null are skipped.
void DestroyOwnedImage(FfxVkPortableUpscaleContext& context, OwnedImage& owned) {
    const VkDevice device = context.deviceInfo.device;
    const VkAllocationCallbacks* callbacks = context.deviceInfo.allocationCallbacks;
    if (owned.view != VK_NULL_HANDLE) {
        context.vk.vkDestroyImageView(device, owned.view, callbacks);
    }
    if (owned.image != VK_NULL_HANDLE) {
        context.vk.vkDestroyImage(device, owned.image, callbacks);
    }
    if (owned.memory != VK_NULL_HANDLE) {
        context.vk.vkFreeMemory(device, owned.memory, callbacks);
    }
    // Clears the handles, so destroying the same image a second time does nothing.
    // CreateOwnedImage relies on this: it cleans up after its own failure, and the failed context
    // creation then runs over all owned images again.
    owned = {};
}

// Makes the image, finds and binds memory for it, then makes the view. On any failure what was
// made is destroyed again and `owned` is left empty, so the caller never sees a partly built
// image. `name` is kept as a pointer and must outlive the image; the names passed here are string
// literals.
FfxVkPortableResult CreateOwnedImage(FfxVkPortableUpscaleContext& context, OwnedImage& owned, const char* name,
                                     VkFormat format, FfxVkPortableExtent2D extent) {
    const VkDevice device = context.deviceInfo.device;
    const VkAllocationCallbacks* callbacks = context.deviceInfo.allocationCallbacks;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // One usage set serves all the owned images: transfer destination for the clears in Record,
    // sampled for the neutral image that stands in for absent inputs, and storage for the bindings
    // the passes read and write.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = context.vk.vkCreateImage(device, &info, callbacks, &owned.image);
    if (result != VK_SUCCESS) {
        // The handle is reset by hand because an output parameter is not to be relied on after a
        // failed call, and the cleanup treats any handle that is not null as a live object. The
        // same is done after the other creation calls.
        owned.image = VK_NULL_HANDLE;
        return FromVkResult(result);
    }
    VkMemoryRequirements requirements{};
    context.vk.vkGetImageMemoryRequirements(device, owned.image, &requirements);
    // The image's requirements limit the choice to the types set in `memoryTypeBits`. A negative
    // answer means that none of them can be used, which is reported as unsupported rather than as
    // out of memory.
    const int32_t type = ChooseMemoryType(requirements.memoryTypeBits, context.memoryProperties,
                                          context.deviceInfo.deviceCoherentMemoryEnabled == VK_TRUE);
    if (type < 0) {
        DestroyOwnedImage(context, owned);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<uint32_t>(type);
    result = context.vk.vkAllocateMemory(device, &allocate, callbacks, &owned.memory);
    if (result != VK_SUCCESS) {
        owned.memory = VK_NULL_HANDLE;
        DestroyOwnedImage(context, owned);
        return FromVkResult(result);
    }
    // Memory has to be bound before a view of the image can be made, so the view is attempted only
    // after a successful bind. A failure of either ends in the shared cleanup below.
    result = context.vk.vkBindImageMemory(device, owned.image, owned.memory, 0);
    if (result == VK_SUCCESS) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = owned.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        result = context.vk.vkCreateImageView(device, &view, callbacks, &owned.view);
        if (result != VK_SUCCESS) {
            owned.view = VK_NULL_HANDLE;
        }
    }
    if (result != VK_SUCCESS) {
        DestroyOwnedImage(context, owned);
        return FromVkResult(result);
    }
    owned.size = requirements.size;
    owned.name = name;
    return FFX_VK_PORTABLE_OK;
}

// The one list of owned images, used to destroy them, to count their memory and to bring them into
// their first layout. It returns null past the end, which is what stops the callers' loops. A new
// owned image must be added here, and the `+ 7` in Record's barrier array must grow with it.
OwnedImage* OwnedImages(FfxVkPortableUpscaleContext& context, uint32_t index) {
    OwnedImage* images[] = {&context.dilatedDepth, &context.dilatedMotionVectors, &context.reconstructedPreviousDepth,
                            &context.history[0],   &context.history[1],           &context.autoExposure,
                            &context.neutral};
    return index < std::size(images) ? images[index] : nullptr;
}

// Destroys the views and nulls them, leaving the set and the event for reuse. The GPU must be done
// with the slot: PrepareSlot calls this after TakeSlot has established that, and at destruction it
// is up to the caller of the context.
void DestroySlotViews(FfxVkPortableUpscaleContext& context, DispatchSlot& slot) {
    for (VkImageView& view : slot.views) {
        if (view != VK_NULL_HANDLE) {
            context.vk.vkDestroyImageView(context.deviceInfo.device, view, context.deviceInfo.allocationCallbacks);
            view = VK_NULL_HANDLE;
        }
    }
}

// Destroys everything the context made, in reverse order; safe on a context made only in part.
void DestroyContextObjects(FfxVkPortableUpscaleContext& context) {
    // Nothing here waits for the GPU, so the work recorded with this context must have finished
    // before it is called.
    const VkDevice device = context.deviceInfo.device;
    const VkAllocationCallbacks* callbacks = context.deviceInfo.allocationCallbacks;
    for (DispatchSlot& slot : context.slots) {
        DestroySlotViews(context, slot);
        if (slot.done != VK_NULL_HANDLE) {
            context.vk.vkDestroyEvent(device, slot.done, callbacks);
        }
    }
    context.slots.clear();
    // Destroying a pool frees the descriptor sets allocated from it, which is why the slots' sets
    // are not freed one by one.
    for (const VkDescriptorPool pool : context.descriptorPools) {
        context.vk.vkDestroyDescriptorPool(device, pool, callbacks);
    }
    context.descriptorPools.clear();
    for (VkPipeline& pipeline : context.pipelines) {
        if (pipeline != VK_NULL_HANDLE) {
            context.vk.vkDestroyPipeline(device, pipeline, callbacks);
            pipeline = VK_NULL_HANDLE;
        }
    }
    if (context.pipelineLayout != VK_NULL_HANDLE) {
        context.vk.vkDestroyPipelineLayout(device, context.pipelineLayout, callbacks);
        context.pipelineLayout = VK_NULL_HANDLE;
    }
    if (context.setLayout != VK_NULL_HANDLE) {
        context.vk.vkDestroyDescriptorSetLayout(device, context.setLayout, callbacks);
        context.setLayout = VK_NULL_HANDLE;
    }
    if (context.sampler != VK_NULL_HANDLE) {
        context.vk.vkDestroySampler(device, context.sampler, callbacks);
        context.sampler = VK_NULL_HANDLE;
    }
    for (uint32_t i = 0; OwnedImage* owned = OwnedImages(context, i); ++i) {
        DestroyOwnedImage(context, *owned);
    }
}

// Makes kFfxVkPortableDispatchesInFlight more dispatch slots: a pool with their sets, and their
// events. On failure the slots made so far stay, complete, and what was half made is destroyed.
FfxVkPortableResult AddSlots(FfxVkPortableUpscaleContext& context) {
    const VkDevice device = context.deviceInfo.device;
    const VkAllocationCallbacks* callbacks = context.deviceInfo.allocationCallbacks;
    constexpr uint32_t Count = kFfxVkPortableDispatchesInFlight;
    // Room for exactly one batch. Each set takes 6 sampled and 13 - 6 = 7 storage descriptors, and
    // the pool holds Count times that. A later batch gets a pool of its own, so existing sets are
    // never moved or freed to make space.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSampledBindings * Count},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, (BindingCount - kSampledBindings) * Count},
    };
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = Count;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkResult result = context.vk.vkCreateDescriptorPool(device, &pool_info, callbacks, &pool);
    if (result != VK_SUCCESS) {
        return FromVkResult(result);
    }
    VkDescriptorSetLayout layouts[Count];
    VkDescriptorSet sets[Count];
    // The allocation call wants one layout per set, even when all of them are the same.
    for (VkDescriptorSetLayout& set_layout_handle : layouts) {
        set_layout_handle = context.setLayout;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = Count;
    allocate.pSetLayouts = layouts;
    result = context.vk.vkAllocateDescriptorSets(device, &allocate, sets);
    VkEvent events[Count] = {};
    uint32_t made = 0;
    // Does not run when the set allocation failed, which leaves `made` at 0. When an event fails,
    // the loop breaks before `made` is raised: if the third one fails, `made` is 2 and the cleanup
    // below destroys exactly events 0 and 1.
    for (; result == VK_SUCCESS && made < Count; ++made) {
        const VkEventCreateInfo event{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
        result = context.vk.vkCreateEvent(device, &event, callbacks, &events[made]);
        if (result != VK_SUCCESS) {
            events[made] = VK_NULL_HANDLE;
            break;
        }
    }
    if (result != VK_SUCCESS) {
        for (uint32_t i = 0; i < made; ++i) {
            context.vk.vkDestroyEvent(device, events[i], callbacks);
        }
        context.vk.vkDestroyDescriptorPool(device, pool, callbacks);
        return FromVkResult(result);
    }
    // From here on the context owns the pool, the sets and the events. Nothing was added to it
    // before this point, so a failed batch leaves the context as it was.
    context.descriptorPools.push_back(pool);
    for (uint32_t i = 0; i < Count; ++i) {
        DispatchSlot slot;
        slot.set = sets[i];
        slot.done = events[i];
        context.slots.push_back(slot);
    }
    return FFX_VK_PORTABLE_OK;
}

// The index of a slot no dispatch the GPU may still run uses: one never recorded, or one whose
// event the GPU has set (the event is reset for the coming dispatch); when every slot is in
// flight, the first of a batch of new ones.
FfxVkPortableResult TakeSlot(FfxVkPortableUpscaleContext& context, size_t& index) {
    const VkDevice device = context.deviceInfo.device;
    const size_t count = context.slots.size();
    // The search starts at `nextSlot` and wraps round, so the slot used longest ago, the likeliest
    // to be finished, comes first. With 3 slots and `nextSlot` at 2 the order is 2, 0, 1. The
    // event is polled, never waited on: a slot still in flight is passed over.
    for (size_t i = 0; i < count; ++i) {
        const size_t at = (context.nextSlot + i) % count;
        DispatchSlot& slot = context.slots[at];
        if (slot.recorded) {
            const VkResult status = context.vk.vkGetEventStatus(device, slot.done);
            if (status == VK_EVENT_RESET) {
                continue;
            }
            // Neither set nor reset means that the query itself failed, for instance because the
            // device is lost. Such an error is returned at once rather than taken for a busy slot,
            // which would only lead to more slots being made.
            if (status != VK_EVENT_SET) {
                return FromVkResult(status);
            }
            const VkResult reset = context.vk.vkResetEvent(device, slot.done);
            if (reset != VK_SUCCESS) {
                return FromVkResult(reset);
            }
            // The slot counts as free from now on. If the dispatch fails before it is recorded, a
            // later search can take the slot again without asking for an event that no command
            // will set.
            slot.recorded = false;
        }
        index = at;
        context.nextSlot = (at + 1) % count;
        return FFX_VK_PORTABLE_OK;
    }
    const FfxVkPortableResult added = AddSlots(context);
    if (added != FFX_VK_PORTABLE_OK) {
        return added;
    }
    Report(context, false, "every dispatch slot is in flight; more made", nullptr);
    // The new slots were appended, so the first of them sits at the old count. If 3 slots were
    // busy and a batch held 3, the index would be 3 and the next search would begin at 4 of 6. The
    // modulo covers a batch of one, where `count + 1` equals the new size and wraps to 0.
    index = count;
    context.nextSlot = (count + 1) % context.slots.size();
    return FFX_VK_PORTABLE_OK;
}

// Builds the sampler, the set layout and the pipeline layout, which all passes share, then one
// pipeline per pass and the first batch of slots. On failure it leaves what it has made in the
// context, because ContextCreate destroys everything in one place. The slots come last since their
// sets need the set layout.
FfxVkPortableResult CreatePipelines(FfxVkPortableUpscaleContext& context) {
    const VkDevice device = context.deviceInfo.device;
    const VkAllocationCallbacks* callbacks = context.deviceInfo.allocationCallbacks;
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_NEAREST;
    sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkResult result = context.vk.vkCreateSampler(device, &sampler, callbacks, &context.sampler);
    if (result != VK_SUCCESS) {
        context.sampler = VK_NULL_HANDLE;
        return FromVkResult(result);
    }

    // `bindings` holds pointers into `immutable`, so both arrays must stay alive until the layout
    // is created. The sampler becomes part of the layout itself, and descriptor writes need not
    // name one.
    VkDescriptorSetLayoutBinding bindings[BindingCount]{};
    VkSampler immutable[kSampledBindings];
    for (uint32_t i = 0; i < BindingCount; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        if (i < kSampledBindings) {
            immutable[i] = context.sampler;
            bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            bindings[i].pImmutableSamplers = &immutable[i];
        } else {
            bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        }
    }
    VkDescriptorSetLayoutCreateInfo set_layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout.bindingCount = BindingCount;
    set_layout.pBindings = bindings;
    result = context.vk.vkCreateDescriptorSetLayout(device, &set_layout, callbacks, &context.setLayout);
    if (result != VK_SUCCESS) {
        context.setLayout = VK_NULL_HANDLE;
        return FromVkResult(result);
    }
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &context.setLayout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &range;
    result = context.vk.vkCreatePipelineLayout(device, &layout, callbacks, &context.pipelineLayout);
    if (result != VK_SUCCESS) {
        context.pipelineLayout = VK_NULL_HANDLE;
        return FromVkResult(result);
    }

    struct Module {
        const uint32_t* words;
        size_t size;
    };
    // In the order of the Pass enum, because the loop below uses the pass number for both this
    // table and `context.pipelines`. `sizeof` gives the size in bytes, as `codeSize` expects, and
    // works because the shader words are arrays and not pointers.
    const Module modules[PassCount] = {
        {EXPOSURE_COMP, sizeof(EXPOSURE_COMP)},
        {DILATE_COMP, sizeof(DILATE_COMP)},
        {ACCUMULATE_COMP, sizeof(ACCUMULATE_COMP)},
        {SHARPEN_COMP, sizeof(SHARPEN_COMP)},
    };
    for (uint32_t pass = 0; pass < PassCount; ++pass) {
        VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        module_info.codeSize = modules[pass].size;
        module_info.pCode = modules[pass].words;
        VkShaderModule module = VK_NULL_HANDLE;
        result = context.vk.vkCreateShaderModule(device, &module_info, callbacks, &module);
        if (result != VK_SUCCESS) {
            return FromVkResult(result);
        }
        VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pipeline.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline.stage.module = module;
        pipeline.stage.pName = "main";
        pipeline.layout = context.pipelineLayout;
        result = context.vk.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline, callbacks,
                                                     &context.pipelines[pass]);
        // A shader module is needed only while its pipeline is being created. It is destroyed
        // before the result is tested, so that a failed pipeline does not leak it.
        context.vk.vkDestroyShaderModule(device, module, callbacks);
        if (result != VK_SUCCESS) {
            context.pipelines[pass] = VK_NULL_HANDLE;
            return FromVkResult(result);
        }
    }

    return AddSlots(context);
}

// Makes the owned images at the largest sizes the context was created for, so dispatches of
// smaller sizes use part of them and need no new images. It stops at the first failure and leaves
// earlier images in the context for the caller to destroy.
FfxVkPortableResult CreateContextObjects(FfxVkPortableUpscaleContext& context) {
    const FfxVkPortableExtent2D render = context.createInfo.maxRenderSize;
    const FfxVkPortableExtent2D output = context.createInfo.maxOutputSize;
    struct Owned {
        OwnedImage& image;
        const char* name;
        VkFormat format;
        FfxVkPortableExtent2D extent;
    };
    const Owned owned[] = {
        // The nearest and the farthest depth around each pixel.
        {context.dilatedDepth, "portable FSR3 dilated depth", VK_FORMAT_R32G32_SFLOAT, render},
        // In UV units, in single precision (a storage format every device has): in half precision a
        // pan's motion is off by thousandths of a pixel, which the history carries frame after frame.
        {context.dilatedMotionVectors, "portable FSR3 dilated motion vectors", VK_FORMAT_R32G32_SFLOAT, render},
        {context.reconstructedPreviousDepth, "portable FSR3 reconstructed previous depth", VK_FORMAT_R32_UINT, render},
        {context.history[0], "portable FSR3 history 0", VK_FORMAT_R16G16B16A16_SFLOAT, output},
        {context.history[1], "portable FSR3 history 1", VK_FORMAT_R16G16B16A16_SFLOAT, output},
        {context.autoExposure, "portable FSR3 automatic exposure", VK_FORMAT_R32_SFLOAT, {1, 1}},
        {context.neutral, "portable FSR3 absent input", VK_FORMAT_R16G16B16A16_SFLOAT, {1, 1}},
    };
    for (const Owned& image : owned) {
        const FfxVkPortableResult result = CreateOwnedImage(context, image.image, image.name, image.format, image.extent);
        if (result != FFX_VK_PORTABLE_OK) {
            return result;
        }
    }
    return CreatePipelines(context);
}

// Copies the first eight bytes instead of reading a member, so the check does not depend on the
// pointer really being a context object. The pointer must still be non-null and point to readable
// memory, and the public functions test for null first.
bool ContextIsValid(const FfxVkPortableUpscaleContext* context) {
    uint64_t magic = 0;
    std::memcpy(&magic, context, sizeof(magic));
    return magic == kContextMagic;
}

// The layout, stages and accesses of an image in one of the caller's states.
struct StateUse {
    VkImageLayout layout;
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};

// Used for both directions: CallerBarrier takes an image out of its state with these values and
// puts it back with the same ones, while Record collects the stages. A state needs a single entry
// here for entering and leaving to agree.
StateUse UseOf(FfxVkPortableResourceState state) {
    switch (state) {
    case FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ:
        return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ:
        return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS:
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_SOURCE:
        return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION:
        return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_COLOR_ATTACHMENT:
        return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_DEPTH_ATTACHMENT:
        return {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT:
        return {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT};
    default:
        // Contents not defined: the image is left in the general layout for whatever comes next.
        return {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    }
}

// A view used in a descriptor may name depth or stencil but not both, so the depth bit wins. The
// barriers keep using the image's full aspect, because the layout change applies to depth and
// stencil together.
VkImageAspectFlags ViewAspect(const FfxVkPortableImage& image) {
    // A depth-stencil image is sampled through its depth.
    if ((image.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0) {
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    return image.aspect;
}

// Maps a CallerImage value to its field in the dispatch info, so the views and the barriers can
// loop over the images. The table must keep the enum's order, and `index` must be below
// CallerImageCount as there is no range check.
const FfxVkPortableImage& CallerImageOf(const FfxVkPortableUpscaleDispatchInfo& info, uint32_t index) {
    const FfxVkPortableImage* images[CallerImageCount] = {
        &info.color,        &info.depth,
        &info.motionVectors, &info.exposure,
        &info.reactiveMask, &info.transparencyAndCompositionMask,
        &info.output,
    };
    return *images[index];
}

// Creates this dispatch's views and writes its descriptor set; on failure nothing is left behind.
FfxVkPortableResult PrepareSlot(FfxVkPortableUpscaleContext& context, DispatchSlot& slot,
                                const FfxVkPortableUpscaleDispatchInfo& info, uint32_t history_in) {
    // Removes the views of the slot's previous dispatch. They could not go earlier because the GPU
    // might still have been reading through them; TakeSlot has now seen that dispatch's event set.
    DestroySlotViews(context, slot);
    for (uint32_t i = 0; i < CallerImageCount; ++i) {
        const FfxVkPortableImage& image = CallerImageOf(info, i);
        if (image.image == VK_NULL_HANDLE) {
            continue;
        }
        // The view takes the usage the caller gave: a format the image's other views may store to
        // (an sRGB view of a storage image) cannot be stored to through this one.
        VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        usage.usage = image.usage;
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        // With a usage of 0 the structure is left out and the view inherits the usage the image
        // was created with.
        view.pNext = image.usage != 0 ? &usage : nullptr;
        view.image = image.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = image.format;
        view.subresourceRange = {ViewAspect(image), 0, 1, 0, 1};
        const VkResult result = context.vk.vkCreateImageView(context.deviceInfo.device, &view,
                                                             context.deviceInfo.allocationCallbacks, &slot.views[i]);
        if (result != VK_SUCCESS) {
            slot.views[i] = VK_NULL_HANDLE;
            // Also destroys the views already made for this dispatch. The slot was not marked as
            // recorded, so it stays available to the next attempt.
            DestroySlotViews(context, slot);
            return FromVkResult(result);
        }
    }
    VkDescriptorImageInfo images[BindingCount]{};
    VkWriteDescriptorSet writes[BindingCount]{};
    // Listed in the order of the Binding enum. The six leading nulls stand for the sampled
    // bindings, which the loop below fills from the slot's views. History input and output come
    // from opposite images, so the accumulated result never overwrites the picture it is being
    // built from.
    const VkImageView owned_views[BindingCount] = {
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        context.history[history_in].view,
        context.dilatedDepth.view,
        context.dilatedMotionVectors.view,
        context.reconstructedPreviousDepth.view,
        context.history[history_in ^ 1].view,
        slot.views[Output],
        context.autoExposure.view,
    };
    for (uint32_t binding = 0; binding < BindingCount; ++binding) {
        VkImageView view = owned_views[binding];
        if (binding < kSampledBindings) {
            // Every binding needs a valid descriptor even when the shader ignores it, so an absent
            // input gets the 1 x 1 neutral image, which Record clears to zero. The flags from
            // MakeConstants tell the shaders whether the optional masks and exposure are real.
            view = slot.views[binding] != VK_NULL_HANDLE ? slot.views[binding] : context.neutral.view;
        }
        // All images stay in the general layout for the whole dispatch, as the barriers in Record
        // arrange, so sampled and storage bindings name the same layout. The sampler is null
        // because the set layout has it built in.
        images[binding] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        writes[binding] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[binding].dstSet = slot.set;
        writes[binding].dstBinding = binding;
        writes[binding].descriptorCount = 1;
        writes[binding].descriptorType = binding < kSampledBindings ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                                     : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        writes[binding].pImageInfo = &images[binding];
    }
    // All 13 bindings are rewritten for each dispatch, since the two history images trade places
    // every time and the caller's views are new. Updating a set that a pending command buffer uses
    // is not allowed, which is the reason for separate slots.
    context.vk.vkUpdateDescriptorSets(context.deviceInfo.device, BindingCount, writes, 0, nullptr);
    return FFX_VK_PORTABLE_OK;
}

// The caller's images, each once, with the state it arrives in.
uint32_t DistinctCallerImages(const FfxVkPortableUpscaleDispatchInfo& info, const FfxVkPortableImage** out) {
    // An image given for two inputs must be moved to another layout once only: a second barrier
    // would name an old layout it no longer has. The first use in CallerImage order supplies the
    // state, aspect and mip count, so all uses should agree. With one image as both masks, no
    // exposure and four other images, the count is 5. `out` needs room for CallerImageCount
    // pointers, which point into `info`.
    uint32_t count = 0;
    for (uint32_t i = 0; i < CallerImageCount; ++i) {
        const FfxVkPortableImage& image = CallerImageOf(info, i);
        bool seen = image.image == VK_NULL_HANDLE;
        for (uint32_t j = 0; j < count && !seen; ++j) {
            seen = out[j]->image == image.image;
        }
        if (!seen) {
            out[count++] = &image;
        }
    }
    return count;
}

// Builds the barrier for one caller image, from its own state to the general layout when entering
// and the reverse when leaving. It covers the mip levels the caller declared, although the passes
// see only the first, so that the whole range ends up in one known layout.
VkImageMemoryBarrier CallerBarrier(const FfxVkPortableImage& image, bool entering) {
    const StateUse use = UseOf(image.state);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {image.aspect, 0, image.mipCount, 0, 1};
    const VkAccessFlags ours = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    if (entering) {
        barrier.oldLayout = use.layout;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcAccessMask = use.access;
        barrier.dstAccessMask = ours;
    } else {
        barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Vulkan does not allow a transition into the undefined layout, so an image that arrived
        // undefined is left in the general layout. On entering, undefined is allowed as the old
        // layout and means that the contents may be discarded.
        barrier.newLayout = use.layout == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_GENERAL : use.layout;
        barrier.srcAccessMask = ours;
        barrier.dstAccessMask = use.access;
    }
    return barrier;
}

// Makes the writes of the given stages visible to the compute passes that follow. It is a global
// memory barrier without layout changes, so it covers all images at once, and it is enough between
// passes because everything is already in the general layout.
void ComputeBarrier(FfxVkPortableUpscaleContext& context, VkCommandBuffer cmd, VkPipelineStageFlags src_stages,
                    VkAccessFlags src_access) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    context.vk.vkCmdPipelineBarrier(cmd, src_stages, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr,
                                    0, nullptr);
}

// The number of groups of 8 pixels needed to cover `size`, rounded up so that the last partial
// group is not lost: 1920 gives 240, and 1081 gives 1088 / 8 = 136. The 8 has to match the local
// size of the shaders dispatched with it.
uint32_t Groups(uint32_t size) {
    return (size + 7) / 8;
}

void Record(FfxVkPortableUpscaleContext& context, const FfxVkPortableUpscaleDispatchInfo& info,
            const DispatchSlot& slot, const PushConstants& constants) {
    const VkCommandBuffer cmd = info.commandBuffer;
    const VkPipelineStageFlags ours = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkAccessFlags our_writes = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

    // Enter: the caller's images to the general layout; the owned images from their first use, or
    // from the previous dispatch, which read and wrote them.
    const FfxVkPortableImage* distinct[CallerImageCount];
    const uint32_t distinct_count = DistinctCallerImages(info, distinct);
    // Room for the worst case: 7 distinct caller images plus the 7 owned images that the first
    // dispatch also transitions.
    VkImageMemoryBarrier barriers[CallerImageCount + 7];
    uint32_t count = 0;
    VkPipelineStageFlags src_stages = 0;
    for (uint32_t i = 0; i < distinct_count; ++i) {
        barriers[count++] = CallerBarrier(*distinct[i], true);
        src_stages |= UseOf(distinct[i]->state).stages;
    }
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    uint32_t memory_count = 0;
    // The old layout is given as undefined, which throws away the contents, so this must happen
    // once only. Repeating it on a later dispatch would lose the history. The source access is
    // left at zero because nothing has written these images yet.
    if (!context.sharedResourcesInitialized) {
        for (uint32_t i = 0; OwnedImage* owned = OwnedImages(context, i); ++i) {
            VkImageMemoryBarrier& barrier = barriers[count++];
            barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = owned->image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        }
    } else {
        // Later dispatches need no layout change, only the previous dispatch's shader writes and
        // clears made visible. This reaches back to earlier command buffers on the same queue, and
        // it relies on dispatches being submitted in the order they were recorded.
        memory.srcAccessMask = our_writes;
        memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        memory_count = 1;
        src_stages |= ours;
    }
    // A source stage mask of zero is not valid in this call, so when no stage was collected the
    // top of the pipe stands in for it. After the first dispatch the mask always holds at least
    // this context's own stages.
    context.vk.vkCmdPipelineBarrier(cmd, src_stages != 0 ? src_stages : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}, ours, 0,
                                    memory_count, &memory, 0, nullptr, count, barriers);

    const VkImageSubresourceRange color_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkClearColorValue zero{};
    // Runs on every dispatch, so the reconstructed depth starts from zero and keeps nothing from
    // the frame before. The all-zero clear value suits both this integer image and the
    // floating-point neutral one, since its union members share the same zero bits.
    context.vk.vkCmdClearColorImage(cmd, context.reconstructedPreviousDepth.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1,
                                    &color_range);
    if (!context.sharedResourcesInitialized) {
        // Once is enough, because the neutral image is bound only to sampled bindings and no pass
        // writes it.
        context.vk.vkCmdClearColorImage(cmd, context.neutral.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &color_range);
    }
    // The clears are transfer commands, so without this barrier the passes could run before them
    // or read old contents.
    ComputeBarrier(context, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);

    // Set and constants are bound once for all passes. They stay in effect when the pipeline
    // changes because all pipelines were created with the same pipeline layout.
    context.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, context.pipelineLayout, 0, 1, &slot.set, 0,
                                       nullptr);
    context.vk.vkCmdPushConstants(cmd, context.pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                  &constants);
    // A single group is dispatched, as the result is one value in a 1 x 1 image. No barrier
    // follows before the dilate pass; the one after that pass covers the writes of both. If
    // dilation came to depend on the exposure, it would need a barrier of its own here.
    if ((constants.flags & ShaderAutoExposure) != 0) {
        context.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, context.pipelines[ExposurePass]);
        context.vk.vkCmdDispatch(cmd, 1, 1, 1);
    }
    context.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, context.pipelines[DilatePass]);
    // Dilation works at the render size, accumulation and sharpening at the output size. At 1280 x
    // 720 rendered to 2560 x 1440 that is 160 x 90 groups here and 320 x 180 for the later passes.
    context.vk.vkCmdDispatch(cmd, Groups(info.renderSize.width), Groups(info.renderSize.height), 1);
    // Accumulation uses what dilation has just written, so those writes must be finished and
    // visible before it starts.
    ComputeBarrier(context, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    context.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, context.pipelines[AccumulatePass]);
    context.vk.vkCmdDispatch(cmd, Groups(info.outputSize.width), Groups(info.outputSize.height), 1);
    if ((constants.flags & ShaderSharpen) != 0) {
        ComputeBarrier(context, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
        context.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, context.pipelines[SharpenPass]);
        context.vk.vkCmdDispatch(cmd, Groups(info.outputSize.width), Groups(info.outputSize.height), 1);
    }

    // Leave: the caller's images back to the states they came in.
    count = 0;
    // Collects the stages in which the caller will next use the images. The final barrier holds
    // just those stages back until the compute passes are done.
    VkPipelineStageFlags dst_stages = 0;
    for (uint32_t i = 0; i < distinct_count; ++i) {
        barriers[count++] = CallerBarrier(*distinct[i], false);
        dst_stages |= UseOf(distinct[i]->state).stages;
    }
    if (count > 0) {
        context.vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, dst_stages, 0, 0, nullptr, 0,
                                        nullptr, count, barriers);
    }
    // Set once every pass that reads the slot's descriptors has run.
    context.vk.vkCmdSetEvent(cmd, slot.done, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Fills the push constants for one dispatch from the creation flags, the dispatch info and the
// jitter remembered from the last dispatch. It changes nothing in the context, so it has to run
// before RecordDispatch replaces `previousJitter` with the current one.
PushConstants MakeConstants(const FfxVkPortableUpscaleContext& context, const FfxVkPortableUpscaleDispatchInfo& info,
                            bool history_valid) {
    const uint32_t create_flags = context.createInfo.flags;
    const float render_w = static_cast<float>(info.renderSize.width);
    const float render_h = static_cast<float>(info.renderSize.height);
    const bool display_motion = (create_flags & FFX_VK_PORTABLE_CONTEXT_DISPLAY_RESOLUTION_MOTION_VECTORS) != 0;
    // Motion vectors are measured against the size of the image they were drawn at, which is the
    // output size if the context was created with display-resolution motion and the render size
    // otherwise.
    const float motion_w = display_motion ? static_cast<float>(info.outputSize.width) : render_w;
    const float motion_h = display_motion ? static_cast<float>(info.outputSize.height) : render_h;
    PushConstants constants{};
    constants.render_size[0] = static_cast<int32_t>(info.renderSize.width);
    constants.render_size[1] = static_cast<int32_t>(info.renderSize.height);
    constants.output_size[0] = static_cast<int32_t>(info.outputSize.width);
    constants.output_size[1] = static_cast<int32_t>(info.outputSize.height);
    constants.jitter[0] = info.jitterOffset.x;
    constants.jitter[1] = info.jitterOffset.y;
    // Turns the caller's units into fractions of the picture. With vectors in pixels, a scale of 1
    // and a width of 1280, a motion of 12.8 becomes 12.8 / 1280 = 0.01. The sizes are divisors
    // here and must not be zero.
    constants.motion_scale[0] = info.motionVectorScale.x / motion_w;
    constants.motion_scale[1] = info.motionVectorScale.y / motion_h;
    // Without a valid history there is no previous jitter worth comparing with, and the correction
    // stays at zero from the initialisation. For a jitter that went from 0.25 to -0.25 at a render
    // width of 1280, the correction is -(0.25 + 0.25) / 1280, about -0.00039.
    if ((create_flags & FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS) != 0 && history_valid) {
        // A point drawn with jitter J lies J render pixels from where it would be without; motion
        // between jittered positions carries the change of jitter, which is taken back out here.
        constants.jitter_cancel[0] = -(context.previousJitter.x - info.jitterOffset.x) / render_w;
        constants.jitter_cancel[1] = -(context.previousJitter.y - info.jitterOffset.y) / render_h;
    }
    constants.pre_exposure = info.preExposure;
    constants.sharpness = info.sharpness;
    constants.camera_near = info.cameraNear;
    constants.camera_far = info.cameraFar;
    uint32_t flags = 0;
    flags |= (create_flags & FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT) != 0 ? ShaderHdr : 0;
    flags |= display_motion ? ShaderDisplayResolutionMotion : 0;
    flags |= (create_flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED) != 0 ? ShaderDepthInverted : 0;
    flags |= (create_flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE) != 0 ? ShaderDepthInfinite : 0;
    flags |= (create_flags & FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE) != 0 ? ShaderAutoExposure : 0;
    // Exposure and both masks are flagged by whether the caller gave an image. This is the same
    // test by which PrepareSlot binds the neutral image, so flag and binding agree.
    flags |= info.exposure.image != VK_NULL_HANDLE ? ShaderHasExposure : 0;
    flags |= info.reactiveMask.image != VK_NULL_HANDLE ? ShaderHasReactive : 0;
    flags |= info.transparencyAndCompositionMask.image != VK_NULL_HANDLE ? ShaderHasTransparency : 0;
    flags |= history_valid ? ShaderHistoryValid : 0;
    flags |= info.enableSharpening ? ShaderSharpen : 0;
    constants.flags = flags;
    return constants;
}

} // namespace

int32_t ChooseMemoryType(uint32_t allowedTypes, const VkPhysicalDeviceMemoryProperties& properties,
                         bool deviceCoherentEnabled) {
    // Device-local memory first, else any allowed type: the allocator's choice, which leaves AMD's
    // device-coherent memory to a device that enabled it.
    const VmaAllocationCreateInfo wanted{.usage = VMA_MEMORY_USAGE_UNKNOWN,
                                         .preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    // The search reads the given memory properties directly and needs no allocator object.
    // Device-local is a preference and not a requirement, so a device whose allowed types are all
    // host memory still gets one. The index is returned as a signed number to leave -1 for "none".
    const VmaAllocatorCreateFlags flags = deviceCoherentEnabled ? VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT : 0;
    uint32_t type = 0;
    return kqvmaFindMemoryTypeIndexForProperties(&properties, flags, allowedTypes, &wanted, &type) == VK_SUCCESS
               ? static_cast<int32_t>(type)
               : -1;
}

// Takes the lock because a dispatch on another thread may be adding slots. Unlike the public
// functions it checks neither for null nor for the magic number, so the caller must pass a live
// context.
size_t DispatchSlotCount(FfxVkPortableUpscaleContext* context) {
    std::scoped_lock lock{context->mutex};
    return context->slots.size();
}

} // namespace FfxVkPortable

using namespace FfxVkPortable;

extern "C" {

FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** out) {
    if (out == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    *out = nullptr;
    if (deviceInfo == nullptr || createInfo == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // A larger structure is accepted, so a caller built against a longer one still works; only the
    // part known here is copied, and the stored size is set to match that part.
    if (deviceInfo->structSize < sizeof(FfxVkPortableDeviceInfo) ||
        createInfo->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (deviceInfo->physicalDevice == VK_NULL_HANDLE || deviceInfo->device == VK_NULL_HANDLE ||
        deviceInfo->getDeviceProcAddr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // Any flag above the lowest eight bits is refused, so an option this code does not know is
    // reported and not silently ignored.
    if (ffxVkPortableValidateUpscaleCreateInfo(createInfo) != 0 || createInfo->flags >= 256) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    const FfxVkPortableResult query = ffxVkPortableQueryDeviceCapabilities(deviceInfo->physicalDevice, &caps);
    if (query != FFX_VK_PORTABLE_OK) {
        return query;
    }
    // The output is written through a storage image whose format only the caller knows.
    if (!caps.fsr3ComputePrerequisites || deviceInfo->shaderStorageImageWriteWithoutFormatEnabled != VK_TRUE) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    // The non-throwing form is used so that running out of memory becomes a result code instead of
    // an exception crossing the C interface.
    auto* context = new (std::nothrow) FfxVkPortableUpscaleContext;
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    context->magic = kContextMagic;
    std::memcpy(&context->deviceInfo, deviceInfo, sizeof(FfxVkPortableDeviceInfo));
    context->deviceInfo.structSize = sizeof(FfxVkPortableDeviceInfo);
    std::memcpy(&context->createInfo, createInfo, sizeof(FfxVkPortableUpscaleCreateInfo));
    context->createInfo.structSize = sizeof(FfxVkPortableUpscaleCreateInfo);
    // No Vulkan object exists yet, so deleting the context is the whole cleanup. The functions
    // needed to destroy anything are themselves among those being loaded.
    if (!context->vk.Load(deviceInfo->device, deviceInfo->getDeviceProcAddr)) {
        delete context;
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    vkGetPhysicalDeviceMemoryProperties(deviceInfo->physicalDevice, &context->memoryProperties);
    const FfxVkPortableResult result = CreateContextObjects(*context);
    if (result != FFX_VK_PORTABLE_OK) {
        Report(*context, true, "context creation failed", nullptr);
        // CreateContextObjects leaves whatever it managed to build, and this one call removes it
        // at whatever point it stopped. `*out` is still null here, so the caller is never handed
        // the failed context.
        DestroyContextObjects(*context);
        context->magic = 0;
        delete context;
        return result;
    }
    *out = context;
    return FFX_VK_PORTABLE_OK;
}

FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (usage->structSize < sizeof(FfxVkPortableMemoryUsage)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (!ContextIsValid(context)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    // Counts the memory of the owned images alone; pipelines, descriptor pools and views are not
    // included. The images exist from creation to destruction, so the total does not change
    // between dispatches.
    uint64_t total = 0;
    for (uint32_t i = 0; OwnedImage* owned = OwnedImages(*context, i); ++i) {
        total += owned->size;
    }
    usage->totalUsageInBytes = total;
    // None of this memory can be lent out between dispatches: every owned image has its own
    // allocation, and the history has to survive from frame to frame.
    usage->aliasableUsageInBytes = 0;
    return FFX_VK_PORTABLE_OK;
}

// Validates, takes a slot, prepares its views and set, and then records. The state carried between
// frames is changed only at the end, so a refused or failed dispatch leaves history, jitter and
// size as they were and the caller can try again. Nothing is submitted here: the caller submits
// the command buffer, in recording order.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                                              const FfxVkPortableUpscaleDispatchInfo* info) {
    if (context == nullptr || info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (info->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (!ContextIsValid(context)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleDispatchInfo(&context->createInfo, info);
    if (issues != 0) {
        // Walks all 64 bits so that each problem gets its own message. The loop ends when the top
        // bit is shifted out and `bit` becomes 0.
        for (uint64_t bit = 1; bit != 0; bit <<= 1) {
            if ((issues & bit) != 0) {
                Report(*context, true, "dispatch refused: ", ffxVkPortableValidationIssueName(bit));
            }
        }
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // The history lives at the output size: a new size starts it again.
    const bool size_changed = context->sharedResourcesInitialized &&
                              (context->previousOutputSize.width != info->outputSize.width ||
                               context->previousOutputSize.height != info->outputSize.height);
    if (size_changed) {
        Report(*context, false, "output size changed, history discarded", nullptr);
    }
    // False for the first dispatch, for one the caller marks as a reset, and after a change of
    // output size. The history images are not cleared in these cases; the flag alone tells the
    // shaders to disregard them. A change of render size does not end the history.
    const bool history_valid = context->sharedResourcesInitialized && !info->reset && !size_changed;
    size_t index = 0;
    const FfxVkPortableResult taken = TakeSlot(*context, index);
    if (taken != FFX_VK_PORTABLE_OK) {
        Report(*context, true, "dispatch found no free slot and could not make one", nullptr);
        return taken;
    }
    // The reference is taken after TakeSlot on purpose: adding slots can reallocate the vector,
    // and a reference from before would dangle.
    DispatchSlot& slot = context->slots[index];
    const FfxVkPortableResult prepared = PrepareSlot(*context, slot, *info, context->historyIndex);
    if (prepared != FFX_VK_PORTABLE_OK) {
        Report(*context, true, "dispatch could not create its image views", nullptr);
        return prepared;
    }
    Record(*context, *info, slot, MakeConstants(*context, *info, history_valid));
    // Set only now that the commands, including the one that sets the event, are in the command
    // buffer. A slot marked earlier and then not recorded would wait for an event that never
    // comes.
    slot.recorded = true;
    // The first dispatch reads image 0 and writes image 1; the index becomes 1, so the second
    // reads image 1 and writes image 0. The flip also happens when the history was not valid,
    // because the dispatch still wrote the other image.
    context->historyIndex ^= 1;
    context->sharedResourcesInitialized = true;
    context->previousOutputSize = info->outputSize;
    context->previousJitter = info->jitterOffset;
    return FFX_VK_PORTABLE_OK;
}

// Null is accepted and does nothing, as with `free`. For a real context the caller must make sure
// that the GPU has finished its dispatches and that no other thread still uses it, since neither
// is waited for here.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (!ContextIsValid(context)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    {
        // The inner scope ends the lock before `delete`: the mutex is a member of the context and
        // must not be destroyed while it is held.
        std::scoped_lock lock{context->mutex};
        context->magic = 0;
        DestroyContextObjects(*context);
    }
    delete context;
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"
