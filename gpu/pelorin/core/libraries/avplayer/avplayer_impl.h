// The object behind the game's player handle: the game's init data, the forwarders that stand for
// the game's memory and file callbacks, and the state machine it forwards every export to.
//
// Any game thread may call it; the state's locks make concurrent calls safe. The file forwarders
// are serialised by m_file_io_mutex, so one player never runs two of the game's file callbacks at
// once; the memory forwarders are not serialised.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

class AvPlayerState;

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);
    ~AvPlayer();
    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    void PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 stream_index);
    s32 Start();
    s32 Stop();
    s32 Pause();
    s32 Resume();
    s32 SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    bool SetLooping(bool is_looping);
    u64 CurrentTime();

    /// The init data the player itself uses: the game's, with the callbacks below in place of the
    /// game's memory and (when all four are given) file callbacks.
    const AvPlayerInitData& InitData() const {
        return m_init_data;
    }

private:
    static void* Allocate(void* handle, u32 alignment, u32 size);
    static void Deallocate(void* handle, void* memory);
    static void* AllocateTexture(void* handle, u32 alignment, u32 size);
    static void DeallocateTexture(void* handle, void* memory);
    static s32 OpenFile(void* handle, const char* filename);
    static s32 CloseFile(void* handle);
    static s32 ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* handle);

    AvPlayerInitData StubInitData(const AvPlayerInitData& data);

    AvPlayerInitData m_init_data{};
    AvPlayerInitData m_init_data_original{};
    std::mutex m_file_io_mutex;
    std::unique_ptr<AvPlayerState> m_state;
};

} // namespace Libraries::AvPlayer
