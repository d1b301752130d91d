// Test guest program for runs with the GPU library on: "exit" ends at once, "wait" waits until
// the process is ended from outside (the window closing), "gnm" runs one frame through the GPU
// driver library and ends.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

int sceKernelUsleep(u32 microseconds);
int sceKernelAllocateDirectMemory(long start, long end, unsigned long length, unsigned long alignment, int type,
                                  long* physical);
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags, long physical,
                             unsigned long alignment);
int sceKernelCreateEqueue(long* eq, const char* name);
int sceKernelWaitEqueue(long eq, void* events, int num, int* out, u32* timeout);
int sceGnmAddEqEvent(long eq, u64 id, void* udata);
int sceGnmGetEqEventType(const void* event);
int sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
int sceGnmSubmitCommandBuffers(u32 count, const u32** dcbs, u32* dcb_sizes, const u32** ccbs, u32* ccb_sizes);
int sceGnmSubmitDone(void);
int sceGnmAreSubmitsAllowed(void);
u32 sceGnmGetGpuCoreClockFrequency(void);

// One frame through the GPU driver library: a draw and an end-of-pipe interrupt, heard on an event
// queue, then the frame end. The command buffer lies in direct memory, where the GPU reads.
static void run_gnm_frame(void) {
    long physical = 0;
    void* memory = 0;
    print_line_dec("gnm: allocate=", sceKernelAllocateDirectMemory(0, 0x10000000, 0x10000, 0x10000, 0, &physical));
    print_line_dec("gnm: map=", sceKernelMapDirectMemory(&memory, 0x10000, 0x33, 0, physical, 0x10000));
    u32* const dcb = (u32*)memory;
    long eq = 0;
    print_line_dec("gnm: create queue=", sceKernelCreateEqueue(&eq, "gnm"));
    print_line_dec("gnm: add event=", sceGnmAddEqEvent(eq, 64, 0));
    print_line_dec("gnm: draw=", sceGnmDrawIndexAuto(dcb, 7, 3, 0));
    // EVENT_WRITE_EOP raising the interrupt only.
    static const u32 eop[6] = {0xC0044700, 0x504, 0, 0x01000000, 0, 0};
    for (int i = 0; i < 6; ++i) {
        dcb[7 + i] = eop[i];
    }
    const u32* addrs[1] = {dcb};
    u32 sizes[1] = {13 * 4};
    print_line_dec("gnm: submit=", sceGnmSubmitCommandBuffers(1, addrs, sizes, 0, 0));
    u64 event[4];
    int out = 0;
    u32 timeout = 10000000;
    print_line_dec("gnm: wait=", sceKernelWaitEqueue(eq, event, 1, &out, &timeout));
    print_line_dec("gnm: event type=", sceGnmGetEqEventType(event));
    print_line_dec("gnm: frame end=", sceGnmSubmitDone());
    for (int i = 0; i < 1000 && !sceGnmAreSubmitsAllowed(); ++i) {
        sceKernelUsleep(10000);
    }
    print_line_dec("gnm: submits allowed=", sceGnmAreSubmitsAllowed());
    print_line_dec("gnm: clock=", sceGnmGetGpuCoreClockFrequency());
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    print("guest: running\n");
    if (text_equal(mode, "wait")) {
        print("guest: waiting\n");
        for (;;) {
            sceKernelUsleep(10000);
        }
    }
    if (text_equal(mode, "gnm")) {
        run_gnm_frame();
    }
    exit(0);
}
