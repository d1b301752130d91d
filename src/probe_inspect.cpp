// The fault units' view of the process.
#include "probe_inspect.h"

#include <algorithm>
#include <cstdarg>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include "probe_fault_format.h"
#include "probe_fault_modules.h"

// While false, fault_report leaves out the guest-write dump.
std::atomic<bool> runtime_gpu_enabled{false};

namespace {

// The loader's guest window: its start (0 until the loader sets it) and its size.
std::atomic<uint64_t> window_start{0};
std::atomic<uint64_t> window_size{0};

// The runtime executable's loaded range, found at installation.
uint64_t executable_low = 0;
// 0 means no segment seen yet; until then in_runtime_executable matches nothing.
uint64_t executable_high = 0;

// Widens the range over each PT_LOAD segment, gaps included. Returning 1 stops dl_iterate_phdr
// after this first entry, so libraries do not stretch the range.
int FindExecutable(dl_phdr_info* info, size_t, void*) {
    // The first entry is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const uint64_t low = info->dlpi_addr + ph.p_vaddr;
        const uint64_t high = low + ph.p_memsz;
        if (executable_high == 0 || low < executable_low) {
            executable_low = low;
        }
        executable_high = std::max(executable_high, high);
    }
    return 1;
}

// Formats on the stack, without allocation, so fault handlers can use it. Text is cut to 2047
// bytes; the result is the bytes written, 0 on failure.
int FormatWrite(int fd, const char* format, va_list args) {
    char buffer[2048];
    const int n = fault_format(buffer, sizeof(buffer), format, args);
    if (n <= 0) {
        return 0;
    }
    const size_t length = std::min(static_cast<size_t>(n), sizeof(buffer) - 1);
    const ssize_t written = write(fd, buffer, length);
    return written < 0 ? 0 : static_cast<int>(written);
}

__attribute__((format(printf, 3, 4))) void FormatInto(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fault_format(out, size, format, args);
    va_end(args);
}

} // namespace

// The size goes first and the start is released after it, so a reader that acquires the new start
// also sees its size. A null image clears both.
void set_guest_window(const void* image, uint64_t size) {
    window_size.store(image != nullptr ? size : 0, std::memory_order_relaxed);
    window_start.store(reinterpret_cast<uint64_t>(image), std::memory_order_release);
}

uint64_t guest_window_start() {
    return window_start.load(std::memory_order_acquire);
}

// Returns how many leading bytes were copied; an unmapped address gives a short count instead of a
// fault. For 768 bytes at 0x1FF8 the pieces are 8 and 760 bytes, so if the second page is
// unreadable the result is 8. One call covers at most 16 pieces; the outer loop continues from
// there.
size_t read_process_memory(void* out, uint64_t address, size_t size) {
    // A failing page ends the transfer at the iovec before it, so each page gets its own.
    constexpr size_t kPage = 4096;
    constexpr size_t kMaxPieces = 16;
    size_t done = 0;
    while (done < size) {
        iovec local{static_cast<uint8_t*>(out) + done, size - done};
        iovec remote[kMaxPieces];
        size_t pieces = 0, planned = 0;
        for (uint64_t at = address + done; planned < size - done && pieces < kMaxPieces; ++pieces) {
            const size_t in_page = kPage - (at % kPage);
            const size_t length = std::min(in_page, size - done - planned);
            remote[pieces] = {reinterpret_cast<void*>(at), length};
            planned += length;
            at += length;
        }
        // Matches the local length to the planned pieces, so a smaller result means that a page
        // failed.
        local.iov_len = planned;
        const ssize_t n = process_vm_readv(getpid(), &local, 1, remote, pieces, 0);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < planned) {
            break;
        }
    }
    return done;
}

// Subtracting after the lower-bound check avoids overflow in start + size. With start 0x10000 and
// size 0x1000, 0x10FFF is inside and 0x11000 is not.
bool in_guest_window(uint64_t address) {
    const uint64_t start = window_start.load(std::memory_order_acquire);
    return start != 0 && address >= start && address - start < window_size.load(std::memory_order_relaxed);
}

bool in_runtime_executable(uint64_t address) {
    return address >= executable_low && address < executable_high;
}

// Goes through the loader, which takes its lock, so it belongs in installation and not in a fault
// handler.
void find_runtime_executable() {
    dl_iterate_phdr(FindExecutable, nullptr);
}

int raw_err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatWrite(STDERR_FILENO, format, args);
    va_end(args);
    return n;
}

void raw_out(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatWrite(STDOUT_FILENO, format, args);
    va_end(args);
}

// Tries the guest window, then the modules, then falls back to the bare pointer. Returns `out`, so
// a call can stand directly among raw_err's arguments; two calls in one statement need separate
// buffers.
const char* describe_address(uint64_t address, char (&out)[kDescribeSize]) {
    if (in_guest_window(address)) {
        FormatInto(out, kDescribeSize, "guest offset 0x%llx",
                   static_cast<unsigned long long>(address - guest_window_start()));
        return out;
    }
    ModuleHit module;
    if (fault_module_at(address, module)) {
        FormatInto(out, kDescribeSize, "%.300s+0x%llx", module.name, static_cast<unsigned long long>(address - module.base));
        return out;
    }
    FormatInto(out, kDescribeSize, "%p", reinterpret_cast<void*>(address));
    return out;
}
