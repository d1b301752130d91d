/*
 * Carries variable-sized records from one posting thread to a recording thread through a byte
 * ring. Positions only grow and are reduced modulo Capacity to find the bytes. Begin reserves a
 * record, Commit publishes it, and Run passes it to the handler and then advances `consumed`,
 * which frees the space and releases waiting threads. Begin, Commit and Drain use the plain
 * `head`, so they belong to the posting thread; WaitConsumed goes by the atomic `published`
 * instead. Waits are timed in processor cycles for a periodic report, and PipeKeepAlive holds
 * objects until the ring has passed them.
 */
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <x86intrin.h>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "common/thread.h"
#include "shim/kq_threads.h"

namespace Vulkan {

namespace {

// Run sets this on its own thread; every other thread sees false.
thread_local bool on_stage_b = false;

s64 SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool FrameStatsPresent() {
    // Only presence counts: a value of "0" turns the statistics on as well.
    static const bool present = std::getenv("KQ_FRAME_STATS") != nullptr;
    return present;
}

/// Cycles stage A waited, by drain site and line; cleared by each report.
struct SiteTable {
    // One table serves all pipes in the process, hence the lock.
    std::mutex mutex;
    std::map<std::string, std::map<u32, u64>> cycles;
};

SiteTable& Sites() {
    static SiteTable table;
    return table;
}

// Gives null for an opcode without a name here; ReasonName then prints the number.
const char* OpcodeName(u32 opcode) {
    switch (opcode) {
    case 0x10:
        return "Nop";
    case 0x11:
        return "SetBase";
    case 0x12:
        return "ClearState";
    case 0x13:
        return "IndexBufferSize";
    case 0x15:
        return "DispatchDirect";
    case 0x16:
        return "DispatchIndirect";
    case 0x1D:
        return "AtomicGds";
    case 0x1E:
        return "Atomic";
    case 0x1F:
        return "OcclusionQuery";
    case 0x20:
        return "SetPredication";
    case 0x21:
        return "RegRmw";
    case 0x22:
        return "CondExec";
    case 0x23:
        return "PredExec";
    case 0x24:
        return "DrawIndirect";
    case 0x25:
        return "DrawIndexIndirect";
    case 0x26:
        return "IndexBase";
    case 0x27:
        return "DrawIndex2";
    case 0x28:
        return "ContextControl";
    case 0x2A:
        return "IndexType";
    case 0x2C:
        return "DrawIndirectMulti";
    case 0x2D:
        return "DrawIndexAuto";
    case 0x2F:
        return "NumInstances";
    case 0x30:
        return "DrawIndexMultiAuto";
    case 0x33:
        return "IndirectBufferConst";
    case 0x34:
        return "StrmoutBufferUpdate";
    case 0x35:
        return "DrawIndexOffset2";
    case 0x37:
        return "WriteData";
    case 0x38:
        return "DrawIndexIndirectMulti";
    case 0x39:
        return "MemSemaphore";
    case 0x3C:
        return "WaitRegMem";
    case 0x3F:
        return "IndirectBuffer";
    case 0x40:
        return "CopyData";
    case 0x41:
        return "CommandProcessorDma";
    case 0x42:
        return "PfpSyncMe";
    case 0x43:
        return "SurfaceSync";
    case 0x45:
        return "CondWrite";
    case 0x46:
        return "EventWrite";
    case 0x47:
        return "EventWriteEop";
    case 0x48:
        return "EventWriteEos";
    case 0x49:
        return "ReleaseMem";
    case 0x4A:
        return "PreambleCntl";
    case 0x50:
        return "DmaData";
    case 0x51:
        return "ContextRegRmw";
    case 0x58:
        return "AcquireMem";
    case 0x59:
        return "Rewind";
    case 0x5F:
        return "LoadShReg";
    case 0x60:
        return "LoadConfigReg";
    case 0x61:
        return "LoadContextReg";
    case 0x68:
        return "SetConfigReg";
    case 0x69:
        return "SetContextReg";
    case 0x73:
        return "SetContextRegIndirect";
    case 0x76:
        return "SetShReg";
    case 0x77:
        return "SetShRegOffset";
    case 0x78:
        return "SetQueueReg";
    case 0x79:
        return "SetUconfigReg";
    case 0x80:
        return "LoadConstRam";
    case 0x81:
        return "WriteConstRam";
    case 0x83:
        return "DumpConstRam";
    case 0x84:
        return "IncrementCeCounter";
    case 0x85:
        return "IncrementDeCounter";
    case 0x86:
        return "WaitOnCeCounter";
    case 0x88:
        return "WaitOnDeCounterDiff";
    case 0x8E:
        return "GetLodStats";
    case 0x9C:
        return "DrawIndirectCountMulti";
    case 0x9D:
        return "DrawIndexIndirectCountMulti";
    default:
        return nullptr;
    }
}

// Indexed by reason minus ReasonConstRam, so the order has to follow those constants.
constexpr std::array<const char*, 6> OwnReasonNames{"ConstRam",       "commands", "compute",
                                                    "submission end", "draw",     "rasterizer"};

} // namespace

DrawPipe::DrawPipe(Handler handler_, void* context_, u32 spin_us_)
    : handler{handler_}, context{context_}, spin_us{spin_us_}, ring{std::make_unique<u8[]>(Capacity)} {
    // Started in the body, once the ring and the other members exist. The thread holds `this`, so
    // the pipe must stay at its address.
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    // Waits until the handler has returned from the last record, before the thread is told to
    // stop.
    Drain(ReasonRasterizer);
    thread.request_stop();
    // The stop request comes first, then the changed counter. A thread about to sleep either sees
    // the request or finds the counter changed, so its wait cannot outlast the join.
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_one();
    thread.join();
}

bool DrawPipe::OnStageB() {
    return on_stage_b;
}

// A given value wins over the processor count: "80" gives 80, while "-5" and text without a number
// give 0. Without one, 16 processors give 200 and 8 give 50.
u32 DrawPipe::SpinMicrosFor(const char* value, u32 cpus) {
    if (value != nullptr) {
        const int parsed = std::atoi(value);
        return parsed < 0 ? 0u : static_cast<u32>(parsed);
    }
    return cpus >= 12 ? 200u : 50u;
}

u32 DrawPipe::SpinMicros() {
    static const u32 value = SpinMicrosFor(std::getenv("KQ_PIPE_SPIN_US"), KqThreads::Available());
    return value;
}

std::string DrawPipe::ReasonName(u32 reason) {
    // The pipe's own reasons are tested first; any other value is taken as an opcode. 0x10 gives
    // "Nop", and 0x99, which has no name, gives "opcode 0x99".
    if (reason >= ReasonConstRam && reason < NumReasons) {
        return OwnReasonNames[reason - ReasonConstRam];
    }
    if (const char* name = OpcodeName(reason)) {
        return name;
    }
    return fmt::format("opcode {:#04x}", reason);
}

void DrawPipe::WaitForSpace(u64 position, u64 size) {
    // The span from the oldest unconsumed byte to the end of the new record must fit in the ring,
    // or the write would run over records stage B still needs.
    while (position + size - consumed.load(std::memory_order_acquire) > Capacity) {
        _mm_pause();
    }
}

// Leaves `head` before the new record, so each Begin needs its Commit before the next Begin or
// Drain.
u8* DrawPipe::Begin(u32 payload_size) {
    const u64 size = Align(payload_size);
    ASSERT_MSG(size <= MaxRecord, "Draw pipe record of {} bytes exceeds {}", size, MaxRecord);
    u64 position = head;
    // A record is not split across the end of the ring. Were Capacity 1000, a record of 200 at
    // position 900 would put a marker at 900 and start at 1000, once `consumed` had reached 200.
    if (position % Capacity + size > Capacity) {
        // The rest of the lap stays unused: a marker sends stage B to the next lap.
        const u64 next_lap = position - position % Capacity + Capacity;
        WaitForSpace(next_lap, 0);
        // Size 0 is what Run recognises as a marker.
        Header marker{0, 0};
        std::memcpy(ring.get() + position % Capacity, &marker, sizeof(marker));
        head = next_lap;
        published.exchange(head, std::memory_order_seq_cst);
        position = next_lap;
    }
    WaitForSpace(position, size);
    // Remembered for Commit, which moves `head` by the reserved size whatever the number of bytes
    // written.
    pending_size = static_cast<u32>(size);
    const Header header{pending_size, 0};
    u8* const record = ring.get() + position % Capacity;
    std::memcpy(record, &header, sizeof(header));
    return record + sizeof(Header);
}

void DrawPipe::Commit(u32 bytes_written) {
    u8* const record = ring.get() + head % Capacity;
    // Replaces the zero from Begin with the real payload length. It must be in place before
    // `published` moves, since stage B may read the header right after.
    std::memcpy(record + offsetof(Header, payload), &bytes_written, sizeof(bytes_written));
    head += pending_size;
    // The exchange orders the publication before the read of `sleeping`: stage B sets `sleeping`
    // before it checks `published` again, so one of the two sides sees the other.
    published.exchange(head, std::memory_order_seq_cst);
    ++packets;
    if (sleeping.load(std::memory_order_seq_cst)) {
        // The counter changes before the notification, so a sleeper that loaded the old value does
        // not go back to waiting on it.
        wake.fetch_add(1, std::memory_order_seq_cst);
        wake.notify_one();
    }
}

void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("kq:DrawRec");
    on_stage_b = true;
    stage_b_tid.store(static_cast<u32>(gettid()), std::memory_order_release);
    u64 read = 0;
    const auto spin = std::chrono::microseconds{spin_us};
    while (true) {
        // With work already waiting, the clock is not read at all.
        if (read == published.load(std::memory_order_acquire)) {
            const auto idle_since = std::chrono::steady_clock::now();
            u32 rounds = 0;
            while (read == published.load(std::memory_order_acquire)) {
                // Looked at only while the ring is empty, so records already published are handled
                // before the thread ends.
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
                // The clock is read on every 256th round only, so the spin can run slightly past
                // `spin`.
                if ((++rounds & 255) != 0 || std::chrono::steady_clock::now() - idle_since < spin) {
                    continue;
                }
                // Loaded before `sleeping` is set and `published` is checked again. If Commit
                // raises the counter in between, the wait below returns at once.
                const u32 seen = wake.load(std::memory_order_seq_cst);
                sleeping.exchange(true, std::memory_order_seq_cst);
                if (read == published.load(std::memory_order_seq_cst) && !stop.stop_requested()) {
                    wake.wait(seen, std::memory_order_seq_cst);
                }
                sleeping.store(false, std::memory_order_seq_cst);
            }
        }
        Header header;
        std::memcpy(&header, ring.get() + read % Capacity, sizeof(header));
        if (header.size == 0) {
            // Skips the unused end of the lap: were Capacity 1000, 900 becomes 1000, the offset 0
            // of the next lap.
            read = read - read % Capacity + Capacity;
        } else {
            const u64 start = __rdtsc();
            handler(context, ring.get() + read % Capacity + sizeof(Header), header.payload);
            busy_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            read += header.size;
        }
        // Comes after the handler, because stage A may overwrite the record from here on. The
        // release lets a thread that acquires this position see what the handler wrote.
        consumed.store(read, std::memory_order_release);
    }
}

void DrawPipe::Drain(u32 reason) {
    // An empty ring returns here, so the counters cover only drains that had something to wait
    // for.
    if (consumed.load(std::memory_order_acquire) == head) {
        return;
    }
    // Folded into a known reason to keep the array indices below in range.
    if (reason >= NumReasons) {
        reason = ReasonRasterizer;
    }
    ++drains;
    ++drains_by_reason[reason];
    const u64 start = __rdtsc();
    for (u32 round = 0; consumed.load(std::memory_order_acquire) != head; ++round) {
        // Short waits spin; after 4096 rounds the processor is offered to other threads.
        if (round < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
    const u64 waited = __rdtsc() - start;
    drain_cycles += waited;
    cycles_by_reason[reason] += waited;
}

void DrawPipe::DrainAt(u32 reason, u32 line, const char* site) {
    const u64 before = drain_cycles;
    Drain(reason);
    // Drain has no result, so a changed cycle total is the sign that it waited.
    if (FrameStatsPresent() && drain_cycles != before) {
        AddSiteCycles(site, line, drain_cycles - before);
    }
}

void DrawPipe::WaitConsumed() const {
    // On stage B this would wait for itself: `consumed` passes the current record only after the
    // handler returns.
    if (on_stage_b) {
        return;
    }
    const u64 target = published.load(std::memory_order_seq_cst);
    // Tests "less than" rather than "not equal", as stage A may post more meanwhile and `consumed`
    // may move beyond the target.
    for (u32 round = 0; consumed.load(std::memory_order_acquire) < target; ++round) {
        if (round < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

void DrawPipe::AddSiteCycles(const char* site, u32 line, u64 cycles) {
    SiteTable& table = Sites();
    std::scoped_lock lock{table.mutex};
    table.cycles[site ? site : "?"][line] += cycles;
}

void DrawPipe::PrintStats() {
    // The clock is read only when the packet count is a multiple of 1024, which keeps the usual
    // call cheap.
    if (!FrameStatsPresent() || packets % 1024 != 0) {
        return;
    }
    const s64 now = SteadyNanos();
    // A negative time means no interval has begun; the first call to get here starts one and
    // prints nothing.
    if (report_ns < 0) {
        report_ns = now;
        report_tsc = __rdtsc();
        return;
    }
    if (now - report_ns < 5'000'000'000) {
        return;
    }
    const std::string text = Report(static_cast<double>(now - report_ns) / 1e9, __rdtsc() - report_tsc);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // Report restarts the cycle baseline itself, so only the time is left to set.
    report_ns = now;
}

// Also closes the interval: it moves the baselines and clears the per-reason and per-site figures,
// so a second call covers only what came after the first.
std::string DrawPipe::Report(double seconds, u64 cycles) {
    // Avoids dividing by zero when no cycles have passed.
    const double total = cycles != 0 ? static_cast<double>(cycles) : 1.0;
    const u64 busy = busy_cycles.load(std::memory_order_relaxed);
    std::string text = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited {:.1f}%, stage B busy "
        "{:.1f}%\n",
        static_cast<double>(packets - report_packets) / seconds, static_cast<double>(drains - report_drains) / seconds,
        100.0 * static_cast<double>(drain_cycles - report_drain_cycles) / total,
        100.0 * static_cast<double>(busy - report_busy_cycles) / total);
    text += "  drains by reason/s:";
    for (u32 reason = 0; reason < NumReasons; ++reason) {
        if (drains_by_reason[reason] != 0) {
            text += fmt::format(" {}={:.0f} ({:.1f}%)", ReasonName(reason),
                                static_cast<double>(drains_by_reason[reason]) / seconds,
                                100.0 * static_cast<double>(cycles_by_reason[reason]) / total);
        }
        // Cleared for every reason, also those not printed.
        cycles_by_reason[reason] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    {
        SiteTable& table = Sites();
        std::scoped_lock lock{table.mutex};
        for (const auto& [site, lines] : table.cycles) {
            for (const auto& [line, site_cycles] : lines) {
                if (static_cast<double>(site_cycles) > 0.005 * total) {
                    text += fmt::format(" {}:{} {:.1f}%", site, line, 100.0 * static_cast<double>(site_cycles) / total);
                }
            }
        }
        // Under the same lock as the loop, so no cycles added by another thread are lost between
        // printing and clearing.
        table.cycles.clear();
    }
    text += "\n";
    drains_by_reason.fill(0);
    // The running totals are not reset; the next report subtracts these copies from them.
    report_packets = packets;
    report_drains = drains;
    report_drain_cycles = drain_cycles;
    report_busy_cycles = busy;
    report_tsc = __rdtsc();
    return text;
}

void PipeKeepAlive::Retire(const DrawPipe& pipe, std::shared_ptr<const void> object) {
    // Entries are added with growing positions, so the first one not yet reached ends the search.
    while (!entries.empty() && pipe.Reached(entries.front().first)) {
        entries.pop_front();
    }
    // With an idle pipe no packet can still point at the object, so it is not stored and this
    // reference goes when the function returns. A null object is not stored either.
    if (!pipe.Idle() && object) {
        entries.emplace_back(pipe.Head(), std::move(object));
    }
}

} // namespace Vulkan
