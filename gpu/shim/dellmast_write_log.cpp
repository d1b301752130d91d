/*
 * Keeps the newest guest writes in a ring and prints those that bear on a fault. Note and
 * NoteIntent filter by mode and lead to Record, which claims a slot with an atomic counter, stores
 * the entry and copies pattern hits to a second ring, where ordinary writes cannot push them out.
 * Dump finds the live part of both rings from the same counters and matches entries against the
 * faulting context's registers. Writers are not stopped meanwhile. The free functions at the end
 * share one process-wide Recorder.
 */
#include "shim/dellmast_write_log.h"

#include "runtime_gpu_services.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>


namespace KqWriteLog {
namespace {

// Indexed by the value of Source, so the order must follow that enum.
constexpr const char* kSourceNames[] = {"backing",       "WriteData",           "fence",
                                        "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)"};

// The dump's block around rax and its reach around every register.
constexpr int64_t kBlockBefore = 48;
constexpr int64_t kBlockAfter = 96;
// 18 words of 8 bytes are 144 bytes, the same as kBlockBefore + kBlockAfter; change the three
// together.
constexpr int kBlockWords = 18;
// 128 bits wide, like the range bounds in Dump, so that adding to or subtracting from a register
// near 0 or 2^64 does not wrap.
constexpr __int128 kNear = 4096;
constexpr int kBlockLines = 200;
constexpr int kValueLines = 40;
constexpr int kNearLines = 64;

struct Register {
    const char* name;
    int index;
};
// rax must stay first: Dump takes registers[0] as the centre of its block.
constexpr Register kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                                   {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15}};

// Cached per thread, so only a thread's first record pays for the system call.
uint32_t ThreadId() {
    thread_local uint32_t tid = 0;
    thread_local bool known = false;
    if (!known) {
        tid = static_cast<uint32_t>(gettid());
        known = true;
    }
    return tid;
}

// One line with one write call: usable inside a signal handler.
__attribute__((format(printf, 2, 3))) void Line(int fd, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so it is clamped to the 511
    // characters really in the buffer. A line cut this way loses its newline.
    if (n > 0) {
        [[maybe_unused]] const ssize_t written =
            write(fd, buffer, std::min(static_cast<size_t>(n), sizeof(buffer) - 1));
    }
}

// Asks the kernel to copy from this same process: an unmapped address gives an error or a short
// count, where a plain load would fault again inside the fault report.
bool ReadWord(uint64_t address, uint64_t& word) {
    iovec local{&word, sizeof(word)};
    iovec remote{reinterpret_cast<void*>(address), sizeof(word)};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof(word));
}

// Relaxed atomic copies of an entry's fields: the writer and a reading dump may overlap.
void Store(Entry& slot, const Entry& e) {
    std::atomic_ref(slot.address).store(e.address, std::memory_order_relaxed);
    std::atomic_ref(slot.size).store(e.size, std::memory_order_relaxed);
    std::atomic_ref(slot.first).store(e.first, std::memory_order_relaxed);
    std::atomic_ref(slot.tsc).store(e.tsc, std::memory_order_relaxed);
    std::atomic_ref(slot.source).store(e.source, std::memory_order_relaxed);
    std::atomic_ref(slot.tid).store(e.tid, std::memory_order_relaxed);
}

// atomic_ref needs a non-const object, hence the cast; the entry is only read.
Entry Load(const Entry& slot) {
    Entry& s = const_cast<Entry&>(slot);
    return {std::atomic_ref(s.address).load(std::memory_order_relaxed),
            std::atomic_ref(s.size).load(std::memory_order_relaxed),
            std::atomic_ref(s.first).load(std::memory_order_relaxed),
            std::atomic_ref(s.tsc).load(std::memory_order_relaxed),
            std::atomic_ref(s.source).load(std::memory_order_relaxed),
            std::atomic_ref(s.tid).load(std::memory_order_relaxed)};
}

void EntryLine(int fd, const char* label, const Entry& e, uint64_t now_tsc, uint64_t tsc_hz) {
    // Signed: an entry recorded after the dump read the counter is a little in the future.
    const double seconds =
        tsc_hz != 0 ? static_cast<double>(static_cast<int64_t>(now_tsc - e.tsc)) / static_cast<double>(tsc_hz) : 0.0;
    Line(fd, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n", label,
         SourceName(e.source), static_cast<unsigned long long>(e.address), static_cast<unsigned long long>(e.size),
         static_cast<unsigned long long>(e.first), e.tid, seconds);
}

// Both ranges exclude their end: 8 bytes written at 0x1000 do not overlap a range starting at
// 0x1008. The 128-bit sum cannot wrap, whatever address and size were recorded.
bool Overlaps(const Entry& e, __int128 low, __int128 high) {
    const __int128 start = e.address;
    return start < high && start + static_cast<__int128>(e.size) > low;
}

int ParseMode() {
    const char* value = std::getenv("KQ_WRITE_LOG");
    return value != nullptr ? std::atoi(value) : 0;
}

// Built on the first call, which is when the environment is read; later changes to the variable
// have no effect.
Recorder& Global() {
    static Recorder recorder(ParseMode());
    return recorder;
}

} // namespace

const char* SourceName(uint32_t source) {
    return source < std::size(kSourceNames) ? kSourceNames[source] : "?";
}

Recorder::Recorder(int mode_) : mode(mode_) {
    // Other modes get no rings. Nothing writes through the null pointers, since Note tests for
    // exactly 1 and NoteIntent for exactly 2.
    if (mode != 1 && mode != 2) {
        return;
    }
    const size_t bytes = (kRingSize + kHitsSize) * sizeof(Entry);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "Write log: no memory for the ring; KQ_WRITE_LOG=%d ignored\n", mode);
        // Turning the mode off keeps Record from ever running without a ring.
        mode = 0;
        return;
    }
    ring = static_cast<Entry*>(memory);
    hits = ring + kRingSize;
}

Recorder::~Recorder() {
    if (ring != nullptr) {
        munmap(ring, (kRingSize + kHitsSize) * sizeof(Entry));
    }
}

void Recorder::Record(uint64_t address, const void* data, uint64_t size, Source source) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Entry e{address, size, 0, runtime_read_tsc(), static_cast<uint32_t>(source), ThreadId()};
    // `first` starts at 0, so a shorter write leaves its upper bytes zero: the two bytes 34 12
    // give 0x1234.
    std::memcpy(&e.first, bytes, std::min<uint64_t>(size, sizeof(e.first)));
    // The counter only grows and its remainder picks the slot, so concurrent writers get different
    // slots unless one falls a whole ring behind.
    const uint64_t n = head.fetch_add(1, std::memory_order_relaxed);
    Store(ring[n % kRingSize], e);
    if (size > 64) {
        return;
    }
    // Rounds up to the first aligned word and visits only words wholly inside the write. For 16
    // bytes at 0x1004 that is just 0x1008, read at offset 4 of the data; 0x1010 would end at
    // 0x1018, past 0x1014.
    for (uint64_t word = (address + 7) & ~uint64_t{7}; word + 8 <= address + size; word += 8) {
        uint64_t value = 0;
        std::memcpy(&value, bytes + (word - address), sizeof(value));
        if (value == kPattern) {
            const uint64_t m = hits_head.fetch_add(1, std::memory_order_relaxed);
            // The hit holds the address of the matching word but the size of the whole write.
            Store(hits[m % kHitsSize], Entry{word, size, kPattern, e.tsc, e.source, e.tid});
        }
    }
}

void Recorder::Dump(int fd, const void* context, uint64_t now_tsc, uint64_t tsc_hz) const {
    if (mode == 0) {
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    uint64_t registers[std::size(kRegisters)];
    for (size_t i = 0; i < std::size(kRegisters); ++i) {
        registers[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[kRegisters[i].index]);
        Line(fd, "Write log: %s=%#llx\n", kRegisters[i].name, static_cast<unsigned long long>(registers[i]));
    }
    const uint64_t rax = registers[0];

    const uint64_t hit_count = hits_head.load(std::memory_order_relaxed);
    // Oldest hit first. After 300 hits it covers 44 to 299, the last 256.
    for (uint64_t m = hit_count > kHitsSize ? hit_count - kHitsSize : 0; m < hit_count; ++m) {
        EntryLine(fd, "pattern", Load(hits[m % kHitsSize]), now_tsc, tsc_hz);
    }

    for (int i = 0; i < kBlockWords; ++i) {
        const uint64_t address = rax - kBlockBefore + 8 * static_cast<uint64_t>(i);
        uint64_t word = 0;
        if (ReadWord(address, word)) {
            Line(fd, "Write log: [%#llx] = %#llx\n", static_cast<unsigned long long>(address),
                 static_cast<unsigned long long>(word));
        }
    }

    const uint64_t count = head.load(std::memory_order_relaxed);
    const uint64_t oldest = count > kRingSize ? count - kRingSize : 0;
    // The three scans of the ring, each from the newest record backwards.
    auto scan = [&](const char* label, int limit, auto&& wanted) {
        int lines = 0;
        for (uint64_t n = count; n > oldest && lines < limit; --n) {
            const Entry e = Load(ring[(n - 1) % kRingSize]);
            if (wanted(e)) {
                EntryLine(fd, label, e, now_tsc, tsc_hz);
                ++lines;
            }
        }
    };
    const __int128 block_low = static_cast<__int128>(rax) - kBlockBefore;
    const __int128 block_high = static_cast<__int128>(rax) + kBlockAfter;
    scan("in block", kBlockLines, [&](const Entry& e) { return Overlaps(e, block_low, block_high); });
    // Tests each 32-bit half of the first 8 bytes. This also finds a 4-byte write of 0x53 into the
    // upper half of a word, which is too short to be a pattern hit.
    scan("value 0x53", kValueLines, [](const Entry& e) {
        return (e.first & 0xFFFFFFFF) == 0x53 || (e.first >> 32) == 0x53;
    });
    scan("near", kNearLines, [&](const Entry& e) {
        // Stops at the first register that matches, so an entry close to several is printed once
        // by this scan.
        for (const uint64_t r : registers) {
            if (Overlaps(e, static_cast<__int128>(r) - kNear, static_cast<__int128>(r) + kNear)) {
                return true;
            }
        }
        return false;
    });
    // The total since the start, which can exceed the ring's size; it was read before the scans.
    Line(fd, "Write log: %llu writes logged\n", static_cast<unsigned long long>(count));
}

int Mode() {
    return Global().Mode();
}

bool Enabled() {
    return Global().Mode() == 1;
}

void Note(uint64_t address, const void* data, uint64_t size, Source source) {
    Global().Note(address, data, size, source);
}

void NoteIntent(uint64_t address, const void* data, uint64_t size, Source source) {
    Global().NoteIntent(address, data, size, source);
}

void DumpForFault(void* context) {
    Recorder& log = Global();
    if (log.Mode() == 0) {
        return;
    }
    log.Dump(STDERR_FILENO, context, runtime_read_tsc(), runtime_tsc_frequency());
}

} // namespace KqWriteLog
