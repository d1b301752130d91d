#include "signaling_handler_doubles.h"

#include <algorithm>
#include <utility>

#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"

namespace SignalingTest {

namespace T = Libraries::Np::NpSignaling::Transport;

Fakes& Get() {
    static Fakes fakes;
    return fakes;
}

namespace {

int Send(bool control, const void* data, u32 len, u32 addr, u16 port) {
    std::scoped_lock lock{Get().mutex};
    const auto* bytes = static_cast<const u8*>(data);
    Get().sent.push_back(Datagram{control, std::vector<u8>(bytes, bytes + len), addr, port});
    return static_cast<int>(len);
}

int Receive(std::deque<Datagram>& queue, void* buf, u32 len, u32* addr, u16* port) {
    std::scoped_lock lock{Get().mutex};
    if (queue.empty()) {
        return -1;
    }
    Datagram d = std::move(queue.front());
    queue.pop_front();
    const u32 n = std::min<u32>(len, static_cast<u32>(d.bytes.size()));
    std::copy_n(d.bytes.begin(), n, static_cast<u8*>(buf));
    *addr = d.addr;
    *port = d.port;
    return static_cast<int>(n);
}

s64 FakeNow() {
    return Get().now_us.load();
}

} // namespace

void Install() {
    T::TransportHooks hooks;
    hooks.signaling_send = [](const void* d, u32 l, u32 a, u16 p) { return Send(false, d, l, a, p); };
    hooks.control_send = [](const void* d, u32 l, u32 a, u16 p) { return Send(true, d, l, a, p); };
    hooks.signaling_recv = [](void* b, u32 l, u32* a, u16* p) { return Receive(Get().inbound_signaling, b, l, a, p); };
    hooks.control_recv = [](void* b, u32 l, u32* a, u16* p) { return Receive(Get().inbound_control, b, l, a, p); };
    hooks.ensure_transport = [] { return Get().transport_up.load(); };
    hooks.advertised_addr = [] { return Get().advertised_addr.load(); };
    T::InstallTransport(hooks, nullptr, false, 0, 0);
    {
        std::scoped_lock lock{Get().mutex};
        Get().sent.clear();
        Get().inbound_control.clear();
        Get().inbound_signaling.clear();
        Get().m2_dead.clear();
    }
    Get().transport_up = true;
    Get().sync_calls = 0;
    Get().resolve_calls = 0;
    Get().resolve_addr = 0;
    Get().resolve_port = 0;
    Get().advertised_addr = 0;
    Get().now_us = 1'000'000'000;
    Libraries::Np::NpSignaling::SetSignalingClockForTest(FakeNow);
}

void Uninstall() {
    T::ClearTransport();
    Libraries::Np::NpSignaling::SetSignalingClockForTest(nullptr);
}

std::vector<Datagram> TakeSent() {
    std::scoped_lock lock{Get().mutex};
    return std::exchange(Get().sent, {});
}

void Advance(s64 us) {
    Get().now_us.fetch_add(us);
}

bool CountingResolver(std::string_view, u32* addr, u16* port) {
    ++Get().resolve_calls;
    if (Get().resolve_addr == 0) {
        return false;
    }
    *addr = Get().resolve_addr;
    *port = Get().resolve_port;
    return true;
}

} // namespace SignalingTest
