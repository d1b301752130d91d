/*
 * Maps the names of a boot file's imports to host functions and handles calls to those left
 * unbound. runtime_resolve_with asks the C library's resolver and then a chain of others;
 * runtime_lookup searches one table of exports, using runtime_symbol to turn an encoded name into
 * a readable one. runtime_write_trap_stubs numbers its stubs by position, so their order must
 * match the indexes that boot.name takes. A stub passes its number to unresolved, which either
 * returns 0 or reports and ends the process; the flags it shares between threads are atomics.
 */
#include "runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "probe_boot.h"
#include "runtime_status.h"
#include "runtime_stub.h"
#include "runtime_libc.h"
#include "shim/kqnet.h"

std::atomic<bool> runtime_entered_game{false};
std::atomic<bool> runtime_gpu_enabled{false};

namespace {

constexpr const char* kUnknownName = "name not resolved; see analysis.json import_name_hints";
constexpr uint64_t kLoggedLimit = 100000;

// -1 until KQ_LENIENT_IMPORTS is read.
std::atomic<int> lenient{-1};
// One flag per import index, set once the import has been reported in lenient mode.
std::atomic<uint8_t> logged[kLoggedLimit];
std::atomic<bool> stopping{false};

// Threads that race on the first call read the same variable and store the same answer, so no lock
// is needed.
bool Lenient() {
    int value = lenient.load(std::memory_order_acquire);
    if (value < 0) {
        const char* env = std::getenv("KQ_LENIENT_IMPORTS");
        value = env != nullptr && std::strcmp(env, "1") == 0;
        lenient.store(value, std::memory_order_release);
    }
    return value != 0;
}

// memcpy allows any alignment, which the stubs need: the 8-byte target sits at offset 10. `p` is a
// reference and moves past what was written.
template <typename T>
void Put(uint8_t*& p, T value) {
    std::memcpy(p, &value, sizeof(value));
    p += sizeof(value);
}

} // namespace

// Only the first kNidLength characters count, so a "#..." suffix on the key has no effect.
int compare_nid(const char* key, const char* row_nid) {
    return std::strncmp(key, row_nid, kq::kNidLength);
}

// Tries the whole name, suffix included, in import_names first, then its leading NID alone in
// all_names. Null when neither has it.
const char* runtime_symbol(const char* nid) {
    if (nid == nullptr) {
        return nullptr;
    }
    // import_names is generated in byte order, so an exact match is a binary search.
    const RuntimeName* first = import_names;
    size_t count = import_names_count;
    while (count > 0) {
        const size_t half = count / 2;
        const int c = std::strcmp(first[half].nid, nid);
        if (c == 0) {
            return first[half].symbol;
        }
        // Here a negative result means the row sorts before `nid`, so the search goes on in the
        // upper part.
        if (c < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // The length is tested first, so the character after the NID is read only when it exists. It
    // must be '#' or the end, else a longer name would pass for its own prefix.
    if (strnlen(nid, kq::kNidLength + 1) < kq::kNidLength ||
        (nid[kq::kNidLength] != '#' && nid[kq::kNidLength] != '\0')) {
        return nullptr;
    }
    size_t lo = 0, hi = all_names_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = compare_nid(nid, all_names[mid].nid);
        if (c == 0) {
            return all_names[mid].symbol;
        }
        // The arguments are the other way round than in the first search: negative now means `nid`
        // sorts before the row. This needs all_names sorted by NID.
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

// Never returns null, so the reports can print the result with %s directly.
const char* runtime_import_name(const char* name) {
    const char* symbol = runtime_symbol(name);
    return symbol != nullptr ? symbol : kUnknownName;
}

uint64_t runtime_lookup(const RuntimeExport* table, size_t count, const char* name) {
    const char* symbol = runtime_symbol(name);
    if (symbol == nullptr) {
        return 0;
    }
    // A null name has already left through the null symbol above. A row without codes matches any
    // suffix; one with codes must equal everything after the first '#'. The first matching row
    // wins, so row order matters when names repeat.
    const char* codes = std::strchr(name, '#');
    for (size_t i = 0; i < count; ++i) {
        const RuntimeExport& row = table[i];
        if (std::strcmp(row.name, symbol) == 0 &&
            (row.codes == nullptr || (codes != nullptr && std::strcmp(codes + 1, row.codes) == 0))) {
            return reinterpret_cast<uint64_t>(row.function);
        }
    }
    return 0;
}

uint64_t runtime_resolve_with(const char* name, bool is_data, std::span<const RuntimeResolver> chain) {
    if ((runtime_capabilities() & 1) == 0) {
        return 0;
    }
    // Data imports stop at the C library: the resolvers in the chain receive only a name and could
    // not tell data from a function.
    if (is_data) {
        return runtime_libc_resolve(name, true);
    }
    if (const uint64_t host = runtime_libc_resolve(name, false)) {
        return host;
    }
    // The first resolver with a nonzero answer wins, so the chain's order sets the priority.
    for (RuntimeResolver resolver : chain) {
        if (const uint64_t host = resolver(name)) {
            return host;
        }
    }
    return 0;
}

uint64_t runtime_resolve(const char* name, bool is_data) {
    return runtime_resolve_with(name, is_data, runtime_resolver_chain());
}

void runtime_write_trap_stubs(uint8_t* table, uint64_t count) {
    // The full 64-bit address goes into each stub, so the table may lie at any distance from the
    // target.
    const uint64_t target = reinterpret_cast<uint64_t>(&unresolved);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = table + i * kTrapStubSize;
        uint8_t* const start = p;
        Put<uint8_t>(p, 0x48); // mov rsi, rdi
        Put<uint8_t>(p, 0x89);
        Put<uint8_t>(p, 0xFE);
        Put<uint8_t>(p, 0xBF); // mov edi, i
        // Writing edi clears the upper half of rdi, so the 32-bit number arrives as the full
        // 64-bit index.
        Put<uint32_t>(p, static_cast<uint32_t>(i));
        Put<uint8_t>(p, 0x48); // mov rax, unresolved
        Put<uint8_t>(p, 0xB8);
        Put<uint64_t>(p, target);
        Put<uint8_t>(p, 0xFF); // jmp rax
        Put<uint8_t>(p, 0xE0);
        // The code takes 20 bytes; the other 12 of the 32 are zeroed.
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
        // exchange hands back the old flag, so just one thread prints an import. Indexes from
        // 100000 up have no flag and return 0 without a line.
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
    // Module bases are compared with this value below, so they too count from the start of the
    // image.
    const uint64_t offset = return_address - reinterpret_cast<uint64_t>(boot.image);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", shown, static_cast<unsigned>(index));
    std::printf("API: %s\n", runtime_import_name(name));
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(argument));
    for (size_t m = 0; m < boot.modules.size(); ++m) {
        const LinkedModule& mod = boot.modules[m];
        // Comparing with the base first keeps the subtraction from wrapping. Base 0x4000, size
        // 0x1000 and offset 0x4800 print +0x800.
        if (offset >= mod.base && offset - mod.base < mod.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n", static_cast<unsigned long long>(m),
                        m == 0 ? "libc.prx" : "system module", static_cast<unsigned long long>(offset - mod.base));
        }
    }
    runtime_report();
    std::printf("%s\n", runtime_entered_game.load() ? "Original guest entry instructions executed; game initialization is incomplete."
                                                    : "Native libc initialization is incomplete; game entry has not run.");
    // _exit does not flush stdio, so without this the report could be lost in a buffer.
    std::fflush(nullptr);
    _exit(kStatusUnsupportedImport);
}

void runtime_report() {
    // The counters are fetched once, so the memory line printed last still shows the count from
    // before the service reports.
    const RuntimeLibcCounters c = runtime_libc_counters();
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n", c.init_env, c.atexit,
                c.cxa_atexit, c.handlers);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", c.guards_acquired, c.guards_released);
    runtime_service_reports();
    std::printf("Runtime: memory operations=%zu\n", c.memory_calls);
}
