// Stream throughput between two P2P transports on loopback, plain and encrypted-and-signed, against
// the kernel's TCP over loopback on the same machine (the same bytes, one writer and one reader
// thread each). Prints MB/s and the ratio to kernel TCP.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

#include "core/net/p2p_peer_rule.h"
#include "bench_main.h"
#include "core/net/p2p_transport.h"

namespace p2p_transport_bench {

using namespace Core::Net::P2P;
namespace Host = Core::Net::Host;
using Host::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Sends 24 MiB in chunks of up to 16 KiB through a P2P stream and through kernel TCP, with a
// writer thread on one end and the calling thread reading on the other. Both routes use operations
// that may report WouldBlock, so each loop tries first and waits for readiness when told to. The
// clock starts once the connection exists, which keeps setup out of the rate. A transfer that does
// not deliver every byte returns 0, and one such result makes the program exit with 1.
constexpr std::size_t kTotal = 24u << 20;
constexpr std::size_t kChunk = 16384;

// Binds to port 0, so the real port has to be read back with BoundPort. The error value is dropped
// here; callers detect failure by a null transport.
std::shared_ptr<Transport> MakeTransport(const std::shared_ptr<Keyring>& keyring) {
    SetLoopbackPeers(true); // the two transports are peers on this host's loopback
    Error error;
    return Transport::Create(AF_INET, Endpoint::IPv4("127.0.0.1", 0), std::make_unique<FramingCodec>(keyring, nullptr),
                             TransportConfig{}, error);
}

// Sleeps until the flag is raised or five seconds pass, without saying which. Callers retry their
// operation and loop, so an early or late return does no harm. Nobody signals the wake handle, and
// being thread-local it is not shared between the writer and the reader.
void WaitFlag(const ReadinessFlag& flag) {
    static thread_local Host::WakeHandle never;
    Host::WaitOne(flag.ReadableSocket(), Host::Readable, never, Clock::now() + std::chrono::seconds(5));
}

// Bytes per second through one P2P stream; 0 on failure.
double P2PRate(Protection protection) {
    // Both transports are given the same keyring, so the two ends agree on the key.
    auto keys = std::make_shared<Keyring>();
    P2PKey key;
    key.value.fill(0x3C);
    keys->SetWildcardKey(key);
    auto a = MakeTransport(keys);
    auto b = MakeTransport(keys);
    if (!a || !b) {
        return 0;
    }
    // The two ends get the same protection, set before the listener starts listening and before
    // the client connects.
    auto listener = b->CreateStream();
    listener->SetProtection(protection);
    listener->Listen(1);
    auto client = a->CreateStream();
    client->SetProtection(protection);
    client->Connect(Endpoint::IPv4("127.0.0.1", b->BoundPort()), listener->BoundVport());
    std::shared_ptr<StreamSocket> server;
    // Accept does not block, so it is polled until it yields a socket or ten seconds have passed.
    // The deadline is checked between waits of up to five seconds, so giving up can take somewhat
    // longer than ten.
    Error error = Error::WouldBlock;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!(server = listener->Accept(nullptr, nullptr, error)) && Clock::now() < give_up) {
        WaitFlag(listener->Flags().readable);
    }
    if (!server) {
        return 0;
    }
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(kChunk, 0x5A);
        std::size_t sent = 0;
        while (sent < kTotal) {
            const IoResult r = client->Send(std::span(chunk).first(std::min(kChunk, kTotal - sent)));
            // A send that succeeds with zero bytes is handled like a full buffer; without the wait
            // the loop would spin until room appeared.
            if (r.error == Error::WouldBlock || (r.error == Error::Ok && r.bytes == 0)) {
                WaitFlag(client->Flags().writable);
            } else if (r.error != Error::Ok) {
                return;
            }
            sent += r.bytes;
        }
    });
    std::vector<std::uint8_t> buffer(65536);
    std::size_t received = 0;
    while (received < kTotal) {
        const IoResult r = server->Recv(buffer, false);
        if (r.error == Error::WouldBlock) {
            WaitFlag(server->Flags().readable);
            continue;
        }
        // Zero bytes without an error means the stream ended early. The short count then turns the
        // result into 0.
        if (r.error != Error::Ok || r.bytes == 0) {
            break;
        }
        received += r.bytes;
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // 24 MiB is 25165824 bytes, so a transfer of 0.1 s is printed as 251.7 MB/s.
    return received == kTotal ? static_cast<double>(kTotal) / seconds : 0;
}

// Bytes per second through a kernel TCP connection over loopback.
double KernelRate() {
    Host::NativeSocket pair[2];
    if (Host::CreateSocketPair(AF_INET, SOCK_STREAM, 0, pair) != Error::Ok) {
        return 0;
    }
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(kChunk, 0x5A);
        std::size_t sent = 0;
        Host::WakeHandle never;
        while (sent < kTotal) {
            const auto r = Host::SendTo(pair[0], chunk.data(), std::min(kChunk, kTotal - sent), 0, nullptr, 0);
            if (r.error == Error::WouldBlock) {
                // This wait has no deadline, unlike WaitFlag: it ends when the socket becomes
                // writable, since the handle is never signalled.
                Host::WaitOne(pair[0], Host::Writable, never, std::nullopt);
            } else if (r.error != Error::Ok) {
                return;
            } else {
                // A send may take part of the chunk, so progress follows the returned count and
                // not the requested size.
                sent += static_cast<std::size_t>(r.value);
            }
        }
    });
    std::vector<std::uint8_t> buffer(65536);
    std::size_t received = 0;
    Host::WakeHandle never;
    while (received < kTotal) {
        const auto r = Host::RecvFrom(pair[1], buffer.data(), buffer.size(), 0, nullptr, nullptr);
        if (r.error == Error::WouldBlock) {
            Host::WaitOne(pair[1], Host::Readable, never, std::nullopt);
            continue;
        }
        if (r.error != Error::Ok || r.value <= 0) {
            break;
        }
        received += static_cast<std::size_t>(r.value);
    }
    writer.join();
    Host::CloseSocket(pair[0]);
    Host::CloseSocket(pair[1]);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return received == kTotal ? static_cast<double>(kTotal) / seconds : 0;
}

} // namespace

KQ_BENCH_MAIN(p2p_transport_bench) {
    // Kernel TCP runs first because both P2P rates are divided by it; if it failed, the ratios
    // print as 0 instead of dividing by zero.
    const double kernel = KernelRate();
    const double plain = P2PRate({});
    const double protected_rate = P2PRate({true, true});
    std::printf("kernel TCP over loopback: %.1f MB/s\n", kernel / 1e6);
    std::printf("P2P stream, plain:              %.1f MB/s, ratio to kernel TCP %.3f\n", plain / 1e6,
                kernel > 0 ? plain / kernel : 0.0);
    std::printf("P2P stream, encrypted+signed:   %.1f MB/s, ratio to kernel TCP %.3f\n", protected_rate / 1e6,
                kernel > 0 ? protected_rate / kernel : 0.0);
    return kernel > 0 && plain > 0 && protected_rate > 0 ? 0 : 1;
}

} // namespace p2p_transport_bench
