// The guest's hardware-address and IP-address texts from arbitrary bytes: sceNetEtherStrton must
// stay inside the string, change nothing when it refuses, and give back bytes that print and parse
// to themselves; sceNetInetPton must agree with glibc on every text.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/libraries/net/net_helpers.h"
#include "core/libraries/net/net_translate.h"

using namespace Libraries::Net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A string of exactly the input's bytes (up to the first NUL), so a read past it is caught.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    OrbisNetEtherAddr mac{{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
    const OrbisNetEtherAddr untouched = mac;
    if (sceNetEtherStrton(text.c_str(), &mac) == 0) {
        char printed[18];
        if (sceNetEtherNtostr(&mac, printed, sizeof(printed)) != 0) {
            __builtin_trap();
        }
        OrbisNetEtherAddr again{};
        if (sceNetEtherStrton(printed, &again) != 0 || std::memcmp(&again, &mac, sizeof(mac)) != 0) {
            __builtin_trap();
        }
    } else if (std::memcmp(&mac, &untouched, sizeof(mac)) != 0) {
        __builtin_trap();
    }

    std::uint8_t ours[16] = {};
    std::uint8_t theirs[16] = {};
    if (sceNetInetPton(ORBIS_NET_AF_INET6, text.c_str(), ours) != ::inet_pton(AF_INET6, text.c_str(), theirs) ||
        std::memcmp(ours, theirs, sizeof(ours)) != 0) {
        __builtin_trap();
    }
    return 0;
}
