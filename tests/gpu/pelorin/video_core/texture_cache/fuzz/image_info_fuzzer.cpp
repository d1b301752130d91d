// Random texture descriptors and colour/depth register blocks into the surface descriptions: each
// one is either refused or laid out with every level inside the surface, and laying it out again
// gives the same answer. The views of the same registers are never empty, and a target's view
// never reaches past its slices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace {

std::int32_t g_neo = 0;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void CheckLayout(const VideoCore::ImageInfo& info) {
    if (!info.IsDescribable()) {
        return;
    }
    Check(info.resources.levels <= info.mips_layout.size());
    for (u32 m = 0; m < info.resources.levels; ++m) {
        const VideoCore::MipInfo& level = info.mips_layout[m];
        Check(u64{level.offset} + level.size <= info.guest_size);
    }
    Check(info.stencil_size <= info.guest_size);
}

void CheckRelayout(VideoCore::ImageInfo info) {
    if (!info.IsDescribable()) {
        return;
    }
    const VideoCore::ImageInfo before = info;
    info.UpdateSize();
    CheckLayout(info);
    // A texture's layout comes from UpdateSize itself, so it must not move.
    Check(info.IsDescribable() == before.IsDescribable() && info.guest_size == before.guest_size &&
          info.mips_layout == before.mips_layout);
}

void CheckView(const VideoCore::ImageViewInfo& view, u32 slices) {
    Check(view.range.extent.levels >= 1 && view.range.extent.layers >= 1);
    Check(u32{view.range.base.layer} + view.range.extent.layers <= slices);
}

template <typename T>
T Take(const std::uint8_t* data, std::size_t size) {
    T value{};
    std::memcpy(&value, data, size < sizeof(T) ? size : sizeof(T));
    return value;
}

} // namespace

// The console model (base or Neo) comes from each input: the descriptions ask the kernel for it.
namespace Libraries::Kernel {
bool sceKernelIsNeoMode() {
    return g_neo != 0;
}
} // namespace Libraries::Kernel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const u8 kind = data[0] % 3;
    const u8 flags = data[1];
    g_neo = (data[0] >> 7) & 1;
    data += 2;
    size -= 2;
    switch (kind) {
    case 0: {
        Shader::ImageResource desc{};
        desc.is_depth = flags & 1;
        desc.is_array = flags & 2;
        desc.is_written = flags & 4;
        const auto sharp = Take<AmdGpu::Image>(data, size);
        const VideoCore::ImageInfo info{sharp, desc};
        CheckLayout(info);
        CheckRelayout(info);
        CheckView(VideoCore::ImageViewInfo{sharp, desc}, sharp.NumLayers());
        break;
    }
    case 1: {
        const auto hint = Take<AmdGpu::CbDbExtent>(data, size);
        const auto buffer = size > sizeof(hint) ? Take<AmdGpu::ColorBuffer>(data + sizeof(hint), size - sizeof(hint))
                                                : AmdGpu::ColorBuffer{};
        const VideoCore::ImageInfo info{buffer, hint};
        CheckLayout(info);
        CheckView(VideoCore::ImageViewInfo{buffer}, buffer.NumSlices());
        break;
    }
    default: {
        const auto hint = Take<AmdGpu::CbDbExtent>(data, size);
        const auto buffer = size > sizeof(hint) ? Take<AmdGpu::DepthBuffer>(data + sizeof(hint), size - sizeof(hint))
                                                : AmdGpu::DepthBuffer{};
        const u32 slices = (flags >> 1) + 1u;
        const VideoCore::ImageInfo info{buffer, slices, 0x10000, hint, (flags & 1) != 0};
        CheckLayout(info);
        const u64 used = sizeof(hint) + sizeof(buffer);
        const auto view = size > used ? Take<AmdGpu::DepthView>(data + used, size - used) : AmdGpu::DepthView{};
        CheckView(VideoCore::ImageViewInfo{buffer, view, AmdGpu::DepthControl{}}, view.slice_max + 1);
        break;
    }
    }
    return 0;
}
