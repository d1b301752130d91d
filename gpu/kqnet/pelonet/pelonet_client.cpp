/*
 * Keeps one TCP session with the game server on three threads. The connect thread retries until
 * the server's first packet is accepted, starts the reader and the writer, and sends the login
 * itself. The reader then drives the rest: the login reply queues a token request, the token reply
 * queues a features request, and the features reply completes the login and releases
 * WaitForAuthenticated. Other requests go through SubmitRequest into a queue that the writer
 * empties once the login is sent. Stop must run before a second Start; it joins all three threads
 * and only then closes the socket.
 */
#include "pelonet/pelonet_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_socket.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace PeloNet {
namespace {

constexpr const char* kDefaultClientVersion = "Pelorin Brightwell/v0.20.0";
// Ceiling for the doubling pause between attempts: 5000 ms is followed by 8000, not 10000.
constexpr u32 kMaxRetryPauseMs = 8000;
constexpr auto kPauseStep = std::chrono::milliseconds(100);

// Each reader thread sets this to its own client, so OnReaderThread can tell whether the caller is
// running inside one of that client's callbacks.
thread_local const PeloNetClient* t_reader_client = nullptr;

/// Login error bytes with a state of their own; every other refusal is FailureAuth.
struct LoginRefusal {
    ErrorType error;
    PeloNetState state;
};
constexpr LoginRefusal kLoginRefusals[] = {
    {ErrorType::LoginAlreadyLoggedIn, PeloNetState::FailureAlreadyIn},
    {ErrorType::LoginInvalidUsername, PeloNetState::FailureUsername},
    {ErrorType::LoginInvalidPassword, PeloNetState::FailurePassword},
    {ErrorType::LoginInvalidToken, PeloNetState::FailureToken},
};

PeloNetState RefusalState(ErrorType error) {
    for (const auto& refusal : kLoginRefusals) {
        if (refusal.error == error) {
            return refusal.state;
        }
    }
    return PeloNetState::FailureAuth;
}

/// A released wait never reports Ok for a connection or login that is not there.
PeloNetState FailureOf(PeloNetState state) {
    return state == PeloNetState::Ok ? PeloNetState::FailureOther : state;
}

template <typename Message>
bool ParseBlob(const std::vector<u8>& payload, s32 pos, Message& message) {
    // A blob of zero length counts as not parsed, so callers treat it like a broken message.
    const std::string blob = ExtractBlob(payload, pos);
    return !blob.empty() && message.ParseFromString(blob);
}

const char* Flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

// Releases do not add up: two in a row before an Acquire let only one waiter through.
void PeloNetClient::BinarySemaphore::Release() {
    {
        std::scoped_lock lock{mutex};
        available = true;
    }
    cv.notify_one();
}

void PeloNetClient::BinarySemaphore::Acquire() {
    std::unique_lock lock{mutex};
    // The predicate lets a release made before the wait count, and sends spurious wake-ups back to
    // sleep.
    cv.wait(lock, [this] { return available; });
    available = false;
}

void PeloNetClient::BinarySemaphore::Reset() {
    std::scoped_lock lock{mutex};
    available = false;
}

PeloNetClient::PeloNetClient() = default;

PeloNetClient::~PeloNetClient() {
    Stop();
}

void PeloNetClient::Start(std::string host, u16 port, std::string npid, std::string password,
                          std::string token) {
    // The connect thread stays joinable after it has finished, so even a failed connection needs a
    // Stop before the next Start.
    ASSERT_MSG(!m_thread_connect.joinable(), "PeloNetClient::Start while running");
    m_host = std::move(host);
    m_port = port;
    m_npid = std::move(npid);
    m_password = std::move(password);
    m_token = std::move(token);
    m_terminate = false;
    // Releases left over from an earlier Stop would end the next waits before anything happened.
    m_sem_connected.Reset();
    m_sem_authenticated.Reset();
    {
        std::scoped_lock lock{m_mutex_send_queue};
        // Holds the writer back until the new Login is out. The queue itself is left alone, so
        // requests submitted before Start go out after the login.
        m_login_sent = false;
    }
    m_thread_connect = std::thread([this] { ConnectThread(); });
}

// Must not run on the reader thread, for instance inside onLoginResult, because it joins that
// thread. m_terminate is set before anything is woken, so a thread that wakes finds it already
// true.
void PeloNetClient::Stop() {
    m_terminate = true;
    m_sem_connected.Release();
    m_sem_authenticated.Release();
    {
        // Taking the lock closes the gap in which the writer has checked its condition but is not
        // waiting yet; a notify in that gap would be lost.
        std::scoped_lock lock{m_mutex_send_queue};
        m_cv_send_queue.notify_all();
    }
    // Shut down first and close only after the joins: the threads may still be inside a socket
    // call, and a closed descriptor number can be handed to another part of the process at once.
    ShutdownSocket();
    // The connect thread is joined first because it creates the other two: once it has ended,
    // their handles no longer change.
    for (std::thread* thread : {&m_thread_connect, &m_thread_reader, &m_thread_writer}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    CloseSocket();
    std::scoped_lock lock{m_mutex_send_queue};
    // Unsent requests are dropped here, so they do not turn up in a later session.
    m_send_queue.clear();
}

PeloNetState PeloNetClient::WaitForConnection() {
    {
        std::scoped_lock lock{m_mutex_connected};
        if (m_connected) {
            return PeloNetState::Ok;
        }
    }
    // Success, the last failed attempt and Stop all release this, so the result comes from the
    // flags and not from the wake-up itself.
    m_sem_connected.Acquire();
    return m_connected ? PeloNetState::Ok : FailureOf(m_state);
}

PeloNetState PeloNetClient::WaitForAuthenticated() {
    // Not at the login reply already: the token and the feature flags come after it, and a caller
    // released between the two would read flags that are not there yet.
    {
        std::scoped_lock lock{m_mutex_authenticated};
        if (m_login_complete) {
            return PeloNetState::Ok;
        }
    }
    m_sem_authenticated.Acquire();
    return m_login_complete ? PeloNetState::Ok : FailureOf(m_state);
}

u32 PeloNetClient::GetNumFriends() const {
    std::scoped_lock lock{m_mutex_friends};
    return static_cast<u32>(m_friends.size());
}

// The count and the entry are fetched under separate locks, so the list may have changed since
// GetNumFriends; an index that is now out of range gives nullopt. The name is returned as a copy
// because a login reply can replace the list once the lock is gone.
std::optional<std::string> PeloNetClient::GetFriendNpid(u32 index) const {
    std::scoped_lock lock{m_mutex_friends};
    if (index >= m_friends.size()) {
        return std::nullopt;
    }
    return m_friends[index].npid;
}

std::string PeloNetClient::GetBearerToken() const {
    std::scoped_lock lock{m_mutex_bearer};
    return m_bearer_token;
}

bool PeloNetClient::OnReaderThread() const {
    return t_reader_client == this;
}

// ---- Connect thread ----

void PeloNetClient::ConnectThread() {
    Common::SetCurrentThreadName("PeloNet:Connect");
    u32 attempt = 1;
    u32 pause_ms = PELO_CONNECT_RETRY_BACKOFF_MS;
    bool connected = false;
    while (!m_terminate) {
        if (ConnectAttempt()) {
            connected = true;
            break;
        }
        // A version mismatch will not change by trying again.
        if (m_state == PeloNetState::FailureProtocol || attempt == PELO_CONNECT_MAX_ATTEMPTS || m_terminate) {
            break;
        }
        LOG_WARNING(PeloNet, "PeloNet: connect attempt {}/{} to {}:{} failed, retrying in {} ms", attempt,
                    PELO_CONNECT_MAX_ATTEMPTS, m_host, m_port, pause_ms);
        // Short steps let Stop cut the pause off early. A pause of 250 ms would sleep at 0, 100
        // and 200, so about 300 ms in all.
        for (u32 slept = 0; slept < pause_ms && !m_terminate; slept += kPauseStep.count()) {
            std::this_thread::sleep_for(kPauseStep);
        }
        pause_ms = std::min(pause_ms * 2, kMaxRetryPauseMs);
        ++attempt;
    }
    if (!connected) {
        if (m_state == PeloNetState::Ok) {
            m_state = PeloNetState::FailureConnect; // stopped during an attempt
        }
        // Both waits are released, since a caller may sit in either one and nothing later in this
        // run would wake it.
        m_sem_connected.Release();
        m_sem_authenticated.Release();
        return;
    }

    m_thread_reader = std::thread([this] { ReaderThread(); });
    // The writer can start before the login because it sends nothing until m_login_sent is set.
    m_thread_writer = std::thread([this] { WriterThread(); });
    m_sem_connected.Release();

    pelonet::LoginRequest request;
    request.set_npid(m_npid);
    request.set_password(m_password);
    if (!m_token.empty()) {
        request.set_token(m_token);
    }
    const Common::ElfInfo& game = *Common::Singleton<Common::ElfInfo>::Instance();
    // A run without a game folder has no game information: the login names no title.
    if (game.initialized) {
        request.set_title_id(std::string(game.GameSerial()));
        request.set_title_name(std::string(game.Title()));
    }
    request.set_appear_offline(m_appear_offline);
    const std::vector<u8> frame =
        BuildPacket(CommandType::Login, m_pkt_counter.fetch_add(1), MakeProtoPayload(request));
    // Sent directly and not through the queue, where requests submitted earlier would go ahead of
    // it.
    if (!SendFrame(frame)) {
        LOG_ERROR(PeloNet, "PeloNet: Failed to send Login packet");
        m_state = PeloNetState::FailureOther;
        // The shutdown ends the reader, whose exit releases WaitForAuthenticated.
        ShutdownSocket();
        return;
    }
    {
        // Changed under the writer's lock, so the change cannot slip in between its check and its
        // wait.
        std::scoped_lock lock{m_mutex_send_queue};
        m_login_sent = true;
    }
    m_cv_send_queue.notify_all();
    LOG_INFO(PeloNet, "Login packet sent for '{}'", m_npid);
}

bool PeloNetClient::ConnectAttempt() {
    // Drops the reason left by an earlier attempt. Ok also means "no failure recorded yet", which
    // ReaderThread relies on when it exits.
    m_state = PeloNetState::Ok;
    const Socket::Connected connection = Socket::ConnectTcp(m_host, m_port, PELO_CONNECT_TIMEOUT_MS, &m_terminate);
    switch (connection.error) {
    case Socket::ConnectError::None:
        break;
    case Socket::ConnectError::Resolve:
        LOG_ERROR(PeloNet, "DNS resolution failed for '{}'", m_host);
        m_state = PeloNetState::FailureResolve;
        return false;
    case Socket::ConnectError::NoSocket:
        m_state = PeloNetState::FailureConnect;
        return false;
    case Socket::ConnectError::Connect:
        LOG_ERROR(PeloNet, "connect() timed out or failed for {}:{}", m_host, m_port);
        m_state = PeloNetState::FailureConnect;
        return false;
    }
    const int fd = connection.fd;
    {
        // Stop sets m_terminate before it takes this lock: either it sees the socket and shuts it
        // down, or the check here sees the flag.
        std::scoped_lock lock{m_mutex_sock};
        // m_sock does not hold the descriptor yet, so Stop cannot reach it and it has to be closed
        // right here.
        if (m_terminate) {
            ::close(fd);
            m_state = PeloNetState::FailureConnect;
            return false;
        }
        m_sock = fd;
    }
    // An address of 0 leaves the stored value as it was.
    if (const u32 local = Socket::LocalAddress(fd); local != 0) {
        m_addr_local = local;
    }
    if (const u32 server = Socket::PeerAddress(fd); server != 0) {
        m_addr_server = server;
    }
    LOG_INFO(PeloNet, "TCP connected to {}:{}", m_host, m_port);

    // Closing at once is possible here, unlike in Stop, because the reader and the writer do not
    // exist yet. It also leaves m_sock invalid for the next attempt.
    const auto fail = [this](PeloNetState state) {
        CloseSocket();
        m_state = state;
        return false;
    };
    Socket::SetRecvTimeout(fd, PELO_CONNECT_TIMEOUT_MS);
    u8 raw_header[PELO_HEADER_SIZE];
    if (!Socket::RecvExact(fd, raw_header, &m_terminate)) {
        LOG_ERROR(PeloNet, "Timeout reading ServerInfo header");
        return fail(PeloNetState::FailureServerInfo);
    }
    const FrameHeader header = DecodeHeader(raw_header);
    if (header.type != PacketType::ServerInfo) {
        LOG_ERROR(PeloNet, "Expected ServerInfo, got packet type {:02x}", static_cast<u8>(header.type));
        return fail(PeloNetState::FailureServerInfo);
    }
    // The same limit as every later frame, so the first packet cannot ask for gigabytes.
    if (!IsValidTotalSize(header.total_size)) {
        LOG_ERROR(PeloNet, "Corrupt ServerInfo (total_sz={})", header.total_size);
        // FailureProtocol also makes ConnectThread give up instead of trying again.
        return fail(PeloNetState::FailureProtocol);
    }
    // total_size counts the header as well, so the payload is what remains; it may be empty.
    std::vector<u8> payload(header.total_size - PELO_HEADER_SIZE);
    if (!payload.empty() && !Socket::RecvExact(fd, payload, &m_terminate)) {
        LOG_ERROR(PeloNet, "Timeout reading ServerInfo payload");
        return fail(PeloNetState::FailureServerInfo);
    }
    if (payload.size() >= 4) {
        const u32 version = GetLE32(payload.data());
        m_server_protocol_version = version;
        if (version != PELO_PROTOCOL_VERSION) {
            LOG_ERROR(PeloNet, "Protocol version mismatch server={} client={}", version, PELO_PROTOCOL_VERSION);
            return fail(PeloNetState::FailureProtocol);
        }
    }
    LOG_INFO(PeloNet, "ServerInfo OK (protocol v{})", PELO_PROTOCOL_VERSION);
    // The connect timeout was meant for the ServerInfo exchange alone. The reader goes on with the
    // same descriptor and takes an incomplete header for a disconnect, so a quiet connection must
    // not run into that limit.
    Socket::SetRecvTimeout(fd, 0);
    {
        std::scoped_lock lock{m_mutex_connected};
        m_connected = true;
    }
    return true;
}

// ---- Reader thread ----

void PeloNetClient::ReaderThread() {
    Common::SetCurrentThreadName("PeloNet:Reader");
    t_reader_client = this;
    // The descriptor stays open until Stop has joined this thread.
    const int fd = m_sock;
    const auto read_exact = [&](u8* dst, std::size_t n) {
        return Socket::RecvExact(fd, {dst, n}, &m_terminate);
    };
    Frame frame;
    while (!m_terminate) {
        const FrameReadResult result = ReadFrame(read_exact, frame);
        if (result == FrameReadResult::HeaderIncomplete) {
            // A read cut short by Stop is expected and is not logged.
            if (!m_terminate) {
                LOG_WARNING(PeloNet, "Reader header recv failed, disconnecting");
            }
            break;
        }
        if (result == FrameReadResult::CorruptSize) {
            LOG_ERROR(PeloNet, "Corrupt packet (total_sz={})", frame.header.total_size);
            // With a bad size the start of the next frame is unknown, so nothing after it could be
            // read and the connection ends.
            m_state = PeloNetState::FailureProtocol;
            break;
        }
        if (result == FrameReadResult::PayloadIncomplete) {
            if (!m_terminate) {
                LOG_WARNING(PeloNet, "Reader payload recv failed");
            }
            break;
        }
        Dispatch(frame);
    }
    // The connection is over for both directions: the writer stops at its next send and the
    // server sees the end.
    ShutdownSocket();
    const bool was_authenticated = m_authenticated;
    if (!was_authenticated) {
        PeloNetState expected = PeloNetState::Ok;
        // Only Ok is replaced, so a refusal or protocol error recorded earlier stays the reported
        // reason.
        m_state.compare_exchange_strong(expected, PeloNetState::FailureOther);
    }
    m_connected = false;
    m_authenticated = false;
    m_login_complete = false;
    // Released after the flags are clear, so a waiter woken here never reads a stale Ok. Also
    // released after an accepted login: a waiter may still be waiting for the features reply.
    m_sem_authenticated.Release();
    LOG_INFO(PeloNet, "ReaderThread exiting");
}

// Runs on the reader thread, as do the callbacks called from it, so a slow handler holds up the
// frames behind it. Token, features and login replies drive the login and never reach
// onAsyncReply. A packet type outside these cases is dropped without a log line.
void PeloNetClient::Dispatch(const Frame& frame) {
    const std::vector<u8>& payload = frame.payload;
    switch (frame.header.type) {
    case PacketType::Request:
        LOG_WARNING(PeloNet, "Unexpected Request from server");
        return;
    case PacketType::Reply:
        switch (static_cast<CommandType>(frame.header.command)) {
        case CommandType::GetToken:
            HandleTokenReply(payload);
            return;
        case CommandType::GetServerFeatures:
            HandleFeaturesReply(payload);
            return;
        case CommandType::Login:
            HandleLoginReply(payload);
            return;
        default:
            break;
        }
        if (!onAsyncReply) {
            LOG_DEBUG(PeloNet, "Unhandled reply cmd={} pkt_id={}", frame.header.command, frame.header.packet_id);
            return;
        }
        {
            // The first byte of a reply is its error and the rest its body: five bytes give an
            // error and a four-byte body. A reply without any bytes is passed on as Malformed with
            // an empty body.
            const ErrorType error = payload.empty() ? ErrorType::Malformed : static_cast<ErrorType>(payload[0]);
            const std::vector<u8> body = payload.size() > 1 ? std::vector<u8>(payload.begin() + 1, payload.end())
                                                            : std::vector<u8>{};
            onAsyncReply(static_cast<CommandType>(frame.header.command), frame.header.packet_id, error, body);
        }
        return;
    case PacketType::Notification:
        HandleNotification(frame.header.command, payload);
        return;
    case PacketType::ServerInfo:
        LOG_DEBUG(PeloNet, "ServerInfo update received");
        return;
    }
}

void PeloNetClient::HandleLoginReply(const std::vector<u8>& payload) {
    LoginResult result;
    // The state is stored before the release so that the woken waiter reads the actual reason; the
    // shutdown then makes the reader loop end.
    const auto refuse = [this](PeloNetState state) {
        m_state = state;
        m_sem_authenticated.Release();
        ShutdownSocket();
    };
    if (payload.empty()) {
        // Unreadable like a reply whose message does not parse: the login cannot complete.
        LOG_ERROR(PeloNet, "Empty Login reply");
        result.error = ErrorType::Malformed;
        refuse(PeloNetState::FailureProtocol);
    } else if (const auto error = static_cast<ErrorType>(payload[0]); error == ErrorType::NoError) {
        pelonet::LoginReply reply;
        if (!ParseBlob(payload, 1, reply)) {
            result.error = ErrorType::Malformed;
            LOG_ERROR(PeloNet, "Failed to parse LoginReply proto");
            refuse(PeloNetState::FailureProtocol);
        } else {
            result.avatarUrl = reply.avatar_url();
            result.userId = reply.user_id();
            for (const auto& entry : reply.friends()) {
                result.friends.push_back({entry.npid(), entry.online()});
            }
            result.requestsSent.assign(reply.friend_requests_sent().begin(), reply.friend_requests_sent().end());
            result.requestsReceived.assign(reply.friend_requests_received().begin(),
                                           reply.friend_requests_received().end());
            result.blocked.assign(reply.blocked().begin(), reply.blocked().end());
            m_avatar_url = result.avatarUrl;
            m_user_id = result.userId;
            {
                std::scoped_lock lock{m_mutex_friends};
                m_friends = result.friends;
            }
            // Set after the friend list is stored and before the token request is queued, because
            // HandleFeaturesReply completes the login only when it finds this true.
            m_authenticated = true;
            LOG_INFO(PeloNet, "Logged in npid='{}' userId={} friends={}", m_npid, result.userId,
                     result.friends.size());
            const u64 id = QueueEmptyRequest(CommandType::GetToken);
            LOG_DEBUG(PeloNet, "GetToken request fired pkt_id={}", id);
        }
    } else {
        result.error = error;
        LOG_ERROR(PeloNet, "Login rejected error code {}", static_cast<u8>(error));
        refuse(RefusalState(error));
    }
    // Called for success and refusal alike, on the reader thread, after the client's own fields
    // have been updated.
    if (onLoginResult) {
        onLoginResult(result);
    }
}

void PeloNetClient::HandleTokenReply(const std::vector<u8>& payload) {
    if (payload.empty()) {
        LOG_ERROR(PeloNet, "Empty GetToken reply");
    } else if (payload[0] != static_cast<u8>(ErrorType::NoError)) {
        LOG_WARNING(PeloNet, "GetToken returned error={} — WebAPI calls will be unauthenticated", payload[0]);
    } else if (pelonet::GetTokenReply reply; ParseBlob(payload, 1, reply)) {
        {
            std::scoped_lock lock{m_mutex_bearer};
            m_bearer_token = reply.token();
        }
        LOG_INFO(PeloNet, "Bearer token captured ({} chars) for accountID={} canonical npid='{}'",
                 reply.token().size(), reply.user_id(), reply.npid());
    } else {
        LOG_ERROR(PeloNet, "Failed to parse GetTokenReply proto");
    }
    // Sent whatever became of the token: the features reply is what completes the login, so
    // without this request WaitForAuthenticated would block until the connection ended or Stop was
    // called.
    const u64 id = QueueEmptyRequest(CommandType::GetServerFeatures);
    LOG_DEBUG(PeloNet, "GetServerFeatures request fired pkt_id={}", id);
}

// An error, an empty payload or an unreadable message leaves both features off but still completes
// the login; m_server_features_received tells such defaults from a real answer.
void PeloNetClient::HandleFeaturesReply(const std::vector<u8>& payload) {
    bool matching2 = false;
    bool trophies = false;
    bool received = false;
    if (!payload.empty() && payload[0] != static_cast<u8>(ErrorType::NoError)) {
        LOG_WARNING(PeloNet, "GetServerFeatures returned error={} - assuming Matching2 disabled", payload[0]);
    } else if (pelonet::ServerFeaturesReply reply; !payload.empty() && ParseBlob(payload, 1, reply)) {
        matching2 = reply.matching2_enabled();
        trophies = reply.trophies_enabled();
        received = true;
    }
    // Stored before m_login_complete, so a caller released by it reads the flags of this reply.
    m_matching2_enabled = matching2;
    m_trophies_enabled = trophies;
    m_server_features_received = received;
    ReportClientVersion();
    LOG_INFO(PeloNet, "Server features: matching2_enabled={} trophies_enabled={}{}", Flag(matching2),
             Flag(trophies), received ? "" : " (defaulted)");
    // A features reply the login did not ask for releases nobody: a waiter would read a failure
    // while the login is still under way.
    if (m_authenticated) {
        {
            // The same lock guards the check in WaitForAuthenticated. A caller that misses the
            // flag there still finds the release that follows.
            std::scoped_lock lock{m_mutex_authenticated};
            m_login_complete = true;
        }
        m_sem_authenticated.Release();
    }
}

// ---- Writer thread and sending ----

void PeloNetClient::WriterThread() {
    Common::SetCurrentThreadName("PeloNet:Writer");
    std::vector<std::vector<u8>> batch;
    for (;;) {
        {
            std::unique_lock lock{m_mutex_send_queue};
            // Requests submitted early stay queued until m_login_sent is set, which keeps Login
            // the first frame the server gets.
            m_cv_send_queue.wait(lock, [this] { return m_terminate || (m_login_sent && !m_send_queue.empty()); });
            if (m_terminate) {
                return;
            }
            // The batch is empty at this point, so the swap empties the queue, and the slow sends
            // then run without the lock that SubmitRequest needs.
            batch.swap(m_send_queue);
        }
        for (const auto& frame : batch) {
            // After a disconnect the rest of the batch is discarded, and the thread goes back to
            // waiting until Stop ends it. Requests submitted in that state are taken from the
            // queue and discarded the same way.
            if (!m_connected) {
                break;
            }
            if (!SendFrame(frame)) {
                LOG_ERROR(PeloNet, "WriterThread send failed");
                // Ends the reader too, so the owner sees the disconnect instead of a queue that
                // nobody sends any more.
                ShutdownSocket();
                return;
            }
        }
        batch.clear();
    }
}

bool PeloNetClient::SendFrame(std::span<const u8> frame) {
    // Both the connect thread and the writer send through here; the lock lets one whole frame out
    // before the next begins.
    std::scoped_lock lock{m_mutex_send_direct};
    const int fd = m_sock;
    if (fd == PELO_INVALID_SOCKET || !Socket::SendAll(fd, frame)) {
        LOG_ERROR(PeloNet, "send() failed");
        return false;
    }
    return true;
}

// Ends the traffic but leaves the descriptor open and m_sock set, so threads inside a socket call
// can return while the number is still theirs. The lock keeps CloseSocket from closing it between
// the test and the call.
void PeloNetClient::ShutdownSocket() {
    std::scoped_lock lock{m_mutex_sock};
    if (m_sock != PELO_INVALID_SOCKET) {
        ::shutdown(m_sock, SHUT_RDWR);
    }
}

void PeloNetClient::CloseSocket() {
    std::scoped_lock lock{m_mutex_sock};
    // The exchange hands the descriptor to one caller only, so a repeated call finds it invalid
    // and does nothing.
    const int fd = m_sock.exchange(PELO_INVALID_SOCKET);
    if (fd != PELO_INVALID_SOCKET) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

// Does not wait for an answer: the returned id is there to be matched with the packet id that
// onAsyncReply receives. Ids are drawn before the queue lock is taken, so when two threads submit
// at once, their frames may be queued out of id order.
u64 PeloNetClient::SubmitRequest(CommandType command, std::span<const u8> payload) {
    const u64 id = m_pkt_counter.fetch_add(1);
    std::vector<u8> frame = BuildPacket(command, id, payload);
    {
        std::scoped_lock lock{m_mutex_send_queue};
        m_send_queue.push_back(std::move(frame));
    }
    m_cv_send_queue.notify_all();
    if (onRequestQueued) {
        onRequestQueued(command, id);
    }
    return id;
}

u64 PeloNetClient::QueueEmptyRequest(CommandType command) {
    return SubmitRequest(command, {});
}

// ---- Senders ----

namespace {

// The four friend and block requests share this message; only the command differs.
std::vector<u8> FriendCommand(std::string_view npid) {
    pelonet::FriendCommandRequest request;
    request.set_npid(std::string(npid));
    return MakeProtoPayload(request);
}

} // namespace

u64 PeloNetClient::AddFriend(std::string_view npid) {
    return SubmitRequest(CommandType::AddFriend, FriendCommand(npid));
}

u64 PeloNetClient::RemoveFriend(std::string_view npid) {
    return SubmitRequest(CommandType::RemoveFriend, FriendCommand(npid));
}

u64 PeloNetClient::AddBlock(std::string_view npid) {
    return SubmitRequest(CommandType::AddBlock, FriendCommand(npid));
}

u64 PeloNetClient::RemoveBlock(std::string_view npid) {
    return SubmitRequest(CommandType::RemoveBlock, FriendCommand(npid));
}

// The choice is stored in any case, for ConnectThread to put into the next Login request it
// builds. Without an accepted login nothing is queued and 0 is returned in place of a packet id.
u64 PeloNetClient::SetAppearOffline(bool appear_offline) {
    m_appear_offline = appear_offline;
    if (!m_authenticated) {
        return 0;
    }
    pelonet::SetAppearOfflineRequest request;
    request.set_appear_offline(appear_offline);
    return SubmitRequest(CommandType::SetAppearOffline, MakeProtoPayload(request));
}

u64 PeloNetClient::LookupOnlineId(std::string_view npid) {
    pelonet::LookupOnlineIdRequest request;
    request.set_npid(std::string(npid));
    return SubmitRequest(CommandType::LookupOnlineId, MakeProtoPayload(request));
}

// Unlike the friend requests, the payload carries the communication id next to the serialised
// message.
u64 PeloNetClient::UnlockTrophy(std::string_view communication_id, int trophy_id, u64 timestamp) {
    pelonet::UnlockTrophyRequest request;
    request.set_trophyid(trophy_id);
    request.set_timestamp(timestamp);
    return SubmitRequest(CommandType::UnlockTrophy, MakeComIdPayload(communication_id, request.SerializeAsString()));
}

// Entries go out in the given order and unfiltered, duplicates included; an empty list still
// queues a request, one without trophies.
u64 PeloNetClient::SyncTrophies(std::string_view communication_id, const std::vector<std::pair<int, u64>>& trophies) {
    pelonet::SyncTrophiesRequest request;
    for (const auto& [trophy_id, timestamp] : trophies) {
        pelonet::TrophyEntry* entry = request.add_trophies();
        entry->set_trophyid(trophy_id);
        entry->set_timestamp(timestamp);
    }
    return SubmitRequest(CommandType::SyncTrophies, MakeComIdPayload(communication_id, request.SerializeAsString()));
}

u64 PeloNetClient::ReportClientVersion() {
    pelonet::SetClientVersionRequest request;
    request.set_version(BuildVersionString());
    return SubmitRequest(CommandType::SetClientVersion, MakeProtoPayload(request));
}

// The variable is read once, on first use, so changing it later has no effect. Set but empty
// counts as unset.
std::string PeloNetClient::BuildVersionString() {
    static const std::string version = [] {
        const char* value = std::getenv("KQ_CLIENT_VERSION");
        return std::string(value != nullptr && value[0] != '\0' ? value : kDefaultClientVersion);
    }();
    return version;
}

} // namespace PeloNet
