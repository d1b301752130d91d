// libSceNpMatching2's entry points: start and stop, contexts and their callbacks, the requests sent
// to the game server, the queries answered from a context's room cache and the signaling state,
// and the stubs. Guest functions (System V), called on game threads through the guest-entry
// adapter; each returns 0 or the console's code and writes its entry line "called..." of class
// "Lib.NpMatching2" before any check.
//
// No entry point holds a lock of its own: the context table, the module state, the room caches
// and the signaling runtime serialise themselves. Game callbacks are never called on the caller's
// thread; the dispatcher thread "SceNpMatching2Ex" calls them, possibly before the entry point
// that queued them has returned. A request refused by a check writes nothing and consumes no
// request id; an accepted request's callback (the option's, else the context's default, chosen
// at the call) is called exactly once, with the request's event.
#pragma once

#include <span>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::GuestExports {
struct ExportRow;
}

namespace Libraries::Np::NpMatching2 {

inline constexpr s32 kMatching2ErrorAlreadyInitialized = static_cast<s32>(0x80550c02);
inline constexpr s32 kMatching2ErrorNotInitialized = static_cast<s32>(0x80550c03);
/// ContextStart while online play is off for the run (`KQ_ONLINE` not "1...", or the game server
/// was switched off).
inline constexpr s32 kNetErrorResolverTimedOut = static_cast<s32>(0x804101e2);

// Start and stop.
s32 sceNpMatching2Initialize(const OrbisNpMatching2InitializeParameter* param);
s32 sceNpMatching2Terminate();

// Contexts.
s32 sceNpMatching2CreateContext(const OrbisNpMatching2CreateContextParameter* param, OrbisNpMatching2ContextId* ctxId);
s32 sceNpMatching2CreateContextA(const OrbisNpMatching2CreateContextParameterA* param,
                                 OrbisNpMatching2ContextId* ctxId);
s32 sceNpMatching2DestroyContext(OrbisNpMatching2ContextId ctxId);
s32 sceNpMatching2ContextStart(OrbisNpMatching2ContextId ctxId, u64 timeout);
s32 sceNpMatching2ContextStop(OrbisNpMatching2ContextId ctxId);
s32 sceNpMatching2AbortContextStart(OrbisNpMatching2ContextId ctxId);
s32 sceNpMatching2GetServerId(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2ServerId* serverId);

// Callbacks.
s32 sceNpMatching2RegisterContextCallback(OrbisNpMatching2ContextCallback callback, void* userdata);
s32 sceNpMatching2RegisterRoomEventCallback(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomEventCallback callback,
                                            void* userdata);
s32 sceNpMatching2RegisterLobbyEventCallback(OrbisNpMatching2ContextId ctxId,
                                             OrbisNpMatching2LobbyEventCallback callback, void* userdata);
s32 sceNpMatching2RegisterRoomMessageCallback(OrbisNpMatching2ContextId ctxId,
                                              OrbisNpMatching2RoomMessageCallback callback, void* userdata);
s32 sceNpMatching2RegisterLobbyMessageCallback(OrbisNpMatching2ContextId ctxId,
                                               OrbisNpMatching2LobbyMessageCallback callback, void* userdata);
s32 sceNpMatching2RegisterSignalingCallback(OrbisNpMatching2ContextId ctxId,
                                            OrbisNpMatching2SignalingCallback callback, void* userdata);
s32 sceNpMatching2SetDefaultRequestOptParam(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2RequestOptParam* requestOpt);

// Requests sent to the game server. Without a signed-in client they answer 0x80550C0B at once.
s32 sceNpMatching2CreateJoinRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2CreateJoinRoomRequest* request,
                                 const OrbisNpMatching2RequestOptParam* requestOpt,
                                 OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2CreateJoinRoomA(OrbisNpMatching2ContextId ctxId,
                                  const OrbisNpMatching2CreateJoinRoomRequestA* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2JoinRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2JoinRoomRequest* request,
                           const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2JoinRoomA(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2JoinRoomRequestA* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2LeaveRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2LeaveRoomRequest* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SearchRoom(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2SearchRoomRequest* request,
                             const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SetUserInfo(OrbisNpMatching2ContextId ctxId, const OrbisNpMatching2SetUserInfoRequest* request,
                              const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SetRoomDataInternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2SetRoomDataInternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SetRoomDataExternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2SetRoomDataExternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2KickoutRoomMember(OrbisNpMatching2ContextId ctxId,
                                    const OrbisNpMatching2KickoutRoomMemberRequest* request,
                                    const OrbisNpMatching2RequestOptParam* requestOpt,
                                    OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetWorldInfoList(OrbisNpMatching2ContextId ctxId,
                                   const OrbisNpMatching2GetWorldInfoListRequest* request,
                                   const OrbisNpMatching2RequestOptParam* requestOpt,
                                   OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetRoomDataExternalList(OrbisNpMatching2ContextId ctxId,
                                          const OrbisNpMatching2GetRoomDataExternalListRequest* request,
                                          const OrbisNpMatching2RequestOptParam* requestOpt,
                                          OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetUserInfoList(OrbisNpMatching2ContextId ctxId,
                                  const OrbisNpMatching2GetUserInfoListRequest* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetUserInfoListA(OrbisNpMatching2ContextId ctxId,
                                   const OrbisNpMatching2GetUserInfoListRequest* request,
                                   const OrbisNpMatching2RequestOptParam* requestOpt,
                                   OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetRoomMemberDataExternalList(OrbisNpMatching2ContextId ctxId,
                                                const OrbisNpMatching2GetRoomMemberDataExternalListRequest* request,
                                                const OrbisNpMatching2RequestOptParam* requestOpt,
                                                OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SendRoomMessage(OrbisNpMatching2ContextId ctxId, const void* request,
                                  const OrbisNpMatching2RequestOptParam* requestOpt,
                                  OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SetRoomMemberDataInternal(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2SetRoomMemberDataInternalRequest* request,
                                            const OrbisNpMatching2RequestOptParam* requestOpt,
                                            OrbisNpMatching2RequestId* requestId);

// Queries answered from the room cache through the request callback, at once.
s32 sceNpMatching2GetRoomDataInternal(OrbisNpMatching2ContextId ctxId,
                                      const OrbisNpMatching2GetRoomDataInternalRequest* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2GetRoomMemberDataInternal(OrbisNpMatching2ContextId ctxId,
                                            const OrbisNpMatching2GetRoomMemberDataInternalRequest* request,
                                            const OrbisNpMatching2RequestOptParam* requestOpt,
                                            OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SignalingGetPingInfo(OrbisNpMatching2ContextId ctxId, const void* reqParam, const void* optParam,
                                       void* reqId);

// Queries answered in their output arguments.
s32 sceNpMatching2SignalingGetConnectionStatus(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                               OrbisNpMatching2RoomMemberId memberId, s32* connStatus,
                                               u32* peerAddr, u16* peerPort);
s32 sceNpMatching2SignalingGetConnectionInfo(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                             OrbisNpMatching2RoomMemberId memberId, u32 infoType, void* connInfo);
s32 sceNpMatching2SignalingGetConnectionInfoA(OrbisNpMatching2ContextId ctxId, OrbisNpMatching2RoomId roomId,
                                              OrbisNpMatching2RoomMemberId memberId, u32 infoType, void* connInfo);
s32 sceNpMatching2SignalingGetLocalNetInfo(void* info);

// Lobby, owner and chat requests the server does not offer: an id, then error 0x80550C28 through
// the request callback.
s32 sceNpMatching2GrantRoomOwner(OrbisNpMatching2ContextId ctxId, const void* request,
                                 const OrbisNpMatching2RequestOptParam* requestOpt,
                                 OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2JoinLobby(OrbisNpMatching2ContextId ctxId, const void* request,
                            const OrbisNpMatching2RequestOptParam* requestOpt, OrbisNpMatching2RequestId* requestId);
s32 sceNpMatching2SendRoomChatMessage(OrbisNpMatching2ContextId ctxId, const void* request,
                                      const OrbisNpMatching2RequestOptParam* requestOpt,
                                      OrbisNpMatching2RequestId* requestId);

// Stubs: one info line "called", result 0, no argument read or written, no state changed.
s32 sceNpMatching2GetMemoryInfo();
s32 sceNpMatching2GetSslMemoryInfo();
s32 sceNpMatching2GetRoomMemberIdListLocal();
s32 sceNpMatching2GetRoomPasswordLocal();
s32 sceNpMatching2GetSignalingOptParamLocal();
s32 sceNpMatching2GetLobbyInfoList();
s32 sceNpMatching2GetLobbyMemberDataInternal();
s32 sceNpMatching2GetLobbyMemberDataInternalList();
s32 sceNpMatching2LeaveLobby();
s32 sceNpMatching2SendLobbyChatMessage();
s32 sceNpMatching2SetLobbyMemberDataInternal();
s32 sceNpMatching2SetSignalingOptParam();
s32 sceNpMatching2SignalingGetPeerNetInfo();
s32 sceNpMatching2SignalingCancelPeerNetInfo();
s32 sceNpMatching2SignalingGetPeerNetInfoResult();

/// The 58 rows of the export table, in registration order.
std::span<const GuestExports::ExportRow> NpMatching2Exports();
/// Enters the rows under library and module "libSceNpMatching2". Main thread, once, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpMatching2
