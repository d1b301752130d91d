#version 450
// Dilation at render size: each pixel takes the depth and motion of the nearest surface in its 3x3
// neighbourhood (so thin edges keep their motion) and notes the farthest depth there (a depth edge),
// and scatters its closeness to where it was in the previous frame, which reconstructs the previous
// frame's depth for disocclusion.
#extension GL_GOOGLE_include_directive : require
#include "upscale_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

vec2 MotionAt(ivec2 pixel) {
    vec2 motion;
    if (HasFlag(kDisplayResolutionMotion)) {
        const vec2 uv = (vec2(pixel) + 0.5) / vec2(pc.renderSize);
        const ivec2 at = clamp(ivec2(uv * vec2(pc.outputSize)), ivec2(0), pc.outputSize - 1);
        motion = texelFetch(uMotion, at, 0).xy;
    } else {
        motion = texelFetch(uMotion, pixel, 0).xy;
    }
    return motion * pc.motionScale + pc.jitterCancel;
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, pc.renderSize))) {
        return;
    }
    ivec2 nearest = pixel;
    float nearest_depth = texelFetch(uDepth, pixel, 0).r;
    float farthest_depth = nearest_depth;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 at = clamp(pixel + ivec2(x, y), ivec2(0), pc.renderSize - 1);
            const float depth = texelFetch(uDepth, at, 0).r;
            if (Closeness(depth) > Closeness(nearest_depth)) {
                nearest_depth = depth;
                nearest = at;
            }
            if (Closeness(depth) < Closeness(farthest_depth)) {
                farthest_depth = depth;
            }
        }
    }
    const vec2 motion = MotionAt(nearest);
    imageStore(uDilatedDepth, pixel, vec4(nearest_depth, farthest_depth, 0.0, 0.0));
    imageStore(uDilatedMotion, pixel, vec4(motion, 0.0, 0.0));

    // The bilinear footprint of this pixel's previous position.
    const vec2 previous = ((vec2(pixel) + 0.5) / vec2(pc.renderSize) + motion) * vec2(pc.renderSize) - 0.5;
    const ivec2 base = ivec2(floor(previous));
    const uint closeness = floatBitsToUint(clamp(Closeness(nearest_depth), 0.0, 1.0));
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 at = base + ivec2(x, y);
            if (all(greaterThanEqual(at, ivec2(0))) && all(lessThan(at, pc.renderSize))) {
                imageAtomicMax(uPreviousDepth, at, closeness);
            }
        }
    }
}
