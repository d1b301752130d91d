#version 450
// Synthetic "rcas": the model output times the sharpening value v of its constants.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0, rgba16f) uniform readonly image2D r_rcas_input;
layout(binding = 1, rgba16f) uniform writeonly image2D rw_rcas_output;
layout(binding = 2) uniform Rcas { float v; uint v_half; uvec2 pad; float pre_exposure; } cbRCAS;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(r_rcas_input)))) {
        return;
    }
    vec4 c = imageLoad(r_rcas_input, p);
    imageStore(rw_rcas_output, p, vec4(c.rgb * cbRCAS.v, c.a));
}
