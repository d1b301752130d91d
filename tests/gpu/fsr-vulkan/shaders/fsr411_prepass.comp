#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Synthetic "prepass": the colour at each output pixel's place in the render image, times the
// exposure it is given, into the reprojected image; restarts the pass counter of the scratch buffer.
// Its recurrent image is declared with the "_1" suffix that compilers add to repeated names.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform texture2D r_input_color;
layout(binding = 1) uniform texture2D r_depth;
layout(binding = 2) uniform texture2D r_velocity;
layout(binding = 3) uniform texture2D r_auto_exposure_texture;
layout(binding = 4, rgba16f) uniform image2D rw_reprojected_color;
layout(binding = 5) uniform sampler s_LinearClamp;
layout(binding = 6, rgba8) uniform image2D rw_recurrent_0_1;
layout(binding = 7) buffer Scratch { uint words[]; } ScratchBuffer;
layout(binding = 8) uniform Constants {
    vec2 inv_out;
    vec2 out_over_render;
    vec2 render_over_out;
    vec2 jitter;
    vec2 motion_scale;
    float out_w, out_h, out_w2, out_h2; // packed at offset 40
    vec2 pad;
    uvec2 out_size_u;
    uint reset;
    uint render_width;
    uint render_height;
    float pre_exposure;
    float previous_pre_exposure;
    uint sharpen;
    float sharpness;
    uint pad2;
} MLSR_Optimized_Constants;

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p == uvec2(0)) {
        ScratchBuffer.words[0] = 0;
    }
    if (any(greaterThanEqual(p, MLSR_Optimized_Constants.out_size_u))) {
        return;
    }
    vec2 uv = (vec2(p) + 0.5) * MLSR_Optimized_Constants.inv_out;
    vec4 c = texture(sampler2D(r_input_color, s_LinearClamp), uv);
    float e = texelFetch(r_auto_exposure_texture, ivec2(0), 0).r;
    float d = texelFetch(r_depth, ivec2(0), 0).r * 0.0 + texelFetch(r_velocity, ivec2(0), 0).r * 0.0;
    imageStore(rw_reprojected_color, ivec2(p), vec4(c.rgb * e + d, 1.0));
    imageStore(rw_recurrent_0_1, ivec2(p), vec4(0.0));
}
