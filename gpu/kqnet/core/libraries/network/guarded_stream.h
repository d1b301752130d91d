// The HTTP client library's connection as the online layer reads and writes it: every wait ends
// by the hop's deadline and at each thrown cancel switch, the response head is counted as it is
// read and refused past its byte and line limits, and a response body grows in mapped blocks.
// Shared by the guest HTTP library's transfers and the online layer's own requests
// (outbound_http); only their sources include this, since it brings in the client library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <httplib.h>

#include "core/libraries/network/http_cancel.h"
#include "core/libraries/network/http_settings.h"

namespace Libraries::Http {

/// What one hop watches while the client library reads and writes: up to two cancel switches
/// (the caller's, and the one the deadline watch throws), a deadline for every wait, and the
/// response head's budget. Bytes are counted as the library takes them, so the head is refused
/// where it is read, before the library has stored more than the budget. Used by one thread.
struct HopGuard {
    TransferCancel* cancel = nullptr;
    TransferCancel* deadline_cancel = nullptr;
    /// No wait runs past it; the default never ends a wait early.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t header_limit = kDefaultResponseHeaderMax;
    std::uint64_t header_line_limit = kMaxResponseHeaderLines;
    std::uint64_t header_bytes = 0;
    std::uint64_t header_lines = 0;
    bool in_head = true; // until the response handler has seen the complete head
    bool header_too_large = false;

    bool Cancelled() const {
        return (cancel != nullptr && cancel->Cancelled()) || (deadline_cancel != nullptr && deadline_cancel->Cancelled());
    }
    /// Attaches `fd` to both switches, so a thrown one shuts it down.
    void Attach(int fd) const;
    void Detach() const;
    /// Counting starts again for the next response on a kept-alive connection.
    void StartResponse() {
        header_bytes = 0;
        header_lines = 0;
        in_head = true;
        header_too_large = false;
    }
};

/// The response handler's check, when the client library has read the whole head: counting of
/// head bytes ends, and false refuses a reply whose Content-Length declares a body over
/// `body_limit`, before any of it is read.
bool AcceptHead(HopGuard& guard, const httplib::Response& res, std::uint64_t body_limit);

/// The connection as the client library reads and writes it: a plain socket or a TLS session over
/// it, with the library's timeouts cut to the guard's deadline, a read buffer (the library reads
/// the head a byte at a time) and the hop's guard. A thrown cancel switch fails every later call.
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(int fd, SSL* ssl, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                  HopGuard& guard);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return fd_; }

private:
    bool Wait(short events, std::chrono::microseconds timeout) const;
    ssize_t Fill();

    int fd_;
    SSL* ssl_;
    std::chrono::microseconds read_timeout_;
    std::chrono::microseconds write_timeout_;
    HopGuard& guard_;
    char buffer_[16384];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

std::chrono::microseconds GuardMicroseconds(time_t sec, time_t usec);

/// The client library's plain and TLS clients with their connection read through a GuardedStream
/// under `guard`, which outlives the client. Each new socket is attached to the guard's switches
/// before it connects.
template <typename Base>
class GuardedClient final : public Base {
public:
    GuardedClient(const std::string& host, int port, HopGuard& guard) : Base(host, port), guard_(guard) {
        this->set_socket_options([this](int fd) { guard_.Attach(fd); });
    }

    /// The kept-alive socket from an earlier exchange, or -1: attached to the switches of the next.
    int OpenSocket() const { return this->socket_.is_open() ? static_cast<int>(this->socket_.sock) : -1; }

private:
    bool process_socket(const typename Base::Socket& socket,
                        std::function<bool(httplib::Stream& strm)> callback) override {
        SSL* ssl = nullptr;
        if constexpr (std::is_same_v<Base, httplib::SSLClient>) {
            ssl = socket.ssl;
        }
        GuardedStream stream{socket.sock, ssl, GuardMicroseconds(this->read_timeout_sec_, this->read_timeout_usec_),
                             GuardMicroseconds(this->write_timeout_sec_, this->write_timeout_usec_), guard_};
        return callback(stream);
    }

    HopGuard& guard_;
};

/// A response body as it arrives: blocks of at most kBodyBlockMax bytes, each mapped on its own, so
/// growing never copies what came before and a refused body gives every byte back at once. The
/// blocks are joined only when the body is complete, each unmapped as soon as it is copied.
class BodyBuffer {
public:
    static constexpr std::size_t kBodyBlockMin = 64 << 10;
    static constexpr std::size_t kBodyBlockMax = 8 << 20;

    explicit BodyBuffer(std::uint64_t limit) : limit_(limit) {}
    ~BodyBuffer() { Release(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    std::uint64_t size() const { return size_; }

    /// False when the bytes would pass the limit (or no memory is left); everything held is
    /// released then.
    bool Append(const char* data, std::size_t length);
    /// The whole body in one vector; the buffer is empty afterwards.
    std::vector<std::uint8_t> Take();
    void Release();

private:
    struct Block {
        std::uint8_t* data;
        std::size_t capacity;
        std::size_t used;
    };
    std::uint64_t limit_;
    std::uint64_t size_ = 0;
    std::vector<Block> blocks_;
};

/// Throws `cancel` when `deadline` passes, for what the stream does not see (a connect, a TLS
/// handshake that trickles in): the switch then shuts the attached socket down. One process-wide
/// thread "kq:HttpDeadline", started at the first watch, keeps every watch. The watch ends with
/// the object; `cancel` must outlive it.
class DeadlineWatch {
public:
    DeadlineWatch(TransferCancel& cancel, std::chrono::steady_clock::time_point deadline);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    std::uint64_t id_ = 0;
};

} // namespace Libraries::Http
