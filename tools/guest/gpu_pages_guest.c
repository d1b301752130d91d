// GPU-pages guest program: the runtime writes its outputs into a page the GPU has just written,
// as games do that keep CPU structures beside GPU data in direct memory. Each round submits compute
// dispatches (the summing program of dispatch_shaders.h, out[i] = a[i] + b[i] + 3 * i) that write
// the first 3840 bytes of one 4 KiB page; the runtime's outputs go into the page's last 256 bytes.
// The mode is the first game argument:
//   events: each round is a burst of 6 command buffers, each ending in an end-of-pipe interrupt
//     (sceGnmAddEqEvent on an event queue) and a label; the guest waits with sceKernelWaitEqueue,
//     its event array in that page, until the last label came. Every event must be the
//     end-of-pipe event.
//   memory: each round has one dispatch write the page, queues 2 more and, while they run and a
//     second thread keeps changing the protection of an unrelated page (sceKernelMprotect),
//     asks one memory export (in turn) with its outputs in that page:
//     sceKernelQueryMemoryProtection, sceKernelVirtualQuery, sceKernelGetDirectMemoryType,
//     sceKernelAvailableFlexibleMemorySize, or the in-out address of sceKernelMapDirectMemory,
//     sceKernelMapFlexibleMemory and sceKernelReserveVirtualRange (each unmapped again). Every
//     output must be what the export answers.
//   files: each round has one dispatch write the page, queues 2 more and, while they run, has one
//     export (in turn) read or write a buffer that begins in the page's last 256 bytes: the icon of
//     a mounted save (sceSaveDataSaveIcon, 200 bytes), a photo-sized JPEG encoded into it
//     (sceJpegEncEncode, saved to the photo album), a directory listing of the save's folder
//     (sceKernelGetdirentries, its base first, then 1 KiB of records) and a resolver's lookup and
//     status (sceNetResolverStartNtoa of "localhost", sceNetResolverGetError). Prints
//     "gpu pages: jpeg bytes=<n>" for each photo; the runner checks the icon and photo files.
// After the last round the GPU's words of the page are checked. Prints "gpu pages: <mode>
// rounds=<n>" and ends with 0, or prints the first wrong value ("gpu pages: <what> ...") and ends
// with 1. The GPU's page is protected by readback modes 1 and 2 (KQ_READBACKS).
#include "guest_gpu.h"
#include "guest_libraries.h"

#include "dispatch_shaders.h"

GUEST_PROC_PARAM(0x05050031);

typedef struct guest_thread* pthread;
typedef void* (*thread_entry)(void*);
typedef unsigned char u8;

int scePthreadCreate(pthread* out, void* attr, thread_entry entry, void* arg, const char* name);
int scePthreadJoin(pthread thread, void** result);
int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelReserveVirtualRange(void** address, unsigned long length, int flags, unsigned long alignment);
int sceKernelMunmap(void* address, unsigned long length);
int sceKernelMprotect(const void* address, unsigned long length, int protection);
int sceKernelQueryMemoryProtection(void* address, void** start, void** end, u32* protection);
int sceKernelVirtualQuery(const void* address, int flags, void* info, unsigned long info_size);
int sceKernelGetDirectMemoryType(long offset, int* type, long* start, long* end);
int sceKernelAvailableFlexibleMemorySize(unsigned long* size);
int sceKernelCreateEqueue(long* eq, const char* name);
int sceKernelWaitEqueue(long eq, void* events, int num, int* out, u32* timeout);
int sceGnmAddEqEvent(long eq, u64 id, void* udata);
int sceKernelOpen(const char* path, int flags, int mode);
int sceKernelClose(int fd);
int sceKernelGetdirentries(int fd, char* buffer, int size, long* basep);

int sceContentExportInit(void* param);

int sceNetInit(void);
int sceNetPoolCreate(const char* name, int size, int flags);
int sceNetResolverCreate(const char* name, int pool, int flags);
int sceNetResolverStartNtoa(int rid, const char* hostname, u32* addr, int timeout, int retry, int flags);
int sceNetResolverGetError(int rid, int* status);

enum {
    Rounds = 28,
    FileRounds = 8,
    Burst = 6,
    Eop = 64, // the end-of-pipe interrupt's event number
    GpuWords = 960,
    // The work block: command buffers, the label (its own page), the program and the inputs.
    WorkSize = 0x40000,
    CommandOffset = 0x0,
    CommandStride = 0x400,
    LabelOffset = 0x8000,
    ProgramOffset = 0x10000,
    InputOffset = 0x20000,
    ZerosOffset = 0x30000,
    // The shared block: the GPU writes the first 3840 bytes of its second host page; the files
    // mode's buffers run on from the page's last 256 bytes (a JPEG to the block's end).
    SharedSize = 0x100000,
    PageOffset = 0x1000,
    OutputsOffset = PageOffset + GpuWords * 4,
};

struct event {
    u64 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    u64 data;
    void* udata;
};

struct query_info {
    u64 start;
    u64 end;
    u64 offset;
    int protection;
    int memory_type;
    u32 flags;
    char name[32];
};

// The runtime's outputs in the GPU's page, after its words.
struct outputs {
    union {
        struct event events[8];
        struct {
            void* start;
            void* end;
            u32 protection;
            u32 pad;
            struct query_info info;
            int type;
            int pad2;
            long type_start;
            long type_end;
            unsigned long available;
            void* direct_slot;
            void* flexible_slot;
            void* reserve_slot;
        } memory;
    };
};
_Static_assert(sizeof(struct outputs) <= 4096 - GpuWords * 4, "the outputs fit after the GPU's words");

enum {
    IconBytes = 200,
    ListingBytes = 1024,
    PhotoSide = 1024, // the album's photo size
    // The photo's pixels and the encoder's memory.
    PhotoSize = 0x800000,
    EncoderOffset = PhotoSide * PhotoSide * 4,
};

// What the files mode opened once.
static struct mount_point save_point;
static void* encoder;
static u32* photo_pixels;
static int resolver;

static u8 icon_byte(u32 i) {
    return (u8)(i * 7 + 11);
}

static u8* work;
static u8* shared;
static long shared_physical;
static long spare_physical;
static u8* unrelated;
static volatile int stop_protecting;
static int event_marker;
static int failed;

static void fail(const char* what, u64 got, u64 want) {
    if (failed) {
        return;
    }
    failed = 1;
    char line[200];
    int length = 0;
    for (const char* p = "gpu pages: "; *p != '\0'; ++p) {
        line[length++] = *p;
    }
    for (const char* p = what; *p != '\0' && length < 120; ++p) {
        line[length++] = *p;
    }
    line[length++] = ' ';
    length += format_hex(line + length, got);
    for (const char* p = " expected "; *p != '\0'; ++p) {
        line[length++] = *p;
    }
    length += format_hex(line + length, want);
    line[length++] = '\n';
    write(1, line, (unsigned long)length);
}

static void expect(const char* what, u64 got, u64 want) {
    if (got != want) {
        fail(what, got, want);
    }
}

// Queues one command buffer: the dispatch over the GPU's words of the page, then an end-of-pipe
// write of `label_value` with an interrupt.
static void submit(u32 slot, u32 label_value) {
    u32* cmd = (u32*)(work + CommandOffset + slot * CommandStride);
    const u32 used = gpu_dispatch_commands(cmd, (u64)(work + ProgramOffset), (u64)(shared + PageOffset),
                                           (u64)(work + InputOffset), (u64)(work + ZerosOffset), GpuWords,
                                           (u64)(work + LabelOffset), label_value, 1);
    if (gpu_submit(cmd, used) != 0) {
        fail("submit", 1, 0);
    }
}

static int label_reached(u32 value) {
    return *(volatile u32*)(work + LabelOffset) == value;
}

static void wait_label(u32 value) {
    gpu_wait_label((volatile u32*)(work + LabelOffset), value, 2000);
    expect("end-of-pipe label", *(volatile u32*)(work + LabelOffset), value);
}

static void events_round(long eq, u32 round) {
    struct outputs* out = (struct outputs*)(shared + OutputsOffset);
    const u32 last = round * Burst + Burst;
    for (u32 i = 0; i < Burst; ++i) {
        submit(i, round * Burst + i + 1);
    }
    sceGnmSubmitDone();
    for (int waits = 0; waits < 200 && !label_reached(last) && !failed; ++waits) {
        int count = -1;
        u32 timeout = 100000;
        const int r = sceKernelWaitEqueue(eq, out->events, 8, &count, &timeout);
        if (r == (int)0x8002003C) {
            continue; // timed out: the labels say whether more is to come
        }
        expect("sceKernelWaitEqueue", (u32)r, 0);
        expect("events taken", count >= 1 && count <= 8, 1);
        for (int e = 0; e < count && e < 8; ++e) {
            expect("event ident", out->events[e].ident, Eop);
            expect("event filter", (u64)(long)out->events[e].filter, (u64)(long)-14);
            expect("event udata", (u64)out->events[e].udata, (u64)&event_marker);
        }
    }
    wait_label(last);
}

static void* protect_loop(void* argument) {
    (void)argument;
    // A moment between changes: the memory lock does not queue its writers fairly, and a writer
    // that takes it back at once can keep the guest's maps waiting for as long as it loops.
    for (u32 i = 0; !stop_protecting; ++i) {
        sceKernelMprotect(unrelated, 0x4000, (i & 1) != 0 ? 1 : 3);
        sceKernelUsleep(100);
    }
    return 0;
}

// One dispatch writes the page (and is waited for), two more are queued; the label the last
// writes.
static u32 start_round(u32 round) {
    submit(0, round * 3 + 1);
    wait_label(round * 3 + 1);
    submit(1, round * 3 + 2);
    submit(2, round * 3 + 3);
    sceGnmSubmitDone();
    return round * 3 + 3;
}

// One export per round, in turn, so that each meets the page as the GPU left it: the guest clears
// the outputs, one dispatch writes the page (and is waited for), two more are queued, then the
// export writes its outputs while they run.
static void memory_round(u32 round) {
    struct outputs* out = (struct outputs*)(shared + OutputsOffset);
    memset(out, 0, sizeof(*out));
    const u32 last = start_round(round);

    switch (round % 7) {
    case 0:
        expect("sceKernelQueryMemoryProtection",
               (u32)sceKernelQueryMemoryProtection(shared + 0x100, &out->memory.start, &out->memory.end,
                                                   &out->memory.protection),
               0);
        expect("protected range holds the block",
               (u64)out->memory.start <= (u64)shared && (u64)out->memory.end >= (u64)(shared + SharedSize), 1);
        expect("protection", out->memory.protection, 0x33);
        break;
    case 1:
        expect("sceKernelVirtualQuery",
               (u32)sceKernelVirtualQuery(shared, 0, &out->memory.info, sizeof(out->memory.info)), 0);
        expect("query start", out->memory.info.start, (u64)shared);
        expect("query offset", out->memory.info.offset, (u64)shared_physical);
        expect("query flags", out->memory.info.flags, 0x12);
        break;
    case 2:
        expect("sceKernelGetDirectMemoryType",
               (u32)sceKernelGetDirectMemoryType(shared_physical, &out->memory.type, &out->memory.type_start,
                                                 &out->memory.type_end),
               0);
        expect("direct block start", (u64)out->memory.type_start, (u64)shared_physical);
        expect("direct block end", (u64)out->memory.type_end, (u64)(shared_physical + SharedSize));
        break;
    case 3:
        expect("sceKernelAvailableFlexibleMemorySize",
               (u32)sceKernelAvailableFlexibleMemorySize(&out->memory.available), 0);
        expect("some flexible memory", out->memory.available != 0, 1);
        break;
    case 4:
        expect("sceKernelMapDirectMemory",
               (u32)sceKernelMapDirectMemory(&out->memory.direct_slot, 0x4000, 0x33, 0, spare_physical, 0x4000), 0);
        expect("direct map placed", out->memory.direct_slot != 0, 1);
        sceKernelMunmap(out->memory.direct_slot, 0x4000);
        break;
    case 5:
        expect("sceKernelMapFlexibleMemory", (u32)sceKernelMapFlexibleMemory(&out->memory.flexible_slot, 0x4000, 3, 0),
               0);
        expect("flexible map placed", out->memory.flexible_slot != 0, 1);
        sceKernelMunmap(out->memory.flexible_slot, 0x4000);
        break;
    default:
        expect("sceKernelReserveVirtualRange",
               (u32)sceKernelReserveVirtualRange(&out->memory.reserve_slot, 0x4000, 0, 0x4000), 0);
        expect("range reserved", out->memory.reserve_slot != 0, 1);
        sceKernelMunmap(out->memory.reserve_slot, 0x4000);
        break;
    }
    wait_label(last);
}

static void files_setup(void) {
    expect("sceSaveDataInitialize3", (u32)sceSaveDataInitialize3(0), 0);
    struct dir_name dir;
    memset(&dir, 0, sizeof(dir));
    copy_bytes(dir.data, "SLOT1", 6);
    struct mount2 request;
    memset(&request, 0, sizeof(request));
    request.user = 1;
    request.dir = &dir;
    request.mode = 0x22; // read-write, created when missing
    struct mount_result result;
    expect("sceSaveDataMount2", (u32)sceSaveDataMount2(&request, &result), 0);
    save_point = result.point;

    expect("sceContentExportInit", (u32)sceContentExportInit(0), 0);
    void* at = 0;
    expect("photo memory", (u32)sceKernelMapFlexibleMemory(&at, PhotoSize, 3, 0), 0);
    photo_pixels = (u32*)at;
    for (u32 y = 0; y < PhotoSide; ++y) {
        for (u32 x = 0; x < PhotoSide; ++x) {
            photo_pixels[y * PhotoSide + x] = ((x ^ y) * 7 & 0xFF) | (x & 0xFF) << 8 | (y & 0xFF) << 16 | 0xFF000000u;
        }
    }
    const struct JpegEncCreateParam create = {sizeof(struct JpegEncCreateParam), 0};
    const int need = sceJpegEncQueryMemorySize(&create);
    expect("encoder memory", need > 0 && (u32)need <= PhotoSize - EncoderOffset, 1);
    expect("sceJpegEncCreate",
           (u32)sceJpegEncCreate(&create, (u8*)at + EncoderOffset, (u32)need, &encoder), 0);

    expect("sceNetInit", (u32)sceNetInit(), 0);
    const int pool = sceNetPoolCreate("gpu pages", 16384, 0);
    expect("sceNetPoolCreate", pool > 0, 1);
    resolver = sceNetResolverCreate("gpu pages", pool, 0);
    expect("sceNetResolverCreate", resolver > 0, 1);
}

// One export per round, in turn, each with its buffer beginning after the GPU's words, as the
// memory mode does.
static void files_round(u32 round) {
    u8* out = shared + OutputsOffset;
    for (u32 i = 0; i < IconBytes; ++i) {
        out[i] = icon_byte(i);
    }
    const u32 last = start_round(round);

    switch (round % 4) {
    case 0: {
        struct icon icon;
        memset(&icon, 0, sizeof(icon));
        icon.buffer = out;
        icon.buffer_size = icon.data_size = IconBytes;
        expect("sceSaveDataSaveIcon", (u32)sceSaveDataSaveIcon(&save_point, &icon), 0);
        break;
    }
    case 1: {
        const struct JpegEncEncodeParam param =
            jpeg_square_rgba(photo_pixels, PhotoSide, out, SharedSize - OutputsOffset);
        struct JpegEncOutputInfo info;
        const int size = sceJpegEncEncode(encoder, &param, &info);
        expect("sceJpegEncEncode", size > 0, 1);
        expect("jpeg start", out[0] == 0xFF && out[1] == 0xD8, 1);
        print_line_dec("gpu pages: jpeg bytes=", size);
        break;
    }
    case 2: {
        const int fd = sceKernelOpen("/savedata0", 0x20000, 0); // a directory, read only
        expect("sceKernelOpen /savedata0", fd >= 0, 1);
        long* base = (long*)out;
        *base = -1;
        char* records = (char*)(out + 8);
        const int got = sceKernelGetdirentries(fd, records, ListingBytes, base);
        expect("sceKernelGetdirentries", got > 0, 1);
        expect("listing base", (u64)*base, 0);
        int dot = 0;
        for (int at = 0; at < got && at + 8 <= ListingBytes;) {
            const unsigned short length = *(const unsigned short*)(records + at + 4);
            expect("record length", length >= 16 && length % 8 == 0, 1);
            if (length < 16) {
                break;
            }
            dot |= records[at + 7] == 1 && records[at + 8] == '.';
            at += length;
        }
        expect("listing holds \".\"", dot, 1);
        sceKernelClose(fd);
        break;
    }
    default: {
        u32* address = (u32*)(out + 8);
        int* status = (int*)out;
        *address = 0;
        *status = -1;
        expect("sceNetResolverStartNtoa", (u32)sceNetResolverStartNtoa(resolver, "localhost", address, 0, 0, 0), 0);
        expect("resolved address", *address, 0x0100007F);
        expect("sceNetResolverGetError", (u32)sceNetResolverGetError(resolver, status), 0);
        expect("resolver status", (u32)*status, 0);
        break;
    }
    }
    wait_label(last);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    const int events = text_equal(mode, "events");
    const int files = text_equal(mode, "files");
    if (!events && !files && !text_equal(mode, "memory")) {
        print("gpu pages: the mode is events, memory or files\n");
        exit(1);
    }
    long work_physical = 0;
    work = (u8*)gpu_direct_block(WorkSize, &work_physical);
    if (work == 0) {
        print("gpu pages: no direct memory\n");
        exit(1);
    }
    shared = (u8*)gpu_direct_block(SharedSize, &shared_physical);
    if (shared == 0 || sceKernelAllocateDirectMemory(0, 0x40000000, 0x4000, 0x4000, 0, &spare_physical) != 0) {
        print("gpu pages: no direct memory\n");
        exit(1);
    }
    void* at = 0;
    if (sceKernelMapFlexibleMemory(&at, 0x4000, 3, 0) != 0) {
        print("gpu pages: no flexible memory\n");
        exit(1);
    }
    unrelated = (u8*)at;
    copy_bytes(work + ProgramOffset, dispatch_sum, sizeof(dispatch_sum));
    memset(work + ZerosOffset, 0, GpuWords * 4);
    for (u32 i = 0; i < GpuWords; ++i) {
        ((u32*)(work + InputOffset))[i] = i * 7 + 5;
    }
    *(volatile u32*)(work + LabelOffset) = 0;

    long eq = 0;
    pthread protector = 0;
    if (events) {
        if (sceKernelCreateEqueue(&eq, "gpu pages") != 0 || sceGnmAddEqEvent(eq, Eop, &event_marker) != 0) {
            print("gpu pages: no end-of-pipe event\n");
            exit(1);
        }
    } else if (files) {
        files_setup();
    } else if (scePthreadCreate(&protector, 0, protect_loop, 0, "protector") != 0) {
        print("gpu pages: no second thread\n");
        exit(1);
    }
    const u32 total = files ? FileRounds : Rounds;
    u32 rounds = 0;
    for (; rounds < total && !failed; ++rounds) {
        if (events) {
            events_round(eq, rounds);
        } else if (files) {
            files_round(rounds);
        } else {
            memory_round(rounds);
        }
    }
    if (!events && !files) {
        stop_protecting = 1;
        scePthreadJoin(protector, 0);
    }
    // The GPU's words of the page survived the runtime's writes beside them.
    for (u32 i = 0; i < GpuWords && !failed; ++i) {
        expect("GPU word", ((volatile u32*)(shared + PageOffset))[i], i * 7 + 5 + 3 * i);
    }
    print_line_value(events  ? "gpu pages: events rounds="
                     : files ? "gpu pages: files rounds="
                             : "gpu pages: memory rounds=",
                     "", rounds, 0);
    exit(failed ? 1 : 0);
}
