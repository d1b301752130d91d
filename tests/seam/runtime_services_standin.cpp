// The runtime's services as a GPU-library component tested without the runtime sees them: no
// optimisation switched off. Only what such components use is here.
#include "runtime_gpu_services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/uio.h>
#include <unistd.h>

std::atomic<uint64_t> runtime_disabled_optimizations{0};
// No guarded guest-memory access is ever in progress without the runtime.
thread_local kq_jmp_buf* runtime_fault_recover = nullptr;

// The clock and threads are weak: a test that brings its own (a fuzzer pinning the clock) wins.
// The process clock from the first call.
__attribute__((weak)) uint64_t runtime_process_time_us() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The time-stamp counter as a nanosecond clock.
__attribute__((weak)) uint64_t runtime_read_tsc() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
__attribute__((weak)) uint64_t runtime_tsc_frequency() {
    return 1'000'000'000;
}

// No guest threads without the runtime: creation fails with ENOSYS, a join finds no such thread.
__attribute__((weak)) int32_t runtime_thread_spawn(GuestThread**, GuestEntry, void*, uint64_t, const char*) {
    return 78;
}
__attribute__((weak)) int32_t runtime_thread_join_spawned(GuestThread*, void**) {
    return 3;
}
__attribute__((weak)) void runtime_thread_exit(void*) {
    std::fputs("runtime stand-in: no guest thread to end\n", stderr);
    std::abort();
}

// Without the runtime a host thread has no guest side to attach to, and no guest path has a mount.
__attribute__((weak)) void runtime_thread_attach_host(const char*) {}
__attribute__((weak)) int runtime_file_translate(const char*, char*, size_t) {
    return 2;
}

// Without the runtime no guest range is managed: every range is host memory, copied by the
// kernel, which reports a bad page instead of faulting.
__attribute__((weak)) int runtime_guest_range(uint64_t address, uint64_t size, int) {
    return size == 0 ? kGuestRangeGuest : size > UINT64_MAX - address ? kGuestRangeBad : kGuestRangeHost;
}
// Nothing is tracked without the runtime: a range is ready unless it wraps.
__attribute__((weak)) int runtime_guest_touch(const void* address, uint64_t size, int access) {
    return runtime_guest_range(reinterpret_cast<uint64_t>(address), size, access) != kGuestRangeBad ? 1 : 0;
}
namespace {
int StandInCopy(void* local, uint64_t remote, uint64_t size, int how, bool out) {
    if (runtime_guest_range(remote, size, 0) != kGuestRangeHost) {
        return size == 0 ? 1 : 0;
    }
    if ((how & kGuestCopyHostMemory) == 0) {
        return 0;
    }
    const iovec mine{local, static_cast<size_t>(size)};
    const iovec theirs{reinterpret_cast<void*>(remote), static_cast<size_t>(size)};
    const ssize_t n = out ? process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0)
                          : process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0);
    return n == static_cast<ssize_t>(size) ? 1 : 0;
}
} // namespace
__attribute__((weak)) int runtime_guest_copy_in(void* data, uint64_t address, uint64_t size, int how) {
    return StandInCopy(data, address, size, how, false);
}
// No guest memory here: nothing is mapped, nothing twice, and the memory lock is never held.
__attribute__((weak)) int runtime_memory_is_mapped(uint64_t, uint64_t size) {
    return size == 0 ? 1 : 0;
}
__attribute__((weak)) int runtime_memory_has_direct_aliases() {
    return 0;
}
__attribute__((weak)) int runtime_memory_direct_views(uint64_t, uint64_t, RuntimeMemoryView*, int) {
    return 0;
}
__attribute__((weak)) int runtime_memory_lock_held() {
    return 0;
}
// Nobody asks for the GPU side's lock count without the runtime's touch.
__attribute__((weak)) void runtime_guest_set_lock_count(uint32_t (*)()) {}
__attribute__((weak)) uint32_t runtime_guest_locks_held() {
    return 0;
}
__attribute__((weak)) int runtime_guest_copy_out(uint64_t address, const void* data, uint64_t size, int how) {
    return StandInCopy(const_cast<void*>(data), address, size, how, true);
}
