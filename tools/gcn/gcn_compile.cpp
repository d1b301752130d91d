// gcn_compile: compiles a GCN shader binary (little-endian code words) to a SPIR-V module as the
// runtime does: decoding, translation and the recompiler's passes (the IR checked after every
// step), the SPIR-V back end, then spirv-val. The module is written only when spirv-val accepts it.
//   gcn_compile FILE --stage vs|ps|cs [--regs KEY=VALUE[,KEY=VALUE...]] [--vertex-inputs khr|amd|none]
//               -o OUT.spv
// --regs gives the register fields the recompiler takes the stage's facts from (values decimal or
// 0x hexadecimal):
//   user_sgprs=N      user-data SGPRs loaded before the program starts (USER_SGPR)
//   vgprs=N           VGPRs the program allocates (default 255, the most the record holds)
//   vgpr_comp_cnt=N   vs: vertex input VGPRs after the vertex index (VGPR_COMP_CNT)
//   ps_input_addr=X   ps: the barycentric and position VGPRs laid out (SPI_PS_INPUT_ADDR)
//   ps_input_ena=X    ps: those the hardware fills (SPI_PS_INPUT_ENA; default: the layout's)
//   num_interp=N      ps: interpolated inputs, input i reading parameter i (NUM_INTERP)
//   flat=MASK         ps: the inputs that are flat-shaded (FLAT_SHADE of SPI_PS_INPUT_CNTL_i)
//   threads=X[xYxZ]   cs: the workgroup size (COMPUTE_NUM_THREAD_X/Y/Z; default 64)
//   tgid=xyz          cs: the workgroup id SGPRs (TGID_X/Y/Z_EN)
//   lds=BYTES         cs: workgroup memory (LDS_SIZE)
//   scratch_en=0|1    the program's scratch-enable bit (SCRATCH_EN)
// Colour targets are 32-bit float RGBA. The host has the features the recompiler can use;
// --vertex-inputs picks how it gives fragment programs per-vertex inputs: khr
// (VK_KHR_fragment_shader_barycentric, the default), amd (VK_AMD_shader_explicit_vertex_parameter)
// or none (as lavapipe).
// Exit status: 0 when written; 1 when the file cannot be read or written or spirv-val rejects the
// module (its messages on standard error); 2 for a usage error; 23 when the recompiler stops.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tool_common.h"
#include "video_core/amdgpu/types.h"

using namespace Shader;

namespace {

constexpr GcnTool::StageName Stages[] = {
    {"vs", HwStage::Vertex, SwStage::Vertex},
    {"ps", HwStage::Fragment, SwStage::Fragment},
    {"cs", HwStage::Compute, SwStage::Compute},
};

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s FILE --stage vs|ps|cs [--regs KEY=VALUE[,KEY=VALUE...]] [--vertex-inputs khr|amd|none]"
                 " -o OUT.spv\n"
                 "  KEY: user_sgprs vgprs vgpr_comp_cnt ps_input_addr ps_input_ena num_interp flat threads tgid lds"
                 " scratch_en\n",
                 self);
    return 2;
}

std::optional<u32> Number(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

/// Applies one KEY=VALUE of --regs; false for an unknown key, a bad value or a key of another stage.
bool ApplyRegister(RuntimeInfo& runtime, const std::string& key, const std::string& text) {
    const HwStage stage = runtime.hw_stage;
    if (key == "tgid" && stage == HwStage::Compute) {
        for (const char axis : text) {
            if (axis < 'x' || axis > 'z') {
                return false;
            }
            runtime.hw.cs.tgid_enable[axis - 'x'] = true;
        }
        return true;
    }
    if (key == "threads" && stage == HwStage::Compute) {
        std::array<u32, 3> size{1, 1, 1};
        std::istringstream parts{text};
        std::string part;
        for (u32 axis = 0; std::getline(parts, part, 'x'); ++axis) {
            const std::optional<u32> n = Number(part);
            if (axis >= 3 || !n || *n == 0 || *n > 1024) {
                return false;
            }
            size[axis] = *n;
        }
        runtime.hw.cs.workgroup_size = size;
        return true;
    }
    const std::optional<u32> value = Number(text);
    if (!value) {
        return false;
    }
    auto& fs = runtime.hw.fs;
    if (key == "user_sgprs" && *value <= 16) {
        runtime.props.num_user_data = *value;
    } else if (key == "vgprs" && *value <= 255) {
        runtime.props.num_allocated_vgprs = *value;
    } else if (key == "vgpr_comp_cnt" && stage == HwStage::Vertex && *value < 4) {
        runtime.props.num_input_vgprs = *value;
    } else if (key == "ps_input_addr" && stage == HwStage::Fragment) {
        fs.addr_flags = *value;
    } else if (key == "ps_input_ena" && stage == HwStage::Fragment) {
        fs.en_flags = *value;
    } else if (key == "num_interp" && stage == HwStage::Fragment && *value <= HwFragmentRuntimeInfo::MaxInputs) {
        fs.num_inputs = *value;
        for (u32 i = 0; i < *value; ++i) {
            fs.inputs[i].param_index = i;
        }
    } else if (key == "flat" && stage == HwStage::Fragment) {
        for (u32 i = 0; i < HwFragmentRuntimeInfo::MaxInputs; ++i) {
            fs.inputs[i].is_flat = (*value >> i) & 1;
        }
    } else if (key == "lds" && stage == HwStage::Compute && *value <= 65536) {
        runtime.hw.cs.shared_memory_size = *value;
    } else if (key == "scratch_en" && *value <= 1) {
        runtime.props.scratch_enable = *value;
    } else {
        return false;
    }
    return true;
}

/// A device with what the recompiler can use, its per-vertex fragment inputs as asked.
Profile HostProfile(const std::string& vertex_inputs) {
    Profile profile{};
    profile.supported_spirv = 0x00010500;
    profile.subgroup_size = 32;
    profile.max_viewport_width = profile.max_viewport_height = 16384;
    profile.max_shared_memory_size = 65536;
    profile.supports_workgroup_explicit_memory_layout = true;
    profile.support_int64 = true;
    profile.support_float64 = true;
    profile.supports_buffer_int64_atomics = true;
    profile.supports_shared_int64_atomics = true;
    profile.supports_fragment_shader_barycentric = vertex_inputs == "khr";
    profile.supports_amd_shader_explicit_vertex_parameter = vertex_inputs == "amd";
    return profile;
}

/// FNV-1a over the words: the program's name in messages.
u64 HashWords(const std::vector<u32>& words) {
    u64 hash = 0xCBF29CE484222325ull;
    for (const u32 word : words) {
        hash = (hash ^ word) * 0x100000001B3ull;
    }
    return hash;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage(argv[0]);
    }
    const char* input = argv[1];
    const GcnTool::StageName* stage = nullptr;
    std::string regs;
    std::string vertex_inputs = "khr";
    const char* output = nullptr;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return Usage(argv[0]);
        }
        const std::string option = argv[i];
        if (option == "--stage") {
            stage = GcnTool::FindStage(Stages, argv[i + 1]);
        } else if (option == "--regs") {
            regs = argv[i + 1];
        } else if (option == "--vertex-inputs") {
            vertex_inputs = argv[i + 1];
        } else if (option == "-o") {
            output = argv[i + 1];
        } else {
            return Usage(argv[0]);
        }
    }
    if (stage == nullptr || output == nullptr ||
        (vertex_inputs != "khr" && vertex_inputs != "amd" && vertex_inputs != "none")) {
        return Usage(argv[0]);
    }

    RuntimeInfo runtime;
    runtime.Initialize(stage->hw, stage->sw);
    runtime.props.num_allocated_vgprs = 255;
    if (stage->hw == HwStage::Compute) {
        runtime.hw.cs.workgroup_size = {64, 1, 1};
    }
    if (stage->hw == HwStage::Fragment) {
        runtime.hw.fs.num_samples = 1;
        for (PsColorBuffer& target : runtime.hw.fs.color_buffers) {
            target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
            target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
            target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
            target.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                                AmdGpu::CompSwizzle::Alpha}}};
        }
    }
    bool ena_given = false;
    std::istringstream fields{regs};
    for (std::string field; std::getline(fields, field, ',');) {
        const size_t eq = field.find('=');
        const std::string key = field.substr(0, eq);
        if (eq == std::string::npos || !ApplyRegister(runtime, key, field.substr(eq + 1))) {
            std::fprintf(stderr, "ERROR: --regs %s: not a register field of the %s stage\n", field.c_str(),
                         stage->name);
            return 2;
        }
        ena_given |= key == "ps_input_ena";
    }
    if (stage->hw == HwStage::Fragment && !ena_given) {
        runtime.hw.fs.en_flags = runtime.hw.fs.addr_flags;
    }

    const std::optional<std::vector<u32>> code = GcnTool::ReadWords(input);
    if (!code || code->empty()) {
        std::fprintf(stderr, "ERROR: cannot read code words from %s\n", input);
        return 1;
    }
    // Read once per process, so set before the driver first asks.
    setenv("KQ_SHADER_CHECKS", "1", 1);
    GcnTool::OfferFaults();
    const Profile profile = HostProfile(vertex_inputs);
    const std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    Info info{stage->hw, stage->sw, ShaderParams{user_data, *code, HashWords(*code)}};
    Pools pools;
    const IR::Program program = TranslateProgram(*code, pools, info, runtime, profile);
    info.RefreshFlatBuf();
    Backend::Bindings bindings{};
    const std::vector<u32> spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);

    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    tools.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t& position, const char* text) {
        std::fprintf(stderr, "spirv-val: word %zu: %s\n", position.index, text);
    });
    if (!tools.Validate(spirv)) {
        std::fprintf(stderr, "ERROR: spirv-val rejects the module of %s\n", input);
        return 1;
    }
    std::ofstream out{output, std::ios::binary};
    out.write(reinterpret_cast<const char*>(spirv.data()), static_cast<std::streamsize>(spirv.size() * 4));
    if (!out.flush()) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
