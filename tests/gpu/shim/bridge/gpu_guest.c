// Test guest program for runs with the GPU library on: "exit" ends at once, "wait" waits until
// the process is ended from outside (the window closing).
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

int sceKernelUsleep(u32 microseconds);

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
    exit(0);
}
