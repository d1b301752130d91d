// The session service's JSON client over the online layer's outbound transport (one kept-alive
// connection per thread, every call bounded by its own deadline), the forgiving readers of reply
// members, and the headers the back end adds to the game's requests.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/libraries/network/http_origin.h"
#include "core/libraries/network/outbound_http.h"
#include "core/libraries/network/outside_json.h"
#include "emh/emh_internal.h"
#include "kqnet_glue_notify.h"
#include "shim/common/printable_text.h"

namespace KqEmh {

namespace {

using Libraries::Http::Origin;
using Libraries::Http::OutboundConnection;
using Libraries::Http::OutboundFailure;
using Libraries::Http::OutboundReply;
using Libraries::Http::ParseOrigin;
using Libraries::Http::SecretMayTravel;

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

// The calling thread's connections, one per base; dropped with the thread.
thread_local std::map<std::string, std::unique_ptr<OutboundConnection>> t_connections;
// The switch that stops the calling thread's requests (the event channel's threads set theirs).
thread_local Libraries::Http::TransferCancel* t_cancel = nullptr;

std::vector<std::pair<std::string, std::string>> RequestHeaders(const Origin& origin) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Accept", "application/json"},
        {"User-Agent", Cfg().client},
        {"X-KQHost-Ruleset", Cfg().ruleset},
    };
    if (SecretMayTravel(origin)) {
        if (std::string token = AccountToken(); !token.empty()) {
            headers.emplace_back("X-KQ-Token", std::move(token));
        }
    }
    return headers;
}

} // namespace

namespace Detail {

CancelScope::CancelScope(Libraries::Http::TransferCancel* cancel) : previous_(t_cancel) {
    t_cancel = cancel;
}

CancelScope::~CancelScope() {
    t_cancel = previous_;
}

HttpResult Perform(const std::string& base, const std::string& path, const std::string* post, int timeout_ms) {
    // The call's one deadline: connecting, a resend and every read end by it.
    const auto deadline = OutboundConnection::Clock::now() + std::chrono::milliseconds{std::max(timeout_ms, 1)};
    HttpResult result;
    std::unique_ptr<OutboundConnection>& slot = t_connections[base];
    if (slot == nullptr) {
        const Origin origin = ParseOrigin(base);
        if (!origin.valid) {
            t_connections.erase(base);
            result.error = base.empty() ? "no session service is set" : "the session service's address is not usable";
            return result;
        }
        slot = std::make_unique<OutboundConnection>(origin, Cfg().verify_tls);
    }
    Libraries::Http::OutboundRequest request;
    request.method = post != nullptr ? "POST" : "GET";
    request.path = path;
    request.headers = RequestHeaders(slot->origin());
    request.body = post;
    request.content_type = "application/json";
    Libraries::Http::OutboundLimits limits;
    limits.body_bytes = kMaxReplyBytes;
    limits.connect = std::chrono::milliseconds{kShortTimeoutMs};
    const bool reused = slot->Open();
    OutboundReply reply = slot->Exchange(request, limits, deadline, t_cancel);
    // A kept-alive connection the server has meanwhile closed fails on first use; the request is
    // sent again on a new one, within the same deadline, when that cannot carry out a call twice:
    // it never got written, or the call may repeat.
    if (reused && (reply.failure == OutboundFailure::Write ||
                   (reply.failure == OutboundFailure::Read && IsIdempotent(path, post != nullptr)))) {
        reply = slot->Exchange(request, limits, deadline, t_cancel);
    }
    if (reply.failure != OutboundFailure::None) {
        result.error = reply.error;
        result.cancelled = reply.failure == OutboundFailure::Cancelled;
        t_connections.erase(base);
        return result;
    }
    result.status = reply.status;
    result.body = std::move(reply.body);
    return result;
}

bool ParseReply(const std::string& what, const HttpResult& r, Json& out, std::string& error) {
    if (!r.error.empty()) {
        error = r.error;
    } else if (r.status >= 200 && r.status <= 299) {
        if (Libraries::Http::ParseOutsideJson(r.body, out, error)) {
            return true;
        }
    } else {
        error = "HTTP " + std::to_string(r.status);
        if (r.status == 401) {
            Json reply;
            std::string unread;
            Libraries::Http::ParseOutsideJson(r.body, reply, unread);
            const std::string message = StrOf(reply, "Message", "");
            MarkRefused(message.empty() ? "HTTP 401" : message);
        }
    }
    if (r.cancelled) {
        return false;
    }
    if (g_failures.fetch_add(1) < kReportedFailures) {
        Log("np: %s -> %s", Common::PrintableText(what).c_str(), Common::PrintableText(error).c_str());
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
        Log("np: %s -> %s%d, %zu bytes", Common::PrintableText(what).c_str(),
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
    if (Libraries::Http::SameOrigin(service, Libraries::Http::OriginOf(scheme, host, port))) {
        if (SecretMayTravel(service)) {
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
