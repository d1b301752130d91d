// Sending guest HTTP requests and reading their outcome: the send step (a snapshot of the request
// taken under the library lock and handed to a bounded pool of transfer workers), the waits and
// aborts, the response getters and the request-header lists.
//
// Every export is a guest entry point and a plain C++ function. Exports run on guest threads and
// take `HttpState::m_mutex`; only the response wait and sceHttpWaitRequest release it, inside
// their condition-variable waits. Transfer workers never hold the lock across network activity and
// take it once to publish a result (state, response, last error, wake-ups and the epoll event in
// one step). Nothing here calls back into the caller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

/// Runs request transfers on at most `max_workers` threads at a time and queues the rest in
/// submission order. Threads are started on demand and then stay, waiting for work (starting a
/// thread per transfer costs more than a small transfer). Jobs run without the pool's lock held;
/// that lock is never held while a job runs or a thread is started.
class HttpWorkerPool {
public:
    using Job = std::function<void()>;
    /// Starts a thread that runs its argument; false when no thread could be started.
    using Starter = std::function<bool(std::function<void()>)>;

    explicit HttpWorkerPool(std::size_t max_workers, Starter starter = StartDetachedThread);
    /// Lets the queued jobs finish, then waits for every worker thread to end.
    ~HttpWorkerPool();
    HttpWorkerPool(const HttpWorkerPool&) = delete;
    HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

    /// Queues `job`. False when the job will never run: no worker was running and none could be
    /// started; the job is then dropped and the caller reports the failure itself.
    bool Submit(Job job);
    /// Workers beyond the new bound end once they are idle.
    void SetMaxWorkers(std::size_t max_workers);
    /// Jobs queued or running.
    std::size_t Busy() const;

    static bool StartDetachedThread(std::function<void()> body);

private:
    struct Entry {
        std::uint64_t seq;
        Job job;
    };
    void WorkerLoop();

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;  // a job was queued, the bound shrank or the pool stops
    std::condition_variable ended_cv_; // a worker thread ended
    std::deque<Entry> queue_;
    std::size_t threads_ = 0; // live worker threads
    std::size_t idle_ = 0;    // of those, waiting for a job
    std::size_t running_ = 0; // jobs in progress
    std::size_t max_workers_;
    std::uint64_t next_seq_ = 0;
    bool stopping_ = false;
    Starter starter_;
};

inline constexpr std::size_t kHttpMaxTransferWorkers = 16;

/// The process's transfer pool (never destroyed, like the library state).
HttpWorkerPool& GetHttpWorkerPool();

/// The path a request URL sends: from the first '/' after "://" (query kept, fragment cut), or
/// "/" when there is none.
std::string RequestPathFromUrl(std::string_view url);

/// The settings dump written at every send. Caller holds `m_mutex`.
void LogSendRequestSettings(const HttpRequest& req, int reqId, std::uint64_t body_size);

/// The largest request body a send accepts.
inline constexpr std::uint64_t kMaxRequestBodyBytes = kDefaultMaxBodyBytes;

/// Copies and bounds the body (through the checked guest copy) before the request changes: on
/// any failure the request is left as it was and may be sent again. An unreadable body gives
/// ORBIS_HTTP_ERROR_INVALID_VALUE, one past kMaxRequestBodyBytes ORBIS_HTTP_ERROR_OUT_OF_MEMORY.
int sceHttpSendRequest(int reqId, const void* postData, std::uint64_t size);

int sceHttpWaitRequest(OrbisHttpEpollHandle eh, OrbisHttpNBEvent* nbev, int maxevents, int timeout);
int sceHttpAbortWaitRequest(OrbisHttpEpollHandle eh);
int sceHttpAbortRequest(int reqId);
int sceHttpAbortRequestForce(int reqId);
int sceHttpGetLastErrno(int reqId, int* errNum);

int sceHttpGetStatusCode(int reqId, int* statusCode);
int sceHttpGetResponseContentLength(int reqId, int* result, std::uint64_t* contentLength);
/// The block is handed out in place: valid until the request is deleted.
int sceHttpGetAllResponseHeaders(int reqId, char** header, std::uint64_t* headerSize);
int sceHttpReadData(int reqId, void* data, std::uint64_t size);

enum OrbisHttpHeaderModes : int { ORBIS_HTTP_HEADER_OVERWRITE = 0, ORBIS_HTTP_HEADER_ADD = 1 };

int sceHttpAddRequestHeader(int id, const char* name, const char* value, std::int32_t mode);
int sceHttpRemoveRequestHeader(int id, const char* name);

} // namespace Libraries::Http
