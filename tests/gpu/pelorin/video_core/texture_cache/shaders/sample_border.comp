#version 450
// Samples far outside the texture (the border) and at its centre.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 0, binding = 1, std430) buffer Out {
    vec4 values[];
};
void main() {
    values[0] = textureLod(tex, vec2(-2.0, -2.0), 0.0);
    values[1] = textureLod(tex, vec2(0.5, 0.5), 0.0);
}
