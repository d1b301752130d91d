// The voice mixer driven as the game drives it: parameter chains built in memory, render calls,
// and the render buffers read back. HEVAG is checked against FFmpeg's PSX ADPCM decoder, ATRAC9
// voices run on a fake decoder behind the ATRAC9 interface.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "allocation_counts.h"
#include "atrac9.h"
#include "runtime_ngs2.h"
#include "runtime_nid.h"
#include "src/audio/ngs2_params.h"
#include "sanitizer.h"

namespace ngs2_test {

// ---- The fake ATRAC9 decoder: configuration {0xFE, channels, frame samples / 64, frames per
// superframe}; 8 bytes per frame and 4 bytes of padding after each superframe. Sample s of channel
// c of a frame whose first byte is m is m*100 + c*10 + s%10; a frame beginning with 0xEE fails.
constexpr int kFakeFrameBytes = 8;
constexpr int kFakePadding = 4;
struct FakeHandle {
    Atrac9CodecInfo info{};
    bool initialized = false;
};
// Counts handles from FakeGet not yet given to FakeRelease, so a test can see that destroying a
// rack gives its decoder back.
std::atomic<int> live_handles{0};
// The byte counts passed to FakeDecode, in call order. A test must reserve room first, since
// entries beyond the capacity are dropped.
std::vector<size_t> available_seen;

void* FakeGet() {
    live_handles.fetch_add(1);
    return new FakeHandle;
}
void FakeRelease(void* h) {
    live_handles.fetch_sub(1);
    delete static_cast<FakeHandle*>(h);
}
// Accepts a configuration whose first byte is 0xFE and whose other three are nonzero. For
// 0xFE020102 the bytes are FE 02 01 02: 2 channels, 64 samples per frame, 2 frames per superframe,
// and a superframe of 2 * 8 + 4 = 20 bytes.
int FakeInit(void* h, const uint8_t c[4]) {
    auto* f = static_cast<FakeHandle*>(h);
    f->initialized = c[0] == 0xFE && c[1] != 0 && c[2] != 0 && c[3] != 0;
    if (!f->initialized) {
        return 99;
    }
    f->info = {c[1], 0, 48000, c[3] * kFakeFrameBytes + kFakePadding, c[3], c[2] * 64, 16, {c[0], c[1], c[2], c[3]}};
    return 0;
}
int FakeInfo(void* h, Atrac9CodecInfo* info) {
    *info = static_cast<FakeHandle*>(h)->info;
    return 0;
}
// Records the available bytes before any check, so failing calls show up in available_seen too.
// The used count is written on success alone; a caller must not rely on it after an error.
int FakeDecode(void* h, const uint8_t* in, size_t available, int16_t* pcm, int* used) {
    const auto* f = static_cast<FakeHandle*>(h);
    // Pushing within the reserved capacity keeps the vector from growing, which matters because
    // one test counts the allocations made during renders.
    if (available_seen.size() < available_seen.capacity()) {
        available_seen.push_back(available);
    }
    if (!f->initialized || available < kFakeFrameBytes) {
        return 98;
    }
    if (in[0] == 0xEE) {
        return 55;
    }
    for (int s = 0; s < f->info.frameSamples; ++s) {
        for (int c = 0; c < f->info.channels; ++c) {
            // The output is interleaved. Marker 5, channel 1, sample 13 gives 5 * 100 + 10 + 3 =
            // 513, so a wrong frame, channel or position changes the value.
            pcm[s * f->info.channels + c] = static_cast<int16_t>(in[0] * 100 + c * 10 + s % 10);
        }
    }
    *used = kFakeFrameBytes;
    return 0;
}
// The fake keeps nothing from one frame to the next, so there is no state to clear.
void FakeReset(void*) {}
const Atrac9Api kFake = {FakeGet, FakeRelease, FakeInit, FakeInfo, FakeDecode, FakeReset};

// The value FakeDecode writes, scaled to the mixer's float range. Dividing by 32768 is exact in
// float, so tests can compare for equality.
float FakeSample(int m, int c, int s) {
    return static_cast<float>(m * 100 + c * 10 + s % 10) / 32768.0f;
}

// ---- Parameter chains as the game writes them: blocks back to back, each header pointing at the next.
class Chain {
public:
    // Appends one block and links the previous one to it. The body is copied byte for byte, so it
    // must be a plain struct or number laid out as the library reads it.
    template <typename Body>
    Chain& Add(uint32_t id, const Body& body) {
        // Header plus body, rounded up to a multiple of 8: a 4-byte event gives (8 + 4 + 7) / 8 *
        // 8 = 16. The rounding keeps the next header aligned.
        const size_t total = (8 + sizeof(Body) + 7) / 8 * 8;
        const size_t at = size_;
        Ngs2ParamHeader h{static_cast<uint16_t>(total), 0, id};
        std::memcpy(bytes_ + at, &h, sizeof(h));
        std::memcpy(bytes_ + at + 8, &body, sizeof(Body));
        if (size_ > 0) {
            // The link is the distance in bytes from the previous header, stored 2 bytes into it.
            // The newest block keeps the 0 it was written with, which ends the chain.
            const auto next = static_cast<int16_t>(at - last_);
            std::memcpy(bytes_ + last_ + 2, &next, 2);
        }
        last_ = at;
        size_ = at + total;
        return *this;
    }
    Chain& Event(uint32_t e) { return Add(kNgs2ParamEvent, e); }
    Chain& Volume(uint32_t port, float volume) { return Add(kNgs2ParamPortVolume, PortValue<float>{port, volume}); }
    Chain& PortMatrix(uint32_t port, int32_t m) { return Add(kNgs2ParamPortMatrix, PortValue<int32_t>{port, m}); }
    Chain& Patch(uint32_t port, uint64_t dest) { return Add(kNgs2ParamPatch, Ngs2PatchBody{port, 0, dest}); }
    // The block holds the address of the levels and not the levels, so the array must still be
    // alive when the chain is passed to the library.
    Chain& Levels(uint32_t index, uint32_t count, const float* levels) {
        return Add(kNgs2ParamMatrixLevels, LevelsBody{index, count, reinterpret_cast<uint64_t>(levels)});
    }
    Chain& Setup(uint32_t type, uint32_t channels, uint32_t rate = 0, uint32_t config = 0) {
        return Add(kNgs2ParamSamplerSetup, Ngs2WaveformFormat{type, channels, rate, config, 0, 0});
    }
    // Both the sample data and the block array go in by address. The sample data has to outlive
    // the renders that decode it, so tests keep it in locals that live beyond their last render.
    Chain& Blocks(const void* data, const std::vector<Ngs2WaveformBlock>& blocks) {
        return Add(kNgs2ParamSamplerBlocks, Ngs2BlocksBody{reinterpret_cast<uint64_t>(data), 0,
                                                       static_cast<uint32_t>(blocks.size()),
                                                       reinterpret_cast<uint64_t>(blocks.data())});
    }
    Chain& Pitch(float pitch) { return Add(kNgs2ParamSamplerPitch, pitch); }
    Chain& Output(uint32_t index) { return Add(kNgs2ParamMasteringOutput, index); }
    // Points into this object, so it is valid as long as the Chain is. A temporary Chain lives to
    // the end of the full expression, which covers the call it is passed to.
    const Ngs2ParamHeader* head() const { return reinterpret_cast<const Ngs2ParamHeader*>(bytes_); }

private:
    // Body of the parameters that give one port a value. It takes 8 bytes with either type used
    // here, making a block of 16.
    template <typename T>
    struct PortValue {
        uint32_t port;
        T value;
    };
    struct LevelsBody {
        uint32_t index, count;
        uint64_t levels;
    };
    // The library reads headers and 8-byte addresses in place, so the storage starts on an 8-byte
    // boundary and Add keeps each block on one.
    alignas(8) uint8_t bytes_[4096] = {};
    size_t size_ = 0;
    // Offset of the newest header, the one whose link the next Add fills in.
    size_t last_ = 0;
};

// The repeat count gives the plays after the first, so the default of 0 plays the block once. The
// user data comes back in the voice's state record.
Ngs2WaveformBlock Block(uint32_t offset, uint32_t size, uint32_t repeats = 0, uint32_t skip = 0, uint32_t samples = 0,
                        uint64_t user_data = 0) {
    return {offset, size, repeats, skip, samples, 0, user_data};
}

// Pool chunks anywhere in the host address space, for the thread-sanitizer tree whose shadow takes
// the low window.
void* HostMap(uint64_t size, int) {
    // Turns MAP_FAILED into nullptr for the caller. The second argument goes unused, since any
    // address will do.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Fixture that gives each test a freshly reset library and a 48 kHz system. A test usually calls
// Mixer for connected voices, Play to start them, then Render and State to see the result. A test
// that resets the library between cases must also clear sampler_ and call Mixer again, because the
// old rack and voice handles belong to the library before the reset.
class Ngs2 : public ::testing::Test {
protected:
    void SetUp() override {
        if (KQ_UNDER_TSAN) {
            // A function-local static runs its initializer once per process, so the mapper is
            // installed before the first test's reset and left alone afterwards.
            static const bool mapped = (runtime_ngs2_set_mapper(HostMap), true);
            (void)mapped;
        }
        // Values inherited from the shell would add log lines, mute voices or hide the library, so
        // they are removed before the test begins.
        for (const char* name : {"KQ_NGS2_LOG", "KQ_LOW_HALVAR_BEEP", "KQ_NGS2"}) {
            unsetenv(name);
        }
        runtime_ngs2_reset_for_test();
        system_ = MakeSystem(48000);
    }
    void TearDown() override {
        // The reset releases decoder handles the fake has made, so it comes before the fake is
        // taken away.
        runtime_ngs2_reset_for_test();
        runtime_ngs2_set_decoder(nullptr);
    }

    // Returns the handle without storing it; a test that wants another rate assigns the result to
    // system_ itself.
    static uint64_t MakeSystem(uint32_t rate) {
        Ngs2SystemOption option{};
        option.sample_rate = rate;
        uint64_t system = 0;
        EXPECT_EQ(ngs2::system_create(&option, nullptr, &system), 0);
        return system;
    }
    // Creates the rack in system_. Tests also use it after a reset in mid-test without making a
    // new system, and still expect success.
    uint64_t MakeRack(uint32_t id, uint32_t voices) {
        Ngs2RackOption option{};
        option.max_voices = voices;
        uint64_t rack = 0;
        EXPECT_EQ(ngs2::rack_create(system_, id, &option, nullptr, &rack), 0);
        return rack;
    }
    static uint64_t VoiceOf(uint64_t rack, uint32_t index) {
        uint64_t voice = 0;
        EXPECT_EQ(ngs2::rack_get_voice_handle(rack, index, &voice), 0);
        return voice;
    }
    static void Control(uint64_t voice, const Chain& chain) { EXPECT_EQ(ngs2::voice_control(voice, chain.head()), 0); }

    // Samplers with port 0 into one stereo mastering voice writing buffer 0.
    void Mixer(uint32_t samplers) {
        sampler_rack_ = MakeRack(kNgs2RackSampler, samplers);
        master_rack_ = MakeRack(kNgs2RackMastering, 1);
        master_ = VoiceOf(master_rack_, 0);
        for (uint32_t i = 0; i < samplers; ++i) {
            // sampler_[i] on the next line is the voice just added only if the vector was empty on
            // entry, hence the sampler_.clear() before each repeated call.
            sampler_.push_back(VoiceOf(sampler_rack_, i));
            Control(sampler_[i], Chain().Patch(0, master_));
        }
    }
    // A waveform set up, its blocks added and the voice playing.
    static void Play(uint64_t voice, uint32_t type, uint32_t channels, const void* data,
                     const std::vector<Ngs2WaveformBlock>& blocks, uint32_t rate = 0, uint32_t config = 0) {
        // One chain carries all three blocks in order: the format first, then the data it
        // describes, then the start.
        Control(voice, Chain().Setup(type, channels, rate, config).Blocks(data, blocks).Event(kNgs2EventPlay));
    }

    // Renders into one float buffer, whose size in bytes tells the library how many frames are
    // wanted. The result is interleaved, so frame i of channel c is at i * channels + c.
    std::vector<float> Render(uint32_t frames, uint32_t channels = 2) {
        std::vector<float> out(static_cast<size_t>(frames) * channels);
        const Ngs2RenderBufferInfo info{out.data(), out.size() * sizeof(float), kNgs2WavePcmF32L, channels};
        EXPECT_EQ(ngs2::system_render(system_, &info, 1), 0);
        return out;
    }
    // Channel `c` of a stereo render.
    static std::vector<float> Channel(const std::vector<float>& stereo, int c) {
        std::vector<float> v;
        // Starting at c and stepping by 2 picks one channel out of the interleaved pairs.
        for (size_t i = c; i < stereo.size(); i += 2) {
            v.push_back(stereo[i]);
        }
        return v;
    }
    static Ngs2SamplerState State(uint64_t voice) {
        // The record starts zeroed, so a field the call left alone reads as 0 and not as stack
        // contents.
        Ngs2SamplerState s{};
        EXPECT_EQ(ngs2::voice_get_state(voice, &s, sizeof(s)), 0);
        return s;
    }

    uint64_t system_ = 0;
    uint64_t sampler_rack_ = 0, master_rack_ = 0, master_ = 0;
    std::vector<uint64_t> sampler_;
};

std::vector<float> F32(std::initializer_list<float> values) {
    return std::vector<float>(values);
}

// ---- PCM and render buffers.

struct PcmCase {
    uint32_t type;
    std::vector<int64_t> raw; // integers, or float bit patterns for types 23 and 24
};

// Appends one sample in the byte order of its type: odd types are big-endian, even ones
// little-endian. The value 4660000 is 0x471B20, so type 19 writes 47 1B 20 and type 20 writes 20
// 1B 47.
void Put(std::vector<uint8_t>& out, uint32_t type, int64_t raw) {
    const int bytes = type <= 18 ? 2 : type <= 20 ? 3 : 4;
    const bool big = (type & 1) != 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = big ? (bytes - 1 - i) * 8 : i * 8;
        // The conversion to unsigned gives the two's complement bits of a negative value, so the
        // shift takes out the right bytes.
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(raw) >> shift));
    }
}

// Integers are divided by 2 to the power of bits - 1, so 16-bit -16384 becomes -0.5 and -32768
// becomes -1. The division is done in double, which holds a 32-bit value exactly, so rounding
// happens once, on narrowing to float. Float types pass their bits through.
float Expected(uint32_t type, int64_t raw) {
    if (type >= 23) {
        return std::bit_cast<float>(static_cast<uint32_t>(raw));
    }
    const int bits = type <= 18 ? 16 : type <= 20 ? 24 : 32;
    return static_cast<float>(static_cast<double>(raw) / std::ldexp(1.0, bits - 1));
}

TEST_F(Ngs2, PcmOfEveryTypeAndByteOrderReachesFloatAndSixteenBitBuffersExactlyScaled) {
    // The lists hold both extremes and the values next to zero, where a wrong sign extension or
    // scale shows first.
    const std::vector<int64_t> i16 = {-32768, -16384, -1, 0, 1, 12345, 32767};
    const std::vector<int64_t> i24 = {-8388608, -1234567, -1, 1, 4660000, 8388607};
    const std::vector<int64_t> i32 = {INT32_MIN, -123456789, -1, 1, 987654321, INT32_MAX};
    std::vector<int64_t> f32;
    for (float f : {-1.0f, -0.375f, 1e-4f, 0.5f, 0.999f}) {
        // The bit pattern is kept as an integer so that Put can write floats and integers through
        // the same path.
        f32.push_back(std::bit_cast<uint32_t>(f));
    }
    const PcmCase cases[] = {{17, i16}, {18, i16}, {19, i24}, {20, i24}, {21, i32}, {22, i32}, {23, f32}, {24, f32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        runtime_ngs2_reset_for_test();
        // Two mastering voices hear the sampler: voice 0 writes a float buffer, voice 1 a 16-bit one.
        const uint64_t samplers = MakeRack(kNgs2RackSampler, 1);
        const uint64_t masters = MakeRack(kNgs2RackMastering, 2);
        const uint64_t voice = VoiceOf(samplers, 0);
        Control(voice, Chain().Patch(0, VoiceOf(masters, 0)).Patch(1, VoiceOf(masters, 1)));
        // Mastering voices write buffer 0 unless told otherwise; this one is sent to buffer 1.
        Control(VoiceOf(masters, 1), Chain().Output(1));
        // Stereo frames: left raw[k], right raw[n-1-k].
        const size_t n = c.raw.size();
        std::vector<uint8_t> data;
        for (size_t k = 0; k < n; ++k) {
            Put(data, c.type, c.raw[k]);
            // The right channel runs backwards, so swapped channels or a wrong stride give values
            // that differ from the expected ones.
            Put(data, c.type, c.raw[n - 1 - k]);
        }
        Play(voice, c.type, 2, data.data(), {Block(0, static_cast<uint32_t>(data.size()))});

        // The buffers start at 7, so a frame past the end of the data passes only if the render
        // really wrote silence there.
        std::vector<float> f(256 * 2, 7.0f);
        std::vector<int16_t> s(256 * 2, 7);
        const Ngs2RenderBufferInfo info[2] = {{f.data(), f.size() * 4, kNgs2WavePcmF32L, 2},
                                              {s.data(), s.size() * 2, kNgs2WavePcmI16L, 2}};
        ASSERT_EQ(ngs2::system_render(system_, info, 2), 0);
        for (size_t k = 0; k < 256; ++k) {
            for (size_t ch = 0; ch < 2; ++ch) {
                const float x = k < n ? Expected(c.type, c.raw[ch == 0 ? k : n - 1 - k]) : 0.0f;
                EXPECT_EQ(f[k * 2 + ch], x) << k << "/" << ch;
                // The 16-bit output scales by 32767 and cuts toward zero: 0.5 gives 16383 and -1.0
                // gives -32767, so a 16-bit input of -32768 does not come back unchanged.
                EXPECT_EQ(s[k * 2 + ch], static_cast<int16_t>(std::trunc(static_cast<double>(x) * 32767.0)))
                    << k << "/" << ch;
            }
        }
        // The voice ran out of blocks during this render, so it reports EMPTY and has dropped
        // PLAYING.
        EXPECT_EQ(State(voice).flags & (kNgs2StatePlaying | kNgs2StateEmpty), kNgs2StateEmpty);
        EXPECT_EQ(State(voice).decoded_samples, n);
        EXPECT_EQ(State(voice).decoded_size, data.size());
    }
}

TEST_F(Ngs2, ARenderTakesAtMost512FramesAndBuffersWithoutChannelsAreOnlyZeroed) {
    Mixer(1);
    // 2048 floats are 1024 stereo frames. The data would fill the whole request, so silence after
    // frame 512 comes from the limit and not from missing samples.
    std::vector<float> data(2048);
    for (size_t i = 0; i < data.size(); ++i) {
        // The steps are multiples of 1/64, exact in float, and repeat every 7 samples, so data
        // taken from a wrong position is noticed.
        data[i] = 0.25f + static_cast<float>(i % 7) / 64.0f;
    }
    Play(sampler_[0], kNgs2WavePcmF32L, 2, data.data(), {Block(0, 8192)});

    // Only channel-less buffers: zeroed, nothing decoded.
    std::vector<float> zeroed(64, 3.0f);
    const Ngs2RenderBufferInfo none{zeroed.data(), zeroed.size() * 4, kNgs2WavePcmF32L, 0};
    EXPECT_EQ(ngs2::system_render(system_, &none, 1), 0);
    // The buffer held 3.0 before the call, so zeros here mean that it was written.
    EXPECT_EQ(zeroed, std::vector<float>(64, 0.0f));
    EXPECT_EQ(State(sampler_[0]).decoded_samples, 0u);

    const std::vector<float> out = Render(1024);
    for (size_t i = 0; i < 1024 * 2; ++i) {
        // The first 512 frames carry the data from its very start, which also shows that the
        // render without channels consumed nothing.
        EXPECT_EQ(out[i], i < 512 * 2 ? data[i] : 0.0f) << i;
    }
}

TEST_F(Ngs2, CorruptFloatDataReachesTheBuffersAsSilenceOrTheLimits) {
    const uint64_t samplers = MakeRack(kNgs2RackSampler, 1);
    const uint64_t masters = MakeRack(kNgs2RackMastering, 2);
    const uint64_t voice = VoiceOf(samplers, 0);
    Control(voice, Chain().Patch(0, VoiceOf(masters, 0)).Patch(1, VoiceOf(masters, 1)));
    Control(VoiceOf(masters, 1), Chain().Output(1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The mono data reaches the left channel, so sample i is found at index i * 2 of both outputs.
    const std::vector<float> data = {0.5f, nan, 0.25f, 3.0f, 0.125f, -inf, -0.5f};
    Play(voice, kNgs2WavePcmF32L, 1, data.data(), {Block(0, static_cast<uint32_t>(data.size() * 4))});
    std::vector<float> f(8 * 2);
    std::vector<int16_t> s(8 * 2);
    const Ngs2RenderBufferInfo info[2] = {{f.data(), f.size() * 4, kNgs2WavePcmF32L, 2},
                                          {s.data(), s.size() * 2, kNgs2WavePcmI16L, 2}};
    ASSERT_EQ(ngs2::system_render(system_, info, 2), 0);
    for (size_t i = 0; i < f.size(); ++i) {
        // A comparison with NaN is false, so this fails for a NaN as well as for a value outside
        // the limits.
        EXPECT_TRUE(f[i] >= -1.0f && f[i] <= 1.0f) << i << ": " << f[i];
    }
    EXPECT_EQ(f[1 * 2], 0.0f) << "NaN";
    EXPECT_EQ(s[1 * 2], 0);
    EXPECT_EQ(f[2 * 2], 0.25f);
    EXPECT_EQ(f[3 * 2], 1.0f) << "3.0 is limited";
    // The limit applies before the conversion to 16 bits, so 3.0 ends at 32767 and does not wrap
    // around.
    EXPECT_EQ(s[3 * 2], 32767);
}

TEST_F(Ngs2, ErrorsAndTheStateRecord) {
    Mixer(1);
    uint64_t out = 0;
    EXPECT_EQ(ngs2::system_create(nullptr, nullptr, nullptr), kNgs2ErrorInvalidOutAddress);
    EXPECT_EQ(ngs2::rack_create(system_, kNgs2RackSampler, nullptr, nullptr, nullptr), kNgs2ErrorInvalidOutAddress);
    EXPECT_EQ(ngs2::rack_get_voice_handle(0, 0, &out), kNgs2ErrorInvalidHandle);
    EXPECT_EQ(ngs2::rack_get_voice_handle(sampler_[0], 0, &out), kNgs2ErrorInvalidHandle) << "a voice is not a rack";
    EXPECT_EQ(ngs2::rack_get_voice_handle(sampler_rack_, 0, nullptr), kNgs2ErrorInvalidOutAddress);
    // The rack has one voice, so index 1 is the first index past its end.
    EXPECT_EQ(ngs2::rack_get_voice_handle(sampler_rack_, 1, &out), kNgs2ErrorInvalidHandle);
    // Voice control refuses a rack handle, although a patch accepts one as its destination, as the
    // routing test shows.
    EXPECT_EQ(ngs2::voice_control(sampler_rack_, Chain().Event(0).head()), kNgs2ErrorInvalidHandle);
    EXPECT_EQ(ngs2::voice_get_state(sampler_[0], nullptr, 48), kNgs2ErrorInvalidOutAddress);
    // A size of zero gets the same error as a null address, even though the pointer is valid.
    EXPECT_EQ(ngs2::voice_get_state(sampler_[0], &out, 0), kNgs2ErrorInvalidOutAddress);
    EXPECT_EQ(ngs2::rack_destroy(sampler_[0], nullptr), kNgs2ErrorInvalidHandle);
    Ngs2ContextBufferInfo info;
    // The fill pattern makes sure that the zero checked below was written by the call.
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(ngs2::rack_query_buffer_size(kNgs2RackSampler, nullptr, &info), 0);
    EXPECT_EQ(info.host_buffer_size, 4096u);
    EXPECT_EQ(info.host_buffer, 0u);
    if (!KQ_UNDER_TSAN) {
        EXPECT_GE(sampler_rack_, 0x800000000u) << "records live in the low guest window";
        EXPECT_LT(sampler_rack_, 0x1000000000u);
    }

    const std::vector<float> data(512, 0.5f);
    // The user data of 77 is there to be found again in the state record.
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 2048, 0, 0, 0, 77)});
    Render(100);
    uint8_t bytes[64];
    std::memset(bytes, 0xAB, sizeof(bytes));
    ASSERT_EQ(ngs2::voice_get_state(sampler_[0], bytes, 64), 0);
    Ngs2SamplerState s;
    std::memcpy(&s, bytes, 48);
    EXPECT_EQ(s.flags, kNgs2StateInUse | kNgs2StatePlaying);
    EXPECT_EQ(s.envelope_height, 1.0f);
    EXPECT_EQ(s.peak_height, 0.0f);
    // 100 frames were asked for, but the voice decodes in steps of 256 samples. The counters show
    // what was decoded, 256 samples of 4 bytes, and not what was heard.
    EXPECT_EQ(s.decoded_samples, 256u);
    EXPECT_EQ(s.decoded_size, 1024u);
    EXPECT_EQ(s.user_data, 77u);
    EXPECT_EQ(s.waveform, reinterpret_cast<uint64_t>(data.data()));
    // The buffer is 16 bytes longer than the 48-byte record, and the call clears the rest instead
    // of leaving the 0xAB bytes.
    for (int i = 48; i < 64; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
}

TEST_F(Ngs2, TheLibraryIsAbsentWhenKqNgs2StartsWithZero) {
    const char* name = KQ_IMPORT("sceNgs2SystemRender", "Aa#B");
    EXPECT_EQ(runtime_ngs2_resolve(name), reinterpret_cast<uint64_t>(&ngs2::system_render));
    EXPECT_NE(runtime_ngs2_resolve(KQ_IMPORT("sceNgs2VoiceGetState", "Aa#B")), 0u);
    setenv("KQ_NGS2", "0", 1);
    // The same name resolved a moment ago, so the variable takes effect on a later lookup and is
    // not fixed by the first one.
    EXPECT_EQ(runtime_ngs2_resolve(name), 0u);
    unsetenv("KQ_NGS2");
}

// ---- HEVAG.

// FFmpeg's PSX ADPCM decoder over stereo units laid out as the voice reads them (channel 0's 16
// bytes, then channel 1's).
std::vector<std::vector<int>> FfmpegPsx(const std::vector<uint8_t>& data) {
    // Stays two empty vectors when the codec is absent or refuses the data. The caller's check of
    // the size then fails before any sample is compared.
    std::vector<std::vector<int>> out(2);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_PSX);
    if (codec == nullptr) {
        return out;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_rate = 48000;
    // One unit is 16 bytes for each of the two channels.
    ctx->block_align = 32;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(data.size())) == 0) {
        // av_new_packet allocates the padding the decoders need after the data, so the bytes are
        // copied in and not pointed at.
        std::memcpy(packet->data, data.data(), data.size());
        if (avcodec_send_packet(ctx, packet) == 0) {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                for (int c = 0; c < 2; ++c) {
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        // A planar frame has one array per channel, a packed one has both channels
                        // in data[0]. For packed data, frame 3 of channel 1 lies (3 * 2 + 1) * 2 =
                        // 14 bytes in.
                        const auto* s = reinterpret_cast<const int16_t*>(
                            frame->format == AV_SAMPLE_FMT_S16P ? frame->data[c] + i * 2 : frame->data[0] + (i * 2 + c) * 2);
                        out[c].push_back(*s);
                    }
                }
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

TEST_F(Ngs2, HevagRowsZeroToFourAgreeWithFfmpegsPsxAdpcmDecoder) {
    Mixer(1);
    // The fixed seed gives the same blocks in every run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::vector<uint8_t> data;
    constexpr int kUnits = 40;
    // Each pass writes the 16 bytes of one channel, so two passes make a stereo unit and the 40
    // units decode to 1120 frames.
    for (int u = 0; u < kUnits * 2; ++u) {
        const int row = static_cast<int>(random() % 5);
        // Small shifts now and then drive the unclamped history past the 16-bit range.
        const int shift = u % 7 == 3 ? 0 : static_cast<int>(random() % 13);
        data.push_back(static_cast<uint8_t>(row << 4 | shift));
        data.push_back(static_cast<uint8_t>(random() % 7)); // flag 0..6
        for (int i = 0; i < 14; ++i) {
            data.push_back(static_cast<uint8_t>(random()));
        }
    }
    const auto reference = FfmpegPsx(data);
    ASSERT_EQ(reference[0].size(), kUnits * 28u) << "FFmpeg decoded the blocks";
    Play(sampler_[0], kNgs2WaveVag, 2, data.data(), {Block(0, static_cast<uint32_t>(data.size()))});
    std::vector<float> out;
    // One render gives at most 512 frames, so three of them cover the 1120.
    for (int r = 0; r < 3; ++r) {
        const auto grain = Render(512);
        out.insert(out.end(), grain.begin(), grain.end());
    }
    int clipped = 0;
    for (size_t i = 0; i < kUnits * 28u; ++i) {
        for (int c = 0; c < 2; ++c) {
            const int ours = static_cast<int>(std::lround(out[i * 2 + c] * 32768.0f));
            // The difference allowed is one 16-bit step, for the rounding between the two
            // decoders.
            EXPECT_NEAR(ours, reference[c][i], 1) << "frame " << i << " channel " << c;
            // Counting the samples at either limit makes sure that the comparison has exercised
            // the clamp and not just quiet data.
            clipped += ours == -32768 || ours == 32767;
        }
    }
    EXPECT_GT(clipped, 0) << "the data reaches the clamp";
}

TEST_F(Ngs2, FiveHevagCoefficientsSitOneUnitInTheLastPlaceOffTheirQuotient) {
    // Each entry names a row, the coefficient within it, its numerator over 8192 and the expected
    // float bits. The quotient 910/8192 is 0x3DE38000, and the table must hold 0x3DE37FFF.
    const struct {
        int row, k, value;
        uint32_t bits;
    } patched[] = {{16, 0, 910, 0x3DE37FFF}, {17, 0, -910, 0xBDE37FFF}, {63, 2, -946, 0xBDEC8001},
                   {94, 2, 1008, 0x3DFC0001}, {123, 0, -88, 0xBC300001}};
    for (const auto& p : patched) {
        const float got = runtime_ngs2_hevag_row(p.row)[p.k];
        const float quotient = static_cast<float>(p.value) / 8192.0f;
        EXPECT_EQ(std::bit_cast<uint32_t>(got), p.bits) << p.row;
        // Neighbouring floats of the same sign have neighbouring bit patterns, so the difference
        // of the patterns as integers counts units in the last place.
        const auto distance = static_cast<int64_t>(std::bit_cast<uint32_t>(got)) -
                              static_cast<int64_t>(std::bit_cast<uint32_t>(quotient));
        EXPECT_EQ(std::llabs(distance), 1) << p.row;
    }
    // The rows FFmpeg's table shares, in its units of 1/64.
    const float ffmpeg[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    for (int r = 0; r < 5; ++r) {
        // These quotients are multiples of 1/64, exact in float, so equality is the right test.
        EXPECT_EQ(runtime_ngs2_hevag_row(r)[0], ffmpeg[r][0] / 64.0f);
        EXPECT_EQ(runtime_ngs2_hevag_row(r)[1], ffmpeg[r][1] / 64.0f);
    }

    // Row 16 after a sample of 4096: 4096 x 910/8192 is 455, the patched coefficient gives 454.
    Mixer(1);
    // The row is split over two bytes: its low four bits are the high nibble of byte 0, its high
    // bits the high nibble of byte 1. Row 16 is 0x10 and so gives 0x00 and 0x10.
    uint8_t unit[16] = {0x00, 0x10}; // shift 0, row 16, flag 0
    // The low nibble of a byte is the earlier sample, so 0x01 sets sample 0 and leaves sample 1 at
    // zero.
    unit[2] = 0x01;                  // sample 0: 1 << 12; the rest 0
    Play(sampler_[0], kNgs2WaveVag, 1, unit, {Block(0, 16)});
    const auto left = Channel(Render(28), 0);
    EXPECT_EQ(std::lround(left[0] * 32768.0f), 4096);
    // The coefficient lies just below 910/8192, so the product falls just under 455 and the cut to
    // an integer gives 454. The exact quotient would fail here.
    EXPECT_EQ(std::lround(left[1] * 32768.0f), 454);
}

TEST_F(Ngs2, HevagRowsWithFourCoefficientsSumInSinglePrecisionInOrder) {
    Mixer(1);
    // Rows 63, 94 and 123 (patched entries among them) with a loud start, stereo channels on different rows.
    std::vector<uint8_t> data;
    const int rows[3][2] = {{63, 94}, {123, 40}, {94, 63}};
    for (const auto& pair : rows) {
        for (int row : pair) {
            // Row 94 is 0x5E, so its unit starts with 0xE2, the low row bits with shift 2,
            // followed by 0x50.
            data.push_back(static_cast<uint8_t>((row & 0xF) << 4 | 2));
            data.push_back(static_cast<uint8_t>(row & 0xF0));
            for (int i = 0; i < 14; ++i) {
                data.push_back(static_cast<uint8_t>(0x97 + i * 29 + row));
            }
        }
    }
    Play(sampler_[0], kNgs2WaveVag, 2, data.data(), {Block(0, static_cast<uint32_t>(data.size()))});
    const auto out = Render(84);
    for (int c = 0; c < 2; ++c) {
        // The four latest outputs of a channel, newest first. They carry over from unit to unit
        // even though the row changes, so the array is set up outside the unit loop.
        int32_t h[4] = {};
        for (int unit = 0; unit < 3; ++unit) {
            const uint8_t* u = &data[(unit * 2 + c) * 16];
            const float* k = runtime_ngs2_hevag_row(rows[unit][c]);
            for (int i = 0; i < 28; ++i) {
                const int nibble = (u[2 + i / 2] >> ((i & 1) * 4)) & 0xF;
                // The nibble is read as signed, so 0xF is -1 and becomes -1024 after the scale of
                // 4096 and the shift of 2.
                const int scaled = (nibble >= 8 ? nibble - 16 : nibble) * 4096 / 4; // shift 2
                // The volatile variables force each product and sum to be rounded to single
                // precision. Without them the compiler may fuse a multiplication with an addition,
                // and the last bit could differ from the decoder's.
                volatile float p0 = static_cast<float>(h[0]) * k[0], p1 = static_cast<float>(h[1]) * k[1];
                volatile float p2 = static_cast<float>(h[2]) * k[2], p3 = static_cast<float>(h[3]) * k[3];
                volatile float s01 = p0 + p1;
                volatile float s012 = s01 + p2;
                const float sum = s012 + p3;
                // The prediction is cut toward zero first and then added to the scaled nibble.
                // Adding in float and cutting afterwards could give another result.
                const int32_t x = scaled + static_cast<int32_t>(sum);
                // The history takes the unclamped value, and the clamp below applies to the output
                // alone. Clamping earlier would change later predictions after a loud passage.
                h[3] = h[2], h[2] = h[1], h[1] = h[0], h[0] = x;
                const int expected = std::clamp(x, -32768, 32767);
                ASSERT_EQ(std::lround(out[(unit * 28 + i) * 2 + c] * 32768.0f), expected)
                    << "unit " << unit << " sample " << i << " channel " << c;
            }
        }
    }
}

TEST_F(Ngs2, AHevagFlagAboveSixIsSilentWhileTheHistoryStillShifts) {
    Mixer(1);
    // Unit 0: row 1 (0.9375), a loud start; unit 1: flag 7 with loud nibbles; unit 2: row 1, all zero.
    uint8_t units[48] = {};
    units[0] = 0x10;
    // Low nibble 7 with shift 0 starts at 7 * 4096 = 28672, and row 1 multiplies it by 0.9375 per
    // sample, so the unit is still well above zero at its end.
    units[2] = 0x07;
    units[16] = 0x10;
    units[17] = 0x07;
    std::memset(units + 18, 0x77, 14);
    // The nibbles of unit 2 are zero, so a sound in it could come only from the history. Silence
    // there shows that unit 1 replaced the loud samples with zeros.
    units[32] = 0x10;
    Play(sampler_[0], kNgs2WaveVag, 1, units, {Block(0, 48)});
    const auto left = Channel(Render(84), 0);
    EXPECT_NE(left[27], 0.0f) << "unit 0 decays slowly";
    for (int i = 28; i < 84; ++i) {
        EXPECT_EQ(left[i], 0.0f) << i << ": flag 7 is silent and leaves a zero history";
    }
}

// ---- Pitch.

TEST_F(Ngs2, PitchResamplesByLinearInterpolation) {
    // The largest step of 3 reads up to position 765 and its neighbour 766, so 1024 samples leave
    // the interpolation in range.
    std::vector<float> wave(1024);
    for (size_t k = 0; k < wave.size(); ++k) {
        wave[k] = 0.8f * std::sin(static_cast<float>(k) * 0.05f);
    }
    // The step is the pitch times the voice rate over the system rate, such as 2.0 * 48000 / 32000
    // = 3. A voice rate of 0 stands for the system's own rate, and the pitches 0, -2 and 16 are
    // expected to play at step 1.
    const struct {
        float pitch;
        uint32_t system_rate, voice_rate;
        double step;
    } cases[] = {
        {0.5f, 48000, 0, 0.5},       {1.5f, 48000, 48000, 1.5},  {1.0f, 48000, 44100, 44100.0 / 48000},
        {0.0f, 48000, 0, 1.0},       {-2.0f, 48000, 0, 1.0},     {16.0f, 48000, 0, 1.0},
        {1.0f, 32000, 0, 1.0},       {2.0f, 32000, 48000, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " rates " << c.system_rate << "/" << c.voice_rate);
        runtime_ngs2_reset_for_test();
        // The rate belongs to the system, so each case needs a new one before Mixer creates its
        // racks in it.
        system_ = MakeSystem(c.system_rate);
        sampler_.clear();
        Mixer(1);
        Control(sampler_[0], Chain().Pitch(c.pitch));
        Play(sampler_[0], kNgs2WavePcmF32L, 1, wave.data(), {Block(0, 4096)}, c.voice_rate);
        // The pitch is sent again after Play, so the render uses it even if setting up the
        // waveform has put it back.
        Control(sampler_[0], Chain().Pitch(c.pitch));
        const auto left = Channel(Render(256), 0);
        for (size_t i = 0; i < 256; ++i) {
            const double position = static_cast<double>(i) * c.step;
            const auto k = static_cast<size_t>(position);
            const double t = position - static_cast<double>(k);
            // A straight line between two samples: at step 1.5 frame 1 lies at position 1.5,
            // halfway between wave[1] and wave[2].
            const double expected = wave[k] + (wave[k + 1] - wave[k]) * t;
            ASSERT_NEAR(left[i], expected, 1e-5) << i;
        }
    }
}

// ---- Blocks.

TEST_F(Ngs2, BlocksRepeatSkipAndLimitEachPlay) {
    std::vector<float> data(10);
    for (size_t k = 0; k < data.size(); ++k) {
        // No sample is zero, so the silence after the last play cannot be mistaken for data.
        data[k] = static_cast<float>(k + 1) / 16.0f;
    }
    // Builds the expected output from index ranges with both ends included, so {3, 9} stands for
    // seven samples.
    auto seq = [&](std::initializer_list<std::pair<int, int>> runs) {
        std::vector<float> v;
        for (const auto& [from, to] : runs) {
            for (int k = from; k <= to; ++k) {
                v.push_back(data[k]);
            }
        }
        return v;
    };
    // The blocks are mono floats, so 40 bytes are the ten samples. An offset of 16 with a size of
    // 24 covers samples 4 to 9. The skip and the limit count samples, and both apply again on
    // every repeat.
    const struct {
        const char* what;
        Ngs2WaveformBlock block;
        std::vector<float> expected;
    } cases[] = {
        {"repeats 2 plays three times", Block(0, 40, 2), seq({{0, 9}, {0, 9}, {0, 9}})},
        {"skip at every start", Block(0, 40, 1, 3), seq({{3, 9}, {3, 9}})},
        {"samples limits each play", Block(0, 40, 2, 0, 4), seq({{0, 3}, {0, 3}, {0, 3}})},
        {"skip then limit", Block(0, 40, 1, 2, 5), seq({{2, 6}, {2, 6}})},
        {"offset into the data", Block(16, 24), seq({{4, 9}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_ngs2_reset_for_test();
        sampler_.clear();
        Mixer(1);
        Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {c.block});
        const auto left = Channel(Render(64), 0);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(left[i], i < c.expected.size() ? c.expected[i] : 0.0f) << i;
        }
        const auto state = State(sampler_[0]);
        EXPECT_EQ(state.flags, kNgs2StateEmpty) << "the end of the last block leaves the voice EMPTY";
        EXPECT_EQ(state.envelope_height, 0.0f);
    }

    runtime_ngs2_reset_for_test();
    sampler_.clear();
    Mixer(1);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 40, 0xFFFFFFFF)});
    for (int r = 0; r < 4; ++r) {
        const auto left = Channel(Render(512), 0);
        for (size_t i = 0; i < 512; ++i) {
            // 512 is not a multiple of 10, so the renders end in the middle of a play, and the
            // position must carry over to the next one.
            ASSERT_EQ(left[i], data[(r * 512 + i) % 10]) << "endless repeats, render " << r << " frame " << i;
        }
    }
}

TEST_F(Ngs2, TwentyBlocksOnAnEmptyVoiceKeepSixteenAndBlocksAddedWhilePlayingQueueUp) {
    Mixer(1);
    std::vector<float> data(40);
    for (size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<float>(k + 1) / 64.0f;
    }
    std::vector<Ngs2WaveformBlock> blocks;
    for (uint32_t b = 0; b < 20; ++b) {
        // Each block is one sample with its own number as user data, so the output shows which
        // blocks were kept.
        blocks.push_back(Block(b * 4, 4, 0, 0, 0, b));
    }
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), blocks);
    const auto left = Channel(Render(32), 0);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(left[i], i < 16 ? data[i] : 0.0f) << i;
    }
    // Block 15 is the last that was accepted; blocks 16 to 19 were dropped.
    EXPECT_EQ(State(sampler_[0]).user_data, 15u);

    // A voice on block 2 of 3 takes 15 more: the pending block moves to the front so all fit.
    runtime_ngs2_reset_for_test();
    sampler_.clear();
    Mixer(1);
    // 300 samples are more than one decoding step of 256, so this block is still unfinished when
    // the next 15 arrive.
    std::vector<float> wave(300, 0.25f);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 4)});
    Control(sampler_[0], Chain().Blocks(data.data(), {Block(4, 4)}).Blocks(wave.data(), {Block(0, 1200)}));
    const auto start = Channel(Render(2), 0);
    EXPECT_EQ(start, F32({data[0], data[1]}));
    Control(sampler_[0], Chain().Blocks(data.data(), std::vector<Ngs2WaveformBlock>(blocks.begin() + 2, blocks.begin() + 17)));
    const auto rest = Channel(Render(512), 0);
    for (size_t i = 0; i < 330; ++i) {
        // The 300 samples of the wave come first, then the 15 added blocks with data[2] to
        // data[16], then silence: at i = 300 the index is 300 - 298 = 2.
        EXPECT_EQ(rest[i], i < 300 ? 0.25f : i < 315 ? data[i - 298] : 0.0f) << i;
    }
}

TEST_F(Ngs2, AVoiceThatProducesNothingStopsAfter4096IdleStepsWithItsMessage) {
    Mixer(10);
    // Four frames, all skipped at every one of its endless starts.
    const std::vector<float> data(4, 0.5f);
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 10; ++i) {
        // The skip of 100 is larger than the four samples of the block, so each endless repeat
        // ends at once with nothing decoded.
        Play(sampler_[i], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 16, 0xFFFFFFFF, 100, 0)});
    }
    // A paused voice decodes ahead; its idle steps end it too rather than holding the render.
    Control(sampler_[9], Chain().Event(kNgs2EventPause));
    Render(64);
    const std::string err = testing::internal::GetCapturedStderr();
    for (uint32_t i = 0; i < 10; ++i) {
        // The paused flag is masked out because voice 9 was paused before it ran dry.
        EXPECT_EQ(State(sampler_[i]).flags & ~kNgs2StatePaused, kNgs2StateEmpty) << i;
    }
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("stopped: no samples", at)) != std::string::npos; ++at) {
        ++lines;
    }
    // Ten voices stopped, but the message is limited to eight lines.
    EXPECT_EQ(lines, 8u) << err;
    EXPECT_NE(err.find("Ngs2: voice 0 (rack 0x1000) stopped: no samples from its data (type 24, 1 ch, block 0/1 off 0 "
                       "size 16 rep 4294967295 skip 100 n 0)\n"),
              std::string::npos)
        << err;
}

TEST_F(Ngs2, EventsStopPauseResumeAndKill) {
    Mixer(1);
    const std::vector<float> data(4096, 0.5f);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 16384)});
    EXPECT_EQ(Channel(Render(8), 0), std::vector<float>(8, 0.5f));
    Control(sampler_[0], Chain().Event(kNgs2EventPause));
    EXPECT_EQ(Channel(Render(8), 0), std::vector<float>(8, 0.0f)) << "paused: silent";
    // 768 samples are decoded after just 16 frames of output, so the paused voice kept filling its
    // buffer.
    EXPECT_EQ(State(sampler_[0]).decoded_samples, 3u * 256) << "but decoding ahead";
    Control(sampler_[0], Chain().Event(kNgs2EventResume));
    EXPECT_EQ(Channel(Render(8), 0), std::vector<float>(8, 0.5f));
    Control(sampler_[0], Chain().Event(kNgs2EventStop));
    // Stop leaves the STOPPED flag behind, whereas the kill below clears the flags and the
    // counters.
    EXPECT_EQ(State(sampler_[0]).flags, kNgs2StateStopped);
    EXPECT_EQ(Channel(Render(8), 0), std::vector<float>(8, 0.0f));
    Control(sampler_[0], Chain().Event(kNgs2EventKill));
    EXPECT_EQ(State(sampler_[0]).flags, 0u);
    EXPECT_EQ(State(sampler_[0]).decoded_samples, 0u);
}

// ---- Routing.

TEST_F(Ngs2, PortsSendThroughLevelMatricesOrChannelToChannel) {
    const std::vector<float> data = {0.5f, 0.25f}; // one stereo frame
    // The levels go output by output: entry out * 2 + in is the share of that input. With in =
    // (0.5, 0.25) and volume 0.5 the left is 0.25 * 1 * 0.5 = 0.125 and the right 0.5 * 0.5 * 0.5
    // = 0.125. Three levels are too few for two by two channels, so the port falls back to 0.25
    // and 0.125.
    const float swap[4] = {0.0f, 1.0f, 0.5f, 0.0f}; // out0 = in1, out1 = 0.5 in0
    const struct {
        const char* what;
        uint32_t levels;
        float volume;
        float left, right;
    } cases[] = {
        {"matrix", 4, 0.5f, 0.125f, 0.125f},
        {"too few levels: channel to channel", 3, 0.5f, 0.25f, 0.125f},
        {"volume 0 sends nothing", 4, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_ngs2_reset_for_test();
        sampler_.clear();
        Mixer(1);
        // Sending takes two steps: the levels are stored as matrix 2, then port 0 is told to use
        // matrix 2.
        Control(sampler_[0], Chain().Levels(2, c.levels, swap).PortMatrix(0, 2).Volume(0, c.volume));
        Play(sampler_[0], kNgs2WavePcmF32L, 2, data.data(), {Block(0, 8)});
        const auto out = Render(4);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
    }
}

TEST_F(Ngs2, SubmixersRunInDependencyOrderACycleNeverAndReverbsForwardSilence) {
    // sampler 0 -> a -> b -> master (b's rack is walked first, so it waits a pass);
    // sampler 1 -> c <-> d, d -> master (a cycle); sampler 2 -> reverb -> master.
    Mixer(3);
    const uint64_t a_rack = MakeRack(0x2222, 1); // unknown ids behave as submixers
    const uint64_t b_rack = MakeRack(kNgs2RackSubmixer, 1);
    const uint64_t cd_rack = MakeRack(kNgs2RackSubmixer, 2);
    const uint64_t reverb = MakeRack(kNgs2RackReverb, 1);
    const uint64_t a = VoiceOf(a_rack, 0), b = VoiceOf(b_rack, 0);
    const uint64_t c = VoiceOf(cd_rack, 0), d = VoiceOf(cd_rack, 1);
    // Mixer had patched port 0 straight to the mastering voice. This replaces that route, so the
    // sampler is heard through a alone.
    Control(sampler_[0], Chain().Patch(0, a));
    Control(a, Chain().Patch(0, b).Volume(0, 0.5f));
    Control(b, Chain().Patch(0, master_));
    Control(sampler_[1], Chain().Patch(0, c));
    Control(c, Chain().Patch(0, d));
    Control(d, Chain().Patch(0, c).Patch(1, master_));
    Control(sampler_[2], Chain().Patch(0, reverb)); // a rack handle: its first voice
    Control(VoiceOf(reverb, 0), Chain().Patch(0, master_));
    const std::vector<float> s0(512, 0.5f), s1(512, 0.25f), s2(512, 0.125f);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, s0.data(), {Block(0, 2048)});
    Play(sampler_[1], kNgs2WavePcmF32L, 1, s1.data(), {Block(0, 2048)});
    Play(sampler_[2], kNgs2WavePcmF32L, 1, s2.data(), {Block(0, 2048)});
    const auto out = Render(16);
    for (size_t i = 0; i < 16; ++i) {
        // 0.5 from the sampler times the volume 0.5 of a gives 0.25. Sound from the cycle would
        // add 0.25 and sound through the reverb 0.125.
        EXPECT_EQ(out[i * 2], 0.25f) << "only the chain through a and b arrives";
        EXPECT_EQ(out[i * 2 + 1], 0.0f);
    }
}

TEST_F(Ngs2, TwoMasteringVoicesSumOnAFloatBufferAndReplaceOnASixteenBitOne) {
    const uint64_t samplers = MakeRack(kNgs2RackSampler, 2);
    const uint64_t masters = MakeRack(kNgs2RackMastering, 2);
    const std::vector<float> s0(64, 0.25f), s1(64, 0.5f);
    for (uint32_t i = 0; i < 2; ++i) {
        Control(VoiceOf(samplers, i), Chain().Patch(0, VoiceOf(masters, i)));
        Play(VoiceOf(samplers, i), kNgs2WavePcmF32L, 1, i == 0 ? s0.data() : s1.data(), {Block(0, 256)});
    }
    std::vector<float> f(16 * 2);
    const Ngs2RenderBufferInfo info{f.data(), f.size() * 4, kNgs2WavePcmF32L, 2};
    ASSERT_EQ(ngs2::system_render(system_, &info, 1), 0);
    // 0.25 and 0.5 from the two mastering voices add up in the float buffer.
    EXPECT_EQ(f[0], 0.75f);
    EXPECT_EQ(f[1], 0.0f);

    std::vector<int16_t> s(16 * 2);
    const Ngs2RenderBufferInfo info16{s.data(), s.size() * 2, kNgs2WavePcmI16L, 2};
    ASSERT_EQ(ngs2::system_render(system_, &info16, 1), 0);
    // 0.5 * 32767 cut toward zero is 16383. A sum of both voices would have given 24575.
    EXPECT_EQ(s[0], 16383) << "voice 1 replaced voice 0";
}

TEST_F(Ngs2, AMasteringVoiceWritesNoFurtherThanItsBufferWhenAnotherDecidesTheGrain) {
    Mixer(1);
    const std::vector<float> data(512, 0.5f);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 2048)});
    // Buffer 0 holds 16 stereo frames and a guard; the last buffer with channels asks for 64.
    std::vector<float> small(16 * 2 + 8, 9.0f);
    std::vector<int16_t> large(64 * 2);
    // Buffer 0 is declared as 128 bytes, 16 stereo frames, though the vector is longer. The last
    // buffer sets the grain to 64 frames, so the mastering voice has to stop at the size of its
    // own buffer.
    const Ngs2RenderBufferInfo info[2] = {{small.data(), 16 * 2 * 4, kNgs2WavePcmF32L, 2},
                                          {large.data(), large.size() * 2, kNgs2WavePcmI16L, 2}};
    ASSERT_EQ(ngs2::system_render(system_, info, 2), 0);
    for (size_t i = 0; i < small.size(); ++i) {
        // The mono source reaches the left channel alone, so odd samples are 0, and the eight
        // guard values must still be 9.
        EXPECT_EQ(small[i], i >= 32 ? 9.0f : i % 2 == 0 ? 0.5f : 0.0f) << i;
    }
}

TEST_F(Ngs2, DestroyedRacksAreReusedClearedAndTheirHandlesRefused) {
    Mixer(1);
    const std::vector<float> data(512, 0.5f);
    // A size no other test uses, so the best fit among destroyed racks is this one.
    uint64_t sub = MakeRack(kNgs2RackSubmixer, 37);
    const uint64_t sub_voice = VoiceOf(sub, 0);
    Control(sampler_[0], Chain().Patch(0, sub_voice));
    Control(sub_voice, Chain().Patch(0, master_));
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 2048, 0xFFFFFFFF)});
    EXPECT_EQ(Render(4)[0], 0.5f);

    // Taken before the destroy, so the comparison below shows that the new rack took no further
    // memory from the pool.
    const uint64_t used = runtime_ngs2_pool_used();
    Ngs2ContextBufferInfo info;
    std::memset(&info, 0xAB, sizeof(info));
    // Destroying the rack also has to cut the sampler's port to it, because the sampler goes on
    // playing.
    ASSERT_EQ(ngs2::rack_destroy(sub, &info), 0);
    EXPECT_EQ(info.host_buffer_size, 0u);
    EXPECT_EQ(ngs2::voice_control(sub_voice, Chain().Volume(0, 0.0f).head()), kNgs2ErrorInvalidHandle)
        << "a stale voice handle is refused";
    uint64_t out = 0;
    EXPECT_EQ(ngs2::rack_get_voice_handle(sub, 0, &out), kNgs2ErrorInvalidHandle);
    EXPECT_EQ(ngs2::rack_destroy(sub, nullptr), kNgs2ErrorInvalidHandle);

    // A rack that fits takes the same memory, cleared; the sampler's port no longer leads there.
    const uint64_t again = MakeRack(kNgs2RackSubmixer, 37);
    // The new handle has the same value as the destroyed one, so a port that still held the old
    // value would lead into the new rack.
    EXPECT_EQ(again, sub);
    EXPECT_EQ(runtime_ngs2_pool_used(), used);
    Control(VoiceOf(again, 0), Chain().Patch(0, master_));
    // The sampler loops endlessly and the new submixer leads to the master, so a port left in
    // place would be heard here as 0.5.
    EXPECT_EQ(Render(4)[0], 0.0f) << "no port led into the destroyed rack";

    // Scenes that create and destroy racks keep the pool bounded.
    auto scene = [&](int n) {
        // The kind and size repeat every four scenes: a sampler rack of 1, a submixer rack of 2, a
        // sampler rack of 3 and a submixer rack of 4 voices.
        const uint64_t r = MakeRack(n % 2 == 0 ? kNgs2RackSampler : kNgs2RackSubmixer, 1 + n % 4);
        ASSERT_EQ(ngs2::rack_destroy(r, nullptr), 0);
    };
    for (int n = 0; n < 4; ++n) {
        scene(n);
    }
    const uint64_t after_first_scenes = runtime_ngs2_pool_used();
    for (int n = 0; n < 200; ++n) {
        scene(n);
    }
    // The first four scenes have created each combination once, so the 200 after them must live on
    // reused racks.
    EXPECT_EQ(runtime_ngs2_pool_used(), after_first_scenes);
}

// ---- ATRAC9 voices on the fake decoder.

std::vector<uint8_t> At9(std::initializer_list<std::initializer_list<uint8_t>> superframes) {
    std::vector<uint8_t> v;
    for (const auto& frames : superframes) {
        for (uint8_t m : frames) {
            v.push_back(m);
            v.insert(v.end(), kFakeFrameBytes - 1, 0);
        }
        v.insert(v.end(), kFakePadding, 0xEE); // padding the decoder must never be handed as a frame
    }
    return v;
}

TEST_F(Ngs2, Atrac9VoicesFollowSuperframesAndEndABlockOnADecoderError) {
    runtime_ngs2_set_decoder(&kFake);
    available_seen.clear();
    // FakeDecode records only up to the capacity, so without this reserve a first run would leave
    // the list empty.
    available_seen.reserve(64);
    Mixer(1);
    // Stereo, 64 samples per frame, 2 frames per superframe (20 bytes with the padding).
    constexpr uint32_t kConfig = 0xFE020102;
    const auto first = At9({{1, 2}, {3, 4}});
    // The second frame of this data fails in the decoder.
    auto second = At9({{5, 0xEE}, {6, 7}});
    std::vector<uint8_t> data = first;
    data.insert(data.end(), second.begin(), second.end());
    Play(sampler_[0], kNgs2WaveAtrac9, 2, data.data(), {Block(0, 40, 0, 0, 0, 1), Block(40, 40, 0, 0, 0, 2)},
         48000, kConfig);
    const auto out = Render(512);
    // Markers 6 and 7 are missing because the error ends the block, including the superframe after
    // the bad frame.
    const int markers[] = {1, 2, 3, 4, 5};
    for (int f = 0; f < 5; ++f) {
        for (int s = 0; s < 64; ++s) {
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(out[(f * 64 + s) * 2 + c], FakeSample(markers[f], c, s)) << f << "/" << s << "/" << c;
            }
        }
    }
    EXPECT_EQ(out[5 * 64 * 2], 0.0f) << "the error ended the second block";
    const auto state = State(sampler_[0]);
    EXPECT_EQ(state.flags, kNgs2StateEmpty);
    EXPECT_EQ(state.decoded_samples, 5u * 64);
    // Each call sees exactly the bytes left in its block.
    const std::vector<size_t> expected = {40, 32, 20, 12, 40, 32};
    EXPECT_EQ(available_seen, expected);
    // Both blocks were decoded with the one handle that the voice holds.
    EXPECT_EQ(live_handles.load(), 1);
    runtime_ngs2_reset_for_test();
    EXPECT_EQ(live_handles.load(), 0) << "destroying the rack releases the decoder";
}

TEST_F(Ngs2, Atrac9BlocksShorterThanTheirSuperframeEndAndRejectedConfigurationsAreSilent) {
    runtime_ngs2_set_decoder(&kFake);
    Mixer(2);
    const auto data = At9({{1}, {2}});
    // Mono, one 64-sample frame per superframe; the block cuts the second superframe short.
    Play(sampler_[0], kNgs2WaveAtrac9, 1, data.data(), {Block(0, 12 + 5)}, 0, 0xFE010101);
    // Capturing around Play alone shows that the configuration is rejected while the voice is set
    // up and not in the render.
    testing::internal::CaptureStdout();
    Play(sampler_[1], kNgs2WaveAtrac9, 2, data.data(), {Block(0, 20)}, 0, 0x00112233);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("Ngs2: ATRAC9 config 00112233 rejected\n"), std::string::npos) << text;
    const auto out = Render(256);
    for (int s = 0; s < 256; ++s) {
        // Five bytes remain after the first superframe, fewer than a frame of eight, so one frame
        // of 64 samples is heard and the second marker is not.
        EXPECT_EQ(out[s * 2], s < 64 ? FakeSample(1, 0, s) : 0.0f) << s;
        EXPECT_EQ(out[s * 2 + 1], 0.0f) << s;
    }
    EXPECT_EQ(State(sampler_[1]).decoded_samples, 0u);
    EXPECT_EQ(State(sampler_[0]).decoded_size, 12u) << "the superframe with its padding";
}

// ---- Lines and the low-halvar warning mute.

TEST_F(Ngs2, TheLowHalvarWarningIsMutedOnlyWhenKqLowHalvarBeepStartsWithZero) {
    // An empty value counts as unset, and the first character decides, so 0ff mutes as 0 does.
    const struct {
        const char* value;
        const char* line;
        bool muted;
    } cases[] = {
        {nullptr, "Ngs2: low-halvar warning sound enabled (KQ_LOW_HALVAR_BEEP=unset)\n", false},
        {"", "Ngs2: low-halvar warning sound enabled (KQ_LOW_HALVAR_BEEP=unset)\n", false},
        {"1", "Ngs2: low-halvar warning sound enabled (KQ_LOW_HALVAR_BEEP=1)\n", false},
        {"0", "Ngs2: low-halvar warning sound muted (KQ_LOW_HALVAR_BEEP=0)\n", true},
        {"0ff", "Ngs2: low-halvar warning sound muted (KQ_LOW_HALVAR_BEEP=0ff)\n", true},
    };
    const std::vector<float> data(64, 0.125f);
    // The first four ids are those the mute applies to, and 7 is one it lets through.
    const uint64_t ids[] = {31, 32, 94, 99, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        runtime_ngs2_reset_for_test();
        if (c.value != nullptr) {
            setenv("KQ_LOW_HALVAR_BEEP", c.value, 1);
        } else {
            unsetenv("KQ_LOW_HALVAR_BEEP");
        }
        sampler_.clear();
        Mixer(5);
        for (uint32_t i = 0; i < 5; ++i) {
            Play(sampler_[i], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 256, 0, 0, 0, ids[i])});
        }
        testing::internal::CaptureStdout();
        const auto out = Render(8);
        Render(8);
        Render(8);
        const std::string text = testing::internal::GetCapturedStdout();
        // Five voices of 0.125 add up to 0.625. When muted, the voice with id 7 is the one left,
        // at 0.125.
        EXPECT_EQ(out[0], c.muted ? 0.125f : 0.625f);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        if (c.muted) {
            for (uint32_t i = 0; i < 4; ++i) {
                const std::string line = "Ngs2: muted low-halvar warning on voice " + std::to_string(i) + " (name id " +
                                         std::to_string(ids[i]) + ")\n";
                EXPECT_NE(text.find(line), std::string::npos) << line;
            }
            const std::string once = "Ngs2: sampler sound id 7 not matched while low-halvar warning is off\n";
            EXPECT_NE(text.find(once), std::string::npos);
            EXPECT_EQ(text.find(once), text.rfind(once)) << "printed once";
            size_t muted = 0;
            for (size_t at = 0; (at = text.find("muted low-halvar warning on", at)) != std::string::npos; ++at) {
                ++muted;
            }
            // Four muted voices over three renders would make 12 lines at one for each voice and
            // render, so eight shows the limit.
            EXPECT_EQ(muted, 8u) << "the first 8 only";
        } else {
            EXPECT_EQ(text.find("not matched"), std::string::npos);
        }
        unsetenv("KQ_LOW_HALVAR_BEEP");
    }
}

TEST_F(Ngs2, FirstRenderAndLogLines) {
    Mixer(1);
    const std::vector<float> data(96000, 0.5f);
    testing::internal::CaptureStdout();
    std::vector<float> a(32), b(64);
    const Ngs2RenderBufferInfo info[2] = {{a.data(), 128, kNgs2WavePcmF32L, 0}, {b.data(), 256, kNgs2WavePcmF32L, 2}};
    ngs2::system_render(system_, info, 2);
    // The second render must print nothing, since the comparison below is with the whole text.
    ngs2::system_render(system_, info, 2);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text,
              "Ngs2: render buffer 0: 128 bytes, type 0x18, 0 ch\n"
              "Ngs2: render buffer 1: 256 bytes, type 0x18, 2 ch\n");

    runtime_ngs2_reset_for_test();
    setenv("KQ_NGS2_LOG", "1", 1);
    sampler_.clear();
    Mixer(1);
    testing::internal::CaptureStdout();
    const float levels[2] = {0.5f, 0.25f};
    for (int i = 0; i < 8; ++i) {
        Control(sampler_[0], Chain().Volume(0, 0.5f));
    }
    Control(sampler_[0], Chain().Levels(1, 2, levels));
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 384000, 0, 0, 0, 5)});
    // 94 renders of 512 frames are 48128 frames, just past one second at 48 kHz, while 93 would
    // fall short. The data lasts two seconds, so the voice is still playing when the summary is
    // printed.
    for (int r = 0; r < 94; ++r) {
        Render(512);
    }
    text = testing::internal::GetCapturedStdout();
    unsetenv("KQ_NGS2_LOG");
    size_t volume_lines = 0;
    for (size_t at = 0; (at = text.find("param 0x2 size 16 next 0: 00000000 3f000000\n", at)) != std::string::npos;
         ++at) {
        ++volume_lines;
    }
    // The same volume was sent eight times and six of the lines were logged, so the log limits how
    // often it repeats a parameter. 3f000000 is the bit pattern of 0.5f.
    EXPECT_EQ(volume_lines, 6u) << text;
    EXPECT_NE(text.find("Ngs2: voice 0 matrix 1: 0.50 0.25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Ngs2: voice 0 blocks at "), std::string::npos) << text;
    EXPECT_NE(text.find(" [off 0 size 384000 rep 0 skip 0 n 0 ud 5]\n"), std::string::npos) << text;
    // The peak is the sample value 0.5 times the port volume 0.5.
    EXPECT_NE(text.find("Ngs2: last second: 94 renders, up to 1 sampler voices playing, peak 0.250\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Ngs2:  rack 0x1000 voice 0 state 0x3 ch 1 blocks 0/1 fifo "), std::string::npos) << text;
}

// ---- The render's contract: no host allocation, one lock per grain.

TEST_F(Ngs2, ARenderAllocatesNothing) {
    runtime_ngs2_set_decoder(&kFake);
    Mixer(3);
    const uint64_t sub = VoiceOf(MakeRack(kNgs2RackSubmixer, 1), 0);
    Control(sampler_[0], Chain().Patch(0, sub));
    Control(sub, Chain().Patch(0, master_));
    const std::vector<float> pcm(1000, 0.25f);
    std::vector<uint8_t> vag(32 * 10);
    for (size_t i = 0; i < vag.size(); i += 16) {
        vag[i] = 0x24; // row 2, shift 4
        vag[i + 2] = 0x35;
    }
    const auto at9 = At9({{1, 2}, {3, 4}});
    Play(sampler_[0], kNgs2WavePcmF32L, 2, pcm.data(), {Block(0, 4000, 0xFFFFFFFF)});
    Play(sampler_[1], kNgs2WaveVag, 2, vag.data(), {Block(0, 320, 0xFFFFFFFF)});
    Play(sampler_[2], kNgs2WaveAtrac9, 2, at9.data(), {Block(0, 40, 0xFFFFFFFF)}, 0, 0xFE020102);
    // A pitch other than 1 brings the resampler into the renders that are counted.
    Control(sampler_[1], Chain().Pitch(1.37f));
    std::vector<float> out(256 * 2);
    const Ngs2RenderBufferInfo info{out.data(), out.size() * 4, kNgs2WavePcmF32L, 2};
    ngs2::system_render(system_, &info, 1); // first-render lines
    // Read after voices, decoder and first render are done, so set-up allocations are left out of
    // the count.
    const size_t before = g_allocations.load();
    // 50 renders of 256 frames run through each block many times (500, 280 and 256 frames long),
    // so the count also covers the return to a block's start.
    for (int r = 0; r < 50; ++r) {
        ngs2::system_render(system_, &info, 1);
    }
    EXPECT_EQ(g_allocations.load(), before);
    // Rules out a mix that avoided allocations because it was silent.
    EXPECT_NE(out[0], 0.0f);
    EXPECT_EQ(State(sampler_[2]).flags, kNgs2StateInUse | kNgs2StatePlaying);
}

TEST_F(Ngs2, ParameterChangesFromAnotherThreadLandBetweenGrains) {
    Mixer(1);
    const std::vector<float> data(1024, 0.5f);
    Play(sampler_[0], kNgs2WavePcmF32L, 1, data.data(), {Block(0, 4096, 0xFFFFFFFF)});
    std::atomic<bool> done{false};
    std::thread steer([&] {
        // Each chain sets the volume twice; a render sees one of the final values for its whole grain.
        for (int i = 0; !done.load(); ++i) {
            const float v = i % 2 == 0 ? 1.0f : 0.5f;
            // The volume passes through 0 within the chain, so a render that got in between the
            // two blocks would show up as silence.
            Control(sampler_[0], Chain().Volume(0, 0.0f).Volume(0, v));
        }
    });
    int mixed = 0;
    for (int r = 0; r < 300; ++r) {
        const auto left = Channel(Render(256), 0);
        for (float x : left) {
            // Counts the samples that differ from the first of their grain; one is enough to show
            // a change in the middle of a render.
            mixed += x != left[0];
        }
        EXPECT_TRUE(left[0] == 0.5f || left[0] == 0.25f) << left[0];
    }
    // The thread uses locals of this test, so it is told to stop and joined before they go out of
    // scope.
    done = true;
    steer.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace ngs2_test
