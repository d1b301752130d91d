#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Synthetic sharpening: copies its input to the output (storage image at 32 in this pass).
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 18) uniform texture2D rcas_input;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D sharpened;
layout(set = 0, binding = 43, std140) uniform Sharpen { float scale; uint half_scale; } sharpen_cb;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(sharpened)))) {
        return;
    }
    vec4 c = texelFetch(rcas_input, p, 0);
    imageStore(sharpened, p, sharpen_cb.scale > 0.0 ? c : vec4(0.0));
}
