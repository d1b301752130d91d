// Interface shared by the two window-scaling passes: 64 invocations cover a 16x16 tile, four
// pixels each; the push constants are the host's 80-byte constant block.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample; // x: square the result (the picture is stored with its square root)
} constants;

const float16_t kHalfMax = float16_t(65504.0);

// Lane a of the group to its place in an 8x8 block, in Z order, so that 2x2 quads stay together.
u16vec2 Remap8x8(uint16_t a) {
    return u16vec2((a & 1us) | ((a >> 1us) & 2us) | ((a >> 2us) & 4us),
                   ((a >> 1us) & 1us) | ((a >> 2us) & 2us) | ((a >> 3us) & 4us));
}

// Stores one filtered pixel: squared when asked, finite, alpha 1. Pixels of the last tiles that
// lie past the image are not written.
void StorePixel(ivec2 p, f16vec3 c) {
    if (any(greaterThanEqual(p, imageSize(OutputTexture)))) {
        return;
    }
    if (constants.Sample.x == 1u) {
        c = min(c * c, f16vec3(kHalfMax));
    }
    imageStore(OutputTexture, p, vec4(vec3(c), 1.0));
}

void FilterPixel(ivec2 p);

void main() {
    const ivec2 p = ivec2(Remap8x8(uint16_t(gl_LocalInvocationID.x))) + ivec2(gl_WorkGroupID.xy) * 16;
    FilterPixel(p);
    FilterPixel(p + ivec2(8, 0));
    FilterPixel(p + ivec2(8, 8));
    FilterPixel(p + ivec2(0, 8));
}
