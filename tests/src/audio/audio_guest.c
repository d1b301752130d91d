// Test guest program for the audio libraries: one behaviour per mode, chosen by its first game
// argument.
#include "guest.h"

GUEST_PROC_PARAM(0x04508101);

struct port_state {
    unsigned short output;
    unsigned char channel;
    unsigned char reserved;
    short volume;
    unsigned short reroute;
    u64 flag;
    u64 reserved64[2];
};

int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, u32 length, u32 rate, u32 param);
int sceAudioOutOutput(int handle, const void* buffer);
int sceAudioOutGetPortState(int handle, struct port_state* state);
int sceAudioOutClose(int handle);
u64 sceKernelGetProcessTimeCounter(void);
u64 sceKernelGetProcessTimeCounterFrequency(void);

static short samples[2 * 256];

static void mode_out(void) {
    print_line_hex("sceAudioOutInit=", (u32)sceAudioOutInit());
    const int handle = sceAudioOutOpen(0xFF, 0, 0, 256, 48000, 1);
    print_line_hex("sceAudioOutOpen=", (u32)handle);
    print_line_hex("bad rate=", (u32)sceAudioOutOpen(0xFF, 0, 0, 256, 44100, 1));
    const u64 start = sceKernelGetProcessTimeCounter();
    for (int i = 0; i < 10; ++i) {
        const int r = sceAudioOutOutput(handle, samples);
        if (r != 512) {
            print_line_dec("sceAudioOutOutput=", r);
        }
    }
    // Ten buffers after the first take nine periods of 5.33 ms at least.
    const u64 took = sceKernelGetProcessTimeCounter() - start;
    const u64 need = sceKernelGetProcessTimeCounterFrequency() / 1000 * 48;
    print(took >= need ? "paced\n" : "not paced\n");
    struct port_state state;
    print_line_dec("sceAudioOutGetPortState=", sceAudioOutGetPortState(handle, &state));
    print_line_dec("output=", state.output);
    print_line_dec("channel=", state.channel);
    print_line_dec("sceAudioOutClose=", sceAudioOutClose(handle));
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "out")) {
        mode_out();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
