// Compute dispatches for test guest programs: direct memory for them, the command buffer of one
// dispatch of a program with three buffer operands, its submission and its end-of-pipe label.
#pragma once

#include "guest.h"

int sceKernelUsleep(u32 microseconds);
int sceKernelAllocateDirectMemory(long start, long end, unsigned long length, unsigned long alignment, int type,
                                  long* physical);
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags, long physical,
                             unsigned long alignment);
int sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
int sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z, u32 flags);
int sceGnmSubmitCommandBuffers(u32 count, const u32** dcbs, u32* dcb_sizes, const u32** ccbs, u32* ccb_sizes);
int sceGnmSubmitDone(void);

// `length` bytes of direct memory (64 KiB aligned) mapped read-write for the CPU and the GPU at an
// address the system picks; null when there are none. The block's offset goes to `physical`.
static inline void* gpu_direct_block(unsigned long length, long* physical) {
    void* at = 0;
    if (sceKernelAllocateDirectMemory(0, 0x40000000, length, 0x10000, 0, physical) != 0 ||
        sceKernelMapDirectMemory(&at, length, 0x33, 0, *physical, 0x10000) != 0) {
        return 0;
    }
    return at;
}

// A V# of `records` 32-bit elements at `address`.
static inline void gpu_vsharp(u32* out, u64 address, u32 records) {
    out[0] = (u32)address;
    out[1] = (u32)(address >> 32) | (4u << 16);
    out[2] = records;
    out[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15);
}

// Writes into `cmd` the dispatch of the program at `program` (64 threads a group) over `records`
// elements, its user data the V#s of `out`, `a` and `b`, then an end-of-pipe write of the 32-bit
// `label_value` to `label`, with an interrupt when `interrupt` is set. Returns the words written.
static inline u32 gpu_dispatch_commands(u32* cmd, u64 program, u64 out, u64 a, u64 b, u32 records, u64 label,
                                        u32 label_value, int interrupt) {
    u32 used = 0;
    const u32 cs[7] = {(u32)(program >> 8), (u32)(program >> 40), 0x81, (12u << 1) | (1u << 7), 64, 1, 1};
    used += (u32)sceGnmSetCsShader(cmd + used, 25, cs) == 0 ? 25 : 0;
    u32 user[12];
    gpu_vsharp(user, out, records);
    gpu_vsharp(user + 4, a, records);
    gpu_vsharp(user + 8, b, records);
    cmd[used++] = 0xC0007600u | (12u << 16); // SET_SH_REG of COMPUTE_USER_DATA_0..11
    cmd[used++] = 0x240;
    for (int i = 0; i < 12; ++i) {
        cmd[used++] = user[i];
    }
    used += (u32)sceGnmDispatchDirect(cmd + used, 9, records / 64, 1, 1, 0) == 0 ? 9 : 0;
    // EVENT_WRITE_EOP: 32-bit data, and an interrupt once the write is confirmed when asked.
    const u32 eop[6] = {0xC0044700u, 0x504, (u32)label,
                        (u32)(label >> 32) | (interrupt ? 2u << 24 : 0u) | (1u << 29), label_value, 0};
    for (int i = 0; i < 6; ++i) {
        cmd[used++] = eop[i];
    }
    return used;
}

// Submits the `words` of one command buffer; 0, or what the submission answered.
static inline int gpu_submit(const u32* cmd, u32 words) {
    const u32* addrs[1] = {cmd};
    u32 sizes[1] = {words * 4};
    return sceGnmSubmitCommandBuffers(1, addrs, sizes, 0, 0);
}

// Waits up to 3000 pauses of `pause_us` for `label` to hold `value`: 1 once it does, else 0.
static inline int gpu_wait_label(const volatile u32* label, u32 value, u32 pause_us) {
    for (int i = 0; i < 3000; ++i) {
        if (*label == value) {
            return 1;
        }
        sceKernelUsleep(pause_us);
    }
    return 0;
}
