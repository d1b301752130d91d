/*
 * Turns one permutation of a guest shader into a Vulkan shader module. Compile drives the path: it
 * copies the guest words, optionally dumps and scans them, translates the copy to IR, emits
 * SPIR-V, creates the module, then hashes the SPIR-V and hands it over for registration. Dumps and
 * modules take their names from the same GetShaderName, so a module name seen in a debugger leads
 * to its dump files. The scan and the dumps are diagnostics switched by settings read once per
 * process; neither changes the result.
 */
#include "video_core/renderer_vulkan/vk_shader_compiler.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/path_util.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/renderer_vulkan/vk_compile_counters.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

// A raw dword to look for and the text printed for it. Labels ending in "~" are the reciprocal one
// bit lower: 1/1920 rounds to 0x3A088889 but truncates to 0x3A088888, and a shader may hold
// either.
struct ResolutionConstant {
    u32 word;
    const char* label;
};

/// Words that give away a shader's dependence on the native resolution, scanned in this order.
constexpr std::array<ResolutionConstant, 12> KnownResolutionConstants{{
    {0x44F00000, "1920.0"},
    {0x44870000, "1080.0"},
    {0x44700000, "960.0"},
    {0x44070000, "540.0"},
    {0x3A088889, "1/1920"},
    {0x3A72B9D6, "1/1080"},
    {0x3A888889, "1/960"},
    {0x3AF2B9D6, "1/540"},
    {0x780, "1920"},
    {0x438, "1080"},
    {0x3A088888, "1/1920~"},
    {0x3A72B9D5, "1/1080~"},
}};

// Compares every dword without decoding instructions, so a match is a hint: an encoding that
// happens to equal 0x438 is reported as "1080" too. A constant that occurs twice is listed twice.
void ScanResolutionConstants(std::span<const u32> words, const Shader::Info& info) {
    static const bool enabled = std::getenv("KQ_TQ_RES_SCAN") != nullptr;
    if (!enabled) {
        return;
    }
    std::string found;
    for (const u32 word : words) {
        for (const ResolutionConstant& known : KnownResolutionConstants) {
            if (known.word == word) {
                found += ' ';
                found += known.label;
            }
        }
    }
    if (!found.empty()) {
        std::printf("Res scan: stage %d shader %016llx:%s\n", static_cast<int>(info.hw_stage),
                    static_cast<unsigned long long>(info.pgm_hash), found.c_str());
        std::fflush(stdout);
    }
}

/// The program's words, copied out of guest memory through the backing.
std::vector<u32> ReadProgram(std::span<const u32> code) {
    // The guest pointer serves only as an address here. Dump, scan and translation then all work
    // on this one copy, so they see the same words even if the guest rewrites its memory
    // meanwhile.
    std::vector<u32> words(code.size());
    const auto address = reinterpret_cast<VAddr>(code.data());
    ASSERT_MSG(AmdGpu::ReadGuest(address, words.data(), code.size_bytes()),
               "Shader program at {:#x} ({} dwords) is not readable", address, code.size());
    return words;
}

} // namespace

ShaderCompiler::ShaderCompiler(vk::Device device_) : device{device_} {}

ShaderCompiler::~ShaderCompiler() = default;

std::string ShaderCompiler::GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_idx) {
    // Tests presence, not value: index 0 still gives the suffix "_0". The width 18 counts the
    // "0x", leaving 16 digits.
    if (perm_idx) {
        return fmt::format("{}_{:#018x}_{}", Shader::HwStageShortName(stage), hash, *perm_idx);
    }
    return fmt::format("{}_{:#018x}", Shader::HwStageShortName(stage), hash);
}

ShaderCompiler::Compiled ShaderCompiler::Compile(const Shader::Profile& profile, Shader::Info& info,
                                                 Shader::RuntimeInfo& runtime_info, std::span<const u32> code,
                                                 u64 perm_idx, Shader::Backend::Bindings& binding) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", Shader::HwStageShortName(info.hw_stage), info.pgm_hash,
             perm_idx != 0 ? "(permutation)" : "");
    const std::vector<u32> words = ReadProgram(code);
    DumpShader(words, info.pgm_hash, info.hw_stage, perm_idx, "bin");
    // Started after the guest read and its dump, which are therefore not timed; it runs to the end
    // of the function, SPIR-V dump and module creation included.
    const CompileTimer timer;
    ScanResolutionConstants(words, info);
    const Shader::IR::Program program = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    std::vector<u32> spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
    DumpShader(spirv, info.pgm_hash, info.hw_stage, perm_idx, "spv");
    // The name is a view of a temporary string that dies with this statement, so an override of
    // CreateModule must copy it to keep it.
    const vk::ShaderModule module =
        CreateModule(spirv, std::string_view{GetShaderName(info.hw_stage, info.pgm_hash, perm_idx)});
    // Must precede the next line, which moves the words away.
    const u64 spirv_hash = SpirvHash(spirv);
    RegisterShaderBinary(std::move(spirv), info.pgm_hash, perm_idx);
    return {module, spirv_hash};
}

vk::ShaderModule ShaderCompiler::CreateModule(std::span<const u32> spirv, std::string_view name) {
    const vk::ShaderModule module = CompileSPV(spirv, device);
    SetObjectName(device, module, name);
    return module;
}

void ShaderCompiler::DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 perm_idx,
                                std::string_view extension) {
    static const bool enabled = EmulatorSettingsImpl::IsDumpShaders();
    if (!enabled) {
        return;
    }
    const std::filesystem::path folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    const std::string name = fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), extension);
    const int error = Common::FS::WriteFileNoFollow(folder, name, std::as_bytes(code));
    // A full disk or a bad folder only loses dumps: say so once and let the game go on.
    static std::atomic<bool> reported{false};
    // The exchange runs only on a failure and returns the old value, so of several threads failing
    // together exactly one logs.
    if (error != 0 && !reported.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "Shader dump {} not written: {}; later dump failures are not reported",
                  (folder / name).string(), std::strerror(error));
    }
}

} // namespace Vulkan
