// Guest address records from arbitrary bytes through every parser that reads them: the host
// address translation (and back), the P2P address translation and the log formatter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "core/libraries/net/net_log.h"
#include "core/libraries/net/net_translate.h"

using namespace Libraries::Net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the claimed length's slack; the rest is the record, in a buffer of
    // exactly its size so any read past it is caught.
    const std::uint32_t claimed = static_cast<std::uint32_t>(size - 1) + (data[0] & 1 ? 0 : data[0] >> 1);
    std::vector<std::uint8_t> record(data + 1, data + size);
    const auto* addr = reinterpret_cast<const OrbisNetSockaddr*>(record.data());
    const std::uint32_t len = std::min<std::uint32_t>(claimed, static_cast<std::uint32_t>(record.size()));

    sockaddr_storage host;
    socklen_t host_len = 0;
    if (record.size() >= 2 && ToHostSockaddr(addr, len, &host, &host_len) == 0) {
        if (host_len > sizeof(host)) {
            __builtin_trap();
        }
        std::uint8_t back[128];
        std::uint32_t back_len = sizeof(back);
        ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(&host), host_len, reinterpret_cast<OrbisNetSockaddr*>(back),
                        &back_len);
    }
    for (P2PKind kind : {P2PKind::Datagram, P2PKind::Stream}) {
        Core::Net::P2P::Endpoint endpoint;
        std::uint16_t vport = 0;
        if (record.size() >= 16 && ToP2PAddress(addr, len, kind, endpoint, vport) == 0) {
            OrbisNetSockaddrIn back{};
            std::uint32_t back_len = 8;
            ToOrbisP2PAddress(endpoint, vport, kind, reinterpret_cast<OrbisNetSockaddr*>(&back), &back_len);
        }
    }
    if (record.size() >= 2) {
        (void)FormatSockaddr(addr, len);
    }
    // A host record of any bytes back to the guest.
    std::uint8_t out[128];
    std::uint32_t out_len = sizeof(out);
    ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(record.data()), static_cast<socklen_t>(record.size()),
                    reinterpret_cast<OrbisNetSockaddr*>(out), &out_len);
    return 0;
}
