#version 450
// The test effects library's interpolation: the 50/50 blend of the previous and the current colour
// into the output; the current colour then becomes the previous one.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform texture2D r_current;
layout(binding = 1) uniform sampler s_PointClamp;
layout(binding = 2, rgba8) uniform image2D rw_previous;
layout(binding = 3, rgba8) uniform writeonly image2D rw_output;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(rw_previous);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    vec4 current = texelFetch(sampler2D(r_current, s_PointClamp), p, 0);
    vec4 previous = imageLoad(rw_previous, p);
    imageStore(rw_output, p, 0.5 * (previous + current));
    imageStore(rw_previous, p, current);
}
