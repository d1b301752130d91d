// The trusted-file rule for libraries and assets the program loads: absolute path, regular file, no
// link at the file or its folder, and nobody but the owner able to write either.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace file_ops_test
