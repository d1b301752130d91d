/*
 * Checks the exact text that the logging and assertion macros leave on standard error, and the
 * status the process then ends with. Each case runs its statement in a death-test child, so
 * neither the variable set there nor the exit reaches the test process. The threshold cases share
 * one function that logs a line per level, and a table pairs each threshold with a pattern for the
 * output. The direct write cases pass unusual file and class names, and the assertion cases expect
 * status 23 after a closing line.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace log_test {

// The threshold is read once per process, so each case runs in a child process with its own
// environment; EXPECT_EXIT gives us the child's stderr and status.
void LogAllLevels(const char* threshold) {
    // Null removes the variable, because a value inherited from the caller's environment would
    // otherwise decide the case.
    if (threshold) {
        setenv("KQ_GPU_LOG", threshold, 1);
    } else {
        unsetenv("KQ_GPU_LOG");
    }
    LOG_TRACE(Render_Vulkan, "t{}", 0);
    LOG_DEBUG(Render_Vulkan, "d{}", 1);
    LOG_INFO(Render_Vulkan, "i{}", 2);
    LOG_WARNING(Render_Vulkan, "w{}", 3);
    LOG_ERROR(Render_Vulkan, "e{}", 4);
    LOG_CRITICAL(Render_Vulkan, "c{}", 5);
    std::exit(0);
}

struct ThresholdCase {
    const char* value;
    const char* expected_regex;
};

class LogThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LogThreshold, PrintsExactlyTheLevelsAtOrAboveTheThreshold) {
    const auto& param = GetParam();
    EXPECT_EXIT(LogAllLevels(param.value), ::testing::ExitedWithCode(0), param.expected_regex);
}

// The leading ^ rules out trace, debug or info lines before the warning, and the final $ rules out
// anything after the critical line.
constexpr const char* kFromWarning =
    "^GPU \\[Render.Vulkan\\] <Warning> log_test.cpp:[0-9]+ LogAllLevels: w3\n"
    "GPU \\[Render.Vulkan\\] <Error> log_test.cpp:[0-9]+ LogAllLevels: e4\n"
    "GPU \\[Render.Vulkan\\] <Critical> log_test.cpp:[0-9]+ LogAllLevels: c5\n$";

// Unset and empty both behave like "warn" and "WARNING". The trace pattern has no closing $, so it
// stops checking at the info line.
INSTANTIATE_TEST_SUITE_P(
    Values, LogThreshold,
    ::testing::Values(
        ThresholdCase{nullptr, kFromWarning}, ThresholdCase{"WARNING", kFromWarning},
        ThresholdCase{"warn", kFromWarning}, ThresholdCase{"", kFromWarning},
        ThresholdCase{"info", "^GPU \\[Render.Vulkan\\] <Info> log_test.cpp:[0-9]+ LogAllLevels: i2\n"
                              "GPU \\[Render.Vulkan\\] <Warning>[^\n]*\nGPU[^\n]*<Error>[^\n]*\nGPU[^\n]*<Critical>[^\n]*\n$"},
        ThresholdCase{"trace", "^GPU[^\n]*<Trace>[^\n]*t0\nGPU[^\n]*<Debug>[^\n]*d1\nGPU[^\n]*<Info>"},
        ThresholdCase{"critical", "^GPU \\[Render.Vulkan\\] <Critical> log_test.cpp:[0-9]+ LogAllLevels: c5\n$"}));

// Only a forward slash cuts the path, so a path with backslashes is printed from "C:" on.
TEST(LogWrite, FileWithoutSlashIsPrintedWhole) {
    EXPECT_EXIT(
        {
            Common::Log::Write("Core", spdlog::level::err, "C:\\src\\window.cpp", 98, "WindowSDL", "msg");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^GPU \\[Core\\] <Error> C:\\\\src\\\\window.cpp:98 WindowSDL: msg\n$");
}

// The view covers the 13 characters of "Render.Vulkan"; reading on to the terminator would print
// "XYZ" as well.
TEST(LogWrite, ClassNeedNotEndInNul) {
    EXPECT_EXIT(
        {
            const char text[] = "Render.VulkanXYZ";
            Common::Log::Write(std::string_view{text, 13}, spdlog::level::warn, "/a/b/c.cpp", 1, "f", "m");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^GPU \\[Render.Vulkan\\] <Warning> c.cpp:1 f: m\n$");
}

constexpr const char* kStop = "STOP: GPU library assertion failed \\(see GPU log above\\)\n$";

TEST(Assert, EachFormStopsWithStatus23) {
    // The macros log the place where they are expanded, so the file is this one and the line is
    // left open as digits.
    const std::string prefix = "^GPU \\[Debug\\] <Critical> log_test.cpp:[0-9]+ [A-Za-z_]+: ";
    EXPECT_EXIT(ASSERT(1 == 2), ::testing::ExitedWithCode(23), prefix + "Assertion Failed!\n" + kStop);
    EXPECT_EXIT(ASSERT_MSG(false, "Failed to create window: {}", 7), ::testing::ExitedWithCode(23),
                prefix + "Assertion Failed!\nFailed to create window: 7\n" + kStop);
    EXPECT_EXIT(UNIMPLEMENTED(), ::testing::ExitedWithCode(23),
                prefix + "Assertion Failed!\nUnimplemented code!\n" + kStop);
    EXPECT_EXIT(UNREACHABLE(), ::testing::ExitedWithCode(23), prefix + "Unreachable code!\n" + kStop);
    EXPECT_EXIT(UNREACHABLE_MSG("Failed to initialize SDL video: {}", "x"), ::testing::ExitedWithCode(23),
                prefix + "Unreachable code!\nFailed to initialize SDL video: x\n" + kStop);
    EXPECT_EXIT(assert_fail_debug_msg("boom"), ::testing::ExitedWithCode(23),
                "^GPU \\[Debug\\] <Critical> assert.cpp:20 assert_fail_debug_msg: Assertion Failed!\nboom\n" +
                    std::string{kStop});
}

TEST(Assert, CriticalThresholdStillPrintsAssertions) {
    EXPECT_EXIT(
        {
            setenv("KQ_GPU_LOG", "critical", 1);
            ASSERT(false);
        },
        ::testing::ExitedWithCode(23), "<Critical>.*Assertion Failed!\nSTOP: GPU library");
}

} // namespace log_test
