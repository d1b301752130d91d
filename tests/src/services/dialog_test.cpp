// The common dialogs and text entry as a guest calls them, with the overlay replaced by a scripted
// one: message lines, the save-data list (rows, focus, pick, cancel, close), notifications, and the
// text entry's UTF-16 buffer, checked against iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_savedata.h"
#include "runtime_savedata_records.h"
#include "runtime_services.h"
#include "runtime_services_dialog.h"
#include "runtime_services_text.h"
#include "shim/kqgpu.h"

namespace dialog_test {

// F has to be spelled exactly as the service's signature, since a name lookup cannot check it.
// Only the dialog and text-entry services come through here; the save-data functions have a
// resolver of their own, used in MakeSaves.
template <typename F>
F* Service(const char* symbol) {
    return GuestExport<F>(runtime_dialogs_resolve, symbol);
}

// What the scripted overlay saw and will answer.
struct Script {
    // One global instance is shared by the overlay callbacks and the tests: the upper half of a
    // test sets the answers, the callbacks write down what they were given. SetUp replaces it with
    // a fresh one, so the initial values here are what each test starts from.
    int list_shows = 1;      // begin's answer
    int poll_answer = 0;     // 0 open, 1 picked, 2 cancelled
    // A row index into the list as shown, so 0 is the new-save row when there is one. It reaches
    // the runtime only while poll_answer is 1.
    int pick = -1;
    std::vector<std::string> rows;
    std::string heading;
    // -1 here and in can_back means that no list has been shown yet; the callbacks overwrite both.
    int focus = -1;
    int can_back = -1;
    int cancels = 0;
    std::vector<std::string> notices;
    // 0 plays the part of a missing window: the text entry then has to finish without one.
    int text_shows = 1;
    // Same scheme as poll_answer: 0 still typing, 1 accepted, 2 cancelled.
    int text_answer = 0;
    std::string typed;
    std::string initial, prompt;
} script;

// The initializers are matched to the members of ServicesOverlay by position, so their order must
// follow that struct. The lambdas capture nothing and keep all their state in `script`.
const ServicesOverlay kScripted = {
    [](const char* heading, const KqSaveEntry* entries, int count, int focus, int can_back) {
        script.heading = heading;
        // Without this a second list in the same test would be appended to the rows of the first.
        script.rows.clear();
        for (int i = 0; i < count; ++i) {
            // Copied into one string per row, so the tests can compare rows after the entries are
            // gone. A new-save row has an empty directory name and reads "|New save".
            script.rows.push_back(std::string(entries[i].dir) + "|" + entries[i].title);
        }
        script.focus = focus;
        script.can_back = can_back;
        return script.list_shows;
    },
    [](int* picked) {
        *picked = script.poll_answer == 1 ? script.pick : -1;
        return script.poll_answer;
    },
    [] { ++script.cancels; },
    [](const char* text) { script.notices.emplace_back(text); },
    [](const char* initial, const char* prompt) {
        script.initial = initial;
        script.prompt = prompt;
        return script.text_shows;
    },
    [](char* out, uint32_t size) {
        // Cuts the text to the runtime's buffer and terminates it. It is filled in whatever the
        // answer is, which lets the cancel test offer text that must be ignored.
        std::snprintf(out, size, "%s", script.typed.c_str());
        return script.text_answer;
    },
};

// The guest's memory layout, so member order and the padding fields matter. For example mode
// follows 8 + 36 + 4 + 4 = 52 bytes, which is 0x34. Which of the pointers is read depends on mode:
// the tests use items with mode 1 and sys_msg with mode 3.
struct SaveDialogParam {
    uint64_t base_size;
    uint8_t base_reserved[36];
    uint32_t magic;
    int32_t size;
    uint32_t mode;
    uint32_t type;
    uint32_t pad;
    const void* anim;
    const void* items;
    const void* user_msg;
    const uint32_t* sys_msg;
    uint64_t error_code;
    const void* progress;
    uint64_t user_data;
    const uint32_t* option;
};
// A wrong offset would make the runtime read some other field and fail in confusing ways, so the
// layout is checked at compile time.
static_assert(sizeof(SaveDialogParam) == 128 && offsetof(SaveDialogParam, mode) == 0x34 &&
              offsetof(SaveDialogParam, items) == 0x48 && offsetof(SaveDialogParam, option) == 0x78);

// A fixed 32-byte field; the tests' short names leave the rest zero.
struct DirName32 {
    char data[32];
};
// Its presence alone asks for a new-save row; with a null title the row is labelled "New save".
struct NewItem {
    const char* title;
    const void* icon;
    uint64_t icon_size;
    uint8_t reserved[32];
};
// dir_names points to dir_count consecutive 32-byte names. focus_dir, when set, names a save
// directly, while focus is a number whose effect the list test below pins down.
struct DialogItems {
    int32_t user;
    int32_t pad;
    const char* title;
    const DirName32* dir_names;
    uint32_t dir_count;
    uint32_t pad2;
    const NewItem* new_item;
    uint32_t focus;
    uint32_t pad3;
    const DirName32* focus_dir;
};
static_assert(sizeof(DialogItems) == 56);

// dir_name and param point to buffers owned by the caller, which the result call fills in; the
// other fields are written in place.
struct SaveDialogResult {
    uint32_t mode;
    int32_t result;
    uint32_t button;
    uint32_t pad;
    DirName32* dir_name;
    Param* param;
    uint64_t user_data;
    uint8_t reserved[32];
};
static_assert(sizeof(SaveDialogResult) == 72);

// max_length counts UTF-16 units without the terminator, so buffer needs room for max_length + 1
// units. The buffer is both input and output: its text on opening is the initial text, and the
// typed text replaces it.
struct ImeParam {
    int32_t user;
    int32_t type;
    uint64_t languages;
    int32_t enter_label;
    int32_t input_method;
    const void* filter;
    uint32_t option;
    uint32_t max_length;
    uint16_t* buffer;
    float x, y;
    int32_t halign, valign;
    const uint16_t* placeholder;
    const uint16_t* title;
    uint8_t reserved[16];
};
static_assert(sizeof(ImeParam) == 96 && offsetof(ImeParam, max_length) == 0x24 && offsetof(ImeParam, title) == 0x48);

// The services keep their state in the process rather than in an object, so it is reset both
// before and after each test; otherwise an open dialog or the scripted overlay would leak into the
// next one.
class Dialogs : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // Both variables change what text entry does: the first answers without a window, the
        // second replaces the default name "Player". A value from the caller's shell or an earlier
        // test would break the expected texts.
        unsetenv("KQ_IME_TEXT");
        unsetenv("KQ_USER_NAME");
        script = Script{};
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_dialogs_reset_for_test();
        runtime_services_set_overlay_for_test(&kScripted);
    }
    void TearDown() override {
        // The overlay goes first, so nothing done during the resets can reach the script.
        runtime_services_set_overlay_for_test(nullptr);
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_dialogs_reset_for_test();
        TempFolder::TearDown();
    }

    // Saves made through the save-data functions; `titled` ones get a title, the others lose their
    // parameter file.
    void MakeSaves(const std::vector<std::pair<std::string, bool>>& saves) {
        using namespace savedata;
        MakeDirs(Path("game"));
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        // Keeps the save-data functions' own output out of the test log. gtest allows one stdout
        // capture at a time, so this one has to end before OpenSave or Poll starts another.
        testing::internal::CaptureStdout();
        // This title id and the user number 1 in the requests both appear in the path of the
        // parameter file removed below; change them together.
        runtime_savedata_configure("CUSA00001");
        auto init = GuestExport<int32_t(const void*)>(runtime_savedata_resolve, "sceSaveDataInitialize3");
        auto mount = GuestExport<int32_t(const Mount2*, MountResult*)>(runtime_savedata_resolve, "sceSaveDataMount2");
        auto umount = GuestExport<int32_t(const MountPoint*)>(runtime_savedata_resolve, "sceSaveDataUmount");
        auto set_param = GuestExport<int32_t(const MountPoint*, uint32_t, const void*, uint64_t)>(
            runtime_savedata_resolve, "sceSaveDataSetParam");
        ASSERT_EQ(init(nullptr), 0);
        for (const auto& [name, titled] : saves) {
            DirName dir{};
            std::snprintf(dir.data, sizeof dir.data, "%s", name.c_str());
            Mount2 request{};
            request.user = 1;
            request.dir = &dir;
            request.mode = 4 | 2;
            MountResult result{};
            ASSERT_EQ(mount(&request, &result), 0) << name;
            if (titled) {
                const std::string title = "Title of " + name;
                // The size includes the terminating zero.
                ASSERT_EQ(set_param(&result.point, 1, title.c_str(), title.size() + 1), 0);
            }
            // Unmounted before the parameter file is touched, so the removal acts on a finished
            // save.
            ASSERT_EQ(umount(&result.point), 0);
            if (!titled) {
                // A save whose parameters cannot be read.
                ASSERT_EQ(std::remove(Path("user/savedata/1/CUSA00001/" + name + ".sce_sys/param.bin").c_str()), 0);
            }
        }
        testing::internal::GetCapturedStdout();
    }

    // Captures only what this one call prints, which lets a test compare the exact log line. A
    // null `out` discards the text but still keeps it off the console. The caller must not have a
    // capture of its own running.
    int32_t OpenSave(const SaveDialogParam& param, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const int32_t code = Service<int32_t(const void*)>("sceSaveDataDialogOpen")(&param);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return code;
    }
    // One status update, which is also the step where the runtime asks the overlay for its answer.
    // In these tests 2 means the dialog is still open and 3 that it has finished.
    int32_t Poll(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const int32_t status = Service<int32_t()>("sceSaveDataDialogUpdateStatus")();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return status;
    }
};

// Walks the whole life of the dialog: opening before initialization fails, a second initialization
// fails, the status goes 1, 3, 0, and a second terminate fails with the same code as the early
// open.
TEST_F(Dialogs, MessageDialogPrintsARepeatedMessageOnce) {
    auto init = Service<int32_t()>("sceMsgDialogInitialize");
    auto open = Service<int32_t(const void*)>("sceMsgDialogOpen");
    auto status = Service<int32_t()>("sceMsgDialogUpdateStatus");
    auto term = Service<int32_t()>("sceMsgDialogTerminate");
    // Raw bytes instead of a struct: the mode is written at 0x38 and the message pointer at 0x40.
    uint8_t param[0x58] = {};
    EXPECT_EQ(static_cast<uint32_t>(open(param)), 0x80B80003u);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(static_cast<uint32_t>(init()), 0x80B80004u);
    EXPECT_EQ(status(), 1);
    // The explicit pad puts the text pointer at offset 8. It must stay alive through the calls to
    // open, since the parameter block holds only its address.
    struct {
        uint32_t type;
        uint32_t pad;
        const char* text;
    } user_msg = {2, 0, "Saving. Do not turn off."};
    const uint32_t mode = 1;
    const void* user_ptr = &user_msg;
    // memcpy because a byte array need not be aligned for these types.
    std::memcpy(param + 0x38, &mode, 4);
    std::memcpy(param + 0x40, &user_ptr, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(open(param), 0);
    EXPECT_EQ(status(), 3);
    // Same message again: it succeeds like the first, but the expected output below has only one
    // line for the two calls.
    EXPECT_EQ(open(param), 0);
    EXPECT_EQ(status(), 3);
    // The user message pointer is still in the block, yet the expected line says type 0 and has no
    // text: in this mode the message is not used.
    const uint32_t system_mode = 3;
    std::memcpy(param + 0x38, &system_mode, 4);
    EXPECT_EQ(open(param), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog (mode 1, type 2: \"Saving. Do not turn off.\") completed immediately (no dialog UI "
              "yet)\n"
              "Runtime: MsgDialog (mode 3, type 0) completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(term(), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(static_cast<uint32_t>(term()), 0x80B80003u);
}

// Four names go in and three rows come out: the new-save row, SLOT1 and SLOT2. The empty name is
// dropped, and so is BARE, whose parameters cannot be read.
TEST_F(Dialogs, SaveListWithNewSaveRowFirst) {
    MakeSaves({{"SLOT1", true}, {"SLOT2", true}, {"BARE", false}});
    ASSERT_EQ(Service<int32_t()>("sceSaveDataDialogInitialize")(), 0);
    const DirName32 names[4] = {{"SLOT1"}, {""}, {"BARE"}, {"SLOT2"}};
    const NewItem new_item = {nullptr, nullptr, 0, {}};
    DialogItems items{};
    items.user = 1;
    items.dir_names = names;
    items.dir_count = 4;
    items.new_item = &new_item;
    // Not a row number: 2 puts the focus on row 1, the first save after the new-save row, while
    // the value 1 used further down puts it on row 2.
    items.focus = 2;
    SaveDialogParam param{};
    param.mode = 1;
    // Type 1 gives the heading "Save", type 2 in the next test gives "Load".
    param.type = 1;
    param.items = &items;
    // An arbitrary value that must come back unchanged in the result.
    param.user_data = 0xABCD;
    std::string out;
    ASSERT_EQ(OpenSave(param, &out), 0);
    EXPECT_NE(out.find("Runtime: SaveDataDialog mode 1: list of 3 shown (Save)\n"), std::string::npos) << out;
    EXPECT_EQ(script.rows, (std::vector<std::string>{"|New save", "SLOT1|Title of SLOT1", "SLOT2|Title of SLOT2"}));
    EXPECT_EQ(script.heading, "Save");
    EXPECT_EQ(script.focus, 1);
    // No option block was passed, so going back is allowed by default.
    EXPECT_EQ(script.can_back, 1);

    EXPECT_EQ(Poll(), 2); // still open
    script.poll_answer = 1;
    script.pick = 0;
    EXPECT_EQ(Poll(&out), 3);
    EXPECT_EQ(out, "Runtime: SaveDataDialog list: picked new save\n");

    DirName32 picked;
    // Filled with a visible character so the check below proves that all 32 bytes are cleared, not
    // just the first.
    std::memset(&picked, 'x', sizeof picked);
    Param untouched;
    // A new save has no parameters to report, so this pattern must survive the first result call.
    std::memset(&untouched, 0x5A, sizeof untouched);
    SaveDialogResult result{};
    result.dir_name = &picked;
    result.param = &untouched;
    ASSERT_EQ(Service<int32_t(void*)>("sceSaveDataDialogGetResult")(&result), 0);
    EXPECT_EQ(result.mode, 1u);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.button, 1u);
    EXPECT_EQ(result.user_data, 0xABCDu);
    EXPECT_EQ(std::string(picked.data, 32), std::string(32, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(untouched.title[0]), 0x5A);

    // Picking a save reports its name and parameters; the list focused on the last row.
    items.focus = 1;
    // A finished dialog can be opened again without another initialize. The script still answers
    // 1, so the next poll finishes at once.
    ASSERT_EQ(OpenSave(param), 0);
    EXPECT_EQ(script.focus, 2);
    script.pick = 2;
    EXPECT_EQ(Poll(&out), 3);
    EXPECT_EQ(out, "Runtime: SaveDataDialog list: picked SLOT2\n");
    ASSERT_EQ(Service<int32_t(void*)>("sceSaveDataDialogGetResult")(&result), 0);
    EXPECT_STREQ(picked.data, "SLOT2");
    EXPECT_STREQ(untouched.title, "Title of SLOT2");
    EXPECT_EQ(static_cast<uint32_t>(Service<int32_t(void*)>("sceSaveDataDialogGetResult")(nullptr)), 0x80B80007u);
}

// Two ways to end without a pick, the player's cancel and the game's close; both must report
// result 1.
TEST_F(Dialogs, SaveListCancelAndClose) {
    MakeSaves({{"SLOT1", true}});
    ASSERT_EQ(Service<int32_t()>("sceSaveDataDialogInitialize")(), 0);
    const DirName32 names[1] = {{"SLOT1"}};
    DialogItems items{};
    items.user = 1;
    items.dir_names = names;
    items.dir_count = 1;
    // The first word set to 1 takes away the way back, which the overlay sees as can_back 0.
    const uint32_t no_back[9] = {1};
    SaveDialogParam param{};
    param.mode = 1;
    param.type = 2;
    param.items = &items;
    param.option = no_back;
    ASSERT_EQ(OpenSave(param), 0);
    EXPECT_EQ(script.heading, "Load");
    EXPECT_EQ(script.can_back, 0);
    script.poll_answer = 2;
    std::string out;
    EXPECT_EQ(Poll(&out), 3);
    EXPECT_EQ(out, "Runtime: SaveDataDialog list: canceled\n");
    SaveDialogResult result{};
    ASSERT_EQ(Service<int32_t(void*)>("sceSaveDataDialogGetResult")(&result), 0);
    EXPECT_EQ(result.result, 1);
    // Button 0 together with result 1 marks a cancel; a pick gives button 1 and result 0.
    EXPECT_EQ(result.button, 0u);

    // Closed while the list is shown: the overlay's list is cancelled and the dialog finishes.
    script.poll_answer = 0;
    ASSERT_EQ(OpenSave(param), 0);
    EXPECT_EQ(Poll(), 2);
    EXPECT_EQ(Service<int32_t(const void*)>("sceSaveDataDialogClose")(nullptr), 0);
    EXPECT_EQ(script.cancels, 1);
    // The overlay still answers "open" here, so it is the close call that finishes the dialog.
    EXPECT_EQ(Poll(), 3);
    ASSERT_EQ(Service<int32_t(void*)>("sceSaveDataDialogGetResult")(&result), 0);
    EXPECT_EQ(result.result, 1);
}

// With no readable save there is nothing to list, so the dialog picks by itself: the first name
// given, or focus_dir's name when that is set.
TEST_F(Dialogs, SavesWithoutParametersGiveNoListAndTheFocusName) {
    MakeSaves({{"BARE1", false}, {"BARE2", false}});
    ASSERT_EQ(Service<int32_t()>("sceSaveDataDialogInitialize")(), 0);
    const DirName32 names[2] = {{"BARE1"}, {"BARE2"}};
    const DirName32 focus = {"BARE2"};
    DialogItems items{};
    items.user = 1;
    items.dir_names = names;
    items.dir_count = 2;
    SaveDialogParam param{};
    param.mode = 1;
    param.type = 2;
    param.items = &items;
    std::string out;
    ASSERT_EQ(OpenSave(param, &out), 0);
    // The script is fresh from SetUp, so empty rows show that the overlay received no entries.
    EXPECT_TRUE(script.rows.empty());
    EXPECT_NE(out.find("Runtime: SaveDataDialog mode 1, picks BARE1\n"), std::string::npos) << out;
    items.focus_dir = &focus;
    ASSERT_EQ(OpenSave(param, &out), 0);
    EXPECT_NE(out.find("Runtime: SaveDataDialog mode 1, picks BARE2\n"), std::string::npos) << out;
    // Finished although the script's poll answer is still 0, so the overlay's answer plays no
    // part.
    EXPECT_EQ(Poll(), 3);
}

// Two system messages behave differently: 7 shows a notice and finishes by itself, 5 shows none
// and stays open until the game closes it.
TEST_F(Dialogs, SystemMessageNotifications) {
    ASSERT_EQ(Service<int32_t()>("sceSaveDataDialogInitialize")(), 0);
    const uint32_t saved[2] = {7, 0};
    const uint32_t waits[2] = {5, 0};
    SaveDialogParam param{};
    param.mode = 3;
    param.type = 1;
    param.sys_msg = saved;
    std::string out;
    ASSERT_EQ(OpenSave(param, &out), 0);
    EXPECT_EQ(script.notices, std::vector<std::string>{"Game saved"});
    EXPECT_NE(out.find("Runtime: SaveDataDialog system message 7\n"), std::string::npos) << out;
    EXPECT_EQ(Poll(), 3);
    param.sys_msg = waits;
    ASSERT_EQ(OpenSave(param), 0);
    EXPECT_EQ(Poll(), 2); // until the game closes it
    EXPECT_EQ(Service<int32_t(const void*)>("sceSaveDataDialogClose")(nullptr), 0);
    EXPECT_EQ(Poll(), 3);
    // Still only the notice from message 7.
    EXPECT_EQ(script.notices.size(), 1u);
}

// A null parameter block is accepted; only the missing initialization makes the first open fail.
TEST_F(Dialogs, ProfileDialogCompletesAtOnce) {
    auto open = Service<int32_t(const void*)>("sceNpProfileDialogOpen");
    EXPECT_EQ(static_cast<uint32_t>(open(nullptr)), 0x80B80003u);
    ASSERT_EQ(Service<int32_t()>("sceNpProfileDialogInitialize")(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(open(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: NpProfileDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(Service<int32_t()>("sceNpProfileDialogUpdateStatus")(), 3);
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int32_t result = -1;
    EXPECT_EQ(Service<int32_t(int32_t*)>("sceNpProfileDialogGetResult")(&result), 0);
    EXPECT_EQ(result, 0);
}

// The reference for the runtime's own converter. Naming the byte order in UTF-16LE keeps iconv
// from adding a byte order mark, and the bytes can be copied straight into char16_t on a
// little-endian host.
std::u16string Iconv16(const std::string& utf8) {
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // A copy, because iconv takes a pointer to non-const input and advances it.
    std::string in = utf8;
    // Ample: one UTF-8 byte never becomes more than two bytes of UTF-16. The extra 4 keep the
    // buffer non-empty for an empty text.
    std::vector<char> out(utf8.size() * 4 + 4);
    char* src = in.data();
    char* dst = out.data();
    size_t in_left = in.size(), out_left = out.size();
    EXPECT_NE(iconv(cd, &src, &in_left, &dst, &out_left), static_cast<size_t>(-1));
    iconv_close(cd);
    // Bytes used, halved, gives the units: "a😀" writes 6 bytes, so 3 units.
    std::u16string result((out.size() - out_left) / 2, u'\0');
    std::memcpy(result.data(), out.data(), result.size() * 2);
    return result;
}

// Valid text goes to UTF-16, is compared with iconv, then goes back and must equal the input.
// Malformed text is checked against fixed values instead, since iconv would reject it.
TEST_F(Dialogs, ConversionsAgreeWithIconvOnValidText) {
    for (const std::string text : {"Player", "Ünïcødé ✓", "日本語テキスト", "a😀b𝄞c", ""}) {
        const std::u16string expected = Iconv16(text);
        std::vector<uint16_t> units(64, 0xFFFF);
        const uint32_t n = services_utf8_to_utf16(text.c_str(), units.data(), 64);
        ASSERT_EQ(n, expected.size()) << text;
        EXPECT_EQ(std::memcmp(units.data(), expected.data(), n * 2), 0) << text;
        // Set by hand because the way back stops at a zero unit, and the filler after the text is
        // not zero.
        units[n] = 0;
        char back[128];
        EXPECT_EQ(services_utf16_to_utf8(units.data(), 64, back, sizeof back), text.size());
        EXPECT_EQ(std::string(back), text);
    }
    // Malformed input: a lone surrogate keeps its own value; a cut sequence ends at the next byte.
    const uint16_t lone[] = {0xD800, u'x', 0};
    char out[16];
    // Three bytes for the surrogate, encoded as if it were an ordinary character, plus one for the
    // x.
    EXPECT_EQ(services_utf16_to_utf8(lone, 8, out, sizeof out), 4u);
    EXPECT_EQ(std::string(out), "\xED\xA0\x80x");
    uint16_t units[8] = {};
    // The literal is split because "\x97A" would be read as a single hex escape. The lead byte
    // gives 6 and the one continuation byte 0x17, so the cut sequence becomes 0x197, and A is
    // still converted as its own unit.
    EXPECT_EQ(services_utf8_to_utf16("\xE6\x97" "A", units, 8), 2u);
    EXPECT_EQ(units[0], (0x6u << 6) | 0x17u);
    EXPECT_EQ(units[1], u'A');
    // Room for fewer than five bytes stops the conversion.
    const uint16_t letters[] = {'a', 'b', 'c', 'd', 'e', 'f', 0};
    // With 6 bytes, a is written with 6 left and b with 5 left; then 4 remain and c is not
    // started. Five is the longest UTF-8 sequence plus the terminator.
    EXPECT_EQ(services_utf16_to_utf8(letters, 8, out, 6), 2u);
}

class TextEntry : public Dialogs {
protected:
    // The parameter block dies when this returns, but the runtime writes the typed text later,
    // during Status, so `buffer` must outlive the dialog.
    int32_t Init(uint16_t* buffer, uint32_t max_length, std::string* out = nullptr) {
        ImeParam param{};
        param.max_length = max_length;
        param.buffer = buffer;
        param.title = title;
        testing::internal::CaptureStdout();
        const int32_t code = Service<int32_t(const void*, const void*)>("sceImeDialogInit")(&param, nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return code;
    }
    // 0 is no dialog, 1 still typing, 2 finished. The poll that sees the overlay's answer is also
    // the one that fills the guest's buffer.
    int32_t Status(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const int32_t code = Service<int32_t()>("sceImeDialogGetStatus")();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return code;
    }
    const uint16_t title[5] = {'N', 'a', 'm', 'e', 0};
};

// Covers the limit itself, the errors while a dialog is running, and a surrogate pair on either
// side of the limit.
TEST_F(TextEntry, TypedTextIsCutAtMaxLengthWithSurrogatePairs) {
    uint16_t buffer[8];
    // A marker value, so a write past the terminator at index 4 would show at index 5.
    std::fill(std::begin(buffer), std::end(buffer), 0xEEEE);
    // An empty buffer makes the default user name the initial text; later in this test the
    // buffer's own "secr" is used instead.
    buffer[0] = 0;
    uint32_t result = 99;
    auto get_result = Service<int32_t(uint32_t*)>("sceImeDialogGetResult");
    ASSERT_EQ(Init(buffer, 4), 0);
    EXPECT_EQ(script.initial, "Player");
    EXPECT_EQ(script.prompt, "Name");
    EXPECT_EQ(static_cast<uint32_t>(Init(buffer, 4)), 0x80BC0003u);
    EXPECT_EQ(static_cast<uint32_t>(get_result(&result)), 0x80BC0101u);
    EXPECT_EQ(Status(), 1);
    script.text_answer = 1;
    script.typed = "secret";
    std::string out;
    EXPECT_EQ(Status(&out), 2);
    // The typed text may be a password: only its length reaches the log.
    EXPECT_EQ(out, "Runtime: ImeDialog text: 6 characters\n");
    // The length is given explicitly so the terminator after the four units is compared too.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 5), std::u16string(u"secr\0", 5));
    EXPECT_EQ(buffer[5], 0xEEEE);
    EXPECT_EQ(get_result(&result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Service<int32_t()>("sceImeDialogTerm")(), 0);
    EXPECT_EQ(Status(), 0);

    // A pair that would not fit ends the text.
    script.typed = "ab😀";
    ASSERT_EQ(Init(buffer, 4), 0);
    EXPECT_EQ(script.initial, "secr");
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 5), std::u16string(u"ab😀\0", 5));
    // Abort also frees the dialog for the next Init, as Term does above.
    Service<int32_t()>("sceImeDialogAbort")();
    // Five units: the pair would start at index 3 and its second half would fall outside the
    // limit, so the text ends after "abc".
    script.typed = "abc😀";
    ASSERT_EQ(Init(buffer, 4), 0);
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 4), std::u16string(u"abc\0", 4));
}

// The overlay offers text along with the cancel, and none of it may reach the buffer. Result 1
// tells a cancel from the 0 of accepted text, though both end in status 2.
TEST_F(TextEntry, CancelLeavesTheBufferAlone) {
    uint16_t buffer[8] = {'o', 'l', 'd', 0};
    ASSERT_EQ(Init(buffer, 7), 0);
    script.text_answer = 2;
    script.typed = "new";
    std::string out;
    EXPECT_EQ(Status(&out), 2);
    EXPECT_EQ(out, "Runtime: ImeDialog cancelled\n");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"old");
    uint32_t result = 0;
    EXPECT_EQ(Service<int32_t(uint32_t*)>("sceImeDialogGetResult")(&result), 0);
    EXPECT_EQ(result, 1u);
}

TEST_F(TextEntry, FixedTextAndNoWindowCompleteAtOnce) {
    uint16_t buffer[16] = {};
    // Rejected calls must not leave a dialog open, or the Init further down would fail as a second
    // one.
    EXPECT_EQ(static_cast<uint32_t>(Init(nullptr, 4)), 0x80BC0004u);
    EXPECT_EQ(static_cast<uint32_t>(Init(buffer, 0)), 0x80BC0004u);
    // The fixed text is used although the buffer is empty and a window would be available.
    setenv("KQ_IME_TEXT", "Zoë", 1);
    ASSERT_EQ(Init(buffer, 15), 0);
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"Zoë");
    EXPECT_TRUE(script.initial.empty()); // the window was never asked
    unsetenv("KQ_IME_TEXT");
    // Ends the finished dialog so that the next Init is accepted.
    Service<int32_t()>("sceImeDialogTerm")();

    setenv("KQ_USER_NAME", "Ayla", 1);
    // With the window refused, the default name is taken as the answer.
    script.text_shows = 0;
    // Still holds the fixed text from above, which would otherwise be the initial text in place of
    // the user name.
    buffer[0] = 0;
    ASSERT_EQ(Init(buffer, 15), 0);
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"Ayla");
}

} // namespace dialog_test
