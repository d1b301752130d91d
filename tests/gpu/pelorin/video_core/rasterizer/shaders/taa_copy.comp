#version 450
// One read and one write per pixel with TAA's colour binding and output: the memory traffic floor
// the TAA pass is compared with.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    imageStore(result_img, p, texelFetch(color_tex, p, 0));
}
