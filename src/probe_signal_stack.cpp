// The fault signal stacks of the threads.
#include "probe_signal_stack.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

#include "probe_inspect.h"

namespace {

constexpr size_t kAltStackSize = 64 * 1024;

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

// Owns one thread's mapping, guard page included, and releases it from the destructor at thread
// exit.
struct AltStack {
    void* base = nullptr; // guard page first
    size_t size = 0;
    ~AltStack() {
        if (base == nullptr) {
            return;
        }
        // The stack is switched off before it is unmapped, else a late signal would be delivered
        // on memory that is gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};

} // namespace

bool runtime_fault_thread_init() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return true;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const long minimum = sysconf(_SC_SIGSTKSZ);
    // sysconf answers -1 when it has no value; that becomes 0 here and the 64 KiB floor wins.
    size_t size = std::max(kAltStackSize, static_cast<size_t>(minimum > 0 ? 4 * minimum : 0));
    // Rounds up to whole pages: with 4096-byte pages, 70000 becomes 73728.
    size = (size + page - 1) / page * page;
    void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        raw_err("Runtime: no memory for the signal stack of thread %lu\n", ThreadId());
        return false;
    }
    // Stacks grow downwards, so the guard is the lowest page.
    mprotect(base, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<uint8_t*>(base) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        raw_err("Runtime: cannot set the signal stack of thread %lu (%d)\n", ThreadId(), errno);
        munmap(base, size + page);
        return false;
    }
    // Reached only once the stack is in use, so the failure paths above leave nothing for the
    // destructor.
    thread_local AltStack owner;
    owner.base = base;
    owner.size = size + page;
    return true;
}
