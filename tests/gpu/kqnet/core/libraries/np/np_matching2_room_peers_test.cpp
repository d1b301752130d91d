// Players of one room in processes of their own (the matchmaking and signaling state is
// process-wide): this executable, started again with KQ_SIGNALING_PEER set, signs in at the
// scripted game server of the parent with its matchmaking side, runs the real P2P transport, starts
// a matchmaking context (which pings the server's UDP socket), takes a room seeded through the
// create/join builder and synchronises its peers, resolving unknown endpoints through the server.
// A watcher thread notes when each peer transport first goes ACTIVE and every matchmaking signaling
// event; each answer is one line starting "player: ".
//
// Script: "start PORT", "login NAME SERVER_PORT", "context", "room ROOM TYPE MAIN ME MEMBER..."
// (MEMBER is id:name:ip:port, ip "-" for none), "sync", "wait_established N MS" (each peer with
// ESTABLISHED and its milliseconds after ACTIVE), "transports", "wait_dead MEMBER MS", "quit".
// Through the server's rooms: "create", "join ROOM", "leave", "msg CAST DST,DST|- TEXT",
// "setdata ATTR TEXT" (each answered once its reply came back), "wait_room_event EVENT MS" and
// "wait_msg MS" (the next such event or message not yet reported).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_mm_rooms.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "peer_process.h"
#include "np_game_server.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "sanitizer.h"
#include "udp_relay.h"

namespace np_matching2_room_peers_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace SH = Libraries::Np::SignalingHandler;
using Clock = std::chrono::steady_clock;

// Writes one answer for the parent. Standard output is a pipe here and therefore buffered, so
// without the flush the parent would wait for a line that is still in this process. The prefix
// must equal the one Player hands to PeerProcess; it separates answers from the test runner's own
// output.
void Answer(const std::string& text) {
    std::printf("player: %s\n", text.c_str());
    std::fflush(stdout);
}

// Gives the context a signaling callback to hold. The body is empty because Watch takes the events
// from the queue itself.
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}

// One signaling event as the watcher copied it out of the queue. The time is when the watcher took
// it, which is never earlier than when it was queued.
struct Seen {
    u64 room = 0;
    u16 member = 0;
    u16 event = 0;
    u32 error = 0;
    Clock::time_point at;
};

// A room event or room message as one line of text, taken while its payload is alive.
std::string DescribeRoomEvent(const PendingEvent& e) {
    char head[64];
    // The %#x form gives "event 0x1101". wait_room_event compares by text prefix, so a script has
    // to write the event number in this same lowercase form.
    std::snprintf(head, sizeof(head), "event %#x", e.room_event);
    std::string text = head;
    switch (e.room_event) {
    case ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED:
    case ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT: {
        // Joined and left share one layout. For player 2 joining, the line becomes "event 0x1101
        // member 2 player2".
        const auto* update = static_cast<const OrbisNpMatching2RoomMemberUpdate*>(e.room_event_data);
        text += " member " + std::to_string(update->roomMemberDataInternal->memberId) + " " +
                update->roomMemberDataInternal->npId.handle.data;
        break;
    }
    case ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL: {
        const auto* update = static_cast<const OrbisNpMatching2RoomMemberDataInternalUpdate*>(e.room_event_data);
        text += " member " + std::to_string(update->chgRoomMemberDataInternal->memberId);
        for (u64 i = 0; i < update->chgRoomMemberBinAttrInternalNum; ++i) {
            const auto& attr = update->chgRoomMemberBinAttrInternal[i]->binAttr;
            char id[16];
            std::snprintf(id, sizeof(id), "%#x", attr.id);
            // The value is copied by its size because attribute data is raw bytes and need not end
            // in a zero. Each changed attribute adds one piece, such as " attr 0x5a=level-7".
            text += std::string(" attr ") + id + "=" +
                    std::string(reinterpret_cast<const char*>(attr.data), attr.dataSize);
        }
        break;
    }
    case ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_DATA_INTERNAL: {
        const auto* update = static_cast<const OrbisNpMatching2RoomDataInternalUpdate*>(e.room_event_data);
        for (u64 i = 0; i < update->chgRoomBinAttrInternalNum; ++i) {
            const auto& attr = update->chgRoomBinAttrInternal[i]->binAttr;
            char id[16];
            std::snprintf(id, sizeof(id), "%#x", attr.id);
            text += std::string(" attr ") + id + "=" +
                    std::string(reinterpret_cast<const char*>(attr.data), attr.dataSize);
        }
        break;
    }
    // Both events are read through the same update record, and only the cause is reported, as in
    // "event 0x1103 cause 2".
    case ORBIS_NP_MATCHING2_ROOM_EVENT_KICKEDOUT:
    case ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_OWNER_CHANGED:
        text += " cause " +
                std::to_string(static_cast<const OrbisNpMatching2RoomUpdate*>(e.room_event_data)->eventCause);
        break;
    default:
        break;
    }
    return text;
}

// Turns a message into text such as "msg from 1 cast 1 everyone". It reads the plain record
// layout, which fits because the "context" command creates its context with the A flag off. The
// sender's id is taken from the queue entry, the rest from the record, and the text is bounded by
// msgLen.
std::string DescribeMessage(const PendingEvent& e) {
    const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(e.message_data);
    return "msg from " + std::to_string(e.src_member_id) + " cast " + std::to_string(info->castType) + " " +
           std::string(static_cast<const char*>(info->msg), info->msgLen);
}

// What the watcher saw, under one mutex.
std::mutex g_mutex;
// By peer online id: the start of the last poll that did not yet see its transport ACTIVE, so no
// later than the moment it went ACTIVE however late the polls run.
std::map<std::string, Clock::time_point> g_first_active;
// Only ever appended to, so wait_dead and wait_established also find events that arrived before
// the command did. The room event and message lists differ: there a reported entry is removed.
std::vector<Seen> g_events;
// Filled by the "room" command. It joins the two halves of the timing: signaling events carry a
// member id, while g_first_active is keyed by online id.
std::map<u16, std::string> g_names; // member id -> online id
std::map<u32, s32> g_answers;        // request id -> error code of its answer
std::map<u32, std::string> g_found;  // search request id -> the rooms it found
std::vector<std::string> g_room_events; // not yet reported
std::vector<std::string> g_messages;    // not yet reported
// Set by the script thread and read by the watcher outside g_mutex, hence atomic.
std::atomic<bool> g_stop{false};

// Runs on its own thread and is the consumer of the pending event queue in this process. Each
// round first notes which transports are ACTIVE, then sorts the queued events into the tables
// above, where the script thread's waits find them.
void Watch() {
    auto& matching2 = NpHandler::GetInstance().GetMatching2State();
    auto previous_poll = Clock::now();
    while (!g_stop) {
        const auto poll = Clock::now();
        {
            // The signaling mutex is taken first and g_mutex inside it. The other users in this
            // process take only one of the two at a time; code that needs both must keep this
            // order.
            NpSignaling::SignalingMutexGuard guard(NpSignaling::GetSignalingState());
            std::scoped_lock lock{g_mutex};
            for (const auto& [id, t] : NpSignaling::GetSignalingState().peer_transports) {
                if (t.status == SH::kStatusActive) {
                    // try_emplace keeps the first time and ignores later polls. If the poll
                    // started at 100 ms did not see the transport ACTIVE and the one started at
                    // 102 ms does, 100 is stored: the change came after 100, so the time measured
                    // from it can only be too long.
                    g_first_active.try_emplace(NpSignaling::OnlineIdToString(t.online_id), previous_poll);
                }
            }
        }
        previous_poll = poll;
        std::list<PendingEvent> taken;
        {
            std::scoped_lock lock{matching2.queue_mutex};
            // The swap keeps the queue locked only briefly. The entries stay alive in the local
            // list until the end of the round, which is what lets the Describe functions follow
            // pointers into their payloads.
            taken.swap(matching2.pending_events);
        }
        // No earlier than any event taken here was queued.
        const auto now = Clock::now();
        std::scoped_lock lock{g_mutex};
        for (const PendingEvent& e : taken) {
            if (e.type == PendingEvent::Type::SIGNALING_CB) {
                g_events.push_back({e.room_id, e.member_id, e.sig_event, static_cast<u32>(e.error_code), now});
            } else if (e.type == PendingEvent::Type::REQUEST_CB) {
                // The rooms are stored before the error code, and under the same lock, so once
                // Request sees the answer the search result is there too. Each room adds a piece
                // like " 5:3", its id and its current member count.
                if (e.req_event == 0x0106 && e.request_data != nullptr) {
                    std::string rooms;
                    const auto* found = static_cast<const OrbisNpMatching2SearchRoomResponse*>(e.request_data);
                    for (const auto* r = found->roomDataExt; r != nullptr; r = r->next) {
                        rooms += " " + std::to_string(r->roomId) + ":" + std::to_string(r->curMembers);
                    }
                    g_found[e.req_id] = rooms;
                }
                // The code is recorded for failures too; Request tells an answer from silence by
                // the presence of the key, not by its value.
                g_answers[e.req_id] = e.error_code;
            } else if (e.type == PendingEvent::Type::ROOM_EVENT_CB) {
                g_room_events.push_back(DescribeRoomEvent(e));
            } else if (e.type == PendingEvent::Type::ROOM_MESSAGE_CB) {
                g_messages.push_back(DescribeMessage(e));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Polls the condition every 5 ms and once more after the deadline, so a zero timeout still tests
// it once and a change during the last sleep counts. No lock is held here; conditions take g_mutex
// themselves, and a caller must not hold it already.
template <typename Done>
bool WaitFor(int ms, Done done) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

void RequestCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RequestId, OrbisNpMatching2Event, s32, const void*,
                     void*) {}

// Sends one request through the matchmaking client and waits for its answer: its error code, or
// -1 when it was refused or nothing came.
template <typename Message>
s32 Request(const ContextObject& ctx, OrbisNpMatching2Event event, MmCommand command, const Message& message) {
    const u32 req_id = AllocRequestId();
    // Refused requests return at once, since no answer would ever be recorded under their id. The
    // answer to an accepted one goes through the queue to Watch, so the watcher thread must be
    // running; "context" starts it.
    if (MmSubmitRequest(ctx.ctx_id, req_id, event, command, MakeProtoPayload(message), false,
                        {RequestCallback, nullptr}) != 0) {
        return -1;
    }
    s32 error = -1;
    // The lambda writes the error through its reference while holding the lock. If ten seconds
    // pass without an entry, error keeps its initial -1.
    WaitFor(10000, [&] {
        std::scoped_lock lock{g_mutex};
        const auto it = g_answers.find(req_id);
        if (it != g_answers.end()) {
            error = it->second;
        }
        return it != g_answers.end();
    });
    return error;
}

// Waits for a line that starts with the prefix, removes it and returns it. Lines that do not match
// stay in place, so events of different kinds can be asked for in any order, while equal kinds
// come out in order of arrival.
std::string TakeFirst(std::vector<std::string>& list, const std::string& prefix, int ms) {
    std::string found;
    WaitFor(ms, [&] {
        std::scoped_lock lock{g_mutex};
        // rfind with position 0 can only match at the start, so the prefix is not found in the
        // middle of a line, for instance inside a message text.
        const auto it = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
        if (it == list.end()) {
            return false;
        }
        found = *it;
        list.erase(it);
        return true;
    });
    // A matched line is never empty, because both callers' prefixes have text, so an empty string
    // means that the time ran out.
    return found.empty() ? "none" : found;
}

// The context's room and its member id there (written on the reader thread under the cache lock).
std::pair<u64, u16> RoomOf(const ContextObject& ctx) {
    // The returned pair is copied before the lock object is destroyed, so both values belong to
    // the same state of the context.
    auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx.ctx_id);
    return {ctx.room_id, ctx.my_member_id};
}

// Turns the outcome of a create or join into "room ID me MEMBER", read from the context and not
// from the reply, so the test sees what the reply handler stored.
std::string RoomAnswer(const ContextObject& ctx, s32 error) {
    if (error != 0) {
        return "error " + std::to_string(error);
    }
    const auto [room, me] = RoomOf(ctx);
    return "room " + std::to_string(room) + " me " + std::to_string(me);
}

// Reads one command per line until "quit". Order matters: "start" opens the P2P port, "login"
// supplies the client, and "context" sets ctx, which the room commands dereference without a
// check. An unknown command gets no answer, so the parent would wait for it until its own timeout.
void RunPlayerScript() {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    std::shared_ptr<ContextObject> ctx;
    std::string me;
    std::thread watcher;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            int port = 0;
            words >> port;
            // Capture must begin before the transport starts, or a refusal logged early would not
            // be in the text that "refusals" reads.
            testing::internal::CaptureStderr(); // the log, for "refusals"
            Libraries::Net::ConfigureP2P(static_cast<u16>(port), 0);
            Answer("port " + std::to_string(Libraries::Net::StartP2P(static_cast<u16>(port))));
        } else if (command == "login") {
            int port = 0;
            words >> me >> port;
            client = std::make_shared<PeloNet::PeloNetClient>();
            // The reply callback and the room handlers are installed before Start, so nothing that
            // arrives right after signing in finds them unset.
            client->onAsyncReply = [](PeloNet::CommandType c, u64 id, PeloNet::ErrorType e, const std::vector<u8>& b) {
                OnMatchingReply(c, id, e, b);
            };
            InstallMmRoomHandlers(*client);
            client->Start("127.0.0.1", static_cast<u16>(port), me, "pw-secret", "");
            // WaitForAuthenticated blocks until the sign-in has an outcome. On failure the client
            // is not handed to the matchmaking side, and the loop goes on to the next command.
            if (client->WaitForAuthenticated() != PeloNet::PeloNetState::Ok) {
                Answer("login failed");
                continue;
            }
            SetMmPeloNetClient(client, "127.0.0.1", static_cast<u16>(port));
            Answer("ok");
        } else if (command == "context") {
            auto& contexts = NpHandler::GetInstance().GetMatching2ContextManager();
            OrbisNpId owner{};
            // The id is zeroed, so the copied name ends in a zero as long as it is shorter than
            // the handle's array; script names have to be that short.
            std::memcpy(owner.handle.data, me.data(), me.size());
            u16 id = 0;
            contexts.CreateContext(&owner, 0, &id, false);
            contexts.Start(id);
            contexts.Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
            ctx = contexts.Get(id);
            // Comes after the callback is set and the context started. SignInAll then waits for
            // the server to hear this player's ping from the P2P port, which is why "start" has to
            // come earlier in the script.
            MmContextStart(id);
            // Assigning to a std::thread that is still running ends the process. "sync" makes the
            // same check, so the two commands can come in either order and share one watcher.
            if (!watcher.joinable()) {
                watcher = std::thread(Watch);
            }
            Answer("ctx " + std::to_string(id));
        } else if (command == "create") {
            pelonet::CreateRoomRequest request;
            request.set_max_slots(4);
            request.set_world_id(1);
            Answer(RoomAnswer(*ctx, Request(*ctx, 0x0101, MmCommand::CreateRoom, request)));
        } else if (command == "join") {
            u64 room_id = 0;
            words >> room_id;
            pelonet::JoinRoomRequest request;
            request.set_room_id(room_id);
            Answer(RoomAnswer(*ctx, Request(*ctx, 0x0102, MmCommand::JoinRoom, request)));
        } else if (command == "leave") {
            pelonet::LeaveRoomRequest request;
            // The room id is read before the request. After success it is read again for the
            // answer, so "left; room 0" shows that the context itself was cleared and not just
            // that the server agreed.
            request.set_room_id(RoomOf(*ctx).first);
            const s32 error = Request(*ctx, 0x0103, MmCommand::LeaveRoom, request);
            Answer(error == 0 ? "left; room " + std::to_string(RoomOf(*ctx).first) : "error " + std::to_string(error));
        } else if (command == "msg") {
            int cast = 0;
            std::string targets;
            std::string text;
            // Each value is one word, so the text cannot contain spaces; the tests use dashes
            // instead.
            words >> cast >> targets >> text;
            pelonet::SendRoomMessageRequest request;
            request.set_room_id(RoomOf(*ctx).first);
            request.set_cast_type(static_cast<u32>(cast));
            // The list "1,2" becomes "1 2" and is read as two ids. A "-" gives an empty stream, so
            // the request names no destination.
            std::replace(targets.begin(), targets.end(), ',', ' ');
            std::istringstream ids(targets == "-" ? std::string() : targets);
            for (u32 id = 0; ids >> id;) {
                request.add_dst_member_ids(id);
            }
            request.set_msg(text);
            const s32 error = Request(*ctx, 0x0108, MmCommand::SendRoomMessage, request);
            Answer(error == 0 ? "sent" : "error " + std::to_string(error));
        } else if (command == "setdata") {
            std::string attr;
            std::string text;
            words >> attr >> text;
            pelonet::SetRoomMemberDataInternalRequest request;
            // This me is the numeric member id and hides the online id of the same name declared
            // above the loop.
            const auto [room, me] = RoomOf(*ctx);
            request.set_room_id(room);
            request.set_member_id(me);
            auto* bin = request.add_bin_attrs();
            // Base 0 makes stoul follow the prefix: "0x5a" is read as hexadecimal and gives 90,
            // just as a plain "90" does.
            bin->set_attr_id(static_cast<u32>(std::stoul(attr, nullptr, 0)));
            bin->set_data(text);
            const s32 error = Request(*ctx, 0x010B, MmCommand::SetRoomMemberDataInternal, request);
            Answer(error == 0 ? "set" : "error " + std::to_string(error));
        } else if (command == "setroom") {
            // Like "setdata", but the attribute belongs to the room, so the request carries no
            // member id.
            std::string attr;
            std::string text;
            words >> attr >> text;
            pelonet::SetRoomDataInternalRequest request;
            request.set_room_id(RoomOf(*ctx).first);
            auto* bin = request.add_bin_attrs();
            bin->set_attr_id(static_cast<u32>(std::stoul(attr, nullptr, 0)));
            bin->set_data(text);
            const s32 error = Request(*ctx, 0x0109, MmCommand::SetRoomDataInternal, request);
            Answer(error == 0 ? "set" : "error " + std::to_string(error));
        } else if (command == "kick") {
            u32 member = 0;
            words >> member;
            pelonet::KickoutRoomMemberRequest request;
            request.set_room_id(RoomOf(*ctx).first);
            request.set_target_member_id(member);
            const s32 error = Request(*ctx, 0x0104, MmCommand::KickoutRoomMember, request);
            Answer(error == 0 ? "kicked" : "error " + std::to_string(error));
        } else if (command == "search") {
            // The number of results is noted first, to tell a fresh search result from an older
            // one. The lambda releases g_mutex before Request runs, which locks the same
            // non-recursive mutex while waiting.
            const u32 before = [] {
                std::scoped_lock lock{g_mutex};
                return static_cast<u32>(g_found.size());
            }();
            const s32 error = Request(*ctx, 0x0106, MmCommand::SearchRoom, pelonet::SearchRoomRequest{});
            std::scoped_lock lock{g_mutex};
            // Success without a new entry is also reported as an error, here "error 0", because
            // the last element would then belong to an earlier search or not exist.
            Answer(error != 0 || g_found.size() == before ? "error " + std::to_string(error)
                                                          : "rooms" + g_found.rbegin()->second);
        } else if (command == "wait_room_event") {
            std::string event;
            int ms = 0;
            words >> event >> ms;
            Answer(TakeFirst(g_room_events, "event " + event, ms));
        } else if (command == "wait_msg") {
            int ms = 0;
            words >> ms;
            Answer(TakeFirst(g_messages, "msg", ms));
        } else if (command == "room") {
            // Seeds a room without the server's room commands: the words are turned into a
            // create/join reply, which goes through the same builder a real reply uses. Member 1
            // is always the owner.
            u64 room_id = 0;
            int type = 0;
            int main = 0;
            int my_id = 0;
            words >> room_id >> type >> main >> my_id;
            pelonet::CreateJoinRoomResponse reply;
            reply.mutable_room_data()->set_room_id(room_id);
            reply.mutable_room_data()->set_max_slot(8);
            reply.set_me_member_id(static_cast<u32>(my_id));
            reply.set_owner_member_id(1);
            std::string entry;
            while (words >> entry) {
                std::replace(entry.begin(), entry.end(), ':', ' ');
                std::istringstream fields(entry);
                int member_id = 0;
                std::string name;
                std::string ip;
                int port = 0;
                fields >> member_id >> name >> ip >> port;
                auto* member = reply.add_members();
                member->set_member_id(static_cast<u32>(member_id));
                member->set_npid(name);
                // An empty address marks the endpoint as unknown. The mesh and star tests rely on
                // it to make the players ask the server.
                member->set_addr(ip == "-" ? "" : ip);
                member->set_port(static_cast<u32>(port));
                std::scoped_lock lock{g_mutex};
                // Kept for wait_established, which has to get from a member id to the online id of
                // a transport. The watcher may already be running, hence the lock.
                g_names[static_cast<u16>(member_id)] = name;
            }
            CallbackPayload payload;
            const bool built = BuildCreateJoinRoomPayloadCommon(NpHandler::GetInstance(), *ctx, payload, reply);
            {
                auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx->ctx_id);
                // The reply built above does not set the signaling type or the main member, so
                // they are written into the cached room afterwards. "sync" must follow this
                // command, or peers would be chosen without them.
                cache->rooms[room_id].signaling_type = static_cast<OrbisNpMatching2SignalingType>(type);
                cache->rooms[room_id].signaling_main_member = static_cast<u16>(main);
            }
            Answer(built ? "ok" : "refused");
        } else if (command == "sync") {
            if (!watcher.joinable()) {
                watcher = std::thread(Watch);
            }
            // Takes a reference for the matchmaking side before starting; "quit" gives it back.
            SH::AddContextRef(SH::RefOwner::Matching2);
            SH::StartMatching2(*ctx);
            Answer("ok");
        } else if (command == "wait_established") {
            std::size_t count = 0;
            int ms = 0;
            words >> count >> ms;
            std::map<u16, long long> after_active;
            WaitFor(ms, [&] {
                std::scoped_lock lock{g_mutex};
                // The map is rebuilt from all recorded events on each poll, so it counts distinct
                // members and not events. Two ESTABLISHED for one peer still give a single entry.
                after_active.clear();
                for (const Seen& s : g_events) {
                    if (s.event != ORBIS_NP_MATCHING2_SIGNALING_EVENT_ESTABLISHED) {
                        continue;
                    }
                    const auto active = g_first_active.find(g_names[s.member]);
                    after_active[s.member] =
                        active == g_first_active.end()
                            ? -1
                            : std::chrono::duration_cast<std::chrono::milliseconds>(s.at - active->second).count();
                }
                return after_active.size() >= count;
            });
            std::string text = after_active.size() >= count ? "established" : "timeout";
            // Counts every ESTABLISHED event, including repeats the map folded together. "2:1003
            // 3:1010 events 3" would therefore show that one of the two peers was reported twice.
            int repeats = 0;
            {
                std::scoped_lock lock{g_mutex};
                for (const Seen& s : g_events) {
                    repeats += s.event == ORBIS_NP_MATCHING2_SIGNALING_EVENT_ESTABLISHED ? 1 : 0;
                }
            }
            for (const auto& [member, ms_after] : after_active) {
                text += " " + std::to_string(member) + ":" + std::to_string(ms_after);
            }
            Answer(text + " events " + std::to_string(repeats));
        } else if (command == "transports") {
            std::vector<std::string> peers;
            {
                NpSignaling::SignalingMutexGuard guard(NpSignaling::GetSignalingState());
                for (const auto& [id, t] : NpSignaling::GetSignalingState().peer_transports) {
                    peers.push_back(NpSignaling::OnlineIdToString(t.online_id));
                }
            }
            // The transports are walked in the order of their map key, so the names are sorted to
            // give the test one fixed line to compare.
            std::sort(peers.begin(), peers.end());
            std::string text = "transports";
            for (const std::string& p : peers) {
                text += " " + p;
            }
            Answer(text);
        } else if (command == "wait_dead") {
            int member = 0;
            int ms = 0;
            words >> member >> ms;
            Seen dead;
            // Copies the first DEAD event for the member while the lock is held, because the
            // watcher may grow the vector and move its elements afterwards.
            const bool found = WaitFor(ms, [&] {
                std::scoped_lock lock{g_mutex};
                for (const Seen& s : g_events) {
                    if (s.event == ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD && s.member == member) {
                        dead = s;
                        return true;
                    }
                }
                return false;
            });
            char text[96];
            // Room and member in decimal, the error in hex, as in "dead 77 3 0x80550e11". A
            // timeout leaves the record at its defaults, and the text is then not used.
            std::snprintf(text, sizeof(text), "dead %llu %u %#x", static_cast<unsigned long long>(dead.room),
                          dead.member, dead.error);
            Answer(found ? text : "timeout");
        } else if (command == "refusals") {
            // The destinations the transport's send step refused, each told once in the log.
            std::istringstream log(testing::internal::GetCapturedStderr());
            // Reading the captured text ends the capture, so a new one is started at once. Each
            // "refusals" therefore covers only the log since the previous one.
            testing::internal::CaptureStderr();
            // Must match the wording of the transport's log line. What follows it, destination and
            // reason, is kept whole, and the tests compare it literally.
            const std::string marker = "nothing is sent to ";
            std::vector<std::string> refused;
            for (std::string entry; std::getline(log, entry);) {
                if (const std::size_t at = entry.find(marker); at != std::string::npos) {
                    refused.push_back(entry.substr(at + marker.size()));
                }
            }
            std::sort(refused.begin(), refused.end());
            std::string text = "refused";
            for (const std::string& r : refused) {
                text += " | " + r;
            }
            Answer(text);
        } else if (command == "quit") {
            // The watcher is stopped and joined first, since it reads the signaling and
            // matchmaking state. Then the signaling reference is released and the client detached
            // from matchmaking before it is stopped. "bye" comes last, so the parent knows that
            // all of this is done.
            g_stop = true;
            if (watcher.joinable()) {
                watcher.join();
            }
            SH::ReleaseContextRef(SH::RefOwner::Matching2);
            ClearMmPeloNetClient();
            if (client) {
                client->Stop();
            }
            Answer("bye");
            return;
        }
    }
}

// The player's side: runs only in a process the tests below start.
TEST(Matching2RoomPeerProcess, Player) {
    // In an ordinary run of the test program the variable is unset and the case is skipped;
    // otherwise it would sit waiting for commands on standard input.
    if (std::getenv("KQ_SIGNALING_PEER") == nullptr) {
        GTEST_SKIP() << "run by the room cases";
    }
    RunPlayerScript();
}

// A player process running the case above.
class Player : public KqTest::PeerProcess {
public:
    // The first string is the suite and case name the child process runs, the second the prefix
    // written by Answer. Renaming either place alone would leave the parent without answers.
    Player() : PeerProcess("Matching2RoomPeerProcess.Player", "player: ") {}
};

// "established 2:1003 3:1010 events 2": every listed peer came at least 990 ms after its transport
// went ACTIVE, and each only once. The figures can only overstate the time (the watcher polls every
// few ms), so a slow poll on a loaded machine cannot fail the bound.
void ExpectEstablished(const std::string& answer, const std::vector<int>& members) {
    // Takes the answer apart word by word. A "timeout" answer stops the check at the first word,
    // with the whole line in the failure text.
    std::istringstream words(answer);
    std::string word;
    words >> word;
    ASSERT_EQ(word, "established") << answer;
    std::vector<int> seen;
    while (words >> word && word != "events") {
        const auto colon = word.find(':');
        seen.push_back(std::stoi(word.substr(0, colon)));
        // The bound is 990 and not 1000, which leaves 10 ms of slack. A peer reported as -1 fails
        // here as well.
        EXPECT_GE(std::stoll(word.substr(colon + 1)), 990) << "ESTABLISHED before 1 s of ACTIVE: " << answer;
    }
    int events = 0;
    words >> events;
    // The answer lists members in ascending order because it comes from a std::map, so the
    // expected vector has to be ascending too.
    EXPECT_EQ(seen, members) << answer;
    EXPECT_EQ(events, static_cast<int>(members.size())) << "once per peer: " << answer;
}

class Matching2RoomPeers : public testing::Test {
protected:
    void SetUp() override {
        KQ_SKIP_UNDER_TSAN("processes of their own, each with the whole runtime's threads");
    }

    static constexpr int kPlayers = 3;

    static std::string Name(int i) {
        return "player" + std::to_string(i + 1);
    }

    // Every player signed in with a started context that the server's UDP socket has heard from.
    void SignInAll() {
        // The message is evaluated only when the assertion fails, so the first element is not
        // touched when the server's socket is ready.
        ASSERT_TRUE(server_.UdpReady()) << server_.Faults()[0];
        for (int i = 0; i < kPlayers; ++i) {
            ASSERT_TRUE(players_[i].Start());
            ports_[i] = players_[i].StartAnywhere();
            ASSERT_NE(ports_[i], 0);
            ASSERT_EQ(players_[i].Do("login " + Name(i) + " " + std::to_string(server_.port())), "ok");
            // The matchmaking state belongs to the process, so each player's first context has id
            // 1.
            ASSERT_EQ(players_[i].Do("context"), "ctx 1");
        }
        // The endpoints are looked up by player name below, so the count stands for different
        // players, however many pings each of them sent.
        const bool heard =
            WaitFor(10000, [&] { return server_.SeenEndpoints().size() == static_cast<std::size_t>(kPlayers); });
        ASSERT_TRUE(heard) << "every StunPing reached the server";
        for (int i = 0; i < kPlayers; ++i) {
            const auto seen = server_.SeenEndpoints().at(Name(i));
            // The server keeps the port in network byte order, so it is converted before it is
            // compared with the port the player reported.
            EXPECT_EQ(ntohs(seen.port), ports_[i]) << "the ping came from the P2P port";
        }
    }

    // The room as player `me` sees it; `endpoint(me, other)` gives "ip:port" or "-:0".
    template <typename Endpoint>
    std::string RoomLine(int me, int type, int main, Endpoint endpoint) {
        // Player indexes start at 0 and member ids at 1. For me 0, type 1 and main 0 with unknown
        // endpoints the line is "room 77 1 0 1 1:player1:-:0 2:player2:-:0 3:player3:-:0". A
        // player's own entry has no endpoint, whatever the callback would return.
        std::string line = "room 77 " + std::to_string(type) + " " + std::to_string(main) + " " + std::to_string(me + 1);
        for (int j = 0; j < kPlayers; ++j) {
            line += " " + std::to_string(j + 1) + ":" + Name(j) + ":" + (j == me ? std::string("-:0") : endpoint(me, j));
        }
        return line;
    }

    // Asks only the first players to quit, so a test that ends one early has to pick the last one
    // and pass the smaller count.
    void QuitAll(int alive = kPlayers) {
        for (int i = 0; i < alive; ++i) {
            EXPECT_EQ(players_[i].Do("quit"), "bye");
        }
    }

    // Declared before the players, so it is destroyed after them and the server outlives the
    // processes connected to it.
    NpHandlerTest::GameServer server_{
        NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true, .rooms = true}};
    Player players_[kPlayers];
    u16 ports_[kPlayers]{};
};

// A MESH room whose endpoints the players learn from the server: every pair reaches ESTABLISHED,
// no earlier than 1 s after ACTIVE; when one player stops, the others get DEAD for it with the
// timeout code once 30 s passed without a word.
TEST_F(Matching2RoomPeers, AMeshRoomResolvedThroughTheServerEstablishesEveryPairAndSeesOneDie) {
    SignInAll();
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_EQ(players_[i].Do(RoomLine(i, 1, 0, [](int, int) { return std::string("-:0"); })), "ok");
    }
    // A separate loop, so that every player holds the room before the first one starts contacting
    // the others.
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_EQ(players_[i].Do("sync"), "ok");
    }
    for (int i = 0; i < kPlayers; ++i) {
        std::vector<int> others;
        for (int j = 0; j < kPlayers; ++j) {
            if (j != i) {
                others.push_back(j + 1);
            }
        }
        // The player gives up after 25 s and the parent only after 30 s, so a failure arrives as a
        // readable "timeout" answer.
        ExpectEstablished(players_[i].Do("wait_established 2 25000", 30000), others);
    }
    const auto requests = server_.Requests();
    // Three players each ask for two others, which makes 6. More are accepted, since a request may
    // be repeated.
    EXPECT_GE(std::count_if(requests.begin(), requests.end(), [](const auto& f) { return f.command == 105; }), 6)
        << "each player asked for the two others' endpoints";

    // The process ends without "quit", so it runs none of its shutdown steps and the others can
    // only notice its silence.
    players_[kPlayers - 1].Kill();
    for (int i = 0; i < kPlayers - 1; ++i) {
        // Sent to both survivors before either answer is read, so the two long waits overlap. The
        // 45 s cover the 30 s of silence, and the 50 s below cover the 45.
        players_[i].Send("wait_dead 3 45000");
    }
    for (int i = 0; i < kPlayers - 1; ++i) {
        EXPECT_EQ(players_[i].Answer(50000), "dead 77 3 0x80550e11") << Name(i);
    }
    QuitAll(kPlayers - 1);
}

// The same room with the endpoints the server reported pointing through the relay (20 % loss,
// 0-80 ms delay, duplicates, so reordering): every pair still reaches ESTABLISHED once.
TEST_F(Matching2RoomPeers, AMeshRoomThroughALossyRelayEstablishesEveryPair) {
    KqTest::UdpRelay relay({.seed = 128, .loss = 0.2, .min_delay_ms = 0, .max_delay_ms = 80, .duplicate = 0.05});
    SignInAll();
    std::map<std::pair<int, int>, u16> via;
    for (int i = 0; i < kPlayers; ++i) {
        for (int j = i + 1; j < kPlayers; ++j) {
            // Needs the real ports, so it follows SignInAll. Each pair gets two relay ports, one
            // per direction: via[{i, j}] is where player i has to send to reach player j.
            const auto [i_to_j, j_to_i] = relay.AddPair(ports_[i], ports_[j]);
            via[{i, j}] = i_to_j;
            via[{j, i}] = j_to_i;
        }
    }
    relay.Start();
    for (int i = 0; i < kPlayers; ++i) {
        const std::string line =
            RoomLine(i, 1, 0, [&](int me, int j) { return "127.0.0.1:" + std::to_string(via[{me, j}]); });
        ASSERT_EQ(players_[i].Do(line), "ok");
    }
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_EQ(players_[i].Do("sync"), "ok");
    }
    for (int i = 0; i < kPlayers; ++i) {
        std::vector<int> others;
        for (int j = 0; j < kPlayers; ++j) {
            if (j != i) {
                others.push_back(j + 1);
            }
        }
        ExpectEstablished(players_[i].Do("wait_established 2 30000", 35000), others);
    }
    // Shows that the relay did lose packets; with none dropped, the run would say nothing about
    // recovering from loss.
    EXPECT_GT(relay.Dropped(), 0u);
    QuitAll();
}

// The service names room members at a multicast group, at the limited broadcast address and at the
// player's own P2P endpoint: the transport's send step refuses each (told once in the log), and
// the real peer on 127.0.0.1 still reaches ESTABLISHED with it.
TEST_F(Matching2RoomPeers, MembersAtAGroupABroadcastOrThePlayersOwnEndpointGetNothingAndTheRealPeerConnects) {
    SignInAll();
    const std::string own = "127.0.0.1:" + std::to_string(ports_[0]);
    const std::string peer = "127.0.0.1:" + std::to_string(ports_[1]);
    // Only player 1 is given the extra members 3 to 5. Its wait asks for one peer and the answer
    // must be exactly member 2, so an ESTABLISHED from one of the other three would fail the test.
    ASSERT_EQ(players_[0].Do("room 77 1 0 1 1:player1:-:0 2:player2:" + peer +
                             " 3:group:224.0.0.1:9000 4:all:255.255.255.255:9000 5:echo:" + own),
              "ok");
    ASSERT_EQ(players_[1].Do("room 77 1 0 2 1:player1:" + own + " 2:player2:-:0"), "ok");
    ASSERT_EQ(players_[0].Do("sync"), "ok");
    ASSERT_EQ(players_[1].Do("sync"), "ok");
    ExpectEstablished(players_[0].Do("wait_established 1 25000", 30000), {2});
    ExpectEstablished(players_[1].Do("wait_established 1 25000", 30000), {1});
    // The entries are sorted as text, which puts 127 before 224 before 255 whatever order the
    // transport met them in.
    EXPECT_EQ(players_[0].Do("refusals"),
              "refused | " + own + ": no peer can be at this game's own P2P endpoint" +
                  " | 224.0.0.1:9000: no peer can be at a multicast address" +
                  " | 255.255.255.255:9000: no peer can be at the limited broadcast address");
    // The second player was given only a usable peer, so its list has to be empty.
    EXPECT_EQ(players_[1].Do("refusals"), "refused");
    QuitAll();
}

// A STAR room whose main member is player 1: it connects to everyone, the others only to it.
TEST_F(Matching2RoomPeers, InAStarRoomTheOthersConnectOnlyToTheMainMember) {
    SignInAll();
    for (int i = 0; i < kPlayers; ++i) {
        // Type 2 with main member 1, where the mesh tests use type 1 and main 0.
        ASSERT_EQ(players_[i].Do(RoomLine(i, 2, 1, [](int, int) { return std::string("-:0"); })), "ok");
    }
    for (int i = 0; i < kPlayers; ++i) {
        ASSERT_EQ(players_[i].Do("sync"), "ok");
    }
    ExpectEstablished(players_[0].Do("wait_established 2 25000", 30000), {2, 3});
    ExpectEstablished(players_[1].Do("wait_established 1 25000", 30000), {1});
    ExpectEstablished(players_[2].Do("wait_established 1 25000", 30000), {1});
    // The lists are compared whole, so a transport between players 2 and 3 would show up as an
    // extra name.
    EXPECT_EQ(players_[0].Do("transports"), "transports player2 player3");
    EXPECT_EQ(players_[1].Do("transports"), "transports player1");
    EXPECT_EQ(players_[2].Do("transports"), "transports player1");
    QuitAll();
}

// Three players in one room of the server, through the matchmaking client and the room handlers:
// joins reach the members already in; a search finds the room; a room message reaches exactly the
// members its cast type names; room and member data set by one arrive at the others with the
// attribute; a leave gives the others member-left and DEAD for the one who left; the owner alone
// kicks, and the kicked player hears it.
TEST_F(Matching2RoomPeers, ThreePlayersInOneServerRoomHearEachOthersMessagesDataAndLeave) {
    SignInAll();
    const std::string created = players_[0].Do("create");
    ASSERT_EQ(created.rfind("room ", 0), 0u) << created;
    // Cuts the id out from position 5, just after "room ", up to the next space: from "room 12 me
    // 1" it takes two characters, "12". The server picks the id, so the rest of the test uses this
    // string.
    const std::string room = created.substr(5, created.find(' ', 5) - 5);
    EXPECT_EQ(created, "room " + room + " me 1");
    EXPECT_EQ(players_[1].Do("join " + room), "room " + room + " me 2");
    // Waiting here also takes the line out of player 1's list, so the next wait for the same event
    // can only be met by player 3 joining.
    EXPECT_EQ(players_[0].Do("wait_room_event 0x1101 5000"), "event 0x1101 member 2 player2");
    EXPECT_EQ(players_[2].Do("join " + room), "room " + room + " me 3");
    EXPECT_EQ(players_[0].Do("wait_room_event 0x1101 5000"), "event 0x1101 member 3 player3");
    EXPECT_EQ(players_[1].Do("wait_room_event 0x1101 5000"), "event 0x1101 member 3 player3");
    EXPECT_EQ(players_[1].Do("join 999"), "error 14") << "no such room";

    // The sender and the expected receivers are player indexes, while the ids inside the command
    // are member ids, one higher. "msg 3 1,2 one-and-two" from index 2 must therefore reach
    // indexes 0 and 1.
    struct Cast {
        int from;
        const char* command;
        std::vector<int> reach;
    };
    const Cast casts[] = {
        {0, "msg 1 - everyone", {1, 2}},
        {1, "msg 2 3 only-three", {2}},
        {2, "msg 3 1,2 one-and-two", {0, 1}},
    };
    for (const Cast& c : casts) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(players_[c.from].Do(c.command), "sent");
        // The expected text is the last word of the command, and the cast type the single
        // character after "msg ". For "msg 2 3 only-three" that gives "only-three" and "2".
        const std::string text = std::string(c.command).substr(std::string(c.command).rfind(' ') + 1);
        const std::string cast = std::string(c.command).substr(4, 1);
        for (int i = 0; i < kPlayers; ++i) {
            const bool reached = std::find(c.reach.begin(), c.reach.end(), i) != c.reach.end();
            // Everyone is asked, the sender included. A receiver gets up to 5 s; for the others,
            // silence can only be shown by waiting, so that wait is kept to 300 ms for each.
            EXPECT_EQ(players_[i].Do(std::string("wait_msg ") + (reached ? "5000" : "300")),
                      reached ? "msg from " + std::to_string(c.from + 1) + " cast " + cast + " " + text : "none")
                << Name(i);
        }
    }

    EXPECT_EQ(players_[2].Do("search"), "rooms " + room + ":3");
    ASSERT_EQ(players_[0].Do("setroom 0x51 map-2"), "set");
    EXPECT_EQ(players_[1].Do("wait_room_event 0x1106 5000"), "event 0x1106 attr 0x51=map-2");
    EXPECT_EQ(players_[2].Do("wait_room_event 0x1106 5000"), "event 0x1106 attr 0x51=map-2");
    ASSERT_EQ(players_[1].Do("setdata 0x5a level-7"), "set");
    EXPECT_EQ(players_[0].Do("wait_room_event 0x1107 5000"), "event 0x1107 member 2 attr 0x5a=level-7");
    EXPECT_EQ(players_[2].Do("wait_room_event 0x1107 5000"), "event 0x1107 member 2 attr 0x5a=level-7");
    EXPECT_EQ(players_[1].Do("wait_room_event 0x1107 300"), "none") << "the setter learns it from its reply";

    // After Send, a player is busy with its wait until its answer is read, so nothing else may be
    // asked of players 1 and 2 before the two Answer calls below.
    players_[0].Send("wait_dead 3 10000");
    players_[1].Send("wait_dead 3 10000");
    EXPECT_EQ(players_[2].Do("leave"), "left; room 0");
    // A leave gives the code ending in e10, while the silent death in the mesh test gives e11, so
    // the two causes stay distinguishable.
    EXPECT_EQ(players_[0].Answer(12000), "dead " + room + " 3 0x80550e10");
    EXPECT_EQ(players_[1].Answer(12000), "dead " + room + " 3 0x80550e10");
    EXPECT_EQ(players_[0].Do("wait_room_event 0x1102 5000"), "event 0x1102 member 3 player3");
    EXPECT_EQ(players_[1].Do("wait_room_event 0x1102 5000"), "event 0x1102 member 3 player3");

    // Member 1 created the room and is still in it, so player 2's attempt has to come before it is
    // kicked itself.
    EXPECT_EQ(players_[1].Do("kick 1"), "error 23") << "only the owner kicks";
    ASSERT_EQ(players_[0].Do("kick 2"), "kicked");
    EXPECT_EQ(players_[1].Do("wait_room_event 0x1103 5000"), "event 0x1103 cause 2");
    // Player 3 has already left and searches from outside; after the kick only the owner is
    // counted.
    EXPECT_EQ(players_[2].Do("search"), "rooms " + room + ":1");
    EXPECT_TRUE(server_.Faults().empty()) << server_.Faults()[0];
    QuitAll();
}

} // namespace np_matching2_room_peers_test
