/*
 * Builds synthetic shader modules and patterned weight files, writes them to a folder, reads them
 * back and points a create info at the result. Writing and reading both take their file names from
 * ffxFsr4V07BuildAssetSet, so a folder can be read back with the preset and size it was written
 * with. Shader modules are handled as SPIR-V word streams, which lets the entry point be renamed
 * or looked up without a compiler. MakeCreateInfo comes last and only borrows from the loaded
 * assets, so those must outlive the info.
 */
#include "fsr4_v07_assets_fixture.h"

#include <algorithm>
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

// Both steps in use (7 and 13) are odd, so a sequence repeats only after 256 bytes and a shifted
// read shows up. With step 7 and offset 3, byte 36 is 255 and byte 37 wraps from 262 to 6.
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
    // A failed open already puts the stream in a failed state and makes the write do nothing, so
    // this one test reports both failures.
    return static_cast<bool>(out);
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // An empty file gives an empty vector and still counts as a successful read.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The asset-set name of each shader slot.
const char* SlotName(const FfxFsr4V07AssetSet& set, uint32_t slot) {
    if (slot == 0) {
        return set.pre;
    }
    if (slot <= kFfxFsr4ModelPassCount) {
        // Model slots start at 1 and the array at 0, so slot 1 takes model[0].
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
        // Model slots share one module here; WriteSyntheticAssetFolder tells them apart by
        // renaming the entry point.
        return Words(FSR4_V07_MODEL_COMP);
    }
    if (slot == 13) {
        return Words(FSR4_V07_POST_COMP);
    }
    return slot == 14 ? Words(FSR4_V07_RCAS_COMP) : Words(FSR4_V07_SPD_COMP);
}

// Copies the five-word SPIR-V header, then walks the instructions, each of which holds its word
// count in the high 16 bits of its first word and its opcode in the low 16. Everything but entry
// points is copied unchanged.
std::vector<uint32_t> WithEntryPoint(const std::vector<uint32_t>& words, const std::string& name) {
    std::vector<uint32_t> out(words.begin(), words.begin() + std::min<size_t>(5, words.size()));
    size_t at = 5;
    while (at < words.size()) {
        const uint32_t count = words[at] >> 16;
        // A zero count would never advance and a too large one would read past the end, so a
        // malformed stream comes back as it was given.
        if (count == 0 || at + count > words.size()) {
            return words;
        }
        if ((words[at] & 0xFFFFu) != 15 || count < 4) {
            out.insert(out.end(), words.begin() + at, words.begin() + at + count);
            at += count;
            continue;
        }
        // OpEntryPoint: model, function, name literal, interface ids.
        size_t literal_words = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&words[at + 3]);
        // The name is zero-terminated and padded to whole words, so its last word is the first one
        // with a zero byte. "main" fills one word and ends in a second, giving 2.
        while (literal_words < count - 3 && std::memchr(bytes + literal_words * 4, 0, 4) == nullptr) {
            ++literal_words;
        }
        ++literal_words;
        // Adding 4 before dividing leaves room for at least one zero byte: 23 characters take 6
        // words, 24 take 7.
        std::vector<uint32_t> literal((name.size() + 4) / 4, 0);
        std::memcpy(literal.data(), name.data(), name.size());
        const size_t interface_start = at + 3 + literal_words;
        // The count must follow the new name's length or later instructions would be misread.
        // Going from "main" to a 23-character name with one interface id turns 3 + 2 + 1 = 6 words
        // into 3 + 6 + 1 = 10.
        const uint32_t new_count = static_cast<uint32_t>(3 + literal.size() + (at + count - interface_start));
        out.push_back((new_count << 16) | 15u);
        out.push_back(words[at + 1]);
        out.push_back(words[at + 2]);
        out.insert(out.end(), literal.begin(), literal.end());
        out.insert(out.end(), words.begin() + interface_start, words.begin() + at + count);
        at += count;
    }
    return out;
}

std::string EntryPointName(const std::vector<uint32_t>& words) {
    std::string name = "main";
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16;
        if (count == 0 || at + count > words.size()) {
            break;
        }
        if ((words[at] & 0xFFFFu) == 15 && count >= 4) {
            const char* text = reinterpret_cast<const char*>(&words[at + 3]);
            // The length is capped at the instruction's own bytes, so the search for the
            // terminator can't run into the next instruction.
            name.assign(text, strnlen(text, (count - 3) * 4));
        }
        at += count;
    }
    return name;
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
    // This overload reports through the error code instead of throwing; a folder that could not be
    // made shows up as the first failed WriteFile.
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path root{folder};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        std::vector<uint32_t> words = SlotWords(slot);
        if (slot >= 1 && slot <= kFfxFsr4ModelPassCount) {
            words = WithEntryPoint(words, "fsr4_model_v07_i8_pass" + std::to_string(slot));
        }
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
        // SPIR-V is made of 32-bit words, so a length that is not a multiple of 4 is rejected. On
        // failure, slots read earlier stay filled in `out`.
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
            // The info keeps only a char pointer, so the string is stored in `assets`. Another
            // call on the same assets assigns these strings again and may invalidate the pointers
            // of an earlier info.
            assets.entries[slot] = EntryPointName(assets.shaders[slot]);
            info.shaders[slot] = {assets.shaders[slot].data(), assets.shaders[slot].size() * 4,
                                  assets.entries[slot].c_str()};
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
