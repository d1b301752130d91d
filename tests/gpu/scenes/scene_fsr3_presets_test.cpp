// Scene g through the real executable with FSR 3.1 at each preset over a 24-frame pan: the scene
// reduced to the preset's raster and reconstructed at 1920x1080, against the CPU reference
// (scene_upscale.h).
#include <gtest/gtest.h>

#include "scene_upscale.h"

namespace scene_fsr3_presets_test {

class Fsr3Preset : public ::testing::TestWithParam<std::string> {};

TEST_P(Fsr3Preset, MatchesTheFullSizeReference) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    SceneUpscale::Check(KQ_SCENE_BOOT, SceneUpscale::ModeNamed(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Presets, Fsr3Preset, ::testing::Values("fsr3_p1", "fsr3_p2", "fsr3_p3", "fsr3_p4"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace scene_fsr3_presets_test

