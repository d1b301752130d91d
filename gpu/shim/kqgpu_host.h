// The C++ side of the bridge that the GPU library's own code uses: the published game window and
// the game-information record's filling, and the fault hooks it gives the runtime.
#pragma once

#include <atomic>

struct KqGpuConfig;

namespace Frontend {
class WindowSDL;
}

/// The game window that kqgpu_init published: null until the window thread has built it, then the
/// same window for the rest of the process. Any thread may read it.
extern std::atomic<Frontend::WindowSDL*> g_window;

/// Hands the runtime's fault path the GPU library's fault handlers and the guest-write log's
/// report (used while the GPU library is up). kqgpu_init calls it first.
void KqGpuInstallFaultHooks();

namespace Core::Emulator {
/// Fills Common::ElfInfo from the configuration: serial (null: "UNKNOWN"), title (null: empty),
/// SDK version and param.sfo attributes, and marks it initialised.
void FillElfInfo(const KqGpuConfig& config);
} // namespace Core::Emulator
