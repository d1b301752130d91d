// The common dialogs and text entry.
#include "runtime_services_dialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime_export.h"
#include "runtime_stub.h"
#include "runtime_savedata.h"
#include "runtime_services_text.h"
#include "shim/kqgpu.h"

namespace {

// The codes exceed the int32_t range as unsigned values, so the casts make them negative, and a
// caller testing for a result below zero sees a failure.
constexpr int32_t kDialogErrorNotInitialized = static_cast<int32_t>(0x80B80003u);
constexpr int32_t kDialogErrorAlreadyInitialized = static_cast<int32_t>(0x80B80004u);
constexpr int32_t kDialogErrorArgNull = static_cast<int32_t>(0x80B80007u);
constexpr int32_t kImeErrorBusy = static_cast<int32_t>(0x80BC0003u);
constexpr int32_t kImeErrorParam = static_cast<int32_t>(0x80BC0004u);
constexpr int32_t kImeErrorNotFinished = static_cast<int32_t>(0x80BC0101u);

// What the message, profile and save-data dialogs report as their status. Text entry has its own
// numbering, in which 2 and not 3 means finished.
constexpr int32_t kStatusNone = 0, kStatusInitialized = 1, kStatusRunning = 2, kStatusFinished = 3;

// Initialized by position, so the order here must match the member order of ServicesOverlay.
const ServicesOverlay kBridge = {kqgpu_save_list_begin, kqgpu_save_list_poll, kqgpu_save_list_cancel,
                                 kqgpu_notify,          kqgpu_text_input_begin, kqgpu_text_input_poll};
std::atomic<const ServicesOverlay*> overlay_now{&kBridge};

// Loads the pointer on each call, so a replaced table takes effect at the next overlay call.
const ServicesOverlay& overlay() {
    return *overlay_now.load();
}

// Reads a T at a byte offset of a game record. The memcpy avoids any alignment requirement on the
// address; the record must not be null, so callers check that first.
template <typename T>
T field(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// The status goes from none to initialized, then through an open to running or finished, and back
// to none on terminate. The opens test `initialized` and not the status, so a finished dialog can
// be opened again without a new initialize.
struct Dialog {
    const char* name;
    bool initialized = false;
    int32_t status = kStatusNone;

    int32_t initialize() {
        if (initialized) {
            return kDialogErrorAlreadyInitialized;
        }
        initialized = true;
        status = kStatusInitialized;
        return 0;
    }
    int32_t terminate() {
        if (!initialized) {
            return kDialogErrorNotInitialized;
        }
        initialized = false;
        status = kStatusNone;
        return 0;
    }
};

Dialog msg_dialog{"MsgDialog"};
Dialog save_dialog_record{"SaveDataDialog"};
Dialog profile_dialog{"NpProfileDialog"};
std::mutex msg_lock;
std::string msg_last; // under msg_lock

constexpr int kMaxSaveRows = 64;

// What an open leaves for the later status, result and close calls. `listing` is nonzero while the
// overlay shows the save list and has to be polled; `dir` is the chosen directory, empty for a new
// save or no choice.
struct SaveDialogState {
    uint32_t mode = 0;
    uint32_t type = 0;
    uint64_t user_data = 0;
    char dir[32] = {};
    int32_t user = 1;
    int32_t canceled = 0;
    int32_t listing = 0;
};
SaveDialogState save_dialog;
// Stays filled after the open returns, because the status call turns the picked row index back
// into a directory name through it.
KqSaveEntry save_entries[kMaxSaveRows];

// One text entry at a time. `buffer` is the game's own memory and is written only at completion,
// so it must stay valid until then. `running` and `finished` are never both set.
struct ImeState {
    int running = 0;
    int finished = 0;
    int end_status = 0;
    uint16_t* buffer = nullptr;
    uint32_t max_length = 0;
};
ImeState ime;

void copy_text(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// ---- Message and profile dialogs ----

int32_t msg_dialog_initialize() {
    return msg_dialog.initialize();
}

int32_t msg_dialog_terminate() {
    return msg_dialog.terminate();
}

int32_t msg_dialog_update_status() {
    return msg_dialog.status;
}

// Shows nothing: it logs the request and goes straight to finished, so the next status call
// already returns 3. A null param is logged as mode 0, type 0.
int32_t msg_dialog_open(const void* param) {
    if (!msg_dialog.initialized) {
        return kDialogErrorNotInitialized;
    }
    const uint32_t mode = param != nullptr ? field<uint32_t>(param, 0x38) : 0;
    uint32_t type = 0;
    const char* text = nullptr;
    if (mode == 1 || mode == 2) {
        // Modes 1 and 2 keep their sub-record pointers at 0x40 and 0x48, but share a layout with
        // the type at 0 and the text pointer at 8. Mode 3 below has only a type.
        if (const void* sub = field<const void*>(param, mode == 1 ? 0x40 : 0x48)) {
            type = field<uint32_t>(sub, 0);
            text = field<const char*>(sub, 8);
        }
    } else if (mode == 3) {
        if (const void* sub = field<const void*>(param, 0x50)) {
            type = field<uint32_t>(sub, 0);
        }
    }
    // The text is cut at 160 bytes, so even with two ten-digit numbers the line takes under 200
    // bytes and fits.
    char line[256];
    if (text != nullptr) {
        std::snprintf(line, sizeof line, "mode %u, type %u: \"%.160s\"", mode, type, text);
    } else {
        std::snprintf(line, sizeof line, "mode %u, type %u", mode, type);
    }
    {
        std::lock_guard guard(msg_lock);
        // Only a line that differs from the previous one is printed, so a game that reopens the
        // same message repeatedly logs it once; messages A, B, A give three lines.
        if (msg_last != line) {
            msg_last = line;
            std::printf("Runtime: MsgDialog (%s) completed immediately (no dialog UI yet)\n", line);
        }
    }
    msg_dialog.status = kStatusFinished;
    return 0;
}

int32_t np_profile_dialog_initialize() {
    return profile_dialog.initialize();
}

int32_t np_profile_dialog_terminate() {
    return profile_dialog.terminate();
}

int32_t np_profile_dialog_update_status() {
    return profile_dialog.status;
}

int32_t np_profile_dialog_open(const void*) {
    if (!profile_dialog.initialized) {
        return kDialogErrorNotInitialized;
    }
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", "NpProfileDialog");
    profile_dialog.status = kStatusFinished;
    return 0;
}

int32_t np_profile_dialog_get_result(int32_t* result) {
    if (result != nullptr) {
        *result = 0;
    }
    return 0;
}

// ---- Save-data dialog ----

int32_t save_data_dialog_initialize() {
    return save_dialog_record.initialize();
}

int32_t save_data_dialog_terminate() {
    return save_dialog_record.terminate();
}

int32_t save_data_dialog_is_ready_to_display() {
    return 1;
}

const char* heading_for(uint32_t type) {
    switch (type) {
    case 1:
        return "Save";
    case 2:
        return "Load";
    case 3:
        return "Delete";
    default:
        return "Saved data";
    }
}

// Used only for system message 7, as a short notice in place of a dialog.
const char* done_notice_for(uint32_t type) {
    switch (type) {
    case 1:
        return "Game saved";
    case 2:
        return "Game loaded";
    case 3:
        return "Save deleted";
    default:
        return "Done";
    }
}

// Fills `save_entries` from the dialog's items; the focused row's index.
int fill_save_rows(const void* items, uint32_t type, int* count) {
    const int32_t user = field<int32_t>(items, 0);
    // A pointer to an array of 32-byte names, so names[i] lies 32 * i bytes in.
    const auto* names = field<const char(*)[32]>(items, 0x10);
    const uint32_t dir_count = field<uint32_t>(items, 0x18);
    const void* new_item = field<const void*>(items, 0x20);
    const uint32_t focus = field<uint32_t>(items, 0x28);
    const auto* focus_dir = field<const char*>(items, 0x30);
    // Kept because the result call needs the user again to read the chosen save's parameters.
    save_dialog.user = user;

    int rows = 0;
    bool has_new_row = false;
    // The new-save row comes first and keeps an empty `dir` from the memset; that empty name is
    // how a pick of it is later told from a pick of an existing save.
    if (type == 1 && new_item != nullptr) {
        KqSaveEntry& row = save_entries[rows++];
        std::memset(&row, 0, sizeof row);
        const char* title = field<const char*>(new_item, 0);
        copy_text(row.title, sizeof row.title, title != nullptr && title[0] != '\0' ? title : "New save");
        has_new_row = true;
    }
    int newest = -1, oldest = -1, named = -1;
    // Empty names and saves whose parameters can't be read take no row, so a row index is not an
    // index into `names`: with names A, empty, B the rows are A and B.
    for (uint32_t i = 0; names != nullptr && i < dir_count && rows < kMaxSaveRows; ++i) {
        char name[33];
        // A name may fill all 32 bytes without a terminator, hence the extra byte.
        std::memcpy(name, names[i], 32);
        name[32] = '\0';
        if (name[0] == '\0') {
            continue;
        }
        Param param;
        if (runtime_savedata_param(user, name, &param) != 0) {
            continue;
        }
        // Terminates the fixed-size fields before they are used as strings.
        param.title[sizeof param.title - 1] = '\0';
        param.subtitle[sizeof param.subtitle - 1] = '\0';
        param.detail[sizeof param.detail - 1] = '\0';
        KqSaveEntry& row = save_entries[rows];
        std::memset(&row, 0, sizeof row);
        std::snprintf(row.dir, sizeof row.dir, "%.31s", name);
        std::snprintf(row.title, sizeof row.title, "%.127s", param.title[0] != '\0' ? param.title : name);
        std::snprintf(row.subtitle, sizeof row.subtitle, "%.127s", param.subtitle);
        std::snprintf(row.detail, sizeof row.detail, "%.255s", param.detail);
        row.mtime = param.mtime;
        // The strict comparisons keep the earlier row when times are equal. The new-save row never
        // takes part, since both indexes start at -1 and are set only for existing saves.
        if (newest < 0 || row.mtime > save_entries[newest].mtime) {
            newest = rows;
        }
        if (oldest < 0 || row.mtime < save_entries[oldest].mtime) {
            oldest = rows;
        }
        if (focus == 6 && focus_dir != nullptr && named < 0 && std::strncmp(row.dir, focus_dir, 32) == 0) {
            named = rows;
        }
        ++rows;
    }
    *count = rows;
    // Turns the focus request into a row index, falling back to 0. For a new-save row followed by
    // two saves, rows is 3: focus 2 gives row 1, the first existing save, while focus 1 or 3 gives
    // row 2, the last.
    switch (focus) {
    case 1:
    case 3:
        return rows > 0 ? rows - 1 : 0;
    case 2:
        return has_new_row && rows > 1 ? 1 : 0;
    case 4:
        return newest < 0 ? 0 : newest;
    case 5:
        return oldest < 0 ? 0 : oldest;
    case 6:
        return named < 0 ? 0 : named;
    default:
        return 0;
    }
}

// Finished is the default outcome. It becomes running if the overlay accepts a save list, or for
// the requests that wait for a close; otherwise the choice is made here without the user.
int32_t save_data_dialog_open(const void* param) {
    if (!save_dialog_record.initialized) {
        return kDialogErrorNotInitialized;
    }
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", "SaveDataDialog");
    save_dialog_record.status = kStatusFinished;
    if (param == nullptr) {
        return 0;
    }
    // Clears the previous pick and cancel flag, so they can't show up in this dialog's result.
    save_dialog = SaveDialogState{};
    save_dialog.mode = field<uint32_t>(param, 0x34);
    save_dialog.type = field<uint32_t>(param, 0x38);
    save_dialog.user_data = field<uint64_t>(param, 0x70);
    const void* items = field<const void*>(param, 0x48);
    const void* sys_msg = field<const void*>(param, 0x58);
    const void* option = field<const void*>(param, 0x78);
    const uint32_t sys_type = sys_msg != nullptr ? field<uint32_t>(sys_msg, 0) : 0;
    const uint32_t mode = save_dialog.mode;

    if (mode == 3 && sys_msg != nullptr) {
        std::printf("Runtime: SaveDataDialog system message %u\n", sys_type);
    }
    if (mode == 1 && items != nullptr) {
        int rows = 0;
        const int focused = fill_save_rows(items, save_dialog.type, &rows);
        if (rows > 0) {
            // The user may back out unless an option record is given with a nonzero first word.
            const bool can_back = option == nullptr || field<uint32_t>(option, 0) == 0;
            const char* heading = heading_for(save_dialog.type);
            // A nonzero return means the list is on screen, and the status call takes over from
            // here. On zero, control falls through to the automatic choice below.
            if (overlay().save_list_begin(heading, save_entries, rows, focused, can_back ? 1 : 0) != 0) {
                save_dialog.listing = 1;
                save_dialog_record.status = kStatusRunning;
                std::printf("Runtime: SaveDataDialog mode 1: list of %d shown (%s)\n", rows, heading);
                return 0;
            }
        }
    }
    if (mode == 3 && sys_msg != nullptr && sys_type == 7) {
        overlay().notify(done_notice_for(save_dialog.type));
    }
    // Reached when no list could be shown: takes the focused name, else the first one. With an
    // empty focus name and names SAVE01 and SAVE02, the choice is SAVE01.
    if (mode == 1 && items != nullptr) {
        const auto* focus_dir = field<const char*>(items, 0x30);
        const auto* names = field<const char(*)[32]>(items, 0x10);
        if (focus_dir != nullptr && focus_dir[0] != '\0') {
            std::snprintf(save_dialog.dir, sizeof save_dialog.dir, "%.31s", focus_dir);
        } else if (names != nullptr && field<uint32_t>(items, 0x18) > 0) {
            std::snprintf(save_dialog.dir, sizeof save_dialog.dir, "%.31s", names[0]);
        }
    }
    // These stay running with no list to poll, so the status holds until the game calls close.
    if (mode == 5 || (mode == 3 && sys_msg != nullptr && sys_type == 5)) {
        save_dialog_record.status = kStatusRunning;
    }
    std::printf("Runtime: SaveDataDialog mode %u%s%s\n", mode, save_dialog.dir[0] != '\0' ? ", picks " : "",
                save_dialog.dir);
    return 0;
}

// Also drives the list: the user's choice is collected only when the game asks for the status.
// Without a list it just returns the stored status.
int32_t save_data_dialog_update_status() {
    if (save_dialog.listing == 0) {
        return save_dialog_record.status;
    }
    int picked = -1;
    const int result = overlay().save_list_poll(&picked);
    if (result == 0) {
        return save_dialog_record.status;
    }
    // Cleared first so that the overlay isn't polled again for a list that has ended. A poll
    // result of 1 is a pick and 2 a cancel.
    save_dialog.listing = 0;
    save_dialog.canceled = result == 2 ? 1 : 0;
    // The range check keeps a bad index from reading outside `save_entries`.
    if (result == 1 && picked >= 0 && picked < kMaxSaveRows) {
        std::snprintf(save_dialog.dir, sizeof save_dialog.dir, "%.31s", save_entries[picked].dir);
    }
    std::printf("Runtime: SaveDataDialog list: %s%s\n",
                save_dialog.canceled ? "canceled" : "picked ",
                save_dialog.canceled ? "" : (save_dialog.dir[0] != '\0' ? save_dialog.dir : "new save"));
    save_dialog_record.status = kStatusFinished;
    return save_dialog_record.status;
}

// Writes the mode at 0, the outcome at 4, the button at 8 and the caller's user data at 0x20. A
// mode 1 list gives 1, 0, 1 after a pick and 1, 1, 0 after a cancel. The pointers at 0x10 and 0x18
// are inputs: the game sets them to its own memory, or to null to skip that part.
int32_t save_data_dialog_get_result(void* result) {
    if (result == nullptr) {
        return kDialogErrorArgNull;
    }
    auto* bytes = static_cast<uint8_t*>(result);
    const uint32_t mode = save_dialog.mode;
    const int32_t outcome = save_dialog.canceled ? 1 : 0;
    const uint32_t button = save_dialog.canceled ? 0 : 1;
    std::memcpy(bytes + 0, &mode, 4);
    std::memcpy(bytes + 4, &outcome, 4);
    std::memcpy(bytes + 8, &button, 4);
    if (auto* dir = field<char*>(result, 0x10)) {
        std::memset(dir, 0, 32);
        // `dir` holds at most 31 characters, so the zeroed 32-byte target keeps its terminator.
        std::memcpy(dir, save_dialog.dir, std::strlen(save_dialog.dir));
    }
    // With no directory chosen, such as for a new save, the game's Param is left as it was.
    if (auto* param = field<Param*>(result, 0x18); param != nullptr && save_dialog.dir[0] != '\0') {
        runtime_savedata_param(save_dialog.user, save_dialog.dir, param); // zeroes it on failure
    }
    std::memcpy(bytes + 0x20, &save_dialog.user_data, 8);
    return 0;
}

// Closing a shown list counts as a cancel. Only a running dialog moves to finished, so a close
// before any open leaves the status unchanged.
int32_t save_data_dialog_close(const void*) {
    if (save_dialog.listing != 0) {
        overlay().save_list_cancel();
        save_dialog.canceled = 1;
        save_dialog.listing = 0;
    }
    if (save_dialog_record.status == kStatusRunning) {
        save_dialog_record.status = kStatusFinished;
    }
    return 0;
}

// ---- Text entry ----

// The number of code points of UTF-8 text: what the log shows of an entry, which may be a password.
size_t code_points(const char* text) {
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // UTF-8 continuation bytes have the top bits 10 and are not counted: the two bytes C3 A9
        // count as one character.
        n += (static_cast<uint8_t>(*p) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// Ends the entry, with 0 for accepted and 1 for cancelled. Only an accepted entry writes to the
// game's buffer, so a cancel leaves its text as it was.
void ime_complete(int end_status, const char* text) {
    if (end_status == 0 && ime.buffer != nullptr) {
        const uint32_t count = services_utf8_to_utf16(text, ime.buffer, ime.max_length);
        // The terminator goes after the text, at index max_length at the latest, so the buffer
        // needs room for max_length + 1 units: for a maximum of 8, index 8 may be written.
        ime.buffer[count < ime.max_length ? count : ime.max_length] = 0;
    }
    ime.end_status = end_status;
    ime.running = 0;
    ime.finished = 1;
    if (end_status != 0) {
        std::printf("Runtime: ImeDialog %s\n", "cancelled");
    } else {
        std::printf("Runtime: ImeDialog text: %zu characters\n", code_points(text));
    }
}

// Starts an entry that ends here at once or later in the status call. The parameters are checked
// before the busy state, so a bad request during a running entry reports the parameter error.
int32_t ime_dialog_init(const void* param, const void* /*extended*/) {
    if (param == nullptr) {
        return kImeErrorParam;
    }
    const uint32_t max_length = field<uint32_t>(param, 0x24);
    auto* buffer = field<uint16_t*>(param, 0x28);
    if (buffer == nullptr || max_length == 0) {
        return kImeErrorParam;
    }
    if (ime.running != 0) {
        return kImeErrorBusy;
    }
    ime = ImeState{};
    ime.buffer = buffer;
    ime.max_length = max_length;
    ime.running = 1;
    char initial[512];
    char title[256];
    // The game's buffer holds the initial text on entry and receives the result at the end, so it
    // is read before anything can complete the entry.
    services_utf16_to_utf8(buffer, max_length, initial, sizeof initial);
    services_utf16_to_utf8(field<const uint16_t*>(param, 0x48), 128, title, sizeof title);
    // When the variable is set, even to an empty string, its text is accepted at once and the
    // overlay is not used.
    if (const char* fixed = std::getenv("KQ_IME_TEXT")) {
        ime_complete(0, fixed);
        return 0;
    }
    // Only an empty buffer gets the default name; text supplied by the game is kept.
    if (initial[0] == '\0') {
        const char* name = std::getenv("KQ_USER_NAME");
        copy_text(initial, sizeof initial, name != nullptr && name[0] != '\0' ? name : "Player");
    }
    if (overlay().text_input_begin(initial, title[0] != '\0' ? title : "Text") != 0) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or Circle "
                    "cancels\n");
    } else {
        // With no input on screen the initial text is accepted immediately, since otherwise a game
        // waiting for the status would never see the entry end.
        ime_complete(0, initial);
    }
    return 0;
}

// Returns 0 for no entry, 1 for running and 2 for finished. The overlay is polled only here, so a
// shown entry completes only if the game keeps calling this.
int32_t ime_dialog_get_status() {
    if (ime.running == 0) {
        return ime.finished != 0 ? 2 : 0;
    }
    char text[512] = {};
    const int state = overlay().text_input_poll(text, sizeof text);
    if (state == 1) {
        ime_complete(0, text);
    } else if (state != 0) {
        ime_complete(1, text);
    }
    return ime.running != 0 ? 1 : 2;
}

// The result is the end status, 0 or 1; the text itself is already in the game's buffer.
int32_t ime_dialog_get_result(uint32_t* result) {
    if (ime.finished == 0) {
        return kImeErrorNotFinished;
    }
    if (result != nullptr) {
        *result = static_cast<uint32_t>(ime.end_status);
    }
    return 0;
}

// Serves both the term and abort exports. It also drops a finished result, so the status returns
// to 0 and the result call fails until another entry ends.
int32_t ime_dialog_term() {
    ime = ImeState{};
    return 0;
}

// clang-format off
const RuntimeExport kDialogExports[] = {
    {"sceCommonDialogInitialize", runtime_nothing_needed},
    {"sceMsgDialogInitialize", msg_dialog_initialize},
    {"sceMsgDialogOpen", msg_dialog_open},
    {"sceMsgDialogUpdateStatus", msg_dialog_update_status},
    {"sceMsgDialogTerminate", msg_dialog_terminate},
    {"sceSaveDataDialogInitialize", save_data_dialog_initialize},
    {"sceSaveDataDialogOpen", save_data_dialog_open},
    {"sceSaveDataDialogUpdateStatus", save_data_dialog_update_status},
    {"sceSaveDataDialogTerminate", save_data_dialog_terminate},
    {"sceSaveDataDialogGetResult", save_data_dialog_get_result},
    {"sceSaveDataDialogIsReadyToDisplay", save_data_dialog_is_ready_to_display},
    {"sceSaveDataDialogClose", save_data_dialog_close},
    {"sceNpProfileDialogInitialize", np_profile_dialog_initialize},
    {"sceNpProfileDialogOpen", np_profile_dialog_open},
    {"sceNpProfileDialogUpdateStatus", np_profile_dialog_update_status},
    {"sceNpProfileDialogTerminate", np_profile_dialog_terminate},
    {"sceNpProfileDialogGetResult", np_profile_dialog_get_result},
    {"sceImeDialogInit", ime_dialog_init},
    {"sceImeDialogGetStatus", ime_dialog_get_status},
    {"sceImeDialogGetResult", ime_dialog_get_result},
    {"sceImeDialogTerm", ime_dialog_term},
    {"sceImeDialogAbort", ime_dialog_term},
};
// clang-format on

} // namespace

uint64_t runtime_dialogs_resolve(const char* name) {
    return runtime_lookup(kDialogExports, name);
}

// Leaves the overlay table in place, so a test that replaced it must restore it separately.
void runtime_dialogs_reset_for_test() {
    msg_dialog = Dialog{"MsgDialog"};
    save_dialog_record = Dialog{"SaveDataDialog"};
    profile_dialog = Dialog{"NpProfileDialog"};
    {
        std::lock_guard guard(msg_lock);
        msg_last.clear();
    }
    save_dialog = SaveDialogState{};
    ime = ImeState{};
}

// Only the pointer is stored, so the given table must outlive its use. Null brings back the real
// bridge.
void runtime_services_set_overlay_for_test(const ServicesOverlay* overlay) {
    overlay_now.store(overlay != nullptr ? overlay : &kBridge);
}
