#include "core/libraries/network/outbound_http.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "core/libraries/network/guarded_stream.h"

namespace Libraries::Http {

namespace {

// The client library's own description of a failure (its to_string gives only the enumerator's
// name).
const char* ErrorText(httplib::Error error) {
    switch (error) {
    case httplib::Error::Connection:
        return "Could not establish connection";
    case httplib::Error::BindIPAddress:
        return "Failed to bind IP address";
    case httplib::Error::Read:
        return "Failed to read connection";
    case httplib::Error::Write:
        return "Failed to write connection";
    case httplib::Error::ExceedRedirectCount:
        return "Maximum redirect count exceeded";
    case httplib::Error::Canceled:
        return "Connection handling canceled";
    case httplib::Error::SSLConnection:
        return "SSL connection failed";
    case httplib::Error::SSLLoadingCerts:
        return "SSL certificate loading failed";
    case httplib::Error::SSLServerVerification:
        return "SSL server verification failed";
    case httplib::Error::UnsupportedMultipartBoundaryChars:
        return "Unsupported HTTP multipart boundary characters";
    case httplib::Error::Compression:
        return "Compression failed";
    case httplib::Error::ConnectionTimeout:
        return "Connection timed out";
    default:
        return "Unknown";
    }
}

OutboundFailure FailureOf(httplib::Error error) {
    switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
        return OutboundFailure::Connect;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
        return OutboundFailure::Tls;
    case httplib::Error::Write:
        return OutboundFailure::Write;
    case httplib::Error::Read:
        return OutboundFailure::Read;
    case httplib::Error::ConnectionTimeout:
        return OutboundFailure::Timeout;
    case httplib::Error::Canceled:
        return OutboundFailure::Cancelled;
    default:
        return OutboundFailure::Other;
    }
}

// While it lives, a write on a connection the server has closed (OpenSSL writes with plain write,
// also inside a read or its shutdown) does not raise SIGPIPE in the calling thread: the signal is
// blocked, and one raised meanwhile is taken before the mask comes back.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (sigismember(&old_, SIGPIPE) == 1) {
            return;
        }
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

// Whole microseconds left until `deadline`, at least one.
std::chrono::microseconds Left(OutboundConnection::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - OutboundConnection::Clock::now());
    return std::max(left, std::chrono::microseconds{1});
}

void SetTimeout(httplib::ClientImpl& client, void (httplib::ClientImpl::*set)(time_t, time_t),
                std::chrono::microseconds value) {
    (client.*set)(static_cast<time_t>(value.count() / 1000000), static_cast<time_t>(value.count() % 1000000));
}

} // namespace

// The client library's client with the guard its stream reads under, and a way to reach its
// kept-alive socket.
struct OutboundConnection::Client {
    HopGuard guard;
    std::unique_ptr<httplib::ClientImpl> impl;
    std::function<int()> open_socket;
};

OutboundConnection::OutboundConnection(Origin origin, bool verify_tls)
    : origin_(std::move(origin)), verify_tls_(verify_tls) {}

OutboundConnection::~OutboundConnection() {
    // Closing a TLS connection writes its close notice.
    const NoSigpipe no_sigpipe;
    client_.reset();
}

bool OutboundConnection::Open() const {
    return client_ != nullptr && client_->open_socket() >= 0;
}

OutboundReply OutboundConnection::Exchange(const OutboundRequest& request, const OutboundLimits& limits,
                                           Clock::time_point deadline, TransferCancel* cancel) {
    const NoSigpipe no_sigpipe;
    OutboundReply reply;
    const auto fail = [&](OutboundFailure failure, std::string error) {
        client_.reset();
        reply = OutboundReply{};
        reply.failure = failure;
        reply.error = std::move(error);
        return reply;
    };
    if (!origin_.valid) {
        return fail(OutboundFailure::Other, "the address is not usable");
    }
    if (cancel != nullptr && cancel->Cancelled()) {
        return fail(OutboundFailure::Cancelled, "request cancelled");
    }
    if (Clock::now() >= deadline) {
        return fail(OutboundFailure::Timeout, "timed out before sending");
    }
    try {
        if (client_ == nullptr) {
            auto client = std::make_unique<Client>();
            HopGuard& guard = client->guard;
            if (origin_.scheme == "https") {
                auto tls = std::make_unique<GuardedClient<httplib::SSLClient>>(origin_.host, origin_.port, guard);
                tls->enable_server_certificate_verification(verify_tls_);
                client->open_socket = [raw = tls.get()] { return raw->OpenSocket(); };
                client->impl = std::move(tls);
            } else {
                auto plain = std::make_unique<GuardedClient<httplib::ClientImpl>>(origin_.host, origin_.port, guard);
                client->open_socket = [raw = plain.get()] { return raw->OpenSocket(); };
                client->impl = std::move(plain);
            }
            client->impl->set_keep_alive(true);
            // A request's head and body go out as two writes: without this the body waits for the ACK.
            client->impl->set_tcp_nodelay(true);
            client->impl->set_follow_location(false);
            client->impl->set_decompress(false);
            client_ = std::move(client);
        }
    } catch (const std::exception& e) {
        return fail(OutboundFailure::Other, e.what());
    }

    httplib::ClientImpl& client = *client_->impl;
    HopGuard& guard = client_->guard;
    // Declared before the watch, so the switch outlives it.
    TransferCancel deadline_switch;
    guard.cancel = cancel;
    guard.deadline_cancel = &deadline_switch;
    guard.deadline = deadline;
    guard.header_limit = limits.head_bytes;
    guard.header_line_limit = limits.head_lines;
    guard.StartResponse();
    if (const int fd = client_->open_socket(); fd >= 0) {
        guard.Attach(fd);
    }
    const DeadlineWatch watch{deadline_switch, deadline};
    const std::chrono::microseconds left = Left(deadline);
    SetTimeout(client, &httplib::ClientImpl::set_connection_timeout,
               std::min<std::chrono::microseconds>(left, limits.connect));
    SetTimeout(client, &httplib::ClientImpl::set_read_timeout, left);
    SetTimeout(client, &httplib::ClientImpl::set_write_timeout, left);

    httplib::Request req;
    req.method = request.method;
    req.path = request.path;
    for (const auto& [name, value] : request.headers) {
        req.headers.emplace(name, value);
    }
    if (request.body != nullptr) {
        req.body = *request.body;
        req.set_header("Content-Type", request.content_type);
    }
    bool too_large = false;
    req.response_handler = [&](const httplib::Response& res) {
        too_large = !AcceptHead(guard, res, limits.body_bytes);
        return !too_large;
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        if (guard.Cancelled()) {
            return false;
        }
        if (size > limits.body_bytes - reply.body.size()) {
            too_large = true;
            return false;
        }
        reply.body.append(data, size);
        return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(req, res, error);
    guard.Detach();
    guard.cancel = nullptr;
    guard.deadline_cancel = nullptr;
    if (sent && !too_large && !guard.header_too_large) {
        reply.status = res.status;
        return reply;
    }
    // In order: a thrown switch may also look like a broken read.
    if (cancel != nullptr && cancel->Cancelled()) {
        return fail(OutboundFailure::Cancelled, "request cancelled");
    }
    if (guard.header_too_large) {
        return fail(OutboundFailure::HeadTooLarge, "reply head larger than " + std::to_string(limits.head_bytes) +
                                                       " bytes or " + std::to_string(limits.head_lines) + " lines");
    }
    if (too_large) {
        return fail(OutboundFailure::BodyTooLarge, "reply larger than " + std::to_string(limits.body_bytes) + " bytes");
    }
    if (error == httplib::Error::Success) {
        error = httplib::Error::Unknown;
    }
    const bool late = deadline_switch.Cancelled() || Clock::now() >= deadline;
    return fail(late ? OutboundFailure::Timeout : FailureOf(error), ErrorText(error));
}

} // namespace Libraries::Http
