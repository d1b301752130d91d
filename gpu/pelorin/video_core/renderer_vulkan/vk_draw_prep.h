// The pipeline keys of upcoming draws, prepared ahead of the GPU command thread.
//
// A guest draw command buffer is copied when it is submitted (`Build`, `Enqueue`). One scanner
// thread, "kq:DrawScan", walks the queued buffers in submission order following the register state
// they produce, and records for each its register checksum at start and end and the register
// blocks it changes. Workers, "kq:DrawPrep<i>", claim scanned submissions the command thread has
// not started, rebuild the registers at their start from the tail state and the deltas of the
// submissions before, and prepare every draw's record: its graphics key, stages and descriptors.
// All of them run at idle priority. The command thread takes records in draw order (`NextDraw`);
// the pipeline cache uses one only when it still holds for the live registers.
//
// Threads: `Build` and `Enqueue` on the submitting thread (numbers consecutive, enqueued in order);
// `BeginSubmission`, `NextDraw`, `EndSubmission`, `Count` and `KeepCurrent` on the command thread.
// One mutex guards the queue, the tail, the baseline and the flags' transitions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/reg_delta.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

namespace Vulkan {

class PipelineCache;

/// One guest graphics submission and its prepared draws, shared by the preparation threads, the
/// command thread and the draw pipe's keep-alive list.
struct PreparedSubmission {
    u64 seq = 0;
    std::vector<u32> commands;
    std::unique_ptr<PreparedDraw[]> draws;
    u32 num_draws = 0;
    /// The storage the records' descriptor pointers point into.
    std::vector<std::unique_ptr<u32[]>> flat_chunks;
    u64 start_checksum = 0;
    u64 end_checksum = 0;
    AmdGpu::RegDelta delta;
    std::atomic<bool> scanned{false};
    std::atomic<bool> claimed{false};
    std::atomic<bool> gpu_done{false};
};

/// Bump storage of 16384-word chunks for a submission's records. Chunks never move, so what
/// `AppendArray` returns stays valid while the chunks are owned.
class FlatArena {
public:
    static constexpr size_t ChunkWords = 16384;

    /// Copies `count` elements, 8-byte aligned, and returns the copy.
    template <typename T>
    T* AppendArray(const T* elements, size_t count) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
        const size_t words = (sizeof(T) * count + 3) / 4;
        u32* const to = Reserve(words);
        if (count != 0) {
            std::memcpy(to, elements, sizeof(T) * count);
        }
        return reinterpret_cast<T*>(to);
    }
    /// Drops the chunks and starts the next append on a new chunk.
    void Discard() {
        chunks.clear();
        used = ChunkWords;
    }
    std::vector<std::unique_ptr<u32[]>> TakeChunks() {
        used = ChunkWords;
        return std::move(chunks);
    }
    size_t NumChunks() const {
        return chunks.size();
    }

private:
    u32* Reserve(size_t words);

    std::vector<std::unique_ptr<u32[]>> chunks;
    size_t used = ChunkWords;
};

/// The number of preparation workers: KQ_PREP_WORKERS (atoi, clamped to 0..16) when set, else
/// half the available processors, at most 8, and 1 below 2 processors.
u32 PrepWorkerCount(const char* value, u32 cpus);

/// The descriptor hash of a prepared image: its use bits and four descriptor words.
u64 PreparedImageHash(bool is_written, bool is_depth, bool is_array, const u64 (&words)[4]);

class DrawPreparation final : public AmdGpu::DrawPreparation {
public:
    /// Starts the scanner and `worker_count` workers (none when 0) and prints the start-up line.
    DrawPreparation(PipelineCache& pipeline_cache, u32 worker_count);
    /// The same with the worker count from KQ_PREP_WORKERS and the available processors.
    explicit DrawPreparation(PipelineCache& pipeline_cache);
    /// Stops and joins the workers (last first), then the scanner.
    ~DrawPreparation() override;
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    bool Enabled() const {
        return worker_count != 0;
    }
    u32 WorkerCount() const {
        return worker_count;
    }
    /// Threads started (the scanner and the workers).
    u32 ThreadCount() const {
        return static_cast<u32>(workers.size()) + (scanner.joinable() ? 1u : 0u);
    }

    std::shared_ptr<PreparedSubmission> Build(std::span<const u32> dcb) override;
    void Enqueue(u64 seq, std::shared_ptr<PreparedSubmission> submission) override;
    void BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) override;
    void EndSubmission() override;
    const PreparedDraw* NextDraw() override;

    /// Counts a prepared record as usable or not; with KQ_FRAME_STATS present prints a line at
    /// most every 5 s.
    void Count(bool usable);
    /// Records counted usable and not since the last statistics line (the command thread).
    u64 Used() const {
        return used;
    }
    u64 Unused() const {
        return unused;
    }
    /// The current submission, for the draw pipe's keep-alive list.
    std::shared_ptr<const void> KeepCurrent() const {
        return current;
    }

    /// Statistics and test probes (any thread).
    u64 Rebases() const;
    /// Holds the scanner before its next submission, or lets it go on (tests of a scanner that
    /// falls behind).
    void HoldScanner(bool hold);
    /// Waits until every queued submission is scanned and every claimable one prepared (tests).
    void WaitIdle();

    /// A worker thread's own state.
    struct Worker;

private:

    void StartThreads();
    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index);
    void Prepare(Worker& worker, PreparedDraw& record, u64 checksum);
    void Collect();

    PipelineCache& pipeline_cache;
    std::unique_ptr<AmdGpu::Regs> initial_regs;
    u64 initial_checksum = 0;
    u64 baseline_seq = 0;
    std::unique_ptr<AmdGpu::Regs> tail_regs;
    u64 tail_seq = 0;
    u64 tail_checksum = 0;
    u64 rebases = 0;
    bool baseline_ready = false;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<PreparedSubmission>> submissions;
    std::atomic<u64> gpu_seq{0};
    std::shared_ptr<PreparedSubmission> current;
    u32 current_draw = 0;
    u64 used = 0;
    u64 unused = 0;
    s64 stats_ns = -1;
    u32 worker_count = 0;
    /// Workers between a claim and the end of its preparation.
    u32 busy_workers = 0;
    bool scanner_held = false;
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
