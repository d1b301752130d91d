// Runs with KQ_GPU_LOG=trace: every entry line of the URI functions is written.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_uri.h"

namespace Libraries::Http {
namespace http_log_test {

TEST(HttpUriLog, TraceLinesCarryNeitherPasswordsNorQueryTokens) {
    const char* url = "https://player:hunter2@api.test/login?session=SECRETTOKEN#top";
    testing::internal::CaptureStderr();
    std::uint64_t size = 0;
    sceHttpUriParse(nullptr, url, nullptr, &size, 0);
    std::vector<char> pool(size);
    OrbisHttpUriElement element{};
    sceHttpUriParse(&element, url, pool.data(), nullptr, pool.size());
    std::vector<char> merged(1024);
    sceHttpUriMerge(merged.data(), url, "next?ticket=SECRETTOKEN", nullptr, merged.size(), 0);
    sceHttpUriMerge(merged.data(), url, "x", nullptr, merged.size(), 7);
    std::vector<char> out(1024);
    sceHttpUriEscape(out.data(), nullptr, out.size(), url);
    sceHttpUriUnescape(out.data(), nullptr, out.size(), url);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("<Trace>"));
    EXPECT_THAT(log, testing::HasSubstr("called out="));
    EXPECT_THAT(log, testing::HasSubstr("api.test"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("hunter2")));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("SECRETTOKEN")));
}

} // namespace http_log_test
} // namespace Libraries::Http
