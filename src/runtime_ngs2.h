// The voice-mixing library (sceNgs2): systems, racks of voices (samplers, submixers, reverbs and
// mastering voices) steered by chains of parameter blocks, and the render call that mixes one grain
// into the game's buffers. Sampler voices decode PCM, HEVAG or ATRAC9 blocks into a 1024-frame
// ring, resample it by pitch with linear interpolation and send through up to eight ports (volume or
// level matrix) into other voices; submixers pass their input on in dependency order; mastering
// voices write the render buffers.
//
// Threads and locks: any game thread. One process-wide mutex guards the record pool, the rack list
// and every voice; every export takes it except sceNgs2SystemDestroy, sceNgs2RackQueryBufferSize
// and sceNgs2RackGetVoiceHandle. A render holds it for its whole grain, so a parameter change from
// another thread lands between grains, and allocates nothing on the host heap. Nothing calls back
// into the game.
//
// Records (systems, racks, voices) live in guest-addressable memory from a pool over
// runtime_low_map; a destroyed rack's memory is cleared and reused by a later rack that fits, and
// its voice handles are refused from the moment it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

struct Atrac9Api;

inline constexpr int32_t kNgs2ErrorInvalidOutAddress = static_cast<int32_t>(0x804A0053u);
inline constexpr int32_t kNgs2ErrorInvalidHandle = static_cast<int32_t>(0x804A0230u);

// Rack type ids; any other id behaves as a submixer.
inline constexpr uint32_t kNgs2RackSampler = 0x1000;
inline constexpr uint32_t kNgs2RackSubmixer = 0x2000;
inline constexpr uint32_t kNgs2RackReverb = 0x2001;
inline constexpr uint32_t kNgs2RackMastering = 0x3000;

// Waveform and render-buffer types.
inline constexpr uint32_t kNgs2WavePcmI16B = 17;
inline constexpr uint32_t kNgs2WavePcmI16L = 18;
inline constexpr uint32_t kNgs2WavePcmF32L = 24;
inline constexpr uint32_t kNgs2WaveVag = 28;
inline constexpr uint32_t kNgs2WaveAtrac9 = 64;

// Voice state bits.
inline constexpr uint32_t kNgs2StateInUse = 1;
inline constexpr uint32_t kNgs2StatePlaying = 2;
inline constexpr uint32_t kNgs2StatePaused = 4;
inline constexpr uint32_t kNgs2StateStopped = 8;
inline constexpr uint32_t kNgs2StateError = 16;
inline constexpr uint32_t kNgs2StateEmpty = 32;

// Parameter block ids.
inline constexpr uint32_t kNgs2ParamMatrixLevels = 1;
inline constexpr uint32_t kNgs2ParamPortVolume = 2;
inline constexpr uint32_t kNgs2ParamPortMatrix = 3;
inline constexpr uint32_t kNgs2ParamPortDelay = 4;
inline constexpr uint32_t kNgs2ParamPatch = 5;
inline constexpr uint32_t kNgs2ParamEvent = 6;
inline constexpr uint32_t kNgs2ParamSamplerSetup = 0x10000000;
inline constexpr uint32_t kNgs2ParamSamplerBlocks = 0x10000001;
inline constexpr uint32_t kNgs2ParamSamplerPitch = 0x10000005;
inline constexpr uint32_t kNgs2ParamMasteringOutput = 0x30000005;

// Voice events (parameter block 6).
enum Ngs2Event : uint32_t {
    kNgs2EventPlay = 0,
    kNgs2EventStop = 1,
    kNgs2EventStopImm = 2,
    kNgs2EventKill = 3,
    kNgs2EventPause = 4,
    kNgs2EventResume = 5,
};

// Structures in guest memory.
struct Ngs2SystemOption {
    uint64_t size;
    char name[16];
    uint32_t flags;
    uint32_t max_grain_samples;
    uint32_t num_grain_samples;
    uint32_t sample_rate;
    uint32_t reserved[6];
};
struct Ngs2RackOption {
    uint64_t size;
    char name[16];
    uint32_t flags;
    uint32_t max_grain_samples;
    uint32_t max_voices;
    uint32_t max_input_delay_blocks;
    uint32_t max_matrices;
    uint32_t max_ports;
    uint32_t reserved[20];
};
struct Ngs2BufferAllocator {
    uint64_t alloc;
    uint64_t release;
    uint64_t user_data;
};
struct Ngs2ContextBufferInfo {
    uint64_t host_buffer;
    uint64_t host_buffer_size;
    uint64_t reserved[5];
    uint64_t user_data;
};
struct Ngs2RenderBufferInfo {
    void* buffer;
    uint64_t buffer_size;
    uint32_t waveform_type;
    uint32_t num_channels;
};
struct Ngs2SamplerState {
    uint32_t flags;
    float envelope_height;
    float peak_height;
    uint32_t reserved;
    uint64_t decoded_samples;
    uint64_t decoded_size;
    uint64_t user_data;
    uint64_t waveform;
};
struct Ngs2WaveformFormat {
    uint32_t type;
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t config;
    uint32_t frame_offset;
    uint32_t frame_margin;
};
struct Ngs2WaveformBlock {
    uint32_t data_offset;
    uint32_t data_size;
    uint32_t repeats; // extra plays; 0xFFFFFFFF endless
    uint32_t skip_samples;
    uint32_t samples; // 0: no limit
    uint32_t reserved;
    uint64_t user_data;
};
struct Ngs2ParamHeader {
    uint16_t size; // bytes of the block, header included
    int16_t next;  // byte distance to the next header; 0 ends the chain
    uint32_t id;
};
static_assert(sizeof(Ngs2SystemOption) == 64 && sizeof(Ngs2RackOption) == 128 && sizeof(Ngs2BufferAllocator) == 24);
static_assert(sizeof(Ngs2ContextBufferInfo) == 64 && sizeof(Ngs2RenderBufferInfo) == 24);
static_assert(sizeof(Ngs2SamplerState) == 48 && sizeof(Ngs2WaveformFormat) == 24 && sizeof(Ngs2WaveformBlock) == 32);
static_assert(sizeof(Ngs2ParamHeader) == 8);

// The host address of the library's export named by the import `name`, else 0; always 0 when
// KQ_NGS2 starts with '0', so the library is absent for the game.
uint64_t runtime_ngs2_resolve(const char* name);

// Guest exports (System V). Handles are the host addresses of the records.
namespace ngs2 {
int32_t system_create(const Ngs2SystemOption* option, const Ngs2BufferAllocator* allocator, uint64_t* out);
int32_t system_destroy(uint64_t handle, Ngs2ContextBufferInfo* info);
int32_t system_render(uint64_t handle, const Ngs2RenderBufferInfo* buffers, uint32_t count);
int32_t rack_query_buffer_size(uint32_t rack_id, const Ngs2RackOption* option, Ngs2ContextBufferInfo* out);
int32_t rack_create(uint64_t system, uint32_t rack_id, const Ngs2RackOption* option, const Ngs2ContextBufferInfo* info,
                    uint64_t* out);
int32_t rack_create_with_allocator(uint64_t system, uint32_t rack_id, const Ngs2RackOption* option,
                                   const Ngs2BufferAllocator* allocator, uint64_t* out);
int32_t rack_destroy(uint64_t handle, Ngs2ContextBufferInfo* info);
int32_t rack_get_voice_handle(uint64_t handle, uint32_t index, uint64_t* out);
int32_t voice_control(uint64_t handle, const Ngs2ParamHeader* param);
int32_t voice_get_state(uint64_t handle, void* out, uint32_t size);
} // namespace ngs2

// Tests. The decoder behind ATRAC9 voices (null: the ATRAC9 library); set it with no ATRAC9 voice
// set up.
void runtime_ngs2_set_decoder(const Atrac9Api* api);
// Where the pool takes its chunks (null: runtime_low_map), for trees that cannot map the low window.
void runtime_ngs2_set_mapper(void* (*map)(uint64_t size, int prot));
// The four predictor coefficients of HEVAG row `row` (0..127).
const float* runtime_ngs2_hevag_row(int row);
// Bytes the pool has handed out so far.
uint64_t runtime_ngs2_pool_used();
// Destroys every rack and forgets what was read or printed once (first render, KQ_NGS2_LOG,
// KQ_LOW_HALVAR_BEEP, message counts), so the next test starts as a fresh process would.
void runtime_ngs2_reset_for_test();
