// The v07 INT8 model's prepared files and schedules: which files make up one model (the asset set),
// how large its scratch buffer is, how many workgroups each pass dispatches (the Dot4 schedule) and
// how the automatic-exposure pass is sized (the SPD schedule). Pure functions over plain records;
// an output size must be 1 to 7680 by 1 to 4320.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t FfxFsr4ModelPreset;
enum : uint32_t {
    FFX_FSR4_MODEL_PRESET_NATIVE_AA = 0,
    FFX_FSR4_MODEL_PRESET_QUALITY = 1,
    FFX_FSR4_MODEL_PRESET_BALANCED = 2,
    FFX_FSR4_MODEL_PRESET_PERFORMANCE = 3,
    FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE = 4,
    FFX_FSR4_MODEL_PRESET_DRS = 5,
};

inline constexpr uint32_t kFfxFsr4MaxOutputWidth = 7680;
inline constexpr uint32_t kFfxFsr4MaxOutputHeight = 4320;
inline constexpr size_t kFfxFsr4AssetNameSize = 96;
inline constexpr uint32_t kFfxFsr4ModelPassCount = 12;

/// File names (zero-terminated) of one model at one size tier.
struct FfxFsr4V07AssetSet {
    FfxFsr4ModelPreset preset;
    char tier[5];
    char pre[kFfxFsr4AssetNameSize];
    char model[kFfxFsr4ModelPassCount][kFfxFsr4AssetNameSize];
    char post[kFfxFsr4AssetNameSize];
    char initializer[kFfxFsr4AssetNameSize];
    char prePassWeights[kFfxFsr4AssetNameSize];
    char rcas[kFfxFsr4AssetNameSize];
    char spdAutoExposure[kFfxFsr4AssetNameSize];
};

struct FfxFsr4DispatchSize {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

struct FfxFsr4Dot4Schedule {
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    FfxFsr4DispatchSize pre;
    FfxFsr4DispatchSize model[kFfxFsr4ModelPassCount];
    FfxFsr4DispatchSize post;
    FfxFsr4DispatchSize rcas;
};

struct FfxFsr4SpdSchedule {
    FfxFsr4DispatchSize dispatch;
    uint32_t workgroupCount;
    uint32_t mipCount;
};

/// "native", "quality", "balanced", "performance", "ultraperf", "drs"; "unknown" for anything else.
const char* ffxFsr4ModelPresetName(uint32_t preset);
/// "1080", "2160" or "4320" by output size; null outside the limits.
const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height);
/// False for an unknown preset, a null output or a size outside the limits.
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height, FfxFsr4V07AssetSet* set);
/// The preset whose scale ratio suits output width / render width; DRS for dynamic resolution.
FfxFsr4ModelPreset ffxFsr4SelectModelPreset(uint32_t renderWidth, uint32_t outputWidth, bool dynamicResolution);
/// Bytes of the model's scratch buffer for the largest output; 0 outside the limits.
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t maxWidth, uint32_t maxHeight);
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Dot4Schedule* schedule);
/// Sized from the render size; false for a zero size or a workgroup count beyond 32 bits.
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* schedule);

} // extern "C"
