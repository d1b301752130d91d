// libSceNpMatching2 in the session back end: one matchmaking context, the game's four callbacks,
// rooms created and joined at the session service, the service's room events, the room heartbeat
// and the two signaling queries. Every request is answered later on "EMH:np" through the game's
// callbacks, after fixed delays; the answers' records live in buffers the back end keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/libraries/np/np_matching2/np_types2.h"

namespace KqEmh {

using M2Opt = OrbisNpMatching2RequestOptParam;

// Event codes, causes and error codes the game sees.
inline constexpr std::uint16_t kEvGetWorldInfoList = 0x0002;
inline constexpr std::uint16_t kEvSetRoomDataExternal = 0x0004;
inline constexpr std::uint16_t kEvCreateJoinRoom = 0x0101;
inline constexpr std::uint16_t kEvJoinRoom = 0x0102;
inline constexpr std::uint16_t kEvLeaveRoom = 0x0103;
inline constexpr std::uint16_t kEvKickoutRoomMember = 0x0104;
inline constexpr std::uint16_t kEvGrantRoomOwner = 0x0105;
inline constexpr std::uint16_t kEvSearchRoom = 0x0106;
inline constexpr std::uint16_t kEvSetRoomDataInternal = 0x0109;
inline constexpr std::uint16_t kEvSetRoomMemberDataInternal = 0x010B;
inline constexpr std::uint16_t kEvSignalingGetPingInfo = 0x0E01;
inline constexpr std::uint16_t kEvMemberJoined = 0x1101;
inline constexpr std::uint16_t kEvMemberLeft = 0x1102;
inline constexpr std::uint16_t kEvKickedOut = 0x1103;
inline constexpr std::uint16_t kEvRoomDestroyed = 0x1104;
inline constexpr std::uint16_t kEvSignalingDead = 0x5101;
inline constexpr std::uint16_t kEvSignalingEstablished = 0x5102;
inline constexpr std::uint16_t kEvContextStarted = 0x6F02;
inline constexpr std::uint8_t kCauseLeave = 1;
inline constexpr std::uint8_t kCauseKickout = 2;
inline constexpr std::uint8_t kCauseServerOperation = 4;
inline constexpr std::uint8_t kCauseMemberDisappeared = 5;
inline constexpr std::int32_t kErrInvalidArg = static_cast<std::int32_t>(0x80550C03);
inline constexpr std::int32_t kErrContext = static_cast<std::int32_t>(0x80550C06);
inline constexpr std::int32_t kErrConnection = static_cast<std::int32_t>(0x80550C0B);
inline constexpr std::int32_t kErrServerNotAvailable = static_cast<std::int32_t>(0x80550C28);
inline constexpr std::int32_t kErrTerminatedByPeer = static_cast<std::int32_t>(0x80550E10);
inline constexpr std::int32_t kErrTerminatedByMyself = static_cast<std::int32_t>(0x80550E18);
/// The owner's `flagAttr` in a member record.
inline constexpr std::uint32_t kOwnerFlag = 0x80000000u;

// The overrides, on guest threads. `ctx` is compared with the one context id (1 once created);
// a request override returns 0 with the request id written and answers on "EMH:np". Each takes
// the matchmaking mutex for its whole run, except `m2_get_server_id`, `m2_stub_request` and
// `m2_signaling_get_connection_status`; none makes a service call while holding it.
std::int32_t m2_initialize(const void* param);
std::int32_t m2_terminate();
std::int32_t m2_create_context(const void* param, std::uint16_t* ctx_id);
std::int32_t m2_register_context_cb(void* callback, void* arg);
/// Registers with the service (a job), starts the event channel and, once per process, the
/// heartbeat; the context callback hears 0x6F02 after 200 ms whatever the service answered.
std::int32_t m2_context_start(std::uint16_t ctx, std::uint64_t timeout);
std::int32_t m2_context_stop(std::uint16_t ctx);
std::int32_t m2_destroy_context(std::uint16_t ctx);
std::int32_t m2_get_server_id(std::uint16_t ctx, std::uint16_t* server_id);
std::int32_t m2_set_default_opt(std::uint16_t ctx, const M2Opt* opt);
std::int32_t m2_register_room_event_cb(std::uint16_t ctx, void* callback, void* arg);
std::int32_t m2_register_signaling_cb(std::uint16_t ctx, void* callback, void* arg);
std::int32_t m2_register_lobby_event_cb(std::uint16_t ctx, void* callback, void* arg);
std::int32_t m2_get_world_info_list(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
/// Takes a request id and never answers.
std::int32_t m2_stub_request(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
/// Creates a room at the service from a job, first leaving a room the player is in.
std::int32_t m2_create_join_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
std::int32_t m2_join_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
/// Ends the room session at once; the service hears of it from a job.
std::int32_t m2_leave_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
/// Asks the service to kick; a refusal is answered with 0x80550C0B and the member stays. Outside
/// a room session the member is removed locally.
std::int32_t m2_kickout(std::uint16_t ctx, const OrbisNpMatching2KickoutRoomMemberRequest* request, const M2Opt* opt,
                        std::uint32_t* req_id);
std::int32_t m2_search_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
/// Stubs: the success event for the request, with nothing done at the service.
std::int32_t m2_stub_grant_room_owner(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id);
std::int32_t m2_stub_set_room_data_internal(std::uint16_t ctx, const void* request, const M2Opt* opt,
                                            std::uint32_t* req_id);
std::int32_t m2_stub_set_room_data_external(std::uint16_t ctx, const void* request, const M2Opt* opt,
                                            std::uint32_t* req_id);
std::int32_t m2_stub_set_room_member_data_internal(std::uint16_t ctx, const void* request, const M2Opt* opt,
                                                   std::uint32_t* req_id);
/// From the peers table only: status 2 with the peer's address and port (network order) when it
/// has an address, else 0.
std::int32_t m2_signaling_get_connection_status(std::uint16_t ctx, std::uint64_t room, std::uint16_t member,
                                                std::int32_t* status, std::uint32_t* addr, std::uint16_t* port);
std::int32_t m2_signaling_get_ping_info(std::uint16_t ctx, const void* request, const M2Opt* opt,
                                       std::uint32_t* req_id);

/// One event of the service (any JSON value). Runs on the poller thread, or on "EMH:np" for a
/// deferred copy and the local kick; takes the matchmaking mutex (never held by the caller) and
/// queues the game's callbacks, never calling the game itself.
void on_server_event(const nlohmann::json& ev);
/// Lenient Base64: characters outside the standard alphabet are skipped, leftover bits dropped.
std::vector<std::uint8_t> b64_decode(const std::string& in);

namespace Detail {

/// Forgets the room, the callbacks, the default options and the response buffers, and stops the
/// event channel; the context id and the request counter keep their values (tests).
void Matching2Reset();
/// Whether `address` lies in a response buffer still kept for the game (tests).
bool Matching2Holds(const void* address);

} // namespace Detail

} // namespace KqEmh
