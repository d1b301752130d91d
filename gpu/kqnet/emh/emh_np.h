// The NP libraries of the session back end: libSceNpSignaling's seven exports (bookkeeping only, no
// packets) with the adapters the guest calls them through, and the NP identity, auth, lookup, score
// and local Web API answers that `RegisterNp` binds with them. The room code's three signaling
// hooks are in emh_internal.h.
#pragma once

#include <cstddef>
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
std::int32_t sig_init_nothing_needed(std::uint64_t pool_size, std::int32_t priority, std::int32_t affinity,
                                     std::uint64_t stack);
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

namespace Libraries::Np {
struct OrbisNpOnlineId;
}

namespace KqEmh {

// The NP, lookup, score and Web API overrides: answered on the spot, without network traffic.
// Any guest thread. Id counters are atomic; the Web API request table has a mutex of its own.

inline constexpr std::int32_t kNpErrInval = static_cast<std::int32_t>(0x80550003);
inline constexpr std::int32_t kNpScoreErrOffline = static_cast<std::int32_t>(0x80550605);
inline constexpr std::int32_t kWebApiErrInval = static_cast<std::int32_t>(0x80552902);
inline constexpr std::int32_t kWebApiErrNoRequest = static_cast<std::int32_t>(0x80552906);
/// The most Web API requests kept; a further one drops the oldest.
inline constexpr std::size_t kWebApiRequestLimit = 1024;

/// A name with `stub` answers success without doing its job (docs/stubs.md lists them); one with
/// `nothing_held` releases what the back end never made.
std::int32_t np_stub_register_cb(void* callback, void* arg);
std::int32_t np_stub_ok();
std::int32_t np_nothing_held();
std::int32_t np_request_nothing_held(std::int32_t id);
std::int32_t np_stub_check_availability(std::int32_t req, void* a, void* b);
/// 2 while signed in, else 1.
std::int32_t np_get_state(std::int32_t user, std::int32_t* state);
std::int32_t np_online_id(std::int32_t user, Libraries::Np::OrbisNpOnlineId* out);
std::int32_t np_get_npid(std::int32_t user, Libraries::Np::OrbisNpId* out);
std::int32_t np_presence_status(std::int32_t user, std::int32_t* status);
/// NP and NP-auth requests share one counter.
std::int32_t np_create_request(std::int32_t param);
std::int32_t np_poll_async(std::int32_t req, std::int32_t* result);
/// The age and the three restriction bytes of the settings KQ_EMH_PARENTAL_AGE (default 25) and
/// KQ_EMH_PARENTAL_RESTRICTED (default none).
std::int32_t np_parental(std::int32_t req, const void* online_id, std::int8_t* age, std::uint8_t* info);
std::int32_t np_cmp_npid(const Libraries::Np::OrbisNpId* a, const Libraries::Np::OrbisNpId* b);
std::int32_t np_cmp_online(const Libraries::Np::OrbisNpOnlineId* a, const Libraries::Np::OrbisNpOnlineId* b);
/// The code of the setting KQ_EMH_AUTH_CODE (a fixed placeholder by default), never printed.
std::int32_t npauth_get_code(std::int32_t req, const void* param, char* code, std::int32_t* issuer);
std::int32_t lookup_title_ctx(const void* param);
std::int32_t lookup_async(std::int32_t title_ctx, const void* option);
std::int32_t lookup_npid(std::int32_t req, const Libraries::Np::OrbisNpOnlineId* online, Libraries::Np::OrbisNpId* out,
                         const void* option);
std::int32_t score_title_ctx(const void* a, const void* b);
std::int32_t score_create_request(std::int32_t title_ctx);
std::int32_t score_stub_set_pc_id(std::int32_t ctx, std::int32_t pc_id);
std::int32_t score_offline();
std::int32_t score_stub_comment_ok(std::int32_t req, const char* comment);
std::int32_t webapi_init(std::int32_t http_ctx, std::uint64_t pool);
std::int32_t webapi_create_ctx(std::int32_t lib_ctx, const void* online_id);
std::int32_t webapi_stub_create_filter(std::int32_t ctx, const void* filters, std::uint64_t count);
std::int32_t webapi_stub_reg_push(std::int32_t user_ctx, std::int32_t filter, void* callback, void* arg);
/// A request answered from one of three fixed bodies chosen by the path.
std::int32_t webapi_create_req(std::int32_t user_ctx, const char* group, const char* path, std::int32_t method,
                               const void* content, std::int64_t* req_id);
std::int32_t webapi_delete_req(std::int64_t req_id);
std::int32_t webapi_send(std::int64_t req_id, const void* data, std::uint64_t size);
std::int32_t webapi_status(std::int64_t req_id, std::int32_t* status);
/// The body's next bytes; 0 at its end.
std::int32_t webapi_read(std::int64_t req_id, void* buffer, std::uint64_t size);
std::int32_t webapi_hdr_len(std::int64_t req_id, const char* name, std::uint64_t* len);
std::int32_t webapi_hdr_val(std::int64_t req_id, const char* name, char* buffer, std::uint64_t size);
/// An NpId from a JSON object with "onlineId" (or "data"), a quoted text or a bare text.
std::int32_t webapi_parse_npid(const char* json, Libraries::Np::OrbisNpId* out);

/// Web API requests dropped at the table's limit so far.
std::uint64_t WebApiRequestsDropped();

} // namespace KqEmh
