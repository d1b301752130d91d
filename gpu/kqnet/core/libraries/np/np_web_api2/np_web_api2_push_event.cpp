// Push-event handles, filters, callbacks and push contexts. Kept and looked up; nothing delivers
// push events to them.
#include <cstring>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_web_api2/np_web_api2_context.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi2 {

using namespace Detail;

namespace {

// A counter's next id that no live object of `map` holds: once a counter wraps, the old ids may
// still be in use.
template <typename Map>
s32 NextFreeId(std::atomic<s32>& counter, const Map& map) {
    // The answer stays free only while the caller keeps the context lock until its emplace. If
    // NextSmallId gives 5 and 5 is still in the map, the loop asks again. The counter is shared by
    // the process while the map belongs to one context, so only ids within that map are compared.
    s32 id;
    do {
        id = NextSmallId(counter);
    } while (map.contains(id));
    return id;
}

// GetPushEventHandle: with a reference; `deleting` is not checked. Caller holds the context lock.
std::shared_ptr<PushEventHandle> GetHandle(LibraryContext& context, s32 handle_id) {
    const auto it = context.push_event_handles.find(handle_id);
    if (it == context.push_event_handles.end()) {
        return nullptr;
    }
    // user_count is a plain integer, so the context lock is what protects it. The caller owes one
    // decrement on each path out; a missed one would keep deletePushEventHandle waiting for good.
    ++it->second->user_count;
    return it->second;
}

// Serves both callback kinds: `map` picks the user context's table and `counter` its id source.
// The filter must exist now, but only its number is kept, and deletePushEventFilter does not look
// at callbacks, so a callback can outlive the filter it names.
template <typename Callback, typename Map>
s32 RegisterCallback(s32 user_ctx_id, s32 filter_id, Callback cb_func, void* user_arg, std::atomic<s32>& counter,
                     Map UserContext::* map, const char* function) {
    HeldUserContext held{user_ctx_id, function};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.context->lock};
    if (!held.context->push_event_filters.contains(filter_id)) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("No push event filter with id {:#x}", filter_id));
        }
        return ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND;
    }
    auto& callbacks = (*held.user).*map;
    const s32 id = NextFreeId(counter, callbacks);
    auto callback = std::make_unique<typename Map::mapped_type::element_type>();
    callback->id = id;
    callback->filter_id = filter_id;
    callback->cb_func = cb_func;
    callback->user_arg = user_arg;
    callbacks.emplace(id, std::move(callback));
    return id;
}

template <typename Map>
s32 UnregisterCallback(s32 user_ctx_id, s32 callback_id, Map UserContext::* map, const char* missing,
                       const char* function) {
    HeldUserContext held{user_ctx_id, function};
    if (held.error != 0) {
        return held.error;
    }
    std::unique_lock lock{held.context->lock};
    auto& callbacks = (*held.user).*map;
    auto it = callbacks.find(callback_id);
    if (it == callbacks.end()) {
        lock.unlock();
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format(fmt::runtime(missing), callback_id));
        }
        return ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND;
    }
    // Erasing a busy entry would free it while it is in use, so the loop sleeps with the lock
    // dropped. The table may change meanwhile, so the old iterator is not reused: the id is looked
    // up again, and if another caller has erased it the goal is reached and 0 is returned.
    while (it->second->is_busy) {
        lock.unlock();
        SleepUs(kCallbackWaitUs);
        lock.lock();
        it = callbacks.find(callback_id);
        if (it == callbacks.end()) {
            return 0;
        }
    }
    callbacks.erase(it);
    return 0;
}

// Waits (unlocked, in 10 ms steps) until no push context is being created or deleted, then claims
// the table. Called with the context locked exactly once through `lock`.
void ClaimPushContexts(UserContext& user, std::unique_lock<std::recursive_mutex>& lock) {
    // The context lock is recursive: unlock() gives up one level only, so a caller holding it
    // twice would sleep with the lock still taken, and the thread that must clear the flag could
    // not get in.
    while (user.push_contexts_busy) {
        lock.unlock();
        SleepUs(kPushContextWaitUs);
        lock.lock();
    }
    // Whoever returns from here owns the flag and must clear it on each later path out, or the
    // next create or delete on this user context waits for ever.
    user.push_contexts_busy = true;
}

s32 NoPushContext(s64 key, const char* function) {
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__, function,
                           fmt::format("No push context with id {}", key));
    }
    return ORBIS_NP_WEBAPI2_ERROR_PUSH_CONTEXT_NOT_FOUND;
}

bool ReadPushContextKey(const OrbisNpWebApi2PushEventPushContextId* guest, s64& key) {
    OrbisNpWebApi2PushEventPushContextId id{};
    // Eight bytes are enough, as PushContextKey reads no more; the rest of `id` stays zero. A null
    // pointer or a failed copy gives false, which the callers turn into INVALID_ARGUMENT.
    if (guest == nullptr || !GuestCopy::CopyFromGuest(&id, guest, 8)) {
        return false;
    }
    key = PushContextKey(id);
    return true;
}

} // namespace

// A new handle has timeout 0 and so no deadline: setHandleTimeout stores a length, and
// createPushEventFilter turns it into an end time.
s32 createPushEventHandle(s32 lib_ctx_id) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.context->lock};
    const s32 id = NextFreeId(g_current_push_event_handle_id, held.context->push_event_handles);
    auto handle = std::make_shared<PushEventHandle>();
    handle->id = id;
    held.context->push_event_handles.emplace(id, std::move(handle));
    return id;
}

namespace {

// setHandleTimeout and abortPushEventHandle: find the handle, change it under the lock.
template <typename Change>
s32 ChangeHandle(s32 lib_ctx_id, s32 handle_id, const char* function, Change change) {
    HeldLibraryContext held{lib_ctx_id, function};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.context->lock};
    const auto handle = GetHandle(*held.context, handle_id);
    if (!handle) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, __LINE__,
                               function, fmt::format("No handle with id {:#x}", handle_id));
        }
        return ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND;
    }
    // `deleting` is not tested, so a handle on its way out still takes the change. The reference
    // is added and dropped under one hold of the lock, so a deletePushEventHandle sleeping in
    // another thread does not see it.
    change(*handle);
    --handle->user_count;
    return 0;
}

} // namespace

// Leaves `end_time` alone: a deadline already running keeps its old end until the next
// createPushEventFilter on this handle.
s32 setHandleTimeout(s32 lib_ctx_id, s32 handle_id, u32 timeout) {
    return ChangeHandle(lib_ctx_id, handle_id, __func__, [timeout](PushEventHandle& handle) { handle.timeout = timeout; });
}

s32 abortPushEventHandle(s32 lib_ctx_id, s32 handle_id) {
    return ChangeHandle(lib_ctx_id, handle_id, __func__, [](PushEventHandle& handle) { handle.aborted = true; });
}

s32 deletePushEventHandle(s32 lib_ctx_id, s32 handle_id) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    LibraryContext& context = *held.context;
    std::unique_lock lock{context.lock};
    const auto handle = GetHandle(context, handle_id);
    if (!handle) {
        LOG_ERROR(Lib_NpWebApi2, "No handle with id {:#x}", handle_id);
        return ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND;
    }
    if (handle->deleting) {
        LOG_ERROR(Lib_NpWebApi2, "handle with id {:#x} is already deleted", handle_id);
        --handle->user_count;
        return ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND;
    }
    handle->aborted = true;
    handle->deleting = true;
    // The count includes this call's own reference, so 1 means nobody else is left. It is given
    // back during the sleep: with 2 it drops to 1, the other user leaves and makes it 0, and the
    // increment after relocking brings it to 1 and ends the loop. The local shared_ptr keeps the
    // object alive throughout.
    while (handle->user_count > 1) {
        --handle->user_count;
        lock.unlock();
        SleepUs(kDeleteWaitUs);
        lock.lock();
        ++handle->user_count;
    }
    context.push_event_handles.erase(handle_id);
    return 0;
}

s32 createPushEventFilter(s32 lib_ctx_id, s32 handle_id, const char* np_service_name, u32 np_service_label,
                          const OrbisNpWebApi2PushEventFilterParameter* filter_param, u64 filter_param_num,
                          bool internal) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    LibraryContext& context = *held.context;
    std::scoped_lock lock{context.lock};
    // SetHandleEndTime: every filter starts (or restarts) its handle's deadline.
    if (const auto it = context.push_event_handles.find(handle_id);
        it != context.push_event_handles.end() && it->second->timeout != 0) {
        // Runs before the handle is judged, so even a filter refused below moves the deadline.
        // With a timeout of 5000 at process time 1000000 the end becomes 1005000.
        it->second->end_time = Now() + it->second->timeout;
    }
    const auto handle = GetHandle(context, handle_id);
    if (!handle) {
        LOG_ERROR(Lib_NpWebApi2, "No push event handle with id {:#x}", handle_id);
        return ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND;
    }
    const s32 id = NextFreeId(g_current_push_event_filter_id, context.push_event_filters);
    s32 result = 0;
    // Order matters: deletePushEventHandle sets `aborted` as well as `deleting`, so testing
    // `aborted` first would report a handle being deleted as aborted.
    if (handle->deleting) {
        LOG_ERROR(Lib_NpWebApi2, "handle {:#x} is invalid", handle_id);
        result = ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND;
    } else if (handle->timed_out) {
        LOG_ERROR(Lib_NpWebApi2, "handle {:#x} has timed out", handle_id);
        result = ORBIS_NP_WEBAPI2_ERROR_TIMEOUT;
    } else if (handle->aborted) {
        LOG_ERROR(Lib_NpWebApi2, "handle {:#x} was aborted", handle_id);
        result = ORBIS_NP_WEBAPI2_ERROR_ABORTED;
    }
    // Built off to the side and put in the table only when all parameters were copied, so a
    // failure halfway leaves no partial filter behind.
    auto filter = std::make_unique<PushEventFilter>();
    filter->np_service_name = ReadText(np_service_name);
    filter->np_service_label = np_service_label;
    filter->internal = internal;
    for (u64 i = 0; result == 0 && i < filter_param_num; ++i) {
        OrbisNpWebApi2PushEventFilterParameter param{};
        if (!GuestCopy::CopyFromGuest(&param, filter_param + i, sizeof(param))) {
            result = ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
            break;
        }
        if (param.extd_data_key != nullptr && param.extd_data_key_num > 0) {
            std::vector<OrbisNpWebApi2PushEventExtdDataKey> keys(param.extd_data_key_num);
            if (!GuestCopy::CopyFromGuest(keys.data(), param.extd_data_key, keys.size() * sizeof(keys[0]))) {
                result = ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
                break;
            }
            // Growing the outer vector moves the inner ones, and a moved vector keeps its heap
            // block, so the data() pointers stored for earlier parameters stay valid. Copying the
            // filter would break this, as the copy's parameters would point into the original's
            // storage.
            filter->data_key_copy_storage.push_back(std::move(keys));
            param.extd_data_key = filter->data_key_copy_storage.back().data();
        }
        filter->filter_params.push_back(param);
    }
    --handle->user_count;
    if (result != 0) {
        return result;
    }
    filter->id = id;
    context.push_event_filters.emplace(id, std::move(filter));
    return id;
}

s32 deletePushEventFilter(s32 lib_ctx_id, s32 filter_id) {
    HeldLibraryContext held{lib_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.context->lock};
    if (held.context->push_event_filters.erase(filter_id) == 0) {
        LOG_ERROR(Lib_NpWebApi2, "No filter with id {:#x}", filter_id);
        return ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND;
    }
    return 0;
}

s32 registerPushEventCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventCallback cb_func,
                              void* user_arg) {
    return RegisterCallback(user_ctx_id, filter_id, cb_func, user_arg, g_current_push_event_callback_id,
                            &UserContext::push_event_callbacks, __func__);
}

s32 unregisterPushEventCallback(s32 user_ctx_id, s32 callback_id) {
    return UnregisterCallback(user_ctx_id, callback_id, &UserContext::push_event_callbacks,
                              "No push event callback with id {:#x}", __func__);
}

// These ids come from a counter and a table of their own, so the same number can name a push-event
// callback and a push-context callback at once; each must go to its own unregister call.
s32 registerPushContextCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventPushContextCallback cb_func,
                                void* user_arg) {
    return RegisterCallback(user_ctx_id, filter_id, cb_func, user_arg, g_current_push_context_callback_id,
                            &UserContext::push_context_callbacks, __func__);
}

s32 unregisterPushContextCallback(s32 user_ctx_id, s32 callback_id) {
    return UnregisterCallback(user_ctx_id, callback_id, &UserContext::push_context_callbacks,
                              "No push event push context callback with id {:#x}", __func__);
}

s32 createPushContext(s32 user_ctx_id, OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    HeldUserContext held{user_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    UserContext& user = *held.user;
    std::unique_lock lock{held.context->lock};
    ClaimPushContexts(user, lock);
    auto push_context = std::make_unique<PushEventPushContext>();
    push_context->parent_user_ctx = &user;
    // compare_exchange_weak reloads `last` when another thread got in first, so the sequence is
    // worked out again. INT64_MAX wraps to 1, so counting on does not run into negative keys or 0.
    s64 last = g_current_push_event_push_context_id.load();
    s64 sequence;
    do {
        sequence = last == INT64_MAX ? 1 : last + 1;
    } while (!g_current_push_event_push_context_id.compare_exchange_weak(last, sequence));
    // Lowest byte first, as PushContextKey reads it: sequence 0x0102 gives uuid[0] = 2 and uuid[1]
    // = 1, and the other bytes stay zero. The same number is the table key, so an id passed back
    // by the game finds its entry.
    for (int i = 0; i < 8; ++i) {
        push_context->id.uuid[i] = static_cast<char>(static_cast<u64>(sequence) >> (8 * i));
    }
    GuestCopy::StoreToGuest(push_ctx_id, push_context->id);
    user.push_contexts[sequence] = std::move(push_context);
    user.push_contexts_busy = false;
    return 0;
}

s32 startPushContextCallback(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    HeldUserContext held{user_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    s64 key = 0;
    if (!ReadPushContextKey(push_ctx_id, key)) {
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{held.context->lock};
    const auto it = held.user->push_contexts.find(key);
    if (it == held.user->push_contexts.end()) {
        return NoPushContext(key, __func__);
    }
    it->second->started = true;
    return 0;
}

s32 deletePushContext(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    HeldUserContext held{user_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    s64 key = 0;
    if (!ReadPushContextKey(push_ctx_id, key)) {
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    UserContext& user = *held.user;
    std::unique_lock lock{held.context->lock};
    // Tested before the claim, because this early return would otherwise leave push_contexts_busy
    // set.
    if (!user.push_contexts.contains(key)) {
        return NoPushContext(key, __func__);
    }
    ClaimPushContexts(user, lock);
    // The lookup is repeated after each sleep, since the lock was dropped and the entry may be
    // gone; the erase by key below accepts that and removes nothing. The claim is kept while
    // sleeping, so other creates and deletes on this user context wait too.
    for (auto it = user.push_contexts.find(key);
         it != user.push_contexts.end() && it->second->state == PushEventPushContext::kCallbackRunning;
         it = user.push_contexts.find(key)) {
        lock.unlock();
        SleepUs(kCallbackWaitUs);
        lock.lock();
    }
    user.push_contexts.erase(key);
    user.push_contexts_busy = false;
    return 0;
}

} // namespace Libraries::Np::NpWebApi2
