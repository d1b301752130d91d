/*
 * Plays the game's audio output ports through SDL, or only times them when no SDL stream is
 * available. An open claims a slot in a fixed port table and attaches it to a shared host device.
 * Each output call converts one buffer to the host's channel layout, sleeps until the port's
 * deadline and appends the result to the port's queue. The device callback drains those queues on
 * SDL's audio thread, resamples and sums them. Slot ownership and configuration are under
 * table_lock, a port's own state is under its lock, and where both are held table_lock is taken
 * first.
 */
#include "runtime_audio.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "shim/kqgpu.h"

namespace {

// The sum of the counts in kPortRanges (8+1+4+4+4+2+2), so a slot number found through a range
// stays inside the table.
constexpr int kPortCount = 25;
constexpr uint32_t kRate = 48000;
constexpr size_t kMaxBufferBytes = 65536; // 2048 frames x 8 channels x 4 bytes

// Maps a guest port type to its contiguous slots in the port table. Type 3, for example, owns
// slots 13 to 16, so a fifth open of that type finds no free slot.
struct PortRange {
    int type;
    int first;
    int count;
};
constexpr PortRange kPortRanges[] = {
    {0, 0, 8}, {1, 8, 1}, {2, 9, 4}, {3, 13, 4}, {4, 17, 4}, {126, 21, 2}, {127, 23, 2},
};
constexpr int kPadSpeakerType = 4;

// What the low byte of the open parameter selects, as an index into kFormats. With std_layout the
// eight channels already come in the host's order, so a straight copy needs no remap.
struct FormatInfo {
    int channels;
    bool is_float;
    bool std_layout;
};
constexpr FormatInfo kFormats[] = {
    {1, false, false}, {2, false, false}, {8, false, false}, {1, true, false},
    {2, true, false},  {8, true, false},  {8, false, true},  {8, true, true},
};

// Guest order L R C LFE SL SR BL BR and the host's 7.1 order L R C LFE BL BR SL SR differ in the
// last four channels; the permutation maps either into the other.
constexpr int kRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};

// Written in lower case because ContainsNoCase lowers only the device name and not the part it
// looks for.
const char* const kPadSpeakerNames[] = {"dualsense", "dualshock", "wireless controller"};

// Pacing and the last-output time use the monotonic clock, so a change of the wall clock cannot
// stretch or skip a deadline.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct HostDevice;

// What the device's callback drains: the port's converted buffers, in the port's format.
struct PortQueue {
    // Held just for the copy, so the audio callback does not have to wait for an output call that
    // is sleeping under the port's lock.
    std::mutex lock;
    std::vector<uint8_t> bytes;
    // Bytes before head have been played; the unread data runs from head to the end of the vector.
    size_t head = 0;

    size_t Size() {
        std::lock_guard guard(lock);
        return bytes.size() - head;
    }
    void Put(const void* data, size_t size) {
        std::lock_guard guard(lock);
        // Once everything has been read the storage can be reused from the start, which keeps the
        // vector from growing while the callback keeps up.
        if (head != 0 && head == bytes.size()) {
            bytes.clear();
            head = 0;
        }
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    // Takes up to `size` bytes (whole frames of `frame_bytes`); returns how many.
    size_t Take(uint8_t* out, size_t size, size_t frame_bytes) {
        std::lock_guard guard(lock);
        size_t n = std::min(size, bytes.size() - head);
        // Rounding down to a whole frame keeps the channels aligned. With 8-byte frames, 1020
        // available bytes give 1016 and leave 4 queued.
        n -= n % frame_bytes;
        std::memcpy(out, bytes.data() + head, n);
        head += n;
        // Drops the played prefix when it is both over 64 KiB and more than half of the vector.
        // The bytes moved are then fewer than those already played, so the cost of erasing stays
        // small per buffer.
        if (head > 65536 && head * 2 > bytes.size()) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(head));
            head = 0;
        }
        return n;
    }
};

// One slot of the port table. Slots are static and are reused rather than freed, so a Port pointer
// stays valid after table_lock is released. The used flag is claimed and cleared under table_lock.
struct Port {
    int used = 0;
    int type = 0;
    int channels = 0;
    // Channels after conversion, at most the guest's count. FrameBytes, the queue and the dump all
    // work in this layout, not the guest's.
    int out_channels = 0;
    int is_float = 0;
    int frames = 0;
    int sample_bytes = 0;
    int std_layout = 0;
    // Target depth of the queue, counted in buffers of this port's length.
    int queue_buffers = 0;
    // Per-channel gain in fixed point, where 32768 is unity.
    int32_t volume[8] = {};
    // The port's stream: its device and the converter the callback runs, or none (timer sink).
    HostDevice* device = nullptr;
    SDL_AudioStream* converter = nullptr;
    PortQueue queue;
    // Absolute monotonic time at which the next paced output may proceed; 0 means that no buffer
    // has set a schedule yet.
    uint64_t next_deadline_ns = 0;
    // Signed correction added to the deadline for each buffer, recomputed after every 32 buffers
    // from the lowest queue level seen among them.
    int64_t adjust_ns = 0;
    int window_min = 0;
    int window_count = 0;
    // Atomic so that audio_last_time can read it without the port lock, which an output call holds
    // while it sleeps.
    std::atomic<uint64_t> last_output_us{0};
    std::mutex lock;
    FILE* dump = nullptr;
    int stats = 0;
    uint64_t stat_start_ns = 0, stat_last_ns = 0, stat_max_gap_ns = 0;
    unsigned stat_starved = 0, stat_buffers = 0;
    int stat_min_queued = 0;

    int FrameBytes() const { return out_channels * sample_bytes; }
};

// A host playback device opened once; its callback sums every attached port. `ports` changes only
// under SDL_LockAudioDevice, which the callback runs inside.
struct HostDevice {
    std::string name; // empty: the default device
    SDL_AudioDeviceID id = 0;
    SDL_AudioSpec spec{};
    std::vector<Port*> ports;
    // Working buffers of the callback, kept between calls so that it seldom has to allocate on the
    // audio thread.
    std::vector<float> mix;
    std::vector<uint8_t> pull;
    std::vector<float> converted;
};

std::mutex table_lock;
Port ports[kPortCount];
bool initialized = false;
std::atomic<int> pad_speaker_enabled{1}; // read by outputs without table_lock
int sdl_ready = -1; // -1 unknown, 0 no SDL audio, 1 ready
std::atomic<float> master_gain{1.0f};
int device_channels = 0; // 0 unknown, -1 none, else 1..8
bool config_read = false;
int queue_frames = 1536;
int stats_enabled = 0;
std::string dump_prefix;
bool dump_enabled = false;
AudioHostSeam seam;
std::vector<HostDevice*> devices;
std::atomic<size_t> ports_opened{0};
std::atomic<size_t> buffers_out{0};
// Zero bytes are silence in both the s16 and the float format, so one block serves either kind of
// port.
const uint8_t kSilence[kMaxBufferBytes] = {};

// The handle carries a tag in bits 24 to 29, the port type from bit 16 and the slot number in the
// low byte. Only the tag and the slot are checked here; whether the slot is open is a separate
// test.
bool ValidHandle(int32_t handle) {
    return (static_cast<uint32_t>(handle) & 0x3F000000u) == 0x20000000u && (handle & 0xFF) < kPortCount;
}

const PortRange* RangeOf(int type) {
    for (const PortRange& r : kPortRanges) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// Reads the variables of the open path once (table_lock held).
void ReadConfig() {
    if (config_read) {
        return;
    }
    config_read = true;
    queue_frames = 1536;
    if (const char* v = std::getenv("KQ_AUDIO_QUEUE_MS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        // strtol accepts leading spaces and signs, so the first character must be a digit as well.
        // Anything but a plain number from 1 to 500 leaves the default of 1536 frames, which is 32
        // ms.
        if (*end == '\0' && std::isdigit(static_cast<unsigned char>(*v)) && ms >= 1 && ms <= 500) {
            // 48 frames make one millisecond at 48 kHz, so 10 ms becomes 480 frames.
            queue_frames = static_cast<int>(ms) * 48;
        }
    }
    stats_enabled = std::getenv("KQ_AUDIO_STATS") != nullptr;
    const char* dump = std::getenv("KQ_AUDIO_DUMP");
    dump_enabled = dump != nullptr;
    dump_prefix = dump != nullptr ? dump : "";
}

// The back end, decided once (table_lock held).
bool SdlAudio() {
    // A failed start is remembered too: later opens go straight to the timer sink until the test
    // reset.
    if (sdl_ready < 0) {
        const char* mode = std::getenv("KQ_AUDIO");
        if (mode != nullptr && std::strcmp(mode, "none") == 0) {
            sdl_ready = 0;
        } else {
            sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 1 : 0;
        }
        const char* driver = sdl_ready != 0 ? SDL_GetCurrentAudioDriver() : nullptr;
        std::printf("Runtime: audio backend %s\n", sdl_ready != 0 ? (driver != nullptr ? driver : "SDL") : "timer (silent)");
        std::fflush(stdout);
    }
    return sdl_ready == 1;
}

// The device's channel count and the master gain, learned once (table_lock held).
void AudioLevels() {
    if (device_channels != 0) {
        return;
    }
    if (const char* v = std::getenv("KQ_AUDIO_GAIN")) {
        const float g = std::strtof(v, nullptr);
        // Zero, negative, oversized and unparsable values, and NaN, fail this test and leave the
        // gain as it was.
        if (g > 0.0f && g <= 8.0f) {
            master_gain = g;
        }
    }
    // Set before the query so that a failure is also remembered and the device is not asked again
    // on each open.
    device_channels = -1;
    // A count supplied by the seam wins over SDL's answer, so the fold-down can be exercised
    // without matching hardware.
    if (seam.device_channels >= 1 && seam.device_channels <= 8) {
        device_channels = seam.device_channels;
    } else {
        SDL_AudioSpec spec{};
        char* name = nullptr;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && spec.channels >= 1 && spec.channels <= 8) {
            device_channels = spec.channels;
        }
        // SDL allocates the name for the caller. It is still null if the query failed, which
        // SDL_free accepts.
        SDL_free(name);
    }
    std::printf("Runtime: audio device %d ch, gain %.2f\n", device_channels > 0 ? device_channels : 0,
                static_cast<double>(master_gain.load()));
    std::fflush(stdout);
}

bool ContainsNoCase(const char* text, const char* part) {
    std::string t(text);
    for (char& c : t) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return t.find(part) != std::string::npos;
}

// The first playback device whose name marks it as a controller's speaker, or empty.
std::string PadSpeakerDevice() {
    // SDL can return -1 when it cannot list the devices; the loop then does not run and the
    // default device is used.
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name == nullptr) {
            continue;
        }
        for (const char* part : kPadSpeakerNames) {
            if (ContainsNoCase(name, part)) {
                std::printf("Runtime: controller speaker playback endpoint: %s\n", name);
                return name;
            }
        }
    }
    std::printf("Runtime: no DualSense/DualShock playback endpoint found among %d SDL audio devices\n", count);
    std::printf("Runtime: controller speaker port will use the system default playback device\n");
    std::fflush(stdout);
    return {};
}

// Runs on SDL's audio thread with the device lock held, so the port list and the converters cannot
// change underneath it. The length is in bytes of the device's float format.
void MixCallback(void* userdata, Uint8* stream, int len) {
    auto* d = static_cast<HostDevice*>(userdata);
    const size_t samples = static_cast<size_t>(len) / sizeof(float);
    // Starting from zero means that a port with too little data adds silence for the part it
    // cannot fill.
    d->mix.assign(samples, 0.0f);
    d->converted.resize(samples);
    const size_t device_frames = samples / d->spec.channels;
    for (Port* p : d->ports) {
        const size_t frame_bytes = static_cast<size_t>(p->FrameBytes());
        // Frames in at 48 kHz for the device's frames out, rounded up; the converter keeps any rest.
        const size_t want_frames = (device_frames * kRate + d->spec.freq - 1) / d->spec.freq;
        // Repeats because the resampler may hold some input back, so one pull need not yield a
        // full block. An empty queue ends the loop and leaves the port short for this block.
        while (SDL_AudioStreamAvailable(p->converter) < len) {
            d->pull.resize(want_frames * frame_bytes);
            const size_t got = p->queue.Take(d->pull.data(), d->pull.size(), frame_bytes);
            if (got == 0 || SDL_AudioStreamPut(p->converter, d->pull.data(), static_cast<int>(got)) != 0) {
                break;
            }
        }
        const int got = SDL_AudioStreamGet(p->converter, d->converted.data(), len);
        // SDL returns -1 on error, and -1/4 truncates to 0, so a failed read adds nothing to the
        // mix.
        for (int i = 0; i < got / static_cast<int>(sizeof(float)); ++i) {
            d->mix[static_cast<size_t>(i)] += d->converted[static_cast<size_t>(i)];
        }
    }
    auto* out = reinterpret_cast<float*>(stream);
    for (size_t i = 0; i < samples; ++i) {
        // Limiting happens after the sum, because several ports that are each in range can exceed
        // it together.
        out[i] = std::clamp(d->mix[i], -1.0f, 1.0f);
    }
}

// The host device by name, opened on first use (table_lock held); null with SDL's error text.
HostDevice* OpenDevice(const std::string& name) {
    // Ports that want the same endpoint share one device. A failed open is not stored, so the next
    // port that asks for it tries again.
    for (HostDevice* d : devices) {
        if (d->name == name) {
            return d;
        }
    }
    auto* d = new HostDevice;
    d->name = name;
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = AUDIO_F32SYS;
    // Falls back to stereo when the default device's channel count could not be learned.
    want.channels = static_cast<Uint8>(device_channels > 0 ? device_channels : 2);
    want.samples = 512;
    want.callback = MixCallback;
    want.userdata = d;
    // Only rate and channel count may differ from the request; SDL converts any other difference
    // itself. The callback can therefore treat its stream as floats, but must read rate and
    // channels from the obtained spec.
    d->id = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &d->spec,
                                SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (d->id == 0) {
        delete d;
        return nullptr;
    }
    devices.push_back(d);
    // SDL opens devices paused, so the callback does not start until this call.
    SDL_PauseAudioDevice(d->id, 0);
    return d;
}

// Attaches the port to a device through a converter from its format (table_lock held).
bool AttachPort(Port& p, HostDevice* d) {
    // Created before the port joins the device's list, because the callback uses the converter of
    // each listed port without checking it for null.
    p.converter = SDL_NewAudioStream(p.is_float != 0 ? AUDIO_F32SYS : AUDIO_S16SYS, static_cast<Uint8>(p.out_channels),
                                     kRate, AUDIO_F32SYS, d->spec.channels, d->spec.freq);
    if (p.converter == nullptr) {
        return false;
    }
    SDL_LockAudioDevice(d->id);
    p.device = d;
    d->ports.push_back(&p);
    SDL_UnlockAudioDevice(d->id);
    return true;
}

// Table and port locks held.
void DetachPort(Port& p) {
    if (p.device != nullptr) {
        SDL_LockAudioDevice(p.device->id);
        // Must come before the converter is freed: once the device lock has been taken and
        // released here, the callback can no longer reach this port.
        std::erase(p.device->ports, &p);
        SDL_UnlockAudioDevice(p.device->id);
        p.device = nullptr;
    }
    if (p.converter != nullptr) {
        SDL_FreeAudioStream(p.converter);
        p.converter = nullptr;
    }
    if (p.dump != nullptr) {
        std::fclose(p.dump);
        p.dump = nullptr;
    }
    // Leftover data is dropped so that the next port opened in this slot does not start with the
    // old one's sound.
    std::lock_guard guard(p.queue.lock);
    p.queue.bytes.clear();
    p.queue.head = 0;
}

// Opens the port's stream on its device, or leaves it on the timer sink (table_lock held).
void OpenStream(Port& p, int number) {
    AudioLevels();
    if (device_channels > 0) {
        // Only narrows. An 8-channel port on a stereo device is folded to 2 channels by
        // audio_convert, while a stereo port on a 6-channel device keeps 2 and leaves the widening
        // to SDL's converter.
        p.out_channels = std::min(p.channels, device_channels);
    }
    std::string name;
    if (p.type == kPadSpeakerType) {
        name = PadSpeakerDevice();
    }
    HostDevice* d = OpenDevice(name);
    if (d == nullptr && !name.empty()) {
        std::fprintf(stderr, "Runtime: controller speaker endpoint failed (%s); retrying the system default\n",
                     SDL_GetError());
        d = OpenDevice({});
    }
    // On failure the converter stays null, which is how the output path recognises the timer sink:
    // such a port is still paced, but queues nothing.
    if (d == nullptr || !AttachPort(p, d)) {
        std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n", SDL_GetError(),
                     number);
    }
}

float Spread16(const void* in, size_t i) {
    int16_t s;
    // Copying the bytes lets the input start at any address, whatever its alignment.
    std::memcpy(&s, static_cast<const uint8_t*>(in) + i * 2, 2);
    return static_cast<float>(s) * (1.0f / 32768.0f);
}
float SpreadF32(const void* in, size_t i) {
    float s;
    std::memcpy(&s, static_cast<const uint8_t*>(in) + i * 4, 4);
    return s;
}

// Mixes a buffer down to fewer channels. Every input is first spread into eight named channels in
// the guest's order, with absent ones left at zero, so one set of formulas serves each input
// width. The output order for each width is the one SDL expects.
void Fold8(const AudioConversion& c, const void* input, int frames, const int32_t volume[8], float gain,
           void* output) {
    constexpr float k = 0.70710677f;
    for (int f = 0; f < frames; ++f) {
        float v[8] = {};
        for (int ch = 0; ch < c.channels; ++ch) {
            const size_t i = static_cast<size_t>(f) * c.channels + ch;
            const float s = c.is_float ? SpreadF32(input, i) : Spread16(input, i);
            // Input in the host's order has BL at index 4, and kRemap[4] = 6 moves it to the
            // guest's BL slot. Guest-order input needs no move.
            const int dst = c.channels == 8 && c.std_layout ? kRemap[ch] : ch;
            v[dst] = s;
        }
        for (int ch = 0; ch < 8; ++ch) {
            v[ch] *= static_cast<float>(volume[ch]) / 32768.0f * gain;
        }
        const float L = v[0], R = v[1], C = v[2], LFE = v[3], SL = v[4], SR = v[5], BL = v[6], BR = v[7];
        float o[8] = {};
        switch (c.out_channels) {
        case 1:
            // This is the average of the two channels of the stereo fold below: C enters each at
            // 0.707, hence 1.414 before halving.
            o[0] = 0.5f * (L + R + 1.4142135f * C + LFE + k * (SL + SR + BL + BR));
            break;
        case 2:
            o[0] = L + k * C + 0.5f * LFE + k * SL + k * BL;
            o[1] = R + k * C + 0.5f * LFE + k * SR + k * BR;
            break;
        case 3:
            // This layout has its own LFE channel, so LFE is not mixed into left and right as it
            // is for stereo.
            o[0] = L + k * C + k * SL + k * BL;
            o[1] = R + k * C + k * SR + k * BR;
            o[2] = LFE;
            break;
        case 4:
            o[0] = L + k * C + 0.5f * LFE + k * SL;
            o[1] = R + k * C + 0.5f * LFE + k * SR;
            o[2] = BL;
            o[3] = BR;
            break;
        case 5:
            o[0] = L + k * C + k * SL;
            o[1] = R + k * C + k * SR;
            o[2] = LFE;
            o[3] = BL;
            o[4] = BR;
            break;
        case 6:
            o[0] = L, o[1] = R, o[2] = C, o[3] = LFE;
            o[4] = BL + k * SL;
            o[5] = BR + k * SR;
            break;
        default: // 7
            o[0] = L, o[1] = R, o[2] = C, o[3] = LFE;
            // A 7-channel layout has a single back centre, which takes both back channels at 0.707
            // each.
            o[4] = k * (BL + BR);
            o[5] = SL;
            o[6] = SR;
            break;
        }
        for (int ch = 0; ch < c.out_channels; ++ch) {
            const float x = std::clamp(o[ch], -1.0f, 1.0f);
            const size_t i = static_cast<size_t>(f) * c.out_channels + ch;
            if (c.is_float) {
                std::memcpy(static_cast<uint8_t*>(output) + i * 4, &x, 4);
            } else {
                // The clamp to [-1, 1] above keeps the product within -32767 to 32767, so the cast
                // cannot overflow.
                const auto s = static_cast<int16_t>(x * 32767.0f);
                std::memcpy(static_cast<uint8_t*>(output) + i * 2, &s, 2);
            }
        }
    }
}

// Port lock held: converts, dumps, keeps statistics, paces and queues one buffer.
int32_t OutputLocked(Port& p, int number, const void* buffer, bool pace) {
    // Muting zeroes the gain instead of skipping the buffer, so pacing, queue level and return
    // value are the same as with sound.
    const float gain = (kqgpu_audio_muted() != 0 || (p.type == kPadSpeakerType && pad_speaker_enabled == 0))
                           ? 0.0f
                           : master_gain.load(std::memory_order_relaxed);
    // The return value counts guest samples over all channels: a stereo port of 256 frames returns
    // 512.
    const int32_t result = p.channels * p.frames;
    // Large enough for the longest buffer an open accepts, since the output has no more channels
    // or bytes per sample than the input.
    alignas(16) uint8_t converted[kMaxBufferBytes];
    const AudioConversion conversion{p.channels, p.out_channels, p.is_float != 0, p.std_layout != 0};
    audio_convert(conversion, buffer, p.frames, p.volume, gain, converted);
    const size_t out_bytes = static_cast<size_t>(p.frames) * p.FrameBytes();
    // The dump holds what is sent on to the host, after volume, gain and channel folding, as raw
    // samples without a header.
    if (p.dump != nullptr) {
        std::fwrite(converted, 1, out_bytes, p.dump);
    }
    // The seam can replace the measured level, which makes the drift control below testable
    // without a running device.
    const auto queued_now = [&]() -> int64_t {
        return seam.queued_bytes >= 0 ? seam.queued_bytes : static_cast<int64_t>(p.queue.Size());
    };
    if (p.stats != 0) {
        const uint64_t now = MonotonicNs();
        if (p.stat_buffers == 0 && p.stat_start_ns == 0) {
            p.stat_start_ns = now;
            // A value above any level recorded below, so the first measurement replaces it.
            p.stat_min_queued = 0x40000000;
        } else if (now - p.stat_last_ns > p.stat_max_gap_ns) {
            p.stat_max_gap_ns = now - p.stat_last_ns;
        }
        p.stat_last_ns = now;
        p.stat_buffers += 1;
        if (p.converter != nullptr) {
            const int q = static_cast<int>(std::min<int64_t>(queued_now(), 0x40000000));
            p.stat_min_queued = std::min(p.stat_min_queued, q);
            p.stat_starved += q == 0 ? 1 : 0;
        }
        if (now - p.stat_start_ns >= 5'000'000'000u) {
            std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d bytes, "
                        "starved %u\n",
                        number, p.stat_buffers, 240000u / static_cast<unsigned>(p.frames),
                        static_cast<double>(p.stat_max_gap_ns) / 1e6, p.stat_min_queued, p.stat_starved);
            std::fflush(stdout);
            // A nonzero start time marks later windows as continuing, so the gap across a window's
            // edge is still measured by the branch above.
            p.stat_start_ns = now;
            p.stat_max_gap_ns = 0;
            p.stat_starved = 0;
            p.stat_buffers = 0;
            p.stat_min_queued = 0x40000000;
        }
    }
    // Duration of one buffer: 256 frames give 5,333,333 ns.
    const uint64_t period = static_cast<uint64_t>(p.frames) * 1'000'000'000u / kRate;
    if (pace) {
        uint64_t now = MonotonicNs();
        // A caller up to eight periods late keeps its old schedule and catches up without
        // sleeping. Beyond that, or on the first buffer, the schedule restarts from now, so a long
        // pause is not followed by a burst of unpaced buffers.
        if (p.next_deadline_ns != 0 && now <= p.next_deadline_ns + 8 * period) {
            // Checks the clock again after each sleep, since a sleep may end early.
            while (now < p.next_deadline_ns) {
                compat_sleep_ns(p.next_deadline_ns - now);
                now = MonotonicNs();
            }
        } else {
            p.next_deadline_ns = now;
        }
        p.next_deadline_ns += period;
    }
    if (p.converter != nullptr) {
        const int64_t target = static_cast<int64_t>(p.queue_buffers) * static_cast<int64_t>(out_bytes);
        int64_t queued = queued_now();
        // Less than one buffer queued means a start or an underrun. One buffer of silence goes in
        // first as a cushion: with 1024-byte buffers, a target of 6144 and 512 queued, the fill is
        // min(5632, 1024) = 1024.
        if (queued < static_cast<int64_t>(out_bytes)) {
            size_t fill = static_cast<size_t>(std::min<int64_t>(target - queued, static_cast<int64_t>(out_bytes)));
            fill -= fill % static_cast<size_t>(p.FrameBytes());
            p.queue.Put(kSilence, fill);
            // Recorded as on target, so a refill does not make the drift control below believe the
            // queue runs low.
            queued = target;
        }
        const int q = static_cast<int>(std::min<int64_t>(queued, 0x40000000));
        // The first buffer of a window replaces the previous window's minimum.
        if (p.window_count == 0 || q < p.window_min) {
            p.window_min = q;
        }
        // The minimum over 32 buffers shows the real reserve, free of the ripple from the
        // callback's block-sized reads. Above the target by more than two buffers, later deadlines
        // let the queue drain; below the target, earlier ones let it fill. In between, the
        // correction is zero, which avoids hunting. For 256 frames the step is 166,666 ns per
        // buffer.
        if (++p.window_count == 32) {
            const int64_t step = static_cast<int64_t>(period / 32);
            if (p.window_min > static_cast<int64_t>(p.queue_buffers + 2) * static_cast<int64_t>(out_bytes)) {
                p.adjust_ns = step;
            } else if (p.window_min < target) {
                p.adjust_ns = -step;
            } else {
                p.adjust_ns = 0;
            }
            p.window_count = 0;
        }
        // A negative correction wraps in the unsigned cast, and the modular addition then moves
        // the deadline back by the intended amount.
        p.next_deadline_ns += static_cast<uint64_t>(p.adjust_ns);
        p.queue.Put(converted, out_bytes);
    }
    return result;
}

// Shared path of the single and the grouped output calls. table_lock is released before the port
// lock is taken, so a port that sleeps for its deadline does not hold up calls on other ports.
int32_t OutputPort(int32_t handle, const void* buffer, bool pace) {
    const int number = handle & 0xFF;
    Port* p;
    {
        std::lock_guard guard(table_lock);
        if (!ValidHandle(handle)) {
            return kAudioOutErrorInvalidPort;
        }
        p = &ports[number];
        if (p->used == 0) {
            return kAudioOutErrorNotOpened;
        }
    }
    std::lock_guard guard(p->lock);
    int32_t result = 0;
    // A null buffer neither waits nor queues anything; it only updates the last-output time and
    // returns 0.
    if (buffer != nullptr) {
        result = OutputLocked(*p, number, buffer, pace);
        buffers_out.fetch_add(1, std::memory_order_relaxed);
    }
    p->last_output_us.store(MonotonicNs() / 1000, std::memory_order_relaxed);
    return result;
}

// Validates the handle and an open port under table_lock; the port, or null with the error.
Port* OpenPort(int32_t handle, int32_t* error) {
    // Call with table_lock held.
    if (!ValidHandle(handle)) {
        *error = kAudioOutErrorInvalidPort;
        return nullptr;
    }
    Port* p = &ports[handle & 0xFF];
    if (p->used == 0) {
        *error = kAudioOutErrorNotOpened;
        return nullptr;
    }
    return p;
}

} // namespace

// Applies volume and gain and brings the channels into the host's order. Fewer output than input
// channels go through Fold8; otherwise the input's channel count is also the output's stride, so
// both counts are expected to be equal.
void audio_convert(const AudioConversion& c, const void* input, int frames, const int32_t volume[8], float gain,
                   void* output) {
    if (c.out_channels < c.channels) {
        Fold8(c, input, frames, volume, gain, output);
        return;
    }
    float scale[8];
    int dst[8];
    for (int ch = 0; ch < c.channels; ++ch) {
        scale[ch] = static_cast<float>(volume[ch]) / 32768.0f * gain;
        // Guest-order surround input has SL at index 4, which goes to slot 6 in the host's order.
        // Input with std_layout is already in that order.
        dst[ch] = c.channels == 8 && !c.std_layout ? kRemap[ch] : ch;
    }
    const size_t n = static_cast<size_t>(frames);
    if (c.is_float) {
        const auto* in = static_cast<const float*>(input);
        auto* out = static_cast<float*>(output);
        for (size_t f = 0; f < n; ++f) {
            for (int ch = 0; ch < c.channels; ++ch) {
                // Floats are not clamped here, because the device callback limits the final mix.
                out[f * c.channels + dst[ch]] = in[f * c.channels + ch] * scale[ch];
            }
        }
    } else {
        const auto* in = static_cast<const int16_t*>(input);
        auto* out = static_cast<int16_t*>(output);
        for (size_t f = 0; f < n; ++f) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const float v = static_cast<float>(in[f * c.channels + ch]) * scale[ch];
                // The gain can be as high as 8, so a sample of 20000 at gain 2 reaches 40000 and
                // must be limited to 32767 before the cast.
                out[f * c.channels + dst[ch]] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
    }
}

int32_t audio_init() {
    std::lock_guard guard(table_lock);
    const char* v = std::getenv("KQ_PAD_SPEAKER");
    // Read ahead of the check below, so a repeated init call refreshes this setting although it
    // returns an error. Only the exact text 0 turns the controller speaker off.
    pad_speaker_enabled = v != nullptr && std::strcmp(v, "0") == 0 ? 0 : 1;
    if (initialized) {
        return kAudioOutErrorAlreadyInit;
    }
    // The audio back end is not touched here; the first successful slot claim in audio_open starts
    // it.
    initialized = true;
    return 0;
}

// Checks its arguments in a fixed order, which decides the error when several are wrong, then
// claims a slot and opens its stream. The three unnamed arguments are ignored.
int32_t audio_open(int32_t, int32_t type, int32_t, uint32_t length, uint32_t rate, uint32_t param) {
    {
        std::lock_guard guard(table_lock);
        if (!initialized) {
            return kAudioOutErrorNotInit;
        }
    }
    // Accepts multiples of 256 from 256 to 2048; the upper bound is what keeps a converted buffer
    // within kMaxBufferBytes.
    if (length == 0 || length > 2048 || length % 256 != 0) {
        return kAudioOutErrorInvalidSize;
    }
    if (rate != kRate) {
        return kAudioOutErrorInvalidSampleFreq;
    }
    const uint32_t format = param & 0xFF;
    if (format > 7) {
        return kAudioOutErrorInvalidFormat;
    }
    const PortRange* range = RangeOf(type);
    if (range == nullptr) {
        return kAudioOutErrorInvalidPortType;
    }
    std::unique_lock table(table_lock);
    int number = -1;
    for (int i = range->first; i < range->first + range->count; ++i) {
        if (ports[i].used == 0) {
            number = i;
            break;
        }
    }
    if (number < 0) {
        return kAudioOutErrorPortFull;
    }
    Port& p = ports[number];
    // The previous user of the slot may have left values behind, so the state is reset under both
    // locks before the port is used.
    std::lock_guard port_guard(p.lock);
    const FormatInfo& f = kFormats[format];
    p.used = 1;
    p.type = type;
    p.channels = p.out_channels = f.channels;
    p.is_float = f.is_float ? 1 : 0;
    p.sample_bytes = f.is_float ? 4 : 2;
    p.frames = static_cast<int>(length);
    p.std_layout = f.std_layout ? 1 : 0;
    std::fill(std::begin(p.volume), std::end(p.volume), 32768);
    p.next_deadline_ns = 0;
    p.adjust_ns = 0;
    p.window_min = p.window_count = 0;
    p.last_output_us = 0;
    p.stat_start_ns = p.stat_last_ns = p.stat_max_gap_ns = 0;
    p.stat_starved = p.stat_buffers = 0;
    p.stat_min_queued = 0;
    ReadConfig();
    // Rounds the configured depth up to whole buffers: 1536 frames give 6 buffers of 256. For
    // 2048-frame buffers the result is 1, raised to the minimum of 2.
    p.queue_buffers = std::clamp((queue_frames + p.frames - 1) / p.frames, 2, 16);
    // The format fields must be set by now, because OpenStream derives the output channels and the
    // converter from them.
    if (SdlAudio()) {
        OpenStream(p, number);
    }
    p.stats = stats_enabled;
    if (dump_enabled) {
        char path[4096];
        // Built after OpenStream because the name records the final channel count. A stereo s16
        // port in slot 0 yields the prefix followed by .port0.2ch.s16.
        std::snprintf(path, sizeof(path), "%s.port%d.%dch.%s", dump_prefix.c_str(), number, p.out_channels,
                      p.is_float != 0 ? "f32" : "s16");
        p.dump = std::fopen(path, "wb");
    }
    ports_opened.fetch_add(1, std::memory_order_relaxed);
    table.unlock();
    std::printf("Runtime: audio port %d opened (type %d, %d ch -> %d ch, %s, %u frames, queue %d buffers = %.1f ms)\n",
                number, type, p.channels, p.out_channels, p.is_float != 0 ? "float" : "s16", length, p.queue_buffers,
                static_cast<double>(p.frames) * p.queue_buffers / 48.0);
    std::fflush(stdout);
    // For type 3 in slot 13 the handle is 0x2003000D.
    return static_cast<int32_t>(0x20000000u | (static_cast<uint32_t>(type) << 16) | static_cast<uint32_t>(number));
}

int32_t audio_close(int32_t handle) {
    std::lock_guard guard(table_lock);
    int32_t error = 0;
    Port* p = OpenPort(handle, &error);
    if (p == nullptr) {
        return error;
    }
    // Waits for an output call in progress on this port, so the stream is not torn down while a
    // buffer is being queued.
    std::lock_guard port_guard(p->lock);
    DetachPort(*p);
    p->used = 0;
    return 0;
}

int32_t audio_output(int32_t handle, const void* buffer) {
    return OutputPort(handle, buffer, true);
}

int32_t audio_outputs(const AudioOutOutputParam* params, uint32_t count) {
    if (params == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    if (count < 1 || count > kPortCount) {
        return kAudioOutErrorPortFull;
    }
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the first entry waits for its deadline, so a group costs one period and not one per
        // port. An error stops the loop, and the buffers already queued stay queued.
        result = OutputPort(params[i].handle, params[i].data, i == 0);
        if (result < 0) {
            return result;
        }
    }
    return result;
}

int32_t audio_volume(int32_t handle, int32_t flags, const int32_t* volumes) {
    Port* p;
    {
        std::lock_guard guard(table_lock);
        int32_t error = 0;
        p = OpenPort(handle, &error);
        if (p == nullptr) {
            return error;
        }
    }
    if (volumes == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    std::lock_guard guard(p->lock);
    for (int ch = 0; ch < 8; ++ch) {
        // Bit n of flags selects channel n, and volumes is indexed by channel number rather than
        // packed: flags 0x3 changes channels 0 and 1 from entries 0 and 1.
        if ((flags & (1 << ch)) == 0) {
            continue;
        }
        // Values above unity are refused. Channels set earlier in the loop keep their new volume
        // when a later one fails.
        if (volumes[ch] > 32768) {
            return kAudioOutErrorInvalidVolume;
        }
        p->volume[ch] = volumes[ch];
    }
    return 0;
}

int32_t audio_state(int32_t handle, AudioOutPortState* state) {
    std::lock_guard guard(table_lock);
    int32_t error = 0;
    Port* p = OpenPort(handle, &error);
    if (p == nullptr) {
        return error;
    }
    if (state == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    *state = {};
    // Types 2 and 3 report one channel whatever format they were opened with, while the general
    // case reports at most two.
    if (p->type == 2 || p->type == 3) {
        state->output = 0x40;
        state->channel = 1;
    } else if (p->type == kPadSpeakerType) {
        state->output = 4;
        state->channel = 1;
        state->volume = 127;
    } else {
        state->output = 1;
        state->channel = static_cast<uint8_t>(std::min(p->channels, 2));
    }
    return 0;
}

int32_t audio_last_time(int32_t handle, uint64_t* time_us) {
    std::lock_guard guard(table_lock);
    int32_t error = 0;
    Port* p = OpenPort(handle, &error);
    if (p == nullptr) {
        return error;
    }
    if (time_us == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    *time_us = p->last_output_us.load(std::memory_order_relaxed);
    return 0;
}

// The channel count given here matters only until AudioLevels has settled on one, so set it before
// the first open. The queue level is consulted for each buffer.
void runtime_audio_set_seam(const AudioHostSeam& s) {
    std::lock_guard guard(table_lock);
    seam = s;
}

bool runtime_audio_pacing(int32_t handle, AudioPacing* out) {
    Port* p;
    {
        std::lock_guard guard(table_lock);
        int32_t error = 0;
        p = OpenPort(handle, &error);
        if (p == nullptr) {
            return false;
        }
    }
    // Can wait up to an output call's sleep, since that call holds the same lock.
    std::lock_guard guard(p->lock);
    *out = {p->next_deadline_ns, p->adjust_ns, static_cast<uint64_t>(p->frames) * 1'000'000'000u / kRate,
            p->out_channels, p->converter != nullptr};
    return true;
}

void runtime_audio_reset_for_test() {
    std::lock_guard guard(table_lock);
    // Ports go first: detaching locks the port's device and edits its list, so the devices must
    // still exist. Closing a device then stops its callback before the object it uses is deleted.
    for (Port& p : ports) {
        std::lock_guard port_guard(p.lock);
        DetachPort(p);
        p.used = 0;
    }
    for (HostDevice* d : devices) {
        SDL_CloseAudioDevice(d->id);
        delete d;
    }
    devices.clear();
    if (sdl_ready == 1) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    initialized = false;
    pad_speaker_enabled = 1;
    sdl_ready = -1;
    master_gain = 1.0f;
    device_channels = 0;
    // Makes the next open read the environment variables again.
    config_read = false;
    seam = {};
    ports_opened = 0;
    buffers_out = 0;
}

namespace {

const RuntimeExport exports[] = {
    {"sceAudioOutInit", audio_init},
    {"sceAudioOutOpen", audio_open},
    {"sceAudioOutClose", audio_close},
    {"sceAudioOutOutput", audio_output},
    {"sceAudioOutOutputs", audio_outputs},
    {"sceAudioOutSetVolume", audio_volume},
    {"sceAudioOutGetPortState", audio_state},
    {"sceAudioOutGetLastOutputTime", audio_last_time},
};

} // namespace

uint64_t runtime_audio_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

void runtime_audio_report() {
    // Counts successful opens since start or reset, not ports open now; output calls with a null
    // buffer are not counted.
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", ports_opened.load(), buffers_out.load());
}
