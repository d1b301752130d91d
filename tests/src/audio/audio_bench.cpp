// Audio output: the 8-to-2 downmix of a 2048-frame float buffer against a plain copy of the same
// bytes (ratio), and how late paced outputs of the timer sink return against their deadlines, as
// a share of the 5.33 ms period.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_main.h"
#include "runtime_audio.h"

namespace audio_bench {

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double NsPerOp(F&& f, int rounds) {
    f();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

} // namespace

KQ_BENCH_MAIN(audio_bench) {
    constexpr int kFrames = 2048;
    std::vector<float> in(kFrames * 8), out(kFrames * 8);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    }
    const int32_t unity[8] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};
    const AudioConversion fold{8, 2, true, false};
    double fold_ns = 1e300, copy_ns = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        fold_ns = std::min(fold_ns, NsPerOp([&] { audio_convert(fold, in.data(), kFrames, unity, 1.0f, out.data()); }, 400));
        copy_ns = std::min(copy_ns, NsPerOp([&] {
            std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
            asm volatile("" : : "r"(out.data()) : "memory");
        }, 400));
    }
    const double mb = static_cast<double>(in.size() * sizeof(float)) / 1e6;
    std::printf("%-34s %9.0f ns (%7.1f MB/s)  copy %7.0f ns (%7.1f MB/s)  ratio %6.2f\n", "downmix 8->2, 2048 frames f32",
                fold_ns, mb / fold_ns * 1e9, copy_ns, mb / copy_ns * 1e9, fold_ns / copy_ns);

    setenv("KQ_AUDIO", "none", 1);
    audio_init();
    const int32_t port = audio_open(0, 0, 0, 256, 48000, 1);
    const std::vector<int16_t> buffer(512, 0);
    // Lateness of each return against the deadline the output waited for.
    constexpr int kBuffers = 400;
    std::vector<double> late;
    audio_output(port, buffer.data());
    for (int i = 0; i < kBuffers; ++i) {
        AudioPacing pacing{};
        runtime_audio_pacing(port, &pacing);
        audio_output(port, buffer.data());
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const double now = static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
        late.push_back((now - static_cast<double>(pacing.next_deadline_ns)) / 1e6);
    }
    const double period = 256.0 / 48.0;
    std::sort(late.begin(), late.end());
    const double p99 = late[late.size() * 99 / 100];
    std::printf("%-34s median %.3f ms, p99 %.3f ms late against the %.2f ms period (p99 ratio %.3f)\n",
                "pacing jitter, timer sink", late[late.size() / 2], p99, period, p99 / period);
    return 0;
}

} // namespace audio_bench
