/*
 * Tallies what the guest's draw command buffers contain and prints the totals as rates.
 * CountCommandBuffer scans each buffer it is given into a local DcbCounts, then folds that into
 * one file-wide accumulator, split into submitted and indirect buffers. Once at least five seconds
 * have passed, the next submitted buffer triggers the report and clears the accumulator. The
 * accumulator has no lock, so counting has to stay on one thread.
 */
#include "video_core/amdgpu/dcb_stats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

// Each array is indexed by buffer class, 0 for submitted and 1 for indirect, matching `names` in
// Report. Assigning a fresh DcbStats zeroes every counter.
struct DcbStats {
    std::array<u64, 2> buffers{}, with_draws{}, draws{}, dispatches{}, max_draws{}, clear_first{}, ctx_before{},
        sh_before{}, ibs{}, dwords{};
    std::array<std::array<u64, 6>, 2> hist{};
    std::chrono::steady_clock::time_point window = std::chrono::steady_clock::now();
};

DcbStats stats;

// The limits must stay in step with the histogram labels printed by Report: 99 draws give bucket 2
// (10-99), 100 give bucket 3 and 2000 give bucket 5.
u32 Bucket(u64 draws) {
    if (draws == 0) {
        return 0;
    }
    if (draws < 10) {
        return 1;
    }
    if (draws < 100) {
        return 2;
    }
    if (draws < 500) {
        return 3;
    }
    return draws < 2000 ? 4 : 5;
}

void Report(double seconds) {
    static constexpr std::array<const char*, 2> names = {"submitted", "indirect"};
    for (u32 c = 0; c < 2; ++c) {
        // At least 1, so an interval without draw buffers prints 0% and not the result of 0/0. The
        // averages below divide by this, while the rates divide by time: 600 buffers in 5 s print
        // as 120 buffers/s.
        const double with_draws = static_cast<double>(std::max<u64>(stats.with_draws[c], 1));
        const auto& h = stats.hist[c];
        std::printf("DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, max %llu draws "
                    "in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start with ClearState, %.0f ctx + "
                    "%.0f sh reg writes before first draw; draws/buffer hist 0:%llu 1-9:%llu 10-99:%llu "
                    "100-499:%llu 500-1999:%llu 2000+:%llu\n",
                    names[c], stats.buffers[c] / seconds, stats.with_draws[c] / seconds, stats.draws[c] / seconds,
                    stats.dispatches[c] / seconds, static_cast<unsigned long long>(stats.max_draws[c]),
                    stats.ibs[c] / seconds, stats.dwords[c] / seconds / 1000.0,
                    100.0 * static_cast<double>(stats.clear_first[c]) / with_draws,
                    static_cast<double>(stats.ctx_before[c]) / with_draws,
                    static_cast<double>(stats.sh_before[c]) / with_draws, static_cast<unsigned long long>(h[0]),
                    static_cast<unsigned long long>(h[1]), static_cast<unsigned long long>(h[2]),
                    static_cast<unsigned long long>(h[3]), static_cast<unsigned long long>(h[4]),
                    static_cast<unsigned long long>(h[5]));
    }
    std::fflush(stdout);
}

} // namespace

DcbCounts ScanCommandBuffer(std::span<const u32> dcb) {
    DcbCounts counts;
    counts.dwords = dcb.size();
    // The loop header has no step; each pass either moves `at` on itself or leaves the loop.
    for (size_t at = 0; at < dcb.size();) {
        const PM4Type3Header header{dcb[at]};
        if (header.type == 2) {
            ++at;
            continue;
        }
        if (header.type != 3) {
            break;
        }
        switch (header.opcode.Value()) {
        case Op::DrawIndirect:
        case Op::DrawIndexIndirect:
        case Op::DrawIndex2:
        case Op::DrawIndirectMulti:
        case Op::DrawIndexAuto:
        case Op::DrawIndexOffset2:
        case Op::DrawIndexIndirectMulti:
        case Op::DrawIndexIndirectCountMulti:
            ++counts.draws;
            break;
        case Op::DispatchDirect:
        case Op::DispatchIndirect:
            ++counts.dispatches;
            break;
        case Op::IndirectBuffer:
            ++counts.ibs;
            break;
        case Op::ClearState:
            // Counts only while no draw has been seen; dispatches do not end this phase.
            counts.clear_first |= counts.draws == 0;
            break;
        case Op::SetContextReg:
            // The first payload dword is the register offset, not a value, so a packet with 5
            // payload dwords adds 4.
            counts.ctx_before += counts.draws == 0 ? header.NumPayloadDwords() - 1 : 0;
            break;
        case Op::SetShReg:
            counts.sh_before += counts.draws == 0 ? header.NumPayloadDwords() - 1 : 0;
            break;
        default:
            break;
        }
        // A header whose count wraps to no payload still moves on by one dword.
        at += std::max<u32>(header.NumWords(), 1);
    }
    return counts;
}

bool DcbStatsEnabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("KQ_DCB_STATS", false);
    return enabled;
}

void CountCommandBuffer(std::span<const u32> dcb, u32 depth) {
    const DcbCounts counts = ScanCommandBuffer(dcb);
    const u32 c = depth == 0 ? 0 : 1;
    stats.dwords[c] += counts.dwords;
    stats.buffers[c] += 1;
    stats.draws[c] += counts.draws;
    stats.dispatches[c] += counts.dispatches;
    stats.ibs[c] += counts.ibs;
    stats.max_draws[c] = std::max(stats.max_draws[c], counts.draws);
    // These sums are later divided by `with_draws`, so buffers without draws must stay out of
    // them.
    if (counts.draws != 0) {
        stats.with_draws[c] += 1;
        stats.clear_first[c] += counts.clear_first ? 1 : 0;
        stats.ctx_before[c] += counts.ctx_before;
        stats.sh_before[c] += counts.sh_before;
    }
    stats.hist[c][Bucket(counts.draws)] += 1;
    // Indirect buffers are counted but leave the clock alone, so a report is printed only from a
    // submitted buffer.
    if (depth != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - stats.window).count();
    if (seconds >= 5.0) {
        Report(seconds);
        stats = DcbStats{};
        // Reuses the time taken before printing, so the next interval starts exactly where this
        // one ended and includes the time spent in Report.
        stats.window = now;
    }
}

} // namespace AmdGpu
