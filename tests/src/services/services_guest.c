// Test guest program for the user and system services: the login event and the quit requests that
// the game sends as browser addresses. "kq:q" must end the process; the game never sees it return.
#include "guest.h"

GUEST_PROC_PARAM(0x04508101);

int sceUserServiceGetEvent(int* event);
int sceSystemServiceLaunchWebBrowser(const char* address, const void* param);
int sceKernelUsleep(u32 microseconds);

static int event[2];

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    print_line_dec("login=", sceUserServiceGetEvent(event));
    print_line_dec("user=", event[1]);
    print_line_hex("second event=", (u32)sceUserServiceGetEvent(event));
    print_line_dec("kq:p=", sceSystemServiceLaunchWebBrowser("kq:p", 0));
    print_line_dec("kq:d=", sceSystemServiceLaunchWebBrowser("kq:d", 0));
    print_line_dec("kq:d again=", sceSystemServiceLaunchWebBrowser("kq:d", 0));
    sceSystemServiceLaunchWebBrowser("kq:q", 0);
    // The quit ends the process from the window thread (or at once without a window).
    for (int i = 0; i < 3000; ++i) {
        sceKernelUsleep(5000);
    }
    print_line_dec("still running=", 1);
    exit(7);
}
