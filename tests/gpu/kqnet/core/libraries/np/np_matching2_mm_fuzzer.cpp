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
    const std::uint32_t parsed = IpStringToAddr(text);
    in_addr check{};
    if (parsed != 0 && (::inet_pton(AF_INET, text.c_str(), &check) != 1 || check.s_addr != parsed)) {
        std::abort();
    }
    (void)ExtractProtoBytes(body);
    return 0;
}
