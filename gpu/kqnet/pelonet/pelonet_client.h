// The game server client: one TCP connection per signed-in user, a login that also fetches the
// bearer token and the server's feature flags, and a queue of framed requests with packet ids.
//
// Threads: the owner's threads call Start, Stop, the waits, the senders and the getters. The client
// runs "PeloNet:Connect" (connects with retries, checks ServerInfo, sends the login, then ends),
// "PeloNet:Reader" (reads every frame and runs every callback, one at a time, in arrival order)
// and "PeloNet:Writer" (sends queued frames, only after the login frame is on the wire).
// Callbacks must be installed before Start; a callback that blocks holds up all later frames, and
// one that waits for a reply of this client waits forever (see OnReaderThread).
// Failures are reported through GetState, the waits and the flags; nothing throws.
//
// The login request carries the password and token in the clear: the server's protocol is plain
// TCP. Neither is ever written to the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "pelonet/pelonet_framing.h"
#include "pelonet/pelonet_notifications.h"
#include "pelonet/pelonet_types.h"

namespace PeloNet {

using PeloSocketHandle = int;
inline constexpr PeloSocketHandle PELO_INVALID_SOCKET = -1;

struct FriendEntry {
    std::string npid;
    bool online = false;
};

/// The outcome of the login reply. Every field but `error` is zero or empty unless it succeeded.
struct LoginResult {
    ErrorType error = ErrorType::NoError;
    std::string avatarUrl;
    u64 userId = 0;
    std::vector<FriendEntry> friends;
    std::vector<std::string> requestsSent;
    std::vector<std::string> requestsReceived;
    std::vector<std::string> blocked;
};

class PeloNetClient {
public:
    // Called on the reader thread.
    std::function<void(const LoginResult&)> onLoginResult;
    std::function<void(const NotifyFriendQuery&)> onFriendQuery;
    std::function<void(const NotifyFriendNew&)> onFriendNew;
    std::function<void(const NotifyFriendLost&)> onFriendLost;
    std::function<void(const NotifyFriendStatus&)> onFriendStatus;
    std::function<void(const NotifyRoomEvent&)> onRoomEvent;
    std::function<void(const NotifyRoomMessage&)> onRoomMessage;
    std::function<void(const NotifyWebApiPushEvent&)> onWebApiPushEvent;
    std::function<void(const NotifyServiceUnavailable&)> onServiceUnavailable;
    std::function<void(const NotifyClientRejected&)> onClientRejected;
    /// Every reply the client does not consume itself: the command, the packet id, the error byte
    /// (`Malformed` for an empty payload) and the bytes after it, still with their length word.
    std::function<void(CommandType, u64, ErrorType, const std::vector<u8>&)> onAsyncReply;
    /// Called on the sender's thread once a request is queued, before its sender returns. Install
    /// before Start; a test seam for replies that overtake their sender.
    std::function<void(CommandType, u64)> onRequestQueued;

    PeloNetClient();
    ~PeloNetClient();
    PeloNetClient(const PeloNetClient&) = delete;
    PeloNetClient& operator=(const PeloNetClient&) = delete;

    /// Stores the server and credentials and starts the connect thread; returns at once. Only on a
    /// new client or after Stop. The login names the game of Common::ElfInfo when it was filled
    /// before, else no title.
    void Start(std::string host, u16 port, std::string npid, std::string password, std::string token);
    /// Ends all three threads and closes the socket; frames still queued are dropped. Any thread but
    /// the client's own.
    void Stop();

    /// Blocks until the connection is up (Ok) or every attempt failed or Stop was called (the
    /// failure state).
    PeloNetState WaitForConnection();
    /// Blocks until the login completed with the features reply (Ok), failed or the connection
    /// ended. Ok means the bearer token (if any) and the feature flags are in place.
    PeloNetState WaitForAuthenticated();

    bool IsConnected() const {
        return m_connected;
    }
    bool IsAuthenticated() const {
        return m_authenticated;
    }
    PeloNetState GetState() const {
        return m_state;
    }
    bool IsMatching2Enabled() const {
        return m_matching2_enabled;
    }
    bool IsTrophiesEnabled() const {
        return m_trophies_enabled;
    }
    bool IsServerFeaturesReceived() const {
        return m_server_features_received;
    }
    /// Written on the reader thread before the authentication waiters are released.
    const std::string& GetAvatarUrl() const {
        return m_avatar_url;
    }
    const std::string& GetNpid() const {
        return m_npid;
    }
    u64 GetUserId() const {
        return m_user_id;
    }
    /// IPv4 addresses of the two ends, in network byte order.
    u32 GetAddrLocal() const {
        return m_addr_local;
    }
    u32 GetAddrServer() const {
        return m_addr_server;
    }
    u32 GetServerProtocolVersion() const {
        return m_server_protocol_version;
    }
    u32 GetNumFriends() const;
    std::optional<std::string> GetFriendNpid(u32 index) const;
    std::string GetBearerToken() const;
    /// True on this client's reader thread, where waiting for a reply would wait forever.
    bool OnReaderThread() const;

    /// Frames and queues a request; any thread. Queued while the connection is not up.
    u64 SubmitRequest(CommandType command, std::span<const u8> payload);
    u64 AddFriend(std::string_view npid);
    u64 RemoveFriend(std::string_view npid);
    u64 AddBlock(std::string_view npid);
    u64 RemoveBlock(std::string_view npid);
    /// Kept for the next login; when logged in also sent, returning its packet id (else 0).
    u64 SetAppearOffline(bool appear_offline);
    u64 LookupOnlineId(std::string_view npid);
    u64 UnlockTrophy(std::string_view communication_id, int trophy_id, u64 timestamp);
    u64 SyncTrophies(std::string_view communication_id, const std::vector<std::pair<int, u64>>& trophies);
    u64 ReportClientVersion();
    /// KQ_CLIENT_VERSION when set and not empty, else the built-in version text.
    static std::string BuildVersionString();

private:
    friend class PeloNetClientTestPeer;

    /// A binary semaphore whose extra releases saturate instead of being undefined.
    class BinarySemaphore {
    public:
        void Release();
        void Acquire();
        void Reset();

    private:
        std::mutex mutex;
        std::condition_variable cv;
        bool available = false;
    };

    void ConnectThread();
    bool ConnectAttempt();
    void ReaderThread();
    void WriterThread();
    void Dispatch(const Frame& frame);
    void HandleLoginReply(const std::vector<u8>& payload);
    void HandleTokenReply(const std::vector<u8>& payload);
    void HandleFeaturesReply(const std::vector<u8>& payload);
    /// Decodes one notification and hands it to its callback; reader thread only.
    void HandleNotification(u16 type, const std::vector<u8>& payload);
    u64 QueueEmptyRequest(CommandType command);
    bool SendFrame(std::span<const u8> frame);
    /// Shuts both directions down, which ends the reader's and the writer's socket calls; the
    /// descriptor stays open until Stop has joined them, so its number cannot be reused under them.
    void ShutdownSocket();
    /// Closes the socket of a failed attempt; connect thread, before the other threads exist.
    void CloseSocket();

    std::atomic<PeloSocketHandle> m_sock{PELO_INVALID_SOCKET};
    /// Orders shutting down against closing, so neither acts on a number already given back.
    std::mutex m_mutex_sock;
    std::string m_host;
    u16 m_port = PELO_DEFAULT_PORT;
    std::string m_npid;
    std::string m_password;
    std::string m_token;
    std::atomic<bool> m_appear_offline{false};
    std::atomic<bool> m_terminate{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_authenticated{false};
    /// The features reply of an accepted login was handled: the waits may report Ok.
    std::atomic<bool> m_login_complete{false};
    std::atomic<PeloNetState> m_state{PeloNetState::Ok};
    BinarySemaphore m_sem_connected;
    BinarySemaphore m_sem_authenticated;
    std::mutex m_mutex_connected;
    std::mutex m_mutex_authenticated;
    std::thread m_thread_connect;
    std::thread m_thread_reader;
    std::thread m_thread_writer;
    std::mutex m_mutex_send_direct;
    std::mutex m_mutex_send_queue;
    std::condition_variable m_cv_send_queue;
    std::vector<std::vector<u8>> m_send_queue;
    /// Set under m_mutex_send_queue once the login frame is on the wire; the writer holds queued
    /// frames until then so that nothing reaches the server before the login.
    bool m_login_sent = false;
    std::string m_avatar_url;
    std::atomic<u64> m_user_id{0};
    mutable std::mutex m_mutex_bearer;
    std::string m_bearer_token;
    std::atomic<u32> m_addr_local{0};
    std::atomic<u32> m_addr_server{0};
    std::atomic<u32> m_server_protocol_version{0};
    std::atomic<bool> m_matching2_enabled{false};
    std::atomic<bool> m_trophies_enabled{false};
    std::atomic<bool> m_server_features_received{false};
    mutable std::mutex m_mutex_friends;
    std::vector<FriendEntry> m_friends;
    std::atomic<u64> m_pkt_counter{1};
};

} // namespace PeloNet
