// The temporal upscaler: TAA at 1920x1080 on lavapipe against a compute copy of the same size (one
// read, one write per pixel); the per-draw predicates against one relaxed atomic load; and heap
// allocations per OnFrameStart in the steady state (expected 0); the recording thread's time per
// reconstruction with a frame dump pending against one without. Ratios above 1: ours slower.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "allocation_counter.h"
#include "bench_needs.h"
#include "bench_rig.h"
#include "shim/dellmast_settings.h"
#include "test_image.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

#include "taa_copy_comp.h"

namespace {

using Clock = std::chrono::steady_clock;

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
        sink += up.SceneMipBias() != 0.0f ? 1 : 0;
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

    // TAA against the copy.
    if (!up.EnsureResources(W, H, W, H, true)) {
        std::printf("upscaler_bench: no TAA resources\n");
        return;
    }
    const vk::Device device = rig.instance.GetDevice();
    TestImage color{rig.instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eSampled, W, H};
    TestImage depth{rig.instance, vk::Format::eR32Sfloat, vk::ImageUsageFlagBits::eSampled, W, H};
    std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {.binding = 0, .descriptorType = vk::DescriptorType::eCombinedImageSampler, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 1, .descriptorType = vk::DescriptorType::eStorageImage, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
    }};
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                                .bindingCount = 2,
                                                .pBindings = bindings.data()})
            .value;
    const vk::DescriptorSetLayout set = *set_layout;
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set}).value;
    const vk::ShaderModule module = Vulkan::CompileSPV(TAA_COPY_COMP, device);
    auto [result, copy] = device.createComputePipelineUnique(
        nullptr, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                  .layout = *layout});
    device.destroyShaderModule(module);
    if (result != vk::Result::eSuccess) {
        std::printf("upscaler_bench: no copy pipeline\n");
        return;
    }
    Vulkan::Scheduler& scheduler = rig.scheduler;
    RasterizerBench::ToGeneral(scheduler,
                               {color.image.image, depth.image.image, up.motion_image.image, up.output_image.image});
    const auto time = [&](auto&& record) { return RasterizerBench::BestMsPerPass(scheduler, Passes, record); };
    const double taa = time([&](vk::CommandBuffer cmd) {
        up.RecordTaa(cmd, *color.view, *depth.view);
        up.reset = false;
    });
    const double baseline = time([&](vk::CommandBuffer cmd) {
        const vk::DescriptorImageInfo source{*up.taa_sampler, *color.view, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo target{{}, *up.output_view, vk::ImageLayout::eGeneral};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eCombinedImageSampler,
             .pImageInfo = &source},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &target},
        }};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *copy);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmd.dispatch((W + 7) / 8, (H + 7) / 8, 1);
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
        {up.motion_image.image, W, H, 4, "motion", "rg16f"},
        {up.output_image.image, W, H, 8, "output", "rgba16f"},
    };
    const auto recording_ms = [&](bool dump) {
        double best = 1e30;
        for (int pass = 0; pass < Passes; ++pass) {
            const auto begin = Clock::now();
            up.RecordTaa(scheduler.CommandBuffer(), *color.view, *depth.view);
            if (dump) {
                Vulkan::DumpImages(rig.instance, scheduler, scheduler.CommandBuffer(), pass, batch);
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

} // namespace

int main() {
    Bench();
    return 0;
}
