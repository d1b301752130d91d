#version 450
// The benchmark's yardstick: a plain bilinear upscale of the colour to the output size.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uColor;
layout(set = 0, binding = 1) uniform writeonly image2D uOutput;

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(uOutput);
    if (any(greaterThanEqual(pixel, size))) {
        return;
    }
    imageStore(uOutput, pixel, textureLod(uColor, (vec2(pixel) + 0.5) / vec2(size), 0.0));
}
