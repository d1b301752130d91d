// The llc-15 programs of translate/data/llc_programs.txt (tools/gcn/gen_llc_programs.py), as the
// tests that translate, emit or compile them read the file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/types.h"
#include "kq_test_paths.h"

namespace Shader::Test {

// Reads a line-based text file into one record per shader program. The first word of a line gives
// its kind: a program line opens a new record, and the code, input and expect lines after it fill
// the newest record, so a program line has to come before them. Values are written in hex as
// KEY=A,B lists and share one parser.
struct LlcProgram {
    std::string name;
    std::string stage; // fs or vs
    std::map<std::string, std::string> header;
    std::vector<u32> words;
    std::map<std::string, std::vector<u32>> inputs;
    std::map<std::string, std::vector<u32>> expect;

    /// Interpolates at barycentrics of its own: needs per-vertex inputs.
    bool PerVertex() const {
        // Only the key's presence counts, so per_vertex=0 would also answer true.
        return header.contains("per_vertex");
    }
};

/// KEY=HEX,HEX... fields.
inline std::map<std::string, std::vector<u32>> ParseLlcValues(std::istringstream& fields) {
    std::map<std::string, std::vector<u32>> values;
    for (std::string field; fields >> field;) {
        const size_t eq = field.find('=');
        // A key repeated on one line appends to the same list.
        std::vector<u32>& list = values[field.substr(0, eq)];
        std::istringstream items{field.substr(eq + 1)};
        for (std::string item; std::getline(items, item, ',');) {
            list.push_back(static_cast<u32>(std::stoul(item, nullptr, 16)));
        }
    }
    return values;
}

inline std::vector<LlcProgram> LoadLlcPrograms() {
    std::vector<LlcProgram> programs;
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/translate/data/llc_programs.txt"};
    // A failed expectation does not stop the function: without the file the loop reads nothing and
    // the caller gets an empty list.
    EXPECT_TRUE(file) << "no program file";
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields{line};
        std::string kind;
        fields >> kind;
        if (kind == "program") {
            programs.emplace_back();
            fields >> programs.back().name >> programs.back().stage;
            for (const auto& [key, value] : ParseLlcValues(fields)) {
                // The first hex value is kept as decimal text, so 10 in the file becomes "16" and
                // readers parse it in base ten. A key with an empty list throws here.
                programs.back().header[key] = std::to_string(value.at(0));
            }
        } else if (kind == "code") {
            for (std::string word; fields >> word;) {
                // Words are appended, so code may span several lines, while a second input or
                // expect line replaces the one before.
                programs.back().words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        } else if (kind == "input") {
            programs.back().inputs = ParseLlcValues(fields);
        } else if (kind == "expect") {
            programs.back().expect = ParseLlcValues(fields);
        }
    }
    return programs;
}

} // namespace Shader::Test
