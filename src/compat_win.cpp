/*
 * Supplies the runtime with errno translation, positioned file transfers, clock and random helpers
 * and recursive removal, all built on Linux calls. Guest error numbers come from a table built at
 * compile time, which stays constant afterwards. Reads and writes share one loop that splits,
 * retries and ends a transfer, and each wrapper supplies just its system call. Removal recurses
 * through open folder descriptors and keeps the first error while it goes on. No call depends on
 * an earlier one, and no mutable state is shared except errno.
 */
#include "compat_win.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FreeBSD's numbers for the host errors that reach the guest as themselves; any other host error
// reaches it as EIO.
struct ErrnoPair {
    int host;
    int guest;
};
// Order in the list is free, as each pair is stored at its host number. The numberings differ even
// where the names match: Linux has EAGAIN 11 and EDEADLK 35, the guest has them the other way
// round.
constexpr ErrnoPair kGuestErrnos[] = {
    {EPERM, 1},         {ENOENT, 2},        {ESRCH, 3},     {EINTR, 4},       {EIO, 5},
    {ENXIO, 6},         {E2BIG, 7},         {ENOEXEC, 8},   {EBADF, 9},       {ECHILD, 10},
    {EDEADLK, 11},      {ENOMEM, 12},       {EACCES, 13},   {EFAULT, 14},     {EBUSY, 16},
    {EEXIST, 17},       {EXDEV, 18},        {ENODEV, 19},   {ENOTDIR, 20},    {EISDIR, 21},
    {EINVAL, 22},       {ENFILE, 23},       {EMFILE, 24},   {ENOTTY, 25},     {EFBIG, 27},
    {ENOSPC, 28},       {ESPIPE, 29},       {EROFS, 30},    {EMLINK, 31},     {EPIPE, 32},
    {ERANGE, 34},       {EAGAIN, 35},       {ELOOP, 62},    {ENAMETOOLONG, 63}, {ENOTEMPTY, 66},
    {ENOSYS, 78},       {EOVERFLOW, 84},    {ECANCELED, 85}, {ETIMEDOUT, 60},
    {ENOTBLK, 15},      {ETXTBSY, 26},      {EDOM, 33},
    // Sockets.
    {EINPROGRESS, 36},  {EALREADY, 37},     {ENOTSOCK, 38}, {EDESTADDRREQ, 39}, {EMSGSIZE, 40},
    {EPROTOTYPE, 41},   {ENOPROTOOPT, 42},  {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44},
    {EOPNOTSUPP, 45},   {EPFNOSUPPORT, 46}, {EAFNOSUPPORT, 47}, {EADDRINUSE, 48}, {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},     {ENETUNREACH, 51},  {ENETRESET, 52}, {ECONNABORTED, 53}, {ECONNRESET, 54},
    {ENOBUFS, 55},      {EISCONN, 56},      {ENOTCONN, 57}, {ESHUTDOWN, 58},  {ETOOMANYREFS, 59},
    {ECONNREFUSED, 61}, {EHOSTDOWN, 64},    {EHOSTUNREACH, 65}, {EPROTO, 92},
};

// Must exceed each host number in the pairs; a larger one would index past the table during
// constant evaluation and stop the build.
constexpr int kHostErrnoLimit = 256;
constexpr int kGuestEio = 5;

constexpr std::array<int16_t, kHostErrnoLimit> BuildGuestErrnoTable() {
    std::array<int16_t, kHostErrnoLimit> table{};
    for (auto& e : table) {
        e = kGuestEio;
    }
    // The fill above also turned 0 into EIO; success has to stay 0.
    table[0] = 0;
    for (const auto& p : kGuestErrnos) {
        table[p.host] = static_cast<int16_t>(p.guest);
    }
    return table;
}
constexpr auto kGuestErrnoTable = BuildGuestErrnoTable();

} // namespace

// Expects a positive errno: -11 is not negated but gives 5, while 11 gives 35.
int runtime_guest_errno(int host_errno) {
    if (host_errno < 0 || host_errno >= kHostErrnoLimit) {
        return kGuestEio;
    }
    return kGuestErrnoTable[host_errno];
}

// The result keeps the host's numbering, so 11 stays 11 here.
int compat_errno_from_host(int error) {
    if (error == 0) {
        return 0;
    }
    // Linux numbers its errors densely from 1; EHWPOISON is the last one.
    return error > 0 && error <= EHWPOISON ? error : EIO;
}

namespace {

// Linux moves slightly less than 2 GiB in one read or write call. Staying below that keeps the
// kernel's cap from looking like a short transfer, which ends the loop.
constexpr size_t kTransferPiece = 0x40000000;

// Calls op with the bytes done, the piece size and the file offset; op returns a count, or -1 with
// errno. A request of 2.5 GiB becomes pieces of 1, 1 and 0.5 GiB. A size of 0 returns 0 without
// calling op, but only after the descriptor and offset checks.
template <typename Op>
ssize_t PositionedTransfer(int fd, size_t size, int64_t offset, Op&& op) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const size_t piece = std::min(size - done, kTransferPiece);
        const ssize_t n = op(done, piece, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // After some progress the error is not returned, only the shorter count. A caller that
            // continues from there meets the error again if it persists.
            if (done == 0) {
                return -1;
            }
            break;
        }
        done += static_cast<size_t>(n);
        // Also covers a count of 0 at end of file, which would otherwise repeat forever.
        if (static_cast<size_t>(n) < piece) {
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t compat_pread(int fd, void* buffer, size_t size, int64_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    return PositionedTransfer(fd, size, offset, [&](size_t done, size_t piece, off_t at) {
        return ::pread(fd, bytes + done, piece, at);
    });
}

ssize_t compat_pwrite(int fd, const void* buffer, size_t size, int64_t offset) {
    const auto* bytes = static_cast<const char*>(buffer);
    return PositionedTransfer(fd, size, offset, [&](size_t done, size_t piece, off_t at) {
        return ::pwrite(fd, bytes + done, piece, at);
    });
}

// Seconds east of UTC are positive, so one hour ahead gives 3600.
int compat_utc_offset(time_t t) {
    struct tm local{};
    if (!localtime_r(&t, &local)) {
        return 0;
    }
    return static_cast<int>(local.tm_gmtoff);
}

int compat_random(void* buffer, size_t size) {
    constexpr size_t kPiece = 0x10000000;
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // The kernel may return fewer bytes than asked, hence the loop. With flags 0 the call
        // waits until the generator has been seeded.
        const ssize_t n = getrandom(bytes + done, std::min(size - done, kPiece), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void compat_sleep_ns(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        sched_yield();
        return;
    }
    // Rounds up to a multiple of 100: 1 becomes 100 and 250 becomes 300.
    const uint64_t rounded = (nanoseconds + 99) / 100 * 100;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanosecond sum can pass one second and must be carried: 900,000,000 + 300,000,000 gives
    // one more second and 200,000,000. A tv_nsec of a full second or more would be rejected, with
    // no sleep at all.
    const uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + rounded % 1'000'000'000ull;
    deadline.tv_sec += static_cast<time_t>(rounded / 1'000'000'000ull + ns / 1'000'000'000ull);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace {

// Removes `name` inside the folder `dir_fd`, never following a link; 0 or the first errno. A
// folder without read, write or search permission is granted them first, so it can be emptied.
int RemoveEntry(int dir_fd, const char* name) {
    struct stat st{};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        // Must precede openat, which needs read permission: mode 0500 becomes 0700. The result is
        // ignored because a folder that stays locked shows its error in the steps below.
        fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
    }
    int first_error = 0;
    // If the name has become a link since fstatat, O_NOFOLLOW makes the open fail instead of
    // emptying the link's target.
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        // Saved before close, which may change errno.
        first_error = errno;
        if (fd >= 0) {
            close(fd);
        }
    } else {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                const int error = RemoveEntry(fd, entry->d_name);
                first_error = first_error != 0 ? first_error : error;
            }
        }
        // Closes fd too, since fdopendir took it over; the separate close above is for when
        // fdopendir failed.
        closedir(dir);
    }
    // Tried even after a failure inside the folder. The likely ENOTEMPTY then does not replace the
    // first error, which names the real cause.
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
        first_error = errno;
    }
    return first_error;
}

} // namespace

int compat_remove_tree(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // With AT_FDCWD a relative path starts at the working directory.
    const int error = RemoveEntry(AT_FDCWD, path);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Either output pointer may be null when that time is not wanted.
int compat_cpu_times(int who, uint64_t* user_us, uint64_t* kernel_us) {
    rusage usage{};
    if (getrusage(who != 0 ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        return -1;
    }
    auto to_us = [](const timeval& tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1'000'000ull + static_cast<uint64_t>(tv.tv_usec);
    };
    if (user_us) {
        *user_us = to_us(usage.ru_utime);
    }
    if (kernel_us) {
        *kernel_us = to_us(usage.ru_stime);
    }
    return 0;
}
