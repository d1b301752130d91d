// The Vulkan core's staging and creation on lavapipe under validation: staged bytes in their
// buffers until their frame retires, a full staging list, and the step a failed creation names;
// the object tracker at device destruction sees anything left behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_resources.h"
#include "ffx_vk_staging.h"
#include "fsr_vk_device.h"

namespace FfxVkStagingTest {

using FfxVkResources::Hold;
using FsrVkTest::Joined;
using FfxVkResources::Step;

// Runs staging and buffer or image creation against a device made anew for each test. SetUp copies
// the handles of `vk` into `device`, which the tests pass to the calls they check; the failure
// test builds its own copy with some Vulkan calls replaced. A test must release everything it
// created before it returns, because TearDown destroys the device and then expects an empty
// message list.
class FfxVkStaging : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vk.CreateDevice());
        device = {vk.device, vk.physical, nullptr, nullptr};
    }

    /// Destroys the device: the object tracker reports every object still on it.
    void TearDown() override {
        vk.DestroyDevice();
        // Read after the destruction, because a leaked object is reported while the device goes
        // away.
        EXPECT_EQ(Joined(vk.TakeMessages()), "");
    }

    // Maps the buffer's memory, copies `size` bytes out and unmaps, so the result outlives the
    // buffer. The memory must be host-visible and not already mapped. A failed map records a
    // failure and returns an empty vector instead of reading through null.
    std::vector<uint8_t> Contents(const FfxVkResources::Buffer& buffer, size_t size) {
        void* mapped = nullptr;
        EXPECT_EQ(vkMapMemory(vk.device, buffer.memory.memory, 0, size, 0, &mapped), VK_SUCCESS);
        if (mapped == nullptr) {
            return {};
        }
        // Without host coherence, Vulkan requires an invalidate before the host can rely on what
        // it reads through the mapping.
        if ((buffer.memory.properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
            VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
            range.memory = buffer.memory.memory;
            range.size = VK_WHOLE_SIZE;
            vkInvalidateMappedMemoryRanges(vk.device, 1, &range);
        }
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size);
        vkUnmapMemory(vk.device, buffer.memory.memory);
        return bytes;
    }

    FsrVkTest::Device vk;
    FfxVkResources::Device device;
};

// Payload kept with each staged block; its number tells the blocks of one list apart.
struct Target {
    int resource = 0;
};

TEST_F(FfxVkStaging, StagedBytesStayInTheirBufferUntilTheirFrameRetires) {
    FfxVkResources::Staging<FfxVkResources::Growable, FfxVkResources::NoLock, Target> staging;
    std::vector<uint8_t> pattern(16);
    // Gives 1, 4, 7 up to 46: no byte repeats, so a shifted or partial copy would show.
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(3 * i + 1);
    }
    decltype(staging)::Block* copied = nullptr;
    decltype(staging)::Block* filled = nullptr;
    // Starts at a failing step, so the kNone expected below must have been written by the
    // successful call.
    Step failed = Step::kCreate;
    ASSERT_EQ(staging.Stage(device, {.source = pattern.data(), .size = 16, .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
                            Hold::ForFrame(4), {1}, &copied, &failed),
              VK_SUCCESS);
    EXPECT_EQ(failed, Step::kNone);
    // With no source, the block is filled with `value`: eight bytes of 0x5A. The step pointer is
    // left out here, as it is optional.
    ASSERT_EQ(staging.Stage(device, {.value = 0x5A, .size = 8, .usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},
                            Hold::Unassigned(), {2}, &filled),
              VK_SUCCESS);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(copied->size, 16u);
    EXPECT_EQ(copied->payload.resource, 1);
    EXPECT_NE(copied->buffer.memory.properties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0u);
    EXPECT_EQ(Contents(copied->buffer, 16), pattern);
    EXPECT_EQ(Contents(filled->buffer, 8), std::vector<uint8_t>(8, 0x5A));

    // Frame 3 comes before the copied block's frame 4, so both blocks stay.
    staging.Retire(device, 3);
    EXPECT_EQ(staging.Count(), 2u);
    // Reaches the copied block's own frame and destroys it; `copied` must not be used from here
    // on.
    staging.Retire(device, 4);
    EXPECT_EQ(staging.Count(), 1u);
    // The unassigned block waits for the frame that uses it.
    staging.Retire(device, ~uint64_t{0});
    EXPECT_EQ(staging.Count(), 1u);
    // The predicate matches payload 2, so the remaining block now belongs to frame 9 and the next
    // Retire frees it, leaving nothing for TearDown to report.
    staging.Held().Assign(9, [](const decltype(staging)::Block& block) { return block.payload.resource == 2; });
    staging.Retire(device, 9);
    EXPECT_EQ(staging.Count(), 0u);
}

TEST_F(FfxVkStaging, AFullStagingListRefusesAndLeavesNoBuffer) {
    FfxVkResources::Staging<FfxVkResources::Fixed<1>> staging;
    const uint32_t word = 7;
    const FfxVkResources::Staging<FfxVkResources::Fixed<1>>::Data data{
        .source = &word, .size = sizeof(word), .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT};
    ASSERT_EQ(staging.Stage(device, data, Hold::ForFrame(1)), VK_SUCCESS);
    EXPECT_TRUE(staging.Full());
    Step failed = Step::kNone;
    // The same data was accepted a moment ago, so only the full list can be the cause. The refusal
    // has its own result code, is reported as kCreate, and leaves the first block counted.
    EXPECT_EQ(staging.Stage(device, data, Hold::ForFrame(1), {}, nullptr, &failed), VK_ERROR_OUT_OF_POOL_MEMORY);
    EXPECT_EQ(failed, Step::kCreate);
    EXPECT_EQ(staging.Count(), 1u);
    // What is still held goes with Clear; TearDown's object tracker sees anything else.
    staging.Clear(device);
    EXPECT_EQ(staging.Count(), 0u);
}

// Fails without writing the memory handle, so the creating code is left with a buffer or image it
// must undo.
VKAPI_ATTR VkResult VKAPI_CALL RefuseAllocation(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                                VkDeviceMemory*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// A device whose memory types have no host-visible one.
VKAPI_ATTR void VKAPI_CALL DeviceLocalOnly(VkPhysicalDevice physical, VkPhysicalDeviceMemoryProperties* out) {
    // Starts from the driver's real answer and clears flags only, so type indices and heaps still
    // match the device.
    vkGetPhysicalDeviceMemoryProperties(physical, out);
    for (uint32_t i = 0; i < out->memoryTypeCount; ++i) {
        out->memoryTypes[i].propertyFlags &= ~(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    }
}

TEST_F(FfxVkStaging, AFailedCreationNamesItsStepAndLeavesNothing) {
    FfxVkResources::Calls refusing{};
    refusing.allocateMemory = RefuseAllocation;
    FfxVkResources::Calls device_local{};
    device_local.getPhysicalDeviceMemoryProperties = DeviceLocalOnly;
    const VkImageCreateInfo image_info =
        FfxVkResources::ImageInfo2D(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
    struct Case {
        const char* what;
        const FfxVkResources::Calls* calls;
        VkMemoryPropertyFlags required;
        VkResult result;
        Step step;
    };
    // A refused allocation and a missing memory type are reported alike: out of device memory, at
    // kAllocate.
    const Case cases[] = {
        {"made", nullptr, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_SUCCESS, Step::kNone},
        {"allocation refused", &refusing, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_ERROR_OUT_OF_DEVICE_MEMORY,
         Step::kAllocate},
        {"no memory type", &device_local, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_ERROR_OUT_OF_DEVICE_MEMORY,
         Step::kAllocate},
    };
    for (const Case& c : cases) {
        const FfxVkResources::Device with{vk.device, vk.physical, nullptr, c.calls};
        FfxVkResources::Buffer buffer;
        // No case expects kBind, so a call that left the step unwritten would fail, even when
        // creation succeeds.
        Step failed = Step::kBind;
        EXPECT_EQ(FfxVkResources::CreateBuffer(with, 64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, c.required, &buffer, &failed),
                  c.result)
            << c.what;
        EXPECT_EQ(failed, c.step) << c.what;
        // Compares two conditions: the handle must be null exactly when creation failed.
        EXPECT_EQ(buffer.buffer == VK_NULL_HANDLE, c.result != VK_SUCCESS) << c.what;
        // Runs after failures too, so Destroy has to accept a buffer that was never made.
        FfxVkResources::Destroy(with, buffer);

        FfxVkResources::Image image;
        failed = Step::kBind;
        // Vulkan does not promise host-visible memory for every image, so the successful case asks
        // for device-local memory instead. The failing cases keep their flags, since those flags
        // cause the missing-type failure.
        const VkMemoryPropertyFlags image_memory =
            c.calls == nullptr ? VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT} : c.required;
        EXPECT_EQ(FfxVkResources::CreateImage(with, image_info, image_memory, &image, &failed), c.result) << c.what;
        EXPECT_EQ(failed, c.step) << c.what;
        EXPECT_EQ(image.image == VK_NULL_HANDLE, c.result != VK_SUCCESS) << c.what;
        FfxVkResources::Destroy(with, image);

        FfxVkResources::Staging<FfxVkResources::Growable> staging;
        const uint32_t word = 1;
        failed = Step::kBind;
        // Stage is given no memory flags, yet it must fail without a host-visible type, because
        // the host writes the staged bytes.
        EXPECT_EQ(staging.Stage(with, {.source = &word, .size = 4, .usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},
                                Hold::ForFrame(1), {}, nullptr, &failed),
                  c.result)
            << c.what;
        EXPECT_EQ(failed, c.step) << c.what;
        // A failed Stage must not leave an entry behind in the list.
        EXPECT_EQ(staging.Count(), c.result == VK_SUCCESS ? 1u : 0u) << c.what;
        staging.Clear(with);
    }
}

} // namespace FfxVkStagingTest
