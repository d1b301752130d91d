/*
 * Runs one player's state machine between the game's calls, the media source and a controller
 * thread. Adding a source opens it and queues an event; the controller then looks for streams and
 * announces Ready, after which either the game starts playback or, in auto-start mode, the player
 * picks streams and starts itself. While idle, the controller polls the source to move between
 * Play and Buffering and to announce the end of the run. The source lock is taken before the state
 * machine's mutex and is released before an event goes to the game, because a callback may call
 * back into the player and take that lock again.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "shim/common/log.h"

namespace Libraries::AvPlayer {

namespace {

// The pause between two polls of the source when no event is queued, and so also about how long a
// stop request can wait on the sleeping controller.
constexpr auto ControllerIdleSleep = std::chrono::milliseconds{5};
/// The source has frames for playing on once more than this many video packets are queued.
constexpr u32 BufferingThreshold = 10;
constexpr u32 AvStateCount = 15;

// Indexed by the numeric value of AvState, so the order must follow the enum.
constexpr std::array<const char*, AvStateCount> StateNames = {
    "Unknown", "Initial",   "AddingSource", "Ready",     "Play",      "Stop",     "EndOfFile", "Pause",
    "C0x08",   "Jump",      "TrickMode",    "C0x0B",     "Buffering", "Starting", "Error",
};

// One bit per state, which lets a set of states be a single u32. With Stop at 5, as in StateNames,
// its bit is 1 << 5 = 0x20.
constexpr u32 Bit(AvState state) {
    return 1u << static_cast<u32>(state);
}

/// The states from which a change to the target is refused; targets not listed are never refused.
struct RefusedChange {
    AvState target;
    u32 refused_from;
};
// Example with the positions in StateNames: Play is refused from Stop (5), EndOfFile (6) and Error
// (14), a mask of 0x20 | 0x40 | 0x4000 = 0x4060. Only SetState consults this table; ForceState and
// LeavePause pass it by.
constexpr RefusedChange RefusedChanges[] = {
    {AvState::Play, Bit(AvState::Stop) | Bit(AvState::EndOfFile) | Bit(AvState::Error)},
    {AvState::Pause, Bit(AvState::Stop) | Bit(AvState::EndOfFile) | Bit(AvState::Starting) | Bit(AvState::Error)},
    {AvState::Jump, Bit(AvState::Stop) | Bit(AvState::EndOfFile) | Bit(AvState::TrickMode) | Bit(AvState::Starting) |
                        Bit(AvState::Error)},
    {AvState::TrickMode, Bit(AvState::Stop) | Bit(AvState::EndOfFile) | Bit(AvState::Jump) | Bit(AvState::Starting) |
                             Bit(AvState::Error)},
    {AvState::Buffering, Bit(AvState::Stop) | Bit(AvState::EndOfFile) | Bit(AvState::Pause) |
                             Bit(AvState::Starting) | Bit(AvState::Error)},
};

const char* EventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return "Unknown";
}

/// The event that announces a state, when it has one.
std::optional<AvPlayerEvents> EventForState(AvState state) {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        return std::nullopt;
    }
}

} // namespace

// Also accepts values outside the table, since it serves the log line about a refused change.
const char* StateName(AvState state) {
    const u32 index = static_cast<u32>(state);
    return index < AvStateCount ? StateNames[index] : "Invalid";
}

// The game's own callback is kept in m_event_replacement, while the copy in m_init_data is
// redirected to a static function of this class with this object as its argument. EmitEvent thus
// reaches the player first, and ForwardEvent passes the event on to the game.
AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data)
    : m_init_data{init_data}, m_event_replacement{init_data.event_replacement} {
    if (init_data.event_replacement.event_callback != nullptr && !init_data.auto_start) {
        m_init_data.event_replacement.event_callback = &DefaultEventCallback;
    } else {
        // Without a callback the game could not learn that the source is ready, so the player
        // starts by itself even when auto_start was not asked for.
        m_auto_start = true;
        m_init_data.event_replacement.event_callback = &AutoPlayEventCallback;
    }
    m_init_data.event_replacement.object_ptr = this;
    if (init_data.default_language != nullptr) {
        std::memcpy(m_default_language, init_data.default_language, sizeof(m_default_language));
    }
    ForceState(AvState::Initial);
    // Started last, because the controller reads the state and the event queue as soon as it runs.
    m_controller_thread.Run([this](std::stop_token stop) { ControllerThread(stop); });
}

// The source goes first, as its workers report into this object. The controller is joined only
// after the source lock is released: it takes that lock in its polls and could otherwise never
// finish. It may still run a poll after the reset, which is why the polls check m_up_source.
AvPlayerState::~AvPlayerState() {
    {
        std::unique_lock lock{m_source_mutex};
        m_up_source.reset();
    }
    if (m_controller_thread.Joinable()) {
        m_controller_thread.RequestStop();
        m_controller_thread.Join();
    }
    m_event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& post_init_data) {
    m_post_init_data = post_init_data;
}

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(Lib_AvPlayer, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock{m_source_mutex};
        if (m_up_source) {
            LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
            return false;
        }
        // Built in a local and moved into m_up_source only when Init succeeds, so a failed attempt
        // leaves the slot empty and does not block a later AddSource.
        auto source = std::make_unique<AvPlayerSource>(*this);
        if (!source->Init(m_init_data, path)) {
            ForceState(AvState::Error);
            return false;
        }
        m_up_source = std::move(source);
    }
    // Set before the event is pushed. The other way round, the controller could already have
    // reached Ready and this line would put the state back to AddingSource.
    ForceState(AvState::AddingSource);
    m_event_queue.Push({AvEventType::AddSource, {}});
    return true;
}

// Returns -1 without a source, which AutoStart treats like a count of zero.
s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream count. No source.");
        return -1;
    }
    return m_up_source->GetStreamCount();
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return m_up_source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->EnableStream(stream_index);
}

// The caller holds the source lock and sends the StateStop event after releasing it. Returns
// false, with the state unchanged, when there is no source, the state is already Stop, or the
// source had nothing running.
bool AvPlayerState::StopSource() {
    if (!m_up_source || m_current_state == AvState::Stop) {
        return false;
    }
    // Claimed before the source stops: its demultiplexer passes through EndOfFile on the way, and
    // the controller must not announce that as the end of the movie.
    const bool sent = m_eof_stop_event_sent.exchange(true);
    if (!m_up_source->Stop()) {
        // Nothing was stopped, so the flag gets its earlier value back; left at true, it would
        // silence the announcement of a later end of file.
        m_eof_stop_event_sent = sent;
        return false;
    }
    // Must follow the source's Stop, which joins the workers: an EndOfFile they report on the way
    // out would otherwise overwrite Stop.
    ForceState(AvState::Stop);
    return true;
}

bool AvPlayerState::Start() {
    bool stopped = false;
    bool started = false;
    {
        std::unique_lock lock{m_source_mutex};
        if (!m_up_source) {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
            return false;
        }
        const AvState state = m_current_state;
        // In any other state, such as Play, Pause or EndOfFile, the previous run is shut down
        // first, so calling Start again restarts playback. The game then receives StateStop
        // followed by StatePlay.
        if (state != AvState::Ready && state != AvState::Stop) {
            if (!StopSource()) {
                LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
                return false;
            }
            stopped = true;
        }
        // Lets the controller announce the end of the new run; StopSource, or the end of the
        // previous run, may have left the flag set.
        m_eof_stop_event_sent = false;
        ForceState(AvState::Starting);
        started = m_up_source->Start();
        if (started) {
            // The workers are already running here and may have reported EndOfFile or Error.
            // SetState refuses Play from those states, so such a report is not overwritten.
            SetState(AvState::Play);
        } else {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
            ForceState(AvState::Error);
        }
    }
    // Delivered without the source lock, so the game's callback may call the library.
    if (stopped) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
    if (started) {
        EmitEvent(AvPlayerEvents::StatePlay);
    }
    return started;
}

bool AvPlayerState::Stop() {
    {
        // A shared lock is enough because the source object stays in place. Hand-outs may come in
        // at the same time, and the source itself excludes them from its Stop.
        std::shared_lock lock{m_source_mutex};
        if (!StopSource()) {
            return false;
        }
    }
    EmitEvent(AvPlayerEvents::StateStop);
    return true;
}

bool AvPlayerState::Pause() {
    {
        std::shared_lock lock{m_source_mutex};
        const AvState state = m_current_state;
        // Pausing a run that has reached its end counts as success, but changes nothing and sends
        // no event.
        if (state == AvState::EndOfFile) {
            return true;
        }
        if (!m_up_source || state == AvState::Pause || state == AvState::Ready || state == AvState::Initial ||
            state == AvState::Unknown || state == AvState::AddingSource) {
            LOG_ERROR(Lib_AvPlayer, "Could not pause playback.");
            return false;
        }
        m_up_source->Pause();
        if (!SetState(AvState::Pause)) {
            return false;
        }
    }
    EmitEvent(AvPlayerEvents::StatePause);
    return true;
}

bool AvPlayerState::Resume() {
    AvState resumed;
    {
        std::shared_lock lock{m_source_mutex};
        // LeavePause both checks that the player is paused and fills in the state to return to, so
        // the source's clock is resumed only after a real pause.
        if (!m_up_source || !LeavePause(resumed)) {
            LOG_ERROR(Lib_AvPlayer, "Could not resume playback.");
            return false;
        }
        m_up_source->Resume();
    }
    // The event names the state returned to: StatePlay after a pause during Play, StateBuffering
    // after one during Buffering.
    if (const auto event = EventForState(resumed)) {
        EmitEvent(*event);
    }
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    m_sync_mode = sync_mode;
}

AvPlayerAvSyncMode AvPlayerState::GetSyncMode() {
    return m_sync_mode;
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(Lib_AvPlayer, "Could not set loop flag. No source.");
        return false;
    }
    m_up_source->SetLooping(is_looping);
    return true;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetAudioData(audio_info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{m_source_mutex};
    const AvState state = m_current_state;
    // EndOfFile is deliberately not in this list: decoded frames may still be queued then, and the
    // source decides whether any are left.
    if (!m_up_source || state == AvState::Stop || state == AvState::Error) {
        return false;
    }
    return m_up_source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get current time. No source.");
        return 0;
    }
    return m_up_source->CurrentTime();
}

void AvPlayerState::OnWarning(u32 id) {
    AvPlayerEvent event{AvEventType::WarningId, {}};
    // The warning code travels in the num_frames field. Queuing it means the game's callback runs
    // on the controller thread, not on the worker that reported it.
    event.payload.num_frames = id;
    m_event_queue.Push(std::move(event));
}

// Like OnEOF, takes only the state machine's mutex. A worker can therefore report while another
// thread holds the source lock and waits to join it in Stop.
void AvPlayerState::OnError() {
    ForceState(AvState::Error);
}

void AvPlayerState::OnEOF() {
    ForceState(AvState::EndOfFile);
}

// The check and the change happen under one mutex, so no other change can slip in between. A
// refusal leaves both the current and the previous state as they were.
bool AvPlayerState::SetState(AvState state) {
    std::scoped_lock lock{m_state_machine_mutex};
    const AvState current = m_current_state;
    const u32 from = static_cast<u32>(current);
    for (const RefusedChange& change : RefusedChanges) {
        // The range check comes before the shift, so a state value outside the table cannot shift
        // past the mask.
        if (change.target == state && from < AvStateCount && (change.refused_from & (1u << from)) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", StateName(current), StateName(state));
            return false;
        }
    }
    m_previous_state = current;
    m_current_state = state;
    return true;
}

bool AvPlayerState::LeavePause(AvState& resumed) {
    // Straight back to the state the pause interrupted, even where a change to it would be refused
    // (a pause taken while buffering resumes buffering).
    std::scoped_lock lock{m_state_machine_mutex};
    if (m_current_state != AvState::Pause) {
        return false;
    }
    resumed = m_previous_state;
    // Recording Pause as the previous state matters to UpdateBufferingState: after a pause taken
    // while buffering, it finds Pause here and goes on to Play.
    m_previous_state = AvState::Pause;
    m_current_state = resumed;
    return true;
}

void AvPlayerState::ForceState(AvState state) {
    std::scoped_lock lock{m_state_machine_mutex};
    m_previous_state = m_current_state.load();
    m_current_state = state;
}

// Call without the source lock: on StateReady the auto-start callback calls GetStreamCount and
// Start, which take it on this same thread.
void AvPlayerState::EmitEvent(AvPlayerEvents event_id, void* event_data) {
    LOG_INFO(Lib_AvPlayer, "Sending event to the game: id = {}", EventName(event_id));
    const AvPlayerEventReplacement& callback = m_init_data.event_replacement;
    if (callback.event_callback != nullptr) {
        callback.event_callback(callback.object_ptr, event_id, 0, event_data);
    }
}

void AvPlayerState::ForwardEvent(AvPlayerEvents event_id, void* event_data) {
    if (m_event_replacement.event_callback != nullptr) {
        m_event_replacement.event_callback(m_event_replacement.object_ptr, event_id, 0, event_data);
    }
}

void AvPlayerState::DefaultEventCallback(void* handle, AvPlayerEvents event_id, s32, void* event_data) {
    static_cast<AvPlayerState*>(handle)->ForwardEvent(event_id, event_data);
}

void AvPlayerState::AutoPlayEventCallback(void* handle, AvPlayerEvents event_id, s32, void* event_data) {
    auto* const self = static_cast<AvPlayerState*>(handle);
    // In auto-start mode StateReady is consumed here and the game does not see it; the other
    // events are forwarded.
    if (event_id == AvPlayerEvents::StateReady) {
        self->AutoStart();
        return;
    }
    self->ForwardEvent(event_id, event_data);
}

// Runs on the controller thread, inside the handling of the AddSource event. With no streams, or
// when a stream's info cannot be read, it stops instead of starting.
void AvPlayerState::AutoStart() {
    const s32 count = GetStreamCount();
    if (count <= 0) {
        Stop();
        return;
    }
    // Per type: the last stream in the preferred language, else the first of the type.
    std::optional<u32> chosen[3];
    const bool has_language = m_default_language[0] != '\0';
    for (u32 index = 0; index < static_cast<u32>(count); ++index) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(index, info)) {
            Stop();
            return;
        }
        const char* language = nullptr;
        switch (info.type) {
        case AvPlayerStreamType::Video:
            language = info.details.video.language_code;
            break;
        case AvPlayerStreamType::Audio:
            language = info.details.audio.language_code;
            break;
        case AvPlayerStreamType::TimedText:
            language = info.details.subs.language_code;
            break;
        default:
            // Keeps other types away from the three-slot array below, which is indexed by the
            // type's value.
            continue;
        }
        std::optional<u32>& slot = chosen[static_cast<u32>(info.type)];
        // Example: audio streams 1 "eng", 2 "fre" and 3 "fre" with "fre" preferred. Stream 1 fills
        // the empty slot, 2 replaces it and 3 replaces that, so 3 is enabled. Without a preferred
        // language, stream 1 would stay.
        if (!slot || (has_language && std::strncmp(m_default_language, language, 4) == 0)) {
            slot = index;
        }
    }
    {
        std::shared_lock lock{m_source_mutex};
        if (m_up_source) {
            for (const std::optional<u32>& index : chosen) {
                if (index) {
                    m_up_source->EnableStream(*index);
                }
            }
        }
    }
    // Called after the shared lock above has ended, since Start takes the same mutex exclusively.
    Start();
}

void AvPlayerState::ProcessEvent() {
    // During a Jump the events stay queued and are handled once the state changes.
    if (m_current_state == AvState::Jump) {
        return;
    }
    std::scoped_lock handler{m_event_handler_mutex};
    std::optional<AvPlayerEvent> event = m_event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->event) {
    case AvEventType::WarningId:
        // The pointer leads into the local event, so the payload is valid only while the callback
        // runs.
        EmitEvent(AvPlayerEvents::WarningId, &event->payload);
        break;
    case AvEventType::AddSource: {
        bool found = false;
        {
            std::unique_lock lock{m_source_mutex};
            found = m_up_source && m_up_source->FindStreams();
        }
        if (found) {
            // Set before the event, so that a Start made from the callback finds Ready and does
            // not try to stop a run that never began.
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // Only queued here, so by the time the game gets the warning the state is already
            // Error.
            OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED));
            ForceState(AvState::Error);
        }
        break;
    }
    default:
        break;
    }
}

void AvPlayerState::UpdateEndOfFileState() {
    {
        std::shared_lock lock{m_source_mutex};
        // The order of the tests matters: the flag is claimed only once the source is inactive.
        // While frames remain, each poll returns early; the first poll after that finds false and
        // sends StateStop, and later polls find true.
        if (!m_up_source || m_up_source->IsActive() || m_eof_stop_event_sent.exchange(true)) {
            return;
        }
    }
    EmitEvent(AvPlayerEvents::StateStop);
}

void AvPlayerState::UpdateBufferingState() {
    switch (m_current_state.load()) {
    case AvState::EndOfFile:
        UpdateEndOfFileState();
        break;
    case AvState::Buffering: {
        bool has_frames = false;
        {
            std::shared_lock lock{m_source_mutex};
            // Play gives way to Buffering when no packet is queued, but returns only above ten,
            // that is from eleven on, so that playback does not flip between the two with every
            // packet. When the source gives no answer, the state stays as it is in both cases.
            has_frames = m_up_source && m_up_source->HasFrames(BufferingThreshold).value_or(false);
        }
        if (!has_frames) {
            break;
        }
        const AvState previous = m_previous_state;
        // Compares positions in the state order. Coming from Play (4) or Pause (7) leads to Play,
        // as both are at most TrickMode (10); a later state such as Starting (13) is restored as
        // it was.
        const AvState next = static_cast<u32>(previous) <= static_cast<u32>(AvState::TrickMode) ? AvState::Play
                                                                                                 : previous;
        if (SetState(next)) {
            if (const auto event = EventForState(next)) {
                EmitEvent(*event);
            }
        }
        break;
    }
    case AvState::Play: {
        bool dry = false;
        {
            std::shared_lock lock{m_source_mutex};
            dry = m_up_source && !m_up_source->HasFrames(0).value_or(true);
        }
        // The source lock is already released, so the game may have stopped or paused in between.
        // SetState then refuses Buffering and no event is sent.
        if (dry && SetState(AvState::Buffering)) {
            EmitEvent(AvPlayerEvents::StateBuffering);
        }
        break;
    }
    default:
        break;
    }
}

void AvPlayerState::ControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Pelorin:AvController");
    while (!stop.stop_requested()) {
        // Queued events are handled one after another without sleeping; the source is polled only
        // when the queue is empty.
        if (m_event_queue.Size() != 0) {
            ProcessEvent();
            continue;
        }
        std::this_thread::sleep_for(ControllerIdleSleep);
        UpdateBufferingState();
    }
}

} // namespace Libraries::AvPlayer
