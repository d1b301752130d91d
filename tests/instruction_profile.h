// Where a step's instructions go, counted by single-stepping it as instruction_count.h does, with
// the handler keeping each instruction's address: the addresses are then attributed to the
// functions of the executable (its own symbol table) or to the shared library they lie in. A
// profile that load does not move, for a benchmark to print beside its instruction counts.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <ucontext.h>
#include <vector>

#include "instruction_count.h"

namespace KqBench {

namespace Detail {

inline std::uint64_t* profile_addresses = nullptr;
inline volatile std::size_t profile_size = 0;
inline std::size_t profile_capacity = 0;

inline void OnProfileStep(int, siginfo_t*, void* context) {
    const std::size_t n = profile_size;
    if (n < profile_capacity) {
        profile_addresses[n] = static_cast<std::uint64_t>(
            static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
        profile_size = n + 1;
    }
}

/// The executable's function symbols (run-time addresses) and the address ranges of the other
/// loaded objects, by name.
struct Symbols {
    struct Function {
        std::uint64_t start;
        std::uint64_t end;
        const char* name;
    };
    std::vector<Function> functions;
    struct Object {
        std::uint64_t start;
        std::uint64_t end;
        std::string name;
    };
    std::vector<Object> objects;
    std::vector<char> strings;

    Symbols() {
        std::uint64_t bias = 0;
        struct Walk {
            Symbols* self;
            std::uint64_t* bias;
            bool first = true;
        } walk{this, &bias};
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                Walk& w = *static_cast<Walk*>(data);
                if (w.first) {
                    *w.bias = info->dlpi_addr;
                    w.first = false;
                    return 0;
                }
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
                        const char* slash = std::strrchr(info->dlpi_name, '/');
                        w.self->objects.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                                                   slash != nullptr ? slash + 1 : info->dlpi_name});
                    }
                }
                return 0;
            },
            &walk);
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) {
            return;
        }
        const auto* base = static_cast<const unsigned char*>(map);
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
        for (int s = 0; s < header->e_shnum; ++s) {
            if (sections[s].sh_type != SHT_SYMTAB) {
                continue;
            }
            const Elf64_Shdr& names = sections[sections[s].sh_link];
            strings.assign(base + names.sh_offset, base + names.sh_offset + names.sh_size);
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[s].sh_offset);
            const std::size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
            for (std::size_t i = 0; i < count; ++i) {
                if (ELF64_ST_TYPE(symbols[i].st_info) == STT_FUNC && symbols[i].st_value != 0) {
                    functions.push_back({bias + symbols[i].st_value, bias + symbols[i].st_value + symbols[i].st_size,
                                         reinterpret_cast<const char*>(std::uintptr_t{symbols[i].st_name})});
                }
            }
        }
        ::munmap(map, st.st_size);
        for (Function& f : functions) {
            f.name = strings.data() + reinterpret_cast<std::uintptr_t>(f.name);
        }
        std::sort(functions.begin(), functions.end(),
                  [](const Function& a, const Function& b) { return a.start < b.start; });
    }

    /// The demangled function holding `address`, else the object's name, else "?".
    std::string NameOf(std::uint64_t address) const {
        auto it = std::upper_bound(functions.begin(), functions.end(), address,
                                   [](std::uint64_t a, const Function& f) { return a < f.start; });
        if (it != functions.begin()) {
            --it;
            if (address < std::max(it->end, it->start + 1)) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(it->name, nullptr, nullptr, &status);
                std::string name = status == 0 && demangled != nullptr ? demangled : it->name;
                std::free(demangled);
                return name;
            }
        }
        for (const Object& object : objects) {
            if (address >= object.start && address < object.end) {
                Dl_info found{};
                if (dladdr(reinterpret_cast<void*>(address), &found) != 0 && found.dli_sname != nullptr) {
                    return object.name + ":" + found.dli_sname;
                }
                return object.name;
            }
        }
        return "?";
    }
};

} // namespace Detail

/// "Class::Function" of a demangled name, without its namespaces and parameters.
inline std::string ShortName(const std::string& name) {
    std::string cut = name.substr(0, name.find('('));
    const std::size_t last = cut.rfind("::");
    if (last != std::string::npos && last > 0) {
        const std::size_t before = cut.rfind("::", last - 1);
        if (before != std::string::npos) {
            cut = cut.substr(before + 2);
        }
    }
    return cut;
}

/// Instructions per step of `count` steps of `step`, by the function (or shared library) they ran
/// in: of `rounds` profiles, the one with the fewest instructions (an allocator's slow path or a
/// first use lands in some, not in the least). Empty when the handler cannot be installed.
/// Allocates before and after the steps only.
template <typename Step>
std::map<std::string, double> ProfileInstructions(Step&& step, int count, int rounds,
                                                  std::size_t capacity = std::size_t{1} << 22) {
    std::vector<std::uint64_t> addresses(capacity);
    std::vector<std::uint64_t> fewest;
    struct sigaction trap {};
    struct sigaction previous {};
    trap.sa_sigaction = Detail::OnProfileStep;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    if (count <= 0 || sigaction(SIGTRAP, &trap, &previous) != 0) {
        return {};
    }
    for (int round = 0; round < rounds; ++round) {
        Detail::profile_addresses = addresses.data();
        Detail::profile_capacity = capacity;
        Detail::profile_size = 0;
        Detail::SetTrapFlag(true);
        for (int i = 0; i < count; ++i) {
            step();
        }
        Detail::SetTrapFlag(false);
        const std::size_t size = Detail::profile_size;
        if (round == 0 || size < fewest.size()) {
            fewest.assign(addresses.begin(), addresses.begin() + size);
        }
    }
    sigaction(SIGTRAP, &previous, nullptr);
    Detail::profile_addresses = nullptr;
    static const Detail::Symbols symbols;
    std::map<std::string, double> profile;
    // Runs of addresses in one function are named once. The C library's own instructions (copies,
    // compares) go to the function that called it, so that a caller's and the driver's stay apart.
    std::string last_name;
    std::string caller;
    std::uint64_t last_start = 1, last_end = 0;
    for (const std::uint64_t address : fewest) {
        if (address < last_start || address >= last_end) {
            last_name = symbols.NameOf(address);
            if (last_name.rfind("libc.so", 0) == 0) {
                last_name = "libc.so.6 from " + ShortName(caller);
            } else {
                caller = last_name;
            }
            const auto it = std::upper_bound(
                symbols.functions.begin(), symbols.functions.end(), address,
                [](std::uint64_t a, const Detail::Symbols::Function& f) { return a < f.start; });
            if (it != symbols.functions.begin() && address < std::prev(it)->end) {
                last_start = std::prev(it)->start;
                last_end = std::prev(it)->end;
            } else {
                last_start = address;
                last_end = address + 1;
            }
        }
        profile[last_name] += 1.0 / count;
    }
    return profile;
}

/// `measured` less `reference`, function by function, largest first; entries of less than
/// `floor` left out.
inline std::vector<std::pair<std::string, double>> ProfileDifference(const std::map<std::string, double>& measured,
                                                                     const std::map<std::string, double>& reference,
                                                                     double floor) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [name, value] : measured) {
        const auto it = reference.find(name);
        const double difference = value - (it != reference.end() ? it->second : 0.0);
        if (difference >= floor) {
            out.emplace_back(name, difference);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

/// The first `shown` entries of a ProfileDifference as "name count, ...", then the rest's sum.
inline std::string ProfileLine(const std::vector<std::pair<std::string, double>>& profile, std::size_t shown) {
    std::string line;
    double rest = 0.0;
    for (std::size_t i = 0; i < profile.size(); ++i) {
        if (i >= shown) {
            rest += profile[i].second;
            continue;
        }
        line += (line.empty() ? "" : ", ") + ShortName(profile[i].first) + " " +
                std::to_string(static_cast<long>(profile[i].second + 0.5));
    }
    return line + ", the rest " + std::to_string(static_cast<long>(rest + 0.5));
}

} // namespace KqBench
