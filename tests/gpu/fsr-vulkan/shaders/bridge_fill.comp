#version 450
// Fills a storage image with a colour from a constant block.
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 0) uniform Constants { vec4 color; } cbFill;
layout(binding = 1, rgba8) uniform writeonly image2D rw_target;
void main() {
    imageStore(rw_target, ivec2(gl_GlobalInvocationID.xy), cbFill.color);
}
