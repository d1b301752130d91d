// The traps of unbound imports: their stubs, the unsupported-import report and lenient mode.
#include "probe_traps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "probe_boot.h"
#include "runtime_export.h"
#include "runtime_libc.h"
#include "runtime_status.h"
#include "shim/kqnet.h"

std::atomic<bool> runtime_entered_game{false};

namespace {

constexpr uint64_t kLoggedLimit = 100000;

// -1 until KQ_LENIENT_IMPORTS is read.
std::atomic<int> lenient{-1};
// One flag per import index, set once the import has been reported in lenient mode.
std::atomic<uint8_t> logged[kLoggedLimit];
std::atomic<bool> stopping{false};

bool Lenient() {
    int value = lenient.load(std::memory_order_acquire);
    if (value < 0) {
        const char* env = std::getenv("KQ_LENIENT_IMPORTS");
        value = env != nullptr && std::strcmp(env, "1") == 0;
        lenient.store(value, std::memory_order_release);
    }
    return value != 0;
}

template <typename T>
void Put(uint8_t*& p, T value) {
    std::memcpy(p, &value, sizeof(value));
    p += sizeof(value);
}

} // namespace

void runtime_write_trap_stubs(uint8_t* table, uint64_t count) {
    const uint64_t target = reinterpret_cast<uint64_t>(&unresolved);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = table + i * kTrapStubSize;
        uint8_t* const start = p;
        Put<uint8_t>(p, 0x48); // mov rsi, rdi
        Put<uint8_t>(p, 0x89);
        Put<uint8_t>(p, 0xFE);
        Put<uint8_t>(p, 0xBF); // mov edi, i
        Put<uint32_t>(p, static_cast<uint32_t>(i));
        Put<uint8_t>(p, 0x48); // mov rax, unresolved
        Put<uint8_t>(p, 0xB8);
        Put<uint64_t>(p, target);
        Put<uint8_t>(p, 0xFF); // jmp rax
        Put<uint8_t>(p, 0xE0);
        std::memset(p, 0, kTrapStubSize - static_cast<size_t>(p - start));
    }
}

extern "C" uint64_t unresolved(uint64_t index, uint64_t argument) {
    // The stub jumped here, so this frame returns straight to the game's call site.
    const uint64_t return_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    if (index >= boot.import_count) {
        fail("bad import trap index");
    }
    const char* name = boot.name(index);
    // The name is the boot file's bytes: nothing in it may steer the terminal.
    char shown[kImportNameSize];
    kqnet_printable_text(name, shown, sizeof(shown));
    if (Lenient()) {
        if (index < kLoggedLimit && logged[index].exchange(1) == 0) {
            std::printf("Lenient import: %s (%s) returns 0; first argument 0x%llx\n", shown, runtime_import_name(name),
                        static_cast<unsigned long long>(argument));
        }
        std::fflush(stdout);
        return 0;
    }
    // One report: a second thread arriving here waits for the first to end the process.
    if (stopping.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    const uint64_t offset = return_address - reinterpret_cast<uint64_t>(boot.image);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", shown, static_cast<unsigned>(index));
    std::printf("API: %s\n", runtime_import_name(name));
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(argument));
    for (size_t m = 0; m < boot.modules.size(); ++m) {
        const LinkedModule& mod = boot.modules[m];
        if (offset >= mod.base && offset - mod.base < mod.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n", static_cast<unsigned long long>(m),
                        m == 0 ? "libc.prx" : "system module", static_cast<unsigned long long>(offset - mod.base));
        }
    }
    runtime_exit_report();
    std::printf("%s\n", runtime_entered_game.load() ? "Original guest entry instructions executed; game initialization is incomplete."
                                                    : "Native libc initialization is incomplete; game entry has not run.");
    std::fflush(nullptr);
    _exit(kStatusUnsupportedImport);
}
