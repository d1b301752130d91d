#include "kqnet_settings.h"

#include <cstdlib>

namespace {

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

bool KqNetSettingsImpl::IsUPnPEnabled() const {
    return BeginsWithOne("KQ_UPNP");
}
