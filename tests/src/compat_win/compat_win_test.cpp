/*
 * Exercises the compat_* calls and the host-to-guest errno translation against the real file
 * system, clock and process. The file tests share one fixture that gives each test a fresh
 * directory under /tmp and deletes it afterwards, so they can reuse fixed names such as "f" and
 * "tree". The other tests need no files. The time zone test changes process-wide state and has to
 * restore it for whatever runs next.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "compat_win.h"

namespace compat_win_test {

// Cases are keyed by host macro because the numbers differ between systems. On Linux EAGAIN is 11
// and EDEADLK is 35, while the guest has them the other way round, so passing numbers straight
// through would fail here.
TEST(GuestErrno, TranslatesBySymbol) {
    struct Case {
        int host;
        int guest;
    };
    // FreeBSD numbers written out, so the table is checked against the guest's headers, not itself.
    const Case cases[] = {
        {0, 0},          {EPERM, 1},     {ENOENT, 2},      {EINTR, 4},      {EBADF, 9},
        {ENOMEM, 12},    {EACCES, 13},   {EFAULT, 14},     {EBUSY, 16},     {EEXIST, 17},
        {EINVAL, 22},    {ENOSPC, 28},   {EPIPE, 32},      {ERANGE, 34},    {EAGAIN, 35},
        {EWOULDBLOCK, 35}, {EDEADLK, 11}, {ENAMETOOLONG, 63}, {ENOSYS, 78},  {ENOTEMPTY, 66},
        {ECANCELED, 85}, {ELOOP, 62},    {EOVERFLOW, 84},  {ETIMEDOUT, 60},
        {ENOTBLK, 15},   {ETXTBSY, 26},  {EDOM, 33},
        {EINPROGRESS, 36}, {EALREADY, 37}, {ENOTSOCK, 38}, {EDESTADDRREQ, 39}, {EMSGSIZE, 40},
        {EPROTOTYPE, 41}, {ENOPROTOOPT, 42}, {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44},
        {EOPNOTSUPP, 45}, {EPFNOSUPPORT, 46}, {EAFNOSUPPORT, 47}, {EADDRINUSE, 48}, {EADDRNOTAVAIL, 49},
        {ENETDOWN, 50},  {ENETUNREACH, 51}, {ENETRESET, 52}, {ECONNABORTED, 53}, {ECONNRESET, 54},
        {ENOBUFS, 55},   {EISCONN, 56},  {ENOTCONN, 57},   {ESHUTDOWN, 58}, {ETOOMANYREFS, 59},
        {ECONNREFUSED, 61}, {EHOSTDOWN, 64}, {EHOSTUNREACH, 65}, {EPROTO, 92},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << "host errno " << c.host;
    }
}

// The fallback is 5, the guest's EIO, both for real host codes without a translation and for
// values that are no errno at all, such as 999 and -1.
TEST(GuestErrno, UnknownBecomesEio) {
    for (int host : {ENOLCK, EILSEQ, EBADMSG, EHWPOISON, 999, -1}) {
        EXPECT_EQ(runtime_guest_errno(host), 5) << "host errno " << host;
    }
}


namespace {

// The aliases further down reuse this fixture under two suite names, so both groups get the same
// setup and cleanup.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, and root is
        // copied from it only afterwards.
        char tmpl[] = "/tmp/kq_compat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // Permissions are restored first because a 0555 directory left by a failed removal test
        // would keep an ordinary user's rm from deleting its entries.
        std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }
    std::string Path(const std::string& name) const {
        return root + "/" + name;
    }
    // A failed ASSERT returns only from this helper; the calling test carries on.
    static void WriteFile(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static bool Exists(const std::string& path) {
        struct stat st{};
        // lstat looks at the link itself, so a link left behind still counts as existing when its
        // target is gone.
        return lstat(path.c_str(), &st) == 0;
    }
    std::string root;
};

using PositionedIo = TempDir;

TEST_F(PositionedIo, ReadsAndWritesWithoutMovingThePosition) {
    const int fd = open(Path("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    // Parks the position at 3, so that any movement by the positioned calls shows up in the final
    // lseek.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);

    EXPECT_EQ(compat_pwrite(fd, "ab", 2, 8), 2);
    EXPECT_EQ(compat_pwrite(fd, "XY", 2, 12), 2); // past the end: the gap reads as zeros
    char buf[16] = {};
    // The file is now 14 bytes long, so a 16-byte request at offset 6 comes back short with 14 - 6
    // = 8.
    EXPECT_EQ(compat_pread(fd, buf, sizeof(buf), 6), 8);
    // The explicit length keeps the two zero bytes of the gap, which would otherwise end the
    // string.
    EXPECT_EQ(std::string(buf, 8), std::string("67ab\0\0XY", 8));
    EXPECT_EQ(compat_pread(fd, buf, 4, 100), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    close(fd);
}

TEST_F(PositionedIo, RejectsBadArguments) {
    char buf[4];
    errno = 0;
    EXPECT_EQ(compat_pread(-1, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
    const int fd = open(Path("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    // The descriptor is valid here, so the negative offset is the only thing to reject.
    EXPECT_EQ(compat_pwrite(fd, buf, 4, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 4, 0), -1); // closed descriptor
    EXPECT_EQ(errno, EBADF);
}

using RemoveTree = TempDir;

TEST_F(RemoveTree, RemovesReadOnlyEntriesAndNeverFollowsLinks) {
    // Outside the tree: must survive through both kinds of link.
    ASSERT_EQ(mkdir(Path("keep").c_str(), 0755), 0);
    WriteFile(Path("keep/file"), "kept");
    WriteFile(Path("keep_file"), "kept");

    ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
    WriteFile(Path("tree/sub/ro"), "x");
    ASSERT_EQ(chmod(Path("tree/sub/ro").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("tree/locked").c_str(), 0755), 0);
    WriteFile(Path("tree/locked/inner"), "x");
    // Locked only after inner is written. Deleting inner needs write permission on this directory,
    // so for an ordinary user the removal has to lift the mode itself.
    ASSERT_EQ(chmod(Path("tree/locked").c_str(), 0555), 0);
    ASSERT_EQ(symlink(Path("keep").c_str(), Path("tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(Path("keep_file").c_str(), Path("tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", Path("tree/dangling").c_str()), 0);

    EXPECT_EQ(compat_remove_tree(Path("tree").c_str()), 0);
    EXPECT_FALSE(Exists(Path("tree")));
    EXPECT_TRUE(Exists(Path("keep/file")));
    EXPECT_TRUE(Exists(Path("keep_file")));
}

TEST_F(RemoveTree, SingleEntriesAndMissingPaths) {
    WriteFile(Path("file"), "x");
    ASSERT_EQ(chmod(Path("file").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
    WriteFile(Path("target/inner"), "x");
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);

    EXPECT_EQ(compat_remove_tree(Path("file").c_str()), 0);
    EXPECT_FALSE(Exists(Path("file")));
    EXPECT_EQ(compat_remove_tree(Path("link").c_str()), 0);
    EXPECT_FALSE(Exists(Path("link")));
    EXPECT_TRUE(Exists(Path("target/inner")));
    // A path that is already absent counts as success, even when its parent is missing too.
    EXPECT_EQ(compat_remove_tree(Path("missing").c_str()), 0);
    EXPECT_EQ(compat_remove_tree(Path("missing/deeper").c_str()), 0);
    errno = 0;
    EXPECT_EQ(compat_remove_tree("/proc/self/status"), -1); // not removable, even by root
    EXPECT_EQ(errno, EPERM);
}

TEST(CompatMisc, UtcOffsetFollowsTheZoneAndDaylightSaving) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells an
    // unset TZ from an empty one.
    const std::string saved = old ? old : "";
    // The rule is spelled out, so no zone database is needed: five hours west of UTC, with
    // daylight saving from the second Sunday in March to the first in November.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    EXPECT_EQ(compat_utc_offset(1704067200), -5 * 3600); // 2024-01-01 00:00 UTC
    EXPECT_EQ(compat_utc_offset(1719792000), -4 * 3600); // 2024-07-01 00:00 UTC
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(compat_utc_offset(1719792000), 0);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(CompatMisc, RandomFillsTheWholeBuffer) {
    std::vector<unsigned char> a(1 << 20, 0), b(1 << 20, 0);
    ASSERT_EQ(compat_random(a.data(), a.size()), 0);
    ASSERT_EQ(compat_random(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    // Every 64 KiB block has some nonzero byte: nothing was left unfilled.
    for (size_t i = 0; i < a.size(); i += 65536) {
        EXPECT_TRUE(std::any_of(a.begin() + i, a.begin() + i + 65536, [](unsigned char c) { return c; }));
    }
    EXPECT_EQ(compat_random(nullptr, 0), 0);
}

TEST(CompatMisc, SleepLastsAtLeastTheRoundedTime) {
    using Clock = std::chrono::steady_clock;
    compat_sleep_ns(0);
    auto start = Clock::now();
    compat_sleep_ns(1);
    // A 1 ns request must be rounded up to at least 100 ns, not down to no wait.
    EXPECT_GE(Clock::now() - start, std::chrono::nanoseconds(100));
    start = Clock::now();
    compat_sleep_ns(2'000'000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
}

TEST(CompatMisc, CpuTimesOfThreadAndProcess) {
    // A busy thread's own time counts toward the process, not toward this thread.
    std::thread busy([] {
        uint64_t user0 = 0, kernel0 = 0, user = 0, kernel = 0;
        ASSERT_EQ(compat_cpu_times(1, &user0, &kernel0), 0);
        // volatile keeps the compiler from dropping the loop that burns CPU time.
        volatile uint64_t sink = 0;
        do {
            for (int i = 0; i < 100000; ++i) {
                sink = sink + 1;
            }
            // Progress is measured in the thread's own CPU time, so a loaded machine only makes
            // the loop take longer.
            ASSERT_EQ(compat_cpu_times(1, &user, &kernel), 0);
        } while (user + kernel < user0 + kernel0 + 30'000);
    });
    busy.join();
    uint64_t thread_user = 0, thread_kernel = 0, proc_user = 0, proc_kernel = 0;
    // Thread times are read before process times: CPU time spent between the two calls can then
    // only raise the process total, never break the comparison.
    ASSERT_EQ(compat_cpu_times(1, &thread_user, &thread_kernel), 0);
    ASSERT_EQ(compat_cpu_times(0, &proc_user, &proc_kernel), 0);
    EXPECT_GE(proc_user + proc_kernel, thread_user + thread_kernel + 30'000u);
}

TEST(CompatMisc, HostErrnoPassesThroughOrBecomesEio) {
    EXPECT_EQ(compat_errno_from_host(0), 0);
    EXPECT_EQ(compat_errno_from_host(ENOENT), ENOENT);
    EXPECT_EQ(compat_errno_from_host(ENOTEMPTY), ENOTEMPTY);
    // Negative or out-of-range values become EIO, while known host codes keep their host number.
    EXPECT_EQ(compat_errno_from_host(-4), EIO);
    EXPECT_EQ(compat_errno_from_host(100000), EIO);
}

} // namespace

} // namespace compat_win_test
