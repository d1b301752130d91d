/*
 * Carries an HTTP exchange over a socket or TLS session while holding it to a hop's time and size
 * budgets. GuardedStream takes bytes from Fill into one buffer and hands them out through read,
 * which counts the response head until AcceptHead ends the counting. Wait bounds each poll by the
 * shorter of the library's timeout and the guard's deadline. BodyBuffer gathers a body in mapped
 * blocks until Take joins them. DeadlineWatch covers the time spent outside the stream: a shared
 * thread sleeps until the earliest registered deadline and throws that watch's switch.
 */
#include "core/libraries/network/guarded_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace Libraries::Http {

// Both switches get the same descriptor, so whichever is thrown first acts on this connection; a
// hop may have either, both or neither.
void HopGuard::Attach(int fd) const {
    if (cancel != nullptr) {
        cancel->Attach(fd);
    }
    if (deadline_cancel != nullptr) {
        deadline_cancel->Attach(fd);
    }
}

void HopGuard::Detach() const {
    if (cancel != nullptr) {
        cancel->Detach();
    }
    if (deadline_cancel != nullptr) {
        deadline_cancel->Detach();
    }
}

// Clears `in_head` before anything else, so body bytes are never charged to the head's budget. A
// missing length, or one that does not start as a number, passes here because it declares nothing
// to compare.
bool AcceptHead(HopGuard& guard, const httplib::Response& res, std::uint64_t body_limit) {
    guard.in_head = false;
    if (!res.has_header("Content-Length")) {
        return true;
    }
    const std::string value = res.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(value.c_str(), &end, 10);
    return end == value.c_str() || declared <= body_limit;
}

GuardedStream::GuardedStream(int fd, SSL* ssl, std::chrono::microseconds read_timeout,
                             std::chrono::microseconds write_timeout, HopGuard& guard)
    : fd_(fd), ssl_(ssl), read_timeout_(read_timeout), write_timeout_(write_timeout), guard_(guard) {}

// Bytes already buffered here or decrypted inside the TLS session are looked at first: the socket
// may stay silent while they wait, and a poll alone would then time out.
bool GuardedStream::is_readable() const {
    return begin_ != end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0) || Wait(POLLIN, read_timeout_);
}

bool GuardedStream::is_writable() const {
    return Wait(POLLOUT, write_timeout_);
}

ssize_t GuardedStream::read(char* ptr, std::size_t size) {
    if (guard_.Cancelled()) {
        return -1;
    }
    if (begin_ == end_) {
        const ssize_t filled = Fill();
        if (filled <= 0) {
            return filled;
        }
    }
    std::size_t n = std::min(size, end_ - begin_);
    // In the head a read stops just after a newline, so each call adds at most one line. With "A:
    // b\r\nC" buffered and a size of 10, n drops from 7 to 6 and the "C" is left for the next
    // call.
    if (guard_.in_head) {
        const char* newline = static_cast<const char*>(std::memchr(buffer_ + begin_, '\n', n));
        if (newline != nullptr) {
            n = static_cast<std::size_t>(newline - (buffer_ + begin_)) + 1;
            ++guard_.header_lines;
        }
        guard_.header_bytes += n;
        if (guard_.header_bytes > guard_.header_limit || guard_.header_lines > guard_.header_line_limit) {
            // The flag sets this refusal apart from a timeout or a broken connection, which also
            // return -1.
            guard_.header_too_large = true;
            return -1;
        }
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t GuardedStream::write(const char* ptr, std::size_t size) {
    if (guard_.Cancelled() || !Wait(POLLOUT, write_timeout_)) {
        return -1;
    }
    if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        return n > 0 ? n : -1;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // could end the process. The count returned may be less than `size`.
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
}

namespace {

// `query` is getpeername or getsockname, which share a signature. A failed query or another
// address family leaves an empty `ip` and port 0.
template <typename Query>
void Address(int fd, Query query, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ip.clear();
    port = 0;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

} // namespace

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    Address(fd_, ::getpeername, ip, port);
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
    Address(fd_, ::getsockname, ip, port);
}

// With 2 s left to the guard's deadline and a timeout of 5 s, the wait ends after 2 s. A deadline
// already past still polls once with 0 ms, so a ready socket counts as ready. True also covers a
// hang-up or socket error, which the following read or write reports.
bool GuardedStream::Wait(short events, std::chrono::microseconds timeout) const {
    pollfd p{fd_, events, 0};
    const auto now = std::chrono::steady_clock::now();
    // The hop's deadline cuts every wait; without one the wait is the library's timeout.
    const auto deadline = guard_.deadline - now > timeout ? now + timeout : guard_.deadline;
    // Never ends before the deadline: the caller tells a timeout from a broken connection by the time
    // that has passed, so the wait rounds up and polls again after an early or interrupted return.
    for (;;) {
        const auto at = std::chrono::steady_clock::now();
        // 1.2 ms left becomes a 2 ms poll; rounding down would end in a busy loop of 0 ms polls. A
        // wait longer than INT_MAX ms is polled in pieces.
        const auto left = deadline > at ? std::chrono::ceil<std::chrono::milliseconds>(deadline - at)
                                        : std::chrono::milliseconds{0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

// Refills the empty buffer: bytes read, 0 at the end of the stream, -1 on failure or timeout.
ssize_t GuardedStream::Fill() {
    // Emptied first, so a failed refill leaves no stale bytes for the next read.
    begin_ = end_ = 0;
    if (ssl_ == nullptr) {
        if (!Wait(POLLIN, read_timeout_)) {
            return -1;
        }
        ssize_t n = 0;
        do {
            n = ::recv(fd_, buffer_, sizeof(buffer_), 0);
        } while (n < 0 && errno == EINTR);
        end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n;
    }
    // A readable socket may hold only part of a TLS record, or one without application data.
    // SSL_read then asks for more, and the loop waits again with a fresh read timeout, so only the
    // hop's deadline bounds the total.
    for (;;) {
        if (SSL_pending(ssl_) == 0 && !Wait(POLLIN, read_timeout_)) {
            return -1;
        }
        const int n = SSL_read(ssl_, buffer_, sizeof(buffer_));
        if (n > 0) {
            end_ = static_cast<std::size_t>(n);
            return n;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        if (error != SSL_ERROR_WANT_READ || guard_.Cancelled()) {
            return n == 0 ? 0 : -1;
        }
    }
}

std::chrono::microseconds GuardMicroseconds(time_t sec, time_t usec) {
    return std::chrono::seconds{sec} + std::chrono::microseconds{usec};
}

// `size_` never exceeds `limit_`, so the subtraction cannot wrap, as adding `length` to `size_`
// could. With a limit of 100 and 90 held, 10 more bytes fit and 11 are refused. Stop after a
// false: the buffer is empty again and would accept later bytes as a new body.
bool BodyBuffer::Append(const char* data, std::size_t length) {
    if (length > limit_ - size_) {
        Release();
        return false;
    }
    while (length != 0) {
        if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
            const std::size_t last = blocks_.empty() ? 0 : blocks_.back().capacity;
            // Blocks double from 64 KiB, so the eighth reaches the 8 MiB cap and later ones stay
            // there. A first chunk of 100 KiB fills the 64 KiB block and puts 36 KiB into a second
            // of 128 KiB.
            const std::size_t capacity = std::clamp<std::size_t>(last * 2, kBodyBlockMin, kBodyBlockMax);
            void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) {
                Release();
                return false;
            }
            blocks_.push_back(Block{static_cast<std::uint8_t*>(memory), capacity, 0});
        }
        Block& block = blocks_.back();
        const std::size_t n = std::min(length, block.capacity - block.used);
        std::memcpy(block.data + block.used, data, n);
        block.used += n;
        size_ += n;
        data += n;
        length -= n;
    }
    return true;
}

std::vector<std::uint8_t> BodyBuffer::Take() {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size_));
    for (Block& block : blocks_) {
        out.insert(out.end(), block.data, block.data + block.used);
        ::munmap(block.data, block.capacity);
        // Release skips a null block, so memory already given back is not unmapped twice.
        block.data = nullptr;
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

void BodyBuffer::Release() {
    for (const Block& block : blocks_) {
        if (block.data != nullptr) {
            ::munmap(block.data, block.capacity);
        }
    }
    blocks_.clear();
    size_ = 0;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The watches in deadline order. Never destroyed: the thread runs until the process ends.
struct Watches {
    // Guards every field below.
    std::mutex mu;
    std::condition_variable cv;
    // A multimap, since several watches may share one deadline; the id tells them apart.
    std::multimap<SteadyClock::time_point, std::pair<std::uint64_t, TransferCancel*>> due;
    // Starts at 1 because an `id_` of 0 marks a watch that was never registered.
    std::uint64_t next_id = 1;
    bool started = false;
};

Watches& TheWatches() {
    static Watches* const watches = new Watches;
    return *watches;
}

// Throws each switch under the mutex, so a watch that is ending never sees its switch thrown
// after its destructor returned.
void WatchMain() {
    pthread_setname_np(pthread_self(), "kq:HttpDeadline");
    Watches& w = TheWatches();
    std::unique_lock lock{w.mu};
    // Each wake-up looks at the map afresh, since the first entry may have been removed or
    // overtaken by an earlier one during the wait.
    for (;;) {
        if (w.due.empty()) {
            w.cv.wait(lock);
            continue;
        }
        const auto first = w.due.begin();
        if (first->first > SteadyClock::now()) {
            w.cv.wait_until(lock, first->first);
            continue;
        }
        // Cancel runs with the mutex held, so it must not create or destroy a DeadlineWatch: the
        // mutex is not recursive.
        first->second.second->Cancel();
        w.due.erase(first);
    }
}

} // namespace

DeadlineWatch::DeadlineWatch(TransferCancel& cancel, SteadyClock::time_point deadline) {
    Watches& w = TheWatches();
    std::scoped_lock lock{w.mu};
    if (!w.started) {
        // A new thread blocks on the mutex until this constructor returns. If it cannot be
        // started, `started` stays false and the next watch tries again.
        try {
            std::thread{WatchMain}.detach();
            w.started = true;
        } catch (const std::system_error&) {
            // Without the thread only the stream's own waits end at the deadline.
            return;
        }
    }
    id_ = w.next_id++;
    const auto at = w.due.emplace(deadline, std::make_pair(id_, &cancel));
    // Only a new earliest deadline needs a wake-up. If the thread sleeps until 5 s, adding 8 s can
    // wait, while adding 3 s must shorten the sleep.
    if (at == w.due.begin()) {
        w.cv.notify_all();
    }
}

DeadlineWatch::~DeadlineWatch() {
    if (id_ == 0) {
        return;
    }
    Watches& w = TheWatches();
    std::scoped_lock lock{w.mu};
    // Searches by id, as the deadline is not kept in the object. Finding nothing is normal: the
    // thread erases a watch once it has thrown its switch.
    for (auto it = w.due.begin(); it != w.due.end(); ++it) {
        if (it->second.first == id_) {
            w.due.erase(it);
            break;
        }
    }
}

} // namespace Libraries::Http
