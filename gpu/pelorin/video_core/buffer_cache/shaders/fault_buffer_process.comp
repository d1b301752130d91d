#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// One invocation per word of the fault buffer: clears the word and appends the address of every
// page whose bit was set to the download area (count at u32 0, entries from u64 1 on).

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 14;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};

layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};

layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    if (id >= fault_buffer.length()) {
        return;
    }
    uint word = fault_buffer[id];
    fault_buffer[id] = 0u;
    while (word != 0u) {
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        const uint store_index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        download_buffer[store_index] = (uint64_t(id) * 32ul + uint64_t(bit)) << CACHING_PAGEBITS;
    }
}
