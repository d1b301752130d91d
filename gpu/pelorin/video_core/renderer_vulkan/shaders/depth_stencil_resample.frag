#version 450
// Depth and stencil of the destination pixel from the source texel under its centre; stencil
// through the exported reference.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_ARB_shader_stencil_export : require
#extension GL_GOOGLE_include_directive : require

#include "scene_depth_common.glsl"

layout(set = 0, binding = 1) uniform utexture2D src_stencil;

void main() {
    const ivec2 coord = SourceCoord();
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
    gl_FragStencilRefARB = int(texelFetch(src_stencil, coord, 0).r);
}
