// Motion on the CPU and the GPU. History::Prepare per draw (its flat maps) against the same pairing
// done with absl::flat_hash_map and tsl::robin_map on the same keys and hash; NextFrame with 1e3
// and 1e6 entries; and the camera-motion pass at 1920x1080 on lavapipe against a compute copy of
// the same size with the same bindings (ratios above 1: ours slower).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <tsl/robin_map.h>

#include "bench_main.h"
#include "bench_needs.h"
#include "bench_rig.h"
#include "test_image.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

#include "motion_copy_comp.h"

namespace motion_bench {

namespace {

using Clock = std::chrono::steady_clock;
using Vulkan::Motion::Draw;
using Vulkan::Motion::History;

// Forwards to the hash History itself uses, so the reference maps get the same hash values and the
// timings differ by table design, not by hashing cost.
struct StdHash {
    std::size_t operator()(const History::Key& key) const {
        return History::Hash{}(key);
    }
};

/// A frame's draws: a few hundred shaders, some drawn several times with the same identity.
std::vector<Draw> FrameDraws(u32 count) {
    std::vector<Draw> draws;
    draws.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        // When i is a multiple of 7 it is rounded down to a multiple of 3: 7 becomes 6 and 14
        // becomes 12, while 21 stays 21. The earlier draw it lands on is never itself a multiple
        // of 7, so one identity occurs at most twice in a frame.
        const u32 unique = i - i % 3 * (i % 7 == 0 ? 1 : 0); // every seventh repeats an earlier one
        // Every field that varies derives from unique alone, so a repeated value gives an
        // identical draw, and only its occurrence number tells the two apart.
        draws.push_back({.shader = 0xABCD0000ull + unique % 300,
                         .geometry = 0x10000ull * (unique % 97),
                         .indices = 0x7000000ull + 0x100ull * unique,
                         .topology = unique * 0x9E3779B97F4A7C15ull,
                         .index_count = 36u * (unique % 9 + 1),
                         .instances = 1,
                         .first_instance = 0,
                         .vertices = {.first = 0, .count = 24u + unique % 40}});
    }
    return draws;
}

/// The same pairing as History with another map type: occurrences, previous lookup, current store.
template <typename Map>
struct MapPairing {
    Map previous, current;
    // Counts how often each identity was seen in the current frame, keyed with occurrence 0.
    Map occurrences;
    // Vertices handed out so far in this frame; the next allocation starts one past it.
    u32 used = 0;

    u64 Prepare(const Draw& draw) {
        // A new identity starts at zero. The reference stays valid until the increment below,
        // because nothing is inserted into occurrences in between.
        u32& seen = occurrences[History::Key{draw, 0}];
        // The first draw of an identity gets occurrence 0 and its repeat gets 1, so the nth draw
        // of one frame pairs with the nth of the frame before.
        const History::Key key{draw, seen++};
        const auto found = previous.find(key);
        // Zero means that the previous frame had no such draw. This works because stores begin at
        // 1.
        const u32 load = found != previous.end() ? found->second : 0;
        // With counts of 24 and then 25, the first draw stores at 1 and the second at 25, leaving
        // used at 49.
        const u32 store = used + 1;
        used += draw.vertices.count;
        current[key] = store;
        return u64{store} << 32 | load;
    }
    void NextFrame() {
        // The swap has to come before the clear: it keeps the finished frame as previous, and the
        // clear then drops the frame before that. Clearing first would leave nothing to pair with.
        std::swap(previous, current);
        current.clear();
        occurrences.clear();
        used = 0;
    }
};

// Replays the same draws for the given number of frames and returns the mean time per draw. The
// cost of next() is inside the timed span and spread over the frame's draws. The list must not be
// empty, since its size is a divisor.
template <typename Prepare, typename Next>
double NanosPerDraw(const std::vector<Draw>& draws, int frames, Prepare&& prepare, Next&& next) {
    // Summing the results and testing the sum after the clock has stopped keeps the compiler from
    // discarding the calls being measured.
    u64 sink = 0;
    const auto start = Clock::now();
    for (int f = 0; f < frames; ++f) {
        for (const Draw& draw : draws) {
            sink += prepare(draw);
        }
        next();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (sink == 1) {
        std::printf("(sink)\n");
    }
    return nanos / (double(frames) * draws.size());
}

void CpuBench() {
    const std::vector<Draw> draws = FrameDraws(3000);
    constexpr int Frames = 400;
    History history{Vulkan::ObjectMotion::VerticesPerFrame};
    MapPairing<absl::flat_hash_map<History::Key, u32, StdHash>> absl_map;
    MapPairing<tsl::robin_map<History::Key, u32, StdHash>> robin_map;
    // Packs store and load the way MapPairing::Prepare does, so the loop does the same work on the
    // result for all three candidates.
    const auto ours_prepare = [&](const Draw& d) {
        const History::Allocation a = history.Prepare(d);
        return u64{a.store} << 32 | a.load;
    };
    // One warm-up frame each, then the timed ones.
    NanosPerDraw(draws, 2, ours_prepare, [&] { history.NextFrame(); });
    // The returned time is dropped. In the first frame every lookup in previous misses; from the
    // second on the same draws return and every lookup hits, so the timed frames measure only the
    // hit path.
    NanosPerDraw(draws, 2, [&](const Draw& d) { return absl_map.Prepare(d); }, [&] { absl_map.NextFrame(); });
    NanosPerDraw(draws, 2, [&](const Draw& d) { return robin_map.Prepare(d); }, [&] { robin_map.NextFrame(); });
    const double ours = NanosPerDraw(draws, Frames, ours_prepare, [&] { history.NextFrame(); });
    const double absl_ns =
        NanosPerDraw(draws, Frames, [&](const Draw& d) { return absl_map.Prepare(d); }, [&] { absl_map.NextFrame(); });
    const double robin_ns = NanosPerDraw(draws, Frames, [&](const Draw& d) { return robin_map.Prepare(d); },
                                         [&] { robin_map.NextFrame(); });
    std::printf("History::Prepare, 3000 draws a frame (NextFrame included): %.1f ns/draw; absl::flat_hash_map "
                "%.1f ns (ratio %.2f); tsl::robin_map %.1f ns (ratio %.2f)\n",
                ours, absl_ns, ours / absl_ns, robin_ns, ours / robin_ns);

    // NextFrame alone after frames of 1e3 and 1e6 one-vertex draws.
    for (const u32 count : {1000u, 1000000u}) {
        // Built anew for each count, so the smaller run leaves no entries or grown tables to the
        // larger one.
        History big{Vulkan::ObjectMotion::VerticesPerFrame};
        MapPairing<absl::flat_hash_map<History::Key, u32, StdHash>> reference;
        double ours_ns = 0, reference_ns = 0;
        // A million entries take long to refill each round, so three rounds must do there, against
        // 200 for a thousand.
        const int rounds = count > 1000 ? 3 : 200;
        for (int round = 0; round < rounds; ++round) {
            for (u32 i = 0; i < count; ++i) {
                // A distinct shader per draw makes every key new within the frame, so the
                // reference's current and occurrences each reach count entries.
                const Draw draw{.shader = i, .geometry = 1, .instances = 1, .vertices = {.first = 0, .count = 1}};
                big.Prepare(draw);
                reference.Prepare(draw);
            }
            auto start = Clock::now();
            // Only the frame change lies between the clock reads; filling the tables is left out.
            // In round 0 the reference clears an empty map besides occurrences, and from round 1
            // on it clears two maps of count entries.
            big.NextFrame();
            ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            start = Clock::now();
            reference.NextFrame();
            reference_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
        std::printf("History::NextFrame with %u entries: %.0f ns; absl::flat_hash_map swap and clear %.0f ns "
                    "(ratio %.3g)\n",
                    count, ours_ns / rounds, reference_ns / rounds, ours_ns / reference_ns);
    }
}


void GpuBench() {
    KqBench::NeedVulkan();
    constexpr u32 W = 1920, H = 1080;
    constexpr int Passes = 20;
    // Declared before the rasterizer, which is built from its members, so that it is destroyed
    // after it.
    RasterizerBench::Rig rig{false};
    Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
    Vulkan::CameraMotion& camera = rasterizer.GetCameraMotion();
    // Two frames of the 864-byte block: a camera that turns and moves a little.
    std::array<float, 216> block{};
    // Indices count floats, not bytes: 216 floats make the 864 bytes. Elements not set here or in
    // the loop stay zero.
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = W;
    block[5] = H;
    for (const float x : {0.0f, 0.05f}) {
        // An identity rotation in rows of four, with -x as the fourth element of the first row.
        // Only this value differs between the two frames, so the camera shifts by 0.05 along one
        // axis.
        const std::array<float, 12> view{1, 0, 0, -x, 0, 1, 0, 0, 0, 0, 1, 0};
        std::memcpy(&block[8], view.data(), sizeof(view));
        std::memcpy(&block[180], view.data(), sizeof(view));
        block[52] = 1.2f;
        block[57] = 1.6f;
        block[62] = 1.0001f;
        block[63] = -0.1f;
        camera.OnConstants(block.data());
        camera.OnDisplayPass({});
    }
    // The block still holds the values for x = 0.05, so this call passes the same camera as the
    // loop's second turn.
    camera.OnConstants(block.data());

    const vk::Device device = rig.instance.GetDevice();
    TestImage depth{rig.instance, vk::Format::eR32Sfloat, vk::ImageUsageFlagBits::eSampled, W, H};
    TestImage motion{rig.instance, vk::Format::eR16G16Sfloat, vk::ImageUsageFlagBits::eStorage, W, H};

    // The copy: the motion pass's layouts with the copy shader.
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    // The order is shared with the images array in the baseline below: entry i gives the type of
    // binding i in both the layout and the descriptor write, so the two arrays must change
    // together.
    const std::array<vk::DescriptorType, 3> types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                                                  vk::DescriptorType::eSampledImage};
    for (u32 i = 0; i < 3; ++i) {
        bindings[i] = {.binding = i, .descriptorType = types[i], .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    // The push-descriptor flag is what permits pushDescriptorSetKHR on this layout, and it spares
    // the benchmark a descriptor pool and allocated sets.
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                                .bindingCount = 3,
                                                .pBindings = bindings.data()})
            .value;
    // Covers the whole Constants struct, which the baseline pushes in one call from offset 0.
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0,
                                     .size = sizeof(Vulkan::CameraMotion::Constants)};
    const vk::DescriptorSetLayout set = *set_layout;
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set, .pushConstantRangeCount = 1,
                                           .pPushConstantRanges = &push})
            .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(MOTION_COPY_COMP, device);
    auto [result, copy] = device.createComputePipelineUnique(
        nullptr, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                  .layout = *layout});
    // A pipeline no longer needs its module once created. Destroying it before the result is
    // checked releases it on the failure path too.
    device.destroyShaderModule(module);
    if (result != vk::Result::eSuccess) {
        std::printf("motion_bench: no copy pipeline\n");
        return;
    }

    Vulkan::Scheduler& scheduler = rig.scheduler;
    // The descriptors name eGeneral for both images, so they must be in that layout before either
    // pass runs.
    RasterizerBench::ToGeneral(scheduler, {depth.image.image, motion.image.image});
    const auto time = [&](auto&& record) { return RasterizerBench::BestMsPerPass(scheduler, Passes, record); };
    const double ours = time([&](vk::CommandBuffer cmd) { camera.RecordMotion(cmd, *depth.view, *motion.view, W, H); });
    const double baseline = time([&](vk::CommandBuffer cmd) {
        // Computed inside the recorded function, so the baseline's recording also includes
        // preparing the constants.
        const Vulkan::CameraMotion::Constants constants = camera.MotionConstants(W, H, 0);
        const std::array<vk::DescriptorImageInfo, 3> images{{
            {.imageView = *depth.view, .imageLayout = vk::ImageLayout::eGeneral},
            {.imageView = *motion.view, .imageLayout = vk::ImageLayout::eGeneral},
            {.imageView = *depth.view, .imageLayout = vk::ImageLayout::eGeneral},
        }};
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < 3; ++i) {
            writes[i] = {.dstBinding = i, .descriptorCount = 1, .descriptorType = types[i], .pImageInfo = &images[i]};
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *copy);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
        // Rounds up to whole groups of 8 by 8, so edge pixels are covered for any size; here it
        // gives 240 by 135 groups.
        cmd.dispatch((W + 7) / 8, (H + 7) / 8, 1);
    });
    std::printf("Camera motion pass at %ux%u: %.2f ms; copy shader of the same size %.2f ms (ratio %.2f)\n", W, H,
                ours, baseline, ours / baseline);
}

} // namespace

KQ_BENCH_MAIN(motion_bench) {
    // Runs first and creates no Vulkan objects, so the CPU figures are printed before the GPU part
    // asks for a device.
    CpuBench();
    GpuBench();
    return 0;
}

} // namespace motion_bench
