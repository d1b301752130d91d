#version 450
// dst[i] = src[i] * 3 + 1 for the first `count` words of two bound storage ranges.
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) readonly buffer Source { uint src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { uint dst[]; };
layout(push_constant) uniform Params { uint count; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < count) {
        dst[i] = src[i] * 3u + 1u;
    }
}
