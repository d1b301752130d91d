#version 450
// Sharpening of the reconstructed image: the centre is pushed away from the mean of its four
// neighbours by the sharpness and kept within their range, so edges gain contrast without halos.
#extension GL_GOOGLE_include_directive : require
#include "upscale_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

vec3 Load(ivec2 pixel) {
    return imageLoad(uHistoryOut, clamp(pixel, ivec2(0), pc.outputSize - 1)).rgb;
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, pc.outputSize))) {
        return;
    }
    const vec3 c = Load(pixel);
    const vec3 n = Load(pixel + ivec2(0, -1));
    const vec3 s = Load(pixel + ivec2(0, 1));
    const vec3 w = Load(pixel + ivec2(-1, 0));
    const vec3 e = Load(pixel + ivec2(1, 0));
    const vec3 lowest = min(c, min(min(n, s), min(w, e)));
    const vec3 highest = max(c, max(max(n, s), max(w, e)));
    const vec3 sharpened = c + pc.sharpness * 2.0 * (c - 0.25 * (n + s + w + e));
    imageStore(uOutput, pixel, vec4(clamp(sharpened, lowest, highest) * pc.preExposure, 1.0));
}
