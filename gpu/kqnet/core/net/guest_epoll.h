// A guest epoll as the object table holds it: a host readiness set. The epoll operations add
// their registrations here.
#pragma once

#include <mutex>

#include "core/net/host_socket.h"

namespace Core::Net {

class GuestEpoll {
public:
    Host::HostEpoll host;
    std::mutex mutex; // guards the registrations
};

} // namespace Core::Net
