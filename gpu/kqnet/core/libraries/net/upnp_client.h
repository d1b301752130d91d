// The local network's Internet Gateway Device over UPnP: finds it, learns the external IPv4
// address through it and forwards one UDP port for peer-to-peer play, all on background threads
// so no caller waits on the network.
//
// Threads: any thread may call any method. Discovery runs once per client on its own thread; each
// mapping request runs on a mapping thread, at most one at a time: a new request or an unmap stops
// and joins the previous one first (`m_map_mutex`). The mapping thread renews the mapping's finite
// lease while the port stays mapped. Log lines go to "Lib.Net".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Libraries::Net {

class UPnPClient {
public:
    /// The lease asked for a mapping when KQ_UPNP_LEASE (seconds) is unset or not a positive number.
    static constexpr uint32_t kDefaultLeaseSeconds = 3600;

    /// The process's client, made on first use and stopped at exit (which joins its threads and
    /// removes a mapping still held).
    static UPnPClient& Instance();

    UPnPClient();
    ~UPnPClient();
    UPnPClient(const UPnPClient&) = delete;
    UPnPClient& operator=(const UPnPClient&) = delete;

    /// Whether discovery and mapping are allowed (the server offers matchmaking). Turning it off
    /// later stops neither a running discovery nor a mapping already made.
    void SetP2PFeaturesEnabled(bool enabled);
    /// Starts discovery once, when allowed; returns at once. A refused start does not count.
    void Start();
    /// Waits until discovery ended or `timeout_ms` passed; whether a usable gateway was found.
    bool WaitReady(int timeout_ms);
    bool IsAvailable() const;
    /// The external IPv4 address in network byte order, 0 before one is known.
    uint32_t GetExternalIp() const;
    /// The external address as text when available, else "".
    std::string GetExternalIpString() const;
    /// The port last asked of the gateway, 0 before any.
    uint16_t GetExternalPort() const;
    /// The port forwarded now, 0 for none.
    uint16_t GetMappedPort() const;

    /// Forwards UDP `port` on a mapping thread once discovery found a gateway (waiting up to 10 s
    /// for it), replacing the port forwarded before, and renews it until replaced or unmapped.
    void MapPortAsync(uint16_t port);
    /// Removes the forwarding of `port` when it is the current one.
    void UnmapPort(uint16_t port);

    /// The gateway requests themselves (nothing without a usable gateway); on the caller's thread.
    void AddMapping(uint16_t port);
    void RemoveMapping(uint16_t port);

    /// The lease asked for mappings made from now on (tests; KQ_UPNP_LEASE sets it at start).
    void SetLeaseSeconds(uint32_t seconds);

private:
    struct Gateway;

    void DiscoverThread();
    void MapThread(uint16_t port);
    // Stops and joins the mapping thread; holds m_map_mutex.
    void StopMapThread();
    // Waits on m_cv until `done` holds or `deadline`; false on timeout.
    template <typename Predicate>
    bool WaitFor(std::chrono::steady_clock::time_point deadline, Predicate done);

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_p2p_features_enabled{true};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_available{false};
    std::atomic<uint32_t> m_external_ip_nbo{0};
    std::atomic<uint16_t> m_external_port{0};
    std::atomic<uint16_t> m_mapped_port{0};
    std::atomic<uint32_t> m_lease_seconds;
    char m_external_ip_str[16] = {}; // written once before m_available is set
    // Written by discovery before m_done is set; read only once m_available is seen.
    std::unique_ptr<Gateway> m_gateway;

    std::mutex m_mutex; // with m_cv: the end of discovery and mapping-thread stop requests
    std::condition_variable m_cv;
    bool m_map_stop = false; // guarded by m_mutex
    std::thread m_thread;

    std::mutex m_map_mutex; // serialises MapPortAsync, UnmapPort and destruction
    std::thread m_map_thread;
};

} // namespace Libraries::Net
