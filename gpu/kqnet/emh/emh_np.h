// libSceNpSignaling of the session back end: the seven exports (bookkeeping only, no packets) and
// the adapters the guest calls them through. The room code's three hooks are in emh_internal.h.
#pragma once

#include <cstdint>
#include <span>

namespace Libraries::Np {
struct OrbisNpId;
}

namespace KqEmh {

/// The guest's signaling handler: context id, connection id, event (0 DEAD, 1 ESTABLISHED,
/// 0xC MUTUAL_ACTIVATED), error code (always 0), its argument. Called on "EMH:np" with no lock held.
using SignalingHandler = void (*)(std::uint32_t ctx_id, std::uint32_t conn_id, std::int32_t event,
                                  std::int32_t error, void* arg);

// The exports, on guest threads. Context and connection ids are never handed out twice in a
// process. Each takes the signaling mutex, which nests outside the peers table's and the
// dispatcher's; none holds it while the session service is asked.
std::int32_t sig_init(std::uint64_t pool_size, std::int32_t priority, std::int32_t affinity, std::uint64_t stack);
/// Forgets every context and connection; the id counters keep counting.
std::int32_t sig_term();
/// 0x80550003 for a null `ctx_id`.
std::int32_t sig_create_ctx(const Libraries::Np::OrbisNpId* own, SignalingHandler handler, void* arg,
                            std::uint32_t* ctx_id);
/// Erases the context and all its connections; their queued events are dropped at delivery.
std::int32_t sig_delete_ctx(std::uint32_t ctx_id);
/// The live connection of the context to that peer, or a new one. It becomes active (events after
/// 200 and 400 ms) once the peer is known: in the peers table, resolved by the session service
/// (asked without the signaling mutex held), or reported later by the room. 0x80550003 for a null
/// `conn_id`.
std::int32_t sig_activate(std::uint32_t ctx_id, const Libraries::Np::OrbisNpId* peer, std::uint32_t* conn_id);
/// Closes the connection without an event; events already queued still arrive.
std::int32_t sig_deactivate(std::uint32_t ctx_id, std::uint32_t conn_id);
/// 0 inactive, 1 pending, 2 active, with the peer's address and port in network order; null
/// outputs are skipped.
std::int32_t sig_status(std::uint32_t ctx_id, std::uint32_t conn_id, std::int32_t* status, std::uint32_t* addr,
                        std::uint16_t* port);

/// A guest export's name and the adapter that keeps exceptions out of guest code.
struct SignalingExport {
    const char* name;
    const void* entry;
};
/// The seven signaling exports, for the NP registration.
std::span<const SignalingExport> SignalingExports();

} // namespace KqEmh
