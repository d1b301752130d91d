// The local user, built from the environment; each case sets the variables afresh and builds a new
// UserManager. Runs at KQ_GPU_LOG=trace, so every line the record logs is written.
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/user_manager.h"

namespace user_manager_test {

// Build pairs these names with the Env fields by index, so both lists must keep the same order and
// length.
constexpr const char* kVariables[] = {"KQ_USER_NAME",        "KQ_PELONET_NPID", "KQ_PELONET_PASSWORD",
                                      "KQ_PELONET_TOKEN",    "KQ_NP_COUNTRY",   "KQ_NP_LANGUAGE"};

// An empty optional means the variable is unset, while an empty string means it is set to nothing.
// The cases exercise both.
struct Env {
    std::optional<std::string> user_name, npid, password, token, country, language;
};

// Every variable is either written or removed on each call, so no value leaks in from an earlier
// case or from the shell. This changes the environment of the whole process, so call it while no
// other thread is reading it.
UserManager Build(const Env& env) {
    const std::optional<std::string>* values[] = {&env.user_name, &env.npid,    &env.password,
                                                  &env.token,     &env.country, &env.language};
    for (size_t i = 0; i < std::size(kVariables); ++i) {
        if (values[i]->has_value()) {
            setenv(kVariables[i], (*values[i])->c_str(), 1);
        } else {
            unsetenv(kVariables[i]);
        }
    }
    return UserManager{};
}

TEST(LocalUser, BuiltFromTheEnvironmentWithItsDefaults) {
    struct Case {
        const char* what;
        Env env;
        const char* name;
        const char* npid;
        const char* password;
        const char* token;
        bool enabled;
        const char* country;
        const char* language;
    };
    // Env values run in the order name, npid, password, token, country, language, with {} for
    // unset. The enabled flag follows the npid alone: an npid without a password gives true, while
    // "secret" with an empty npid gives false.
    const Case cases[] = {
        {"nothing set", {}, "Ravlen", "", "", "", false, "us", "en"},
        {"empty name and country", {"", {}, {}, {}, "", {}}, "Ravlen", "", "", "", false, "us", "en"},
        {"npid without password", {{}, "quenrow_player", {}, {}, {}, {}}, "Ravlen", "quenrow_player", "", "", true,
         "us", "en"},
        {"everything, untrimmed", {" Kel ", "kel-01", "pw word", "tok", "de", "de-DE"}, " Kel ", "kel-01", "pw word",
         "tok", true, "de", "de-DE"},
        {"empty npid and language", {"Ana", "", "secret", "", "fr", ""}, "Ana", "", "secret", "", false, "fr", "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserManager manager = Build(c.env);
        const User& u = manager.user;
        EXPECT_EQ(u.user_id, 1);
        EXPECT_EQ(u.user_name, c.name);
        EXPECT_EQ(u.user_color, 1u);
        EXPECT_EQ(u.player_index, 1);
        EXPECT_TRUE(u.logged_in);
        EXPECT_EQ(u.pelonet_npid, c.npid);
        EXPECT_EQ(u.pelonet_password, c.password);
        EXPECT_EQ(u.pelonet_token, c.token);
        EXPECT_EQ(u.pelonet_email, "");
        EXPECT_EQ(u.pelonet_enabled, c.enabled);
        EXPECT_EQ(u.np_country, c.country);
        EXPECT_EQ(u.np_language, c.language);
        EXPECT_EQ(u.np_age, 30);
        EXPECT_EQ(u.np_date_of_birth, "1994-01-01");
        // Addresses are compared, so the lookup must return the manager's own user and not a copy.
        EXPECT_EQ(manager.GetUserByID(1), &u);
        EXPECT_EQ(manager.GetUserByID(UserManager::RuntimeUserId), &u);
        EXPECT_EQ(manager.GetUserByID(0), nullptr);
        EXPECT_EQ(manager.GetUserByID(2), nullptr);
    }
}

TEST(LocalUser, TheLogNamesTheAccountButNeverThePasswordOrToken) {
    const std::string password = "pw-3f9c1e77d2";
    const std::string token = "tok-8b41aa0c95";
    // Capture has to begin before Build, because the lines searched below are logged while the
    // manager is being made.
    testing::internal::CaptureStderr();
    const UserManager manager = Build({"Ana", "ana_online", password, token, {}, {}});
    const std::string log = testing::internal::GetCapturedStderr();
    // Shows that the password did reach the user, so its absence from the log is not due to an
    // unread variable.
    EXPECT_EQ(manager.user.pelonet_password, password);
    EXPECT_NE(log.find("ana_online"), std::string::npos) << "the trace run logs the user: " << log;
    EXPECT_NE(log.find("password set"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(LocalUser, TheSettingsAreBuiltOnceForTheProcess) {
    // Called only to set the environment; the manager it returns is discarded. The name "First" is
    // seen below only if nothing earlier in the process has called GetInstance.
    Build({"First", {}, {}, {}, {}, {}});
    // Sized before any thread starts, so the slots never move, and each thread writes only its own
    // without a lock.
    std::vector<UserSettingsImpl*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &UserSettingsImpl::GetInstance(); });
    }
    // The joins make every slot's write visible before the comparison and leave none of these
    // threads running when setenv is called.
    for (auto& t : threads) {
        t.join();
    }
    for (UserSettingsImpl* s : seen) {
        EXPECT_EQ(s, seen.front());
    }
    // Variables changed later are not seen.
    setenv("KQ_USER_NAME", "Second", 1);
    EXPECT_EQ(UserSettingsImpl::GetInstance().manager.user.user_name, "First");
    EXPECT_EQ(UserSettingsImpl::GetInstance().manager.GetUserByID(1), &UserSettingsImpl::GetInstance().manager.user);
}

} // namespace user_manager_test
