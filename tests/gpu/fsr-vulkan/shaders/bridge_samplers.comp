#version 450
// Samples a 2x1 image with two mips through the bridge's two kinds of immutable sampler: between
// the texels, outside the image and at mip 1.
layout(local_size_x = 1) in;
layout(binding = 0) uniform texture2D r_input;
layout(binding = 1) uniform sampler s_PointClamp;
layout(binding = 2) uniform sampler s_LinearClamp;
layout(binding = 3) buffer Result { vec4 value[6]; } rw_result;
void main() {
    rw_result.value[0] = textureLod(sampler2D(r_input, s_PointClamp), vec2(0.4, 0.5), 0.0);
    rw_result.value[1] = textureLod(sampler2D(r_input, s_LinearClamp), vec2(0.4, 0.5), 0.0);
    rw_result.value[2] = textureLod(sampler2D(r_input, s_PointClamp), vec2(-0.25, 0.5), 0.0);
    rw_result.value[3] = textureLod(sampler2D(r_input, s_LinearClamp), vec2(1.3, 0.5), 0.0);
    rw_result.value[4] = textureLod(sampler2D(r_input, s_PointClamp), vec2(0.5, 0.5), 1.0);
    rw_result.value[5] = textureLod(sampler2D(r_input, s_LinearClamp), vec2(0.5, 0.5), 1.0);
}
