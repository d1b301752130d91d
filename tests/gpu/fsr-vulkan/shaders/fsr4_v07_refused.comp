#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Modules a v07 back end must refuse, one define each.
layout(local_size_x = 1) in;
#if defined(HIGH_BINDING)
layout(set = 0, binding = 36) uniform texture2D t;
#elif defined(SECOND_SET)
layout(set = 1, binding = 0) uniform texture2D t;
#elif defined(SAMPLED_AT_STORAGE)
layout(set = 0, binding = 21) uniform texture2D t;
#endif
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D o;

void main() {
    imageStore(o, ivec2(0), texelFetch(t, ivec2(0), 0));
}
