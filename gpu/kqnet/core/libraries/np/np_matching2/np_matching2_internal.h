// libSceNpMatching2's process-wide machinery: the context table (ids 1..10), the module state
// with its request-id counter, and the event dispatcher that calls every game callback on one
// guest thread ("SceNpMatching2Ex").
//
// Threads: game threads (every entry point), the protocol client's reader thread (replies and room
// notices) and the signaling threads call in. Lock order: the context table's mutex before the
// handler's cache-map mutex, which is released before a context's cache mutex is taken; a cache's
// mutex before the event queue's. No lock of this unit is held while a game callback runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace Libraries::Np {
class NpHandler;
}

namespace Libraries::Np::NpMatching2 {

inline constexpr s32 kMatching2ErrorContextMax = static_cast<s32>(0x80550c04);
inline constexpr s32 kMatching2ErrorContextAlreadyStarted = static_cast<s32>(0x80550c07);
inline constexpr s32 kMatching2ErrorContextNotStarted = static_cast<s32>(0x80550c08);
inline constexpr s32 kMatching2ErrorInvalidArgument = static_cast<s32>(0x80550c0a);
inline constexpr s32 kMatching2ErrorContextNotFound = static_cast<s32>(0x80550c0b);
/// The library's default pool: the least the queued notifications may hold.
inline constexpr std::size_t kMinimumQueueBudget = 0x20000;

struct RequestCallbackInfo {
    OrbisNpMatching2RequestCallback callback = nullptr;
    void* arg = nullptr;
    /// The request's timeout in microseconds (the option's, else the context's default); 0: none
    /// given.
    u32 timeout_us = 0;
};

/// A context's callbacks with the arguments the game registered with them.
struct ContextCallbacks {
    OrbisNpMatching2ContextCallback context_callback = nullptr;
    void* context_callback_arg = nullptr;
    OrbisNpMatching2RequestCallback default_request_callback = nullptr;
    void* default_request_callback_arg = nullptr;
    u32 default_request_timeout_us = 0;
    OrbisNpMatching2RoomEventCallback room_event_callback = nullptr;
    void* room_event_callback_arg = nullptr;
    OrbisNpMatching2RoomMessageCallback room_message_callback = nullptr;
    void* room_message_callback_arg = nullptr;
    OrbisNpMatching2LobbyEventCallback lobby_event_callback = nullptr;
    void* lobby_event_callback_arg = nullptr;
    OrbisNpMatching2LobbyMessageCallback lobby_message_callback = nullptr;
    void* lobby_message_callback_arg = nullptr;
    OrbisNpMatching2SignalingCallback signaling_callback = nullptr;
    void* signaling_callback_arg = nullptr;
};

/// One live context. Held shared: the table, queued events and requests in flight keep it alive,
/// and such holders still see its callbacks after it left the table. The state flags and the
/// callbacks are guarded by the table's mutex (`ContextManager::Modify`, `ContextManager::Callbacks`);
/// the room fields by the context's room-cache lock; the rest never changes after creation.
struct ContextObject : std::enable_shared_from_this<ContextObject>, ContextCallbacks {
    OrbisNpMatching2ContextId ctx_id = 0;
    bool started = false;
    /// A stop was asked for and its STOPPED event has not been delivered yet.
    bool stop_pending = false;
    /// The game destroyed the context while its stop was pending.
    bool destroy_pending = false;
    /// Created by the A entry point: users are reported as account id, platform and online id.
    bool a_variant = false;
    OrbisNpMatching2ServerId server_id = 1;
    OrbisNpServiceLabel service_label = 0;
    OrbisNpId owner_np_id{};
    OrbisNpOnlineId online_id{};
    u32 world_id = 0;
    u64 lobby_id = 0;
    /// The room this context is in (0: none), its own member id there and whether it owns it.
    u64 room_id = 0;
    u16 my_member_id = 0;
    bool is_room_owner = false;
    u32 max_slot = 5;
    OrbisNpMatching2Flags flag_attr = 0;
};

/// The context table: ids 1..10, handed out round robin after the last one given.
class ContextManager {
public:
    static constexpr u16 kMaxContexts = 10;

    /// `handler` owns this table and the room caches it resets.
    explicit ContextManager(NpHandler& handler) : m_handler(handler) {}

    /// Creates a context and writes its id to `out_ctx_id`: 0, 0x80550c0a for a null out pointer,
    /// 0x80550c04 when all ten ids are taken. Starts from an empty room cache for the id and the
    /// context callback registered for all contexts. `owner` may be null (an all-zero NpId).
    s32 CreateContext(const OrbisNpId* owner, OrbisNpServiceLabel service_label, u16* out_ctx_id, bool a_variant);
    /// The context of `id`, empty for an id outside 1..10 or a free one.
    std::shared_ptr<ContextObject> Get(u16 id);
    /// 0; 0x80550c0b for no such context; 0x80550c07 when it was started already.
    s32 Start(u16 id);
    /// Marks the stop (0); the STOPPED event's delivery ends it (`CompleteStop`). 0x80550c0b for no
    /// such context; 0x80550c08 when it is not started.
    s32 Stop(u16 id);
    /// False for no such context. During a pending stop the id stays taken until `CompleteStop`.
    bool Destroy(u16 id);
    /// Ends the pending stop of `expected` and completes a destroy deferred meanwhile; nothing when
    /// the slot no longer holds that very record.
    void CompleteStop(u16 id, const std::shared_ptr<ContextObject>& expected);
    /// Registers the context callback for every context, present and later.
    void ApplyContextCallback(OrbisNpMatching2ContextCallback callback, void* arg);
    /// Runs `change` on the context of `id` with the table's lock held (so it sees and leaves the
    /// flags and callbacks consistent); false for no such context. `change` must not call back
    /// into the table or lock a room cache.
    bool Modify(u16 id, const std::function<void(ContextObject&)>& change);
    /// A consistent copy of the record's callbacks, also for a record that left the table.
    ContextCallbacks Callbacks(const ContextObject& ctx);
    /// The callback that answers a request on `ctx`: the option's callback when the game gave one
    /// (with its `arg`), else the context's default request callback (null when none was set); the
    /// timeout likewise, the option's when not 0.
    /// The entry point carries the result with its request to whoever schedules the answer, so
    /// requests sent at once on one context cannot swap callbacks.
    RequestCallbackInfo ChooseRequestCallback(const ContextObject& ctx, const OrbisNpMatching2RequestOptParam* opt);
    /// Drops every context and every room cache; the next id is 1 again and the callback for all
    /// contexts is cleared. Returns how many of the dropped contexts still held their signaling
    /// reference (those not destroyed already while their stop was pending).
    u32 Reset();

private:
    std::shared_ptr<ContextObject> GetLocked(u16 id);

    NpHandler& m_handler;
    std::mutex m_mutex;
    std::array<std::shared_ptr<ContextObject>, kMaxContexts + 1> m_contexts;
    u16 m_next_id = 1;
    OrbisNpMatching2ContextCallback m_pending_context_callback = nullptr;
    void* m_pending_context_callback_arg = nullptr;
};

struct CallbackPayload;

/// An answer on its way to a game callback; which fields count depends on `type`.
struct PendingEvent {
    enum class Type : u32 {
        CONTEXT_CB = 0,
        REQUEST_CB = 1,
        SIGNALING_CB = 2,
        ROOM_EVENT_CB = 3,
        LOBBY_EVENT_CB = 4,
        LOBBY_MESSAGE_CB = 5,
        ROOM_MESSAGE_CB = 6,
    };

    Type type = Type::CONTEXT_CB;
    u16 ctx_id = 0;
    /// Keeps the context record (and so its callbacks) alive until the event is gone; an event
    /// without one is dropped.
    std::shared_ptr<ContextObject> context_owner;
    /// Due when `fire_at` <= now.
    std::chrono::steady_clock::time_point fire_at{};
    OrbisNpMatching2Event ctx_event = 0;
    OrbisNpMatching2EventCause ctx_event_cause = 0;
    s32 error_code = 0;
    u32 req_id = 0;
    OrbisNpMatching2Event req_event = 0;
    /// The request's own callback, chosen when it was submitted
    /// (`ContextManager::ChooseRequestCallback`).
    OrbisNpMatching2RequestCallback request_cb = nullptr;
    void* request_cb_arg = nullptr;
    const void* request_data = nullptr;
    /// Owns what the data pointers point into, until the batch holding the event has been fired.
    /// Declared after `context_owner`, so an event releases its payload first.
    std::shared_ptr<CallbackPayload> payload_owner;
    u64 room_id = 0;
    u16 member_id = 0;
    OrbisNpMatching2Event sig_event = 0;
    u32 conn_id = 0;
    OrbisNpMatching2Event room_event = 0;
    const void* room_event_data = nullptr;
    u64 lobby_id = 0;
    OrbisNpMatching2Event lobby_event = 0;
    const void* lobby_event_data = nullptr;
    u16 src_member_id = 0;
    OrbisNpMatching2Event msg_event = 0;
    const void* message_data = nullptr;
    /// What a queued notification holds of the queue budget, given back when the last copy of the
    /// event is gone (set by `ScheduleEvent`).
    std::shared_ptr<void> budget_charge;
};

/// Whether the event is a notification of the server's (room and lobby events and messages):
/// those count against the game's pool and may be dropped; answers to the game's own requests and
/// the library's own events never are.
bool IsNotification(const PendingEvent& event);

/// The library's process-wide state, owned by the NP handler.
struct NpMatching2State {
    std::atomic<bool> initialized{false};
    u32 next_request_id = 1;
    std::mutex mutex;
    /// The dispatcher's guest thread (a `PthreadT`), null while none runs.
    void* dispatch_thread = nullptr;
    /// Notifications queued for the game hold at most `queue_budget` bytes between them (the
    /// game's pool size); `queued_bytes` is what they hold now. Declared before the queue, which
    /// gives back its charges as it goes.
    std::atomic<std::size_t> queue_budget{kMinimumQueueBudget};
    std::atomic<std::size_t> queued_bytes{0};
    /// Notifications that did not fit, and whether the current burst of them was reported.
    std::atomic<u64> dropped_notifications{0};
    std::atomic<bool> dropping{false};
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::list<PendingEvent> pending_events;
    std::atomic<bool> dispatch_running{false};
    /// A request was parked since the dispatcher last swept (under `queue_mutex`).
    bool sweep_due = false;
};

/// Ends the parked requests whose time is up by `now` (their answers are queued) and returns when
/// the next one is due, none when nothing is parked. Called by the dispatcher without its lock.
using ParkedRequestSweep = std::optional<std::chrono::steady_clock::time_point> (*)(
    std::chrono::steady_clock::time_point now);
/// Installs the sweep (the matchmaking client's) and wakes the dispatcher to run it: a request
/// was just parked. Any thread, no lock of this unit held.
void SweepParkedRequestsSoon(ParkedRequestSweep sweep);

/// The game's pool size (sceNpMatching2Initialize) as the budget of queued notifications; a size
/// below the library's default pool (0 included) gives the default.
void SetNotificationBudget(u64 pool_size);
/// Notifications dropped for want of room since the start.
u64 DroppedNotifications();

/// The next request id: 1, 2, 3 ... across all contexts, 1 again after 0xFFFFFFFF (never 0).
u32 AllocRequestId();
bool IsInitialized();
void SetInitialized(bool initialized);


/// Queues `event` for the dispatcher (any thread; takes only the queue's lock). An event without
/// `context_owner` is dropped with a warning. A notification whose payload does not fit in what
/// the budget has left is dropped: counted, and reported once per burst (a burst ends when the
/// queued notifications have drained to half the budget). False when dropped.
bool ScheduleEvent(PendingEvent event);
/// Starts the dispatcher thread unless it runs already.
void InitEventDispatcher();
/// Stops the dispatcher (a batch being fired is fired to its end), joins it and discards the
/// queued events without calling them. Never from a game callback (the dispatcher would join
/// itself). Nothing when no dispatcher runs.
void TermEventDispatcher();
/// The dispatcher thread's body (argument unused); returns null.
void* EventDispatcherThreadMain(void* arg);

} // namespace Libraries::Np::NpMatching2
