#version 450
// Test helper for multisampled images, one invocation per pixel. READ: every sample of a sampled
// image into a buffer (four floats per sample, pixel after pixel). WRITE: fills a storage image
// with sample s of pixel (x, y) = (x, y, s, 1 + s).
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;
layout(constant_id = 0) const int SAMPLES = 4;

#ifdef READ
layout(set = 0, binding = 0) uniform texture2DMS image;
layout(set = 0, binding = 1, std430) buffer Out {
    vec4 samples[];
};
#else
layout(set = 0, binding = 0, rgba32f) uniform writeonly image2DMS image;
#endif

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
#ifdef READ
    const ivec2 size = textureSize(image);
    if (any(greaterThanEqual(pixel, size))) {
        return;
    }
    for (int s = 0; s < SAMPLES; ++s) {
        samples[(pixel.y * size.x + pixel.x) * SAMPLES + s] = texelFetch(image, pixel, s);
    }
#else
    const ivec2 size = imageSize(image);
    if (any(greaterThanEqual(pixel, size))) {
        return;
    }
    for (int s = 0; s < SAMPLES; ++s) {
        imageStore(image, pixel, s, vec4(pixel, s, 1 + s));
    }
#endif
}
