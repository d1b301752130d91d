// How the session service's replies are judged, in a process of its own: the failure lines are
// counted from the process's first request and the account is refused at most once.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "emh_test_service.h"

namespace emh_replies_test {

using Json = nlohmann::json;
using EmhReplies = EmhTest::SessionServiceTest;

TEST_F(EmhReplies, StatusesAndBodiesDecideAndOnlyTheFirst16FailuresArePrinted) {
    const struct {
        const char* path;
        bool ok;
        std::string error;
        std::string printed;
    } cases[] = {
        {"/r/null", true, "", ""},
        {"/r/204", false, "bad JSON", "EMH: np: POST /r/204 -> bad JSON\n"},
        {"/r/text", false, "bad JSON", "EMH: np: POST /r/text -> bad JSON\n"},
        {"/r/302", false, "HTTP 302", "EMH: np: POST /r/302 -> HTTP 302\n"},
        {"/r/500", false, "HTTP 500", "EMH: np: POST /r/500 -> HTTP 500\n"},
        {"/r/401m", false, "HTTP 401",
         "EMH: the server refused this PC's sign-in as Ashen (token expired[2J): sign in again on the launcher's "
         "Online page; until then nobody can summon or invite this player\nEMH: np: POST /r/401m -> HTTP 401\n"},
        {"/r/401", false, "HTTP 401", "EMH: np: POST /r/401 -> HTTP 401\n"},
    };
    service->Reset();
    EXPECT_FALSE(KqEmh::Refused());
    for (const auto& c : cases) {
        Json out = Json::object();
        std::string error = "untouched";
        testing::internal::CaptureStdout();
        EXPECT_EQ(KqEmh::NpPost(c.path, {{"k", 1}}, out, error, 3000), c.ok) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.path;
        EXPECT_EQ(error, c.ok ? "untouched" : c.error) << c.path;
        if (c.ok) {
            EXPECT_TRUE(out.is_null()) << c.path;
        }
    }
    EXPECT_TRUE(KqEmh::Refused());
    // The 302 was not followed.
    const Json log = service->Log();
    for (const Json& r : log["requests"]) {
        EXPECT_EQ(r["path"].get<std::string>().rfind("/r/", 0), 0u) << r["path"];
    }

    // Six failures so far: ten more are printed, the seventeenth is not.
    for (int i = 7; i <= 17; ++i) {
        Json out;
        std::string error;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(KqEmh::NpPost("/r/500", Json::object(), out, error, 3000));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), i <= 16 ? "EMH: np: POST /r/500 -> HTTP 500\n" : "")
            << "failure " << i;
    }
}

} // namespace emh_replies_test
