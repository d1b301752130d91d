// The pad's diagnostic files: any text gives replay samples (never more than its lines) and an
// injection within its ranges, and reading stops at the end of the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "runtime_pad_stage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes, unterminated, so that a read past its end is caught.
    auto* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(text, data, size);
    size_t count = 0;
    PadSample* samples = pad_replay_parse(text, size, &count);
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    FuzzCheck(count <= lines, "one sample per line at most");
    FuzzCheck((samples == nullptr) == (count == 0), "array and count agree");
    for (size_t i = 0; i < count; ++i) {
        FuzzCheck(samples[i].zero[0] == 0 && samples[i].zero[1] == 0, "padding zero");
    }
    std::free(samples);
    const PadInjection in = pad_injection_parse(text, size);
    for (const int v : in.stick) {
        FuzzCheck(v >= -1 && v <= 255, "stick value");
    }
    FuzzCheck(in.touch_side >= -1 && in.touch_side <= 1, "touch side");
    FuzzCheck(in.touch_side < 0 || (in.buttons & 0x100000) != 0, "a touch presses the touchpad");
    std::free(text);
    return 0;
}
