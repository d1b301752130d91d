#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Frame generation's depth input: the scene depth copied into a 32-bit float image.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, r32f) uniform writeonly image2D depth_img;

layout(push_constant) uniform Params {
    vec2 size;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    imageStore(depth_img, p, vec4(texelFetch(depth_tex, p, 0).r, 0.0, 0.0, 0.0));
}
