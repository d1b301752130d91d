/*
 * Checks how the allocator chooses memory types, rounds flush ranges, places sub-allocations and
 * keeps to heap budgets. The plain tests feed hand-made memory properties and figures to the
 * ranking, flush and budget functions and use no device. The KqvmaDeviceTest cases work on a real
 * Vulkan instance and make an allocator of their own where block size, heap limits or flags
 * matter. Such an allocator has to be destroyed in the test body, because the fixture closes the
 * device afterwards.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kqvma/kqvma_detail.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// Mind the order: preferred flags come before required ones here, the reverse of the struct.
// Preferred flags only steer the ranking, while a type that lacks a required flag is no candidate.
VmaAllocationCreateInfo Usage(VmaMemoryUsage usage, VmaAllocationCreateFlags flags,
                              VkMemoryPropertyFlags preferred = 0, VkMemoryPropertyFlags required = 0) {
    return VmaAllocationCreateInfo{.flags = flags, .usage = usage, .requiredFlags = required,
                                   .preferredFlags = preferred};
}

// Each case is asked twice, through the ranking and through the lookup that needs no allocator,
// and both must agree. The position in the types array is the memory type index that the cases
// expect.
TEST(KqvmaTest, MemoryTypeFollowsTheIntendedUse) {
    // A discrete GPU: video memory, two kinds of host memory, resizable-BAR memory and protected memory.
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {16ull << 30, 0};
    const VkMemoryPropertyFlags types[] = {VK_MEMORY_PROPERTY_PROTECTED_BIT | kLocal, kLocal,
                                           kVisible | kCoherent, kVisible | kCoherent | kCached,
                                           kLocal | kVisible | kCoherent};
    memory.memoryTypeCount = std::size(types);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Device-local types belong to heap 0 and the others to heap 1, as on a card with its own
        // memory.
        memory.memoryTypes[i] = {types[i], (types[i] & kLocal) ? 0u : 1u};
    }
    struct Case {
        const char* what;
        VmaAllocationCreateInfo info;
        uint32_t bits;
        uint32_t expected;
    };
    // Type 1 wins for plain device use although type 4 is device-local too, as nothing asks for
    // host access. Sequential writes lead to uncached type 2, random access to cached type 3. The
    // stream case wants both device-local and host-visible, which is type 4; the mask 0b01111
    // removes that type, and host access then outweighs locality, so the answer is type 2.
    const Case cases[] = {
        {"device local", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0), ~0u, 1},
        {"host uncached", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                                VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                                kCoherent), ~0u, 2},
        {"host cached", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                              VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, kCoherent),
         ~0u, 3},
        {"stream", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                         VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                         kCoherent), ~0u, 4},
        {"stream without the BAR type", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                                              VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                                              kCoherent), 0b01111u, 2},
        {"required flags", Usage(VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                                 VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, 0,
                                 kVisible | kCoherent), ~0u, 3},
        {"protected only when asked", Usage(VMA_MEMORY_USAGE_UNKNOWN, 0, 0, VK_MEMORY_PROPERTY_PROTECTED_BIT), ~0u, 0},
    };
    for (const auto& c : cases) {
        const auto ranked = kqvma::Detail::RankMemoryTypes(memory, c.bits, c.info);
        ASSERT_FALSE(ranked.empty()) << c.what;
        EXPECT_EQ(ranked.front(), c.expected) << c.what;
        // Type 0 is protected memory. It must be missing from the whole list and not merely ranked
        // low, since a caller may go on to later candidates when the first one fails. It appears
        // once in the case that requires the protected flag.
        EXPECT_EQ(std::count(ranked.begin(), ranked.end(), 0u), c.expected == 0 ? 1 : 0) << c.what;
        // Without an allocator, from the memory properties alone: the same choice.
        uint32_t index = 99;
        EXPECT_EQ(kqvmaFindMemoryTypeIndexForProperties(&memory, 0, c.bits, &c.info, &index), VK_SUCCESS) << c.what;
        EXPECT_EQ(index, c.expected) << c.what;
    }
    // Host access needs host-visible memory: none among the allowed types means no candidate.
    const VmaAllocationCreateInfo mapped = Usage(VMA_MEMORY_USAGE_AUTO, VMA_ALLOCATION_CREATE_MAPPED_BIT);
    EXPECT_TRUE(kqvma::Detail::RankMemoryTypes(memory, 0b00010u, mapped).empty());
    // 99 is no possible index, as Vulkan has at most 32 memory types, so it shows whether a failed
    // lookup wrote to its output.
    uint32_t index = 99;
    EXPECT_EQ(kqvmaFindMemoryTypeIndexForProperties(&memory, 0, 0b00010u, &mapped, &index),
              VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(index, 99u) << "left as it was";
}

// AMD's device-coherent types are taken only by an allocator made for them, as by VMA; a first
// type of the preferred kind wins among equals, and with none of it the first allowed type.
TEST(KqvmaTest, DeviceCoherentMemoryOnlyForAnAllocatorThatAsksForIt) {
    constexpr VkMemoryPropertyFlags kAmdCoherent = 0x40;
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // The order matters: the device-coherent local type stands before the plain local one, so the
    // two allocator kinds give different answers for the same mask.
    const VkMemoryPropertyFlags types[] = {kVisible, kLocal | kAmdCoherent, kLocal, kAmdCoherent};
    memory.memoryTypeCount = std::size(types);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        memory.memoryTypes[i] = {types[i], 0};
    }
    // Device-local is preferred and not required, which is why an allowed type without it can
    // still be chosen.
    const VmaAllocationCreateInfo local = Usage(VMA_MEMORY_USAGE_UNKNOWN, 0, kLocal);
    struct Case {
        uint32_t bits;
        bool coherent;
        uint32_t expected; // VK_MAX_MEMORY_TYPES: none
    };
    // With mask 0xF the answer is type 2 for an ordinary allocator and type 1 for one that takes
    // coherent memory. Mask 0x9 leaves types 0 and 3; neither is local and 3 is coherent, so 0 is
    // taken. Mask 0x8 leaves type 3 alone, hence nothing without the flag. Mask 0x30 names types 4
    // and 5, beyond the four that exist.
    for (const Case c : {Case{0xF, false, 2}, Case{0xF, true, 1}, Case{0x9, false, 0}, Case{0x8, false, VK_MAX_MEMORY_TYPES},
                         Case{0x8, true, 3}, Case{0x0, true, VK_MAX_MEMORY_TYPES}, Case{0x30, true, VK_MAX_MEMORY_TYPES}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.coherent);
        // Starting from the value that stands for "none" lets one comparison cover both outcomes:
        // a failed lookup must leave it untouched.
        uint32_t index = VK_MAX_MEMORY_TYPES;
        const VkResult result = kqvmaFindMemoryTypeIndexForProperties(
            &memory, c.coherent ? VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT : 0, c.bits, &local, &index);
        EXPECT_EQ(result, c.expected == VK_MAX_MEMORY_TYPES ? VK_ERROR_FEATURE_NOT_PRESENT : VK_SUCCESS);
        EXPECT_EQ(index, c.expected);
        const auto ranked = kqvma::Detail::RankMemoryTypes(memory, c.bits, local, c.coherent);
        EXPECT_EQ(ranked.empty() ? VK_MAX_MEMORY_TYPES : ranked.front(), c.expected);
    }
}

TEST(KqvmaTest, WithoutAnAllocatorTheFirstAllowedTypeWithEveryRequiredFlagIsChosen) {
    // What the sparse arenas and the Vulkan self-test ask for: required flags alone, any order.
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryTypeCount = 4;
    memory.memoryTypes[0].propertyFlags = kVisible;
    memory.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_PROTECTED_BIT | kLocal;
    memory.memoryTypes[2].propertyFlags = kLocal;
    memory.memoryTypes[3].propertyFlags = kLocal | kVisible;
    // The usage stays at its zero value, so the required flag alone decides and no preference
    // takes part.
    const VmaAllocationCreateInfo local{.requiredFlags = kLocal};
    struct Case {
        uint32_t bits;
        VkResult result;
        uint32_t index;
    };
    // In the first case type 0 is not local and type 1 is protected, so 2 is the first match. With
    // 0b1001 types 0 and 3 remain, and only 3 is local.
    const Case cases[] = {
        {0b1111, VK_SUCCESS, 2},                    // protected memory only when asked for
        {0b1001, VK_SUCCESS, 3},                    // the first allowed one
        {0b0001, VK_ERROR_FEATURE_NOT_PRESENT, 0},  // none allowed has the flags
        {0b10000, VK_ERROR_FEATURE_NOT_PRESENT, 0}, // beyond the type count
    };
    for (const Case& c : cases) {
        uint32_t index = 0;
        EXPECT_EQ(kqvmaFindMemoryTypeIndexForProperties(&memory, 0, c.bits, &local, &index), c.result) << c.bits;
        // The index is compared on success alone; for the failing cases the table's 0 is just a
        // filler.
        if (c.result == VK_SUCCESS) {
            EXPECT_EQ(index, c.index) << c.bits;
        }
    }
}

// Vulkan wants flush offsets and sizes in multiples of the non-coherent atom size, or a range that
// reaches the end of the memory. The start is therefore rounded down and the end up, on positions
// in the whole memory object, since an allocation may begin anywhere inside it.
TEST(KqvmaTest, FlushRangesCoverWholeAtomsInsideTheAllocation) {
    struct Case {
        VkDeviceSize memory_offset, size, offset, length, atom;
        VkDeviceSize begin, range;
    };
    // Third row: 256 + 100 = 356 goes down to 320 and the end at 456 goes up to 512, a range of
    // 192. Fourth row: the start 756 goes down to 704, and the end at 856 is cut to 256 + 512 =
    // 768, which leaves 64. Without the cut the flush would touch a neighbouring allocation. An
    // atom of 1 leaves the range as it is.
    const Case cases[] = {
        {256, 512, 0, VK_WHOLE_SIZE, 64, 256, 512},
        {256, 512, 10, 20, 64, 256, 64},
        {256, 512, 100, 100, 64, 320, 192},
        {256, 512, 500, 100, 64, 704, 64},  // clamped to the allocation's end
        {0, 4096, 4095, 1, 1, 4095, 1},
    };
    for (const auto& c : cases) {
        const auto [begin, range] = kqvma::Detail::FlushRange(c.memory_offset, c.size, c.offset, c.length, c.atom);
        EXPECT_EQ(begin, c.begin);
        EXPECT_EQ(range, c.range);
    }
}

// Gives each device test a fresh instance. The destructor body runs while the member is still
// alive, so the error count covers the test body, including what it destroyed, but not the closing
// of the instance itself.
class KqvmaDeviceTest : public testing::Test {
protected:
    KqvmaDeviceTest() : instance{-1, true} {}
    ~KqvmaDeviceTest() override {
        EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    }

    // Makes an allocator separate from the instance's own, which the caller must destroy. A
    // creation failure is recorded without stopping the test, and the returned handle is then
    // whatever the call left in it.
    VmaAllocator MakeAllocator(VmaAllocatorCreateFlags flags, VkDeviceSize block_size = 0,
                               const VkDeviceSize* heap_limits = nullptr) {
        // Only the two lookup functions are given; the allocator has to fetch the other Vulkan
        // entry points through them.
        const VmaVulkanFunctions functions{VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
                                           VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr};
        const VmaAllocatorCreateInfo ci{.flags = flags,
                                        .physicalDevice = instance.GetPhysicalDevice(),
                                        .device = instance.GetDevice(),
                                        .preferredLargeHeapBlockSize = block_size,
                                        .pHeapSizeLimit = heap_limits,
                                        .pVulkanFunctions = &functions,
                                        .instance = instance.GetInstance(),
                                        .vulkanApiVersion = VK_API_VERSION_1_3};
        VmaAllocator allocator = nullptr;
        EXPECT_EQ(vmaCreateAllocator(&ci, &allocator), VK_SUCCESS);
        return allocator;
    }

    Vulkan::Instance instance;
};

// Creates one buffer per kind of use plus an image, sends a known pattern through all of them in a
// single submission and compares what comes back. A wrong memory type, bind offset or flush would
// show up as wrong data or as a validation error.
TEST_F(KqvmaDeviceTest, BuffersAndImagesOfEveryKindCarryDataThroughTheGpu) {
    VmaAllocator allocator = instance.GetAllocator();
    // 256 KiB is exactly 256 * 256 texels of 4 bytes, so buffer and image hold the same data and
    // each texel carries one 32-bit word.
    constexpr VkDeviceSize kSize = 256 * 1024;
    const auto make_buffer = [&](VkBufferUsageFlags usage, const VmaAllocationCreateInfo& info, VkBuffer& buffer,
                                 VmaAllocation& allocation, VmaAllocationInfo& out) {
        const VkBufferCreateInfo ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, .size = kSize, .usage = usage,
                                    .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
        ASSERT_EQ(vmaCreateBuffer(allocator, &ci, &info, &buffer, &allocation, &out), VK_SUCCESS);
    };
    const VkBufferUsageFlags all = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VkBuffer upload, device_local, readback, stream;
    VmaAllocation upload_mem, device_mem, readback_mem, stream_mem;
    VmaAllocationInfo upload_info, device_info, readback_info, stream_info;
    make_buffer(all, Usage(VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                               VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
                           kCoherent),
                upload, upload_mem, upload_info);
    make_buffer(all, Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                           VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT),
                device_local, device_mem, device_info);
    make_buffer(all, Usage(VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, kCoherent),
                readback, readback_mem, readback_info);
    make_buffer(all, Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                           kCoherent),
                stream, stream_mem, stream_info);
    // These three asked for a permanent mapping, and the code below writes and reads through the
    // pointers without mapping again. The device buffer did not ask for one and is mapped by hand
    // at the end.
    ASSERT_NE(upload_info.pMappedData, nullptr);
    ASSERT_NE(readback_info.pMappedData, nullptr);
    ASSERT_NE(stream_info.pMappedData, nullptr);
    EXPECT_EQ(device_info.offset, 0u); // dedicated memory starts at 0
    const vk::Device device = instance.GetDevice();
    // Vulkan allows this query when the buffer has the device address usage and its memory was
    // allocated with the matching flag, so the allocator has to pass that flag on.
    EXPECT_NE(device.getBufferAddress({.buffer = device_local}), 0u);

    const VkImageCreateInfo image_ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                     .imageType = VK_IMAGE_TYPE_2D,
                                     .format = VK_FORMAT_R8G8B8A8_UNORM,
                                     .extent = {256, 256, 1},
                                     .mipLevels = 1,
                                     .arrayLayers = 1,
                                     .samples = VK_SAMPLE_COUNT_1_BIT,
                                     .tiling = VK_IMAGE_TILING_OPTIMAL,
                                     .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                     .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                     .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    VkImage image;
    VmaAllocation image_mem;
    const auto image_info = Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT);
    ASSERT_EQ(vmaCreateImage(allocator, &image_ci, &image_info, &image, &image_mem, nullptr), VK_SUCCESS);

    // upload -> device local -> image -> readback, and stream -> readback's second half.
    auto* src = static_cast<u32*>(upload_info.pMappedData);
    // The multiplier is odd, so the products, which wrap at 32 bits, differ for every index. A
    // block copied to the wrong place cannot match by chance.
    for (u32 i = 0; i < kSize / 4; ++i) {
        src[i] = i * 2654435761u;
    }
    std::memset(stream_info.pMappedData, 0x5a, kSize / 2);
    // Host writes to memory that is not coherent reach the GPU only after a flush, and it has to
    // come before the submission. The stream flush covers just the half that was filled and is
    // copied.
    ASSERT_EQ(vmaFlushAllocation(allocator, upload_mem, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    ASSERT_EQ(vmaFlushAllocation(allocator, stream_mem, 0, kSize / 2), VK_SUCCESS);

    const auto pool = device.createCommandPool({.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()}).value;
    const auto cmd = device.allocateCommandBuffers({.commandPool = pool, .commandBufferCount = 1}).value.front();
    ASSERT_EQ(cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}), vk::Result::eSuccess);
    // Makes the writes of earlier commands visible to later ones. Copies recorded in one command
    // buffer may otherwise overlap in time, and each copy here reads or overwrites what an earlier
    // one wrote.
    const auto barrier = [&] {
        const vk::MemoryBarrier2 mb{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                    .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                     vk::AccessFlagBits2::eMemoryWrite};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &mb});
    };
    cmd.copyBuffer(upload, device_local, vk::BufferCopy{0, 0, kSize});
    // Leaving the undefined layout discards the image's contents, which is fine because the copy
    // fills the whole image. The general layout serves as copy target and as copy source, so no
    // second transition is needed.
    const vk::ImageMemoryBarrier2 to_dst{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                          vk::AccessFlagBits2::eMemoryWrite,
                                         .oldLayout = vk::ImageLayout::eUndefined,
                                         .newLayout = vk::ImageLayout::eGeneral,
                                         .image = image,
                                         .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_dst});
    // The image barrier covers the image alone; this one makes the buffer copy's result visible to
    // the copy that reads it.
    barrier();
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {256, 256, 1}};
    cmd.copyBufferToImage(device_local, image, vk::ImageLayout::eGeneral, region);
    barrier();
    cmd.copyImageToBuffer(image, vk::ImageLayout::eGeneral, readback, region);
    // The next copy overwrites the second half of what the image copy has just written to the
    // readback buffer. Without this barrier the order of the two writes would be open.
    barrier();
    cmd.copyBuffer(stream, readback, vk::BufferCopy{0, kSize / 2, kSize / 2});
    // Waiting for the queue does not by itself make GPU writes visible to the host; that takes a
    // barrier to the host stage. The invalidate after the wait then covers memory that is not
    // coherent.
    const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    ASSERT_EQ(cmd.end(), vk::Result::eSuccess);
    const vk::CommandBufferSubmitInfo cmd_info{.commandBuffer = cmd};
    ASSERT_EQ(instance.GetGraphicsQueue().submit2(vk::SubmitInfo2{.commandBufferInfoCount = 1,
                                                                   .pCommandBufferInfos = &cmd_info}),
              vk::Result::eSuccess);
    ASSERT_EQ(instance.GetGraphicsQueue().waitIdle(), vk::Result::eSuccess);
    ASSERT_EQ(vmaInvalidateAllocation(allocator, readback_mem, 0, VK_WHOLE_SIZE), VK_SUCCESS);

    const auto* dst = static_cast<const u32*>(readback_info.pMappedData);
    // kSize / 8 words are half of the buffer's bytes: words 0 to 32767 come from the image, words
    // 32768 to 65535 from the stream buffer.
    for (u32 i = 0; i < kSize / 8; ++i) {
        ASSERT_EQ(dst[i], i * 2654435761u) << i;
    }
    for (u32 i = kSize / 8; i < kSize / 4; ++i) {
        ASSERT_EQ(dst[i], 0x5a5a5a5au) << i;
    }

    // Mapping an unmapped allocation, counted.
    void* mapped = nullptr;
    // Vulkan can map host-visible memory only, and this buffer's flags do not ask for it. The step
    // therefore needs a device whose chosen device-local type is host-visible too.
    ASSERT_EQ(vmaMapMemory(allocator, device_mem, &mapped), VK_SUCCESS);
    EXPECT_EQ(std::memcmp(mapped, upload_info.pMappedData, kSize), 0);
    vmaUnmapMemory(allocator, device_mem);

    // Destroying these objects is allowed here because the queue was waited on, so the GPU no
    // longer uses them.
    device.destroyCommandPool(pool);
    vmaDestroyImage(allocator, image, image_mem);
    vmaDestroyBuffer(allocator, upload, upload_mem);
    vmaDestroyBuffer(allocator, device_local, device_mem);
    vmaDestroyBuffer(allocator, readback, readback_mem);
    vmaDestroyBuffer(allocator, stream, stream_mem);
}

// Runs random allocations and frees on an allocator with 4 MiB blocks. Every allocation carries a
// tag at both ends, so one that overlaps another damages a tag that a later check reads.
TEST_F(KqvmaDeviceTest, SubAllocationReusesFreedSpaceAndNeverOverlaps) {
    VmaAllocator allocator = MakeAllocator(0, 4u << 20);
    VkMemoryRequirements requirements{.memoryTypeBits = ~0u};
    // Host access is requested because the tags are written and read through mappings.
    const auto info = Usage(VMA_MEMORY_USAGE_AUTO, VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
    struct Live {
        VmaAllocation allocation;
        VmaAllocationInfo info;
        u64 tag;
    };
    std::vector<Live> live;
    // A fixed seed makes the run repeatable, so a failure comes back with the same sequence of
    // requests.
    std::mt19937_64 rng{12345};
    u64 next_tag = 1;
    uint32_t peak_blocks = 0;

    const auto check_invariants = [&] {
        // Ordered by memory object and then by offset, so comparing neighbours is enough to find
        // an overlap. Two allocations at the same offset would share one key, but the later one
        // would have overwritten the earlier one's tag, which the check below catches.
        std::map<std::pair<VkDeviceMemory, VkDeviceSize>, VkDeviceSize> ranges;
        for (const auto& entry : live) {
            ranges.emplace(std::pair{entry.info.deviceMemory, entry.info.offset}, entry.info.size);
            u64 seen = 0;
            void* data = nullptr;
            ASSERT_EQ(vmaMapMemory(allocator, entry.allocation, &data), VK_SUCCESS);
            std::memcpy(&seen, data, sizeof(seen));
            ASSERT_EQ(seen, entry.tag);
            // The last 8 bytes hold the inverted tag, so damage at the end of the range is seen as
            // well. The copy goes through memcpy because the size need not be a multiple of 8.
            std::memcpy(&seen, static_cast<char*>(data) + entry.info.size - sizeof(seen), sizeof(seen));
            ASSERT_EQ(seen, ~entry.tag);
            vmaUnmapMemory(allocator, entry.allocation);
        }
        for (auto it = ranges.begin(); it != ranges.end(); ++it) {
            const auto next = std::next(it);
            // Neighbours in different memory objects cannot overlap. In the same object, an end
            // equal to the next start is allowed.
            if (next != ranges.end() && next->first.first == it->first.first) {
                ASSERT_LE(it->first.second + it->second, next->first.second) << "overlap";
            }
        }
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(allocator, budgets);
        // The counts are read from heap 0, so this relies on the allocations having come from that
        // heap.
        ASSERT_EQ(budgets[0].statistics.allocationCount, live.size());
        peak_blocks = std::max(peak_blocks, budgets[0].statistics.blockCount);
    };

    for (int round = 0; round < 2; ++round) {
        for (int op = 0; op < 1500; ++op) {
            // 55 in 100 steps allocate and the rest free, so the set grows by about 0.1 per step,
            // to roughly 150 live allocations after 1500 steps. An empty set forces an allocation,
            // as there is nothing to free.
            if (live.empty() || rng() % 100 < 55) {
                // Sizes run from 16 to 307215 bytes, so the two 8-byte tags fit without touching
                // even in the smallest. Alignments are powers of two from 1 to 4096.
                requirements.size = 16 + rng() % (300 * 1024);
                requirements.alignment = VkDeviceSize{1} << (rng() % 13);
                Live entry{};
                ASSERT_EQ(vmaAllocateMemory(allocator, &requirements, &info, &entry.allocation, &entry.info),
                          VK_SUCCESS);
                ASSERT_EQ(entry.info.offset % requirements.alignment, 0u);
                // The allocator may hand out more than was asked for. The tail tag goes to the end
                // of the returned size, so that extra space is checked too.
                ASSERT_GE(entry.info.size, requirements.size);
                entry.tag = next_tag++;
                void* data = nullptr;
                ASSERT_EQ(vmaMapMemory(allocator, entry.allocation, &data), VK_SUCCESS);
                std::memcpy(data, &entry.tag, sizeof(entry.tag));
                const u64 tail = ~entry.tag;
                std::memcpy(static_cast<char*>(data) + entry.info.size - sizeof(tail), &tail, sizeof(tail));
                vmaUnmapMemory(allocator, entry.allocation);
                live.push_back(entry);
            } else {
                const std::size_t victim = rng() % live.size();
                vmaFreeMemory(allocator, live[victim].allocation);
                // The last entry takes the freed one's place, which avoids shifting the vector.
                // The order of the entries carries no meaning.
                live[victim] = live.back();
                live.pop_back();
            }
            if (op % 250 == 0) {
                check_invariants();
            }
        }
        check_invariants();
        const uint32_t first_round_peak = peak_blocks;
        // Freeing what is left brings the allocator back to empty before the next round; after the
        // second round it is also needed before the allocator is destroyed.
        for (const auto& entry : live) {
            vmaFreeMemory(allocator, entry.allocation);
        }
        live.clear();
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(allocator, budgets);
        EXPECT_LE(budgets[0].statistics.blockCount, 1u); // one empty block kept for reuse
        EXPECT_EQ(budgets[0].statistics.allocationBytes, 0u);
        if (round == 1) {
            // The same workload again fits in the same number of blocks: freed space is reused.
            EXPECT_EQ(peak_blocks, first_round_peak);
        }
        // Starts the second round from the same seed, so it asks for the same sizes and alignments
        // and frees the same positions.
        rng.seed(12345);
    }
    vmaDestroyAllocator(allocator);
}

// Fills a small artificial heap with dedicated 8 MiB allocations. Dedicated memory keeps the sums
// exact: with shared blocks the bytes taken would grow by whole blocks and not by the size
// requested.
TEST_F(KqvmaDeviceTest, WithinBudgetFailsCleanlyAndTheRetryGoesPastIt) {
    // A 64 MiB heap: 80% of it is the budget, all of it the hard limit.
    VkDeviceSize limits[VK_MAX_MEMORY_HEAPS];
    // The limit array holds one entry per heap. Filling all of them makes the limit apply
    // whichever heap the allocator picks.
    std::fill(std::begin(limits), std::end(limits), VkDeviceSize{64} << 20);
    VmaAllocator allocator = MakeAllocator(0, 0, limits);
    const VkMemoryRequirements requirements{.size = 8u << 20, .alignment = 256, .memoryTypeBits = ~0u};
    const auto within = Usage(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                              VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT);
    auto anyhow = within;
    // The same request without the budget flag, so the two differ in nothing but whether the
    // budget may refuse them.
    anyhow.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;

    std::vector<VmaAllocation> held;
    VmaAllocation allocation = nullptr;
    while (vmaAllocateMemory(allocator, &requirements, &within, &allocation, nullptr) == VK_SUCCESS) {
        held.push_back(allocation);
    }
    EXPECT_EQ(held.size(), 6u); // 48 MiB fit in 51.2 MiB, 56 MiB do not
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(allocator, budgets);
    EXPECT_EQ(budgets[0].statistics.blockBytes, 48u << 20); // the failure left nothing behind
    // Dividing first matters in whole numbers: 67108864 / 10 is 6710886, times 8 gives 53687088,
    // while multiplying first would give 53687091. The expected value has to be computed in the
    // allocator's own order.
    EXPECT_EQ(budgets[0].budget, (64u << 20) / 10 * 8);

    // What callers do: note the condition once, then allocate past the budget.
    testing::internal::CaptureStdout();
    Vulkan::NoteOverBudget("buffer");
    // Brings the total from 48 to 56 MiB, past the budget of 51.2 MiB but still below the 64 MiB
    // limit.
    ASSERT_EQ(vmaAllocateMemory(allocator, &requirements, &anyhow, &allocation, nullptr), VK_SUCCESS);
    held.push_back(allocation);
    // Four notes give two messages: the presentation frame prints nothing and the second image
    // note is silent. The first buffer and image notes account for the text expected below.
    Vulkan::NoteOverBudget("presentation frame");
    Vulkan::NoteOverBudget("image");
    Vulkan::NoteOverBudget("image");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "GPU: video memory full: buffer memory allocated past the driver's budget (the driver may keep it in "
              "system memory: slower, but the game goes on). A lower output resolution or upscaler preset needs "
              "less.\n"
              "GPU: video memory full: image memory allocated past the driver's budget (the driver may keep it in "
              "system memory: slower, but the game goes on). A lower output resolution or upscaler preset needs "
              "less.\n");

    // The heap limit itself is never passed.
    EXPECT_EQ(vmaAllocateMemory(allocator, &requirements, &anyhow, &allocation, nullptr), VK_SUCCESS);
    // The total is now 56 + 8 = 64 MiB, so reaching the limit exactly is allowed. One more request
    // would make 72 MiB and has to fail even without the budget flag.
    held.push_back(allocation);
    EXPECT_EQ(vmaAllocateMemory(allocator, &requirements, &anyhow, &allocation, nullptr),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    for (VmaAllocation a : held) {
        vmaFreeMemory(allocator, a);
    }
    vmaDestroyAllocator(allocator);
}

TEST_F(KqvmaDeviceTest, BudgetsComeFromTheDriverWhenAsked) {
    // The flag used next is valid only where the device has the memory budget extension, so the
    // test stops here without it.
    ASSERT_TRUE(instance.CanReportMemoryUsage());
    VmaAllocator allocator = MakeAllocator(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT);
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(allocator, budgets);
    EXPECT_GT(budgets[0].budget, 0u);
    // This allocator has allocated nothing, so its own bookkeeping would say 0. A usage above 0
    // has to be the driver's figure for the process.
    EXPECT_GT(budgets[0].usage, 0u);
    // The instance's figure must match heap 0 as the allocator reports it, which ties the two ways
    // of asking the driver together.
    EXPECT_EQ(instance.GetDeviceMemoryBudgetNow(), budgets[0].budget);
    EXPECT_GT(instance.GetDeviceMemoryUsage(), 0u);
    vmaDestroyAllocator(allocator);
}

// Tests the budget arithmetic on invented heaps, so sizes and GPU kinds that the test machine
// lacks are covered as well.
TEST(MemoryBudgetTest, WorkedValues) {
    constexpr u64 GiB = 1ull << 30;
    struct Case {
        const char* what;
        bool integrated;
        bool extension;
        std::vector<Vulkan::HeapBudgetInput> heaps;
        std::vector<u64> valid;
        u64 budget;
    };
    // The discrete cases fit a reserve of one eighth, at most 1 GiB: 6 GiB gives 5.25, 8 gives 7
    // and 16 gives 15 rather than 14. With the extension the heap's budget of 4 GiB replaces its
    // size of 8, giving 3.5, and the 3 GiB in use are not taken off. The integrated case adds both
    // heaps, 12 + 4 = 16 GiB, and expects 7; the smaller one lands on the 2 GiB floor.
    const Case cases[] = {
        {"6 GiB discrete", false, false, {{6 * GiB, true, 0, 0}}, {0}, 6 * GiB - 6 * GiB / 8},
        {"8 GiB discrete", false, false, {{8 * GiB, true, 0, 0}}, {0}, 7 * GiB},
        {"16 GiB discrete, host heap ignored", false, false,
         {{32 * GiB, false, 0, 0}, {16 * GiB, true, 0, 0}}, {1}, 15 * GiB},
        {"budget extension: budgets summed, usage kept", false, true,
         {{8 * GiB, true, 4 * GiB, 3 * GiB}, {32 * GiB, false, 30 * GiB, 0}}, {0}, 4 * GiB - GiB / 2},
        {"integrated 16 GiB, 1 GiB used", true, true, {{16 * GiB, true, 12 * GiB, GiB}, {0, false, 4 * GiB, 0}},
         {0, 1}, 7 * GiB},
        {"integrated, never below 2 GiB", true, true, {{9 * GiB, true, 9 * GiB, GiB / 2}}, {0}, 2 * GiB},
        {"no video memory", false, false, {{16 * GiB, false, 0, 0}}, {}, 0},
    };
    for (const auto& c : cases) {
        const auto result = Vulkan::ComputeMemoryBudget(c.integrated, c.extension, c.heaps);
        // The heap list matters as much as the sum: host heaps are left out on a discrete GPU but
        // counted on an integrated one, and without video memory the list is empty and the budget
        // 0.
        EXPECT_EQ(result.valid_heaps, c.valid) << c.what;
        EXPECT_EQ(result.total_memory_budget, c.budget) << c.what;
    }
}

} // namespace
