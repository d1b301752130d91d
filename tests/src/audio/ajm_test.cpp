// Audio-decode jobs with a fake decoder behind the ATRAC9 interface: contexts, instances, the job
// builders, batch parsing and its errors, the frame loop, gapless counts, RIFF headers, output
// formats and the sideband records.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <thread>
#include <vector>

#include "atrac9.h"
#include "runtime_ajm.h"
#include "runtime_nid.h"

namespace ajm_test {

// The fake decoder: configuration {0xFE, channels, frame samples / 64, frames per superframe}, 8
// bytes per frame; sample s of channel c of a frame whose first byte is m is m*1000 + c*100 + s%100;
// a frame beginning with 0xEE fails with code 55.
struct FakeHandle {
    // Filled by FakeInit only once it has accepted the configuration, and copied out whole by
    // FakeInfo; until then every field is zero.
    Atrac9CodecInfo info{};
    bool initialized = false;
};
// FakeGet adds one and FakeRelease takes one away, so a count of 0 after ajm_finalize shows that
// each decoder handle was given back. It is atomic because the two workers of AjmThreads create
// handles at the same time.
std::atomic<int> live_handles{0};
constexpr int kFrameBytes = 8;

void* FakeGet() {
    live_handles.fetch_add(1);
    return new FakeHandle;
}
void FakeRelease(void* h) {
    live_handles.fetch_sub(1);
    delete static_cast<FakeHandle*>(h);
}
int FakeInit(void* h, const uint8_t c[4]) {
    auto* f = static_cast<FakeHandle*>(h);
    // A wrong first byte or a zero in any of the other three refuses the configuration with 99.
    // The handle is then uninitialised, even if an earlier call had succeeded, and FakeDecode
    // answers 98.
    f->initialized = c[0] == 0xFE && c[1] != 0 && c[2] != 0 && c[3] != 0;
    if (!f->initialized) {
        return 99;
    }
    // For {0xFE, 2, 4, 4} this gives 2 channels, 48000 Hz, a superframe of 4 * 8 = 32 bytes in 4
    // frames, and 4 * 64 = 256 samples per channel in each frame.
    f->info = {c[1], 0, 48000, c[3] * kFrameBytes, c[3], c[2] * 64, 16, {c[0], c[1], c[2], c[3]}};
    return 0;
}
int FakeInfo(void* h, Atrac9CodecInfo* info) {
    *info = static_cast<FakeHandle*>(h)->info;
    return 0;
}
int FakeDecode(void* h, const uint8_t* in, size_t available, int16_t* pcm, int* used) {
    const auto* f = static_cast<FakeHandle*>(h);
    if (!f->initialized || available < 1) {
        return 98;
    }
    // The failure returns before anything is written to pcm or *used, so the caller gets only the
    // code 55 to go by.
    if (in[0] == 0xEE) {
        return 55;
    }
    // Samples are written interleaved: with two channels, sample 1 of channel 0 lands at pcm[2].
    // The caller must have room for frameSamples * channels values, since no output size is passed
    // in.
    for (int s = 0; s < f->info.frameSamples; ++s) {
        for (int c = 0; c < f->info.channels; ++c) {
            pcm[s * f->info.channels + c] = static_cast<int16_t>(in[0] * 1000 + c * 100 + s % 100);
        }
    }
    *used = kFrameBytes;
    return 0;
}
// Nothing to reset: a decoded frame depends only on its own first byte, not on the frames before
// it.
void FakeReset(void*) {}
const Atrac9Api kFake = {FakeGet, FakeRelease, FakeInit, FakeInfo, FakeDecode, FakeReset};

// The same formula as FakeDecode, so a test can say which frame, channel and sample an output
// value came from: Sample(7, 1, 255) is 7000 + 100 + 55 = 7155.
int16_t Sample(int m, int c, int s) {
    return static_cast<int16_t>(m * 1000 + c * 100 + s % 100);
}

// Builds one 8-byte frame per marker, the marker first and seven zeros after it. Frames({7, 8}) is
// 16 bytes with the markers at offsets 0 and 8.
std::vector<uint8_t> Frames(std::initializer_list<uint8_t> markers) {
    std::vector<uint8_t> v;
    for (uint8_t m : markers) {
        v.push_back(m);
        v.insert(v.end(), kFrameBytes - 1, 0);
    }
    return v;
}

// Room for a job's report: the result comes first, and the records the job's flags ask for follow
// one another in `rest` without gaps. Their offsets therefore depend on the flags, which is why
// the tests copy each record out with memcpy at an offset worked out for that job.
struct Sideband {
    AjmSidebandResult result;
    uint8_t rest[120];
};

class Ajm : public testing::Test {
protected:
    // The fake decoder goes in before the context exists, so every instance a test creates gets
    // its handle from FakeGet.
    void SetUp() override {
        runtime_ajm_set_decoder(&kFake);
        ASSERT_EQ(ajm_initialize(0, &ctx), 0);
        ASSERT_EQ(ajm_module_register(ctx, kAjmCodecAtrac9, 0), 0);
    }
    // The order matters: finalising the context releases the handles of instances a test left
    // behind, which has to go through FakeRelease, so the decoder is taken out only afterwards.
    // The handle count is checked last.
    void TearDown() override {
        EXPECT_EQ(ajm_finalize(ctx), 0);
        runtime_ajm_set_decoder(nullptr);
        EXPECT_EQ(live_handles.load(), 0);
    }

    // The tests below use these flag bits on top of 1: bits 7 to 9 choose the sample format, bit
    // 10 the loop, bit 32 RIFF input and bit 40 the channel-major layout.
    uint32_t NewInstance(uint64_t flags = 1) {
        uint32_t h = 0;
        EXPECT_EQ(ajm_instance_create(ctx, kAjmCodecAtrac9, flags, &h), 0);
        return h;
    }

    // Runs one batch of the bytes written from batch.data() to `end`.
    int32_t Start(const void* end, AjmBatchError* error = nullptr) {
        // `end` must point into batch_, as the job builders return it; the size is its distance
        // from the start of the batch.
        const auto size = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - Base());
        uint32_t id = 0;
        const int32_t r = ajm_batch_start(ctx, Base(), size, 0, error, &id);
        // Waiting here means the sidebands and output buffers are complete when Start returns, so
        // callers can read them at once. A refused batch is not waited for.
        if (r == 0) {
            EXPECT_EQ(ajm_batch_wait(ctx, id, 0, nullptr), 0);
        }
        return r;
    }

    // An initialisation job for `config`, as a control job with flag 14 (and more control flags).
    void* Init(void* at, uint32_t instance, std::array<uint8_t, 4> config, uint64_t flags = 0,
               const void* control = nullptr, size_t control_size = 0) {
        // Each job keeps its own control block until the batch has run.
        std::vector<uint8_t>& block = controls_.emplace_back(static_cast<const uint8_t*>(control),
                                                             static_cast<const uint8_t*>(control) + control_size);
        // The caller's control data comes first, then the four configuration bytes and four zero
        // bytes. With the two gapless words of the loop test the block is 8 + 4 + 4 = 16 bytes,
        // with the configuration at offset 8.
        block.insert(block.end(), config.begin(), config.end());
        block.insert(block.end(), 4, 0);
        // All Init jobs report into the one init_sb_, so after a batch with several of them it
        // holds the last result. The returned end is where the next job is to be written.
        return job_control(at, instance, flags | kAjmFlagInitialize, block.data(), block.size(), &init_sb_,
                           sizeof(init_sb_), nullptr);
    }

    // The storage is made of 64-bit words so that the batch starts on an 8-byte boundary. It holds
    // 1024 * 8 = 8192 bytes, and the job builders are given no limit, so a test has to keep its
    // jobs within that.
    uint8_t* Base() { return reinterpret_cast<uint8_t*>(batch_.data()); }

    uint32_t ctx = 0;
    std::vector<uint64_t> batch_ = std::vector<uint64_t>(1024);
    // The batch stores only the address of a control block, so the blocks are kept here for as
    // long as the fixture lives.
    std::list<std::vector<uint8_t>> controls_;
    Sideband init_sb_{};
};

// With the fake decoder this is a superframe of 32 bytes, and each frame gives 256 * 2 * 2 = 1024
// bytes of 16-bit output.
constexpr std::array<uint8_t, 4> kStereo256x4 = {0xFE, 2, 4, 4}; // 2 channels, 256 samples, 4 frames

TEST(AjmExports, EveryExportIsBoundByName) {
    for (const char* name :
         {"sceAjmInitialize", "sceAjmFinalize", "sceAjmModuleRegister", "sceAjmModuleUnregister",
          "sceAjmInstanceCreate", "sceAjmInstanceDestroy", "sceAjmInstanceCodecType", "sceAjmBatchJobControlBufferRa",
          "sceAjmBatchJobRunBufferRa", "sceAjmBatchJobRunSplitBufferRa", "sceAjmBatchJobInlineBuffer",
          "sceAjmBatchStartBuffer", "sceAjmBatchWait", "sceAjmBatchCancel", "sceAjmBatchErrorDump",
          "sceAjmMemoryRegister"}) {
        // The lookup goes by the NID computed from the name, and an address of 0 means that the
        // export is not bound.
        EXPECT_NE(runtime_ajm_resolve(kq::Nid(name).data()), 0u) << name;
    }
}

TEST_F(Ajm, ContextsModulesAndInstancesCheckTheirArguments) {
    uint32_t id = 0, h = 0;
    EXPECT_EQ(ajm_initialize(1, &id), kAjmErrorInvalidParameter);
    EXPECT_EQ(ajm_initialize(0, nullptr), kAjmErrorInvalidParameter);
    std::vector<uint32_t> more;
    // Creates contexts until one is refused. The fixture's own context already takes one of the
    // eight places, which leaves seven.
    for (uint32_t next = 0; ajm_initialize(0, &next) == 0;) {
        more.push_back(next);
    }
    EXPECT_EQ(more.size(), 7u); // eight contexts in all
    EXPECT_EQ(ajm_initialize(0, &id), kAjmErrorOutOfResources);
    // These must be gone before the table below, which uses context 5 as one that does not exist.
    for (uint32_t c : more) {
        EXPECT_EQ(ajm_finalize(c), 0);
    }
    struct Case {
        int32_t got, expected;
    };
    // Braced initialisers are evaluated from left to right, so all these calls run in the listed
    // order while the array is being built; the loop afterwards only compares the results.
    const Case cases[] = {
        {ajm_finalize(0), kAjmErrorInvalidContext},
        {ajm_finalize(9), kAjmErrorInvalidContext},
        {ajm_module_register(ctx, 1, 1), kAjmErrorInvalidParameter},
        {ajm_module_register(ctx, 24, 0), kAjmErrorInvalidParameter},
        {ajm_module_register(5, 1, 0), kAjmErrorInvalidContext},
        {ajm_module_register(ctx, 1, 0), kAjmErrorCodecAlreadyRegistered},
        {ajm_module_unregister(5, 1), kAjmErrorInvalidContext},
        {ajm_module_unregister(ctx, 24), kAjmErrorInvalidParameter},
        {ajm_module_unregister(ctx, 2), kAjmErrorCodecNotRegistered},
        {ajm_instance_create(ctx, 1, 1, nullptr), kAjmErrorInvalidParameter},
        {ajm_instance_create(ctx, 24, 1, &h), kAjmErrorInvalidParameter},
        {ajm_instance_create(ctx, 1, 0x78, &h), kAjmErrorWrongRevisionFlag},
        {ajm_instance_create(5, 1, 1, &h), kAjmErrorInvalidContext},
        {ajm_instance_create(ctx, 1, 1 | (3u << 7), &h), kAjmErrorInvalidParameter},
        {ajm_instance_destroy(ctx, 0x4000), kAjmErrorInvalidInstance},
        {ajm_instance_destroy(ctx, 0x4001), kAjmErrorInvalidInstance},
        {ajm_instance_destroy(5, 0x4001), kAjmErrorInvalidContext},
        {ajm_batch_wait(5, 1, 0, nullptr), kAjmErrorInvalidContext},
        {ajm_batch_cancel(5, 1), kAjmErrorInvalidContext},
        {ajm_memory_register(5, nullptr, 1), kAjmErrorInvalidContext},
        {ajm_memory_register(ctx, nullptr, 1), 0},
        {ajm_stub_error_dump(), 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    }
    // The refused format left no instance behind: the first one takes index 1.
    ASSERT_EQ(ajm_instance_create(ctx, 1, 1 | (2u << 7), &h), 0);
    // A handle carries the codec above bit 14 and the instance index below it: (1 << 14) | 1 =
    // 0x4001. Index 0 is not handed out, so 0x4000 is refused in the table above.
    EXPECT_EQ(h, 0x4001u);
    EXPECT_EQ(ajm_instance_codec(h), 1u);
    EXPECT_EQ(ajm_instance_create(ctx, 1, 1, &h), 0);
    EXPECT_EQ(h, 0x4002u);
    EXPECT_EQ(ajm_instance_destroy(ctx, 0x4001), 0);
    EXPECT_EQ(ajm_instance_create(ctx, 1, 1, &h), 0);
    // Index 1 was freed while 0x4002 is still alive, and the next instance takes the free index
    // instead of 3.
    EXPECT_EQ(h, 0x4001u);
    // The codec can be unregistered while instances of it exist; what stops is the creation of new
    // ones.
    EXPECT_EQ(ajm_module_unregister(ctx, 1), 0);
    EXPECT_EQ(ajm_instance_create(ctx, 1, 1, &h), kAjmErrorCodecNotRegistered);
}

TEST_F(Ajm, OtherCodecsStopTheProcess) {
    uint32_t h = 0;
    // The call runs in a child process, so its exit with code 21 leaves this process and the
    // fixture's context intact for TearDown. The parentheses are escaped because the message is
    // matched as a regular expression.
    EXPECT_EXIT(ajm_instance_create(ctx, 0, 1, &h), testing::ExitedWithCode(21),
                "STOP: Ajm codec 0 \\(0=MP3, 2=AAC\\) is not implemented");
}

TEST_F(Ajm, JobBuildersWriteTheRecordsTheBatchReads) {
    uint8_t input[40] = {}, sideband[16] = {}, output[64] = {};
    const void* ra = reinterpret_cast<const void*>(0x123456789A);
    uint8_t* p = Base();
    // All flag bits are set, so the flags record that comes out shows exactly which bits the
    // builder's mask lets through.
    uint8_t* end = static_cast<uint8_t*>(
        job_control(p, 0x4003, 0xFFFFFFFF'FFFFFFFFull, input, sizeof(input), sideband, sizeof(sideband), ra));
    auto word = [](const uint8_t* at, int i) {
        uint32_t w;
        std::memcpy(&w, at + 4 * i, 4);
        return w;
    };
    // A buffer record is 16 bytes: the id word, the size word, then the 64-bit address at offset
    // 8.
    auto address = [](const uint8_t* at) {
        uint64_t a;
        std::memcpy(&a, at + 8, 8);
        return a;
    };
    // Header, return address, control input, flags and sideband, in that order: 64 bytes.
    ASSERT_EQ(end - p, 8 + 16 + 16 + 8 + 16);
    // The low 6 bits of a first word are the record id, here 0 for a job header, and the instance
    // sits above them.
    EXPECT_EQ(word(p, 0), 0u | (0x4003u << 6));
    // The size in the header leaves out the header's own 8 bytes: 64 - 8 = 56.
    EXPECT_EQ(word(p, 1), 56u);
    EXPECT_EQ(word(p + 8, 0), 6u);
    EXPECT_EQ(address(p + 8), 0x123456789Au);
    EXPECT_EQ(word(p + 24, 0), 2u);
    EXPECT_EQ(word(p + 24, 1), 40u);
    EXPECT_EQ(address(p + 24), reinterpret_cast<uint64_t>(input));
    // The 64-bit flags are split: the upper half, 0x6000 after masking, shares the first word with
    // id 3, and the lower half fills the second word.
    EXPECT_EQ(word(p + 40, 0), 3u | (0x6000u << 6)); // flags & 0x00006000'0000E7FF
    EXPECT_EQ(word(p + 40, 1), 0xE7FFu);
    EXPECT_EQ(word(p + 48, 0), 18u);
    EXPECT_EQ(word(p + 48, 1), 16u);
    // The context-wide instance masks with 0xC0018007; no return address, no record 6.
    end = static_cast<uint8_t*>(job_control(p, kAjmContextInstance, ~0ull, input, 8, sideband, 8, nullptr));
    ASSERT_EQ(end - p, 8 + 16 + 8 + 16);
    // Without the return address the flags follow the single input at 8 + 16 = 24. The mask has no
    // bits in the upper half, so the first word is the bare id.
    EXPECT_EQ(word(p + 24, 0), 3u);
    EXPECT_EQ(word(p + 24, 1), 0xC0018007u);
    // Run jobs: inputs (id 1), flags (id 4, masked 0x0000E000'00001FFF), outputs (id 17), sideband.
    const AjmBuffer ins[2] = {{input, 10}, {input + 10, 30}};
    const AjmBuffer outs[1] = {{output, sizeof(output)}};
    end = static_cast<uint8_t*>(job_run_split(p, 0x4001, ~0ull, ins, 2, outs, 1, sideband, 8, nullptr));
    // The records lie at offsets 8 and 24 (inputs), 40 (flags), 48 (output) and 64 (sideband),
    // which the checks below rely on.
    ASSERT_EQ(end - p, 8 + 32 + 8 + 16 + 16);
    EXPECT_EQ(word(p + 8, 0), 1u);
    EXPECT_EQ(word(p + 24, 1), 30u);
    EXPECT_EQ(word(p + 40, 0), 4u | (0xE000u << 6));
    EXPECT_EQ(word(p + 40, 1), 0x1FFFu);
    EXPECT_EQ(word(p + 48, 0), 17u);
    EXPECT_EQ(word(p + 64, 0), 18u);
    // Inline data: padded to 8 bytes, the copy's address handed back.
    void* copy = nullptr;
    end = static_cast<uint8_t*>(job_inline(p, "abcdefghij", 10, &copy));
    // Ten bytes are rounded up to 16, and the header's size word counts the padding, so the next
    // job starts on an 8-byte boundary again.
    ASSERT_EQ(end - p, 8 + 16);
    EXPECT_EQ(word(p, 0), 7u);
    EXPECT_EQ(word(p, 1), 16u);
    EXPECT_EQ(copy, p + 8);
    EXPECT_EQ(std::memcmp(copy, "abcdefghij\0\0\0\0\0\0", 16), 0);
}

TEST_F(Ajm, ABatchWrittenByTheBuildersDecodesAFrameAndFillsTheSideband) {
    const uint32_t h = NewInstance();
    const auto stream = Frames({7, 8, 9, 10, 11});
    // Room for one stereo frame of 512 values and four more, which must keep their -1.
    std::vector<int16_t> out(2 * 256 + 4, -1);
    Sideband sb{};
    void* copy = nullptr;
    // The initialisation is in the same batch as the decode job and has to be written before it,
    // since the jobs run in the order of the batch. The inline data between them must be stepped
    // over without effect.
    void* p = Init(Base(), h, kStereo256x4);
    p = job_inline(p, "xyz", 3, &copy);
    p = job_run(p, h, kAjmFlagStream | kAjmFlagFormat | kAjmFlagCodecInfo | kAjmFlagGapless, stream.data(),
                stream.size(), out.data(), out.size() * 2, &sb, sizeof(sb), reinterpret_cast<void*>(0x1000));
    ASSERT_EQ(Start(p), 0);
    EXPECT_EQ(init_sb_.result.result, 0);
    EXPECT_EQ(sb.result.result, 0);
    for (int s = 0; s < 256; ++s) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(out[static_cast<size_t>(2 * s + c)], Sample(7, c, s)) << s << " " << c;
        }
    }
    EXPECT_EQ(out[512], -1); // one frame only
    AjmSidebandStream stream_record;
    AjmSidebandFormat format;
    AjmSidebandGapless gapless;
    AjmSidebandAt9Info info;
    // The records the flags asked for lie in the order stream (16 bytes), format (24), gapless (8)
    // and codec information (16), hence the offsets 0, 16, 40 and 48.
    std::memcpy(&stream_record, sb.rest, 16);
    std::memcpy(&format, sb.rest + 16, 24);
    std::memcpy(&gapless, sb.rest + 40, 8);
    std::memcpy(&info, sb.rest + 48, 16);
    EXPECT_EQ(stream_record.input_consumed, 8);
    EXPECT_EQ(stream_record.output_written, 1024);
    EXPECT_EQ(stream_record.total_decoded_samples, 256u);
    EXPECT_EQ(format.channels, 2u);
    EXPECT_EQ(format.channel_mask, 3u);
    EXPECT_EQ(format.sample_rate, 48000u);
    EXPECT_EQ(format.encoding, 0u);
    // The bits of a superframe times the sample rate, over the samples in it: 48000 * 256 / 1024 =
    // 12000.
    EXPECT_EQ(format.bitrate, 48000u * 32 * 8 / (4 * 256));
    EXPECT_EQ(gapless.total_samples, 0u);
    EXPECT_EQ(info.super_frame_size, 32u);
    EXPECT_EQ(info.frames_in_super_frame, 4u);
    // Inside a superframe this is what is left of it: 32 bytes less the 8 just consumed.
    EXPECT_EQ(info.next_frame_size, 24u);
    EXPECT_EQ(info.frame_samples, 256u);

    // The next job continues in the superframe, reading its inputs as one stream and writing its
    // outputs one after the other.
    std::vector<int16_t> first(100, -1), second(1000, -1);
    // The split after 3 bytes cuts the frame with marker 8 in two, so it decodes correctly only if
    // both inputs are joined. The casts are needed because AjmBuffer takes a pointer to non-const
    // data.
    const AjmBuffer ins[2] = {{const_cast<uint8_t*>(stream.data()) + 8, 3}, {const_cast<uint8_t*>(stream.data()) + 11, 29}};
    const AjmBuffer outs[2] = {{first.data(), first.size() * 2}, {second.data(), second.size() * 2}};
    Sideband sb2{};
    // The sideband size of 24 is just enough for the 8-byte result and the 16-byte stream record.
    p = job_run_split(Base(), h, kAjmFlagStream, ins, 2, outs, 2, &sb2, 24, nullptr);
    ASSERT_EQ(Start(p), 0);
    EXPECT_EQ(first[0], Sample(8, 0, 0));
    // The first output holds 100 values, which is 50 stereo samples, so it ends with sample 49 of
    // channel 1. Sample 50 opens the second output, and sample 255 ends at index (255 - 50) * 2 +
    // 1 = 411.
    EXPECT_EQ(first[99], Sample(8, 1, 49));
    EXPECT_EQ(second[0], Sample(8, 0, 50));
    EXPECT_EQ(second[411], Sample(8, 1, 255));
    EXPECT_EQ(second[412], -1);
    std::memcpy(&stream_record, sb2.rest, 16);
    // The count belongs to the instance and not to the batch: 256 from the first job and 256 from
    // this one.
    EXPECT_EQ(stream_record.total_decoded_samples, 512u);
}

TEST_F(Ajm, MalformedBatchesStopAtTheBadRecordAfterRunningTheJobsBeforeIt) {
    const uint32_t h = NewInstance();
    uint8_t* base = Base();
    // A batch of 12 bytes is refused before anything runs.
    Sideband sb{};
    // A value no successful job leaves behind, so that an untouched sideband can be told from one
    // a job has written.
    sb.result.result = -1;
    void* p = job_control(base, h, kAjmFlagReset, nullptr, 0, &sb, sizeof(sb), nullptr);
    ASSERT_GE(static_cast<uint8_t*>(p) - base, 12);
    uint32_t id = 0;
    EXPECT_EQ(ajm_batch_start(ctx, base, 12, 0, nullptr, &id), kAjmErrorMalformedBatch);
    EXPECT_EQ(sb.result.result, -1);

    struct Case {
        const char* what;
        // Writes the bad job at `at`; returns the end and sets the offending record.
        uint8_t* (*write)(uint8_t* at, uint8_t** bad);
    };
    // Static, so that the lambdas can use it without a capture; only lambdas without captures
    // convert to the function pointer in Case.
    static uint8_t buffer[64];
    const Case cases[] = {
        {"a 17th input",
         [](uint8_t* at, uint8_t** bad) {
             // The first sixteen inputs are accepted. The seventeenth record starts after the
             // 8-byte header and 16 records of 16 bytes, at offset 264.
             AjmBuffer ins[17];
             for (AjmBuffer& b : ins) {
                 b = {buffer, 8};
             }
             *bad = at + 8 + 16 * 16;
             return static_cast<uint8_t*>(job_run_split(at, 0x4001, 0, ins, 17, nullptr, 0, buffer, 8, nullptr));
         }},
        {"a 17th output",
         [](uint8_t* at, uint8_t** bad) {
             // One input is passed as well, so the seventeenth output comes after the header (8),
             // that input (16), the flags (8) and sixteen outputs (256), at offset 288.
             AjmBuffer outs[17];
             for (AjmBuffer& b : outs) {
                 b = {buffer, 8};
             }
             *bad = at + 8 + 16 + 8 + 16 * 16;
             return static_cast<uint8_t*>(job_run_split(at, 0x4001, 0, outs, 1, outs, 17, buffer, 8, nullptr));
         }},
        {"a job without flags",
         [](uint8_t* at, uint8_t** bad) {
             // A header for 16 bytes of records, holding just a sideband record (id 18) without an
             // address. What is missing is no record of its own, so the error points at the job's
             // header.
             const uint32_t words[6] = {0x4001u << 6, 16, 18, 8, 0, 0};
             std::memcpy(at, words, sizeof(words));
             *bad = at;
             return at + sizeof(words);
         }},
        {"an unknown record",
         [](uint8_t* at, uint8_t** bad) {
             // The flags record (id 4) takes 8 bytes after the 8-byte header, so the record with
             // the unknown id 5 is at offset 16.
             const uint32_t words[6] = {0x4001u << 6, 16, 4, 0, 5, 0};
             std::memcpy(at, words, sizeof(words));
             *bad = at + 16;
             return at + sizeof(words);
         }},
        {"a header past the end",
         [](uint8_t* at, uint8_t** bad) {
             // The header claims 64 bytes of records, but the batch ends 8 bytes after it.
             const uint32_t words[4] = {0x4001u << 6, 64, 4, 0};
             std::memcpy(at, words, sizeof(words));
             *bad = at;
             return at + sizeof(words);
         }},
        {"a buffer record cut by its body",
         [](uint8_t* at, uint8_t** bad) {
             // An input record (id 1) needs 16 bytes, and only 8 of the job's 16 remain after its
             // flags.
             const uint32_t words[6] = {0x4001u << 6, 16, 4, 0, 1, 8};
             std::memcpy(at, words, sizeof(words));
             *bad = at + 16;
             return at + sizeof(words);
         }},
        {"an empty job", [](uint8_t* at, uint8_t** bad) {
             const uint32_t words[2] = {0x4001u << 6, 0};
             std::memcpy(at, words, sizeof(words));
             *bad = at;
             return at + sizeof(words);
         }},
    };
    // Each round puts a good reset job before the bad one. Its sideband going from -1 to 0 proves
    // that the walk ran it before it stopped.
    for (const Case& c : cases) {
        sb.result.result = -1;
        p = job_control(base, h, kAjmFlagReset, nullptr, 0, &sb, sizeof(sb), nullptr);
        uint8_t* bad = nullptr;
        uint8_t* end = c.write(static_cast<uint8_t*>(p), &bad);
        AjmBatchError error;
        // Filled with a pattern so that the null return address checked below must have been
        // written by the failing start.
        std::memset(&error, 0xAB, sizeof(error));
        EXPECT_EQ(Start(end, &error), kAjmErrorMalformedBatch) << c.what;
        EXPECT_EQ(sb.result.result, 0) << c.what << ": the job before it ran";
        EXPECT_EQ(error.error_code, kAjmErrorMalformedBatch) << c.what;
        EXPECT_EQ(error.job_address, bad) << c.what;
        EXPECT_EQ(error.command_offset, static_cast<uint32_t>(bad - base)) << c.what;
        EXPECT_EQ(error.job_return_address, nullptr) << c.what;
    }
}

TEST_F(Ajm, MultipleFramesDecodeUntilTheInputNoLongerHoldsTheSuperframe) {
    const uint32_t h = NewInstance();
    const auto stream = Frames({1, 2, 3, 4, 5, 6}); // a superframe of 4, then half of the next
    // Room for eight frames, so that the loop can end only for lack of input.
    std::vector<int16_t> out(8 * 512, -1);
    Sideband sb{};
    void* p = Init(Base(), h, kStereo256x4);
    p = job_run(p, h, kAjmFlagMultipleFrames | kAjmFlagStream | kAjmFlagCodecInfo, stream.data(), stream.size(),
                out.data(), out.size() * 2, &sb, sizeof(sb), nullptr);
    ASSERT_EQ(Start(p), 0);
    // After the 32 bytes of the first superframe 16 remain, less than the whole superframe needed
    // to go on, so the frames with markers 5 and 6 are not decoded.
    EXPECT_EQ(static_cast<uint32_t>(sb.result.result), kAjmResultNotEnoughInput);
    AjmSidebandStream s;
    AjmSidebandFrames frames;
    AjmSidebandAt9Info info;
    std::memcpy(&s, sb.rest, 16);
    std::memcpy(&frames, sb.rest + 16, 8);
    std::memcpy(&info, sb.rest + 24, 16);
    EXPECT_EQ(frames.frames, 4u);
    EXPECT_EQ(s.input_consumed, 32);
    EXPECT_EQ(s.output_written, 4 * 1024);
    // At a superframe boundary the next size is that of a whole superframe, not of a single frame.
    EXPECT_EQ(info.next_frame_size, 32u);
    EXPECT_EQ(out[3 * 512], Sample(4, 0, 0));
    EXPECT_EQ(out[4 * 512], -1);

    // Too little room for the next frame.
    Sideband small{};
    // The 1000 bytes of room are less than the 1024 of one frame, and the input is large enough,
    // so the room decides the result.
    p = job_run(Base(), h, kAjmFlagMultipleFrames, stream.data(), stream.size(), out.data(), 1000, &small,
                sizeof(small), nullptr);
    ASSERT_EQ(Start(p), 0);
    EXPECT_EQ(static_cast<uint32_t>(small.result.result), kAjmResultNotEnoughRoom);
}

TEST_F(Ajm, GaplessTotalsStopTheOutputAndALoopStartsOver) {
    for (int loop = 0; loop < 2; ++loop) {
        const uint32_t h = NewInstance(1 | (loop != 0 ? 1u << 10 : 0));
        const auto stream = Frames({1, 2, 3, 4, 5, 6, 7, 8});
        std::vector<int16_t> out(2 * 2048, -1);
        // Total 300 samples, skip 100: frame 1 gives 156, frame 2 the last 144; frames 3 and 4 of the
        // superframe are decoded and dropped.
        const uint32_t gapless[2] = {300, 100};
        // The gapless words {total, skip} go in front of the configuration, and the same job both
        // sets them and initialises the decoder.
        void* p = Init(Base(), h, kStereo256x4, kAjmFlagGapless, gapless, sizeof(gapless));
        Sideband sb{};
        p = job_run(p, h, kAjmFlagMultipleFrames | kAjmFlagStream | kAjmFlagGapless, stream.data(), 32, out.data(),
                    out.size() * 2, &sb, sizeof(sb), nullptr);
        ASSERT_EQ(Start(p), 0);
        EXPECT_EQ(init_sb_.result.result, 0);
        EXPECT_EQ(static_cast<uint32_t>(sb.result.result), kAjmResultNotEnoughInput) << loop;
        AjmSidebandStream s;
        AjmSidebandGapless g;
        std::memcpy(&s, sb.rest, 16);
        std::memcpy(&g, sb.rest + 16, 8);
        EXPECT_EQ(s.output_written, 300 * 4) << loop;
        // All four frames count as consumed, including the two whose samples were dropped.
        EXPECT_EQ(s.input_consumed, 32) << loop;
        // With a loop the job's last round already started the stream over.
        EXPECT_EQ(s.total_decoded_samples, loop != 0 ? 0u : 300u) << loop;
        // The record gives the samples still to come: none once the 300 are written, or the full
        // 300 again when the loop has started over.
        EXPECT_EQ(g.total_samples, loop != 0 ? 300u : 0u) << loop;
        EXPECT_EQ(out[0], Sample(1, 0, 100));
        // Frame 1 loses its first 100 samples and gives 256 - 100 = 156, so output sample 155 is
        // its last, 255. Output sample 299 is then sample 299 - 156 = 143 of frame 2.
        EXPECT_EQ(out[2 * 155 + 1], Sample(1, 1, 255));
        EXPECT_EQ(out[2 * 156], Sample(2, 0, 0));
        EXPECT_EQ(out[2 * 299 + 1], Sample(2, 1, 143));
        EXPECT_EQ(out[2 * 300], -1);

        // The next superframe: without a loop the total has run out and nothing more is written;
        // with one the stream starts over from the configured total and skip.
        std::fill(out.begin(), out.end(), -1);
        Sideband next{};
        p = job_run(Base(), h, kAjmFlagMultipleFrames | kAjmFlagStream, stream.data() + 32, 32, out.data(),
                    out.size() * 2, &next, sizeof(next), nullptr);
        ASSERT_EQ(Start(p), 0);
        std::memcpy(&s, next.rest, 16);
        EXPECT_EQ(s.output_written, loop != 0 ? 300 * 4 : 0) << loop;
        if (loop != 0) {
            // The skip of 100 applies again after the restart, now to the frame with marker 5.
            EXPECT_EQ(out[0], Sample(5, 0, 100));
        }
        // A total below what was already counted is refused (0x4); after a restart nothing is counted.
        const uint32_t smaller[2] = {100, 0};
        Sideband refused{};
        // Without a loop 300 samples are already counted, more than the new total of 100. With
        // one, the second job also ended in a restart, so the count is 0 and the same total is
        // accepted.
        p = job_control(Base(), h, kAjmFlagGapless, smaller, 8, &refused, sizeof(refused), nullptr);
        ASSERT_EQ(Start(p), 0);
        EXPECT_EQ(static_cast<uint32_t>(refused.result.result), loop != 0 ? 0u : kAjmResultInvalidParameter) << loop;
        EXPECT_EQ(ajm_instance_destroy(ctx, h), 0);
    }
}

TEST_F(Ajm, ARiffHeaderInitialisesTheDecoderAndItsGaplessCounts) {
    // There is no Init job in this test: with bit 32 set, the decoder's configuration has to come
    // from the header in the input itself.
    const uint32_t h = NewInstance(1 | (1ull << 32));
    std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Appends a chunk: four tag characters, the size of the data as a 32-bit number in host order,
    // then the data.
    auto chunk = [&](const char* tag, std::vector<uint8_t> data) {
        riff.insert(riff.end(), tag, tag + 4);
        const uint32_t n = static_cast<uint32_t>(data.size());
        riff.insert(riff.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        riff.insert(riff.end(), data.begin(), data.end());
    };
    std::vector<uint8_t> fmt(52, 0);
    // The decoder's four configuration bytes are at offset 44 of the format chunk; the rest of it
    // stays zero.
    std::memcpy(fmt.data() + 44, kStereo256x4.data(), 4);
    chunk("fmt ", fmt);
    // Little-endian words: 200 samples in total, with the first 10 to be skipped.
    chunk("fact", {200, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0});
    const auto frames = Frames({3, 4, 5, 6});
    chunk("data", frames);
    std::vector<int16_t> out(2 * 1024, -1);
    Sideband sb{};
    void* p = job_run(Base(), h, kAjmFlagMultipleFrames | kAjmFlagStream, riff.data(), riff.size(), out.data(),
                      out.size() * 2, &sb, sizeof(sb), nullptr);
    ASSERT_EQ(Start(p), 0);
    AjmSidebandStream s;
    std::memcpy(&s, sb.rest, 16);
    EXPECT_EQ(s.output_written, 200 * 4);
    // The header counts as consumed input along with the frames: 12 + 60 + 20 + 40 = 132 bytes.
    EXPECT_EQ(s.input_consumed, static_cast<int32_t>(riff.size()));
    EXPECT_EQ(out[0], Sample(3, 0, 10));
    // With the skip of 10, the last of the 200 samples is sample 209. It lies in the first frame,
    // so the other three add no output.
    EXPECT_EQ(out[399], Sample(3, 1, 209));
    EXPECT_EQ(out[400], -1);
}

TEST_F(Ajm, OutputFormatsAndChannelMajorLayout) {
    // `bytes` is the size of one output value, and `planar` says whether channel 0 comes whole
    // before channel 1.
    struct Case {
        uint64_t flags;
        int bytes;
        bool planar;
    };
    const Case cases[] = {
        {1, 2, false}, {1 | (1u << 7), 4, false}, {1 | (2u << 7), 4, false}, {1 | (2u << 7) | (1ull << 40), 4, true},
        {1 | (1ull << 40), 2, true},
    };
    for (const Case& c : cases) {
        const uint32_t h = NewInstance(c.flags);
        const auto stream = Frames({9, 9, 9, 9});
        std::vector<uint8_t> out(2 * 256 * 4 + 8, 0xCD);
        Sideband sb{};
        void* p = Init(Base(), h, kStereo256x4);
        p = job_run(p, h, 0, stream.data(), stream.size(), out.data(), out.size(), &sb, sizeof(sb), nullptr);
        ASSERT_EQ(Start(p), 0);
        ASSERT_EQ(init_sb_.result.result, 0) << c.flags;
        ASSERT_EQ(sb.result.result, 0) << c.flags;
        // Format 0 is 16-bit integers, 1 is 32-bit integers and 2 is floats.
        const int format = static_cast<int>((c.flags >> 7) & 7);
        for (int ch = 0; ch < 2; ++ch) {
            for (int s : {0, 1, 255}) {
                // Sample 0 of channel 1 is at index 256 in the planar layout and at index 1 in the
                // interleaved one.
                const size_t index = c.planar ? static_cast<size_t>(ch * 256 + s) : static_cast<size_t>(s * 2 + ch);
                const int16_t v = Sample(9, ch, s);
                if (format == 0) {
                    int16_t got;
                    std::memcpy(&got, out.data() + index * 2, 2);
                    EXPECT_EQ(got, v) << c.flags;
                } else if (format == 1) {
                    int32_t got;
                    std::memcpy(&got, out.data() + index * 4, 4);
                    // The 16-bit value moves to the upper half of the 32-bit one: 9000 becomes
                    // 589824000.
                    EXPECT_EQ(got, v * 65536) << c.flags;
                } else {
                    float got;
                    std::memcpy(&got, out.data() + index * 4, 4);
                    EXPECT_EQ(got, static_cast<float>(v) / 32768.0f) << c.flags;
                    EXPECT_LE(std::abs(got), 1.0f);
                }
            }
        }
        // The first byte after one frame of 512 values must be untouched. In the 16-bit formats
        // the buffer has room for a second frame, so this also shows that a job without the
        // multiple-frames flag decodes just one.
        EXPECT_EQ(out[static_cast<size_t>(512 * c.bytes)], 0xCD) << c.flags;
        EXPECT_EQ(ajm_instance_destroy(ctx, h), 0);
    }
}

TEST_F(Ajm, DecodeProblemsAreReportedInTheSidebandAndTheBatchGoesOn) {
    const uint32_t h = NewInstance();
    const uint32_t wide = NewInstance();
    const uint32_t single = NewInstance();
    const auto bad = Frames({0xEE, 1, 1, 1});
    std::vector<int16_t> out(8 * 512);
    Sideband uninit{}, unknown{}, context{}, failed{}, too_wide{}, after{};
    // Filled with a pattern so that the comparison with zeros proves that the context-wide job
    // wrote its whole sideband.
    std::memset(&context, 0x55, sizeof(context));
    // This job comes before the Init of the same instance in the batch, so it finds the decoder
    // uninitialised.
    void* p = job_run(Base(), h, 0, bad.data(), bad.size(), out.data(), out.size() * 2, &uninit, sizeof(uninit), nullptr);
    p = job_run(p, 0x4999, 0, bad.data(), bad.size(), out.data(), out.size() * 2, &unknown, sizeof(unknown), nullptr);
    p = job_control(p, kAjmContextInstance, 0, nullptr, 0, &context, sizeof(context), nullptr);
    p = Init(p, h, kStereo256x4);
    p = job_run(p, h, kAjmFlagMultipleFrames, bad.data(), bad.size(), out.data(), out.size() * 2, &failed,
                sizeof(failed), nullptr);
    p = Init(p, wide, {0xFE, 8, 8, 1}); // 8 channels of 512 samples: more than a frame may hold
    p = job_run(p, wide, 0, bad.data() + 8, 8, out.data(), out.size() * 2, &too_wide, sizeof(too_wide), nullptr);
    p = Init(p, single, {0xFE, 2, 4, 1});
    p = job_run(p, single, 0, bad.data() + 8, 8, out.data(), out.size() * 2, &after, sizeof(after), nullptr);
    // The start and the wait both succeed: a job's failure is reported in its own sideband, and
    // the jobs after it still run.
    ASSERT_EQ(Start(p), 0);
    EXPECT_EQ(static_cast<uint32_t>(uninit.result.result), kAjmResultNotInitialized);
    EXPECT_EQ(static_cast<uint32_t>(unknown.result.result), kAjmResultInvalidInstance);
    const Sideband zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof(zero)), 0);
    EXPECT_EQ(static_cast<uint32_t>(failed.result.result), kAjmResultCodecError);
    // The decoder's own return code, 55 from FakeDecode, is passed on unchanged.
    EXPECT_EQ(failed.result.internal_result, 55);
    AjmSidebandFrames frames;
    std::memcpy(&frames, failed.rest, 8);
    EXPECT_EQ(frames.frames, 1u); // the failed frame counts
    EXPECT_EQ(static_cast<uint32_t>(too_wide.result.result), kAjmResultCodecError);
    // No decoder code here: the frame was refused for its size, not by a failing decode call.
    EXPECT_EQ(too_wide.result.internal_result, 0);
    EXPECT_EQ(after.result.result, 0);
}

// Buffer records without an address are empty buffers: nothing is read from or written to them.
TEST_F(Ajm, JobsWithNullBuffersReadAndWriteNothing) {
    const uint32_t h = NewInstance();
    const auto stream = Frames({1, 2, 3, 4});
    std::vector<int16_t> out(2048, -1);
    Sideband no_input{}, no_output{};
    void* p = Init(Base(), h, kStereo256x4);
    // An initialisation whose 8 control bytes have no address must not undo the one before it,
    // since the last job still has to decode. Its sideband has a size but no address either.
    p = job_control(p, h, kAjmFlagInitialize, nullptr, 8, nullptr, 64, nullptr);
    p = job_run(p, h, kAjmFlagStream, nullptr, 4096, out.data(), out.size() * 2, &no_input, sizeof(no_input), nullptr);
    p = job_run(p, h, kAjmFlagStream, stream.data(), stream.size(), nullptr, 4096, &no_output, sizeof(no_output),
                nullptr);
    p = job_run(p, h, 0, stream.data(), stream.size(), out.data(), out.size() * 2, nullptr, 64, nullptr);
    ASSERT_EQ(Start(p), 0);
    // Having no input is not an error for a job without the multiple-frames flag; it just consumes
    // and writes nothing.
    EXPECT_EQ(no_input.result.result, 0);
    AjmSidebandStream s;
    std::memcpy(&s, no_input.rest, 16);
    EXPECT_EQ(s.input_consumed, 0);
    EXPECT_EQ(s.output_written, 0);
    // The claimed 4096 bytes of output have no address and count as no room at all.
    EXPECT_EQ(static_cast<uint32_t>(no_output.result.result), kAjmResultNotEnoughRoom);
    // The last job had no sideband to report in, but decoded its frame.
    EXPECT_EQ(out[0], Sample(1, 0, 0));
}

TEST_F(Ajm, BatchesAreCollectedOnceAndInlineOnlyBatchesRunNoJob) {
    testing::internal::CaptureStdout();
    // The counters are shared by the whole process and other tests also add to them, so the report
    // is read before and after and only the difference is checked.
    runtime_ajm_report();
    const std::string before = testing::internal::GetCapturedStdout();
    void* p = job_inline(Base(), "12345678", 8, nullptr);
    p = job_inline(p, "x", 1, nullptr);
    const auto size = static_cast<uint32_t>(static_cast<uint8_t*>(p) - Base());
    uint32_t id = 0;
    ASSERT_EQ(ajm_batch_start(ctx, Base(), size, 0, nullptr, &id), 0);
    EXPECT_GE(id, 1u);
    EXPECT_EQ(ajm_batch_cancel(ctx, id), 0);
    // Cancelling does not collect the batch; its id stays valid until this first wait, after which
    // both calls refuse it.
    EXPECT_EQ(ajm_batch_wait(ctx, id, 0, nullptr), 0);
    EXPECT_EQ(ajm_batch_wait(ctx, id, 0, nullptr), kAjmErrorInvalidBatch);
    EXPECT_EQ(ajm_batch_cancel(ctx, id), kAjmErrorInvalidBatch);
    EXPECT_EQ(ajm_batch_wait(ctx, 0, 0, nullptr), kAjmErrorInvalidBatch);
    EXPECT_EQ(ajm_batch_wait(ctx, 257, 0, nullptr), kAjmErrorInvalidBatch);
    EXPECT_EQ(ajm_batch_start(9, Base(), size, 0, nullptr, &id), kAjmErrorInvalidContext);
    testing::internal::CaptureStdout();
    runtime_ajm_report();
    const std::string after = testing::internal::GetCapturedStdout();
    size_t b0 = 0, j0 = 0, b1 = 0, j1 = 0, f = 0;
    // A result of 3 means that all three numbers were found, so a change in the report's wording
    // fails here and not in the comparisons below.
    ASSERT_EQ(std::sscanf(before.c_str(), "Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu", &b0, &j0, &f), 3)
        << before;
    ASSERT_EQ(std::sscanf(after.c_str(), "Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu", &b1, &j1, &f), 3)
        << after;
    EXPECT_EQ(b1, b0 + 1);
    // Inline records only carry data, so the batch counts but no job does.
    EXPECT_EQ(j1, j0);
}

// Batches of different contexts from different threads run one after the other, each whole.
TEST(AjmThreads, ConcurrentBatchesOfTwoContexts) {
    runtime_ajm_set_decoder(&kFake);
    // Each worker has its own context, instance, buffers and failure count, so the threads share
    // only what the decoder layer itself shares. The counts are read after the joins.
    auto worker = [](uint8_t marker, int* failures) {
        uint32_t ctx = 0, h = 0;
        ASSERT_EQ(ajm_initialize(0, &ctx), 0);
        ASSERT_EQ(ajm_module_register(ctx, 1, 0), 0);
        ASSERT_EQ(ajm_instance_create(ctx, 1, 1, &h), 0);
        std::vector<uint64_t> batch(256);
        // One channel, 64 samples and one frame per superframe, followed by the four zero bytes
        // Init would add. Each 8-byte frame is therefore a superframe of its own.
        const uint8_t config[8] = {0xFE, 1, 1, 1};
        const auto stream = Frames({marker, marker, marker, marker});
        for (int round = 0; round < 50; ++round) {
            std::vector<int16_t> out(4 * 64, -1);
            Sideband sb{}, init{};
            void* p = job_control(batch.data(), h, kAjmFlagInitialize, config, 8, &init, 8, nullptr);
            p = job_run(p, h, kAjmFlagMultipleFrames, stream.data(), stream.size(), out.data(), out.size() * 2, &sb,
                        sizeof(sb), nullptr);
            uint32_t id = 0;
            const auto size = static_cast<uint32_t>(static_cast<uint8_t*>(p) - reinterpret_cast<uint8_t*>(batch.data()));
            // The wait runs only if the start succeeded, and the output is read only after the
            // wait. Element 255 is sample 63 of the fourth frame, the last value written, so the
            // whole job must have run with this worker's marker.
            if (ajm_batch_start(ctx, batch.data(), size, 0, nullptr, &id) != 0 || ajm_batch_wait(ctx, id, 0, nullptr) != 0 ||
                out[255] != Sample(marker, 0, 63)) {
                ++*failures;
            }
        }
        EXPECT_EQ(ajm_finalize(ctx), 0);
    };
    int fa = 0, fb = 0;
    std::thread a(worker, 3, &fa);
    std::thread b(worker, 4, &fb);
    a.join();
    b.join();
    EXPECT_EQ(fa, 0);
    EXPECT_EQ(fb, 0);
    // Both workers have finalised their contexts by now, so their handles went back through the
    // fake before it is taken out.
    runtime_ajm_set_decoder(nullptr);
    EXPECT_EQ(live_handles.load(), 0);
}

} // namespace ajm_test
