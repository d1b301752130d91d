/*
 * Turns environment variables into the GPU library's options. Flag and Number look a variable up
 * and use the fallback when it is unset; most getters keep their result in a function-local
 * static, so changing the variable after the first call no longer affects them. The vblank rate
 * and the frame limit have rules of their own, which EmulatorSettingsDetail works out from the
 * texts alone, while their getters fetch the texts and cache the answer.
 */
#include "shim/core/emulator_settings.h"

#include <cstdlib>

#include "shim/core/display_refresh.h"

namespace {

long ParseNumber(const char* text) {
    return std::strtol(text, nullptr, 10);
}

} // namespace

namespace EmulatorSettingsDetail {

// A text without digits parses to 0 and is treated like an explicit "0": null gives 60, "144"
// gives 144, and "0", "-5" and "off" all give 480.
u32 VblankFrequency(const char* vblank_hz) {
    if (vblank_hz == nullptr) {
        return 60;
    }
    const long hz = ParseNumber(vblank_hz);
    return hz <= 0 ? 480u : static_cast<u32>(hz);
}

// An explicit limit wins, and "0" there means no limit whatever the vblank text says; a negative
// one counts as unset. With no limit set and "0" for the vblank, a 144 Hz display gives 120 and a
// 75 Hz one gives 75; with "60" for the vblank the result is 0.
u32 FrameLimit(const char* fps_limit, const char* vblank_hz, u32 display_refresh_hz) {
    if (fps_limit != nullptr) {
        const long limit = ParseNumber(fps_limit);
        if (limit >= 0) {
            return static_cast<u32>(limit);
        }
    }
    if (vblank_hz != nullptr && ParseNumber(vblank_hz) <= 0) {
        return display_refresh_hz < 120 ? display_refresh_hz : 120u;
    }
    return 0;
}

} // namespace EmulatorSettingsDetail

bool EmulatorSettingsImpl::Flag(const char* name, bool fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return fallback;
    }
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

long EmulatorSettingsImpl::Number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : ParseNumber(value);
}

s32 EmulatorSettingsImpl::GetGpuId() {
    static const s32 value = static_cast<s32>(Number("KQ_GPU_ID", -1));
    return value;
}

u32 EmulatorSettingsImpl::GetInternalScreenWidth() {
    static const u32 value = static_cast<u32>(Number("KQ_INTERNAL_WIDTH", 1920));
    return value;
}

u32 EmulatorSettingsImpl::GetInternalScreenHeight() {
    static const u32 value = static_cast<u32>(Number("KQ_INTERNAL_HEIGHT", 1080));
    return value;
}

std::string EmulatorSettingsImpl::GetPresentMode() {
    const char* value = std::getenv("KQ_PRESENT_MODE");
    return value != nullptr ? std::string(value) : std::string("Mailbox");
}

int EmulatorSettingsImpl::GetRcasAttenuation() {
    static const int value = static_cast<int>(Number("KQ_RCAS_ATTENUATION", 250));
    return value;
}

u32 EmulatorSettingsImpl::GetReadbacksMode() {
    static const u32 value =
        static_cast<u32>(Number("KQ_READBACKS", static_cast<long>(GpuReadbacksMode::Relaxed)));
    return value;
}

bool EmulatorSettingsImpl::IsReadbackOffload() {
    static const bool value = Flag("KQ_READBACK_OFFLOAD", true);
    return value;
}

u32 EmulatorSettingsImpl::GetVblankFrequency() {
    static const u32 value = EmulatorSettingsDetail::VblankFrequency(std::getenv("KQ_VBLANK_HZ"));
    return value;
}

u32 EmulatorSettingsImpl::GetFrameLimit() {
    static const u32 value = [] {
        const char* fps_limit = std::getenv("KQ_FPS_LIMIT");
        const char* vblank_hz = std::getenv("KQ_VBLANK_HZ");
        // The display is only asked when its rate can matter.
        const bool needs_display = (fps_limit == nullptr || ParseNumber(fps_limit) < 0) &&
                                   vblank_hz != nullptr && ParseNumber(vblank_hz) <= 0;
        // FrameLimit reads its display argument only under the condition tested above, so the 0
        // passed otherwise goes unused. Change the two conditions together, or that 0 could come
        // out as "no limit".
        return EmulatorSettingsDetail::FrameLimit(fps_limit, vblank_hz,
                                                  needs_display ? KqDisplayRefreshHz() : 0);
    }();
    return value;
}

// Each use defines one getter with its own static, so the two marker getters share a variable but
// cache it separately.
#define KQ_FLAG_GETTER(getter, variable, fallback)                                                 \
    bool EmulatorSettingsImpl::getter() {                                                          \
        static const bool value = Flag(variable, fallback);                                        \
        return value;                                                                              \
    }

KQ_FLAG_GETTER(IsCopyGpuBuffers, "KQ_COPY_GPU_BUFFERS", false)
KQ_FLAG_GETTER(IsDirectMemoryAccessEnabled, "KQ_DIRECT_MEMORY_ACCESS", false)
KQ_FLAG_GETTER(IsDumpShaders, "KQ_DUMP_SHADERS", false)
KQ_FLAG_GETTER(IsFsrEnabled, "KQ_FSR1", false)
KQ_FLAG_GETTER(IsHdrAllowed, "KQ_HDR", false)
KQ_FLAG_GETTER(IsNullGPU, "KQ_NULL_GPU", false)
KQ_FLAG_GETTER(IsPipelineCacheEnabled, "KQ_PIPELINE_CACHE", true)
KQ_FLAG_GETTER(IsRcasEnabled, "KQ_RCAS", true)
KQ_FLAG_GETTER(IsReadbackLinearImagesEnabled, "KQ_READBACK_LINEAR", false)
KQ_FLAG_GETTER(IsVkHostMarkersEnabled, "KQ_VK_MARKERS", false)
KQ_FLAG_GETTER(IsVkGuestMarkersEnabled, "KQ_VK_MARKERS", false)
KQ_FLAG_GETTER(IsVkValidationEnabled, "KQ_VK_VALIDATION", false)
KQ_FLAG_GETTER(IsVkValidationSyncEnabled, "KQ_VK_VALIDATION_SYNC", false)

#undef KQ_FLAG_GETTER
