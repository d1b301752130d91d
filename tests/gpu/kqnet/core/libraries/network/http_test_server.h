// A recording HTTP/1.1 server on loopback for the HTTP transfer tests: plain or TLS (OpenSSL), one
// connection at a time or each on its own thread, one request per connection. It records what each
// request carried on the wire and answers with the raw bytes its handler returns, so a test can
// send replies a ready-made server would refuse (duplicate headers, no length, corrupt bodies,
// unknown statuses). Hostile peers stream their reply instead: a header flood, a body without
// framing of any size, a body cut off by a reset; none of them holds its reply in memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace KqTest {

inline bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // wire order, names as sent
    std::string body;

    std::size_t Count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& [key, value] : headers) {
            n += EqualsNoCase(key, name) ? 1 : 0;
        }
        return n;
    }
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (EqualsNoCase(key, name)) {
                return value;
            }
        }
        return {};
    }
};

/// A one-shot release that a handler can wait on (with a bound) and a test can open.
class Gate {
public:
    void Open() {
        std::scoped_lock lock{mutex_};
        open_ = true;
        cv_.notify_all();
    }
    void WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class TestHttpServer {
public:
    /// Returns the raw response bytes; an empty text closes the connection without a reply.
    using Handler = std::function<std::string(const ReceivedRequest&)>;
    /// Sends a piece of the reply; false once the client is gone.
    using Sink = std::function<bool(std::string_view)>;
    /// Streams the reply through the sink; true ends the connection with a reset instead of an
    /// orderly close.
    using Streamer = std::function<bool(const ReceivedRequest&, const Sink&)>;
    enum class Connections { OneAtATime, Concurrent };

    /// A server whose replies are streamed; with Concurrent each connection is served on a thread
    /// of its own (so one held reply does not hold the next connection).
    explicit TestHttpServer(Streamer streamer, Connections connections = Connections::OneAtATime)
        : TestHttpServer(Handler{}, "127.0.0.1", nullptr, false, std::move(streamer), connections) {}

    /// Listens on `address`, port chosen by the system. With `tls` the server does a TLS handshake
    /// first (the context is borrowed and must outlive the server). With `reset_after_head` the
    /// server resets the connection once the request head has arrived, without reading the body.
    explicit TestHttpServer(Handler handler, const char* address = "127.0.0.1", SSL_CTX* tls = nullptr,
                            bool reset_after_head = false, Streamer streamer = {},
                            Connections connections = Connections::OneAtATime)
        : handler_(std::move(handler)), streamer_(std::move(streamer)), tls_(tls),
          reset_after_head_(reset_after_head), concurrent_(connections == Connections::Concurrent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("test server cannot listen");
        }
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TestHttpServer() {
        stop_ = true;
        thread_.join();
        for (std::thread& connection : connections_) {
            connection.join();
        }
        ::close(fd_);
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> Requests() const {
        std::scoped_lock lock{mutex_};
        return requests_;
    }

    /// Connections accepted so far.
    int Accepted() const { return accepted_.load(); }

    /// Holds the reply until `gate` opens (at most `limit`), then sends `reply`.
    static Streamer HoldUntil(Gate& gate, std::chrono::milliseconds limit, std::string reply) {
        return [&gate, limit, reply = std::move(reply)](const ReceivedRequest&, const Sink& sink) {
            gate.WaitFor(limit);
            sink(reply);
            return false;
        };
    }
    /// A 200 status line and then header lines of `line_size` bytes each (CRLF included) until
    /// `total` bytes went out or the client left; never a blank line.
    static Streamer FloodHeaders(std::uint64_t total, std::size_t line_size) {
        return [total, line_size](const ReceivedRequest&, const Sink& sink) {
            if (!sink("HTTP/1.1 200 OK\r\n")) {
                return false;
            }
            std::string batch;
            for (std::uint64_t sent = 0, n = 0; sent < total;) {
                batch.clear();
                while (batch.size() < 65536) {
                    std::string line = "X-Flood-" + std::to_string(n++) + ": ";
                    line.append(line_size > line.size() + 2 ? line_size - line.size() - 2 : 0, 'f');
                    batch.append(line).append("\r\n");
                }
                if (!sink(batch)) {
                    return false;
                }
                sent += batch.size();
            }
            return false;
        };
    }
    /// A 200 answer without Content-Length or chunking: `size` bytes, then the connection closes.
    static Streamer UnframedBody(std::uint64_t size) {
        return [size](const ReceivedRequest&, const Sink& sink) {
            if (!sink("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) {
                return false;
            }
            const std::string block(1 << 16, 'u');
            for (std::uint64_t sent = 0; sent < size;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
                if (!sink(std::string_view{block}.substr(0, n))) {
                    return false;
                }
                sent += n;
            }
            return false;
        };
    }
    /// Declares `declared` bytes of body, sends `sent` of them, then resets the connection.
    static Streamer FailMidBody(std::uint64_t declared, std::uint64_t sent) {
        return [declared, sent](const ReceivedRequest&, const Sink& sink) {
            sink("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
            sink(std::string(static_cast<std::size_t>(sent), 'm'));
            return true;
        };
    }

    /// A complete response with Content-Length, plus any extra header lines ("Name: value\r\n"...).
    static std::string Reply(int status, const std::string& body, const std::string& extra = {},
                             const std::string& reason = "R") {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
    }

private:
    struct Stream {
        int fd;
        SSL* ssl;
        long Read(char* buffer, std::size_t size) {
            return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
        }
        bool Write(const std::string& data) {
            std::size_t done = 0;
            while (done < data.size()) {
                const long n = ssl != nullptr
                                   ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                                   : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        }
    };

    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            timeval timeout{10, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
            accepted_.fetch_add(1);
            if (concurrent_) {
                connections_.emplace_back([this, client] { Serve(client); });
            } else {
                Serve(client);
            }
        }
    }

    void Serve(int client) {
        SSL* ssl = nullptr;
        if (tls_ != nullptr) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(client);
                return;
            }
        }
        Stream stream{client, ssl};
        ReceivedRequest request;
        bool complete = ReadRequest(stream, request);
        if (complete && reset_after_head_) {
            Record(request);
            linger hard{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            SSL_free(ssl);
            ::close(client);
            return;
        }
        if (complete && streamer_) {
            Record(request);
            const bool reset = streamer_(request, [&stream](std::string_view piece) {
                return stream.Write(std::string{piece});
            });
            if (reset) {
                linger hard{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
                SSL_free(ssl);
                ::close(client);
                return;
            }
        } else if (complete) {
            Record(request);
            const std::string reply = handler_(request);
            if (!reply.empty()) {
                stream.Write(reply);
            }
        }
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    void Record(const ReceivedRequest& request) {
        std::scoped_lock lock{mutex_};
        requests_.push_back(request);
    }

    // The head, and the body when not resetting; false when the client went away first.
    bool ReadRequest(Stream& stream, ReceivedRequest& request) {
        std::string data;
        char buffer[16384];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const long n = stream.Read(buffer, sizeof(buffer));
            if (n <= 0 || data.size() > (1 << 20)) {
                return false;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t space1 = request_line.find(' ');
        const std::size_t space2 = request_line.find(' ', space1 + 1);
        request.method = request_line.substr(0, space1);
        request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
        std::size_t content_length = 0;
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
            if (EqualsNoCase(line.substr(0, colon), "Content-Length")) {
                content_length = std::stoull(value);
            }
        }
        if (reset_after_head_) {
            return true;
        }
        request.body = data.substr(head_end + 4);
        while (request.body.size() < content_length) {
            const long n = stream.Read(buffer, sizeof(buffer));
            if (n <= 0) {
                return false;
            }
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    Handler handler_;
    Streamer streamer_;
    SSL_CTX* tls_;
    bool reset_after_head_;
    bool concurrent_;
    std::atomic<int> accepted_{0};
    std::vector<std::thread> connections_; // Concurrent: one per accepted connection
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
};

} // namespace KqTest
