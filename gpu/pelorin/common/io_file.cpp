/*
 * Wraps a C stdio stream together with the path, mode and type it was opened with. Open closes a
 * stream still held before it takes the new one, and the destructor closes what is left. Without a
 * stream the methods do nothing and return a neutral value such as false, 0 or -1. Commit, SetSize
 * and GetSize flush the stdio buffer before they use the descriptor, since the kernel does not see
 * bytes still held there.
 */
#include "common/io_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/path_util.h"
#include "shim/common/log.h"

namespace Common::FS {
namespace {

// "e" opens with O_CLOEXEC so that no child process inherits the descriptor.
const char* ModeString(FileAccessMode mode, FileType type) {
    const bool text = type == FileType::TextFile;
    switch (mode) {
    case FileAccessMode::Read:
        return text ? "re" : "rbe";
    // Both keep the contents and fail when the file does not exist; Create is the mode that
    // truncates.
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return text ? "r+e" : "r+be";
    case FileAccessMode::Append:
        return text ? "ae" : "abe";
    case FileAccessMode::ReadAppend:
        return text ? "a+e" : "a+be";
    case FileAccessMode::Create:
        return text ? "we" : "wbe";
    }
    // Reached with a value outside the enumeration; Open then reports EINVAL without calling
    // fopen.
    return "";
}

} // namespace

IOFile::IOFile() = default;

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(std::filesystem::path{path}, mode, type, flag);
}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(std::filesystem::path{path}, mode, type, flag);
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(path, mode, type, flag);
}

// A failed close is only logged here; call Flush or Commit first where the outcome matters.
IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

// The stream this object held goes to the other one and stays open until that is closed, reopened
// or destroyed.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type, FileShareFlag) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    const char* mode_string = ModeString(mode, type);
    errno = 0;
    file = *mode_string ? std::fopen(path.c_str(), mode_string) : nullptr;
    if (!file) {
        // Taken before the logging, which may change errno.
        const int error = *mode_string ? errno : EINVAL;
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}", PathToUTF8String(path),
                  NativeErrorToString(error));
        return error;
    }
    return 0;
}

void IOFile::Close() {
    if (!file) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}", PathToUTF8String(file_path),
                  GetLastErrorMsg());
    }
    // Dropped even after a failed fclose, as the stream may not be used again either way.
    file = nullptr;
}

void IOFile::Unlink() {
    if (!file) {
        return;
    }
    // The name goes now; the data stays reachable through the open stream until it is closed.
    if (::unlink(file_path.c_str()) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
    }
}

// The descriptor still belongs to the stream: the caller must not close it, and reads through it
// bypass the stdio buffer.
int IOFile::GetFileMapping() const {
    return file ? fileno(file) : -1;
}

std::string IOFile::ReadString(size_t length) {
    if (!file || length == 0) {
        return {};
    }
    std::string out(length, '\0');
    const size_t n = ReadRaw(out.data(), length);
    // With 5 bytes left, a request for 8 gives a string of 5, not one padded with NULs.
    out.resize(n);
    return out;
}

// Hands the buffer to the kernel only; Commit also waits for the disk.
bool IOFile::Flush() const {
    if (!file) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}", PathToUTF8String(file_path),
                  GetLastErrorMsg());
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!file) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}", PathToUTF8String(file_path),
                  GetLastErrorMsg());
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!file) {
        return false;
    }
    errno = 0;
    // Without the flush, 10 bytes still in the buffer would be written after a cut to 4 and grow
    // the file again.
    if (std::fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, GetLastErrorMsg());
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    // A result of 0 can mean an empty file, no stream or a failed fstat.
    if (!file) {
        return 0;
    }
    std::fflush(file);
    // The open file rather than its path: the name may have been unlinked or replaced meanwhile.
    struct stat st{};
    errno = 0;
    if (fstat(fileno(file), &st) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
        return 0;
    }
    return static_cast<u64>(st.st_size);
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!file) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    errno = 0;
    // An offset of -4 from End in a 100-byte file lands at 96. Going past the end is allowed and
    // leaves the size alone until something is written.
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin), GetLastErrorMsg());
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!file) {
        return 0;
    }
    // The position includes bytes still in the buffer; the -1 of a failed ftello is passed on.
    return static_cast<s64>(ftello(file));
}

} // namespace Common::FS
