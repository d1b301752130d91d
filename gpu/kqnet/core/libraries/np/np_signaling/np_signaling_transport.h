// The one table through which all signaling traffic goes: send and receive on the signaling and
// control channels, readiness, the advertised address and port, the peer resolver, whether the
// attached server offers matchmaking and its UDP endpoint for address discovery. Addresses and
// ports are in network byte order. With nothing installed every wrapper answers as if there were
// no transport (-1, false, 0).
//
// Any thread. The setters copy the current table, change the copy and publish it whole with one
// atomic store, so a reader sees every field of one installation, never a mix; readers take no
// lock. The setters serialise on one writer mutex and are meant for attach and detach only.
// Every wrapper is a plain forward: no logging, no retries, no argument checks.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Libraries::Np::NpSignaling::Transport {

struct TransportHooks {
    int (*signaling_send)(const void* data, u32 len, u32 dest_addr, u16 dest_port) = nullptr;
    int (*signaling_recv)(void* buf, u32 len, u32* from_addr, u16* from_port) = nullptr;
    int (*control_send)(const void* data, u32 len, u32 dest_addr, u16 dest_port) = nullptr;
    int (*control_recv)(void* buf, u32 len, u32* from_addr, u16* from_port) = nullptr;
    bool (*transport_ready)() = nullptr;
    u16 (*configured_port)() = nullptr;
    u32 (*advertised_addr)() = nullptr;
    bool (*ensure_transport)() = nullptr;
};

using PeerResolver = bool (*)(std::string_view online_id, u32* out_addr, u16* out_port);

/// The P2P service's calls, as the matchmaking client installs them when a server is attached.
TransportHooks P2PServiceHooks();

void SetTransportHooks(const TransportHooks& hooks);
/// Attach and detach: every field at once, in one publication.
void InstallTransport(const TransportHooks& hooks, PeerResolver resolver, bool matching2_enabled, u32 mm_server_addr,
                      u16 mm_server_udp_port);
/// Null clears it.
void SetPeerResolver(PeerResolver resolver);
void SetMatching2Enabled(bool enabled);
void SetMmServerEndpoint(u32 addr, u16 udp_port);
/// Everything back to nothing installed: all hooks null, no resolver, false, 0:0.
void ClearTransport();

/// `len` or negative; -1 when unset.
int SignalingSendTo(const void* data, u32 len, u32 dest_addr, u16 dest_port);
/// Bytes copied (at most `len`), 0 or negative when nothing waits; -1 when unset.
int SignalingRecvFrom(void* buf, u32 len, u32* from_addr, u16* from_port);
int ControlSendTo(const void* data, u32 len, u32 dest_addr, u16 dest_port);
int ControlRecvFrom(void* buf, u32 len, u32* from_addr, u16* from_port);
bool TransportIsReady();
u16 ConfiguredPort();
u32 AdvertisedAddr();
/// `ensure_transport` when set, else `transport_ready` when set, else false.
bool EnsureTransport();
/// The resolver's answer; false with the outputs untouched when none is set.
bool ResolvePeer(std::string_view online_id, u32* out_addr, u16* out_port);
/// The resolver installed now, null when none.
PeerResolver InstalledPeerResolver();
bool Matching2Enabled();
u32 MmServerAddr();
u16 MmServerUdpPort();

} // namespace Libraries::Np::NpSignaling::Transport
