// libSceNpSignaling in the session back end: bookkeeping only. A connection ties a guest
// signaling context and a peer's online id to a member of the peers table; the guest hears of it
// through its handler on "EMH:np" after fixed delays. No signaling packet is ever sent.
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/libraries/np/np_types.h"
#include "emh/emh_internal.h"
#include "emh/emh_np.h"
#include "kqnet_glue_notify.h"
#include "shim/core/guest_entry.h"
#include "shim/common/printable_text.h"

namespace KqEmh {

namespace {

constexpr std::int32_t kEventDead = 0x0;
constexpr std::int32_t kEventEstablished = 0x1;
constexpr std::int32_t kEventMutualActivated = 0xC;
// Both announcement delays count from the moment of the announcement, so a peer announced at t=0
// gives established at 200 ms and mutual activation at 400 ms, in that order.
constexpr std::int64_t kEstablishedDelayMs = 200;
constexpr std::int64_t kMutualDelayMs = 400;
constexpr std::int64_t kDeadDelayMs = 100;
constexpr int kStatusInactive = 0;
constexpr int kStatusPending = 1;
constexpr int kStatusActive = 2;

struct SigCtx {
    SignalingHandler cb = nullptr;
    void* arg = nullptr;
};

// One guest connection handle. An entry marked dead stays in the map, but activation, status and
// peer lookups pass over it as if it were gone.
struct Conn {
    std::uint32_t ctx = 0;
    std::string online_id;
    // Id in the peers table; 0 means the peer is not known yet, which holds back the announcement.
    std::uint16_t member_id = 0;
    // Set once by announce_locked, so repeated activations or peer reports do not send the events
    // again.
    bool announced = false;
    bool dead = false;
};

// Guards both maps and both id counters. It is not recursive, so it must not be held while a guest
// handler runs: the handler may call back into these exports.
std::mutex g_sig_mu;
std::map<std::uint32_t, SigCtx> g_sig_ctx;
std::map<std::uint32_t, Conn> g_conn;
// Ids start at 1 and keep counting across sig_term, so a late event for an old context does not
// reach a newer one.
std::uint32_t g_next_sig_ctx = 1;
std::uint32_t g_next_conn = 1;

// Looks the context up when the event is due, not when it was scheduled. An event whose context
// has been deleted meanwhile, or has no handler, is dropped silently.
void sig_fire(std::uint32_t ctx_id, std::uint32_t conn_id, std::int32_t event, std::int32_t error) {
    SigCtx ctx;
    {
        std::scoped_lock lock{g_sig_mu};
        const auto it = g_sig_ctx.find(ctx_id);
        if (it == g_sig_ctx.end() || it->second.cb == nullptr) {
            return;
        }
        // Copied so that the call below works without the lock and without a reference into the
        // map.
        ctx = it->second;
    }
    if (Trace()) {
        Log("np: NpSignaling event 0x%x conn %u", static_cast<unsigned>(event), conn_id);
    }
    ctx.cb(ctx_id, conn_id, event, error, ctx.arg);
}

void Fire(std::int64_t delay_ms, std::uint32_t ctx_id, std::uint32_t conn_id, std::int32_t event) {
    DispatchAfter(delay_ms, Prio::Signaling, [ctx_id, conn_id, event] { sig_fire(ctx_id, conn_id, event, 0); });
}

// The caller holds g_sig_mu. Does nothing while the member id is 0, so callers may invoke it
// freely; the first call with a known member marks the peer active and schedules the two events.
void announce_locked(std::uint32_t conn_id, Conn& c) {
    if (c.announced || c.member_id == 0) {
        return;
    }
    c.announced = true;
    PeersSetConn(c.member_id, conn_id, kStatusActive);
    Fire(kEstablishedDelayMs, c.ctx, conn_id, kEventEstablished);
    Fire(kMutualDelayMs, c.ctx, conn_id, kEventMutualActivated);
}

std::uint16_t KnownMember(const std::string& online_id) {
    Peer peer;
    return PeersFindOnline(online_id, &peer) ? peer.member_id : 0;
}

} // namespace

std::int32_t sig_init_nothing_needed(std::uint64_t, std::int32_t, std::int32_t, std::uint64_t) {
    return 0;
}

// Drops contexts and connections without sending dead events; events already scheduled then find
// no context and end in sig_fire.
std::int32_t sig_term() {
    std::scoped_lock lock{g_sig_mu};
    g_sig_ctx.clear();
    g_conn.clear();
    return 0;
}

// The NpId is ignored. A null handler is accepted; such a context simply receives no events.
std::int32_t sig_create_ctx(const Libraries::Np::OrbisNpId*, SignalingHandler handler, void* arg,
                            std::uint32_t* ctx_id) {
    if (ctx_id == nullptr) {
        return Libraries::Np::kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_sig_mu};
    const std::uint32_t id = g_next_sig_ctx++;
    g_sig_ctx[id] = SigCtx{handler, arg};
    *ctx_id = id;
    return 0;
}

// Removes the context's connections under the same lock, so no other call sees a connection whose
// context is gone. An unknown id still returns 0.
std::int32_t sig_delete_ctx(std::uint32_t ctx_id) {
    std::scoped_lock lock{g_sig_mu};
    g_sig_ctx.erase(ctx_id);
    std::erase_if(g_conn, [ctx_id](const auto& entry) { return entry.second.ctx == ctx_id; });
    return 0;
}

// Returns one live connection per context and online id. A peer already in the table is announced
// at once; otherwise the service is asked with the lock released. An unresolved peer still gets 0
// and a valid id, and stays pending until SignalingPeerKnown supplies its member id.
std::int32_t sig_activate(std::uint32_t ctx_id, const Libraries::Np::OrbisNpId* peer, std::uint32_t* conn_id) {
    if (conn_id == nullptr) {
        return Libraries::Np::kNpErrorInvalidArgument;
    }
    const std::string online_id = NpIdText(peer);
    std::uint32_t id = 0;
    {
        std::scoped_lock lock{g_sig_mu};
        for (auto& [existing, c] : g_conn) {
            // Dead entries are skipped, so activating again after a deactivation yields a new
            // connection id.
            if (c.ctx == ctx_id && c.online_id == online_id && !c.dead) {
                *conn_id = existing;
                // A repeated activation checks only the peers table; it does not ask the service a
                // second time.
                if (c.member_id == 0) {
                    c.member_id = KnownMember(online_id);
                }
                announce_locked(existing, c);
                return 0;
            }
        }
        id = g_next_conn++;
        Conn c{ctx_id, online_id, KnownMember(online_id), false, false};
        *conn_id = id;
        if (c.member_id != 0) {
            Log("sceNpSignalingActivateConnection %s -> conn %u", Common::PrintableText(online_id).c_str(), id);
            announce_locked(id, g_conn[id] = std::move(c));
            return 0;
        }
        // Stored pending before the service is asked: an activation of the same peer meanwhile
        // finds it, and no other signaling call waits for the answer.
        g_conn[id] = std::move(c);
    }
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    std::string error;
    const bool resolved = ServerSignalingResolve(online_id, &addr, &port, error);
    char suffix[64];
    if (resolved) {
        // The bytes are printed in memory order, so the address is held in network order.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
        std::snprintf(suffix, sizeof(suffix), " (resolved %u.%u.%u.%u:%u)", b[0], b[1], b[2], b[3], port);
    }
    std::scoped_lock lock{g_sig_mu};
    // Searched again because the context may have been deleted, or everything cleared, while the
    // lock was released.
    const auto it = g_conn.find(id);
    if (it != g_conn.end()) {
        Conn& c = it->second;
        // The room may have reported the peer meanwhile; that member id stands.
        if (resolved && c.member_id == 0 && !c.dead) {
            c.member_id = PeersProvisional(online_id, addr, port).member_id;
        }
    }
    Log("sceNpSignalingActivateConnection %s -> conn %u%s", Common::PrintableText(online_id).c_str(), id,
        resolved ? suffix : (" (not known and not resolved: " + Common::PrintableText(error) + ")").c_str());
    if (it != g_conn.end() && !it->second.dead) {
        announce_locked(id, it->second);
    }
    return 0;
}

// Acts only when the connection belongs to the given context; otherwise nothing changes and the
// result is still 0. No dead event is scheduled here.
std::int32_t sig_deactivate(std::uint32_t ctx_id, std::uint32_t conn_id) {
    std::scoped_lock lock{g_sig_mu};
    const auto it = g_conn.find(conn_id);
    if (it != g_conn.end() && it->second.ctx == ctx_id) {
        it->second.dead = true;
        if (it->second.member_id != 0) {
            PeersSetConn(it->second.member_id, conn_id, kStatusInactive);
        }
    }
    return 0;
}

// An unknown, dead or foreign connection reports inactive with zero address and port, not an
// error. A live one is pending until it is announced and its peer has an address. Each output
// pointer may be null.
std::int32_t sig_status(std::uint32_t ctx_id, std::uint32_t conn_id, std::int32_t* status, std::uint32_t* addr,
                        std::uint16_t* port) {
    std::int32_t s = kStatusInactive;
    std::uint32_t a = 0;
    std::uint16_t p = 0;
    {
        std::scoped_lock lock{g_sig_mu};
        const auto it = g_conn.find(conn_id);
        if (it != g_conn.end() && it->second.ctx == ctx_id && !it->second.dead) {
            s = kStatusPending;
            Peer peer;
            if (it->second.member_id != 0 && PeersGet(it->second.member_id, &peer) && peer.addr != 0) {
                s = it->second.announced ? kStatusActive : kStatusPending;
                a = peer.addr;
                // Swaps the two bytes for the guest: port 3600 (0x0E10) becomes 0x100E.
                p = static_cast<std::uint16_t>((peer.port >> 8) | (peer.port << 8));
            }
        }
    }
    if (status != nullptr) {
        *status = s;
    }
    if (addr != nullptr) {
        *addr = a;
    }
    if (port != nullptr) {
        *port = p;
    }
    return 0;
}

// Completes connections that were waiting for this peer, in every context. It also replaces a
// provisional member id with the reported one; a connection already announced sends no second pair
// of events.
void SignalingPeerKnown(std::uint16_t member_id) {
    Peer peer;
    if (!PeersGet(member_id, &peer)) {
        return;
    }
    std::scoped_lock lock{g_sig_mu};
    for (auto& [id, c] : g_conn) {
        if (!c.dead && c.online_id == peer.online_id) {
            c.member_id = member_id;
            announce_locked(id, c);
        }
    }
}

// Marks the peer's live connections dead and schedules one dead event for each. Those the guest
// deactivated earlier are already dead and get none.
void SignalingPeerDead(const std::string& online_id) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> closed;
    {
        std::scoped_lock lock{g_sig_mu};
        for (auto& [id, c] : g_conn) {
            if (!c.dead && c.online_id == online_id) {
                c.dead = true;
                closed.emplace_back(c.ctx, id);
            }
        }
    }
    for (const auto& [ctx_id, conn_id] : closed) {
        Fire(kDeadDelayMs, ctx_id, conn_id, kEventDead);
    }
}

std::span<const SignalingExport> SignalingExports() {
    using Core::Loader::GuestEntry;
    // Static, because the returned span only points at the array.
    static const SignalingExport exports[] = {
        {"sceNpSignalingInitialize", reinterpret_cast<const void*>(&GuestEntry<sig_init_nothing_needed>::Call)},
        {"sceNpSignalingTerminate", reinterpret_cast<const void*>(&GuestEntry<sig_term>::Call)},
        {"sceNpSignalingCreateContext", reinterpret_cast<const void*>(&GuestEntry<sig_create_ctx>::Call)},
        {"sceNpSignalingDeleteContext", reinterpret_cast<const void*>(&GuestEntry<sig_delete_ctx>::Call)},
        {"sceNpSignalingActivateConnection", reinterpret_cast<const void*>(&GuestEntry<sig_activate>::Call)},
        {"sceNpSignalingDeactivateConnection", reinterpret_cast<const void*>(&GuestEntry<sig_deactivate>::Call)},
        {"sceNpSignalingGetConnectionStatus", reinterpret_cast<const void*>(&GuestEntry<sig_status>::Call)},
    };
    return exports;
}

// Contexts and their handlers stay registered and no events are sent. Old connection ids read as
// inactive, and the next activation makes new ones.
void SignalingReset() {
    std::scoped_lock lock{g_sig_mu};
    for (auto& [id, c] : g_conn) {
        c.dead = true;
    }
}

} // namespace KqEmh
