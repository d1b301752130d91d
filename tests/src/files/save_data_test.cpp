// The save-data library: mounts, parameters, icons, search, delete and the save-data memory.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/time.h>
#include <unistd.h>

#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_file_faults.h"
#include "runtime_savedata.h"
#include "runtime_savedata_records.h"
#include "runtime_services.h"
#include "runtime_services_trophy.h"
#include "runtime_trophy.h"

namespace save_data_test {

using namespace savedata;

// The hexadecimal values do not fit a signed 32-bit integer, so each is cast to the negative
// number that the calls return through their int32_t result; without the cast the comparisons
// would mix signed and unsigned.
constexpr int32_t kParameter = static_cast<int32_t>(0x809F0000);
constexpr int32_t kNotInitialized = static_cast<int32_t>(0x809F0001);
constexpr int32_t kNotMounted = static_cast<int32_t>(0x809F0004);
constexpr int32_t kExists = static_cast<int32_t>(0x809F0007);
constexpr int32_t kNotFound = static_cast<int32_t>(0x809F0008);
constexpr int32_t kNoSlot = static_cast<int32_t>(0x809F000C);
constexpr int32_t kBusy = static_cast<int32_t>(0x809F000D);
constexpr int32_t kBadUser = static_cast<int32_t>(0x809F0011);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x809F0012);

// Mode bits that may be combined. kCreate refuses a save that is already there, kCreateIfMissing
// takes it either way, and a save mounted with kCreate alone can be written to, as the
// sixteen-slot test does.
constexpr uint32_t kReadOnly = 1, kReadWrite = 2, kCreate = 4, kCreateIfMissing = 0x20;

// Looks up an export of the save-data library by name and gives it the type F. The name carries no
// type, so F has to spell out the signature that the export really has.
template <typename F>
F* Save(const char* symbol) {
    return GuestExport<F>(runtime_savedata_resolve, symbol);
}

// Builds the fixed-size name record from a text. The record starts zeroed, so a shorter text ends
// in a zero byte; a text as long as the array fills it and leaves no terminator, and anything
// beyond is cut.
DirName Name(const std::string& text) {
    DirName name{};
    std::memcpy(name.data, text.data(), std::min(text.size(), sizeof(name.data)));
    return name;
}

// Builds the mount point text of a slot without padding, so slot 0 is "/savedata0" and slot 15 is
// "/savedata15".
MountPoint Point(int slot) {
    MountPoint point{};
    std::snprintf(point.data, sizeof(point.data), "/savedata%d", slot);
    return point;
}

// Gives each test its own game and user folders and an initialised library with the title
// CUSA00001. The library's state belongs to the process, not to the fixture, so whatever a test
// mounts has to be undone before the next one starts.
class SaveData : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        MakeDirs(Path("game"));
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        // The configure step may print, and its output is of no interest here, so it is captured
        // and dropped.
        testing::internal::CaptureStdout();
        runtime_savedata_configure("CUSA00001");
        testing::internal::GetCapturedStdout();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a library
        // that did not start.
        ASSERT_EQ(Save<int32_t(const void*)>("sceSaveDataInitialize3")(nullptr), 0);
        root = Path("user/savedata/1/CUSA00001");
    }
    void TearDown() override {
        // Tries all 16 slots and ignores the results, because a test may have left any of them
        // mounted and an empty slot just answers kNotFound. This comes before terminate, after
        // which umount would be refused.
        for (int slot = 0; slot < 16; ++slot) {
            const MountPoint point = Point(slot);
            umount(&point);
        }
        terminate();
        TempFolder::TearDown();
    }

    // Mount2 of `name` for user 1; the printed line goes to `out` when given.
    int32_t Mount(const std::string& name, uint32_t mode, MountResult* result = nullptr, std::string* out = nullptr) {
        const DirName dir = Name(name);
        Mount2 request{};
        request.user = 1;
        request.dir = &dir;
        request.mode = mode;
        // Stands in when the caller does not want the result, since mount2 refuses a null one with
        // kParameter. The tests of that refusal therefore call mount2 directly.
        MountResult local{};
        // GoogleTest allows one capture of stdout at a time, so Mount must not be called while a
        // test has its own capture open. The same holds for Search.
        testing::internal::CaptureStdout();
        const int32_t code = mount2(&request, result != nullptr ? result : &local);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return code;
    }
    int32_t Unmount(int slot) {
        const MountPoint point = Point(slot);
        return umount(&point);
    }

    // Search with a pattern; the hit names in order.
    std::vector<std::string> Search(const char* pattern, uint32_t key, uint32_t order, SearchResult* out = nullptr,
                                    uint32_t capacity = 16) {
        // A null pattern leaves cond.dir null, while "" passes a zeroed record. The two are
        // different requests that are both expected to match every save.
        const DirName dir = Name(pattern != nullptr ? pattern : "");
        SearchCond cond{};
        cond.user = 1;
        cond.dir = pattern != nullptr ? &dir : nullptr;
        // The sort key is 0 for the name, 1 for the user parameter and 3 for the modification
        // time; order 0 sorts upwards and 1 downwards.
        cond.key = key;
        cond.order = order;
        std::vector<DirName> names(capacity);
        SearchResult result{};
        result.names = names.data();
        result.names_capacity = capacity;
        testing::internal::CaptureStdout();
        EXPECT_EQ(search(&cond, &result), 0);
        testing::internal::GetCapturedStdout();
        std::vector<std::string> found;
        // Reads set_count entries and not hits, because hits also counts saves that did not fit
        // the array. With capacity 1 and two matches, hits is 2 and just names[0] is filled.
        for (uint32_t i = 0; i < result.set_count; ++i) {
            found.emplace_back(names[i].data);
        }
        if (out != nullptr) {
            *out = result;
        }
        return found;
    }

    // These pointers are resolved by default member initialisers, so they are ready before SetUp
    // runs. Each signature is written twice, for the member and for Save, and the two must agree.
    int32_t (*mount1)(const Mount1*, MountResult*) = Save<int32_t(const Mount1*, MountResult*)>("sceSaveDataMount");
    int32_t (*mount2)(const Mount2*, MountResult*) = Save<int32_t(const Mount2*, MountResult*)>("sceSaveDataMount2");
    int32_t (*umount)(const MountPoint*) = Save<int32_t(const MountPoint*)>("sceSaveDataUmount");
    int32_t (*terminate)() = Save<int32_t()>("sceSaveDataTerminate");
    int32_t (*set_param)(const MountPoint*, uint32_t, const void*, uint64_t) =
        Save<int32_t(const MountPoint*, uint32_t, const void*, uint64_t)>("sceSaveDataSetParam");
    int32_t (*save_icon)(const MountPoint*, const Icon*) =
        Save<int32_t(const MountPoint*, const Icon*)>("sceSaveDataSaveIcon");
    int32_t (*delete_save)(const Delete*) = Save<int32_t(const Delete*)>("sceSaveDataDelete");
    int32_t (*search)(const SearchCond*, SearchResult*) =
        Save<int32_t(const SearchCond*, SearchResult*)>("sceSaveDataDirNameSearch");
    int32_t (*setup_memory)(int32_t, uint64_t, const Param*) =
        Save<int32_t(int32_t, uint64_t, const Param*)>("sceSaveDataSetupSaveDataMemory");
    int32_t (*get_memory)(int32_t, void*, uint64_t, int64_t) =
        Save<int32_t(int32_t, void*, uint64_t, int64_t)>("sceSaveDataGetSaveDataMemory");
    int32_t (*set_memory)(int32_t, const void*, uint64_t, int64_t) =
        Save<int32_t(int32_t, const void*, uint64_t, int64_t)>("sceSaveDataSetSaveDataMemory");

    // The saves of user 1 under CUSA00001. A save SLOT is the folder root/SLOT, its parameters and
    // icon lie beside it in root/SLOT.sce_sys, and the save-data memory is in root + ".memory".
    std::string root;
};

// Passes null arguments to several calls on purpose: once initialised, delete_save(nullptr) gives
// kParameter, so getting kNotInitialized here shows that the library's state is checked before the
// arguments.
TEST_F(SaveData, EveryCallButTheInitialisersNeedsTheLibrary) {
    ASSERT_EQ(terminate(), 0);
    EXPECT_EQ(terminate(), kNotInitialized);
    const MountPoint point = Point(0);
    char buffer[4] = {};
    EXPECT_EQ(Mount("SLOT", kCreate), kNotInitialized);
    EXPECT_EQ(mount1(nullptr, nullptr), kNotInitialized);
    EXPECT_EQ(umount(&point), kNotInitialized);
    EXPECT_EQ(set_param(&point, 1, "x", 1), kNotInitialized);
    EXPECT_EQ(save_icon(&point, nullptr), kNotInitialized);
    EXPECT_EQ(delete_save(nullptr), kNotInitialized);
    EXPECT_EQ(search(nullptr, nullptr), kNotInitialized);
    EXPECT_EQ(setup_memory(1, 16, nullptr), kNotInitialized);
    EXPECT_EQ(get_memory(1, buffer, 1, 0), kNotInitialized);
    EXPECT_EQ(set_memory(1, buffer, 1, 0), kNotInitialized);
    // The refused mount must not have made any folder on its way to the error.
    EXPECT_FALSE(Exists(root));
    // Each of the three initialisers has to work alone. The terminate after each one proves that
    // it took effect, and returns the library to the stopped state for the next.
    for (const char* init : {"sceSaveDataInitialize", "sceSaveDataInitialize2", "sceSaveDataInitialize3"}) {
        EXPECT_EQ(Save<int32_t(const void*)>(init)(nullptr), 0);
        EXPECT_EQ(terminate(), 0);
    }
    EXPECT_EQ(Save<int32_t(const void*)>("sceSaveDataInitialize")(nullptr), 0);
}

TEST_F(SaveData, MountCreatesUsesAndUnmounts) {
    MountResult result;
    // Fills the result with a pattern so that every field checked below must have been written by
    // the call. A required_blocks left untouched would read 0xEEEEEEEE and not 0.
    std::memset(&result, 0xEE, sizeof(result));
    std::string out;
    // A lower bound in whole seconds, taken before the mount, for the time stored in the new
    // parameter file.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(Mount("SLOT1", kCreate | kReadWrite, &result, &out), 0);
    EXPECT_EQ(out, "Runtime: save data 'SLOT1' mounted at /savedata0 (created)\n");
    EXPECT_STREQ(result.point.data, "/savedata0");
    // Status 1 means that this mount created the save; mounting one that exists gives 0, as
    // checked further down.
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.required_blocks, 0u);
    EXPECT_EQ(runtime_savedata_mounted(), 1);

    // A fresh "param.bin": 1328 bytes, zero except its time.
    const std::string param = ReadFile(root + "/SLOT1.sce_sys/param.bin");
    // The size is asserted first, since the copy below reads sizeof(Param) bytes from the string.
    ASSERT_EQ(param.size(), sizeof(Param));
    Param stored;
    std::memcpy(&stored, param.data(), sizeof(stored));
    EXPECT_GE(stored.mtime, before);
    // With the one field that may differ cleared, the whole record can be compared with zeros in
    // one go.
    stored.mtime = 0;
    EXPECT_EQ(std::memcmp(&stored, std::string(sizeof(Param), '\0').data(), sizeof(Param)), 0);

    // The game's files go through the file system's mount.
    const int fd = runtime_file_open("/savedata0/game.dat", 0x200 | 0x1, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "progress", 8), 8);
    EXPECT_EQ(runtime_file_close(fd), 0);
    // The host file is read after the close because a save file is written to a copy, which takes
    // the place of the old file when it is closed.
    EXPECT_EQ(ReadFile(root + "/SLOT1/game.dat"), "progress");

    // The save is still mounted in slot 0, and a second mount of the same save is refused.
    EXPECT_EQ(Mount("SLOT1", kReadWrite), kBusy);
    EXPECT_EQ(Unmount(0), 0);
    EXPECT_EQ(Unmount(0), kNotFound);
    EXPECT_EQ(runtime_savedata_mounted(), 0);
    testing::internal::CaptureStderr();
    // The file layer answers with a negative errno, not with a 0x809F code, and its message goes
    // to stderr while the save-data library prints to stdout.
    EXPECT_EQ(runtime_file_open("/savedata0/game.dat", 0, 0), -ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Runtime: no mount for guest path /savedata0/game.dat\n");

    ASSERT_EQ(Mount("SLOT1", kReadOnly, &result, &out), 0);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(out, "Runtime: save data 'SLOT1' mounted at /savedata0 (existing, read-only)\n");
    // SLOT1 is mounted at this moment, yet the answer is kExists and not kBusy: with kCreate, the
    // existence of the save is decided before the question of whether it is in use.
    EXPECT_EQ(Mount("SLOT1", kCreate), kExists);
    EXPECT_EQ(Mount("SLOT2", kReadWrite), kNotFound);
    ASSERT_EQ(Mount("SLOT2", kCreateIfMissing, &result), 0);
    EXPECT_EQ(result.status, 1u);
    // SLOT1 still holds slot 0, so the new save gets slot 1. The two refused mounts before it used
    // up no slot.
    EXPECT_STREQ(result.point.data, "/savedata1");

    const DirName dir = Name("SLOT3");
    Mount2 request{};
    request.user = -1;
    request.dir = &dir;
    request.mode = kCreate;
    EXPECT_EQ(mount2(&request, &result), kBadUser);
    request.user = 1;
    EXPECT_EQ(mount2(&request, nullptr), kParameter);
    request.dir = nullptr;
    EXPECT_EQ(mount2(&request, &result), kParameter);
    // The mount point must match exactly. Slots 0 and 1 are mounted here, but "/savedata01" is not
    // accepted for slot 1, nor "savedata0" for slot 0; "/savedata2" is well formed but empty, and
    // 16 is past the last slot.
    for (const char* point : {"/savedata16", "/savedata", "/savedata01", "savedata0", "/savedata2"}) {
        MountPoint p{};
        std::snprintf(p.data, sizeof(p.data), "%s", point);
        EXPECT_EQ(umount(&p), kNotFound) << point;
    }
}

TEST_F(SaveData, SixteenSavesMountAndTheSeventeenthHasNoSlot) {
    // Slots are handed out in rising order, so S0 gets /savedata0 and S15 gets /savedata15.
    for (int i = 0; i < 16; ++i) {
        MountResult result{};
        ASSERT_EQ(Mount("S" + std::to_string(i), kCreate, &result), 0) << i;
        EXPECT_EQ(std::string(result.point.data), "/savedata" + std::to_string(i));
    }
    EXPECT_EQ(Mount("S16", kCreate), static_cast<int32_t>(kNoSlot));
    // Every slot is reachable through the file system, the last one included.
    const int fd = runtime_file_open("/savedata15/f", 0x200 | 0x1, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "x", 1), 1);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(ReadFile(root + "/S15/f"), "x");
    EXPECT_EQ(Unmount(7), 0);
    MountResult result{};
    // Slot 7 is the one free slot, so the save lands there. That kCreate succeeds also shows that
    // the refused attempt above left no S16 folder behind, or the answer would be kExists.
    EXPECT_EQ(Mount("S16", kCreate, &result), 0);
    EXPECT_STREQ(result.point.data, "/savedata7");
}

TEST_F(SaveData, NamesAndTitlesStayInsideTheUserFolder) {
    struct Case {
        std::string name;
        int32_t code;
    };
    // A dot inside a name is accepted, but a leading dot, two dots in a row, either kind of slash
    // and an empty name are refused. The length limit is tested on both sides: 31 characters pass
    // and 32 do not.
    const Case names[] = {
        {".hidden", kParameter},     {"a/b", kParameter}, {"a\\b", kParameter}, {"a..b", kParameter},
        {"..", kParameter},          {"/abs", kParameter}, {"", kParameter},    {std::string(32, 'n'), kParameter},
        {std::string(31, 'n'), 0},   {"a.b", 0},
    };
    for (const Case& c : names) {
        EXPECT_EQ(Mount(c.name, kCreateIfMissing), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_TRUE(Exists(root + "/" + c.name)) << c.name;
            // Frees slot 0 again, so that the next accepted name also mounts there and this same
            // call can release it.
            EXPECT_EQ(Unmount(0), 0);
        }
    }

    const DirName dir = Name("SLOT");
    const std::pair<std::string, int32_t> titles[] = {
        {"CUSA00002", 0}, {"../../..", kParameter}, {"CUSA/0001", kParameter}, {"CUSA.0001", kParameter},
        {std::string(10, 'A'), kParameter}, // no terminator within the record
    };
    for (const auto& [text, code] : titles) {
        TitleId title{};
        std::memcpy(title.data, text.data(), std::min(text.size(), sizeof(title.data)));
        Mount1 request{};
        request.user = 1;
        // Mount1 carries its own title, while Mount2 uses the configured one. This is how the test
        // reaches title folders other than root.
        request.title = &title;
        request.dir = &dir;
        request.mode = kCreate;
        MountResult result{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(mount1(&request, &result), code) << text;
        testing::internal::GetCapturedStdout();
        if (code == 0) {
            EXPECT_TRUE(Exists(Path("user/savedata/1/" + text + "/SLOT")));
            EXPECT_EQ(Unmount(0), 0);
        }
        Delete del{};
        del.user = 1;
        del.title = &title;
        del.dir = &dir;
        if (code != 0) {
            // Delete has to refuse the same titles as mount. It is called just for the refused
            // ones, so the save made under the accepted title stays in place.
            EXPECT_EQ(delete_save(&del), code) << text;
        }
    }
    // Where "../../.." would lead if it were accepted: user/savedata/1/../../../SLOT climbs past
    // 1, savedata and user, and ends as SLOT in the test's own top folder.
    EXPECT_FALSE(Exists(Path("SLOT")));
    EXPECT_FALSE(Exists(Path("user/SLOT")));

    // A configured title that is not a title id is refused.
    testing::internal::CaptureStdout();
    runtime_savedata_configure("../elsewhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data title '../elsewhere' is not a title id; keeping CUSA00001\n");
    // The refused title must leave the earlier one in force, so the mount goes to the CUSA00001
    // folder as before.
    ASSERT_EQ(Mount("AFTER", kCreate), 0);
    EXPECT_TRUE(Exists(root + "/AFTER"));
}

TEST_F(SaveData, ParametersAndIcon) {
    ASSERT_EQ(Mount("SLOT", kCreate), 0);
    const MountPoint point = Point(0);
    // Longer than the title field on purpose: of the 200 characters, 127 are expected back, with
    // the last byte left for the terminator.
    const std::string long_text(200, 't');
    const uint32_t user_value = 0xA1B2C3D4;
    struct Case {
        uint32_t type;
        const void* buffer;
        uint64_t size;
        int32_t code;
    };
    Param whole{};
    std::snprintf(whole.subtitle, sizeof(whole.subtitle), "from the whole record");
    // The order matters. Type 0 replaces the whole record first, then types 1, 3 and 4 each change
    // one field, so the subtitle set through type 0 must still be there at the end. Type 4 takes
    // exactly four bytes, and the text of type 3 ends at its first zero even though 20 bytes are
    // passed.
    const Case cases[] = {
        {0, &whole, sizeof(Param) - 1, kParameter},
        {0, &whole, sizeof(Param), 0},
        {1, long_text.data(), long_text.size(), 0},
        {3, "detail text\0ignored", 20, 0},
        {4, &user_value, 3, kParameter},
        {4, &user_value, 4, 0},
        {5, "x", 1, kParameter},
        {1, nullptr, 1, kParameter},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(set_param(&point, c.type, c.buffer, c.size), c.code) << c.type;
        const std::string out = testing::internal::GetCapturedStdout();
        // A null buffer is refused as well, but what is printed in that case is left unchecked.
        if (c.buffer != nullptr) {
            EXPECT_EQ(out, "Runtime: save data param " + std::to_string(c.type) + (c.code == 0 ? " set (" : " refused (") +
                               std::to_string(c.size) + " bytes)\n");
        }
    }
    const MountPoint other = Point(3);
    EXPECT_EQ(set_param(&other, 1, "x", 1), kNotMounted);

    Param read{};
    ASSERT_EQ(runtime_savedata_param(1, "SLOT", &read), 0);
    EXPECT_EQ(std::string(read.title), std::string(127, 't'));
    EXPECT_STREQ(read.subtitle, "from the whole record");
    EXPECT_STREQ(read.detail, "detail text");
    EXPECT_EQ(read.user_param, user_value);
    struct stat st{};
    ASSERT_EQ(stat((root + "/SLOT.sce_sys/param.bin").c_str(), &st), 0);
    // The time handed out is that of the host file, so it is compared with stat and not with a
    // clock.
    EXPECT_EQ(read.mtime, st.st_mtim.tv_sec);
    // This helper takes a plain name and not a record. It answers -1 both for a save that does not
    // exist and for a name that would leave the folder.
    EXPECT_EQ(runtime_savedata_param(1, "NONE", &read), -1);
    EXPECT_EQ(runtime_savedata_param(1, "../SLOT", &read), -1);

    // The bytes are no real picture: the icon is stored as given, without a look at its content.
    const std::string png = "\x89PNG not really";
    Icon icon{};
    icon.buffer = png.data();
    icon.buffer_size = png.size();
    icon.data_size = png.size();
    EXPECT_EQ(save_icon(&point, &icon), 0);
    EXPECT_EQ(ReadFile(root + "/SLOT.sce_sys/icon0.png"), png);
    EXPECT_EQ(save_icon(&other, &icon), kNotMounted);
    icon.buffer = nullptr;
    EXPECT_EQ(save_icon(&point, &icon), kParameter);
    EXPECT_EQ(save_icon(&point, nullptr), kParameter);
    // Each parameter and icon write goes through a temporary file in this folder, and none may be
    // left, after the refused calls either.
    EXPECT_TRUE(Temporaries(root + "/SLOT.sce_sys").empty());
}

// A param.bin cut short is named, what it holds survives the next parameter write, and the damaged
// file is kept beside it; a new save that cannot be created names the folder and the reason.
TEST_F(SaveData, DamagedParametersAreNamedKeptAndWhatWasReadableSurvives) {
    ASSERT_EQ(Mount("SLOT", kCreate), 0);
    const std::string meta = root + "/SLOT.sce_sys";
    Param old{};
    std::snprintf(old.title, sizeof(old.title), "Chapter 3");
    std::snprintf(old.subtitle, sizeof(old.subtitle), "the bridge");
    // The subtitle starts at byte 128, so the cut keeps its first 200 - 128 = 72 bytes, enough for
    // all of "the bridge".
    const std::string cut(reinterpret_cast<const char*>(&old), 200); // title and part of the subtitle
    WriteFile(meta + "/param.bin", cut);

    const MountPoint point = Point(0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(set_param(&point, 3, "detail", 7), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: damaged save parameters " + meta +
                       "/param.bin (200 bytes, not 1328); its first 200 bytes are used, the rest read as empty\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Runtime: damaged save parameters " + meta + "/param.bin kept as " + meta + "/param.bin.bad\n"),
              std::string::npos)
        << out;
    // The copy holds the 200 damaged bytes exactly as they were, while param.bin itself is
    // rewritten as a whole record below.
    EXPECT_EQ(ReadFile(meta + "/param.bin.bad"), cut);
    Param read{};
    ASSERT_EQ(runtime_savedata_param(1, "SLOT", &read), 0);
    EXPECT_STREQ(read.title, "Chapter 3");
    EXPECT_STREQ(read.subtitle, "the bridge");
    EXPECT_STREQ(read.detail, "detail");

    // The search lists a damaged save with what it holds, and names the file once per run.
    ASSERT_EQ(Mount("OTHER", kCreate), 0);
    const std::string other = root + "/OTHER.sce_sys/param.bin";
    // A cut at 100 bytes falls inside the title field, so the title can still be read and nothing
    // after it can.
    WriteFile(other, cut.substr(0, 100));
    testing::internal::CaptureStdout();
    const DirName pattern = Name("OTHER");
    SearchCond cond{};
    cond.user = 1;
    cond.dir = &pattern;
    Param found{};
    DirName name{};
    SearchResult result{};
    result.names = &name;
    result.params = &found;
    result.names_capacity = 1;
    ASSERT_EQ(search(&cond, &result), 0);
    // The second search is there for the message: the same damaged file is found again but must
    // not be named again.
    ASSERT_EQ(search(&cond, &result), 0);
    const std::string searched = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.set_count, 1u);
    EXPECT_STREQ(found.title, "Chapter 3");
    const std::string named = "Runtime: damaged save parameters " + other +
                              " (100 bytes, not 1328); its first 100 bytes are used, the rest read as empty\n";
    EXPECT_NE(searched.find(named), std::string::npos) << searched;
    // The first and the last occurrence are at the same position, which means that the line was
    // printed exactly once.
    EXPECT_EQ(searched.find(named), searched.rfind(named)) << searched;

    // The save root is a file: the folder cannot be made.
    WriteFile(Path("user/savedata/1/CUSA00002"), "not a folder");
    Mount1 request{};
    const DirName dir = Name("NEW");
    TitleId title{};
    // Copies nine characters into a zeroed record, so the byte after them stays zero and ends the
    // title.
    std::memcpy(title.data, "CUSA00002", 9);
    request.user = 1;
    request.title = &title;
    request.dir = &dir;
    request.mode = kCreate;
    MountResult mounted{};
    testing::internal::CaptureStdout();
    // The path runs through a file where a folder is needed, so the host reports ENOTDIR, and the
    // game gets a general internal error, for which there is no constant above.
    EXPECT_EQ(mount1(&request, &mounted), static_cast<int32_t>(0x809F000B));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'NEW' cannot be created: " + Path("user/savedata/1/CUSA00002/NEW") + ": " +
                  std::strerror(ENOTDIR) + " (0x809F000B)\n");
}

// Save names may hold the pattern's own wildcard characters; they still match as characters.
TEST(SaveDataPatterns, WildcardsAgainstNamesThatHoldThem) {
    // A % stands for any run of characters, an empty one too, and _ for exactly one. For "%OFF"
    // and "%F" the matcher must go back: the first F is not the end of the name, so the run has to
    // grow until the second F. A % in the pattern must act as a wildcard even where the name holds
    // a % at that place, or "%" would fail to match "%OFF".
    const struct {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"%OFF", "%", true},     {"%OFF", "%F", true},   {"50%", "50%", true},  {"50%", "%%", true},
        {"A_B", "A_B", true},    {"A_B", "A%B", true},   {"AXB", "A_B", true},  {"%", "_", true},
        {"%AB", "%%B", true},    {"%AB", "%C", false},   {"AB", "A", false},    {"", "_", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(savedata::name_like(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
}

TEST_F(SaveData, SearchMatchesPatternsAndSorts) {
    for (const char* name : {"SAVE01", "SAVE02", "SLOT1", "AUTO"}) {
        // The saves stay mounted and take slots 0 to 3 in this order, which the next loop relies
        // on to address them by slot.
        ASSERT_EQ(Mount(name, kCreate), 0);
    }
    // Indexed by slot: SAVE01 gets 5, SAVE02 gets 1, SLOT1 gets 3 and AUTO gets 2. Sorted by this
    // value the order is SAVE02, AUTO, SLOT1, SAVE01, which differs from both the name order and
    // the time order.
    const uint32_t user_values[] = {5, 1, 3, 2};
    for (int slot = 0; slot < 4; ++slot) {
        const MountPoint point = Point(slot);
        testing::internal::CaptureStdout();
        ASSERT_EQ(set_param(&point, 4, &user_values[slot], 4), 0);
        testing::internal::GetCapturedStdout();
    }
    // Modification times: AUTO oldest, then SAVE02, SLOT1, SAVE01.
    const std::pair<const char*, time_t> times[] = {{"AUTO", 1000}, {"SAVE02", 2000}, {"SLOT1", 3000}, {"SAVE01", 4000}};
    // The times are set after the parameters, because writing a parameter renews the file and its
    // time.
    for (const auto& [name, t] : times) {
        const timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes((root + "/" + name + ".sce_sys/param.bin").c_str(), tv), 0);
    }
    WriteFile(root + "/" + std::string(32, 'L'), ""); // too long a name to be a save

    using Names = std::vector<std::string>;
    // A pattern has to cover the whole name and is case-sensitive: "SAVE" is no prefix search,
    // "save%" finds nothing, and "AUTO_" needs a fifth character. "%A%E%" leaves out AUTO, which
    // has an A but no E.
    const std::pair<const char*, Names> patterns[] = {
        {nullptr, {"AUTO", "SAVE01", "SAVE02", "SLOT1"}},
        {"", {"AUTO", "SAVE01", "SAVE02", "SLOT1"}},
        {"%", {"AUTO", "SAVE01", "SAVE02", "SLOT1"}},
        {"SAVE%", {"SAVE01", "SAVE02"}},
        {"S%1", {"SAVE01", "SLOT1"}},
        {"SAVE0_", {"SAVE01", "SAVE02"}},
        {"_LOT_", {"SLOT1"}},
        {"%A%E%", {"SAVE01", "SAVE02"}},
        {"save%", {}},
        {"SAVE", {}},
        {"AUTO_", {}},
    };
    for (const auto& [pattern, expected] : patterns) {
        EXPECT_EQ(Search(pattern, 0, 0), expected) << (pattern ? pattern : "(none)");
    }
    EXPECT_EQ(Search("SAVE%", 0, 1), (Names{"SAVE02", "SAVE01"}));
    EXPECT_EQ(Search(nullptr, 1, 0), (Names{"SAVE02", "AUTO", "SLOT1", "SAVE01"}));
    EXPECT_EQ(Search(nullptr, 3, 0), (Names{"AUTO", "SAVE02", "SLOT1", "SAVE01"}));
    EXPECT_EQ(Search(nullptr, 3, 1), (Names{"SAVE01", "SLOT1", "SAVE02", "AUTO"}));

    // Capacity 1: both hits counted, one handed out, with its parameters and block numbers.
    const DirName pattern = Name("SAVE%");
    SearchCond cond{};
    cond.user = 1;
    cond.dir = &pattern;
    cond.order = 1;
    DirName names[1] = {};
    Param params[1] = {};
    SearchInfo infos[1];
    // Filled with a pattern so that the block numbers and the 32 reserved bytes must really be
    // written, the latter with zeros.
    std::memset(infos, 0xEE, sizeof(infos));
    SearchResult result{};
    result.names = names;
    result.names_capacity = 1;
    result.params = params;
    result.infos = infos;
    testing::internal::CaptureStdout();
    ASSERT_EQ(search(&cond, &result), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data search 'SAVE%' in " + root + ": 2 found\n");
    EXPECT_EQ(result.hits, 2u);
    EXPECT_EQ(result.set_count, 1u);
    // With the order reversed SAVE02 comes first, so the single place goes to it. This shows that
    // sorting is done before the list is cut to the capacity.
    EXPECT_STREQ(names[0].data, "SAVE02");
    EXPECT_EQ(params[0].user_param, 1u);
    EXPECT_EQ(params[0].mtime, 2000);
    EXPECT_EQ(infos[0].blocks, 0x8000u);
    EXPECT_EQ(infos[0].free_blocks, 0x4000u);
    EXPECT_EQ(std::memcmp(infos[0].reserved, std::string(32, '\0').data(), 32), 0);
    EXPECT_EQ(search(&cond, nullptr), kParameter);

    // Another user has no saves.
    cond.user = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(search(&cond, &result), 0);
    testing::internal::GetCapturedStdout();
    // The result still holds the counts of the search before, so an empty search has to write its
    // zeros.
    EXPECT_EQ(result.hits, 0u);
    EXPECT_EQ(result.set_count, 0u);
}

TEST_F(SaveData, DeleteRemovesTheSaveAndItsParameters) {
    ASSERT_EQ(Mount("DOOMED", kCreate), 0);
    // The save is unmounted before it is deleted, and its folder and the .sce_sys folder beside it
    // must both go.
    ASSERT_EQ(Unmount(0), 0);
    const DirName dir = Name("DOOMED");
    Delete request{};
    request.user = 1;
    request.dir = &dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(delete_save(&request), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data 'DOOMED' deleted\n");
    EXPECT_FALSE(Exists(root + "/DOOMED"));
    EXPECT_FALSE(Exists(root + "/DOOMED.sce_sys"));
    EXPECT_EQ(delete_save(&request), kNotFound);
    // From inside root this name leads back to root itself, so accepting it would delete all saves
    // of the title; the last check makes sure that root is still there.
    const DirName bad = Name("../CUSA00001");
    request.dir = &bad;
    EXPECT_EQ(delete_save(&request), kParameter);
    request.dir = nullptr;
    EXPECT_EQ(delete_save(&request), kParameter);
    EXPECT_EQ(delete_save(nullptr), kParameter);
    EXPECT_TRUE(Exists(root));
}

TEST_F(SaveData, SaveDataMemory) {
    char buffer[16] = {};
    // Needs a process in which no memory area has been set up yet, so a test that sets one up has
    // to run after this one.
    EXPECT_EQ(get_memory(1, buffer, 4, 0), kNoMemory);
    EXPECT_EQ(set_memory(1, buffer, 4, 0), kNoMemory);
    EXPECT_EQ(setup_memory(1, 0, nullptr), kParameter);
    Param param{};
    std::snprintf(param.title, sizeof(param.title), "Memory");
    testing::internal::CaptureStdout();
    ASSERT_EQ(setup_memory(1, 16, &param), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data memory ready (16 bytes)\n");
    const std::string folder = root + ".memory";
    EXPECT_EQ(ReadFile(folder + "/memory.dat"), std::string(16, '\0'));
    Param stored{};
    const std::string param_file = ReadFile(folder + "/param.bin");
    ASSERT_EQ(param_file.size(), sizeof(Param));
    std::memcpy(&stored, param_file.data(), sizeof(stored));
    EXPECT_STREQ(stored.title, "Memory");

    // Writes bytes 8 to 10 of the 16. The read below starts one byte earlier and ends one byte
    // later, at 7 to 11, to show that the neighbours stay zero.
    EXPECT_EQ(set_memory(1, "abc", 3, 8), 0);
    EXPECT_EQ(get_memory(7, buffer, 5, 7), 0); // the user is not used
    EXPECT_EQ(std::string(buffer, 5), std::string("\0abc\0", 5));
    struct Case {
        void* buffer;
        uint64_t size;
        int64_t offset;
    };
    // Offset and size together must stay within 16 bytes: 10 + 10 is too far, and one byte at
    // offset 16 is just past the end. UINT64_MAX + 1 wraps round to 0, so a bounds check that
    // simply adds the two would let it through.
    const Case refused[] = {
        {buffer, 10, 10}, {buffer, 1, 16}, {buffer, 1, -1}, {nullptr, 1, 0}, {buffer, UINT64_MAX, 1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(get_memory(1, c.buffer, c.size, c.offset), kParameter) << c.size << " @" << c.offset;
        EXPECT_EQ(set_memory(1, c.buffer, c.size, c.offset), kParameter) << c.size << " @" << c.offset;
    }
    EXPECT_EQ(get_memory(1, buffer, 6, 10), 0); // exactly to the end

    // A smaller set-up never shortens the file, but bounds the accesses.
    testing::internal::CaptureStdout();
    ASSERT_EQ(setup_memory(1, 8, nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(folder + "/memory.dat").size(), 16u);
    // Byte 8 still exists in the file, but the area is now 8 bytes long, with 7 as the last valid
    // offset.
    EXPECT_EQ(get_memory(1, buffer, 1, 8), kParameter);
    EXPECT_EQ(set_memory(1, "z", 1, 0), 0);
    // The write replaced byte 0 and carried over the rest, including "abc" at offset 8, which lies
    // outside the current bounds: 1 + 7 + 3 + 5 = 16 bytes.
    EXPECT_EQ(ReadFile(folder + "/memory.dat"), std::string("z\0\0\0\0\0\0\0abc\0\0\0\0\0", 16));
    EXPECT_TRUE(Temporaries(folder).empty());

    testing::internal::CaptureStdout();
    runtime_savedata_report();
    const std::string line = testing::internal::GetCapturedStdout();
    unsigned long mounts = 0, writes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Runtime: save data mounts=%lu, memory writes=%lu\n", &mounts, &writes), 2);
    // The counter runs for the whole process, so other tests may have added to it; this test alone
    // made two successful writes.
    EXPECT_GE(writes, 2u);
}

TEST_F(SaveData, TorquenTitlesUseTheFirstExistingSaveRoot) {
    testing::internal::CaptureStdout();
    runtime_savedata_configure("CUSA90002");
    testing::internal::GetCapturedStdout();
    // CUSA90004 is made first, yet CUSA90001 is the one expected: the choice follows a fixed order
    // of titles and not the order in which the folders were made.
    MakeDirs(Path("user/savedata/1/CUSA90004"));
    MakeDirs(Path("user/savedata/1/CUSA90001"));
    std::string out;
    // The folders appeared after the configure call, so the save root must be looked for when it
    // is first used; the notice therefore comes with this mount.
    ASSERT_EQ(Mount("SHARED", kCreate, nullptr, &out), 0);
    EXPECT_EQ(out, "Runtime: CUSA90002 has no save folder; using the CUSA90001 saves\n"
                   "Runtime: save data 'SHARED' mounted at /savedata0 (created)\n");
    EXPECT_TRUE(Exists(Path("user/savedata/1/CUSA90001/SHARED")));
    // No folder may be made for the configured title, since its existence would change which saves
    // are used later.
    EXPECT_FALSE(Exists(Path("user/savedata/1/CUSA90002")));
    EXPECT_EQ(Search(nullptr, 0, 0), std::vector<std::string>{"SHARED"}); // no second notice
}

TEST_F(SaveData, SiblingSoundFlagIsSetOnlyInFilesOfItsLayout) {
    const std::string title = "CUSA90006";
    auto file = [&](const std::string& user) {
        return Path("user/savedata/" + user + "/" + title + "/QVRL7310/userdata0010");
    };
    // Content of plain 'd' bytes with the flag at offset 8270. The size must be larger than 8270,
    // or the assignment would write outside the string.
    auto with_flag = [](char flag, size_t size = 9000) {
        std::string content(size, 'd');
        content[8270] = flag;
        return content;
    };
    // Five users stand for five cases: flag unset, already set, a value that is neither 0 nor 1, a
    // file of 8270 bytes whose last offset is 8269, and a link to a file outside the user folder.
    // The first alone may be changed.
    WriteFile(file("1"), with_flag('\0'));
    WriteFile(file("2"), with_flag('\1'));
    WriteFile(file("3"), with_flag('\7')); // not a flag: another layout
    WriteFile(file("4"), std::string(8270, '\0')); // too short to hold the flag
    WriteFile(Path("elsewhere/userdata0010"), with_flag('\0'));
    MakeDirs(Path("user/savedata/5/" + title + "/QVRL7310"));
    ASSERT_EQ(symlink(Path("elsewhere/userdata0010").c_str(), file("5").c_str()), 0);

    // With the variable at 0 the step is switched off: nothing is printed and the file stays as it
    // is. The variable belongs to the process, so it is removed again before the run that must
    // make the change.
    setenv("KQ_SOUND_HACK", "0", 1);
    testing::internal::CaptureStdout();
    runtime_savedata_configure(title.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("KQ_SOUND_HACK");
    EXPECT_EQ(ReadFile(file("1")), with_flag('\0'));

    testing::internal::CaptureStdout();
    runtime_savedata_configure(title.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: Nocthra sound flag set in " + file("1") + " (was 0)\n");
    EXPECT_EQ(ReadFile(file("1")), with_flag('\1'));
    EXPECT_EQ(ReadFile(file("2")), with_flag('\1'));
    EXPECT_EQ(ReadFile(file("3")), with_flag('\7'));
    EXPECT_EQ(ReadFile(file("4")), std::string(8270, '\0'));
    // The file behind the link has an unset flag and would qualify by its content, so it stays
    // unchanged because links are not followed.
    EXPECT_EQ(ReadFile(Path("elsewhere/userdata0010")), with_flag('\0'));
    EXPECT_TRUE(Temporaries(Path("user/savedata/1/" + title + "/QVRL7310")).empty());

    testing::internal::CaptureStdout();
    runtime_savedata_configure("CUSA00001"); // not the sibling game
    runtime_savedata_configure(title.c_str()); // already set
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Sets up the save-data memory of the process: after the memory tests that need it unset.
// Every host write, flush, rename and folder flush of a save (two files, parameters, icon,
// save-data memory, a trophy) fails in turn, with no room and with an I/O error. After each, every
// file is wholly its old or its new version (the old one when the fault came at or before its
// rename), the game was told and the runtime named the file and the reason, and the next save
// goes through.
TEST_F(SaveData, EveryHostCallOfASaveCanFailAndEachFileStaysWhole) {
    // The trophy unlock and the flush come from other libraries than the save-data calls, so each
    // is looked up through its own resolver.
    auto* unlock = GuestExport<int32_t(int32_t, int32_t, int32_t, int32_t*)>(runtime_trophies_resolve,
                                                                            "sceNpTrophyUnlockTrophy");
    auto* fsync = GuestExport<int64_t(int)>(runtime_file_resolve, "sceKernelFsync");
    ASSERT_EQ(Mount("SLOT", kCreate), 0);
    const MountPoint point = Point(0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(setup_memory(1, 16, nullptr), 0);
    testing::internal::GetCapturedStdout();
    const std::string save = root + "/SLOT";
    const std::string meta = save + ".sce_sys";
    const std::string state = Path("user/trophies/1.txt");
    const std::string log = Path("user/trophies.log");

    // The bytes of a parameter record that holds nothing but a title, used as the old file
    // content.
    auto param_file = [](const char* title) {
        Param p{};
        std::snprintf(p.title, sizeof(p.title), "%s", title);
        return std::string(reinterpret_cast<const char*>(&p), sizeof(p));
    };
    struct File {
        std::string path;
        std::string old_text;
        std::string new_text; // empty: checked by its own rule
    };
    const std::string b_old(200000, 'b');
    // The order follows the steps of the save, and later code relies on the positions: 2 is the
    // parameter file, 5 and 6 are the trophy files, and the log must stay last. Files that hold a
    // time have no fixed new text. The new a.dat is the two halves of 45000 bytes.
    std::vector<File> files = {
        {save + "/a.dat", std::string(150000, 'a'), std::string(90000, 'A')},
        {save + "/b.dat", b_old, "NEWB0000" + b_old.substr(8)},
        {meta + "/param.bin", param_file("old"), ""},
        {meta + "/icon0.png", "old icon", "new icon"},
        {root + ".memory/memory.dat", std::string(16, 'm'), "NEWM" + std::string(12, 'm')},
        {state, "1 100\n", ""},
        {log, "1 100\n", ""},
    };
    // Puts every file back to its old version and also resets the trophy state held in the
    // process; otherwise trophy 2 would still count as earned from the round before and the unlock
    // would have nothing to write.
    auto prepare = [&] {
        for (const File& f : files) {
            WriteFile(f.path, f.old_text);
        }
        runtime_trophy_reset_for_test();
    };
    // The save's steps; each is true when the game was told of a failure.
    const std::string half(45000, 'A');
    // The unlock step captures this by reference, so each round can choose its trophy: 2 in the
    // save with the fault and 3 in the save after it.
    int trophy = 2;
    const std::vector<std::function<bool()>> steps = {
        [&] {
            const int fd = runtime_file_open("/savedata0/a.dat", 1 | 0x200 | 0x400, 0);
            if (fd < 0) {
                return true;
            }
            // Each result goes into its own variable, so a failed write does not keep the second
            // write or the close from running. The close must run, because it ends the copy and
            // releases the descriptor.
            const bool first = runtime_file_write(fd, half.data(), half.size()) < 0;
            const bool second = runtime_file_write(fd, half.data(), half.size()) < 0;
            const bool closed = runtime_file_close(fd) < 0;
            return closed || first || second;
        },
        [&] {
            // Opened without dropping the old content, unlike a.dat, so the copy has to start with
            // the 200000 old bytes and the write replaces the first eight.
            const int fd = runtime_file_open("/savedata0/b.dat", 2, 0);
            if (fd < 0) {
                return true;
            }
            const bool wrote = runtime_file_write(fd, "NEWB0000", 8) < 0;
            const bool flushed = fsync(fd) != 0;
            const bool closed = runtime_file_close(fd) < 0;
            return closed || wrote || flushed;
        },
        [&] { return set_param(&point, 1, "new", 4) != 0; },
        [&] {
            Icon icon{};
            icon.buffer = "new icon";
            icon.buffer_size = icon.data_size = 8;
            return save_icon(&point, &icon) != 0;
        },
        [&] { return set_memory(1, "NEWM", 4, 0) != 0; },
        // The unlock is not failed when its state cannot be written: the trophy stays earned and
        // goes to the file with the next one.
        [&] { return unlock(1, 1, trophy, nullptr) != 0; },
    };
    // Position of the unlock in the list of steps; the check on what the game was told leaves it
    // out.
    constexpr size_t kTrophyStep = 5;

    // A clean save: where each step's calls and each file's first call and rename fall.
    prepare();
    std::vector<size_t> step_end;
    std::vector<std::string> calls;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const auto& step : steps) {
        // Armed with call number 0 nothing fails, as the numbers start at 1; the host calls are
        // just recorded, and disarming hands them back.
        runtime_file_fault_arm(0, 0);
        EXPECT_FALSE(step());
        for (std::string& call : runtime_file_fault_disarm()) {
            calls.push_back(std::move(call));
        }
        // Running totals: if the first step makes 6 calls and the second 5, the entries are 6 and
        // 11.
        step_end.push_back(calls.size());
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Call numbers (1-based) of each file's first call and of the call that commits it.
    std::vector<std::pair<size_t, size_t>> span(files.size(), {0, 0});
    for (size_t i = 0; i < calls.size(); ++i) {
        for (size_t f = 0; f < files.size(); ++f) {
            const std::string& path = files[f].path;
            // A call belongs to a file when it names the path itself or the path followed by a
            // dot, as the temporary copies do. The space in front makes sure that the path is
            // matched from its beginning.
            const bool own = calls[i].find(" " + path) != std::string::npos &&
                             (calls[i].size() == calls[i].find(" " + path) + 1 + path.size() ||
                              calls[i][calls[i].find(" " + path) + 1 + path.size()] == '.');
            if (own && span[f].first == 0) {
                span[f].first = i + 1;
            }
            // A file is committed by the rename of its copy. The log, last in the list, is
            // appended to directly, so its write is the commit.
            if (own && (calls[i].starts_with("rename ") || (f == files.size() - 1 && calls[i].starts_with("write ")))) {
                span[f].second = i + 1;
            }
        }
    }
    // The checks below depend on these ranges, so a file whose calls were not recognised stops the
    // test here.
    for (size_t f = 0; f < files.size(); ++f) {
        ASSERT_GT(span[f].first, 0u) << files[f].path;
        ASSERT_GE(span[f].second, span[f].first) << files[f].path;
    }
    const std::vector<std::string> file_names = {"a.dat", "b.dat", "param.bin", "icon0.png", "memory.dat", "1.txt",
                                                 "trophies.log"};

    // Tells whether a file holds its new version, and sets whole when it is completely the old or
    // the new one. Text that is neither gives whole = false, which is how a mixed or cut file
    // shows up.
    auto is_new = [&](size_t f, const std::string& text, bool* whole) {
        const File& file = files[f];
        if (f == 2) {
            *whole = text.size() == sizeof(Param) && (text.substr(0, 4) == std::string("old\0", 4) ||
                                                      text.substr(0, 4) == std::string("new\0", 4));
            return text.substr(0, 4) == std::string("new\0", 4);
        }
        if (f == 5 || f == 6) { // the old line, then maybe "2 <time>"
            *whole = text == file.old_text || (text.starts_with(file.old_text + "2 ") && text.ends_with("\n") &&
                                               std::count(text.begin(), text.end(), '\n') == 2);
            return text != file.old_text;
        }
        *whole = text == file.old_text || text == file.new_text;
        return text == file.new_text;
    };

    for (const int error : {ENOSPC, EIO}) {
        // One complete save for each recorded call, with exactly that call failing. This needs
        // every run to make the same calls in the same order up to the fault.
        for (size_t n = 1; n <= calls.size(); ++n) {
            const std::string at = std::to_string(n) + " (" + calls[n - 1] + ", " + std::strerror(error) + ")";
            prepare();
            trophy = 2;
            std::vector<bool> told;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            runtime_file_fault_arm(n, error);
            for (const auto& step : steps) {
                told.push_back(step());
            }
            runtime_file_fault_disarm();
            const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            // Finds the step that made call n. With step ends 6 and 11, call 6 searches for the
            // first end above 5 and gives step 0, while call 7 searches above 6 and gives step 1.
            const size_t step = std::upper_bound(step_end.begin(), step_end.end(), n - 1) - step_end.begin();
            ASSERT_LT(step, steps.size()) << at;
            for (size_t s = 0; s < steps.size(); ++s) {
                if (s != kTrophyStep) {
                    // Just the step with the fault may report a failure; the steps before and
                    // after it must succeed, so one failed file does not spoil the others.
                    EXPECT_EQ(told[s], s == step) << "step " << s << ", fault at " << at;
                }
            }
            for (size_t f = 0; f < files.size(); ++f) {
                bool whole = false;
                const std::string text = ReadFile(files[f].path);
                const bool now_new = is_new(f, text, &whole);
                EXPECT_TRUE(whole) << files[f].path << ", fault at " << at;
                // A fault from the file's first call up to and including its commit leaves the old
                // version. A later one, such as in the folder flush after the rename, finds the
                // new version in place, although the step still reports the failure.
                const bool before_commit = span[f].first <= n && n <= span[f].second;
                EXPECT_EQ(now_new, !before_commit) << files[f].path << ", fault at " << at;
            }
            // The file the failed call belongs to (each file's calls are one run, its folder flush
            // last) is named with the reason.
            size_t owner = files.size();
            for (size_t f = 0; f < files.size(); ++f) {
                // Takes the file whose calls began last at or before call n. A folder flush names
                // no file, so this assigns it to the file that was committed just before.
                if (span[f].first <= n && (owner == files.size() || span[f].first > span[owner].first)) {
                    owner = f;
                }
            }
            ASSERT_LT(owner, files.size()) << at;
            EXPECT_NE(printed.find(file_names[owner]), std::string::npos) << at << "\n" << printed;
            EXPECT_NE(printed.find(std::strerror(error)), std::string::npos) << at << "\n" << printed;
            for (const std::string& folder : {save, meta, root + ".memory"}) {
                EXPECT_TRUE(Temporaries(folder).empty()) << folder << ", fault at " << at;
            }
            EXPECT_FALSE(Exists(state + ".new")) << at;

            // The next save, with room again, goes through whole.
            trophy = 3;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            for (size_t s = 0; s < steps.size(); ++s) {
                // Runs on whatever the fault left, without prepare, so a stuck descriptor or a
                // leftover copy would show here.
                EXPECT_FALSE(steps[s]()) << "step " << s << " after the fault at " << at;
            }
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            // The two trophy files are left out because is_new accepts one added line, and by now
            // trophies 2 and 3 have both been added.
            for (size_t f = 0; f < 5; ++f) {
                bool whole = false;
                EXPECT_TRUE(is_new(f, ReadFile(files[f].path), &whole) && whole) << files[f].path << " after " << at;
            }
            const std::string trophies = ReadFile(state);
            // Trophy 2 has to be in the file even when its own write was the one that failed: it
            // stayed earned in the process and was written together with trophy 3.
            EXPECT_TRUE(trophies.starts_with("1 100\n2 ") && trophies.find("\n3 ") != std::string::npos)
                << trophies << " after " << at;
        }
    }
}

} // namespace save_data_test
