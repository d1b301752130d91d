// The libSceNpMatching2 export table: each export behind its own guest-call adapter.
#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_matching2/np_matching2.h"

namespace Libraries::Np::NpMatching2 {

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;

// Serves as both the library and the module name in RegisterLib.
constexpr std::string_view kLibrary = "libSceNpMatching2";

// Passes the function as a template argument and its spelling as the export name, so the two
// cannot drift apart. NP_MATCHING2_ROW(sceNpMatching2Initialize) becomes
// Row<&sceNpMatching2Initialize, "sceNpMatching2Initialize">() with the comma included, which is
// why the rows below have no separators. Renaming a function here also renames what the guest
// looks up.
#define NP_MATCHING2_ROW(name) Row<&name, #name>(),

} // namespace

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid for callers that store it.
std::span<const ExportRow> NpMatching2Exports() {
    static const ExportRow rows[] = {
        NP_MATCHING2_ROW(sceNpMatching2Initialize)
        NP_MATCHING2_ROW(sceNpMatching2Terminate)
        NP_MATCHING2_ROW(sceNpMatching2CreateContext)
        NP_MATCHING2_ROW(sceNpMatching2CreateContextA)
        NP_MATCHING2_ROW(sceNpMatching2CreateJoinRoomA)
        NP_MATCHING2_ROW(sceNpMatching2CreateJoinRoom)
        NP_MATCHING2_ROW(sceNpMatching2JoinRoom)
        NP_MATCHING2_ROW(sceNpMatching2RegisterContextCallback)
        NP_MATCHING2_ROW(sceNpMatching2RegisterLobbyEventCallback)
        NP_MATCHING2_ROW(sceNpMatching2RegisterRoomEventCallback)
        NP_MATCHING2_ROW(sceNpMatching2RegisterSignalingCallback)
        NP_MATCHING2_ROW(sceNpMatching2ContextStart)
        NP_MATCHING2_ROW(sceNpMatching2ContextStop)
        NP_MATCHING2_ROW(sceNpMatching2GetServerId)
        NP_MATCHING2_ROW(sceNpMatching2GetWorldInfoList)
        NP_MATCHING2_ROW(sceNpMatching2LeaveRoom)
        NP_MATCHING2_ROW(sceNpMatching2SetDefaultRequestOptParam)
        NP_MATCHING2_ROW(sceNpMatching2SearchRoom)
        NP_MATCHING2_ROW(sceNpMatching2SendRoomMessage)
        NP_MATCHING2_ROW(sceNpMatching2SetUserInfo)
        NP_MATCHING2_ROW(sceNpMatching2SetRoomDataExternal)
        NP_MATCHING2_ROW(sceNpMatching2SetRoomDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetConnectionStatus)
        NP_MATCHING2_ROW(sceNpMatching2AbortContextStart)
        NP_MATCHING2_ROW(sceNpMatching2DestroyContext)
        NP_MATCHING2_ROW(sceNpMatching2RegisterLobbyMessageCallback)
        NP_MATCHING2_ROW(sceNpMatching2RegisterRoomMessageCallback)
        NP_MATCHING2_ROW(sceNpMatching2GetMemoryInfo)
        NP_MATCHING2_ROW(sceNpMatching2GetSslMemoryInfo)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomMemberIdListLocal)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomPasswordLocal)
        NP_MATCHING2_ROW(sceNpMatching2GetSignalingOptParamLocal)
        NP_MATCHING2_ROW(sceNpMatching2GetLobbyInfoList)
        NP_MATCHING2_ROW(sceNpMatching2GetLobbyMemberDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2GetLobbyMemberDataInternalList)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomDataExternalList)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomMemberDataExternalList)
        NP_MATCHING2_ROW(sceNpMatching2GetRoomMemberDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2GetUserInfoListA)
        NP_MATCHING2_ROW(sceNpMatching2GetUserInfoList)
        NP_MATCHING2_ROW(sceNpMatching2GrantRoomOwner)
        NP_MATCHING2_ROW(sceNpMatching2JoinLobby)
        NP_MATCHING2_ROW(sceNpMatching2JoinRoomA)
        NP_MATCHING2_ROW(sceNpMatching2KickoutRoomMember)
        NP_MATCHING2_ROW(sceNpMatching2LeaveLobby)
        NP_MATCHING2_ROW(sceNpMatching2SendLobbyChatMessage)
        NP_MATCHING2_ROW(sceNpMatching2SendRoomChatMessage)
        NP_MATCHING2_ROW(sceNpMatching2SetLobbyMemberDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2SetRoomMemberDataInternal)
        NP_MATCHING2_ROW(sceNpMatching2SetSignalingOptParam)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetPeerNetInfo)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetPingInfo)
        NP_MATCHING2_ROW(sceNpMatching2SignalingCancelPeerNetInfo)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetConnectionInfoA)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetConnectionInfo)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetLocalNetInfo)
        NP_MATCHING2_ROW(sceNpMatching2SignalingGetPeerNetInfoResult)
    };
    // A row added or removed without changing this number stops the build. Only the count is
    // checked, not the names: a row replaced by another still passes. The count in the header's
    // comment has to be changed along with it.
    static_assert(std::size(rows) == 58);
    return rows;
}

#undef NP_MATCHING2_ROW

// Hands the whole table to the resolver in one call, so a function becomes visible to the guest by
// having a row above; declaring it in the header is not enough. The symbols are entered in row
// order.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, NpMatching2Exports(), kLibrary, kLibrary);
}

} // namespace Libraries::Np::NpMatching2
