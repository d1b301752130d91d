// The v07 model's asset names, presets, scratch sizes and dispatch schedules.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "ffx_fsr4_v07_assets.h"

namespace ffx_fsr4_v07_assets_test {

// The expected names are written out in full rather than built with the provider's own helpers.
// They show which parts vary: the pre, model and post shaders carry both preset and tier, the
// initializer and the pre-pass weights carry the preset alone, and the sharpening and exposure
// shaders carry neither.
TEST(Fsr4V07Assets, UltraPerformanceAt2160NamesEveryFileOfTheModel) {
    FfxFsr4V07AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE, 3840, 2160, &set));
    EXPECT_EQ(set.preset, FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.pre, "fsr4_model_v07_i8_ultraperf_2160_pre.spv");
    // The array counts from 0 and the file names from 1, so model[0] is the file ending in pass1.
    for (uint32_t k = 0; k < kFfxFsr4ModelPassCount; ++k) {
        EXPECT_EQ(std::string(set.model[k]), "fsr4_model_v07_i8_ultraperf_2160_pass" + std::to_string(k + 1) + ".spv");
    }
    EXPECT_STREQ(set.post, "fsr4_model_v07_i8_ultraperf_2160_post.spv");
    EXPECT_STREQ(set.initializer, "fsr4_model_v07_i8_ultraperf_initializers.bin");
    EXPECT_STREQ(set.prePassWeights, "fsr4_model_v07_i8_ultraperf_pre_weights.bin");
    EXPECT_STREQ(set.rcas, "rcas.spv");
    EXPECT_STREQ(set.spdAutoExposure, "spd_auto_exposure.spv");
}

TEST(Fsr4V07Assets, TiersFollowTheOutputSize) {
    struct Case {
        uint32_t width, height;
        const char* tier; // null: outside the limits
    };
    // A tier has to hold both dimensions, so one pixel too many in either moves the size up:
    // 1921x1080 and 1920x1081 both give "2160". The outer limits, 7680 and 4320, are also checked
    // per axis: 7681x1080 is refused although it has far fewer pixels than 7680x4320.
    const Case cases[] = {{1, 1, "1080"},          {1920, 1080, "1080"},  {1921, 1080, "2160"},
                          {1920, 1081, "2160"},    {3840, 2160, "2160"},  {3841, 2160, "4320"},
                          {7680, 4320, "4320"},    {7681, 1080, nullptr}, {1920, 4321, nullptr},
                          {0, 1080, nullptr},      {1920, 0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const char* tier = ffxFsr4V07SelectAssetTier(c.width, c.height);
        FfxFsr4V07AssetSet set{};
        const bool built = ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_QUALITY, c.width, c.height, &set);
        // For a size outside the limits three functions have to agree: no tier, no asset set and a
        // scratch size of 0.
        if (c.tier == nullptr) {
            EXPECT_EQ(tier, nullptr);
            EXPECT_FALSE(built);
            EXPECT_EQ(ffxFsr4GetDot4ScratchSize(c.width, c.height), 0u);
        } else {
            // ASSERT leaves the test at the first bad case, because the comparisons below need a
            // tier and a filled set.
            ASSERT_NE(tier, nullptr);
            EXPECT_STREQ(tier, c.tier);
            ASSERT_TRUE(built);
            EXPECT_STREQ(set.tier, c.tier);
            EXPECT_EQ(std::string(set.pre), std::string("fsr4_model_v07_i8_quality_") + c.tier + "_pre.spv");
        }
    }
}

// Preset values run from 0 to 5, so 6 is the first unknown one. Each refused call spoils a single
// argument.
TEST(Fsr4V07Assets, UnknownPresetsNullOutputAndZeroHeightBuildNoSet) {
    FfxFsr4V07AssetSet set{};
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0xFFFFFFFFu, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_DRS, 1920, 0, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_DRS, 1920, 1080, nullptr));
    // The same preset and width now succeed, which shows that the refusals above came from the
    // zero height and the null output.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_DRS, 1920, 1080, &set));
    EXPECT_STREQ(set.post, "fsr4_model_v07_i8_drs_1080_post.spv");
}

TEST(Fsr4V07Assets, PresetNames) {
    // Indexed by preset value. These words are also the preset part of the asset names, as in
    // fsr4_model_v07_i8_drs_1080_post.spv, so a changed word goes together with renamed asset
    // files.
    const char* names[] = {"native", "quality", "balanced", "performance", "ultraperf", "drs", "unknown", "unknown"};
    for (uint32_t preset = 0; preset < 8; ++preset) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(preset), names[preset]) << preset;
    }
    EXPECT_STREQ(ffxFsr4ModelPresetName(0xFFFFFFFFu), "unknown");
}

// The dynamic flag decides before the ratio does: 1280 to 3840 is ultra performance when fixed and
// DRS when dynamic.
TEST(Fsr4V07Assets, PresetFromTheScaleRatio) {
    struct Case {
        uint32_t render, output;
        bool dynamic;
        FfxFsr4ModelPreset preset;
    };
    // Rows with a render size of 1000 put the ratio right at a threshold: 2990 gives 2.99 and
    // still counts as ultra performance, 2989 gives 2.989 and falls to performance. The upper
    // three thresholds sit slightly below the round ratio, while 1.499 is already too small for
    // quality. A render size of 0 has no ratio and yields native AA unless the flag is set.
    const Case cases[] = {
        {1280, 3840, false, FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE}, // 3.0
        {1000, 2990, false, FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE}, // 2.99
        {1000, 2989, false, FFX_FSR4_MODEL_PRESET_PERFORMANCE},
        {1920, 3840, false, FFX_FSR4_MODEL_PRESET_PERFORMANCE},       // 2.0
        {1000, 1990, false, FFX_FSR4_MODEL_PRESET_PERFORMANCE},       // 1.99
        {1000, 1989, false, FFX_FSR4_MODEL_PRESET_BALANCED},
        {1000, 1690, false, FFX_FSR4_MODEL_PRESET_BALANCED},          // 1.69
        {1000, 1689, false, FFX_FSR4_MODEL_PRESET_QUALITY},
        {1280, 1920, false, FFX_FSR4_MODEL_PRESET_QUALITY},           // 1.5
        {1000, 1499, false, FFX_FSR4_MODEL_PRESET_NATIVE_AA},
        {1920, 1920, false, FFX_FSR4_MODEL_PRESET_NATIVE_AA},
        {0, 1920, false, FFX_FSR4_MODEL_PRESET_NATIVE_AA},
        {1280, 3840, true, FFX_FSR4_MODEL_PRESET_DRS},
        {0, 1920, true, FFX_FSR4_MODEL_PRESET_DRS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffxFsr4SelectModelPreset(c.render, c.output, c.dynamic), c.preset)
            << c.render << " -> " << c.output << (c.dynamic ? " dynamic" : "");
    }
}

// The size depends on the tier and not on the exact output: 640x360 needs as much as 1920x1080,
// and 1920x1200 already needs the 2160 amount because its height is above 1080.
TEST(Fsr4V07Assets, ScratchSizesByTierOfTheMaximumOutput) {
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1080), 20880256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(640, 360), 20880256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(3840, 2160), 83232256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1200), 83232256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7680, 4320), 332352256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7680, 4321), 0u);
}

// Both axes are first rounded up to a multiple of 8: 1930 becomes 1936 (242 * 8) and 1090 becomes
// 1096 (137 * 8). Group counts then come from the aligned size, again rounded up, as in 1936 / 128
// = 15.125, which gives 16.
TEST(Fsr4V07Assets, Dot4ScheduleOfAnUnalignedOutput) {
    FfxFsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1930, 1090, &s));
    EXPECT_EQ(s.alignedWidth, 1936u);
    EXPECT_EQ(s.alignedHeight, 1096u);
    struct Expected {
        // A reference into `s`, so the table reads the schedule itself and `s` has to outlive it.
        const FfxFsr4DispatchSize& size;
        uint32_t x, y;
        const char* name;
    };
    // aw 1936: /16 121, /64 31, /128 16, /256 8, /512 4; ah 1096: /16 69, /64 18, /2 548, /4 274, /8 137.
    const Expected expected[] = {
        {s.pre, 121, 69, "pre"},          {s.model[0], 16, 548, "model 1"}, {s.model[1], 16, 548, "model 2"},
        {s.model[2], 8, 274, "model 3"},  {s.model[3], 8, 274, "model 4"},  {s.model[4], 8, 274, "model 5"},
        {s.model[5], 4, 137, "model 6"},  {s.model[6], 4, 137, "model 7"},  {s.model[7], 4, 137, "model 8"},
        {s.model[8], 31, 18, "model 9"},  {s.model[9], 8, 274, "model 10"}, {s.model[10], 8, 274, "model 11"},
        {s.model[11], 16, 548, "model 12"}, {s.post, 121, 69, "post"},      {s.rcas, 121, 69, "rcas"},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(e.size.x, e.x) << e.name;
        EXPECT_EQ(e.size.y, e.y) << e.name;
        EXPECT_EQ(e.size.z, 1u) << e.name;
    }
}

TEST(Fsr4V07Assets, Dot4ScheduleRefusesSizesOutsideTheLimits) {
    FfxFsr4Dot4Schedule s{};
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(0, 1080, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 0, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 1080, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 4321, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 1080, nullptr));
    // The largest size divides evenly: 7680 / 512 = 15 and 4320 / 8 = 540.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(7680, 4320, &s));
    EXPECT_EQ(s.model[5].x, 15u);
    EXPECT_EQ(s.model[5].y, 540u);
    // The smallest size becomes 8x8 after alignment, so the pass that divides the height by 8
    // still gets one row of groups and not zero.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1, 1, &s));
    EXPECT_EQ(s.alignedWidth, 8u);
    EXPECT_EQ(s.model[5].y, 1u);
}

TEST(Fsr4V07Assets, SpdScheduleFromTheRenderSize) {
    struct Case {
        uint32_t width, height;
        uint32_t x, y, groups, mips;
    };
    // One group covers 64x64 pixels: 1080 / 64 = 16.875 gives 17 rows, and 30 * 17 = 510 groups. A
    // 1x1 image has 0 mips because log2(1) is 0, and 8192 would give 13 but is held at 12.
    const Case cases[] = {
        {1920, 1080, 30, 17, 510, 10}, {1, 1, 1, 1, 1, 0},        {2, 1, 1, 1, 1, 1},
        {64, 64, 1, 1, 1, 6},          {65, 1, 2, 1, 2, 6},       {4096, 16, 64, 1, 64, 12},
        {8192, 8192, 128, 128, 16384, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FfxFsr4SpdSchedule s{};
        ASSERT_TRUE(ffxFsr4BuildSpdSchedule(c.width, c.height, &s));
        EXPECT_EQ(s.dispatch.x, c.x);
        EXPECT_EQ(s.dispatch.y, c.y);
        EXPECT_EQ(s.dispatch.z, 1u);
        EXPECT_EQ(s.workgroupCount, c.groups);
        EXPECT_EQ(s.mipCount, c.mips);
        // The mip count is worked out a second time from the longer side, so a wrong number in the
        // table shows up as well.
        EXPECT_EQ(s.mipCount, std::min<uint32_t>(12, static_cast<uint32_t>(std::floor(std::log2(
                                                          static_cast<double>(std::max(c.width, c.height)))))));
    }
}

TEST(Fsr4V07Assets, SpdScheduleRefusesZeroSizesAndCountsBeyond32Bits) {
    FfxFsr4SpdSchedule s{};
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 1080, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(1920, 0, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(1920, 1080, nullptr));
    // Each axis needs 2^26 groups, and their product, 2^52, does not fit the 32-bit group count.
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0xFFFFFFFFu, 0xFFFFFFFFu, &s));
    // A height of 64 is one row, so the count is 67108864, or 2^26, and fits. The result also
    // depends on rounding up without wrapping: 0xFFFFFFFF + 63 in 32 bits would be 62 and give 0
    // groups.
    EXPECT_TRUE(ffxFsr4BuildSpdSchedule(0xFFFFFFFFu, 64, &s));
    EXPECT_EQ(s.workgroupCount, 67108864u);
}

} // namespace ffx_fsr4_v07_assets_test
