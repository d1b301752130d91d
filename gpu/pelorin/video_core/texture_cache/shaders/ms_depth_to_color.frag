#version 450
// Sample 0 of a multisampled depth image into the red channel of a colour target.
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2DMS depth_ms;
layout(location = 0) out vec4 out_color;

void main() {
    const float depth = texelFetch(depth_ms, ivec2(gl_FragCoord.xy), 0).r;
    out_color = vec4(depth, 0.0, 0.0, 1.0);
}
