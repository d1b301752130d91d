// Environment-backed options of the GPU library: each getter reads one variable on its first call
// and keeps the answer for the life of the process (function-local statics, thread-safe
// initialisation), so a getter is cheap to call on hot paths.
#pragma once

#include <string>

#include "common/types.h"

enum class GpuReadbacksMode : u32 {
    Disabled = 0,
    Relaxed = 1,
    Precise = 2,
};

class EmulatorSettingsImpl {
public:
    /// Unset: `fallback`. Set: true exactly when the first character is '1', 't' or 'y' (so "0",
    /// "false", "no", "", "T" and "Y" are false). Reads the environment at every call.
    static bool Flag(const char* name, bool fallback);
    /// Unset: `fallback`. Set: the value as a base-10 strtol (leading blanks and a sign allowed,
    /// parsing stops at the first non-digit); a value without digits gives 0, not the fallback.
    /// Reads the environment at every call.
    static long Number(const char* name, long fallback);

    static s32 GetGpuId();                   // KQ_GPU_ID, -1 = choose automatically
    static u32 GetInternalScreenWidth();     // KQ_INTERNAL_WIDTH, 1920
    static u32 GetInternalScreenHeight();    // KQ_INTERNAL_HEIGHT, 1080
    static std::string GetPresentMode();     // KQ_PRESENT_MODE, "Mailbox"; read at each call
    static int GetRcasAttenuation();         // KQ_RCAS_ATTENUATION in thousandths, 250
    /// KQ_READBACKS, default 1 (`GpuReadbacksMode::Relaxed`); other numbers come back unchanged.
    static u32 GetReadbacksMode();
    static bool IsReadbackOffload();         // KQ_READBACK_OFFLOAD, true
    /// KQ_VBLANK_HZ: unset 60; a value parsing to 0 or below gives 480.
    static u32 GetVblankFrequency();
    /// KQ_FPS_LIMIT when it parses to 0 or more; else, when KQ_VBLANK_HZ is set and parses to 0 or
    /// below, the display's refresh rate capped at 120; else 0 (no limit).
    static u32 GetFrameLimit();
    static bool IsCopyGpuBuffers();          // KQ_COPY_GPU_BUFFERS, false
    static bool IsDirectMemoryAccessEnabled(); // KQ_DIRECT_MEMORY_ACCESS, false
    static bool IsDumpShaders();             // KQ_DUMP_SHADERS, false
    static bool IsFsrEnabled();              // KQ_FSR1, false
    static bool IsHdrAllowed();              // KQ_HDR, false
    static bool IsNullGPU();                 // KQ_NULL_GPU, false
    static bool IsPipelineCacheEnabled();    // KQ_PIPELINE_CACHE, true
    static bool IsRcasEnabled();             // KQ_RCAS, true
    static bool IsReadbackLinearImagesEnabled(); // KQ_READBACK_LINEAR, false
    static bool IsVkHostMarkersEnabled();    // KQ_VK_MARKERS, false
    static bool IsVkGuestMarkersEnabled();   // KQ_VK_MARKERS, false
    static bool IsVkValidationEnabled();     // KQ_VK_VALIDATION, false
    static bool IsVkValidationSyncEnabled(); // KQ_VK_VALIDATION_SYNC, false
};

namespace EmulatorSettingsDetail {
// The decisions behind the cached getters, as pure functions of the variables' texts (null =
// unset), so they can be checked without a fresh process per value.
u32 VblankFrequency(const char* vblank_hz);
u32 FrameLimit(const char* fps_limit, const char* vblank_hz, u32 display_refresh_hz);
} // namespace EmulatorSettingsDetail
