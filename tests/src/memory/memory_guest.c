// Test guest program for the memory exports: each mode calls them as a game does and prints what
// it got back, one "name=value" line per step.
#include "guest.h"

GUEST_PROC_PARAM(0x04508101);

typedef long i64;

// Must match the layout the runtime fills in: three 8-byte fields, three 4-byte ones and the name
// make 68 bytes, padded to 72. Callers pass sizeof as the last argument, and the runtime refuses a
// size that does not fit.
struct query_info {
    u64 start, end, offset;
    int protection, memory_type;
    u32 flags;
    char name[32];
};

// 32 bytes without padding: three 8-byte fields, two single bytes, a short and an int. Entries lie
// back to back in the array, so a change of size would shift each entry after the first.
struct batch_entry {
    void* start;
    u64 offset, length;
    signed char prot, type;
    short reserved;
    int operation;
};

u64 sceKernelGetDirectMemorySize(void);
int sceKernelAllocateDirectMemory(i64 low, i64 high, u64 size, u64 alignment, int type, i64* out);
int sceKernelMapDirectMemory(void** address, u64 size, int prot, int flags, i64 offset, u64 alignment);
int sceKernelMapFlexibleMemory(void** address, u64 size, int prot, int flags);
int sceKernelMprotect(const void* address, u64 size, int prot);
int sceKernelQueryMemoryProtection(void* address, void** start, void** end, u32* prot);
int sceKernelVirtualQuery(const void* address, int flags, struct query_info* info, u64 size);
int sceKernelBatchMap(struct batch_entry* entries, int count, int* processed);
int sceKernelReleaseDirectMemory(i64 offset, u64 size);
int sceKernelAvailableFlexibleMemorySize(u64* size);
int sceKernelMunmap(void* address, u64 size);
int munmap(void* address, u64 size);

static void line(const char* label, long value) {
    // An error code is a negative int, and widening it to long keeps its sign, so the tests look
    // for it as signed decimal text.
    print_line_value(label, "=", (u64)value, 0);
}

static void hex_line(const char* label, u64 value) {
    print_line_value(label, "=", value, 1);
}

// Copies the file through in chunks of up to 4096 bytes. A line may be split between two reads,
// but the output joins it again because nothing is written in between.
static void dump_maps(void) {
    const long fd = raw_syscall3(2 /* open */, (long)"/proc/self/maps", 0, 0);
    char buffer[4096];
    long n;
    while (fd >= 0 && (n = raw_syscall3(0 /* read */, fd, (long)buffer, sizeof(buffer))) > 0) {
        write(1, buffer, (unsigned long)n);
    }
    raw_syscall3(3 /* close */, fd, 0, 0);
}

// Direct memory: allocate, map, write, query, protect, batch, unmap and release.
static void mode_direct(void) {
    i64 offset = -1;
    line("allocate", sceKernelAllocateDirectMemory(0, (i64)sceKernelGetDirectMemorySize(), 0x10000, 0x10000, 3, &offset));
    hex_line("offset", (u64)offset);
    void* address = 0;
    line("map", sceKernelMapDirectMemory(&address, 0x10000, 0x33, 0, offset, 0x10000));
    hex_line("address", (u64)address);
    volatile u32* words = (volatile u32*)address;
    words[0] = 0x1234;
    // Index 0x3FFF is the last word of the 64 KiB: 0x3FFF * 4 = 0xFFFC. The sum printed next is
    // 0x1234 + 0x5678 = 0x68AC, which is 26796.
    words[0x3FFF] = 0x5678;
    line("read", (long)(words[0] + words[0x3FFF]));

    struct query_info info;
    line("query", sceKernelVirtualQuery(address, 0, &info, sizeof(info)));
    hex_line("query.start", info.start);
    hex_line("query.end", info.end);
    hex_line("query.offset", info.offset);
    line("query.type", info.memory_type);
    line("query.flags", (long)info.flags);
    print("query.name=");
    print(info.name);
    print("\n");

    // Makes the second 16 KiB page read-only, which splits the mapping; the protection query on
    // the first page then ends at 0x4000.
    line("protect", sceKernelMprotect((char*)address + 0x4000, 0x4000, 0x01));
    void* start = 0;
    void* end = 0;
    u32 prot = 0;
    line("protection", sceKernelQueryMemoryProtection(address, &start, &end, &prot));
    hex_line("protection.end", (u64)end - (u64)address);
    line("protection.prot", (long)prot);
    hex_line("readonly", (u64)address + 0x4000);

    // Batch: protect the last page, an unknown operation, then an unmap that never runs.
    struct batch_entry entries[3] = {
        {(char*)address + 0xC000, 0, 0x4000, 0x01, 0, 0, 2},
        {(char*)address, 0, 0x4000, 0x01, 0, 0, 7},
        {(char*)address, 0, 0x10000, 0, 0, 0, 1},
    };
    // Starts at -1 so that an output left unwritten shows. The first entry succeeds and the second
    // is refused, so 1 is expected.
    int processed = -1;
    line("batch", sceKernelBatchMap(entries, 3, &processed));
    line("batch.processed", processed);
    // Has to run before the unmap: the test reads the protection of each page from this dump.
    dump_maps();

    // The odd address is refused and the mapping stays whole, so the aligned unmap after it still
    // has all 64 KiB to remove.
    line("munmap.unaligned", munmap((char*)address + 1, 0x4000));
    line("munmap", sceKernelMunmap(address, 0x10000));
    line("query.after", sceKernelVirtualQuery(address, 0, &info, sizeof(info)));
    line("release", sceKernelReleaseDirectMemory(offset, 0x10000));
    // The range is no longer allocated, so the same call that just succeeded is now an error.
    line("release.again", sceKernelReleaseDirectMemory(offset, 0x10000));
}

// Flexible memory: map, use, the budget, and release.
static void mode_flexible(void) {
    u64 before = 0;
    line("available", sceKernelAvailableFlexibleMemorySize(&before));
    hex_line("available.before", before);
    void* address = 0;
    line("map", sceKernelMapFlexibleMemory(&address, 0x8000, 0x03, 0));
    ((volatile char*)address)[0x7FFF] = 7;
    line("read", ((volatile char*)address)[0x7FFF]);
    u64 during = 0;
    sceKernelAvailableFlexibleMemorySize(&during);
    hex_line("available.used", before - during);
    void* too_big = 0;
    // 0x20000000 is 512 MiB, more than the whole flexible budget of 0x1C000000 (448 MiB), so it
    // fails whatever is in use. The first mapping is still live here and shows up in the runtime's
    // message.
    line("map.too_big", sceKernelMapFlexibleMemory(&too_big, 0x20000000, 0x03, 0));
    line("munmap", munmap(address, 0x8000));
    u64 after = 0;
    sceKernelAvailableFlexibleMemorySize(&after);
    hex_line("available.after", after);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    // args[0] is the argument count and the strings follow it, so args[2] is the second argument
    // and may only be read when the count is above 1.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "size")) {
        hex_line("direct", sceKernelGetDirectMemorySize());
    } else if (text_equal(mode, "direct")) {
        mode_direct();
    } else if (text_equal(mode, "flexible")) {
        mode_flexible();
    } else {
        print("guest: unknown mode\n");
        // A status other than 0 makes the test fail on a misspelt mode instead of on missing
        // output lines.
        exit(99);
    }
    exit(0);
}
