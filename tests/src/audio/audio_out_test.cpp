// Audio output: ports, argument checks, conversion and downmix (read back from the port dumps and
// from SDL's disk driver), and the pacing clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "audio_test_util.h"
#include "eventually.h"
#include "runtime_nid.h"

namespace audio_out_test {

// The tests call the runtime's audio functions directly and judge them by return values, the
// figures from runtime_audio_pacing, the port dumps and the file that SDL's disk driver writes.
// Those that play sound hold an AudioEnv, open ports with Open, feed them interleaved samples and
// read back what arrived. With the "none" backend a port has no stream and is paced by the clock
// alone, while the dummy and disk drivers take the sound through SDL. Ports are state shared by
// the whole process, so the order of opens, outputs and closes within a test matters to the port
// numbers and deadlines it expects.
constexpr int32_t kType0 = 0;
// These are the format numbers passed to audio_open. The tests expect the last two channel pairs
// of kF32_8 to be exchanged on the way out, and kF32_8Std to keep its order.
constexpr uint32_t kS16Stereo = 1, kF32Mono = 3, kS16_8 = 2, kF32_8 = 5, kF32_8Std = 7;

// Nanoseconds on the monotonic clock, which setting the system time does not move. Deadlines are
// compared with it directly, and last output times after dividing by 1000, as those are in
// microseconds.
uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns a positive handle or a negative error code, which is why callers can check for success
// with "greater than 0".
int32_t Open(int32_t type, uint32_t format, uint32_t frames = 256) {
    return audio_open(0, type, 0, frames, 48000, format);
}

TEST(AudioOut, EveryExportIsBoundByName) {
    for (const char* name : {"sceAudioOutInit", "sceAudioOutOpen", "sceAudioOutClose", "sceAudioOutOutput",
                             "sceAudioOutOutputs", "sceAudioOutSetVolume", "sceAudioOutGetPortState",
                             "sceAudioOutGetLastOutputTime"}) {
        // The lookup goes by an identifier computed from the name, and zero means that nothing is
        // bound to it.
        EXPECT_NE(runtime_audio_resolve(kq::Nid(name).data()), 0u) << name;
    }
}

TEST(AudioOut, OpenChecksArgumentsAndFillsEachTypesRange) {
    // Tests in the same process may have left the audio initialised, and the first Open below has
    // to meet it uninitialised.
    runtime_audio_reset_for_test();
    setenv("KQ_AUDIO", "none", 1);
    EXPECT_EQ(Open(kType0, kS16Stereo), kAudioOutErrorNotInit);
    AudioEnv env({{"KQ_AUDIO", "none"}});
    EXPECT_EQ(audio_init(), kAudioOutErrorAlreadyInit);
    struct Case {
        int32_t type;
        uint32_t length, rate, param;
        int32_t expected;
    };
    // A handle is 0x20000000 with the type in bits 16 to 23 and the port number below: 0x207F0017
    // is type 127, port 23. Parameter 0x107 opens where 8 fails, so a bit above the format number
    // does not reject it. The ports opened here stay open, and the check for a full type 1 that
    // follows relies on it.
    const Case cases[] = {
        {0, 255, 48000, 1, kAudioOutErrorInvalidSize},     {0, 2304, 48000, 1, kAudioOutErrorInvalidSize},
        {0, 0, 48000, 1, kAudioOutErrorInvalidSize},       {0, 256, 44100, 1, kAudioOutErrorInvalidSampleFreq},
        {0, 256, 48000, 8, kAudioOutErrorInvalidFormat},   {5, 256, 48000, 1, kAudioOutErrorInvalidPortType},
        {1, 2048, 48000, 0x107, 0x20010008},               {4, 512, 48000, 0, 0x20040011},
        {127, 256, 48000, 4, 0x207F0017},                  {126, 256, 48000, 4, 0x207E0015},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio_open(0, c.type, 0, c.length, c.rate, c.param), c.expected)
            << "type " << c.type << " length " << c.length << " rate " << c.rate << " param " << c.param;
    }
    EXPECT_EQ(Open(1, kS16Stereo), kAudioOutErrorPortFull); // type 1 has one port
    // Type 0 owns numbers 0 to 7. All eight are still free here, which also shows that the refused
    // type 0 rows of the table took no port.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Open(kType0, kS16Stereo), 0x20000000 | i);
    }
    EXPECT_EQ(Open(kType0, kS16Stereo), kAudioOutErrorPortFull);
    EXPECT_EQ(audio_close(0x20000003), 0);
    EXPECT_EQ(audio_close(0x20000003), kAudioOutErrorNotOpened);
    EXPECT_EQ(Open(kType0, kS16Stereo), 0x20000003); // the lowest free number again
    // These handles are malformed, unlike the closed port above: a wrong top byte, port number 25,
    // and stray bits give the invalid-port error, while a well-formed handle of a free port gives
    // not-opened.
    for (int32_t bad : {0x10000000, 0x20000019, 0x21000000, 0}) {
        EXPECT_EQ(audio_close(bad), kAudioOutErrorInvalidPort) << std::hex << bad;
    }
}

TEST(AudioOut, PortStateVolumeAndLastOutputTime) {
    AudioEnv env({{"KQ_AUDIO", "none"}});
    struct Case {
        int32_t type;
        uint32_t format;
        uint16_t output;
        uint8_t channel;
        int16_t volume;
    };
    // The reported channel count is not the format's: eight channels on type 0 report 2, and
    // stereo on types 2 and 4 reports 1. Type 4 is also the one here that reports a volume, 127.
    const Case cases[] = {
        {0, kS16Stereo, 1, 2, 0}, {0, kF32Mono, 1, 1, 0}, {0, kF32_8, 1, 2, 0},
        {2, kS16Stereo, 0x40, 1, 0}, {3, kF32Mono, 0x40, 1, 0}, {4, kS16Stereo, 4, 1, 127},
    };
    for (const Case& c : cases) {
        const int32_t h = Open(c.type, c.format);
        ASSERT_GT(h, 0);
        AudioOutPortState s;
        // The pattern makes a field that the call leaves unwritten fail the checks, since several
        // of the expected values are zero.
        std::memset(&s, 0xAB, sizeof(s));
        ASSERT_EQ(audio_state(h, &s), 0);
        EXPECT_EQ(s.output, c.output) << c.type;
        EXPECT_EQ(s.channel, c.channel) << c.type;
        EXPECT_EQ(s.volume, c.volume) << c.type;
        EXPECT_EQ(s.flag, 0u);
        EXPECT_EQ(audio_close(h), 0);
    }
    const int32_t h = Open(kType0, kS16Stereo);
    AudioOutPortState s;
    // Starting at 1 proves that the zero expected before the first output was written by the call.
    uint64_t t = 1;
    const int32_t volumes[8] = {32768, 40000};
    EXPECT_EQ(audio_state(h, nullptr), kAudioOutErrorInvalidPointer);
    EXPECT_EQ(audio_state(0x20000005, &s), kAudioOutErrorNotOpened);
    EXPECT_EQ(audio_volume(h, 3, nullptr), kAudioOutErrorInvalidPointer);
    EXPECT_EQ(audio_volume(0x30000000, 3, volumes), kAudioOutErrorInvalidPort);
    EXPECT_EQ(audio_last_time(h, nullptr), kAudioOutErrorInvalidPointer);
    EXPECT_EQ(audio_last_time(0x20000007, &t), kAudioOutErrorNotOpened);
    ASSERT_EQ(audio_last_time(h, &t), 0);
    EXPECT_EQ(t, 0u);
    const uint64_t before = Now() / 1000;
    EXPECT_EQ(audio_output(h, nullptr), 0); // nothing played, the time still moves
    ASSERT_EQ(audio_last_time(h, &t), 0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, Now() / 1000);
}

// Builds a stereo or 8-channel test buffer: frame f, channel c.
template <typename T>
std::vector<T> Buffer(int channels, int frames, T (*value)(int f, int c)) {
    // Samples are interleaved: with 8 channels, frame 2, channel 3 is at 2 * 8 + 3 = 19. The value
    // callback is a plain function pointer, so lambdas passed in must capture nothing, and T has
    // to be named at the call because it cannot be deduced from a lambda.
    std::vector<T> b(static_cast<size_t>(channels * frames));
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            b[static_cast<size_t>(f * channels + c)] = value(f, c);
        }
    }
    return b;
}

TEST(AudioOut, VolumesGainAndTheEightChannelOrderReachTheDump) {
    const std::string dump = AudioTempPath("dump");
    AudioEnv env({{"KQ_AUDIO", "none"}, {"KQ_AUDIO_DUMP", dump}});
    // Volume: channel 0 is set before the bad value stops the call; channel 1 keeps unity.
    const int32_t s16 = Open(kType0, kS16Stereo);
    const int32_t volumes[8] = {16384, 40000};
    EXPECT_EQ(audio_volume(s16, 0x3, volumes), kAudioOutErrorInvalidVolume);
    // Channel 1 holds a different value in each frame, so a lost or shifted frame would show
    // there, while the constant in channel 0 isolates the effect of the volume.
    const auto in16 = Buffer<int16_t>(2, 256, [](int f, int c) { return static_cast<int16_t>(c == 0 ? 1001 : -f); });
    EXPECT_EQ(audio_output(s16, in16.data()), 512);
    const int32_t f32 = Open(kType0, kF32_8);
    // Every value is a multiple of 1/1024 between about -0.25 and 0.875, so it is exact in a float
    // and never clamped. That is what allows the equality checks on the dumps.
    const auto in8 = Buffer<float>(8, 256, [](int f, int c) { return 0.125f * static_cast<float>(c) - f / 1024.0f; });
    EXPECT_EQ(audio_output(f32, in8.data()), 8 * 256);
    const int32_t std8 = Open(kType0, kF32_8Std);
    EXPECT_EQ(audio_output(std8, in8.data()), 8 * 256);
    for (int32_t h : {s16, f32, std8}) {
        EXPECT_EQ(audio_close(h), 0);
    }
    const auto out16 = ReadSamples<int16_t>(dump + ".port0.2ch.s16");
    ASSERT_EQ(out16.size(), in16.size());
    for (int f = 0; f < 256; ++f) {
        EXPECT_EQ(out16[static_cast<size_t>(2 * f)], 500) << f; // 1001 / 2, toward zero
        EXPECT_EQ(out16[static_cast<size_t>(2 * f + 1)], -f) << f;
    }
    // kSwap[c] is the position in the dump of guest channel c: channel 4 lands at 6 and channel 6
    // at 4. The exchange is its own inverse, so the same table serves in both directions.
    constexpr int kSwap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    const auto guest = ReadSamples<float>(dump + ".port1.8ch.f32");
    const auto standard = ReadSamples<float>(dump + ".port2.8ch.f32");
    ASSERT_EQ(guest.size(), in8.size());
    ASSERT_EQ(standard.size(), in8.size());
    for (size_t f = 0; f < 256; ++f) {
        for (size_t c = 0; c < 8; ++c) {
            EXPECT_EQ(guest[f * 8 + static_cast<size_t>(kSwap[c])], in8[f * 8 + c]);
            EXPECT_EQ(standard[f * 8 + c], in8[f * 8 + c]);
        }
    }
    for (const char* name : {".port0.2ch.s16", ".port1.8ch.f32", ".port2.8ch.f32"}) {
        std::remove((dump + name).c_str());
    }
}

TEST(AudioOut, PadSpeakerOffAndAnUnopenableDumpAreSilent) {
    const std::string dump = AudioTempPath("pad");
    AudioEnv env({{"KQ_AUDIO", "none"}, {"KQ_AUDIO_DUMP", dump}, {"KQ_PAD_SPEAKER", "0"}});
    EXPECT_EQ(audio_init(), kAudioOutErrorAlreadyInit); // still reads KQ_PAD_SPEAKER
    const int32_t pad = Open(4, kS16Stereo);
    // A constant far from zero, so the silence found in the dump must come from the switched-off
    // speaker and not from the input.
    const auto in = Buffer<int16_t>(2, 256, [](int, int) { return static_cast<int16_t>(12345); });
    EXPECT_EQ(audio_output(pad, in.data()), 512);
    EXPECT_EQ(audio_close(pad), 0);
    // Type 4 has port number 17, the 0x11 at the end of its handle. The dump has full length, so a
    // muted port still writes its frames, as zeros.
    const auto out = ReadSamples<int16_t>(dump + ".port17.2ch.s16");
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
    std::remove((dump + ".port17.2ch.s16").c_str());

    AudioEnv missing({{"KQ_AUDIO", "none"}, {"KQ_AUDIO_DUMP", "/nonexistent-dir/x"}});
    const int32_t h = Open(kType0, kS16Stereo);
    EXPECT_EQ(audio_output(h, in.data()), 512);
}

// The downmix of each guest channel alone to device counts 1..7, from the system's fold table.
TEST(AudioOut, DownmixForEveryDeviceCount) {
    constexpr float k = 0.70710677f;
    // Rows: device count; columns: guest channel L R C LFE SL SR BL BR; each entry the weights of
    // the device channels it reaches (device channel index, weight).
    struct Weight {
        int device;
        float w;
    };
    // The empty first row lets the device count index the table directly. For example fold[2][2],
    // the centre on a stereo device, sends k to both sides, so an input of 0.5 is expected as
    // about 0.354 in each.
    const std::vector<std::vector<std::vector<Weight>>> fold = {
        {},
        {{{0, 0.5f}}, {{0, 0.5f}}, {{0, 0.5f * 1.4142135f}}, {{0, 0.5f}}, {{0, 0.5f * k}}, {{0, 0.5f * k}},
         {{0, 0.5f * k}}, {{0, 0.5f * k}}},
        {{{0, 1}}, {{1, 1}}, {{0, k}, {1, k}}, {{0, 0.5f}, {1, 0.5f}}, {{0, k}}, {{1, k}}, {{0, k}}, {{1, k}}},
        {{{0, 1}}, {{1, 1}}, {{0, k}, {1, k}}, {{2, 1}}, {{0, k}}, {{1, k}}, {{0, k}}, {{1, k}}},
        {{{0, 1}}, {{1, 1}}, {{0, k}, {1, k}}, {{0, 0.5f}, {1, 0.5f}}, {{0, k}}, {{1, k}}, {{2, 1}}, {{3, 1}}},
        {{{0, 1}}, {{1, 1}}, {{0, k}, {1, k}}, {{2, 1}}, {{0, k}}, {{1, k}}, {{3, 1}}, {{4, 1}}},
        {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, k}}, {{5, k}}, {{4, 1}}, {{5, 1}}},
        {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{5, 1}}, {{6, 1}}, {{4, k}}, {{4, k}}},
    };
    for (int n = 1; n <= 7; ++n) {
        // The conversion is given as guest channels, device channels, whether samples are float,
        // and whether they are in standard order; the 16-bit case below flips the last two.
        const AudioConversion conv{8, n, true, false};
        const int32_t unity[8] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};
        for (int src = 0; src < 8; ++src) {
            float in[8] = {};
            // At half scale and with no weight above 1, nothing reaches the clamp, so the weights
            // themselves are compared.
            in[src] = 0.5f;
            float out[8] = {};
            audio_convert(conv, in, 1, unity, 1.0f, out);
            float expected[8] = {};
            for (const Weight& w : fold[static_cast<size_t>(n)][static_cast<size_t>(src)]) {
                expected[w.device] += 0.5f * w.w;
            }
            for (int d = 0; d < n; ++d) {
                EXPECT_NEAR(out[d], expected[d], 1e-6f) << n << " device channels, guest channel " << src;
            }
            // The standard-order source is the same sound with its last four channels exchanged.
            const AudioConversion std_conv{8, n, false, true};
            int16_t in16[8] = {};
            constexpr int kSwap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
            // 16384 / 32768 is the same 0.5 as the float input, put at the standard position of
            // the same speaker, so one set of expected values serves both sources.
            in16[kSwap[src]] = 16384;
            int16_t out16[8] = {};
            audio_convert(std_conv, in16, 1, unity, 1.0f, out16);
            for (int d = 0; d < n; ++d) {
                // The float mix is clamped, scaled by 32767 and cut toward zero: the centre on a
                // stereo device gives 0.35355 * 32767 = 11584.9, stored as 11584.
                EXPECT_EQ(out16[d], static_cast<int16_t>(std::clamp(expected[d], -1.0f, 1.0f) * 32767.0f))
                    << n << " device channels, standard channel " << kSwap[src];
            }
        }
    }
    // Clamped to the device's range, and scaled by volume and gain first.
    const AudioConversion stereo{8, 2, true, false};
    // Half volume and gain 4 double the mix. Left is 2 * (0.9 + 0.2k + 0.9k), about 3.36, and is
    // held at 1; right gets the centre alone, 2 * 0.2k = 0.4k, about 0.283.
    const float loud[8] = {0.9f, 0, 0.2f, 0, 0.9f, 0, 0, 0};
    const int32_t half[8] = {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384};
    float out[2];
    audio_convert(stereo, loud, 1, half, 4.0f, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], 0.4f * k, 1e-6f);
}

TEST(AudioOut, ADeviceWithFewerChannelsGetsTheDownmixThroughTheSeam) {
    const std::string dump = AudioTempPath("seam");
    // The first number of the second argument sets the device's channel count, here 2, which the
    // pacing check below confirms.
    AudioEnv env({{"SDL_AUDIODRIVER", "dummy"}, {"KQ_AUDIO_DUMP", dump}}, {2, -1});
    const int32_t h = Open(kType0, kF32_8);
    AudioPacing pacing{};
    ASSERT_TRUE(runtime_audio_pacing(h, &pacing));
    EXPECT_EQ(pacing.out_channels, 2);
    EXPECT_TRUE(pacing.has_stream);
    const auto in = Buffer<float>(8, 256, [](int, int c) { return c == 4 ? 1.0f : 0.0f; }); // SL only
    EXPECT_EQ(audio_output(h, in.data()), 8 * 256);
    EXPECT_EQ(audio_close(h), 0);
    const auto out = ReadSamples<float>(dump + ".port0.2ch.f32");
    // 256 frames at the device's two channels: the dump holds the sound after the downmix, whereas
    // audio_output counted the guest's 8 * 256 samples.
    ASSERT_EQ(out.size(), 512u);
    EXPECT_FLOAT_EQ(out[0], 0.70710677f);
    EXPECT_EQ(out[1], 0.0f);
    std::remove((dump + ".port0.2ch.f32").c_str());
}

TEST(AudioOut, TimerSinkPacesAtTheRealTimeRateAndCountsBuffers) {
    AudioEnv env({{"KQ_AUDIO", "none"}});
    // Capture has to begin before Open, because the backend and port lines are printed while the
    // port opens.
    testing::internal::CaptureStdout();
    const int32_t h = Open(kType0, kS16Stereo);
    const std::vector<int16_t> buffer(512, 0);
    // Integer division gives 5,333,333 ns. The runtime's period is compared for equality at the
    // end, so the rounding here has to match it.
    const uint64_t period = 256 * 1'000'000'000ull / 48000;
    // The first buffer starts the clock: N buffers after it never return before N periods.
    constexpr int kBuffers = 24;
    const uint64_t start = Now();
    for (int i = 0; i <= kBuffers; ++i) {
        ASSERT_EQ(audio_output(h, buffer.data()), 512);
    }
    // Only a lower bound is checked, since a busy machine may return late. The loop outputs 25
    // buffers, of which 24 wait, about 128 ms, and the report counts all 25.
    EXPECT_GE(Now() - start, kBuffers * period);
    runtime_audio_report();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: audio backend timer (silent)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: audio port 0 opened (type 0, 2 ch -> 2 ch, s16, 256 frames, queue 6 buffers = 32.0 ms)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Runtime: audio ports opened=1, buffers output=25\n"), std::string::npos) << out;
    AudioPacing pacing{};
    ASSERT_TRUE(runtime_audio_pacing(h, &pacing));
    EXPECT_FALSE(pacing.has_stream);
    EXPECT_EQ(pacing.period_ns, period);
}

TEST(AudioOut, AStalledCallerIsNotMadeToCatchUp) {
    AudioEnv env({{"KQ_AUDIO", "none"}});
    const int32_t h = Open(kType0, kS16Stereo);
    const std::vector<int16_t> buffer(512, 0);
    AudioPacing pacing{};
    // A few outputs first, so the port has a running deadline for the pause to miss.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(audio_output(h, buffer.data()), 512);
    }
    ASSERT_TRUE(runtime_audio_pacing(h, &pacing));
    const uint64_t old_deadline = pacing.next_deadline_ns;
    // 100 ms is nearly 19 periods, well beyond the eight that the last check of this test uses as
    // its margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t before = Now();
    ASSERT_EQ(audio_output(h, buffer.data()), 512);
    const uint64_t after = Now();
    ASSERT_TRUE(runtime_audio_pacing(h, &pacing));
    // The clock restarted at the call (not one period after the old deadline), so nothing was slept.
    EXPECT_GE(pacing.next_deadline_ns, before + pacing.period_ns);
    EXPECT_LE(pacing.next_deadline_ns, after + pacing.period_ns);
    EXPECT_GT(pacing.next_deadline_ns, old_deadline + 8 * pacing.period_ns);
}

TEST(AudioOut, OutputsPacesOnlyTheFirstPortAndStopsAtTheFirstError) {
    AudioEnv env({{"KQ_AUDIO", "none"}});
    const int32_t a = Open(kType0, kS16Stereo);
    const int32_t b = Open(kType0, kF32Mono);
    const std::vector<int16_t> stereo(512, 0);
    const std::vector<float> mono(256, 0.0f);
    const AudioOutOutputParam both[2] = {{a, 0, stereo.data()}, {b, 0, mono.data()}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(audio_outputs(both, 2), 256); // the last entry's result
    }
    AudioPacing pa{}, pb{};
    ASSERT_TRUE(runtime_audio_pacing(a, &pa));
    ASSERT_TRUE(runtime_audio_pacing(b, &pb));
    EXPECT_NE(pa.next_deadline_ns, 0u);
    EXPECT_EQ(pb.next_deadline_ns, 0u); // never paced
    EXPECT_EQ(audio_outputs(nullptr, 1), kAudioOutErrorInvalidPointer);
    EXPECT_EQ(audio_outputs(both, 0), kAudioOutErrorPortFull);
    // The array has two entries, so a count of 26 must be refused before the entries are read.
    EXPECT_EQ(audio_outputs(both, 26), kAudioOutErrorPortFull);
    // The middle handle is well formed but names a port that is not open, so the error comes after
    // one good entry and before another.
    const AudioOutOutputParam bad[3] = {{a, 0, stereo.data()}, {0x20000006, 0, mono.data()}, {b, 0, mono.data()}};
    EXPECT_EQ(audio_outputs(bad, 3), kAudioOutErrorNotOpened);
    uint64_t tb = 0;
    // The time of port b is noted after one failing call and compared after a second. Had b been
    // output, its time would have reached the reading taken in between.
    ASSERT_EQ(audio_last_time(b, &tb), 0);
    const uint64_t before = Now() / 1000;
    EXPECT_EQ(audio_outputs(bad, 3), kAudioOutErrorNotOpened);
    uint64_t tb2 = 0;
    ASSERT_EQ(audio_last_time(b, &tb2), 0);
    EXPECT_LT(tb2, before); // the entry after the error was not output
    EXPECT_EQ(tb2, tb);
}

TEST(AudioOut, AQueueKeptHighOrLowMovesTheDeadlinesByAThirtySecondOfAPeriod) {
    // 256-frame stereo s16: 1024 bytes a buffer, a queue of 6 buffers.
    struct Case {
        int64_t queued;
        int sign;
    };
    // Against the target of 6 * 1024 bytes, nine buffers count as high, three as low and seven as
    // close enough for no correction. A full queue lengthens the wait so it can drain, and a short
    // one shortens it.
    const Case cases[] = {{9 * 1024, +1}, {3 * 1024, -1}, {7 * 1024, 0}};
    for (const Case& c : cases) {
        // The second number fixes the queue length in bytes that the pacing sees, so the
        // correction does not depend on how fast the dummy device drains.
        AudioEnv env({{"SDL_AUDIODRIVER", "dummy"}}, {0, c.queued});
        const int32_t h = Open(kType0, kS16Stereo);
        const std::vector<int16_t> buffer(512, 0);
        AudioPacing p{};
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(audio_output(h, buffer.data()), 512);
        }
        ASSERT_TRUE(runtime_audio_pacing(h, &p));
        ASSERT_TRUE(p.has_stream);
        // A 32nd of 5,333,333 ns is 166,666 ns. The cast comes before the multiplication because a
        // negative sign times an unsigned value would wrap.
        EXPECT_EQ(p.adjust_ns, c.sign * static_cast<int64_t>(p.period_ns / 32)) << c.queued;
        const uint64_t d32 = p.next_deadline_ns;
        ASSERT_EQ(audio_output(h, buffer.data()), 512);
        ASSERT_TRUE(runtime_audio_pacing(h, &p));
        // Unless the scheduler held the caller past eight periods, one period plus the correction.
        if (p.next_deadline_ns - d32 < 8 * p.period_ns) {
            EXPECT_EQ(static_cast<int64_t>(p.next_deadline_ns - d32), static_cast<int64_t>(p.period_ns) + p.adjust_ns);
        }
    }
}

TEST(AudioOut, APadSpeakerPortWithoutAControllerPlaysOnTheDefaultDevice) {
    AudioEnv env({{"SDL_AUDIODRIVER", "dummy"}});
    testing::internal::CaptureStdout();
    const int32_t h = Open(4, kS16Stereo);
    // The capture is ended before the first assertion, since a failed ASSERT returns at once and
    // would leave standard output captured.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GT(h, 0);
    EXPECT_NE(out.find("Runtime: audio backend dummy\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DualSense/DualShock playback endpoint found among"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: controller speaker port will use the system default playback device\n"),
              std::string::npos)
        << out;
    AudioPacing p{};
    ASSERT_TRUE(runtime_audio_pacing(h, &p));
    EXPECT_TRUE(p.has_stream);
}

// SDL's disk driver writes what reaches the device to a file: float samples of the device's
// channel count, behind some leading silence.
struct DiskRun {
    std::string file;
    std::vector<float> samples;
};

// Exact zeros count as silence, so a test that waits for all of its samples must send none that
// are zero.
size_t Sounding(const std::vector<float>& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](float v) { return v != 0.0f; }));
}

// Waits until the device's thread has written `sound` non-silent samples to the file, then closes
// the device so the file is complete.
std::vector<float> DrainAndRead(const std::string& file, std::initializer_list<int32_t> handles, size_t sound) {
    // 32768 zero bytes cover a buffer of any port opened by the callers, the largest being 256
    // frames of eight floats, 8192 bytes. Zero bytes are silence in both 16-bit and float formats,
    // so one array serves every handle.
    const std::vector<int16_t> silence(2048 * 8, 0);
    for (int i = 0; i < 12; ++i) { // push the sound out of the ports' queues
        for (int32_t h : handles) {
            audio_output(h, silence.data());
        }
    }
    // The file grows on the device's own thread, so it is read again until enough has arrived. A
    // timeout is recorded without returning, and the reset and the removal of the file still
    // happen.
    EXPECT_TRUE(Eventually([&] { return Sounding(ReadSamples<float>(file)) >= sound; }))
        << "the device wrote " << Sounding(ReadSamples<float>(file)) << " of " << sound << " sounding samples";
    runtime_audio_reset_for_test();
    auto samples = ReadSamples<float>(file);
    std::remove(file.c_str());
    return samples;
}

// Returns the size when all is silent, so the callers' length checks then fail before any sample
// is indexed.
size_t FirstSound(const std::vector<float>& s) {
    return static_cast<size_t>(std::find_if(s.begin(), s.end(), [](float v) { return v != 0.0f; }) - s.begin());
}

TEST(AudioOutDisk, StereoAtUnityAndGainClippingReachTheDevice) {
    struct Case {
        const char* gain;
        int16_t in;
        float expected; // what the device receives, as a float sample
    };
    // Gain 4 takes 32767 past the top, where it is held at 32767, and -30000 to -120000, held at
    // -32768. The limits are not symmetric, so the device sees just under 1 on one side and
    // exactly -1 on the other.
    const Case cases[] = {
        {"1", 1234, 1234 / 32768.0f},
        {"4", 32767, 32767 / 32768.0f},
        {"4", -30000, -1.0f},
    };
    for (const Case& c : cases) {
        const std::string file = AudioTempPath("disk");
        AudioEnv env({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}, {"KQ_AUDIO_GAIN", c.gain}},
                     {2, -1});
        const int32_t h = Open(kType0, kS16Stereo);
        // Frame f carries (c.in, f + 1) so the order of frames and channels is visible.
        std::vector<int16_t> in(512);
        for (int f = 0; f < 256; ++f) {
            in[static_cast<size_t>(2 * f)] = c.in;
            // Counting from 1 avoids a zero sample, which the wait for 512 sounding samples would
            // never see. Even at gain 4 the highest value is 1024, so this channel is never
            // clipped.
            in[static_cast<size_t>(2 * f + 1)] = static_cast<int16_t>(f + 1);
        }
        ASSERT_EQ(audio_output(h, in.data()), 512);
        const auto s = DrainAndRead(file, {h}, in.size());
        const size_t first = FirstSound(s);
        // The leading silence must be whole frames, otherwise every sample after it would be read
        // as the wrong channel.
        ASSERT_EQ(first % 2, 0u);
        ASSERT_GE(s.size(), first + 512) << "gain " << c.gain;
        const float gain = std::strtof(c.gain, nullptr);
        for (int f = 0; f < 256; ++f) {
            EXPECT_EQ(s[first + static_cast<size_t>(2 * f)], c.expected) << "gain " << c.gain << " frame " << f;
            EXPECT_EQ(s[first + static_cast<size_t>(2 * f + 1)], static_cast<float>(f + 1) * gain / 32768.0f)
                << "gain " << c.gain << " frame " << f;
        }
    }
}

TEST(AudioOutDisk, EightGuestChannelsArriveInTheHostOrder) {
    const std::string file = AudioTempPath("disk8");
    AudioEnv env({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}}, {8, -1});
    const int32_t h = Open(kType0, kF32_8);
    // Channels are 512/8192 apart and frames add at most 255/8192, so each of the 2048 samples has
    // its own value. None is zero, and all are exact in a float, so any misplaced sample fails the
    // comparison.
    const auto in = Buffer<float>(8, 256, [](int f, int c) { return 0.0625f * static_cast<float>(c + 1) + f / 8192.0f; });
    ASSERT_EQ(audio_output(h, in.data()), 8 * 256);
    const auto s = DrainAndRead(file, {h}, in.size());
    const size_t first = FirstSound(s);
    ASSERT_EQ(first % 8, 0u);
    ASSERT_GE(s.size(), first + in.size());
    constexpr int kSwap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (size_t f = 0; f < 256; ++f) {
        for (size_t c = 0; c < 8; ++c) {
            EXPECT_EQ(s[first + f * 8 + static_cast<size_t>(kSwap[c])], in[f * 8 + c]) << f << " " << c;
        }
    }
}

TEST(AudioOutDisk, TwoPortsAreSummed) {
    // The ports queue independently, so their sounds overlap only where the mix met both; a round
    // that the scheduler kept apart is played again.
    bool summed = false;
    for (int round = 0; round < 3 && !summed; ++round) {
        const std::string file = AudioTempPath("disk2");
        AudioEnv env({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}}, {2, -1});
        const int32_t a = Open(kType0, kS16Stereo);
        const int32_t b = Open(kType0, kS16Stereo);
        const std::vector<int16_t> one(512, 1000), two(512, 2000);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(audio_output(a, one.data()), 512);
            ASSERT_EQ(audio_output(b, two.data()), 512);
        }
        // Fully overlapped, both ports together make 20 * 512 sounding samples; played apart they
        // make twice that. The smaller number is the one certain to arrive.
        const auto s = DrainAndRead(file, {a, b}, 20 * one.size());
        size_t sums = 0;
        for (float v : s) {
            // Silence, either port alone, or their exact sum: any other value would mean that the
            // mix had scaled or mangled a sample.
            EXPECT_TRUE(v == 0.0f || v == 1000 / 32768.0f || v == 2000 / 32768.0f || v == 3000 / 32768.0f) << v;
            sums += v == 3000 / 32768.0f ? 1 : 0;
        }
        // One whole stereo buffer's worth of summed samples is enough to call the round a success.
        summed = sums >= 2 * 256;
    }
    EXPECT_TRUE(summed);
}

// Different ports pace and convert on their own threads while the mix drains them.
TEST(AudioOutThreads, PortsPlayConcurrentlyWithVolumeChangesAndClose) {
    AudioEnv env({{"SDL_AUDIODRIVER", "dummy"}}, {2, -1});
    const int32_t a = Open(kType0, kS16_8);
    const int32_t b = Open(kType0, kF32Mono);
    std::atomic<int> done{0};
    auto play = [&](int32_t h, const void* data, int32_t expected) {
        for (int i = 0; i < 40; ++i) {
            // This must stay an EXPECT: a failed ASSERT would return from the lambda before done
            // is raised, and the main loop would wait for ever.
            EXPECT_EQ(audio_output(h, data), expected);
        }
        done.fetch_add(1);
    };
    const std::vector<int16_t> eight(8 * 256, 100);
    const std::vector<float> mono(256, 0.25f);
    std::thread ta(play, a, eight.data(), 8 * 256);
    std::thread tb(play, b, mono.data(), 256);
    const int32_t volumes[8] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    // Each player needs about 39 periods, some 208 ms, so the main thread has many chances to
    // change volumes on one port and read the state of the other while both are playing.
    while (done.load() < 2) {
        EXPECT_EQ(audio_volume(a, 0xFF, volumes), 0);
        AudioOutPortState s;
        EXPECT_EQ(audio_state(b, &s), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ta.join();
    tb.join();
    // Port a closes on another thread while b is still in use, and b must go on as if nothing had
    // happened. The join comes before the last check so that a is certain to be closed by then.
    std::thread closer([&] { EXPECT_EQ(audio_close(a), 0); });
    EXPECT_EQ(audio_output(b, mono.data()), 256);
    closer.join();
    EXPECT_EQ(audio_output(a, eight.data()), kAudioOutErrorNotOpened);
}

} // namespace audio_out_test
