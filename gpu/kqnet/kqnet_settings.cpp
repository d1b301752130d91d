/*
 * Reads the online options from environment variables on each call, so the object stores nothing
 * but the session switch. On/off options look only at the first character, server addresses are
 * passed on unchanged, and byte limits take a plain decimal number or fall back to a default.
 */
#include "kqnet_settings.h"

#include <algorithm>
#include <cstdlib>

namespace {

// "1" and "10" both count as on; unset, "0" and "true" count as off.
bool BeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

} // namespace

KqNetSettingsImpl& KqNetSettingsImpl::GetInstance() {
    static KqNetSettingsImpl instance;
    return instance;
}

bool KqNetSettingsImpl::IsConnectedToNetwork() const {
    return BeginsWithOne("KQ_ONLINE");
}

bool KqNetSettingsImpl::IsPeloNetEnabled() const {
    return IsConnectedToNetwork() && !pelonet_session_disabled;
}

void KqNetSettingsImpl::SetPeloNetSessionDisabled(bool disabled) {
    pelonet_session_disabled = disabled;
}

std::string KqNetSettingsImpl::GetPeloNetServer() const {
    const char* value = std::getenv("KQ_PELONET_SERVER");
    return value != nullptr ? value : "";
}

std::string KqNetSettingsImpl::GetPeloNetWebApiServer() const {
    const char* value = std::getenv("KQ_PELONET_WEBAPI");
    return value != nullptr ? value : "";
}

std::uint64_t KqNetSettingsImpl::GetScoreGameDataLimit() const {
    constexpr std::uint64_t kDefault = std::uint64_t{4} << 20;
    // A frame holds at most 8 MiB with its header and the message before the data.
    constexpr std::uint64_t kMost = (std::uint64_t{8} << 20) - 4096;
    const char* value = std::getenv("KQ_SCORE_GAME_DATA_MAX");
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (value == nullptr || *value < '0' || *value > '9') {
        return kDefault;
    }
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    // Trailing characters void the whole value: "5M" gives the 4 MiB default.
    if (end == value || *end != '\0') {
        return kDefault;
    }
    // The ceiling is 8388608 - 4096 = 8384512 bytes; a number too large for strtoull comes back as
    // its maximum and is cut to this too.
    return std::min<std::uint64_t>(parsed, kMost);
}

std::uint64_t KqNetSettingsImpl::GetTusDataLimit() const {
    constexpr std::uint64_t kDefault = std::uint64_t{64} << 20;
    const char* value = std::getenv("KQ_TUS_DATA_MAX");
    if (value == nullptr || *value < '0' || *value > '9') {
        return kDefault;
    }
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    return end == value || *end != '\0' ? kDefault : parsed;
}

bool KqNetSettingsImpl::IsUPnPEnabled() const {
    return BeginsWithOne("KQ_UPNP");
}
