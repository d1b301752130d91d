// Writes a synthetic FSR 4 v07 asset folder, for running the program with KQ_FSR4_DIR naming it:
//   fsr4_v07_synthetic_assets FOLDER [PRESET WIDTH HEIGHT]   (default: preset 1 at 3840x2160)
#include <cstdio>
#include <cstdlib>

#include "ffx_fsr4_v07_assets.h"
#include "fsr4_v07_assets_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER [PRESET WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const auto number = [&](int index, unsigned long fallback) {
        return argc == 5 ? std::strtoul(argv[index], nullptr, 10) : fallback;
    };
    const unsigned long preset = number(2, FFX_FSR4_MODEL_PRESET_QUALITY);
    const unsigned long width = number(3, 3840);
    const unsigned long height = number(4, 2160);
    if (preset > 5 || width > kFfxFsr4MaxOutputWidth || height > kFfxFsr4MaxOutputHeight ||
        !Fsr4V07Test::WriteSyntheticAssetFolder(argv[1], static_cast<uint32_t>(preset), static_cast<uint32_t>(width),
                                                static_cast<uint32_t>(height))) {
        std::fprintf(stderr, "cannot write the assets of preset %lu at %lux%lu into %s\n", preset, width, height,
                     argv[1]);
        return 1;
    }
    return 0;
}
