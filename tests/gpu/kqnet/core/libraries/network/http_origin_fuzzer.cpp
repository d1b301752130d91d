// Base URLs of any bytes: an origin read as valid names a host that the rule's own checks accept,
// and a secret may go in the clear only to a host that is loopback by its text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/libraries/network/http_origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url{reinterpret_cast<const char*>(data), size};
    const Libraries::Http::Origin o = Libraries::Http::ParseOrigin(url);
    if (!o.valid) {
        if (Libraries::Http::SecretMayTravel(o)) {
            std::abort();
        }
        return 0;
    }
    if ((o.scheme != "http" && o.scheme != "https") || o.host.empty() || o.port == 0 ||
        o.host.find_first_of("@/?#\\% \r\n") != std::string::npos || o.host.find('\0') != std::string::npos ||
        url.find(o.host) == std::string_view::npos) {
        std::abort();
    }
    if (Libraries::Http::SecretMayTravel(o) && o.scheme == "http") {
        in_addr v4{};
        in6_addr v6{};
        const bool address = ::inet_pton(AF_INET, o.host.c_str(), &v4) == 1 ||
                             ::inet_pton(AF_INET6, o.host.c_str(), &v6) == 1;
        std::string lowered = o.host;
        for (char& c : lowered) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (!address && lowered != "localhost") {
            std::abort();
        }
        if (address && ::inet_pton(AF_INET, o.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) != 127) {
            std::abort();
        }
    }
    return 0;
}
