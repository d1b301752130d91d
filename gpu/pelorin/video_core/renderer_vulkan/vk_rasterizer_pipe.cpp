// The rasterizer's side of the draw pipe: stage A (the command thread) writes packets, stage B
// ("kq:DrawRec") takes them apart and records them with the ordinary recording routines against
// its own register copy.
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

using Kind = Rasterizer::PacketKind;

/// The fixed head of every draw, dispatch and special-pass packet.
struct DrawPacket {
    u32 kind;
    u32 pad0;
    const Pipeline* pipeline;
    const PreparedDraw* prepared;
    u32 index_offset;
    u8 is_indexed;
    u8 regs_reset;
    u16 num_blocks;
    u32 num_stages;
    u32 verify;
    std::array<u32, 8> cb_extent;
    u32 db_extent;
    u32 pad1;
    u64 ring_end;
};
static_assert(sizeof(DrawPacket) == 88);

/// One shader stage of a packet; its ring bindings and user-data words follow.
struct PacketStage {
    const Shader::Info* info;
    VAddr pgm_base;
    u32 ud_size;
    u32 flat_size;
    u32 num_ring;
    u32 pad;
};
static_assert(sizeof(PacketStage) == 32);
static_assert(sizeof(Rasterizer::RingBinding) == 24);
static_assert(sizeof(Rasterizer::IndirectDraw) == 24);
static_assert(sizeof(AmdGpu::ComputeProgram) == 320);

struct TaskPacket {
    u32 kind;
    u32 size;
    AmdGpu::RasterizerInterface::OrderedTask task;
};
static_assert(sizeof(TaskPacket) == 16);

constexpr u32 BlockWords = AmdGpu::RegDirty::BlockWords;
constexpr u32 BlockBytes = BlockWords * 4;
constexpr u32 NumBlocks = AmdGpu::RegDirty::NumBlocks;
constexpr u32 RegFileBytes = sizeof(AmdGpu::Regs);
constexpr u32 MaxVerifyReports = 32;

constexpr u64 AlignPacket(u64 bytes) {
    return (bytes + 7) & ~u64{7};
}

/// KQ_PIPE_VERIFY, read once: every n-th packet carries the whole register file (0: none).
u64 VerifyInterval() {
    static const u64 interval = [] {
        const char* value = std::getenv("KQ_PIPE_VERIFY");
        return value != nullptr ? static_cast<u64>(std::strtoul(value, nullptr, 10)) : u64{0};
    }();
    return interval;
}

/// The register file after a reset: blocks equal to it need not travel with a reset packet.
const AmdGpu::Regs& DefaultRegs() {
    static const AmdGpu::Regs* defaults = [] {
        auto* regs = new AmdGpu::Regs{};
        regs->SetDefaults();
        return regs;
    }();
    return *defaults;
}

bool BlockEquals(const AmdGpu::Regs& a, const AmdGpu::Regs& b, u32 block) {
    return std::memcmp(a.reg_array.data() + block * BlockWords, b.reg_array.data() + block * BlockWords,
                       BlockBytes) == 0;
}

/// Writes `bytes` at `out` and zero-fills up to the next multiple of 8; returns the end.
u8* Put(u8* out, const void* data, u64 bytes) {
    if (bytes != 0) {
        std::memcpy(out, data, bytes);
    }
    const u64 padded = AlignPacket(bytes);
    std::memset(out + bytes, 0, padded - bytes);
    return out + padded;
}

std::atomic<u32> flat_reports{0};
std::atomic<u32> reg_reports{0};

bool TakeReport(std::atomic<u32>& reports) {
    return reports.fetch_add(1, std::memory_order_relaxed) < MaxVerifyReports;
}

/// Runs the stage's resource-table walker over `user_data` into `flat`; false when it faulted.
[[gnu::noinline]] bool WalkGuarded(Shader::PFN_SrtWalker walker, const u32* user_data, u32* flat) {
    kq_jmp_buf point;
    if (kq_setjmp(&point) != 0) {
        return false;
    }
    runtime_fault_recover = &point;
    walker(user_data, flat);
    runtime_fault_recover = nullptr;
    return true;
}

/// Checks that the resource-table words a packet carries are what the walker reads now.
void VerifyResourceTables(u32 num_stages) {
    thread_local std::vector<u32> fresh;
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info::UdSnapshot& snapshot = Shader::Info::ud_snapshots[s];
        const Shader::Info& info = *snapshot.info;
        if (info.srt_info.walker_func == nullptr || snapshot.flat_size == 0 || snapshot.user_data_size == 0) {
            continue;
        }
        fresh.assign(snapshot.flat_size, 0);
        std::copy_n(snapshot.user_data, std::min(snapshot.flat_size, snapshot.user_data_size), fresh.begin());
        if (!WalkGuarded(info.srt_info.walker_func, snapshot.user_data, fresh.data())) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 i = 0; i < snapshot.flat_size; ++i) {
            if (fresh[i] != snapshot.flat[i]) {
                first = differing == 0 ? i : first;
                ++differing;
            }
        }
        if (differing != 0 && TakeReport(flat_reports)) {
            std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread read them (%u of %u "
                        "words, first %u: %#x -> %#x, user data %u words)\n",
                        static_cast<unsigned long long>(info.pgm_hash), differing, snapshot.flat_size, first,
                        snapshot.flat[first], fresh[first], snapshot.user_data_size);
            std::fflush(stdout);
        }
    }
}

/// Compares stage B's register copy with the file the packet carries, block by block.
void VerifyRegisters(const AmdGpu::Regs& copy, const u8* packet_file) {
    for (u32 block = 0; block < NumBlocks; ++block) {
        const u8* theirs = packet_file + block * BlockBytes;
        const u32* ours = copy.reg_array.data() + block * BlockWords;
        if (std::memcmp(ours, theirs, BlockBytes) == 0) {
            continue;
        }
        for (u32 i = 0; i < BlockWords; ++i) {
            u32 word;
            std::memcpy(&word, theirs + i * 4, 4);
            if (word != ours[i]) {
                if (TakeReport(reg_reports)) {
                    std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", block * BlockWords + i,
                                ours[i], word);
                    std::fflush(stdout);
                }
                break;
            }
        }
    }
}

} // namespace

// ---- Routing ----

bool Rasterizer::HasDrawPipe() const {
    return draw_pipe != nullptr;
}

u64 Rasterizer::DrawPipeHead() const {
    return draw_pipe != nullptr ? draw_pipe->Head() : 0;
}

u64 Rasterizer::DrawPipeConsumed() const {
    return draw_pipe != nullptr ? draw_pipe->Consumed() : 0;
}

bool Rasterizer::DrawPipeReached(u64 position) const {
    return draw_pipe == nullptr || draw_pipe->Reached(position);
}

bool Rasterizer::DrawPipeIdle() const {
    return draw_pipe == nullptr || draw_pipe->Idle();
}

bool Rasterizer::OnRecordingThread() const {
    return draw_pipe != nullptr && DrawPipe::OnStageB();
}

bool Rasterizer::OnStageA() const {
    return liverpool != nullptr && static_cast<u32>(gettid()) == liverpool->GetGpuCommandProcessorThreadId();
}

bool Rasterizer::UseDrawPipe() const {
    return draw_pipe != nullptr && liverpool != nullptr && !host_markers_enabled &&
           !AmdGpu::OptimizationDisabled(AmdGpu::OptDrawPipe);
}

void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* site) {
    if (draw_pipe == nullptr || DrawPipe::OnStageB()) {
        return; // stage B never waits for its own progress
    }
    if (OnStageA()) {
        draw_pipe->DrainAt(std::min<u32>(reason, DrawPipe::ReasonRasterizer), line, site);
        return;
    }
    // A guest thread (unmap, invalidate, write fault) or another host thread: stage B must be
    // done with everything already posted before the caches change under it.
    draw_pipe->WaitConsumed();
}

// ---- Stage A ----

void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* used_prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* cs, const IndirectDraw* indirect) {
    const Kind kind = cs != nullptr         ? (indirect != nullptr ? Kind::IndirectDispatch : Kind::Dispatch)
                      : indirect != nullptr ? Kind::Indirect
                      : pipeline != nullptr ? Kind::Draw
                                            : Kind::Special;
    AmdGpu::RegDirty& dirty = liverpool->GetPipeDirty();
    const AmdGpu::Regs& live = liverpool->GetRegs();
    if (!pipe_synced) {
        // No packet was posted yet: stage B does not read `pipe_regs`.
        pipe_regs.reg_array = live.reg_array;
        dirty.blocks.reset();
        dirty.reset = false;
        pipe_synced = true;
    }

    // Changed blocks. After a reset, stage B starts from the defaults: blocks still equal to
    // them stay behind.
    thread_local std::array<u16, NumBlocks> blocks;
    u32 num_blocks = 0;
    for (size_t block = dirty.blocks._Find_first(); block < NumBlocks; block = dirty.blocks._Find_next(block)) {
        if (dirty.reset && BlockEquals(live, DefaultRegs(), static_cast<u32>(block))) {
            continue;
        }
        blocks[num_blocks++] = static_cast<u16>(block);
    }

    // Stages, with their ring copies.
    thread_local std::array<RingBindings, 6> rings;
    std::array<const Shader::Info*, 6> stages{};
    u32 num_stages = 0;
    if (pipeline != nullptr) {
        for (const Shader::Info* info : pipeline->GetStages()) {
            if (info != nullptr) {
                stages[num_stages++] = info;
            }
        }
    }
    u64 size = sizeof(DrawPacket) + AlignPacket(2 * u64{num_blocks}) + u64{BlockBytes} * num_blocks;
    const bool ring_copies = constant_ring != nullptr && !AmdGpu::OptimizationDisabled(AmdGpu::OptConstantRing);
    noting_packet_writes = true;
    for (u32 s = 0; s < num_stages; ++s) {
        rings[s].clear();
        if (ring_copies) {
            CollectRingBindings(*stages[s], used_prepared, rings[s]);
        }
        size += sizeof(PacketStage) + sizeof(RingBinding) * rings[s].size() +
                AlignPacket(4 * (stages[s]->user_data.size() + stages[s]->flattened_ud_buf.size()));
    }
    noting_packet_writes = false;
    size += cs != nullptr ? sizeof(AmdGpu::ComputeProgram) : 0;
    size += indirect != nullptr ? sizeof(IndirectDraw) : 0;
    const u64 interval = VerifyInterval();
    const bool verify = interval != 0 && draw_pipe->packets % interval == 0;
    size += verify ? RegFileBytes : 0;

    if (!DrawPipe::Fits(size) || DrawPipe::Align(size) > packet_limit) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Draw pipe packet of {} bytes is larger than a ring record: recorded on the command thread",
                        size);
        }
        ++oversized_packets;
        DrainDrawPipe(DrawPipe::ReasonRasterizer, __LINE__, "PostDraw");
        // `pipe_dirty` stays: the blocks go with the next packet.
        RecordInline(kind, pipeline, used_prepared, is_indexed, index_offset, indirect);
        return;
    }

    u8* const start = draw_pipe->Begin(static_cast<u32>(size));
    DrawPacket head{};
    head.kind = static_cast<u32>(kind);
    head.pipeline = pipeline;
    head.prepared = used_prepared;
    head.index_offset = index_offset;
    head.is_indexed = is_indexed ? 1 : 0;
    head.regs_reset = dirty.reset ? 1 : 0;
    head.num_blocks = static_cast<u16>(num_blocks);
    head.num_stages = num_stages;
    head.verify = verify ? 1 : 0;
    for (u32 i = 0; i < 8; ++i) {
        head.cb_extent[i] = liverpool->GetLastCbExtent(i).raw;
    }
    head.db_extent = liverpool->GetLastDbExtent().raw;
    head.ring_end = constant_ring != nullptr ? constant_ring->Position() : 0;
    u8* out = Put(start, &head, sizeof(head));
    out = Put(out, blocks.data(), 2 * u64{num_blocks});
    for (u32 i = 0; i < num_blocks; ++i) {
        out = Put(out, live.reg_array.data() + u32{blocks[i]} * BlockWords, BlockBytes);
    }
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info& info = *stages[s];
        const PacketStage stage{.info = &info,
                                .pgm_base = info.pgm_base,
                                .ud_size = static_cast<u32>(info.user_data.size()),
                                .flat_size = static_cast<u32>(info.flattened_ud_buf.size()),
                                .num_ring = static_cast<u32>(rings[s].size()),
                                .pad = 0};
        out = Put(out, &stage, sizeof(stage));
        out = Put(out, rings[s].data(), sizeof(RingBinding) * rings[s].size());
        // User data and flat words back to back, padded together.
        const u64 ud_bytes = 4 * u64{stage.ud_size};
        const u64 flat_bytes = 4 * u64{stage.flat_size};
        if (ud_bytes != 0) {
            std::memcpy(out, info.user_data.data(), ud_bytes);
        }
        if (flat_bytes != 0) {
            std::memcpy(out + ud_bytes, info.flattened_ud_buf.data(), flat_bytes);
        }
        const u64 padded = AlignPacket(ud_bytes + flat_bytes);
        std::memset(out + ud_bytes + flat_bytes, 0, padded - ud_bytes - flat_bytes);
        out += padded;
    }
    if (cs != nullptr) {
        out = Put(out, cs, sizeof(*cs));
    }
    if (indirect != nullptr) {
        out = Put(out, indirect, sizeof(*indirect));
    }
    if (verify) {
        out = Put(out, live.reg_array.data(), RegFileBytes);
    }
    dirty.blocks.reset();
    dirty.reset = false;
    draw_pipe->Commit(static_cast<u32>(out - start));
    ++posted[static_cast<u32>(kind)];
    PrintPipeStats();
}

bool Rasterizer::RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle_mask) {
    const u64 disabled = runtime_disabled_optimizations.load(std::memory_order_relaxed);
    const u64 payload = AlignPacket(size) + sizeof(TaskPacket);
    if (draw_pipe == nullptr || host_markers_enabled || ((disabled >> AmdGpu::OptDrawPipe) & 1) != 0 ||
        (toggle_mask & disabled) != 0 || !DrawPipe::Fits(payload)) {
        DrainDrawPipe(DrawPipe::ReasonRasterizer, __LINE__, "RunInOrder");
        task(*this, data);
        return false;
    }
    u8* const start = draw_pipe->Begin(static_cast<u32>(payload));
    const TaskPacket packet{.kind = static_cast<u32>(Kind::Task), .size = size, .task = task};
    u8* out = Put(start, &packet, sizeof(packet));
    Put(out, data, size);
    draw_pipe->Commit(static_cast<u32>(payload));
    ++posted[static_cast<u32>(Kind::Task)];
    return true;
}

void Rasterizer::RetireSubmission() {
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    std::shared_ptr<const void> current;
    if (const auto* prep = dynamic_cast<const DrawPreparation*>(DrawPrep())) {
        current = prep->KeepCurrent();
    }
    RetireKeepAlive(std::move(current));
}

void Rasterizer::RetireKeepAlive(std::shared_ptr<const void> object) {
    if (draw_pipe != nullptr) {
        pipe_keepalive.Retire(*draw_pipe, std::move(object));
    }
}

void Rasterizer::PrintPipeStats() {
    if (draw_pipe != nullptr) {
        draw_pipe->PrintStats();
    }
}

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
    case Kind::Task:
        break;
    }
}

// ---- Stage B ----

void Rasterizer::RunDrawPacket(void* context, const u8* payload, u32 payload_size) {
    Rasterizer& self = *static_cast<Rasterizer*>(context);
    u32 kind_word;
    std::memcpy(&kind_word, payload, sizeof(kind_word));
    if (kind_word == static_cast<u32>(Kind::Task)) {
        TaskPacket task;
        std::memcpy(static_cast<void*>(&task), payload, sizeof(task));
        task.task(self, payload + sizeof(TaskPacket));
        return;
    }
    DrawPacket head;
    std::memcpy(static_cast<void*>(&head), payload, sizeof(head));
    const u8* in = payload + sizeof(head);
    if (head.regs_reset != 0) {
        self.pipe_regs.SetDefaults();
    }
    const u8* list = in;
    in += AlignPacket(2 * u64{head.num_blocks});
    for (u32 i = 0; i < head.num_blocks; ++i) {
        u16 block;
        std::memcpy(&block, list + 2 * i, sizeof(block));
        ASSERT_MSG(block < NumBlocks, "Draw pipe packet names register block {}", block);
        std::memcpy(self.pipe_regs.reg_array.data() + u32{block} * BlockWords, in, BlockBytes);
        in += BlockBytes;
    }
    ASSERT_MSG(head.num_stages <= 6, "Draw pipe packet with {} stages", head.num_stages);
    for (u32 s = 0; s < head.num_stages; ++s) {
        PacketStage stage;
        std::memcpy(static_cast<void*>(&stage), in, sizeof(stage));
        in += sizeof(stage);
        const auto* bindings = reinterpret_cast<const RingBinding*>(in);
        in += sizeof(RingBinding) * stage.num_ring;
        const auto* user_data = reinterpret_cast<const u32*>(in);
        in += AlignPacket(4 * (u64{stage.ud_size} + stage.flat_size));
        self.ring_stages[s] = RingStage{.info = stage.info, .bindings = bindings, .count = stage.num_ring};
        Shader::Info::ud_snapshots[s] = Shader::Info::UdSnapshot{.info = stage.info,
                                                                  .user_data = user_data,
                                                                  .user_data_size = stage.ud_size,
                                                                  .flat = user_data + stage.ud_size,
                                                                  .flat_size = stage.flat_size,
                                                                  .pgm_base = stage.pgm_base};
    }
    Shader::Info::num_ud_snapshots = head.num_stages;
    self.num_ring_stages = head.num_stages;
    const Kind kind = static_cast<Kind>(head.kind);
    const AmdGpu::ComputeProgram* cs = nullptr;
    if (kind == Kind::Dispatch || kind == Kind::IndirectDispatch) {
        cs = reinterpret_cast<const AmdGpu::ComputeProgram*>(in);
        in += sizeof(AmdGpu::ComputeProgram);
    }
    IndirectDraw indirect{};
    if (kind == Kind::Indirect || kind == Kind::IndirectDispatch) {
        std::memcpy(&indirect, in, sizeof(indirect));
        in += sizeof(indirect);
    }
    if (head.verify != 0) {
        VerifyResourceTables(head.num_stages);
        VerifyRegisters(self.pipe_regs, in);
        in += RegFileBytes;
    }
    ASSERT_MSG(static_cast<u64>(in - payload) == payload_size, "Draw pipe packet of {} bytes parsed as {}",
               payload_size, static_cast<u64>(in - payload));
    self.last_packet = PacketTrace{.kind = kind,
                                   .regs_reset = head.regs_reset != 0,
                                   .num_blocks = head.num_blocks,
                                   .num_stages = head.num_stages,
                                   .verify = head.verify != 0};

    stage_regs = &self.pipe_regs;
    for (u32 i = 0; i < 8; ++i) {
        self.pipe_cb_extent[i] = head.cb_extent[i];
    }
    self.pipe_db_extent = head.db_extent;
    switch (kind) {
    case Kind::Special:
        FrameCapture::Poll();
        self.scheduler.PopPendingOperations();
        self.FilterDraw();
        break;
    case Kind::Dispatch:
        stage_cs = cs;
        self.DispatchRecord(head.pipeline);
        stage_cs = nullptr;
        break;
    case Kind::IndirectDispatch:
        stage_cs = cs;
        self.DispatchIndirectRecord(head.pipeline, indirect.args, indirect.stride);
        stage_cs = nullptr;
        break;
    case Kind::Indirect:
        self.DrawIndirectRecord(static_cast<const GraphicsPipeline*>(head.pipeline), head.is_indexed != 0, indirect);
        break;
    case Kind::Draw:
        self.DrawRecord(static_cast<const GraphicsPipeline*>(head.pipeline), head.prepared, head.is_indexed != 0,
                        head.index_offset);
        break;
    case Kind::Task:
        break;
    }
    Shader::Info::num_ud_snapshots = 0;
    self.num_ring_stages = 0;
    if (self.constant_ring != nullptr) {
        self.constant_ring->Stamp(head.ring_end);
    }
}

} // namespace Vulkan
