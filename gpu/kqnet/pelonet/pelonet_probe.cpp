/*
 * Connects to a game server, reads the one ServerInfo frame expected first and compares the
 * protocol version in it with our own. The steps run in a fixed order: connect, header, packet
 * type, total size, payload, version, and the first that fails decides the result. Nothing is sent
 * to the server. Once connected, each way out closes the socket exactly once, either in
 * `protocol_error` or right after the payload is read.
 */
#include "pelonet/pelonet_probe.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

#include "pelonet/pelonet_framing.h"
#include "pelonet/pelonet_socket.h"
#include "shim/common/log.h"

namespace PeloNet {

ProbeInfo ProbeServer(const std::string& host, u16 port, u32 timeout_ms) {
    if (host.empty()) {
        LOG_WARNING(PeloNet, "probe skipped: empty peloNet host");
        return {ProbeResult::Unreachable, 0};
    }
    const Socket::Connected connection = Socket::ConnectTcp(host, port, timeout_ms);
    // ConnectTcp returns no open descriptor with an error, so these returns have nothing to close.
    switch (connection.error) {
    case Socket::ConnectError::None:
        break;
    case Socket::ConnectError::Resolve:
        LOG_WARNING(PeloNet, "probe: DNS resolution failed for '{}'", host);
        return {ProbeResult::Unreachable, 0};
    case Socket::ConnectError::NoSocket:
        return {ProbeResult::Unreachable, 0};
    case Socket::ConnectError::Connect:
        LOG_WARNING(PeloNet, "probe: server {}:{} is unreachable (timeout {} ms)", host, port, timeout_ms);
        return {ProbeResult::Unreachable, 0};
    }
    const int fd = connection.fd;
    // Closes the descriptor as well as building the result, so it may be used only while `fd` is
    // open, which means before the version check.
    const auto protocol_error = [fd] {
        ::close(fd);
        return ProbeInfo{ProbeResult::ProtocolError, 0};
    };
    // A receive time-out of 0 would mean none at all: a silent server would hold the caller forever.
    Socket::SetRecvTimeout(fd, std::max<u32>(timeout_ms, 1));
    u8 raw_header[PELO_HEADER_SIZE];
    if (!Socket::RecvExact(fd, raw_header)) {
        LOG_WARNING(PeloNet, "probe: {}:{} reachable but no ServerInfo header received", host, port);
        return protocol_error();
    }
    const FrameHeader header = DecodeHeader(raw_header);
    if (header.type != PacketType::ServerInfo) {
        LOG_WARNING(PeloNet, "probe: {}:{} sent packet type {:02x} instead of ServerInfo", host, port,
                    static_cast<u8>(header.type));
        return protocol_error();
    }
    // Must come before the payload is sized: a total below 15 would wrap in the subtraction, and a
    // huge one would reserve that much memory. A total of 19 leaves a 4-byte payload.
    if (!IsValidTotalSize(header.total_size)) {
        LOG_WARNING(PeloNet, "probe: {}:{} sent corrupt ServerInfo (total_sz={})", host, port, header.total_size);
        return protocol_error();
    }
    std::vector<u8> payload(header.total_size - PELO_HEADER_SIZE);
    if (!payload.empty() && !Socket::RecvExact(fd, payload)) {
        LOG_WARNING(PeloNet, "probe: {}:{} ServerInfo payload read failed", host, port);
        return protocol_error();
    }
    ::close(fd);
    // A payload too short for a version still counts as reachable, with server_version 0. Bytes
    // behind the first four are ignored.
    if (payload.size() < 4) {
        LOG_INFO(PeloNet, "probe: server {}:{} is reachable (no version field in ServerInfo)", host, port);
        return {ProbeResult::Ok, 0};
    }
    const u32 version = GetLE32(payload.data());
    if (version != PELO_PROTOCOL_VERSION) {
        LOG_WARNING(PeloNet, "probe: server {}:{} protocol version mismatch (server v{}, ours v{})", host, port,
                    version, PELO_PROTOCOL_VERSION);
        return {ProbeResult::VersionMismatch, version};
    }
    LOG_INFO(PeloNet, "probe: server {}:{} is reachable (protocol v{})", host, port, version);
    return {ProbeResult::Ok, version};
}

} // namespace PeloNet
