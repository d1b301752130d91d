// A benchmark's entry point. Benchmarks share executables (kq_bench GROUP): each defines its entry
// with KQ_BENCH_MAIN(name), where name is the one it is registered under, and the executable's main
// (bench_main.cpp) runs the one named by its first argument with the arguments after it. An
// executable that holds a single benchmark runs it with all its arguments, as its own main would.
//
//   KQ_BENCH_MAIN(fill_bench) {
//       ...
//       return 0;
//   }
#pragma once

#include <string>
#include <vector>

namespace KqBench {

using Entry = int (*)(int argc, char** argv);

// Adds a benchmark to the executable's table; called by KQ_BENCH_MAIN before main.
bool Register(const char* name, Entry entry);

// The command that starts this benchmark again in a process of its own (this executable, and the
// benchmark's name when the executable was started with it), for benchmarks that measure in children.
std::vector<std::string> SelfCommand();

} // namespace KqBench

#define KQ_BENCH_MAIN(name)                                                                              \
    static int name(int argc, char** argv);                                                              \
    [[maybe_unused]] static const bool kq_bench_registered_##name = ::KqBench::Register(#name, &name); \
    static int name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
