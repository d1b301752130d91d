// The FSR 3.1.5 bridge: fills the effects' `FfxInterface` table and answers it from the Vulkan
// core's tables (its resource slots, staged constants, descriptor sets and staging uploads held by
// frame); the resources are made in ffx_vk_fsr3_3_1_5_bridge_resources.cpp, the jobs recorded in
// ffx_vk_fsr3_3_1_5_bridge_jobs.cpp.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_bridge_internal.h"
#include "ffx_vk_fsr3_3_1_5_bridge_state.h"
#include "ffx_vk_fsr3_3_1_5_formats.h"

namespace FfxVkFsr3_3_1_5BridgeImpl {

namespace {

// The upscaler's pipeline names, in pass order.
constexpr const wchar_t* kPasses[] = {
    L"FSR3-PREPARE-INPUTS",     L"FSR3-LUMA-PYRAMID",     L"FSR3-SHADING-CHANGE-PYRAMID", L"FSR3-SHADING-CHANGE",
    L"FSR3-PREPARE-REACTIVITY", L"FSR3-LUMA-INSTABILITY", L"FSR3-ACCUMULATE",             L"FSR3-ACCUM_SHARP",
    L"FSR3-RCAS",               L"FSR3-DEBUG-VIEW",       L"FSR3-GEN_REACTIVE",
};
// Index of `FSR3-ACCUM_SHARP` in `kPasses`, counted from 0. It has to follow the table if a name
// is inserted or moved before it, since `CreatePipeline` compares it with the index
// `pass_from_name` returns.
constexpr uint32_t kSharpenPass = 7;

// The position of the name in `kPasses` is the pass number, so the table's order is part of the
// contract with the embedded modules. The comparison is exact, case included, and `pass` stays
// unwritten when nothing matches.
bool pass_from_name(const wchar_t* name, uint32_t* pass) {
    if (name == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < std::size(kPasses); ++i) {
        if (std::wcscmp(name, kPasses[i]) == 0) {
            *pass = i;
            return true;
        }
    }
    return false;
}

// Narrows the core's result codes to the ones the effects know: three kinds of bad request become
// one invalid-argument code, and a code not named here counts as a back-end error.
FfxErrorCode PipelineResult(FfxVkPortableResult result) {
    switch (result) {
    case FFX_VK_PORTABLE_OK:
        return FFX_OK;
    case FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE:
    case FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT:
    case FFX_VK_PORTABLE_ERROR_UNSUPPORTED:
        return FFX_ERROR_INVALID_ARGUMENT;
    case FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    case FFX_VK_PORTABLE_ERROR_INVALID_POINTER:
        return FFX_ERROR_INVALID_POINTER;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

// Appends a reflected binding to the state's list of its class; false when it does not fit.
bool AddBinding(FfxPipelineState& state, const FfxVkFsr3_3_1_5DescriptorBinding& binding) {
    // The switch picks a list together with its own counter, so bindings keep their reflected
    // order within a class. The capacity set here serves the texture and buffer lists; constant
    // buffers replace it with their own limit.
    FfxResourceBinding* list = nullptr;
    uint32_t* count = nullptr;
    uint32_t capacity = FFX_MAX_RESOURCE_BINDINGS;
    switch (binding.descriptorClass) {
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV:
        list = state.srvTextureBindings;
        count = &state.srvTextureCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV:
        list = state.uavTextureBindings;
        count = &state.uavTextureCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV:
        list = state.srvBufferBindings;
        count = &state.srvBufferCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV:
        list = state.uavBufferBindings;
        count = &state.uavBufferCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER:
        list = state.constantBufferBindings;
        count = &state.constCount;
        capacity = FFX_MAX_CONSTANT_BUFFER_BINDINGS;
        break;
    default:
        return true; // samplers are fixed in the layout
    }
    // Checked before the entry is taken: with a count equal to the capacity, the next index would
    // lie one past the end of the list.
    if (*count >= capacity) {
        return false;
    }
    // The counter goes up before the name is checked, so a refused name leaves a partly filled
    // entry counted. `CreatePipeline` clears the whole state when this function returns false.
    FfxResourceBinding& entry = list[(*count)++];
    entry.slotIndex = binding.binding;
    entry.arrayIndex = 0;
    entry.resourceIdentifier = 0;
    size_t length = 0;
    for (; length < sizeof(binding.name) && binding.name[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(binding.name[length]);
        // Widening a byte to `wchar_t` keeps the character only for ASCII, so other bytes are
        // refused. The length limit leaves index 63 for the terminator: a name of 63 characters
        // ends with length 63 and fits, while a 64th character is met at length 63 and fails.
        if (byte >= 0x80 || length >= 63) {
            return false;
        }
        entry.name[length] = static_cast<wchar_t>(byte);
    }
    entry.name[length] = L'\0';
    return true;
}

// Takes shader words from the blob or, failing that, from the module embedded for the named pass,
// builds the pipeline in a heap record and lists its bindings in `out`. Failures before the
// bindings are listed leave `out` untouched; a binding that does not fit leaves it zeroed.
FfxErrorCode CreatePipeline(FfxInterface* table, const FfxShaderBlob* blob, const FfxPipelineDescription* description,
                            FfxPipelineState* out) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || description == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const uint32_t* words = nullptr;
    size_t wordCount = 0;
    // SPIR-V is a stream of 32-bit words, so a size that is no multiple of 4 cannot be one, and at
    // least 4 bytes are needed to read the first word.
    if (blob != nullptr && blob->data != nullptr && blob->size >= 4 && blob->size % 4 == 0) {
        uint32_t first = 0;
        std::memcpy(&first, blob->data, 4);
        // This is the SPIR-V magic number in the host's byte order. A blob that starts otherwise
        // is not reported as an error; it leaves `words` null and the embedded module is used.
        if (first == 0x07230203) {
            words = reinterpret_cast<const uint32_t*>(blob->data);
            wordCount = blob->size / 4;
        }
    }
    // The pipeline's name matters only on this path: a caller with a usable blob may pass a name
    // that `kPasses` lacks, or none.
    if (words == nullptr) {
        uint32_t pass = 0;
        if (!pass_from_name(description->name, &pass) ||
            ffxVkFsr3_3_1_5GetEmbeddedModule(pass, pass == kSharpenPass ? 39 : 7, &words, &wordCount) !=
                FFX_VK_PORTABLE_OK) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    // The record is owned here until it is released into the state, so the early returns below
    // free it without further code.
    std::unique_ptr<BridgePipeline> record{new (std::nothrow) BridgePipeline};
    if (!record) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    const FfxVkFsr3_3_1_5PipelineCreateInfo info{sizeof(FfxVkFsr3_3_1_5PipelineCreateInfo), bridge->device,
                                                 bridge->allocationCallbacks, words, wordCount};
    const FfxErrorCode created = PipelineResult(ffxVkFsr3_3_1_5CreatePipeline(&info, &record->pipeline));
    if (created != FFX_OK) {
        return created;
    }
    // `AddBinding` appends at the state's counters, so they must be zero before the first binding.
    std::memset(out, 0, sizeof(*out));
    for (uint32_t i = 0; i < record->pipeline.bindingCount; ++i) {
        if (!AddBinding(*out, record->pipeline.bindings[i])) {
            // The Vulkan objects are destroyed explicitly while the record still exists, as
            // `ffxVkFsr3_3_1_5BridgeDestroyPipeline` does; the record's memory goes when the
            // function returns.
            ffxVkFsr3_3_1_5DestroyPipeline(&record->pipeline);
            std::memset(out, 0, sizeof(*out));
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    // The same name is given whatever the pass, so the state's name cannot be used to tell
    // pipelines apart.
    std::wcscpy(out->name, L"FSR3.1.5 Vulkan");
    // From here the state owns the record. The bridge keeps no list of pipelines, so the caller
    // has to hand the state back to `ffxVkFsr3_3_1_5BridgeDestroyPipeline`.
    out->pipeline = record.release();
    return FFX_OK;
}

// Puts the data in a uniform buffer block of its own and returns the block's address as the
// handle. The handle holds until the frame that was active at the call is retired, so a job that
// uses it must be recorded before then.
FfxErrorCode StageConstants(FfxInterface* table, const void* data, uint32_t size, FfxConstantBuffer* out) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || data == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Sizes are reported in 32-bit words, so a partial word has no representation. A bridge made
    // without a physical device ends here too.
    if (size == 0 || size % 4 != 0 || bridge->physicalDevice == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // A block of its own, held for the active frame; its record's address is the handle.
    Constants::Block* block = nullptr;
    FfxVkResources::Step failed = FfxVkResources::Step::kNone;
    if (bridge->constants.Stage(DeviceOf(bridge), {.source = data, .size = size, .usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},
                                HoldForActiveFrame(bridge), {}, &block, &failed) != VK_SUCCESS) {
        // The step that stopped tells the cause apart: failing to allocate or bind memory is
        // reported as out of memory, other steps as a back-end error.
        return failed == FfxVkResources::Step::kAllocate || failed == FfxVkResources::Step::kBind
                   ? FFX_ERROR_OUT_OF_MEMORY
                   : FFX_ERROR_BACKEND_API_ERROR;
    }
    // Counts words, not bytes: 256 bytes of constants give 64 entries.
    out->num32BitEntries = size / 4;
    out->data = block;
    return FFX_OK;
}

// Records the barriers that bring the imports registered since the last call back to the layout
// and state their owner expects. It stops at the first index that cannot be restored.
FfxErrorCode UnregisterResources(FfxInterface* table, VkCommandBuffer cmd) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || cmd == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The list is taken out under the lock; this thread's list goes back in its place, so both keep
    // their capacity.
    thread_local std::vector<int32_t> registered;
    // The list still holds what this thread handled last time, perhaps for another bridge. Without
    // the clear, the swap would put those old indices into this bridge's list.
    registered.clear();
    {
        // The lock covers just the swap. The lookups and barriers below run without it, which
        // keeps the rule that no table's mutex is taken while another is held.
        std::scoped_lock lock{bridge->mutex};
        registered.swap(bridge->registeredImportedResources);
    }
    for (int32_t index : registered) {
        BridgeResource* record = lookup_resource(bridge, index);
        // A slot may have been released or given to another resource after it was registered, so
        // the index is checked again before anything is recorded for it.
        if (record == nullptr || !record->imported ||
            !ensure_image_layout(bridge, cmd, *record, record->restoreLayout)) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        // Set after the barrier is recorded, so the tracked state does not run ahead of the layout
        // when the restore fails.
        record->currentState = record->restoreState;
    }
    return FFX_OK;
}

// Zero can stand for an unassigned record because frame ids start at 1.
uint64_t FrameOf(const FfxVkResources::Hold& hold) {
    return hold.assigned ? hold.frame : 0;
}

} // namespace

// Moves an image to `wanted` and remembers it. The tracked layout is the one at this point of
// recording, not of execution, so command buffers must reach the GPU in the order they were
// recorded. A record without an image, such as a buffer, gives false.
bool ensure_image_layout(Bridge* bridge, VkCommandBuffer cmd, BridgeResource& record, VkImageLayout wanted) {
    if (record.image == VK_NULL_HANDLE) {
        return false;
    }
    // No barrier is recorded here, so two uses in the same layout get no ordering from this
    // function; a write followed by a read in the general layout needs a barrier from the caller.
    if (record.imageLayout == wanted) {
        return true;
    }
    // The barrier spans the whole image, which is what allows a record to track a single layout
    // instead of one per mip or layer.
    FfxVkResources::ImageBarrier(DeviceOf(bridge), cmd, record.image, WholeImage(record),
                                 FfxVkResources::LeavingLayout(record.imageLayout),
                                 FfxVkResources::EnteringLayout(wanted), record.imageLayout, wanted, 0);
    record.imageLayout = wanted;
    return true;
}

// The state is a set of flags and the first match wins. Unordered access comes first because the
// general layout also permits copies and reads: unordered access together with copy source gives
// `GENERAL`. A state with none of the three flags is taken as a shader read.
VkImageLayout LayoutForState(FfxApiResourceState state) {
    if ((state & FFX_API_RESOURCE_STATE_UNORDERED_ACCESS) != 0) {
        return VK_IMAGE_LAYOUT_GENERAL;
    }
    if ((state & FFX_API_RESOURCE_STATE_COPY_DEST) != 0) {
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    if ((state & FFX_API_RESOURCE_STATE_COPY_SRC) != 0) {
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

} // namespace FfxVkFsr3_3_1_5BridgeImpl

namespace FsrBridgeImpl = FfxVkFsr3_3_1_5BridgeImpl;

FfxVkFsr3_3_1_5Internal::BridgeDispatch FfxVkFsr3_3_1_5Internal::LoaderDispatch() {
    return {};
}

// Replaces the whole call table without a lock, so it belongs before other threads start using the
// bridge. The bridge must not be null.
void FfxVkFsr3_3_1_5Internal::SetDispatch(FfxVkFsr3_3_1_5Bridge* bridge, const BridgeDispatch& dispatch) {
    bridge->calls = dispatch;
}

// Visits the tables one after another, each under its own lock, so with other threads at work the
// lists may come from slightly different moments. The visitors only append to the local result, as
// they must not call back into the table they run under.
FfxVkFsr3_3_1_5Internal::LiveObjects FfxVkFsr3_3_1_5Internal::Live(FfxVkFsr3_3_1_5Bridge* bridge) {
    LiveObjects live{};
    bridge->descriptorSets.ForEach([&](const FfxVkFsr3_3_1_5DescriptorSet&, const FfxVkResources::Hold& hold) {
        live.descriptorSetFrames.push_back(FsrBridgeImpl::FrameOf(hold));
    });
    bridge->constants.Held().ForEach([&](const FsrBridgeImpl::Constants::Block& block, const FfxVkResources::Hold& hold) {
        // The two constant lists grow together, so entry `i` of one describes entry `i` of the
        // other. The block pointers are borrowed and end with the block's retirement.
        live.constantBufferFrames.push_back(FsrBridgeImpl::FrameOf(hold));
        live.constantBuffers.push_back(&block);
    });
    live.stagingBuffers = bridge->stagingUploads.Count();
    return live;
}

// Copies the handles out without passing ownership, and gives the number of storage views rather
// than the views. An unknown index gives an empty result.
FfxVkFsr3_3_1_5Internal::ResourceHandles FfxVkFsr3_3_1_5Internal::Handles(FfxVkFsr3_3_1_5Bridge* bridge,
                                                                          int32_t internalIndex) {
    const FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, internalIndex);
    if (record == nullptr) {
        return {};
    }
    return {record->image,           record->buffer,           record->srvView,
            record->uavViews.size(), record->memory.properties, record->imageLayout};
}

extern "C" {

// Only the device is required. The allocation callbacks are kept as a pointer, so the structure
// must outlive the bridge and the pipelines made with it.
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physicalDevice, VkDevice device,
                                                                     const VkAllocationCallbacks* allocationCallbacks) {
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    auto* bridge = new (std::nothrow) FfxVkFsr3_3_1_5Bridge;
    if (bridge == nullptr) {
        return nullptr;
    }
    bridge->physicalDevice = physicalDevice;
    bridge->device = device;
    bridge->allocationCallbacks = allocationCallbacks;
    return bridge;
}

FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridge(VkDevice device, const VkAllocationCallbacks* allocationCallbacks) {
    return ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VK_NULL_HANDLE, device, allocationCallbacks);
}

void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge) {
    if (bridge == nullptr) {
        return;
    }
    // The staging uploads' buffers are slots: they go with the resources.
    bridge->resources.Clear([bridge](std::unique_ptr<FsrBridgeImpl::BridgeResource>& record) {
        // Destroys the Vulkan objects behind a slot; the record itself belongs to the `unique_ptr`
        // the table holds.
        FsrBridgeImpl::destroy_resource_objects(bridge, record.get());
    });
    bridge->constants.Clear(FsrBridgeImpl::DeviceOf(bridge));
    // `Clear` ignores frame ids, so sets of unfinished frames go as well. Nothing here waits, so
    // the caller must have let the GPU finish first.
    bridge->descriptorSets.Clear(
        [](std::unique_ptr<FfxVkFsr3_3_1_5DescriptorSet>& set) { ffxVkFsr3_3_1_5DestroyDescriptorSet(set.get()); });
    // Comes last because the callbacks above still read the device and the tables from the bridge.
    delete bridge;
}

void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, FfxInterface* table) {
    if (table == nullptr) {
        return;
    }
    *table = FfxInterface{};
    table->fpGetSDKVersion = ffxVkFsr3_3_1_5BridgeGetSDKVersion;
    table->fpGetEffectGpuMemoryUsage = ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage;
    table->fpCreateBackendContext = ffxVkFsr3_3_1_5BridgeCreateBackendContext;
    table->fpGetDeviceCapabilities = ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities;
    table->fpDestroyBackendContext = ffxVkFsr3_3_1_5BridgeDestroyBackendContext;
    table->fpCreateResource = ffxVkFsr3_3_1_5BridgeCreateResource;
    table->fpRegisterResource = ffxVkFsr3_3_1_5BridgeRegisterResource;
    table->fpGetResource = ffxVkFsr3_3_1_5BridgeGetResource;
    table->fpUnregisterResources = ffxVkFsr3_3_1_5BridgeUnregisterResources;
    table->fpGetResourceDescription = ffxVkFsr3_3_1_5BridgeGetResourceDescription;
    table->fpDestroyResource = ffxVkFsr3_3_1_5BridgeDestroyResource;
    table->fpStageConstantBufferDataFunc = ffxVkFsr3_3_1_5BridgeStageConstantBufferData;
    table->fpCreatePipeline = ffxVkFsr3_3_1_5BridgeCreatePipeline;
    table->fpDestroyPipeline = ffxVkFsr3_3_1_5BridgeDestroyPipeline;
    table->fpScheduleGpuJob = ffxVkFsr3_3_1_5BridgeScheduleGpuJob;
    table->fpExecuteGpuJobs = ffxVkFsr3_3_1_5BridgeExecuteGpuJobs;
    // The table's functions receive the table and not the bridge, and this field is the one place
    // where it carries the bridge. A filled table is therefore unusable once the bridge is
    // destroyed.
    table->device = bridge;
}

FfxVkFsr3_3_1_5Resource ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                                         const FfxVkFsr3_3_1_5ImportedImageDescription* description) {
    // The layout must be a real one because the image is returned to it later, and Vulkan does not
    // allow a transition into `UNDEFINED`. Sampled usage is needed for a view that shaders sample.
    if (bridge == nullptr || description == nullptr || description->image == VK_NULL_HANDLE ||
        description->width == 0 || description->height == 0 || description->mipCount == 0 ||
        description->arrayLayers == 0 || description->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        (description->usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0) {
        return {nullptr};
    }
    // The format is translated before a slot is taken, so an unsupported one leaves nothing to
    // undo.
    const FfxApiSurfaceFormat format = FfxVkFsr3_3_1_5Formats::FromVkFormat(description->format);
    if (format == FFX_API_SURFACE_FORMAT_UNKNOWN) {
        return {nullptr};
    }
    return {FsrBridgeImpl::ImportImage(bridge, *description, format)};
}

void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return;
    }
    const int32_t index = FsrBridgeImpl::IndexOfToken(bridge, resource.resource);
    // Index 0 means the token names no resource of this bridge, which makes releasing an unknown
    // token a no-op.
    if (index != 0) {
        FsrBridgeImpl::FreeSlot(bridge, index, static_cast<const FsrBridgeImpl::BridgeResource*>(resource.resource));
    }
}

// Turns an import's token into the form the effects take. The token passes through unchanged, so
// `ffxVkFsr3_3_1_5BridgeRegisterResource` can look up the same slot from the result.
FfxApiResource ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return {};
    }
    const FsrBridgeImpl::BridgeResource* record =
        FsrBridgeImpl::lookup_resource(bridge, FsrBridgeImpl::IndexOfToken(bridge, resource.resource));
    if (record == nullptr) {
        return {};
    }
    return {resource.resource, record->description, record->currentState};
}

// The handle is borrowed. It is null for an unknown token and for a record that has no image.
VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return VK_NULL_HANDLE;
    }
    const FsrBridgeImpl::BridgeResource* record =
        FsrBridgeImpl::lookup_resource(bridge, FsrBridgeImpl::IndexOfToken(bridge, resource.resource));
    return record != nullptr ? record->image : VK_NULL_HANDLE;
}

void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t frameId) {
    if (bridge == nullptr) {
        return;
    }
    // Holds made from now on carry this id. After id 8 is stored, a staged constant block is held
    // for 8: retiring frame 7 leaves it alone and retiring frame 8 frees it.
    bridge->activeFrameId.store(frameId);
}

// Goes through the three tables that hold objects by frame. Each one takes its finished records
// out under its lock and runs the callback afterwards, so the callbacks may use the slots and the
// spare list.
void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t completedFrameId) {
    if (bridge == nullptr || completedFrameId == 0) {
        return;
    }
    // A retired set's record is kept for the next dispatch.
    bridge->descriptorSets.Retire(completedFrameId, [bridge](std::unique_ptr<FfxVkFsr3_3_1_5DescriptorSet>& set) {
        // The Vulkan side is destroyed before the record is kept, so a spare holds memory for
        // reuse and not a live descriptor pool.
        ffxVkFsr3_3_1_5DestroyDescriptorSet(set.get());
        FsrBridgeImpl::KeepSpare(bridge, bridge->spareDescriptorSets, std::move(set));
    });
    bridge->constants.Retire(FsrBridgeImpl::DeviceOf(bridge), completedFrameId);
    // An upload's buffer lives in a resource slot, so retiring the upload means freeing that slot.
    // An upload not yet assigned to a frame stays, whatever id is passed.
    bridge->stagingUploads.Retire(completedFrameId, [bridge](std::unique_ptr<FsrBridgeImpl::StagingUpload>& upload) {
        FsrBridgeImpl::FreeSlot(bridge, upload->index, upload->record);
    });
}

// Works from the description alone and ignores the device, so the size does not come from the
// driver's memory requirements for a real object.
FfxErrorCode GetResourceSizeFromDescription(VkDevice, const FfxCreateResourceDescription* description,
                                            uint64_t* sizeInBytes, uint64_t* alignment) {
    if (description == nullptr || sizeInBytes == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (!FfxVkFsr3_3_1_5Formats::ResourceBytes(description->resourceDescription, sizeInBytes)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The alignment is optional for the caller; 1 places no constraint on it.
    if (alignment != nullptr) {
        *alignment = 1;
    }
    return FFX_OK;
}

uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface*) {
    return kFfxVkFsr3_3_1_5SdkVersion;
}

// Sums over the whole bridge: the context id is ignored, so effects that share a bridge are each
// told the same total. Staged constants live in another table and are not counted.
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* table, uint32_t, FfxApiEffectMemoryUsage* usage) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    uint64_t total = 0;
    bridge->resources.ForEach([&](uint32_t, const FsrBridgeImpl::BridgeResource& record) {
        // Imported images use the caller's memory, so they stay out of the sum.
        if (record.owned) {
            total += record.memory.size;
        }
    });
    usage->totalUsageInBytes = total;
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

// The bridge keeps nothing per context. Each caller gets id 1, and the functions that take a
// context id ignore it.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* table, uint32_t, const void*,
                                                       uint32_t* effectContextId) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || effectContextId == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *effectContextId = 1;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface* table, FfxDeviceCapabilities* capabilities) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || capabilities == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *capabilities = FfxDeviceCapabilities{};
    // These are fixed answers, not queries of the device. Equal minimum and maximum lane counts
    // tell the effects to expect one wave size, and capabilities not set here keep their defaults.
    capabilities->maximumSupportedShaderModel = FFX_SHADER_MODEL_6_2;
    capabilities->waveLaneCountMin = 32;
    capabilities->waveLaneCountMax = 32;
    return FFX_OK;
}

// Frees nothing, because resources are not tied to a context; they last until they are destroyed
// one by one or with the bridge.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface* table, uint32_t) {
    return FsrBridgeImpl::FromTable(table) == nullptr ? FFX_ERROR_INVALID_POINTER : FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                                                 uint32_t, FfxResourceInternal* outResource) {
    return FsrBridgeImpl::CreateResource(table, description, outResource);
}

// Makes no new record: the token must already belong to a slot of this bridge, and the effect gets
// that slot's index. An image from outside has to go through `ffxVkFsr3_3_1_5BridgeImportImage`
// first.
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* table, const FfxApiResource* resource, uint32_t,
                                                   FfxResourceInternal* outResource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || resource == nullptr || outResource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const int32_t index = FsrBridgeImpl::IndexOfToken(bridge, resource->resource);
    FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, index);
    if (record == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (record->imported) {
        // The state given at registration is the one `UnregisterResources` puts back, so when an
        // image is registered twice the later state counts.
        record->restoreState = resource->state;
        std::scoped_lock lock{bridge->mutex};
        auto& registered = bridge->registeredImportedResources;
        // An index is listed once however often it is registered: registering slot 5 twice leaves
        // a single 5, and the image is restored once.
        if (std::find(registered.begin(), registered.end(), index) == registered.end()) {
            registered.push_back(index);
        }
    }
    outResource->internalIndex = index;
    return FFX_OK;
}

FfxApiResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* table, FfxResourceInternal resource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    const FsrBridgeImpl::BridgeResource* record =
        bridge != nullptr ? FsrBridgeImpl::lookup_resource(bridge, resource.internalIndex) : nullptr;
    if (record == nullptr) {
        return {};
    }
    // The record's address is the token handed to the outside, and the token type is a plain
    // `void*`, hence the cast. Callers pass it back and do not write through it.
    return {const_cast<FsrBridgeImpl::BridgeResource*>(record), record->description, record->currentState};
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* table, FfxCommandList commandList, uint32_t) {
    return FsrBridgeImpl::UnregisterResources(table, static_cast<VkCommandBuffer>(commandList));
}

FfxApiResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* table,
                                                                      FfxResourceInternal resource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    const FsrBridgeImpl::BridgeResource* record =
        bridge != nullptr ? FsrBridgeImpl::lookup_resource(bridge, resource.internalIndex) : nullptr;
    // The signature has no room for an error, so a bad table or index yields a default
    // description.
    return record != nullptr ? record->description : FfxApiResourceDescription{};
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* table, FfxResourceInternal resource, uint32_t) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // An index that names no resource is not reported; the call gives OK whenever the table is
    // valid.
    FsrBridgeImpl::FreeSlot(bridge, resource.internalIndex);
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* table, void* data, uint32_t size,
                                                          FfxConstantBuffer* constantBuffer) {
    return FsrBridgeImpl::StageConstants(table, data, size, constantBuffer);
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* table, const FfxShaderBlob* shaderBlob,
                                                 const FfxPipelineDescription* description, uint32_t,
                                                 FfxPipelineState* outPipeline) {
    return FsrBridgeImpl::CreatePipeline(table, shaderBlob, description, outPipeline);
}

// Destroys at once instead of holding the pipeline for a frame, unlike descriptor sets and
// constants, so the GPU must have finished the work that uses it.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* table, FfxPipelineState* pipeline, uint32_t) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || pipeline == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* record = static_cast<FsrBridgeImpl::BridgePipeline*>(pipeline->pipeline);
    if (record != nullptr) {
        ffxVkFsr3_3_1_5DestroyPipeline(&record->pipeline);
        delete record;
    }
    // Clearing the state also clears its record pointer, so destroying the same state again finds
    // null and does nothing.
    std::memset(pipeline, 0, sizeof(*pipeline));
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* table, const FfxGpuJobDescription* job) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Refuses job types beyond the last one known here, so a bad job is reported when it is
    // scheduled and not in the middle of recording.
    if (job->jobType > FFX_GPU_JOB_DISCARD) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{bridge->mutex};
    // The description is copied as it stands, but what it points to is not, so staged constants
    // and the like must last until the job is recorded.
    bridge->jobs.push_back(*job);
    return FFX_OK;
}

// Records the scheduled jobs in the order they came in, into the caller's command buffer;
// submitting it is left to the caller.
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* table, FfxCommandList commandList, uint32_t) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    auto* cmd = static_cast<VkCommandBuffer>(commandList);
    if (bridge == nullptr || cmd == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The jobs are taken out under the lock; this thread's list goes back in their place, so both
    // keep their capacity.
    thread_local std::vector<FfxGpuJobDescription> jobs;
    // Drops the jobs this thread recorded last time; otherwise the swap would queue them again.
    jobs.clear();
    {
        std::scoped_lock lock{bridge->mutex};
        // Recording then runs without the lock, so a job may use the bridge's other tables, and
        // jobs scheduled meanwhile wait for the next call.
        jobs.swap(bridge->jobs);
    }
    for (const FfxGpuJobDescription& job : jobs) {
        const FfxErrorCode result = FsrBridgeImpl::ExecuteJob(bridge, cmd, job);
        // The first failure ends the call. The remaining jobs have already left the queue, so a
        // later call does not record them, while what was recorded before stays in the command
        // buffer.
        if (result != FFX_OK) {
            return result;
        }
    }
    return FFX_OK;
}

} // extern "C"
