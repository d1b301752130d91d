// Scene g through the real executable with the upscaler off, with TAA over a pan and on a still
// camera, and at an output size larger than the game's (the scaled path), against the CPU
// reference at the output size (tests/gpu/scenes/scene_upscale.h).
#include <gtest/gtest.h>

#include "gpu/validation_messages.h"
#include "scene_upscale.h"

namespace scene_upscaled_test {

class UpscaledFrame : public ::testing::TestWithParam<std::string> {};

TEST_P(UpscaledFrame, MatchesTheFullSizeReference) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    SceneUpscale::Check(KQ_SCENE_BOOT, SceneUpscale::ModeNamed(GetParam()));
}

// What the runs' checks count as a message of the layers: every kind, performance advice included,
// one line each; the loader's and the runtime's own lines are not, nor the layers' information and
// their notice of an extension they do not cover.
TEST(ValidationMessages, EveryKindOfMessageIsFoundAndNothingElse) {
    const std::string err =
        "GPU [Render.Vulkan] <Error> vk_platform.cpp:101 LayerOffersSettings: Settings for layer "
        "VK_LAYER_KHRONOS_validation not available.\n"
        "DebugUtilsCallback: VUID-vkCmdDraw-None-02859: Validation Error: [ VUID-vkCmdDraw-None-02859 ] layout\n"
        "DebugUtilsCallback: SYNC-HAZARD-WRITE-AFTER-READ: Validation Error: [ SYNC-HAZARD-WRITE-AFTER-READ ]\n"
        "DebugUtilsCallback: UNASSIGNED-Threading-MultipleThreads: Validation Error: [ "
        "UNASSIGNED-Threading-MultipleThreads ] vkQueueSubmit(): object of type VkQueue is simultaneously used\n"
        "DebugUtilsCallback: Validation Warning: [ UNASSIGNED-BestPractices-x ] a warning\n"
        "DebugUtilsCallback: Validation Error: [ ] a message without an id\n"
        "DebugUtilsCallback: UNASSIGNED-khronos-validation-createinstance-status-message: Validation Information: "
        "[ UNASSIGNED-khronos-validation-createinstance-status-message ] Khronos Validation Layer Active:\n"
        "DebugUtilsCallback: VUID_Undefined: Validation Warning: [ VUID_Undefined ] Device Extension "
        "VK_KHR_compute_shader_derivatives is not supported by this layer.  Using this extension may adversely "
        "affect validation results and/or produce undefined behavior.\n"
        "DebugUtilsCallback: UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout: Validation Performance "
        "Warning: [ UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout ] vkCmdBlitImage: For optimal "
        "performance VkImage layout should be VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL instead of GENERAL.\n"
        "GPU [Render.Vulkan] <Warning> vk_format_capabilities.cpp:105 Surface format is not fully supported\n";
    const std::vector<std::string> found = KqTest::ValidationMessages(err);
    ASSERT_EQ(found.size(), 6u);
    EXPECT_NE(found[0].find("VUID-vkCmdDraw"), std::string::npos);
    EXPECT_NE(found[1].find("SYNC-HAZARD"), std::string::npos);
    EXPECT_NE(found[2].find("Threading"), std::string::npos);
    EXPECT_NE(found[3].find("Validation Warning"), std::string::npos);
    EXPECT_NE(found[4].find("without an id"), std::string::npos);
    EXPECT_NE(found[5].find("Validation Performance Warning"), std::string::npos);
    EXPECT_FALSE(KqTest::NoValidationMessages(err));
    EXPECT_TRUE(KqTest::NoValidationMessages(err.substr(0, err.find('\n') + 1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, UpscaledFrame, ::testing::Values("off", "taa", "taa_still", "scaled_fsr3", "scaled_taa"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace scene_upscaled_test
