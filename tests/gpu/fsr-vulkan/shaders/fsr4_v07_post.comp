#version 450
// Synthetic post pass: a bilinear upscale of the colour into the output (or the sharpening input),
// the history and the recurrent image the next frame reads.
#extension GL_GOOGLE_include_directive : require
#include "fsr4_v07_full.glsl"
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 3) uniform texture2D color;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D history;
layout(set = 0, binding = 23, rgba16f) uniform writeonly image2D upscaled;
layout(set = 0, binding = 27, rgba8) uniform writeonly image2D recurrent;
layout(set = 0, binding = 32) buffer Scratch { uint scratch[]; };

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(round(1.0 / main_cb.inv_output));
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    vec2 uv = (vec2(p) + 0.5) * main_cb.inv_output;
    vec4 c = textureLod(sampler2D(color, linear_sampler), uv, 0.0);
    imageStore(upscaled, p, c);
    imageStore(history, p, c);
    imageStore(recurrent, p, vec4(scratch[0] == 0u ? 0.0 : 1.0));
}
