// GPU time of the host passes against a plain vkCmdBlitImage of the same sizes (the overlay
// against a clear of its image), measured with timestamps on the device the loader picks
// (lavapipe in CI); the CPU time of an overlay frame with a trophy card against Dear ImGui's own
// metrics window, and the icon uploads of one trophy id; and the overlay's lock-free input query
// while the overlay lock is held against uncontended. Prints times and ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <SDL.h>
#include <imgui.h>
#include <stb_image_write.h>

#include "bench_main.h"
#include "shim/dellmast_overlay.h"

#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "host_pass_gpu.h"
#include "bench_needs.h"

namespace host_passes_bench {

namespace {

// Measures the host passes on the GPU against a blit or a clear, then overlay work on the CPU, and
// prints times with their ratios. A GPU figure comes from two timestamps around ten rounds in one
// command buffer, after an untimed run. CPU figures keep the best of several runs, which filters
// out interruptions. The order in the main function matters: the overlay is set up once, timed
// with its menu open, then with a trophy card after the menu is closed, and its renderer is
// released once the device is idle.
constexpr int kRounds = 10;

using Image = HostPassTest::TestImage;

class Bench : public HostPassTest::Gpu {
public:
    // Validation is off, so that its checks do not add to the measured times.
    Bench() : Gpu{false} {
        queries = Device().createQueryPoolUnique({.queryType = vk::QueryType::eTimestamp, .queryCount = 2}).value;
        // Nanoseconds per timestamp tick, which differs between devices.
        period_ns = instance.GetPhysicalDevice().getProperties().limits.timestampPeriod;
    }

    /// An image already in `layout`.
    Image Make(vk::Format format, vk::Extent2D extent, vk::ImageUsageFlags usage, vk::ImageLayout layout) {
        Image out = MakeImage(format, extent, usage);
        Submit([&](vk::CommandBuffer cmd) { Transit(cmd, out.image.image, vk::ImageLayout::eUndefined, layout); });
        return out;
    }

    // Waits for all earlier commands and blocks all later ones. That is broader than needed, but
    // lets one helper serve every layout change here, including the ones repeated between rounds.
    static void Transit(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
        Vulkan::HostPasses::RecordColorBarrier(cmd, image, from, to, vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryWrite,
                                               vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
    }

    /// Milliseconds of GPU time per round of `record`, run kRounds times between two timestamps.
    double Time(const std::function<void(vk::CommandBuffer)>& record) {
        Submit(record); // warm-up: pipelines, first-use image work
        Submit([&](vk::CommandBuffer cmd) {
            // Queries must be reset before they are written again, as the same two serve every
            // measurement.
            cmd.resetQueryPool(*queries, 0, 2);
            // With all commands as its stage, a timestamp is taken after the work recorded before
            // it has finished. The second one therefore includes the last round completely.
            cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 0);
            for (int i = 0; i < kRounds; ++i) {
                record(cmd);
            }
            cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 1);
        });
        u64 stamps[2]{};
        // Asks for 64-bit values and waits until both are available.
        static_cast<void>(
            instance.GetDevice().getQueryPoolResults(*queries, 0, 2, sizeof(stamps), stamps, sizeof(u64),
                                                     vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait));
        // Ticks to nanoseconds, to milliseconds, to one round: 1,000,000 ticks of 1 ns over ten
        // rounds give 0.1 ms.
        return static_cast<double>(stamps[1] - stamps[0]) * period_ns / 1e6 / kRounds;
    }

private:
    vk::UniqueQueryPool queries;
    double period_ns = 1.0;
};

// Expects the source in TRANSFER_SRC_OPTIMAL and the destination in TRANSFER_DST_OPTIMAL, and
// records no barrier itself. Scaling follows from the two extents; equal ones make it a plain
// copy.
void Blit(vk::CommandBuffer cmd, vk::Image src, vk::Extent2D from, vk::Image dst, vk::Extent2D to) {
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets =
            std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                        vk::Offset3D{static_cast<s32>(from.width), static_cast<s32>(from.height), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(to.width),
                                                                                      static_cast<s32>(to.height), 1}},
    };
    cmd.blitImage(src, vk::ImageLayout::eTransferSrcOptimal, dst, vk::ImageLayout::eTransferDstOptimal, region,
                  vk::Filter::eLinear);
}

void Report(const char* what, double pass_ms, double blit_ms) {
    // A ratio above 1 means the pass takes longer than the blit.
    std::printf("%-34s %8.3f ms   blit %8.3f ms   ratio %6.2f\n", what, pass_ms, blit_ms, pass_ms / blit_ms);
}

// Nanoseconds per `KqOverlay::CapturesInput` call over `calls` calls.
double CapturesInputNs(int calls) {
    // The number of true answers. It is used again in the return expression, which gives the
    // results of the calls a use after the loop; as a count it is not negative, so the time per
    // call is what comes back.
    int taken = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        taken += KqOverlay::CapturesInput() ? 1 : 0;
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return taken >= 0 ? ns / calls : 0.0;
}

// The input query against itself while another thread holds `imgui_mutex`.
void BenchCapturesInput() {
    constexpr int kCalls = 5'000'000;
    // The best of several runs each, so that a busy machine does not decide the ratio.
    const auto best = [&] {
        // Starts far above a plausible time per call, so the first run replaces it.
        double ns = 1e9;
        for (int round = 0; round < 7; ++round) {
            ns = std::min(ns, CapturesInputNs(kCalls));
        }
        return ns;
    };
    const double free_ns = best();
    // One promise reports that the lock is taken, the other tells the holder to let go.
    std::promise<void> held, release;
    std::thread holder{[&] {
        KqOverlay::WithLock([&] {
            // Signalled from inside the lock, so the measurement cannot start before the lock is
            // really held.
            held.set_value();
            release.get_future().wait();
        });
    }};
    held.get_future().wait();
    // The holder gives up the lock only after this line. A query that waited for the lock would
    // therefore hang here instead of just looking slow.
    const double held_ns = best();
    // Has to come before the join, since the holder thread is waiting for it.
    release.set_value();
    holder.join();
    std::printf("%-34s %8.2f ns   free %8.2f ns   ratio %6.2f\n", "CapturesInput, lock held", held_ns, free_ns,
                held_ns / free_ns);
}

// Nanoseconds per call of `fn`, the best of several runs of `calls` calls.
double CpuNs(int calls, const std::function<void()>& fn) {
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            fn();
        }
        // The figure includes the indirect call through `std::function`, and so does the one it is
        // compared with.
        best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                                  calls);
    }
    return best;
}

// A platinum card with a 128x128 icon: the CPU time to build its frame against Dear ImGui's own
// metrics window built in the same context, then the icon uploads of two cards of one id.
void BenchTrophyCard(Bench& bench, const Image& screen, vk::Extent2D extent, vk::Format format) {
    std::vector<u8> pixels(128 * 128 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // A repeating pattern that wraps at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3. It
        // fills the alpha channel as well.
        pixels[i] = static_cast<u8>(i * 7);
    }
    std::vector<u8> png;
    // The encoder hands its output to the callback, which appends it to the vector, so the result
    // does not depend on the number of pieces it arrives in.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<u8>*>(context);
            out->insert(out->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        },
        &png, 128, 128, 4, pixels.data(), 128 * 4);
    constexpr s64 kStart = 1'000'000;
    // The clock is set by hand from here on, so the card's progress depends on the steps below and
    // not on how fast the machine is.
    KqOverlay::SetClockForTest(kStart);
    KqOverlay::Trophy(42, "Benchmark trophy", "platinum", png.data(), png.size());
    // Same id and same icon bytes as the first card, which is the case the upload count at the end
    // looks at.
    KqOverlay::Trophy(42, "Benchmark trophy, again", "platinum", png.data(), png.size());
    // One full render before the CPU timing, so that first-use work is not counted in it.
    bench.Submit([&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, extent, format); });
    KqOverlay::SetClockForTest(kStart + 1000); // in place, rings turning
    constexpr int kCalls = 2000;
    // The clock stands still during these calls, so every one of the 2000 frames is built for the
    // same moment of the card's animation.
    const double card_ns = CpuNs(kCalls, [&] { KqOverlay::Frame(extent.width, extent.height, nullptr); });
    const double metrics_ns = CpuNs(kCalls, [&] {
        // The metrics window is built in the overlay's own context, which must not be touched
        // without its lock.
        KqOverlay::WithLock([&] {
            ImGuiIO& io = ImGui::GetIO();
            // Display size and time step have to be set before `NewFrame`; Dear ImGui does not
            // accept a time step of zero in later frames.
            io.DisplaySize = ImVec2(static_cast<float>(extent.width), static_cast<float>(extent.height));
            io.DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            ImGui::ShowMetricsWindow();
            // Ends the frame and produces its draw data, so both sides of the ratio cover a
            // complete frame.
            ImGui::Render();
        });
    });
    std::printf("%-34s %8.2f us   metrics window %8.2f us   ratio %6.2f\n", "overlay frame with a trophy card",
                card_ns / 1000.0, metrics_ns / 1000.0, card_ns / metrics_ns);
    // The first card runs out; the second, of the same id, reuses the uploaded icon.
    KqOverlay::SetClockForTest(kStart + 6501);
    bench.Submit([&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, extent, format); });
    KqOverlay::SetClockForTest(kStart + 7000);
    bench.Submit([&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, extent, format); });
    KqOverlay::SetClockForTest(kStart + 8000);
    bench.Submit([&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, extent, format); });
    // Read after both cards have been drawn, so it covers the uploads of the pair.
    std::printf("%-34s %8u\n", "icon uploads, two cards of one id", KqOverlay::UserTextureUploads());
    KqOverlay::SetClockForTest(kStart + 20000);
    bench.Submit([&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, extent, format); });
    KqOverlay::SetClockForTest(0);
}

} // namespace

KQ_BENCH_MAIN(host_passes_bench) {
    // Comes before the `Bench` object, whose construction already creates an instance and a
    // device.
    KqBench::NeedVulkan();
    Bench bench;
    const vk::Device device = bench.instance.GetDevice();
    const vk::Extent2D hd{1920, 1080};
    const vk::Extent2D qhd{2560, 1440};
    constexpr vk::Format kHalf = vk::Format::eR16G16B16A16Sfloat;
    const auto sampled = vk::ImageUsageFlagBits::eSampled;
    const auto src = vk::ImageUsageFlagBits::eTransferSrc;
    const auto dst = vk::ImageUsageFlagBits::eTransferDst;

    Image input = bench.Make(kHalf, hd, sampled | src, vk::ImageLayout::eShaderReadOnlyOptimal);
    // A second image of the same size, because the blit needs its source in another layout than
    // the pass does. Keeping both ready leaves the layout changes out of the timed work.
    Image blit_src = bench.Make(kHalf, hd, sampled | src, vk::ImageLayout::eTransferSrcOptimal);
    Image blit_dst = bench.Make(kHalf, qhd, dst, vk::ImageLayout::eTransferDstOptimal);

    Vulkan::HostPasses::FsrPass fsr;
    // Three output slots, as in the tests. Ten rounds in one command buffer therefore reuse each
    // slot several times, and the pass's barriers for that are part of its time.
    fsr.Create(device, bench.instance.GetAllocator(), 3);
    const double fsr_ms = bench.Time([&](vk::CommandBuffer cmd) {
        fsr.Render(cmd, *input.view, hd, qhd, {true, true, 0.25f}, false);
    });
    const double upscale_blit_ms =
        bench.Time([&](vk::CommandBuffer cmd) { Blit(cmd, blit_src.image.image, hd, blit_dst.image.image, qhd); });
    Report("EASU+RCAS 1920x1080 -> 2560x1440", fsr_ms, upscale_blit_ms);

    Image scaled = bench.Make(kHalf, qhd, sampled | src, vk::ImageLayout::eShaderReadOnlyOptimal);
    Image scaled_src = bench.Make(kHalf, qhd, src, vk::ImageLayout::eTransferSrcOptimal);
    // Usable both as colour attachment and as copy destination, since the post pass and the blit
    // it is compared with write the same image.
    Image target = bench.Make(vk::Format::eR8G8B8A8Unorm, qhd, vk::ImageUsageFlagBits::eColorAttachment | dst,
                              vk::ImageLayout::eGeneral);
    Vulkan::HostPasses::PostProcessingPass post;
    post.Create(device, vk::Format::eR8G8B8A8Unorm);
    Vulkan::Frame frame{};
    frame.width = qhd.width;
    frame.height = qhd.height;
    // The frame borrows the handles of `target`, which stays alive until the end of the function.
    frame.image = target.image.image;
    frame.image_view = *target.view;
    const double post_ms = bench.Time([&](vk::CommandBuffer cmd) {
        // Starting from UNDEFINED drops the previous round's picture, so the same line works for
        // the first round and for the following ones.
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
        post.Render(cmd, *scaled.view, frame, {});
    });
    const double copy_blit_ms = bench.Time([&](vk::CommandBuffer cmd) {
        // The blit is wrapped in layout changes too, ending in GENERAL, so that both sides of the
        // ratio pay for them.
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        Blit(cmd, scaled_src.image.image, qhd, frame.image, qhd);
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    });
    Report("post-processing 2560x1440", post_ms, copy_blit_ms);

    // The settings menu drawn over a 1920x1080 image, against a clear of the same image.
    constexpr vk::Format kSdr = vk::Format::eB8G8R8A8Unorm;
    Image screen = bench.Make(kSdr, hd, vk::ImageUsageFlagBits::eColorAttachment | dst,
                              vk::ImageLayout::eColorAttachmentOptimal);
    KqOverlay::Init(bench.instance, kSdr, 3);
    // A made-up press of the Insert key opens the menu. Sending the same event again further down
    // closes it, so an extra send in between would swap the two measurements.
    SDL_Event insert{};
    insert.type = SDL_KEYDOWN;
    insert.key.keysym.sym = SDLK_INSERT;
    KqOverlay::HandleEvent(insert);
    const double overlay_ms = bench.Time(
        [&](vk::CommandBuffer cmd) { KqOverlay::Render(cmd, *screen.view, hd, kSdr); });
    const double clear_ms = bench.Time([&](vk::CommandBuffer cmd) {
        // A clear needs the transfer layout. The image is put back afterwards because the next
        // round and the trophy card both expect it as a colour attachment.
        Bench::Transit(cmd, screen.image.image, vk::ImageLayout::eColorAttachmentOptimal,
                       vk::ImageLayout::eTransferDstOptimal);
        cmd.clearColorImage(screen.image.image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array<float, 4>{0.2f, 0.3f, 0.4f, 1.0f}},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        Bench::Transit(cmd, screen.image.image, vk::ImageLayout::eTransferDstOptimal,
                       vk::ImageLayout::eColorAttachmentOptimal);
    });
    std::printf("%-34s %8.3f ms   clear %7.3f ms   ratio %6.2f\n", "overlay menu 1920x1080", overlay_ms, clear_ms,
                overlay_ms / clear_ms);
    KqOverlay::HandleEvent(insert); // the menu closes: the card alone
    BenchTrophyCard(bench, screen, hd, kSdr);
    // The overlay's GPU objects may be released only when no submitted work uses them any more.
    static_cast<void>(device.waitIdle());
    KqOverlay::ReleaseRenderer();

    // Runs last and needs no device: it only times calls on the CPU.
    BenchCapturesInput();
    return 0;
}

} // namespace host_passes_bench
