// The optional device features and limits that images, views and samplers depend on, gathered in
// one place so that each is asked the same way (and a test can narrow them).
#pragma once

namespace Vulkan {
class Instance;
}

namespace VideoCore {

struct DeviceCaps {
    bool view_2d_of_3d;       // 2D views of 3D images, also for sampling
    bool block_texel_view;    // uncompressed views of block-coded images
    bool feedback_loop;       // attachment feedback-loop layouts
    bool ms_storage;          // multisample storage images
    bool view_min_lod;        // image-view minimum LOD
    bool custom_border_color; // samplers with a custom border colour
    bool anisotropy;          // anisotropic filtering
    bool maintenance_8;       // copies between depth and colour images of one aspect
    float max_anisotropy;
    float max_lod_bias;
};

/// What the instance's device offers, narrowed by the filter when one is set. Any thread.
DeviceCaps GetDeviceCaps(const Vulkan::Instance& instance);

/// Narrows what GetDeviceCaps reports (null: nothing). A filter may only take capabilities away or
/// lower limits; set it while no image, view or sampler is being made.
using DeviceCapsFilter = void (*)(DeviceCaps& caps);
void SetDeviceCapsFilter(DeviceCapsFilter filter);

} // namespace VideoCore
