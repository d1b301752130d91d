/*
 * Turns a boot file into a guest image ready to run: it reads and checks the file, copies the
 * image to guest memory, fills in the imports, applies patches, sets page rights and runs the
 * linked modules' initializers. A single BootImage carries addresses and tables from step to step,
 * so the steps depend on their order. Binding, patching and the rewrite of thread-pointer loads
 * write to the image and must come before boot_protect, while initializers need its executable
 * pages and come after. Failures do not return to the caller but end the process through fail.
 */
#include "probe_boot.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "probe_inspect.h"
#include "probe_traps.h"
#include "runtime_status.h"
#include "runtime_libc.h"
#include "runtime_memory.h"
#include "runtime_thread.h"

// The process's one image, which main passes through the steps. Its page_size must be set before
// boot_read, which rounds sizes with it.
BootImage boot;

// Flushing stdout first keeps earlier progress messages ahead of the error. The second flush is
// needed because _exit writes out no stdio buffers.
void fail(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::fflush(nullptr);
    // Other threads may run by now; the process ends without running static destructors under them.
    _exit(kStatusLoadError);
}

// Messages are cut at 1023 characters, which a very long path can reach.
void failf(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    fail(message);
}

namespace {

// Files longer than any valid boot file are refused without being read whole.
constexpr size_t kMaxBootFileRead = kMaxImageSize + 0x10000000;

// Works for any nonzero align, not just powers of two. With 0x1000, 0x1001 becomes 0x2000, while 0
// and exact multiples stay as they are.
uint64_t AlignUp(uint64_t value, uint64_t align) {
    return (value + align - 1) / align * align;
}

// The bytes of a whole file: mapped when it is a regular file, else read (at most `limit` bytes;
// more reads as a longer file, which the parsers refuse). Empty when it cannot be read; `error()`
// then holds the read's errno.
class FileBytes {
public:
    // The stream stays the caller's to close. It may be closed while this object lives, since a
    // mapping outlasts its descriptor and the other path holds a copy.
    FileBytes(std::FILE* f, size_t limit) {
        struct stat st{};
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fileno(f), 0);
            if (p != MAP_FAILED) {
                mapping_ = p;
                size_ = static_cast<size_t>(st.st_size);
                return;
            }
        }
        uint8_t block[65536];
        size_t n = 0;
        // The limit is tested before each block, so the copy can end up to 64 KiB above it. That
        // excess is what marks the file as too long.
        while (copy_.size() <= limit && (n = std::fread(block, 1, sizeof(block), f)) != 0) {
            copy_.insert(copy_.end(), block, block + n);
        }
        // fread returns 0 both at the end and on an error; only ferror tells them apart.
        if (std::ferror(f)) {
            error_ = errno;
        }
        size_ = copy_.size();
    }
    ~FileBytes() {
        if (mapping_ != nullptr) {
            munmap(mapping_, size_);
        }
    }
    // A copy would unmap the same range a second time.
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    const uint8_t* data() const { return mapping_ != nullptr ? static_cast<const uint8_t*>(mapping_) : copy_.data(); }
    size_t size() const { return size_; }
    int error() const { return error_; }

private:
    int error_ = 0;
    void* mapping_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> copy_;
};

// Guest memory for the image, the trap table and the data traps: the low window first, else
// anywhere.
uint8_t* MapReadWrite(uint64_t size) {
    // The caller never gets null, because the process ends if both attempts fail. MAP_NORESERVE in
    // the fallback sets no swap aside for a large span that may stay mostly untouched.
    if (void* p = runtime_low_map(size, 3)) {
        return static_cast<uint8_t*>(p);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fail("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(p);
}

} // namespace

// The address must lie on a page boundary, as mprotect demands. Execute or write brings read with
// it, and flags of 0 remove all access. A size of 0 does nothing.
void protect(void* address, uint64_t size, uint64_t flags) {
    int prot = PROT_NONE;
    const bool exec = flags & kSegmentExecute;
    const bool write = flags & kSegmentWrite;
    if (exec && write) {
        prot = PROT_READ | PROT_WRITE | PROT_EXEC;
    } else if (exec) {
        prot = PROT_READ | PROT_EXEC;
    } else if (write) {
        prot = PROT_READ | PROT_WRITE;
    } else if (flags & kSegmentRead) {
        prot = PROT_READ;
    }
    // No instruction-cache flush: x86-64 keeps it coherent with data writes.
    if (size != 0 && mprotect(address, size, prot) != 0) {
        fail("VirtualProtect failed");
    }
}

void boot_read(const char* path, BootImage& b, bool strict_imports, bool with_patches) {
    // What a first run gets wrong most: the boot file is not one of the game's own files.
    static constexpr char kMadeBy[] = "a boot file is made from the game's executable modules by a preparation tool "
                                      "outside Quenrow";
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        failf("cannot open boot file %s: %s; %s", path, std::strerror(errno), kMadeBy);
    }
    // On Linux fopen can open a directory for reading and only the later read fails, so this check
    // gives the clearer message.
    struct stat st{};
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        failf("boot file %s is a directory, not a file (the game folder goes to --app0)", path);
    }
    const FileBytes bytes(file, kMaxBootFileRead);
    std::fclose(file);
    if (bytes.error() != 0) {
        failf("cannot read boot file %s: %s", path, std::strerror(bytes.error()));
    }
    if (bytes.size() == 0) {
        failf("boot file %s is empty; %s", path, kMadeBy);
    }
    if (!boot_has_signature(bytes.data(), bytes.size())) {
        failf("%s is not a boot file (bad boot file signature: it does not begin with KQPROBE1 to KQPROBE5); %s", path,
              kMadeBy);
    }
    // A null result means success; otherwise it is the message to end with. The fields of b used
    // from here on come from this parse.
    if (const char* error = boot_parse(bytes.data(), bytes.size(), b)) {
        fail(error);
    }
    // Strict mode passes no capabilities, whatever the file declares.
    runtime_start(strict_imports ? 0 : b.capabilities);
    // Lets boot_bind_imports use the exports of linked modules and makes main run their
    // initializers. It takes a linked file with capability bit 0, outside strict mode.
    b.native_libc = !strict_imports && b.linked && (b.capabilities & 1);
    // With patches, the span gets a coarser rounding and spare room behind the image for added
    // code and data. Without them, 0x12345 bytes on 4 KiB pages take 0x13000.
    b.patch_span = with_patches ? AlignUp(b.size, kPatchAlign) + kPatchSpare : AlignUp(b.size, b.page_size);
    b.image = MapReadWrite(b.patch_span);
    std::memcpy(b.image, bytes.data() + b.image_offset, b.size);
    set_guest_window(b.image, kMaxImageSize);
}

// Writes one 8-byte value for each relocation. An import goes to the host's function or data if
// resolve knows the name, else to a linked module's export if native_libc is set, else to its
// trap. An unresolved import therefore does not stop the start; it matters only when the game uses
// it.
void boot_bind_imports(BootImage& b, uint64_t (*resolve)(const char* name, bool is_data)) {
    b.trap_table_size = AlignUp(b.import_count * kTrapStubSize + kTrapStubSize, b.page_size);
    b.trap_table = MapReadWrite(b.trap_table_size);
    // Each import has a page of its own with all access removed, so a touch faults at an address
    // that tells which import it was. With 4 KiB pages, import 3 with addend 8 points to
    // data_traps + 12296.
    const uint64_t data_trap_size = (b.import_count + 1) * b.page_size;
    b.data_traps = MapReadWrite(data_trap_size);
    protect(b.data_traps, data_trap_size, 0);
    // The stubs are written while the table is still writable; boot_protect makes it executable
    // and read-only later.
    runtime_write_trap_stubs(b.trap_table, b.import_count);

    const uint64_t base = reinterpret_cast<uint64_t>(b.image);
    for (const Reloc& rel : b.relocs) {
        uint64_t value = 0;
        if (rel.kind == kRelocRelative) {
            // A relative relocation names no import: its value is an offset in the image, moved to
            // where the image was mapped.
            value = base + rel.value;
        } else {
            const bool data = rel.kind == kRelocData;
            // A function trap leaves out the addend, so that a call lands on the start of its
            // stub.
            value = data ? reinterpret_cast<uint64_t>(b.data_traps) + rel.value * b.page_size + rel.addend
                         : reinterpret_cast<uint64_t>(b.trap_table) + rel.value * kTrapStubSize;
            if (const uint64_t host = resolve(b.name(rel.value), data)) {
                value = host + rel.addend;
            } else if (b.native_libc && b.binding_kinds[rel.value] != 0) {
                const uint64_t bound = b.bindings[rel.value];
                // A function import must not bind to a data export or the reverse, and the address
                // with its addend must lie inside a segment.
                if (b.binding_kinds[rel.value] != rel.kind || !in_segment(b, bound, rel.addend + 1)) {
                    fail("native export kind/range mismatch");
                }
                value = base + bound + rel.addend;
            }
        }
        // The target need not be aligned to 8 bytes, so the value is copied instead of stored
        // through a pointer.
        std::memcpy(b.image + rel.target, &value, sizeof(value));
    }
}

// Runs after the imports are bound, so a patch can replace bound values, and before boot_protect,
// while the span is writable.
void apply_patches(const char* path, BootImage& b) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        const std::string problem = std::string("patch file ") + path + ": " + std::strerror(errno);
        fail(problem.c_str());
    }
    PatchPlan plan;
    {
        const FileBytes bytes(f, kMaxBootFileRead);
        const char* error = patch_parse(bytes.data(), bytes.size(), b, plan);
        if (error != nullptr) {
            std::fputs(plan.note.c_str(), stderr);
            fail(error);
        }
        const uint64_t image = reinterpret_cast<uint64_t>(b.image);
        uint64_t total = 0, rebased_total = 0;
        for (const PatchWrite& w : plan.writes) {
            std::memcpy(b.image + w.offset, w.data, w.length);
            // Patch pointers were computed for an image at plan.base and move by the difference to
            // the real address. With base 0x10000 and the image at 0x900000, 0x10420 becomes
            // 0x900420. The data is copied first, or it would overwrite the adjusted pointers.
            for (uint64_t target : w.rebase) {
                const uint64_t v = boot_load64(b.image + target) + (image - plan.base);
                std::memcpy(b.image + target, &v, sizeof(v));
            }
            total += w.length;
            rebased_total += w.rebase.size();
        }
        std::printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
                    static_cast<unsigned long long>(plan.writes.size()), static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(rebased_total));
    }
    std::fclose(f);
}

// Searches executable segments byte by byte, since x86-64 instructions have no alignment. Returns
// the number of loads found, even when the new displacement equals the old one.
uint64_t patch_tcb_loads(BootImage& b, uint32_t displacement) {
    // mov rax, qword ptr gs:[0]
    static constexpr uint8_t kLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};
    uint64_t count = 0;
    for (const Segment& s : b.segments) {
        // A segment shorter than the 9-byte pattern cannot hold it and would put last before its
        // start.
        if (!(s.flags & kSegmentExecute) || s.size <= 8) {
            continue;
        }
        uint8_t* p = b.image + s.address;
        uint8_t* const last = b.image + s.address + s.size - sizeof(kLoad);
        // The bound is inclusive: a segment of exactly 9 bytes has p equal to last and is tested
        // once.
        while (p <= last) {
            if (std::memcmp(p, kLoad, sizeof(kLoad)) == 0) {
                // The displacement is the last four bytes of the instruction, after five bytes of
                // prefixes, opcode and addressing.
                std::memcpy(p + 5, &displacement, sizeof(displacement));
                ++count;
                p += sizeof(kLoad);
            } else {
                ++p;
            }
        }
    }
    return count;
}

// The memory manager's host bits (read 1, write 2, execute 4) of what protect() gives a segment.
static int ModuleBits(uint64_t flags) {
    const bool exec = flags & kSegmentExecute;
    const bool write = flags & kSegmentWrite;
    // Execute or write implies read, as in protect(): a write-only segment gives 3 and an
    // execute-only one gives 5.
    const bool read = exec || write || (flags & kSegmentRead);
    return (read ? 1 : 0) | (write ? 2 : 0) | (exec ? 4 : 0);
}

void boot_protect(BootImage& b, bool patched) {
    protect(b.trap_table, b.trap_table_size, kSegmentExecute | kSegmentRead);
    // Everything is closed first and the segments opened one by one, so gaps between them stay
    // inaccessible.
    protect(b.image, b.patch_span, 0);
    // The libraries reach the game's own data (buffers in .data or .bss) through the memory
    // manager, which knows the image only from these.
    for (const Segment& s : b.segments) {
        protect(b.image + s.address, AlignUp(s.size, b.page_size), s.flags);
        runtime_memory_register_module(reinterpret_cast<uint64_t>(b.image + s.address), s.size, ModuleBits(s.flags));
    }
    // Must follow the segment loop, because it replaces the narrower rights set there.
    if (patched) {
        // Patch data may hold code and data anywhere in the span, outside the segments too.
        protect(b.image, b.patch_span, kSegmentExecute | kSegmentWrite | kSegmentRead);
        runtime_memory_register_module(reinterpret_cast<uint64_t>(b.image), b.patch_span,
                                       ModuleBits(kSegmentExecute | kSegmentWrite | kSegmentRead));
    }
    if (!in_segment(b, b.entry, 1, kSegmentExecute)) {
        fail("entry is not executable");
    }
    std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(b.size), static_cast<unsigned long long>(b.segments.size()),
                static_cast<unsigned long long>(b.relocs.size()));
}

// The first loop checks each initializer address and registers the modules' thread-local images
// before any guest code runs. The main image's thread storage comes next, then the attachment of
// this thread and the process parameters, and only then the initializers.
void boot_start_modules(BootImage& b) {
    for (const LinkedModule& m : b.modules) {
        if (!in_segment(b, m.init, 1, kSegmentExecute)) {
            fail("module init is not executable");
        }
        // Module number 0 means the module has no thread-local storage.
        if (m.tls_module != 0) {
            runtime_set_module_tls(m.tls_module, b.image + m.tls_address, m.tls_filesz, m.tls_memsz);
        }
    }
    runtime_set_main_tls(b.image + b.main_tls.address, b.main_tls.filesz, b.main_tls.memsz, b.main_tls.align);
    runtime_thread_attach_main();
    runtime_set_procparam(reinterpret_cast<uint64_t>(b.image + b.procparam));
    // Initializers run in the order of b.modules, on the calling thread. A nonzero result ends the
    // process, so later modules never start after a failed one.
    for (size_t i = 0; i < b.modules.size(); ++i) {
        const LinkedModule& m = b.modules[i];
        std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(m.init),
                    static_cast<unsigned long long>(b.nb));
        using ModuleInit = int (*)(uint64_t, uint64_t, uint64_t);
        const int result = reinterpret_cast<ModuleInit>(b.image + m.init)(0, 0, 0);
        std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i), result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}
