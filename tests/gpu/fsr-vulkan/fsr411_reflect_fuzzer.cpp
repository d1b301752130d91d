// Arbitrary pass files into the FSR 4.1.1 replay's reflection: the bytes as words, once as given and
// once behind a SPIR-V header, so that the walk is reached on most inputs. A reflected stream never
// yields two bindings with one number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fsr411_reflect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (words.size() < 5) {
                return 0;
            }
            words[0] = 0x07230203;
        }
        Fsr411::Reflection out;
        if (Fsr411::Reflect(words.data(), words.size(), out)) {
            std::set<uint32_t> numbers;
            for (const Fsr411::Binding& binding : out.bindings) {
                if (!numbers.insert(binding.binding).second) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
