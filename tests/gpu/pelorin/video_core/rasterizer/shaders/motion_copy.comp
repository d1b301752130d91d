#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The motion pass's bindings and push constants with only a copy of the depth into the motion
// image: the cost of the pass's memory traffic alone.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(set = 0, binding = 2) uniform texture2D object_tex;

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (float(pixel.x) >= size.x || float(pixel.y) >= size.y) {
        return;
    }
    const float d = texelFetch(depth_tex, pixel, 0).r;
    imageStore(motion_img, pixel, vec4(d, d, 0.0, 0.0));
}
