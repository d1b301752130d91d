/*
 * Serves an audio decoding interface whose work arrives as batches of binary records, and decodes
 * ATRAC9 to PCM through a replaceable decoder table. The job_ functions write records into a batch
 * buffer supplied by the caller; ajm_batch_start later walks that buffer and runs each job through
 * RunJob before it returns, so a batch id is only a receipt for ajm_batch_wait to hand back. A
 * context must be initialized and the codec registered before an instance can be created, and an
 * instance decodes only after a control job or a RIFF header has given it a configuration.
 * Contexts, batch slots, the decoder pointer and the trace budget are shared under one mutex.
 */
#include "runtime_ajm.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

#include "atrac9.h"
#include "runtime_export.h"
#include "runtime_status.h"

namespace {

constexpr int kContexts = 8;
// Codec numbers run from 0 to 23 and index Context::registered directly, so every entry point
// taking a codec compares it with this bound first.
constexpr int kCodecs = 24;
// Equals 2 to the power 14, the width of the index part of an instance id. Masking an id with
// 0x3FFF therefore cannot leave the array; a smaller value here would need an extra range check in
// RunJob and ajm_instance_destroy.
constexpr int kInstances = 16384;
constexpr int kBatches = 256;
// ParseJob stops at this many inputs and this many outputs per job, so it must not exceed the
// length of the arrays in AjmJob.
constexpr int kMaxBuffers = 16;

// Batch record ids.
enum RecordId : uint32_t {
    kJob = 0,
    kInput = 1,
    kControlInput = 2,
    kControlFlags = 3,
    kRunFlags = 4,
    kReturnAddress = 6,
    kInline = 7,
    kOutput = 17,
    kSideband = 18,
};

// The masks are applied when a job is written, not when it is run. The upper half of the flags has
// to fit the 20 payload bits of a record's first word, which holds for all three masks.
constexpr uint64_t kControlFlagMask = 0x00006000'0000E7FFull;
constexpr uint64_t kContextControlFlagMask = 0xC0018007ull;
constexpr uint64_t kRunFlagMask = 0x0000E000'00001FFFull;

// Indexed by channel count. Counts without a mask (3, 5 and 7) give 0, and RunJob reports 0 for
// counts above 8 instead of reading past the table.
constexpr uint32_t kChannelMasks[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F};

// One decoding stream. All-zero means a free slot without a decoder handle, which is what calloc
// in ajm_initialize and the Instance{} assignments rely on.
struct Instance {
    int used;
    int codec;
    int format; // 0 signed 16-bit, 1 signed 32-bit, 2 float
    int channels_hint;
    int gapless_loop;
    uint32_t codec_flags;
    void* handle;
    // Kept after initialisation because At9Reset builds each new decoder handle from it.
    uint8_t config[4];
    int initialized;
    Atrac9CodecInfo info;
    // Bytes of the current superframe not yet consumed. RunJob wants this much input before it
    // decodes a frame, and skips what is left of it when the superframe ends.
    uint32_t superframe_remain;
    // Frames decoded within the current superframe; returns to 0 at each superframe boundary.
    uint32_t frames;
    // The gapless counts as configured, while `gapless` below holds what is still to be played and
    // skipped. A reset or a loop restart copies this one over the other; a configured total of 0
    // means no limit on the samples.
    AjmSidebandGapless gapless_init;
    AjmSidebandGapless gapless;
    uint64_t total_samples;
};

struct Context {
    int used;
    int registered[kCodecs];
    Instance instances[kInstances];
};

struct Batch {
    int used;
    uint32_t context;
    int canceled;
};

// Guards everything below except the atomic counters, which the report reads without it. It is not
// recursive, so a function that takes it must not call another one that does.
std::mutex lock;
// Indexed by context id from 1 to kContexts. Entry 0 stays null because 0 is not a valid id.
Context* contexts[kContexts + 1];
Batch batches[kBatches];
const Atrac9Api* decoder = &kAtrac9Library;
std::atomic<size_t> batches_run{0}, jobs_run{0}, frames_decoded{0};
// -1 until the environment has been read, then the number of trace lines still allowed. It is a
// plain int, so Trace must be called with the lock held.
int trace_left = -1;

constexpr uint32_t kRiffFmtConfigOffset = 44;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
    if (trace_left < 0) {
        const char* v = std::getenv("KQ_AUDIO_TRACE");
        trace_left = v != nullptr && v[0] == '1' ? 400 : 0;
    }
    if (trace_left == 0) {
        return;
    }
    --trace_left;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

Context* ContextOf(uint32_t id) {
    return id >= 1 && id <= kContexts ? contexts[id] : nullptr;
}

// Packs a record's first word: the id in the low 6 bits, a 20-bit payload above it. For kRunFlags
// (4) with payload 0x2000 the word is 0x80004, and shifting it right by 6 gives 0x2000 back.
uint32_t Word(uint32_t id, uint32_t payload) {
    return (id & 0x3F) | ((payload & 0xFFFFF) << 6);
}

uint8_t* PutChunk(uint8_t* p, uint32_t id, uint32_t payload, uint32_t size) {
    const uint32_t w[2] = {Word(id, payload), size};
    std::memcpy(p, w, 8);
    return p + 8;
}

// Writes a 16-byte record: the 8-byte header with a 32-bit size, then the full address. ParseJob
// treats exactly the address-carrying ids as 16 bytes long, so a new record of this shape must be
// added to its `wide` test as well.
uint8_t* PutBuffer(uint8_t* p, uint32_t id, const void* address, uint64_t size) {
    p = PutChunk(p, id, 0, static_cast<uint32_t>(size));
    const auto a = reinterpret_cast<uint64_t>(address);
    std::memcpy(p, &a, 8);
    return p + 8;
}

// Splits 64-bit flags over the header: the upper half goes into the payload, the lower half into
// the size word. ParseJob joins them again, and bits 52 to 63 would not survive the trip.
uint8_t* PutFlags(uint8_t* p, uint32_t id, uint64_t flags) {
    return PutChunk(p, id, static_cast<uint32_t>(flags >> 32), static_cast<uint32_t>(flags));
}

// A null address writes nothing, which makes the job 16 bytes shorter.
uint8_t* PutReturnAddress(uint8_t* p, const void* address) {
    if (address == nullptr) {
        return p;
    }
    p = PutChunk(p, kReturnAddress, 0, 0);
    const auto a = reinterpret_cast<uint64_t>(address);
    std::memcpy(p, &a, 8);
    return p + 8;
}

// Writes the job header at `start` over the body that ends at `end`.
uint8_t* CloseJob(uint8_t* start, uint8_t* end, uint32_t instance) {
    // The header can only be written last, because its size field is the body length without the
    // header's own 8 bytes. A job_run job without a return address has 16 + 8 + 16 + 16 = 56 bytes
    // of body and takes 64 in the batch.
    PutChunk(start, kJob, instance, static_cast<uint32_t>(end - start - 8));
    return end;
}

// The decoder reset: a new handle initialised with the instance's configuration (lock held).
void At9Reset(Instance& in) {
    // The old handle is released before the new one is requested, so an instance never owns two.
    // When either the request or the initialisation fails, `initialized` becomes 0 and decoding
    // jobs report kAjmResultNotInitialized, while `info` keeps its earlier values.
    if (in.handle != nullptr) {
        decoder->release_handle(in.handle);
    }
    in.handle = decoder->get_handle();
    in.initialized = in.handle != nullptr && decoder->init_decoder(in.handle, in.config) == 0;
    if (in.initialized) {
        decoder->get_codec_info(in.handle, &in.info);
    }
    in.frames = 0;
    in.superframe_remain = static_cast<uint32_t>(in.info.superframeSize);
    Trace("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d frames/superframe, superframe %d bytes, "
          "format %d, flags %#x\n",
          in.initialized ? "ok" : "FAILED", in.info.channels, in.info.samplingRate, in.info.frameSamples,
          in.info.framesInSuperframe, in.info.superframeSize, in.format, in.codec_flags);
}

void ReleaseInstance(Instance& in) {
    if (in.handle != nullptr) {
        decoder->release_handle(in.handle);
    }
    in = Instance{};
}

using Job = AjmJob;

// The job's output buffers as one destination: a write reaching the end of one buffer continues at
// the start of the next.
class OutputChain {
public:
    // Null buffers add no room, and Write steps over them. The job is held by reference and must
    // outlive this object.
    explicit OutputChain(const Job& job) : job_(job) {
        for (int i = 0; i < job.output_count; ++i) {
            room_ += job.outputs[i].address != nullptr ? job.outputs[i].size : 0;
        }
    }
    uint64_t Room() const { return room_; }
    uint64_t Written() const { return written_; }
    void Write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        // Stopping at zero room keeps buffer_ within the job's outputs: while room is left, some
        // buffer at or after the current one can still take bytes. Data beyond the room is
        // dropped. A sample may be split, for instance a 4-byte one with 2 bytes left in its
        // buffer puts the other 2 at the start of the next.
        while (size > 0 && room_ > 0) {
            const AjmBuffer& b = job_.outputs[buffer_];
            if (b.address == nullptr || offset_ == b.size) {
                ++buffer_;
                offset_ = 0;
                continue;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, b.size - offset_));
            std::memcpy(static_cast<uint8_t*>(b.address) + offset_, p, n);
            offset_ += n;
            p += n;
            size -= n;
            room_ -= n;
            written_ += n;
        }
    }

private:
    const Job& job_;
    int buffer_ = 0;
    uint64_t offset_ = 0;
    uint64_t room_ = 0;
    uint64_t written_ = 0;
};

// Applies a gapless record {total, skip} from a control input; false when either part is refused.
bool ApplyGapless(Instance& in, uint32_t total, uint16_t skip) {
    // Each part replaces the configured count but keeps the progress made. With 1000 configured
    // and 600 left, 400 are already counted: a new total of 1500 leaves 1100, and a new total of
    // 300 is refused without a change. A zero in just one part means that part is to be left as it
    // is. The two parts are judged separately, so one can take effect while the other is refused.
    bool ok = true;
    if (!(total == 0 && skip != 0)) {
        const uint32_t counted = in.gapless_init.total_samples - in.gapless.total_samples;
        if (total >= counted) {
            in.gapless.total_samples = total - counted;
            in.gapless_init.total_samples = total;
        } else {
            ok = false;
        }
    }
    if (!(skip == 0 && total != 0)) {
        const uint16_t skipped = static_cast<uint16_t>(in.gapless_init.skip_samples - in.gapless.skip_samples);
        if (skip >= skipped) {
            in.gapless.skip_samples = static_cast<uint16_t>(skip - skipped);
            in.gapless_init.skip_samples = skip;
        } else {
            ok = false;
        }
    }
    return ok;
}

uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A RIFF header at the input's start: takes the configuration from "fmt " and the gapless counts
// from "fact", and returns where "data" begins (the whole input when it has none).
size_t ParseRiff(Instance& in, const uint8_t* input, size_t size) {
    // Chunks start after the 12 bytes of "RIFF", the file size and the form type. Each has an
    // 8-byte header of tag and length.
    size_t offset = 12;
    while (offset + 8 <= size) {
        const uint8_t* tag = input + offset;
        const uint32_t length = Le32(input + offset + 4);
        const size_t data = offset + 8;
        if (std::memcmp(tag, "data", 4) == 0) {
            return data;
        }
        // A chunk claiming more bytes than remain ends the search, which keeps the reads below and
        // the next offset inside the input. The caller then counts the whole input as consumed.
        if (length > size - data) {
            break;
        }
        if (std::memcmp(tag, "fmt ", 4) == 0 && length >= 52) {
            // The length test above guarantees that these 4 bytes lie inside the chunk. The reset
            // has to follow the copy, since it initialises the decoder from in.config.
            std::memcpy(in.config, input + data + kRiffFmtConfigOffset, 4);
            At9Reset(in);
        } else if (std::memcmp(tag, "fact", 4) == 0 && length >= 12) {
            uint16_t skip;
            std::memcpy(&skip, input + data + 4, 2);
            in.gapless_init = {Le32(input + data), skip, 0};
            in.gapless = in.gapless_init;
        }
        offset = data + length;
    }
    return size;
}

// Writes n samples per channel of a decoded frame, from sample `first` on, in the instance's format.
void WriteSamples(const Instance& in, const int16_t* pcm, uint32_t first, uint32_t n, OutputChain& out) {
    const int channels = in.info.channels;
    const bool planar = (in.codec_flags & (1u << 8)) != 0;
    // With 2 channels and n = 3, i = 4 means channel 1, sample 1 in channel-major order, but
    // channel 0, sample 2 when interleaved. For n = 0 the body does not run, so the divisions by n
    // are never reached with zero.
    for (uint32_t i = 0; i < n * static_cast<uint32_t>(channels); ++i) {
        // Interleaved: i runs frame by frame; channel-major: channel by channel.
        const uint32_t c = planar ? i / n : i % channels;
        const uint32_t s = planar ? i % n : i / channels;
        const int16_t v = pcm[(first + s) * static_cast<uint32_t>(channels) + c];
        if (in.format == 0) {
            out.Write(&v, 2);
        } else if (in.format == 1) {
            // Moves the 16-bit sample into the upper half of the 32-bit one, so -1 becomes -65536.
            // The shift is done on an unsigned value to stay defined for negative samples.
            const int32_t w = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << 16);
            out.Write(&w, 4);
        } else {
            // Scales to the range from -1.0 up to just below 1.0; 16384 becomes 0.5.
            const float f = static_cast<float>(v) / 32768.0f;
            out.Write(&f, 4);
        }
    }
}

// Runs one job with the lock held: reset, then control records, then decoding, then the sideband.
// The outcome is reported only through the sideband, as result bits, so a failing job does not
// stop the rest of the batch.
void RunJob(Context& ctx, const Job& job) {
    uint8_t* sideband = job.has_sideband ? static_cast<uint8_t*>(job.sideband.address) : nullptr;
    const uint64_t sideband_size = sideband != nullptr ? job.sideband.size : 0;
    if (sideband_size >= 8) {
        std::memset(sideband, 0, 8);
    }
    if (job.instance == kAjmContextInstance) {
        if (sideband != nullptr) {
            std::memset(sideband, 0, sideband_size);
        }
        return;
    }
    AjmSidebandResult result{};
    // The low 14 bits of an id are the slot. Slot 0 is never handed out by ajm_instance_create, so
    // it is refused here.
    const uint32_t index = job.instance & 0x3FFF;
    if (index == 0 || ctx.instances[index].used == 0) {
        result.result = static_cast<int32_t>(kAjmResultInvalidInstance);
        if (sideband_size >= 8) {
            std::memcpy(sideband, &result, 8);
        }
        return;
    }
    Instance& in = ctx.instances[index];
    uint32_t bits = 0;
    // The reset comes before the control records, so a job carrying both starts from fresh counts
    // and then applies the new values. An instance that has no configuration yet only gets its
    // counts restored.
    if ((job.flags & kAjmFlagReset) != 0) {
        in.total_samples = 0;
        in.gapless = in.gapless_init;
        in.gapless.skipped_samples = 0;
        if (in.initialized) {
            At9Reset(in);
        }
    }
    if (job.has_control && job.control.address != nullptr) {
        const auto* c = static_cast<const uint8_t*>(job.control.address);
        const uint64_t size = job.control.size;
        // The control input is a packed sequence in fixed order, where only flagged records are
        // present: format (24 bytes), gapless (8), skip (8), initialisation (8). With all four the
        // configuration starts at 40; with only gapless and initialisation it starts at 8. The
        // format and skip records are stepped over, not applied.
        uint64_t at = 0;
        if ((job.flags & kAjmFlagFormat) != 0 && at + 24 <= size) {
            at += 24;
        }
        if ((job.flags & kAjmFlagGapless) != 0 && at + 8 <= size) {
            uint16_t skip;
            std::memcpy(&skip, c + at + 4, 2);
            if (!ApplyGapless(in, Le32(c + at), skip)) {
                // This bit also keeps the same job from decoding, because the loop below breaks on
                // nonzero bits before it calls the decoder.
                bits |= kAjmResultInvalidParameter;
            }
            at += 8;
        }
        if ((job.flags & kAjmFlagSkipRecord) != 0 && at + 8 <= size) {
            at += 8;
        }
        if ((job.flags & kAjmFlagInitialize) != 0 && at + 8 <= size) {
            std::memcpy(in.config, c + at, 4);
            At9Reset(in);
        }
    }
    // One byte stream of the inputs (joined into one block when there are several).
    std::vector<uint8_t> joined;
    const uint8_t* input = nullptr;
    uint64_t input_size = 0;
    if (job.input_count == 1) {
        input = static_cast<const uint8_t*>(job.inputs[0].address);
        input_size = input != nullptr ? job.inputs[0].size : 0;
    } else if (job.input_count > 1) {
        for (int i = 0; i < job.input_count; ++i) {
            if (job.inputs[i].address != nullptr) {
                const auto* p = static_cast<const uint8_t*>(job.inputs[i].address);
                joined.insert(joined.end(), p, p + job.inputs[i].size);
            }
        }
        input = joined.data();
        input_size = joined.size();
    }
    OutputChain out(job);
    uint64_t consumed = 0;
    uint32_t frame_count = 0;
    int32_t internal = 0;
    const bool multiple = (job.flags & kAjmFlagMultipleFrames) != 0;
    const uint32_t sample_bytes = in.format == 0 ? 2 : 4;
    if (input_size > 0) {
        alignas(16) int16_t pcm[kAtrac9MaxFrameSamples];
        // Each pass decodes one frame. Without the multiple-frames flag there is a single pass;
        // with it the loop goes on until a break, and each break leaves a result bit set,
        // typically kAjmResultNotEnoughInput once the input is used up.
        do {
            const uint64_t left = input_size - consumed;
            bool configured = in.gapless_init.total_samples != 0;
            // A looping instance whose sample count has run out starts over with the configured
            // skip and total before its next frame.
            if (in.gapless_loop != 0 && configured && in.gapless.total_samples == 0) {
                in.gapless = in.gapless_init;
                in.gapless.skipped_samples = 0;
                in.total_samples = 0;
            }
            // Only instances created with codec flag bit 0 look for a header. It must be handled
            // before the `initialized` test, as it may supply the very configuration that test
            // asks for.
            if ((in.codec_flags & 1) != 0 && left >= 4 && std::memcmp(input + consumed, "RIFF", 4) == 0) {
                consumed += ParseRiff(in, input + consumed, static_cast<size_t>(left));
                in.total_samples = 0;
                configured = in.gapless_init.total_samples != 0;
            }
            if (in.initialized == 0) {
                bits |= kAjmResultNotInitialized;
                break;
            }
            const uint32_t frame_samples = static_cast<uint32_t>(in.info.frameSamples);
            const uint32_t channels = static_cast<uint32_t>(in.info.channels);
            if (!(configured && in.gapless.total_samples == 0)) {
                // The room needed is what the frame will really write. With 256 samples per frame,
                // 100 still to skip and 120 left to play, min(156, 120) = 120 samples are needed,
                // or 480 bytes for 16-bit stereo. Once the configured total is used up nothing is
                // written, so no room is asked for.
                uint64_t need = frame_samples > in.gapless.skip_samples ? frame_samples - in.gapless.skip_samples : 0;
                if (configured) {
                    need = std::min<uint64_t>(need, in.gapless.total_samples);
                }
                if (out.Room() < need * channels * sample_bytes) {
                    bits |= kAjmResultNotEnoughRoom;
                }
            }
            // Asks for the rest of the superframe, not just one frame. Both shortage bits are
            // collected before the break, so a job can report missing input and missing room
            // together, with nothing decoded in this pass.
            if (input_size - consumed < in.superframe_remain) {
                bits |= kAjmResultNotEnoughInput;
            }
            if (bits != 0) {
                break;
            }
            // Counted before the decoder is called, so a frame that fails is included in the
            // reported number.
            ++frame_count;
            // pcm has a fixed size, so a larger frame has to be turned away before the decoder
            // writes to it.
            if (channels * frame_samples > kAtrac9MaxFrameSamples) {
                bits |= kAjmResultCodecError;
                internal = 0;
                break;
            }
            int used = 0;
            const int error = decoder->decode(in.handle, input + consumed, input_size - consumed, pcm, &used);
            if (error != 0) {
                bits |= kAjmResultCodecError;
                internal = error;
                break;
            }
            // Limited to the bytes remaining, because the unsigned count would otherwise wrap to a
            // huge value and block later frames for lack of input.
            in.superframe_remain -= std::min<uint32_t>(in.superframe_remain, static_cast<uint32_t>(used));
            frames_decoded.fetch_add(1, std::memory_order_relaxed);
            // The skip can span frames. With 300 samples to skip and 256 per frame, the first
            // frame drops 256 and writes none; the second drops 44 and writes 212.
            const uint32_t skip = std::min<uint32_t>(in.gapless.skip_samples, frame_samples);
            in.gapless.skip_samples = static_cast<uint16_t>(in.gapless.skip_samples - skip);
            uint32_t n = frame_samples - skip;
            if (configured) {
                n = std::min(n, in.gapless.total_samples);
            }
            n = static_cast<uint32_t>(std::min<uint64_t>(n, out.Room() / (channels * sample_bytes)));
            WriteSamples(in, pcm, skip, n, out);
            consumed += std::min<uint64_t>(static_cast<uint64_t>(used), input_size - consumed);
            // Counts every decoded sample that was not written, those cut at the end as well as
            // those skipped at the start.
            in.gapless.skipped_samples = static_cast<uint16_t>(in.gapless.skipped_samples + (frame_samples - n));
            in.frames += 1;
            const uint32_t per_superframe = static_cast<uint32_t>(std::max(in.info.framesInSuperframe, 1));
            if (configured) {
                const bool had = in.gapless.total_samples != 0;
                in.gapless.total_samples -= n;
                // True only for the frame that uses up the last samples. Later frames of an
                // exhausted stream enter with a total of 0 and do not drain again.
                if (had && in.gapless.total_samples == 0) {
                    // The rest of this superframe is decoded and dropped.
                    while (in.frames % per_superframe != 0 && consumed < input_size) {
                        int rest = 0;
                        if (decoder->decode(in.handle, input + consumed, input_size - consumed, pcm, &rest) != 0) {
                            break;
                        }
                        consumed += std::min<uint64_t>(static_cast<uint64_t>(rest), input_size - consumed);
                        in.superframe_remain -= std::min<uint32_t>(in.superframe_remain, static_cast<uint32_t>(rest));
                        frames_decoded.fetch_add(1, std::memory_order_relaxed);
                        in.frames += 1;
                    }
                }
            }
            // A superframe can be larger than the bytes its frames used: with 512 bytes and 500
            // used, the last 12 are skipped here so the next frame starts at the next superframe.
            // The count is limited to the input available.
            if (in.frames % per_superframe == 0) {
                consumed += std::min<uint64_t>(input_size - consumed, in.superframe_remain);
                in.superframe_remain = static_cast<uint32_t>(in.info.superframeSize);
                in.frames = 0;
            }
            in.total_samples += n;
        } while (multiple && bits == 0);
    }
    result.result = static_cast<int32_t>(bits);
    result.internal_result = internal;
    Trace("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input %llu/%llu used, output "
          "%llu/%llu written, frames %u\n",
          job.instance, static_cast<unsigned long long>(job.flags), bits, internal,
          static_cast<unsigned long long>(consumed), static_cast<unsigned long long>(input_size),
          static_cast<unsigned long long>(out.Written()), static_cast<unsigned long long>(out.Written() + out.Room()),
          frame_count);
    if (sideband == nullptr) {
        return;
    }
    // Records follow in a fixed order, each present only when its flag is set: result, stream,
    // format, gapless, frames, codec info. A reader finds them by adding up sizes, so the order
    // must not change.
    uint64_t at = 0;
    if (sideband_size >= 8) {
        std::memcpy(sideband, &result, 8);
        at = 8;
    }
    const auto put = [&](const void* record, size_t size) {
        // A record that does not fit whole is left out and `at` stays put, so a later, smaller
        // record can still be written there.
        if (at + size <= sideband_size) {
            std::memcpy(sideband + at, record, size);
            at += size;
        }
    };
    if ((job.flags & kAjmFlagStream) != 0) {
        const AjmSidebandStream s{static_cast<int32_t>(consumed), static_cast<int32_t>(out.Written()),
                                  in.total_samples};
        put(&s, sizeof(s));
    }
    if ((job.flags & kAjmFlagFormat) != 0) {
        const uint32_t ch = static_cast<uint32_t>(in.info.channels);
        // Samples per channel in one superframe. For 4 frames of 256 samples at 48000 Hz and 512
        // bytes, the bitrate is 48000 * 512 * 8 / 1024 = 192000. Before any configuration the
        // divisor is 0 and the bitrate is reported as 0.
        const uint64_t denominator = static_cast<uint64_t>(in.info.framesInSuperframe) * in.info.frameSamples;
        const uint32_t bitrate =
            denominator == 0 ? 0
                             : static_cast<uint32_t>(static_cast<uint64_t>(in.info.samplingRate) *
                                                     in.info.superframeSize * 8 / denominator);
        const AjmSidebandFormat f{ch, ch <= 8 ? kChannelMasks[ch] : 0, static_cast<uint32_t>(in.info.samplingRate),
                                  static_cast<uint32_t>(in.format), bitrate, 0};
        put(&f, sizeof(f));
    }
    if ((job.flags & kAjmFlagGapless) != 0) {
        put(&in.gapless, sizeof(in.gapless));
    }
    if (multiple) {
        const AjmSidebandFrames f{frame_count, 0};
        put(&f, sizeof(f));
    }
    if ((job.flags & kAjmFlagCodecInfo) != 0) {
        const AjmSidebandAt9Info i{static_cast<uint32_t>(in.info.superframeSize),
                                   static_cast<uint32_t>(in.info.framesInSuperframe), in.superframe_remain,
                                   static_cast<uint32_t>(in.info.frameSamples)};
        put(&i, sizeof(i));
    }
}

// Reads one job's body records; the offending record, or null when the job is well formed.
const uint8_t* ParseJob(const uint8_t* body, uint32_t size, Job& job) {
    // Inputs and outputs add up in the order they appear; of repeated control, sideband or flags
    // records the last one counts. An unknown id, a truncated record or one buffer too many makes
    // that record the offending one.
    uint32_t at = 0;
    while (at < size) {
        const uint8_t* record = body + at;
        if (size - at < 8) {
            return record;
        }
        const uint32_t id = Le32(record) & 0x3F;
        const uint32_t length = size - at;
        uint64_t address = 0;
        const bool wide = id == kInput || id == kControlInput || id == kOutput || id == kSideband || id == kReturnAddress;
        if (wide) {
            if (length < 16) {
                return record;
            }
            std::memcpy(&address, record + 8, 8);
        }
        const AjmBuffer buffer{reinterpret_cast<void*>(address), Le32(record + 4)};
        switch (id) {
        case kInput:
            if (job.input_count == kMaxBuffers) {
                return record;
            }
            job.inputs[job.input_count++] = buffer;
            break;
        case kOutput:
            if (job.output_count == kMaxBuffers) {
                return record;
            }
            job.outputs[job.output_count++] = buffer;
            break;
        case kControlInput:
            job.control = buffer;
            job.has_control = true;
            break;
        case kSideband:
            job.sideband = buffer;
            job.has_sideband = true;
            break;
        case kReturnAddress:
            // Accepted so that the walk can step over it; the address is not kept.
            break;
        case kControlFlags:
        case kRunFlags:
            job.flags = (static_cast<uint64_t>((Le32(record) >> 6) & 0xFFFFF) << 32) | Le32(record + 4);
            job.has_flags = true;
            break;
        default:
            return record;
        }
        at += wide ? 16 : 8;
    }
    return nullptr;
}

} // namespace

const uint8_t* ajm_walk_batch(const uint8_t* base, uint32_t size, void (*run)(const AjmJob& job, void* user),
                              void* user) {
    // Jobs run as they are reached, each after its own body has been parsed completely. When a
    // later record is malformed, the jobs before it have therefore already run.
    uint32_t at = 0;
    while (at < size) {
        const uint8_t* record = base + at;
        if (size - at < 8) {
            return record;
        }
        const uint32_t id = Le32(record) & 0x3F;
        const uint32_t length = Le32(record + 4);
        if (id == kInline) {
            // The length is cut to what remains, so `at` ends at `size` at most and an overlong
            // inline record simply ends the batch.
            at += 8 + std::min(length, size - at - 8);
            continue;
        }
        if (id != kJob || length == 0 || length > size - at - 8) {
            return record;
        }
        AjmJob job;
        job.instance = (Le32(record) >> 6) & 0xFFFFF;
        if (const uint8_t* bad = ParseJob(record + 8, length, job)) {
            return bad;
        }
        // A job without a flags record counts as malformed, and the job itself is reported, not a
        // record in its body.
        if (!job.has_flags) {
            return record;
        }
        at += 8 + length;
        run(job, user);
    }
    return nullptr;
}

int32_t ajm_initialize(int64_t reserved, uint32_t* context) {
    if (reserved != 0 || context == nullptr) {
        return kAjmErrorInvalidParameter;
    }
    std::lock_guard guard(lock);
    for (uint32_t id = 1; id <= kContexts; ++id) {
        if (contexts[id] == nullptr) {
            // Zeroed memory is a valid context with no codecs registered and all slots free. It
            // comes from calloc and must go back through std::free in ajm_finalize.
            auto* c = static_cast<Context*>(std::calloc(1, sizeof(Context)));
            if (c == nullptr) {
                return kAjmErrorOutOfResources;
            }
            c->used = 1;
            contexts[id] = c;
            *context = id;
            std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9)\n");
            std::fflush(stdout);
            return 0;
        }
    }
    return kAjmErrorOutOfResources;
}

int32_t ajm_finalize(uint32_t context) {
    std::lock_guard guard(lock);
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    // Handles belong to the decoder library and are not part of the context's memory, so they have
    // to be released before it is freed.
    for (Instance& in : c->instances) {
        if (in.handle != nullptr) {
            decoder->release_handle(in.handle);
        }
    }
    std::free(c);
    contexts[context] = nullptr;
    return 0;
}

int32_t ajm_module_register(uint32_t context, uint32_t codec, int64_t reserved) {
    if (reserved != 0 || codec >= kCodecs) {
        return kAjmErrorInvalidParameter;
    }
    std::lock_guard guard(lock);
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (c->registered[codec] != 0) {
        return kAjmErrorCodecAlreadyRegistered;
    }
    c->registered[codec] = 1;
    return 0;
}

int32_t ajm_module_unregister(uint32_t context, uint32_t codec) {
    std::lock_guard guard(lock);
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (codec >= kCodecs) {
        return kAjmErrorInvalidParameter;
    }
    if (c->registered[codec] == 0) {
        return kAjmErrorCodecNotRegistered;
    }
    // Affects only later ajm_instance_create calls. Existing instances keep decoding, since RunJob
    // does not look at the registration.
    c->registered[codec] = 0;
    return 0;
}

int32_t ajm_instance_create(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance) {
    if (instance == nullptr || codec >= kCodecs) {
        return kAjmErrorInvalidParameter;
    }
    if ((flags & 0x7) == 0) {
        return kAjmErrorWrongRevisionFlag;
    }
    if (codec != kAjmCodecAtrac9) {
        // Any other codec ends the process. _exit does not flush stdio, hence the explicit flush
        // of stdout for earlier messages.
        std::fprintf(stderr, "STOP: Ajm codec %u (0=MP3, 2=AAC) is not implemented\n", codec);
        std::fflush(stdout);
        _exit(kStatusStop);
    }
    std::lock_guard guard(lock);
    Trace("Audio trace: Ajm instance create codec %u flags %#llx\n", codec, static_cast<unsigned long long>(flags));
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (c->registered[kAjmCodecAtrac9] == 0) {
        return kAjmErrorCodecNotRegistered;
    }
    // The first free slot is taken, starting at 1. No decoder handle exists yet; At9Reset creates
    // it when a configuration arrives.
    for (uint32_t index = 1; index < kInstances; ++index) {
        Instance& in = c->instances[index];
        if (in.used != 0) {
            continue;
        }
        in = Instance{};
        in.used = 1;
        in.codec = kAjmCodecAtrac9;
        // Flag layout: bits 0-2 must not all be zero, 3-6 are the channel hint, 7-9 the sample
        // format, 10 the gapless loop, and the upper 32 bits the codec flags. For 0x511 this gives
        // 2 channels, format 2 (float) and looping on.
        in.channels_hint = static_cast<int>((flags >> 3) & 0xF);
        in.format = static_cast<int>((flags >> 7) & 0x7);
        in.gapless_loop = static_cast<int>((flags >> 10) & 1);
        in.codec_flags = static_cast<uint32_t>(flags >> 32);
        // The slot has already been marked used, so it is cleared again before the error is
        // returned.
        if (in.format >= 3) {
            in = Instance{};
            return kAjmErrorInvalidParameter;
        }
        *instance = (kAjmCodecAtrac9 << 14) | index;
        return 0;
    }
    return kAjmErrorOutOfResources;
}

int32_t ajm_instance_destroy(uint32_t context, uint32_t instance) {
    std::lock_guard guard(lock);
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    const uint32_t index = instance & 0x3FFF;
    if (index == 0 || c->instances[index].used == 0) {
        return kAjmErrorInvalidInstance;
    }
    ReleaseInstance(c->instances[index]);
    return 0;
}

uint32_t ajm_instance_codec(uint32_t instance) {
    return (instance >> 14) & 0x1F;
}

// Writes a control job and returns the position after it, where the next job goes. The caller must
// provide 48 bytes at `position`, or 64 with a return address.
void* job_control(void* position, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                  void* sideband, uint64_t sideband_size, const void* return_address) {
    auto* start = static_cast<uint8_t*>(position);
    uint8_t* p = PutReturnAddress(start + 8, return_address);
    p = PutBuffer(p, kControlInput, input, input_size);
    const uint64_t mask = instance == kAjmContextInstance ? kContextControlFlagMask : kControlFlagMask;
    p = PutFlags(p, kControlFlags, flags & mask);
    p = PutBuffer(p, kSideband, sideband, sideband_size);
    return CloseJob(start, p, instance);
}

void* job_run(void* position, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size, void* output,
              uint64_t output_size, void* sideband, uint64_t sideband_size, const void* return_address) {
    const AjmBuffer in{const_cast<void*>(input), input_size};
    const AjmBuffer out{output, output_size};
    return job_run_split(position, instance, flags, &in, 1, &out, 1, sideband, sideband_size, return_address);
}

void* job_run_split(void* position, uint32_t instance, uint64_t flags, const AjmBuffer* inputs, uint64_t input_count,
                    const AjmBuffer* outputs, uint64_t output_count, void* sideband, uint64_t sideband_size,
                    const void* return_address) {
    auto* start = static_cast<uint8_t*>(position);
    uint8_t* p = PutReturnAddress(start + 8, return_address);
    // Buffers are written without a count check; more than kMaxBuffers of one kind makes the batch
    // malformed when it is started.
    for (uint64_t i = 0; inputs != nullptr && i < input_count; ++i) {
        p = PutBuffer(p, kInput, inputs[i].address, inputs[i].size);
    }
    p = PutFlags(p, kRunFlags, flags & kRunFlagMask);
    for (uint64_t i = 0; outputs != nullptr && i < output_count; ++i) {
        p = PutBuffer(p, kOutput, outputs[i].address, outputs[i].size);
    }
    p = PutBuffer(p, kSideband, sideband, sideband_size);
    return CloseJob(start, p, instance);
}

void* job_inline(void* position, const void* data, uint64_t size, void** copy) {
    auto* p = static_cast<uint8_t*>(position);
    // Rounded up to 8 so that the following record stays aligned: 13 bytes take 16, the last 3 of
    // them zeroed. The header holds the padded length, which is what ajm_walk_batch steps over.
    const uint64_t padded = (size + 7) & ~uint64_t{7};
    p = PutChunk(p, kInline, 0, static_cast<uint32_t>(padded));
    if (size > 0 && data != nullptr) {
        std::memmove(p, data, size);
    }
    std::memset(p + size, 0, padded - size);
    if (copy != nullptr) {
        *copy = p;
    }
    return p + padded;
}

int32_t ajm_batch_start(uint32_t context, const void* batch, uint32_t size, int32_t, AjmBatchError* error,
                        uint32_t* batch_id) {
    if (size % 8 != 0) {
        return kAjmErrorMalformedBatch;
    }
    std::lock_guard guard(lock);
    Context* c = ContextOf(context);
    if (c == nullptr) {
        return kAjmErrorInvalidContext;
    }
    // The slot is looked up before anything runs, so a batch refused for lack of slots has decoded
    // nothing. It is claimed only after the walk succeeds, so a malformed batch uses none.
    int slot = -1;
    for (int i = 0; i < kBatches; ++i) {
        if (batches[i].used == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kAjmErrorOutOfResources;
    }
    struct Run {
        Context* context;
    } run{c};
    const auto* base = static_cast<const uint8_t*>(batch);
    const uint8_t* bad = ajm_walk_batch(
        base, size,
        [](const AjmJob& job, void* user) {
            // The lambda has to stay free of captures to convert to the plain function pointer, so
            // the context travels through `user`. The lock is held throughout, which keeps the
            // context from being finalized meanwhile.
            jobs_run.fetch_add(1, std::memory_order_relaxed);
            RunJob(*static_cast<Run*>(user)->context, job);
        },
        &run);
    if (bad != nullptr) {
        if (error != nullptr) {
            *error = {};
            error->error_code = kAjmErrorMalformedBatch;
            error->job_address = bad;
            // Points at the exact record, which may lie inside a job. In a job at offset 0 whose
            // first record is 16 bytes long, a bad second record gives 8 + 16 = 24.
            error->command_offset = static_cast<uint32_t>(bad - base);
            error->job_return_address = nullptr;
        }
        return kAjmErrorMalformedBatch;
    }
    batches[slot] = {1, context, 0};
    batches_run.fetch_add(1, std::memory_order_relaxed);
    if (batch_id != nullptr) {
        *batch_id = static_cast<uint32_t>(slot + 1);
    }
    return 0;
}

int32_t ajm_batch_wait(uint32_t context, uint32_t batch_id, uint32_t, AjmBatchError*) {
    std::lock_guard guard(lock);
    if (ContextOf(context) == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (batch_id < 1 || batch_id > kBatches || batches[batch_id - 1].used == 0 ||
        batches[batch_id - 1].context != context) {
        return kAjmErrorInvalidBatch;
    }
    // Frees the slot; there is nothing to wait for, so the timeout is ignored. Each started batch
    // needs this call, as 256 unreleased ones make ajm_batch_start return kAjmErrorOutOfResources.
    batches[batch_id - 1] = {};
    return 0;
}

int32_t ajm_batch_cancel(uint32_t context, uint32_t batch_id) {
    std::lock_guard guard(lock);
    if (ContextOf(context) == nullptr) {
        return kAjmErrorInvalidContext;
    }
    const bool pending = batch_id >= 1 && batch_id <= kBatches && batches[batch_id - 1].used != 0 &&
                         batches[batch_id - 1].context == context;
    // Only checks that the id is in use by this context. The jobs have already run and the slot
    // stays taken until ajm_batch_wait.
    return pending ? 0 : kAjmErrorInvalidBatch;
}

int32_t ajm_stub_error_dump() {
    return 0;
}

int32_t ajm_memory_register(uint32_t context, void*, uint64_t) {
    std::lock_guard guard(lock);
    return ContextOf(context) != nullptr ? 0 : kAjmErrorInvalidContext;
}

void runtime_ajm_set_decoder(const Atrac9Api* api) {
    std::lock_guard guard(lock);
    // Null restores the library decoder. Handles are released through whichever decoder is
    // current, so switch only while no instance holds one.
    decoder = api != nullptr ? api : &kAtrac9Library;
}

namespace {

const RuntimeExport exports[] = {
    {"sceAjmInitialize", ajm_initialize},
    {"sceAjmFinalize", ajm_finalize},
    {"sceAjmModuleRegister", ajm_module_register},
    {"sceAjmModuleUnregister", ajm_module_unregister},
    {"sceAjmInstanceCreate", ajm_instance_create},
    {"sceAjmInstanceDestroy", ajm_instance_destroy},
    {"sceAjmInstanceCodecType", ajm_instance_codec},
    {"sceAjmBatchJobControlBufferRa", job_control},
    {"sceAjmBatchJobRunBufferRa", job_run},
    {"sceAjmBatchJobRunSplitBufferRa", job_run_split},
    {"sceAjmBatchJobInlineBuffer", job_inline},
    {"sceAjmBatchStartBuffer", ajm_batch_start},
    {"sceAjmBatchWait", ajm_batch_wait},
    {"sceAjmBatchCancel", ajm_batch_cancel},
    {"sceAjmBatchErrorDump", ajm_stub_error_dump},
    {"sceAjmMemoryRegister", ajm_memory_register},
};

} // namespace

uint64_t runtime_ajm_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

void runtime_ajm_report() {
    // Each counter is loaded on its own, so during a running batch the three numbers may belong to
    // slightly different moments.
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", batches_run.load(), jobs_run.load(),
                frames_decoded.load());
}
