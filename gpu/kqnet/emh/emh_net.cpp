// The session back end's P2P UDP port: one host socket for all peers and guest P2P sockets, its
// reader thread that sorts arrivals (relay frames, P2P datagrams, hole-punch probes, STUN
// answers), STUN queries with the relay offer, hole punching and the LAN address towards a host.
#include "emh/emh_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <system_error>

#include "core/net/p2p_peer_rule.h"

namespace KqEmh {

namespace Detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t Be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Four octets as they stand in memory, to a value holding them in the same order.
std::uint32_t MemoryOrder(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string Dotted(std::uint32_t addr_nbo) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr_nbo);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Takes both values in network order; a caller with a host order port applies htons first.
sockaddr_in Sockaddr(std::uint32_t addr_nbo, std::uint16_t port_nbo) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_nbo;
    sa.sin_port = port_nbo;
    return sa;
}

// The first IPv4 address of `host`, network order; nullopt when it does not resolve.
std::optional<std::uint32_t> Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    // The address has to be copied out before freeaddrinfo, which releases the record it sits in.
    const std::uint32_t addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return addr;
}

// The relay offer in force, guarded by `mu`. P2pStun can switch `on` off and leave the other
// fields as they were, so they mean something only while `on` is set, and each reader checks it
// first.
struct RelayLink {
    std::mutex mu;
    bool on = false;
    std::uint32_t server = 0;     // network order
    std::uint16_t stun_port = 0;  // network order
    std::uint8_t token[8] = {};
    std::uint16_t vport = 0;      // host order
};

RelayLink& TheRelay() {
    static RelayLink relay;
    return relay;
}

// Never destroyed: reader threads of ports that stay open hold references until the process ends.
std::map<std::uint16_t, std::shared_ptr<UdpPort>>& Ports() {
    static auto* ports = new std::map<std::uint16_t, std::shared_ptr<UdpPort>>();
    return *ports;
}

// A generation counter for threads that wait for news on any socket. Waiters compare the word for
// inequality only, so its wrapping round to 0 does no harm.
struct Wake {
    std::mutex mu;
    std::uint32_t word = 0;
    std::condition_variable cv;
};

Wake& TheWake() {
    static Wake wake;
    return wake;
}

// Sends with the port's rule for a full send buffer.
Host::IoResult SendRaw(Host::NativeSocket fd, const std::uint8_t* data, std::size_t len, bool dontwait,
                       const sockaddr_in& to) {
    // Leaves on success, on an error other than a full buffer, or at once when the caller will not
    // wait. Otherwise it waits for room in slices of 100 ms and tries again, so a blocking send
    // can last as long as the buffer stays full.
    for (;;) {
        const Host::IoResult r =
            Host::SendTo(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (r.value >= 0 || r.error != Host::Error::WouldBlock || dontwait) {
            return r;
        }
        // WaitOne wants a wake handle. This one is signalled by nobody, so only room in the
        // buffer, the deadline or a failure ends the wait.
        static const Host::WakeHandle never;
        const Host::WaitResult w =
            Host::WaitOne(fd, Host::Writable, never, SteadyClock::now() + std::chrono::milliseconds{100});
        if (w == Host::WaitResult::Failed) {
            return r;
        }
    }
}

// Remembers an arrival from `key`; the map keeps the most recent sources only.
void NoteHeard(UdpPort& port, std::uint64_t key, SteadyClock::time_point now) {
    // The caller holds the port's mutex. Each call adds at most one entry, so removing a single
    // oldest one is enough to keep the map at kHeardLimit.
    port.heard[key] = now;
    if (port.heard.size() <= kHeardLimit) {
        return;
    }
    auto oldest = port.heard.begin();
    for (auto it = port.heard.begin(); it != port.heard.end(); ++it) {
        if (it->second < oldest->second) {
            oldest = it;
        }
    }
    port.heard.erase(oldest);
}

// Arrivals from anyone but a known peer or the relay server never reach the game.
bool KnownSource(std::uint32_t addr) {
    {
        // The inner scope gives the relay mutex back before the peers table is asked, so the two
        // are not held together by this function.
        RelayLink& relay = TheRelay();
        std::lock_guard lock{relay.mu};
        if (relay.on && relay.server == addr) {
            return true;
        }
    }
    return PeersKnowsAddress(addr);
}

// Thread body of one port. It holds its own reference, so the port outlives the loop and
// p2p_port_close has to stop it. Each arrival is unwrapped from a relay frame first, then tried as
// a probe and as a STUN answer; what is left must come from a known source and goes to one
// socket's queue by virtual port.
void p2p_reader(std::shared_ptr<UdpPort> port) {
    // One byte more than the limit: an oversized datagram then reads as kMaxDatagram + 1 bytes and
    // is dropped below, instead of passing as a cut-off one of legal size.
    std::uint8_t buffer[kMaxDatagram + 1];
    int logged = 0;
    while (!port->stop.load()) {
        // The 200 ms deadline bounds how long a set `stop` can go unnoticed if the wake signal is
        // not seen.
        const Host::WaitResult w =
            Host::WaitOne(port->fd, Host::Readable, port->wake, SteadyClock::now() + std::chrono::milliseconds{200});
        if (w != Host::WaitResult::Ready) {
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        const Host::IoResult r =
            Host::RecvFrom(port->fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (r.value < 0 || static_cast<std::size_t>(r.value) > kMaxDatagram || from.sin_family != AF_INET) {
            continue;
        }
        std::span<const std::uint8_t> d{buffer, static_cast<std::size_t>(r.value)};
        const std::uint32_t addr = from.sin_addr.s_addr;
        std::uint16_t port_nbo = from.sin_port;

        if (d.size() >= 4 && d[0] == 0xFB && d[1] == 0x72 && from_relay_server(addr, port_nbo)) {
            // The condition above tests the same length and mark as ReadRelayFrame, so the
            // optional is always filled here. From now on the source is the relay server's address
            // with the port named in the frame; a reply to that pair is wrapped again by
            // p2p_send_packet through relay_target.
            const std::optional<RelayFrameIn> frame = ReadRelayFrame(d);
            port_nbo = frame->port_nbo;
            d = frame->packet;
        }
        const std::uint64_t key = SourceKey(addr, port_nbo);
        const std::optional<P2pHeader> header = ReadP2pHeader(d);

        if (!header && d.size() >= 8 && std::memcmp(d.data(), kProbe, 5) == 0) {
            // A probe only stamps its source as heard, which PunchHeard looks for, and is never
            // queued for the game. One from an unknown source is swallowed without a stamp.
            if (KnownSource(addr)) {
                std::lock_guard lock{port->mu};
                NoteHeard(*port, key, SteadyClock::now());
            }
            continue;
        }
        if (!header && d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01) {
            std::unique_lock lock{port->mu};
            // The answer must come from the very address and port that was asked, and
            // ParseBindingResponse must find the pending transaction in it.
            const std::uint64_t server_key = SourceKey(port->stun_server_addr, port->stun_server_port);
            BindingAnswer answer;
            if (port->stun_pending && key == server_key && ParseBindingResponse(d, port->stun_txid, answer)) {
                port->stun_addr = answer.addr;
                port->stun_port = answer.port;
                port->stun_relay = answer.relay;
                // The result fields are written under the mutex before `stun_done`, so the thread
                // waiting in P2pStun sees them complete. Clearing `stun_pending` keeps a repeated
                // answer from being taken twice.
                port->stun_pending = false;
                port->stun_done = true;
                lock.unlock();
                port->stun_cv.notify_all();
                continue;
            }
            // An answer not taken leaves the taken one's offer alone: the query may not have read it yet.
            // A late, repeated or foreign answer from a server we asked is no game data.
            if (LooksLikeStunAnswer(d) && port->stun_servers.count(key) != 0) {
                lock.unlock();
                port->dropped_stun.fetch_add(1);
                continue;
            }
        }
        if (!KnownSource(addr)) {
            // fetch_add returns the count before this drop, so values 0 to 7 log the first eight;
            // later ones are only counted unless tracing is on.
            const std::uint64_t n = port->dropped_unknown.fetch_add(1);
            if (n < 8 || Trace()) {
                Log("net: datagram from %s:%u dropped: not from a peer of the session", Dotted(addr).c_str(),
                    ntohs(port_nbo));
            }
            continue;
        }

        std::shared_ptr<SockQueue> queue;
        const char* note = "";
        {
            std::lock_guard lock{port->mu};
            NoteHeard(*port, key, SteadyClock::now());
            if (header) {
                if (const auto it = port->by_vport.find(header->dst_vport); it != port->by_vport.end()) {
                    queue = it->second;
                }
            }
            // A datagram without a header, or for a virtual port nobody holds, goes to the first
            // attached socket instead of being lost. With sockets on 10 and 20, one for 20 goes to
            // 20, while one for 30 goes to the first entry of `by_vport`.
            if (!queue && !port->by_vport.empty()) {
                queue = port->by_vport.begin()->second;
                note = header ? " (forwarded)" : " (no p2p header)";
            }
        }
        // Reached only when no socket is attached to the port, since the fallback above takes any
        // other case.
        if (!queue) {
            port->dropped_unrouted.fetch_add(1);
            continue;
        }
        Datagram datagram;
        // The game gets the payload without the header. A datagram that has none is passed on
        // whole, with 0 as its source virtual port.
        const std::size_t skip = header ? header->length : 0;
        datagram.data.assign(d.begin() + static_cast<std::ptrdiff_t>(skip), d.end());
        datagram.addr = addr;
        datagram.port = port_nbo;
        datagram.vport = header ? header->src_vport : 0;
        // Without tracing the reader prints its first 64 deliveries and then falls silent; traced
        // lines do not use up that allowance.
        if (Trace() || logged < 64) {
            if (!Trace()) {
                ++logged;
            }
            Log("net: recv %d <- %s:%u vport %u->%u: %zu bytes%s", queue->sock, Dotted(addr).c_str(), ntohs(port_nbo),
                datagram.vport, header ? header->dst_vport : 0, datagram.data.size(), note);
        }
        {
            std::lock_guard lock{queue->mu};
            // The queue is bounded so that a game that stops reading cannot make it grow without
            // end. The oldest datagram makes room, and the newest is always kept.
            if (queue->q.size() >= kQueueLimit) {
                queue->q.pop_front();
                if (queue->dropped++ == 0 || Trace()) {
                    Log("net: socket %d keeps at most %zu datagrams; dropping the oldest", queue->sock, kQueueLimit);
                }
            }
            queue->q.push_back(std::move(datagram));
        }
        // Two kinds of waiter are told after the queue's mutex is free: those on this queue, and
        // those in wake_wait, which watch the shared generation.
        queue->cv.notify_all();
        net_wake();
    }
}

} // namespace

// ---- Where a peer can be ----

namespace {

// The rule as the port's senders ask it.
struct PeerRuleGuard {
    std::mutex mu;
    Core::Net::P2P::PeerRule rule;
};

PeerRuleGuard& ThePeerRule() {
    static auto* guard = new PeerRuleGuard;
    return *guard;
}

} // namespace

// Takes the address in network order but both ports in host order. A verdict without a reason in
// `why` allows the endpoint; a refusal is printed only when the rule marks it as first. The rule
// keeps state, so it is judged under its mutex, and the logging happens after the mutex is
// released.
bool PeerMayBeAt(std::uint32_t addr, std::uint16_t port, std::uint16_t own_port, bool to_own, bool refresh) {
    PeerRuleGuard& guard = ThePeerRule();
    Core::Net::P2P::PeerRule::Verdict verdict;
    {
        std::lock_guard lock{guard.mu};
        verdict = guard.rule.Judge(addr, port, Core::Net::P2P::MappedEndpoint(own_port), to_own,
                                   Core::Net::P2P::LoopbackPeers(), refresh);
    }
    if (verdict.first) {
        Log("net: nothing is sent to %s:%u: no peer can be at %s", Dotted(addr).c_str(), port, verdict.why);
    }
    return verdict.why == nullptr;
}

// ---- Wire formats ----

std::size_t WriteP2pHeader(std::uint16_t src_vport, std::uint16_t dst_vport, std::uint8_t out[6]) {
    out[0] = 0xFF;
    // Short form when both ports fit one octet: 1 to 2 gives FF C3 01 02. If either does not fit,
    // both take two octets: 300 to 1 gives FF 83 01 2C 00 01. The caller sends only as many bytes
    // as are returned, but `out` must have room for six.
    if (src_vport < 256 && dst_vport < 256) {
        out[1] = 0xC3;
        out[2] = static_cast<std::uint8_t>(src_vport);
        out[3] = static_cast<std::uint8_t>(dst_vport);
        return 4;
    }
    out[1] = 0x83;
    out[2] = static_cast<std::uint8_t>(src_vport >> 8);
    out[3] = static_cast<std::uint8_t>(src_vport);
    out[4] = static_cast<std::uint8_t>(dst_vport >> 8);
    out[5] = static_cast<std::uint8_t>(dst_vport);
    return 6;
}

std::optional<P2pHeader> ReadP2pHeader(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[0] != 0xFF) {
        return std::nullopt;
    }
    const std::uint8_t flags = d[1];
    // Bit 0x20 means four more octets stand before the ports; WriteP2pHeader never sets it, but it
    // is skipped here. Bit 0x40 means ports of one octet. So C3 gives length 4, 83 gives length 6,
    // and A3 puts the ports at offset 6 with length 10.
    const std::size_t ports_at = 2 + ((flags & 0x20) != 0 ? 4 : 0);
    const bool short_ports = (flags & 0x40) != 0;
    P2pHeader h;
    h.length = ports_at + (short_ports ? 2 : 4);
    // The first test guarantees only four bytes; this one covers the longer forms before their
    // ports are read.
    if (d.size() < h.length) {
        return std::nullopt;
    }
    if (short_ports) {
        h.src_vport = d[ports_at];
        h.dst_vport = d[ports_at + 1];
    } else {
        h.src_vport = Be16(&d[ports_at]);
        h.dst_vport = Be16(&d[ports_at + 2]);
    }
    return h;
}

std::vector<std::uint8_t> WrapRelayFrame(const std::uint8_t token[8], std::uint16_t port_nbo,
                                         std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame;
    frame.reserve(12 + packet.size());
    frame.push_back(0xFB);
    frame.push_back(0x52);
    frame.insert(frame.end(), token, token + 8);
    // The port is already in network order, so its bytes are copied as they lie in memory. Mark,
    // token and port make the 12 bytes that p2p_send_packet later takes off the sent count.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&port_nbo);
    frame.insert(frame.end(), p, p + 2);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

std::optional<RelayFrameIn> ReadRelayFrame(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[0] != 0xFB || d[1] != 0x72) {
        return std::nullopt;
    }
    RelayFrameIn frame;
    // An incoming frame carries no token, only the mark and the port, hence 4 bytes instead of 12.
    // The packet is a view into `d` and is valid only as long as the caller's buffer is left
    // alone.
    std::memcpy(&frame.port_nbo, &d[2], 2);
    frame.packet = d.subspan(4);
    return frame;
}

std::vector<std::uint8_t> BuildBindingRequest(const std::uint8_t txid[12], const std::uint8_t* relay_token) {
    std::vector<std::uint8_t> req;
    req.reserve(36);
    PutBe16(req, 0x0001);
    // The length field leaves out the 20-byte STUN header: 4 bytes of attribute header, 4 of mark
    // and 8 of token make 16, and the whole request is 36 bytes. Without a token it is the bare
    // header.
    PutBe16(req, relay_token != nullptr ? 16 : 0);
    PutBe16(req, static_cast<std::uint16_t>(kStunCookie >> 16));
    PutBe16(req, static_cast<std::uint16_t>(kStunCookie));
    req.insert(req.end(), txid, txid + 12);
    if (relay_token != nullptr) {
        PutBe16(req, kStunRelayRequest);
        PutBe16(req, 12);
        req.insert(req.end(), {'k', 'q', 'r', '1'});
        req.insert(req.end(), relay_token, relay_token + 8);
    }
    return req;
}

// Checks form only, not the transaction. The reader uses it to tell late answers of servers it has
// asked from game data that happens to start with the same two bytes.
bool LooksLikeStunAnswer(std::span<const std::uint8_t> d) {
    return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && Be32(&d[4]) == kStunCookie;
}

bool ParseBindingResponse(std::span<const std::uint8_t> d, const std::uint8_t txid16[16], BindingAnswer& out) {
    // Cleared first, so nothing from an earlier answer survives. On a false return the relay part
    // may already be filled, so `out` counts only when the result is true.
    out = BindingAnswer{};
    // Bytes 4 to 19 are the cookie and the transaction id, compared as one block of 16 with what
    // P2pStun saved from its request.
    if (d.size() < 20 || Be16(&d[0]) != 0x0101 || std::memcmp(&d[4], txid16, 16) != 0) {
        return false;
    }
    // The declared length must fit the datagram; bytes after the declared end are allowed and
    // ignored.
    const std::size_t end = 20 + static_cast<std::size_t>(Be16(&d[2]));
    if (end > d.size()) {
        return false;
    }
    bool mapped = false;
    bool xor_mapped = false;
    std::uint32_t mapped_addr = 0, xor_addr = 0;
    std::uint16_t mapped_port = 0, xor_port = 0;
    std::size_t at = 20;
    while (at + 4 <= end) {
        const std::uint16_t type = Be16(&d[at]);
        const std::size_t len = Be16(&d[at + 2]);
        const std::size_t value = at + 4;
        // An attribute that runs past the end stops the walk, but what was found before it still
        // counts.
        if (value + len > end) {
            break;
        }
        const std::uint8_t* v = &d[value];
        if (type == 0x0001 && len >= 8 && v[1] == 0x01) {
            mapped = true;
            mapped_port = Be16(v + 2);
            mapped_addr = MemoryOrder(v + 4);
        } else if ((type & 0x7FFF) == 0x0020 && len >= 8 && v[1] == 0x01) {
            // The mask in the test accepts both 0x0020 and 0x8020 as the XORed address.
            xor_mapped = true;
            // The port is XORed with the cookie's upper half: with STUN's standard cookie
            // 0x2112A442, a received 0x2F58 becomes 0x0E4A, port 3658. The address stays in
            // network order, so the cookie is brought to that order before its XOR.
            xor_port = static_cast<std::uint16_t>(Be16(v + 2) ^ (kStunCookie >> 16));
            xor_addr = MemoryOrder(v + 4) ^ htonl(kStunCookie);
        } else if (type == kStunRelayOffer && len >= 20 && std::memcmp(v, "kqr1", 4) == 0) {
            // The 20 bytes demanded are 4 of mark, 8 of token, 2 of virtual port, 4 of observed
            // address and 2 of observed port. Both ports end up in host order, the address in
            // network order.
            out.relay.present = true;
            std::memcpy(out.relay.token, v + 4, 8);
            out.relay.vport = Be16(v + 12);
            out.relay.observed_addr = MemoryOrder(v + 14);
            out.relay.observed_port = Be16(v + 18);
        }
        // Values are padded to a multiple of four: length 5 advances by 8, length 12 by 12. Even
        // an empty value moves on by its 4-byte header, so the loop always ends.
        at = value + ((len + 3) & ~std::size_t{3});
    }
    if (!mapped && !xor_mapped) {
        return false;
    }
    // With both kinds present the plain mapped address is used. The address is in network order,
    // the port in host order, and a zero in either makes the answer unusable.
    out.addr = mapped ? mapped_addr : xor_addr;
    out.port = mapped ? mapped_port : xor_port;
    return out.addr != 0 && out.port != 0;
}

// ---- The port ----

UdpPort::~UdpPort() {
    if (puncher.joinable()) {
        // The puncher holds no reference to the port: this runs on another thread.
        {
            std::lock_guard lock{mu};
            // Set under the mutex so that the puncher cannot test `stop`, find it clear and fall
            // asleep just after the notification has gone by.
            stop.store(true);
        }
        punch_cv.notify_all();
        puncher.join();
    }
    if (reader.joinable()) {
        // Only reachable when the last reference is dropped on the reader itself.
        reader.detach();
    }
    if (fd != Host::InvalidSocket) {
        Host::CloseSocket(fd);
    }
}

std::mutex& NetMutex() {
    static std::mutex mu;
    return mu;
}

// Takes no lock: the table of ports is shared, and P2pStun and P2pPunch hold NetMutex around their
// use of it. The key is the number really bound, which can differ from the one first wanted.
std::shared_ptr<UdpPort> p2p_port_find(std::uint16_t port) {
    const auto it = Ports().find(port);
    return it != Ports().end() ? it->second : nullptr;
}

std::shared_ptr<UdpPort> p2p_port_open(std::uint16_t want) {
    if (auto open = p2p_port_find(want)) {
        return open;
    }
    auto port = std::make_shared<UdpPort>();
    for (int i = 0; i < 16; ++i) {
        // Kept wider than 16 bits so that running past the top shows instead of wrapping to 0.
        // From 65530 the tries are 65530 to 65535, and the seventh, 65536, gives up.
        const unsigned number = static_cast<unsigned>(want) + static_cast<unsigned>(i);
        if (want == 0 || number > 65535) {
            Log("net: P2P port %u: no port above it to try", number);
            return nullptr;
        }
        Host::Error error = Host::Error::Ok;
        const Host::NativeSocket s = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, error);
        if (s == Host::InvalidSocket) {
            Log("net: P2P port %u: no UDP socket (%d)", number, static_cast<int>(error));
            return nullptr;
        }
        // Without address reuse a port another program holds really is busy.
        error = Host::PrepareBind(s, false, false);
        const sockaddr_in sa = Sockaddr(INADDR_ANY, htons(static_cast<std::uint16_t>(number)));
        if (error == Host::Error::Ok) {
            error = Host::Bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        }
        if (error == Host::Error::Ok) {
            port->fd = s;
            port->port = static_cast<std::uint16_t>(number);
            break;
        }
        Host::CloseSocket(s);
        // Only a busy or forbidden port is worth trying the next number for; other bind errors end
        // the search.
        if (error != Host::Error::Acces && error != Host::Error::AddrInUse) {
            Log("net: P2P port %u: bind failed (%d)", number, static_cast<int>(error));
            return nullptr;
        }
        Log("net: P2P port %u is in use by another program%s", number, i < 15 ? "; trying the next" : "");
    }
    // All 16 tries may have found busy ports. If only the wake handle is unusable, returning drops
    // the last reference and the destructor closes the bound socket.
    if (port->fd == Host::InvalidSocket || !port->wake.Valid()) {
        return nullptr;
    }
    if (port->port != want) {
        SetP2pPortBound(port->port);
    }
    Log("net: P2P port %u open", port->port);
    // Started only after the socket and number are final, because the reader uses `fd` without the
    // mutex. Its copy of the pointer keeps the port alive until p2p_port_close ends the thread.
    port->reader = std::thread(p2p_reader, port);
    Ports()[port->port] = port;
    return port;
}

void p2p_attach(UdpPort& port, const std::shared_ptr<SockQueue>& queue) {
    std::lock_guard lock{port.mu};
    // A second socket on the same virtual port takes the first one's place; p2p_detach allows for
    // that.
    port.by_vport[queue->vport] = queue;
}

void p2p_detach(const std::shared_ptr<UdpPort>& port, const std::shared_ptr<SockQueue>& queue) {
    if (!port) {
        return;
    }
    bool empty = false;
    {
        std::lock_guard lock{port->mu};
        const auto it = port->by_vport.find(queue->vport);
        // Erases the entry only if it is still this queue, so a socket that was replaced does not
        // cut off its successor.
        if (it != port->by_vport.end() && it->second == queue) {
            port->by_vport.erase(it);
        }
        empty = port->by_vport.empty();
    }
    // Closing waits until the port's mutex is released, since p2p_port_close takes it itself and
    // joins threads that need it.
    if (empty) {
        p2p_port_close(port);
    }
}

void p2p_port_close(const std::shared_ptr<UdpPort>& port) {
    {
        // The puncher looks at `stop` under the mutex before each round of sends.
        std::lock_guard lock{port->mu};
        port->stop.store(true);
    }
    port->wake.Signal();
    port->punch_cv.notify_all();
    // Either thread is joined unless it is the caller, as a self-join would fail. The port's mutex
    // must be free here, because both threads take it before they can finish.
    if (port->reader.joinable() && port->reader.get_id() != std::this_thread::get_id()) {
        port->reader.join();
    }
    if (port->puncher.joinable() && port->puncher.get_id() != std::this_thread::get_id()) {
        port->puncher.join();
    }
    const auto it = Ports().find(port->port);
    // The entry goes only if it still names this port, not another one opened later under the same
    // number.
    if (it != Ports().end() && it->second == port) {
        Ports().erase(it);
    }
}

// ---- Relay ----

bool relay_target(std::uint32_t addr, std::uint16_t port_nbo, std::uint8_t token[8], sockaddr_in* stun_sa) {
    RelayLink& relay = TheRelay();
    std::lock_guard lock{relay.mu};
    // Any port at the relay server stands for a peer behind it, except the server's own STUN port,
    // which is spoken to directly. The two outputs are optional; P2pPunch passes null for both and
    // uses only the answer.
    if (!relay.on || addr != relay.server || port_nbo == relay.stun_port) {
        return false;
    }
    if (token != nullptr) {
        std::memcpy(token, relay.token, 8);
    }
    if (stun_sa != nullptr) {
        *stun_sa = Sockaddr(relay.server, relay.stun_port);
    }
    return true;
}

// The counterpart for arrivals: frames come from the server's STUN port and no other, so the same
// mark from elsewhere is not unwrapped.
bool from_relay_server(std::uint32_t addr, std::uint16_t port_nbo) {
    RelayLink& relay = TheRelay();
    std::lock_guard lock{relay.mu};
    return relay.on && addr == relay.server && port_nbo == relay.stun_port;
}

// After this relay_target and from_relay_server answer false, so packets go out unwrapped until
// P2pStun takes a new offer.
void RelayReset() {
    RelayLink& relay = TheRelay();
    std::lock_guard lock{relay.mu};
    relay.on = false;
    relay.server = 0;
    relay.stun_port = 0;
    std::memset(relay.token, 0, sizeof(relay.token));
    relay.vport = 0;
}

Host::IoResult p2p_send_packet(const UdpPort& port, std::span<const std::uint8_t> packet, std::uint32_t addr,
                               std::uint16_t port_nbo, bool dontwait) {
    // The game's datagrams to its own endpoint reach its other virtual ports.
    if (!PeerMayBeAt(addr, ntohs(port_nbo), port.port, true, false)) {
        // A refused destination is reported as sent in full, so the game sees a lost datagram, as
        // UDP allows, and not a socket error.
        return Host::IoResult{static_cast<std::int64_t>(packet.size()), Host::Error::Ok};
    }
    std::uint8_t token[8];
    sockaddr_in server{};
    if (relay_target(addr, port_nbo, token, &server)) {
        const std::vector<std::uint8_t> frame = WrapRelayFrame(token, port_nbo, packet);
        Host::IoResult r = SendRaw(port.fd, frame.data(), frame.size(), dontwait, server);
        // The game must see its own packet's size: 100 bytes travel as a frame of 112, and 100 is
        // returned. Errors stay negative and pass unchanged.
        if (r.value >= 0) {
            r.value = std::max<std::int64_t>(0, r.value - 12);
        }
        return r;
    }
    return SendRaw(port.fd, packet.data(), packet.size(), dontwait, Sockaddr(addr, port_nbo));
}

// ---- Wake generation ----

void net_wake() {
    Wake& w = TheWake();
    {
        std::lock_guard lock{w.mu};
        ++w.word;
    }
    w.cv.notify_all();
}

std::uint32_t wake_gen() {
    Wake& w = TheWake();
    std::lock_guard lock{w.mu};
    return w.word;
}

// Read wake_gen first, then look at the queues, then wait with that value. An arrival between the
// look and the wait has changed the word, and the wait returns at once. The return does not tell
// news from timeout, so the caller looks again.
void wake_wait(std::uint32_t gen, std::chrono::steady_clock::time_point until) {
    Wake& w = TheWake();
    std::unique_lock lock{w.mu};
    w.cv.wait_until(lock, until, [&] { return w.word != gen; });
}

} // namespace Detail

using namespace Detail;

bool P2pStun(const std::string& host, std::uint16_t port, int timeout_ms, std::uint32_t* mapped_addr,
             std::uint16_t* mapped_port, Relay* relay) {
    // Name resolution can block for long, so it is done before any mutex is taken.
    const std::optional<std::uint32_t> server = Resolve(host);
    if (!server) {
        Log("stun: cannot resolve %s", host.c_str());
        return false;
    }
    const std::uint16_t server_port = htons(port);
    std::shared_ptr<UdpPort> udp;
    {
        // The query goes out through the game's own P2P port, opened here if need be, because the
        // mapped endpoint belongs to the socket that asked. NetMutex is released before the wait
        // for the answer.
        std::lock_guard lock{NetMutex()};
        udp = p2p_port_open(static_cast<std::uint16_t>(P2pPort()));
    }
    if (!udp) {
        return false;
    }
    std::uint8_t token[8] = {};
    if (relay != nullptr) {
        RelayLink& link = TheRelay();
        std::lock_guard lock{link.mu};
        // The token in hand goes back only to the server and port that issued it.
        if (link.on && link.server == *server && link.stun_port == server_port) {
            std::memcpy(token, link.token, 8);
        }
    }
    std::vector<std::uint8_t> request;
    {
        std::lock_guard lock{udp->mu};
        // One query at a time per port: the pending transaction and its result have a single set
        // of fields, so a second caller is turned away and does not wait.
        if (udp->stun_pending) {
            return false;
        }
        std::uint8_t txid[12];
        if (::getrandom(txid, sizeof(txid), 0) != static_cast<ssize_t>(sizeof(txid))) {
            Log("stun: no random transaction id (%d)", errno);
            return false;
        }
        request = BuildBindingRequest(txid, relay != nullptr ? token : nullptr);
        std::memcpy(udp->stun_txid, request.data() + 4, 16);
        udp->stun_server_addr = *server;
        udp->stun_server_port = server_port;
        // Servers asked are remembered, so that their late answers are dropped by the reader and
        // not taken for game data. The set stops growing at 64.
        if (udp->stun_servers.size() < 64) {
            udp->stun_servers.insert(SourceKey(*server, server_port));
        }
        udp->stun_pending = true;
        udp->stun_done = false;
        udp->stun_relay = Relay{};
    }
    // Sent once, with no repeat, after the state above is in place: the reader can match even an
    // immediate answer. A failed or full send simply ends in the timeout.
    SendRaw(udp->fd, request.data(), request.size(), true, Sockaddr(*server, server_port));

    std::unique_lock lock{udp->mu};
    // The predicate covers an answer that arrived before the wait began. A negative timeout counts
    // as 0.
    udp->stun_cv.wait_for(lock, std::chrono::milliseconds{std::max(timeout_ms, 0)}, [&] { return udp->stun_done; });
    // After a timeout this lets the next query start and keeps a late answer from being taken as
    // its result.
    udp->stun_pending = false;
    if (!udp->stun_done) {
        return false;
    }
    if (mapped_addr != nullptr) {
        *mapped_addr = udp->stun_addr;
    }
    if (mapped_port != nullptr) {
        *mapped_port = udp->stun_port;
    }
    if (relay != nullptr) {
        *relay = udp->stun_relay;
        // The relay mutex is taken inside the port's mutex here. The reader asks about the relay
        // before it locks the port; keep to that order, since the reverse nesting could deadlock.
        RelayLink& link = TheRelay();
        std::lock_guard relay_lock{link.mu};
        const bool was_on = link.on;
        const std::uint16_t was_vport = link.vport;
        // An answer without an offer turns the relay off, while a timeout has returned earlier and
        // leaves it as it was. Callers that pass no `relay` never change it.
        link.on = udp->stun_relay.present;
        if (link.on) {
            link.server = *server;
            link.stun_port = server_port;
            std::memcpy(link.token, udp->stun_relay.token, 8);
            link.vport = udp->stun_relay.vport;
        }
        if (link.on != was_on || (link.on && link.vport != was_vport)) {
            if (link.on) {
                Log("net: relay on: %s:%u is our port %u", host.c_str(), port, link.vport);
            } else {
                Log("net: relay off (%s:%u offers none)", host.c_str(), port);
            }
        }
    }
    return true;
}

namespace {

constexpr auto kPunchRoundGap = std::chrono::milliseconds{500};

constexpr int kNotHeard = -1;

// The index of the target the peer was heard from since the punch began, or kNotHeard.
int PunchHeard(const UdpPort& udp, const Punch& punch) {
    for (std::size_t i = 0; i < punch.targets.size(); ++i) {
        const sockaddr_in& to = punch.targets[i];
        // Called with the port's mutex held. Stamps older than the punch do not count, so earlier
        // traffic cannot end a new punch. Targets are tried in list order, so the public endpoint,
        // when present, wins over the LAN one.
        const auto it = udp.heard.find(SourceKey(to.sin_addr.s_addr, to.sin_port));
        if (it != udp.heard.end() && it->second >= punch.start) {
            return static_cast<int>(i);
        }
    }
    return kNotHeard;
}

int SendProbes(const UdpPort& udp, const std::vector<sockaddr_in>& targets) {
    int sent = 0;
    for (const sockaddr_in& to : targets) {
        if (Trace()) {
            Log("net: probe -> %s:%u", Dotted(to.sin_addr.s_addr).c_str(), ntohs(to.sin_port));
        }
        // Does not wait for buffer room: a lost probe is made up for by the next round, while
        // waiting would hold up the other punches.
        if (SendRaw(udp.fd, kProbe, sizeof(kProbe), true, to).value >= 0) {
            ++sent;
        }
    }
    return sent;
}

// Names the target the peer answered at, or every target probed when none answered.
void PunchDone(const Punch& punch, int heard) {
    std::string targets;
    for (std::size_t i = 0; i < punch.targets.size(); ++i) {
        if (heard == kNotHeard || static_cast<std::size_t>(heard) == i) {
            const sockaddr_in& to = punch.targets[i];
            targets += (targets.empty() ? "" : " and ") + Dotted(to.sin_addr.s_addr) + ":" +
                       std::to_string(ntohs(to.sin_port));
        }
    }
    Log("net: punch %s %s: %d probes, %s", punch.name.c_str(), targets.c_str(), punch.probes,
        heard != kNotHeard ? "peer heard" : "nothing heard");
}

// The port's one punch thread: each punch gets a round of probes every 500 ms from its start, until
// its peer is heard (then one more round, so that a peer which started punching after our last
// probes hears us too instead of punching on for its full 20 s) or its rounds run out. Sends and
// prints without the port's mutex.
void PunchMain(UdpPort* udp) {
    std::unique_lock lock{udp->mu};
    for (;;) {
        if (udp->stop.load()) {
            // The list is moved out so that the summaries can be printed without the mutex.
            // Punches cut short this way are reported as not heard.
            std::vector<Punch> left = std::move(udp->punches);
            udp->punches.clear();
            lock.unlock();
            for (const Punch& punch : left) {
                PunchDone(punch, kNotHeard);
            }
            return;
        }
        if (udp->punches.empty()) {
            // May wake for no reason; the loop goes back to test `stop` and the list again, so no
            // predicate is needed.
            udp->punch_cv.wait(lock);
            continue;
        }
        const auto now = SteadyClock::now();
        auto next = SteadyClock::time_point::max();
        // Targets are copied here under the mutex, because P2pPunch may replace a running punch's
        // targets while the sends go on unlocked.
        std::vector<std::vector<sockaddr_in>> sends;
        std::vector<std::pair<Punch, int>> done;
        for (auto it = udp->punches.begin(); it != udp->punches.end();) {
            Punch& punch = *it;
            if (punch.next_round > now) {
                next = std::min(next, punch.next_round);
                ++it;
                continue;
            }
            // A peer is not looked for before the first round, so at least one round always goes
            // out, even if the peer's probe arrived first.
            const int heard = punch.rounds > 0 ? PunchHeard(*udp, punch) : kNotHeard;
            // The limit is tested only when the next round falls due, so the last round also gets
            // its 500 ms to be answered.
            if (heard != kNotHeard || punch.rounds >= kPunchRounds) {
                if (heard != kNotHeard) {
                    sends.push_back(punch.targets);
                    punch.probes += static_cast<int>(punch.targets.size());
                }
                done.emplace_back(std::move(punch), heard);
                it = udp->punches.erase(it);
                continue;
            }
            sends.push_back(punch.targets);
            punch.probes += static_cast<int>(punch.targets.size());
            ++punch.rounds;
            // Counted from now and not from the planned time, so a delayed thread does not catch
            // up with a burst of rounds.
            punch.next_round = now + kPunchRoundGap;
            next = std::min(next, punch.next_round);
            ++it;
        }
        if (!sends.empty() || !done.empty()) {
            lock.unlock();
            for (const auto& targets : sends) {
                SendProbes(*udp, targets);
            }
            for (const auto& [punch, heard] : done) {
                PunchDone(punch, heard);
            }
            lock.lock();
            // While the mutex was free, punches may have been added or `stop` set, so `next` may
            // be stale and everything is looked at afresh.
            continue;
        }
        udp->punch_cv.wait_until(lock, next);
    }
}

} // namespace

void P2pPunch(const char* label, std::uint32_t addr, std::uint16_t port, std::uint32_t local_addr,
              std::uint16_t local_port) {
    std::shared_ptr<UdpPort> udp;
    {
        // Only looks the port up and does not open it: without an open P2P port there is nothing
        // to punch for.
        std::lock_guard lock{NetMutex()};
        udp = p2p_port_find(static_cast<std::uint16_t>(P2pPort()));
    }
    // Addresses come in network order, ports in host order. An endpoint behind the relay needs no
    // hole, since its traffic runs through the server.
    if (port == 0 || addr == 0 || !udp || relay_target(addr, htons(port), nullptr, nullptr)) {
        return;
    }
    Punch punch;
    punch.name = label != nullptr ? label : "peer";
    if (PeerMayBeAt(addr, port, udp->port, false, true)) {
        punch.targets.push_back(Sockaddr(addr, htons(port)));
    }
    // The LAN endpoint is added only when it differs from the public one, so that the same place
    // is not probed twice per round.
    if (local_addr != 0 && local_port != 0 && (local_addr != addr || local_port != port) &&
        PeerMayBeAt(local_addr, local_port, udp->port, false, false)) {
        punch.targets.push_back(Sockaddr(local_addr, htons(local_port)));
    }
    if (punch.targets.empty()) {
        return;
    }
    std::unique_lock lock{udp->mu};
    if (udp->stop.load()) {
        return;
    }
    // The public endpoint identifies the punch even when only the LAN target passed the rule, so a
    // repeated call finds the running one.
    punch.peer = SourceKey(addr, htons(port));
    for (Punch& running : udp->punches) {
        if (running.peer == punch.peer) {
            // Already punched: the newest name and LAN endpoint count, the rounds go on.
            running.name = std::move(punch.name);
            running.targets = std::move(punch.targets);
            return;
        }
    }
    if (udp->punches.size() >= kMaxPunches) {
        lock.unlock();
        Log("net: punch %s refused: %zu punches already run", punch.name.c_str(), kMaxPunches);
        return;
    }
    punch.start = SteadyClock::now();
    // Due at once, so the first round goes out as soon as the thread gets the mutex.
    punch.next_round = punch.start;
    udp->punches.push_back(std::move(punch));
    if (!udp->puncher.joinable()) {
        try {
            // The thread is started with the first punch and then serves all later ones. It gets a
            // bare pointer, since a reference of its own would keep the port from ever being
            // destroyed; the destructor joins it instead.
            udp->puncher = std::thread(PunchMain, udp.get());
        } catch (const std::system_error& e) {
            // The punch is taken back, as no thread would serve it; a later call can try to start
            // one again.
            udp->punches.pop_back();
            lock.unlock();
            Log("net: the punch thread did not start: %s", e.what());
            return;
        }
    }
    udp->punch_cv.notify_all();
}

std::string DetectLanAddress(const std::string& host) {
    if (host.empty()) {
        return "";
    }
    const std::optional<std::uint32_t> addr = Resolve(host);
    if (!addr) {
        return "";
    }
    Host::Error error = Host::Error::Ok;
    const Host::NativeSocket s = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, error);
    if (s == Host::InvalidSocket) {
        return "";
    }
    std::string result;
    const sockaddr_in to = Sockaddr(*addr, htons(3478));
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Connecting a UDP socket sends nothing. It makes the system choose a route to the host, and
    // getsockname then tells which local address that route uses. Any failure, or an address of 0,
    // gives an empty string.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
        result = Dotted(local.sin_addr.s_addr);
    }
    Host::CloseSocket(s);
    return result;
}

} // namespace KqEmh
