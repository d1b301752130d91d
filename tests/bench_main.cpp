// The main of every benchmark executable: selects a benchmark by name (see bench_main.h).
#include "bench_main.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace KqBench {
namespace {

struct Registered {
    const char* name;
    Entry entry;
};

// Filled by the static initializers of the benchmarks' units, so built on first use.
std::vector<Registered>& Table() {
    static std::vector<Registered> table;
    return table;
}

const char* g_selected = nullptr;

// In alphabetical order: the order of registration is the order of the units on the link line.
std::string Names() {
    std::vector<std::string> sorted;
    for (const Registered& r : Table()) {
        sorted.emplace_back(r.name);
    }
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string& name : sorted) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

} // namespace

bool Register(const char* name, Entry entry) {
    Table().push_back({name, entry});
    return true;
}

std::vector<std::string> SelfCommand() {
    std::error_code error;
    std::vector<std::string> command{std::filesystem::read_symlink("/proc/self/exe", error).string()};
    if (g_selected != nullptr) {
        command.emplace_back(g_selected);
    }
    return command;
}

} // namespace KqBench

int main(int argc, char** argv) {
    const auto& table = KqBench::Table();
    if (argc > 1) {
        for (const auto& r : table) {
            if (std::strcmp(argv[1], r.name) == 0) {
                // The benchmark sees the arguments after its name, and reports under its own name.
                KqBench::g_selected = r.name;
                program_invocation_short_name = const_cast<char*>(r.name);
                argv[1] = argv[0];
                return r.entry(argc - 1, argv + 1);
            }
        }
    }
    if (table.size() == 1) {
        return table.front().entry(argc, argv);
    }
    if (argc > 1) {
        std::fprintf(stderr, "%s: no benchmark named \"%s\" (this executable holds: %s)\n", program_invocation_short_name,
                     argv[1], KqBench::Names().c_str());
    } else {
        std::fprintf(stderr, "%s: name the benchmark to run: %s\n", program_invocation_short_name,
                     KqBench::Names().c_str());
    }
    return 2;
}
