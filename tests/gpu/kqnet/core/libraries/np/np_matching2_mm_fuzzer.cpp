// The matchmaking client's readers of server bytes: a signaling-info reply body with any error byte
// (lengths past the end, fields of any type, address texts of any shape, ports of any size), the
// reply routed for a packet nobody waits for, and the server-address text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "pelonet/pelonet_types.h"

// Four dot-separated groups of decimal digits, each at most 255 (leading zeros allowed, read as
// decimal), first group in the lowest byte; 0 for anything else.
static std::uint32_t Dotted(const std::string& text) {
    std::uint32_t out = 0;
    std::size_t at = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '.') {
                return 0;
            }
            ++at;
        }
        const std::size_t begin = at;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            if (value > 255) {
                return 0;
            }
            ++at;
        }
        if (at == begin) {
            return 0;
        }
        out |= value << (8 * group);
    }
    return at == text.size() ? out : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Libraries::Np::NpMatching2;
    if (size < 1) {
        return 0;
    }
    const auto error = static_cast<PeloNet::ErrorType>(data[0]);
    const std::vector<std::uint8_t> body(data + 1, data + size);
    std::uint32_t addr = 0xAAAAAAAA;
    std::uint16_t port = 0xBBBB;
    if (ParseSignalingInfoReply(error, body, &addr, &port)) {
        // Only a real IPv4 address and a port in 1..65535 get through.
        char text[INET_ADDRSTRLEN];
        if (port == 0 || ::inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
            std::abort();
        }
    } else if (addr != 0xAAAAAAAA || port != 0xBBBB) {
        std::abort();
    }
    OnMatchingReply(PeloNet::CommandType::RequestSignalingInfos, size, error, body);
    const std::string text(body.begin(), body.end());
    if (IpStringToAddr(text) != Dotted(text)) {
        std::abort();
    }
    (void)ExtractProtoBytes(body);
    return 0;
}
