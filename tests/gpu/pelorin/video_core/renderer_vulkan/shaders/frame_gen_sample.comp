#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Reads texel (x, 0) of a sampled view into a buffer, one invocation per texel.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D source_tex;
layout(set = 0, binding = 1, std430) buffer Texels {
    vec4 texels[];
};

void main() {
    const uint x = gl_GlobalInvocationID.x;
    texels[x] = texelFetch(source_tex, ivec2(x, 0), 0);
}
