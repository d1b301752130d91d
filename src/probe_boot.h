// The boot file and the game's image: reading and checking a boot file of every version
// (KQPROBE1 to KQPROBE5), placing the image, relocation with import binding, the patch file, the
// rewrite of the game's thread-pointer loads, the final page protections and the start of the
// linked modules.
//
// Boot file layout (all integers u64 little-endian), read strictly in this order: magic, size,
// entry, segment count, relocation count, import count; capabilities (versions 2 to 5); the linked
// part (versions 3 to 5: modules, binding count, process parameters, main TLS); native bindings
// {index, address, kind}; segments {address, size, flags}; 128-byte import names; relocations
// {target, kind, value, addend}; then exactly `size` bytes of memory image. All addresses in the
// file are offsets from the start of the image.
//
// Parsing (boot_parse, patch_parse) only reads bytes; the loader maps from its result. Every check
// failure of the loader ends the process through `fail` ("ERROR: %s\n", status 1). The loader runs
// once, on the main thread, before guest code runs; afterwards the state is read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct LinkedModule {
    uint64_t base;        // image offset of the module
    uint64_t size;        // bytes
    uint64_t init;        // image offset of its initialiser
    uint64_t tls_address; // image offset of its TLS initialisation image
    uint64_t tls_memsz;
    uint64_t tls_filesz;
    uint64_t tls_module; // TLS module id, 0 for none
};

struct Segment {
    uint64_t address; // image offset, page aligned
    uint64_t size;
    uint64_t flags; // kSegment*
};

struct Reloc {
    uint64_t target; // image offset of the 8-byte slot
    uint64_t kind;   // kReloc*
    uint64_t value;  // image offset (relative) or import index
    uint64_t addend;
};

struct TlsInfo {
    uint64_t address, filesz, memsz, align;
};

inline constexpr uint64_t kSegmentExecute = 1;
inline constexpr uint64_t kSegmentWrite = 2;
inline constexpr uint64_t kSegmentRead = 4;

inline constexpr uint64_t kRelocRelative = 0;
inline constexpr uint64_t kRelocFunction = 1;
inline constexpr uint64_t kRelocData = 2;

inline constexpr size_t kImportNameSize = 128;
inline constexpr uint64_t kMaxImageSize = 0x20000000;
inline constexpr uint64_t kMaxSegments = 64;
inline constexpr uint64_t kMaxRelocations = 1000000;
inline constexpr uint64_t kMaxImports = 100000;
inline constexpr uint64_t kMaxModules = 16;
inline constexpr uint64_t kMaxTlsSize = 0x100000;
inline constexpr uint64_t kPatchSpare = 0x800000;
inline constexpr uint64_t kPatchAlign = 0x4000;
inline constexpr uint64_t kMaxPatchLength = 4096;

struct BootImage {
    int version = 0;
    bool linked = false; // versions 3 to 5
    uint64_t capabilities = 0;
    uint64_t page_size = 4096;

    uint64_t size = 0;
    uint64_t entry = 0;
    uint64_t procparam = 0;
    TlsInfo main_tls{};
    std::vector<LinkedModule> modules;
    uint64_t nb = 0;
    // Per import: image offset of its native binding and its kind (1 function, 2 data; 0 none).
    std::vector<uint64_t> bindings;
    std::vector<uint64_t> binding_kinds;
    std::vector<Segment> segments;
    uint64_t import_count = 0;
    std::vector<char> names; // import_count fields of kImportNameSize bytes
    std::vector<Reloc> relocs;

    uint64_t image_offset = 0; // where the memory image starts in the file

    uint8_t* image = nullptr;
    uint64_t patch_span = 0;
    uint8_t* trap_table = nullptr;
    uint64_t trap_table_size = 0;
    uint8_t* data_traps = nullptr;
    bool native_libc = false; // host implementations on, linked, capability bit 0

    const char* name(uint64_t index) const { return names.data() + index * kImportNameSize; }
};

// One write of a patch file: `length` bytes at image offset `offset` from `data` (inside the parsed
// file), and the slots of relative relocations it wholly writes with a pointer into the patch's
// base, to be rebased to the image.
struct PatchWrite {
    uint64_t offset = 0;
    uint64_t length = 0;
    const uint8_t* data = nullptr;
    std::vector<uint64_t> rebase;
};

struct PatchPlan {
    uint64_t base = 0;
    std::vector<PatchWrite> writes;
    std::string note; // a line printed before the error, or empty
};

// True when `data` begins with the magic of a boot file version 1 to 5 ("KQPROBE1" to "KQPROBE5").
bool boot_has_signature(const uint8_t* data, size_t size);

// Parses and checks a whole boot file held in `data`, filling `out` (the memory image is not copied:
// it lies at `data + out.image_offset`). Returns null, or the error the loader prints ("bad boot
// file signature", ...). Uses no guest memory and no runtime state; any thread.
const char* boot_parse(const uint8_t* data, size_t size, BootImage& out);

// Parses and checks a whole patch file ("KQPATCH2") against the parsed image `image` (its segments,
// relocations and patch_span), filling `out`. Returns null or the loader's error, as boot_parse.
const char* patch_parse(const uint8_t* data, size_t size, const BootImage& image, PatchPlan& out);

// A little-endian u64 of the boot or patch file, or of the image, at any alignment.
inline uint64_t boot_load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The process's one loaded image (read by the trap report and the fault reports).
extern BootImage boot;

// Prints "ERROR: %s\n" on standard error and ends the process with status 1.
[[noreturn]] void fail(const char* message);
// fail with a message formatted as printf does (at most 1023 characters).
[[noreturn]] void failf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when [offset, offset + length) lies inside one segment whose flags include `flags`. A
// length of 0 asks for a position inside or at the end of a segment.
bool in_segment(const BootImage& b, uint64_t offset, uint64_t length, uint64_t flags = 0);

// Sets host protection from segment flags (execute+write: RWX, execute: RX, write: RW,
// read: R, none: no access). "VirtualProtect failed" on failure.
void protect(void* address, uint64_t size, uint64_t flags);

// Reads and checks the whole boot file at `path`, calls runtime_start with the capability word (0
// with `strict_imports`), and places the image read-write in `patch_span` bytes (with 8 MiB spare
// for patch data when `with_patches`). A file that cannot be opened or read, a directory, an empty
// file and one without a boot file's signature each end with a message naming the path.
void boot_read(const char* path, BootImage& b, bool strict_imports, bool with_patches);

// Writes the trap stubs, makes the data-trap pages no-access and applies every relocation,
// binding imports through `resolve` (the binder's runtime_resolve), native bindings or traps.
void boot_bind_imports(BootImage& b, uint64_t (*resolve)(const char* name, bool is_data));

// Applies a patch file ("KQPATCH2") to the relocated image; kind-0 slots wholly written by the
// patch are rebased from the patch's base to the image.
void apply_patches(const char* path, BootImage& b);

// Rewrites the displacement of every `mov rax, gs:[0]` in executable segments to `displacement`;
// returns the number of loads found.
uint64_t patch_tcb_loads(BootImage& b, uint32_t displacement);

// The final protections: trap table RX, the span no access, each segment by its flags, the whole
// span RWX when patched; then checks that the entry is executable.
void boot_protect(BootImage& b, bool patched);

// Registers module and main TLS, attaches the main thread, hands over the process parameters and
// runs each linked module's initialiser. Only when `native_libc` holds.
void boot_start_modules(BootImage& b);
