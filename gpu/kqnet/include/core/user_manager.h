// The one local user the NP libraries serve, built once from the launcher's environment.
//
// The record is read-only after it is built: any thread may read its fields without a lock. The
// game-server password and token are secrets: they are sent at login and never logged or shown.
#pragma once

#include <cstdint>
#include <string>

struct User {
    std::int32_t user_id = 0;
    std::string user_name;
    std::uint32_t user_color = 1;
    int player_index = 0;
    bool logged_in = false;
    std::string pelonet_npid; // the game-server account name; its first 16 characters are the online id
    std::string pelonet_password;
    std::string pelonet_token;
    std::string pelonet_email;
    bool pelonet_enabled = false;
    std::string np_country = "us";
    std::string np_language = "en";
    std::uint8_t np_age = 30;
    std::string np_date_of_birth = "1994-01-01";
};

class UserManager {
public:
    static constexpr std::int32_t RuntimeUserId = 1;

    /// Builds user 1 from KQ_USER_NAME, KQ_PELONET_NPID, KQ_PELONET_PASSWORD, KQ_PELONET_TOKEN,
    /// KQ_NP_COUNTRY and KQ_NP_LANGUAGE as they are now, values taken untrimmed.
    UserManager();

    /// The local user for `RuntimeUserId`, else null.
    const User* GetUserByID(std::int32_t user_id) const;

    User user;
};

/// The process-wide settings of the local user, built on first use (thread-safe) and kept to exit.
class UserSettingsImpl {
public:
    static UserSettingsImpl& GetInstance();

    UserManager manager;
};
