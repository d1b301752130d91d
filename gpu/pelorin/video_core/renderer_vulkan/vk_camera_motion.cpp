#include "video_core/renderer_vulkan/vk_camera_motion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shim/common/assert.h"
#include "shim/standin_upscaler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "camera_motion_comp.h"

namespace Vulkan {

namespace CameraMath {

Matrix3x4 Multiply(const Matrix3x4& a, const Matrix3x4& b) {
    Matrix3x4 result{};
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            float sum = c == 3 ? a[4 * r + 3] : 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                sum += a[4 * r + k] * b[4 * k + c];
            }
            result[4 * r + c] = sum;
        }
    }
    return result;
}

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

bool StartsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

/// The projection as a row-vector 4x4 matrix, and its inverse.
Matrix4 Projection(const std::array<float, 4>& p) {
    return {p[0], 0, 0, 0, 0, p[1], 0, 0, 0, 0, p[2], 1, 0, 0, p[3], 0};
}
Matrix4 InverseProjection(const std::array<float, 4>& p) {
    return {1 / p[0], 0, 0, 0, 0, 1 / p[1], 0, 0, 0, 0, 0, 1 / p[3], 0, 0, 1, -p[2] / p[3]};
}
/// A column-vector 3x4 affine transform as a row-vector 4x4 one.
Matrix4 RowVectorForm(const Matrix3x4& y) {
    Matrix4 t{};
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 3; ++c) {
            t[4 * r + c] = y[4 * c + r];
        }
    }
    t[15] = 1.0f;
    return t;
}

/// The camera log: opened once, at the first accepted camera, when `KQ_CAMERA_LOG` names a path.
std::FILE* CameraLog() {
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
    for_upscaler = !(upscaler != nullptr && std::strcmp(upscaler, "none") == 0);
    if (!for_upscaler) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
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
    device.destroyShaderModule(module);
    Check<"camera motion pipeline">(result);
    motion_pipeline = std::move(created);
    SetObjectName(device, *motion_pipeline, "Camera motion");
}

CameraMotion::~CameraMotion() = default;

void CameraMotion::OnConstants(const float* d) {
    // Written so that a NaN passes: only the exact marker rejects for certain.
    if (d[0] != 3000.0f || d[4] < 64.0f || d[5] < 64.0f || std::fabs(d[1] * 3000.0f - 1.0f) > 0.001f ||
        frame_has_camera) {
        return;
    }
    previous = current;
    std::memcpy(current.view.data(), d + 8, sizeof(current.view));
    std::memcpy(current.inv_view.data(), d + 180, sizeof(current.inv_view));
    if (std::FILE* log = CameraLog()) {
        const double seconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count() /
            1e9;
        std::fprintf(log, "%.6f %.4f %.4f %.4f\n", seconds, current.inv_view[3], current.inv_view[7],
                     current.inv_view[11]);
        std::fflush(log);
    }
    current.proj = {d[52], d[57], d[62], d[63]};
    current.valid = current.proj[0] != 0.0f && current.proj[1] != 0.0f;
    const std::array<u32, 2> size{static_cast<u32>(d[4]), static_cast<u32>(d[5])};
    if (size != render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        std::fflush(stdout);
        render_size = size;
    }
    frame_has_camera = true;
}

bool CameraMotion::OnHvConstants(const float* d) {
    // The view matrix is affine; a NaN here rejects.
    if (!(d[3] == 0.0f && d[7] == 0.0f && d[11] == 0.0f && d[15] == 1.0f)) {
        return false;
    }
    // The view-projection's fourth column is the view's negated third one.
    for (const auto& [a, b] : {std::pair{19, 2}, std::pair{23, 6}, std::pair{27, 10}, std::pair{31, 14}}) {
        if (std::fabs(d[a] + d[b]) > std::max(std::fabs(d[b]), 1.0f) * 0.001f) {
            return false;
        }
    }
    if (std::fabs(d[2]) + std::fabs(d[6]) + std::fabs(d[10]) < 0.5f) {
        return false;
    }
    if (frame_has_camera) {
        return true;
    }
    const float g = d[0] * d[12] + d[1] * d[13] + d[2] * d[14];
    const float h = d[4] * d[12] + d[5] * d[13] + d[6] * d[14];
    const float i = d[8] * d[12] + d[9] * d[13] + d[10] * d[14];
    const float k0 = d[16] * d[0] + d[20] * d[4] + d[24] * d[8];
    const float k1 = d[17] * d[1] + d[21] * d[5] + d[25] * d[9];
    const float f = d[18] * d[2] + d[22] * d[6] + d[26] * d[10];
    const float j = d[30] - (d[18] * g + d[22] * h + d[26] * i);
    if (!(k0 > 0.05f && k0 < 50.0f && k1 > 0.05f && k1 < 50.0f && f > -2.0f && f < -0.5f && j > -1000.0f &&
          j < 0.0f)) {
        return false;
    }
    previous = current;
    current.view = {d[0], d[4], d[8], d[12], d[1], d[5], d[9], d[13], -d[2], -d[6], -d[10], -d[14]};
    current.inv_view = {d[0], d[1], -d[2], -g, d[4], d[5], -d[6], -h, d[8], d[9], -d[10], -i};
    current.proj = {k0, k1, -f, j};
    current.valid = true;
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::printf("Camera motion (Halvaris): projection %g %g, depth = %g + %g / z\n", k0, k1, -f, j);
        std::fflush(stdout);
    }
    frame_has_camera = true;
    return true;
}

void CameraMotion::OnDisplayPass(Common::SlotId) {
    if (!frame_has_camera) {
        InvalidateHistory();
    }
    frame_has_camera = false;
    if (!keep_depth) {
        depth_id = {};
    }
}

float CameraMotion::VerticalFov() const {
    return 2.0f * std::atan(1.0f / current.proj[1]);
}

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

bool CameraMotion::ClipTransforms(Matrix4& view_to_clip, Matrix4& clip_to_prev_clip,
                                  Matrix4& prev_clip_to_clip) const {
    if (!current.valid || !previous.valid) {
        return false;
    }
    for (const Camera* camera : {&current, &previous}) {
        if (camera->proj[0] == 0.0f || camera->proj[1] == 0.0f || camera->proj[3] == 0.0f) {
            return false;
        }
    }
    using CameraMath::Multiply;
    using CameraMath::Multiply4;
    view_to_clip = Projection(current.proj);
    clip_to_prev_clip =
        Multiply4(Multiply4(InverseProjection(current.proj), RowVectorForm(Multiply(previous.view, current.inv_view))),
                  Projection(previous.proj));
    prev_clip_to_clip =
        Multiply4(Multiply4(InverseProjection(previous.proj), RowVectorForm(Multiply(current.view, previous.inv_view))),
                  Projection(current.proj));
    return true;
}

std::array<std::array<float, 4>, 3> CameraMotion::TaaDepthParameters() const {
    const Matrix3x4 x = CameraMath::Multiply(previous.view, current.inv_view);
    return {current.proj, previous.proj, std::array<float, 4>{x[8], x[9], x[10], x[11]}};
}

CameraMotion::Constants CameraMotion::MotionConstants(u32 width, u32 height, u32 mode) const {
    return {.reproject = CameraMath::Multiply(previous.view, current.inv_view),
            .proj = current.proj,
            .prev_proj = previous.proj,
            .size = {static_cast<float>(width), static_cast<float>(height)},
            .jitter = jitter,
            .previous_jitter = previous_jitter,
            .mode = mode};
}

void CameraMotion::RecordMotion(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::ImageView motion, u32 width,
                                u32 height) {
    ASSERT_MSG(motion_pipeline, "camera motion pass without its pipeline");
    vk::ImageView object = depth;
    u32 mode = 0;
    if (object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        object = object_motion->PrepareRead(cmdbuf, width, height, valid);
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
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace Vulkan
