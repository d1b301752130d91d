// The swapchain: its choices over fabricated surface answers, and a real swapchain on the X
// display through lavapipe with validation (synchronization included), with acquisition and
// presentation results injected between the dispatcher and the driver.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "gpu/shim/common/stop_capture.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"
#include "vk_test_util.h"

namespace vk_swapchain_test {

using vk::ColorSpaceKHR;
using vk::Format;
using vk::PresentModeKHR;

// A surface format is a pair, and HDR10 counts as found when both halves match this one. The table
// below also offers each half alone, with a different partner, and expects no HDR support from it.
constexpr vk::SurfaceFormatKHR kHdr10{Format::eA2B10G10R10UnormPack32, ColorSpaceKHR::eHdr10St2084EXT};
constexpr vk::SurfaceFormatKHR kRgba{Format::eR8G8B8A8Unorm, ColorSpaceKHR::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kBgra{Format::eB8G8R8A8Unorm, ColorSpaceKHR::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kBgraSrgb{Format::eB8G8R8A8Srgb, ColorSpaceKHR::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kRgbaSrgb{Format::eR8G8B8A8Srgb, ColorSpaceKHR::eSrgbNonlinear};

// Feeds made-up format lists to ChooseSurfaceFormat. The table holds the lists that yield a
// format. The list that yields none is run apart, because there the function stops instead of
// returning.
TEST(SwapchainChoiceTest, SurfaceFormats) {
    struct Case {
        const char* what;
        std::vector<vk::SurfaceFormatKHR> formats;
        bool hdr_allowed;
        vk::SurfaceFormatKHR expected;
        bool supports_hdr;
    };
    // Between RGBA and BGRA the surface's own order decides: {kBgraSrgb, kRgba, kBgra} skips the
    // sRGB entry and gives kRgba, while {kBgra, kRgba} gives kBgra. An HDR10 entry never becomes
    // the chosen format here. With HDR allowed it sets supports_hdr and the choice stays kBgra.
    const Case cases[] = {
        {"undefined first", {{Format::eUndefined, ColorSpaceKHR::eSrgbNonlinear}}, false, kRgba, false},
        {"RGBA before BGRA", {kBgraSrgb, kRgba, kBgra}, false, kRgba, false},
        {"BGRA before RGBA", {kBgra, kRgba}, false, kBgra, false},
        {"colour space kept", {{Format::eB8G8R8A8Unorm, ColorSpaceKHR::eExtendedSrgbLinearEXT}}, false,
         {Format::eB8G8R8A8Unorm, ColorSpaceKHR::eExtendedSrgbLinearEXT}, false},
        {"HDR10 not allowed", {kBgra, kHdr10}, false, kBgra, false},
        {"HDR10 allowed", {kBgra, kHdr10}, true, kBgra, true},
        {"HDR10 format in another space", {kBgra, {Format::eA2B10G10R10UnormPack32, ColorSpaceKHR::eSrgbNonlinear}},
         true, kBgra, false},
        {"ST 2084 in another format", {kBgra, {Format::eA2R10G10B10UnormPack32, ColorSpaceKHR::eHdr10St2084EXT}},
         true, kBgra, false},
    };
    for (const Case& c : cases) {
        const Vulkan::SurfaceFormatChoice choice = Vulkan::ChooseSurfaceFormat(c.formats, c.hdr_allowed);
        EXPECT_EQ(choice.format, c.expected) << c.what;
        EXPECT_EQ(choice.supports_hdr, c.supports_hdr) << c.what;
    }
    // Both entries have the usual channel orders but sRGB encoding, which is not accepted as a
    // substitute for Unorm. HDR is allowed in this call, so the stop does not depend on that flag.
    const std::vector<vk::SurfaceFormatKHR> srgb_only{kBgraSrgb, kRgbaSrgb};
    const auto stop = Kq::Test::CaptureStop([&] { Vulkan::ChooseSurfaceFormat(srgb_only, true); });
    EXPECT_TRUE(stop.stopped);
    EXPECT_NE(stop.log.find("Unreachable code!\nUnable to find required swapchain format!"), std::string::npos)
        << stop.log;
}

TEST(SwapchainChoiceTest, PresentModes) {
    const std::vector<PresentModeKHR> all{PresentModeKHR::eFifo, PresentModeKHR::eMailbox, PresentModeKHR::eImmediate};
    // Immediate is offered here as well, so the fallback cases show that a missing Mailbox leads
    // to Fifo and not to whatever else is available.
    const std::vector<PresentModeKHR> fifo_only{PresentModeKHR::eFifo, PresentModeKHR::eImmediate};
    struct Case {
        const char* requested;
        // A reference, so the two vectors above must outlive the table.
        const std::vector<PresentModeKHR>& available;
        PresentModeKHR expected;
        const char* line; // expected in the log, or null for a silent choice
    };
    // Names are matched with their case: "fifo" is unknown and becomes Mailbox. That default then
    // goes through the same availability check as a requested mode, so "fifo" with fifo_only ends
    // at Fifo with the message about Mailbox.
    const Case cases[] = {
        {"Fifo", all, PresentModeKHR::eFifo, nullptr},
        {"Mailbox", all, PresentModeKHR::eMailbox, nullptr},
        {"Immediate", all, PresentModeKHR::eImmediate, nullptr},
        {"fifo", all, PresentModeKHR::eMailbox, "Unknown present mode fifo, defaulting to Mailbox."},
        {"fifo", fifo_only, PresentModeKHR::eFifo,
         "Requested present mode Mailbox is not supported, falling back to Fifo."},
        {"Mailbox", fifo_only, PresentModeKHR::eFifo, "Requested present mode Mailbox is not supported"},
    };
    for (const Case& c : cases) {
        PresentModeKHR mode{};
        const auto run = Kq::Test::CaptureStop([&] { mode = Vulkan::ChoosePresentMode(c.requested, c.available); });
        EXPECT_FALSE(run.stopped);
        EXPECT_EQ(mode, c.expected) << c.requested;
        if (c.line != nullptr) {
            EXPECT_NE(run.log.find(c.line), std::string::npos) << c.requested << ": " << run.log;
        } else {
            // A mode that is known and available must leave the log wholly empty, not just free of
            // the two warnings.
            EXPECT_EQ(run.log, "") << c.requested;
        }
    }
}

TEST(SwapchainChoiceTest, SurfaceProperties) {
    // In Vulkan a current extent of all ones in both fields means that the surface has no size of
    // its own and takes that of the swapchain.
    constexpr u32 kAny = std::numeric_limits<u32>::max();
    // A maxImageCount of 0 means no upper limit. The minimum extent differs between width and
    // height so that a mix-up of the two would show.
    vk::SurfaceCapabilitiesKHR caps{
        .minImageCount = 2,
        .maxImageCount = 0,
        .currentExtent = {kAny, kAny},
        .minImageExtent = {16, 32},
        .maxImageExtent = {4096, 4096},
        .supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eIdentity | vk::SurfaceTransformFlagBitsKHR::eRotate90,
        .currentTransform = vk::SurfaceTransformFlagBitsKHR::eRotate90,
        .supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eOpaque | vk::CompositeAlphaFlagBitsKHR::eInherit,
    };
    // The requested size is clamped per axis: width 100000 comes down to 4096 and height 10 goes
    // up to 32. The image count is one above the minimum, 2 + 1 = 3.
    auto props = Vulkan::ChooseSurfaceProperties(caps, 100000, 10, false);
    EXPECT_EQ(props.extent, (vk::Extent2D{4096, 32}));
    EXPECT_EQ(props.image_count, 3u);
    // Identity is preferred when supported, even though the current transform is a rotation by 90
    // degrees.
    EXPECT_EQ(props.transform, vk::SurfaceTransformFlagBitsKHR::eIdentity);
    EXPECT_EQ(props.composite_alpha, vk::CompositeAlphaFlagBitsKHR::eOpaque);
    // The last argument asks for one image more, 2 + 2 = 4, which passes because there is no
    // maximum.
    EXPECT_EQ(Vulkan::ChooseSurfaceProperties(caps, 100000, 10, true).image_count, 4u);

    // A fixed extent is taken as it is, whatever was asked.
    caps.currentExtent = vk::Extent2D{800, 600};
    // With the last argument set the count would again be 2 + 2 = 4, so a maximum of 3 makes the
    // cap visible.
    caps.maxImageCount = 3;
    // Identity and opaque are withdrawn here and below, which leaves one supported value for each
    // and forces the choice away from the preferred ones.
    caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    caps.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eInherit;
    props = Vulkan::ChooseSurfaceProperties(caps, 1280, 720, true);
    EXPECT_EQ(props.extent, (vk::Extent2D{800, 600}));
    EXPECT_EQ(props.image_count, 3u); // capped by the maximum
    EXPECT_EQ(props.transform, vk::SurfaceTransformFlagBitsKHR::eRotate90);
    EXPECT_EQ(props.composite_alpha, vk::CompositeAlphaFlagBitsKHR::eInherit);
}

// Acquisition and presentation results are injected by standing between the dispatcher and the
// driver: a forced result replaces the driver's (after the driver ran, for results that still
// acquire or present).
PFN_vkAcquireNextImageKHR g_real_acquire = nullptr;
PFN_vkQueuePresentKHR g_real_present = nullptr;
// Holds for one call: the hook hands it out and puts VK_SUCCESS back. The same goes for
// g_present_result.
VkResult g_acquire_result = VK_SUCCESS;
// False makes the next acquisition skip the driver. That suits results which acquire nothing,
// since neither the index is written nor the semaphore signalled.
bool g_acquire_runs_driver = true;
VkResult g_present_result = VK_SUCCESS;
// Counts the calls that reach the dispatcher. An unchanged count across AcquireNextImage proves
// that the swapchain answered from its own state.
int g_acquire_calls = 0;

// Stands in for vkAcquireNextImageKHR. A driver result other than VK_SUCCESS wins over the
// injected one, which then stays pending for the next call.
VKAPI_ATTR VkResult VKAPI_CALL InjectedAcquire(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                              VkSemaphore semaphore, VkFence fence, uint32_t* index) {
    ++g_acquire_calls;
    // The exchange reads the flag and resets it in one step, so a skipped driver call affects a
    // single acquisition.
    if (std::exchange(g_acquire_runs_driver, true)) {
        const VkResult real = g_real_acquire(device, swapchain, timeout, semaphore, fence, index);
        if (real != VK_SUCCESS) {
            return real;
        }
    }
    return std::exchange(g_acquire_result, VK_SUCCESS);
}

// The driver presents first in all cases, so the wait semaphore is consumed and the image handed
// back even when the caller is then told of an error.
VKAPI_ATTR VkResult VKAPI_CALL InjectedPresent(VkQueue queue, const VkPresentInfoKHR* info) {
    const VkResult real = g_real_present(queue, info);
    if (real != VK_SUCCESS) {
        return real;
    }
    return std::exchange(g_present_result, VK_SUCCESS);
}

// Arms the next acquisition. Inject(VK_SUBOPTIMAL_KHR) still acquires a real image, while
// Inject(VK_ERROR_OUT_OF_DATE_KHR, false) returns the error without one.
void Inject(VkResult acquire, bool runs_driver = true) {
    g_acquire_result = acquire;
    g_acquire_runs_driver = runs_driver;
}

// Gives each test a window, an instance with its hooks in place and the objects to draw one frame
// at a time. Tests create their own swapchain as a local, so it is gone before the fixture's
// destructor runs.
class SwapchainTest : public testing::Test {
protected:
    // Runs once before the first fixture is built. The variables have to be in the environment
    // before an instance is created, because the validation layer reads its settings at that
    // point.
    static void SetUpTestSuite() {
        setenv("KQ_VK_VALIDATION_SYNC", "1", 1);
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    }

    SwapchainTest()
        : window{640, 360, "Quenrow swapchain test"}, instance{window, -1, true, false},
          validation{instance.GetInstance()} {
        // The real functions must be saved before the hooks replace them. Saved afterwards,
        // g_real_acquire would point at InjectedAcquire, which would then call itself without end.
        g_real_acquire = VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR;
        g_real_present = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueuePresentKHR;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR = InjectedAcquire;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueuePresentKHR = InjectedPresent;
        g_acquire_calls = 0;
        // Clears any acquisition result that an earlier test armed but did not use up.
        Inject(VK_SUCCESS);
        const vk::Device device = instance.GetDevice();
        // Show begins the same command buffer again for every frame. That implicit reset is
        // allowed only if the pool was created with eResetCommandBuffer.
        pool = device
                   .createCommandPool({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = device.allocateCommandBuffers({.commandPool = pool, .commandBufferCount = 1}).value[0];
        // Created unsignalled, as a submission requires. Show returns it to that state before it
        // ends.
        fence = device.createFence({}).value;
    }

    ~SwapchainTest() override {
        const vk::Device device = instance.GetDevice();
        // The fence and the pool may not be destroyed while the queue still uses them. Destroying
        // the pool also frees cmdbuf.
        EXPECT_EQ(device.waitIdle(), vk::Result::eSuccess);
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR = g_real_acquire;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueuePresentKHR = g_real_present;
        // Taken after the objects above are destroyed, so complaints about their destruction count
        // too. Any warning or error collected fails the test, even if all its own expectations
        // held.
        const auto messages = validation.Take();
        for (const std::string& message : messages) {
            ADD_FAILURE() << message;
        }
        EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    }

    // Tests compare with the size the window reports and not with the 640 by 360 asked for.
    u32 WindowWidth() const {
        return static_cast<u32>(window.GetWidth());
    }
    u32 WindowHeight() const {
        return static_cast<u32>(window.GetHeight());
    }

    // The presenter's side of one image after a successful acquisition: clear it, make it
    // presentable, submit between the two semaphores, present.
    bool Show(Vulkan::Swapchain& swapchain) {
        // The image and both semaphores are fetched before Present, which advances the frame index
        // and with it the acquired semaphore in use.
        const vk::Image image = swapchain.Image();
        const vk::Semaphore acquired = swapchain.GetImageAcquiredSemaphore();
        const vk::Semaphore ready = swapchain.GetPresentReadySemaphore();
        EXPECT_EQ(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}), vk::Result::eSuccess);
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The source stage equals the stage at which the submission waits for the acquired
        // semaphore, so the layout change cannot start before the image is available. The old
        // contents may be dropped through eUndefined because the clear overwrites the whole image.
        const vk::ImageMemoryBarrier2 to_clear{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_clear});
        const vk::ClearColorValue colour{std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}};
        cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, colour, range);
        // No later stage on this queue needs the image, hence eNone. The ready semaphore,
        // signalled after all commands, orders the change to the present layout before the
        // presentation.
        const vk::ImageMemoryBarrier2 to_present{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eNone,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::ePresentSrcKHR,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_present});
        EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        const vk::SemaphoreSubmitInfo wait{.semaphore = acquired, .stageMask = vk::PipelineStageFlagBits2::eTransfer};
        const vk::SemaphoreSubmitInfo signal{.semaphore = ready, .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
        const vk::CommandBufferSubmitInfo command{.commandBuffer = cmdbuf};
        const vk::SubmitInfo2 submit{
            .waitSemaphoreInfoCount = 1,
            .pWaitSemaphoreInfos = &wait,
            .commandBufferInfoCount = 1,
            .pCommandBufferInfos = &command,
            .signalSemaphoreInfoCount = 1,
            .pSignalSemaphoreInfos = &signal,
        };
        EXPECT_EQ(instance.GetGraphicsQueue().submit2(submit, fence), vk::Result::eSuccess);
        // The result is kept and not returned at once: the fence must be waited for and reset even
        // when the presentation asks for a recreation.
        const bool presented = swapchain.Present();
        // Once the fence is signalled the command buffer is no longer pending, so the next Show
        // may record it again. The fence covers the submission, not the presentation.
        EXPECT_EQ(instance.GetDevice().waitForFences(fence, true, std::numeric_limits<u64>::max()),
                  vk::Result::eSuccess);
        EXPECT_EQ(instance.GetDevice().resetFences(fence), vk::Result::eSuccess);
        return presented;
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // messenger goes before its instance and the instance before the window.
    Frontend::WindowSDL window;
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::Fence fence;
};

TEST_F(SwapchainTest, CreatesOnTheWindowAndCyclesItsSemaphores) {
    Vulkan::Swapchain swapchain{instance, window};
    ASSERT_TRUE(swapchain.GetHandle());
    EXPECT_EQ(swapchain.GetWidth(), WindowWidth());
    EXPECT_EQ(swapchain.GetHeight(), WindowHeight());
    EXPECT_EQ(swapchain.GetExtent(), (vk::Extent2D{WindowWidth(), WindowHeight()}));
    EXPECT_FALSE(swapchain.GetHDR());
    const u32 n = swapchain.GetImageCount();
    const auto caps = instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(swapchain.GetSurface()).value;
    EXPECT_GE(n, caps.minImageCount + 1);
    // The two rings differ in size: with n = 3 there are 8 acquired semaphores but 3 ready ones,
    // one per image.
    EXPECT_EQ(swapchain.AcquiredSemaphoreCount(), 2 * n + 2);
    EXPECT_EQ(swapchain.PresentReadySemaphoreCount(), n);
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    EXPECT_TRUE(format == Format::eB8G8R8A8Unorm || format == Format::eR8G8B8A8Unorm) << vk::to_string(format);

    // frame_index runs through every acquired semaphore and wraps.
    for (u32 frame = 0; frame < 2 * (2 * n + 2) + 1; ++frame) {
        EXPECT_EQ(swapchain.GetFrameIndex(), frame % (2 * n + 2));
        ASSERT_TRUE(swapchain.AcquireNextImage()) << frame;
        EXPECT_LT(swapchain.GetImageIndex(), n);
        ASSERT_TRUE(Show(swapchain)) << frame;
    }
    // A recreation starts the ring again.
    ASSERT_NE(swapchain.GetFrameIndex(), 0u);
    ASSERT_TRUE(swapchain.Recreate(WindowWidth(), WindowHeight()));
    EXPECT_EQ(swapchain.GetFrameIndex(), 0u);
    EXPECT_FALSE(swapchain.NeedsRecreation());
    // The same HDR setting neither waits nor recreates.
    const vk::SwapchainKHR handle = swapchain.GetHandle();
    swapchain.SetHDR(false);
    EXPECT_EQ(swapchain.GetHandle(), handle);
}

// A window can have no area, for instance while minimised, and Vulkan forbids a swapchain of zero
// width or height. Create and Recreate must refuse and leave the present swapchain untouched.
TEST_F(SwapchainTest, ZeroExtentIsNeverRequested) {
    Vulkan::Swapchain swapchain{instance, window};
    const vk::SwapchainKHR handle = swapchain.GetHandle();
    // One zero side is enough to refuse, so each side is tried alone as well as both together.
    for (const auto& [w, h] : {std::pair{0u, 0u}, std::pair{0u, 100u}, std::pair{100u, 0u}}) {
        EXPECT_FALSE(swapchain.Create(w, h));
        EXPECT_FALSE(swapchain.Recreate(w, h));
        EXPECT_EQ(swapchain.GetHandle(), handle);
        EXPECT_EQ(swapchain.GetWidth(), WindowWidth());
    }
    // The kept handle must also still work, which a full frame proves.
    ASSERT_TRUE(swapchain.AcquireNextImage());
    EXPECT_TRUE(Show(swapchain));
}

TEST_F(SwapchainTest, AcquireResults) {
    Vulkan::Swapchain swapchain{instance, window};
    struct Case {
        VkResult injected;
        bool runs_driver;
    };
    // The driver is skipped for all three, as they stand for acquisitions that gave no image. A
    // real call would leave an image acquired and a semaphore signalled with nobody to use them.
    for (const Case c : {Case{VK_ERROR_OUT_OF_DATE_KHR, false}, Case{VK_ERROR_SURFACE_LOST_KHR, false},
                         Case{VK_ERROR_UNKNOWN, false}}) {
        Inject(c.injected, c.runs_driver);
        EXPECT_FALSE(swapchain.AcquireNextImage()) << c.injected;
        EXPECT_TRUE(swapchain.NeedsRecreation());
        // Later calls say the same without asking the driver, until a recreation.
        const int calls = g_acquire_calls;
        // The injected result is already spent, so the driver would now succeed. The refusal comes
        // from the swapchain's own flag.
        EXPECT_FALSE(swapchain.AcquireNextImage());
        EXPECT_EQ(g_acquire_calls, calls);
        ASSERT_TRUE(swapchain.Recreate(WindowWidth(), WindowHeight()));
        ASSERT_TRUE(swapchain.AcquireNextImage());
        ASSERT_TRUE(Show(swapchain));
    }
}

TEST_F(SwapchainTest, SuboptimalImageIsPresentedBeforeTheRecreation) {
    Vulkan::Swapchain swapchain{instance, window};
    // The driver runs here, so there is a real image and a semaphore that will be signalled, and
    // the frame has to be completed.
    Inject(VK_SUBOPTIMAL_KHR);
    ASSERT_TRUE(swapchain.AcquireNextImage()); // an image was acquired: it is used and presented
    EXPECT_TRUE(swapchain.NeedsRecreation());
    EXPECT_FALSE(Show(swapchain)); // presented, and the caller is told to recreate
    // The false from Show does not mean that the frame was dropped: the index moved on as after
    // any presentation.
    EXPECT_EQ(swapchain.GetFrameIndex(), 1u);
    const int calls = g_acquire_calls;
    EXPECT_FALSE(swapchain.AcquireNextImage()); // the next acquisition asks for the recreation
    EXPECT_EQ(g_acquire_calls, calls);
    ASSERT_TRUE(swapchain.Recreate(WindowWidth(), WindowHeight()));
    ASSERT_TRUE(swapchain.AcquireNextImage());
    EXPECT_TRUE(Show(swapchain));
}

TEST_F(SwapchainTest, PresentResults) {
    Vulkan::Swapchain swapchain{instance, window};
    // The recreation at the end of each round sets the frame index back to 0, which is why both
    // rounds expect 1 after one frame.
    for (const VkResult injected : {VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DATE_KHR}) {
        ASSERT_TRUE(swapchain.AcquireNextImage());
        // Set just before Show, because the hook uses it up at the next presentation.
        g_present_result = injected;
        EXPECT_FALSE(Show(swapchain)) << injected;
        EXPECT_EQ(swapchain.GetFrameIndex(), 1u); // the index advances all the same
        EXPECT_TRUE(swapchain.NeedsRecreation());
        EXPECT_FALSE(swapchain.AcquireNextImage()); // even though the driver would succeed
        ASSERT_TRUE(swapchain.Recreate(WindowWidth(), WindowHeight()));
    }
    ASSERT_TRUE(swapchain.AcquireNextImage());
    EXPECT_TRUE(Show(swapchain));
}

// The stopping results: the process ends; a lost device first prints the breadcrumb report (on
// standard output, sent to standard error here so that the death test sees it).
void AcquireAndStop(VkResult injected) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    Frontend::WindowSDL window{640, 360, "Quenrow swapchain death test"};
    Vulkan::Instance instance{window, -1, false, false};
    Vulkan::Swapchain swapchain{instance, window};
    g_real_acquire = VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR = InjectedAcquire;
    // The driver is left out, so the result reaches the swapchain whatever the real surface would
    // answer.
    Inject(injected, false);
    swapchain.AcquireNextImage();
    // Reached if the acquisition returns after all. Exit code 0 then fails the expected 23.
    std::exit(0);
}

TEST(SwapchainDeathTest, UnknownAcquireResultsStop) {
    // The threadsafe style starts the test program anew for each death test instead of merely
    // forking it, which matters when the parent process may already have driver threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is searched in the child's standard error. The (.|\n)* part lets other log lines
    // stand between the two messages.
    EXPECT_EXIT(AcquireAndStop(VK_ERROR_OUT_OF_HOST_MEMORY), testing::ExitedWithCode(23),
                "Swapchain acquire returned unknown result ErrorOutOfHostMemory(.|\n)*Unreachable code!");
    // The order within the pattern is part of the check: the device lost line has to come before
    // the message about the unknown result.
    EXPECT_EXIT(AcquireAndStop(VK_ERROR_DEVICE_LOST), testing::ExitedWithCode(23),
                "GPU: device lost \\(swapchain acquire\\)(.|\n)*"
                "Swapchain acquire returned unknown result ErrorDeviceLost");
}

} // namespace vk_swapchain_test
