// The guest's sockets: what each call does and how it blocks.
//
// Lock order (with guest_epoll.cpp):
//   GuestEpoll::mutex -> GuestSocket::reg_mutex / ExternalObject::reg_mutex
//   GuestEpoll::mutex -> ObjectTable's lock (a brief lookup)
//   GuestSocket::wait_mutex, GuestSocket::attr_mutex: leaves, taken with no other socket lock held
// SocketAbort and SocketClose release reg_mutex before they take an epoll's mutex. `aborted` is
// written before a waiter's wake handle is signalled, both under the lock the waiter is listed
// under, so a waiter that wakes always finds it set. Nothing is held while a thread waits.
#include "core/net/guest_socket.h"

#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <vector>

#include "core/net/guest_epoll.h"
#include "core/net/guest_wait.h"
#include "runtime_gpu_services.h"

namespace Core::Net {

namespace {

using Host::Error;
using Host::IoResult;

// The most bytes of a stream send that are offered to the host in one call.
constexpr std::uint64_t kStreamChunk = 65536;
// The longest a blocking connect polls before it looks at the socket's pending error again.
constexpr auto kConnectSlice = std::chrono::milliseconds(500);

std::shared_ptr<GuestSocket> Lookup(std::int32_t id) {
    return Objects().Get<GuestSocket>(id);
}

NetResult FromError(Error e) {
    return e == Error::Ok ? NetOk(0) : NetFail(e);
}

// The socket of `id` for an operation on its host socket: `BadF` for an unknown id, `p2p_error` for
// a P2P socket.
std::shared_ptr<GuestSocket> HostSocketOf(std::int32_t id, Error p2p_error, NetResult& failure) {
    auto s = Lookup(id);
    if (!s) {
        failure = NetFail(Error::BadF);
    } else if (s->IsP2P()) {
        failure = NetFail(p2p_error);
        // Cleared so that callers need to test only the pointer; `failure` is written only when
        // null is returned.
        s.reset();
    }
    return s;
}

NetResult Insert(std::shared_ptr<GuestSocket> socket) {
    return Objects().Insert(std::move(socket));
}

bool IsLimitedBroadcast(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
        return false;
    }
    return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == htonl(INADDR_BROADCAST);
}

// Asks the host each time, so an option set through SocketSetHostOption counts at once. A failed
// query counts as not allowed.
bool BroadcastAllowed(Host::NativeSocket s) {
    int on = 0;
    socklen_t len = sizeof(on);
    return ::getsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, &len) == 0 && on != 0;
}

// Starts the connect on the host, then polls for writability in slices until it succeeds, fails,
// times out or is aborted. The scope lists this thread as a sender for the whole call, so
// SocketAbort and SocketClose can wake it.
NetResult ConnectBlocking(GuestSocket& s, const sockaddr* addr, socklen_t len) {
    WaitScope scope(s, Side::Send);
    if (scope.EntryError() != Error::Ok) {
        return NetFail(scope.EntryError());
    }
    const Error started = Host::Connect(s.native, addr, len);
    if (started != Error::InProgress) {
        // An attempt that fails at once leaves an earlier true value alone.
        s.connected = s.connected || started == Error::Ok;
        return FromError(started);
    }
    // Marks a connect that is under way, not one that is established, as the non-blocking path in
    // SocketConnect does.
    s.connected = true;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s.connect_timeout_us);
    for (;;) {
        // Tested before the deadline, so a call that is both aborted and out of time reports
        // `Intr`.
        if (scope.Aborted()) {
            return NetFail(Error::Intr);
        }
        if (Host::Expired(deadline)) {
            return NetFail(Error::WouldBlock);
        }
        // The pending error is read at least once a slice: a refusal may not wake the poll.
        auto slice_end = std::chrono::steady_clock::now() + kConnectSlice;
        // The last slice is cut to the deadline: a limit of 1200 ms is waited as 500, 500 and 200
        // ms. Without a deadline the slices go on until there is a result.
        if (deadline && *deadline < slice_end) {
            slice_end = *deadline;
        }
        const Host::WaitResult w = Host::WaitOne(s.native, Host::Writable, scope.Wake(), slice_end);
        if (w == Host::WaitResult::Woken) {
            // Drained so that this wake-up does not end the next poll too; the check at the top of
            // the loop decides whether it was an abort.
            scope.Wake().Drain();
            continue;
        }
        if (w == Host::WaitResult::Failed) {
            return NetFail(Host::LastError());
        }
        // Read after a slice that ran out as well as after a ready one. Writable alone does not
        // mean connected, because a failed connect also makes a socket writable.
        if (const Error pending = Host::PendingSocketError(s.native); pending != Error::Ok) {
            return NetFail(pending);
        }
        if (w == Host::WaitResult::Ready) {
            return NetOk(0);
        }
    }
}

template <typename T>
NetResult Store(std::int32_t id, std::atomic<T> GuestSocket::*field, T value) {
    // Uses Lookup rather than HostSocketOf, so the setters built on this accept P2P sockets too.
    // The fields are atomic and need no lock.
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    ((*s).*field).store(value);
    return NetOk(0);
}

// The result of one datagram send: a full queue drops it, as an unreliable datagram may be.
NetResult DatagramSent(const IoResult& r, std::uint64_t length, const sockaddr* addr) {
    if (r.error == Error::WouldBlock || r.error == Error::NoBufs) {
        return NetOk(static_cast<std::int64_t>(length));
    }
    // Sending without an address on an unconnected datagram socket is reported as a missing
    // destination.
    if (r.error == Error::NotConn && addr == nullptr) {
        return NetFail(Error::DestAddrReq);
    }
    return r.error == Error::Ok ? NetOk(r.value) : NetFail(r.error);
}

// One host call over pieces of `memory`; the game's through runtime_guest_host_call.
template <typename Call>
IoResult OverReady(Memory memory, std::span<const iovec> pieces, bool write, Call&& call) {
    if (memory == Memory::Own) {
        return call();
    }
    // Starts as a fault, so the result is still an error if the callback is never run.
    IoResult r{-1, Error::Fault};
    // The access is named from the host call's side: receiving writes the game's memory, sending
    // reads it. The callback's result tells the service whether the host call faulted.
    runtime_guest_host_call(pieces.data(), pieces.size(), write ? kGuestAccessWrite : kGuestAccessRead, [&] {
        r = call();
        return r.error == Error::Fault;
    });
    return r;
}

// An iovec has no const form; for a send the memory is still only read.
iovec Piece(const void* buffer, std::uint64_t length) {
    return {const_cast<void*>(buffer), static_cast<std::size_t>(length)};
}

} // namespace

// Runs when the last reference goes, not when the id is closed, so a call still running on another
// thread keeps a valid descriptor.
GuestSocket::~GuestSocket() {
    if (native != Host::InvalidSocket && type == SOCK_STREAM) {
        Host::PrepareClose(native, !nonblocking.load());
    }
    Host::CloseSocket(native);
}

const Host::WakeHandle* ThreadWakeHandle() {
    thread_local std::unique_ptr<Host::WakeHandle> handle;
    if (!handle) {
        handle = std::make_unique<Host::WakeHandle>();
        if (!handle->Valid()) {
            handle.reset(); // tried again at the next blocking call
        }
    }
    return handle.get();
}

// Allocated at a thread's first use and kept until the thread ends. Callers on one thread share
// the same buffer, so its contents last only until the next use.
std::uint8_t* ThreadStage() {
    thread_local std::unique_ptr<std::uint8_t[]> stage;
    if (!stage) {
        stage = std::make_unique<std::uint8_t[]>(kStageSize);
    }
    return stage.get();
}

NetResult SocketCreate(int family, int type, int protocol) {
    if ((family == AF_INET || family == AF_INET6) && protocol != 0) {
        // Only an explicit protocol that contradicts the type is refused, such as SOCK_STREAM with
        // IPPROTO_UDP. Zero and other socket types go to the host unchecked.
        if ((type == SOCK_STREAM && protocol != IPPROTO_TCP) || (type == SOCK_DGRAM && protocol != IPPROTO_UDP)) {
            return NetFail(Error::ProtoNoSupport);
        }
    }
    Error error = Error::Ok;
    const Host::NativeSocket native = Host::CreateSocket(family, type, protocol, error);
    if (native == Host::InvalidSocket) {
        return NetFail(error);
    }
    // If the table refuses the object, dropping it closes the new host socket.
    return Insert(std::make_shared<GuestSocket>(native, type));
}

NetResult SocketCreatePair(int family, int type, int protocol, std::int32_t out[2]) {
    Host::NativeSocket pair[2];
    if (const Error e = Host::CreateSocketPair(family, type, protocol, pair); e != Error::Ok) {
        return NetFail(e);
    }
    // Wrapped before the first insert, so that its host socket has an owner on each failure path.
    auto second = std::make_shared<GuestSocket>(pair[1], type);
    const NetResult first_id = Insert(std::make_shared<GuestSocket>(pair[0], type));
    if (first_id.error != Error::Ok) {
        return first_id; // dropping both objects closes both host sockets
    }
    const NetResult second_id = Insert(std::move(second));
    if (second_id.error != Error::Ok) {
        // The first socket is already in the table and has to be closed by id; the second was
        // moved into the failed insert and is gone with it. `out` is written only when both ids
        // exist.
        SocketClose(static_cast<std::int32_t>(first_id.value));
        return second_id;
    }
    out[0] = static_cast<std::int32_t>(first_id.value);
    out[1] = static_cast<std::int32_t>(second_id.value);
    return NetOk(0);
}

NetResult SocketBind(std::int32_t id, const sockaddr* addr, socklen_t len) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    // The setters only store the reuse flags; this is where they are passed on, so they must be
    // set before the bind.
    if (const Error e = Host::PrepareBind(s->native, s->reuse_addr, s->reuse_port); e != Error::Ok) {
        return NetFail(e);
    }
    return FromError(Host::Bind(s->native, addr, len));
}

NetResult SocketListen(std::int32_t id, int backlog) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    Error e;
    if (s->p2p_dgram) {
        e = Error::OpNotSupp;
    } else if (s->p2p_stream) {
        e = s->p2p_stream->Listen(backlog);
    } else {
        e = Host::Listen(s->native, backlog);
    }
    if (e == Error::Ok) {
        // Set only on success; from then on SocketConnect refuses the socket.
        s->listening = true;
    }
    return FromError(e);
}

NetResult SocketConnect(std::int32_t id, const sockaddr* addr, socklen_t len) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    if (s->listening) {
        return NetFail(Error::OpNotSupp);
    }
    if (!s->nonblocking) {
        return ConnectBlocking(*s, addr, len);
    }
    // A kept abort ends this call even though it would not have blocked. Taking it uses it up, and
    // no connect is started.
    if (TakePendingAbort(*s, Side::Send)) {
        return NetFail(Error::Intr);
    }
    const Error e = Host::Connect(s->native, addr, len);
    if (e == Error::Ok || e == Error::InProgress) {
        s->connected = true;
    }
    return FromError(e);
}

NetResult SocketAccept(std::int32_t id, sockaddr* addr, socklen_t* len) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->accept_timeout_us);
    Host::NativeSocket accepted = Host::InvalidSocket;
    CallWait wait(*s, Side::Recv, !s->nonblocking);
    // The lambda is one accept attempt. The new socket leaves through `accepted`, because the
    // IoResult carries only success or an error.
    const IoResult r = wait.Run(s->native, Host::Readable, deadline, [&]() -> IoResult {
        Error e;
        accepted = Host::Accept(s->native, addr, len, e);
        return {accepted == Host::InvalidSocket ? -1 : 0, e};
    });
    if (r.error != Error::Ok) {
        return NetFail(r.error);
    }
    auto child = std::make_shared<GuestSocket>(accepted, s->type);
    // The child starts with the listener's settings as they are now; later changes to either do
    // not reach the other.
    child->nonblocking = s->nonblocking.load();
    child->reuse_addr = s->reuse_addr.load();
    child->reuse_port = s->reuse_port.load();
    child->rcv_timeout_us = s->rcv_timeout_us.load();
    child->snd_timeout_us = s->snd_timeout_us.load();
    child->connect_timeout_us = s->connect_timeout_us.load();
    child->accept_timeout_us = s->accept_timeout_us.load();
    child->connected = true;
    {
        // Only the listener's lock is needed, since no other thread can see the child before it is
        // inserted.
        std::lock_guard lock(s->attr_mutex);
        child->attributes = s->attributes;
    }
    // With the table full, the accepted connection is closed as the child is dropped, and the
    // caller gets `MFile`.
    return Insert(std::move(child));
}

NetResult SocketSendTo(std::int32_t id, const void* buffer, std::uint64_t length, int flags, bool dontwait,
                       const sockaddr* addr, socklen_t addrlen, Memory memory) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Sockets that are not streams make one send attempt and do not wait, so neither `dontwait`
    // nor the send timeout matters here.
    if (s->type != SOCK_STREAM) {
        if (TakePendingAbort(*s, Side::Send)) {
            return NetFail(Error::Intr);
        }
        // Refused here, before the host is called, unless the guest has turned broadcasting on.
        if (IsLimitedBroadcast(addr, addrlen) && !BroadcastAllowed(s->native)) {
            return NetFail(Error::Acces);
        }
        const iovec whole = Piece(bytes, length);
        const IoResult r = OverReady(memory, {&whole, 1}, false,
                                     [&] { return Host::SendTo(s->native, bytes, length, flags, addr, addrlen); });
        return DatagramSent(r, length, addr);
    }

    const bool blocking = !dontwait && !s->nonblocking;
    // Taken once, before the first part, so the timeout covers the whole send and does not start
    // again with each part.
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->snd_timeout_us);
    CallWait wait(*s, Side::Send, blocking);
    return SendInParts(*s, blocking, length, [&](std::uint64_t total) {
        // When the parts go out whole, 150000 bytes are offered as 65536, 65536 and 18928.
        const std::uint64_t chunk = std::min(length - total, kStreamChunk);
        const iovec part = Piece(bytes + total, chunk);
        return wait.Run(s->native, Host::Writable, deadline, [&] {
            return OverReady(memory, {&part, 1}, false,
                             [&] { return Host::SendTo(s->native, bytes + total, chunk, flags, addr, addrlen); });
        });
    });
}

NetResult SocketRecvFrom(std::int32_t id, void* buffer, std::uint64_t length, int flags, bool dontwait,
                         sockaddr* addr, socklen_t* addrlen, Memory memory) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    const bool blocking = !dontwait && !s->nonblocking;
    // Waiting for the full length applies only to a stream in a blocking call.
    const bool waitall = (flags & MSG_WAITALL) != 0 && blocking && s->type == SOCK_STREAM;
    // Removed in the other cases too, so the host never sees it; the repeated receives are done by
    // ReceiveInParts.
    flags &= ~MSG_WAITALL;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->rcv_timeout_us);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    CallWait wait(*s, Side::Recv, blocking);
    auto step = [&](std::uint64_t at) {
        // A receive into the game's memory takes at most one window per step, while a receive into
        // our own memory asks for all that is left.
        const std::uint64_t n = memory == Memory::Game ? std::min(length - at, kReadyWindow) : length - at;
        const iovec part = Piece(bytes + at, n);
        return wait.Run(s->native, Host::Readable, deadline, [&] {
            return OverReady(memory, {&part, 1}, true, [&] {
                // Only the first part reports the sender. `addrlen` is both input and output, so a
                // second call would take the length written by the first as the buffer's size.
                return Host::RecvFrom(s->native, bytes + at, n, flags, at == 0 ? addr : nullptr,
                                      at == 0 ? addrlen : nullptr);
            });
        });
    };
    return ReceiveInParts(waitall, length, step);
}

namespace {

// The part [offset, offset + limit) of `pieces`, as pieces.
void Window(std::span<const iovec> pieces, std::uint64_t offset, std::uint64_t limit, std::vector<iovec>& out) {
    // Clearing keeps the capacity, so a caller that reuses the vector for its parts seldom
    // allocates again.
    out.clear();
    for (const iovec& piece : pieces) {
        if (limit == 0) {
            break;
        }
        // Skips pieces that lie wholly before the offset, and empty ones. For pieces of 100, 50
        // and 200 bytes with offset 120 and limit 100, the first is skipped and the offset becomes
        // 20; the second then gives 30 bytes from 20, and the third its first 70.
        if (offset >= piece.iov_len) {
            offset -= piece.iov_len;
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(piece.iov_len - offset, limit);
        out.push_back({static_cast<std::uint8_t*>(piece.iov_base) + offset, static_cast<std::size_t>(n)});
        // Only the first piece taken starts part-way in; the ones after it start at their
        // beginning.
        offset = 0;
        limit -= n;
    }
}

} // namespace

NetResult SocketSendMsg(std::int32_t id, std::span<const iovec> pieces, std::uint64_t length, int flags,
                        bool dontwait, const sockaddr* addr, socklen_t addrlen, Memory memory) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    if (s->type != SOCK_STREAM) {
        if (TakePendingAbort(*s, Side::Send)) {
            return NetFail(Error::Intr);
        }
        if (IsLimitedBroadcast(addr, addrlen) && !BroadcastAllowed(s->native)) {
            return NetFail(Error::Acces);
        }
        // The pieces go out in a single host call, because splitting them would make several
        // datagrams.
        const IoResult r = OverReady(memory, pieces, false, [&] {
            return Host::SendMsg(s->native, pieces.data(), pieces.size(), flags, addr, addrlen);
        });
        return DatagramSent(r, length, addr);
    }

    const bool blocking = !dontwait && !s->nonblocking;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->snd_timeout_us);
    CallWait wait(*s, Side::Send, blocking);
    std::vector<iovec> window;
    return SendInParts(*s, blocking, length, [&](std::uint64_t total) {
        // The window is rebuilt from the number of bytes already sent, so a short send resumes in
        // the middle of a piece. The limit is not cut to `length`; the window ends where the
        // pieces end, so `length` must be their total.
        Window(pieces, total, kStreamChunk, window);
        return wait.Run(s->native, Host::Writable, deadline, [&] {
            return OverReady(memory, window, false, [&] {
                return Host::SendMsg(s->native, window.data(), window.size(), flags, addr, addrlen);
            });
        });
    });
}

NetResult SocketRecvMsg(std::int32_t id, std::span<const iovec> pieces, std::uint64_t length, int flags,
                        bool dontwait, sockaddr* addr, socklen_t* addrlen, Memory memory) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    const bool blocking = !dontwait && !s->nonblocking;
    const bool waitall = (flags & MSG_WAITALL) != 0 && blocking && s->type == SOCK_STREAM;
    flags &= ~MSG_WAITALL;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->rcv_timeout_us);
    CallWait wait(*s, Side::Recv, blocking);
    std::vector<iovec> window;
    auto step = [&](std::uint64_t at) {
        // Built once per step, outside the wait, so repeated attempts at the same part use the
        // same window.
        Window(pieces, at, memory == Memory::Game ? std::min(length - at, kReadyWindow) : length - at, window);
        return wait.Run(s->native, Host::Readable, deadline, [&] {
            return OverReady(memory, window, true, [&] {
                return Host::RecvMsg(s->native, window.data(), window.size(), flags, at == 0 ? addr : nullptr,
                                     at == 0 ? addrlen : nullptr);
            });
        });
    };
    return ReceiveInParts(waitall, length, step);
}

NetResult SocketShutdown(std::int32_t id, int how) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    if (s->p2p_stream) {
        return FromError(s->p2p_stream->Shutdown(how));
    }
    if (s->p2p_dgram) {
        // Nothing is done for a P2P datagram socket, yet the call succeeds.
        return NetOk(0);
    }
    return FromError(Host::ShutdownSocket(s->native, how));
}

namespace {

// `query` is getsockname or getpeername, which share a signature. A P2P socket has no host socket
// to ask and gives `Inval`.
NetResult NameQuery(std::int32_t id, sockaddr* addr, socklen_t* len, int (*query)(int, sockaddr*, socklen_t*)) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    return query(s->native, addr, len) == 0 ? NetOk(0) : NetFail(Host::LastError());
}

} // namespace

NetResult SocketGetName(std::int32_t id, sockaddr* addr, socklen_t* len) {
    return NameQuery(id, addr, len, ::getsockname);
}

NetResult SocketGetPeerName(std::int32_t id, sockaddr* addr, socklen_t* len) {
    return NameQuery(id, addr, len, ::getpeername);
}

// Goes straight to the host with host level and option numbers. The stored fields are not updated,
// so a reuse option set here does not show in SocketGetInfo.
NetResult SocketSetHostOption(std::int32_t id, int level, int name, const void* value, socklen_t len) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::NoProtoOpt, failure);
    if (!s) {
        return failure;
    }
    return ::setsockopt(s->native, level, name, value, len) == 0 ? NetOk(0) : NetFail(Host::LastError());
}

NetResult SocketGetHostOption(std::int32_t id, int level, int name, void* value, socklen_t* len) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::NoProtoOpt, failure);
    if (!s) {
        return failure;
    }
    return ::getsockopt(s->native, level, name, value, len) == 0 ? NetOk(0) : NetFail(Host::LastError());
}

NetResult SocketGetInfo(std::int32_t id, SocketInfo& out) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    // The fields are read one by one without a lock, so a concurrent change may show in some and
    // not in others. `out` is untouched for an unknown id.
    out.type = s->type;
    out.p2p = s->IsP2P();
    out.nonblocking = s->nonblocking;
    out.reuse_addr = s->reuse_addr;
    out.rcv_timeout_us = s->rcv_timeout_us;
    out.snd_timeout_us = s->snd_timeout_us;
    out.connect_timeout_us = s->connect_timeout_us;
    out.accept_timeout_us = s->accept_timeout_us;
    out.connected = s->connected;
    out.listening = s->listening;
    return NetOk(0);
}

NetResult SocketTakePendingError(std::int32_t id, Error& e) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    e = Error::Ok;
    if (s->p2p_stream) {
        e = s->p2p_stream->ConnectResult();
        // A connect still running or never started is not a failed one, so neither is reported as
        // an error.
        if (e == Error::InProgress || e == Error::NotConn) {
            e = Error::Ok;
        }
    } else if (!s->p2p_dgram) {
        e = Host::PendingSocketError(s->native);
    }
    // Success means only that the socket exists; the pending error itself is in `e`.
    return NetOk(0);
}

NetResult SocketGetAttributes(std::int32_t id, SocketAttributes& out) {
    // Reads through the update path, so the copy is made under the same lock as the changes.
    return SocketUpdateAttributes(id, [&](SocketAttributes& a) { out = a; });
}

NetResult SocketUpdateAttributes(std::int32_t id, const std::function<void(SocketAttributes&)>& update) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    std::lock_guard lock(s->attr_mutex);
    // Runs with `attr_mutex` held, which is not recursive: the callback must not call the
    // attribute functions for the same socket, or it deadlocks.
    update(s->attributes);
    return NetOk(0);
}

NetResult SocketBytesReadable(std::int32_t id) {
    NetResult failure{};
    const auto s = HostSocketOf(id, Error::Inval, failure);
    if (!s) {
        return failure;
    }
    const IoResult r = Host::BytesReadable(s->native);
    return r.error == Error::Ok ? NetOk(r.value) : NetFail(r.error);
}

NetResult SocketSetNonBlocking(std::int32_t id, bool on) {
    // Changes only the guest's flag, not the host socket's mode. The calls read it as they start,
    // so one that is already blocking stays so.
    return Store(id, &GuestSocket::nonblocking, on);
}

NetResult SocketSetReuseAddr(std::int32_t id, bool on) {
    return Store(id, &GuestSocket::reuse_addr, on);
}

NetResult SocketSetReusePort(std::int32_t id, bool on) {
    return Store(id, &GuestSocket::reuse_port, on);
}

NetResult SocketSetRecvTimeout(std::int32_t id, std::int64_t us) {
    return Store(id, &GuestSocket::rcv_timeout_us, us);
}

NetResult SocketSetSendTimeout(std::int32_t id, std::int64_t us) {
    return Store(id, &GuestSocket::snd_timeout_us, us);
}

NetResult SocketSetConnectTimeout(std::int32_t id, std::int64_t us) {
    // A negative timeout is stored as 0, unlike the receive and send timeouts, which are stored as
    // given.
    return Store(id, &GuestSocket::connect_timeout_us, std::max<std::int64_t>(us, 0));
}

NetResult SocketSetAcceptTimeout(std::int32_t id, std::int64_t us) {
    return Store(id, &GuestSocket::accept_timeout_us, std::max<std::int64_t>(us, 0));
}

// Wakes the threads blocked on the socket, first those that watch it through an epoll, then those
// inside its own calls. The flags say whether an abort that finds nobody on a side is kept for the
// next call there.
NetResult SocketAbort(std::int32_t id, std::uint32_t flags) {
    const auto s = Lookup(id);
    if (!s) {
        return NetFail(Error::BadF);
    }
    std::vector<std::weak_ptr<GuestEpoll>> epolls;
    {
        std::lock_guard lock(s->reg_mutex);
        // Copied so that `reg_mutex` is free again before EpollQueueHangup takes an epoll's mutex,
        // which ranks before it.
        epolls = s->epolls;
    }
    bool notified = false;
    for (const auto& weak : epolls) {
        if (const auto epoll = weak.lock()) {
            // The call stands left of the `||` so that it runs for each live epoll, even after one
            // has reported success.
            notified = EpollQueueHangup(*epoll, id, s->generation) || notified;
        }
    }
    // Held to the end, so no waiter can be listed between the walk below and the storing of a kept
    // abort.
    std::lock_guard lock(s->wait_mutex);
    std::array<bool, 2> woken{};
    for (Waiter* w : s->waiters) {
        w->aborted = true;
        w->wake->Signal();
        woken[static_cast<int>(w->side)] = true;
    }
    const bool recv_woken = woken[static_cast<int>(Side::Recv)];
    const bool send_woken = woken[static_cast<int>(Side::Send)];
    // Kept only when no receiver was woken; otherwise one abort would also end a later receive.
    const bool kept_recv = (flags & AbortKeepRecv) != 0 && !recv_woken;
    if (kept_recv) {
        s->pending_abort[static_cast<int>(Side::Recv)] = true;
    }
    // With either send flag the call succeeds whoever was waiting. Without a sender the abort is
    // kept for the next send; with one, AbortSendAgain sets `send_again` instead.
    if ((flags & (AbortKeepSend | AbortSendAgain)) != 0) {
        if (!send_woken) {
            s->pending_abort[static_cast<int>(Side::Send)] = true;
        } else if ((flags & AbortSendAgain) != 0) {
            s->send_again = true;
        }
        return NetOk(0);
    }
    // With no flags and nobody waiting this gives `NotBlk`; a woken thread, a queued hang-up or a
    // kept receive abort makes it a success.
    return recv_woken || send_woken || notified || kept_recv ? NetOk(0) : NetFail(Error::NotBlk);
}

NetResult SocketClose(std::int32_t id) {
    ObjectTable::Object removed;
    // The id goes first, so new calls no longer find the socket, and of two racing closes only one
    // gets past this point.
    if (const Error e = Objects().Remove(id, NetObjectKind::Socket, removed); e != Error::Ok) {
        return NetFail(e);
    }
    const auto& s = std::get<std::shared_ptr<GuestSocket>>(removed);
    {
        std::lock_guard lock(s->wait_mutex);
        // Set under the lock that guards the waiter list: a thread is either listed already and
        // aborted here, or takes the lock later, when the flag is set.
        s->closing = true;
        AbortWaiters(s->waiters);
    }
    std::vector<std::weak_ptr<GuestEpoll>> epolls;
    {
        std::lock_guard lock(s->reg_mutex);
        // Set together with emptying the list, under one lock, so a registration made under
        // `reg_mutex` comes either before the swap or after `closed` is visible.
        s->closed = true;
        epolls.swap(s->epolls);
    }
    for (const auto& weak : epolls) {
        if (const auto epoll = weak.lock()) {
            // `removed` still holds the socket, so its host descriptor stays open and its number
            // cannot be reused while the registrations are dropped. It closes after the return,
            // once no running call holds a reference.
            EpollForgetSocket(*epoll, id, *s);
        }
    }
    return NetOk(0);
}

} // namespace Core::Net
