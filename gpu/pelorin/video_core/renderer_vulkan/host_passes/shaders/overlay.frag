#version 450
// The overlay's colours are SDR (sRGB-encoded); on an HDR10 image they are converted the way the
// post pass converts an SDR picture: decoded, BT.709 to BT.2020, placed at paper white, PQ.

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform sampler2D tex;

layout(push_constant) uniform Transform {
    vec2 scale;
    vec2 offset;
    uint hdr10;
    float paper_white;
} pc;

float DecodeSrgb(float x) {
    return x < 0.04044994 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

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
    vec4 c = color * texture(tex, uv);
    if (pc.hdr10 != 0u) {
        const vec3 rgb = clamp(vec3(DecodeSrgb(c.r), DecodeSrgb(c.g), DecodeSrgb(c.b)), 0.0, 1.0);
        const vec3 bt2020 = vec3(dot(vec3(0.627402, 0.329292, 0.043306), rgb),
                                 dot(vec3(0.069095, 0.919544, 0.011360), rgb),
                                 dot(vec3(0.016394, 0.088028, 0.895578), rgb));
        const vec3 y = bt2020 * pc.paper_white / 10000.0;
        c.rgb = vec3(EncodePq(y.r), EncodePq(y.g), EncodePq(y.b));
    }
    out_color = c;
}
