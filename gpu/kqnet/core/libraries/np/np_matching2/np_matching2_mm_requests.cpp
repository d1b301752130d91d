/*
 * Turns the game's matchmaking request records into calls to MmSubmitRequest. Control takes one
 * path: an Mm* function picks an event code and a server command, has a Build* function make the
 * message from the record, and hands all three to Submit, which serializes the message with
 * MakeProtoPayload. The event code names the request towards the game, while the command names it
 * towards the server, so a plain and an A request can share one command. No state is kept here;
 * the submit result goes back to the caller unchanged.
 */
#include "core/libraries/np/np_matching2/np_matching2_mm_requests.h"

#include <optional>

#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_requests.h"

namespace Libraries::Np::NpMatching2 {
namespace {

// The request events: plain, and the A answer layouts where a request has them.
constexpr OrbisNpMatching2Event kEventCreateJoinRoom = 0x0101;
// An A code is its plain code plus 0x7000: 0x0101 becomes 0x7101, 0x0106 becomes 0x7106, 0x0005
// becomes 0x7005. The pairs are still spelled out one by one, because some requests have no A code
// and the offset must not be applied to them.
constexpr OrbisNpMatching2Event kEventCreateJoinRoomA = 0x7101;
constexpr OrbisNpMatching2Event kEventJoinRoom = 0x0102;
constexpr OrbisNpMatching2Event kEventJoinRoomA = 0x7102;
constexpr OrbisNpMatching2Event kEventLeaveRoom = 0x0103;
constexpr OrbisNpMatching2Event kEventSearchRoom = 0x0106;
constexpr OrbisNpMatching2Event kEventSearchRoomA = 0x7106;
constexpr OrbisNpMatching2Event kEventSetUserInfo = 0x0007;
constexpr OrbisNpMatching2Event kEventSetRoomDataInternal = 0x0109;
constexpr OrbisNpMatching2Event kEventSetRoomDataExternal = 0x0004;
constexpr OrbisNpMatching2Event kEventKickoutRoomMember = 0x0104;
constexpr OrbisNpMatching2Event kEventGetRoomDataExternalList = 0x0005;
constexpr OrbisNpMatching2Event kEventGetRoomDataExternalListA = 0x7005;
// Has no A partner: MmGetUserInfoList passes this code whatever its a_variant argument says.
constexpr OrbisNpMatching2Event kEventGetUserInfoList = 0x0008;
constexpr OrbisNpMatching2Event kEventGetRoomMemberDataExternalList = 0x0003;
constexpr OrbisNpMatching2Event kEventGetRoomMemberDataExternalListA = 0x7003;
constexpr OrbisNpMatching2Event kEventSendRoomMessage = 0x0108;
constexpr OrbisNpMatching2Event kEventSetRoomMemberDataInternal = 0x010B;

// Chosen by overload resolution when a builder returns std::optional, since this template is more
// specialized than the one below. A builder whose return type changes to or from optional
// therefore switches overloads without an edit at the call.
template <typename Message>
s32 Submit(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id, OrbisNpMatching2Event event,
           MmCommand command, const std::optional<Message>& message, bool a_variant, RequestCallbackInfo callback) {
    // An empty optional is the builder's way to report that it could not make the message.
    // Returning here means that nothing is serialized or submitted, so no answer will follow under
    // this req_id and the caller has to act on the error code.
    if (!message) {
        return kMatching2ErrorInvalidArgument;
    }
    return MmSubmitRequest(ctx_id, req_id, event, command, MakeProtoPayload(*message), a_variant, callback);
}

// For builders that return the message itself and so have no failure to report. Without the
// overload above, an optional would bind here too and be passed to MakeProtoPayload still wrapped
// and unchecked.
template <typename Message>
s32 Submit(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id, OrbisNpMatching2Event event,
           MmCommand command, const Message& message, bool a_variant, RequestCallbackInfo callback) {
    return MmSubmitRequest(ctx_id, req_id, event, command, MakeProtoPayload(message), a_variant, callback);
}

} // namespace

// The builder gets ctx_id as well as req_id, while the join, leave and kickout builders take
// req_id alone and the search and list builders only the record.
s32 MmCreateJoinRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                     const OrbisNpMatching2CreateJoinRoomRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventCreateJoinRoom, MmCommand::CreateRoom,
                  BuildCreateRoomRequest(ctx_id, req_id, request), false, callback);
}

// Sends the same CreateRoom command as the plain form. What differs is the record type with its
// own builder, the event code and the a_variant flag, and these have to change together.
s32 MmCreateJoinRoomA(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2CreateJoinRoomRequestA& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventCreateJoinRoomA, MmCommand::CreateRoom,
                  BuildCreateRoomRequestA(ctx_id, req_id, request), true, callback);
}

s32 MmJoinRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
               const OrbisNpMatching2JoinRoomRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventJoinRoom, MmCommand::JoinRoom, BuildJoinRoomRequest(req_id, request), false,
                  callback);
}

// The flag passed to Submit is fixed at true because the A record type already decides the form;
// compare MmSearchRoom, where one record type serves both and the caller has to say which.
s32 MmJoinRoomA(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                const OrbisNpMatching2JoinRoomRequestA& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventJoinRoomA, MmCommand::JoinRoom, BuildJoinRoomRequestA(req_id, request), true,
                  callback);
}

s32 MmLeaveRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                const OrbisNpMatching2LeaveRoomRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventLeaveRoom, MmCommand::LeaveRoom, BuildLeaveRoomRequest(req_id, request),
                  false, callback);
}

s32 MmSearchRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                 const OrbisNpMatching2SearchRoomRequest& request, bool a_variant, RequestCallbackInfo callback) {
    // One a_variant value drives both the event code and the flag given to MmSubmitRequest, so
    // they cannot disagree: true gives 0x7106 with the A layout, false gives 0x0106 with the plain
    // one.
    return Submit(ctx_id, req_id, a_variant ? kEventSearchRoomA : kEventSearchRoom, MmCommand::SearchRoom,
                  BuildSearchRoomRequest(request), a_variant, callback);
}

s32 MmSetUserInfo(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                  const OrbisNpMatching2SetUserInfoRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventSetUserInfo, MmCommand::SetUserInfo, BuildSetUserInfoRequest(request), false,
                  callback);
}

s32 MmSetRoomDataInternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                          const OrbisNpMatching2SetRoomDataInternalRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventSetRoomDataInternal, MmCommand::SetRoomDataInternal,
                  BuildSetRoomDataInternalRequest(ctx_id, req_id, request), false, callback);
}

// Differs from the internal form in event, command and builder alone; the two event codes, 0x0004
// and 0x0109, are not neighbours, so neither can be derived from the other.
s32 MmSetRoomDataExternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                          const OrbisNpMatching2SetRoomDataExternalRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventSetRoomDataExternal, MmCommand::SetRoomDataExternal,
                  BuildSetRoomDataExternalRequest(ctx_id, req_id, request), false, callback);
}

s32 MmKickoutRoomMember(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                        const OrbisNpMatching2KickoutRoomMemberRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventKickoutRoomMember, MmCommand::KickoutRoomMember,
                  BuildKickoutRoomMemberRequest(req_id, request), false, callback);
}

s32 MmGetWorldInfoList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                       const OrbisNpMatching2GetWorldInfoListRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventGetWorldInfoList, MmCommand::GetWorldInfoList,
                  BuildGetWorldInfoListRequest(request), false, callback);
}

s32 MmGetRoomDataExternalList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                              const OrbisNpMatching2GetRoomDataExternalListRequest& request, bool a_variant,
                              RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, a_variant ? kEventGetRoomDataExternalListA : kEventGetRoomDataExternalList,
                  MmCommand::GetRoomDataExternalList, BuildGetRoomDataExternalListRequest(request), a_variant,
                  callback);
}

s32 MmGetUserInfoList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2GetUserInfoListRequest& request, bool a_variant,
                      RequestCallbackInfo callback) {
    // The event does not depend on a_variant here, so the flag is the sole carrier of the layout
    // choice; dropping it would give A callers the plain answer under an event code that looks
    // right.
    return Submit(ctx_id, req_id, kEventGetUserInfoList, MmCommand::GetUserInfoList,
                  BuildGetUserInfoListRequest(request), a_variant, callback);
}

s32 MmGetRoomMemberDataExternalList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                                    const OrbisNpMatching2GetRoomMemberDataExternalListRequest& request,
                                    bool a_variant, RequestCallbackInfo callback) {
    // The message is built the same way for both forms; a_variant changes the event, 0x7003 or
    // 0x0003, and the flag, but nothing in the request that goes to the server.
    return Submit(ctx_id, req_id,
                  a_variant ? kEventGetRoomMemberDataExternalListA : kEventGetRoomMemberDataExternalList,
                  MmCommand::GetRoomMemberDataExternalList, BuildGetRoomMemberDataExternalListRequest(request),
                  a_variant, callback);
}

s32 MmSendRoomMessage(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2SendRoomMessageRequest& request, RequestCallbackInfo callback) {
    return Submit(ctx_id, req_id, kEventSendRoomMessage, MmCommand::SendRoomMessage,
                  BuildSendRoomMessageRequest(request), false, callback);
}

s32 MmSetRoomMemberDataInternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                                const OrbisNpMatching2SetRoomMemberDataInternalRequest& request,
                                RequestCallbackInfo callback) {
    // Here too the builder needs ctx_id next to req_id, as the room data setters do.
    return Submit(ctx_id, req_id, kEventSetRoomMemberDataInternal, MmCommand::SetRoomMemberDataInternal,
                  BuildSetRoomMemberDataInternalRequest(ctx_id, req_id, request), false, callback);
}

} // namespace Libraries::Np::NpMatching2
