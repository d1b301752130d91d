#version 450
// Sample s of the depth target takes channel s of the colour texel under it: a colour image that
// holds a multisampled depth buffer one sample per channel. Four samples at most (the host checks).
#extension GL_EXT_samplerless_texture_functions : require

layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D color;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    gl_FragDepth = texelFetch(color, coord, 0)[min(gl_SampleID, 3)];
}
