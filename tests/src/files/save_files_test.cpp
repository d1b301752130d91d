// Save files are rewritten through temporary copies that replace them only at close.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_file_faults.h"

namespace save_files_test {

// Flags go to runtime_file_open in this numbering: an access mode of 0, 1 or 2, with the bits on
// the next line or-ed in. The tests don't use the O_ constants of fcntl.h for them.
constexpr int kRead = 0, kWrite = 1, kReadWrite = 2;
constexpr int kCreate = 0x200, kTruncate = 0x400, kExclusive = 0x800;

// Each test starts with one committed file, progress.dat, holding the 11 bytes "old content", in a
// folder mounted as /savedata0. Tests act through the mounted path and check through the host path
// in save, so they can tell the temporary copy from the file it will replace.
class SaveFiles : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        MakeDirs(Path("game"));
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        save = Path("user/savedata/1/CUSA00001/SLOT");
        WriteFile(save + "/progress.dat", "old content");
        // A failure here is fatal, so the test body is skipped instead of running against a path
        // that leads nowhere.
        ASSERT_EQ(runtime_file_mount("/savedata0", save.c_str()), 0);
    }
    void TearDown() override {
        runtime_file_unmount("/savedata0");
        TempFolder::TearDown();
    }

    // Reads the host file directly, past the mount, so it returns the committed content even while
    // an open handle has a newer copy.
    std::string Real() const { return ReadFile(save + "/progress.dat"); }

    std::string save;
};

TEST_F(SaveFiles, WritesReachTheFileOnlyAtClose) {
    const int writer = runtime_file_open("/savedata0/progress.dat", kWrite | kTruncate, 0);
    // A failed open returns a negative errno value, and 0 to 2 are the standard streams, so a
    // usable descriptor is at least 3.
    ASSERT_GE(writer, 3);
    // The copy already exists after the open, before anything is written.
    EXPECT_EQ(Temporaries(save).size(), 1u);
    EXPECT_EQ(runtime_file_write(writer, "new", 3), 3);
    EXPECT_EQ(Real(), "old content");

    // A reader opened meanwhile sees the copy, as do stat and access by path.
    const int reader = runtime_file_open("/savedata0/progress.dat", kRead, 0);
    // The zero fill ends the string after the 3 bytes read, which the comparison below needs.
    char buffer[16] = {};
    EXPECT_EQ(runtime_file_read(reader, buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "new");
    GuestStat st{};
    ASSERT_EQ(runtime_file_stat("/savedata0/progress.dat", &st), 0);
    EXPECT_EQ(st.size, 3);

    EXPECT_EQ(runtime_file_close(writer), 0);
    EXPECT_EQ(Real(), "new");
    EXPECT_TRUE(Temporaries(save).empty());
    // The reader was opened on the copy and outlives the commit; closing it afterwards must still
    // succeed.
    EXPECT_EQ(runtime_file_close(reader), 0);
}

TEST_F(SaveFiles, CopiesStartFromTheOldContentUnlessTruncated) {
    int fd = runtime_file_open("/savedata0/progress.dat", kReadWrite, 0);
    char buffer[16] = {};
    EXPECT_EQ(runtime_file_read(fd, buffer, sizeof(buffer)), 11);
    EXPECT_STREQ(buffer, "old content");
    // Reads 3 bytes at offset 4. Only the count is checked, and the sequential position is set
    // explicitly on the next line.
    EXPECT_EQ(runtime_file_pread(fd, buffer, 3, 4), 3);
    // The first read left the position at 11. Without this seek "NEW" would land after the old
    // text instead of over its first three bytes.
    EXPECT_EQ(runtime_file_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(runtime_file_write(fd, "NEW", 3), 3);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(Real(), "NEW content");

    fd = runtime_file_open("/savedata0/progress.dat", kReadWrite | kTruncate, 0);
    // Truncation empties the copy at open, so there is nothing to read and the commit below holds
    // just "x".
    EXPECT_EQ(runtime_file_read(fd, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(runtime_file_write(fd, "x", 1), 1);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(Real(), "x");
}

TEST_F(SaveFiles, UnwrittenHandlesChangeNothing) {
    struct stat before{};
    ASSERT_EQ(stat((save + "/progress.dat").c_str(), &before), 0);
    // The second set includes truncation: asking for an empty file at open does not count as a
    // change until something is written.
    for (int flags : {kWrite, kReadWrite | kTruncate, kWrite | kCreate}) {
        const int fd = runtime_file_open("/savedata0/progress.dat", flags, 0);
        ASSERT_GE(fd, 3) << flags;
        EXPECT_EQ(runtime_file_write(fd, "", 0), 0); // writes nothing
        EXPECT_EQ(runtime_file_close(fd), 0);
    }
    struct stat after{};
    ASSERT_EQ(stat((save + "/progress.dat").c_str(), &after), 0);
    // Equal content would not prove that nothing happened. A rename over the file would give it a
    // new inode, so the inode shows that no replacement took place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Real(), "old content");

    const int created = runtime_file_open("/savedata0/fresh.dat", kWrite | kCreate, 0);
    ASSERT_GE(created, 3);
    EXPECT_EQ(runtime_file_close(created), 0);
    // A new file appears under its real name only through a commit, and a handle without writes
    // makes none.
    EXPECT_FALSE(Exists(save + "/fresh.dat"));
    EXPECT_TRUE(Temporaries(save).empty());

    // Both refused opens must also leave no copy behind, since there is no descriptor whose close
    // could remove it.
    EXPECT_EQ(runtime_file_open("/savedata0/progress.dat", kWrite | kCreate | kExclusive, 0), -EEXIST);
    EXPECT_EQ(runtime_file_open("/savedata0/missing.dat", kWrite, 0), -ENOENT);
    EXPECT_TRUE(Temporaries(save).empty());
}

TEST_F(SaveFiles, TruncatingByPathActsOnTheOpenCopy) {
    const int fd = runtime_file_open("/savedata0/progress.dat", kReadWrite, 0);
    // The export is looked up by name and called as the game would call it. It takes a path, not a
    // descriptor, so the runtime has to find the open copy by itself.
    auto* truncate = GuestExport<int64_t(const char*, int64_t)>(runtime_file_resolve, "sceKernelTruncate");
    EXPECT_EQ(truncate("/savedata0/progress.dat", 3), 0);
    EXPECT_EQ(Real(), "old content");
    EXPECT_EQ(runtime_file_close(fd), 0); // the truncation counts as a write
    EXPECT_EQ(Real(), "old");
}

TEST_F(SaveFiles, AFailedCommitKeepsWhatWasThere) {
    const int fd = runtime_file_open("/savedata0/progress.dat", kWrite, 0);
    // This makes the handle dirty; without a write, close would not attempt the replacement that
    // has to fail here.
    EXPECT_EQ(runtime_file_write(fd, "lost", 4), 4);
    // The real name is now a folder with content: the move cannot replace it.
    ASSERT_EQ(unlink((save + "/progress.dat").c_str()), 0);
    WriteFile(save + "/progress.dat/inner", "kept");
    testing::internal::CaptureStderr();
    const int result = runtime_file_close(fd);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(result, 0);
    // The message is built from the code that close returned, so the two must agree. The exact
    // errno is left open.
    EXPECT_EQ(err, "Runtime: save file /savedata0/progress.dat not replaced (" + std::string(std::strerror(-result)) +
                       "); the old one is kept\n");
    EXPECT_EQ(ReadFile(save + "/progress.dat/inner"), "kept");
    EXPECT_TRUE(Temporaries(save).empty());
}

// A copy that did not take everything the game wrote never replaces the file: close keeps the old
// one, removes the copy, answers the first failure and names the file and the reason.
TEST_F(SaveFiles, AFailedWriteTruncationOrFlushIsNeverCommitted) {
    auto* fsync = GuestExport<int64_t(int)>(runtime_file_resolve, "sceKernelFsync");
    auto* ftruncate = GuestExport<int64_t(int, int64_t)>(runtime_file_resolve, "sceKernelFtruncate");
    struct Case {
        const char* what;
        int flags;
        // The armed call fails by its number: for a single write these are the write 1, the flush
        // at close 2, the rename 3 and the folder flush 4. With 0 the error comes from the action
        // itself, here a length of -1.
        uint64_t fault_at; // counted from after the open
        int error;
        std::function<void(int fd)> act; // what the game does before it closes
    };
    const auto write = [](const char* text) {
        // Keeps only the pointer, which is enough because the callers pass string literals. The
        // write's result is ignored, as these cases fail later, at close.
        return [text](int fd) { runtime_file_write(fd, text, std::strlen(text)); };
    };
    const Case cases[] = {
        {"no room for the first write of a truncated file", kWrite | kTruncate, 1, ENOSPC,
         [](int fd) { EXPECT_EQ(runtime_file_write(fd, "new", 3), -ENOSPC); }},
        {"no room for a later write", kWrite, 2, ENOSPC,
         [](int fd) {
             EXPECT_EQ(runtime_file_write(fd, "NEW", 3), 3);
             EXPECT_EQ(runtime_file_write(fd, "more", 4), -ENOSPC);
         }},
        {"the game's own flush fails", kReadWrite, 2, EIO,
         [&](int fd) {
             EXPECT_EQ(runtime_file_write(fd, "NEW", 3), 3);
             // The flush is call 2, after the write. Its error goes to the game at once in kernel
             // form, and close must still report it as -EIO.
             EXPECT_EQ(fsync(fd), KernelCode(EIO));
         }},
        {"a truncation is refused", kReadWrite, 0, EINVAL,
         [&](int fd) {
             EXPECT_EQ(runtime_file_write(fd, "NEW", 3), 3);
             EXPECT_EQ(ftruncate(fd, -1), KernelCode(EINVAL));
         }},
        {"the flush at close fails", kWrite | kTruncate, 2, EIO, write("new")},
        {"the rename at close fails", kWrite | kTruncate, 3, EIO, write("new")},
    };
    // The cases share one file without resetting it, so each relies on the one before having left
    // "old content" in place.
    for (const Case& c : cases) {
        const int fd = runtime_file_open("/savedata0/progress.dat", c.flags, 0);
        ASSERT_GE(fd, 3) << c.what;
        // Armed after the open, so that the calls which make the copy are not counted.
        runtime_file_fault_arm(c.fault_at, c.error);
        c.act(fd);
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_file_close(fd), -c.error) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        runtime_file_fault_disarm();
        EXPECT_EQ(err, "Runtime: save file /savedata0/progress.dat not replaced (" + std::string(std::strerror(c.error)) +
                           "); the old one is kept\n")
            << c.what;
        EXPECT_EQ(Real(), "old content") << c.what;
        EXPECT_TRUE(Temporaries(save).empty()) << c.what;
    }

    // A copy that cannot be made is refused at open.
    runtime_file_fault_arm(1, ENOSPC);
    // Here the fault is armed before the open, so the first call made for the copy fails and no
    // descriptor is handed out.
    EXPECT_EQ(runtime_file_open("/savedata0/progress.dat", kWrite, 0), -ENOSPC);
    runtime_file_fault_disarm();
    EXPECT_TRUE(Temporaries(save).empty());

    // The folder flush comes after the rename: the file is new, and the game is told it may not last.
    int fd = runtime_file_open("/savedata0/progress.dat", kWrite | kTruncate, 0);
    runtime_file_fault_arm(4, EIO);
    EXPECT_EQ(runtime_file_write(fd, "new", 3), 3);
    testing::internal::CaptureStderr();
    // An error from close therefore does not always mean the old content is still there: in this
    // case the rename has already happened.
    EXPECT_EQ(runtime_file_close(fd), -EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: save file /savedata0/progress.dat replaced, but its folder could not be flushed (" +
                  std::string(std::strerror(EIO)) + ")\n");
    // The calls of one commit, in order: the copy's write and flush, its rename, the folder's flush.
    const std::vector<std::string> calls = runtime_file_fault_disarm();
    // Fatal, because the entries are indexed below.
    ASSERT_EQ(calls.size(), 4u);
    // Drops the 6 characters of "write " to leave the path of the copy.
    const std::string copy = calls[0].substr(6);
    EXPECT_TRUE(copy.starts_with(save + "/progress.dat.") && copy.ends_with(".kqtmp")) << calls[0];
    EXPECT_EQ(calls[0], "write " + copy);
    EXPECT_EQ(calls[1], "flush " + copy);
    // The rename is logged under its target, not under the copy's name.
    EXPECT_EQ(calls[2], "rename " + save + "/progress.dat");
    EXPECT_EQ(calls[3], "folder " + save);
    EXPECT_EQ(Real(), "new");

    // With the fault gone the next save goes through.
    fd = runtime_file_open("/savedata0/progress.dat", kWrite | kTruncate, 0);
    EXPECT_EQ(runtime_file_write(fd, "newer", 5), 5);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(Real(), "newer");
}

TEST_F(SaveFiles, MountingRemovesCopiesLeftByAnInterruptedRun) {
    // Cleanup covers names with text before the suffix, down to four folders below the save
    // folder.
    const std::string stale[] = {save + "/a.dat.3.kqtmp", save + "/sub/b.1.kqtmp",
                                 save + "/1/2/3/4/deepest.kqtmp"};
    // In order: five folders deep, inside a hidden folder, a bare suffix with no name before it, a
    // suffix that is not at the end, and a folder whose own name matches.
    const std::string kept[] = {save + "/1/2/3/4/5/too_deep.kqtmp", save + "/.hidden/c.kqtmp",
                                save + "/.kqtmp", save + "/notes.kqtmpx", save + "/x.kqtmp/inner"};
    for (const std::string& path : stale) {
        WriteFile(path, "partial");
    }
    for (const std::string& path : kept) {
        WriteFile(path, "keep");
    }
    // A copy that an open handle is writing is not stale.
    const std::vector<std::string> before = Temporaries(save);
    const int fd = runtime_file_open("/savedata0/progress.dat", kWrite, 0);
    ASSERT_GE(fd, 3);
    std::vector<std::string> live = Temporaries(save);
    // Removes the names that were there before the open, leaving the one copy that belongs to fd.
    std::erase_if(live, [&](const std::string& name) { return std::count(before.begin(), before.end(), name) != 0; });
    ASSERT_EQ(live.size(), 1u);

    testing::internal::CaptureStdout();
    // SetUp mounted this folder before the stale files existed, so a second mount over the first
    // has to do the cleanup, with fd still open.
    ASSERT_EQ(runtime_file_mount("/savedata0", save.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& path : stale) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_NE(out.find("Runtime: removed " + path +
                           " (a save interrupted earlier; the file it would have replaced is intact)\n"),
                  std::string::npos)
            << out;
    }
    for (const std::string& path : kept) {
        EXPECT_TRUE(Exists(path)) << path;
    }
    EXPECT_TRUE(Exists(save + "/" + live[0]));
    // The handle and its copy survive the remount: "v2" overwrites the first two bytes of "old
    // content", giving "v2d content".
    EXPECT_EQ(runtime_file_write(fd, "v2", 2), 2);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(Real(), "v2d content");
}

TEST_F(SaveFiles, WholeFileReplacementLeavesNoCopy) {
    const std::string path = save + "/param.bin";
    // Takes a host path and no handle. The first call creates the file; the second is shorter, so
    // a leftover "c" would show that the old bytes were overwritten in place.
    EXPECT_EQ(runtime_file_replace(path.c_str(), "abc", 3), 0);
    EXPECT_EQ(ReadFile(path), "abc");
    EXPECT_EQ(runtime_file_replace(path.c_str(), "de", 2), 0);
    EXPECT_EQ(ReadFile(path), "de");
    EXPECT_TRUE(Temporaries(save).empty());
    // A target that cannot be replaced keeps its content and leaves no copy.
    WriteFile(save + "/folder/inner", "x");
    // A folder with content cannot be replaced by a file, so this fails at the final step, when a
    // copy may already have been made.
    EXPECT_NE(runtime_file_replace((save + "/folder").c_str(), "abc", 3), 0);
    EXPECT_EQ(ReadFile(save + "/folder/inner"), "x");
    EXPECT_TRUE(Temporaries(save).empty());
}

} // namespace save_files_test
