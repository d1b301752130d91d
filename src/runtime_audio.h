// The audio output library (sceAudioOut): 25 ports in a fixed table, 48 kHz PCM written one buffer
// per call, converted to the device's channel count with the port's volumes and the master gain,
// and the pacing that blocks the game's audio threads at the real-time rate of the audio.
//
// Host side: SDL2's audio. SDL2 cannot bind several streams to one device, so each host device (the
// default playback device, and a pad-speaker endpoint found by name) is opened once and mixes in its
// callback: every port keeps a queue in its converted format, the callback converts each port's
// queue to the device format and sums them, clamping. Without SDL audio (`KQ_AUDIO` "none", or SDL
// failing) every port plays into a silent timer sink that keeps the same pacing.
//
// Threads and locks: game threads call the exports; SDL's audio thread runs the mix. `table_lock`
// guards the port table and what is decided once; each port's lock serialises its outputs, volume
// changes and close (order: table before port). A pacing output sleeps holding only its port's lock.
// The callback takes only the port queues' own locks, never a port lock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kAudioOutErrorNotOpened = static_cast<int32_t>(0x80260001u);
inline constexpr int32_t kAudioOutErrorInvalidPort = static_cast<int32_t>(0x80260003u);
inline constexpr int32_t kAudioOutErrorInvalidPointer = static_cast<int32_t>(0x80260004u);
inline constexpr int32_t kAudioOutErrorPortFull = static_cast<int32_t>(0x80260005u);
inline constexpr int32_t kAudioOutErrorInvalidSize = static_cast<int32_t>(0x80260006u);
inline constexpr int32_t kAudioOutErrorInvalidFormat = static_cast<int32_t>(0x80260007u);
inline constexpr int32_t kAudioOutErrorInvalidSampleFreq = static_cast<int32_t>(0x80260008u);
inline constexpr int32_t kAudioOutErrorInvalidVolume = static_cast<int32_t>(0x80260009u);
inline constexpr int32_t kAudioOutErrorInvalidPortType = static_cast<int32_t>(0x8026000Au);
inline constexpr int32_t kAudioOutErrorAlreadyInit = static_cast<int32_t>(0x8026000Eu);
inline constexpr int32_t kAudioOutErrorNotInit = static_cast<int32_t>(0x8026000Fu);

struct AudioOutOutputParam {
    int32_t handle;
    uint32_t padding;
    const void* data;
};
static_assert(sizeof(AudioOutOutputParam) == 16);

struct AudioOutPortState {
    uint16_t output;
    uint8_t channel;
    uint8_t reserved;
    int16_t volume;
    uint16_t reroute;
    uint64_t flag;
    uint64_t reserved64[2];
};
static_assert(sizeof(AudioOutPortState) == 32);

// The host address of the library's export named by the import `name`, else 0.
uint64_t runtime_audio_resolve(const char* name);
// "Runtime: audio ports opened=..., buffers output=..." on standard output.
void runtime_audio_report();

// Guest exports (System V).
int32_t audio_init();
int32_t audio_open(int32_t user, int32_t type, int32_t index, uint32_t length, uint32_t rate, uint32_t param);
int32_t audio_close(int32_t handle);
int32_t audio_output(int32_t handle, const void* buffer);
int32_t audio_outputs(const AudioOutOutputParam* params, uint32_t count);
int32_t audio_volume(int32_t handle, int32_t flags, const int32_t* volumes);
int32_t audio_state(int32_t handle, AudioOutPortState* state);
int32_t audio_last_time(int32_t handle, uint64_t* time_us);

// The conversion of one guest buffer to the device's channel count (no allocation, no lock).
// `out_channels` equal to the format's count: volumes, gain and the 8-channel reorder; fewer: the
// downmix. Float ports write floats, 16-bit ports 16-bit samples, clamped.
struct AudioConversion {
    int channels;     // guest channels: 1, 2 or 8
    int out_channels; // device channels: 1..channels
    bool is_float;
    bool std_layout; // 8 channels in the host's 7.1 order
};
void audio_convert(const AudioConversion& c, const void* input, int frames, const int32_t volume[8], float gain,
                   void* output);

// The seam between the library and the host audio layer, for tests: what the device reports and
// what the port queues hold. Set before the first open that learns the device (after
// runtime_audio_reset_for_test).
struct AudioHostSeam {
    int device_channels = 0;  // 1..8 replaces the default device's channel count; 0: as SDL reports
    int64_t queued_bytes = -1; // >= 0: every port queue reads as holding this many bytes; -1: real
};
void runtime_audio_set_seam(const AudioHostSeam& seam);

// A port's pacing clock as the output path keeps it; false for a handle that is not open.
struct AudioPacing {
    uint64_t next_deadline_ns; // CLOCK_MONOTONIC; 0 before the first paced output
    int64_t adjust_ns;         // drift correction added to every deadline
    uint64_t period_ns;
    int out_channels;
    bool has_stream; // false: the silent timer sink
};
bool runtime_audio_pacing(int32_t handle, AudioPacing* out);

// Tests only, with no output in flight: closes every port, shuts SDL's audio down and forgets
// everything decided once (initialisation, back end, device, variables, seam, counters).
void runtime_audio_reset_for_test();
