// Coherence guest program: direct memory mapped twice, written and read by compute dispatches
// submitted through the GPU driver library (through the first mapping) and by the guest (through
// both), every word checked. The dispatches run the summing program of dispatch_shaders.h,
// out[i] = a[i] + b[i] + 3 * i, over 16384 words:
//   1. the guest fills `a` through the first mapping; the GPU writes out1 = a + 0;
//   2. the guest reads out1 through the second mapping, then through the first;
//   3. the guest writes every other word of `a` through the second mapping; the GPU writes
//      out2 = out1 + a (reading what it wrote itself and what the guest wrote);
//   4. the guest reads out2 through both mappings, and writes a few words of out2 through the
//      second mapping; the GPU adds 0 to out2 in place; the guest reads it through the first.
// Prints "coherence: checked=<words>" and ends with 0, or prints the first wrong word of each
// read ("coherence: <read> word <n>: <got> expected <want>") and ends with 1. The GPU's writes
// reach guest reads in readback mode 2 (KQ_READBACKS=2), where reads of them fault.
#include "guest_gpu.h"

#include "dispatch_shaders.h"

GUEST_PROC_PARAM(0x05050031);

typedef unsigned char u8;

enum {
    Words = 16384,
    Bytes = Words * 4,
    // The work block, mapped once.
    WorkSize = 0x100000,
    CommandOffset = 0x0,
    LabelOffset = 0xF000,
    ProgramOffset = 0x10000,
    ZerosOffset = 0x20000,
    // The shared block, mapped twice: the input, then the two outputs.
    SharedSize = 0x40000,
    InputOffset = 0x0,
    Out1Offset = 0x10000,
    Out2Offset = 0x20000,
};

static u8* work;
static u8* first;
static u8* second;
static u32 expected_out1[Words];
static u32 expected_out2[Words];
static u32 input_now[Words];
static u32 checked;
static int failed;

// out[i] = a[i] + b[i] + 3 * i, submitted and waited for by its end-of-pipe label.
static int dispatch(u64 out, u64 a, u64 b) {
    u32* cmd = (u32*)(work + CommandOffset);
    *(volatile u32*)(work + LabelOffset) = 0;
    const u32 used =
        gpu_dispatch_commands(cmd, (u64)(work + ProgramOffset), out, a, b, Words, (u64)(work + LabelOffset), 1, 0);
    if (gpu_submit(cmd, used) != 0) {
        print("coherence: submit failed\n");
        return -1;
    }
    const int waited = gpu_wait_label((volatile u32*)(work + LabelOffset), 1, 10000) ? 0 : -1;
    sceGnmSubmitDone();
    if (waited != 0) {
        print("coherence: the end-of-pipe label never came\n");
    }
    return waited;
}

// Compares every word at `view` with `expected`; reports the first wrong one.
static void check(const char* what, const u8* view, const u32* expected) {
    for (u32 i = 0; i < Words; ++i) {
        const u32 got = ((const volatile u32*)view)[i];
        if (got != expected[i]) {
            char line[160];
            int length = 0;
            for (const char* p = "coherence: "; *p != '\0'; ++p) {
                line[length++] = *p;
            }
            for (const char* p = what; *p != '\0' && length < 80; ++p) {
                line[length++] = *p;
            }
            for (const char* p = " word "; *p != '\0'; ++p) {
                line[length++] = *p;
            }
            length += format_dec(line + length, i);
            line[length++] = ':';
            line[length++] = ' ';
            length += format_hex(line + length, got);
            for (const char* p = " expected "; *p != '\0'; ++p) {
                line[length++] = *p;
            }
            length += format_hex(line + length, expected[i]);
            line[length++] = '\n';
            write(1, line, (unsigned long)length);
            failed = 1;
            return;
        }
    }
    checked += Words;
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    long work_memory = 0;
    long shared_memory = 0;
    work = (u8*)gpu_direct_block(WorkSize, &work_memory);
    if (work == 0) {
        print("coherence: no direct memory\n");
        exit(1);
    }
    void* at = gpu_direct_block(SharedSize, &shared_memory);
    void* again = 0;
    if (at == 0 || sceKernelMapDirectMemory(&again, SharedSize, 0x33, 0, shared_memory, 0x10000) != 0 || at == again) {
        print("coherence: the shared block is not mapped twice\n");
        exit(1);
    }
    first = (u8*)at;
    second = (u8*)again;
    copy_bytes(work + ProgramOffset, dispatch_sum, sizeof(dispatch_sum));
    memset(work + ZerosOffset, 0, Bytes);

    // 1. The guest fills the input through the first mapping; the GPU reads it.
    u32* input = (u32*)(first + InputOffset);
    for (u32 i = 0; i < Words; ++i) {
        input[i] = i * 5 + 1;
        expected_out1[i] = input[i] + 3 * i;
    }
    if (dispatch((u64)(first + Out1Offset), (u64)input, (u64)(work + ZerosOffset)) != 0) {
        exit(1);
    }
    // 2. The GPU's output through both mappings.
    check("out1 through the second mapping", second + Out1Offset, expected_out1);
    check("out1 through the first mapping", first + Out1Offset, expected_out1);

    // 3. The guest writes half the input through the second mapping; the GPU reads what it wrote
    // and what the guest wrote.
    for (u32 i = 0; i < Words; ++i) {
        input_now[i] = i % 2 == 0 ? 0x40000000u + i : i * 5 + 1;
        if (i % 2 == 0) {
            ((volatile u32*)(second + InputOffset))[i] = input_now[i];
        }
        expected_out2[i] = expected_out1[i] + input_now[i] + 3 * i;
    }
    if (dispatch((u64)(first + Out2Offset), (u64)(first + Out1Offset), (u64)input) != 0) {
        exit(1);
    }
    // 4. Through both mappings; then a few guest words through the second mapping, the GPU in
    // place through the first, the guest through the first.
    check("out2 through the second mapping", second + Out2Offset, expected_out2);
    check("out2 through the first mapping", first + Out2Offset, expected_out2);
    for (u32 i = 0; i < Words; i += 1000) {
        ((volatile u32*)(second + Out2Offset))[i] = 0x7000000u + i;
        expected_out2[i] = 0x7000000u + i;
    }
    for (u32 i = 0; i < Words; ++i) {
        expected_out2[i] += 3 * i;
    }
    if (dispatch((u64)(first + Out2Offset), (u64)(first + Out2Offset), (u64)(work + ZerosOffset)) != 0) {
        exit(1);
    }
    check("out2 in place through the first mapping", first + Out2Offset, expected_out2);
    check("out2 in place through the second mapping", second + Out2Offset, expected_out2);

    print_line_dec("coherence: checked=", checked);
    exit(failed ? 1 : 0);
}
