#version 450
#extension GL_EXT_samplerless_texture_functions : require
// A pass declaring a name outside the replay's table: "_1" not at its end is kept.
layout(local_size_x = 64) in;
layout(binding = 0) buffer Scratch { uint words[]; } ScratchBuffer;
layout(binding = 1) uniform texture2D r_1_depth;

void main() {
    ScratchBuffer.words[2] = uint(texelFetch(r_1_depth, ivec2(0), 0).r);
}
