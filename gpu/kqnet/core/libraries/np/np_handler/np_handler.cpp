/*
 * Keeps local users signed in to the peloNet server and answers questions about their clients, ids
 * and state. Initialize probes the server, connects the runtime user and starts a worker thread.
 * On its ticks the worker removes clients that lost their connection and retries them with growing
 * delays. m_mutex_clients guards the maps of clients, pending sign-ins, ids and retries.
 * Connecting, stopping a client and calling listeners happen with that mutex released, because
 * these steps can block or take it themselves.
 */
#include "core/libraries/np/np_handler/np_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/net/p2p_service.h"
#include "core/libraries/net/upnp_client.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/user_manager.h"
#include "kqnet_glue_notify.h"
#include "kqnet_settings.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_probe.h"
#include "shim/common/log.h"
#include "shim/common/printable_text.h"

namespace Libraries::Np {

using PeloNet::CommandType;
using PeloNet::ErrorType;
using Notify = ImGui::PeloNetNotify;

namespace {

KqNetSettingsImpl& Settings() {
    return KqNetSettingsImpl::GetInstance();
}

OrbisNpId MakeNpId(const std::string& npid) {
    // The zeroed id supplies the padding: a 5 character name is followed by zero bytes. A name
    // longer than the field is cut to the field's size.
    OrbisNpId id{};
    std::memcpy(id.handle.data, npid.data(), std::min<size_t>(npid.size(), sizeof(id.handle.data)));
    return id;
}

/// The port text read as `stoi` reads it: leading white space and a sign, trailing text ignored.
std::optional<long> ReadPort(const std::string& text) {
    // strtol leaves errno alone on success, so a stale ERANGE from an earlier call would reject a
    // good port.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // When no number is found, end stays at the start of the text, as with the empty port of
    // "srv:" or with "x80". "80x" gives 80.
    if (end == text.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// False for an empty string and for one made up of NUL characters only. The format of the id is
// not checked.
bool IsValidNpCommId(const std::string& com_id) {
    return std::any_of(com_id.begin(), com_id.end(), [](char c) { return c != '\0'; });
}

// Splits at the last colon: "srv:8080" gives host "srv" and port 8080, while "srv" gives the
// default port. "srv:70000" and "srv:" keep the host and fall back to the default port. An empty
// setting gives an empty host, which callers do not check for.
std::pair<std::string, u16> ParseServerAddress() {
    const std::string address = Settings().GetPeloNetServer();
    if (address.empty()) {
        LOG_ERROR(NpHandler,
                  "peloNet server address is empty,set the peloNet server field in settings. Connection will fail.");
        return {"", PeloNet::PELO_DEFAULT_PORT};
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return {address, PeloNet::PELO_DEFAULT_PORT};
    }
    const std::string port_text = address.substr(colon + 1);
    const std::optional<long> port = ReadPort(port_text);
    // A port outside 1..65535 would otherwise wrap silently to another server's port.
    if (!port || *port < 1 || *port > 65535) {
        LOG_WARNING(NpHandler, "peloNet server port '{}' is not a valid number; using default {}", port_text,
                    PeloNet::PELO_DEFAULT_PORT);
        return {address.substr(0, colon), PeloNet::PELO_DEFAULT_PORT};
    }
    return {address.substr(0, colon), static_cast<u16>(*port)};
}

NpHandler& NpHandler::GetInstance() {
    // Never destroyed: the worker and the clients' threads may still run at exit.
    static NpHandler* const instance = new NpHandler();
    return *instance;
}

NpHandler::NpHandler()
    : m_matching2_contexts(std::make_unique<NpMatching2::ContextManager>(*this)),
      m_matching2_state(std::make_unique<NpMatching2::NpMatching2State>()),
      m_signaling_state(std::make_unique<NpSignaling::NpSignalingState>()) {
    // The worker reads time and sleeps only through these two functions, so SetWorkerClock can
    // replace both.
    m_clock.now = [] { return Clock::now(); };
    m_clock.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

NpHandler::~NpHandler() {
    // Shutdown returns at once when this flag is false, yet OnUserLoggedIn can start a client and
    // the worker without Initialize. Setting it forces the full cleanup; destroying a std::thread
    // that is still joinable would terminate the process.
    m_initialized = true;
    Shutdown();
}

// Creates the cache on first use of a context. The map mutex covers only the lookup and is
// released before the guard is built, so other contexts are not held up by it.
NpHandler::Matching2CacheGuard NpHandler::LockMatching2Cache(u16 ctx_id) {
    std::shared_ptr<NpMatching2::Matching2ContextCache> cache;
    {
        std::lock_guard lock{m_mutex_matching2_cache};
        auto& entry = m_matching2_cache[ctx_id];
        if (!entry) {
            entry = std::make_shared<NpMatching2::Matching2ContextCache>();
        }
        // Copying the shared_ptr keeps the cache alive if a reset erases its map entry right after
        // the lock is released. The next call for that context then creates a fresh cache.
        cache = entry;
    }
    return Matching2CacheGuard{std::move(cache)};
}

void NpHandler::ResetMatching2Cache(u16 ctx_id) {
    std::lock_guard lock{m_mutex_matching2_cache};
    m_matching2_cache.erase(ctx_id);
}

void NpHandler::ResetMatching2Caches() {
    std::lock_guard lock{m_mutex_matching2_cache};
    m_matching2_cache.clear();
}

// Takes no lock, and the worker reads m_clock without one, so call this before the worker starts.
void NpHandler::SetWorkerClock(WorkerClock clock) {
    m_clock = std::move(clock);
}

// ConnectUser calls the factory for each new client; without one it creates a plain PeloNetClient.
// It is read without a lock, so set it before users connect.
void NpHandler::SetClientFactory(std::function<std::shared_ptr<PeloNet::PeloNetClient>()> factory) {
    m_client_factory = std::move(factory);
}

void NpHandler::Initialize() {
    // The flag stays set even when the steps below end in offline mode, so a second call only
    // warns until Shutdown clears it.
    if (m_initialized.exchange(true)) {
        LOG_WARNING(NpHandler, "Initialize called more than once");
        return;
    }
    if (!Settings().IsPeloNetEnabled()) {
        LOG_INFO(NpHandler, "peloNet disabled globally we are in offline mode");
        return;
    }
    const auto [host, port] = ParseServerAddress();
    // A short probe comes before the real sign-in, so that an unreachable or incompatible server
    // is reported once to the user and no client is created here.
    const PeloNet::ProbeInfo probe = PeloNet::ProbeServer(host, port, kProbeTimeoutMs);
    if (probe.result != PeloNet::ProbeResult::Ok) {
        Settings().SetPeloNetSessionDisabled(true);
        std::string notice;
        switch (probe.result) {
        case PeloNet::ProbeResult::VersionMismatch:
            LOG_WARNING(NpHandler,
                        "peloNet server {}:{} protocol version mismatch (server v{}, emulator v{}); disabling "
                        "peloNet for this run (saved setting unchanged)",
                        host, port, probe.server_version, kEmulatorProtocolVersion);
            notice = fmt::format("peloNet protocol version mismatch (server v{}, emulator v{}). Please update "
                                 "Pelorin. Online features are disabled for this session.",
                                 probe.server_version, kEmulatorProtocolVersion);
            break;
        case PeloNet::ProbeResult::ProtocolError:
            LOG_WARNING(NpHandler,
                        "peloNet server {}:{} sent an invalid ServerInfo handshake; disabling peloNet for this run "
                        "(saved setting unchanged)",
                        host, port);
            notice = fmt::format(
                "peloNet server ({}:{}) uses an incompatible protocol. Online features are disabled for this session.",
                host, port);
            break;
        default:
            LOG_WARNING(NpHandler,
                        "peloNet server {}:{} is offline/unreachable; disabling peloNet for this run (saved setting "
                        "unchanged)",
                        host, port);
            notice = fmt::format("peloNet server ({}:{}) is offline. Online features are disabled for this session.",
                                 host, port);
            break;
        }
        Notify::Push(Notify::Kind::Info, std::move(notice));
        return;
    }
    // Only the runtime user is connected here; others come in through OnUserLoggedIn. A failure at
    // this point is not queued for retry, since only the worker queues users and it is not
    // started.
    if (ConnectUserById(UserManager::RuntimeUserId)) {
        StartWorker();
    } else {
        LOG_WARNING(NpHandler, "no users connected to peloNet");
    }
}

// Does nothing unless the flag was set, so repeated calls are harmless. Clearing the flag allows a
// later Initialize.
void NpHandler::Shutdown() {
    if (!m_initialized.exchange(false)) {
        return;
    }
    // Cleared before the clients are stopped, so the worker leaves its loop at the next check. The
    // join below can still wait for a running sleep or connection attempt to end.
    m_worker_running = false;
    {
        std::scoped_lock lock{m_mutex_clients};
        m_reconnect.clear();
    }
    // GetConnectedUsers returns a copy, which matters because DisconnectUser erases from m_clients
    // during this loop.
    for (const int user_id : GetConnectedUsers()) {
        DisconnectUser(user_id);
    }
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
    Libraries::Net::StopP2P();
    LOG_INFO(NpHandler, "Shutdown complete");
}

void NpHandler::StartWorker() {
    // The exchange lets only one of several callers create the thread; the others find it already
    // running.
    if (!m_worker_running.exchange(true)) {
        if (m_worker_thread.joinable()) {
            m_worker_thread.join(); // a worker of an earlier Shutdown
        }
        // The old thread must be joined first, because assigning to a std::thread that is still
        // joinable terminates the process.
        m_worker_thread = std::thread([this] { WorkerThread(); });
    }
}

// True only if this call made a new connection. A user who is already connected also gives false,
// which is why TryReconnect checks m_clients as well. Must be called without m_mutex_clients held,
// since it takes the lock itself.
bool NpHandler::ConnectUserById(int user_id) {
    if (!Settings().IsPeloNetEnabled()) {
        return false;
    }
    {
        std::scoped_lock lock{m_mutex_clients};
        if (m_clients.contains(user_id)) {
            return false;
        }
    }
    const User* user = UserSettingsImpl::GetInstance().manager.GetUserByID(user_id);
    if (user == nullptr) {
        return false;
    }
    if (!user->pelonet_enabled) {
        LOG_DEBUG(NpHandler, "user_id={} ('{}') peloNet disabled,skipping", user_id, user->user_name);
        return false;
    }
    if (user->pelonet_npid.empty() || user->pelonet_password.empty()) {
        LOG_WARNING(NpHandler, "user_id={} ('{}') peloNet enabled but credentials missing,skipping", user_id,
                    user->user_name);
        return false;
    }
    const auto [host, port] = ParseServerAddress();
    return ConnectUser(user_id, host, port, user->pelonet_npid, user->pelonet_password, user->pelonet_token);
}

bool NpHandler::ConnectUser(int user_id, const std::string& host, u16 port, const std::string& npid,
                            const std::string& password, const std::string& token) {
    // A name that is no valid online id would give an NpId that every later check refuses.
    const OrbisNpId np_id = MakeNpId(npid);
    if (NpCommon::sceNpIntIsValidOnlineId(&np_id.handle) != 1) {
        LOG_ERROR(NpHandler,
                  "user_id={} account name '{}' is not a valid online id (3 to 16 letters, digits, '-' or '_', "
                  "starting with a letter or digit); not signing in",
                  user_id, Common::PrintableText(npid));
        Notify::Push(Notify::Kind::Info,
                     fmt::format("peloNet account name '{}' is not a valid online id. Online features are off.",
                                 npid));
        return false;
    }
    LOG_INFO(NpHandler, "Connecting user_id={} npid='{}' to {}:{} (timeout {}s)", user_id, npid, host, port,
             PeloNet::PELO_CONNECT_TIMEOUT_MS / 1000);
    std::shared_ptr<PeloNet::PeloNetClient> client =
        m_client_factory ? m_client_factory() : std::make_shared<PeloNet::PeloNetClient>();
    // Handlers are set before Start, so the client has them before it connects. They capture the
    // user id because a client serves one local user, and leave out the client itself, which would
    // otherwise own a reference to itself and not be freed.
    client->onFriendQuery = [this, user_id](const PeloNet::NotifyFriendQuery& n) { OnFriendQuery(user_id, n); };
    client->onFriendNew = [this, user_id](const PeloNet::NotifyFriendNew& n) { OnFriendNew(user_id, n); };
    client->onFriendLost = [this, user_id](const PeloNet::NotifyFriendLost& n) { OnFriendLost(user_id, n); };
    client->onFriendStatus = [this, user_id](const PeloNet::NotifyFriendStatus& n) { OnFriendStatus(user_id, n); };
    client->onWebApiPushEvent = [this, user_id](const PeloNet::NotifyWebApiPushEvent& n) {
        OnWebApiPushEvent(user_id, n);
    };
    client->onServiceUnavailable = [this, user_id](const PeloNet::NotifyServiceUnavailable& n) {
        OnServiceUnavailable(user_id, n);
    };
    client->onClientRejected = [this, user_id](const PeloNet::NotifyClientRejected& n) {
        OnClientRejected(user_id, n);
    };
    client->onAsyncReply = [this, user_id](CommandType command, u64 packet_id, ErrorType error,
                                           const std::vector<u8>& body) {
        OnAsyncReply(user_id, command, packet_id, error, body);
    };
    client->onLoginResult = [this, user_id](const PeloNet::LoginResult& r) { OnLoginResult(user_id, r); };
    NpMatching2::InstallMmRoomHandlers(*client);

    // Acts only on FailureProtocol; other failures leave peloNet enabled so that a retry can
    // succeed. A version of 0 is taken as no known server version and gets the message without
    // version numbers.
    const auto handle_protocol_mismatch = [&](PeloNet::PeloNetState state) {
        if (state != PeloNet::PeloNetState::FailureProtocol) {
            return;
        }
        const u32 version = client->GetServerProtocolVersion();
        Settings().SetPeloNetSessionDisabled(true);
        if (version != 0) {
            LOG_ERROR(NpHandler,
                      "peloNet protocol version mismatch (server v{}, emulator v{}); disabling peloNet for this run "
                      "(saved setting unchanged)",
                      version, kEmulatorProtocolVersion);
            Notify::Push(Notify::Kind::Info,
                         fmt::format("peloNet protocol version mismatch (server v{}, emulator v{}). Please update "
                                     "Pelorin. Online features are disabled for this session.",
                                     version, kEmulatorProtocolVersion));
        } else {
            LOG_ERROR(NpHandler,
                      "peloNet protocol error during handshake; disabling peloNet for this run (saved setting "
                      "unchanged)");
            Notify::Push(Notify::Kind::Info,
                         "peloNet server uses an incompatible protocol. Online features are disabled for this session.");
        }
    };

    client->SetAppearOffline(m_appear_offline);
    {
        std::scoped_lock lock{m_mutex_clients};
        // The user is listed here only while signing in. The entry goes away on failure, or under
        // the same lock that adds the client to m_clients, so other threads do not find a gap
        // between the two maps.
        m_signing_in[user_id] = {np_id, client};
    }
    const auto signed_out = [&] {
        std::scoped_lock lock{m_mutex_clients};
        m_signing_in.erase(user_id);
    };
    client->Start(host, port, npid, password, token);
    PeloNet::PeloNetState state = client->WaitForConnection();
    if (state != PeloNet::PeloNetState::Ok) {
        LOG_ERROR(NpHandler, "user_id={} connection failed (state={})", user_id, static_cast<int>(state));
        handle_protocol_mismatch(state);
        // The client is stopped before its sign-in entry is erased, so the entry is still there
        // for as long as the client runs.
        client->Stop();
        signed_out();
        return false;
    }
    state = client->WaitForAuthenticated();
    if (state != PeloNet::PeloNetState::Ok) {
        LOG_ERROR(NpHandler, "user_id={} authentication failed (state={})", user_id, static_cast<int>(state));
        handle_protocol_mismatch(state);
        client->Stop();
        signed_out();
        return false;
    }
    LOG_INFO(NpHandler, "user_id={} signed in npid='{}' accountId={}", user_id, npid, client->GetUserId());

    Libraries::Net::UPnPClient& upnp = Libraries::Net::UPnPClient::Instance();
    // Follows what this server offers after sign-in. UPnP itself starts only if the user's setting
    // allows it too.
    upnp.SetP2PFeaturesEnabled(client->IsMatching2Enabled());
    if (client->IsMatching2Enabled() && Settings().IsUPnPEnabled()) {
        upnp.Start();
    }
    // Done before the client enters m_clients, so whoever gets it from GetClient finds matching
    // already pointed at it.
    NpMatching2::SetMmPeloNetClient(client, host, port);
    {
        std::scoped_lock lock{m_mutex_clients};
        m_np_ids[user_id] = np_id;
        m_clients[user_id] = client;
        m_signing_in.erase(user_id);
    }
    // Called after the maps are filled and the lock is released, so a listener can already query
    // this user's id and state.
    NotifyListeners(user_id, NpManager::OrbisNpState::SignedIn);
    return true;
}

// Takes the client out of the map first. Of two threads that disconnect the same user, only one
// finds the entry, so the cleanup and the SignedOut notice run once. m_np_ids is not touched, so
// the user's id can still be looked up afterwards.
void NpHandler::DisconnectUser(int user_id) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    {
        std::scoped_lock lock{m_mutex_clients};
        const auto it = m_clients.find(user_id);
        if (it == m_clients.end()) {
            return;
        }
        client = std::move(it->second);
        m_clients.erase(it);
    }
    // Stopped first: a notice the reader runs until then would bring the friend list back.
    if (client) {
        client->Stop();
        NpMatching2::OnMmClientDropped(client.get());
    }
    {
        std::scoped_lock lock{m_mutex_friend_state};
        m_friend_state.erase(user_id);
    }
    // Threads waiting for a reply from the stopped client would get none, so they are woken with
    // an error before the listeners hear of the sign-out.
    FailPendingRequests(user_id, kNpErrorSignedOut);
    NotifyListeners(user_id, NpManager::OrbisNpState::SignedOut);
    LOG_INFO(NpHandler, "user_id={} disconnected", user_id);
}

// Ends the user's open requests in all four pending maps. Their keys start with the user id, so
// requests of other users stay. Score and TUS waiters are woken through their condition variable,
// while lookups get their callback.
void NpHandler::FailPendingRequests(int user_id, int error) {
    size_t failed = 0;
    const auto complete = [error](auto& req) {
        if (!req) {
            return;
        }
        std::scoped_lock lock{req->mutex};
        // A reply that arrived first keeps its result. The check and the write share the request's
        // mutex, so the two cannot overwrite each other.
        if (!req->result) {
            req->result = error;
            req->cv.notify_all();
        }
    };
    const auto fail_map = [&](std::mutex& mutex, auto& map) {
        std::scoped_lock lock{mutex};
        for (auto it = map.begin(); it != map.end();) {
            if (it->first.first == user_id) {
                complete(it->second.req);
                it = map.erase(it);
                ++failed;
            } else {
                ++it;
            }
        }
    };
    fail_map(m_mutex_pending_tus, m_pending_tus);
    fail_map(m_mutex_pending_score, m_pending_score);
    std::vector<LookupResult> lookups;
    {
        std::scoped_lock lock{m_mutex_pending_lookup};
        for (auto it = m_pending_lookup.begin(); it != m_pending_lookup.end();) {
            if (it->first.first == user_id) {
                // Callbacks are only collected under the lock and run after it is released, so one
                // that starts a new lookup does not block on this mutex.
                lookups.push_back(std::move(it->second.on_result));
                it = m_pending_lookup.erase(it);
                ++failed;
            } else {
                ++it;
            }
        }
    }
    // The new client numbers its packets from 1 again: an old sync left parked would take a new
    // sync's reply. Its callback is not called: a sync reports only a merged list.
    {
        std::scoped_lock lock{m_mutex_pending_trophy};
        std::erase_if(m_pending_trophy, [user_id](const auto& entry) { return entry.first.first == user_id; });
    }
    for (LookupResult& on_result : lookups) {
        if (on_result) {
            on_result(error, 0, std::string{});
        }
    }
    if (failed > 0) {
        LOG_WARNING(NpHandler, "user_id={} failed {} pending request(s) with {:#x}", user_id, failed,
                    static_cast<u32>(error));
    }
}

void NpHandler::NotifyListeners(int user_id, NpManager::OrbisNpState state) {
    // Held while the callbacks run, so when UnregisterStateCallback returns on another thread, the
    // removed callback is no longer running.
    std::scoped_lock lock{m_mutex_cbs};
    for (const CbEntry& entry : m_state_cbs) {
        if (entry.cb) {
            entry.cb(user_id, state);
        }
    }
}

s32 NpHandler::RegisterStateCallback(StateCallback cb, void* userdata) {
    std::scoped_lock lock{m_mutex_cbs};
    // Handles come from a counter and not from the position in the list, so removing one entry
    // leaves the others' handles valid.
    const s32 handle = m_next_handle++;
    m_state_cbs.push_back({handle, std::move(cb), userdata});
    return handle;
}

void NpHandler::UnregisterStateCallback(s32 handle) {
    std::scoped_lock lock{m_mutex_cbs};
    std::erase_if(m_state_cbs, [handle](const CbEntry& entry) { return entry.handle == handle; });
}

void NpHandler::WorkerThread() {
    while (m_worker_running) {
        m_clock.sleep(kWorkerTick);
        // Dropped users are collected first, because DisconnectUser takes m_mutex_clients and
        // erases from the map being walked.
        std::vector<int> dropped;
        {
            std::scoped_lock lock{m_mutex_clients};
            for (const auto& [user_id, client] : m_clients) {
                if (!client || !client->IsConnected()) {
                    dropped.push_back(user_id);
                }
            }
        }
        for (const int user_id : dropped) {
            LOG_WARNING(NpHandler, "user_id={} connection dropped (network); will retry", user_id);
            DisconnectUser(user_id);
            MarkForReconnect(user_id);
        }
        TryReconnect();
        SweepLookups();
    }
}

// Starts the retry cycle with the shortest delay. A user who drops again after a successful
// reconnect therefore starts over at kFirstBackoff.
void NpHandler::MarkForReconnect(int user_id) {
    if (!Settings().IsPeloNetEnabled()) {
        return;
    }
    std::scoped_lock lock{m_mutex_clients};
    m_reconnect[user_id] = {m_clock.now() + kFirstBackoff, kFirstBackoff};
}

// Works in two passes: it picks the due users under the lock, then connects them one by one
// without it, since each attempt can block until the server answers.
void NpHandler::TryReconnect() {
    const Clock::time_point now = m_clock.now();
    std::vector<int> due;
    {
        std::scoped_lock lock{m_mutex_clients};
        for (const auto& [user_id, state] : m_reconnect) {
            // A user who got a client by another route, such as OnUserLoggedIn, counts as due at
            // once, so that the leftover retry entry is removed.
            if (m_clients.contains(user_id) || state.next_attempt <= now) {
                due.push_back(user_id);
            }
        }
    }
    for (const int user_id : due) {
        // Checked again for each user because Shutdown may have begun during the previous attempt.
        if (!m_worker_running) {
            return;
        }
        if (!Settings().IsPeloNetEnabled()) {
            std::scoped_lock lock{m_mutex_clients};
            m_reconnect.erase(user_id);
            continue;
        }
        const bool connected = ConnectUserById(user_id);
        std::scoped_lock lock{m_mutex_clients};
        // Looked up only now, because a logout or Shutdown may have erased the entry while the
        // lock was released. In that case a failed attempt is not queued again.
        const auto it = m_reconnect.find(user_id);
        if (connected || m_clients.contains(user_id)) {
            if (it != m_reconnect.end()) {
                m_reconnect.erase(it);
            }
            LOG_INFO(NpHandler, "user_id={} reconnected to peloNet", user_id);
        } else if (it != m_reconnect.end()) {
            // The delay doubles up to kMaxBackoff: with a first delay of d the waits are d, 2d, 4d
            // and so on. The next attempt counts from now and not from the start of this pass, so
            // time spent connecting does not shorten the wait.
            it->second.backoff = std::min(it->second.backoff * 2, kMaxBackoff);
            it->second.next_attempt = m_clock.now() + it->second.backoff;
            LOG_DEBUG(NpHandler, "user_id={} reconnect failed; next attempt in {}ms", user_id,
                      it->second.backoff.count());
        }
    }
}

// Starts the worker only after a successful sign-in. If the worker already runs, StartWorker does
// nothing.
void NpHandler::OnUserLoggedIn(int user_id) {
    if (ConnectUserById(user_id)) {
        StartWorker();
    }
}

void NpHandler::OnUserLoggedOut(int user_id) {
    {
        std::scoped_lock lock{m_mutex_clients};
        // Removed before disconnecting, so that the worker does not sign a logged-out user in
        // again from an old retry entry.
        m_reconnect.erase(user_id);
    }
    DisconnectUser(user_id);
}

void NpHandler::SetAppearOffline(bool appear_offline) {
    // Stored for clients created later, since ConnectUser passes it on before Start. The loop then
    // updates those already signed in.
    m_appear_offline = appear_offline;
    std::scoped_lock lock{m_mutex_clients};
    for (const auto& [user_id, client] : m_clients) {
        if (client) {
            client->SetAppearOffline(appear_offline);
        }
    }
}

bool NpHandler::IsReconnectPending(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    return m_reconnect.contains(user_id);
}

// The caller shares ownership, so the client stays valid as an object after DisconnectUser,
// although it has been stopped by then. Null if the user has no client.
std::shared_ptr<PeloNet::PeloNetClient> NpHandler::GetClient(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() ? it->second : nullptr;
}

// Having an entry in m_clients is not enough: the client must also report itself authenticated,
// which can change before the worker removes it.
bool NpHandler::IsPsnSignedIn(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second && it->second->IsAuthenticated();
}

bool NpHandler::IsAnySignedIn() {
    std::scoped_lock lock{m_mutex_clients};
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](const auto& entry) { return entry.second && entry.second->IsAuthenticated(); });
}

// Reads m_np_ids and not the client, so it also answers after a disconnect. A user who has not
// signed in gets a zeroed id.
OrbisNpId NpHandler::GetNpId(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_np_ids.find(user_id);
    return it != m_np_ids.end() ? it->second : OrbisNpId{};
}

OrbisNpOnlineId NpHandler::GetOnlineId(int user_id) {
    return GetNpId(user_id).handle;
}

std::string NpHandler::GetAvatarUrl(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second ? it->second->GetAvatarUrl() : std::string{};
}

u64 NpHandler::GetAccountId(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second ? it->second->GetUserId() : 0;
}

std::string NpHandler::GetBearerToken(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second ? it->second->GetBearerToken() : std::string{};
}

u32 NpHandler::GetLocalIpAddr(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second ? it->second->GetAddrLocal() : 0;
}

// Searches current clients only, so a signed-out account gives -1.
s32 NpHandler::GetUserIdByAccountId(u64 account_id) {
    std::scoped_lock lock{m_mutex_clients};
    for (const auto& [user_id, client] : m_clients) {
        if (client && client->GetUserId() == account_id) {
            return user_id;
        }
    }
    return -1;
}

s32 NpHandler::GetUserIdByOnlineId(const OrbisNpOnlineId& online_id) {
    std::scoped_lock lock{m_mutex_clients};
    for (const auto& [user_id, np_id] : m_np_ids) {
        // Bounded by the field size, because a name that fills the field has no terminator inside
        // it. Shorter names match up to their first NUL.
        if (std::strncmp(np_id.handle.data, online_id.data, sizeof(online_id.data)) == 0) {
            return user_id;
        }
    }
    return -1;
}

// Lists users that have a client entry, without asking whether the link is still up. The copy lets
// callers disconnect users while walking it.
std::vector<int> NpHandler::GetConnectedUsers() {
    std::scoped_lock lock{m_mutex_clients};
    std::vector<int> users;
    for (const auto& entry : m_clients) {
        users.push_back(entry.first);
    }
    return users;
}

} // namespace Libraries::Np
