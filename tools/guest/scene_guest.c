// Scene guest program: draws one scene through the GPU driver library as a game does and flips it.
//   a  a triangle with a colour per vertex, fetched from a V# by the fetch program
//   b  an indexed quad sampling a 32-bit and a BC1 texture, moved by a constant buffer
//   c  two overlapping triangles with a depth test
//   d  scene b with the BC1 texture replaced by a 32x32 BC7 prompt icon in a 1D-thin tile
//   e  a game's frame for the temporal upscaler, SCENE_E_FRAMES times (scene_camera.h): a g-buffer
//      draw into five colour targets and a 32-bit depth with stencil, its vertex program reading
//      the 864-byte camera block; a flat colour drawn into a 16-bit float scene colour on that
//      depth; the dispatch of the program before which the scene is reconstructed; a draw into
//      the display buffer; then a flip. The camera moves sideways by SCENE_E_STEP a frame (not
//      with a second argument "still"). After the last flip the scene colour goes to
//      /temp0/scene_e.rgba16f (rows of SCENE_WIDTH pixels, four 16-bit floats R, G, B, A).
//   f  a frame at 1920x1080, SCENE_F_FRAMES times: a background quad and a triangle drawn into
//      five colour targets and a 32-bit depth as a scene pass, a quad drawn into colour target 0
//      by a vertex program under one of the game's UI hashes, and a quad over the registered
//      display buffer sampling target 0 (twice, multiplied); then a flip.
//   g  a game's frame at 1920x1080 for the temporal upscaler, SCENE_G_FRAMES times (scene_frame.h):
//      a textured background and a moving textured object drawn into five colour targets and a
//      32-bit depth, the vertex program reading the 864-byte camera block of a panning camera;
//      the same into a 16-bit float scene colour (twice the texels) on that depth; the dispatch
//      before which the scene is reconstructed; the scene colour halved into an 8-bit target; the
//      UI drawn into it by a UI vertex program; that target copied over the display buffer; then
//      a flip. Before the last flip /temp0/dump-trigger and /temp0/present-trigger are created,
//      and the last picture is flipped once more. A second argument gives another frame count
//      (the triggers are then also created before every SCENE_G_FRAMES-th flip); a third, "still",
//      keeps the camera where it starts, so that only the object moves.
//   o  scene a with an llc-compiled pixel program (tools/guest/llc_shaders.h) that interpolates its
//      colour's red a quarter pixel to the right, at barycentrics it computes: a host without
//      per-vertex fragment inputs refuses the program, naming it.
// With a scene named, the target read after the end-of-pipe label goes to /temp0/scene_<x>.rgba
// (rows of SCENE_WIDTH pixels, bytes R, G, B, A), the target is flipped and the program ends.
// Before submitting, a named scene also writes /temp0/scene_<x>.replay: what the GPU is handed
// (little-endian): "KQSCNRPL", u32 version 1, u32 range count, u64 address and size of the mapped
// block, u64 address and size in bytes of the command buffer, then per range u64 address, u64
// size and its bytes.
// Photo mode ("p"): the photo service is initialised (which arms the photo size), scene a is drawn
// into a linear PHOTO_SIDE x PHOTO_SIDE target over the background, and the target's guest copy
// (which the GPU does not write back) is encoded with the JPEG encoder as a game's photo mode does;
// the JPEG goes to /temp0/scene_p.jpg.
// Without arguments it draws scene b and keeps presenting it until the process is ended, as a
// named scene does with a second argument "hold". With a second argument "frames" the scene is
// submitted again before each of 130 flips (a draw into the display buffer every frame); after the
// 100th flip the file /temp0/dump-trigger is created, and the program ends after the last flip.
#include "guest.h"
#include "guest_libraries.h"

typedef unsigned short u16;
typedef unsigned char u8;

#include "scene_data.h"
#include "scene_shaders.h"
#include "llc_shaders.h"
#include "scene_camera.h"
#include "scene_frame.h"

GUEST_PROC_PARAM(0x05050031);

int sceKernelUsleep(u32 microseconds);
int sceKernelAllocateDirectMemory(long start, long end, unsigned long length, unsigned long alignment, int type,
                                  long* physical);
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags, long physical,
                             unsigned long alignment);
int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelWrite(int fd, const void* data, unsigned long size);
int sceKernelClose(int fd);
int sceKernelCreateEqueue(long* eq, const char* name);
int sceKernelWaitEqueue(long eq, void* events, int num, int* out, u32* timeout);

int sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
int sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
int sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
int sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
int sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
int sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
int sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z, u32 flags);
int sceGnmSubmitCommandBuffers(u32 count, const u32** dcbs, u32* dcb_sizes, const u32** ccbs, u32* ccb_sizes);
int sceGnmSubmitDone(void);

int sceContentExportInit(void* param);

struct BufferAttribute {
    u32 pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, option, reserved0;
    u64 reserved1;
};
int sceVideoOutOpen(int user, int bus, int index, const void* param);
void sceVideoOutSetBufferAttribute(struct BufferAttribute* attribute, u32 pixel_format, u32 tiling, u32 aspect,
                                   u32 width, u32 height, u32 pitch);
int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int count,
                               const struct BufferAttribute* attribute);
int sceVideoOutAddFlipEvent(long eq, int handle, void* udata);
int sceVideoOutSubmitFlip(int handle, int index, int mode, long arg);

// Where things lie in the direct memory block.
enum {
    MemorySize = 0x800000,
    CommandOffset = 0x0,
    LabelOffset = 0xF000,
    ShaderOffset = 0x10000, // a program every 0x1000
    DataOffset = 0x20000,   // vertex buffers, then the descriptor table at +0x1000
    ConstantOffset = 0x30000,
    JpegEncOffset = 0x40000, // the photo mode's encoder memory
    Texture0Offset = 0x100000,
    Texture1Offset = 0x180000,
    TargetOffset = 0x200000,
    DepthOffset = 0x300000,
    JpegOffset = 0x600000, // the photo mode's JPEG, after its PHOTO_SIDE^2 target
    JpegSize = 0x100000,
};

enum { PHOTO_SIDE = 1024 };

// Scene e's block: the same layout up to its tables, then its targets.
enum {
    FrameMemorySize = 0x1000000,
    GBufferOffset = 0x100000, // five colour targets, one every 0x100000
    FrameDepthOffset = 0x600000,
    FrameStencilOffset = 0x700000,
    SceneColorOffset = 0x800000,
    DisplayOffset = 0xA00000,
    GBufferTargets = 5,
};

static u8* memory;
static u32* cmd;
static u32 used;
// The colour target's size: the scene's, or the photo's.
static u32 target_width = SCENE_WIDTH;
static u32 target_height = SCENE_HEIGHT;

static u64 place(u32 offset, const void* data, unsigned long size) {
    copy_bytes(memory + offset, data, size);
    return (u64)(memory + offset);
}

static u32 float_bits(float f) {
    union {
        float f;
        u32 u;
    } x = {f};
    return x.u;
}

// Register packets of the game's own.
static void context_reg(u32 reg, u32 value) {
    cmd[used++] = 0xC0016900u;
    cmd[used++] = reg - 0xA000;
    cmd[used++] = value;
}

static void sh_regs(u32 reg, const u32* values, u32 count) {
    cmd[used++] = 0xC0007600u | (count << 16);
    cmd[used++] = reg - 0x2C00;
    for (u32 i = 0; i < count; ++i) {
        cmd[used++] = values[i];
    }
}

static void uconfig_reg(u32 reg, u32 value) {
    cmd[used++] = 0xC0017900u;
    cmd[used++] = reg - 0xC000;
    cmd[used++] = value;
}

// A buffer descriptor template from the header with its base address filled in.
static void vsharp(u32* out, const u32* tmpl, u64 address) {
    out[0] = (u32)address;
    out[1] = (tmpl[1] & 0xFFFF0000u) | (u32)(address >> 32);
    out[2] = tmpl[2];
    out[3] = tmpl[3];
}

static void tsharp(u32* out, const u32* tmpl, u64 address) {
    for (int i = 0; i < 8; ++i) {
        out[i] = tmpl[i];
    }
    out[0] = (u32)(address >> 8);
    out[1] = (tmpl[1] & 0xFFFFFF00u) | (u32)(address >> 40);
}

static void set_vertex_program(const u32* words, unsigned long size, u32 slot, u32 user_sgprs) {
    const u64 address = place(ShaderOffset + slot * 0x1000, words, size);
    u32 regs[7];
    regs[0] = (u32)(address >> 8);
    regs[1] = 0;
    regs[2] = 3 | (1u << 6);      // 16 VGPRs, 16 SGPRs
    regs[3] = user_sgprs << 1;    // user SGPRs
    regs[4] = 0;                  // one parameter
    regs[5] = 4;                  // position 0: four components
    regs[6] = 0;
    used += (u32)sceGnmSetVsShader(cmd + used, 29, regs, 0) == 0 ? 29 : 0;
}

static void set_pixel_program(const u32* words, unsigned long size, u32 slot, u32 user_sgprs, u32 export_formats,
                              u32 shader_mask) {
    const u64 address = place(ShaderOffset + slot * 0x1000, words, size);
    u32 regs[12];
    regs[0] = (u32)(address >> 8);
    regs[1] = 0;
    regs[2] = 3 | (2u << 6);      // 16 VGPRs, 24 SGPRs
    regs[3] = user_sgprs << 1;
    regs[4] = 0;                  // no depth export
    regs[5] = export_formats;     // 4 bits a target; 9: 32-bit ABGR
    regs[6] = 2;                  // perspective centre
    regs[7] = 2;
    regs[8] = 1;                  // one interpolated parameter
    regs[9] = 0;
    regs[10] = 0;
    regs[11] = shader_mask;
    used += (u32)sceGnmSetPsShader350(cmd + used, 40, regs) == 0 ? 40 : 0;
}

// Colour target `slot`: linear, `width` x `height`; info 0 turns it off.
static void color_target_of(u32 slot, u32 offset, u32 info, u32 width, u32 height) {
    const u64 target = (u64)(memory + offset);
    const u32 cb[7] = {(u32)(target >> 8), width / 8 - 1, width * height / 64 - 1, 0, info, 8, 0};
    for (u32 i = 0; i < 7; ++i) {
        context_reg(0xA318 + slot * 15 + i, cb[i]);
    }
}

// Colour target `slot` of the scene's size.
static void color_target(u32 slot, u32 offset, u32 info) {
    color_target_of(slot, offset, info, target_width, target_height);
}

// Viewport, scissors and the fixed state of every draw, over a target of `width` x `height`.
static void set_view(u32 width, u32 height) {
    // Viewport: clip x, y in [-1, 1] to the whole target, y down; depth as given.
    const float viewport[6] = {width / 2.0f, width / 2.0f, height / 2.0f, height / 2.0f, 1.0f, 0.0f};
    for (u32 i = 0; i < 6; ++i) {
        context_reg(0xA10F + i, float_bits(viewport[i]));
    }
    const u32 size = width | (height << 16);
    context_reg(0xA206, 0x3F);       // viewport transform on
    context_reg(0xA204, 1u << 19);   // clip space depth 0..1
    context_reg(0xA205, 0);          // no culling
    context_reg(0xA00C, 0);
    context_reg(0xA00D, size);
    context_reg(0xA080, 0);
    context_reg(0xA081, 0x80000000u);
    context_reg(0xA082, size);
    context_reg(0xA090, 0x80000000u);
    context_reg(0xA091, size);
    context_reg(0xA094, 0x80000000u);
    context_reg(0xA095, size);
    context_reg(0xA0B4, float_bits(0.0f));
    context_reg(0xA0B5, float_bits(1.0f));
    context_reg(0xA191, 0);          // pixel input 0 reads parameter 0
    uconfig_reg(0xC242, 4);          // triangle list
}

static void set_targets(int depth) {
    color_target(0, TargetOffset, 10u << 2); // 8_8_8_8 unorm
    context_reg(0xA08E, 0xF);                        // target mask
    context_reg(0xA202, (1u << 4) | (0xCCu << 16));   // normal mode, copy
    context_reg(0xA1E0, 0);                          // no blending
    if (depth) {
        const u64 z = (u64)(memory + DepthOffset);
        context_reg(0xA010, 3);                       // Z32 float, tile mode 0
        context_reg(0xA011, 0);
        context_reg(0xA012, (u32)(z >> 8));
        context_reg(0xA014, (u32)(z >> 8));
        context_reg(0xA016, (SCENE_WIDTH / 8 - 1) | ((SCENE_HEIGHT / 8 - 1) << 11));
        context_reg(0xA017, SCENE_WIDTH * SCENE_HEIGHT / 64 - 1);
        context_reg(0xA002, 0);
        context_reg(0xA200, (1u << 1) | (1u << 2) | (1u << 4)); // test and write, less
    } else {
        context_reg(0xA010, 0);
        context_reg(0xA200, 0);
    }
    set_view(target_width, target_height);
}

// The vertex program's user data: the fetch program and the vertex-buffer table.
static void vertex_user_data_at(u32 at, const float* position, const float* attribute, u32 vertices,
                                const u32* buffer_tmpl, const u32* extra, u32 extra_count) {
    const unsigned long bytes = vertices * 16ul;
    const u64 p = place(at, position, bytes);
    const u64 a = place(at + 0x800, attribute, bytes);
    u32* table = (u32*)(memory + at + 0x1000);
    vsharp(table, buffer_tmpl, p);
    vsharp(table + 4, buffer_tmpl, a);
    const u64 fetch = place(ShaderOffset + 0x4000, scene_fetch, sizeof(scene_fetch));
    u32 user[8] = {(u32)fetch, (u32)(fetch >> 32), (u32)(u64)table, (u32)((u64)table >> 32), 0, 0, 0, 0};
    for (u32 i = 0; i < extra_count; ++i) {
        user[4 + i] = extra[i];
    }
    sh_regs(0x2C4C, user, 4 + extra_count);
}

static void vertex_user_data(const float* position, const float* attribute, u32 vertices, const u32* buffer_tmpl,
                             const u32* extra, u32 extra_count) {
    vertex_user_data_at(DataOffset, position, attribute, vertices, buffer_tmpl, extra, extra_count);
}

// End of pipe: write 1 to the label.
static void end_of_pipe(void) {
    const u64 label = (u64)(memory + LabelOffset);
    *(volatile u32*)(memory + LabelOffset) = 0;
    const u32 eop[6] = {0xC0044700u, 0x504, (u32)label, (u32)(label >> 32) | (1u << 29), 1, 0};
    for (int i = 0; i < 6; ++i) {
        cmd[used++] = eop[i];
    }
}

static u32 build_scene(char scene) {
    used = 0;
    used += (u32)sceGnmDrawInitDefaultHardwareState350(cmd, 256);
    set_targets(scene == 'c');
    if (scene == 'a' || scene == 'c' || scene == 'o') {
        set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
        if (scene == 'o') {
            set_pixel_program(llc_ps_interp_offset_x, sizeof(llc_ps_interp_offset_x), 1, 0, 9, 0xF);
        } else {
            set_pixel_program(scene_ps_color, sizeof(scene_ps_color), 1, 0, 9, 0xF);
        }
        const u32 count = scene == 'c' ? SCENE_C_VERTICES : SCENE_A_VERTICES;
        vertex_user_data(scene == 'c' ? scene_c_position : scene_a_position,
                         scene == 'c' ? scene_c_color : scene_a_color, count,
                         scene == 'c' ? scene_float4_vsharp_6 : scene_float4_vsharp_3, 0, 0);
        sceGnmDrawIndexAuto(cmd + used, 7, count, 0);
        used += 7;
    } else {
        set_vertex_program(scene_vs_xform, sizeof(scene_vs_xform), 2, 8);
        set_pixel_program(scene_ps_tex, sizeof(scene_ps_tex), 3, 2, 9, 0xF);
        u32 constants[4];
        vsharp(constants, scene_b_constants_vsharp, place(ConstantOffset, scene_b_constants, sizeof(scene_b_constants)));
        vertex_user_data(scene_b_position, scene_b_uv, SCENE_B_VERTICES, scene_float4_vsharp_4, constants, 4);
        // The pixel program's resource table: two textures and the sampler.
        u32* table = (u32*)(memory + ConstantOffset + 0x100);
        tsharp(table, scene_tex0_tsharp, place(Texture0Offset, scene_tex0, sizeof(scene_tex0)));
        if (scene == 'd') {
            tsharp(table + 8, scene_icon_tsharp, place(Texture1Offset, scene_icon, sizeof(scene_icon)));
        } else {
            tsharp(table + 8, scene_tex1_tsharp, place(Texture1Offset, scene_tex1, sizeof(scene_tex1)));
        }
        for (int i = 0; i < 4; ++i) {
            table[16 + i] = scene_sampler[i];
        }
        const u32 ps_user[2] = {(u32)(u64)table, (u32)((u64)table >> 32)};
        sh_regs(0x2C0C, ps_user, 2);
        const u64 indices = place(ConstantOffset + 0x200, scene_b_index, sizeof(scene_b_index));
        cmd[used++] = 0xC0002A00u; // index type: 16-bit
        cmd[used++] = 0;
        sceGnmDrawIndex(cmd + used, 10, SCENE_B_INDICES, indices, 0, 0);
        used += 10;
    }
    end_of_pipe();
    return used;
}

static int wait_label(void) {
    for (int i = 0; i < 3000; ++i) {
        if (*(volatile u32*)(memory + LabelOffset) == 1) {
            return 0;
        }
        sceKernelUsleep(10000);
    }
    return -1;
}

static void clear_targets(void) {
    u32* target = (u32*)(memory + TargetOffset);
    u32* depth = (u32*)(memory + DepthOffset);
    const u32 one = float_bits(SCENE_CLEAR_DEPTH);
    for (u32 i = 0; i < SCENE_WIDTH * SCENE_HEIGHT; ++i) {
        target[i] = SCENE_CLEAR_RGBA;
        depth[i] = one;
    }
}

static long write_all(int fd, const void* data, unsigned long size) {
    return sceKernelWrite(fd, data, size) == (long)size ? 0 : -1;
}

// The guest ranges the scene's command buffer reads, as they are before it is submitted.
static void write_replay(char scene, u32 words) {
    static const u32 ranges[4][2] = {
        {0, Texture0Offset},                           // commands, label, programs, buffers, tables
        {Texture0Offset, TargetOffset - Texture0Offset}, // textures
        {TargetOffset, SCENE_WIDTH * SCENE_HEIGHT * 4},
        {DepthOffset, SCENE_WIDTH * SCENE_HEIGHT * 4},
    };
    char path[] = "/temp0/scene_x.replay";
    path[13] = scene;
    const int fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0644);
    long status = fd >= 0 ? 0 : -1;
    if (fd >= 0) {
        const u32 head[2] = {1, 4};
        const u64 block[4] = {(u64)memory, MemorySize, (u64)cmd, words * 4ull};
        status |= write_all(fd, "KQSCNRPL", 8);
        status |= write_all(fd, head, sizeof(head));
        status |= write_all(fd, block, sizeof(block));
        for (int i = 0; i < 4; ++i) {
            const u64 range[2] = {(u64)(memory + ranges[i][0]), ranges[i][1]};
            status |= write_all(fd, range, sizeof(range));
            status |= write_all(fd, memory + ranges[i][0], ranges[i][1]);
        }
        sceKernelClose(fd);
    }
    print_line_dec("scene: replay=", status);
}

static int submit(char scene, int replay, int quiet) {
    const u32 words = build_scene(scene);
    if (replay) {
        write_replay(scene, words);
    }
    const u32* addrs[1] = {cmd};
    u32 sizes[1] = {words * 4};
    const int submitted = sceGnmSubmitCommandBuffers(1, addrs, sizes, 0, 0);
    const int waited = wait_label();
    const int ended = sceGnmSubmitDone();
    if (!quiet || submitted != 0 || waited != 0 || ended != 0) {
        print_line_dec("scene: submit=", submitted);
        print_line_dec("scene: label=", waited);
        print_line_dec("scene: frame end=", ended);
    }
    return waited;
}

// Opens video out with one display buffer of width x height at `buffer` (its registration printed)
// and an event queue for its flips.
static int open_display(void* buffer, u32 width, u32 height, long* eq) {
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80002200u, 1, 0, width, height, width);
    void* buffers[1] = {buffer};
    print_line_dec("scene: register=", sceVideoOutRegisterBuffers(handle, 0, buffers, 1, &attribute));
    sceKernelCreateEqueue(eq, "scene");
    sceVideoOutAddFlipEvent(*eq, handle, 0);
    return handle;
}

// Submits `words` of the command buffer, waits for its end-of-pipe label and ends the submission;
// a failure is printed and ends the program.
static void submit_frame(u32 words) {
    const u32* addrs[1] = {cmd};
    u32 sizes[1] = {words * 4};
    const int submitted = sceGnmSubmitCommandBuffers(1, addrs, sizes, 0, 0);
    const int waited = wait_label();
    const int ended = sceGnmSubmitDone();
    if (submitted != 0 || waited != 0 || ended != 0) {
        print_line_dec("scene: submit=", submitted);
        print_line_dec("scene: label=", waited);
        exit(1);
    }
}

// Flips the display buffer with `arg` and waits for the flip; one not reported ends the program.
static void flip_frame(int handle, long eq, long arg) {
    sceVideoOutSubmitFlip(handle, 0, 1, arg);
    u64 event[4];
    int out = 0;
    u32 timeout = 10000000;
    if (sceKernelWaitEqueue(eq, event, 1, &out, &timeout) != 0) {
        print("scene: a flip was not reported\n");
        exit(1);
    }
}

static void create_file(const char* path) {
    const int fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0644);
    if (fd >= 0) {
        sceKernelWrite(fd, "1", 1);
        sceKernelClose(fd);
    }
}

// Frames of the "frames" mode: each submits the scene again and flips it.
static void run_frames(char scene, int handle, long eq) {
    enum { Frames = 130, DumpAfter = 100 };
    for (long frame = 2; frame <= Frames; ++frame) {
        if (submit(scene, 0, 1) != 0) {
            exit(1);
        }
        flip_frame(handle, eq, frame);
        if (frame == DumpAfter) {
            create_file("/temp0/dump-trigger");
        }
    }
    print_line_dec("scene: frames=", Frames);
    exit(0);
}

static void write_target(char scene) {
    char path[] = "/temp0/scene_x.rgba";
    path[13] = scene;
    const int fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0644);
    long written = -1;
    if (fd >= 0) {
        written = sceKernelWrite(fd, memory + TargetOffset, SCENE_WIDTH * SCENE_HEIGHT * 4ul);
        sceKernelClose(fd);
    }
    print_line_dec("scene: written=", written);
}

// Scene e: a full-screen quad at the scene's depth, two triangles of one colour.
static void frame_quad(u32 at, float r, float g, float b, float a, const u32* extra, u32 extra_count) {
    const float z = SCENE_E_A + SCENE_E_B / SCENE_E_Z;
    const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
    float position[24];
    float color[24];
    for (int i = 0; i < 6; ++i) {
        const float p[4] = {corners[i][0], corners[i][1], z, 1.0f};
        const float c[4] = {r, g, b, a};
        for (int k = 0; k < 4; ++k) {
            position[i * 4 + k] = p[k];
            color[i * 4 + k] = c[k];
        }
    }
    vertex_user_data_at(at, position, color, 6, scene_float4_vsharp_6, extra, extra_count);
    sceGnmDrawIndexAuto(cmd + used, 7, 6, 0);
    used += 7;
}

// The camera block of one frame with the camera at world x = `x`: the head the game's block
// starts with, the view matrix, the projection and the inverse view; the vertex program's scale
// and offset at dword 200.
struct projection {
    float p0, p1, a, b;
    float width, height;
};

static void camera_block_of(float* d, float x, const struct projection* p) {
    for (int i = 0; i < 216; ++i) {
        d[i] = 0.0f;
    }
    d[0] = 3000.0f;
    d[1] = 1.0f / 3000.0f;
    d[4] = p->width;
    d[5] = p->height;
    // View: world minus the camera position, rows of a 3x4 matrix.
    d[8] = 1.0f;
    d[11] = -x;
    d[13] = 1.0f;
    d[18] = 1.0f;
    // Projection, a 4x4 matrix at 52: its diagonal and the depth offset.
    d[52] = p->p0;
    d[57] = p->p1;
    d[62] = p->a;
    d[63] = p->b;
    // Inverse view.
    d[180] = 1.0f;
    d[183] = x;
    d[185] = 1.0f;
    d[190] = 1.0f;
    d[200] = 1.0f;
    d[201] = 1.0f;
}

static void camera_block(float* d, float x) {
    const struct projection e = {SCENE_E_P0, SCENE_E_P1, SCENE_E_A, SCENE_E_B, SCENE_WIDTH, SCENE_HEIGHT};
    camera_block_of(d, x, &e);
}

static u32 build_frame(float camera_x) {
    used = 0;
    used += (u32)sceGnmDrawInitDefaultHardwareState350(cmd, 256);
    set_targets(1);
    // 32-bit depth with 8-bit stencil; depth tested less or equal.
    const u64 z = (u64)(memory + FrameDepthOffset);
    const u64 stencil = (u64)(memory + FrameStencilOffset);
    context_reg(0xA011, 1);
    context_reg(0xA012, (u32)(z >> 8));
    context_reg(0xA013, (u32)(stencil >> 8));
    context_reg(0xA014, (u32)(z >> 8));
    context_reg(0xA015, (u32)(stencil >> 8));

    // G-buffer: five 8_8_8_8 targets, depth written.
    for (u32 i = 0; i < GBufferTargets; ++i) {
        color_target(i, GBufferOffset + i * 0x100000, 10u << 2);
    }
    context_reg(0xA08E, 0xFFFFF);
    context_reg(0xA200, (1u << 1) | (1u << 2) | (3u << 4));
    float* block = (float*)(memory + ConstantOffset);
    camera_block(block, camera_x);
    u32 constants[4];
    vsharp(constants, scene_b_constants_vsharp, (u64)block);
    constants[2] = 216 * 4 / 16; // 54 records of 16 bytes: the whole block
    set_vertex_program(scene_vs_camera, sizeof(scene_vs_camera), 5, 8);
    set_pixel_program(scene_ps_gbuffer, sizeof(scene_ps_gbuffer), 6, 0, 0x99999, 0xFFFFF);
    frame_quad(DataOffset, 0.2f, 0.4f, 0.6f, 1.0f, constants, 4);

    // The scene colour on the same depth, which it tests without writing.
    color_target(0, SceneColorOffset, (12u << 2) | (7u << 8)); // 16_16_16_16 float
    for (u32 i = 1; i < GBufferTargets; ++i) {
        color_target(i, GBufferOffset + i * 0x100000, 0);
    }
    context_reg(0xA08E, 0xF);
    context_reg(0xA200, (1u << 1) | (3u << 4));
    set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
    set_pixel_program(scene_ps_color, sizeof(scene_ps_color), 1, 0, 9, 0xF);
    frame_quad(DataOffset + 0x2000, SCENE_E_RED, SCENE_E_GREEN, SCENE_E_BLUE, SCENE_E_ALPHA, 0, 0);

    // The program before which the scene is reconstructed: one group of 64.
    const u64 program = place(ShaderOffset + 7 * 0x1000, scene_cs_trigger, sizeof(scene_cs_trigger));
    const u32 cs[7] = {(u32)(program >> 8), 0, 0, 0, 64, 1, 1};
    used += (u32)sceGnmSetCsShader(cmd + used, 25, cs) == 0 ? 25 : 0;
    used += (u32)sceGnmDispatchDirect(cmd + used, 9, 1, 1, 1, 0) == 0 ? 9 : 0;

    // The display buffer, without depth.
    color_target(0, DisplayOffset, 10u << 2);
    context_reg(0xA010, 0);
    context_reg(0xA200, 0);
    frame_quad(DataOffset + 0x4000, 0.1f, 0.3f, 0.5f, 1.0f, 0, 0);
    end_of_pipe();
    return used;
}

// Scene e: its frames, each submitted, waited for and flipped, then the scene colour written.
static void run_frames_e(int still) {
    long eq = 0;
    const int handle = open_display(memory + DisplayOffset, SCENE_WIDTH, SCENE_HEIGHT, &eq);
    for (u32 i = 0; i < SCENE_WIDTH * SCENE_HEIGHT; ++i) {
        ((u32*)(memory + FrameDepthOffset))[i] = float_bits(SCENE_CLEAR_DEPTH);
    }
    for (int frame = 0; frame < SCENE_E_FRAMES; ++frame) {
        submit_frame(build_frame(still ? 0.0f : (float)frame * SCENE_E_STEP));
        flip_frame(handle, eq, frame + 1);
    }
    print_line_dec("scene: frames=", SCENE_E_FRAMES);
    const int fd = sceKernelOpen("/temp0/scene_e.rgba16f", 0x1 | 0x200 | 0x400, 0644);
    long written = -1;
    if (fd >= 0) {
        written = sceKernelWrite(fd, memory + SceneColorOffset, SCENE_WIDTH * SCENE_HEIGHT * 8ul);
        sceKernelClose(fd);
    }
    print_line_dec("scene: written=", written);
    exit(0);
}

// Scene f's block: the layout of the others up to its tables, then its 1920x1080 surfaces.
enum {
    UiMemorySize = 0x4000000,
    UiSurfaceSpan = 0x800000, // one 1920x1080 surface of 4-byte texels, rounded up
    UiTargetOffset = 0x800000, // five colour targets, one a span
    UiDepthOffset = 0x3000000,
    UiDisplayOffset = 0x3800000,
};

static u32 build_frame_f(void) {
    used = 0;
    used += (u32)sceGnmDrawInitDefaultHardwareState350(cmd, 256);
    context_reg(0xA202, (1u << 4) | (0xCCu << 16)); // normal mode, copy
    context_reg(0xA1E0, 0);                        // no blending
    set_view(SCENE_F_WIDTH, SCENE_F_HEIGHT);

    // The scene pass: five 8_8_8_8 targets and a Z32 depth, tested less or equal and written.
    const u64 z = (u64)(memory + UiDepthOffset);
    context_reg(0xA010, 3);
    context_reg(0xA011, 0);
    context_reg(0xA012, (u32)(z >> 8));
    context_reg(0xA014, (u32)(z >> 8));
    context_reg(0xA016, (SCENE_F_WIDTH / 8 - 1) | ((SCENE_F_HEIGHT / 8 - 1) << 11));
    context_reg(0xA017, SCENE_F_WIDTH * SCENE_F_HEIGHT / 64 - 1);
    context_reg(0xA002, 0);
    context_reg(0xA200, (1u << 1) | (1u << 2) | (3u << 4));
    for (u32 i = 0; i < GBufferTargets; ++i) {
        color_target_of(i, UiTargetOffset + i * UiSurfaceSpan, 10u << 2, SCENE_F_WIDTH, SCENE_F_HEIGHT);
    }
    context_reg(0xA08E, 0xFFFFF);
    set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
    set_pixel_program(scene_ps_gbuffer, sizeof(scene_ps_gbuffer), 6, 0, 0x99999, 0xFFFFF);
    vertex_user_data_at(DataOffset, scene_f_position, scene_f_color, SCENE_F_VERTICES, scene_float4_vsharp_9, 0, 0);
    sceGnmDrawIndexAuto(cmd + used, 7, SCENE_F_VERTICES, 0);
    used += 7;

    // The UI pass into target 0 alone, without depth.
    for (u32 i = 1; i < GBufferTargets; ++i) {
        color_target_of(i, UiTargetOffset + i * UiSurfaceSpan, 0, SCENE_F_WIDTH, SCENE_F_HEIGHT);
    }
    context_reg(0xA08E, 0xF);
    context_reg(0xA010, 0);
    context_reg(0xA200, 0);
    set_vertex_program(scene_vs_ui, sizeof(scene_vs_ui), 8, 4);
    set_pixel_program(scene_ps_color, sizeof(scene_ps_color), 1, 0, 9, 0xF);
    vertex_user_data_at(DataOffset + 0x2000, scene_f_ui_position, scene_f_ui_color, 6, scene_float4_vsharp_6, 0, 0);
    sceGnmDrawIndexAuto(cmd + used, 7, 6, 0);
    used += 7;

    // The display pass: target 0 read by the texture program over the whole display buffer.
    color_target_of(0, UiDisplayOffset, 10u << 2, SCENE_F_WIDTH, SCENE_F_HEIGHT);
    set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
    set_pixel_program(scene_ps_tex, sizeof(scene_ps_tex), 3, 2, 9, 0xF);
    u32* table = (u32*)(memory + ConstantOffset + 0x100);
    tsharp(table, scene_f_target_tsharp, (u64)(memory + UiTargetOffset));
    tsharp(table + 8, scene_f_target_tsharp, (u64)(memory + UiTargetOffset));
    for (int i = 0; i < 4; ++i) {
        table[16 + i] = scene_sampler[i];
    }
    const u32 ps_user[2] = {(u32)(u64)table, (u32)((u64)table >> 32)};
    sh_regs(0x2C0C, ps_user, 2);
    vertex_user_data_at(DataOffset + 0x4000, scene_f_display_position, scene_f_display_uv, 6,
                        scene_float4_vsharp_6, 0, 0);
    sceGnmDrawIndexAuto(cmd + used, 7, 6, 0);
    used += 7;
    end_of_pipe();
    return used;
}

// Scene f: its frames, each submitted, waited for and flipped.
static void run_frames_f(void) {
    long eq = 0;
    const int handle = open_display(memory + UiDisplayOffset, SCENE_F_WIDTH, SCENE_F_HEIGHT, &eq);
    const u32 pixels = SCENE_F_WIDTH * SCENE_F_HEIGHT;
    for (u32 t = 0; t < GBufferTargets; ++t) {
        u32* target = (u32*)(memory + UiTargetOffset + t * UiSurfaceSpan);
        for (u32 i = 0; i < pixels; ++i) {
            target[i] = SCENE_CLEAR_RGBA;
        }
    }
    const u32 one = float_bits(SCENE_CLEAR_DEPTH);
    for (u32 i = 0; i < pixels; ++i) {
        ((u32*)(memory + UiDepthOffset))[i] = one;
    }
    for (int frame = 0; frame < SCENE_F_FRAMES; ++frame) {
        submit_frame(build_frame_f());
        flip_frame(handle, eq, frame + 1);
    }
    print_line_dec("scene: frames=", SCENE_F_FRAMES);
    exit(0);
}

// Scene g's block: the layout of the others up to its textures, then its 1920x1080 surfaces.
enum {
    GMemorySize = 0x5800000,
    GTextureOffset = 0x200000,      // the background texture (256x256, tiled)
    GGBufferOffset = 0x800000,      // five colour targets, one a span
    GDepthOffset = 0x3000000,
    GSceneColorOffset = 0x3800000,  // 16-bit float RGBA
    GLdrOffset = 0x4800000,         // the 8-bit target the UI is drawn into
    GDisplayOffset = 0x5000000,
    GObjectBlockOffset = ConstantOffset + 0x400, // the object's constants (not a camera block)
    GTableOffset = ConstantOffset + 0x800,       // resource tables, one every 0x100
};

// A resource table at GTableOffset + 0x100 * `index`: a T# from `tmpl` at `address`, then `sampler`.
static u32* g_table(u32 index, const u32* tmpl, u64 address, const u32* sampler) {
    u32* table = (u32*)(memory + GTableOffset + 0x100 * index);
    tsharp(table, tmpl, address);
    for (int i = 0; i < 4; ++i) {
        table[8 + i] = sampler[i];
    }
    return table;
}

static void ps_user_data(const u32* table, const float* factor) {
    const u32 user[3] = {(u32)(u64)table, (u32)((u64)table >> 32), factor != 0 ? float_bits(*factor) : 0};
    sh_regs(0x2C0C, user, factor != 0 ? 3 : 2);
}

static void draw_auto(u32 vertices) {
    sceGnmDrawIndexAuto(cmd + used, 7, vertices, 0);
    used += 7;
}

// Frame `frame` of scene g; with `still` the camera stays where it is at frame 0 and only the
// object moves.
static u32 build_frame_g(int frame, int still) {
    const int view = still ? 0 : frame;
    used = 0;
    used += (u32)sceGnmDrawInitDefaultHardwareState350(cmd, 256);
    context_reg(0xA202, (1u << 4) | (0xCCu << 16)); // normal mode, copy
    context_reg(0xA1E0, 0);                        // no blending
    set_view(SCENE_G_WIDTH, SCENE_G_HEIGHT);

    // The camera block (the vertex program's offset at dword 200 is the background's parallax)
    // and the object's constants (816 bytes: no camera block), its offset the object's parallax.
    const struct projection p = {SCENE_G_P0, SCENE_G_P1, SCENE_G_A, SCENE_G_B, SCENE_G_WIDTH, SCENE_G_HEIGHT};
    float* block = (float*)(memory + ConstantOffset);
    camera_block_of(block, scene_g_camera_x(view), &p);
    block[202] = scene_g_parallax(view, SCENE_G_ZB);
    float* object_block = (float*)(memory + GObjectBlockOffset);
    for (int i = 0; i < 204; ++i) {
        object_block[i] = 0.0f;
    }
    object_block[200] = 1.0f;
    object_block[201] = 1.0f;
    object_block[202] = scene_g_parallax(view, SCENE_G_ZO);
    u32 camera[4];
    vsharp(camera, scene_b_constants_vsharp, (u64)block);
    camera[2] = 216 * 4 / 16; // the whole 864-byte block
    u32 object_constants[4];
    vsharp(object_constants, scene_b_constants_vsharp, (u64)object_block);
    object_constants[2] = 204 * 4 / 16;

    const u32* background_table =
        g_table(0, scene_g_tex_tsharp, place(GTextureOffset, scene_g_tex, sizeof(scene_g_tex)), scene_g_sampler);
    const u32* object_table =
        g_table(1, scene_tex0_tsharp, place(Texture0Offset, scene_tex0, sizeof(scene_tex0)), scene_sampler);
    const u32* scene_table = g_table(2, scene_g_color_tsharp, (u64)(memory + GSceneColorOffset), scene_sampler);
    const u32* ldr_table = g_table(3, scene_f_target_tsharp, (u64)(memory + GLdrOffset), scene_sampler);

    float background[SCENE_G_BACKGROUND_VERTICES * 4], background_uv[SCENE_G_BACKGROUND_VERTICES * 4];
    scene_g_background(background, background_uv);
    float object[SCENE_G_OBJECT_VERTICES * 4], object_uv[SCENE_G_OBJECT_VERTICES * 4];
    scene_g_object(frame, object, object_uv);

    // The g-buffer: five 8_8_8_8 targets and a Z32 depth. The background is drawn with the depth
    // test always passing (it covers the frame, so it clears the depth); the object in front of it.
    const u64 z = (u64)(memory + GDepthOffset);
    context_reg(0xA010, 3);
    context_reg(0xA011, 0);
    context_reg(0xA012, (u32)(z >> 8));
    context_reg(0xA014, (u32)(z >> 8));
    context_reg(0xA016, (SCENE_G_WIDTH / 8 - 1) | ((SCENE_G_HEIGHT / 8 - 1) << 11));
    context_reg(0xA017, SCENE_G_WIDTH * SCENE_G_HEIGHT / 64 - 1);
    context_reg(0xA002, 0);
    for (u32 i = 0; i < GBufferTargets; ++i) {
        color_target_of(i, GGBufferOffset + i * UiSurfaceSpan, 10u << 2, SCENE_G_WIDTH, SCENE_G_HEIGHT);
    }
    context_reg(0xA08E, 0xFFFFF);
    set_vertex_program(scene_vs_camera, sizeof(scene_vs_camera), 5, 8);
    set_pixel_program(scene_ps_gbuffer_tex, sizeof(scene_ps_gbuffer_tex), 9, 2, 0x99999, 0xFFFFF);
    context_reg(0xA200, (1u << 1) | (1u << 2) | (7u << 4)); // test (always) and write
    ps_user_data(background_table, 0);
    vertex_user_data_at(DataOffset, background, background_uv, SCENE_G_BACKGROUND_VERTICES,
                        scene_float4_vsharp_24, camera, 4);
    draw_auto(SCENE_G_BACKGROUND_VERTICES);
    context_reg(0xA200, (1u << 1) | (1u << 2) | (3u << 4)); // less or equal, written
    ps_user_data(object_table, 0);
    vertex_user_data_at(DataOffset + 0x2000, object, object_uv, SCENE_G_OBJECT_VERTICES, scene_float4_vsharp_12,
                        object_constants, 4);
    draw_auto(SCENE_G_OBJECT_VERTICES);

    // The scene colour (16-bit float, twice the texels) on the same depth, tested without writing.
    color_target_of(0, GSceneColorOffset, (12u << 2) | (7u << 8), SCENE_G_WIDTH, SCENE_G_HEIGHT);
    for (u32 i = 1; i < GBufferTargets; ++i) {
        color_target_of(i, GGBufferOffset + i * UiSurfaceSpan, 0, SCENE_G_WIDTH, SCENE_G_HEIGHT);
    }
    context_reg(0xA08E, 0xF);
    context_reg(0xA200, (1u << 1) | (3u << 4));
    set_pixel_program(scene_ps_scale, sizeof(scene_ps_scale), 10, 3, 9, 0xF);
    const float twice = 2.0f, half = 0.5f, once = 1.0f;
    ps_user_data(background_table, &twice);
    vertex_user_data_at(DataOffset + 0x4000, background, background_uv, SCENE_G_BACKGROUND_VERTICES,
                        scene_float4_vsharp_24, camera, 4);
    draw_auto(SCENE_G_BACKGROUND_VERTICES);
    ps_user_data(object_table, &twice);
    vertex_user_data_at(DataOffset + 0x6000, object, object_uv, SCENE_G_OBJECT_VERTICES, scene_float4_vsharp_12,
                        object_constants, 4);
    draw_auto(SCENE_G_OBJECT_VERTICES);

    // The program before which the scene is reconstructed: one group of 64.
    const u64 program = place(ShaderOffset + 7 * 0x1000, scene_cs_trigger, sizeof(scene_cs_trigger));
    const u32 cs[7] = {(u32)(program >> 8), 0, 0, 0, 64, 1, 1};
    used += (u32)sceGnmSetCsShader(cmd + used, 25, cs) == 0 ? 25 : 0;
    used += (u32)sceGnmDispatchDirect(cmd + used, 9, 1, 1, 1, 0) == 0 ? 9 : 0;

    // The tonemap: the scene colour halved into the 8-bit target, without depth.
    context_reg(0xA010, 0);
    context_reg(0xA200, 0);
    color_target_of(0, GLdrOffset, 10u << 2, SCENE_G_WIDTH, SCENE_G_HEIGHT);
    set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
    ps_user_data(scene_table, &half);
    vertex_user_data_at(DataOffset + 0x8000, scene_f_display_position, scene_f_display_uv, 6, scene_float4_vsharp_6, 0,
                        0);
    draw_auto(6);

    // The UI into the same target, under one of the game's UI vertex programs.
    float ui[SCENE_G_UI_VERTICES * 4], ui_color[SCENE_G_UI_VERTICES * 4];
    scene_g_ui(ui, ui_color);
    set_vertex_program(scene_vs_ui, sizeof(scene_vs_ui), 8, 4);
    set_pixel_program(scene_ps_color, sizeof(scene_ps_color), 1, 0, 9, 0xF);
    vertex_user_data_at(DataOffset + 0xA000, ui, ui_color, SCENE_G_UI_VERTICES, scene_float4_vsharp_12, 0, 0);
    draw_auto(SCENE_G_UI_VERTICES);

    // The display pass: the 8-bit target copied over the display buffer.
    color_target_of(0, GDisplayOffset, 10u << 2, SCENE_G_WIDTH, SCENE_G_HEIGHT);
    set_vertex_program(scene_vs, sizeof(scene_vs), 0, 4);
    set_pixel_program(scene_ps_scale, sizeof(scene_ps_scale), 10, 3, 9, 0xF);
    ps_user_data(ldr_table, &once);
    vertex_user_data_at(DataOffset + 0xC000, scene_f_display_position, scene_f_display_uv, 6, scene_float4_vsharp_6, 0,
                        0);
    draw_auto(6);
    end_of_pipe();
    return used;
}

// Scene g: `frames` frames, each submitted, waited for and flipped; before the flip of every
// SCENE_G_FRAMES-th frame and of the last the dump triggers are created, and the last picture is
// flipped once more so that its dumps are written.
static void run_frames_g(int frames, int still) {
    long eq = 0;
    const int handle = open_display(memory + GDisplayOffset, SCENE_G_WIDTH, SCENE_G_HEIGHT, &eq);
    for (int frame = 0; frame <= frames; ++frame) {
        if (frame < frames) {
            submit_frame(build_frame_g(frame, still));
        }
        if (frame == frames - 1 || (frame < frames && (frame + 1) % SCENE_G_FRAMES == 0)) {
            create_file("/temp0/dump-trigger");
            create_file("/temp0/present-trigger");
        }
        flip_frame(handle, eq, frame + 1);
    }
    print_line_dec("scene: frames=", frames);
    exit(0);
}

// Photo mode: scene a into the photo-size target, its guest copy encoded and written.
static void run_photo(void) {
    print_line_dec("scene: photo service=", sceContentExportInit(0));
    target_width = PHOTO_SIDE;
    target_height = PHOTO_SIDE;
    u32* target = (u32*)(memory + TargetOffset);
    for (u32 i = 0; i < PHOTO_SIDE * PHOTO_SIDE; ++i) {
        target[i] = SCENE_CLEAR_RGBA;
    }
    if (submit('a', 0, 0) != 0) {
        exit(1);
    }
    const struct JpegEncCreateParam create = {sizeof(struct JpegEncCreateParam), 0};
    void* encoder = 0;
    const int created = sceJpegEncCreate(&create, memory + JpegEncOffset, (u32)sceJpegEncQueryMemorySize(&create),
                                         &encoder);
    print_line_dec("scene: encoder=", created);
    const struct JpegEncEncodeParam param = jpeg_square_rgba(target, PHOTO_SIDE, memory + JpegOffset, JpegSize);
    struct JpegEncOutputInfo info;
    const int size = sceJpegEncEncode(encoder, &param, &info);
    print_line_dec("scene: encoded=", size > 0 ? 0 : size);
    const int fd = sceKernelOpen("/temp0/scene_p.jpg", 0x1 | 0x200 | 0x400, 0644);
    long written = -1;
    if (fd >= 0 && size > 0) {
        written = sceKernelWrite(fd, memory + JpegOffset, (unsigned long)size) == size ? 0 : -1;
    }
    if (fd >= 0) {
        sceKernelClose(fd);
    }
    print_line_dec("scene: jpeg written=", written);
    exit(0);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    const int write = mode[0] != '\0';
    const int hold = !write || (args[0] > 2 && text_equal((const char*)args[3], "hold"));
    const int frames = write && args[0] > 2 && text_equal((const char*)args[3], "frames");
    const char scene = write ? mode[0] : 'b';
    if (scene != 'a' && scene != 'b' && scene != 'c' && scene != 'd' && scene != 'e' && scene != 'f' &&
        scene != 'g' && scene != 'o' && scene != 'p') {
        print("scene: unknown scene\n");
        exit(2);
    }
    const unsigned long size = scene == 'e'   ? FrameMemorySize
                               : scene == 'f' ? UiMemorySize
                               : scene == 'g' ? GMemorySize
                                              : MemorySize;
    long physical = 0;
    void* block = 0;
    if (sceKernelAllocateDirectMemory(0, 0x40000000, size, 0x200000, 0, &physical) != 0 ||
        sceKernelMapDirectMemory(&block, size, 0x33, 0, physical, 0x200000) != 0) {
        print("scene: no direct memory\n");
        exit(1);
    }
    memory = (u8*)block;
    cmd = (u32*)(memory + CommandOffset);
    if (scene == 'e') {
        run_frames_e(args[0] > 2 && text_equal((const char*)args[3], "still"));
    }
    if (scene == 'f') {
        run_frames_f();
    }
    if (scene == 'g') {
        int frames = 0;
        for (const char* digit = args[0] > 2 ? (const char*)args[3] : ""; *digit >= '0' && *digit <= '9'; ++digit) {
            frames = frames * 10 + (*digit - '0');
        }
        run_frames_g(frames > 0 ? frames : SCENE_G_FRAMES,
                     args[0] > 3 && text_equal((const char*)args[4], "still"));
    }
    if (scene == 'p') {
        run_photo();
    }
    clear_targets();

    long eq = 0;
    const int handle = open_display(memory + TargetOffset, SCENE_WIDTH, SCENE_HEIGHT, &eq);

    if (submit(scene, write, 0) != 0) {
        exit(1);
    }
    if (write) {
        write_target(scene);
    }
    print_line_dec("scene: flip=", sceVideoOutSubmitFlip(handle, 0, 1, 1));
    u64 event[4];
    int out = 0;
    u32 timeout = 10000000;
    print_line_dec("scene: flipped=", sceKernelWaitEqueue(eq, event, 1, &out, &timeout));
    if (frames) {
        run_frames(scene, handle, eq);
    }
    if (!hold) {
        // A second flip of the same picture: the presenter finishes the first frame's work (its
        // dump included) before the program ends.
        sceVideoOutSubmitFlip(handle, 0, 1, 2);
        timeout = 10000000;
        sceKernelWaitEqueue(eq, event, 1, &out, &timeout);
        exit(0);
    }
    print("scene: presenting until the window is closed\n");
    for (long frame = 2;; ++frame) {
        sceKernelUsleep(16000);
        sceVideoOutSubmitFlip(handle, 0, 1, frame);
        timeout = 1000000;
        sceKernelWaitEqueue(eq, event, 1, &out, &timeout);
    }
}
