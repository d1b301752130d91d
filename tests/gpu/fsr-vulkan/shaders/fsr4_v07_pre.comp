#version 450
// Synthetic pre pass: the colour at the output's sample positions into the reprojected image, and a
// first word of the scratch buffer from the pre-pass weights.
#extension GL_GOOGLE_include_directive : require
#include "fsr4_v07_full.glsl"
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 3) uniform texture2D color;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D reprojected;
layout(set = 0, binding = 32) buffer Scratch { uint scratch[]; };
layout(set = 0, binding = 34, std140) uniform Weights { uvec4 words[64]; } pre_weights;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(reprojected)))) {
        return;
    }
    vec2 uv = (vec2(p) + 0.5) * main_cb.inv_output;
    imageStore(reprojected, p, textureLod(sampler2D(color, linear_sampler), uv, 0.0));
    if (p == ivec2(0)) {
        scratch[0] = pre_weights.words[0].x;
    }
}
