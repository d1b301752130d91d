/*
 * Compares the three built-in shader programs in three forms: the source arrays, the copies
 * EmbeddedShaders places in guest memory, and a text listing of an assembler's output. A placed
 * copy must equal its array word for word, and the array's code must equal the listing once unread
 * export fields are blanked. A second test has eight threads ask for the shared instance and
 * expects one address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kq_test_paths.h"
#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "video_core/amdgpu/regs.h"

namespace builtin_shaders_test {

using namespace Libraries::GnmDriver;

constexpr u32 EndProgram = 0xBF810000;
constexpr u32 LiteralMoveToVccHi = 0xBEEB03FF;

/// The code words LLVM's assembler gave for each program (tools/gcn/gen_builtin_shaders.py).
std::map<std::string, std::vector<u32>> AssembledPrograms() {
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/core/libraries/gnmdriver/data/builtin_shaders.txt"};
    EXPECT_TRUE(file.good());
    std::map<std::string, std::vector<u32>> out;
    std::string line;
    // Each line is a name followed by hex words. A name without words gets no entry, so the later
    // lookup fails.
    while (std::getline(file, line)) {
        std::istringstream words{line};
        std::string name;
        words >> name;
        for (std::string hex; words >> hex;) {
            out[name].push_back(static_cast<u32>(std::stoul(hex, nullptr, 16)));
        }
    }
    return out;
}

/// Export instructions: the hardware reads no source of a disabled component, and LLVM writes
/// those source fields as 0, so they are cleared before comparing.
std::vector<u32> WithoutDisabledExportSources(std::vector<u32> code) {
    // An export takes two dwords: component enables in bits 0 to 3 of the first, one source byte
    // per component in the second. With enables 0x3 the second dword is masked with 0x0000FFFF.
    for (size_t i = 0; i + 1 < code.size(); ++i) {
        if ((code[i] & 0xFC000000) != 0xF8000000) {
            continue;
        }
        // A compressed export packs two components into one source, so the byte-per-component rule
        // does not hold and its sources stay as they are.
        const bool compressed = (code[i] & (1u << 10)) != 0;
        for (u32 c = 0; c < 4 && !compressed; ++c) {
            if ((code[i] & (1u << c)) == 0) {
                code[i + 1] &= ~(0xFFu << (8 * c));
            }
        }
        // Steps over the source dword, which could otherwise pass for an instruction.
        ++i;
    }
    return code;
}

struct Program {
    const char* name;
    const u32* placed;
    std::span<const u32> words;
};

TEST(BuiltInShaders, AreTheAssemblersCodeInAlignedGuestMemoryWithTheirBinaryHeader) {
    const auto& shaders = EmbeddedShaders::Get();
    const auto assembled = AssembledPrograms();
    for (const Program& p : {Program{"ps0", shaders.ps0, ps0_code}, Program{"ps1", shaders.ps1, ps1_code},
                             Program{"vs", shaders.vs, shader_code}}) {
        SCOPED_TRACE(p.name);
        const auto address = reinterpret_cast<u64>(p.placed);
        EXPECT_EQ(address % 256, 0u);
        EXPECT_GE(address, 0x8'0000'0000u) << "the guest's low memory";
        EXPECT_LT(address, 0x10'0000'0000u);
        ASSERT_TRUE(std::equal(p.words.begin(), p.words.end(), p.placed));

        const auto end = std::find(p.words.begin(), p.words.end(), EndProgram);
        ASSERT_NE(end, p.words.end());
        EXPECT_EQ(p.words[0], LiteralMoveToVccHi);
        // The listing lacks the leading move and its literal, two dwords in all, but does include
        // s_endpgm.
        const std::vector<u32> code(p.words.begin() + 2, end + 1);
        ASSERT_TRUE(assembled.contains(p.name));
        EXPECT_EQ(WithoutDisabledExportSources(code), WithoutDisabledExportSources(assembled.at(p.name)));

        AmdGpu::BinaryInfo info{};
        ASSERT_TRUE(AmdGpu::FindBinaryInfo(std::span{p.placed, p.words.size()}, info));
        EXPECT_EQ(std::memcmp(&info, &*(end + 1), sizeof(info)), 0) << "the header right after s_endpgm";
    }
}

TEST(BuiltInShaders, AreBuiltOnceForAllThreads) {
    // Sized before the threads start, so the references they hold stay valid.
    std::vector<const EmbeddedShaders*> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) {
        threads.emplace_back([&s] { s = &EmbeddedShaders::Get(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* s : seen) {
        EXPECT_EQ(s, seen[0]);
        // The register holds the address in units of 256 bytes, which loses nothing only because
        // the program is aligned to 256.
        EXPECT_EQ(s->ps0_regs[0], static_cast<u32>(reinterpret_cast<u64>(s->ps0) >> 8));
    }
}

} // namespace builtin_shaders_test
