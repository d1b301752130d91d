/*
 * Runs the guest's HTTP requests: a send copies what the transfer needs into a plan under the
 * state lock, hands it to a worker pool, and the worker publishes the response back into the
 * request. The getters wait on the request until that happens, while epoll waiters receive an
 * event instead. HttpState::m_mutex guards requests, header lists and epolls, and the network
 * transfer runs without it. A request moves from Created through Sending to Sent, or to Aborted,
 * and the getters give results only for a Sent one. Header calls edit the lists that a later send
 * merges.
 */
#include "core/libraries/network/http_request.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_session_backend.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/network/http_transfer.h"
#include "shim/common/log.h"

namespace Libraries::Http {
namespace {

using Common::Log::Level;

// Folds the ASCII letters alone and ignores the locale, so header names compare the same way on
// any host setting; other bytes pass through unchanged.
constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size check must come first: the three-iterator std::equal reads as many characters from `b`
// as `a` has.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Building a std::string from a null pointer is undefined, and the exports log guest strings
// before they check them for null, so null becomes a visible text here.
std::string LogText(const char* text) {
    return text != nullptr ? std::string{text} : std::string{"(null)"};
}

// The sign is tested before the cast, because a negative method would turn into a huge index. A
// method outside the name table gives "?".
std::string MethodName(int method) {
    if (method >= 0 && static_cast<std::size_t>(method) < kHttpMethodNames.size()) {
        return std::string{kHttpMethodNames[static_cast<std::size_t>(method)]};
    }
    return "?";
}

// Texts that go on the wire as a header line must not split it.
bool HasLineBreak(std::string_view text) {
    // Either character alone counts, so a lone CR or a lone LF is refused as well as the CR LF
    // pair.
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Why a worker's result (or a queued transfer) is no longer wanted; null when it is. Caller holds
// `m_mutex`.
const char* DropReason(const HttpState& state, const HttpRequest& request) {
    // The order decides which reason is logged when several hold: a request that was aborted and
    // then deleted is reported as "deleted". The texts are literals, so the pointer stays valid
    // after the lock is gone.
    if (state.shutting_down.load()) {
        return "shutdown";
    }
    if (request.deleted) {
        return "deleted";
    }
    if (request.state == HttpRequestState::Aborted) {
        return "aborted";
    }
    return nullptr;
}

// One send's captured state, owned by the job that runs it.
struct SendWork {
    // Shared ownership keeps the request alive for the worker even if its entry leaves
    // `state.requests` during the transfer.
    std::shared_ptr<HttpRequest> req_ptr;
    int reqId = 0;
    // A copy of the settings, headers and body made at send time, so the transfer can read it
    // without the lock and later header edits do not reach it.
    SendRequestPlan plan;
    bool online = false;
    // The same object as the request's `cancel`. An abort signals it from another thread while the
    // worker is inside the transfer.
    std::shared_ptr<TransferCancel> cancel;
};

// Publishes a finished transfer: response, state, last error, both wake-ups and the epoll event in
// one step under the lock; a result nobody wants any more is dropped with its line.
void PublishResult(SendWork& work, HttpResponse response, int error, std::uint32_t bits) {
    // Takes `m_mutex` itself, so the caller must not hold it. Checking the drop reason and storing
    // the result under one lock leaves no gap in which an abort could slip in between.
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    HttpRequest& request = *work.req_ptr;
    if (const char* reason = DropReason(state, request); reason != nullptr) {
        HttpLog(Level::info, "RequestWorker",
                "reqId={} worker finished but request was {} before completion; dropping result (would have been "
                "status={}, errno={:#x})",
                work.reqId, reason, response.status_code, static_cast<std::uint32_t>(error));
        // Nothing is stored, but waiters are still woken: a getter blocked in WaitForResponse
        // tests its condition again and leaves on an abort or a shutdown.
        request.cv.notify_all();
        return;
    }
    // Status and size are read before the move below, since `response` must not be relied on for
    // them afterwards.
    const int status = response.status_code;
    const std::size_t body_size = response.body.size();
    request.res = std::move(response);
    // A failed transfer also ends as Sent. What tells it apart is `last_errno`, which is nonzero
    // then; leaving the state at Sending would keep the getters waiting.
    request.state = HttpRequestState::Sent;
    request.last_errno = error;
    if (error != 0) {
        HttpLog(Level::info, "RequestWorker", "(TRANSPORT FAIL) reqId={} -> {} (body {} bytes, errno={:#x})",
                work.reqId, status, body_size, static_cast<std::uint32_t>(error));
    } else {
        HttpLog(Level::info, "RequestWorker", "(SUCCESS) reqId={} status={} body={} bytes", work.reqId, status,
                body_size);
    }
    request.cv.notify_all();
    // A failure replaces the transfer's own bits altogether, so the epoll side sees the failed
    // flag and none of the partial progress bits.
    const std::uint32_t event_bits = error != 0 ? kHttpEpollFailed : bits;
    if (PostEpollEvent(state, work.reqId, request, event_bits)) {
        HttpLog(Level::debug, "RequestWorker", "pushed epoll event for reqId={} on epoll={} bits={:#x}", work.reqId,
                request.epoll_id, event_bits);
    }
}

// Runs on a pool thread: checks that the request is still wanted, performs the transfer without
// the lock, then publishes. PublishResult repeats the check, because the request can be aborted or
// deleted while the transfer runs.
void RunSendWork(SendWork& work) {
    {
        // A transfer that waited in the queue is not started for a request nobody wants any more.
        HttpState& state = GetHttpState();
        // Held for this block only. Keeping it during the transfer would stall the other exports
        // and stop an abort from reaching the request.
        std::scoped_lock lock{state.m_mutex};
        if (const char* reason = DropReason(state, *work.req_ptr); reason != nullptr) {
            HttpLog(Level::info, "RequestWorker", "reqId={} was {} while queued; transfer not started", work.reqId,
                    reason);
            work.req_ptr->cv.notify_all();
            return;
        }
    }
    HttpResponse response;
    std::uint32_t bits = 0;
    // The result when online mode is off: the transfer is skipped and the game sees a failed name
    // lookup, with an empty response and no event bits.
    int error = ORBIS_HTTP_ERROR_RESOLVER_ENODNS;
    if (work.online) {
        try {
            error = RunRealHttpRequest(work.plan, response, bits, work.cancel.get());
        } catch (const std::exception& e) {
            HttpLog(Level::err, "RequestWorker", "reqId={} transfer threw: {}", work.reqId, e.what());
            // The transfer may have filled part of the response before it threw, so response and
            // bits are reset and only the error is published.
            response = HttpResponse{};
            bits = 0;
            error = ORBIS_HTTP_ERROR_UNKNOWN;
        }
    }
    PublishResult(work, std::move(response), error, bits);
}

// Only the first character counts: "1" and "10" enable transfers, while "true", an empty value or
// an unset variable do not. It is read again at each send.
bool OnlineEnabled() {
    const char* value = std::getenv("KQ_ONLINE");
    return value != nullptr && value[0] == '1';
}

// The header lists of a template, connection or request by id (first hit in that order), with
// `level` naming it. Caller holds `m_mutex`.
HeaderList* ResolveHeaders(HttpState& state, int id, const char*& level) {
    if (const auto it = state.templates.find(id); it != state.templates.end()) {
        level = "template";
        // The pointer leads into the map entry itself, so it may be used only while the lock stays
        // held; another thread could otherwise erase the entry or change the list.
        return &it->second.headers;
    }
    if (const auto it = state.connections.find(id); it != state.connections.end()) {
        level = "connection";
        return &it->second.headers;
    }
    if (const auto it = state.requests.find(id); it != state.requests.end()) {
        level = "request";
        return &it->second->headers;
    }
    level = "";
    return nullptr;
}

// Drops every pair whose name matches in any letter case and returns how many went. `name` must
// not point into the list, because erase_if moves the pairs while it still compares against it.
std::size_t RemoveHeaderNamed(HeaderList& headers, std::string_view name) {
    const auto before = headers.size();
    std::erase_if(headers, [name](const auto& pair) { return EqualsNoCase(pair.first, name); });
    return before - headers.size();
}

// How a getter answers a request still in flight in non-blocking mode.
enum class NotReady { EagainReadLike, EagainStatus, BeforeSend };

// The response wait shared by the four getters: 0 when the request is Sent, else the code the
// getter returns. `lock` holds `m_mutex` on entry and on return; `request` is kept alive by the
// caller across the wait.
int WaitForResponse(HttpState& state, std::unique_lock<std::mutex>& lock, HttpRequest& request, int reqId,
                    const char* function, NotReady not_ready) {
    // A nonzero outcome gets the error line at the end. The answers for a non-blocking request
    // return directly with a debug line instead, since a game may poll many times before the
    // response is there.
    int outcome = 0;
    switch (request.state) {
    case HttpRequestState::Aborted:
        outcome = ORBIS_HTTP_ERROR_ABORTED;
        break;
    case HttpRequestState::Sent:
        return 0;
    // No worker is running for a request that was not sent, so waiting here could block without
    // end; the caller gets BEFORE_SEND at once.
    case HttpRequestState::Created:
        outcome = ORBIS_HTTP_ERROR_BEFORE_SEND;
        break;
    case HttpRequestState::Sending:
        if (request.settings.nonblock) {
            switch (not_ready) {
            case NotReady::EagainReadLike:
                HttpLog(Level::debug, function, "reqId={}: EAGAIN (response not yet ready)", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            case NotReady::EagainStatus:
                HttpLog(Level::debug, function, "reqId={}: response not yet ready, returning EAGAIN", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            case NotReady::BeforeSend:
                HttpLog(Level::debug, function, "reqId={}: response not yet ready, returning BEFORE_SEND", reqId);
                return ORBIS_HTTP_ERROR_BEFORE_SEND;
            }
        }
        // Waiting releases `m_mutex`, which lets the worker publish. There is no time limit here:
        // the wait ends when the state leaves Sending or the library shuts down.
        request.cv.wait(lock, [&] {
            return request.state != HttpRequestState::Sending || state.shutting_down.load();
        });
        // Shutdown wins even if the response arrived at the same moment, so a getter woken by it
        // reports ABORTED and not a result.
        if (state.shutting_down.load() || request.state == HttpRequestState::Aborted) {
            outcome = ORBIS_HTTP_ERROR_ABORTED;
        }
        break;
    }
    if (outcome != 0) {
        HttpLog(Level::err, function, "Wait failed for reqId={}: {:#x}", reqId, static_cast<std::uint32_t>(outcome));
    }
    return outcome;
}

// The request `reqId` names, or null with "Invalid reqId=" logged at `level` for `function`.
// Caller holds `m_mutex`.
std::shared_ptr<HttpRequest> LookupRequest(HttpState& state, int reqId, const char* function, Level level) {
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        HttpLog(level, function, "Invalid reqId={}", reqId);
        return nullptr;
    }
    // Returns a shared owner and not a reference, so the request outlives a removal from the map
    // while a getter waits with the lock released.
    return it->second;
}

// The common prefix of the four getters: the library, the output pointers (`null_line` logged when
// one is missing), the id and the response wait. On success `out` holds the request, kept alive
// across the wait.
int FindSentRequest(HttpState& state, std::unique_lock<std::mutex>& lock, int reqId, const char* function,
                    bool outputs_present, const char* null_line, NotReady not_ready,
                    std::shared_ptr<HttpRequest>& out) {
    // The order of the checks fixes which error wins: an uninitialised library comes before a
    // missing output pointer, and that before an unknown id. A null pointer together with a bad id
    // therefore gives INVALID_VALUE.
    if (const int code = CheckInited(state, function); code != 0) {
        return code;
    }
    if (!outputs_present) {
        HttpLog(Level::err, function, "{}", null_line);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // `out` belongs to the caller and is filled before the wait, because WaitForResponse works on
    // a plain reference and needs an owner while the lock is released.
    out = LookupRequest(state, reqId, function, Level::debug);
    if (out == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return WaitForResponse(state, lock, *out, reqId, function, not_ready);
}

// The epoll a guest handle names, or null with the refusal logged for `function`. Caller holds
// `m_mutex` and has checked the handle for null.
std::shared_ptr<Epoll> FindEpoll(HttpState& state, OrbisHttpEpollHandle eh, const char* function) {
    const int id = EpollIdFromHandle(eh);
    const auto it = state.epolls.find(id);
    if (it == state.epolls.end()) {
        HttpLog(Level::err, function, "Invalid epoll handle (id={})", id);
        return nullptr;
    }
    // The shared owner keeps the event queue and the condition variable alive for a thread that is
    // waiting on them when the epoll leaves the map.
    return it->second;
}

} // namespace

// A bound of 0 is raised to 1. With 0, Submit would neither find an idle worker nor start one, and
// its job would sit in the queue unrun.
HttpWorkerPool::HttpWorkerPool(std::size_t max_workers, Starter starter)
    : max_workers_(std::max<std::size_t>(max_workers, 1)), starter_(std::move(starter)) {}

// Waits for the worker threads to end. They are detached and cannot be joined, so `threads_` is
// the only record of them; they still drain the queue before they leave, which means destruction
// lasts as long as the remaining jobs.
HttpWorkerPool::~HttpWorkerPool() {
    std::unique_lock lock{mutex_};
    stopping_ = true;
    work_cv_.notify_all();
    ended_cv_.wait(lock, [this] { return threads_ == 0; });
}

// std::thread reports a failed start by throwing system_error. That becomes false here, so Submit
// can undo its bookkeeping.
bool HttpWorkerPool::StartDetachedThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Queues the job and wakes an idle worker or starts a new one while the bound allows. With a bound
// of 2 and both workers busy, a third job just stays queued until one of them loops back. False
// means the job was taken out of the queue again and will not run, so the caller must report the
// failure itself.
bool HttpWorkerPool::Submit(Job job) {
    std::uint64_t seq = 0;
    bool start = false;
    {
        std::scoped_lock lock{mutex_};
        // The number finds this job again after the lock was released; its position cannot,
        // because workers pop entries from the front in the meantime.
        seq = next_seq_++;
        queue_.push_back(Entry{seq, std::move(job)});
        if (idle_ > 0) {
            work_cv_.notify_one();
        } else if (threads_ < max_workers_) {
            // The thread is counted before it exists, under the same lock as the comparison.
            // Otherwise two callers could both see room for one more and exceed the bound.
            ++threads_;
            start = true;
        }
    }
    // The starter is called without `mutex_`, which the new worker takes as its first step, and a
    // slow thread start does not hold up other callers.
    if (!start || starter_([this] { WorkerLoop(); })) {
        return true;
    }
    std::scoped_lock lock{mutex_};
    // The start failed, so the count made above is taken back. The notification is for a
    // destructor that may be waiting for the count to reach 0.
    --threads_;
    ended_cv_.notify_all();
    if (threads_ != 0) {
        return true; // a live worker drains the queue
    }
    const auto it = std::find_if(queue_.begin(), queue_.end(), [seq](const Entry& e) { return e.seq == seq; });
    // A missing entry means another worker already took the job before it ended, so the submission
    // succeeded after all.
    if (it == queue_.end()) {
        return true;
    }
    queue_.erase(it);
    return false;
}

// Wakes the idle workers so that each tests the new bound. Going from 4 to 2 with four idle
// threads, the first two to wake see 4 > 2 and 3 > 2 and end, and the others see 2 > 2 fail and
// stay. A busy worker finishes its job before it looks.
void HttpWorkerPool::SetMaxWorkers(std::size_t max_workers) {
    std::scoped_lock lock{mutex_};
    max_workers_ = std::max<std::size_t>(max_workers, 1);
    work_cv_.notify_all();
}

// Counts jobs, not threads: those waiting plus those being run. Both numbers are read under one
// lock, so a job moving from the queue to a worker is not missed or counted twice.
std::size_t HttpWorkerPool::Busy() const {
    std::scoped_lock lock{mutex_};
    return queue_.size() + running_;
}

// The body of each worker thread. `mutex_` is held throughout except during the wait and while a
// job runs. Nothing here catches exceptions, so a job must not let one escape, as that would end
// the process.
void HttpWorkerPool::WorkerLoop() {
    std::unique_lock lock{mutex_};
    for (;;) {
        // Beyond the bound, or stopping with nothing left: this thread ends. The next one is woken
        // in case this one took a wake-up meant for a job.
        if (threads_ > max_workers_ || (stopping_ && queue_.empty())) {
            // The count and both notifications happen under the lock. The destructor therefore
            // cannot pass its wait and destroy the condition variables while this thread is still
            // using them.
            --threads_;
            work_cv_.notify_one();
            ended_cv_.notify_all();
            return;
        }
        if (queue_.empty()) {
            ++idle_;
            // Waits without a condition of its own. A wake-up may be spurious, or meant for a stop
            // or a new bound, so the loop goes back and tests everything from the top.
            work_cv_.wait(lock);
            --idle_;
            continue;
        }
        Job job = std::move(queue_.front().job);
        queue_.pop_front();
        // Counted as running before the lock is released, so Busy() does not drop to 0 between the
        // queue and the job.
        ++running_;
        lock.unlock();
        job();
        job = nullptr; // the job's captures die outside the lock too
        lock.lock();
        --running_;
    }
}

// The pool is allocated once and never deleted. Program exit therefore does not run its
// destructor, which would wait for transfers, and detached workers do not lose the mutex they use.
HttpWorkerPool& GetHttpWorkerPool() {
    static HttpWorkerPool* const pool = new HttpWorkerPool{kHttpMaxTransferWorkers};
    return *pool;
}

std::string RequestPathFromUrl(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return "/";
    }
    const std::size_t slash = url.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) {
        return "/";
    }
    std::string_view path = url.substr(slash);
    // Fragments name a place inside the answer and are never sent.
    path = path.substr(0, path.find('#'));
    return std::string{path};
}

// Reads the connection and template maps, so the caller must hold `m_mutex`; it cannot take the
// lock itself, because sceHttpSendRequest calls it with the lock held. The level test first avoids
// building texts that would not be written.
void LogSendRequestSettings(const HttpRequest& req, int reqId, std::uint64_t body_size) {
    if (!Common::Log::ShouldLog(Level::info)) {
        return;
    }
    HttpState& state = GetHttpState();
    std::string method = req.method_str;
    if (method.empty()) {
        method = req.method >= 0 && static_cast<std::size_t>(req.method) < kHttpMethodNames.size()
                     ? std::string{kHttpMethodNames[static_cast<std::size_t>(req.method)]}
                     : "(unset)";
    }
    LOG_INFO(Lib_Http, "--- SendRequest dump reqId={} ---", reqId);
    LOG_INFO(Lib_Http, "  method={} url={} body_size={}", method,
             req.url.empty() ? "(unset)" : RedactUrlForLog(req.url), body_size);
    const HttpConnection* conn = nullptr;
    const HttpTemplate* tmpl = nullptr;
    // The template is reached through the connection. If the connection is no longer in the map,
    // its lines and the template's are left out and the rest of the dump goes on.
    if (const auto c = state.connections.find(req.conn_id); c != state.connections.end()) {
        conn = &c->second;
        LOG_INFO(Lib_Http, "  connection: {}://{}:{} keep_alive={} secure={}", conn->scheme, conn->hostname,
                 conn->port, conn->keep_alive, conn->is_secure);
        if (const auto t = state.templates.find(conn->tmpl_id); t != state.templates.end()) {
            tmpl = &t->second;
            LOG_INFO(Lib_Http, "  template: ua=\"{}\" http_ver={} auto_proxy_conf={}", tmpl->user_agent,
                     tmpl->http_version, tmpl->auto_proxy_conf);
        }
    }
    const HttpSettings& s = req.settings;
    LOG_INFO(Lib_Http, "  timeouts: connect={}us send={}us recv={}us resolve={}us resolve_retry={}",
             s.connect_timeout_us, s.send_timeout_us, s.recv_timeout_us, s.resolve_timeout_us, s.resolve_retry);
    LOG_INFO(Lib_Http, "  flags: auto_redirect={} inflate_gzip={} accept_encoding_gzip={} nonblock={}",
             s.auto_redirect, s.inflate_gzip, s.accept_encoding_gzip, s.nonblock);
    LOG_INFO(Lib_Http, "  buffers: recv_block_size={} response_header_max={}", s.recv_block_size,
             s.response_header_max);
    LOG_INFO(Lib_Http, "  ssl_flags={:#x}", s.ssl_flags);
    if (!s.proxy_host.empty() || s.proxy_http_conf != 0 || s.proxy_wlan_conf != 0) {
        LOG_INFO(Lib_Http, "  proxy: {}:{} http_conf={} wlan_conf={}", s.proxy_host.empty() ? "(empty)" : s.proxy_host,
                 s.proxy_port, s.proxy_http_conf, s.proxy_wlan_conf);
    }
    if (req.epoll_id != 0) {
        LOG_INFO(Lib_Http, "  epoll: bound to epoll_id={} user_arg={}", req.epoll_id, req.epoll_user_arg);
    }
    auto dump = [](const char* origin, const HeaderList& headers) {
        for (const auto& [name, value] : headers) {
            // A secret header is skipped entirely, name included, so credentials do not reach the
            // log.
            if (!IsSecretHeaderName(name)) {
                LOG_INFO(Lib_Http, "  header[{}] {}: {}", origin, name, value);
            }
        }
    };
    if (tmpl != nullptr) {
        dump("template", tmpl->headers);
    }
    if (conn != nullptr) {
        dump("connection", conn->headers);
    }
    dump("request", req.headers);
    LOG_INFO(Lib_Http, "--- end dump reqId={} ---", reqId);
}

// Checks the request, freezes its settings into a plan and queues the transfer. A return of 0
// means only that the send was accepted: transfer errors come later through the getters,
// sceHttpGetLastErrno or the epoll event.
int sceHttpSendRequest(int reqId, const void* postData, std::uint64_t size) {
    LOG_INFO(Lib_Http, "called reqId={}, postData={}, size={}", reqId, postData, size);
    HttpState& state = GetHttpState();
    // Shared between the queued job and this function, which still needs it to publish a failure
    // when the pool refuses the job.
    auto work = std::make_shared<SendWork>();
    // The body is bounded and copied before anything changes: a refused body leaves the request
    // as it was, to be sent again.
    std::vector<std::uint8_t> body;
    if (postData != nullptr && size != 0) {
        // Tested before the allocation, because the size is a 64-bit number from the guest and
        // would otherwise decide how much memory is requested.
        if (size > kMaxRequestBodyBytes) {
            LOG_ERROR(Lib_Http, "reqId={}: body of {} bytes exceeds the limit of {} bytes", reqId, size,
                      kMaxRequestBodyBytes);
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        try {
            body.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            LOG_ERROR(Lib_Http, "reqId={}: no memory for a body of {} bytes", reqId, size);
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        // The guest may reuse or free its buffer as soon as this call returns, so the worker gets
        // a copy of its own.
        if (!GuestCopy::CopyFromGuest(body.data(), postData, body.size())) {
            LOG_ERROR(Lib_Http, "reqId={}: body at {} ({} bytes) is not readable", reqId, postData, size);
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    {
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        std::shared_ptr<HttpRequest> request = LookupRequest(state, reqId, __func__, Level::err);
        if (request == nullptr) {
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        HttpRequest& req = *request;
        // A request can be sent once. Sent and Aborted are final here, so another attempt needs a
        // new request.
        if (req.state == HttpRequestState::Sending || req.state == HttpRequestState::Sent) {
            LOG_ERROR(Lib_Http, "Request already sent (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_AFTER_SEND;
        }
        if (req.state == HttpRequestState::Aborted) {
            LOG_ERROR(Lib_Http, "Request was aborted (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        // Set under the same lock as the tests above, so of two threads sending the same request
        // one gets through and the other gets AFTER_SEND.
        req.state = HttpRequestState::Sending;
        req.cancel = std::make_shared<TransferCancel>();
        work->cancel = req.cancel;
        // `req` remains valid after the move, since `work` now owns the same request object.
        work->req_ptr = std::move(request);
        work->reqId = reqId;
        LogSendRequestSettings(req, reqId, size);

        SendRequestPlan& plan = work->plan;
        plan.method = req.method;
        plan.method_str = req.method_str;
        // A custom method without a name of its own is sent as PATCH.
        if (req.method == ORBIS_HTTP_METHOD_CUSTOM && plan.method_str.empty()) {
            plan.method_str = "PATCH";
        }
        plan.path = RequestPathFromUrl(req.url);
        plan.settings = req.settings;
        std::string template_user_agent;
        if (const auto c = state.connections.find(req.conn_id); c != state.connections.end()) {
            const HttpConnection& conn = c->second;
            plan.scheme = conn.scheme;
            plan.host = conn.hostname;
            plan.port = conn.port;
            if (const auto t = state.templates.find(conn.tmpl_id); t != state.templates.end()) {
                const HttpTemplate& tmpl = t->second;
                // Headers are gathered from the template, then the connection, then the request.
                // The lists are joined without removing duplicates, so a name set on two levels
                // appears twice in the plan.
                plan.headers = tmpl.headers;
                template_user_agent = tmpl.user_agent;
                plan.ctx_id = tmpl.ctx_id;
                plan.ctx_has_loaded_certs = state.contexts_with_loaded_certs.contains(tmpl.ctx_id);
                if (const auto cas = state.custom_ca_entries.find(tmpl.ctx_id); cas != state.custom_ca_entries.end()) {
                    plan.ctx_ca_certs = cas->second;
                }
            }
            plan.headers.insert(plan.headers.end(), conn.headers.begin(), conn.headers.end());
        }
        plan.headers.insert(plan.headers.end(), req.headers.begin(), req.headers.end());
        // Looks through the joined list, so a User-Agent set on any of the three levels suppresses
        // the default. Without one, the template's agent text is used, or the library's own text
        // when that is empty.
        const bool has_user_agent = std::any_of(plan.headers.begin(), plan.headers.end(),
                                                [](const auto& h) { return EqualsNoCase(h.first, "User-Agent"); });
        if (!has_user_agent) {
            plan.headers.emplace_back("User-Agent", !template_user_agent.empty() ? template_user_agent
                                                                                 : BuildLibhttpUserAgent(""));
        }
        if (kqemh_enabled()) {
            kqemh_add_game_headers(&plan.headers, plan.scheme, plan.host, plan.port);
        }
        for (const auto& [name, value] : plan.headers) {
            if (EqualsNoCase(name, "Content-Type")) {
                plan.content_type = value;
                break;
            }
        }
        // The copied body is moved into the plan, which avoids a second copy of what may be a
        // large buffer.
        plan.body = std::move(body);
    }
    work->online = OnlineEnabled();
    // Read without the lock: the job is not submitted yet, so no other thread uses `work` at this
    // point.
    const SendRequestPlan& plan = work->plan;
    LOG_INFO(Lib_Http, "reqId={} dispatched to async worker [{} {} {}://{}:{}{}]", reqId,
             work->online ? "ONLINE" : "OFFLINE", MethodName(plan.method), plan.scheme, plan.host, plan.port,
             RedactUrlForLog(plan.path));
    if (!GetHttpWorkerPool().Submit([work] { RunSendWork(*work); })) {
        // No worker could be started and none is running: report the failure as the result.
        LOG_ERROR(Lib_Http, "reqId={}: no transfer worker could be started", reqId);
        // The request is already in Sending, and without a published result a blocking getter
        // would wait without end. This must stay outside the locked block above, because
        // PublishResult takes `m_mutex` itself. The call still returns 0, and the failure arrives
        // like that of a transfer.
        PublishResult(*work, HttpResponse{}, ORBIS_HTTP_ERROR_OUT_OF_MEMORY, 0);
    }
    return 0;
}

// Returns the number of events written, 0 when none came in time, or an error code. `timeout` is
// in microseconds: 0 only polls and a negative value waits without limit.
int sceHttpWaitRequest(OrbisHttpEpollHandle eh, OrbisHttpNBEvent* nbev, int maxevents, int timeout) {
    LOG_DEBUG(Lib_Http, "called eh={}, nbev={}, maxevents={}, timeout={}", eh, static_cast<const void*>(nbev),
              maxevents, timeout);
    // Taken before the lock, so time spent waiting for `m_mutex` counts towards the timeout and
    // does not extend it.
    const auto call_time = std::chrono::steady_clock::now();
    HttpState& state = GetHttpState();
    // The events are taken under the lock into this thread's memory and written to the game's array
    // after it is released: a page of the array the GPU side holds is served then, not under the lock.
    std::vector<OrbisHttpNBEvent> taken;
    // The lambda exists to bound the lock: it is released when the lambda returns, ahead of the
    // copy to the guest below.
    const int result = [&] {
        std::unique_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        if (eh == nullptr || maxevents <= 0 || nbev == nullptr) {
            LOG_ERROR(Lib_Http, "InvalidValue (maxevents={}, eh={}, nbev={})", maxevents, eh,
                      static_cast<const void*>(nbev));
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        const int id = EpollIdFromHandle(eh);
        const std::shared_ptr<Epoll> epoll = FindEpoll(state, eh, __func__);
        if (epoll == nullptr) {
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        // Tested before the queue, so an aborted epoll returns ABORTED even with events pending,
        // and those stay queued. The flag is not cleared here, so a repeated call gets the same
        // answer while it is set.
        if (epoll->abort_requested) {
            LOG_INFO(Lib_Http, "epoll id={} already aborted, returning ABORTED", id);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        // Moves events in arrival order until the game's array is full. With 5 queued and
        // `maxevents` 3, this call takes 3 and the other 2 wait for the next one.
        auto drain = [&] {
            while (std::cmp_less(taken.size(), maxevents) && !epoll->events.empty()) {
                taken.push_back(epoll->events.front());
                epoll->events.pop_front();
            }
            return static_cast<int>(taken.size());
        };
        if (const int count = drain(); count > 0) {
            LOG_INFO(Lib_Http, "epoll id={} returned {} events (no wait)", id, count);
            return count;
        }
        // Reached with an empty queue. A poll, a destroyed epoll or a shutdown has nothing to wait
        // for, so the answer is 0 events.
        if (timeout == 0 || epoll->destroyed || state.shutting_down.load()) {
            return 0;
        }
        // Every reason to wake must be part of this condition. A notification for a reason missing
        // here would send the thread back to sleep.
        auto ready = [&] {
            return !epoll->events.empty() || epoll->destroyed || epoll->abort_requested ||
                   state.shutting_down.load();
        };
        if (timeout < 0) {
            epoll->cv.wait(lock, ready);
        } else {
            // The deadline counts from the call's entry: a timeout of 5000 ends 5 ms after it. If
            // it passes with nothing queued, the drain below finds no event and the result is 0.
            epoll->cv.wait_until(lock, call_time + std::chrono::microseconds{timeout}, ready);
        }
        // An abort takes precedence over events that arrived during the wait; they are not
        // drained.
        if (epoll->abort_requested) {
            LOG_INFO(Lib_Http, "epoll id={} woken by abort, returning ABORTED", id);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        const int count = drain();
        if (epoll->destroyed) {
            LOG_INFO(Lib_Http, "epoll id={} woken because destroyed; returning {} events", id, count);
        } else {
            LOG_INFO(Lib_Http, "epoll id={} returned {} events after wait", id, count);
        }
        return count;
    }();
    // Errors and timeouts leave `taken` empty, so the guest array is written only when there are
    // events to hand over.
    if (!taken.empty() && !GuestCopy::CopyToGuest(nbev, taken.data(), taken.size() * sizeof(OrbisHttpNBEvent))) {
        LOG_ERROR(Lib_Http, "nbev={} ({} events) is not writable", static_cast<const void*>(nbev), taken.size());
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return result;
}

int sceHttpAbortWaitRequest(OrbisHttpEpollHandle eh) {
    LOG_INFO(Lib_Http, "called eh={}", eh);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    if (eh == nullptr) {
        LOG_ERROR(Lib_Http, "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const std::shared_ptr<Epoll> epoll = FindEpoll(state, eh, __func__);
    if (epoll == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The flag is set before the wake-up and under the lock, so a waiter either sees it on its
    // first test or is woken by the notification. It stays set, which also makes later waits on
    // this epoll return ABORTED.
    epoll->abort_requested = true;
    epoll->cv.notify_all();
    LOG_INFO(Lib_Http, "epoll id={} abort requested", EpollIdFromHandle(eh));
    return 0;
}

// Ends a request that is not finished yet. The worker's late result is then dropped in
// PublishResult, which also means that no epoll event is posted for it.
int sceHttpAbortRequest(int reqId) {
    LOG_INFO(Lib_Http, "called reqId={}", reqId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const std::shared_ptr<HttpRequest> found = LookupRequest(state, reqId, __func__, Level::err);
    if (found == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    HttpRequest& request = *found;
    // A request that was never sent can be aborted too; a later send then returns ABORTED.
    if (request.state == HttpRequestState::Created || request.state == HttpRequestState::Sending) {
        request.state = HttpRequestState::Aborted;
        // `cancel` is created by the send, so it is null for a request still in Created. The state
        // is changed first, under the lock that PublishResult needs, so the cancelled transfer
        // finds the request already Aborted.
        if (request.cancel != nullptr) {
            request.cancel->Cancel();
        }
        request.cv.notify_all();
        LOG_INFO(Lib_Http, "reqId={} marked Aborted", reqId);
        return 0;
    }
    // Aborting a finished or already aborted request succeeds without changing anything, so a
    // response that has arrived can still be read.
    LOG_INFO(Lib_Http, "reqId={} already Sent/Aborted, no-op", reqId);
    return 0;
}

int sceHttpAbortRequestForce(int reqId) {
    LOG_INFO(Lib_Http, "called reqId={}", reqId);
    // Does the same as the plain abort. The lock is taken in there, so it must not be taken here.
    return sceHttpAbortRequest(reqId);
}

int sceHttpGetLastErrno(int reqId, int* errNum) {
    LOG_INFO(Lib_Http, "called reqId={}, errNum={}", reqId, static_cast<const void*>(errNum));
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    if (errNum == nullptr) {
        LOG_ERROR(Lib_Http, "errNum output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Unlike the response getters, this does not wait: it reports whatever error the request holds
    // now, even while the transfer is running.
    const std::shared_ptr<HttpRequest> request = LookupRequest(state, reqId, __func__, Level::debug);
    if (request == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (!GuestCopy::StoreToGuest(errNum, request->last_errno)) {
        LOG_ERROR(Lib_Http, "errNum={} is not writable", static_cast<const void*>(errNum));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

int sceHttpGetStatusCode(int reqId, int* statusCode) {
    LOG_DEBUG(Lib_Http, "called reqId={}", reqId);
    HttpState& state = GetHttpState();
    std::unique_lock lock{state.m_mutex};
    std::shared_ptr<HttpRequest> request;
    if (const int code = FindSentRequest(state, lock, reqId, __func__, statusCode != nullptr,
                                         "statusCode output pointer is null", NotReady::EagainStatus, request);
        code != 0) {
        return code;
    }
    const HttpResponse& res = request->res;
    // A status of 0 with an error set means the transfer failed before a status line arrived. The
    // game gets an error code here and reads the cause with sceHttpGetLastErrno.
    if (res.status_code == 0 && request->last_errno != 0) {
        LOG_INFO(Lib_Http, "reqId={} transport failure, errno={:#x}, returning BEFORE_SEND", reqId,
                 static_cast<std::uint32_t>(request->last_errno));
        return ORBIS_HTTP_ERROR_BEFORE_SEND;
    }
    if (!GuestCopy::StoreToGuest(statusCode, res.status_code)) {
        LOG_ERROR(Lib_Http, "statusCode={} is not writable", static_cast<const void*>(statusCode));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_INFO(Lib_Http, "reqId={} status={}", reqId, HttpStatusLabel(res.status_code));
    return 0;
}

// Reports the length found for the response together with a result code that qualifies it. In
// non-blocking mode an unfinished request gives BEFORE_SEND here, whereas the other three getters
// give EAGAIN.
int sceHttpGetResponseContentLength(int reqId, int* result, std::uint64_t* contentLength) {
    LOG_INFO(Lib_Http, "called reqId={}, result={}, contentLength={}", reqId, static_cast<const void*>(result),
             static_cast<const void*>(contentLength));
    HttpState& state = GetHttpState();
    std::unique_lock lock{state.m_mutex};
    std::shared_ptr<HttpRequest> request;
    if (const int code = FindSentRequest(state, lock, reqId, __func__, result != nullptr && contentLength != nullptr,
                                         "result or contentLength output pointer is null", NotReady::BeforeSend,
                                         request);
        code != 0) {
        return code;
    }
    // The two values are stored one after the other. If the first store is refused, the second is
    // not attempted.
    if (!GuestCopy::StoreToGuest(result, request->res.content_length_result) ||
        !GuestCopy::StoreToGuest(contentLength, request->res.content_length)) {
        LOG_ERROR(Lib_Http, "result={} or contentLength={} is not writable", static_cast<const void*>(result),
                  static_cast<const void*>(contentLength));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_INFO(Lib_Http, "reqId={} result={:#x} contentLength={}", reqId,
             static_cast<std::uint32_t>(request->res.content_length_result), request->res.content_length);
    return 0;
}

int sceHttpGetAllResponseHeaders(int reqId, char** header, std::uint64_t* headerSize) {
    LOG_INFO(Lib_Http, "called reqId={}, header={}, headerSize={}", reqId, static_cast<const void*>(header),
             static_cast<const void*>(headerSize));
    HttpState& state = GetHttpState();
    std::unique_lock lock{state.m_mutex};
    std::shared_ptr<HttpRequest> request;
    if (const int code = FindSentRequest(state, lock, reqId, __func__, header != nullptr && headerSize != nullptr,
                                         "header or headerSize output pointer is null", NotReady::EagainReadLike,
                                         request);
        code != 0) {
        return code;
    }
    // The guest receives a pointer into the request's own string and not a copy. The block is
    // therefore valid only while the request lives and this string is left unchanged.
    std::string& blob = request->res.all_headers_blob;
    // With no headers the game gets a null pointer and size 0, not the address of an empty string.
    char* const block = blob.empty() ? nullptr : blob.data();
    if (!GuestCopy::StoreToGuest(header, block) || !GuestCopy::StoreToGuest(headerSize, std::uint64_t{blob.size()})) {
        LOG_ERROR(Lib_Http, "header={} or headerSize={} is not writable", static_cast<const void*>(header),
                  static_cast<const void*>(headerSize));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (blob.empty()) {
        LOG_INFO(Lib_Http, "reqId={} returning empty headers blob", reqId);
        return 0;
    }
    LOG_INFO(Lib_Http, "reqId={} returning {} bytes of headers", reqId, blob.size());
    return 0;
}

// Hands out the body piece by piece, with `read_cursor` remembering how far the game has read. A
// return of 0 for a nonzero size means the end of the body.
int sceHttpReadData(int reqId, void* data, std::uint64_t size) {
    LOG_INFO(Lib_Http, "called reqId={}, data={}, size={}", reqId, data, size);
    HttpState& state = GetHttpState();
    std::unique_lock lock{state.m_mutex};
    std::shared_ptr<HttpRequest> request;
    if (const int code = FindSentRequest(state, lock, reqId, __func__, data != nullptr,
                                         "data output pointer is null", NotReady::EagainReadLike, request);
        code != 0) {
        return code;
    }
    HttpResponse& res = request->res;
    // The count is returned as an int: one call hands out at most INT_MAX bytes.
    const std::uint64_t left = res.body.size() - res.read_cursor;
    // With a 10-byte body, the cursor at 8 and a size of 5, 2 bytes are left, so n is 2 and the
    // next call returns 0. Since n never exceeds what is left, the cursor cannot pass the end and
    // the subtraction above cannot wrap.
    const std::uint64_t n = std::min<std::uint64_t>({size, left, 0x7fffffffu});
    // Through the checked copy: a buffer the guest cannot write is refused and the cursor stays.
    if (n != 0 && !GuestCopy::CopyToGuest(data, res.body.data() + res.read_cursor, n)) {
        LOG_ERROR(Lib_Http, "data={} ({} bytes) is not writable", data, n);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    res.read_cursor += n;
    LOG_INFO(Lib_Http, "reqId={} copied {} bytes (cursor {}/{}) ", reqId, n, res.read_cursor, res.body.size());
    return static_cast<int>(n);
}

int sceHttpAddRequestHeader(int id, const char* name, const char* value, std::int32_t mode) {
    // Worked out before the first log line, so neither the name nor the value of a secret header
    // is written there or in the closing line.
    const bool secret = name != nullptr && IsSecretHeaderName(name);
    if (!secret) {
        LOG_INFO(Lib_Http, "called id={}, name={}, value={}, mode={}", id, LogText(name), LogText(value), mode);
    }
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    // The cast covers both ends with one comparison: a mode of -1 becomes 4294967295 and is
    // refused like any value above ADD.
    if (static_cast<std::uint32_t>(mode) > ORBIS_HTTP_HEADER_ADD) {
        LOG_ERROR(Lib_Http, "Invalid mode={} (must be OVERWRITE=0 or ADD=1)", mode);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (name == nullptr || value == nullptr) {
        LOG_ERROR(Lib_Http, "name or value is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // A line break would let the texts write further header lines or a body of their own.
    if (HasLineBreak(name) || HasLineBreak(value)) {
        LOG_ERROR(Lib_Http, "header name or value contains CR/LF (header injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const char* level = "";
    HeaderList* headers = ResolveHeaders(state, id, level);
    if (headers == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Overwriting clears every pair of that name, but only in the list of this id. The same header
    // on another level stays and is still merged into the plan at send time.
    if (mode == ORBIS_HTTP_HEADER_OVERWRITE) {
        RemoveHeaderNamed(*headers, name);
    }
    // The pair copies both texts, so the guest may free its strings afterwards. A transfer already
    // sent works from its plan and does not see the new header.
    headers->emplace_back(name, value);
    if (!secret) {
        LOG_INFO(Lib_Http, "added header at {} id={}: {}: {} (mode={}, total now {})", level, id, name, value, mode,
                 headers->size());
    }
    return 0;
}

int sceHttpRemoveRequestHeader(int id, const char* name) {
    LOG_INFO(Lib_Http, "called id={}, name={}", id, LogText(name));
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    // A null name is answered like a header that does not exist, with NOT_FOUND, whereas adding a
    // header with a null name gives INVALID_VALUE.
    if (name == nullptr) {
        LOG_ERROR(Lib_Http, "name is null");
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    const char* level = "";
    HeaderList* headers = ResolveHeaders(state, id, level);
    if (headers == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Removes every occurrence in any letter case, but only in the list of this id; the count
    // separates success from NOT_FOUND.
    const std::size_t removed = RemoveHeaderNamed(*headers, name);
    if (removed == 0) {
        LOG_INFO(Lib_Http, "no header '{}' found at {} id={}", name, level, id);
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    LOG_INFO(Lib_Http, "removed {} occurrence(s) of '{}' from {} id={} (total now {})", removed, name, level, id,
             headers->size());
    return 0;
}

} // namespace Libraries::Http
