#version 450
// Every binding class the bridge reflects, declared out of binding order.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 5) buffer Counters { uint value[]; } rw_counters;
layout(binding = 1) buffer ReadCounters { uint value[]; } r_counters;
layout(binding = 7) buffer Totals { uint value[]; } rwx_totals;
layout(binding = 6) uniform Constants { vec4 scale; } cbFSR;
layout(binding = 4, rgba8) uniform writeonly image2D rw_output;
layout(binding = 3) uniform texture2D r_input;
layout(binding = 2) uniform sampler s_LinearClamp;
layout(binding = 0) uniform sampler s_PointClamp;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec2 uv = (vec2(p) + 0.5) / 4.0;
    vec4 c = texture(sampler2D(r_input, s_LinearClamp), uv) + texture(sampler2D(r_input, s_PointClamp), uv);
    imageStore(rw_output, p, c * cbFSR.scale + vec4(float(r_counters.value[0] + rwx_totals.value[0])));
    rw_counters.value[p.x] = 1u;
}
