// Parsing and checking of boot files and patch files over bytes in memory: no guest memory, no
// runtime state, so the checks can run (and be fuzzed) anywhere. The loader maps from the result.
#include "probe_boot.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Only these seven characters are compared for a boot file. The eighth byte of the signature is
// the version digit, which boot_has_signature limits to '1' to '5' and ParseBoot turns into a
// number.
constexpr char kBootMagic[] = "KQPROBE";
constexpr char kPatchMagic[] = "KQPATCH2";

// Reads the file front to back; every read fails when too few bytes are left.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : at_(data), left_(size) {}

    bool Word(uint64_t& out) {
        const uint8_t* p = Take(8);
        if (p == nullptr) {
            return false;
        }
        out = boot_load64(p);
        return true;
    }

    bool Words(std::initializer_list<uint64_t*> out) {
        for (uint64_t* w : out) {
            if (!Word(*w)) {
                return false;
            }
        }
        return true;
    }

    // Compares against the bytes left before moving, so at_ cannot pass the end, and a refused
    // request leaves the cursor where it was. The returned pointer aims into the caller's buffer;
    // nothing is copied.
    const uint8_t* Take(uint64_t size) {
        if (size > left_) {
            return nullptr;
        }
        const uint8_t* p = at_;
        at_ += size;
        left_ -= size;
        return p;
    }

    const uint8_t* at() const { return at_; }
    size_t left() const { return left_; }

private:
    const uint8_t* at_;
    size_t left_;
};

constexpr const char* kTruncated = "truncated boot file";

// Written with subtractions because offset + length could wrap for values taken from a file. With
// address 0x1000 and size 0x2000, offset 0x2ff8 and length 8 pass (0x1ff8 <= 0x1ff8), while offset
// 0x2ff9 fails.
bool Within(const Segment& s, uint64_t offset, uint64_t length) {
    return offset >= s.address && length <= s.size && offset - s.address <= s.size - length;
}

// The field order depends on the version: 3 and 4 hold one module without an id, then the binding
// count and process parameters, and 4 adds the main TLS; 5 puts parameters and TLS first, then a
// counted list of modules with ids. Segments come later in the file, so ranges are checked here
// only against the image size, and CheckLinkedLayout finishes the job.
const char* ParseLinkedPart(Cursor& c, BootImage& b) {
    auto read_module = [&](bool with_id) {
        LinkedModule m{};
        // Stays in force for versions 3 and 4, which store no id; version 5 overwrites it.
        m.tls_module = 2;
        if (!c.Words({&m.base, &m.size, &m.init, &m.tls_address, &m.tls_memsz, &m.tls_filesz}) ||
            (with_id && !c.Word(m.tls_module))) {
            return false;
        }
        b.modules.push_back(m);
        return true;
    };
    TlsInfo& t = b.main_tls;
    if (b.version == 3 || b.version == 4) {
        if (!read_module(false) || !c.Words({&b.nb, &b.procparam})) {
            return kTruncated;
        }
        if (b.version == 4 && !c.Words({&t.address, &t.filesz, &t.memsz, &t.align})) {
            return kTruncated;
        }
    } else {
        uint64_t count = 0;
        if (!c.Words({&b.procparam, &t.address, &t.filesz, &t.memsz, &t.align, &count})) {
            return kTruncated;
        }
        if (count < 1 || count > kMaxModules) {
            return "invalid module count";
        }
        for (uint64_t i = 0; i < count; ++i) {
            if (!read_module(true)) {
                return kTruncated;
            }
        }
        if (!c.Word(b.nb)) {
            return kTruncated;
        }
    }

    // Version 3 stores no main TLS, so its zeros must pass here, including alignment 0. The mask
    // test accepts powers of two: 16 & 15 is 0, but 24 & 23 is 16 and is refused.
    if (t.filesz > t.memsz || t.memsz > kMaxTlsSize || t.address > b.size || t.filesz > b.size - t.address ||
        t.align > 4096 || (t.align & (t.align - 1)) != 0) {
        return "invalid eboot TLS metadata";
    }
    for (const LinkedModule& m : b.modules) {
        // The order matters: base is known to be below the image size before it is subtracted from
        // it, and init to be at or above base before the last difference, so neither subtraction
        // wraps.
        bool ok = m.base < b.size && m.size >= 1 && m.size <= b.size - m.base && m.init >= m.base &&
                  m.init - m.base < m.size;
        // With id 0 the module has no TLS and its TLS fields are ignored. Otherwise the id must be
        // 2 to 15, and the full memory size, not just the file size, must fit in the image.
        if (ok && m.tls_module != 0) {
            ok = m.tls_address < b.size && m.tls_memsz <= b.size - m.tls_address && m.tls_memsz <= kMaxTlsSize &&
                 m.tls_module <= 15 && m.tls_module != 1 && m.tls_filesz <= m.tls_memsz;
        }
        if (!ok) {
            return "invalid linked module metadata";
        }
    }
    if (b.nb > b.import_count) {
        return "invalid binding count";
    }
    return nullptr;
}

// Runs for every version: unlinked files keep nb at 0, so the loop does nothing, but both arrays
// still get one entry per import. ParseBoot has already limited import_count, which bounds these
// allocations.
const char* ParseBindings(Cursor& c, BootImage& b) {
    b.bindings.assign(b.import_count, 0);
    b.binding_kinds.assign(b.import_count, 0);
    for (uint64_t i = 0; i < b.nb; ++i) {
        uint64_t index = 0, address = 0, kind = 0;
        if (!c.Words({&index, &address, &kind})) {
            return kTruncated;
        }
        const bool in_module = std::any_of(b.modules.begin(), b.modules.end(), [&](const LinkedModule& m) {
            return address >= m.base && address - m.base < m.size;
        });
        // The kind array also marks presence, so a binding at image offset 0 is representable.
        if (!in_module || index >= b.import_count || (kind != kRelocFunction && kind != kRelocData) ||
            b.binding_kinds[index] != 0) {
            return "invalid native binding";
        }
        b.bindings[index] = address;
        b.binding_kinds[index] = kind;
    }
    return nullptr;
}

// Needs the segments, so it runs after they are read. Being inside the image is not enough here:
// bytes that belong to no segment are refused.
const char* CheckLinkedLayout(const BootImage& b) {
    for (const LinkedModule& m : b.modules) {
        if (!in_segment(b, m.init, 1) || (m.tls_module != 0 && !in_segment(b, m.tls_address, m.tls_memsz))) {
            return "unmapped module metadata";
        }
    }
    if (!in_segment(b, b.procparam, 64)) {
        return "unmapped procparam";
    }
    for (uint64_t i = 0; i < b.import_count; ++i) {
        if (b.binding_kinds[i] == 0) {
            continue;
        }
        // Asked without flags first, so that an unmapped address and a mapped but non-executable
        // function give different errors. Data bindings need no particular flag.
        if (!in_segment(b, b.bindings[i], 1)) {
            return "unmapped native export";
        }
        if (b.binding_kinds[i] == kRelocFunction && !in_segment(b, b.bindings[i], 1, kSegmentExecute)) {
            return "native function is not executable";
        }
    }
    return nullptr;
}

// Each count is checked before it sizes an allocation or a read. On an error the output keeps
// whatever was filled so far, so a caller must not use it.
const char* ParseBoot(const uint8_t* data, size_t size, BootImage& b) {
    if (!boot_has_signature(data, size)) {
        return "bad boot file signature";
    }
    Cursor c(data + 8, size - 8);
    b.version = data[7] - '0';
    b.linked = b.version >= 3;
    uint64_t ns = 0, nr = 0;
    if (!c.Words({&b.size, &b.entry, &ns, &nr, &b.import_count})) {
        return kTruncated;
    }
    if (b.version >= 2) {
        if (!c.Word(b.capabilities)) {
            return kTruncated;
        }
        if (b.capabilities > 1) {
            return "unknown runtime capabilities";
        }
    }
    // These limits also keep the later products small: at most 100000 * 128 bytes of names and
    // 1000000 * 32 bytes of relocations, far from overflow.
    if (b.size < 1 || b.size > kMaxImageSize || b.entry >= b.size || ns < 1 || ns > kMaxSegments ||
        nr > kMaxRelocations || b.import_count > kMaxImports) {
        return "boot file limits exceeded";
    }

    if (b.linked) {
        if (const char* error = ParseLinkedPart(c, b)) {
            return error;
        }
    }
    if (const char* error = ParseBindings(c, b)) {
        return error;
    }

    b.segments.assign(ns, Segment{});
    for (Segment& s : b.segments) {
        if (!c.Words({&s.address, &s.size, &s.flags})) {
            return kTruncated;
        }
        if (s.address > b.size || s.size > b.size - s.address || s.address % b.page_size != 0 || s.flags >= 8) {
            return "bad segment";
        }
    }

    const uint8_t* names = c.Take(b.import_count * kImportNameSize);
    if (names == nullptr) {
        return "truncated import names";
    }
    b.names.assign(names, names + b.import_count * kImportNameSize);
    // Each name must end within its own field, or a reader treating name(i) as a C string would
    // run on into the next one.
    for (uint64_t i = 0; i < b.import_count; ++i) {
        if (std::memchr(b.name(i), 0, kImportNameSize) == nullptr) {
            return "unterminated import name";
        }
    }

    // The records are copied straight from the file, so the struct must be exactly four u64 values
    // without padding.
    static_assert(sizeof(Reloc) == 32);
    const uint8_t* relocs = c.Take(nr * sizeof(Reloc));
    if (relocs == nullptr) {
        return kTruncated;
    }
    b.relocs.resize(nr);
    if (nr != 0) {
        std::memcpy(b.relocs.data(), relocs, nr * sizeof(Reloc));
    }
    for (const Reloc& rel : b.relocs) {
        // Function and data relocations use value as an import index, hence the bound. Only the
        // data kind may carry an addend, at most 4095 with the 4096-byte page.
        const bool ok = in_segment(b, rel.target, 8) && rel.kind <= kRelocData &&
                        (rel.kind == kRelocRelative || rel.value < b.import_count) &&
                        (rel.kind == kRelocData || rel.addend == 0) && rel.addend < b.page_size;
        if (!ok) {
            return "bad relocation";
        }
    }
    if (b.linked) {
        if (const char* error = CheckLinkedLayout(b)) {
            return error;
        }
    }

    // The image must be all that remains, so both a short file and extra bytes at the end fail.
    // The cursor is left at the image's first byte, which gives image_offset.
    if (c.left() != b.size) {
        return "incorrect memory image size";
    }
    b.image_offset = static_cast<uint64_t>(c.at() - data);
    return nullptr;
}

// Sorts the relocations by slot once, then finds those touched by each write with a binary search.
// The caller must have set patch_span before this, as boot_parse does not.
const char* ParsePatches(const uint8_t* data, size_t size, const BootImage& b, PatchPlan& out) {
    if (size < 8 || std::memcmp(data, kPatchMagic, 8) != 0) {
        return "invalid patch file";
    }
    Cursor c(data + 8, size - 8);
    uint64_t count = 0;
    if (!c.Words({&out.base, &count})) {
        return kTruncated;
    }

    // Relocation indices by slot, to find the slots a write touches.
    std::vector<uint32_t> by_target(b.relocs.size());
    for (uint32_t i = 0; i < by_target.size(); ++i) {
        by_target[i] = i;
    }
    std::stable_sort(by_target.begin(), by_target.end(),
                     [&](uint32_t x, uint32_t y) { return b.relocs[x].target < b.relocs[y].target; });

    // The count has no limit of its own, but each entry uses at least 17 bytes, so an exaggerated
    // one soon ends as a truncated file.
    for (uint64_t n = 0; n < count; ++n) {
        PatchWrite w{};
        if (!c.Words({&w.offset, &w.length})) {
            return kTruncated;
        }
        // Inside a segment only the length is limited; elsewhere the write must stay in the span.
        // Segments lie inside the image, so both reduce to the span check.
        if (w.length < 1 || w.length > kMaxPatchLength ||
            (!in_segment(b, w.offset, w.length) && (w.offset > b.patch_span || w.length > b.patch_span - w.offset))) {
            return "bad patch entry";
        }
        // Points into the patch file's buffer, which must therefore outlive the plan.
        w.data = c.Take(w.length);
        if (w.data == nullptr) {
            return "bad patch entry";
        }

        const uint64_t end = w.offset + w.length;
        // A slot is 8 bytes, so one starting up to 7 bytes before the write still overlaps it: for
        // a write at 0x1008 the search starts at 0x1001. Near offset 0 it is clamped to avoid
        // wrapping.
        const uint64_t first = w.offset >= 7 ? w.offset - 7 : 0;
        auto it = std::lower_bound(by_target.begin(), by_target.end(), first,
                                   [&](uint32_t i, uint64_t t) { return b.relocs[i].target < t; });
        const Reloc* import_overlap = nullptr;
        for (; it != by_target.end() && b.relocs[*it].target < end; ++it) {
            const Reloc& rel = b.relocs[*it];
            if (rel.kind != kRelocRelative) {
                // Pointer order within the vector is file order, so the note names the overlapping
                // import relocation that comes first in the file, not the one at the lowest
                // address.
                if (import_overlap == nullptr || &rel < import_overlap) {
                    import_overlap = &rel;
                }
                continue;
            }
            if (rel.target >= w.offset && rel.target + 8 <= end) {
                // A value counts as a pointer only if it lands in a segment once the patch's base
                // is removed. With base 0x400000, 0x401000 becomes offset 0x1000 and is recorded
                // if mapped; other values stay plain data.
                const uint64_t v = boot_load64(w.data + (rel.target - w.offset));
                if (v >= out.base && in_segment(b, v - out.base, 1)) {
                    w.rebase.push_back(rel.target);
                }
            }
        }
        if (import_overlap != nullptr) {
            char note[160];
            std::snprintf(note, sizeof(note), "Patch write at 0x%llx (%llu bytes) overlaps relocation at 0x%llx (kind %u)\n",
                          static_cast<unsigned long long>(w.offset), static_cast<unsigned long long>(w.length),
                          static_cast<unsigned long long>(import_overlap->target),
                          static_cast<unsigned>(import_overlap->kind));
            out.note = note;
            return "patch overlaps a relocation";
        }
        out.writes.push_back(std::move(w));
    }
    if (c.left() != 0) {
        return "trailing data in patch file";
    }
    return nullptr;
}

} // namespace

// The whole range must fit one segment; a range crossing from one into an adjacent one is refused.
bool in_segment(const BootImage& b, uint64_t offset, uint64_t length, uint64_t flags) {
    return std::any_of(b.segments.begin(), b.segments.end(), [&](const Segment& s) {
        return (s.flags & flags) == flags && Within(s, offset, length);
    });
}

bool boot_has_signature(const uint8_t* data, size_t size) {
    return size >= 8 && std::memcmp(data, kBootMagic, 7) == 0 && data[7] >= '1' && data[7] <= '5';
}

const char* boot_parse(const uint8_t* data, size_t size, BootImage& out) {
    try {
        return ParseBoot(data, size, out);
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }
}

const char* patch_parse(const uint8_t* data, size_t size, const BootImage& image, PatchPlan& out) {
    try {
        return ParsePatches(data, size, image, out);
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }
}
