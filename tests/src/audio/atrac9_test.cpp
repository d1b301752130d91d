// The ATRAC9 decoder over FFmpeg: stream parameters from configuration words, refused words,
// superframes handed out frame by frame, input bounds, damaged superframes, and the decode jobs
// running on it.
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "atrac9.h"
#include "runtime_ajm.h"

extern "C" {
#include <libavutil/error.h>
}

namespace atrac9_test {

// The word of the stream format: 0xFE, then sampling-rate index (4 bits), channel configuration (3),
// a zero validation bit, frame bytes - 1 (11), superframe index (2) and 3 unused bits.
std::array<uint8_t, 4> Word(int rate_index, int channel_config, int frame_bytes, int superframe_index) {
    // The three fields after 0xFE are packed into the low 24 bits. Frame bytes are stored less
    // one, so 2048 becomes 2047 << 5 = 0xFFE0, which still stays below bit 16, the validation bit,
    // and leaves it zero.
    const uint32_t bits = (static_cast<uint32_t>(rate_index) << 20) | (static_cast<uint32_t>(channel_config) << 17) |
                          (static_cast<uint32_t>(frame_bytes - 1) << 5) | (static_cast<uint32_t>(superframe_index) << 3);
    // The casts drop the higher bits, giving big-endian order. Word(7, 2, 256, 2) packs to
    // 0x741FF0 and returns FE 74 1F F0.
    return {0xFE, static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

// `bytes` placed so that the page after them is inaccessible: a read past them faults.
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one page for the guard. With 4096-byte pages,
        // 399 bytes give a span of 8192.
        span_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + span_ - page, page, PROT_NONE);
        // The bytes are pushed against the guard page, at offset 3697 for 399 bytes in a 4096-byte
        // page. Only overruns are certain to fault; a read just before data_ can land in the
        // zero-filled start of the page.
        data_ = base_ + span_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~Guarded() { munmap(base_, span_); }
    // The object owns its mapping, so a copy would unmap the same span twice.
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    const uint8_t* data() const { return data_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t span_;
};

// Owns one decoder handle for a scope, so it is released even when a failed ASSERT returns from
// the test early.
class Handle {
public:
    Handle() : h_(Atrac9GetHandle()) {}
    ~Handle() { Atrac9ReleaseHandle(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void* get() const { return h_; }

private:
    void* h_;
};

TEST(Atrac9, CodecInformationIsWhatTheWordsFieldsGive) {
    struct Case {
        int rate_index, channel_config, frame_bytes, superframe_index;
        int channels, rate, frame_samples;
    };
    // Channel configurations 1 and 2 both expect two channels, and rate indices 7 and 9 both
    // expect 48000 Hz but with 256 and 64 samples a frame, so neither field can be checked through
    // the other.
    const Case cases[] = {
        {7, 2, 256, 2, 2, 48000, 256}, {7, 0, 100, 0, 1, 48000, 256},  {6, 1, 200, 2, 2, 44100, 256},
        {4, 3, 512, 0, 6, 24000, 128}, {5, 4, 1024, 2, 8, 32000, 256}, {0, 5, 64, 2, 4, 11025, 64},
        {2, 2, 1, 0, 2, 16000, 128},   {15, 0, 2048, 2, 1, 192000, 256}, {9, 1, 300, 0, 2, 48000, 64},
    };
    for (const Case& c : cases) {
        const auto word = Word(c.rate_index, c.channel_config, c.frame_bytes, c.superframe_index);
        Handle h;
        ASSERT_EQ(Atrac9InitDecoder(h.get(), word.data()), 0) << c.rate_index << "/" << c.channel_config;
        Atrac9CodecInfo info{};
        ASSERT_EQ(Atrac9GetCodecInfo(h.get(), &info), 0);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.channelConfigIndex, c.channel_config);
        EXPECT_EQ(info.samplingRate, c.rate);
        EXPECT_EQ(info.frameSamples, c.frame_samples);
        // The index is a power of two: index 2 means 4 frames, so 256-byte frames make a 1024-byte
        // superframe.
        EXPECT_EQ(info.framesInSuperframe, 1 << c.superframe_index);
        EXPECT_EQ(info.superframeSize, c.frame_bytes << c.superframe_index);
        EXPECT_EQ(std::memcmp(info.configData, word.data(), 4), 0);
    }
}

TEST(Atrac9, WordsThatAreNotAConfigurationAreRefused) {
    auto with_first = [](uint8_t b) {
        auto w = Word(7, 2, 256, 2);
        w[0] = b;
        return w;
    };
    auto validation = Word(7, 2, 256, 2);
    // Bit 0 of the second byte is bit 16 of the packed fields, the validation bit that Word leaves
    // at zero.
    validation[1] |= 1;
    // Each entry breaks one field of a word that is otherwise accepted: the first byte, the
    // validation bit, the channel configuration (6 and 7) or the superframe index (1 and 3).
    const std::array<uint8_t, 4> cases[] = {
        with_first(0xFD), with_first(0x00), validation, Word(7, 6, 256, 2), Word(7, 7, 256, 2),
        Word(7, 2, 256, 1), Word(7, 2, 256, 3),
    };
    for (const auto& word : cases) {
        Handle h;
        EXPECT_NE(Atrac9InitDecoder(h.get(), word.data()), 0);
        Atrac9CodecInfo info{};
        EXPECT_EQ(Atrac9GetCodecInfo(h.get(), &info), kAtrac9ErrorNotInitialized);
        int16_t pcm[kAtrac9MaxFrameSamples];
        // The -1 is a marker: a refused decode must leave the consumed count untouched.
        int used = -1;
        const uint8_t input[8] = {};
        EXPECT_EQ(Atrac9Decode(h.get(), input, sizeof(input), pcm, &used), kAtrac9ErrorNotInitialized);
        EXPECT_EQ(used, -1);
    }
    // The word is valid here, so the error can only come from the null handle.
    EXPECT_EQ(Atrac9InitDecoder(nullptr, Word(7, 2, 256, 2).data()), kAtrac9ErrorBadHandle);
}

// A superframe whose every byte is 0x80 is a valid (near-silent) stream for the mono-block layouts;
// FFmpeg decodes it whole, and the back end hands it out frame by frame.
TEST(Atrac9, SuperframesAreHandedOutFrameByFrame) {
    struct Case {
        int rate_index, channel_config, frame_bytes, superframe_index;
    };
    const Case cases[] = {{7, 0, 100, 2}, {7, 1, 203, 2}, {0, 0, 64, 0}, {3, 1, 150, 2}, {13, 0, 99, 2}};
    for (const Case& c : cases) {
        const auto word = Word(c.rate_index, c.channel_config, c.frame_bytes, c.superframe_index);
        Handle h;
        ASSERT_EQ(Atrac9InitDecoder(h.get(), word.data()), 0);
        Atrac9CodecInfo info{};
        ASSERT_EQ(Atrac9GetCodecInfo(h.get(), &info), 0);
        const Guarded input(std::vector<uint8_t>(static_cast<size_t>(info.superframeSize) * 2, 0x80));
        size_t at = 0;
        for (int frame = 0; frame < 2 * info.framesInSuperframe; ++frame) {
            // The extra element keeps the marker after the frame in range even when a frame fills
            // kAtrac9MaxFrameSamples.
            std::vector<int16_t> pcm(kAtrac9MaxFrameSamples + 1, 0x7777);
            int used = 0;
            // The length passed is what remains of both superframes, so inside the second one it
            // is less than a whole superframe and the call must still succeed.
            ASSERT_EQ(Atrac9Decode(h.get(), input.data() + at, 2 * static_cast<size_t>(info.superframeSize) - at,
                                   pcm.data(), &used),
                      0)
                << "frame " << frame;
            // Single frames need only consume something; the exact total is checked at superframe
            // ends.
            EXPECT_GT(used, 0);
            at += static_cast<size_t>(used);
            const size_t samples = static_cast<size_t>(info.frameSamples * info.channels);
            EXPECT_EQ(pcm[samples], 0x7777); // one frame written, no more
            for (size_t i = 0; i < samples; ++i) {
                // The bound also catches samples that were never written, since 0x7777 is 30583.
                ASSERT_LE(std::abs(pcm[i]), 8) << i;
            }
            if ((frame + 1) % info.framesInSuperframe == 0) {
                // For 203-byte frames, `at` must be 812 after the fourth frame and 1624 after the
                // eighth.
                EXPECT_EQ(at, static_cast<size_t>(info.superframeSize) * ((frame + 1) / info.framesInSuperframe));
            }
        }
        EXPECT_EQ(at, static_cast<size_t>(info.superframeSize) * 2);
    }
}

TEST(Atrac9, ShortAndDamagedInputFailWithoutReadingPastIt) {
    const auto word = Word(7, 1, 100, 2);
    Handle h;
    ASSERT_EQ(Atrac9InitDecoder(h.get(), word.data()), 0);
    int16_t pcm[kAtrac9MaxFrameSamples];
    int used = -1;
    // Four 100-byte frames make a 400-byte superframe, so this input is one byte short.
    const Guarded short_input(std::vector<uint8_t>(399, 0x80));
    EXPECT_EQ(Atrac9Decode(h.get(), short_input.data(), 399, pcm, &used), kAtrac9ErrorShortInput);
    EXPECT_EQ(used, -1);
    const Guarded damaged(std::vector<uint8_t>(400, 0x00));
    EXPECT_EQ(Atrac9Decode(h.get(), damaged.data(), 400, pcm, &used), AVERROR_INVALIDDATA);
    EXPECT_EQ(used, -1);
    // The failed superframe was dropped: the next one decodes from its first frame.
    const Guarded good(std::vector<uint8_t>(400, 0x80));
    EXPECT_EQ(Atrac9Decode(h.get(), good.data(), 400, pcm, &used), 0);
    EXPECT_EQ(used, 100);
    // Resetting the position drops the rest of the superframe: the next call needs a whole one.
    Atrac9ResetIndexInSuperframe(h.get());
    // These 300 bytes are exactly the three frames left in the superframe, enough if the position
    // had been kept.
    EXPECT_EQ(Atrac9Decode(h.get(), good.data() + 100, 300, pcm, &used), kAtrac9ErrorShortInput);
}

// The decode jobs on the real decoder: a stream of valid superframes decodes to its end, and a
// damaged one reports the decoder's code.
TEST(Atrac9, DecodeJobsRunOnTheFfmpegDecoder) {
    runtime_ajm_set_decoder(nullptr);
    uint32_t ctx = 0, h = 0;
    ASSERT_EQ(ajm_initialize(0, &ctx), 0);
    ASSERT_EQ(ajm_module_register(ctx, kAjmCodecAtrac9, 0), 0);
    ASSERT_EQ(ajm_instance_create(ctx, kAjmCodecAtrac9, 1 | (2u << 7), &h), 0); // float output
    const auto word = Word(7, 1, 100, 2);
    uint8_t control[8] = {};
    std::memcpy(control, word.data(), 4);
    std::vector<uint8_t> stream(800, 0x80);
    std::fill(stream.begin() + 400, stream.end(), 0x00); // the second superframe is damaged
    // Room for all eight frames of two superframes, filled with 7.0 so that unwritten output can
    // be told apart.
    std::vector<float> out(2 * 256 * 8, 7.0f);
    uint8_t init_sb[8], sb[16 + 8];
    std::vector<uint64_t> batch(64);
    // The initialize job comes first in the batch because the run job needs the configuration word
    // it carries. Each builder returns the place where the next job goes, and the last one gives
    // the batch size.
    void* p = job_control(batch.data(), h, kAjmFlagInitialize, control, 8, init_sb, sizeof(init_sb), nullptr);
    p = job_run(p, h, kAjmFlagMultipleFrames | kAjmFlagStream, stream.data(), stream.size(), out.data(),
                out.size() * 4, sb, sizeof(sb), nullptr);
    uint32_t id = 0;
    const auto size = static_cast<uint32_t>(static_cast<uint8_t*>(p) - reinterpret_cast<uint8_t*>(batch.data()));
    ASSERT_EQ(ajm_batch_start(ctx, batch.data(), size, 0, nullptr, &id), 0);
    AjmSidebandResult result;
    AjmSidebandStream s;
    // The sideband is read before ajm_batch_wait, so these checks rely on the jobs having finished
    // when ajm_batch_start returns.
    std::memcpy(&result, sb, 8);
    std::memcpy(&s, sb + 8, 16);
    EXPECT_EQ(static_cast<uint32_t>(result.result), kAjmResultCodecError);
    EXPECT_EQ(result.internal_result, AVERROR_INVALIDDATA);
    // Only the first superframe counts as consumed, although the job was given 800 bytes.
    EXPECT_EQ(s.input_consumed, 400);
    // Four frames of 256 samples, two channels and 4-byte floats make 8192 bytes, while
    // total_decoded_samples counts per channel: 4 * 256 = 1024.
    EXPECT_EQ(s.output_written, 4 * 256 * 2 * 4);
    EXPECT_EQ(s.total_decoded_samples, 1024u);
    for (size_t i = 0; i < 4 * 256 * 2; ++i) {
        ASSERT_LE(std::abs(out[i]), 8.0f / 32768.0f) << i;
    }
    // The first float after the good superframe keeps its fill, so the damaged one wrote nothing
    // there.
    EXPECT_EQ(out[4 * 256 * 2], 7.0f);
    EXPECT_EQ(ajm_batch_wait(ctx, id, 0, nullptr), 0);
    EXPECT_EQ(ajm_finalize(ctx), 0);
}

} // namespace atrac9_test
