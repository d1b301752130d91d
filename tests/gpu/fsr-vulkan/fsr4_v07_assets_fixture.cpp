#include "fsr4_v07_assets_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ffx_fsr4_v07_assets.h"
#include "fsr4_v07_model_comp.h"
#include "fsr4_v07_post_comp.h"
#include "fsr4_v07_pre_comp.h"
#include "fsr4_v07_rcas_comp.h"
#include "fsr4_v07_spd_comp.h"

namespace Fsr4V07Test {
namespace {

template <size_t N>
std::vector<uint32_t> Words(const uint32_t (&words)[N]) {
    return {words, words + N};
}

std::vector<uint8_t> Pattern(size_t size, uint32_t step, uint32_t offset) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * step + offset) & 0xFFu);
    }
    return bytes;
}

bool WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The asset-set name of each shader slot.
const char* SlotName(const FfxFsr4V07AssetSet& set, uint32_t slot) {
    if (slot == 0) {
        return set.pre;
    }
    if (slot <= kFfxFsr4ModelPassCount) {
        return set.model[slot - 1];
    }
    return slot == 13 ? set.post : slot == 14 ? set.rcas : set.spdAutoExposure;
}

} // namespace

std::vector<uint32_t> SlotWords(uint32_t slot) {
    if (slot == 0) {
        return Words(FSR4_V07_PRE_COMP);
    }
    if (slot <= kFfxFsr4ModelPassCount) {
        return Words(FSR4_V07_MODEL_COMP);
    }
    if (slot == 13) {
        return Words(FSR4_V07_POST_COMP);
    }
    return slot == 14 ? Words(FSR4_V07_RCAS_COMP) : Words(FSR4_V07_SPD_COMP);
}

std::vector<uint8_t> InitializerBytes() {
    return Pattern(kInitializerSize, 7, 3);
}

std::vector<uint8_t> PrePassWeightBytes() {
    return Pattern(kPrePassWeightsSize, 13, 5);
}

bool WriteSyntheticAssetFolder(const std::string& folder, uint32_t preset, uint32_t width, uint32_t height) {
    FfxFsr4V07AssetSet set{};
    if (!ffxFsr4V07BuildAssetSet(preset, width, height, &set)) {
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path root{folder};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        const std::vector<uint32_t> words = SlotWords(slot);
        if (!WriteFile(root / SlotName(set, slot), words.data(), words.size() * 4)) {
            return false;
        }
    }
    const std::vector<uint8_t> initializer = InitializerBytes();
    const std::vector<uint8_t> weights = PrePassWeightBytes();
    return WriteFile(root / set.initializer, initializer.data(), initializer.size()) &&
           WriteFile(root / set.prePassWeights, weights.data(), weights.size());
}

bool ReadAssetFolder(const std::string& folder, uint32_t preset, uint32_t width, uint32_t height, LoadedAssets* out) {
    FfxFsr4V07AssetSet set{};
    if (!ffxFsr4V07BuildAssetSet(preset, width, height, &set)) {
        return false;
    }
    const std::filesystem::path root{folder};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(root / SlotName(set, slot), &bytes) || bytes.size() % 4 != 0) {
            return false;
        }
        out->shaders[slot].resize(bytes.size() / 4);
        std::memcpy(out->shaders[slot].data(), bytes.data(), bytes.size());
    }
    return ReadFile(root / set.initializer, &out->initializer) && ReadFile(root / set.prePassWeights, &out->prePassWeights);
}

FfxFsr4VkCreateInfo MakeCreateInfo(VkDevice device, VkPhysicalDevice physical, const LoadedAssets& assets,
                                   std::vector<uint64_t>& scratch) {
    scratch.assign(ffxFsr4VkGetScratchMemorySize() / sizeof(uint64_t), 0);
    FfxFsr4VkCreateInfo info{};
    info.device = device;
    info.physicalDevice = physical;
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        if (!assets.shaders[slot].empty()) {
            info.shaders[slot] = {assets.shaders[slot].data(), assets.shaders[slot].size() * 4, nullptr};
        }
    }
    info.modelInitializer = assets.initializer.data();
    info.modelInitializerSize = assets.initializer.size();
    info.prePassWeights = assets.prePassWeights.data();
    info.prePassWeightsSize = assets.prePassWeights.size();
    info.scratchBuffer = scratch.data();
    info.scratchBufferSize = scratch.size() * sizeof(uint64_t);
    return info;
}

} // namespace Fsr4V07Test
