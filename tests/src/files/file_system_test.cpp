// The guest file system: translation, the game's read-only folders, descriptors, listings, stat
// and the guest exports' two error conventions.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "file_test_util.h"
#include "runtime_errno.h"
#include "runtime_file.h"
#include "runtime_memory.h"

namespace file_system_test {

// These are the guest's flag values and must not be swapped for the host's O_ constants: on x86
// Linux 0x200 is O_TRUNC and 0x400 is O_APPEND, so the host's numbers would ask for something
// else.
constexpr int kRead = 0, kWrite = 1, kReadWrite = 2;
constexpr int kCreate = 0x200, kTruncate = 0x400, kExclusive = 0x800, kAppend = 0x8, kDirectory = 0x20000;

// A game folder with an update folder laid over it and a user folder, configured.
class FileSystem : public TempFolder {
protected:
    // The tree gives one file for each overlay case: param.sfo lies in both folders with different
    // contents, icon0.png only in the game and changeinfo.xml only in the update. Configuration
    // prints to standard output, which is captured here so that a test can compare it.
    void SetUp() override {
        TempFolder::SetUp();
        game = Path("game");
        update = Path("update");
        user = Path("user");
        WriteFile(game + "/data/hello.txt", "hello");
        WriteFile(game + "/sce_sys/param.sfo", "game sfo");
        WriteFile(game + "/sce_sys/icon0.png", "icon");
        WriteFile(update + "/sce_sys/param.sfo", "update sfo");
        WriteFile(update + "/sce_sys/changeinfo.xml", "changes");
        testing::internal::CaptureStdout();
        runtime_file_configure(game.c_str(), update.c_str(), user.c_str());
        configured = testing::internal::GetCapturedStdout();
    }

    // The host path of a guest path, or "errno N".
    static std::string Host(const char* guest, size_t size = 1024) {
        // The size is passed on as the whole room for the result, terminating zero included, so a
        // test can shrink it to find the exact limit. A null guest path goes through unchanged.
        std::vector<char> out(size);
        const int error = runtime_file_translate(guest, out.data(), out.size());
        return error == 0 ? std::string(out.data()) : "errno " + std::to_string(error);
    }

    std::string game, update, user, configured;
};

TEST_F(FileSystem, ConfigurationMountsTheGameAndUserFolders) {
    // Comparing the whole capture, not searching in it, also shows that configuring prints nothing
    // but this line.
    EXPECT_EQ(configured, "Runtime: game update folder " + update + " (its files replace the game's)\n");
    // SetUp creates none of these three folders, so their presence on the host shows that
    // configuring made them. The file "f" does not exist, yet its path translates: a missing last
    // name is no error, as creating a file needs.
    for (const char* name : {"temp0", "download0", "data"}) {
        struct stat st{};
        EXPECT_EQ(stat((user + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(Host(("/" + std::string(name) + "/f").c_str()), user + "/" + name + "/f");
    }
    EXPECT_STREQ(runtime_file_user_dir(), user.c_str());
    EXPECT_STREQ(runtime_file_app_dir(), game.c_str());
}

TEST_F(FileSystem, TranslatesInsideTheMountsOnly) {
    const std::string outside = Path("outside");
    WriteFile(outside + "/secret", "secret");
    // The four links cover both answers for a link: "out" and "escape" lead to an existing folder
    // outside the mounts, "in" stays below the game folder, and "dangling" has a target that does
    // not exist.
    ASSERT_EQ(symlink(outside.c_str(), (game + "/out").c_str()), 0);
    ASSERT_EQ(symlink((game + "/data").c_str(), (game + "/in").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (user + "/temp0/escape").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/missing").c_str(), (user + "/temp0/dangling").c_str()), 0);
    // Each guest path is paired with its host path or the host's error number, 2 for ENOENT and 13
    // for EACCES. A link that is allowed stays in the result as written: "/app0/in/hello.txt"
    // gives "/in/hello.txt" below the game folder, not the "/data/hello.txt" it leads to.
    const std::pair<const char*, std::string> cases[] = {
        {"/app0/data/hello.txt", game + "/data/hello.txt"},
        {"data/hello.txt", game + "/data/hello.txt"}, // relative: below /app0
        {"/hostapp/data/hello.txt", game + "/data/hello.txt"},
        {"/app0", update}, // the update folder lies over the whole game folder
        {"/temp0/new/deeper/file", user + "/temp0/new/deeper/file"},
        {"/app0/a..b", game + "/a..b"}, // two dots inside a name
        {"/app0/..x/y", game + "/..x/y"},
        {"/app0/sce_sys/param.sfo", update + "/sce_sys/param.sfo"}, // the update's copy wins
        {"/app0/sce_sys/icon0.png", game + "/sce_sys/icon0.png"},
        {"/app0/in/hello.txt", game + "/in/hello.txt"}, // a link that stays inside
        {"/app0x/data", "errno 2"},                     // the prefix must end at '/'
        {"/nowhere/file", "errno 2"},
        {"", "errno 2"},
        {"/app0/data/../data/hello.txt", "errno 13"},
        {"..", "errno 13"},
        {"/temp0/..", "errno 13"},
        {"/app0/out/secret", "errno 13"},      // a link out of the game folder
        {"/temp0/escape/created", "errno 13"}, // a link out of a writable folder
        {"/temp0/dangling", "errno 2"},        // nothing is created through a dangling link
    };
    testing::internal::CaptureStderr();
    for (const auto& [guest, expected] : cases) {
        EXPECT_EQ(Host(guest), expected) << guest;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Runtime: no mount for guest path /nowhere/file\n"), std::string::npos) << err;
    EXPECT_EQ(Host(nullptr), "errno 2");
    // "/data/hello.txt" is 15 characters, so the result needs the folder's length plus 15, and one
    // more for the terminating zero. One byte less gives 36, the host's ENAMETOOLONG, instead of a
    // shortened path.
    EXPECT_EQ(Host("/app0/data/hello.txt", game.size() + 15), "errno 36");
    EXPECT_EQ(Host("/app0/data/hello.txt", game.size() + 16), game + "/data/hello.txt");

    // Mods reached through links in the game folder are allowed from KQ_MODS_DIR.
    WriteFile(Path("mods/tex.bin"), "mod");
    ASSERT_EQ(symlink(Path("mods/tex.bin").c_str(), (game + "/tex.bin").c_str()), 0);
    // The same link is refused before the variable is set and accepted right after, with no new
    // configuration between, so the variable has to be looked up after configuring. The result is
    // again the link's own path, not its target in the mods folder.
    EXPECT_EQ(Host("/app0/tex.bin"), "errno 13");
    setenv("KQ_MODS_DIR", Path("mods").c_str(), 1);
    EXPECT_EQ(Host("/app0/tex.bin"), game + "/tex.bin");
    // The environment belongs to the process, so a variable left set would change translations in
    // tests that run later in it.
    unsetenv("KQ_MODS_DIR");

    // Nothing was created outside.
    EXPECT_FALSE(Exists(outside + "/created"));
    // Opening with the create flag must fail for the same reasons as translation, as a negative
    // host error number. The check on the outside folder is repeated afterwards because a create
    // that followed the link would leave a file there even if an error came back.
    EXPECT_EQ(runtime_file_open("/temp0/escape/created", kCreate | kWrite, 0), -EACCES);
    EXPECT_EQ(runtime_file_open("/temp0/dangling", kCreate | kWrite, 0), -ENOENT);
    EXPECT_FALSE(Exists(outside + "/created"));
    EXPECT_FALSE(Exists(outside + "/missing"));
}

TEST_F(FileSystem, LanguageAndVoiceFilesWhenTheyExist) {
    const std::string text = game + "/dvdroot_ps4/msg/";
    WriteFile(text + "engus/a.txt", "en");
    WriteFile(text + "porbr/a.txt", "br");
    WriteFile(text + "engus/b.txt", "en only");
    const std::string sound = game + "/dvdroot_ps4/sound/";
    WriteFile(sound + "vo_eng.fsb", "en");
    WriteFile(sound + "vo_frf.fsb", "fr");
    WriteFile(sound + "long_eng1.fsb", "not a voice name");
    WriteFile(sound + "long_frf1.fsb", "not a voice name");

    // With 17 a path that names "engus" is served from "porbr", but only if the same file exists
    // there. So a.txt changes folder, while b.txt, which only "engus" has, keeps its path.
    setenv("KQ_LANGUAGE", "17", 1);
    EXPECT_EQ(Host("/app0/dvdroot_ps4/msg/engus/a.txt"), text + "porbr/a.txt");
    EXPECT_EQ(Host("/app0/dvdroot_ps4/msg/engus/b.txt"), text + "engus/b.txt");
    // KQ_LANGUAGE is still 17 here, so getting the "engus" file back can only come from the TQ_
    // variable.
    setenv("TQ_LANGUAGE", "1", 1); // takes precedence
    EXPECT_EQ(Host("/app0/dvdroot_ps4/msg/engus/a.txt"), text + "engus/a.txt");
    unsetenv("TQ_LANGUAGE");
    unsetenv("KQ_LANGUAGE");

    // The voice code replaces the "eng" in the file name itself: vo_eng.fsb becomes vo_frf.fsb.
    // The long_eng1.fsb case has a long_frf1.fsb beside it, so it stays unchanged because of its
    // name and not for want of a replacement.
    setenv("KQ_VOICE_LANGUAGE", "frf", 1);
    EXPECT_EQ(Host("/app0/dvdroot_ps4/sound/vo_eng.fsb"), sound + "vo_frf.fsb");
    EXPECT_EQ(Host("/app0/dvdroot_ps4/sound/long_eng1.fsb"), sound + "long_eng1.fsb");
    setenv("KQ_VOICE_LANGUAGE", "jaj", 1); // no such file: unchanged
    EXPECT_EQ(Host("/app0/dvdroot_ps4/sound/vo_eng.fsb"), sound + "vo_eng.fsb");
    setenv("KQ_VOICE_LANGUAGE", "xyz", 1);
    EXPECT_EQ(Host("/app0/dvdroot_ps4/sound/vo_frf.fsb"), sound + "vo_frf.fsb");
    unsetenv("KQ_VOICE_LANGUAGE");
}

// Every changing call on the game folder must give the read-only error, 30, whichever spelling of
// the path is used: by mount name, relative, or through /hostapp.
TEST_F(FileSystem, GameFoldersRefuseWrites) {
    using Open = int64_t(const char*, int, int);
    auto* sce_open = GuestExport<Open>(runtime_file_resolve, "sceKernelOpen");
    auto* posix_open = GuestExport<Open>(runtime_file_resolve, "open");
    auto* sce_mkdir = GuestExport<int64_t(const char*, int)>(runtime_file_resolve, "sceKernelMkdir");
    auto* sce_unlink = GuestExport<int64_t(const char*)>(runtime_file_resolve, "sceKernelUnlink");
    auto* sce_rmdir = GuestExport<int64_t(const char*)>(runtime_file_resolve, "sceKernelRmdir");
    auto* sce_rename = GuestExport<int64_t(const char*, const char*)>(runtime_file_resolve, "sceKernelRename");
    auto* sce_truncate = GuestExport<int64_t(const char*, int64_t)>(runtime_file_resolve, "sceKernelTruncate");
    const int64_t erofs = KernelCode(30);
    for (const char* path : {"/app0/data/hello.txt", "data/hello.txt", "/hostapp/data/hello.txt", "/app0"}) {
        // The last four flags have access bits of 0, which is read-only, and are still refused, so
        // checking the access mode alone would not do. kReadWrite | 1 is 3, both access bits at
        // once.
        for (int flags : {kWrite, kReadWrite, kReadWrite | 1, kAppend, kCreate, kTruncate, kExclusive}) {
            EXPECT_EQ(sce_open(path, flags, 0), erofs) << path << " flags " << flags;
        }
        // These paths exist, so a host mkdir would answer "exists". Getting the read-only error
        // instead means that the refusal comes before the host's own answer.
        EXPECT_EQ(sce_mkdir(path, 0777), erofs) << path;
        EXPECT_EQ(sce_unlink(path), erofs) << path;
        EXPECT_EQ(sce_rmdir(path), erofs) << path;
        EXPECT_EQ(sce_truncate(path, 0), erofs) << path;
        EXPECT_EQ(sce_rename(path, "/temp0/x"), erofs) << path;
        // The source /temp0/x was never created, yet the answer is 30 and not 2: a target in the
        // game folder is refused before the source is looked for.
        EXPECT_EQ(sce_rename("/temp0/x", path), erofs) << path;
    }
    *runtime_errno() = 0;
    // The POSIX form returns -1 and leaves the plain number in the guest's errno, where the
    // sceKernel form returns the number inside its code. The errno is cleared first so that an old
    // value cannot pass the check.
    EXPECT_EQ(posix_open("data/hello.txt", kCreate | kWrite, 0), -1);
    EXPECT_EQ(*runtime_errno(), 30);
    // The loop above tried opening with kTruncate and truncating to 0 on this very file, so its
    // unchanged content shows that a refusal came before any effect.
    EXPECT_EQ(ReadFile(game + "/data/hello.txt"), "hello");

    const int64_t fd = sce_open("data/hello.txt", kRead, 0);
    ASSERT_GE(fd, 3);
    // The buffer is zeroed and three bytes longer than the file, so the 5 bytes read are followed
    // by a terminating zero for the string comparison.
    char buffer[8] = {};
    EXPECT_EQ(runtime_file_read(static_cast<int>(fd), buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(runtime_file_close(static_cast<int>(fd)), 0);
}

TEST_F(FileSystem, ExportsReportHostErrorsInBothForms) {
    using Open = int64_t(const char*, int, int);
    auto* sce_open = GuestExport<Open>(runtime_file_resolve, "sceKernelOpen");
    auto* posix_open = GuestExport<Open>(runtime_file_resolve, "_open");
    auto* sce_read = GuestExport<int64_t(int, void*, uint64_t)>(runtime_file_resolve, "sceKernelRead");
    auto* posix_read = GuestExport<int64_t(int, void*, uint64_t)>(runtime_file_resolve, "read");
    // The string must outlive the table below, which keeps only the pointer from c_str().
    const std::string long_name = "/temp0/" + std::string(1100, 'n');
    struct Case {
        const char* path;
        int flags;
        int guest_errno;
    };
    // Many of these numbers are the same on the host and in the guest, so the long name matters
    // most: the host's 36 has to arrive as 63. An error passed on without conversion would still
    // satisfy the other rows.
    const Case cases[] = {
        {"/temp0/missing", kRead, 2},
        {"/nowhere", kRead, 2},
        {"/temp0/../x", kRead, 13},
        {long_name.c_str(), kRead, 63}, // ENAMETOOLONG in the guest's numbering
        {"/app0/data/hello.txt", kRead | kDirectory, 20},
        {"/temp0", kWrite, 21},
        {"/app0/data/hello.txt/x", kRead, 20},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        EXPECT_EQ(sce_open(c.path, c.flags, 0), KernelCode(c.guest_errno)) << c.path;
        *runtime_errno() = 0;
        EXPECT_EQ(posix_open(c.path, c.flags, 0), -1) << c.path;
        EXPECT_EQ(*runtime_errno(), c.guest_errno) << c.path;
    }
    testing::internal::GetCapturedStderr();
    char buffer[4];
    // No descriptor 77 is open here, so both forms must report 9, EBADF, before the buffer
    // matters.
    EXPECT_EQ(sce_read(77, buffer, sizeof(buffer)), KernelCode(9));
    EXPECT_EQ(posix_read(77, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(*runtime_errno(), 9);
}

TEST_F(FileSystem, DescriptorsStartAtThreeReuseTheLowestAndRunOut) {
    std::vector<int> fds;
    // Numbers 0 to 2 belong to the standard streams, so 1021 opens fill 3 to 1023 and the table
    // ends at 1024 entries.
    for (int i = 0; i < 1021; ++i) {
        const int fd = runtime_file_open("/app0/data", kRead, 0);
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(fd);
    }
    EXPECT_EQ(runtime_file_open("/app0/data", kRead, 0), -EMFILE);
    // The full table has to be noticed before the host file is created, or the failed call would
    // leave an empty file in the user folder.
    EXPECT_EQ(runtime_file_open("/temp0/new", kCreate | kWrite, 0), -EMFILE);
    EXPECT_FALSE(Exists(user + "/temp0/new")) << "a refused open leaves nothing behind";
    // Closing 10 before 7 tells two policies apart: reusing the last number freed would also give
    // 7 first, but so would the lowest free, and the next open must then give 10, with no new
    // number handed out.
    EXPECT_EQ(runtime_file_close(10), 0);
    EXPECT_EQ(runtime_file_close(7), 0);
    EXPECT_EQ(runtime_file_open("/app0/data", kRead, 0), 7);
    EXPECT_EQ(runtime_file_open("/app0/data", kRead, 0), 10);
    // Both freed numbers were opened again, so every number in the list is open once more and each
    // close succeeds.
    for (int fd : fds) {
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
    EXPECT_EQ(runtime_file_close(3), -EBADF); // already closed
    EXPECT_EQ(runtime_file_close(1024), -EBADF);
    EXPECT_EQ(runtime_file_close(-1), -EBADF);
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
}

TEST_F(FileSystem, ReadsWritesAndSeeks) {
    const int fd = runtime_file_open("/temp0/f.bin", kCreate | kReadWrite, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "hello world", 11), 11);
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_CUR), 11);
    char buffer[16] = {};
    // Offset 6 is the "w" of "hello world". The read takes its own offset and must not move the
    // descriptor's position, which the next write relies on.
    EXPECT_EQ(runtime_file_pread(fd, buffer, 5, 6), 5);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(runtime_file_write(fd, "!", 1), 1); // pread left the position at 11
    auto* pwrite = GuestExport<int64_t(int, const void*, uint64_t, int64_t)>(runtime_file_resolve, "sceKernelPwrite");
    EXPECT_EQ(pwrite(fd, "J", 1, 0), 1);
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_SET), 0);
    std::memset(buffer, 0, sizeof(buffer));
    // The file now holds 12 bytes, 11 from the first write and the "!" after them, so asking for
    // 16 gives a short read of 12. The next read, at the end of the file, gives 0 and no error.
    EXPECT_EQ(runtime_file_read(fd, buffer, sizeof(buffer)), 12);
    EXPECT_STREQ(buffer, "Jello world!");
    EXPECT_EQ(runtime_file_read(fd, buffer, sizeof(buffer)), 0);
    // Six bytes back from the end of 12 is position 6.
    EXPECT_EQ(runtime_file_lseek(fd, -6, SEEK_END), 6);
    // On Linux 3 is SEEK_DATA, which the host could accept, so the value has to be refused before
    // it gets there.
    EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, -1, SEEK_SET), -EINVAL);
    EXPECT_EQ(runtime_file_read(fd, nullptr, 4), -EFAULT);
    auto* ftruncate = GuestExport<int64_t(int, int64_t)>(runtime_file_resolve, "sceKernelFtruncate");
    EXPECT_EQ(ftruncate(fd, 5), 0);
    auto* fsync = GuestExport<int64_t(int)>(runtime_file_resolve, "fsync");
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(ReadFile(user + "/temp0/f.bin"), "Jello");

    const int ro = runtime_file_open("/temp0/f.bin", kRead, 0);
    EXPECT_EQ(runtime_file_write(ro, "x", 1), -EBADF);
    EXPECT_EQ(runtime_file_close(ro), 0);
    const int appender = runtime_file_open("/temp0/f.bin", kWrite | kAppend, 0);
    // The descriptor is fresh and was never moved to the end. Without append mode the "!" would
    // replace the "J" and leave "!ello".
    EXPECT_EQ(runtime_file_write(appender, "!", 1), 1);
    EXPECT_EQ(runtime_file_close(appender), 0);
    EXPECT_EQ(ReadFile(user + "/temp0/f.bin"), "Jello!");
    EXPECT_EQ(runtime_file_open("/temp0/f.bin", kCreate | kExclusive | kWrite, 0), -EEXIST);

    // Descriptor 1 is the process's standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_file_write(1, "to stdout\n", 10), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
}

TEST_F(FileSystem, ListingsMergeTheUpdateAndServeWholeEntries) {
    const int fd = runtime_file_open("/app0/sce_sys", kRead | kDirectory, 0);
    ASSERT_GE(fd, 3);
    uint8_t buffer[1024];
    // The smallest buffer accepted is 512 bytes, so 511 is an error even though the short entries
    // here would fit.
    EXPECT_EQ(runtime_file_getdents(fd, buffer, 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(fd, nullptr, 512, nullptr), -EFAULT);
    std::map<std::string, int> types;
    std::vector<std::string> order;
    int64_t base = -1;
    uint32_t expected_number = 1;
    for (;;) {
        const int n = runtime_file_getdents(fd, buffer, sizeof(buffer), &base);
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        // The base is the position before the call, counted in entries and not bytes. Entry
        // numbers start at 1, so it is one less than the first number this call returns.
        EXPECT_EQ(base, expected_number - 1);
        // A record holds a 4-byte number, a 2-byte record length, the type at byte 6, the name's
        // length at byte 7 and the name from byte 8. The stored length is the step to the next
        // record.
        for (int at = 0; at < n;) {
            uint32_t number;
            uint16_t length;
            std::memcpy(&number, buffer + at, 4);
            std::memcpy(&length, buffer + at + 4, 2);
            const std::string name(reinterpret_cast<const char*>(buffer + at + 8), buffer[at + 7]);
            EXPECT_EQ(number, expected_number++);
            // The header, the name and its terminating zero are rounded up to a multiple of 8. For
            // "." that is 8 + 1 + 1 = 10, rounded to 16; for "changeinfo.xml" it is 8 + 14 + 1 =
            // 23, rounded to 24.
            EXPECT_EQ(length, (8 + name.size() + 1 + 7) / 8 * 8);
            EXPECT_EQ(buffer[at + 8 + name.size()], 0);
            EXPECT_EQ(types.count(name), 0u) << name << " listed twice";
            types[name] = buffer[at + 6];
            order.push_back(name);
            at += length;
        }
    }
    // Type 4 is a directory and 8 a regular file. param.sfo lies in both folders and must appear
    // once.
    const std::map<std::string, int> expected = {
        {".", 4}, {"..", 4}, {"param.sfo", 8}, {"changeinfo.xml", 8}, {"icon0.png", 8}};
    EXPECT_EQ(types, expected);
    // The translated folder is the update's, whose own entries come first.
    EXPECT_EQ(order.back(), "icon0.png");

    // A position in a listing is an entry index, so after seeking to 2 the next entry is number 3.
    // The relative seek below is refused, as is a plain read of the directory.
    EXPECT_EQ(runtime_file_lseek(fd, 2, SEEK_SET), 2);
    EXPECT_GT(runtime_file_getdents(fd, buffer, sizeof(buffer), nullptr), 0);
    uint32_t third;
    std::memcpy(&third, buffer, 4);
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(runtime_file_lseek(fd, 1, SEEK_CUR), -EINVAL);
    EXPECT_EQ(runtime_file_read(fd, buffer, 4), -EBADF);
    EXPECT_EQ(runtime_file_close(fd), 0);

    // A 512-byte buffer gets whole records only.
    for (char c : std::string("abcde")) {
        WriteFile(user + "/temp0/dir/" + std::string(200, c), "");
    }
    const int dir = runtime_file_open("/temp0/dir", kRead, 0);
    std::vector<std::vector<int>> calls; // the record lengths of each call
    // A 200-character name makes a record of 216 bytes, so two fit into 512 bytes and a third
    // would need 648. The order of the entries is the host's choice, so the lengths are kept per
    // call and no fixed split is expected.
    for (int n; (n = runtime_file_getdents(dir, buffer, 512, nullptr)) > 0;) {
        auto& records = calls.emplace_back();
        int sum = 0;
        while (sum < n) {
            uint16_t length;
            std::memcpy(&length, buffer + sum + 4, 2);
            records.push_back(length);
            sum += length;
        }
        EXPECT_EQ(sum, n);
    }
    size_t entries = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        entries += calls[i].size();
        if (i + 1 < calls.size()) { // the next record did not fit
            int sum = 0;
            for (int length : calls[i]) sum += length;
            // A call may stop early only if the next record would have overflowed the buffer, so
            // the bytes it returned plus the first record of the following call must exceed 512.
            EXPECT_GT(sum + calls[i + 1].front(), 512) << "call " << i;
        }
    }
    // The five files and the entries "." and ".." make seven, so no entry was lost or repeated
    // where one call ended and the next began.
    EXPECT_EQ(entries, 7u);
    EXPECT_EQ(runtime_file_close(dir), 0);

    const int file = runtime_file_open("/app0/data/hello.txt", kRead, 0);
    EXPECT_EQ(runtime_file_getdents(file, buffer, sizeof(buffer), nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_close(file), 0);
    EXPECT_EQ(runtime_file_open("/temp0/missing", kRead | kDirectory, 0), -ENOENT);
}

TEST_F(FileSystem, StatFillsTheGuestRecord) {
    WriteFile(user + "/data/k.bin", std::string(1000, 'k'));
    GuestStat st;
    // Filling the record with a non-zero pattern first makes a field that the call does not write
    // show up, such as flags or lspare, which must be 0.
    std::memset(&st, 0xAB, sizeof(st));
    ASSERT_EQ(runtime_file_stat("/data/k.bin", &st), 0);
    EXPECT_EQ(st.mode, 0100644);
    EXPECT_EQ(st.size, 1000);
    // Blocks are counted in units of 512 bytes from the file's size: 1000 bytes need 2. The host's
    // own count depends on how its file system allocates space.
    EXPECT_EQ(st.blocks, 2);
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.mtime.nsec, 0);
    EXPECT_EQ(st.birthtime.sec, st.ctime.sec);
    EXPECT_EQ(st.birthtime.nsec, 0);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.flags, 0u);
    EXPECT_EQ(st.lspare, 0);
    struct stat host{};
    ASSERT_EQ(stat((user + "/data/k.bin").c_str(), &host), 0);
    EXPECT_EQ(st.mtime.sec, host.st_mtim.tv_sec);
    // The guest's inode field has 32 bits, so only the low half of the host's number is kept.
    EXPECT_EQ(st.ino, static_cast<uint32_t>(host.st_ino));

    const int fd = runtime_file_open("/data/k.bin", kRead, 0);
    GuestStat by_fd{};
    ASSERT_EQ(runtime_file_fstat(fd, &by_fd), 0);
    // One record started as 0xAB bytes and the other as zeros, so equality over the whole size
    // means that both calls write every byte, padding included, and agree on each value.
    EXPECT_EQ(std::memcmp(&by_fd, &st, sizeof(st)), 0);
    EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
    runtime_file_close(fd);

    const int dir = runtime_file_open("/app0/data", kRead, 0);
    ASSERT_EQ(runtime_file_fstat(dir, &st), 0);
    EXPECT_EQ(st.mode, 040755);
    runtime_file_close(dir);
    EXPECT_EQ(runtime_file_stat("/app0/data", nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_stat("/app0/none", &st), -ENOENT);

    auto* reachable = GuestExport<int64_t(const char*)>(runtime_file_resolve, "sceKernelCheckReachability");
    EXPECT_EQ(reachable("/app0/data/hello.txt"), 0);
    EXPECT_EQ(reachable("/app0/none"), KernelCode(2));
    auto* access = GuestExport<int64_t(const char*, int)>(runtime_file_resolve, "access");
    EXPECT_EQ(access("/data/k.bin", 4 | 2 | 1), 0); // the execute bit is not asked
    EXPECT_EQ(access("/data/none", 0), -1);
    EXPECT_EQ(*runtime_errno(), 2);
}

TEST_F(FileSystem, PathOperationsInWritableFolders) {
    auto* mkdir_export = GuestExport<int64_t(const char*, int)>(runtime_file_resolve, "mkdir");
    auto* rmdir_export = GuestExport<int64_t(const char*)>(runtime_file_resolve, "rmdir");
    auto* unlink_export = GuestExport<int64_t(const char*)>(runtime_file_resolve, "unlink");
    auto* rename_export = GuestExport<int64_t(const char*, const char*)>(runtime_file_resolve, "rename");
    auto* truncate_export = GuestExport<int64_t(const char*, int64_t)>(runtime_file_resolve, "truncate");
    EXPECT_EQ(mkdir_export("/download0/d", 0), 0); // the mode has no effect
    struct stat st{};
    ASSERT_EQ(stat((user + "/download0/d").c_str(), &st), 0);
    // The mode passed was 0. A folder made with it would have no owner permissions, and a file
    // could not be written into it below.
    EXPECT_NE(st.st_mode & 0700, 0u);
    EXPECT_EQ(mkdir_export("/download0/d", 0777), -1);
    EXPECT_EQ(*runtime_errno(), 17);
    WriteFile(user + "/download0/d/a", "abcdef");
    WriteFile(user + "/download0/b", "old");
    EXPECT_EQ(rename_export("/download0/d/a", "/download0/b"), 0); // replaces the target
    EXPECT_EQ(ReadFile(user + "/download0/b"), "abcdef");
    EXPECT_EQ(truncate_export("/download0/b", 2), 0);
    EXPECT_EQ(ReadFile(user + "/download0/b"), "ab");
    // The two guest mounts are both folders below the same user folder on the host, so the move
    // must work although the guest sees two different mounts.
    EXPECT_EQ(rename_export("/download0/b", "/temp0/b"), 0); // across mounts
    EXPECT_EQ(ReadFile(user + "/temp0/b"), "ab");
    EXPECT_EQ(unlink_export("/temp0/b"), 0);
    EXPECT_EQ(unlink_export("/temp0/b"), -1);
    EXPECT_EQ(*runtime_errno(), 2);
    // The only file in the folder was renamed away above, so it is empty and can be removed.
    EXPECT_EQ(rmdir_export("/download0/d"), 0);
    EXPECT_FALSE(Exists(user + "/download0/d"));
}

// Guest memory that the GPU side has write-protected to notice the game's writes; its fault
// handler, like the GPU library's, lifts the protection and lets the write go on.
uint64_t watched = 0;
// The signal handler reads this range, so both values are set before the handler is installed.
uint64_t watched_size = 0;
std::atomic<int> handled{0};

// Returning from the handler runs the faulting instruction again, which succeeds once the page is
// writable. For an address outside the range the default action is restored, so the repeated fault
// ends the process instead of looping in the handler.
void LiftProtection(int, siginfo_t* info, void*) {
    const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    if (address >= watched && address < watched + watched_size) {
        runtime_memory_gpu_protect(watched, watched_size, true, true);
        handled.fetch_add(1);
        return;
    }
    signal(SIGSEGV, SIG_DFL);
}

TEST_F(FileSystem, ReadIntoAGpuWriteProtectedPageSucceeds) {
    // The repeating alphabet lets the comparisons notice bytes that are missing or shifted, which
    // a buffer of one letter would hide.
    std::string content(40000, 'x');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 26);
    }
    WriteFile(user + "/data/big.bin", content);
    runtime_memory_reserve();
    void* guest = nullptr;
    ASSERT_EQ(guest_kernel_map_flexible_memory(&guest, 3 * kGuestPageSize, kProtCpuRead | kProtCpuWrite, 0), 0);
    auto* pages = static_cast<uint8_t*>(guest);
    // The middle of three pages is watched, so there is ordinary writable memory on both sides of
    // it.
    watched = reinterpret_cast<uint64_t>(pages) + kGuestPageSize;
    watched_size = kGuestPageSize;
    struct sigaction action{}, previous{};
    action.sa_sigaction = LiftProtection;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    ASSERT_EQ(runtime_memory_gpu_protect(watched, watched_size, true, false), 1);
    // The kernel refuses a host read into the protected page: no fault reaches the handler.
    const int host = open((user + "/data/big.bin").c_str(), O_RDONLY);
    // A system call that meets a protected page returns EFAULT and raises no signal, so the
    // handler gets no chance to lift the protection. This is the failure that the runtime's own
    // read has to avoid.
    EXPECT_EQ(::read(host, reinterpret_cast<void*>(watched), 100), -1);
    EXPECT_EQ(errno, EFAULT);
    close(host);
    EXPECT_EQ(handled.load(), 0);

    // The guest's read touches each page first, so the handler lifts the protection in time.
    const int fd = runtime_file_open("/data/big.bin", kRead, 0);
    ASSERT_GE(fd, 3);
    // The target starts 100 bytes before the watched page, so the read begins in writable memory
    // and meets the protection partway. Touching only the first page would miss it.
    const uint64_t into = kGuestPageSize - 100;
    EXPECT_EQ(runtime_file_read(fd, pages + into, 30000), 30000);
    EXPECT_EQ(std::memcmp(pages + into, content.data(), 30000), 0);
    EXPECT_EQ(handled.load(), 1);
    // The first read left the page writable, so it is protected again. Otherwise the positioned
    // read would succeed without a fault and the count would stay at 1.
    ASSERT_EQ(runtime_memory_gpu_protect(watched, watched_size, true, false), 1);
    EXPECT_EQ(runtime_file_pread(fd, reinterpret_cast<void*>(watched + 5000), 100, 1000), 100);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(watched + 5000), content.data() + 1000, 100), 0);
    EXPECT_EQ(handled.load(), 2);

    runtime_file_close(fd);
    // The earlier handler is put back before the pages are unmapped, so that later faults in this
    // process do not reach a handler whose range is gone.
    sigaction(SIGSEGV, &previous, nullptr);
    EXPECT_EQ(guest_kernel_munmap(guest, 3 * kGuestPageSize), 0);
}

TEST_F(FileSystem, ReportCountsOpensReadsWritesAndMisses) {
    const int fd = runtime_file_open("/temp0/r", kCreate | kReadWrite, 0);
    runtime_file_write(fd, "abc", 3);
    char buffer[4];
    runtime_file_pread(fd, buffer, 3, 0);
    runtime_file_close(fd);
    // This open fails because the file does not exist, which supplies the "not found" part of the
    // report.
    runtime_file_open("/temp0/none", kRead, 0);
    testing::internal::CaptureStdout();
    runtime_file_report();
    const std::string line = testing::internal::GetCapturedStdout();
    // Counters are process-wide: check the line's form and that this test's work shows.
    unsigned long opened = 0, reads = 0, writes = 0, missing = 0;
    unsigned long long bytes = 0;
    // A result of 5 means that the fixed text matched as far as the last number and all five
    // counters were read.
    ASSERT_EQ(std::sscanf(line.c_str(), "Runtime: files opened=%lu, reads=%lu (%llu bytes), writes=%lu, not found=%lu\n",
                          &opened, &reads, &bytes, &writes, &missing),
              5)
        << line;
    // Only lower bounds can be checked, because earlier tests in the same process may have added
    // to the counters. This test adds at least one open, one read of 3 bytes, one write and one
    // miss.
    EXPECT_GE(opened, 1u);
    EXPECT_GE(reads, 1u);
    EXPECT_GE(bytes, 3u);
    EXPECT_GE(writes, 1u);
    EXPECT_GE(missing, 1u);
}

} // namespace file_system_test
