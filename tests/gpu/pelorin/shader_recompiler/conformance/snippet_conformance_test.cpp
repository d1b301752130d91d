// The translation snippets (translate/data/translate_snippets.txt) that work within one lane,
// wrapped by data/make_snippet_programs.py into programs that load each case's registers from a
// buffer (LDS included) and store the results, recompiled and run on lavapipe: every case must end in the state
// the snippet generator computed from the instruction set's definitions. One workgroup of 64
// invocations per case.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"
#include "vulkan_runner.h"

namespace Shader::Conformance {
namespace snippet_conformance_test {

const std::string Root = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler";
constexpr u32 Lanes = 64;
constexpr u32 CaseBytes = 16384;
constexpr u32 M0Dword = 124;
constexpr u32 SccDword = 125;
constexpr u32 LdsByte = 8192;
constexpr u32 LdsSize = 8192;
constexpr u64 InAddress = 0x100000;
constexpr u64 OutAddress = 0x200000;

using State = std::vector<std::pair<std::string, std::vector<u32>>>;

struct Case {
    State in;
    State out;
};

State ParseState(const std::string& text) {
    State state;
    std::istringstream fields{text};
    for (std::string field; fields >> field;) {
        const size_t eq = field.find('=');
        std::vector<u32> values;
        std::istringstream items{field.substr(eq + 1)};
        for (std::string item; std::getline(items, item, ',');) {
            values.push_back(static_cast<u32>(std::stoull(item, nullptr, 16)));
        }
        state.emplace_back(field.substr(0, eq), std::move(values));
    }
    return state;
}

std::map<std::string, std::vector<Case>> SnippetCases() {
    std::map<std::string, std::vector<Case>> cases;
    std::ifstream file{Root + "/translate/data/translate_snippets.txt"};
    std::string name;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("snippet ", 0) == 0) {
            name = line.substr(8, line.find(' ', 8) - 8);
        } else if (line.rfind("case ", 0) == 0) {
            const size_t arrow = line.find(" -> ");
            cases[name].push_back({ParseState(line.substr(5, arrow - 5)),
                                   arrow == std::string::npos ? State{} : ParseState(line.substr(arrow + 4))});
        }
    }
    return cases;
}


/// The byte of register `key` (lane `lane` for a VGPR, dword `lane` from the address for LDS) in a
/// case's block.
u32 ByteOf(const std::string& key, u32 lane) {
    if (key.rfind("lds@", 0) == 0) {
        return LdsByte + static_cast<u32>(std::stoul(key.substr(4), nullptr, 16)) + 4 * lane;
    }
    if (key == "m0") {
        return M0Dword * 4;
    }
    if (key == "scc") {
        return SccDword * 4;
    }
    const u32 reg = static_cast<u32>(std::stoul(key.substr(1)));
    return key[0] == 'v' ? 1024 + 256 * reg + 4 * lane : 4 * reg;
}

/// Values `key` takes: one per lane for a VGPR, the listed dwords for LDS, one otherwise.
u32 Count(const std::string& key, const std::vector<u32>& values) {
    return key[0] == 'v' ? Lanes : key[0] == 'l' ? static_cast<u32>(values.size()) : 1;
}

/// Snippets not run, with the reason: their device result differs from the instruction set's, or
/// they need a pass the driver does not run yet. They are reported as skipped, never passed.
const std::map<std::string, std::string> KnownDeviations{
    {"ds_add_u64", "the device's profile offers no 64-bit atomics on shared memory"},
    {"ds_cmpst_b64", "the device's profile offers no 64-bit atomics on shared memory"},
    {"ds_b16", "16-bit LDS accesses wait for the shared-memory typing passes"},
    {"ds_read2_b64", "64-bit LDS accesses wait for the shared-memory typing passes"},
    {"ds_write2_b64", "64-bit LDS accesses wait for the shared-memory typing passes"},
    {"s_ff1_i32_b64", "translated as a ballot bit search, which a host wave (an 8-lane subgroup) limits to the "
                      "mask's low 8 bits"},
    {"v_madmk_madak_f32", "v_madak_f32 is translated as a fused multiply-add, which lavapipe rounds twice"},
    {"v_fma_f32", "lavapipe rounds the fused multiply-add twice"},
};

bool IsNan(u32 bits) {
    return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
}

std::array<u32, 4> Vsharp(u64 address) {
    AmdGpu::Buffer v{};
    v.base_address = address;
    v.num_records = 0xFFFFFFFF;
    v.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    v.num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    std::array<u32, 4> dw;
    std::memcpy(dw.data(), &v, sizeof(dw));
    return dw;
}

TEST(SnippetConformance, LaneLocalSnippetsEndInTheirExpectedStateOnTheDevice) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    // Doubles run as doubles, as the renderer's profile of a device with them asks.
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(harness.Device().Physical(), &features);
    ASSERT_TRUE(features.shaderFloat64) << "the double-precision rows need a device with doubles";
    Profile profile = harness.DeviceProfile();
    profile.support_float64 = true;
    harness.SetProfile(profile);
    const auto cases = SnippetCases();
    const auto programs = ReadPrograms(Root + "/conformance/data/snippet_programs.txt");
    ASSERT_GT(programs.size(), 150u) << "the wrapped corpus";
    for (const auto& [name, code] : programs) {
        SCOPED_TRACE(name);
        if (KnownDeviations.contains(name)) {
            continue; // reported by the test below
        }
        const std::vector<Case>& snippet_cases = cases.at(name);
        const u32 count = static_cast<u32>(snippet_cases.size());
        ComputeJob job;
        job.name = name;
        job.program.code = code;
        job.program.num_allocated_vgprs = 16; // as the generator's register file
        job.groups = count;
        job.shared_memory_size = LdsSize;
        const auto in_vsharp = Vsharp(InAddress);
        const auto out_vsharp = Vsharp(OutAddress);
        for (u32 i = 0; i < 4; ++i) {
            job.program.user_data[i] = in_vsharp[i];
            job.program.user_data[4 + i] = out_vsharp[i];
        }
        GuestBuffer in{InAddress, std::vector<u8>(count * CaseBytes, 0)};
        for (u32 c = 0; c < count; ++c) {
            for (const auto& [key, values] : snippet_cases[c].in) {
                for (u32 lane = 0; lane < Count(key, values); ++lane) {
                    const u32 value = values.size() == 1 ? values[0] : values.at(lane);
                    std::memcpy(in.bytes.data() + c * CaseBytes + ByteOf(key, lane), &value, 4);
                }
            }
        }
        job.buffers.push_back(std::move(in));
        job.buffers.push_back({OutAddress, std::vector<u8>(count * CaseBytes, 0xEE)});
        if (const auto ran = harness.Run(job); !ran) {
            ADD_FAILURE() << ran.message();
            continue;
        }
        const std::vector<u8>& out = job.buffers[1].bytes;
        for (u32 c = 0; c < count; ++c) {
            for (const auto& [key, values] : snippet_cases[c].out) {
                for (u32 lane = 0; lane < Count(key, values); ++lane) {
                    u32 got = 0;
                    std::memcpy(&got, out.data() + c * CaseBytes + ByteOf(key, lane), 4);
                    u32 expected = values.size() == 1 ? values[0] : values.at(lane);
                    if (key == "scc") {
                        expected = expected != 0 ? 1 : 0;
                    }
                    // A NaN's sign and payload are the host's.
                    if (got != expected && !(IsNan(got) && IsNan(expected))) {
                        ADD_FAILURE() << "case " << c << " " << key << " lane " << lane << ": " << std::hex << got
                                      << ", expected " << expected;
                        break;
                    }
                }
            }
        }
    }
}

TEST(SnippetConformance, KnownDeviationsAreSkippedByName) {
    std::string list;
    for (const auto& [name, reason] : KnownDeviations) {
        list += "\n  " + name + ": " + reason;
    }
    GTEST_SKIP() << "not run on the device:" << list;
}

} // namespace snippet_conformance_test
} // namespace Shader::Conformance
