/*
 * Fills one user record from environment variables and finds it by id. A variable that is unset or
 * empty leaves its field as the header initialises it, so the country stays "us"; only the user
 * name gets its fallback here. Nothing reads the environment again after the constructor.
 */
#include "core/user_manager.h"

#include <cstdlib>

#include "shim/common/log.h"

namespace {

// The variable's value when set and not empty.
bool ReadVariable(const char* name, std::string& out) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    out = value;
    return true;
}

const char* Presence(const std::string& secret) {
    return secret.empty() ? "not set" : "set";
}

} // namespace

UserManager::UserManager() {
    user.user_id = RuntimeUserId;
    if (!ReadVariable("KQ_USER_NAME", user.user_name)) {
        user.user_name = "Ravlen";
    }
    user.player_index = 1;
    user.logged_in = true;
    ReadVariable("KQ_PELONET_NPID", user.pelonet_npid);
    ReadVariable("KQ_PELONET_PASSWORD", user.pelonet_password);
    ReadVariable("KQ_PELONET_TOKEN", user.pelonet_token);
    // The account name alone decides this; a missing password or token does not clear it.
    user.pelonet_enabled = !user.pelonet_npid.empty();
    ReadVariable("KQ_NP_COUNTRY", user.np_country);
    ReadVariable("KQ_NP_LANGUAGE", user.np_language);
    // Only whether the secrets are there reaches the log, never their text.
    LOG_DEBUG(NpHandler, "local user {}: account \"{}\", password {}, token {}, country {}, language {}",
              user.user_name, user.pelonet_npid, Presence(user.pelonet_password), Presence(user.pelonet_token),
              user.np_country, user.np_language);
}

// The pointer leads into this manager's own record, so it is valid only while the manager lives.
const User* UserManager::GetUserByID(std::int32_t user_id) const {
    return user_id == RuntimeUserId ? &user : nullptr;
}

UserSettingsImpl& UserSettingsImpl::GetInstance() {
    static UserSettingsImpl instance;
    return instance;
}
