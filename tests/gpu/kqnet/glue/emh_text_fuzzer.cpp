// The session back end's text readers on arbitrary text: the NP id parser of the local Web API
// and the IPv4 converters. An accepted NP id holds at most 16 characters with zeros after them;
// an accepted address prints back as the very text (up to its first NUL) it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/libraries/np/np_types.h"
#include "emh/emh_net_guest.h"
#include "emh/emh_np.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c_text = text.c_str();

    Libraries::Np::OrbisNpId id;
    std::memset(&id, 0xEE, sizeof(id));
    const std::int32_t r = KqEmh::webapi_parse_npid(c_text, &id);
    if (r != 0 && r != KqEmh::kWebApiErrInval) {
        std::abort();
    }
    if (r == 0) {
        const std::size_t n = strnlen(id.handle.data, 16);
        if (n == 0) {
            std::abort();
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&id);
        for (std::size_t i = n; i < sizeof(id); ++i) {
            if (bytes[i] != 0) {
                std::abort();
            }
        }
    }

    std::uint8_t addr[4] = {};
    const std::int32_t p = KqEmh::net_inet_pton(2, c_text, addr);
    if (p != 0 && p != 1) {
        std::abort();
    }
    char back[16];
    if (KqEmh::net_inet_ntop(2, addr, back, sizeof(back)) != back) {
        std::abort();
    }
    if (p == 1 && std::strcmp(c_text, back) != 0) {
        std::abort();
    }
    return 0;
}
