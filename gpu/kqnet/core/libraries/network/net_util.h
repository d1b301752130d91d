// What the guest network layer knows of the host's own network: the first adapter's hardware
// address, the local IPv4 address, its netmask and the default gateway (each asked of the host
// afresh by a Retrieve call and kept as text), and the external address and NAT type that the
// online layer learns from its servers.
//
// One instance (`Common::Singleton<NetUtil::NetUtilInternal>::Instance()`). Any thread: the
// Retrieve calls run one at a time under their own lock, which is held across the host queries;
// every getter returns a copy taken under a leaf lock, so a reader never sees a half-written text.
// The local address is found without sending anything: a UDP socket "connected" to the probe
// address (`KQ_NET_PROBE`, "a.b.c.d" or "a.b.c.d:port", read once; default 1.1.1.1:80) learns the
// source address the host's routes pick for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/libraries/net/net_translate.h"

namespace NetUtil {

class NetUtilInternal {
public:
    std::array<std::uint8_t, 6> GetEthernetAddr() const;
    bool RetrieveEthernetAddr();
    std::string GetDefaultGateway() const;
    bool RetrieveDefaultGateway();
    std::string GetNetmask() const;
    bool RetrieveNetmask();
    std::string GetIp() const;
    bool RetrieveIp();

    /// Network byte order; 0 while unknown.
    std::uint32_t GetExternalIp() const;
    void SetExternalIp(std::uint32_t address);
    std::uint32_t GetNatType() const;

    /// The first IPv4 address of `hostname` into `addr`: 0, or 205 when there is none.
    int ResolveHostname(const char* hostname, Libraries::Net::OrbisNetInAddr* addr);

private:
    std::mutex retrieve_mutex_; // one Retrieve call at a time, across its host queries
    mutable std::mutex data_mutex_; // a leaf; guards the four fields below
    std::array<std::uint8_t, 6> ether_address_{};
    std::string default_gateway_;
    std::string netmask_;
    std::string ip_;
    std::atomic<std::uint32_t> external_ip_{0};
    std::atomic<std::uint32_t> nat_type_{0};
};

} // namespace NetUtil
