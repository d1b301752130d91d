// TEMPORARY (h73 branch only): the least of resource binding until the binding branch lands.
#include "shim/common/assert.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// Fills set_writes with one storage-buffer descriptor for each buffer of the pipeline's stages,
// then rebuilds push_data from viewport 0. Binding numbers run on from one stage to the next, in
// stage order, skipping absent stages. The result is left in the members, where the draw and
// dispatch methods take it for the pipeline's own BindResources; the draw methods scale the
// viewport values first. Textures and guest-memory buffers stop at an assert, and the return value
// is true in each case.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    set_writes.clear();
    // The writes in set_writes point into this array, so it has to outlive the call; the next call
    // overwrites it. The buffers of the stages together must fit its 56 entries.
    static std::array<vk::DescriptorBufferInfo, 56> infos;
    u32 binding = 0;
    for (const Shader::Info* info : pipeline->GetStages()) {
        if (info == nullptr) {
            continue;
        }
        ASSERT_MSG(info->images.empty() && info->samplers.empty(), "temporary binding: no textures");
        for (const Shader::BufferResource& buffer : info->buffers) {
            VideoCore::Buffer* host = nullptr;
            switch (buffer.buffer_type) {
            case Shader::BufferType::FaultBuffer:
                host = &buffer_cache.GetFaultBuffer();
                break;
            case Shader::BufferType::BdaPagetable:
                host = &buffer_cache.GetBdaPageTableBuffer();
                break;
            case Shader::BufferType::GdsBuffer:
                host = &buffer_cache.GetGdsBuffer();
                break;
            case Shader::BufferType::ClipPlanes:
                break;
            default:
                ASSERT_MSG(false, "temporary binding: buffer type {}", static_cast<u32>(buffer.buffer_type));
            }
            // Clip planes leave host null. Vulkan wants offset 0 and VK_WHOLE_SIZE with a null
            // buffer handle.
            infos[binding] = host != nullptr ? vk::DescriptorBufferInfo{host->Handle(), 0, host->SizeBytes()}
                                             : vk::DescriptorBufferInfo{{}, 0, VK_WHOLE_SIZE};
            set_writes.push_back(vk::WriteDescriptorSet{.dstBinding = binding,
                                                        .descriptorCount = 1,
                                                        .descriptorType = vk::DescriptorType::eStorageBuffer,
                                                        .pBufferInfo = &infos[binding]});
            ++binding;
        }
    }
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ViewportBounds& vp = regs.viewports[0];
    const AmdGpu::ViewportControl control = regs.viewport_control;
    push_data = {};
    // A disabled offset becomes 0 and a disabled scale 1, so the viewport transform falls back to
    // identity for that axis.
    push_data.xoffset = control.xoffset_enable ? vp.xoffset : 0.0f;
    push_data.yoffset = control.yoffset_enable ? vp.yoffset : 0.0f;
    push_data.xscale = control.xscale_enable ? vp.xscale : 1.0f;
    push_data.yscale = control.yscale_enable ? vp.yscale : 1.0f;
    return true;
}

} // namespace Vulkan
