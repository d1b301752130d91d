#include "video_core/renderer_vulkan/vk_frame_dump.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vulkan {

namespace {

struct PendingDumps {
    std::mutex mutex;
    std::condition_variable done;
    unsigned count = 0;
};

PendingDumps& Pending() {
    static PendingDumps pending;
    return pending;
}

} // namespace

bool TakeTrigger(const std::string& path, const char* what) {
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        static std::mutex mutex;
        static std::set<std::string> reported;
        const std::scoped_lock lock{mutex};
        if (reported.insert(what).second) {
            std::printf("Dump: %s is not a regular file; the %s trigger stays unarmed\n", path.c_str(), what);
            std::fflush(stdout);
        }
        return false;
    }
    return unlink(path.c_str()) == 0;
}

std::string DumpDirectory() {
    const char* value = std::getenv("KQ_DUMP_DIR");
    return value != nullptr && value[0] != '\0' ? value : "out/dump";
}

bool WriteDumpFile(const std::string& path, const void* data, std::size_t size) {
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    if (close(fd) != 0 || size != 0 || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return false;
    }
    return true;
}

void DumpQueued() {
    const std::scoped_lock lock{Pending().mutex};
    ++Pending().count;
}

void DumpWritten() {
    PendingDumps& pending = Pending();
    const std::scoped_lock lock{pending.mutex};
    --pending.count;
    pending.done.notify_all();
}

bool FinishDumps(int timeout_ms) {
    PendingDumps& pending = Pending();
    std::unique_lock lock{pending.mutex};
    return pending.done.wait_for(lock, std::chrono::milliseconds{timeout_ms}, [&] { return pending.count == 0; });
}

} // namespace Vulkan
