#version 450
// Fetches every texel of a 4x4 unsigned-integer view.
layout(local_size_x = 4, local_size_y = 4) in;
layout(set = 0, binding = 0) uniform usampler2D tex;
layout(set = 0, binding = 1, std430) buffer Out {
    uvec4 values[];
};
void main() {
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    values[texel.y * 4 + texel.x] = texelFetch(tex, texel, 0);
}
