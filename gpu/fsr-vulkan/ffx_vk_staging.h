// Staging: host-visible buffers that carry data to the GPU (a resource's initial contents on their
// way to it, a block of constants a dispatch reads), each held until the frame that used it is
// retired, then destroyed. The buffers live in a `FrameRetirement` of the same storage and lock
// (ffx_vk_storage.h), so the thread rules and the order of retirement are that table's; a buffer is
// destroyed after the lock is released.
#pragma once

#include <cstdint>
#include <utility>

#include <vulkan/vulkan.h>

#include "ffx_vk_frame_retirement.h"
#include "ffx_vk_resources.h"

namespace FfxVkResources {

struct NoPayload {};

/// `Payload` is what the owner keeps beside each buffer (the resource an upload is for).
template <typename Storage, typename Lock = NoLock, typename Payload = NoPayload>
class Staging {
public:
    struct Block {
        Buffer buffer;
        VkDeviceSize size = 0; ///< the bytes staged
        Payload payload{};
    };
    using Blocks = FrameRetirement<Block, Storage, Lock>;

    struct Data {
        const void* source = nullptr; ///< null: `value` in every byte
        int value = 0;
        VkDeviceSize size = 0;
        VkBufferUsageFlags usage = 0;
        VkMemoryPropertyFlags memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    };

    /// A buffer holding `data`, held as `hold` says; `*out` (when given) is its block, valid as
    /// `FrameRetirement::Find`'s record is. On failure nothing is left and `failed` names the step
    /// (kAllocate also when no record could be made; kCreate, with VK_ERROR_OUT_OF_POOL_MEMORY,
    /// when the storage is full).
    VkResult Stage(const Device& device, const Data& data, Hold hold, Payload payload = {}, Block** out = nullptr,
                   Step* failed = nullptr) {
        Owned block = Storage::template Make<Block>();
        if (Storage::Address(block) == nullptr) {
            Report(failed, Step::kAllocate);
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const VkResult result = CreateHostBuffer(device, data.size, data.usage, data.memory, data.source, data.value,
                                                 &Storage::Address(block)->buffer, failed);
        if (result != VK_SUCCESS) {
            return result;
        }
        Storage::Address(block)->size = data.size;
        Storage::Address(block)->payload = payload;
        Block* held = blocks_.Add(std::move(block), hold);
        if (held == nullptr) {
            Destroy(device, Storage::Address(block)->buffer);
            Report(failed, Step::kCreate);
            return VK_ERROR_OUT_OF_POOL_MEMORY;
        }
        if (out != nullptr) {
            *out = held;
        }
        return VK_SUCCESS;
    }

    bool Full() {
        return blocks_.Full();
    }
    uint32_t Count() {
        return blocks_.Count();
    }
    /// The blocks, to visit, assign a frame to, or find (FrameRetirement's calls).
    Blocks& Held() {
        return blocks_;
    }

    /// Destroys the buffers held for a frame up to `completed`.
    void Retire(const Device& device, uint64_t completed) {
        blocks_.Retire(completed, [&device](Owned& block) { Destroy(device, Storage::Address(block)->buffer); });
    }
    /// Destroys every buffer; the GPU must be done with them.
    void Clear(const Device& device) {
        blocks_.Clear([&device](Owned& block) { Destroy(device, Storage::Address(block)->buffer); });
    }

private:
    using Owned = typename Blocks::Owned;

    static void Report(Step* failed, Step step) {
        if (failed != nullptr) {
            *failed = step;
        }
    }

    Blocks blocks_;
};

} // namespace FfxVkResources
