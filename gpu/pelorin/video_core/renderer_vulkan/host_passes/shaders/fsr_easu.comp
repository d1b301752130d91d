#version 450
// Edge-adaptive upsampling. Each output pixel is a weighted sum of the 12 input texels nearest to
// its position (the 4x4 block without its corners). The kernel is a windowed, slightly negative-
// lobed radial filter that is squeezed across the local edge and stretched along it, so edges stay
// sharp without the staircase of a separable filter; the result is clamped to the range of the
// four nearest texels, so the negative lobes never ring. Directions are found in 32-bit floats on
// luma (large inputs would overflow a half's square); colours are summed in halves. Texels are
// fetched directly (clamped to the picture), so of the constants only the position mapping of
// Const0 is needed.
#extension GL_GOOGLE_include_directive : require
#include "fsr_common.glsl"

vec4 Const0() { return uintBitsToFloat(constants.Const0); }

const ivec2 kTaps[12] = ivec2[12](ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(0, 0), ivec2(1, 0), ivec2(2, 0),
                                  ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));
// Indices of the taps around each of the four nearest texels: centre, left, right, up, down.
const int kF = 3, kG = 4, kJ = 7, kK = 8;

float Luma(vec3 c) {
    return 0.25 * c.r + 0.5 * c.g + 0.25 * c.b;
}

// Windowed radial weight over squared distance d2 (zero from distance 2 on): 1 at the centre,
// a small negative lobe past distance 1.4.
float16_t Weight(float d2) {
    d2 = min(d2, 4.0);
    const float window = (1.0 - 0.25 * d2) * (1.0 - 0.25 * d2);
    return float16_t(window * (1.0 - 0.5 * d2));
}

void FilterPixel(ivec2 p) {
    const vec2 pp = vec2(p) * Const0().xy + Const0().zw; // input position, texel centres at integers
    const vec2 fp = floor(pp);
    const vec2 f = pp - fp;

    const ivec2 last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    const ivec2 base = ivec2(fp);
    vec3 c[12];
    float l[12];
    for (int i = 0; i < 12; ++i) {
        c[i] = texelFetch(sampler2D(InputTexture, InputSampler), clamp(base + kTaps[i], ivec2(0), last), 0).rgb;
        l[i] = Luma(c[i]);
    }

    // Luma gradient of each of the four nearest texels, blended bilinearly at the position.
    const vec2 gf = vec2(l[4] - l[2], l[7] - l[0]);
    const vec2 gg = vec2(l[5] - l[3], l[8] - l[1]);
    const vec2 gj = vec2(l[8] - l[6], l[10] - l[3]);
    const vec2 gk = vec2(l[9] - l[7], l[11] - l[4]);
    const vec2 grad = mix(mix(gf, gg, f.x), mix(gj, gk, f.x), f.y);
    // How much of the local contrast lies across one direction: 1 on a clean edge, 0 on flat or
    // noisy areas, whatever the brightness.
    const float lmin = min(min(l[kF], l[kG]), min(l[kJ], l[kK]));
    const float lmax = max(max(l[kF], l[kG]), max(l[kJ], l[kK]));
    const float contrast = lmax - lmin;
    const float glen = length(grad);
    vec2 dir = vec2(1.0, 0.0);
    float edge = 0.0;
    if (glen > 1e-6 * max(lmax, 1e-6) && contrast > 0.0) {
        dir = grad / glen;
        edge = clamp(glen / (2.0 * contrast), 0.0, 1.0);
    }
    // Across the edge the kernel keeps its width (narrowed a little on strong edges); along it,
    // it grows to twice its width.
    const float across = 1.0 + 0.5 * edge;
    const float along = 1.0 / (1.0 + edge);

    f16vec3 sum = f16vec3(0.0);
    float16_t wsum = float16_t(0.0);
    for (int i = 0; i < 12; ++i) {
        const vec2 o = fp + vec2(kTaps[i]) - pp;
        const float u = dot(o, dir) * across;
        const float v = dot(o, vec2(-dir.y, dir.x)) * along;
        const float16_t w = Weight(u * u + v * v);
        sum += f16vec3(c[i]) * w;
        wsum += w;
    }
    f16vec3 result = sum / wsum;
    const f16vec3 lo = f16vec3(min(min(c[kF], c[kG]), min(c[kJ], c[kK])));
    const f16vec3 hi = f16vec3(max(max(c[kF], c[kG]), max(c[kJ], c[kK])));
    StorePixel(p, clamp(result, lo, hi));
}
