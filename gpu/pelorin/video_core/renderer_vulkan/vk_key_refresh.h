// The key refresh: the graphics pipeline key of a draw, built from the selection's registers with
// the draw's stages bound through the program cache on the way, behind the selection's key memo.
//
// Threads: the command thread on the pipeline cache's selection, or a draw-preparation worker on
// its own (with its register snapshot and PrepWorker); the program cache's contract holds for the
// lookups inside. Two refreshes share nothing but process-wide atomics (the runtime-record serials,
// the once-only message counters) and the motion-selection log, which locks itself. Nothing is
// called back.
#pragma once

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

struct KeyMemo;
struct PipelineSelection;
class ProgramCache;

/// Builds the draw's graphics key into `sel.graphics_key` from `sel.regs`, binding its stages
/// through `programs` and deciding whether it writes object motion vectors. False when the draw
/// cannot be drawn (its stages cannot be bound): the caller skips it.
bool RefreshGraphicsKey(ProgramCache& programs, PipelineSelection& sel);

/// The comparison KeyMemo::Holds makes, with the chunk size chosen: 32 bytes only where the
/// processor has them.
bool KeyMemoWordsEqual(const AmdGpu::Regs& regs, const KeyMemo& memo, bool wide);

} // namespace Vulkan
