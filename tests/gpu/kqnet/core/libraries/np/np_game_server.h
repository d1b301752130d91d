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
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
};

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
            Send(fd, Packet(kReply, frame.command, frame.id, MatchmakingAnswer(frame).value_or(ReplyPayload(1))));
        }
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
        }
        if (!options_.before_features.empty()) {
            Send(fd, options_.before_features);
        }
        Send(fd, Packet(kReply, 12, features->id, ReplyPayload(0, flags.SerializeAsString())));
        while (auto frame = Read(fd, next_id)) {
            Answer answer;
            {
                std::scoped_lock lock{mutex_};
                requests_.push_back(*frame);
                answer = answer_;
            }
            cv_.notify_all();
            if (frame->command == 13) {
                continue; // the client's version report
            }
            if (answer) {
                if (auto payload = answer(*frame)) {
                    Send(fd, Packet(kReply, frame->command, frame->id, *payload));
                    continue;
                }
            }
            if (!options_.mm_endpoint) {
                continue;
            }
            if (frame->command == 105) {
                std::scoped_lock lock{mutex_};
                if (hold_sig_) {
                    held_sig_.emplace_back(fd, *frame);
                    continue;
                }
            }
            if (auto payload = MatchmakingAnswer(*frame)) {
                Send(fd, Packet(kReply, frame->command, frame->id, *payload));
            }
        }
    }

    std::optional<std::string> MatchmakingAnswer(const RawFrame& frame) {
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
    bool hold_sig_ = false;
    std::vector<std::pair<int, RawFrame>> held_sig_;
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
