// libSceAvPlayer: the game plays a movie file. It creates a player with its own allocators,
// optional file callbacks and an event callback, adds one source, starts it and then pulls decoded
// NV12 pictures and interleaved 16-bit PCM out of the player once per frame.
//
// The guest structures below are the console's layouts (little-endian, offsets checked). Every
// export may be called from any game thread; several may run at once on one handle (the player's
// own locks make that safe). The game's callbacks are called directly (System V) from the thread
// that needs them: the caller's own thread inside an export, or the player's host threads, each
// attached to the guest thread model as "kq:hle" first.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "common/types.h"

namespace Core::Loader {
// A forward declaration is enough because RegisterLib takes only a pointer, which spares includers
// the resolver's own header.
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

// These literals do not fit a positive s32, so the casts make them negative. Exports that return
// either a count or an error in one s32, such as sceAvPlayerStreamCount, rely on that sign.
constexpr s32 ORBIS_AVPLAYER_ERROR_INVALID_PARAMS = static_cast<s32>(0x806A0001);
constexpr s32 ORBIS_AVPLAYER_ERROR_OPERATION_FAILED = static_cast<s32>(0x806A0002);
constexpr s32 ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED = static_cast<s32>(0x806A0004);
constexpr s32 ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK = static_cast<s32>(0x806A00A1);

// The game's memory functions, each given object_ptr first and the alignment before the size. A
// block must return through the partner of the function that made it, allocate_texture with
// deallocate_texture, which is why GuestBuffer remembers the kind. Five 8-byte pointers make the
// 40 bytes.
struct AvPlayerMemAllocator {
    void* object_ptr;
    void* (*allocate)(void* object_ptr, u32 alignment, u32 size);
    void (*deallocate)(void* object_ptr, void* memory);
    void* (*allocate_texture)(void* object_ptr, u32 alignment, u32 size);
    void (*deallocate_texture)(void* object_ptr, void* memory);
};
static_assert(sizeof(AvPlayerMemAllocator) == 40);

// The game's own file access. Only open sees a name, and the other calls get no descriptor, so
// object_ptr must be enough to identify the open file. AvPlayerFileStreamer calls open, size and
// read_offset unchecked and needs all three set; a null close is simply skipped.
struct AvPlayerFileReplacement {
    void* object_ptr;
    /// Negative: failure; otherwise a descriptor.
    s32 (*open)(void* object_ptr, const char* filename);
    s32 (*close)(void* object_ptr);
    /// Bytes read.
    s32 (*read_offset)(void* object_ptr, u8* buffer, u64 position, u32 length);
    // Asked once, right after open; the answer then bounds each read and seek for as long as the
    // streamer lives.
    u64 (*size)(void* object_ptr);
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

enum class AvPlayerEvents : u32 {
    StateStop = 0x01,
    StateReady = 0x02,
    StatePlay = 0x03,
    StatePause = 0x04,
    StateBuffering = 0x05,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};

using AvPlayerEventCallback = void (*)(void* object_ptr, AvPlayerEvents event_id, s32 source_id, void* event_data);

// The callback receives object_ptr back as its first argument, so the game can find its own state
// from it.
struct AvPlayerEventReplacement {
    void* object_ptr;
    AvPlayerEventCallback event_callback;
};
static_assert(sizeof(AvPlayerEventReplacement) == 16);

enum class AvPlayerDebuglevels : u32 { None = 0, Info = 1, Warnings = 2, All = 3 };

// The 40, 40 and 16 bytes of the three tables end at 0x60, and the four-byte fields follow.
// reserved fills 0x6D to 0x6F so that the pointer default_language lands on its 8-byte boundary at
// 0x70.
struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    AvPlayerDebuglevels debug_level;
    u32 base_priority;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 120);
static_assert(offsetof(AvPlayerInitData, event_replacement) == 0x50);
static_assert(offsetof(AvPlayerInitData, num_output_video_framebuffers) == 0x68);
static_assert(offsetof(AvPlayerInitData, auto_start) == 0x6C);
static_assert(offsetof(AvPlayerInitData, default_language) == 0x70);

// The leading this_size moves the three tables 8 bytes further than in AvPlayerInitData, so the
// two cannot be cast into each other. Members end at 0xAC, and the 8-byte alignment of the
// pointers rounds the size up to 176. sceAvPlayerInitEx carries over neither the priorities and
// affinities nor debug_level.
struct AvPlayerInitDataEx {
    size_t this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    AvPlayerDebuglevels debug_level;
    u32 audio_decoder_priority;
    u32 audio_decoder_affinity;
    u32 video_decoder_priority;
    u32 video_decoder_affinity;
    u32 demuxer_priority;
    u32 demuxer_affinity;
    u32 controller_priority;
    u32 controller_affinity;
    u32 http_streaming_priority;
    u32 http_streaming_affinity;
    u32 file_streaming_priority;
    u32 file_streaming_affinity;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
};
static_assert(sizeof(AvPlayerInitDataEx) == 176);
static_assert(offsetof(AvPlayerInitDataEx, default_language) == 0x68);
static_assert(offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 0xA4);
static_assert(offsetof(AvPlayerInitDataEx, auto_start) == 0xA8);

// The values are part of the guest interface and not consecutive. GetSourceType derives one from a
// path, while sceAvPlayerAddSourceEx takes one straight from the game, so a value outside this
// list can arrive.
enum class AvPlayerSourceType : u32 { Unknown = 0, FileMp4 = 1, Hls = 8 };
enum class AvPlayerUriType : u32 { Source = 0 };

// length counts the characters at name, which need not be terminated. Pointer and length take 12
// bytes, and tail padding brings the size to 16.
struct AvPlayerUri {
    const char* name;
    u32 length;
};
static_assert(sizeof(AvPlayerUri) == 16);

// The 16 bytes of uri and 64 reserved ones put source_type at 0x50; the trailing 44 complete the
// 128.
struct AvPlayerSourceDetails {
    AvPlayerUri uri;
    u8 reserved1[64];
    AvPlayerSourceType source_type;
    u8 reserved2[44];
};
static_assert(sizeof(AvPlayerSourceDetails) == 128);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 0x50);

enum class AvPlayerVideoDecoderType : u32 { Default = 0, Reserved1 = 1, Software = 2, Software2 = 3 };
enum class AvPlayerAudioDecoderType : u32 { Default = 0, Reserved1 = 1, Reserved2 = 2 };

// Neither union records which member is in use; the position inside AvPlayerPostInitData, video or
// audio, tells that. Every variant of decoder_params fills the same 28 bytes, for avc_sw2 as 4 + 4
// + 4 + 16, so with decoder_type the total is always 32.
struct AvPlayerDecoderInit {
    union {
        AvPlayerVideoDecoderType video_type;
        AvPlayerAudioDecoderType audio_type;
        u8 reserved[4];
    } decoder_type;
    union {
        struct {
            s32 cpu_affinity_mask;
            s32 cpu_thread_priority;
            u8 decode_pipeline_depth;
            u8 compute_pipe_id;
            u8 compute_queue_id;
            u8 enable_interlaced;
            u8 reserved[16];
        } avc_sw2;
        struct {
            u8 audio_channel_order;
            u8 reserved[27];
        } aac;
        u8 reserved[28];
    } decoder_params;
};
static_assert(sizeof(AvPlayerDecoderInit) == 32);

struct AvPlayerHTTPCtx {
    u32 http_context_id;
    u32 ssl_context_id;
};

// Nothing in here is wider than 4 bytes, so there is no padding: 4 + 32 + 32 puts http_context at
// 0x44, and 8 + 56 more give 132. Adding a pointer or u64 would raise the alignment to 8 and
// change the size.
struct AvPlayerPostInitData {
    u32 demux_video_buffer_size;
    AvPlayerDecoderInit video_decoder_init;
    AvPlayerDecoderInit audio_decoder_init;
    AvPlayerHTTPCtx http_context;
    u8 reserved[56];
};
static_assert(sizeof(AvPlayerPostInitData) == 132);
static_assert(offsetof(AvPlayerPostInitData, http_context) == 0x44);

enum class AvPlayerStreamType : u32 { Video = 0, Audio = 1, TimedText = 2, Unknown = 3 };

struct AvPlayerAudio {
    u16 channel_count;
    u8 reserved1[2];
    u32 sample_rate;
    u32 size;
    char language_code[4];
};

struct AvPlayerVideo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    char language_code[4];
};

struct AvPlayerTextPosition {
    u16 top;
    u16 left;
    u16 bottom;
    u16 right;
};

struct AvPlayerTimedText {
    char language_code[4];
    u16 text_size;
    u16 font_size;
    AvPlayerTextPosition position;
};

// Four views of the same 16 bytes with no tag of their own. In AvPlayerStreamInfo the neighbouring
// type says which one applies.
union AvPlayerStreamDetails {
    u8 reserved[16];
    AvPlayerAudio audio;
    AvPlayerVideo video;
    AvPlayerTimedText subs;
};
static_assert(sizeof(AvPlayerStreamDetails) == 16);

// The union needs only 4-byte alignment, so reserved is what places details at 8. Without it
// details would move to 4 while duration stayed at 0x18 through padding, and neither assertion
// below would notice.
struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration;   // milliseconds
    u64 start_time; // always 0
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);
static_assert(offsetof(AvPlayerStreamInfo, duration) == 0x18);

// Holds no stream type, so the game knows from the export it called whether to read details as
// video or audio. p_data and reserved end at 12, and the compiler adds 4 bytes to align timestamp
// at 0x10.
struct AvPlayerFrameInfo {
    u8* p_data;
    u8 reserved[4];
    u64 timestamp; // milliseconds
    AvPlayerStreamDetails details;
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);
static_assert(offsetof(AvPlayerFrameInfo, timestamp) == 0x10);
static_assert(offsetof(AvPlayerFrameInfo, details) == 0x18);

struct AvPlayerAudioEx {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    u8 language_code[4];
    u8 reserved1[64];
};

// The first 16 bytes match AvPlayerVideo, and the extra fields follow. Three single-byte fields
// end at 0x2B, so the 37 reserved bytes bring the structure to exactly 80.
struct AvPlayerVideoEx {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 language_code[4];
    u32 framerate;
    u32 crop_left_offset;
    u32 crop_right_offset;
    u32 crop_top_offset;
    u32 crop_bottom_offset;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    bool video_full_range_flag;
    u8 reserved1[37];
};
static_assert(offsetof(AvPlayerVideoEx, pitch) == 0x24);
static_assert(offsetof(AvPlayerVideoEx, luma_bit_depth) == 0x28);

struct AvPlayerTimedTextEx {
    u8 language_code[4];
    u8 reserved[12];
    u8 reserved1[64];
};

// Each member is padded to the same 80 bytes, so the size does not depend on the kind of stream.
union AvPlayerStreamDetailsEx {
    AvPlayerAudioEx audio;
    AvPlayerVideoEx video;
    AvPlayerTimedTextEx subs;
    u8 reserved1[80];
};
static_assert(sizeof(AvPlayerStreamDetailsEx) == 80);

// Has the same first 24 bytes as AvPlayerFrameInfo but 80 bytes of details instead of 16, so 104
// in all. A frame of the smaller type must never be passed where this one is filled.
struct AvPlayerFrameInfoEx {
    void* p_data;
    u8 reserved[4];
    u64 timestamp; // milliseconds
    AvPlayerStreamDetailsEx details;
};
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
static_assert(offsetof(AvPlayerFrameInfoEx, details) == 0x18);

// Set through sceAvPlayerSetAvSyncMode; a source asks for the current mode through
// AvPlayerStateCallback::GetSyncMode.
enum class AvPlayerAvSyncMode : u32 { Default = 0, None = 1 };

using AvPlayerLogCallback = int (*)(void* user_data, const char* format, va_list args);

// Left incomplete here, so code that includes only this header can pass a handle along but cannot
// look inside it. The handle is the object's plain address, with no table behind it that could
// recognise a stale one.
class AvPlayer;
using AvPlayerHandle = AvPlayer*;

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename);
s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type, AvPlayerSourceDetails* source_details);
int sceAvPlayerChangeStream();
s32 sceAvPlayerClose(AvPlayerHandle handle);
u64 sceAvPlayerCurrentTime(AvPlayerHandle handle);
s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id);
s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id);
bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* p_info);
s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* p_info);
bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info);
AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data);
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_data, AvPlayerHandle* p_player);
bool sceAvPlayerIsActive(AvPlayerHandle handle);
s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time);
s32 sceAvPlayerPause(AvPlayerHandle handle);
s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data);
s32 sceAvPlayerPrintf(const char* format, ...);
s32 sceAvPlayerResume(AvPlayerHandle handle);
s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_mode);
s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback log_cb, void* user_data);
s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag);
s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed);
s32 sceAvPlayerStart(AvPlayerHandle handle);
s32 sceAvPlayerStop(AvPlayerHandle handle);
s32 sceAvPlayerStreamCount(AvPlayerHandle handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

/// The source type a path names by its extension (URIs without their query and fragment).
AvPlayerSourceType GetSourceType(std::string_view path);
/// Equal length and equal characters after tolower.
bool iequals(std::string_view l, std::string_view r);

/// Adds the library's 26 exports to the symbol table. Called once at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
