// Scene g through the real executable asking for FSR 4 without its model files and for DLSS without
// its libraries: each says why and falls back to FSR 3.1, whose picture is then checked against the
// CPU reference like the preset's own (scene_upscale.h).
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

} // namespace scene_upscaler_fallbacks_test
