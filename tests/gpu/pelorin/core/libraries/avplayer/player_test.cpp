// The video player driven through its exports as the game drives it, checked against what ffmpeg
// and ffprobe make of the same movies.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "core/libraries/videodec/videodec_nv12.h"
#include "player_fixture.h"
#include "runtime_thread.h"
#include "shim/core/memory.h"

namespace AvPlayerTest {
namespace {

// The bytes are copied out at hand-out time because the player reuses its few picture buffers: 25
// frames pass through 4 of them.
struct TakenVideo {
    AvPlayerFrameInfoEx info;
    std::vector<u8> bytes;
};

struct Playthrough {
    std::vector<TakenVideo> video;
    std::vector<int16_t> audio;
    std::vector<AvPlayerFrameInfo> audio_infos;
};

class Player : public PlayerTest {
protected:
    /// A player through the game's callbacks that hands out every picture at once.
    void StartUnpaced(const std::string& name) {
        // The sync mode is changed before the start, so no picture is held back for the clock at
        // any point.
        Init(Data());
        OpenReady(name);
        ASSERT_EQ(SetSyncMode(AvPlayerAvSyncMode::None), 0);
        EnableAllAndStart();
    }

    /// Takes every frame until the player is no longer active; fails if StateStop arrives while
    /// frames are still to be taken.
    Playthrough PlayToEnd() {
        Playthrough taken;
        // Each poll takes at most one picture and one block of sound, so neither stream starves
        // the other while the player runs. The poll ends when the player turns inactive, or fails
        // after 60 s.
        EXPECT_TRUE(Eventually([&] {
            AvPlayerFrameInfoEx video{};
            if (VideoEx(video)) {
                const auto* data = static_cast<const u8*>(video.p_data);
                // Pitch and height are those of the padded picture, so the padding is copied too:
                // 768 * 480 * 3 / 2 = 552960 bytes for the 720x480 movie.
                const u64 size = u64{video.details.video.pitch} * video.details.video.height * 3 / 2;
                taken.video.push_back({video, std::vector<u8>(data, data + size)});
            }
            AvPlayerFrameInfo audio{};
            if (Audio(audio)) {
                const auto* samples = reinterpret_cast<const int16_t*>(audio.p_data);
                // The size is in bytes and a sample takes two, so half of it is the number of
                // interleaved samples over all channels.
                taken.audio.insert(taken.audio.end(), samples, samples + audio.details.audio.size / 2);
                taken.audio_infos.push_back(audio);
            }
            const bool active = IsActive();
            EXPECT_TRUE(!active || game_events_count(&events, EvStop) == 0) << "StateStop before the last frame";
            return !active;
        }, std::chrono::seconds(60)));
        return taken;
    }

    // Valid only once the player is stopped or closed. The error count is checked separately
    // because a bad free also raises the free counters and could hide a leak behind equal totals.
    void ExpectBalancedHeap() {
        EXPECT_EQ(game_heap_live(&heap), 0);
        EXPECT_EQ(heap.errors, 0);
        EXPECT_EQ(heap.allocs, heap.frees);
        EXPECT_EQ(heap.texture_allocs, heap.texture_frees);
    }
};

/// Every picture equals ffmpeg's NV12 decode row for row, in the console's layout: rows of the
/// pitch, padding rows repeating the last row.
void ExpectFramesEqualFfmpeg(const std::string& movie, const std::vector<TakenVideo>& frames, u32 width,
                             u32 height) {
    const std::vector<uint8_t> reference = ReferenceNv12(movie);
    // The reference has no padding: a 720x480 frame is 518400 bytes, against 552960 in the
    // console's layout.
    const u64 frame_size = u64{width} * height * 3 / 2;
    ASSERT_EQ(frames.size(), reference.size() / frame_size) << "frame count";
    const u32 pitch = Libraries::Videodec::Nv12Pitch(width);
    const u32 rows = Libraries::Videodec::Nv12Rows(height);
    for (size_t k = 0; k < frames.size(); ++k) {
        const u8* ref = reference.data() + k * frame_size;
        const u8* got = frames[k].bytes.data();
        for (u32 r = 0; r < rows; ++r) {
            // Rows past the picture compare with its last row: at height 1080 the layout has 1088
            // rows, and rows 1080 to 1087 must equal row 1079. Only the picture's width is
            // compared, not the extra bytes up to the pitch.
            const u32 source_row = std::min(r, height - 1);
            ASSERT_EQ(std::memcmp(got + u64{r} * pitch, ref + u64{source_row} * width, width), 0)
                << "frame " << k << " luma row " << r;
        }
        // Chroma begins after the padded luma rows in the player's copy, but straight after the
        // real rows in the reference: at 1080p that is byte 2088960 against byte 2073600.
        const u8* got_uv = got + u64{pitch} * rows;
        const u8* ref_uv = ref + u64{width} * height;
        for (u32 r = 0; r < rows / 2; ++r) {
            // At 1080p there are 544 chroma rows to check against 540 real ones, so the last four
            // repeat row 539.
            const u32 source_row = std::min(r, height / 2 - 1);
            ASSERT_EQ(std::memcmp(got_uv + u64{r} * pitch, ref_uv + u64{source_row} * width, width), 0)
                << "frame " << k << " chroma row " << r;
        }
    }
}

TEST_F(Player, H264AndAacPlayThroughTheGamesAllocatorsAndFileCallbacks) {
    const std::string movie = Movie("h264_aac.mp4");
    Init(Data());
    OpenReady("h264_aac.mp4");
    ASSERT_EQ(StreamCount(), 2);
    ASSERT_EQ(SetSyncMode(AvPlayerAvSyncMode::None), 0);
    EnableAllAndStart();
    // The buffers already exist when the start call returns, so both counts can be read without
    // waiting.
    EXPECT_EQ(heap.texture_allocs, 4) << "one picture buffer per output framebuffer";
    EXPECT_EQ(heap.allocs, 8) << "two audio buffers per output framebuffer";
    const Playthrough taken = PlayToEnd();

    // 720 wide: pitch 768, rows copied one by one, the pitch's extra bytes counted as right crop.
    ASSERT_FALSE(taken.video.empty());
    const AvPlayerVideoEx& first = taken.video.front().info.details.video;
    EXPECT_EQ(first.pitch, 768u);
    EXPECT_EQ(first.width, 720u);
    EXPECT_EQ(first.height, 480u);
    // The crop is the pitch less the picture's width, 768 - 720 = 48.
    EXPECT_EQ(first.crop_right_offset, 48u);
    EXPECT_EQ(first.crop_bottom_offset, 0u);
    EXPECT_EQ(first.luma_bit_depth, 8);
    ExpectFramesEqualFfmpeg(movie, taken.video, 720, 480);

    std::vector<u64> stamps;
    for (const TakenVideo& frame : taken.video) {
        stamps.push_back(frame.info.timestamp);
    }
    EXPECT_EQ(stamps, ReferenceVideoTimestamps(movie));

    const std::vector<int16_t> reference = ReferenceS16(movie);
    ASSERT_EQ(taken.audio.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        // One step of difference is allowed because AAC decodes to floating point and the two
        // conversions to 16 bits may round differently.
        ASSERT_LE(std::abs(taken.audio[i] - reference[i]), 1) << "sample " << i;
    }
    EXPECT_EQ(taken.audio_infos.front().details.audio.channel_count, 2);
    EXPECT_EQ(taken.audio_infos.front().details.audio.sample_rate, 48000u);

    // Exactly one StateStop once the last frame was taken; it comes after StateReady and StatePlay.
    ASSERT_TRUE(Eventually([&] { return game_events_count(&events, EvStop) == 1; }));
    // Gives a wrong second StateStop time to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(game_events_count(&events, EvStop), 1);
    EXPECT_EQ(events.ids[0], EvReady);
    EXPECT_EQ(events.ids[1], EvPlay);
    EXPECT_EQ(events.ids[events.count - 1], EvStop);
    EXPECT_FALSE(IsActive());
    EXPECT_EQ(CurrentTime(), 1000u) << "the movie's length once everything was taken";

    // Stopping must already return every buffer; the check after Close shows that closing neither
    // leaks nor frees one twice.
    EXPECT_EQ(Call(NidStop), 0);
    ExpectBalancedHeap();
    Close();
    ExpectBalancedHeap();
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(file.closes, 1);
}

// The GPU side protects guest pages it tracks; a decoder thread must never fault on one, so the
// player writes pictures and sound through the backing. A direct store here would end the test.
TEST_F(Player, PicturesAndSoundReachPagesTheGpuSideProtectedThroughTheBacking) {
    StartUnpaced("h264_aac.mp4");
    Core::AddressSpace& space = Core::MemoryManager::Instance()->impl;
    // Protected only after the start, when the buffers have been handed out. Read access stays,
    // since PlayToEnd copies the frames directly from these pages.
    ASSERT_TRUE(space.Protect(HeapBase, HeapSize, Core::MemoryPermission::Read));
    const Playthrough taken = PlayToEnd();
    // The mapping is shared by the whole suite, so write access has to be restored for the tests
    // that follow.
    EXPECT_TRUE(space.Protect(HeapBase, HeapSize, Core::MemoryPermission::ReadWrite));
    EXPECT_EQ(taken.video.size(), 25u);
    EXPECT_FALSE(taken.audio.empty());
}

// Static pools for a game whose allocator serves the player from its own image: one inside a
// writable segment the loader registered, one the memory manager never heard of.
alignas(65536) u8 pool_in_bss[16 << 20];
// Deliberately never registered, and expected to stay all zero. The 64 KiB alignment matters
// because the game heap aligns offsets, not addresses.
alignas(65536) u8 pool_elsewhere[16 << 20];

TEST_F(Player, PicturesAndSoundReachAPoolInTheGamesBssAsTheyReachFlexibleMemory) {
    const std::string movie = Movie("h264_aac.mp4");
    // What the loader does for each writable segment of the game's modules.
    static const bool registered = [] {
        runtime_memory_register_module(reinterpret_cast<u64>(pool_in_bss), sizeof(pool_in_bss), 3);
        return true;
    }();
    (void)registered;
    // Moves the allocator to the static pool after SetUp pointed it at guest memory, and before a
    // player exists that could hold a block from the old range.
    game_heap_init(&heap, pool_in_bss, sizeof(pool_in_bss));
    StartUnpaced("h264_aac.mp4");
    const Playthrough taken = PlayToEnd();
    for (const TakenVideo& frame : taken.video) {
        const auto at = reinterpret_cast<const u8*>(frame.info.p_data);
        // Shows that the frames really came from the pool, so the comparisons below cannot pass on
        // flexible memory.
        ASSERT_TRUE(at >= pool_in_bss && at < pool_in_bss + sizeof(pool_in_bss));
    }
    ExpectFramesEqualFfmpeg(movie, taken.video, 720, 480);
    const std::vector<int16_t> reference = ReferenceS16(movie);
    ASSERT_EQ(taken.audio.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        ASSERT_LE(std::abs(taken.audio[i] - reference[i]), 1) << "sample " << i;
    }
    EXPECT_EQ(game_events_count(&events, EvStop), 1);
    EXPECT_EQ(Call(NidStop), 0);
    ExpectBalancedHeap();
}

TEST_F(Player, BuffersOutsideTheGamesMemoryGetNoPictureAndNoSound) {
    // The allocator still succeeds here, so it is the player that has to notice that the memory is
    // not the game's. It must turn inactive without StateStop, or PlayToEnd would run into its
    // time limit.
    game_heap_init(&heap, pool_elsewhere, sizeof(pool_elsewhere));
    StartUnpaced("h264_aac.mp4");
    const Playthrough taken = PlayToEnd();
    EXPECT_TRUE(taken.video.empty());
    EXPECT_TRUE(taken.audio.empty());
    EXPECT_EQ(std::count(pool_elsewhere, pool_elsewhere + sizeof(pool_elsewhere), 0), sizeof(pool_elsewhere))
        << "nothing was written there";
    EXPECT_EQ(game_events_count(&events, EvStop), 0) << "the movie did not play to its end";
}

TEST_F(Player, HevcPlaysThroughAndItsFramesEqualFfmpegs) {
    const std::string movie = Movie("hevc.mp4");
    StartUnpaced("hevc.mp4");
    const Playthrough taken = PlayToEnd();
    // 0.4 s at 25 fps. A width of 320 needs no padding, so the pitch equals the width, unlike the
    // 720 wide movie.
    ASSERT_EQ(taken.video.size(), 10u);
    EXPECT_EQ(taken.video.front().info.details.video.pitch, 320u);
    ExpectFramesEqualFfmpeg(movie, taken.video, 320, 240);
    ASSERT_TRUE(Eventually([&] { return game_events_count(&events, EvStop) == 1; }));
    Close();
    ExpectBalancedHeap();
}

TEST_F(Player, A1080pPictureRepeatsItsLastRowDownToTheSixteenRowBoundary) {
    const std::string movie = Movie("h264_1080.mp4");
    StartUnpaced("h264_1080.mp4");
    const Playthrough taken = PlayToEnd();
    ASSERT_FALSE(taken.video.empty());
    const AvPlayerVideoEx& video = taken.video.front().info.details.video;
    EXPECT_EQ(video.pitch, 1920u);
    EXPECT_EQ(video.height, 1088u);
    // 1080 rows are padded to the next multiple of 16, which is 1088, and the 8 added rows are
    // reported as bottom crop.
    EXPECT_EQ(video.crop_bottom_offset, 8u);
    EXPECT_EQ(video.crop_right_offset, 0u);
    ExpectFramesEqualFfmpeg(movie, taken.video, 1920, 1080);
}

TEST_F(Player, DefaultSyncHoldsVideoUntilTheAudioClockReachesIt) {
    Init(Data());
    OpenReady("h264_aac.mp4");
    EnableAllAndStart();
    AvPlayerFrameInfoEx video{};
    ASSERT_TRUE(Eventually([&] { return VideoEx(video); }));
    EXPECT_EQ(video.timestamp, 0u);
    // No audio taken: the clock stands at 0, so the frame at 40 ms stays queued.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds{300};
    // 300 ms is far beyond the 40 ms at which the second picture is due, so a clock that followed
    // wall time would release it here.
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(VideoEx(video));
    }
    // Taking audio moves the clock; no picture comes out before it is due.
    int pictures = 0;
    ASSERT_TRUE(Eventually([&] {
        AvPlayerFrameInfo audio{};
        // The samples are not looked at; taking them is what moves the clock on.
        Audio(audio);
        if (VideoEx(video)) {
            // The clock is read after the hand-out and can only have moved forward since, so a
            // picture that was due cannot fail this check.
            EXPECT_LE(video.timestamp, CurrentTime());
            ++pictures;
        }
        return pictures >= 5;
    }));
}

TEST_F(Player, NoSyncHandsOutAPictureOnEveryCall) {
    StartUnpaced("h264_aac.mp4");
    std::vector<u64> stamps;
    ASSERT_TRUE(Eventually([&] {
        AvPlayerFrameInfo video{};
        if (Video(video)) {
            stamps.push_back(video.timestamp);
        }
        return stamps.size() >= 3;
    }));
    // The third picture is due around 80 ms, yet no sound was taken, so its stamp must lie ahead
    // of the clock.
    EXPECT_GT(stamps.back(), CurrentTime()) << "handed out ahead of a clock that no audio moved";
}

TEST_F(Player, PausedHandOutsReturnFalseAndResumeGoesOn) {
    StartUnpaced("h264_aac.mp4");
    AvPlayerFrameInfo frame{};
    ASSERT_TRUE(Eventually([&] { return Video(frame); }));
    ASSERT_EQ(Call(NidPause), 0);
    EXPECT_TRUE(Eventually([&] { return game_events_count(&events, EvPause) == 1; }));
    // Asks for about 100 ms, long enough for a player that ignored the pause to hand something
    // out.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(Video(frame));
        EXPECT_FALSE(Audio(frame));
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    ASSERT_EQ(Call(NidResume), 0);
    EXPECT_EQ(Call(NidResume), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "not paused any more";
    EXPECT_TRUE(Eventually([&] { return Video(frame); }));
}

std::atomic<bool> reads_held{false};
// Parks whichever player thread is reading until the flag falls, which imitates a file that has
// stopped answering.
void HoldReads() {
    while (reads_held) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

TEST_F(Player, APauseTakenWhileBufferingResumesBufferingAndThenPlay) {
    Init(Data());
    OpenReady("h264_aac.mp4");
    ASSERT_EQ(SetSyncMode(AvPlayerAvSyncMode::None), 0);
    // The file stops answering from the start: the player runs dry once it has handed out what
    // was read while opening.
    reads_held = true;
    // Installed after OpenReady, because opening the movie needs reads that return.
    file.on_read = &HoldReads;
    // A scope guard rather than an owner: its deleter only lowers the flag. If an ASSERT leaves
    // the test early, it runs before TearDown, so no reader is still parked when the player is
    // closed.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> release(&reads_held,
                                                                                 [](auto* held) { *held = false; });
    EnableAllAndStart();
    AvPlayerFrameInfo frame{};
    // Drains both streams, since the buffering event comes only when the queued data has run out.
    ASSERT_TRUE(Eventually([&] {
        Video(frame);
        Audio(frame);
        return game_events_count(&events, EvBuffering) >= 1;
    }));
    ASSERT_EQ(Call(NidPause), 0);
    ASSERT_EQ(Call(NidResume), 0);
    EXPECT_EQ(Call(NidResume), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "not paused any more";
    // Reads are still held, so the resume above must have gone back to buffering, and this pause
    // starts from there.
    EXPECT_EQ(Call(NidPause), 0) << "paused again from buffering";
    EXPECT_EQ(Call(NidResume), 0);
    reads_held = false;
    EXPECT_TRUE(Eventually([&] { return Video(frame); }));
    // The first StatePlay belongs to the start, the second to the end of buffering.
    EXPECT_TRUE(Eventually([&] { return game_events_count(&events, EvPlay) >= 2; })) << "back to play";
}

TEST_F(Player, WithoutAudioTheClockCountsFromStartLeavesOutPausesAndStopsAtTheDuration) {
    Init(Data());
    OpenReady("hevc.mp4");
    AvPlayerStreamInfo info{};
    ASSERT_EQ(StreamInfo(0, info), 0);
    ASSERT_EQ(info.duration, 400u);
    EnableAllAndStart();
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    // The wall clock is read before the first player time and again after the second, so it covers
    // at least the interval the player measured.
    const auto wall0 = std::chrono::steady_clock::now();
    const u64 t0 = CurrentTime();
    ASSERT_EQ(Call(NidPause), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    ASSERT_EQ(Call(NidResume), 0);
    const u64 t1 = CurrentTime();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall0);
    EXPECT_GE(t1, t0);
    // If the wall clock shows 305 ms, the player may have advanced by at most 7 ms; the 2 ms allow
    // for truncation to whole milliseconds. The sleep guarantees at least 300, so the unsigned
    // value cannot wrap.
    EXPECT_LE(t1 - t0, static_cast<u64>(wall.count()) - 300 + 2) << "the paused 300 ms are not counted";
    EXPECT_TRUE(Eventually([&] { return CurrentTime() == 400; }));
    // Waits beyond the end to show that the clock stays at the duration instead of running on.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(CurrentTime(), 400u);
}

TEST_F(Player, LoopingWarnsAndGoesOnWithoutStateStop) {
    Init(Data());
    OpenReady("hevc.mp4");
    ASSERT_EQ(SetLooping(true), 0);
    ASSERT_EQ(SetSyncMode(AvPlayerAvSyncMode::None), 0);
    EnableAllAndStart();
    int pictures = 0;
    ASSERT_TRUE(Eventually([&] {
        AvPlayerFrameInfo video{};
        pictures += Video(video);
        // The movie has 10 pictures, so more than 15 can come only from a second pass.
        return pictures > 15 && game_events_count(&events, EvWarning) >= 1;
    }));
    // The player is still looping and may be adding events, so the table is read under its lock.
    pthread_mutex_lock(&events.lock);
    for (int i = 0; i < events.count; ++i) {
        if (events.ids[i] == EvWarning) {
            EXPECT_EQ(events.warnings[i], 0x806A00A1u);
        }
    }
    pthread_mutex_unlock(&events.lock);
    EXPECT_EQ(game_events_count(&events, EvStop), 0);
    EXPECT_TRUE(IsActive());
}

TEST_F(Player, StopThenStartDecodesFromTheFirstFrameAgain) {
    StartUnpaced("h264_aac.mp4");
    std::vector<u8> first;
    AvPlayerFrameInfoEx video{};
    ASSERT_TRUE(Eventually([&] { return VideoEx(video); }));
    // Keeps the luma plane of the first picture, 768 * 480 = 368640 bytes, before later pictures
    // reuse the buffer.
    first.assign(static_cast<u8*>(video.p_data), static_cast<u8*>(video.p_data) + 768 * 480);
    for (int taken = 0; taken < 5;) {
        ASSERT_TRUE(Eventually([&] { return VideoEx(video); }));
        ++taken;
    }
    // Makes sure playback had moved past the first frame; otherwise the zero stamp after the
    // restart would prove nothing.
    EXPECT_GT(video.timestamp, 0u);
    ASSERT_EQ(Call(NidStop), 0);
    EXPECT_EQ(Call(NidStop), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "already stopped";
    // Stopping returns all buffers, so the start below has to allocate and fill them again.
    EXPECT_EQ(game_heap_live(&heap), 0);
    ASSERT_EQ(Call(NidStart), 0);
    ASSERT_TRUE(Eventually([&] { return VideoEx(video); }));
    EXPECT_EQ(video.timestamp, 0u);
    EXPECT_EQ(std::memcmp(video.p_data, first.data(), first.size()), 0);
}

TEST_F(Player, StartWhilePlayingRestartsWithoutBlockingACallbackThatCallsBack) {
    Init(Data());
    // Set before the source is added, so every event from StateReady on calls back into the
    // player. An event delivered under a lock that the active query also needs would hang the
    // test.
    events.is_active = Export<bool(void*)>(NidIsActive);
    events.handle = handle;
    OpenReady("h264_aac.mp4");
    EnableAllAndStart();
    // Checked without waiting: the event must have been delivered by the time the start call
    // returns.
    ASSERT_EQ(game_events_count(&events, EvPlay), 1);
    ASSERT_EQ(Call(NidStart), 0);
    EXPECT_EQ(game_events_count(&events, EvStop), 1);
    EXPECT_EQ(game_events_count(&events, EvPlay), 2);
    // Ready, play, stop and play again make at least four events that called back.
    EXPECT_GE(events.reentered, 4);
    AvPlayerFrameInfo video{};
    EXPECT_TRUE(Eventually([&] { return Video(video); }));
}

TEST_F(Player, AutomaticStartPicksTheDefaultLanguageElseTheFirstTrack) {
    struct Case {
        const char* language;
        u32 sample_rate;
        u16 channels;
    };
    // "fra" selects the second track; with no language, or with "deu" that no track carries, the
    // first track is expected. The tracks differ in rate and channels, so the audio format tells
    // which one was chosen.
    for (const Case& c : {Case{"fra", 48000, 2}, Case{nullptr, 44100, 1}, Case{"deu", 44100, 1}}) {
        SCOPED_TRACE(c.language ? c.language : "none");
        // Each round makes its own player, so the heap starts empty again; the previous one was
        // closed at the end of its round.
        game_heap_init(&heap, reinterpret_cast<void*>(HeapBase), HeapSize);
        // Without an event callback the player starts by itself, so no stream is enabled and
        // NidStart is not called.
        AvPlayerInitData data = Data(true, false);
        data.default_language = c.language;
        Init(data);
        ASSERT_EQ(AddSource(Movie("languages.mp4")), 0);
        AvPlayerFrameInfo audio{};
        ASSERT_TRUE(Eventually([&] { return Audio(audio); }));
        EXPECT_EQ(audio.details.audio.sample_rate, c.sample_rate);
        EXPECT_EQ(audio.details.audio.channel_count, c.channels);
        Close();
    }
}

TEST_F(Player, AMovieWithOnlyMpeg4Part2VideoEndsInErrorWithNotSupported) {
    Init(Data());
    // Adding the source succeeds because the streams are examined later; the refusal arrives as a
    // warning event.
    ASSERT_EQ(AddSource(Movie("mpeg4.mp4")), 0);
    ASSERT_TRUE(Eventually([&] { return game_events_count(&events, EvWarning) == 1; }));
    EXPECT_EQ(events.warnings[0], 0x806A0004u);
    EXPECT_EQ(game_events_count(&events, EvReady), 0);
    EXPECT_FALSE(IsActive());
    EXPECT_EQ(Call(NidStart), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
}

TEST_F(Player, TheHostFileSystemServesAGameWithoutAllFourFileCallbacks) {
    AvPlayerInitData data = Data(false, false);
    // Only open and read are given while close and size stay null. The counters at the end show
    // that an incomplete set is not used even in part.
    data.file_replacement.object_ptr = &file;
    data.file_replacement.open = &game_open;
    data.file_replacement.read_offset = &game_read_offset;
    // Called only to have the file made; the player opens it under /app0, which the suite maps to
    // the movie folder.
    Movie("h264_aac.mp4");
    Init(data);
    ASSERT_EQ(AddSource("/app0/h264_aac.mp4"), 0);
    AvPlayerFrameInfo audio{};
    EXPECT_TRUE(Eventually([&] { return Audio(audio); })) << "started by itself";
    EXPECT_EQ(file.opens, 0);
    EXPECT_EQ(file.reads, 0);
}

// A concat script or playlist saved as ".mp4" must not make the player open the files it names.
TEST_F(Player, APlaylistNamedMp4IsRefusedAndTheMovieItNamesIsNeverOpened) {
    // Files of this process only, so the watch sees no other test's opens.
    const std::string tag = std::to_string(getpid());
    const std::string named = MovieDir() + "/named_" + tag + ".mp4";
    const std::string playlist = MovieDir() + "/playlist_" + tag + ".mp4";
    std::filesystem::copy_file(Movie("h264_aac.mp4"), named, std::filesystem::copy_options::overwrite_existing);
    {
        std::ofstream script(playlist);
        script << "ffconcat version 1.0\nfile named_" << tag << ".mp4\n";
    }
    // Non-blocking, so the read at the end returns at once when nothing was recorded.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Added after the copy was made, so the test's own opening of the file is not recorded.
    ASSERT_GE(inotify_add_watch(watch, named.c_str(), IN_OPEN), 0);

    // The playlist is tried on both routes: first through the host file system, then through the
    // game's file callbacks.
    Init(Data(false, true));
    EXPECT_EQ(AddSource("/app0/playlist_" + tag + ".mp4"), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
    Close();
    Init(Data(true, true));
    EXPECT_EQ(AddSource(playlist), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
    Close();
    // Only the second attempt went through the callbacks, so one open and one close are expected.
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(file.closes, 1) << "closed once, after the input was freed";

    char buffer[4096];
    // With no event queued the read fails with -1; any byte count would mean that the named movie
    // had been opened.
    EXPECT_LT(read(watch, buffer, sizeof(buffer)), 0) << "the named movie was opened";
    close(watch);
    std::filesystem::remove(named);
    std::filesystem::remove(playlist);
}

TEST_F(Player, HandOutsRacingStopAndStartNeverShareABuffer) {
    StartUnpaced("h264_aac.mp4");
    std::atomic<bool> done{false};
    // Keeps taking frames while the main thread stops and restarts the player. Nothing in the loop
    // below can leave the test early, so the thread is always joined, and it is joined before
    // Close so that it cannot use a closed handle.
    std::thread game([&] {
        while (!done) {
            AvPlayerFrameInfo frame{};
            Video(frame);
            Audio(frame);
        }
    });
    for (int round = 0; round < 15; ++round) {
        // Waits of 0 to 3 ms shift the point of playback at which each stop lands.
        std::this_thread::sleep_for(std::chrono::milliseconds{round % 4});
        EXPECT_EQ(Call(NidStop), 0);
        EXPECT_EQ(Call(NidStart), 0);
    }
    done = true;
    game.join();
    Close();
    ExpectBalancedHeap();
}

std::mutex reader_mutex;
std::set<std::string> readers; // "guest name / host name" of each thread that read

void NoteReader() {
    // A thread not attached before would be attached here as "host".
    const std::string guest = runtime_thread_current()->name;
    std::scoped_lock lock{reader_mutex};
    // Pairs the guest thread's name with the host's; the set keeps one entry per pair however
    // often that thread reads.
    readers.insert(guest + " / " + Common::GetCurrentThreadName());
}

TEST_F(Player, TheGamesCallbacksRunOnAttachedThreadsThatKeepTheirFullNames) {
    file.on_read = &NoteReader;
    Init(Data());
    std::thread game([&] {
        // Attached under its own name, so reads the player makes on the caller's thread appear as
        // "game" and not as one of the player's threads.
        runtime_thread_attach_host("game");
        OpenReady("h264_aac.mp4");
        EnableAllAndStart();
    });
    game.join();
    AvPlayerFrameInfo frame{};
    ASSERT_TRUE(Eventually([&] { return Video(frame); }));
    // The player is still running and NoteReader may be inserting, so the set is examined under
    // its lock.
    std::scoped_lock lock{reader_mutex};
    // Linux limits a thread's name to 15 characters and this one has 20, so the match requires the
    // full name to be kept elsewhere.
    EXPECT_TRUE(readers.count("kq:hle / Pelorin:AvController")) << "streams found";
    EXPECT_TRUE(readers.count("kq:hle / Pelorin:AvDemuxer")) << "packets read";
    for (const std::string& reader : readers) {
        // rfind with position 0 tests for a prefix: every reader must be one of the player's
        // attached threads or the game's own.
        EXPECT_TRUE(reader.rfind("kq:hle / ", 0) == 0 || reader.rfind("game / ", 0) == 0) << reader;
    }
}

TEST_F(Player, EntryPointsAnswerTheConsolesCodes) {
    // This export returns 64 bits, so the 32-bit error 0x806A0001 arrives sign-extended.
    EXPECT_EQ(Export<u64(AvPlayerHandle)>(NidCurrentTime)(nullptr), 0xFFFFFFFF806A0001ull);
    EXPECT_FALSE(Export<bool(AvPlayerHandle)>(NidIsActive)(nullptr));
    EXPECT_EQ(Export<s32(AvPlayerHandle)>(NidStart)(nullptr), ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);

    AvPlayerInitData missing = Data();
    // One missing allocator callback is enough for both init exports to refuse.
    missing.memory_replacement.deallocate_texture = nullptr;
    EXPECT_EQ(Export<AvPlayerHandle(AvPlayerInitData*)>(NidInit)(&missing), nullptr);
    AvPlayerInitDataEx ex{};
    ex.memory_replacement = missing.memory_replacement;
    // A marker value that is never used as a handle; a failing init must leave the output as it
    // was.
    AvPlayerHandle untouched = reinterpret_cast<AvPlayerHandle>(0x1234);
    EXPECT_EQ(Export<s32(const AvPlayerInitDataEx*, AvPlayerHandle*)>(NidInitEx)(&ex, &untouched),
              ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(untouched, reinterpret_cast<AvPlayerHandle>(0x1234));

    Init(Data());
    EXPECT_EQ(SetLooping(true), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "no source";
    EXPECT_EQ(StreamCount(), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "no source";
    EXPECT_EQ(Call(NidStart), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "no source";
    // Unlike the calls above, these three report success even though no source was added.
    EXPECT_EQ(Export<s32(AvPlayerHandle, u32)>(NidDisableStream)(handle, 0), 0);
    EXPECT_EQ(Export<s32(AvPlayerHandle, u64)>(NidJumpToTime)(handle, 500), 0);
    EXPECT_EQ(Export<s32(AvPlayerHandle, s32)>(NidSetTrickSpeed)(handle, 200), 0);
    // The refusal must leave the player without a source, because an add further down is expected
    // to succeed on the same handle.
    EXPECT_EQ(AddSource("/app0/stream.m3u8"), ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);

    using AddEx = s32(AvPlayerHandle, AvPlayerUriType, AvPlayerSourceDetails*);
    const std::string mp4 = Movie("hevc.mp4");
    AvPlayerSourceDetails details{};
    details.uri = {mp4.c_str(), static_cast<u32>(mp4.size())};
    EXPECT_EQ(Export<AddEx>(NidAddSourceEx)(handle, static_cast<AvPlayerUriType>(1), &details),
              ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    details.source_type = AvPlayerSourceType::Hls;
    EXPECT_EQ(Export<AddEx>(NidAddSourceEx)(handle, AvPlayerUriType::Source, &details),
              ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);
    // A type the game gives wins over the extension: an MP4 named ".m3u8" opens.
    const std::string m3u8 = MovieDir() + "/hevc_" + std::to_string(getpid()) + ".m3u8";
    std::filesystem::copy_file(mp4, m3u8, std::filesystem::copy_options::overwrite_existing);
    details.uri = {m3u8.c_str(), static_cast<u32>(m3u8.size())};
    details.source_type = AvPlayerSourceType::FileMp4;
    EXPECT_EQ(Export<AddEx>(NidAddSourceEx)(handle, AvPlayerUriType::Source, &details), 0);
    // The file itself is playable; the add is refused because the player already has a source.
    EXPECT_EQ(AddSource(mp4), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "only one source";
    ASSERT_TRUE(Eventually([&] { return game_events_count(&events, EvReady) == 1; }));
    EXPECT_EQ(StreamCount(), 1);
    AvPlayerStreamInfo info{};
    // The movie has a single stream, so index 1 is the first one out of range.
    EXPECT_EQ(StreamInfo(1, info), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(Call(NidStop), ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) << "nothing running";
    std::filesystem::remove(m3u8);
}

TEST(AvPlayerSourceType, ExtensionsUrisAndCase) {
    struct Case {
        const char* path;
        AvPlayerSourceType type;
    };
    // For http URIs the query and fragment are ignored, so "movie.mp4?list.m3u8" is MP4, while the
    // same text as a local path counts as HLS. Case does not matter, and an http URI is MP4 even
    // when the dot stands in a folder's name. An empty path, a missing extension or an unlisted
    // one gives Unknown.
    const Case cases[] = {
        {"", AvPlayerSourceType::Unknown},
        {"/app0/movie.mp4", AvPlayerSourceType::FileMp4},
        {"/app0/MOVIE.M4V", AvPlayerSourceType::FileMp4},
        {"/app0/a.m3d", AvPlayerSourceType::FileMp4},
        {"/app0/a.M4a", AvPlayerSourceType::FileMp4},
        {"/app0/a.mov", AvPlayerSourceType::FileMp4},
        {"/app0/live.m3u8", AvPlayerSourceType::Hls},
        {"/app0/a.avi", AvPlayerSourceType::Unknown},
        {"/app0/noext", AvPlayerSourceType::Unknown},
        {"/app0/dot.", AvPlayerSourceType::Unknown},
        {"http://host/movie.mp4?list.m3u8", AvPlayerSourceType::FileMp4},
        {"http://host/live.M3U8#top.mp4", AvPlayerSourceType::Hls},
        {"/app0/movie.mp4?list.m3u8", AvPlayerSourceType::Hls},
        {"http://host/dir.mp4/file", AvPlayerSourceType::FileMp4},
        {"x://?a.mp4", AvPlayerSourceType::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetSourceType(c.path), c.type) << c.path;
    }
}

} // namespace
} // namespace AvPlayerTest
