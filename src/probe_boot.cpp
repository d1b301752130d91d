#include "probe_boot.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime.h"
#include "runtime_status.h"
#include "runtime_libc.h"
#include "runtime_memory.h"
#include "runtime_thread.h"

BootImage boot;

void fail(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::fflush(nullptr);
    // Other threads may run by now; the process ends without running static destructors under them.
    _exit(kStatusLoadError);
}

namespace {

constexpr char kBootMagic[] = "KQPROBE";
constexpr char kPatchMagic[] = "KQPATCH2";

uint64_t AlignUp(uint64_t value, uint64_t align) {
    return (value + align - 1) / align * align;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

class Reader {
public:
    explicit Reader(std::FILE* f) : f_(f) {}

    uint64_t Word() {
        uint8_t bytes[8];
        Block(bytes, sizeof(bytes), "truncated boot file");
        return Load64(bytes);
    }

    void Block(void* out, size_t size, const char* message) {
        if (size != 0 && std::fread(out, 1, size, f_) != size) {
            fail(message);
        }
    }

    bool AtEnd() { return std::fgetc(f_) == EOF; }

private:
    std::FILE* f_;
};

template <typename T>
void Allocate(std::vector<T>& v, uint64_t count) {
    try {
        v.assign(count, T{});
    } catch (const std::bad_alloc&) {
        fail("allocation failed");
    }
}

bool Within(const Segment& s, uint64_t offset, uint64_t length) {
    return offset >= s.address && length <= s.size && offset - s.address <= s.size - length;
}

// Guest memory for the image, the trap table and the data traps: the low window first, else
// anywhere.
uint8_t* MapReadWrite(uint64_t size) {
    if (void* p = runtime_low_map(size, 3)) {
        return static_cast<uint8_t*>(p);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fail("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(p);
}

void ReadLinkedPart(Reader& r, BootImage& b) {
    auto read_module = [&](bool with_id) {
        LinkedModule m{};
        m.base = r.Word();
        m.size = r.Word();
        m.init = r.Word();
        m.tls_address = r.Word();
        m.tls_memsz = r.Word();
        m.tls_filesz = r.Word();
        m.tls_module = with_id ? r.Word() : 2;
        b.modules.push_back(m);
    };
    if (b.version == 3 || b.version == 4) {
        read_module(false);
        b.nb = r.Word();
        b.procparam = r.Word();
        if (b.version == 4) {
            b.main_tls = {r.Word(), r.Word(), r.Word(), r.Word()};
        }
    } else {
        b.procparam = r.Word();
        b.main_tls = {r.Word(), r.Word(), r.Word(), r.Word()};
        const uint64_t count = r.Word();
        if (count < 1 || count > kMaxModules) {
            fail("invalid module count");
        }
        for (uint64_t i = 0; i < count; ++i) {
            read_module(true);
        }
        b.nb = r.Word();
    }

    const TlsInfo& t = b.main_tls;
    if (t.filesz > t.memsz || t.memsz > kMaxTlsSize || t.address > b.size || t.filesz > b.size - t.address ||
        t.align > 4096 || (t.align & (t.align - 1)) != 0) {
        fail("invalid eboot TLS metadata");
    }
    for (const LinkedModule& m : b.modules) {
        bool ok = m.base < b.size && m.size >= 1 && m.size <= b.size - m.base && m.init >= m.base &&
                  m.init - m.base < m.size;
        if (ok && m.tls_module != 0) {
            ok = m.tls_address < b.size && m.tls_memsz <= b.size - m.tls_address && m.tls_memsz <= kMaxTlsSize &&
                 m.tls_module <= 15 && m.tls_module != 1 && m.tls_filesz <= m.tls_memsz;
        }
        if (!ok) {
            fail("invalid linked module metadata");
        }
    }
    if (b.nb > b.import_count) {
        fail("invalid binding count");
    }
}

void ReadBindings(Reader& r, BootImage& b) {
    Allocate(b.bindings, b.import_count);
    Allocate(b.binding_kinds, b.import_count);
    for (uint64_t i = 0; i < b.nb; ++i) {
        const uint64_t index = r.Word();
        const uint64_t address = r.Word();
        const uint64_t kind = r.Word();
        const bool in_module = std::any_of(b.modules.begin(), b.modules.end(), [&](const LinkedModule& m) {
            return address >= m.base && address - m.base < m.size;
        });
        // The kind array also marks presence, so a binding at image offset 0 is representable.
        if (!in_module || index >= b.import_count || (kind != kRelocFunction && kind != kRelocData) ||
            b.binding_kinds[index] != 0) {
            fail("invalid native binding");
        }
        b.bindings[index] = address;
        b.binding_kinds[index] = kind;
    }
}

void CheckLinkedLayout(const BootImage& b) {
    for (const LinkedModule& m : b.modules) {
        if (!in_segment(b, m.init, 1) || (m.tls_module != 0 && !in_segment(b, m.tls_address, m.tls_memsz))) {
            fail("unmapped module metadata");
        }
    }
    if (!in_segment(b, b.procparam, 64)) {
        fail("unmapped procparam");
    }
    for (uint64_t i = 0; i < b.import_count; ++i) {
        if (b.binding_kinds[i] == 0) {
            continue;
        }
        if (!in_segment(b, b.bindings[i], 1)) {
            fail("unmapped native export");
        }
        if (b.binding_kinds[i] == kRelocFunction && !in_segment(b, b.bindings[i], 1, kSegmentExecute)) {
            fail("native function is not executable");
        }
    }
}

} // namespace

bool in_segment(const BootImage& b, uint64_t offset, uint64_t length, uint64_t flags) {
    return std::any_of(b.segments.begin(), b.segments.end(), [&](const Segment& s) {
        return (s.flags & flags) == flags && Within(s, offset, length);
    });
}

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

void boot_read(std::FILE* file, BootImage& b, bool strict_imports, bool with_patches) {
    Reader r(file);
    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic) ||
        std::memcmp(magic, kBootMagic, 7) != 0 || magic[7] < '1' || magic[7] > '5') {
        fail("bad boot file signature");
    }
    b.version = magic[7] - '0';
    b.linked = b.version >= 3;
    b.size = r.Word();
    b.entry = r.Word();
    const uint64_t ns = r.Word();
    const uint64_t nr = r.Word();
    b.import_count = r.Word();
    if (b.version >= 2) {
        b.capabilities = r.Word();
        if (b.capabilities > 1) {
            fail("unknown runtime capabilities");
        }
    }
    runtime_start(strict_imports ? 0 : b.capabilities);
    if (b.size < 1 || b.size > kMaxImageSize || b.entry >= b.size || ns < 1 || ns > kMaxSegments ||
        nr > kMaxRelocations || b.import_count > kMaxImports) {
        fail("boot file limits exceeded");
    }
    b.native_libc = !strict_imports && b.linked && (b.capabilities & 1);

    if (b.linked) {
        ReadLinkedPart(r, b);
    }
    ReadBindings(r, b);

    Allocate(b.segments, ns);
    for (Segment& s : b.segments) {
        s.address = r.Word();
        s.size = r.Word();
        s.flags = r.Word();
        if (s.address > b.size || s.size > b.size - s.address || s.address % b.page_size != 0 || s.flags >= 8) {
            fail("bad segment");
        }
    }

    Allocate(b.names, b.import_count * kImportNameSize);
    r.Block(b.names.data(), b.names.size(), "truncated import names");
    for (uint64_t i = 0; i < b.import_count; ++i) {
        if (std::memchr(b.name(i), 0, kImportNameSize) == nullptr) {
            fail("unterminated import name");
        }
    }

    Allocate(b.relocs, nr);
    static_assert(sizeof(Reloc) == 32);
    r.Block(b.relocs.data(), nr * sizeof(Reloc), "truncated boot file");
    for (const Reloc& rel : b.relocs) {
        const bool ok = in_segment(b, rel.target, 8) && rel.kind <= kRelocData &&
                        (rel.kind == kRelocRelative || rel.value < b.import_count) &&
                        (rel.kind == kRelocData || rel.addend == 0) && rel.addend < b.page_size;
        if (!ok) {
            fail("bad relocation");
        }
    }
    if (b.linked) {
        CheckLinkedLayout(b);
    }

    b.patch_span = with_patches ? AlignUp(b.size, kPatchAlign) + kPatchSpare : AlignUp(b.size, b.page_size);
    b.image = MapReadWrite(b.patch_span);
    if (std::fread(b.image, 1, b.size, file) != b.size || !r.AtEnd()) {
        fail("incorrect memory image size");
    }
}

void boot_bind_imports(BootImage& b) {
    b.trap_table_size = AlignUp(b.import_count * kTrapStubSize + kTrapStubSize, b.page_size);
    b.trap_table = MapReadWrite(b.trap_table_size);
    const uint64_t data_trap_size = (b.import_count + 1) * b.page_size;
    b.data_traps = MapReadWrite(data_trap_size);
    protect(b.data_traps, data_trap_size, 0);
    runtime_write_trap_stubs(b.trap_table, b.import_count);

    const uint64_t base = reinterpret_cast<uint64_t>(b.image);
    for (const Reloc& rel : b.relocs) {
        uint64_t value = 0;
        if (rel.kind == kRelocRelative) {
            value = base + rel.value;
        } else {
            const bool data = rel.kind == kRelocData;
            value = data ? reinterpret_cast<uint64_t>(b.data_traps) + rel.value * b.page_size + rel.addend
                         : reinterpret_cast<uint64_t>(b.trap_table) + rel.value * kTrapStubSize;
            if (const uint64_t host = runtime_resolve(b.name(rel.value), data)) {
                value = host + rel.addend;
            } else if (b.native_libc && b.binding_kinds[rel.value] != 0) {
                const uint64_t bound = b.bindings[rel.value];
                if (b.binding_kinds[rel.value] != rel.kind || !in_segment(b, bound, rel.addend + 1)) {
                    fail("native export kind/range mismatch");
                }
                value = base + bound + rel.addend;
            }
        }
        std::memcpy(b.image + rel.target, &value, sizeof(value));
    }
}

void apply_patches(const char* path, BootImage& b) {
    std::FILE* f = std::fopen(path, "rb");
    char magic[8];
    if (f == nullptr || std::fread(magic, 1, sizeof(magic), f) != sizeof(magic) ||
        std::memcmp(magic, kPatchMagic, sizeof(magic)) != 0) {
        fail("invalid patch file");
    }
    Reader r(f);
    const uint64_t patch_base = r.Word();
    const uint64_t count = r.Word();

    // Relocation indices by slot, to find the slots a write touches.
    std::vector<uint32_t> by_target(b.relocs.size());
    for (uint32_t i = 0; i < by_target.size(); ++i) {
        by_target[i] = i;
    }
    std::stable_sort(by_target.begin(), by_target.end(),
                     [&](uint32_t x, uint32_t y) { return b.relocs[x].target < b.relocs[y].target; });

    const uint64_t image = reinterpret_cast<uint64_t>(b.image);
    uint64_t total = 0, rebased_total = 0;
    std::vector<uint8_t> data(kMaxPatchLength);
    std::vector<uint64_t> rebase;
    for (uint64_t n = 0; n < count; ++n) {
        const uint64_t offset = r.Word();
        const uint64_t length = r.Word();
        // Inside a segment only the length is limited; elsewhere the write must stay in the span.
        // Segments lie inside the image, so both reduce to the span check.
        if (length < 1 || length > kMaxPatchLength ||
            (!in_segment(b, offset, length) && (offset > b.patch_span || length > b.patch_span - offset))) {
            fail("bad patch entry");
        }
        r.Block(data.data(), length, "bad patch entry");

        rebase.clear();
        const uint64_t end = offset + length;
        const uint64_t first = offset >= 7 ? offset - 7 : 0;
        auto it = std::lower_bound(by_target.begin(), by_target.end(), first,
                                   [&](uint32_t i, uint64_t t) { return b.relocs[i].target < t; });
        const Reloc* import_overlap = nullptr;
        for (; it != by_target.end() && b.relocs[*it].target < end; ++it) {
            const Reloc& rel = b.relocs[*it];
            if (rel.kind != kRelocRelative) {
                if (import_overlap == nullptr || &rel < import_overlap) {
                    import_overlap = &rel;
                }
                continue;
            }
            if (rel.target >= offset && rel.target + 8 <= end) {
                const uint64_t v = Load64(data.data() + (rel.target - offset));
                if (v >= patch_base && in_segment(b, v - patch_base, 1)) {
                    rebase.push_back(rel.target);
                }
            }
        }
        if (import_overlap != nullptr) {
            std::fprintf(stderr, "Patch write at 0x%llx (%llu bytes) overlaps relocation at 0x%llx (kind %u)\n",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(import_overlap->target),
                         static_cast<unsigned>(import_overlap->kind));
            fail("patch overlaps a relocation");
        }
        std::memcpy(b.image + offset, data.data(), length);
        for (uint64_t target : rebase) {
            const uint64_t v = Load64(b.image + target) + (image - patch_base);
            std::memcpy(b.image + target, &v, sizeof(v));
        }
        total += length;
        rebased_total += rebase.size();
    }
    if (!r.AtEnd()) {
        fail("trailing data in patch file");
    }
    std::fclose(f);
    std::printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(rebased_total));
}

uint64_t patch_tcb_loads(BootImage& b, uint32_t displacement) {
    // mov rax, qword ptr gs:[0]
    static constexpr uint8_t kLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};
    uint64_t count = 0;
    for (const Segment& s : b.segments) {
        if (!(s.flags & kSegmentExecute) || s.size <= 8) {
            continue;
        }
        uint8_t* p = b.image + s.address;
        uint8_t* const last = b.image + s.address + s.size - sizeof(kLoad);
        while (p <= last) {
            if (std::memcmp(p, kLoad, sizeof(kLoad)) == 0) {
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

void boot_protect(BootImage& b, bool patched) {
    protect(b.trap_table, b.trap_table_size, kSegmentExecute | kSegmentRead);
    protect(b.image, b.patch_span, 0);
    for (const Segment& s : b.segments) {
        protect(b.image + s.address, AlignUp(s.size, b.page_size), s.flags);
    }
    if (patched) {
        // Patch data may hold code and data anywhere in the span, outside the segments too.
        protect(b.image, b.patch_span, kSegmentExecute | kSegmentWrite | kSegmentRead);
    }
    if (!in_segment(b, b.entry, 1, kSegmentExecute)) {
        fail("entry is not executable");
    }
    std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(b.size), static_cast<unsigned long long>(b.segments.size()),
                static_cast<unsigned long long>(b.relocs.size()));
}

void boot_start_modules(BootImage& b) {
    for (const LinkedModule& m : b.modules) {
        if (!in_segment(b, m.init, 1, kSegmentExecute)) {
            fail("module init is not executable");
        }
        if (m.tls_module != 0) {
            runtime_set_module_tls(m.tls_module, b.image + m.tls_address, m.tls_filesz, m.tls_memsz);
        }
    }
    runtime_set_main_tls(b.image + b.main_tls.address, b.main_tls.filesz, b.main_tls.memsz, b.main_tls.align);
    runtime_thread_attach_main();
    runtime_set_procparam(reinterpret_cast<uint64_t>(b.image + b.procparam));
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
