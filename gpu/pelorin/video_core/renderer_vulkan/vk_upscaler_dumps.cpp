/*
 * Records copies of upscaler images for raw dump files and decides, from trigger files, which
 * frames get dumped. NextReconstruction and NextPresent run separate countdowns, each giving a
 * frame number or -1. DumpImages puts such a number into the file names. Dump buffers are released
 * by the first idle call after a sequence, not by the sequence's last call.
 */
#include "video_core/renderer_vulkan/vk_upscaler_dumps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, const std::string& dir,
                int frame, std::span<const DumpImage> images) {
    // Writes from earlier stages must be finished and visible before the copies read the images.
    // One global barrier serves the whole list because no layout changes.
    const vk::MemoryBarrier2 written{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &written});
    for (const DumpImage& image : images) {
        char path[512];
        std::snprintf(path, sizeof(path), "%s/f%03d_%s_%ux%u_%s.raw", dir.c_str(), frame, image.name, image.width,
                      image.height, image.format);
        if (!RecordImageDump(instance, scheduler, cmd, image.image, vk::ImageLayout::eGeneral, image.aspect,
                             image.width, image.height, image.bytes_per_pixel, path)) {
            std::printf("Dump: no host memory for %s\n", image.name);
        }
    }
    // The copies only read the images, so ordering alone, without access masks, keeps later work
    // from overwriting them too early.
    const vk::MemoryBarrier2 copied{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &copied});
    std::printf("Dump: frame %d -> %s\n", frame, dir.c_str());
    std::fflush(stdout);
}

FrameDumps::FrameDumps()
    : reconstruction_trigger{Environment("KQ_DUMP_TRIGGER")}, present_trigger{Environment("KQ_PRESENT_DUMP_TRIGGER")},
      dir{DumpDirectory()} {
    if (const char* value = std::getenv("KQ_PRESENT_DUMP_COUNT")) {
        present_count = std::max(std::atoi(value), 1);
    }
}

int FrameDumps::NextReconstruction() {
    if (reconstruction_trigger.empty()) {
        return -1;
    }
    if (remaining > 0) {
        --remaining;
        return index++;
    }
    if (running) {
        running = false;
        ReleaseDumpBuffers(nullptr);
    }
    if (++polls % 30 != 0 || !TakeTrigger(reconstruction_trigger, "upscaler dump")) {
        return -1;
    }
    int length = 8;
    if (const char* value = std::getenv("KQ_DUMP_FRAMES")) {
        length = std::max(std::atoi(value), 1);
    }
    // With a length of 8, this call returns 0, the next seven return 1 to 7, and the ninth
    // releases the buffers.
    remaining = length - 1;
    index = 1;
    running = true;
    return 0;
}

int FrameDumps::NextPresent() {
    // The trigger is looked for only when nothing is pending, so one set during a sequence waits
    // for its end. If it is taken right then, the new sequence starts without a release in
    // between.
    if (present_pending == 0 && TakeTrigger(present_trigger, "present dump")) {
        present_pending = present_count;
        present_running = true;
    } else if (present_pending == 0 && present_running) {
        present_running = false;
        ReleaseDumpBuffers(nullptr);
    }
    if (present_pending == 0) {
        return -1;
    }
    --present_pending;
    return present_number++;
}

} // namespace Vulkan
