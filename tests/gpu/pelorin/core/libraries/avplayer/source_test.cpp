// The player's parts below the exports: the custom input over the game's file callbacks, the
// console's NV12 copy, the audio hand-out of long frames and the host-thread wrapper.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/hle_thread.h"
#include "core/libraries/videodec/videodec_nv12.h"
#include "player_fixture.h"

namespace AvPlayerTest {
namespace {

// Each test drives the streamer through its two static callbacks, passing the streamer as the
// opaque pointer the way an AVIO context would. Reads land in a game file of 10000 bytes whose
// counters show which callbacks ran and with what arguments.
class FileStreamer : public ::testing::Test {
protected:
    void SetUp() override {
        path = MovieDir() + "/ten_thousand_" + std::to_string(getpid()) + ".bin";
        std::vector<char> bytes(10000);
        // The values wrap every 256 bytes, so the byte at offset n reads as n % 256 through a u8.
        // That lets a test tell from the data where a read began: offset 1000 gives 232.
        std::iota(bytes.begin(), bytes.end(), 0);
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        game_file_init(&file, nullptr);
        replacement = {&file, &game_open, &game_close, &game_read_offset, &game_size};
        streamer = std::make_unique<AvPlayerFileStreamer>(replacement);
        ASSERT_TRUE(streamer->Init(path));
    }
    void TearDown() override {
        // The streamer goes first because its destruction calls the close callback on the game
        // file, and only then is the file removed. After a test that has already reset it, this
        // does nothing.
        streamer.reset();
        std::filesystem::remove(path);
    }
    int Read(int size) {
        return AvPlayerFileStreamer::ReadPacket(streamer.get(), buffer, size);
    }
    s64 Seek(s64 offset, int whence) {
        return AvPlayerFileStreamer::Seek(streamer.get(), offset, whence);
    }

    std::string path;
    GameFile file;
    AvPlayerFileReplacement replacement{};
    std::unique_ptr<AvPlayerFileStreamer> streamer;
    // Read does not check its size against this buffer, so no test may ask for more than 4096
    // bytes.
    u8 buffer[4096];
};

TEST_F(FileStreamer, ReadsAreCutAtTheEndAndTheEndIsNotReadAgain) {
    ASSERT_EQ(Seek(8192, SEEK_SET), 8192);
    // Only 10000 - 8192 = 1808 bytes remain. The length recorded by the callback is also 1808, so
    // the request is cut before the game sees it.
    EXPECT_EQ(Read(4096), 1808);
    EXPECT_EQ(file.last_position, 8192u);
    EXPECT_EQ(file.last_length, 1808u);
    EXPECT_EQ(buffer[0], static_cast<u8>(8192 % 256));
    const int reads = file.reads;
    EXPECT_EQ(Read(4096), AVERROR_EOF);
    EXPECT_EQ(file.reads, reads) << "no read past the end";
}

TEST_F(FileStreamer, SeeksAreClampedToTheFile) {
    struct Case {
        s64 offset;
        int whence;
        s64 result;
    };
    // The cases share one streamer and their order matters: the SEEK_CUR case starts from the 50
    // left by the case before it, and 50 - 60 = -10 is clamped to 0. An unknown whence gives -1
    // instead of a clamped position.
    for (const Case& c : {Case{-100, SEEK_END, 9900}, Case{100, SEEK_END, 10000}, Case{-5, SEEK_SET, 0},
                          Case{20000, SEEK_SET, 10000}, Case{50, SEEK_SET, 50}, Case{-60, SEEK_CUR, 0},
                          Case{7, 7, -1}}) {
        EXPECT_EQ(Seek(c.offset, c.whence), c.result) << c.offset << " " << c.whence;
    }
    ASSERT_EQ(Seek(300, SEEK_SET), 300);
    EXPECT_EQ(Seek(0, AVSEEK_SIZE), 10000);
    EXPECT_EQ(Seek(0, SEEK_CUR), 300) << "a size query does not move";
}

TEST_F(FileStreamer, AZeroReadEndsTheStreamAndAFailedReadIsRetriedInPlace) {
    ASSERT_EQ(Seek(1000, SEEK_SET), 1000);
    file.failing_reads = 1;
    // A failed callback comes back as an error distinct from AVERROR_EOF and leaves the position
    // at 1000, so the next read can succeed there.
    EXPECT_EQ(Read(100), -5);
    EXPECT_EQ(Read(100), 100);
    EXPECT_EQ(file.last_position, 1000u) << "the same bytes again";
    EXPECT_EQ(buffer[0], static_cast<u8>(1000 % 256));
    // Offset 6000 is still inside the 10000-byte file, so the end reported below comes from the
    // callback's zero result and not from the size check.
    file.zero_read_from = 5000;
    ASSERT_EQ(Seek(6000, SEEK_SET), 6000);
    EXPECT_EQ(Read(100), AVERROR_EOF);
}

TEST_F(FileStreamer, CloseIsCalledOnceWhenTheStreamerGoes) {
    EXPECT_NE(streamer->GetContext(), nullptr);
    streamer.reset();
    EXPECT_EQ(file.closes, 1);
    GameFile missing;
    game_file_init(&missing, "/nonexistent/movie.mp4");
    AvPlayerFileReplacement callbacks{&missing, &game_open, &game_close, &game_read_offset, &game_size};
    auto failed = std::make_unique<AvPlayerFileStreamer>(callbacks);
    EXPECT_FALSE(failed->Init("movie.mp4"));
    failed.reset();
    EXPECT_EQ(missing.closes, 0) << "never opened";
}

/// An NV12 frame whose planes have `line_size` bytes per row, filled with a pattern.
struct Nv12Source {
    // Chroma has half as many rows as luma but the same bytes per row, since U and V are
    // interleaved. The frame only points into the two vectors, so this object must outlive every
    // use of the frame.
    Nv12Source(int width, int height, int line_size) : luma(size_t(line_size) * height), chroma(size_t(line_size) * height / 2) {
        for (size_t i = 0; i < luma.size(); ++i) {
            // The row number is added because 2048 * 7 is a multiple of 256: without it, all rows
            // of a 2048-byte line would look alike and a copy from the wrong row would pass.
            luma[i] = static_cast<u8>(i * 7 + i / line_size);
        }
        for (size_t i = 0; i < chroma.size(); ++i) {
            chroma[i] = static_cast<u8>(i * 3 + 11);
        }
        frame.width = width;
        frame.height = height;
        frame.format = 23; // AV_PIX_FMT_NV12
        frame.data[0] = luma.data();
        frame.data[1] = chroma.data();
        frame.linesize[0] = line_size;
        frame.linesize[1] = line_size;
    }
    std::vector<u8> luma, chroma;
    AVFrame frame{};
};

TEST(CopyNV12Data, RowsFollowTheSourceLineSizeAndPadToSixteenRows) {
    struct Case {
        int width, height, line_size;
    };
    // A width equal to the pitch with longer source rows must still be copied row by row.
    for (const Case& c : {Case{1920, 1080, 1920}, Case{1920, 1080, 2048}, Case{720, 480, 736}, Case{64, 20, 64}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " / " << c.line_size);
        Nv12Source source(c.width, c.height, c.line_size);
        const u32 pitch = Libraries::Videodec::Nv12Pitch(c.width);
        const u32 rows = Libraries::Videodec::Nv12Rows(c.height);
        // The 0xEE fill marks bytes the copy leaves untouched, which is how the check past the
        // width works.
        std::vector<u8> out(Libraries::Videodec::Nv12Size(c.width, c.height), 0xEE);
        Libraries::Videodec::CopyNV12Data(out.data(), out.size(), source.frame);
        for (u32 r = 0; r < rows; ++r) {
            // Rows below the picture repeat its last row. For a height of 20 padded to 32, rows 20
            // to 31 must equal row 19.
            const u8* expected = source.luma.data() + size_t(std::min<u32>(r, c.height - 1)) * c.line_size;
            ASSERT_EQ(std::memcmp(out.data() + size_t(r) * pitch, expected, c.width), 0) << "luma row " << r;
            if (pitch > u32(c.width)) {
                ASSERT_EQ(out[size_t(r) * pitch + c.width], 0xEE) << "past the width";
            }
        }
        for (u32 r = 0; r < rows / 2; ++r) {
            // The chroma plane starts after the padded luma rows, not after the picture height.
            // With height 20 it has 16 rows, of which 10 to 15 repeat row 9.
            const u8* expected = source.chroma.data() + size_t(std::min<u32>(r, c.height / 2 - 1)) * c.line_size;
            ASSERT_EQ(std::memcmp(out.data() + size_t(pitch) * rows + size_t(r) * pitch, expected, c.width), 0)
                << "chroma row " << r;
        }
    }
}

/// The source as the state sees it, without a state.
class Reports : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override {
        return AvPlayerAvSyncMode::None;
    }
    void OnWarning(u32) override {}
    void OnError() override {
        ++errors;
    }
    void OnEOF() override {
        ++eofs;
    }
    std::atomic<int> errors{0}, eofs{0};
};

using Source = PlayerTest;

// HE-AAC decodes 2048 samples per channel at once; one buffer holds 1024.
TEST_F(Source, AnAudioFrameLongerThanABufferIsHandedOutInPieces) {
    // Declared outside the block so that it outlives the source, which reports to it by reference.
    Reports reports;
    {
        AvPlayerSource source(reports);
        AvPlayerInitData data = Data();
        data.file_replacement = {};
        ASSERT_TRUE(source.Init(data, "/app0/" + std::filesystem::path(Movie("h264_aac.mp4")).filename().string()));
        ASSERT_TRUE(source.FindStreams());
        ASSERT_TRUE(source.EnableStream(1));
        ASSERT_TRUE(source.Start());
        AvPlayerFrameInfo info{};
        // Pulling audio until the source goes inactive drains the movie, so the pieces read later
        // can only come from the frame queued by hand.
        ASSERT_TRUE(Eventually([&] {
            source.GetAudioData(info);
            return !source.IsActive();
        }));
        EXPECT_EQ(reports.eofs, 1);

        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_S16;
        frame->nb_samples = 2048;
        frame->sample_rate = 48000;
        av_channel_layout_default(&frame->ch_layout, 2);
        frame->pts = 48000; // one second in the stream's 1/48000
        frame->best_effort_timestamp = 48000;
        // The format, sample count and channel layout must be set before this call, which sizes
        // the buffer from them.
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
        for (int i = 0; i < 2048 * 2; ++i) {
            // The 4096 values run from -3000 to 1095 without repeating, so a piece taken from the
            // wrong offset fails the comparison.
            samples[i] = static_cast<int16_t>(i - 3000);
        }
        ASSERT_TRUE(source.QueueAudioFrame(*frame, {}));

        for (int piece = 0; piece < 2; ++piece) {
            AvPlayerFrameInfo audio{};
            ASSERT_TRUE(source.GetAudioData(audio)) << "piece " << piece;
            EXPECT_EQ(audio.details.audio.size, 1024u * 2 * 2);
            // The second piece starts 1024 samples later: 1024 / 48000 s is 21.3 ms, cut to 21,
            // giving 1021.
            EXPECT_EQ(audio.timestamp, 1000u + piece * 21);
            EXPECT_EQ(std::memcmp(audio.p_data, samples + piece * 2048, 4096), 0);
        }
        av_frame_free(&frame);
        EXPECT_TRUE(source.Stop());
        // The source still exists here, so Stop itself must have returned every block to the
        // game's heap.
        EXPECT_EQ(game_heap_live(&heap), 0);
    }
    EXPECT_EQ(reports.errors, 0);
    EXPECT_EQ(heap.errors, 0);
}

TEST(HleThread, AThreadThatJoinsItselfDetaches) {
    Libraries::Kernel::Thread thread;
    std::atomic<bool> joined{false};
    thread.Run([&](std::stop_token) {
        // Joining from inside the thread must return instead of waiting for itself, otherwise the
        // flag below is never set.
        thread.Join();
        joined = true;
    });
    ASSERT_TRUE(Eventually([&] { return joined.load(); }));
    EXPECT_FALSE(thread.Joinable());
}

TEST(HleThread, RunReplacesAThreadByStoppingAndJoiningIt) {
    Libraries::Kernel::Thread thread;
    std::atomic<int> stopped{0};
    auto work = [&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ++stopped;
    };
    thread.Run(work);
    thread.Run(work);
    // Checked without waiting: the count is already 1 only if the second Run joined the first
    // thread before returning.
    EXPECT_EQ(stopped, 1);
    // The loop ends only on a stop request, so Join without this would never return.
    thread.RequestStop();
    thread.Join();
    EXPECT_EQ(stopped, 2);
}

} // namespace
} // namespace AvPlayerTest
