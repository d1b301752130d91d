/*
 * Recycles Vulkan command buffers and descriptor sets by comparing stored semaphore ticks with the
 * tick the GPU is known to have reached. The slot pool keeps one tick per slot and calls the
 * derived class's Allocate when it has to grow, so command buffers come into being on the first
 * Commit rather than in the constructor. Descriptor sets are not tracked one by one: a whole
 * descriptor pool is stamped when it runs out, and its sets are recycled together by a reset.
 */
#include "video_core/renderer_vulkan/vk_resource_pool.h"

#include <array>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"

namespace Vulkan {

ResourcePool::ResourcePool(Semaphore* work_semaphore_, std::size_t grow_step_)
    : work_semaphore{work_semaphore_}, grow_step{grow_step_} {}

// Failure is reported as ticks.size(), not as `end`, so the caller can use one comparison for both
// the tail search and the wrapped search of [0, hint). A slot still holding its initial 0 passes
// for every gpu_tick.
std::size_t ResourcePool::FindFree(std::size_t begin, std::size_t end, u64 gpu_tick) const {
    for (std::size_t i = begin; i < end; ++i) {
        if (ticks[i] <= gpu_tick) {
            return i;
        }
    }
    return ticks.size();
}

std::size_t ResourcePool::CommitResource() {
    const std::size_t count = ticks.size();
    // The first try uses the tick already known and looks only from the hint onward. The semaphore
    // is refreshed only when that fails, and the slots before the hint are searched only with the
    // refreshed value.
    std::size_t found = FindFree(hint_iterator, count, work_semaphore->KnownGpuTick());
    if (found == count) {
        work_semaphore->Refresh();
        const u64 gpu_tick = work_semaphore->KnownGpuTick();
        found = FindFree(hint_iterator, count, gpu_tick);
        if (found == count) {
            found = FindFree(0, hint_iterator, gpu_tick);
        }
        if (found == count) {
            found = ManageOverflow();
        }
    }
    ticks[found] = work_semaphore->CurrentTick();
    // The size is read again because the pool may have grown since `count` was taken: with 4 busy
    // slots and a step of 4, slot 4 is returned, the size is now 8 and the next search starts at
    // 5.
    hint_iterator = (found + 1) % ticks.size();
    return found;
}

std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_capacity = ticks.size();
    ticks.resize(old_capacity + grow_step, 0);
    Allocate(old_capacity, old_capacity + grow_step);
    return old_capacity;
}

CommandPool::CommandPool(const Instance& instance_, Semaphore* work_semaphore)
    : ResourcePool{work_semaphore, 4}, instance{instance_} {
    // eResetCommandBuffer lets a buffer be reset on its own, which beginning a recycled buffer
    // relies on; without it only the whole pool could be reset.
    const vk::CommandPoolCreateInfo pool_ci{
        .flags = vk::CommandPoolCreateFlagBits::eTransient | vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex(),
    };
    auto [result, pool] = instance.GetDevice().createCommandPoolUnique(pool_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}", vk::to_string(result));
    cmd_pool = std::move(pool);
    SetObjectName(instance.GetDevice(), *cmd_pool, "CommandPool");
}

CommandPool::~CommandPool() = default; // the buffers go with the pool

void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    // Slot i of the base class is element i here, so new handles must land at `begin` and the
    // earlier ones keep their index.
    cmd_buffers.resize(end);
    const vk::CommandBufferAllocateInfo alloc_info{
        .commandPool = *cmd_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<u32>(end - begin),
    };
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&alloc_info, cmd_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t i = begin; i < end; ++i) {
        SetObjectName(instance.GetDevice(), cmd_buffers[i], "CommandPool: Command Buffer {}", i);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* work_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_, u32 descriptor_heap_count_)
    : device{instance.GetDevice()}, work_semaphore{work_semaphore_},
      descriptor_heap_count{descriptor_heap_count_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    for (const auto& [pool, tick] : pending_pools) {
        work_semaphore->Wait(tick);
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo pool_ci{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = descriptor_heap_count,
        .poolSizeCount = static_cast<u32>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    auto [result, pool] = device.createDescriptorPool(pool_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}", vk::to_string(result));
    curr_pool = pool;
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    const u64 key = reinterpret_cast<u64>(static_cast<VkDescriptorSetLayout>(layout));
    // An empty entry is created for a layout seen for the first time, and it then takes the same
    // path as a used-up one.
    auto& cached = descriptor_sets[key];
    if (!cached.empty()) {
        const vk::DescriptorSet set = cached.back();
        cached.pop_back();
        return set;
    }

    std::array<vk::DescriptorSetLayout, kBatch> layouts;
    layouts.fill(layout);
    std::array<vk::DescriptorSet, kBatch> sets{};
    vk::DescriptorSetAllocateInfo alloc_info{
        .descriptorPool = curr_pool,
        .descriptorSetCount = static_cast<u32>(kBatch),
        .pSetLayouts = layouts.data(),
    };
    vk::Result result = device.allocateDescriptorSets(&alloc_info, sets.data());
    if (result == vk::Result::eSuccess) {
        // One set of the batch is returned and the other 31 wait in the cache for later calls with
        // this layout.
        cached.assign(sets.begin(), sets.end() - 1);
        return sets.back();
    }
    ASSERT_MSG(result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool,
               "Unexpected error during descriptor set allocation: {}", vk::to_string(result));

    // The retired pool is queued before the front is read, so the deque is never empty there. The
    // current tick is late enough for every set handed out from that pool, since they were all
    // committed at this tick or earlier.
    pending_pools.emplace_back(curr_pool, work_semaphore->CurrentTick());
    const auto [oldest_pool, oldest_tick] = pending_pools.front();
    // Only the oldest pool is tested, as ticks are queued in rising order. The known tick is not
    // refreshed here, so a stale value leads to a new pool rather than a wait.
    if (work_semaphore->KnownGpuTick() < oldest_tick) {
        CreateDescriptorPool();
    } else {
        pending_pools.pop_front();
        curr_pool = oldest_pool;
        // Resetting a pool cannot fail (the call has no result in Vulkan 1.3).
        device.resetDescriptorPool(curr_pool);
    }
    alloc_info.descriptorPool = curr_pool;
    result = device.allocateDescriptorSets(&alloc_info, sets.data());
    ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
               vk::to_string(result));
    // Every cached set belonged to the retired pool.
    descriptor_sets.clear();
    // The entry is looked up again because clear() has destroyed the vector that `cached` referred
    // to.
    descriptor_sets[key].assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

} // namespace Vulkan
