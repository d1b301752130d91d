/*
 * Software mixer behind the sceNgs2 audio exports: the guest creates racks of voices, sends them
 * chained parameter blocks, and each render call mixes them into the buffers it passes. Playing
 * sampler voices decode queued blocks into a ring, resample it to the output rate and add the
 * result to the `input` of the voices their ports name. Voices of the racks in between pass input
 * to output in dependency order, and mastering voices write the buffers. Handles are the addresses
 * of pool records, recognised by a tag in their first field. One mutex covers rendering, control,
 * rack creation and the decode scratch.
 */
#include "runtime_ngs2.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "atrac9.h"
#include "runtime_export.h"
#include "runtime_gpu_services.h"

namespace {

// Tags for the `kind` field that Record compares. They are nonzero so that zeroed pool memory and
// destroyed records match none of them.
constexpr int KIND_SYSTEM = 1;
constexpr int KIND_RACK = 2;
constexpr int KIND_VOICE = 3;

// Frames in the ring and the decode scratch are 8 floats wide whatever the voice's own channel
// count, so strides use this constant and not `Voice::channels`.
constexpr int kChannels = 8;
constexpr int kPorts = 8;
constexpr int kMatrices = 4;
// Frames one render can mix; it sizes `input` and `out`, and system_render clamps to it.
constexpr uint32_t kMaxFrames = 512;
constexpr uint32_t kMaxBlocks = 16;
// Must hold more than the largest fill target plus one decode step. DecodeAhead stops at 512
// frames at the latest and a step adds at most 256, so the ring reaches at most 511 + 256 = 767 of
// 1024 and push_frames does not hit its full-ring exit.
constexpr uint32_t kRingFrames = 1024;
// Upper bound of one decode step, which sizes `decode_frames`: PCM steps are cut to it and ATRAC9
// streams with longer frames are refused.
constexpr uint32_t kMaxDecodeFrames = 256;
constexpr uint32_t kHevagFrames = 28;
constexpr uint32_t kEndless = 0xFFFFFFFFu;
// Bounds the walk in voice_control, so a chain whose offsets lead back to an earlier block still
// ends.
constexpr int kMaxChainBlocks = 64;
// Decode steps in a row that may add no frame before the voice is ended.
constexpr int kStuckSteps = 4096;
constexpr uint64_t kChunkBytes = 64ull << 20;

struct Voice;
struct Rack;

// One outgoing connection of a voice; a null `dest` is an unconnected port.
struct Port {
    Voice* dest;
    uint32_t input;
    float volume;
    // Index into the sending voice's own matrices. A value outside 0..3, such as the initial -1,
    // means channel n goes straight to channel n.
    int32_t matrix;
};

// The descriptor is copied from the guest but the audio is not: `data` is a guest base address
// that must stay readable until the block has played. `b.data_offset` is added to it when
// decoding.
struct QueuedBlock {
    Ngs2WaveformBlock b;
    uint64_t data;
};

// Holds output settings only. Racks hang on the global list and not on a system, so a render mixes
// the live racks whichever system handle it gets.
struct System {
    int kind;
    uint32_t sample_rate;
    uint32_t grain;
};

// The same record serves sampler, submix and mastering voices. `kind` has to stay the first field
// here and in Rack and System, because Record reads it through a handle before it knows what the
// handle points to.
struct Voice {
    int kind;
    Rack* rack;
    uint32_t index;
    uint32_t state;
    uint32_t channels;
    // Index of the render buffer a mastering voice writes to.
    uint32_t output;
    Port ports[kPorts];
    // Number of levels loaded into each matrix. send ignores a matrix holding fewer than
    // destination channels x source channels.
    uint32_t matrix_levels[kMatrices];
    float matrix[kMatrices][64];
    float input[kChannels][kMaxFrames];
    float out[kChannels][kMaxFrames];
    // Used within one render: how many ports of submix voices still have to deliver into this
    // voice, then -1 once it has run.
    int pending;
    Ngs2WaveformFormat format;
    float pitch;
    uint64_t data;
    QueuedBlock blocks[kMaxBlocks];
    uint32_t block_count;
    // Index of the block being played; `block >= block_count` means the queue is used up.
    uint32_t block;
    // Bytes of the current block already consumed, counted from its `data_offset`.
    uint32_t offset;
    uint32_t repeats_done;
    // Frames still to be dropped at the start of the current play.
    uint32_t skip;
    // Frames of the current play counted against the block's sample limit; skipped frames are not
    // included.
    uint32_t block_samples;
    // Frames decoded since the last setup or kill, including those the skip or the sample limit
    // then drops.
    uint64_t decoded_samples;
    uint64_t decoded_size;
    uint64_t user_data;
    // Decoder handle, made by the first ATRAC9 setup, kept across later setups and kills, and
    // released when the rack is destroyed.
    void* at9;
    Atrac9CodecInfo at9_info;
    uint32_t at9_frames;
    // Bytes of the current superframe not yet consumed, padding included.
    uint32_t superframe_remain;
    // Last four decoded samples of each channel, newest first.
    int32_t vag_history[kChannels][4];
    float fifo[kRingFrames * kChannels];
    uint32_t fifo_read;
    uint32_t fifo_count;
    // Resampling position, in source frames, relative to the frame at `fifo_read`.
    double phase;
};

struct Rack {
    int kind;
    // Decides the voices' role in a render: sampler, mastering, or a submixer for the other ids.
    uint32_t id;
    // Voices in use, the bound of the loops over `voices`. It can be below `capacity` when a
    // larger destroyed rack was reused.
    uint32_t max_voices;
    Voice* voices;
    Rack* next;     // `racks` while alive, `free_racks` once destroyed
    uint32_t capacity; // voices the array holds, kept for reuse
};

// The records are plain data in zeroed pool memory.
static_assert(std::is_trivially_copyable_v<Voice> && std::is_trivially_copyable_v<Rack>);

// `hevag_coefs` as integers over 8192; five entries sit one unit in the last place off that
// quotient and are patched below by their bit patterns.
constexpr int16_t kHevagRows[128][4] = {
    {0, 0, 0, 0}, {7680, 0, 0, 0}, {14720, -6656, 0, 0}, {12544, -7040, 0, 0},
    {15616, -7680, 0, 0}, {14731, -7059, 0, 0}, {14507, -7366, 0, 0}, {13920, -7522, 0, 0},
    {13133, -7680, 0, 0}, {12028, -7680, 0, 0}, {10764, -7680, 0, 0}, {9359, -7680, 0, 0},
    {7832, -7680, 0, 0}, {6201, -7680, 0, 0}, {4488, -7680, 0, 0}, {2717, -7680, 0, 0},
    {910, -7680, 0, 0}, {-910, -7680, 0, 0}, {-2717, -7680, 0, 0}, {-4488, -7680, 0, 0},
    {-6201, -7680, 0, 0}, {-7832, -7680, 0, 0}, {-9359, -7680, 0, 0}, {-10764, -7680, 0, 0},
    {-12028, -7680, 0, 0}, {-13133, -7680, 0, 0}, {-13920, -7522, 0, 0}, {-14507, -7366, 0, 0},
    {-14731, -7059, 0, 0}, {5376, -9216, 3328, -3072}, {-6400, -7168, -3328, -2304}, {-10496, -7424, -3584, -1024},
    {-167, -2722, -494, -541}, {-7430, -2221, -2298, 424}, {-8001, -3166, -2814, 289}, {6018, -4750, 2649, -1298},
    {3798, -6946, 3875, -1216}, {-8237, -2596, -2071, 227}, {9199, 1982, -1382, -2316}, {13021, -3044, -3792, 1267},
    {13112, -4487, -2250, 1665}, {-1668, -3744, -6456, 840}, {7819, -4328, 2111, -506}, {9571, -1336, -757, 487},
    {10032, -2562, 300, 199}, {-4745, -4122, -5486, -1493}, {-5896, 2378, -4787, -6947}, {-1193, -9117, -1237, -3114},
    {2783, -7108, -1575, -1447}, {-7334, -2062, -2212, 446}, {6127, -2577, -315, -18}, {9457, -1858, 102, 258},
    {7876, -4483, 2126, -538}, {-7172, -1795, -2069, 482}, {-7358, -2102, -2233, 440}, {-9170, -3509, -2674, -391},
    {-2638, -2647, -1929, -1637}, {1873, 9183, 1860, -5746}, {9214, 1859, -1124, -2427}, {13204, -3012, -4139, 1370},
    {12437, -4792, -256, 622}, {-2653, -1144, -3182, -6878}, {9331, -1048, -828, 507}, {1642, -620, -946, -4229},
    {4246, -7585, -533, -2259}, {-8988, -3891, -2807, 44}, {-2562, -2735, -1730, -1899}, {3182, -483, -714, -1421},
    {7937, -3844, 2821, -1019}, {10069, -2609, 314, 195}, {8400, -3297, 1551, -155}, {-8529, -2775, -2432, -336},
    {9477, -1882, 108, 256}, {75, -2241, -298, -6937}, {-9143, -4160, -2963, 5}, {-7270, -1958, -2156, 460},
    {-2740, 3745, 5936, -1089}, {8993, 1948, -683, -2704}, {13101, -2835, -3854, 1055}, {9543, -1961, 130, 250},
    {5272, -4270, 3124, -3157}, {-7696, -3383, -2907, -456}, {7309, 2523, 434, -2461}, {10275, -2867, 391, 172},
    {10940, -3721, 665, 97}, {24, -310, -1262, 320}, {-8122, -2411, -2311, -271}, {-8511, -3067, -2337, 163},
    {326, -3846, 419, -933}, {8895, 2194, -541, -2880}, {12073, -1876, -2017, -601}, {8729, -3423, 1674, -169},
    {12950, -3847, -3007, 1946}, {10038, -2570, 302, 198}, {9385, -2757, 1008, 41}, {-4720, -5006, -2852, -1161},
    {7869, -4326, 2135, -501}, {2450, -8597, 1299, -2780}, {10192, -2763, 360, 181}, {11313, -4213, 833, 53},
    {10154, -2716, 345, 185}, {9638, -1417, -737, 482}, {3854, -4554, 2843, -3397}, {6699, -5659, 2249, -1074},
    {11082, -3908, 728, 80}, {-1026, -9810, -805, -3462}, {10396, -3746, 1367, -96}, {10287, 988, -1915, -1437},
    {7953, 3878, -764, -3263}, {12689, -3375, -3354, 2079}, {6641, 3166, 231, -2089}, {-2348, -7354, -1944, -4122},
    {9290, -4039, 1885, -246}, {4633, -6403, 1748, -1619}, {11247, -4125, 802, 61}, {9807, -2284, 219, 222},
    {9736, -1536, -706, 473}, {8440, -3436, 1562, -176}, {9307, -1021, -835, 509}, {1698, -9025, 688, -3037},
    {10214, -2791, 368, 179}, {8390, 3248, -758, -2989}, {7201, 3316, 46, -2614}, {-88, -7809, -538, -4571},
    {6193, -5189, 2760, -1245}, {12325, -1290, -3284, 253}, {13064, -4075, -2824, 1877}, {5333, 2999, 775, -1132},
};

// Wraps the array in a struct because a function cannot return a bare array.
struct HevagTable {
    float k[128][4];
};

// Row 1 gives 7680 / 8192 = 0.9375. The division itself is exact, as 8192 is a power of two and an
// int16 fits a float's mantissa.
constexpr HevagTable MakeHevagTable() {
    HevagTable t{};
    for (int r = 0; r < 128; ++r) {
        for (int i = 0; i < 4; ++i) {
            t.k[r][i] = static_cast<float>(kHevagRows[r][i]) / 8192.0f;
        }
    }
    // These overwrite quotients stored by the loop above, so they must come after it. Row 16, for
    // instance, would hold 910 / 8192, which is 0x3DE38000, one unit above the value set here.
    t.k[16][0] = std::bit_cast<float>(0x3DE37FFFu);
    t.k[17][0] = std::bit_cast<float>(0xBDE37FFFu);
    t.k[63][2] = std::bit_cast<float>(0xBDEC8001u);
    t.k[94][2] = std::bit_cast<float>(0x3DFC0001u);
    t.k[123][0] = std::bit_cast<float>(0xBC300001u);
    return t;
}
constexpr HevagTable hevag_coefs = MakeHevagTable();

// Block user data values for which low_halvar_beep_muted keeps a sampler voice out of the mix when
// muting is on.
constexpr uint64_t kLowHalvarWarnings[] = {31, 32, 94, 99};

// Taken before touching the pool, the rack lists, the decoder pointer or the scratch buffers.
// Helpers below do not take it themselves, and it is not recursive, so they must not call the
// entry points that do.
std::mutex lock;
// Source of pool chunks. Its memory has to arrive zeroed, because low_calloc does not clear what
// it hands out.
void* (*pool_map)(uint64_t, int) = runtime_low_map;
uint8_t* chunk_at = nullptr;
uint64_t chunk_left = 0;
// Bytes handed out after rounding. It does not go down when a rack is destroyed, since the memory
// stays with the free list.
uint64_t pool_used = 0;
// Newest first; this is also the order in which a render visits the racks.
Rack* racks = nullptr;
Rack* free_racks = nullptr;
const Atrac9Api* decoder = &kAtrac9Library;

// Printed-once state and counters; under `lock` unless atomic.
std::atomic<bool> render_seen{false};
std::atomic<int> unsupported_lines{0};
std::atomic<int> stuck_lines{0};
// -1 means the environment has not been read yet; after that 0 or 1.
int log_on = -1;
int logged = 0;
uint32_t seen_id[256];
uint32_t seen_count[256];
int seen_used = 0;
int mute_state = -1;
int muted_lines = 0;
uint64_t unmatched_ids[64];
int unmatched_count = 0;
uint32_t renders_since = 0;
// Decode scratch, under `lock`: a guest thread's stack is the game's to size.
float decode_frames[kMaxDecodeFrames * kChannels];
int16_t decode_pcm[kAtrac9MaxFrameSamples];
uint32_t max_playing = 0;
float peak = 0.0f;

// Zeroed, 64-byte aligned pieces of the current chunk; a piece that does not fit opens a new
// chunk (of the piece's size when that is larger). Lock held.
void* low_calloc(uint64_t size) {
    // Rounds up to a multiple of 64, so 100 becomes 128 and the next piece stays aligned.
    size = (size + 63) & ~uint64_t{63};
    if (size == 0 || size > chunk_left) {
        const uint64_t want = std::max(size, kChunkBytes);
        void* chunk = pool_map(want, 3);
        // On failure the old chunk is left as it was, so a later, smaller request can still be met
        // from it.
        if (chunk == nullptr) {
            return nullptr;
        }
        // The unused tail of the previous chunk is given up. Pieces already handed out from it
        // stay valid because chunks are not unmapped.
        chunk_at = static_cast<uint8_t*>(chunk);
        chunk_left = want;
    }
    void* piece = chunk_at;
    chunk_at += size;
    chunk_left -= size;
    pool_used += size;
    return piece;
}

// Turns a guest handle into a record, or null when it is zero or carries another tag. The tag is
// read through the handle, so a nonzero handle must be a readable address. A destroyed rack or
// voice has its tag cleared and therefore gives null until its memory is reused.
template <typename T>
T* Record(uint64_t handle, int kind) {
    auto* r = reinterpret_cast<T*>(handle);
    return r != nullptr && r->kind == kind ? r : nullptr;
}

// Copies byte by byte so that `base + offset` need not be aligned for T; guest parameter blocks
// and sample data give no such guarantee.
template <typename T>
T Read(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return v;
}

bool IsSampler(const Voice& v) {
    return v.rack->id == kNgs2RackSampler;
}

// Reads the environment on the first call only; the test reset puts `log_on` back to -1 to have it
// read again.
bool LogOn() {
    if (log_on < 0) {
        const char* v = std::getenv("KQ_NGS2_LOG");
        log_on = v != nullptr && v[0] == '1' ? 1 : 0;
    }
    return log_on == 1;
}

// One budget of 6000 lines shared by the parameter, matrix and block logs, so a long session
// cannot flood the output.
bool TakeLogLine() {
    if (logged >= 6000) {
        return false;
    }
    ++logged;
    return true;
}

// Empties the queue and the ring and clears the state bits. Ports, matrices, format, pitch, user
// data and the decoder handle survive. With `block` and `block_count` both 0 the next set_blocks
// takes its restart path.
void reset_voice(Voice& v) {
    v.state = 0;
    v.block_count = v.block = v.offset = v.repeats_done = 0;
    v.decoded_samples = v.decoded_size = 0;
    v.at9_frames = v.superframe_remain = 0;
    v.fifo_read = v.fifo_count = 0;
    v.phase = 0;
}

// start_block calls this for every waveform type; it does nothing until an ATRAC9 setup has
// obtained a handle.
void ResetDecoderIndex(Voice& v) {
    if (v.at9 != nullptr) {
        decoder->reset_index(v.at9);
    }
}

// The current block from its first byte: a new block takes its user data, a repeat keeps it.
void start_block(Voice& v, bool take_user_data) {
    const QueuedBlock& q = v.blocks[v.block];
    v.data = q.data;
    v.offset = 0;
    // Set again on repeats too, so a looped block drops its leading frames each time round.
    v.skip = q.b.skip_samples;
    v.block_samples = 0;
    v.at9_frames = 0;
    v.superframe_remain = static_cast<uint32_t>(v.at9_info.superframeSize);
    ResetDecoderIndex(v);
    // HEVAG predicts from earlier samples, so each play has to begin with the same empty history
    // to decode to the same sound.
    std::memset(v.vag_history, 0, sizeof(v.vag_history));
    if (take_user_data) {
        v.user_data = q.b.user_data;
    }
}

// Empties the queue and marks the voice EMPTY, keeping PAUSED and STOPPED as they are. Without
// PLAYING the next render no longer picks the voice, while the current render_sampler call still
// plays what the ring holds.
void LeavePlaying(Voice& v) {
    v.block_count = v.block = 0;
    v.state = (v.state & ~(kNgs2StateInUse | kNgs2StatePlaying | kNgs2StateEmpty)) | kNgs2StateEmpty;
}

// 1 when another play or block starts, 0 when the last block is done (the voice is EMPTY).
int next_block(Voice& v) {
    const Ngs2WaveformBlock& b = v.blocks[v.block].b;
    // `repeats` counts the extra plays: with 2, `repeats_done` goes 0, 1, 2 and the block is heard
    // three times. An endless block takes this branch whatever the counter says.
    if (b.repeats == kEndless || v.repeats_done < b.repeats) {
        ++v.repeats_done;
        start_block(v, false);
        return 1;
    }
    v.repeats_done = 0;
    // Finished blocks stay in the array; set_blocks reclaims their slots when it needs the room.
    if (++v.block >= v.block_count) {
        LeavePlaying(v);
        return 0;
    }
    start_block(v, true);
    return 1;
}

// Frames of 8 channels into the ring, after the block's skip and within its sample limit.
void push_frames(Voice& v, const float* frames, uint32_t count) {
    // 0 means no limit. With skip 10, limit 100 and 256 frames given, the first 10 are dropped,
    // the next 100 stored and the other 146 ignored; decode_some then sees the limit reached and
    // moves on.
    const uint32_t limit = v.blocks[v.block].b.samples;
    for (uint32_t i = 0; i < count; ++i) {
        if (v.skip > 0) {
            --v.skip;
            continue;
        }
        if (limit != 0 && v.block_samples >= limit) {
            return;
        }
        ++v.block_samples;
        if (v.fifo_count >= kRingFrames) {
            return;
        }
        const uint32_t at = (v.fifo_read + v.fifo_count) % kRingFrames;
        std::memcpy(&v.fifo[at * kChannels], frames + i * kChannels, kChannels * sizeof(float));
        ++v.fifo_count;
    }
}

// Types 17 and 18 take 2 bytes, 19 and 20 take 3, 21 to 24 take 4. The answer means something only
// for types pcm_type accepts.
int pcm_bytes(uint32_t type) {
    return type <= 18 ? 2 : type <= 20 ? 3 : 4;
}

bool pcm_type(uint32_t type) {
    return type >= 17 && type <= 24;
}

// One sample as a float. Odd types are big-endian and even ones little-endian: 17/18 are 16-bit,
// 19/20 packed 24-bit and 21/22 32-bit integers scaled to -1..1, and 23/24 are 32-bit floats.
template <uint32_t Type>
float pcm_sample(const uint8_t* p) {
    constexpr bool big = (Type & 1) != 0;
    if constexpr (Type <= 18) {
        // Little-endian bytes 00 40 make 0x4000 = 16384, which scales to 0.5.
        const auto s = static_cast<int16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
        return static_cast<float>(s) * 0x1p-15f;
    } else if constexpr (Type <= 20) {
        const uint32_t u = big ? (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]
                               : (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        // Shifting up by 8 puts the 24-bit sign in bit 31, and the signed shift back copies it
        // down: 0xFFFFFF becomes 0xFFFFFF00 and then -1.
        return static_cast<float>(static_cast<int32_t>(u << 8) >> 8) * 0x1p-23f;
    } else {
        uint32_t u = Read<uint32_t>(p, 0);
        if constexpr (big) {
            u = __builtin_bswap32(u);
        }
        if constexpr (Type >= 23) {
            // Float samples pass unscaled and unchecked, so values beyond 1 or a NaN can travel
            // through the mix until Limit handles them at the output.
            return std::bit_cast<float>(u);
        } else {
            return static_cast<float>(static_cast<int32_t>(u)) * 0x1p-31f;
        }
    }
}

// `count` interleaved frames of `channels` samples into frames of 8 (the rest already zero).
template <uint32_t Type>
void ConvertPcm(const uint8_t* in, uint32_t count, uint32_t channels, float* frames) {
    // Must agree with pcm_bytes, which decode_some uses to work out how far the offset moves.
    constexpr uint32_t bytes = Type <= 18 ? 2 : Type <= 20 ? 3 : 4;
    for (uint32_t s = 0; s < count; ++s) {
        for (uint32_t c = 0; c < channels; ++c) {
            frames[s * kChannels + c] = pcm_sample<Type>(in + (s * channels + c) * bytes);
        }
    }
}

using PcmConverter = void (*)(const uint8_t*, uint32_t, uint32_t, float*);
// Indexed by type - 17, so the entries have to stay in type order and pcm_type must have accepted
// the type first.
constexpr PcmConverter kPcmConverters[8] = {ConvertPcm<17>, ConvertPcm<18>, ConvertPcm<19>, ConvertPcm<20>,
                                            ConvertPcm<21>, ConvertPcm<22>, ConvertPcm<23>, ConvertPcm<24>};

// trunc(sum) added to `scaled`, saturated only where the conversion would be undefined: hostile
// data can make the unclamped history run away.
int32_t AddTruncated(int32_t scaled, float sum) {
    // The usual case. `scaled` fits 16 bits and the sum is below 2^30, so the addition cannot
    // overflow.
    if (std::fabs(sum) < 0x1p30f) {
        return scaled + static_cast<int32_t>(sum);
    }
    // Written as a negated comparison so that a NaN lands here as well; it is not above 0 and
    // therefore becomes INT32_MIN.
    if (!(std::fabs(sum) < 2147483648.0f)) {
        return sum > 0.0f ? INT32_MAX : INT32_MIN;
    }
    // From 2^30 up to 2^31 the conversion is still defined but adding `scaled` could pass the
    // int32 range, hence 64 bits and the clamp.
    const int64_t x = int64_t{scaled} + static_cast<int64_t>(static_cast<int32_t>(sum));
    return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
}

// One 16-byte HEVAG unit per channel (channel c at c x 16) into 28 frames; the predictor sum is
// single precision in the console's order and the history keeps the unclamped value. The channels
// advance side by side so their independent predictor chains overlap. `TwoTerms`: every channel's
// row has k2 = k3 = 0, whose products add only zeros that cannot change the truncated sum, so the
// serial chain from one sample to the next is two additions shorter.
template <bool TwoTerms>
void DecodeHevagUnit(const uint8_t* unit, uint32_t channels, const int* shift, const bool* silent,
                     const float* const* k, int32_t (*history)[4], float* frames) {
    for (uint32_t i = 0; i < kHevagFrames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            int32_t* h = history[c];
            int32_t x = 0;
            // A silent channel decodes to 0 but still pushes that 0 into its history, so the next
            // unit predicts from silence.
            if (!silent[c]) {
                // Samples sit in bytes 2 to 15, low nibble first: sample 0 is the low half of byte
                // 2, sample 1 its high half, and 14 bytes give the 28 samples.
                const int nibble = (unit[c * 16 + 2 + i / 2] >> ((i & 1) * 4)) & 0xF;
                // Placing the nibble at the top of an int16 gives it its sign before the shift:
                // 0xF becomes 0xF000 = -4096, and with shift 4 the result is -256.
                const int32_t scaled = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift[c];
                float sum = static_cast<float>(h[0]) * k[c][0] + static_cast<float>(h[1]) * k[c][1];
                if constexpr (!TwoTerms) {
                    sum = (sum + static_cast<float>(h[2]) * k[c][2]) + static_cast<float>(h[3]) * k[c][3];
                }
                x = AddTruncated(scaled, sum);
            }
            h[3] = h[2];
            h[2] = h[1];
            h[1] = h[0];
            h[0] = x;
            frames[i * kChannels + c] = static_cast<float>(std::clamp(x, -32768, 32767)) * 0x1p-15f;
        }
    }
}

// Reads the two header bytes of each channel's unit, then picks the short predictor loop if no
// channel needs the last two coefficients. A single channel that does need them puts the whole
// unit on the four-term loop.
void DecodeHevag(const uint8_t* unit, uint32_t channels, int32_t (*history)[4], float* frames) {
    int shift[kChannels];
    bool silent[kChannels];
    const float* k[kChannels];
    bool two_terms = true;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* u = unit + c * 16;
        shift[c] = u[0] & 0xF;
        silent[c] = (u[1] & 0xF) > 6;
        // The row number joins the high nibble of byte 1 and the high nibble of byte 0: bytes 25
        // 10 (hex) give shift 5 and row 0x10 | 2 = 18. With bit 7 of byte 1 set the number would
        // pass the 128 rows, so row 0 is used, whose zero coefficients predict nothing.
        k[c] = hevag_coefs.k[(u[1] & 0x80) != 0 ? 0 : (u[1] & 0xF0) | (u[0] >> 4)];
        two_terms = two_terms && k[c][2] == 0.0f && k[c][3] == 0.0f;
    }
    if (two_terms) {
        DecodeHevagUnit<true>(unit, channels, shift, silent, k, history, frames);
    } else {
        DecodeHevagUnit<false>(unit, channels, shift, silent, k, history, frames);
    }
}

// Marks all bytes of the block as consumed; the next decode_some call then goes to next_block, so
// repeats and later blocks still get their turn.
void EndBlock(Voice& v, uint32_t data_size, bool reset_index) {
    v.offset = data_size;
    if (reset_index) {
        ResetDecoderIndex(v);
    }
}

// Decodes one frame, advances the byte counters and pushes the samples. A stream that cannot be
// decoded ends its block instead of returning an error.
void DecodeAtrac9(Voice& v, const uint8_t* unit, uint32_t left, uint32_t data_size, float* frames) {
    const Atrac9CodecInfo& info = v.at9_info;
    // The state setup_sampler leaves after a rejected config.
    if (info.frameSamples <= 0) {
        EndBlock(v, data_size, false);
        return;
    }
    // Keeps the frame inside `decode_frames`, which has room for 256 frames of 8 channels.
    if (info.frameSamples > static_cast<int>(kMaxDecodeFrames) || info.channels > kChannels || info.channels < 0) {
        EndBlock(v, data_size, true);
        return;
    }
    int16_t* pcm = decode_pcm;
    int used = 0;
    // The decoder sees only the bytes left in the block; a block too short for its superframe ends.
    if (v.at9 == nullptr || decoder->decode(v.at9, unit, left, pcm, &used) != 0 || used <= 0) {
        EndBlock(v, data_size, true);
        return;
    }
    const uint32_t count = static_cast<uint32_t>(info.frameSamples);
    const int ch = info.channels;
    for (uint32_t s = 0; s < count; ++s) {
        for (int c = 0; c < kChannels; ++c) {
            frames[s * kChannels + c] = c < ch ? static_cast<float>(pcm[s * ch + c]) * 0x1p-15f : 0.0f;
        }
    }
    // The values before this frame are kept because the end of a superframe is measured from them,
    // not from the bytes the decoder reported.
    const uint64_t offset_before = v.offset;
    const uint64_t size_before = v.decoded_size;
    const uint32_t remain_before = v.superframe_remain;
    const auto bytes = static_cast<uint32_t>(used);
    v.offset = static_cast<uint32_t>(std::min<uint64_t>(offset_before + bytes, data_size));
    // Cannot go below zero even if the decoder reports more bytes than the superframe had left.
    v.superframe_remain = remain_before - std::min(bytes, remain_before);
    v.decoded_size += bytes;
    // Take a superframe of 1000 bytes with 4 frames of 240. Before the fourth frame 280 bytes
    // remain; the decoder uses 240, but offset and decoded size move by 280, so the next frame
    // starts at the next superframe.
    if (++v.at9_frames == static_cast<uint32_t>(info.framesInSuperframe)) {
        // Padding after the superframe's last frame is skipped.
        v.offset = static_cast<uint32_t>(std::min<uint64_t>(offset_before + remain_before, data_size));
        v.decoded_size = size_before + remain_before;
        v.superframe_remain = static_cast<uint32_t>(info.superframeSize);
        v.at9_frames = 0;
    }
    push_frames(v, frames, count);
    v.decoded_samples += count;
}

// One decode step: 1 when it did something, 0 when the voice has nothing left to decode.
int decode_some(Voice& v) {
    // A voice may be PLAYING with nothing queued: it keeps its state and renders silence until
    // set_blocks gives it data.
    if (v.block_count == 0 || v.block >= v.block_count || v.data == 0) {
        return 0;
    }
    const Ngs2WaveformBlock& b = v.blocks[v.block].b;
    // Checked before decoding, so an empty block is passed over without touching its data, and
    // reaching the sample limit leaves the rest of the bytes undecoded. Moving on is a step of its
    // own that yields no frames.
    if (v.offset >= b.data_size || (b.samples != 0 && v.block_samples >= b.samples)) {
        return next_block(v);
    }
    const auto* unit = reinterpret_cast<const uint8_t*>(v.data + b.data_offset + v.offset);
    const uint32_t left = b.data_size - v.offset;
    const uint32_t type = v.format.type;
    float* frames = decode_frames;
    if (type == kNgs2WaveVag) {
        const uint32_t unit_bytes = v.channels * 16;
        // A tail too short for one 16-byte unit per channel is dropped; the next step then ends
        // the block.
        if (left < unit_bytes) {
            v.offset = b.data_size;
            return 1;
        }
        // The decoder fills only the voice's own channels while push_frames copies all 8, so the
        // others must not keep samples of an earlier step.
        std::memset(frames, 0, kHevagFrames * kChannels * sizeof(float));
        DecodeHevag(unit, v.channels, v.vag_history, frames);
        v.offset += unit_bytes;
        v.decoded_size += unit_bytes;
        push_frames(v, frames, kHevagFrames);
        v.decoded_samples += kHevagFrames;
    } else if (type == kNgs2WaveAtrac9) {
        DecodeAtrac9(v, unit, left, b.data_size, frames);
    } else if (pcm_type(type)) {
        const uint32_t sample_bytes = static_cast<uint32_t>(pcm_bytes(type));
        const uint32_t frame_bytes = v.channels * sample_bytes;
        if (left < frame_bytes) {
            v.offset = b.data_size;
            return 1;
        }
        // For 16-bit stereo a frame is 4 bytes: with 2000 bytes left there are 500 frames, cut to
        // 256, and the offset moves by 1024.
        const uint32_t n = std::min(left / frame_bytes, kMaxDecodeFrames);
        if (v.channels < kChannels) {
            std::memset(frames, 0, n * kChannels * sizeof(float));
        }
        kPcmConverters[type - 17](unit, n, v.channels, frames);
        v.offset += n * frame_bytes;
        v.decoded_size += n * frame_bytes;
        push_frames(v, frames, n);
        v.decoded_samples += n;
    } else {
        // An unsupported type counts its block as consumed, so the queue still runs to its end in
        // silence.
        v.offset = b.data_size;
    }
    return 1;
}

// Ends the voice as if its queue had run out, so the guest sees EMPTY. At most 8 such voices are
// reported.
void end_stuck_voice(Voice& v) {
    if (stuck_lines.fetch_add(1) < 8) {
        const Ngs2WaveformBlock b = v.block < v.block_count ? v.blocks[v.block].b : Ngs2WaveformBlock{};
        std::fprintf(stderr,
                     "Ngs2: voice %u (rack 0x%x) stopped: no samples from its data (type %u, %u ch, block %u/%u off %u "
                     "size %u rep %u skip %u n %u)\n",
                     v.index, v.rack->id, v.format.type, v.channels, v.block, v.block_count, b.data_offset,
                     b.data_size, b.repeats, b.skip_samples, b.samples);
    }
    LeavePlaying(v);
}

// Decode steps until the ring holds `until` frames or the voice has nothing more; a voice whose
// steps keep producing nothing is ended, so undecodable endless data cannot hold the render.
void DecodeAhead(Voice& v, uint32_t until) {
    int idle = 0;
    while (v.fifo_count < until) {
        const uint32_t before = v.fifo_count;
        if (decode_some(v) == 0) {
            return;
        }
        // Steps that only use up skipped frames or change block count as idle too. At 28 HEVAG
        // frames a step, 4096 steps cover 114688 skipped frames, so a lower limit would cut off
        // blocks with long skips.
        if (v.fifo_count != before) {
            idle = 0;
        } else if (++idle >= kStuckSteps) {
            end_stuck_voice(v);
            return;
        }
    }
}

// Resamples the ring to the output rate by linear interpolation, decoding more whenever fewer than
// two frames are left.
void render_sampler(Voice& v, uint32_t frames, uint32_t rate) {
    const double source = v.format.sample_rate != 0 ? v.format.sample_rate : rate;
    // Source frames to advance per output frame: a 24000 Hz waveform at pitch 1 rendered at 48000
    // Hz gives 0.5, so each source frame spans two output frames. A waveform without a rate is
    // taken to match the output.
    const double step = static_cast<double>(v.pitch) * source / static_cast<double>(rate);
    const uint32_t channels = v.channels;
    // The ring position in locals, written back around the decode steps that move it.
    double phase = v.phase;
    uint32_t read = v.fifo_read;
    uint32_t count = v.fifo_count;
    for (uint32_t i = 0; i < frames; ++i) {
        if (count < 2 && (v.state & kNgs2StatePlaying) != 0) {
            v.fifo_read = read;
            v.fifo_count = count;
            DecodeAhead(v, 2);
            // Decoding appends behind the stored frames, so the count is the only local to reload;
            // `read` still points at the same frame.
            count = v.fifo_count;
        }
        // Writes zeros and goes on rather than leaving the loop, because `out` still holds the
        // previous render's samples.
        if (count == 0) {
            for (auto& channel : v.out) {
                channel[i] = 0.0f;
            }
            continue;
        }
        const float* a = &v.fifo[read * kChannels];
        // The very last frame has no successor, so it is interpolated with itself, which holds its
        // value.
        const float* b = count > 1 ? &v.fifo[((read + 1) % kRingFrames) * kChannels] : a;
        const auto t = static_cast<float>(phase);
        // Channels past the voice's own are never sent.
        for (uint32_t c = 0; c < channels; ++c) {
            v.out[c][i] = a[c] + (b[c] - a[c]) * t;
        }
        phase += step;
        // Drops the source frames that have been passed, stopping when the ring is empty.
        while (phase >= 1.0 && count > 0) {
            phase -= 1.0;
            read = (read + 1) % kRingFrames;
            --count;
        }
    }
    v.phase = phase;
    v.fifo_read = read;
    v.fifo_count = count;
}

// Whether the voice's current block carries one of the listed ids while muting is on, which takes
// KQ_LOW_HALVAR_BEEP starting with 0. The setting is read once and announced.
bool low_halvar_beep_muted(const Voice& v) {
    if (mute_state < 0) {
        const char* value = std::getenv("KQ_LOW_HALVAR_BEEP");
        const bool set = value != nullptr && value[0] != '\0';
        mute_state = set && value[0] == '0' ? 1 : 0;
        std::printf("Ngs2: low-halvar warning sound %s (KQ_LOW_HALVAR_BEEP=%s)\n", mute_state ? "muted" : "enabled",
                    set ? value : "unset");
        std::fflush(stdout);
    }
    if (mute_state == 0) {
        return false;
    }
    if (std::find(std::begin(kLowHalvarWarnings), std::end(kLowHalvarWarnings), v.user_data) !=
        std::end(kLowHalvarWarnings)) {
        if (muted_lines < 8) {
            ++muted_lines;
            std::printf("Ngs2: muted low-halvar warning on voice %u (name id %llu)\n", v.index,
                        static_cast<unsigned long long>(v.user_data));
            std::fflush(stdout);
        }
        return true;
    }
    // While muting is on, prints each distinct id that did not match once, for up to 64 ids.
    if (unmatched_count < 64 && std::find(unmatched_ids, unmatched_ids + unmatched_count, v.user_data) ==
                                    unmatched_ids + unmatched_count) {
        unmatched_ids[unmatched_count++] = v.user_data;
        std::printf("Ngs2: sampler sound id %llu not matched while low-halvar warning is off\n",
                    static_cast<unsigned long long>(v.user_data));
        std::fflush(stdout);
    }
    return false;
}

// Adds the voice's `out` to the `input` of each connected voice. It accumulates, so the inputs
// must have been zeroed at the start of the render.
void send(const Voice& v, uint32_t frames) {
    // The voice was decoded before this point, so a muted sound still advances, ends and reports
    // its state like an audible one.
    if (IsSampler(v) && low_halvar_beep_muted(v)) {
        return;
    }
    for (const Port& port : v.ports) {
        Voice* d = port.dest;
        if (d == nullptr || port.volume == 0.0f) {
            continue;
        }
        const float volume = port.volume;
        const int m = port.matrix;
        // Without a matrix large enough for both channel counts, channels are paired by number and
        // the surplus on either side is left out.
        if (m < 0 || m >= kMatrices || v.matrix_levels[m] < d->channels * v.channels) {
            const uint32_t ch = std::min(v.channels, d->channels);
            for (uint32_t c = 0; c < ch; ++c) {
                for (uint32_t s = 0; s < frames; ++s) {
                    d->input[c][s] += v.out[c][s] * volume;
                }
            }
            continue;
        }
        for (uint32_t i = 0; i < v.channels; ++i) {
            for (uint32_t o = 0; o < d->channels; ++o) {
                // Levels are stored one destination channel after another. From a stereo source,
                // destination channel 3 takes source channel 1 at index 3 * 2 + 1 = 7.
                const float g = v.matrix[m][o * v.channels + i] * volume;
                if (g == 0.0f) {
                    continue;
                }
                for (uint32_t s = 0; s < frames; ++s) {
                    d->input[o][s] += v.out[i][s] * g;
                }
            }
        }
    }
}

// Gives the voice a new waveform format. Blocks and frames from the old one are dropped first,
// since their bytes would be read in the wrong format; blocks must therefore be queued after the
// setup.
void setup_sampler(Voice& v, const Ngs2WaveformFormat& format) {
    reset_voice(v);
    v.format = format;
    // At least 1, so that the frame sizes decode_some divides by are not zero, and at most the 8
    // channels the arrays hold.
    v.channels = std::clamp<uint32_t>(format.channels, 1, kChannels);
    if (pcm_type(format.type) || format.type == kNgs2WaveVag) {
        return;
    }
    if (format.type == kNgs2WaveAtrac9) {
        // The decoder takes the config as four bytes, most significant first.
        const uint8_t config[4] = {static_cast<uint8_t>(format.config >> 24), static_cast<uint8_t>(format.config >> 16),
                                   static_cast<uint8_t>(format.config >> 8), static_cast<uint8_t>(format.config)};
        if (v.at9 == nullptr) {
            v.at9 = decoder->get_handle();
        }
        if (v.at9 != nullptr && decoder->init_decoder(v.at9, config) == 0 &&
            decoder->get_codec_info(v.at9, &v.at9_info) == 0) {
            return;
        }
        // A zeroed info has no frame samples, which makes DecodeAtrac9 end each block at once
        // instead of decoding with stale settings.
        v.at9_info = {};
        std::printf("Ngs2: ATRAC9 config %08x rejected\n", format.config);
        std::fflush(stdout);
        return;
    }
    if (unsupported_lines.fetch_add(1) < 8) {
        std::printf("Ngs2: waveform type 0x%x not supported (silent)\n", format.type);
        std::fflush(stdout);
    }
}

// Appends blocks to the queue. If the queue had run out, the first new block starts right away;
// otherwise the current play goes on undisturbed.
void set_blocks(Voice& v, uint64_t data, const Ngs2WaveformBlock* given, uint32_t count) {
    const bool restart = v.block >= v.block_count;
    if (restart) {
        v.block_count = v.block = v.repeats_done = 0;
    } else if (v.block > 0 && v.block_count + count > kMaxBlocks) {
        // Drops the finished blocks when the new ones would not fit. With 16 stored and block 14
        // current, 2 move to the front and 14 slots come free. The ranges can overlap, hence
        // memmove.
        std::memmove(&v.blocks[0], &v.blocks[v.block], (v.block_count - v.block) * sizeof(QueuedBlock));
        v.block_count -= v.block;
        v.block = 0;
    }
    // Blocks beyond the 16 slots are left out.
    for (uint32_t i = 0; i < count && v.block_count < kMaxBlocks; ++i) {
        std::memcpy(&v.blocks[v.block_count].b, &given[i], sizeof(Ngs2WaveformBlock));
        v.blocks[v.block_count].data = data;
        ++v.block_count;
    }
    if (restart && v.block_count > 0) {
        start_block(v, true);
    }
    // Queueing does not start a voice: PLAYING comes from the play event, so one that ran out
    // needs another play.
    v.state &= ~kNgs2StateEmpty;
}

void Event(Voice& v, uint32_t event) {
    switch (event) {
    case kNgs2EventPlay:
        // PAUSED is kept, so a voice paused beforehand starts out held and only decodes ahead
        // until it is resumed.
        v.state = (v.state & ~(kNgs2StateInUse | kNgs2StatePlaying | kNgs2StateStopped)) | kNgs2StateInUse |
                  kNgs2StatePlaying;
        break;
    case kNgs2EventStop:
    case kNgs2EventStopImm:
        // Replaces all state bits, PAUSED included, and throws away the decoded frames. The queue
        // and its position stay, so a later play continues from the next undecoded data.
        v.state = kNgs2StateStopped;
        v.fifo_count = 0;
        break;
    case kNgs2EventKill:
        // Unlike stop, this also empties the queue, so new blocks are needed before the voice
        // sounds again.
        reset_voice(v);
        break;
    case kNgs2EventPause:
        v.state |= kNgs2StatePaused;
        break;
    case kNgs2EventResume:
        v.state &= ~kNgs2StatePaused;
        break;
    default:
        break;
    }
}

// Lines per parameter id: at most 6 each, the sampler events always; the last slot is shared once
// the table is full.
bool LogParam(const Voice& v, uint32_t id) {
    if (id == kNgs2ParamEvent && IsSampler(v)) {
        return true;
    }
    int slot = 0;
    while (slot < seen_used && seen_id[slot] != id) {
        ++slot;
    }
    if (slot == seen_used) {
        if (seen_used < 256) {
            seen_id[seen_used++] = id;
        } else {
            slot = 255;
        }
    }
    return seen_count[slot]++ < 6;
}

void LogBlock(const Voice& v, const Ngs2ParamHeader* h) {
    // The per-id limit is tested first, so ids that have used up their lines do not draw on the
    // shared budget.
    if (!LogParam(v, h->id) || !TakeLogLine()) {
        return;
    }
    std::printf("Ngs2: rack 0x%x voice %u param 0x%x size %u next %d:", v.rack->id, v.index, h->id, h->size, h->next);
    // Prints the payload as words, from byte 8 behind the header up to the block's size, at most
    // 14 words.
    for (uint32_t at = 8; at + 4 <= h->size && at <= 60; at += 4) {
        std::printf(" %08x", Read<uint32_t>(h, at));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Applies one parameter block to the voice. Offsets count from the start of the header, with the
// payload beginning at byte 8. Out-of-range ports and matrices, and sampler parameters sent to
// other voices, are ignored without an error.
void control(Voice& v, const Ngs2ParamHeader* h) {
    const bool log = LogOn();
    if (log) {
        LogBlock(v, h);
    }
    const uint32_t id = h->id;
    const bool sampler = IsSampler(v);
    switch (id) {
    case kNgs2ParamMatrixLevels: {
        const auto index = Read<uint32_t>(h, 8);
        const auto count = Read<uint32_t>(h, 12);
        const auto levels = Read<uint64_t>(h, 16);
        if (index < kMatrices && levels != 0) {
            // 64 levels cover 8 destination by 8 source channels. They are copied, so the guest
            // may reuse its array afterwards.
            const uint32_t n = std::min<uint32_t>(count, 64);
            std::memcpy(v.matrix[index], reinterpret_cast<const void*>(levels), n * sizeof(float));
            v.matrix_levels[index] = n;
            if (log && TakeLogLine()) {
                std::printf("Ngs2: voice %u matrix %u:", v.index, index);
                for (uint32_t i = 0; i < n; ++i) {
                    std::printf(" %.2f", static_cast<double>(v.matrix[index][i]));
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
        return;
    }
    case kNgs2ParamPortVolume:
        if (const auto port = Read<uint32_t>(h, 8); port < kPorts) {
            v.ports[port].volume = Read<float>(h, 12);
        }
        return;
    case kNgs2ParamPortMatrix:
        if (const auto port = Read<uint32_t>(h, 8); port < kPorts) {
            v.ports[port].matrix = Read<int32_t>(h, 12);
        }
        return;
    case kNgs2ParamPatch:
        if (const auto port = Read<uint32_t>(h, 8); port < kPorts) {
            v.ports[port].input = Read<uint32_t>(h, 12);
            const auto handle = Read<uint64_t>(h, 16);
            Voice* dest = Record<Voice>(handle, KIND_VOICE);
            if (dest == nullptr) {
                // A rack handle is accepted as well and stands for the rack's first voice.
                if (Rack* r = Record<Rack>(handle, KIND_RACK); r != nullptr && r->max_voices > 0) {
                    dest = &r->voices[0];
                }
            }
            // A handle that names neither a voice nor a rack, zero included, disconnects the port.
            v.ports[port].dest = dest;
        }
        return;
    case kNgs2ParamEvent:
        Event(v, Read<uint32_t>(h, 8));
        return;
    case kNgs2ParamSamplerPitch:
        if (sampler) {
            const auto pitch = Read<float>(h, 8);
            // A pitch of 0, below 0, from 16 up or NaN falls back to 1. This also keeps the
            // resampling step positive.
            v.pitch = pitch > 0.0f && pitch < 16.0f ? pitch : 1.0f;
        }
        return;
    case kNgs2ParamSamplerBlocks:
        if (sampler) {
            const auto data = Read<uint64_t>(h, 8);
            const auto count = Read<uint32_t>(h, 20);
            const auto array = Read<uint64_t>(h, 24);
            if (array == 0) {
                return;
            }
            const auto* given = reinterpret_cast<const Ngs2WaveformBlock*>(array);
            set_blocks(v, data, given, count);
            if (log && TakeLogLine()) {
                std::printf("Ngs2: voice %u blocks at %p:", v.index, reinterpret_cast<const void*>(data));
                for (uint32_t i = 0; i < std::min<uint32_t>(count, 4); ++i) {
                    Ngs2WaveformBlock b;
                    std::memcpy(&b, &given[i], sizeof(b));
                    std::printf(" [off %u size %u rep %u skip %u n %u ud %llu]", b.data_offset, b.data_size,
                                b.repeats, b.skip_samples, b.samples, static_cast<unsigned long long>(b.user_data));
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
        return;
    case kNgs2ParamMasteringOutput:
        v.output = Read<uint32_t>(h, 8);
        return;
    default:
        break;
    }
    if (id == kNgs2ParamSamplerSetup && sampler) {
        setup_sampler(v, Read<Ngs2WaveformFormat>(h, 8));
    } else if ((id & 0xFFFF) == 0) {
        if (const auto channels = Read<uint32_t>(h, 8); channels >= 1 && channels <= kChannels) {
            v.channels = channels;
        }
    }
}

// Best fit over the destroyed racks: with capacities 8, 32 and 64 free, a request for 20 voices
// takes the 32. `best` points at the link leading to the rack, so it can be unlinked without
// knowing the one before.
Rack* TakeFreeRack(uint32_t max_voices) {
    Rack** best = nullptr;
    for (Rack** p = &free_racks; *p != nullptr; p = &(*p)->next) {
        if ((*p)->capacity >= max_voices && (best == nullptr || (*p)->capacity < (*best)->capacity)) {
            best = p;
        }
    }
    if (best == nullptr) {
        return nullptr;
    }
    Rack* r = *best;
    *best = r->next;
    // Saved across the clearing, because the array and its true size belong to the record for
    // good.
    Voice* voices = r->voices;
    const uint32_t capacity = r->capacity;
    std::memset(static_cast<void*>(r), 0, sizeof(Rack));
    // Clears the full capacity and not just the voices asked for, so no stale data is left for a
    // later, larger reuse.
    std::memset(static_cast<void*>(voices), 0, uint64_t{capacity} * sizeof(Voice));
    r->voices = voices;
    r->capacity = capacity;
    return r;
}

// Lock held. A destroyed rack that holds the voices is reused (cleared); else fresh pool memory.
Rack* new_rack(uint32_t id, uint32_t max_voices) {
    Rack* r = TakeFreeRack(max_voices);
    if (r == nullptr) {
        r = static_cast<Rack*>(low_calloc(sizeof(Rack)));
        if (r == nullptr) {
            return nullptr;
        }
        r->voices = static_cast<Voice*>(low_calloc(uint64_t{max_voices} * sizeof(Voice)));
        r->capacity = r->voices != nullptr ? max_voices : 0;
    }
    r->kind = KIND_RACK;
    r->id = id;
    // Zero when there is no voice array, so the loops over this rack do not touch a null pointer.
    r->max_voices = r->voices != nullptr ? max_voices : 0;
    for (uint32_t i = 0; i < r->max_voices; ++i) {
        Voice& v = r->voices[i];
        v.kind = KIND_VOICE;
        v.rack = r;
        v.index = i;
        // Until told otherwise a voice is stereo, plays at its natural pitch and has unconnected
        // ports at full volume without a matrix.
        v.channels = 2;
        v.pitch = 1.0f;
        for (Port& p : v.ports) {
            p = {nullptr, 0, 1.0f, -1};
        }
    }
    r->next = racks;
    racks = r;
    std::printf("Ngs2: rack 0x%x, %u voices\n", id, r->max_voices);
    std::fflush(stdout);
    return r;
}

// Lock held.
void DestroyRack(Rack* rack) {
    // Unlinked first, so the sweep below visits just the racks that stay.
    for (Rack** p = &racks; *p != nullptr; p = &(*p)->next) {
        if (*p == rack) {
            *p = rack->next;
            break;
        }
    }
    for (Rack* r = racks; r != nullptr; r = r->next) {
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            for (Port& port : r->voices[i].ports) {
                // Ports of other voices must not keep pointing into this rack, or a render would
                // mix into voices that are gone or reused. The rack's own ports can stay: they are
                // cleared on reuse.
                if (port.dest != nullptr && port.dest->rack == rack) {
                    port.dest = nullptr;
                }
            }
        }
    }
    for (uint32_t i = 0; i < rack->max_voices; ++i) {
        Voice& v = rack->voices[i];
        if (v.at9 != nullptr) {
            decoder->release_handle(v.at9);
            v.at9 = nullptr;
        }
        // Clearing the tag makes Record refuse handles the guest still holds for this voice.
        v.kind = 0;
    }
    rack->kind = 0;
    rack->next = free_racks;
    free_racks = rack;
}

int32_t CreateRack(uint32_t rack_id, const Ngs2RackOption* option, uint64_t* out) {
    if (out == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    // No option, or a count of 0, means one voice.
    const uint32_t max_voices = option != nullptr && option->max_voices != 0 ? option->max_voices : 1;
    std::lock_guard guard(lock);
    Rack* r = new_rack(rack_id, max_voices);
    if (r == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    *out = reinterpret_cast<uint64_t>(r);
    return 0;
}

float Peak(const float* v, size_t count) {
    float m = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        // A NaN sample is passed over: comparing with it is false, so std::max keeps `m`.
        m = std::max(m, std::fabs(v[i]));
    }
    return m;
}

void ReportSecond(uint32_t frames) {
    for (Rack* r = racks; r != nullptr; r = r->next) {
        if (r->id != kNgs2RackSampler && r->id != kNgs2RackMastering) {
            continue;
        }
        for (uint32_t i = 0; i < std::min<uint32_t>(r->max_voices, 2); ++i) {
            const Voice& v = r->voices[i];
            float in = 0.0f, out = 0.0f;
            for (int c = 0; c < kChannels; ++c) {
                in = std::max(in, Peak(v.input[c], frames));
                out = std::max(out, Peak(v.out[c], frames));
            }
            std::printf("Ngs2:  rack 0x%x voice %u state 0x%x ch %u blocks %u/%u fifo %u decoded %llu in %.3f out %.3f "
                        "port0 %p vol %.2f matrix %d\n",
                        r->id, i, v.state, v.channels, v.block, v.block_count, v.fifo_count,
                        static_cast<unsigned long long>(v.decoded_samples), static_cast<double>(in),
                        static_cast<double>(out), static_cast<const void*>(v.ports[0].dest),
                        static_cast<double>(v.ports[0].volume), v.ports[0].matrix);
        }
    }
    std::printf("Ngs2: last second: %u renders, up to %u sampler voices playing, peak %.3f\n", renders_since,
                max_playing, static_cast<double>(peak));
    std::fflush(stdout);
    // The counters start afresh so that each report covers its own second.
    renders_since = 0;
    max_playing = 0;
    peak = 0.0f;
}

void Statistics(const Ngs2RenderBufferInfo* buffers, uint32_t frames, uint32_t rate) {
    uint32_t playing = 0;
    for (Rack* r = racks; r != nullptr; r = r->next) {
        if (r->id != kNgs2RackSampler) {
            continue;
        }
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            // Counts voices that are PLAYING and not PAUSED.
            playing += (r->voices[i].state & (kNgs2StatePlaying | kNgs2StatePaused)) == kNgs2StatePlaying;
        }
    }
    max_playing = std::max(max_playing, playing);
    if (buffers[0].buffer != nullptr && buffers[0].waveform_type == kNgs2WavePcmF32L) {
        peak = std::max(peak, Peak(static_cast<const float*>(buffers[0].buffer), buffers[0].buffer_size / 4));
    }
    // About once per second of rendered audio: at 256 frames and 48000 Hz the 188th render reaches
    // 48128. The product is 64-bit so that it cannot wrap.
    if (uint64_t{++renders_since} * frames >= rate) {
        ReportSecond(frames);
    }
}

// True for any id other than sampler and mastering, so racks of an unfamiliar kind still pass
// their sound on.
bool IsPassRack(const Rack* r) {
    return r->id != kNgs2RackSampler && r->id != kNgs2RackMastering;
}

// -1..1; a NaN from corrupt float data becomes silence rather than reaching the game or an
// undefined integer conversion.
float Limit(float x) {
    if (x >= -1.0f) {
        return x <= 1.0f ? x : 1.0f;
    }
    // Reached for values below -1 and for NaN; the second comparison, false for NaN, tells them
    // apart.
    return x < -1.0f ? -1.0f : 0.0f;
}

// Writes a mastering voice's input into the buffer, interleaved by the buffer's channel count.
// Types other than 16-bit PCM are treated as 32-bit float. Buffer channels the voice does not have
// are left untouched.
void Master(const Voice& v, const Ngs2RenderBufferInfo& buffer, uint32_t frames) {
    if (buffer.num_channels == 0) {
        return;
    }
    const bool i16 = buffer.waveform_type == kNgs2WavePcmI16L;
    const uint64_t frame_bytes = uint64_t{buffer.num_channels} * (i16 ? 2 : 4);
    // A buffer smaller than the grain takes what fits.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(frames, buffer.buffer_size / frame_bytes));
    const uint32_t ch = std::min(buffer.num_channels, v.channels);
    for (uint32_t s = 0; s < n; ++s) {
        for (uint32_t c = 0; c < ch; ++c) {
            const float x = Limit(v.input[c][s]);
            const uint64_t at = uint64_t{s} * buffer.num_channels + c;
            if (i16) {
                static_cast<int16_t*>(buffer.buffer)[at] = static_cast<int16_t>(x * 32767.0f);
            } else {
                // Float output is added, so several mastering voices can share a buffer; this
                // relies on system_render having zeroed it.
                static_cast<float*>(buffer.buffer)[at] += x;
            }
        }
    }
}

} // namespace

namespace ngs2 {

int32_t system_create(const Ngs2SystemOption* option, const Ngs2BufferAllocator*, uint64_t* out) {
    if (out == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    std::lock_guard guard(lock);
    auto* s = static_cast<System*>(low_calloc(sizeof(System)));
    if (s == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    s->kind = KIND_SYSTEM;
    // Missing or zero options fall back to 48000 Hz and 256 samples.
    s->sample_rate = option != nullptr && option->sample_rate != 0 ? option->sample_rate : 48000;
    s->grain = option != nullptr && option->num_grain_samples != 0 ? option->num_grain_samples : 256;
    std::printf("Ngs2: system %u Hz, grain %u\n", s->sample_rate, s->grain);
    std::fflush(stdout);
    *out = reinterpret_cast<uint64_t>(s);
    return 0;
}

// The system record stays in the pool and its tag stays set, so the handle keeps resolving; just
// the guest's info structure is cleared.
int32_t system_destroy(uint64_t, Ngs2ContextBufferInfo* info) {
    if (info != nullptr) {
        std::memset(info, 0, sizeof(*info));
    }
    return 0;
}

// Runs one render in a fixed order: clear the buffers and inputs, count the dependencies, play the
// samplers, run the submixers, then write the mastering voices. An unknown system handle is not an
// error and renders at 48000 Hz.
int32_t system_render(uint64_t handle, const Ngs2RenderBufferInfo* buffers, uint32_t count) {
    const System* system = Record<System>(handle, KIND_SYSTEM);
    const uint32_t rate = system != nullptr ? system->sample_rate : 48000;
    const bool first = !render_seen.exchange(true);
    if (count == 0) {
        return 0;
    }
    uint64_t frames = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Ngs2RenderBufferInfo& b = buffers[i];
        if (first) {
            std::printf("Ngs2: render buffer %u: %zu bytes, type 0x%x, %u ch\n", i, static_cast<size_t>(b.buffer_size),
                        b.waveform_type, b.num_channels);
            std::fflush(stdout);
        }
        if (b.num_channels != 0) {
            // The grain comes from the buffer size, not from the system: 2048 bytes of stereo
            // float are 2048 / 8 = 256 frames. With several buffers the last one with channels
            // decides.
            frames = b.buffer_size / (uint64_t{b.num_channels} * (b.waveform_type == kNgs2WavePcmI16L ? 2 : 4));
        }
        if (b.buffer != nullptr) {
            // Done before the early return and the frame clamp below, so whatever the mix does not
            // fill is silence.
            std::memset(b.buffer, 0, b.buffer_size);
        }
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(frames, kMaxFrames));
    if (n == 0) {
        return 0;
    }
    std::lock_guard guard(lock);
    for (Rack* r = racks; r != nullptr; r = r->next) {
        // Sampler voices are sources and do not read `input`, so theirs needs no clearing.
        if (r->id == kNgs2RackSampler) {
            continue;
        }
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            Voice& v = r->voices[i];
            for (auto& channel : v.input) {
                std::memset(channel, 0, n * sizeof(float));
            }
            v.pending = 0;
        }
    }
    // Counts submix ports only: the samplers have all sent before the first submixer runs, so
    // nothing has to wait for them.
    for (Rack* r = racks; r != nullptr; r = r->next) {
        if (!IsPassRack(r)) {
            continue;
        }
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            for (const Port& port : r->voices[i].ports) {
                if (port.dest != nullptr) {
                    ++port.dest->pending;
                }
            }
        }
    }
    for (Rack* r = racks; r != nullptr; r = r->next) {
        if (r->id != kNgs2RackSampler) {
            continue;
        }
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            Voice& v = r->voices[i];
            const uint32_t mode = v.state & (kNgs2StatePlaying | kNgs2StatePaused);
            if (mode == kNgs2StatePlaying) {
                render_sampler(v, n, rate);
                send(v, n);
            } else if (mode == (kNgs2StatePlaying | kNgs2StatePaused)) {
                // A paused voice sends nothing, but its ring is filled to 512 frames so that
                // decoded audio is ready when it resumes.
                DecodeAhead(v, kMaxFrames);
            }
        }
    }
    // Submixers in dependency order: a voice runs once everything that feeds it has; a cycle never does.
    for (int pass = 0; pass < 16; ++pass) {
        bool waited = false;
        bool processed = false;
        for (Rack* r = racks; r != nullptr; r = r->next) {
            if (!IsPassRack(r)) {
                continue;
            }
            for (uint32_t i = 0; i < r->max_voices; ++i) {
                Voice& v = r->voices[i];
                if (v.pending < 0) {
                    continue;
                }
                if (v.pending > 0) {
                    waited = true;
                    continue;
                }
                processed = true;
                // Marks the voice as done so that later passes skip it and it is not mixed twice.
                v.pending = -1;
                for (int c = 0; c < kChannels; ++c) {
                    if (r->id == kNgs2RackReverb) {
                        std::memset(v.out[c], 0, n * sizeof(float));
                    } else {
                        std::memcpy(v.out[c], v.input[c], n * sizeof(float));
                    }
                }
                send(v, n);
                // Has to cover the same ports as the counting loop, including those at volume 0
                // that send skips; otherwise their targets would wait for good.
                for (const Port& port : v.ports) {
                    if (port.dest != nullptr) {
                        --port.dest->pending;
                    }
                }
            }
        }
        // Stops when no voice waits, or when a pass ran none and the rest wait on each other. A
        // chain listed in feeding order finishes in one pass, while the reverse order takes one
        // pass per voice.
        if (!waited || !processed) {
            break;
        }
    }
    for (Rack* r = racks; r != nullptr; r = r->next) {
        if (r->id != kNgs2RackMastering) {
            continue;
        }
        for (uint32_t i = 0; i < r->max_voices; ++i) {
            const Voice& v = r->voices[i];
            // A mastering voice whose output index is beyond the buffers given is left out.
            if (v.output < count && buffers[v.output].buffer != nullptr) {
                Master(v, buffers[v.output], n);
            }
        }
    }
    if (LogOn()) {
        Statistics(buffers, n, rate);
    }
    return 0;
}

// Answers a fixed 4096 bytes whatever the options ask for, because racks live in the pool and
// rack_create does not use the guest's buffer.
int32_t rack_query_buffer_size(uint32_t, const Ngs2RackOption*, Ngs2ContextBufferInfo* out) {
    if (out == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    std::memset(out, 0, sizeof(*out));
    out->host_buffer_size = 4096;
    return 0;
}

int32_t rack_create(uint64_t, uint32_t rack_id, const Ngs2RackOption* option, const Ngs2ContextBufferInfo*,
                    uint64_t* out) {
    return CreateRack(rack_id, option, out);
}

int32_t rack_create_with_allocator(uint64_t, uint32_t rack_id, const Ngs2RackOption* option,
                                   const Ngs2BufferAllocator*, uint64_t* out) {
    return CreateRack(rack_id, option, out);
}

// The info structure is cleared before the handle is checked, so that happens on failure too.
int32_t rack_destroy(uint64_t handle, Ngs2ContextBufferInfo* info) {
    if (info != nullptr) {
        std::memset(info, 0, sizeof(*info));
    }
    std::lock_guard guard(lock);
    Rack* rack = Record<Rack>(handle, KIND_RACK);
    if (rack == nullptr) {
        return kNgs2ErrorInvalidHandle;
    }
    DestroyRack(rack);
    return 0;
}

int32_t rack_get_voice_handle(uint64_t handle, uint32_t index, uint64_t* out) {
    const Rack* rack = Record<Rack>(handle, KIND_RACK);
    if (rack == nullptr) {
        return kNgs2ErrorInvalidHandle;
    }
    if (out == nullptr) {
        return kNgs2ErrorInvalidOutAddress;
    }
    // Checked against the voices asked for, not the capacity, which may be larger in a reused
    // rack.
    if (index >= rack->max_voices) {
        return kNgs2ErrorInvalidHandle;
    }
    *out = reinterpret_cast<uint64_t>(&rack->voices[index]);
    return 0;
}

// Applies a chain of parameter blocks. The lock is held for the whole chain, so a render sees all
// of its changes or none. A null chain succeeds and does nothing.
int32_t voice_control(uint64_t handle, const Ngs2ParamHeader* param) {
    std::lock_guard guard(lock);
    Voice* v = Record<Voice>(handle, KIND_VOICE);
    if (v == nullptr) {
        return kNgs2ErrorInvalidHandle;
    }
    const Ngs2ParamHeader* h = param;
    for (int n = 0; h != nullptr && n < kMaxChainBlocks; ++n) {
        control(*v, h);
        if (h->next == 0) {
            break;
        }
        // `next` is a byte offset from the start of this block, and 0 ends the chain.
        h = reinterpret_cast<const Ngs2ParamHeader*>(reinterpret_cast<const uint8_t*>(h) + h->next);
    }
    return 0;
}

int32_t voice_get_state(uint64_t handle, void* out, uint32_t size) {
    std::lock_guard guard(lock);
    const Voice* v = Record<Voice>(handle, KIND_VOICE);
    if (v == nullptr) {
        return kNgs2ErrorInvalidHandle;
    }
    if (out == nullptr || size == 0) {
        return kNgs2ErrorInvalidOutAddress;
    }
    Ngs2SamplerState state{};
    state.flags = v->state;
    // No envelope is modelled here: the height is 1 while PLAYING is set, paused or not, and 0
    // otherwise.
    state.envelope_height = (v->state & kNgs2StatePlaying) != 0 ? 1.0f : 0.0f;
    state.decoded_samples = v->decoded_samples;
    state.decoded_size = v->decoded_size;
    state.user_data = v->user_data;
    state.waveform = v->data;
    // The guest's size decides how much is written: a smaller one gets the leading fields, a
    // larger one gets the rest zeroed.
    std::memcpy(out, &state, std::min<uint32_t>(size, sizeof(state)));
    if (size > sizeof(state)) {
        std::memset(static_cast<uint8_t*>(out) + sizeof(state), 0, size - sizeof(state));
    }
    return 0;
}

} // namespace ngs2

namespace {

const RuntimeExport exports[] = {
    {"sceNgs2SystemCreateWithAllocator", ngs2::system_create},
    {"sceNgs2SystemDestroy", ngs2::system_destroy},
    {"sceNgs2SystemRender", ngs2::system_render},
    {"sceNgs2RackQueryBufferSize", ngs2::rack_query_buffer_size},
    {"sceNgs2RackCreate", ngs2::rack_create},
    {"sceNgs2RackCreateWithAllocator", ngs2::rack_create_with_allocator},
    {"sceNgs2RackDestroy", ngs2::rack_destroy},
    {"sceNgs2RackGetVoiceHandle", ngs2::rack_get_voice_handle},
    {"sceNgs2VoiceControl", ngs2::voice_control},
    {"sceNgs2VoiceGetState", ngs2::voice_get_state},
};

} // namespace

uint64_t runtime_ngs2_resolve(const char* name) {
    // Setting KQ_NGS2 to a value starting with 0 makes every name resolve to 0, which turns the
    // whole set of exports off.
    const char* enabled = std::getenv("KQ_NGS2");
    if (enabled != nullptr && enabled[0] == '0') {
        return 0;
    }
    return runtime_lookup(exports, name);
}

// Null restores the built-in library. Voices keep the handles of the decoder that made them and
// would pass them to the new one, so switch only while no voice holds a handle.
void runtime_ngs2_set_decoder(const Atrac9Api* api) {
    std::lock_guard guard(lock);
    decoder = api != nullptr ? api : &kAtrac9Library;
}

void runtime_ngs2_set_mapper(void* (*map)(uint64_t size, int prot)) {
    std::lock_guard guard(lock);
    pool_map = map != nullptr ? map : runtime_low_map;
    // Dropping the current chunk makes the next allocation go to the new mapper; records already
    // handed out stay where they are.
    chunk_at = nullptr;
    chunk_left = 0;
}

const float* runtime_ngs2_hevag_row(int row) {
    // The mask keeps any row number inside the table: 128 wraps to 0 and -1 to 127.
    return hevag_coefs.k[row & 127];
}

uint64_t runtime_ngs2_pool_used() {
    std::lock_guard guard(lock);
    return pool_used;
}

void runtime_ngs2_reset_for_test() {
    std::lock_guard guard(lock);
    // DestroyRack takes the head off `racks` each time, so the loop ends. The memory goes to the
    // free list, and `pool_used`, the decoder and the mapper are left alone.
    while (racks != nullptr) {
        DestroyRack(racks);
    }
    render_seen = false;
    unsupported_lines = 0;
    stuck_lines = 0;
    log_on = -1;
    logged = 0;
    seen_used = 0;
    // The counts have to be cleared because LogParam does not reset a slot when it assigns it;
    // stale ids do no harm, as `seen_used` bounds the search.
    std::memset(seen_count, 0, sizeof(seen_count));
    mute_state = -1;
    muted_lines = 0;
    unmatched_count = 0;
    renders_since = 0;
    max_playing = 0;
    peak = 0.0f;
}
