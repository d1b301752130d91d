#version 450
// Synthetic "postpass": the reprojected colour into the model output; alpha is the count of model
// passes run this frame over 32 when the initializer holds its known pattern, else -1.
layout(local_size_x = 32, local_size_y = 32) in;
layout(binding = 0, rgba16f) uniform readonly image2D r_reprojected_color;
layout(binding = 1, rgba16f) uniform writeonly image2D rw_mlsr_output_color;
layout(binding = 2, rgba16f) uniform writeonly image2D rw_history_color;
layout(binding = 3) readonly buffer Scratch { uint words[]; } ScratchBuffer;
layout(binding = 4) readonly buffer Initializer { uint words[]; } InitializerBuffer;
layout(binding = 5) uniform Sizes { uvec4 size[17]; } CsTensorSizes;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    uvec2 size = CsTensorSizes.size[1].xy; // the output size rounded up to 8
    if (any(greaterThanEqual(gl_GlobalInvocationID.xy, size))) {
        return;
    }
    // Byte i of the initializer is (i * 5 + 1) mod 256.
    bool known = InitializerBuffer.words[0] == 0x100B0601u && InitializerBuffer.words[32767] == 0xFCF7F2EDu;
    vec4 c = imageLoad(r_reprojected_color, p);
    float a = known ? float(ScratchBuffer.words[0]) / 32.0 : -1.0;
    imageStore(rw_mlsr_output_color, p, vec4(c.rgb, a));
    imageStore(rw_history_color, p, vec4(c.rgb, a));
}
