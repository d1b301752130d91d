// The session service's typed calls for rooms and signaling, one per endpoint with its request
// object and timeout, and the current room session the signaling update reports.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"

namespace KqEmh {

namespace {

constexpr int kRoomTimeoutMs = 8000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kKickTimeoutMs = 4000;
constexpr int kSignalingUpdateTimeoutMs = 4000;
// At most 16 bytes of the caller's kick data are sent, which Base64 turns into 24 characters.
constexpr std::size_t kMaxOptData = 16;

// Null means that no replacement is set and calls go through NpPost.
std::atomic<Detail::PostFn> g_post{nullptr};

// Guards the session id and the member id together, so that a reader cannot pair the id of one
// room with the member of another.
std::mutex g_roommu;
std::string g_room_sid;
int g_room_mid = 0;

} // namespace

namespace Detail {

void SetPost(PostFn post) {
    g_post.store(post);
}

bool Post(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
    // The pointer is loaded once, so the null test and the call use the same function even if
    // SetPost changes it in between.
    const PostFn post = g_post.load();
    return post != nullptr ? post(path, body, out, error, timeout_ms) : NpPost(path, body, out, error, timeout_ms);
}

// Each three bytes become four characters, and a short last group is padded with '='. The single
// byte 0x4D makes the group 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==".
std::string Base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // The integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = std::min<std::size_t>(3, size - i);
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (n > 1) {
            group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        }
        if (n > 2) {
            group |= data[i + 2];
        }
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(n > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        text.push_back(n > 2 ? kAlphabet[group & 63] : '=');
    }
    return text;
}

// Succeeds only when ResKind is present and 0 and both the address and the port are usable. The
// outputs are written after every check has passed, so a failure leaves them untouched, and either
// pointer may be null.
bool ResolveReply(const Json& reply, std::uint32_t* addr, std::uint16_t* port, std::string& error) {
    if (IntOf(reply, "ResKind", -1) != 0) {
        error = "not registered";
        return false;
    }
    in_addr parsed{};
    const std::string text = StrOf(reply, "Addr", "");
    // The address stays in network byte order. Text that is not dotted IPv4 becomes 0 and is
    // refused below, just like the all-zero address.
    const std::uint32_t address = ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? parsed.s_addr : 0;
    const std::int64_t udp_port = IntOf(reply, "Port", 0);
    if (address == 0 || udp_port < 1 || udp_port > 65535) {
        error = "no address";
        return false;
    }
    if (addr != nullptr) {
        *addr = address;
    }
    if (port != nullptr) {
        *port = static_cast<std::uint16_t>(udp_port);
    }
    return true;
}

void ServerSignalingUpdate() {
    const auto [mapped_addr, mapped_port] = Mapped();
    std::string session_id;
    int member_id = 0;
    {
        // The room is copied in its own scope, so the lock is released before the request and
        // RoomSet never waits for the network.
        std::scoped_lock lock{g_roommu};
        session_id = g_room_sid;
        member_id = g_room_mid;
    }
    const Json body{{"OnlineId", OnlineId()},  {"MappedAddr", mapped_addr}, {"MappedPort", mapped_port},
                    {"SessionId", session_id}, {"MemberId", member_id}};
    Json reply;
    std::string error;
    // The outcome is dropped: neither the reply nor an error reaches the caller.
    Post("/mp/matching2/signaling_update", body, reply, error, kSignalingUpdateTimeoutMs);
}

} // namespace Detail

// False can come from the call itself or from a reply that names no usable endpoint; `error` is
// filled by whichever step failed.
bool ServerSignalingResolve(const std::string& id, std::uint32_t* addr, std::uint16_t* port, std::string& error) {
    Json reply;
    if (!Detail::Post("/np/signaling/resolve", Json{{"OnlineId", id}}, reply, error, kRoomTimeoutMs)) {
        return false;
    }
    return Detail::ResolveReply(reply, addr, port, error);
}

bool ServerContextStart(Json& reply, std::string& error) {
    // Must come before Mapped(), which only reads the stored result. Forcing it ignores the age of
    // the last query, and the time it takes is not part of kRoomTimeoutMs.
    Detail::MappedRefresh(true, Cfg().stun, Cfg().np_base);
    const auto [mapped_addr, mapped_port] = Detail::Mapped();
    const Json body{{"OnlineId", OnlineId()},      {"SignalingAddr", LocalAddrText()}, {"SignalingPort", P2pPort()},
                    {"MappedAddr", mapped_addr}, {"MappedPort", mapped_port}};
    return Detail::Post("/mp/matching2/context_start", body, reply, error, kRoomTimeoutMs);
}

bool ServerCreateRoom(int max_members, const Json& extra, Json& reply, std::string& error) {
    Json body = Detail::OurEndpoint();
    body["MaxMembers"] = max_members;
    // The extra members are copied last, so one named like an endpoint member or MaxMembers
    // replaces it. Anything but an object is ignored.
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) {
            body[key] = value;
        }
    }
    return Detail::Post("/mp/matching2/create_room", body, reply, error, kRoomTimeoutMs);
}

bool ServerJoinRoom(std::uint64_t room_id, Json& reply, std::string& error) {
    Json body = Detail::OurEndpoint();
    // The id travels as a signed number: one with its top bit set goes out negative, for example
    // all 64 bits set as -1.
    body["RoomId"] = static_cast<std::int64_t>(room_id);
    return Detail::Post("/mp/matching2/join_room", body, reply, error, kRoomTimeoutMs);
}

bool ServerLeaveRoom(const std::string& session_id, int member_id, Json& reply, std::string& error) {
    return Detail::Post("/mp/matching2/leave_room", Json{{"SessionId", session_id}, {"MemberId", member_id}}, reply,
                        error, kRoomTimeoutMs);
}

// Three results: -1 when the call failed, so nothing is known about the room; 0 when the reply
// gives InRoom as zero; 1 otherwise, including a reply without InRoom.
int ServerHeartbeat(const std::string& session_id, int member_id) {
    Json reply;
    std::string error;
    if (!Detail::Post("/mp/matching2/heartbeat", Json{{"SessionId", session_id}, {"MemberId", member_id}}, reply,
                      error, kHeartbeatTimeoutMs)) {
        return -1;
    }
    return IntOf(reply, "InRoom", 1) != 0 ? 1 : 0;
}

bool ServerKickMember(const std::string& session_id, int member_id, int kicker_id, const std::uint8_t* opt,
                      std::size_t opt_len, std::string& error) {
    // Null data is sent as an empty string, and longer data is cut to kMaxOptData before it is
    // encoded.
    const std::string opt_data = opt != nullptr ? Detail::Base64(opt, std::min(opt_len, kMaxOptData)) : "";
    const Json body{{"SessionId", session_id}, {"MemberId", member_id}, {"KickerMemberId", kicker_id},
                    {"OptData", opt_data}};
    Json reply;
    return Detail::Post("/mp/matching2/kick_member", body, reply, error, kKickTimeoutMs);
}

void RoomSet(const std::string& session_id, int member_id) {
    std::scoped_lock lock{g_roommu};
    g_room_sid = session_id;
    g_room_mid = member_id;
}

void RoomClear() {
    // An empty session id with member 0 stands for no room, and ServerSignalingUpdate sends
    // exactly that pair.
    RoomSet("", 0);
}

} // namespace KqEmh
