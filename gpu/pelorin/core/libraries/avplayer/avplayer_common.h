// The video player's small parts: its queues, the wake-ups of its worker threads, the guest
// memory blocks it owns, the interface through which a source reports to its state, and the custom
// input over the game's file callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

/// A FIFO under its own mutex; each operation takes it for its own duration. Any thread.
template <typename T>
class AvPlayerQueue {
public:
    size_t Size() {
        std::scoped_lock lock{m_mutex};
        return m_queue.size();
    }
    void Push(T&& value) {
        std::scoped_lock lock{m_mutex};
        m_queue.push_back(std::move(value));
    }
    std::optional<T> Pop() {
        std::scoped_lock lock{m_mutex};
        if (m_queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(m_queue.front());
        m_queue.pop_front();
        return value;
    }
    /// Pops the front element when `ready` (called under the queue's mutex) accepts it.
    template <typename Predicate>
    std::optional<T> PopIf(Predicate ready) {
        std::scoped_lock lock{m_mutex};
        if (m_queue.empty() || !ready(m_queue.front())) {
            return std::nullopt;
        }
        T value = std::move(m_queue.front());
        m_queue.pop_front();
        return value;
    }
    /// Empties the queue and returns what it held, to be dropped outside any lock (a guest buffer
    /// calls the game's allocator when dropped).
    std::deque<T> TakeAll() {
        std::deque<T> taken;
        std::scoped_lock lock{m_mutex};
        taken.swap(m_queue);
        return taken;
    }
    void Clear() {
        TakeAll();
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_queue;
};

/// Wakes the worker waiting on one queue. The predicates run under this mutex and may take the
/// queue's own (never the other way round); a producer pushes, then notifies.
class EventCV {
public:
    void Notify() {
        std::scoped_lock lock{m_mutex};
        m_cv.notify_all();
    }
    /// Returns when `predicate` holds or a stop is requested.
    template <typename Predicate>
    void Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, stop, predicate);
    }
    /// Returns when `predicate` holds, `end` is set or a stop is requested.
    template <typename Predicate>
    void WaitForPacket(std::stop_token stop, const std::atomic<bool>& end, Predicate predicate) {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, stop, [&] { return predicate() || end.load(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
};

/// How a source reports back to its state. Called from the source's worker threads and, for
/// GetSyncMode, from the game's thread handing out video; none of them takes the state's source
/// lock.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 id) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

/// One block of guest memory from the game's allocator, given back when dropped. Move-only.
class GuestBuffer {
public:
    /// Allocates through `allocate_texture` or `allocate`; a null answer stops the process
    /// ("Could not allocate frame buffer.").
    GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size, bool is_texture);
    ~GuestBuffer();
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;

    u8* GetBuffer() const {
        return m_data;
    }
    u64 GetSize() const {
        return m_size;
    }

private:
    void Release();

    const AvPlayerMemAllocator* m_memory_replacement;
    u8* m_data = nullptr;
    u64 m_size = 0;
    bool m_is_texture = false;
};

/// A source's input when it does not read through the host file system.
class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    /// Back to position 0. May overlap a read on the demultiplexer thread.
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

/// FFmpeg's custom input over the game's file callbacks: every read is one `read_offset` at an
/// explicit position. FFmpeg calls it from the one thread that uses the container at a time.
class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    /// Frees the custom input, then calls the game's `close` once when `open` had succeeded.
    ~AvPlayerFileStreamer() override;

    /// Opens through the game's `open` and `size`; false when `open` fails (or no memory is left).
    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override {
        return m_avio_context;
    }

    /// FFmpeg's read function: at most the bytes left; a zero read is the end of the file, a
    /// negative one is passed on and leaves the position, so a retry reads the same bytes.
    static int ReadPacket(void* opaque, u8* buffer, int size);
    /// FFmpeg's seek function: clamped to the file, AVSEEK_SIZE answers the size, an unknown
    /// whence gives -1.
    static s64 Seek(void* opaque, s64 offset, int whence);

private:
    AvPlayerFileReplacement m_file_replacement;
    int m_fd = -1;
    std::atomic<u64> m_position{0};
    u64 m_file_size = 0;
    AVIOContext* m_avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
