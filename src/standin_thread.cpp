// STAND-IN until the guest thread unit lands: that unit defines these functions and this file is
// deleted. Only the process main thread is attached: its TLS block and TCB, and its gs base.
#include <asm/prctl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime_status.h"
#include "runtime_thread.h"

namespace {

constexpr uint64_t kTcbSize = 256;

const void* tls_data = nullptr;
uint64_t tls_filesz = 0;
uint64_t tls_memsz = 0;
uint64_t tls_align = 16;
uint64_t dtv[3] = {};

} // namespace

uint32_t runtime_thread_tcb_offset() {
    return 0;
}

void runtime_set_main_tls(const void* data, uint64_t filesz, uint64_t memsz, uint64_t align) {
    tls_data = data;
    tls_filesz = filesz;
    tls_memsz = memsz;
    tls_align = align == 0 ? 16 : align;
}

void runtime_thread_attach_main() {
    // Variant II static TLS: the TLS block (memsz rounded up to the alignment) ends where the TCB
    // begins, so the thread's variables lie at the thread pointer minus that size plus their offset.
    // The TCB itself is aligned to the TLS alignment and at least 16.
    const uint64_t offset = (tls_memsz + tls_align - 1) / tls_align * tls_align;
    const uint64_t align = tls_align < 16 ? 16 : tls_align;
    auto* raw = static_cast<uint8_t*>(std::calloc(1, offset + align + kTcbSize));
    if (raw == nullptr) {
        std::fprintf(stderr, "Cannot allocate guest TLS\n");
        _exit(kStatusLoadError);
    }
    const uint64_t tp = (reinterpret_cast<uint64_t>(raw) + offset + align - 1) / align * align;
    if (tls_filesz != 0) {
        std::memcpy(reinterpret_cast<void*>(tp - offset), tls_data, tls_filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(tp);
    tcb[0] = tp;
    tcb[1] = reinterpret_cast<uint64_t>(dtv);
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, tp) != 0) {
        std::fprintf(stderr, "STOP: cannot set the guest thread pointer (%d)\n", errno);
        _exit(kStatusStop);
    }
}
