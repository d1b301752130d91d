/*
 * Keeps one P2P transport alive behind a mutex-protected state object and routes sends and
 * receives to it. Work on the signalling channels goes through RunningTransport, which starts a
 * transport if none runs and hands back a shared pointer, so a stop on another thread cannot
 * destroy it in mid-call. StartLocked does the binding for both automatic and explicit starts.
 * Hooks are copied before the mutex is taken and called outside it, which lets them call back into
 * these functions.
 */
#include "core/libraries/net/p2p_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <utility>

#include <fmt/format.h>

#include "core/libraries/net/net_log.h"
#include "core/libraries/net/net_system_hooks.h"
#include "core/net/p2p_guest_socket.h"
#include "core/net/p2p_transport.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

using Core::Net::Host::Error;
using Core::Net::P2P::Endpoint;
using Core::Net::P2P::Transport;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultPort = 3658;
// Ports tried above the requested one: for 3658 the search covers 3659 to 3674.
constexpr std::uint32_t kSearchedPorts = 16;
constexpr auto kRetryDelay = std::chrono::seconds(2);
// Used only in the log line; Config() does not pass it on, so changing it here does not change the
// size of the buffer.
constexpr int kAskedReceiveBuffer = 1 << 20;
constexpr std::size_t kBroadcastBytesShown = 64;

// These values are the channel numbers ClassifySignaling returns and RecvSignaling is asked for,
// so they must stay below signaling_channels in Config().
enum Channel : std::uint64_t { Signaling = 0, Control = 1, Matching2 = 2 };

// The mutex guards the changing fields. The keyring pointer is const and set at construction, so
// it may be read without the lock.
struct P2PState {
    std::mutex mutex;
    std::shared_ptr<Transport> transport;
    const std::shared_ptr<Core::Net::P2P::Keyring> keyring = std::make_shared<Core::Net::P2P::Keyring>();
    std::uint16_t configured_port = kDefaultPort;
    std::uint32_t advertised_addr = 0;
    // Automatic starts are held back until this time. The zero value means no back-off, so the
    // next demand tries at once.
    Clock::time_point retry_after{};
    // The last requested port and its error, kept so that a repeat of the same failure is logged
    // at debug level rather than as an error each time. {0, Ok} stands for no failure.
    std::pair<std::uint16_t, Error> last_failure{0, Error::Ok};
    bool receive_buffer_logged = false;
};

// A function-local static: built on first use, and C++ guarantees that concurrent first callers
// get one fully constructed object.
P2PState& State() {
    static P2PState state;
    return state;
}

// A destination the peer address rule refuses, once.
void LogRefused(const Endpoint& to, const char* why) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, to.addr.data() + offsetof(sockaddr_in, sin_addr), text, sizeof(text));
    LOG_WARNING(Lib_Net, "nothing is sent to {}:{}: no peer can be at {}", text, to.Port(), why);
}

// Three channels match the Channel enum; a new channel needs a higher count here as well as a new
// case in ClassifySignaling.
Core::Net::P2P::TransportConfig Config() {
    Core::Net::P2P::TransportConfig config;
    config.tcp = Core::Net::P2P::TcpConfig{};
    config.datagram_queue_bytes = 40960;
    config.signaling_queue_packets = 256;
    config.signaling_channels = 3;
    config.classify_signaling = ClassifySignaling;
    config.max_backlog = 64;
    config.verify_stream_checksum = false;
    config.refused = LogRefused;
    return config;
}

// Each attempt gets a new codec, but all codecs share the one keyring, which is how keys outlast a
// transport. On failure the result is null and `error` holds the reason the caller's search
// depends on.
std::shared_ptr<Transport> CreateOn(P2PState& state, std::uint16_t port, Error& error) {
    return Transport::Create(AF_INET, Endpoint::IPv4("0.0.0.0", port),
                             std::make_unique<Core::Net::P2P::FramingCodec>(state.keyring, LogBroadcast), Config(),
                             error);
}

// With `state.mutex` held. The bound port, or 0.
std::uint16_t StartLocked(P2PState& state, std::uint16_t port, bool search) {
    if (!Core::Net::Host::Initialize()) {
        return 0;
    }
    Error error = Error::Ok;
    std::shared_ptr<Transport> transport = CreateOn(state, port, error);
    // Only a busy port is worth searching past; another error would likely repeat on the next
    // port. Port 0 has no meaningful neighbours, and 65535 has none above it.
    if (!transport && search && port >= 1 && port <= 65534 && error == Error::AddrInUse) {
        // Computed in 32 bits and capped, so the loop ends at 65535 instead of wrapping: a request
        // for 65530 tries 65531 to 65535.
        const std::uint32_t last = std::min<std::uint32_t>(port + kSearchedPorts, 65535);
        for (std::uint32_t p = port + 1u; p <= last && !transport && error == Error::AddrInUse; ++p) {
            transport = CreateOn(state, static_cast<std::uint16_t>(p), error);
        }
    }
    if (!transport) {
        // Pairs the port first requested, not the last one tried, with the last error, so a failed
        // search that repeats is recognised as the same failure.
        const std::pair failure{port, error};
        if (failure != state.last_failure) {
            state.last_failure = failure;
            LOG_ERROR(Lib_Net, "cannot start P2P on UDP port {}: {}", port, ErrnoName(static_cast<int>(error)));
        } else {
            LOG_DEBUG(Lib_Net, "cannot start P2P on UDP port {}: {}", port, ErrnoName(static_cast<int>(error)));
        }
        return 0;
    }
    state.last_failure = {0, Error::Ok};
    state.transport = transport;
    // Done while the mutex is held, as in StopP2P, so the installed transport and state.transport
    // change together.
    Core::Net::SetP2PTransport(AF_INET, transport);
    const std::uint16_t bound = transport->BoundPort();
    // Port 0 lets the host choose, so a different bound port is expected there and earns no
    // warning.
    if (port != 0 && bound != port) {
        LOG_WARNING(Lib_Net,
                    "UDP port {} is in use (another instance?), P2P transport on UDP port {} instead. Set p2p_port to "
                    "choose one.",
                    port, bound);
    } else {
        LOG_INFO(Lib_Net, "P2P transport on UDP port {}", bound);
    }
    if (!std::exchange(state.receive_buffer_logged, true)) {
        // Linux caps the request by net.core.rmem_max and reports twice what it grants.
        LOG_INFO(Lib_Net, "P2P UDP receive buffer: {} bytes asked, {} reported by the host", kAskedReceiveBuffer,
                 transport->ReceiveBufferGranted());
    }
    return bound;
}

// Gives the running transport, starting one if needed, or null while the back-off lasts or the
// start fails. The p2p_port hook is asked on each call, even when a transport already runs.
std::shared_ptr<Transport> RunningTransport() {
    const SystemHooks hooks = GetSystemHooks();
    // Asked before the mutex: a hook may call back into the library.
    const std::uint16_t hooked_port = hooks.p2p_port ? hooks.p2p_port() : 0;
    P2PState& state = State();
    std::uint16_t started = 0;
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(state.mutex);
        // Read after the lock is held, so a caller that waited through another thread's attempt
        // measures the back-off from the present time.
        const Clock::time_point now = Clock::now();
        if (!state.transport && now >= state.retry_after) {
            // An installed hook overrides the configured port even when it returns 0.
            started = StartLocked(state, hooks.p2p_port ? hooked_port : state.configured_port, true);
            if (started == 0) {
                state.retry_after = now + kRetryDelay; // callers in a loop do not rebind more often
            }
        }
        transport = state.transport;
    }
    // `started` is nonzero only for the caller that did the start, so the hook runs once for each
    // automatic start.
    if (started != 0 && hooks.p2p_started) {
        hooks.p2p_started(started);
    }
    return transport;
}

// Null data is accepted with length 0 and sends an empty packet. The address and port go into the
// sockaddr unchanged because they are already in network order. The transport is started before
// the arguments are checked.
int ChannelSendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port) {
    const std::shared_ptr<Transport> transport = RunningTransport();
    if (!transport || (data == nullptr && length != 0)) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = addr;
    const Endpoint endpoint = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), data ? length : 0);
    return transport->SendSignaling(bytes, endpoint) == Error::Ok ? static_cast<int>(length) : -1;
}

// Returns 0 for an empty packet and -1 for none, so callers must not treat 0 as nothing queued. A
// 150-byte packet read with length 100 gives 100. With a null buffer the packet is still taken and
// the count still returned.
int ChannelRecvFrom(Channel channel, void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port) {
    const std::shared_ptr<Transport> transport = RunningTransport();
    if (!transport) {
        return -1;
    }
    std::vector<std::uint8_t> packet;
    Endpoint from;
    if (!transport->RecvSignaling(channel, packet, from)) {
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, packet.size());
    if (buffer != nullptr) {
        std::memcpy(buffer, packet.data(), n);
    }
    sockaddr_in sender{};
    std::memcpy(&sender, from.addr.data(), sizeof(sender));
    if (addr != nullptr) {
        *addr = sender.sin_addr.s_addr;
    }
    if (port != nullptr) {
        *port = sender.sin_port;
    }
    return static_cast<int>(n);
}

} // namespace

// Leaves a running transport alone: the port counts from the next automatic start, while the
// address is advertised from now on.
void ConfigureP2P(std::uint16_t udp_port, std::uint32_t advertised_addr) {
    P2PState& state = State();
    {
        std::lock_guard lock(state.mutex);
        state.configured_port = udp_port;
        state.advertised_addr = advertised_addr;
    }
    // Network order puts the first octet at the lowest address, so the bytes print in dotted order
    // on any host.
    const auto* a = reinterpret_cast<const std::uint8_t*>(&advertised_addr);
    LOG_INFO(Lib_Net, "P2P configured: UDP port {}, advertised address {}.{}.{}.{}", udp_port, a[0], a[1], a[2], a[3]);
}

// The old transport is stopped first, which frees its port for a rebind to the same number. If the
// new bind fails, none is running afterwards.
std::uint16_t StartP2P(std::uint16_t udp_port) {
    StopP2P();
    const SystemHooks hooks = GetSystemHooks();
    P2PState& state = State();
    std::uint16_t bound;
    {
        std::lock_guard lock(state.mutex);
        bound = StartLocked(state, udp_port, false);
        // Clears the back-off, so after a failed explicit start the next demand may try at once,
        // this time on the configured or hooked port and with the search.
        state.retry_after = {};
    }
    if (bound != 0 && hooks.p2p_started) {
        hooks.p2p_started(bound);
    }
    return bound;
}

void StopP2P() {
    const SystemHooks hooks = GetSystemHooks();
    P2PState& state = State();
    std::shared_ptr<Transport> stopped;
    {
        std::lock_guard lock(state.mutex);
        // Moved out under the lock but destroyed after it, because destruction may join the
        // receive thread and should not hold up other callers of the service.
        stopped = std::move(state.transport);
        state.retry_after = {};
        Core::Net::SetP2PTransport(AF_INET, nullptr);
    }
    if (!stopped) {
        return;
    }
    // Read before the reset, since the log line and the hook need the port once the pointer is
    // gone.
    const std::uint16_t port = stopped->BoundPort();
    stopped.reset(); // joins the receive thread unless a socket still holds the transport
    LOG_INFO(Lib_Net, "P2P transport on UDP port {} stopped", port);
    if (hooks.p2p_stopped) {
        hooks.p2p_stopped(port);
    }
}

bool EnsureP2PTransport() {
    return RunningTransport() != nullptr;
}

bool P2PTransportIsReady() {
    P2PState& state = State();
    std::lock_guard lock(state.mutex);
    return state.transport != nullptr;
}

std::shared_ptr<Core::Net::P2P::Keyring> GetP2PKeyring() {
    return State().keyring;
}

// The hook wins over the configured port, the same choice RunningTransport makes when it starts.
std::uint16_t GetP2PConfiguredPort() {
    const SystemHooks hooks = GetSystemHooks();
    if (hooks.p2p_port) {
        return hooks.p2p_port();
    }
    P2PState& state = State();
    std::lock_guard lock(state.mutex);
    return state.configured_port;
}

std::uint16_t GetP2PBoundPort() {
    P2PState& state = State();
    std::lock_guard lock(state.mutex);
    return state.transport ? state.transport->BoundPort() : 0;
}

// Here the configured address wins and the hook is only the fallback, the reverse of the port's
// order. The inner scope releases the mutex before the hook runs.
std::uint32_t GetP2PAdvertisedAddr() {
    {
        P2PState& state = State();
        std::lock_guard lock(state.mutex);
        if (state.advertised_addr != 0) {
            return state.advertised_addr;
        }
    }
    const SystemHooks hooks = GetSystemHooks();
    return hooks.public_addr ? hooks.public_addr() : 0;
}

// Prefers the bound port because the search may have moved it: with 3658 busy and 3659 bound,
// peers must be told 3659.
std::uint16_t GetP2PAdvertisedPort() {
    const std::uint16_t bound = GetP2PBoundPort();
    return bound != 0 ? bound : GetP2PConfiguredPort();
}

// The three send functions do the same thing; the payload's own header decides the receiving
// channel.
int P2PSignalingSendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port) {
    return ChannelSendTo(data, length, addr, port);
}

int P2PControlSendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port) {
    return ChannelSendTo(data, length, addr, port);
}

int P2PMatching2SendTo(const void* data, std::uint32_t length, std::uint32_t addr, std::uint16_t port) {
    return ChannelSendTo(data, length, addr, port);
}

int P2PSignalingRecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port) {
    return ChannelRecvFrom(Signaling, buffer, length, addr, port);
}

int P2PControlRecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port) {
    return ChannelRecvFrom(Control, buffer, length, addr, port);
}

int P2PMatching2RecvFrom(void* buffer, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port) {
    return ChannelRecvFrom(Matching2, buffer, length, addr, port);
}

std::uint64_t ClassifySignaling(std::span<const std::uint8_t> payload) {
    // The size test comes first so that neither memcmp nor payload[4] reads past the end. "PELO"
    // alone is 4 bytes and goes to channel 0; "PELO" followed by 0x21 goes to channel 2.
    if (payload.size() < 5 || std::memcmp(payload.data(), "PELO", 4) != 0) {
        return Signaling;
    }
    switch (payload[4]) {
    case 0x10:
        return Control;
    case 0x21:
        return Matching2;
    default:
        return Signaling;
    }
}

void LogBroadcast(std::span<const std::uint8_t> frame, const Endpoint& sender) {
    // Checked first to avoid formatting the hex dump when warnings are off.
    if (!Common::Log::ShouldLog(Common::Log::Level::warn)) {
        return;
    }
    std::string address = "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (sender.Family() == AF_INET) {
        ::inet_ntop(AF_INET, sender.addr.data() + offsetof(sockaddr_in, sin_addr), text, sizeof(text));
        address = text;
    } else if (sender.Family() == AF_INET6) {
        ::inet_ntop(AF_INET6, sender.addr.data() + offsetof(sockaddr_in6, sin6_addr), text, sizeof(text));
        address = text;
    }
    // A 100-byte frame shows 64 bytes followed by " ..."; the logged length is still 100.
    const std::size_t shown = std::min(frame.size(), kBroadcastBytesShown);
    LOG_WARNING(Lib_Net,
                "P2P broadcast packet received (layout assumed; please report this line): from {}:{}, {} bytes: {}{}",
                address, sender.Port(), frame.size(), fmt::format("{:02x}", fmt::join(frame.first(shown), " ")),
                frame.size() > kBroadcastBytesShown ? " ..." : "");
}

} // namespace Libraries::Net
