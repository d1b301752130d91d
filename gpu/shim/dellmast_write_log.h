// The guest-write log: a diagnostic recorder of the writes the GPU side makes into guest memory
// on the game's behalf (through the runtime's backing store, by PM4 write-data packets, as fence
// values), dumped into the report of a fatal fault so that a bad value can be traced to the packet
// that wrote it.
//
// KQ_WRITE_LOG, read once: 1 records the writes themselves (`Note`), 2 the values decoded from
// packets before they are written (`NoteIntent`); anything else records nothing, and a call then
// costs the test of one static. Recording is lock-free and allocation-free from any thread: one
// atomic slot claim and a few stores into a preallocated ring of the newest 2^20 writes; writes of
// at most 64 bytes whose data holds the word 0x5300000000 at an 8-byte-aligned guest address also
// go to a ring of the newest 256 such hits. Entries are not published atomically as a whole, so
// the dump may show a half-written one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KqWriteLog {

enum class Source : int {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    FenceIntent = 3,
    WriteDataIntent = 4,
    EosIntent = 5,
};

// "backing", "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)"; "?"
// for any other value.
const char* SourceName(uint32_t source);

struct Entry {
    uint64_t address; // guest address written
    uint64_t size;    // bytes written
    uint64_t first;   // the first up to 8 bytes, little-endian, zero-filled
    uint64_t tsc;     // time-stamp counter at the record
    uint32_t source;  // a Source
    uint32_t tid;     // host thread id of the writer
};
static_assert(sizeof(Entry) == 40);

// One log. The process's own is behind the functions below; tests make their own.
class Recorder {
public:
    static constexpr uint64_t kRingSize = uint64_t{1} << 20;
    static constexpr uint64_t kHitsSize = 256;
    static constexpr uint64_t kPattern = 0x5300000000;

    // Mode 1 or 2 allocates the rings (40 MiB, reserved lazily by the system); when that fails the
    // log says so on standard error and stays off.
    explicit Recorder(int mode);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int Mode() const { return mode; }
    void Note(uint64_t address, const void* data, uint64_t size, Source source) {
        if (mode == 1) {
            Record(address, data, size, source);
        }
    }
    void NoteIntent(uint64_t address, const void* data, uint64_t size, Source source) {
        if (mode == 2) {
            Record(address, data, size, source);
        }
    }
    // Records made so far.
    uint64_t Count() const { return head.load(std::memory_order_relaxed); }

    // Writes the report for a fault with `context` (a ucontext_t) to `fd`, each line beginning
    // "Write log: ": the registers, the pattern hits, the words around rax, the writes into the
    // block around rax, the writes of the value 0x53, the writes near the registers, the count.
    // Times are (now_tsc - entry) / tsc_hz seconds before the fault. Prints nothing in mode 0.
    // Reads of guest memory never fault: unreadable words are skipped. Async-signal-safe.
    void Dump(int fd, const void* context, uint64_t now_tsc, uint64_t tsc_hz) const;

private:
    void Record(uint64_t address, const void* data, uint64_t size, Source source);

    int mode;
    Entry* ring = nullptr; // kRingSize entries, then kHitsSize hits
    Entry* hits = nullptr;
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> hits_head{0};
};

// The process's log, from KQ_WRITE_LOG.
int Mode();
bool Enabled(); // mode 1
// Records a write in mode 1. Called for backing-store writes and by the command processor for
// write-data packets and fence writes.
void Note(uint64_t address, const void* data, uint64_t size, Source source);
// Records a decoded intent in mode 2. Called by the command processor when it decodes a packet
// that will write.
void NoteIntent(uint64_t address, const void* data, uint64_t size, Source source);

} // namespace KqWriteLog

namespace KqWriteLog {
// The process log's report for a fatal fault (kqgpu_dump_guest_writes), on standard error, with
// times converted by the measured time-stamp-counter frequency. `context` is the fault's
// ucontext_t.
void DumpForFault(void* context);
} // namespace KqWriteLog
