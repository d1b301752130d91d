// The game server protocol's vocabulary: frame constants and the numbers carried in frame headers and
// reply bytes. Shared by the client, the probe, the notification decoder and the NP libraries.
#pragma once

#include "common/types.h"

namespace PeloNet {

inline constexpr u32 PELO_HEADER_SIZE = 15;
/// Largest total size (header included) a receiver accepts.
inline constexpr u32 PELO_MAX_PACKET_SIZE = 0x800000;
inline constexpr u32 PELO_PROTOCOL_VERSION = 1;
inline constexpr u32 PELO_CONNECT_TIMEOUT_MS = 10000;
inline constexpr u32 PELO_CONNECT_MAX_ATTEMPTS = 4;
inline constexpr u32 PELO_CONNECT_RETRY_BACKOFF_MS = 1000;
inline constexpr u16 PELO_DEFAULT_PORT = 31313;

enum class PacketType : u8 {
    Request = 0,
    Reply = 1,
    Notification = 2,
    ServerInfo = 3,
};

enum class CommandType : u16 {
    // Account and session. Terminate to ResetState belong to the server's account functions and
    // have no sender here.
    Login = 0,
    Terminate = 1,
    Create = 2,
    Delete = 3,
    SendToken = 4,
    SendResetToken = 5,
    ResetPassword = 6,
    ResetState = 7,
    AddFriend = 8,
    RemoveFriend = 9,
    AddBlock = 10,
    RemoveBlock = 11,
    GetServerFeatures = 12,
    SetClientVersion = 13,
    // Scores.
    GetBoardInfos = 30,
    RecordScore = 31,
    RecordScoreData = 32,
    GetScoreData = 33,
    GetScoreRange = 34,
    GetScoreFriends = 35,
    GetScoreNpid = 36,
    GetScoreAccountId = 37,
    GetScoreGameDataByAccId = 38,
    // Token and presence.
    GetToken = 39,
    SetAppearOffline = 40,
    LookupOnlineId = 41,
    // Matching.
    ContextStart = 100,
    CreateRoom = 101,
    JoinRoom = 102,
    LeaveRoom = 103,
    SearchRoom = 104,
    RequestSignalingInfos = 105,
    ContextStop = 106,
    SetUserInfo = 107,
    SetRoomDataInternal = 108,
    SetRoomDataExternal = 109,
    KickoutRoomMember = 110,
    GetWorldInfoList = 111,
    GetRoomDataExternalList = 112,
    GetUserInfoList = 113,
    GetRoomMemberDataExternalList = 114,
    SendRoomMessage = 115,
    SetRoomMemberDataInternal = 116,
    // Title user storage.
    TusSetData = 201,
    TusGetData = 202,
    TusSetMultiSlotVariable = 203,
    TusGetMultiSlotVariable = 204,
    TusAddAndGetVariable = 205,
    TusGetMultiSlotDataStatus = 206,
    TusGetMultiUserDataStatus = 207,
    TusGetFriendsDataStatus = 208,
    TusDeleteMultiSlotData = 209,
    TusGetMultiUserVariable = 210,
    TusTryAndSetVariable = 211,
    TusGetFriendsVariable = 212,
    TusDeleteMultiSlotVariable = 213,
    // Title small storage.
    TssGetData = 214,
    // Trophies.
    UnlockTrophy = 301,
    SyncTrophies = 302,
};

/// The first byte of every reply. The client reports `Malformed` itself for a reply it cannot use.
enum class ErrorType : u8 {
    NoError = 0,
    Malformed = 1,
    Invalid = 2,
    InvalidInput = 3,
    TooSoon = 4,
    LoginError = 5,
    LoginAlreadyLoggedIn = 6,
    LoginInvalidUsername = 7,
    LoginInvalidPassword = 8,
    LoginInvalidToken = 9,
    CreationError = 10,
    CreationExistingUsername = 11,
    CreationBannedEmailProvider = 12,
    CreationExistingEmail = 13,
    RoomMissing = 14,
    RoomAlreadyJoined = 15,
    RoomFull = 16,
    RoomPasswordMismatch = 17,
    RoomPasswordMissing = 18,
    RoomGroupNoJoinLabel = 19,
    RoomGroupFull = 20,
    RoomGroupJoinLabelNotFound = 21,
    RoomGroupMaxSlotMismatch = 22,
    Unauthorized = 23,
    DbFail = 24,
    EmailFail = 25,
    NotFound = 26,
    Blocked = 27,
    AlreadyFriend = 28,
    ScoreNotBest = 29,
    ScoreInvalid = 30,
    ScoreHasData = 31,
    CondFail = 32,
    Unsupported = 33,
    TooLarge = 34,
};

/// The command field of a notification frame.
enum class NotificationType : u16 {
    FriendQuery = 5,
    FriendNew = 6,
    FriendLost = 7,
    FriendStatus = 8,
    RoomEvent = 10,
    RoomMessage = 11,
    WebApiPushEvent = 17,
    ServiceUnavailable = 18,
    ClientRejected = 19,
};

/// The client's last outcome; also what its waits return.
enum class PeloNetState : int {
    Ok = 0,
    FailureInput = 1, // reserved
    FailureResolve = 2,
    FailureConnect = 3,
    FailureServerInfo = 4,
    FailureAuth = 5,
    FailureAlreadyIn = 6,
    FailureUsername = 7,
    FailurePassword = 8,
    FailureToken = 9,
    FailureProtocol = 10,
    FailureOther = 11,
};

enum class ProbeResult : int {
    Ok = 0,
    Unreachable = 1,
    VersionMismatch = 2,
    ProtocolError = 3,
};

} // namespace PeloNet
