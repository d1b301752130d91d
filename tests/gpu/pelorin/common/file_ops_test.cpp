// The trusted-file rule for libraries and assets the program loads: absolute path, regular file, no
// link at the file or its folder, and nobody but the owner able to write either.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <csignal>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"

namespace file_ops_test {

namespace fs = std::filesystem;

class OpenTrustedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq_trusted_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path File(const fs::path& folder, const std::string& name, mode_t mode) {
        fs::create_directories(folder);
        const fs::path path = folder / name;
        std::ofstream{path} << "contents";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    fs::path root;
};

TEST_F(OpenTrustedFileTest, OnlyAPlainFileNoOneElseCanWriteIsOpened) {
    const fs::path good = File(root, "good.so", 0755);
    const int fd = Common::FS::OpenTrustedFile(good);
    ASSERT_GE(fd, 0);
    char text[8] = {};
    EXPECT_EQ(read(fd, text, sizeof(text)), 8);
    EXPECT_EQ(std::string(text, 8), "contents");
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    const fs::path writableFolder = root / "writable";
    File(writableFolder, "lib.so", 0644);
    ASSERT_EQ(chmod(writableFolder.c_str(), 0777), 0);
    fs::create_symlink(good, root / "link.so");
    fs::create_directory_symlink(root, root / "linked_folder");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
    struct Case {
        fs::path path;
        int error;
    };
    const Case cases[] = {
        {"good.so", -EINVAL},
        {File(root, "group.so", 0664), -EPERM},
        {File(root, "others.so", 0646), -EPERM},
        {writableFolder / "lib.so", -EPERM},
        {root / "link.so", -ELOOP},
        {root / "linked_folder" / "good.so", -ELOOP},
        {root / "missing.so", -ENOENT},
        {root / "fifo", -ENXIO},
        {root / "writable", -EISDIR},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path.string());
        EXPECT_EQ(Common::FS::OpenTrustedFile(test.path), test.error);
    }
}

std::string Slurp(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A dump is the old file or all of the new one: a write the file system refuses keeps the old one
// and leaves no copy, and copies of runs that ended go at the next run's first write there.
TEST_F(OpenTrustedFileTest, WrittenFilesAreReplacedWholeOrNotAtAll) {
    const fs::path folder = root / "dumps";
    const std::string old_text = "old dump";
    ASSERT_EQ(Common::FS::WriteFileNoFollow(folder, "a.spv", std::as_bytes(std::span{old_text})), 0);
    EXPECT_EQ(Slurp(folder / "a.spv"), old_text);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(4096, 'n');
        _exit(Common::FS::WriteFileNoFollow(folder, "a.spv", std::as_bytes(std::span{big})) == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Slurp(folder / "a.spv"), old_text);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"a.spv"});

    // The child has ended: a copy in its name is a leftover, this process's own is not (the first
    // write into a folder of a process sweeps it, so a fresh folder shows it).
    const fs::path other = root / "other";
    fs::create_directories(other);
    std::ofstream{other / Common::FS::CopyOf("b.spv", child)} << "torn";
    std::ofstream{other / Common::FS::CopyOf("c.spv", getpid())} << "in flight";
    std::ofstream{other / "notes.tmp"} << "mine";
    const std::string text = "x";
    ASSERT_EQ(Common::FS::WriteFileNoFollow(other, "d.spv", std::as_bytes(std::span{text})), 0);
    EXPECT_EQ(Names(other), (std::vector<std::string>{Common::FS::CopyOf("c.spv", getpid()), "d.spv", "notes.tmp"}));
}

} // namespace file_ops_test
