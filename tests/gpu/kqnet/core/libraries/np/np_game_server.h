// A scripted game server on 127.0.0.1 for the session handler's tests: accounts with password,
// login replies with friend lists, answers chosen per request, notifications pushed on cue,
// refused logins and dropped connections. Its framing is the byte-level one of fake_server.h, apart
// from the client's own code. It checks every frame it receives (type, size, packet ids counting
// from 1 per connection) and keeps what was wrong for the test to assert.
//
// With `mm_endpoint` it is also the matchmaking side: context start and stop are answered, a UDP
// socket on its TCP port + 1 answers each 21-byte StunPing with the 6-byte StunEcho of the address
// and port it came from (both in the P2P transport's signalling frame: 0xFF 0x83, vports 0xFFFF) and remembers that endpoint for the ping's online id, and RequestSignalingInfos
// (105) is answered from those endpoints (NotFound, 26, for an id it never saw).
//
// With `rooms` it is the room server of matchmaking: create, join, leave, search, room and member
// data, kick and room messages by cast type, each sending the other members the notification the
// change causes (addressed to the matchmaking context each member started last). Members are
// described with the endpoint their StunPing came from, when one came.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "gpu/kqnet/pelonet/fake_server.h"
#include "pelonet/pelonet.pb.h"

namespace NpHandlerTest {

using namespace PeloNetTest;

struct ServerOptions {
    std::uint32_t version = 1;
    /// The version announced to every connection after the first (the probe's); none: `version`.
    std::optional<std::uint32_t> later_version;
    /// Send a ServerInfo of another packet type (a broken handshake).
    bool broken_info = false;
    bool trophies = true;
    bool matching = true;
    std::string account = "alice";
    std::string password = "pw-secret";
    std::string token_reply = "BEARER-SECRET";
    /// Raw frames sent right before the features reply, while the client is still signing in.
    std::string before_features;
    std::vector<std::pair<std::string, bool>> friends;
    std::vector<std::string> requests_received;
    std::vector<std::string> requests_sent;
    std::vector<std::string> blocked;
    /// Serve the matchmaking commands and the UDP address-discovery socket.
    bool mm_endpoint = false;
    /// Any account name signs in with `password` (several players at one server).
    bool any_account = false;
    /// The account id the login reply names; none: 0x5000 + the account name's length.
    std::optional<std::uint64_t> user_id;
    /// Serve the room commands (101-104, 108-110, 115, 116) with their notifications.
    bool rooms = false;
    /// Where `viewer` (its ping came from `viewer_port`) is told that `member` (pinged from
    /// `member_port`) is: another UDP port on 127.0.0.1, or none to tell the endpoint as seen. Ports
    /// in host order; called with the server's lock held, for each member described to a viewer
    /// and for each signaling-info answer about a member to a viewer that has pinged.
    std::function<std::optional<std::uint16_t>(const std::string& viewer, std::uint16_t viewer_port,
                                               const std::string& member, std::uint16_t member_port)>
        endpoint_for;
    /// Requests of these commands are kept unanswered until `ReleaseHeld`, then answered late.
    std::vector<std::uint16_t> held;
};

using ::Eventually;

/// The P2P transport's signalling frame header: marker, flags (plain datagram), vports 0xFFFF.
inline constexpr unsigned char kSignallingFrame[6] = {0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF};

/// What the UDP socket saw for one online id: the ping's source and the address it advertised.
struct SeenEndpoint {
    std::uint32_t addr = 0; // network byte order
    std::uint16_t port = 0; // network byte order
    std::uint32_t advertised = 0;
    int pings = 0;
};

class GameServer {
public:
    /// Answers a request frame: the reply payload (error byte, then the body), or nothing.
    using Answer = std::function<std::optional<std::string>(const RawFrame&)>;

    explicit GameServer(ServerOptions options = {}) : options_(std::move(options)) {
        if (options_.mm_endpoint) {
            OpenUdp();
        }
        thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~GameServer() {
        stop_ = true;
        DropAll();
        thread_.join();
        if (udp_thread_.joinable()) {
            udp_thread_.join();
        }
        if (udp_fd_ >= 0) {
            ::close(udp_fd_);
        }
        std::vector<std::thread> sessions;
        {
            std::scoped_lock lock{mutex_};
            sessions.swap(sessions_);
        }
        for (auto& t : sessions) {
            t.join();
        }
    }
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    std::uint16_t port() const {
        return listener_.port();
    }
    void SetAnswer(Answer answer) {
        std::scoped_lock lock{mutex_};
        answer_ = std::move(answer);
    }
    /// The next `n` logins are refused with `error`.
    void RefuseLogins(int n, std::uint8_t error = 8) {
        std::scoped_lock lock{mutex_};
        refuse_logins_ = n;
        refuse_error_ = error;
    }
    /// Called with each login attempt (on the server's thread), before it is answered.
    void OnLoginAttempt(std::function<void()> hook) {
        std::scoped_lock lock{mutex_};
        on_login_ = std::move(hook);
    }
    /// Sends a notification to every signed-in connection.
    void Notify(std::uint16_t type, const std::string& message) {
        std::scoped_lock lock{mutex_};
        std::scoped_lock send_lock{send_mutex_};
        for (const int fd : live_) {
            SendRaw(fd, Packet(kNotification, type, 0, Le(message.size(), 4) + message));
        }
    }
    /// Sends raw bytes (a frame cut short, say) to every signed-in connection.
    void SendToAll(const std::string& bytes) {
        std::scoped_lock lock{mutex_};
        std::scoped_lock send_lock{send_mutex_};
        for (const int fd : live_) {
            SendRaw(fd, bytes);
        }
    }
    /// Ends every connection from the server's side.
    void DropAll() {
        std::scoped_lock lock{mutex_};
        for (const int fd : live_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    int Logins() {
        std::scoped_lock lock{mutex_};
        return logins_;
    }
    int LoginAttempts() {
        std::scoped_lock lock{mutex_};
        return login_attempts_;
    }
    std::vector<pelonet::LoginRequest> LoginRequests() {
        std::scoped_lock lock{mutex_};
        return login_requests_;
    }
    /// Requests after the login sequence, in arrival order.
    std::vector<RawFrame> Requests() {
        std::scoped_lock lock{mutex_};
        return requests_;
    }
    /// The UDP address-discovery socket is bound on port() + 1.
    bool UdpReady() const {
        return udp_fd_ >= 0;
    }
    std::map<std::string, SeenEndpoint> SeenEndpoints() {
        std::scoped_lock lock{mutex_};
        return seen_;
    }
    /// Sets the endpoint answered for `online_id` as if it had pinged from there.
    void SetEndpoint(const std::string& online_id, std::uint32_t addr, std::uint16_t port) {
        std::scoped_lock lock{mutex_};
        seen_[online_id] = {addr, port, 0, 0};
    }
    /// While held, signaling-info requests get no answer; releasing answers the held ones late.
    void HoldSignalingInfos(bool hold) {
        std::vector<std::pair<int, RawFrame>> held;
        {
            std::scoped_lock lock{mutex_};
            hold_sig_ = hold;
            if (!hold) {
                held.swap(held_sig_);
            }
        }
        for (const auto& [fd, frame] : held) {
            Send(fd, Packet(kReply, frame.command, frame.id, MatchmakingAnswer(fd, frame).value_or(ReplyPayload(1))));
        }
    }
    /// Answers the requests `held` kept back, in arrival order; returns how many.
    std::size_t ReleaseHeld() {
        std::vector<std::pair<int, RawFrame>> held;
        Answer answer;
        {
            std::scoped_lock lock{mutex_};
            held.swap(held_);
            answer = answer_;
        }
        for (const auto& [fd, frame] : held) {
            Reply(fd, frame, answer);
        }
        return held.size();
    }
    std::size_t Held() {
        std::scoped_lock lock{mutex_};
        return held_.size();
    }
    std::vector<std::string> Faults() {
        std::scoped_lock lock{mutex_};
        return faults_;
    }
    /// Waits (bounded) until `n` requests of `command` arrived.
    bool WaitForRequests(std::uint16_t command, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock{mutex_};
        return cv_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                          [&](const RawFrame& f) { return f.command == command; })) >= n;
        });
    }

private:
    void Fault(std::string why) {
        std::scoped_lock lock{mutex_};
        faults_.push_back(std::move(why));
    }

    void AcceptLoop() {
        while (!stop_) {
            const int fd = listener_.Accept(std::chrono::milliseconds(50));
            if (fd < 0) {
                continue;
            }
            std::scoped_lock lock{mutex_};
            sessions_.emplace_back([this, fd] { Session(fd); });
        }
    }

    std::optional<RawFrame> Read(int fd, std::uint64_t& next_id) {
        auto frame = ReadRequest(fd);
        if (!frame) {
            return frame;
        }
        if (frame->type != kRequest) {
            Fault("frame of type " + std::to_string(frame->type));
        }
        if (frame->id != next_id) {
            Fault("packet id " + std::to_string(frame->id) + " where " + std::to_string(next_id) + " was due");
        }
        ++next_id;
        return frame;
    }

    void Send(int fd, const std::string& bytes) {
        std::scoped_lock lock{send_mutex_};
        SendRaw(fd, bytes);
    }

    void Session(int fd) {
        // Sessions last as long as the test wants; DropAll and the destructor end them.
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
        std::uint32_t version = options_.version;
        {
            std::scoped_lock lock{mutex_};
            if (connections_++ > 0 && options_.later_version) {
                version = *options_.later_version;
            }
        }
        if (options_.broken_info) {
            SendRaw(fd, Packet(kReply, 0, 0, Le(version, 4)));
        } else {
            SendServerInfo(fd, version);
        }
        std::uint64_t next_id = 1;
        // A probe reads the ServerInfo and hangs up.
        auto login = Read(fd, next_id);
        if (login) {
            Serve(fd, *login, next_id);
        }
        {
            std::scoped_lock lock{mutex_};
            std::erase(live_, fd);
            players_.erase(fd);
        }
        ::close(fd);
    }

    void Serve(int fd, const RawFrame& login_frame, std::uint64_t& next_id) {
        pelonet::LoginRequest login;
        if (login_frame.command != 0 || !login.ParseFromString(login_frame.Message())) {
            Fault("first frame is no login");
            return;
        }
        std::function<void()> hook;
        std::uint8_t refusal = 0;
        {
            std::scoped_lock lock{mutex_};
            ++login_attempts_;
            login_requests_.push_back(login);
            hook = on_login_;
            if (refuse_logins_ > 0) {
                --refuse_logins_;
                refusal = refuse_error_;
            }
        }
        if (hook) {
            hook();
        }
        const bool known = options_.any_account || login.npid() == options_.account;
        if (refusal == 0 && (!known || login.password() != options_.password)) {
            refusal = !known ? 7 : 8;
        }
        if (refusal != 0) {
            Send(fd, Packet(kReply, 0, login_frame.id, ReplyPayload(refusal)));
            return;
        }
        pelonet::LoginReply reply;
        reply.set_avatar_url("https://avatars.test/" + login.npid() + ".png");
        reply.set_user_id(options_.user_id.value_or(0x5000 + static_cast<std::uint64_t>(options_.account.size())));
        for (const auto& [npid, online] : options_.friends) {
            auto* f = reply.add_friends();
            f->set_npid(npid);
            f->set_online(online);
        }
        for (const auto& n : options_.requests_sent) {
            reply.add_friend_requests_sent(n);
        }
        for (const auto& n : options_.requests_received) {
            reply.add_friend_requests_received(n);
        }
        for (const auto& n : options_.blocked) {
            reply.add_blocked(n);
        }
        Send(fd, Packet(kReply, 0, login_frame.id, ReplyPayload(0, reply.SerializeAsString())));
        auto token = Read(fd, next_id);
        if (!token || token->command != 39) {
            Fault("no GetToken after the login");
            return;
        }
        pelonet::GetTokenReply token_reply;
        token_reply.set_token(options_.token_reply);
        token_reply.set_user_id(reply.user_id());
        token_reply.set_npid(login.npid());
        Send(fd, Packet(kReply, 39, token->id, ReplyPayload(0, token_reply.SerializeAsString())));
        auto features = Read(fd, next_id);
        if (!features || features->command != 12) {
            Fault("no GetServerFeatures after the token");
            return;
        }
        pelonet::ServerFeaturesReply flags;
        flags.set_matching2_enabled(options_.matching);
        flags.set_trophies_enabled(options_.trophies);
        {
            std::scoped_lock lock{mutex_};
            live_.push_back(fd);
            ++logins_;
            players_[fd] = {login.npid(), 0};
        }
        if (!options_.before_features.empty()) {
            Send(fd, options_.before_features);
        }
        Send(fd, Packet(kReply, 12, features->id, ReplyPayload(0, flags.SerializeAsString())));
        while (auto frame = Read(fd, next_id)) {
            // A held request is kept in the same step as it is counted: a test that waited for it
            // finds it held.
            const bool hold = frame->command != 13 &&
                              std::find(options_.held.begin(), options_.held.end(), frame->command) != options_.held.end();
            Answer answer;
            {
                std::scoped_lock lock{mutex_};
                requests_.push_back(*frame);
                answer = answer_;
                if (hold) {
                    held_.emplace_back(fd, *frame);
                }
            }
            cv_.notify_all();
            if (frame->command == 13 || hold) {
                continue; // the client's version report, or a request answered at ReleaseHeld
            }
            Reply(fd, *frame, answer);
        }
    }

    // Answers one request: the test's answer, else the rooms, else the matchmaking side.
    void Reply(int fd, const RawFrame& frame, const Answer& answer) {
        if (answer) {
            if (auto payload = answer(frame)) {
                Send(fd, Packet(kReply, frame.command, frame.id, *payload));
                return;
            }
        }
        if (options_.rooms) {
            if (auto payload = RoomAnswer(fd, frame)) {
                Send(fd, Packet(kReply, frame.command, frame.id, *payload));
                SendNotices();
                return;
            }
        }
        if (!options_.mm_endpoint) {
            return;
        }
        if (frame.command == 105) {
            std::scoped_lock lock{mutex_};
            if (hold_sig_) {
                held_sig_.emplace_back(fd, frame);
                return;
            }
        }
        if (auto payload = MatchmakingAnswer(fd, frame)) {
            Send(fd, Packet(kReply, frame.command, frame.id, *payload));
        }
    }

    std::optional<std::string> MatchmakingAnswer(int fd, const RawFrame& frame) {
        switch (frame.command) {
        case 100:
        case 106:
            return ReplyPayload(0, std::string{});
        case 105: {
            pelonet::RequestSignalingInfosRequest request;
            if (!request.ParseFromString(frame.Message())) {
                return ReplyPayload(1);
            }
            SeenEndpoint seen;
            {
                std::scoped_lock lock{mutex_};
                const auto it = seen_.find(request.target_npid());
                if (it == seen_.end()) {
                    return ReplyPayload(26);
                }
                seen = it->second;
                // The asker may be shown another endpoint for the target (`endpoint_for`).
                const auto players = players_.find(fd);
                const auto viewer = players == players_.end() ? seen_.end() : seen_.find(players->second.npid);
                if (options_.endpoint_for && viewer != seen_.end() && viewer->second.pings > 0 && seen.pings > 0) {
                    if (const auto port = options_.endpoint_for(viewer->first, ntohs(viewer->second.port),
                                                                request.target_npid(), ntohs(seen.port))) {
                        seen.addr = htonl(INADDR_LOOPBACK);
                        seen.port = htons(*port);
                    }
                }
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &seen.addr, text, sizeof(text));
            pelonet::RequestSignalingInfosReply reply;
            reply.set_target_npid(request.target_npid());
            reply.set_target_ip(text);
            reply.set_target_port(ntohs(seen.port));
            return ReplyPayload(0, reply.SerializeAsString());
        }
        default:
            return std::nullopt;
        }
    }

    // ---- Rooms ----

    struct Player {
        std::string npid;
        std::uint32_t ctx_id = 0; // the matchmaking context it started last
    };
    struct RoomMember {
        int fd = -1;
        std::uint32_t team = 0;
        std::uint32_t flags = 0;
        std::uint64_t join_date = 0;
        std::map<std::uint32_t, pelonet::MatchingBinAttr> bins;
    };
    struct Room {
        std::uint64_t id = 0;
        std::uint32_t world = 0;
        std::uint32_t max_slot = 0;
        std::uint32_t flags = 0;
        std::uint64_t passwd_mask = 0;
        std::uint32_t owner = 0;
        std::uint32_t next_member = 1;
        std::map<std::uint32_t, RoomMember> members;
        std::map<std::uint32_t, pelonet::MatchingBinAttr> internal;
    };

    static constexpr std::uint16_t kRoomEventNotice = 10;
    static constexpr std::uint16_t kRoomMessageNotice = 11;

    template <typename Message>
    static bool ParseRequest(const RawFrame& frame, Message& message) {
        return message.ParseFromString(frame.Message());
    }
    template <typename Message>
    static std::string NoticeBody(const Message& message) {
        const std::string bytes = message.SerializeAsString();
        return Le(bytes.size(), 4) + bytes;
    }
    template <typename Message>
    static std::string Ok(const Message& message) {
        return ReplyPayload(0, message.SerializeAsString());
    }

    // Under mutex_.
    void FillMember(pelonet::MatchingRoomMemberData& out, const Room& room, std::uint32_t id, const RoomMember& m) {
        const std::string& npid = players_[m.fd].npid;
        out.set_npid(npid);
        out.set_member_id(id);
        out.set_team_id(m.team);
        out.set_is_owner(id == room.owner);
        out.set_join_date(m.join_date);
        out.set_flag_attr(m.flags);
        out.set_account_id(0x7000 + static_cast<std::uint64_t>(m.fd));
        out.set_platform(3);
        for (const auto& [attr_id, attr] : m.bins) {
            *out.add_bin_attrs_internal() = attr;
        }
        if (const auto seen = seen_.find(npid); seen != seen_.end()) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &seen->second.addr, text, sizeof(text));
            out.set_addr(text);
            out.set_port(ntohs(seen->second.port));
        }
    }

    // The member's endpoint as `viewer` is to see it (`endpoint_for`).
    void ShowEndpointTo(const std::string& viewer, pelonet::MatchingRoomMemberData& member) {
        const auto seen_viewer = seen_.find(viewer);
        const auto seen_member = seen_.find(member.npid());
        if (!options_.endpoint_for || seen_viewer == seen_.end() || seen_member == seen_.end()) {
            return;
        }
        if (const auto port = options_.endpoint_for(viewer, ntohs(seen_viewer->second.port), member.npid(),
                                                     ntohs(seen_member->second.port))) {
            member.set_addr("127.0.0.1");
            member.set_port(*port);
        }
    }

    void FillDetails(pelonet::CreateJoinRoomResponse& out, const Room& room, std::uint32_t me) {
        auto* data = out.mutable_room_data();
        data->set_room_id(room.id);
        data->set_server_id(1);
        data->set_world_id(room.world);
        data->set_max_slot(room.max_slot);
        data->set_public_slots(room.max_slot);
        data->set_open_public_slots(room.max_slot - static_cast<std::uint32_t>(room.members.size()));
        data->set_flags(room.flags);
        data->set_passwd_slot_mask(room.passwd_mask);
        for (const auto& [attr_id, attr] : room.internal) {
            *data->add_bin_attrs_internal() = attr;
        }
        const std::string& viewer = players_[room.members.at(me).fd].npid;
        for (const auto& [id, member] : room.members) {
            FillMember(*out.add_members(), room, id, member);
            if (id != me) {
                ShowEndpointTo(viewer, *out.mutable_members(out.members_size() - 1));
            }
        }
        out.set_me_member_id(me);
        out.set_owner_member_id(room.owner);
    }

    // Queues one room event for every member of `room` but `except`, each addressed to its context.
    void NoticeOthers(const Room& room, std::uint32_t except, pelonet::NotifyRoomEvent notice) {
        notice.set_room_id(room.id);
        for (const auto& [id, member] : room.members) {
            if (id != except) {
                NoticeTo(member.fd, notice);
            }
        }
    }
    void NoticeTo(int fd, pelonet::NotifyRoomEvent notice) {
        notice.set_ctx_id(players_[fd].ctx_id);
        if (notice.has_member()) {
            ShowEndpointTo(players_[fd].npid, *notice.mutable_member());
        }
        notices_.emplace_back(fd, Packet(kNotification, kRoomEventNotice, 0, NoticeBody(notice)));
    }
    pelonet::NotifyRoomEvent MemberNotice(const Room& room, std::uint32_t event, std::uint32_t cause, std::uint32_t id) {
        pelonet::NotifyRoomEvent notice;
        notice.set_event(event);
        notice.set_event_cause(cause);
        FillMember(*notice.mutable_member(), room, id, room.members.at(id));
        return notice;
    }

    void SendNotices() {
        std::vector<std::pair<int, std::string>> notices;
        {
            std::scoped_lock lock{mutex_};
            notices.swap(notices_);
        }
        for (const auto& [fd, bytes] : notices) {
            Send(fd, bytes);
        }
    }

    // The member id of connection `fd` in `room`, 0 when it is none.
    static std::uint32_t MemberOf(const Room& room, int fd) {
        for (const auto& [id, member] : room.members) {
            if (member.fd == fd) {
                return id;
            }
        }
        return 0;
    }

    static void StoreAttrs(std::map<std::uint32_t, pelonet::MatchingBinAttr>& into,
                           const google::protobuf::RepeatedPtrField<pelonet::MatchingBinAttr>& attrs,
                           std::uint64_t date, std::uint32_t by) {
        for (pelonet::MatchingBinAttr attr : attrs) {
            attr.set_update_date(date);
            attr.set_update_member_id(by);
            into[attr.attr_id()] = attr;
        }
    }

    // A member leaves `room` (left or kicked): the others hear of it, an owner leaving hands the
    // room to the member with the lowest id, and the last one out ends the room.
    void RemoveMember(Room& room, std::uint32_t id, std::uint32_t cause, std::uint32_t skip_notice) {
        const pelonet::NotifyRoomEvent left = MemberNotice(room, 0x1102, cause, id);
        room.members.erase(id);
        for (const auto& [other, member] : room.members) {
            if (other != skip_notice) {
                pelonet::NotifyRoomEvent notice = left;
                notice.set_room_id(room.id);
                NoticeTo(member.fd, notice);
            }
        }
        if (room.members.empty()) {
            rooms_.erase(room.id);
            return;
        }
        if (room.owner == id) {
            room.owner = room.members.begin()->first;
            pelonet::NotifyRoomEvent owner;
            owner.set_event(0x1105);
            owner.set_event_cause(cause);
            owner.mutable_member()->set_member_id(room.owner);
            NoticeOthers(room, 0, owner);
        }
    }

    // The answer to a room command (error byte, then the body), its notices queued; nothing for a
    // command that is not one.
    std::optional<std::string> RoomAnswer(int fd, const RawFrame& frame) {
        std::scoped_lock lock{mutex_};
        ++clock_;
        switch (frame.command) {
        case 100: {
            pelonet::ContextStartRequest request;
            if (ParseRequest(frame, request)) {
                players_[fd].ctx_id = request.ctx_id();
            }
            return std::nullopt; // answered with the matchmaking side
        }
        case 101: {
            pelonet::CreateRoomRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            Room& room = rooms_[next_room_];
            room.id = next_room_++;
            room.world = request.world_id();
            room.max_slot = request.max_slots() == 0 ? 4 : request.max_slots();
            room.flags = request.flags();
            StoreAttrs(room.internal, request.internal_bin_attrs(), clock_, 1);
            RoomMember& me = room.members[room.next_member++];
            me.fd = fd;
            me.team = request.team_id();
            me.join_date = clock_;
            StoreAttrs(me.bins, request.member_bin_attrs(), clock_, 1);
            room.owner = 1;
            pelonet::CreateRoomReply reply;
            reply.set_room_id(room.id);
            reply.set_server_id(1);
            reply.set_world_id(room.world);
            reply.set_member_id(1);
            reply.set_max_slots(room.max_slot);
            reply.set_flags(room.flags);
            reply.set_cur_members(1);
            FillDetails(*reply.mutable_details(), room, 1);
            return Ok(reply);
        }
        case 102: {
            pelonet::JoinRoomRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            if (it == rooms_.end()) {
                return ReplyPayload(14);
            }
            Room& room = it->second;
            if (MemberOf(room, fd) != 0) {
                return ReplyPayload(15);
            }
            if (room.members.size() >= room.max_slot) {
                return ReplyPayload(16);
            }
            const std::uint32_t id = room.next_member++;
            RoomMember& me = room.members[id];
            me.fd = fd;
            me.team = request.team_id();
            me.join_date = clock_;
            StoreAttrs(me.bins, request.member_bin_attrs(), clock_, id);
            NoticeOthers(room, id, MemberNotice(room, 0x1101, 0, id));
            pelonet::JoinRoomReply reply;
            reply.set_room_id(room.id);
            reply.set_member_id(id);
            reply.set_max_slots(room.max_slot);
            reply.set_flags(room.flags);
            reply.set_cur_members(static_cast<std::uint32_t>(room.members.size()));
            FillDetails(*reply.mutable_details(), room, id);
            return Ok(reply);
        }
        case 103: {
            pelonet::LeaveRoomRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            const std::uint32_t id = it == rooms_.end() ? 0 : MemberOf(it->second, fd);
            if (id == 0) {
                return ReplyPayload(14);
            }
            RemoveMember(it->second, id, 1, 0);
            pelonet::LeaveRoomReply reply;
            reply.set_room_id(request.room_id());
            return Ok(reply);
        }
        case 104: {
            pelonet::SearchRoomReply reply;
            for (const auto& [room_id, room] : rooms_) {
                auto* out = reply.add_rooms();
                out->set_room_id(room_id);
                out->set_server_id(1);
                out->set_world_id(room.world);
                out->set_max_slot(room.max_slot);
                out->set_cur_members(static_cast<std::uint32_t>(room.members.size()));
                out->set_flags(room.flags);
                out->set_public_slots(room.max_slot);
                out->set_open_public_slots(room.max_slot - static_cast<std::uint32_t>(room.members.size()));
                out->set_owner_npid(players_[room.members.at(room.owner).fd].npid);
            }
            reply.set_range_start(1);
            reply.set_range_total(static_cast<std::uint32_t>(rooms_.size()));
            reply.set_range_result(static_cast<std::uint32_t>(rooms_.size()));
            return Ok(reply);
        }
        case 108: {
            pelonet::SetRoomDataInternalRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            const std::uint32_t id = it == rooms_.end() ? 0 : MemberOf(it->second, fd);
            if (id == 0) {
                return ReplyPayload(14);
            }
            Room& room = it->second;
            room.flags = (room.flags & ~request.flag_filter()) | (request.flag_attr() & request.flag_filter());
            if (request.has_passwd_mask()) {
                room.passwd_mask = request.passwd_slot_mask();
            }
            std::map<std::uint32_t, pelonet::MatchingBinAttr> changed;
            StoreAttrs(changed, request.bin_attrs(), clock_, id);
            pelonet::NotifyRoomEvent notice;
            notice.set_event(0x1106);
            notice.set_flags(room.flags);
            notice.set_has_passwd_mask(request.has_passwd_mask());
            notice.set_passwd_slot_mask(room.passwd_mask);
            for (const auto& [attr_id, attr] : changed) {
                room.internal[attr_id] = attr;
                *notice.add_bin_attrs() = attr;
            }
            NoticeOthers(room, id, notice);
            pelonet::SetRoomDataInternalReply reply;
            reply.set_room_id(room.id);
            return Ok(reply);
        }
        case 109: {
            pelonet::SetRoomDataExternalRequest request;
            if (!ParseRequest(frame, request) || !rooms_.contains(request.room_id())) {
                return ReplyPayload(14);
            }
            pelonet::SetRoomDataExternalReply reply;
            reply.set_room_id(request.room_id());
            return Ok(reply);
        }
        case 110: {
            pelonet::KickoutRoomMemberRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            const std::uint32_t id = it == rooms_.end() ? 0 : MemberOf(it->second, fd);
            if (id == 0 || !it->second.members.contains(request.target_member_id())) {
                return ReplyPayload(14);
            }
            if (it->second.owner != id) {
                return ReplyPayload(23);
            }
            pelonet::NotifyRoomEvent kicked;
            kicked.set_room_id(request.room_id());
            kicked.set_event(0x1103);
            kicked.set_event_cause(2);
            NoticeTo(it->second.members.at(request.target_member_id()).fd, kicked);
            RemoveMember(it->second, request.target_member_id(), 2, id);
            pelonet::KickoutRoomMemberReply reply;
            reply.set_room_id(request.room_id());
            return Ok(reply);
        }
        case 115: {
            pelonet::SendRoomMessageRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            const std::uint32_t id = it == rooms_.end() ? 0 : MemberOf(it->second, fd);
            if (id == 0) {
                return ReplyPayload(14);
            }
            const Room& room = it->second;
            const auto& dst = request.dst_member_ids();
            for (const auto& [other, member] : room.members) {
                const bool listed = std::find(dst.begin(), dst.end(), other) != dst.end();
                const bool to = other != id && (request.cast_type() == 1 ||
                                                (request.cast_type() == 2 && !dst.empty() && dst[0] == other) ||
                                                (request.cast_type() == 3 && listed) ||
                                                (request.cast_type() == 4 && member.team == room.members.at(id).team));
                if (!to) {
                    continue;
                }
                pelonet::NotifyRoomMessage message;
                message.set_ctx_id(players_[member.fd].ctx_id);
                message.set_room_id(room.id);
                message.set_src_member_id(id);
                message.set_event(0x2102);
                message.set_cast_type(request.cast_type());
                *message.mutable_dst_member_ids() = dst;
                message.set_src_npid(players_[fd].npid);
                message.set_src_account_id(0x7000 + static_cast<std::uint64_t>(fd));
                message.set_src_platform(3);
                message.set_msg(request.msg());
                notices_.emplace_back(member.fd, Packet(kNotification, kRoomMessageNotice, 0,
                                                        NoticeBody(message)));
            }
            pelonet::SendRoomMessageReply reply;
            reply.set_room_id(room.id);
            return Ok(reply);
        }
        case 116: {
            pelonet::SetRoomMemberDataInternalRequest request;
            if (!ParseRequest(frame, request)) {
                return ReplyPayload(1);
            }
            const auto it = rooms_.find(request.room_id());
            const std::uint32_t me = it == rooms_.end() ? 0 : MemberOf(it->second, fd);
            const std::uint32_t id = request.member_id() == 0 ? me : request.member_id();
            if (me == 0 || !it->second.members.contains(id)) {
                return ReplyPayload(14);
            }
            Room& room = it->second;
            RoomMember& member = room.members.at(id);
            if (request.team_id() != 0) {
                member.team = request.team_id();
            }
            member.flags = (member.flags & ~request.flag_filter()) | (request.flag_attr() & request.flag_filter());
            StoreAttrs(member.bins, request.bin_attrs(), clock_, me);
            pelonet::NotifyRoomEvent notice = MemberNotice(room, 0x1107, 0, id);
            notice.mutable_member()->clear_bin_attrs_internal();
            for (const auto& attr : request.bin_attrs()) {
                *notice.mutable_member()->add_bin_attrs_internal() = member.bins.at(attr.attr_id());
            }
            NoticeOthers(room, me, notice);
            pelonet::SetRoomMemberDataInternalReply reply;
            reply.set_room_id(room.id);
            return Ok(reply);
        }
        default:
            return std::nullopt;
        }
    }

    void OpenUdp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(listener_.port() + 1));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            Fault("UDP port " + std::to_string(listener_.port() + 1) + " is taken");
            return;
        }
        udp_fd_ = fd;
        udp_thread_ = std::thread([this] { UdpLoop(); });
    }

    void UdpLoop() {
        while (!stop_) {
            pollfd p{udp_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            unsigned char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t got = ::recvfrom(udp_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A signalling frame holding a StunPing: cmd 1, a 16-byte online id, the advertised address.
            const unsigned char* ping = buf + sizeof(kSignallingFrame);
            if (got != static_cast<ssize_t>(sizeof(kSignallingFrame) + 21) ||
                std::memcmp(buf, kSignallingFrame, sizeof(kSignallingFrame)) != 0 || ping[0] != 1) {
                continue;
            }
            const std::string id(reinterpret_cast<const char*>(ping + 1), strnlen(reinterpret_cast<const char*>(ping + 1), 16));
            std::uint32_t advertised = 0;
            std::memcpy(&advertised, ping + 17, 4);
            {
                std::scoped_lock lock{mutex_};
                SeenEndpoint& seen = seen_[id];
                seen.addr = from.sin_addr.s_addr;
                seen.port = from.sin_port;
                seen.advertised = advertised;
                ++seen.pings;
            }
            unsigned char echo[sizeof(kSignallingFrame) + 6];
            std::memcpy(echo, kSignallingFrame, sizeof(kSignallingFrame));
            std::memcpy(echo + sizeof(kSignallingFrame), &from.sin_addr.s_addr, 4);
            std::memcpy(echo + sizeof(kSignallingFrame) + 4, &from.sin_port, 2);
            ::sendto(udp_fd_, echo, sizeof(echo), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    ServerOptions options_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::mutex send_mutex_; // after mutex_: frames of two threads never interleave
    std::condition_variable cv_;
    Answer answer_;
    std::function<void()> on_login_;
    int refuse_logins_ = 0;
    std::uint8_t refuse_error_ = 8;
    int logins_ = 0;
    int connections_ = 0;
    int login_attempts_ = 0;
    std::vector<pelonet::LoginRequest> login_requests_;
    std::vector<RawFrame> requests_;
    std::vector<std::string> faults_;
    std::vector<int> live_;
    std::map<std::string, SeenEndpoint> seen_;
    std::map<int, Player> players_; // by connection
    std::map<std::uint64_t, Room> rooms_;
    std::uint64_t next_room_ = 1001;
    std::uint64_t clock_ = 0; // the date of the last change
    std::vector<std::pair<int, std::string>> notices_; // queued by RoomAnswer, sent after its reply
    bool hold_sig_ = false;
    std::vector<std::pair<int, RawFrame>> held_sig_;
    std::vector<std::pair<int, RawFrame>> held_;
    int udp_fd_ = -1;
    std::thread udp_thread_;
    std::vector<std::thread> sessions_;
    std::thread thread_;
};

/// The body of a reply message: its length word and its bytes.
inline std::string Blob(const std::string& message) {
    return Le(message.size(), 4) + message;
}

} // namespace NpHandlerTest
