#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "shim/common/assert.h"

namespace Vulkan {

vk::ResultValue<vk::ShaderModule> TryCompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size_bytes(),
        .pCode = code.data(),
    };
    auto [result, module] = device.createShaderModule(info);
    if (result != vk::Result::eSuccess) {
        module = vk::ShaderModule{};
    }
    return {result, module};
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const auto [result, module] = TryCompileSPV(code, device);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}", vk::to_string(result));
    return module;
}

} // namespace Vulkan
