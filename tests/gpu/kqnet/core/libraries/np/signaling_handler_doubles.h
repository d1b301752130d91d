// Fake transport hooks, a fake signaling clock and recording doubles of matchmaking's peer
// synchronisation, for the peer-transport tests and the fuzzer. One process-wide set.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace SignalingTest {

struct Datagram {
    bool control = false;
    std::vector<u8> bytes;
    u32 addr = 0; // network byte order
    u16 port = 0; // network byte order
};

struct M2Dead {
    s32 transport_id = 0;
    s32 error = 0;
};

struct Fakes {
    std::mutex mutex;
    std::vector<Datagram> sent;
    std::deque<Datagram> inbound_control;
    std::deque<Datagram> inbound_signaling;
    std::vector<M2Dead> m2_dead;
    std::atomic<bool> transport_up{true};
    std::atomic<u64> sync_calls{0};
    std::atomic<s64> now_us{1'000'000'000};
    std::atomic<u64> resolve_calls{0};
    std::atomic<u32> resolve_addr{0};
    std::atomic<u16> resolve_port{0};
    /// What the fake transport advertises as its address (network byte order).
    std::atomic<u32> advertised_addr{0};
};

Fakes& Get();

/// Installs the fake hooks (no resolver) and the fake clock, and empties the recordings.
void Install();
/// Back to nothing installed and the steady clock.
void Uninstall();
std::vector<Datagram> TakeSent();
void Advance(s64 us);
/// A resolver that counts its calls and answers `resolve_addr`:`resolve_port` (fails while 0).
bool CountingResolver(std::string_view online_id, u32* addr, u16* port);

} // namespace SignalingTest
