// The emulated GPU command processor. The guest's GPU driver hands it command buffers; it keeps
// one queue per hardware ring, turns each submission into a resumable task and runs every task on
// its own thread "Pelorin:GpuCommandProcessor", one step of one queue at a time, round robin.
// Tasks interpret PM4 packets, keep the register file, drive the rasterizer, write fences and
// raise interrupts. Other threads post work to the same thread with SendCommand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <semaphore>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "core/platform/platform.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/task.h"
#include "video_core/amdgpu/vo_port_labels.h"

namespace AmdGpu {

inline constexpr const char* GpuCommandProcessorThreadName = "Pelorin:GpuCommandProcessor";

/// Surface size hint of a render target, taken from the NOP after its set-up sequence.
union CbDbExtent {
    struct {
        u16 width;
        u16 height;
    };
    u32 raw;
};

/// A fence or data write queued on the draw pipe and not yet performed.
struct PendingFence {
    VAddr address;
    u64 data;      // the bytes to be written, little-endian
    u32 num_bytes; // 1..8
    u64 position;  // the pipe's head when it was queued
};

/// A command stream copied out of guest memory. Every task owns its stream, so interpretation
/// never reads guest pages in place: not where the GPU library protects them for tracking, nor
/// after the guest unmapped them while the task waited.
struct CommandStream {
    VAddr address = 0; // where the guest keeps it
    std::vector<u32> words;

    /// The guest address of a word of `words`.
    VAddr AddressOf(const u32* word) const { return address + static_cast<VAddr>(word - words.data()) * 4; }
};

/// One mapped compute ring.
struct AscQueueInfo {
    /// The longest legal type-3 packet: a count of 0x3FFE plus its header and first dword.
    static constexpr u32 MaxPacketDwords = 0x3FFE + 2;

    VAddr map_addr = 0;
    u32* read_addr = nullptr; // the guest's read pointer, in dwords
    u32 ring_size_dw = 0;
    u32 pipe_id = 0;
    /// A packet cut by the end of a batch, sized to the whole packet; the first `tmp_dwords` are
    /// held, the rest come with the following batches.
    std::vector<u32> tmp_packet;
    u32 tmp_dwords = 0;
};

class Liverpool {
public:
    static constexpr u32 GfxQueueId = 0;
    static constexpr u32 NumGfxRings = 1;
    static constexpr u32 NumComputePipes = 7;
    static constexpr u32 NumQueuesPerPipe = 8;
    static constexpr u32 NumComputeRings = NumComputePipes * NumQueuesPerPipe;
    static constexpr u32 NumTotalQueues = NumGfxRings + NumComputeRings;
    static constexpr u64 NoSeq = ~u64{0};
    /// Nested indirect buffers deeper than this are dropped (the hardware nests two levels).
    static constexpr u32 MaxIndirectDepth = 8;
    static constexpr u32 ConstantRamSize = 48 * 1024;
    static constexpr size_t MaxStreamBuffers = 8;

    using ComputeProgram = AmdGpu::ComputeProgram;
    using ColorBuffer = AmdGpu::ColorBuffer;
    using DepthBuffer = AmdGpu::DepthBuffer;
    using ShaderProgram = AmdGpu::ShaderProgram;

    struct Options {
        /// Without the thread, tests and tools run queued work with RunQueuedWork.
        bool start_thread = true;
    };

    Liverpool();
    explicit Liverpool(Options options);
    /// Requests a stop and joins the GPU thread, which leaves at its next wait.
    ~Liverpool();
    /// The same before destruction, so that the rasterizer can go first: no task runs afterwards.
    /// Idempotent. Not on the GPU thread.
    void StopThread();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    /// Queues a graphics submission: a draw buffer and a (possibly empty) constant buffer in guest
    /// memory, copied out before this returns (a buffer that cannot be read is logged and runs
    /// empty). Any thread.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);

    /// Queues a graphics submission whose draw buffer lies in the GPU library's own memory, not
    /// the guest's (the driver's default state); copied before this returns. Any thread.
    void SubmitGfxHost(std::span<const u32> dcb);

    /// Queues the new contents of compute ring `vqid` (1..56; any other index stops the process),
    /// copied out of guest memory before this returns. The ring must have been inserted into
    /// `asc_queues` at slot vqid - 1. Any thread.
    void SubmitAsc(u32 vqid, std::span<const u32> acb);

    /// The guest ended its submissions for a frame: the next pass flushes the rasterizer. Any thread.
    void SubmitDone() noexcept;

    /// No task queued, and (unless KQ_WORK_RETIRED starts with '0') the last pass found none left.
    bool IsGpuIdle() const;

    /// Posts `func` to the GPU thread, where it runs before the next packet of any queue. With
    /// `wait_done` the caller blocks until it has run, so a caller that may be the GPU thread
    /// itself must compare with GetGpuCommandProcessorThread and call `func` directly instead.
    template <bool wait_done, typename Func>
    void SendCommand(Func&& func) {
        if constexpr (wait_done) {
            std::binary_semaphore done{0};
            PostCommand([&func, &done] {
                func();
                done.release();
            });
            done.acquire();
        } else {
            PostCommand(Common::UniqueFunction<void>{std::forward<Func>(func)});
        }
    }

    /// The video-out port whose labels WAIT_REG_MEM may wait on. Set before submitting.
    void SetVoPort(VoPortLabels* port);
    /// Until a rasterizer is bound, draws, dispatches and DMA are skipped and data writes and
    /// fences are performed at once. Set before submitting.
    void BindRasterizer(RasterizerInterface* rasterizer);

    /// The compute registers of the queue being run (GPU thread, while a dispatch is recorded).
    ComputeProgram& GetCsRegs();
    std::thread::id GetGpuCommandProcessorThread() const { return gpu_id.load(); }
    /// Whether the command processor runs its own thread (else RunQueuedWork serves it).
    bool HasGpuThread() const { return process_thread.joinable(); }
    /// Whether a task of compute ring `vqid` (1..56) is queued or running. Any thread.
    bool HasQueuedAscWork(u32 vqid);
    u32 GetGpuCommandProcessorThreadId() const { return gpu_tid.load(); }

    /// Without a GPU thread: runs queued work on the calling thread for at most `max_steps` queue
    /// steps (posted commands included); true when no task or command is left.
    bool RunQueuedWork(u32 max_steps);

    static void ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& checksum,
                                            RegDirty* dirty);

    // Fences (any thread that runs the fence task).
    static void SignalEop(const PM4CmdEventWriteEop& packet);
    /// With KQ_ASYNC_FENCES (leading '1', read once) and OptAsyncFences clear, the write and the
    /// interrupt are handed to the host copy pool and happen, on a pool thread, after every copy
    /// queued there before; otherwise after the scheduler's host copies.
    static void RunEventWriteEop(RasterizerInterface& rasterizer, const void* packet);
    static void RunEventWriteEos(RasterizerInterface& rasterizer, const void* packet);
    static void SignalFlip(RasterizerInterface& rasterizer, const void* packet);
    static void RunWriteData(RasterizerInterface& rasterizer, const void* packet);
    static void RunDmaData(RasterizerInterface& rasterizer, const void* packet);

    /// The value and size an end-of-pipe or RELEASE_MEM fence writes; 0 bytes for none.
    struct FenceValue {
        u64 value;
        u32 num_bytes;
    };
    static FenceValue ComputeFenceValue(DataSelect data_sel, u32 data_lo, u32 data_hi);
    /// TSC counts scaled to the GPU clock without overflow.
    static u64 ScaleToGpuClock(u64 tsc, u64 tsc_frequency, u64 gpu_frequency);
    static u64 GpuCoreClockFrequency();

    // Pending-write record (GPU thread).
    void NotePendingWrite(std::span<const u32> write_data_packet, u32 num_bytes);
    void NotePendingFences(std::span<const u32> packet);
    bool PendingFenceValue(VAddr address, u32& value) const;

    // The command processor's state. Unless stated, only the GPU thread (or the thread that runs
    // RunQueuedWork) may use these: the rasterizer and the pipeline cache read them while that
    // thread records a draw or dispatch through them.
    Regs& GetRegs() { return regs; }
    const Regs& GetRegs() const { return regs; }
    /// Register blocks changed since the draw path last cleared them.
    RegDirty& GetPipeDirty() { return pipe_dirty; }
    /// The graphics queue's running register-state hash.
    u64 GetRegChecksum() const { return gfx_reg_checksum; }
    u32 GetIndexBufferNumIndices() const { return index_buffer_num_indices; }
    /// Surface size hints of colour target `target` (0..7) and of the depth target.
    CbDbExtent GetLastCbExtent(u32 target) const { return last_cb_extent[target]; }
    CbDbExtent GetLastDbExtent() const { return last_db_extent; }
    /// Mapped compute rings (slot = virtual queue index - 1). Running compute tasks keep
    /// references into it, so rings are mapped and unmapped on the GPU thread (SendCommand with
    /// wait_done), or before any submission without a thread, and never while a task of that ring
    /// is queued.
    Common::SlotVector<AscQueueInfo>& AscQueues() { return asc_queues; }

private:
    struct GpuQueue {
        std::mutex m_access;
        std::queue<Task> submits;
        ComputeProgram cs_state{};
    };

    void Process(std::stop_token stoken);
    void QueueGfx(CommandStream dcb, CommandStream ccb);
    /// Runs posted commands; true when it ran any.
    bool ProcessCommands();
    void PostCommand(Common::UniqueFunction<void> func);
    /// Serves the queues until no task or command is left, `max_steps` steps were taken (false)
    /// or a stop was requested (false). Sleeps while every task waits, when allowed.
    bool RunPass(std::stop_token stoken, u64 max_steps, bool may_sleep);
    /// One round-robin step of the queue after `curr_qid`; true when something progressed.
    bool Step();
    void EndPass();
    /// Sleeps until a submission or command arrives after `mark`, a stop is requested or
    /// `timeout` passes.
    void WaitForChange(std::stop_token stoken, u64 mark, std::chrono::microseconds timeout);

    /// Why a stream stops before its next packet (whose own packet is consumed already): a wait
    /// polled on every later resume of its task, or an indirect buffer that runs first.
    struct Pause {
        enum class Kind : u8 { None, Semaphore, RegMem, Rewind, IndirectBuffer };
        Kind kind = Kind::None;
        bool drain = false;      // RegMem: a busy draw pipe is drained before the task suspends
        VAddr valid_address = 0;   // Rewind: the packet's dword 1 in guest memory
        std::array<u32, 8> packet{}; // Semaphore, RegMem: the packet's first dwords
        CommandStream ib;
        explicit operator bool() const { return kind != Kind::None; }
    };
    /// A graphics stream being interpreted.
    struct GraphicsRun {
        CommandStream stream;
        size_t pos = 0;
        u32 depth = 0;
        RasterizerInterface* rasterizer = nullptr;
        DrawPreparation* prep = nullptr;
        Task* ce_task = nullptr;
    };
    /// A compute stream being interpreted: a stretch of a ring, or an indirect buffer.
    struct ComputeRun {
        struct IndirectPatch {
            VAddr header;        // the guest address of a DISPATCH_DIRECT header in the stream
            VAddr indirect_addr; // where its 12 bytes of dimensions really come from
        };
        CommandStream stream;
        size_t pos = 0;
        u32 vqid = 0;
        u32 depth = 0;
        bool is_indirect = false;
        RasterizerInterface* rasterizer = nullptr;
        AscQueueInfo* info = nullptr;
        ComputeProgram* cs = nullptr;
        std::vector<IndirectPatch> patches;
        u32 unreported = 0; // dwords consumed but not yet added to the ring's read pointer
    };

    Task ProcessGraphics(CommandStream dcb, CommandStream ccb, u64 seq, u32 depth);
    Task ProcessCompute(CommandStream acb, u32 vqid, u32 depth, bool is_indirect);
    Task ProcessCeUpdate(CommandStream ccb, u32 depth);
    /// Interpret packets until the stream ends (no pause) or must pause.
    Pause RunGraphicsPackets(GraphicsRun& run);
    Pause RunComputePackets(ComputeRun& run);
    /// Suspends until a paused wait is over.
    Task AwaitPause(Pause pause);

    // Packet handlers of both interpreters. A handler that returns a pause has consumed its
    // packet; the interpreter returns the pause to its task.
    Pause SemaphorePacket(std::span<const u32> packet);
    Pause WaitRegMemPacket(std::span<const u32> packet, bool drain);
    Pause RewindPacket(const CommandStream& stream, std::span<const u32> packet, RasterizerInterface* rasterizer);
    Pause IndirectBufferPacket(std::span<const u32> packet, u32 depth);
    /// WRITE_DATA: queued in GPU order with `in_order`, else performed once queued work is done.
    void WriteDataPacket(std::span<const u32> packet, RasterizerInterface* rasterizer, bool in_order);
    /// DISPATCH_DIRECT: the dimensions into `cs`, then the dispatch when it is initiated.
    static void DispatchDirectPacket(ComputeProgram& cs, std::span<const u32> packet, RasterizerInterface* rasterizer,
                                     std::string_view engine, VAddr at);
    /// Host debug scopes around a draw or dispatch, "<engine>:<guest address>:<name>", when the
    /// rasterizer has host markers on.
    static void BeginWork(RasterizerInterface* rasterizer, std::string_view engine, VAddr at, const char* name);
    static void EndWork(RasterizerInterface* rasterizer);
    /// Polls a paused wait once; true when it is over.
    bool WaitOver(Pause& pause);

    /// Resumes the constant-engine task until `done()` holds, it finishes or it stops making
    /// progress; true when it finished.
    template <typename Pred>
    bool RunConstantEngine(Task& ce_task, Pred done);

    /// Compares a WAIT_REG_MEM's polled value; `readable` false when the value cannot be read.
    bool TestWaitRegMem(const PM4CmdWaitRegMem& wait, bool& readable) const;
    /// Signals, or tries one wait on, a MEM_SEMAPHORE; false while the wait must go on.
    bool TrySemaphore(const PM4CmdMemSemaphore& semaphore);
    /// Whether the task's WAIT_REG_MEM may block the thread in the port's label wait.
    bool UseLabelWait(VAddr address);
    /// Copies `dwords` words from `address` into a stream through the guest-memory interface;
    /// false (logged, the stream empty) when any of them cannot be read. Any thread.
    bool CopyStream(VAddr address, u64 dwords, CommandStream& out);
    /// Keeps a finished stream's buffer for the next copy, so that copies neither fault in fresh
    /// pages nor zero them first. Any thread.
    void RecycleStream(CommandStream&& stream);
    /// A copy of an indirect buffer, or empty (logged) when it cannot be read or nests too deep.
    CommandStream CopyIndirectBuffer(const PM4CmdIndirectBuffer& ib, u32 depth);
    bool IsVoLabelAddress(VAddr address) const;
    void WaitVoLabel(const PM4CmdWaitRegMem& wait);
    void WriteComputeBlock(ComputeProgram& cs, std::span<const u32> packet);
    void EventWritePixelCounters(VAddr address);
    void SetContextRegHints(std::span<const u32> stream, const PM4Type3Header& header);
    /// NOP payloads: guest debug markers and the patched flip.
    void NopPacket(std::span<const u32> packet, const PM4Type3Header& header, RasterizerInterface* rasterizer);
    static void SignalReleaseMem(RasterizerInterface* rasterizer, const PM4CmdReleaseMem& packet,
                                 Platform::InterruptId irq);

    // The register file comes first: readers outside the command processor find it at the start.
    Regs regs;
    u32 index_buffer_num_indices = 0;
    std::array<CbDbExtent, 8> last_cb_extent{};
    CbDbExtent last_db_extent{};
    RegDirty pipe_dirty;
    std::deque<PendingFence> pending_fences;
    u64 gfx_reg_checksum = 0;
    u64 gfx_submit_seq = 0; // under queue 0's m_access
    Common::SlotVector<AscQueueInfo> asc_queues;
    VAddr indirect_args_addr = 0;
    const u32 num_counter_pairs;
    u64 pixel_counter = 0;
    struct ConstantEngine {
        u32 ce_compare_count = 0;
        u32 ce_count = 0;
        u32 de_count = 0;
        std::unique_ptr<std::array<u8, ConstantRamSize>> constants_heap;
    } cblock;
    // Bound from any thread while the GPU thread may run: each pass and task takes its own copy.
    std::atomic<RasterizerInterface*> bound_rasterizer{nullptr};
    std::atomic<VoPortLabels*> bound_vo_port{nullptr};
    const bool guest_markers_enabled;

    std::mutex stream_buffers_mutex;
    std::vector<std::vector<u32>> stream_buffers; // at most MaxStreamBuffers

    std::array<GpuQueue, NumTotalQueues> mapped_queues;
    std::atomic<u32> num_mapped_queues{1};
    std::atomic<u32> num_submits{0};
    std::atomic<bool> work_retired{true};
    std::atomic<u32> num_commands{0};
    std::atomic<bool> submit_done{false};
    std::atomic<u64> submit_events{0}; // grows with every submission and posted command
    mutable std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::queue<Common::UniqueFunction<void>> command_queue;
    std::atomic<std::thread::id> gpu_id{};
    std::atomic<u32> gpu_tid{0};
    s32 curr_qid = -1;
    u64 progress = 0; // grows whenever a task processes a packet or passes a wait
    std::stop_token gpu_stop;
    std::jthread process_thread;
};

} // namespace AmdGpu
