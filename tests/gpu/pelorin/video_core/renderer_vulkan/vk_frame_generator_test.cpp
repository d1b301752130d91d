// The frame generator on lavapipe with validation on: its inputs pass and dumps, the camera and the
// history reset it hands to DLSS Frame Generation (through the test-only bridge, with NVIDIA's vendor
// id standing in), the generated counts, the hudless copy and its views, the UI composition pass, the
// fallbacks at construction and at the first FSR 3.1 generation, and FSR 3.1 generation through the
// test-only effects library in a folder of the test's own.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dlss_bridge/dellmast_dlss_bridge.h"
#include "fake_ffx316_effects.h"
#include "ffx_vk_fsr3_3_1_6_framegen.h"
#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"
#include "framegen_blend_comp.h"
#include "frame_gen_sample_comp.h"
#include "frame_gen_ui_comp.h"
#include "kq_test_paths.h"
#include "shim/dellmast_settings.h"
#include "test_dlss_bridge.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"
#include "vk_test_util.h"

namespace VkFrameGeneratorTest {

namespace fs = std::filesystem;
using Vulkan::Dlss;
using Vulkan::FrameGenCamera;
using Vulkan::FrameGenerator;

// Both libraries are copied into the suite's temporary folder by SetUpTestSuite and loaded from
// there, not from these build paths, so the cases decide which folder the code under test looks
// into.
constexpr const char* kBridgeBuilt = KQ_BINARY_DIR "/tests/gpu/pelorin/video_core/renderer_vulkan/libkq_test_dlss_bridge.so";
constexpr const char* kEffectsBuilt = KQ_BINARY_DIR "/tests/gpu/fsr-vulkan/libfake_ffx316_effects.so";
// One mip level and one array layer of the colour aspect, which is the whole of the motion image
// that Capture clears.
constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
// Frame creates its images with these flags and Generate passes the same constant on, so the
// generator is told the usage the image really has. MakeImage adds the two transfer flags, but
// they are already in here, so the two stay equal.
constexpr vk::ImageUsageFlags kFrameUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                            vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                                            vk::ImageUsageFlagBits::eColorAttachment;
// Storage usage is what lets a compute pass write the picture: the UI pass case binds such an
// image as its storage image.
constexpr vk::ImageUsageFlags kOutputUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                                             vk::ImageUsageFlagBits::eStorage;

// Returns each line of `out` that holds `prefix`, from the prefix up to and including the newline.
// Text in front of the prefix is dropped. The search goes on from that newline, so a line with the
// prefix twice is added once. It expects printed text in which every matching line ends with a
// newline.
std::string Captured(const std::string& out, const char* prefix) {
    std::string lines;
    size_t at = 0;
    while ((at = out.find(prefix, at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        lines += out.substr(at, end - at + 1);
        at = end;
    }
    return lines;
}

// Counts matches that may overlap, as the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The messages searched for here do not overlap themselves, so for them it
// is the plain count.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The view is declared after the image and is therefore destroyed before it, as members go in
// reverse order of declaration.
struct Image {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

/// A host-visible buffer, mapped.
struct HostBuffer {
    // The usage flags cover the three jobs the buffer has in these tests: source of Upload, target
    // of Read, and storage buffer of Sampler. The object owns raw handles, so it is kept as a
    // local or behind a unique_ptr in `uploads` and is not copied.
    HostBuffer(VmaAllocator allocator_, size_t size_) : allocator{allocator_}, size{size_} {
        const VkBufferCreateInfo ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                    .size = size,
                                    .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        // The buffer is mapped for its whole life, so `mapped` needs no map and unmap calls.
        // Random host access is asked for because the CPU reads from it too. Such memory need not
        // be coherent, which is why readers call Invalidate first.
        const VmaAllocationCreateInfo alloc{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                     VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &ci, &alloc, &buffer, &allocation, &info), VK_SUCCESS);
        mapped = info.pMappedData;
    }
    // Frees at once without waiting for the GPU. Commands that use the buffer must have finished:
    // Read and Sample call Finish before their local goes away, and TearDown does so before it
    // clears `uploads`.
    ~HostBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    // Makes the GPU's writes visible to the CPU where the memory is not coherent. Call it after
    // Finish and before reading `mapped`; earlier it could leave stale bytes in the cache.
    void Invalidate() {
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
    VmaAllocator allocator;
    size_t size;
    VkBuffer buffer{};
    VmaAllocation allocation{};
    void* mapped = nullptr;
};

/// Settings kept and restored around each case; a device with validation and its draw scheduler.
FrameGenCamera Camera(float near_plane = 0.5f, float far_plane = 500.0f, float fov = 1.2f, bool matrices = true) {
    // The defaults form a camera that EndCapture accepts: near above 0, far beyond near, field of
    // view above 0. Cases change one of these to get a camera that is rejected.
    FrameGenCamera camera{.near_plane = near_plane, .far_plane = far_plane, .vertical_fov = fov,
                          .has_matrices = matrices};
    // The near plane also marks the matrix, so a test can read from view_to_clip[0][0] whose
    // matrix reached the bridge. After a rejected camera it still has to show the near plane of
    // the last accepted one.
    camera.view_to_clip[0] = near_plane;
    return camera;
}

// A case makes its pictures with Depth, Frame and Outputs, then runs Capture followed by Generate
// for each game frame, the order in which the generator expects them. For DLSS, ReadyDlss has to
// come before Make, because the generator picks its provider while it is constructed. The two
// loaded test libraries are shared by the suite, while the device, scheduler and generator are new
// for each case.
class FrameGenFixture : public testing::Test {
protected:
    // Builds the folder tree that the cases point the code at: `dlss` with the bridge and a vendor
    // file, and `effects` with the library and two shader modules. The ASSERTs matter because the
    // cases call through the pointers taken here without testing them.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kq_fg_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "dlss");
        // Modes are set explicitly here and below, so neither the umask nor the mode of the built
        // file decides what the code under test finds.
        fs::permissions(root / "dlss", fs::perms(0700));
        fs::copy_file(kBridgeBuilt, root / "dlss" / "ostlen_dlss.so");
        fs::permissions(root / "dlss" / "ostlen_dlss.so", fs::perms(0644));
        // DLSS counts as installed only with both files present, as the message in the
        // construction cases says. This one is plain text and cannot be loaded as a library. The
        // temporary stream closes at the end of the statement, so the file is complete before it
        // is looked at.
        std::ofstream{root / "dlss" / "nvngx_dlss.so"} << "vendor";
        // The loader keeps one instance per file, so the script fetched here is the one read by
        // the bridge that Dlss::Open loads from the same folder. The handle stays open, which
        // keeps `script` valid after a case has destroyed its Dlss object.
        void* const bridge = dlopen((root / "dlss" / "ostlen_dlss.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge, nullptr) << dlerror();
        script = reinterpret_cast<KqTestDlssScriptFn>(dlsym(bridge, "KqTestDlssScript"))();
        fs::create_directory(root / "effects");
        fs::permissions(root / "effects", fs::perms(0755));
        const fs::path effects = root / "effects" / kFfxVkFsr3_3_1_6EffectsLibraryName;
        fs::copy_file(kEffectsBuilt, effects);
        fs::permissions(effects, fs::perms(0755));
        // Both module files get the SPIR-V of the blend shader, whatever their names say. sizeof
        // yields the byte count because the symbol is an array; with a pointer it would write only
        // a few bytes.
        for (const char* module :
             {"fsr3_3_1_6_fi_ffx_frameinterpolation.spv", "fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv"}) {
            std::ofstream out{root / "effects" / module, std::ios::binary};
            out.write(reinterpret_cast<const char*>(FRAMEGEN_BLEND_COMP), sizeof(FRAMEGEN_BLEND_COMP));
        }
        // Loaded from the copy and left open for the same reason as the bridge: the reset and
        // record functions must act on the instance that the FSR 3.1 code uses, and stay callable
        // for the whole suite.
        void* const library = dlopen(effects.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        effects_reset = reinterpret_cast<FakeEffectsResetFunc>(dlsym(library, "fakeEffectsReset"));
        effects_record = reinterpret_cast<FakeEffectsGetRecordFunc>(dlsym(library, "fakeEffectsGetRecord"));
    }
    // The error_code overload keeps a failed clean-up from throwing. Removing the files while the
    // libraries are still loaded is fine on Linux, where a mapped file lives on after its name is
    // gone.
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Puts the shared state back to a known start: the script and the effects record live in
    // libraries that outlast a case, so counters and forced failures of the previous case would
    // carry over. The environment variable is removed for the process and is not put back by
    // TearDown.
    void SetUp() override {
        KqSettings::Values& s = KqSettings::Get();
        // TearDown restores by index, so the order here must match: frame_gen, multiplier, DLSS
        // maximum.
        saved = {s.frame_gen.load(), s.frame_gen_multiplier.load(), s.dlssg_max_multiplier.load()};
        saved_problem = s.frame_gen_problem.load();
        *script = KqTestDlssScriptData{};
        effects_reset();
        unsetenv("KQ_GPU_USER_DIR");
        // Nothing lies beside the test executable: FSR 3.1 fails at context creation there.
        FfxVkFsr3_3_1_6Internal::SetEffectsFolder((root / "none").string());
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        // Collects messages from before the scheduler exists, so that errors made while the
        // scheduler is created count against the case too.
        validation = std::make_unique<VkTest::ValidationMessages>(instance->GetInstance());
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
    }
    // The order matters. Finish comes first, since the generator, images and upload buffers may
    // still be in use by the GPU. The global Dlss pointer is cleared before its object is
    // destroyed. The scheduler goes before the messages are taken, so its own destruction is
    // covered, and the message collector goes before the instance it was made from.
    void TearDown() override {
        scheduler->Finish();
        generator.reset();
        images.clear();
        uploads.clear();
        Dlss::SetForTests(nullptr);
        dlss.reset();
        Dlss::SetVendorIdForTests(0);
        FfxVkFsr3_3_1_6Internal::SetEffectsFolder("");
        scheduler.reset();
        const auto messages = validation->Take();
        // A validation message fails the case even if its other expectations held. The streamed
        // front() is evaluated only when the expectation fails, that is when the list is not
        // empty.
        EXPECT_TRUE(messages.empty()) << messages.front();
        validation.reset();
        instance.reset();
        KqSettings::Values& s = KqSettings::Get();
        s.frame_gen = saved[0];
        s.frame_gen_multiplier = saved[1];
        s.dlssg_max_multiplier = saved[2];
        s.frame_gen_problem = saved_problem;
    }

    /// DLSS ready on the device with NVIDIA's vendor id and `max_count` generated frames at most.
    void ReadyDlss(int max_count) {
        // The assignment below destroys an earlier Dlss object, so the global pointer to it has to
        // go first.
        Dlss::SetForTests(nullptr);
        // Written before Open, so the bridge reports this maximum whenever it is asked. With 0 the
        // object still becomes available, but the generator then turns to FSR 3.1.
        script->max_count = max_count;
        Dlss::SetVendorIdForTests(0x10DE);
        testing::internal::CaptureStdout();
        dlss = Dlss::Open(nullptr, root / "dlss");
        ASSERT_NE(dlss, nullptr);
        // The names are collected and dropped: instance and device exist already, so nothing is
        // enabled from this list. The calls run the same path as a start with DLSS, extensions
        // first and Initialize after them.
        std::vector<const char*> names;
        dlss->AppendInstanceExtensions(names);
        dlss->AppendDeviceExtensions(instance->GetInstance(), instance->GetPhysicalDevice(), names);
        dlss->Initialize(instance->GetInstance(), instance->GetPhysicalDevice(), instance->GetDevice());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(dlss->Available()) << out;
        // Published only once it is available. From here on a generator made by Make finds it.
        Dlss::SetForTests(dlss.get());
    }

    /// A generator made with `frame_gen`; returns what construction printed.
    std::string Make(int frame_gen, int multiplier = 2) {
        // Both settings are written before the constructor runs, because it reads them and may
        // change them: a request for DLSS without a usable bridge leaves frame_gen at FSR 3.1.
        KqSettings::Get().frame_gen = frame_gen;
        KqSettings::Get().frame_gen_multiplier = multiplier;
        testing::internal::CaptureStdout();
        // The new generator is constructed before the assignment destroys an old one. Cases that
        // make several reset `generator` themselves first, so that two never exist side by side.
        generator = std::make_unique<FrameGenerator>(*instance, *scheduler);
        return testing::internal::GetCapturedStdout();
    }

    /// An image that lives until the case's work has finished.
    Image& MakeImage(vk::Format format, u32 w, u32 h, vk::ImageUsageFlags usage,
                     vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        // Adding to the end of a deque leaves references to its elements valid, so the reference
        // returned here survives later calls. With a vector the earlier images could move.
        Image& out = images.emplace_back();
        out.image = VideoCore::UniqueImage{instance->GetDevice(), instance->GetAllocator()};
        // Both transfer usages are added whatever the caller asks for, so that Upload and Read
        // work on each image. The content is undefined until something is uploaded or rendered.
        out.image.Create({.imageType = vk::ImageType::e2D,
                          .format = format,
                          .extent = {w, h, 1},
                          .mipLevels = 1,
                          .arrayLayers = 1,
                          .samples = vk::SampleCountFlagBits::e1,
                          .tiling = vk::ImageTiling::eOptimal,
                          .usage = usage | vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc,
                          .initialLayout = vk::ImageLayout::eUndefined});
        out.view = instance->GetDevice()
                       .createImageViewUnique({.image = out.image.image,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = format,
                                               .subresourceRange = {aspect, 0, 1, 0, 1}})
                       .value;
        return out;
    }

    // Records a barrier into the current command buffer that waits for all earlier commands and
    // holds back all later ones. That is wider than needed, but it spares the callers from naming
    // stages. From the undefined layout the old content may be lost, so that is used only before a
    // full overwrite.
    void Transition(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        const vk::ImageMemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                              .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                              .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                              .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                               vk::AccessFlagBits2::eMemoryWrite,
                                              .oldLayout = from,
                                              .newLayout = to,
                                              .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                              .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                              .image = image,
                                              .subresourceRange = {aspect, 0, 1, 0, 1}};
        scheduler->CommandBuffer().pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    /// Fills `image` (undefined) with `bytes` and leaves it in `layout`.
    void Upload(vk::Image image, const void* bytes, size_t size, u32 w, u32 h, vk::ImageLayout layout,
                vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        // `size` counts bytes and `bytes` must hold w x h texels without row padding, because the
        // copy below leaves the row length at 0, meaning tightly packed. `w` and `h` are the whole
        // image: the transition from undefined does not preserve what the copy leaves out.
        auto buffer = std::make_unique<HostBuffer>(instance->GetAllocator(), size);
        std::memcpy(buffer->mapped, bytes, size);
        Transition(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal, aspect);
        const vk::BufferImageCopy copy{.imageSubresource = {aspect, 0, 0, 1}, .imageExtent = {w, h, 1}};
        scheduler->CommandBuffer().copyBufferToImage(buffer->buffer, image, vk::ImageLayout::eTransferDstOptimal, copy);
        Transition(image, vk::ImageLayout::eTransferDstOptimal, layout, aspect);
        // The copy is only recorded so far. The buffer moves into `uploads` to stay alive until
        // TearDown has waited for the GPU.
        uploads.push_back(std::move(buffer));
    }

    /// The bytes of `image` (in `layout`, 4 bytes a pixel) after everything recorded so far.
    std::vector<u8> Read(vk::Image image, vk::ImageLayout layout, u32 w, u32 h) {
        // Four bytes per pixel are assumed, so this suits the RGBA8 and BGRA8 pictures and not the
        // float ones. `layout` must be one that a transfer may read from, general or transfer
        // source.
        HostBuffer buffer{instance->GetAllocator(), size_t{w} * h * 4};
        // A global memory barrier is enough, as the image keeps its layout: the copy just has to
        // see what earlier commands wrote.
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
        scheduler->CommandBuffer().pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {w, h, 1}};
        scheduler->CommandBuffer().copyImageToBuffer(image, layout, buffer.buffer, copy);
        // Submits and waits, so the commands recorded before this call have run as well. A command
        // buffer handle fetched before must not be used after it.
        scheduler->Finish();
        buffer.Invalidate();
        const u8* data = static_cast<const u8*>(buffer.mapped);
        // The vector is built from the mapped memory before the local buffer is destroyed.
        return {data, data + buffer.size};
    }

    /// A depth image of `w` x `h` with a value per pixel, in the general layout.
    const Image& Depth(u32 w, u32 h, std::vector<float>* values = nullptr) {
        const Image& depth = MakeImage(vk::Format::eD32Sfloat, w, h, vk::ImageUsageFlagBits::eSampled,
                                vk::ImageAspectFlagBits::eDepth);
        std::vector<float> texels(size_t{w} * h);
        for (size_t i = 0; i < texels.size(); ++i) {
            // Gives every pixel its own value strictly between 0 and 1. For 13 x 7 pixels they run
            // from 1/94 to 91/94, so a shifted, transposed or cleared copy cannot match by chance.
            texels[i] = static_cast<float>(i + 1) / static_cast<float>(texels.size() + 3);
        }
        Upload(depth.image.image, texels.data(), texels.size() * 4, w, h, vk::ImageLayout::eGeneral,
               vk::ImageAspectFlagBits::eDepth);
        if (values != nullptr) {
            *values = texels;
        }
        return depth;
    }

    /// One frame's capture from `depth`, with the motion image cleared to `motion`.
    void Capture(const Image& depth, u32 w, u32 h, const FrameGenCamera& camera = Camera(), bool valid = true,
                 std::array<float, 4> motion = {0.25f, -0.5f, 0, 0}) {
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // The generator hands out the view of its motion image for the upscaler to write. It
        // returns an empty view when frame generation is off, which counts as a failure here; the
        // case that expects it calls BeginCapture directly.
        const vk::ImageView view = generator->BeginCapture(cmdbuf, *depth.view, w, h);
        ASSERT_TRUE(view);
        // The layout stays general on both sides. The barrier just makes the clear wait for
        // compute shader work on the motion image.
        const vk::ImageMemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                              .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                              .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                              .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                              .oldLayout = vk::ImageLayout::eGeneral,
                                              .newLayout = vk::ImageLayout::eGeneral,
                                              .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                              .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                              .image = generator->MotionImage(),
                                              .subresourceRange = kColor};
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        // Takes the place of the upscaler's motion pass. The image has two half-float channels, so
        // only the first two values of `motion` are stored. The defaults 0.25 and -0.5 are exact
        // in that format and can be compared bit by bit in the dump.
        cmdbuf.clearColorImage(generator->MotionImage(), vk::ImageLayout::eGeneral,
                               vk::ClearColorValue{motion}, kColor);
        // Hands the clear on as if a compute shader had written the image, so that a later barrier
        // starting from the compute stage also waits for the clear. Without it the generator could
        // read the motion before it is there.
        const vk::MemoryBarrier2 written{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                         .dstAccessMask = vk::AccessFlagBits2::eShaderWrite};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &written});
        // The jitter values are exact in binary, so the cases may compare them for equality once
        // they arrive at the bridge.
        generator->EndCapture(cmdbuf, {0.25f, -0.125f}, valid, camera);
    }

    /// Frame images in the general layout as the presenter hands them over.
    const Image& Frame(u32 w, u32 h, u8 value = 0x40) {
        const Image& frame = MakeImage(vk::Format::eR8G8B8A8Unorm, w, h, kFrameUsage);
        // One value fills all four channels, alpha included. The default gives 0x40 in alpha too,
        // which differs from the 0xFF that the UI pass writes.
        const std::vector<u8> bytes(size_t{w} * h * 4, value);
        Upload(frame.image.image, bytes.data(), bytes.size(), w, h, vk::ImageLayout::eGeneral);
        return frame;
    }

    // The outputs are not uploaded to, so Generate gets them with undefined content and layout and
    // has to move them itself. The returned entries hold plain handles; `images` owns what they
    // refer to until TearDown.
    std::vector<FrameGenerator::Output> Outputs(u32 count, u32 w, u32 h) {
        std::vector<FrameGenerator::Output> outputs;
        for (u32 i = 0; i < count; ++i) {
            const Image& image = MakeImage(vk::Format::eR8G8B8A8Unorm, w, h, kOutputUsage);
            outputs.push_back({image.image.image, *image.view});
        }
        return outputs;
    }

    // Runs the generator on the current command buffer and returns how many outputs it filled. A
    // null `hudless` is passed as null handles, which means that the frame comes without a picture
    // before its UI.
    u32 Generate(const Image& frame, const std::vector<FrameGenerator::Output>& outputs, u32 w, u32 h,
                 const Image* hudless = nullptr) {
        const u32 count = generator->Generate(scheduler->CommandBuffer(), frame.image.image, *frame.view, kFrameUsage,
                                              hudless ? hudless->image.image : vk::Image{},
                                              hudless ? *hudless->view : vk::ImageView{}, w, h, outputs);
        // The presenter submits every frame it prepared.
        scheduler->Flush();
        return count;
    }

    // Copies the raw bytes the bridge stored into a typed record, so the result does not change
    // with later calls. It shows the last evaluate call: when one Generate makes three frames,
    // that is the third.
    KqDlssgEvaluate LastEvaluate() const {
        KqDlssgEvaluate record{};
        std::memcpy(&record, script->frame_gen_record, sizeof(record));
        return record;
    }

    // These belong to the suite and not to a case. Two of the pointers lead into loaded libraries,
    // so what they reach has to be reset in SetUp.
    static inline fs::path root;
    static inline KqTestDlssScriptData* script = nullptr;
    static inline FakeEffectsResetFunc effects_reset = nullptr;
    static inline FakeEffectsGetRecordFunc effects_record = nullptr;
    std::array<int, 3> saved{};
    // Kept as a bare pointer, like the setting itself; the text is neither copied nor owned.
    const char* saved_problem = nullptr;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<VkTest::ValidationMessages> validation;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Dlss> dlss;
    std::unique_ptr<FrameGenerator> generator;
    // Sources of recorded copies, which may be freed only after the GPU has finished with them.
    std::vector<std::unique_ptr<HostBuffer>> uploads;
    std::deque<Image> images;
};

// Covers the choice of provider at construction: what is printed, which setting is left behind,
// which problem text is stored and which highest multiplier is published.
TEST_F(FrameGenFixture, ConstructionFallsBackFromDlssAndNamesTheProvider) {
    struct Case {
        int frame_gen;
        int multiplier;
        int bridge_max; // -1: no DLSS object
        const char* printed;
        int after;
        bool problem;
        int dlssg_max;
    };
    // The published maximum is the bridge's generated frames plus the game frame: 3 gives 4, 1
    // gives 2, and 0 or no bridge gives 1. The printed multiplier is the request cut to that, so
    // 4x with a bridge maximum of 1 prints 2x. FSR 3.1 prints 2x whatever was asked.
    const Case cases[] = {
        {2, 2, -1,
         "Frame generation: DLSS Frame Generation unavailable (ostlen_dlss.so and nvngx_dlss.so are not installed); "
         "using FSR 3.1\nFrame generation: FSR 3.1, 2x\n",
         1, true, 1},
        {2, 4, 0,
         "Frame generation: DLSS Frame Generation unavailable (GeForce RTX 40 or newer, nvngx_dlssg.so and a current "
         "driver are needed); using FSR 3.1\nFrame generation: FSR 3.1, 2x\n",
         1, true, 1},
        {2, 4, 3, "Frame generation: DLSS, 4x\n", 2, false, 4},
        {2, 4, 1, "Frame generation: DLSS, 2x\n", 2, false, 2},
        {1, 4, -1, "Frame generation: FSR 3.1, 2x\n", 1, false, 1},
        {0, 2, -1, "", 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // The generator goes before the DLSS object it was made with, and the global pointer is
        // cleared before that object is destroyed.
        generator.reset();
        Dlss::SetForTests(nullptr);
        dlss.reset();
        if (c.bridge_max >= 0) {
            ReadyDlss(c.bridge_max);
        } else {
            // A DLSS object of its own that is unavailable stands for "no bridge" only when absent:
            // the executable's folder holds none.
            ASSERT_EQ(Dlss::Get(), nullptr);
        }
        // Cleared so that the text of an earlier fallback cannot pass for the result of this case.
        KqSettings::Get().frame_gen_problem = nullptr;
        EXPECT_EQ(Make(c.frame_gen, c.multiplier), c.printed);
        EXPECT_EQ(KqSettings::Get().frame_gen.load(), c.after);
        EXPECT_EQ(KqSettings::Get().dlssg_max_multiplier.load(), c.dlssg_max);
        const char* problem = KqSettings::Get().frame_gen_problem.load();
        if (c.problem) {
            ASSERT_NE(problem, nullptr);
            // The stored text is the same for a missing bridge and for a bridge maximum of 0,
            // although the printed lines differ.
            EXPECT_STREQ(problem, "DLSS Frame Generation needs a GeForce RTX 40 or newer");
        } else {
            EXPECT_EQ(problem, nullptr);
        }
    }
}

// The folder set in SetUp does not exist, so the FSR 3.1 context cannot be made. Make still
// succeeds, since the context is first created in Generate, and that is where the failure has to
// show and switch the setting off.
TEST_F(FrameGenFixture, TheFirstFsr3GenerationWithoutTheEffectsSwitchesFrameGenerationOff) {
    Make(KqSettings::FrameGenFsr3);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    Capture(depth, 16, 8);
    // The streams are captured apart because the failure shows on both: the generator's one line
    // goes to stdout, and two lines of the FSR 3.1 code go to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Generate(frame, outputs, 32, 16), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Frame generation: FSR 3.1 frame generation context creation failed; off\n");
    EXPECT_EQ(Occurrences(err, "FSR3.1.6 "), 2u) << err;
    EXPECT_EQ(KqSettings::Get().frame_gen.load(), KqSettings::FrameGenOff);
    EXPECT_STREQ(KqSettings::Get().frame_gen_problem.load(), "FSR 3.1 frame generation context creation failed");
    // The generator object stays alive after the failure and answers from the changed setting:
    // nothing is wanted and the count is 0.
    EXPECT_FALSE(generator->Wanted());
    EXPECT_EQ(generator->WantedCount(), 0u);
    // Off: no capture is taken any more.
    EXPECT_FALSE(generator->BeginCapture(scheduler->CommandBuffer(), *depth.view, 16, 8));
}

// The depth input holds the scene depth exactly; the dumps are written while the trigger is a regular
// file (read once, at the first dump), of exactly w x h x 4 bytes, and never through a link.
TEST_F(FrameGenFixture, TheInputsPassCopiesTheDepthAndDumpsWhileTheTriggerFileExists) {
    // The test's environment names both (the trigger is read once per process).
    const char* trigger_env = std::getenv("KQ_FRAME_DUMP_TRIGGER");
    const char* dump_env = std::getenv("KQ_DUMP_DIR");
    if (trigger_env == nullptr || dump_env == nullptr) {
        GTEST_SKIP() << "run through CTest, which sets KQ_FRAME_DUMP_TRIGGER and KQ_DUMP_DIR";
    }
    const fs::path trigger = trigger_env;
    // The trigger's whole folder is deleted here, so the variable must name a file in a folder of
    // its own. Only the dump folder is created again, and therefore it has to be this folder or
    // lie below it: the target file and the trigger are written into `dir` later.
    const fs::path dir = trigger.parent_path();
    fs::remove_all(dir);
    fs::create_directories(dump_env);
    Make(KqSettings::FrameGenFsr3);
    // Width and height differ and are both odd, so swapped sizes or rows padded to an even width
    // would show in the file names, file sizes or values.
    constexpr u32 w = 13, h = 7;
    std::vector<float> values;
    const Image& depth = Depth(w, h, &values);
    const fs::path depth_file = fs::path{dump_env} / "fg_depth_13x7.raw";
    const fs::path motion_file = fs::path{dump_env} / "fg_motion_13x7.raw";
    // The link step needs a real regular file to point to. Following the link would find a valid
    // trigger, so the step passes only if the link itself is turned down.
    std::ofstream{dir / "target"} << "x";
    struct Step {
        const char* what;
        int trigger; // 0 none, 1 regular file, 2 link to a regular file, 3 folder
        bool dumped;
    };
    // The steps share one generator. The last one removes the file after a successful dump, which
    // shows that its presence is looked up for each capture, even though its path is read once.
    const Step steps[] = {{"no trigger", 0, false}, {"a link", 2, false}, {"a folder", 3, false},
                          {"a regular file", 1, true}, {"removed again", 0, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::error_code ec;
        // Old files are cleared so that the checks below speak for this step alone. The error code
        // swallows the failures, such as a path that does not exist yet.
        fs::remove_all(trigger, ec);
        fs::remove(depth_file, ec);
        fs::remove(motion_file, ec);
        if (step.trigger == 1) {
            std::ofstream{trigger} << "1";
        } else if (step.trigger == 2) {
            fs::create_symlink(dir / "target", trigger);
        } else if (step.trigger == 3) {
            fs::create_directory(trigger);
        }
        Capture(depth, w, h);
        // Ends the frame without generating, so the next step can begin a capture of its own.
        generator->Skip();
        // First the GPU has to complete the copies, then the dumps have to be written out. Looking
        // for the files earlier could miss one that is still on its way.
        scheduler->Finish();
        ASSERT_TRUE(Vulkan::FinishDumps(10000));
        EXPECT_EQ(fs::exists(depth_file), step.dumped);
        EXPECT_EQ(fs::exists(motion_file), step.dumped);
        if (!step.dumped) {
            continue;
        }
        std::ifstream in{depth_file, std::ios::binary};
        // One float more than expected is asked for. With 91 pixels the read requests 368 bytes
        // and must get exactly 364, so a file that is too long fails as well as one that is too
        // short.
        std::vector<float> dumped(values.size() + 1);
        in.read(reinterpret_cast<char*>(dumped.data()), static_cast<std::streamsize>(dumped.size() * 4));
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(values.size() * 4));
        // Drops the extra element again, so that both vectors have 91 values to compare.
        dumped.pop_back();
        EXPECT_EQ(dumped, values);
        ASSERT_EQ(fs::file_size(motion_file), size_t{w} * h * 4);
        std::ifstream motion{motion_file, std::ios::binary};
        // Each pixel of the motion file is two half floats, 4 bytes. In 0x3400 the exponent field
        // is 13, giving 2^(13-15) = 0.25; in 0xB800 the sign bit is set and the field is 14,
        // giving -0.5.
        u16 halves[2]{};
        motion.read(reinterpret_cast<char*>(halves), sizeof(halves));
        EXPECT_EQ(halves[0], 0x3400); // 0.25
        EXPECT_EQ(halves[1], 0xB800); // -0.5
        EXPECT_EQ(fs::status(depth_file).permissions() & fs::perms::all, fs::perms(0644));
    }
    // A trigger left behind would make later captures in this process write dumps.
    fs::remove(trigger);
}

// A camera is accepted when near is above 0, far is greater than near and the field of view is
// above 0. Otherwise planes, angle and matrix of the last accepted one are sent again. The
// matrices flag does not come from the kept camera: it needs the current camera's flag and valid
// motion.
TEST_F(FrameGenFixture, EndCaptureKeepsThePreviousCameraForABadOneAndDropsMatricesWithoutValidMotion) {
    ReadyDlss(3);
    Make(KqSettings::FrameGenDlss);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    struct Case {
        const char* what;
        FrameGenCamera camera;
        bool valid;
        float near_plane, far_plane, fov;
        bool matrices;
    };
    // The rows depend on their order, as each rejected camera falls back on the last accepted one.
    // Rows two to six expect 0.5, 500 and 1.2 from the first row. The seventh is accepted although
    // its motion is invalid, so the eighth falls back on 1, 100 and 0.8. In the third row the flag
    // is false because the rejected camera brings no matrices.
    const Case cases[] = {
        {"accepted", Camera(0.5f, 500.0f, 1.2f), true, 0.5f, 500.0f, 1.2f, true},
        {"near 0", Camera(0.0f, 400.0f, 1.0f), true, 0.5f, 500.0f, 1.2f, true},
        {"near below 0", Camera(-1.0f, 400.0f, 1.0f, false), true, 0.5f, 500.0f, 1.2f, false},
        {"far at near", Camera(2.0f, 2.0f, 1.0f), true, 0.5f, 500.0f, 1.2f, true},
        {"far below near", Camera(2.0f, 1.0f, 1.0f), true, 0.5f, 500.0f, 1.2f, true},
        {"fov 0", Camera(1.0f, 100.0f, 0.0f), true, 0.5f, 500.0f, 1.2f, true},
        {"accepted, motion invalid", Camera(1.0f, 100.0f, 0.8f), false, 1.0f, 100.0f, 0.8f, false},
        {"rejected, motion invalid", Camera(0.0f, 100.0f, 0.8f), false, 1.0f, 100.0f, 0.8f, false},
        {"accepted again", Camera(0.25f, 50.0f, 0.5f), true, 0.25f, 50.0f, 0.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Capture(depth, 16, 8, c.camera, c.valid);
        testing::internal::CaptureStdout();
        ASSERT_EQ(Generate(frame, outputs, 32, 16), 1u);
        testing::internal::GetCapturedStdout();
        const KqDlssgEvaluate e = LastEvaluate();
        EXPECT_EQ(e.camera_near, c.near_plane);
        EXPECT_EQ(e.camera_far, c.far_plane);
        EXPECT_EQ(e.camera_fov, c.fov);
        EXPECT_EQ(e.has_matrices != 0, c.matrices);
        // The marker set by Camera: the matrix must come from the same camera as the planes, even
        // where the flag says that it is not to be used.
        EXPECT_EQ(e.view_to_clip[0][0], c.near_plane);
        EXPECT_EQ(e.jitter_x, 0.25f);
        EXPECT_EQ(e.jitter_y, -0.125f);
        EXPECT_EQ(e.depth.width, 16u);
        // The depth arrives as a colour format, which shows that the generator passes its own copy
        // and not the D32 image given to Capture.
        EXPECT_EQ(e.depth.format, VK_FORMAT_R32_SFLOAT);
        EXPECT_EQ(e.motion.format, VK_FORMAT_R16G16_SFLOAT);
        EXPECT_EQ(e.output.image, static_cast<VkImage>(outputs[0].image));
    }
}

// The multiplier counts the game frame; the bridge's maximum and 3 bound the generated frames, and a
// span of five outputs is filled only that far. FSR 3.1 always wants one.
TEST_F(FrameGenFixture, GeneratedFramesFollowTheMultiplierAndTheBridgeMaximum) {
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(5, 32, 16);
    struct Case {
        int multiplier;
        int bridge_max;
        u32 wanted;
    };
    // The expected count is the smallest of multiplier - 1, the bridge maximum and 3, but at least
    // 1. So 4x with 1 gives 1, 3x with 3 gives 2, 4x with 5 gives 3, and a multiplier of 1 still
    // gives 1.
    const Case cases[] = {{4, 3, 3}, {4, 1, 1}, {2, 3, 1}, {3, 3, 2}, {4, 5, 3}, {1, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.multiplier) + "x with " + std::to_string(c.bridge_max));
        // The previous round submitted work that uses the generator's resources, so the GPU has to
        // finish before it is destroyed. Then the pointer is cleared, the DLSS object goes and the
        // script is reset, which also sets the call counter back to 0 for the check below.
        scheduler->Finish();
        generator.reset();
        Dlss::SetForTests(nullptr);
        dlss.reset();
        *script = KqTestDlssScriptData{};
        ReadyDlss(c.bridge_max);
        Make(KqSettings::FrameGenDlss, c.multiplier);
        EXPECT_EQ(generator->WantedCount(), c.wanted);
        Capture(depth, 16, 8);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Generate(frame, outputs, 32, 16), c.wanted);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(script->frame_gen_evaluate_calls, c.wanted);
        const KqDlssgEvaluate e = LastEvaluate();
        EXPECT_EQ(e.multi_frame_count, c.wanted);
        // The index counts from 1, so the last call carries the count itself and writes to
        // outputs[wanted - 1]. With three frames the last is index 3 of 3 in outputs[2]; the
        // remaining two outputs stay unused.
        EXPECT_EQ(e.multi_frame_index, c.wanted);
        EXPECT_EQ(e.output.image, static_cast<VkImage>(outputs[c.wanted - 1].image));
    }
    // No new generator is made: WantedCount follows the setting as it stands at the time of the
    // call.
    KqSettings::Get().frame_gen = KqSettings::FrameGenFsr3;
    EXPECT_EQ(generator->WantedCount(), 1u);
    KqSettings::Get().frame_gen = KqSettings::FrameGenOff;
    EXPECT_EQ(generator->WantedCount(), 0u);
}

// Each case is a frame that yields nothing; the next frame that yields one resets the history, the
// one after does not.
TEST_F(FrameGenFixture, GenerateWithoutWorkReturnsZeroAndResetsTheHistory) {
    ReadyDlss(3);
    Make(KqSettings::FrameGenDlss);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    struct Case {
        const char* what;
        bool capture;
        u32 width, height;
        bool empty;
        bool off;
    };
    const Case cases[] = {
        {"an empty span", true, 32, 16, true, false}, {"zero width", true, 0, 16, false, false},
        {"zero height", true, 32, 0, false, false},   {"frame generation off", true, 32, 16, false, true},
        {"no capture", false, 32, 16, false, false},
    };
    testing::internal::CaptureStdout();
    // The first generation has no history behind it. The second continues it, so the expectation
    // below shows that reset is 0 in a steady run, before the cases start to interrupt it.
    for (int i = 0; i < 2; ++i) {
        Capture(depth, 16, 8);
        ASSERT_EQ(Generate(frame, outputs, 32, 16), 1u);
    }
    EXPECT_EQ(LastEvaluate().reset, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.capture) {
            Capture(depth, 16, 8);
        }
        if (c.off) {
            KqSettings::Get().frame_gen = KqSettings::FrameGenOff;
        }
        // The counter is compared as well as the result: a Generate that returns 0 must not have
        // reached the bridge.
        const u32 calls = script->frame_gen_evaluate_calls;
        EXPECT_EQ(Generate(frame, c.empty ? std::vector<FrameGenerator::Output>{} : outputs, c.width, c.height), 0u);
        EXPECT_EQ(script->frame_gen_evaluate_calls, calls);
        // Needed after the case that turned the setting off, and without effect after the others.
        KqSettings::Get().frame_gen = KqSettings::FrameGenDlss;
        // The first frame after the gap must ask for a reset, as the history no longer belongs to
        // the frame before it. The second must not, or the interpolation would restart on each
        // frame.
        for (const int reset : {1, 0}) {
            Capture(depth, 16, 8);
            ASSERT_EQ(Generate(frame, outputs, 32, 16), 1u);
            EXPECT_EQ(LastEvaluate().reset, reset);
        }
    }
    testing::internal::GetCapturedStdout();
}

// Frames with and without a picture before the UI alternate, so each of the eight is a change.
// Frames 0 to 3 print a line and 4 to 7 stay silent.
TEST_F(FrameGenFixture, TheHudlessLinePrintsOnlyForTheFirstFourChanges) {
    ReadyDlss(1);
    Make(KqSettings::FrameGenDlss);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const Image& hudless = Frame(32, 16, 0x20);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 8; ++i) {
        Capture(depth, 16, 8);
        const bool with = i % 2 == 0;
        ASSERT_EQ(Generate(frame, outputs, 32, 16, with ? &hudless : nullptr), 1u);
        const KqDlssgEvaluate e = LastEvaluate();
        EXPECT_EQ(e.hudless.image, with ? static_cast<VkImage>(hudless.image.image) : VkImage{});
        // Every frame here resets: the first because it has no history, the others because the
        // presence of the picture before the UI changed.
        EXPECT_EQ(e.reset, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Captured(out, "Frame generation: "), "Frame generation: UI kept out of the generated frames\n"
                                                   "Frame generation: frames without a picture before the UI\n"
                                                   "Frame generation: UI kept out of the generated frames\n"
                                                   "Frame generation: frames without a picture before the UI\n");
}

/// Samples `view` (general layout) at its first `count` pixels through a compute pass of the test's.
class Sampler {
public:
    // Builds a compute pipeline with the image at binding 0 and the result buffer at binding 1.
    // Push descriptors are recorded straight into the command buffer, so no descriptor pool or set
    // has to be kept alive.
    Sampler(Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_) : instance{instance_}, scheduler{scheduler_} {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{
            vk::DescriptorSetLayoutBinding{.binding = 0,
                                           .descriptorType = vk::DescriptorType::eSampledImage,
                                           .descriptorCount = 1,
                                           .stageFlags = vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{.binding = 1,
                                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                                           .descriptorCount = 1,
                                           .stageFlags = vk::ShaderStageFlagBits::eCompute}};
        set_layout = device
                         .createDescriptorSetLayoutUnique(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = 2,
                              .pBindings = bindings.data()})
                         .value;
        // The create info needs the address of a plain handle, so the unique handle is copied into
        // a local first.
        const vk::DescriptorSetLayout set = *set_layout;
        layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set}).value;
        const vk::ShaderModule module = Vulkan::CompileSPV(FRAME_GEN_SAMPLE_COMP, device);
        pipeline = device
                       .createComputePipelineUnique(
                           nullptr, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                               .module = module,
                                               .pName = "main"},
                                     .layout = *layout})
                       .value;
        // A pipeline does not need its shader module once it has been created.
        device.destroyShaderModule(module);
    }

    // Returns four floats per pixel, 16 bytes each, as the shader reads them through `view`, so
    // the format conversion and channel mapping of the view are included. `layout_of_view` must be
    // the layout the image really has at that point. The call waits for the GPU and ends the
    // current command buffer.
    std::vector<std::array<float, 4>> Sample(vk::ImageView view, vk::ImageLayout layout_of_view, u32 count) {
        HostBuffer out{instance.GetAllocator(), size_t{count} * 16};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::DescriptorImageInfo image{.imageView = view, .imageLayout = layout_of_view};
        const vk::DescriptorBufferInfo buffer{.buffer = out.buffer, .offset = 0, .range = out.size};
        const std::array<vk::WriteDescriptorSet, 2> writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &image},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &buffer}};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmdbuf.dispatch(count, 1, 1);
        // Makes the shader's writes available to the CPU. Finish alone waits for the work but does
        // not stand in for this memory dependency.
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        scheduler.Finish();
        out.Invalidate();
        std::vector<std::array<float, 4>> texels(count);
        std::memcpy(texels.data(), out.mapped, out.size);
        return texels;
    }

private:
    // Held by reference: the sampler must be destroyed before the fixture's TearDown releases the
    // device, which a local in the test body ensures.
    Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// The sRGB decoding curve for one channel in 0..1: linear up to 0.04045, a power curve above. For
// 0x80 it turns 0.502 into about 0.216, far enough apart to tell an sRGB view from a plain one.
float SrgbToLinear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The copy is taken once a frame, after the inputs; its views keep the copy's channel order with the
// caller's sRGB choice, are cached per format, and read alpha 1.
TEST_F(FrameGenFixture, TheHudlessCopyAndItsViews) {
    Make(KqSettings::FrameGenFsr3);
    const Image& depth = Depth(16, 8);
    // Makes a picture of one colour, given in memory order blue, green, red, alpha. It is left in
    // the transfer source layout, from which CaptureHudless copies.
    const auto source = [&](u32 w, u32 h, std::array<u8, 4> bgra) -> const Image& {
        const Image& image = MakeImage(vk::Format::eB8G8R8A8Unorm, w, h, vk::ImageUsageFlagBits::eSampled);
        std::vector<u8> bytes;
        for (u32 i = 0; i < w * h; ++i) {
            bytes.insert(bytes.end(), bgra.begin(), bgra.end());
        }
        Upload(image.image.image, bytes.data(), bytes.size(), w, h, vk::ImageLayout::eTransferSrcOptimal);
        return image;
    };
    // Four different bytes, so a swapped channel shows, and an alpha of 0x20, so the forced alpha
    // of 1 shows. `second` differs in size and colour, which would give away a copy taken from it
    // by mistake.
    const Image& first = source(8, 4, {0x10, 0x80, 0xC0, 0x20});
    const Image& second = source(4, 2, {0xFF, 0xFF, 0xFF, 0xFF});
    // This handle is good until the scheduler submits. Nothing up to the second CaptureHudless
    // does so, but Sample finishes the command buffer, and therefore the later capture fetches a
    // new one.
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    vk::Extent2D size{};

    // Before the inputs: ignored.
    testing::internal::CaptureStdout();
    generator->CaptureHudless(cmdbuf, first.image.image, vk::Format::eB8G8R8A8Unorm, 8, 4);
    Capture(depth, 16, 8);
    EXPECT_FALSE(generator->Hudless(vk::Format::eR8G8B8A8Unorm, size));
    generator->Skip();

    // The first capture of the frame counts, the second changes nothing.
    Capture(depth, 16, 8);
    generator->CaptureHudless(cmdbuf, first.image.image, vk::Format::eB8G8R8A8Unorm, 8, 4);
    generator->CaptureHudless(cmdbuf, second.image.image, vk::Format::eB8G8R8A8Unorm, 4, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame generation: the picture before the UI, 8x4 B8G8R8A8Unorm\n");
    // RGBA is requested though the copy is BGRA. Only the sRGB part of the request counts, so the
    // BGRA sRGB request further down must return this same cached view.
    const vk::ImageView srgb = generator->Hudless(vk::Format::eR8G8B8A8Srgb, size);
    ASSERT_TRUE(srgb);
    EXPECT_EQ(size, (vk::Extent2D{8, 4}));
    const vk::ImageView unorm = generator->Hudless(vk::Format::eB8G8R8A8Unorm, size);
    ASSERT_TRUE(unorm);
    EXPECT_NE(unorm, srgb);
    EXPECT_EQ(generator->Hudless(vk::Format::eB8G8R8A8Srgb, size), srgb);
    EXPECT_EQ(generator->Hudless(vk::Format::eR8G8B8A8Unorm, size), unorm);

    Sampler sampler{*instance, *scheduler};
    const auto linear = sampler.Sample(srgb, vk::ImageLayout::eShaderReadOnlyOptimal, 1)[0];
    // The expected order is red, green, blue, whatever the order in memory. The tolerance is wider
    // than for the plain view because implementations may approximate the sRGB decoding.
    EXPECT_NEAR(linear[0], SrgbToLinear(0xC0 / 255.0f), 0.002f);
    EXPECT_NEAR(linear[1], SrgbToLinear(0x80 / 255.0f), 0.002f);
    EXPECT_NEAR(linear[2], SrgbToLinear(0x10 / 255.0f), 0.002f);
    EXPECT_EQ(linear[3], 1.0f);
    const auto plain = sampler.Sample(unorm, vk::ImageLayout::eShaderReadOnlyOptimal, 1)[0];
    const std::array<float, 4> bytes{0xC0 / 255.0f, 0x80 / 255.0f, 0x10 / 255.0f, 1.0f};
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_NEAR(plain[c], bytes[c], 1e-6f) << c;
    }

    // A new frame: nothing until its capture, which prints nothing more.
    generator->Skip();
    // Views of the previous copy still exist, but they must not be given out for a frame that has
    // no copy of its own.
    EXPECT_FALSE(generator->Hudless(vk::Format::eB8G8R8A8Unorm, size));
    testing::internal::CaptureStdout();
    Capture(depth, 16, 8);
    // The copy takes over the new size of 4 x 2, and the line about the picture is not printed a
    // second time even though the size changed.
    generator->CaptureHudless(scheduler->CommandBuffer(), second.image.image, vk::Format::eB8G8R8A8Unorm, 4, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(generator->Hudless(vk::Format::eB8G8R8A8Unorm, size));
    EXPECT_EQ(size, (vk::Extent2D{4, 2}));
}

// The UI composition pass alone, on float pictures that can differ by exactly 1.5/255: the generated
// pixel takes the finished frame's colour with alpha 1 only above that difference in some colour channel.
TEST_F(FrameGenFixture, TheUiPassCopiesOnlyPixelsThatDifferByMoreThanTheThreshold) {
    const vk::Device device = instance->GetDevice();
    // Float images hold these values without rounding to 8 bits. `above` is the next float after
    // the threshold, so the first two pixels test the comparison at its very edge: equal is not
    // copied, one step more is.
    const float at = 1.5f / 255.0f;
    const float above = std::nextafter(at, 1.0f);
    struct Pixel {
        std::array<float, 4> color;
        std::array<float, 4> hudless;
        bool copied;
    };
    // The third pixel has blue exactly at the threshold and stays. The fourth differs by 3/255 in
    // green alone and is copied, so one channel is enough. The fifth differs by a full 1.0 in
    // alpha and stays, so alpha does not count.
    const Pixel pixels[] = {
        {{at, 0, 0, 0}, {0, 0, 0, 0}, false},
        {{above, 0, 0, 0}, {0, 0, 0, 0}, true},
        {{0.0f, 0.0f, at, 0.5f}, {0.0f, 0.0f, 0.0f, 0.5f}, false},
        {{0.2f, 0.9f, 0.3f, 0.0f}, {0.2f, 0.9f - 2 * at, 0.3f, 0.0f}, true},
        {{0.7f, 0.7f, 0.7f, 0.0f}, {0.7f, 0.7f, 0.7f, 1.0f}, false},
        {{0.0f, 0.0f, 1.0f, 0.25f}, {0.0f, 0.0f, 0.0f, 0.25f}, true},
    };
    const u32 w = static_cast<u32>(std::size(pixels));
    std::vector<float> color, hudless;
    for (const Pixel& p : pixels) {
        color.insert(color.end(), p.color.begin(), p.color.end());
        hudless.insert(hudless.end(), p.hudless.begin(), p.hudless.end());
    }
    const Image& color_image = MakeImage(vk::Format::eR32G32B32A32Sfloat, w, 1, vk::ImageUsageFlagBits::eSampled);
    const Image& hudless_image = MakeImage(vk::Format::eR32G32B32A32Sfloat, w, 1, vk::ImageUsageFlagBits::eSampled);
    const Image& output = MakeImage(vk::Format::eR8G8B8A8Unorm, w, 1, kOutputUsage);
    Upload(color_image.image.image, color.data(), color.size() * 4, w, 1, vk::ImageLayout::eGeneral);
    Upload(hudless_image.image.image, hudless.data(), hudless.size() * 4, w, 1, vk::ImageLayout::eGeneral);
    // The output starts with 9 in each channel, so a pixel the pass leaves alone can be told from
    // one it writes.
    const std::vector<u8> before(size_t{w} * 4, 9);
    Upload(output.image.image, before.data(), before.size(), w, 1, vk::ImageLayout::eGeneral);

    using T = vk::DescriptorType;
    // Binding order of the shader: the generated picture it writes, the finished frame, the
    // picture before the UI. The writes further down must follow it.
    const std::array<T, 3> types{T::eStorageImage, T::eSampledImage, T::eSampledImage};
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < 3; ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = types[i],
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    const vk::UniqueDescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                              .bindingCount = 3,
                                              .pBindings = bindings.data()})
            .value;
    // Eight bytes for two 32-bit integers, the width and height pushed below.
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .size = 8};
    const vk::DescriptorSetLayout set = *set_layout;
    const vk::UniquePipelineLayout layout =
        device
            .createPipelineLayoutUnique(
                {.setLayoutCount = 1, .pSetLayouts = &set, .pushConstantRangeCount = 1, .pPushConstantRanges = &push})
            .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(FRAME_GEN_UI_COMP, device);
    const vk::UniquePipeline pipeline =
        device
            .createComputePipelineUnique(
                nullptr,
                {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                 .layout = *layout})
            .value;
    device.destroyShaderModule(module);
    const vk::DescriptorImageInfo target{.imageView = *output.view, .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo finished{.imageView = *color_image.view, .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo before_ui{.imageView = *hudless_image.view,
                                           .imageLayout = vk::ImageLayout::eGeneral};
    const std::array<vk::WriteDescriptorSet, 3> writes{
        vk::WriteDescriptorSet{.dstBinding = 0, .descriptorCount = 1, .descriptorType = T::eStorageImage,
                               .pImageInfo = &target},
        vk::WriteDescriptorSet{.dstBinding = 1, .descriptorCount = 1, .descriptorType = T::eSampledImage,
                               .pImageInfo = &finished},
        vk::WriteDescriptorSet{.dstBinding = 2, .descriptorCount = 1, .descriptorType = T::eSampledImage,
                               .pImageInfo = &before_ui}};
    const std::array<s32, 2> size{static_cast<s32>(w), 1};
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
    cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size), size.data());
    // A single workgroup has to cover the whole row of six pixels; a pixel outside it would keep
    // its 9s and fail if it should be copied.
    cmdbuf.dispatch(1, 1, 1);
    const std::vector<u8> got = Read(output.image.image, vk::ImageLayout::eGeneral, w, 1);
    for (u32 i = 0; i < w; ++i) {
        SCOPED_TRACE(i);
        const Pixel& p = pixels[i];
        for (u32 c = 0; c < 4; ++c) {
            const float value = c == 3 ? 1.0f : p.color[c];
            const u8 want = p.copied ? static_cast<u8>(std::lround(value * 255.0f)) : u8{9};
            // Copied colours may be off by one, because halves can round either way: 0.3 x 255 is
            // 76.5, which may be stored as 76 or 77. Alpha and untouched pixels must match
            // exactly.
            EXPECT_NEAR(got[i * 4 + c], want, p.copied && c < 3 ? 1 : 0) << "channel " << c;
        }
    }
}

// Release frees what captures and generations made but keeps the generator usable. The case first
// fills it with inputs, a hudless copy and a DLSS feature, then compares what is left.
TEST_F(FrameGenFixture, ReleaseFreesTheInputsAndTheCopyAndPrintsOnce) {
    ReadyDlss(1);
    Make(KqSettings::FrameGenDlss);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const Image& hud = Frame(16, 8);
    // Frame leaves its image in the general layout, while CaptureHudless copies from the transfer
    // source layout.
    Transition(hud.image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    testing::internal::CaptureStdout();
    Capture(depth, 16, 8);
    generator->CaptureHudless(scheduler->CommandBuffer(), hud.image.image, vk::Format::eR8G8B8A8Unorm, 16, 8);
    vk::Extent2D size{};
    EXPECT_TRUE(generator->Hudless(vk::Format::eR8G8B8A8Unorm, size));
    ASSERT_EQ(Generate(frame, outputs, 32, 16), 1u);
    EXPECT_NE(generator->MotionImage(), vk::Image{});
    testing::internal::GetCapturedStdout();
    const u32 releases = script->frame_gen_release_calls;
    testing::internal::CaptureStdout();
    // The second call finds nothing to free: the line is printed once and the bridge sees a single
    // release. The work of Generate has been submitted but not waited for by the test, so Release
    // must allow for resources still in use.
    generator->Release();
    generator->Release();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Frame generation: off, its memory freed\n");
    EXPECT_EQ(generator->MotionImage(), vk::Image{});
    EXPECT_FALSE(generator->Hudless(vk::Format::eR8G8B8A8Unorm, size));
    EXPECT_EQ(script->frame_gen_release_calls, releases + 1);
    // Everything is made again at the next capture; the feature too.
    testing::internal::CaptureStdout();
    Capture(depth, 16, 8);
    EXPECT_EQ(Generate(frame, outputs, 32, 16), 1u);
    // The new feature has no history, so its first frame must ask for a reset.
    EXPECT_EQ(LastEvaluate().reset, 1);
    testing::internal::GetCapturedStdout();
}

TEST_F(FrameGenFixture, DlssFailuresFallBackToFsr3) {
    struct Case {
        const char* what;
        int create;
        int evaluate;
        const char* line;
    };
    // A 0 makes the bridge call fail and a 1 lets it pass, so each row fails exactly one of the
    // two steps.
    const Case cases[] = {
        {"creation", 0, 1, "Frame generation: DLSS Frame Generation feature creation failed; using FSR 3.1\n"},
        {"evaluation", 1, 0, "Frame generation: DLSS Frame Generation evaluation failed; using FSR 3.1\n"},
    };
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(2, 32, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scheduler->Finish();
        generator.reset();
        Dlss::SetForTests(nullptr);
        dlss.reset();
        *script = KqTestDlssScriptData{};
        ReadyDlss(3);
        // Set after ReadyDlss, so opening and initializing succeed and Make chooses DLSS. The
        // failure then comes in the first Generate.
        script->frame_gen_create = c.create;
        script->frame_gen_evaluate = c.evaluate;
        Make(KqSettings::FrameGenDlss, 3);
        Capture(depth, 16, 8);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Generate(frame, outputs, 32, 16), 0u);
        // The prefix with the D picks the lines about DLSS and leaves out others that the
        // generator may print in the same call.
        EXPECT_EQ(Captured(testing::internal::GetCapturedStdout(), "Frame generation: D"), c.line);
        EXPECT_EQ(KqSettings::Get().frame_gen.load(), KqSettings::FrameGenFsr3);
        // Ties the stored problem to the printed line: the text plus "; using FSR 3.1" must equal
        // the line without its "Frame generation: " start.
        EXPECT_EQ(std::string{KqSettings::Get().frame_gen_problem.load()} + "; using FSR 3.1\n",
                  std::string{c.line}.substr(std::strlen("Frame generation: ")));
    }
}

// FSR 3.1 through the test-only effects library: one generated frame with the UI composed onto it,
// the context kept across frames and made again, with its memory line, for a new output or input size.
// The DLSS bridge is loaded first: both libraries are loaded through their descriptors.
TEST_F(FrameGenFixture, Fsr3GeneratesOneFrameWithTheUiComposedOntoIt) {
    // Loads the bridge even though the generator will use FSR 3.1, so that both libraries are
    // present in the process at once.
    ReadyDlss(1);
    // Replaces the missing folder from SetUp. It has to happen before the first Generate, which
    // creates the context.
    FfxVkFsr3_3_1_6Internal::SetEffectsFolder((root / "effects").string());
    Make(KqSettings::FrameGenFsr3);
    constexpr u32 w = 32, h = 16;
    const Image& depth = Depth(16, 8);
    // The finished frame is the picture before the UI with a UI square at (4..11, 2..5).
    const Image& hudless = Frame(w, h, 0x40);
    Image& frame = MakeImage(vk::Format::eR8G8B8A8Unorm, w, h, kFrameUsage);
    std::vector<u8> bytes(size_t{w} * h * 4, 0x40);
    for (u32 y = 2; y < 6; ++y) {
        for (u32 x = 4; x < 12; ++x) {
            // Four bytes per pixel, row by row: the square's first pixel at (4, 2) starts at byte
            // (2 x 32 + 4) x 4 = 272. Its alpha of 0 lets the check below see that the UI pass
            // writes alpha 1 and does not copy it.
            u8* p = &bytes[(y * w + x) * 4];
            p[0] = 0xF0, p[1] = 0x10, p[2] = 0x80, p[3] = 0x00;
        }
    }
    Upload(frame.image.image, bytes.data(), bytes.size(), w, h, vk::ImageLayout::eGeneral);
    const std::vector<FrameGenerator::Output> outputs = Outputs(2, w, h);
    testing::internal::CaptureStdout();
    // Three frames with one context: its memory line must appear once, while the library counts
    // three dispatches with frame ids that start at 1.
    for (int i = 0; i < 3; ++i) {
        Capture(depth, 16, 8);
        ASSERT_EQ(Generate(frame, outputs, w, h, &hudless), 1u);
        scheduler->Finish();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "Frame generation: FSR 3.1 32x16 (depth and motion 16x8), "), 1u) << out;
    FakeEffectsRecord record{};
    effects_record(&record);
    EXPECT_EQ(record.dispatches, 3u);
    EXPECT_EQ(record.lastFrameId, 3u);
    const std::vector<u8> got = Read(outputs[0].image, vk::ImageLayout::eGeneral, w, h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const u8* p = &got[(y * w + x) * 4];
            // Inside the square the finished frame's colour must arrive exactly, with alpha 0xFF.
            // Outside, the content comes from the effects library, so the test demands only that
            // the UI's red has not spread there.
            const bool ui = x >= 4 && x < 12 && y >= 2 && y < 6;
            if (ui) {
                ASSERT_EQ((std::array<u8, 4>{p[0], p[1], p[2], p[3]}), (std::array<u8, 4>{0xF0, 0x10, 0x80, 0xFF}))
                    << x << ", " << y;
            } else {
                ASSERT_NE(p[0], 0xF0) << x << ", " << y;
            }
        }
    }
    // A new output size, then a new input size: the context is made again each time, once.
    const Image& wide = Frame(40, 16);
    const std::vector<FrameGenerator::Output> wide_outputs = Outputs(1, 40, 16);
    const Image& depth2 = Depth(20, 8);
    testing::internal::CaptureStdout();
    // Two frames per size: the first makes the context again and the second must keep it. One line
    // for each size and two in total rule out both a missing and a repeated creation.
    for (int i = 0; i < 2; ++i) {
        Capture(depth, 16, 8);
        ASSERT_EQ(Generate(wide, wide_outputs, 40, 16), 1u);
    }
    for (int i = 0; i < 2; ++i) {
        Capture(depth2, 20, 8);
        ASSERT_EQ(Generate(wide, wide_outputs, 40, 16), 1u);
    }
    const std::string again = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(again, "Frame generation: FSR 3.1 40x16 (depth and motion 16x8), "), 1u) << again;
    EXPECT_EQ(Occurrences(again, "Frame generation: FSR 3.1 40x16 (depth and motion 20x8), "), 1u) << again;
    EXPECT_EQ(Occurrences(again, "Frame generation: FSR 3.1 "), 2u) << again;
}

// FSR 3.1 frames are retired only once the draw scheduler has passed the tick they were recorded in,
// by polling (no wait); the frame time handed over is the time since the previous generation, or 16.6 ms
// for the first one and after a pause of 200 ms or more.
TEST_F(FrameGenFixture, Fsr3FramesRetireAfterTheirTickAndTheFrameTimeFollowsTheClock) {
    FfxVkFsr3_3_1_6Internal::SetEffectsFolder((root / "effects").string());
    Make(KqSettings::FrameGenFsr3);
    const Image& depth = Depth(16, 8);
    const Image& frame = Frame(32, 16);
    const std::vector<FrameGenerator::Output> outputs = Outputs(1, 32, 16);
    // Calls the generator directly, without the Flush in the fixture's Generate, so that several
    // frames land in one command buffer and share one scheduler tick.
    const auto generate_unsubmitted = [&] {
        Capture(depth, 16, 8);
        return generator->Generate(scheduler->CommandBuffer(), frame.image.image, *frame.view, kFrameUsage, {}, {},
                                   32, 16, outputs);
    };
    // Reads the ids of the frames whose resources the FSR 3.1 context still holds. An id
    // disappears once its frame has been retired.
    const auto retained = [&] {
        std::vector<u64> ids;
        for (const auto& [id, imports] : FfxVkFsr3_3_1_6Internal::Frames(generator->Fsr3ContextForTests()).retainedFrames) {
            ids.push_back(id);
        }
        return ids;
    };
    // The frame time, in milliseconds, that the effects library received with its last prepare
    // call.
    const auto frame_time = [&] {
        FakeEffectsRecord record{};
        effects_record(&record);
        return record.lastPrepareFrameTime;
    };
    testing::internal::CaptureStdout();
    // Frames 1 and 2 in one command buffer: its tick has not passed, so the second keeps the first.
    ASSERT_EQ(generate_unsubmitted(), 1u);
    EXPECT_EQ(frame_time(), 16.6f) << "first generation";
    // Sleeps at least 20 ms, so the measured time has a firm lower bound. The upper bound is the
    // 200 ms limit, beyond which the default of 16.6 would be handed over.
    usleep(20'000);
    ASSERT_EQ(generate_unsubmitted(), 1u);
    const float measured = frame_time();
    EXPECT_GE(measured, 20.0f);
    EXPECT_LT(measured, 200.0f);
    // The tick of the first frame is still open, as nothing was submitted. Retiring frame 1 here
    // would free resources that the recorded commands refer to.
    EXPECT_EQ(retained(), (std::vector<u64>{1, 2}));
    // Submitted and finished: the next generation retires both before recording frame 3.
    scheduler->Finish();
    // Longer than the 200 ms limit, so the pause must not be passed on as a frame time.
    usleep(210'000);
    ASSERT_EQ(generate_unsubmitted(), 1u);
    EXPECT_EQ(frame_time(), 16.6f) << "after a pause";
    // Finish alone retires nothing by itself in this check; the generation after it does, which is
    // why only frame 3 is left.
    EXPECT_EQ(retained(), (std::vector<u64>{3}));
    scheduler->Finish();
    testing::internal::GetCapturedStdout();
}

} // namespace VkFrameGeneratorTest
