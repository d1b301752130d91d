/*
 * Turns a preset and an output size into the model's file names, its scratch size and the
 * workgroup counts of its passes. File names and scratch size both get their size class from
 * SelectTier, so they cannot disagree about which tier a size belongs to. The schedules are worked
 * out from the exact size instead, with divisions that round up so that a partial tile still gets
 * a workgroup. Nothing is kept between calls: results go into the caller's record or the return
 * value.
 */
#include "ffx_fsr4_v07_assets.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by preset value, so the order must follow the FFX_FSR4_MODEL_PRESET_ constants. The
// strings also become part of the file names.
constexpr const char* kPresetNames[] = {"native", "quality", "balanced", "performance", "ultraperf", "drs"};
constexpr uint32_t kPresetCount = sizeof(kPresetNames) / sizeof(kPresetNames[0]);

bool InLimits(uint32_t width, uint32_t height) {
    return width >= 1 && width <= kFfxFsr4MaxOutputWidth && height >= 1 && height <= kFfxFsr4MaxOutputHeight;
}

enum class Tier { Hd, Uhd, Uhd8k, None };

// Both sides must fit a tier: 1920x1200 goes to Uhd for its height alone, and so does a portrait
// 1080x1920.
Tier SelectTier(uint32_t width, uint32_t height) {
    if (!InLimits(width, height)) {
        return Tier::None;
    }
    if (width <= 1920 && height <= 1080) {
        return Tier::Hd;
    }
    if (width <= 3840 && height <= 2160) {
        return Tier::Uhd;
    }
    return Tier::Uhd8k;
}

// snprintf into a fixed name field; false when the name would not leave room for its terminator.
template <typename... Args>
bool FormatName(char (&out)[kFfxFsr4AssetNameSize], const char* format, Args... args) {
    // snprintf returns the length it wanted to write, so a cut name shows as a length of 96 or
    // more; 95 characters still fit.
    const int length = std::snprintf(out, sizeof(out), format, args...);
    return length >= 0 && static_cast<size_t>(length) < sizeof(out);
}

// Adds the remainder's group after dividing, since value + divisor - 1 could wrap near the 32-bit
// limit.
uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

} // namespace

extern "C" {

const char* ffxFsr4ModelPresetName(uint32_t preset) {
    return preset < kPresetCount ? kPresetNames[preset] : "unknown";
}

const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height) {
    switch (SelectTier(width, height)) {
    case Tier::Hd:
        return "1080";
    case Tier::Uhd:
        return "2160";
    case Tier::Uhd8k:
        return "4320";
    case Tier::None:
        break;
    }
    return nullptr;
}

bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height, FfxFsr4V07AssetSet* set) {
    if (preset >= kPresetCount || set == nullptr) {
        return false;
    }
    const char* tier = ffxFsr4V07SelectAssetTier(width, height);
    const char* name = ffxFsr4ModelPresetName(preset);
    if (tier == nullptr || std::strcmp(name, "unknown") == 0) {
        return false;
    }
    // Comes after the checks, so a rejected call leaves the record untouched. If a name fails to
    // fit later, the names after it stay empty.
    std::memset(set, 0, sizeof(*set));
    set->preset = preset;
    std::snprintf(set->tier, sizeof(set->tier), "%s", tier);
    bool ok = FormatName(set->pre, "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier);
    for (uint32_t k = 0; k < kFfxFsr4ModelPassCount; ++k) {
        ok = ok && FormatName(set->model[k], "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, k + 1);
    }
    ok = ok && FormatName(set->post, "fsr4_model_v07_i8_%s_%s_post.spv", name, tier);
    ok = ok && FormatName(set->initializer, "fsr4_model_v07_i8_%s_initializers.bin", name);
    ok = ok && FormatName(set->prePassWeights, "fsr4_model_v07_i8_%s_pre_weights.bin", name);
    ok = ok && FormatName(set->rcas, "%s", "rcas.spv");
    ok = ok && FormatName(set->spdAutoExposure, "%s", "spd_auto_exposure.spv");
    return ok;
}

FfxFsr4ModelPreset ffxFsr4SelectModelPreset(uint32_t renderWidth, uint32_t outputWidth, bool dynamicResolution) {
    if (dynamicResolution) {
        return FFX_FSR4_MODEL_PRESET_DRS;
    }
    if (renderWidth == 0) {
        return FFX_FSR4_MODEL_PRESET_NATIVE_AA;
    }
    const float ratio = static_cast<float>(outputWidth) / static_cast<float>(renderWidth);
    // The limits from 1.69 up sit just under the round ratios, so a render width rounded to whole
    // pixels keeps its preset: 3840 / 1281 is about 2.998 and still counts as ultra performance.
    if (ratio >= 2.99f) {
        return FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE;
    }
    if (ratio >= 1.99f) {
        return FFX_FSR4_MODEL_PRESET_PERFORMANCE;
    }
    if (ratio >= 1.69f) {
        return FFX_FSR4_MODEL_PRESET_BALANCED;
    }
    if (ratio >= 1.5f) {
        return FFX_FSR4_MODEL_PRESET_QUALITY;
    }
    return FFX_FSR4_MODEL_PRESET_NATIVE_AA;
}

uint64_t ffxFsr4GetDot4ScratchSize(uint32_t maxWidth, uint32_t maxHeight) {
    switch (SelectTier(maxWidth, maxHeight)) {
    case Tier::Hd:
        return 20880256;
    case Tier::Uhd:
        return 83232256;
    case Tier::Uhd8k:
        return 332352256;
    case Tier::None:
        break;
    }
    return 0;
}

bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Dot4Schedule* schedule) {
    if (schedule == nullptr || !InLimits(width, height)) {
        return false;
    }
    // Rounding up to a multiple of 8 makes the divisions of the height by 2, 4 and 8 below exact.
    // For 1920x1080 nothing changes, and the results are half 15x540, quarter 8x270, eighth 4x135,
    // tile16 120x68 and 30x17 for the bottleneck.
    const uint32_t aw = (width + 7) & ~7u;
    const uint32_t ah = (height + 7) & ~7u;
    schedule->alignedWidth = aw;
    schedule->alignedHeight = ah;
    const FfxFsr4DispatchSize tile16{CeilDiv(aw, 16), CeilDiv(ah, 16), 1};
    const FfxFsr4DispatchSize half{CeilDiv(aw, 128), ah / 2, 1};
    const FfxFsr4DispatchSize quarter{CeilDiv(aw, 256), ah / 4, 1};
    const FfxFsr4DispatchSize eighth{CeilDiv(aw, 512), ah / 8, 1};
    schedule->pre = tile16;
    // Encoder levels at 1/2, 1/4 and 1/8 height, the bottleneck, then the decoder back up.
    const FfxFsr4DispatchSize model[kFfxFsr4ModelPassCount] = {
        half, half, quarter, quarter, quarter, eighth, eighth, eighth,
        {CeilDiv(aw, 64), CeilDiv(ah, 64), 1}, quarter, quarter, half};
    std::memcpy(schedule->model, model, sizeof(model));
    schedule->post = tile16;
    schedule->rcas = tile16;
    return true;
}

bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* schedule) {
    if (width == 0 || height == 0 || schedule == nullptr) {
        return false;
    }
    const uint64_t groups_x = CeilDiv(width, 64);
    const uint64_t groups_y = CeilDiv(height, 64);
    // Multiplied in 64 bits because each side can reach 2^26 groups, whose product would wrap in
    // 32 bits and slip past the check below.
    const uint64_t groups = groups_x * groups_y;
    if (groups > 0xFFFFFFFFull) {
        return false;
    }
    schedule->dispatch = {static_cast<uint32_t>(groups_x), static_cast<uint32_t>(groups_y), 1};
    schedule->workgroupCount = static_cast<uint32_t>(groups);
    const uint32_t largest = width > height ? width : height;
    // Floor of log2 of the longer side: 1920 has bit width 11 and gives 10. The cap of 12 is
    // reached at 4096.
    const uint32_t mips = largest < 2 ? 0 : static_cast<uint32_t>(std::bit_width(largest) - 1);
    schedule->mipCount = mips > 12 ? 12 : mips;
    return true;
}

} // extern "C"
