// The upscaler's sizes and jitter as pure functions of their inputs, and the parsers of its size
// variables and of the preset file: plain CPU code, also fed to a fuzzer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "common/types.h"

namespace Vulkan {

namespace UpscalerSizes {

/// Raster = output / scale per axis, rounded to an even size of at least 2x2.
inline std::array<u32, 2> Raster(u32 output_width, u32 output_height, double scale) {
    const long w = std::lround(static_cast<double>(output_width) / scale * 0.5);
    const long h = std::lround(static_cast<double>(output_height) / scale * 0.5);
    return {static_cast<u32>(2 * std::max(w, 1L)), static_cast<u32>(2 * std::max(h, 1L))};
}

/// The radical inverse of `index` in `base`: its digits, least significant first, weighted by
/// 1/base, 1/base^2, and so on.
inline float Halton(u32 index, u32 base) {
    double result = 0.0;
    double weight = 1.0 / base;
    for (u32 i = index; i > 0; i /= base) {
        result += weight * (i % base);
        weight /= base;
    }
    return static_cast<float>(result);
}

/// Parsed "%ux%u" with both numbers read and non-zero; false leaves the outputs untouched.
inline bool ParseSize(const char* text, u32& width, u32& height) {
    u32 w = 0;
    u32 h = 0;
    if (text == nullptr || std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

/// `KQ_HV_OUTPUT_RES`: a size 640..7680 by 360..4320.
inline bool ParseHvOutput(const char* text, u32& width, u32& height) {
    u32 w = 0;
    u32 h = 0;
    if (text == nullptr || std::sscanf(text, "%ux%u", &w, &h) != 2 || w < 640 || w > 7680 || h < 360 || h > 4320) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

/// What a preset file's text changes in the settings: -1 where it changes nothing.
struct PresetFile {
    int preset = -1;
    int output = -1;
    int upscaler = -1;
};
inline PresetFile ParsePresetFile(const char* text) {
    int preset = 0;
    int output = -1;
    int upscaler = -1;
    const int read = std::sscanf(text, "%d %d %d", &preset, &output, &upscaler);
    PresetFile result;
    if (read >= 1 && static_cast<unsigned>(preset) <= 4) {
        result.preset = preset;
    }
    if (read >= 2 && static_cast<unsigned>(output) <= 9) {
        result.output = output;
    }
    if (read >= 3 && static_cast<unsigned>(upscaler) <= 5) {
        result.upscaler = upscaler;
    }
    return result;
}

} // namespace UpscalerSizes

} // namespace Vulkan
