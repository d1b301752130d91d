/*
 * Wraps Linux sockets, eventfd and epoll in non-blocking calls that report failures as `Error`
 * values in the guest's numbering. A transfer is a single attempt: when it gives `WouldBlock`, the
 * caller waits in `WaitOne` for the socket, a wake handle or the deadline, then tries again. Host
 * errno values pass through `TranslateNative`, while epoll failures become `Internal`. `HostEpoll`
 * holds an epoll set with a wake handle of its own inside it, and can also wait together with a
 * second handle that belongs to the calling thread. Deadlines are absolute, so a wait repeated
 * after a signal or an early wake-up keeps its original end.
 */
#include "core/net/host_socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "runtime_gpu_services.h"

namespace Core::Net::Host {

namespace {

constexpr int kGuestEio = 5;
constexpr int kGuestEshutdown = 58;

// FreeBSD numbers that are values of `Error`.
constexpr std::array<bool, 256> BuildVocabulary() {
    // Indexed by guest number; a number left out stays false, and `TranslateNative` turns it into
    // `Internal`.
    std::array<bool, 256> known{};
    for (int v : {0,  1,  2,  4,  5,  9,  12, 13, 14, 15, 16, 17, 19, 22, 23, 24, 28, 32, 35, 36, 37, 38, 39, 40, 41,
                  42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 59, 60, 61, 62, 63, 64, 65, 66, 85}) {
        known[v] = true;
    }
    return known;
}
constexpr auto kVocabulary = BuildVocabulary();

// Reserved for the wake handle inside a `HostEpoll`. A socket registered with this tag would have
// its events reported as a wake-up instead.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
// Caps one transfer, so a longer buffer gives a short count and the caller has to go on from
// there.
constexpr std::uint64_t kMaxTransfer = INT32_MAX;
constexpr int kPairTimeoutMs = 5000;

bool IsDatagram(NativeSocket s) {
    int type = 0;
    socklen_t len = sizeof(type);
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

Error SetIntOption(NativeSocket s, int level, int name, int value) {
    return ::setsockopt(s, level, name, &value, sizeof(value)) == 0 ? Error::Ok : LastError();
}

// Returns poll's own result: the number of ready entries, 0 on timeout, negative on failure. The
// full timeout starts again after a signal.
int PollRetrying(pollfd* fds, nfds_t count, int timeout_ms) {
    int n;
    do {
        n = ::poll(fds, count, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

// Maps a host errno in three steps: the runtime's number, the special cases, then the table.
// Whatever the table does not list becomes `Internal`, so a caller never gets an `Error` outside
// the known values.
Error TranslateNative(int host_errno) {
    if (host_errno == 0) {
        return Error::Ok;
    }
    const int guest = runtime_guest_errno(host_errno);
    // A real EIO passes this test and is found in the table as 5.
    if (guest == kGuestEio && host_errno != EIO) {
        return Error::Internal; // the host error has no guest number
    }
    // 58 is missing from the table, so without this case it would come out as `Internal`.
    if (guest == kGuestEshutdown) {
        return Error::Pipe;
    }
    // The range check has to come before the lookup, since the number indexes a 256-entry array.
    return guest >= 0 && guest < static_cast<int>(kVocabulary.size()) && kVocabulary[guest] ? static_cast<Error>(guest)
                                                                                              : Error::Internal;
}

// Call it directly after the failed call: another system call in between may overwrite errno.
Error LastError() {
    return TranslateNative(errno);
}

bool Initialize() {
    return true;
}

void Shutdown() {}

NativeSocket CreateSocket(int family, int type, int protocol, Error& error) {
    // Setting both flags at creation leaves no moment in which the socket could block or leak into
    // a child started by another thread.
    const NativeSocket s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    error = s < 0 ? LastError() : Error::Ok;
    return s < 0 ? InvalidSocket : s;
}

bool ConfigureSocket(NativeSocket s, int /*type*/) {
    return SetNonBlocking(s);
}

// Reads the flags first so that the other status flags survive the write.
bool SetNonBlocking(NativeSocket s) {
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseSocket(NativeSocket s) {
    // Lets clean-up code pass sockets that were never opened.
    if (s != InvalidSocket) {
        ::close(s);
    }
}

// Builds the pair from a temporary loopback listener, a client connected to it and the accepted
// server end. Family and protocol are ignored, and only stream sockets are supported. `out` is
// filled at the very end, so after a failure both entries are `InvalidSocket`. The caller owns
// both sockets on success, and may be held up by the two polls.
Error CreateSocketPair(int /*family*/, int type, int /*protocol*/, NativeSocket out[2]) {
    out[0] = out[1] = InvalidSocket;
    if (type != SOCK_STREAM) {
        return Error::ProtoNoSupport;
    }
    Error error = Error::Ok;
    NativeSocket listener = CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, error);
    NativeSocket client = InvalidSocket;
    NativeSocket server = InvalidSocket;
    // Captures by reference, so it closes whatever is open at the time of the call. In
    // `fail(LastError())` the argument is evaluated first, so these closes cannot disturb errno.
    auto fail = [&](Error e) {
        CloseSocket(listener);
        CloseSocket(client);
        CloseSocket(server);
        return e;
    };
    if (listener == InvalidSocket) {
        return error;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in `addr` is still 0, so bind picks a free one; getsockname writes it back for the
    // connect below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail(LastError());
    }
    client = CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, error);
    if (client == InvalidSocket) {
        return fail(error);
    }
    error = Connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The client is non-blocking, so an unfinished connect is normal here.
    if (error != Error::Ok && error != Error::InProgress && error != Error::WouldBlock) {
        return fail(error);
    }
    // The listener is non-blocking too: accepting before the connection has arrived would fail at
    // once. A failed poll is also reported as `TimedOut`.
    pollfd listen_poll{listener, POLLIN, 0};
    if (PollRetrying(&listen_poll, 1, kPairTimeoutMs) != 1) {
        return fail(Error::TimedOut);
    }
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    server = Accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, error);
    if (server == InvalidSocket) {
        return fail(error);
    }
    // Another local process could have connected first: only our own client is accepted.
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    // The accepted peer's port must be our client's local port. If the client has port 40000 and
    // the peer shows 40001, someone else's connection was taken.
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_port != peer.sin_port) {
        return fail(Error::ConnAborted);
    }
    pollfd client_poll{client, POLLOUT, 0};
    PollRetrying(&client_poll, 1, kPairTimeoutMs);
    CloseSocket(listener);
    out[0] = client;
    out[1] = server;
    return Error::Ok;
}

// accept4 is given the flags because on Linux an accepted socket does not inherit the listener's
// non-blocking mode.
NativeSocket Accept(NativeSocket listener, sockaddr* addr, socklen_t* addrlen, Error& error) {
    NativeSocket s;
    do {
        s = ::accept4(listener, addr, addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    error = s < 0 ? LastError() : Error::Ok;
    return s < 0 ? InvalidSocket : s;
}

// Must run before `Bind`, as the options are consulted there. Port reuse implies address reuse:
// with `reuse_addr` false and `reuse_port` true, both options are set to 1. SO_REUSEPORT is only
// switched on here, never off.
Error PrepareBind(NativeSocket s, bool reuse_addr, bool reuse_port) {
    if (const Error e = SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, reuse_addr || reuse_port ? 1 : 0); e != Error::Ok) {
        return e;
    }
    return reuse_port ? SetIntOption(s, SOL_SOCKET, SO_REUSEPORT, 1) : Error::Ok;
}

Error Bind(NativeSocket s, const sockaddr* addr, socklen_t len) {
    return ::bind(s, addr, len) == 0 ? Error::Ok : LastError();
}

Error Listen(NativeSocket s, int backlog) {
    return ::listen(s, backlog) == 0 ? Error::Ok : LastError();
}

Error ShutdownSocket(NativeSocket s, int how) {
    return ::shutdown(s, how) == 0 ? Error::Ok : LastError();
}

// `InProgress` means the outcome is still to come: the socket turns writable when the connect
// ends, and `PendingSocketError` then tells whether it worked.
Error Connect(NativeSocket s, const sockaddr* addr, socklen_t len) {
    if (::connect(s, addr, len) == 0) {
        return Error::Ok;
    }
    // EAGAIN: a local socket whose listener's queue is full; the connect completes later too.
    return errno == EINPROGRESS || errno == EAGAIN ? Error::InProgress : LastError();
}

// Reading SO_ERROR clears it, so a second call gives `Ok` unless a new error has arrived. A
// failure of getsockopt itself is returned the same way as a stored error.
Error PendingSocketError(NativeSocket s) {
    int stored = 0;
    socklen_t len = sizeof(stored);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &stored, &len) != 0) {
        return LastError();
    }
    return TranslateNative(stored);
}

// On failure the value is 0, not -1, so callers must check `error`.
IoResult BytesReadable(NativeSocket s) {
    int bytes = 0;
    if (::ioctl(s, FIONREAD, &bytes) != 0) {
        return {0, LastError()};
    }
    return {bytes, Error::Ok};
}

// One send attempt, repeated only after a signal or a datagram's stale refusal. The result may be
// less than `length`, and a full socket buffer gives `WouldBlock`.
IoResult SendTo(NativeSocket s, const void* buffer, std::uint64_t length, int flags, const sockaddr* addr,
                socklen_t addrlen) {
    const size_t n = static_cast<size_t>(std::min(length, kMaxTransfer));
    // Without this flag, sending on a broken stream raises SIGPIPE, which by default ends the
    // process.
    flags |= MSG_NOSIGNAL;
    for (int attempt = 0;; ++attempt) {
        const ssize_t sent = addr != nullptr ? ::sendto(s, buffer, n, flags, addr, addrlen) : ::send(s, buffer, n, flags);
        if (sent >= 0) {
            return {sent, Error::Ok};
        }
        if (errno == EINTR) {
            continue;
        }
        // The refusal belongs to an earlier datagram; this one has not been sent yet.
        if (errno == ECONNREFUSED && attempt == 0 && IsDatagram(s)) {
            continue;
        }
        return {-1, LastError()};
    }
}

IoResult RecvFrom(NativeSocket s, void* buffer, std::uint64_t length, int flags, sockaddr* addr, socklen_t* addrlen) {
    const size_t n = static_cast<size_t>(std::min(length, kMaxTransfer));
    ssize_t got;
    do {
        got = addr != nullptr ? ::recvfrom(s, buffer, n, flags, addr, addrlen) : ::recv(s, buffer, n, flags);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
        return {got, Error::Ok};
    }
    // Saved first, because `IsDatagram` makes a system call that may overwrite errno.
    const int host = errno;
    // Reported as a completely filled buffer, the way a datagram cut to the buffer's size reads.
    if (host == EMSGSIZE) {
        return {static_cast<std::int64_t>(n), Error::Ok};
    }
    // The refusal answers an earlier send and says nothing about incoming data. Reading it has
    // cleared it, so `WouldBlock` lets `BlockingLoop` simply wait on.
    if (host == ECONNREFUSED && IsDatagram(s)) {
        return {-1, Error::WouldBlock};
    }
    return {-1, TranslateNative(host)};
}

// The gathering form of `SendTo`, with the same retries. It does not cap the length, so the pieces
// must already add up to no more than a single call may carry.
IoResult SendMsg(NativeSocket s, const iovec* pieces, std::size_t count, int flags, const sockaddr* addr,
                 socklen_t addrlen) {
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(addr);
    message.msg_namelen = addr != nullptr ? addrlen : 0;
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    flags |= MSG_NOSIGNAL;
    for (int attempt = 0;; ++attempt) {
        const ssize_t sent = ::sendmsg(s, &message, flags);
        if (sent >= 0) {
            return {sent, Error::Ok};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNREFUSED && attempt == 0 && IsDatagram(s)) {
            continue;
        }
        return {-1, LastError()};
    }
}

// The scattering form of `RecvFrom`. `addrlen` holds the room on entry and the address's size on
// success; a failure leaves it unchanged. Truncation is not reported, as `msg_flags` is not passed
// on.
IoResult RecvMsg(NativeSocket s, const iovec* pieces, std::size_t count, int flags, sockaddr* addr,
                 socklen_t* addrlen) {
    msghdr message{};
    message.msg_name = addr;
    message.msg_namelen = addr != nullptr && addrlen != nullptr ? *addrlen : 0;
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    ssize_t got;
    do {
        got = ::recvmsg(s, &message, flags);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
        if (addr != nullptr && addrlen != nullptr) {
            *addrlen = message.msg_namelen;
        }
        return {got, Error::Ok};
    }
    const int host = errno;
    if (host == ECONNREFUSED && IsDatagram(s)) {
        return {-1, Error::WouldBlock};
    }
    return {-1, TranslateNative(host)};
}

// Call right before closing: it settles whether the close may linger. The blocking case clears
// O_NONBLOCK, so later calls on the socket could block. The return value is that of reading
// SO_LINGER, 0 when it worked.
int PrepareClose(NativeSocket s, bool guest_blocking) {
    linger value{};
    socklen_t len = sizeof(value);
    const int read = ::getsockopt(s, SOL_SOCKET, SO_LINGER, &value, &len);
    // Lingering for zero seconds resets the connection without waiting, so it needs no change in
    // either mode.
    if (read != 0 || value.l_onoff == 0 || value.l_linger == 0) {
        return read;
    }
    if (guest_blocking) {
        const int flags = ::fcntl(s, F_GETFL);
        if (flags >= 0) {
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
        }
    } else {
        // With lingering off, the close returns at once and the kernel sends the remaining data in
        // the background.
        value.l_onoff = 0;
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
    }
    return read;
}

// Fixes the end once, so all the waits of one call share a single time budget. 0 or less means no
// deadline.
Deadline DeadlineFromSocketTimeout(std::int64_t timeout_us) {
    if (timeout_us <= 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
}

std::int32_t TimeoutMs(const Deadline& deadline) {
    return TimeoutMsAt(deadline, std::chrono::steady_clock::now());
}

std::int32_t TimeoutMsAt(const Deadline& deadline, std::chrono::steady_clock::time_point now) {
    // poll and epoll_wait take -1 as no timeout.
    if (!deadline) {
        return -1;
    }
    if (now >= *deadline) {
        return 0;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
    // Rounds up: 1,500,000 ns gives 2 ms and 1 ns gives 1 ms. Rounding down would give 0 in the
    // last millisecond and make the wait loops spin.
    const std::int64_t ms = (ns + 999999) / 1000000;
    // A deadline further off than this makes the wait return early; the loops then see it has not
    // expired and wait again.
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
}

bool Expired(const Deadline& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

WakeHandle::WakeHandle() {
    // Non-blocking, so that `Drain` returns at once when nothing was signalled.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fd_ = fd < 0 ? InvalidSocket : fd;
}

WakeHandle::~WakeHandle() {
    Reset();
}

void WakeHandle::Signal() const {
    if (fd_ == InvalidSocket) {
        return;
    }
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is still signalled.
    while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

// One read resets the counter to 0, so several signals count as a single wake-up.
void WakeHandle::Drain() const {
    if (fd_ == InvalidSocket) {
        return;
    }
    std::uint64_t count;
    while (::read(fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

void WakeHandle::Reset() {
    CloseSocket(fd_);
    // Keeps the destructor from closing the descriptor twice, and turns later `Signal` and `Drain`
    // calls into no-ops.
    fd_ = InvalidSocket;
}

// poll also reports errors and hang-ups that were not asked for. They count as `Ready`, and the
// caller's next attempt then picks up the actual error.
WaitResult WaitOne(NativeSocket s, std::uint32_t interest, const WakeHandle& wake, const Deadline& deadline) {
    short events = 0;
    if (interest & Readable) {
        events |= POLLIN | POLLPRI;
    }
    if (interest & Writable) {
        events |= POLLOUT;
    }
    pollfd fds[2] = {{s, events, 0}, {wake.PollHandle(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(fds, 2, TimeoutMs(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        // Checked before the socket so that an abort wins over arriving data. The handle is not
        // drained here: the caller must do it, or the next wait returns `Woken` immediately.
        if (fds[1].revents != 0) {
            return WaitResult::Woken;
        }
        if (fds[0].revents != 0) {
            return WaitResult::Ready;
        }
        if (Expired(deadline)) {
            return WaitResult::TimedOut;
        }
    }
}

std::uint32_t ToEpoll(std::uint32_t events, std::uint32_t flags) {
    // A peer's half-close has to be asked for explicitly, unlike EPOLLERR and EPOLLHUP, which
    // epoll always reports.
    std::uint32_t native = EPOLLRDHUP;
    if (events & EvIn) {
        native |= EPOLLIN;
    }
    if (events & EvOut) {
        native |= EPOLLOUT;
    }
    if (flags & OneShot) {
        native |= EPOLLONESHOT;
    }
    return native;
}

std::uint32_t FromEpoll(std::uint32_t native) {
    std::uint32_t events = 0;
    if (native & EPOLLIN) {
        events |= EvIn;
    }
    if (native & EPOLLOUT) {
        events |= EvOut;
    }
    if (native & EPOLLERR) {
        events |= EvErr;
    }
    // A peer that has only finished sending also counts as a hang-up: EPOLLIN with EPOLLRDHUP
    // becomes `EvIn | EvHup`, so data may still be left to read.
    if (native & (EPOLLHUP | EPOLLRDHUP)) {
        events |= EvHup;
    }
    return events;
}

Error EpollError() {
    return Error::Internal;
}

// A constructor cannot return an error: if epoll_create1 fails, `fd_` stays negative and later
// operations report `Internal`.
HostEpoll::HostEpoll() {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd_ >= 0 && wake_.Valid()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        ::epoll_ctl(fd_, EPOLL_CTL_ADD, wake_.PollHandle(), &ev);
    }
}

HostEpoll::~HostEpoll() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Error HostEpoll::Control(int op, NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags) {
    epoll_event ev{};
    ev.events = ToEpoll(events, flags);
    ev.data.u64 = tag;
    return ::epoll_ctl(fd_, op, s, &ev) == 0 ? Error::Ok : EpollError();
}

Error HostEpoll::Add(NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags) {
    return Control(EPOLL_CTL_ADD, s, tag, events, flags);
}

// Replaces the tag, events and flags as a whole, and re-arms a one-shot socket that has already
// fired.
Error HostEpoll::Modify(NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags) {
    return Control(EPOLL_CTL_MOD, s, tag, events, flags);
}

Error HostEpoll::Remove(NativeSocket s) {
    return ::epoll_ctl(fd_, EPOLL_CTL_DEL, s, nullptr) == 0 ? Error::Ok : EpollError();
}

// Fetches at most 64 events per call; the rest stay ready for the next one. `out` must not be
// empty, since epoll_wait rejects a maximum of 0. The wake handle is not drained, so it keeps
// reporting until someone does.
EpollWaitResult HostEpoll::Collect(std::span<EpollEvent> out, int timeout_ms) {
    constexpr int kBatch = 64;
    epoll_event native[kBatch];
    const int max = static_cast<int>(std::min<size_t>(out.size(), kBatch));
    int n;
    do {
        n = ::epoll_wait(fd_, native, max, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return {-1, false, Error::Internal};
    }
    EpollWaitResult result{0, false, Error::Ok};
    for (int i = 0; i < n; ++i) {
        if (native[i].data.u64 == kWakeTag) {
            result.woken = true;
            continue;
        }
        // Only sockets advance `count`, so `out` has no gaps: with three events of which the
        // second is the wake tag, entries 0 and 1 are filled and `count` is 2.
        out[result.count++] = {native[i].data.u64, FromEpoll(native[i].events)};
    }
    return result;
}

EpollWaitResult HostEpoll::Wait(std::span<EpollEvent> out, const Deadline& deadline) {
    if (out.empty()) {
        return {0, false, Error::Inval};
    }
    for (;;) {
        const EpollWaitResult result = Collect(out, TimeoutMs(deadline));
        if (result.count < 0) {
            // Callers of `Wait` see a count of 0 with the error set, never the -1 used inside.
            return {0, false, result.error};
        }
        if (result.count > 0 || result.woken || Expired(deadline)) {
            return result;
        }
    }
}

EpollWaitResult HostEpoll::Wait(std::span<EpollEvent> out, const Deadline& deadline, const WakeHandle& waiter) {
    if (out.empty()) {
        return {0, false, Error::Inval};
    }
    // An epoll descriptor can itself be polled, which allows waiting for the set and the thread's
    // own handle without adding that handle to the shared set.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waiter.PollHandle(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(fds, 2, TimeoutMs(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {0, false, Error::Internal};
        }
        EpollWaitResult result{0, fds[1].revents != 0, Error::Ok};
        if (fds[0].revents != 0) {
            // A timeout of 0 only collects what is ready; blocking here would ignore `waiter` and
            // the deadline.
            const EpollWaitResult ready = Collect(out, 0);
            if (ready.count < 0) {
                return {0, false, ready.error};
            }
            result.count = ready.count;
            // Either handle sets `woken`, and the result does not tell which. Socket events
            // collected in the same pass are returned along with it.
            result.woken = result.woken || ready.woken;
        }
        // A set that was ready at the poll may have been emptied by another waiter since.
        if (result.count > 0 || result.woken || Expired(deadline)) {
            return result;
        }
    }
}

} // namespace Core::Net::Host
