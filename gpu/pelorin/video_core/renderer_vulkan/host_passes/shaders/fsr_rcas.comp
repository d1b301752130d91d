#version 450
// Contrast-adaptive sharpening at 1:1. Each pixel becomes (c + l * (n + s + e + w)) / (1 + 4l)
// with a negative lobe l chosen per pixel as strong as the cross of neighbours allows without
// pushing the result out of [0, 1] in any channel, limited to -3/16 and scaled by the sharpness
// (2^-attenuation, from the host). A flat area stays as it is.
#extension GL_GOOGLE_include_directive : require
#include "fsr_common.glsl"

const float kLobeLimit = -0.1875;

f16vec3 Texel(ivec2 p, ivec2 size) {
    return f16vec3(texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), size - 1), 0).rgb);
}

void FilterPixel(ivec2 p) {
    const ivec2 size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    const f16vec3 n = Texel(p + ivec2(0, -1), size);
    const f16vec3 w = Texel(p + ivec2(-1, 0), size);
    const f16vec3 c = Texel(p, size);
    const f16vec3 e = Texel(p + ivec2(1, 0), size);
    const f16vec3 s = Texel(p + ivec2(0, 1), size);
    const float sharpness = unpackHalf2x16(constants.Const0.y).x;

    // Limits in 32-bit floats: the ratios of large or tiny halves would overflow or divide by 0.
    const vec3 mn = vec3(min(min(n, s), min(w, e)));
    const vec3 mx = vec3(max(max(n, s), max(w, e)));
    // The darkest neighbour may not be pulled below 0, nor the brightest pushed above 1.
    const vec3 below = -mn / max(4.0 * mx, 1e-7);
    const vec3 above = (1.0 - mx) / min(4.0 * mn - 4.0, -1e-7);
    const vec3 limit = max(below, above);
    const float lobe = clamp(max(limit.r, max(limit.g, limit.b)), kLobeLimit, 0.0) * sharpness;

    // (c + l * (n + s + w + e)) / (1 + 4l), written as c plus scaled differences: the plain sum
    // of four large halves would overflow.
    const float16_t k = float16_t(lobe / (1.0 + 4.0 * lobe));
    const f16vec3 result = c + k * (n - c) + k * (s - c) + k * (w - c) + k * (e - c);
    StorePixel(p, clamp(result, f16vec3(0.0), f16vec3(kHalfMax)));
}
