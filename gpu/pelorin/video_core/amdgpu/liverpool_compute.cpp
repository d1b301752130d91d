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

struct IndirectPatch {
    VAddr header;        // the guest address of a DISPATCH_DIRECT header in the task's stream
    VAddr indirect_addr; // where its 12 bytes of dimensions really come from
};

constexpr u32 DispatchDirectHeaderMask = 0xC000FF00;
constexpr u32 DispatchDirectHeader = 0xC0001500;
constexpr u64 ComputeHashSalt = 0xA5C0A5C0A5C0ull;

} // namespace

template <bool is_indirect>
Task Liverpool::ProcessCompute(CommandStream stream, u32 vqid, u32 depth) {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    const u32 slot = vqid - 1;
    if (!asc_queues.is_stored(Common::SlotId{slot})) {
        LOG_ERROR(Render, "Compute queue {} received work but is not mapped: dropped", vqid);
        co_return;
    }
    auto& info = asc_queues[Common::SlotId{slot}];
    auto& cs = mapped_queues[vqid].cs_state;
    const std::span<const u32> whole = stream.words;
    std::span<const u32> acb = whole;
    std::vector<IndirectPatch> patches;

    const auto advance_read_pointer = [&](u32 dwords) {
        if constexpr (!is_indirect) {
            const VAddr read_addr = reinterpret_cast<VAddr>(info.read_addr);
            u32 read_ptr = 0;
            if (LoadGuest(read_addr, read_ptr)) {
                read_ptr += dwords;
                if (info.ring_size_dw != 0) {
                    read_ptr %= info.ring_size_dw;
                }
                WriteGuest(read_addr, &read_ptr, sizeof(read_ptr));
            }
        }
    };
    const auto markers = [&](const char* name, const u32* at, bool begin) {
        if (rasterizer && rasterizer->HostMarkersEnabled()) {
            if (begin) {
                rasterizer->ScopeMarkerBegin(fmt::format("asc[{}]:{}:{}", slot, fmt::ptr(at), name), false);
            } else {
                rasterizer->ScopeMarkerEnd(false);
            }
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        if (rasterizer) {
            rasterizer->DrainDrawPipe(DrainCompute, __LINE__, "ProcessCompute");
        }
        std::span<const u32> packet;
        VAddr packet_address = 0; // none for a packet joined from two batches
        u32 consumed = 0;
        if (!is_indirect && info.tmp_dwords != 0) {
            // The first part of this packet ended the previous batch.
            const PM4Type3Header held{info.tmp_packet[0]};
            const u32 words = held.type == 3 ? held.NumWords() : 1;
            const u32 missing = words - info.tmp_dwords;
            if (missing > acb.size()) {
                // Still not whole: keep what this batch holds and wait for the next one.
                std::copy(acb.begin(), acb.end(), info.tmp_packet.begin() + info.tmp_dwords);
                info.tmp_dwords += static_cast<u32>(acb.size());
                advance_read_pointer(static_cast<u32>(acb.size()));
                co_return;
            }
            std::copy_n(acb.begin(), missing, info.tmp_packet.begin() + info.tmp_dwords);
            info.tmp_dwords = 0;
            packet = std::span<const u32>{info.tmp_packet}.first(words);
            consumed = missing;
        } else {
            const PM4Type3Header header{acb[0]};
            if (header.type == 3 && header.count == PM4Type3Header::CountMask) {
                LOG_ERROR(Render, "Compute packet {:#010x} has count 0x3FFF: rest of the batch dropped", header.raw);
                advance_read_pointer(static_cast<u32>(acb.size()));
                co_return;
            }
            const u32 words = header.type == 3 ? header.NumWords() : 1;
            if (words > acb.size()) {
                if constexpr (is_indirect) {
                    LOG_ERROR(Render, "Compute packet longer than its indirect buffer: rest dropped");
                } else if (words > AscQueueInfo::Pm4BufferSize) {
                    LOG_ERROR(Render, "Compute packet of {} dwords cut by the batch end cannot be held: dropped",
                              words);
                    advance_read_pointer(static_cast<u32>(acb.size()));
                } else {
                    std::copy(acb.begin(), acb.end(), info.tmp_packet.begin());
                    info.tmp_dwords = static_cast<u32>(acb.size());
                    advance_read_pointer(static_cast<u32>(acb.size()));
                }
                co_return;
            }
            packet = acb.first(words);
            packet_address = stream.AddressOf(packet.data());
            consumed = words;
        }

        const PM4Header header{packet[0]};
        if (header.type == 2) {
            acb = acb.subspan(consumed);
            advance_read_pointer(consumed);
            continue;
        }
        if (header.type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type.Value());
        }
        const PM4Type3Header t3{packet[0]};
        ++progress;

        switch (t3.opcode.Value()) {
        case Op::Nop:
        case Op::EventWrite:
        case Op::AcquireMem:
            break;
        case Op::DispatchDirect: {
            const auto patch = std::find_if(patches.begin(), patches.end(),
                                            [&](const IndirectPatch& p) { return p.header == packet_address; });
            if (patch != patches.end()) {
                if (rasterizer) {
                    markers("DispatchIndirect", packet.data(), true);
                    rasterizer->DispatchIndirect(patch->indirect_addr, 0, 12);
                    markers("DispatchIndirect", packet.data(), false);
                }
                break;
            }
            const auto dispatch = PacketAs<PM4CmdDispatchDirect>(packet);
            cs.dispatch_initiator = dispatch.dispatch_initiator;
            cs.dim_x = dispatch.dim_x;
            cs.dim_y = dispatch.dim_y;
            cs.dim_z = dispatch.dim_z;
            if (rasterizer && (cs.dispatch_initiator & 1)) {
                markers("DispatchDirect", packet.data(), true);
                rasterizer->DispatchDirect();
                markers("DispatchDirect", packet.data(), false);
            }
            break;
        }
        case Op::DispatchIndirect: {
            const VAddr address = (VAddr{(packet.size() > 2 ? packet[2] : 0) & 0xFFFF} << 32) |
                                  (packet.size() > 1 ? packet[1] : 0);
            if (rasterizer && (cs.dispatch_initiator & 1)) {
                markers("DispatchIndirect", packet.data(), true);
                rasterizer->DispatchIndirect(address, 0, 12);
                markers("DispatchIndirect", packet.data(), false);
            }
            break;
        }
        case Op::WriteData: {
            if (rasterizer) {
                rasterizer->DrainDrawPipe(DrainOrderedTask, __LINE__, "WaitHostCopies");
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
            }
            const auto write = PacketAs<PM4CmdWriteData>(packet);
            ASSERT_MSG(write.dst_sel == 2 || write.dst_sel == 5, "WRITE_DATA with dst_sel {}", write.dst_sel.Value());
            if (write.wr_one_addr) {
                UNREACHABLE_MSG("WRITE_DATA with wr_one_addr");
            }
            if (rasterizer) {
                rasterizer->OnFence();
            }
            const auto data = packet.subspan(std::min<size_t>(PM4CmdWriteData::DataOffsetDwords, packet.size()));
            if (!data.empty()) {
                WriteGuest(write.Address(), data.data(), data.size_bytes(), WriteSource::WriteData);
            }
            break;
        }
        case Op::MemSemaphore: {
            const auto semaphore = PacketAs<PM4CmdMemSemaphore>(packet);
            while (!TrySemaphore(semaphore)) {
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::WaitRegMem: {
            const auto wait = PacketAs<PM4CmdWaitRegMem>(packet);
            ASSERT_MSG(wait.engine == 0, "Compute WAIT_REG_MEM on engine {}", wait.engine.Value());
            while (true) {
                bool readable = true;
                if (TestWaitRegMem(wait, readable) || !readable) {
                    break;
                }
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::IndirectBuffer: {
            CommandStream ib = CopyIndirectBuffer(PacketAs<PM4CmdIndirectBuffer>(packet), depth);
            if (ib.words.empty()) {
                break;
            }
            Task nested = ProcessCompute<true>(std::move(ib), vqid, depth + 1);
            nested.Resume();
            while (!nested.Done()) {
                co_await std::suspend_always{};
                nested.Resume();
            }
            break;
        }
        case Op::ReleaseMem: {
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
            if (memory_to_memory && dma.num_bytes == 12) {
                // A copy of dispatch dimensions onto a later DISPATCH_DIRECT of this batch becomes an
                // indirect dispatch from the copy's source.
                const VAddr begin = stream.address;
                const VAddr target = dma.DstAddress();
                // The destination and the header before it lie inside the stream (no sums that wrap).
                if (target % 4 == 0 && target >= begin && target - begin >= 4 && whole.size_bytes() >= 12 &&
                    target - begin <= whole.size_bytes() - 12) {
                    const u32 header = whole[(target - begin) / 4 - 1];
                    if ((header & DispatchDirectHeaderMask) == DispatchDirectHeader) {
                        patches.push_back({target - 4, dma.SrcAddress()});
                        break;
                    }
                }
            }
            RunDmaData(*rasterizer, &dma);
            break;
        }
        case Op::Rewind:
            if (rasterizer) {
                // The guest sets the valid bit in its own copy of the packet.
                u32 word = packet.size() > 1 ? packet[1] : 0;
                while ((word >> 31) == 0) {
                    co_await std::suspend_always{};
                    if (packet_address == 0 || !LoadGuest(packet_address + 4, word)) {
                        break; // a packet nobody can reach is not waited on
                    }
                }
            }
            break;
        case Op::SetShReg: {
            const u32 offset = packet[1] & 0xFFFF;
            if (offset >= ComputeShRegBegin && offset <= ComputeShRegEnd) {
                WriteComputeBlock(cs, packet);
                break;
            }
            const u32 start = ShRegWordOffset + offset;
            const auto values = packet.subspan(2);
            if (start < NumRegs) {
                std::copy_n(values.begin(), std::min<size_t>(values.size(), NumRegs - start),
                            regs.reg_array.begin() + start);
            }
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
        acb = acb.subspan(consumed);
        advance_read_pointer(consumed);
    }
}

template Task Liverpool::ProcessCompute<false>(CommandStream, u32, u32);
template Task Liverpool::ProcessCompute<true>(CommandStream, u32, u32);

} // namespace AmdGpu
