// Arbitrary stream segments: parsed with and without a pseudo header, then fed in turn to a
// connection that has just accepted a SYN, with time moving on between them. Parsing must stay
// inside the bytes and the connection must keep its own invariants whatever a peer sends.
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "core/net/p2p_stream.h"

using namespace Core::Net::P2P;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PseudoHeader pseudo;
    pseudo.family = AF_INET;
    pseudo.local = {10, 0, 0, 1};
    pseudo.remote = {10, 0, 0, 2};
    std::size_t emitted = 0;
    TcpConnection c(TcpConfig{}, pseudo, 1, 2, 0xFFFFFF00u, [&](std::span<const std::uint8_t> segment) {
        if (!ParseTcpSegment(segment, pseudo)) {
            __builtin_trap(); // everything sent carries a valid checksum
        }
        ++emitted;
    });
    TcpConnection::TimePoint now{};
    const std::uint8_t syn_bytes[] = {0, 2, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0x50, TcpFlag::Syn, 0xFF, 0xFF, 0, 0, 0, 0};
    c.AcceptSyn(*ParseTcpSegment(syn_bytes), now);
    std::uint8_t buffer[2048];
    // Records: a length byte, a time step byte, then the segment.
    for (std::size_t i = 0; i + 2 <= size;) {
        const std::size_t length = std::min<std::size_t>(data[i], size - i - 2);
        now += std::chrono::milliseconds(data[i + 1] * 8);
        const std::span<const std::uint8_t> bytes(data + i + 2, length);
        i += 2 + length;
        ParseTcpSegment(bytes, pseudo);
        if (const auto seg = ParseTcpSegment(bytes)) {
            if (seg->payload.data() < bytes.data() || seg->payload.data() + seg->payload.size() > bytes.data() + bytes.size()) {
                __builtin_trap();
            }
            c.OnSegment(*seg, now);
        }
        if (const auto deadline = c.NextDeadline(); deadline && *deadline <= now) {
            c.OnTimer(now);
        }
        if (data[i - 1] & 1) {
            c.Send(std::span<const std::uint8_t>(data, std::min<std::size_t>(size, 3000)), now);
        }
        c.Recv(buffer, (data[i - 1] & 2) != 0, now);
    }
    c.Close(now);
    return 0;
}
