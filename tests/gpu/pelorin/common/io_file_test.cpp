/*
 * Tests the user folder table, the path helpers and `IOFile` against real files in a temporary
 * folder that each test gets for itself. What needs a fresh or dying process runs in one: the
 * folder table in a probe program, fatal stream errors in exit tests, and the replacement of a
 * file in a forked child that kills itself. Results are mostly checked by reading the files back
 * through a plain stream, independent of the class under test.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io_file.h"
#include "common/path_util.h"

namespace fs = std::filesystem;
using namespace Common::FS;

namespace {

std::string Slurp(const fs::path& p) {
    std::ifstream in{p, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Shared under two alias names, which gives the folder tests and the file tests suites of their
// own with the same setup.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/kq_fs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static void Put(const fs::path& p, const std::string& text) {
        std::ofstream{p, std::ios::binary} << text;
    }
    fs::path root;
};

using UserFolders = FsTest;

TEST_F(UserFolders, BuiltAtStartUnderTheVariable) {
    // A fresh process started with the variable builds the table there at its first use.
    const fs::path user = root / "a" / "b" / "c";
    // KQ_USER_FOLDERS_PROBE is joined to the literal before it, so it has to expand to a string
    // literal.
    const std::string command = "KQ_GPU_USER_DIR='" + user.string() + "' " KQ_USER_FOLDERS_PROBE;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Reads until the probe closes its output, and pclose then gives its exit status.
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) {
        out.append(buffer, n);
    }
    ASSERT_EQ(pclose(pipe), 0);

    // The order is part of the test: the probe prints the number of a folder before its path, and
    // number 1 is names[0], "log". Number 0 is the user folder itself.
    const char* names[] = {"log",          "screenshots",    "shader", "temp",   "data",     "sys_modules",
                           "download",     "captures",       "cheats", "patches", "game_data", "custom_trophy",
                           "custom_configs", "cache",        "fonts",  "trophy", "home",     "custom_modules",
                           "licenses"};
    std::string expected = "0 " + user.string() + "\n";
    for (int kind = 1; kind <= 19; ++kind) {
        expected += std::to_string(kind) + " " + (user / names[kind - 1]).string() + "\n";
        EXPECT_TRUE(fs::is_directory(user / names[kind - 1])) << names[kind - 1];
    }
    expected += "after " + user.string() + "\n"; // a later change of the variable moves nothing
    EXPECT_EQ(out, expected);
    // The notice promises nothing the program does not do.
    const std::string notice = Slurp(user / "custom_trophy" / "Notice.txt");
    // rfind with position 0 can match just at the start, so this asks whether the notice begins
    // with the text.
    EXPECT_EQ(notice.rfind("Custom trophy files\n", 0), 0u) << notice;
    EXPECT_NE(notice.find("this version reads nothing\nfrom it"), std::string::npos) << notice;
    EXPECT_EQ(notice.find(".png"), std::string::npos) << notice;
    EXPECT_EQ(notice.find(".mp3"), std::string::npos) << notice;
}

TEST_F(UserFolders, PathHelpers) {
    EXPECT_TRUE(ValidatePath(fs::path(std::string(259, 'a'))));
    ::testing::internal::CaptureStderr();
    // 130 + 130 is 260 characters, one more than the longest path accepted above.
    EXPECT_FALSE(ValidatePath(fs::path(std::string(130, 'a') + std::string(130, 'b'))));
    EXPECT_FALSE(ValidatePath(fs::path{}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error> path_util.cpp"), std::string::npos);
    EXPECT_NE(log.find("Input path is too long, path=aaa"), std::string::npos);
    EXPECT_NE(log.find("Input path is empty, path=\n"), std::string::npos);
    // Non-ASCII characters count in UTF-16 code units, not bytes.
    std::string wide;
    for (int i = 0; i < 259; ++i) {
        // One character of two UTF-8 bytes and one UTF-16 unit, so the path has 518 bytes but 259
        // units and still passes.
        wide += "\xC3\xA9";
    }
    EXPECT_TRUE(ValidatePath(fs::path(wide)));

    fs::create_directories(root / "games" / "deep" / "CUSA00001" / "sce_sys");
    Put(root / "games" / "deep" / "CUSA00001" / "sce_sys" / "param.sfo", "x");
    Put(root / "games" / "deep" / "CUSA00001" / "eboot.bin", "12345");
    // The last argument limits the descent. With 1 the search gets through "deep" to the game
    // folder, with 0 it does not, and a start folder that is itself the game is found even with 0.
    EXPECT_EQ(FindGameByID(root / "games", "CUSA00001", 1), root / "games" / "deep" / "CUSA00001" / "eboot.bin");
    EXPECT_EQ(FindGameByID(root / "games", "CUSA00001", 0), std::nullopt);
    EXPECT_EQ(FindGameByID(root / "games" / "deep" / "CUSA00001", "CUSA00001", 0),
              root / "games" / "deep" / "CUSA00001" / "eboot.bin");
    // One byte in param.sfo and five in eboot.bin. A path that is a file and not a folder counts
    // as 0.
    EXPECT_EQ(GetDirectorySize(root / "games"), 6u);
    EXPECT_EQ(GetDirectorySize(root / "games" / "deep" / "CUSA00001" / "eboot.bin"), 0u);
}

using IOFileTest = FsTest;

TEST_F(IOFileTest, ModesOpenCreateTruncateAndAppendAsNamed) {
    const fs::path path = root / "f.bin";
    ::testing::internal::CaptureStderr();
    IOFile missing{path, FileAccessMode::Write};
    EXPECT_FALSE(missing.IsOpen()); // Write never creates
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to open the file at path=" + path.string() +
                                                            ", error_message=No such file or directory"),
              std::string::npos);
    EXPECT_EQ(missing.Open(path, FileAccessMode::Read), ENOENT);

    {
        IOFile f{path, FileAccessMode::Create};
        ASSERT_TRUE(f.IsOpen());
        EXPECT_EQ(f.WriteSpan(std::string_view{"0123456789"}), 10u);
    }
    {
        IOFile f{path, FileAccessMode::Write}; // not truncated
        // Stored little-endian as 41 42 43 44, which is "ABCD". It replaces the first four of the
        // ten digits, and the result of WriteRaw counts elements, not bytes.
        const u32 word = 0x44434241;
        EXPECT_EQ(f.WriteRaw(&word, 1), 1u);
    }
    EXPECT_EQ(Slurp(path), "ABCD456789");
    {
        IOFile f{path, FileAccessMode::Append};
        EXPECT_TRUE(f.Seek(0));
        f.WriteSpan(std::string_view{"xy"}); // appends wherever the position was
    }
    EXPECT_EQ(Slurp(path), "ABCD456789xy");
    {
        IOFile f{path, FileAccessMode::Create}; // truncates
    }
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(IOFileTest, ReadSeekSizeAndClosedFile) {
    const fs::path path = root / "f.bin";
    Put(path, "0123456789");
    IOFile f{path.string(), FileAccessMode::ReadWrite};
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.GetSize(), 10u);
    EXPECT_TRUE(f.Seek(-4, SeekOrigin::End));
    EXPECT_EQ(f.Tell(), 6);
    // Asks for 10 characters with 4 left, and the string is cut to what was read.
    EXPECT_EQ(f.ReadString(10), "6789");
    EXPECT_TRUE(f.Seek(2));
    u8 bytes[4] = {};
    EXPECT_EQ(f.ReadRaw(bytes, 4), 4u);
    EXPECT_EQ(bytes[0], '2');
    // The read from 2 ended at 6, so one step back is 5.
    EXPECT_TRUE(f.Seek(-1, SeekOrigin::CurrentPosition));
    EXPECT_EQ(f.ReadString(1), "5");
    EXPECT_TRUE(f.SetSize(3));
    EXPECT_EQ(f.GetSize(), 3u);
    EXPECT_TRUE(f.Commit());
    EXPECT_GE(f.GetFileMapping(), 0);

    IOFile moved = std::move(f);
    // Moving hands over the open file and leaves the source closed.
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();

    ::testing::internal::CaptureStderr();
    // On a closed file, calls give a neutral result, such as 0, false, an empty string or -1, and
    // do not end the process.
    EXPECT_EQ(moved.GetSize(), 0u);
    EXPECT_FALSE(moved.Seek(0));
    EXPECT_FALSE(moved.Flush());
    EXPECT_EQ(moved.ReadString(4), "");
    EXPECT_EQ(moved.WriteSpan(std::string_view{"x"}), 0u);
    EXPECT_EQ(moved.Tell(), 0);
    EXPECT_EQ(moved.GetFileMapping(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); // closed: no log lines
}

TEST_F(IOFileTest, UnlinkedFileStaysUsableUntilClosed) {
    const fs::path path = root / "scratch";
    IOFile f{path, FileAccessMode::Create};
    f.WriteSpan(std::string_view{"data"});
    f.Unlink();
    // The name goes at once, but the data lives on until the descriptor is closed, as POSIX has
    // it.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(f.GetSize(), 4u);
    f.Close();
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(IOFileTest, StreamErrorsStop) {
    const fs::path path = root / "ro";
    Put(path, "abc");
    // The stream was opened for reading, so the write fails with EBADF, and that ends the process
    // with code 23.
    EXPECT_EXIT(IOFile(path, FileAccessMode::Read).WriteRaw("x", 1),
        ::testing::ExitedWithCode(23), "Assertion Failed!\nFailed to write to file, error = Bad file descriptor\n");
    EXPECT_EXIT(IOFile(path, FileAccessMode::Read).Seek(0, static_cast<SeekOrigin>(7)),
        ::testing::ExitedWithCode(23), "Unreachable code!\nImpossible SeekOrigin 7\n");
}

// Writes `text` into "<target>.tmp", forced to the disk, then (when `rename`) moves it over
// `target`; then the process is killed at once.
[[noreturn]] void WriteThenDie(const fs::path& target, const std::string& text, bool rename) {
    const fs::path tmp = target.string() + ".tmp";
    {
        IOFile f{tmp, FileAccessMode::Create};
        f.WriteSpan(std::string_view{text});
        f.Commit();
    }
    if (rename) {
        // Comes after the block above has committed and closed the copy, so the target name never
        // points at a half-written file.
        ReplaceFile(tmp, target);
    }
    // SIGKILL cannot be caught, so no destructor or exit handler can tidy up or finish a write.
    // The _exit below would be reached only if raise failed, and the parent's signal check would
    // then fail.
    raise(SIGKILL);
    _exit(0);
}

TEST_F(IOFileTest, ReplacementIsAllOrNothing) {
    const fs::path target = root / "cache.bin";
    const std::string old_text(100000, 'o');
    const std::string new_text(150000, 'n');
    Put(target, old_text);
    // The order matters. The first round leaves the target old and a full copy beside it. The
    // second writes that copy anew and moves it over the target, after which the old text is gone
    // for good.
    for (const bool rename : {false, true}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            WriteThenDie(target, new_text, rename);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(Slurp(target), rename ? new_text : old_text);
        EXPECT_EQ(fs::exists(target.string() + ".tmp"), !rename);
    }
    // A replacement whose source does not exist reports failure and leaves the target as it was.
    EXPECT_FALSE(ReplaceFile(root / "missing", target));
    EXPECT_EQ(Slurp(target), new_text);
}

} // namespace
