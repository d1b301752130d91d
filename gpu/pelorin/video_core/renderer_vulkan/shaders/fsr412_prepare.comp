#version 450
// FSR 4.1.2's prepare pass: the frame's colour unchanged, and its depth (first channel) inverted
// unless the game's is already, into images of the formats AMD's library is given.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D color_in;
layout(binding = 1) uniform sampler2D depth_in;
layout(binding = 2, rgba16f) uniform writeonly image2D color_out;
layout(binding = 3, r32f) uniform writeonly image2D depth_out;
layout(push_constant) uniform Params {
    uvec2 size;
    uint reverse_depth;
} params;

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= params.size.x || p.y >= params.size.y) {
        return;
    }
    imageStore(color_out, ivec2(p), texelFetch(color_in, ivec2(p), 0));
    float d = texelFetch(depth_in, ivec2(p), 0).r;
    if (params.reverse_depth != 0) {
        d = 1.0 - d;
    }
    imageStore(depth_out, ivec2(p), vec4(d));
}
