// Arbitrary file contents offered as one of the effects' shader modules: the words reach the bridge only
// when the validator and the entry-point check accept them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words;
    if (FfxVkFsr3_3_1_6Internal::ModuleFromBytes(data, size, &words) && words.size() * 4 != size) {
        __builtin_trap();
    }
    return 0;
}
