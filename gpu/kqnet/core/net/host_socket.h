// The one place where the guest network stack touches the host's sockets. Every host socket is
// non-blocking from creation; every failure is one `Error` in the guest's (FreeBSD) numbering; the
// only waits are `WaitOne` and `HostEpoll::Wait`, both of which also watch a wake handle that
// another thread can signal. Nothing here knows guest ids or guest structures, keeps shared state,
// logs or throws: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <sys/uio.h>

namespace Core::Net::Host {

// A host socket descriptor.
using NativeSocket = int;
inline constexpr NativeSocket InvalidSocket = -1;

// An optional point on the monotonic clock; empty means no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The error vocabulary of the whole guest network stack: FreeBSD errno numbers, plus `Internal`
// for a host failure that has no errno of its own.
enum class Error : std::int32_t {
    Ok = 0,
    Perm = 1,
    NoEnt = 2,
    Intr = 4,
    Io = 5,
    BadF = 9,
    NoMem = 12,
    Acces = 13,
    Fault = 14,
    NotBlk = 15,
    Busy = 16,
    Exist = 17,
    NoDev = 19,
    Inval = 22,
    NFile = 23,
    MFile = 24,
    NoSpc = 28,
    Pipe = 32,
    WouldBlock = 35,
    InProgress = 36,
    Already = 37,
    NotSock = 38,
    DestAddrReq = 39,
    MsgSize = 40,
    ProtoType = 41,
    NoProtoOpt = 42,
    ProtoNoSupport = 43,
    SocktNoSupport = 44,
    OpNotSupp = 45,
    PfNoSupport = 46,
    AfNoSupport = 47,
    AddrInUse = 48,
    AddrNotAvail = 49,
    NetDown = 50,
    NetUnreach = 51,
    NetReset = 52,
    ConnAborted = 53,
    ConnReset = 54,
    NoBufs = 55,
    IsConn = 56,
    NotConn = 57,
    TooManyRefs = 59,
    TimedOut = 60,
    ConnRefused = 61,
    Loop = 62,
    NameTooLong = 63,
    HostDown = 64,
    HostUnreach = 65,
    NotEmpty = 66,
    Canceled = 85,
    Internal = 204,
};

struct IoResult {
    std::int64_t value; // bytes transferred, -1 on failure
    Error error;
};

enum class WaitResult { Ready = 0, TimedOut = 1, Woken = 2, Failed = 3 };

enum Interest : std::uint32_t { Readable = 1, Writable = 2 };

// Readiness events in the layer's own numbering. EvDescId is never produced here.
enum EventBits : std::uint32_t { EvIn = 1, EvOut = 2, EvErr = 4, EvHup = 8, EvDescId = 16 };

enum EpollFlags : std::uint32_t { OneShot = 1 };

struct EpollEvent {
    std::uint64_t tag;
    std::uint32_t events; // EventBits
};

struct EpollWaitResult {
    std::int32_t count; // events written
    bool woken;         // the set's own wake handle fired
    Error error;
};

// A host errno (Linux numbering) as an `Error`: translated by symbol to the guest's numbering,
// ESHUTDOWN counts as `Pipe`, and anything outside the vocabulary is `Internal`. 0 gives `Ok`.
Error TranslateNative(int host_errno);
// TranslateNative of the calling thread's errno.
Error LastError();

// Nothing to start on Linux; kept so callers have one place that says the host layer is up.
bool Initialize();
void Shutdown();

// Sockets. Every created or accepted socket is non-blocking and close-on-exec.
NativeSocket CreateSocket(int family, int type, int protocol, Error& error);
// Switches an existing socket to non-blocking mode; true on success.
bool ConfigureSocket(NativeSocket s, int type);
bool SetNonBlocking(NativeSocket s);
void CloseSocket(NativeSocket s);
// A connected pair of loopback TCP sockets {client, server}; other types give `ProtoNoSupport`.
// Both outputs are InvalidSocket on failure.
Error CreateSocketPair(int family, int type, int protocol, NativeSocket out[2]);
NativeSocket Accept(NativeSocket listener, sockaddr* addr, socklen_t* addrlen, Error& error);
// Without either reuse flag the port is the socket's alone (no SO_REUSEADDR); `reuse_port` also
// lets several sockets share it (SO_REUSEPORT).
Error PrepareBind(NativeSocket s, bool reuse_addr, bool reuse_port);
Error Bind(NativeSocket s, const sockaddr* addr, socklen_t len);
Error Listen(NativeSocket s, int backlog);
Error ShutdownSocket(NativeSocket s, int how);
// A connect that would block is `InProgress`, never `WouldBlock`.
Error Connect(NativeSocket s, const sockaddr* addr, socklen_t len);
// The socket's stored error (SO_ERROR), cleared by the read.
Error PendingSocketError(NativeSocket s);
// Bytes waiting; on a datagram socket the size of the next datagram.
IoResult BytesReadable(NativeSocket s);
// Lengths are clamped to INT32_MAX. Sends never raise SIGPIPE (MSG_NOSIGNAL). A datagram larger
// than the receive buffer fills it and the rest is lost (value = buffer length). An ICMP
// port-unreachable report stored on a datagram socket is not an error of the receive: it reads as
// `WouldBlock`, and a send retries once past it.
IoResult SendTo(NativeSocket s, const void* buffer, std::uint64_t length, int flags, const sockaddr* addr,
                socklen_t addrlen);
IoResult RecvFrom(NativeSocket s, void* buffer, std::uint64_t length, int flags, sockaddr* addr,
                  socklen_t* addrlen);
// SendTo and RecvFrom over pieces: one host sendmsg or recvmsg of at most IOV_MAX pieces whose
// lengths add up to at most INT32_MAX, with the same rules. The kernel reads and writes the pieces
// itself, so a piece it cannot reach is `Fault`, never a signal.
IoResult SendMsg(NativeSocket s, const iovec* pieces, std::size_t count, int flags, const sockaddr* addr,
                 socklen_t addrlen);
IoResult RecvMsg(NativeSocket s, const iovec* pieces, std::size_t count, int flags, sockaddr* addr,
                 socklen_t* addrlen);
// Before the close of a guest socket with a lingering close: a blocking guest socket goes back to
// blocking mode so the close lingers; a non-blocking one loses the linger so the close returns at
// once. Returns the SO_LINGER read's result (0 or -1).
int PrepareClose(NativeSocket s, bool guest_blocking);

// Time helpers.
Deadline DeadlineFromSocketTimeout(std::int64_t timeout_us); // <= 0: no limit
// -1 for no limit, 0 once passed, else the remaining time rounded up to whole milliseconds.
std::int32_t TimeoutMs(const Deadline& deadline);
// TimeoutMs as seen at `now`.
std::int32_t TimeoutMsAt(const Deadline& deadline, std::chrono::steady_clock::time_point now);
bool Expired(const Deadline& deadline);

// A handle another thread signals to end a wait. Readable exactly while signalled and not
// drained. One eventfd. `Signal` may be called from any thread; `Drain` by the waiting side only.
class WakeHandle {
public:
    WakeHandle();
    ~WakeHandle();
    WakeHandle(const WakeHandle&) = delete;
    WakeHandle& operator=(const WakeHandle&) = delete;

    bool Valid() const { return fd_ != InvalidSocket; }
    NativeSocket PollHandle() const { return fd_; }
    void Signal() const;
    void Drain() const;
    void Reset();

private:
    NativeSocket fd_ = InvalidSocket;
};

// Waits until `s` shows the interest (or an error or hang-up), `wake` is signalled, or the
// deadline passes. Never drains the wake handle.
WaitResult WaitOne(NativeSocket s, std::uint32_t interest, const WakeHandle& wake, const Deadline& deadline);

// Native epoll bits for `EventBits` and flags; hang-up of the peer's side is always asked for.
std::uint32_t ToEpoll(std::uint32_t events, std::uint32_t flags);
std::uint32_t FromEpoll(std::uint32_t native);
Error EpollError();

// A readiness set with its own wake handle. `Add`, `Modify`, `Remove` and `Wake` may run while
// another thread is inside `Wait`; `DrainWake` is for the waiting side.
class HostEpoll {
public:
    HostEpoll();
    ~HostEpoll();
    HostEpoll(const HostEpoll&) = delete;
    HostEpoll& operator=(const HostEpoll&) = delete;

    bool Valid() const { return fd_ >= 0; }
    Error Add(NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags);
    Error Modify(NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags);
    Error Remove(NativeSocket s);
    // At most 64 events per call. An empty span gives `Inval`. `woken` is reported with count 0
    // when only the wake fired; an expired deadline gives count 0 and `Ok`.
    EpollWaitResult Wait(std::span<EpollEvent> out, const Deadline& deadline);
    // The same, also ended by `waiter` (reported as `woken`, not drained): for a set in which
    // several threads wait, each woken by its own handle.
    EpollWaitResult Wait(std::span<EpollEvent> out, const Deadline& deadline, const WakeHandle& waiter);
    void Wake() const { wake_.Signal(); }
    void DrainWake() const { wake_.Drain(); }

private:
    Error Control(int op, NativeSocket s, std::uint64_t tag, std::uint32_t events, std::uint32_t flags);
    // Collects up to min(out.size(), 64) ready events without waiting longer than `timeout_ms`;
    // -1 in `count` for a failure of the facility.
    EpollWaitResult Collect(std::span<EpollEvent> out, int timeout_ms);

    int fd_ = -1;
    WakeHandle wake_;
};

} // namespace Core::Net::Host
