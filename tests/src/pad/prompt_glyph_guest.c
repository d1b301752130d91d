// Test guest program for the prompt glyphs: reads the pad once (which hands the input mapping's
// labels to the prompts), opens the button-icon font /app0/Halvar_Gaiji.ttf through the font
// service, renders its 'A' (the L2 prompt) at 32 pixels and prints the size of the drawn rectangle
// and an FNV-1a hash of its coverage, row by row. With the argument "key" it first reads the pad
// until the cross button (space in the default mapping) is down, at most about ten seconds.
#include "guest.h"

GUEST_PROC_PARAM(0x04508101);

typedef unsigned char u8;

struct pad_data {
    u32 buttons;
    u8 rest[116];
};

struct render_surface {
    u8* buffer;
    int width_byte;
    signed char pixel_size_byte;
    u8 pad0, style_flag, pad2;
    int width, height;
    u32 sc_x0, sc_y0, sc_x1, sc_y1;
    u8 reserved[88];
};

struct glyph_metrics {
    float values[8];
};

struct render_output {
    const void* stage;
    u8* address;
    u32 width_byte;
    u8 pixel_size_byte, pixel_format;
    unsigned short pad;
    u32 x, y, w, h;
    float image_metrics[6];
};

int scePadInit(void);
int scePadOpen(int user, int type, int index, const void* parameter);
int scePadReadState(int handle, struct pad_data* data);
int sceKernelUsleep(u32 microseconds);
int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* data, unsigned long size);
int sceKernelClose(int fd);
int sceFontCreateLibraryWithEdition(const void* memory, const void* selection, u64 edition, void** library);
int sceFontOpenFontMemory(void* library, const void* data, u32 size, const void* options, void** font);
int sceFontSetScalePixel(void* font, float width, float height);
void sceFontRenderSurfaceInit(struct render_surface* surface, void* buffer, int width_byte, int pixel_size_byte,
                              int width, int height);
int sceFontRenderCharGlyphImage(void* font, u32 code, struct render_surface* surface, float x, float y,
                                struct glyph_metrics* metrics, struct render_output* output);

enum { Side = 64 };

static u8 font_bytes[16384];
static u8 pixels[Side * Side];
static struct pad_data pad;

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const int wait_key = args[0] > 1 && text_equal((const char*)args[2], "key");
    scePadInit();
    const int handle = scePadOpen(1, 0, 0, 0);
    print_line_dec("prompt glyph: read=", scePadReadState(handle, &pad));
    if (wait_key) {
        int reads = 0;
        while ((pad.buttons & 0x4000) == 0 && ++reads < 2000) {
            sceKernelUsleep(5000);
            scePadReadState(handle, &pad);
        }
        print_line_dec("prompt glyph: key seen=", (pad.buttons & 0x4000) != 0);
    }

    const int fd = sceKernelOpen("/app0/Halvar_Gaiji.ttf", 0, 0);
    const long size = fd >= 0 ? sceKernelRead(fd, font_bytes, sizeof(font_bytes)) : -1;
    if (fd >= 0) {
        sceKernelClose(fd);
    }
    print_line_dec("prompt glyph: font bytes=", size);
    void* library = 0;
    void* font = 0;
    if (size <= 0 || sceFontCreateLibraryWithEdition(0, 0, 0, &library) != 0 ||
        sceFontOpenFontMemory(library, font_bytes, (u32)size, 0, &font) != 0 ||
        sceFontSetScalePixel(font, 32.0f, 32.0f) != 0) {
        print("prompt glyph: no font\n");
        exit(1);
    }
    struct render_surface surface;
    sceFontRenderSurfaceInit(&surface, pixels, Side, 1, Side, Side);
    struct glyph_metrics metrics;
    struct render_output output;
    print_line_dec("prompt glyph: render=",
                   sceFontRenderCharGlyphImage(font, 'A', &surface, 16.0f, 48.0f, &metrics, &output));
    u64 hash = 0xcbf29ce484222325ul;
    for (u32 y = output.y; y < output.y + output.h && y < Side; ++y) {
        for (u32 x = output.x; x < output.x + output.w && x < Side; ++x) {
            hash = (hash ^ pixels[y * Side + x]) * 0x100000001b3ul;
        }
    }
    print_line_dec("prompt glyph: width=", output.w);
    print_line_dec("prompt glyph: height=", output.h);
    print_line_hex("prompt glyph: hash=", hash);
    exit(0);
}
