/*
 * Pins down how environment variables turn into settings: flags, numbers, the vblank rate and the
 * frame limit. The parsing cases run tables against one test variable, which is set or removed
 * before each call and removed at the end. The vblank and frame limit rules take their strings as
 * arguments and leave the environment alone. The last test uses the real variables, and there
 * order matters, because most of those getters keep the first value they read.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shim/core/emulator_settings.h"

namespace emulator_settings_test {

constexpr const char* kVar = "KQ_TEST_EMULATOR_SETTING";

void SetOrUnset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

// The first character alone decides: a lower-case 't' or 'y' or a '1' is true, and anything else
// is false, including a leading space. The fallback applies only when the variable is unset, so ""
// is false even with a true fallback.
TEST(EmulatorSettings, FlagTakesOnlyOneTOrYLeadsAsTrue) {
    struct Case {
        const char* value;
        bool fallback;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"1", false, true},   {"true", false, true},
        {"yes", false, true},  {"y", false, true},     {"0", true, false},   {"false", true, false},
        {"no", true, false},   {"", true, false},      {"T", false, false},  {"Y", false, false},
        {" 1", false, false},
    };
    for (const auto& c : cases) {
        SetOrUnset(kVar, c.value);
        EXPECT_EQ(EmulatorSettingsImpl::Flag(kVar, c.fallback), c.expected)
            << (c.value ? c.value : "(unset)") << " fallback " << c.fallback;
    }
    unsetenv(kVar);
}

// Text without a leading number gives 0, not the fallback of 77, and "0x10" stops at the 'x'
// because the base is 10.
TEST(EmulatorSettings, NumberParsesLikeStrtolAndOnlyUnsetGivesTheFallback) {
    struct Case {
        const char* value;
        long expected;
    };
    const Case cases[] = {
        {nullptr, 77}, {"12abc", 12}, {"  -5", -5}, {"+8", 8}, {"abc", 0}, {"", 0}, {"0x10", 0},
    };
    for (const auto& c : cases) {
        SetOrUnset(kVar, c.value);
        EXPECT_EQ(EmulatorSettingsImpl::Number(kVar, 77), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv(kVar);
}

// "junk" parses as 0 and so lands on 480 like "0"; the default of 60 needs a null value.
TEST(EmulatorSettings, VblankZeroOrBelowRunsAt480AndOtherwiseAsGiven) {
    using EmulatorSettingsDetail::VblankFrequency;
    EXPECT_EQ(VblankFrequency(nullptr), 60u);
    EXPECT_EQ(VblankFrequency("0"), 480u);
    EXPECT_EQ(VblankFrequency("-3"), 480u);
    EXPECT_EQ(VblankFrequency("junk"), 480u);
    EXPECT_EQ(VblankFrequency("144"), 144u);
}

// The display rate is capped at 120 when it is used: 75 stays 75, but 240 becomes 120.
TEST(EmulatorSettings, FrameLimitFollowsTheDisplayOnlyWhenVblankIsUnpaced) {
    using EmulatorSettingsDetail::FrameLimit;
    struct Case {
        const char* fps_limit;
        const char* vblank_hz;
        u32 display;
        u32 expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 144, 0},  // nothing set: no limit
        {"30", nullptr, 144, 30},    {"0", "0", 144, 0}, // an explicit 0 means no limit even at 480 Hz
        {nullptr, "0", 75, 75},      {nullptr, "0", 240, 120}, {nullptr, "-1", 120, 120},
        {"-5", "0", 90, 90},         // a negative limit counts as unset
        {"-5", "60", 90, 0},         {nullptr, "60", 240, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameLimit(c.fps_limit, c.vblank_hz, c.display), c.expected)
            << (c.fps_limit ? c.fps_limit : "-") << " " << (c.vblank_hz ? c.vblank_hz : "-") << " "
            << c.display;
    }
}

// The variables must be set before the first call of each getter in this process. A test that
// called one earlier would fix its value, and the values set here would come too late.
TEST(EmulatorSettings, GettersReadOnceButPresentModeFollowsTheEnvironment) {
    setenv("KQ_DUMP_SHADERS", "yes", 1);
    setenv("KQ_READBACKS", "7", 1);
    setenv("KQ_GPU_ID", "2", 1);
    EXPECT_TRUE(EmulatorSettingsImpl::IsDumpShaders());
    EXPECT_EQ(EmulatorSettingsImpl::GetReadbacksMode(), 7u);
    EXPECT_EQ(EmulatorSettingsImpl::GetGpuId(), 2);
    setenv("KQ_DUMP_SHADERS", "0", 1);
    setenv("KQ_READBACKS", "2", 1);
    unsetenv("KQ_GPU_ID");
    EXPECT_TRUE(EmulatorSettingsImpl::IsDumpShaders());
    EXPECT_EQ(EmulatorSettingsImpl::GetReadbacksMode(), 7u);
    EXPECT_EQ(EmulatorSettingsImpl::GetGpuId(), 2);

    unsetenv("KQ_PRESENT_MODE");
    EXPECT_EQ(EmulatorSettingsImpl::GetPresentMode(), "Mailbox");
    setenv("KQ_PRESENT_MODE", "Fifo", 1);
    EXPECT_EQ(EmulatorSettingsImpl::GetPresentMode(), "Fifo");
    unsetenv("KQ_PRESENT_MODE");
    unsetenv("KQ_DUMP_SHADERS");
    unsetenv("KQ_READBACKS");
}

} // namespace emulator_settings_test
