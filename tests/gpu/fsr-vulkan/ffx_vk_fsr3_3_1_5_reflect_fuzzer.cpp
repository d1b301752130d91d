// Arbitrary words into the FSR 3.1.5 bridge's reflection: once as given, once behind a valid header
// with a small id bound, so that the walk itself is reached on most inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    FfxVkFsr3_3_1_5DescriptorBinding bindings[8];
    char name[64];
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (words.size() < 5) {
                return 0;
            }
            words[0] = 0x07230203;
            words[3] = words[3] % 4096 + 1;
        }
        uint32_t count = 0;
        ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), nullptr, &count);
        count = 8;
        ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), bindings, &count);
        ffxVkFsr3_3_1_5ReflectComputeEntryPoint(words.data(), words.size(), name);
    }
    return 0;
}
