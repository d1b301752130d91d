#version 450
// Native-resolution temporal anti-aliasing: the jittered current colour blended with history
// reprojected by the motion vectors, history texels taken only on the same surface (checked by the
// depth each history texel stores in alpha against the depth this pixel would have had in the
// previous frame), and clamped or clipped to the current neighbourhood.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Params {
    vec2 jitter;
    uint reset_history;
    uint pad; // bits 0-7: diagnostic mode; bits 8-12: variant bits
    vec4 proj;       // (P0, P1, A, B): depth = A + B / z
    vec4 prev_proj;
    vec4 previous_z; // this frame's view point (x, y, z, 1) to its previous view-space z
};

const uint kTonemappedBlend = 1u;
const uint kYCoCgClip = 2u;
const uint kVarianceBox = 4u;
const uint kGaussianCurrent = 8u;
const uint kNoNearerHistory = 16u;

float Luma(vec3 v) {
    return dot(v, vec3(0.2126, 0.7152, 0.0722));
}
vec3 Tonemap(vec3 v) {
    const vec3 c = max(v, vec3(0.0));
    return c / (1.0 + Luma(c));
}
vec3 Untonemap(vec3 v) {
    return v / max(1.0 - Luma(v), 0.0001);
}
vec3 ToYCoCg(vec3 v) {
    return vec3(dot(v, vec3(0.25, 0.5, 0.25)), dot(v, vec3(0.5, 0.0, -0.5)), dot(v, vec3(-0.25, 0.5, -0.25)));
}
vec3 FromYCoCg(vec3 v) {
    return vec3(v.x + v.y - v.z, v.x + v.z, v.x - v.y - v.z);
}
bool Finite(vec4 v) {
    return !any(isnan(v)) && !any(isinf(v));
}
vec3 Color(ivec2 t) {
    const vec4 v = texelFetch(color_tex, clamp(t, ivec2(0), textureSize(color_tex, 0) - 1), 0);
    return Finite(v) ? v.rgb : vec3(0.0);
}
float Depth(ivec2 t) {
    return texelFetch(depth_tex, clamp(t, ivec2(0), textureSize(depth_tex, 0) - 1), 0).r;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 s = imageSize(result_img);
    if (any(greaterThanEqual(p, s))) {
        return;
    }
    const uint diag = pad & 255u;
    const uint variant = pad >> 8;
    const vec2 current_pos = vec2(p) + jitter;
    const ivec2 center = clamp(ivec2(floor(current_pos + 0.5)), ivec2(0), s - 1);
    const ivec2 color_size = textureSize(color_tex, 0);

    // The 3x3 neighbourhood around the sample nearest to this pixel.
    vec3 rgb_min = vec3(3.4e38), rgb_max = vec3(-3.4e38);
    vec3 y_min = vec3(3.4e38), y_max = vec3(-3.4e38), y_sum = vec3(0.0), y_sq = vec3(0.0);
    vec3 filtered = vec3(0.0);
    float weight_sum = 0.0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 t = clamp(center + ivec2(dx, dy), ivec2(0), color_size - 1);
            const vec3 v = Color(t);
            rgb_min = min(rgb_min, v);
            rgb_max = max(rgb_max, v);
            const vec2 offset = vec2(t) - current_pos;
            const float w = exp(-2.29 * dot(offset, offset));
            const vec3 tv = Tonemap(v);
            filtered += tv * w;
            weight_sum += w;
            const vec3 y = ToYCoCg(tv);
            y_sum += y;
            y_sq += y * y;
            y_min = min(y_min, y);
            y_max = max(y_max, y);
        }
    }
    vec3 current;
    if ((variant & kGaussianCurrent) != 0u) {
        current = Untonemap(filtered / weight_sum);
    } else {
        const vec2 base = floor(current_pos);
        const vec2 f = current_pos - base;
        const ivec2 b = ivec2(base);
        current = mix(mix(Color(b), Color(b + ivec2(1, 0)), f.x), mix(Color(b + ivec2(0, 1)), Color(b + ivec2(1, 1)), f.x),
                      f.y);
    }
    rgb_min = min(rgb_min, current);
    rgb_max = max(rgb_max, current);
    const vec3 current_y = ToYCoCg(Tonemap(current));
    y_min = min(y_min, current_y);
    y_max = max(y_max, current_y);

    // The nearest depth of the neighbourhood, moved to this pixel's sample along the local slope.
    float depth = Depth(center);
    ivec2 source = clamp(center, ivec2(0), textureSize(depth_tex, 0) - 1);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 t = clamp(center + ivec2(dx, dy), ivec2(0), textureSize(depth_tex, 0) - 1);
            const float d = Depth(t);
            if (d < depth) {
                depth = d;
                source = t;
            }
        }
    }
    if (depth < 1.0) {
        const float limit = max(2e-7, 0.1 * abs(proj.z - depth));
        vec2 slope;
        for (int axis = 0; axis < 2; ++axis) {
            const ivec2 step = axis == 0 ? ivec2(1, 0) : ivec2(0, 1);
            const float left = depth - Depth(source - step);
            const float right = Depth(source + step) - depth;
            float g = abs(left) < abs(right) ? left : right;
            slope[axis] = abs(g) > limit ? 0.0 : g;
        }
        depth = clamp(depth + dot(current_pos - vec2(source), slope), 0.0, 0.99999988);
    }

    vec3 result = current;
    vec3 clipped = current;
    float history_weight = 0.0;
    vec4 diagnostic = vec4(current, 0.0);
    if (reset_history == 0u) {
        const vec2 motion = texelFetch(motion_tex, clamp(source, ivec2(0), textureSize(motion_tex, 0) - 1), 0).xy;
        const vec2 previous_pos = vec2(p) + motion;
        diagnostic = vec4(texelFetch(history_tex, clamp(p, ivec2(0), textureSize(history_tex, 0) - 1), 0).rgb,
                          length(previous_pos - vec2(p)));
        const bool finite = !any(isnan(motion)) && !any(isinf(motion));
        if (finite && all(greaterThanEqual(previous_pos, vec2(0.0))) && all(lessThanEqual(previous_pos, vec2(s - 1)))) {
            // Where this pixel's surface was in the previous frame's depth.
            float expected = 1.0;
            if (depth < 1.0) {
                const vec2 uv = (current_pos + 0.5 - jitter) / vec2(s);
                const vec2 n = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
                const float z = proj.w / min(depth - proj.z, -1e-8);
                const vec4 view = vec4(n.x * z / proj.x, n.y * z / proj.y, z, 1.0);
                const float z_prev = dot(previous_z, view);
                expected = z_prev <= 0.0 ? -1.0 : prev_proj.z + prev_proj.w / z_prev;
            }
            const float tolerance = max(2e-7, 0.02 * abs(prev_proj.z - expected));
            const bool small_motion = length(motion) < 1.0 && (variant & kNoNearerHistory) == 0u;
            const ivec2 history_size = textureSize(history_tex, 0);
            const vec2 base = floor(previous_pos);
            const vec2 f = previous_pos - base;
            vec3 history = vec3(0.0);
            float coverage = 0.0;
            for (int i = 0; i < 4; ++i) {
                const ivec2 o = ivec2(i & 1, i >> 1);
                const vec4 h = texelFetch(history_tex, clamp(ivec2(base) + o, ivec2(0), history_size - 1), 0);
                const float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
                if (!Finite(h)) {
                    continue;
                }
                bool same = depth >= 1.0 ? h.a >= 1.0 : (h.a < 1.0 && abs(h.a - expected) <= tolerance);
                if (!same && small_motion && h.a < expected && expected < 1.0) {
                    same = true;
                }
                if (same) {
                    history += h.rgb * w;
                    coverage += w;
                }
            }
            if (expected >= 0.0 && coverage > 0.01) {
                const vec3 sample_rgb = history / coverage;
                const float moving = clamp(length(motion) / 8.0, 0.0, 1.0);
                if ((variant & kYCoCgClip) != 0u) {
                    vec3 lo = y_min, hi = y_max;
                    if ((variant & kVarianceBox) != 0u) {
                        const vec3 mean = y_sum / 9.0;
                        const vec3 sigma = sqrt(max(y_sq / 9.0 - mean * mean, vec3(0.0)));
                        const float gamma = mix(1.25, 0.9, moving);
                        lo = max(lo, mean - gamma * sigma);
                        hi = min(hi, mean + gamma * sigma);
                    }
                    const vec3 c = 0.5 * (lo + hi);
                    const vec3 e = max(0.5 * (hi - lo), vec3(1e-5));
                    vec3 point = ToYCoCg(Tonemap(sample_rgb));
                    const vec3 d = point - c;
                    const vec3 r = abs(d / e);
                    const float m = max(r.x, max(r.y, r.z));
                    if (m > 1.0) {
                        point = c + d / m;
                    }
                    clipped = Untonemap(FromYCoCg(point));
                } else {
                    clipped = clamp(sample_rgb, rgb_min, rgb_max);
                }
                const float weight = mix(0.98, 0.85, moving) * coverage;
                history_weight = weight;
                if ((variant & kTonemappedBlend) != 0u) {
                    result = Untonemap(mix(Tonemap(current), Tonemap(clipped), weight));
                } else {
                    result = mix(current, clipped, weight);
                }
            }
        }
    }

    const vec3 shown = diag == 2u ? current : (diag == 3u ? clipped : result);
    imageStore(result_img, p, vec4(shown, diag != 0u ? history_weight : 1.0));
    imageStore(next_history, p, vec4(result, depth));
    if (diag != 0u) {
        imageStore(diagnostic_img, p, diag == 2u ? diagnostic : vec4(clipped, history_weight));
    }
}
