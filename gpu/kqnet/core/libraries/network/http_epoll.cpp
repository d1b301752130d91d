/*
 * Keeps the epolls of the HTTP state: creates and destroys them, binds them to HTTP objects and
 * queues events on them. The exports look up and change everything under state.m_mutex, and
 * identify an epoll by an integer id that the guest sees as a handle. A binding stores that id and
 * not a pointer, so destroying an epoll needs no search for objects bound to it; PostEpollEvent
 * finds the id missing and drops the event. Epoll id 0 in a request means no binding.
 */
#include "core/libraries/network/http_epoll.h"

#include <mutex>

#include "core/libraries/network/http_error.h"
#include "shim/common/log.h"

namespace Libraries::Http {

// Returns true only if an event was queued. Takes no lock itself, yet reads state.epolls and
// changes the epoll's queue, so the caller must already hold state.m_mutex.
bool PostEpollEvent(HttpState& state, int req_id, const HttpRequest& request, std::uint32_t bits) {
    if (request.epoll_id == 0) {
        return false;
    }
    const auto it = state.epolls.find(request.epoll_id);
    if (it == state.epolls.end() || it->second->destroyed) {
        return false;
    }
    // `bits` fills the first two fields of the event. The user argument comes from the request, so
    // requests sharing one epoll can each carry their own.
    it->second->events.push_back(OrbisHttpNBEvent{bits, bits, req_id, 0, request.epoll_user_arg});
    it->second->cv.notify_all();
    return true;
}

int sceHttpCreateEpoll(int libhttpCtxId, OrbisHttpEpollHandle* eh) {
    LOG_INFO(Lib_Http, "called libhttpCtxId={}, eh={}", libhttpCtxId, static_cast<const void*>(eh));
    HttpState& state = GetHttpState();
    int id = 0;
    {
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
            return code;
        }
        if (eh == nullptr) {
            LOG_ERROR(Lib_Http, "eh output pointer is null");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        // Checks come before this point, so a refused call uses up no id. The increment happens
        // first: with next_obj_id at 7, the new epoll is 8.
        id = ++state.next_obj_id;
        auto epoll = std::make_shared<Epoll>();
        epoll->ctx_id = libhttpCtxId;
        state.epolls.emplace(id, std::move(epoll));
    }
    // The game's outputs are written with the lock released, here and in sceHttpGetEpoll.
    *eh = EpollHandleFromId(id);
    LOG_INFO(Lib_Http, "created epoll id={} (handle={})", id, *eh);
    return 0;
}

int sceHttpDestroyEpoll(int libhttpCtxId, OrbisHttpEpollHandle eh) {
    LOG_INFO(Lib_Http, "called libhttpCtxId={}, eh={}", libhttpCtxId, eh);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    if (eh == nullptr) {
        LOG_ERROR(Lib_Http, "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const int id = EpollIdFromHandle(eh);
    const auto it = state.epolls.find(id);
    if (it == state.epolls.end()) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A mismatch is only logged; destruction goes on and the call still answers 0.
    if (it->second->ctx_id != libhttpCtxId) {
        LOG_ERROR(Lib_Http, "ctxId mismatch: epoll ctx_id={} but caller passed {}", it->second->ctx_id, libhttpCtxId);
    }
    // Set before the wake-up and the erase: a waiter holding its own shared_ptr keeps the object
    // alive after the map drops it, and can tell from this flag why it was woken.
    it->second->destroyed = true;
    it->second->cv.notify_all();
    state.epolls.erase(it);
    LOG_INFO(Lib_Http, "destroyed epoll id={}", id);
    return 0;
}

int sceHttpGetEpoll(int id, OrbisHttpEpollHandle* eh, void** userArg) {
    LOG_INFO(Lib_Http, "called id={}, eh={}, userArg={}", id, static_cast<const void*>(eh),
             static_cast<const void*>(userArg));
    HttpState& state = GetHttpState();
    int epoll = 0;
    void* arg = nullptr;
    {
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        if (eh == nullptr) {
            LOG_ERROR(Lib_Http, "eh output pointer is null");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        // The binding holds pointers to fields inside the object that `id` names, so both values
        // are copied while the lock is held and only the copies are used after it.
        const EpollBinding binding = ResolveEpollBinding(state, id);
        if (binding.epoll_id == nullptr) {
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        epoll = *binding.epoll_id;
        arg = *binding.user_arg;
        LOG_INFO(Lib_Http, "got epoll id={} userArg={} from {} id={}", epoll, arg, binding.level, id);
    }
    *eh = EpollHandleFromId(epoll);
    // The user argument is optional, unlike `eh`, which is refused when null.
    if (userArg != nullptr) {
        *userArg = arg;
    }
    return 0;
}

int sceHttpSetEpoll(int id, OrbisHttpEpollHandle eh, void* userArg) {
    LOG_INFO(Lib_Http, "called id={}, eh={}, userArg={}", id, eh, userArg);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const int epoll = EpollIdFromHandle(eh);
    // Checked before the binding is touched, so an unknown handle leaves the old binding in place.
    // The lock is held through the assignment, so the epoll cannot be destroyed in between.
    if (!state.epolls.contains(epoll)) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", epoll);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    const EpollBinding binding = ResolveEpollBinding(state, id);
    if (binding.epoll_id == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *binding.epoll_id = epoll;
    *binding.user_arg = userArg;
    LOG_INFO(Lib_Http, "set epoll={} userArg={} at {} level (id={})", epoll, userArg, binding.level, id);
    return 0;
}

int sceHttpUnsetEpoll(int id) {
    LOG_INFO(Lib_Http, "called id={}", id);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const auto it = state.requests.find(id);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Zero is the value PostEpollEvent tests for. Clearing a request that has no binding succeeds
    // as well.
    it->second->epoll_id = 0;
    it->second->epoll_user_arg = nullptr;
    LOG_INFO(Lib_Http, "cleared epoll binding from reqId={}", id);
    return 0;
}

} // namespace Libraries::Http
