#version 450
// Reads every texel of an image through a nearest-filtering sampler at the texel centre and
// writes it as packed RGBA8, row after row.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler nearest;
layout(set = 0, binding = 2, std430) buffer Out {
    uint texels[];
};

void main() {
    const ivec2 size = textureSize(sampler2D(image, nearest), 0);
    const int i = int(gl_GlobalInvocationID.x);
    if (i >= size.x * size.y) {
        return;
    }
    const vec2 uv = (vec2(i % size.x, i / size.x) + 0.5) / vec2(size);
    texels[i] = packUnorm4x8(textureLod(sampler2D(image, nearest), uv, 0.0));
}
