/*
 * Turns dotted IPv4 text into a network-order address in one pass over the characters, and gives 0
 * at the first thing that breaks the form.
 */
#include "core/libraries/np/np_ipv4_text.h"

namespace Libraries::Np {

u32 ParseIpv4Nbo(std::string_view text) {
    u32 address = 0;
    u32 group = 0;
    u32 value = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0 || group == 3) {
                return 0;
            }
            address |= value << (8 * group);
            ++group;
            value = 0;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9') {
            return 0;
        }
        // Checked digit by digit, so long runs of digits never overflow.
        value = value * 10 + static_cast<u32>(c - '0');
        ++digits;
        if (value > 255) {
            return 0;
        }
    }
    if (group != 3 || digits == 0) {
        return 0;
    }
    return address | (value << 24);
}

} // namespace Libraries::Np
