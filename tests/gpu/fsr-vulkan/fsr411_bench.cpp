// CPU cost of recording one FSR 4.1.1 replay frame (29 passes bound by name through push
// descriptors) against a raw loop of 29 push-descriptor dispatches of one prepared pipeline.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_main.h"
#include "fsr411_capture_fixture.h"
#include "fsr411_upscaler.h"
#include "fsr4_v07_gpu.h"
#include "fsr_vk_device.h"

namespace fsr411_bench {

namespace {

// Both loops run this many frames, so their sums divide by the same count and the two averages can
// be compared.
constexpr int kRounds = 200;
constexpr uint32_t kRender = 64;
constexpr uint32_t kOutput = 128;

using Clock = std::chrono::steady_clock;

// The duration stays in the clock's own integer ticks while it is summed and becomes a double
// here, so fractions of a microsecond survive the later division by kRounds.
double Microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

using Image = Fsr4V07Test::Gpu::Image;

// Each round records into a fresh primary command buffer, allocated and begun before the clock
// starts so that its cost stays out of both sums.
VkCommandBuffer Begin(FsrVkTest::Device& device) {
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = device.pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device.device, &info, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    return cmd;
}

// The buffer is ended and freed without a submit. Since it never becomes pending on a queue, it
// can be freed at once with no fence, and the GPU's execution time never enters the measurement.
void Discard(FsrVkTest::Device& device, VkCommandBuffer cmd) {
    vkEndCommandBuffer(cmd);
    vkFreeCommandBuffers(device.device, device.pool, 1, &cmd);
}

} // namespace

KQ_BENCH_MAIN(fsr411_bench) {
    FsrVkTest::Device device{false};
    // Both sides of the comparison push their descriptors, so the extension is a precondition. A
    // machine without it ends with 0, so that it does not count as a failed run.
    if (device.physical == VK_NULL_HANDLE || !device.CreateDevice(true, nullptr, {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME})) {
        std::printf("no Vulkan device with push descriptors: nothing to measure\n");
        return 0;
    }
    // mkdtemp replaces the X characters in place, so this has to be a writable array. From then on
    // it holds the real path, which the replay reads and the clean-up at the end removes.
    char pattern[] = "/tmp/kq_fsr411_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr || !Fsr411Test::WriteCaptureFolder(pattern)) {
        std::printf("cannot write the capture folder\n");
        return 1;
    }
    Fsr4V07Test::Gpu gpu{device};
    Image color = gpu.MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kRender, kRender);
    Image depth = gpu.MakeImage(VK_FORMAT_R32_SFLOAT, kRender, kRender);
    Image motion = gpu.MakeImage(VK_FORMAT_R16G16_SFLOAT, kRender, kRender);
    Image output = gpu.MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kOutput, kOutput);
    Fsr411::Frame frame;
    frame.color = {color.image, color.view, kRender, kRender};
    frame.depth = {depth.image, depth.view, kRender, kRender};
    frame.motion = {motion.image, motion.view, kRender, kRender};
    frame.output = {output.image, output.view, kOutput, kOutput};
    frame.render_width = kRender;
    frame.render_height = kRender;
    // Sharpening and automatic exposure are both on because each adds an optional pass. With them
    // a frame has 27 + 2 = 29 passes, the count the raw loop is held to.
    frame.sharpen = true;
    frame.sharpness = 0.5f;
    frame.auto_exposure = true;
    {
        // The enclosing block ends the replay's life before the images named in the frame are
        // destroyed below.
        Fsr411::Upscaler replay{device.physical, device.device, pattern};
        // This first frame is recorded untimed, so one-time work does not weigh on the average.
        // Its buffer is thrown away like the others, which is harmless here because no later frame
        // is submitted either.
        frame.cmdbuf = Begin(device);
        if (!replay.Record(frame)) { // builds and records the upload
            std::printf("replay failed: %s\n", replay.Error().c_str());
            return 1;
        }
        Discard(device, frame.cmdbuf);
        Clock::duration recorded{};
        for (int i = 0; i < kRounds; ++i) {
            frame.cmdbuf = Begin(device);
            // The clock brackets Record alone. Begin and Discard lie outside, as they do in the
            // raw loop.
            const Clock::time_point start = Clock::now();
            replay.Record(frame);
            recorded += Clock::now() - start;
            Discard(device, frame.cmdbuf);
        }

        // The raw loop: one pipeline of the model pass, its three buffers pushed, 29 times.
        const std::vector<uint32_t> words = Fsr411Test::PassWords(3);
        VkDescriptorSetLayoutBinding bindings[3]{};
        // This array feeds both the set layout and the descriptor writes, so the types cannot
        // drift apart. They also have to agree with what the module declares at bindings 0, 1 and
        // 2.
        const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                           VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};
        for (uint32_t i = 0; i < 3; ++i) {
            bindings[i] = {i, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        }
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // vkCmdPushDescriptorSetKHR requires a set layout made with this flag. No descriptor pool
        // is needed, since no set is ever allocated from the layout.
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = 3;
        set_info.pBindings = bindings;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        vkCreateDescriptorSetLayout(device.device, &set_info, nullptr, &set_layout);
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        vkCreatePipelineLayout(device.device, &layout_info, nullptr, &layout);
        VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // codeSize counts bytes while the vector counts 32-bit words, hence the factor 4.
        module_info.codeSize = words.size() * 4;
        module_info.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        vkCreateShaderModule(device.device, &module_info, nullptr, &module);
        VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                               VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
        pipeline_info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
        // A pipeline does not need its shader module once it has been created, so the module can
        // go right away.
        vkDestroyShaderModule(device.device, module, nullptr);
        VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_info.size = 4096;
        // One buffer backs both storage bindings and the uniform binding, so it needs both usages.
        buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        vkCreateBuffer(device.device, &buffer_info, nullptr, &buffer);
        // An extension command is fetched through the device, as the loader need not export it for
        // direct linking.
        const auto push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device.device, "vkCmdPushDescriptorSetKHR"));
        const VkDescriptorBufferInfo infos[3] = {{buffer, 0, 4096}, {buffer, 0, 4096}, {buffer, 0, 272}};
        VkWriteDescriptorSet writes[3]{};
        for (uint32_t i = 0; i < 3; ++i) {
            // The destination set stays null because a push ignores it. The index i is the binding
            // number, followed by array element 0 and a count of one.
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, i, 0, 1, types[i], nullptr,
                         &infos[i], nullptr};
        }
        Clock::duration raw{};
        for (int i = 0; i < kRounds; ++i) {
            const VkCommandBuffer cmd = Begin(device);
            const Clock::time_point start = Clock::now();
            // The raw loop uses the replay's own pass count and binds, pushes, dispatches and sets
            // a barrier each time, so the ratio shows what the replay adds to this bare sequence.
            for (uint32_t pass = 0; pass < Fsr411::kPassCount; ++pass) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                push(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 3, writes);
                vkCmdDispatch(cmd, 2, 2, 1);
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
                vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                     1, &barrier, 0, nullptr, 0, nullptr);
            }
            raw += Clock::now() - start;
            Discard(device, cmd);
        }
        // These objects can be destroyed without waiting for the device, since the command buffers
        // that used them were freed unsubmitted.
        vkDestroyBuffer(device.device, buffer, nullptr);
        vkDestroyPipeline(device.device, pipeline, nullptr);
        vkDestroyPipelineLayout(device.device, layout, nullptr);
        vkDestroyDescriptorSetLayout(device.device, set_layout, nullptr);
        const double replay_us = Microseconds(recorded) / kRounds;
        const double raw_us = Microseconds(raw) / kRounds;
        // A raw average of zero would divide by zero, so the ratio is then printed as 0.0. For
        // example, 90 us against 30 us prints 3.0.
        std::printf("fsr4.1.1 replay: 29 passes recorded %.1f us, raw push-descriptor loop of 29 dispatches %.1f us, "
                    "ratio %.1f\n",
                    replay_us, raw_us, raw_us > 0 ? replay_us / raw_us : 0.0);
    }
    for (Image* image : {&color, &depth, &motion, &output}) {
        gpu.Destroy(*image);
    }
    std::error_code ec;
    // The error_code overload does not report filesystem errors by throwing, so a failed clean-up
    // leaves the exit status alone.
    std::filesystem::remove_all(pattern, ec);
    return 0;
}

} // namespace fsr411_bench
