// The session back end's guest sockets, epoll, resolver and net control, and their registration
// under libSceNet and libSceNetCtl. P2P sockets ride on the one UDP port of emh_net.cpp; plain UDP
// sockets have host sockets of their own; every other kind is inert.
#include "emh/emh_net_guest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/libraries/network/guest_export_table.h"
#include "core/net/guest_socket.h"
#include "emh/emh_net.h"
#include "runtime_gpu_services.h"
#include "shim/core/symbols_resolver.h"

namespace KqEmh {

namespace {

using namespace Detail;
using SteadyClock = std::chrono::steady_clock;

/// A plain UDP socket's host socket. The descriptor closes with the last reference, so a receive
/// still holding it never reads from a number the process has reused; `wake` ends its waits.
struct HostSock {
    HostSock() = default;
    HostSock(const HostSock&) = delete;
    HostSock& operator=(const HostSock&) = delete;
    ~HostSock() {
        // net_socket drops a HostSock whose creation failed, so the descriptor can still be
        // invalid here.
        if (fd != Host::InvalidSocket) {
            Host::CloseSocket(fd);
        }
    }

    Host::NativeSocket fd = Host::InvalidSocket;
    Host::WakeHandle wake;
    // Set once by net_socket_close and never cleared; receives and sends in progress read it
    // through their own reference.
    std::atomic<bool> closed{false};
    // A counter rather than a flag: a receive compares it with the value it read at its start, so
    // one abort ends the receives under way and none that begin later.
    std::atomic<std::uint64_t> aborts{0};
};

// One entry of the socket table. The members that are set tell the kind: `fd` for plain UDP; `p2p`
// and `queue` for a P2P socket, with `port` added only by net_bind; neither for an inert one.
// Copies share the pointed-to objects, so a call working on a copy keeps them alive after the
// socket is closed.
struct NetSock {
    int domain = 2;
    int type = 1;
    bool nonblock = false;
    std::shared_ptr<HostSock> fd;
    bool p2p = false;
    // Host order, unlike the field of the same name in the guest's address structure.
    std::uint16_t vport = 0;
    std::shared_ptr<UdpPort> port;
    std::shared_ptr<SockQueue> queue;
};

// The wait list of one epoll. `mu` is taken after NetMutex and before a queue's mutex. Both maps
// are keyed by socket id and are filled and erased together.
struct NetEpoll {
    std::mutex mu;
    // Stays set until a wait consumes it, so an abort made while nobody waits ends the next wait.
    bool aborting = false;
    std::unordered_map<int, std::uint32_t> watch;
    std::unordered_map<int, std::uint64_t> data;
};

struct CtlCallback {
    NetCtlCallback func = nullptr;
    void* arg = nullptr;
};

constexpr std::uint32_t kEpollIn = 1;
constexpr std::uint32_t kEpollOut = 2;
constexpr int kEpollDel = 3;
constexpr std::int32_t kCtlStateIpObtained = 3;
constexpr std::uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order, as memory holds it

// Guarded by NetMutex().
std::unordered_map<int, NetSock> g_socks;
// An epoll is used only while NetMutex is held and is looked up again after each sleep, so
// destroying it cannot pull it away from under a waiter.
std::unordered_map<int, std::unique_ptr<NetEpoll>> g_epolls;
std::unordered_map<int, CtlCallback> g_ctl_cbs;
// One sequence serves sockets, epolls, pools and resolvers, so an id of one kind is not also
// handed out for another. Zero is not given out.
int g_net_next = 1;
int g_ctl_next = 1;

// The calling thread's last error as a bare number, which the game reads through net_errno_loc.
// Success does not clear it, and returns that bypass net_fail and net_again, such as kNetErrBadId,
// leave it as it was.
thread_local std::int32_t g_net_errno = 0;
std::atomic<int> g_sends_logged{0};

// Places the error number in the low bits of the guest's error code: number 9 gives 0x80410109,
// which is negative as a signed result.
std::int32_t net_err(Host::Error e) {
    return static_cast<std::int32_t>(0x80410100u | static_cast<std::uint32_t>(e));
}

std::int32_t net_fail(Host::Error e) {
    g_net_errno = static_cast<std::int32_t>(e);
    return net_err(e);
}

std::int32_t net_again() {
    g_net_errno = static_cast<std::int32_t>(Host::Error::WouldBlock);
    return kNetErrAgain;
}

// Copies the entry out under the lock so that the caller can block or touch guest memory without
// holding NetMutex. The copy is a snapshot: a later bind or change of `nonblock` does not reach a
// call already running.
bool sock_state(int id, NetSock* out) {
    std::lock_guard lock{NetMutex()};
    const auto it = g_socks.find(id);
    if (it == g_socks.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

bool sock_known(int id) {
    std::lock_guard lock{NetMutex()};
    return g_socks.count(id) != 0;
}

std::string Dotted(std::uint32_t addr_nbo) {
    // The address is in network order, so its bytes in memory are already the four parts from left
    // to right. The longest text has 15 characters, which with the terminator fills the 16 bytes.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr_nbo);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// The port and address are passed through in network order as the host gave them; only the virtual
// port comes in host order and is swapped here.
SceSockaddrIn GuestAddr(std::uint16_t port_nbo, std::uint32_t addr_nbo, std::uint16_t vport) {
    SceSockaddrIn a{};
    a.len = sizeof(SceSockaddrIn);
    a.family = 2;
    a.port = port_nbo;
    a.addr = addr_nbo;
    a.vport = htons(vport);
    return a;
}

// Lengths are 64-bit but results are signed 32-bit. Without the cap a length of 0x80000000 would
// come back negative and read as an error.
std::int32_t Count(std::uint64_t n) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, INT32_MAX));
}

// A handle nothing here signals, for polls that must not be ended by a socket's own abort or close
// signal.
const Host::WakeHandle& NeverWoken() {
    static const Host::WakeHandle never;
    return never;
}

// A P2P receive: the queue's first datagram, waiting for one unless `dontwait`.
std::int32_t queue_recv(SockQueue& q, bool dontwait, void* buffer, std::uint64_t len, SceSockaddrIn* from) {
    Datagram d;
    {
        std::unique_lock lock{q.mu};
        // Tested before the queue, so datagrams still waiting on a closed socket are not
        // delivered.
        if (q.closed) {
            return kNetErrBadId;
        }
        if (q.q.empty()) {
            if (dontwait) {
                return net_again();
            }
            // Read under the queue's mutex, as is the advance in net_socket_abort, so an abort
            // comes either wholly before this receive or ends it.
            const std::uint64_t aborts = q.aborts;
            q.cv.wait(lock, [&] { return !q.q.empty() || q.closed || q.aborts != aborts; });
            // An empty queue after the wait means a close or an abort. If a datagram arrived as
            // well, it is delivered and the close or abort does not show in this result.
            if (q.q.empty()) {
                return kNetErrBadId;
            }
        }
        // The datagram is moved out so that the copy to the game's buffer below runs without the
        // queue's mutex, which the reader needs to append.
        d = std::move(q.q.front());
        q.q.pop_front();
    }
    // The datagram has already left the queue, so what does not fit is lost: a 100-byte payload
    // read into 64 bytes returns 64 and the other 36 are gone.
    const std::size_t n = std::min<std::uint64_t>(len, d.data.size());
    if (n != 0 && buffer != nullptr) {
        std::memcpy(buffer, d.data.data(), n);
    }
    if (from != nullptr) {
        *from = GuestAddr(d.port, d.addr, d.vport);
    }
    return static_cast<std::int32_t>(n);
}

// A plain UDP receive on the socket's own host socket, into the thread's stage and then out
// through the checked copy: the host drops a datagram whose copy fails.
std::int32_t host_recv(HostSock& h, bool dontwait, void* buffer, std::uint64_t len, SceSockaddrIn* from) {
    // Taken once, before the loop, so that an abort at any later point of this receive is noticed.
    const std::uint64_t aborts = h.aborts.load();
    const auto at = reinterpret_cast<std::uint64_t>(buffer);
    // Checked before the socket is read, so a buffer rejected here costs no datagram. With a
    // length of zero the pointer is not looked at.
    if (len != 0 && (buffer == nullptr || runtime_guest_range(at, len, kGuestAccessWrite) == kGuestRangeBad)) {
        return net_fail(Host::Error::Fault);
    }
    std::uint8_t* const stage = Core::Net::ThreadStage();
    // Reads go to the stage, so its size also bounds them; a longer buffer is simply not filled
    // beyond it.
    const std::uint64_t room = std::min(len, Core::Net::kStageSize);
    for (;;) {
        // Tested on each pass, since a wait ended by a close or an abort comes back here to
        // return.
        if (h.closed.load() || h.aborts.load() != aborts) {
            return kNetErrBadId;
        }
        sockaddr_in sa{};
        socklen_t sa_len = sizeof(sa);
        const Host::IoResult r = Host::RecvFrom(h.fd, stage, room, 0, reinterpret_cast<sockaddr*>(&sa), &sa_len);
        if (r.value >= 0) {
            // Keeps the copy within what the stage holds, even if the host reports more than
            // `room`.
            const auto n = std::min(static_cast<std::uint64_t>(r.value), room);
            if (runtime_guest_copy_out(at, stage, n, kGuestCopyHostMemory) == 0) {
                return net_fail(Host::Error::Fault);
            }
            if (from != nullptr) {
                *from = GuestAddr(sa.sin_port, sa.sin_addr.s_addr, 0);
            }
            return Count(n);
        }
        if (r.error != Host::Error::WouldBlock) {
            return net_fail(r.error);
        }
        if (dontwait) {
            return net_again();
        }
        // Without a deadline, this wait ends only on data, a failure or the wake handle, so both
        // close and abort must signal that handle.
        const Host::WaitResult w = Host::WaitOne(h.fd, Host::Readable, h.wake, std::nullopt);
        // An abort signals the handle even when no receive is waiting. Unless that leftover is
        // drained, this wait would return at once on every pass. When the wake is for this receive
        // the signal is left raised, so other receives blocked on the same socket wake too.
        if (w == Host::WaitResult::Woken && !h.closed.load() && h.aborts.load() == aborts) {
            // A stale signal of an earlier abort.
            h.wake.Drain();
        } else if (w == Host::WaitResult::Failed) {
            return net_fail(Host::LastError());
        }
    }
}

// Common receive path of net_recv and net_recvfrom. It works on a copy of the entry, so a blocked
// receive holds no table lock and other threads can still close or abort the socket.
std::int32_t dgram_recv(std::int32_t id, void* buffer, std::uint64_t len, std::int32_t flags, SceSockaddrIn* from) {
    NetSock s;
    if (!sock_state(id, &s)) {
        return kNetErrBadId;
    }
    const bool dontwait = (flags & kMsgDontWait) != 0 || s.nonblock;
    // net_socket gives each P2P socket its queue, so this holds before net_bind too; until then
    // the queue is attached to no port.
    if (s.p2p) {
        return queue_recv(*s.queue, dontwait, buffer, len, from);
    }
    // An inert socket has no source of data: a blocking receive returns 0 at once instead of
    // hanging.
    if (!s.fd) {
        return dontwait ? net_again() : 0;
    }
    return host_recv(*s.fd, dontwait, buffer, len, from);
}

// A plain UDP send; a full send buffer is waited out unless `dontwait`.
Host::IoResult host_send(HostSock& h, std::span<const std::uint8_t> packet, const sockaddr_in& to, bool dontwait) {
    for (;;) {
        const Host::IoResult r =
            Host::SendTo(h.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        // A full buffer is reported to the caller only when it asked not to wait or the socket was
        // closed meanwhile; other errors are returned at once.
        if (r.value >= 0 || r.error != Host::Error::WouldBlock || dontwait || h.closed.load()) {
            return r;
        }
        // Each wait lasts 100 ms at most, after which the send is tried again.
        if (Host::WaitOne(h.fd, Host::Writable, h.wake, SteadyClock::now() + std::chrono::milliseconds{100}) ==
            Host::WaitResult::Failed) {
            return r;
        }
    }
}

std::int32_t dgram_send(std::int32_t id, const void* buffer, std::uint64_t len, std::int32_t flags,
                        const SceSockaddrIn* to) {
    NetSock s;
    if (!sock_state(id, &s)) {
        return kNetErrBadId;
    }
    // An inert socket or a P2P socket not yet bound has nowhere to send, so the whole length is
    // reported as sent. This comes before the address check, so a missing destination is no error
    // for them.
    if (!s.port && !s.fd) {
        return Count(len);
    }
    if (to == nullptr) {
        return kNetErrInval;
    }
    const std::uint16_t dst_vport = ntohs(to->vport);
    std::uint8_t header[6];
    // Both virtual ports decide the size: 5 to 200 takes the 4-byte header, 5 to 300 the 6-byte
    // one. Plain UDP carries none.
    const std::size_t header_len = s.p2p ? WriteP2pHeader(s.vport, dst_vport, header) : 0;
    // `len` is tested alone first so that a huge value cannot wrap the sum. With a 6-byte header,
    // 2042 bytes of payload just fit the 2048 and 2043 are refused.
    if (len > kMaxDatagram || header_len + len > kMaxDatagram) {
        return kNetErrMsgSize;
    }
    // Header and payload are joined in one buffer because each send call produces one datagram.
    std::vector<std::uint8_t> packet(header_len + len);
    std::memcpy(packet.data(), header, header_len);
    // An empty payload may come with a null buffer, which memcpy must not be given; the datagram
    // still goes out.
    if (len != 0) {
        std::memcpy(packet.data() + header_len, buffer, len);
    }
    const bool dontwait = (flags & kMsgDontWait) != 0 || s.nonblock;
    Host::IoResult r{};
    if (s.p2p) {
        r = p2p_send_packet(*s.port, packet, to->addr, to->port, dontwait);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to->addr;
        sa.sin_port = to->port;
        r = host_send(*s.fd, packet, sa, dontwait);
    }
    // The first 64 sends or so are logged without tracing. The test and the increment are separate
    // steps, so concurrent senders can pass the mark slightly.
    if (Trace() || g_sends_logged.load() < 64) {
        if (!Trace()) {
            g_sends_logged.fetch_add(1);
        }
        // The last figure counts the P2P header too: 100 bytes sent behind a 4-byte header show as
        // 104.
        Log("net: send %d -> %s:%u vport %u->%u: %llu bytes -> %lld", id, Dotted(to->addr).c_str(), ntohs(to->port),
            s.vport, dst_vport, static_cast<unsigned long long>(len), static_cast<long long>(r.value));
    }
    if (r.value < 0) {
        return r.error == Host::Error::WouldBlock ? net_again() : net_fail(r.error);
    }
    // The game gets its own payload length back, without the header.
    return Count(len);
}

// 0 to 255 without sign, blank or leading zero, as the host's inet_pton reads a part.
bool ParseOctet(const char*& p, std::uint8_t& out) {
    // Refuses an empty part, as in "1..2.3".
    if (*p < '0' || *p > '9') {
        return false;
    }
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // A second digit after a leading zero: "0" passes, "01" does not.
        if (digits == 1 && value == 0) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so the value cannot overflow however long the text is: "256"
        // stops at 25 * 10 + 6.
        if (value > 255) {
            return false;
        }
        ++digits;
        ++p;
    }
    // `p` now stands on the first character that is no digit, where the caller expects a dot or
    // the end.
    out = static_cast<std::uint8_t>(value);
    return true;
}

} // namespace

// ---- Sockets ----

std::int32_t net_socket(const char* name, std::int32_t family, std::int32_t type, std::int32_t) {
    std::lock_guard lock{NetMutex()};
    NetSock s;
    s.domain = family;
    s.type = type;
    const char* note = "";
    // Family 2 with type 2 gets a host socket at once, and with type 6 a queue only, as its UDP
    // port is joined in net_bind. Any other pair keeps the defaults and becomes inert, yet still
    // gets a valid id.
    if (family == 2 && type == 2) {
        auto host = std::make_shared<HostSock>();
        Host::Error error = Host::Error::Ok;
        host->fd = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, error);
        if (host->fd == Host::InvalidSocket || !host->wake.Valid()) {
            // The host socket was created but its wake handle was not, so there is no error number
            // from the creation to report.
            if (error == Host::Error::Ok) {
                error = Host::Error::MFile;
            }
            Log("sceNetSocket %s domain=%d type=%d: no host socket (errno %d)", name != nullptr ? name : "", family,
                type, static_cast<int>(error));
            // Returning drops the last reference to `host`, which closes a descriptor that had
            // been opened.
            return net_fail(error);
        }
        s.fd = std::move(host);
        note = " (udp)";
    } else if (family == 2 && type == 6) {
        s.p2p = true;
        s.queue = std::make_shared<SockQueue>();
        note = " (udp p2p)";
    }
    const int id = g_net_next++;
    if (s.queue) {
        s.queue->sock = id;
    }
    g_socks.emplace(id, std::move(s));
    Log("sceNetSocket %s domain=%d type=%d -> %d%s", name != nullptr ? name : "", family, type, id, note);
    return id;
}

std::int32_t net_socket_close(std::int32_t id) {
    std::lock_guard lock{NetMutex()};
    const auto it = g_socks.find(id);
    if (it == g_socks.end()) {
        return kNetErrBadId;
    }
    // The entry leaves the table first, so new calls no longer find the id, while this copy keeps
    // the objects alive for the steps below.
    NetSock s = std::move(it->second);
    g_socks.erase(it);
    if (s.fd) {
        // The flag must be set before the signal. In the other order a woken receive could find
        // the socket open, drain the signal as stale and wait again with nothing left to wake it.
        s.fd->closed.store(true);
        s.fd->wake.Signal();
    }
    if (s.queue) {
        {
            // Set under the queue's mutex so that a receive between testing its condition and
            // falling asleep cannot miss the notification.
            std::lock_guard queue_lock{s.queue->mu};
            s.queue->closed = true;
        }
        s.queue->cv.notify_all();
    }
    // Detaching the last queue closes the port and joins its threads, which needs NetMutex, held
    // here; the queue's own mutex has been released by now.
    if (s.port) {
        p2p_detach(s.port, s.queue);
    }
    for (auto& [epoll_id, epoll] : g_epolls) {
        std::lock_guard epoll_lock{epoll->mu};
        epoll->watch.erase(id);
        epoll->data.erase(id);
    }
    return 0;
}

// Ends the receives blocked on the socket with kNetErrBadId but leaves the socket in the table,
// open for later calls.
std::int32_t net_socket_abort(std::int32_t id, std::int32_t) {
    std::lock_guard lock{NetMutex()};
    const auto it = g_socks.find(id);
    if (it == g_socks.end()) {
        return kNetErrBadId;
    }
    const NetSock& s = it->second;
    if (s.fd) {
        // The count goes up before the signal, for the woken receive tells a real abort from a
        // stale signal by comparing counts.
        s.fd->aborts.fetch_add(1);
        s.fd->wake.Signal();
    }
    if (s.queue) {
        {
            std::lock_guard queue_lock{s.queue->mu};
            ++s.queue->aborts;
        }
        s.queue->cv.notify_all();
    }
    return 0;
}

std::int32_t net_bind(std::int32_t id, const SceSockaddrIn* addr, std::uint32_t addr_len) {
    std::lock_guard lock{NetMutex()};
    const auto it = g_socks.find(id);
    if (it == g_socks.end()) {
        return kNetErrBadId;
    }
    // A missing or short address is not refused: both ports stay 0, and for plain UDP a port of 0
    // lets the host choose one.
    std::uint16_t udp_nbo = 0;
    std::uint16_t vport = 0;
    if (addr != nullptr && addr_len >= sizeof(SceSockaddrIn)) {
        udp_nbo = addr->port;
        vport = ntohs(addr->vport);
    }
    NetSock& s = it->second;
    if (s.p2p) {
        // Detach before opening: detaching the port's only socket closes the port, which must not
        // be the one this socket is about to join.
        if (s.port) {
            p2p_detach(s.port, s.queue);
            s.port.reset();
        }
        // The UDP port in the game's address plays no part for a P2P socket; only its virtual port
        // counts. The port opened can lie up to 15 above the wanted one, which is why the log line
        // prints the real number.
        std::shared_ptr<UdpPort> port = p2p_port_open(static_cast<std::uint16_t>(P2pPort()));
        if (!port) {
            // Read straight after the failed open, before another host call can change it; if no
            // error was recorded, the address counts as unavailable.
            const Host::Error e = Host::LastError();
            return net_fail(e == Host::Error::Ok ? Host::Error::AddrNotAvail : e);
        }
        s.vport = vport;
        {
            // The virtual port must be in the queue before p2p_attach, which registers the queue
            // under it.
            std::lock_guard queue_lock{s.queue->mu};
            s.queue->vport = vport;
        }
        s.port = port;
        p2p_attach(*port, s.queue);
        Log("sceNetBind %d vport %u -> udp %u (p2p)", id, vport, port->port);
        return 0;
    }
    if (s.fd) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // Only the port of the game's address is used; the socket listens on all local addresses.
        sa.sin_addr.s_addr = INADDR_ANY;
        sa.sin_port = udp_nbo;
        const Host::Error e = Host::Bind(s.fd->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        if (e != Host::Error::Ok) {
            return net_fail(e);
        }
    }
    return 0;
}

// Listen, connect and shutdown only check the id. They store nothing, so a connected socket
// remembers no peer.
std::int32_t net_listen(std::int32_t id, std::int32_t) {
    return sock_known(id) ? 0 : kNetErrBadId;
}

// The game's outputs are written after NetMutex is released, here and below: a write there may
// fault into the GPU side's service, which must not wait with a lock of this unit held.
std::int32_t net_accept(std::int32_t id, SceSockaddrIn* addr, std::uint32_t* addr_len) {
    // Does not wait for a peer: the call returns at once with a new inert socket, whose receives
    // and sends take the inert paths of dgram_recv and net_send.
    int new_id = 0;
    {
        std::lock_guard lock{NetMutex()};
        if (g_socks.count(id) == 0) {
            return kNetErrBadId;
        }
        new_id = g_net_next++;
        g_socks.emplace(new_id, NetSock{});
    }
    if (addr != nullptr && addr_len != nullptr && *addr_len >= sizeof(SceSockaddrIn)) {
        *addr = SceSockaddrIn{};
        addr->len = sizeof(SceSockaddrIn);
        addr->family = 2;
        *addr_len = sizeof(SceSockaddrIn);
    }
    return new_id;
}

std::int32_t net_connect(std::int32_t id, const SceSockaddrIn*, std::uint32_t) {
    return sock_known(id) ? 0 : kNetErrBadId;
}

std::int32_t net_shutdown(std::int32_t id, std::int32_t) {
    return sock_known(id) ? 0 : kNetErrBadId;
}

std::int32_t net_setsockopt(std::int32_t id, std::int32_t level, std::int32_t option, const void* value,
                            std::uint32_t len) {
    // A missing value or one shorter than an int counts as 0. The game's memory is read before the
    // lock is taken.
    int v = 0;
    if (value != nullptr && len >= sizeof(int)) {
        std::memcpy(&v, value, sizeof(int));
    }
    std::lock_guard lock{NetMutex()};
    const auto it = g_socks.find(id);
    if (it == g_socks.end()) {
        return kNetErrBadId;
    }
    NetSock& s = it->second;
    // Matched by option alone, whatever the level. The new mode holds for calls that start later,
    // as running ones use their own copy.
    if (option == kSoNbio) {
        s.nonblock = v != 0;
    } else if (level == kSolSocket && (option == kSoSndBuf || option == kSoRcvBuf) && s.fd) {
        // Linux doubles the value; the guest is not told either way.
        (void)::setsockopt(s.fd->fd, SOL_SOCKET, option == kSoSndBuf ? SO_SNDBUF : SO_RCVBUF, &v, sizeof(v));
    }
    // Options not handled above are accepted without effect, and the host's result for buffer
    // sizes is ignored.
    return 0;
}

std::int32_t net_getsockopt(std::int32_t id, std::int32_t, std::int32_t, void* value, std::uint32_t* len) {
    if (!sock_known(id)) {
        return kNetErrBadId;
    }
    // The value written is 0 for any option, whatever net_setsockopt has stored.
    if (value != nullptr && len != nullptr && *len >= sizeof(int)) {
        const int zero = 0;
        std::memcpy(value, &zero, sizeof(int));
        *len = sizeof(int);
    }
    return 0;
}

std::int32_t net_getsockname(std::int32_t id, SceSockaddrIn* addr, std::uint32_t* addr_len) {
    NetSock s;
    if (!sock_state(id, &s)) {
        return kNetErrBadId;
    }
    if (addr == nullptr || addr_len == nullptr || *addr_len < sizeof(SceSockaddrIn)) {
        return 0;
    }
    // P2P sockets on one port share its descriptor, so they report the same UDP port and differ
    // only in the virtual one. The copy `s` keeps the descriptor open during the query.
    const Host::NativeSocket fd = s.port ? s.port->fd : (s.fd ? s.fd->fd : Host::InvalidSocket);
    std::uint16_t port_nbo = 0;
    std::uint32_t addr_nbo = 0;
    std::uint16_t vport = 0;
    // An inert or unbound P2P socket has no descriptor and reports zeros, its virtual port
    // included.
    if (fd != Host::InvalidSocket) {
        sockaddr_in sa{};
        socklen_t sa_len = sizeof(sa);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) == 0) {
            port_nbo = sa.sin_port;
            addr_nbo = sa.sin_addr.s_addr;
        }
        vport = s.vport;
    }
    *addr = GuestAddr(port_nbo, addr_nbo, vport);
    *addr_len = sizeof(SceSockaddrIn);
    return 0;
}

std::int32_t net_recv(std::int32_t id, void* buffer, std::uint64_t len, std::int32_t flags) {
    return dgram_recv(id, buffer, len, flags, nullptr);
}

// There is no destination to use here, so nothing is sent and the whole length is reported as
// done.
std::int32_t net_send(std::int32_t id, const void*, std::uint64_t len, std::int32_t) {
    return sock_known(id) ? Count(len) : kNetErrBadId;
}

std::int32_t net_recvfrom(std::int32_t id, void* buffer, std::uint64_t len, std::int32_t flags, SceSockaddrIn* addr,
                          std::uint32_t* addr_len) {
    // Filled locally first: the game's address is written only after a successful receive and only
    // when its space is large enough. Too small a space does not fail the receive.
    SceSockaddrIn from{};
    const std::int32_t n = dgram_recv(id, buffer, len, flags, &from);
    if (n >= 0 && addr != nullptr && addr_len != nullptr && *addr_len >= sizeof(SceSockaddrIn)) {
        *addr = from;
        *addr_len = sizeof(SceSockaddrIn);
    }
    return n;
}

std::int32_t net_sendto(std::int32_t id, const void* buffer, std::uint64_t len, std::int32_t flags,
                        const SceSockaddrIn* addr, std::uint32_t addr_len) {
    // A short address is passed on as null, which dgram_send refuses with kNetErrInval unless the
    // socket has nowhere to send.
    return dgram_send(id, buffer, len, flags, addr_len >= sizeof(SceSockaddrIn) ? addr : nullptr);
}

std::uint16_t net_htons(std::uint16_t value) {
    // Swaps without condition, 0x1234 to 0x3412. As a second swap undoes the first, the same
    // function is registered for the opposite direction too, and likewise net_htonl.
    return __builtin_bswap16(value);
}

std::uint32_t net_htonl(std::uint32_t value) {
    return __builtin_bswap32(value);
}

std::int32_t net_inet_pton(std::int32_t family, const char* text, void* dst) {
    // Three results to tell apart: an error code for a wrong family or null target, 0 for text
    // that is no address, 1 for success.
    if (family != 2 || dst == nullptr) {
        return kNetErrAfNoSupport;
    }
    if (text == nullptr) {
        return 0;
    }
    // Parsed into a local array so that `dst` stays untouched when a later part turns out bad.
    std::uint8_t octets[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // Each part but the first needs a dot before it. For "1.2.3" the last round finds the
        // terminator here and returns before anything past it is read.
        if (i != 0 && *p++ != '.') {
            return 0;
        }
        if (!ParseOctet(p, octets[i])) {
            return 0;
        }
    }
    if (*p != '\0') {
        return 0;
    }
    std::memcpy(dst, octets, 4);
    return 1;
}

const char* net_inet_ntop(std::int32_t family, const void* src, char* dst, std::uint32_t size) {
    if (family != 2 || src == nullptr || dst == nullptr || size < 8) {
        return nullptr;
    }
    const auto* b = static_cast<const std::uint8_t*>(src);
    std::snprintf(dst, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return dst;
}

// ---- Library, pools, epoll, resolver ----

std::int32_t net_init() {
    Host::Initialize();
    Log("sceNetInit");
    return 0;
}

std::int32_t net_term() {
    return 0;
}

std::int32_t* net_errno_loc() {
    // The address belongs to the calling thread, so each thread has to ask for its own.
    return &g_net_errno;
}

namespace {

// Ids for pools and resolvers, which have no state behind them; their destroy calls therefore
// accept any id. It takes NetMutex itself, so it must not be called with that mutex held.
std::int32_t NextId() {
    std::lock_guard lock{NetMutex()};
    return g_net_next++;
}

} // namespace

std::int32_t net_pool_create(const char*, std::int32_t, std::int32_t) {
    return NextId();
}

std::int32_t net_pool_destroy(std::int32_t) {
    return 0;
}

std::int32_t net_epoll_create(const char*, std::int32_t) {
    std::lock_guard lock{NetMutex()};
    const int id = g_net_next++;
    g_epolls.emplace(id, std::make_unique<NetEpoll>());
    return id;
}

std::int32_t net_epoll_destroy(std::int32_t id) {
    {
        std::lock_guard lock{NetMutex()};
        if (g_epolls.erase(id) == 0) {
            return kNetErrBadId;
        }
    }
    // Called once the lock is released: a wait on this epoll wakes, looks the id up again and
    // returns kNetErrBadId.
    net_wake();
    return 0;
}

std::int32_t net_epoll_control(std::int32_t id, std::int32_t op, std::int32_t sock, const SceEpollEvent* event) {
    {
        std::lock_guard lock{NetMutex()};
        const auto it = g_epolls.find(id);
        if (it == g_epolls.end()) {
            return kNetErrBadId;
        }
        // Without an event the socket is listed with no bits wanted, so it is never reported
        // ready.
        const std::uint32_t bits = event != nullptr ? event->events : 0;
        const std::uint64_t data = event != nullptr ? event->data : 0;
        NetEpoll& epoll = *it->second;
        std::lock_guard epoll_lock{epoll.mu};
        // Every other operation inserts or overwrites, so adding and modifying are the same. The
        // socket id is not checked; an unknown one is skipped by the wait.
        if (op == kEpollDel) {
            epoll.watch.erase(sock);
            epoll.data.erase(sock);
        } else {
            epoll.watch[sock] = bits;
            epoll.data[sock] = data;
        }
    }
    net_wake();
    return 0;
}

std::int32_t net_epoll_wait(std::int32_t id, SceEpollEvent* events, std::int32_t max, std::int32_t timeout_us) {
    Host::Deadline deadline;
    // A negative timeout leaves the deadline empty and the wait unlimited. A timeout of 0 still
    // gives one full pass over the sockets before returning.
    if (timeout_us >= 0) {
        deadline = SteadyClock::now() + std::chrono::microseconds{timeout_us};
    }
    // Read before the sockets are looked at: an arrival during the pass changes the generation, so
    // wake_wait returns at once instead of sleeping past it.
    std::uint32_t gen = wake_gen();
    std::vector<SceEpollEvent> ready_events;
    for (;;) {
        ready_events.clear();
        {
            // The locks are dropped for each sleep, so the epoll and its sockets are looked up
            // afresh on every pass.
            std::lock_guard lock{NetMutex()};
            const auto it = g_epolls.find(id);
            if (it == g_epolls.end()) {
                return kNetErrBadId;
            }
            NetEpoll& epoll = *it->second;
            std::lock_guard epoll_lock{epoll.mu};
            // Resetting the flag makes one abort end one wait, with the same result 0 as a
            // timeout.
            if (epoll.aborting) {
                epoll.aborting = false;
                return 0;
            }
            for (const auto& [sock, wanted] : epoll.watch) {
                const auto s = g_socks.find(sock);
                if (s == g_socks.end()) {
                    continue;
                }
                std::uint32_t ready = 0;
                if (s->second.p2p) {
                    if ((wanted & kEpollIn) != 0) {
                        std::lock_guard queue_lock{s->second.queue->mu};
                        if (!s->second.queue->q.empty()) {
                            ready |= kEpollIn;
                        }
                    }
                    // A P2P socket counts as writable at all times, bound or not.
                    ready |= wanted & kEpollOut;
                } else if (s->second.fd && (wanted & (kEpollIn | kEpollOut)) != 0) {
                    const std::uint32_t interest = wanted & (kEpollIn | kEpollOut);
                    std::uint32_t host_interest = 0;
                    if ((interest & kEpollIn) != 0) {
                        host_interest |= Host::Readable;
                    }
                    if ((interest & kEpollOut) != 0) {
                        host_interest |= Host::Writable;
                    }
                    // The deadline is the present moment, so this only polls; it must not block,
                    // as NetMutex is held.
                    if (Host::WaitOne(s->second.fd->fd, host_interest, NeverWoken(), SteadyClock::now()) ==
                        Host::WaitResult::Ready) {
                        ready = interest;
                    }
                }
                // Sockets beyond `max` are left for a later call. The signed comparison makes a
                // negative `max` admit none, and a null `events` means nothing is collected, so
                // the copy below never sees it.
                if (ready != 0 && events != nullptr && static_cast<std::int64_t>(ready_events.size()) < max) {
                    const auto data = epoll.data.find(sock);
                    ready_events.push_back(SceEpollEvent{ready, 0, sock, data != epoll.data.end() ? data->second : 0});
                }
            }
        }
        if (!ready_events.empty()) {
            std::copy(ready_events.begin(), ready_events.end(), events);
            return static_cast<std::int32_t>(ready_events.size());
        }
        const SteadyClock::time_point now = SteadyClock::now();
        if (deadline && now >= *deadline) {
            return 0;
        }
        // Nothing in this unit bumps the generation when a plain UDP socket gets data, so the
        // sleep is cut to 10 ms and those sockets are polled again. With 3 ms left to the
        // deadline, it lasts 3 ms.
        SteadyClock::time_point until = now + std::chrono::milliseconds{10};
        if (deadline && *deadline < until) {
            until = *deadline;
        }
        wake_wait(gen, until);
        // Renewed before the next pass, for the same reason as the first reading.
        gen = wake_gen();
    }
}

std::int32_t net_epoll_abort(std::int32_t id, std::int32_t) {
    {
        std::lock_guard lock{NetMutex()};
        const auto it = g_epolls.find(id);
        if (it == g_epolls.end()) {
            return kNetErrBadId;
        }
        std::lock_guard epoll_lock{it->second->mu};
        // Setting the flag and waking are separate steps: the flag makes the wait return, the wake
        // only makes it look sooner.
        it->second->aborting = true;
    }
    net_wake();
    return 0;
}

std::int32_t net_resolver_create(const char*, std::int32_t, std::int32_t) {
    return NextId();
}

std::int32_t net_resolver_destroy(std::int32_t) {
    return 0;
}

std::int32_t net_resolver_ntoa(std::int32_t, const char*, std::uint32_t* addr, std::int32_t, std::int32_t,
                               std::int32_t) {
    // The name is not looked at; any host resolves to the loopback address.
    if (addr != nullptr) {
        *addr = kLoopback;
    }
    return 0;
}

std::int32_t net_resolver_aton(std::int32_t, const std::uint32_t*, char* hostname, std::int32_t len, std::int32_t,
                               std::int32_t, std::int32_t) {
    if (hostname != nullptr && len > 0) {
        // The text is cut to `len`, terminator included.
        std::snprintf(hostname, static_cast<std::size_t>(len), "%s", "localhost");
    }
    return 0;
}

// ---- Net control ----

std::int32_t ctl_get_state(std::int32_t* state) {
    if (state == nullptr) {
        return kNetCtlErrInval;
    }
    *state = kCtlStateIpObtained;
    return 0;
}

std::int32_t ctl_get_info(std::int32_t code, void* info) {
    if (info == nullptr) {
        return kNetCtlErrInval;
    }
    auto* out = static_cast<std::uint8_t*>(info);
    std::memset(out, 0, 16);
    // Copied bytewise because the game's pointer need not be aligned for a 32-bit store.
    const auto put32 = [&](std::uint32_t v) { std::memcpy(out, &v, sizeof(v)); };
    const auto put_text = [&](const char* text) { std::memcpy(out, text, std::strlen(text) + 1); };
    switch (code) {
    case 2: {
        // A fixed address; the 0x02 in its first byte marks it as locally administered.
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        std::memcpy(out, mac, sizeof(mac));
        break;
    }
    case 3:
        put32(1500);
        break;
    case 4:
    case 11:
        put32(1);
        break;
    case 14:
    case 16:
        put_text("127.0.0.1");
        break;
    case 15:
        put_text("255.0.0.0");
        break;
    case 17:
    case 18:
        put_text("0.0.0.0");
        break;
    default:
        break;
    }
    return 0;
}

std::int32_t ctl_register(NetCtlCallback func, void* arg, std::int32_t* id) {
    int new_id = 0;
    {
        // Only the table is changed under the lock; the id is written to the game's memory after
        // its release.
        std::lock_guard lock{NetMutex()};
        new_id = g_ctl_next++;
        g_ctl_cbs[new_id] = CtlCallback{func, arg};
    }
    if (id != nullptr) {
        *id = new_id;
    }
    return 0;
}

std::int32_t ctl_unregister(std::int32_t id) {
    std::lock_guard lock{NetMutex()};
    // An id that is not registered is ignored and still gives success.
    g_ctl_cbs.erase(id);
    return 0;
}

// Runs none of the registered callbacks.
std::int32_t ctl_check() {
    return 0;
}

std::int32_t ctl_nat(void* info) {
    if (info != nullptr) {
        // Bytes 4 to 15 are written and bytes 0 to 3 stay as the caller left them.
        auto* out = static_cast<std::uint8_t*>(info);
        const std::int32_t stun_status = 1;
        const std::int32_t nat_type = 1;
        std::memcpy(out + 4, &stun_status, 4);
        std::memcpy(out + 8, &nat_type, 4);
        std::memcpy(out + 12, &kLoopback, 4);
    }
    return 0;
}

// ---- Registration ----

void RegisterNet(Core::Loader::SymbolsResolver* resolver) {
    using Libraries::GuestExports::ExportRow;
    using Libraries::GuestExports::Row;
    // Each row ties a function to its exported name. The two byte-swap functions appear twice,
    // once for each direction.
    const ExportRow net[] = {
        Row<net_init, "sceNetInit">(),
        Row<net_term, "sceNetTerm">(),
        Row<net_errno_loc, "sceNetErrnoLoc">(),
        Row<net_pool_create, "sceNetPoolCreate">(),
        Row<net_pool_destroy, "sceNetPoolDestroy">(),
        Row<net_socket, "sceNetSocket">(),
        Row<net_socket_close, "sceNetSocketClose">(),
        Row<net_socket_abort, "sceNetSocketAbort">(),
        Row<net_bind, "sceNetBind">(),
        Row<net_listen, "sceNetListen">(),
        Row<net_accept, "sceNetAccept">(),
        Row<net_connect, "sceNetConnect">(),
        Row<net_shutdown, "sceNetShutdown">(),
        Row<net_setsockopt, "sceNetSetsockopt">(),
        Row<net_getsockopt, "sceNetGetsockopt">(),
        Row<net_getsockname, "sceNetGetsockname">(),
        Row<net_recv, "sceNetRecv">(),
        Row<net_send, "sceNetSend">(),
        Row<net_recvfrom, "sceNetRecvfrom">(),
        Row<net_sendto, "sceNetSendto">(),
        Row<net_htons, "sceNetHtons">(),
        Row<net_htons, "sceNetNtohs">(),
        Row<net_htonl, "sceNetHtonl">(),
        Row<net_htonl, "sceNetNtohl">(),
        Row<net_inet_pton, "sceNetInetPton">(),
        Row<net_inet_ntop, "sceNetInetNtop">(),
        Row<net_epoll_create, "sceNetEpollCreate">(),
        Row<net_epoll_destroy, "sceNetEpollDestroy">(),
        Row<net_epoll_control, "sceNetEpollControl">(),
        Row<net_epoll_wait, "sceNetEpollWait">(),
        Row<net_epoll_abort, "sceNetEpollAbort">(),
        Row<net_resolver_create, "sceNetResolverCreate">(),
        Row<net_resolver_destroy, "sceNetResolverDestroy">(),
        Row<net_resolver_ntoa, "sceNetResolverStartNtoa">(),
        Row<net_resolver_aton, "sceNetResolverStartAton">(),
    };
    const ExportRow ctl[] = {
        Row<ctl_get_state, "sceNetCtlGetState">(),
        Row<ctl_get_info, "sceNetCtlGetInfo">(),
        Row<ctl_register, "sceNetCtlRegisterCallback">(),
        Row<ctl_unregister, "sceNetCtlUnregisterCallback">(),
        Row<ctl_check, "sceNetCtlCheckCallback">(),
        Row<ctl_nat, "sceNetCtlGetNatInfo">(),
    };
    Libraries::GuestExports::RegisterRows(resolver, net, "libSceNet");
    Libraries::GuestExports::RegisterRows(resolver, ctl, "libSceNetCtl");
}

} // namespace KqEmh
