// The session back end's front door: configuration, the signed-in account, status lines, the
// start-up entry points, the "EMH:np" dispatcher and the game image hooks.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/libraries/network/http_origin.h"
#include "core/libraries/np/np_types.h"
#include "core/net/p2p_peer_rule.h"
#include "emh/emh_internal.h"
#include "kqnet_glue.h"
#include "kqnet_glue_notify.h"
#include "runtime_gpu_services.h"
#include "shim/common/printable_text.h"

namespace KqEmh {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void StripTrailingSlashes(std::string& text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
}

// strtol's prefix rule (leading blanks, a sign, digits up to the first non-digit), without its
// overflow into LONG_MAX mattering: anything outside 1 to 65535 falls back.
int ParsePort(const std::string& text) {
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return (errno == 0 && value >= 1 && value <= 65535) ? static_cast<int>(value) : 3658;
}

Config BuildConfig() {
    Config c;
    // No service host is built in: without KQ_EMH_SERVER the back end has nowhere to sign in.
    c.np_base = Env("KQ_EMH_SERVER");
    StripTrailingSlashes(c.np_base);
    c.auth_base = Env("KQ_EMH_AUTH");
    StripTrailingSlashes(c.auth_base);
    c.stun = Env("KQ_EMH_STUN");
    c.ruleset = Env("KQ_EMH_RULESET");
    if (c.ruleset.empty()) {
        c.ruleset = "vanilla";
    }
    c.client = Env("KQ_CLIENT_VERSION");
    if (c.client.empty()) {
        c.client = "NocthraButPc";
    }
    std::replace(c.client.begin(), c.client.end(), ' ', '/');
    c.p2p_addr = Env("KQ_EMH_P2P_ADDR");
    if (const std::string port = Env("KQ_P2P_PORT"); !port.empty()) {
        c.p2p_port = ParsePort(port);
    }
    c.verify_tls = Env("KQ_EMH_VERIFY_TLS") != "0";
    if (!c.verify_tls) {
        Log("KQ_EMH_VERIFY_TLS=0: the session service's TLS certificate goes unchecked");
    }
    return c;
}

std::mutex g_account_mu;
std::string g_name;
std::string g_token;
bool g_loaded = false;
bool g_refused = false;
std::atomic<int> g_p2p_bound{0};

void LoadAccountLocked() {
    if (g_loaded) {
        return;
    }
    g_loaded = true;
    g_name = Env("KQ_EMH_ONLINE_ID").substr(0, 16);
    g_token = Env("KQ_EMH_TOKEN");
}

} // namespace

const Config& Cfg() {
    static const Config config = BuildConfig();
    return config;
}

bool Trace() {
    static const bool trace = Env("KQ_EMH_TRACE") == "1";
    return trace;
}

void Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::printf("EMH: %s\n", text);
    std::fflush(stdout);
}

std::string AccountName() {
    std::scoped_lock lock{g_account_mu};
    LoadAccountLocked();
    return g_name;
}

std::string AccountToken() {
    std::scoped_lock lock{g_account_mu};
    LoadAccountLocked();
    return g_token;
}

bool SignedIn() {
    std::scoped_lock lock{g_account_mu};
    LoadAccountLocked();
    return !g_name.empty() && !g_token.empty();
}

std::string OnlineId() {
    std::string name = AccountName();
    return name.empty() ? "Player" : name;
}

bool Refused() {
    std::scoped_lock lock{g_account_mu};
    return g_refused;
}

void MarkRefused(const std::string& reason) {
    std::string name;
    {
        std::scoped_lock lock{g_account_mu};
        if (g_refused) {
            return;
        }
        g_refused = true;
        LoadAccountLocked();
        name = g_name;
    }
    Log("the server refused this PC's sign-in as %s (%s): sign in again on the launcher's Online page; until then "
        "nobody can summon or invite this player",
        Common::PrintableText(name).c_str(), Common::PrintableText(reason).c_str());
}

int P2pPort() {
    const int bound = g_p2p_bound.load();
    return bound > 0 ? bound : Cfg().p2p_port;
}

void SetP2pPortBound(int port) {
    g_p2p_bound.store(port);
}

void Register(Core::Loader::SymbolsResolver* resolver) {
    RegisterNet(resolver);
    RegisterMatching2(resolver);
    RegisterNp(resolver);
}

void Initialize() {
    const Config& config = Cfg();
    std::string name;
    bool token = false;
    {
        std::scoped_lock lock{g_account_mu};
        LoadAccountLocked();
        name = g_name;
        token = !g_token.empty();
    }
    if (config.np_base.empty()) {
        Log("no session service is set (KQ_EMH_SERVER): the game stays offline");
        return;
    }
    // Players on this host's loopback only when the service runs here too: every player on one PC.
    const Libraries::Http::Origin service = Libraries::Http::ParseOrigin(config.np_base);
    Core::Net::P2P::SetLoopbackPeers(service.valid && Libraries::Http::IsLoopbackHost(service.host));
    if (name.empty() || !token) {
        Log("not signed in to Emberhall (the launcher's Online page): the game stays offline");
        return;
    }
    Log("Emberhall as %s: session service %s, P2P port %d", Common::PrintableText(name).c_str(),
        Common::PrintableText(config.np_base).c_str(), config.p2p_port);
}

// ---- Dispatcher ----

namespace {

struct Due {
    Detail::Clock::time_point at;
    int prio;
    std::uint64_t seq;
    std::function<void()> fn;
};

bool OrdersBefore(const Due& a, const Due& b) {
    if (a.at != b.at) {
        return a.at < b.at;
    }
    if (a.prio != b.prio) {
        return a.prio < b.prio;
    }
    return a.seq < b.seq;
}

// The thread outlives every static destructor, so what it waits on is never destroyed.
struct Dispatcher {
    std::mutex dmu;
    std::condition_variable dcv;
    std::deque<Due> due;         // sorted: front is the next job due
    std::uint64_t seq = 0;       // next submission number
    bool started = false;
    bool running = false;        // a job is being run
    std::size_t notifications = 0; // queued jobs of the two notification priorities
    std::uint64_t dropped = 0;     // notifications dropped at the bound
    bool dropping = false;         // within a burst of drops (one warning each)
};

// Room and signaling events the service causes: a service that sends them faster than the game's
// callbacks return must not grow the queue without end. The game's own requests are never dropped.
bool IsNotification(int prio) {
    return prio == static_cast<int>(Prio::Signaling) || prio == static_cast<int>(Prio::RoomEvent);
}

Dispatcher& D() {
    static Dispatcher* const dispatcher = new Dispatcher;
    return *dispatcher;
}

std::atomic<Detail::ClockFn> g_clock{nullptr};
std::atomic<Detail::SpawnFn> g_spawn{nullptr};

Detail::Clock::time_point Now() {
    const Detail::ClockFn clock = g_clock.load();
    return clock != nullptr ? clock() : Detail::Clock::now();
}

void RunJob(std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        Log("dispatcher: %s", Common::PrintableText(e.what()).c_str());
    } catch (...) {
        Log("dispatcher: unknown exception");
    }
}

void* DispatcherMain(void*) {
    Dispatcher& d = D();
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock{d.dmu};
            for (;;) {
                if (d.due.empty()) {
                    d.dcv.wait(lock);
                    continue;
                }
                const auto now = Now();
                if (d.due.front().at <= now) {
                    break;
                }
                // Waits in real time for what is left on the back end's clock: a test clock that
                // jumps wakes the thread itself.
                d.dcv.wait_for(lock, d.due.front().at - now);
            }
            fn = std::move(d.due.front().fn);
            if (IsNotification(d.due.front().prio)) {
                --d.notifications;
            }
            d.due.pop_front();
            d.running = true;
            if (d.dropping && d.notifications <= Detail::kMaxQueuedNotifications / 2) {
                d.dropping = false;
            }
        }
        RunJob(fn);
        std::scoped_lock lock{d.dmu};
        d.running = false;
    }
    return nullptr;
}

} // namespace

void DispatchAfter(std::int64_t delay_ms, Prio prio, std::function<void()> fn) {
    Dispatcher& d = D();
    std::scoped_lock lock{d.dmu};
    if (!d.started) {
        const Detail::SpawnFn spawn = g_spawn.load();
        GuestThread* thread = nullptr;
        const int32_t result = spawn != nullptr ? spawn(&thread, DispatcherMain, nullptr, 0x100000, "EMH:np")
                                                : runtime_thread_spawn(&thread, DispatcherMain, nullptr, 0x100000,
                                                                       "EMH:np");
        if (result != 0) {
            Log("dispatcher: the NP thread did not start; online callbacks will not arrive");
        } else {
            d.started = true;
        }
    }
    if (IsNotification(static_cast<int>(prio))) {
        if (d.notifications >= Detail::kMaxQueuedNotifications) {
            ++d.dropped;
            if (!d.dropping) {
                d.dropping = true;
                Log("dispatcher: the game's callbacks fall behind; room and signaling events are dropped until "
                    "they catch up");
            }
            return;
        }
        ++d.notifications;
    }
    Due job{Now() + std::chrono::milliseconds{std::max<std::int64_t>(delay_ms, 0)}, static_cast<int>(prio), d.seq++,
            std::move(fn)};
    const auto place = std::find_if(d.due.begin(), d.due.end(), [&](const Due& q) { return OrdersBefore(job, q); });
    d.due.insert(place, std::move(job));
    d.dcv.notify_all();
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count() / 1'000'000;
}

// ---- Session-service worker ----

namespace {

// The thread outlives every static destructor, so what it waits on is never destroyed.
struct ServiceWorker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool started = false;
    bool running = false;
};

ServiceWorker& W() {
    static ServiceWorker* const worker = new ServiceWorker;
    return *worker;
}

void ServiceMain() {
    pthread_setname_np(pthread_self(), "EMH:service");
    ServiceWorker& w = W();
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock{w.mu};
            w.cv.wait(lock, [&] { return !w.jobs.empty(); });
            fn = std::move(w.jobs.front());
            w.jobs.pop_front();
            w.running = true;
        }
        RunJob(fn);
        std::scoped_lock lock{w.mu};
        w.running = false;
    }
}

bool ServiceBusy() {
    ServiceWorker& w = W();
    std::scoped_lock lock{w.mu};
    return w.running || !w.jobs.empty();
}

} // namespace

void ServiceCall(std::function<void()> fn) {
    ServiceWorker& w = W();
    std::scoped_lock lock{w.mu};
    if (!w.started) {
        try {
            std::thread{ServiceMain}.detach();
            w.started = true;
        } catch (const std::system_error& e) {
            Log("service: the session-service thread did not start (%s); trying again with the next call", e.what());
        }
    }
    w.jobs.push_back(std::move(fn));
    w.cv.notify_all();
}


namespace Detail {

void SetClock(ClockFn clock) {
    g_clock.store(clock);
}

void SetSpawn(SpawnFn spawn) {
    g_spawn.store(spawn);
}

bool DispatcherBusy() {
    if (ServiceBusy()) {
        return true;
    }
    Dispatcher& d = D();
    std::scoped_lock lock{d.dmu};
    return d.running || (!d.due.empty() && d.due.front().at <= Now());
}

std::uint64_t DroppedNotifications() {
    Dispatcher& d = D();
    std::scoped_lock lock{d.dmu};
    return d.dropped;
}

void WakeDispatcher() {
    std::scoped_lock lock{D().dmu};
    D().dcv.notify_all();
}

} // namespace Detail

// ---- Game image hooks ----

namespace {

constexpr std::uint64_t kLowestPointer = 0x10000;
constexpr std::uint64_t kAreaOffset = 0xA7C;
constexpr std::uint64_t kLevelOffset = 0xAA8;
constexpr std::uint64_t kPositionOffset = 0xAAC;

std::atomic<std::uint8_t*> g_image{nullptr};

template <typename T>
bool ReadGame(std::uint64_t address, T& value) {
    return address > kLowestPointer && KqEngine::host_read_safe(reinterpret_cast<const void*>(address), &value,
                                                                sizeof(value));
}

} // namespace

namespace Detail {

ImageLayout& SupportedBuild() {
    static ImageLayout layout;
    return layout;
}

} // namespace Detail

bool SetImage(const void* image, std::uint64_t size) {
    g_image.store(nullptr);
    if (image == nullptr || size < Detail::kMinImageSize) {
        return false;
    }
    const Detail::ImageLayout& build = Detail::SupportedBuild();
    const auto* bytes = static_cast<const std::uint8_t*>(image);
    // The routine's first and last eight bytes, its middle byte in both.
    if (std::memcmp(bytes + build.step_routine, build.prologue, 8) != 0 ||
        std::memcmp(bytes + build.step_routine + 7, build.prologue + 7, 8) != 0) {
        return false;
    }
    g_image.store(const_cast<std::uint8_t*>(bytes));
    return true;
}

void SetSignalingGate() {
    std::uint8_t* image = g_image.load();
    if (image == nullptr) {
        return;
    }
    volatile std::uint8_t* gate = image + Detail::SupportedBuild().signaling_gate;
    if (*gate != 1) {
        *gate = 1;
        Log("np: signaling gate set");
    }
}

void HostExtra(Json& extra) {
    const std::uint8_t* image = g_image.load();
    if (image == nullptr) {
        return;
    }
    std::uint64_t manager = 0;
    if (!ReadGame(reinterpret_cast<std::uint64_t>(image + Detail::SupportedBuild().net_manager), manager) ||
        manager <= kLowestPointer) {
        return;
    }
    std::uint32_t area = 0;
    std::uint32_t level = 0;
    float position[3] = {};
    if (!ReadGame(manager + kAreaOffset, area) || !ReadGame(manager + kLevelOffset, level) ||
        !ReadGame(manager + kPositionOffset, position)) {
        return;
    }
    extra["HostArea"] = area;
    extra["HostLevel"] = level;
    extra["HostPos"] = Json::array({position[0], position[1], position[2]});
    extra["MemberTag"] = 1;
}

void FillNpId(Libraries::Np::OrbisNpId* out, const char* online) {
    if (out == nullptr) {
        return;
    }
    std::memset(out, 0, sizeof(*out));
    const char* id = online != nullptr && online[0] != '\0' ? online : "Player";
    std::memcpy(out->handle.data, id, strnlen(id, sizeof(out->handle.data)));
}

std::string NpIdText(const Libraries::Np::OrbisNpId* npid) {
    if (npid == nullptr) {
        return "";
    }
    return std::string(npid->handle.data, strnlen(npid->handle.data, sizeof(npid->handle.data)));
}

} // namespace KqEmh
