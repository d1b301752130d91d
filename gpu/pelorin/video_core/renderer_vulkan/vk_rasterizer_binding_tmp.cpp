// TEMPORARY (h73 branch only): the least of resource binding until the binding branch lands.
#include "shim/common/assert.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::BindResources(const Pipeline* pipeline) {
    set_writes.clear();
    for (const Shader::Info* info : pipeline->GetStages()) {
        ASSERT_MSG(info == nullptr || (info->buffers.empty() && info->images.empty() && info->samplers.empty()),
                   "temporary binding: no resources");
    }
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ViewportBounds& vp = regs.viewports[0];
    const AmdGpu::ViewportControl control = regs.viewport_control;
    push_data = {};
    push_data.xoffset = control.xoffset_enable ? vp.xoffset : 0.0f;
    push_data.yoffset = control.yoffset_enable ? vp.yoffset : 0.0f;
    push_data.xscale = control.xscale_enable ? vp.xscale : 1.0f;
    push_data.yscale = control.yscale_enable ? vp.yscale : 1.0f;
    return true;
}

} // namespace Vulkan
