#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Reads guest words the way shaders with direct memory access do: through the buffer cache's
// device-address page table (one entry per sparse block, 0 for a block without memory).

layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 8) readonly buffer PageTable {
    uint64_t entries[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Word {
    uint value;
};
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Results {
    uint values[];
};

layout(push_constant) uniform Push {
    uint64_t page_table;
    uint64_t guest;
    uint64_t results;
    uint block_shift;
    uint count;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    const uint64_t address = guest + uint64_t(i) * 4ul;
    const uint64_t entry = PageTable(page_table).entries[uint(address >> block_shift)];
    uint value = 0xDEADBEEFu;
    if (entry != 0ul) {
        value = Word(entry + (address & ((1ul << block_shift) - 1ul))).value;
    }
    Results(results).values[i] = value;
}
