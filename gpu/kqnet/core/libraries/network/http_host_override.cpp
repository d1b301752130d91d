/*
 * Sends a connection to another server by rewriting its scheme, host and port from a table of text
 * keys. The table is built from JSON once, inside a function-local static, and members that can't
 * be used are logged and passed over while the rest still load. A lookup tries the exact keys from
 * the most to the least specific, then the "*." suffixes, then "*". The first hit decides alone:
 * entries are not combined, and what the target leaves open stays as the connection had it.
 */
#include "core/libraries/network/http_host_override.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/path_util.h"
#include "core/libraries/network/outside_json.h"
#include "shim/common/log.h"

namespace Libraries::Http {
namespace {

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

HostOverrideTarget ParseTarget(const std::string& value) {
    HostOverrideTarget target;
    std::string rest = value;
    const std::size_t marker = value.find("://");
    if (marker != std::string::npos) {
        const std::string scheme = AsciiLower(value.substr(0, marker));
        // Another scheme is still cut off the text but not stored, so the connection keeps the
        // scheme it had.
        if (scheme == "http" || scheme == "https") {
            target.scheme = scheme;
        }
        rest = value.substr(marker + 3);
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        target.host = rest;
        return target;
    }
    target.host = rest.substr(0, colon);
    // As a string-to-unsigned conversion reads it: leading blanks, digits up to the first other byte.
    const char* digits = rest.c_str() + colon + 1;
    // The NUL that ends c_str() is neither blank, sign nor digit, so each of these steps stops at
    // the end of the text. The cast matters because isspace is undefined for negative char values.
    while (std::isspace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    if (*digits == '+') {
        ++digits;
    }
    unsigned long value_read = 0;
    bool any = false;
    while (*digits >= '0' && *digits <= '9') {
        any = true;
        value_read = value_read * 10 + static_cast<unsigned long>(*digits - '0');
        // Leaving the loop here keeps a long run of digits from overflowing: "700001" stops at
        // 70000, and the range check below then refuses it.
        if (value_read > 65535) {
            break;
        }
        ++digits;
    }
    // No digits, 0 or a number above 65535 leave the port at 0, while "8080x" still gives 8080.
    if (any && value_read >= 1 && value_read <= 65535) {
        target.port = static_cast<std::uint16_t>(value_read);
    }
    return target;
}

} // namespace

std::unordered_map<std::string, HostOverrideTarget> ParseHostOverridesJson(const std::string& json_text) {
    std::unordered_map<std::string, HostOverrideTarget> entries;
    if (json_text.empty()) {
        return entries;
    }
    nlohmann::json root;
    std::string error;
    if (!ParseOutsideJson(json_text, root, error)) {
        LOG_ERROR(Lib_Http, "host overrides JSON parse failed: {}", error);
        return entries;
    }
    if (!root.is_object()) {
        LOG_ERROR(Lib_Http, "host overrides JSON root must be an object");
        return entries;
    }
    for (const auto& [name, value] : root.items()) {
        // Names that begin with an underscore are passed over before the type check, so such a
        // member may hold a value of any type without a message.
        if (!name.empty() && name[0] == '_') {
            continue;
        }
        if (!value.is_string()) {
            LOG_ERROR(Lib_Http, "host overrides JSON: value for '{}' is not a string; skipped", name);
            continue;
        }
        // get_ref throws on a type mismatch, so the is_string check has to come first.
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) {
            LOG_ERROR(Lib_Http, "host overrides JSON: value for '{}' is empty; skipped", name);
            continue;
        }
        entries[name] = ParseTarget(text);
    }
    return entries;
}

void LoadHostOverrideState(HostOverrideState& state) {
    // Both fields are set before the file is opened, so a missing file still counts as loaded,
    // with no entries.
    state.entries.clear();
    state.loaded = true;
    std::filesystem::path path;
    const char* variable = std::getenv("PELORIN_HTTP_HOST_OVERRIDES_JSON");
    // A variable that is set but empty counts as unset, and the user folder's file is used.
    if (variable != nullptr && variable[0] != '\0') {
        path = variable;
    } else {
        path = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "host_overrides.json";
    }
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    state.entries = ParseHostOverridesJson(text.str());
    LOG_INFO(Lib_Http, "loaded {} host override entries from {}", state.entries.size(), path.string());
}

const HostOverrideState& GetHostOverrideState() {
    static const HostOverrideState state = [] {
        HostOverrideState loaded;
        LoadHostOverrideState(loaded);
        return loaded;
    }();
    return state;
}

// The four references are read as the old connection and written as the new one. They stay
// untouched when the result is false.
bool ApplyHostOverrideFrom(const std::unordered_map<std::string, HostOverrideTarget>& entries, std::string& scheme,
                           std::string& host, std::uint16_t& port, bool& is_secure) {
    if (entries.empty()) {
        return false;
    }
    const std::string full_key = scheme + "://" + host + ":" + std::to_string(port);
    const std::string host_port_key = host + ":" + std::to_string(port);
    const std::string* matched_key = nullptr;
    const HostOverrideTarget* target = nullptr;
    for (const std::string* key : std::initializer_list<const std::string*>{&full_key, &host_port_key, &host}) {
        if (const auto it = entries.find(*key); it != entries.end()) {
            matched_key = &it->first;
            target = &it->second;
            break;
        }
    }
    if (target == nullptr) {
        for (const auto& [key, value] : entries) {
            if (key.size() > 2 && key[0] == '*' && key[1] == '.') {
                // The suffix keeps its dot: "*.b.test" becomes ".b.test", which fits "a.b.test"
                // but neither "b.test" nor "ab.test".
                const std::string_view suffix = std::string_view{key}.substr(1);
                if (host.size() > suffix.size() && std::string_view{host}.ends_with(suffix)) {
                    matched_key = &key;
                    target = &value;
                    break;
                }
            }
        }
    }
    if (target == nullptr) {
        if (const auto it = entries.find("*"); it != entries.end()) {
            matched_key = &it->first;
            target = &it->second;
        }
    }
    if (target == nullptr) {
        return false;
    }
    // Saved before the rewrite, because the port rule and the log line below both need the old
    // values.
    const std::string old_scheme = scheme;
    const std::string old_host = host;
    const std::uint16_t old_port = port;
    host = target->host;
    if (!target->scheme.empty()) {
        scheme = target->scheme;
        is_secure = target->scheme == "https";
    }
    if (target->port != 0) {
        // Without a port in the target, a scheme change moves the port only if it was the old
        // scheme's default: https on 443 becomes http on 80, while 8443 stays 8443.
        port = target->port;
    } else if (!target->scheme.empty() && target->scheme != old_scheme) {
        if (old_scheme == "https" && old_port == 443) {
            port = 80;
        } else if (old_scheme == "http" && old_port == 80) {
            port = 443;
        }
    }
    LOG_INFO(Lib_Http, "host override active: {}://{}:{} -> {}://{}:{} (matched key '{}')", old_scheme, old_host,
             old_port, scheme, host, port, *matched_key);
    return true;
}

bool ApplyHostOverride(std::string& scheme, std::string& host, std::uint16_t& port, bool& is_secure) {
    return ApplyHostOverrideFrom(GetHostOverrideState().entries, scheme, host, port, is_secure);
}

} // namespace Libraries::Http
