#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Synthetic automatic exposure: the colour's first texel into the exposure image.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D color;
layout(set = 0, binding = 21, r32ui) uniform uimage2D atomic_counter;
layout(set = 0, binding = 23, r32f) uniform writeonly image2D exposure;
layout(set = 0, binding = 43, std140) uniform Spd { uint mips; uint groups; } spd_cb;

void main() {
    if (gl_GlobalInvocationID.xy == uvec2(0)) {
        imageAtomicAdd(atomic_counter, ivec2(0), 1u);
        imageStore(exposure, ivec2(0), vec4(max(texelFetch(color, ivec2(0), 0).r, 1e-3) * float(spd_cb.mips > 0u)));
    }
}
