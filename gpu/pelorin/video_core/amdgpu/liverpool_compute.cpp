// Compute (ASC) queue interpreter.
#include <algorithm>
#include <cstring>
#include <vector>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

// The mask keeps the packet type in bits 30 and 31 and the opcode in bits 8 to 15, so a header
// matches whatever its count and low flag bits are: 0xC0031502 masked gives 0xC0001500.
constexpr u32 DispatchDirectHeaderMask = 0xC000FF00;
constexpr u32 DispatchDirectHeader = 0xC0001500;
constexpr u64 ComputeHashSalt = 0xA5C0A5C0A5C0ull;

/// Adds consumed dwords to a ring's read pointer in guest memory, wrapping at the ring's size.
/// Guest threads poll it without a lock, so it is published with one aligned store.
void AdvanceReadPointer(const AscQueueInfo& info, u32 dwords) {
    const VAddr read_addr = reinterpret_cast<VAddr>(info.read_addr);
    u32 read_ptr = 0;
    // With nothing consumed, or a pointer that cannot be read, guest memory stays as it is.
    // Otherwise a ring of 1024 dwords at 1000 that consumes 40 goes to 1040 and wraps to 16. A
    // ring size of 0 skips the wrap, which also avoids a division by zero.
    if (dwords != 0 && LoadGuest(read_addr, read_ptr)) {
        read_ptr += dwords;
        if (info.ring_size_dw != 0) {
            read_ptr %= info.ring_size_dw;
        }
        StoreGuest(read_addr, read_ptr);
    }
}

} // namespace

// Runs one stream of a compute ring, or recursively an indirect buffer it calls. RunComputePackets
// does the interpreting and returns whenever something must be waited for; this coroutine then
// steps that wait or nested buffer to its end and calls it again with the same run, which
// remembers the position.
Task Liverpool::ProcessCompute(CommandStream stream, u32 vqid, u32 depth, bool is_indirect) {
    const u32 slot = vqid - 1;
    if (!asc_queues.is_stored(Common::SlotId{slot})) {
        LOG_ERROR(Render, "Compute queue {} received work but is not mapped: dropped", vqid);
        co_return;
    }
    // The registers belong to the queue, not to the run: values set by one submission are still
    // there for the next, and an indirect buffer shares them with its caller because it gets the
    // same vqid. `info` points into asc_queues, so the ring must stay mapped until this task ends.
    ComputeRun run{.stream = std::move(stream),
                   .vqid = vqid,
                   .depth = depth,
                   .is_indirect = is_indirect,
                   .rasterizer = bound_rasterizer.load(std::memory_order_acquire),
                   .info = &asc_queues[Common::SlotId{slot}],
                   .cs = &mapped_queues[vqid].cs_state};
    while (Pause pause = RunComputePackets(run)) {
        Task waiting = pause.kind == Pause::Kind::IndirectBuffer
                           ? ProcessCompute(std::move(pause.ib), vqid, depth + 1, true)
                           : AwaitPause(std::move(pause));
        // The stream's next packet is not looked at until the inner task has finished, which keeps
        // the queue's packets in order across waits and indirect buffers.
        while (!co_await StepTask{waiting}) {
        }
    }
    // The interpreter works on spans into these words, so the buffer can be given away only after
    // its last call.
    RecycleStream(std::move(run.stream));
}

// Can be called again on the same run after each pause. Whatever must survive a pause lives in
// `run` or in the ring's `info`; the locals are rebuilt on each call.
Liverpool::Pause Liverpool::RunComputePackets(ComputeRun& run) {
    RasterizerInterface* const rasterizer = run.rasterizer;
    AscQueueInfo& info = *run.info;
    ComputeProgram& cs = *run.cs;
    const std::span<const u32> whole = run.stream.words;
    const std::string engine = rasterizer && rasterizer->HostMarkersEnabled() ? fmt::format("asc[{}]", run.vqid - 1)
                                                                              : std::string{};
    // The read pointer moves past a packet once it is done, a wait included.
    const auto consume = [&](u32 dwords) {
        run.pos += dwords;
        if (!run.is_indirect) {
            AdvanceReadPointer(info, run.unreported + dwords);
        }
        run.unreported = 0;
    };
    // Gives up the rest of the stream but still counts it as read. For a cut packet that is right
    // because its dwords are already in tmp_packet; for a dropped batch it keeps the guest from
    // waiting on a read pointer that would never move.
    const auto end = [&] {
        consume(static_cast<u32>(whole.size() - run.pos));
        return Pause{};
    };
    // Reports the packet that paused the previous call, now that its wait is over. If that packet
    // was the stream's last, this call does nothing else. On the first call there is nothing to
    // report and the pointer is not written.
    consume(0);

    while (run.pos < whole.size()) {
        ProcessCommands();
        if (rasterizer) {
            rasterizer->DrainDrawPipe(DrainCompute, __LINE__, "ProcessCompute");
        }
        const std::span<const u32> acb = whole.subspan(run.pos);
        std::span<const u32> packet;
        VAddr packet_address = 0; // none for a packet joined from two batches
        u32 consumed = 0;
        if (!run.is_indirect && info.tmp_dwords != 0) {
            // The first part of this packet ended the previous batch.
            const PM4Type3Header held{info.tmp_packet[0]};
            const u32 words = held.type == 3 ? held.NumWords() : 1;
            // At least 1, since a packet is held only while incomplete. A 5-dword packet with 2
            // held needs 3: a batch of 1 raises the held count to 3, and the next batch supplies
            // the last 2.
            const u32 missing = words - info.tmp_dwords;
            if (missing > acb.size()) {
                // Still not whole: keep what this batch holds and wait for the next one.
                std::copy(acb.begin(), acb.end(), info.tmp_packet.begin() + info.tmp_dwords);
                info.tmp_dwords += static_cast<u32>(acb.size());
                return end();
            }
            std::copy_n(acb.begin(), missing, info.tmp_packet.begin() + info.tmp_dwords);
            // Cleared before the packet runs, so that a resume after a pause reads a fresh header
            // instead of joining again. The words stay in tmp_packet, which `packet` views for the
            // rest of this iteration.
            info.tmp_dwords = 0;
            packet = std::span<const u32>{info.tmp_packet}.first(words);
            // Only this batch's share counts here; the held part was added to the read pointer
            // when its own batch ended.
            consumed = missing;
        } else {
            const PM4Type3Header header{acb[0]};
            // Checked before the length is used, so a held packet never exceeds MaxPacketDwords.
            if (header.type == 3 && header.count == PM4Type3Header::CountMask) {
                LOG_ERROR(Render, "Compute packet {:#010x} has count 0x3FFF: rest of the batch dropped", header.raw);
                return end();
            }
            const u32 words = header.type == 3 ? header.NumWords() : 1;
            if (words > acb.size()) {
                if (run.is_indirect) {
                    LOG_ERROR(Render, "Compute packet longer than its indirect buffer: rest dropped");
                } else {
                    // Held whole across as many batches as it takes: its tail is never read as headers.
                    info.tmp_packet.assign(acb.begin(), acb.end());
                    // Sized to the full packet now, so that later batches can be copied in behind
                    // the held part without growing it.
                    info.tmp_packet.resize(words);
                    info.tmp_dwords = static_cast<u32>(acb.size());
                }
                return end();
            }
            packet = acb.first(words);
            packet_address = run.stream.AddressOf(packet.data());
            consumed = words;
        }

        const PM4Header header{packet[0]};
        if (header.type == 2) {
            consume(consumed);
            continue;
        }
        if (header.type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type.Value());
        }
        const PM4Type3Header t3{packet[0]};
        ++progress;
        Pause pause;

        switch (t3.opcode.Value()) {
        case Op::Nop:
        case Op::EventWrite:
        case Op::AcquireMem:
            break;
        case Op::DispatchDirect: {
            const auto patch =
                std::find_if(run.patches.begin(), run.patches.end(),
                             [&](const ComputeRun::IndirectPatch& p) { return p.header == packet_address; });
            if (patch == run.patches.end()) {
                DispatchDirectPacket(cs, packet, rasterizer, engine, packet_address);
            } else if (rasterizer) {
                BeginWork(rasterizer, engine, packet_address, "DispatchIndirect");
                rasterizer->DispatchIndirect(patch->indirect_addr, 0, 12);
                EndWork(rasterizer);
            }
            break;
        }
        case Op::DispatchIndirect: {
            // Dword 1 is the low half and the low 16 bits of dword 2 the high half: 0x10002000 and
            // 0x12 give 0x1210002000. A dword the packet lacks counts as 0.
            const VAddr address = (VAddr{(packet.size() > 2 ? packet[2] : 0) & 0xFFFF} << 32) |
                                  (packet.size() > 1 ? packet[1] : 0);
            if (rasterizer && (cs.dispatch_initiator & 1)) {
                BeginWork(rasterizer, engine, packet_address, "DispatchIndirect");
                rasterizer->DispatchIndirect(address, 0, 12);
                EndWork(rasterizer);
            }
            break;
        }
        case Op::WriteData:
            WriteDataPacket(packet, rasterizer, false);
            break;
        case Op::MemSemaphore:
            pause = SemaphorePacket(packet);
            break;
        case Op::WaitRegMem: {
            const auto wait = PacketAs<PM4CmdWaitRegMem>(packet);
            ASSERT_MSG(wait.engine == 0, "Compute WAIT_REG_MEM on engine {}", wait.engine.Value());
            pause = WaitRegMemPacket(packet, false);
            break;
        }
        case Op::IndirectBuffer:
            pause = IndirectBufferPacket(packet, run.depth);
            break;
        case Op::ReleaseMem: {
            // The order matters: host copies and deferred signals must be finished before the
            // fence is written, or a guest that sees the fence could read results that are not
            // there yet.
            if (rasterizer) {
                rasterizer->DrainDrawPipe(DrainOrderedTask, __LINE__, "WaitHostCopies");
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
                rasterizer->OnFence();
            }
            SignalReleaseMem(rasterizer, PacketAs<PM4CmdReleaseMem>(packet),
                             static_cast<Platform::InterruptId>(info.pipe_id));
            break;
        }
        case Op::DmaData: {
            const auto dma = PacketAs<PM4DmaData>(packet);
            if (dma.dst_addr_lo == 0x3022C || !rasterizer) {
                break;
            }
            ASSERT_MSG(!dma.das, "DMA_DATA with das");
            const auto src = dma.src_sel.Value();
            const auto dst = dma.dst_sel.Value();
            const bool memory_to_memory = (src == DmaDataSrc::Memory || src == DmaDataSrc::MemoryUsingL2) &&
                                          (dst == DmaDataDst::Memory || dst == DmaDataDst::MemoryUsingL2);
            // Twelve bytes are the three 32-bit group counts. The stream was copied out before
            // this DMA, so a write to guest memory would not reach the dimensions that the
            // interpreter later reads from it.
            if (memory_to_memory && dma.num_bytes == 12) {
                // A copy of dispatch dimensions onto a later DISPATCH_DIRECT of this batch becomes an
                // indirect dispatch from the copy's source.
                const VAddr begin = run.stream.address;
                const VAddr target = dma.DstAddress();
                // The destination and the header before it lie inside the stream (no sums that wrap).
                if (target % 4 == 0 && target >= begin && target - begin >= 4 && whole.size_bytes() >= 12 &&
                    target - begin <= whole.size_bytes() - 12) {
                    // For a stream of 10 words at 0x1000 and a target of 0x1010, the offset 16
                    // lies within 4 to 28 and the header is word 16 / 4 - 1 = 3, at guest address
                    // 0x100C.
                    const u32 header_word = whole[(target - begin) / 4 - 1];
                    if ((header_word & DispatchDirectHeaderMask) == DispatchDirectHeader) {
                        // Matched by header address when the dispatch is reached. Patches live in
                        // the run, so they survive a pause but do not carry over to the ring's
                        // next batch or into an indirect buffer.
                        run.patches.push_back({target - 4, dma.SrcAddress()});
                        break;
                    }
                }
            }
            RunDmaData(*rasterizer, &dma);
            break;
        }
        case Op::Rewind:
            pause = RewindPacket(run.stream, packet, rasterizer);
            if (pause && packet_address == 0) {
                pause = {}; // joined from two batches: no guest copy to poll
            }
            break;
        case Op::SetShReg: {
            const u32 offset = packet[1] & 0xFFFF;
            // Both ends are inclusive. Registers in this range go to the queue's own block; others
            // go to the register file shared with graphics.
            if (offset >= ComputeShRegBegin && offset <= ComputeShRegEnd) {
                WriteComputeBlock(cs, packet);
                break;
            }
            const u32 start = ShRegWordOffset + offset;
            const auto values = packet.subspan(2);
            if (start < NumRegs) {
                // Values that would run past the register file are cut off: with 5 values starting
                // 2 registers before the end, 2 are stored.
                std::copy_n(values.begin(), std::min<size_t>(values.size(), NumRegs - start),
                            regs.reg_array.begin() + start);
            }
            // These writes change state that graphics draws use, so the graphics hash has to
            // change with them. The salt makes the result differ from folding the same packet
            // without it.
            gfx_reg_checksum = FoldRegisterHash(gfx_reg_checksum ^ ComputeHashSalt, packet);
            break;
        }
        case Op::SetQueueReg:
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        (packet[1] >> 16) & 0x3FF, packet[1] & 0xFF);
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", static_cast<u32>(t3.opcode.Value()),
                            t3.NumPayloadDwords());
        }
        if (pause) {
            // Reported to the ring once the wait is over.
            run.pos += consumed;
            run.unreported = consumed;
            return pause;
        }
        consume(consumed);
    }
    return {};
}

} // namespace AmdGpu
