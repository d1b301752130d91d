#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The camera motion painted over the display image, in place: a tint by motion, the raw or linear
// depth, the previous frame reprojected into this one, or the reprojection error. Each call keeps
// the picture it found for the next call's reprojection.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform image2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode; // 0 tint, 1 raw depth, 2 linear depth, 3 reprojected picture, 4 reprojection error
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
    const float z = sky ? 1.0 : proj.w / min(d - proj.z, -1e-8);
    const vec4 v = vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, sky ? 0.0 : 1.0);
    const vec3 p = vec3(dot(reproject[0], v), dot(reproject[1], v), dot(reproject[2], v));
    const vec2 prev_ndc = vec2(p.x * prev_proj.x, p.y * prev_proj.y) / max(p.z, 0.0001);
    const vec2 prev_uv = vec2(0.5 + 0.5 * prev_ndc.x, 0.5 - 0.5 * prev_ndc.y);
    const vec2 motion = (prev_uv - scene_uv) * size;

    const int width = int(size.x);
    const vec4 current = imageLoad(color_img, pixel);
    next_frame[pixel.y * width + pixel.x] = packUnorm4x8(current);

    if (mode == 3u || mode == 4u) {
        const ivec2 q = ivec2(floor(vec2(pixel) + 0.5 + motion + previous_jitter - jitter));
        vec4 previous = vec4(0.0, 0.0, 0.0, 1.0);
        if (q.x >= 0 && q.x < width && q.y >= 0 && q.y < int(size.y)) {
            previous = unpackUnorm4x8(prev_frame[q.y * width + q.x]);
        }
        const vec3 rgb = mode == 3u ? previous.rgb : 4.0 * abs(previous.rgb - current.rgb);
        imageStore(color_img, pixel, vec4(rgb, current.a));
        return;
    }
    if (mode == 1u || mode == 2u) {
        const float value = mode == 1u ? d : z / 50.0;
        imageStore(color_img, pixel, vec4(fract(4.0 * value), value, value < 0.0 ? 1.0 : 0.0, 1.0));
        return;
    }
    const vec3 tint = sky ? vec3(0.0, 0.0, 0.3) : vec3(0.5 + motion / 128.0, 0.5);
    imageStore(color_img, pixel, vec4(mix(current.rgb, tint, 0.75), current.a));
}
