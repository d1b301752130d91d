// Pools whose resources are recycled by ticks of a master semaphore instead of fences: a
// resource handed out while the current tick is T may be reused once the GPU has reached T.
// Neither pool locks: each is used by one thread at a time (the scheduler's submission path under
// the submit mutex, or the pipeline cache's binding path).
#pragma once

#include <deque>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class ResourcePool {
public:
    explicit ResourcePool(Semaphore* work_semaphore, std::size_t grow_step);
    virtual ~ResourcePool() = default;

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    /// A slot whose resource the GPU is done with, stamped with the current tick. Searches
    /// round-robin from after the last slot handed out; grows by one step when none is free.
    std::size_t CommitResource();
    /// Grows the pool by one step; returns the first new slot (not stamped).
    std::size_t ManageOverflow();
    /// Creates the resources of slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t FindFree(std::size_t begin, std::size_t end, u64 gpu_tick) const;

    Semaphore* work_semaphore;
    std::size_t grow_step;
    std::size_t hint_iterator = 0;
    std::vector<u64> ticks;
};

/// The primary command buffers of one scheduler, one per submission.
class CommandPool final : public ResourcePool {
public:
    explicit CommandPool(const Instance& instance, Semaphore* work_semaphore);
    ~CommandPool() override;

    /// A command buffer the GPU is done with; the caller begins it (which resets it).
    vk::CommandBuffer Commit();

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::UniqueCommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

/// Descriptor sets of any layout, allocated 32 at a time per layout from large pools; a pool that
/// runs out is retired with the current tick and reset for reuse once that tick has finished.
class DescriptorHeap final {
public:
    /// `pool_sizes` must outlive the heap.
    explicit DescriptorHeap(const Instance& instance, Semaphore* work_semaphore,
                            std::span<const vk::DescriptorPoolSize> pool_sizes, u32 descriptor_heap_count = 1024);
    /// Waits for the ticks of retired pools; the owner has finished all work using the current one.
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    /// A fresh set of `layout`, valid until the GPU has finished the current tick.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    /// Pools created so far (the current one and the retired ones).
    std::size_t PoolCount() const {
        return pending_pools.size() + 1;
    }

private:
    void CreateDescriptorPool();

    static constexpr std::size_t kBatch = 32;

    vk::Device device;
    Semaphore* work_semaphore;
    u32 descriptor_heap_count;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    std::unordered_map<u64, std::vector<vk::DescriptorSet>> descriptor_sets;
};

} // namespace Vulkan
