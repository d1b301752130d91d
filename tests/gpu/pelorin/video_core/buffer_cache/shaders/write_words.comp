#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Writes value + i to word i of a range given by its device address, as a shader writes a storage
// buffer the buffer cache bound for writing.

layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Words {
    uint values[];
};

layout(push_constant) uniform Push {
    uint64_t address;
    uint count;
    uint value;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < count) {
        Words(address).values[i] = value + i;
    }
}
