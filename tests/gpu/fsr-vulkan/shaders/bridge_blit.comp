#version 450
// Copies a sampled image into a storage image with red and blue swapped.
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 0) uniform texture2D r_source;
layout(binding = 1) uniform sampler s_PointClamp;
layout(binding = 2, rgba8) uniform writeonly image2D rw_target;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(rw_target, p, texelFetch(sampler2D(r_source, s_PointClamp), p, 0).bgra);
}
