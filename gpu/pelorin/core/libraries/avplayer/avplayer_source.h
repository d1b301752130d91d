// The media side of one player: the container (through the game's file callbacks or the host file
// system, MP4/QuickTime only), its usable streams (H.264, HEVC, AAC), the pools of guest frame
// buffers, the demultiplexer and the two decoder threads, the hand-out of decoded frames and the
// playback clock.
//
// Threads: the state (AvPlayerState) calls every method under its source lock, from the game's
// threads and the controller thread. The workers ("Pelorin:AvDemuxer", "Pelorin:AvVideoDecoder",
// "Pelorin:AvAudioDecoder", attached as "kq:hle") report through AvPlayerStateCallback without
// holding any lock of the source. Start and Stop exclude each other; the hand-outs exclude Stop,
// so neither uses a buffer the other has given back.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/hle_thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

/// Samples per channel that one audio buffer holds (32768 bytes at 16 channels).
constexpr u32 MaxAudioSamples = 1024;
constexpr u32 AudioBufferSize = 32768;

struct AVPacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct AVFrameDeleter {
    void operator()(AVFrame* frame) const;
};
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

/// The console's milliseconds of a decoded frame in a stream of time base `num`/`den`.
u64 FrameTimestampMs(const AVFrame& frame, int num, int den);

class AvPlayerSource {
public:
    struct Stream {
        size_t ffmpeg_index;
        AvPlayerStreamInfo info;
    };

    explicit AvPlayerSource(AvPlayerStateCallback& state);
    /// Stops, then releases the converters, decoders, container and custom input.
    ~AvPlayerSource();
    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    /// Opens the container; the game's file callbacks are used when `init_data` carries them.
    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    /// Lists the usable streams and the duration; true when one was found.
    bool FindStreams();
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    void SetLooping(bool is_looping);
    /// More than `num_frames` video packets are queued, or the run has ended.
    std::optional<bool> HasFrames(u32 num_frames);
    /// Opens the decoders, allocates the buffers and starts the workers.
    bool Start();
    /// Joins the workers and gives every guest buffer back. False when nothing was running.
    bool Stop();
    void Pause();
    void Resume();
    /// Hand-outs, from one game thread at a time. A frame stays the game's until the next one.
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    /// The run has not ended, a decoder is still working, or a packet or frame is queued.
    bool IsActive();
    /// Playback time in milliseconds.
    u64 CurrentTime();
    u64 GetDuration() const {
        return m_duration;
    }

    /// Copies a decoded S16 frame into free audio buffers and queues it: a frame of more than
    /// MaxAudioSamples samples per channel (HE-AAC gives 2048) is split over several buffers, each
    /// piece timed by its first sample. Waits for free buffers; false when stopped first. The
    /// audio decoder's step, also used by tests.
    bool QueueAudioFrame(const AVFrame& frame, std::stop_token stop);

private:
    struct Frame {
        GuestBuffer buffer;
        AvPlayerFrameInfoEx info;
    };

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    bool OpenDecoder(int stream_index, bool is_video);
    void SeekToStart();
    AVFramePtr ConvertVideoFrame(const AVFrame& frame);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame);
    /// Copies a decoded NV12 picture into `buffer` through WriteGuest; none when it does not fit.
    std::optional<Frame> PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame);
    /// Writes into memory the game owns (Core::MemoryManager::TryWriteGuest); false, logged, for
    /// a buffer the game's allocator took from anywhere else.
    bool WriteGuest(u8* address, const void* data, u64 size);
    bool AllQueuesEmpty();
    /// The decoders have ended and everything they made was taken.
    bool RunEnded();
    void NotifyAll();

    AvPlayerStateCallback& m_state;
    std::vector<Stream> m_streams;
    u64 m_duration = 0;
    AvPlayerMemAllocator m_memory_replacement{};
    u32 m_max_num_video_framebuffers = 2;

    std::atomic<bool> m_is_looping{false};
    std::atomic<bool> m_is_paused{false};
    std::atomic<bool> m_is_eof{false};
    /// Set once the decoders of an ended run are joined: until then packets taken off the queues
    /// may still become frames.
    std::atomic<bool> m_decoders_done{false};

    std::unique_ptr<IDataStreamer> m_up_data_streamer;

    AvPlayerQueue<GuestBuffer> m_audio_buffers;
    AvPlayerQueue<GuestBuffer> m_video_buffers;
    AvPlayerQueue<AVPacketPtr> m_audio_packets;
    AvPlayerQueue<AVPacketPtr> m_video_packets;
    AvPlayerQueue<Frame> m_audio_frames;
    AvPlayerQueue<Frame> m_video_frames;

    /// Guards the current frames against a Stop on another thread; taken before a queue's mutex.
    std::mutex m_current_mutex;
    std::optional<Frame> m_current_video_frame;
    std::optional<Frame> m_current_audio_frame;

    std::optional<int> m_video_stream_index;
    std::optional<int> m_audio_stream_index;

    EventCV m_audio_packets_cv;
    EventCV m_audio_frames_cv;
    EventCV m_audio_buffers_cv;
    EventCV m_video_packets_cv;
    EventCV m_video_frames_cv;
    EventCV m_video_buffers_cv;

    std::mutex m_state_mutex;
    Kernel::Thread m_demuxer_thread;
    Kernel::Thread m_video_decoder_thread;
    Kernel::Thread m_audio_decoder_thread;

    AVFormatContext* m_avformat_context = nullptr;
    AVCodecContext* m_video_codec_context = nullptr;
    AVCodecContext* m_audio_codec_context = nullptr;
    SwrContext* m_swr_context = nullptr;
    SwsContext* m_sws_context = nullptr;
    /// The picture as the console lays it out, before it is written into guest memory.
    std::vector<u8> m_nv12_staging;

    // The clock: steady-clock nanoseconds, NoTime when unset. Each is one atomic value.
    static constexpr s64 NoTime = INT64_MIN;
    std::atomic<s64> m_last_audio_ts{NoTime};
    std::atomic<s64> m_last_data_time{NoTime};
    std::atomic<s64> m_start_time{NoTime};
    std::atomic<s64> m_pause_time{0};
    std::atomic<s64> m_pause_duration{0};
};

} // namespace Libraries::AvPlayer
