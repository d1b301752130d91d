// Guest file system: the guest kernel's file exports in their two forms (kernel codes and errno)
// and their resolver.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_services.h"
#include "runtime_status.h"
#include "runtime_file_internal.h"

namespace guest_files {

// Binds the guest's names for file calls to the Do functions behind them. A Guest wrapper takes
// the guest's argument list and returns a non-negative result or minus a host errno. Forms then
// wraps it as sce or posix, which differ only in how that errno reaches the game: SceResult folds
// it into a kernel code, PosixResult stores it and answers -1. The export table pairs names with
// these forms, and the resolver looks names up there.
int64_t SceResult(int64_t result) {
    if (result >= 0) {
        return result;
    }
    const uint32_t code = 0x80020000u | static_cast<uint32_t>(runtime_guest_errno(static_cast<int>(-result)));
    // The cast to a signed 32-bit value sign-extends the code: guest errno 2 gives 0x80020002 and
    // returns as 0xFFFFFFFF80020002, negative whether 32 or 64 bits are tested.
    return static_cast<int32_t>(code);
}

// Stores the guest errno only on failure; a successful call leaves the earlier value in place, as
// C callers expect.
int64_t PosixResult(int64_t result) {
    if (result >= 0) {
        return result;
    }
    *runtime_errno() = runtime_guest_errno(static_cast<int>(-result));
    return -1;
}

template <auto Op>
struct Forms;
// Matches a function pointer to recover its argument types, so that both forms keep exactly the
// parameters of the operation they wrap. An operation must therefore have the guest's own argument
// list: a parameter added or retyped there changes what is taken from the game's call.
template <typename R, typename... A, R (*Op)(A...)>
struct Forms<Op> {
    static int64_t sce(A... a) { return SceResult(Op(a...)); }
    static int64_t posix(A... a) { return PosixResult(Op(a...)); }
};

// The guest's argument lists.
int64_t GuestOpen(const char* path, int flags, int) {
    // The guest's third argument, the mode, stops here: DoOpen has no parameter for it.
    return DoOpen(path, flags);
}
int64_t GuestClose(int fd) {
    return DoClose(fd);
}
int64_t GuestRead(int fd, void* buffer, uint64_t size) {
    return DoRead(fd, buffer, size, nullptr);
}
int64_t GuestPread(int fd, void* buffer, uint64_t size, int64_t offset) {
    // Passing the address selects the positioned read; a null offset, as in GuestRead, means the
    // handle's own position.
    return DoRead(fd, buffer, size, &offset);
}
int64_t GuestWrite(int fd, const void* buffer, uint64_t size) {
    return DoWrite(fd, buffer, size, nullptr);
}
int64_t GuestPwrite(int fd, const void* buffer, uint64_t size, int64_t offset) {
    return DoWrite(fd, buffer, size, &offset);
}
int64_t GuestLseek(int fd, int64_t offset, int whence) {
    return DoLseek(fd, offset, whence);
}
int64_t GuestFstat(int fd, GuestStat* stat) {
    return DoFstat(fd, stat);
}
int64_t GuestStatPath(const char* path, GuestStat* stat) {
    return DoStat(path, stat);
}
int64_t GuestGetdirentries(int fd, void* buffer, int size, int64_t* basep) {
    // Refused before the cast, which would turn -1 into 18446744073709551615 and make a bad size
    // look like an enormous buffer.
    return size < 0 ? -EINVAL : DoGetdents(fd, buffer, static_cast<uint64_t>(size), basep);
}
int64_t GuestRename(const char* from, const char* to) {
    return DoRename(from, to);
}
int64_t GuestFtruncate(int fd, int64_t length) {
    return DoFtruncate(fd, length);
}
int64_t GuestTruncate(const char* path, int64_t length) {
    return DoTruncate(path, length);
}
int64_t GuestFsync(int fd) {
    return DoFsync(fd);
}
int64_t GuestAccess(const char* path, int mode) {
    return DoAccess(path, mode);
}
int64_t GuestCheckReachability(const char* path) {
    return DoCheckReachability(path);
}
int64_t GuestMkdir(const char* path, int) {
    return DoPathOp(path, PathOp::Mkdir);
}
int64_t GuestRmdir(const char* path) {
    return DoPathOp(path, PathOp::Rmdir);
}
int64_t GuestUnlink(const char* path) {
    return DoPathOp(path, PathOp::Unlink);
}

// The name decides only how a failure is reported: both forms of an operation run the same code.
// Names with a leading underscore share the posix form.
const RuntimeExport kExports[] = {
    {"sceKernelOpen", Forms<GuestOpen>::sce},
    {"open", Forms<GuestOpen>::posix},
    {"_open", Forms<GuestOpen>::posix},
    {"sceKernelClose", Forms<GuestClose>::sce},
    {"close", Forms<GuestClose>::posix},
    {"_close", Forms<GuestClose>::posix},
    {"sceKernelRead", Forms<GuestRead>::sce},
    {"read", Forms<GuestRead>::posix},
    {"_read", Forms<GuestRead>::posix},
    {"sceKernelPread", Forms<GuestPread>::sce},
    {"pread", Forms<GuestPread>::posix},
    {"sceKernelWrite", Forms<GuestWrite>::sce},
    {"write", Forms<GuestWrite>::posix},
    {"_write", Forms<GuestWrite>::posix},
    {"sceKernelPwrite", Forms<GuestPwrite>::sce},
    {"pwrite", Forms<GuestPwrite>::posix},
    {"sceKernelLseek", Forms<GuestLseek>::sce},
    {"lseek", Forms<GuestLseek>::posix},
    {"sceKernelFstat", Forms<GuestFstat>::sce},
    {"fstat", Forms<GuestFstat>::posix},
    {"sceKernelStat", Forms<GuestStatPath>::sce},
    {"stat", Forms<GuestStatPath>::posix},
    {"sceKernelGetdirentries", Forms<GuestGetdirentries>::sce},
    {"getdirentries", Forms<GuestGetdirentries>::posix},
    {"sceKernelRename", Forms<GuestRename>::sce},
    {"rename", Forms<GuestRename>::posix},
    {"sceKernelFtruncate", Forms<GuestFtruncate>::sce},
    {"ftruncate", Forms<GuestFtruncate>::posix},
    {"sceKernelTruncate", Forms<GuestTruncate>::sce},
    {"truncate", Forms<GuestTruncate>::posix},
    {"sceKernelFsync", Forms<GuestFsync>::sce},
    {"fsync", Forms<GuestFsync>::posix},
    {"access", Forms<GuestAccess>::posix},
    {"sceKernelCheckReachability", Forms<GuestCheckReachability>::sce},
    {"sceKernelMkdir", Forms<GuestMkdir>::sce},
    {"mkdir", Forms<GuestMkdir>::posix},
    {"sceKernelRmdir", Forms<GuestRmdir>::sce},
    {"rmdir", Forms<GuestRmdir>::posix},
    {"sceKernelUnlink", Forms<GuestUnlink>::sce},
    {"unlink", Forms<GuestUnlink>::posix},
};

} // namespace guest_files

using namespace guest_files;

uint64_t runtime_file_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

