#version 450
// Reconstruction at output size: the current frame's jittered samples near the output pixel, blended
// with the history reprojected by the dilated motion. The history is clipped to the current
// neighbourhood where a sample lies close to the pixel or at depth edges, dropped where the surface
// was hidden in the previous frame or left the screen, and weighs less under the reactive and
// transparency masks and where it was read between its texels.
#extension GL_GOOGLE_include_directive : require
#include "upscale_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

const float kMaxHistoryWeight = 16.0;
// The most history a sample read halfway between history texels may carry: every such read blurs
// the history a little, and a long history read that way every frame (a pan at a fractional speed)
// compounds the blur.
const float kMaxResampledWeight = 1.5;
// The clip is complete when the nearest sample's weight squared reaches this (a sample within about
// a quarter of an output pixel), and weaker the farther the nearest sample lies: the current frame
// cannot see a detail narrower than its samples' spacing that falls between them (a thin line), and
// a full clip to what it saw would erase that detail from the history every such frame.
const float kFullClipWeight = 0.8;
// Surfaces at view distances differing by more than this ratio are different surfaces.
const float kDepthEdgeRatio = 1.03;

// A cubic of the Mitchell-Netravali family (B = 0) sharper than Catmull-Rom (C = 0.5), so that
// repeated reads keep more of the detail between a half and a quarter of the output's frequency.
const float kCubicC = 1.0;
float Cubic(float x) {
    x = abs(x);
    if (x < 1.0) {
        return ((2.0 - kCubicC) * x - (3.0 - kCubicC)) * x * x + 1.0;
    }
    if (x < 2.0) {
        return ((-kCubicC * x + 5.0 * kCubicC) * x - 8.0 * kCubicC) * x + 4.0 * kCubicC;
    }
    return 0.0;
}

// The history at `uv` from its 4x4 texels, limited to the range of the four nearest (the cubic's
// negative lobes would otherwise ring at edges, and the ringing would grow frame after frame).
vec4 SampleHistory(vec2 uv) {
    const vec2 position = uv * vec2(pc.outputSize) - 0.5;
    const ivec2 base = ivec2(floor(position));
    const vec2 f = position - vec2(base);
    vec4 sum = vec4(0.0);
    float total = 0.0;
    vec4 lowest = vec4(1e30);
    vec4 highest = vec4(-1e30);
    for (int y = -1; y <= 2; ++y) {
        const float wy = Cubic(float(y) - f.y);
        for (int x = -1; x <= 2; ++x) {
            const float w = Cubic(float(x) - f.x) * wy;
            const ivec2 at = clamp(base + ivec2(x, y), ivec2(0), pc.outputSize - 1);
            const vec4 texel = imageLoad(uHistoryIn, at);
            sum += texel * w;
            total += w;
            if (x >= 0 && x <= 1 && y >= 0 && y <= 1) {
                lowest = min(lowest, texel);
                highest = max(highest, texel);
            }
        }
    }
    return clamp(sum / total, lowest, highest);
}

// How far from a texel centre the history at `uv` is read: 0 on a centre, 1 halfway between texels.
float ResampleDistance(vec2 uv) {
    const vec2 position = uv * vec2(pc.outputSize) - 0.5;
    const vec2 off = abs(position - round(position));
    return 2.0 * max(off.x, off.y);
}

// `color` moved towards the centre of the box from `lowest` to `highest` until it lies inside: it
// keeps its hue relative to the box's centre, where clamping each channel on its own would make
// one of another hue (a white line clamped to a box of orange and blue comes out pink).
vec3 ClipToBox(vec3 color, vec3 lowest, vec3 highest) {
    const vec3 centre = 0.5 * (lowest + highest);
    // A channel the box barely spans (two colours of one blue) would otherwise pull any colour
    // slightly off in it all the way to the centre.
    const vec3 half_size = 0.5 * (highest - lowest);
    const float largest_half = max(half_size.x, max(half_size.y, half_size.z));
    const vec3 extent = max(half_size, vec3(max(0.25 * largest_half, 1e-6)));
    const vec3 offset = color - centre;
    const vec3 ratio = abs(offset) / extent;
    const float largest = max(ratio.x, max(ratio.y, ratio.z));
    return largest > 1.0 ? centre + offset / largest : color;
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, pc.outputSize))) {
        return;
    }
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(pc.outputSize);
    const vec2 render_scale = vec2(pc.renderSize) / vec2(pc.outputSize);
    const vec2 position = uv * vec2(pc.renderSize);
    const ivec2 center = ivec2(floor(position + pc.jitter));
    const float exposure = Exposure();

    // Render pixel (i, j) shows the scene at (i + 0.5, j + 0.5) - jitter.
    vec3 smooth_sum = vec3(0.0);
    float smooth_total = 0.0;
    vec3 sharp_sum = vec3(0.0);
    float sharp_total = 0.0;
    float sharp_peak = 0.0;
    vec3 lowest = vec3(1e30);
    vec3 highest = vec3(-1e30);
    vec3 linear_lowest = vec3(1e30);
    vec3 linear_highest = vec3(-1e30);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 at = clamp(center + ivec2(x, y), ivec2(0), pc.renderSize - 1);
            const vec3 linear = ReadColor(at);
            const vec3 color = ToBlend(linear, exposure);
            const vec2 offset = vec2(center + ivec2(x, y)) + 0.5 - pc.jitter - position;
            const float smooth_weight = exp(-2.0 * dot(offset, offset));
            const vec2 output_offset = offset / render_scale;
            const float sharp_weight = exp(-2.0 * dot(output_offset, output_offset));
            smooth_sum += color * smooth_weight;
            smooth_total += smooth_weight;
            sharp_sum += color * sharp_weight;
            sharp_total += sharp_weight;
            sharp_peak = max(sharp_peak, sharp_weight);
            lowest = min(lowest, color);
            highest = max(highest, color);
            linear_lowest = min(linear_lowest, linear);
            linear_highest = max(linear_highest, linear);
        }
    }
    const vec3 current = sharp_total > 1e-6 ? sharp_sum / sharp_total : smooth_sum / smooth_total;
    const float current_weight = max(sharp_peak, 1e-3);

    const ivec2 render_pixel = clamp(ivec2(position), ivec2(0), pc.renderSize - 1);
    const vec2 motion = imageLoad(uDilatedMotion, render_pixel).xy;
    const vec2 previous_uv = uv + motion;
    float history_weight = 0.0;
    vec3 history = vec3(0.0);
    float strength = 1.0;
    if (HasFlag(kHistoryValid) && all(greaterThanEqual(previous_uv, vec2(0.0))) &&
        all(lessThanEqual(previous_uv, vec2(1.0)))) {
        // A closer surface that moved onto this one's previous position hid it then.
        const vec2 depths = imageLoad(uDilatedDepth, render_pixel).xy;
        const float nearest_distance = LinearDepth(depths.x);
        const ivec2 previous_pixel = clamp(ivec2(previous_uv * vec2(pc.renderSize)), ivec2(0), pc.renderSize - 1);
        const float previous_closeness = uintBitsToFloat(imageLoad(uPreviousDepth, previous_pixel).r);
        const float previous_depth = HasFlag(kDepthInverted) ? previous_closeness : 1.0 - previous_closeness;
        const bool disoccluded =
            previous_closeness > 0.0 && LinearDepth(previous_depth) < nearest_distance * 0.97;
        if (!disoccluded) {
            const vec4 stored = SampleHistory(previous_uv);
            history = ToBlend(max(stored.rgb, vec3(0.0)), exposure);
            // At a depth edge (this pixel on its near side, or taking the motion of a nearer
            // surface) the history may hold the other surface: clipped in full.
            const bool depth_edge = LinearDepth(depths.y) > nearest_distance * kDepthEdgeRatio;
            strength = depth_edge ? 1.0 : min(sharp_peak * sharp_peak / kFullClipWeight, 1.0);
            history = mix(history, ClipToBox(history, lowest, highest), strength);
            const float limit = mix(kMaxHistoryWeight, kMaxResampledWeight, ResampleDistance(previous_uv));
            history_weight = clamp(stored.a, 0.0, limit);
        }
    }
    if (HasFlag(kHasReactive)) {
        history_weight *= 1.0 - clamp(texelFetch(uReactive, render_pixel, 0).r, 0.0, 1.0);
    }
    if (HasFlag(kHasTransparency)) {
        history_weight *= 1.0 - 0.5 * clamp(texelFetch(uTransparency, render_pixel, 0).r, 0.0, 1.0);
    }
    const vec3 blended = (history * history_weight + current * current_weight) / (history_weight + current_weight);
    // Within the neighbourhood, widened to the history where the clip kept some of it.
    if (history_weight > 0.0 && strength < 1.0) {
        const vec3 kept = FromBlend(history, exposure);
        linear_lowest = min(linear_lowest, kept);
        linear_highest = max(linear_highest, kept);
    }
    const vec3 result = clamp(FromBlend(blended, exposure), linear_lowest, linear_highest);
    imageStore(uHistoryOut, pixel, vec4(result, min(history_weight + current_weight, kMaxHistoryWeight)));
    if (!HasFlag(kSharpen)) {
        imageStore(uOutput, pixel, vec4(result * pc.preExposure, 1.0));
    }
}
