// Fences, data writes and memory waits of the command processor.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/dellmast_copy.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace AmdGpu {

namespace {

void RaiseInterrupt(Platform::InterruptId irq) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(irq);
}

// The steady clock does not follow changes of the wall clock, so later timestamps given to the
// guest are not smaller than earlier ones.
u64 SteadyNanoseconds() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/// Drains the pipe and waits for the scheduler before a write that must follow all queued work.
void WaitForQueuedWork(RasterizerInterface& rasterizer, u32 line) {
    rasterizer.DrainDrawPipe(DrainOrderedTask, line, "WaitHostCopies");
    rasterizer.WaitHostCopies();
    rasterizer.WaitDeferredSignals();
}

/// The write of an end-of-pipe packet, checked as SignalEop checks it.
Liverpool::FenceValue EopValue(const PM4CmdEventWriteEop& packet) {
    const DataSelect data_sel = packet.data_sel;
    // The order of the enum values matters here: everything above PerfCounter is rejected before
    // the value is computed.
    if (static_cast<u32>(data_sel) > static_cast<u32>(DataSelect::PerfCounter)) {
        UNREACHABLE_MSG("Unknown data_sel {} in an end-of-pipe fence", static_cast<u32>(data_sel));
    }
    switch (packet.int_sel.Value()) {
    case InterruptSelect::IrqOnly:
        ASSERT_MSG(data_sel == DataSelect::None, "IrqOnly end-of-pipe fence with a data write");
        break;
    case InterruptSelect::IrqUndocumented:
        UNREACHABLE_MSG("Undocumented int_sel in an end-of-pipe fence");
    default:
        break;
    }
    return Liverpool::ComputeFenceValue(data_sel, packet.data_lo, packet.data_hi);
}

} // namespace

// Splits the count into whole seconds and a remainder, because tsc * gpu_frequency would overflow
// 64 bits after some seconds of nanosecond counts. With 2,500,000,000 ticks at 1 GHz and an 800
// MHz GPU clock, 2 * 800,000,000 plus 500,000,000 * 800,000,000 / 1,000,000,000 gives
// 2,000,000,000. `tsc_frequency` must not be zero.
u64 Liverpool::ScaleToGpuClock(u64 tsc, u64 tsc_frequency, u64 gpu_frequency) {
    return (tsc / tsc_frequency) * gpu_frequency + ((tsc % tsc_frequency) * gpu_frequency) / tsc_frequency;
}

// Returns the value together with its width in bytes; a width of 0 tells callers that there is
// nothing to write. For Data64, data_hi 1 and data_lo 2 give 0x100000002 with 8 bytes. The clock
// selections are sampled at the moment of the call, so two calls for one packet give different
// values.
Liverpool::FenceValue Liverpool::ComputeFenceValue(DataSelect data_sel, u32 data_lo, u32 data_hi) {
    switch (data_sel) {
    case DataSelect::None:
        return {0, 0};
    case DataSelect::Data32Low:
        return {data_lo, 4};
    case DataSelect::Data64:
        return {(u64{data_hi} << 32) | data_lo, 8};
    case DataSelect::GpuClock64:
        return {SteadyNanoseconds(), 8};
    case DataSelect::PerfCounter:
        // The steady clock in nanoseconds stands for the time-stamp counter.
        return {ScaleToGpuClock(SteadyNanoseconds(), 1000000000, GpuCoreClockFrequency()), 8};
    default:
        UNREACHABLE_MSG("Unknown data_sel {}", static_cast<u32>(data_sel));
    }
}

// Performs the fence: the data write comes first and the interrupt after it, so a guest handler
// woken by the interrupt already finds the new value in memory.
void Liverpool::SignalEop(const PM4CmdEventWriteEop& packet) {
    const FenceValue fence = EopValue(packet);
    if (fence.num_bytes != 0) {
        WriteGuest(packet.Address(), &fence.value, fence.num_bytes, WriteSource::Fence);
    }
    // IrqOnly carries no data, which EopValue has asserted, so for it the interrupt is the whole
    // effect. Other selections than the two listed raise nothing.
    switch (packet.int_sel.Value()) {
    case InterruptSelect::IrqOnly:
    case InterruptSelect::IrqWhenWriteConfirm:
        RaiseInterrupt(Platform::InterruptId::GfxEop);
        break;
    default:
        break;
    }
}

// Picks one of three ways to perform the fence: through the copy pool, through the rasterizer's
// host-copy queue, or at once after waiting. The first two return before the fence has landed, so
// callers must not assume that guest memory holds the value afterwards.
void Liverpool::RunEventWriteEop(RasterizerInterface& rasterizer, const void* data) {
    // A local copy, which the lambdas below capture by value, since they may run after `data` is
    // gone.
    PM4CmdEventWriteEop packet;
    std::memcpy(static_cast<void*>(&packet), data, sizeof(packet));
    rasterizer.OnFence();
    // Read once per process and off unless the value starts with '1'; the runtime toggle below can
    // still turn the path off later.
    static const bool async_fences = [] {
        const char* value = std::getenv("KQ_ASYNC_FENCES");
        return value != nullptr && value[0] == '1';
    }();
    if (async_fences && !OptimizationDisabled(OptAsyncFences)) {
        // The fence lands once the copy pool has finished every copy handed to it before.
        KqCopy::AfterCopies([packet] { SignalEop(packet); });
        return;
    }
    // On the recording thread the signal is queued behind the host copies, which spares that
    // thread the blocking wait below.
    if (rasterizer.OnRecordingThread() && !OptimizationDisabled(OptFenceAfterCopies)) {
        rasterizer.SignalAfterHostCopies([packet] { SignalEop(packet); });
        return;
    }
    WaitForQueuedWork(rasterizer, __LINE__);
    SignalEop(packet);
}

// Unlike the end-of-pipe case there is no deferred path: the queued work is waited for here, and
// the write is done when this returns.
void Liverpool::RunEventWriteEos(RasterizerInterface& rasterizer, const void* data) {
    PM4CmdEventWriteEos packet;
    std::memcpy(static_cast<void*>(&packet), data, sizeof(packet));
    WaitForQueuedWork(rasterizer, __LINE__);
    rasterizer.OnFence();
    switch (packet.command.Value()) {
    case PM4CmdEventWriteEos::Command::SignalFence: {
        const u32 value = packet.data;
        WriteGuest(packet.Address(), &value, sizeof(value), WriteSource::Fence);
        break;
    }
    case PM4CmdEventWriteEos::Command::GdsStore: {
        ASSERT_MSG(packet.size == 1, "End-of-shader GDS store of {} dwords", packet.size.Value());
        const auto start = std::chrono::steady_clock::now();
        // The value in GDS is produced by GPU work, so that work must be finished before it is
        // read. The timer started above covers this wait, the read and the guest write.
        rasterizer.Finish();
        const u32 value = rasterizer.ReadDataFromGds(packet.gds_index);
        WriteGuest(packet.Address(), &value, sizeof(value));
        // Wait site 0: the end-of-shader GDS read.
        KqStats::site_wait_ns[0].fetch_add(
            static_cast<u64>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()),
            std::memory_order_relaxed);
        KqStats::site_waits[0].fetch_add(1, std::memory_order_relaxed);
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(packet.command.Value()));
    }
}

// Deferred signals are waited for first, so the flip interrupt does not overtake fences that are
// still outstanding.
void Liverpool::SignalFlip(RasterizerInterface& rasterizer, const void* data) {
    rasterizer.WaitDeferredSignals();
    rasterizer.AsyncReadbackFrame();
    RaiseInterrupt(Platform::InterruptId::GfxFlip);
}

void Liverpool::RunWriteData(RasterizerInterface& rasterizer, const void* data) {
    // The copy holds the whole packet; its header gives the length.
    const PM4Type3Header header{*static_cast<const u32*>(data)};
    const u32 words = header.NumWords();
    WaitForQueuedWork(rasterizer, __LINE__);
    rasterizer.OnFence();
    // A packet that ends before its data has nothing to write. The check also keeps the
    // subtraction below from wrapping to a huge length.
    if (words <= PM4CmdWriteData::DataOffsetDwords) {
        return;
    }
    const auto* packet = static_cast<const u32*>(data);
    // Dwords 2 and 3 hold the low and high halves of the destination: 0x00001000 and 0x00000002
    // give 0x200001000.
    const VAddr address = (VAddr{packet[3]} << 32) | packet[2];
    WriteGuest(address, packet + PM4CmdWriteData::DataOffsetDwords,
               u64{words - PM4CmdWriteData::DataOffsetDwords} * 4, WriteSource::WriteData);
}

// Turns the source and destination selectors into a rasterizer fill or copy. GDS operands are
// passed as the low address word alone, memory operands as full addresses, and the trailing flags
// say which side is GDS. Moves from GDS to GDS are not supported and end in the last branch.
void Liverpool::RunDmaData(RasterizerInterface& rasterizer, const void* data) {
    PM4DmaData dma;
    std::memcpy(static_cast<void*>(&dma), data, sizeof(dma));
    ASSERT_MSG(!dma.das, "DMA_DATA with das");
    const auto src = dma.src_sel.Value();
    const auto dst = dma.dst_sel.Value();
    // The L2 variants are treated exactly like plain memory.
    const bool src_memory = src == DmaDataSrc::Memory || src == DmaDataSrc::MemoryUsingL2;
    const bool dst_memory = dst == DmaDataDst::Memory || dst == DmaDataDst::MemoryUsingL2;
    const u32 num_bytes = dma.num_bytes;
    if (src == DmaDataSrc::Data && dst == DmaDataDst::Gds) {
        rasterizer.FillBuffer(dma.dst_addr_lo, num_bytes, dma.data, true);
    } else if (src_memory && dst == DmaDataDst::Gds) {
        rasterizer.CopyBuffer(dma.dst_addr_lo, dma.SrcAddress(), num_bytes, true, false);
    } else if (src == DmaDataSrc::Gds && dst_memory) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.src_addr_lo, num_bytes, false, true);
    } else if (src == DmaDataSrc::Data && dst_memory) {
        rasterizer.FillBuffer(dma.DstAddress(), num_bytes, dma.data, false);
    } else if (src_memory && dst_memory) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.SrcAddress(), num_bytes, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", static_cast<u32>(src), static_cast<u32>(dst));
    }
}

// `rasterizer` may be null, in which case a GDS store is logged and skipped while the interrupt
// below is still handled. `irq` is chosen by the caller.
void Liverpool::SignalReleaseMem(RasterizerInterface* rasterizer, const PM4CmdReleaseMem& packet,
                                 Platform::InterruptId irq) {
    const DataSelect data_sel = packet.data_sel;
    if (data_sel == DataSelect::GdsMemStore) {
        if (rasterizer) {
            // The packet counts dwords while CopyBuffer takes bytes, so num_dw 4 copies 16 bytes.
            rasterizer->CopyBuffer(packet.Address(), packet.gds_index, packet.num_dw * 4, false, true);
        } else {
            LOG_ERROR(Render, "RELEASE_MEM GDS store without a rasterizer: no GDS to copy from");
        }
    } else if (data_sel == DataSelect::None || static_cast<u32>(data_sel) > 5) {
        UNREACHABLE_MSG("Unknown data_sel {} in RELEASE_MEM", static_cast<u32>(data_sel));
    } else {
        const FenceValue fence = ComputeFenceValue(data_sel, packet.data_lo, packet.data_hi);
        WriteGuest(packet.Address(), &fence.value, fence.num_bytes);
    }
    // Handled after the data step, so an immediate fence write is in memory before the interrupt
    // is raised.
    switch (packet.int_sel.Value()) {
    case 0:
        break;
    case 2:
    case 3:
        RaiseInterrupt(irq);
        break;
    default:
        UNREACHABLE_MSG("Unknown int_sel {} in RELEASE_MEM", packet.int_sel.Value());
    }
}

bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    // Only the polled value is masked; `ref` is compared as it stands. A value of 0x1234 with mask
    // 0xFF is compared as 0x34, so Equal holds for ref 0x34, and a ref with bits outside the mask
    // can never be equal.
    const u32 v = value & mask;
    switch (function.Value()) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return v < ref;
    case Function::LessThanEqual:
        return v <= ref;
    case Function::Equal:
        return v == ref;
    case Function::NotEqual:
        return v != ref;
    case Function::GreaterThanEqual:
        return v >= ref;
    case Function::GreaterThan:
        return v > ref;
    default:
        UNREACHABLE_MSG("Reserved WAIT_REG_MEM function");
    }
}

// Makes one attempt and does not block. False has two meanings, told apart by `readable`: when
// true, the condition does not hold yet; when false, the value could not be read and polling again
// may be pointless.
bool Liverpool::TestWaitRegMem(const PM4CmdWaitRegMem& wait, bool& readable) const {
    u32 value = 0;
    if (wait.mem_space == PM4CmdWaitRegMem::MemSpace::Register) {
        // The register index comes from the guest packet, so it is checked before it indexes the
        // register array.
        if (wait.reg >= NumRegs) {
            LOG_ERROR(Render, "WAIT_REG_MEM on register {:#x} past the register file: not waited", wait.reg.Value());
            readable = false;
            return false;
        }
        value = regs.reg_array[wait.reg];
    } else if (!LoadGuest(wait.Address(), value)) {
        readable = false;
        return false;
    }
    readable = true;
    return wait.TestValue(value);
}

// Returns whether the command stream may go on. A signal always may; a wait may only if it could
// take one count, so 3 becomes 2 and returns true, while 0 is left unchanged and returns false for
// the caller to try again.
bool Liverpool::TrySemaphore(const PM4CmdMemSemaphore& semaphore) {
    const VAddr address = semaphore.Address();
    u64 value = 0;
    if (!LoadGuest(address, value)) {
        return true; // logged; a semaphore nobody can reach is not waited on
    }
    if (semaphore.sem_sel == PM4CmdMemSemaphore::Select::SignalSemaphore) {
        // A Write signal sets the count to 1 whatever it was; the other type adds one to it.
        value = semaphore.signal_type == PM4CmdMemSemaphore::SignalType::Write ? 1 : value + 1;
        WriteGuest(address, &value, sizeof(value));
        return true;
    }
    if (value == 0) {
        return false;
    }
    --value;
    WriteGuest(address, &value, sizeof(value));
    return true;
}

// Remembers a small data write that is still queued in the draw pipe, so PendingFenceValue can
// answer a poll before the write reaches guest memory.
void Liverpool::NotePendingWrite(std::span<const u32> packet, u32 num_bytes) {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    // An entry keeps its data in a single u64, so longer writes are not tracked. Without a draw
    // pipe there is no position to measure progress by.
    if (num_bytes > 8 || !rasterizer || !rasterizer->HasDrawPipe()) {
        return;
    }
    const auto write = PacketAs<PM4CmdWriteData>(packet);
    u64 data = 0;
    std::memcpy(&data, packet.data() + PM4CmdWriteData::DataOffsetDwords, num_bytes);
    pending_fences.push_back({write.Address(), data, num_bytes, rasterizer->DrawPipeHead()});
}

// Records an end-of-pipe or end-of-shader fence ahead of its execution: it drops entries already
// performed, works out the value the packet will write, notes it as an intent and queues it for
// PendingFenceValue. Any packet that is not EventWriteEop is read as EventWriteEos, so callers
// must pass only these two.
void Liverpool::NotePendingFences(std::span<const u32> packet) {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    const bool has_pipe = rasterizer && rasterizer->HasDrawPipe();
    if (!has_pipe) {
        pending_fences.clear();
    } else {
        const u64 consumed = rasterizer->DrawPipeConsumed();
        // Positions are taken from the pipe head as entries are added, so the oldest sit at the
        // front and the loop can stop at the first one not yet consumed.
        while (!pending_fences.empty() && pending_fences.front().position <= consumed) {
            pending_fences.pop_front();
        }
    }
    const PM4Type3Header header{packet[0]};
    VAddr address = 0;
    FenceValue fence{0, 0};
    WriteSource source;
    if (header.opcode == PM4ItOpcode::EventWriteEop) {
        const auto eop = PacketAs<PM4CmdEventWriteEop>(packet);
        fence = EopValue(eop);
        address = eop.Address();
        source = WriteSource::FenceIntent;
    } else {
        const auto eos = PacketAs<PM4CmdEventWriteEos>(packet);
        switch (eos.command.Value()) {
        case PM4CmdEventWriteEos::Command::SignalFence:
            fence = {eos.data, 4};
            break;
        case PM4CmdEventWriteEos::Command::GdsStore:
            ASSERT_MSG(eos.size == 1, "End-of-shader GDS store of {} dwords", eos.size.Value());
            // The value is known only once the GPU work has finished and GDS is read, so nothing
            // can be predicted for this packet.
            return;
        default:
            UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(eos.command.Value()));
        }
        address = eos.Address();
        source = WriteSource::EosIntent;
    }
    if (fence.num_bytes == 0) {
        return;
    }
    if (GuestMemory* memory = GetGuestMemory()) {
        memory->NoteWrite(address, &fence.value, fence.num_bytes, source);
    }
    if (has_pipe) {
        pending_fences.push_back({address, fence.value, fence.num_bytes, rasterizer->DrawPipeHead()});
    }
    rasterizer->NotePendingGpuWrite(address, fence.num_bytes);
}

// Finds the value a queued write will give the 32-bit word at `address`. False means that no
// prediction is available and `value` is untouched.
bool Liverpool::PendingFenceValue(VAddr address, u32& value) const {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    if (!rasterizer || !rasterizer->HasDrawPipe()) {
        return false;
    }
    const u64 consumed = rasterizer->DrawPipeConsumed();
    // Newest first, so when several queued writes hit the same word, the one that will land last
    // decides.
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        if (it->position <= consumed) {
            return false; // performed: guest memory holds the truth now
        }
        // Written without sums: poll addresses take any 64-bit value and must not wrap into a match.
        if (address >= it->address && it->num_bytes >= 4 && address - it->address <= it->num_bytes - 4) {
            std::memcpy(&value, reinterpret_cast<const u8*>(&it->data) + (address - it->address), 4);
            return true;
        }
    }
    return false;
}

} // namespace AmdGpu
