// STAND-IN until the guest file system and save data land: those units define these functions
// and this file is deleted. Here only the game folder is known, and the guest can write to its
// standard output and standard error, so that guest programs can print.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime.h"
#include "runtime_file.h"
#include "runtime_savedata.h"

namespace {

std::string app_root;

constexpr int64_t kGuestEbadf = 9;

int64_t DoWrite(int fd, const void* buffer, size_t size) {
    if (fd != 1 && fd != 2) {
        return -kGuestEbadf;
    }
    std::fflush(fd == 1 ? stdout : stderr);
    const ssize_t n = ::write(fd, buffer, size);
    return n >= 0 ? n : -5; // EIO
}

int64_t sce_write(int fd, const void* buffer, size_t size) {
    const int64_t n = DoWrite(fd, buffer, size);
    return n >= 0 ? n : int64_t(0x80020000 | -n);
}

int64_t posix_write(int fd, const void* buffer, size_t size) {
    const int64_t n = DoWrite(fd, buffer, size);
    return n >= 0 ? n : -1;
}

const RuntimeExport kExports[] = {
    {"sceKernelWrite", sce_write},
    {"write", posix_write},
    {"_write", posix_write},
};

} // namespace

void runtime_file_configure(const char* app0, const char*, const char*) {
    app_root = app0 != nullptr ? app0 : "";
}

int runtime_file_translate(const char* guest, char* out, size_t size) {
    constexpr std::string_view kApp0 = "/app0";
    if (guest == nullptr || app_root.empty() || std::strncmp(guest, kApp0.data(), kApp0.size()) != 0 ||
        (guest[kApp0.size()] != '/' && guest[kApp0.size()] != '\0')) {
        return ENOENT;
    }
    const std::string host = app_root + (guest + kApp0.size());
    if (host.size() >= size) {
        return ENAMETOOLONG;
    }
    std::memcpy(out, host.c_str(), host.size() + 1);
    return 0;
}

uint64_t runtime_file_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_savedata_configure(const char*) {}
