// Host overrides: a JSON file that sends the game's HTTP connections to other servers. Loaded once
// per process at the first connection; read-only afterwards, so lookups take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Libraries::Http {

struct HostOverrideTarget {
    std::string scheme; // empty: keep the connection's scheme
    std::string host;   // always replaces the connection's host
    std::uint16_t port = 0; // 0: keep the port (subject to the scheme switch)
};

struct HostOverrideState {
    bool loaded = false;
    std::unordered_map<std::string, HostOverrideTarget> entries; // exact, case-sensitive keys
};

/// The file's members as entries; a malformed file, a non-object root or a bad member is logged and
/// left out. Never throws.
std::unordered_map<std::string, HostOverrideTarget> ParseHostOverridesJson(const std::string& json_text);

/// Reads PELORIN_HTTP_HOST_OVERRIDES_JSON, else "host_overrides.json" in the user folder. A missing
/// file gives no entries and no message.
void LoadHostOverrideState(HostOverrideState& state);

/// The process's table, loaded on first use (concurrent first callers wait for the one load).
const HostOverrideState& GetHostOverrideState();

/// Rewrites a new connection's scheme, host, port and secure flag when an entry matches, trying
/// "scheme://host:port", "host:port", the host, the first matching "*.domain" and "*". Returns
/// whether one matched. Any thread; no lock.
bool ApplyHostOverride(std::string& scheme, std::string& host, std::uint16_t& port, bool& is_secure);

/// The same rules over a given table (the process table's lookups go through it).
bool ApplyHostOverrideFrom(const std::unordered_map<std::string, HostOverrideTarget>& entries, std::string& scheme,
                           std::string& host, std::uint16_t& port, bool& is_secure);

} // namespace Libraries::Http
