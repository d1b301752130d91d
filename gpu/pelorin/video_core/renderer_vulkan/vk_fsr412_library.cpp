// The FSR 4.1.2 wish: what device creation asks before any frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "video_core/renderer_vulkan/vk_fsr412.h"

namespace Vulkan {

namespace {

constexpr const char* kLibraryName = "fsr24/amd_fidelityfx_upscaler_vk.so";
constexpr u32 kAmdVendorId = 0x1002;

// A function-local static is built on first use, so a test may set the folder without depending on
// the initialisation order of globals.
std::string& TestFolder() {
    static std::string folder;
    return folder;
}

std::string ExecutableFolder() {
    char buffer[4096];
    // `readlink` writes no terminating zero; the string is therefore built from the returned
    // length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return {};
    }
    return std::filesystem::path{std::string(buffer, static_cast<size_t>(length))}.parent_path().string();
}

} // namespace

void Fsr412::SetFolderForTests(const std::string& folder) {
    TestFolder() = folder;
}

std::string Fsr412::LibraryPath() {
    // A non-empty test folder takes precedence over the executable's.
    const std::string folder = TestFolder().empty() ? ExecutableFolder() : TestFolder();
    if (folder.empty()) {
        return {};
    }
    return (std::filesystem::path{folder} / kLibraryName).string();
}

bool Fsr412::Wanted(u32 vendor_id) {
    static const bool wanted = [vendor_id] {
        const char* value = std::getenv("KQ_FSR412");
        // Looks at the first character alone: "0" and "0ff" both switch the path off, while an
        // unset or empty variable leaves it on.
        if (value != nullptr && value[0] == '0') {
            return false;
        }
        if (vendor_id != kAmdVendorId) {
            return false;
        }
        const std::string path = LibraryPath();
        struct stat info {};
        return !path.empty() && stat(path.c_str(), &info) == 0;
    }();
    return wanted;
}


} // namespace Vulkan
