/*
 * Flattens GPU work into byte packets on the command thread and rebuilds it on the recording
 * thread. Post adds up the packet's size, reserves a ring record, writes the sections in a fixed
 * order and commits. Read walks the same sections with the same padding, so a layout change has to
 * be made in both. Registers travel as differences that Read applies to its own copy, which stays
 * right only while packets are applied in posting order. Verify packets let Read compare that
 * copy, and the resource-table words, with a second source.
 */
#include "video_core/renderer_vulkan/vk_draw_packets.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime_gpu_services.h"
#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"

namespace Vulkan {

namespace {

using Kind = DrawPackets::Kind;

/// The fixed head of every draw, dispatch and special-pass packet.
struct DrawPacket {
    // Stays the first field here and in TaskPacket: Read loads these four bytes before it knows
    // which of the two structs it has.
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
    /// The register groups written since the last packet (AmdGpu::RegGroup).
    u32 groups;
    u64 ring_end;
};
// 88 is a multiple of 8, so Put adds no fill after the head and the block list starts aligned.
static_assert(sizeof(DrawPacket) == 88);

/// One shader stage of a packet; its ring bindings and user-data words follow.
struct PacketStage {
    const Shader::Info* info;
    VAddr pgm_base;
    // This size and `flat_size` count 32-bit words, not bytes.
    u32 ud_size;
    u32 flat_size;
    u32 num_ring;
    u32 pad;
};
// These sizes are multiples of 8, which keeps every section 8-byte aligned; Read relies on it when
// it uses bindings, user data and compute registers in place.
static_assert(sizeof(PacketStage) == 32);
static_assert(sizeof(RingBinding) == 24);
static_assert(sizeof(IndirectDraw) == 24);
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

// Rounds up to a multiple of 8: 6 gives 8, 8 stays 8, and 0 stays 0, so an empty section takes no
// room.
constexpr u64 AlignPacket(u64 bytes) {
    return (bytes + 7) & ~u64{7};
}

/// KQ_PIPE_VERIFY, read once: every n-th packet carries the whole register file (0: none).
u64 VerifyInterval() {
    static const u64 interval = [] {
        const char* value = std::getenv("KQ_PIPE_VERIFY");
        // Text without a leading number parses as 0, which turns verification off just as an unset
        // variable does.
        return value != nullptr ? static_cast<u64>(std::strtoul(value, nullptr, 10)) : u64{0};
    }();
    return interval;
}

/// The register file after a reset: blocks equal to it need not travel with a reset packet.
const AmdGpu::Regs& DefaultRegs() {
    // Built on first use and not freed, so the reference holds until the process ends, during
    // static destruction too.
    static const AmdGpu::Regs* defaults = [] {
        auto* regs = new AmdGpu::Regs{};
        regs->SetDefaults();
        return regs;
    }();
    return *defaults;
}

// Expects `block` below NumBlocks; there is no range check here.
bool BlockEquals(const AmdGpu::Regs& a, const AmdGpu::Regs& b, u32 block) {
    return std::memcmp(a.reg_array.data() + block * BlockWords, b.reg_array.data() + block * BlockWords,
                       BlockBytes) == 0;
}

/// Writes `bytes` at `out` and zero-fills up to the next multiple of 8; returns the end.
u8* Put(u8* out, const void* data, u64 bytes) {
    // An empty source may have a null pointer, which memcpy must not get even for zero bytes.
    if (bytes != 0) {
        std::memcpy(out, data, bytes);
    }
    const u64 padded = AlignPacket(bytes);
    // Three block indices are 6 bytes, so 2 zero bytes follow and the returned end is `out + 8`.
    std::memset(out + bytes, 0, padded - bytes);
    return out + padded;
}

std::atomic<u32> flat_reports{0};
std::atomic<u32> reg_reports{0};

// fetch_add gives the count before the call, so the first 32 calls (0 to 31) win and later ones
// are refused. Each kind of report has its own counter, so one cannot use up the other's lines.
bool TakeReport(std::atomic<u32>& reports) {
    return reports.fetch_add(1, std::memory_order_relaxed) < MaxVerifyReports;
}

/// Runs the stage's resource-table walker over `user_data` into `flat`; false when it faulted.
[[gnu::noinline]] bool WalkGuarded(Shader::PFN_SrtWalker walker, const u32* user_data, u32* flat) {
    kq_jmp_buf point;
    // The direct call gives zero and goes on to the walker. A non-zero value means control jumped
    // back here out of the walker, and `flat` may then be partly written.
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
    // Kept per thread so its storage is reused from packet to packet.
    thread_local std::vector<u32> fresh;
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info::UdSnapshot& snapshot = Shader::Info::ud_snapshots[s];
        const Shader::Info& info = *snapshot.info;
        if (info.srt_info.walker_func == nullptr || snapshot.flat_size == 0 || snapshot.user_data_size == 0) {
            continue;
        }
        fresh.assign(snapshot.flat_size, 0);
        // The table starts as the user data with zeros behind it, and the walker writes over that.
        // With 16 user-data words and 20 flat words, 16 are copied and the last 4 are zero until
        // the walker fills them.
        std::copy_n(snapshot.user_data, std::min(snapshot.flat_size, snapshot.user_data_size), fresh.begin());
        // After a fault there is no complete table to compare, so the stage is passed over without
        // a report.
        if (!WalkGuarded(info.srt_info.walker_func, snapshot.user_data, fresh.data())) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 i = 0; i < snapshot.flat_size; ++i) {
            if (fresh[i] != snapshot.flat[i]) {
                // Keeps the index of the first difference only; `differing` is still 0 at that
                // moment.
                first = differing == 0 ? i : first;
                ++differing;
            }
        }
        // The count is tested first, so a stage that matches does not use up one of the reports.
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
            // The packet's file is addressed as bytes, so the word is copied out rather than read
            // through a cast pointer.
            std::memcpy(&word, theirs + i * 4, 4);
            if (word != ours[i]) {
                if (TakeReport(reg_reports)) {
                    std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", block * BlockWords + i,
                                ours[i], word);
                    std::fflush(stdout);
                }
                // One report per block is enough: the first differing word names the place, and
                // the scan moves on to the next block.
                break;
            }
        }
    }
}

} // namespace

// `pipe` is the last member, so its thread starts when the register copy and the other members are
// already built.
DrawPackets::DrawPackets(AmdGpu::Liverpool* liverpool_, DrawPipe::Handler handler, void* context)
    : liverpool{liverpool_}, pipe{handler, context} {}

DrawPackets::~DrawPackets() = default;

bool DrawPackets::Post(const Work& work) {
    AmdGpu::RegDirty& dirty = liverpool->GetPipeDirty();
    const AmdGpu::Regs& live = liverpool->GetRegs();
    // The whole live file is copied directly, so the marks gathered so far are dropped and the
    // first packet need not repeat those blocks. Stage B sees the copy through the publication of
    // the packet that follows.
    if (!synced) {
        // No packet was posted yet: stage B does not read `regs`.
        regs.reg_array = live.reg_array;
        dirty.blocks.reset();
        dirty.reset = false;
        synced = true;
    }

    // Changed blocks. After a reset, stage B starts from the defaults: blocks still equal to
    // them stay behind.
    thread_local std::array<u16, NumBlocks> blocks;
    u32 num_blocks = 0;
    // These libstdc++ calls step from one set bit to the next and give the bitset's size when none
    // is left, which ends the loop.
    for (size_t block = dirty.blocks._Find_first(); block < NumBlocks; block = dirty.blocks._Find_next(block)) {
        // Only marked blocks are examined. After a reset, each block that differs from the
        // defaults must therefore be marked, or stage B would keep the default values for it.
        if (dirty.reset && BlockEquals(live, DefaultRegs(), static_cast<u32>(block))) {
            continue;
        }
        blocks[num_blocks++] = static_cast<u16>(block);
    }

    const u32 num_stages = static_cast<u32>(work.stages.size());
    // Has to match what is written below byte for byte, since Read checks that it consumed exactly
    // the payload. For 3 changed blocks this is 88 + 8 + 3 * BlockBytes: the 6 bytes of indices
    // are padded to 8.
    u64 size = sizeof(DrawPacket) + AlignPacket(2 * u64{num_blocks}) + u64{BlockBytes} * num_blocks;
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info& info = *work.stages[s];
        size += sizeof(PacketStage) + sizeof(RingBinding) * work.rings[s].size() +
                AlignPacket(4 * (info.user_data.size() + info.flattened_ud_buf.size()));
    }
    const Recording& recording = work.recording;
    size += recording.cs != nullptr ? sizeof(AmdGpu::ComputeProgram) : 0;
    size += work.indirect != nullptr ? sizeof(IndirectDraw) : 0;
    const u64 interval = VerifyInterval();
    // `pipe.packets` counts task records too. With an interval of 100, records 0, 100, 200 and so
    // on are due, and a turn that falls on a task passes without a check.
    const bool verify = interval != 0 && pipe.packets % interval == 0;
    size += verify ? RegFileBytes : 0;
    // Refusal has to come before Begin and TakeGroups, so that neither the ring nor the dirty
    // state has changed when the caller takes over.
    if (!DrawPipe::Fits(size) || DrawPipe::Align(size) > packet_limit) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Draw pipe packet of {} bytes is larger than a ring record: recorded on the command thread",
                        size);
        }
        // The marks stay: the blocks go with the next packet.
        return false;
    }

    // May wait for stage B to free room. From here on the record has to be filled and committed.
    u8* const start = pipe.Begin(static_cast<u32>(size));
    DrawPacket head{};
    head.kind = static_cast<u32>(recording.kind);
    head.pipeline = recording.pipeline;
    head.prepared = recording.prepared;
    head.index_offset = recording.index_offset;
    head.is_indexed = recording.is_indexed ? 1 : 0;
    head.regs_reset = dirty.reset ? 1 : 0;
    head.num_blocks = static_cast<u16>(num_blocks);
    head.num_stages = num_stages;
    head.verify = verify ? 1 : 0;
    for (u32 i = 0; i < 8; ++i) {
        head.cb_extent[i] = liverpool->GetLastCbExtent(i).raw;
    }
    head.db_extent = liverpool->GetLastDbExtent().raw;
    // Taking the groups clears them for this reader, so it happens only once the packet is certain
    // to be posted.
    head.groups = dirty.TakeGroups(AmdGpu::GroupReader::Recording);
    head.ring_end = work.ring_end;
    u8* out = Put(start, &head, sizeof(head));
    out = Put(out, blocks.data(), 2 * u64{num_blocks});
    // Contents follow in the order of the index list: Read pairs the n-th index with the n-th
    // block.
    for (u32 i = 0; i < num_blocks; ++i) {
        out = Put(out, live.reg_array.data() + u32{blocks[i]} * BlockWords, BlockBytes);
    }
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info& info = *work.stages[s];
        const std::span<const RingBinding> rings = work.rings[s];
        // The words are copied, but `info` travels as a pointer, so the Shader::Info has to
        // outlive the packet. `pgm_base` is the value at posting time.
        const PacketStage stage{.info = &info,
                                .pgm_base = info.pgm_base,
                                .ud_size = static_cast<u32>(info.user_data.size()),
                                .flat_size = static_cast<u32>(info.flattened_ud_buf.size()),
                                .num_ring = static_cast<u32>(rings.size()),
                                .pad = 0};
        out = Put(out, &stage, sizeof(stage));
        out = Put(out, rings.data(), sizeof(RingBinding) * rings.size());
        // User data and flat words back to back, padded together.
        const u64 ud_bytes = 4 * u64{stage.ud_size};
        const u64 flat_bytes = 4 * u64{stage.flat_size};
        if (ud_bytes != 0) {
            std::memcpy(out, info.user_data.data(), ud_bytes);
        }
        if (flat_bytes != 0) {
            std::memcpy(out + ud_bytes, info.flattened_ud_buf.data(), flat_bytes);
        }
        // 5 user-data and 2 flat words make 28 bytes, padded to 32 with 4 zero bytes. Padding each
        // part alone would move the flat words away from where Read looks, at `user_data +
        // ud_size`.
        const u64 padded = AlignPacket(ud_bytes + flat_bytes);
        std::memset(out + ud_bytes + flat_bytes, 0, padded - ud_bytes - flat_bytes);
        out += padded;
    }
    // Read decides from the kind whether this section and the next exist. `cs` must be set exactly
    // for the two dispatch kinds and `indirect` exactly for the two indirect kinds, or the parse
    // runs out of step.
    if (recording.cs != nullptr) {
        out = Put(out, recording.cs, sizeof(*recording.cs));
    }
    if (work.indirect != nullptr) {
        out = Put(out, work.indirect, sizeof(*work.indirect));
    }
    if (verify) {
        out = Put(out, live.reg_array.data(), RegFileBytes);
    }
    // Cleared only after the blocks and the reset flag are in the packet.
    dirty.blocks.reset();
    dirty.reset = false;
    pipe.Commit(static_cast<u32>(out - start));
    ++posted[static_cast<u32>(recording.kind)];
    return true;
}

// Copies `size` bytes, so the caller's buffer may go once this returns. Tasks share the ring with
// draws and so run in order with them.
bool DrawPackets::PostTask(AmdGpu::RasterizerInterface::OrderedTask task, const void* data, u32 size) {
    const u64 payload = AlignPacket(size) + sizeof(TaskPacket);
    if (!DrawPipe::Fits(payload)) {
        return false;
    }
    u8* const start = pipe.Begin(static_cast<u32>(payload));
    const TaskPacket packet{.kind = static_cast<u32>(Kind::Task), .size = size, .task = task};
    u8* out = Put(start, &packet, sizeof(packet));
    Put(out, data, size);
    pipe.Commit(static_cast<u32>(payload));
    ++posted[static_cast<u32>(Kind::Task)];
    return true;
}

// Runs on a record that stays in the ring until the handler returns, so most sections are used in
// place and only small structs are copied out.
bool DrawPackets::Read(const u8* payload, u32 payload_size, AmdGpu::RasterizerInterface& target,
                       std::span<RingStage, 6> rings, Taken& taken) {
    u32 kind_word;
    std::memcpy(&kind_word, payload, sizeof(kind_word));
    if (kind_word == static_cast<u32>(Kind::Task)) {
        TaskPacket task;
        std::memcpy(static_cast<void*>(&task), payload, sizeof(task));
        // The task gets the address of its bytes inside the ring, without their size. `rings`,
        // `taken` and the snapshots are left untouched.
        task.task(target, payload + sizeof(TaskPacket));
        return false;
    }
    DrawPacket head;
    std::memcpy(static_cast<void*>(&head), payload, sizeof(head));
    const u8* in = payload + sizeof(head);
    // Must come before the blocks are applied, or the reset would wipe them out.
    if (head.regs_reset != 0) {
        regs.SetDefaults();
    }
    // Merged rather than assigned, so groups from earlier packets remain until TakeGroups collects
    // them.
    groups |= head.groups;
    const u8* list = in;
    in += AlignPacket(2 * u64{head.num_blocks});
    for (u32 i = 0; i < head.num_blocks; ++i) {
        u16 block;
        std::memcpy(&block, list + 2 * i, sizeof(block));
        // Checked before the copy, as a bad index would write outside the register file.
        ASSERT_MSG(block < NumBlocks, "Draw pipe packet names register block {}", block);
        std::memcpy(regs.reg_array.data() + u32{block} * BlockWords, in, BlockBytes);
        in += BlockBytes;
    }
    // `rings` has six slots, so the count is checked before any is filled.
    ASSERT_MSG(head.num_stages <= 6, "Draw pipe packet with {} stages", head.num_stages);
    for (u32 s = 0; s < head.num_stages; ++s) {
        PacketStage stage;
        std::memcpy(static_cast<void*>(&stage), in, sizeof(stage));
        in += sizeof(stage);
        const auto* bindings = reinterpret_cast<const RingBinding*>(in);
        in += sizeof(RingBinding) * stage.num_ring;
        const auto* user_data = reinterpret_cast<const u32*>(in);
        in += AlignPacket(4 * (u64{stage.ud_size} + stage.flat_size));
        rings[s] = RingStage{.info = stage.info, .bindings = bindings, .count = stage.num_ring};
        Shader::Info::ud_snapshots[s] = Shader::Info::UdSnapshot{.info = stage.info,
                                                                  .user_data = user_data,
                                                                  .user_data_size = stage.ud_size,
                                                                  .flat = user_data + stage.ud_size,
                                                                  .flat_size = stage.flat_size,
                                                                  .pgm_base = stage.pgm_base};
    }
    Shader::Info::num_ud_snapshots = head.num_stages;
    const Kind kind = static_cast<Kind>(head.kind);
    // Replaces the whole struct, so `cs` is null and `indirect` is zero unless this packet's kind
    // sets them below.
    taken = Taken{.recording = {.kind = kind,
                                .pipeline = head.pipeline,
                                .prepared = head.prepared,
                                .index_offset = head.index_offset,
                                .is_indexed = head.is_indexed != 0},
                  .num_stages = head.num_stages,
                  .ring_end = head.ring_end};
    if (kind == Kind::Dispatch || kind == Kind::IndirectDispatch) {
        taken.recording.cs = reinterpret_cast<const AmdGpu::ComputeProgram*>(in);
        in += sizeof(AmdGpu::ComputeProgram);
    }
    if (kind == Kind::Indirect || kind == Kind::IndirectDispatch) {
        std::memcpy(&taken.indirect, in, sizeof(taken.indirect));
        in += sizeof(taken.indirect);
    }
    if (head.verify != 0) {
        // Works on the snapshots filled above; the register check likewise needs the reset and
        // blocks to be applied first.
        VerifyResourceTables(head.num_stages);
        VerifyRegisters(regs, in);
        in += RegFileBytes;
    }
    // Catches any disagreement between Post's layout and this one, such as a section written but
    // not read.
    ASSERT_MSG(static_cast<u64>(in - payload) == payload_size, "Draw pipe packet of {} bytes parsed as {}",
               payload_size, static_cast<u64>(in - payload));
    last_packet = Trace{.kind = kind,
                        .regs_reset = head.regs_reset != 0,
                        .num_blocks = head.num_blocks,
                        .num_stages = head.num_stages,
                        .verify = head.verify != 0};
    for (u32 i = 0; i < 8; ++i) {
        cb_extent[i] = head.cb_extent[i];
    }
    db_extent = head.db_extent;
    return true;
}

} // namespace Vulkan
