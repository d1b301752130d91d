// Decodes the instructions that LLVM's assembler encoded (the corpus made by
// tools/gcn/gen_corpus.py) and compares each with the text LLVM printed for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kq_test_paths.h"
#include "tool_run.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/disassembler.h"

namespace Shader::Gcn {
namespace {

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/frontend/data/";

// One corpus entry. Its text has a mark in the first column, hex words, a bar, a space and then
// the expected text. `*beeb03ff 12345678 | s_mov_b32 ...` would give in_program true, two words,
// and an expected text starting at `s_mov_b32`. An expected text that begins with `!` names a
// DecodeError instead of an instruction.
struct CorpusLine {
    int line_number;
    bool in_program;
    std::vector<u32> words;
    std::string expected;
};

// Lines come back in file order, which the program tests rely on to match the binary. A file that
// cannot be opened gives an empty list, not an error, so callers check for that themselves.
std::vector<CorpusLine> ReadCorpus() {
    std::ifstream file{DataDir + "gcn_corpus.txt"};
    std::vector<CorpusLine> lines;
    std::string text;
    for (int number = 1; std::getline(file, text); ++number) {
        if (text.empty() || text[0] == '#') {
            continue;
        }
        // Each line that is neither blank nor a comment must hold a bar. The words are read from
        // column 1 up to the bar, so the mark in column 0 never reaches std::stoul.
        const auto bar = text.find('|');
        CorpusLine line{number, text[0] == '*', {}, text.substr(bar + 2)};
        std::istringstream words{text.substr(1, bar - 1)};
        std::string word;
        while (words >> word) {
            line.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

/// Register ranges are compared in full, except an image instruction's address: its length
/// depends on the image's kind, which the encoding does not hold, so the printer gives its first
/// register. The printer names VCC and EXEC by their low halves where the opcode's types do not
/// say they are 64-bit.
std::string Normalize(std::string text) {
    // `image_sample v[0:3], v[4:7], s[8:15]` becomes `image_sample v[0:3], v4, s[8:15]`: the first
    // group runs through the `v` of the second operand, so the destination range is kept.
    static const std::regex image_address{R"(^(image_\w+ [^,]+, v)\[(\d+):\d+\])"};
    // An underscore counts as a word character, so `vcc_lo` and `vcc_hi` have no boundary after
    // `vcc` and stay as they are; only the bare name gains `_lo`. Both sides of a comparison must
    // pass through here, or a bare `vcc` would differ from `vcc_lo`.
    static const std::regex pairs{R"(\b(vcc|exec|flat_scratch|tba|tma)\b)"};
    text = std::regex_replace(text, image_address, "$1$2");
    return std::regex_replace(text, pairs, "$1_lo");
}

// The names are compared with the text after `!` in the corpus, so they must be spelled as they
// are there.
const char* ErrorName(DecodeError error) {
    switch (error) {
    case DecodeError::None:
        return "None";
    case DecodeError::Truncated:
        return "Truncated";
    case DecodeError::IllegalEncoding:
        return "IllegalEncoding";
    case DecodeError::IncompleteFormat:
        return "IncompleteFormat";
    case DecodeError::MalformedDpp:
        return "MalformedDpp";
    }
    return "?";
}

ToolRun RunTool(const std::string& arguments) {
    return RunCommand(KQ_BINARY_DIR "/tools/gcn/gcn_decode " + arguments);
}

class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The final 0 keeps a level already set in the environment, so a run can still ask for
        // more output.
        setenv("KQ_GPU_LOG", "critical", 0); // the corpus's DPP words are reported as errors
    }
};

TEST_F(Corpus, EachInstructionDecodesToWhatWasAssembled) {
    const auto corpus = ReadCorpus();
    // Without this, a missing corpus would leave the loop with nothing to check and the test would
    // pass.
    ASSERT_GT(corpus.size(), 1000u);
    // One context serves all lines, so state that leaked from one instruction into the next would
    // show up as a mismatch.
    GcnDecodeContext context;
    for (const auto& line : corpus) {
        SCOPED_TRACE(::testing::Message() << "gcn_corpus.txt:" << line.line_number << ": " << line.expected);
        GcnCodeSlice slice{line.words.data(), line.words.data() + line.words.size()};
        GcnInst inst;
        const bool decoded = context.tryDecodeInstruction(slice, inst);
        if (line.expected[0] == '!') {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(ErrorName(context.lastError()), line.expected.substr(1)) << context.lastErrorMessage();
            continue;
        }
        ASSERT_TRUE(decoded) << context.lastErrorMessage();
        // The slice ends exactly at the line's last word. Too few words consumed fails here, and
        // the reported length in bytes must agree with them.
        EXPECT_TRUE(slice.atEnd());
        EXPECT_EQ(inst.length, 4 * line.words.size());
        EXPECT_EQ(Normalize(Disassemble(inst)), Normalize(line.expected));
    }
}

TEST_F(Corpus, AssembledProgramDecodesAsAStream) {
    std::ifstream file{DataDir + "gcn_program.bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    // The copy below takes the full byte count into whole words, so a remainder would run past the
    // vector.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<u32> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), bytes.size());

    std::vector<std::string> expected;
    for (const auto& line : ReadCorpus()) {
        if (line.in_program) {
            expected.push_back(Normalize(line.expected));
        }
    }
    GcnCodeSlice slice{code.data(), code.data() + code.size()};
    GcnDecodeContext context;
    std::size_t index = 0;
    while (!slice.atEnd()) {
        // Checked before indexing: a decoder that splits an instruction in two would otherwise run
        // past the expected list.
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(Normalize(Disassemble(context.decodeInstruction(slice))), expected[index]) << index;
        ++index;
    }
    // Catches a stream that ends early, including an empty one from a binary that could not be
    // opened.
    EXPECT_EQ(index, expected.size());
}

TEST_F(Corpus, TheDecodeToolPrintsEachInstructionAtItsOffsetWithItsWords) {
    std::vector<CorpusLine> program;
    for (const auto& line : ReadCorpus()) {
        if (line.in_program) {
            program.push_back(line);
        }
    }
    ASSERT_FALSE(program.empty());
    std::ifstream file{DataDir + "gcn_program.bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    std::vector<u32> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), code.size() * 4);
    // From the second instruction on: the offset is in bytes, and the first instruction is then
    // not the one a shader starts with.
    const u32 skipped = 4 * static_cast<u32>(program.front().words.size());
    const ToolRun run = RunTool(DataDir + "gcn_program.bin --offset " + std::to_string(skipped));
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream lines{run.out};
    std::string text;
    ASSERT_TRUE(std::getline(lines, text));
    EXPECT_EQ(text, "; first instruction is not s_mov_b32 vcc_hi, #imm");
    u32 offset = skipped;
    for (std::size_t i = 1; i < program.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, text)) << i;
        // The program's own words: the assembler may fill unused bits unlike the line's.
        std::string words;
        for (std::size_t w = 0; w < program[i].words.size(); ++w) {
            words += fmt::format("{}{:08x}", w == 0 ? "" : " ", code.at(offset / 4 + w));
        }
        // The column is 26 wide because three words take 3 * 8 digits and 2 spaces. Two words take
        // 17 characters and are padded with 9 spaces, which keeps the instruction text aligned.
        const std::string prefix = fmt::format("{:08x}: {:<26} ", offset, words);
        ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
        EXPECT_EQ(Normalize(text.substr(prefix.size())), Normalize(program[i].expected));
        offset += 4 * static_cast<u32>(program[i].words.size());
    }
    // Nothing may follow the last instruction.
    EXPECT_FALSE(std::getline(lines, text)) << text;
}

TEST(GcnDecodeTool, WhatItCannotReadEndsWithAReason) {
    const std::string refused = testing::TempDir() + "gcn_refused.bin";
    {
        const u32 word = 0xc7400000; // a scalar memory opcode without a format
        // The enclosing block closes the stream, so the word is on disk before the tool opens the
        // file.
        std::ofstream file{refused, std::ios::binary};
        file.write(reinterpret_cast<const char*>(&word), sizeof(word));
    }
    struct Case {
        std::string arguments;
        int status;
        std::string output;
    };
    // Status 2 goes with a wrong command line, status 1 with input that cannot be read or decoded.
    // Only part of the output is compared, since paths and the decoder's reason follow it.
    const Case cases[] = {
        {"", 2, "usage: "},
        {DataDir + "gcn_program.bin --offset", 2, "usage: "},
        {DataDir + "no_such_file.bin", 1, "ERROR: cannot open "},
        {DataDir + "gcn_program.bin --offset 2", 1, "ERROR: offset 2 is not a word inside the file"},
        {DataDir + "gcn_program.bin --offset 999999", 1, "ERROR: offset 999999 is not a word inside the file"},
        {refused, 1, "00000000: c7400000  ; "},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        EXPECT_NE(run.out.find(c.output), std::string::npos) << c.arguments << "\n" << run.out;
    }
}

} // namespace
} // namespace Shader::Gcn
