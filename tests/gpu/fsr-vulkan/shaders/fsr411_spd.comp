#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Synthetic "spd" pass of the FSR 4.1.1 replay tests: writes a known exposure (0.5) and the mip
// count of its constants.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform texture2D r_input_color;
layout(binding = 1, r32f) uniform image2D rw_auto_exposure_texture;
layout(binding = 2, r32ui) uniform uimage2D rw_spd_global_atomic;
layout(binding = 3, r32f) uniform image2D rw_autoexp_mip_5;
layout(binding = 4) uniform SpdBlock {
    uint mips;
    uint workgroups;
    uvec2 pad;
    vec2 inv_size;
    float pre_exposure;
    uint pad2;
} AutoExposureSPDConstants;

void main() {
    if (gl_GlobalInvocationID.xy == uvec2(0)) {
        vec4 c = texelFetch(r_input_color, ivec2(0), 0);
        imageStore(rw_auto_exposure_texture, ivec2(0), vec4(0.5 + 0.0 * c.r));
        imageStore(rw_spd_global_atomic, ivec2(0), uvec4(AutoExposureSPDConstants.mips));
        imageStore(rw_autoexp_mip_5, ivec2(0), vec4(0.0));
    }
}
