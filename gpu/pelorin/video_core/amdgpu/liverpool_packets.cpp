// Packet handlers shared by the graphics and compute interpreters: semaphores, memory waits,
// REWIND, indirect buffers, data writes and direct dispatches.
#include <algorithm>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace AmdGpu {

// The pool lock covers only the hand-over of a buffer, so other threads can take or return buffers
// while guest memory is being read. A request for zero dwords succeeds with empty words. On a
// failed read the words are cleared, so no half-filled stream gets out, but their capacity remains
// for RecycleStream to pool.
bool Liverpool::CopyStream(VAddr address, u64 dwords, CommandStream& out) {
    {
        std::scoped_lock lock{stream_buffers_mutex};
        if (!stream_buffers.empty()) {
            out.words = std::move(stream_buffers.back());
            stream_buffers.pop_back();
        }
    }
    out.address = address;
    out.words.resize(dwords); // zero-fills only what the recycled buffer never held
    if (dwords != 0 && !ReadGuest(address, out.words.data(), dwords * 4)) {
        out.words.clear();
        return false;
    }
    return true;
}

// Words without capacity hold no memory worth pooling. When the pool is full the words are not
// moved out, so the memory stays with the caller's stream and is freed along with it.
void Liverpool::RecycleStream(CommandStream&& stream) {
    if (stream.words.capacity() == 0) {
        return;
    }
    std::scoped_lock lock{stream_buffers_mutex};
    if (stream_buffers.size() < MaxStreamBuffers) {
        stream_buffers.push_back(std::move(stream.words));
    }
}

CommandStream Liverpool::CopyIndirectBuffer(const PM4CmdIndirectBuffer& ib, u32 depth) {
    CommandStream stream;
    const VAddr address = ib.Address();
    // depth is that of the stream holding the packet. If MaxIndirectDepth were 4, a packet at
    // depth 2 would still be followed and one at depth 3 dropped, which also stops buffers that
    // call themselves. The caller sees a dropped buffer as an empty stream.
    if (depth + 1 >= MaxIndirectDepth) {
        LOG_ERROR(Render, "Indirect buffer at {:#x} nested {} deep: dropped", address, depth + 1);
        return stream;
    }
    // ib_size holds 20 bits: a copy is at most 4 MiB.
    if (!CopyStream(address, ib.ib_size, stream)) {
        LOG_ERROR(Render, "Indirect buffer of {} dwords at {:#x} cannot be read: dropped", ib.ib_size.Value(),
                  address);
    }
    return stream;
}

namespace {
/// The first dwords of a packet, for a wait that outlives the packet's span.
std::array<u32, 8> KeepPacket(std::span<const u32> packet) {
    // Eight dwords are enough for both packets kept here: WAIT_REG_MEM has seven and the semaphore
    // three. A shorter packet leaves zeros behind it, just as PacketAs would.
    std::array<u32, 8> words{};
    std::copy_n(packet.begin(), std::min(packet.size(), words.size()), words.begin());
    return words;
}
} // namespace

// The condition is tried once on the spot, so a waiting Pause is returned only if that first try
// fails. AwaitPause can then repeat the test from the kept packet.
Liverpool::Pause Liverpool::SemaphorePacket(std::span<const u32> packet) {
    Pause pause{.kind = Pause::Kind::Semaphore, .packet = KeepPacket(packet)};
    return WaitOver(pause) ? Pause{} : pause;
}

Liverpool::Pause Liverpool::WaitRegMemPacket(std::span<const u32> packet, bool drain) {
    Pause pause{.kind = Pause::Kind::RegMem, .drain = drain, .packet = KeepPacket(packet)};
    return WaitOver(pause) ? Pause{} : pause;
}

Liverpool::Pause Liverpool::RewindPacket(const CommandStream& stream, std::span<const u32> packet,
                                         RasterizerInterface* rasterizer) {
    // The guest sets the valid bit in its own copy of the packet; without a rasterizer it is ignored.
    if (!rasterizer || packet.size() < 2 || (packet[1] >> 31) != 0) {
        return {};
    }
    // The stream is a copy that does not see the guest's later write, so the wait needs the guest
    // address of the packet's second dword. packet must therefore point into stream.
    return {.kind = Pause::Kind::Rewind, .valid_address = stream.AddressOf(packet.data() + 1)};
}

Liverpool::Pause Liverpool::IndirectBufferPacket(std::span<const u32> packet, u32 depth) {
    Pause pause{.kind = Pause::Kind::IndirectBuffer};
    pause.ib = CopyIndirectBuffer(PacketAs<PM4CmdIndirectBuffer>(packet), depth);
    // An empty copy gives a default Pause, so the packet is simply passed over. Without std::move
    // the conditional would copy the whole stream.
    return pause.ib.words.empty() ? Pause{} : std::move(pause);
}

bool Liverpool::WaitOver(Pause& pause) {
    switch (pause.kind) {
    case Pause::Kind::Semaphore:
        return TrySemaphore(PacketAs<PM4CmdMemSemaphore>(pause.packet));
    case Pause::Kind::RegMem:
        while (true) {
            bool readable = true;
            // An unreadable address counts as satisfied, otherwise the stream could hang on it for
            // good.
            if (TestWaitRegMem(PacketAs<PM4CmdWaitRegMem>(pause.packet), readable) || !readable) {
                return true;
            }
            // The value may come from work still queued on the draw pipe: run it before waiting.
            RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
            // Once the draw pipe has no unconsumed work, looping here would only spin, so control
            // goes back to the caller.
            if (!pause.drain || !rasterizer || !rasterizer->HasDrawPipe() ||
                rasterizer->DrawPipeConsumed() == rasterizer->DrawPipeHead()) {
                return false;
            }
            rasterizer->DrainDrawPipe(static_cast<u32>(PM4ItOpcode::WaitRegMem), __LINE__, "WaitOver");
        }
    case Pause::Kind::Rewind: {
        u32 word = 0;
        // A packet nobody can reach any more is not waited on (logged).
        return !LoadGuest(pause.valid_address, word) || (word >> 31) != 0;
    }
    // An indirect buffer is work to run, not a condition to poll, so it never holds up AwaitPause.
    default:
        return true;
    }
}

// pause is taken by value so that it lives in the coroutine frame across suspensions. Each resume
// polls once more, so the owner of the Task has to keep resuming it.
Task Liverpool::AwaitPause(Pause pause) {
    while (!WaitOver(pause)) {
        co_await std::suspend_always{};
    }
}

void Liverpool::WriteDataPacket(std::span<const u32> packet, RasterizerInterface* rasterizer, bool in_order) {
    const auto write = PacketAs<PM4CmdWriteData>(packet);
    ASSERT_MSG(write.dst_sel == 2 || write.dst_sel == 5, "WRITE_DATA with dst_sel {}", write.dst_sel.Value());
    ASSERT_MSG(!write.wr_one_addr, "WRITE_DATA with wr_one_addr");
    // subspan needs an offset inside the span: a three-dword packet is cut at 3 and yields no
    // data.
    const auto data = packet.subspan(std::min<size_t>(PM4CmdWriteData::DataOffsetDwords, packet.size()));
    if (!rasterizer) {
        if (!data.empty()) {
            WriteGuest(write.Address(), data.data(), data.size_bytes(), WriteSource::WriteData);
        }
        return;
    }
    if (!in_order) {
        RunWriteData(*rasterizer, packet.data());
        return;
    }
    if (data.empty()) {
        return;
    }
    if (GuestMemory* memory = GetGuestMemory()) {
        memory->NoteWrite(write.Address(), data.data(), data.size_bytes(), WriteSource::WriteDataIntent);
    }
    const bool deferred = rasterizer->RunInOrder(&Liverpool::RunWriteData, packet.data(),
                                                 static_cast<u32>(packet.size_bytes()), ToggleBit(OptOrderedWrites));
    // Only a write reported as deferred is still outstanding, so only then is its range noted,
    // both here and with the rasterizer.
    if (deferred) {
        NotePendingWrite(packet, static_cast<u32>(data.size_bytes()));
        rasterizer->NotePendingGpuWrite(write.Address(), data.size_bytes());
    }
}

void Liverpool::DispatchDirectPacket(ComputeProgram& cs, std::span<const u32> packet,
                                     RasterizerInterface* rasterizer, std::string_view engine, VAddr at) {
    const auto dispatch = PacketAs<PM4CmdDispatchDirect>(packet);
    cs.dispatch_initiator = dispatch.dispatch_initiator;
    cs.dim_x = dispatch.dim_x;
    cs.dim_y = dispatch.dim_y;
    cs.dim_z = dispatch.dim_z;
    // The dimensions are stored even if nothing is dispatched. They have to be in place first,
    // because DispatchDirect takes no arguments.
    if (rasterizer && (cs.dispatch_initiator & 1)) {
        BeginWork(rasterizer, engine, at, "DispatchDirect");
        rasterizer->DispatchDirect();
        EndWork(rasterizer);
    }
}

// The label is built only when markers are on: engine "gfx" at 0x1000 gives
// "gfx:0x1000:DispatchDirect". Each call needs a matching EndWork after the work.
void Liverpool::BeginWork(RasterizerInterface* rasterizer, std::string_view engine, VAddr at, const char* name) {
    if (rasterizer->HostMarkersEnabled()) {
        rasterizer->ScopeMarkerBegin(fmt::format("{}:{:#x}:{}", engine, at, name), false);
    }
}

void Liverpool::EndWork(RasterizerInterface* rasterizer) {
    if (rasterizer->HostMarkersEnabled()) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

} // namespace AmdGpu
