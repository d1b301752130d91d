// The upscaler's frame dumps: which of its reconstructions and which of the pictures it hands to
// the presenter are dumped (the trigger files and their sequences, kept per upscaler), and the raw
// files of their images.
//
// Threads: one upscaler's dumps are asked for and recorded on the thread that records its work
// (its draw scheduler's recording thread); the files are written later by the scheduler's priority
// thread. No lock.
#pragma once

#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

/// One image of a frame dump, in the general layout when the copy executes.
struct DumpImage {
    vk::Image image{};
    u32 width = 0;
    u32 height = 0;
    /// One texel of the copied aspect.
    u32 bytes_per_pixel = 0;
    const char* name = "";
    /// The pixel-format tag of the file name.
    const char* format = "";
    vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor;
};

/// Records into `cmd` a copy of each image into host memory and queues with `scheduler` the writing
/// of "<dir>/f<frame>_<name>_<w>x<h>_<format>.raw" once the GPU has finished, each file exactly
/// w x h x bytes-per-pixel bytes. The folder is not created; a file that cannot be written is lost
/// without a message. The recording thread of `scheduler`.
void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, const std::string& dir,
                int frame, std::span<const DumpImage> images);

class FrameDumps {
public:
    /// Reads `KQ_DUMP_TRIGGER`, `KQ_PRESENT_DUMP_TRIGGER`, `KQ_PRESENT_DUMP_COUNT` and the dump
    /// folder (`DumpDirectory`) now.
    FrameDumps();

    /// The number to dump the current reconstruction under, or -1. The trigger file of
    /// `KQ_DUMP_TRIGGER` is looked for only at every 30th call while no sequence runs; when it is
    /// taken, that call and the next `KQ_DUMP_FRAMES` - 1 calls (read then; unset 8, below 2 one)
    /// return 0, 1, ...
    int NextReconstruction();
    /// The number to dump the picture handed to the presenter now under, or -1. Each call that
    /// takes the trigger file of `KQ_PRESENT_DUMP_TRIGGER` arms `KQ_PRESENT_DUMP_COUNT` pictures
    /// (unset 1); they are numbered from 0 on over the upscaler's life.
    int NextPresent();
    /// The folder the dumps go to.
    const std::string& Directory() const {
        return dir;
    }

private:
    std::string reconstruction_trigger;
    int remaining = 0;
    int index = 0;
    u32 polls = 0;
    bool running = false;

    std::string present_trigger;
    int present_count = 1;
    int present_pending = 0;
    int present_number = 0;
    bool present_running = false;

    std::string dir;
};

} // namespace Vulkan
