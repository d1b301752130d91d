// Torquen's texture dump: mip 0 of layer 0 of each distinct image that texture binding picks,
// saved as a DDS file in the folder KQ_TQ_TEX_DUMP names. The copy is recorded in the draw stream;
// the file is written on the scheduler's priority thread once the GPU finished that tick.
//
// Files are created in the folder (opened once) without following links and never over an
// existing file: a name already taken, by a file or a link, is left alone.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Image;
}

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

/// A format that can be saved: its DXGI code and its bytes per 4x4 block (block-coded) or per
/// texel.
struct TqDumpFormat {
    vk::Format format;
    u32 dxgi;
    u32 block;
    u32 texel;
};

/// The format's entry, or null when it is not saved.
const TqDumpFormat* FindTqDumpFormat(vk::Format format);

/// Bytes per row, rows (of blocks for block-coded formats) and the data size.
struct TqDumpLayout {
    u32 pitch;
    u32 rows;
    u64 size;
};
TqDumpLayout TqDumpLayoutOf(const TqDumpFormat& format, u32 width, u32 height);

/// The 148-byte DDS header with its DX10 extension: 37 little-endian words.
using TqDumpHeader = std::array<u32, 37>;
TqDumpHeader MakeTqDumpHeader(const TqDumpFormat& format, u32 width, u32 height);

/// The dumps into one folder and the images they have handled. Thread-safe; the folder stays open
/// while a queued write needs it.
class TqTexDumper {
public:
    static constexpr std::size_t MaxImages = 4000;
    static constexpr u32 MaxExtent = 8192;

    /// Nothing is dumped for a null or empty `dir`. The folder is opened here, once.
    explicit TqTexDumper(const char* dir);
    ~TqTexDumper();
    TqTexDumper(const TqTexDumper&) = delete;
    TqTexDumper& operator=(const TqTexDumper&) = delete;

    /// Records the copy of `image` on `scheduler` (the binding's recording thread) and queues its
    /// file; `shader_hash` only names it. Multisampled, depth, empty or too large images, and
    /// images already handled, are skipped.
    void Dump(const Instance& instance, Scheduler& scheduler, Runtime& runtime, VideoCore::Image& image,
              u64 shader_hash);

    /// Images handled so far.
    std::size_t Handled();

private:
    struct Folder;

    std::string dir;
    std::shared_ptr<Folder> folder;
    std::mutex mutex;
    std::set<std::tuple<u64, u32, u32, u32>> seen; // guarded by mutex
};

/// The process's dumper over KQ_TQ_TEX_DUMP (read on the first call).
void TqTexDump(const Instance& instance, Scheduler& scheduler, Runtime& runtime, VideoCore::Image& image,
               u64 shader_hash);

} // namespace Vulkan
