#version 450
// Automatic exposure: the geometric mean of the frame's luminance over a sparse grid, one workgroup.
#extension GL_GOOGLE_include_directive : require
#include "upscale_common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

shared float sums[256];

void main() {
    const uint index = gl_LocalInvocationIndex;
    float sum = 0.0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const vec2 cell = (vec2(gl_LocalInvocationID.xy * 4u + uvec2(x, y)) + 0.5) / 64.0;
            const vec3 color = ReadColor(ivec2(cell * vec2(pc.renderSize)));
            sum += log2(max(dot(color, vec3(0.2126, 0.7152, 0.0722)), 1e-4));
        }
    }
    sums[index] = sum;
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
        if (index < stride) {
            sums[index] += sums[index + stride];
        }
        barrier();
    }
    if (index == 0u) {
        const float average = exp2(sums[0] / 4096.0);
        imageStore(uAutoExposure, ivec2(0), vec4(0.18 / max(average, 1e-4)));
    }
}
