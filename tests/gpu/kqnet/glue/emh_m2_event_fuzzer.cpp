// The matchmaking handler of the session service's events, whatever they hold: each line of the
// input is one event (any JSON value; names, member arrays of any shape, OptData of any text),
// handed to `on_server_event` while the player is in a room or joining one. The game's callbacks
// read every record they are given; a room update never claims more than 16 option bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/libraries/network/outside_json.h"
#include "emh/emh_internal.h"
#include "emh/emh_matching2.h"

namespace {

using Json = nlohmann::json;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The dispatcher on a plain host thread: the fuzzer has no guest runtime.
int32_t HostSpawn(GuestThread** out, void* (*entry)(void*), void* argument, uint64_t, const char*) {
    if (out != nullptr) {
        *out = nullptr;
    }
    std::thread{entry, argument}.detach();
    return 0;
}

// The service answers every room call at once: a join of room 7 as member 3 with members 1 and 2.
bool LocalService(const std::string& path, const Json&, Json& out, std::string&, int) {
    if (path == "/mp/matching2/join_room") {
        out = {{"ResKind", 0},
               {"SessionId", "fuzz"},
               {"MemberId", 3},
               {"Members", Json::array({{{"MemberId", 1}, {"OnlineId", "Host"}, {"Addr", "10.0.0.1"}, {"Port", 3658}},
                                        {{"MemberId", 2}, {"OnlineId", "Brim"}, {"Addr", "10.0.0.2"}, {"Port", 3658}}})}};
    } else {
        out = Json::object();
    }
    return true;
}

std::uint64_t RoomCb(std::uint64_t, std::uint64_t, std::uint64_t event, std::uint64_t data, std::uint64_t,
                     std::uint64_t) {
    const auto ev = static_cast<std::uint16_t>(event);
    if (ev == KqEmh::kEvMemberJoined || ev == KqEmh::kEvMemberLeft) {
        const auto* info = reinterpret_cast<const OrbisNpMatching2RoomMemberUpdate*>(data);
        volatile std::uint16_t member = info->roomMemberDataInternal->memberId;
        (void)member;
        Check(info->roomMemberDataInternal->npId.handle.term == '\0');
    } else {
        const auto* info = reinterpret_cast<const OrbisNpMatching2RoomUpdate*>(data);
        Check(info->optData.len <= 16);
    }
    return 0;
}

std::uint64_t RequestCb(std::uint64_t, std::uint64_t, std::uint64_t event, std::uint64_t, std::uint64_t data,
                        std::uint64_t) {
    if (static_cast<std::uint16_t>(event) == KqEmh::kEvJoinRoom && data != 0) {
        const auto* resp = reinterpret_cast<const OrbisNpMatching2CreateJoinRoomResponse*>(data);
        std::uint64_t n = 0;
        for (const auto* m = resp->members.members; m != nullptr; m = m->next) {
            ++n;
        }
        Check(n == resp->members.membersNum);
    }
    return 0;
}

std::uint64_t Quiet(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_EMH_STUN", "off", 1);
    KqEmh::Detail::SetSpawn(HostSpawn);
    KqEmh::Detail::SetPost(LocalService);
    std::uint16_t ctx = 0;
    KqEmh::m2_create_context(nullptr, &ctx);
    KqEmh::m2_register_room_event_cb(ctx, reinterpret_cast<void*>(&RoomCb), nullptr);
    KqEmh::m2_register_signaling_cb(ctx, reinterpret_cast<void*>(&Quiet), nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    if (!input.empty() && (input[0] & 1) != 0) {
        KqEmh::M2Opt o{};
        o.callback = reinterpret_cast<OrbisNpMatching2RequestCallback>(reinterpret_cast<void*>(&RequestCb));
        const std::uint64_t room = 7;
        KqEmh::m2_join_room(1, &room, &o, nullptr);
    }
    std::size_t at = input.empty() ? 0 : 1;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        Json ev;
        std::string error;
        const bool parsed = Libraries::Http::ParseOutsideJson(input.substr(at, end - at), ev, error);
        at = end + 1;
        if (parsed) {
            KqEmh::on_server_event(ev);
        }
    }
    const std::vector<std::uint8_t> bytes = KqEmh::b64_decode(std::string{input});
    Check(bytes.size() <= input.size());
    return 0;
}
