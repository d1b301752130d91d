// The ATRAC9 decoder over FFmpeg's native one (libavcodec).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "atrac9.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// Indexed by the word's sampling-rate index: the rate and log2 of the frame's samples.
constexpr int kRates[16] = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000,
                            44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
// The exponent pairs with kRates at the same index: index 7 is 48000 Hz with 2^8 = 256 samples per
// frame and channel.
constexpr int kFrameLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// Indexed by the channel-configuration index: mono, dual mono, stereo, 5.1, 7.1, quad.
constexpr int kChannels[6] = {1, 2, 2, 6, 8, 4};

// State behind the opaque handle. The three FFmpeg pointers are owned here and freed together by
// CloseCodec. The info and superframe fields mean something only while initialized is true.
struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Atrac9CodecInfo info{};
    bool initialized = false;
    std::vector<int16_t> superframe; // the decoded superframe, interleaved
    // Zero makes the next Atrac9Decode call read input and decode; any other value makes it serve
    // from superframe without touching the input.
    int index = 0;                   // next frame of the superframe to hand out
};

// FFmpeg's free functions accept a null object and set the pointer to null afterwards, so this
// works on a half-built decoder and can run twice in a row.
void CloseCodec(Decoder& d) {
    avcodec_free_context(&d.context);
    av_packet_free(&d.packet);
    av_frame_free(&d.frame);
    d.initialized = false;
    d.index = 0;
}

// FFmpeg's planar or packed float, or 16-bit, output of a superframe as interleaved 16-bit samples.
bool StoreSuperframe(Decoder& d) {
    const AVFrame* f = d.frame;
    const int ch = d.info.channels;
    // FFmpeg returns a whole superframe as one AVFrame, so four frames of 256 samples must arrive
    // as 1024 samples per channel. Any other size or channel count is refused, because
    // Atrac9Decode later slices the buffer by these numbers without checking again.
    const size_t expected = static_cast<size_t>(d.info.frameSamples) * d.info.framesInSuperframe;
    if (f->ch_layout.nb_channels != ch || static_cast<size_t>(f->nb_samples) != expected) {
        return false;
    }
    d.superframe.resize(expected * ch);
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    for (size_t s = 0; s < expected; ++s) {
        for (int c = 0; c < ch; ++c) {
            float v;
            if (fmt == AV_SAMPLE_FMT_FLTP) {
                v = reinterpret_cast<const float*>(f->extended_data[c])[s];
            } else if (fmt == AV_SAMPLE_FMT_FLT) {
                // Packed samples alternate by channel: in stereo, the right channel of sample 3 is
                // at 3 * 2 + 1 = 7.
                v = reinterpret_cast<const float*>(f->data[0])[s * ch + c];
            } else {
                return false;
            }
            // Full scale 1.0 becomes 32768, one more than int16_t holds, so it is clamped to 32767
            // before the conversion; 0.5 becomes 16384.
            const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
            d.superframe[s * ch + c] = static_cast<int16_t>(std::lrint(scaled));
        }
    }
    return true;
}

} // namespace

// Writes to info only on success, so a refused word leaves the caller's structure as it was.
bool Atrac9ParseConfig(const uint8_t config[4], Atrac9CodecInfo* info) {
    if (config[0] != 0xFE) {
        return false;
    }
    // From the top, the 24 bits hold 4 of rate, 3 of channels, 1 of validation, 11 of frame bytes
    // and 2 of superframe index; the lowest 3 are not read. FE 74 17 F0 gives rate index 7 (48000
    // Hz), stereo, 191 + 1 = 192 bytes per frame and index 2, so 4 frames and a 768-byte
    // superframe.
    const uint32_t bits = (uint32_t{config[1]} << 16) | (uint32_t{config[2]} << 8) | config[3];
    const int rate_index = static_cast<int>(bits >> 20) & 0xF;
    const int channel_config = static_cast<int>(bits >> 17) & 0x7;
    const int validation = static_cast<int>(bits >> 16) & 1;
    const int frame_bytes = (static_cast<int>(bits >> 5) & 0x7FF) + 1;
    const int superframe_index = static_cast<int>(bits >> 3) & 0x3;
    // A channel index of 6 or 7 would read past kChannels. Refusing odd superframe indices leaves
    // only 1 or 4 frames per superframe.
    if (channel_config > 5 || validation != 0 || (superframe_index & 1) != 0) {
        return false;
    }
    Atrac9CodecInfo i{};
    i.channels = kChannels[channel_config];
    i.channelConfigIndex = channel_config;
    i.samplingRate = kRates[rate_index];
    i.framesInSuperframe = 1 << superframe_index;
    i.superframeSize = frame_bytes * i.framesInSuperframe;
    i.frameSamples = 1 << kFrameLog2[rate_index];
    i.wlength = 16;
    std::memcpy(i.configData, config, 4);
    *info = i;
    return true;
}

// Returns null when memory runs out. The new handle decodes nothing until Atrac9InitDecoder
// succeeds on it.
void* Atrac9GetHandle() {
    return new (std::nothrow) Decoder;
}

void Atrac9ReleaseHandle(void* handle) {
    auto* d = static_cast<Decoder*>(handle);
    if (d != nullptr) {
        CloseCodec(*d);
        delete d;
    }
}

// The old codec is closed before the new word is checked, so a failed call also ends a decoder
// that worked before. A result that is not one of the kAtrac9 codes is FFmpeg's own negative error
// from avcodec_open2.
int Atrac9InitDecoder(void* handle, const uint8_t config[4]) {
    auto* d = static_cast<Decoder*>(handle);
    if (d == nullptr) {
        return kAtrac9ErrorBadHandle;
    }
    CloseCodec(*d);
    Atrac9CodecInfo info{};
    if (config == nullptr || !Atrac9ParseConfig(config, &info)) {
        return kAtrac9ErrorConfig;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) {
        return kAtrac9ErrorDecoder;
    }
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr) {
        CloseCodec(*d);
        return kAtrac9ErrorDecoder;
    }
    // FFmpeg takes the word as 12 bytes of extradata {version (little-endian 32 bits), word, 0}
    // and the superframe size as the block alignment.
    constexpr int kExtradataSize = 12;
    // It has to come from FFmpeg's allocator because avcodec_free_context frees it along with the
    // context. The zeroed allocation also supplies the bytes left unset below.
    d->context->extradata = static_cast<uint8_t*>(av_mallocz(kExtradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (d->context->extradata == nullptr) {
        CloseCodec(*d);
        return kAtrac9ErrorDecoder;
    }
    d->context->extradata_size = kExtradataSize;
    d->context->extradata[0] = 2;
    std::memcpy(d->context->extradata + 4, config, 4);
    d->context->block_align = info.superframeSize;
    const int opened = avcodec_open2(d->context, codec, nullptr);
    if (opened < 0) {
        CloseCodec(*d);
        return opened;
    }
    // FFmpeg has read the same word by itself; the two readings must agree, or the sizes in info
    // would not describe its output.
    if (d->context->ch_layout.nb_channels != info.channels || d->context->sample_rate != info.samplingRate) {
        CloseCodec(*d);
        return kAtrac9ErrorConfig;
    }
    d->info = info;
    d->initialized = true;
    d->index = 0;
    return 0;
}

int Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info) {
    auto* d = static_cast<Decoder*>(handle);
    if (d == nullptr || info == nullptr) {
        return kAtrac9ErrorBadHandle;
    }
    if (!d->initialized) {
        return kAtrac9ErrorNotInitialized;
    }
    *info = d->info;
    return 0;
}

// Each call delivers one frame, and input must hold a whole superframe when index is 0. The byte
// count is this frame's share, 192 of 768 for four frames, so a caller that advances by it stands
// at the next superframe when index wraps.
int Atrac9Decode(void* handle, const uint8_t* input, size_t available, int16_t* pcm, int* bytes_used) {
    auto* d = static_cast<Decoder*>(handle);
    if (d == nullptr || pcm == nullptr || bytes_used == nullptr) {
        return kAtrac9ErrorBadHandle;
    }
    if (!d->initialized) {
        return kAtrac9ErrorNotInitialized;
    }
    const int frames = d->info.framesInSuperframe;
    const int size = d->info.superframeSize;
    if (d->index == 0) {
        if (input == nullptr || available < static_cast<size_t>(size)) {
            return kAtrac9ErrorShortInput;
        }
        // The packet is a copy with FFmpeg's zeroed padding behind it, so the bit reader never
        // reaches past the bytes given.
        av_packet_unref(d->packet);
        if (av_new_packet(d->packet, size) < 0) {
            return kAtrac9ErrorDecoder;
        }
        std::memcpy(d->packet->data, input, static_cast<size_t>(size));
        int result = avcodec_send_packet(d->context, d->packet);
        if (result >= 0) {
            result = avcodec_receive_frame(d->context, d->frame);
        }
        if (result >= 0 && !StoreSuperframe(*d)) {
            result = AVERROR_INVALIDDATA;
        }
        // The samples are already copied to superframe, so FFmpeg's buffers can be released on
        // success and failure alike.
        av_frame_unref(d->frame);
        if (result < 0) {
            // Drops what the failed packet left in the codec. The index is still 0, so the next
            // call starts with a fresh superframe.
            avcodec_flush_buffers(d->context);
            return result;
        }
    }
    // Counts values over all channels: a stereo frame of 256 samples takes 512, and frame 2 starts
    // at value 1024.
    const size_t samples = static_cast<size_t>(d->info.frameSamples) * d->info.channels;
    std::memcpy(pcm, d->superframe.data() + samples * d->index, samples * sizeof(int16_t));
    *bytes_used = size * (d->index + 1) / frames - size * d->index / frames;
    d->index = (d->index + 1) % frames;
    return 0;
}

// Frames not yet handed out are dropped, and the next decode call needs input again. The codec
// itself is not flushed.
void Atrac9ResetIndexInSuperframe(void* handle) {
    if (auto* d = static_cast<Decoder*>(handle)) {
        d->index = 0;
    }
}

// The initializers are positional, so their order must follow the fields of Atrac9Api.
const Atrac9Api kAtrac9Library = {
    Atrac9GetHandle, Atrac9ReleaseHandle, Atrac9InitDecoder, Atrac9GetCodecInfo, Atrac9Decode,
    Atrac9ResetIndexInSuperframe,
};
