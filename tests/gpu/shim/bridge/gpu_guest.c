// Test guest program for runs with the GPU library on: "exit" ends at once, "wait" waits until
// the process is ended from outside (the window closing), "gnm" runs one frame through the GPU
// driver library and ends, "vo" flips a display buffer through the video-out library and ends.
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

struct BufferAttribute {
    u32 pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, option, reserved0;
    u64 reserved1;
};
int sceVideoOutOpen(int user, int bus, int index, const void* param);
int sceVideoOutClose(int handle);
void sceVideoOutSetBufferAttribute(struct BufferAttribute* attribute, u32 pixel_format, u32 tiling, u32 aspect,
                                   u32 width, u32 height, u32 pitch);
int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int count,
                               const struct BufferAttribute* attribute);
int sceVideoOutAddFlipEvent(long eq, int handle, void* udata);
int sceVideoOutSubmitFlip(int handle, int index, int mode, long arg);
int sceVideoOutGetEventData(const void* event, long* data);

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

// Two display buffers in direct memory, one flip of the second, heard on an event queue.
static void run_video_out(void) {
    long physical = 0;
    void* memory = 0;
    const unsigned long size = 2ul * 1280 * 720 * 4;
    print_line_dec("vo: allocate=", sceKernelAllocateDirectMemory(0, 0x10000000, size, 0x10000, 0, &physical));
    print_line_dec("vo: map=", sceKernelMapDirectMemory(&memory, size, 0x33, 0, physical, 0x10000));
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    print_line_dec("vo: open=", handle);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 1280, 720, 1280);
    void* buffers[2] = {memory, (char*)memory + size / 2};
    print_line_dec("vo: register=", sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute));
    long eq = 0;
    print_line_dec("vo: create queue=", sceKernelCreateEqueue(&eq, "vo"));
    print_line_dec("vo: add event=", sceVideoOutAddFlipEvent(eq, handle, 0));
    print_line_dec("vo: flip=", sceVideoOutSubmitFlip(handle, 1, 1, 42));
    u64 event[4];
    int out = 0;
    u32 timeout = 10000000;
    print_line_dec("vo: wait=", sceKernelWaitEqueue(eq, event, 1, &out, &timeout));
    long data = 0;
    print_line_dec("vo: event data=", sceVideoOutGetEventData(event, &data) == 0 ? data : -1);
    print_line_dec("vo: close=", sceVideoOutClose(handle));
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
    if (text_equal(mode, "vo")) {
        run_video_out();
    }
    exit(0);
}
