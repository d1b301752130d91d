/*
 * Checks a game's matching calls, copies their records out of game memory and answers them through
 * callbacks or output arguments. A server request goes from SendRequest through Accept, which
 * picks the callback and the request id, to an Mm function that sends it. Cache queries share
 * Accept but build their payload at once and queue it for the event dispatcher. Initialize has to
 * come first, then a context is created and started; Terminate undoes all of it. Contexts, the
 * request counter and the room cache live in the NpHandler singleton and are shared by these
 * calls.
 */
#include "core/libraries/np/np_matching2/np_matching2.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_mm_requests.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "kqnet_settings.h"
#include "pelonet/pelonet_types.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

namespace SH = SignalingHandler;

// The two record sizes that Initialize accepts. The short one is also the number of bytes read
// before the record's own size field is known; the long one adds sslPoolSize.
constexpr std::size_t kInitializeSizeShort = 40;
constexpr std::size_t kInitializeSizeLong = 48;
// Context creation compares the game's size field with these for equality, so a shorter or longer
// record is refused.
constexpr u64 kCreateContextSize = sizeof(OrbisNpMatching2CreateContextParameter);
constexpr u64 kCreateContextSizeA = sizeof(OrbisNpMatching2CreateContextParameterA);
// The one server id that sceNpMatching2GetServerId hands out for a valid context.
constexpr OrbisNpMatching2ServerId kServerId = 1;
constexpr OrbisNpMatching2Event kEventSendRoomChatMessage = 0x0107;
/// More attribute ids than any room member carries: a longer list is a broken record.
constexpr u64 kMaxAttributeIds = 256;
// Connection status values of SignalingGetConnectionStatus.
constexpr s32 kConnInactive = 0;
// A transport to the member exists, but its peer record is not active.
constexpr s32 kConnPending = 1;
// The only stored status reported as it stands; with a transport present, any other value is
// reported as pending.
constexpr s32 kConnActive = 2;

NpHandler& Handler() {
    return NpHandler::GetInstance();
}

ContextManager& Contexts() {
    return Handler().GetMatching2ContextManager();
}

/// One err line in the entry point's name; the code is returned for the caller to pass on.
s32 Refuse(const char* function, std::string_view message, s32 code) {
    // The level is tested first so that no string is built for a line that would be dropped. The
    // function name is passed in because __func__ would name this helper and not the entry point.
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        Common::Log::Write(Common::Log::Class::Lib_NpMatching2, Common::Log::Level::err, __FILE__, __LINE__, function,
                           std::string(message));
    }
    return code;
}

/// The game's record read through the checked copy; nothing when it cannot be read.
template <typename T>
std::optional<T> ReadRecord(const T* guest) {
    // Left uninitialized, because it is returned only after the copy has filled it. Working on one
    // copy means that the values checked are the values used, even if the game changes its record
    // meanwhile.
    T record;
    if (guest == nullptr || !GuestCopy::CopyFromGuest(&record, guest, sizeof(T))) {
        return std::nullopt;
    }
    return record;
}

/// The callback that answers a request: the option's when it names one, else the context's
/// default. False when the option record cannot be read.
bool ChooseCallback(const ContextObject& ctx, const OrbisNpMatching2RequestOptParam* opt, RequestCallbackInfo& out) {
    // No option record at all is valid and means the context's defaults; only a record that is
    // given but cannot be read is a failure.
    if (opt == nullptr) {
        out = Contexts().ChooseRequestCallback(ctx, nullptr);
        return true;
    }
    const auto copy = ReadRecord(opt);
    if (!copy) {
        return false;
    }
    // The manager is shown the host copy, so it does not have to read game memory itself.
    out = Contexts().ChooseRequestCallback(ctx, &*copy);
    return true;
}

/// A request that passed its checks: the context, its callback and its new id.
struct Accepted {
    // Shared ownership keeps the context object alive while its request is being built, and in a
    // queued answer as well, even if the game destroys the context meanwhile.
    std::shared_ptr<ContextObject> ctx;
    RequestCallbackInfo callback;
    // Stays 0 until the checks have passed and an id has been allocated.
    OrbisNpMatching2RequestId req_id = 0;
};

// Server requests need a running client to carry them. Cache queries are answered from local data,
// so they skip that check.
enum class Needs { Server, Cache };

/// What is wrong with a request record itself (checked with the null pointers), or null.
template <typename Request>
using RecordCheck = const char* (*)(const Request&);

/// The checks every request and scheduled query makes, in order, then its callback and its id.
/// 0 with `out` filled; otherwise the code, with one err line and nothing changed (no id is
/// consumed).
template <typename Request>
s32 Accept(const char* function, OrbisNpMatching2ContextId ctx_id, const Request* request,
           const OrbisNpMatching2RequestOptParam* opt, OrbisNpMatching2RequestId* request_id, Needs needs,
           Request& copy, Accepted& out, RecordCheck<Request> invalid = nullptr) {
    // The order of the checks decides which code a call with several mistakes gets:
    // initialization, null pointers, an unreadable or invalid record, the context, the client, and
    // last the option record.
    if (!IsInitialized()) {
        return Refuse(function, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (request == nullptr || request_id == nullptr) {
        return Refuse(function, "request or requestId null", kMatching2ErrorInvalidArgument);
    }
    const auto record = ReadRecord(request);
    if (!record) {
        return Refuse(function, "request unreadable", kMatching2ErrorInvalidArgument);
    }
    // The record check gets the host copy and runs before the context lookup, so a malformed
    // record is reported ahead of a bad context id. Most callers pass none, which counts as valid.
    if (const char* why = invalid != nullptr ? invalid(*record) : nullptr) {
        return Refuse(function, why, kMatching2ErrorInvalidArgument);
    }
    out.ctx = Contexts().Get(ctx_id);
    if (out.ctx == nullptr) {
        return Refuse(function, "invalid context id", kMatching2ErrorContextNotFound);
    }
    // A request the client cannot send would never be answered.
    if (needs == Needs::Server && !IsMmClientRunning()) {
        return Refuse(function, "no logged-in client", kMmErrorNotConnected);
    }
    if (!ChooseCallback(*out.ctx, opt, out.callback)) {
        return Refuse(function, "requestOpt unreadable", kMatching2ErrorInvalidArgument);
    }
    // Allocated after the checks above, so a request they refuse leaves the counter alone.
    out.req_id = AllocRequestId();
    // The id is in the game's memory before anything is sent or queued, so the game can match an
    // answer that arrives at once.
    if (!GuestCopy::StoreToGuest(request_id, out.req_id)) {
        return Refuse(function, "requestId not writable", kMatching2ErrorInvalidArgument);
    }
    // Written last: the caller's record is filled only when 0 is returned.
    copy = *record;
    return 0;
}

/// A request for the game server: checks, id, then the builder, which sends it with the callback
/// parked. A builder that sent nothing (the client went away meanwhile, or game memory the record
/// points to is unreadable) has its code returned: no answer will come for that id.
template <typename Request, typename Build>
s32 SendRequest(const char* function, OrbisNpMatching2ContextId ctx_id, const Request* request,
                const OrbisNpMatching2RequestOptParam* opt, OrbisNpMatching2RequestId* request_id, Build build,
                RecordCheck<Request> invalid = nullptr) {
    // Both are filled by Accept and live until the builder returns, so the builder may take them
    // by reference.
    Request copy{};
    Accepted accepted;
    if (const s32 refused =
            Accept(function, ctx_id, request, opt, request_id, Needs::Server, copy, accepted, invalid)) {
        return refused;
    }
    // The builder works on the host copy, but pointers inside that copy still lead to game memory,
    // and reading through them can fail here.
    const s32 result = build(accepted, copy);
    if (result != 0) {
        return Refuse(function, fmt::format("reqId={} not sent: {:#x}", accepted.req_id, static_cast<u32>(result)),
                      result);
    }
    return 0;
}

/// Queues the answer of a request for the dispatcher, due now.
void ScheduleRequestAnswer(const Accepted& accepted, OrbisNpMatching2Event event, s32 error, const void* data,
                           std::shared_ptr<CallbackPayload> payload) {
    // Only fills in an event and queues it. The game's callback is not called from here, so the
    // entry point can return the request id first.
    PendingEvent pending;
    pending.type = PendingEvent::Type::REQUEST_CB;
    pending.ctx_id = accepted.ctx->ctx_id;
    // Keeps the context alive while the event waits in the queue; the id alone would not.
    pending.context_owner = accepted.ctx;
    // The steady clock is used so that a change of the system time cannot delay the answer.
    pending.fire_at = std::chrono::steady_clock::now();
    pending.req_id = accepted.req_id;
    pending.req_event = event;
    pending.error_code = error;
    pending.request_cb = accepted.callback.callback;
    pending.request_cb_arg = accepted.callback.arg;
    // A bare pointer to the answer's data. The payload it was built with has to travel in the same
    // event, since the caller's own reference ends when the entry point returns.
    pending.request_data = data;
    pending.payload_owner = std::move(payload);
    ScheduleEvent(std::move(pending));
}

/// An answer the server would have to give but cannot: an id, then 0x80550C28 through the
/// callback, so the game never waits for it.
s32 AnswerUnavailable(const char* function, OrbisNpMatching2ContextId ctx_id, const void* request,
                      const OrbisNpMatching2RequestOptParam* opt, OrbisNpMatching2RequestId* request_id,
                      OrbisNpMatching2Event event) {
    // Accept is not used here: the request has no known record type, so it is tested for null and
    // never read. The client is not checked either, because nothing is sent.
    if (!IsInitialized()) {
        return Refuse(function, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (request == nullptr || request_id == nullptr) {
        return Refuse(function, "request or requestId null", kMatching2ErrorInvalidArgument);
    }
    Accepted accepted;
    accepted.ctx = Contexts().Get(ctx_id);
    if (accepted.ctx == nullptr) {
        return Refuse(function, "invalid context id", kMatching2ErrorContextNotFound);
    }
    if (!ChooseCallback(*accepted.ctx, opt, accepted.callback)) {
        return Refuse(function, "requestOpt unreadable", kMatching2ErrorInvalidArgument);
    }
    // A real id from the shared counter, so the game handles this answer like that of any other
    // request.
    accepted.req_id = AllocRequestId();
    if (!GuestCopy::StoreToGuest(request_id, accepted.req_id)) {
        return Refuse(function, "requestId not writable", kMatching2ErrorInvalidArgument);
    }
    LOG_INFO(Lib_NpMatching2, "reqId={} answered with {:#x}: the server offers no such request", accepted.req_id,
             static_cast<u32>(kMmErrorServiceUnavailable));
    // The call itself returns 0, and the failure reaches the game only through the callback,
    // without data.
    ScheduleRequestAnswer(accepted, event, kMmErrorServiceUnavailable, nullptr, nullptr);
    return 0;
}

// Gives the address as text and does not follow it: npId points into game memory, which is read
// later through the checked copy.
std::string NpIdText(const OrbisNpMatching2CreateContextParameter* param) {
    if (param == nullptr) {
        return "(null param)";
    }
    return fmt::format("{}", static_cast<const void*>(param->npId));
}

// A context's new record in the table and its signaling reference.
s32 CreateContextCommon(const char* function, const OrbisNpId* owner, OrbisNpServiceLabel label,
                        OrbisNpMatching2ContextId* ctx_id, bool a_variant) {
    // Received in a host variable first. The game's ctxId is written only after the context
    // exists.
    u16 id = 0;
    const s32 result = Contexts().CreateContext(owner, label, &id, a_variant);
    if (result != 0) {
        return Refuse(function, fmt::format("no context created: {:#x}", static_cast<u32>(result)), result);
    }
    // Without its id the game could never destroy the context, so the context is removed again.
    if (!GuestCopy::StoreToGuest(ctx_id, id)) {
        Contexts().Destroy(id);
        return Refuse(function, "ctxId not writable", kMatching2ErrorInvalidArgument);
    }
    // Taken last, so the failure paths above have nothing to give back. DestroyContext or
    // Terminate releases it.
    SH::AddContextRef(SH::RefOwner::Matching2);
    return 0;
}

// A count without an array is the one combination refused; an array with count 0 passes. The
// result is the message to log, or null when the record is fine.
const char* MemberAttributesMissing(const OrbisNpMatching2SetRoomMemberDataInternalRequest& request) {
    return request.roomMemberBinAttrInternalNum != 0 && request.roomMemberBinAttrInternal == nullptr
               ? "request or requestId null"
               : nullptr;
}

// Runs inside Accept on the host copy of the request. The list is only probed here;
// sceNpMatching2GetRoomMemberDataInternal copies it afterwards.
const char* MemberQueryAttributesInvalid(const OrbisNpMatching2GetRoomMemberDataInternalRequest& request) {
    if (request.attrIdNum != 0 && request.attrId == nullptr) {
        return "request or requestId null";
    }
    // The id list is copied whole: a count no member's attributes reach is a broken record.
    if (request.attrIdNum > kMaxAttributeIds) {
        return "attrIdNum too large";
    }
    // A null list with count 0 is valid, so the probe is skipped for a null pointer.
    if (request.attrId != nullptr &&
        !GuestCopy::IsReadable(request.attrId, request.attrIdNum * sizeof(OrbisNpMatching2AttributeId))) {
        return "attrId unreadable";
    }
    return nullptr;
}

// Turns a typed pointer into const void*, the form that fmt prints as an address; it rejects
// pointers to other object types.
const void* P(const void* pointer) {
    return pointer;
}

} // namespace

// ---- Start and stop ----

s32 sceNpMatching2Initialize(const OrbisNpMatching2InitializeParameter* param) {
    LOG_INFO(Lib_NpMatching2, "called");
    // A second call is refused and leaves the running state alone; Terminate has to come first.
    if (IsInitialized()) {
        return Refuse(__func__, "already initialized", kMatching2ErrorAlreadyInitialized);
    }
    OrbisNpMatching2InitializeParameter copy{};
    // Only the first 40 bytes are read, because a short record may end there. Its size field then
    // tells whether sslPoolSize exists, and only in that case is the field read from the game. A
    // size of 44, for example, is refused.
    const bool readable = param != nullptr && GuestCopy::CopyFromGuest(&copy, param, kInitializeSizeShort);
    if (!readable || (copy.size != kInitializeSizeShort && copy.size != kInitializeSizeLong) ||
        (copy.size == kInitializeSizeLong &&
         !GuestCopy::CopyFromGuest(&copy.sslPoolSize, &param->sslPoolSize, sizeof(copy.sslPoolSize)))) {
        return Refuse(__func__, "param null or invalid size", kMatching2ErrorInvalidArgument);
    }
    LOG_INFO(Lib_NpMatching2, "poolSize={:#x} stackSize={:#x} priority={} size={:#x}", copy.poolSize, copy.stackSize,
             copy.priority, copy.size);
    if (copy.size == kInitializeSizeLong) {
        LOG_INFO(Lib_NpMatching2, "sslPoolSize={:#x}", copy.sslPoolSize);
    }
    // The flag comes last: a call on another thread that sees the library as initialized also
    // finds the budget set and the dispatcher started.
    SetNotificationBudget(copy.poolSize);
    InitEventDispatcher();
    SetInitialized(true);
    return 0;
}

s32 sceNpMatching2Terminate() {
    LOG_INFO(Lib_NpMatching2, "called");
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // Cleared before anything is taken down, so new calls are refused while the rest goes away.
    SetInitialized(false);
    TermEventDispatcher();
    // Replies still on their way find nothing to answer; a later context of the same id is not theirs.
    DropParkedRequests();
    // Drops the contexts that are left and returns how many signaling references they held, for
    // the loop below.
    const u32 references = Contexts().Reset();
    {
        // The counter is shared, so it is reset under its mutex. The first request after the next
        // Initialize has id 1 again.
        auto& state = Handler().GetMatching2State();
        std::scoped_lock lock{state.mutex};
        state.next_request_id = 1;
    }
    // Each dropped context gives back the reference it took; none was taken without one.
    for (u32 i = 0; i < references; ++i) {
        SH::ReleaseContextRef(SH::RefOwner::Matching2);
    }
    return 0;
}

// ---- Contexts ----

s32 sceNpMatching2CreateContext(const OrbisNpMatching2CreateContextParameter* param,
                                OrbisNpMatching2ContextId* ctxId) {
    // Read before the initialization check only so that the call can be logged with its values; an
    // unreadable record is logged with zeros and refused further down.
    const auto copy = ReadRecord(param);
    LOG_INFO(Lib_NpMatching2, "called, npId = {}, serviceLabel = {}, size = {}", NpIdText(copy ? &*copy : nullptr),
             copy ? copy->serviceLabel : 0, copy ? copy->size : 0);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // The size must equal the record's size exactly, and an unreadable record is treated like a
    // null one.
    if (!copy || ctxId == nullptr || copy->size != kCreateContextSize) {
        return Refuse(__func__, "param null, invalid size, or ctxId null", kMatching2ErrorInvalidArgument);
    }
    // The owner is optional. A null npId is passed on as no owner, while a pointer that is given
    // but cannot be read refuses the call.
    std::optional<OrbisNpId> owner;
    if (copy->npId != nullptr) {
        owner = ReadRecord(copy->npId);
        if (!owner) {
            return Refuse(__func__, "npId unreadable", kMatching2ErrorInvalidArgument);
        }
    }
    // The last argument marks the context as not being of the A variant, which later selects the
    // form of some answers.
    return CreateContextCommon(__func__, owner ? &*owner : nullptr, copy->serviceLabel, ctxId, false);
}

// Differs from the plain variant in naming the owner by user id, and the context it creates is
// marked as an A context.
s32 sceNpMatching2CreateContextA(const OrbisNpMatching2CreateContextParameterA* param,
                                 OrbisNpMatching2ContextId* ctxId) {
    const auto copy = ReadRecord(param);
    if (copy) {
        LOG_INFO(Lib_NpMatching2, "called, userId = {}, serviceLabel = {}, size = {}", copy->userId,
                 copy->serviceLabel, copy->size);
    } else {
        LOG_INFO(Lib_NpMatching2, "called, param = {}", static_cast<const void*>(param));
    }
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (!copy || ctxId == nullptr || copy->size != kCreateContextSizeA) {
        return Refuse(__func__, "param null, invalid size, or ctxId null", kMatching2ErrorInvalidArgument);
    }
    // The owner's record comes from the session handler, so there is no second game pointer to
    // read here.
    const OrbisNpId owner = Handler().GetNpId(copy->userId);
    return CreateContextCommon(__func__, &owner, copy->serviceLabel, ctxId, true);
}

// A context id that is unknown, or already destroyed, is refused before the release below.
// Otherwise one context could give back its reference twice.
s32 sceNpMatching2DestroyContext(OrbisNpMatching2ContextId ctxId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (!Contexts().Destroy(ctxId)) {
        return Refuse(__func__, "invalid context id", kMatching2ErrorContextNotFound);
    }
    // Given back at once, also when the table waits for a pending stop to drop the record.
    SH::ReleaseContextRef(SH::RefOwner::Matching2);
    return 0;
}

// Returning 0 means that the start is under way; the timeout is handed on and not waited for here.
s32 sceNpMatching2ContextStart(OrbisNpMatching2ContextId ctxId, u64 timeout) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, timeout = {}", ctxId, timeout);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // The network is checked before the context is touched, so a start refused here leaves the
    // context as it was and can be tried again.
    const KqNetSettingsImpl& settings = KqNetSettingsImpl::GetInstance();
    if (!settings.IsConnectedToNetwork() || settings.pelonet_session_disabled.load()) {
        return Refuse(__func__, "not connected to network", kNetErrorResolverTimedOut);
    }
    // The table has to accept the start before MmContextStart is called; a context it refuses
    // never reaches the client.
    if (const s32 result = Contexts().Start(ctxId)) {
        return Refuse(__func__, fmt::format("context not started: {:#x}", static_cast<u32>(result)), result);
    }
    MmContextStart(ctxId, timeout);
    return 0;
}

// Stops in three steps: the table's record, then signaling with the members, then the stop request
// to the client.
s32 sceNpMatching2ContextStop(OrbisNpMatching2ContextId ctxId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // A refusal by the table ends the call before signaling is touched.
    if (const s32 result = Contexts().Stop(ctxId)) {
        return Refuse(__func__, fmt::format("context not stopped: {:#x}", static_cast<u32>(result)), result);
    }
    // Signaling is ended only for a context with a signaling callback, the same registration that
    // started it. The pointer can be null if the context was destroyed in between.
    const auto ctx = Contexts().Get(ctxId);
    if (ctx != nullptr && Contexts().Callbacks(*ctx).signaling_callback != nullptr) {
        SH::StopMatching2(*ctx, SH::kMatching2ErrorTerminatedByMyself);
    }
    const s32 result = MmContextStop(ctxId);
    if (result != 0) {
        // No STOPPED event will come to end the stop: it ends here.
        Contexts().CompleteStop(ctxId, ctx);
        return Refuse(__func__, fmt::format("stop request not sent: {:#x}", static_cast<u32>(result)), result);
    }
    return 0;
}

// Returns 0 without any check, even before Initialize or for an unknown context, and does not
// affect a start.
s32 sceNpMatching2AbortContextStart(OrbisNpMatching2ContextId ctxId) {
    LOG_INFO(Lib_NpMatching2, "(STUBBED) called, ctxId = {}", ctxId);
    return 0;
}

// The output is tested for null before the context is looked up, and it is written only when both
// are valid.
s32 sceNpMatching2GetServerId(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2ServerId* serverId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (serverId == nullptr) {
        return Refuse(__func__, "serverId null", kMatching2ErrorInvalidArgument);
    }
    if (Contexts().Get(ctxId) == nullptr) {
        return Refuse(__func__, "invalid context id", kMatching2ErrorContextNotFound);
    }
    if (!GuestCopy::StoreToGuest(serverId, kServerId)) {
        return Refuse(__func__, "serverId not writable", kMatching2ErrorInvalidArgument);
    }
    return 0;
}

// ---- Callbacks ----

s32 sceNpMatching2RegisterContextCallback(OrbisNpMatching2ContextCallback callback, void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, userdata = {}", userdata);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // This callback belongs to no single context, which is why there is no context id to reject.
    Contexts().ApplyContextCallback(callback, userdata);
    return 0;
}

namespace {

/// The shape of the five per-context registrations.
s32 RegisterForContext(const char* function, OrbisNpMatching2ContextId ctx_id,
                       const std::function<void(ContextObject&)>& store) {
    // The change is made by the table through Modify and not on a pointer from Get. The functions
    // passed in capture their caller's arguments by reference, so they are valid only for the
    // length of this call.
    if (!IsInitialized()) {
        return Refuse(function, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (!Contexts().Modify(ctx_id, store)) {
        return Refuse(function, "invalid context id", kMatching2ErrorContextNotFound);
    }
    return 0;
}

} // namespace

s32 sceNpMatching2RegisterRoomEventCallback(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomEventCallback callback,
                                            void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, userdata = {}", ctxId, userdata);
    // The callback and its argument are replaced in one Modify, so the two always come from the
    // same registration. A null callback is stored like any other.
    return RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.room_event_callback = callback;
        ctx.room_event_callback_arg = userdata;
    });
}

// Stores the lobby event pair the same way; an unknown context gives the not-found code and
// changes nothing.
s32 sceNpMatching2RegisterLobbyEventCallback(OrbisNpMatching2ContextId ctxId,
                                             OrbisNpMatching2LobbyEventCallback callback, void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, userdata = {}", ctxId, userdata);
    return RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.lobby_event_callback = callback;
        ctx.lobby_event_callback_arg = userdata;
    });
}

// The callback is logged as an address, and the cast is needed because fmt does not print function
// pointers.
s32 sceNpMatching2RegisterRoomMessageCallback(OrbisNpMatching2ContextId ctxId,
                                              OrbisNpMatching2RoomMessageCallback callback, void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, callback = {}, userdata = {}", ctxId,
             reinterpret_cast<const void*>(callback), userdata);
    return RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.room_message_callback = callback;
        ctx.room_message_callback_arg = userdata;
    });
}

// Independent of the room message pair: each of the two registrations writes its own fields.
s32 sceNpMatching2RegisterLobbyMessageCallback(OrbisNpMatching2ContextId ctxId,
                                               OrbisNpMatching2LobbyMessageCallback callback, void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, userdata = {}", ctxId, userdata);
    return RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.lobby_message_callback = callback;
        ctx.lobby_message_callback_arg = userdata;
    });
}

// Does more than store the pair: registering also starts signaling for the context, and
// ContextStop ends it only when a callback is set here.
s32 sceNpMatching2RegisterSignalingCallback(OrbisNpMatching2ContextId ctxId,
                                            OrbisNpMatching2SignalingCallback callback, void* userdata) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, userdata = {}", ctxId, userdata);
    const s32 result = RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.signaling_callback = callback;
        ctx.signaling_callback_arg = userdata;
    });
    // Signaling is not started for a context that could not be changed.
    if (result != 0) {
        return result;
    }
    // Members already in the context's rooms are connected now; later ones as they join.
    if (const auto ctx = Contexts().Get(ctxId)) {
        SH::StartMatching2(*ctx);
    }
    return 0;
}

// Sets what ChooseCallback falls back to when a request brings no option record or one without a
// callback.
s32 sceNpMatching2SetDefaultRequestOptParam(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2RequestOptParam* requestOpt) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (requestOpt == nullptr) {
        return Refuse(__func__, "requestOpt null", kMatching2ErrorInvalidArgument);
    }
    // Copied before the context is changed, so the table's update does not depend on reading game
    // memory.
    const auto opt = ReadRecord(requestOpt);
    if (!opt) {
        return Refuse(__func__, "requestOpt unreadable", kMatching2ErrorInvalidArgument);
    }
    // Tested here so that the line below is logged only for a real context. RegisterForContext
    // looks again, because the context may be destroyed in between.
    if (Contexts().Get(ctxId) == nullptr) {
        return Refuse(__func__, "invalid context id", kMatching2ErrorContextNotFound);
    }
    LOG_INFO(Lib_NpMatching2, "ctx={} opt={} callback={:#x} arg={} timeout={} appId={}", ctxId, P(requestOpt),
             reinterpret_cast<uintptr_t>(opt->callback), opt->arg, opt->timeout, opt->appId);
    // The callback, its argument and the timeout become the defaults. The record's appId is logged
    // but not kept.
    return RegisterForContext(__func__, ctxId, [&](ContextObject& ctx) {
        ctx.default_request_callback = opt->callback;
        ctx.default_request_callback_arg = opt->arg;
        ctx.default_request_timeout_us = opt->timeout;
    });
}

// ---- Requests sent to the game server ----

s32 sceNpMatching2CreateJoinRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2CreateJoinRoomRequest* request,
                                 const OrbisNpMatching2RequestOptParam* requestOpt,
                                 OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    // The pattern of the calls in this section: SendRequest does the checks, and the lambda passes
    // the accepted context's id, the new request id, the host copy and the chosen callback to one
    // Mm function. What that function returns becomes the result of the call, 0 when the request
    // was sent.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmCreateJoinRoom(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2CreateJoinRoomA(OrbisNpMatching2ContextId ctxId,
                                  const OrbisNpMatching2CreateJoinRoomRequestA* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The A record is a type of its own, so it has its own Mm function; the checks before it are
    // the same.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmCreateJoinRoomA(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2JoinRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2JoinRoomRequest* request,
                           const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    // A return of 0 says that the request was sent, not that the room was joined. The outcome
    // comes through the callback.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmJoinRoom(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2JoinRoomA(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2JoinRoomRequestA* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The record type of the request selects the A form here, not the variant of the context.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmJoinRoomA(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2LeaveRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2LeaveRoomRequest* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The room is named in the request record; whether the context is in it is not tested here.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmLeaveRoom(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2SearchRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2SearchRoomRequest* request,
                             const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // There is one search entry point for both variants, so the context's own variant is handed
    // on.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmSearchRoom(a.ctx->ctx_id, a.req_id, r, a.ctx->a_variant, a.callback);
    });
}

s32 sceNpMatching2SetUserInfo(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2SetUserInfoRequest* request,
                              const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // Needs a running client like the other calls in this section: without one the call is refused
    // before an id is taken.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmSetUserInfo(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2SetRoomDataInternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2SetRoomDataInternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId) {
    // The caller's return address is logged to show which part of the game changes the room's
    // data.
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, request = {}, requestOpt = {}, caller = {}", ctxId, P(request),
             P(requestOpt), __builtin_return_address(0));
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmSetRoomDataInternal(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2SetRoomDataExternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2SetRoomDataExternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId) {
    // Logged with the return address as well, so internal and external updates can be told apart
    // by where they come from.
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, request = {}, requestOpt = {}, caller = {}", ctxId, P(request),
             P(requestOpt), __builtin_return_address(0));
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmSetRoomDataExternal(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2KickoutRoomMember(OrbisNpMatching2ContextId ctxId,
                                    const OrbisNpMatching2KickoutRoomMemberRequest* request,
                                    const OrbisNpMatching2RequestOptParam* requestOpt,
                                    OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // No ownership of the room is checked here before the request is sent.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmKickoutRoomMember(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2GetWorldInfoList(OrbisNpMatching2ContextId ctxId,
                                   const OrbisNpMatching2GetWorldInfoListRequest* request,
                                   const OrbisNpMatching2RequestOptParam* requestOpt,
                                   OrbisNpMatching2RequestId* requestId) {
    // Read only for the log line, where 65535 stands for a record that cannot be read. SendRequest
    // reads the record again and does the refusing, so this copy decides nothing.
    const auto shown = ReadRecord(request);
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, request.serverId = {}, requestOpt = {}", ctxId,
             shown ? shown->serverId : 65535, P(requestOpt));
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmGetWorldInfoList(a.ctx->ctx_id, a.req_id, r, a.callback);
    });
}

s32 sceNpMatching2GetRoomDataExternalList(OrbisNpMatching2ContextId ctxId,
                                          const OrbisNpMatching2GetRoomDataExternalListRequest* request,
                                          const OrbisNpMatching2RequestOptParam* requestOpt,
                                          OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The context's variant is handed on, because the request record is the same for both.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmGetRoomDataExternalList(a.ctx->ctx_id, a.req_id, r, a.ctx->a_variant, a.callback);
    });
}

s32 sceNpMatching2GetUserInfoList(OrbisNpMatching2ContextId ctxId,
                                  const OrbisNpMatching2GetUserInfoListRequest* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // Follows the variant of the context, unlike the A entry point below.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmGetUserInfoList(a.ctx->ctx_id, a.req_id, r, a.ctx->a_variant, a.callback);
    });
}

s32 sceNpMatching2GetUserInfoListA(OrbisNpMatching2ContextId ctxId,
                                   const OrbisNpMatching2GetUserInfoListRequest* request,
                                   const OrbisNpMatching2RequestOptParam* requestOpt,
                                   OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // Passes true whatever the context's variant, because the entry point itself fixes the form of
    // the answer.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmGetUserInfoList(a.ctx->ctx_id, a.req_id, r, true, a.callback);
    });
}

s32 sceNpMatching2GetRoomMemberDataExternalList(OrbisNpMatching2ContextId ctxId,
                                                const OrbisNpMatching2GetRoomMemberDataExternalListRequest* request,
                                                const OrbisNpMatching2RequestOptParam* requestOpt,
                                                OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // Sent to the server even if the context is in that room; only the internal queries further
    // down read the cache.
    return SendRequest(__func__, ctxId, request, requestOpt, requestId, [](const Accepted& a, const auto& r) {
        return MmGetRoomMemberDataExternalList(a.ctx->ctx_id, a.req_id, r, a.ctx->a_variant, a.callback);
    });
}

s32 sceNpMatching2SendRoomMessage(OrbisNpMatching2ContextId ctxId, const void* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The game passes an untyped pointer. The cast gives SendRequest the record type it has to
    // copy, and a null pointer stays null and is refused by Accept.
    return SendRequest(__func__, ctxId, static_cast<const OrbisNpMatching2SendRoomMessageRequest*>(request),
                       requestOpt, requestId, [](const Accepted& a, const auto& r) {
                           return MmSendRoomMessage(a.ctx->ctx_id, a.req_id, r, a.callback);
                       });
}

s32 sceNpMatching2SetRoomMemberDataInternal(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2SetRoomMemberDataInternalRequest* request,
                                            const OrbisNpMatching2RequestOptParam* requestOpt,
                                            OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // The only sending call with a record check: a count of attributes without an array is refused
    // before an id is taken, and not later in the builder.
    return SendRequest(
        __func__, ctxId, request, requestOpt, requestId,
        [](const Accepted& a, const auto& r) {
            return MmSetRoomMemberDataInternal(a.ctx->ctx_id, a.req_id, r, a.callback);
        },
        MemberAttributesMissing);
}

// ---- Queries answered from the room cache ----

s32 sceNpMatching2GetRoomDataInternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2GetRoomDataInternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    // Filled by Accept. Only roomId is used from it, so the game may reuse its own record as soon
    // as the call returns.
    OrbisNpMatching2GetRoomDataInternalRequest copy{};
    Accepted accepted;
    // Needs::Cache lets this query succeed without a running client, since its answer is built
    // from local data.
    if (const s32 refused = Accept(__func__, ctxId, request, requestOpt, requestId, Needs::Cache, copy, accepted)) {
        return refused;
    }
    // Shared, because the answer outlives this function: the queued event takes over the payload.
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = BuildGetRoomDataInternalPayload(Handler(), *accepted.ctx, *payload, copy.roomId);
    // A room the context is not in is the server's "room missing", never a success without data.
    const s32 error = data != nullptr ? 0 : static_cast<s32>(PeloNet::ErrorType::RoomMissing);
    // The payload goes along only with data. When the room is missing the event carries a null
    // pointer and the error, while the call itself still returns 0.
    ScheduleRequestAnswer(accepted, ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_DATA_INTERNAL, error, data,
                          data != nullptr ? std::move(payload) : nullptr);
    return 0;
}

s32 sceNpMatching2GetRoomMemberDataInternal(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2GetRoomMemberDataInternalRequest* request,
                                            const OrbisNpMatching2RequestOptParam* requestOpt,
                                            OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, requestOpt = {}", ctxId, P(requestOpt));
    OrbisNpMatching2GetRoomMemberDataInternalRequest copy{};
    Accepted accepted;
    // Owns the host copy of the id list. It has to outlive the builder call below, because
    // copy.attrId is pointed at it.
    std::vector<OrbisNpMatching2AttributeId> ids;
    if (const s32 refused = Accept(__func__, ctxId, request, requestOpt, requestId, Needs::Cache, copy, accepted,
                                   MemberQueryAttributesInvalid)) {
        return refused;
    }
    // The id list is read once, through the checked copy, and the builder reads that copy.
    if (copy.attrId != nullptr && copy.attrIdNum != 0) {
        ids.resize(copy.attrIdNum);
        if (!GuestCopy::CopyFromGuest(ids.data(), copy.attrId, ids.size() * sizeof(ids[0]))) {
            // Readable a moment ago: the game unmapped it meanwhile.
            ids.clear();
            LOG_ERROR(Lib_NpMatching2, "attrId list unreadable; every cached attribute is answered");
            // An id has already been given to the game, so the query goes on and does not fail.
            // With count 0 the builder applies no filter.
            copy.attrIdNum = 0;
        }
    } else {
        // Covers a null list and an empty one, so that the pointer and the count agree: either
        // both describe the host list or both are empty.
        copy.attrIdNum = 0;
    }
    // From here on the request no longer points into game memory.
    copy.attrId = ids.empty() ? nullptr : ids.data();
    // Remembered so that a failed build can be explained below: the builder returns null both for
    // a missing room and for a missing member.
    bool room_cached = false;
    {
        // The lock ends with this block, before the builder runs.
        auto cache = Handler().LockMatching2Cache(ctxId);
        room_cached = cache->rooms.contains(copy.roomId);
    }
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = BuildGetRoomMemberDataInternalPayload(Handler(), *accepted.ctx, *payload, copy);
    s32 error = 0;
    if (data == nullptr) {
        // A cached room without the member gives NotFound; a room that is not in the context's
        // cache gives RoomMissing.
        error = static_cast<s32>(room_cached ? PeloNet::ErrorType::NotFound : PeloNet::ErrorType::RoomMissing);
        payload.reset();
    }
    ScheduleRequestAnswer(accepted, ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_MEMBER_DATA_INTERNAL_A, error, data,
                          std::move(payload));
    return 0;
}

// The untyped arguments are cast once here, so that Accept can check and copy them like those of
// the other queries.
s32 sceNpMatching2SignalingGetPingInfo(OrbisNpMatching2ContextId ctxId, const void* reqParam, const void* optParam,
                                       void* reqId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    OrbisNpMatching2SignalingGetPingInfoRequest copy{};
    Accepted accepted;
    const auto* request = static_cast<const OrbisNpMatching2SignalingGetPingInfoRequest*>(reqParam);
    const auto* opt = static_cast<const OrbisNpMatching2RequestOptParam*>(optParam);
    auto* request_id = static_cast<OrbisNpMatching2RequestId*>(reqId);
    if (const s32 refused = Accept(__func__, ctxId, request, opt, request_id, Needs::Cache, copy, accepted)) {
        return refused;
    }
    // Built from the context and the room id at the time of the call and queued; the ping values
    // do not travel in the function's return.
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = BuildSignalingGetPingInfoPayload(*accepted.ctx, *payload, copy.roomId);
    ScheduleRequestAnswer(accepted, ORBIS_NP_MATCHING2_REQUEST_EVENT_SIGNALING_GET_PING_INFO, 0, data,
                          std::move(payload));
    return 0;
}

// ---- Queries answered in their arguments ----

s32 sceNpMatching2SignalingGetConnectionStatus(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                               OrbisNpMatching2RoomMemberId memberId, s32* connStatus,
                                               u32* peerAddr, u16* peerPort) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, roomId = {}, memberId = {}", ctxId, roomId, memberId);
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    if (Contexts().Get(ctxId) == nullptr) {
        return Refuse(__func__, "invalid context id", kMatching2ErrorContextNotFound);
    }
    // Being inactive is a successful answer: the status is written if the game asked for it, and
    // the address and port are left untouched. The only failure is a status that cannot be
    // written.
    const auto inactive = [&](const char* why) {
        if (connStatus != nullptr && !GuestCopy::StoreToGuest(connStatus, kConnInactive)) {
            return Refuse(__func__, "connStatus not writable", kMatching2ErrorInvalidArgument);
        }
        LOG_INFO(Lib_NpMatching2, "member={} {} room={}, status=inactive", memberId, why, roomId);
        return 0;
    };
    // The member and its record, then the transport (the signaling mutex comes before a cache's
    // lock, so the two are never held together here).
    MemberCache member;
    // Empty when the member is in the room but has no peer record yet; one is made further down if
    // a transport turns up.
    std::optional<PeerInfo> record;
    {
        auto cache = Handler().LockMatching2Cache(ctxId);
        const auto room = cache->rooms.find(roomId);
        if (room == cache->rooms.end() || !room->second.members.contains(memberId)) {
            return inactive("is not in");
        }
        // Copied, like the peer record, so that both can be used after the cache lock is released.
        member = room->second.members.at(memberId);
        if (const auto it = cache->peers.find(memberId); it != cache->peers.end()) {
            record = it->second;
        }
    }
    s32 transport = 0;
    {
        // The transport lookups below, as their names say, expect this mutex to be held. Only the
        // resulting id is kept beyond the block.
        NpSignaling::SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        // A connection id in the record may be out of date, so it counts only while its transport
        // still exists. Otherwise the transport is looked up by the member's online id.
        if (record && record->conn_id != 0 && SH::GetTransportLocked(record->conn_id) != nullptr) {
            transport = record->conn_id;
        } else {
            const std::string peer = NpSignaling::OnlineIdToString(member.np_id.handle);
            // A member without a name cannot be looked up and counts as having no transport.
            transport = peer.empty() ? 0 : SH::FindTransportByOnlineIdLocked(peer);
        }
    }
    // Without a transport nothing will ever make the member's connection move: it is inactive,
    // not pending.
    if (transport == 0) {
        return inactive("has no connection in");
    }
    PeerInfo peer;
    {
        auto cache = Handler().LockMatching2Cache(ctxId);
        // The cache was unlocked in between, so another thread may have added the record by now.
        // try_emplace keeps such a record and does not overwrite it.
        auto [it, created] = cache->peers.try_emplace(memberId);
        // Only a new record, or one without a connection, is tied to the transport. A record that
        // already has a connection is left alone; otherwise each status query would put an active
        // member back to pending.
        if (created || it->second.conn_id == 0) {
            // An existing record keeps the address and port it has; a new one takes those from the
            // room's member data.
            it->second.addr = created ? member.addr : it->second.addr;
            it->second.port = created ? member.port : it->second.port;
            it->second.member_id = memberId;
            it->second.conn_id = transport;
            it->second.status = kConnPending;
            it->second.online_id = member.np_id.handle;
            // The connection starts afresh, so what is left from an earlier one is cleared: the
            // established flag, the active time and the ping.
            it->second.sent_established = false;
            it->second.active_since_us = 0;
            it->second.ping_us = 0;
        }
        // Copied under the lock, so the three outputs and the log line describe the same moment.
        peer = it->second;
    }
    const s32 status = peer.status == kConnActive ? kConnActive : kConnPending;
    // Each output is optional and skipped when null. The address and port go out in network byte
    // order as stored; only the log line converts them. They are written in turn, so an unwritable
    // later one leaves the earlier ones filled.
    if ((connStatus != nullptr && !GuestCopy::StoreToGuest(connStatus, status)) ||
        (peerAddr != nullptr && !GuestCopy::StoreToGuest(peerAddr, peer.addr)) ||
        (peerPort != nullptr && !GuestCopy::StoreToGuest(peerPort, peer.port))) {
        return Refuse(__func__, "output not writable", kMatching2ErrorInvalidArgument);
    }
    LOG_INFO(Lib_NpMatching2, "member={} is in room={}, status={} addr={:#x}:{}", memberId, roomId, status,
             ntohl(peer.addr), ntohs(peer.port));
    return 0;
}

namespace {

// Serves both connection info entry points. The flag selects the record type, and with it the size
// that is copied from and to the game.
s32 ConnectionInfo(const char* function, OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RoomId room_id,
                   OrbisNpMatching2RoomMemberId member_id, u32 type, void* out, bool a_variant) {
    if (!IsInitialized()) {
        return Refuse(function, "not initialized", kMatching2ErrorNotInitialized);
    }
    const auto ctx = Contexts().Get(ctx_id);
    if (ctx == nullptr) {
        return Refuse(function, "invalid context id", kMatching2ErrorContextNotFound);
    }
    // A null output is handed on, so that the function which knows the info types chooses the
    // code.
    if (out == nullptr) {
        return FillMatching2ConnectionInfo(*ctx, room_id, member_id, type, nullptr, a_variant);
    }
    // Answered into a host record, then copied to the game's.
    OrbisNpMatching2SignalingConnectionInfo plain{};
    OrbisNpMatching2SignalingConnectionInfoA account{};
    // Both records exist and one is selected, so a single pair of copies serves both variants.
    void* host = a_variant ? static_cast<void*>(&account) : static_cast<void*>(&plain);
    const std::size_t size = a_variant ? sizeof(account) : sizeof(plain);
    // The game's record is read first because the whole record is written back: fields the query
    // does not set keep the values the game had there.
    if (!GuestCopy::CopyFromGuest(host, out, size)) {
        return Refuse(function, "connInfo unreadable", kMatching2ErrorInvalidArgument);
    }
    const s32 result = FillMatching2ConnectionInfo(*ctx, room_id, member_id, type, host, a_variant);
    // Copied back only on success, so a failed query leaves the game's record unchanged.
    if (result == 0 && !GuestCopy::CopyToGuest(out, host, size)) {
        return Refuse(function, "connInfo not writable", kMatching2ErrorInvalidArgument);
    }
    return result;
}

} // namespace

s32 sceNpMatching2SignalingGetConnectionInfo(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                             OrbisNpMatching2RoomMemberId memberId, u32 infoType, void* connInfo) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, roomId = {}, memberId = {}", ctxId, roomId, memberId);
    // The final false selects the plain record, independently of the variant the context was
    // created with.
    return ConnectionInfo(__func__, ctxId, roomId, memberId, infoType, connInfo, false);
}

s32 sceNpMatching2SignalingGetConnectionInfoA(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                              OrbisNpMatching2RoomMemberId memberId, u32 infoType, void* connInfo) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}, roomId = {}, memberId = {}", ctxId, roomId, memberId);
    // The final true selects the A record, so connInfo has to point to one of that size.
    return ConnectionInfo(__func__, ctxId, roomId, memberId, infoType, connInfo, true);
}

s32 sceNpMatching2SignalingGetLocalNetInfo(void* info) {
    LOG_INFO(Lib_NpMatching2, "called");
    if (!IsInitialized()) {
        return Refuse(__func__, "not initialized", kMatching2ErrorNotInitialized);
    }
    // The null case is left to the filling function, as in ConnectionInfo. There is no context
    // argument here, so initialization is the only state that is checked.
    if (info == nullptr) {
        return FillMatching2LocalNetInfo(nullptr);
    }
    Matching2LocalNetInfo host{};
    // Read, filled and written back like the connection info, so untouched fields survive and an
    // unwritable record is noticed.
    if (!GuestCopy::CopyFromGuest(&host, info, sizeof(host))) {
        return Refuse(__func__, "info unreadable", kMatching2ErrorInvalidArgument);
    }
    // Works on the host record, so the filling function does not write to game memory itself.
    const s32 result = FillMatching2LocalNetInfo(&host);
    if (result == 0 && !GuestCopy::CopyToGuest(info, &host, sizeof(host))) {
        return Refuse(__func__, "info not writable", kMatching2ErrorInvalidArgument);
    }
    return result;
}

// ---- Requests the server does not offer ----

s32 sceNpMatching2GrantRoomOwner(OrbisNpMatching2ContextId ctxId, const void* request,
                                 const OrbisNpMatching2RequestOptParam* requestOpt,
                                 OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    // The event passed here is the one the callback will name, so the game can tell which call was
    // turned down.
    return AnswerUnavailable(__func__, ctxId, request, requestOpt, requestId,
                             ORBIS_NP_MATCHING2_REQUEST_EVENT_GRANT_ROOM_OWNER);
}

s32 sceNpMatching2JoinLobby(OrbisNpMatching2ContextId ctxId, const void* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    // The lobby join ends in the callback with an error, so the game learns that it is in no lobby
    // and does not wait for one.
    return AnswerUnavailable(__func__, ctxId, request, requestOpt, requestId,
                             ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_LOBBY);
}

s32 sceNpMatching2SendRoomChatMessage(OrbisNpMatching2ContextId ctxId, const void* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId) {
    LOG_INFO(Lib_NpMatching2, "called, ctxId = {}", ctxId);
    // The request is tested for null but not read, so the message in it goes nowhere.
    return AnswerUnavailable(__func__, ctxId, request, requestOpt, requestId, kEventSendRoomChatMessage);
}

// ---- Stubs ----

#define NP_MATCHING2_STUB(name)                                                                                  \
    s32 name() {                                                                                                 \
        LOG_INFO(Lib_NpMatching2, "called");                                                                     \
        return 0;                                                                                                \
    }

// Each of these logs the call and returns 0 even before Initialize. They take no parameters, so
// whatever the game passes is neither read nor written, and its output records keep their earlier
// contents.
NP_MATCHING2_STUB(sceNpMatching2GetMemoryInfo)
NP_MATCHING2_STUB(sceNpMatching2GetSslMemoryInfo)
NP_MATCHING2_STUB(sceNpMatching2GetRoomMemberIdListLocal)
NP_MATCHING2_STUB(sceNpMatching2GetRoomPasswordLocal)
NP_MATCHING2_STUB(sceNpMatching2GetSignalingOptParamLocal)
NP_MATCHING2_STUB(sceNpMatching2GetLobbyInfoList)
NP_MATCHING2_STUB(sceNpMatching2GetLobbyMemberDataInternal)
NP_MATCHING2_STUB(sceNpMatching2GetLobbyMemberDataInternalList)
NP_MATCHING2_STUB(sceNpMatching2LeaveLobby)
NP_MATCHING2_STUB(sceNpMatching2SendLobbyChatMessage)
NP_MATCHING2_STUB(sceNpMatching2SetLobbyMemberDataInternal)
NP_MATCHING2_STUB(sceNpMatching2SetSignalingOptParam)
NP_MATCHING2_STUB(sceNpMatching2SignalingGetPeerNetInfo)
NP_MATCHING2_STUB(sceNpMatching2SignalingCancelPeerNetInfo)
NP_MATCHING2_STUB(sceNpMatching2SignalingGetPeerNetInfoResult)

#undef NP_MATCHING2_STUB

} // namespace Libraries::Np::NpMatching2
