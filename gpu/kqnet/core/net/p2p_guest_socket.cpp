/*
 * Turns socket calls on guest ids into operations on the P2P transport's datagram and stream
 * sockets. The transport installed for an address family makes the new sockets; later calls look
 * the id up with P2POf and pick the datagram or the stream object. Sends, receives and accepts
 * hand CallWait a single attempt as a lambda, with a readiness flag's socket and a deadline fixed
 * at the start, while a blocking connect runs its own wait loop. A transport must be installed
 * before a socket of its family can be created.
 */
#include "core/net/p2p_guest_socket.h"

#include <mutex>
#include <netinet/in.h>

#include "core/net/guest_socket.h"
#include "core/net/guest_wait.h"
#include "core/net/p2p_transport.h"

namespace Core::Net {

namespace {

using Host::Error;

struct InstalledTransports {
    std::mutex mutex;
    std::shared_ptr<P2P::Transport> ipv4;
    std::shared_ptr<P2P::Transport> ipv6;
};

// The function-local static is built on first use with thread-safe initialisation, so whichever of
// SetP2PTransport and P2PSocketCreate runs first finds a ready record.
InstalledTransports& Installed() {
    static InstalledTransports installed;
    return installed;
}

// InProgress also becomes a failure here, which is how a non-blocking connect that has only
// started reports itself.
NetResult FromError(Error e) {
    return e == Error::Ok ? NetOk(0) : NetFail(e);
}

// Gives null with `failure` set, or the socket with `failure` untouched, so callers read `failure`
// only after a null. The returned reference keeps the socket object alive for the whole call, even
// if another thread drops the id meanwhile.
std::shared_ptr<GuestSocket> P2POf(std::int32_t id, NetResult& failure) {
    auto s = Objects().Get<GuestSocket>(id);
    if (!s) {
        failure = NetFail(Error::BadF);
    } else if (!s->IsP2P()) {
        failure = NetFail(Error::Inval);
        s.reset();
    }
    return s;
}

// The byte count is passed on only with Ok: 1200 bytes and Ok give {1200, Ok}, while WouldBlock
// gives {-1, WouldBlock} whatever `bytes` held.
Host::IoResult Io(const P2P::IoResult& r) {
    return {r.error == Error::Ok ? static_cast<std::int64_t>(r.bytes) : -1, r.error};
}

NetResult ConnectBlocking(GuestSocket& s, const P2P::Endpoint& peer, std::uint16_t vport) {
    WaitScope scope(s, Side::Send);
    if (scope.EntryError() != Error::Ok) {
        return NetFail(scope.EntryError());
    }
    P2P::StreamSocket& stream = *s.p2p_stream;
    const Error started = stream.Connect(peer, vport);
    if (started != Error::InProgress && started != Error::Ok) {
        return NetFail(started);
    }
    s.connected = true;
    // Fixed once before the loop, so wake-ups that turn out not to be aborts do not lengthen the
    // timeout.
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s.connect_timeout_us);
    // The writable flag is raised once the handshake ends either way.
    const Host::NativeSocket waitable = stream.Flags().writable.ReadableSocket();
    for (;;) {
        if (scope.Aborted()) {
            return NetFail(Error::Intr);
        }
        // Asked before each wait, so a handshake that ended at once, or between two waits, returns
        // without sleeping.
        if (const Error result = stream.ConnectResult(); result != Error::InProgress) {
            return FromError(result);
        }
        switch (Host::WaitOne(waitable, Host::Readable, scope.Wake(), deadline)) {
        case Host::WaitResult::TimedOut:
            return NetFail(Error::WouldBlock);
        case Host::WaitResult::Failed:
            return NetFail(Host::LastError());
        case Host::WaitResult::Woken:
            // Drained before the loop rereads Aborted(): an abort arriving after the drain wakes
            // the next wait, and an old wake does not end that wait again at once.
            scope.Wake().Drain();
            break;
        case Host::WaitResult::Ready:
            break;
        }
    }
}

} // namespace

void SetP2PTransport(int family, std::shared_ptr<P2P::Transport> transport) {
    InstalledTransports& installed = Installed();
    // Released after the mutex: it may be the last reference, whose destructor joins the receive
    // thread.
    std::shared_ptr<P2P::Transport> previous;
    std::lock_guard lock(installed.mutex);
    auto& slot = family == AF_INET6 ? installed.ipv6 : installed.ipv4;
    previous = std::exchange(slot, std::move(transport));
}

NetResult P2PSocketCreate(int family, bool stream) {
    std::shared_ptr<P2P::Transport> transport;
    {
        // Only the reference is copied under the mutex. It keeps the transport alive while the
        // socket is made, even if SetP2PTransport replaces it meanwhile.
        InstalledTransports& installed = Installed();
        std::lock_guard lock(installed.mutex);
        transport = family == AF_INET6 ? installed.ipv6 : installed.ipv4;
    }
    if (!transport) {
        return NetFail(Error::NetDown);
    }
    std::shared_ptr<GuestSocket> socket = stream ? std::make_shared<GuestSocket>(transport->CreateStream())
                                                 : std::make_shared<GuestSocket>(transport->CreateDatagram());
    // Blocking calls wait on these flags' sockets, so a socket lacking either one is dropped here,
    // before it has an id.
    const P2P::Readiness& flags = socket->P2PFlags();
    if (!flags.readable.Valid() || !flags.writable.Valid()) {
        return NetFail(Error::NoBufs);
    }
    return Objects().Insert(std::move(socket));
}

NetResult P2PSocketSetProtection(std::int32_t id, bool crypto, bool signature) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    const P2P::Protection protection{crypto, signature};
    // A P2P socket without `p2p_dgram` is taken to be a stream socket and `p2p_stream` is used
    // unchecked; the functions below make the same choice.
    if (s->p2p_dgram) {
        s->p2p_dgram->SetProtection(protection);
    } else {
        s->p2p_stream->SetProtection(protection);
    }
    return NetOk(0);
}

NetResult P2PSocketGetProtection(std::int32_t id, bool& crypto, bool& signature) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    const P2P::Protection protection = s->p2p_dgram ? s->p2p_dgram->GetProtection() : s->p2p_stream->GetProtection();
    crypto = protection.crypto;
    signature = protection.signature;
    return NetOk(0);
}

NetResult P2PSocketBind(std::int32_t id, std::uint16_t vport) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    return FromError(s->p2p_dgram ? s->p2p_dgram->Bind(vport) : s->p2p_stream->Bind(vport));
}

NetResult P2PSocketConnect(std::int32_t id, const P2P::Endpoint& peer, std::uint16_t vport) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    if (s->p2p_dgram) {
        const Error e = s->p2p_dgram->SetPeer(peer, vport);
        if (e == Error::Ok) {
            s->connected = true;
        }
        return FromError(e);
    }
    if (s->listening) {
        return NetFail(Error::OpNotSupp);
    }
    if (!s->nonblocking) {
        return ConnectBlocking(*s, peer, vport);
    }
    // This path opens no wait scope, so an abort already pending for the send side is taken here,
    // before a handshake starts.
    if (TakePendingAbort(*s, Side::Send)) {
        return NetFail(Error::Intr);
    }
    const Error e = s->p2p_stream->Connect(peer, vport);
    // A started handshake marks the socket connected although the caller gets InProgress as a
    // failure; other errors leave the mark as it was.
    if (e == Error::Ok || e == Error::InProgress) {
        s->connected = true;
    }
    return FromError(e);
}

NetResult P2PSocketAccept(std::int32_t id, P2P::Endpoint* peer, std::uint16_t* vport) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    if (s->p2p_dgram) {
        return NetFail(Error::OpNotSupp);
    }
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->accept_timeout_us);
    std::shared_ptr<P2P::StreamSocket> accepted;
    CallWait wait(*s, Side::Recv, !s->nonblocking);
    // The lambda is a single accept attempt: the new stream lands in `accepted`, which outlives
    // it, and a null one gives -1 with the error Accept wrote.
    const Host::IoResult r =
        wait.Run(s->p2p_stream->Flags().readable.ReadableSocket(), Host::Readable, deadline, [&]() -> Host::IoResult {
            Error e = Error::Ok;
            accepted = s->p2p_stream->Accept(peer, vport, e);
            return {accepted ? 0 : -1, e};
        });
    if (r.error != Error::Ok) {
        return NetFail(r.error);
    }
    // Other threads cannot reach the child until Insert gives it an id, so it is filled without
    // its own lock; only the listener's attributes need their mutex.
    auto child = std::make_shared<GuestSocket>(std::move(accepted));
    child->nonblocking = s->nonblocking.load();
    child->connected = true;
    {
        std::lock_guard lock(s->attr_mutex);
        child->attributes = s->attributes;
    }
    return Objects().Insert(std::move(child));
}

NetResult P2PSocketSendTo(std::int32_t id, const void* buffer, std::uint64_t length, bool dontwait,
                          const P2P::Endpoint* peer, std::uint16_t vport, P2PSendProtection protection) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const bool blocking = !dontwait && !s->nonblocking;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->snd_timeout_us);
    // The `writable` flag is signalled by its socket becoming readable, hence the Readable wait in
    // a send.
    const Host::NativeSocket waitable = s->P2PFlags().writable.ReadableSocket();
    CallWait wait(*s, Side::Send, blocking);
    // Only a blocking stream send may continue in parts. `total` counts the bytes already sent:
    // with a length of 3000 and 1200 sent, the next attempt covers the 1800 bytes from offset
    // 1200. All parts share one deadline.
    return SendInParts(*s, blocking && s->p2p_stream, length, [&](std::uint64_t total) {
        const std::span<const std::uint8_t> rest(bytes + total, length - total);
        return wait.Run(waitable, Host::Readable, deadline, [&] {
            return s->p2p_stream ? Io(s->p2p_stream->Send(rest))
                                 : Io(s->p2p_dgram->SendTo(rest, peer, vport, {protection.crypto, protection.signature}));
        });
    });
}

NetResult P2PSocketRecvFrom(std::int32_t id, void* buffer, std::uint64_t length, bool peek, bool dontwait,
                            P2P::Endpoint* from, std::uint16_t* from_vport, bool waitall) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const bool blocking = !dontwait && !s->nonblocking;
    // A peek consumes nothing, so repeating it would read the same bytes again instead of the
    // following ones.
    waitall = waitall && blocking && !peek && s->p2p_stream;
    const Host::Deadline deadline = Host::DeadlineFromSocketTimeout(s->rcv_timeout_us);
    const Host::NativeSocket waitable = s->P2PFlags().readable.ReadableSocket();
    CallWait wait(*s, Side::Recv, blocking);
    // `at` is the offset already filled: with a length of 1000 and 400 received, the next attempt
    // writes at most 600 bytes behind them.
    const auto step = [&](std::uint64_t at) {
        return wait.Run(waitable, Host::Readable, deadline, [&]() -> Host::IoResult {
            const std::span<std::uint8_t> out(bytes + at, length - at);
            if (s->p2p_dgram) {
                return Io(s->p2p_dgram->RecvFrom(out, peek, from, from_vport));
            }
            const Host::IoResult r = Io(s->p2p_stream->Recv(out, peek));
            // Filled in only after a successful receive, so a failed attempt does not touch the
            // caller's sender fields.
            if (r.error == Error::Ok && from != nullptr && from_vport != nullptr) {
                s->p2p_stream->GetPeer(*from, *from_vport);
            }
            return r;
        });
    };
    return ReceiveInParts(waitall, length, step);
}

NetResult P2PSocketGetName(std::int32_t id, std::uint16_t& udp_port, std::uint16_t& vport) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    if (s->p2p_dgram) {
        // The UDP port belongs to the transport, so sockets on the same transport report the same
        // port and are told apart by vport.
        udp_port = s->p2p_dgram->TransportPort();
        vport = s->p2p_dgram->BoundVport();
    } else {
        udp_port = s->p2p_stream->TransportPort();
        vport = s->p2p_stream->BoundVport();
    }
    return NetOk(0);
}

NetResult P2PSocketGetPeerName(std::int32_t id, P2P::Endpoint& peer, std::uint16_t& vport) {
    NetResult failure{};
    const auto s = P2POf(id, failure);
    if (!s) {
        return failure;
    }
    // GetPeer both fills the outputs and says whether a peer exists; the guest socket's
    // `connected` mark plays no part in the answer.
    const bool has_peer = s->p2p_dgram ? s->p2p_dgram->GetPeer(peer, vport) : s->p2p_stream->GetPeer(peer, vport);
    return has_peer ? NetOk(0) : NetFail(Error::NotConn);
}

} // namespace Core::Net
