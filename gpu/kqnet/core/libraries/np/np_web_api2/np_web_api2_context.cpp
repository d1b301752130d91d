/*
 * Keeps the registry of library contexts, the user contexts inside them, and the rules by which
 * both live and die. A call looks an object up and raises its user_count, works with it, and drops
 * the count again, mostly through the Held classes. Deletion sets a deleting flag so that new
 * lookups fail, then polls until the other holders are gone. g_mutex guards the registry and each
 * context's own lock guards what is inside it; where both are held, g_mutex is taken first.
 */
#include "core/libraries/np/np_web_api2/np_web_api2_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/np/np_common.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi2 {

namespace Detail {

namespace {

// Upper limit for reading a text from guest memory, 1 << 20 = 1048576 bytes, so a missing
// terminator cannot make the read run on without end.
constexpr std::size_t kMaxGuestText = 1u << 20;

u64 RuntimeProcessTime() {
    return runtime_process_time_us();
}

// Atomic, because SetProcessClock may swap the function while other threads ask for the time.
std::atomic<ProcessClock> g_clock{&RuntimeProcessTime};

} // namespace

// These counters are shared by the whole process and hold the last number given out. They are
// atomic because callers in different contexts hold different locks. Starting from 0 makes 1 the
// first id that NextSmallId returns.
std::atomic<s32> g_current_push_event_handle_id{0};
std::atomic<s32> g_current_push_event_filter_id{0};
std::atomic<s32> g_current_push_event_callback_id{0};
std::atomic<s32> g_current_push_context_callback_id{0};
std::atomic<s64> g_current_push_event_push_context_id{0};
std::atomic<u64> g_current_request_id{0};

u64 Now() {
    return g_clock.load()();
}

void SleepUs(u32 us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Copies a guest text into a host string. Null and unreadable texts both become the empty string,
// so callers cannot tell those cases from a text that is really empty.
std::string ReadText(const char* guest) {
    if (guest == nullptr) {
        return {};
    }
    return GuestCopy::ReadGuestString(guest, kMaxGuestText).value_or(std::string{});
}

// Takes the next number without a lock. If two threads both read 5, one stores 6; the exchange of
// the other fails, reloads last as 6, and it ends up with 7.
s32 NextSmallId(std::atomic<s32>& counter) {
    s32 last = counter.load();
    s32 next;
    do {
        next = static_cast<u32>(last) + 1 < 0xF0000000u ? last + 1 : 1;
    } while (!counter.compare_exchange_weak(last, next));
    return next;
}

// The count is passed by reference so that one function serves every object guarded by the context
// lock. That lock is recursive, so a caller may already hold it.
void AddUser(LibraryContext& context, s32& user_count) {
    std::scoped_lock lock{context.lock};
    ++user_count;
}

void RemoveUser(LibraryContext& context, s32& user_count) {
    std::scoped_lock lock{context.lock};
    --user_count;
}

// Finds a user context and takes a hold on it in one locked step, so a deletion cannot start
// between the two. The caller has to give the hold back with RemoveUser.
UserContextRef GetUserContext(LibraryContext& context, s32 user_ctx_id) {
    std::scoped_lock lock{context.lock};
    const auto it = context.user_contexts.find(user_ctx_id);
    // A context being deleted is treated as absent; otherwise new holders could keep the deletion
    // waiting.
    if (it == context.user_contexts.end() || it->second->deleting) {
        return nullptr;
    }
    ++it->second->user_count;
    return it->second;
}

// Takes two holds, first on the library context and then on the user context. If either lookup
// fails, error is set, and the destructor gives back what was taken up to then.
HeldUserContext::HeldUserContext(s32 user_ctx_id, const char* function) {
    // The upper half of the id names the library context: 0x10002 >> 16 is 1.
    context = getLibraryContext(user_ctx_id >> 16);
    if (!context) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("No library context for user context id {:#x}", user_ctx_id));
        }
        error = ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
        return;
    }
    user = GetUserContext(*context, user_ctx_id);
    if (!user) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("No user context with id {:#x}", user_ctx_id));
        }
        error = ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND;
    }
}

// The user hold goes first, since dropping it needs the lock of a library context that must still
// be held.
HeldUserContext::~HeldUserContext() {
    if (user) {
        RemoveUser(*context, user->user_count);
    }
    if (context) {
        releaseLibraryContext(context);
    }
}

// Callers test error before they use context, which is null after a failed lookup. The function
// name is passed in so the log line names the operation, not this constructor.
HeldLibraryContext::HeldLibraryContext(s32 lib_ctx_id, const char* function) {
    context = getLibraryContext(lib_ctx_id);
    if (!context) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("No library context with id {:#x}", lib_ctx_id));
        }
        error = ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
}

HeldLibraryContext::~HeldLibraryContext() {
    if (context) {
        releaseLibraryContext(context);
    }
}

} // namespace Detail

using namespace Detail;

namespace {

// Serves as the highest id and as the limit on the number of contexts. With fewer contexts than
// ids, the search for a free id always ends.
constexpr s32 kMaxLibCtxId = 0x7FFF;
// Largest low half of a user context id, and for the same reason the limit on user contexts in one
// library context.
constexpr s32 kMaxUserCtxLow = 0xFFFF;
// Counts the terminator, which leaves 63 characters for the text.
constexpr std::size_t kUserAgentSize = 64;

std::recursive_mutex g_mutex;
std::map<s32, LibraryContextRef> g_lib_contexts;
// Not atomic like the counters around it, because it is used only while g_mutex is held.
s32 g_current_lib_context_id = 0;
std::atomic<u64> g_last_timeout_check{0};
std::atomic<s32> g_current_user_context_id{0};

// Runs UserContext::Initialize: the user agent, the HTTP/2 template and its pre-send callback.
s32 InitializeUserContext(LibraryContext& context, UserContext& user) {
    char version[8] = {};
    NpCommon::sceNpGetSdkVersion(version);
    const std::string agent = context.name.empty() ? fmt::format("NpWebApi2/{}", version)
                                                   : fmt::format("NpWebApi2/{} ({})", version, context.name);
    // A long context name is cut off here; the version comes before it in the text and so is kept.
    user.user_agent = agent.substr(0, kUserAgentSize - 1);
    const s32 tmpl = Http2::sceHttp2CreateTemplate(context.http_ctx_id, user.user_agent.c_str(),
                                                   Http2::ORBIS_HTTP2_VERSION_2_0, 0);
    if (tmpl < 0) {
        LOG_ERROR(Lib_NpWebApi2, "Failed to create HTTP template, error = {:#x}", tmpl);
        return tmpl;
    }
    // Stored before the next step, so that the caller can find and delete the template if setting
    // the callback fails.
    user.http_template_id = tmpl;
    // The callback argument is the id packed into a pointer, not the address of the object. The
    // callback thus holds nothing that could dangle once the user context is gone.
    const s32 result = Http2::sceHttp2SetPreSendCallback(
        tmpl, reinterpret_cast<Http2::OrbisHttp2PreSendCallback>(&internalPreSendCallback),
        reinterpret_cast<void*>(static_cast<std::intptr_t>(user.id)));
    if (result < 0) {
        LOG_ERROR(Lib_NpWebApi2, "Failed to set pre-send callback, error = {:#x}", result);
        return result;
    }
    return 0;
}

// UserContext::Delete: the caller holds the context lock and one reference.
void DeleteUserContextObjects(LibraryContext& context, const UserContextRef& user) {
    // Zero means that no template was made, so there is nothing to delete.
    if (user->http_template_id != 0) {
        Http2::sceHttp2DeleteTemplate(user->http_template_id);
    }
    // This drops the map's reference. The caller's own reference keeps the object alive for the
    // steps below, so `user` must never be the map entry itself.
    context.user_contexts.erase(user->id);
    --user->user_count;
    DeleteAllRequests(*user);
    user->push_contexts.clear();
    user->push_event_callbacks.clear();
    user->push_context_callbacks.clear();
}

// deleteUserContext's work once the context is locked (exactly once, through `lock`) and `user` is
// held: abort, mark, wait until the only holder is this call, then delete.
s32 DeleteHeldUserContext(LibraryContext& context, std::unique_lock<std::recursive_mutex>& lock,
                          const UserContextRef& user, const char* function) {
    // Aborting comes first, so that busy requests can finish and the wait below can end.
    AbortAllRequests(context, *user);
    if (user->deleting) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("User context with id {:#x} is already deleted", user->id));
        }
        // Gives back the hold that the caller took, because the earlier deletion is waiting for
        // the count to fall.
        --user->user_count;
        return ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND;
    }
    user->deleting = true;
    // This call's own hold counts as one, so 1 means that nobody else is left.
    while (user->user_count > 1 || HasBusyRequests(context, *user)) {
        // The other holders need this lock to drop their counts, so it is released while sleeping.
        lock.unlock();
        SleepUs(kDeleteWaitUs);
        lock.lock();
    }
    DeleteUserContextObjects(context, user);
    return 0;
}

} // namespace

// Reads the first eight uuid bytes as a little-endian number: byte 7 is shifted in first and byte
// 0 ends up lowest, so bytes 01 02 followed by zeros give 0x0201. The cast to u8 stops a negative
// char from spilling ones into the higher bits.
s64 PushContextKey(const OrbisNpWebApi2PushEventPushContextId& id) {
    u64 key = 0;
    for (int i = 7; i >= 0; --i) {
        key = (key << 8) | static_cast<u8>(id.uuid[i]);
    }
    return static_cast<s64>(key);
}

void SetProcessClock(ProcessClock clock) {
    // Null brings the runtime clock back.
    g_clock = clock != nullptr ? clock : &RuntimeProcessTime;
    // The last scan's time belongs to the old clock.
    g_last_timeout_check = 0;
}

// Each value is stored as the last number given out, so the next id follows it. A user_context of
// 0xFFFF, for example, makes the next low part wrap to 1.
void SetIdCountersForTest(const IdCounters& counters) {
    g_current_user_context_id = counters.user_context;
    g_current_request_id = counters.request;
    g_current_push_event_handle_id = counters.handle;
    g_current_push_event_filter_id = counters.filter;
    g_current_push_event_callback_id = counters.push_event_callback;
    g_current_push_context_callback_id = counters.push_context_callback;
}

// Registers a new context and returns its id. The name is copied into a host string, so the guest
// text may go away afterwards.
s32 createLibraryContext(s32 http_ctx_id, s32 type, u64 pool_size, const char* name) {
    std::scoped_lock lock{g_mutex};
    if (g_lib_contexts.size() >= static_cast<std::size_t>(kMaxLibCtxId)) {
        LOG_ERROR(Lib_NpWebApi2, "Too many library contexts");
        return ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_MAX;
    }
    // The search goes on from the last id given out, so a freed id is not reused at once. After
    // 0x7FFF it wraps to 1, and ids still in use are passed over: with 1 taken, the result is 2.
    s32 id = g_current_lib_context_id;
    do {
        id = id >= kMaxLibCtxId ? 1 : id + 1;
    } while (g_lib_contexts.contains(id));
    g_current_lib_context_id = id;
    auto context = std::make_shared<LibraryContext>();
    context->id = id;
    context->http_ctx_id = http_ctx_id;
    context->type = static_cast<LibraryContext::LibraryContextType>(type);
    context->pool_size = pool_size;
    context->name = ReadText(name);
    g_lib_contexts.emplace(id, std::move(context));
    return id;
}

// Returns the context with a hold on it, or null if it is unknown or being terminated. Each
// non-null result needs a matching releaseLibraryContext, or termination waits forever.
LibraryContextRef getLibraryContext(s32 lib_ctx_id) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_lib_contexts.find(lib_ctx_id);
    if (it == g_lib_contexts.end()) {
        return nullptr;
    }
    std::scoped_lock context_lock{it->second->lock};
    if (it->second->deleting) {
        return nullptr;
    }
    // Raised while both locks are held, so termination either sees this holder or has already made
    // the lookup fail.
    ++it->second->user_count;
    return it->second;
}

void releaseLibraryContext(const LibraryContextRef& context) {
    RemoveUser(*context, context->user_count);
}

s32 getMemoryPoolStats(s32 lib_ctx_id, OrbisNpWebApi2MemoryPoolStats* stats) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    // A null pointer still returns 0, with nothing written. Fields other than pool_size keep their
    // initial values.
    if (stats != nullptr) {
        OrbisNpWebApi2MemoryPoolStats out{};
        out.pool_size = held.context->pool_size;
        GuestCopy::StoreToGuest(stats, out);
    }
    return 0;
}

// Takes the context down in stages: user contexts first, then the abort of push handles, then a
// wait for other holders, and last the removal from the registry.
s32 terminateLibraryContext(s32 lib_ctx_id) {
    LibraryContextRef context = getLibraryContext(lib_ctx_id);
    if (!context) {
        LOG_ERROR(Lib_NpWebApi2, "No library context with id {:#x}", lib_ctx_id);
        return ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::unique_lock lock{context->lock};
    // DeleteAllUserContexts: each as deleteUserContext does it.
    while (!context->user_contexts.empty()) {
        UserContextRef user = context->user_contexts.begin()->second;
        // DeleteHeldUserContext gives this hold back whether it succeeds or not.
        ++user->user_count;
        if (DeleteHeldUserContext(*context, lock, user, __func__) != 0) {
            // Another call is deleting it; it leaves the map once that call is done.
            lock.unlock();
            SleepUs(kDeleteWaitUs);
            lock.lock();
        }
    }
    // Marked as aborted before the wait below, which needs the handles to be let go.
    for (auto& [id, handle] : context->push_event_handles) {
        handle->aborted = true;
    }
    // Another termination got here first. This call drops its own hold, since the first one waits
    // for it, and reports the context as missing.
    if (context->deleting) {
        LOG_ERROR(Lib_NpWebApi2, "Library context with id {:#x} is already deleted", lib_ctx_id);
        --context->user_count;
        return ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    // From here on getLibraryContext returns null for this id, so the number of holders can only
    // fall.
    context->deleting = true;
    const auto handle_held = [&] {
        return std::any_of(context->push_event_handles.begin(), context->push_event_handles.end(),
                           [](const auto& entry) { return entry.second->user_count > 0; });
    };
    while (context->user_count > 1 || handle_held()) {
        lock.unlock();
        SleepUs(kDeleteWaitUs);
        lock.lock();
    }
    --context->user_count;
    // Must be unlocked before g_mutex is taken. getLibraryContext locks in the order registry,
    // then context, and the opposite order here could deadlock with it.
    lock.unlock();
    {
        std::scoped_lock registry{g_mutex};
        g_lib_contexts.erase(lib_ctx_id);
    }
    // The object outlives its registry entry because the local reference still owns it.
    std::scoped_lock last{context->lock};
    context->push_event_handles.clear();
    context->push_event_filters.clear();
    return 0;
}

s32 createUserContext(s32 lib_ctx_id, s32 user_id) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    LibraryContext& context = *held.context;
    std::scoped_lock lock{context.lock};
    // GetUserContextByUserId: the first one of that user, being deleted or not.
    if (user_id != -1) {
        for (const auto& [id, user] : context.user_contexts) {
            if (user->user_id == user_id) {
                LOG_ERROR(Lib_NpWebApi2, "User context already exists for user id {}", user_id);
                return ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_ALREADY_EXIST;
            }
        }
    }
    if (context.user_contexts.size() >= static_cast<std::size_t>(kMaxUserCtxLow)) {
        LOG_ERROR(Lib_NpWebApi2, "Too many user contexts");
        return ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_MAX;
    }
    // The low part is process-wide; parts already in use in this context are skipped.
    s32 id;
    // The inner loop claims the next number from the shared counter, and the outer loop repeats if
    // this context already uses it. In library context 2 with the counter at 0xFFFF, the low part
    // wraps to 1 and the id is 0x20001, or 0x20002 if that one is taken.
    do {
        s32 last = g_current_user_context_id.load();
        s32 low;
        do {
            low = last + 1 >= 0x10000 ? 1 : last + 1;
        } while (!g_current_user_context_id.compare_exchange_weak(last, low));
        id = (lib_ctx_id << 16) | low;
    } while (context.user_contexts.contains(id));
    auto user = std::make_shared<UserContext>();
    user->id = id;
    user->user_id = user_id;
    user->parent_ctx = &context;
    // Inserted before it is set up, but the context lock is held until return, so other threads
    // cannot find it half made.
    context.user_contexts.emplace(id, user);
    if (const s32 result = InitializeUserContext(context, *user); result < 0) {
        // Setup can fail after the template was made, and then the template has to go as well.
        if (user->http_template_id != 0) {
            Http2::sceHttp2DeleteTemplate(user->http_template_id);
        }
        context.user_contexts.erase(id);
        return result;
    }
    return id;
}

s32 deleteUserContext(s32 user_ctx_id) {
    LibraryContextRef context = getLibraryContext(user_ctx_id >> 16);
    if (!context) {
        LOG_ERROR(Lib_NpWebApi2, "No library context for user context id {:#x}", user_ctx_id);
        return ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    s32 result;
    {
        std::unique_lock lock{context->lock};
        // Found even while being deleted, so that a second deletion is told so.
        const auto it = context->user_contexts.find(user_ctx_id);
        if (it == context->user_contexts.end()) {
            LOG_ERROR(Lib_NpWebApi2, "No user context with id {:#x}", user_ctx_id);
            result = ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND;
        } else {
            UserContextRef user = it->second;
            // This hold is handed over: DeleteHeldUserContext returns it on both of its ways out.
            ++user->user_count;
            result = DeleteHeldUserContext(*context, lock, user, __func__);
        }
    }
    releaseLibraryContext(context);
    return result;
}

std::string userAgentOf(s32 user_ctx_id) {
    HeldUserContext held{user_ctx_id, __func__};
    // An unknown user context gives an empty string, not an error code.
    if (held.error != 0) {
        return {};
    }
    std::scoped_lock lock{held.context->lock};
    return held.user->user_agent;
}

void checkTimeout() {
    const u64 now = Now();
    u64 last = g_last_timeout_check.load();
    // One scan per millisecond, also when several threads ask at once.
    if (now < last + 1000 || !g_last_timeout_check.compare_exchange_strong(last, now)) {
        return;
    }
    // Held for the whole scan, so that no context can leave the map while it is walked.
    std::scoped_lock registry{g_mutex};
    for (auto& [id, context] : g_lib_contexts) {
        const u64 time = Now();
        std::scoped_lock lock{context->lock};
        for (auto& [user_id, user] : context->user_contexts) {
            CheckRequestTimeouts(*context, *user);
        }
        for (auto& [handle_id, handle] : context->push_event_handles) {
            // An end_time of 0 means no deadline. Setting aborted along with timed_out ends the
            // handle like an abort, while timed_out keeps the cause apart.
            if (!handle->timed_out && handle->end_time != 0 && handle->end_time < time) {
                handle->timed_out = true;
                handle->aborted = true;
            }
        }
    }
}

void processPushEvents() {}

} // namespace Libraries::Np::NpWebApi2
