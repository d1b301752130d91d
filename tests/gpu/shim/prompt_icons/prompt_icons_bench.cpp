// Drawing and encoding all art of one keyboard configuration (20 icons, 3 atlas regions, the 12
// second-style textures in 3 looks) as a share of a 60 Hz frame, and the BC7 block encoder against
// stb_dxt's BC3 block encoder from the same library (ratio above 1: BC7 is slower).
#include <chrono>
#include <cstdio>
#include <vector>

#include <stb_dxt.h>

#include "bench_main.h"
#include "shim/dellmast_prompt_icons.h"

namespace prompt_icons_bench {

// Times three stretches of work on a steady clock: five rounds of the whole configuration, then
// 200 passes over the 64 blocks of one icon through EncodeBlock, then the same pixels through
// stb_dxt. A byte or a size of each result is added to sink, which is printed at the end, so the
// optimiser cannot drop the work. The built-in font has to load first, because without it the keys
// are drawn with no text and the drawing time would not count the labels.
KQ_BENCH_MAIN(prompt_icons_bench) {
    using namespace KqPromptIcons;
    using Clock = std::chrono::steady_clock;
    if (!SetFont(BuiltInFont())) {
        std::printf("prompt_icons_bench: the built-in font did not load\n");
        return 1;
    }
    // Indexed by icon number: the atlas loop looks up bindings[HudIcon[s]], so moving an entry
    // changes which text a region gets.
    const char* bindings[Count] = {"space", "q", "lctrl+f5", "lshift", "w a s d", "down", "left right", "up",
                                   "up down", "up down left right", "e", "r", "leftbutton", "lctrl",
                                   "mouse", "f", "tab", "escape", "rightbutton", "middlebutton"};
    constexpr int kRounds = 5;
    size_t sink = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (const char* text : bindings) {
            sink += Encode(Draw(SplitInputs(text)))[5];
        }
        for (int s = 0; s < HudCount; ++s) {
            sink += RenderArea(SplitInputs(bindings[HudIcon[s]]), HudAreas[s]).size();
        }
        for (int style = 0; style < TqStyleCount; ++style) {
            for (int i = 0; i < TqCount; ++i) {
                const auto icon = static_cast<TqIcon>(i);
                // An empty original is allowed; the padding is then zeros and the size is still
                // that of the full texture.
                sink += EncodeTq(icon, DrawTq(icon, static_cast<TqStyle>(style)), {}).size();
            }
        }
    }
    const auto t1 = Clock::now();
    const double config_ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds;

    const Pixels icon = Draw(SplitInputs("lctrl+lshift+f5"));
    constexpr int kBlockRounds = 200;
    std::array<u8, 16> block;
    const auto t2 = Clock::now();
    for (int r = 0; r < kBlockRounds; ++r) {
        for (int b = 0; b < 64; ++b) {
            EncodeBlock(icon, Size, b % 8, b / 8, block);
            sink += block[3];
        }
    }
    const auto t3 = Clock::now();
    unsigned char dxt[16];
    unsigned char src[64];
    for (int r = 0; r < kBlockRounds; ++r) {
        for (int b = 0; b < 64; ++b) {
            for (int row = 0; row < 4; ++row) {
                for (int i = 0; i < 16; ++i) {
                    // Block 9 is column 1, row 1, so its first byte is at ((1 * 4 + 0) * 32 + 4) *
                    // 4 = 528. This copying counts towards the BC3 time.
                    src[row * 16 + i] = icon[((b / 8 * 4 + row) * Size + b % 8 * 4) * 4 + i];
                }
            }
            stb_compress_dxt_block(dxt, src, 1, STB_DXT_NORMAL);
            sink += dxt[3];
        }
    }
    const auto t4 = Clock::now();
    // 200 rounds of 64 blocks make 12800 encodes per measurement.
    const double bc7 = std::chrono::duration<double, std::nano>(t3 - t2).count() / (kBlockRounds * 64.0);
    const double bc3 = std::chrono::duration<double, std::nano>(t4 - t3).count() / (kBlockRounds * 64.0);
    std::printf("prompt art of one keyboard configuration: %.2f ms, %.1f frames of 16.7 ms\n", config_ms,
                config_ms / 16.7);
    std::printf("block encode: BC7 %.0f ns, stb_dxt BC3 %.0f ns, ratio %.1f (sink %zu)\n", bc7, bc3, bc7 / bc3,
                sink & 1);
    return 0;
}

} // namespace prompt_icons_bench
