// Network namespaces for tests that need fixed ports or several hosts: a private namespace has its
// own port space, so a test may bind 3658 whatever else runs on the machine. Creating one needs
// CAP_SYS_ADMIN; without it the helpers return false and tests fall back or skip.
#pragma once

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Core::Net::Testing {

// Brings up interface `name` of the calling thread's namespace.
inline bool InterfaceUp(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// Moves the calling thread (and the threads it starts later) into a new network namespace with
// its loopback up. Sockets it creates live there.
inline bool EnterPrivateNetwork() {
    return ::unshare(CLONE_NEWNET) == 0 && InterfaceUp("lo");
}

} // namespace Core::Net::Testing
