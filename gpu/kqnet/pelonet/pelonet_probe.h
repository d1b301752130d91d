// A check of a game server without logging in: is it reachable, and does it speak our protocol
// version? Opens its own short connection and shares nothing with PeloNetClient.
#pragma once

#include <string>

#include "common/types.h"
#include "pelonet/pelonet_types.h"

namespace PeloNet {

struct ProbeInfo {
    ProbeResult result = ProbeResult::Ok;
    /// The version the server announced; 0 when none was read.
    u32 server_version = 0;
};

/// Blocks the calling thread (any thread). The connection wait and each receive are bounded by
/// `timeout_ms`; the name resolution is not. Failures are logged at warning level.
ProbeInfo ProbeServer(const std::string& host, u16 port, u32 timeout_ms);

} // namespace PeloNet
