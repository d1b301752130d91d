#version 450
// Synthetic model pass ("passN" and, with POST, "passN_post"): one invocation counts the pass in
// the scratch buffer; the sizes block and the initializer are read so that both stay bound.
layout(local_size_x = 64) in;
#ifdef POST
layout(binding = 0) buffer Scratch { uint words[]; } ScratchBuffer_1;
#define SCRATCH ScratchBuffer_1
#else
layout(binding = 0) buffer Scratch { uint words[]; } ScratchBuffer;
#define SCRATCH ScratchBuffer
#endif
layout(binding = 1) readonly buffer Initializer { uint words[]; } InitializerBuffer;
layout(binding = 2) uniform Sizes { uvec4 size[17]; } CsTensorSizes;

void main() {
    if (gl_GlobalInvocationID.x == 0 && gl_GlobalInvocationID.y == 0) {
        atomicAdd(SCRATCH.words[0], 1u);
        SCRATCH.words[1] = InitializerBuffer.words[0] ^ CsTensorSizes.size[0].x;
    }
}
