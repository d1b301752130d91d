// The session's peers with the addresses they are reached at, hole punching when a peer's address
// becomes known or changes, and this PC's own endpoint (LAN address, P2P port and the mapped
// address a STUN server reports).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/net/p2p_peer_rule.h"
#include "emh/emh_internal.h"

namespace KqEmh {

namespace {

// Provisional peers take the member ids 0xFF00 to 0xFFFF, 256 in all. They sort last in the peer
// map, so a search for them can start at this key.
constexpr std::uint16_t kFirstProvisional = 0xFF00;
// An unforced MappedRefresh does nothing while the last attempt is younger than this.
constexpr std::int64_t kRefreshMs = 120000;

// Never destroyed: dispatcher and poller jobs may still read the table while the process exits.
struct PeersState {
    // Guards both maps, which are changed together so that an erased peer's addresses stop being
    // recognised as well.
    std::mutex mu;
    std::map<std::uint16_t, Peer> peers;
    // Every address a peer may send from: where it is reached, its LAN address and the advertised
    // and mapped addresses of its member object. Guarded by `mu`.
    std::map<std::uint16_t, std::vector<std::uint32_t>> known;
};
PeersState& g_state = *new PeersState;
std::mutex& g_pmu = g_state.mu;
std::map<std::uint16_t, Peer>& g_peers = g_state.peers;
std::map<std::uint16_t, std::vector<std::uint32_t>>& g_known = g_state.known;

// What the last STUN answer reported. `addr` stays empty until there is one, while `at_ms` and
// `asked` record the last attempt, whether or not it was answered.
struct Mapped {
    std::mutex mu;
    std::string addr;
    int port = 0;
    std::int64_t at_ms = 0;
    bool asked = false;
};
Mapped& g_mapped = *new Mapped;
std::atomic<int> g_stun_rtt_us{0};

// Dotted IPv4 text to its octets in memory order; 0 for anything else.
std::uint32_t AddrOf(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// A port member; a value outside 0 to 65535 is unknown rather than cut.
std::uint16_t PortOf(const Json& o, const char* key) {
    const std::int64_t v = IntOf(o, key, 0);
    return (v >= 0 && v <= 65535) ? static_cast<std::uint16_t>(v) : 0;
}

// The caller holds g_pmu. The list is rebuilt from scratch, so addresses the peer no longer has
// are forgotten. Duplicates may be stored, which is harmless because the list is only searched for
// a match.
void RememberLocked(const Peer& p, std::initializer_list<std::uint32_t> extra) {
    std::vector<std::uint32_t>& known = g_known[p.member_id];
    known.clear();
    for (const std::uint32_t a : {p.addr, p.local_addr}) {
        if (a != 0) {
            known.push_back(a);
        }
    }
    for (const std::uint32_t a : extra) {
        if (a != 0) {
            known.push_back(a);
        }
    }
}

// Called after g_pmu is released, with copies of the entry from before and after the change. It
// skips this PC's own entry and peers without a full address, and punches only when one of the
// four endpoint values differs, so repeated member lists cause no repeated punching.
void PunchIfNew(const Peer& before, const Peer& after) {
    if (after.online_id == OnlineId() || after.addr == 0 || after.port == 0) {
        return;
    }
    if (after.addr == before.addr && after.port == before.port && after.local_addr == before.local_addr &&
        after.local_port == before.local_port) {
        return;
    }
    P2pPunch(after.online_id.c_str(), after.addr, after.port, after.local_addr, after.local_port);
}

void Upsert(const Peer& p, std::initializer_list<std::uint32_t> extra) {
    Peer before;
    {
        std::lock_guard lock{g_pmu};
        Peer& entry = g_peers[p.member_id];
        before = entry;
        // Zero means that the caller has no value, so the stored one survives: an update with
        // conn_id 0 over an entry holding 7 keeps 7. Member lists rely on this, as they carry
        // neither value. To store a zero, use PeersSetConn.
        const std::uint32_t conn = p.conn_id != 0 ? p.conn_id : entry.conn_id;
        const int sig = p.sig_status != 0 ? p.sig_status : entry.sig_status;
        entry = p;
        entry.conn_id = conn;
        entry.sig_status = sig;
        RememberLocked(entry, extra);
    }
    PunchIfNew(before, p);
}

} // namespace

void PeersClear() {
    std::lock_guard lock{g_pmu};
    g_peers.clear();
    g_known.clear();
}

void PeersUpsert(const Peer& p) {
    // With no extra addresses, the known list shrinks to the peer's own two; advertised or mapped
    // ones remembered from an earlier member list are dropped.
    Upsert(p, {});
}

bool PeersGet(std::uint16_t member_id, Peer* out) {
    std::lock_guard lock{g_pmu};
    const auto it = g_peers.find(member_id);
    if (it == g_peers.end()) {
        return false;
    }
    if (out != nullptr) {
        *out = it->second;
    }
    return true;
}

// The scan runs in member id order, so the lowest id wins when an online id appears twice. A peer
// with an ordinary id is therefore found before its provisional entry.
bool PeersFindOnline(const std::string& id, Peer* out) {
    std::lock_guard lock{g_pmu};
    for (const auto& [member, peer] : g_peers) {
        if (peer.online_id == id) {
            if (out != nullptr) {
                *out = peer;
            }
            return true;
        }
    }
    return false;
}

void PeersSetConn(std::uint16_t member_id, std::uint32_t conn_id, int sig_status) {
    std::lock_guard lock{g_pmu};
    const auto it = g_peers.find(member_id);
    // An unknown member is ignored rather than created, so a late status change cannot bring back
    // an erased peer.
    if (it != g_peers.end()) {
        it->second.conn_id = conn_id;
        it->second.sig_status = sig_status;
    }
}

void PeersErase(std::uint16_t member_id) {
    std::lock_guard lock{g_pmu};
    g_peers.erase(member_id);
    g_known.erase(member_id);
}

// Returns copies, so callers can walk the list without holding the lock.
std::vector<Peer> PeersAll() {
    std::lock_guard lock{g_pmu};
    std::vector<Peer> all;
    all.reserve(g_peers.size());
    for (const auto& [member, peer] : g_peers) {
        all.push_back(peer);
    }
    return all;
}

bool PeersKnowsAddress(std::uint32_t addr) {
    // Zero is the mark for an unknown address and must never match a peer.
    if (addr == 0) {
        return false;
    }
    std::lock_guard lock{g_pmu};
    for (const auto& [member, addrs] : g_known) {
        if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end()) {
            return true;
        }
    }
    return false;
}

// Adds or updates the listed members and returns how many were stored. Peers missing from the list
// are not removed, and entries without a member id do not count towards `limit`.
int PeersFromMembers(const Json& members, std::size_t limit) {
    if (!members.is_array()) {
        return 0;
    }
    int count = 0;
    for (const Json& m : members) {
        if (static_cast<std::size_t>(count) >= limit) {
            break;
        }
        const auto member_id = static_cast<std::uint16_t>(IntOf(m, "MemberId", 0));
        if (member_id == 0) {
            continue;
        }
        Peer p;
        p.member_id = member_id;
        p.online_id = StrOf(m, "OnlineId", "").substr(0, kOnlineIdChars);
        const std::uint32_t advertised = AddrOf(StrOf(m, "Addr", ""));
        const std::uint16_t advertised_port = PortOf(m, "Port");
        p.local_addr = AddrOf(StrOf(m, "LocalAddr", ""));
        p.local_port = PortOf(m, "LocalPort");
        const std::uint32_t mapped = AddrOf(StrOf(m, "MappedAddr", ""));
        const std::int64_t mapped_port = IntOf(m, "MappedPort", 0);
        // The mapped address is preferred only when it tells something new. If it equals the
        // advertised address, the advertised port is kept; if it equals the LAN address, the
        // advertised endpoint is used, or the LAN one when nothing was advertised.
        if (mapped_port >= 1 && mapped_port <= 65535 && mapped != 0 && mapped != p.local_addr && mapped != advertised) {
            p.addr = mapped;
            p.port = static_cast<std::uint16_t>(mapped_port);
        } else if (advertised == 0) {
            p.addr = p.local_addr;
            p.port = p.local_port;
        } else {
            p.addr = advertised;
            p.port = advertised_port;
        }
        // Both addresses are remembered, whichever was chosen above, so PeersKnowsAddress also
        // accepts the one not used for sending.
        Upsert(p, {advertised, mapped});
        ++count;
    }
    return count;
}

// Gives a peer known only by online id and endpoint a table entry. A second call with the same id
// updates that entry and keeps its member id. When all ids are taken the result is a default Peer
// and nothing is stored.
Peer PeersProvisional(const std::string& id, std::uint32_t addr, std::uint16_t port) {
    Peer before;
    Peer result;
    {
        std::lock_guard lock{g_pmu};
        bool found = false;
        for (auto it = g_peers.lower_bound(kFirstProvisional); it != g_peers.end(); ++it) {
            if (it->second.online_id == id) {
                before = it->second;
                it->second.addr = addr;
                it->second.port = port;
                result = it->second;
                found = true;
                break;
            }
        }
        if (!found) {
            // Wider than a member id on purpose: the counter must reach 0x10000 to show that the
            // range is full, where 16 bits would wrap to 0.
            std::uint32_t member = kFirstProvisional;
            while (member <= 0xFFFF && g_peers.count(static_cast<std::uint16_t>(member)) != 0) {
                ++member;
            }
            if (member > 0xFFFF) {
                Log("peers: all %u provisional ids are in use; %s gets none", 0x100u, id.c_str());
                return Peer{};
            }
            result.member_id = static_cast<std::uint16_t>(member);
            result.online_id = id;
            result.addr = addr;
            result.port = port;
            g_peers[result.member_id] = result;
        }
        RememberLocked(result, {});
    }
    PunchIfNew(before, result);
    return result;
}

std::string LocalAddrText() {
    // Worked out once, on the first call, and kept for the life of the process; later changes to
    // p2p_addr or np_base have no effect here. The configured address wins, then the detected one,
    // then loopback.
    static const std::string text = [] {
        if (!Cfg().p2p_addr.empty()) {
            return Cfg().p2p_addr;
        }
        std::string lan = DetectLanAddress(Detail::HostOf(Cfg().np_base));
        return lan.empty() ? std::string{"127.0.0.1"} : lan;
    }();
    return text;
}

int StunRttUs() {
    // Zero until a STUN query has been answered, and again after MappedReset.
    return g_stun_rtt_us.load();
}

namespace Detail {

std::string HostOf(const std::string& base) {
    std::string host = base;
    // The scheme has to go first, because its colon and slashes would otherwise end the host.
    // After that "host:8080/v1" becomes "host:8080" and then "host".
    if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) {
        host.erase(0, scheme + 3);
    }
    if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
        host.resize(slash);
    }
    if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    return host;
}

void MappedRefresh(bool force, const std::string& stun, const std::string& np_base) {
    // Held through the queries, so Mapped() waits for a refresh in progress, and a second unforced
    // caller then finds a fresh time stamp and returns.
    std::lock_guard lock{g_mapped.mu};
    const std::int64_t now = NowMs();
    if (!force && g_mapped.asked && now - g_mapped.at_ms < kRefreshMs) {
        return;
    }
    g_mapped.asked = true;
    // Stamped before the query, so a failed attempt also holds off unforced ones for kRefreshMs.
    g_mapped.at_ms = now;
    if (stun == "off") {
        return;
    }
    // Without a STUN setting, the session service's own host is asked.
    const std::string text = stun.empty() ? HostOf(np_base) : stun;
    std::string host = text;
    // The standard STUN port, used when the text names none.
    std::int64_t port = 3478;
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        // Only text that starts with a digit is parsed; an empty tail, a sign or a word gives port
        // 0.
        port = std::isdigit(static_cast<unsigned char>(digits.empty() ? 'x' : digits[0]))
                   ? std::strtoll(digits.c_str(), nullptr, 10)
                   : 0;
        if (port < 0 || port > 65535) {
            Log("stun: %s names no port (0 to 65535); no STUN query is made", text.c_str());
            return;
        }
    }
    if (host.empty()) {
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Taken anew for each attempt, so the stored round trip does not include earlier ones that
        // went unanswered.
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t addr = 0;
        std::uint16_t mapped_port = 0;
        // Every query asks for a relay: a server that offers one turns it on, one that stops turns it off.
        Relay offer;
        if (!P2pStun(host, static_cast<std::uint16_t>(port), 1000, &addr, &mapped_port, &offer)) {
            continue;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        g_stun_rtt_us.store(static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
        // The address is in network byte order, so its bytes in memory are already the octets from
        // left to right.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
        // Four octets of three digits, three dots and the terminator fill exactly 16 characters.
        char dotted[16];
        std::snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        if (g_mapped.addr != dotted || g_mapped.port != mapped_port) {
            Log("stun: %s:%u sees our P2P port %d as %s:%u", host.c_str(), static_cast<unsigned>(port), P2pPort(),
                dotted, mapped_port);
        }
        g_mapped.addr = dotted;
        g_mapped.port = mapped_port;
        Core::Net::P2P::SetMappedEndpoint(addr, static_cast<std::uint16_t>(mapped_port));
        return;
    }
    // After three failures an earlier answer stays in use; the message appears only when there is
    // none.
    if (g_mapped.addr.empty()) {
        Log("stun: no answer from %s:%u; the server gets the LAN address only", host.c_str(),
            static_cast<unsigned>(port));
    }
}

Json OurEndpoint() {
    // Unforced, so building a room request normally reuses the stored mapping, but it may wait for
    // a query once that is too old.
    MappedRefresh(false, Cfg().stun, Cfg().np_base);
    const auto [mapped_addr, mapped_port] = Mapped();
    return Json{{"OnlineId", OnlineId()},           {"LocalAddr", LocalAddrText()}, {"LocalPort", P2pPort()},
                {"PublicAddr", LocalAddrText()},    {"PublicPort", P2pPort()},      {"MappedAddr", mapped_addr},
                {"MappedPort", mapped_port}};
}

std::pair<std::string, int> Mapped() {
    // Address and port are copied under one lock, so they belong to the same answer.
    std::lock_guard lock{g_mapped.mu};
    return {g_mapped.addr, g_mapped.port};
}

void MappedReset() {
    std::lock_guard lock{g_mapped.mu};
    g_mapped.addr.clear();
    g_mapped.port = 0;
    Core::Net::P2P::SetMappedEndpoint(0, 0);
    g_mapped.at_ms = 0;
    // Lets the next unforced MappedRefresh query at once instead of waiting out kRefreshMs.
    g_mapped.asked = false;
    g_stun_rtt_us.store(0);
}

} // namespace Detail

} // namespace KqEmh
