// The records of libSceNpMatching2 in the console's layout: the answers and event data the library
// hands to the game (the game follows their 64-bit pointers in place) and the requests the game
// hands in (read where the game put them, never written). Little-endian, natural alignment; every
// named pad and alignment gap carries no data. The size and every offset are checked below each
// record, and the layout test compares them with the debug information.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/libraries/np/np_types.h"

using OrbisNpMatching2ContextId = std::uint16_t;
using OrbisNpMatching2RequestId = std::uint32_t;
using OrbisNpMatching2ServerId = std::uint16_t;
using OrbisNpMatching2WorldId = std::uint32_t;
using OrbisNpMatching2LobbyId = std::uint64_t;
using OrbisNpMatching2RoomId = std::uint64_t;
using OrbisNpMatching2RoomMemberId = std::uint16_t;
using OrbisNpMatching2TeamId = std::uint8_t;
using OrbisNpMatching2NatType = std::uint8_t;
using OrbisNpMatching2Flags = std::uint32_t;
using OrbisNpMatching2FlagAttr = std::uint32_t;
using OrbisNpMatching2RoomPasswordSlotMask = std::uint64_t;
using OrbisNpMatching2RoomGroupId = std::uint8_t;
using OrbisNpMatching2AttributeId = std::uint16_t;
using OrbisNpMatching2CastType = std::uint8_t;
using OrbisNpMatching2SessionType = std::uint8_t;
using OrbisNpMatching2Event = std::uint16_t;
using OrbisNpMatching2EventCause = std::uint8_t;
using OrbisNpMatching2Role = std::uint8_t;
using OrbisNpMatching2Operator = std::uint8_t;
using OrbisNpMatching2SignalingFlag = std::uint8_t;
using OrbisNpMatching2BlockKickFlag = std::uint8_t;
using OrbisNpServiceLabel = std::uint32_t;
using OrbisNpAccountId = std::uint64_t;
using OrbisUserServiceUserId = std::int32_t;

// The game's callbacks (guest functions, System V convention), called on the dispatcher thread.
using OrbisNpMatching2ContextCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2Event event,
                                                 OrbisNpMatching2EventCause cause, std::int32_t error_code, void* arg);
using OrbisNpMatching2RequestCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
                                                 OrbisNpMatching2Event event, std::int32_t error_code,
                                                 const void* data, void* arg);
using OrbisNpMatching2SignalingCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RoomId room_id,
                                                   OrbisNpMatching2RoomMemberId peer_member_id,
                                                   OrbisNpMatching2Event event, std::int32_t error_code, void* arg);
using OrbisNpMatching2RoomEventCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RoomId room_id,
                                                   OrbisNpMatching2Event event, const void* data, void* arg);
using OrbisNpMatching2LobbyEventCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2LobbyId lobby_id,
                                                    OrbisNpMatching2Event event, const void* data, void* arg);
using OrbisNpMatching2RoomMessageCallback = void (*)(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RoomId room_id,
                                                     OrbisNpMatching2RoomMemberId src_member_id,
                                                     OrbisNpMatching2Event event, const void* data, void* arg);
using OrbisNpMatching2LobbyMessageCallback = void (*)(OrbisNpMatching2ContextId ctx_id,
                                                      OrbisNpMatching2LobbyId lobby_id,
                                                      OrbisNpMatching2RoomMemberId src_member_id,
                                                      OrbisNpMatching2Event event, const void* data, void* arg);

// Events: request events reach request callbacks, room events room-event callbacks, message events
// room-message callbacks, signaling events signaling callbacks, context events the context callback.
enum : OrbisNpMatching2Event {
    // The event type is 16 bits wide and the high byte groups the codes: 0x00, 0x01, 0x02 and 0x0E
    // are request events, 0x11 room events, 0x51 signaling events and 0x6F context events. The A
    // forms sit in groups of their own further down. A game compares these numbers directly, so a
    // value must not be renumbered to close a gap in the sequence.
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_WORLD_INFO_LIST = 0x0002,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_MEMBER_DATA_EXTERNAL_LIST = 0x0003,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SET_ROOM_DATA_EXTERNAL = 0x0004,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_DATA_EXTERNAL_LIST = 0x0005,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SET_USER_INFO = 0x0007,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_USER_INFO_LIST = 0x0008,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_CREATE_JOIN_ROOM = 0x0101,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_ROOM = 0x0102,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_LEAVE_ROOM = 0x0103,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_KICKOUT_ROOM_MEMBER = 0x0104,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GRANT_ROOM_OWNER = 0x0105,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SEARCH_ROOM = 0x0106,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SEND_ROOM_MESSAGE = 0x0108,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SET_ROOM_DATA_INTERNAL = 0x0109,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_DATA_INTERNAL = 0x010A,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SET_ROOM_MEMBER_DATA_INTERNAL = 0x010B,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_LOBBY = 0x0201,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SIGNALING_GET_PING_INFO = 0x0E01,
    // The three MEMBER_JOINED, MEMBER_LEFT and UPDATED_ROOM_MEMBER_DATA_INTERNAL events have an A
    // twin below. The other room events exist in one form only, so code that maps plain codes to A
    // codes must leave them unchanged.
    ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED = 0x1101,
    ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT = 0x1102,
    ORBIS_NP_MATCHING2_ROOM_EVENT_KICKEDOUT = 0x1103,
    ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_DESTROYED = 0x1104,
    ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_OWNER_CHANGED = 0x1105,
    ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_DATA_INTERNAL = 0x1106,
    ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL = 0x1107,
    ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_SIGNALING_OPT_PARAM = 0x1108,
    ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD = 0x5101,
    ORBIS_NP_MATCHING2_SIGNALING_EVENT_ESTABLISHED = 0x5102,
    ORBIS_NP_MATCHING2_SIGNALING_EVENT_NETINFO_ERROR = 0x5103,
    ORBIS_NP_MATCHING2_CONTEXT_EVENT_START_OVER = 0x6F01,
    ORBIS_NP_MATCHING2_CONTEXT_EVENT_STARTED = 0x6F02,
    ORBIS_NP_MATCHING2_CONTEXT_EVENT_STOPPED = 0x6F03,
    // Where an event has both forms, the A code is the plain code plus 0x7000: 0x0101 becomes
    // 0x7101, 0x0005 becomes 0x7005 and 0x1101 becomes 0x8101. The code tells the receiver which
    // record layout the data pointer refers to, so code and record must be chosen together.
    ORBIS_NP_MATCHING2_REQUEST_EVENT_CREATE_JOIN_ROOM_A = 0x7101,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_JOIN_ROOM_A = 0x7102,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_MEMBER_DATA_EXTERNAL_LIST_A = 0x7003,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_DATA_EXTERNAL_LIST_A = 0x7005,
    ORBIS_NP_MATCHING2_REQUEST_EVENT_SEARCH_ROOM_A = 0x7106,
    // This code has no plain partner in the enum: taking 0x7000 away gives 0x010C, which is not
    // defined here.
    ORBIS_NP_MATCHING2_REQUEST_EVENT_GET_ROOM_MEMBER_DATA_INTERNAL_A = 0x710C,
    ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED_A = 0x8101,
    ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT_A = 0x8102,
    ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL_A = 0x8107,
    // Follows the same rule as the other pairs, 0x2102 plus 0x7000 being 0x9102. The plain code
    // goes with the message record that points to an NP id, the A code with the one that holds
    // address and online id inline.
    ORBIS_NP_MATCHING2_ROOM_MSG_EVENT_MESSAGE = 0x2102,
    ORBIS_NP_MATCHING2_ROOM_MSG_EVENT_MESSAGE_A = 0x9102,
};

// The context callback receives the cause as a parameter. The room-event callback has no such
// parameter, so there the cause travels inside the update record behind its data pointer. The
// values start at 1, which leaves zero without a name.
enum : OrbisNpMatching2EventCause {
    ORBIS_NP_MATCHING2_EVENT_CAUSE_LEAVE_ACTION = 1,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_KICKOUT_ACTION = 2,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_GRANT_OWNER_ACTION = 3,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_SERVER_OPERATION = 4,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_MEMBER_DISAPPEARED = 5,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_SERVER_INTERNAL = 6,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_CONNECTION_ERROR = 7,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_NP_SIGNED_OUT = 8,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_SYSTEM_ERROR = 9,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ERROR = 10,
    ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ACTION = 11,
};

// The fixed 8-bit underlying type matters because this enum is used directly as a field in the
// signaling parameter. With a default int-sized enum the field would take four bytes and the flag
// after it would move from 0x01 to 0x04.
enum OrbisNpMatching2SignalingType : std::uint8_t {
    ORBIS_NP_MATCHING2_SIGNALING_TYPE_NONE = 0,
    ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH = 1,
    ORBIS_NP_MATCHING2_SIGNALING_TYPE_STAR = 2,
};

// Used by the external member records, which state the role as a small number. The internal member
// records have no role field and mark the owner with a bit in their flags instead.
enum : OrbisNpMatching2Role {
    ORBIS_NP_MATCHING2_ROLE_MEMBER = 1,
    ORBIS_NP_MATCHING2_ROLE_OWNER = 2,
};

/// Set in a member record's flag attributes for the room owner.
inline constexpr OrbisNpMatching2FlagAttr ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER = 0x80000000u;

/// Room-message cast types that carry a destination (others leave it zero).
inline constexpr OrbisNpMatching2CastType kMatching2CastUnicast = 2;
// The numeric value decides which half of the destination union is meaningful: 2 selects the
// single target, 3 the pointer and count.
inline constexpr OrbisNpMatching2CastType kMatching2CastMulticast = 3;

// A failed check prints the record and field, because the two stringized names are joined around a
// dot: a wrong offset of `total` reports "OrbisNpMatching2Range.total". The macro leaves out the
// final semicolon, so each use supplies it. It relies on offsetof, so the records must stay
// standard-layout: no virtual functions, and no mix of public and private fields.
#define KQ_M2_AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

// ---- Answers and event data (written by the library, read by the game) ----

struct OrbisNpMatching2GroupLabel {
    // Eight raw bytes with no length beside them, so a reader must not expect a terminator. The
    // byte array has alignment 1, which is what lets a label start at the odd offset 0x05 in the
    // group configuration.
    std::uint8_t data[8];
};
static_assert(sizeof(OrbisNpMatching2GroupLabel) == 8);

// Describes one slot group as seen from inside the room. The sum is 1+1+1+1+8+4+4 = 20 with an
// alignment of 4, so an array of groups steps by 20 bytes, not by 24.
struct OrbisNpMatching2RoomGroup {
    OrbisNpMatching2RoomGroupId id;
    bool hasPasswd;
    bool hasLabel;
    // This byte has to be spelled out. The label has alignment 1, so without the pad it would
    // start at 0x03, while `slots` would still be aligned up to 0x0C and the size would still be
    // 20. Only the field checks would notice the shift.
    std::uint8_t pad;
    OrbisNpMatching2GroupLabel label;
    std::uint32_t slots;
    std::uint32_t groupMembers;
};
static_assert(sizeof(OrbisNpMatching2RoomGroup) == 20);
KQ_M2_AT(OrbisNpMatching2RoomGroup, hasPasswd, 0x01);
KQ_M2_AT(OrbisNpMatching2RoomGroup, hasLabel, 0x02);
KQ_M2_AT(OrbisNpMatching2RoomGroup, pad, 0x03);
KQ_M2_AT(OrbisNpMatching2RoomGroup, label, 0x04);
KQ_M2_AT(OrbisNpMatching2RoomGroup, slots, 0x0C);
KQ_M2_AT(OrbisNpMatching2RoomGroup, groupMembers, 0x10);

// The form used by the external room records: the label and its flag are absent, so an element is
// 12 bytes instead of 20. The two group types cannot be cast into each other; a copy has to go
// field by field.
struct OrbisNpMatching2RoomGroupInfo {
    OrbisNpMatching2RoomGroupId id;
    bool hasPasswd;
    std::uint8_t pad[2];
    std::uint32_t slots;
    std::uint32_t groupMembers;
};
static_assert(sizeof(OrbisNpMatching2RoomGroupInfo) == 12);
KQ_M2_AT(OrbisNpMatching2RoomGroupInfo, pad, 0x02);
KQ_M2_AT(OrbisNpMatching2RoomGroupInfo, slots, 0x04);
KQ_M2_AT(OrbisNpMatching2RoomGroupInfo, groupMembers, 0x08);

// One binary attribute, held as an id plus a pointer and length; the bytes themselves live
// elsewhere and must stay readable as long as the record is in use. A request's pointer to const
// covers this record but not the bytes behind `data`, which keeps a non-const type. The rule that
// request memory is never written is therefore not enforced by the compiler here.
struct OrbisNpMatching2BinAttr {
    OrbisNpMatching2AttributeId id;
    std::uint8_t pad[6];
    std::uint8_t* data;
    // Length in bytes of the block at `data`. It is 64 bits wide, so copying it into a 32-bit
    // length needs a range check first.
    std::uint64_t dataSize;
};
static_assert(sizeof(OrbisNpMatching2BinAttr) == 24);
KQ_M2_AT(OrbisNpMatching2BinAttr, pad, 0x02);
KQ_M2_AT(OrbisNpMatching2BinAttr, data, 0x08);
KQ_M2_AT(OrbisNpMatching2BinAttr, dataSize, 0x10);

// Wraps an attribute with a tick and a member id. The attribute is embedded, not pointed to, so
// its own fields follow at fixed places: `binAttr.data` is at 0x10 + 0x08 = 0x18 and
// `binAttr.dataSize` at 0x20.
struct OrbisNpMatching2RoomBinAttrInternal {
    OrbisRtcTick lastUpdate;
    OrbisNpMatching2RoomMemberId memberId;
    std::uint8_t pad[6];
    OrbisNpMatching2BinAttr binAttr;
};
static_assert(sizeof(OrbisNpMatching2RoomBinAttrInternal) == 40);
KQ_M2_AT(OrbisNpMatching2RoomBinAttrInternal, memberId, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomBinAttrInternal, pad, 0x0A);
KQ_M2_AT(OrbisNpMatching2RoomBinAttrInternal, binAttr, 0x10);

// The member form carries no member id, because it hangs off a member record that already has one.
// That makes an element 8 + 24 = 32 bytes against 40 for the room form, and the attribute starts
// at 0x08 instead of 0x10.
struct OrbisNpMatching2RoomMemberBinAttrInternal {
    OrbisRtcTick lastUpdate;
    OrbisNpMatching2BinAttr binAttr;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberBinAttrInternal) == 32);
KQ_M2_AT(OrbisNpMatching2RoomMemberBinAttrInternal, binAttr, 0x08);

// An integer attribute holds its value in place, so unlike the binary form there is no pointer to
// follow and nothing else to keep alive. Its alignment is 4, which matters where it is embedded in
// a search filter.
struct OrbisNpMatching2IntAttr {
    OrbisNpMatching2AttributeId id;
    std::uint8_t padding[2];
    std::uint32_t num;
};
static_assert(sizeof(OrbisNpMatching2IntAttr) == 8);
KQ_M2_AT(OrbisNpMatching2IntAttr, padding, 0x02);
KQ_M2_AT(OrbisNpMatching2IntAttr, num, 0x04);

// The full view of a room. Lists here are a pointer followed by a 64-bit count, and the names
// differ by one letter: `roomGroup` is the first element, `roomGroups` the number of elements. The
// same naming returns in many later records, so a missing "s" is easy to overlook, though the
// types differ.
struct OrbisNpMatching2RoomDataInternal {
    std::uint16_t publicSlots;
    std::uint16_t privateSlots;
    std::uint16_t openPublicSlots;
    std::uint16_t openPrivateSlots;
    std::uint16_t maxSlot;
    OrbisNpMatching2ServerId serverId;
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    OrbisNpMatching2RoomId roomId;
    // Both slot masks have 64 bits, so with one bit to a slot they can describe 64 slots at most,
    // although `maxSlot` is a 16-bit number that could express more.
    OrbisNpMatching2RoomPasswordSlotMask passwdSlotMask;
    std::uint64_t joinedSlotMask;
    OrbisNpMatching2RoomGroup* roomGroup;
    std::uint64_t roomGroups;
    OrbisNpMatching2Flags flags;
    // Fills 0x44 to 0x47 so that the pointer after it falls on a multiple of 8. The compiler would
    // leave the same gap; naming it makes the bytes addressable when the record is filled.
    std::uint8_t pad[4];
    // An array with a step of 40 bytes. The second element starts 40 bytes in, and its data
    // pointer is a further 0x18 on, at byte 64 from the start of the array.
    OrbisNpMatching2RoomBinAttrInternal* internalBinAttr;
    std::uint64_t internalBinAttrs;
};
static_assert(sizeof(OrbisNpMatching2RoomDataInternal) == 88);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, maxSlot, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, serverId, 0x0A);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, worldId, 0x0C);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, lobbyId, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, roomId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, passwdSlotMask, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, joinedSlotMask, 0x28);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, roomGroup, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, roomGroups, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, flags, 0x40);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, pad, 0x44);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, internalBinAttr, 0x48);
KQ_M2_AT(OrbisNpMatching2RoomDataInternal, internalBinAttrs, 0x50);

// One member as seen from inside the room, in the form that identifies users by NP id. The records
// are linked through `next`, so a reader follows the links and must not assume that they lie next
// to each other in memory.
struct OrbisNpMatching2RoomMemberDataInternal {
    OrbisNpMatching2RoomMemberDataInternal* next;
    // A bare 64-bit number here, while the A record uses the tick type in the same eight bytes.
    // Code that fills both forms has to convert at this point.
    std::uint64_t joinDate;
    Libraries::Np::OrbisNpId npId;
    // The NP id takes 36 bytes, from 0x10 to 0x34. Without the pad the member id would follow at
    // 0x34 and the flags at 0x38, yet `roomGroup` would still land on 0x40 and the size would
    // still be 88. The size check alone would miss it.
    std::uint8_t pad[4];
    OrbisNpMatching2RoomMemberId memberId;
    OrbisNpMatching2TeamId teamId;
    OrbisNpMatching2NatType natType;
    // Holds the owner bit 0x80000000, the top bit of the unsigned 32-bit value. The plain record
    // calls the field `flagAttr` and the A record `flags`, both at 0x3C.
    OrbisNpMatching2Flags flagAttr;
    // No count follows, so this points to a single group, unlike the field of the same name in the
    // room record, which begins an array.
    OrbisNpMatching2RoomGroup* roomGroup;
    OrbisNpMatching2RoomMemberBinAttrInternal* roomMemberBinAttrInternal;
    std::uint64_t roomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternal) == 88);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, joinDate, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, npId, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, pad, 0x34);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, memberId, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, teamId, 0x3A);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, natType, 0x3B);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, flagAttr, 0x3C);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, roomGroup, 0x40);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, roomMemberBinAttrInternal, 0x48);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternal, roomMemberBinAttrInternalNum, 0x50);

// The A form replaces the 36-byte NP id by a 16-byte address and a 20-byte online id. As 16 + 20
// is also 36, every field from the pad onwards keeps the offset it has in the plain record. Size
// and tail are the same, so a mix-up of the two types would show only in the identity bytes.
struct OrbisNpMatching2RoomMemberDataInternalA {
    OrbisNpMatching2RoomMemberDataInternalA* next;
    OrbisRtcTick joinDateTicks;
    // Occupies 0x10 to 0x1F. A reader that took this record for the plain one would read these
    // bytes as the beginning of an NP id.
    Libraries::Np::OrbisNpPeerAddressA user;
    Libraries::Np::OrbisNpOnlineId onlineId;
    std::uint8_t pad[4];
    OrbisNpMatching2RoomMemberId memberId;
    OrbisNpMatching2TeamId teamId;
    OrbisNpMatching2NatType natType;
    OrbisNpMatching2Flags flags;
    OrbisNpMatching2RoomGroup* roomGroup;
    // Same offset and same element type as `roomMemberBinAttrInternal` in the plain record, but
    // with the words of the name in another order. Shared code for both forms cannot reach the
    // field through one name.
    OrbisNpMatching2RoomMemberBinAttrInternal* roomMemberInternalBinAttr;
    std::uint64_t roomMemberInternalBinAttrs;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalA) == 88);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, joinDateTicks, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, user, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, onlineId, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, pad, 0x34);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, memberId, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, teamId, 0x3A);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, natType, 0x3B);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, flags, 0x3C);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, roomGroup, 0x40);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, roomMemberInternalBinAttr, 0x48);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalA, roomMemberInternalBinAttrs, 0x50);

// Gives the members of a room together with shortcuts to two of them. `me` and `owner` are
// pointers, not copies, so both can refer to one record when the local user owns the room.
struct OrbisNpMatching2RoomMemberDataInternalList {
    OrbisNpMatching2RoomMemberDataInternal* members;
    std::uint64_t membersNum;
    OrbisNpMatching2RoomMemberDataInternal* me;
    OrbisNpMatching2RoomMemberDataInternal* owner;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalList) == 32);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalList, membersNum, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalList, me, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalList, owner, 0x18);

// Has the same shape and size as the plain list and differs only in the record type behind the
// pointers. The offset checks therefore cannot tell the two apart; the type system and the event
// code have to.
struct OrbisNpMatching2RoomMemberDataInternalListA {
    OrbisNpMatching2RoomMemberDataInternalA* members;
    std::uint64_t membersNum;
    OrbisNpMatching2RoomMemberDataInternalA* me;
    OrbisNpMatching2RoomMemberDataInternalA* owner;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalListA) == 32);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalListA, membersNum, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalListA, me, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalListA, owner, 0x18);

// The list header is embedded by value after the room pointer, so its pointers sit at shifted
// offsets: `members.me` is at 0x08 + 0x10 = 0x18 and `members.owner` at 0x20. Turning the list
// into a pointer would shrink the record from 40 to 16 bytes.
struct OrbisNpMatching2CreateJoinRoomResponse {
    OrbisNpMatching2RoomDataInternal* roomData;
    OrbisNpMatching2RoomMemberDataInternalList members;
};
static_assert(sizeof(OrbisNpMatching2CreateJoinRoomResponse) == 40);
KQ_M2_AT(OrbisNpMatching2CreateJoinRoomResponse, members, 0x08);

// The room record is the same type in both answers, as it contains no user identity. Only the
// member list changes with the A form.
struct OrbisNpMatching2CreateJoinRoomResponseA {
    OrbisNpMatching2RoomDataInternal* roomData;
    OrbisNpMatching2RoomMemberDataInternalListA members;
};
static_assert(sizeof(OrbisNpMatching2CreateJoinRoomResponseA) == 40);
KQ_M2_AT(OrbisNpMatching2CreateJoinRoomResponseA, members, 0x08);

// The view of a room given to those outside it. The records form a chain through `next`, and the
// owner is a pointer to an NP id kept outside the record. This chain, the id, the groups and three
// attribute lists all have to stay valid for as long as the game reads the answer.
struct OrbisNpMatching2RoomDataExternal {
    OrbisNpMatching2RoomDataExternal* next;
    std::uint16_t maxSlot;
    std::uint16_t curMembers;
    OrbisNpMatching2Flags flags;
    OrbisNpMatching2ServerId serverId;
    // The server id ends at 0x12 and the world id needs a multiple of 4, so two bytes are left
    // over. In the internal room record the server id sits at 0x0A and the world id follows
    // without a gap.
    std::uint8_t pad[2];
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    OrbisNpMatching2RoomId roomId;
    std::uint64_t passwdSlotMask;
    std::uint64_t joinedSlotMask;
    std::uint16_t publicSlots;
    std::uint16_t privateSlots;
    std::uint16_t openPublicSlots;
    std::uint16_t openPrivateSlots;
    // Eight bytes for a pointer, where the A record stores the owner inline. This is the one point
    // where the two layouts part; the fields before it have equal offsets in both.
    Libraries::Np::OrbisNpId* ownerNpId;
    // Points to the 12-byte group form without a label, not to the 20-byte one used by the
    // internal record.
    OrbisNpMatching2RoomGroupInfo* roomGroup;
    std::uint64_t roomGroups;
    // Three pointer-and-count pairs close the record, at 0x58, 0x68 and 0x78, ending at 0x88 =
    // 136. The integer list steps by 8 bytes, the two binary lists by 24. Both binary lists have
    // the same element type, so swapping them would compile.
    OrbisNpMatching2IntAttr* externalSearchIntAttr;
    std::uint64_t externalSearchIntAttrs;
    OrbisNpMatching2BinAttr* externalSearchBinAttr;
    std::uint64_t externalSearchBinAttrs;
    OrbisNpMatching2BinAttr* externalBinAttr;
    std::uint64_t externalBinAttrs;
};
static_assert(sizeof(OrbisNpMatching2RoomDataExternal) == 136);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, maxSlot, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, curMembers, 0x0A);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, flags, 0x0C);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, serverId, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, pad, 0x12);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, worldId, 0x14);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, lobbyId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, roomId, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, passwdSlotMask, 0x28);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, joinedSlotMask, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, publicSlots, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, privateSlots, 0x3A);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, openPublicSlots, 0x3C);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, openPrivateSlots, 0x3E);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, ownerNpId, 0x40);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, roomGroup, 0x48);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, roomGroups, 0x50);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalSearchIntAttr, 0x58);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalSearchIntAttrs, 0x60);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalSearchBinAttr, 0x68);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalSearchBinAttrs, 0x70);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalBinAttr, 0x78);
KQ_M2_AT(OrbisNpMatching2RoomDataExternal, externalBinAttrs, 0x80);

// Stores the owner inline: a 16-byte address and a 20-byte online id, rounded up to 40 bytes, take
// the place of the 8-byte pointer. All later fields move by 32 bytes, for example `roomGroup` from
// 0x48 to 0x68, and the size grows from 136 to 168. Code written for one form cannot read the tail
// of the other.
struct OrbisNpMatching2RoomDataExternalA {
    OrbisNpMatching2RoomDataExternalA* next;
    std::uint16_t maxSlot;
    std::uint16_t curMembers;
    OrbisNpMatching2Flags flags;
    OrbisNpMatching2ServerId serverId;
    std::uint8_t pad[2];
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2RoomPasswordSlotMask passwdSlotMask;
    std::uint64_t joinedSlotMask;
    std::uint16_t publicSlots;
    std::uint16_t privateSlots;
    std::uint16_t openPublicSlots;
    std::uint16_t openPrivateSlots;
    Libraries::Np::OrbisNpPeerAddressA owner;
    // Ends at 0x50 + 20 = 0x64. The four bytes up to the next pointer at 0x68 are an alignment gap
    // without a name, so assigning the fields one by one does not set them.
    Libraries::Np::OrbisNpOnlineId ownerOnlineId;
    OrbisNpMatching2RoomGroupInfo* roomGroup;
    std::uint64_t roomGroups;
    OrbisNpMatching2IntAttr* externalSearchIntAttr;
    std::uint64_t externalSearchIntAttrs;
    OrbisNpMatching2BinAttr* externalSearchBinAttr;
    std::uint64_t externalSearchBinAttrs;
    OrbisNpMatching2BinAttr* externalBinAttr;
    std::uint64_t externalBinAttrs;
};
static_assert(sizeof(OrbisNpMatching2RoomDataExternalA) == 168);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, flags, 0x0C);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, worldId, 0x14);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, lobbyId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, roomId, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, passwdSlotMask, 0x28);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, joinedSlotMask, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, publicSlots, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, openPrivateSlots, 0x3E);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, owner, 0x40);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, ownerOnlineId, 0x50);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, roomGroup, 0x68);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, roomGroups, 0x70);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalSearchIntAttr, 0x78);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalSearchIntAttrs, 0x80);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalSearchBinAttr, 0x88);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalSearchBinAttrs, 0x90);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalBinAttr, 0x98);
KQ_M2_AT(OrbisNpMatching2RoomDataExternalA, externalBinAttrs, 0xA0);

// An external member record names a role and a join time but has no member id, team or attributes.
// It is linked through `next` like the internal member records.
struct OrbisNpMatching2RoomMemberDataExternal {
    OrbisNpMatching2RoomMemberDataExternal* next;
    Libraries::Np::OrbisNpId npId;
    // The NP id ends at 0x08 + 36 = 0x2C, but the tick needs a multiple of 8 and starts at 0x30.
    // The four bytes between them have no name.
    OrbisRtcTick joinDate;
    OrbisNpMatching2Role role;
    // Rounds the single role byte up to the 8-byte alignment that the `next` pointer imposes on
    // the record: 0x39 + 7 = 0x40 = 64.
    std::uint8_t padding[7];
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataExternal) == 64);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternal, npId, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternal, joinDate, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternal, role, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternal, padding, 0x39);

// Address and online id fill 0x08 to 0x2C, exactly the span of the NP id in the plain record. The
// join time and role therefore have the same offsets in both, including the unnamed four-byte gap
// at 0x2C.
struct OrbisNpMatching2RoomMemberDataExternalA {
    OrbisNpMatching2RoomMemberDataExternalA* next;
    Libraries::Np::OrbisNpPeerAddressA user;
    Libraries::Np::OrbisNpOnlineId onlineId;
    OrbisRtcTick joinDate;
    OrbisNpMatching2Role role;
    std::uint8_t padding[7];
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataExternalA) == 64);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternalA, user, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternalA, onlineId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternalA, joinDate, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternalA, role, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataExternalA, padding, 0x39);

// Describes a session a user has joined. The small fields pack as 1 + 1 + 2 + 4 = 8, which puts
// the three 64-bit fields on multiples of 8 and gives 32 bytes in all.
struct OrbisNpMatching2JoinedSessionInfo {
    OrbisNpMatching2SessionType sessionType;
    std::uint8_t padding[1];
    OrbisNpMatching2ServerId serverId;
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    OrbisNpMatching2RoomId roomId;
    OrbisRtcTick joinDate;
};
static_assert(sizeof(OrbisNpMatching2JoinedSessionInfo) == 32);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, padding, 0x01);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, serverId, 0x02);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, worldId, 0x04);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, lobbyId, 0x08);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, roomId, 0x10);
KQ_M2_AT(OrbisNpMatching2JoinedSessionInfo, joinDate, 0x18);

// One user with their attributes and joined session, linked through `next`. The record mixes two
// ways of holding data: the attributes are reached through a pointer, the session is embedded.
struct OrbisNpMatching2UserInfo {
    OrbisNpMatching2UserInfo* next;
    Libraries::Np::OrbisNpId npId;
    OrbisNpMatching2BinAttr* userBinAttr;
    std::uint64_t userBinAttrNum;
    // Held by value from 0x40 to 0x5F, so the record has room for exactly one session even though
    // a 64-bit count follows. It must not be treated as the start of an array: the bytes after it
    // are the count itself.
    OrbisNpMatching2JoinedSessionInfo joinedSessionInfo;
    std::uint64_t joinedSessionInfoNum;
};
static_assert(sizeof(OrbisNpMatching2UserInfo) == 104);
KQ_M2_AT(OrbisNpMatching2UserInfo, npId, 0x08);
KQ_M2_AT(OrbisNpMatching2UserInfo, userBinAttr, 0x30);
KQ_M2_AT(OrbisNpMatching2UserInfo, userBinAttrNum, 0x38);
KQ_M2_AT(OrbisNpMatching2UserInfo, joinedSessionInfo, 0x40);
KQ_M2_AT(OrbisNpMatching2UserInfo, joinedSessionInfoNum, 0x60);

// The identity occupies 0x08 to 0x2C as in the plain record, so everything from `userBinAttr` at
// 0x30 on is at the same place in both forms.
struct OrbisNpMatching2UserInfoA {
    OrbisNpMatching2UserInfoA* next;
    Libraries::Np::OrbisNpPeerAddressA user;
    Libraries::Np::OrbisNpOnlineId userOnlineId;
    OrbisNpMatching2BinAttr* userBinAttr;
    std::uint64_t userBinAttrNum;
    OrbisNpMatching2JoinedSessionInfo joinedSessionInfo;
    std::uint64_t joinedSessionInfoNum;
};
static_assert(sizeof(OrbisNpMatching2UserInfoA) == 104);
KQ_M2_AT(OrbisNpMatching2UserInfoA, user, 0x08);
KQ_M2_AT(OrbisNpMatching2UserInfoA, userOnlineId, 0x18);
KQ_M2_AT(OrbisNpMatching2UserInfoA, userBinAttr, 0x30);
KQ_M2_AT(OrbisNpMatching2UserInfoA, userBinAttrNum, 0x38);
KQ_M2_AT(OrbisNpMatching2UserInfoA, joinedSessionInfo, 0x40);
KQ_M2_AT(OrbisNpMatching2UserInfoA, joinedSessionInfoNum, 0x60);

// One world with its lobby and room counters, linked through `next`. Six 32-bit fields follow the
// pointer and end at 0x20.
struct OrbisNpMatching2World {
    OrbisNpMatching2World* next;
    OrbisNpMatching2WorldId worldId;
    std::uint32_t lobbiesNum;
    std::uint32_t maxLobbyMembersNum;
    std::uint32_t lobbyMembersNum;
    std::uint32_t roomsNum;
    std::uint32_t roomMembersNum;
    // Only three bytes are named. The pointer at the start gives the record an alignment of 8, so
    // five further bytes bring 0x23 up to the size of 40.
    std::uint8_t pad[3];
};
static_assert(sizeof(OrbisNpMatching2World) == 40);
KQ_M2_AT(OrbisNpMatching2World, worldId, 0x08);
KQ_M2_AT(OrbisNpMatching2World, lobbiesNum, 0x0C);
KQ_M2_AT(OrbisNpMatching2World, maxLobbyMembersNum, 0x10);
KQ_M2_AT(OrbisNpMatching2World, lobbyMembersNum, 0x14);
KQ_M2_AT(OrbisNpMatching2World, roomsNum, 0x18);
KQ_M2_AT(OrbisNpMatching2World, roomMembersNum, 0x1C);
KQ_M2_AT(OrbisNpMatching2World, pad, 0x20);

// Tells which part of a search result was returned; it is the counterpart of the range filter in
// the search request, which carries a start and a maximum.
struct OrbisNpMatching2Range {
    std::uint32_t start;
    std::uint32_t total;
    std::uint32_t results;
    // Without these bytes the record would be 12 bytes with an alignment of 4. The pointer after
    // it in the search answers would still be rounded up to 0x10, so those checks would pass; the
    // check on the size of this record is the one that guards it.
    std::uint8_t pad[4];
};
static_assert(sizeof(OrbisNpMatching2Range) == 16);
KQ_M2_AT(OrbisNpMatching2Range, total, 0x04);
KQ_M2_AT(OrbisNpMatching2Range, results, 0x08);
KQ_M2_AT(OrbisNpMatching2Range, pad, 0x0C);

// There is no count beside the room pointer as in the list answers. The numbers travel in the
// embedded range, and the rooms themselves are chained through their `next` field.
struct OrbisNpMatching2SearchRoomResponse {
    OrbisNpMatching2Range range;
    OrbisNpMatching2RoomDataExternal* roomDataExt;
};
static_assert(sizeof(OrbisNpMatching2SearchRoomResponse) == 24);
KQ_M2_AT(OrbisNpMatching2SearchRoomResponse, roomDataExt, 0x10);

// The range is shared with the plain answer, and only the room record type differs. As those
// records are 136 and 168 bytes long, the form must agree with the event code that announces the
// answer.
struct OrbisNpMatching2SearchRoomResponseA {
    OrbisNpMatching2Range range;
    OrbisNpMatching2RoomDataExternalA* roomDataExt;
};
static_assert(sizeof(OrbisNpMatching2SearchRoomResponseA) == 24);
KQ_M2_AT(OrbisNpMatching2SearchRoomResponseA, roomDataExt, 0x10);

// Carries both a count and a pointer to the first room, and the rooms also have `next` links.
// Whoever builds the answer has to keep the number of linked records and the count in agreement.
struct OrbisNpMatching2GetRoomDataExternalListResponse {
    OrbisNpMatching2RoomDataExternal* roomDataExternal;
    std::uint64_t roomDataExternalNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomDataExternalListResponse) == 16);
KQ_M2_AT(OrbisNpMatching2GetRoomDataExternalListResponse, roomDataExternalNum, 0x08);

// Same two fields as the plain answer, with the 168-byte room record behind the pointer.
struct OrbisNpMatching2GetRoomDataExternalListResponseA {
    OrbisNpMatching2RoomDataExternalA* roomDataExternal;
    std::uint64_t roomDataExternalNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomDataExternalListResponseA) == 16);
KQ_M2_AT(OrbisNpMatching2GetRoomDataExternalListResponseA, roomDataExternalNum, 0x08);

// The count belongs to member records of 64 bytes each, which carry their own `next` links too.
struct OrbisNpMatching2GetRoomMemberDataExternalListResponse {
    OrbisNpMatching2RoomMemberDataExternal* roomMemberDataExternal;
    std::uint64_t roomMemberDataExternalNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataExternalListResponse) == 16);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataExternalListResponse, roomMemberDataExternalNum, 0x08);

// Both forms of the external member record are 64 bytes long, so reading one as the other gives no
// size error, just wrong identity fields.
struct OrbisNpMatching2GetRoomMemberDataExternalListResponseA {
    OrbisNpMatching2RoomMemberDataExternalA* roomMemberDataExternal;
    std::uint64_t roomMemberDataExternalNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataExternalListResponseA) == 16);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataExternalListResponseA, roomMemberDataExternalNum, 0x08);

// A record with a single pointer. The callback's data pointer refers to this record and not to the
// member itself, so the game follows two pointers to reach the member, and both targets have to be
// valid.
struct OrbisNpMatching2GetRoomMemberDataInternalResponse {
    OrbisNpMatching2RoomMemberDataInternal* roomMemberDataInternal;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataInternalResponse) == 8);

// Keeps the same extra step through a pointer, with the A member record at the end of it.
struct OrbisNpMatching2GetRoomMemberDataInternalResponseA {
    OrbisNpMatching2RoomMemberDataInternalA* roomMemberDataInternal;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataInternalResponseA) == 8);

// Users are returned as a chain plus a count. Each user record is 104 bytes in either form.
struct OrbisNpMatching2GetUserInfoListResponse {
    OrbisNpMatching2UserInfo* userInfo;
    std::uint64_t userInfoNum;
};
static_assert(sizeof(OrbisNpMatching2GetUserInfoListResponse) == 16);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListResponse, userInfoNum, 0x08);

// The A user records keep their attribute and session fields at the plain offsets, so only the
// code that fills the identity has to differ.
struct OrbisNpMatching2GetUserInfoListResponseA {
    OrbisNpMatching2UserInfoA* userInfo;
    std::uint64_t userInfoNum;
};
static_assert(sizeof(OrbisNpMatching2GetUserInfoListResponseA) == 16);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListResponseA, userInfoNum, 0x08);

// Worlds contain no user identity, which is why this answer has no A form.
struct OrbisNpMatching2GetWorldInfoListResponse {
    OrbisNpMatching2World* world;
    std::uint64_t worldNum;
};
static_assert(sizeof(OrbisNpMatching2GetWorldInfoListResponse) == 16);
KQ_M2_AT(OrbisNpMatching2GetWorldInfoListResponse, worldNum, 0x08);

// Echoes only the room id, stored by value, so there is nothing further to keep alive after the
// record itself.
struct OrbisNpMatching2LeaveRoomResponse {
    OrbisNpMatching2RoomId roomId;
};
static_assert(sizeof(OrbisNpMatching2LeaveRoomResponse) == 8);

/// A unicast target, or a list of member ids for a multicast; which one the cast type says.
union OrbisNpMatching2RoomMessageDestination {
    // Uses 2 of the union's 16 bytes; the remaining 14 have no meaning for a unicast.
    OrbisNpMatching2RoomMemberId unicastTarget;
    // Shares its first bytes with the single target. If the cast type is not checked first, a
    // unicast to member 5 would be read as a pointer whose low 16 bits are 5. The pointer and the
    // 64-bit count set the union's size and its alignment of 8.
    struct {
        OrbisNpMatching2RoomMemberId* memberId;
        std::uint64_t memberIdNum;
    } multicastTarget;
};
static_assert(sizeof(OrbisNpMatching2RoomMessageDestination) == 16);
KQ_M2_AT(OrbisNpMatching2RoomMessageDestination, unicastTarget, 0x00);
KQ_M2_AT(OrbisNpMatching2RoomMessageDestination, multicastTarget.memberIdNum, 0x08);

// A received message in the plain form. The destination, sender and text are all pointers, so the
// record is only a 40-byte header over memory held elsewhere.
struct OrbisNpMatching2RoomMessageInfo {
    bool filtered;
    OrbisNpMatching2CastType castType;
    // Names the two bytes at 0x02 and 0x03. Four more unnamed ones follow, because `dst` has to
    // start at 0x08.
    std::uint8_t padding[2];
    OrbisNpMatching2RoomMessageDestination* dst;
    Libraries::Np::OrbisNpId* srcMember;
    const void* msg;
    // A 32-bit length that ends at 0x24; the record is then rounded up to 40 bytes for its
    // pointers. The A record widens this field to 64 bits, so the two lengths cannot be copied as
    // raw bytes of equal size.
    std::uint32_t msgLen;
};
static_assert(sizeof(OrbisNpMatching2RoomMessageInfo) == 40);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, castType, 0x01);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, padding, 0x02);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, dst, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, srcMember, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, msg, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfo, msgLen, 0x20);

// Holds the sender inline, which changes the order as well as the size: the sender now comes
// before the destination. `dst` moves from 0x08 to 0x30 and `msg` from 0x18 to 0x38, and the
// record is 72 bytes.
struct OrbisNpMatching2RoomMessageInfoA {
    bool filtered;
    OrbisNpMatching2CastType castType;
    std::uint8_t padding[6];
    Libraries::Np::OrbisNpPeerAddressA srcMember;
    // Runs from 0x18 to 0x2C and leaves a four-byte alignment gap before the destination pointer
    // at 0x30.
    Libraries::Np::OrbisNpOnlineId srcMemberOnlineId;
    OrbisNpMatching2RoomMessageDestination* dst;
    const void* msg;
    std::uint64_t msgLen;
};
static_assert(sizeof(OrbisNpMatching2RoomMessageInfoA) == 72);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, padding, 0x02);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, srcMember, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, srcMemberOnlineId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, dst, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, msg, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomMessageInfoA, msgLen, 0x40);

// A small block carried by value in join, leave and kick requests and in the update events. The
// bytes have a fixed place of 16, so only lengths from 0 to 16 describe data that is really there;
// the 64-bit `len` can hold more, and a reader has to bound it before copying.
struct OrbisNpMatching2PresenceOptionData {
    std::uint8_t data[16];
    std::uint64_t len;
};
static_assert(sizeof(OrbisNpMatching2PresenceOptionData) == 24);
KQ_M2_AT(OrbisNpMatching2PresenceOptionData, len, 0x10);

// Event data about the room as a whole: it has a cause and an error code but no member. The error
// code is signed and sits at 0x04, after three pad bytes that align it.
struct OrbisNpMatching2RoomUpdate {
    OrbisNpMatching2EventCause eventCause;
    std::uint8_t padding[3];
    std::int32_t errorCode;
    OrbisNpMatching2PresenceOptionData optData;
};
static_assert(sizeof(OrbisNpMatching2RoomUpdate) == 32);
KQ_M2_AT(OrbisNpMatching2RoomUpdate, padding, 0x01);
KQ_M2_AT(OrbisNpMatching2RoomUpdate, errorCode, 0x04);
KQ_M2_AT(OrbisNpMatching2RoomUpdate, optData, 0x08);

// Event data about one member. The member is reached through a pointer, while the cause and the
// option block are stored in place, the block starting at 0x10 because its length field needs an
// alignment of 8.
struct OrbisNpMatching2RoomMemberUpdate {
    OrbisNpMatching2RoomMemberDataInternal* roomMemberDataInternal;
    OrbisNpMatching2EventCause eventCause;
    std::uint8_t padding[7];
    OrbisNpMatching2PresenceOptionData optData;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberUpdate) == 40);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdate, eventCause, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdate, padding, 0x09);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdate, optData, 0x10);

// The same 40-byte layout with the A member record behind the first pointer. It goes with the A
// event codes for joining and leaving, 0x8101 and 0x8102.
struct OrbisNpMatching2RoomMemberUpdateA {
    OrbisNpMatching2RoomMemberDataInternalA* roomMemberDataInternal;
    OrbisNpMatching2EventCause eventCause;
    std::uint8_t padding[7];
    OrbisNpMatching2PresenceOptionData optData;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberUpdateA) == 40);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdateA, eventCause, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdateA, padding, 0x09);
KQ_M2_AT(OrbisNpMatching2RoomMemberUpdateA, optData, 0x10);

// Reports a change of the room's internal data. Single values are given through pointers, so a
// null pointer can be told apart from a value of zero. Flags and password mask come as a pair of
// changed and previous value; groups and attributes are given only in their changed form.
struct OrbisNpMatching2RoomDataInternalUpdate {
    OrbisNpMatching2RoomDataInternal* chgRoomDataInternal;
    OrbisNpMatching2FlagAttr* chgFlagAttr;
    OrbisNpMatching2FlagAttr* prevFlagAttr;
    OrbisNpMatching2RoomPasswordSlotMask* chgRoomPasswordSlotMask;
    OrbisNpMatching2RoomPasswordSlotMask* prevRoomPasswordSlotMask;
    // A pointer to an array of pointers, so the array steps by 8 bytes and not by the 20 bytes of
    // a group. Element i is reached as `chgRoomGroup[i]->slots`; treating the field as a plain
    // array of groups would read pointers as data.
    OrbisNpMatching2RoomGroup** chgRoomGroup;
    std::uint64_t chgRoomGroupNum;
    // Also an array of pointers, here to the 40-byte attribute records. The count after it is the
    // number of pointers, not of bytes.
    OrbisNpMatching2RoomBinAttrInternal** chgRoomBinAttrInternal;
    std::uint64_t chgRoomBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomDataInternalUpdate) == 72);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgFlagAttr, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, prevFlagAttr, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgRoomPasswordSlotMask, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, prevRoomPasswordSlotMask, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgRoomGroup, 0x28);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgRoomGroupNum, 0x30);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgRoomBinAttrInternal, 0x38);
KQ_M2_AT(OrbisNpMatching2RoomDataInternalUpdate, chgRoomBinAttrInternalNum, 0x40);

// The member counterpart of the room update. It has no password mask or group list, and adds a
// team id, so it is 48 bytes instead of 72.
struct OrbisNpMatching2RoomMemberDataInternalUpdate {
    OrbisNpMatching2RoomMemberDataInternal* chgRoomMemberDataInternal;
    OrbisNpMatching2FlagAttr* chgFlagAttr;
    OrbisNpMatching2FlagAttr* prevFlagAttr;
    // Points to a single byte, since team ids are 8 bits wide. No previous team is reported,
    // unlike the flags just before.
    OrbisNpMatching2TeamId* chgTeamId;
    OrbisNpMatching2RoomMemberBinAttrInternal** chgRoomMemberBinAttrInternal;
    std::uint64_t chgRoomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalUpdate) == 48);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdate, chgFlagAttr, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdate, prevFlagAttr, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdate, chgTeamId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdate, chgRoomMemberBinAttrInternal, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdate, chgRoomMemberBinAttrInternalNum, 0x28);

// Differs from the plain update in the first pointer only. The changed attributes use the same
// record in both forms, as they contain no user identity.
struct OrbisNpMatching2RoomMemberDataInternalUpdateA {
    OrbisNpMatching2RoomMemberDataInternalA* chgRoomMemberDataInternal;
    OrbisNpMatching2FlagAttr* chgFlagAttr;
    OrbisNpMatching2FlagAttr* prevFlagAttr;
    OrbisNpMatching2TeamId* chgTeamId;
    OrbisNpMatching2RoomMemberBinAttrInternal** chgRoomMemberBinAttrInternal;
    std::uint64_t chgRoomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalUpdateA) == 48);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdateA, chgFlagAttr, 0x08);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdateA, prevFlagAttr, 0x10);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdateA, chgTeamId, 0x18);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdateA, chgRoomMemberBinAttrInternal, 0x20);
KQ_M2_AT(OrbisNpMatching2RoomMemberDataInternalUpdateA, chgRoomMemberBinAttrInternalNum, 0x28);

// Returns the round-trip time together with the ids of the server, world and room it refers to.
// The lobby id that the session record has is absent here.
struct OrbisNpMatching2SignalingGetPingInfoResponse {
    OrbisNpMatching2ServerId serverId;
    std::uint8_t pad[2];
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2RoomId roomId;
    std::uint32_t rtt;
    // Twenty bytes from 0x14 that bring the record to 40. Without them it would end at 0x14 and be
    // rounded up to 24, shorter than the size the game expects.
    std::uint8_t reserved[20];
};
static_assert(sizeof(OrbisNpMatching2SignalingGetPingInfoResponse) == 40);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoResponse, pad, 0x02);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoResponse, worldId, 0x04);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoResponse, roomId, 0x08);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoResponse, rtt, 0x10);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoResponse, reserved, 0x14);

// ---- Requests and parameters (written by the game, only read by the library) ----

struct OrbisNpMatching2SessionPassword {
    // Exactly eight raw bytes without a length or terminator, so they have to be compared and
    // copied by size and not as a string. Requests refer to this record by pointer.
    std::uint8_t data[8];
};
static_assert(sizeof(OrbisNpMatching2SessionPassword) == 8);

// What the game asks for when it creates a group. The order differs from the group record in the
// answers: `slots` comes first, the label starts at 0x05 and the password flag follows it at 0x0D.
// A block copy between the two would scramble the fields.
struct OrbisNpMatching2RoomGroupConfig {
    std::uint32_t slots;
    bool hasLabel;
    OrbisNpMatching2GroupLabel label;
    bool hasPassword;
    // The bytes before it add up to 4 + 1 + 8 + 1 = 14. The pad makes it 16, the multiple of 4
    // that an array of configurations steps by.
    std::uint8_t pad[2];
};
static_assert(sizeof(OrbisNpMatching2RoomGroupConfig) == 16);
KQ_M2_AT(OrbisNpMatching2RoomGroupConfig, hasLabel, 0x04);
KQ_M2_AT(OrbisNpMatching2RoomGroupConfig, label, 0x05);
KQ_M2_AT(OrbisNpMatching2RoomGroupConfig, hasPassword, 0x0D);
KQ_M2_AT(OrbisNpMatching2RoomGroupConfig, pad, 0x0E);

// The first fields pack as 1 + 1 + 2 = 4 bytes with an alignment of only 2. The named padding is
// what makes the record 8 bytes; the compiler would add nothing by itself.
struct OrbisNpMatching2SignalingOptParam {
    OrbisNpMatching2SignalingType type;
    OrbisNpMatching2SignalingFlag flag;
    OrbisNpMatching2RoomMemberId memberId;
    std::uint8_t padding[4];
};
static_assert(sizeof(OrbisNpMatching2SignalingOptParam) == 8);
KQ_M2_AT(OrbisNpMatching2SignalingOptParam, flag, 0x01);
KQ_M2_AT(OrbisNpMatching2SignalingOptParam, memberId, 0x02);
KQ_M2_AT(OrbisNpMatching2SignalingOptParam, padding, 0x04);

/// The plain and A create requests differ only in what `allowedUser` and `blockedUser` point to:
/// 20-byte online ids, or 8-byte account ids.
struct OrbisNpMatching2CreateJoinRoomRequest {
    std::uint16_t maxSlot;
    OrbisNpMatching2TeamId teamId;
    // Needed to place the flags. With only the compiler's own alignment they would start at 0x04
    // and the world id at 0x08, while the lobby id would still be at 0x10 and the total size
    // unchanged. The game's flags would then be read from pad bytes.
    std::uint8_t pad[5];
    OrbisNpMatching2Flags flags;
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    const OrbisNpMatching2SessionPassword* roomPasswd;
    // A pointer in the request, although the same mask is a plain value in the room records. It
    // has to be dereferenced before use, and a null pointer is distinct from a mask of zero.
    const OrbisNpMatching2RoomPasswordSlotMask* passwdSlotMask;
    const OrbisNpMatching2RoomGroupConfig* groupConfig;
    std::uint64_t groupConfigs;
    const OrbisNpMatching2GroupLabel* joinGroupLabel;
    // Steps by 20 bytes for each online id. The count that follows is in ids, not in bytes.
    const Libraries::Np::OrbisNpOnlineId* allowedUser;
    std::uint64_t allowedUsers;
    const Libraries::Np::OrbisNpOnlineId* blockedUser;
    std::uint64_t blockedUsers;
    // Five pointer-and-count pairs run from here, at 0x60, 0x70, 0x80, 0x90 and 0xA0. Only the
    // second has integer attributes; the other four share the 24-byte binary type, so the compiler
    // cannot notice if two of them are exchanged.
    const OrbisNpMatching2BinAttr* internalBinAttr;
    std::uint64_t internalBinAttrs;
    const OrbisNpMatching2IntAttr* externalSearchIntAttr;
    std::uint64_t externalSearchIntAttrs;
    const OrbisNpMatching2BinAttr* externalSearchBinAttr;
    std::uint64_t externalSearchBinAttrs;
    const OrbisNpMatching2BinAttr* externalBinAttr;
    std::uint64_t externalBinAttrs;
    // The only one of the attribute lists that belongs to the creating member; the ones before it
    // describe the room.
    const OrbisNpMatching2BinAttr* memberInternalBinAttr;
    std::uint64_t memberInternalBinAttrs;
    // Refers to one record, so no count follows. At 0xB0 it is the last field, which gives 0xB0 +
    // 8 = 184 bytes.
    const OrbisNpMatching2SignalingOptParam* signalingParam;
};

// Repeats the plain request field by field because the element type behind two pointers differs.
// An edit to one record has to be made in the other too, as both pass through the same list of
// checks below.
struct OrbisNpMatching2CreateJoinRoomRequestA {
    std::uint16_t maxSlot;
    OrbisNpMatching2TeamId teamId;
    std::uint8_t pad[5];
    OrbisNpMatching2Flags flags;
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    const OrbisNpMatching2SessionPassword* roomPasswd;
    const OrbisNpMatching2RoomPasswordSlotMask* passwdSlotMask;
    const OrbisNpMatching2RoomGroupConfig* groupConfig;
    std::uint64_t groupConfigs;
    const OrbisNpMatching2GroupLabel* joinGroupLabel;
    // Steps by 8 bytes for each account id. Reading this list with the 20-byte step of the plain
    // form would go past its end: for two ids it covers 16 bytes, not 40.
    const OrbisNpAccountId* allowedUser;
    std::uint64_t allowedUsers;
    const OrbisNpAccountId* blockedUser;
    std::uint64_t blockedUsers;
    const OrbisNpMatching2BinAttr* internalBinAttr;
    std::uint64_t internalBinAttrs;
    const OrbisNpMatching2IntAttr* externalSearchIntAttr;
    std::uint64_t externalSearchIntAttrs;
    const OrbisNpMatching2BinAttr* externalSearchBinAttr;
    std::uint64_t externalSearchBinAttrs;
    const OrbisNpMatching2BinAttr* externalBinAttr;
    std::uint64_t externalBinAttrs;
    const OrbisNpMatching2BinAttr* memberInternalBinAttr;
    std::uint64_t memberInternalBinAttrs;
    const OrbisNpMatching2SignalingOptParam* signalingParam;
};

// Keeps one table of offsets for both create requests, so they cannot drift apart. The field
// `maxSlot` needs no entry, since the first member of a standard-layout struct is at offset 0. The
// last entry has no semicolon; the line that uses the macro provides it.
#define KQ_M2_CREATE_JOIN(record)                    \
    static_assert(sizeof(record) == 184);            \
    KQ_M2_AT(record, teamId, 0x02);                  \
    KQ_M2_AT(record, pad, 0x03);                     \
    KQ_M2_AT(record, flags, 0x08);                   \
    KQ_M2_AT(record, worldId, 0x0C);                 \
    KQ_M2_AT(record, lobbyId, 0x10);                 \
    KQ_M2_AT(record, roomPasswd, 0x18);              \
    KQ_M2_AT(record, passwdSlotMask, 0x20);          \
    KQ_M2_AT(record, groupConfig, 0x28);             \
    KQ_M2_AT(record, groupConfigs, 0x30);            \
    KQ_M2_AT(record, joinGroupLabel, 0x38);          \
    KQ_M2_AT(record, allowedUser, 0x40);             \
    KQ_M2_AT(record, allowedUsers, 0x48);            \
    KQ_M2_AT(record, blockedUser, 0x50);             \
    KQ_M2_AT(record, blockedUsers, 0x58);            \
    KQ_M2_AT(record, internalBinAttr, 0x60);         \
    KQ_M2_AT(record, internalBinAttrs, 0x68);        \
    KQ_M2_AT(record, externalSearchIntAttr, 0x70);   \
    KQ_M2_AT(record, externalSearchIntAttrs, 0x78);  \
    KQ_M2_AT(record, externalSearchBinAttr, 0x80);   \
    KQ_M2_AT(record, externalSearchBinAttrs, 0x88);  \
    KQ_M2_AT(record, externalBinAttr, 0x90);         \
    KQ_M2_AT(record, externalBinAttrs, 0x98);        \
    KQ_M2_AT(record, memberInternalBinAttr, 0xA0);   \
    KQ_M2_AT(record, memberInternalBinAttrs, 0xA8);  \
    KQ_M2_AT(record, signalingParam, 0xB0)
// The outer macro puts the real record name in place before the inner one turns it into text, so a
// failure names this request or its A form, not the word "record".
KQ_M2_CREATE_JOIN(OrbisNpMatching2CreateJoinRoomRequest);
KQ_M2_CREATE_JOIN(OrbisNpMatching2CreateJoinRoomRequestA);
#undef KQ_M2_CREATE_JOIN

/// As the create requests: `blockedUser` points to online ids, or to account ids in the A form.
struct OrbisNpMatching2JoinRoomRequest {
    // The room to join is named first, where the create request begins with the number of slots.
    // There is no list of allowed users here, just one of blocked users.
    OrbisNpMatching2RoomId roomId;
    const OrbisNpMatching2SessionPassword* roomPasswd;
    const OrbisNpMatching2GroupLabel* joinGroupLabel;
    // The joining member's own attributes. The name orders its words differently from the fields
    // for the same purpose elsewhere, so a search for one spelling will not find them all.
    const OrbisNpMatching2BinAttr* roomMemberBinInternalAttr;
    std::uint64_t roomMemberBinInternalAttrNum;
    // Embedded, taking 24 bytes from 0x28 to 0x3F, which is why the team id comes only at 0x40. In
    // the create request the team id is near the start, at 0x02.
    OrbisNpMatching2PresenceOptionData optData;
    OrbisNpMatching2TeamId teamId;
    std::uint8_t pad[3];
    OrbisNpMatching2Flags flags;
    const Libraries::Np::OrbisNpOnlineId* blockedUser;
    std::uint64_t blockedUsers;
};

// As with the create requests, the A form exists for the element type of one list, and both forms
// have to be edited together.
struct OrbisNpMatching2JoinRoomRequestA {
    OrbisNpMatching2RoomId roomId;
    const OrbisNpMatching2SessionPassword* roomPasswd;
    const OrbisNpMatching2GroupLabel* joinGroupLabel;
    const OrbisNpMatching2BinAttr* roomMemberBinInternalAttr;
    std::uint64_t roomMemberBinInternalAttrNum;
    OrbisNpMatching2PresenceOptionData optData;
    OrbisNpMatching2TeamId teamId;
    std::uint8_t pad[3];
    OrbisNpMatching2Flags flags;
    const OrbisNpAccountId* blockedUser;
    std::uint64_t blockedUsers;
};

// A single table for both join requests: the last field starts at 0x50 and takes 8 bytes, which
// makes 88.
#define KQ_M2_JOIN(record)                                  \
    static_assert(sizeof(record) == 88);                    \
    KQ_M2_AT(record, roomPasswd, 0x08);                     \
    KQ_M2_AT(record, joinGroupLabel, 0x10);                 \
    KQ_M2_AT(record, roomMemberBinInternalAttr, 0x18);      \
    KQ_M2_AT(record, roomMemberBinInternalAttrNum, 0x20);   \
    KQ_M2_AT(record, optData, 0x28);                        \
    KQ_M2_AT(record, teamId, 0x40);                         \
    KQ_M2_AT(record, pad, 0x41);                            \
    KQ_M2_AT(record, flags, 0x44);                          \
    KQ_M2_AT(record, blockedUser, 0x48);                    \
    KQ_M2_AT(record, blockedUsers, 0x50)
KQ_M2_JOIN(OrbisNpMatching2JoinRoomRequest);
KQ_M2_JOIN(OrbisNpMatching2JoinRoomRequestA);
#undef KQ_M2_JOIN

// The option block is stored in place after the room id: 8 + 24 = 32. The answer to a leave
// returns the room id alone.
struct OrbisNpMatching2LeaveRoomRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2PresenceOptionData optData;
};
static_assert(sizeof(OrbisNpMatching2LeaveRoomRequest) == 32);
KQ_M2_AT(OrbisNpMatching2LeaveRoomRequest, optData, 0x08);

// The window of results that the game asks for. It is embedded at 0x10 in the search request and
// has an alignment of 4.
struct OrbisNpMatching2RangeFilter {
    std::uint32_t start;
    std::uint32_t max;
};
static_assert(sizeof(OrbisNpMatching2RangeFilter) == 8);
KQ_M2_AT(OrbisNpMatching2RangeFilter, max, 0x04);

// One condition of a room search: an operator and the attribute to compare with.
struct OrbisNpMatching2IntSearchFilter {
    OrbisNpMatching2Operator searchOperator;
    // All seven bytes are needed. The integer attribute has an alignment of 4, so left to the
    // compiler it would start at 0x04 and the filter would be 12 bytes instead of 16, which would
    // also break the step of the filter array.
    std::uint8_t padding[7];
    OrbisNpMatching2IntAttr attr;
};
static_assert(sizeof(OrbisNpMatching2IntSearchFilter) == 16);
KQ_M2_AT(OrbisNpMatching2IntSearchFilter, padding, 0x01);
KQ_M2_AT(OrbisNpMatching2IntSearchFilter, attr, 0x08);

// The binary counterpart. Here the attribute contains a pointer and starts at 0x08 in any case.
// Its value is not part of the filter: `attr.data`, at 0x10, points to it.
struct OrbisNpMatching2BinSearchFilter {
    OrbisNpMatching2Operator searchOperator;
    std::uint8_t padding[7];
    OrbisNpMatching2BinAttr attr;
};
static_assert(sizeof(OrbisNpMatching2BinSearchFilter) == 32);
KQ_M2_AT(OrbisNpMatching2BinSearchFilter, padding, 0x01);
KQ_M2_AT(OrbisNpMatching2BinSearchFilter, attr, 0x08);

// Gathers the place to search, the window and the conditions. After the fixed fields come three
// pointer-and-count pairs with different steps: 16 bytes for integer filters, 32 for binary
// filters and 2 for attribute ids.
struct OrbisNpMatching2SearchRoomRequest {
    std::int32_t option;
    OrbisNpMatching2WorldId worldId;
    OrbisNpMatching2LobbyId lobbyId;
    OrbisNpMatching2RangeFilter rangeFilter;
    OrbisNpMatching2Flags flags1;
    OrbisNpMatching2Flags flags2;
    const OrbisNpMatching2IntSearchFilter* intFilter;
    std::uint64_t intFilters;
    const OrbisNpMatching2BinSearchFilter* binFilter;
    std::uint64_t binFilters;
    // A list of bare 16-bit ids without values, unlike the `attr` field of the filters, which is a
    // whole attribute.
    const OrbisNpMatching2AttributeId* attr;
    std::uint64_t attrs;
};
static_assert(sizeof(OrbisNpMatching2SearchRoomRequest) == 80);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, worldId, 0x04);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, lobbyId, 0x08);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, rangeFilter, 0x10);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, flags1, 0x18);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, flags2, 0x1C);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, intFilter, 0x20);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, intFilters, 0x28);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, binFilter, 0x30);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, binFilters, 0x38);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, attr, 0x40);
KQ_M2_AT(OrbisNpMatching2SearchRoomRequest, attrs, 0x48);

// Addresses a server and not a room, so its first field is 2 bytes wide. The padding takes it to
// 0x08, where the attribute pointer needs to be.
struct OrbisNpMatching2SetUserInfoRequest {
    OrbisNpMatching2ServerId serverId;
    std::uint8_t padding[6];
    const OrbisNpMatching2BinAttr* userBinAttr;
    std::uint64_t userBinAttrs;
};
static_assert(sizeof(OrbisNpMatching2SetUserInfoRequest) == 24);
KQ_M2_AT(OrbisNpMatching2SetUserInfoRequest, padding, 0x02);
KQ_M2_AT(OrbisNpMatching2SetUserInfoRequest, userBinAttr, 0x08);
KQ_M2_AT(OrbisNpMatching2SetUserInfoRequest, userBinAttrs, 0x10);

// The message as the game sends it. The destination is embedded here, while a received message
// only points to one, so a library that delivers the message has to provide a destination record
// that outlives this request.
struct OrbisNpMatching2SendRoomMessageRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2CastType castType;
    // Covers 0x09 to 0x0B. The union needs an alignment of 8 and starts at 0x10, so four further
    // bytes have no name.
    std::uint8_t padding[3];
    OrbisNpMatching2RoomMessageDestination dst;
    const void* msg;
    // A byte count of 32 bits. It shares the last eight bytes of the record with `option`, so the
    // record ends at 48 without tail padding.
    std::uint32_t msgLen;
    std::int32_t option;
};
static_assert(sizeof(OrbisNpMatching2SendRoomMessageRequest) == 48);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, castType, 0x08);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, padding, 0x09);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, dst, 0x10);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, msg, 0x20);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, msgLen, 0x28);
KQ_M2_AT(OrbisNpMatching2SendRoomMessageRequest, option, 0x2C);

// Three attribute lists after the room id: 8 + 3 × 16 = 56 bytes. They match the three lists at
// the end of the external room records, in the same order but under longer names.
struct OrbisNpMatching2SetRoomDataExternalRequest {
    OrbisNpMatching2RoomId roomId;
    const OrbisNpMatching2IntAttr* roomSearchableIntAttrExternal;
    std::uint64_t roomSearchableIntAttrExternalNum;
    const OrbisNpMatching2BinAttr* roomSearchableBinAttrExternal;
    std::uint64_t roomSearchableBinAttrExternalNum;
    const OrbisNpMatching2BinAttr* roomBinAttrExternal;
    std::uint64_t roomBinAttrExternalNum;
};
static_assert(sizeof(OrbisNpMatching2SetRoomDataExternalRequest) == 56);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomSearchableIntAttrExternal, 0x08);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomSearchableIntAttrExternalNum, 0x10);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomSearchableBinAttrExternal, 0x18);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomSearchableBinAttrExternalNum, 0x20);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomBinAttrExternal, 0x28);
KQ_M2_AT(OrbisNpMatching2SetRoomDataExternalRequest, roomBinAttrExternalNum, 0x30);

/// Not read by the library; only its address is passed on.
struct OrbisNpMatching2RoomGroupPasswordConfig;

// Changes the data seen by those inside the room. It combines inline flags, a pointer to a single
// mask and three lists, each list with its own count.
struct OrbisNpMatching2SetRoomDataInternalRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2Flags flagFilter;
    OrbisNpMatching2Flags flagAttr;
    const OrbisNpMatching2BinAttr* roomBinAttrInternal;
    std::uint64_t roomBinAttrInternalNum;
    // The element type is declared but never defined in this header, so code that sees only this
    // declaration can pass the pointer on but cannot index it or take its element size. The count
    // after it is therefore of no use for walking the list here.
    const OrbisNpMatching2RoomGroupPasswordConfig* passwordConfig;
    std::uint64_t passwordConfigNum;
    const OrbisNpMatching2RoomPasswordSlotMask* passwordSlotMask;
    // An ordered list of 16-bit member ids, two bytes apart, followed by its length.
    const OrbisNpMatching2RoomMemberId* ownerPrivilegeRank;
    std::uint64_t ownerPrivilegeRankNum;
};
static_assert(sizeof(OrbisNpMatching2SetRoomDataInternalRequest) == 72);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, flagFilter, 0x08);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, flagAttr, 0x0C);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, roomBinAttrInternal, 0x10);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, roomBinAttrInternalNum, 0x18);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, passwordConfig, 0x20);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, passwordConfigNum, 0x28);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, passwordSlotMask, 0x30);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, ownerPrivilegeRank, 0x38);
KQ_M2_AT(OrbisNpMatching2SetRoomDataInternalRequest, ownerPrivilegeRankNum, 0x40);

// Changes one member's data, so it names both the room and the member. It has a single list, the
// member's binary attributes.
struct OrbisNpMatching2SetRoomMemberDataInternalRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2RoomMemberId memberId;
    OrbisNpMatching2TeamId teamId;
    // Places the flags at 0x10. Without it `flagFilter` would move to 0x0C and `flagAttr` to 0x10,
    // where the filter belongs, and the attribute pointer would still be at 0x18. The size would
    // stay 40, so just the field checks would fail.
    std::uint8_t padding[5];
    OrbisNpMatching2FlagAttr flagFilter;
    OrbisNpMatching2FlagAttr flagAttr;
    const OrbisNpMatching2BinAttr* roomMemberBinAttrInternal;
    std::uint64_t roomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2SetRoomMemberDataInternalRequest) == 40);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, memberId, 0x08);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, teamId, 0x0A);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, padding, 0x0B);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, flagFilter, 0x10);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, flagAttr, 0x14);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, roomMemberBinAttrInternal, 0x18);
KQ_M2_AT(OrbisNpMatching2SetRoomMemberDataInternalRequest, roomMemberBinAttrInternalNum, 0x20);

// Two independent lists, each with its own count: room ids of 8 bytes and attribute ids of 2
// bytes. The counts need not be equal, as one does not index the other.
struct OrbisNpMatching2GetRoomDataExternalListRequest {
    const OrbisNpMatching2RoomId* roomId;
    std::uint64_t roomIdNum;
    const OrbisNpMatching2AttributeId* attrId;
    std::uint64_t attrIdNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomDataExternalListRequest) == 32);
KQ_M2_AT(OrbisNpMatching2GetRoomDataExternalListRequest, roomIdNum, 0x08);
KQ_M2_AT(OrbisNpMatching2GetRoomDataExternalListRequest, attrId, 0x10);
KQ_M2_AT(OrbisNpMatching2GetRoomDataExternalListRequest, attrIdNum, 0x18);

// Takes one room by value, while the request for room data takes a list of rooms.
struct OrbisNpMatching2GetRoomMemberDataExternalListRequest {
    OrbisNpMatching2RoomId roomId;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataExternalListRequest) == 8);

// Asks for several users by NP id. The ids are stored as an array with a step of 36 bytes, not as
// an array of pointers.
struct OrbisNpMatching2GetUserInfoListRequest {
    OrbisNpMatching2ServerId serverId;
    std::uint8_t padding[6];
    const Libraries::Np::OrbisNpId* npId;
    std::uint64_t npIdNum;
    const OrbisNpMatching2AttributeId* attrId;
    std::uint64_t attrIdNum;
    // Ends at 0x2C. The pointers in the record round the size up to 48, so the last four bytes are
    // unnamed and carry nothing.
    std::int32_t option;
};
static_assert(sizeof(OrbisNpMatching2GetUserInfoListRequest) == 48);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, padding, 0x02);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, npId, 0x08);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, npIdNum, 0x10);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, attrId, 0x18);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, attrIdNum, 0x20);
KQ_M2_AT(OrbisNpMatching2GetUserInfoListRequest, option, 0x28);

// The whole record is two bytes with an alignment of 2. It must be read as a 16-bit value; a wider
// load would take in whatever the game keeps after it.
struct OrbisNpMatching2GetWorldInfoListRequest {
    OrbisNpMatching2ServerId serverId;
};
static_assert(sizeof(OrbisNpMatching2GetWorldInfoListRequest) == 2);

// Names the member to remove and carries an option block like the one in the leave request, here
// at 0x10 because a member id and a flag come first.
struct OrbisNpMatching2KickoutRoomMemberRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2RoomMemberId memberId;
    OrbisNpMatching2BlockKickFlag blockKickFlag;
    std::uint8_t padding[5];
    OrbisNpMatching2PresenceOptionData optData;
};
static_assert(sizeof(OrbisNpMatching2KickoutRoomMemberRequest) == 40);
KQ_M2_AT(OrbisNpMatching2KickoutRoomMemberRequest, memberId, 0x08);
KQ_M2_AT(OrbisNpMatching2KickoutRoomMemberRequest, blockKickFlag, 0x0A);
KQ_M2_AT(OrbisNpMatching2KickoutRoomMemberRequest, padding, 0x0B);
KQ_M2_AT(OrbisNpMatching2KickoutRoomMemberRequest, optData, 0x10);

// One room by value and a list of attribute ids; its answer holds internal room data.
struct OrbisNpMatching2GetRoomDataInternalRequest {
    OrbisNpMatching2RoomId roomId;
    const OrbisNpMatching2AttributeId* attrId;
    std::uint64_t attrIdNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomDataInternalRequest) == 24);
KQ_M2_AT(OrbisNpMatching2GetRoomDataInternalRequest, attrId, 0x08);
KQ_M2_AT(OrbisNpMatching2GetRoomDataInternalRequest, attrIdNum, 0x10);

// As the request for room data with a member id added. The six pad bytes keep the list pointer on
// a multiple of 8, which moves it from 0x08 to 0x10.
struct OrbisNpMatching2GetRoomMemberDataInternalRequest {
    OrbisNpMatching2RoomId roomId;
    OrbisNpMatching2RoomMemberId memberId;
    std::uint8_t padding[6];
    const OrbisNpMatching2AttributeId* attrId;
    std::uint64_t attrIdNum;
};
static_assert(sizeof(OrbisNpMatching2GetRoomMemberDataInternalRequest) == 32);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataInternalRequest, memberId, 0x08);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataInternalRequest, padding, 0x0A);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataInternalRequest, attrId, 0x10);
KQ_M2_AT(OrbisNpMatching2GetRoomMemberDataInternalRequest, attrIdNum, 0x18);

struct OrbisNpMatching2SignalingGetPingInfoRequest {
    OrbisNpMatching2RoomId roomId;
    // Sixteen bytes without data. They make the record 24 bytes, three times the size of the room
    // id, which is its only field with a meaning.
    std::uint8_t pad[16];
};
static_assert(sizeof(OrbisNpMatching2SignalingGetPingInfoRequest) == 24);
KQ_M2_AT(OrbisNpMatching2SignalingGetPingInfoRequest, pad, 0x08);

// Says how the answer to a request is delivered: the function to call and the pointer handed back
// to it as the last argument. The library does not know what `arg` refers to, so it passes the
// value on and must not follow it.
struct OrbisNpMatching2RequestOptParam {
    OrbisNpMatching2RequestCallback callback;
    void* arg;
    std::uint32_t timeout;
    std::uint16_t appId;
    std::uint8_t padding[2];
};
static_assert(sizeof(OrbisNpMatching2RequestOptParam) == 24);
KQ_M2_AT(OrbisNpMatching2RequestOptParam, arg, 0x08);
KQ_M2_AT(OrbisNpMatching2RequestOptParam, timeout, 0x10);
KQ_M2_AT(OrbisNpMatching2RequestOptParam, appId, 0x14);
KQ_M2_AT(OrbisNpMatching2RequestOptParam, padding, 0x16);

// Pool, thread and stack settings for starting the library. The record has no pointers; the signed
// 32-bit priority is the one field below 64 bits and takes a named pad to keep the next one
// aligned.
struct OrbisNpMatching2InitializeParameter {
    std::uint64_t poolSize;
    std::uint64_t unknown;
    std::int32_t priority;
    std::uint8_t padding[4];
    std::uint64_t stackSize;
    std::uint64_t size;
    std::uint64_t sslPoolSize;
};
static_assert(sizeof(OrbisNpMatching2InitializeParameter) == 48);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, unknown, 0x08);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, priority, 0x10);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, padding, 0x14);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, stackSize, 0x18);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, size, 0x20);
KQ_M2_AT(OrbisNpMatching2InitializeParameter, sslPoolSize, 0x28);

// Identifies the user and the title through three pointers, each with its target in the game's
// memory. The 32-bit service label ends at 0x1C, and the 64-bit `size` starts at 0x20 after a gap
// of four bytes.
struct OrbisNpMatching2CreateContextParameter {
    const Libraries::Np::OrbisNpId* npId;
    const void* npCommunicationId;
    const void* npPassphrase;
    OrbisNpServiceLabel serviceLabel;
    std::uint64_t size;
};
static_assert(sizeof(OrbisNpMatching2CreateContextParameter) == 40);
KQ_M2_AT(OrbisNpMatching2CreateContextParameter, npCommunicationId, 0x08);
KQ_M2_AT(OrbisNpMatching2CreateContextParameter, npPassphrase, 0x10);
KQ_M2_AT(OrbisNpMatching2CreateContextParameter, serviceLabel, 0x18);
KQ_M2_AT(OrbisNpMatching2CreateContextParameter, size, 0x20);

// Replaces the three pointers of the plain form by a user id, so nothing outside the record has to
// be read. Both ids are 32 bits wide and fill the first eight bytes, and `size` moves from 0x20 to
// 0x08.
struct OrbisNpMatching2CreateContextParameterA {
    OrbisUserServiceUserId userId;
    OrbisNpServiceLabel serviceLabel;
    std::uint64_t size;
};
static_assert(sizeof(OrbisNpMatching2CreateContextParameterA) == 16);
KQ_M2_AT(OrbisNpMatching2CreateContextParameterA, serviceLabel, 0x04);
KQ_M2_AT(OrbisNpMatching2CreateContextParameterA, size, 0x08);

#undef KQ_M2_AT
