// One video player's state machine: it owns the player's single source, checks every state change
// against the console's table, runs the controller thread ("Pelorin:AvController") that finds the
// streams, watches buffering and the end of the file, and delivers state events to the game.
//
// Threads: the exports call it from any game thread; the controller and the source's workers call
// back through AvPlayerStateCallback. Lock order: m_event_handler_mutex, m_source_mutex,
// m_state_machine_mutex; the event queue's own mutex is innermost. The game's event callback is
// never called while m_source_mutex is held, so it may call back into the library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/hle_thread.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

enum class AvEventType : u32 {
    ChangeFlowState = 21,
    WarningId = 22,
    RevertState = 30,
    AddSource = 40,
    Error = 255,
};

union AvPlayerEventData {
    u32 num_frames;
    AvState state;
    s32 error;
    u32 attempt;
};

struct AvPlayerEvent {
    AvEventType event;
    AvPlayerEventData payload;
};

class AvPlayerState : public AvPlayerStateCallback {
public:
    /// Starts the controller thread; the state is Initial when this returns.
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    /// Destroys the source (stopping its threads and returning its memory), then the controller.
    ~AvPlayerState() override;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    AvPlayerAvSyncMode GetSyncMode() override;
    bool SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    u64 CurrentTime();

    void OnWarning(u32 id) override;
    void OnError() override;
    void OnEOF() override;

    AvState GetState() const {
        return m_current_state.load();
    }

private:
    static void DefaultEventCallback(void* handle, AvPlayerEvents event_id, s32 source_id, void* event_data);
    static void AutoPlayEventCallback(void* handle, AvPlayerEvents event_id, s32 source_id, void* event_data);

    void AutoStart();
    void ForwardEvent(AvPlayerEvents event_id, void* event_data);
    void EmitEvent(AvPlayerEvents event_id, void* event_data = nullptr);
    bool SetState(AvState state);
    void ForceState(AvState state);
    bool LeavePause(AvState& resumed);
    /// Stops the running source; the caller holds m_source_mutex. False when nothing stopped.
    bool StopSource();
    void ProcessEvent();
    void UpdateBufferingState();
    void UpdateEndOfFileState();
    void ControllerThread(std::stop_token stop);

    std::unique_ptr<AvPlayerSource> m_up_source;
    AvPlayerInitData m_init_data{};
    AvPlayerPostInitData m_post_init_data{};
    AvPlayerEventReplacement m_event_replacement{};
    bool m_auto_start = false;
    char m_default_language[4]{};
    std::atomic<AvPlayerAvSyncMode> m_sync_mode{AvPlayerAvSyncMode::Default};

    std::atomic<AvState> m_current_state{AvState::Unknown};
    std::atomic<AvState> m_previous_state{AvState::Unknown};
    std::atomic<bool> m_eof_stop_event_sent{false};

    std::shared_mutex m_source_mutex;
    std::mutex m_state_machine_mutex;
    std::mutex m_event_handler_mutex;
    Kernel::Thread m_controller_thread;
    AvPlayerQueue<AvPlayerEvent> m_event_queue;
};

/// The enumerator's name, as log lines print it.
const char* StateName(AvState state);

} // namespace Libraries::AvPlayer
