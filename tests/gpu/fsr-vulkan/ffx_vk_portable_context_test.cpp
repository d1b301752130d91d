// The upscale context's calls on lavapipe with validation: argument checks, memory usage, the
// memory-type rule, and creation failures at every step unwinding completely.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ffx_vk_portable_internal.h"
#include "fsr_vk_device.h"
#include "upscale_harness.h"

namespace FsrContextTest {

using FsrVkTest::Device;
using FsrVkTest::Joined;

TEST(FfxVkPortableUpscaleContext, CallsAreCheckedBeforeAnythingIsMade) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    FfxVkPortableDeviceInfo info = device.Info();
    FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, {64, 64}, {96, 96}};

    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // An address that is no context, so the checks can tell an output pointer that was cleared
    // from one that was left alone.
    auto* garbage = reinterpret_cast<FfxVkPortableUpscaleContext*>(uintptr_t{0x1234});
    FfxVkPortableUpscaleContext* context = garbage;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(context, nullptr);
    // The previous call cleared the pointer, so it has to be spoiled again before the next check
    // means anything.
    context = garbage;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, nullptr, &context), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(context, nullptr);

    info.structSize = 100;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    // Each case repairs what the previous one broke, so that a single thing is wrong at a time and
    // the error code can be traced to it.
    info = device.Info();
    create.structSize = 20;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    create.structSize = sizeof(create);
    info.getDeviceProcAddr = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    info = device.Info();

    // The first bit above 0xFF, the mask that the successful creation below passes with all its
    // bits set.
    create.flags = 0x100;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    create.flags = 0;
    // The output is 32 wide while the render size is 64, and an output smaller than the render
    // size in one dimension is enough to be refused.
    create.maxOutputSize = {32, 96};
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    create.maxOutputSize = {96, 96};

    // The device can write storage images without a format, but the caller did not enable it.
    info.shaderStorageImageWriteWithoutFormatEnabled = VK_FALSE;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    EXPECT_EQ(context, nullptr);
    info = device.Info();

    create.flags = 0xFF;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);

    // Destroying a null context succeeds and does nothing, as with free.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), FFX_VK_PORTABLE_OK);
    // The messages are taken after the device is gone, because objects left alive are only
    // reported at its destruction.
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

TEST(FfxVkPortableUpscaleContext, AnotherKindOfContextIsRefusedAndLeftAlone) {
    // What a frame-generation context begins with; the rest is a pattern that must stay as it is.
    alignas(16) unsigned char block[256];
    std::memset(block, 0x5A, sizeof(block));
    const uint64_t magic = FfxVkPortable::kFrameGenerationContextMagic;
    std::memcpy(block, &magic, sizeof(magic));
    unsigned char before[sizeof(block)];
    std::memcpy(before, block, sizeof(block));
    auto* other = reinterpret_cast<FfxVkPortableUpscaleContext*>(block);

    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(other), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // The usage record itself is valid, which leaves the kind of context as the reason for the
    // refusal.
    FfxVkPortableMemoryUsage usage{sizeof(usage)};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(other, &usage), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    FfxVkPortableUpscaleDispatchInfo dispatch{};
    dispatch.structSize = sizeof(dispatch);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(other, &dispatch), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // A refusing call may read the magic but must not write to the object or free it. The block is
    // on the stack, so freeing it would be fatal.
    EXPECT_EQ(std::memcmp(block, before, sizeof(block)), 0);

    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(nullptr, &usage), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, &dispatch), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // The context is still of the wrong kind, yet the answer is the size error: the size of the
    // description is checked before the context's magic.
    dispatch.structSize = 431;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(other, &dispatch), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
}

TEST(FfxVkPortableUpscaleContext, MemoryUsageCountsEveryOwnedImage) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    FfxVkPortableUpscaleContext* context = FsrVkTest::CreateContext(device, {64, 32}, {128, 64});
    ASSERT_NE(context, nullptr);
    FfxVkPortableMemoryUsage usage{};
    // One size too small is refused, while a larger one is accepted and comes back unchanged as
    // 40. The capability query behaves differently and writes its own size back.
    usage.structSize = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    usage.structSize = 40;
    ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(usage.structSize, 40u);
    // Dilated depth 4, dilated motion 4 and previous depth 4 bytes per render pixel; two histories
    // of 8 bytes per output pixel; at least that much.
    const uint64_t least = 64 * 32 * 12 + 128 * 64 * 16;
    EXPECT_GE(usage.totalUsageInBytes, least);
    EXPECT_LE(usage.totalUsageInBytes, least * 2 + 65536);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);

    // A larger output takes more.
    FfxVkPortableUpscaleContext* larger = FsrVkTest::CreateContext(device, {64, 32}, {256, 128});
    ASSERT_NE(larger, nullptr);
    FfxVkPortableMemoryUsage larger_usage{sizeof(larger_usage)};
    ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(larger, &larger_usage), FFX_VK_PORTABLE_OK);
    // Only the two histories grow with the output: (32768 - 8192) * 16 = 393216 bytes more. The
    // render size is the same for both contexts, so its images cancel out.
    EXPECT_GE(larger_usage.totalUsageInBytes, usage.totalUsageInBytes + (256 * 128 - 128 * 64) * 16);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(larger), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

// The rule is a pure function of the mask, the type table and the coherent setting, so it is tried
// on a made-up table without a device.
TEST(FfxVkPortableUpscaleContext, MemoryTypeRule) {
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = 4;
    properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    properties.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;
    properties.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    properties.memoryTypes[3].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;
    const struct {
        // Bit i allows memory type i, so 0x9 allows types 0 and 3. The result is the index of the
        // chosen type, or -1 when none will do.
        uint32_t allowed;
        bool coherent;
        int32_t expected;
    } cases[] = {
        {0xF, false, 2},  // the coherent device-local type is skipped
        {0xF, true, 1},   // unless the caller enabled device-coherent memory
        {0x9, false, 0},  // no device-local type: the first allowed one
        {0x8, false, -1}, // only a coherent type, not enabled
        {0x8, true, 3},
        {0x0, true, -1},
        {0x30, true, -1}, // bits beyond the device's types
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FfxVkPortable::ChooseMemoryType(c.allowed, properties, c.coherent), c.expected)
            << c.allowed << " " << c.coherent;
    }
}

// Creation failures injected at one step each: the n-th creating device call fails, the n-th host
// allocation through the caller's callbacks fails, or an image's memory allows no type.
int g_fail_at = 0;
// Counts the wrapped calls of one creation. It has to be set to zero before each attempt, or the
// step numbers would run on from the previous one.
int g_calls = 0;
bool g_no_memory_types = false;

// The count is raised before the comparison, so steps are numbered from 1 and a g_fail_at of 0
// lets all calls through. Only the one call fails; later calls in the same attempt go to the
// driver again.
bool FailNow() {
    return ++g_calls == g_fail_at;
}

// Looks the driver's function up by name at each call, so the wrappers keep no pointer that could
// outlive its device. The type given as Real must match the name, since the cast is not checked.
template <typename Real>
Real RealFunction(VkDevice device, const char* name) {
    return reinterpret_cast<Real>(vkGetDeviceProcAddr(device, name));
}

// Defines a function with the signature of the Vulkan call, where the variadic part is the
// parameter list after the device. A macro cannot turn parameter declarations into arguments, so
// FSR_FORWARD_ plus the name supplies the bare argument names. An injected failure returns before
// the driver is reached, so no object is made and the output is not written.
#define FSR_WRAP_CREATE(name, ...)                                                                    \
    VKAPI_ATTR VkResult VKAPI_CALL Wrapped_##name(VkDevice device, __VA_ARGS__) {                       \
        if (FailNow()) {                                                                              \
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;                                                     \
        }                                                                                             \
        return RealFunction<PFN_##name>(device, #name)(device, FSR_FORWARD_##name);                   \
    }

// A further creating call needs three things: its FSR_FORWARD_ list, its wrapper, and its line in
// FailingProcAddr. The number of failures expected by the unwinding test changes with it.
#define FSR_FORWARD_vkCreateImage info, callbacks, out
FSR_WRAP_CREATE(vkCreateImage, const VkImageCreateInfo* info, const VkAllocationCallbacks* callbacks, VkImage* out)
#define FSR_FORWARD_vkAllocateMemory info, callbacks, out
FSR_WRAP_CREATE(vkAllocateMemory, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* callbacks,
                VkDeviceMemory* out)
#define FSR_FORWARD_vkBindImageMemory image, memory, offset
FSR_WRAP_CREATE(vkBindImageMemory, VkImage image, VkDeviceMemory memory, VkDeviceSize offset)
#define FSR_FORWARD_vkCreateImageView info, callbacks, out
FSR_WRAP_CREATE(vkCreateImageView, const VkImageViewCreateInfo* info, const VkAllocationCallbacks* callbacks,
                VkImageView* out)
#define FSR_FORWARD_vkCreateSampler info, callbacks, out
FSR_WRAP_CREATE(vkCreateSampler, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* callbacks,
                VkSampler* out)
#define FSR_FORWARD_vkCreateDescriptorSetLayout info, callbacks, out
FSR_WRAP_CREATE(vkCreateDescriptorSetLayout, const VkDescriptorSetLayoutCreateInfo* info,
                const VkAllocationCallbacks* callbacks, VkDescriptorSetLayout* out)
#define FSR_FORWARD_vkCreatePipelineLayout info, callbacks, out
FSR_WRAP_CREATE(vkCreatePipelineLayout, const VkPipelineLayoutCreateInfo* info, const VkAllocationCallbacks* callbacks,
                VkPipelineLayout* out)
#define FSR_FORWARD_vkCreateShaderModule info, callbacks, out
FSR_WRAP_CREATE(vkCreateShaderModule, const VkShaderModuleCreateInfo* info, const VkAllocationCallbacks* callbacks,
                VkShaderModule* out)
#define FSR_FORWARD_vkCreateComputePipelines cache, count, infos, callbacks, out
FSR_WRAP_CREATE(vkCreateComputePipelines, VkPipelineCache cache, uint32_t count,
                const VkComputePipelineCreateInfo* infos, const VkAllocationCallbacks* callbacks, VkPipeline* out)
#define FSR_FORWARD_vkCreateDescriptorPool info, callbacks, out
FSR_WRAP_CREATE(vkCreateDescriptorPool, const VkDescriptorPoolCreateInfo* info, const VkAllocationCallbacks* callbacks,
                VkDescriptorPool* out)
#define FSR_FORWARD_vkAllocateDescriptorSets info, out
FSR_WRAP_CREATE(vkAllocateDescriptorSets, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out)
#define FSR_FORWARD_vkCreateEvent info, callbacks, out
FSR_WRAP_CREATE(vkCreateEvent, const VkEventCreateInfo* info, const VkAllocationCallbacks* callbacks, VkEvent* out)

VKAPI_ATTR void VKAPI_CALL Wrapped_vkGetImageMemoryRequirements(VkDevice device, VkImage image,
                                                                VkMemoryRequirements* requirements) {
    // This call returns nothing and so cannot report an error. The failure is put into its answer
    // instead: the driver fills the requirements, then the mask of allowed types is cleared.
    RealFunction<PFN_vkGetImageMemoryRequirements>(device, "vkGetImageMemoryRequirements")(device, image, requirements);
    // The flag is tested first, so in the other mode this query does not advance the step count
    // and the creating calls alone are numbered.
    if (g_no_memory_types && FailNow()) {
        requirements->memoryTypeBits = 0;
    }
}

// Given to the context as its getDeviceProcAddr, so the functions it loads by name are the
// wrappers. Names without a wrapper, the destroying calls among them, resolve to the driver's own
// functions, and cleanup runs unhindered.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FailingProcAddr(VkDevice device, const char* name) {
#define FSR_RETURN_WRAPPED(fn)                                       \
    if (std::strcmp(name, #fn) == 0) {                               \
        return reinterpret_cast<PFN_vkVoidFunction>(Wrapped_##fn);   \
    }
    // In the other mode the creating calls stay unwrapped, so step n means the memory query of the
    // n-th image.
    if (!g_no_memory_types) {
        FSR_RETURN_WRAPPED(vkCreateImage)
        FSR_RETURN_WRAPPED(vkAllocateMemory)
        FSR_RETURN_WRAPPED(vkBindImageMemory)
        FSR_RETURN_WRAPPED(vkCreateImageView)
        FSR_RETURN_WRAPPED(vkCreateSampler)
        FSR_RETURN_WRAPPED(vkCreateDescriptorSetLayout)
        FSR_RETURN_WRAPPED(vkCreatePipelineLayout)
        FSR_RETURN_WRAPPED(vkCreateShaderModule)
        FSR_RETURN_WRAPPED(vkCreateComputePipelines)
        FSR_RETURN_WRAPPED(vkCreateDescriptorPool)
        FSR_RETURN_WRAPPED(vkAllocateDescriptorSets)
        FSR_RETURN_WRAPPED(vkCreateEvent)
    }
    FSR_RETURN_WRAPPED(vkGetImageMemoryRequirements)
#undef FSR_RETURN_WRAPPED
    return vkGetDeviceProcAddr(device, name);
}

// Host allocations through the caller's callbacks; the n-th fails.
int g_allocation_fail_at = 0;
int g_allocations = 0;
// Blocks handed out and not yet freed; it must be back at zero after a failed creation.
int g_live_allocations = 0;

// Each block keeps its size and alignment just before the address handed out.
struct BlockHeader {
    // The size the caller asked for, which Reallocation needs to know how much it may copy.
    size_t size;
    // The alignment after rounding up, which is also the distance from the handed-out address back
    // to the start of the raw block.
    size_t alignment;
};

void* Allocation(void*, size_t size, size_t alignment, VkSystemAllocationScope) {
    if (++g_allocations == g_allocation_fail_at) {
        return nullptr;
    }
    // The header sits in the padding before the block, and that padding is exactly one alignment
    // long, so a smaller alignment is raised until the header fits.
    alignment = alignment < sizeof(BlockHeader) ? sizeof(BlockHeader) : alignment;
    // The total is rounded up to a multiple of the alignment, as std::aligned_alloc requires. With
    // a 16-byte header, 100 bytes at alignment 8 become alignment 16 and (16 + 100 + 15) / 16 * 16
    // = 128 bytes, of which 112 follow the padding.
    auto* raw = static_cast<char*>(std::aligned_alloc(alignment, (alignment + size + alignment - 1) / alignment * alignment));
    if (raw == nullptr) {
        return nullptr;
    }
    // Counted only once the block exists, so a refused allocation leaves nothing to balance.
    ++g_live_allocations;
    char* block = raw + alignment;
    const BlockHeader header{size, alignment};
    std::memcpy(block - sizeof(BlockHeader), &header, sizeof(header));
    return block;
}

BlockHeader HeaderOf(void* block) {
    BlockHeader header{};
    std::memcpy(&header, static_cast<char*>(block) - sizeof(BlockHeader), sizeof(header));
    return header;
}

// Vulkan may pass null here, which must be ignored. Any other block has to come from Allocation,
// because the header before it tells where the raw block begins.
void Free(void*, void* block) {
    if (block != nullptr) {
        --g_live_allocations;
        std::free(static_cast<char*>(block) - HeaderOf(block).alignment);
    }
}

// Follows the rules Vulkan sets for this callback: size zero frees, a null original is a plain
// allocation, and on failure the original stays valid and still belongs to the caller. It passes
// through Allocation, so it counts as a step that can be made to fail.
void* Reallocation(void*, void* original, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    if (size == 0) {
        Free(nullptr, original);
        return nullptr;
    }
    void* block = Allocation(nullptr, size, alignment, scope);
    if (block != nullptr && original != nullptr) {
        const size_t old_size = HeaderOf(original).size;
        // Copies the smaller of the two sizes: growing from 32 to 100 bytes copies 32, shrinking
        // from 100 to 32 also copies 32.
        std::memcpy(block, original, old_size < size ? old_size : size);
        Free(nullptr, original);
    }
    return block;
}

TEST(FfxVkPortableUpscaleContext, AFailureAtEveryCreationStepUnwindsCompletely) {
    Device device;
    VkAllocationCallbacks callbacks{};
    callbacks.pfnAllocation = Allocation;
    callbacks.pfnReallocation = Reallocation;
    callbacks.pfnFree = Free;
    ASSERT_TRUE(device.CreateDevice(true));
    FfxVkPortableDeviceInfo info = device.Info(FailingProcAddr);
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, {32, 32}, {48, 48}};

    // Every creating device call in turn.
    g_no_memory_types = false;
    int failures = 0;
    // The loop has no bound of its own. It ends at the first step number that creation does not
    // reach: if creation makes N calls, steps 1 to N fail and step N + 1 succeeds.
    for (g_fail_at = 1;; ++g_fail_at) {
        g_calls = 0;
        // Starts as a bogus address so that the null check below proves the failed creation
        // cleared it.
        auto* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(uintptr_t{0x1234});
        const FfxVkPortableResult result = ffxVkPortableUpscaleContextCreate(&info, &create, &context);
        if (g_calls < g_fail_at) {
            ASSERT_EQ(result, FFX_VK_PORTABLE_OK);
            EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
            break;
        }
        EXPECT_EQ(result, FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY) << "step " << g_fail_at;
        EXPECT_EQ(context, nullptr) << "step " << g_fail_at;
        ++failures;
    }
    // 7 images of 4 calls each, a sampler, two layouts, 4 modules and pipelines, a pool, its sets
    // and an event for each of them.
    EXPECT_EQ(failures, 7 * 4 + 1 + 2 + 4 * 2 + 2 + static_cast<int>(kFfxVkPortableDispatchesInFlight));

    // Each image's memory allowing no type at all.
    g_no_memory_types = true;
    // One round for each of the seven images. A mask of zero leaves ChooseMemoryType nothing to
    // pick, and that is reported as unsupported, not as lack of memory.
    for (g_fail_at = 1; g_fail_at <= 7; ++g_fail_at) {
        g_calls = 0;
        FfxVkPortableUpscaleContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
        EXPECT_EQ(context, nullptr);
    }
    g_no_memory_types = false;
    g_fail_at = 0;

    // Host allocations through the caller's callbacks, each in turn, until creation needs no more.
    info = device.Info();
    info.allocationCallbacks = &callbacks;
    int host_failures = 0;
    // The bound keeps the test finite if creation should keep asking for more. The normal way out
    // is the break, once creation succeeds with fewer allocations than the step number.
    for (g_allocation_fail_at = 1; g_allocation_fail_at < 10000; ++g_allocation_fail_at) {
        g_allocations = 0;
        FfxVkPortableUpscaleContext* context = nullptr;
        const FfxVkPortableResult result = ffxVkPortableUpscaleContextCreate(&info, &create, &context);
        if (g_allocations < g_allocation_fail_at) {
            ASSERT_EQ(result, FFX_VK_PORTABLE_OK);
            EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
            break;
        }
        // Only success is ruled out, because the error code depends on which call met the refusal.
        EXPECT_NE(result, FFX_VK_PORTABLE_OK) << "allocation " << g_allocation_fail_at;
        EXPECT_EQ(context, nullptr);
        // Checked after each attempt, so that a leak is pinned to the allocation whose failure
        // caused it.
        EXPECT_EQ(g_live_allocations, 0) << "allocation " << g_allocation_fail_at;
        ++host_failures;
    }
    g_allocation_fail_at = 0;
    // Without this the loop would pass even if creation ignored the callbacks altogether.
    EXPECT_GT(host_failures, 0);
    EXPECT_EQ(g_live_allocations, 0);

    // The object tracker reports any object still alive when the device goes. lavapipe itself
    // reports each host allocation it was refused.
    device.DestroyDevice();
    std::vector<std::string> messages = device.TakeMessages();
    // Only messages equal to this exact text are dropped; anything else the layers reported still
    // fails the comparison.
    std::erase(messages, std::string{"VK_ERROR_OUT_OF_HOST_MEMORY"});
    EXPECT_EQ(Joined(messages), "");
}

TEST(FfxVkPortableUpscaleContext, ARefusedDescriptionRecordsNothing) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    {
        // The inner scope destroys the harness before the device it was built on is destroyed.
        FsrVkTest::Harness harness{device, {16, 16}, {24, 24}};
        FfxVkPortableUpscaleContext* context =
            FsrVkTest::CreateContext(device, {16, 16}, {24, 24}, FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING);
        ASSERT_NE(context, nullptr);
        FsrVkTest::Frame frame;
        // Four floats per pixel for colour, one for depth and two for motion, at the render size
        // of 16 by 16.
        frame.color.assign(16 * 16 * 4, 0.5f);
        frame.depth.assign(16 * 16, 0.5f);
        frame.motion.assign(16 * 16 * 2, 0.0f);
        frame.sharpness = 2.0f;
        // With debug checking the context names what it refused.
        testing::internal::CaptureStderr();
        EXPECT_EQ(harness.Run(context, frame), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "portable FSR3 error: dispatch refused: sharpness\n");
        // An output that no dispatch has written reads as -7, a value the flat 0.5 picture could
        // not produce.
        for (float value : harness.last_output) {
            ASSERT_EQ(value, -7.0f);
        }
        FfxVkPortableUpscaleDispatchInfo info = harness.Describe(frame);
        // The description was taken from a frame whose sharpness is still 2, so it is put right
        // here to leave the render width, 17 against a maximum of 16, as the only fault.
        info.sharpness = 0.0f;
        info.renderSize = {17, 16};
        EXPECT_EQ(harness.Run(context, frame, &info), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(harness.last_output[0], -7.0f);

        // The same context then records a good one.
        frame.sharpness = 0.0f;
        EXPECT_EQ(harness.Run(context, frame), FFX_VK_PORTABLE_OK);
        // A flat input of 0.5 must come out as 0.5, within rounding, and the fourth component as
        // exactly 1. This also shows that the refusals left the context usable.
        EXPECT_NEAR(harness.last_output[0], 0.5f, 1e-3f);
        EXPECT_EQ(harness.last_output[3], 1.0f);
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    }
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

// Forty dispatches recorded into one command buffer before it is submitted: no dispatch's descriptor
// set or views are rewritten while an earlier one in the buffer still uses them (the validation
// layers would report the buffer invalidated, or a set updated in use), each writes the same
// picture, and once the GPU has run them a later dispatch takes a slot again instead of making more.
TEST(FfxVkPortableUpscaleContext, DispatchesInFlightNeverShareTheirSlotsWithLaterOnes) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    {
        FsrVkTest::Harness harness{device, {16, 16}, {24, 24}};
        FfxVkPortableUpscaleContext* context = FsrVkTest::CreateContext(device, {16, 16}, {24, 24}, 0);
        ASSERT_NE(context, nullptr);
        // A new context starts with one batch of slots.
        EXPECT_EQ(FfxVkPortable::DispatchSlotCount(context), kFfxVkPortableDispatchesInFlight);
        FsrVkTest::Frame frame;
        frame.color.assign(16 * 16 * 4, 0.5f);
        frame.depth.assign(16 * 16, 0.5f);
        frame.motion.assign(16 * 16 * 2, 0.0f);
        // With reset set, a dispatch does not build on the history of the one before, so repeating
        // it gives the same picture.
        frame.reset = true;
        const FfxVkPortableUpscaleDispatchInfo info = harness.Describe(frame);
        constexpr uint32_t InFlight = 40;
        EXPECT_EQ(harness.Run(context, frame, &info, InFlight), FFX_VK_PORTABLE_OK);
        EXPECT_NEAR(harness.last_output[0], 0.5f, 1e-3f);
        const size_t slots = FfxVkPortable::DispatchSlotCount(context);
        // Slots are added in whole batches. Forty dispatches need exactly three only while a batch
        // holds 14 to 19 slots, since 2 * 19 = 38 is too few and 3 * 14 = 42 is enough. Changing
        // the constant beyond that means changing InFlight as well.
        EXPECT_EQ(slots, 3 * kFfxVkPortableDispatchesInFlight) << "40 in flight: two more batches";
        // Each of these runs on its own after the forty have finished, so it finds a free slot and
        // the count must stay where it was.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(harness.Run(context, frame, &info), FFX_VK_PORTABLE_OK);
        }
        EXPECT_EQ(FfxVkPortable::DispatchSlotCount(context), slots) << "finished slots are taken again";
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    }
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

} // namespace FsrContextTest
