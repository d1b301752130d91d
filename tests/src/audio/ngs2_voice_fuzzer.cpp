// Sampler voices over the game's waveform data on FFmpeg's ATRAC9 decoder: the format, channel
// count, configuration word, pitch and up to four blocks come from the input, the data is the rest.
// Voices read only inside their blocks (the sanitizer watches the data's exact extent), renders
// always return, and what reaches the render buffer stays within -1..1 (NaN and infinities in float
// data included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "runtime_gpu_services.h"
#include "runtime_ngs2.h"
#include "src/audio/ngs2_params.h"
#include "src/fuzz/fuzz_check.h"

// The guest window is not part of what is fuzzed.
void* runtime_low_map(uint64_t size, int) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

namespace {

template <typename Body>
void Control(uint64_t voice, uint32_t id, const Body& body) {
    FuzzCheck(Ngs2ControlOne(voice, id, body) == 0, "control refused");
}

constexpr uint32_t kTypes[] = {17, 18, 19, 20, 21, 22, 23, 24, kNgs2WaveVag, kNgs2WaveAtrac9};
constexpr size_t kHeader = 8 + 4 * 8;

} // namespace

// Input: type (1), channels (1), configuration word (4, big-endian), pitch (1), block count (1),
// four blocks of offset (2), size (2), repeats (1), skip (1), samples (2); then the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size <= kHeader || size > (1 << 16)) {
        return 0;
    }
    static uint64_t system = 0;
    if (system == 0) {
        ngs2::system_create(nullptr, nullptr, &system);
    }
    // Racks per input: destroying them releases the decoder, and the next input reuses their memory.
    Ngs2RackOption option{};
    option.max_voices = 1;
    uint64_t samplers = 0, masters = 0, voice = 0, master = 0;
    ngs2::rack_create(system, kNgs2RackSampler, &option, nullptr, &samplers);
    ngs2::rack_create(system, kNgs2RackMastering, &option, nullptr, &masters);
    ngs2::rack_get_voice_handle(samplers, 0, &voice);
    ngs2::rack_get_voice_handle(masters, 0, &master);
    Control(voice, kNgs2ParamPatch, Ngs2PatchBody{0, 0, master});
    const uint32_t type = kTypes[in[0] % 10];
    const uint32_t channels = in[1] % 8 + 1;
    const uint32_t config = (uint32_t{in[2]} << 24) | (uint32_t{in[3]} << 16) | (uint32_t{in[4]} << 8) | in[5];
    const float pitch = 0.25f + static_cast<float>(in[6]) / 64.0f;
    const uint32_t count = in[7] % 4 + 1;
    const std::vector<uint8_t> data(in + kHeader, in + size);
    const auto length = static_cast<uint32_t>(data.size());
    std::vector<Ngs2WaveformBlock> blocks;
    for (uint32_t b = 0; b < count; ++b) {
        const uint8_t* p = in + 8 + b * 8;
        const uint32_t offset = (p[0] | p[1] << 8) % length;
        const uint32_t bytes = (p[2] | p[3] << 8) % (length - offset + 1);
        const uint32_t repeats = p[4] == 255 ? 0xFFFFFFFFu : p[4] % 4;
        blocks.push_back({offset, bytes, repeats, p[5], static_cast<uint32_t>(p[6] | p[7] << 8), 0, b});
    }
    Control(voice, kNgs2ParamSamplerSetup, Ngs2WaveformFormat{type, channels, 48000, config, 0, 0});
    Control(voice, kNgs2ParamSamplerBlocks,
            Ngs2BlocksBody{reinterpret_cast<uint64_t>(data.data()), 0, count, reinterpret_cast<uint64_t>(blocks.data())});
    Control(voice, kNgs2ParamSamplerPitch, pitch);
    Control(voice, kNgs2ParamEvent, uint32_t{kNgs2EventPlay});

    static float out[512 * 2];
    const Ngs2RenderBufferInfo info{out, sizeof(out), kNgs2WavePcmF32L, 2};
    for (int grain = 0; grain < 4; ++grain) {
        FuzzCheck(ngs2::system_render(system, &info, 1) == 0, "render failed");
        for (float x : out) {
            FuzzCheck(x >= -1.0f && x <= 1.0f, "render outside -1..1");
        }
    }
    FuzzCheck(ngs2::rack_destroy(samplers, nullptr) == 0 && ngs2::rack_destroy(masters, nullptr) == 0,
              "destroy refused");
    return 0;
}
