// The session service's JSON client over cpp-httplib (one kept-alive connection per thread), the
// forgiving readers of reply members, and the headers the back end adds to the game's requests.
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "kqnet_glue_notify.h"

namespace KqEmh {

namespace {

constexpr int kShortTimeoutMs = 5000;
constexpr int kReportedFailures = 16;

std::atomic<int> g_failures{0};

// Only these calls may be sent twice: each either reads state or sets it to a value the request
// names. A room creation, join or kick sent twice would be carried out twice.
constexpr std::string_view kIdempotentPaths[] = {
    "/np/events/poll", "/np/events/ack", "/np/signaling/resolve", "/mp/matching2/heartbeat",
    "/mp/matching2/signaling_update",
};

bool IsIdempotent(const std::string& path, bool post) {
    if (!post) {
        return true;
    }
    return std::find(std::begin(kIdempotentPaths), std::end(kIdempotentPaths), path) != std::end(kIdempotentPaths);
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

std::string_view Unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool valid = false;
};

// scheme://host[:port] of a base URL; a path after the authority is ignored.
Origin ParseOrigin(std::string_view base) {
    Origin o;
    const std::size_t colon = base.find("://");
    if (colon == std::string_view::npos) {
        return o;
    }
    for (const char c : base.substr(0, colon)) {
        o.scheme.push_back(Lower(c));
    }
    if (o.scheme != "http" && o.scheme != "https") {
        return o;
    }
    std::string_view rest = base.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return o;
        }
        o.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return o;
            }
            port_text = rest.substr(1);
        }
    } else {
        const std::size_t sep = rest.find(':');
        o.host = std::string(rest.substr(0, sep));
        if (sep != std::string_view::npos) {
            port_text = rest.substr(sep + 1);
        }
    }
    if (o.host.empty()) {
        return o;
    }
    if (port_text.empty()) {
        o.port = o.scheme == "https" ? 443 : 80;
    } else {
        int port = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9' || port > 65535) {
                return o;
            }
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            return o;
        }
        o.port = port;
    }
    o.valid = true;
    return o;
}

bool IsLoopbackHost(std::string_view host) {
    host = Unbracketed(host);
    return EqualsNoCase(host, "localhost") || host == "::1" || host.rfind("127.", 0) == 0;
}

// The token never crosses the network in the clear: over plain http it goes only to this PC.
bool TokenMayTravel(const Origin& o) {
    return o.valid && (o.scheme == "https" || IsLoopbackHost(o.host));
}

const char* ErrorText(httplib::Error error) {
    switch (error) {
    case httplib::Error::Success:
        return "";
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

// The calling thread's connections, one per base; dropped with the thread.
thread_local std::map<std::string, std::unique_ptr<httplib::Client>> t_clients;

std::unique_ptr<httplib::Client> OpenClient(const std::string& base) {
    auto client = std::make_unique<httplib::Client>(base);
    client->set_keep_alive(true);
    // A request's head and body go out as two writes: without this the body waits for the ACK.
    client->set_tcp_nodelay(true);
    client->set_follow_location(false);
    client->set_decompress(false);
    client->enable_server_certificate_verification(Cfg().verify_tls);
    return client;
}

httplib::Headers RequestHeaders(const Origin& origin) {
    httplib::Headers headers{
        {"Accept", "application/json"},
        {"User-Agent", Cfg().client},
        {"X-KQHost-Ruleset", Cfg().ruleset},
    };
    if (TokenMayTravel(origin)) {
        if (std::string token = AccountToken(); !token.empty()) {
            headers.emplace("X-KQ-Token", std::move(token));
        }
    }
    return headers;
}

struct Attempt {
    httplib::Error error = httplib::Error::Success;
    bool too_large = false;
    int status = 0;
    std::string body;
};

Attempt Send(httplib::Client& client, const httplib::Headers& headers, const std::string& path,
             const std::string* post, int timeout_ms) {
    const auto timeout = std::chrono::milliseconds{std::max(timeout_ms, 1)};
    const auto short_timeout = std::min(timeout, std::chrono::milliseconds{kShortTimeoutMs});
    client.set_connection_timeout(short_timeout);
    client.set_write_timeout(short_timeout);
    client.set_read_timeout(timeout);

    Attempt attempt;
    httplib::Request req;
    req.method = post != nullptr ? "POST" : "GET";
    req.path = path;
    req.headers = headers;
    if (post != nullptr) {
        req.body = *post;
        req.set_header("Content-Type", "application/json");
    }
    // A reply is read into a bounded buffer: a flooding server ends the request, not the process.
    req.content_receiver = [&attempt](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        if (attempt.body.size() + size > Detail::kMaxReplyBytes) {
            attempt.too_large = true;
            return false;
        }
        attempt.body.append(data, size);
        return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (client.send(req, res, error)) {
        attempt.status = res.status;
    } else {
        attempt.error = error == httplib::Error::Success ? httplib::Error::Unknown : error;
        attempt.body.clear();
    }
    return attempt;
}

} // namespace

namespace Detail {

HttpResult Perform(const std::string& base, const std::string& path, const std::string* post, int timeout_ms) {
    HttpResult result;
    const Origin origin = ParseOrigin(base);
    if (!origin.valid) {
        result.error = base.empty() ? "no session service is set" : "the session service's address is not usable";
        return result;
    }
    std::unique_ptr<httplib::Client>& slot = t_clients[base];
    const bool reused = slot != nullptr;
    if (!reused) {
        slot = OpenClient(base);
    }
    const httplib::Headers headers = RequestHeaders(origin);
    Attempt attempt = Send(*slot, headers, path, post, timeout_ms);
    // A kept-alive connection the server has meanwhile closed fails on first use; the request is
    // sent again on a new one when that cannot carry out a call twice: it never got written, or
    // the call may repeat.
    if (reused && !attempt.too_large &&
        (attempt.error == httplib::Error::Write ||
         (attempt.error == httplib::Error::Read && IsIdempotent(path, post != nullptr)))) {
        slot = OpenClient(base);
        attempt = Send(*slot, headers, path, post, timeout_ms);
    }
    if (attempt.too_large) {
        result.error = "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    } else if (attempt.error != httplib::Error::Success) {
        result.error = ErrorText(attempt.error);
    }
    if (!result.error.empty()) {
        t_clients.erase(base);
        return result;
    }
    result.status = attempt.status;
    result.body = std::move(attempt.body);
    return result;
}

bool ParseReply(const std::string& what, const HttpResult& r, Json& out, std::string& error) {
    if (!r.error.empty()) {
        error = r.error;
    } else if (r.status >= 200 && r.status <= 299) {
        out = Json::parse(r.body, nullptr, false);
        if (!out.is_discarded()) {
            return true;
        }
        error = "bad JSON";
    } else {
        error = "HTTP " + std::to_string(r.status);
        if (r.status == 401) {
            const Json reply = Json::parse(r.body, nullptr, false);
            const std::string message = StrOf(reply, "Message", "");
            MarkRefused(message.empty() ? "HTTP 401" : message);
        }
    }
    if (g_failures.fetch_add(1) < kReportedFailures) {
        Log("np: %s -> %s", ImGui::PrintableText(what).c_str(), ImGui::PrintableText(error).c_str());
    }
    return false;
}

std::string BodyText(const Json& body) {
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace Detail

namespace {

bool Exchange(const char* method, const std::string& path, const std::string* post, Json& out, std::string& error,
              int timeout_ms) {
    const std::string what = std::string{method} + " " + path;
    const Detail::HttpResult result = Detail::Perform(Cfg().np_base, path, post, timeout_ms);
    if (Trace()) {
        Log("np: %s -> %s%d, %zu bytes", ImGui::PrintableText(what).c_str(),
            result.error.empty() ? "HTTP " : "no reply, ", result.status, result.body.size());
    }
    return Detail::ParseReply(what, result, out, error);
}

} // namespace

bool NpPost(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
    const std::string text = Detail::BodyText(body);
    return Exchange("POST", path, &text, out, error, timeout_ms);
}

bool NpGet(const std::string& path, Json& out, std::string& error, int timeout_ms) {
    return Exchange("GET", path, nullptr, out, error, timeout_ms);
}

std::string NpBase() {
    return Cfg().np_base;
}

std::string StrOf(const Json& o, const char* key, const std::string& dflt) {
    if (!o.is_object()) {
        return dflt;
    }
    const auto it = o.find(key);
    if (it == o.end()) {
        return dflt;
    }
    if (it->is_string()) {
        return it->get_ref<const std::string&>();
    }
    if (it->is_number_unsigned()) {
        return std::to_string(static_cast<std::int64_t>(it->get<std::uint64_t>()));
    }
    if (it->is_number_integer()) {
        return std::to_string(it->get<std::int64_t>());
    }
    if (it->is_number_float()) {
        const double truncated = std::trunc(it->get<double>());
        if (truncated >= -9.2e18 && truncated <= 9.2e18) {
            return std::to_string(static_cast<std::int64_t>(truncated));
        }
        char text[400];
        std::snprintf(text, sizeof(text), "%.0f", truncated);
        return text;
    }
    return dflt;
}

std::int64_t IntOf(const Json& o, const char* key, std::int64_t dflt) {
    if (!o.is_object()) {
        return dflt;
    }
    const auto it = o.find(key);
    if (it == o.end()) {
        return dflt;
    }
    if (it->is_string()) {
        return std::strtoll(it->get_ref<const std::string&>().c_str(), nullptr, 10);
    }
    if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
    }
    if (it->is_number_unsigned()) {
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // Out of range a conversion would be undefined: such values stop at the nearest end.
        const double value = std::trunc(it->get<double>());
        if (value >= 9.2233720368547758e18) {
            return std::numeric_limits<std::int64_t>::max();
        }
        if (value <= -9.2233720368547758e18) {
            return std::numeric_limits<std::int64_t>::min();
        }
        return static_cast<std::int64_t>(value);
    }
    return dflt;
}

void AddGameHeaders(HeaderList& headers, std::string_view scheme, std::string_view host, int port) {
    const Origin service = ParseOrigin(Cfg().np_base);
    const bool same_origin = service.valid && EqualsNoCase(scheme, service.scheme) &&
                             EqualsNoCase(Unbracketed(host), Unbracketed(service.host)) && port == service.port;
    if (same_origin) {
        if (TokenMayTravel(service)) {
            if (std::string token = AccountToken(); !token.empty()) {
                headers.emplace_back("X-KQ-Token", std::move(token));
            }
        }
        headers.emplace_back("X-KQHost-Ruleset", Cfg().ruleset);
    }
    for (auto& [name, value] : headers) {
        if (EqualsNoCase(name, "user-agent")) {
            value += ' ';
            value += Cfg().client;
            break;
        }
    }
}

} // namespace KqEmh
