/*
 * Finds an internet gateway over UPnP and keeps one UDP port forwarded on it. Start launches a
 * discovery thread once; it fills the gateway record, sets m_available on success and m_done
 * either way. MapPortAsync runs a second thread that waits for discovery, adds the mapping and
 * renews it until stopped. m_map_mutex serialises replacing that thread, while m_mutex and m_cv
 * carry the m_done and m_map_stop signals to waiters.
 */
#include "core/libraries/net/upnp_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <string>

#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

constexpr int kDiscoverDelayMs = 2000;
constexpr unsigned char kDiscoverTtl = 2;
// Longer than the 2-second discovery delay, leaving time for the gateway queries that follow it.
constexpr auto kMapWaitForDiscovery = std::chrono::seconds{10};
constexpr const char* kDescription = "Pelorin";
constexpr const char* kProtocol = "UDP";
// The gateway's answer when it only keeps mappings without a lease (UPnP IGD v1).
constexpr int kOnlyPermanentLeasesSupported = 725;

// Accepts only a whole decimal number from 1 to UINT32_MAX: "3600" is used, while "3600s", "0" and
// an empty text fall back to the default.
uint32_t LeaseFromEnvironment() {
    const char* text = std::getenv("KQ_UPNP_LEASE");
    if (text == nullptr) {
        return UPnPClient::kDefaultLeaseSeconds;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > UINT32_MAX) {
        return UPnPClient::kDefaultLeaseSeconds;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

// Filled by the discovery thread. Mapping calls check m_available before reading it, and the URLs
// are freed only in the destructor once discovery has succeeded.
struct UPnPClient::Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_addr[64] = {};
};

UPnPClient& UPnPClient::Instance() {
    static UPnPClient client;
    return client;
}

UPnPClient::UPnPClient() : m_lease_seconds{LeaseFromEnvironment()}, m_gateway{std::make_unique<Gateway>()} {}

// The order matters: the map thread ends first so it cannot renew what is about to be removed,
// discovery is joined so m_available is final, and the mapping is deleted before the URLs it needs
// are freed. Destruction during discovery waits for that thread to finish.
UPnPClient::~UPnPClient() {
    std::scoped_lock map_lock{m_map_mutex};
    StopMapThread();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (const uint16_t old = m_mapped_port.exchange(0); old != 0) {
        RemoveMapping(old);
    }
    if (m_available) {
        FreeUPNPUrls(&m_gateway->urls);
    }
}

void UPnPClient::SetP2PFeaturesEnabled(bool enabled) {
    m_p2p_features_enabled = enabled;
}

void UPnPClient::Start() {
    // Tested before m_started is set, so a skipped call does not use up the single start; a later
    // call with the features enabled still works.
    if (!m_p2p_features_enabled) {
        LOG_INFO(Lib_Net, "UPNP: skipped because Matching2 is disabled");
        return;
    }
    // The exchange lets just one of several concurrent callers create the thread. Discovery is not
    // repeated after a failure.
    if (m_started.exchange(true)) {
        return;
    }
    LOG_INFO(Lib_Net, "UPNP: starting discovery thread");
    m_thread = std::thread{[this] { DiscoverThread(); }};
}

void UPnPClient::DiscoverThread() {
    Gateway& g = *m_gateway;
    int error = 0;
    UPNPDev* devices = upnpDiscover(kDiscoverDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoverTtl, &error);
    if (devices == nullptr) {
        LOG_INFO(Lib_Net, "UPNP: no IGD found (error={})", error);
    } else {
#if MINIUPNPC_API_VERSION >= 18
        char wan_addr[40] = {};
        const int igd = UPNP_GetValidIGD(devices, &g.urls, &g.data, g.lan_addr, sizeof(g.lan_addr), wan_addr,
                                         sizeof(wan_addr));
#else
        const int igd = UPNP_GetValidIGD(devices, &g.urls, &g.data, g.lan_addr, sizeof(g.lan_addr));
#endif
        // The list can go now because the URLs and data have been copied into the gateway record.
        freeUPNPDevlist(devices);
        char external[16] = {};
        // Only 1, a connected gateway, is accepted.
        if (igd != 1) {
            LOG_INFO(Lib_Net, "UPNP: no valid IGD (ret={})", igd);
            if (igd != 0) {
                FreeUPNPUrls(&g.urls); // filled for any device found
            }
        } else if (UPNP_GetExternalIPAddress(g.urls.controlURL, g.data.first.servicetype, external) !=
                       UPNPCOMMAND_SUCCESS ||
                   external[0] == '\0') {
            LOG_WARNING(Lib_Net, "UPNP: IGD found but failed to get external IP");
            // Freed here because the destructor frees the URLs only when m_available is set.
            FreeUPNPUrls(&g.urls);
        } else {
            in_addr address{};
            inet_pton(AF_INET, external, &address);
            m_external_ip_nbo = address.s_addr;
            std::memcpy(m_external_ip_str, external, strnlen(external, sizeof(m_external_ip_str) - 1));
            // Set last, after the address and gateway data are in place, because other methods
            // take it as leave to read them.
            m_available = true;
            LOG_INFO(Lib_Net, "UPNP: IGD found - external IP={} lan={} (port mapping available)", external,
                     g.lan_addr);
        }
    }
    {
        // Under the lock, so a waiter between its check and its wait cannot miss the wake-up.
        std::scoped_lock lock{m_mutex};
        // Set on failure too: it means discovery has ended, not that a gateway was found.
        m_done = true;
    }
    m_cv.notify_all();
}

// The predicate runs with m_mutex held and is tested again after each wake-up, so spurious
// wake-ups do no harm. Returns the predicate's value, false if the deadline passed first.
template <typename Predicate>
bool UPnPClient::WaitFor(std::chrono::steady_clock::time_point deadline, Predicate done) {
    std::unique_lock lock{m_mutex};
    return m_cv.wait_until(lock, deadline, done);
}

// A negative timeout counts as 0 and only polls. If Start was skipped, m_done stays unset and the
// full timeout passes.
bool UPnPClient::WaitReady(int timeout_ms) {
    WaitFor(std::chrono::steady_clock::now() + std::chrono::milliseconds{std::max(timeout_ms, 0)},
            [this] { return m_done.load(); });
    return m_available;
}

bool UPnPClient::IsAvailable() const {
    return m_available;
}

uint32_t UPnPClient::GetExternalIp() const {
    return m_external_ip_nbo;
}

std::string UPnPClient::GetExternalIpString() const {
    return m_available ? std::string{m_external_ip_str} : std::string{};
}

uint16_t UPnPClient::GetExternalPort() const {
    return m_external_port;
}

uint16_t UPnPClient::GetMappedPort() const {
    return m_mapped_port;
}

// Zero is replaced because a UPnP lease of 0 asks for a permanent mapping. A new value counts from
// the next add or renewal; it does not wake a waiting map thread.
void UPnPClient::SetLeaseSeconds(uint32_t seconds) {
    m_lease_seconds = seconds == 0 ? kDefaultLeaseSeconds : seconds;
}

// Call with m_map_mutex held; the map thread does not take that mutex, so the join cannot deadlock
// on it. m_mutex must be released before the join, since the thread needs it to leave its wait.
// The flag is cleared afterwards so the next thread does not stop at once.
void UPnPClient::StopMapThread() {
    {
        std::scoped_lock lock{m_mutex};
        m_map_stop = true;
    }
    m_cv.notify_all();
    if (m_map_thread.joinable()) {
        m_map_thread.join();
    }
    std::scoped_lock lock{m_mutex};
    m_map_stop = false;
}

// Does not wait for discovery, but may wait for an earlier map thread to finish a request to the
// gateway.
void UPnPClient::MapPortAsync(uint16_t port) {
    std::scoped_lock map_lock{m_map_mutex};
    StopMapThread();
    m_map_thread = std::thread{[this, port] { MapThread(port); }};
}

void UPnPClient::MapThread(uint16_t port) {
    // True only for a stop request that came before discovery ended. A timeout leaves it false and
    // falls through to the m_available test.
    const bool stopped = WaitFor(std::chrono::steady_clock::now() + kMapWaitForDiscovery,
                                 [this] { return m_done.load() || m_map_stop; }) &&
                         !m_done;
    if (stopped) {
        return; // replaced or unmapped before discovery ended
    }
    if (!m_available) {
        LOG_INFO(Lib_Net, "UPNP: no IGD, UDP port {} is not forwarded", port);
        return;
    }
    // Changing from 3658 to 3659 removes 3658 first; mapping the same port again removes nothing
    // and just renews it.
    if (const uint16_t old = m_mapped_port.exchange(port); old != 0 && old != port) {
        RemoveMapping(old);
    }
    AddMapping(port);
    // The lease is finite so a crash cannot leave the port forwarded for good: renew it at half
    // time while this port stays the mapped one.
    for (;;) {
        // Recomputed each round to pick up a changed lease. A lease of 3600 renews after 1800
        // seconds; a lease of 1 halves to 0 and is raised to 1 second, so the loop cannot spin.
        const auto interval = std::chrono::seconds{std::max<uint32_t>(m_lease_seconds / 2, 1)};
        if (WaitFor(std::chrono::steady_clock::now() + interval, [this] { return m_map_stop; })) {
            return;
        }
        if (m_mapped_port != port) {
            return;
        }
        AddMapping(port);
    }
}

void UPnPClient::UnmapPort(uint16_t port) {
    std::scoped_lock map_lock{m_map_mutex};
    // Stopped before the mapping is removed, or a renewal could add it back.
    StopMapThread();
    uint16_t expected = port;
    // Sends the deletion only if this port is the mapped one. If discovery had not ended, no port
    // was recorded and nothing is sent.
    if (m_mapped_port.compare_exchange_strong(expected, 0)) {
        RemoveMapping(port);
    }
}

void UPnPClient::AddMapping(uint16_t port) {
    // Checked on each renewal as well, so turning the features off stops further requests while
    // the thread keeps waiting.
    if (!m_p2p_features_enabled || !m_available) {
        return;
    }
    const Gateway& g = *m_gateway;
    const std::string text = std::to_string(port);
    const std::string lease = std::to_string(m_lease_seconds.load());
    // The same number serves as external and internal port, so peers can use the local port as it
    // is.
    int result = UPNP_AddPortMapping(g.urls.controlURL, g.data.first.servicetype, text.c_str(), text.c_str(),
                                     g.lan_addr, kDescription, kProtocol, nullptr, lease.c_str());
    if (result == kOnlyPermanentLeasesSupported) {
        LOG_WARNING(Lib_Net, "UPNP: the gateway keeps only permanent mappings; UDP port {} stays forwarded until "
                             "removed", port);
        result = UPNP_AddPortMapping(g.urls.controlURL, g.data.first.servicetype, text.c_str(), text.c_str(),
                                     g.lan_addr, kDescription, kProtocol, nullptr, "0");
    }
    m_external_port = port;
    if (result == UPNPCOMMAND_SUCCESS) {
        LOG_INFO(Lib_Net, "UPNP: mapped UDP port {}", port);
    } else {
        LOG_WARNING(Lib_Net, "UPNP: failed to map port {} ({})", port, strupnperror(result));
    }
}

// Does not look at the feature flag, so a mapping made earlier can still be removed after the
// features are turned off.
void UPnPClient::RemoveMapping(uint16_t port) {
    if (!m_available) {
        return;
    }
    const Gateway& g = *m_gateway;
    const std::string text = std::to_string(port);
    UPNP_DeletePortMapping(g.urls.controlURL, g.data.first.servicetype, text.c_str(), kProtocol, nullptr);
    LOG_INFO(Lib_Net, "UPNP: removed UDP port mapping {}", port);
}

} // namespace Libraries::Net
