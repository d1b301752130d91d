// The file-system and save-data guest program: uses the console's file and save-data calls as a
// game does, one scenario per mode (its first game argument), and prints what it sees.
#include "guest.h"
#include "guest_libraries.h"

// Runs one scenario chosen by guest_main from the mode word, then exits with status 0, so the
// printed lines and not the exit status carry the results. Save scenarios share one order:
// initialize the library, mount SLOT1 through mount_slot, work under /savedata0 or through the
// mount point, close files, then unmount. Two of them loop until they are killed, and others read
// back or delete what an earlier run left on disk. The scenarios that write bulk data share the
// static buffer `block` and fill it before use.
GUEST_PROC_PARAM(0x05050031);

// Filled in by the kernel call, so field order and widths must stay as they are: with 8-byte
// longs, `size` lies at offset 72 and the whole is 120 bytes.
struct guest_stat {
    u32 dev, ino;
    unsigned short mode, nlink;
    u32 uid, gid, rdev;
    long atime[2], mtime[2], ctime[2];
    long size, blocks;
    u32 blksize, flags, gen;
    int lspare;
    long birthtime[2];
};

// The pads spell out the alignment gaps around the 8-byte pointers, giving 64 bytes in all.
// Callers zero the whole struct first, so fields they don't set reach the library as 0.
struct delete_request {
    int user, pad;
    const void* title;
    const struct dir_name* dir;
    u32 unused;
    unsigned char reserved[32];
    int pad2;
};
struct search_cond {
    int user, pad;
    const void* title;
    const struct dir_name* dir;
    u32 key, order;
    unsigned char reserved[32];
};
// The caller supplies `names` and its capacity; the call reports back through `hits` and
// `set_count`. Only `set_count` says how many entries of `names` may be read.
struct search_result {
    u32 hits;
    int pad;
    struct dir_name* names;
    u32 names_capacity, set_count;
    void* params;
    void* infos;
    unsigned char reserved[12];
    int pad2;
};

int sceKernelOpen(const char* path, int flags, int mode);
int open(const char* path, int flags, int mode);
int sceKernelClose(int fd);
long sceKernelRead(int fd, void* buffer, u64 size);
long sceKernelWrite(int fd, const void* buffer, u64 size);
long sceKernelPwrite(int fd, const void* buffer, u64 size, long offset);
int sceKernelFstat(int fd, struct guest_stat* st);
int sceKernelGetdirentries(int fd, char* buffer, int size, long* basep);
int sceSaveDataDirNameSearch(const struct search_cond* cond, struct search_result* result);
int sceSaveDataDelete(const struct delete_request* request);
int sceSaveDataSetupSaveDataMemory(int user, u64 size, const void* param);
int sceSaveDataSetSaveDataMemory(int user, const void* buffer, u64 size, long offset);
int sceSaveDataGetSaveDataMemory(int user, void* buffer, u64 size, long offset);
int sceNpTrophyCreateContext(int* context, int user, u32 service_label, u64 options);
int sceNpTrophyUnlockTrophy(int context, int handle, int id, int* platinum);
int sceNpTrophyGetTrophyInfo(int context, int handle, int id, void* details, void* data);

// Guest flag values, which differ from those of a Linux host: 0x200 creates here, but is O_TRUNC
// on x86 Linux.
enum { O_READ = 0, O_WRITE = 1, O_CREATE = 0x200, O_TRUNCATE = 0x400, O_DIRECTORY = 0x20000 };

static void line(const char* label, long value) {
    print_line_dec(label, value);
}

// For calls that may fail: the cast to 32 bits drops the sign extension, so a negative status
// prints as its plain error code, such as 0x80020002 for guest errno 2.
static void code(const char* label, int value) {
    print_line_hex(label, (u32)value);
}

// Writes exactly `length` bytes, so `value` needs no terminator; file contents and directory names
// are printed this way. `length` must not be negative, since it is cast to unsigned.
static void text(const char* label, const char* value, long length) {
    print(label);
    write(1, value, (u64)length);
    print("\n");
}

// Copies the terminator too and checks no bound, so `out` must hold the text plus one byte.
static void copy_text(char* out, const char* in) {
    while ((*out++ = *in++) != '\0') {
    }
}

static void mode_files(void) {
    char buffer[64];
    int fd = sceKernelOpen("/app0/data/hello.txt", O_READ, 0);
    line("open=", fd);
    const long n = sceKernelRead(fd, buffer, sizeof(buffer));
    text("read=", buffer, n);
    struct guest_stat st;
    line("fstat=", sceKernelFstat(fd, &st));
    line("size=", st.size);
    line("close=", sceKernelClose(fd));

    fd = open("data/hello.txt", O_READ, 0); // relative: below /app0
    text("relative=", buffer, sceKernelRead(fd, buffer, sizeof(buffer)));
    sceKernelClose(fd);
    code("write into the game=", sceKernelOpen("/app0/new.txt", O_WRITE | O_CREATE | O_TRUNCATE, 0));
    code("missing=", sceKernelOpen("/app0/missing.txt", O_READ, 0));
    // Decimal here, because a POSIX call reports failure as -1 and not as an error code.
    line("posix missing=", open("/app0/missing.txt", O_READ, 0));

    fd = sceKernelOpen("/app0/sce_sys", O_READ | O_DIRECTORY, 0);
    char entries[512];
    long base = -1;
    long got;
    // One call returns as many records as fit in `entries`, so it is repeated until it gives 0 at
    // the end of the folder or a negative error.
    while ((got = sceKernelGetdirentries(fd, entries, sizeof(entries), &base)) > 0) {
        for (long at = 0; at < got;) {
            // In each record, the 16-bit record length is at offset 4, the name length at 7 and
            // the name at 8. Stepping by the record length, not the name length, also skips the
            // padding after the name.
            const unsigned short length = *(const unsigned short*)(entries + at + 4);
            text("entry=", entries + at + 8, (unsigned char)entries[at + 7]);
            at += length;
        }
    }
    sceKernelClose(fd);

    fd = sceKernelOpen("/app0/sound/voice.fsb", O_READ, 0);
    line("sound=", sceKernelRead(fd, buffer, sizeof(buffer)));
    sceKernelClose(fd);
    fd = sceKernelOpen("/app0/textures.bin", O_READ, 0);
    text("mod=", buffer, sceKernelRead(fd, buffer, sizeof(buffer)));
    sceKernelClose(fd);

    fd = sceKernelOpen("/temp0/out.txt", O_WRITE | O_CREATE | O_TRUNCATE, 0);
    const char* message = "written by the guest";
    line("write=", sceKernelWrite(fd, message, text_length(message)));
    sceKernelClose(fd);
}

// Mounts SLOT1 for user 1 and hands the mount point back through `point`. A negative return is the
// call's error; otherwise it is the status field of the result, so callers test for less than 0.
// The scenarios that open a save file without O_CREATE pass mode 0x2, the others 0x22.
static int mount_slot(int mode, struct mount_point* point) {
    struct dir_name dir = {{0}};
    copy_text(dir.data, "SLOT1");
    struct mount2 request;
    memset(&request, 0, sizeof(request));
    request.user = 1;
    request.dir = &dir;
    request.mode = (u32)mode;
    struct mount_result result;
    const int status = sceSaveDataMount2(&request, &result);
    *point = result.point;
    return status < 0 ? status : (int)result.status;
}

static void mode_save(void) {
    line("initialize=", sceSaveDataInitialize3(0));
    struct mount_point point;
    line("mount status=", mount_slot(0x22, &point));
    print("point=");
    print(point.data);
    print("\n");
    const int fd = sceKernelOpen("/savedata0/progress.dat", O_WRITE | O_CREATE | O_TRUNCATE, 0);
    line("save write=", sceKernelWrite(fd, "level 7", 7));
    line("save close=", sceKernelClose(fd));
    // The length 10 counts the terminator of the 9-letter title. Parameters and icon are addressed
    // by the mount point, so both come before the unmount.
    line("set param=", sceSaveDataSetParam(&point, 1, "Chapter 7", 10));
    struct icon icon;
    memset(&icon, 0, sizeof(icon));
    icon.buffer = "PNG!";
    icon.buffer_size = icon.data_size = 4;
    line("icon=", sceSaveDataSaveIcon(&point, &icon));
    line("unmount=", sceSaveDataUmount(&point));
    // The same point a second time, to show what the library answers once it is no longer mounted.
    code("unmount again=", sceSaveDataUmount(&point));

    struct dir_name pattern = {{0}};
    copy_text(pattern.data, "SLOT%");
    struct search_cond cond;
    memset(&cond, 0, sizeof(cond));
    cond.user = 1;
    cond.dir = &pattern;
    struct dir_name names[4];
    struct search_result result;
    memset(&result, 0, sizeof(result));
    result.names = names;
    result.names_capacity = 4;
    // Searches by the pattern SLOT% rather than the exact name, after the unmount, with room for
    // four names.
    line("search=", sceSaveDataDirNameSearch(&cond, &result));
    line("hits=", result.hits);
    for (u32 i = 0; i < result.set_count; ++i) {
        print("found=");
        print(names[i].data);
        print("\n");
    }

    line("memory setup=", sceSaveDataSetupSaveDataMemory(1, 32, 0));
    // Puts "memo" in bytes 4 to 7 of the 32-byte memory. The read below fetches bytes 0 to 7, so
    // the text is found at `memory + 4`.
    line("memory set=", sceSaveDataSetSaveDataMemory(1, "memo", 4, 4));
    char memory[8];
    line("memory get=", sceSaveDataGetSaveDataMemory(1, memory, 8, 0));
    text("memory=", memory + 4, 4);
    // Asks for bytes 30 to 37, which run past the 32 bytes set up.
    code("memory beyond=", sceSaveDataGetSaveDataMemory(1, memory, 8, 30));
}

// Mounts the save and rewrites its file until the process is killed.
static void mode_save_hang(void) {
    sceSaveDataInitialize3(0);
    struct mount_point point;
    line("mount status=", mount_slot(0x2, &point));
    const int fd = sceKernelOpen("/savedata0/progress.dat", O_WRITE, 0);
    // The file is opened without O_TRUNCATE, so only its first 16 bytes change: this text in bytes
    // 0 to 7, then a counter rewritten in bytes 8 to 15. "writing" is printed after this call, so
    // whoever sees it knows the save has already been modified. The file is never closed or
    // unmounted.
    sceKernelPwrite(fd, "partial!", 8, 0);
    print("writing\n");
    for (long i = 0;; ++i) {
        sceKernelPwrite(fd, &i, sizeof(i), 8);
    }
}

// Reads progress.dat from an existing SLOT1, then closes and unmounts before deleting. The second
// delete reuses the request to show the answer for a save that is gone.
static void mode_save_delete(void) {
    sceSaveDataInitialize3(0);
    struct mount_point point;
    line("mount status=", mount_slot(0x2, &point));
    char buffer[64];
    const int fd = sceKernelOpen("/savedata0/progress.dat", O_READ, 0);
    text("progress=", buffer, sceKernelRead(fd, buffer, sizeof(buffer)));
    sceKernelClose(fd);
    line("unmount=", sceSaveDataUmount(&point));
    struct dir_name dir = {{0}};
    copy_text(dir.data, "SLOT1");
    struct delete_request request;
    memset(&request, 0, sizeof(request));
    request.user = 1;
    request.dir = &dir;
    line("delete=", sceSaveDataDelete(&request));
    code("delete again=", sceSaveDataDelete(&request));
}

// The game argument `index` (0: the mode) as text, or "".
static const char* word(const u64* args, u64 index) {
    // args[0] is the count and the arguments start at args[1], so the mode is args[2]. With
    // args[0] = 4, index 2 passes the test (4 > 3) and reads args[4], the last one; index 3 gives
    // "".
    return args[0] > 1 + index ? (const char*)args[2 + index] : "";
}

// Stops at the first character that is not a digit: "12x" gives 12, while "" or a leading minus
// gives 0. A missing argument therefore counts as 0.
static long number(const char* text) {
    long n = 0;
    while (*text >= '0' && *text <= '9') {
        n = n * 10 + (*text++ - '0');
    }
    return n;
}

// The prefix is 11 characters long, so the name overwrites its terminator. With the callers'
// 64-byte buffers a name may have at most 52 characters.
static void save_path(char* out, const char* name) {
    copy_text(out, "/savedata0/");
    copy_text(out + 11, name);
}

// Static because 64 KiB is a lot for a stack. Its contents don't carry over between uses: refill
// it before writing from it.
static unsigned char block[65536];

// Writes <kib> KiB of the letter <fill> to save file <name>, truncated when <truncate> is 1, in
// 64 KiB writes; prints the first failure, what was written and what close answered.
static void mode_disk_save(const u64* args) {
    sceSaveDataInitialize3(0);
    struct mount_point point;
    code("mount=", mount_slot(0x22, &point));
    char path[64];
    save_path(path, word(args, 1));
    const long total = number(word(args, 2)) * 1024;
    // Without truncation the writes still start at offset 0, so an older, longer file keeps its
    // tail.
    const int fd = sceKernelOpen(path, O_WRITE | O_CREATE | (number(word(args, 3)) ? O_TRUNCATE : 0), 0);
    if (fd < 0) {
        code("open=", fd);
    } else {
        memset(block, word(args, 4)[0], sizeof(block));
        long written = 0;
        while (written < total) {
            // The last write is cut to what remains: 100 KiB goes out as 65536 and then 36864
            // bytes. After a short write the loop may restart at the beginning of `block`, because
            // all its bytes are the same.
            const long chunk = total - written < (long)sizeof(block) ? total - written : (long)sizeof(block);
            const long n = sceKernelWrite(fd, block, (u64)chunk);
            if (n < 0) {
                code("write=", (int)n);
                break;
            }
            written += n;
        }
        // Reached after a failed write too. Close is reported separately because an error can
        // surface only there.
        line("written=", written);
        code("close=", sceKernelClose(fd));
    }
    code("unmount=", sceSaveDataUmount(&point));
}

// Parameters, icon, the save-data memory and one trophy, each holding the letter <fill>.
static void mode_disk_meta(const u64* args) {
    const char fill = word(args, 1)[0];
    sceSaveDataInitialize3(0);
    struct mount_point point;
    code("mount=", mount_slot(0x22, &point));
    char title[8] = {fill, fill, fill, 0};
    code("param=", sceSaveDataSetParam(&point, 1, title, sizeof(title)));
    memset(block, fill, 4096);
    struct icon icon;
    memset(&icon, 0, sizeof(icon));
    icon.buffer = block;
    icon.buffer_size = icon.data_size = 4096;
    code("icon=", sceSaveDataSaveIcon(&point, &icon));
    code("memory setup=", sceSaveDataSetupSaveDataMemory(1, sizeof(block), 0));
    // Only the first 4096 bytes were filled for the icon; the save-data memory takes the whole
    // block.
    memset(block, fill, sizeof(block));
    code("memory=", sceSaveDataSetSaveDataMemory(1, block, sizeof(block), 0));
    int context = 0, platinum = 0;
    sceNpTrophyCreateContext(&context, 1, 0, 0);
    // The letter picks the trophy: 'a' unlocks id 1, 'c' id 3.
    code("trophy=", sceNpTrophyUnlockTrophy(context, 1, fill - 'a' + 1, &platinum));
    code("unmount=", sceSaveDataUmount(&point));
}

// Saves generation after generation until the process is killed: three files of 64 KiB, 1 MiB and
// 4 MiB whose every 8-byte word is the generation, the parameters, the save-data memory and a
// trophy. Prints "writing <file> <g>" before each file and "saved <g>" after each generation.
static void mode_save_loop(void) {
    static const char* const names[3] = {"small.dat", "mid.dat", "big.dat"};
    static const char* const labels[3] = {"writing small.dat ", "writing mid.dat ", "writing big.dat "};
    static const long sizes[3] = {64 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    sceSaveDataInitialize3(0);
    int context = 0, platinum = 0;
    sceNpTrophyCreateContext(&context, 1, 0, 0);
    for (long g = 1;; ++g) {
        struct mount_point point;
        if (mount_slot(0x22, &point) < 0) {
            print("mount failed\n");
            exit(3);
        }
        // Fills all 8192 words with the generation, so any word read back from a file tells which
        // generation wrote it.
        for (u64 i = 0; i < sizeof(block) / 8; ++i) {
            ((long*)block)[i] = g;
        }
        for (int f = 0; f < 3; ++f) {
            char path[64];
            save_path(path, names[f]);
            // Printed before the open, which truncates the old file, so a kill after this line may
            // find the file empty or partly written.
            print_line_dec(labels[f], g);
            const int fd = sceKernelOpen(path, O_WRITE | O_CREATE | O_TRUNCATE, 0);
            // Takes 1, 16 and 64 writes for the three files. The sizes must stay multiples of the
            // block, since each write sends all of it.
            for (long at = 0; at < sizes[f]; at += (long)sizeof(block)) {
                sceKernelWrite(fd, block, sizeof(block));
            }
            sceKernelClose(fd);
        }
        char title[32] = "generation ";
        // "generation " has 11 characters, so index 11 is the first free byte; the rest of the
        // array is zero and ends the text. Only the last digit is kept: generation 27 gives
        // "generation 7".
        title[11] = (char)('0' + g % 10);
        sceSaveDataSetParam(&point, 1, title, sizeof(title));
        sceSaveDataSetupSaveDataMemory(1, 4096, 0);
        sceSaveDataSetSaveDataMemory(1, block, 4096, 0);
        // Ids wrap from 127 to 0, so from generation 128 on the trophies repeat. Generation 1
        // unlocks id 1, the one mode_save_check asks about.
        sceNpTrophyUnlockTrophy(context, 1, (int)(g % 128), &platinum);
        sceSaveDataUmount(&point);
        // Comes after the unmount returns, so a reader of the output can take generation `g` as
        // fully handed over.
        print_line_dec("saved ", g);
    }
}

// Mounts and reads back what the loop saves, as the next start of the game would.
static void mode_save_check(void) {
    sceSaveDataInitialize3(0);
    struct mount_point point;
    code("mount=", mount_slot(0x2, &point));
    const int fd = sceKernelOpen("/savedata0/big.dat", O_READ, 0);
    // Stays 0 if the file can't be opened or read, a value the loop never writes because its
    // generations start at 1. The first word is enough, as the loop gives all words of a file the
    // same value.
    long first = 0;
    sceKernelRead(fd, &first, sizeof(first));
    line("big generation=", first);
    sceKernelClose(fd);
    code("memory setup=", sceSaveDataSetupSaveDataMemory(1, 4096, 0));
    int context = 0;
    sceNpTrophyCreateContext(&context, 1, 0, 0);
    // Laid out to 24 bytes (8 + 4 + 4 + 8), the value `size` must carry. Change both together.
    struct {
        u64 size;
        int id;
        unsigned char unlocked, reserved[3];
        u64 timestamp;
    } info = {24, 0, 0, {0}, 0};
    code("trophy info=", sceNpTrophyGetTrophyInfo(context, 1, 1, 0, &info));
    code("unmount=", sceSaveDataUmount(&point));
}

// Compares the mode word with each known name; a missing mode becomes "" and ends in the unknown
// branch with status 99. The two endless scenarios don't return here, so they never reach the
// final exit.
void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* mode = args[0] > 1 ? (const char*)args[2] : "";
    if (text_equal(mode, "files")) {
        mode_files();
    } else if (text_equal(mode, "save")) {
        mode_save();
    } else if (text_equal(mode, "save-hang")) {
        mode_save_hang();
    } else if (text_equal(mode, "save-delete")) {
        mode_save_delete();
    } else if (text_equal(mode, "disk-save")) {
        mode_disk_save(args);
    } else if (text_equal(mode, "disk-meta")) {
        mode_disk_meta(args);
    } else if (text_equal(mode, "save-loop")) {
        mode_save_loop();
    } else if (text_equal(mode, "save-check")) {
        mode_save_check();
    } else {
        print("guest: unknown mode\n");
        exit(99);
    }
    exit(0);
}
