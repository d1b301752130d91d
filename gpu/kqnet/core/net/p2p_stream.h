// The user-space TCP that carries P2P streams: RFC 793 segments and states, RFC 6298 timers,
// RFC 5681 congestion control with the NewReno recovery of RFC 6582 and the RFC 3390 initial
// window. Segments carry the P2P virtual ports in their port fields and travel as stream frames.
//
// A connection has no clock, no lock and no thread: every call takes `now`, and outgoing segments
// leave synchronously through the emit callback inside the call that makes them. The transport
// makes every call with its own mutex held; `emit` must not call back into the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/net/host_socket.h"
#include "core/net/p2p_types.h"

namespace Core::Net::P2P {

namespace TcpFlag {
inline constexpr std::uint8_t Fin = 0x01;
inline constexpr std::uint8_t Syn = 0x02;
inline constexpr std::uint8_t Rst = 0x04;
inline constexpr std::uint8_t Psh = 0x08;
inline constexpr std::uint8_t Ack = 0x10;
} // namespace TcpFlag

// A parsed segment; `payload` refers into the received bytes.
struct TcpSegment {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0; // as received; bits above Ack are kept and never acted on
    std::uint16_t window = 0;
    std::optional<std::uint16_t> mss;
    std::span<const std::uint8_t> payload;
};

struct TcpConfig {
    std::uint32_t recv_buffer = 65535;
    std::uint32_t send_buffer = 32768;
    std::uint16_t mss = 1200; // advertised on SYN; upper bound of the send MSS
    std::chrono::milliseconds initial_rto{1000};
    std::chrono::milliseconds min_rto{200};
    std::chrono::milliseconds max_rto{60000}; // also bounds the persist interval
    std::chrono::milliseconds delayed_ack{40};
    std::chrono::milliseconds time_wait{2000};
    int syn_retries = 6;
    int data_retries = 12;
};

enum class TcpState : std::uint8_t {
    Closed = 0,
    SynSent = 1,
    SynReceived = 2,
    Established = 3,
    FinWait1 = 4,
    FinWait2 = 5,
    CloseWait = 6,
    Closing = 7,
    LastAck = 8,
    TimeWait = 9,
};

const char* ToString(TcpState state);

// The RFC 1071 checksum over the pseudo header (addresses of `family`, protocol 6, the segment
// length) and `segment` as given.
std::uint16_t TcpChecksum(int family, std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                          std::span<const std::uint8_t> segment);

// Nothing for a malformed header or, when `pseudo` is given, a bad checksum.
std::optional<TcpSegment> ParseTcpSegment(std::span<const std::uint8_t> segment,
                                          const std::optional<PseudoHeader>& pseudo = std::nullopt);

// A segment with a 20-byte header (24 with the MSS option) and a valid checksum summed with
// `pseudo.local` as source and `pseudo.remote` as destination.
std::vector<std::uint8_t> BuildTcpSegment(const PseudoHeader& pseudo, std::uint16_t src_port, std::uint16_t dst_port,
                                          std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                          std::uint16_t window, std::optional<std::uint16_t> mss,
                                          std::span<const std::uint8_t> payload);

// The reset answering a segment for which no connection exists; nothing for a reset.
std::optional<std::vector<std::uint8_t>> BuildResetFor(const PseudoHeader& pseudo, const TcpSegment& received);

class TcpConnection {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;
    using Emit = std::function<void(std::span<const std::uint8_t>)>;

    struct IoResult {
        std::size_t bytes = 0;
        Host::Error error = Host::Error::Ok;
    };

    TcpConnection(const TcpConfig& config, const PseudoHeader& pseudo, std::uint16_t local_port,
                  std::uint16_t remote_port, std::uint32_t iss, Emit emit);

    // Active open.
    void Connect(TimePoint now);
    // Passive open of a connection the transport just made for a listener.
    void AcceptSyn(const TcpSegment& syn, TimePoint now);
    // Every later segment for this connection.
    void OnSegment(const TcpSegment& segment, TimePoint now);
    // Runs whatever deadline has passed; call when `NextDeadline` is reached.
    void OnTimer(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;

    // Accepts what fits in the send buffer: a partial count is normal.
    IoResult Send(std::span<const std::uint8_t> data, TimePoint now);
    IoResult Recv(std::span<std::uint8_t> out, bool peek, TimePoint now);
    // Half-close: queues our FIN behind the buffered data.
    void Shutdown(TimePoint now);
    // Full close; with unread bytes the peer gets a reset instead of a FIN.
    void Close(TimePoint now);
    void Abort();
    // Ends the connection locally with `error`; bytes already received stay readable.
    void Terminate(Host::Error error);

    bool Readable() const;
    bool Writable() const;
    TcpState State() const { return state_; }
    Host::Error Error() const { return error_; }
    bool FinReceived() const { return fin_received_; }

    // Congestion and timing state, for diagnostics.
    std::uint32_t Cwnd() const { return cwnd_; }
    std::uint32_t Ssthresh() const { return ssthresh_; }
    std::uint16_t SendMss() const { return snd_mss_; }
    Duration Rto() const { return rto_; }

private:
    std::uint32_t FinSeq() const;
    bool FinSent() const;
    bool FinAcked() const;
    std::uint16_t ReceiveWindow() const;
    std::size_t SendSpace() const;

    void EmitSegment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload, bool with_mss);
    void SendAck();
    void EmitReset(std::uint32_t seq);
    void SendData(std::uint32_t seq, std::size_t len);
    void ArmRetransmit(TimePoint now);
    void StartRtt(std::uint32_t seq, TimePoint now);
    void TrySend(TimePoint now);
    void RetransmitFirst();
    void TakeSyn(const TcpSegment& syn);
    void HandleSynSent(const TcpSegment& segment, TimePoint now);
    void SampleRtt(Duration r);
    bool Acceptable(std::uint32_t seq, std::uint32_t seg_len, std::uint16_t window) const;
    bool ProcessAck(const TcpSegment& segment, TimePoint now);
    void ProcessData(const TcpSegment& segment, TimePoint now);
    void OnNewAck(std::uint32_t ack, TimePoint now);
    void OnDuplicateAck();
    void EnterTimeWait(TimePoint now);
    void ClearTimers();
    void PullOutOfOrder();
    void OnRetransmitTimeout(TimePoint now);
    void MaybeSendWindowUpdate();

    const TcpConfig config_;
    const PseudoHeader pseudo_;
    const std::uint16_t local_port_;
    const std::uint16_t remote_port_;
    Emit emit_;

    TcpState state_ = TcpState::Closed;
    Host::Error error_ = Host::Error::Ok;

    std::uint32_t iss_;
    std::uint32_t snd_una_;
    std::uint32_t snd_nxt_;
    std::uint32_t snd_max_;
    std::uint32_t buf_seq_;
    std::uint32_t snd_wnd_ = 0;
    std::uint32_t snd_wl1_ = 0;
    std::uint32_t snd_wl2_ = 0;
    std::uint16_t snd_mss_ = 536;
    std::deque<std::uint8_t> send_buf_;
    bool fin_queued_ = false;

    std::uint32_t cwnd_ = 0;
    std::uint32_t ssthresh_ = 0x7FFFFFFF;
    int dupacks_ = 0;
    bool in_recovery_ = false;
    std::uint32_t recover_ = 0;

    Duration srtt_{0};
    Duration rttvar_{0};
    Duration rto_;
    bool have_rtt_ = false;
    bool rtt_active_ = false;
    std::uint32_t rtt_seq_ = 0;
    TimePoint rtt_start_{};
    int retries_ = 0;
    Duration persist_interval_{0};

    std::optional<TimePoint> retransmit_deadline_;
    std::optional<TimePoint> persist_deadline_;
    std::optional<TimePoint> delayed_ack_deadline_;
    std::optional<TimePoint> time_wait_deadline_;

    std::uint32_t irs_ = 0;
    std::uint32_t rcv_nxt_ = 0;
    std::uint64_t rcv_offset_ = 0;
    std::deque<std::uint8_t> recv_buf_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> out_of_order_;
    std::size_t out_of_order_bytes_ = 0;
    std::optional<std::uint32_t> peer_fin_seq_;
    bool fin_received_ = false;
    int unacked_segments_ = 0;
    std::uint16_t last_advertised_window_ = 0;
};

} // namespace Core::Net::P2P
