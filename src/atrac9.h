// ATRAC9 frame decoding for the audio-decode jobs and the voice mixer: a decoder handle per
// instance or voice, initialised from the stream's 4-byte configuration word, handing out one frame
// at a time as interleaved 16-bit PCM with the input bytes it used.
//
// The calls are the ones of Sony's LibAtrac9, with one change: the decode call is given the bytes
// available and never reads past them. The back end is FFmpeg's native ATRAC9 decoder, which decodes
// a whole superframe per packet: the first frame of a superframe needs the whole superframe in the
// input; its "bytes used" are the superframe's size split over its frames (positive for every frame,
// summing to the superframe), so callers that count a superframe's bytes down frame by frame see it
// end exactly at its last frame.
//
// A handle is used by one thread at a time; different handles are independent.
#pragma once

#include <cstddef>
#include <cstdint>

struct Atrac9CodecInfo {
    int channels;
    int channelConfigIndex;
    int samplingRate;
    int superframeSize;     // bytes
    int framesInSuperframe; // 1 or 4
    int frameSamples;       // per channel: 64, 128 or 256
    int wlength;            // bits per output sample (16)
    uint8_t configData[4];
};

// The most samples (all channels) one frame can hold.
inline constexpr int kAtrac9MaxFrameSamples = 8 * 256;

// Error codes of the calls (0 is success). Decode failures inside the stream answer FFmpeg's own
// (negative) error code.
inline constexpr int kAtrac9ErrorConfig = 0x1001;         // not an ATRAC9 configuration word
inline constexpr int kAtrac9ErrorNotInitialized = 0x1002; // decode before a successful init
inline constexpr int kAtrac9ErrorShortInput = 0x1003;     // less than the superframe at its first frame
inline constexpr int kAtrac9ErrorDecoder = 0x1004;        // the decoder could not be set up
inline constexpr int kAtrac9ErrorBadHandle = 0x1005;

// The stream parameters a configuration word gives ({0xFE, rate and channel layout, frame size,
// superframe index}), without a decoder; false for a word that is not a valid configuration.
bool Atrac9ParseConfig(const uint8_t config[4], Atrac9CodecInfo* info);

// A new decoder handle (not yet initialised), or null when out of memory.
void* Atrac9GetHandle();
void Atrac9ReleaseHandle(void* handle);
// 0, or an error code (the handle is then not initialised).
int Atrac9InitDecoder(void* handle, const uint8_t config[4]);
int Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info);
// Decodes the next frame of the current superframe from `input` (the frame's first byte, `available`
// bytes readable) into `pcm` (frameSamples x channels interleaved samples). 0 with `bytes_used` set,
// or an error code (nothing used; a failed superframe is dropped, so the next call starts a new one).
int Atrac9Decode(void* handle, const uint8_t* input, size_t available, int16_t* pcm, int* bytes_used);
// The frame position back to the start of a superframe (IndexInSuperframe = 0): the decoded
// superframe is dropped.
void Atrac9ResetIndexInSuperframe(void* handle);

// The calls as a table, so the users of the decoder can be tested with another one behind them.
struct Atrac9Api {
    void* (*get_handle)();
    void (*release_handle)(void* handle);
    int (*init_decoder)(void* handle, const uint8_t config[4]);
    int (*get_codec_info)(void* handle, Atrac9CodecInfo* info);
    int (*decode)(void* handle, const uint8_t* input, size_t available, int16_t* pcm, int* bytes_used);
    void (*reset_index)(void* handle);
};
extern const Atrac9Api kAtrac9Library;
