// Test helpers for GPU memory: a fixture with a validated device and a scheduler, spies on the
// names given to objects and on direct buffer destruction, allocator statistics and a heap-capped
// allocator, and the barriers between test copies.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "gpu/pelorin/video_core/renderer_vulkan/vk_test_util.h"

namespace VkTest {

/// A lavapipe device with the validation layers on and one scheduler; every test ends with the
/// GPU idle and without validation errors.
class GpuTest : public testing::Test {
protected:
    GpuTest() : instance{-1, true}, validation{instance.GetInstance()}, scheduler{instance} {}
    ~GpuTest() override {
        scheduler.Finish();
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        EXPECT_EQ(instance.ValidationErrorCount(), 0u) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    /// Signals `value` on a timeline semaphore from the host.
    void HostSignal(Vulkan::Semaphore& semaphore, u64 value) {
        ASSERT_EQ(instance.GetDevice().signalSemaphore({.semaphore = semaphore.Handle(), .value = value}),
                  vk::Result::eSuccess);
    }

    Vulkan::Instance instance;
    ValidationMessages validation;
    Vulkan::Scheduler scheduler;
};

/// Records the debug names given to objects while it lives.
class ObjectNames {
public:
    ObjectNames() {
        real = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
        active = this;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = &Spy;
    }
    ~ObjectNames() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = real;
        active = nullptr;
    }

    /// The last name given to `handle`, empty when none.
    template <typename Handle>
    std::string Of(Handle handle) {
        std::scoped_lock lock{mutex};
        const auto raw = reinterpret_cast<u64>(static_cast<typename Handle::CType>(handle));
        const auto found = names.find(raw);
        return found == names.end() ? std::string{} : found->second;
    }

private:
    static VKAPI_ATTR VkResult VKAPI_CALL Spy(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
        {
            std::scoped_lock lock{active->mutex};
            active->names[info->objectHandle] = info->pObjectName ? info->pObjectName : "";
        }
        return active->real ? active->real(device, info) : VK_SUCCESS;
    }

    static inline ObjectNames* active = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT real = nullptr;
    std::mutex mutex;
    std::map<u64, std::string> names;
};

/// Counts vkDestroyBuffer calls made through the renderer's dispatcher (the allocator destroys its
/// buffers through its own entry points).
class DestroyCounter {
public:
    DestroyCounter() {
        real = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyBuffer;
        active = this;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyBuffer = &Spy;
    }
    ~DestroyCounter() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyBuffer = real;
        active = nullptr;
    }
    int Count() const {
        return count.load();
    }

private:
    static VKAPI_ATTR void VKAPI_CALL Spy(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* callbacks) {
        active->count.fetch_add(1);
        active->real(device, buffer, callbacks);
    }

    static inline DestroyCounter* active = nullptr;
    PFN_vkDestroyBuffer real = nullptr;
    std::atomic<int> count{0};
};

/// Allocations the allocator holds over all heaps.
inline u64 AllocationCount(VmaAllocator allocator) {
    std::vector<VmaBudget> budgets(VK_MAX_MEMORY_HEAPS);
    vmaGetHeapBudgets(allocator, budgets.data());
    u64 count = 0;
    for (const VmaBudget& budget : budgets) {
        count += budget.statistics.allocationCount;
    }
    return count;
}

/// An allocator on the instance's device whose every heap holds at most `cap` bytes.
struct CappedAllocator {
    CappedAllocator(const Vulkan::Instance& instance, u64 cap) {
        const std::vector<VkDeviceSize> limits(VK_MAX_MEMORY_HEAPS, cap);
        const VmaVulkanFunctions functions{
            .vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
            .vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
        };
        const VmaAllocatorCreateInfo ci{
            .flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT,
            .physicalDevice = instance.GetPhysicalDevice(),
            .device = instance.GetDevice(),
            .pHeapSizeLimit = limits.data(),
            .pVulkanFunctions = &functions,
            .instance = instance.GetInstance(),
            .vulkanApiVersion = VK_API_VERSION_1_3,
        };
        EXPECT_EQ(vmaCreateAllocator(&ci, &allocator), VK_SUCCESS);
    }
    ~CappedAllocator() {
        vmaDestroyAllocator(allocator);
    }
    CappedAllocator(const CappedAllocator&) = delete;
    CappedAllocator& operator=(const CappedAllocator&) = delete;

    VmaAllocator allocator{};
};

/// Orders a transfer write before a later transfer read.
inline void TransferBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .dstAccessMask = vk::AccessFlagBits2::eTransferRead |
                                                      vk::AccessFlagBits2::eTransferWrite};
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

/// Makes transfer writes visible to host reads.
inline void HostReadBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

} // namespace VkTest
