// The llvm-mc-assembled snippets of data/translate_snippets.txt: each translates into the IR of
// its golden (golden/snippets/NAME.txt), and every case run through the evaluator over a 64-lane
// wave ends in the state the generator computed from the instruction set's definitions.
// KQ_UPDATE_GOLDENS=1 rewrites the goldens instead of comparing them (review the diff).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace snippet_test {

// Reads machine code snippets with their cases from a text file, translates each snippet once,
// compares the IR dump with its golden, then runs the same block once per case on a fresh wave. A
// case is two lists of key=value fields: SetInput writes the first into the wave before the run
// and CheckOutput compares the second after it. Both use the same key spelling and hexadecimal
// values for registers and shared memory. State that a case does not list as output is not
// compared.
const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/translate/data";

using State = std::vector<std::pair<std::string, std::string>>;

// Text keeps the case as it was written, so that a failure can be traced back to its line.
struct Case {
    State in;
    State out;
    std::string text;
};

struct Snippet {
    std::string name;
    std::string stage;
    std::vector<u32> words;
    std::vector<Case> cases;
};

// Fields are split at whitespace and then at their first '=', so "v3=1,2" becomes the pair "v3"
// and "1,2". File order is kept, and a key given twice is applied twice, the later input winning.
State ParseState(const std::string& text) {
    State state;
    std::istringstream fields{text};
    for (std::string field; fields >> field;) {
        const size_t eq = field.find('=');
        EXPECT_NE(eq, std::string::npos) << field;
        state.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    return state;
}

// Code and case lines attach to the latest snippet line, so that line must come first. Code may
// span several lines, whose words are appended. Lines that begin with another word are skipped.
std::vector<Snippet> LoadSnippets() {
    std::vector<Snippet> snippets;
    std::ifstream file{DataDir + "/translate_snippets.txt"};
    EXPECT_TRUE(file) << "no snippet file";
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields{line};
        std::string kind;
        fields >> kind;
        if (kind == "snippet") {
            snippets.emplace_back();
            fields >> snippets.back().name >> snippets.back().stage;
        } else if (kind == "code") {
            for (std::string word; fields >> word;) {
                snippets.back().words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        } else if (kind == "case") {
            // Drops the leading "case "; what remains is inputs, the arrow and outputs.
            const std::string rest = line.substr(5);
            const size_t arrow = rest.find(" -> ");
            snippets.back().cases.push_back({ParseState(rest.substr(0, arrow)), ParseState(rest.substr(arrow + 4)),
                                             rest});
        }
    }
    return snippets;
}

// Items are hexadecimal without needing a prefix: "1,ff" gives 1 and 255. Empty text gives an
// empty list, on which the callers' at(0) throws.
std::vector<u64> Values(const std::string& text) {
    std::vector<u64> values;
    std::istringstream items{text};
    for (std::string item; std::getline(items, item, ',');) {
        values.push_back(std::stoull(item, nullptr, 16));
    }
    return values;
}

/// A key with an address: "lds@100" gives 0x100.
u64 AddressOf(const std::string& key) {
    return std::stoull(key.substr(key.find('@') + 1), nullptr, 16);
}

// Searching backwards from position 0 can match only at the start, so the rest of the key is not
// scanned.
bool Starts(const std::string& key, const char* prefix) {
    return key.rfind(prefix, 0) == 0;
}

// Copying the bytes avoids any alignment demand on the address.
u32 Dword(const std::vector<u8>& bytes, u64 address) {
    u32 value = 0;
    std::memcpy(&value, bytes.data() + address, sizeof(value));
    return value;
}

void SetInput(Wave& wave, const std::string& key, const std::string& text) {
    const std::vector<u64> values = Values(text);
    // The digit test keeps "scc" from being taken for a scalar register, and the next branch does
    // the same for "vcc"; both fall through to their own names.
    if (key[0] == 's' && std::isdigit(key[1])) {
        wave.sgpr.at(std::stoul(key.substr(1))) = static_cast<u32>(values.at(0));
    } else if (key[0] == 'v' && std::isdigit(key[1])) {
        auto& reg = wave.vgpr.at(std::stoul(key.substr(1)));
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            // A single value is spread over all lanes. A longer list must cover the whole wave,
            // because at() throws at the first lane without a value.
            reg[lane] = static_cast<u32>(values.size() == 1 ? values[0] : values.at(lane));
        }
    } else if (key == "exec") {
        wave.exec = values.at(0);
    } else if (key == "vcc") {
        wave.vcc = values.at(0);
    } else if (key == "scc") {
        wave.scc = values.at(0) != 0;
    } else if (key == "m0") {
        wave.m0 = static_cast<u32>(values.at(0));
    } else if (key == "memtime") {
        wave.memtime = values.at(0);
    } else if (Starts(key, "mem@")) {
        wave.memory[AddressOf(key)] = static_cast<u32>(values.at(0));
    } else if (Starts(key, "lds@") || Starts(key, "gds@")) {
        std::vector<u8>& bytes = key[0] == 'l' ? wave.lds : wave.gds;
        for (size_t i = 0; i < values.size(); ++i) {
            const u32 value = static_cast<u32>(values[i]);
            // Values go to consecutive dwords: "lds@100=1,2" writes 1 at 0x100 and 2 at 0x104.
            std::memcpy(bytes.data() + AddressOf(key) + 4 * i, &value, sizeof(value));
        }
    } else {
        // An unknown key fails the test, so a misspelt field cannot silently drop an input.
        ADD_FAILURE() << "unknown input " << key;
    }
}

// Mirrors SetInput and adds keys for results a program can only produce: SCC per lane and the
// counts of vertices, primitives and barriers.
void CheckOutput(const Wave& wave, const std::string& key, const std::string& text) {
    const std::vector<u64> values = Values(text);
    SCOPED_TRACE(key);
    if (key[0] == 's' && std::isdigit(key[1])) {
        // The expected value stays 64 bits wide here, whereas SetInput truncates to 32, so an
        // expectation that does not fit a register cannot match.
        EXPECT_EQ(wave.sgpr.at(std::stoul(key.substr(1))), values.at(0));
    } else if (key[0] == 'v' && std::isdigit(key[1])) {
        const auto& reg = wave.vgpr.at(std::stoul(key.substr(1)));
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            EXPECT_EQ(reg[lane], values.size() == 1 ? values[0] : values.at(lane)) << "lane " << lane;
        }
    } else if (key == "exec") {
        EXPECT_EQ(wave.exec, values.at(0));
    } else if (key == "vcc") {
        EXPECT_EQ(wave.vcc, values.at(0));
    } else if (key == "scc") {
        EXPECT_EQ(wave.scc, values.at(0) != 0);
    } else if (key == "scc_lanes") {
        // The assertion leaves this function before the empty optional is read; the test then goes
        // on with the next key.
        ASSERT_TRUE(wave.scc_lanes.has_value()) << "SCC was not written";
        EXPECT_EQ(*wave.scc_lanes, values.at(0));
    } else if (key == "vertices") {
        EXPECT_EQ(wave.emitted_vertices, values.at(0));
    } else if (key == "primitives") {
        EXPECT_EQ(wave.emitted_primitives, values.at(0));
    } else if (key == "barriers") {
        EXPECT_EQ(wave.barriers, values.at(0));
    } else if (Starts(key, "lds@") || Starts(key, "gds@")) {
        const std::vector<u8>& bytes = key[0] == 'l' ? wave.lds : wave.gds;
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(Dword(bytes, AddressOf(key) + 4 * i), values[i]) << "dword " << i;
        }
    } else {
        ADD_FAILURE() << "unknown output " << key;
    }
}

std::unique_ptr<TranslateFixture> MakeFixture(const std::string& stage) {
    if (stage == "fs") {
        return std::make_unique<TranslateFixture>(HwStage::Fragment, SwStage::Fragment);
    }
    if (stage == "gs") {
        return std::make_unique<TranslateFixture>(HwStage::Geometry, SwStage::Geometry);
    }
    // A stage other than the three names is reported but still gets a compute fixture, since a
    // function that returns a value cannot use the fatal ASSERT form.
    EXPECT_EQ(stage, "cs");
    return std::make_unique<TranslateFixture>();
}

/// The block's dump without the instructions' host addresses.
std::string Dump(const IR::Block& block) {
    std::istringstream lines{IR::DumpBlock(block)};
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // The prefix is '[', sixteen characters, ']' and one separator, 19 in all. It is cut
        // because host addresses change between runs and would break the comparison.
        if (line.size() > 19 && line[0] == '[' && line[17] == ']') {
            line.erase(0, 19);
        }
        out += line + '\n';
    }
    return out;
}

TEST(TranslateSnippets, EachTranslatesToItsGoldenAndRunsAsTheInstructionSetDefines) {
    const std::vector<Snippet> snippets = LoadSnippets();
    // Guards against an unreadable or cut-off file, with which the loop would pass having checked
    // little or nothing.
    ASSERT_GT(snippets.size(), 100u);
    const char* update_env = std::getenv("KQ_UPDATE_GOLDENS");
    const bool update = update_env != nullptr && std::string{update_env} == "1";
    for (const Snippet& snippet : snippets) {
        SCOPED_TRACE(snippet.name);
        const std::unique_ptr<TranslateFixture> fixture = MakeFixture(snippet.stage);
        TranslateFixture& f = *fixture;
        // Must be set before the translator is built from this runtime info.
        f.runtime_info.props.num_allocated_vgprs = 16;
        const std::vector<GcnInst> code = DecodeWords(snippet.words);
        Translator translator{f.info, f.runtime_info, f.profile};
        // No prologue is emitted here, so the registers a case sets are exactly what the first
        // instruction sees.
        translator.Translate(f.block, 0, IR::Condition::True, code);
        ASSERT_FALSE(f.info.translation_failed);

        const std::string dump = Dump(*f.block);
        const std::string golden_path = DataDir + "/golden/snippets/" + snippet.name + ".txt";
        // Update mode replaces just the dump comparison; the cases below still run.
        if (update) {
            std::ofstream{golden_path, std::ios::binary} << dump;
        } else {
            std::ifstream golden_file{golden_path, std::ios::binary};
            ASSERT_TRUE(golden_file) << "no golden " << golden_path;
            EXPECT_EQ(dump, std::string(std::istreambuf_iterator<char>{golden_file}, {}));
        }

        for (const Case& c : snippet.cases) {
            SCOPED_TRACE(c.text);
            // A new wave for each case keeps registers and memory of one from leaking into the
            // next, while the translated block is shared.
            Wave wave;
            for (const auto& [key, value] : c.in) {
                SetInput(wave, key, value);
            }
            IR::Test::Evaluator{wave}.Run(*f.block);
            for (const auto& [key, value] : c.out) {
                CheckOutput(wave, key, value);
            }
        }
    }
}

} // namespace snippet_test
} // namespace Shader::Gcn::Test
