#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Motion vectors in pixels from the game's velocity target: its xy scaled per axis.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D velocity_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;

layout(push_constant) uniform Params {
    vec2 size;
    vec2 scale;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    const vec2 velocity = texelFetch(velocity_tex, p, 0).xy;
    imageStore(motion_img, p, vec4(velocity * scale, 0.0, 0.0));
}
