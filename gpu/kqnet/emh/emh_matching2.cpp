// libSceNpMatching2 of the session back end: the module state, the export rows, the context and
// request calls with their callbacks on "EMH:np", rooms at the session service, the service's room
// events, the heartbeat and the signaling queries.
#include "emh/emh_matching2.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/libraries/network/http_origin.h"
#include "emh/emh_internal.h"
#include "kqnet_glue_notify.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"
#include "shim/common/printable_text.h"

namespace KqEmh {

namespace {

// The delays keep the game's callbacks in order. A create is answered after 300 ms and its members
// reported established after 800, a join after 300 and 500, and a newcomer's joined event comes
// after 300 and its signaling after 800. Changing one alone can let a signaling event overtake the
// answer that introduces its member.
constexpr std::int64_t kContextStartedDelayMs = 200;
constexpr std::int64_t kAnswerDelayMs = 100;
constexpr std::int64_t kRoomAnswerDelayMs = 300;
constexpr std::int64_t kPingAnswerDelayMs = 50;
constexpr std::int64_t kCreateEstablishedDelayMs = 800;
constexpr std::int64_t kJoinEstablishedDelayMs = 500;
constexpr std::int64_t kMemberJoinedDelayMs = 300;
constexpr std::int64_t kMemberEstablishedDelayMs = 800;
constexpr std::int64_t kRoomEventDelayMs = 100;
constexpr std::int64_t kDeferDelayMs = 250;
constexpr std::int64_t kHeartbeatPeriodMs = 5000;
// A heartbeat's "not in the room" waits for the event channel to catch up (a kick's own event
// says more), checked this often, for this long at most.
constexpr std::int64_t kVerdictCheckMs = 50;
constexpr std::int64_t kVerdictWaitMs = 15000;
// With kDeferDelayMs this gives a member event about 5 s (20 times 250 ms) to wait for the join
// reply. After that it is handled as it stands, and dropped if the room is still not ours.
constexpr std::int64_t kMaxDeferrals = 20;
constexpr std::uint16_t kDefaultSlots = 5;
constexpr std::uint16_t kFirstProvisional = 0xFF00;
constexpr std::size_t kMaxOptData = 16;
constexpr std::size_t kHeldPerKind = 8;
// Reported as the round trip while no STUN query has been answered yet, so the game gets 60 ms and
// not 0.
constexpr std::uint32_t kNoPingRttUs = 60000;

/// What a response buffer holds. The room's own create/join answer is read by the game for the
/// room's whole life, so it is kept until the room ends; every other kind keeps its latest eight.
enum class HeldKind : std::size_t { Room, MemberUpdate, RoomUpdate, Answer, Count };

/// A buffer is shared by its ring and by the answer that carries it, so one dropped from a full
/// ring still lives until the game's callback has returned.
using Buffer = std::shared_ptr<std::uint8_t[]>;
using KeepAlive = std::shared_ptr<const void>;

// The length covers the trailing records as well, so Matching2Holds can tell whether an address
// lies anywhere inside the buffer.
struct Held {
    Buffer bytes;
    std::size_t size = 0;
};

/// The world record as this back end fills it (the console's `World`, 40 bytes).
struct World {
    // Stays null from the zeroed buffer, which ends the list after its single world.
    World* next;
    std::uint32_t worldId;
    std::uint32_t numOfLobby;
    std::uint32_t curNumOfTotalLobby;
    std::uint32_t maxNumOfTotalLobby;
    std::uint32_t curNumOfRoom;
    std::uint32_t maxNumOfRoom;
    std::uint32_t curNumOfTotalRoomMember;
    std::uint32_t numOfRoom;
};
// The record is written through a cast into the game's own type, so size and offsets must agree:
// one 8-byte pointer and seven 4-byte counts put numOfRoom at 36 (0x24), and its own 4 bytes make
// 40.
static_assert(sizeof(World) == sizeof(OrbisNpMatching2World) && offsetof(World, numOfRoom) == 0x24);

// The module's whole state: one context and at most one room. `mu` guards every field except
// next_req, which is atomic so that an id can be taken without it. The mutex is held across calls
// into the peers table, the signaling code, the poller and the dispatcher, but must be released
// before the game is called, because the game may call straight back into this module.
struct M2 {
    std::mutex mu;
    // 0 until the first CreateContext, then 1 from there on; destroying the context does not reset
    // it.
    std::uint32_t ctx_id = 0;
    bool started = false;
    // Guest callbacks are kept as plain 64-bit addresses, and 0 means none is registered.
    std::uint64_t ctx_cb = 0, ctx_arg = 0;
    std::uint64_t room_cb = 0, room_arg = 0;
    std::uint64_t sig_cb = 0, sig_arg = 0;
    std::uint64_t lobby_cb = 0, lobby_arg = 0;
    M2Opt dflt{};
    std::atomic<std::uint32_t> next_req{1};
    std::string session_id;
    std::uint64_t room_id = 0;
    std::uint16_t member_id = 0;
    std::uint16_t owner_id = 0;
    std::uint16_t max_slot = 0;
    bool is_host = false;
    bool in_room = false;
    // The room a queued JoinRoom is waiting for, 0 when there is none. It lets member events that
    // overtake the join reply be recognised and put off.
    std::uint64_t joining_room = 0;
    std::int64_t room_since_ms = 0;
    // Set by LeaveRoom just before it calls end_session_locked, which queues the answer for
    // leave_req and clears the flag under the same lock.
    bool leave_pending = false;
    std::uint32_t leave_req = 0;
    M2Opt leave_opt{};
    std::vector<Held> room_held; // the current room's create/join answers
    std::array<std::deque<Held>, static_cast<std::size_t>(HeldKind::Count)> held;
};

// Never destroyed: the dispatcher, the poller and punch threads are detached and may still run a
// job that reads the state while the process exits.
M2& g = *new M2;

std::string Printable(const std::string& text) {
    return Common::PrintableText(text);
}

std::uint64_t Addr(const void* p) {
    return reinterpret_cast<std::uint64_t>(p);
}

// Caller holds `g.mu`. Allocates T with `extra` bytes behind it for trailing records, all zeroed,
// so builders set just the fields that are not zero or null. `keep` receives shared ownership;
// whoever queues the address for the game must carry it along, or a full ring could free the
// buffer before the callback reads it.
template <typename T>
T* Hold(HeldKind kind, std::size_t extra, KeepAlive& keep) {
    Held h{Buffer{new std::uint8_t[sizeof(T) + extra]()}, sizeof(T) + extra};
    T* result = reinterpret_cast<T*>(h.bytes.get());
    keep = h.bytes;
    if (kind == HeldKind::Room) {
        g.room_held.push_back(std::move(h));
        return result;
    }
    auto& ring = g.held[static_cast<std::size_t>(kind)];
    ring.push_back(std::move(h));
    if (ring.size() > kHeldPerKind) {
        ring.pop_front();
    }
    return result;
}

// The room is over: its answers join the ring of their kind, so the game's last reads of them
// during the room's final callbacks stay valid.
void release_room_held_locked() {
    auto& ring = g.held[static_cast<std::size_t>(HeldKind::Room)];
    for (Held& h : g.room_held) {
        ring.push_back(std::move(h));
        if (ring.size() > kHeldPerKind) {
            ring.pop_front();
        }
    }
    // The moved-from entries hold null buffers. Left here, they would be pushed into the ring at
    // the next room's end and drive real answers out of it.
    g.room_held.clear();
}

// Caller holds `g.mu`. An option block without a callback counts as absent. The result is a copy,
// so a queued job depends neither on the game's pointer nor on a later change of the default.
M2Opt opt_or_default(const M2Opt* opt) {
    if (opt != nullptr && opt->callback != nullptr) {
        return *opt;
    }
    return g.dflt;
}

// Takes the value before the increment, so the first request gets id 1. The same id comes back in
// the request's callback, which is how the game matches the two.
std::uint32_t take_request(std::uint32_t* req_out) {
    const std::uint32_t id = g.next_req.fetch_add(1);
    if (req_out != nullptr) {
        *req_out = id;
    }
    return id;
}

// Locks the mutex itself, and std::mutex is not recursive, so neither this nor fire_request may be
// called with `g.mu` held.
std::uint32_t current_ctx() {
    std::scoped_lock lock{g.mu};
    return g.ctx_id;
}

// ---- Callback delivery (jobs on "EMH:np", no lock held) ----

void fire_request(const M2Opt& o, std::uint32_t id, std::uint16_t event, std::int32_t error, std::uint64_t data) {
    // With no callback in the request or in the default options, the answer is dropped silently.
    if (o.callback == nullptr) {
        return;
    }
    if (event != kEvGetWorldInfoList || Trace()) {
        Log("np: REQUEST_CB event 0x%x req %u error 0x%x", event, id, static_cast<unsigned>(error));
    }
    CallGuest(Addr(reinterpret_cast<const void*>(o.callback)), current_ctx(), id, event, error, data, o.arg);
}

// May be called with `g.mu` held: the job runs later on the dispatcher's thread, never inside this
// call, so fire_request can take the mutex itself. Options and ids travel by value.
void queue_request(std::int64_t delay_ms, const M2Opt& o, std::uint32_t id, std::uint16_t event, std::int32_t error,
                   std::uint64_t data, KeepAlive keep = {}) {
    DispatchAfter(delay_ms, Prio::Request, [o, id, event, error, data, keep = std::move(keep)] {
        fire_request(o, id, event, error, data);
    });
}

// The callback is looked up when the event is delivered, not when it was queued, so a context
// destroyed in between hears nothing. Function, id and argument are copied before the unlock
// because the game may change them from inside its callback.
void fire_context(std::uint16_t event) {
    std::unique_lock lock{g.mu};
    if (g.ctx_cb == 0) {
        return;
    }
    Log("np: CONTEXT_CB event 0x%x", event);
    const std::uint64_t fn = g.ctx_cb;
    const std::uint32_t ctx = g.ctx_id;
    const std::uint64_t arg = g.ctx_arg;
    lock.unlock();
    CallGuest(fn, ctx, event, 0, 0, arg);
}

// Releases `lock` (on `g.mu`) before calling the game.
void call_room_cb(std::unique_lock<std::mutex>& lock, std::uint16_t event, std::uint64_t room, std::uint64_t data) {
    // Returning here leaves the lock held; the caller's unique_lock then releases it as it goes
    // out of scope.
    if (g.room_cb == 0) {
        return;
    }
    Log("np: ROOM_EVENT_CB event 0x%x room %llu", event, static_cast<unsigned long long>(room));
    const std::uint64_t fn = g.room_cb;
    const std::uint32_t ctx = g.ctx_id;
    const std::uint64_t arg = g.room_arg;
    lock.unlock();
    CallGuest(fn, ctx, room, event, data, arg);
}

// The room id comes from the caller because the room may already be forgotten: after a room ends,
// g.room_id is 0 while its DEAD events still have to name it.
void fire_signaling(std::uint16_t member, std::uint16_t event, std::int32_t error, std::uint64_t room) {
    std::unique_lock lock{g.mu};
    const std::uint64_t fn = g.sig_cb;
    const std::uint64_t arg = g.sig_arg;
    const std::uint32_t ctx = g.ctx_id;
    lock.unlock();
    if (fn == 0) {
        return;
    }
    if (Trace()) {
        Log("np: SIGNALING_CB event 0x%x member %u", event, member);
    }
    CallGuest(fn, ctx, room, member, event, error, arg);
}

// Takes the ids by value, since callers clear or change the peers table right after. One job
// reports them in list order, due at once and so ahead of the room, member and leave callbacks
// queued with a delay beside it.
void schedule_dead(std::vector<std::uint16_t> ids, std::int32_t error, std::uint64_t room) {
    if (ids.empty()) {
        return;
    }
    DispatchAfter(0, Prio::Signaling, [ids = std::move(ids), error, room] {
        for (const std::uint16_t id : ids) {
            fire_signaling(id, kEvSignalingDead, error, room);
        }
    });
}

// ---- Rooms ----

std::vector<Peer> room_peers() {
    // Provisional entries are known by online id alone and have no member number the game could
    // use, so they are left out of everything the game is told about the room.
    std::vector<Peer> peers = PeersAll();
    std::erase_if(peers, [](const Peer& p) { return p.member_id >= kFirstProvisional; });
    return peers;
}

// Caller holds `g.mu`. The room's members other than the player.
std::size_t others_in_room_locked() {
    const std::vector<Peer> peers = room_peers();
    // The player's own entry, should the table have one, is not counted; callers add 1 for the
    // player.
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return p.member_id != g.member_id; }));
}

std::vector<std::uint16_t> room_peer_ids() {
    std::vector<std::uint16_t> ids;
    for (const Peer& p : room_peers()) {
        ids.push_back(p.member_id);
    }
    return ids;
}

// Caller holds `g.mu`.
void schedule_established_for_all(std::int64_t delay_ms) {
    // The member list is fixed now, with the player last, while the room id is read when the job
    // runs. Someone who joins during the delay is not in this list and gets an event from
    // on_member_joined. In a room just created the table is empty, so the player's own id is the
    // only one reported.
    std::vector<std::uint16_t> ids = room_peer_ids();
    ids.push_back(g.member_id);
    DispatchAfter(delay_ms, Prio::Signaling, [ids = std::move(ids)] {
        std::uint64_t room = 0;
        {
            std::scoped_lock lock{g.mu};
            room = g.room_id;
        }
        for (const std::uint16_t id : ids) {
            fire_signaling(id, kEvSignalingEstablished, 0, room);
        }
    });
}

// Expects a zeroed record from Hold and sets just the fields that differ; `next` is linked by the
// caller when there is a list.
void fill_member(OrbisNpMatching2RoomMemberDataInternal& rec, const std::string& online, std::uint16_t member_id,
                 bool owner) {
    FillNpId(&rec.npId, online.c_str());
    rec.memberId = member_id;
    rec.natType = 1;
    rec.flagAttr = owner ? kOwnerFlag : 0;
}

// Caller holds `g.mu`. One buffer: the response, the room data at 40, the records from 128.
OrbisNpMatching2CreateJoinRoomResponse* build_room_response(std::uint64_t room_id, std::uint16_t self_id,
                                                            std::uint16_t owner_id, std::uint16_t max_slot,
                                                            KeepAlive& keep) {
    using Response = OrbisNpMatching2CreateJoinRoomResponse;
    using Member = OrbisNpMatching2RoomMemberDataInternal;
    constexpr std::size_t kRoomDataAt = sizeof(Response);
    constexpr std::size_t kMembersAt = 128;
    static_assert(kRoomDataAt + sizeof(OrbisNpMatching2RoomDataInternal) == kMembersAt);
    const std::vector<Peer> peers = room_peers();
    // One record for the player plus one per peer. Two peers give n = 3, so the buffer is 128
    // bytes plus three member records.
    const std::size_t n = peers.size() + 1;
    auto* resp = Hold<Response>(HeldKind::Room, kMembersAt - sizeof(Response) + sizeof(Member) * n, keep);
    auto* base = reinterpret_cast<std::uint8_t*>(resp);
    auto* room = reinterpret_cast<OrbisNpMatching2RoomDataInternal*>(base + kRoomDataAt);
    auto* records = reinterpret_cast<Member*>(base + kMembersAt);

    const std::uint16_t limit = max_slot != 0 ? max_slot : kDefaultSlots;
    room->publicSlots = limit;
    room->maxSlot = limit;
    // The test avoids an unsigned wrap. With 5 slots and 2 members, 3 are open; with 5 or more
    // members the count is 0 instead of a huge number.
    room->openPublicSlots = n < limit ? static_cast<std::uint16_t>(limit - n) : 0;
    room->serverId = 1;
    room->worldId = 1;
    room->lobbyId = 1;
    room->roomId = room_id;

    Member* me = &records[0];
    Member* owner = nullptr;
    fill_member(records[0], OnlineId(), self_id, self_id == owner_id);
    if (self_id == owner_id) {
        owner = &records[0];
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Member& rec = records[i + 1];
        const bool is_owner = peers[i].member_id == owner_id;
        fill_member(rec, peers[i].online_id, peers[i].member_id, is_owner);
        if (peers[i].member_id == self_id) {
            me = &rec;
        }
        if (is_owner) {
            owner = &rec;
        }
    }
    // Member id 1 is bit 0, so ids 1 and 3 give binary 101. An id outside 1 to 64 gets no bit,
    // because a shift by 64 or more is undefined. The same loop links the records; the last `next`
    // stays null from the zeroed buffer.
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n) {
            records[i].next = &records[i + 1];
        }
        const std::uint16_t id = records[i].memberId;
        if (id >= 1 && id <= 64) {
            mask |= std::uint64_t{1} << (id - 1);
        }
    }
    room->joinedSlotMask = mask;
    resp->roomData = room;
    resp->members.members = &records[0];
    resp->members.membersNum = n;
    resp->members.me = me;
    // When no record carries the owner's id, the player's own record stands in, so the game never
    // receives a null owner.
    resp->members.owner = owner != nullptr ? owner : me;
    return resp;
}

// Caller holds `g.mu`. The update at 0, the member record at 40.
OrbisNpMatching2RoomMemberUpdate* build_member_update(const Peer& p, std::uint8_t cause, KeepAlive& keep) {
    // The record sits directly behind the update in the same buffer, so a single KeepAlive covers
    // both and `info + 1` is its address.
    auto* info = Hold<OrbisNpMatching2RoomMemberUpdate>(HeldKind::MemberUpdate,
                                                        sizeof(OrbisNpMatching2RoomMemberDataInternal), keep);
    auto* rec = reinterpret_cast<OrbisNpMatching2RoomMemberDataInternal*>(info + 1);
    fill_member(*rec, p.online_id, p.member_id, p.member_id == g.owner_id);
    info->roomMemberDataInternal = rec;
    info->eventCause = cause;
    return info;
}

// Caller holds `g.mu`.
OrbisNpMatching2RoomUpdate* build_room_update(std::uint8_t cause, const std::uint8_t* opt, std::size_t opt_len,
                                              KeepAlive& keep) {
    auto* info = Hold<OrbisNpMatching2RoomUpdate>(HeldKind::RoomUpdate, 0, keep);
    info->eventCause = cause;
    // 24 option bytes are cut to the first 16 and the length says 16. An ending without options
    // leaves the bytes zero and the length 0.
    const std::size_t k = std::min(opt_len, kMaxOptData);
    if (opt_len != 0 && opt != nullptr) {
        std::memcpy(info->optData.data, opt, k);
    }
    info->optData.len = k;
    return info;
}

// Caller holds `g.mu`. Queues no event for the game, so callers must first take the peer ids and
// the room id they want to report: both are gone afterwards. joining_room is left alone, so a join
// still waiting for its reply is not disturbed.
void forget_room_locked() {
    g.in_room = false;
    g.session_id.clear();
    g.room_id = 0;
    g.owner_id = 0;
    g.max_slot = 0;
    PeersClear();
    RoomClear();
    SignalingReset();
    release_room_held_locked();
}

// Ends the player's own session. The service hears of it from a service job, so neither the game's
// thread, nor `g.mu`, nor "EMH:np" waits for the service; the job precedes any room request queued
// after it.
void end_session_locked(const char* why) {
    // Caller holds `g.mu`. A pending leave goes on even outside a room, because the game still has
    // to get its LeaveRoom answer.
    if (!g.in_room && !g.leave_pending) {
        return;
    }
    Log("np: session over (%s): room %llu", why, static_cast<unsigned long long>(g.room_id));
    // The session and member ids are captured by value, since forget_room_locked clears the
    // session below before the job need have run. The service's reply is not looked at: locally
    // the room is over whatever it says.
    if (!g.session_id.empty()) {
        // Ahead of any room request the game makes next: the service worker keeps their order.
        ServiceCall([sid = g.session_id, mid = g.member_id] {
            Json reply;
            std::string error;
            ServerLeaveRoom(sid, mid, reply, error);
        });
    }
    schedule_dead(room_peer_ids(), kErrTerminatedByMyself, g.room_id);
    // The DEAD events queued above are due at once and this answer after 300 ms, so the game sees
    // its peers go before it hears that the leave succeeded.
    if (g.leave_pending) {
        g.leave_pending = false;
        queue_request(kRoomAnswerDelayMs, g.leave_opt, g.leave_req, kEvLeaveRoom, 0, 0);
    }
    forget_room_locked();
}

// The members of an event or of a member object that the handlers read, each text cut to what any
// of them holds (an online id 16 characters, a dotted address 15, a kick's option bytes 24 in
// Base64): a record with oversized fields costs no more than a plain one, also while it waits on
// "EMH:np". Arrays and objects are left out, so no nested value the service sent is copied.
Json trimmed_event(const Json& ev) {
    static constexpr const char* kKeys[] = {
        "Name",        "RoomId",       "MemberId",      "OnlineId",     "PeerOnlineId",  "Addr",
        "Port",        "LocalAddr",    "LocalPort",     "MappedAddr",   "MappedPort",    "Reason",
        "OptData",     "_Deferred",    "HostOnlineId",  "HostAddr",     "HostPort",      "HostLocalAddr",
        "HostLocalPort", "HostMappedAddr", "HostMappedPort",
    };
    constexpr std::size_t kLongestText = 64;
    // Anything but an object becomes an empty object, so the handlers' reads then give their
    // defaults and need no type check.
    Json out = Json::object();
    if (!ev.is_object()) {
        return out;
    }
    // A handler sees only fields named in kKeys, so a new field has to be added there as well.
    // "_Deferred" belongs to the list because a deferred event passes through here again: without
    // it the counter would restart at 0 each time and the event could be put off without end.
    for (const char* key : kKeys) {
        const auto it = ev.find(key);
        if (it == ev.end()) {
            continue;
        }
        if (it->is_string()) {
            out[key] = it->get_ref<const std::string&>().substr(0, kLongestText);
        } else if (it->is_primitive()) {
            out[key] = *it;
        }
    }
    return out;
}

// The room's size as the service names it: 1 to 64 members (a larger number would let a member
// list name more peers than a room holds); `dflt` when absent or 0.
std::uint16_t room_size(const Json& reply, std::int64_t dflt) {
    // A reply of 100 gives 64, while 0, a negative number or no number gives `dflt`. The default
    // is clamped too, so an oversized request from the game also ends at 64.
    const std::int64_t named = IntOf(reply, "MaxMembers", dflt);
    const std::int64_t size = named > 0 ? named : dflt;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kMaxRoomMembers)));
}

bool room_failed(bool ok, const Json& reply, const std::string& error, const char* what) {
    // Success needs both a completed request and a "ResKind" of 0. A reply without one reads as -1
    // and counts as failed. The log prefers the client's error text and falls back on the
    // service's "Message".
    if (ok && IntOf(reply, "ResKind", -1) == 0) {
        return false;
    }
    Log("np: %s failed: %s", what, Printable(error.empty() ? StrOf(reply, "Message", "") : error).c_str());
    return true;
}

// Runs on the service worker. The request blocks, so it is made before `g.mu` is taken; otherwise
// each game call into this module would wait for the service. The state changes and the answer
// then follow under one lock.
void create_room_job(std::uint32_t id, M2Opt o, std::uint16_t max) {
    Json body = Json::object();
    HostExtra(body);
    Json reply;
    std::string error;
    const bool ok = ServerCreateRoom(max, body, reply, error);
    std::int32_t result = 0;
    std::uint64_t data = 0;
    KeepAlive keep;
    std::unique_lock lock{g.mu};
    if (room_failed(ok, reply, error, "create_room")) {
        result = kErrConnection;
    } else {
        // The creator is the owner as well, and counts as member 1 when the reply names no id.
        const auto room = static_cast<std::uint64_t>(IntOf(reply, "RoomId", 0));
        g.session_id = StrOf(reply, "SessionId", "");
        g.room_id = room;
        g.member_id = static_cast<std::uint16_t>(IntOf(reply, "MemberId", 1));
        g.owner_id = g.member_id;
        g.max_slot = room_size(reply, max != 0 ? max : kDefaultSlots);
        g.is_host = true;
        g.in_room = true;
        g.room_since_ms = NowMs();
        // Must come before build_room_response, which lists whatever the peers table holds;
        // entries left from earlier would appear as members of the new room.
        PeersClear();
        RoomSet(g.session_id, g.member_id);
        // The room's size is the service's, which may be smaller than the one asked for.
        data = Addr(build_room_response(room, g.member_id, g.member_id, g.max_slot, keep));
        Log("np: room %llu created, we are member %u", static_cast<unsigned long long>(room), g.member_id);
    }
    // On failure `data` is 0 and `keep` is empty, so the game gets the error code with no response
    // to read.
    queue_request(kRoomAnswerDelayMs, o, id, kEvCreateJoinRoom, result, data, std::move(keep));
    if (result == 0) {
        schedule_established_for_all(kCreateEstablishedDelayMs);
    }
}

// Like create_room_job it calls the service first and locks afterwards. It then fills the peers
// table from the reply before building the response, because the response is made from that table.
void join_room_job(std::uint32_t id, M2Opt o, std::uint64_t room) {
    Json reply;
    std::string error;
    const bool ok = ServerJoinRoom(room, reply, error);
    std::int32_t result = 0;
    std::uint64_t data = 0;
    KeepAlive keep;
    std::unique_lock lock{g.mu};
    // Cleared only if it still names this job's room: a later JoinRoom may have stored another
    // one, whose early events must go on being deferred.
    if (g.joining_room == room) {
        g.joining_room = 0;
    }
    if (room_failed(ok, reply, error, "join_room")) {
        result = kErrConnection;
    } else {
        g.session_id = StrOf(reply, "SessionId", "");
        g.room_id = room;
        g.member_id = static_cast<std::uint16_t>(IntOf(reply, "MemberId", 2));
        g.owner_id = static_cast<std::uint16_t>(IntOf(reply, "OwnerMemberId", 1));
        g.max_slot = room_size(reply, kDefaultSlots);
        g.is_host = false;
        g.in_room = true;
        g.room_since_ms = NowMs();
        // Only numbered members are erased, not the whole table as on create, so provisional peers
        // known by online id keep their endpoints.
        for (const std::uint16_t member : room_peer_ids()) {
            PeersErase(member);
        }
        if (reply.is_object() && reply.contains("Members") && reply["Members"].is_array()) {
            // The room holds the player and at most max_slot - 1 others, whatever the list names.
            Json members = Json::array();
            // The player's own object is kept wherever it stands in the list and does not use up a
            // place. With 4 slots and a list of the player and five others, the player and the
            // first three others are taken.
            std::size_t others = 0;
            for (const Json& m : reply["Members"]) {
                if (static_cast<std::uint16_t>(IntOf(m, "MemberId", 0)) == g.member_id) {
                    members.push_back(trimmed_event(m));
                } else if (others + 1 < g.max_slot) {
                    members.push_back(trimmed_event(m));
                    ++others;
                }
            }
            PeersFromMembers(members, g.max_slot);
        }
        // SignalingPeerKnown looks the member up in the peers table, so this has to follow the
        // upserts above.
        for (const Peer& p : PeersAll()) {
            SignalingPeerKnown(p.member_id);
        }
        RoomSet(g.session_id, g.member_id);
        data = Addr(build_room_response(room, g.member_id, g.owner_id, g.max_slot, keep));
        Log("np: joined room %llu as member %u with %zu peers", static_cast<unsigned long long>(room), g.member_id,
            room_peers().size());
    }
    queue_request(kRoomAnswerDelayMs, o, id, kEvJoinRoom, result, data, std::move(keep));
    if (result == 0) {
        schedule_established_for_all(kJoinEstablishedDelayMs);
    }
}

// Runs on the service worker with the session and member id as they were when the game called, so
// a room change in between cannot redirect the kick. A successful request does not remove the
// member here; that is on_member_left's work.
void kick_job(std::uint32_t id, M2Opt o, OrbisNpMatching2KickoutRoomMemberRequest r, std::string sid,
              std::uint16_t me) {
    std::int32_t result = 0;
    if (!sid.empty()) {
        std::string error;
        if (!ServerKickMember(sid, r.memberId, me, r.optData.data, std::min<std::uint64_t>(r.optData.len, kMaxOptData),
                              error)) {
            // The member stays in the room at the service, so it stays here too.
            Log("np: kick of member %u failed: %s", r.memberId, Printable(error).c_str());
            result = kErrConnection;
        }
    } else {
        // Without a session there is no service to ask, so the kick is played back as the event
        // that would report it and takes the usual on_member_left path. The lock covers just the
        // read of the room id, because on_server_event locks `g.mu` itself and would deadlock
        // inside it.
        Json ev{{"Name", "room_member_left"}, {"MemberId", r.memberId}, {"Reason", "kicked"}};
        {
            std::scoped_lock lock{g.mu};
            ev["RoomId"] = g.room_id;
        }
        on_server_event(ev);
    }
    queue_request(kAnswerDelayMs, o, id, kEvKickoutRoomMember, result, 0);
}

// ---- Checked request entry ----

/// Under `g.mu`: a mismatching context gives `kErrContext` and takes no id.
std::int32_t answer_request(std::uint16_t ctx, const M2Opt* opt, std::uint32_t* req_out, std::uint16_t event,
                            std::int32_t error, const char* what) {
    // The return value 0 says only that the request was accepted. Its outcome, `error`, reaches
    // the game through the callback 100 ms later, without the service being asked.
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_out);
    if (Trace()) {
        Log("sceNpMatching2%s req %u: answered here", what, id);
    }
    queue_request(kAnswerDelayMs, opt_or_default(opt), id, event, error, 0);
    return 0;
}

// ---- Server events ----

bool is_loopback(std::uint32_t addr) {
    return (addr & 0xFF) == 127;
}

bool server_is_local() {
    const Libraries::Http::Origin service = Libraries::Http::ParseOrigin(NpBase());
    return service.valid && Libraries::Http::IsLoopbackHost(service.host);
}

// Caller holds `g.mu`.
bool defer_for_join_locked(const Json& ev) {
    // The poller can deliver a member event before the join reply has been processed. Such an
    // event, naming the room being joined while the player is in none, is queued again with its
    // count raised. True tells the caller to stop; any other event is to be handled now.
    const auto room = static_cast<std::uint64_t>(IntOf(ev, "RoomId", 0));
    const std::int64_t deferred = IntOf(ev, "_Deferred", 0);
    if (room == 0 || g.in_room || room != g.joining_room || deferred >= kMaxDeferrals) {
        return false;
    }
    Json copy = ev;
    copy["_Deferred"] = deferred + 1;
    DispatchAfter(kDeferDelayMs, Prio::RoomEvent, [copy = std::move(copy)] { on_server_event(copy); });
    return true;
}

// Caller holds `g.mu`.
void room_gone_locked(std::uint16_t event, std::uint8_t cause, const std::uint8_t* opt, std::size_t opt_len,
                      const std::string& why) {
    // Several causes can report the same end, such as a close event and a heartbeat verdict. The
    // first one clears in_room, so the game is told once.
    if (!g.in_room) {
        return;
    }
    // Copied because forget_room_locked zeroes g.room_id at the end, while the DEAD events and the
    // room event still have to name the room.
    const std::uint64_t room = g.room_id;
    Log("np: room %llu gone (%s): the game hears 0x%x", static_cast<unsigned long long>(room), Printable(why).c_str(),
        event);
    std::vector<std::uint16_t> ids;
    for (const Peer& p : room_peers()) {
        ids.push_back(p.member_id);
        SignalingPeerDead(p.online_id);
    }
    schedule_dead(std::move(ids), kErrTerminatedByPeer, room);
    KeepAlive keep;
    const std::uint64_t info = Addr(build_room_update(cause, opt, opt_len, keep));
    // Due 100 ms after the DEAD events queued above, so the game loses its peers first and the
    // room second. The job owns `keep`, which holds `info` valid until the callback has returned.
    DispatchAfter(kRoomEventDelayMs, Prio::RoomEvent, [event, info, room, keep = std::move(keep)] {
        std::unique_lock lock{g.mu};
        call_room_cb(lock, event, room, info);
    });
    forget_room_locked();
}

// The peer is copied because on_member_left erases it from the table straight away. The update
// buffer is built only on delivery, and the local `keep` holds it through the callback.
void queue_member_event(std::uint16_t event, const Peer& p, std::uint8_t cause, std::int64_t delay_ms) {
    DispatchAfter(delay_ms, Prio::RoomEvent, [event, p, cause] {
        std::unique_lock lock{g.mu};
        KeepAlive keep;
        const std::uint64_t info = Addr(build_member_update(p, cause, keep));
        call_room_cb(lock, event, g.room_id, info);
    });
}

void on_room_closed(const Json& ev) {
    std::scoped_lock lock{g.mu};
    // An event without a room id, or with 0, closes whatever room the player is in; one naming
    // another room is ignored.
    const auto rid = static_cast<std::uint64_t>(IntOf(ev, "RoomId", 0));
    if (rid != 0 && rid != g.room_id) {
        return;
    }
    const std::string reason = StrOf(ev, "Reason", "");
    room_gone_locked(kEvRoomDestroyed, reason == "host_left" ? kCauseLeave : kCauseServerOperation, nullptr, 0,
                     "room closed: " + reason);
}

void on_guest_invite(const Json& ev) {
    // Rewrites the "Host..." fields as an ordinary member object and stores the host as member 1,
    // so its endpoint is in the peers table before the player has joined.
    std::scoped_lock lock{g.mu};
    Json host = Json::object();
    host["MemberId"] = 1;
    host["OnlineId"] = StrOf(ev, "HostOnlineId", "");
    host["Addr"] = StrOf(ev, "HostAddr", "");
    host["Port"] = IntOf(ev, "HostPort", 0);
    host["LocalAddr"] = StrOf(ev, "HostLocalAddr", "");
    host["LocalPort"] = IntOf(ev, "HostLocalPort", 0);
    host["MappedAddr"] = StrOf(ev, "HostMappedAddr", "");
    host["MappedPort"] = IntOf(ev, "HostMappedPort", 0);
    Peer before;
    // Keeps the earlier entry so that it can be put back if the invite turns out to carry a
    // loopback address that means nothing here.
    const bool had = PeersGet(1, &before);
    PeersFromMembers(Json::array({host}), 1);
    Peer now;
    if (PeersGet(1, &now) && is_loopback(now.addr) && !server_is_local()) {
        // A loopback host names this PC only when the service itself runs here.
        if (had) {
            PeersUpsert(before);
        } else {
            PeersErase(1);
        }
    }
    Log("np: guest_invite: room %lld from %s (%s:%lld)", static_cast<long long>(IntOf(ev, "RoomId", 0)),
        Printable(StrOf(ev, "HostOnlineId", "")).c_str(), Printable(StrOf(ev, "HostAddr", "")).c_str(),
        static_cast<long long>(IntOf(ev, "HostPort", 0)));
}

// The deferral check has to come before the room check: while a join is pending g.room_id is still
// 0, and the event would be thrown away as belonging to another room.
void on_member_left(const Json& ev) {
    std::scoped_lock lock{g.mu};
    const auto mid = static_cast<std::uint16_t>(IntOf(ev, "MemberId", 0));
    if (defer_for_join_locked(ev)) {
        return;
    }
    if (static_cast<std::uint64_t>(IntOf(ev, "RoomId", 0)) != g.room_id) {
        return;
    }
    // The entry is erased below, so a repeated event for the same member finds nothing and the
    // game is not told twice.
    Peer p;
    if (!PeersGet(mid, &p)) {
        return;
    }
    const std::string reason = StrOf(ev, "Reason", "");
    // "kicked" gives the kick cause, "leave_room" or no reason the ordinary leave, and any other
    // text counts as a member who disappeared.
    const std::uint8_t cause = reason == "kicked"                           ? kCauseKickout
                               : reason == "leave_room" || reason.empty() ? kCauseLeave
                                                                          : kCauseMemberDisappeared;
    Log("np: member %u (%s) left (%s)", mid, Printable(p.online_id).c_str(), Printable(reason).c_str());
    schedule_dead({mid}, kErrTerminatedByPeer, g.room_id);
    queue_member_event(kEvMemberLeft, p, cause, kRoomEventDelayMs);
    SignalingPeerDead(p.online_id);
    PeersErase(mid);
    // The same player may also have a provisional entry under the online id, which would otherwise
    // outlive the member. PeersAll returns a copy, so erasing inside the loop is fine.
    for (const Peer& other : PeersAll()) {
        if (other.member_id >= kFirstProvisional && other.online_id == p.online_id) {
            PeersErase(other.member_id);
        }
    }
}

void on_peer_deactivated(const Json& ev) {
    // Either key may name the peer, "OnlineId" first. No module state is touched, so `g.mu` is not
    // needed.
    std::string id = StrOf(ev, "OnlineId", "");
    if (id.empty()) {
        id = StrOf(ev, "PeerOnlineId", "");
    }
    if (!id.empty()) {
        SignalingPeerDead(id);
    }
}

void on_member_joined(const Json& ev) {
    std::scoped_lock lock{g.mu};
    const auto mid = static_cast<std::uint16_t>(IntOf(ev, "MemberId", 0));
    if (defer_for_join_locked(ev)) {
        return;
    }
    if (mid == 0 || !g.in_room || mid == g.member_id ||
        static_cast<std::uint64_t>(IntOf(ev, "RoomId", 0)) != g.room_id) {
        return;
    }
    Peer before;
    const bool known = PeersGet(mid, &before);
    // The table stores online ids cut to 16 characters, so the event's id is cut the same way;
    // otherwise a longer one would look like a new player at every repeat.
    const bool same = known && before.online_id == StrOf(ev, "OnlineId", "").substr(0, kOnlineIdChars);
    // Only an id not yet in the table can make the room grow. With 4 slots and three others
    // present, 3 + 1 reaches the limit and the event is ignored, while an update to a known member
    // still passes.
    if (!known && others_in_room_locked() + 1 >= g.max_slot) {
        // The room is full: a service that names more members than it holds is not followed.
        Log("np: member %u ignored: room %llu already holds its %u members", mid,
            static_cast<unsigned long long>(g.room_id), g.max_slot);
        return;
    }
    if (PeersFromMembers(Json::array({ev}), 1) == 0) {
        return;
    }
    Peer p;
    if (!PeersGet(mid, &p)) {
        return;
    }
    SignalingPeerKnown(p.member_id);
    // A repeat for the same id and name has refreshed the endpoint above; the game already heard
    // of the member and gets no second joined event.
    if (same) {
        return;
    }
    Log("np: member %u (%s) joined room %llu", mid, Printable(p.online_id).c_str(),
        static_cast<unsigned long long>(g.room_id));
    queue_member_event(kEvMemberJoined, p, 0, kMemberJoinedDelayMs);
    // Due 500 ms after the joined event, so the game knows the member before its connection is
    // reported. The newcomer comes first, then the player's own id.
    DispatchAfter(kMemberEstablishedDelayMs, Prio::Signaling, [mid] {
        std::uint64_t room = 0;
        std::uint16_t self = 0;
        {
            std::scoped_lock inner{g.mu};
            room = g.room_id;
            self = g.member_id;
        }
        fire_signaling(mid, kEvSignalingEstablished, 0, room);
        fire_signaling(self, kEvSignalingEstablished, 0, room);
    });
}

void on_member_kicked(const Json& ev) {
    std::scoped_lock lock{g.mu};
    if (static_cast<std::uint64_t>(IntOf(ev, "RoomId", 0)) != g.room_id ||
        static_cast<std::uint16_t>(IntOf(ev, "MemberId", 0)) != g.member_id) {
        return;
    }
    // The decoded bytes need to live only through this call, because build_room_update copies them
    // into the buffer the game will read.
    const std::vector<std::uint8_t> opt = b64_decode(StrOf(ev, "OptData", ""));
    room_gone_locked(kEvKickedOut, kCauseKickout, opt.data(), opt.size(), "kicked by the host");
}

// The service answered at `at` that the player is no longer in room session `sid`. Events it sent
// before that answer (a kick with its option bytes, the room's end with its reason) say why, so
// the room ends here only once the event channel has caught up with `at` (or after
// kVerdictWaitMs) and no event has ended it meanwhile.
void out_of_room_verdict(const std::string& sid, std::int64_t at) {
    {
        // Comparing session ids keeps a late verdict on an old session from ending a room entered
        // since.
        std::scoped_lock lock{g.mu};
        if (!g.in_room || g.session_id != sid) {
            return;
        }
    }
    // Queues itself again instead of waiting, since a wait on the dispatcher's thread would hold
    // up every game callback. At 50 ms a check, 15 s allow about 300 of them.
    if (!Detail::EventsCaughtUp(at) && NowMs() - at < kVerdictWaitMs) {
        DispatchAfter(kVerdictCheckMs, Prio::Request, [sid, at] { out_of_room_verdict(sid, at); });
        return;
    }
    // The mutex was free during the check above, so an event may have ended or replaced the room
    // meanwhile; both conditions are tested again.
    std::scoped_lock lock{g.mu};
    if (g.in_room && g.session_id == sid) {
        room_gone_locked(kEvRoomDestroyed, kCauseServerOperation, nullptr, 0, "the server has no room for us");
    }
}

// Declared ahead because the two functions keep each other going: the loop hands heartbeat_call to
// the service worker, and that queues the loop again.
void heartbeat_loop();

// On the service worker, so a slow service holds no game callback.
void heartbeat_call() {
    std::string sid;
    std::uint16_t mid = 0;
    {
        std::scoped_lock lock{g.mu};
        if (g.in_room && !g.session_id.empty()) {
            sid = g.session_id;
            mid = g.member_id;
        }
    }
    // Only a definite 0 starts a verdict. A failed request gives -1 and leaves the room alone, so
    // a network fault does not end it.
    if (!sid.empty() && ServerHeartbeat(sid, mid) == 0) {
        const std::int64_t at = NowMs();
        DispatchAfter(0, Prio::Request, [sid, at] { out_of_room_verdict(sid, at); });
    }
    // Queued after the reply, so heartbeats do not overlap and a slow answer stretches the period
    // beyond 5 s. The loop also runs outside rooms, where it sends nothing.
    DispatchAfter(kHeartbeatPeriodMs, Prio::Request, heartbeat_loop);
}

void heartbeat_loop() {
    ServiceCall(heartbeat_call);
}

// ---- Registration ----

struct M2Row {
    // The symbol is registered under `nid`; `name` is not passed to the resolver.
    const char* nid;
    const char* name;
    const void* entry;
};

template <auto F>
const void* M2Entry() {
    return reinterpret_cast<const void*>(&Core::Loader::GuestEntry<F>::Call);
}

} // namespace

std::vector<std::uint8_t> b64_decode(const std::string& in) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        }
        if (v < 0) {
            continue;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Called from the poller thread, from deferred jobs on "EMH:np" and from kick_job on the service
// worker. The handlers that need `g.mu` lock it themselves, so a caller must not hold it.
void on_server_event(const Json& raw) {
    const Json ev = trimmed_event(raw);
    const std::string name = StrOf(ev, "Name", "");
    if (name == "room_closed") {
        on_room_closed(ev);
    } else if (name == "guest_invite") {
        on_guest_invite(ev);
    } else if (name == "room_member_left") {
        on_member_left(ev);
    } else if (name == "peer_deactivated") {
        on_peer_deactivated(ev);
    } else if (name == "room_member_joined") {
        on_member_joined(ev);
    } else if (name == "room_member_kicked") {
        on_member_kicked(ev);
    } else if (Trace()) {
        Log("np: event %s ignored", Printable(name).c_str());
    }
}

// ---- Context overrides ----

std::int32_t m2_initialize(const void*) {
    Log("sceNpMatching2Initialize");
    return 0;
}

std::int32_t m2_terminate() {
    std::scoped_lock lock{g.mu};
    // PollerStop only asks the threads to end and does not wait for them. Waiting here with `g.mu`
    // held could deadlock with an event handler that wants the same mutex.
    PollerStop();
    g.started = false;
    return 0;
}

std::int32_t m2_create_context(const void*, std::uint16_t* ctx_id) {
    if (ctx_id == nullptr) {
        return kErrInvalidArg;
    }
    std::scoped_lock lock{g.mu};
    // There is a single context: a second create returns the same id, 1, and leaves callbacks and
    // room as they are.
    if (g.ctx_id == 0) {
        g.ctx_id = 1;
    }
    *ctx_id = static_cast<std::uint16_t>(g.ctx_id);
    Log("sceNpMatching2CreateContext -> %u", g.ctx_id);
    return 0;
}

std::int32_t m2_register_context_cb(void* callback, void* arg) {
    std::scoped_lock lock{g.mu};
    g.ctx_cb = Addr(callback);
    g.ctx_arg = Addr(arg);
    return 0;
}

std::int32_t m2_context_start(std::uint16_t ctx, std::uint64_t) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    // A repeated start succeeds without a second started event; a stop or terminate clears the
    // flag and makes a new start take effect.
    if (g.started) {
        return 0;
    }
    g.started = true;
    Log("sceNpMatching2ContextStart -> server %s", NpBase().c_str());
    SetSignalingGate();
    PollerStart(on_server_event);
    // The heartbeat loop requeues itself for good, so it is started once per process. Starting it
    // again after a stop would leave two loops running. The static is guarded by `g.mu`.
    static bool heartbeat_started = false;
    if (!heartbeat_started) {
        heartbeat_started = true;
        DispatchAfter(kHeartbeatPeriodMs, Prio::Request, heartbeat_loop);
    }
    // A failure is only logged: the started event below is queued either way and does not wait for
    // the service.
    ServiceCall([] {
        Json reply;
        std::string error;
        if (!ServerContextStart(reply, error)) {
            Log("np: context_start failed: %s", Printable(error).c_str());
        }
    });
    DispatchAfter(kContextStartedDelayMs, Prio::Context, [] { fire_context(kEvContextStarted); });
    return 0;
}

std::int32_t m2_context_stop(std::uint16_t) {
    std::scoped_lock lock{g.mu};
    PollerStop();
    g.started = false;
    return 0;
}

std::int32_t m2_destroy_context(std::uint16_t) {
    std::scoped_lock lock{g.mu};
    PollerStop();
    // Ends the room at the service as well. The callbacks are zeroed below while the mutex is
    // still held, and fire_signaling reads its callback under that mutex, so the DEAD events
    // queued here find none and stay silent.
    end_session_locked("context destroyed");
    g.started = false;
    g.lobby_cb = 0;
    g.sig_cb = 0;
    g.room_cb = 0;
    g.ctx_cb = 0;
    return 0;
}

std::int32_t m2_get_server_id(std::uint16_t ctx, std::uint16_t* server_id) {
    if (server_id == nullptr) {
        return kErrInvalidArg;
    }
    if (ctx != current_ctx()) {
        return kErrContext;
    }
    *server_id = 1;
    return 0;
}

std::int32_t m2_set_default_opt(std::uint16_t, const M2Opt* opt) {
    std::scoped_lock lock{g.mu};
    // A null pointer leaves the earlier default in place.
    if (opt != nullptr) {
        g.dflt = *opt;
    }
    return 0;
}

std::int32_t m2_register_room_event_cb(std::uint16_t, void* callback, void* arg) {
    std::scoped_lock lock{g.mu};
    g.room_cb = Addr(callback);
    g.room_arg = Addr(arg);
    return 0;
}

std::int32_t m2_register_signaling_cb(std::uint16_t, void* callback, void* arg) {
    std::scoped_lock lock{g.mu};
    g.sig_cb = Addr(callback);
    g.sig_arg = Addr(arg);
    return 0;
}

std::int32_t m2_register_lobby_event_cb(std::uint16_t, void* callback, void* arg) {
    std::scoped_lock lock{g.mu};
    g.lobby_cb = Addr(callback);
    g.lobby_arg = Addr(arg);
    return 0;
}

std::int32_t m2_get_world_info_list(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_id);
    // The answer is built at delivery and describes one fixed world, without asking the service.
    // The World record follows the response in the same buffer, and world id 1 matches the one
    // build_room_response puts into rooms.
    DispatchAfter(kAnswerDelayMs, Prio::Request, [o = opt_or_default(opt), id] {
        std::uint64_t data = 0;
        KeepAlive keep;
        {
            std::scoped_lock inner{g.mu};
            auto* resp = Hold<OrbisNpMatching2GetWorldInfoListResponse>(HeldKind::Answer, sizeof(World), keep);
            auto* world = reinterpret_cast<World*>(resp + 1);
            resp->world = reinterpret_cast<OrbisNpMatching2World*>(world);
            resp->worldNum = 1;
            world->worldId = 1;
            world->numOfLobby = 1;
            world->maxNumOfTotalLobby = 1;
            world->maxNumOfRoom = 1000;
            world->numOfRoom = 1000;
            data = Addr(resp);
        }
        fire_request(o, id, kEvGetWorldInfoList, 0, data);
    });
    return 0;
}

std::int32_t m2_stub_request(std::uint16_t, const void*, const M2Opt*, std::uint32_t* req_id) {
    if (req_id != nullptr) {
        take_request(req_id);
    }
    return 0;
}

// ---- Room overrides ----

std::int32_t m2_create_join_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_id);
    std::uint16_t max = kDefaultSlots;
    if (request != nullptr) {
        // Takes the slot count from the request's first two bytes; memcpy does this without
        // assuming a type or alignment for the pointer. No request means 5 slots.
        std::memcpy(&max, request, sizeof(max));
    }
    Log("sceNpMatching2CreateJoinRoom req %u maxSlot %u", id, max);
    // The service hears the old room's leave before the new room's create.
    end_session_locked("CreateJoinRoom");
    // The options are resolved to a copy before queuing, since the game's pointer need not stay
    // valid once this call returns.
    ServiceCall([id, o = opt_or_default(opt), max] { create_room_job(id, o, max); });
    return 0;
}

std::int32_t m2_join_room(std::uint16_t ctx, const void* request, const M2Opt* opt, std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_id);
    std::uint64_t room = 0;
    if (request != nullptr) {
        // The room id is the request's first eight bytes; without a request it stays 0.
        std::memcpy(&room, request, sizeof(room));
    }
    Log("sceNpMatching2JoinRoom req %u room %llu", id, static_cast<unsigned long long>(room));
    end_session_locked("JoinRoom");
    // Set after the old session has ended and before the job is queued, so member events that
    // arrive ahead of the join reply are already deferred.
    g.joining_room = room;
    ServiceCall([id, o = opt_or_default(opt), room] { join_room_job(id, o, room); });
    return 0;
}

std::int32_t m2_leave_room(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_id);
    Log("sceNpMatching2LeaveRoom req %u", id);
    // Filled in before end_session_locked, which queues the answer from these fields. A leave
    // outside any room is therefore still answered, with success.
    g.leave_pending = true;
    g.leave_req = id;
    g.leave_opt = opt_or_default(opt);
    end_session_locked("LeaveRoom");
    return 0;
}

std::int32_t m2_kickout(std::uint16_t ctx, const OrbisNpMatching2KickoutRoomMemberRequest* request, const M2Opt* opt,
                        std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    if (request == nullptr) {
        return kErrInvalidArg;
    }
    const std::uint32_t id = take_request(req_id);
    // Copied for the job, as the game may reuse its request after the call. The session and member
    // id are likewise taken now, under the lock.
    const OrbisNpMatching2KickoutRoomMemberRequest r = *request;
    Log("sceNpMatching2KickoutRoomMember req %u member %u", id, r.memberId);
    ServiceCall([id, o = opt_or_default(opt), r, sid = g.session_id, me = g.member_id] { kick_job(id, o, r, sid, me); });
    return 0;
}

std::int32_t m2_search_room(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    // There is no room search: the game learns through the usual callback that the server is not
    // available.
    return answer_request(ctx, opt, req_id, kEvSearchRoom, kErrServerNotAvailable, "SearchRoom");
}

std::int32_t m2_stub_grant_room_owner(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    // Answered as a success after 100 ms; nothing is sent to the service and no local state
    // changes. The three data setters below work the same way.
    return answer_request(ctx, opt, req_id, kEvGrantRoomOwner, 0, "GrantRoomOwner");
}

std::int32_t m2_stub_set_room_data_internal(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    return answer_request(ctx, opt, req_id, kEvSetRoomDataInternal, 0, "SetRoomDataInternal");
}

std::int32_t m2_stub_set_room_data_external(std::uint16_t ctx, const void*, const M2Opt* opt, std::uint32_t* req_id) {
    return answer_request(ctx, opt, req_id, kEvSetRoomDataExternal, 0, "SetRoomDataExternal");
}

std::int32_t m2_stub_set_room_member_data_internal(std::uint16_t ctx, const void*, const M2Opt* opt,
                                                   std::uint32_t* req_id) {
    return answer_request(ctx, opt, req_id, kEvSetRoomMemberDataInternal, 0, "SetRoomMemberDataInternal");
}

// ---- Signaling queries ----

std::int32_t m2_signaling_get_connection_status(std::uint16_t ctx, std::uint64_t, std::uint16_t member,
                                                std::int32_t* status, std::uint32_t* addr, std::uint16_t* port) {
    if (ctx != current_ctx()) {
        return kErrContext;
    }
    Peer p;
    const bool known = PeersGet(member, &p);
    // A known address is what counts as connected here, and it is reported as status 2; a member
    // who is unknown or has no address gives 0.
    const bool active = known && p.addr != 0;
    if (status != nullptr) {
        *status = active ? 2 : 0;
    }
    if (addr != nullptr) {
        *addr = known ? p.addr : 0;
    }
    // The table keeps ports in host order and the game gets network order, so the bytes are
    // swapped: 3658 (0x0E4A) becomes 0x4A0E. The address already is in network order.
    if (port != nullptr) {
        *port = active ? static_cast<std::uint16_t>((p.port >> 8) | (p.port << 8)) : 0;
    }
    return 0;
}

std::int32_t m2_signaling_get_ping_info(std::uint16_t ctx, const void* request, const M2Opt* opt,
                                       std::uint32_t* req_id) {
    std::scoped_lock lock{g.mu};
    if (ctx != g.ctx_id) {
        return kErrContext;
    }
    const std::uint32_t id = take_request(req_id);
    KeepAlive keep;
    auto* resp = Hold<OrbisNpMatching2SignalingGetPingInfoResponse>(HeldKind::Answer, 0, keep);
    resp->serverId = 1;
    resp->worldId = 1;
    resp->roomId = g.room_id;
    // A room id at the start of the request replaces the current room's, so the answer names the
    // room that was asked about.
    if (request != nullptr) {
        std::memcpy(&resp->roomId, request, sizeof(resp->roomId));
    }
    const int rtt = StunRttUs();
    // The value is twice the last STUN round trip, not a measurement to the member: 12000 us is
    // reported as 24000, and 60000 stands in until a query has been answered.
    resp->rtt = rtt > 0 ? static_cast<std::uint32_t>(2 * rtt) : kNoPingRttUs;
    queue_request(kPingAnswerDelayMs, opt_or_default(opt), id, kEvSignalingGetPingInfo, 0, Addr(resp), std::move(keep));
    return 0;
}

// ---- Registration ----

void RegisterMatching2(Core::Loader::SymbolsResolver* resolver) {
    static const M2Row rows[] = {
        {"10t3e5+JPnU", "sceNpMatching2Initialize", M2Entry<m2_initialize>()},
        {"Mqp3lJ+sjy4", "sceNpMatching2Terminate", M2Entry<m2_terminate>()},
        {"YfmpW719rMo", "sceNpMatching2CreateContext", M2Entry<m2_create_context>()},
        {"fQQfP87I7hs", "sceNpMatching2RegisterContextCallback", M2Entry<m2_register_context_cb>()},
        {"7vjNQ6Z1op0", "sceNpMatching2ContextStart", M2Entry<m2_context_start>()},
        {"-f6M4caNe8k", "sceNpMatching2ContextStop", M2Entry<m2_context_stop>()},
        {"Nz-ZE7ur32I", "sceNpMatching2DestroyContext", M2Entry<m2_destroy_context>()},
        {"LhCPctIICxQ", "sceNpMatching2GetServerId", M2Entry<m2_get_server_id>()},
        {"+8e7wXLmjds", "sceNpMatching2SetDefaultRequestOptParam", M2Entry<m2_set_default_opt>()},
        {"p+2EnxmaAMM", "sceNpMatching2RegisterRoomEventCallback", M2Entry<m2_register_room_event_cb>()},
        {"0UMeWRGnZKA", "sceNpMatching2RegisterSignalingCallback", M2Entry<m2_register_signaling_cb>()},
        {"4Nj7u5B5yCA", "sceNpMatching2RegisterLobbyEventCallback", M2Entry<m2_register_lobby_event_cb>()},
        {"rJNPJqDCpiI", "sceNpMatching2GetWorldInfoList", M2Entry<m2_get_world_info_list>()},
        {"zCWZmXXN600", "sceNpMatching2CreateJoinRoom", M2Entry<m2_create_join_room>()},
        {"CSIMDsVjs-g", "sceNpMatching2JoinRoom", M2Entry<m2_join_room>()},
        {"BD6kfx442Do", "sceNpMatching2LeaveRoom", M2Entry<m2_leave_room>()},
        {"tHD5FPFXtu4", "sceNpMatching2SignalingGetConnectionStatus", M2Entry<m2_signaling_get_connection_status>()},
        {"VqZX7POg2Mk", "sceNpMatching2SearchRoom", M2Entry<m2_search_room>()},
        {"n5JmImxTiZU", "sceNpMatching2JoinLobby", M2Entry<m2_stub_request>()},
        {"BBbJ92uUdCg", "sceNpMatching2LeaveLobby", M2Entry<m2_stub_request>()},
        {"wyvlEgZ-55w", "sceNpMatching2GetLobbyInfoList", M2Entry<m2_stub_request>()},
        {"AUVfU6byg3c", "sceNpMatching2KickoutRoomMember", M2Entry<m2_kickout>()},
        {"NCP3bLGPt+o", "sceNpMatching2GrantRoomOwner", M2Entry<m2_stub_grant_room_owner>()},
        {"S9D8JSYIrjE", "sceNpMatching2SetRoomDataInternal", M2Entry<m2_stub_set_room_data_internal>()},
        {"q7GK98-nYSE", "sceNpMatching2SetRoomDataExternal", M2Entry<m2_stub_set_room_data_external>()},
        {"HoqTrkS9c5Q", "sceNpMatching2SetRoomMemberDataInternal", M2Entry<m2_stub_set_room_member_data_internal>()},
        {"wUmwXZHaX1w", "sceNpMatching2SignalingGetPingInfo", M2Entry<m2_signaling_get_ping_info>()},
    };
    constexpr const char* kLibrary = "libSceNpMatching2";
    // Library and module are registered under the same name. The three lobby rows share one
    // function, which hands out an id and queues no callback.
    for (const M2Row& row : rows) {
        resolver->AddSymbol(row.nid, kLibrary, kLibrary, Core::Loader::SymbolType::Function,
                            reinterpret_cast<std::uint64_t>(row.entry));
    }
}

namespace Detail {

void Matching2Reset() {
    std::scoped_lock lock{g.mu};
    PollerStop();
    g.started = false;
    g.ctx_cb = g.ctx_arg = g.room_cb = g.room_arg = g.sig_cb = g.sig_arg = g.lobby_cb = g.lobby_arg = 0;
    g.dflt = M2Opt{};
    g.leave_pending = false;
    g.joining_room = 0;
    g.member_id = 0;
    g.is_host = false;
    // Moves the current room's answers into their ring, so the rings have to be cleared after this
    // and not before.
    forget_room_locked();
    g.room_held.clear();
    for (auto& ring : g.held) {
        ring.clear();
    }
}

bool Matching2Holds(const void* address) {
    const auto* p = static_cast<const std::uint8_t*>(address);
    // The end is exclusive. A buffer already dropped from its ring but still carried by a queued
    // answer is not found.
    const auto inside = [p](const Held& h) { return p >= h.bytes.get() && p < h.bytes.get() + h.size; };
    std::scoped_lock lock{g.mu};
    if (std::any_of(g.room_held.begin(), g.room_held.end(), inside)) {
        return true;
    }
    return std::any_of(g.held.begin(), g.held.end(),
                       [&](const auto& ring) { return std::any_of(ring.begin(), ring.end(), inside); });
}

} // namespace Detail

} // namespace KqEmh
