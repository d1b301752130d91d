// Test helpers: run the SPIR-V tools on assembled words, and split words into instructions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv/unified1/spirv.hpp11>

namespace SiritTest {

using Words = std::vector<std::uint32_t>;

struct Inst {
    spv::Op op;
    std::vector<std::uint32_t> operands; // everything after the opcode word
};

/// The instructions after the header. Fails the test on a malformed stream.
std::vector<Inst> Parse(const Words& words);

/// Instructions with the given opcode.
std::vector<Inst> Find(const Words& words, spv::Op op);

/// Writes the words to a fresh file and returns its path.
std::string WriteTemp(const Words& words, const std::string& suffix = ".spv");

/// spirv-val under the target environment.
::testing::AssertionResult Validates(const Words& words, const std::string& env = "vulkan1.3");

/// spirv-dis with raw ids, then spirv-as keeping the ids: the result equals the input but for the
/// generator word.
::testing::AssertionResult RoundTrips(const Words& words);

/// Both checks; every module the tests build goes through this.
::testing::AssertionResult IsGood(const Words& words, const std::string& env = "vulkan1.3");

/// The disassembly (friendly names).
std::string Disassemble(const Words& words);

} // namespace SiritTest
