// A host-visible ring into which the command thread copies small read-only buffers, so that the
// draw-recording thread binds them without reading guest memory or touching the buffer cache.
//
// Positions are byte counts that only grow; a position's place in the buffer is its value modulo
// the ring size. Space is reused one lap later, once the GPU has finished every tick whose commands
// read it: the recording thread stamps the position each tick's commands reached (Stamp, Publish),
// and the command thread retires stamps whose tick the GPU has passed when it needs space.
//
// Threads: Allocate, Retire, Data and Flush belong to the command thread (stage A); Stamp and
// Publish to the recording thread (stage B). `stamps_head` hands entries from B to A.
#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

class alignas(64) ConstantRing {
public:
    static constexpr u64 Size = u64{32} << 20;
    static constexpr u64 MaxStamps = 1024;

    struct StampEntry {
        u64 end = 0;
        u64 tick = 0;
    };

    /// Makes the 32 MiB stream buffer; one without a host mapping stops the process.
    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ~ConstantRing();
    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    vk::Buffer Handle() const {
        return buffer.Handle();
    }
    /// `size` bytes at `alignment` that never straddle the end of the buffer, or nothing while the
    /// GPU may still read the space a lap earlier. Never waits.
    std::optional<u64> Allocate(u64 size, u64 alignment);
    /// Where `position` lies in the mapping.
    u8* Data(u64 position) const;
    /// Makes the CPU's writes of the range visible to the device.
    void Flush(u64 position, u64 size);
    u64 Position() const {
        return position;
    }
    u64 Retired() const {
        return retired;
    }

    /// Stage B, after each packet: the current tick's commands read up to `end`.
    void Stamp(u64 end);
    /// Enters {end, tick} unless `end` was the last entered or 1024 stamps are outstanding.
    void Publish(u64 end, u64 tick);
    /// Moves `retired` past every stamp whose tick the GPU has finished.
    void Retire();

private:
    Scheduler& scheduler;
    VideoCore::Buffer buffer;
    u64 position = 0;
    u64 retired = 0;
    u64 pending_end = 0;
    u64 pending_tick = 0;
    u64 last_published = 0;
    std::array<StampEntry, MaxStamps> stamps{};
    alignas(64) std::atomic<u64> stamps_head{0};
    alignas(64) std::atomic<u64> stamps_tail{0};
};

} // namespace Vulkan
