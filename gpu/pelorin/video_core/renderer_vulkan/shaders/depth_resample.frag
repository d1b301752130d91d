#version 450
// Depth of the destination pixel from the source texel under its centre.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

#include "scene_depth_common.glsl"

void main() {
    gl_FragDepth = texelFetch(src_depth, SourceCoord(), 0).r;
}
