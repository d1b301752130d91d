// A shader record, runtime facts and profile for one stage, and the closing of an emit context's
// module with an entry point and an empty main, as the module emission will do it.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../records/records_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {

using Words = std::vector<u32>;

/// A host that supports everything the back end can ask for.
inline Profile FullProfile() {
    Profile p{};
    // Filling with byte 1 makes each bool true, and a flag added later is on by default. Wider
    // integers become 0x01010101, so numeric fields that matter must get a real value below.
    std::memset(&p, 1, sizeof(p));
    p.max_viewport_width = p.max_viewport_height = 16384;
    p.max_shared_memory_size = 65536;
    // SPIR-V's own version word: major 1 in bits 16 to 23, minor 6 in bits 8 to 15.
    p.supported_spirv = 0x10600;
    p.subgroup_size = 64;
    p.sparse_page_shift = 16;
    // The fill has also switched on flags that stand for a host's quirks and workarounds. They are
    // cleared here one by one; a new flag of that kind has to join the list, or the tests will
    // take the workaround path.
    p.supports_amd_shader_explicit_vertex_parameter = false;
    p.has_broken_spirv_clamp = false;
    p.lower_left_origin_mode = false;
    p.needs_manual_interpolation = false;
    p.needs_integer_interpolation_fix = false;
    p.needs_lds_barriers = false;
    p.needs_buffer_offsets = false;
    p.needs_unorm_fixup = false;
    p.needs_clip_distance_emulation = false;
    return p;
}

// Holds together everything an EmitContext is built from. A test constructs it for a stage,
// adjusts the public members and adds resources, and then calls Emit, which reads their state at
// that moment.
struct StageFixture {
    StageFixture(HwStage hw, SwStage sw) : info{hw, sw, ShaderParams{user_data, code, 0xC0FFEE}} {
        runtime.Initialize(hw, sw);
        // A copy taken while user_data is still all zero. Later writes to user_data, such as those
        // of AttachFetch, do not show up in it.
        info.flattened_ud_buf.assign(user_data.begin(), user_data.end());
    }

    // Declared ahead of `info` because members are initialized in this order and the constructor
    // hands both arrays to `info`.
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info;
    RuntimeInfo runtime;
    Profile profile = FullProfile();
    Bindings bindings{};

    /// Builds the context, an empty main with the prologue steps, the entry point with the
    /// stage's modes, and the capability and float-control steps.
    Words Emit();
    /// The same, handing the context to `extra` before the module is closed.
    template <typename F>
    Words Emit(F&& extra);

    /// A vertex fetch subroutine at `code` whose descriptor table lies at `table`: their
    /// addresses in user-data pairs s[0:1] and s[2:3]. Both must be mapped guest memory.
    void AttachFetch(const void* code, const void* table) {
        // The parameter hides the member array of the same name, so the address stored is the
        // caller's subroutine. Each address is split with its low word first.
        const auto code_address = reinterpret_cast<VAddr>(code);
        const auto table_address = reinterpret_cast<VAddr>(table);
        user_data[0] = static_cast<u32>(code_address);
        user_data[1] = static_cast<u32>(code_address >> 32);
        user_data[2] = static_cast<u32>(table_address);
        user_data[3] = static_cast<u32>(table_address >> 32);
        info.has_fetch_shader = true;
        // Names the first register of the pair that holds the subroutine's address, and so must
        // match the user_data slots written above.
        info.fetch_shader_sgpr_base = 0;
    }

    void AddBuffer(BufferType type, IR::Type used, bool written, u32 mtype = 0, u32 num_records = 64) {
        AmdGpu::Buffer sharp{};
        // Spaces the addresses by 0x1000 so that no two descriptors are alike: the third buffer
        // gets 0x12000.
        sharp.base_address = 0x10000 + info.buffers.size() * 0x1000;
        sharp.num_records = num_records;
        sharp.mtype = mtype;
        const auto dw = TestSupport::Dwords<AmdGpu::Buffer, 4>(sharp);
        BufferResource res{};
        // The descriptor's four dwords are stored in the resource as immediates, so it does not
        // depend on the contents of user_data.
        res.sharp_fetch = TestSupport::Immediates<AmdGpu::Buffer>({dw[0], dw[1], dw[2], dw[3]});
        res.used_types = used;
        res.buffer_type = type;
        res.is_written = written;
        info.buffers.Add(res);
    }

    void AddImage(AmdGpu::ImageType type, AmdGpu::DataFormat data, AmdGpu::NumberFormat num, bool is_array,
                  bool written, bool atomic = false, MipStorageFallbackMode fallback = MipStorageFallbackMode::None,
                  u32 base_level = 0, u32 last_level = 0) {
        AmdGpu::Image image{};
        image.base_address = 0x100;
        image.data_format = static_cast<u32>(data);
        image.num_format = static_cast<u32>(num);
        image.width = 63;
        image.height = 63;
        image.base_level = base_level;
        image.last_level = last_level;
        image.type = type;
        // Leaves is_depth at false and drops the index. A test that needs either calls
        // AddImageSharp with its own descriptor.
        AddImageSharp(image, is_array, written, atomic, fallback);
    }

    /// An image resource reading `image` as immediates; returns its index.
    u32 AddImageSharp(const AmdGpu::Image& image, bool is_array, bool written, bool atomic = false,
                      MipStorageFallbackMode fallback = MipStorageFallbackMode::None, bool is_depth = false) {
        const auto dw = TestSupport::Dwords<AmdGpu::Image, 8>(image);
        ImageResource res{};
        res.sharp_fetch =
            TestSupport::Immediates<AmdGpu::Image>({dw[0], dw[1], dw[2], dw[3], dw[4], dw[5], dw[6], dw[7]});
        res.is_array = is_array;
        res.is_written = written;
        res.is_atomic = atomic;
        res.is_depth = is_depth;
        res.mip_fallback_mode = fallback;
        return info.images.Add(res);
    }
};

// Ends a module in a fixed order: main with its prologue, then the entry point and its modes, then
// capabilities and float controls. The context must have no function open on entry, since this one
// opens main.
inline void CloseModule(EmitContext& ctx, StageFixture& s) {
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    // The prologue steps record instructions, so they have to stand between the label and the
    // return. Two of them depend on the stage or on the attributes loaded.
    if (ctx.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (s.info.loads.Get(IR::Attribute::WorkgroupIndex, 0)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
    ctx.OpReturn();
    ctx.OpFunctionEnd();

    // Switches on the software stage, because the execution model follows what the shader does,
    // while the check above asks which hardware stage runs it.
    switch (s.info.sw_stage) {
    case SwStage::Fragment:
        ctx.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", Sirit::Span<Id>(ctx.interfaces));
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        // Vulkan requires this mode when a shader writes the fragment depth. The variable is set
        // just when the context has defined that output, and the stencil reference below works the
        // same way.
        if (ctx.frag_depth) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        if (ctx.stencil_ref) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::StencilRefReplacingEXT);
        }
        break;
    case SwStage::Vertex:
        ctx.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", Sirit::Span<Id>(ctx.interfaces));
        break;
    case SwStage::TessellationControl:
        ctx.AddEntryPoint(spv::ExecutionModel::TessellationControl, main, "main", Sirit::Span<Id>(ctx.interfaces));
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, s.runtime.sw.tcs.NumOutputControlPoints());
        break;
    case SwStage::TessellationEval:
        ctx.AddEntryPoint(spv::ExecutionModel::TessellationEvaluation, main, "main",
                          Sirit::Span<Id>(ctx.interfaces));
        // Fixed choices that give a valid module; they are not taken from the runtime facts, so
        // tests should not read meaning into them.
        ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
        ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        ctx.AddExecutionMode(main, spv::ExecutionMode::VertexOrderCcw);
        break;
    case SwStage::Geometry: {
        ctx.AddEntryPoint(spv::ExecutionModel::Geometry, main, "main", Sirit::Span<Id>(ctx.interfaces));
        // Triangles is the start value and stays for any primitive type not listed. Strips share
        // the mode of lists, as a geometry shader receives single lines either way.
        spv::ExecutionMode input = spv::ExecutionMode::Triangles;
        switch (s.runtime.hw.gs.in_primitive) {
        case AmdGpu::PrimitiveType::PointList:
            input = spv::ExecutionMode::InputPoints;
            break;
        case AmdGpu::PrimitiveType::LineList:
        case AmdGpu::PrimitiveType::LineStrip:
            input = spv::ExecutionMode::InputLines;
            break;
        case AmdGpu::PrimitiveType::AdjLineList:
            input = spv::ExecutionMode::InputLinesAdjacency;
            break;
        case AmdGpu::PrimitiveType::AdjTriangleList:
            input = spv::ExecutionMode::InputTrianglesAdjacency;
            break;
        default:
            break;
        }
        ctx.AddExecutionMode(main, input);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputTriangleStrip);
        // Room for one triangle per invocation, whatever the runtime facts say; main is empty and
        // emits no vertices.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 3u);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, 1u);
        break;
    }
    // Takes compute and any stage without a case above.
    default:
        ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", Sirit::Span<Id>(ctx.interfaces));
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
        break;
    }
    // Follows the whole body, although capabilities come first in a SPIR-V module: Assemble puts
    // the sections in order. The float controls need `main` because their execution modes attach
    // to an entry point.
    SetupCapabilities(s.info, s.profile, s.runtime, ctx);
    SetupFloatControls(ctx, s.profile, s.runtime, main);
}

template <typename F>
Words StageFixture::Emit(F&& extra) {
    EmitContext ctx{profile, runtime, info, bindings};
    // Runs before main is opened, so `extra` can declare types, variables or whole functions, but
    // has to open and close a function of its own to record instructions. Interface variables it
    // adds are still picked up by the entry point.
    extra(ctx);
    CloseModule(ctx, *this);
    return ctx.Assemble();
}

inline Words StageFixture::Emit() {
    return Emit([](EmitContext&) {});
}

inline std::vector<spv::Capability> Capabilities(const Words& words) {
    std::vector<spv::Capability> out;
    // Reads the assembled words, not the context's state, so tests see what the module really
    // declares. The capability is the instruction's sole operand.
    for (const auto& inst : SiritTest::Find(words, spv::Op::OpCapability)) {
        out.push_back(static_cast<spv::Capability>(inst.operands[0]));
    }
    return out;
}

inline bool HasCapability(const Words& words, spv::Capability cap) {
    const auto caps = Capabilities(words);
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

/// A compute shader with shared memory of the given element types (1006 bytes).
inline StageFixture ComputeShared(IR::Type shared_types) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    // 1000 + 6 = 1006 bytes is divisible by 2 but not by 4, so an array of u32 cannot match the
    // size exactly. Tests may replace the size, as the device profile test does.
    s.runtime.hw.cs.shared_memory_size = 1000;
    s.info.shared_memory_scratch_size = 6;
    s.info.shared_types = shared_types;
    s.info.loads.Set(IR::Attribute::LocalInvocationIndex, 0);
    return s;
}

} // namespace Shader::Backend::SPIRV::Test
