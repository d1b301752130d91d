/*
 * Links a main ELF shared object and its modules into one flat boot image, and serialises that
 * image or a set of patches to bytes. build_boot parses each object, gives it a base, copies its
 * segments, and turns its dynamic relocations into records that hold either an image address or an
 * import index. An import that another object of the set defines also gets a binding to that
 * definition from version 3 on. The header counters are separate fields that serialize writes as
 * they stand, so sync has to run after the containers last change. Input that fails a check raises
 * WriterError.
 */
#include "boot_writer.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <optional>

#include "runtime_nid.h"

namespace kqboot {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kModuleAlign = 0x4000;
constexpr size_t kNameField = 128;

// Division rather than masking, so the alignment need not be a power of two. A multiple stays as
// it is: 0 gives 0, while 0x4001 aligned to 0x4000 gives 0x8000.
uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// Shifts the bytes out lowest first, so the output is little-endian whatever the host's byte
// order.
void Put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The C library's symbols carry the library's codes; everything else is taken as libkernel.
const std::map<std::string, std::string>& DefaultCodes() {
    static const std::map<std::string, std::string> codes = [] {
        std::map<std::string, std::string> m;
        for (const char* s : {"_init_env", "atexit", "__cxa_atexit", "exit", "__cxa_finalize", "__cxa_guard_acquire",
                              "__cxa_guard_release", "__cxa_guard_abort", "memset", "memcpy", "memmove", "memcmp",
                              "strlen"}) {
            m[s] = "q#q";
        }
        m["Need_sceLibcInternal"] = "libSceLibcInternal";
        return m;
    }();
    return codes;
}

// Undefined symbols that build_boot marks as data imports (kind 2) even when the caller does not
// list them in data_symbols.
bool IsKnownData(const std::string& symbol) {
    return symbol == "__stack_chk_guard" || symbol == "Need_sceLibcInternal";
}

struct ElfSymbol {
    std::string name;
    uint64_t value = 0;
    uint8_t type = 0;
    bool defined = false;
    bool global = false;
};

// The symbol field indexes the object's dynsyms, never its symbols list, which may come from
// .symtab with a different numbering.
struct ElfReloc {
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0;
    int64_t addend = 0;
};

// One parsed input. Addresses in it are relative to the object, and build_boot adds the base; span
// is the highest end of a PT_LOAD segment, so it is the room the object takes in the image.
struct ElfObject {
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t entry = 0;
    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> tls;
    std::vector<ElfSymbol> dynsyms;
    std::vector<ElfSymbol> symbols; // .symtab when present, else .dynsym
    std::vector<ElfReloc> relocs;
    uint64_t span = 0;

    // Looks through the fuller symbols list first and then the dynamic one, skipping undefined
    // entries, so a local symbol from .symtab can be found too. Returns null when neither list
    // defines the name.
    const ElfSymbol* Find(const std::string& name) const {
        for (const auto* list : {&symbols, &dynsyms}) {
            for (const ElfSymbol& s : *list) {
                if (s.defined && s.name == name) {
                    return &s;
                }
            }
        }
        return nullptr;
    }
};

template <typename T>
T Read(const ElfObject& e, uint64_t offset) {
    // Compares against the bytes left instead of adding offset and size, since that sum could wrap
    // for a huge offset taken from the file.
    if (offset > e.bytes.size() || sizeof(T) > e.bytes.size() - offset) {
        throw WriterError(e.path + ": truncated ELF file");
    }
    T v;
    std::memcpy(&v, e.bytes.data() + offset, sizeof(T));
    return v;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw WriterError(path + ": cannot open");
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<ElfSymbol> ReadSymbols(const ElfObject& e, const Elf64_Shdr& table, const Elf64_Shdr& strings) {
    std::vector<ElfSymbol> out;
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= table.sh_size; off += sizeof(Elf64_Sym)) {
        const auto sym = Read<Elf64_Sym>(e, table.sh_offset + off);
        ElfSymbol s;
        const uint64_t name_at = strings.sh_offset + sym.st_name;
        if (name_at >= e.bytes.size()) {
            throw WriterError(e.path + ": bad symbol name");
        }
        s.name = reinterpret_cast<const char*>(e.bytes.data() + name_at);
        s.value = sym.st_value;
        s.type = ELF64_ST_TYPE(sym.st_info);
        s.defined = sym.st_shndx != SHN_UNDEF;
        s.global = ELF64_ST_BIND(sym.st_info) != STB_LOCAL;
        out.push_back(std::move(s));
    }
    return out;
}

// Accepts only 64-bit x86-64 objects of type ET_DYN. Headers are read with the entry sizes the
// file states, sections are all collected before links are resolved, and symbols are read before
// relocations.
ElfObject LoadElf(const std::string& path) {
    ElfObject e;
    e.path = path;
    e.bytes = ReadBytes(path);
    const auto eh = Read<Elf64_Ehdr>(e, 0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN) {
        throw WriterError(path + ": not an x86-64 ELF shared object");
    }
    e.entry = eh.e_entry;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = Read<Elf64_Phdr>(e, eh.e_phoff + uint64_t(i) * eh.e_phentsize);
        if (ph.p_type == PT_LOAD) {
            e.loads.push_back(ph);
            e.span = std::max(e.span, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_TLS) {
            e.tls = ph;
        }
    }
    std::vector<Elf64_Shdr> sections;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        sections.push_back(Read<Elf64_Shdr>(e, eh.e_shoff + uint64_t(i) * eh.e_shentsize));
    }
    // Returns a reference into sections, which is valid because the vector no longer grows from
    // here on.
    auto link = [&](const Elf64_Shdr& s) -> const Elf64_Shdr& {
        if (s.sh_link >= sections.size()) {
            throw WriterError(path + ": bad section link");
        }
        return sections[s.sh_link];
    };
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type == SHT_DYNSYM) {
            e.dynsyms = ReadSymbols(e, s, link(s));
        } else if (s.sh_type == SHT_SYMTAB) {
            e.symbols = ReadSymbols(e, s, link(s));
        }
    }
    // An object without .symtab entries falls back to its dynamic symbols, so name lookups and the
    // symbol map still have something to work with.
    if (e.symbols.empty()) {
        e.symbols = e.dynsyms;
    }
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type == SHT_REL) {
            throw WriterError(path + ": REL relocations are not supported");
        }
        // Keeps only relocations tied to the dynamic symbol table, because build_boot resolves
        // their symbol numbers in dynsyms. Tables linked to another section, such as .symtab, are
        // passed over.
        if (s.sh_type != SHT_RELA || link(s).sh_type != SHT_DYNSYM) {
            continue;
        }
        for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
            const auto r = Read<Elf64_Rela>(e, s.sh_offset + off);
            e.relocs.push_back({r.r_offset, static_cast<uint32_t>(ELF64_R_TYPE(r.r_info)),
                                static_cast<uint32_t>(ELF64_R_SYM(r.r_info)), r.r_addend});
        }
    }
    return e;
}

} // namespace

// Copies the container sizes into the header fields. Call it again after changing the image or a
// list; otherwise serialize writes the old counts in front of the new contents.
void BootFile::sync() {
    size = image.size();
    ns = segments.size();
    nr = relocs.size();
    import_count = names.size();
    nb = bindings.size();
    module_count = modules.size();
}

// The order is the format: magic, counters, capabilities from version 2, the version's module and
// TLS fields, bindings from version 3, then segments, names, relocations and the raw image. A
// reader finds each table by the counts before it, so moving a field shifts everything after it.
std::vector<uint8_t> BootFile::serialize() const {
    std::vector<uint8_t> out;
    // A magic that is set replaces the default entirely; otherwise version 3 gives KQPROBE3.
    const std::string m = magic.empty() ? "KQPROBE" + std::to_string(version) : magic;
    out.insert(out.end(), m.begin(), m.end());
    for (uint64_t v : {size, entry, ns, nr, import_count}) {
        Put64(out, v);
    }
    if (version >= 2) {
        Put64(out, capabilities);
    }
    auto put_module = [&](const Module& mod, bool with_id) {
        for (uint64_t v : {mod.base, mod.size, mod.init, mod.tls_address, mod.tls_memsz, mod.tls_filesz}) {
            Put64(out, v);
        }
        if (with_id) {
            Put64(out, mod.tls_module);
        }
    };
    // These versions have room for one module and no count, so only the first is written, as zeros
    // if there is none, and its TLS id is left out. Version 4 differs from 3 by the four main TLS
    // words.
    if (version == 3 || version == 4) {
        put_module(modules.empty() ? Module{} : modules[0], false);
        Put64(out, nb);
        Put64(out, procparam);
        if (version == 4) {
            for (uint64_t v : main_tls) {
                Put64(out, v);
            }
        }
    } else if (version == 5) {
        Put64(out, procparam);
        for (uint64_t v : main_tls) {
            Put64(out, v);
        }
        Put64(out, module_count);
        for (const Module& mod : modules) {
            put_module(mod, true);
        }
        Put64(out, nb);
    }
    if (version >= 3) {
        for (const Binding& b : bindings) {
            for (uint64_t v : {b.index, b.address, b.kind}) {
                Put64(out, v);
            }
        }
    }
    for (const Segment& s : segments) {
        for (uint64_t v : {s.address, s.size, s.flags}) {
            Put64(out, v);
        }
    }
    for (const std::string& name : names) {
        uint8_t field[kNameField] = {};
        // Names take a fixed field padded with zeros. A longer one is cut, and one of 128 bytes or
        // more leaves no terminator.
        std::memcpy(field, name.data(), std::min(name.size(), kNameField));
        out.insert(out.end(), field, field + kNameField);
    }
    for (const Reloc& r : relocs) {
        for (uint64_t v : {r.target, r.kind, r.value, r.addend}) {
            Put64(out, v);
        }
    }
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::vector<uint8_t> PatchFile::serialize() const {
    const char magic[] = "KQPATCH2";
    // Copies eight characters, leaving out the literal's terminating zero.
    std::vector<uint8_t> out(magic, magic + 8);
    Put64(out, base);
    Put64(out, records.size());
    for (const PatchRecord& r : records) {
        Put64(out, r.offset);
        Put64(out, r.bytes.size());
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

// The caller's codes win over the built-in table, and a symbol in neither gets the default suffix.
// The whole result, not the bare symbol, is what build_boot uses to tell imports apart.
std::string import_name(const std::string& symbol, const std::map<std::string, std::string>& codes) {
    std::string suffix = "p#J";
    if (auto it = codes.find(symbol); it != codes.end()) {
        suffix = it->second;
    } else if (auto d = DefaultCodes().find(symbol); d != DefaultCodes().end()) {
        suffix = d->second;
    }
    return std::string(kq::Nid(symbol).data()) + "#" + suffix;
}

BuiltBoot build_boot(const BuildSpec& spec) {
    if (spec.version < 1 || spec.version > 5) {
        throw WriterError("version must be 1 to 5");
    }
    if (spec.version < 3 && !spec.modules.empty()) {
        throw WriterError("versions 1 and 2 have no linked modules");
    }
    if ((spec.version == 3 || spec.version == 4) && spec.modules.size() != 1) {
        throw WriterError("versions 3 and 4 carry exactly one linked module");
    }
    if (spec.version == 5 && (spec.modules.empty() || spec.modules.size() > 16)) {
        throw WriterError("version 5 carries 1 to 16 linked modules");
    }

    std::vector<ElfObject> objects;
    objects.push_back(LoadElf(spec.main_path));
    for (const ModuleSpec& m : spec.modules) {
        objects.push_back(LoadElf(m.path));
    }
    std::vector<uint64_t> bases;
    uint64_t end = 0;
    for (const ElfObject& e : objects) {
        // The first base is 0, so the main object's own addresses are already image addresses.
        // With a main span of 0x5000, the first module starts at 0x8000.
        const uint64_t base = AlignUp(end, kModuleAlign);
        bases.push_back(base);
        end = base + e.span;
    }

    BuiltBoot built;
    BootFile& f = built.file;
    f.version = spec.version;
    f.capabilities = spec.capabilities;
    // Zero filling supplies the gaps between segments and the part of each segment beyond its file
    // size.
    f.image.assign(end, 0);
    for (size_t k = 0; k < objects.size(); ++k) {
        const ElfObject& e = objects[k];
        for (const Elf64_Phdr& ph : e.loads) {
            if (ph.p_offset + ph.p_filesz > e.bytes.size()) {
                throw WriterError(e.path + ": segment outside the file");
            }
            std::memcpy(f.image.data() + bases[k] + ph.p_vaddr, e.bytes.data() + ph.p_offset, ph.p_filesz);
            // The start is rounded down to its page but the end is kept exact: address 0x1234 with
            // 0x100 bytes in memory becomes start 0x1000 and size 0x334.
            const uint64_t start = bases[k] + ph.p_vaddr / kPage * kPage;
            const uint64_t seg_end = bases[k] + ph.p_vaddr + ph.p_memsz;
            if (!f.segments.empty()) {
                const Segment& prev = f.segments.back();
                // Also enforces ascending order. If the previous segment ends at 0x1334, one at
                // 0x1800 rounds down to 0x1000 and is refused, as a page could not carry both sets
                // of flags.
                if (start < prev.address + prev.size) {
                    throw WriterError(e.path + ": two segments share a page");
                }
            }
            f.segments.push_back({start, seg_end - start, ph.p_flags & 7});
        }
        for (const ElfSymbol& s : e.symbols) {
            if (s.defined && !s.name.empty() && s.type != STT_SECTION && s.type != STT_FILE) {
                // emplace keeps the first address for a name, so the main object wins over modules
                // and earlier modules over later ones.
                built.symbols.emplace(s.name, bases[k] + s.value);
            }
        }
    }

    std::map<std::string, uint64_t> import_index;
    auto import_of = [&](const std::string& symbol) {
        const std::string name = import_name(symbol, spec.codes);
        // Numbers imports in order of first use; a repeated name gets its earlier index back, so
        // relocations from several objects can share one entry.
        auto [it, added] = import_index.emplace(name, f.names.size());
        if (added) {
            f.names.push_back(name);
        }
        return it->second;
    };
    std::set<uint64_t> bound;
    for (size_t k = 0; k < objects.size(); ++k) {
        const ElfObject& e = objects[k];
        const uint64_t base = bases[k];
        for (const ElfReloc& r : e.relocs) {
            // Kind 0 means value is a finished image address. For kinds 1 (function) and 2 (data),
            // value is an import index instead.
            Reloc out{base + r.offset, 0, 0, 0};
            if (r.type == R_X86_64_NONE) {
                continue;
            }
            if (r.type == R_X86_64_RELATIVE) {
                out.value = base + static_cast<uint64_t>(r.addend);
                f.relocs.push_back(out);
                continue;
            }
            if (r.type != R_X86_64_GLOB_DAT && r.type != R_X86_64_JUMP_SLOT && r.type != R_X86_64_64) {
                throw WriterError(e.path + ": unsupported relocation type " + std::to_string(r.type));
            }
            if (r.symbol >= e.dynsyms.size()) {
                throw WriterError(e.path + ": bad relocation symbol");
            }
            const ElfSymbol& sym = e.dynsyms[r.symbol];
            // A definition in the object itself is used directly, even if another object exports
            // the same name.
            if (sym.defined) {
                out.value = base + sym.value + static_cast<uint64_t>(r.addend);
                f.relocs.push_back(out);
                continue;
            }
            // Defined by another object of the set: an import served by a native binding.
            std::optional<std::pair<uint64_t, uint64_t>> native; // address, kind
            // Takes the first match in load order, main object first, and skips the importing
            // object. Weak definitions count, since global here means anything not local.
            for (size_t j = 0; j < objects.size() && !native; ++j) {
                for (const ElfSymbol& d : objects[j].dynsyms) {
                    if (j != k && d.defined && d.global && d.name == sym.name) {
                        native = {{bases[j] + d.value, d.type == STT_OBJECT ? 2u : 1u}};
                        break;
                    }
                }
            }
            if (native) {
                out.kind = native->second;
            } else if (r.type == R_X86_64_JUMP_SLOT) {
                out.kind = 1;
            } else {
                // With no definition to give the type and no jump slot to imply a function, only
                // the known names and the caller's data_symbols make it data.
                out.kind = IsKnownData(sym.name) || spec.data_symbols.count(sym.name) ? 2 : 1;
            }
            out.value = import_of(sym.name);
            out.addend = static_cast<uint64_t>(r.addend);
            if (out.kind == 1 && out.addend != 0) {
                throw WriterError(e.path + ": function import " + sym.name + " with an addend");
            }
            // Several relocations may use one import, but the set lets through only the first, so
            // each import index has at most one binding.
            if (native && spec.version >= 3 && bound.insert(out.value).second) {
                f.bindings.push_back({out.value, native->first, native->second});
            }
            f.relocs.push_back(out);
        }
    }

    const ElfObject& main = objects[0];
    f.entry = main.entry;
    if (main.tls) {
        f.main_tls[0] = main.tls->p_vaddr;
        f.main_tls[1] = main.tls->p_filesz;
        f.main_tls[2] = main.tls->p_memsz;
        f.main_tls[3] = main.tls->p_align;
    }
    if (spec.version >= 3) {
        const ElfSymbol* pp = main.Find(spec.procparam_symbol);
        if (pp == nullptr) {
            throw WriterError(main.path + ": no " + spec.procparam_symbol + " symbol for the process parameters");
        }
        f.procparam = pp->value;
        for (size_t m = 0; m < spec.modules.size(); ++m) {
            // Objects and bases hold the main object at 0, so module m is found at m + 1.
            const ElfObject& e = objects[m + 1];
            const ElfSymbol* init = e.Find(spec.modules[m].init_symbol);
            if (init == nullptr) {
                throw WriterError(e.path + ": no initialiser " + spec.modules[m].init_symbol);
            }
            Module mod;
            mod.base = bases[m + 1];
            mod.size = e.span;
            mod.init = mod.base + init->value;
            if (e.tls) {
                mod.tls_address = mod.base + e.tls->p_vaddr;
                mod.tls_memsz = e.tls->p_memsz;
                mod.tls_filesz = e.tls->p_filesz;
            }
            // Versions 3 and 4 always give their module TLS id 2.
            mod.tls_module = spec.version < 5 ? 2 : (e.tls ? 2 + m : 0);
            f.modules.push_back(mod);
        }
    }
    // Must stay last, once the image and every list are complete.
    f.sync();
    return built;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw WriterError(path + ": cannot write");
    }
}

} // namespace kqboot
