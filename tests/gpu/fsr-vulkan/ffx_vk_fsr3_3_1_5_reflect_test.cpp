// SPIR-V reflection of the FSR 3.1.5 bridge on modules glslang made, checked against spirv-dis's
// text of the same modules, and on modules edited or written word by word where glslang cannot
// produce the case.
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_blit_comp.h"
#include "bridge_fill_comp.h"
#include "bridge_reflect_comp.h"
#include "bridge_refused_high_binding_comp.h"
#include "bridge_refused_second_set_comp.h"
#include "bridge_refused_shared_binding_comp.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "kq_test_paths.h"

namespace FsrBridgeReflectTest {

// The tests feed SPIR-V words to the reflection functions and compare the bindings and entry point
// name they report with known answers. Words copies an embedded module into a vector, which a test
// can then edit at a chosen offset, and Reflect wraps the call with enough room for the modules
// used. One test takes its answers from spirv-dis, run on the .spv files of the same modules; the
// others use tables written by hand. Cases for malformed input change words of a good module or
// build a tiny one from scratch.
template <size_t N>
std::vector<uint32_t> Words(const uint32_t (&words)[N]) {
    return std::vector<uint32_t>(words, words + N);
}

// Returns the bindings found and passes the result code out through result. On failure the vector
// is empty, because the count may then be the number needed and not the number written.
std::vector<FfxVkFsr3_3_1_5DescriptorBinding> Reflect(const std::vector<uint32_t>& words,
                                                      FfxVkPortableResult* result) {
    // Room for 32 is well above the 8 bindings of the largest successful module here, so these
    // calls do not fail for lack of space.
    std::vector<FfxVkFsr3_3_1_5DescriptorBinding> bindings(32);
    uint32_t count = static_cast<uint32_t>(bindings.size());
    *result = ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), bindings.data(), &count);
    bindings.resize(*result == FFX_VK_PORTABLE_OK ? count : 0);
    return bindings;
}

// What spirv-dis prints of a module's bound variables: binding -> name, and the entry point.
struct Disassembly {
    // Keyed by binding number, so it compares directly with a map made from the reflected
    // bindings, whatever order either was found in.
    std::map<uint32_t, std::string> bindings;
    // Stays empty when the text has no GLCompute entry point.
    std::string entryPoint;
};

// Runs spirv-dis on the module's file and picks three kinds of line out of its text. Names and
// binding numbers stand on separate lines that share only an id, so both are collected by id and
// joined at the end.
Disassembly Disassemble(const std::string& module) {
    const std::string path = std::string(KQ_BINARY_DIR) + "/tests/gpu/fsr-vulkan/embedded/" + module + ".spv";
    // Raw ids keep every id a number, which the patterns below need; otherwise spirv-dis prints
    // friendly names in their place. If the tool cannot run, the text holds no matching line and
    // the result is empty.
    FILE* pipe = popen(("spirv-dis --raw-id " + path).c_str(), "r");
    std::string text;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, got);
        }
        pclose(pipe);
    }
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, uint32_t> bindingOf;
    Disassembly out;
    const std::regex name{R"re(OpName %(\d+) "([^"]*)")re"};
    const std::regex binding{R"re(OpDecorate %(\d+) Binding (\d+))re"};
    const std::regex entry{R"re(OpEntryPoint GLCompute %\d+ "([^"]*)")re"};
    std::smatch match;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends with the text, and start then moves past the end and
        // stops the loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (std::regex_search(line, match, name)) {
            names[std::stoul(match[1])] = match[2];
        } else if (std::regex_search(line, match, binding)) {
            bindingOf[std::stoul(match[1])] = std::stoul(match[2]);
        } else if (std::regex_search(line, match, entry)) {
            out.entryPoint = match[1];
        }
    }
    // Ids with a name but no binding, such as types and functions, drop out here. With OpName %12
    // "r_input" and OpDecorate %12 Binding 3, for example, out.bindings[3] becomes "r_input".
    for (const auto& [id, number] : bindingOf) {
        out.bindings[number] = names[id];
    }
    return out;
}

TEST(FfxVkFsr3_3_1_5Reflect, BindingsNamesAndEntryPointAgreeWithSpirvDis) {
    const struct {
        const char* module;
        std::vector<uint32_t> words;
    } cases[] = {
        {"bridge_reflect_comp", Words(BRIDGE_REFLECT_COMP)},
        {"bridge_fill_comp", Words(BRIDGE_FILL_COMP)},
        {"bridge_blit_comp", Words(BRIDGE_BLIT_COMP)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const Disassembly expected = Disassemble(c.module);
        // Catches a missing tool or file, which would otherwise show up as a puzzling mismatch
        // with an empty map.
        ASSERT_FALSE(expected.bindings.empty());
        FfxVkPortableResult result{};
        const auto bindings = Reflect(c.words, &result);
        ASSERT_EQ(result, FFX_VK_PORTABLE_OK);
        std::map<uint32_t, std::string> reflected;
        for (const auto& binding : bindings) {
            reflected[binding.binding] = binding.name;
        }
        EXPECT_EQ(reflected, expected.bindings);
        char entry[64];
        ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(c.words.data(), c.words.size(), entry), FFX_VK_PORTABLE_OK);
        EXPECT_EQ(std::string(entry), expected.entryPoint);
    }
}

// Storage tells samplers, images, constant blocks and storage buffers apart; the name then decides
// whether an image or buffer is read-only or writable.
TEST(FfxVkFsr3_3_1_5Reflect, ClassesComeFromStorageAndTheRwPrefixSortedByBinding) {
    FfxVkPortableResult result{};
    const auto bindings = Reflect(Words(BRIDGE_REFLECT_COMP), &result);
    ASSERT_EQ(result, FFX_VK_PORTABLE_OK);
    // Bindings 1 and 5 are both storage buffers, told apart by the names r_counters and
    // rw_counters. Binding 7 marks the edge of the rule: rwx_totals begins with "rw" but not with
    // "rw_", so it counts as read-only.
    const struct {
        uint32_t binding;
        FfxVkFsr3_3_1_5DescriptorClass descriptorClass;
        const char* name;
    } expected[] = {
        {0, FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER, "s_PointClamp"},
        {1, FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV, "r_counters"},
        {2, FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER, "s_LinearClamp"},
        {3, FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV, "r_input"},
        {4, FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV, "rw_output"},
        {5, FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV, "rw_counters"},
        {6, FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER, "cbFSR"},
        {7, FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV, "rwx_totals"},
    };
    // The sizes must agree before the loop, which indexes expected by the position in bindings.
    ASSERT_EQ(bindings.size(), std::size(expected));
    for (size_t i = 0; i < bindings.size(); ++i) {
        EXPECT_EQ(bindings[i].binding, expected[i].binding) << i;
        EXPECT_EQ(bindings[i].descriptorClass, expected[i].descriptorClass) << expected[i].name;
        EXPECT_STREQ(bindings[i].name, expected[i].name);
    }
}

// Replaces the decoration of every `OpDecorate ... DescriptorSet` by one the reflection ignores.
std::vector<uint32_t> WithoutDescriptorSets(std::vector<uint32_t> words) {
    // Instructions start after the five header words. The high 16 bits of an instruction's first
    // word are its length in words and the low 16 its opcode, so adding the length leads to the
    // next one. Overwriting one operand in place keeps every length and offset valid.
    for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFF) == 71 && words[at + 2] == 34) {
            words[at + 2] = 0; // RelaxedPrecision
        }
    }
    return words;
}

// A module may be well formed and still be refused. What the bridge cannot express gives
// UNSUPPORTED; two variables that claim one binding give INVALID_ARGUMENT.
TEST(FfxVkFsr3_3_1_5Reflect, ModulesOutsideOneSetOfDistinctBindingsAreRefused) {
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        FfxVkPortableResult expected;
    } cases[] = {
        {"descriptor set 1", Words(BRIDGE_REFUSED_SECOND_SET_COMP), FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
        {"binding 1024", Words(BRIDGE_REFUSED_HIGH_BINDING_COMP), FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
        {"no DescriptorSet decoration", WithoutDescriptorSets(Words(BRIDGE_FILL_COMP)), FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
        {"two variables on binding 3", Words(BRIDGE_REFUSED_SHARED_BINDING_COMP), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        FfxVkPortableResult result{};
        Reflect(c.words, &result);
        EXPECT_EQ(result, c.expected) << c.what;
        // Asking only for the count must fail in the same way, or a caller would size an array for
        // a module that is then refused.
        uint32_t count = 0;
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(c.words.data(), c.words.size(), nullptr, &count), c.expected) << c.what;
    }
}

TEST(FfxVkFsr3_3_1_5Reflect, MalformedHeadersAndInstructionsAreInvalid) {
    const std::vector<uint32_t> good = Words(BRIDGE_FILL_COMP);
    uint32_t count = 8;
    FfxVkFsr3_3_1_5DescriptorBinding bindings[8];
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(nullptr, good.size(), bindings, &count), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(good.data(), good.size(), bindings, nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // Four words are fewer than the five of a SPIR-V header.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(good.data(), 4, bindings, &count), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);

    // Copies the good module and changes a single word, so each case has one fault.
    auto edited = [&](size_t index, uint32_t value) {
        std::vector<uint32_t> words = good;
        words[index] = value;
        return words;
    };
    // Word 3 is the id bound, where 0x100001 is one above 2^20. Word 5 starts the first
    // instruction: a length of 0 would keep a walk on the spot for ever, and a length of
    // good.size() counted from offset 5 runs five words past the end.
    const struct {
        const char* what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"wrong magic", edited(0, 0x03022307)},
        {"id bound 0", edited(3, 0)},
        {"id bound above 2^20", edited(3, 0x100001)},
        {"an instruction of 0 words", edited(5, good[5] & 0xFFFF)},
        {"an instruction past the end", edited(5, (good.size() << 16) | (good[5] & 0xFFFF))},
    };
    for (const auto& c : cases) {
        // The previous call may have changed the count, so the capacity is set anew.
        count = 8;
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(c.words.data(), c.words.size(), bindings, &count),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT)
            << c.what;
        char entry[64];
        // The entry point search does not depend on the id bound, so the two cases that edit word
        // 3 still succeed. The wrong magic and the two bad lengths leave word 3 alone and are
        // refused.
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(c.words.data(), c.words.size(), entry),
                  c.words[3] == good[3] || c.words[0] != good[0] ? FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT
                                                                 : FFX_VK_PORTABLE_OK)
            << c.what;
    }
}

// This is the usual two-call pattern: ask for the count with a null array, then pass an array of
// that size.
TEST(FfxVkFsr3_3_1_5Reflect, ANullArrayCountsAndASmallOneIsRefusedWithTheCount) {
    const std::vector<uint32_t> words = Words(BRIDGE_REFLECT_COMP);
    uint32_t count = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), nullptr, &count), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(count, 8u);
    FfxVkFsr3_3_1_5DescriptorBinding bindings[8];
    // Room for 3 of 8 bindings is an error, but count comes back as 8, so the caller can retry
    // with the right size.
    count = 3;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), bindings, &count),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 8u);
    count = 8;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(words.data(), words.size(), bindings, &count), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(count, 8u);
}

// Appends a literal string as SPIR-V words, with its NUL unless `terminated` is false.
void AppendString(std::vector<uint32_t>& words, const std::string& text, bool terminated = true) {
    std::string bytes = text;
    if (terminated) {
        bytes.push_back('\0');
    }
    // Rounds up to whole words: "cbTiny" and its NUL are 7 bytes and become 8. Padding adds zero
    // bytes, so an unterminated text stays so only if its length is a multiple of 4, as with the 8
    // and 80 characters used below.
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        // SPIR-V keeps the first character in a word's lowest byte, which a plain copy gives on a
        // little-endian host.
        std::memcpy(&word, bytes.data() + i, 4);
        words.push_back(word);
    }
}

// A uniform block on binding 2 whose name is the module's last instruction, maybe unterminated.
std::vector<uint32_t> NamedAtTheEnd(const std::string& name, bool terminated) {
    // The fourth word is the id bound; 10 lies above the ids 3, 4 and 5 used below.
    std::vector<uint32_t> words = {0x07230203, 0x00010500, 0, 10, 0};
    const uint32_t decorations[] = {(4u << 16) | 71, 5, 34, 0, (4u << 16) | 71, 5, 33, 2, (2u << 16) | 30, 3,
                                    (4u << 16) | 32, 4, 2, 3, (4u << 16) | 59, 4, 5, 2};
    words.insert(words.end(), std::begin(decorations), std::end(decorations));
    const size_t at = words.size();
    // The instruction's first word needs its length, which is known only once the string is
    // appended, so a zero holds its place. For "cbTiny" the length is 1 + 1 + 2 = 4 words.
    words.push_back(0);
    words.push_back(5);
    AppendString(words, name, terminated);
    words[at] = static_cast<uint32_t>((words.size() - at) << 16) | 5;
    return words;
}

// The name field takes 63 characters and a NUL. The unterminated cases end exactly with the
// module, so reading on for a NUL would leave the array.
TEST(FfxVkFsr3_3_1_5Reflect, NamesStopAtSixtyThreeCharactersAndAtTheModulesEnd) {
    const std::string longName(80, 'n');
    const struct {
        std::string name;
        bool terminated;
        std::string expected;
    } cases[] = {
        {"cbTiny", true, "cbTiny"},
        {longName, true, std::string(63, 'n')},
        {"abcdefgh", false, "abcdefgh"},
        {longName, false, std::string(63, 'n')},
    };
    for (const auto& c : cases) {
        const std::vector<uint32_t> words = NamedAtTheEnd(c.name, c.terminated);
        FfxVkPortableResult result{};
        const auto bindings = Reflect(words, &result);
        ASSERT_EQ(result, FFX_VK_PORTABLE_OK) << c.name;
        ASSERT_EQ(bindings.size(), 1u);
        EXPECT_EQ(bindings[0].binding, 2u);
        EXPECT_EQ(bindings[0].descriptorClass, FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER);
        EXPECT_EQ(std::string(bindings[0].name), c.expected);
    }
}

// The module's OpEntryPoint, by offset.
size_t EntryPointAt(const std::vector<uint32_t>& words) {
    // Offset 0 belongs to the header, where no instruction can start, so the 0 returned below can
    // mean that none was found.
    for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFF) == 15) {
            return at;
        }
    }
    return 0;
}

TEST(FfxVkFsr3_3_1_5Reflect, TheEntryPointMustBeOneTerminatedGLComputeName) {
    const std::vector<uint32_t> good = Words(BRIDGE_FILL_COMP);
    const size_t at = EntryPointAt(good);
    ASSERT_NE(at, 0u);
    char name[64];

    std::vector<uint32_t> twice = good;
    // A complete four-word instruction: length and opcode, the execution model GLCompute, the same
    // function id as the original, and a name that fits one word with its NUL. It goes in front of
    // the original, so the module has two compute entry points.
    const std::vector<uint32_t> second = {(4u << 16) | 15, 5, good[at + 2], 0x00006263}; // "cb"
    twice.insert(twice.begin() + static_cast<ptrdiff_t>(at), second.begin(), second.end());
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(twice.data(), twice.size(), name),
              FFX_VK_PORTABLE_ERROR_UNSUPPORTED);

    std::vector<uint32_t> vertex = good;
    // The word after the opcode is the execution model. Changing it leaves the module without a
    // GLCompute entry point.
    vertex[at + 1] = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(vertex.data(), vertex.size(), name),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);

    std::vector<uint32_t> unterminated = good;
    unterminated[at + 4] = 0x41414141; // the word after "main" (its NUL) or an interface id
    unterminated[at + 3] = 0x41414141;
    // The instruction shrinks to five words, the last two being name bytes without a zero. The
    // rest of the original is erased so that the next instruction follows directly and only the
    // name is at fault.
    unterminated[at] = (5u << 16) | 15;
    unterminated.erase(unterminated.begin() + static_cast<ptrdiff_t>(at) + 5,
                       unterminated.begin() + static_cast<ptrdiff_t>(at + (good[at] >> 16)));
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(unterminated.data(), unterminated.size(), name),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);

    // Five words are a whole header with no instructions, so there is no entry point to find.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(good.data(), 5, name), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(good.data(), good.size(), nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(good.data(), good.size(), name), FFX_VK_PORTABLE_OK);
    EXPECT_STREQ(name, "main");
}

} // namespace FsrBridgeReflectTest
