// The P2P service: owns the process's one P2P transport and its one keyring. It starts the
// transport on demand on UDP port 3658 (or the `p2p_port` hook's), searching up to 16 higher ports
// when that one is taken and waiting 2 seconds after a failed automatic start; installs it for the
// guest's P2P sockets; stops it when the online session ends; tells peers which address and port
// to use; and gives the NP matchmaking and signalling services three message channels over the
// transport's signalling packets, chosen on receipt by the "PELO" classifier.
//
// Any thread. The service's mutex serialises every state change, so concurrent callers wait for
// one start instead of racing to bind. Lock order: the hooks' lock (copied first), the service's
// mutex, the installed-transport record's; the transport's own mutex is taken only after the
// service's is released. Hooks are called with no lock held. The keyring lives until process exit,
// so the game's keys survive a restart of the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/net/p2p_framing.h"
#include "core/net/p2p_types.h"

namespace Libraries::Net {

// The port to start on without a `p2p_port` hook, and the public address (network byte order, 0:
// unknown) to advertise.
void ConfigureP2P(std::uint16_t udp_port, std::uint32_t advertised_addr);
// Restarts on exactly `udp_port` (no search). The bound port, 0 on failure.
std::uint16_t StartP2P(std::uint16_t udp_port);
// Drops the running transport; sockets made on it keep it until they close. The next demand starts
// a new one at once.
void StopP2P();
// Starts the transport when none runs and the 2-second back-off has passed; whether one runs.
bool EnsureP2PTransport();
// Whether one runs now; never starts one.
bool P2PTransportIsReady();
std::shared_ptr<Core::Net::P2P::Keyring> GetP2PKeyring();
std::uint16_t GetP2PConfiguredPort();
// Host order; 0 while stopped.
std::uint16_t GetP2PBoundPort();
// Network byte order; 0 when unknown.
std::uint32_t GetP2PAdvertisedAddr();
std::uint16_t GetP2PAdvertisedPort();

// The signalling channels. Addresses and ports in network byte order. Sends give the length or -1;
// receives never wait and give the bytes copied (the rest of a longer packet is lost) or -1 when
// nothing is queued or no transport can run. Which channel a packet lands in depends only on its
// contents, not on the send function used.
int P2PSignalingSendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port);
int P2PControlSendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port);
int P2PMatching2SendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port);
int P2PSignalingRecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port);
int P2PControlRecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port);
int P2PMatching2RecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port);

// "PELO" then 0x10: channel 1 (control), 0x21: channel 2 (matching2); anything else channel 0.
std::uint64_t ClassifySignaling(std::span<const std::uint8_t> payload);
// The codec's observer of broadcast frames: one warning line with the first 64 bytes.
void LogBroadcast(std::span<const std::uint8_t> frame, const Core::Net::P2P::Endpoint& sender);

} // namespace Libraries::Net
