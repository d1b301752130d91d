/*
 * Keeps the signaling layer's transport settings in immutable tables behind one atomic pointer and
 * forwards each call through whichever table is current. A setter hands a small change to Publish,
 * which applies it to a copy and then points g_current at the empty table, at an equal table
 * published earlier, or at a new one. The wrappers load the pointer through Current and fall back
 * to a fixed answer when their hook is null. Published tables stay allocated, so a reference from
 * Current remains valid however many setters run afterwards.
 */
#include "core/libraries/np/np_signaling/np_signaling_transport.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/libraries/net/p2p_service.h"

namespace Libraries::Np::NpSignaling::Transport {

namespace {

struct Installed {
    TransportHooks hooks;
    PeerResolver resolver = nullptr;
    bool matching2_enabled = false;
    u32 mm_server_addr = 0;
    u16 mm_server_udp_port = 0;

    // The byte comparison works because TransportHooks holds nothing but function pointers. A
    // member with padding or its own notion of equality would need a field-by-field comparison, or
    // equal tables could be published twice.
    bool operator==(const Installed& other) const {
        return std::memcmp(&hooks, &other.hooks, sizeof(hooks)) == 0 && resolver == other.resolver &&
               matching2_enabled == other.matching2_enabled && mm_server_addr == other.mm_server_addr &&
               mm_server_udp_port == other.mm_server_udp_port;
    }
};

// Serves both as the starting table and as the one a cleared state returns to, so clearing adds
// nothing to g_published.
const Installed kNothing{};

// Readers may still hold a table while a new one is published, so published tables are never
// freed. Equal tables are published once: attach and detach alternate between a handful of them.
// The list and its lock outlive static destruction: a session worker may still detach at exit.
std::mutex& g_writer_mutex = *new std::mutex;
// Each table has its own allocation, so growth of the vector moves the owning pointers but not the
// tables that readers refer to.
std::vector<std::unique_ptr<const Installed>>& g_published = *new std::vector<std::unique_ptr<const Installed>>;
std::atomic<const Installed*> g_current{&kNothing};

const Installed& Current() {
    // The acquire load pairs with the release stores in Publish: a reader that sees a new pointer
    // also sees the filled table behind it.
    return *g_current.load(std::memory_order_acquire);
}

template <typename Change>
void Publish(Change change) {
    // Held from the copy to the store. Otherwise two setters could start from the same table and
    // the later store would drop the earlier change.
    std::scoped_lock lock{g_writer_mutex};
    Installed next = Current();
    change(next);
    if (next == kNothing) {
        g_current.store(&kNothing, std::memory_order_release);
        return;
    }
    // Attaching A, clearing and attaching A again finds the first table here, so the list still
    // has one entry.
    for (const auto& table : g_published) {
        if (*table == next) {
            g_current.store(table.get(), std::memory_order_release);
            return;
        }
    }
    g_published.push_back(std::make_unique<const Installed>(next));
    g_current.store(g_published.back().get(), std::memory_order_release);
}

} // namespace

TransportHooks P2PServiceHooks() {
    return TransportHooks{
        .signaling_send = Libraries::Net::P2PSignalingSendTo,
        .signaling_recv = Libraries::Net::P2PSignalingRecvFrom,
        .control_send = Libraries::Net::P2PControlSendTo,
        .control_recv = Libraries::Net::P2PControlRecvFrom,
        .transport_ready = Libraries::Net::P2PTransportIsReady,
        .configured_port = Libraries::Net::GetP2PAdvertisedPort,
        .advertised_addr = Libraries::Net::GetP2PAdvertisedAddr,
        .ensure_transport = Libraries::Net::EnsureP2PTransport,
    };
}

void SetTransportHooks(const TransportHooks& hooks) {
    Publish([&](Installed& t) { t.hooks = hooks; });
}

void InstallTransport(const TransportHooks& hooks, PeerResolver resolver, bool matching2_enabled, u32 mm_server_addr,
                      u16 mm_server_udp_port) {
    // Replaces the whole copy, so nothing from the previous installation survives. The values
    // follow the declaration order of Installed.
    Publish([&](Installed& t) { t = Installed{hooks, resolver, matching2_enabled, mm_server_addr, mm_server_udp_port}; });
}

void SetPeerResolver(PeerResolver resolver) {
    Publish([&](Installed& t) { t.resolver = resolver; });
}

void SetMatching2Enabled(bool enabled) {
    Publish([&](Installed& t) { t.matching2_enabled = enabled; });
}

void SetMmServerEndpoint(u32 addr, u16 udp_port) {
    Publish([&](Installed& t) {
        t.mm_server_addr = addr;
        t.mm_server_udp_port = udp_port;
    });
}

void ClearTransport() {
    Publish([](Installed& t) { t = Installed{}; });
}

int SignalingSendTo(const void* data, u32 len, u32 dest_addr, u16 dest_port) {
    // The pointer is read once, so the null test and the call use the same hook even if another
    // table is published in between.
    const auto hook = Current().hooks.signaling_send;
    return hook ? hook(data, len, dest_addr, dest_port) : -1;
}

int SignalingRecvFrom(void* buf, u32 len, u32* from_addr, u16* from_port) {
    const auto hook = Current().hooks.signaling_recv;
    return hook ? hook(buf, len, from_addr, from_port) : -1;
}

int ControlSendTo(const void* data, u32 len, u32 dest_addr, u16 dest_port) {
    const auto hook = Current().hooks.control_send;
    return hook ? hook(data, len, dest_addr, dest_port) : -1;
}

int ControlRecvFrom(void* buf, u32 len, u32* from_addr, u16* from_port) {
    const auto hook = Current().hooks.control_recv;
    return hook ? hook(buf, len, from_addr, from_port) : -1;
}

bool TransportIsReady() {
    const auto hook = Current().hooks.transport_ready;
    return hook ? hook() : false;
}

u16 ConfiguredPort() {
    const auto hook = Current().hooks.configured_port;
    return hook ? hook() : 0;
}

u32 AdvertisedAddr() {
    const auto hook = Current().hooks.advertised_addr;
    return hook ? hook() : 0;
}

bool EnsureTransport() {
    // Both hooks are read through one reference, so the fallback comes from the same installation
    // as the missing ensure_transport.
    const TransportHooks& hooks = Current().hooks;
    if (hooks.ensure_transport) {
        return hooks.ensure_transport();
    }
    return hooks.transport_ready ? hooks.transport_ready() : false;
}

bool ResolvePeer(std::string_view online_id, u32* out_addr, u16* out_port) {
    const auto resolver = Current().resolver;
    return resolver ? resolver(online_id, out_addr, out_port) : false;
}

PeerResolver InstalledPeerResolver() {
    return Current().resolver;
}

bool Matching2Enabled() {
    return Current().matching2_enabled;
}

u32 MmServerAddr() {
    return Current().mm_server_addr;
}

u16 MmServerUdpPort() {
    return Current().mm_server_udp_port;
}

} // namespace Libraries::Np::NpSignaling::Transport
