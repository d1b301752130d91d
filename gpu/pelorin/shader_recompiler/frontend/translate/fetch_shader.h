// The vertex attributes a guest fetch subroutine loads, as the translator, the pipeline key and
// the vertex-input declarations use them.
#pragma once

#include <boost/container/small_vector.hpp>

#include "common/types.h"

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

} // namespace Shader::Gcn
