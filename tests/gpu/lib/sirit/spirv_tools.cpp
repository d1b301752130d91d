/*
 * Checks SPIR-V words by passing them through temporary files to the command-line tools, and
 * splits them into instructions in process. Validates, Disassemble and RoundTrips each write their
 * own file, start a tool through Run, delete the file and then turn exit status and output into a
 * result. IsGood chains validation and the round trip, while Parse and Find need no tool.
 */
#include "spirv_tools.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace SiritTest {

namespace {

// status is -1 if the pipe could not be opened, otherwise what pclose returns; callers take 0 as
// success.
struct Result {
    int status;
    std::string output;
};

// Sends stderr into the same pipe, so a tool's error messages end up in output. The pipe is read
// to its end before pclose, which keeps a talkative tool from blocking on a full pipe.
Result Run(const std::string& command) {
    Result result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    result.status = pclose(pipe);
    return result;
}

// The process id in the directory keeps concurrent test processes apart, and the atomic counter
// keeps names distinct within one process. Only the directory is created, not the file.
std::string TempPath(const std::string& suffix) {
    static std::atomic<int> counter{0};
    const auto dir = std::filesystem::temp_directory_path() / ("sirit_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return (dir / (std::to_string(counter++) + suffix)).string();
}

// A file that can't be opened yields no words, and trailing bytes short of a full word are
// dropped.
Words ReadWords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The minor version sits in bits 8 to 15 of the second header word: 0x10300 gives "spv1.3". Input
// with fewer than two words falls back to "spv1.0".
std::string TargetEnv(const Words& words) {
    const std::uint32_t version = words.size() > 1 ? words[1] : 0;
    return "spv1." + std::to_string((version >> 8) & 0xFF);
}

} // namespace

std::vector<Inst> Parse(const Words& words) {
    std::vector<Inst> out;
    EXPECT_GE(words.size(), 5u);
    // The header takes five words. Shorter input has already failed the expectation above, which
    // doesn't return, and then skips the loop.
    std::size_t i = 5;
    while (i < words.size()) {
        const std::uint32_t count = words[i] >> 16;
        // A zero count would never advance i, and a count past the end would read outside the
        // vector. Instructions parsed so far are still returned.
        if (count == 0 || i + count > words.size()) {
            ADD_FAILURE() << "malformed instruction at word " << i;
            break;
        }
        // The high half of the first word counts that word too: 0x00020011 is opcode 17 with one
        // operand.
        out.push_back({static_cast<spv::Op>(words[i] & 0xFFFF), Words(words.begin() + i + 1, words.begin() + i + count)});
        i += count;
    }
    return out;
}

std::vector<Inst> Find(const Words& words, spv::Op op) {
    std::vector<Inst> out;
    for (auto& inst : Parse(words)) {
        if (inst.op == op) {
            out.push_back(std::move(inst));
        }
    }
    return out;
}

// The stream is closed when this returns, so the data is written out before a tool opens the path.
// The caller deletes the file.
std::string WriteTemp(const Words& words, const std::string& suffix) {
    const std::string path = TempPath(suffix);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    return path;
}

::testing::AssertionResult Validates(const Words& words, const std::string& env) {
    const std::string path = WriteTemp(words);
    const Result r = Run(std::string{SPIRV_VAL} + " --target-env " + env + " " + path);
    std::filesystem::remove(path);
    if (r.status != 0) {
        return ::testing::AssertionFailure() << "spirv-val (" << env << "):\n"
                                             << r.output << "\n" << Disassemble(words);
    }
    return ::testing::AssertionSuccess();
}

// The status is not checked, so if the tool fails the returned text is its error output.
std::string Disassemble(const Words& words) {
    const std::string path = WriteTemp(words);
    const Result r = Run(std::string{SPIRV_DIS} + " --no-color " + path);
    std::filesystem::remove(path);
    return r.output;
}

::testing::AssertionResult RoundTrips(const Words& words) {
    const std::string binary = WriteTemp(words);
    const std::string text = TempPath(".spvasm");
    const std::string back = TempPath(".spv");
    const Result dis = Run(std::string{SPIRV_DIS} + " --raw-id --no-color -o " + text + " " + binary);
    const Result as = Run(std::string{SPIRV_AS} + " --preserve-numeric-ids --target-env " + TargetEnv(words) +
                          " -o " + back + " " + text);
    // Read before the files are deleted. If either tool failed, back may be missing; that gives an
    // empty vector, and the status check below reports the failure before sizes are compared.
    Words again = ReadWords(back);
    for (const auto& path : {binary, text, back}) {
        std::filesystem::remove(path);
    }
    if (dis.status != 0 || as.status != 0) {
        return ::testing::AssertionFailure() << "spirv-dis/spirv-as failed:\n" << dis.output << as.output;
    }
    if (again.size() != words.size()) {
        return ::testing::AssertionFailure() << "round trip has " << again.size() << " words, not " << words.size();
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Word 2 names the generator, which the assembler replaces with its own.
        if (i != 2 && again[i] != words[i]) {
            return ::testing::AssertionFailure() << "round trip differs at word " << i << ": " << again[i]
                                                 << " instead of " << words[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsGood(const Words& words, const std::string& env) {
    // The round trip runs only on valid modules. env applies to validation alone; RoundTrips takes
    // its target from the module's header.
    auto valid = Validates(words, env);
    if (!valid) {
        return valid;
    }
    return RoundTrips(words);
}

} // namespace SiritTest
