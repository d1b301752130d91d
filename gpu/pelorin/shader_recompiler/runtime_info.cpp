#include "shader_recompiler/runtime_info.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/zero_bytes.h"

namespace Shader {

void RuntimeInfo::Initialize(HwStage hw, SwStage sw) {
    // Whole-byte clearing: the unions' unused tails and the padding take part in nothing, but
    // records are also hashed and stored as bytes by the pipeline cache.
    Common::ZeroBytes<sizeof(RuntimeInfo)>(this);
    hw_stage = hw;
    sw_stage = sw;
}

void RuntimeInfo::InitFromTessConstants(const TessellationDataConstantBuffer& constants) {
    switch (sw_stage) {
    case SwStage::TessellationControl:
        sw.tcs.hs_output_cp_stride = constants.hs_cp_stride;
        sw.tcs.ls_stride = constants.ls_stride;
        sw.tcs.hs_output_base = constants.hs_output_base;
        break;
    case SwStage::TessellationEval:
        sw.tes.hs_output_cp_stride = constants.hs_cp_stride;
        break;
    default:
        break;
    }
}

bool RuntimeInfo::HasSameSwInfo(const RuntimeInfo& other) const {
    if (sw_stage != other.sw_stage) {
        return false;
    }
    switch (sw_stage) {
    case SwStage::TessellationControl:
        return sw.tcs == other.sw.tcs;
    case SwStage::TessellationEval:
        return sw.tes == other.sw.tes;
    case SwStage::Vertex:
        return sw.vs == other.sw.vs;
    default:
        return true;
    }
}

u32 HwFragmentRuntimeInfo::FlagsWord() const {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const u8*>(this) + offsetof(HwFragmentRuntimeInfo, color_buffers) +
                           sizeof(color_buffers),
                sizeof(word));
    return word;
}

namespace {

/// A colour buffer's bits that are compared: the used bits of its first word and the swizzle.
constexpr u64 ColorBufferCompared = PsColorBuffer::UsedBits | (u64{0xFFFFFFFF} << 32);
static_assert(offsetof(PsColorBuffer, swizzle) == 4);

bool SameFragment(const HwFragmentRuntimeInfo& a, const HwFragmentRuntimeInfo& b) {
    // Every target folded into one test: the common outcome is equal, and a branch per target
    // costs more than the eight words.
    u64 differ = 0;
    for (u32 i = 0; i < HwFragmentRuntimeInfo::MaxColorBuffers; ++i) {
        differ |= std::bit_cast<u64>(a.color_buffers[i]) ^ std::bit_cast<u64>(b.color_buffers[i]);
    }
    if ((differ & ColorBufferCompared) != 0) {
        return false;
    }
    if (((a.en_flags ^ b.en_flags) & 0xFFFF) != 0 || ((a.addr_flags ^ b.addr_flags) & 0xFFFF) != 0) {
        return false;
    }
    if (a.num_inputs != b.num_inputs || ((a.FlagsWord() ^ b.FlagsWord()) & HwFragmentRuntimeInfo::UsedBits) != 0) {
        return false;
    }
    // num_inputs comes from a register and grows by one for clip-distance emulation: never
    // compare past the array.
    const u32 count = std::min(a.num_inputs, HwFragmentRuntimeInfo::MaxInputs);
    for (u32 i = 0; i < count; ++i) {
        if (((a.inputs[i].Raw() ^ b.inputs[i].Raw()) & HwFragmentRuntimeInfo::PsInput::UsedBits) != 0) {
            return false;
        }
    }
    return true;
}

bool SameVertex(const HwVertexRuntimeInfo& a, const HwVertexRuntimeInfo& b) {
    return a.num_outputs == b.num_outputs && a.num_exports == b.num_exports && a.outputs == b.outputs &&
           a.emulate_depth_negative_one_to_one == b.emulate_depth_negative_one_to_one &&
           a.clip_disable == b.clip_disable && a.user_clip_plane_mask == b.user_clip_plane_mask &&
           a.motion_vectors == b.motion_vectors;
}

bool SameGeometry(const HwGeometryRuntimeInfo& a, const HwGeometryRuntimeInfo& b) {
    // The copy shader is identified by its hash; its code span and the ring sizes do not change
    // the generated code.
    return a.num_outputs == b.num_outputs && a.outputs == b.outputs && a.num_invocations == b.num_invocations &&
           a.output_vertices == b.output_vertices && a.in_primitive == b.in_primitive &&
           a.out_primitive == b.out_primitive && a.vs_copy_hash == b.vs_copy_hash;
}

bool SameCompute(const HwComputeRuntimeInfo& a, const HwComputeRuntimeInfo& b) {
    // Workgroup memory is declared with shared_memory_size: a module built for a smaller size
    // must not serve a larger one.
    return a.shared_memory_size == b.shared_memory_size && a.workgroup_size == b.workgroup_size &&
           a.tgid_enable == b.tgid_enable;
}

} // namespace

bool RuntimeInfo::HasSameHwInfo(const RuntimeInfo& other) const {
    if (hw_stage != other.hw_stage) {
        return false;
    }
    switch (hw_stage) {
    case HwStage::Fragment:
        return SameFragment(hw.fs, other.hw.fs);
    case HwStage::Vertex:
        return SameVertex(hw.vs, other.hw.vs);
    case HwStage::Geometry:
        return SameGeometry(hw.gs, other.hw.gs);
    case HwStage::Export:
        return hw.es.vertex_data_size == other.hw.es.vertex_data_size;
    case HwStage::Local:
        return hw.ls.ls_stride == other.hw.ls.ls_stride;
    case HwStage::Compute:
        return SameCompute(hw.cs, other.hw.cs);
    case HwStage::Hull:
        return true;
    }
    return false;
}

} // namespace Shader
