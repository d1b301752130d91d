// Test guest program for the pad library: opens the pad and reads it as a game does.
#include "guest.h"

// Calls the pad imports in a fixed order and prints each result for the host-side test to match.
// The calls expected to fail come around the good ones: an open before init, a wrong user, a wrong
// handle, an oversized count and a read after close.
GUEST_PROC_PARAM(0x04508101);

// The library fills this by offset, so order and sizes must stay: `connected` is at byte 76, its
// padding brings `timestamp` to 80, and the whole is 120 bytes.
struct pad_data {
    u32 buttons;
    unsigned char left_x, left_y, right_x, right_y, l2, r2, padding[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    unsigned char touch_count, touch_reserve[3];
    u32 touch_held_time;
    unsigned char touches[16];
    unsigned char connected, pad0[3];
    u64 timestamp;
    unsigned char extension[16];
    unsigned char connected_count, reserve[2], unique_length, unique[12];
};

int scePadInit(void);
int scePadOpen(int user, int type, int index, const void* parameter);
int scePadReadState(int handle, struct pad_data* data);
int scePadRead(int handle, struct pad_data* data, int count);
int scePadClose(int handle);
int sceKernelUsleep(u32 microseconds);

static struct pad_data data[2];

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    print_line_hex("open before init=", (u32)scePadOpen(1, 0, 0, 0));
    print_line_dec("scePadInit=", scePadInit());
    print_line_hex("open user 2=", (u32)scePadOpen(2, 0, 0, 0));
    const int handle = scePadOpen(1, 0, 0, 0);
    print_line_dec("scePadOpen=", handle);
    print_line_hex("read handle 2=", (u32)scePadReadState(2, data));
    print_line_hex("read count 65=", (u32)scePadRead(handle, data, 65));
    // The injection file is checked every 20 ms: read until it has been applied.
    int reads = 0, result = 0;
    // Ends on a failed read, on the first button, or after 400 reads of 5 ms, about two seconds,
    // so a missing injection cannot hang the guest.
    do {
        result = scePadRead(handle, data, 2);
        sceKernelUsleep(5000);
    } while (result == 1 && data[0].buttons == 0 && ++reads < 400);
    print_line_dec("scePadRead=", result);
    print_line_hex("buttons=", data[0].buttons);
    print_line_dec("left_x=", data[0].left_x);
    print_line_dec("left_y=", data[0].left_y);
    print_line_dec("connected=", data[0].connected);
    print_line_dec("scePadClose=", scePadClose(handle));
    print_line_hex("read after close=", (u32)scePadReadState(handle, data));
    exit(0);
}
