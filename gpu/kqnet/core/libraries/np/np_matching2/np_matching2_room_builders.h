// Builders of the payloads of room entry and exit (create/join, leave), of the room and member
// queries answered from the room cache, and of incoming room messages. Each fills one
// `CallbackPayload` and returns the record the game's callback receives, which points only into
// that payload. Create/join and leave also bring the context's room cache and room fields up to
// date.
//
// Threads: the protocol client's reader thread (replies) and game threads (local queries), on a
// payload no other thread sees yet. The cache-touching builders hold the context's cache guard
// (`NpHandler::LockMatching2Cache`) for the whole build and take no other lock; the context's
// room fields are written under it.
#pragma once

#include <span>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace pelonet {
class CreateJoinRoomResponse;
class LeaveRoomReply;
class MatchingRoomMemberData;
} // namespace pelonet

namespace Libraries::Np {
class NpHandler;
}

namespace Libraries::Np::NpMatching2 {

struct CallbackPayload;
struct ContextObject;
struct MemberCache;

/// The answer of create-room and join-room (the reply's `details`). Null, with the payload, the
/// cache and the context untouched, when the reply holds a count its guest field cannot carry (the
/// caller reports the reply as malformed). Otherwise the new room replaces any earlier one in the
/// cache, `peers` holds one entry per member other than oneself, and `request_data` is the result.
OrbisNpMatching2CreateJoinRoomResponse* BuildCreateJoinRoomPayload(NpHandler& handler, ContextObject& ctx,
                                                                   CallbackPayload& payload,
                                                                   const pelonet::CreateJoinRoomResponse& reply);
/// The same for contexts of the A entry point (users as account id, platform and online id).
OrbisNpMatching2CreateJoinRoomResponseA* BuildCreateJoinRoomPayloadA(NpHandler& handler, ContextObject& ctx,
                                                                     CallbackPayload& payload,
                                                                     const pelonet::CreateJoinRoomResponse& reply);
/// The room part of both forms and the cache update; false (nothing changed) when the reply is
/// refused. Expects a payload just reset.
bool BuildCreateJoinRoomPayloadCommon(NpHandler& handler, ContextObject& ctx, CallbackPayload& payload,
                                      const pelonet::CreateJoinRoomResponse& reply);
/// Reserves `member_bin_attrs` for every member attribute of the reply.
void ReserveMemberBinAttrs(CallbackPayload& payload, const pelonet::CreateJoinRoomResponse& reply);
/// Appends the member's attributes to `member_bin_attrs` (reserved beforehand) and returns the
/// first one (null and 0 when the member has none).
OrbisNpMatching2RoomMemberBinAttrInternal* AppendMemberBinAttrs(CallbackPayload& payload,
                                                                const pelonet::MatchingRoomMemberData& member,
                                                                u64& count);
/// The payload group with `group_id`, or null.
OrbisNpMatching2RoomGroup* FindPayloadGroup(CallbackPayload& payload, OrbisNpMatching2RoomGroupId group_id);

/// The answer of leave-room. Only a reply for the context's own room empties the cache and the
/// context's room fields.
OrbisNpMatching2LeaveRoomResponse* BuildLeaveRoomPayload(NpHandler& handler, ContextObject& ctx,
                                                         CallbackPayload& payload,
                                                         const pelonet::LeaveRoomReply& reply);

/// The cached room `room_id` as a create/join answer (plain records whatever the context's form);
/// null, with the payload untouched, when the room is not cached.
OrbisNpMatching2CreateJoinRoomResponse* BuildGetRoomDataInternalPayload(NpHandler& handler, ContextObject& ctx,
                                                                        CallbackPayload& payload, u64 room_id);

/// One cached member with the attributes the request names (every cached one when it names none;
/// a named one the member lacks is 64 zero bytes of size 0). Returns the plain or the A response
/// as the context's form says; null, with the payload untouched, when the room or member is not
/// cached. The request's id list is read where the game put it.
const void* BuildGetRoomMemberDataInternalPayload(NpHandler& handler, const ContextObject& ctx,
                                                  CallbackPayload& payload,
                                                  const OrbisNpMatching2GetRoomMemberDataInternalRequest& request);

/// An incoming room message. `source` is the sender's cache record (copied, may be null); the
/// destination ids and message bytes are copied. Returns the message info record (plain or A);
/// null, with the payload untouched, for a plain message longer than its 32-bit length field.
const void* BuildRoomMessagePayload(CallbackPayload& payload, bool a_variant, OrbisNpMatching2CastType cast_type,
                                    std::span<const u16> destinations, const MemberCache* source,
                                    std::span<const u8> message);

} // namespace Libraries::Np::NpMatching2
