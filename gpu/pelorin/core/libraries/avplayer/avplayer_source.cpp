/*
 * Plays a movie through FFmpeg and hands its pictures and sound to the game in memory from the
 * game's allocator. The expected order is Init, FindStreams, EnableStream, Start, repeated Get
 * calls, then Stop. While playing, a demuxer thread fills two packet queues, and a decoder thread
 * for each kind turns packets into NV12 or S16 frames that the getters pop. Buffers circulate: a
 * decoder takes a free one, the frame carries it to the game, and it is free again once the game
 * fetches the next frame of that kind. At the end of the file the demuxer joins the decoders and
 * reports EOF.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/thread.h"
#include "core/libraries/videodec/videodec_nv12.h"
#include "runtime_gpu_services.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"

namespace Libraries::AvPlayer {

namespace {

/// The only demuxer a movie is opened with: the game's files are MP4 or QuickTime, and probing
/// would let a playlist or concat script named ".mp4" open other files.
constexpr const char* MovieDemuxers = "mov,mp4,m4a,3gp,3g2,mj2";
// The demuxer stops reading only when neither queue has room, so one queue can pass its limit
// while the other is still being filled.
constexpr u32 MaxVideoPackets = 31;
constexpr u32 MaxAudioPackets = 9;
// Taking a packet does not wake the demuxer, so it polls at this interval while the queues are
// full.
constexpr auto DemuxerIdleSleep = std::chrono::milliseconds{5};
constexpr u32 VideoBufferAlignment = 256;
constexpr u32 AudioBufferAlignment = 16;

// A monotonic clock, so changes to the system time do not move playback. The unit is nanoseconds,
// hence the divisions by 1'000'000 in CurrentTime.
s64 Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// FindStreams relies on this list holding only video and audio codecs: whatever is accepted and is
// not video is treated as audio.
bool IsAcceptedCodec(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC;
}

// Prefers the stream's own duration and falls back to the container's; 0 means unknown. A duration
// of 900000 in units of 1/90000 s gives 10000 ms. An unset duration is AV_NOPTS_VALUE, which is
// negative and so fails the first test.
u64 StreamDurationMs(const AVFormatContext& context, const AVStream& stream) {
    if (stream.duration >= 1 && stream.time_base.num >= 1 && stream.time_base.den >= 1) {
        const s64 ms = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
        if (ms >= 1) {
            return static_cast<u64>(ms);
        }
    }
    if (context.duration >= 1) {
        const s64 ms = av_rescale_q(context.duration, AVRational{1, AV_TIME_BASE}, AVRational{1, 1000});
        return ms >= 1 ? static_cast<u64>(ms) : 0;
    }
    return 0;
}

/// Nested opens of a movie read through the game's callbacks are refused: all its bytes come from
/// the game.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

} // namespace

// av_packet_free clears the pointer it is given; here that is only the parameter, as the owning
// unique_ptr is already letting go of its own.
void AVPacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void AVFrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

// Converts a frame's time from units of num/den seconds to milliseconds. For example, 3003 in
// units of 1/90000 s gives 33 ms. Times before 0, such as those of AAC priming samples, are
// clamped to 0.
u64 FrameTimestampMs(const AVFrame& frame, int num, int den) {
    s64 ts = frame.best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.pkt_dts;
    }
    // AV_NOPTS_VALUE is the smallest s64, so a frame with no time at all also ends here and gets
    // 0.
    if (ts < 0 || den < 1) {
        return 0;
    }
    const s64 ms = av_rescale_q(ts, AVRational{num, den}, AVRational{1, 1000});
    return ms < 1 ? 0 : static_cast<u64>(ms);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state) : m_state{state} {}

// The threads use the codec and format contexts, so they are joined before anything is freed. The
// test on the threads avoids Stop's warning when nothing runs.
AvPlayerSource::~AvPlayerSource() {
    if (m_demuxer_thread.Joinable() || m_video_decoder_thread.Joinable() || m_audio_decoder_thread.Joinable()) {
        Stop();
    }
    if (m_sws_context != nullptr) {
        sws_freeContext(m_sws_context);
    }
    swr_free(&m_swr_context);
    avcodec_free_context(&m_audio_codec_context);
    avcodec_free_context(&m_video_codec_context);
    // The format context reads through the streamer's AVIOContext, so it is closed before the
    // streamer is destroyed.
    avformat_close_input(&m_avformat_context);
    m_up_data_streamer.reset();
}

// m_avformat_context is set only on success, so the null tests in the other methods tell whether a
// movie is open.
bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    m_memory_replacement = init_data.memory_replacement;
    // A request for 0 becomes 2 and one for 64 becomes 16. Two is the least that works: the game
    // holds one buffer until it fetches the next frame, and with a single buffer that next frame
    // could not be decoded.
    m_max_num_video_framebuffers = static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", MovieDemuxers, 0);
    std::string url;
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path);
        m_up_data_streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!m_up_data_streamer->Init(path)) {
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        // With AVFMT_FLAG_CUSTOM_IO, FFmpeg does not close `pb`; it stays the streamer's, which
        // therefore has to outlive the format context.
        context->pb = m_up_data_streamer->GetContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        context->io_open = &RefuseNestedOpen;
    } else {
        // A string_view need not end in a zero byte, and the translation takes a C string.
        const std::string guest{path};
        char host[1024];
        if (runtime_file_translate(guest.c_str(), host, sizeof(host)) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            av_dict_free(&options);
            return false;
        }
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path, host);
        // An explicit protocol, so nothing in the host path is read as another one.
        url = std::string{"file:"} + host;
        // FFmpeg passes this whitelist on to opens made from inside the movie, so a reference in
        // the file cannot lead to a network protocol.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
    }
    // An empty `url` marks the callback route, where `pb` is already set and there is nothing to
    // open by name. Naming the input format skips probing.
    const int result =
        avformat_open_input(&context, url.empty() ? nullptr : url.c_str(), av_find_input_format("mp4"), &options);
    av_dict_free(&options);
    // avformat_open_input frees a context supplied by the caller when it fails, so unlike the
    // earlier exits this one must not free it again.
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open {}: {}", path, ErrorText(result));
        return false;
    }
    m_avformat_context = context;
    return true;
}

// Lists only streams with an accepted codec, so the game's stream indices differ from FFmpeg's,
// and ffmpeg_index keeps the link. With subtitles as stream 0, H.264 as 1 and AAC as 2, the game
// sees streams 0 and 1, which stand for 1 and 2. Entries are appended, so it is meant to run once
// per source. A movie with no accepted stream counts as a failure.
bool AvPlayerSource::FindStreams() {
    if (m_avformat_context == nullptr) {
        return false;
    }
    if (avformat_find_stream_info(m_avformat_context, nullptr) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not find stream info.");
        return false;
    }
    m_duration = 0;
    for (unsigned i = 0; i < m_avformat_context->nb_streams; ++i) {
        const AVStream& stream = *m_avformat_context->streams[i];
        // Taken before the codec test, so the movie's duration is that of its longest stream,
        // including streams the game is not shown.
        m_duration = std::max(m_duration, StreamDurationMs(*m_avformat_context, stream));
        const AVCodecParameters& parameters = *stream.codecpar;
        if (!IsAcceptedCodec(parameters.codec_id)) {
            continue;
        }
        AvPlayerStreamInfo info{};
        info.duration = StreamDurationMs(*m_avformat_context, stream);
        char* language_code = nullptr;
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
            info.type = AvPlayerStreamType::Video;
            language_code = info.details.video.language_code;
        } else {
            info.type = AvPlayerStreamType::Audio;
            language_code = info.details.audio.language_code;
        }
        const AVDictionaryEntry* language = av_dict_get(stream.metadata, "language", nullptr, 0);
        if (language != nullptr) {
            LOG_INFO(Lib_AvPlayer, "Stream {} language = {}", i, language->value);
            // strncpy adds no terminator after a three-letter code such as "eng"; whatever follows
            // is zero because `info` was value-initialised.
            std::strncpy(language_code, language->value, 3);
        } else {
            LOG_WARNING(Lib_AvPlayer, "Stream {} language is unknown", i);
        }
        if (info.type == AvPlayerStreamType::Video) {
            LOG_INFO(Lib_AvPlayer, "Stream {} is a video stream.", i);
            // The width goes through Nv12Rows too, as it does in PrepareVideoFrame, so the size
            // announced here agrees with the frames delivered later as long as the decoder gives
            // the same dimensions.
            info.details.video.width = Videodec::Nv12Rows(static_cast<u32>(parameters.width));
            info.details.video.height = Videodec::Nv12Rows(static_cast<u32>(parameters.height));
            info.details.video.aspect_ratio =
                parameters.height != 0 ? static_cast<f32>(parameters.width) / static_cast<f32>(parameters.height)
                                       : 0.0f;
        } else {
            LOG_INFO(Lib_AvPlayer, "Stream {} is an audio stream.", i);
            info.details.audio.channel_count = static_cast<u16>(parameters.ch_layout.nb_channels);
            info.details.audio.sample_rate = static_cast<u32>(parameters.sample_rate);
            info.details.audio.size = 0;
        }
        m_streams.push_back({i, info});
    }
    return !m_streams.empty();
}

s32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", m_streams.size());
    return static_cast<s32>(m_streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    if (stream_index >= m_streams.size()) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = m_streams[stream_index].info;
    return true;
}

// One stream of each kind can be active: enabling a second audio stream replaces the first. Call
// it before Start, which opens decoders for the chosen streams; the running threads read the two
// indices without a lock.
bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (m_avformat_context == nullptr || stream_index >= m_streams.size()) {
        return false;
    }
    const Stream& stream = m_streams[stream_index];
    const int index = static_cast<int>(stream.ffmpeg_index);
    switch (stream.info.type) {
    case AvPlayerStreamType::Audio:
        m_audio_stream_index = index;
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", index);
        break;
    case AvPlayerStreamType::Video:
        m_video_stream_index = index;
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", index);
        break;
    default:
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}", static_cast<u32>(stream.info.type), index);
        break;
    }
    return true;
}

void AvPlayerSource::SetLooping(bool is_looping) {
    m_is_looping = is_looping;
}

// Tells whether enough is buffered, counted in undecoded packets and strictly more than
// `num_frames`. The end of the file also counts as enough, since a short movie may never reach the
// number.
std::optional<bool> AvPlayerSource::HasFrames(u32 num_frames) {
    // An audio-only movie is buffered by its audio packets.
    const size_t queued = m_video_stream_index ? m_video_packets.Size() : m_audio_packets.Size();
    return queued > num_frames || m_is_eof.load();
}

void AvPlayerSource::SeekToStart() {
    for (const std::optional<int>& index : {m_video_stream_index, m_audio_stream_index}) {
        if (!index) {
            continue;
        }
        // Before the first sample rather than to time 0: an AAC track's priming packet lies before
        // 0, and a decoder that starts after it gets its first frame wrong.
        constexpr s64 BeforeEverySample = -(s64{1} << 40);
        // The times are in units of the stream's own time base because a stream index is given. At
        // 1/48000 s, 2^40 units are about 265 days, well before any real sample.
        avformat_seek_file(m_avformat_context, *index, INT64_MIN, BeforeEverySample, BeforeEverySample, 0);
    }
}

bool AvPlayerSource::OpenDecoder(int stream_index, bool is_video) {
    const AVStream& stream = *m_avformat_context->streams[stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return false;
    }
    // A reference to the member, so the new context is stored at once. If a later step fails it
    // stays there, and the next OpenDecoder or the destructor frees it.
    AVCodecContext*& context = is_video ? m_video_codec_context : m_audio_codec_context;
    avcodec_free_context(&context);
    context = avcodec_alloc_context3(codec);
    if (context == nullptr || avcodec_parameters_to_context(context, stream.codecpar) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not copy stream {} avcodec parameters to context.", stream_index);
        return false;
    }
    // The decoder needs the packets' time unit to correct timestamps when it drops priming
    // samples.
    context->pkt_timebase = stream.time_base;
    if (is_video) {
        // Zero lets FFmpeg choose the number of decoding threads.
        context->thread_count = 0;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for {} stream {}.", is_video ? "video" : "audio",
                  stream_index);
        return false;
    }
    return true;
}

// Prepares everything the threads use before any of them runs: position, decoders, then buffers.
// No earlier run may still be in progress, because the decoder contexts and buffers it would be
// using are replaced here.
bool AvPlayerSource::Start() {
    std::scoped_lock lock{m_state_mutex};
    if (m_avformat_context == nullptr) {
        return false;
    }
    if (!m_video_stream_index && !m_audio_stream_index) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback. No streams.");
        return false;
    }
    SeekToStart();
    // Buffers of an earlier start that failed half-way are given back before new ones are taken.
    m_video_buffers.Clear();
    m_audio_buffers.Clear();
    if (m_video_stream_index) {
        if (!OpenDecoder(*m_video_stream_index, true)) {
            return false;
        }
        // The buffer size is fixed here from the dimensions in the stream's parameters;
        // PrepareVideoFrame drops a picture that turns out larger.
        const u64 size = Videodec::Nv12Size(static_cast<u32>(m_video_codec_context->width),
                                            static_cast<u32>(m_video_codec_context->height));
        for (u32 i = 0; i < m_max_num_video_framebuffers; ++i) {
            m_video_buffers.Push(GuestBuffer{m_memory_replacement, VideoBufferAlignment, static_cast<u32>(size), true});
        }
    }
    if (m_audio_stream_index) {
        if (!OpenDecoder(*m_audio_stream_index, false)) {
            return false;
        }
        // Twice as many as for video: between 4 and 32 buffers, following the clamp in Init.
        for (u32 i = 0; i < 2 * m_max_num_video_framebuffers; ++i) {
            m_audio_buffers.Push(GuestBuffer{m_memory_replacement, AudioBufferAlignment, AudioBufferSize, false});
        }
    }
    // The decoders first: the demultiplexer joins them when it ends, which may be at once for a
    // short movie, and must find them started.
    m_video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    m_audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    m_demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    // Until this is set, CurrentTime returns 0.
    m_start_time = Now();
    return true;
}

// Ends the threads, rewinds the input and empties the queues, so that Start can be called again.
// It joins all three threads and therefore must not run on one of them. The decoders and m_streams
// are kept.
bool AvPlayerSource::Stop() {
    std::scoped_lock lock{m_state_mutex};
    if (!m_demuxer_thread.Joinable() && !m_video_decoder_thread.Joinable() && !m_audio_decoder_thread.Joinable()) {
        LOG_WARNING(Lib_AvPlayer, "Could not stop playback: already stopped.");
        return false;
    }
    // All three are asked to stop before the first join, because the demuxer may be waiting for
    // the decoders to end.
    m_video_decoder_thread.RequestStop();
    m_audio_decoder_thread.RequestStop();
    m_demuxer_thread.RequestStop();
    // At its end the demuxer joins the decoder threads itself. Joining it first means that
    // afterwards this is the only thread touching the decoder thread objects.
    m_demuxer_thread.Join();
    m_video_decoder_thread.Join();
    m_audio_decoder_thread.Join();
    if (m_up_data_streamer) {
        // Rewound only once the demultiplexer is gone, together with the input's buffer, so the
        // input's idea of its position never differs from the streamer's.
        m_up_data_streamer->Reset();
        if (AVIOContext* io = m_up_data_streamer->GetContext()) {
            io->buf_ptr = io->buf_end = io->buffer;
            io->pos = 0;
            io->eof_reached = 0;
        }
    }
    std::optional<Frame> video_frame, audio_frame;
    std::deque<GuestBuffer> video_buffers, audio_buffers;
    std::deque<Frame> video_frames, audio_frames;
    {
        std::scoped_lock current{m_current_mutex};
        audio_frame = std::move(m_current_audio_frame);
        // A moved-from optional still holds a value, so without the reset the next run's first
        // GetAudioData would return an emptied buffer to the pool.
        m_current_audio_frame.reset();
        video_frame = std::move(m_current_video_frame);
        m_current_video_frame.reset();
        video_buffers = m_video_buffers.TakeAll();
        audio_buffers = m_audio_buffers.TakeAll();
        m_audio_packets.Clear();
        m_video_packets.Clear();
        audio_frames = m_audio_frames.TakeAll();
        video_frames = m_video_frames.TakeAll();
        m_last_audio_ts = NoTime;
        m_last_data_time = NoTime;
        m_start_time = NoTime;
        m_pause_time = 0;
        m_pause_duration = 0;
        m_is_paused = false;
        // Both flags are cleared only now that the threads which set them are gone; a leftover
        // flag would make the next run look finished.
        m_is_eof = false;
        m_decoders_done = false;
    }
    // The buffers go back to the game's allocator here, outside the lock.
    return true;
}

// Only the clock and the getters stop. The threads work on until the free buffers and the room for
// packets run out. The time is stored before the flag, so a reader that sees the flag finds the
// new pause time.
void AvPlayerSource::Pause() {
    m_pause_time = Now();
    m_is_paused = true;
}

// Adds the length of the pause to what CurrentTime subtracts: paused at 10 s and resumed at 14 s
// adds 4 s. It must follow a Pause, since a second Resume would count the same span again.
void AvPlayerSource::Resume() {
    m_pause_duration += Now() - m_pause_time.load();
    m_is_paused = false;
}

// The sizes are read one after another, not as one snapshot, so the answer is dependable only once
// nothing adds to the queues, which is why RunEnded tests m_decoders_done first.
bool AvPlayerSource::AllQueuesEmpty() {
    return m_audio_packets.Size() == 0 && m_video_packets.Size() == 0 && m_video_frames.Size() == 0 &&
           m_audio_frames.Size() == 0;
}

// The frame the game currently holds is not counted, so the run ends as soon as the last frame has
// been fetched.
bool AvPlayerSource::RunEnded() {
    return m_decoders_done.load() && AllQueuesEmpty();
}

bool AvPlayerSource::IsActive() {
    return !RunEnded();
}

// With audio enabled the sound is the clock: the timestamp of the last fetched audio frame plus
// the time since it was fetched. Without audio it is the time since Start less the pauses. While
// paused, the moment of the pause stands in for the present, which freezes both.
u64 AvPlayerSource::CurrentTime() {
    const s64 start = m_start_time.load();
    if (start == NoTime) {
        return 0;
    }
    if (RunEnded()) {
        return m_duration;
    }
    const s64 now = m_is_paused.load() ? m_pause_time.load() : Now();
    if (m_audio_stream_index) {
        const s64 last_data_time = m_last_data_time.load();
        const s64 last_audio_ts = m_last_audio_ts.load();
        // m_pause_duration covers only pauses since the last audio fetch. If a frame stamped 2000
        // ms was fetched at 10.00 s and a pause lasted from 10.01 s to 14.01 s, then at 14.02 s
        // this is 20 ms and the result is 2020. Before the first fetch the clock stays at 0.
        const s64 since = (last_data_time != NoTime ? now - last_data_time : 0) - m_pause_duration.load();
        const s64 ms = since / 1'000'000 + (last_audio_ts != NoTime ? last_audio_ts : 0);
        return ms < 0 ? 0 : static_cast<u64>(ms);
    }
    const s64 elapsed = now - (start + m_pause_duration.load());
    if (elapsed < 1'000'000) {
        return 0;
    }
    const u64 ms = static_cast<u64>(elapsed / 1'000'000);
    // Capped at the movie's length, unless that is 0 and so unknown.
    return m_duration != 0 ? std::min(ms, m_duration) : ms;
}

// Gives out at most one picture per call. The pointer handed over stays the game's until the next
// successful call, which puts that buffer back into circulation.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    if (RunEnded() || m_is_paused.load() || m_video_frames.Size() == 0) {
        return false;
    }
    const u64 now = CurrentTime();
    // In any other mode a picture is given out as soon as it is decoded, whatever its timestamp.
    const bool synced = m_state.GetSyncMode() == AvPlayerAvSyncMode::Default;
    std::optional<Frame> previous;
    {
        std::scoped_lock current{m_current_mutex};
        // A picture that is not due stays at the head of the queue: with the clock at 33 ms, one
        // stamped 40 ms is left and the call returns false.
        std::optional<Frame> next =
            m_video_frames.PopIf([&](const Frame& frame) { return !synced || frame.info.timestamp <= now; });
        if (!next) {
            return false;
        }
        if (m_current_video_frame) {
            m_video_buffers.Push(std::move(m_current_video_frame->buffer));
        }
        video_info = next->info;
        m_current_video_frame = std::move(next);
    }
    // The buffer returned above may be the one the video decoder is waiting for.
    m_video_buffers_cv.Notify();
    return true;
}

// The other overload does the waiting and the buffer exchange; this one copies the fields the
// smaller structure shares, leaving out crop, pitch and bit depth.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& video_info) {
    AvPlayerFrameInfoEx info{};
    if (!GetVideoData(info)) {
        return false;
    }
    video_info = {};
    video_info.p_data = static_cast<u8*>(info.p_data);
    video_info.timestamp = info.timestamp;
    video_info.details.video.width = info.details.video.width;
    video_info.details.video.height = info.details.video.height;
    video_info.details.video.aspect_ratio = info.details.video.aspect_ratio;
    return true;
}

// Audio is not held back by its timestamp, because it is this call that sets the clock the
// pictures follow. As with video, the previous buffer is reused once the next frame is handed
// over.
bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& audio_info) {
    if (RunEnded() || m_is_paused.load() || m_audio_frames.Size() == 0) {
        return false;
    }
    {
        std::scoped_lock current{m_current_mutex};
        std::optional<Frame> next = m_audio_frames.Pop();
        if (!next) {
            return false;
        }
        if (m_current_audio_frame) {
            m_audio_buffers.Push(std::move(m_current_audio_frame->buffer));
        }
        // These three values restart CurrentTime from this frame. Earlier pauses must be forgotten
        // here, as they lie before the new reference point and would otherwise be subtracted
        // again.
        m_last_audio_ts = static_cast<s64>(next->info.timestamp);
        m_last_data_time = Now();
        m_pause_duration = 0;
        audio_info = {};
        audio_info.p_data = static_cast<u8*>(next->info.p_data);
        audio_info.timestamp = next->info.timestamp;
        audio_info.details.audio.channel_count = next->info.details.audio.channel_count;
        audio_info.details.audio.sample_rate = next->info.details.audio.sample_rate;
        audio_info.details.audio.size = next->info.details.audio.size;
        m_current_audio_frame = std::move(next);
    }
    m_audio_buffers_cv.Notify();
    return true;
}

// For waits that end on the end flag as well as on new data: the demuxer calls it after setting
// m_is_eof so that idle decoders look again.
void AvPlayerSource::NotifyAll() {
    m_audio_packets_cv.Notify();
    m_audio_frames_cv.Notify();
    m_audio_buffers_cv.Notify();
    m_video_packets_cv.Notify();
    m_video_frames_cv.Notify();
    m_video_buffers_cv.Notify();
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Pelorin:AvDemuxer");
    if (!m_video_stream_index && !m_audio_stream_index) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    while (!stop.stop_requested()) {
        // With both streams enabled, 31 video packets and 4 audio packets still leave room, so
        // reading goes on. This keeps one stream from starving when the file stores long runs of
        // the other.
        const bool room = m_video_packets.Size() < MaxVideoPackets ||
                          (m_audio_stream_index && m_audio_packets.Size() < MaxAudioPackets);
        if (!room) {
            std::this_thread::sleep_for(DemuxerIdleSleep);
            continue;
        }
        AVPacketPtr packet{av_packet_alloc()};
        const int result = av_read_frame(m_avformat_context, packet.get());
        if (result == AVERROR_EOF) {
            // Read at each end of the file, so switching looping off lets the current pass finish
            // and then ends the run.
            if (!m_is_looping) {
                LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
                break;
            }
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            m_state.OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK));
            // The byte input is rewound before the streams are positioned. m_is_eof stays false,
            // so the decoders simply go on with the packets of the next pass.
            avio_seek(m_avformat_context->pb, 0, SEEK_SET);
            SeekToStart();
            continue;
        }
        if (result < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", result);
            m_state.OnError();
            return;
        }
        // Packets of streams that are not enabled match neither branch and are freed with `packet`
        // at the end of the pass.
        if (m_video_stream_index && packet->stream_index == *m_video_stream_index) {
            m_video_packets.Push(std::move(packet));
            m_video_packets_cv.Notify();
        } else if (m_audio_stream_index && packet->stream_index == *m_audio_stream_index) {
            m_audio_packets.Push(std::move(packet));
            m_audio_packets_cv.Notify();
        }
    }
    // The order matters: the flag goes up after the last packet is queued, then the sleepers are
    // woken, and the joins wait until the decoders have drained. A stop request also leaves the
    // loop and comes through here.
    m_is_eof = true;
    NotifyAll();
    m_video_decoder_thread.Join();
    m_audio_decoder_thread.Join();
    // Set only after the joins. A packet inside a decoder is in no queue, so queues that happen to
    // be empty earlier do not mean the run is over.
    m_decoders_done = true;
    m_state.OnEOF();
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
}

/// The decoder loop shared by both kinds: packets in, frames through `deliver` (false ends it).
template <typename Deliver>
static void RunDecoder(std::stop_token stop, const char* kind, AVCodecContext* codec, AvPlayerQueue<AVPacketPtr>& packets,
                       EventCV& packets_cv, AvPlayerQueue<GuestBuffer>& buffers, EventCV& buffers_cv,
                       const std::atomic<bool>& end, AvPlayerStateCallback& state, Deliver deliver) {
    // Each pass sends one packet and then takes out frames until the decoder asks for more input
    // with EAGAIN, because one packet may yield no frame or several.
    while (!stop.stop_requested()) {
        std::optional<AVPacketPtr> packet = packets.Pop();
        if (!packet) {
            // The flag is read after the failed Pop, so the last packet may have arrived in
            // between; a second Pop decides whether the queue is really finished.
            if (!end.load()) {
                packets_cv.WaitForPacket(stop, end, [&] { return packets.Size() != 0; });
                continue;
            }
            // Every packet was queued before the end flag was set.
            packet = packets.Pop();
        }
        // Without a packet the run has ended: an empty packet makes the decoder give out the
        // pictures it still holds back for reordering.
        const bool draining = !packet;
        const int sent = avcodec_send_packet(codec, draining ? nullptr : packet->get());
        if (sent == AVERROR(EAGAIN)) {
            continue;
        }
        // AVERROR_EOF here means the decoder has already been told of the end; that is no failure,
        // and the receive loop below deals with it.
        if (sent < 0 && sent != AVERROR_EOF) {
            LOG_ERROR(Lib_AvPlayer, "Could not send packet to the {} codec. Error = {}", kind, ErrorText(sent));
            state.OnError();
            return;
        }
        while (!stop.stop_requested()) {
            // A frame is taken from the decoder only once a buffer is free to hold it. This also
            // slows the whole chain: if the game stops fetching, the buffers run out, the decoder
            // waits, the packet queues fill and the demuxer idles.
            if (buffers.Size() == 0) {
                buffers_cv.Wait(stop, [&] { return buffers.Size() != 0; });
                if (buffers.Size() == 0) {
                    break;
                }
            }
            AVFramePtr frame{av_frame_alloc()};
            const int received = avcodec_receive_frame(codec, frame.get());
            if (received == AVERROR(EAGAIN)) {
                break;
            }
            if (received == AVERROR_EOF) {
                LOG_INFO(Lib_AvPlayer, "EOF reached in {} decoder", kind);
                return;
            }
            if (received < 0) {
                LOG_ERROR(Lib_AvPlayer, "Could not receive frame from the {} codec. Error = {}", kind,
                          ErrorText(received));
                state.OnError();
                return;
            }
            if (!deliver(*frame)) {
                state.OnError();
                return;
            }
        }
        // The end is signalled once; after the held-back frames are out there is nothing left to
        // send.
        if (draining) {
            return;
        }
    }
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Pelorin:AvVideoDecoder");
    LOG_INFO(Lib_AvPlayer, "Video Decoder Thread started");
    if (m_video_stream_index) {
        RunDecoder(stop, "video", m_video_codec_context, m_video_packets, m_video_packets_cv, m_video_buffers,
                   m_video_buffers_cv, m_is_eof, m_state, [&](const AVFrame& decoded) {
                       // While the run lasts this thread alone takes video buffers, so the free
                       // one RunDecoder saw should still be there. If not, the picture is skipped
                       // without ending playback.
                       std::optional<GuestBuffer> buffer = m_video_buffers.Pop();
                       if (!buffer) {
                           return true;
                       }
                       AVFramePtr converted;
                       if (decoded.format != AV_PIX_FMT_NV12) {
                           converted = ConvertVideoFrame(decoded);
                           if (!converted) {
                               return false;
                           }
                       }
                       // An empty result drops just this picture: PrepareVideoFrame has already
                       // returned the buffer, and decoding goes on.
                       std::optional<Frame> frame =
                           PrepareVideoFrame(std::move(*buffer), converted ? *converted : decoded);
                       if (frame) {
                           m_video_frames.Push(std::move(*frame));
                           m_video_frames_cv.Notify();
                       }
                       return true;
                   });
    } else {
        // Without a video stream the predicate stays false, so the thread sleeps until the end
        // flag or a stop request.
        m_video_packets_cv.WaitForPacket(stop, m_is_eof, [] { return false; });
    }
    LOG_INFO(Lib_AvPlayer, "Video Decoder Thread exited normally");
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Pelorin:AvAudioDecoder");
    LOG_INFO(Lib_AvPlayer, "Audio Decoder Thread started");
    if (m_audio_stream_index) {
        RunDecoder(stop, "audio", m_audio_codec_context, m_audio_packets, m_audio_packets_cv, m_audio_buffers,
                   m_audio_buffers_cv, m_is_eof, m_state, [&](const AVFrame& decoded) {
                       AVFramePtr converted;
                       if (decoded.format != AV_SAMPLE_FMT_S16) {
                           converted = ConvertAudioFrame(decoded);
                           if (!converted) {
                               return false;
                           }
                       }
                       // QueueAudioFrame returns false both when stopped and when a write fails.
                       // The second test keeps an ordinary stop from being reported as an error.
                       return QueueAudioFrame(converted ? *converted : decoded, stop) || stop.stop_requested();
                   });
    } else {
        m_audio_packets_cv.WaitForPacket(stop, m_is_eof, [] { return false; });
    }
    LOG_INFO(Lib_AvPlayer, "Audio Decoder Thread exited normally");
}

// Makes an NV12 copy of the same size. The scaler fills in only pixels, so times, aspect ratio and
// crop, which PrepareVideoFrame reads, are carried over by hand.
AVFramePtr AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    AVFramePtr nv12{av_frame_alloc()};
    nv12->best_effort_timestamp = frame.best_effort_timestamp;
    nv12->pts = frame.pts;
    nv12->pkt_dts = frame.pkt_dts > 0 ? frame.pkt_dts : 0;
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    // Format, width and height must be set by now, as FFmpeg works out the planes from them;
    // alignment 0 leaves that choice to FFmpeg.
    if (av_frame_get_buffer(nv12.get(), 0) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: no memory");
        return nullptr;
    }
    // Built from the first picture that needs converting and kept for the ones after it.
    if (m_sws_context == nullptr) {
        m_sws_context = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                       frame.width, frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                       nullptr, nullptr);
    }
    const int result =
        m_sws_context == nullptr
            ? AVERROR(EINVAL)
            : sws_scale(m_sws_context, frame.data, frame.linesize, 0, frame.height, nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    return nv12;
}

// Changes only the sample format; rate and channel layout stay the same. The result is
// interleaved, which QueueAudioFrame depends on, since it reads all channels from data[0].
AVFramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    AVFramePtr pcm{av_frame_alloc()};
    pcm->best_effort_timestamp = frame.best_effort_timestamp;
    pcm->pts = frame.pts;
    pcm->pkt_dts = frame.pkt_dts > 0 ? frame.pkt_dts : 0;
    pcm->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&pcm->ch_layout, &frame.ch_layout);
    pcm->sample_rate = frame.sample_rate;
    if (m_swr_context == nullptr) {
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        auto* const layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        if (swr_alloc_set_opts2(&m_swr_context, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout, static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(m_swr_context) < 0) {
            // Leaves the member null, so a later attempt sets the converter up afresh instead of
            // using a half-made one.
            swr_free(&m_swr_context);
            LOG_ERROR(Lib_AvPlayer, "Could not set up the audio converter");
            return nullptr;
        }
    }
    // `pcm` has no sample memory yet; swr_convert_frame allocates it and sets the sample count.
    const int result = swr_convert_frame(m_swr_context, pcm.get(), &frame);
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to S16: {}", ErrorText(result));
        return nullptr;
    }
    return pcm;
}

// The address comes from the game's allocator callback, so it is written through the memory
// manager, and a range it refuses becomes an error return.
bool AvPlayerSource::WriteGuest(u8* address, const void* data, u64 size) {
    const VAddr guest = reinterpret_cast<VAddr>(address);
    if (!Core::MemoryManager::Instance()->TryWriteGuest(guest, data, size)) {
        LOG_ERROR(Lib_AvPlayer, "Frame buffer {:#x} (+{:#x}) is not guest memory", guest, size);
        return false;
    }
    return true;
}

// Takes ownership of the buffer. Both failure exits push it back, since otherwise the pool would
// shrink with each dropped picture; on success it leaves inside the returned frame.
std::optional<AvPlayerSource::Frame> AvPlayerSource::PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame) {
    ASSERT(frame.format == AV_PIX_FMT_NV12);
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u64 size = Videodec::Nv12Size(width, height);
    if (size > buffer.GetSize()) {
        LOG_ERROR(Lib_AvPlayer, "Picture of {}x{} does not fit the video buffers of {} bytes; dropped", width, height,
                  buffer.GetSize());
        m_video_buffers.Push(std::move(buffer));
        return std::nullopt;
    }
    // The staging memory grows but is not shrunk, so pictures of a constant size allocate once.
    // The planes are assembled there first so that the guest receives one contiguous write.
    if (m_nv12_staging.size() < size) {
        m_nv12_staging.resize(size);
    }
    Videodec::CopyNV12Data(m_nv12_staging.data(), size, frame);
    if (!WriteGuest(buffer.GetBuffer(), m_nv12_staging.data(), size)) {
        m_video_buffers.Push(std::move(buffer));
        return std::nullopt;
    }
    const AVRational time_base = m_avformat_context->streams[*m_video_stream_index]->time_base;
    const u32 pitch = Videodec::Nv12Pitch(width);
    const u32 rows = Videodec::Nv12Rows(height);
    AvPlayerFrameInfoEx info{};
    // The address is read while `buffer` still owns the memory; the return statement moves it into
    // the frame.
    info.p_data = buffer.GetBuffer();
    info.timestamp = FrameTimestampMs(frame, time_base.num, time_base.den);
    AvPlayerVideoEx& video = info.details.video;
    video.width = Videodec::Nv12Rows(width);
    video.height = rows;
    // The shape of a single pixel, 1.0 for square ones, whereas FindStreams reports the picture's
    // width over its height. An undefined ratio gives 0.
    video.aspect_ratio = frame.sample_aspect_ratio.den != 0
                             ? static_cast<f32>(static_cast<double>(frame.sample_aspect_ratio.num) /
                                                frame.sample_aspect_ratio.den)
                             : 0.0f;
    video.crop_left_offset = static_cast<u32>(frame.crop_left);
    // Padding counts as cropped, so the game can find the real picture inside the larger buffer.
    // If a height of 1080 takes 1088 rows, a bottom crop of 0 becomes 8. The right edge is
    // measured from the pitch in the same way.
    video.crop_right_offset = static_cast<u32>(frame.crop_right) + (pitch - width);
    video.crop_top_offset = static_cast<u32>(frame.crop_top);
    video.crop_bottom_offset = static_cast<u32>(frame.crop_bottom) + (rows - height);
    video.pitch = pitch;
    video.luma_bit_depth = 8;
    video.chroma_bit_depth = 8;
    return Frame{std::move(buffer), info};
}

// Splits one decoded frame over as many buffers as it needs and queues each piece as a frame of
// its own. It returns false when no buffer could be had or a write failed; pieces queued before
// that stay queued.
bool AvPlayerSource::QueueAudioFrame(const AVFrame& frame, std::stop_token stop) {
    ASSERT(frame.format == AV_SAMPLE_FMT_S16);
    const u32 channels = static_cast<u32>(frame.ch_layout.nb_channels);
    const u32 samples = static_cast<u32>(frame.nb_samples);
    const u32 rate = static_cast<u32>(frame.sample_rate);
    const AVRational time_base = m_audio_stream_index
                                     ? m_avformat_context->streams[*m_audio_stream_index]->time_base
                                     : AVRational{1, static_cast<int>(std::max(rate, 1u))};
    const u64 timestamp = FrameTimestampMs(frame, time_base.num, time_base.den);
    // Pieces of at most one buffer: HE-AAC decodes 2048 samples per channel at once.
    const u32 piece_samples = channels != 0 ? std::min(MaxAudioSamples, AudioBufferSize / (2 * channels)) : 1;
    for (u32 first = 0; first < samples; first += piece_samples) {
        const u32 count = std::min(piece_samples, samples - first);
        // RunDecoder made sure of one free buffer, but a frame may need more, so each piece waits
        // for its own.
        m_audio_buffers_cv.Wait(stop, [&] { return m_audio_buffers.Size() != 0; });
        std::optional<GuestBuffer> buffer = m_audio_buffers.Pop();
        if (!buffer) {
            return false;
        }
        const u64 bytes = u64{count} * channels * 2;
        // Samples are interleaved, so for stereo the piece starting at sample 1024 begins at byte
        // 4096.
        if (!WriteGuest(buffer->GetBuffer(), frame.data[0] + u64{first} * channels * 2, bytes)) {
            m_audio_buffers.Push(std::move(*buffer));
            return false;
        }
        AvPlayerFrameInfoEx info{};
        info.p_data = buffer->GetBuffer();
        // Each piece gets the time of its own first sample: at 48000 Hz, one starting at sample
        // 1024 is stamped 21 ms after the frame.
        info.timestamp = timestamp + (rate != 0 ? u64{first} * 1000 / rate : 0);
        info.details.audio.channel_count = static_cast<u16>(channels);
        info.details.audio.sample_rate = rate;
        info.details.audio.size = static_cast<u32>(bytes);
        m_audio_frames.Push(Frame{std::move(*buffer), info});
        m_audio_frames_cv.Notify();
    }
    return true;
}

} // namespace Libraries::AvPlayer
