// Synthetic assets for the FSR 4 v07 model: GLSL passes of our own that honour the back end's
// binding contract (model passes touch storage buffers 0-3; the post pass writes a bilinear upscale
// of the colour; sharpening and exposure use their bindings), and weight files of the exact sizes
// with a known pattern. The real model's files are prepared outside the program and never here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffx_fsr4_v07_vk.h"

namespace Fsr4V07Test {

inline constexpr size_t kInitializerSize = 89216;
inline constexpr size_t kPrePassWeightsSize = 1024;

/// The synthetic module of each shader slot (0 pre, 1-12 model, 13 post, 14 rcas, 15 exposure).
std::vector<uint32_t> SlotWords(uint32_t slot);
/// Byte i of the initializer is (i * 7 + 3) mod 256; of the pre-pass weights (i * 13 + 5) mod 256.
std::vector<uint8_t> InitializerBytes();
std::vector<uint8_t> PrePassWeightBytes();

/// `words` with its entry point named `name` (the model passes' files name theirs by pass).
std::vector<uint32_t> WithEntryPoint(const std::vector<uint32_t>& words, const std::string& name);
/// The name of the module's (last) entry point; "main" when it has none.
std::string EntryPointName(const std::vector<uint32_t>& words);

/// Writes the 16 passes and the two weight files of `preset` at the output size under the names of
/// its asset set into `folder` (created when missing), laid out as `KQ_FSR4_DIR` expects: the
/// model passes' entry points are "fsr4_model_v07_i8_pass" and their number.
bool WriteSyntheticAssetFolder(const std::string& folder, uint32_t preset, uint32_t width, uint32_t height);

/// The files of one asset set read back from a folder, in shader-slot order.
struct LoadedAssets {
    std::vector<uint32_t> shaders[kFfxFsr4VkShaderSlots];
    std::vector<uint8_t> initializer;
    std::vector<uint8_t> prePassWeights;
    mutable std::string entries[kFfxFsr4VkShaderSlots]; // filled by MakeCreateInfo
};
bool ReadAssetFolder(const std::string& folder, uint32_t preset, uint32_t width, uint32_t height, LoadedAssets* out);

/// A create info over `assets` (each with its module's entry point) and `scratch` (sized by the back end).
FfxFsr4VkCreateInfo MakeCreateInfo(VkDevice device, VkPhysicalDevice physical, const LoadedAssets& assets,
                                   std::vector<uint64_t>& scratch);

} // namespace Fsr4V07Test
