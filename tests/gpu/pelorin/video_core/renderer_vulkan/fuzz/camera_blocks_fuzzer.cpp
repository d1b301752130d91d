// Feeds arbitrary constant blocks to the two camera-block tests, as the rasterizer hands them over:
// 864 bytes to the marker test, and 128 to 4096 bytes, zero-padded to 4096, to the matrix-pair
// test. Checks that an accepted block's camera keeps the promises the tests make: the marker and
// render size of the first, a projection within the accepted ranges and a view built from the
// block's own entries for the second.
//
// Input: one byte choosing the block size (the first test takes 864 bytes always), then the
// block's bytes, zero-filled past the input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/vk_camera_blocks.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "camera blocks fuzzer: %s\n", what);
    std::abort();
}

bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // 128..4096 bytes in steps of 16, as a constant buffer of 16-byte records.
    const size_t block_bytes = 128 + (data[0] % 249) * 16;
    ++data;
    --size;
    using namespace Vulkan::CameraBlocks;

    float nocthra[216]{};
    std::memcpy(nocthra, data, std::min(size, sizeof(nocthra)));
    if (IsNocthra(nocthra)) {
        if (!(nocthra[0] == 3000.0f) && !std::isnan(nocthra[0])) {
            Fail("accepted without the marker");
        }
        if (nocthra[4] < 64.0f || nocthra[5] < 64.0f) {
            Fail("accepted a render size below 64");
        }
        const View view = Nocthra(nocthra);
        if (!SameBits(view.view[0], nocthra[8]) || !SameBits(view.inv_view[11], nocthra[191]) ||
            !SameBits(view.proj[1], nocthra[57])) {
            Fail("camera not taken from the block");
        }
    }

    float block[1024]{};
    std::memcpy(block, data, std::min(size, block_bytes));
    if (IsHalvarisPair(block)) {
        if (!(block[3] == 0.0f && block[7] == 0.0f && block[11] == 0.0f && block[15] == 1.0f)) {
            Fail("accepted a view that is not affine");
        }
        if (const std::optional<View> view = Halvaris(block)) {
            const auto& p = view->proj;
            if (!(p[0] > 0.05f && p[0] < 50.0f && p[1] > 0.05f && p[1] < 50.0f && p[2] > 0.5f && p[2] < 2.0f &&
                  p[3] > -1000.0f && p[3] < 0.0f)) {
                Fail("accepted a projection outside its ranges");
            }
            if (!SameBits(view->view[0], block[0]) || !SameBits(view->view[8], -block[2]) ||
                !SameBits(view->inv_view[2], -block[2])) {
                Fail("view not taken from the block");
            }
        }
    }
    return 0;
}
