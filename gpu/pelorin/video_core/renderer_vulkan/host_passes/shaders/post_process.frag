#version 450
// The picture in the output's encoding: sRGB for SDR, PQ with BT.2020 primaries for HDR10 from an
// SDR picture, or an HDR picture copied as it is. Alpha always passes.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform Settings {
    float gamma;
    uint hdr;        // 0 SDR, 1 copy an HDR picture, 2 SDR to HDR10
    uint srgb_input; // the picture is sRGB-encoded
    float paper_white;
} settings;

// IEC 61966-2-1 decoding; the threshold is 0.0031308 * 12.92 as a 32-bit float.
float DecodeSrgb(float x) {
    return x < 0.04044994 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

// sRGB encoding with the gamma adjustment (1.0: the standard exponent 1 / 2.4).
float EncodeSrgb(float x, float gamma) {
    return x < 0.0031308 ? x * 12.92 / gamma : pow(x, 1.0 / (3.4 - gamma)) * 1.055 - 0.055;
}

// SMPTE ST 2084 inverse EOTF of a luminance relative to 10000 cd/m2.
float EncodePq(float y) {
    const float m1 = 2610.0 / 16384.0;
    const float m2 = 2523.0 / 32.0;
    const float c1 = 3424.0 / 4096.0;
    const float c2 = 2413.0 / 128.0;
    const float c3 = 2392.0 / 128.0;
    const float p = pow(max(y, 0.0), m1);
    return pow((c1 + c2 * p) / (1.0 + c3 * p), m2);
}

void main() {
    vec4 c = texture(texSampler, uv);
    if (settings.hdr == 1u) {
        color = c;
        return;
    }
    if (settings.srgb_input != 0u) {
        c.rgb = vec3(DecodeSrgb(c.r), DecodeSrgb(c.g), DecodeSrgb(c.b));
    }
    if (settings.hdr == 2u) {
        const vec3 rgb = clamp(c.rgb, 0.0, 1.0);
        // ITU-R BT.2087: BT.709 primaries to BT.2020, row by row.
        const vec3 bt2020 = vec3(dot(vec3(0.627402, 0.329292, 0.043306), rgb),
                                 dot(vec3(0.069095, 0.919544, 0.011360), rgb),
                                 dot(vec3(0.016394, 0.088028, 0.895578), rgb));
        const vec3 y = bt2020 * settings.paper_white / 10000.0;
        color = vec4(EncodePq(y.r), EncodePq(y.g), EncodePq(y.b), c.a);
        return;
    }
    color = vec4(EncodeSrgb(c.r, settings.gamma), EncodeSrgb(c.g, settings.gamma), EncodeSrgb(c.b, settings.gamma),
                 c.a);
}
