#include <cerrno>
#include <gtest/gtest.h>

#include "compat_win.h"

namespace {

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << "host errno " << c.host;
    }
}

TEST(GuestErrno, UnknownBecomesEio) {
    for (int host : {ENOTBLK, ETXTBSY, EDOM, ENOLCK, EILSEQ, EADDRINUSE, ECONNRESET, EHWPOISON, 999, -1}) {
        EXPECT_EQ(runtime_guest_errno(host), 5) << "host errno " << host;
    }
}

} // namespace
