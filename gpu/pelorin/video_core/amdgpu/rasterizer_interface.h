// What the command processor asks of the rasterizer, and of the draw-preparation stage and the
// scheduler behind it. The renderer implements these; the command processor calls them only on
// the GPU command thread unless a method says otherwise.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {
struct PreparedDraw;
struct PreparedSubmission;
} // namespace Vulkan

namespace AmdGpu {

struct Regs;

/// Drain reasons passed to DrainDrawPipe besides packet opcodes.
enum DrainReason : u32 {
    DrainConstantRam = 256,
    DrainCommands = 257,
    DrainCompute = 258,
    DrainSubmissionEnd = 259,
    DrainOrderedTask = 261,
};

/// Prepares the pipeline keys of upcoming draws ahead of the command processor.
class DrawPreparation {
public:
    virtual ~DrawPreparation() = default;

    /// A submission record holding a copy of `dcb` and one slot per direct draw packet, or null
    /// when the stage has no workers. Called on the submitting thread.
    virtual std::shared_ptr<Vulkan::PreparedSubmission> Build(std::span<const u32> dcb) = 0;
    /// Stamps the record with `seq` and queues it for the scanner. Called on the submitting thread,
    /// in sequence order.
    virtual void Enqueue(u64 seq, std::shared_ptr<Vulkan::PreparedSubmission> submission) = 0;
    /// Makes submission `seq` current for NextDraw; `regs` and `checksum` are the register state
    /// the command processor has when the submission starts.
    virtual void BeginSubmission(u64 seq, const Regs& regs, u64 checksum) = 0;
    virtual void EndSubmission() = 0;
    /// The next prepared draw of the current submission in packet order, or null.
    virtual const Vulkan::PreparedDraw* NextDraw() = 0;
};

class RasterizerInterface {
public:
    /// A task run in draw order: it gets the rasterizer and a copy of the bytes it was given.
    using OrderedTask = void (*)(RasterizerInterface& rasterizer, const void* data);

    virtual ~RasterizerInterface() = default;

    virtual bool HostMarkersEnabled() const = 0;
    /// The draw-preparation stage, or null when there is none.
    virtual DrawPreparation* DrawPrep() = 0;

    /// The draw pipe to the recording thread: whether there is one, how many packets have been
    /// queued (`head`) and how many the recording thread has taken (`consumed`); both only grow.
    /// `DrawPipeConsumed` may be read on any thread.
    virtual bool HasDrawPipe() const = 0;
    virtual u64 DrawPipeHead() const = 0;
    virtual u64 DrawPipeConsumed() const = 0;
    /// True only on the draw pipe's recording thread.
    virtual bool OnRecordingThread() const = 0;

    /// Records a draw from the current graphics registers.
    virtual void Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                              VAddr count_address, u32 vertex_sgpr_offset, u32 instance_sgpr_offset) = 0;
    /// Records a dispatch from the compute registers of the queue being run.
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr address, u32 offset, u32 size) = 0;
    virtual void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) = 0;
    virtual void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) = 0;
    virtual u32 ReadDataFromGds(u32 gds_offset) = 0;
    /// Submits the recorded work; returns the tick that submission signals.
    virtual u64 Flush() = 0;
    virtual void Finish() = 0;
    virtual void OnSubmit() = 0;
    virtual void OnFence() = 0;
    virtual void AsyncReadbackFrame() = 0;
    /// Waits until the recording thread has taken every queued packet. Does nothing elsewhere.
    virtual void DrainDrawPipe(u32 reason, u32 line, const char* function) = 0;
    /// Runs `task(*this, data)` in draw order: copies `size` bytes of `data` for the recording
    /// thread and returns true, or runs it before returning (false) when there is no pipe or a
    /// bit of `toggle_mask` is switched off in the runtime's mask.
    virtual bool RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle_mask) = 0;
    /// [address, address + size) will be written by work queued on the pipe.
    virtual void NotePendingGpuWrite(VAddr address, u64 size) = 0;
    virtual void RetireSubmission() = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    /// The draw scheduler's waits: deferred signals done, pending host copies done.
    virtual void WaitDeferredSignals() = 0;
    virtual void WaitHostCopies() = 0;
    /// Runs `func` once the scheduler's pending host copies have completed (any thread).
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> func) = 0;
};

} // namespace AmdGpu
