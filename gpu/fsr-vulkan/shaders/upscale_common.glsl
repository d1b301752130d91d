// Shared by the temporal upscaler's passes: the bindings of the one descriptor set and the push
// constants. Colours are divided by the pre-exposure everywhere inside; HDR colours are blended in
// a tonemapped domain so that a few very bright samples do not dominate.

layout(push_constant) uniform Constants {
    ivec2 renderSize;
    ivec2 outputSize;
    vec2 jitter;          // render pixels
    vec2 motionScale;     // motion vector units to UV units
    vec2 jitterCancel;    // UV units added to every motion vector
    float preExposure;
    float sharpness;
    float cameraNear;
    float cameraFar;
    uint flags;
} pc;

const uint kHdr = 1u;
const uint kDisplayResolutionMotion = 2u;
const uint kDepthInverted = 4u;
const uint kDepthInfinite = 8u;
const uint kAutoExposure = 16u;
const uint kHasExposure = 32u;
const uint kHasReactive = 64u;
const uint kHasTransparency = 128u;
const uint kHistoryValid = 256u;
const uint kSharpen = 512u;

layout(set = 0, binding = 0) uniform sampler2D uColor;
layout(set = 0, binding = 1) uniform sampler2D uDepth;
layout(set = 0, binding = 2) uniform sampler2D uMotion;
layout(set = 0, binding = 3) uniform sampler2D uExposure;
layout(set = 0, binding = 4) uniform sampler2D uReactive;
layout(set = 0, binding = 5) uniform sampler2D uTransparency;
layout(set = 0, binding = 6, rgba16f) uniform readonly image2D uHistoryIn;
layout(set = 0, binding = 7, rg32f) uniform image2D uDilatedDepth; // nearest, farthest depth in 3x3
layout(set = 0, binding = 8, rg32f) uniform image2D uDilatedMotion;
layout(set = 0, binding = 9, r32ui) uniform uimage2D uPreviousDepth;
layout(set = 0, binding = 10, rgba16f) uniform image2D uHistoryOut;
layout(set = 0, binding = 11) uniform writeonly image2D uOutput;
layout(set = 0, binding = 12, r32f) uniform image2D uAutoExposure;

bool HasFlag(uint flag) {
    return (pc.flags & flag) != 0u;
}

// 1 at the near plane, 0 at the far plane, whatever the depth convention.
float Closeness(float depth) {
    return HasFlag(kDepthInverted) ? depth : 1.0 - depth;
}

// Distance from the camera in view units.
float LinearDepth(float depth) {
    const float n = pc.cameraNear;
    const float f = pc.cameraFar;
    const float d = clamp(depth, 0.0, 1.0);
    if (HasFlag(kDepthInfinite)) {
        return HasFlag(kDepthInverted) ? n / max(d, 1e-7) : n / max(1.0 - d, 1e-7);
    }
    return HasFlag(kDepthInverted) ? n * f / (n + d * (f - n)) : n * f / max(f - d * (f - n), 1e-7);
}

vec3 ReadColor(ivec2 pixel) {
    return max(texelFetch(uColor, clamp(pixel, ivec2(0), pc.renderSize - 1), 0).rgb, vec3(0.0)) / pc.preExposure;
}

float Exposure() {
    if (HasFlag(kAutoExposure)) {
        return imageLoad(uAutoExposure, ivec2(0)).r;
    }
    if (HasFlag(kHasExposure)) {
        return max(texelFetch(uExposure, ivec2(0), 0).r, 1e-6);
    }
    return 1.0;
}

vec3 ToBlend(vec3 color, float exposure) {
    if (!HasFlag(kHdr)) {
        return color;
    }
    const vec3 exposed = color * exposure;
    return exposed / (1.0 + max(exposed.r, max(exposed.g, exposed.b)));
}

vec3 FromBlend(vec3 color, float exposure) {
    if (!HasFlag(kHdr)) {
        return color;
    }
    const float peak = min(max(color.r, max(color.g, color.b)), 0.999);
    return color / (1.0 - peak) / exposure;
}
