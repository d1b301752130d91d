// The rasterizer's routing over the draw pipe: which work stage A (the command thread) posts as
// packets and which it records itself, the drains, and stage B ("kq:DrawRec") recording each
// packet with the ordinary recording routines against the pipe's register copy.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_gpu_services.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using Kind = DrawPackets::Kind;

} // namespace

// ---- Routing ----

bool Rasterizer::HasDrawPipe() const {
    return packets != nullptr;
}

// Reads as 0 without a pipe, a position that DrawPipeReached then reports as reached, so callers
// can save and test positions without asking whether a pipe exists.
u64 Rasterizer::DrawPipeHead() const {
    return packets != nullptr ? packets->Ring().Head() : 0;
}

u64 Rasterizer::DrawPipeConsumed() const {
    return packets != nullptr ? packets->Ring().Consumed() : 0;
}

bool Rasterizer::DrawPipeReached(u64 position) const {
    return packets == nullptr || packets->Ring().Reached(position);
}

bool Rasterizer::DrawPipeIdle() const {
    return packets == nullptr || packets->Ring().Idle();
}

// False whenever there is no pipe, even on the thread that then does the recording.
bool Rasterizer::OnRecordingThread() const {
    return packets != nullptr && DrawPipe::OnStageB();
}

// Compares kernel thread ids, and is false as long as no liverpool is set.
bool Rasterizer::OnStageA() const {
    return liverpool != nullptr && static_cast<u32>(gettid()) == liverpool->GetGpuCommandProcessorThreadId();
}

bool Rasterizer::UseDrawPipe() const {
    return packets != nullptr && liverpool != nullptr && !host_markers_enabled &&
           !AmdGpu::OptimizationDisabled(AmdGpu::OptDrawPipe);
}

// How it waits depends on the calling thread. On stage B a wait could never end, since the packet
// being run counts as consumed only after it returns.
void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* site) {
    if (packets == nullptr || DrawPipe::OnStageB()) {
        return; // stage B never waits for its own progress
    }
    if (OnStageA()) {
        // Reasons above ReasonRasterizer are counted as that one, which keeps the value in the
        // range used here.
        packets->Ring().DrainAt(std::min<u32>(reason, DrawPipe::ReasonRasterizer), line, site);
        return;
    }
    // A guest thread (unmap, invalidate, write fault) or another host thread: stage B must be
    // done with everything already posted before the caches change under it.
    packets->Ring().WaitConsumed();
}

// ---- Stage A ----

void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* used_prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* cs, const IndirectDraw* indirect) {
    // The order of the tests matters: a compute program decides first, then indirect arguments,
    // then the pipeline. A program with indirect arguments is an IndirectDispatch, and a call with
    // none of the three is Special.
    const Kind kind = cs != nullptr         ? (indirect != nullptr ? Kind::IndirectDispatch : Kind::Dispatch)
                      : indirect != nullptr ? Kind::Indirect
                      : pipeline != nullptr ? Kind::Draw
                                            : Kind::Special;
    // Stages, with their ring copies.
    thread_local std::array<RingBindings, 6> rings;
    std::array<const Shader::Info*, 6> stages{};
    std::array<std::span<const RingBinding>, 6> ring_spans{};
    u32 num_stages = 0;
    if (pipeline != nullptr) {
        for (const Shader::Info* info : pipeline->GetStages()) {
            if (info != nullptr) {
                // Packs the stages without gaps, so that stage s and ring list s belong together
                // in the packet.
                stages[num_stages++] = info;
            }
        }
    }
    const bool ring_copies = constant_ring != nullptr && !AmdGpu::OptimizationDisabled(AmdGpu::OptConstantRing);
    noting_packet_writes = true;
    for (u32 s = 0; s < num_stages; ++s) {
        rings[s].clear();
        if (ring_copies) {
            CollectRingBindings(*stages[s], used_prepared, rings[s]);
        }
        ring_spans[s] = std::span<const RingBinding>{rings[s].data(), rings[s].size()};
    }
    noting_packet_writes = false;
    // The ring position is read after the copies above were collected, so ring_end covers them;
    // stage B stamps it when the packet is recorded.
    const DrawPackets::Work work{.recording = {.kind = kind,
                                               .pipeline = pipeline,
                                               .prepared = used_prepared,
                                               .index_offset = index_offset,
                                               .is_indexed = is_indexed,
                                               .cs = cs},
                                 .indirect = indirect,
                                 .stages = std::span{stages.data(), num_stages},
                                 .rings = std::span{ring_spans.data(), num_stages},
                                 .ring_end = constant_ring != nullptr ? constant_ring->Position() : 0};
    // A packet that cannot be posted is recorded on this thread instead. The drain comes first,
    // because the packets already posted must be recorded before this one.
    if (!packets->Post(work)) {
        ++oversized_packets;
        DrainDrawPipe(DrawPipe::ReasonRasterizer, __LINE__, "PostDraw");
        RecordInline(kind, pipeline, used_prepared, is_indexed, index_offset, indirect);
        return;
    }
    PrintPipeStats();
}

// Returns true if the task was posted and false if it has already run here. A set bit in
// toggle_mask names an optimization the posting depends on: if any of them is disabled, the task
// runs directly.
bool Rasterizer::RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle_mask) {
    // Loaded once, so that the pipe's toggle and the caller's mask are judged by the same value.
    const u64 disabled = runtime_disabled_optimizations.load(std::memory_order_relaxed);
    if (packets == nullptr || host_markers_enabled || ((disabled >> AmdGpu::OptDrawPipe) & 1) != 0 ||
        (toggle_mask & disabled) != 0 || !packets->PostTask(task, data, size)) {
        // Work posted earlier must be finished before the task runs on this thread, or the two
        // would change places.
        DrainDrawPipe(DrawPipe::ReasonRasterizer, __LINE__, "RunInOrder");
        task(*this, data);
        return false;
    }
    return true;
}

// Hands the current draw preparation to the pipe to be kept alive. Without a pipe, or off stage A,
// it does nothing; if the preparation is of another type, an empty pointer is passed on.
void Rasterizer::RetireSubmission() {
    if (packets == nullptr || !OnStageA()) {
        return;
    }
    std::shared_ptr<const void> current;
    if (const auto* prep = dynamic_cast<const DrawPreparation*>(DrawPrep())) {
        current = prep->KeepCurrent();
    }
    RetireKeepAlive(std::move(current));
}

// Without a pipe the reference is dropped on return, since no posted packet can still need the
// object.
void Rasterizer::RetireKeepAlive(std::shared_ptr<const void> object) {
    if (packets != nullptr) {
        packets->RetireKeepAlive(std::move(object));
    }
}

void Rasterizer::PrintPipeStats() {
    if (packets != nullptr) {
        packets->Ring().PrintStats();
    }
}

// The counterpart of RunDrawPacket for the posting thread, to be called only after a drain. Both
// indirect kinds dereference indirect, so it must not be null for them.
void Rasterizer::RecordInline(PacketKind kind, const Pipeline* pipeline, const PreparedDraw* prepared,
                              bool is_indexed, u32 index_offset, const IndirectDraw* indirect) {
    switch (kind) {
    case Kind::Special:
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        FilterDraw();
        break;
    case Kind::Draw:
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        DrawRecord(static_cast<const GraphicsPipeline*>(pipeline), prepared, is_indexed, index_offset);
        break;
    case Kind::Indirect:
        scheduler.PopPendingOperations();
        DrawIndirectRecord(static_cast<const GraphicsPipeline*>(pipeline), is_indexed, *indirect);
        break;
    case Kind::Dispatch:
        DispatchRecord(pipeline);
        break;
    case Kind::IndirectDispatch:
        DispatchIndirectRecord(pipeline, indirect->args, indirect->stride);
        break;
    // PostDraw never chooses this kind; tasks go through RunInOrder.
    case Kind::Task:
        break;
    }
}

// ---- Stage B ----

void Rasterizer::RunDrawPacket(void* context, const u8* payload, u32 payload_size) {
    // Called for each packet with the Rasterizer as its context. Read unpacks the payload and
    // fills ring_stages, and it has already run the work itself if the packet was an ordered task.
    Rasterizer& self = *static_cast<Rasterizer*>(context);
    DrawPackets& packets = *self.packets;
    DrawPackets::Taken packet;
    if (!packets.Read(payload, payload_size, self, self.ring_stages, packet)) {
        return; // an ordered task, run
    }
    const DrawPackets::Recording& recording = packet.recording;
    self.num_ring_stages = packet.num_stages;
    // Set before any recording, so that the draw sees the registers as they stood at its packet
    // and not as stage A has changed them since.
    stage_regs = &packets.Registers();
    switch (recording.kind) {
    case Kind::Special:
        FrameCapture::Poll();
        self.scheduler.PopPendingOperations();
        self.FilterDraw();
        break;
    case Kind::Dispatch:
        // Set only around the dispatch and cleared after it, so that a later draw packet does not
        // find an old compute program.
        stage_cs = recording.cs;
        self.DispatchRecord(recording.pipeline);
        stage_cs = nullptr;
        break;
    case Kind::IndirectDispatch:
        stage_cs = recording.cs;
        self.DispatchIndirectRecord(recording.pipeline, packet.indirect.args, packet.indirect.stride);
        stage_cs = nullptr;
        break;
    case Kind::Indirect:
        self.DrawIndirectRecord(static_cast<const GraphicsPipeline*>(recording.pipeline), recording.is_indexed,
                                packet.indirect);
        break;
    case Kind::Draw:
        self.DrawRecord(static_cast<const GraphicsPipeline*>(recording.pipeline), recording.prepared,
                        recording.is_indexed, recording.index_offset);
        break;
    // Not reached for a task, because Read returned false for it above.
    case Kind::Task:
        break;
    }
    // Snapshots and ring stages belong to this packet alone; zero counts keep the next one from
    // reading them.
    Shader::Info::num_ud_snapshots = 0;
    self.num_ring_stages = 0;
    if (self.constant_ring != nullptr) {
        // Comes last, when the commands that use the packet's ring copies have been recorded;
        // stamping earlier would mark the range as done too soon.
        self.constant_ring->Stamp(packet.ring_end);
    }
}

} // namespace Vulkan
