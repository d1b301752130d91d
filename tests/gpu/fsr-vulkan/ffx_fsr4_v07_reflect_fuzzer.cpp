// Arbitrary words and shader slots into the v07 back end's binding-contract check: once as given,
// once behind a valid header with a small id bound, so that the walk is reached on most inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffx_fsr4_v07_vk_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the slot (beyond 15 included); the rest are the module's words.
    const uint32_t slot = data[0] % 20;
    std::vector<uint32_t> words((size - 1) / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data + 1, words.size() * 4);
    }
    Fsr4V07::Vk::ShaderLayout layout;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (words.size() < 5) {
                return 0;
            }
            words[0] = 0x07230203;
            words[3] = words[3] % 4096 + 1;
        }
        const FfxFsr4VkShaderBlob blob{words.data(), words.size() * 4, nullptr};
        ffxFsr4VkValidateShaderLayout(&blob, slot);
        if (Fsr4V07::Vk::reflectShaderLayout(&blob, slot, &layout) == VK_SUCCESS && layout.count > 44) {
            __builtin_trap();
        }
    }
    return 0;
}
