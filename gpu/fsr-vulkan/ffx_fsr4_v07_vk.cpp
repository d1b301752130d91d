// The FSR 4 v07 back end (ffx_fsr4_v07_vk.h): the SDK's interface table and the frame calls over one
// context, on the Vulkan core the back ends share (ffx_vk_resources.h).
#include "ffx_fsr4_v07_vk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include <spirv-tools/libspirv.hpp>

#include "ffx_fsr4_v07_vk_internal.h"
#include "ffx_vk_resources.h"
#include "video_core/renderer_vulkan/vk_compat.h"

namespace Fsr4V07::Vk {

// The context as it lies in the caller's scratch memory.
struct FrameLifetime {
    uint64_t frameId;
    uint32_t cbOff;
    VkBool32 inUse;
};

struct VkRes {
    ResKind kind;
    VkBuffer buf;
    VkDeviceMemory mem;
    VkDeviceSize size;
    VkImage img;
    VkImageView view;
    VkFormat fmt;
    uint32_t w;
    uint32_t h;
    VkImageAspectFlags aspect; // of a caller image's barriers: depth for a depth target
    VkDeviceSize allocationSize;
    int external;
    int needsInit;
    uint32_t apiState;
    VkImageLayout layout;
    VkPipelineStageFlags stageMask;
    VkAccessFlags accessMask;
    VkImageLayout restoreLayout;
    VkPipelineStageFlags restoreStageMask;
    VkAccessFlags restoreAccessMask;
    int externalStateKnown;
    int externalTouched;
};

struct ExternalImageState {
    FfxFsr4VkExternalImageState state;
};

struct VkPipe {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout dsLayout;
    PipeKind kind;
    VkBool32 bindingPresent[kBindingCount];
};

struct Job {
    FfxGpuJobDescription desc;
};

struct Staging {
    VkBuffer buf;
    VkDeviceMemory mem;
    uint32_t dstIdx;
    VkDeviceSize size;
    VkDeviceSize allocationSize;
    int submitted;
    uint64_t frameId;
};

struct FfxFsr4VkContext {
    VkDevice dev;
    VkPhysicalDevice phys;
    const VkAllocationCallbacks* alloc;
    VkDescriptorPool pool[kFrameSlots];
    VkSampler linearSampler;
    VkBuffer cbRing;
    VkDeviceMemory cbMem;
    uint8_t* cbMap;
    FrameLifetime frame[kFrameSlots];
    uint32_t recordingFrame;
    VkDeviceSize cbAllocationSize;
    VkRes res[kMaxResources];
    uint32_t resCount;
    ExternalImageState externalImages[kMaxExternalImages];
    uint32_t externalImageCount;
    VkPipe pipe[kMaxPipes];
    Job jobs[kMaxJobs];
    uint32_t jobCount;
    Staging staging[kMaxStaging];
    uint32_t stagingCount;
    FfxFsr4VkShaderBlob blobs[kFfxFsr4VkShaderSlots];
    void* modelInitializer;
    size_t modelInitializerSize;
    void* prePassWeights;
    size_t prePassWeightsSize;
    VkBool32 fp16Supported;
    VkBool32 int8Supported;
    VkBool32 dotProductSupported;
    VkBool32 computeDerivativesSupported;
    VkQueryPool profPool;
    float profPeriodNs;
    uint32_t profCount[kFrameSlots];
    uint32_t profPass[kFrameSlots][32];
    double profMs[32];
    uint32_t profCalls[32];
    uint64_t profFrames;
};

static_assert(sizeof(FfxFsr4VkContext) <= kFfxFsr4VkScratchMemorySize);

namespace {

constexpr uint32_t kSdkVersion = 0x800000;
constexpr uint32_t kShaderModel64 = 100;
constexpr uint32_t kCbAlignment = 256;
constexpr const char* kProfileNames[kFfxFsr4VkShaderSlots] = {
    "pre",     "model 1", "model 2",  "model 3",  "model 4",  "model 5", "model 6", "model 7",
    "model 8", "model 9", "model 10", "model 11", "model 12", "post",    "rcas",    "spd auto exposure"};

FfxFsr4VkContext* Ctx(FfxInterface* iface) {
    return iface != nullptr ? static_cast<FfxFsr4VkContext*>(iface->device) : nullptr;
}

bool FlagSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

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

bool IsUintFormat(VkFormat format) {
    return format == VK_FORMAT_R8_UINT || format == VK_FORMAT_R32_UINT || format == VK_FORMAT_R16G16_UINT;
}

bool IsFullSlot(uint32_t slot) {
    return slot == 0 || slot >= 13;
}

FfxVkResources::Device DeviceOf(const FfxFsr4VkContext* c) {
    return {c->dev, c->phys, c->alloc, nullptr};
}

VkResult mkBuf(FfxFsr4VkContext* c, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags,
               VkBuffer* buf, VkDeviceMemory* mem, VkDeviceSize* allocation_size) {
    FfxVkResources::Buffer made;
    const VkResult result = FfxVkResources::CreateBuffer(DeviceOf(c), size, usage, flags, &made);
    *buf = made.buffer;
    *mem = made.memory.memory;
    if (result == VK_SUCCESS) {
        *allocation_size = made.memory.size;
    }
    return result;
}

void DestroyResObjects(FfxFsr4VkContext* c, VkRes& r) {
    if (r.external == 0) {
        if (r.view != VK_NULL_HANDLE) {
            vkDestroyImageView(c->dev, r.view, c->alloc);
        }
        if (r.img != VK_NULL_HANDLE) {
            vkDestroyImage(c->dev, r.img, c->alloc);
        }
        if (r.buf != VK_NULL_HANDLE) {
            vkDestroyBuffer(c->dev, r.buf, c->alloc);
        }
        if (r.mem != VK_NULL_HANDLE) {
            vkFreeMemory(c->dev, r.mem, c->alloc);
        }
    }
    r = VkRes{};
}

void DestroyStaging(FfxFsr4VkContext* c, Staging& s) {
    if (s.buf != VK_NULL_HANDLE) {
        vkDestroyBuffer(c->dev, s.buf, c->alloc);
    }
    if (s.mem != VK_NULL_HANDLE) {
        vkFreeMemory(c->dev, s.mem, c->alloc);
    }
    s = Staging{};
}

void DestroyPipes(FfxFsr4VkContext* c) {
    for (VkPipe& p : c->pipe) {
        FfxVkResources::ComputePipeline made{.set_layout = p.dsLayout, .layout = p.layout, .pipeline = p.pipeline};
        FfxVkResources::Destroy(DeviceOf(c), made);
        p = VkPipe{};
    }
}

void DestroyAllResources(FfxFsr4VkContext* c) {
    for (uint32_t i = 0; i < c->resCount; ++i) {
        DestroyResObjects(c, c->res[i]);
    }
    c->resCount = 0;
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        DestroyStaging(c, c->staging[i]);
    }
    c->stagingCount = 0;
}

bool ValidSpirv(const FfxFsr4VkShaderBlob& blob) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    tools.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
    return tools.Validate(blob.spirv, blob.sizeBytes / 4);
}

bool HasDeviceExtension(VkPhysicalDevice phys, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::unique_ptr<VkExtensionProperties[]> list{new (std::nothrow) VkExtensionProperties[count]};
    if (!list || vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, list.get()) != VK_SUCCESS) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(list[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Step 2 of creation: the features the model's passes are compiled for.
VkResult CheckFeatures(FfxFsr4VkContext* c) {
    const bool derivatives_extension = HasDeviceExtension(c->phys, Vulkan::Compat::KHR_COMPUTE_SHADER_DERIVATIVES);
    Vulkan::Compat::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{};
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features12;
    features12.pNext = &features13;
    if (derivatives_extension) {
        features13.pNext = &derivatives;
    }
    vkGetPhysicalDeviceFeatures2(c->phys, &features);
    c->fp16Supported = features12.shaderFloat16;
    c->int8Supported = features12.shaderInt8;
    c->dotProductSupported = features13.shaderIntegerDotProduct;
    c->computeDerivativesSupported = derivatives_extension && derivatives.computeDerivativeGroupLinear;
    const bool all = c->fp16Supported && c->int8Supported && c->dotProductSupported &&
                     c->computeDerivativesSupported && features.features.shaderInt16 &&
                     features.features.shaderStorageImageExtendedFormats &&
                     features.features.shaderStorageImageWriteWithoutFormat;
    return all ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT;
}

VkResult CheckFormats(VkPhysicalDevice phys) {
    constexpr VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties properties{};
        vkGetPhysicalDeviceFormatProperties(phys, format, &properties);
        if ((properties.optimalTilingFeatures & needed) != needed) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
    }
    return VK_SUCCESS;
}

void* CopyBytes(const void* data, size_t size) {
    void* copy = std::malloc(size);
    if (copy != nullptr) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

// Steps 4 to 9 of creation; the caller undoes what was made on failure.
VkResult CreateObjects(FfxFsr4VkContext* c, const FfxFsr4VkCreateInfo* info) {
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        const FfxFsr4VkShaderBlob& blob = info->shaders[slot];
        if (blob.spirv == nullptr && blob.sizeBytes == 0) {
            continue;
        }
        if (blob.spirv == nullptr || blob.sizeBytes == 0 || blob.sizeBytes % 4 != 0) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        void* words = CopyBytes(blob.spirv, blob.sizeBytes);
        if (words == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c->blobs[slot] = {static_cast<const uint32_t*>(words), blob.sizeBytes, blob.entryPoint};
        const VkResult result = reflectShaderLayout(&c->blobs[slot], slot, nullptr);
        if (result != VK_SUCCESS) {
            return result;
        }
        // The passes come from files prepared outside the program: no pipeline from an invalid module.
        if (!ValidSpirv(c->blobs[slot])) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
    }
    if ((info->modelInitializer == nullptr) != (info->modelInitializerSize == 0) ||
        (info->prePassWeights == nullptr) != (info->prePassWeightsSize == 0)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (info->modelInitializer != nullptr) {
        c->modelInitializer = CopyBytes(info->modelInitializer, info->modelInitializerSize);
        if (c->modelInitializer == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c->modelInitializerSize = info->modelInitializerSize;
    }
    if (info->prePassWeights != nullptr) {
        c->prePassWeights = CopyBytes(info->prePassWeights, info->prePassWeightsSize);
        if (c->prePassWeights == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c->prePassWeightsSize = info->prePassWeightsSize;
    }
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 1000.0f;
    VkResult result = vkCreateSampler(c->dev, &sampler, c->alloc, &c->linearSampler);
    if (result != VK_SUCCESS) {
        return result;
    }
    if (FlagSet("KQ_FSR4_PROFILE")) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(c->phys, &properties);
        c->profPeriodNs = properties.limits.timestampPeriod;
        VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        query.queryType = VK_QUERY_TYPE_TIMESTAMP;
        query.queryCount = kQueriesPerSlot * kFrameSlots;
        if (vkCreateQueryPool(c->dev, &query, c->alloc, &c->profPool) != VK_SUCCESS) {
            c->profPool = VK_NULL_HANDLE;
        }
    }
    result = mkBuf(c, kRingSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &c->cbRing, &c->cbMem,
                   &c->cbAllocationSize);
    if (result != VK_SUCCESS) {
        return result;
    }
    void* map = nullptr;
    result = vkMapMemory(c->dev, c->cbMem, 0, VK_WHOLE_SIZE, 0, &map);
    if (result != VK_SUCCESS) {
        return result;
    }
    c->cbMap = static_cast<uint8_t*>(map);
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 64;
    pool.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    pool.pPoolSizes = sizes;
    for (VkDescriptorPool& p : c->pool) {
        result = vkCreateDescriptorPool(c->dev, &pool, c->alloc, &p);
        if (result != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            return result;
        }
    }
    return VK_SUCCESS;
}

// ---- The table's callbacks ----

uint32_t cbGetSDKVersion(FfxInterface*) {
    return kSdkVersion;
}

FfxErrorCode cbGetEffectGpuMemUsage(FfxInterface* iface, uint32_t, FfxEffectMemoryUsage* usage) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    uint64_t total = c->cbAllocationSize;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        if (c->res[i].external == 0) {
            total += c->res[i].allocationSize;
        }
    }
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        total += c->staging[i].allocationSize;
    }
    usage->totalUsageInBytes = total;
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

void printPipelineStats(FfxFsr4VkContext* c, uint32_t slot, PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    VkPipelineExecutableInfoKHR executable{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
    executable.pipeline = c->pipe[slot].pipeline;
    executable.executableIndex = 0;
    VkPipelineExecutableStatisticKHR stats[32];
    uint32_t count = 32;
    for (VkPipelineExecutableStatisticKHR& s : stats) {
        s = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR};
    }
    const VkResult result = get_stats(c->dev, &executable, &count, stats);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        return;
    }
    std::printf("FSR 4 pass %u:", slot);
    for (uint32_t i = 0; i < count; ++i) {
        if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", stats[i].name, static_cast<unsigned>(stats[i].value.b32));
        } else if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", stats[i].name, static_cast<unsigned long long>(stats[i].value.u64));
        }
    }
    std::printf("\n");
}

VkResult BuildPipe(FfxFsr4VkContext* c, uint32_t slot, PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    ShaderLayout layout{};
    VkResult result = reflectShaderLayout(&c->blobs[slot], slot, &layout);
    if (result != VK_SUCCESS) {
        return result;
    }
    if (layout.count == 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    std::sort(layout.bindings, layout.bindings + layout.count,
              [](const VkDescriptorSetLayoutBinding& a, const VkDescriptorSetLayoutBinding& b) {
                  return a.binding < b.binding;
              });
    for (uint32_t i = 0; i < layout.count; ++i) {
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
        printPipelineStats(c, slot, get_stats);
    }
    return VK_SUCCESS;
}

FfxErrorCode cbCreateBackendCtx(FfxInterface* iface, uint32_t effect, const FfxEffectBindlessConfig*,
                                uint32_t* effectContextId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || effectContextId == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (effect != FFX_EFFECT_FSR4UPSCALER) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    for (const FfxFsr4VkShaderBlob& blob : c->blobs) {
        if (blob.spirv == nullptr) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    // Statistics need VK_KHR_pipeline_executable_properties enabled on the device: its entry point
    // resolves only then.
    PFN_vkGetPipelineExecutableStatisticsKHR get_stats = nullptr;
    if (FlagSet("KQ_FSR4_STATS")) {
        get_stats = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
            vkGetDeviceProcAddr(c->dev, "vkGetPipelineExecutableStatisticsKHR"));
    }
    DestroyPipes(c);
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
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
    caps->int8Supported = c->int8Supported != 0 && c->dotProductSupported != 0;
    return FFX_OK;
}

void ResetSlotPool(FfxFsr4VkContext* c, uint32_t slot, VkResult* result) {
    if (c->pool[slot] != VK_NULL_HANDLE && vkResetDescriptorPool(c->dev, c->pool[slot], 0) != VK_SUCCESS) {
        *result = VK_ERROR_DEVICE_LOST;
    }
}

FfxErrorCode cbDestroyBackendCtx(FfxInterface* iface, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    vkDeviceWaitIdle(c->dev);
    DestroyPipes(c);
    c->jobCount = 0;
    DestroyAllResources(c);
    VkResult ignored = VK_SUCCESS;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        ResetSlotPool(c, slot, &ignored);
        c->frame[slot] = FrameLifetime{};
    }
    c->recordingFrame = kNoFrame;
    return FFX_OK;
}

FfxErrorCode cbCreateRes(FfxInterface* iface, const FfxCreateResourceDescription* desc, uint32_t,
                         FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || desc == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (c->resCount >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    VkRes r{};
    if (desc->type == FFX_RESOURCE_TYPE_TEXTURE1D || desc->type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const VkFormat format = FormatOf(desc->format);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == FFX_RESOURCE_TYPE_TEXTURE2D && desc->height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {desc->width, std::max(desc->height, 1u), 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_STORAGE_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        r.kind = RES_IMAGE;
        r.fmt = format;
        r.w = info.extent.width;
        r.h = info.extent.height;
        bool ok = vkCreateImage(c->dev, &info, c->alloc, &r.img) == VK_SUCCESS;
        if (ok) {
            VkMemoryRequirements requirements{};
            vkGetImageMemoryRequirements(c->dev, r.img, &requirements);
            FfxVkResources::Memory memory;
            ok = FfxVkResources::Allocate(DeviceOf(c), requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &memory) ==
                 VK_SUCCESS;
            r.mem = memory.memory;
            ok = ok && vkBindImageMemory(c->dev, r.img, r.mem, 0) == VK_SUCCESS;
            r.allocationSize = requirements.size;
        }
        if (ok) {
            VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view.image = r.img;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            ok = vkCreateImageView(c->dev, &view, c->alloc, &r.view) == VK_SUCCESS;
        }
        if (!ok) {
            DestroyResObjects(c, r);
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        r.needsInit = 1;
        r.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    } else if (desc->type == FFX_RESOURCE_TYPE_BUFFER) {
        if (desc->initData != nullptr && desc->initDataSize == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        const bool upload = desc->initData != nullptr;
        if (upload && c->stagingCount >= kMaxStaging) {
            return FFX_ERROR_OUT_OF_RANGE;
        }
        const VkDeviceSize size = desc->initDataSize != 0 ? desc->initDataSize
                                  : desc->width != 0      ? VkDeviceSize{4} * desc->width
                                                          : 4;
        r.kind = RES_BUFFER;
        r.size = size;
        if (mkBuf(c, size,
                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                      VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                  VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &r.buf, &r.mem, &r.allocationSize) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        if (upload) {
            Staging s{};
            s.size = desc->initDataSize;
            void* map = nullptr;
            bool ok = mkBuf(c, s.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &s.buf, &s.mem,
                            &s.allocationSize) == VK_SUCCESS;
            ok = ok && vkMapMemory(c->dev, s.mem, 0, VK_WHOLE_SIZE, 0, &map) == VK_SUCCESS;
            if (!ok) {
                DestroyStaging(c, s);
                DestroyResObjects(c, r);
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            std::memcpy(map, desc->initData, desc->initDataSize);
            vkUnmapMemory(c->dev, s.mem);
            s.dstIdx = c->resCount;
            c->staging[c->stagingCount++] = s;
        }
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    r.apiState = desc->state;
    c->res[c->resCount] = r;
    out->internalIndex = c->resCount++;
    return FFX_OK;
}

const ExternalImageState* FindExternal(const FfxFsr4VkContext* c, VkImageView view) {
    for (uint32_t i = 0; i < c->externalImageCount; ++i) {
        if (c->externalImages[i].state.view == view) {
            return &c->externalImages[i];
        }
    }
    return nullptr;
}

FfxErrorCode cbRegisterRes(FfxInterface* iface, const FfxApiResource* resource, uint32_t, FfxResourceInternal* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (resource == nullptr || resource->resource == nullptr) {
        out->internalIndex = kNoResource;
        return FFX_OK;
    }
    if (c->resCount >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const FfxApiResourceDescription& d = resource->description;
    VkRes r{};
    r.external = 1;
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        if (d.width == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        r.kind = RES_BUFFER;
        r.buf = reinterpret_cast<VkBuffer>(resource->resource);
        r.size = d.width;
    } else if (d.type == FFX_RESOURCE_TYPE_TEXTURE1D || d.type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const ExternalImageState* declared = FindExternal(c, reinterpret_cast<VkImageView>(resource->resource));
        const VkFormat format = FormatOf(d.format);
        if (declared == nullptr || format == VK_FORMAT_UNDEFINED || d.width == 0 ||
            (d.type == FFX_RESOURCE_TYPE_TEXTURE2D && d.height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const FfxFsr4VkExternalImageState& s = declared->state;
        r.kind = RES_IMAGE;
        r.img = s.image;
        r.view = s.view;
        r.fmt = format;
        r.aspect = (d.usage & FFX_API_RESOURCE_USAGE_DEPTHTARGET) != 0 ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                                                         : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
        r.w = d.width;
        r.h = std::max(d.height, 1u);
        r.layout = s.layout;
        r.stageMask = s.stageMask;
        r.accessMask = s.accessMask;
        r.restoreLayout = s.restoreLayout;
        r.restoreStageMask = s.restoreStageMask;
        r.restoreAccessMask = s.restoreAccessMask;
        r.externalStateKnown = 1;
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    r.apiState = resource->state;
    c->res[c->resCount] = r;
    out->internalIndex = c->resCount++;
    return FFX_OK;
}

const VkRes* Entry(const FfxFsr4VkContext* c, uint32_t index) {
    return c != nullptr && index < c->resCount ? &c->res[index] : nullptr;
}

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
    out.resource = r->kind == RES_IMAGE ? static_cast<void*>(r->view) : static_cast<void*>(r->buf);
    out.description = Describe(*r);
    out.state = r->apiState;
    return out;
}

FfxApiResourceDescription cbGetResDesc(FfxInterface* iface, FfxResourceInternal resource) {
    const VkRes* r = Entry(Ctx(iface), resource.internalIndex);
    return r != nullptr ? Describe(*r) : FfxApiResourceDescription{};
}

void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                  VkAccessFlags src_access, VkAccessFlags dst_access, VkImageLayout from, VkImageLayout to,
                  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    FfxVkResources::ImageBarrier({}, cmd, image, {aspect, 0, 1, 0, 1}, {src_stage, src_access}, {dst_stage, dst_access},
                                 from, to);
}

void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                   VkAccessFlags src_access, VkAccessFlags dst_access) {
    FfxVkResources::MemoryBarrier({}, cmd, {src_stage, src_access}, {dst_stage, dst_access});
}

using FfxVkResources::kShaderReadWrite;

FfxErrorCode cbUnregisterRes(FfxInterface* iface, FfxCommandList commandList, uint32_t) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    VkCommandBuffer cmd = static_cast<VkCommandBuffer>(commandList);
    uint32_t remap[kMaxResources];
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        VkRes& r = c->res[i];
        if (r.external == 0) {
            remap[i] = kept;
            c->res[kept++] = r;
            continue;
        }
        remap[i] = kNoResource;
        if (r.kind == RES_IMAGE && r.externalTouched != 0 && cmd != VK_NULL_HANDLE) {
            ImageBarrier(cmd, r.img, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, r.restoreStageMask, kShaderReadWrite,
                         r.restoreAccessMask, VK_IMAGE_LAYOUT_GENERAL, r.restoreLayout, r.aspect);
        }
    }
    for (uint32_t i = kept; i < c->resCount; ++i) {
        c->res[i] = VkRes{};
    }
    c->resCount = kept;
    uint32_t jobs = 0;
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        Job& job = c->jobs[i];
        if (job.desc.jobType != FFX_GPU_JOB_CLEAR_FLOAT) {
            continue;
        }
        const uint32_t target = job.desc.clearJobDescriptor.target.internalIndex;
        if (target >= kMaxResources || remap[target] == kNoResource) {
            continue;
        }
        job.desc.clearJobDescriptor.target.internalIndex = remap[target];
        if (jobs != i) {
            c->jobs[jobs] = job;
        }
        ++jobs;
    }
    c->jobCount = jobs;
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        if (c->staging[i].dstIdx < kMaxResources) {
            c->staging[i].dstIdx = remap[c->staging[i].dstIdx];
        }
    }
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
    if (resource.internalIndex >= c->resCount || c->res[resource.internalIndex].external != 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    DestroyResObjects(c, c->res[resource.internalIndex]);
    return FFX_OK;
}

FfxErrorCode cbMapRes(FfxInterface* iface, FfxResourceInternal resource, void** data) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || data == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const VkRes* r = Entry(c, resource.internalIndex);
    if (r == nullptr || r->kind != RES_BUFFER || r->mem == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return vkMapMemory(c->dev, r->mem, 0, VK_WHOLE_SIZE, 0, data) == VK_SUCCESS ? FFX_OK : FFX_ERROR_BACKEND_API_ERROR;
}

FfxErrorCode cbUnmapRes(FfxInterface* iface, FfxResourceInternal resource) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const VkRes* r = Entry(c, resource.internalIndex);
    if (r == nullptr || r->kind != RES_BUFFER || r->mem == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    vkUnmapMemory(c->dev, r->mem);
    return FFX_OK;
}

FfxErrorCode cbStageCbuf(FfxInterface* iface, void* data, uint32_t size, FfxConstantBuffer* out) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr || data == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (c->recordingFrame >= kFrameSlots) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (size == 0 || size > kRegionSize) {
        return FFX_ERROR_INVALID_SIZE;
    }
    FrameLifetime& frame = c->frame[c->recordingFrame];
    const uint32_t offset = (frame.cbOff + kCbAlignment - 1) & ~(kCbAlignment - 1);
    if (offset > kRegionSize || kRegionSize - offset < size) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const uint32_t absolute = c->recordingFrame * kRegionSize + offset;
    std::memcpy(c->cbMap + absolute, data, size);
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
    out->pipeline = slot + 1;
    const VkBool32* present = c->pipe[slot].bindingPresent;
    if (c->pipe[slot].kind == PIPE_MODEL) {
        out->srvBufferCount = (present[0] ? 1 : 0) + (present[1] ? 1 : 0);
        out->uavBufferCount = (present[2] ? 1 : 0) + (present[3] ? 1 : 0);
    } else {
        for (uint32_t b = 0; b <= 20; ++b) {
            out->srvTextureCount = present[b] ? b + 1 : out->srvTextureCount;
        }
        for (uint32_t b = 21; b <= 33; ++b) {
            if (present[b] && ContractType(slot, b) == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                out->uavTextureCount = b - 21 + 1;
            }
        }
        out->uavBufferCount = present[32] && slot != 14 ? 1 : 0;
        out->uavBufferBindings[0].slotIndex = 11;
        out->constCount = present[34] ? 2 : (present[43] ? 1 : 0);
    }
    return FFX_OK;
}

FfxErrorCode cbDestroyPipeline(FfxInterface*, FfxPipelineState* pipeline, uint32_t) {
    if (pipeline != nullptr) {
        pipeline->pipeline = 0;
    }
    return FFX_OK;
}

bool IsBufferEntry(const FfxFsr4VkContext* c, uint32_t index) {
    const VkRes* r = Entry(c, index);
    return r != nullptr && r->kind == RES_BUFFER && r->buf != VK_NULL_HANDLE;
}

FfxErrorCode cbScheduleJob(FfxInterface* iface, const FfxGpuJobDescription* job) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    switch (job->jobType) {
    case FFX_GPU_JOB_COMPUTE: {
        const FfxComputeJobDescription& compute = job->computeJobDescriptor;
        const uintptr_t handle = compute.pipeline.pipeline;
        if (handle < 1 || handle > kFfxFsr4VkShaderSlots || c->blobs[handle - 1].spirv == nullptr ||
            c->pipe[handle - 1].pipeline == VK_NULL_HANDLE || compute.dimensions[0] == 0 ||
            compute.dimensions[1] == 0 || compute.dimensions[2] == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_COPY: {
        const FfxCopyJobDescription& copy = job->copyJobDescriptor;
        if (!IsBufferEntry(c, copy.src.internalIndex) || !IsBufferEntry(c, copy.dst.internalIndex) ||
            copy.size == 0 || uint64_t{copy.srcOffset} + copy.size > c->res[copy.src.internalIndex].size ||
            uint64_t{copy.dstOffset} + copy.size > c->res[copy.dst.internalIndex].size) {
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
    if (c->jobCount >= kMaxJobs) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    std::memcpy(&c->jobs[c->jobCount++].desc, job, sizeof(*job));
    return FFX_OK;
}

// One job's descriptor writes.
using DsWrites = FfxVkResources::DescriptorWrites<kBindingCount>;

// The image at `index` for a full pipeline's binding; caller images need the FFX state `state_bit`.
const VkRes* ImageForBinding(const FfxFsr4VkContext* c, uint32_t index, uint32_t state_bit) {
    const VkRes* r = Entry(c, index);
    if (r == nullptr || r->kind != RES_IMAGE || r->view == VK_NULL_HANDLE) {
        return nullptr;
    }
    if (r->external != 0 && (r->apiState & state_bit) == 0) {
        return nullptr;
    }
    return r;
}

FfxErrorCode writeFullDs(FfxFsr4VkContext* c, uint32_t slot, const FfxComputeJobDescription& job,
                         VkDescriptorSet set, DsWrites& w) {
    const VkPipe& pipe = c->pipe[slot];
    const FfxPipelineState& state = job.pipeline;
    if (state.srvTextureCount > 21 || state.uavTextureCount > 13 || state.uavBufferCount > 1 ||
        state.srvBufferCount != 0 || state.constCount > 2) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    for (uint32_t i = 0; i < state.srvTextureCount; ++i) {
        const uint32_t index = job.srvTextures[i].resource.internalIndex;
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
        if (!IsBufferEntry(c, index) || state.uavBufferBindings[0].slotIndex != 11) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (pipe.bindingPresent[32] && ContractType(slot, 32) == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            w.Buffer(set, 32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, c->res[index].buf, 0, VK_WHOLE_SIZE);
        }
    }
    const uint32_t cb_bindings[2] = {43, 34};
    for (uint32_t i = 0; i < state.constCount; ++i) {
        const FfxConstantBuffer& cb = job.cbs[i];
        if (cb.handle > kRingSize || cb.width == 0 || cb.handle + cb.width > kRingSize) {
            return FFX_ERROR_INVALID_SIZE;
        }
        if (pipe.bindingPresent[cb_bindings[i]]) {
            w.Buffer(set, cb_bindings[i], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, c->cbRing, cb.handle, cb.width);
        }
    }
    for (uint32_t b = 0; b < kBindingCount; ++b) {
        if (b != 35 && pipe.bindingPresent[b] && !w.Written(b)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    return w.Count() != 0 ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

FfxErrorCode writeModelDs(FfxFsr4VkContext* c, uint32_t slot, const FfxComputeJobDescription& job,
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
        w.Buffer(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, c->res[sources[b]].buf, 0, VK_WHOLE_SIZE);
    }
    return w.Count() != 0 ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

FfxErrorCode RecordCompute(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint32_t frame_slot,
                           const FfxComputeJobDescription& job) {
    const uint32_t slot = static_cast<uint32_t>(job.pipeline.pipeline - 1);
    const VkPipe& pipe = c->pipe[slot];
    if (pipe.pipeline == VK_NULL_HANDLE || pipe.layout == VK_NULL_HANDLE || pipe.dsLayout == VK_NULL_HANDLE) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = c->pool[frame_slot];
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &pipe.dsLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(c->dev, &allocate, &set) != VK_SUCCESS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    DsWrites writes;
    const FfxErrorCode written = pipe.kind == PIPE_FULL ? writeFullDs(c, slot, job, set, writes)
                                                        : writeModelDs(c, slot, job, set, writes);
    if (written != FFX_OK) {
        vkFreeDescriptorSets(c->dev, c->pool[frame_slot], 1, &set);
        return written;
    }
    writes.Update(c->dev);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    if (c->profPool != VK_NULL_HANDLE && c->profCount[frame_slot] < 32) {
        uint32_t& n = c->profCount[frame_slot];
        c->profPass[frame_slot][n] = slot;
        ++n;
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, c->profPool, frame_slot * kQueriesPerSlot + n);
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_ACCESS_SHADER_WRITE_BIT, kShaderReadWrite);
    return FFX_OK;
}

// Transfers (fills, copies) are made visible to the passes and transfers that follow.
void AfterTransfer(VkCommandBuffer cmd) {
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  kShaderReadWrite | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

FfxErrorCode RecordClear(FfxFsr4VkContext* c, VkCommandBuffer cmd, const FfxClearFloatJobDescription& clear) {
    const VkRes* r = Entry(c, clear.target.internalIndex);
    if (r == nullptr || r->kind == RES_NONE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (r->kind == RES_BUFFER) {
        // Buffers are zeroed whatever the colour: a fill has one 32-bit pattern.
        vkCmdFillBuffer(cmd, r->buf, 0, VK_WHOLE_SIZE, 0);
        AfterTransfer(cmd);
        return FFX_OK;
    }
    ImageBarrier(cmd, r->img, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, kShaderReadWrite,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue color{};
    for (int i = 0; i < 4; ++i) {
        if (IsUintFormat(r->fmt)) {
            color.uint32[i] = clear.color[i] > 0.0f ? static_cast<uint32_t>(clear.color[i]) : 0;
        } else {
            color.float32[i] = clear.color[i];
        }
    }
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, r->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    ImageBarrier(cmd, r->img, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT, kShaderReadWrite, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_GENERAL);
    return FFX_OK;
}

FfxErrorCode RecordJobs(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint32_t slot) {
    bool uploaded = false;
    for (uint32_t i = 0; i < c->stagingCount; ++i) {
        Staging& s = c->staging[i];
        if (s.submitted != 0) {
            continue;
        }
        if (!IsBufferEntry(c, s.dstIdx)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const VkBufferCopy region{0, 0, std::min(s.size, c->res[s.dstIdx].size)};
        vkCmdCopyBuffer(cmd, s.buf, c->res[s.dstIdx].buf, 1, &region);
        s.submitted = 1;
        s.frameId = c->frame[slot].frameId;
        uploaded = true;
    }
    if (uploaded) {
        AfterTransfer(cmd);
    }
    for (uint32_t i = 0; i < c->resCount; ++i) {
        VkRes& r = c->res[i];
        if (r.kind == RES_IMAGE && r.needsInit != 0) {
            ImageBarrier(cmd, r.img, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                         kShaderReadWrite, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
            r.needsInit = 0;
            r.layout = VK_IMAGE_LAYOUT_GENERAL;
        }
    }
    for (uint32_t i = 0; i < c->resCount; ++i) {
        VkRes& r = c->res[i];
        if (r.kind != RES_IMAGE || r.external == 0 || r.externalStateKnown == 0) {
            continue;
        }
        const bool undefined = r.layout == VK_IMAGE_LAYOUT_UNDEFINED;
        ImageBarrier(cmd, r.img, undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT} : r.stageMask,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, undefined ? 0 : r.accessMask, kShaderReadWrite, r.layout,
                     VK_IMAGE_LAYOUT_GENERAL, r.aspect);
        r.layout = VK_IMAGE_LAYOUT_GENERAL;
        r.stageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        r.accessMask = kShaderReadWrite;
        r.externalTouched = 1;
    }
    c->profCount[slot] = 0;
    if (c->profPool != VK_NULL_HANDLE) {
        vkCmdResetQueryPool(cmd, c->profPool, slot * kQueriesPerSlot, kQueriesPerSlot);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c->profPool, slot * kQueriesPerSlot);
    }
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        const FfxGpuJobDescription& job = c->jobs[i].desc;
        FfxErrorCode result = FFX_OK;
        switch (job.jobType) {
        case FFX_GPU_JOB_COMPUTE:
            result = RecordCompute(c, cmd, slot, job.computeJobDescriptor);
            break;
        case FFX_GPU_JOB_COPY: {
            const FfxCopyJobDescription& copy = job.copyJobDescriptor;
            if (!IsBufferEntry(c, copy.src.internalIndex) || !IsBufferEntry(c, copy.dst.internalIndex)) {
                result = FFX_ERROR_INVALID_ARGUMENT;
                break;
            }
            const VkBufferCopy region{copy.srcOffset, copy.dstOffset, copy.size};
            vkCmdCopyBuffer(cmd, c->res[copy.src.internalIndex].buf, c->res[copy.dst.internalIndex].buf, 1, &region);
            AfterTransfer(cmd);
            break;
        }
        case FFX_GPU_JOB_CLEAR_FLOAT:
            result = RecordClear(c, cmd, job.clearJobDescriptor);
            break;
        default:
            result = FFX_ERROR_INVALID_ENUM;
            break;
        }
        if (result != FFX_OK) {
            return result;
        }
    }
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
    c->jobCount = 0;
    c->recordingFrame = kNoFrame;
    return result;
}

FfxErrorCode cbSwapChain(const void*) {
    return FFX_OK;
}

void cbRegCbAlloc(FfxInterface*, void*) {}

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
    iface->device = c;
}

// Adds a retired slot's pass timings; prints the averages every 300 frames.
void CollectProfile(FfxFsr4VkContext* c, uint32_t slot) {
    const uint32_t count = c->profCount[slot];
    c->profCount[slot] = 0;
    if (c->profPool == VK_NULL_HANDLE || count == 0) {
        return;
    }
    uint64_t stamps[kQueriesPerSlot];
    if (vkGetQueryPoolResults(c->dev, c->profPool, slot * kQueriesPerSlot, count + 1, sizeof(stamps), stamps,
                              sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pass = c->profPass[slot][i];
        c->profMs[pass] += static_cast<double>(stamps[i + 1] - stamps[i]) * c->profPeriodNs * 1e-6;
        ++c->profCalls[pass];
    }
    if (++c->profFrames % 300 != 0) {
        return;
    }
    double total = 0.0;
    for (double ms : c->profMs) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300.0, 300ull);
    for (uint32_t pass = 0; pass < 32; ++pass) {
        if (c->profCalls[pass] != 0) {
            std::printf("  %6.3f ms/frame  %s\n", c->profMs[pass] / 300.0,
                        pass < kFfxFsr4VkShaderSlots ? kProfileNames[pass] : "?");
        }
        c->profMs[pass] = 0.0;
        c->profCalls[pass] = 0;
    }
    std::fflush(stdout);
}

} // namespace

bool ProbeContext(const FfxInterface* iface, Probe* probe) {
    const FfxFsr4VkContext* c = iface != nullptr ? static_cast<const FfxFsr4VkContext*>(iface->device) : nullptr;
    if (c == nullptr) {
        return false;
    }
    *probe = Probe{};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        const VkPipe& pipe = c->pipe[slot];
        Probe::Pipe& out = probe->pipes[slot];
        out = {pipe.pipeline, pipe.layout, pipe.dsLayout, pipe.kind, {}};
        std::copy(std::begin(pipe.bindingPresent), std::end(pipe.bindingPresent), out.bindingPresent);
    }
    probe->recordingSlot = c->recordingFrame;
    for (const FrameLifetime& frame : c->frame) {
        probe->framesInUse += frame.inUse != 0 ? 1 : 0;
    }
    probe->scheduledJobs = c->jobCount;
    probe->stagingBuffers = c->stagingCount;
    probe->externalImages = c->externalImageCount;
    for (uint32_t i = 0; i < c->externalImageCount; ++i) {
        probe->externalLayouts[i] = c->externalImages[i].state.layout;
    }
    probe->profiling = c->profPool != VK_NULL_HANDLE;
    probe->profiledFrames = c->profFrames;
    probe->constants = c->cbMap;
    return true;
}

void* WeightsOnlyContext(void* scratch, const void* initializer, size_t initializerSize, const void* weights,
                         size_t weightsSize) {
    std::memset(scratch, 0, sizeof(FfxFsr4VkContext));
    auto* c = new (scratch) FfxFsr4VkContext;
    c->modelInitializer = const_cast<void*>(initializer);
    c->modelInitializerSize = initializerSize;
    c->prePassWeights = const_cast<void*>(weights);
    c->prePassWeightsSize = weightsSize;
    return c;
}

} // namespace Fsr4V07::Vk

using namespace Fsr4V07::Vk;

extern "C" {

size_t ffxFsr4VkGetScratchMemorySize() {
    return kFfxFsr4VkScratchMemorySize;
}

VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* info, Fsr4V07::FfxInterface* iface) {
    if (info == nullptr || iface == nullptr || info->scratchBuffer == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *iface = Fsr4V07::FfxInterface{};
    if (info->scratchBufferSize < kFfxFsr4VkScratchMemorySize || info->device == VK_NULL_HANDLE ||
        info->physicalDevice == VK_NULL_HANDLE ||
        reinterpret_cast<uintptr_t>(info->scratchBuffer) % alignof(FfxFsr4VkContext) != 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(info->scratchBuffer, 0, kFfxFsr4VkScratchMemorySize);
    auto* c = new (info->scratchBuffer) FfxFsr4VkContext;
    c->dev = info->device;
    c->phys = info->physicalDevice;
    c->alloc = info->allocator;
    c->recordingFrame = kNoFrame;
    VkResult result = CheckFeatures(c);
    if (result == VK_SUCCESS) {
        result = CheckFormats(c->phys);
    }
    if (result != VK_SUCCESS) {
        return result;
    }
    result = CreateObjects(c, info);
    if (result != VK_SUCCESS) {
        ffxFsr4VkDestroyContext(c);
        *iface = Fsr4V07::FfxInterface{};
        return result;
    }
    FillTable(c, info, iface);
    return VK_SUCCESS;
}

void ffxFsr4VkDestroyContext(void* context) {
    auto* c = static_cast<FfxFsr4VkContext*>(context);
    if (c == nullptr) {
        return;
    }
    c->jobCount = 0;
    DestroyPipes(c);
    for (FfxFsr4VkShaderBlob& blob : c->blobs) {
        std::free(const_cast<uint32_t*>(blob.spirv));
        blob = FfxFsr4VkShaderBlob{};
    }
    std::free(c->modelInitializer);
    std::free(c->prePassWeights);
    c->modelInitializer = nullptr;
    c->prePassWeights = nullptr;
    c->modelInitializerSize = 0;
    c->prePassWeightsSize = 0;
    DestroyAllResources(c);
    if (c->cbMap != nullptr) {
        vkUnmapMemory(c->dev, c->cbMem);
        c->cbMap = nullptr;
    }
    if (c->cbRing != VK_NULL_HANDLE) {
        vkDestroyBuffer(c->dev, c->cbRing, c->alloc);
    }
    if (c->cbMem != VK_NULL_HANDLE) {
        vkFreeMemory(c->dev, c->cbMem, c->alloc);
    }
    c->cbRing = VK_NULL_HANDLE;
    c->cbMem = VK_NULL_HANDLE;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        if (c->pool[slot] != VK_NULL_HANDLE) {
            vkDestroyDescriptorPool(c->dev, c->pool[slot], c->alloc);
        }
        c->pool[slot] = VK_NULL_HANDLE;
        c->frame[slot] = FrameLifetime{};
    }
    c->recordingFrame = kNoFrame;
    if (c->profPool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(c->dev, c->profPool, c->alloc);
        c->profPool = VK_NULL_HANDLE;
    }
    if (c->linearSampler != VK_NULL_HANDLE) {
        vkDestroySampler(c->dev, c->linearSampler, c->alloc);
        c->linearSampler = VK_NULL_HANDLE;
    }
}

VkResult ffxFsr4VkBeginFrame(Fsr4V07::FfxInterface* iface, uint64_t frameId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame != kNoFrame) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        if (c->frame[slot].inUse != 0) {
            continue;
        }
        VkResult result = VK_SUCCESS;
        ResetSlotPool(c, slot, &result);
        if (result != VK_SUCCESS) {
            return result;
        }
        c->frame[slot] = {frameId, 0, VK_TRUE};
        c->profCount[slot] = 0;
        c->recordingFrame = slot;
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

VkResult ffxFsr4VkRetireFrame(Fsr4V07::FfxInterface* iface, uint64_t completedFrameId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame < kFrameSlots) {
        if (completedFrameId < c->frame[c->recordingFrame].frameId) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        c->recordingFrame = kNoFrame;
    }
    VkResult result = VK_SUCCESS;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        FrameLifetime& frame = c->frame[slot];
        if (frame.inUse == 0 || frame.frameId > completedFrameId) {
            continue;
        }
        CollectProfile(c, slot);
        ResetSlotPool(c, slot, &result);
        frame = FrameLifetime{};
    }
    for (uint32_t i = 0; i < c->stagingCount;) {
        Staging& s = c->staging[i];
        if (s.submitted != 0 && s.frameId <= completedFrameId) {
            DestroyStaging(c, s);
            c->staging[i] = c->staging[--c->stagingCount];
            c->staging[c->stagingCount] = Staging{};
        } else {
            ++i;
        }
    }
    return result;
}

VkResult ffxFsr4VkSetExternalImageState(Fsr4V07::FfxInterface* iface, const FfxFsr4VkExternalImageState* state) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (state == nullptr || state->structSize != sizeof(FfxFsr4VkExternalImageState) ||
        state->image == VK_NULL_HANDLE || state->view == VK_NULL_HANDLE || state->stageMask == 0 ||
        state->restoreStageMask == 0 || state->restoreLayout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->restoreLayout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t i = 0; i < c->externalImageCount; ++i) {
        if (c->externalImages[i].state.view == state->view) {
            c->externalImages[i].state = *state;
            return VK_SUCCESS;
        }
    }
    if (c->externalImageCount >= kMaxExternalImages) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    c->externalImages[c->externalImageCount++].state = *state;
    return VK_SUCCESS;
}

VkImage ffxFsr4VkGetImage(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->img : VK_NULL_HANDLE;
}

uint32_t ffxFsr4VkGetWidth(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->w : 0;
}

uint32_t ffxFsr4VkGetHeight(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->h : 0;
}

int ffxFsr4VkNeedsInitialTransition(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->needsInit : 0;
}

void ffxFsr4VkMarkImageInitialized(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c != nullptr && resource < c->resCount && c->res[resource].kind == RES_IMAGE) {
        c->res[resource].needsInit = 0;
        c->res[resource].layout = VK_IMAGE_LAYOUT_GENERAL;
    }
}

const void* ffxFsr4VkGetModelInitializer(Fsr4V07::FfxInterface* iface, size_t* size) {
    const FfxFsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr ? c->modelInitializerSize : 0;
    }
    return c != nullptr ? c->modelInitializer : nullptr;
}

const void* ffxFsr4VkGetPrePassWeights(Fsr4V07::FfxInterface* iface, size_t* size) {
    const FfxFsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr ? c->prePassWeightsSize : 0;
    }
    return c != nullptr ? c->prePassWeights : nullptr;
}

} // extern "C"
