/*
 * Keeps the table of matchmaking contexts and delivers queued events to the game's callbacks.
 * Producers hand events to ScheduleEvent; the dispatcher thread takes those that are due and
 * FireEvent calls the callback, either the one carried by the event or the one currently
 * registered in its context. Stopping ties both halves together: Stop marks the context, and the
 * firing of its STOPPED event clears the mark and carries out a destroy asked for meanwhile. The
 * table has its own lock, the queue another, and the notification budget is kept in atomics, so
 * callbacks run with neither lock held.
 */
#include "core/libraries/np/np_matching2/np_matching2_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/thread.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

// Diagnostic dumps of payload bytes stay at debug level and short: they may carry game data.
constexpr std::size_t kDumpBytes = 128;

// The field may be filled to its last byte with no zero, so the length is bounded by its size. The
// view points into `id` and must not outlive it.
std::string_view OnlineIdText(const OrbisNpOnlineId& id) {
    return {id.data, strnlen(id.data, sizeof(id.data))};
}

NpMatching2State& State() {
    return NpHandler::GetInstance().GetMatching2State();
}

ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

// Turns a typed pointer into `const void*`, the form the log formatter accepts for printing an
// address.
const void* P(const void* p) {
    return p;
}

} // namespace

// ---- Context table ----

s32 ContextManager::CreateContext(const OrbisNpId* owner, OrbisNpServiceLabel service_label, u16* out_ctx_id,
                                  bool a_variant) {
    // Checked before the lock and before a slot is chosen, so a null output changes nothing.
    if (out_ctx_id == nullptr) {
        return kMatching2ErrorInvalidArgument;
    }
    std::lock_guard lock{m_mutex};
    u16 id = 0;
    for (u16 k = 0; k < kMaxContexts; ++k) {
        // Searches every id once, starting at m_next_id and wrapping within 1 to kMaxContexts.
        // With m_next_id equal to kMaxContexts, k = 0 gives kMaxContexts and k = 1 gives 1. Id 0
        // is never a candidate, so it can mean "none free" below.
        const u16 candidate = static_cast<u16>((m_next_id - 1 + k) % kMaxContexts + 1);
        if (!m_contexts[candidate]) {
            id = candidate;
            break;
        }
    }
    if (id == 0) {
        return kMatching2ErrorContextMax;
    }
    // The next search starts after the id just given, so a freed id is reused as late as possible
    // and a stale id held by the game is less likely to name a new context.
    m_next_id = id == kMaxContexts ? 1 : static_cast<u16>(id + 1);

    auto ctx = std::make_shared<ContextObject>();
    ctx->ctx_id = id;
    ctx->a_variant = a_variant;
    ctx->service_label = service_label;
    // A new context never sees rooms or peers an earlier holder of its id left behind.
    m_handler.ResetMatching2Cache(id);
    {
        // The cache guard is taken while the table's lock is held. A thread that holds a cache
        // guard must therefore not call into this table, or the two could wait for each other.
        auto cache = m_handler.LockMatching2Cache(id);
        cache->peers.clear();
        cache->rooms.clear();
    }
    // A null owner is accepted: the context is created all the same, with its identity fields left
    // as the object starts out.
    if (owner != nullptr) {
        ctx->owner_np_id = *owner;
        ctx->online_id = owner->handle;
    }
    // A callback registered before this context existed applies to it too; ApplyContextCallback
    // keeps the last one for this purpose.
    ctx->context_callback = m_pending_context_callback;
    ctx->context_callback_arg = m_pending_context_callback_arg;
    m_contexts[id] = std::move(ctx);
    *out_ctx_id = id;
    // `ctx` has been moved into the table, so the name is read back through the slot.
    LOG_INFO(Lib_NpMatching2, "context{} created: id={} online_id={} serviceLabel={:#x}", a_variant ? "A" : "", id,
             OnlineIdText(m_contexts[id]->online_id), service_label);
    return 0;
}

// The caller holds m_mutex. An id of 0 or above kMaxContexts gives an empty pointer, just as a
// free slot does, so callers need a single test.
std::shared_ptr<ContextObject> ContextManager::GetLocked(u16 id) {
    if (id < 1 || id > kMaxContexts) {
        return {};
    }
    return m_contexts[id];
}

// The returned reference keeps the object alive even if the context is destroyed right after. It
// does not freeze its fields; callbacks are to be read through Callbacks, which locks.
std::shared_ptr<ContextObject> ContextManager::Get(u16 id) {
    std::lock_guard lock{m_mutex};
    return GetLocked(id);
}

s32 ContextManager::Start(u16 id) {
    std::lock_guard lock{m_mutex};
    const auto ctx = GetLocked(id);
    if (!ctx) {
        return kMatching2ErrorContextNotFound;
    }
    if (ctx->started) {
        return kMatching2ErrorContextAlreadyStarted;
    }
    ctx->started = true;
    // Starting again before the STOPPED event has fired withdraws the pending stop and any
    // deferred destroy, so CompleteStop later finds nothing to remove.
    ctx->stop_pending = false;
    ctx->destroy_pending = false;
    LOG_INFO(Lib_NpMatching2, "context started: id={}", id);
    return 0;
}

s32 ContextManager::Stop(u16 id) {
    std::lock_guard lock{m_mutex};
    const auto ctx = GetLocked(id);
    if (!ctx) {
        return kMatching2ErrorContextNotFound;
    }
    if (!ctx->started) {
        return kMatching2ErrorContextNotStarted;
    }
    ctx->started = false;
    // Stays set until a STOPPED event for this context is fired. Nothing is queued here, so the
    // caller has to schedule that event; without it a later Destroy would stay deferred.
    ctx->stop_pending = true;
    LOG_INFO(Lib_NpMatching2, "context stopped: id={}", id);
    return 0;
}

// False means only that the id is unknown; true covers both a context removed now and one whose
// removal is deferred.
bool ContextManager::Destroy(u16 id) {
    std::lock_guard lock{m_mutex};
    const auto ctx = GetLocked(id);
    if (!ctx) {
        return false;
    }
    // The STOPPED callback is still due under this id. Keeping the slot filled until then stops
    // CreateContext from giving the same id to a new context in between.
    if (ctx->stop_pending) {
        ctx->destroy_pending = true;
        LOG_INFO(Lib_NpMatching2, "context destroy deferred until stop callback: id={}", id);
        return true;
    }
    m_handler.ResetMatching2Cache(id);
    // Drops the table's reference only. Events already queued hold their own through
    // `context_owner` and are still delivered.
    m_contexts[id].reset();
    LOG_INFO(Lib_NpMatching2, "context destroyed: id={}", id);
    return true;
}

void ContextManager::CompleteStop(u16 id, const std::shared_ptr<ContextObject>& expected) {
    std::lock_guard lock{m_mutex};
    const auto ctx = GetLocked(id);
    // The id may have been handed to another context since the event was queued, for instance
    // after Reset. Comparing the objects, not the ids, leaves such a newcomer alone.
    if (!ctx || ctx != expected) {
        return;
    }
    ctx->stop_pending = false;
    if (ctx->destroy_pending) {
        m_handler.ResetMatching2Cache(id);
        m_contexts[id].reset();
        LOG_INFO(Lib_NpMatching2, "context destroyed after stop callback: id={}", id);
    }
}

// Applies to every existing context and is remembered for those created later. A null callback
// unregisters: FireEvent then logs the event as skipped.
void ContextManager::ApplyContextCallback(OrbisNpMatching2ContextCallback callback, void* arg) {
    std::lock_guard lock{m_mutex};
    m_pending_context_callback = callback;
    m_pending_context_callback_arg = arg;
    for (u16 id = 1; id <= kMaxContexts; ++id) {
        if (m_contexts[id]) {
            m_contexts[id]->context_callback = callback;
            m_contexts[id]->context_callback_arg = arg;
        }
    }
}

bool ContextManager::Modify(u16 id, const std::function<void(ContextObject&)>& change) {
    std::lock_guard lock{m_mutex};
    const auto ctx = GetLocked(id);
    if (!ctx) {
        return false;
    }
    // Runs under the table's lock, so a callback and its argument changed together are also seen
    // together by Callbacks.
    change(*ctx);
    return true;
}

// Returns a copy of the callback part, so the lock is released before the game is called and a
// callback may itself register others.
ContextCallbacks ContextManager::Callbacks(const ContextObject& ctx) {
    std::lock_guard lock{m_mutex};
    return static_cast<const ContextCallbacks&>(ctx);
}

RequestCallbackInfo ContextManager::ChooseRequestCallback(const ContextObject& ctx,
                                                          const OrbisNpMatching2RequestOptParam* opt) {
    std::lock_guard lock{m_mutex};
    RequestCallbackInfo chosen{ctx.default_request_callback, ctx.default_request_callback_arg,
                               ctx.default_request_timeout_us};
    // Callback and argument are taken as a pair: an option without a callback has its argument
    // ignored too. The timeout is chosen separately, so an option with a null callback and a
    // timeout of 2000000 gives the default callback and argument with 2000000 microseconds.
    if (opt != nullptr && opt->callback != nullptr) {
        chosen.callback = opt->callback;
        chosen.arg = opt->arg;
    }
    if (opt != nullptr && opt->timeout != 0) {
        chosen.timeout_us = opt->timeout;
    }
    return chosen;
}

u32 ContextManager::Reset() {
    std::lock_guard lock{m_mutex};
    auto dropped = std::move(m_contexts);
    m_contexts = {};
    u32 referenced = 0;
    for (auto& ctx : dropped) {
        // Contexts the game has already destroyed, and which only wait for their stop callback,
        // are not counted. With three contexts, one of them in that state, the result is 2.
        if (ctx && !ctx->destroy_pending) {
            ++referenced;
        }
        ctx.reset();
    }
    m_handler.ResetMatching2Caches();
    // The first context created after a reset gets id 1 again, and a context callback registered
    // earlier no longer applies.
    m_next_id = 1;
    m_pending_context_callback = nullptr;
    m_pending_context_callback_arg = nullptr;
    return referenced;
}

// ---- Module state ----

u32 AllocRequestId() {
    auto& state = State();
    std::lock_guard lock{state.mutex};
    const u32 id = state.next_request_id;
    // Wraps from 0xFFFFFFFF to 1, passing over 0, so the counter never moves to 0.
    state.next_request_id = id == 0xFFFFFFFFu ? 1 : id + 1;
    return id;
}

bool IsInitialized() {
    return State().initialized.load();
}

void SetInitialized(bool initialized) {
    State().initialized.exchange(initialized);
}


// ---- Dispatcher ----

std::string HexPreview(const void* data, std::size_t size, std::size_t max_bytes) {
    if (data == nullptr || size == 0) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const u8*>(data);
    const std::size_t shown = std::min(size, max_bytes);
    std::string out;
    // Two digits and a separator for each byte, plus four characters for the " ..." mark, so the
    // string does not grow while it is filled.
    out.reserve(shown * 3 + 4);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    // Marks a cut dump: the bytes 01 ab ff with a limit of 2 give "01 ab ...", while a limit of 3
    // gives "01 ab ff".
    if (size > max_bytes) {
        out += " ...";
    }
    return out;
}

namespace {

// A payload need not hold every kind of record, so a null one gives no line.
void LogCallbackObject(const char* name, const void* record, std::size_t size) {
    if (record != nullptr) {
        LOG_DEBUG(Lib_NpMatching2, "Callback payload {}: ptr={} size={:#x} raw={}", name, record, size,
                  HexPreview(record, size, kDumpBytes));
    }
}

// `Member` must have an `npId` with a `handle`; the A records are dumped by the caller without a
// name.
template <typename Member>
void LogMemberNpId(const char* label, std::size_t index, const Member& member) {
    LOG_DEBUG(Lib_NpMatching2, "Callback payload {}[{}]: ptr={} size={:#x} npid='{}' npid_raw={} raw={}", label, index,
              P(&member), sizeof(member), OnlineIdText(member.npId.handle),
              HexPreview(&member.npId, sizeof(member.npId), kDumpBytes), HexPreview(&member, sizeof(member), kDumpBytes));
}

// Dereferences `payload_owner` without a test; FireEvent checks it first.
void LogCreateJoinCallbackPayload(const PendingEvent& event) {
    const CallbackPayload& payload = *event.payload_owner;
    LOG_DEBUG(Lib_NpMatching2,
              "Callback create/join payload begin: ctx={} reqId={} event={:#x} data={} normal_members={} a_members={}",
              event.ctx_id, event.req_id, event.req_event, event.request_data, payload.member_data.size(),
              payload.member_data_a.size());
    LogCallbackObject("create_join_response", payload.create_join_response.get(),
                      sizeof(OrbisNpMatching2CreateJoinRoomResponse));
    LogCallbackObject("create_join_response_a", payload.create_join_response_a.get(),
                      sizeof(OrbisNpMatching2CreateJoinRoomResponseA));
    LogCallbackObject("room_data", payload.room_data.get(), sizeof(OrbisNpMatching2RoomDataInternal));
    for (std::size_t i = 0; i < payload.member_data.size(); ++i) {
        LogMemberNpId("member", i, payload.member_data[i]);
    }
    for (std::size_t i = 0; i < payload.member_data_a.size(); ++i) {
        LOG_DEBUG(Lib_NpMatching2, "Callback payload member_a[{}]: ptr={} size={:#x} raw={}", i,
                  P(&payload.member_data_a[i]), sizeof(payload.member_data_a[i]),
                  HexPreview(&payload.member_data_a[i], sizeof(payload.member_data_a[i]), kDumpBytes));
    }
    LOG_DEBUG(Lib_NpMatching2, "Callback create/join payload end: ctx={} reqId={} event={:#x}", event.ctx_id,
              event.req_id, event.req_event);
}

void LogMemberJoinedCallbackPayload(const PendingEvent& event) {
    const CallbackPayload& payload = *event.payload_owner;
    LOG_DEBUG(Lib_NpMatching2, "Callback member-joined payload begin: ctx={} room={} event={:#x} data={}",
              event.ctx_id, event.room_id, event.room_event, event.room_event_data);
    LogCallbackObject("room_member_update", payload.room_member_update.get(), sizeof(OrbisNpMatching2RoomMemberUpdate));
    LogCallbackObject("room_member_update_a", payload.room_member_update_a.get(),
                      sizeof(OrbisNpMatching2RoomMemberUpdateA));
    LogCallbackObject("joined_member_a", payload.event_member_a.get(), sizeof(OrbisNpMatching2RoomMemberDataInternalA));
    if (const auto* member = payload.event_member.get()) {
        LOG_DEBUG(Lib_NpMatching2, "Callback payload joined_member: ptr={} size={:#x} npid='{}' npid_raw={} raw={}",
                  P(member), sizeof(*member), OnlineIdText(member->npId.handle),
                  HexPreview(&member->npId, sizeof(member->npId), kDumpBytes),
                  HexPreview(member, sizeof(*member), kDumpBytes));
    }
    LOG_DEBUG(Lib_NpMatching2, "Callback member-joined payload end: ctx={} room={} event={:#x}", event.ctx_id,
              event.room_id, event.room_event);
}

// The type behind `message_data` is chosen by the context's variant alone, so the flag must match
// the record the producer built. `message_data` must not be null.
void LogRoomMessage(const PendingEvent& event, bool a_variant) {
    if (a_variant) {
        const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfoA*>(event.message_data);
        LOG_DEBUG(Lib_NpMatching2, "callback ROOM_MESSAGE_A data: filtered={} cast={} dst={} srcMember={} msg={} msgLen={}",
                  info->filtered, info->castType, P(info->dst), info->srcMember.accountId, info->msg, info->msgLen);
    } else {
        const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(event.message_data);
        LOG_DEBUG(Lib_NpMatching2, "callback ROOM_MESSAGE data: filtered={} cast={} dst={} srcNpId={} msg={} msgLen={}",
                  info->filtered, info->castType, P(info->dst),
                  info->srcMember ? OnlineIdText(info->srcMember->handle) : std::string_view{}, info->msg, info->msgLen);
    }
}

bool IsCreateJoinEvent(OrbisNpMatching2Event event) {
    return event == ORBIS_NP_MATCHING2_REQUEST_EVENT_CREATE_JOIN_ROOM ||
           event == ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_ROOM ||
           event == ORBIS_NP_MATCHING2_REQUEST_EVENT_CREATE_JOIN_ROOM_A ||
           event == ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_ROOM_A;
}

bool IsMemberJoinedEvent(OrbisNpMatching2Event event) {
    return event == ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED || event == ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED_A;
}

// Runs on the dispatcher thread with no lock of this unit held. The callbacks are read under the
// context table's lock at the moment of firing (game threads register them concurrently).
void FireEvent(const PendingEvent& event) {
    using Type = PendingEvent::Type;
    const u32 type = static_cast<u32>(event.type);
    if (!event.context_owner) {
        LOG_WARNING(Lib_NpMatching2, "type={} dropped: ctx={} not found", type, event.ctx_id);
        return;
    }
    // Asked once so that the payload dumps, which build long strings, are skipped altogether when
    // debug lines are off.
    const bool debug = Common::Log::ShouldLog(spdlog::level::debug);
    const ContextObject& ctx = *event.context_owner;
    switch (event.type) {
    case Type::CONTEXT_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.context_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback CONTEXT ctx={} event={:#x} SKIPPED: no callback", event.ctx_id,
                        event.ctx_event);
        } else {
            LOG_INFO(Lib_NpMatching2, "callback CONTEXT ctx={} event={:#x} cause={} err={:#x}", event.ctx_id,
                     event.ctx_event, event.ctx_event_cause, static_cast<u32>(event.error_code));
            cb.context_callback(event.ctx_id, event.ctx_event, event.ctx_event_cause, event.error_code,
                                cb.context_callback_arg);
        }
        // Done after the callback has returned, so the context is still in the table while the
        // game handles the event, and done without a callback as well, since a deferred destroy
        // would otherwise never finish.
        if (event.ctx_event == ORBIS_NP_MATCHING2_CONTEXT_EVENT_STOPPED) {
            Contexts().CompleteStop(event.ctx_id, event.context_owner);
        }
        break;
    }
    case Type::REQUEST_CB:
        // The callback travels in the event, chosen when the request was made, so a later change
        // of the context's default does not affect it.
        if (event.request_cb == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback REQUEST ctx={} reqId={} event={:#x} SKIPPED: no callback",
                        event.ctx_id, event.req_id, event.req_event);
            break;
        }
        if (debug && event.payload_owner && IsCreateJoinEvent(event.req_event)) {
            LogCreateJoinCallbackPayload(event);
        }
        LOG_INFO(Lib_NpMatching2, "callback REQUEST ctx={} reqId={} event={:#x} err={:#x} data={}", event.ctx_id,
                 event.req_id, event.req_event, static_cast<u32>(event.error_code), event.request_data);
        event.request_cb(event.ctx_id, event.req_id, event.req_event, event.error_code, event.request_data,
                         event.request_cb_arg);
        break;
    case Type::SIGNALING_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.signaling_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback SIGNALING ctx={} room={} event={:#x} SKIPPED: no callback",
                        event.ctx_id, event.room_id, event.sig_event);
            break;
        }
        LOG_INFO(Lib_NpMatching2, "callback SIGNALING ctx={} room={} member={} event={:#x} err={:#x}", event.ctx_id,
                 event.room_id, event.member_id, event.sig_event, static_cast<u32>(event.error_code));
        cb.signaling_callback(event.ctx_id, event.room_id, event.member_id, event.sig_event, event.error_code,
                              cb.signaling_callback_arg);
        break;
    }
    case Type::ROOM_EVENT_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.room_event_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback ROOM_EVENT ctx={} room={} event={:#x} SKIPPED: no callback",
                        event.ctx_id, event.room_id, event.room_event);
            break;
        }
        if (debug && event.payload_owner && IsMemberJoinedEvent(event.room_event)) {
            LogMemberJoinedCallbackPayload(event);
        }
        LOG_INFO(Lib_NpMatching2, "callback ROOM_EVENT ctx={} room={} event={:#x} data={}", event.ctx_id,
                 event.room_id, event.room_event, event.room_event_data);
        cb.room_event_callback(event.ctx_id, event.room_id, event.room_event, event.room_event_data,
                               cb.room_event_callback_arg);
        break;
    }
    case Type::LOBBY_EVENT_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.lobby_event_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback LOBBY_EVENT ctx={} lobby={} event={:#x} SKIPPED: no callback",
                        event.ctx_id, event.lobby_id, event.lobby_event);
            break;
        }
        LOG_INFO(Lib_NpMatching2, "callback LOBBY_EVENT ctx={} lobby={} event={:#x} data={}", event.ctx_id,
                 event.lobby_id, event.lobby_event, event.lobby_event_data);
        cb.lobby_event_callback(event.ctx_id, event.lobby_id, event.lobby_event, event.lobby_event_data,
                                cb.lobby_event_callback_arg);
        break;
    }
    case Type::LOBBY_MESSAGE_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.lobby_message_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback LOBBY_MESSAGE ctx={} lobby={} SKIPPED: no callback", event.ctx_id,
                        event.lobby_id);
            break;
        }
        LOG_INFO(Lib_NpMatching2, "callback LOBBY_MESSAGE ctx={} lobby={} src={} event={:#x}", event.ctx_id,
                 event.lobby_id, event.src_member_id, event.msg_event);
        cb.lobby_message_callback(event.ctx_id, event.lobby_id, event.src_member_id, event.msg_event,
                                  event.message_data, cb.lobby_message_callback_arg);
        break;
    }
    case Type::ROOM_MESSAGE_CB: {
        const auto cb = Contexts().Callbacks(ctx);
        if (cb.room_message_callback == nullptr) {
            LOG_WARNING(Lib_NpMatching2, "callback ROOM_MESSAGE ctx={} room={} SKIPPED: no callback", event.ctx_id,
                        event.room_id);
            break;
        }
        // A message may come without a record, and LogRoomMessage reads through the pointer.
        if (debug && event.message_data != nullptr) {
            LogRoomMessage(event, ctx.a_variant);
        }
        LOG_INFO(Lib_NpMatching2,
                 "callback ROOM_MESSAGE ctx={} room={} src={} event={:#x} cb={} data={} userdata={} aVariant={}",
                 event.ctx_id, event.room_id, event.src_member_id, event.msg_event,
                 reinterpret_cast<const void*>(cb.room_message_callback), event.message_data,
                 cb.room_message_callback_arg, ctx.a_variant);
        cb.room_message_callback(event.ctx_id, event.room_id, event.src_member_id, event.msg_event,
                                 event.message_data, cb.room_message_callback_arg);
        break;
    }
    default:
        break;
    }
}

} // namespace

// Only these kinds are charged to the queue budget and may be dropped. Context, request and
// signaling events are queued whatever the budget, since a lost one would leave the game without
// an answer or a state change.
bool IsNotification(const PendingEvent& event) {
    using Type = PendingEvent::Type;
    return event.type == Type::ROOM_EVENT_CB || event.type == Type::ROOM_MESSAGE_CB ||
           event.type == Type::LOBBY_EVENT_CB || event.type == Type::LOBBY_MESSAGE_CB;
}

void SetNotificationBudget(u64 pool_size) {
    // A pool size below the minimum is raised to it. Lowering the budget drops nothing already
    // queued; new notifications are refused until enough has drained.
    State().queue_budget.store(static_cast<std::size_t>(std::max<u64>(pool_size, kMinimumQueueBudget)));
}

u64 DroppedNotifications() {
    return State().dropped_notifications.load();
}

namespace {

// A notification's share of the budget, given back when the event holding it is gone.
class BudgetCharge {
public:
    // Records a charge that ChargeBudget has already added; it adds nothing itself.
    BudgetCharge(std::atomic<std::size_t>& queued, std::size_t bytes) : m_queued(queued), m_bytes(bytes) {}
    // A copy would give the same bytes back twice. Copies of an event share one charge through a
    // shared pointer instead.
    BudgetCharge(const BudgetCharge&) = delete;
    BudgetCharge& operator=(const BudgetCharge&) = delete;
    ~BudgetCharge() {
        m_queued.fetch_sub(m_bytes);
    }

private:
    std::atomic<std::size_t>& m_queued;
    std::size_t m_bytes;
};

// Takes `bytes` off the budget unless they do not fit in what is left.
bool ChargeBudget(NpMatching2State& state, PendingEvent& event, std::size_t bytes) {
    const std::size_t budget = state.queue_budget.load();
    std::size_t queued = state.queued_bytes.load();
    // A failed exchange reloads `queued`, so the test is repeated against the current value when
    // several threads charge at once.
    do {
        // The first test keeps `budget - bytes` from wrapping below zero. With a budget of 1000
        // and 700 queued, 300 bytes still fit, while 301 are refused because 700 > 699.
        if (bytes > budget || queued > budget - bytes) {
            return false;
        }
    } while (!state.queued_bytes.compare_exchange_weak(queued, queued + bytes));
    event.budget_charge = std::make_shared<BudgetCharge>(state.queued_bytes, bytes);
    // Ends a run of drops only once the queue is at most half full. With a budget of 1000,
    // reaching 500 clears the flag and 501 does not, so a queue hovering near its limit does not
    // log a warning for each drop.
    if (queued + bytes <= budget / 2) {
        state.dropping.store(false);
    }
    return true;
}

} // namespace

// True means the event is queued, not that its callback has run. Events scheduled while no
// dispatcher is running stay in the list until one starts.
bool ScheduleEvent(PendingEvent event) {
    if (!event.context_owner) {
        LOG_WARNING(Lib_NpMatching2, "type={} dropped: ctx={} not found", static_cast<u32>(event.type), event.ctx_id);
        return false;
    }
    auto& state = State();
    if (IsNotification(event)) {
        // The event itself, its place in the queue and its payload.
        const std::size_t bytes = sizeof(PendingEvent) + 2 * sizeof(void*) +
                                  (event.payload_owner ? event.payload_owner->Footprint() : 0);
        if (!ChargeBudget(state, event, bytes)) {
            const u64 dropped = state.dropped_notifications.fetch_add(1) + 1;
            // Only the first drop of a run logs; later ones are merely counted until ChargeBudget
            // clears the flag.
            if (!state.dropping.exchange(true)) {
                LOG_WARNING(Lib_NpMatching2,
                            "ctx={} room={} notification of {} bytes dropped: the game's callbacks are behind and "
                            "{} of {} bytes are queued ({} dropped so far)",
                            event.ctx_id, event.room_id, bytes, state.queued_bytes.load(), state.queue_budget.load(),
                            dropped);
            }
            return false;
        }
    }
    {
        std::lock_guard lock{state.queue_mutex};
        state.pending_events.push_back(std::move(event));
    }
    state.queue_cv.notify_all();
    return true;
}

namespace {
// Null until the first call of SweepParkedRequestsSoon; the dispatcher then skips its sweep.
std::atomic<ParkedRequestSweep> g_sweep{nullptr};
}

void SweepParkedRequestsSoon(ParkedRequestSweep sweep) {
    g_sweep.store(sweep);
    auto& state = State();
    {
        std::lock_guard lock{state.queue_mutex};
        // Set under the queue's lock, so the dispatcher either sees it before it waits or is
        // already waiting and gets the wake-up.
        state.sweep_due = true;
    }
    state.queue_cv.notify_all();
}

void InitEventDispatcher() {
    auto& state = State();
    // The exchange lets one caller alone create the thread. The flag has to be set before the
    // thread exists, because its loop ends as soon as it reads false.
    if (state.dispatch_running.exchange(true)) {
        return;
    }
    NpCommon::PthreadT thread = nullptr;
    const s32 result = NpCommon::sceNpCreateThread(&thread, EventDispatcherThreadMain, nullptr, 700, 0x8000, 0,
                                                   "SceNpMatching2Ex");
    if (result < 0) {
        LOG_ERROR(Lib_NpMatching2, "failed to create event dispatcher thread: {:#x}", static_cast<u32>(result));
        // Cleared so that a later call can try again.
        state.dispatch_running = false;
        state.dispatch_thread = nullptr;
        return;
    }
    state.dispatch_thread = thread;
    LOG_INFO(Lib_NpMatching2, "event dispatcher thread created");
}

void TermEventDispatcher() {
    auto& state = State();
    {
        // Cleared under the queue's lock: a dispatcher between its flag check and its wait would
        // otherwise miss both the flag and the wake-up, and the join below would never return.
        std::lock_guard lock{state.queue_mutex};
        if (!state.dispatch_running.exchange(false)) {
            return;
        }
    }
    state.queue_cv.notify_all();
    // Joined with the queue's lock released, since the dispatcher needs it to leave its wait. This
    // must not be called from a game callback: the dispatcher would be joining itself.
    if (state.dispatch_thread != nullptr) {
        NpCommon::sceNpJoinThread(static_cast<NpCommon::PthreadT>(state.dispatch_thread), nullptr);
        state.dispatch_thread = nullptr;
    }
    std::lock_guard lock{state.queue_mutex};
    // Events not yet fired are discarded without their callbacks, and their budget charges are
    // given back.
    state.pending_events.clear();
}

void* EventDispatcherThreadMain(void*) {
    Common::SetCurrentThreadName("Matching2:Dispatch");
    auto& state = State();
    std::unique_lock lock{state.queue_mutex};
    std::list<PendingEvent> batch;
    while (state.dispatch_running.load()) {
        // Requests the server never answered end here, by their own deadlines; their answers join
        // the queue like any other.
        std::optional<std::chrono::steady_clock::time_point> wake;
        // Cleared before the sweep, not after: a request made while the sweep runs sets it again,
        // and the check before waiting then starts another round.
        state.sweep_due = false;
        if (const ParkedRequestSweep sweep = g_sweep.load()) {
            // The sweep runs unlocked because the answers it produces enter the queue, which takes
            // this same lock.
            lock.unlock();
            wake = sweep(std::chrono::steady_clock::now());
            lock.lock();
            // A stop may have been requested while the lock was released.
            if (!state.dispatch_running.load()) {
                break;
            }
        }
        // Read after the sweep, so answers the sweep queued for immediate delivery count as due in
        // this round.
        const auto now = std::chrono::steady_clock::now();
        for (auto it = state.pending_events.begin(); it != state.pending_events.end();) {
            if (it->fire_at > now) {
                // Keeps the earliest moment at which there is something to do: with a sweep
                // deadline in 500 ms and an event due in 200 ms, the thread wakes after 200 ms.
                wake = wake ? std::min(*wake, it->fire_at) : it->fire_at;
                ++it;
            } else {
                // The iterator is advanced before its node moves to the other list. Splicing
                // copies no event and keeps due events in the order they were queued.
                batch.splice(batch.end(), state.pending_events, it++);
            }
        }
        if (batch.empty()) {
            if (state.sweep_due) {
                continue;
            }
            if (wake) {
                // An early or spurious wake-up does no harm, as the loop works out again what is
                // due.
                state.queue_cv.wait_until(lock, *wake);
            } else {
                state.queue_cv.wait(lock);
            }
            continue;
        }
        // Callbacks run unlocked, so the game may make calls that queue further events; those wait
        // for the next round.
        lock.unlock();
        // The running flag is not looked at inside the batch, so a stop takes effect after its
        // last event.
        for (const PendingEvent& event : batch) {
            FireEvent(event);
        }
        lock.lock();
        // Released only now: every record a callback of the batch was handed stays valid until the
        // batch's last callback returned.
        batch.clear();
    }
    return nullptr;
}

} // namespace Libraries::Np::NpMatching2
