// The PM4 graphics stream interpreter and the constant engine beside it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "common/enum_names.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_frame.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/runtime_toggles.h"

// The event fields' widths: 6 and 4 bits.
template <>
struct Common::EnumRange<AmdGpu::EventType> {
    static constexpr int min = 0;
    static constexpr int max = 63;
};
template <>
struct Common::EnumRange<AmdGpu::EventIndex> {
    static constexpr int min = 0;
    static constexpr int max = 15;
};

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

// Opcodes the graphics task runs without draining the draw pipe first; every other opcode
// (unknown ones included) drains.
constexpr std::array<bool, 256> GraphicsNoDrain = [] {
    // Entries start false, so an opcode missing from the list takes the draining path, which costs
    // time but keeps the order of effects.
    std::array<bool, 256> t{};
    for (const Op op :
         {Op::Nop, Op::SetBase, Op::ClearState, Op::IndexBufferSize, Op::DispatchDirect, Op::DispatchIndirect,
          Op::DrawIndirect, Op::DrawIndexIndirect, Op::IndexBase, Op::DrawIndex2, Op::ContextControl, Op::IndexType,
          Op::DrawIndirectMulti, Op::DrawIndexAuto, Op::NumInstances, Op::DrawIndexOffset2, Op::WriteData,
          Op::DrawIndexIndirectMulti, Op::WaitRegMem, Op::IndirectBuffer, Op::PfpSyncMe, Op::EventWrite,
          Op::EventWriteEop, Op::EventWriteEos, Op::DmaData, Op::AcquireMem, Op::SetConfigReg, Op::SetContextReg,
          Op::SetShReg, Op::SetUconfigReg, Op::IncrementDeCounter, Op::WaitOnCeCounter,
          Op::DrawIndexIndirectCountMulti}) {
        t[static_cast<u32>(op)] = true;
    }
    return t;
}();

constexpr u32 MaxHeaderWarnings = 16;

/// Context registers whose set-up sequence is followed by a NOP with a surface size hint: the
/// depth target's Z info and the colour targets' registers.
constexpr bool HasTargetHint(u32 reg_offset) {
    // The second range is eight colour targets of 15 registers each, 0x318 to 0x38F. This is only
    // a cheap filter on the hot path: SetContextRegHints looks at the start register and the count
    // again before it touches an extent.
    return reg_offset == 0x010 || (reg_offset >= 0x318 && reg_offset < 0x318 + 15 * 8);
}
std::atomic<u32> header_warnings{0};

/// The label of a marker NOP: all 2 x count bytes from dword 2 (NUL bytes included), as far as
/// the packet holds them.
std::string MarkerLabel(std::span<const u32> packet, u32 count) {
    const auto bytes = std::as_bytes(packet);
    const size_t begin = 8;
    // The guard keeps the unsigned subtraction from wrapping on a packet shorter than 8 bytes.
    // With a count of 6 the label is bytes 8 to 19, less if the packet ends earlier.
    const size_t length = std::min<size_t>(size_t{count} * 2, bytes.size() > begin ? bytes.size() - begin : 0);
    return std::string(reinterpret_cast<const char*>(bytes.data()) + begin, length);
}

/// Logs a frame that ends the buffer; type-0 and type-1 headers only the first few times.
[[gnu::cold, gnu::noinline]] void ReportFrame(PacketFrame frame, std::span<const u32> dcb, u64 byte_offset) {
    switch (frame.kind) {
    case PacketFrame::Kind::BadType:
        // fetch_add returns the value before the increment, so the first 16 such headers are
        // logged, counted over all buffers and not per buffer.
        if (header_warnings.fetch_add(1) < MaxHeaderWarnings) {
            LOG_WARNING(Render, "{}", FrameError(frame, dcb, byte_offset));
        }
        break;
    case PacketFrame::Kind::BadCount:
        LOG_ERROR(Render, "{}", FrameError(frame, dcb, byte_offset));
        break;
    default:
        LOG_ERROR(Lib_GnmDriver, "{}", FrameError(frame, dcb, byte_offset));
        break;
    }
}

} // namespace

// Takes the rest of the buffer, not just the packet, because a hint can sit behind the register
// write. The caller must have checked that the packet has at least two dwords, since dword 1 is
// read without a test.
void Liverpool::SetContextRegHints(std::span<const u32> stream, const PM4Type3Header& header) {
    // The hints follow the driver's target set-up sequences in the stream, possibly after the
    // packet itself: every dword is looked up in what the buffer still holds.
    const auto at = [&](u32 k) -> std::optional<u32> {
        // Past the end of the buffer this gives an empty optional, which compares unequal to any
        // header, so a sequence cut short is reported as a missing hint.
        return k < stream.size() ? std::optional<u32>{stream[k]} : std::nullopt;
    };
    const u32 reg_offset = stream[1] & 0xFFFF;
    const u32 count = header.count;
    if (reg_offset == 0x010) {
        // A count of 8 means the register packet fills dwords 0 to 9. The hint's NOP header is
        // expected at dword 22, after the other packets of the sequence, with its value in dword
        // 23.
        if (count == 8) {
            ASSERT_MSG(at(22) == NopHintHeader && at(23), "NOP hint is missing in DB setup sequence");
            last_db_extent.raw = *at(23);
        } else {
            // Any other count carries no hint, so the extent is cleared; otherwise the size of the
            // previous depth target would stick to the new one.
            last_db_extent.raw = 0;
        }
        return;
    }
    if (reg_offset < 0x318 || reg_offset >= 0x318 + 15 * 8) {
        return;
    }
    // Splits the offset into target and register. For example 0x32E is 22 above 0x318, which gives
    // target 1 and register 7.
    const u32 target = (reg_offset - 0x318) / 15;
    const u32 reg_in_target = (reg_offset - 0x318) % 15;
    if (reg_in_target == 0) {
        if (count == 11 || count == 13 || count == 14) {
            // The hint comes straight after this packet, which is count + 2 dwords long. With a
            // count of 11 the packet ends at dword 12, the NOP header is dword 13 and its value
            // dword 14.
            ASSERT_MSG(at(count + 2) == NopHintHeader && at(count + 3), "NOP hint is missing in CB setup sequence");
            last_cb_extent[target].raw = *at(count + 3);
        } else {
            last_cb_extent[target].raw = 0;
        }
    } else if (reg_in_target == 7 && count == 4) {
        // A write of five registers from register 7 fills dwords 0 to 5, so the hint is at 6 and
        // 7. Writes that start at other registers, or at 7 with another count, leave the extent as
        // it was.
        ASSERT_MSG(at(6) == NopHintHeader && at(7), "NOP hint is missing in CB setup sequence");
        last_cb_extent[target].raw = *at(7);
    }
}

// Copies a SET_SH_REG payload into a compute register block, treating the struct as an array of
// dwords. The layout of ComputeProgram therefore has to match the register order.
void Liverpool::WriteComputeBlock(ComputeProgram& cs, std::span<const u32> packet) {
    // For a register below ComputeShRegBegin this wraps to a huge value, which the room test below
    // turns into zero dwords copied.
    const u32 offset = (packet[1] & 0xFFFF) - ComputeShRegBegin;
    const auto values = packet.subspan(2);
    ASSERT_MSG(values.size() <= ComputeProgramDwords, "Too many values ({}) for the compute registers",
               values.size());
    // A block that starts near its end is clipped there: nothing lands outside the queue's block.
    const u32 room = offset < ComputeProgramDwords ? ComputeProgramDwords - offset : 0;
    // A block that starts two dwords before the end with five values copies two of them and logs
    // the clipping.
    const u32 count = std::min<u32>(static_cast<u32>(values.size()), room);
    if (count < values.size()) {
        LOG_ERROR(Render, "SET_SH_REG of {} values at compute register {:#x} clipped to {}", values.size(), offset,
                  count);
    }
    std::memcpy(reinterpret_cast<u32*>(&cs) + offset, values.data(), count * sizeof(u32));
}

// Answers a pixel counter dump with made-up counts. Each pair is 16 bytes apart and only its first
// 8 bytes are written, all pairs with the same value and bit 63 set.
void Liverpool::EventWritePixelCounters(VAddr address) {
    for (u32 i = 0; i < num_counter_pairs; ++i) {
        const u64 value = pixel_counter | (u64{1} << 63);
        WriteGuest(address + 16 * i, &value, sizeof(value));
    }
    // Raised once per dump, after the loop, so the difference between two successive dumps is
    // 0x2FFFFFF in every pair and never zero. Starting from 0, the first dump writes 0 and the
    // second 0x2FFFFFF, each with bit 63 set.
    pixel_counter += 0x2FFFFFF;
}

bool Liverpool::IsVoLabelAddress(VAddr address) const {
    VoPortLabels* const vo_port = bound_vo_port.load(std::memory_order_acquire);
    if (!vo_port) {
        return false;
    }
    const VAddr first = vo_port->LabelsAddress();
    // The upper bound is the start of the last 8-byte label, hence the inclusive comparison.
    return address >= first && address <= first + (VoPortLabels::NumLabels - 1) * sizeof(u64);
}

// Decides whether a WAIT_REG_MEM may block the whole thread in WaitVoLabel or has to be handled as
// a pause. It also establishes that a video port is bound, which WaitVoLabel relies on.
bool Liverpool::UseLabelWait(VAddr address) {
    if (!IsVoLabelAddress(address)) {
        return false;
    }
    // Only while no compute queue has work: the thread blocks, and they would stall with it.
    auto& gfx = mapped_queues[GfxQueueId];
    std::scoped_lock lock{gfx.m_access};
    // Equality means that every outstanding submission is in the graphics queue. With three
    // outstanding and two of them here, one belongs to another queue and the answer is false.
    return num_submits.load() == gfx.submits.size();
}

// Call only after UseLabelWait has returned true for this address: the port pointer is used
// without a null test. Unlike the other waits this one does not suspend the coroutine, it holds
// the thread.
void Liverpool::WaitVoLabel(const PM4CmdWaitRegMem& wait) {
    VoPortLabels* const vo_port = bound_vo_port.load(std::memory_order_acquire);
    // Posted commands keep running while the thread waits: the flip that resets the label may be
    // one of them, and waiting for it without running it would never end.
    while (true) {
        ProcessCommands();
        bool readable = true;
        // Three ways out: the condition holds, the address cannot be read, or the thread is asked
        // to stop. The last two would otherwise loop forever.
        if (TestWaitRegMem(wait, readable) || !readable || gpu_stop.stop_requested()) {
            return;
        }
        // The predicate also wakes for posted commands, not only for the label. The outer loop
        // then runs them and tests the condition afresh, so a wake-up alone never counts as
        // success.
        vo_port->WaitVoLabel([&] {
            bool can_read = true;
            return num_commands.load() != 0 || gpu_stop.stop_requested() || TestWaitRegMem(wait, can_read) ||
                   !can_read;
        });
    }
}

// Runs one graphics buffer as a coroutine. RunGraphicsPackets is an ordinary function that returns
// a Pause whenever a packet has to wait, and the position kept in the GraphicsRun lets the next
// call go on from there. Nested buffers come through here too, with NoSeq and no constant buffer.
Task Liverpool::ProcessGraphics(CommandStream stream, CommandStream ccb, u64 seq, u32 depth) {
    GraphicsRun run{.stream = std::move(stream),
                    .depth = depth,
                    .rasterizer = bound_rasterizer.load(std::memory_order_acquire)};
    // Draw preparation is for top-level submissions only. It starts from the registers and hash as
    // they are before the first packet, so this has to precede the packet loop.
    if (seq != NoSeq && run.rasterizer) {
        run.prep = run.rasterizer->DrawPrep();
        if (run.prep) {
            run.prep->BeginSubmission(seq, regs, gfx_reg_checksum);
        }
    }
    if (DcbStatsEnabled()) {
        CountCommandBuffer(run.stream.words, depth);
    }
    cblock.ce_compare_count = 0;
    cblock.ce_count = 0;
    cblock.de_count = 0;
    Task ce_task;
    if (!ccb.words.empty()) {
        ce_task = ProcessCeUpdate(std::move(ccb), 0);
        // Lets the constant engine run up to its first wait, or to its end, before the first
        // graphics packet is read.
        ce_task.Resume();
        // The run only borrows the task, which stays owned by this coroutine's frame and is
        // destroyed after the packet loop.
        run.ce_task = &ce_task;
    }

    // An empty Pause means the buffer is finished. Otherwise the nested buffer or the wait is
    // stepped to completion before the next packet of this buffer runs, which keeps stream order.
    while (Pause pause = RunGraphicsPackets(run)) {
        Task waiting = pause.kind == Pause::Kind::IndirectBuffer
                           ? ProcessGraphics(std::move(pause.ib), {}, NoSeq, depth + 1)
                           : AwaitPause(std::move(pause));
        while (!co_await StepTask{waiting}) {
        }
    }

    if (ce_task) {
        // The buffer may end before the constant engine does. Its remaining packets run now with a
        // predicate that never stops them; if it still waits for a draw-engine count, nothing can
        // raise that any more and the rest is given up.
        if (!RunConstantEngine(ce_task, [] { return false; })) {
            LOG_ERROR(Render, "Constant engine still waits on the draw engine at the end of the buffer: dropped");
        }
        ce_task.Destroy();
    }
    if (seq != NoSeq && run.rasterizer) {
        run.rasterizer->RetireSubmission();
    }
    if (run.prep) {
        run.prep->EndSubmission();
    }
    if (seq != NoSeq && KqStats::enabled) {
        KqStats::submissions.fetch_add(1, std::memory_order_relaxed);
    }
    // Done last, since the packet spans used during the run point into this stream's words.
    RecycleStream(std::move(run.stream));
}

Liverpool::Pause Liverpool::RunGraphicsPackets(GraphicsRun& run) {
    RasterizerInterface* const rasterizer = run.rasterizer;
    const std::span<const u32> stream = run.stream.words;
    // Callers check the rasterizer first; this lambda uses it without a test. Each direct draw
    // takes exactly one NextDraw entry, so skipping or repeating a call would shift the prepared
    // data of all later draws.
    const auto draw = [&](const char* name, std::span<const u32> packet, bool indexed, u32 offset) {
        BeginWork(rasterizer, "gfx", run.stream.AddressOf(packet.data()), name);
        rasterizer->Draw(indexed, offset, run.prep ? run.prep->NextDraw() : nullptr);
        EndWork(rasterizer);
    };
    const auto draw_indirect = [&](const char* name, std::span<const u32> packet, bool indexed, u32 offset,
                                   u32 stride, u32 count, VAddr count_address, u32 base_vtx_loc, u32 start_inst_loc) {
        if (indexed) {
            // These packets are not read for an index buffer size, so the one from the latest
            // INDEX_BUFFER_SIZE packet is used.
            regs.max_index_size = index_buffer_num_indices;
        }
        if (rasterizer) {
            BeginWork(rasterizer, "gfx", run.stream.AddressOf(packet.data()), name);
            rasterizer->DrawIndirect(indexed, indirect_args_addr, offset, stride, count, count_address, base_vtx_loc,
                                     start_inst_loc);
            EndWork(rasterizer);
        }
    };

    // The running register hash stays in a register across register sets: it is a serial chain of
    // multiplies, and a store and reload of the member per packet would lengthen it. It is stored
    // after every packet and read back after anything that may run other work.
    u64 checksum = gfx_reg_checksum;
    while (run.pos < stream.size()) {
        // A relaxed load keeps the usual case, no posted command, cheap. Commands may change
        // registers, so the local hash is read back after they run.
        if (num_commands.load(std::memory_order_relaxed) != 0) {
            ProcessCommands();
            checksum = gfx_reg_checksum;
        }
        const std::span<const u32> dcb = stream.subspan(run.pos);
        const PacketFrame frame = FramePacket(dcb);
        if (frame.kind == PacketFrame::Kind::Filler) {
            ++run.pos;
            continue;
        }
        if (frame.kind != PacketFrame::Kind::Packet) [[unlikely]] {
            ReportFrame(frame, dcb, u64{run.pos} * 4);
            // Without a valid length there is no way to find the next header, so the rest of the
            // buffer is dropped; run.pos is moved to the end after the loop.
            break;
        }
        const PM4Type3Header t3{dcb[0]};
        const u32 words = frame.words;
        const auto packet = dcb.first(words);
        const Op opcode = t3.opcode;
        // RunConstantEngine compares this counter before and after a resume to tell a working
        // constant engine from a stuck one.
        ++progress;
        // Fast path for register sets, which skip both the drain and the switch. The length test
        // comes first because a set needs its register offset in dword 1.
        if (words >= 2 && AmdGpu::ApplyRegisterSet(regs, packet, checksum, &pipe_dirty)) {
            gfx_reg_checksum = checksum;
            if (opcode == Op::SetContextReg) {
                if (HasTargetHint(packet[1] & 0xFFFF)) {
                    // Gets dcb rather than packet, since the hint lies beyond the end of the
                    // packet.
                    SetContextRegHints(dcb, t3);
                }
            } else if (opcode == Op::SetShReg) {
                const u32 offset = packet[1] & 0xFFFF;
                if (offset >= ComputeShRegBegin && offset <= ComputeShRegEnd) {
                    // Compute registers set on the graphics queue also go into that queue's own
                    // block.
                    WriteComputeBlock(mapped_queues[GfxQueueId].cs_state, packet);
                }
            }
            run.pos += words;
            continue;
        }
        AmdGpu::Detail::ApplyOtherRegisterPacket(regs, packet, gfx_reg_checksum, &pipe_dirty);
        if (rasterizer && !GraphicsNoDrain[static_cast<u32>(opcode)]) {
            rasterizer->DrainDrawPipe(static_cast<u32>(opcode), __LINE__, "ProcessGraphics");
            rasterizer->WaitDeferredSignals();
        }
        // How far to move after this packet. Only COND_EXEC changes it, to jump over the packets
        // it guards.
        u32 advance = words;
        Pause pause;

        switch (opcode) {
        case Op::Nop:
            if (t3.count != 0) {
                NopPacket(packet, t3, rasterizer);
            }
            break;
        case Op::SetBase: {
            const auto set_base = PacketAs<PM4CmdSetBase>(packet);
            ASSERT_MSG(set_base.base_index == PM4CmdSetBase::BaseIndex::DrawIndexIndirPatchTable,
                       "SET_BASE of base index {}", static_cast<u32>(set_base.base_index.Value()));
            // Stays in force for all later indirect draws and dispatches, whose packets hold only
            // an offset from this base.
            indirect_args_addr = set_base.Address();
            break;
        }
        case Op::ClearState:
        case Op::IndexBase:
        case Op::IndexType:
        case Op::NumInstances:
        case Op::ContextControl:
        case Op::PfpSyncMe:
        case Op::AcquireMem:
            break;
        case Op::IndexBufferSize:
            index_buffer_num_indices = PacketAs<PM4CmdDrawIndexBufferSize>(packet).num_indices;
            break;
        case Op::DrawIndex2:
            if (rasterizer) {
                draw("DrawIndex2", packet, true, 0);
            }
            break;
        case Op::DrawIndexAuto:
            if (rasterizer) {
                draw("DrawIndexAuto", packet, false, 0);
            }
            break;
        case Op::DrawIndexOffset2:
            if (rasterizer) {
                draw("DrawIndexOffset2", packet, true, PacketAs<PM4CmdDrawIndexOffset2>(packet).index_offset);
            }
            break;
        case Op::DrawIndirect:
        case Op::DrawIndexIndirect: {
            const bool indexed = opcode == Op::DrawIndexIndirect;
            const auto args = PacketAs<PM4CmdDrawIndirect>(packet);
            // A single draw without a count buffer. The stride is the size of one argument record:
            // five dwords, 20 bytes, when indexed and four dwords, 16 bytes, when not.
            draw_indirect(indexed ? "DrawIndexIndirect" : "DrawIndirect", packet, indexed, args.data_offset,
                          indexed ? 20 : 16, 1, 0, args.base_vtx_loc, args.start_inst_loc);
            break;
        }
        case Op::DrawIndirectMulti:
        case Op::DrawIndexIndirectMulti: {
            const bool indexed = opcode == Op::DrawIndexIndirectMulti;
            const auto args = PacketAs<PM4CmdDrawIndirectMulti>(packet);
            draw_indirect(indexed ? "DrawIndexIndirectMulti" : "DrawIndirectMulti", packet, indexed,
                          args.data_offset, args.stride, args.count, 0, args.base_vtx_loc, args.start_inst_loc);
            break;
        }
        case Op::DrawIndirectCountMulti:
        case Op::DrawIndexIndirectCountMulti: {
            const bool indexed = opcode == Op::DrawIndexIndirectCountMulti;
            const auto args = PacketAs<PM4CmdDrawIndirectCountMulti>(packet);
            // The plain form always reads its draw count from memory, the indexed form only if its
            // enable bit is set. Zero stands for no count address, as in the other indirect draws.
            const VAddr count_address = !indexed || args.count_indirect_enable ? args.CountAddress() : 0;
            draw_indirect(indexed ? "DrawIndexIndirectCountMulti" : "DrawIndirectCountMulti", packet, indexed,
                          args.data_offset, args.stride, args.count, count_address, args.base_vtx_loc,
                          args.start_inst_loc);
            break;
        }
        case Op::DispatchDirect:
            DispatchDirectPacket(GetCsRegs(), packet, rasterizer, "gfx", run.stream.AddressOf(packet.data()));
            break;
        case Op::DispatchIndirect: {
            const auto dispatch = PacketAs<PM4CmdDispatchIndirect>(packet);
            if (rasterizer && (GetCsRegs().dispatch_initiator & 1)) {
                BeginWork(rasterizer, "gfx", run.stream.AddressOf(packet.data()), "DispatchIndirect");
                // The 12 bytes are the three 32-bit group counts of a dispatch.
                rasterizer->DispatchIndirect(indirect_args_addr, dispatch.data_offset, 12);
                EndWork(rasterizer);
            }
            break;
        }
        case Op::WriteData:
            WriteDataPacket(packet, rasterizer, true);
            break;
        case Op::DmaData: {
            const auto dma = PacketAs<PM4DmaData>(packet);
            if (dma.dst_addr_lo == 0x3022C || !rasterizer) {
                break;
            }
            const bool deferred =
                rasterizer->RunInOrder(&Liverpool::RunDmaData, &dma, sizeof(dma), ToggleBit(OptOrderedWrites));
            if (deferred && (dma.dst_sel == DmaDataDst::Memory || dma.dst_sel == DmaDataDst::MemoryUsingL2)) {
                // A deferred copy has not reached guest memory yet, so its range is recorded.
                // Other destination selectors do not name a guest memory range and are left out.
                rasterizer->NotePendingGpuWrite(dma.DstAddress(), dma.num_bytes);
            }
            break;
        }
        case Op::EventWrite: {
            const auto event = PacketAs<PM4CmdEventWrite>(packet);
            LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
                      Common::EnumNameOrValue(event.event_type.Value()),
                      Common::EnumNameOrValue(event.event_index.Value()));
            if (event.event_index == EventIndex::ZpassDone && event.event_type == EventType::PixelPipeStatDump) {
                EventWritePixelCounters(event.Address());
            }
            break;
        }
        case Op::EventWriteEop: {
            const auto eop = PacketAs<PM4CmdEventWriteEop>(packet);
            if (!rasterizer) {
                // With no rasterizer there is no earlier drawing to wait for, so the fence is
                // signalled at once.
                SignalEop(eop);
            } else if (rasterizer->RunInOrder(&Liverpool::RunEventWriteEop, &eop, sizeof(eop),
                                              ToggleBit(OptOrderedFences))) {
                // Records the value a deferred fence is going to write, which the WAIT_REG_MEM
                // case below looks up through PendingFenceValue.
                NotePendingFences(packet);
            }
            break;
        }
        case Op::EventWriteEos: {
            const auto eos = PacketAs<PM4CmdEventWriteEos>(packet);
            if (rasterizer && rasterizer->RunInOrder(&Liverpool::RunEventWriteEos, &eos, sizeof(eos),
                                                     ToggleBit(OptOrderedFences))) {
                NotePendingFences(packet);
            }
            break;
        }
        case Op::MemSemaphore:
            pause = SemaphorePacket(packet);
            break;
        case Op::WaitRegMem: {
            const auto wait = PacketAs<PM4CmdWaitRegMem>(packet);
            const VAddr address = wait.Address();
            if (UseLabelWait(address)) {
                if (rasterizer) {
                    // WAIT_REG_MEM is on the no-drain list, but this path blocks the thread, so
                    // queued draws have to be pushed out first.
                    rasterizer->DrainDrawPipe(static_cast<u32>(Op::WaitRegMem), __LINE__, "ProcessGraphics");
                }
                WaitVoLabel(wait);
                break;
            }
            u32 pending = 0;
            // If a deferred fence will write a value that satisfies this wait, there is no need to
            // stop: a pending 5 meets a wait for equal to 5. This applies to memory waits only, as
            // register waits have no fence behind them.
            if (wait.mem_space == PM4CmdWaitRegMem::MemSpace::Memory && !OptimizationDisabled(OptPendingWrites) &&
                PendingFenceValue(address, pending) && wait.TestValue(pending)) {
                break;
            }
            pause = WaitRegMemPacket(packet, true);
            break;
        }
        case Op::CondExec: {
            const auto cond = PacketAs<PM4CmdCondExec>(packet);
            if (cond.command != 0) {
                LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
            }
            u8 value = 0;
            ReadGuest(cond.Address(), value); // an unreadable flag reads as zero
            if (value == 0) {
                // Skips exec_count dwords after the packet, but never beyond the buffer. A 5-dword
                // packet with an exec_count of 10 and 12 dwords left advances by 12, not 15.
                advance = static_cast<u32>(std::min<size_t>(size_t{words} + cond.exec_count, dcb.size()));
            }
            break;
        }
        case Op::IndirectBuffer:
            pause = IndirectBufferPacket(packet, run.depth);
            break;
        case Op::Rewind:
            pause = RewindPacket(run.stream, packet, rasterizer);
            break;
        case Op::IncrementDeCounter:
            ++cblock.de_count;
            break;
        case Op::WaitOnCeCounter:
            if (run.ce_task && *run.ce_task) {
                // Steps the constant engine by hand until it is ahead of the draw engine: with
                // both counts at 2 it runs until ce_count is 3. The result is ignored, so if the
                // constant engine is finished or stuck, drawing goes on rather than hanging.
                RunConstantEngine(*run.ce_task, [this] { return cblock.ce_count > cblock.de_count; });
            }
            break;
        case Op::SetPredication:
            LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
            break;
        case Op::StrmoutBufferUpdate: {
            const auto update = PacketAs<PM4CmdStrmoutBufferUpdate>(packet);
            static constexpr std::array<const char*, 4> sources = {"BufferOffset", "VgtStrmoutBufferFilledSize",
                                                                   "SrcAddress", "None"};
            LOG_WARNING(Render_Vulkan,
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, source_select = {}, "
                        "buffer_select = {}",
                        update.update_memory.Value(), sources[static_cast<u32>(update.source_select.Value())],
                        update.buffer_select.Value());
            break;
        }
        case Op::CopyData: {
            const auto copy_data = PacketAs<PM4CmdCopyData>(packet);
            LOG_WARNING(Render,
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, wr_confirm = {}, "
                        "engine_sel = {}",
                        copy_data.src_sel.Value(), copy_data.dst_sel.Value(), copy_data.count_sel.Value(),
                        copy_data.wr_confirm.Value(), copy_data.engine_sel.Value());
            break;
        }
        case Op::GetLodStats:
            LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", static_cast<u32>(opcode),
                            t3.NumPayloadDwords());
        }
        // Must come before the return below, or the same packet would run again after its wait.
        run.pos += advance;
        // The cases above and ApplyOtherRegisterPacket work on the member, so the local copy is
        // refreshed.
        checksum = gfx_reg_checksum;
        if (pause) {
            return pause;
        }
    }
    run.pos = stream.size();
    return {};
}

// Handles NOPs that carry a payload type in dword 1; the caller passes only packets with a
// non-zero count. Unknown payloads are ignored, because a NOP may hold arbitrary data.
void Liverpool::NopPacket(std::span<const u32> packet, const PM4Type3Header& header, RasterizerInterface* rasterizer) {
    using Payload = PM4CmdNop::PayloadType;
    switch (static_cast<Payload>(packet[1])) {
    case Payload::DebugMarkerPush:
        if (guest_markers_enabled && rasterizer) {
            rasterizer->ScopeMarkerBegin(MarkerLabel(packet, header.count), true);
        }
        break;
    case Payload::DebugMarkerPop:
        if (guest_markers_enabled && rasterizer) {
            rasterizer->ScopeMarkerEnd(true);
        }
        break;
    case Payload::DebugColorMarkerPush:
        if (guest_markers_enabled && rasterizer) {
            // The colour follows the label directly. With a count of 10 the label is bytes 8 to 27
            // and the colour bytes 28 to 31.
            const size_t color_offset = 8 + size_t{header.count} * 2;
            if (color_offset + 4 > packet.size_bytes()) {
                LOG_WARNING(Render, "Colour marker without room for its colour: ignored");
                break;
            }
            u32 color;
            // An odd count puts the colour off a dword boundary, at byte 18 for a count of 5, so
            // it is copied bytewise instead of read through a u32 pointer.
            std::memcpy(&color, reinterpret_cast<const u8*>(packet.data()) + color_offset, 4);
            rasterizer->ScopedMarkerInsertColor(MarkerLabel(packet, header.count), color, true);
        }
        break;
    case Payload::PatchedFlip:
        if (rasterizer) {
            // Queued in order, so the flip interrupt does not overtake the drawing that precedes
            // it in the stream.
            rasterizer->RunInOrder(&Liverpool::SignalFlip, packet.data(), 4, ToggleBit(OptOrderedWrites));
        } else {
            Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip);
        }
        break;
    default:
        break;
    }
}

// Resumes the constant engine until done() holds, it finishes, or a resume gets nothing done. True
// means that the task has finished; false covers both a satisfied done() and a stuck engine.
template <typename Pred>
bool Liverpool::RunConstantEngine(Task& ce_task, Pred done) {
    while (!ce_task.Done() && !done()) {
        const u64 before = progress;
        ce_task.Resume();
        if (!ce_task.Done() && progress == before) {
            // It waits on a draw-engine counter that only this draw engine could advance.
            return false;
        }
    }
    return ce_task.Done();
}

// The constant engine as a coroutine. It shares cblock's counters with the draw engine and
// suspends when it gets too far ahead; RunConstantEngine and the first resume in ProcessGraphics
// drive it.
Task Liverpool::ProcessCeUpdate(CommandStream stream, u32 depth) {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    std::span<const u32> ccb = stream.words;
    while (!ccb.empty()) {
        ProcessCommands();
        const PM4Type3Header header{ccb[0]};
        if (header.type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type.Value());
        }
        // Checked before first() below, which requires that the packet lies wholly within the
        // remaining span.
        if (header.count == PM4Type3Header::CountMask || header.NumWords() > ccb.size()) {
            LOG_ERROR(Render, "Constant buffer packet {:#010x} is malformed or longer than the buffer: rest dropped",
                      header.raw);
            break;
        }
        const auto packet = ccb.first(header.NumWords());
        ++progress;
        switch (header.opcode) {
        case Op::Nop:
            break;
        case Op::IndirectBufferConst: {
            CommandStream ib = CopyIndirectBuffer(PacketAs<PM4CmdIndirectBuffer>(packet), depth);
            if (ib.words.empty()) {
                break;
            }
            Task nested = ProcessCeUpdate(std::move(ib), depth + 1);
            // A wait inside the nested buffer suspends this task as well, so whoever resumes the
            // outer task drives the whole chain.
            while (!co_await StepTask{nested}) {
            }
            break;
        }
        case Op::WriteConstRam: {
            const u32 offset = packet[1] & 0xFFFF;
            const auto data = std::as_bytes(packet.subspan(2));
            // The offset is tested first so that the unsigned subtraction cannot wrap. A write of
            // 32 bytes that starts 16 bytes before the end stores 16.
            const size_t count = offset < ConstantRamSize ? std::min<size_t>(data.size(), ConstantRamSize - offset) : 0;
            if (count < data.size()) {
                LOG_ERROR(Render, "WRITE_CONST_RAM of {} bytes at {:#x} clipped to the constant RAM", data.size(),
                          offset);
            }
            std::memcpy(cblock.constants_heap->data() + offset, data.data(), count);
            break;
        }
        case Op::DumpConstRam: {
            if (rasterizer) {
                // The dump overwrites guest memory that draws still in the pipe may read, so they
                // are drained first.
                rasterizer->DrainDrawPipe(DrainConstantRam, __LINE__, "ProcessCeUpdate");
            }
            // Dwords that a short packet lacks count as zero, which leaves a size of zero and so
            // no write when the size dword is absent.
            const u32 offset = packet.size() > 1 ? packet[1] & 0xFFFF : 0;
            // The size field counts dwords: 0x10 means 64 bytes, and the largest value, 0x7FFF,
            // gives 0x1FFFC.
            const u32 num_bytes = packet.size() > 2 ? ((packet[2] & 0x7FFF) * 4) & 0x1FFFC : 0;
            const VAddr address =
                (packet.size() > 4 ? VAddr{packet[4]} << 32 : 0) | (packet.size() > 3 ? packet[3] : 0);
            const u32 count = offset < ConstantRamSize ? std::min<u32>(num_bytes, ConstantRamSize - offset) : 0;
            if (count < num_bytes) {
                LOG_ERROR(Render, "DUMP_CONST_RAM of {} bytes at {:#x} clipped to the constant RAM", num_bytes, offset);
            }
            if (count > 0) {
                WriteGuest(address, cblock.constants_heap->data() + offset, count);
            }
            break;
        }
        case Op::IncrementCeCounter:
            ++cblock.ce_count;
            break;
        case Op::WaitOnDeCounterDiff: {
            const u32 threshold = packet[1];
            // Waits while the constant engine leads by threshold or more. With counts 5 and 3 and
            // a threshold of 2 it suspends, and goes on once de_count is 4. The first comparison
            // keeps the unsigned difference from wrapping when the draw engine is ahead.
            while (!(cblock.ce_count < cblock.de_count || cblock.ce_count - cblock.de_count < threshold)) {
                // The condition is tested again on every resume. A resume that ends here without
                // finishing a packet leaves progress unchanged, which is how RunConstantEngine
                // notices the stall.
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", static_cast<u32>(header.opcode.Value()),
                            header.NumPayloadDwords());
        }
        ccb = ccb.subspan(packet.size());
    }
    // Only after the loop, because ccb views this stream's words.
    RecycleStream(std::move(stream));
}

} // namespace AmdGpu
