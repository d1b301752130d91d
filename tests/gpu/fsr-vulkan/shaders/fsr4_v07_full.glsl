// The binding contract of the v07 full passes (set 0): sampled images 0-20, storage images 21-33
// (32 is the storage buffer except in the sharpening pass), constants at 43 and 34, sampler 35.
layout(set = 0, binding = 35) uniform sampler linear_sampler;
layout(set = 0, binding = 43, std140) uniform Main {
    vec2 inv_output;
    vec2 output_over_render;
    vec2 render_over_output;
    vec2 jitter;
    vec2 motion_scale;
} main_cb;
