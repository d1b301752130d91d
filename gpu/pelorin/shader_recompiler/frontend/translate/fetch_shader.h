// The vertex attributes a guest fetch subroutine loads, as the translator, the pipeline key and
// the vertex-input declarations use them.
#pragma once

#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Gcn {

struct VertexAttribute {
    enum InstanceIdType : u8 {
        None = 0,
        OverStepRate0 = 1,
        OverStepRate1 = 2,
        Plain = 3,
    };

    u8 dest_vgpr;
    u8 num_elements;
    /// 104: the descriptor lies in the user data itself.
    u8 sgpr_base;
    u8 dword_offset;
    /// The VGPR of the load's index: 0 per vertex, 1 to 3 per instance.
    u8 instance_data;
    u8 inst_offset;
    /// 0, or the typed load's data format that replaces the descriptor's.
    u8 data_format;
    u8 num_format;

    InstanceIdType GetStepRate() const { return static_cast<InstanceIdType>(instance_data); }

    /// The attribute's buffer descriptor, from the shader's user data (the calling thread's
    /// snapshot for `info`, else its own): four user-data dwords, or an entry of the table whose
    /// address the user data holds. All-zero for a table address of 0xFFFF or less, and for a
    /// descriptor that lies outside the user data or in unreadable guest memory (logged). Never
    /// faults. Any thread that may read `info`.
    AmdGpu::Buffer GetSharp(const Info& info) const;

    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 8);

struct FetchShaderData {
    u32 size = 0;
    boost::container::small_vector<VertexAttribute, 8> attributes;
    /// The user-data SGPR the subroutine adds to the vertex or instance index, -1 for none.
    s8 vertex_offset_sgpr = -1;
    s8 instance_offset_sgpr = -1;

    /// `size` is not compared.
    bool operator==(const FetchShaderData& other) const {
        return attributes == other.attributes && vertex_offset_sgpr == other.vertex_offset_sgpr &&
               instance_offset_sgpr == other.instance_offset_sgpr;
    }
};

/// The descriptor as `GetSharp` finds it; nullopt (logged, with the reason) where `GetSharp`
/// falls back to an all-zero descriptor for an unreadable one. A missing table is all-zero, not
/// nullopt.
std::optional<AmdGpu::Buffer> FindAttributeSharp(const Info& info, const VertexAttribute& attribute);

/// The longest fetch subroutine walked: 32 attributes with their descriptor loads and offset adds
/// fit many times over; a walk that reaches it has met no S_SETPC_B64.
inline constexpr u32 MaxFetchShaderSize = 4096;

/// The subroutine's guest address: the user-data SGPR pair at `sgpr_base`.
VAddr GetFetchShaderCode(const Info& info, u32 sgpr_base);

/// Fills `out` with the attributes the shader's fetch subroutine loads; false when it has none.
/// Code reads go through the guest-memory view and are bounded, so unmapped or endless code
/// stops with a message instead of faulting. Results are cached per thread and trusted only
/// while the code is byte-identical. The compiling thread only.
bool ParseFetchShader(const Info& info, FetchShaderData& out);

} // namespace Shader::Gcn
