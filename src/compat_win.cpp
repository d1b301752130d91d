#include "compat_win.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FreeBSD's numbers for the host errors the guest can be told about. Everything else is EIO: those
// are the errors the guest's C library has no use for, as the console's runtime reports them.
struct ErrnoPair {
    int host;
    int guest;
};
constexpr ErrnoPair kGuestErrnos[] = {
    {EPERM, 1},         {ENOENT, 2},        {ESRCH, 3},     {EINTR, 4},       {EIO, 5},
    {ENXIO, 6},         {E2BIG, 7},         {ENOEXEC, 8},   {EBADF, 9},       {ECHILD, 10},
    {EDEADLK, 11},      {ENOMEM, 12},       {EACCES, 13},   {EFAULT, 14},     {EBUSY, 16},
    {EEXIST, 17},       {EXDEV, 18},        {ENODEV, 19},   {ENOTDIR, 20},    {EISDIR, 21},
    {EINVAL, 22},       {ENFILE, 23},       {EMFILE, 24},   {ENOTTY, 25},     {EFBIG, 27},
    {ENOSPC, 28},       {ESPIPE, 29},       {EROFS, 30},    {EMLINK, 31},     {EPIPE, 32},
    {ERANGE, 34},       {EAGAIN, 35},       {ELOOP, 62},    {ENAMETOOLONG, 63}, {ENOTEMPTY, 66},
    {ENOSYS, 78},       {EOVERFLOW, 84},    {ECANCELED, 85}, {ETIMEDOUT, 60},
};

constexpr int kHostErrnoLimit = 256;
constexpr int kGuestEio = 5;

constexpr std::array<int16_t, kHostErrnoLimit> BuildGuestErrnoTable() {
    std::array<int16_t, kHostErrnoLimit> table{};
    for (auto& e : table) {
        e = kGuestEio;
    }
    table[0] = 0;
    for (const auto& p : kGuestErrnos) {
        table[p.host] = static_cast<int16_t>(p.guest);
    }
    return table;
}
constexpr auto kGuestErrnoTable = BuildGuestErrnoTable();

} // namespace

int runtime_guest_errno(int host_errno) {
    if (host_errno < 0 || host_errno >= kHostErrnoLimit) {
        return kGuestEio;
    }
    return kGuestErrnoTable[host_errno];
}
