// The import binder's answers, held against a golden file: for every name the runtime's tables know
// (the NID alone, with unknown library codes, and every full import name the runtime spells), as a
// function and as a data import, with KQ_ONLINE unset, "0" and "1", the library that serves it and
// the handler it gets; what the binder printed meanwhile; and the lines of the service report. A
// change of the binder's layout must leave the file as it is; a change of what a library serves
// rewrites it on purpose (the test writes what it found beside the build's test binaries and names
// that file when they differ).
//
// The GPU library's symbol table is the real one, holding made-up addresses for every known NID
// whose bytes add up to an even number: so the online rule, the socket rule and the order of the GPU
// table between the runtime's libraries and the last ones are all seen, whatever the GPU library
// itself registers.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "runtime.h"
#include "runtime_libc.h"
#include "runtime_services.h"
#include "shim/core/symbols_resolver.h"

namespace chain_golden_test {

const char* const kGolden = KQ_SOURCE_DIR "/tests/src/startup/chain_golden.txt";
const char* const kFound = KQ_BINARY_DIR "/chain_golden.found.txt";

// The made-up addresses of the GPU table: one 16-byte step per registered name.
constexpr uint64_t kGpuBase = 0x5000'0000;

// Names the addresses of this executable by its own symbol table (local symbols too, with the
// file they come from), so a handler reads the same wherever the binder finds it.
class Symbols {
public:
    Symbols() {
        const int fd = open("/proc/self/exe", O_RDONLY);
        struct stat st{};
        if (fd < 0 || fstat(fd, &st) != 0) {
            return;
        }
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            return;
        }
        const auto* bytes = static_cast<const uint8_t*>(map);
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
        dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) { // the first entry is the program
            *static_cast<uint64_t*>(out) = info->dlpi_addr;
            return 1;
        }, &bias_);
        for (int s = 0; s < header->e_shnum; ++s) {
            if (sections[s].sh_type != SHT_SYMTAB) {
                continue;
            }
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sections[s].sh_offset);
            const char* strings = reinterpret_cast<const char*>(bytes + sections[sections[s].sh_link].sh_offset);
            const size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
            std::string file;
            for (size_t i = 0; i < count; ++i) {
                const Elf64_Sym& sym = symbols[i];
                const int type = ELF64_ST_TYPE(sym.st_info);
                if (type == STT_FILE) {
                    file = strings + sym.st_name;
                    continue;
                }
                if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) {
                    continue;
                }
                std::string name = Readable(strings + sym.st_name);
                if (ELF64_ST_BIND(sym.st_info) == STB_LOCAL && !file.empty()) {
                    name += " [" + file.substr(file.rfind('/') + 1) + "]";
                }
                auto [at, added] = names_.emplace(sym.st_value, name);
                if (!added && name < at->second) {
                    at->second = name; // aliases: the same one every time
                }
            }
        }
        munmap(map, static_cast<size_t>(st.st_size));
    }

    std::string Name(uint64_t address) const {
        if (address >= kGpuBase && address < kGpuBase + 16 * all_names_count && (address - kGpuBase) % 16 == 0) {
            return std::string("gpu table: ") + all_names[(address - kGpuBase) / 16].symbol;
        }
        if (auto it = names_.find(address - bias_); it != names_.end()) {
            return it->second;
        }
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr &&
            reinterpret_cast<uint64_t>(info.dli_saddr) == address) {
            return Readable(info.dli_sname);
        }
        return "unnamed address";
    }

private:
    // The demangled name without its parameters and anonymous namespaces.
    static std::string Readable(const char* mangled) {
        int status = 0;
        char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = status == 0 && plain != nullptr ? plain : mangled;
        std::free(plain);
        for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) {
            name.erase(at, std::strlen("(anonymous namespace)::"));
        }
        if (const size_t open = name.find('('); open != std::string::npos) {
            name.erase(open);
        }
        return name;
    }

    uint64_t bias_ = 0;
    std::map<uint64_t, std::string> names_;
};

bool InGpuTable(const char* nid) {
    unsigned sum = 0;
    for (size_t i = 0; i < kq::kNidLength; ++i) {
        sum += static_cast<unsigned char>(nid[i]);
    }
    return sum % 2 == 0;
}

void RegisterGpuTable() {
    Core::Loader::SymbolsResolver symbols;
    for (size_t i = 0; i < all_names_count; ++i) {
        if (InGpuTable(all_names[i].nid)) {
            symbols.AddSymbol(all_names[i].nid, "libGolden", "libGolden", Core::Loader::SymbolType::Function,
                              kGpuBase + 16 * i);
        }
    }
}

std::vector<std::string> KnownNames() {
    std::vector<std::string> names;
    for (size_t i = 0; i < all_names_count; ++i) {
        names.emplace_back(all_names[i].nid);
        names.push_back(std::string(all_names[i].nid) + "#A#B");
    }
    for (size_t i = 0; i < import_names_count; ++i) {
        names.emplace_back(import_names[i].nid);
    }
    return names;
}

// The library of an answer: the chain's row, or the C runtime support's fixed names.
std::string Owner(const RuntimeAnswer& answer) {
    if (answer.host == 0) {
        return "-";
    }
    return answer.library != nullptr ? answer.library->name : "libc";
}

// The lines of one mode: a line per name that an import of either kind gets an answer for, or
// whose answer differs from the `base` mode's (null: every answered name); then what was printed.
std::string Resolutions(const char* mode, const Symbols& symbols, const std::vector<std::string>& names,
                        std::map<std::string, std::string>* answers, const std::map<std::string, std::string>* base) {
    if (mode == nullptr) {
        unsetenv("KQ_ONLINE");
    } else {
        setenv("KQ_ONLINE", mode, 1);
    }
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_binder_reset_for_test();
    struct Found {
        RuntimeAnswer function, data;
    };
    std::vector<Found> found;
    testing::internal::CaptureStdout();
    for (const std::string& name : names) {
        found.push_back({runtime_resolve_in(name.c_str(), false, runtime_library_chain()),
                         runtime_resolve_in(name.c_str(), true, runtime_library_chain())});
    }
    const std::string printed = testing::internal::GetCapturedStdout();

    std::ostringstream out;
    const std::string label = mode == nullptr ? "unset" : mode;
    for (size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        std::string answer;
        for (const auto& [kind, found_answer] : {std::pair{"function", found[i].function},
                                                 std::pair{"data", found[i].data}}) {
            if (found_answer.host != 0) {
                answer += std::string("\t") + kind + " " + Owner(found_answer) + " " + symbols.Name(found_answer.host);
            }
        }
        (*answers)[names[i]] = answer;
        const bool differs = base == nullptr ? !answer.empty() : base->at(names[i]) != answer;
        if (differs) {
            const char* symbol = runtime_symbol(name);
            out << label << "\t" << name << "\t" << (symbol != nullptr ? symbol : "-")
                << (answer.empty() ? "\tnothing" : answer) << "\n";
        }
    }
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        out << label << "\tprinted\t" << line << "\n";
    }
    return out.str();
}

TEST(ChainGolden, EveryKnownNameResolvesAsTheGoldenSays) {
    runtime_start(1);
    RegisterGpuTable();
    const Symbols symbols;
    const std::vector<std::string> names = KnownNames();

    std::map<std::string, std::string> unset_answers, offline_answers, online_answers;
    std::string text = "# mode\tname\tsymbol\tanswers (kind, library, handler) or nothing; modes other than unset list"
                       " only the names they answer otherwise\n";
    text += Resolutions(nullptr, symbols, names, &unset_answers, nullptr);
    text += Resolutions("0", symbols, names, &offline_answers, &unset_answers);
    text += Resolutions("1", symbols, names, &online_answers, &unset_answers);
    unsetenv("KQ_ONLINE");
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_binder_reset_for_test();
    // The service report: every library's line, in its order (the figures as '#': some follow the
    // environment).
    testing::internal::CaptureStdout();
    runtime_report();
    std::istringstream report(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(report, line);) {
        text += "report\t" + std::regex_replace(line, std::regex("[0-9]+"), "#") + "\n";
    }
    EXPECT_EQ(text.find("unnamed"), std::string::npos) << "a handler without a name";

    std::ofstream(kFound, std::ios::binary) << text;
    std::ifstream golden_file(kGolden, std::ios::binary);
    ASSERT_TRUE(golden_file.good()) << kGolden << " is missing; what the binder answers is in " << kFound;
    const std::string golden((std::istreambuf_iterator<char>(golden_file)), std::istreambuf_iterator<char>());
    if (golden != text) {
        auto split = [](const std::string& all) {
            std::vector<std::string> lines;
            std::istringstream in(all);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            return lines;
        };
        const std::vector<std::string> want = split(golden), got = split(text);
        size_t line = 0;
        while (line < want.size() && line < got.size() && want[line] == got[line]) {
            ++line;
        }
        ADD_FAILURE() << "the binder's answers differ from " << kGolden << " at line " << line + 1
                      << ":\n  golden: " << (line < want.size() ? want[line] : "(end)")
                      << "\n  found:  " << (line < got.size() ? got[line] : "(end)") << "\nall it found: " << kFound;
    }
}

} // namespace chain_golden_test
