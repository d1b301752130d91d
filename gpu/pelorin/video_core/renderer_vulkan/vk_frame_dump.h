// Frame dumps still on their way to disk.
#pragma once

namespace Vulkan {

/// Waits until every dump `DumpRaw` queued is written, or `timeout_ms` passed; true when none is
/// left. A dump whose copy was recorded but never submitted is not waited for past the timeout.
/// Any thread (the process's exit, so that a dump asked for is not cut short).
bool FinishDumps(int timeout_ms);

} // namespace Vulkan
