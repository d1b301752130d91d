// The single-producer single-consumer byte ring between the GPU command thread (stage A), which
// posts recording work as packets, and one recording thread, "kq:DrawRec" (stage B), which hands
// each packet to a handler in order.
//
// Records start at 64-byte positions: an 8-byte `Header` {size, payload} and the payload. A header
// size of 0 is a wrap marker: the rest of that lap of the ring is unused. Positions are byte counts
// that only grow; a position's ring offset is the position modulo `Capacity`.
//
// Threads: `Begin`, `Commit`, `Drain`, `DrainAt`, `Head`, `Idle` and the counters other than
// `busy_cycles` belong to stage A (one thread at a time). `Consumed`, `Reached`, `WaitConsumed`
// and `StageBThreadId` may be called on any thread. The handler runs on stage B only.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class alignas(64) DrawPipe {
public:
    using Handler = void (*)(void* context, const u8* payload, u32 payload_size);

    /// Drain reasons beyond 0..255, which are PM4 opcodes.
    enum Reason : u32 {
        ReasonConstRam = 256,
        ReasonCommands = 257,
        ReasonCompute = 258,
        ReasonSubmissionEnd = 259,
        ReasonDraw = 260,
        ReasonRasterizer = 261,
        NumReasons = 262,
    };

    struct Header {
        u32 size;    // the whole record, a multiple of 64; 0: wrap marker
        u32 payload; // payload bytes written
    };
    static_assert(sizeof(Header) == 8);

    static constexpr u64 Capacity = 16ull << 20;
    static constexpr u32 MaxRecord = 4u << 20;
    static constexpr u32 RecordAlign = 64;

    /// Starts stage B. `spin_us`: how long stage B spins on an empty ring before it sleeps
    /// (`SpinMicros()` reads KQ_PIPE_SPIN_US).
    DrawPipe(Handler handler, void* context, u32 spin_us = SpinMicros());
    /// Drains (reason `ReasonRasterizer`), stops stage B, even when it sleeps, and joins it.
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    /// Reserves a record for `payload_size` bytes and returns where the payload goes; spins while
    /// stage B still holds the space. A record above 4 MiB stops the process (`Fits` tells first).
    u8* Begin(u32 payload_size);
    /// Publishes the record `Begin` reserved, `bytes_written` bytes of payload, and wakes stage B
    /// when it sleeps.
    void Commit(u32 bytes_written);

    /// Waits until stage B has consumed everything published. Counts the drain under `reason`
    /// (values beyond the table count as `ReasonRasterizer`) when it had to wait.
    void Drain(u32 reason);
    /// `Drain`, also adding the waited cycles to the process-wide site table when frame statistics
    /// are on (KQ_FRAME_STATS present).
    void DrainAt(u32 reason, u32 line, const char* site);
    /// Any thread but stage B: waits until stage B has consumed everything published so far.
    /// Returns at once on stage B itself, which would wait for its own progress.
    void WaitConsumed() const;

    u64 Head() const {
        return head;
    }
    u64 Consumed() const {
        return consumed.load(std::memory_order_acquire);
    }
    bool Reached(u64 position) const {
        return Consumed() >= position;
    }
    bool Idle() const {
        return Consumed() == head;
    }
    /// Stage B is blocked in its sleep (any thread; for tests and statistics).
    bool Sleeping() const {
        return sleeping.load(std::memory_order_acquire);
    }
    u32 StageBThreadId() const {
        return stage_b_tid.load(std::memory_order_acquire);
    }
    /// The ring's bytes (tests look at markers through it).
    const u8* Ring() const {
        return ring.get();
    }

    /// The record size of a payload of `payload_size` bytes: header included, rounded up to 64.
    static constexpr u64 Align(u64 payload_size) {
        return (payload_size + sizeof(Header) + RecordAlign - 1) & ~u64{RecordAlign - 1};
    }
    static constexpr bool Fits(u64 payload_size) {
        return Align(payload_size) <= MaxRecord;
    }
    /// True on the stage-B thread of any pipe.
    static bool OnStageB();
    /// KQ_PIPE_SPIN_US, read once: atoi, negative counts as 0; unset: 50, or 200 with 12 or more
    /// processors available.
    static u32 SpinMicros();
    static u32 SpinMicrosFor(const char* value, u32 cpus);
    /// The name of a drain reason in the statistics: a PM4 opcode's name, or the reason's.
    static std::string ReasonName(u32 reason);

    /// The periodic statistics report (stage A): prints when KQ_FRAME_STATS is present, `packets`
    /// is a multiple of 1024 and 5 s passed since the previous report.
    void PrintStats();
    /// Builds the report's text from the growth since the previous one over `seconds` and
    /// `cycles`, and starts the next period (stage A).
    std::string Report(double seconds, u64 cycles);
    /// Adds `cycles` to the site table entry {site, line} (stage A).
    static void AddSiteCycles(const char* site, u32 line, u64 cycles);

    std::array<u64, NumReasons> drains_by_reason{};
    std::array<u64, NumReasons> cycles_by_reason{};
    u64 packets = 0;
    u64 drains = 0;
    u64 drain_cycles = 0;
    std::atomic<u64> busy_cycles{0};

private:
    void Run(std::stop_token stop);
    /// Spins until `position + size - consumed` fits in the ring.
    void WaitForSpace(u64 position, u64 size);

    Handler handler;
    void* context;
    u32 spin_us;
    std::unique_ptr<u8[]> ring;
    u64 head = 0;
    u32 pending_size = 0;
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> consumed{0};
    alignas(64) std::atomic<u32> wake{0};
    std::atomic<bool> sleeping{false};
    std::atomic<u32> stage_b_tid{0};

    // The previous report's totals.
    u64 report_packets = 0;
    u64 report_drains = 0;
    u64 report_drain_cycles = 0;
    u64 report_busy_cycles = 0;
    u64 report_tsc = 0;
    s64 report_ns = -1;

    std::jthread thread;
};

/// Objects that packets still in the pipe point into, each held until stage B has consumed the
/// pipe up to the position it was retired at. Stage A only.
class PipeKeepAlive {
public:
    /// Drops the entries stage B has passed; then, when stage B has not consumed everything,
    /// holds `object` until it has consumed up to the current head.
    void Retire(const DrawPipe& pipe, std::shared_ptr<const void> object);
    size_t Size() const {
        return entries.size();
    }

private:
    std::deque<std::pair<u64, std::shared_ptr<const void>>> entries;
};

} // namespace Vulkan
