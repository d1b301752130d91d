#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Per-pixel motion from the depth buffer and two cameras: where this pixel's surface was in the
// previous frame, in pixels. Where the object-motion image covers the visible surface with a
// previous position, its per-vertex motion wins.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(set = 0, binding = 2) uniform texture2D object_tex;

layout(push_constant) uniform Constants {
    vec4 reproject[3]; // this frame's view space to the previous frame's, 3x4 row by row
    vec4 proj;         // (P0, P1, A, B): ndc = P.xy * view.xy / z, depth = A + B / z
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode; // 1: the object-motion image is valid for this size
};

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (float(pixel.x) >= size.x || float(pixel.y) >= size.y) {
        return;
    }
    const float d = texelFetch(depth_tex, pixel, 0).r;
    const vec2 uv = (vec2(pixel) + 0.5) / size;
    const vec2 scene_uv = uv - jitter / size;
    const vec2 ndc = vec2(2.0 * scene_uv.x - 1.0, 1.0 - 2.0 * scene_uv.y);
    const bool sky = d >= 1.0;
    // Sky is a direction (w = 0): only the rotation moves it.
    const float z = sky ? 1.0 : proj.w / min(d - proj.z, -1e-8);
    const vec4 v = vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, sky ? 0.0 : 1.0);
    const vec3 p = vec3(dot(reproject[0], v), dot(reproject[1], v), dot(reproject[2], v));
    const vec2 prev_ndc = vec2(p.x * prev_proj.x, p.y * prev_proj.y) / max(p.z, 0.0001);
    const vec2 prev_uv = vec2(0.5 + 0.5 * prev_ndc.x, 0.5 - 0.5 * prev_ndc.y);
    vec2 motion = (prev_uv - scene_uv) * size;
    if (mode == 1u) {
        const vec4 o = texelFetch(object_tex, pixel, 0);
        const float threshold = max(2e-7, (proj.z - d) * 0.01);
        if (o.z > 0.99 && abs(o.w - d) < threshold && !any(isnan(o.xy)) && !any(isinf(o.xy))) {
            motion = o.xy;
        }
    }
    imageStore(motion_img, pixel, vec4(motion, 0.0, 0.0));
}
