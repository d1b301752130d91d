// The recompiler's output, word for word: every GCN program the tests hold (the llvm-mc and
// llc-made corpora, the translation and conformance programs, the scene and dispatch programs)
// is translated and emitted with a fixed profile and runtime info, and the SPIR-V of each is
// compared by its hash with data/spirv_identity.txt. A change that alters any module's words,
// even one that still runs the same, fails here. After a deliberate output change, regenerate the
// file with tools/gcn/regen_spirv_identity.sh and review the diff.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kq_test_paths.h"
#include "gpu/shim/common/stop_capture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "gpu/pelorin/video_core/amdgpu/fake_guest_memory.h"
#include "shader_recompiler/recompiler.h"
#include "shim/core/signal_dispatch.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Identity {
namespace spirv_identity_test {

const std::string Root = KQ_SOURCE_DIR "/";
const std::string HashFile = Root + "tests/gpu/pelorin/shader_recompiler/passes/data/spirv_identity.txt";

/// The first word of the binary-info header that follows a program's code in guest memory.
constexpr u32 HeaderMarker = 0x5362724F;
constexpr u32 EndPgm = 0xBF810000;

struct Program {
    std::string name;
    std::string stage;
    std::vector<u32> code;
    /// A vertex program's fetch subroutine, whole (code and header), reached through s[0:1].
    std::vector<u32> fetch;
    u32 addr_flags = 0;
    u32 en_flags = 0;
    u32 num_user_data = ShaderParams::NumShaderUserData;
    u32 input_vgprs = 0;
    /// The workgroup id axes a compute program receives.
    std::string tgid = "x";
};

std::vector<u32> ParseWords(std::istream& in) {
    std::vector<u32> words;
    std::string word;
    while (in >> word) {
        words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
    }
    return words;
}

/// "NAME WORD..." a line; `stage_of` picks the stage from the name.
void ReadNamedLines(const std::string& path, const std::string& prefix, std::vector<Program>& out,
                    std::string (*stage_of)(const std::string&)) {
    std::ifstream file{Root + path};
    ASSERT_TRUE(file) << path;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream in{line};
        Program program;
        in >> program.name;
        program.stage = stage_of(program.name);
        program.code = ParseWords(in);
        program.name = prefix + program.name;
        out.push_back(std::move(program));
    }
}

std::string ComputeStage(const std::string&) {
    return "cs";
}

/// The stage programs are named by their hardware stage; "ds" is the domain (tessellation
/// evaluation) stage.
std::string StageFromPrefix(const std::string& name) {
    const std::string prefix = name.substr(0, 2);
    return prefix == "ds" ? "tes" : prefix;
}

/// translate_programs.txt: "NAME STAGE[,--option,VALUE...] WORD...".
void ReadTranslatePrograms(std::vector<Program>& out) {
    std::ifstream file{Root + "tests/gpu/pelorin/shader_recompiler/translate/data/translate_programs.txt"};
    ASSERT_TRUE(file);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream in{line};
        Program program;
        std::string options;
        in >> program.name >> options;
        program.name = "translate/" + program.name;
        std::vector<std::string> fields;
        std::istringstream split{options};
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        program.stage = fields.at(0);
        for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
            if (fields[i] == "--tgid") {
                program.tgid = fields[i + 1];
                continue;
            }
            const u32 value = static_cast<u32>(std::stoul(fields[i + 1], nullptr, 0));
            if (fields[i] == "--user-data") {
                program.num_user_data = value;
            } else if (fields[i] == "--input-vgprs") {
                program.input_vgprs = value;
            } else if (fields[i] == "--addr-flags") {
                program.addr_flags = value;
            } else if (fields[i] == "--en-flags") {
                program.en_flags = value;
            } else {
                ADD_FAILURE() << "unknown option " << fields[i] << " in " << line;
            }
        }
        program.code = ParseWords(in);
        out.push_back(std::move(program));
    }
}

/// Item files: a "KEYWORD NAME STAGE [key=value...]" line opens a program, "code WORD..." holds
/// its words.
void ReadItemFile(const std::string& path, const std::string& keyword, const std::string& prefix,
                  std::vector<Program>& out) {
    std::ifstream file{Root + path};
    ASSERT_TRUE(file) << path;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in{line};
        std::string first;
        in >> first;
        if (first == keyword) {
            Program program;
            in >> program.name >> program.stage;
            program.name = prefix + program.name;
            for (std::string option; in >> option;) {
                if (option.rfind("addr_flags=", 0) == 0) {
                    program.addr_flags = static_cast<u32>(std::stoul(option.substr(11), nullptr, 16));
                    program.en_flags = program.addr_flags;
                }
            }
            out.push_back(std::move(program));
        } else if (first == "code" && !out.empty()) {
            const std::vector<u32> words = ParseWords(in);
            out.back().code.insert(out.back().code.end(), words.begin(), words.end());
        }
    }
    // Snippets are single instructions: the driver needs a program's end.
    for (Program& program : out) {
        if (program.code.empty() || program.code.back() != EndPgm) {
            program.code.push_back(EndPgm);
        }
    }
}

/// Generated C headers: "static const u32 NAME[N] ... = { 0x..., ... };", each program's code
/// followed by its binary-info header, which is cut off.
void ReadHeader(const std::string& path, const std::string& prefix, std::vector<Program>& out,
                std::string (*stage_of)(const std::string&)) {
    std::ifstream file{Root + path};
    ASSERT_TRUE(file) << path;
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    static const std::regex array{R"(static const u32 (\w+)\[\d+\][^=]*=\s*\{([^}]*)\})"};
    static const std::regex hex{R"(0x[0-9a-fA-F]+)"};
    for (auto it = std::sregex_iterator{text.begin(), text.end(), array}; it != std::sregex_iterator{}; ++it) {
        Program program;
        const std::string name = (*it)[1];
        program.stage = stage_of(name);
        if (program.stage.empty()) {
            continue;
        }
        program.name = prefix + name;
        if (program.stage == "fs") {
            // As the scene sets them: one perspective-centre input.
            program.addr_flags = 2;
            program.en_flags = 2;
        }
        const std::string body = (*it)[2];
        for (auto w = std::sregex_iterator{body.begin(), body.end(), hex}; w != std::sregex_iterator{}; ++w) {
            const u32 word = static_cast<u32>(std::stoul(w->str(), nullptr, 16));
            if (word == HeaderMarker) {
                break;
            }
            program.code.push_back(word);
        }
        out.push_back(std::move(program));
    }
    // Every vertex program of a header calls the header's fetch subroutine, if it has one.
    for (auto it = std::sregex_iterator{text.begin(), text.end(), array}; it != std::sregex_iterator{}; ++it) {
        if (!stage_of((*it)[1]).empty()) {
            continue;
        }
        const std::string body = (*it)[2];
        std::vector<u32> fetch;
        for (auto w = std::sregex_iterator{body.begin(), body.end(), hex}; w != std::sregex_iterator{}; ++w) {
            fetch.push_back(static_cast<u32>(std::stoul(w->str(), nullptr, 16)));
        }
        for (Program& program : out) {
            if (program.name.rfind(prefix, 0) == 0 && program.stage == "vs") {
                program.fetch = fetch;
            }
        }
    }
}

/// The scene's fetch subroutine is reached only through its vertex programs.
std::string SceneStage(const std::string& name) {
    if (name.rfind("scene_vs", 0) == 0) {
        return "vs";
    }
    if (name.rfind("scene_ps", 0) == 0) {
        return "fs";
    }
    if (name.rfind("scene_cs", 0) == 0) {
        return "cs";
    }
    return "";
}

std::vector<Program> AllPrograms() {
    std::vector<Program> programs;
    const std::string recompiler = "tests/gpu/pelorin/shader_recompiler/";
    ReadNamedLines(recompiler + "frontend/data/cfg_programs.txt", "cfg/", programs, ComputeStage);
    ReadNamedLines(recompiler + "passes/data/driver_programs.txt", "driver/", programs, ComputeStage);
    for (const char* corpus : {"programs", "wave64_programs", "shared_memory_programs", "snippet_programs"}) {
        ReadNamedLines(recompiler + "conformance/data/" + corpus + ".txt", std::string{corpus} + "/", programs,
                       ComputeStage);
    }
    ReadNamedLines(recompiler + "conformance/data/stage_programs.txt", "stage_programs/", programs,
                   StageFromPrefix);
    ReadTranslatePrograms(programs);
    ReadItemFile(recompiler + "translate/data/translate_snippets.txt", "snippet", "snippet/", programs);
    ReadItemFile(recompiler + "translate/data/llc_programs.txt", "program", "llc/", programs);
    ReadHeader("tests/gpu/pelorin/video_core/rasterizer/llc_dispatch_programs.h", "llc_dispatch/", programs,
               ComputeStage);
    ReadHeader("tools/guest/scene_shaders.h", "scene/", programs, SceneStage);
    return programs;
}

/// The driver runs the resource-table walker on the (zero) user data, whose loads fault; the
/// walker's repair is offered each fault as the runtime would offer it.
void OfferFault(int, siginfo_t* info, void* context) {
    const Core::SignalDispatch* dispatch = Core::SignalDispatch::Peek();
    if (dispatch == nullptr || !dispatch->DispatchAccessViolation(context, info->si_addr)) {
        std::signal(SIGSEGV, SIG_DFL);
    }
}

/// Offers faults to the GPU library's handlers while it lives.
class FaultPath {
public:
    FaultPath() {
        struct sigaction action{};
        action.sa_sigaction = OfferFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous);
    }
    ~FaultPath() {
        sigaction(SIGSEGV, &previous, nullptr);
    }

private:
    struct sigaction previous{};
};

struct StageName {
    const char* name;
    HwStage hw;
    SwStage sw;
};

constexpr StageName Stages[] = {
    {"fs", HwStage::Fragment, SwStage::Fragment},       {"vs", HwStage::Vertex, SwStage::Vertex},
    {"es", HwStage::Export, SwStage::Vertex},           {"ls", HwStage::Local, SwStage::Vertex},
    {"hs", HwStage::Hull, SwStage::TessellationControl}, {"tes", HwStage::Vertex, SwStage::TessellationEval},
    {"gs", HwStage::Geometry, SwStage::Geometry},       {"cs", HwStage::Compute, SwStage::Compute},
};

RuntimeInfo MakeRuntime(const Program& program, const StageName& stage) {
    RuntimeInfo runtime{};
    runtime.Initialize(stage.hw, stage.sw);
    runtime.props.num_user_data = program.num_user_data;
    runtime.props.num_allocated_vgprs = 255;
    runtime.props.num_input_vgprs = program.input_vgprs;
    if (stage.hw == HwStage::Compute) {
        runtime.hw.cs.workgroup_size = {64, 1, 1};
        for (u32 axis = 0; axis < 3; ++axis) {
            runtime.hw.cs.tgid_enable[axis] = program.tgid.find("xyz"[axis]) != std::string::npos;
        }
        runtime.hw.cs.shared_memory_size = 65536;
    } else if (stage.hw == HwStage::Fragment) {
        runtime.hw.fs.addr_flags = program.addr_flags;
        runtime.hw.fs.en_flags = program.en_flags;
        runtime.hw.fs.num_samples = 1;
        PsColorBuffer& target = runtime.hw.fs.color_buffers[0];
        target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        target.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                            AmdGpu::CompSwizzle::Alpha}}};
    }
    return runtime;
}

/// FNV-1a over the module's bytes: stable across hosts and library versions.
u64 HashWords(const std::vector<u32>& words) {
    u64 hash = 0xCBF29CE484222325ull;
    for (const u32 word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash = (hash ^ ((word >> shift) & 0xFF)) * 0x100000001B3ull;
        }
    }
    return hash;
}

/// The module's hash and length, or what stopped it, as one line's value.
std::string Outcome(const Program& program) {
    const StageName* stage = nullptr;
    for (const StageName& s : Stages) {
        if (program.stage == s.name) {
            stage = &s;
        }
    }
    if (stage == nullptr) {
        return "unknown-stage";
    }
    RuntimeInfo runtime = MakeRuntime(program, *stage);
    Profile profile{};
    profile.supported_spirv = 0x00010500;
    profile.subgroup_size = 32;
    profile.max_shared_memory_size = 65536;
    profile.supports_workgroup_explicit_memory_layout = true;
    profile.support_int64 = true;
    profile.support_float64 = true;
    profile.supports_buffer_int64_atomics = true;
    profile.supports_shared_int64_atomics = true;
    profile.supports_fragment_shader_barycentric = true;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    // The fetch subroutine at its own address, as guest memory is mapped in-process.
    AmdGpu::TestSupport::FakeGuestMemory guest;
    const std::vector<u32> fetch = program.fetch;
    if (!fetch.empty()) {
        guest.Map(fetch.data(), fetch.size() * sizeof(u32));
        const auto address = reinterpret_cast<u64>(fetch.data());
        user_data[0] = static_cast<u32>(address);
        user_data[1] = static_cast<u32>(address >> 32);
    }
    Info info{stage->hw, stage->sw, ShaderParams{user_data, program.code, 0xC0DE0000u}};
    std::vector<u32> spirv;
    const Kq::Test::StopResult stop = Kq::Test::CaptureStop([&] {
        Pools pools;
        const IR::Program ir = TranslateProgram(program.code, pools, info, runtime, profile);
        info.RefreshFlatBuf();
        Backend::Bindings bindings{};
        spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, ir, bindings);
    });
    if (stop.stopped) {
        return "stopped";
    }
    return fmt::format("{:016x} {}{}", HashWords(spirv), spirv.size(), info.translation_failed ? " failed" : "");
}

TEST(SpirvIdentity, EveryTestProgramEmitsTheSameWords) {
    const std::vector<Program> programs = AllPrograms();
    ASSERT_GT(programs.size(), 300u) << "a corpus was not found";
    std::map<std::string, std::string> actual;
    const FaultPath fault_path;
    for (const Program& program : programs) {
        ASSERT_FALSE(program.code.empty()) << program.name;
        ASSERT_TRUE(actual.emplace(program.name, Outcome(program)).second) << "two programs named " << program.name;
    }

    if (std::getenv("KQ_REGENERATE_SPIRV_IDENTITY") != nullptr) {
        std::ofstream out{HashFile};
        out << "# Written by tools/gcn/regen_spirv_identity.sh: NAME FNV1A64-OF-SPIRV WORDS [failed] | stopped\n";
        for (const auto& [name, outcome] : actual) {
            out << name << ' ' << outcome << '\n';
        }
        GTEST_SKIP() << "regenerated " << HashFile;
    }

    std::ifstream file{HashFile};
    ASSERT_TRUE(file) << HashFile;
    std::map<std::string, std::string> expected;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto space = line.find(' ');
        expected.emplace(line.substr(0, space), line.substr(space + 1));
    }
    for (const auto& [name, outcome] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) {
            ADD_FAILURE() << name << " is no longer in the corpora";
        } else {
            EXPECT_EQ(it->second, outcome) << name;
        }
    }
    for (const auto& [name, outcome] : actual) {
        EXPECT_TRUE(expected.contains(name)) << name << " has no stored hash";
    }
}

} // namespace spirv_identity_test
} // namespace Shader::Identity
