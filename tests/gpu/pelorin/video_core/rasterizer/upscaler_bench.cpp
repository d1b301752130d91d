// The temporal upscaler: TAA at 1920x1080 on lavapipe against a compute copy of the same size (one
// read, one write per pixel); the per-draw predicates against one relaxed atomic load; and heap
// allocations per OnFrameStart in the steady state (expected 0). Then whole frames of the game's
// hooks on texture-cache images (camera, scene colour, trigger) with TAA and FSR 3.1: image views
// made per frame and submissions (so Scheduler::Finish calls) per 100 frames once warmed up
// (expected 0 each), and a frame's reconstruction against the compute copy of the output size; and
// the recording thread's time per reconstruction with a frame dump pending against one without.
// Ratios above 1: ours slower.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "allocation_counter.h"
#include "bench_main.h"
#include "bench_needs.h"
#include "bench_rig.h"
#include "shim/dellmast_settings.h"
#include "test_image.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

#include "taa_copy_comp.h"

namespace upscaler_bench {

namespace {

using Clock = std::chrono::steady_clock;

/// The baseline: a compute copy from a sampled image into a storage image, one read and one write a
/// pixel, with push descriptors as the upscaler's passes.
struct CopyPass {
    explicit CopyPass(vk::Device device) {
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
            {.binding = 0, .descriptorType = vk::DescriptorType::eCombinedImageSampler, .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute},
            {.binding = 1, .descriptorType = vk::DescriptorType::eStorageImage, .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute},
        }};
        set_layout = device
                         .createDescriptorSetLayoutUnique(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = 2,
                              .pBindings = bindings.data()})
                         .value;
        const vk::DescriptorSetLayout set = *set_layout;
        layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set}).value;
        const vk::ShaderModule module = Vulkan::CompileSPV(TAA_COPY_COMP, device);
        auto [result, made] = device.createComputePipelineUnique(
            nullptr, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                      .layout = *layout});
        device.destroyShaderModule(module);
        if (result == vk::Result::eSuccess) {
            pipeline = std::move(made);
        }
    }
    void Record(vk::CommandBuffer cmd, vk::Sampler sampler, vk::ImageView from, vk::ImageView to, u32 w,
                u32 h) const {
        const vk::DescriptorImageInfo source{sampler, from, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo target{{}, to, vk::ImageLayout::eGeneral};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eCombinedImageSampler,
             .pImageInfo = &source},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &target},
        }};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmd.dispatch((w + 7) / 8, (h + 7) / 8, 1);
    }
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

void Bench() {
    KqBench::NeedVulkan();
    constexpr u32 W = 1920, H = 1080;
    constexpr int Passes = 10;
    RasterizerBench::Rig rig{false};
    Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
    Vulkan::TemporalUpscaler& up = rasterizer.GetUpscaler();
    KqSettings::Values& settings = KqSettings::Get();
    settings.upscaler = KqSettings::UpscalerTaa;
    settings.sharpen = false;

    // Allocations per frame start once the configuration is settled.
    for (int i = 0; i < 8; ++i) {
        up.OnFrameStart();
    }
    constexpr int Frames = 10000;
    const std::size_t before = g_allocations.load();
    for (int i = 0; i < Frames; ++i) {
        up.OnFrameStart();
    }
    const double per_frame = static_cast<double>(g_allocations.load() - before) / Frames;

    // The predicates a draw asks against one relaxed load.
    constexpr int Calls = 10000000;
    std::atomic<int> word{1};
    u32 sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < Calls; ++i) {
        sink += up.Active() ? 1 : 0;
        sink += up.RasterScaling() ? 1 : 0;
        sink += up.SceneMipBias(true) != 0.0f ? 1 : 0;
    }
    const double predicates = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Calls;
    start = Clock::now();
    for (int i = 0; i < Calls; ++i) {
        sink += static_cast<u32>(word.load(std::memory_order_relaxed));
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    const double load = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Calls;
    if (sink == 0) {
        std::printf("(sink)\n");
    }

    // TAA against the copy, on passes of their own.
    Vulkan::UpscalerPasses passes{rig.instance, rig.scheduler, rasterizer.GetCameraMotion()};
    if (passes.Ensure(W, H, W, H, true, Vulkan::UpscalerPasses::Backend::Taa, false) !=
        Vulkan::UpscalerPasses::Ensured::Rebuilt) {
        std::printf("upscaler_bench: no TAA resources\n");
        return;
    }
    bool reset = true;
    const auto record_taa = [&](vk::CommandBuffer cmd, const TestImage& color, const TestImage& depth) {
        passes.RecordTaa(cmd, {*color.view, *depth.view, passes.MotionView(), passes.TaaHistoryView()}, {}, reset);
        reset = false;
    };
    TestImage color{rig.instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eSampled, W, H};
    TestImage depth{rig.instance, vk::Format::eR32Sfloat, vk::ImageUsageFlagBits::eSampled, W, H};
    const CopyPass copy{rig.instance.GetDevice()};
    if (!copy.pipeline) {
        std::printf("upscaler_bench: no copy pipeline\n");
        return;
    }
    Vulkan::Scheduler& scheduler = rig.scheduler;
    RasterizerBench::ToGeneral(scheduler,
                               {color.image.image, depth.image.image, passes.MotionImage(), passes.OutputImage()});
    const auto time = [&](auto&& record) { return RasterizerBench::BestMsPerPass(scheduler, Passes, record); };
    const double taa = time([&](vk::CommandBuffer cmd) { record_taa(cmd, color, depth); });
    // The copy samples as TAA does: nearest, clamped to the edge.
    const vk::UniqueSampler nearest = rig.instance.GetDevice()
                                          .createSamplerUnique({.addressModeU = vk::SamplerAddressMode::eClampToEdge,
                                                                .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                                                                .addressModeW = vk::SamplerAddressMode::eClampToEdge})
                                          .value;
    const double baseline = time([&](vk::CommandBuffer cmd) {
        copy.Record(cmd, *nearest, *color.view, passes.OutputView(), W, H);
    });
    std::printf("TAA at %ux%u: %.2f ms; compute copy of the same size %.2f ms (ratio %.2f)\n", W, H, taa, baseline,
                taa / baseline);

    // What the recording thread spends on one reconstruction (TAA recorded, not waited for) with a
    // dump of its first batch pending: the copies are recorded and the writes queued for the
    // scheduler's priority thread, which writes the files once the GPU has finished.
    char folder[] = "/tmp/kq_upscaler_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::printf("upscaler_bench: no dump folder\n");
        return;
    }
    setenv("KQ_DUMP_DIR", folder, 1);
    const Vulkan::DumpImage batch[] = {
        {color.image.image, W, H, 8, "input", "rgba16f"},
        {passes.MotionImage(), W, H, 4, "motion", "rg16f"},
        {passes.OutputImage(), W, H, 8, "output", "rgba16f"},
    };
    const auto recording_ms = [&](bool dump) {
        double best = 1e30;
        for (int pass = 0; pass < Passes; ++pass) {
            const auto begin = Clock::now();
            record_taa(scheduler.CommandBuffer(), color, depth);
            if (dump) {
                Vulkan::DumpImages(rig.instance, scheduler, scheduler.CommandBuffer(), Vulkan::DumpDirectory(), pass,
                                   batch);
            }
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            scheduler.Finish();
            Vulkan::FinishDumps(60000);
        }
        return best;
    };
    std::fflush(stdout);
    const double plain = recording_ms(false);
    const double dumped = recording_ms(true);
    std::filesystem::remove_all(folder);
    std::printf("Recording thread per reconstruction with a dump pending: %.3f ms; without %.3f ms (ratio %.2f)\n",
                dumped, plain, dumped / plain);
    std::printf("Upscaler predicates (Active, RasterScaling, SceneMipBias) per draw: %.2f ns; one relaxed atomic "
                "load %.2f ns (ratio %.2f)\n",
                predicates, load, predicates / load);
    std::printf("Allocations per OnFrameStart in the steady state: %.3f\n", per_frame);
}

/// A texture-cache image of w x h at `address`: a linear colour surface, or a depth target.
VideoCore::ImageId CacheImage(VideoCore::TextureCache& cache, VAddr address, vk::Format format, u32 bits, u32 w,
                              u32 h, bool depth) {
    VideoCore::TextureCache::ImageDesc desc{};
    VideoCore::ImageInfo& info = desc.info;
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = bits;
    info.size = {w, h, 1};
    info.pitch = w;
    info.resources = {1, 1};
    info.num_samples = 1;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    info.guest_address = address;
    if (depth) {
        info.props.is_depth = 1;
        info.stencil_addr = address;
        desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
    }
    info.UpdateSize();
    desc.view_info.format = format;
    return cache.FindImage(desc);
}

/// Frames of the game's hooks with `backend` at 1920x1080: the camera's block, its g-buffer depth,
/// the scene colour, the trigger, then the display pass and the next frame start.
void ReconstructionBench(VAddr guest, int backend, const char* name) {
    constexpr u32 W = 1920, H = 1080;
    constexpr int WarmUp = 8, Frames = 100, Passes = 10;
    RasterizerBench::Rig rig{false};
    Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
    Vulkan::TemporalUpscaler& up = rasterizer.GetUpscaler();
    Vulkan::CameraMotion& camera = rasterizer.GetCameraMotion();
    KqSettings::Get().upscaler = backend;
    VideoCore::TextureCache& cache = rasterizer.GetTextureCache();
    const VideoCore::ImageId color =
        CacheImage(cache, guest, vk::Format::eR16G16B16A16Sfloat, 64, W, H, false);
    const VideoCore::ImageId depth = CacheImage(cache, guest + (u64{W} * H * 8), vk::Format::eD32Sfloat, 32, W, H, true);

    // The 864-byte block of a camera moving sideways a little every frame.
    std::array<float, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = W;
    block[5] = H;
    block[52] = 1.2f;
    block[57] = 1.6f;
    block[62] = 1.0001f;
    block[63] = -0.1f;
    int frame_number = 0;
    const auto frame = [&] {
        const float x = 0.01f * static_cast<float>(frame_number++ % 64);
        const std::array<float, 12> view{1, 0, 0, -x, 0, 1, 0, 0, 0, 0, 1, 0};
        const std::array<float, 12> inverse{1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
        std::memcpy(&block[8], view.data(), sizeof(view));
        std::memcpy(&block[180], inverse.data(), sizeof(inverse));
        camera.OnConstants(block.data());
        camera.OnGBufferPass(depth);
        up.OnSceneColor(color);
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        camera.OnDisplayPass({});
        up.OnFrameStart();
        camera.SetJitter(up.Jitter());
    };
    for (int i = 0; i < WarmUp; ++i) {
        frame();
    }
    rig.scheduler.Finish();
    // A frame start after a reconstruction keeps the history; after none it restarts it.
    if (up.PartsForTests().config.Failed() || up.PartsForTests().frame.HistoryReset()) {
        std::printf("upscaler_bench: %s did not reconstruct\n", name);
        return;
    }
    const u32 views_before = up.PartsForTests().views.Created();
    const u64 tick_before = rig.scheduler.CurrentTick();
    for (int i = 0; i < Frames; ++i) {
        frame();
    }
    const u64 submissions = rig.scheduler.CurrentTick() - tick_before;
    const double views = static_cast<double>(up.PartsForTests().views.Created() - views_before) / Frames;
    rig.scheduler.Finish();

    const CopyPass copy{rig.instance.GetDevice()};
    if (!copy.pipeline) {
        std::printf("upscaler_bench: no copy pipeline\n");
        return;
    }
    const auto time = [&](auto&& record) { return RasterizerBench::BestMsPerPass(rig.scheduler, Passes, record); };
    const double reconstruction = time([&](vk::CommandBuffer) { frame(); });
    // The copy reads the upscaler's output and writes its own image of the output size.
    TestImage target{rig.instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eStorage, W, H};
    RasterizerBench::ToGeneral(rig.scheduler, {target.image.image});
    const vk::UniqueSampler sampler = rig.instance.GetDevice().createSamplerUnique({}).value;
    const double baseline =
        time([&](vk::CommandBuffer cmd) {
            copy.Record(cmd, *sampler, up.PartsForTests().passes.OutputView(), *target.view, W, H);
        });
    std::printf("%s frames at %ux%u after %d to warm up: image views made per frame %.3f; submissions "
                "(Scheduler::Finish calls included) per %d frames %llu\n",
                name, W, H, WarmUp, views, Frames, static_cast<unsigned long long>(submissions));
    std::printf("%s reconstruction and merge per frame at %ux%u: %.2f ms; compute copy of the output size %.2f ms "
                "(ratio %.2f)\n",
                name, W, H, reconstruction, baseline, reconstruction / baseline);
}

} // namespace

KQ_BENCH_MAIN(upscaler_bench) {
    Bench();
    KqBench::NeedVulkan();
    const VAddr guest = RasterizerBench::MapGuest(u64{32} << 20);
    if (guest == 0) {
        return 0;
    }
    ReconstructionBench(guest, KqSettings::UpscalerTaa, "TAA");
    ReconstructionBench(guest, KqSettings::UpscalerFsr3, "FSR 3.1");
    return 0;
}

} // namespace upscaler_bench
