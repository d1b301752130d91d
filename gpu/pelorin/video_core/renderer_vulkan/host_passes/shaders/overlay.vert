#version 450
// Dear ImGui's vertices: positions in pixels mapped to clip space by a scale and an offset.

layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;

layout(push_constant) uniform Transform {
    vec2 scale;
    vec2 offset;
    uint hdr10; // read by the fragment stage
    float paper_white;
} pc;

layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 color;

void main() {
    uv = in_uv;
    color = in_color;
    gl_Position = vec4(in_pos * pc.scale + pc.offset, 0.0, 1.0);
}
