/*
 * Keeps each cache blob as one file in a folder: Save queues the bytes and returns, an IO thread
 * writes them, and Load, Exists and the ForEach walks read the disk on the caller's thread. A new
 * blob is therefore readable only once its write has run, which WaitForWrites waits for.
 * state_mutex covers the open flag, the folder path and the queueing inside Save, which takes the
 * two queue mutexes under it, one after the other. The queue, its count and the failure counter
 * are process-wide. Open or OpenAt must come first, since Save and Load do nothing on a closed
 * store.
 */
#include "video_core/cache_storage/storage.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Storage {
namespace {

// The write queue: tasks in submission order under submit_mutex, their count under m_request.
std::mutex submit_mutex;
std::deque<std::packaged_task<void()>> req_queue;
std::mutex m_request;
// The _any variant is needed because only it has a wait that also ends on a stop token.
std::condition_variable_any request_cv;
u32 num_requests = 0;

// Counts over the whole process; closing and reopening the store does not reset it.
std::atomic<u64> failed_writes{0};

// The extension replaces whatever follows the last dot in `name`, so names must not contain dots:
// "a.1" and "a.2" would both become "a.spv".
std::filesystem::path BlobPath(const std::filesystem::path& cache_path, BlobType type, const std::string& name) {
    std::filesystem::path path = cache_path / name;
    path.replace_extension(GetBlobFileExtension(type));
    return path;
}

// Writes all of `size` bytes to `path` + ".tmp" and renames it over `path`; a copy that did not
// take every byte is removed. Never through the asserting file layer: a full disk or a size limit
// only loses this blob.
void WriteBlob(const std::filesystem::path& path, const void* data, std::size_t size) {
    const std::string final_path = path.string();
    const std::string temp_path = final_path + ".tmp";
    // O_TRUNC reuses a leftover copy, and O_NOFOLLOW makes the open fail if the temporary name is
    // a symbolic link.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    int error = fd < 0 ? errno : Common::FS::WriteAll(fd, {static_cast<const std::byte*>(data), size});
    // close can report a write error that came late, so it is tested before the rename; an earlier
    // error is kept because it is the first cause.
    if (fd >= 0 && ::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // The rename replaces the old file in one step, so a reader opening `path` meets the old blob
    // or the new one, not a partly written one.
    if (error == 0 && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) {
        return;
    }
    if (fd >= 0) {
        ::unlink(temp_path.c_str());
    }
    // fetch_add returns the count before this failure, so only the first one is logged; later ones
    // show in FailedWrites alone.
    if (failed_writes.fetch_add(1) == 0) {
        LOG_ERROR(Render, "Pipeline cache: cannot write {} ({}); the blob is rebuilt later", final_path,
                  std::strerror(error));
    }
}

// Queues the write of `data` and returns without touching the disk. The task is pushed before it
// is counted, so the queue holds a task for each request the IO thread sees in the count. The
// element type only sets the byte count: five u32 values give 20 bytes.
template <typename T>
void WriteVector(const std::filesystem::path& path, std::vector<T>&& data) {
    std::packaged_task<void()> task{
        [path, data = std::move(data)] { WriteBlob(path, data.data(), data.size() * sizeof(T)); }};
    {
        std::scoped_lock lock{submit_mutex};
        req_queue.push_back(std::move(task));
    }
    bool was_idle = false;
    {
        std::scoped_lock lock{m_request};
        // The old count decides: three quick saves on an idle queue see 0, 1 and 2, and only the
        // first notifies.
        was_idle = num_requests++ == 0;
    }
    // The IO thread tests the count under m_request before it sleeps, so only the first of a run of
    // writes has to wake it.
    if (was_idle) {
        request_cv.notify_one();
    }
}

// Body of the IO thread. The outer loop sleeps until the count is not zero or a stop is requested;
// the inner loop then runs tasks in submission order until the count is back to zero. A stop seen
// right after the wait drops the queue, while one that arrives during the draining takes effect
// after it.
void ProcessIO(const std::stop_token& stop) {
    Common::SetCurrentThreadName("Pelorin:PipelineCacheIO");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_request};
            request_cv.wait(lock, stop, [] { return num_requests != 0; });
        }
        if (stop.stop_requested()) {
            // Whatever is still queued is dropped; a dropped write only means that blob is rebuilt.
            std::scoped_lock lock{submit_mutex, m_request};
            req_queue.clear();
            num_requests = 0;
            return;
        }
        // The draining loop finishes every counted task even when a stop arrives meanwhile.
        while (true) {
            {
                std::scoped_lock lock{m_request};
                if (num_requests == 0) {
                    break;
                }
            }
            std::packaged_task<void()> task;
            {
                std::scoped_lock lock{submit_mutex};
                if (req_queue.empty()) {
                    continue;
                }
                // The task is moved out so that it runs without submit_mutex, and a slow disk does
                // not block threads that queue more writes.
                task = std::move(req_queue.front());
                req_queue.pop_front();
            }
            // A packaged_task stores an exception in its shared state instead of throwing it here,
            // so a failing task does not end the IO thread.
            task();
            std::scoped_lock lock{m_request};
            // Lowered only after the task has run, so a count of zero tells WaitForWrites that the
            // files are finished, not merely taken off the queue.
            --num_requests;
        }
    }
}

// Reads the whole elements of the file at `path` into `out` with one open and one read; false
// when it cannot be opened. A failed or short read leaves `out` empty.
template <typename T>
bool ReadWhole(const std::filesystem::path& path, std::vector<T>& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // The division drops a trailing partial element: a 10-byte file read as u32 gives 2
        // elements, and its last 2 bytes are ignored.
        out.resize(static_cast<std::size_t>(st.st_size) / sizeof(T));
        auto* bytes = reinterpret_cast<u8*>(out.data());
        const std::size_t size = out.size() * sizeof(T);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero here means the file ended before the size fstat gave; a partial blob is
            // discarded rather than passed on.
            if (n <= 0) {
                out.clear();
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    // True only says that the file was opened. An empty file and a failed read both arrive here
    // with `out` empty, so callers must accept an empty result.
    return true;
}

// Drops ReadWhole's result, so a missing file and an empty one look the same to the caller: an
// empty vector.
template <typename T>
void LoadVector(const std::filesystem::path& path, std::vector<T>& out) {
    ReadWhole(path, out);
}

// True for empty text as well; the caller's length test of 18 is what demands the 16 digits.
// Upper-case digits are refused.
bool IsHex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The names this store writes: "profile.bin", "g_0x<16>.key", "c_0x<16>.key", "0x<16>.meta",
// "0x<16>_<n>.spv" and their ".tmp" copies.
bool IsCacheFileName(std::string_view name) {
    // Only the last ".tmp" is cut, so a temporary copy is judged by the name of its final file.
    if (name.ends_with(".tmp")) {
        name.remove_suffix(4);
    }
    if (name == "profile.bin") {
        return true;
    }
    const auto is_key = [](std::string_view stem) { return stem.size() == 18 && stem.starts_with("0x") && IsHex(stem.substr(2)); };
    if (name.ends_with(".key")) {
        const std::string_view stem = name.substr(0, name.size() - 4);
        return (stem.starts_with("g_") || stem.starts_with("c_")) && is_key(stem.substr(2));
    }
    std::string_view stem;
    if (name.ends_with(".meta")) {
        stem = name.substr(0, name.size() - 5);
    } else if (name.ends_with(".spv")) {
        stem = name.substr(0, name.size() - 4);
    } else {
        return false;
    }
    // The length is tested before index 18 is read. In "0x0123456789abcdef_2.spv" the stem has 20
    // characters, index 18 is '_' and the suffix is "2"; the first 18 characters go on to is_key.
    if (stem.size() > 18 && stem[18] == '_') {
        const std::string_view suffix = stem.substr(19);
        if (suffix.empty() || suffix.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        stem = stem.substr(0, 18);
    }
    return is_key(stem);
}

} // namespace

// The extensions carry no dot; BlobPath and ForEachNamedBlob supply it. IsCacheFileName lists the
// same endings, so a new blob type must be added there too, or Clear and the clean-up in OpenAt
// pass over its files.
std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE();
}

// Accepts 1 to 16 letters, digits, '_' or '-'. Without '/' and '.', the serial can only name a
// folder directly below the cache directory: it cannot be "..", nor an absolute path, which would
// replace the left side of the path join.
bool IsValidCacheFolderName(std::string_view serial) {
    if (serial.empty() || serial.size() > 16) {
        return false;
    }
    for (const char c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

DataBase& DataBase::Instance() {
    return *Common::Singleton<DataBase>::Instance();
}

DataBase::~DataBase() {
    Close();
}

void DataBase::Open() {
    // An early exit only, as the lock is released again on return; OpenAt repeats the test under
    // state_mutex.
    if (IsOpened()) {
        return;
    }
    const Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    if (!elf.initialized) {
        LOG_INFO(Render, "Pipeline cache: no game is loaded; the disk cache is off");
        return;
    }
    const std::string_view serial = elf.GameSerial();
    if (!IsValidCacheFolderName(serial)) {
        LOG_WARNING(Render, "Pipeline cache: the game serial '{}' cannot name a cache folder; the disk cache is off",
                    serial);
        return;
    }
    OpenAt(Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / serial);
}

void DataBase::OpenAt(const std::filesystem::path& folder) {
    std::scoped_lock lock{state_mutex};
    if (opened) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        LOG_WARNING(Render, "Pipeline cache: cannot create {}; the disk cache is off", folder.string());
        return;
    }
    // Copies of blobs that a run killed while writing them left behind.
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        const std::string name = it->path().filename().string();
        // Both tests are needed: the ending picks the temporary copies, and IsCacheFileName spares
        // foreign files that happen to end in ".tmp".
        if (name.ends_with(".tmp") && IsCacheFileName(name) &&
            std::filesystem::is_regular_file(it->symlink_status(status_ec))) {
            std::filesystem::remove(it->path(), status_ec);
        }
    }
    cache_path = folder;
    // Started after the clean-up, so that the loop above cannot delete a temporary file this
    // thread is writing. std::jthread passes its own stop token to ProcessIO.
    io_worker = std::jthread{ProcessIO};
    opened = true;
}

// Clears `opened` under the lock, which turns away further saves, then stops and joins the worker
// outside it, so IsOpened and Save are not held up by a write in progress. Writes still queued may
// be dropped, so a caller that needs them on disk calls WaitForWrites first. A second call finds
// the store closed and returns.
void DataBase::Close() {
    std::jthread worker;
    {
        std::scoped_lock lock{state_mutex};
        if (!opened) {
            return;
        }
        worker = std::move(io_worker);
        opened = false;
    }
    worker.request_stop();
    worker.join();
    LOG_INFO(Render, "Cache dumped");
}

void DataBase::WaitForWrites() const {
    // The open flag is read again on each round, so a Close from another thread ends the wait even
    // if writes were dropped.
    while (IsOpened()) {
        {
            std::scoped_lock lock{m_request};
            if (num_requests == 0) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

bool DataBase::IsOpened() const {
    std::scoped_lock lock{state_mutex};
    return opened;
}

std::filesystem::path DataBase::CachePath() const {
    std::scoped_lock lock{state_mutex};
    return cache_path;
}

u64 DataBase::FailedWrites() const {
    return failed_writes.load();
}

// True means queued, not written; a later disk error shows only in FailedWrites and the log. The
// lock is held through WriteVector so that Close cannot stop the worker between the open test and
// the queueing.
bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    std::scoped_lock lock{state_mutex};
    if (!opened) {
        return false;
    }
    WriteVector(BlobPath(cache_path, type, name), std::move(data));
    return true;
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    std::scoped_lock lock{state_mutex};
    if (!opened) {
        return false;
    }
    WriteVector(BlobPath(cache_path, type, name), std::move(data));
    return true;
}

// The blob's path while the store is open; the file work then runs without the state lock, so a
// read never holds up a compiling thread's Save.
std::optional<std::filesystem::path> DataBase::OpenBlobPath(BlobType type, const std::string& name) const {
    std::scoped_lock lock{state_mutex};
    if (!opened) {
        return std::nullopt;
    }
    return BlobPath(cache_path, type, name);
}

// Looks at the disk only, so a blob whose first write is still queued does not exist yet. An error
// from the file system counts as absent.
bool DataBase::Exists(BlobType type, const std::string& name) const {
    const auto path = OpenBlobPath(type, name);
    std::error_code ec;
    return path && std::filesystem::exists(*path, ec);
}

// On a closed store `out` keeps its old content; on an open one a missing file empties it.
void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& out) const {
    if (const auto path = OpenBlobPath(type, name)) {
        LoadVector(*path, out);
    }
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& out) const {
    if (const auto path = OpenBlobPath(type, name)) {
        LoadVector(*path, out);
    }
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn) const {
    ForEachNamedBlob(type, [&fn](const std::string&, std::vector<u8>&& bytes) { fn(std::move(bytes)); });
}

void DataBase::ForEachNamedBlob(BlobType type,
                                const std::function<void(const std::string&, std::vector<u8>&&)>& fn) const {
    const std::filesystem::path folder = CachePath();
    const std::string extension = std::string{"."} + std::string{GetBlobFileExtension(type)};
    std::error_code ec;
    // Before the first open the folder path is empty, the iterator reports an error and the loop
    // does not run.
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        // The extension of "x.key.tmp" is ".tmp", so unfinished copies are not reported.
        if (!it->path().extension().string().ends_with(extension)) {
            continue;
        }
        std::vector<u8> bytes;
        if (!ReadWhole(it->path(), bytes)) {
            LOG_ERROR(Render, "Pipeline cache: cannot open {}", it->path().string());
            continue;
        }
        // Runs with no lock held, so `fn` may call Save or Load. The stem is the name the blob was
        // saved under, and the bytes may be empty after a failed read.
        fn(it->path().stem().string(), std::move(bytes));
    }
}

void DataBase::Clear() {
    const std::filesystem::path folder = CachePath();
    if (!IsOpened()) {
        return;
    }
    u32 removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        // symlink_status: a link is never followed, whatever it is named.
        if (!std::filesystem::is_regular_file(it->symlink_status(status_ec)) ||
            !IsCacheFileName(it->path().filename().string())) {
            continue;
        }
        std::error_code remove_ec;
        // Counts only files that were really removed; a failed removal is passed over and the walk
        // goes on.
        if (std::filesystem::remove(it->path(), remove_ec)) {
            ++removed;
        }
    }
    LOG_WARNING(Render, "Pipeline cache cleared ({} files): it is rebuilt for this build", removed);
}

} // namespace Storage
