#version 450
// One stencil bit per draw: a pixel whose source stencil lacks `bit` writes nothing, the others
// keep their depth and let the pipeline's REPLACE set the bit. Bit 0 writes depth everywhere.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_demote_to_helper_invocation : require
#extension GL_GOOGLE_include_directive : require

#include "scene_depth_common.glsl"

layout(set = 0, binding = 1) uniform utexture2D src_stencil;
layout(push_constant) uniform StencilBit {
    uint bit;
} pc;

void main() {
    const ivec2 coord = SourceCoord();
    if (pc.bit != 0u && (texelFetch(src_stencil, coord, 0).r & pc.bit) == 0u) {
        demote;
    }
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
}
