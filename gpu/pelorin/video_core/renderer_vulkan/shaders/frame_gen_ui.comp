#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The UI onto a generated frame: every pixel where the finished frame differs from the picture
// before the UI by more than 1.5/255 in some colour channel is the finished frame's, opaque.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba8) uniform image2D generated_img;
layout(set = 0, binding = 1) uniform texture2D color_tex;
layout(set = 0, binding = 2) uniform texture2D hudless_tex;

layout(push_constant) uniform Params {
    ivec2 size;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec3 c = texelFetch(color_tex, p, 0).rgb;
    const vec3 h = texelFetch(hudless_tex, p, 0).rgb;
    const vec3 d = abs(c - h);
    if (max(d.r, max(d.g, d.b)) > 1.5 / 255.0) {
        imageStore(generated_img, p, vec4(c, 1.0));
    }
}
