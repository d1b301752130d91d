// Server-bound libSceNpMatching2 requests: each builds its request message from the game's record
// (np_matching2_requests.h), frames it and submits it with the game's callback parked under the
// packet id (MmSubmitRequest). The entry points have validated the record, handed out the request
// id and chosen the callback.
//
// Game threads; no lock held on entry. The result is MmSubmitRequest's (0, or 0x80550C0B with no
// logged-in client or an unknown context), or 0x80550C0A with nothing sent when game memory the
// record points to cannot be read or its lists exceed one packet.
#pragma once

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace Libraries::Np::NpMatching2 {

s32 MmCreateJoinRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                     const OrbisNpMatching2CreateJoinRoomRequest& request, RequestCallbackInfo callback);
s32 MmCreateJoinRoomA(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2CreateJoinRoomRequestA& request, RequestCallbackInfo callback);
s32 MmJoinRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
               const OrbisNpMatching2JoinRoomRequest& request, RequestCallbackInfo callback);
s32 MmJoinRoomA(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                const OrbisNpMatching2JoinRoomRequestA& request, RequestCallbackInfo callback);
s32 MmLeaveRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                const OrbisNpMatching2LeaveRoomRequest& request, RequestCallbackInfo callback);
/// `a_variant` selects the A answer layouts (event 0x7106 instead of 0x0106).
s32 MmSearchRoom(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                 const OrbisNpMatching2SearchRoomRequest& request, bool a_variant, RequestCallbackInfo callback);
s32 MmSetUserInfo(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                  const OrbisNpMatching2SetUserInfoRequest& request, RequestCallbackInfo callback);
s32 MmSetRoomDataInternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                          const OrbisNpMatching2SetRoomDataInternalRequest& request, RequestCallbackInfo callback);
s32 MmSetRoomDataExternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                          const OrbisNpMatching2SetRoomDataExternalRequest& request, RequestCallbackInfo callback);
s32 MmKickoutRoomMember(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                        const OrbisNpMatching2KickoutRoomMemberRequest& request, RequestCallbackInfo callback);
s32 MmGetWorldInfoList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                       const OrbisNpMatching2GetWorldInfoListRequest& request, RequestCallbackInfo callback);
/// `a_variant`: event 0x7005 instead of 0x0005.
s32 MmGetRoomDataExternalList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                              const OrbisNpMatching2GetRoomDataExternalListRequest& request, bool a_variant,
                              RequestCallbackInfo callback);
/// Event 0x0008 in both forms; `a_variant` alone selects the answer layout.
s32 MmGetUserInfoList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2GetUserInfoListRequest& request, bool a_variant,
                      RequestCallbackInfo callback);
/// `a_variant`: event 0x7003 instead of 0x0003.
s32 MmGetRoomMemberDataExternalList(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                                    const OrbisNpMatching2GetRoomMemberDataExternalListRequest& request,
                                    bool a_variant, RequestCallbackInfo callback);
s32 MmSendRoomMessage(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                      const OrbisNpMatching2SendRoomMessageRequest& request, RequestCallbackInfo callback);
s32 MmSetRoomMemberDataInternal(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                                const OrbisNpMatching2SetRoomMemberDataInternalRequest& request,
                                RequestCallbackInfo callback);

} // namespace Libraries::Np::NpMatching2
