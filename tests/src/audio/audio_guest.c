// Test guest program for the audio libraries: one behaviour per mode, chosen by its first game
// argument.
#include "guest.h"

// A string argument picks one of two modes, "out" or "ajm", and each makes a fixed run of library
// calls and prints what comes back as labelled lines, so a host can judge it from the text. A
// failing call is printed, not acted on: the exit status is 0 once a known mode has run to its end
// and 99 for an unknown one. The static buffers start zeroed and belong to one mode or the other,
// so the modes do not depend on each other.
GUEST_PROC_PARAM(0x04508101);

// The small fields take 2+1+1+2+2 = 8 bytes, so flag is aligned without padding and the whole is
// 32 bytes. The library fills this layout, so a changed order or width would shift the values read
// back.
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

int sceAjmInitialize(long reserved, u32* context);
int sceAjmModuleRegister(u32 context, u32 codec, long reserved);
int sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* instance);
void* sceAjmBatchJobControlBufferRa(void* at, u32 instance, u64 flags, const void* input, u64 input_size,
                                    void* sideband, u64 sideband_size, const void* return_address);
void* sceAjmBatchJobRunBufferRa(void* at, u32 instance, u64 flags, const void* input, u64 input_size, void* output,
                                u64 output_size, void* sideband, u64 sideband_size, const void* return_address);
int sceAjmBatchStartBuffer(u32 context, const void* batch, u32 size, int priority, void* error, u32* id);
int sceAjmBatchWait(u32 context, u32 id, u32 timeout, void* error);
int sceAjmFinalize(u32 context);

static short samples[2 * 256];
static unsigned char stream[800];
static short decoded[2 * 256 * 8];
static u64 batch[64];

static void mode_out(void) {
    print_line_hex("sceAudioOutInit=", (u32)sceAudioOutInit());
    const int handle = sceAudioOutOpen(0xFF, 0, 0, 256, 48000, 1);
    print_line_hex("sceAudioOutOpen=", (u32)handle);
    print_line_hex("bad rate=", (u32)sceAudioOutOpen(0xFF, 0, 0, 256, 44100, 1));
    const u64 start = sceKernelGetProcessTimeCounter();
    for (int i = 0; i < 10; ++i) {
        const int r = sceAudioOutOutput(handle, samples);
        // 256 frames of two channels give 512. A good call prints nothing, which keeps the
        // expected output free of repeated lines.
        if (r != 512) {
            print_line_dec("sceAudioOutOutput=", r);
        }
    }
    // Ten buffers after the first take nine periods of 5.33 ms at least.
    const u64 took = sceKernelGetProcessTimeCounter() - start;
    // Nine periods of 256 / 48000 s are 48 ms. Dividing first rounds the counts per millisecond
    // down, so the limit can only err on the low side.
    const u64 need = sceKernelGetProcessTimeCounterFrequency() / 1000 * 48;
    print(took >= need ? "paced\n" : "not paced\n");
    struct port_state state;
    print_line_dec("sceAudioOutGetPortState=", sceAudioOutGetPortState(handle, &state));
    print_line_dec("output=", state.output);
    print_line_dec("channel=", state.channel);
    print_line_dec("sceAudioOutClose=", sceAudioOutClose(handle));
}

// Two superframes of four dual-mono 48 kHz frames (100 bytes each) whose bytes are all 0x80: a
// valid, near-silent stream.
static void mode_ajm(void) {
    u32 context = 0, instance = 0, id = 0;
    print_line_dec("sceAjmInitialize=", sceAjmInitialize(0, &context));
    print_line_dec("sceAjmModuleRegister=", sceAjmModuleRegister(context, 1, 0));
    print_line_dec("sceAjmInstanceCreate=", sceAjmInstanceCreate(context, 1, 1, &instance));
    print_line_hex("instance=", instance);
    const unsigned char config[8] = {0xFE, 0x72, 0x0C, 0x70};
    for (int i = 0; i < 800; ++i) {
        stream[i] = 0x80;
    }
    // The -1 makes a result that no job stored print as 0xFFFFFFFF, not as success.
    int init_sideband[2] = {-1, -1};
    int sideband[2 + 4 + 2] = {-1, -1};
    void* p = sceAjmBatchJobControlBufferRa(batch, instance, 1 << 14, config, 8, init_sideband, 8, 0);
    // Each builder returns where the next job goes, so the final p also gives the batch size in
    // bytes. The configuring job comes first because this one decodes on the same instance.
    p = sceAjmBatchJobRunBufferRa(p, instance, (1 << 12) | (1ul << 47), stream, 800, decoded, sizeof(decoded),
                                  sideband, sizeof(sideband), (const void*)0x1234);
    print_line_dec("sceAjmBatchStartBuffer=",
                   sceAjmBatchStartBuffer(context, batch, (u32)((char*)p - (char*)batch), 0, 0, &id));
    // The sidebands and the decoded samples belong to the jobs until this returns, so they are
    // read after it.
    print_line_dec("sceAjmBatchWait=", sceAjmBatchWait(context, id, 0, 0));
    print_line_hex("init result=", (u32)init_sideband[0]);
    print_line_hex("result=", (u32)sideband[0]);
    print_line_dec("consumed=", sideband[2]);
    print_line_dec("written=", sideband[3]);
    print_line_dec("sceAjmFinalize=", sceAjmFinalize(context));
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    // args[0] is a count; args[2] is read only when that count is at least 2.
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "out")) {
        mode_out();
    } else if (text_equal(mode, "ajm")) {
        mode_ajm();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
