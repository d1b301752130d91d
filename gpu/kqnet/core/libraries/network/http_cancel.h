// The cancel switch of one live transfer. A guest thread (abort, delete, the last sceHttpTerm)
// throws it while the request's worker may be blocked inside the HTTP client library; the worker
// attaches each hop's socket so that throwing the switch also shuts that socket down and any
// blocked connect, read or write returns at once.
#pragma once

#include <atomic>
#include <mutex>

namespace Libraries::Http {

class TransferCancel {
public:
    TransferCancel() = default;
    /// Closes an attached descriptor.
    ~TransferCancel();
    TransferCancel(const TransferCancel&) = delete;
    TransferCancel& operator=(const TransferCancel&) = delete;

    /// Throws the switch and shuts down the attached socket, if any. Any thread, any locks held:
    /// takes only the switch's own leaf lock and calls nothing back.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    /// Attaches the socket of the hop about to run (worker thread, from the client library's
    /// socket-options hook, before it connects). The switch keeps a duplicate descriptor of its
    /// own, so a later shutdown reaches this socket and never a descriptor number the library has
    /// since closed and the process reused. A thrown switch shuts the socket down at once.
    void Attach(int socket_fd);
    /// Closes the duplicate once the hop is over. Worker thread.
    void Detach();

private:
    mutable std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    int fd_ = -1; // the duplicate; guarded by mutex_
};

} // namespace Libraries::Http
