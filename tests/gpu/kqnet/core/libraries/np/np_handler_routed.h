// What the recording doubles of the later libraries' reply handlers received.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace NpHandlerTest {

/// What the doubles of the later libraries' handlers received.
struct Routed {
    std::string handler;
    int user_id;
    std::uint16_t command;
    std::uint64_t packet_id;
};

inline std::mutex g_routed_mutex;
inline std::vector<Routed> g_routed;

inline std::vector<Routed> TakeRouted() {
    std::scoped_lock lock{g_routed_mutex};
    std::vector<Routed> out;
    out.swap(g_routed);
    return out;
}

} // namespace NpHandlerTest
