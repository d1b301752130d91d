#version 450
// A synthetic model pass: mixes its two inputs into both outputs, as the real passes touch only
// storage buffers 0 to 3. Outputs are indexed within their length, whatever the dispatch size.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Scratch { uint scratch_in[]; };
layout(set = 0, binding = 1) readonly buffer Initializer { uint weights[]; };
layout(set = 0, binding = 2) buffer Out0 { uint out0[]; };
layout(set = 0, binding = 3) buffer Out1 { uint out1[]; };

void main() {
    uint i = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u + gl_GlobalInvocationID.x;
    uint value = scratch_in[i % uint(scratch_in.length())] + weights[i % uint(weights.length())];
    out0[i % uint(out0.length())] = value;
    out1[(i + 1u) % uint(out1.length())] = value;
}
