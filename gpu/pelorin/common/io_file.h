// The GPU library's file wrapper over a C stream. Failures are logged under "Common.Filesystem" and
// reported as false or 0; a stream error in a raw read or write stops the process. An IOFile
// belongs to one thread at a time.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/types.h"
#include "shim/common/assert.h"

namespace Common::FS {

enum class FileAccessMode {
    Read = 1,      // "rb"
    Write = 2,     // "r+b": the file must exist; not truncated
    ReadWrite = 3, // "r+b"
    Append = 4,    // "ab"
    ReadAppend = 5, // "a+b"
    Create = 8,    // "wb": created or truncated
};

enum class FileType {
    BinaryFile = 0,
    TextFile = 1,
};

/// Accepted for the callers' sake; this host has no mandatory sharing rules, so every file is
/// opened as if with ShareReadWrite.
enum class FileShareFlag {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

class IOFile final {
public:
    IOFile();
    explicit IOFile(const std::string& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    /// Closes any open file, then opens `path`. 0, or the errno of the failed open (logged).
    int Open(const std::filesystem::path& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const {
        return file != nullptr;
    }

    const std::filesystem::path& GetPath() const {
        return file_path;
    }

    /// Removes the file's name now; the open stream stays usable and the data goes at Close.
    void Unlink();

    /// The descriptor to map the file with (mmap); closed with the file. -1 when closed.
    int GetFileMapping() const;

    /// At most `length` bytes from the current position (fewer at end of file).
    std::string ReadString(size_t length);

    /// Reads up to `count` elements; returns how many were read. A stream error stops the process.
    template <typename T>
    size_t ReadRaw(T* data, size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const size_t n = std::fread(data, sizeof(T), count, file);
        ASSERT_MSG(n == count || !std::ferror(file), "Failed to read file, error = {}", GetLastErrorMsg());
        return n;
    }

    /// Writes `count` elements; returns how many were written. A stream error stops the process.
    template <typename T>
    size_t WriteRaw(const T* data, size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const size_t n = std::fwrite(data, sizeof(T), count, file);
        ASSERT_MSG(n == count, "Failed to write to file, error = {}", GetLastErrorMsg());
        return n;
    }

    /// Writes the span and flushes; returns the elements written. A stream error stops the process.
    template <typename T>
    size_t WriteSpan(std::span<const T> data) {
        if (!IsOpen()) {
            return 0;
        }
        const size_t n = WriteRaw(data.data(), data.size());
        Flush();
        return n;
    }
    template <typename T>
    size_t WriteSpan(std::span<T> data) {
        return WriteSpan(std::span<const T>{data});
    }
    size_t WriteSpan(std::string_view text) {
        return WriteSpan(std::span<const char>{text.data(), text.size()});
    }

    bool Flush() const;
    /// Flushes, then forces the data to the disk (fsync).
    bool Commit() const;
    bool SetSize(u64 size) const;
    /// Flushes, then the size of the open file; 0 when closed or unknown.
    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;

private:
    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
};

} // namespace Common::FS
