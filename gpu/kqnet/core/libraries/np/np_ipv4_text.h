// Dotted IPv4 text as the game server and the host report addresses.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Libraries::Np {

/// "a.b.c.d" to the address in network byte order (a in the lowest byte in memory). Exactly four
/// groups of decimal digits, each at most 255, single dots, nothing else; anything else is 0.
/// Pure; any thread.
u32 ParseIpv4Nbo(std::string_view text);

} // namespace Libraries::Np
