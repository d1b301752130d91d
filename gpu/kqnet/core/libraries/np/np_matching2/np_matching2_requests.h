// The game's matchmaking request records turned into the game server's request messages, one
// function per server-bound request (commands 101 to 116). Each reads the record and every list it
// points to where the game put them, through the checked guest copy, and never writes them.
//
// The entry points have validated the record already, so nothing is refused for its values; a list
// or attribute the game points to that cannot be read, or a request whose lists add up to more than
// one protocol packet can carry, yields nothing (logged once) instead of a fault or a message that
// could never be sent.
//
// Any thread, no lock, no state; only log lines leave the functions.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"
#include "pelonet/pelonet.pb.h"

namespace Libraries::Np::NpMatching2 {

/// The most attribute bytes a log line shows; longer data ends with " ...".
inline constexpr std::size_t kLoggedBinAttrBytes = 96;

/// Where the create-room request puts a binary attribute, by id, whatever list it came from.
enum class CreateRoomAttrRoute { External, Internal, SearchExternal, Dropped };
CreateRoomAttrRoute RouteCreateRoomBinAttr(OrbisNpMatching2AttributeId id);

/// The data text of an attribute's log line: the first 96 bytes as blank-separated lower-case hex
/// pairs, " ..." after them when `size` is larger; empty when `bytes` is empty.
std::string BinAttrDataText(std::span<const u8> bytes, u64 size);

/// Online id text: the 16 data bytes up to the first zero (`term` and `dummy` are not read).
std::string OnlineIdText(const OrbisNpOnlineId& id);

// The builders: `ctx_id` only names the context in log lines. Nothing when game memory the record
// points to cannot be read or the lists exceed one packet.
std::optional<pelonet::CreateRoomRequest> BuildCreateRoomRequest(OrbisNpMatching2ContextId ctx_id,
                                                                  OrbisNpMatching2RequestId req_id,
                                                                  const OrbisNpMatching2CreateJoinRoomRequest& request);
std::optional<pelonet::CreateRoomRequest> BuildCreateRoomRequestA(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2CreateJoinRoomRequestA& request);
std::optional<pelonet::JoinRoomRequest> BuildJoinRoomRequest(OrbisNpMatching2RequestId req_id,
                                                              const OrbisNpMatching2JoinRoomRequest& request);
std::optional<pelonet::JoinRoomRequest> BuildJoinRoomRequestA(OrbisNpMatching2RequestId req_id,
                                                               const OrbisNpMatching2JoinRoomRequestA& request);
pelonet::LeaveRoomRequest BuildLeaveRoomRequest(OrbisNpMatching2RequestId req_id,
                                                const OrbisNpMatching2LeaveRoomRequest& request);
std::optional<pelonet::SearchRoomRequest> BuildSearchRoomRequest(const OrbisNpMatching2SearchRoomRequest& request);
std::optional<pelonet::SetUserInfoRequest> BuildSetUserInfoRequest(const OrbisNpMatching2SetUserInfoRequest& request);
std::optional<pelonet::SetRoomDataInternalRequest> BuildSetRoomDataInternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomDataInternalRequest& request);
std::optional<pelonet::SetRoomDataExternalRequest> BuildSetRoomDataExternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomDataExternalRequest& request);
pelonet::KickoutRoomMemberRequest BuildKickoutRoomMemberRequest(OrbisNpMatching2RequestId req_id,
                                                                const OrbisNpMatching2KickoutRoomMemberRequest& request);
pelonet::GetWorldInfoListRequest BuildGetWorldInfoListRequest(const OrbisNpMatching2GetWorldInfoListRequest& request);
std::optional<pelonet::GetRoomDataExternalListRequest> BuildGetRoomDataExternalListRequest(
    const OrbisNpMatching2GetRoomDataExternalListRequest& request);
std::optional<pelonet::GetUserInfoListRequest> BuildGetUserInfoListRequest(
    const OrbisNpMatching2GetUserInfoListRequest& request);
pelonet::GetRoomMemberDataExternalListRequest BuildGetRoomMemberDataExternalListRequest(
    const OrbisNpMatching2GetRoomMemberDataExternalListRequest& request);
std::optional<pelonet::SendRoomMessageRequest> BuildSendRoomMessageRequest(
    const OrbisNpMatching2SendRoomMessageRequest& request);
std::optional<pelonet::SetRoomMemberDataInternalRequest> BuildSetRoomMemberDataInternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomMemberDataInternalRequest& request);

} // namespace Libraries::Np::NpMatching2
