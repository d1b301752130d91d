/*
 * Tracks the game's camera from frame to frame and turns its movement into per-pixel motion.
 * OnConstants and OnHvConstants take the first camera found in a frame and shift the old one to
 * `previous`; OnDisplayPass closes the frame. From the two cameras come the reprojection matrices,
 * the constants for the motion compute pass and those for an optional debug overlay. The overlay
 * also keeps two history buffers that swap roles on each call. Each pipeline exists only if the
 * environment asked for it at construction, and recording asserts that it does.
 */
#include "video_core/renderer_vulkan/vk_camera_motion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shim/common/assert.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"

#include "camera_motion_comp.h"
#include "camera_motion_debug_comp.h"

namespace Vulkan {

namespace CameraMath {

// Composes affine transforms for column vectors: the result applies `b` first, then `a`. The
// missing fourth row is taken as 0 0 0 1.
Matrix3x4 Multiply(const Matrix3x4& a, const Matrix3x4& b) {
    Matrix3x4 result{};
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            // The implied 1 at the bottom of b's last column brings in a's translation unscaled.
            float sum = c == 3 ? a[4 * r + 3] : 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                sum += a[4 * r + k] * b[4 * k + c];
            }
            result[4 * r + c] = sum;
        }
    }
    return result;
}

// Plain row-major product. With the row-vector matrices used below, `a` is applied first, the
// reverse of Multiply's reading order.
Matrix4 Multiply4(const Matrix4& a, const Matrix4& b) {
    Matrix4 result{};
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (u32 k = 0; k < 4; ++k) {
                sum += a[4 * r + k] * b[4 * k + c];
            }
            result[4 * r + c] = sum;
        }
    }
    return result;
}

} // namespace CameraMath

namespace {

using CameraMath::Matrix3x4;
using CameraMath::Matrix4;

// Only the first character counts, so "1" and "10" both switch the option on; an unset or empty
// variable leaves it off.
bool StartsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

/// The projection as a row-vector 4x4 matrix, and its inverse.
Matrix4 Projection(const std::array<float, 4>& p) {
    // (x, y, z, 1) becomes (P0 x, P1 y, A z + B, z). Since w is z, the divide gives depth = A + B
    // / z.
    return {p[0], 0, 0, 0, 0, p[1], 0, 0, 0, 0, p[2], 1, 0, 0, p[3], 0};
}
Matrix4 InverseProjection(const std::array<float, 4>& p) {
    // Takes z back from clip w, and w from (clip z - A * clip w) / B, which is 1 for a projected
    // point. P0, P1 and B must not be zero; ClipTransforms checks this before calling.
    return {1 / p[0], 0, 0, 0, 0, 1 / p[1], 0, 0, 0, 0, 0, 1 / p[3], 0, 0, 1, -p[2] / p[3]};
}
/// A column-vector 3x4 affine transform as a row-vector 4x4 one.
Matrix4 RowVectorForm(const Matrix3x4& y) {
    Matrix4 t{};
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 3; ++c) {
            // Transposes the matrix: the translation in y[3], y[7] and y[11] ends up in the last
            // row, and the fourth column stays 0 0 0 1.
            t[4 * r + c] = y[4 * c + r];
        }
    }
    t[15] = 1.0f;
    return t;
}

/// The camera log: opened once, at the first accepted camera, when `KQ_CAMERA_LOG` names a path.
std::FILE* CameraLog() {
    // The static initialiser runs once, so a failed open is not retried and logging stays off for
    // the whole process.
    static std::FILE* const file = []() -> std::FILE* {
        const char* path = std::getenv("KQ_CAMERA_LOG");
        if (path == nullptr || path[0] == '\0') {
            return nullptr;
        }
        // Never through a planted link, and never readable by others than the usual.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            return nullptr;
        }
        std::FILE* opened = ::fdopen(fd, "w");
        // fdopen takes over the descriptor only on success; after a failure it must be closed
        // here.
        if (opened == nullptr) {
            ::close(fd);
        }
        return opened;
    }();
    return file;
}

} // namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_, VideoCore::TextureCache& texture_cache_,
                           Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_} {
    debug_overlay = StartsWithOne("KQ_DEBUG_MOTION");
    const char* upscaler = std::getenv("KQ_UPSCALER");
    // On unless KQ_UPSCALER is exactly "none"; an unset variable counts as on.
    for_upscaler = !(upscaler != nullptr && std::strcmp(upscaler, "none") == 0);
    if (for_upscaler) {
        CreateMotion();
    }
    if (debug_overlay) {
        CreateOverlay();
    }
}

// Builds the motion pass with push descriptors, so no descriptor pool or set has to be managed or
// kept alive per frame.
void CameraMotion::CreateMotion() {
    const vk::Device device = instance.GetDevice();
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    // Binding order: depth, motion output, object motion. RecordMotion repeats this list and the
    // two must stay the same.
    const std::array<vk::DescriptorType, 3> types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                                                  vk::DescriptorType::eSampledImage};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = types[i],
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    motion_desc_layout = Check<"camera motion descriptor set layout">(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Constants)};
    const vk::DescriptorSetLayout set = *motion_desc_layout;
    motion_pipeline_layout = Check<"camera motion pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    }));
    const vk::ShaderModule module = CompileSPV(CAMERA_MOTION_COMP, device);
    ASSERT(module);
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = *motion_pipeline_layout,
    };
    auto [result, created] = device.createComputePipelineUnique(nullptr, pipeline_ci);
    // The pipeline no longer needs the module once created. Destroying it before the result check
    // releases it on the failure path too.
    device.destroyShaderModule(module);
    Check<"camera motion pipeline">(result);
    motion_pipeline = std::move(created);
    SetObjectName(device, *motion_pipeline, "Camera motion");
}

// Same construction as CreateMotion, with the depth, the frame and two storage buffers for the
// previous and the next history.
void CameraMotion::CreateOverlay() {
    const vk::Device device = instance.GetDevice();
    std::array<vk::DescriptorSetLayoutBinding, 4> bindings{};
    // RecordOverlayWork writes these four bindings with the same numbers and types; change both
    // together.
    const std::array<vk::DescriptorType, 4> types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                                                  vk::DescriptorType::eStorageBuffer,
                                                  vk::DescriptorType::eStorageBuffer};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = types[i],
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    desc_layout = Check<"camera motion overlay descriptor set layout">(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Constants)};
    const vk::DescriptorSetLayout set = *desc_layout;
    pipeline_layout = Check<"camera motion overlay pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    }));
    const vk::ShaderModule module = CompileSPV(CAMERA_MOTION_DEBUG_COMP, device);
    ASSERT(module);
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = *pipeline_layout,
    };
    auto [result, created] = device.createComputePipelineUnique(nullptr, pipeline_ci);
    device.destroyShaderModule(module);
    Check<"camera motion overlay pipeline">(result);
    overlay_pipeline = std::move(created);
    SetObjectName(device, *overlay_pipeline, "Camera motion overlay");
    // Two buffers, because an overlay call reads one while it writes the other. They have a fixed
    // size, which is why OverlayCheck limits the pixel count.
    for (auto& frame : frames) {
        frame = std::make_unique<VideoCore::Buffer>(instance, 0, OverlayHistoryBytes, VideoCore::MemoryType::DeviceLocal);
    }
    std::printf("GPU: camera motion debug overlay on\n");
    std::fflush(stdout);
}

// Defaulted here because `frames` owns VideoCore::Buffer objects, and deleting them needs the
// complete type included above.
CameraMotion::~CameraMotion() = default;

// Accepts only the first camera block of a frame. A later one would otherwise push this frame's
// own camera into `previous` and erase the motion between frames.
void CameraMotion::OnConstants(const float* d) {
    if (!CameraBlocks::IsNocthra(d) || frame_has_camera) {
        return;
    }
    const CameraBlocks::View view = CameraBlocks::Nocthra(d);
    // Must come before any field of `current` is overwritten; `previous` then holds the last
    // accepted camera.
    previous = current;
    current.view = view.view;
    current.inv_view = view.inv_view;
    if (std::FILE* log = CameraLog()) {
        const double seconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count() /
            1e9;
        // Entries 3, 7 and 11 are the translation column of the inverse view, which is the camera
        // position in world space.
        std::fprintf(log, "%.6f %.4f %.4f %.4f\n", seconds, current.inv_view[3], current.inv_view[7],
                     current.inv_view[11]);
        std::fflush(log);
    }
    current.proj = view.proj;
    // A zero scale could not be inverted. B is not tested here, so ClipTransforms tests it again
    // for itself.
    current.valid = current.proj[0] != 0.0f && current.proj[1] != 0.0f;
    const std::array<u32, 2> size{static_cast<u32>(d[4]), static_cast<u32>(d[5])};
    // Prints only when the size changes, not for each frame.
    if (size != render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        std::fflush(stdout);
        render_size = size;
    }
    frame_has_camera = true;
}

// Returns whether the block counts as a camera. Once the frame has one, a matching pair still
// returns true but changes nothing, and its projection is not examined.
bool CameraMotion::OnHvConstants(const float* d) {
    if (!CameraBlocks::IsHalvarisPair(d)) {
        return false;
    }
    if (frame_has_camera) {
        return true;
    }
    const std::optional<CameraBlocks::View> view = CameraBlocks::Halvaris(d);
    // The pair looked right but its projection was implausible. State is untouched, so a later
    // block in the same frame can still supply the camera.
    if (!view) {
        return false;
    }
    previous = current;
    current.view = view->view;
    current.inv_view = view->inv_view;
    current.proj = view->proj;
    // No zero test is needed: Halvaris only returns scales above 0.05 and a negative B.
    current.valid = true;
    // Static, so the projection is printed once per process and not once per object.
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::printf("Camera motion (Halvaris): projection %g %g, depth = %g + %g / z\n", view->proj[0], view->proj[1],
                    view->proj[2], view->proj[3]);
        std::fflush(stdout);
    }
    frame_has_camera = true;
    return true;
}

// Marks the end of a frame. The overlay has to come first, because it needs this frame's depth
// image and both cameras before the state below is reset.
void CameraMotion::OnDisplayPass(Common::SlotId color) {
    if (debug_overlay && color && depth_id && current.valid && previous.valid) {
        Overlay(color);
    }
    // No camera arrived since the last display pass, so `current` is stale and must not pair with
    // a later camera as if the two frames were adjacent.
    if (!frame_has_camera) {
        InvalidateHistory();
    }
    // Opens the next frame: the next matching block will be accepted again.
    frame_has_camera = false;
    // Without `keep_depth` the depth image is forgotten, so a frame that sets none cannot show the
    // depth of an earlier one.
    if (!keep_depth) {
        depth_id = {};
    }
}

// In radians, from P1 = 1 / tan(fov / 2): P1 = 1 gives 90 degrees and P1 = 1.732 about 60. Needs a
// camera with a non-zero P1.
float CameraMotion::VerticalFov() const {
    return 2.0f * std::atan(1.0f / current.proj[1]);
}

// The distance where depth = A + B / z reaches 0, so z = -B / A. With A = 1 and B = -0.1 the near
// plane is at 0.1.
float CameraMotion::Near() const {
    return -current.proj[3] / current.proj[2];
}

float CameraMotion::FarPlane(float fallback) const {
    const float a = current.proj[2];
    const float b = current.proj[3];
    const float far = a < 1.0f ? b / (1.0f - a) : 0.0f;
    const float near = -b / a;
    return near < far && far < 10000000.0f ? far : fallback;
}

// Gives row-vector matrices. When it returns false the three outputs are left as they were, so the
// caller must check the result before using them.
bool CameraMotion::ClipTransforms(Matrix4& view_to_clip, Matrix4& clip_to_prev_clip,
                                  Matrix4& prev_clip_to_clip) const {
    if (!current.valid || !previous.valid) {
        return false;
    }
    // InverseProjection divides by these three entries, and both cameras are inverted, one for
    // each direction.
    for (const Camera* camera : {&current, &previous}) {
        if (camera->proj[0] == 0.0f || camera->proj[1] == 0.0f || camera->proj[3] == 0.0f) {
            return false;
        }
    }
    using CameraMath::Multiply;
    using CameraMath::Multiply4;
    view_to_clip = Projection(current.proj);
    // Reads left to right for row vectors: current clip to current view, then through the world to
    // the previous view, then to previous clip. The next matrix swaps the two cameras and is
    // therefore its inverse.
    clip_to_prev_clip =
        Multiply4(Multiply4(InverseProjection(current.proj), RowVectorForm(Multiply(previous.view, current.inv_view))),
                  Projection(previous.proj));
    prev_clip_to_clip =
        Multiply4(Multiply4(InverseProjection(previous.proj), RowVectorForm(Multiply(current.view, previous.inv_view))),
                  Projection(current.proj));
    return true;
}

std::array<std::array<float, 4>, 3> CameraMotion::TaaDepthParameters() const {
    // Maps a point from current view space to previous view space. Its third row gives the
    // previous depth as x[8] * x + x[9] * y + x[10] * z + x[11], so only that row is returned.
    const Matrix3x4 x = CameraMath::Multiply(previous.view, current.inv_view);
    return {current.proj, previous.proj, std::array<float, 4>{x[8], x[9], x[10], x[11]}};
}

// Shared by both passes, which use `mode` differently: the motion pass sends 1 when object motion
// is valid and 0 otherwise, the overlay sends the number chosen by OverlayMode.
CameraMotion::Constants CameraMotion::MotionConstants(u32 width, u32 height, u32 mode) const {
    return {.reproject = CameraMath::Multiply(previous.view, current.inv_view),
            .proj = current.proj,
            .prev_proj = previous.proj,
            .size = {static_cast<float>(width), static_cast<float>(height)},
            .jitter = jitter,
            .previous_jitter = previous_jitter,
            .mode = mode};
}

// Records into the caller's command buffer without any barrier of its own for depth and motion;
// the caller must already have both in the general layout.
void CameraMotion::RecordMotion(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::ImageView motion, u32 width,
                                u32 height) {
    ASSERT_MSG(motion_pipeline, "camera motion pass without its pipeline");
    // The third binding needs a valid view even without object motion, so the depth view stands in
    // and mode 0 goes with it.
    vk::ImageView object = depth;
    u32 mode = 0;
    if (object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        object = object_motion->PrepareRead(cmdbuf, width, height, valid);
        // Object motion can be enabled and still have nothing valid for this frame. The view is
        // bound in either case; only the mode tells the shader.
        mode = valid ? 1 : 0;
    }
    const Constants constants = MotionConstants(width, height, mode);
    const std::array<vk::DescriptorImageInfo, 3> images{{
        {.imageView = depth, .imageLayout = vk::ImageLayout::eGeneral},
        {.imageView = motion, .imageLayout = vk::ImageLayout::eGeneral},
        {.imageView = object, .imageLayout = vk::ImageLayout::eGeneral},
    }};
    std::array<vk::WriteDescriptorSet, 3> writes{};
    const std::array<vk::DescriptorType, 3> types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                                                  vk::DescriptorType::eSampledImage};
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i, .descriptorCount = 1, .descriptorType = types[i], .pImageInfo = &images[i]};
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *motion_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *motion_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*motion_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
    // Rounds up so that a partial group covers the edge: 1920x1080 takes 240x135 groups, and a
    // height of 1081 would take 136.
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

// ---- The debug overlay ----

u32 CameraMotion::OverlayMode(u64 mask) {
    constexpr std::array<u32, 4> ModeBits{AmdGpu::OptMotionOverlayRawDepth, AmdGpu::OptMotionOverlayLinearDepth,
                                          AmdGpu::OptMotionOverlayReprojected, AmdGpu::OptMotionOverlayError};
    for (u32 i = 0; i < ModeBits.size(); ++i) {
        if ((mask & AmdGpu::ToggleBit(ModeBits[i])) != 0) {
            return i + 1;
        }
    }
    return 0;
}

// A size mismatch between depth and frame is reported as Format, since it is tested with the
// formats, before the pixel limit.
CameraMotion::OverlaySkip CameraMotion::OverlayCheck(const OverlayImages& i) {
    const bool depth_ok = (i.depth == vk::Format::eD32Sfloat || i.depth == vk::Format::eD32SfloatS8Uint) &&
                          i.depth_sampled;
    if (!depth_ok || i.color != vk::Format::eR8G8B8A8Unorm || !i.color_storage || i.depth_width != i.width ||
        i.depth_height != i.height) {
        return OverlaySkip::Format;
    }
    // The history buffers hold one value per pixel of at most 3840x2160.
    if (u64{i.width} * i.height > OverlayMaxPixels) {
        return OverlaySkip::Size;
    }
    return OverlaySkip::None;
}

// The path used during a display pass: checks the images, creates temporary views, moves both
// images to the general layout and hands the dispatch to the scheduler.
void CameraMotion::Overlay(Common::SlotId color) {
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    VideoCore::Image& target = texture_cache.GetImage(color);
    texture_cache.TouchImage(depth);
    texture_cache.TouchImage(target);
    const u32 width = target.info.size.width;
    const u32 height = target.info.size.height;
    const vk::Format depth_format = depth.info.pixel_format;
    const OverlaySkip skip = OverlayCheck({
        .depth = depth_format,
        .depth_sampled = static_cast<bool>(depth.usage_flags & vk::ImageUsageFlagBits::eSampled),
        .depth_width = depth.info.size.width,
        .depth_height = depth.info.size.height,
        .color = target.info.pixel_format,
        .color_storage = static_cast<bool>(target.usage_flags & vk::ImageUsageFlagBits::eStorage),
        .width = width,
        .height = height,
    });
    if (skip != OverlaySkip::None) {
        // One flag per reason, so each kind of skip is printed once per process and not on every
        // frame.
        static bool format_reported = false;
        static bool size_reported = false;
        if (skip == OverlaySkip::Format && !format_reported) {
            format_reported = true;
            std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n", vk::to_string(depth_format).c_str(),
                        vk::to_string(target.info.pixel_format).c_str(), width, height);
            std::fflush(stdout);
        } else if (skip == OverlaySkip::Size && !size_reported) {
            size_reported = true;
            std::printf("Camera motion: overlay skipped (frame %ux%u larger than 3840x2160)\n", width, height);
            std::fflush(stdout);
        }
        return;
    }

    const vk::Device device = instance.GetDevice();
    // A view otherwise inherits all usages of its image. Each is narrowed to the single usage that
    // its descriptor needs.
    const vk::ImageViewUsageCreateInfo sampled{.usage = vk::ImageUsageFlagBits::eSampled};
    const vk::ImageViewUsageCreateInfo storage{.usage = vk::ImageUsageFlagBits::eStorage};
    // Selects the depth aspect alone, because a sampled view of a combined depth and stencil
    // format may name only one of them.
    const vk::ImageView depth_view = Check<"camera motion overlay depth view">(device.createImageView({
        .pNext = &sampled,
        .image = depth.GetImage(),
        .viewType = vk::ImageViewType::e2D,
        .format = depth_format,
        .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1},
    }));
    const vk::ImageView color_view = Check<"camera motion overlay colour view">(device.createImageView({
        .pNext = &storage,
        .image = target.GetImage(),
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    }));

    // Compute dispatches are not allowed inside a render pass, so any open one has to end before
    // the barriers and the dispatch.
    scheduler.EndRendering();
    // The general layout is the one RecordOverlayWork declares in its descriptors. The frame needs
    // both read and write access, as the overlay may blend with what is there.
    runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderSampledRead);
    runtime.Transit(target, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
    // The transitions have to be in the command stream before the dispatch recorded below.
    runtime.FlushBarriers();

    // Done here and not inside the recorded function, because it reads the cameras and advances
    // the history index. The lambda gets copies and does not depend on members that may have
    // changed by the time it runs.
    const OverlayWork work = PrepareOverlay(depth_view, depth_format, color_view, width, height,
                                            OverlayMode(runtime_disabled_optimizations.load(std::memory_order_relaxed)));
    scheduler.Record([pipeline = *overlay_pipeline, layout = *pipeline_layout, work](vk::CommandBuffer cmdbuf) {
        RecordOverlayWork(cmdbuf, pipeline, layout, work);
    });
    // The command buffer still refers to the views after this function returns, so their
    // destruction is deferred through the scheduler.
    scheduler.DeferOperation([device, depth_view, color_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(color_view);
    });
}

// Variant for a caller with its own command buffer, views and layouts. What OverlayCheck would
// skip for size is an assertion here.
void CameraMotion::RecordOverlay(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::Format depth_format,
                                 vk::ImageView color, u32 width, u32 height, u32 mode) {
    ASSERT_MSG(overlay_pipeline, "camera motion overlay without its pipeline");
    ASSERT_MSG(u64{width} * height <= OverlayMaxPixels, "camera motion overlay of {}x{}", width, height);
    RecordOverlayWork(cmdbuf, *overlay_pipeline, *pipeline_layout,
                      PrepareOverlay(depth, depth_format, color, width, height, mode));
}

// Call it exactly once per recorded overlay: it flips `frame_index`, and an extra call would make
// the next overlay read a buffer that was not written last.
CameraMotion::OverlayWork CameraMotion::PrepareOverlay(vk::ImageView depth, vk::Format depth_format,
                                                       vk::ImageView color, u32 width, u32 height, u32 mode) {
    const Constants constants = MotionConstants(width, height, mode);
    // Prints the matrices on calls 200, 400 and so on, to keep the output readable.
    if (++overlay_calls % 200 == 0) {
        const auto& v = current.view;
        const auto& x = constants.reproject;
        std::printf("Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
                    "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
                    "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f\n"
                    "  depth %s %ux%u, frame %ux%u\n",
                    current.proj[0], current.proj[1], current.proj[2], current.proj[3], previous.proj[0],
                    previous.proj[1], previous.proj[2], previous.proj[3], v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                    v[7], v[8], v[9], v[10], v[11], x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10],
                    x[11], vk::to_string(depth_format).c_str(), width, height, width, height);
        std::fflush(stdout);
    }
    // Each call writes the buffer that the next call reads.
    const u32 i = frame_index;
    // With index 0 this call reads frames[1] and writes frames[0]; the index becomes 1, so the
    // next call reads frames[0] and writes frames[1].
    frame_index = 1 - i;
    return {.constants = constants,
            .depth = depth,
            .color = color,
            .previous = frames[1 - i]->Handle(),
            .next = frames[i]->Handle(),
            .width = width,
            .height = height};
}

// Uses only its arguments and no member state, so the scheduler's lambda can call it without
// capturing the object.
void CameraMotion::RecordOverlayWork(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::PipelineLayout layout,
                                     const OverlayWork& work) {
    const std::array<vk::DescriptorImageInfo, 2> images{{
        {.imageView = work.depth, .imageLayout = vk::ImageLayout::eGeneral},
        {.imageView = work.color, .imageLayout = vk::ImageLayout::eGeneral},
    }};
    const std::array<vk::DescriptorBufferInfo, 2> buffers{{
        {.buffer = work.previous, .offset = 0, .range = OverlayHistoryBytes},
        {.buffer = work.next, .offset = 0, .range = OverlayHistoryBytes},
    }};
    const std::array<vk::WriteDescriptorSet, 4> writes{{
        {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampledImage,
         .pImageInfo = &images[0]},
        {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageImage,
         .pImageInfo = &images[1]},
        {.dstBinding = 2, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &buffers[0]},
        {.dstBinding = 3, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &buffers[1]},
    }};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(work.constants), &work.constants);
    // The previous call's history writes before this call's reads.
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                     .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                     .dstAccessMask = vk::AccessFlagBits2::eShaderRead |
                                                      vk::AccessFlagBits2::eShaderWrite};
    // A global memory barrier covers both history buffers, whichever of them the previous call
    // wrote.
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    cmdbuf.dispatch((work.width + 7) / 8, (work.height + 7) / 8, 1);
}

// Null when object motion is absent or disabled. It does not ask whether anything has been written
// yet, unlike ObjectMotionImage.
vk::ImageView CameraMotion::ObjectMotionView() const {
    if (!object_motion || !object_motion->enabled) {
        return {};
    }
    return *object_motion->view;
}

// Stricter than ObjectMotionView: the image must have been written and match the requested size
// exactly. Otherwise the result is a null handle, which the caller has to handle.
vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    if (!object_motion || !object_motion->enabled || !object_motion->written || object_motion->image_width != width ||
        object_motion->image_height != height) {
        return {};
    }
    return object_motion->image;
}

} // namespace Vulkan
