#include "core/libraries/network/http_cancel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Libraries::Http {

TransferCancel::~TransferCancel() {
    Detach();
}

void TransferCancel::Cancel() {
    std::scoped_lock lock{mutex_};
    cancelled_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void TransferCancel::Attach(int socket_fd) {
    const int dup = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
    std::scoped_lock lock{mutex_};
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = dup;
    if (fd_ >= 0 && cancelled_.load(std::memory_order_acquire)) {
        // Before connect this marks both directions shut, so the connection that follows reads
        // nothing and writes nothing.
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void TransferCancel::Detach() {
    std::scoped_lock lock{mutex_};
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace Libraries::Http
