// The voice mixer: one 256-frame grain with 128 playing voices (PCM, HEVAG and pitched voices
// through a submixer into a stereo mastering voice) against the grain's real time at 48 kHz
// (ratio; the budget is a few percent).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_main.h"
#include "runtime_ngs2.h"
#include "src/audio/ngs2_params.h"

namespace ngs2_bench {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t Rack(uint64_t system, uint32_t id, uint32_t voices) {
    Ngs2RackOption option{};
    option.max_voices = voices;
    uint64_t rack = 0;
    ngs2::rack_create(system, id, &option, nullptr, &rack);
    return rack;
}

uint64_t Voice(uint64_t rack, uint32_t index) {
    uint64_t voice = 0;
    ngs2::rack_get_voice_handle(rack, index, &voice);
    return voice;
}

} // namespace

KQ_BENCH_MAIN(ngs2_bench) {
    constexpr uint32_t kVoices = 128;
    constexpr uint32_t kGrain = 256;
    constexpr uint32_t kRate = 48000;
    uint64_t system = 0;
    ngs2::system_create(nullptr, nullptr, &system);
    const uint64_t samplers = Rack(system, kNgs2RackSampler, kVoices);
    const uint64_t submix = Voice(Rack(system, kNgs2RackSubmixer, 1), 0);
    const uint64_t master = Voice(Rack(system, kNgs2RackMastering, 1), 0);
    // This patch completes the path from sampler through submixer to mastering voice. The samplers
    // are connected to the submixer in the loop below.
    Ngs2ControlOne(submix, kNgs2ParamPatch, Ngs2PatchBody{0, 0, master});

    std::vector<int16_t> pcm(48000 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // The samples run from -1000 to 999. The subtraction is unsigned and wraps below 1000, and
        // narrowing to 16 bits gives the negative value back, so i = 0 yields -1000.
        pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    }
    std::vector<uint8_t> vag(32 * 2000);
    for (size_t i = 0; i < vag.size(); i += 16) {
        // The high nibble is the predictor row, 0 to 4 in turn, and the low nibble the shift, so
        // unit 7 starts with 0x26. Byte 1 is left at zero, a flag that does not silence the unit.
        vag[i] = static_cast<uint8_t>(((i / 16) % 5) << 4 | 6);
        for (size_t k = 2; k < 16; ++k) {
            vag[i + k] = static_cast<uint8_t>(i * 7 + k);
        }
    }
    // The repeat count 0xFFFFFFFF loops the block endlessly, so each voice still has data in the
    // last of the timed renders.
    const Ngs2WaveformBlock pcm_block{0, static_cast<uint32_t>(pcm.size() * 2), 0xFFFFFFFF, 0, 0, 0, 1};
    const Ngs2WaveformBlock vag_block{0, static_cast<uint32_t>(vag.size()), 0xFFFFFFFF, 0, 0, 0, 2};
    for (uint32_t i = 0; i < kVoices; ++i) {
        const uint64_t v = Voice(samplers, i);
        const bool hevag = i % 2 == 1;
        Ngs2ControlOne(v, kNgs2ParamPatch, Ngs2PatchBody{0, 0, submix});
        // With 1/128 per voice the sum of all 128 stays within full scale.
        Ngs2ControlOne(v, kNgs2ParamPortVolume, std::pair<uint32_t, float>{0, 1.0f / kVoices});
        Ngs2ControlOne(v, kNgs2ParamSamplerSetup,
                Ngs2WaveformFormat{hevag ? kNgs2WaveVag : kNgs2WavePcmI16L, 2, i % 3 == 0 ? 44100u : 48000u, 0, 0, 0});
        const Ngs2WaveformBlock& block = hevag ? vag_block : pcm_block;
        const void* data = hevag ? static_cast<const void*>(vag.data()) : pcm.data();
        Ngs2ControlOne(v, kNgs2ParamSamplerBlocks, Ngs2BlocksBody{reinterpret_cast<uint64_t>(data), 0, 1, reinterpret_cast<uint64_t>(&block)});
        // The pitches run from 0.75 to 1.45 in eight steps, which puts the resampler to work on
        // the voices.
        Ngs2ControlOne(v, kNgs2ParamSamplerPitch, 0.75f + static_cast<float>(i % 8) * 0.1f);
        Ngs2ControlOne(v, kNgs2ParamEvent, uint32_t{0});
    }

    std::vector<float> out(kGrain * 2);
    const Ngs2RenderBufferInfo info{out.data(), out.size() * sizeof(float), kNgs2WavePcmF32L, 2};
    // The first render prints a line for its buffer, so it runs once before the clock starts.
    ngs2::system_render(system, &info, 1);
    double best = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        constexpr int kRounds = 400;
        const auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            ngs2::system_render(system, &info, 1);
        }
        // Each turn gives the mean of 400 renders, and the smallest of the five means is kept
        // because a disturbance from the system can only lengthen a turn.
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds);
    }
    // 256 frames at 48000 Hz last 5333.3 microseconds, the time a render has before the next grain
    // is due.
    const double grain_us = 1e6 * kGrain / kRate;
    std::printf("%-44s %9.1f us  grain %7.1f us  ratio %6.4f\n", "ngs2 render, 128 voices, 256 frames", best, grain_us,
                best / grain_us);
    return 0;
}

} // namespace ngs2_bench
