#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Writes Torquen's reconstruction into the game's scene colour (any format the target has), opaque.
// Every component ends inside what the game's 11- and 10-bit float target holds: above 0 at most
// 65024, anything else (negative, not a number) 0. Mode 1 shows the motion vectors instead.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D upscaled;
layout(set = 0, binding = 1) uniform writeonly image2D scene_img;
layout(set = 0, binding = 2) uniform texture2D motion_tex;

layout(push_constant) uniform Params {
    uvec2 size;
    uint mode;
    uint unused;
};

float Representable(float value) {
    // Written as a comparison that fails for NaN.
    return value > 0.0 ? min(value, 65024.0) : 0.0;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(uvec2(p), size))) {
        return;
    }
    vec3 color = texelFetch(upscaled, p, 0).rgb;
    if (mode == 1u) {
        const vec2 m = texelFetch(motion_tex, p, 0).xy;
        color = vec3(0.5 + m.x / 32.0, 0.5 + m.y / 32.0, length(m) / 16.0) * 0.5;
    }
    color = vec3(Representable(color.r), Representable(color.g), Representable(color.b));
    imageStore(scene_img, p, vec4(color, 1.0));
}
