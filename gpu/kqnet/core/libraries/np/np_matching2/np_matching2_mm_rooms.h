// The game server's room notifications turned into the game's room events and room messages:
// the room-event handler keeps the context's room cache in step with the server (members joining
// and leaving, room and member data, owner changes, the room's end) and queues the event; the
// room-message handler queues each message with its sender as the cache knows it.
//
// Threads: the protocol client's reader thread (installed as the client's `onRoomEvent` and
// `onRoomMessage`). A handler holds the context's cache lock while it reads or changes the cache
// and builds the payload; it queues events (a signaling event too, which asks the context table)
// and starts signaling only after releasing it. No game code runs here.
#pragma once

#include "core/libraries/np/np_matching2/np_types2.h"

namespace PeloNet {
class PeloNetClient;
struct NotifyRoomEvent;
struct NotifyRoomMessage;
} // namespace PeloNet

namespace Libraries::Np::NpMatching2 {

struct CallbackPayload;
struct MemberCache;
struct RoomCache;

/// Installs both handlers as `client`'s room callbacks. Before the client's Start: the reader
/// thread reads the callbacks without a lock.
void InstallMmRoomHandlers(PeloNet::PeloNetClient& client);

/// One room event. Dropped (with a log line) for a context the game does not have, and when the
/// room or member it needs is not cached; kicked-out needs no cache. Kicked out and room destroyed
/// first raise DEAD for the room's peers and take the room out of the cache and the context.
void HandleRoomEvent(const PeloNet::NotifyRoomEvent& notification);
/// One room message; a sender the cache does not know is described from the notification.
void HandleRoomMessage(const PeloNet::NotifyRoomMessage& notification);

/// The member record of `member` (plain or, with `a_variant`, the A form) with its group and
/// attributes, built into `payload` and stored as its `event_member` or `event_member_a`. The
/// cache must be locked by the caller.
const void* BuildMemberData(CallbackPayload& payload, const RoomCache& room, const MemberCache& member,
                            bool a_variant);

} // namespace Libraries::Np::NpMatching2
