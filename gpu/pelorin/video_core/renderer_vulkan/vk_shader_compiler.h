// The shader compiler: one permutation of a guest program, read from guest memory, translated by
// the recompiler and emitted as SPIR-V, becomes a named shader module; its SPIR-V words are queued
// for the disk cache and, with KQ_DUMP_SHADERS on, its words and SPIR-V are dumped.
//
// Threads: Compile belongs to one thread at a time (the GPU command thread): the recompiler's
// pools are reused by every compilation. GetShaderName and DumpShader are for any thread. Nothing
// is called back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class ShaderCompiler {
public:
    /// What one compilation made.
    struct Compiled {
        vk::ShaderModule module{};
        /// XXH3-64 of the SPIR-V words, for the permutation's metadata record.
        u64 spirv_hash = 0;
    };

    /// Creates modules on `device`; a null device is for a subclass that makes its own modules.
    explicit ShaderCompiler(vk::Device device);
    virtual ~ShaderCompiler();
    ShaderCompiler(const ShaderCompiler&) = delete;
    ShaderCompiler& operator=(const ShaderCompiler&) = delete;

    /// Translates and emits one permutation of the program at `code` (guest words, read through
    /// the backing: unreadable words stop the process) with `profile` into a module named after
    /// it: fills `info`, may amend `runtime_info`, advances `binding`. Adds its time and one count
    /// to the compile counters, also when an exception passes.
    Compiled Compile(const Shader::Profile& profile, Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                     std::span<const u32> code, u64 perm_idx, Shader::Backend::Bindings& binding);

    /// Where the modules live, for whoever destroys them; null when a subclass makes stand-ins.
    vk::Device Device() const {
        return device;
    }

    /// With KQ_DUMP_SHADERS on, writes `code` to "<shader dir>/dumps/<name>_<perm>.<extension>".
    /// Never stops the process: the first failure is reported, later ones are silent, and the
    /// game goes on. Symbolic links are never followed.
    static void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 perm_idx,
                           std::string_view extension);

    /// "vs_0x00000000000000ab_2", or "vs_0x00000000000000ab" without a permutation index.
    static std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_idx = std::nullopt);

protected:
    /// The module of `spirv`, named `name`: created on the device (a failure stops the process).
    virtual vk::ShaderModule CreateModule(std::span<const u32> spirv, std::string_view name);

private:
    vk::Device device;
    /// Reused by every compilation.
    Shader::Pools pools;
};

} // namespace Vulkan
