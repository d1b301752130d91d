// The draw pipe as the rasterizer uses it: the ring to the recording thread, the packets the two
// stages speak over it, stage B's copy of the register file that the packets keep current, and the
// objects that packets in flight still point into.
//
// A draw packet is one draw, dispatch, special pass, or indirect draw or dispatch: a fixed head
// (kind, pipeline, prepared draw, flags, the render-target extent hints and the constant ring's
// position), the register blocks that changed since the previous packet (after a register reset
// only those that differ from the defaults: stage B resets its copy first), each stage's user data
// and resource-table words with the constant-ring copies of its small buffers, the compute
// registers, the indirect arguments, and, every KQ_PIPE_VERIFY-th packet, the whole register file
// for stage B to check its copy against. An ordered task travels as a task packet: the function
// and its bytes.
//
// Threads: Post, PostTask, RetireKeepAlive, KeepAliveCount and the counters belong to stage A, the
// GPU command thread. Read, Registers, CbExtentWord, DbExtentWord and `last_packet` belong to
// stage B ("kq:DrawRec"), inside the handler, which the ring calls there once per packet in
// posting order. Ring() follows the ring's own contract (vk_draw_pipe.h). Nothing else is called
// back; a task packet's task runs inside Read, on stage B.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace Vulkan {

class Pipeline;
struct PreparedDraw;

/// A small constant buffer stage A copied into the constant ring.
struct RingBinding {
    u32 index;     // in the stage's buffer list
    u32 size;      // bytes copied
    u64 offset;    // in the constant ring's buffer
    VAddr address; // 0 for the resource-table words
};

/// One stage's constant-ring copies, as stage B found them in its packet.
struct RingStage {
    const Shader::Info* info = nullptr;
    const RingBinding* bindings = nullptr;
    u32 count = 0;
};

/// An indirect draw's argument records and optional count.
struct IndirectDraw {
    VAddr args = 0;  // the first argument record
    VAddr count = 0; // a u32 draw count, or 0
    u32 stride = 0;
    u32 max_count = 0;
};

class DrawPackets {
public:
    enum class Kind : u32 { Draw = 0, Task = 1, Dispatch = 2, Special = 3, Indirect = 4, IndirectDispatch = 5 };

    /// What stage B took from the last draw packet (tests).
    struct Trace {
        Kind kind = Kind::Draw;
        bool regs_reset = false;
        u32 num_blocks = 0;
        u32 num_stages = 0;
        bool verify = false;
    };

    /// The recording a draw or dispatch packet asks for.
    struct Recording {
        Kind kind = Kind::Draw;
        const Pipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool is_indexed = false;
        /// The dispatch's compute registers; null for draws.
        const AmdGpu::ComputeProgram* cs = nullptr;
    };

    /// One draw or dispatch as stage A posts it. `stages` are the pipeline's (none for a special
    /// pass), each with the constant-ring copies in `rings` at the same index.
    struct Work {
        Recording recording;
        /// Indirect work's arguments; null for direct work.
        const IndirectDraw* indirect = nullptr;
        std::span<const Shader::Info* const> stages;
        std::span<const std::span<const RingBinding>> rings;
        /// The constant ring's position after this packet's copies, for stage B to stamp.
        u64 ring_end = 0;
    };

    /// What stage B read from a draw or dispatch packet; its pointers point into the packet and
    /// hold while the handler runs.
    struct Taken {
        Recording recording;
        IndirectDraw indirect{};
        u32 num_stages = 0;
        u64 ring_end = 0;
    };

    /// Starts stage B, which hands each packet to `handler` with `context`. Stage A posts
    /// `liverpool`'s live registers, their pipe dirty marks and its extent hints (Post needs it;
    /// without one only tasks may be posted).
    DrawPackets(AmdGpu::Liverpool* liverpool, DrawPipe::Handler handler, void* context);
    /// Drains and stops stage B (see DrawPipe), then drops what was kept alive.
    ~DrawPackets();
    DrawPackets(const DrawPackets&) = delete;
    DrawPackets& operator=(const DrawPackets&) = delete;

    /// Writes the packet of `work` with the register blocks marked since the last packet and
    /// clears the marks (the recording reader's groups too). False, with nothing written and the
    /// marks kept for the next packet, when the packet is larger than a ring record or
    /// `packet_limit`; the caller records it itself.
    bool Post(const Work& work);
    /// Writes a task packet; false, with nothing written, when it is larger than a ring record.
    bool PostTask(AmdGpu::RasterizerInterface::OrderedTask task, const void* data, u32 size);

    /// Takes a packet apart. A task packet runs its task on `target` here and gives false. A draw
    /// packet brings the register copy up to date, fills `rings` and the recompiler's user-data
    /// snapshots with its stages (the caller clears the snapshot count after recording), checks a
    /// verify packet's copies (printing what differs, at most 32 lines each), and gives true with
    /// `taken`. A packet that does not parse to its size stops the process.
    bool Read(const u8* payload, u32 size, AmdGpu::RasterizerInterface& target, std::span<RingStage, 6> rings,
              Taken& taken);
    /// Stage B's register file.
    const AmdGpu::Regs& Registers() const {
        return regs;
    }
    /// The extent hints (`AmdGpu::CbDbExtent::raw`) of colour slot `slot` and of the depth
    /// buffer, as the packet being recorded carried them.
    u32 CbExtentWord(u32 slot) const {
        return cb_extent[slot];
    }
    u32 DbExtentWord() const {
        return db_extent;
    }
    /// The register groups (AmdGpu::RegGroup) the packets read since the last call wrote into the
    /// register file, cleared. Stage B.
    u32 TakeGroups() {
        const u32 taken = groups;
        groups = 0;
        return taken;
    }

    DrawPipe& Ring() {
        return pipe;
    }
    const DrawPipe& Ring() const {
        return pipe;
    }
    /// Keeps `object` until stage B has passed every packet posted so far (nothing when the pipe
    /// is idle); first drops the entries stage B has passed.
    void RetireKeepAlive(std::shared_ptr<const void> object) {
        keepalive.Retire(pipe, std::move(object));
    }
    size_t KeepAliveCount() const {
        return keepalive.Size();
    }

    /// Packets posted, by kind.
    std::array<u64, 6> posted{};
    /// The largest record posted; a larger packet is refused (tests lower it).
    u64 packet_limit = DrawPipe::MaxRecord;
    Trace last_packet{};

private:
    AmdGpu::Liverpool* liverpool;
    AmdGpu::Regs regs{};
    /// Stage A copied the live registers into `regs` before the first packet.
    bool synced = false;
    std::array<u32, 8> cb_extent{};
    u32 db_extent = 0;
    /// Stage B's: everything is marked until the first take.
    u32 groups = AmdGpu::GroupAll;
    PipeKeepAlive keepalive;
    // Last: stage B stops before anything it uses goes.
    DrawPipe pipe;
};

} // namespace Vulkan
