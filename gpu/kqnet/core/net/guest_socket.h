// Guest sockets over non-blocking host sockets. Every operation takes a guest id and host-side
// values (families, types, flags, addresses and option numbers already translated) and runs on the
// calling guest thread. A call that must block waits on its host socket together with the calling
// thread's wake handle, so an abort or a close on another thread ends the wait with `Intr`; an
// expired timeout reports `WouldBlock`.
//
// Locks (see guest_socket.cpp for the full order): `wait_mutex` and `attr_mutex` are leaves;
// `reg_mutex` is taken after a guest epoll's mutex, never before. No lock is held while a call waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/net/guest_net.h"
#include "core/net/host_socket.h"
#include "core/net/p2p_socket.h"

namespace Core::Net {

enum class Side { Recv = 0, Send = 1 };

// A thread inside a blocking call (of a socket, or of a guest epoll where only `aborted` is used).
// Written under the lock of the object it is registered with; `aborted` is set before `wake` is
// signalled, both under that lock.
struct Waiter {
    const Host::WakeHandle* wake = nullptr;
    Side side = Side::Recv;
    bool aborted = false;
};

// Marks every waiter aborted and wakes it, under the lock the waiters are listed under.
inline void AbortWaiters(const std::vector<Waiter*>& waiters) {
    for (Waiter* w : waiters) {
        w->aborted = true;
        w->wake->Signal();
    }
}

// The guest abort flags of SocketAbort.
enum AbortFlags : std::uint32_t {
    AbortKeepRecv = 1, // keep a receive abort for the next call when no receiver is blocked
    AbortKeepSend = 2, // the same for the send side
    AbortSendAgain = 4, // send side; also fail the next send after a partly completed stream send
};

// Guest-visible attributes; the option code gives them their meaning, this layer stores and copies.
struct SocketAttributes {
    std::array<char, 32> name{};
    std::int32_t snd_buf = 0;
    std::int32_t rcv_buf = 0;
    std::int32_t policy = 0;
    std::int32_t priority = 16;
    std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> stored_options;
    bool p2p_tcp_port_bound = false;
    std::vector<std::array<std::uint8_t, 8>> pending_memberships;

    bool operator==(const SocketAttributes&) const = default;
};

struct SocketInfo {
    std::int32_t type = 0;
    bool p2p = false;
    bool nonblocking = false;
    bool reuse_addr = false;
    std::int64_t rcv_timeout_us = 0;
    std::int64_t snd_timeout_us = 0;
    std::int64_t connect_timeout_us = 0;
    std::int64_t accept_timeout_us = 0;
    bool connected = false;
    bool listening = false;
};

class GuestSocket {
public:
    // Takes ownership of `native`. `type` is the host type (SOCK_STREAM, SOCK_DGRAM, SOCK_RAW).
    GuestSocket(Host::NativeSocket native, std::int32_t type) : native(native), type(type) {}
    explicit GuestSocket(std::shared_ptr<P2P::DatagramSocket> dgram)
        : native(Host::InvalidSocket), type(SOCK_DGRAM), p2p_dgram(std::move(dgram)) {}
    explicit GuestSocket(std::shared_ptr<P2P::StreamSocket> stream)
        : native(Host::InvalidSocket), type(SOCK_STREAM), p2p_stream(std::move(stream)) {}
    // Closes the host socket: a blocking stream socket with a lingering close lingers.
    ~GuestSocket();
    GuestSocket(const GuestSocket&) = delete;
    GuestSocket& operator=(const GuestSocket&) = delete;

    bool IsP2P() const { return p2p_dgram != nullptr || p2p_stream != nullptr; }
    // The P2P socket's level flags; only for P2P sockets.
    P2P::Readiness& P2PFlags() const { return p2p_dgram ? p2p_dgram->Flags() : p2p_stream->Flags(); }
    std::uint32_t P2PEvents() const { return p2p_dgram ? p2p_dgram->Events() : p2p_stream->Events(); }

    const Host::NativeSocket native; // InvalidSocket for P2P sockets
    const std::int32_t type;
    const std::uint32_t generation = NextGeneration();
    const std::shared_ptr<P2P::DatagramSocket> p2p_dgram;
    const std::shared_ptr<P2P::StreamSocket> p2p_stream;

    std::atomic<bool> nonblocking{false};
    std::atomic<bool> reuse_addr{false};
    std::atomic<bool> reuse_port{false};
    // Microseconds; 0 or less is no timeout.
    std::atomic<std::int64_t> rcv_timeout_us{0};
    std::atomic<std::int64_t> snd_timeout_us{0};
    std::atomic<std::int64_t> connect_timeout_us{0};
    std::atomic<std::int64_t> accept_timeout_us{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> listening{false};

    std::mutex attr_mutex; // guards attributes
    SocketAttributes attributes;

    std::mutex wait_mutex; // guards the four fields below
    std::vector<Waiter*> waiters;
    std::array<bool, 2> pending_abort{}; // by Side
    bool send_again = false;
    bool closing = false;

    std::mutex reg_mutex; // guards closed and epolls
    bool closed = false;
    std::vector<std::weak_ptr<GuestEpoll>> epolls;
};

// The calling thread's wake handle, made on its first use and closed when the thread ends; null
// when it could not be set up. Shared by every blocking call of the guest network layer: a thread
// is inside at most one of them at a time.
const Host::WakeHandle* ThreadWakeHandle();

// The calling thread's staging buffer of kStageSize bytes (more than any datagram), made on its
// first use and kept for the thread's life. A datagram for the game lands here first and is then
// copied out: a host receive whose copy into the game's memory fails has already dropped it.
inline constexpr std::uint64_t kStageSize = 65536;
std::uint8_t* ThreadStage();

NetResult SocketCreate(int family, int type, int protocol);
// Two connected loopback stream sockets, client side first.
NetResult SocketCreatePair(int family, int type, int protocol, std::int32_t out[2]);
NetResult SocketBind(std::int32_t id, const sockaddr* addr, socklen_t len);
NetResult SocketListen(std::int32_t id, int backlog);
NetResult SocketConnect(std::int32_t id, const sockaddr* addr, socklen_t len);
// Value: the new socket's id. It inherits the listener's mode, reuse flags, timeouts and attributes.
NetResult SocketAccept(std::int32_t id, sockaddr* addr, socklen_t* len);
// Whose memory a send or a receive hands the host. The game's goes through the runtime's
// runtime_guest_host_call: made ready right before each host call, and a call that still fails
// with `Fault` made once more after a fresh touch. A receive into the game's memory hands the host
// at most kReadyWindow bytes per call (a stream gives the rest to the next call). Not for datagram
// receives: the host drops a datagram whose copy fails, so those land in host memory first.
enum class Memory : bool { Own, Game };
inline constexpr std::uint64_t kReadyWindow = std::uint64_t{1} << 20;

// A blocking stream send goes on until the whole length is sent; partial progress is a success.
// A datagram the host refuses for lack of room counts as sent: datagrams are unreliable anyway.
NetResult SocketSendTo(std::int32_t id, const void* buffer, std::uint64_t length, int flags, bool dontwait,
                       const sockaddr* addr, socklen_t addrlen, Memory memory = Memory::Own);
// MSG_WAITALL never reaches the host: a blocking stream receive honours it here.
NetResult SocketRecvFrom(std::int32_t id, void* buffer, std::uint64_t length, int flags, bool dontwait,
                         sockaddr* addr, socklen_t* addrlen, Memory memory = Memory::Own);
// SocketSendTo and SocketRecvFrom over host pieces (at most IOV_MAX, adding up to `length`, at
// most INT32_MAX), handed to the host's sendmsg and recvmsg as they are: nothing is copied here, a
// stream send goes out a chunk of the pieces at a time.
NetResult SocketSendMsg(std::int32_t id, std::span<const iovec> pieces, std::uint64_t length, int flags,
                        bool dontwait, const sockaddr* addr, socklen_t addrlen, Memory memory = Memory::Own);
NetResult SocketRecvMsg(std::int32_t id, std::span<const iovec> pieces, std::uint64_t length, int flags,
                        bool dontwait, sockaddr* addr, socklen_t* addrlen, Memory memory = Memory::Own);
NetResult SocketShutdown(std::int32_t id, int how);
NetResult SocketGetName(std::int32_t id, sockaddr* addr, socklen_t* len);
NetResult SocketGetPeerName(std::int32_t id, sockaddr* addr, socklen_t* len);
NetResult SocketSetHostOption(std::int32_t id, int level, int name, const void* value, socklen_t len);
NetResult SocketGetHostOption(std::int32_t id, int level, int name, void* value, socklen_t* len);
// Never touches the host socket's pending error: reading it clears it.
NetResult SocketGetInfo(std::int32_t id, SocketInfo& out);
// `out`: the socket's pending error (a failed non-blocking connect), cleared by the read as on the
// host; a connect still in progress reads as none.
NetResult SocketTakePendingError(std::int32_t id, Host::Error& out);
NetResult SocketGetAttributes(std::int32_t id, SocketAttributes& out);
// Runs `update` under the socket's attribute lock: it must not call back into this layer.
NetResult SocketUpdateAttributes(std::int32_t id, const std::function<void(SocketAttributes&)>& update);
NetResult SocketBytesReadable(std::int32_t id);
NetResult SocketSetNonBlocking(std::int32_t id, bool on);
NetResult SocketSetReuseAddr(std::int32_t id, bool on);
NetResult SocketSetReusePort(std::int32_t id, bool on);
// Stored as given: 0 or less is no timeout.
NetResult SocketSetRecvTimeout(std::int32_t id, std::int64_t us);
NetResult SocketSetSendTimeout(std::int32_t id, std::int64_t us);
// Negative values are stored as 0.
NetResult SocketSetConnectTimeout(std::int32_t id, std::int64_t us);
NetResult SocketSetAcceptTimeout(std::int32_t id, std::int64_t us);
// Ends every blocked call on the socket with `Intr`, reports a hang-up to guest epolls in which a
// thread waits for it, and keeps aborts for later calls as `AbortFlags` say. `NotBlk` when nothing
// was affected.
NetResult SocketAbort(std::int32_t id, std::uint32_t flags);
// SocketClose is declared with the object table.

} // namespace Core::Net
