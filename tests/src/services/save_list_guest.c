// The save-data list as a game uses it: two saves written, the save dialog opened in list mode
// and polled once per frame until the player picks, the picked folder printed, then the "Game
// saved" notice and a trophy context (the runtime's test cards). The game flips a frame of no
// buffer every 16 ms throughout, as a game keeps presenting under a system dialog. Each step
// prints a line that the test waits for.
#include "guest.h"
#include "guest_libraries.h"

GUEST_PROC_PARAM(0x05050031);

struct new_item {
    const char* title;
    const void* icon;
    u64 icon_size;
    unsigned char reserved[32];
};
struct dialog_items {
    int user, pad;
    const char* title;
    const struct dir_name* dir_names;
    u32 dir_count, pad2;
    const struct new_item* new_item;
    u32 focus, pad3;
    const struct dir_name* focus_dir;
};
struct dialog_param {
    u64 base_size;
    unsigned char base_reserved[36];
    u32 magic;
    int size;
    u32 mode;
    u32 type;
    u32 pad;
    const void* anim;
    const struct dialog_items* items;
    const void* user_msg;
    const u32* sys_msg;
    u64 error_code;
    const void* progress;
    u64 user_data;
    const u32* option;
};
struct dialog_result {
    u32 mode;
    int result;
    u32 button, pad;
    struct dir_name* dir_name;
    void* param;
    u64 user_data;
    unsigned char reserved[32];
};

int sceSaveDataDialogInitialize(void);
int sceSaveDataDialogOpen(const struct dialog_param* param);
int sceSaveDataDialogUpdateStatus(void);
int sceSaveDataDialogGetResult(struct dialog_result* result);
int sceSaveDataDialogClose(const void* param);
int sceSaveDataDialogTerminate(void);
int sceNpTrophyCreateContext(int* context, int user, u32 service_label, u64 options);
int sceKernelUsleep(u32 microseconds);
int sceVideoOutOpen(int user, int bus, int index, const void* param);
int sceVideoOutSubmitFlip(int handle, int index, int mode, long arg);

static int video = -1;

// One frame: a flip of no buffer (a blank picture), then the frame's time.
static void frame(void) {
    sceVideoOutSubmitFlip(video, -1, 1, 0);
    sceKernelUsleep(16000);
}

static void copy_text(char* out, const char* in) {
    while ((*out++ = *in++) != '\0') {
    }
}

static int write_save(const char* name, const char* title) {
    struct dir_name dir;
    memset(&dir, 0, sizeof(dir));
    copy_text(dir.data, name);
    struct mount2 request;
    memset(&request, 0, sizeof(request));
    request.user = 1;
    request.dir = &dir;
    request.mode = 4 | 2; // create, read and write
    struct mount_result result;
    memset(&result, 0, sizeof(result));
    if (sceSaveDataMount2(&request, &result) < 0) {
        return -1;
    }
    const int status = sceSaveDataSetParam(&result.point, 1, title, text_length(title) + 1);
    sceSaveDataUmount(&result.point);
    return status;
}

static void wait_ms(u32 ms) {
    for (u32 i = 0; i < ms / 16; ++i) {
        frame();
    }
}

static struct dir_name names[2];
static struct dir_name picked;

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    video = sceVideoOutOpen(255, 0, 0, 0);
    print_line_dec("video out=", video >= 0);
    sceSaveDataInitialize3(0);
    print_line_dec("first save=", write_save("SAVE_A", "First journey"));
    print_line_dec("second save=", write_save("SAVE_B", "Second journey"));

    print_line_dec("dialog init=", sceSaveDataDialogInitialize());
    copy_text(names[0].data, "SAVE_A");
    copy_text(names[1].data, "SAVE_B");
    struct new_item new_row;
    memset(&new_row, 0, sizeof(new_row));
    new_row.title = "New save";
    struct dialog_items items;
    memset(&items, 0, sizeof(items));
    items.user = 1;
    items.dir_names = names;
    items.dir_count = 2;
    items.new_item = &new_row;
    items.focus = 2; // the first save, below the new-save row
    struct dialog_param param;
    memset(&param, 0, sizeof(param));
    param.mode = 1;
    param.type = 1;
    param.items = &items;
    print_line_dec("list open=", sceSaveDataDialogOpen(&param));

    // Polled as a game does, once per frame, for at most a minute.
    int status = 0;
    for (int i = 0; i < 3750 && (status = sceSaveDataDialogUpdateStatus()) != 3; ++i) {
        frame();
    }
    print_line_dec("list status=", status);
    struct dialog_result result;
    memset(&result, 0, sizeof(result));
    result.dir_name = &picked;
    sceSaveDataDialogGetResult(&result);
    print("picked folder=");
    print(picked.data);
    print("\n");
    sceSaveDataDialogClose(0);

    // The save is made: the dialog's system message 7 shows the done notice.
    const u32 saved_message[4] = {7, 0, 0, 0};
    memset(&param, 0, sizeof(param));
    param.mode = 3;
    param.type = 1;
    param.sys_msg = saved_message;
    print_line_dec("notice=", sceSaveDataDialogOpen(&param));
    sceSaveDataDialogClose(0);
    wait_ms(3000);

    int context = 0;
    print_line_dec("trophy context=", sceNpTrophyCreateContext(&context, 1, 0, 0));
    wait_ms(9000);
    print_line_dec("done=", sceSaveDataDialogTerminate());
    exit(0);
}
