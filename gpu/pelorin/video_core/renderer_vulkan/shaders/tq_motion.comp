#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Torquen's motion vectors from the resolve's own data: each pixel's view position from the
// per-frame ray parameters and the camera's depth terms, carried into the previous frame by the
// previous-clip matrix of the object whose id the g-buffer's alpha holds. Also a copy of the depth
// as 1 - d. Buffers are read as words at the offsets where the guest data begins.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, std430) readonly buffer Frame {
    uint frame_data[];
};
layout(set = 0, binding = 1, std430) readonly buffer Camera {
    uint camera_data[];
};
layout(set = 0, binding = 2, std430) readonly buffer Objects {
    uint object_data[];
};
layout(set = 0, binding = 3) uniform texture2D gbuffer_tex;
layout(set = 0, binding = 4) uniform texture2D depth_tex;
layout(set = 0, binding = 5, rg16f) uniform writeonly image2D motion_img;
layout(set = 0, binding = 6, r32f) uniform writeonly image2D depth_copy_img;

layout(push_constant) uniform Params {
    vec2 size;
    vec2 jitter;
    uvec4 offsets;
};

float F(uint i) {
    return uintBitsToFloat(frame_data[offsets.x + i]);
}

float C(uint i) {
    return uintBitsToFloat(camera_data[offsets.y + i]);
}

vec4 ObjectColumn(uint at) {
    return uintBitsToFloat(uvec4(object_data[at], object_data[at + 1u], object_data[at + 2u], object_data[at + 3u]));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(vec2(p), size))) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) / size - jitter / size;
    const float d = texelFetch(depth_tex, p, 0).r;
    imageStore(depth_copy_img, p, vec4(1.0 - d));

    const uint object = uint(texelFetch(gbuffer_tex, p, 0).a * 255.0 + 0.5) & 63u;
    const uint base = offsets.z + object * 48u;
    // The game sizes the object buffer: a pixel whose row lies outside it keeps zero motion.
    if (uint(object_data.length()) < base + 32u) {
        imageStore(motion_img, p, vec4(0.0));
        return;
    }

    const float ray_x = (F(76u) * uv.x + F(78u)) * F(94u) + F(92u);
    const float ray_y = (F(77u) * uv.y + F(79u)) * F(95u) + F(93u);
    const float z = 1.0 / -(C(118u) * d + C(119u));
    const vec2 view = vec2(z * ray_x, z * ray_y);

    const vec4 cx = ObjectColumn(base + 16u);
    const vec4 cy = ObjectColumn(base + 20u);
    const vec4 cz = ObjectColumn(base + 24u);
    const vec4 cw = ObjectColumn(base + 28u);
    const vec4 prev_clip = view.x * cx + view.y * cy - z * cz + cw;
    const vec2 prev_uv = vec2(C(100u), C(101u)) * prev_clip.xy / prev_clip.w + vec2(C(102u), C(103u));
    imageStore(motion_img, p, vec4((prev_uv - uv) * size, 0.0, 0.0));
}
