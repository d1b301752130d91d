// Test-only boot-file writer: turns guest programs (position-independent ELF shared objects built
// with gcc) into boot files of every version, and writes patch files.
//
// The main program is placed at image offset 0 and each linked module after it, 16 KiB aligned.
// Loadable segments become segments; relative relocations become kind-0 relocations; a reference
// to a symbol that its own object defines becomes a kind-0 relocation too; a reference to a
// symbol defined by another object of the set becomes an import with a native binding; any other
// symbol is a console import named "NID#codes" from its symbol name (kind 1 for calls, kind 2 for
// the known data objects and those listed as data).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kqboot {

struct Module {
    uint64_t base = 0, size = 0, init = 0, tls_address = 0, tls_memsz = 0, tls_filesz = 0, tls_module = 0;
};
struct Binding {
    uint64_t index = 0, address = 0, kind = 0;
};
struct Segment {
    uint64_t address = 0, size = 0, flags = 0;
};
struct Reloc {
    uint64_t target = 0, kind = 0, value = 0, addend = 0;
};

// A boot file as written. The header counts are written as they stand, so tests can make them
// disagree with the records; sync() sets them from the records.
struct BootFile {
    int version = 5;
    std::string magic; // empty: "KQPROBE<version>"
    uint64_t size = 0, entry = 0, ns = 0, nr = 0, import_count = 0, capabilities = 1;
    uint64_t procparam = 0;
    uint64_t main_tls[4] = {}; // address, filesz, memsz, align
    uint64_t module_count = 0; // version 5
    std::vector<Module> modules;
    uint64_t nb = 0;
    std::vector<Binding> bindings;
    std::vector<Segment> segments;
    std::vector<std::string> names; // written into 128-byte fields; 128 bytes or more: no terminator
    std::vector<Reloc> relocs;
    std::vector<uint8_t> image;

    void sync();
    std::vector<uint8_t> serialize() const;
};

struct PatchRecord {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};
struct PatchFile {
    uint64_t base = 0;
    std::vector<PatchRecord> records;
    std::vector<uint8_t> serialize() const;
};

struct ModuleSpec {
    std::string path;
    std::string init_symbol = "module_start";
};

struct BuildSpec {
    std::string main_path;
    std::vector<ModuleSpec> modules;
    int version = 5;
    uint64_t capabilities = 1;
    std::map<std::string, std::string> codes; // symbol -> "library#module" (or a library name)
    std::set<std::string> data_symbols;       // undefined symbols referenced as data
    std::string procparam_symbol = "sceProcParam";
};

struct BuiltBoot {
    BootFile file;
    std::map<std::string, uint64_t> symbols; // every named symbol of the set, as image offsets
};

struct WriterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws WriterError with a message naming the problem.
BuiltBoot build_boot(const BuildSpec& spec);

// The full import name the writer gives `symbol`: its NID, '#', then its codes.
std::string import_name(const std::string& symbol, const std::map<std::string, std::string>& codes);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace kqboot
