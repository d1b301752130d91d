// The on-disk store behind the pipeline cache: one folder per game, one file per blob. Reads,
// existence tests, walks and clearing run on the caller's thread; writes are queued to the thread
// "Pelorin:PipelineCacheIO" and land atomically (a ".tmp" file renamed over the destination only when
// every byte was written), so a reader sees the old file or the new one, never part of one.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,    // "meta"
    ShaderBinary = 1,  // "spv"
    PipelineKey = 2,   // "key"
    ShaderProfile = 3, // "bin"
};

/// The kind's file extension without its dot; a value outside the table stops the process.
std::string_view GetBlobFileExtension(BlobType type);

/// Whether `serial` may name the cache folder: 1 to 16 characters of [A-Za-z0-9_-].
bool IsValidCacheFolderName(std::string_view serial);

class DataBase {
public:
    /// The process-wide store (created on first use, stopped at process exit).
    static DataBase& Instance();

    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    /// Opens the game's folder under the user cache folder (named by the game serial) and starts the
    /// IO thread. No loaded game, a serial that cannot name a folder, or a folder that cannot be created, leaves the
    /// store closed (one log line); the game goes on without a disk cache.
    void Open();
    /// Opens `folder` itself (tests, and callers that chose the folder already).
    void OpenAt(const std::filesystem::path& folder);
    /// Stops the IO thread after it has finished every write counted so far when it is draining;
    /// writes still queued while it waits are dropped.
    void Close();
    bool IsOpened() const;
    /// Waits until every write queued so far has finished (nothing while closed).
    void WaitForWrites() const;

    /// Queues a write; false (nothing queued) unless open. The outcome of the write is not reported.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);

    bool Exists(BlobType type, const std::string& name) const;
    /// Replaces `out` with the file's contents (a missing file gives an empty vector); leaves it
    /// untouched unless open. Words: the file size / 4, trailing bytes not read.
    void Load(BlobType type, const std::string& name, std::vector<u8>& out) const;
    void Load(BlobType type, const std::string& name, std::vector<u32>& out) const;

    /// Calls `fn` with the bytes of every file of the kind's extension (".tmp" files are not of any
    /// kind), in the order the folder lists them.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn) const;
    /// The same, with each file's name without its extension.
    void ForEachNamedBlob(BlobType type, const std::function<void(const std::string&, std::vector<u8>&&)>& fn) const;

    /// Removes the cache's own files (the profile, key, meta and binary blobs and their temporary
    /// copies); other files, subfolders and symbolic links stay. Nothing unless open.
    void Clear();

    std::filesystem::path CachePath() const;

    /// Writes finished by the IO thread that could not be completed (tests).
    u64 FailedWrites() const;

private:
    std::optional<std::filesystem::path> OpenBlobPath(BlobType type, const std::string& name) const;

    mutable std::mutex state_mutex;
    std::filesystem::path cache_path;
    bool opened = false;
    std::jthread io_worker;
};

} // namespace Storage
