// Close and destroy until the socket and epoll operations take them over: the id goes, and the
// object with its host descriptors when no running call still holds it.
#include "core/net/guest_epoll.h"
#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"

namespace Core::Net {

namespace {

NetResult RemoveObject(std::int32_t id, NetObjectKind kind) {
    ObjectTable::Object removed;
    const Host::Error error = Objects().Remove(id, kind, removed);
    return error == Host::Error::Ok ? NetOk(0) : NetFail(error);
}

} // namespace

NetResult SocketClose(std::int32_t id) {
    return RemoveObject(id, NetObjectKind::Socket);
}

NetResult EpollDestroy(std::int32_t id) {
    return RemoveObject(id, NetObjectKind::Epoll);
}

void EpollForgetExternal(GuestEpoll& /*epoll*/, std::int32_t /*id*/, std::uint32_t /*generation*/,
                         Host::NativeSocket /*flag*/) {
    // Nothing registers an external object in a guest epoll yet.
}

} // namespace Core::Net
