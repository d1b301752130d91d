// Decodes the instructions that LLVM's assembler encoded (the corpus made by
// tools/gcn/gen_corpus.py) and compares each with the text LLVM printed for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/disassembler.h"

namespace Shader::Gcn {
namespace {

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/frontend/data/";

struct CorpusLine {
    int line_number;
    bool in_program;
    std::vector<u32> words;
    std::string expected;
};

std::vector<CorpusLine> ReadCorpus() {
    std::ifstream file{DataDir + "gcn_corpus.txt"};
    std::vector<CorpusLine> lines;
    std::string text;
    for (int number = 1; std::getline(file, text); ++number) {
        if (text.empty() || text[0] == '#') {
            continue;
        }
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

/// The decoded record knows where a register range starts, not how long it is, and names VCC and
/// EXEC by their low halves where the opcode's types do not say they are 64-bit.
std::string Normalize(std::string text) {
    static const std::regex range{R"(\b(s|v|ttmp)\[(\d+):\d+\])"};
    static const std::regex pairs{R"(\b(vcc|exec|flat_scratch|tba|tma)\b)"};
    text = std::regex_replace(text, range, "$1$2");
    return std::regex_replace(text, pairs, "$1_lo");
}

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

class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KQ_GPU_LOG", "critical", 0); // the corpus's DPP words are reported as errors
    }
};

TEST_F(Corpus, EachInstructionDecodesToWhatWasAssembled) {
    const auto corpus = ReadCorpus();
    ASSERT_GT(corpus.size(), 1000u);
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
        EXPECT_TRUE(slice.atEnd());
        EXPECT_EQ(inst.length, 4 * line.words.size());
        EXPECT_EQ(Normalize(Disassemble(inst)), Normalize(line.expected));
    }
}

TEST_F(Corpus, AssembledProgramDecodesAsAStream) {
    std::ifstream file{DataDir + "gcn_program.bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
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
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(Normalize(Disassemble(context.decodeInstruction(slice))), expected[index]) << index;
        ++index;
    }
    EXPECT_EQ(index, expected.size());
}

} // namespace
} // namespace Shader::Gcn
