// The shader profile as a function of the device's answers: the driver workarounds on fabricated
// answers (NVIDIA's and KosmicKrisp's driver ids, barycentrics on and off, KQ_INTERP_INT_FIX
// unset, "0" and "1"), storage-offset alignment, float controls, and lavapipe's own answers.
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace vk_pipeline_profile_test {

using Vulkan::DeviceAnswers;
using Vulkan::MakeProfile;

constexpr auto Nvidia = vk::DriverId::eNvidiaProprietary;
// Spelled as a number, so the test compiles whether or not the Vulkan headers in use have a name
// for this driver.
constexpr auto KosmicKrisp = static_cast<vk::DriverId>(28);
constexpr auto Radv = vk::DriverId::eMesaRadv;

TEST(PipelineProfile, DriverWorkarounds) {
    // The first three fields are what MakeProfile is given, the five flags after them what it has
    // to answer.
    struct Case {
        vk::DriverId driver;
        bool barycentric;
        const char* interp_int_fix;
        bool manual_interpolation, integer_interpolation_fix, lds_barriers, unorm_fixup, clip_emulation;
    };
    // Manual interpolation takes both NVIDIA's driver and barycentrics. The integer fix follows
    // the string when there is one, on any of the three drivers: "1" and "10" turn it on, "0" and
    // "yes" do not. With a null string it is on just for NVIDIA without barycentrics, as the
    // fourth row shows.
    const Case cases[] = {
        {Nvidia, true, nullptr, true, false, true, false, true},
        {Nvidia, true, "1", true, true, true, false, true},
        {Nvidia, true, "10", true, true, true, false, true},
        {Nvidia, false, nullptr, false, true, true, false, true},
        {Nvidia, false, "0", false, false, true, false, true},
        {Nvidia, false, "yes", false, false, true, false, true},
        {KosmicKrisp, false, nullptr, false, false, true, true, false},
        {KosmicKrisp, true, "1", false, true, true, true, false},
        {Radv, true, nullptr, false, false, false, false, false},
        {Radv, false, "0", false, false, false, false, false},
        {Radv, false, "1", false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<u32>(c.driver) << " barycentric " << c.barycentric << " fix "
                                        << (c.interp_int_fix ? c.interp_int_fix : "(unset)"));
        // Value-initialised anew for each row, so two rows differ in nothing but the driver, the
        // barycentric answer and the string.
        DeviceAnswers device{};
        device.driver_id = c.driver;
        device.fragment_shader_barycentric = c.barycentric;
        const Shader::Profile p = MakeProfile(device, 16, c.interp_int_fix);
        EXPECT_EQ(p.needs_manual_interpolation, c.manual_interpolation);
        EXPECT_EQ(p.needs_integer_interpolation_fix, c.integer_interpolation_fix);
        EXPECT_EQ(p.needs_lds_barriers, c.lds_barriers);
        EXPECT_EQ(p.needs_unorm_fixup, c.unorm_fixup);
        EXPECT_EQ(p.needs_clip_distance_emulation, c.clip_emulation);
        // The device's answer is passed on even where no workaround uses it: KosmicKrisp with
        // barycentrics reports the support and still has manual interpolation off.
        EXPECT_EQ(p.supports_fragment_shader_barycentric, c.barycentric);
        EXPECT_FALSE(p.has_broken_spirv_clamp);
        EXPECT_FALSE(p.lower_left_origin_mode);
    }
}

TEST(PipelineProfile, LimitsAlignmentAndFloatControls) {
    DeviceAnswers device{};
    device.max_viewport_width = 16384;
    device.max_viewport_height = 8192;
    device.max_shared_memory_size = 65536;
    device.subgroup_size = 32;
    device.shader_int8 = device.shader_int64 = device.buffer_int64_atomics = true;
    // NONE has to read as no independence, while 32_BIT_ONLY on the next line already counts as
    // support, though it is not the full independence of ALL.
    device.vk12_props.denormBehaviorIndependence = vk::ShaderFloatControlsIndependence::eNone;
    device.vk12_props.roundingModeIndependence = vk::ShaderFloatControlsIndependence::e32BitOnly;
    // The three float controls are set at three different widths. The checks of their unset
    // neighbours at the end, such as fp16 denorm preserve, would catch a width read from the wrong
    // field.
    device.vk12_props.shaderDenormPreserveFloat32 = VK_TRUE;
    device.vk12_props.shaderRoundingModeRTZFloat64 = VK_TRUE;
    device.vk12_props.shaderSignedZeroInfNanPreserveFloat16 = VK_TRUE;
    // Offsets are needed once the alignment exceeds 4 bytes: 4 and 1 give false, 16 gives true.
    for (const auto& [alignment, offsets] : {std::pair{4u, false}, std::pair{16u, true}, std::pair{1u, false}}) {
        device.min_storage_buffer_offset_alignment = alignment;
        EXPECT_EQ(MakeProfile(device, 16, nullptr).needs_buffer_offsets, offsets) << alignment;
    }
    // A page shift of 14 instead of the 16 used above shows that the value comes from the argument
    // and is not fixed.
    const Shader::Profile p = MakeProfile(device, 14, nullptr);
    EXPECT_EQ(p.max_viewport_width, 16384u);
    EXPECT_EQ(p.max_viewport_height, 8192u);
    EXPECT_EQ(p.max_shared_memory_size, 65536u);
    // SPIR-V's version word holds the major number from bit 16 and the minor from bit 8, so
    // 0x10600 is version 1.6.
    EXPECT_EQ(p.supported_spirv, 0x10600u);
    EXPECT_EQ(p.subgroup_size, 32u);
    EXPECT_EQ(p.sparse_page_shift, 14u);
    EXPECT_TRUE(p.support_int8);
    // shader_int16 was left at its initial false, between two widths that were set, so the three
    // cannot be mixed up unnoticed.
    EXPECT_FALSE(p.support_int16);
    EXPECT_TRUE(p.support_int64);
    EXPECT_TRUE(p.supports_buffer_int64_atomics);
    EXPECT_FALSE(p.supports_denorm_behavior_independence) << "NONE";
    EXPECT_TRUE(p.supports_rounding_mode_independence);
    EXPECT_TRUE(p.support_fp32_denorm_preserve);
    EXPECT_FALSE(p.support_fp16_denorm_preserve);
    EXPECT_TRUE(p.support_fp64_round_to_zero);
    EXPECT_TRUE(p.support_fp16_signed_zero_inf_nan_preserve);
    EXPECT_FALSE(p.support_fp32_signed_zero_inf_nan_preserve);
}

TEST(PipelineProfile, LavapipeAnswers) {
    const Vulkan::Instance instance{-1, false};
    const Shader::Profile p = Vulkan::BuildProfile(instance, 16);
    // Compute programs run with the subgroup size they are translated for: lavapipe cannot
    // require 64 lanes, so its own 8.
    EXPECT_FALSE(instance.CanRequireComputeSubgroup64());
    EXPECT_EQ(p.subgroup_size, instance.SubgroupSize());
    EXPECT_EQ(p.subgroup_size, instance.ComputeSubgroupSize());
    EXPECT_EQ(p.max_viewport_width, instance.GetMaxViewportWidth());
    EXPECT_EQ(p.max_shared_memory_size, instance.MaxComputeSharedMemorySize());
    EXPECT_EQ(p.support_int64, instance.IsShaderInt64Supported());
    EXPECT_EQ(p.needs_buffer_offsets, instance.StorageMinAlignment() > 4);
    EXPECT_FALSE(p.needs_clip_distance_emulation) << "not NVIDIA's driver";
    // Compares whole profiles, so the page shift must be 16 on both sides, and the null string
    // matches only while the environment variable is unset.
    EXPECT_TRUE(p == MakeProfile(DeviceAnswers::Of(instance), 16, nullptr)) << "KQ_INTERP_INT_FIX is unset here";
}

} // namespace vk_pipeline_profile_test
