// End to end on llvm-mc-assembled programs, one per stage: gcn_translate decodes, builds the
// graph, translates, adds the prologue, structures and dumps; the whole dump must equal the
// committed golden. KQ_UPDATE_GOLDENS=1 rewrites the goldens instead (review the diff).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "kq_test_paths.h"
#include "common/types.h"

namespace {

// Runs the gcn_translate tool as a separate process on each listed program and compares its
// printed output with a golden. LoadPrograms supplies the words and arguments, Translate passes
// them through a temporary file and collects output and exit status, and WithoutAddresses removes
// what varies between runs before the comparison.
const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/translate/data";

struct Program {
    std::string name;
    std::string args;
    std::vector<u32> words;
};

// Each line is one program: a name, the tool arguments, then hexadecimal words. A blank line would
// count too and upset the expected total.
std::vector<Program> LoadPrograms() {
    std::vector<Program> programs;
    std::ifstream file{DataDir + "/translate_programs.txt"};
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields{line};
        Program program;
        std::string stage;
        fields >> program.name >> stage;
        for (char& c : stage) {
            // Arguments are joined by commas in the file so that they read as one field; here they
            // become separate words, "a,b" turning into "a b".
            c = c == ',' ? ' ' : c;
        }
        program.args = stage;
        for (std::string word; fields >> word;) {
            program.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        programs.push_back(std::move(program));
    }
    return programs;
}

/// The dump without the instructions' host addresses, which differ from run to run.
std::string WithoutAddresses(const std::string& dump) {
    std::istringstream lines{dump};
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 19 && line[0] == '[' && line[17] == ']') {
            line.erase(0, 19);
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::string Translate(const Program& program, int& status) {
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path =
        ::testing::TempDir() + "golden_" + program.name + "_" + std::to_string(::getpid()) + ".bin";
    {
        // The enclosing braces close the stream, and so flush it, before the tool opens the file.
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(program.words.data()),
                   static_cast<std::streamsize>(program.words.size() * 4));
    }
    // Standard error is merged in, so the tool's messages appear when the status check fails.
    const std::string command = KQ_BINARY_DIR "/tools/gcn/gcn_translate " + path + " " + program.args + " 2>&1";
    std::string out;
    status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        const int raw = pclose(pipe);
        // A tool ended by a signal has no exit code and reports -1, as does a pipe that could not
        // be opened.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::remove(path.c_str());
    return out;
}

TEST(TranslateGolden, EveryStageDumpsAsCommitted) {
    const std::vector<Program> programs = LoadPrograms();
    ASSERT_EQ(programs.size(), 8u) << "one program per stage";
    const bool update = std::getenv("KQ_UPDATE_GOLDENS") != nullptr &&
                        std::string{std::getenv("KQ_UPDATE_GOLDENS")} == "1";
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        int status = 0;
        const std::string dump = WithoutAddresses(Translate(program, status));
        // Checked before the update branch, so a failed run cannot overwrite a golden.
        ASSERT_EQ(status, 0) << dump;
        const std::string golden_path = DataDir + "/golden/" + program.name + ".txt";
        if (update) {
            std::ofstream{golden_path, std::ios::binary} << dump;
            continue;
        }
        std::ifstream golden_file{golden_path, std::ios::binary};
        ASSERT_TRUE(golden_file) << "no golden " << golden_path;
        const std::string golden{std::istreambuf_iterator<char>{golden_file}, {}};
        EXPECT_EQ(dump, golden);
    }
}

} // namespace
