// The matchmaking client: which game-server client matchmaking uses (`g_mm`), the server's UDP
// endpoint for address discovery, the submission of matching2 requests with their callbacks parked
// by packet id, the context commands, and the peer resolver that asks the server for a member's
// public endpoint.
//
// Threads: game threads submit and start or stop contexts; the sign-in thread attaches a client;
// the client's reader thread delivers replies (`OnMatchingReply`); the signaling activation thread
// calls `RequestSignalingInfos` through the peer resolver. Locks: `mutex`, `pending_mutex` and
// `sig_mutex` are never held together and never while a callback runs; a submission holds
// `pending_mutex` across its send, so its reply (routed on the reader thread) always finds the
// parked entry.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "pelonet/pelonet_types.h"

namespace PeloNet {
class PeloNetClient;
}

namespace Libraries::Np::NpMatching2 {

/// No client attached or not signed in (also the code parked requests fail with on a drop).
inline constexpr s32 kMmErrorNotConnected = static_cast<s32>(0x80550C0B);
/// The server offers no matchmaking.
inline constexpr s32 kMmErrorServiceUnavailable = static_cast<s32>(0x80550C28);
inline constexpr OrbisNpMatching2Event kEventContextStarted = 0x6F02;
inline constexpr OrbisNpMatching2Event kEventContextStopped = 0x6F03;
inline constexpr OrbisNpMatching2Event kEventGetWorldInfoList = 0x0002;
/// How long `RequestSignalingInfos` waits for its reply.
inline constexpr std::chrono::nanoseconds kSignalingInfoWait{5'000'000'000};
/// A request the server leaves unanswered fails with this code after its timeout: the game's own
/// (microseconds), the default when it gave 0, never less than the minimum.
inline constexpr s32 kMmErrorRequestTimeout = static_cast<s32>(0x80550C1D);
inline constexpr std::chrono::microseconds kDefaultRequestTimeout{30'000'000};
inline constexpr std::chrono::microseconds kMinimumRequestTimeout{10'000'000};

/// The matching2 commands are the 100-116 range of the server's command list.
using MmCommand = PeloNet::CommandType;

struct PendingRequest {
    OrbisNpMatching2ContextId ctx_id = 0;
    OrbisNpMatching2RequestId req_id = 0;
    OrbisNpMatching2Event req_event = 0;
    bool a_variant = false;
    OrbisNpMatching2RequestCallback request_cb = nullptr;
    void* request_cb_arg = nullptr;
    /// When the request fails unanswered (steady clock); none: it waits for its reply.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct MmClientState {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    std::mutex mutex;
    u32 server_addr = 0;     // network byte order
    u16 server_udp_port = 0; // network byte order; 0 when matchmaking is off
    bool matching2_enabled = false;
    std::mutex pending_mutex;
    std::map<u64, PendingRequest> pending;
    std::mutex sig_mutex;
    std::condition_variable sig_cv;
    /// Replies to RequestSignalingInfos for a waiter that still waits; others are dropped.
    std::map<u64, std::pair<PeloNet::ErrorType, std::vector<u8>>> sig_replies;
    /// Packet ids whose `RequestSignalingInfos` is waiting.
    std::map<u64, bool> sig_waiting;
};

/// Never destroyed: the session handler's worker may still detach the client while the process exits.
extern MmClientState& g_mm;

/// Attaches `client` (may be empty) for matchmaking: the server address (the client's, else the
/// host text), the UDP port (TCP port + 1 when the server offers matchmaking), the transport hooks,
/// the peer resolver and the signaling runtime. Not on the client's reader thread. The room
/// handlers are installed before the client starts (`InstallMmRoomHandlers`): a running client
/// reads its callbacks without a lock.
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient> client, const std::string& host, u16 port);
/// Detaches the client: hooks and resolver cleared, runtime stopped, every parked request failed
/// through its callback with 0x80550C0B, waiters of `RequestSignalingInfos` woken.
void ClearMmPeloNetClient();
/// The session handler dropped `client`: detaches it when it is the one attached.
void OnMmClientDropped(const PeloNet::PeloNetClient* client);
bool IsMmClientRunning();
u32 GetMmServerAddr();
u16 GetMmServerUdpPort();

/// Sends one matching2 request (body: the message's u32 little-endian length, then the message)
/// and parks `callback` under its packet id until its reply or its timeout (`RequestTimeout` of
/// `callback.timeout_us`; the dispatcher sweeps); 0, or 0x80550C0B with nothing sent. Without
/// matchmaking at the server, every event but the context ones is answered locally: 0x80550C28, or
/// one world for the world list.
s32 MmSubmitRequest(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id, OrbisNpMatching2Event event,
                    MmCommand command, const std::vector<u8>& body, bool a_variant, RequestCallbackInfo callback);
/// `timeout_us`: the game's for the start (0: the default).
void MmContextStart(OrbisNpMatching2ContextId ctx_id, u64 timeout_us = 0);
s32 MmContextStop(OrbisNpMatching2ContextId ctx_id);
/// Takes the parked request of `packet_id` out of `pending` (the reply side).
std::optional<PendingRequest> TakePendingRequest(u64 packet_id);
/// How long a request with the game's `timeout_us` waits for its reply.
std::chrono::microseconds RequestTimeout(u64 timeout_us);
/// Fails every parked request whose deadline is not after `now` with 0x80550C1D through its
/// callback (a context start or stop through the context callback); the reply, should it come
/// later, finds nothing parked and is dropped. Returns the next deadline, none when no request
/// waits. The dispatcher runs it; tests call it with a time of their choosing.
std::optional<std::chrono::steady_clock::time_point> SweepParkedRequests(std::chrono::steady_clock::time_point now);
/// Forgets every parked request without answering it (the library was terminated).
void DropParkedRequests();

/// Asks the server for `online_id`'s public endpoint and waits up to 5 s (on the seam's clock).
/// False, outputs untouched, on the client's reader thread, without matchmaking, for an error, a
/// bad reply, a port outside 1..65535 or an address that is not IPv4 text.
bool RequestSignalingInfos(std::string_view online_id, u32* out_addr, u16* out_port);
/// Reads a signaling-info reply body; false for what `RequestSignalingInfos` refuses.
bool ParseSignalingInfoReply(PeloNet::ErrorType error, const std::vector<u8>& body, u32* out_addr,
                             u16* out_port);

/// Test seam: the clock the signaling-info wait measures against (null: the steady clock). The
/// waiter re-reads it at least every 20 ms.
using MmClock = std::chrono::steady_clock::time_point (*)();
void SetMmClockForTest(MmClock clock);

/// "a.b.c.d" in network byte order, 0 for anything that is not exactly that.
u32 IpStringToAddr(std::string_view text);

/// Every matchmaking reply, on the reader thread: command 105 is handed to its waiter; any other
/// answers the request parked under `packet_id` (nothing for none, or for a context gone): the
/// context commands with a context event (cause 11), the rest with a request event carrying the
/// error byte and, on success, the payload built from the reply. A reply whose message cannot be
/// read, or a room entry without its details, is delivered as error 1 (Malformed) without data.
/// A successful room entry then starts signaling with the room's members; a leave first raises
/// DEAD for the room's peers.
void OnMatchingReply(PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                     const std::vector<u8>& body);

/// The bytes of the message a reply body holds, empty when it is cut short.
std::string ExtractProtoBytes(const std::vector<u8>& body, u64 unused = 0);
/// A request body: the message's u32 little-endian length, then the message.
template <typename Message>
std::vector<u8> MakeProtoPayload(const Message& message) {
    const std::string bytes = message.SerializeAsString();
    std::vector<u8> body(4 + bytes.size());
    const u32 size = static_cast<u32>(bytes.size());
    for (int i = 0; i < 4; ++i) {
        body[i] = static_cast<u8>(size >> (8 * i));
    }
    std::copy(bytes.begin(), bytes.end(), body.begin() + 4);
    return body;
}

} // namespace Libraries::Np::NpMatching2
