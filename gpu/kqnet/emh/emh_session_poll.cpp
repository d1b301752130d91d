// The session service's event channel: a long-polling host thread that hands each event to the
// matchmaking layer's handler and then acknowledges it, backing off on failures; and the
// keepalive thread that re-checks the STUN-mapped endpoint and tells the service when it changed.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/libraries/network/http_cancel.h"
#include "emh/emh_internal.h"
#include "kqnet_glue_notify.h"
#include "shim/common/printable_text.h"

namespace KqEmh {

namespace {

constexpr int kPollWaitMs = 25000;
constexpr int kPollSlackMs = 5000;
constexpr int kNoWaitTimeoutMs = 4000;
constexpr int kNoWaitPauseMs = 250;
constexpr int kAckTimeoutMs = 4000;
constexpr int kFirstBackoffMs = 1000;
constexpr int kLongestBackoffMs = 30000;
constexpr int kRefusedPauseMs = 60000;
constexpr int kKeepaliveMs = 15000;
// A poll the service has held this long found nothing queued when it arrived.
constexpr std::int64_t kQuietPollMs = 1000;

using Switch = std::shared_ptr<Libraries::Http::TransferCancel>;

// The thread outlives every static destructor, so what it waits on is never destroyed.
struct Channel {
    std::mutex pollmu;
    std::condition_variable pollcv;
    std::function<void(const Json&)> handler; // guarded by pollmu
    std::int64_t cursor = 0;                  // guarded by pollmu; written by the current poller only
    std::atomic<bool> pollrun{false};
    std::atomic<std::uint64_t> pollgen{0};
    std::atomic<std::int64_t> poll_until{0};
    Switch poll_stop; // guarded by pollmu: thrown by PollerStop, ends the poller's request in flight
    std::atomic<std::int64_t> poll_sent{0};   // when the poll in flight was sent; 0: none in flight
    std::atomic<std::int64_t> caught_up{0};   // when the last poll that was answered and handled was sent

    std::mutex keepmu;
    std::condition_variable keepcv;
    std::atomic<bool> keeprun{false};
    std::atomic<std::uint64_t> keepgen{0};
    std::atomic<std::int64_t> keep_until{0};
    Switch keep_stop; // guarded by keepmu

    std::atomic<int> threads{0}; // poller and keepalive threads that have not returned
};

Channel& C() {
    static Channel* const channel = new Channel;
    return *channel;
}

bool PollLogOn() {
    static const bool on = [] {
        const char* value = std::getenv("KQ_EMH_POLL_LOG");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

bool PollerCurrent(std::uint64_t generation) {
    return C().pollrun.load() && C().pollgen.load() == generation;
}

bool KeepaliveCurrent(std::uint64_t generation) {
    return C().keeprun.load() && C().keepgen.load() == generation;
}

// Waits on `cv` until `ms` have passed on the back end's clock or `current` turns false. The wait
// itself is in real time for what is left on that clock: a test that moves its clock wakes it.
template <typename Current>
void PauseOn(std::mutex& mu, std::condition_variable& cv, std::atomic<std::int64_t>& until_slot, std::int64_t ms,
             Current current) {
    std::unique_lock lock{mu};
    const std::int64_t until = NowMs() + ms;
    until_slot.store(until);
    while (current()) {
        const std::int64_t left = until - NowMs();
        if (left <= 0) {
            break;
        }
        cv.wait_for(lock, std::chrono::milliseconds{left});
    }
    until_slot.store(0);
}

void PollerPause(std::uint64_t generation, std::int64_t ms) {
    PauseOn(C().pollmu, C().pollcv, C().poll_until, ms, [generation] { return PollerCurrent(generation); });
}

std::uint32_t RandomSeed() {
    std::uint32_t seed = 0;
    if (::getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
        seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

// The event and its acknowledgement belong to `generation`: a poller that was stopped or replaced
// while its request was in flight takes neither the handler nor the cursor.
void HandleEvent(std::uint64_t generation, const std::string& me, const Json& reply, std::int64_t next) {
    std::function<void(const Json&)> handler;
    {
        std::scoped_lock lock{C().pollmu};
        if (!PollerCurrent(generation)) {
            return;
        }
        handler = C().handler;
    }
    Log("np: event #%lld %s", static_cast<long long>(IntOf(reply, "EventId", 0)),
        Common::PrintableText(StrOf(reply, "Name", "")).c_str());
    if (handler) {
        try {
            handler(reply);
        } catch (const std::exception& e) {
            Log("np: event handler: %s", Common::PrintableText(e.what()).c_str());
        } catch (...) {
            Log("np: event handler: unknown exception");
        }
    }
    Json ack_reply;
    std::string ack_error;
    Detail::Post("/np/events/ack", Json{{"OnlineId", me}, {"Cursor", next}}, ack_reply, ack_error, kAckTimeoutMs);
}

void PublishCursor(std::uint64_t generation, std::int64_t cursor) {
    std::scoped_lock lock{C().pollmu};
    if (PollerCurrent(generation)) {
        C().cursor = cursor;
    }
}

void PollerMain(std::uint64_t generation, const Switch& stop) {
    const Detail::CancelScope scope{stop.get()};
    const std::string me = OnlineId();
    Detail::PollState state;
    while (PollerCurrent(generation)) {
        const Json request = Detail::PollRequest(state, me);
        const std::int64_t start = NowMs();
        C().poll_sent.store(start);
        Json reply;
        std::string error;
        const bool ok = Detail::Post("/np/events/poll", request, reply, error, Detail::PollTimeoutMs(state));
        C().poll_sent.store(0);
        if (PollLogOn()) {
            Log("np: poll WaitMs %d -> %s in %lld ms (WaitMaxMs %lld, HasEvent %lld)", state.wait,
                ok ? "answer" : Common::PrintableText(error).c_str(), static_cast<long long>(NowMs() - start),
                static_cast<long long>(ok ? IntOf(reply, "WaitMaxMs", 0) : 0),
                static_cast<long long>(ok ? IntOf(reply, "HasEvent", 0) : 0));
        }
        if (!PollerCurrent(generation)) {
            break;
        }
        const Detail::PollStep step = Detail::PollOutcome(state, ok, reply, !ok && Refused());
        if (step.handle) {
            HandleEvent(generation, me, reply, step.ack_cursor);
        }
        if (ok) {
            // Everything the service had queued when it got this poll has now been handled.
            std::int64_t seen = C().caught_up.load();
            while (seen < start && !C().caught_up.compare_exchange_weak(seen, start)) {
            }
        }
        PublishCursor(generation, state.cursor);
        if (step.pause_ms > 0) {
            PollerPause(generation, step.jitter ? Detail::Jitter(step.pause_ms) : step.pause_ms);
        }
    }
}

std::string MappedText() {
    const auto [addr, port] = Detail::Mapped();
    return addr + ":" + std::to_string(port);
}

void KeepaliveMain(std::uint64_t generation, const Switch& stop) {
    const Detail::CancelScope scope{stop.get()};
    std::string last = MappedText();
    for (;;) {
        PauseOn(C().keepmu, C().keepcv, C().keep_until, kKeepaliveMs,
                [generation] { return KeepaliveCurrent(generation); });
        if (!KeepaliveCurrent(generation)) {
            return;
        }
        Detail::MappedRefresh(true, Cfg().stun, Cfg().np_base);
        const std::string now = MappedText();
        if (now == last || now == ":0") {
            continue;
        }
        Log("stun: our address is now %s (was %s); telling the server", now.c_str(), last.c_str());
        Detail::ServerSignalingUpdate();
        last = now;
    }
}

template <typename Main>
bool StartThread(Main main, std::uint64_t generation, Switch stop) {
    C().threads.fetch_add(1);
    try {
        std::thread{[main, generation, stop = std::move(stop)] {
            main(generation, stop);
            C().threads.fetch_sub(1);
        }}.detach();
        return true;
    } catch (const std::system_error& e) {
        C().threads.fetch_sub(1);
        Log("np: the event channel's thread did not start: %s", e.what());
        return false;
    }
}

} // namespace

void PollerStart(std::function<void(const Json&)> handler) {
    Channel& c = C();
    std::scoped_lock lock{c.pollmu};
    c.handler = std::move(handler);
    if (c.pollrun.exchange(true)) {
        return;
    }
    c.cursor = 0;
    c.poll_stop = std::make_shared<Libraries::Http::TransferCancel>();
    if (!StartThread(PollerMain, ++c.pollgen, c.poll_stop)) {
        c.pollrun.store(false);
        return;
    }
    // A keepalive thread of an earlier start may still be in its STUN query: the new generation
    // retires it, so only one update is ever sent per change. `keepmu` inside `pollmu`: nothing
    // takes the two the other way round.
    std::scoped_lock keep{c.keepmu};
    if (!c.keeprun.exchange(true)) {
        c.keep_stop = std::make_shared<Libraries::Http::TransferCancel>();
        if (!StartThread(KeepaliveMain, ++c.keepgen, c.keep_stop)) {
            c.keeprun.store(false);
        }
    }
}

void PollerStop() {
    Channel& c = C();
    {
        std::scoped_lock lock{c.keepmu};
        c.keeprun.store(false);
        if (c.keep_stop) {
            c.keep_stop->Cancel();
        }
        c.keepcv.notify_all();
    }
    {
        std::scoped_lock lock{c.pollmu};
        c.pollrun.store(false);
        // A long poll in flight ends now, not when the service answers.
        if (c.poll_stop) {
            c.poll_stop->Cancel();
        }
        c.pollcv.notify_all();
    }
}

namespace Detail {

std::int64_t PollerPauseUntil() {
    return C().poll_until.load();
}

std::int64_t KeepalivePauseUntil() {
    return C().keep_until.load();
}

void WakeEventChannel() {
    {
        std::scoped_lock lock{C().keepmu};
        C().keepcv.notify_all();
    }
    std::scoped_lock lock{C().pollmu};
    C().pollcv.notify_all();
}

int EventChannelThreads() {
    return C().threads.load();
}

bool EventsCaughtUp(std::int64_t since_ms) {
    Channel& c = C();
    if (!c.pollrun.load()) {
        return true;
    }
    if (c.caught_up.load() > since_ms) {
        return true;
    }
    // A long poll answers at once when an event is queued: one held a while since `since_ms` shows
    // that none was.
    const std::int64_t sent = c.poll_sent.load();
    return sent != 0 && NowMs() - std::max(sent, since_ms) >= kQuietPollMs;
}

std::int64_t PollerCursor() {
    std::scoped_lock lock{C().pollmu};
    return C().cursor;
}

Json PollRequest(const PollState& state, const std::string& online_id) {
    Json request{{"OnlineId", online_id}, {"Cursor", state.cursor}, {"Categories", Json::array({"matching2"})}};
    if (state.wait > 0) {
        request["WaitMs"] = state.wait;
    }
    return request;
}

int PollTimeoutMs(const PollState& state) {
    return state.wait > 0 ? state.wait + kPollSlackMs : kNoWaitTimeoutMs;
}

PollStep PollOutcome(PollState& state, bool ok, const Json& reply, bool refused) {
    PollStep step;
    if (!ok) {
        // The next poll asks for the same wait.
        if (refused) {
            step.pause_ms = kRefusedPauseMs;
        } else {
            state.backoff = state.backoff == 0 ? kFirstBackoffMs : std::min(state.backoff * 2, kLongestBackoffMs);
            step.pause_ms = state.backoff;
            step.jitter = true;
        }
        return step;
    }
    const std::int64_t max = IntOf(reply, "WaitMaxMs", 0);
    state.wait = max <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(max, kPollWaitMs));
    state.backoff = 0;
    const std::int64_t next = IntOf(reply, "NextCursor", state.cursor);
    if (IntOf(reply, "HasEvent", 0) == 0) {
        state.cursor = std::max(state.cursor, next);
        step.pause_ms = state.wait == 0 ? kNoWaitPauseMs : 0;
        return step;
    }
    // An event's cursor is taken as the service names it, also when it is lower.
    step.handle = true;
    step.ack_cursor = next;
    state.cursor = next;
    return step;
}

int Jitter(int ms) {
    thread_local std::mt19937 generator{RandomSeed()};
    std::uniform_real_distribution<double> factor{0.8, 1.2};
    return static_cast<int>(ms * factor(generator));
}

} // namespace Detail

} // namespace KqEmh
