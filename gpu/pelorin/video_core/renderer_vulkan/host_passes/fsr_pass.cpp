/*
 * Scales a picture to a larger size with one or two compute dispatches, each writing an image
 * owned by the current ring slot. Create builds the fixed objects and marks the slots dirty;
 * Render then picks a slot, has CreateImages fill it if dirty, and records the passes with
 * constants computed on the CPU. EASU writes straight to the slot's output, or to its intermediary
 * when RCAS follows. Barriers between the steps move each image from storage writing to sampling.
 * Create has to run before Render, and a size change passes through ResizeAndInvalidate, which
 * leaves the rebuilding to each slot's next turn.
 */
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "fsr_easu_comp.h"
#include "fsr_rcas_comp.h"

namespace Vulkan::HostPasses {
namespace {

// Must match the area one work group of the shaders writes, since the dispatch counts in Render
// are derived from it.
constexpr u32 kTileSize = 16; // pixels a work group covers per side
constexpr vk::Format kImageFormat = vk::Format::eR16G16B16A16Sfloat;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// The earlier users of a slot's image: the sharpening pass (compute) and the post-processing pass
// (fragment) sampled it, possibly in an earlier submission.
constexpr vk::PipelineStageFlags2 kEarlierReaders =
    vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eFragmentShader;

// The result goes out through a parameter so that Create can check each pipeline under its own
// message. The entry point of the module has to be called "main".
vk::UniquePipeline CreateComputePipeline(vk::Device device, vk::PipelineLayout layout, vk::ShaderModule module,
                                         vk::Result& result) {
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    auto [create_result, pipeline] = device.createComputePipelineUnique(nullptr, pipeline_ci);
    result = create_result;
    // A structured binding is not moved implicitly on return, and a unique handle cannot be
    // copied, so the move has to be spelled out.
    return std::move(pipeline);
}

} // namespace

FSRConstants FsrPass::EasuConstants(vk::Extent2D input, vk::Extent2D output, bool hdr, bool use_rcas) {
    const float iw = static_cast<float>(input.width);
    const float ih = static_cast<float>(input.height);
    const float ow = static_cast<float>(output.width);
    const float oh = static_cast<float>(output.height);
    FSRConstants c{};
    // The first two words are the source step per output pixel, the last two the source position
    // of output pixel 0, measured from texel centres. For 1920x1080 to 3840x2160 the step is 0.5
    // and the start 0.5 * 0.5 - 0.5 = -0.25: the centre of the first output pixel lies a quarter
    // texel before the first source centre.
    c.Const0 = {Bits(iw / ow), Bits(ih / oh), Bits(0.5f * iw / ow - 0.5f), Bits(0.5f * ih / oh - 0.5f)};
    // From here to Const3 the values are offsets in normalized source coordinates, multiples of
    // one texel (1/iw, 1/ih), so they depend on the input size alone. An input side of zero would
    // divide by zero.
    c.Const1 = {Bits(1.0f / iw), Bits(1.0f / ih), Bits(1.0f / iw), Bits(-1.0f / ih)};
    c.Const2 = {Bits(-1.0f / iw), Bits(2.0f / ih), Bits(1.0f / iw), Bits(2.0f / ih)};
    c.Const3 = {Bits(0.0f), Bits(4.0f / ih), Bits(0.0f), Bits(0.0f)};
    // The flag goes to whichever pass writes the final output. With RCAS on, EASU leaves it at 0
    // and RcasConstants sets it instead, so an HDR picture is squared once.
    c.Sample = {hdr && !use_rcas ? 1u : 0u, 0, 0, 0};
    return c;
}

// Works on the bit fields alone, in four cases: infinity or NaN, too large, subnormal or zero, and
// normal. The sign is kept in all of them, so -0.0f gives 0x8000.
u16 FsrPass::HalfTowardZero(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000u;
    const u32 exponent = (bits >> 23) & 0xFFu;
    const u32 mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        // Infinity stays infinity here, unlike a finite value that is too large. For NaN a
        // mantissa bit is set explicitly, because the payload's low bits would be cut off and an
        // empty mantissa would read as infinity.
        return static_cast<u16>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    // Changes the exponent bias from 127 to 15. 1.0f has exponent 127 and gets 15; 65536.0f has
    // 143 and gets 31, which a finite half cannot hold, so it becomes 0x7BFF (65504).
    const int half_exponent = static_cast<int>(exponent) - 127 + 15;
    if (half_exponent >= 0x1F) {
        return static_cast<u16>(sign | 0x7BFFu); // toward zero: the largest finite half
    }
    if (half_exponent <= 0) {
        // Subnormal half (or zero): the implicit bit joins the mantissa, shifted out as needed.
        const int shift = 14 - half_exponent;
        // The mantissa with its implicit bit has 24 bits, so nothing is left beyond this shift.
        // The early return also keeps the shift count below 32, where shifting would be undefined:
        // 0.0f arrives with a shift of 126.
        if (shift > 24) {
            return static_cast<u16>(sign);
        }
        // For 2^-24 the exponent field is 103, half_exponent is -9 and the shift 23, which leaves
        // 1, the smallest subnormal half.
        return static_cast<u16>(sign | ((mantissa | 0x800000u) >> shift));
    }
    // Dropping the low 13 of 23 mantissa bits is the truncation. 1.0f gives 15 << 10 = 0x3C00.
    return static_cast<u16>(sign | (static_cast<u32>(half_exponent) << 10) | (mantissa >> 13));
}

// An attenuation of 1 gives 0.5, whose half is 0x3800, so the second word is 0x38003800. An
// attenuation of 0 gives 1.0 and 0x3C003C00. Const1 to Const3 stay zero.
FSRConstants FsrPass::RcasConstants(float attenuation, bool hdr) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfTowardZero(sharpness);
    FSRConstants c{};
    c.Const0 = {Bits(sharpness), half | (half << 16), 0, 0};
    c.Sample = {hdr ? 1u : 0u, 0, 0, 0};
    return c;
}

FsrPass::~FsrPass() = default;

// The order follows the dependencies: sampler, set layout that embeds it, pipeline layout, then
// pipelines. `num_images` must be at least 1, because Render takes the slot index modulo it.
void FsrPass::Create(vk::Device device_, VmaAllocator allocator, u32 num_images_) {
    device = device_;
    num_images = num_images_;

    const vk::SamplerCreateInfo sampler_ci{
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = 0.0f,
        .anisotropyEnable = false,
        .maxAnisotropy = 1.0f,
        .compareEnable = false,
        .minLod = -1000.0f,
        .maxLod = 1000.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = false,
    };
    sampler = Check<"create upscaling sampler">(device.createSamplerUnique(sampler_ci));

    // The layout description takes a pointer to a plain handle, so the handle is copied out of its
    // unique wrapper. The sampler itself has to stay alive as long as the layout is in use.
    const vk::Sampler immutable = *sampler;
    const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
        {.binding = 0, .descriptorType = vk::DescriptorType::eSampledImage, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 1, .descriptorType = vk::DescriptorType::eStorageImage, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 2, .descriptorType = vk::DescriptorType::eSampler, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute, .pImmutableSamplers = &immutable},
    }};
    // One layout serves both pipelines, so both shaders must declare the same three bindings. The
    // push-descriptor flag lets Render write them into the command buffer without a descriptor
    // pool.
    descriptor_set_layout = Check<"create fsr descriptor set layout">(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));

    const vk::ShaderModule easu_module = CompileSPV(FSR_EASU_COMP, device);
    ASSERT(easu_module);
    SetObjectName(device, easu_module, "fsr.comp [EASU]");
    const vk::ShaderModule rcas_module = CompileSPV(FSR_RCAS_COMP, device);
    ASSERT(rcas_module);
    SetObjectName(device, rcas_module, "fsr.comp [RCAS]");

    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = sizeof(FSRConstants),
    };
    const vk::DescriptorSetLayout set_layout = *descriptor_set_layout;
    pipeline_layout = Check<"fsp pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));
    SetObjectName(device, *pipeline_layout, "fsr pipeline layout");

    vk::Result result;
    easu_pipeline = CreateComputePipeline(device, *pipeline_layout, easu_module, result);
    Check<"fsp easu compute pipelines">(result);
    SetObjectName(device, *easu_pipeline, "fsr easu pipeline");
    rcas_pipeline = CreateComputePipeline(device, *pipeline_layout, rcas_module, result);
    Check<"fsp rcas compute pipelines">(result);
    SetObjectName(device, *rcas_pipeline, "fsr rcas pipeline");
    // A pipeline keeps no reference to its shader modules once it is created, so they can go now.
    device.destroyShaderModule(easu_module);
    device.destroyShaderModule(rcas_module);

    available_imgs.resize(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        Img& img = available_imgs[i];
        img.id = static_cast<u8>(i);
        // Gives the slot no images yet, since the output size is still unknown. The first Render
        // that reaches it sees the flag and calls CreateImages.
        img.dirty = true;
        img.intermediary_image = VideoCore::UniqueImage{device, allocator};
        img.output_image = VideoCore::UniqueImage{device, allocator};
    }
}

vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                              vk::Extent2D output_size, Settings settings, bool hdr) {
    const bool larger = output_size.width >= input_size.width && output_size.height >= input_size.height;
    // Returning here uses up no ring slot and leaves cur_size alone. A picture of 1920x1080 for a
    // 2560x1000 frame is returned as it is, because one side would shrink.
    if (!settings.enable || !larger || (output_size == input_size && !settings.use_rcas)) {
        return input;
    }
    // cur_size starts at zero, so the first pass that runs comes through here. A change of input
    // size alone does not, as the slot images depend on the output size only.
    if (output_size != cur_size) {
        std::printf("Window scaling: FSR 1 %ux%u -> %ux%u (RCAS %s)\n", input_size.width, input_size.height,
                    output_size.width, output_size.height, settings.use_rcas ? "on" : "off");
        std::fflush(stdout);
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    Img& img = available_imgs[cur_image];
    // Advancing for each recorded pass keeps earlier results intact: with three slots, the view
    // returned by this call is not written again until the third call after it.
    cur_image = (cur_image + 1) % num_images;
    if (img.dirty) {
        CreateImages(img);
    }

    // Read once and kept, so that the label's begin and end stay paired even if the setting
    // changes in between.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = "Host/FSR"});
    }

    const vk::Image easu_target = settings.use_rcas ? img.intermediary_image.image : img.output_image.image;
    const vk::ImageView easu_view = settings.use_rcas ? *img.intermediary_image_view : *img.output_image_view;
    // The old contents are discarded through the undefined layout, which also covers a freshly
    // created image. That is fine because the dispatch covers the whole image; the wait for
    // earlier readers is still needed so that they are not overwritten mid-read.
    RecordColorBarrier(cmdbuf, easu_target, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, kEarlierReaders,
                       vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eComputeShader,
                       vk::AccessFlagBits2::eShaderWrite);

    // Rounds up so that a partial tile at the edge gets a group: 1080 rows need (1080 + 15) / 16 =
    // 68 groups, where plain division would give 67 and miss the last 8 rows.
    const u32 groups_x = (output_size.width + kTileSize - 1) / kTileSize;
    const u32 groups_y = (output_size.height + kTileSize - 1) / kTileSize;
    // Pushes all three descriptors each time because source and target differ between the passes.
    // The source must already be readable by shaders and the target in GENERAL, which the barriers
    // around the calls arrange for the slot's images.
    const auto run = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                         const FSRConstants& constants) {
        const vk::DescriptorImageInfo source_info{.imageView = source,
                                                  .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{.imageView = target, .imageLayout = vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo sampler_info{.sampler = *sampler};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &source_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &target_info},
            {.dstBinding = 2, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampler,
             .pImageInfo = &sampler_info},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };

    run(*easu_pipeline, input, easu_view, EasuConstants(input_size, output_size, hdr, settings.use_rcas));
    if (settings.use_rcas) {
        // Two things have to happen before RCAS: EASU's writes must become visible to sampling,
        // and the output image, untouched so far in this call, needs its own wait for earlier
        // readers. Both go into one barrier command.
        const std::array<vk::ImageMemoryBarrier2, 2> between{
            ColorBarrier(img.intermediary_image.image, vk::ImageLayout::eGeneral,
                         vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead),
            ColorBarrier(img.output_image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                         kEarlierReaders, vk::AccessFlagBits2::eShaderRead,
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite),
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = static_cast<u32>(between.size()),
                                 .pImageMemoryBarriers = between.data()});
        run(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
            RcasConstants(settings.rcas_attenuation, hdr));
    }

    // Covers whichever pass wrote the output last. The reader is not known here, so the
    // destination is every stage.
    RecordColorBarrier(cmdbuf, img.output_image.image, vk::ImageLayout::eGeneral,
                       vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eComputeShader,
                       vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                       vk::AccessFlagBits2::eShaderRead);

    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    return *img.output_image_view;
}

// Touches no GPU object. Each slot keeps its old images until its own turn in Render, so slots
// still being read are not destroyed all at once.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    // Views go before the images they refer to. On a slot's first use all four are empty.
    img.intermediary_image_view.reset();
    img.output_image_view.reset();
    img.intermediary_image.Destroy();
    img.output_image.Destroy();

    vk::ImageCreateInfo image_ci{
        .imageType = vk::ImageType::e2D,
        .format = kImageFormat,
        .extent = {cur_size.width, cur_size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    img.intermediary_image.Create(image_ci);
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", img.id);
    // The output can also be copied from and drawn into by later passes, while the intermediary is
    // just written by EASU and sampled by RCAS.
    image_ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(image_ci);
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", img.id);

    vk::ImageViewCreateInfo view_ci{
        .image = img.intermediary_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = kImageFormat,
        .subresourceRange = kColorSubresource,
    };
    img.intermediary_image_view =
        Check<"create fsr intermediary image view">(device.createImageViewUnique(view_ci));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);
    view_ci.image = img.output_image.image;
    img.output_image_view = Check<"create fsr output image view">(device.createImageViewUnique(view_ci));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
}

} // namespace Vulkan::HostPasses
