#version 450
// Copies words of the 80-byte push block into the bound storage buffer.
layout(local_size_x = 1) in;
layout(push_constant) uniform PushData {
    float xoffset;
    float yoffset;
    float xscale;
    float yscale;
    uvec4 buf_offsets[3];
    uint buf_offsets_tail[2];
    uint motion_param;
    uint scene_size;
} pd;
layout(std430, set = 0, binding = 0) writeonly buffer Out { uint words[4]; } out_buf;

void main() {
    out_buf.words[0] = pd.motion_param;
    out_buf.words[1] = pd.scene_size;
    out_buf.words[2] = floatBitsToUint(pd.xscale);
    out_buf.words[3] = pd.buf_offsets[0].x;
}
