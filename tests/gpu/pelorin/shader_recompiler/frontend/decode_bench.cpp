// Decode speed over the assembled test program, in instructions per second, against copying the
// decoded records (the least any decoder pays to hand them over).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench_main.h"
#include "kq_test_paths.h"
#include "shader_recompiler/frontend/decode.h"

namespace decode_bench {

using namespace Shader::Gcn;
using Clock = std::chrono::steady_clock;

KQ_BENCH_MAIN(gcn_decode_bench) {
    setenv("KQ_GPU_LOG", "critical", 0);
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/frontend/data/gcn_program.bin",
                       std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    std::vector<u32> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), code.size() * 4);
    // A file that cannot be opened also ends up here; going on would divide by zero instructions
    // below.
    if (code.empty()) {
        std::fprintf(stderr, "no program to decode\n");
        return 1;
    }

    constexpr int Rounds = 2000;
    std::vector<GcnInst> list;
    // An instruction takes at least one word, so the list never outgrows this and no reallocation
    // falls inside the timed loop.
    list.reserve(code.size());
    GcnDecodeContext context;
    std::size_t instructions = 0;
    const auto start = Clock::now();
    for (int round = 0; round < Rounds; ++round) {
        // Clearing keeps the capacity. The slice is made anew each round because decoding advances
        // it to the end.
        list.clear();
        GcnCodeSlice slice{code.data(), code.data() + code.size()};
        while (!slice.atEnd()) {
            list.push_back(context.decodeInstruction(slice));
        }
        instructions += list.size();
    }
    const double decode_s = std::chrono::duration<double>(Clock::now() - start).count();

    // Allocated and filled before the clock starts, so only the copying is timed. The list still
    // holds the last round's records.
    std::vector<GcnInst> copy(list.size());
    const auto copy_start = Clock::now();
    for (int round = 0; round < Rounds; ++round) {
        std::copy(list.begin(), list.end(), copy.begin());
        // Makes the compiler assume the copy is read, so it cannot drop the rounds as dead stores.
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    const double copy_s = std::chrono::duration<double>(Clock::now() - copy_start).count();

    // For example, 1,000,000 instructions in 0.05 s print as 20.0 million instructions/s and 50.0
    // ns each.
    std::printf("GCN decode: %zu instructions in %.3f s: %.1f million instructions/s, %.1f ns each\n",
                instructions, decode_s, instructions / decode_s / 1e6, decode_s * 1e9 / instructions);
    // Both loops handle the same records for the same number of rounds, so the plain ratio of
    // times is also the ratio per record.
    std::printf("GCN decode: %.1fx the time of copying the decoded records\n", decode_s / copy_s);
    return 0;
}

} // namespace decode_bench
