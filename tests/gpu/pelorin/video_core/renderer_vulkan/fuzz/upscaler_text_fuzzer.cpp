// Feeds arbitrary text to the upscaler's parsers: the preset file's contents and the size
// variables. Checks what each promises: a preset file yields only in-range numbers (or -1), and a
// size taken is non-zero (the display output within its range), with the outputs untouched when
// refused.
//
// Input: the text, cut at its first NUL byte and at 255 bytes, as the preset file is read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/upscaler_sizes.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "upscaler text fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[256]{};
    std::memcpy(text, data, size < sizeof(text) - 1 ? size : sizeof(text) - 1);

    const Vulkan::UpscalerSizes::PresetFile file = Vulkan::UpscalerSizes::ParsePresetFile(text);
    if (file.preset < -1 || file.preset > 4 || file.output < -1 || file.output > 9 || file.upscaler < -1 ||
        file.upscaler > 5) {
        Fail("a preset-file number out of range");
    }

    u32 w = 7;
    u32 h = 9;
    if (Vulkan::UpscalerSizes::ParseSize(text, w, h)) {
        if (w == 0 || h == 0) {
            Fail("a zero size taken");
        }
    } else if (w != 7 || h != 9) {
        Fail("a refused size changed the outputs");
    }
    w = 7;
    h = 9;
    if (Vulkan::UpscalerSizes::ParseHvOutput(text, w, h)) {
        if (w < 640 || w > 7680 || h < 360 || h > 4320) {
            Fail("a display output out of range taken");
        }
    } else if (w != 7 || h != 9) {
        Fail("a refused display output changed the outputs");
    }
    return 0;
}
