// What the matchmaking library asks of the signaling side: the address-discovery ping of a started
// context, signaling events for the context's signaling callback, a room's peers declared dead, the
// runtime's start and stop, and the answers about a room peer (round trip, connection information)
// and the local host (network information).
//
// Threads: game threads, the protocol reader and the signaling runtime thread. Each call takes at
// most one room-cache lock and never the signaling mutex (the runtime's own functions it calls take
// that after the cache lock is released); events go to the matchmaking dispatcher.
#pragma once

#include <cstddef>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpMatching2 {

struct CallbackPayload;
struct ContextObject;

inline constexpr s32 kMatching2SignalingErrorInvalidArgument = static_cast<s32>(0x80550e15);

struct OrbisNpMatching2SignalingConnectionInfoAddr {
    u32 addr; // network byte order
    u16 port; // network byte order
    u8 pad[2];
};
static_assert(sizeof(OrbisNpMatching2SignalingConnectionInfoAddr) == 8);

union OrbisNpMatching2SignalingConnectionInfo {
    u32 rtt;
    u32 bandwidth;
    OrbisNpId npId;
    OrbisNpMatching2SignalingConnectionInfoAddr address;
    u32 packetLoss;
};
static_assert(sizeof(OrbisNpMatching2SignalingConnectionInfo) == 36);

union OrbisNpMatching2SignalingConnectionInfoA {
    u32 rtt;
    u32 bandwidth;
    OrbisNpPeerAddressA peerAddrA;
    OrbisNpMatching2SignalingConnectionInfoAddr address;
    u32 packetLoss;
};
static_assert(sizeof(OrbisNpMatching2SignalingConnectionInfoA) == 16);

/// The game's information types.
enum class ConnectionInfoType : u32 {
    Rtt = 1,
    Bandwidth = 2,
    NpId = 3,
    PeerAddress = 4,
    MappedAddress = 5,
    PacketLoss = 6,
    PeerAddressA = 7,
};

/// The local network information record (as `OrbisNpSignalingNetInfo`).
struct Matching2LocalNetInfo {
    u64 size; // must be 24
    u32 localAddr;
    u32 mappedAddr;
    s32 natStatus;
    u32 reserved;
};
static_assert(sizeof(Matching2LocalNetInfo) == 24);

/// Sends the 21-byte StunPing {1, online id, advertised address} to the server's UDP endpoint when
/// matchmaking is on, the context started with an online id, and the transport is up; true when
/// it was sent without error.
bool SendMatching2StunPing(const ContextObject& ctx);
/// Schedules a SIGNALING_CB event when the context has a signaling callback; logs otherwise.
void QueueMatching2SignalingEvent(ContextObject& ctx, u64 room_id, u16 member_id, OrbisNpMatching2Event event,
                                  s32 error_code);
/// DEAD for every other member of the cached room, then the room's transports are closed.
void QueueMatching2DeadForRoomPeers(ContextObject& ctx, u64 room_id, s32 error_code);
void StartMatching2SignalingRuntime();
void StopMatching2SignalingRuntime();
/// The mean of the room peers' non-zero round trips (the own member excluded); 0 without one.
u32 GetRoomPingUs(const ContextObject& ctx, u64 room_id);
OrbisNpMatching2SignalingGetPingInfoResponse* BuildSignalingGetPingInfoPayload(ContextObject& ctx,
                                                                                CallbackPayload& payload, u64 room_id);
/// `info` is a `OrbisNpMatching2SignalingConnectionInfo` (36 bytes) or, with `a_variant`, an
/// `OrbisNpMatching2SignalingConnectionInfoA` (16 bytes). 0, 0x80550c0a for null, 0x80550e15 for a
/// type the form does not answer.
s32 FillMatching2ConnectionInfo(const ContextObject& ctx, u64 room_id, u16 member_id, u32 type, void* info,
                                bool a_variant);
void FillMappedAddr(OrbisNpMatching2SignalingConnectionInfoAddr& out);
/// 0, or 0x80550c0a (nothing written) for null or a `size` other than 24.
s32 FillMatching2LocalNetInfo(void* info);

} // namespace Libraries::Np::NpMatching2
