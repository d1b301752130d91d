// The shared SPIR-V walk on modules assembled here word by word: what it records of each id, the
// chains through pointers and arrays (a circle included), names bounded by their instruction, and
// the streams it refuses. The back ends' reflectors test their contracts over compiled shaders.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spirv_reflect/spirv_reflect.h"

namespace {

using SpirvReflect::Kind;
using SpirvReflect::Module;

/// A module of `bound` ids, built one instruction at a time.
struct Words {
    // The five header words are magic, version 1.0, generator, id bound and schema, so the bound
    // sits at index 3 and the first instruction starts at index 5. MalformedStreamsAreRefused
    // edits words by these indices.
    explicit Words(uint32_t bound) : words{SpirvReflect::kMagic, 0x10000, 0, bound, 0} {}
    Words& Op(uint32_t opcode, std::vector<uint32_t> operands) {
        // The high half counts the instruction's words including this one, the low half is the
        // opcode: OpTypeSampler with one operand gives 2 << 16 | 26.
        words.push_back(static_cast<uint32_t>(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands.begin(), operands.end());
        return *this;
    }
    /// `text` as literal words, with its NUL unless `terminated` is false.
    static std::vector<uint32_t> Text(const std::string& text, bool terminated = true) {
        // Rounds up to whole words: "main" takes (4 + 4) / 4 = 2, the second holding only the NUL,
        // and an unterminated "abcdefgh" takes (8 + 3) / 4 = 2 with none. Unterminated text needs
        // a length divisible by 4, since zero padding would otherwise end it.
        std::vector<uint32_t> out((text.size() + (terminated ? 4 : 3)) / 4, 0);
        std::memcpy(out.data(), text.data(), text.size());
        return out;
    }
    Words& Name(uint32_t id, const std::string& text, bool terminated = true) {
        std::vector<uint32_t> operands{id};
        for (uint32_t w : Text(text, terminated)) {
            operands.push_back(w);
        }
        // Opcode 5 is OpName: the target id, then the literal.
        return Op(5, operands);
    }
    std::vector<uint32_t> words;
};

constexpr uint32_t OpEntryPoint = 15, OpExecutionMode = 16, OpTypeImage = 25, OpTypeSampler = 26, OpTypeArray = 28,
                   OpTypeStruct = 30, OpTypePointer = 32, OpVariable = 59, OpDecorate = 71;

TEST(SpirvReflect, TheWalkRecordsVariablesTheirTypesDecorationsAndTheEntryPoint) {
    Words m{20};
    std::vector<uint32_t> entry{SpirvReflect::ExecutionModelGLCompute, 1};
    for (uint32_t w : Words::Text("main")) {
        entry.push_back(w);
    }
    // Mode 17 is LocalSize, applied to entry point 1, and its operands 8, 4, 1 are what
    // LocalSize() must return.
    m.Op(OpEntryPoint, entry).Op(OpExecutionMode, {1, 17, 8, 4, 1});
    m.Name(7, "sampled_tex").Name(9, "rw_out");
    // Decorations 33, 34 and 3 are Binding, DescriptorSet and BufferBlock. They come before the
    // ids they decorate are declared, so the walk has to keep them until then.
    m.Op(OpDecorate, {7, 33, 3}).Op(OpDecorate, {7, 34, 0}).Op(OpDecorate, {12, 3}).Op(OpDecorate, {9, 33, 5});
    m.Op(OpTypeImage, {4, 2, 1, 0, 0, 0, 1, 0}).Op(OpTypeSampler, {5}).Op(OpTypeStruct, {12, 2});
    m.Op(OpTypeArray, {13, 4, 3}).Op(OpTypePointer, {6, SpirvReflect::StorageUniformConstant, 13});
    m.Op(OpTypePointer, {14, SpirvReflect::StorageUniform, 12});
    // OpVariable lists its type before its own id, so these declare 9 and then 7. Declaring the
    // higher id first lets the test tell stream order from id order.
    m.Op(OpVariable, {14, 9, SpirvReflect::StorageUniform}).Op(OpVariable, {6, 7, SpirvReflect::StorageUniformConstant});
    Module module;
    ASSERT_EQ(module.Reflect(m.words.data(), m.words.size()), Module::Result::Ok);
    EXPECT_EQ(module.Bound(), 20u);
    EXPECT_EQ(module.Variables(), (std::vector<uint32_t>{9, 7})) << "in the order of their OpVariable";
    EXPECT_EQ(module[7].binding, 3u);
    EXPECT_EQ(module[7].set, 0u);
    EXPECT_EQ(module[9].set, SpirvReflect::kNone) << "no DescriptorSet decoration";
    EXPECT_EQ(module[7].storage, SpirvReflect::StorageUniformConstant);
    EXPECT_TRUE(module[12].buffer_block);
    // Through the pointer and the array to the image.
    const uint32_t element = module.ElementOf(module[7].ref);
    // Asserted rather than expected because the next lines index the module with it.
    ASSERT_EQ(element, 4u);
    EXPECT_EQ(module[element].kind, Kind::Image);
    EXPECT_EQ(module[element].sampled, 1u);
    EXPECT_EQ(module[module.ElementOf(module[9].ref)].kind, Kind::Struct);
    EXPECT_EQ(module.Name(7), "sampled_tex");
    EXPECT_EQ(module.Name(9, 3), "rw_") << "at most the characters asked for";
    EXPECT_EQ(module.Name(4), "") << "unnamed";
    ASSERT_EQ(module.EntryPoints().size(), 1u);
    EXPECT_EQ(module.EntryPoints()[0].name, "main");
    EXPECT_TRUE(module.EntryPoints()[0].terminated);
    EXPECT_EQ(module.LocalSize(), (std::array<uint32_t, 3>{8, 4, 1}));
    EXPECT_EQ(module[25].kind, Kind::None) << "an id beyond the bound reads as nothing";
}

TEST(SpirvReflect, ChainsThatLeaveTheBoundOrRunInACircleLeadNowhere) {
    Words m{12};
    m.Op(OpTypeArray, {3, 4, 1}).Op(OpTypePointer, {4, 0, 3}); // 3 -> 4 -> 3
    m.Op(OpTypePointer, {5, 0, 40});                            // past the bound
    m.Op(OpTypePointer, {6, 0, 0});                             // to the invalid id 0
    Module module;
    // The walk itself accepts such references; it is ElementOf that has to stop on them.
    ASSERT_EQ(module.Reflect(m.words.data(), m.words.size()), Module::Result::Ok);
    EXPECT_EQ(module.ElementOf(3), SpirvReflect::kNone);
    EXPECT_EQ(module.ElementOf(5), SpirvReflect::kNone);
    EXPECT_EQ(module.ElementOf(6), SpirvReflect::kNone);
    EXPECT_EQ(module.ElementOf(7), 7u) << "an id of no pointer or array is its own element";
}

TEST(SpirvReflect, NamesAndEntryPointsEndAtTheirInstruction) {
    Words m{10};
    // Eight characters fill both words exactly, so the word after the name is the header of the
    // next instruction.
    m.Name(2, "abcdefgh", false);
    m.Op(OpEntryPoint, {SpirvReflect::ExecutionModelGLCompute, 1, 0x64636261}); // "abcd", no NUL
    m.Op(OpTypeSampler, {3});
    Module module;
    ASSERT_EQ(module.Reflect(m.words.data(), m.words.size()), Module::Result::Ok);
    EXPECT_EQ(module.Name(2), "abcdefgh") << "not into the instruction after it";
    ASSERT_EQ(module.EntryPoints().size(), 1u);
    EXPECT_EQ(module.EntryPoints()[0].name, "abcd");
    EXPECT_FALSE(module.EntryPoints()[0].terminated);
}

TEST(SpirvReflect, MalformedStreamsAreRefused) {
    // After the header, the sampler takes words 5 and 6 and the struct words 7 to 9.
    Words m{10};
    m.Op(OpTypeSampler, {3}).Op(OpTypeStruct, {4, 3});
    const std::vector<uint32_t> good = m.words;
    // Changes one word in a copy of the good stream, so each edited case has a single reason to be
    // refused.
    const auto edited = [&](size_t index, uint32_t value) {
        std::vector<uint32_t> words = good;
        words[index] = value;
        return words;
    };
    // Masking word 5 keeps the opcode but zeroes its word count. The count of 9 at word 7 overruns
    // the stream, which has only three words left there.
    const struct {
        const char* what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"no magic", edited(0, 0x03022307)},
        {"an id bound of 0", edited(3, 0)},
        {"an id bound above the limit", edited(3, 0x100001)},
        {"an instruction of 0 words", edited(5, good[5] & 0xFFFF)},
        {"an instruction past the end", edited(7, (9u << 16) | 30)},
        {"shorter than the header", std::vector<uint32_t>(good.begin(), good.begin() + 4)},
    };
    for (const auto& c : cases) {
        Module module;
        EXPECT_EQ(module.Reflect(c.words.data(), c.words.size()), Module::Result::Malformed) << c.what;
        EXPECT_EQ(module.Bound(), 0u) << c.what;
    }
    Module module;
    EXPECT_EQ(module.Reflect(good.data(), good.size()), Module::Result::Ok);
    // The same stream passed a line earlier; its bound of 10 exceeds the limit of 9 given here.
    EXPECT_EQ(module.Reflect(good.data(), good.size(), 9), Module::Result::Malformed) << "a lower limit of ids";
    EXPECT_EQ(module.Reflect(nullptr, 0), Module::Result::Malformed);
}

} // namespace
