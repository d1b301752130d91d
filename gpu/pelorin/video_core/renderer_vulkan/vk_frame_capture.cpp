/*
 * Records the game's render passes and dispatches as a list of entries and turns it into a text
 * file. OnFlip moves the state from idle to armed; BeginPass, on the recording thread, moves it on
 * to capturing at a display pass and back to idle after the file is written. Image and
 * constant-buffer bindings wait in pending lists until the next Draw or Dispatch takes them, so
 * they must be reported before the draw that uses them. The entry lists have no lock, while the
 * display-buffer registry and the trigger variables each have their own mutex.
 */
#include "video_core/renderer_vulkan/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
namespace {

constexpr std::size_t kLockFreeDisplayBuffers = 16;
constexpr std::size_t kMaxPendingSampled = 64;
constexpr std::size_t kMaxShaders = 8;
constexpr std::size_t kMaxSampled = 32;
constexpr u32 kDumpedDraws = 4;
constexpr u64 kDumpedBytes = 1024;
constexpr u32 kValuesPerLine = 8;

// Address 0 stands for no image. Equality covers all four fields, so the same address bound with
// another format or size counts as a different target.
struct Target {
    u64 address = 0;
    vk::Format format = vk::Format::eUndefined;
    u32 width = 0;
    u32 height = 0;

    bool operator==(const Target&) const = default;
};

using SampledItem = std::pair<Target, bool>; // true: written (storage binding)

struct Entry {
    bool compute = false;
    std::vector<Target> colors;
    Target depth;
    u32 draws = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<SampledItem> sampled;
    std::string note;
    std::vector<std::string> buffers;
};

// Capture state: the recording thread's only.
std::vector<Entry> entries;
std::vector<SampledItem> pending_sampled;
std::vector<std::string> pending_buffers;
// While true, a BeginPass with the same targets may resume the newest entry; a dispatch or the
// start of a capture clears it.
bool pass_open = false;

// Display-buffer registry.
std::mutex display_mutex;
std::vector<u64> display_buffers;
// Mirrors the first 16 addresses of display_buffers in the same order. Outside the test reset, a
// slot below display_count never changes, which is what lets readers go without the mutex.
std::array<std::atomic<u64>, kLockFreeDisplayBuffers> display_list{};
std::atomic<u32> display_count{0};

// Variables read once: the trigger by the flip thread (under its mutex), the span by the recording
// thread.
std::mutex trigger_mutex;
bool trigger_read = false;
std::optional<std::string> trigger_path;
bool trigger_reported = false;
bool span_read = false;
long span = 0;

Target MakeTarget(const VideoCore::ImageInfo* image) {
    if (image == nullptr) {
        return {};
    }
    return {image->guest_address, image->pixel_format, image->size.width, image->size.height};
}

std::string Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address, vk::to_string(target.format), target.width, target.height);
}

// Under trigger_mutex.
const std::string* TriggerPath() {
    if (!trigger_read) {
        trigger_read = true;
        if (const char* value = std::getenv("KQ_CAPTURE_TRIGGER")) {
            trigger_path = value;
        }
    }
    return trigger_path ? &*trigger_path : nullptr;
}

// The number of passes a capture holds before the next display pass ends it; 0 ends it at the next
// display pass. A negative value counts as 0, so that no capture grows without end.
long Span() {
    if (!span_read) {
        span_read = true;
        const char* value = std::getenv("KQ_CAPTURE_SPAN");
        // Text without a leading number parses as 0, so "abc" and "-3" both give 0 while "3" gives
        // 3.
        span = value != nullptr ? std::max(0L, std::strtol(value, nullptr, 10)) : 0;
    }
    return span;
}

bool IsRegistered(u64 address) {
    std::scoped_lock lock{display_mutex};
    return std::find(display_buffers.begin(), display_buffers.end(), address) != display_buffers.end();
}

void ClearPending() {
    pending_sampled.clear();
    pending_buffers.clear();
}

void ClearLists() {
    entries.clear();
    ClearPending();
}

// Moves what was bound since the last draw or dispatch into `entry`.
void TakePending(Entry& entry) {
    for (const SampledItem& item : pending_sampled) {
        if (entry.sampled.size() < kMaxSampled &&
            std::find(entry.sampled.begin(), entry.sampled.end(), item) == entry.sampled.end()) {
            entry.sampled.push_back(item);
        }
    }
    // Draw and Dispatch raise the count before calling here, so draws 1 to 4 keep their dumps and
    // those from the fifth on are dropped, which bounds the text of a pass with many draws.
    if (entry.draws <= kDumpedDraws) {
        for (std::string& dump : pending_buffers) {
            entry.buffers.push_back(std::move(dump));
        }
    }
    ClearPending();
}

// Keeps hashes in order of first use without repeats: draws with (A, B) and then (A, C) leave A,
// B, C. New hashes past 8 are left out.
void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() < kMaxShaders &&
        std::find(entry.shaders.begin(), entry.shaders.end(), hash) == entry.shaders.end()) {
        entry.shaders.push_back(hash);
    }
}

std::string FormatCapture() {
    std::string text;
    const auto append = [&text](const char* format, auto... args) {
        // The first snprintf only measures. The string then grows by one extra byte for the
        // terminator the second call writes, and the last resize cuts it off: 5 characters need 6
        // bytes and leave 5.
        const int length = std::snprintf(nullptr, 0, format, args...);
        const std::size_t start = text.size();
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::snprintf(text.data() + start, static_cast<std::size_t>(length) + 1, format, args...);
        text.resize(start + static_cast<std::size_t>(length));
    };
    append("presented buffer %#llx\n", static_cast<unsigned long long>(FrameCapture::last_presented.load()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.compute) {
            append("\n#%u COMPUTE dispatches %u, cs", static_cast<unsigned>(i), entry.draws);
        } else {
            append("\n#%u PASS draws %u (indices %llu), vs/ps", static_cast<unsigned>(i), entry.draws,
                   static_cast<unsigned long long>(entry.indices));
        }
        for (const u64 shader : entry.shaders) {
            append(" %016llx", static_cast<unsigned long long>(shader));
        }
        append("\n");
        for (std::size_t c = 0; c < entry.colors.size(); ++c) {
            append("  color%zu %s\n", c, Describe(entry.colors[c]).c_str());
        }
        if (!entry.compute) {
            append("  depth  %s\n", Describe(entry.depth).c_str());
        }
        for (const auto& [target, written] : entry.sampled) {
            append("  %s %s\n", written ? "writes " : "samples", Describe(target).c_str());
        }
        if (!entry.note.empty()) {
            append("  note: %s\n", entry.note.c_str());
        }
        for (const std::string& dump : entry.buffers) {
            append("%s\n", dump.c_str());
        }
    }
    return text;
}

// Writes the capture into a fresh temporary file beside its final name and moves it into place,
// so a reader never sees half a file and nothing already at the temporary name is followed.
void WriteCapture() {
    const char* dir_value = std::getenv("KQ_CAPTURE_DIR");
    const std::string dir = dir_value != nullptr ? dir_value : ".";
    const std::string path = fmt::format("{}/frame_{}.txt", dir, static_cast<long long>(std::time(nullptr)));
    static std::atomic<u64> temporaries{0};
    const std::string temporary = fmt::format("{}/.frame_capture.{}.{}.tmp", dir, ::getpid(), temporaries++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    if (written) {
        const std::string text = FormatCapture();
        written = Common::FS::WriteAll(fd, std::as_bytes(std::span{text})) == 0;
        // close is tested first so that the descriptor is closed even after a failed write; a
        // failing close also prevents the rename.
        written = ::close(fd) == 0 && written;
        written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
        if (!written) {
            ::unlink(temporary.c_str());
        }
    }
    if (!written) {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
    } else {
        std::printf("Frame capture: %zu passes written to %s\n", entries.size(), path.c_str());
    }
    std::fflush(stdout);
}

} // namespace

// The address is stored on each flip, even with no trigger set. A trigger file that appears during
// a capture stays in place and arms the next one once the state is idle again.
void FrameCapture::OnFlip(VAddr address) {
    last_presented.store(address, std::memory_order_release);
    std::scoped_lock lock{trigger_mutex};
    const std::string* trigger = TriggerPath();
    if (trigger == nullptr || state.load(std::memory_order_acquire) != Idle) {
        return;
    }
    struct stat info{};
    if (::lstat(trigger->c_str(), &info) != 0) {
        return;
    }
    // Only a regular file is taken (and deleted): never a folder, never through a link. Anything
    // else would stay and arm every capture again, so it arms nothing and is reported once.
    if (!S_ISREG(info.st_mode)) {
        if (!trigger_reported) {
            trigger_reported = true;
            std::printf("Frame capture: %s is not a regular file; ignored\n", trigger->c_str());
            std::fflush(stdout);
        }
        return;
    }
    ::unlink(trigger->c_str());
    // The entry lists belong to the recording thread, so they are not cleared here; BeginPass does
    // that when it meets the armed state.
    state.store(Armed, std::memory_order_release);
    std::printf("Frame capture: armed\n");
    std::fflush(stdout);
}

void FrameCapture::AddDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    if (std::find(display_buffers.begin(), display_buffers.end(), address) != display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < kLockFreeDisplayBuffers) {
        display_list[count].store(address, std::memory_order_relaxed);
        // Published after the slot: a lock-free reader never sees an unwritten one.
        display_count.store(count + 1, std::memory_order_release);
    }
}

// The acquire load pairs with the release store in AddDisplayBuffer, so slots below the count can
// be read relaxed. A count under 16 means the array holds the whole registry and a miss is final;
// when it is full, the locked list is searched too.
bool FrameCapture::IsDisplayBuffer(VAddr address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        if (display_list[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    return count == kLockFreeDisplayBuffers && IsRegistered(address);
}

void FrameCapture::BeginPass(const VideoCore::ImageInfo* const* colors, u32 count, const VideoCore::ImageInfo* depth) {
    std::vector<Target> targets;
    targets.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        targets.push_back(MakeTarget(colors[i]));
    }
    // A pass begun again on the same colours with nothing between is the same display pass
    // resumed; without this test it would end the capture early. Depth is not compared here, so a
    // change of depth alone opens a new entry below but ends nothing.
    const bool continues = pass_open && !entries.empty() && !entries.back().compute &&
                           entries.back().colors == targets;
    bool display_pass = false;
    if (!continues) {
        std::scoped_lock lock{display_mutex};
        display_pass = std::any_of(targets.begin(), targets.end(), [](const Target& target) {
            return std::find(display_buffers.begin(), display_buffers.end(), target.address) != display_buffers.end();
        });
    }
    const long pass_span = Span();
    const u32 current = state.load(std::memory_order_acquire);
    // With span 3, a display pass that finds 2 entries is recorded as the third, and the next new
    // display pass finds 3 and ends the capture. Dispatch entries count too. An armed capture
    // starts at a display pass whatever the span.
    if (display_pass && (pass_span == 0 || current != Capturing || entries.size() >= static_cast<std::size_t>(pass_span))) {
        if (current == Capturing) {
            // The pass that ends the capture is not in the file. The lists are emptied even when
            // writing failed, and the state turns idle last, so a flip cannot arm the next capture
            // while this one is still being written.
            WriteCapture();
            ClearLists();
            state.store(Idle, std::memory_order_release);
            return;
        }
        if (current == Armed) {
            ClearLists();
            pass_open = false;
            state.store(Capturing, std::memory_order_release);
        }
    }
    if (state.load(std::memory_order_acquire) != Capturing) {
        ClearPending();
        return;
    }
    const Target depth_target = MakeTarget(depth);
    if (pass_open && !entries.empty() && !entries.back().compute && entries.back().colors == targets &&
        entries.back().depth == depth_target) {
        return;
    }
    Entry& entry = entries.emplace_back();
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    pass_open = true;
}

void FrameCapture::Draw(u64 vs, u64 ps, u32 indices, u32 instances) {
    if (state.load(std::memory_order_acquire) != Capturing || entries.empty() || entries.back().compute) {
        return;
    }
    Entry& entry = entries.back();
    ++entry.draws;
    // A count of 0 instances is taken as 1, so 6 indices count as 6, and with 3 instances as 18.
    // The product is formed in 64 bits.
    entry.indices += u64{indices} * std::max<u64>(instances, 1);
    AddShader(entry, vs);
    AddShader(entry, ps);
    TakePending(entry);
}

void FrameCapture::Dispatch(u64 cs, u32 x, u32 y, u32 z) {
    if (state.load(std::memory_order_acquire) != Capturing) {
        ClearPending();
        return;
    }
    // Consecutive dispatches of one shader share an entry, whose note keeps the group counts of
    // the first only. Compute entries are created with their shader, so front() has an element.
    if (!entries.empty() && entries.back().compute && entries.back().shaders.front() == cs) {
        ++entries.back().draws;
    } else {
        Entry& entry = entries.emplace_back();
        entry.compute = true;
        entry.draws = 1;
        entry.shaders.push_back(cs);
        entry.note = fmt::format("groups {}x{}x{}", x, y, z);
    }
    TakePending(entries.back());
    pass_open = false;
}

void FrameCapture::Sampled(const VideoCore::ImageInfo& image, bool storage) {
    if (pending_sampled.size() < kMaxPendingSampled) {
        pending_sampled.emplace_back(MakeTarget(&image), storage);
    }
}

// Formats the values at once, so `data` need not outlive the call. Only whole floats are shown: 10
// bytes give 2 values, and anything from 1024 bytes up gives 256 values on 32 lines.
void FrameCapture::Buffer(u64 stage, u32 slot, VAddr address, const void* data, u64 size) {
    std::string dump = fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage, slot, address, size);
    const u64 values = std::min(size, kDumpedBytes) / sizeof(float);
    const auto* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < values; ++i) {
        if (i % kValuesPerLine == 0) {
            fmt::format_to(std::back_inserter(dump), "\n    [{:3}]", i);
        }
        float value;
        std::memcpy(&value, bytes + i * sizeof(float), sizeof(float)); // little-endian host
        fmt::format_to(std::back_inserter(dump), " {:12.6g}", value);
    }
    pending_buffers.push_back(std::move(dump));
}

// Texts are joined without a separator, and a note given before the capture has its first entry is
// dropped.
void FrameCapture::Note(const char* text) {
    if (!entries.empty()) {
        entries.back().note += text;
    }
}

// Clears the recording thread's lists without a lock, so no capture hook may run meanwhile.
void FrameCapture::ResetForTests() {
    ClearLists();
    pass_open = false;
    state.store(Idle);
    last_presented.store(0);
    {
        std::scoped_lock lock{display_mutex};
        display_buffers.clear();
        display_count.store(0);
    }
    {
        std::scoped_lock lock{trigger_mutex};
        trigger_read = false;
        trigger_path.reset();
        trigger_reported = false;
    }
    span_read = false;
    span = 0;
}

} // namespace Vulkan
