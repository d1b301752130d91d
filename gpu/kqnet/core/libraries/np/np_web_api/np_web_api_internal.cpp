/*
 * Keeps the web API's live objects and carries out the operations that the exports call. Library
 * contexts sit in a process-wide map and own user contexts, handles and push-event filters; user
 * contexts own requests and callbacks. An operation unpacks an id to find its objects and raises
 * their userCount while it works, and deletion waits for those counts or reports busy, depending
 * on the compiled SDK version. Locks are taken in the order global mutex, context lock, counter
 * mutex. A request's HTTP objects are made at its first send and serve the later reads. Push
 * events wait in a queue with its own mutex until DrainPushEvents delivers them.
 */
#include "core/libraries/np/np_web_api/np_web_api_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "kqnet_glue_kernel.h"
#include "kqnet_settings.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::Np::NpWebApi {

namespace {

using Common::ElfInfo;

// 50 ms between looks at a busy count. Nothing wakes a waiter when a count drops, so a wait can
// outlast the last holder by about this long.
constexpr u32 kBusyWaitUs = 50000;
// Leaves room for a 16-bit user part in a positive s32: 0x7FFF * 0x10000 + 0xFFFF = 0x7FFFFFFF.
constexpr s32 kMaxLibCtxId = 0x7FFF;
constexpr s32 kMaxUserCtxLow = 0xFFFF;
// Serves both as the largest counter value in a request id and as the mask for its low 32 bits.
constexpr s64 kMaxRequestLow = 0xFFFFFFFFll;
// Handle, filter and callback ids run from 1 to 0xEFFFFFFF before they start again at 1.
constexpr u32 kHandleIdLimit = 0xF0000000u;
constexpr std::size_t kMaxErrorBody = 65536;
constexpr std::size_t kMaxGuestText = 1u << 20;

// Recursive, because the timeout sweep and terminateContext hold it while they call abort
// functions that look the context up again. Take it before any contextLock: a thread doing the
// reverse could deadlock with those paths.
std::recursive_mutex g_global_mutex;
std::map<s32, ContextRef> g_contexts;
s32 g_library_context_count = 0;

// The per-kind counters are process-wide while the tables they fill are guarded by each context's
// own lock, so they have a lock of their own (taken last, held for a few instructions).
std::mutex g_counter_mutex;
// These hold the number tried last, not how many objects are alive, and deleting an object does
// not lower them.
s32 g_user_context_count = 0;
s64 g_request_count = 0;
u32 g_handle_count = 0;

// Process time of the last sweep that checkTimeout let through.
std::atomic<u64> g_last_timeout_check{0};
// Stays 0 until initializeLibrary stores the version. 0 lies below any nonzero threshold, so until
// then SdkAtLeast answers as for an old SDK.
std::atomic<s32> g_sdk_ver{0};
thread_local s32 g_last_webapi_error = 0;

// The process clock that sceKernelGetProcessTime reads. The kernel view itself belongs to the GPU
// library, which links this one, so the runtime's clock is read directly.
u64 RuntimeProcessTime() {
    return runtime_process_time_us();
}

std::atomic<ProcessClock> g_clock{&RuntimeProcessTime};

u64 Now() {
    return g_clock.load()();
}

bool SdkAtLeast(u32 threshold) {
    return static_cast<u32>(g_sdk_ver.load()) >= threshold;
}

void SleepBusy() {
    std::this_thread::sleep_for(std::chrono::microseconds(kBusyWaitUs));
}

// A null pointer and an unreadable string both come out empty. A caller that must tell null apart
// has to test the pointer itself, as createRequest does for the path.
std::string ReadText(const char* guest) {
    if (guest == nullptr) {
        return {};
    }
    return GuestCopy::ReadGuestString(guest, kMaxGuestText).value_or(std::string{});
}

// createRequest stores the method unchecked, so -1 is where an unknown value first shows;
// CreateHttpObjects turns it into an invalid-argument error. PATCH is passed to the HTTP layer as
// the CUSTOM method.
s32 HttpMethodOf(s32 method) {
    switch (method) {
    case ORBIS_NP_WEBAPI_HTTP_METHOD_GET:
        return Http::ORBIS_HTTP_METHOD_GET;
    case ORBIS_NP_WEBAPI_HTTP_METHOD_POST:
        return Http::ORBIS_HTTP_METHOD_POST;
    case ORBIS_NP_WEBAPI_HTTP_METHOD_PUT:
        return Http::ORBIS_HTTP_METHOD_PUT;
    case ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE:
        return Http::ORBIS_HTTP_METHOD_DELETE;
    case ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH:
        return Http::ORBIS_HTTP_METHOD_CUSTOM;
    default:
        return -1;
    }
}

// Any holder counts here, since the callers hold the user context and not the request.
// deleteRequest holds the request itself and therefore compares with 1.
bool IsRequestBusy(const OrbisNpWebApiRequest& request) {
    return request.userCount >= 1;
}

bool AnyRequestBusy(const OrbisNpWebApiUserContext& user) {
    return std::any_of(user.requests.begin(), user.requests.end(),
                       [](const auto& entry) { return IsRequestBusy(*entry.second); });
}

bool AnyHandleBusy(const OrbisNpWebApiContext& context) {
    return std::any_of(context.handles.begin(), context.handles.end(),
                       [](const auto& entry) { return entry.second->userCount >= 1; });
}

// Sets `aborted` and ends a transfer in flight, so that no one waits on the server for a request
// that is going away. Caller holds the context lock.
void MarkRequestAborted(OrbisNpWebApiRequest& request) {
    request.aborted = true;
    if (request.http_request_id > 0) {
        Http::sceHttpAbortRequest(request.http_request_id);
    }
}

// Goes from child to parent: the request was made on the connection and the connection from the
// template. The ids are zeroed so that a second call deletes nothing twice. Callers hold the
// context lock and have made sure that no one else uses the request.
void DeleteHttpObjects(OrbisNpWebApiRequest& request) {
    if (request.http_request_id > 0) {
        Http::sceHttpDeleteRequest(request.http_request_id);
    }
    if (request.http_connection_id > 0) {
        Http::sceHttpDeleteConnection(request.http_connection_id);
    }
    if (request.http_template_id > 0) {
        Http::sceHttpDeleteTemplate(request.http_template_id);
    }
    request.http_request_id = 0;
    request.http_connection_id = 0;
    request.http_template_id = 0;
}

// The library context, user context and request of a request id, each with a reference, released
// in reverse order when the holder goes away.
class HeldRequest {
public:
    // Splits the id: 0x0001000100000005 gives library context 1 from the top 16 bits and user
    // context 0x00010001 from the top 32. On failure the references taken so far stay for the
    // destructor to drop, and request is null, so callers must test error first.
    explicit HeldRequest(s64 requestId) {
        context = findAndValidateContext(static_cast<s32>(requestId >> 48));
        if (!context) {
            error = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
            return;
        }
        user = findUserContext(context, static_cast<s32>(static_cast<u64>(requestId) >> 32));
        if (!user) {
            error = ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND;
            return;
        }
        std::scoped_lock lock{context->contextLock};
        const auto it = user->requests.find(requestId);
        if (it == user->requests.end()) {
            error = ORBIS_NP_WEBAPI_ERROR_REQUEST_NOT_FOUND;
            return;
        }
        // The count rises under the same lock as the lookup. Otherwise a delete could slip in
        // between and remove the HTTP objects of a request that is about to be used.
        request = it->second;
        ++request->userCount;
    }
    // releaseUserContext goes through a raw pointer to the library context, so that context has to
    // be released last. A request erased from its map in the meantime lives on through the shared
    // pointer until here.
    ~HeldRequest() {
        if (request) {
            std::scoped_lock lock{context->contextLock};
            --request->userCount;
        }
        if (user) {
            releaseUserContext(user);
        }
        if (context) {
            releaseContext(context);
        }
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;

    std::recursive_mutex& Lock() {
        return context->contextLock;
    }
    // Keeps an end time that is already set, so one timeout covers the send and the following read
    // until readDataInternal clears it. At time 2000000 with a timeout of 500000 the end is
    // 2500000. With a timeout of 0 the end time stays 0, which the sweep passes over.
    void StartTimer() {
        std::scoped_lock lock{Lock()};
        if (request->requestTimeout != 0 && request->requestEndTime == 0) {
            request->requestEndTime = Now() + request->requestTimeout;
        }
    }

    ContextRef context;
    UserContextRef user;
    RequestRef request;
    s32 error = 0;
};

} // namespace

// The table is indexed with the enum value, so its order has to follow the enum's values 0 to 4.
// Anything outside gives an empty view, which the log prints as nothing.
std::string_view MethodName(s32 method) {
    static constexpr std::string_view kNames[] = {
        "ORBIS_NP_WEBAPI_HTTP_METHOD_GET", "ORBIS_NP_WEBAPI_HTTP_METHOD_POST", "ORBIS_NP_WEBAPI_HTTP_METHOD_PUT",
        "ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE", "ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH"};
    return method >= 0 && method < 5 ? kNames[method] : std::string_view{};
}

// A null clock restores the runtime's. The sweep time is reset because the new clock may read
// lower than the old one, and checkTimeout would then hold off until it had caught up.
void SetProcessClock(ProcessClock clock) {
    g_clock = clock != nullptr ? clock : &RuntimeProcessTime;
    g_last_timeout_check = 0;
}

// ---- Library and library contexts ----

s32 initializeLibrary() {
    s32 version = 0;
    const s32 result = Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version);
    g_sdk_ver = version;
    return result;
}

s32 getCompiledSdkVersion() {
    return g_sdk_ver;
}

// Tries the id after the last one tried, or 1 after 0x7FFF. An id still in use is lowered step by
// step until a free one or 0 is reached, and 0 means that none was found. The whole search runs
// under the global mutex, so two callers cannot settle on the same id.
s32 createLibraryContext(s32 libHttpCtxId, u64 /*poolSize*/, const char* name, s32 type) {
    std::scoped_lock lock{g_global_mutex};
    s32 id = g_library_context_count < kMaxLibCtxId ? g_library_context_count + 1 : 1;
    // Remembers the id tried first and not the lowered one, so the next call moves on from here.
    g_library_context_count = id;
    while (g_contexts.contains(id)) {
        --id;
    }
    if (id < 1) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_MAX;
    }
    auto context = std::make_shared<OrbisNpWebApiContext>();
    context->type = type;
    context->libCtxId = id;
    context->libHttpCtxId = libHttpCtxId;
    context->name = ReadText(name);
    g_contexts.emplace(id, std::move(context));
    return id;
}

// A hit raises userCount, and the caller owes one releaseContext, or a decrement under
// contextLock, on every way out. A terminated context is hidden unless flag is nonzero, which
// keeps new work out while terminateContext waits for the old. Ids outside 1 to 0x7FFF are refused
// without a lookup.
ContextRef findAndValidateContext(s32 libCtxId, s32 flag) {
    if (libCtxId < 1 || libCtxId > kMaxLibCtxId) {
        return nullptr;
    }
    std::scoped_lock lock{g_global_mutex};
    const auto it = g_contexts.find(libCtxId);
    if (it == g_contexts.end()) {
        return nullptr;
    }
    std::scoped_lock context_lock{it->second->contextLock};
    if (it->second->terminated && flag == 0) {
        return nullptr;
    }
    ++it->second->userCount;
    return it->second;
}

// Gives back the count taken by findAndValidateContext. Nothing is destroyed here;
// terminateContext polls the count to see when it may go on.
void releaseContext(const ContextRef& context) {
    std::scoped_lock lock{context->contextLock};
    --context->userCount;
}

// Deletes the user contexts, waits out the other holders and then removes the context. This call's
// own reference counts as 1, hence the comparisons with 1. Below FW_400 a busy context or user
// context ends the call with an error and the context stays in the map, but user contexts deleted
// before the busy one are gone.
s32 terminateContext(s32 libCtxId) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    const bool modern = SdkAtLeast(ElfInfo::FW_400);
    if (!modern) {
        std::scoped_lock lock{context->contextLock};
        if (context->userCount > 1) {
            --context->userCount;
            return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_BUSY;
        }
    }
    // The ids are copied because deleteUserContext erases from this map, and because it takes the
    // global mutex, which must not happen with the context lock held.
    std::vector<s32> users;
    {
        std::scoped_lock lock{context->contextLock};
        for (const auto& [id, user] : context->userContexts) {
            users.push_back(id);
        }
    }
    for (const s32 id : users) {
        const s32 result = deleteUserContext(id);
        // From FW_400 on, a user context that another thread deleted since the ids were copied is
        // passed over: it is gone already.
        if (result == 0 || (result == ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND && modern)) {
            continue;
        }
        releaseContext(context);
        return result;
    }
    if (modern) {
        {
            // The handle aborts look the context up again: global mutex first, as everywhere.
            std::scoped_lock lock{g_global_mutex, context->contextLock};
            std::vector<s32> handles;
            for (const auto& [id, handle] : context->handles) {
                handles.push_back(id);
            }
            for (const s32 id : handles) {
                abortHandle(libCtxId, id);
            }
            // Two threads can both pass the lookup before either sets the flag. The later one
            // gives up its reference here, which also lets the first one's wait reach its end.
            if (context->terminated) {
                --context->userCount;
                return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
            }
            context->terminated = true;
        }
        // A count of 1 is this call's own reference. The lock is given up before each sleep, since
        // the other holders need it to release theirs.
        for (;;) {
            {
                std::scoped_lock lock{context->contextLock};
                if (context->userCount <= 1 && !AnyHandleBusy(*context)) {
                    break;
                }
            }
            SleepBusy();
        }
    }
    // The local shared pointer outlives the erase in deleteContext, so the context object is still
    // there when this function returns.
    releaseContext(context);
    return deleteContext(libCtxId);
}

// Leaves user contexts and their HTTP objects alone, so they must have been deleted beforehand, as
// terminateContext does. A thread that still holds a ContextRef keeps the memory alive, but the id
// is no longer found.
s32 deleteContext(s32 libCtxId) {
    std::scoped_lock lock{g_global_mutex};
    const auto it = g_contexts.find(libCtxId);
    if (it == g_contexts.end()) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    {
        // The inner scope ends before the erase, which may free the context together with its
        // mutex; by then the mutex must be unlocked.
        std::scoped_lock context_lock{it->second->contextLock};
        it->second->handles.clear();
        it->second->timerHandles.clear();
        it->second->pushEventFilters.clear();
        it->second->servicePushEventFilters.clear();
        it->second->extendedPushEventFilters.clear();
    }
    g_contexts.erase(it);
    return 0;
}

// ---- User contexts ----

s32 createUserContext(s32 libCtxId, s32 userId) {
    LOG_INFO(Lib_NpWebApi, "libCtxId = {}, userId = {}", libCtxId, userId);
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::scoped_lock lock{context->contextLock};
    if (userId != -1) {
        for (const auto& [id, user] : context->userContexts) {
            if (user->userId == userId) {
                --context->userCount;
                return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_ALREADY_EXIST;
            }
        }
    }
    s32 low;
    {
        std::scoped_lock counter{g_counter_mutex};
        low = g_user_context_count < kMaxUserCtxLow ? g_user_context_count + 1 : 1;
        g_user_context_count = low;
    }
    // Library context 3 with counter value 5 gives 3 * 0x10000 + 5 = 0x00030005. The other
    // operations get the 3 back with titleUserCtxId >> 16.
    s32 id = libCtxId * 0x10000 + low;
    // Stops once the low 16 bits reach 0, because one step further would yield an id that belongs
    // to library context libCtxId - 1.
    while ((id & 0xFFFF) != 0 && context->userContexts.contains(id)) {
        --id;
    }
    if ((id & 0xFFFF) == 0) {
        --context->userCount;
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_MAX;
    }
    auto user = std::make_shared<OrbisNpWebApiUserContext>();
    // A raw pointer, because the library context owns this object: a shared pointer back would
    // form a cycle that keeps both alive.
    user->parentContext = context.get();
    user->userCtxId = id;
    user->userId = userId;
    context->userContexts.emplace(id, std::move(user));
    --context->userCount;
    return id;
}

// The online id is not consulted; the context is made for the initial user, under the same
// one-per-user rule.
s32 createUserContextWithOnlineId(s32 libCtxId, const OrbisNpOnlineId* /*onlineId*/) {
    LOG_WARNING(Lib_NpWebApi, "called libCtxId = {}", libCtxId);
    s32 userId = 0;
    Libraries::UserService::sceUserServiceGetInitialUser(&userId);
    return createUserContext(libCtxId, userId);
}

// A user context marked deleted is not handed out, so no new holder joins while deleteUserContext
// waits for the old ones. The caller owes one releaseUserContext for a non-null result.
UserContextRef findUserContext(const ContextRef& context, s32 titleUserCtxId) {
    std::scoped_lock lock{context->contextLock};
    const auto it = context->userContexts.find(titleUserCtxId);
    if (it == context->userContexts.end() || it->second->deleted) {
        return nullptr;
    }
    ++it->second->userCount;
    return it->second;
}

// Reaches the lock through the raw parentContext, so call this while the library context is still
// referenced.
void releaseUserContext(const UserContextRef& userContext) {
    std::scoped_lock lock{userContext->parentContext->contextLock};
    --userContext->userCount;
}

// From FW_400 on the requests are aborted and the call waits until no one uses them; below that a
// user context in use is reported busy and left as it was. Must not be called with the context
// lock held, since the lookup takes the global mutex first.
s32 deleteUserContext(s32 titleUserCtxId) {
    ContextRef context = findAndValidateContext(titleUserCtxId >> 16);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    // Locked before the lookup, so that no request comes into use between finding the user context
    // and judging whether it is busy. findUserContext locks the same recursive mutex a second
    // time.
    std::unique_lock lock{context->contextLock};
    UserContextRef user = findUserContext(context, titleUserCtxId);
    if (!user) {
        lock.unlock();
        releaseContext(context);
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND;
    }
    if (SdkAtLeast(ElfInfo::FW_400)) {
        // Aborting ends transfers in flight, which lets the threads that hold these requests come
        // back and the wait below finish.
        for (auto& [id, request] : user->requests) {
            MarkRequestAborted(*request);
        }
        user->deleted = true;
        // 1 is the reference taken above. Unlocking for the sleep is what allows the other holders
        // to lower their counts.
        while (user->userCount > 1 || AnyRequestBusy(*user)) {
            lock.unlock();
            SleepBusy();
            lock.lock();
        }
    } else if (user->userCount > 1 || AnyRequestBusy(*user)) {
        --user->userCount;
        lock.unlock();
        releaseContext(context);
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_BUSY;
    }
    --user->userCount;
    // Dropping a request from the map does not delete its template, connection and HTTP request,
    // so that has to happen before the clear.
    for (auto& [id, request] : user->requests) {
        DeleteHttpObjects(*request);
    }
    user->requests.clear();
    user->pushEventCallbacks.clear();
    user->servicePushEventCallbacks.clear();
    user->extendedPushEventCallbacks.clear();
    context->userContexts.erase(titleUserCtxId);
    lock.unlock();
    releaseContext(context);
    return 0;
}

// Function and argument are replaced together under the context lock, so a reader holding that
// lock gets a matching pair.
s32 registerNotificationCallback(s32 titleUserCtxId, OrbisNpWebApiNotificationCallback cbFunc, void* pUserArg) {
    ContextRef context = findAndValidateContext(titleUserCtxId >> 16);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    UserContextRef user = findUserContext(context, titleUserCtxId);
    if (!user) {
        releaseContext(context);
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND;
    }
    {
        std::scoped_lock lock{context->contextLock};
        user->notificationCallbackFunction = cbFunc;
        user->pNotificationCallbackUserArgs = pUserArg;
    }
    releaseUserContext(user);
    releaseContext(context);
    return 0;
}

// Storing null pointers is all it takes, so the call succeeds even when nothing was registered.
s32 unregisterNotificationCallback(s32 titleUserCtxId) {
    return registerNotificationCallback(titleUserCtxId, nullptr, nullptr);
}

// ---- Handles and timeouts ----

s32 createHandle(s32 libCtxId) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::scoped_lock lock{context->contextLock};
    s32 id;
    {
        // After the counter wraps, ids still in use are skipped: one table never holds an id twice.
        std::scoped_lock counter{g_counter_mutex};
        do {
            // 0xEFFFFFFF + 1 equals the limit, so the counter starts again at 1. The id 0 is not
            // handed out.
            g_handle_count = g_handle_count + 1 < kHandleIdLimit ? g_handle_count + 1 : 1;
            id = static_cast<s32>(g_handle_count);
        } while (context->handles.contains(id));
    }
    auto handle = std::make_shared<OrbisNpWebApiHandle>();
    handle->handleId = id;
    context->handles.emplace(id, std::move(handle));
    // Without this entry setHandleTimeout reports the handle as not found and startHandleTimer
    // does nothing, which is how handles behave below FW_300.
    if (SdkAtLeast(ElfInfo::FW_300)) {
        context->timerHandles[id] = OrbisNpWebApiTimerHandle{.handleId = id};
    }
    --context->userCount;
    return id;
}

// The count is raised even when out is null, so the caller owes a decrement in either case. While
// the count is at least 1, deleteHandle waits or reports busy.
s32 getHandle(const ContextRef& context, s32 handleId, std::shared_ptr<OrbisNpWebApiHandle>* out) {
    std::scoped_lock lock{context->contextLock};
    const auto it = context->handles.find(handleId);
    if (it == context->handles.end()) {
        return ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND;
    }
    ++it->second->userCount;
    if (out != nullptr) {
        *out = it->second;
    }
    return 0;
}

void releaseHandle(const ContextRef& context, const std::shared_ptr<OrbisNpWebApiHandle>& handle) {
    std::scoped_lock lock{context->contextLock};
    --handle->userCount;
}

// Sets the length only. startHandleTimer turns it into an end time when an operation begins, so a
// timer already running keeps its old end.
s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::scoped_lock lock{context->contextLock};
    const auto it = context->timerHandles.find(handleId);
    s32 result = ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND;
    if (it != context->timerHandles.end()) {
        it->second.handleTimeout = timeout;
        result = 0;
    }
    --context->userCount;
    return result;
}

// Sets a new end time on each call, unlike HeldRequest::StartTimer, which keeps a running one. An
// unknown handle is passed over in silence because getHandle reports it right afterwards.
void startHandleTimer(const ContextRef& context, s32 handleId) {
    std::scoped_lock lock{context->contextLock};
    const auto it = context->timerHandles.find(handleId);
    if (it != context->timerHandles.end() && it->second.handleTimeout != 0) {
        it->second.handleEndTime = Now() + it->second.handleTimeout;
    }
}

// Raises the flag and returns without waiting for whoever holds the handle. The lookup takes the
// global mutex, so a caller that holds the context lock must already hold the global one too.
s32 abortHandle(s32 libCtxId, s32 handleId) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::shared_ptr<OrbisNpWebApiHandle> handle;
    const s32 result = getHandle(context, handleId, &handle);
    if (result == 0) {
        std::scoped_lock lock{context->contextLock};
        handle->aborted = true;
        --handle->userCount;
    }
    releaseContext(context);
    return result;
}

// From FW_400 on the handle is marked, aborted and waited for; below that a held handle is
// reported busy and stays. The timer entry goes together with the handle, so the sweep does not
// meet a timer without one.
s32 deleteHandle(s32 libCtxId, s32 handleId) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    std::unique_lock lock{context->contextLock};
    // The way out for success as well, with code 0. It must be called with the lock held, since
    // unlocking a unique_lock that does not own its mutex throws.
    const auto fail = [&](s32 code) {
        lock.unlock();
        releaseContext(context);
        return code;
    };
    const auto it = context->handles.find(handleId);
    if (it == context->handles.end()) {
        return fail(ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    }
    // A shared copy, so that the handle stays valid while the lock is given up below.
    const std::shared_ptr<OrbisNpWebApiHandle> handle = it->second;
    if (SdkAtLeast(ElfInfo::FW_400)) {
        if (handle->deleted) {
            return fail(ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
        }
        // Set under the lock before waiting: a second delete of the same handle finds the flag and
        // returns not found instead of waiting alongside this one.
        handle->deleted = true;
        // abortHandle takes the global mutex, and taking that with the context lock held would
        // reverse the lock order.
        lock.unlock();
        abortHandle(libCtxId, handleId);
        lock.lock();
        // Compares with 1 and not with more than 1, because this call took no count on the handle
        // itself.
        while (handle->userCount >= 1) {
            lock.unlock();
            SleepBusy();
            lock.lock();
        }
    } else if (handle->userCount >= 1) {
        return fail(ORBIS_NP_WEBAPI_ERROR_HANDLE_BUSY);
    }
    context->handles.erase(handleId);
    if (SdkAtLeast(ElfInfo::FW_300)) {
        context->timerHandles.erase(handleId);
    }
    return fail(0);
}

namespace {

// timedOut is set before the abort so that sendRequest and readDataInternal can report a timeout
// although aborted is set as well. abortRequest flags the request without erasing it, which keeps
// the iteration valid. The nested locking works because the mutex is recursive.
void checkUserContextTimeout(OrbisNpWebApiUserContext& user) {
    std::scoped_lock lock{user.parentContext->contextLock};
    for (auto& [id, request] : user.requests) {
        const u64 now = Now();
        // The timedOut test limits this to one abort per request. The comparison is strict: an end
        // time of 1000 lapses at 1001, not at 1000.
        if (!request->timedOut && request->requestEndTime != 0 && request->requestEndTime < now) {
            request->timedOut = true;
            abortRequest(id);
        }
    }
}

// The caller must hold the global mutex. The aborts below look the context up again, and first
// taking that mutex after the context lock would break the lock order.
void checkContextTimeout(OrbisNpWebApiContext& context) {
    const u64 now = Now();
    std::scoped_lock lock{context.contextLock};
    for (auto& [id, user] : context.userContexts) {
        checkUserContextTimeout(*user);
    }
    for (auto& [id, timer] : context.timerHandles) {
        // A timer counts once it has both a length and an end time, that is after setHandleTimeout
        // and a later startHandleTimer.
        if (!timer.timedOut && timer.handleTimeout != 0 && timer.handleEndTime != 0 && timer.handleEndTime < now) {
            timer.timedOut = true;
            abortHandle(context.libCtxId, id);
        }
    }
}

} // namespace

// With a last sweep at 5000000, calls before 5001000 return at once. Of several threads that read
// the same last value, the compare-exchange lets one through and the others leave without
// sweeping.
void checkTimeout() {
    const u64 now = Now();
    u64 last = g_last_timeout_check.load();
    // One sweep per millisecond, also when several threads ask at once.
    if (now < last + 1000 || !g_last_timeout_check.compare_exchange_strong(last, now)) {
        return;
    }
    std::scoped_lock lock{g_global_mutex};
    for (auto& [id, context] : g_contexts) {
        checkContextTimeout(*context);
    }
}

// Written by captureWebApiError on the same thread. A later success does not reset it.
s32 getLastWebApiError() {
    return g_last_webapi_error;
}

// ---- Requests ----

s32 createRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                  const OrbisNpWebApiContentParameter* pContentParameter,
                  const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs, s64* pRequestId, bool isMultipart) {
    const std::string path = ReadText(pPath);
    // The path follows the base directly: anything but an absolute path would move the request, and
    // the user's bearer token with it, to another host ("@evil/x").
    if (pPath != nullptr && !IsSafeRequestPath(path)) {
        LOG_ERROR(Lib_NpWebApi, "refused path '{}': it must begin with '/' and hold no CR, LF or space",
                  Http::RedactUrlForLog(path));
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    // A struct whose three pointers are all null is treated like no struct at all.
    if (pInternalArgs != nullptr) {
        OrbisNpWebApiIntCreateRequestExtraArgs extra{};
        if (!GuestCopy::CopyFromGuest(&extra, pInternalArgs, sizeof(extra))) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
        if (extra.unk_0 != nullptr || extra.unk_1 != nullptr || extra.unk_2 != nullptr) {
            LOG_ERROR(Lib_NpWebApi, "internal request arguments are not supported");
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
    }
    // Copied once, so that the length and the type pointer used further down come from the same
    // reading of the game's memory.
    OrbisNpWebApiContentParameter content{};
    if (pContentParameter != nullptr && !GuestCopy::CopyFromGuest(&content, pContentParameter, sizeof(content))) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    ContextRef context = findAndValidateContext(titleUserCtxId >> 16);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    UserContextRef user = findUserContext(context, titleUserCtxId);
    if (!user) {
        releaseContext(context);
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND;
    }
    s64 id;
    {
        // Choosing the id and inserting the request share one lock, so two threads cannot settle
        // on the same free id.
        std::scoped_lock lock{context->contextLock};
        s64 low;
        {
            std::scoped_lock counter{g_counter_mutex};
            low = g_request_count < kMaxRequestLow ? g_request_count + 1 : 1;
            g_request_count = low;
        }
        // User context 0x00010001 with counter value 7 gives 0x0001000100000007. The casts through
        // u32 and u64 keep sign bits of the context id from spreading during the shift.
        id = static_cast<s64>(static_cast<u64>(static_cast<u32>(titleUserCtxId)) << 32) + low;
        // Lowering stops at 0: below it the id would borrow from the user-context bits.
        while ((id & kMaxRequestLow) != 0 && user->requests.contains(id)) {
            --id;
        }
        // An id of 0 marks that every number from the counter value down to 1 was taken. The error
        // is returned further down, after both references have been released.
        if ((id & kMaxRequestLow) == 0) {
            id = 0;
        } else {
            auto request = std::make_shared<OrbisNpWebApiRequest>();
            request->parentContext = context.get();
            request->requestId = id;
            request->userMethod = method;
            request->multipart = isMultipart;
            request->userApiGroup = ReadText(pApiGroup);
            request->userPath = path;
            if (pContentParameter != nullptr) {
                request->userContentLength = content.contentLength;
                request->userContentType = ReadText(content.pContentType);
            }
            user->requests.emplace(id, std::move(request));
        }
    }
    releaseUserContext(user);
    releaseContext(context);
    if (id == 0) {
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_BUSY;
    }
    // Stored last and outside the lock, when the request can already be found by its id.
    if (pRequestId != nullptr) {
        GuestCopy::StoreToGuest(pRequestId, id);
    }
    return 0;
}

// Changes the length for the next timer start. If an end time is already set, StartTimer keeps it
// and the new length has to wait until a read has cleared it.
s32 setRequestTimeout(s64 requestId, u32 timeout) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.Lock()};
    held.request->requestTimeout = timeout;
    return 0;
}

// Returns without waiting. The flag and the HTTP abort make a send or read on another thread come
// back, and that call reports the abort to its own caller.
s32 abortRequest(s64 requestId) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.Lock()};
    MarkRequestAborted(*held.request);
    return 0;
}

// This call's own hold counts as 1, so below FW_400 a count of 2 or more means that another thread
// is inside a call on the request, and the delete is refused.
s32 deleteRequest(s64 requestId) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    OrbisNpWebApiRequest& request = *held.request;
    std::unique_lock lock{held.Lock()};
    if (!SdkAtLeast(ElfInfo::FW_400) && request.userCount >= 2) {
        return ORBIS_NP_WEBAPI_ERROR_REQUEST_BUSY;
    }
    MarkRequestAborted(request);
    // The abort above makes the other holders leave their transfers; unlocking during the sleep
    // lets them lower the count.
    while (request.userCount > 1) {
        lock.unlock();
        SleepBusy();
        lock.lock();
    }
    DeleteHttpObjects(request);
    // Removes the map's reference only. held still owns the object, so request stays valid until
    // the function returns.
    held.user->requests.erase(requestId);
    return 0;
}

// Null or empty strings are accepted: sendRequest then falls back to multipart/mixed and to a
// boundary made from the request id. Call it before the last part's data is sent, because the body
// is assembled at that point.
s32 setMultipartContentType(s64 requestId, const char* pTypeName, const char* pBoundary) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    std::string type = ReadText(pTypeName);
    std::string boundary = ReadText(pBoundary);
    std::scoped_lock lock{held.Lock()};
    held.request->multipartContentType = std::move(type);
    held.request->multipartBoundary = std::move(boundary);
    return 0;
}

// Renders the part's headers once as raw text, which sendRequest later places between the boundary
// line and the part's data. The data itself arrives through sendRequest.
s32 addMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam, s32* pIndex) {
    OrbisNpWebApiMultipartPartParameter param{};
    if (pParam == nullptr || !GuestCopy::CopyFromGuest(&param, pParam, sizeof(param))) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    OrbisNpWebApiRequest::MultipartPart part;
    for (u64 i = 0; i < param.headerNum; ++i) {
        OrbisNpWebApiHttpHeader header{};
        if (!GuestCopy::CopyFromGuest(&header, param.pHeaders + i, sizeof(header))) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
        if (header.pName == nullptr || header.pValue == nullptr) {
            continue;
        }
        const std::string name = ReadText(header.pName);
        // Dropped because the line appended after the loop states the declared length; passing
        // both on would give the part two such headers.
        if (EqualsNoCase(name, "content-length")) {
            continue;
        }
        part.rawHeaders += name + ": " + ReadText(header.pValue) + "\r\n";
    }
    // The second line break ends the header block, so the data can follow directly. A part of 12
    // bytes without other headers gets a Content-Length line with 12 and then an empty line.
    part.rawHeaders += fmt::format("Content-Length: {}\r\n\r\n", param.contentLength);
    part.contentLength = param.contentLength;
    s32 count;
    {
        std::scoped_lock lock{held.Lock()};
        held.request->multipartParts.push_back(std::move(part));
        // The size after the push is the part's index counted from 1; sendRequest subtracts 1
        // again.
        count = static_cast<s32>(held.request->multipartParts.size());
    }
    if (pIndex != nullptr) {
        GuestCopy::StoreToGuest(pIndex, count);
    }
    return 0;
}

// Repeated names are stored as given and later handed over in this order in overwrite mode.
s32 addHttpRequestHeaderInternal(s64 requestId, const char* pFieldName, const char* pValue) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    std::string name = ReadText(pFieldName);
    std::string value = ReadText(pValue);
    std::scoped_lock lock{held.Lock()};
    held.request->userHeaders.emplace_back(std::move(name), std::move(value));
    return 0;
}

namespace {

// Creates the request's template, connection and HTTP request and adds its headers. On failure the
// objects made here are deleted again, so the next send starts over.
s32 CreateHttpObjects(HeldRequest& held) {
    OrbisNpWebApiRequest& request = *held.request;
    const std::string base = KqNetSettingsImpl::GetInstance().GetPeloNetWebApiServer();
    const s32 tmpl = Http::sceHttpCreateTemplate(held.context->libHttpCtxId, "libhttp", 2, 0);
    if (tmpl < 0) {
        LOG_ERROR(Lib_NpWebApi, "sceHttpCreateTemplate failed: {:#x}", static_cast<u32>(tmpl));
        return tmpl;
    }
    const s32 conn = Http::sceHttpCreateConnectionWithURL(tmpl, base.c_str(), true);
    if (conn < 0) {
        LOG_ERROR(Lib_NpWebApi, "sceHttpCreateConnectionWithURL failed: {:#x}", static_cast<u32>(conn));
        Http::sceHttpDeleteTemplate(tmpl);
        return conn;
    }
    const s32 method = HttpMethodOf(request.userMethod);
    // The template and the connection exist by now and nothing else refers to them, so they have
    // to be deleted on this way out too.
    if (method < 0) {
        LOG_ERROR(Lib_NpWebApi, "unknown method enum value {}", request.userMethod);
        Http::sceHttpDeleteConnection(conn);
        Http::sceHttpDeleteTemplate(tmpl);
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    const std::string url = base + request.userPath;
    // The content length is fixed when the HTTP request is created. For multipart requests
    // sendRequest therefore sets it to the size of the assembled body beforehand.
    const s32 req = Http::sceHttpCreateRequestWithURL(conn, method, url.c_str(), request.userContentLength);
    if (req < 0) {
        LOG_ERROR(Lib_NpWebApi, "sceHttpCreateRequestWithURL failed: {:#x}", static_cast<u32>(req));
        Http::sceHttpDeleteConnection(conn);
        Http::sceHttpDeleteTemplate(tmpl);
        return req;
    }
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    s32 user_id;
    {
        // From this point on MarkRequestAborted can reach the transfer through the stored id. The
        // headers are copied so that another thread may add to the list while the loop below walks
        // its own copy.
        std::scoped_lock lock{held.Lock()};
        request.http_template_id = tmpl;
        request.http_connection_id = conn;
        request.http_request_id = req;
        content_type = request.userContentType;
        headers = request.userHeaders;
        user_id = held.user->userId;
    }
    if (!content_type.empty()) {
        Http::sceHttpAddRequestHeader(req, "Content-Type", content_type.c_str(), Http::ORBIS_HTTP_HEADER_OVERWRITE);
    }
    const std::string token = NpHandler::GetInstance().GetBearerToken(user_id);
    if (token.empty()) {
        LOG_WARNING(Lib_NpWebApi,
                    "no bearer token for user_id={}; request to '{}' will be unauthenticated (expect 401 from server)",
                    user_id, Http::RedactUrlForLog(request.userPath));
    } else if (!MayCarryBearerToken(base)) {
        // A token sent in the clear to another machine could be read on the way.
        LOG_WARNING(Lib_NpWebApi, "bearer token withheld: the web-API base '{}' is neither https nor loopback",
                    Http::RedactUrlForLog(base));
    } else {
        const std::string value = "Bearer " + token;
        Http::sceHttpAddRequestHeader(req, "Authorization", value.c_str(), Http::ORBIS_HTTP_HEADER_OVERWRITE);
    }
    for (const auto& [name, value] : headers) {
        // The content type held by the request wins over a header of the same name. Overwriting it
        // would, for a multipart request, lose the boundary with which the body was built.
        if (!content_type.empty() && EqualsNoCase(name, "content-type")) {
            continue;
        }
        Http::sceHttpAddRequestHeader(req, name.c_str(), value.c_str(), Http::ORBIS_HTTP_HEADER_OVERWRITE);
    }
    return 0;
}

} // namespace

// Goes through stages: gather multipart data, check for timeout or abort, create the HTTP objects,
// transmit once and, with a nonzero flag, read the status and turn an HTTP error into a return
// code. With flag 0 it returns 0 after the transmission whatever the status is. partIndex matters
// for multipart requests only.
s32 sendRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize, s8 flag,
                OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    OrbisNpWebApiRequest& request = *held.request;
    // Started before the multipart check, so for a multipart request the timeout runs from the
    // first part handed in and not from the transmission.
    held.StartTimer();

    std::string multipart_body;
    if (request.multipart) {
        std::unique_lock lock{held.Lock()};
        if (partIndex < 1 || static_cast<std::size_t>(partIndex) > request.multipartParts.size()) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
        auto& part = request.multipartParts[partIndex - 1];
        // With no data nothing is appended, but the completeness test below still runs. This is
        // how a request whose parts have a declared length of 0 gets sent.
        if (pData != nullptr && dataSize != 0) {
            std::string bytes(dataSize, '\0');
            if (!GuestCopy::CopyFromGuest(bytes.data(), pData, dataSize)) {
                return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
            }
            part.data += bytes;
            part.sentSize += dataSize;
        }
        for (const auto& p : request.multipartParts) {
            // Parts of 10 and 20 bytes: with 10 bytes for the first and 5 for the second the call
            // ends here, and 15 more for the second let the loop pass. The order in which the
            // parts are filled does not matter.
            if (p.sentSize < p.contentLength) {
                return 0; // waits for the rest of the parts
            }
        }
        const std::string boundary = !request.multipartBoundary.empty()
                                         ? request.multipartBoundary
                                         : fmt::format("----PelorinBoundary{:016x}", static_cast<u64>(requestId));
        const std::string type =
            !request.multipartContentType.empty() ? request.multipartContentType : "multipart/mixed";
        for (const auto& p : request.multipartParts) {
            // Each part is a boundary line, its headers with their closing empty line, its data
            // and a line break. The line after the loop closes the body with two extra dashes
            // behind the boundary.
            multipart_body += "--" + boundary + "\r\n" + p.rawHeaders + p.data + "\r\n";
        }
        multipart_body += "--" + boundary + "--\r\n";
        // Both values are set before CreateHttpObjects reads them: the header must name the
        // boundary used in the body, and the length covers boundaries and part headers as well as
        // the data.
        request.userContentType = type + "; boundary=" + boundary;
        request.userContentLength = multipart_body.size();
        // Points into a local string that lives until the function returns, so it stays valid
        // through the transmission.
        pData = multipart_body.data();
        dataSize = multipart_body.size();
    }

    bool already_sent;
    {
        std::scoped_lock lock{held.Lock()};
        // Set before the checks below, so from FW_250 on it is also set for a request that is then
        // refused as timed out or aborted. What stops a second transmission is http_sent, not this
        // flag.
        if (SdkAtLeast(ElfInfo::FW_250)) {
            request.sent = true;
        }
        // A timed-out request is not sent: the server would carry it out while the game sees a timeout.
        if (request.timedOut) {
            return ORBIS_NP_WEBAPI_ERROR_TIMEOUT;
        }
        // Tested second, because the sweep also aborts a request that it times out: with both
        // flags set the answer has to be the timeout.
        if (request.aborted) {
            return ORBIS_NP_WEBAPI_ERROR_ABORTED;
        }
        already_sent = request.http_sent;
    }
    if (!KqNetSettingsImpl::GetInstance().IsPeloNetEnabled()) {
        return ORBIS_NP_WEBAPI_ERROR_NOT_SIGNED_IN;
    }
    // Nonzero after the first successful creation, so a later send uses the same HTTP request with
    // the headers it was given then.
    if (request.http_request_id == 0) {
        if (const s32 result = CreateHttpObjects(held); result < 0) {
            return result;
        }
    }
    // libSceHttp takes a request once; a later send reads the outcome of the first.
    if (!already_sent) {
        {
            std::scoped_lock lock{held.Lock()};
            request.requestState = 4;
        }
        // No lock is held during the transfer, since abortRequest and the timeout sweep need it to
        // reach this request.
        const s32 result = Http::sceHttpSendRequest(request.http_request_id, pData, dataSize);
        // http_sent stays false on a failure, so a later send tries the transfer again instead of
        // going on to the status.
        if (result < 0) {
            LOG_ERROR(Lib_NpWebApi, "sceHttpSendRequest failed: {:#x}", static_cast<u32>(result));
            return result;
        }
        std::scoped_lock lock{held.Lock()};
        request.http_sent = true;
    }
    LOG_INFO(Lib_NpWebApi, "requestId={:#x} apiGroup='{}' path='{}' method={} httpReqId={}", requestId,
             request.userApiGroup, Http::RedactUrlForLog(request.userPath), MethodName(request.userMethod),
             request.http_request_id);
    if (flag == 0) {
        return 0;
    }
    s32 status = 0;
    // An abort or timeout makes the HTTP call fail with an error of its own. The flags tell the
    // cause, and the raw error is returned only when neither is set.
    if (const s32 result = Http::sceHttpGetStatusCode(request.http_request_id, &status); result < 0) {
        std::scoped_lock lock{held.Lock()};
        return request.timedOut ? ORBIS_NP_WEBAPI_ERROR_TIMEOUT
               : request.aborted ? ORBIS_NP_WEBAPI_ERROR_ABORTED
                                 : result;
    }
    // The status is stored for success and HTTP errors alike; responseDataSize and the error text
    // are written for status 400 and above.
    if (pRespInfoOption != nullptr) {
        GuestCopy::StoreToGuest(&pRespInfoOption->httpStatus, status);
    }
    if (status < 400) {
        return 0;
    }
    std::string body;
    char chunk[256];
    // The limit is tested before each read, so the body can pass 65536 bytes by at most one
    // 256-byte chunk. A failed read ends the loop like the end of the body, and what has arrived
    // so far is used.
    while (body.size() <= kMaxErrorBody) {
        const s32 n = Http::sceHttpReadData(request.http_request_id, chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        body.append(chunk, static_cast<std::size_t>(n));
    }
    if (pRespInfoOption != nullptr) {
        OrbisNpWebApiResponseInformationOption option{};
        if (GuestCopy::CopyFromGuest(&option, pRespInfoOption, sizeof(option))) {
            GuestCopy::StoreToGuest(&pRespInfoOption->responseDataSize, static_cast<u64>(body.size()));
            if (option.pErrorObject != nullptr && option.errorObjectSize != 0) {
                // With a buffer of 100 bytes and a body of 250 the game gets 99 bytes and a
                // terminator, while responseDataSize still says 250. The size of 0 is ruled out
                // above, because size - 1 would wrap round.
                const std::size_t n = std::min<std::size_t>(option.errorObjectSize - 1, body.size());
                std::string copy = body.substr(0, n);
                copy.push_back('\0');
                GuestCopy::CopyToGuest(option.pErrorObject, copy.data(), copy.size());
            }
        }
    }
    const s32 code = captureWebApiError(body.data(), body.size());
    // A code of 0x201 from the body becomes 0x82000201. The upper bound keeps codes below
    // 0x82C00000 and so apart from the 0x82F00000 range used for plain statuses. A code of 0 means
    // that none was found.
    if (code >= 1 && code <= 0xBFFFFF) {
        return static_cast<s32>(0x82000000u | static_cast<u32>(code));
    }
    // Without a usable code the HTTP status is passed on: 404 is 0x194 and becomes 0x82F00194. A
    // status above 599 falls through to the general value.
    if (status >= 100 && status <= 599) {
        return static_cast<s32>(0x82F00000u | static_cast<u32>(status));
    }
    return static_cast<s32>(0x82FFFFFFu);
}

// Makes at most one HTTP read per call, into the game's buffer, and returns its byte count. The
// result is chosen from the flags after the read, so a timeout or abort that arrives during it
// outranks the data. A size of 0 skips the read and gives 0 unless a flag is set.
s32 readDataInternal(s64 requestId, void* pData, u64 size) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    OrbisNpWebApiRequest& request = *held.request;
    held.StartTimer();
    u64 copied = 0;
    s32 http_error = 0;
    bool refused = false;
    {
        std::scoped_lock lock{held.Lock()};
        request.requestState = 5;
        // A timed-out request has aborted set as well, so timedOut has to be looked at too in
        // order to single out a plain abort.
        refused = request.aborted && !request.timedOut;
    }
    if (!refused && copied < size) {
        // Runs without the lock, so that an abort or the sweep can still get at the request while
        // the read is under way.
        const s32 n = Http::sceHttpReadData(request.http_request_id, static_cast<char*>(pData) + copied, size - copied);
        if (n > 0) {
            copied += static_cast<u64>(n);
        } else if (n < 0) {
            http_error = n;
        } else {
            // libSceHttp reads a failed transfer as an empty body; its status call tells the two apart.
            s32 status = 0;
            if (const s32 status_result = Http::sceHttpGetStatusCode(request.http_request_id, &status);
                status_result < 0) {
                http_error = status_result;
            }
        }
    }
    s32 result;
    {
        std::scoped_lock lock{held.Lock()};
        request.requestState = 0;
        if (request.timedOut) {
            result = ORBIS_NP_WEBAPI_ERROR_TIMEOUT;
        } else if (request.aborted) {
            result = ORBIS_NP_WEBAPI_ERROR_ABORTED;
        } else if (http_error < 0) {
            // A failed read is no end of the body: the game must see the failure.
            result = http_error;
        } else {
            result = static_cast<s32>(copied);
            s32 status = 0;
            // For status 400 and above the bytes just read are also searched for an error code,
            // which getLastWebApiError then returns on this thread. The byte count stays the
            // result either way.
            if (copied != 0 && Http::sceHttpGetStatusCode(request.http_request_id, &status) >= 0 && status >= 400) {
                std::string bytes(copied, '\0');
                if (GuestCopy::CopyFromGuest(bytes.data(), pData, copied)) {
                    captureWebApiError(bytes.data(), bytes.size());
                }
            }
        }
        // With the end time back at 0, the next StartTimer grants the full timeout again, so each
        // further read is timed on its own.
        request.requestEndTime = 0;
    }
    // The body may carry personal data: its bytes appear only at trace level.
    LOG_INFO(Lib_NpWebApi, "reqId={:#x} -> {} bytes", requestId, result);
    if (result > 0 && Common::Log::ShouldLog(Common::Log::Level::trace)) {
        // At most the first 256 bytes are copied for the log, however large the read was.
        std::string bytes(std::min<u64>(copied, 256), '\0');
        if (GuestCopy::CopyFromGuest(bytes.data(), pData, bytes.size())) {
            LOG_TRACE(Lib_NpWebApi, "reqId={:#x} body: {}", requestId, bytes);
        }
    }
    return result;
}

// Stores 0 when the status cannot be read, so the game's variable keeps no older value; the error
// itself is the return value. Unlike the send and read paths, it passes the HTTP layer's error on
// without looking at the abort and timeout flags.
s32 getHttpStatusCodeInternal(s64 requestId, s32* out_status_code) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    s32 status = 0;
    const s32 result = Http::sceHttpGetStatusCode(held.request->http_request_id, &status);
    if (out_status_code != nullptr) {
        GuestCopy::StoreToGuest(out_status_code, result < 0 ? 0 : status);
    }
    return result;
}

// Either output may be null, so one function can give the value, its length or both. A header that
// is not found yields result 0, length 0 and an empty text.
s32 getHttpResponseHeaderValueInternal(s64 requestId, const char* pFieldName, char* pValue, u64 valueSize,
                                       u64* pValueLength) {
    HeldRequest held{requestId};
    if (held.error != 0) {
        return held.error;
    }
    char* block = nullptr;
    u64 block_len = 0;
    const s32 result = Http::sceHttpGetAllResponseHeaders(held.request->http_request_id, &block, &block_len);
    if (result < 0) {
        return result;
    }
    std::string value;
    const std::string field = ReadText(pFieldName);
    const bool found = block != nullptr && findHeaderValue(block, block_len, field.c_str(), value);
    if (!found) {
        value.clear();
    }
    if (pValueLength != nullptr) {
        GuestCopy::StoreToGuest(pValueLength, static_cast<u64>(value.size()));
    }
    // For the value text/html, 9 characters long, a 9-byte buffer receives the first 8 and a
    // terminator. The length stored above is the full 9, which lets the game notice the cut. A
    // valueSize of 0 writes nothing.
    if (pValue != nullptr && valueSize != 0) {
        std::string copy = value.substr(0, std::min<u64>(valueSize - 1, value.size()));
        copy.push_back('\0');
        GuestCopy::CopyToGuest(pValue, copy.data(), copy.size());
    }
    return 0;
}

// ---- Reply parsing ----

s32 captureWebApiError(const char* body, u64 len) {
    s32 code = 0;
    if (len == 0 || !parseErrorCode(body, len, code)) {
        return 0;
    }
    g_last_webapi_error = code;
    return code;
}

// ---- Push-event filters and callbacks ----

namespace {

u32 g_push_event_filter_count = 0;
u32 g_service_push_event_filter_count = 0;
u32 g_extended_push_event_filter_count = 0;
// The three kinds of callback share this counter, while each kind of filter has its own. A plain
// and a service filter can therefore carry the same number, and a filter id means something only
// together with its kind.
u32 g_registered_callback_count = 0;

// Guards the queue alone and is released before the drain touches any context, so adding an event
// does not have to wait for a context lock.
std::mutex g_push_mutex;
std::deque<PushEventInput> g_push_queue;
std::atomic<u64> g_push_dropped{0};

constexpr std::size_t kKeyTextLength = 32;

// Filter and callback ids share the handles' range and wrap the same way.
s32 NextId(u32& counter) {
    std::scoped_lock lock{g_counter_mutex};
    counter = counter + 1 < kHandleIdLimit ? counter + 1 : 1;
    return static_cast<s32>(counter);
}

// Stops at the capacity, because the game may fill the whole field without a terminator.
std::string FixedText(const char* text, std::size_t capacity) {
    return std::string(text, ::strnlen(text, capacity));
}

std::string TypeText(const OrbisNpWebApiPushEventDataType& type) {
    return FixedText(type.val, sizeof(type.val));
}

// `count` records of the game's array, read one by one so that a wild count fails on the first
// unreadable record instead of asking for its whole size up front. No array: no records.
template <typename Record>
bool ReadRecords(const Record* guest, u64 count, std::vector<Record>& out) {
    if (guest == nullptr) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const u8*>(guest);
    for (u64 i = 0; i < count; ++i) {
        Record record{};
        if (!GuestCopy::CopyFromGuest(&record, bytes + i * sizeof(Record), sizeof(Record))) {
            return false;
        }
        out.push_back(record);
    }
    return true;
}

template <typename Params>
bool HasType(const Params& params, const std::string& type) {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return TypeText(p.dataType) == type; });
}

// Whether a service or extended filter takes the event: a named (or labelled) filter only events
// of that service name, an unnamed one only events without a name; and one of its data types.
template <typename Filter>
bool filterMatches(const Filter& filter, const PushEventInput& ev) {
    if (!filter.npServiceName.empty() || filter.npServiceLabel != kNoServiceLabel) {
        if (ev.npServiceName.empty() || ev.npServiceName != filter.npServiceName) {
            return false;
        }
    } else if (!ev.npServiceName.empty()) {
        return false;
    }
    return HasType(filter.filterParams, ev.dataType);
}

// The records are read before the lock is taken and before an id is drawn, so an unreadable array
// uses up no id and leaves the table as it was. The reference to the context is held by the
// caller.
s32 createPushEventFilterInternal(const ContextRef& context, const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                                  u64 filterParamNum) {
    OrbisNpWebApiPushEventFilter filter;
    if (!ReadRecords(pFilterParam, filterParamNum, filter.filterParams)) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->contextLock};
    filter.filterId = NextId(g_push_event_filter_count);
    filter.parentContext = context.get();
    LOG_INFO(Lib_NpWebApi, "filterId={} dataTypeParams={}", filter.filterId, filterParamNum);
    for (std::size_t i = 0; i < filter.filterParams.size(); ++i) {
        LOG_INFO(Lib_NpWebApi, "  filterParam[{}] dataType='{}'", i, TypeText(filter.filterParams[i].dataType));
    }
    const s32 id = filter.filterId;
    context->pushEventFilters[id] = std::move(filter);
    return id;
}

// The handle a service or extended filter is made on, held busy for the making.
class HeldHandle {
public:
    // On failure handle_ stays null and result holds the error, so the destructor releases
    // nothing.
    HeldHandle(const ContextRef& context, s32 handleId) : context_(context) {
        result = getHandle(context, handleId, &handle_);
    }
    ~HeldHandle() {
        if (handle_) {
            releaseHandle(context_, handle_);
        }
    }
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;

    s32 result = 0;

private:
    ContextRef context_;
    std::shared_ptr<OrbisNpWebApiHandle> handle_;
};

s32 createServicePushEventFilterInternal(const ContextRef& context, s32 handleId, const char* pNpServiceName,
                                         u32 npServiceLabel,
                                         const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                         u64 filterParamNum) {
    // Declared before the HeldHandle, so the handle is released while the lock is still held, and
    // the handle cannot be deleted between the check and the insertion.
    std::scoped_lock lock{context->contextLock};
    const HeldHandle handle{context, handleId};
    if (handle.result != 0) {
        return handle.result;
    }
    // A filter that names a service is refused while networking is switched off in the settings;
    // one without a name is still made.
    if (pNpServiceName != nullptr && !KqNetSettingsImpl::GetInstance().IsPeloNetEnabled()) {
        LOG_DEBUG(Lib_NpWebApi, "Cannot create service push event while peloNet is disabled");
        return ORBIS_NP_WEBAPI_ERROR_SIGNED_IN_USER_NOT_FOUND;
    }
    OrbisNpWebApiServicePushEventFilter filter;
    if (!ReadRecords(pFilterParam, filterParamNum, filter.filterParams)) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    filter.filterId = NextId(g_service_push_event_filter_count);
    filter.internal = pNpServiceName == nullptr;
    filter.npServiceName = ReadText(pNpServiceName);
    filter.npServiceLabel = npServiceLabel;
    filter.parentContext = context.get();
    LOG_INFO(Lib_NpWebApi, "filterId={} dataTypeParams={}", filter.filterId, filterParamNum);
    for (std::size_t i = 0; i < filter.filterParams.size(); ++i) {
        LOG_INFO(Lib_NpWebApi, "  filterParam[{}] data_type='{}'", i, TypeText(filter.filterParams[i].dataType));
    }
    const s32 id = filter.filterId;
    context->servicePushEventFilters[id] = std::move(filter);
    return id;
}

// Works like the service form with one more level: each data type brings its own list of extended
// keys. All the arrays are read before an id is drawn, so an unreadable one leaves nothing behind.
s32 createExtendedPushEventFilterInternal(const ContextRef& context, s32 handleId, const char* pNpServiceName,
                                          u32 npServiceLabel,
                                          const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
                                          u64 filterParamNum, bool internal) {
    std::scoped_lock lock{context->contextLock};
    const HeldHandle handle{context, handleId};
    if (handle.result != 0) {
        return handle.result;
    }
    if (pNpServiceName != nullptr && !KqNetSettingsImpl::GetInstance().IsPeloNetEnabled()) {
        LOG_DEBUG(Lib_NpWebApi, "Cannot create extended push event while peloNet is disabled");
        return ORBIS_NP_WEBAPI_ERROR_SIGNED_IN_USER_NOT_FOUND;
    }
    OrbisNpWebApiExtendedPushEventFilter filter;
    if (!ReadRecords(pFilterParam, filterParamNum, filter.filterParams)) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    // keys[i] belongs to filterParams[i], and extdDataKeys keeps that pairing. PlanUserCalls
    // indexes both with the same i, so a parameter without keys still needs its empty entry.
    std::vector<std::vector<OrbisNpWebApiExtdPushEventExtdDataKey>> keys(filter.filterParams.size());
    for (std::size_t i = 0; i < filter.filterParams.size(); ++i) {
        const auto& param = filter.filterParams[i];
        if (!ReadRecords(param.pExtdDataKey, param.extdDataKeyNum, keys[i])) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
    }
    filter.filterId = NextId(g_extended_push_event_filter_count);
    filter.internal = internal;
    filter.npServiceName = ReadText(pNpServiceName);
    // Without a name the label passed in is dropped for kNoServiceLabel. filterMatches needs that
    // value, along with the empty name, to treat the filter as unnamed.
    filter.npServiceLabel = pNpServiceName != nullptr ? npServiceLabel : kNoServiceLabel;
    filter.parentContext = context.get();
    LOG_INFO(Lib_NpWebApi, "filterId={} service='{}' label={:#x} dataTypeParams={}", filter.filterId,
             pNpServiceName != nullptr ? filter.npServiceName : std::string{"null"}, filter.npServiceLabel,
             filterParamNum);
    for (std::size_t i = 0; i < filter.filterParams.size(); ++i) {
        const auto& param = filter.filterParams[i];
        LOG_INFO(Lib_NpWebApi, "  filterParam[{}] dataType='{}' extdKeys={}", i, TypeText(param.dataType),
                 param.extdDataKeyNum);
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < keys[i].size(); ++k) {
            texts.push_back(FixedText(keys[i][k].val, sizeof(keys[i][k].val)));
            LOG_INFO(Lib_NpWebApi, "    extdDataKey[{}]='{}'", k, texts.back());
        }
        filter.extdDataKeys.push_back(std::move(texts));
    }
    const s32 id = filter.filterId;
    context->extendedPushEventFilters[id] = std::move(filter);
    return id;
}

template <typename Body>
s32 WithContext(s32 libCtxId, Body body) {
    ContextRef context = findAndValidateContext(libCtxId);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    // Runs with a reference but without the lock, so a body locks for itself what it touches. It
    // has to come back by returning, because the release below is a plain statement and not tied
    // to a scope.
    const s32 result = body(context);
    releaseContext(context);
    return result;
}

// Runs `body` on the library context and user context of `titleUserCtxId` under the context lock.
template <typename Body>
s32 WithUserContext(s32 titleUserCtxId, Body body) {
    ContextRef context = findAndValidateContext(titleUserCtxId >> 16);
    if (!context) {
        return ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    UserContextRef user = findUserContext(context, titleUserCtxId);
    if (!user) {
        releaseContext(context);
        return ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND;
    }
    s32 result;
    {
        // Under this lock the body may draw an id, since the counter mutex comes last in the
        // order. It must not look a context up, because that takes the global mutex.
        std::scoped_lock lock{context->contextLock};
        result = body(*context, *user);
    }
    releaseUserContext(user);
    releaseContext(context);
    return result;
}

template <typename Table>
s32 EraseFrom(Table& table, s32 id, s32 missing) {
    // A map's erase reports how many entries it removed, 0 or 1, so the existence check and the
    // removal are a single step.
    return table.erase(id) != 0 ? 0 : missing;
}

} // namespace

// This kind takes no handle, so its creation has neither a timer nor anything to abort.
s32 createPushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                          u64 filterParamNum) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        return createPushEventFilterInternal(context, pFilterParam, filterParamNum);
    });
}

s32 createServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                 const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                 u64 filterParamNum) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        // Started before the handle is checked. An unknown handle has no timer entry, so nothing
        // happens here and the creation then reports it.
        startHandleTimer(context, handleId);
        return createServicePushEventFilterInternal(context, handleId, pNpServiceName, npServiceLabel, pFilterParam,
                                                    filterParamNum);
    });
}

s32 createExtendedPushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                  const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam, u64 filterParamNum,
                                  bool internal) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        startHandleTimer(context, handleId);
        return createExtendedPushEventFilterInternal(context, handleId, pNpServiceName, npServiceLabel, pFilterParam,
                                                     filterParamNum, internal);
    });
}

// Callbacks registered on the filter stay in their tables. PlanUserCalls and StillRegistered then
// find no filter for them and pass them over.
s32 deletePushEventFilter(s32 libCtxId, s32 filterId) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        std::scoped_lock lock{context->contextLock};
        return EraseFrom(context->pushEventFilters, filterId, ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_FILTER_NOT_FOUND);
    });
}

s32 deleteServicePushEventFilter(s32 libCtxId, s32 filterId) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        std::scoped_lock lock{context->contextLock};
        return EraseFrom(context->servicePushEventFilters, filterId,
                         ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_FILTER_NOT_FOUND);
    });
}

s32 deleteExtendedPushEventFilter(s32 libCtxId, s32 filterId) {
    return WithContext(libCtxId, [&](const ContextRef& context) {
        std::scoped_lock lock{context->contextLock};
        return EraseFrom(context->extendedPushEventFilters, filterId,
                         ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND);
    });
}

// Below FW_250 the filter need not exist yet; the callback is stored and gets no event until a
// filter with that id is there. A null function is accepted but not called.
s32 registerPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiPushEventCallback cbFunc,
                              void* pUserArg) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext& context, OrbisNpWebApiUserContext& user) {
        if (SdkAtLeast(ElfInfo::FW_250) && !context.pushEventFilters.contains(filterId)) {
            return ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_FILTER_NOT_FOUND;
        }
        const s32 id = NextId(g_registered_callback_count);
        user.pushEventCallbacks[id] = {id, filterId, cbFunc, pUserArg};
        return id;
    });
}

// Both refusals come before an id is drawn, and a missing filter is reported ahead of missing
// functions. From FW_250 on the filter has to exist at the time of registration.
s32 registerServicePushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiServicePushEventCallback cbFunc,
                                     OrbisNpWebApiInternalServicePushEventCallback intCbFunc,
                                     OrbisNpWebApiInternalServicePushEventCallbackA intCbFuncA, void* pUserArg) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext& context, OrbisNpWebApiUserContext& user) {
        if (SdkAtLeast(ElfInfo::FW_250) && !context.servicePushEventFilters.contains(filterId)) {
            return ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_FILTER_NOT_FOUND;
        }
        if (cbFunc == nullptr && intCbFunc == nullptr && intCbFuncA == nullptr) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
        const s32 id = NextId(g_registered_callback_count);
        user.servicePushEventCallbacks[id] = {id, filterId, cbFunc, intCbFunc, intCbFuncA, pUserArg};
        return id;
    });
}

// The filter has to exist at every SDK level, unlike in the plain and service forms.
s32 registerExtdPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiExtdPushEventCallback cbFunc,
                                  OrbisNpWebApiExtdPushEventCallbackA cbFuncA, void* pUserArg) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext& context, OrbisNpWebApiUserContext& user) {
        if (!context.extendedPushEventFilters.contains(filterId)) {
            return ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND;
        }
        // The id is used up even when the registration is refused.
        const s32 id = NextId(g_registered_callback_count);
        if (cbFunc == nullptr && cbFuncA == nullptr) {
            return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
        }
        user.extendedPushEventCallbacks[id] = {id, filterId, cbFunc, cbFuncA, pUserArg};
        return id;
    });
}

// Shares the table and the ids of the other form, so unregisterExtdPushEventCallback removes
// either kind.
s32 registerExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiExtdPushEventCallbackA cbFunc,
                                   void* pUserArg) {
    return registerExtdPushEventCallback(titleUserCtxId, filterId, nullptr, cbFunc, pUserArg);
}

// Also counts for events being delivered: StillRegistered looks the callback up again just before
// its call, so a planned call that has not begun is dropped.
s32 unregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext&, OrbisNpWebApiUserContext& user) {
        return EraseFrom(user.pushEventCallbacks, callbackId, ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND);
    });
}

s32 unregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext&, OrbisNpWebApiUserContext& user) {
        return EraseFrom(user.servicePushEventCallbacks, callbackId,
                         ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_CALLBACK_NOT_FOUND);
    });
}

s32 unregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    return WithUserContext(titleUserCtxId, [&](OrbisNpWebApiContext&, OrbisNpWebApiUserContext& user) {
        return EraseFrom(user.extendedPushEventCallbacks, callbackId,
                         ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_CALLBACK_NOT_FOUND);
    });
}

// ---- Push-event delivery ----

void EnqueuePushEvent(const PushEventInput& ev) {
    std::scoped_lock lock{g_push_mutex};
    if (g_push_queue.size() >= kMaxQueuedPushEvents) {
        g_push_queue.pop_front();
        if (g_push_dropped.fetch_add(1) == 0) {
            LOG_WARNING(Lib_NpWebApi, "push events are not being taken (sceNpCheckCallback is not called); "
                                      "dropping the oldest");
        }
    }
    g_push_queue.push_back(ev);
}

u64 DroppedPushEventCount() {
    return g_push_dropped.load();
}

namespace {

enum class CallKind { Extended, Service, Plain };

// One callback call chosen for an event: what the drain needs to make it with no lock held, and to
// see just before that the callback and its filter are still there.
struct PlannedCall {
    CallKind kind;
    s32 libCtxId = 0;
    s32 userCtxId = 0;
    s32 callbackId = 0;
    s32 filterId = 0;
    // Stored under one neutral function type so that a single struct serves three signatures; kind
    // tells DrainPushEvents which type to cast back to.
    void (*function)() = nullptr;
    void* pUserArg = nullptr;
    // Name and label are copies, because the filter they come from may be deleted before the call
    // is made.
    std::string npServiceName;
    u32 npServiceLabel = 0;
    /// Indices of the event's extended pairs that the filter lists, in event order.
    std::vector<std::size_t> entries;
};

template <typename Function>
void (*Erased(Function function))() {
    return reinterpret_cast<void (*)()>(function);
}

// Collects calls without making any. The caller holds the global mutex and the context lock, so
// the tables stay still while they are walked.
void PlanUserCalls(const OrbisNpWebApiContext& context, const OrbisNpWebApiUserContext& user, const PushEventInput& ev,
                   std::vector<PlannedCall>& calls) {
    for (const auto& [id, cb] : user.extendedPushEventCallbacks) {
        // When both forms are registered, the A form is the one called.
        const auto function = cb.cbFuncA != nullptr ? cb.cbFuncA : cb.cbFunc;
        const auto filter = context.extendedPushEventFilters.find(cb.filterId);
        if (function == nullptr || filter == context.extendedPushEventFilters.end() ||
            !filterMatches(filter->second, ev)) {
            continue;
        }
        PlannedCall call{CallKind::Extended, context.libCtxId, user.userCtxId, id, cb.filterId, Erased(function),
                         cb.pUserArg, filter->second.npServiceName, filter->second.npServiceLabel, {}};
        const auto& params = filter->second.filterParams;
        // The first parameter with the event's data type decides which keys count; the break
        // leaves later parameters of the same type unread.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (TypeText(params[i].dataType) != ev.dataType) {
                continue;
            }
            const auto& keys = filter->second.extdDataKeys[i];
            // An event with pairs a, b, c and a filter listing c and a gives the entries 0 and 2:
            // the event's order holds, not the filter's.
            for (std::size_t e = 0; e < ev.extdData.size(); ++e) {
                if (std::find(keys.begin(), keys.end(), ev.extdData[e].first) != keys.end()) {
                    call.entries.push_back(e);
                }
            }
            break;
        }
        // Added even when no key matched; the callback then gets a null entry list with a count of
        // 0.
        calls.push_back(std::move(call));
    }
    for (const auto& [id, cb] : user.servicePushEventCallbacks) {
        const auto filter = context.servicePushEventFilters.find(cb.filterId);
        if (cb.cbFunc == nullptr || filter == context.servicePushEventFilters.end() ||
            !filterMatches(filter->second, ev)) {
            continue;
        }
        calls.push_back({CallKind::Service, context.libCtxId, user.userCtxId, id, cb.filterId, Erased(cb.cbFunc),
                         cb.pUserArg, filter->second.npServiceName, filter->second.npServiceLabel, {}});
    }
    // Plain filters carry no service name, so an event that has one is not offered to them.
    if (!ev.npServiceName.empty()) {
        return;
    }
    for (const auto& [id, cb] : user.pushEventCallbacks) {
        const auto filter = context.pushEventFilters.find(cb.filterId);
        if (cb.cbFunc == nullptr || filter == context.pushEventFilters.end() ||
            !HasType(filter->second.filterParams, ev.dataType)) {
            continue;
        }
        calls.push_back(
            {CallKind::Plain, context.libCtxId, user.userCtxId, id, cb.filterId, Erased(cb.cbFunc), cb.pUserArg, {}, 0, {}});
    }
}

// Every call the event asks for, in delivery order: library contexts, then user contexts of the
// event's user (deleted ones too), then extended, service and plain callbacks, each by id.
std::vector<PlannedCall> PlanCalls(const PushEventInput& ev) {
    // Filled under the locks with copies of names, ids and pointers, so that the calls can be made
    // after the locks are gone.
    std::vector<PlannedCall> calls;
    std::scoped_lock global{g_global_mutex};
    for (const auto& [libCtxId, context] : g_contexts) {
        std::scoped_lock lock{context->contextLock};
        for (const auto& [userCtxId, user] : context->userContexts) {
            if (user->userId == ev.targetUserId) {
                PlanUserCalls(*context, *user, ev, calls);
            }
        }
    }
    return calls;
}

template <typename Callbacks, typename Filters>
bool Present(const Callbacks& callbacks, const Filters& filters, const PlannedCall& call) {
    const auto cb = callbacks.find(call.callbackId);
    // The filter id is compared as well, since ids start again after the counter wraps and the
    // same callback id could then stand for another registration.
    return cb != callbacks.end() && cb->second.filterId == call.filterId && filters.contains(call.filterId);
}

// Whether an earlier callback of this drain took the planned one (or its filter, user context or
// library context) away.
bool StillRegistered(const PlannedCall& call) {
    std::scoped_lock global{g_global_mutex};
    const auto context = g_contexts.find(call.libCtxId);
    if (context == g_contexts.end()) {
        return false;
    }
    const OrbisNpWebApiContext& ctx = *context->second;
    std::scoped_lock lock{context->second->contextLock};
    // Does not look at the deleted flag, in line with PlanCalls: a user context counts as present
    // until it leaves the map.
    const auto user = ctx.userContexts.find(call.userCtxId);
    if (user == ctx.userContexts.end()) {
        return false;
    }
    switch (call.kind) {
    case CallKind::Extended:
        return Present(user->second->extendedPushEventCallbacks, ctx.extendedPushEventFilters, call);
    case CallKind::Service:
        return Present(user->second->servicePushEventCallbacks, ctx.servicePushEventFilters, call);
    case CallKind::Plain:
        return Present(user->second->pushEventCallbacks, ctx.pushEventFilters, call);
    }
    return false;
}

OrbisNpOnlineId* OptionalId(bool present, OrbisNpOnlineId& id) {
    return present ? &id : nullptr;
}

} // namespace

// Runs the callbacks on the calling thread and holds none of the locks used here while they run,
// so a callback can register, unregister or delete objects itself. That is why each planned call
// is checked again just before it is made.
void DrainPushEvents() {
    std::deque<PushEventInput> events;
    {
        std::scoped_lock lock{g_push_mutex};
        // Empties the shared queue in one step. Events that arrive while the callbacks run wait
        // for the next drain, so a callback that causes new events cannot keep this loop going.
        events.swap(g_push_queue);
    }
    for (PushEventInput& ev : events) {
        const std::vector<PlannedCall> calls = PlanCalls(ev);
        if (calls.empty()) {
            continue;
        }
        OrbisNpWebApiPushEventDataType type{};
        // Copies at most one byte less than the field holds into a zeroed buffer, so the text
        // keeps its terminator and a longer type name is cut.
        std::memcpy(type.val, ev.dataType.data(), std::min(ev.dataType.size(), sizeof(type.val) - 1));
        OrbisNpPeerAddressA to_address{ev.toAccountId, OrbisNpPlatformType::PS4, {}};
        OrbisNpPeerAddressA from_address{ev.fromAccountId, OrbisNpPlatformType::PS4, {}};
        // An account id of 0 stands for none and is passed as a null pointer.
        const OrbisNpPeerAddressA* pTo = ev.toAccountId != 0 ? &to_address : nullptr;
        const OrbisNpPeerAddressA* pFrom = ev.fromAccountId != 0 ? &from_address : nullptr;
        PushPeerAddress to_peer{};
        PushPeerAddress from_peer{};
        // Without an online id the plain and service callbacks still get a peer struct, with its
        // fields zeroed, while the extended callback gets a null pointer.
        if (ev.hasTo) {
            to_peer.onlineId = ev.toOnlineId;
        }
        if (ev.hasFrom) {
            from_peer.onlineId = ev.fromOnlineId;
        }
        // Points into the local copy of the event, as the other pointers passed on do, so the game
        // has to copy what it wants to keep after its callback returns. Empty data is passed as
        // null with length 0.
        const char* pData = ev.data.empty() ? nullptr : ev.data.data();
        const u64 dataLen = ev.data.size();

        for (const PlannedCall& call : calls) {
            // Asked before each call and not once per event, because the callback that has just
            // run may have removed this one or its filter.
            if (!StillRegistered(call)) {
                continue;
            }
            const char* name = call.npServiceName.empty() ? nullptr : call.npServiceName.c_str();
            switch (call.kind) {
            case CallKind::Extended: {
                std::vector<OrbisNpWebApiExtdPushEventExtdData> entries(call.entries.size());
                for (std::size_t i = 0; i < call.entries.size(); ++i) {
                    // The plan holds indices into the event's pairs, so key and value here are the
                    // event's own strings, and the pointers below stay valid during the call.
                    auto& [key, value] = ev.extdData[call.entries[i]];
                    // Copies at most 32 bytes of the key; longer keys are cut.
                    std::memcpy(entries[i].extdDataKey.val, key.data(), std::min(key.size(), kKeyTextLength));
                    entries[i].pData = value.data();
                    entries[i].dataLen = value.size();
                }
                LOG_INFO(Lib_NpWebApi, "invoking extd cb ctx={:#x} cbId={} dataType='{}'", call.userCtxId,
                         call.callbackId, ev.dataType);
                reinterpret_cast<OrbisNpWebApiExtdPushEventCallback>(call.function)(
                    call.userCtxId, call.callbackId, name, call.npServiceLabel, pTo, OptionalId(ev.hasTo, ev.toOnlineId),
                    pFrom, OptionalId(ev.hasFrom, ev.fromOnlineId), &type, pData, dataLen,
                    entries.empty() ? nullptr : entries.data(), entries.size(), call.pUserArg);
                break;
            }
            case CallKind::Service:
                reinterpret_cast<OrbisNpWebApiServicePushEventCallback>(call.function)(
                    call.userCtxId, call.callbackId, name, call.npServiceLabel, &to_peer, &from_peer, &type, pData,
                    dataLen, call.pUserArg);
                break;
            case CallKind::Plain:
                LOG_INFO(Lib_NpWebApi, "invoking basic cb ctx={:#x} cbId={} dataType='{}'", call.userCtxId,
                         call.callbackId, ev.dataType);
                reinterpret_cast<OrbisNpWebApiPushEventCallback>(call.function)(
                    call.userCtxId, call.callbackId, &to_peer, &from_peer, &type, pData, dataLen, call.pUserArg);
                break;
            }
        }
    }
}

} // namespace Libraries::Np::NpWebApi
