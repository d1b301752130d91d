/*
 * Sends one guest HTTP request through cpp-httplib and returns the final answer as a status, a
 * body and a header blob, following redirects itself. RunRealHttpRequest works on a copy of the
 * plan, and each turn of its loop either moves along a cached 301 or performs a real hop with a
 * new client. The helpers above it turn the plan into a library request, set up TLS, inflate gzip
 * bodies and map library errors to guest codes. An answer is stored before the redirect rules are
 * consulted, so a redirect that is not followed is itself the result, while a failure clears
 * whatever an earlier hop had stored.
 */
#include "core/libraries/network/http_transfer.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "core/libraries/network/guarded_stream.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/network/https_options.h"

namespace Libraries::Http {
namespace {

constexpr auto kInfo = Common::Log::Level::info;
constexpr auto kWarn = Common::Log::Level::warn;
constexpr auto kError = Common::Log::Level::err;
constexpr const char* kLogFunction = "RunRealHttpRequest";
constexpr int kMaxRedirects = 5;

template <typename... Args>
void TransferLog(Common::Log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    HttpLog(level, kLogFunction, format, std::forward<Args>(args)...);
}

// How each guest method goes out. TRACE and CONNECT have no safe meaning for a client library and
// go out as GET; CUSTOM takes its verb from the plan.
struct MethodRow {
    int method;
    const char* verb;
    // When false, BuildRequest leaves the plan's body out, even if the guest supplied one.
    bool sends_body;
};
constexpr MethodRow kMethodTable[] = {
    {ORBIS_HTTP_METHOD_GET, "GET", false},         {ORBIS_HTTP_METHOD_POST, "POST", true},
    {ORBIS_HTTP_METHOD_HEAD, "HEAD", false},       {ORBIS_HTTP_METHOD_OPTIONS, "OPTIONS", false},
    {ORBIS_HTTP_METHOD_PUT, "PUT", true},          {ORBIS_HTTP_METHOD_DELETE, "DELETE", true},
};

// Used for log text only. The range check guards the array index, so -1 or 9 prints as "?".
std::string_view MethodName(int method) {
    return method >= 0 && method < static_cast<int>(kHttpMethodNames.size()) ? kHttpMethodNames[method] : "?";
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// BuildRequest asks this before adding a default header, so a value set by the guest wins in
// whatever case its name was written.
bool HasHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& pair : headers) {
        if (EqualsNoCase(pair.first, name)) {
            return true;
        }
    }
    return false;
}

// By enumerator, not by number: the client library's error list is shorter than the guest's table.
int MapClientError(httplib::Error error, bool read_timed_out) {
    switch (error) {
    case httplib::Error::Success:
        return 0;
    case httplib::Error::Connection:
        return ORBIS_HTTP_ERROR_RESOLVER_ENOHOST;
    case httplib::Error::Read:
        // The library reports a read that ran into its timeout as a read error.
        return read_timed_out ? ORBIS_HTTP_ERROR_TIMEOUT : ORBIS_HTTP_ERROR_BROKEN;
    case httplib::Error::Write:
        return ORBIS_HTTP_ERROR_BROKEN;
    case httplib::Error::ExceedRedirectCount:
        return ORBIS_HTTP_ERROR_NETWORK;
    case httplib::Error::Canceled:
        return ORBIS_HTTP_ERROR_ABORTED;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
        return ORBIS_HTTP_ERROR_SSL;
    case httplib::Error::ConnectionTimeout:
        return ORBIS_HTTP_ERROR_TIMEOUT;
    default:
        return ORBIS_HTTP_ERROR_UNKNOWN;
    }
}

// The host as the client library takes it: an IPv6 literal without its brackets.
std::string ClientHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string BaseUrl(const SendRequestPlan& plan) {
    std::string url = plan.scheme + "://" + plan.host;
    if ((plan.scheme == "http" && plan.port != 80) || (plan.scheme == "https" && plan.port != 443)) {
        url += ":" + std::to_string(plan.port);
    }
    return url;
}

// The request line must stay one line: bytes that cannot stand in a request target are
// percent-encoded, everything else (the query's '+', ',', ';' included) goes out as the game wrote it.
std::string RequestTarget(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed;
        // it would then fall into the wrong range and give a wrong table index.
        const auto byte = static_cast<unsigned char>(ch);
        // A space becomes "%20" and a carriage return "%0D", so neither can end the request line
        // early. '%' is 0x25 and passes through, which keeps sequences the guest already encoded
        // from being encoded twice.
        if (byte <= 0x20 || byte >= 0x7F) {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

enum class InflateResult { Ok, Corrupt, TooLarge };

// The first gzip member of `raw` into `out`, at most `limit` bytes.
InflateResult InflateGzip(const std::vector<std::uint8_t>& raw, std::uint64_t limit, std::vector<std::uint8_t>& out) {
    out.clear();
    // An empty body is a valid outcome even when the header says gzip, as in the answer to a HEAD
    // request.
    if (raw.empty()) {
        return InflateResult::Ok;
    }
    z_stream stream{};
    // 31 is zlib's 15 + 16: the largest window, with a gzip wrapper expected.
    if (inflateInit2(&stream, 31) != Z_OK) {
        return InflateResult::Corrupt;
    }
    // One byte of room past the limit tells a body of exactly `limit` bytes from a larger one.
    const std::uint64_t capacity_limit = limit + 1;
    // A single member ends with its size: when that is plausible (deflate expands at most about
    // 1032 times) the buffer is allocated once and never copied. Otherwise it starts at three times
    // the input and doubles.
    std::uint64_t capacity = std::max<std::uint64_t>(4096, 3 * static_cast<std::uint64_t>(raw.size()));
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so a shorter input has no
    // size field to read.
    if (raw.size() >= 18) {
        const std::size_t tail = raw.size() - 4;
        // The field is little-endian. The top byte is widened before its shift because, as an int,
        // a value of 0x80 or more would reach the sign bit.
        const std::uint64_t stated = raw[tail] | (raw[tail + 1] << 8) | (raw[tail + 2] << 16) |
                                     (static_cast<std::uint64_t>(raw[tail + 3]) << 24);
        // The stated size comes from the server, so it is used only if the input could really
        // expand that far. With 1000 bytes of input, a claim of 5000 is under 1,032,000 and
        // allocates 5001 bytes; a claim of 2,000,000 is ignored and the buffer starts at 4096.
        if (stated <= 1032 * static_cast<std::uint64_t>(raw.size())) {
            capacity = std::max<std::uint64_t>(4096, stated + 1);
        }
    }
    std::vector<std::uint8_t> buffer(std::min(capacity, capacity_limit));
    std::uint64_t produced = 0;
    std::size_t consumed = 0;
    InflateResult result = InflateResult::Corrupt;
    for (;;) {
        // The stream has not ended when this point is reached with a full buffer, so more output
        // may follow. The buffer doubles up to its cap, and a full buffer at the cap gives up as
        // too large.
        if (produced == buffer.size()) {
            if (buffer.size() >= capacity_limit) {
                result = InflateResult::TooLarge;
                break;
            }
            buffer.resize(std::min<std::uint64_t>(buffer.size() * 2, capacity_limit));
        }
        // zlib counts in uInt, so both sides are fed in pieces of at most UINT_MAX bytes. The
        // pointers are set again on each round because a resize may have moved the buffer.
        const std::size_t in_chunk = std::min<std::size_t>(raw.size() - consumed, UINT_MAX);
        const std::uint64_t out_chunk = std::min<std::uint64_t>(buffer.size() - produced, UINT_MAX);
        stream.next_in = const_cast<Bytef*>(raw.data() + consumed);
        stream.avail_in = static_cast<uInt>(in_chunk);
        stream.next_out = buffer.data() + produced;
        stream.avail_out = static_cast<uInt>(out_chunk);
        const int code = inflate(&stream, Z_NO_FLUSH);
        // zlib lowers avail_in and avail_out by what it used, so the differences are the bytes
        // taken and written in this round.
        consumed += in_chunk - stream.avail_in;
        produced += out_chunk - stream.avail_out;
        if (code == Z_STREAM_END) {
            buffer.resize(produced);
            out = std::move(buffer);
            result = InflateResult::Ok;
            break;
        }
        // Running out of input is final only if output room was left. With the output full, zlib
        // may still hold decoded bytes, so the loop goes round again with a larger buffer.
        if (code != Z_OK || (consumed == raw.size() && stream.avail_out != 0)) {
            break; // corrupt, or truncated: the input ran out before the stream ended
        }
    }
    // Each way out of the loop comes through here, which releases zlib's state exactly once.
    inflateEnd(&stream);
    if (result != InflateResult::Ok) {
        out.clear();
    }
    return result;
}

// The status line (always HTTP/1.1, reason from the library's labels) and every header line.
std::string BuildHeaderBlob(int status, const httplib::Headers& headers) {
    const std::string label = HttpStatusLabel(status);
    // The label starts with the number, so the reason is what follows the first blank: "404 Not
    // Found" gives "Not Found". A code without a label has no blank and serves as its own reason,
    // so 418 yields "HTTP/1.1 418 418".
    const std::size_t blank = label.find(' ');
    std::string blob = "HTTP/1.1 " + std::to_string(status) + " " +
                       (blank == std::string::npos ? label : label.substr(blank + 1)) + "\r\n";
    // Lines come out in the order of the library's header map, which need not be the order in
    // which the server sent them.
    for (const auto& [name, value] : headers) {
        blob.append(name).append(": ").append(value).append("\r\n");
    }
    blob.append("\r\n");
    return blob;
}

// A CA entry the guest loaded that is neither PEM nor DER X.509 is reported once per process.
void ReportUnusableCa(int ctx_id, const std::string& entry) {
    // Requests may run on several threads, so the set is guarded. It holds a hash of each entry
    // instead of the certificate bytes, and the lock is released before the message is logged.
    static std::mutex mutex;
    static std::set<std::size_t> reported;
    {
        std::scoped_lock lock{mutex};
        if (!reported.insert(std::hash<std::string>{}(entry)).second) {
            return;
        }
    }
    TransferLog(kWarn, "ctxId={}: a loaded CA certificate ({} bytes) is not X.509 (PEM or DER); skipped", ctx_id,
                entry.size());
}

// The system roots plus the guest's CA certificates; ownership passes to the HTTP client.
X509_STORE* BuildCaStore(int ctx_id, const std::vector<std::string>& cas, std::size_t& added) {
    added = 0;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    X509_STORE_set_default_paths(store);
    for (const std::string& entry : cas) {
        std::size_t from_entry = 0;
        // A PEM entry may hold several certificates, and the loop reads until none is left. An
        // entry without the marker is tried as a single DER certificate.
        if (entry.find("-----BEGIN") != std::string::npos) {
            BIO* bio = BIO_new_mem_buf(entry.data(), static_cast<int>(entry.size()));
            while (bio != nullptr) {
                X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                if (cert == nullptr) {
                    break;
                }
                from_entry += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
                // The store takes a reference of its own when it adds a certificate, so the one
                // held here must be released in either case.
                X509_free(cert);
            }
            BIO_free(bio);
        } else {
            // d2i_X509 advances the pointer it is given, so it works on a local copy of the
            // address.
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry.data());
            if (X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(entry.size())); cert != nullptr) {
                from_entry += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
                X509_free(cert);
            }
        }
        // Reading past the last PEM block, or failing to parse, leaves entries in OpenSSL's
        // per-thread error queue. They are cleared so that a later TLS call on this thread does
        // not pick them up as its own.
        ERR_clear_error();
        if (from_entry == 0) {
            ReportUnusableCa(ctx_id, entry);
        }
        added += from_entry;
    }
    return store;
}

// Verification needs both the guest's flag and no override from the configuration. The override
// wins over the flag, and the log states which of the two turned checking off.
void ConfigureTls(httplib::SSLClient& client, const SendRequestPlan& plan) {
    const bool disabled = HttpsForcedDisabled();
    const bool flag = (plan.settings.ssl_flags & ORBIS_HTTPS_FLAG_SERVER_VERIFY) != 0;
    const bool verify = flag && !disabled;
    if (disabled) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            TransferLog(kWarn, "KQ_DISABLE_HTTPS is set: server certificates of HTTPS requests go unchecked");
        });
    }
    client.enable_server_certificate_verification(verify);
    // The guest's certificates matter only while the server is being checked, so the store is not
    // built otherwise.
    if (verify && plan.ctx_has_loaded_certs) {
        std::size_t added = 0;
        if (X509_STORE* store = BuildCaStore(plan.ctx_id, plan.ctx_ca_certs, added); store != nullptr) {
            client.set_ca_cert_store(store);
        }
        TransferLog(kInfo, "{}://{}: verifying the server against the system roots and {} loaded CA(s)",
                    plan.scheme, plan.host, added);
    }
    if (disabled) {
        TransferLog(kInfo, "{}://{}: server cert verification disabled by configuration", plan.scheme, plan.host);
    } else if (!flag) {
        TransferLog(kInfo, "{}://{}: server cert verification disabled (ssl_flags={:#x})", plan.scheme, plan.host,
                    plan.settings.ssl_flags);
    }
}

// The guest's headers go in first and defaults are added only where a name is absent. The method
// then decides the verb and whether the body is sent; a value with no row in the table, CUSTOM
// apart, goes out as GET without a body.
httplib::Request BuildRequest(const SendRequestPlan& plan) {
    httplib::Request req;
    req.path = RequestTarget(plan.path);
    for (const auto& [name, value] : plan.headers) {
        req.headers.emplace(name, value);
    }
    // Always explicit: the client library would otherwise offer encodings of its own choosing.
    if (!HasHeader(plan.headers, "Accept-Encoding")) {
        // "identity" tells the server not to compress, for guests that have not asked for gzip.
        req.headers.emplace("Accept-Encoding", plan.settings.accept_encoding_gzip ? "gzip" : "identity");
    }
    const MethodRow* row = nullptr;
    for (const MethodRow& candidate : kMethodTable) {
        if (candidate.method == plan.method) {
            row = &candidate;
        }
    }
    // CUSTOM has no table row, so it is handled before the missing-row case below. An empty verb
    // falls back to GET.
    if (plan.method == ORBIS_HTTP_METHOD_CUSTOM) {
        req.method = plan.method_str.empty() ? "GET" : plan.method_str;
        req.body.assign(plan.body.begin(), plan.body.end());
        return req;
    }
    if (row == nullptr) {
        TransferLog(kError, "Unsupported method {}; using GET", plan.method);
        req.method = "GET";
        return req;
    }
    req.method = row->verb;
    if (row->sends_body) {
        req.body.assign(plan.body.begin(), plan.body.end());
        if (!plan.content_type.empty() && !HasHeader(plan.headers, "Content-Type")) {
            req.headers.emplace("Content-Type", plan.content_type);
        }
    }
    return req;
}

} // namespace

// Returns 0 with the done bit set once an HTTP answer was received, whatever its status: a 404 or
// an unfollowed 302 is a success here. On failure it returns a guest error code, with an empty
// response and no event bits. A null cancel means the caller cannot stop the transfer.
int RunRealHttpRequest(const SendRequestPlan& plan_in, HttpResponse& out_res, std::uint32_t& out_event_bits,
                       TransferCancel* cancel) {
    out_event_bits = 0;
    // Redirects rewrite address, method, headers and body, so the loop needs its own copy. The
    // settings reference below points into that copy and stays valid, as the loop never replaces
    // the plan as a whole.
    SendRequestPlan plan = plan_in;
    const HttpSettings& settings = plan.settings;
    HttpState& state = GetHttpState();
    // An earlier hop may already have stored its redirect answer in out_res, so a failure has to
    // wipe it.
    const auto fail = [&out_res](int code) {
        out_res = HttpResponse{};
        return code;
    };
    const std::uint64_t limit = settings.max_body_bytes;

    // Depth runs from 0 to 5, which allows six turns: the first request and up to five redirects.
    // A jump along a cached 301 uses up a turn too, so a cycle in the cache cannot spin forever.
    for (int depth = 0; depth <= kMaxRedirects; ++depth) {
        // The cache is not consulted on the last turn. That turn therefore performs a real hop,
        // and the loop cannot run out without an answer or an error.
        if (depth < kMaxRedirects && settings.auto_redirect && settings.cache_redirected_connection) {
            const std::string key = Make301CacheKey(plan.scheme, plan.host, plan.port, plan.path);
            if (const auto target = LookupCached301(state, plan.ctx_id, key)) {
                TransferLog(kInfo, "redirect: depth={} cached 301 {}://{}:{}{} -> {}://{}:{}{}", depth, plan.scheme,
                            plan.host, plan.port, RedactUrlForLog(plan.path), target->scheme, target->host,
                            target->port, RedactUrlForLog(target->path));
                // This needs both the old and the new address to decide which headers may go
                // along, so it must run before the plan's address is overwritten.
                RetargetRedirectHeaders(plan.headers, plan.scheme, plan.host, plan.port, *target);
                plan.scheme = target->scheme;
                plan.host = target->host;
                plan.port = target->port;
                plan.path = target->path;
                continue;
            }
        }

        const std::string base_url = BaseUrl(plan);
        const std::string log_path = RedactUrlForLog(plan.path);
        // A redirect target passes through this check as well, because each turn begins with the
        // plan's current scheme.
        if (plan.scheme != "http" && plan.scheme != "https") {
            TransferLog(kError, "no connection to send {} {}{} on (scheme '{}')", MethodName(plan.method), base_url,
                        log_path, plan.scheme);
            return fail(ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
        }

        // Checked on each real hop, so a cancel that arrives between two redirects stops the chain
        // before another connection is opened.
        if (cancel != nullptr && cancel->Cancelled()) {
            TransferLog(kInfo, "{}{}: cancelled before the hop started", base_url, log_path);
            return fail(ORBIS_HTTP_ERROR_ABORTED);
        }

        // Each hop gets a client of its own: nothing is reused between hops or requests.
        HopGuard guard;
        guard.cancel = cancel;
        guard.header_limit = settings.response_header_max != 0 ? settings.response_header_max
                                                               : kDefaultResponseHeaderMax;
        std::unique_ptr<httplib::ClientImpl> client;
        try {
            if (plan.scheme == "https") {
                auto tls = std::make_unique<GuardedClient<httplib::SSLClient>>(ClientHost(plan.host), plan.port, guard);
                ConfigureTls(*tls, plan);
                client = std::move(tls);
            } else {
                client = std::make_unique<GuardedClient<httplib::ClientImpl>>(ClientHost(plan.host), plan.port, guard);
            }
        } catch (const std::exception& e) {
            TransferLog(kError, "cannot make a client for {}: {}", base_url, e.what());
            return fail(ORBIS_HTTP_ERROR_UNKNOWN);
        }
        const auto read_timeout = TransferTimeout(settings.recv_timeout_us, kDefaultRecvTimeout);
        // The client library takes seconds and microseconds as separate arguments; only whole
        // seconds are used here.
        client->set_connection_timeout(TransferTimeout(settings.connect_timeout_us, kDefaultConnectTimeout).count(), 0);
        client->set_read_timeout(read_timeout.count(), 0);
        client->set_write_timeout(TransferTimeout(settings.send_timeout_us, kDefaultSendTimeout).count(), 0);
        // The library's own conveniences are turned off because this file does the work: the loop
        // follows redirects and drops credentials, InflateGzip applies the size limit while
        // unpacking, and RequestTarget has already encoded the path.
        client->set_follow_location(false);
        client->set_decompress(false);
        client->set_url_encode(false);

        httplib::Request req = BuildRequest(plan);
        // Bodies are received through these two so that an oversized one is stopped while it arrives.
        BodyBuffer received{limit};
        bool too_large = false;
        // Runs once the response head has arrived and before the body, so an answer that
        // AcceptHead rejects is stopped without reading its content.
        req.response_handler = [&](const httplib::Response& res) {
            too_large = !AcceptHead(guard, res, limit);
            return !too_large;
        };
        // Returning false makes the library abandon the transfer. The flag records that size was
        // the reason, since the library reports only a cancelled request.
        req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
            if (guard.Cancelled()) {
                return false;
            }
            if (!received.Append(data, length)) {
                too_large = true;
                return false;
            }
            return true;
        };

        const auto hop_start = std::chrono::steady_clock::now();
        httplib::Result result = client->send(req);
        // The result owns its response, so the client can be destroyed before the answer is read.
        client.reset();
        guard.Detach();
        // First: a cancelled hop may also look like a short body or a read error.
        if (guard.Cancelled()) {
            TransferLog(kInfo, "{} {}{}: transfer cancelled", MethodName(plan.method), base_url, log_path);
            return fail(ORBIS_HTTP_ERROR_ABORTED);
        }
        if (guard.header_too_large) {
            TransferLog(kError, "{}{}: response header block exceeds the limit of {} bytes or {} lines; transfer failed",
                        base_url, log_path, guard.header_limit, kMaxResponseHeaderLines);
            return fail(ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
        }
        // Must come before the general error check: a callback that returned false shows up as
        // Canceled, which MapClientError would report as aborted instead of out of memory.
        if (too_large) {
            TransferLog(kError, "{}{}: response body exceeds the limit of {} bytes; transfer failed", base_url,
                        log_path, limit);
            return fail(ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
        }
        if (!result) {
            const httplib::Error error = result.error();
            // The clock covers the hop from the start of send. With a read timeout of 30 seconds,
            // a read error after 31 seconds is reported as a timeout and one after 2 seconds as a
            // broken connection.
            const bool read_timed_out = std::chrono::steady_clock::now() - hop_start >= read_timeout;
            TransferLog(kError, "cpp-httplib failed for {} {}{}: error={} ({})", MethodName(plan.method), base_url,
                        log_path, static_cast<int>(error), httplib::to_string(error));
            return fail(MapClientError(error, read_timed_out));
        }
        std::vector<std::uint8_t> raw = received.Take();

        const httplib::Response& res = *result;
        HttpResponse captured;
        captured.status_code = res.status;
        captured.content_length_result = 0;
        const std::string content_encoding = res.get_header_value("Content-Encoding");
        // Only a value of exactly "gzip", in any ASCII case, is unpacked, and only if the guest's
        // settings ask for it; other encodings reach the guest as received.
        if (settings.inflate_gzip && EqualsNoCase(content_encoding, "gzip")) {
            switch (InflateGzip(raw, limit, captured.body)) {
            case InflateResult::Ok:
                break;
            case InflateResult::TooLarge:
                TransferLog(kError, "{}{}: gzip body inflates past the limit of {} bytes; transfer failed", base_url,
                            log_path, limit);
                return fail(ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
            case InflateResult::Corrupt:
                TransferLog(kError, "{}://{}{}: Content-Encoding: gzip but body failed to inflate; returning raw bytes",
                            plan.scheme, plan.host, log_path);
                // InflateGzip reads raw without changing it, so the received bytes are still
                // complete here.
                captured.body = std::move(raw);
                break;
            }
        } else {
            captured.body = std::move(raw);
        }
        // Swapping with an empty vector releases the compressed copy now instead of holding it
        // until the end of the turn.
        std::vector<std::uint8_t>().swap(raw);
        // This is the size of the body handed over, not the server's header. If 1000 bytes inflate
        // to 5000, it says 5000 while the header blob still carries the server's Content-Length of
        // 1000.
        captured.content_length = captured.body.size();
        captured.all_headers_blob = BuildHeaderBlob(res.status, res.headers);
        // Stored before the redirect checks, so each break below returns this answer to the guest.
        out_res = std::move(captured);

        if (!settings.auto_redirect) {
            break;
        }
        // A redirect on the last turn is not an error; the guest receives the redirect answer
        // itself.
        if (depth == kMaxRedirects) {
            TransferLog(kInfo, "redirect depth limit ({}) reached; returning final response status={}", kMaxRedirects,
                        res.status);
            break;
        }
        if (!IsFollowableRedirect(res.status, plan.method)) {
            break;
        }
        const std::string location = res.get_header_value("Location");
        if (location.empty()) {
            TransferLog(kInfo, "{} response without Location header; returning as-is", res.status);
            break;
        }
        const auto resolved = ResolveRedirectLocation(plan.scheme, plan.host, plan.port, plan.path, location);
        if (!resolved) {
            TransferLog(kInfo, "{} response Location='{}' unresolvable (relative or malformed); returning as-is",
                        res.status, RedactUrlForLog(location));
            break;
        }
        // The plan's method is overwritten below, but the 303 rule and the log line still need the
        // old one.
        const int method_before = plan.method;
        // Only 301 marks a move as permanent, so other redirects are asked for afresh each time.
        // The key must be built while the plan still holds the old address.
        if (res.status == 301 && settings.cache_redirected_connection) {
            StoreCached301(state, plan.ctx_id, Make301CacheKey(plan.scheme, plan.host, plan.port, plan.path),
                           *resolved);
        }
        const std::size_t dropped = RetargetRedirectHeaders(plan.headers, plan.scheme, plan.host, plan.port, *resolved);
        plan.scheme = resolved->scheme;
        plan.host = resolved->host;
        plan.port = resolved->port;
        plan.path = resolved->path;
        plan.method = MethodAfterRedirect(res.status, method_before);
        // A 303 sends the client to fetch a result elsewhere, so the upload is not repeated. The
        // headers describing the body must go with it, because a leftover Content-Length would
        // announce bytes that are never sent.
        if (res.status == 303 && method_before != ORBIS_HTTP_METHOD_HEAD) {
            plan.body.clear();
            plan.content_type.clear();
            std::erase_if(plan.headers, [](const auto& pair) {
                return EqualsNoCase(pair.first, "Content-Type") || EqualsNoCase(pair.first, "Content-Length");
            });
        }
        TransferLog(kInfo, "redirect: depth={} status={} {} -> {} {}://{}:{}{}", depth, res.status,
                    MethodName(method_before), MethodName(plan.method), plan.scheme, plan.host, plan.port,
                    RedactUrlForLog(plan.path));
        if (dropped != 0) {
            TransferLog(kInfo, "redirect: {} credential header(s) dropped on the way to another origin", dropped);
        }
    }
    // Reached only through a break after an answer was stored, since the failure paths return
    // earlier with the bits still at 0.
    out_event_bits = kHttpEpollDone;
    return 0;
}

} // namespace Libraries::Http
