// With KQ_CUBE_SEAMLESS=0 (this binary's environment) a cube sample gets one plain sampler even
// when two would fit.
#include <gtest/gtest.h>

#include <cstring>

#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR::Test {
namespace cube_seamless_off_test {

TEST(CubeSeamlessOff, CubeSamplesGetOneSampler) {
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    AmdGpu::Image t{};
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    t.dst_sel_x = 4;
    t.type = AmdGpu::ImageType::Cube;
    std::memcpy(user_data.data(), &t, sizeof(t));
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 1}};
    info.flattened_ud_buf.assign(user_data.begin(), user_data.end());
    Pools pools;
    Program program;
    program.info = &info;
    program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
    IREmitter ir{*program.blocks[0]};
    const auto sharp = [&](u32 first) {
        return ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(first)),
                                     ir.GetUserData(static_cast<ScalarReg>(first + 1)),
                                     ir.GetUserData(static_cast<ScalarReg>(first + 2)),
                                     ir.GetUserData(static_cast<ScalarReg>(first + 3)));
    };
    const Value zero = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    const Value texel =
        ir.ImageSampleRaw(ir.ImageHandle(sharp(0), sharp(4)), sharp(8), zero, zero, zero, ir.Imm32(0.0f), {});
    ir.SetVectorReg(VectorReg::V0, F32{ir.CompositeExtract(texel, 0)});
    program.post_order_blocks = PostOrder(program.blocks[0]);
    const Profile profile{};
    const auto records = Optimization::ResourceDiscoverPass(program, profile);
    Optimization::ResourcePatchingPass(program, info, records, profile);
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].cube, CubeSampling::None);
}

} // namespace cube_seamless_off_test
} // namespace Shader::IR::Test
