// Builders of the payloads of the list queries: world list, room search, external room and member
// lists and user info, each in a plain form (users as NpIds) and an A form (account id, platform
// and online id). They read one reply message and fill one `CallbackPayload`; none reads or writes
// the room cache. Each returns the response record, also stored in `request_data`, which points
// only into that payload.
//
// Threads: the protocol client's reader thread, on a payload no other thread sees yet; no lock is
// taken.
#pragma once

#include "core/libraries/np/np_matching2/np_types2.h"

namespace pelonet {
class GetRoomDataExternalListReply;
class GetRoomMemberDataExternalListReply;
class GetUserInfoListReply;
class GetWorldInfoListReply;
class SearchRoomReply;
} // namespace pelonet

namespace Libraries::Np::NpMatching2 {

struct CallbackPayload;
struct ContextObject;

OrbisNpMatching2GetWorldInfoListResponse* BuildGetWorldInfoListPayload(const ContextObject& ctx,
                                                                       CallbackPayload& payload,
                                                                       const pelonet::GetWorldInfoListReply& reply);

// The room builders return null, with the payload untouched, when a room holds a count its 16-bit
// guest field cannot carry (the caller reports the reply as malformed).
OrbisNpMatching2SearchRoomResponse* BuildSearchRoomPayload(const ContextObject& ctx, CallbackPayload& payload,
                                                           const pelonet::SearchRoomReply& reply);
OrbisNpMatching2SearchRoomResponseA* BuildSearchRoomPayloadA(const ContextObject& ctx, CallbackPayload& payload,
                                                             const pelonet::SearchRoomReply& reply);
OrbisNpMatching2GetRoomDataExternalListResponse* BuildGetRoomDataExternalListPayload(
    const ContextObject& ctx, CallbackPayload& payload, const pelonet::GetRoomDataExternalListReply& reply);
OrbisNpMatching2GetRoomDataExternalListResponseA* BuildGetRoomDataExternalListPayloadA(
    const ContextObject& ctx, CallbackPayload& payload, const pelonet::GetRoomDataExternalListReply& reply);

OrbisNpMatching2GetRoomMemberDataExternalListResponse* BuildGetRoomMemberDataExternalListPayload(
    const ContextObject& ctx, CallbackPayload& payload, const pelonet::GetRoomMemberDataExternalListReply& reply);
OrbisNpMatching2GetRoomMemberDataExternalListResponseA* BuildGetRoomMemberDataExternalListPayloadA(
    const ContextObject& ctx, CallbackPayload& payload, const pelonet::GetRoomMemberDataExternalListReply& reply);

OrbisNpMatching2GetUserInfoListResponse* BuildGetUserInfoListPayload(const ContextObject& ctx,
                                                                     CallbackPayload& payload,
                                                                     const pelonet::GetUserInfoListReply& reply);
OrbisNpMatching2GetUserInfoListResponseA* BuildGetUserInfoListPayloadA(const ContextObject& ctx,
                                                                       CallbackPayload& payload,
                                                                       const pelonet::GetUserInfoListReply& reply);

} // namespace Libraries::Np::NpMatching2
