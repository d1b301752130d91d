// Scene g through the real executable asking for FSR 4 without its model files and for DLSS without
// its libraries: each says why and falls back to FSR 3.1, whose picture is then checked against the
// CPU reference like the preset's own (scene_upscale.h); and at a player's defaults.
#include <gtest/gtest.h>

#include "scene_upscale.h"

namespace scene_upscaler_fallbacks_test {

class UpscalerFallback : public ::testing::TestWithParam<std::string> {};

TEST_P(UpscalerFallback, FallsBackToFsr3AndMatchesTheFullSizeReference) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    SceneUpscale::Check(KQ_SCENE_BOOT, SceneUpscale::ModeNamed(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, UpscalerFallback, ::testing::Values("fsr4_fallback", "dlss_fallback"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A player's settings file with only a preset in it: FSR 3.1 at that preset, camera jitter off.
TEST(PlayerDefaults, Fsr3WithoutJitterMatchesTheFullSizeReference) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    SceneUpscale::Check(KQ_SCENE_BOOT, SceneUpscale::ModeNamed("defaults"));
}

} // namespace scene_upscaler_fallbacks_test
