// Per-second statistics of the draw command buffers the guest submits (KQ_DCB_STATS).
#pragma once

#include <span>

#include "common/types.h"

namespace AmdGpu {

/// What a pre-scan of one command buffer finds, without side effects.
struct DcbCounts {
    u64 dwords = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 ibs = 0;
    bool clear_first = false; // a CLEAR_STATE before the first draw
    u64 ctx_before = 0;       // context register values set before the first draw
    u64 sh_before = 0;        // shader register values set before the first draw
};

/// Scans type-3 packets (type-2 dwords skipped) until the end or a type-0/1 header.
DcbCounts ScanCommandBuffer(std::span<const u32> dcb);

/// Whether KQ_DCB_STATS is on (read once).
bool DcbStatsEnabled();

/// Counts one buffer (`depth` 0: submitted by the guest, else an indirect buffer); a submitted
/// buffer also prints the two report lines once 5 s have passed since the last report. GPU thread.
void CountCommandBuffer(std::span<const u32> dcb, u32 depth);

} // namespace AmdGpu
