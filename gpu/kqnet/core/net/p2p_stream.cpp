/*
 * Runs one TCP connection in user space, without sockets, clocks or locks: segments leave through
 * the emit callback and the caller passes in the time. After Connect or AcceptSyn, parsed segments
 * enter through OnSegment, which checks sequence and flags, hands acknowledgements to ProcessAck
 * and payload to ProcessData, then lets TrySend use any window that opened. The owner must also
 * call OnTimer when NextDeadline falls due, since retransmission, delayed ACKs, window probes and
 * the final wait hang on it. Free functions parse and build the segments with their checksums.
 */
#include "core/net/p2p_stream.h"

#include <algorithm>
#include <netinet/in.h>

namespace Core::Net::P2P {

namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kHeaderWithMss = 24;
// A peer's MSS below this (down to 0) would stall the send path; every TCP accepts 536.
constexpr std::uint16_t kDefaultMss = 536;
constexpr std::uint32_t kCwndCap = 0x40000000;
constexpr std::uint32_t kMaxWindow = 65535;
constexpr std::chrono::milliseconds kMinRttVarTerm{10};

// The sign of the difference orders numbers across the 32-bit wrap: 0xFFFFFFF0 - 0x10 is
// 0xFFFFFFE0, or -32, so the first comes earlier. This holds while the two are less than 2^31
// apart.
bool SeqLt(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
bool SeqLe(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}
bool SeqGt(std::uint32_t a, std::uint32_t b) {
    return SeqLt(b, a);
}
bool SeqGe(std::uint32_t a, std::uint32_t b) {
    return SeqLe(b, a);
}

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(v));
}

// Leaves the carries to the caller. An odd last byte counts as the high half of a word: bytes 12
// 34 56 (hex) give 0x1234 + 0x5600 = 0x6834.
std::uint64_t SumWords(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += LoadBe16(&bytes[i]);
    }
    if (i < bytes.size()) {
        sum += std::uint64_t{bytes[i]} << 8;
    }
    return sum;
}

std::size_t AddressLength(int family) {
    return family == AF_INET6 ? 16 : 4;
}

// The folded one's-complement sum of pseudo header and segment.
std::uint16_t FoldedSum(int family, std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                        std::span<const std::uint8_t> segment) {
    const std::size_t n = AddressLength(family);
    std::uint64_t sum = SumWords(source.first(std::min(n, source.size()))) +
                        SumWords(destination.first(std::min(n, destination.size()))) + kProtocolTcp +
                        (segment.size() >> 16) + (segment.size() & 0xFFFF) + SumWords(segment);
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

} // namespace

const char* ToString(TcpState state) {
    static constexpr const char* kNames[] = {"Closed",   "SynSent",   "SynReceived", "Established", "FinWait1",
                                             "FinWait2", "CloseWait", "Closing",     "LastAck",     "TimeWait"};
    const auto i = static_cast<std::size_t>(state);
    return i < std::size(kNames) ? kNames[i] : "?";
}

std::uint16_t TcpChecksum(int family, std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                          std::span<const std::uint8_t> segment) {
    return static_cast<std::uint16_t>(~FoldedSum(family, source, destination, segment));
}

std::optional<TcpSegment> ParseTcpSegment(std::span<const std::uint8_t> segment,
                                          const std::optional<PseudoHeader>& pseudo) {
    if (segment.size() < kHeader || segment[12] < 0x50) {
        return std::nullopt;
    }
    const std::size_t header = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (header > segment.size()) {
        return std::nullopt;
    }
    // A sum that includes a correct checksum comes to 0xFFFF. Without a pseudo header the checksum
    // is not checked.
    if (pseudo && FoldedSum(pseudo->family, pseudo->local, pseudo->remote, segment) != 0xFFFF) {
        return std::nullopt;
    }
    TcpSegment s;
    s.src_port = LoadBe16(&segment[0]);
    s.dst_port = LoadBe16(&segment[2]);
    s.seq = Be32(&segment[4]);
    s.ack = Be32(&segment[8]);
    s.flags = segment[13];
    s.window = LoadBe16(&segment[14]);
    for (std::size_t i = kHeader; i < header;) {
        const std::uint8_t kind = segment[i];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        // A length of 0 would loop forever and one past the header would read payload as options.
        // Only option parsing stops here; the segment is still accepted.
        if (i + 1 >= header || segment[i + 1] < 2 || i + segment[i + 1] > header) {
            break;
        }
        const std::size_t length = segment[i + 1];
        if (kind == 2 && length == 4) {
            s.mss = LoadBe16(&segment[i + 2]);
        }
        i += length;
    }
    s.payload = segment.subspan(header);
    return s;
}

std::vector<std::uint8_t> BuildTcpSegment(const PseudoHeader& pseudo, std::uint16_t src_port, std::uint16_t dst_port,
                                          std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                          std::uint16_t window, std::optional<std::uint16_t> mss,
                                          std::span<const std::uint8_t> payload) {
    const std::size_t header = mss ? kHeaderWithMss : kHeader;
    std::vector<std::uint8_t> out(header + payload.size(), 0);
    Put16(&out[0], src_port);
    Put16(&out[2], dst_port);
    Put32(&out[4], seq);
    Put32(&out[8], ack);
    out[12] = mss ? 0x60 : 0x50;
    out[13] = flags;
    Put16(&out[14], window);
    if (mss) {
        out[20] = 2;
        out[21] = 4;
        Put16(&out[22], *mss);
    }
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
    // Comes last, because the sum covers header and payload with the checksum field itself still
    // zero.
    Put16(&out[16], TcpChecksum(pseudo.family, pseudo.local, pseudo.remote, out));
    return out;
}

// A reset never answers a reset, or two ends could go on forever. With an ACK, the reply takes the
// sequence number the peer expects; without one it acknowledges all that arrived, SYN and FIN
// counting one each: a bare SYN at 1000 gets ack 1001.
std::optional<std::vector<std::uint8_t>> BuildResetFor(const PseudoHeader& pseudo, const TcpSegment& received) {
    if (received.flags & TcpFlag::Rst) {
        return std::nullopt;
    }
    if (received.flags & TcpFlag::Ack) {
        return BuildTcpSegment(pseudo, received.dst_port, received.src_port, received.ack, 0, TcpFlag::Rst, 0,
                               std::nullopt, {});
    }
    const std::uint32_t ack = received.seq + static_cast<std::uint32_t>(received.payload.size()) +
                              ((received.flags & TcpFlag::Syn) ? 1 : 0) + ((received.flags & TcpFlag::Fin) ? 1 : 0);
    return BuildTcpSegment(pseudo, received.dst_port, received.src_port, 0, ack, TcpFlag::Rst | TcpFlag::Ack, 0,
                           std::nullopt, {});
}

TcpConnection::TcpConnection(const TcpConfig& config, const PseudoHeader& pseudo, std::uint16_t local_port,
                             std::uint16_t remote_port, std::uint32_t iss, Emit emit)
    : config_(config), pseudo_(pseudo), local_port_(local_port), remote_port_(remote_port), emit_(std::move(emit)),
      iss_(iss), snd_una_(iss), snd_nxt_(iss), snd_max_(iss), buf_seq_(iss + 1), rto_(config.initial_rto) {}

// Just past the last buffered byte: buf_seq_ 1001 with 500 bytes gives 1501. OnNewAck moves
// buf_seq_ up as bytes leave, so the value holds still once fin_queued_ is set, because Send then
// appends nothing.
std::uint32_t TcpConnection::FinSeq() const {
    return buf_seq_ + static_cast<std::uint32_t>(send_buf_.size());
}

// Uses snd_max_, since a timeout sets snd_nxt_ back although the FIN did go out.
bool TcpConnection::FinSent() const {
    return fin_queued_ && SeqLt(FinSeq(), snd_max_);
}

bool TcpConnection::FinAcked() const {
    return fin_queued_ && SeqLt(FinSeq(), snd_una_);
}

std::uint16_t TcpConnection::ReceiveWindow() const {
    if (recv_buf_.size() >= config_.recv_buffer) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::min<std::size_t>(config_.recv_buffer - recv_buf_.size(), kMaxWindow));
}

std::size_t TcpConnection::SendSpace() const {
    return send_buf_.size() >= config_.send_buffer ? 0 : config_.send_buffer - send_buf_.size();
}

// A segment with ACK carries the latest rcv_nxt_, so it also settles a pending delayed ACK and
// records the window that MaybeSendWindowUpdate compares with.
void TcpConnection::EmitSegment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload,
                                bool with_mss) {
    const std::uint16_t window = ReceiveWindow();
    const bool ack = (flags & TcpFlag::Ack) != 0;
    const std::vector<std::uint8_t> bytes =
        BuildTcpSegment(pseudo_, local_port_, remote_port_, seq, ack ? rcv_nxt_ : 0, flags, window,
                        with_mss ? std::optional<std::uint16_t>(config_.mss) : std::nullopt, payload);
    if (ack) {
        last_advertised_window_ = window;
        unacked_segments_ = 0;
        delayed_ack_deadline_.reset();
    }
    emit_(bytes);
}

// Uses snd_max_ because snd_nxt_ may have been set back by a timeout, and an old number could fall
// below the peer's window.
void TcpConnection::SendAck() {
    EmitSegment(snd_max_, TcpFlag::Ack, {}, false);
}

void TcpConnection::EmitReset(std::uint32_t seq) {
    emit_(BuildTcpSegment(pseudo_, local_port_, remote_port_, seq, 0, TcpFlag::Rst, 0, std::nullopt, {}));
}

void TcpConnection::SendData(std::uint32_t seq, std::size_t len) {
    const std::size_t offset = seq - buf_seq_;
    std::vector<std::uint8_t> bytes(send_buf_.begin() + static_cast<std::ptrdiff_t>(offset),
                                    send_buf_.begin() + static_cast<std::ptrdiff_t>(offset + len));
    const bool ends_buffer = seq + static_cast<std::uint32_t>(len) == FinSeq();
    EmitSegment(seq, ends_buffer ? TcpFlag::Psh | TcpFlag::Ack : TcpFlag::Ack, bytes, false);
}

// A running deadline stays, or a steady flow of new data would keep putting off the resend of the
// oldest byte.
void TcpConnection::ArmRetransmit(TimePoint now) {
    if (!retransmit_deadline_) {
        retransmit_deadline_ = now + rto_;
    }
}

// One segment is timed at a time, until an ACK passes rtt_seq_. A resend clears rtt_active_,
// because an ACK could then answer either copy.
void TcpConnection::StartRtt(std::uint32_t seq, TimePoint now) {
    rtt_active_ = true;
    rtt_seq_ = seq;
    rtt_start_ = now;
}

void TcpConnection::Connect(TimePoint now) {
    state_ = TcpState::SynSent;
    snd_nxt_ = snd_max_ = iss_ + 1;
    EmitSegment(iss_, TcpFlag::Syn, {}, true);
    StartRtt(iss_, now);
    ArmRetransmit(now);
}

void TcpConnection::TakeSyn(const TcpSegment& syn) {
    irs_ = syn.seq;
    rcv_nxt_ = syn.seq + 1;
    // With a local MSS of 1400, an offer of 1460 gives 1400, while an offer of 100 or none gives
    // 536. The floor never exceeds the local MSS.
    const std::uint16_t offered = std::min<std::uint16_t>(config_.mss, syn.mss.value_or(kDefaultMss));
    snd_mss_ = std::max<std::uint16_t>(offered, std::min<std::uint16_t>(kDefaultMss, config_.mss));
    // MSS 1460 gives min(5840, max(2920, 4380)) = 4380 bytes; MSS 536 gives 2144.
    cwnd_ = std::min<std::uint32_t>(4u * snd_mss_, std::max<std::uint32_t>(2u * snd_mss_, 4380));
    snd_wnd_ = syn.window;
    snd_wl1_ = syn.seq;
}

void TcpConnection::AcceptSyn(const TcpSegment& syn, TimePoint now) {
    TakeSyn(syn);
    snd_wl2_ = iss_;
    state_ = TcpState::SynReceived;
    snd_nxt_ = snd_max_ = iss_ + 1;
    EmitSegment(iss_, TcpFlag::Syn | TcpFlag::Ack, {}, true);
    StartRtt(iss_, now);
    ArmRetransmit(now);
}

void TcpConnection::HandleSynSent(const TcpSegment& seg, TimePoint now) {
    // Only the SYN is out, so the one valid ACK is iss_ + 1.
    if ((seg.flags & TcpFlag::Ack) && !(SeqGt(seg.ack, iss_) && SeqLe(seg.ack, snd_max_))) {
        if (!(seg.flags & TcpFlag::Rst)) {
            EmitReset(seg.ack);
        }
        return;
    }
    if (seg.flags & TcpFlag::Rst) {
        if (seg.flags & TcpFlag::Ack) {
            Terminate(Host::Error::ConnRefused);
        }
        return;
    }
    if (!(seg.flags & TcpFlag::Syn)) {
        return;
    }
    TakeSyn(seg);
    snd_wl2_ = seg.ack;
    if (seg.flags & TcpFlag::Ack) {
        snd_una_ = seg.ack;
        if (rtt_active_ && SeqGt(seg.ack, rtt_seq_)) {
            SampleRtt(now - rtt_start_);
            rtt_active_ = false;
        }
        retries_ = 0;
        retransmit_deadline_.reset();
        state_ = TcpState::Established;
        SendAck();
        TrySend(now);
    } else {
        // Both ends sent a SYN. The deadline from Connect keeps running, and a timeout now resends
        // SYN with ACK, since it goes by the state.
        state_ = TcpState::SynReceived;
        EmitSegment(iss_, TcpFlag::Syn | TcpFlag::Ack, {}, true);
    }
}

// With rcv_nxt_ 1000 and window 500, 200 bytes at 900 pass because the last, 1099, lies inside;
// 200 bytes at 700 end at 899 and fail. A zero window admits only an empty segment exactly at
// rcv_nxt_.
bool TcpConnection::Acceptable(std::uint32_t seq, std::uint32_t seg_len, std::uint16_t window) const {
    const auto in_window = [&](std::uint32_t s) { return SeqLe(rcv_nxt_, s) && SeqLt(s, rcv_nxt_ + window); };
    if (seg_len == 0) {
        return window == 0 ? seq == rcv_nxt_ : in_window(seq);
    }
    return window != 0 && (in_window(seq) || in_window(seq + seg_len - 1));
}

void TcpConnection::OnSegment(const TcpSegment& seg, TimePoint now) {
    constexpr std::uint8_t kControl = TcpFlag::Syn | TcpFlag::Rst | TcpFlag::Ack;
    switch (state_) {
    case TcpState::Closed:
        return;
    case TcpState::SynSent:
        HandleSynSent(seg, now);
        return;
    case TcpState::TimeWait:
        // A repeated FIN suggests that our last ACK was lost, so it is sent again and the wait
        // restarts.
        if ((seg.flags & TcpFlag::Fin) && !(seg.flags & TcpFlag::Rst)) {
            SendAck();
            time_wait_deadline_ = now + config_.time_wait;
        }
        return;
    case TcpState::SynReceived:
        // The peer probably missed our SYN. This number is below rcv_nxt_, so the window check
        // would send a bare ACK, without the SYN it needs.
        if ((seg.flags & kControl) == TcpFlag::Syn && seg.seq == irs_) {
            EmitSegment(iss_, TcpFlag::Syn | TcpFlag::Ack, {}, true);
            return;
        }
        break;
    default:
        break;
    }

    const std::uint32_t seg_len = static_cast<std::uint32_t>(seg.payload.size()) +
                                  ((seg.flags & TcpFlag::Syn) ? 1 : 0) + ((seg.flags & TcpFlag::Fin) ? 1 : 0);
    const std::uint16_t window = ReceiveWindow();
    bool ack_only = false;
    if (!Acceptable(seg.seq, seg_len, window)) {
        // A full receiver still takes acknowledgements and window updates at its edge.
        if (window == 0 && (seg.flags & kControl) == TcpFlag::Ack && seg.seq == rcv_nxt_) {
            ack_only = true;
        } else {
            if (!(seg.flags & TcpFlag::Rst)) {
                SendAck();
            }
            return;
        }
    }
    if (seg.flags & TcpFlag::Rst) {
        if (seg.seq != rcv_nxt_) {
            SendAck(); // RFC 5961: only an exact reset is believed
            return;
        }
        // With the peer's FIN in and ours queued, a reset counts as a normal end; during the
        // handshake it is a refusal.
        Terminate(state_ == TcpState::Closing || state_ == TcpState::LastAck ? Host::Error::Ok
                  : state_ == TcpState::SynReceived                        ? Host::Error::ConnRefused
                                                                           : Host::Error::ConnReset);
        return;
    }
    if (seg.flags & TcpFlag::Syn) {
        SendAck();
        return;
    }
    if (!(seg.flags & TcpFlag::Ack)) {
        return;
    }
    if (state_ == TcpState::SynReceived) {
        if (!(SeqLt(snd_una_, seg.ack) && SeqLe(seg.ack, snd_max_))) {
            EmitReset(seg.ack);
            return;
        }
        // Set before the calls below, so that data arriving with this ACK is delivered:
        // ProcessData takes none in SynReceived.
        state_ = TcpState::Established;
        snd_wnd_ = seg.window;
        snd_wl1_ = seg.seq;
        snd_wl2_ = seg.ack;
    }
    if (!ProcessAck(seg, now)) {
        return;
    }
    if (ack_only) {
        SendAck();
        return;
    }
    ProcessData(seg, now);
    TrySend(now);
}

bool TcpConnection::ProcessAck(const TcpSegment& seg, TimePoint now) {
    if (SeqGt(seg.ack, snd_max_)) {
        SendAck();
        return false;
    }
    if (SeqGt(seg.ack, snd_una_)) {
        OnNewAck(seg.ack, now);
    } else if (seg.ack == snd_una_ && seg.payload.empty() && !(seg.flags & (TcpFlag::Syn | TcpFlag::Fin)) &&
               seg.ack != snd_max_ && seg.window == snd_wnd_) {
        // Only an empty segment that leaves the window unchanged, while data is in flight, counts
        // as a duplicate; hence the test before the window update below.
        OnDuplicateAck();
    }
    // Takes the window only from a segment at least as new as the last used, by sequence, then by
    // ACK, so a late arrival cannot restore an old one.
    if (SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, seg.ack))) {
        snd_wnd_ = seg.window;
        snd_wl1_ = seg.seq;
        snd_wl2_ = seg.ack;
        if (snd_wnd_ != 0) {
            persist_deadline_.reset();
        }
    }
    if (FinAcked()) {
        if (state_ == TcpState::LastAck) {
            state_ = TcpState::Closed;
            ClearTimers();
            return false;
        }
        if (state_ == TcpState::Closing) {
            EnterTimeWait(now);
            return false;
        }
        if (state_ == TcpState::FinWait1) {
            state_ = TcpState::FinWait2;
        }
    }
    return true;
}

void TcpConnection::OnNewAck(std::uint32_t ack, TimePoint now) {
    // SYN and FIN take sequence numbers but no buffer bytes. With buf_seq_ 1001 and 500 bytes, ACK
    // 1502 covers the FIN yet removes 500; ACK 1001, for the SYN, removes 0.
    const std::size_t removed =
        SeqLe(ack, buf_seq_) ? 0 : std::min<std::size_t>(ack - buf_seq_, send_buf_.size());
    send_buf_.erase(send_buf_.begin(), send_buf_.begin() + static_cast<std::ptrdiff_t>(removed));
    buf_seq_ += static_cast<std::uint32_t>(removed);
    const std::uint32_t acked = ack - snd_una_;
    snd_una_ = ack;
    // After a timeout moved snd_nxt_ back, an ACK may cover later bytes that had arrived the first
    // time; they are not resent.
    if (SeqLt(snd_nxt_, ack)) {
        snd_nxt_ = ack;
    }
    if (rtt_active_ && SeqGt(ack, rtt_seq_)) {
        SampleRtt(now - rtt_start_);
        rtt_active_ = false;
    }
    retries_ = 0;
    std::uint64_t cwnd = cwnd_;
    if (!in_recovery_) {
        // Slow start adds at most one MSS per ACK. Past ssthresh_, growth is about one MSS per
        // round trip: MSS 1000 and cwnd_ 10000 add 100 per ACK.
        if (cwnd_ < ssthresh_) {
            cwnd += std::min<std::uint32_t>(acked, snd_mss_);
        } else {
            const std::uint64_t mss2 = std::uint64_t{snd_mss_} * snd_mss_;
            cwnd += std::max<std::uint64_t>(1, mss2 / (cwnd_ == 0 ? 1 : cwnd_));
        }
    } else if (SeqGe(ack, recover_)) {
        in_recovery_ = false;
        cwnd = ssthresh_;
    } else {
        // A partial ACK shows another hole, so its segment goes out at once, without waiting for a
        // timeout. With cwnd_ 8000, 2000 acknowledged and MSS 1000, the window becomes 7000.
        RetransmitFirst();
        cwnd = cwnd_ > acked ? cwnd_ - acked + snd_mss_ : snd_mss_;
    }
    cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(cwnd, kCwndCap));
    dupacks_ = 0;
    retransmit_deadline_.reset();
    if (snd_una_ != snd_max_) {
        retransmit_deadline_ = now + rto_;
    }
}

void TcpConnection::OnDuplicateAck() {
    if (in_recovery_) {
        cwnd_ = std::min<std::uint32_t>(cwnd_ + snd_mss_, kCwndCap);
        return;
    }
    if (++dupacks_ == 3) {
        // With 10000 bytes in flight and MSS 1000, ssthresh_ becomes 5000 and cwnd_ 8000, counting
        // the three segments that caused the duplicates. recover_ lets OnNewAck tell a partial ACK
        // from a full one.
        ssthresh_ = std::max<std::uint32_t>((snd_max_ - snd_una_) / 2, 2u * snd_mss_);
        recover_ = snd_max_;
        in_recovery_ = true;
        RetransmitFirst();
        cwnd_ = std::min<std::uint32_t>(ssthresh_ + 3u * snd_mss_, kCwndCap);
    }
}

// Resends just the oldest segment and leaves snd_nxt_ alone, so new data continues where it was.
// With no bytes left in the buffer, only a sent FIN can be missing.
void TcpConnection::RetransmitFirst() {
    rtt_active_ = false;
    const std::uint32_t offset = snd_una_ - buf_seq_;
    if (offset < send_buf_.size()) {
        SendData(snd_una_, std::min<std::size_t>(send_buf_.size() - offset, snd_mss_));
    } else if (FinSent()) {
        EmitSegment(FinSeq(), TcpFlag::Fin | TcpFlag::Ack, {}, false);
    }
}

// A first sample of 80 ms gives rttvar_ 40 and rto_ 80 + 160 = 240. A second of 160 gives rttvar_
// (80 + 120) / 4 = 50, srtt_ (560 + 160) / 8 = 90 and rto_ 290, before the clamp. Each sample also
// undoes the doubling by timeouts.
void TcpConnection::SampleRtt(Duration r) {
    if (!have_rtt_) {
        srtt_ = r;
        rttvar_ = r / 2;
        have_rtt_ = true;
    } else {
        const Duration delta = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (delta + 3 * rttvar_) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ = srtt_ + std::max<Duration>(4 * rttvar_, kMinRttVarTerm);
    rto_ = std::clamp<Duration>(rto_, config_.min_rto, config_.max_rto);
}

void TcpConnection::ProcessData(const TcpSegment& seg, TimePoint now) {
    if (state_ != TcpState::Established && state_ != TcpState::FinWait1 && state_ != TcpState::FinWait2) {
        if (seg.flags & TcpFlag::Fin) {
            SendAck();
        }
        return;
    }
    bool ack_now = false;
    if (seg.flags & TcpFlag::Fin) {
        // Kept because the FIN may come ahead of missing data; it takes effect once rcv_nxt_
        // reaches it, perhaps in a later call.
        peer_fin_seq_ = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    }
    std::uint32_t seq = seg.seq;
    std::span<const std::uint8_t> data = seg.payload;
    if (SeqLt(seq, rcv_nxt_)) {
        const std::uint32_t drop = rcv_nxt_ - seq;
        data = drop >= data.size() ? data.last(0) : data.subspan(drop);
        seq = rcv_nxt_;
    }
    // Bytes from `seq` to the window's end: rcv_nxt_ 1000, window 500 and seq 1400 leave 100.
    // Signed, so a start past the end gives none.
    const std::int32_t room = static_cast<std::int32_t>(rcv_nxt_ + ReceiveWindow() - seq);
    const std::size_t len = room <= 0 ? 0 : std::min<std::size_t>(data.size(), static_cast<std::size_t>(room));
    if (len > 0 && seq == rcv_nxt_) {
        recv_buf_.insert(recv_buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
        rcv_nxt_ += static_cast<std::uint32_t>(len);
        rcv_offset_ += len;
        if (!out_of_order_.empty()) {
            PullOutOfOrder();
            ack_now = true;
        }
        ++unacked_segments_;
    } else if (len > 0 && SeqGt(seq, rcv_nxt_)) {
        if (out_of_order_bytes_ + len <= config_.recv_buffer) {
            // 64-bit stream offsets do not wrap, so the lowest key is the earliest data, as
            // PullOutOfOrder needs.
            const std::uint64_t offset = rcv_offset_ + (seq - rcv_nxt_);
            auto& held = out_of_order_[offset];
            if (len > held.size()) {
                out_of_order_bytes_ += len - held.size();
                held.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
            }
        }
        // Goes out at once even if nothing was stored, as repeated ACKs start the peer's fast
        // retransmit.
        ack_now = true;
    }
    if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_ && !fin_received_) {
        rcv_nxt_ = *peer_fin_seq_ + 1;
        fin_received_ = true;
        if (state_ == TcpState::Established) {
            state_ = TcpState::CloseWait;
        } else if (state_ == TcpState::FinWait1 && !FinAcked()) {
            state_ = TcpState::Closing;
        } else {
            EnterTimeWait(now);
        }
        ack_now = true;
    }
    // Every second in-order segment is acknowledged at once; a single one waits for another, or
    // for outgoing data to carry its ACK.
    if (ack_now || unacked_segments_ >= 2) {
        SendAck();
    } else if (unacked_segments_ == 1 && !delayed_ack_deadline_) {
        delayed_ack_deadline_ = now + config_.delayed_ack;
    }
}

// With rcv_offset_ 300, a held piece of 250 bytes at 200 skips 100, adds 150 and moves the offset
// to 450. A piece ending by 300 is dropped, and one starting later ends the loop.
void TcpConnection::PullOutOfOrder() {
    while (!out_of_order_.empty()) {
        auto it = out_of_order_.begin();
        const std::uint64_t o = it->first;
        const std::vector<std::uint8_t>& v = it->second;
        if (o > rcv_offset_) {
            break;
        }
        if (o + v.size() > rcv_offset_) {
            const std::size_t from = static_cast<std::size_t>(rcv_offset_ - o);
            recv_buf_.insert(recv_buf_.end(), v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
            rcv_nxt_ += static_cast<std::uint32_t>(v.size() - from);
            rcv_offset_ += v.size() - from;
        }
        out_of_order_bytes_ -= v.size();
        out_of_order_.erase(it);
    }
}

void TcpConnection::EnterTimeWait(TimePoint now) {
    retransmit_deadline_.reset();
    persist_deadline_.reset();
    delayed_ack_deadline_.reset();
    state_ = TcpState::TimeWait;
    time_wait_deadline_ = now + config_.time_wait;
}

void TcpConnection::ClearTimers() {
    retransmit_deadline_.reset();
    persist_deadline_.reset();
    delayed_ack_deadline_.reset();
    time_wait_deadline_.reset();
}

// Sends what the windows allow, then the FIN. Data or FIN may still be outstanding in each state
// listed; FinWait2 is left out because the FIN is acknowledged there.
void TcpConnection::TrySend(TimePoint now) {
    switch (state_) {
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::CloseWait:
    case TcpState::Closing:
    case TcpState::LastAck:
        break;
    default:
        return;
    }
    std::size_t available = 0;
    for (;;) {
        if (FinSent() && snd_nxt_ == FinSeq() + 1) {
            available = 0;
            break;
        }
        // cwnd_ 5000, snd_wnd_ 3000 and 1000 in flight leave 2000, sent at MSS 1460 as 1460 and
        // 540. The peer may shrink its window below what is in flight; the signed result then
        // becomes 0.
        const std::int64_t usable = std::max<std::int64_t>(
            0, std::int64_t{std::min(cwnd_, snd_wnd_)} - std::int64_t{snd_nxt_ - snd_una_});
        const std::uint32_t end = FinSeq();
        available = SeqLt(snd_nxt_, end) ? end - snd_nxt_ : 0;
        const std::size_t len =
            std::min<std::size_t>({static_cast<std::size_t>(usable), available, std::size_t{snd_mss_}});
        if (len == 0) {
            break;
        }
        SendData(snd_nxt_, len);
        if (snd_nxt_ == snd_max_ && !rtt_active_) {
            StartRtt(snd_nxt_, now);
        }
        snd_nxt_ += static_cast<std::uint32_t>(len);
        if (SeqLt(snd_max_, snd_nxt_)) {
            snd_max_ = snd_nxt_;
        }
        ArmRetransmit(now);
    }
    if (available > 0) {
        // With nothing in flight, no ACK is due that could report an opened window, so OnTimer
        // must probe for it.
        if (snd_wnd_ == 0 && snd_una_ == snd_max_ && !persist_deadline_) {
            persist_interval_ = rto_;
            persist_deadline_ = now + rto_;
        }
    } else if (fin_queued_ && snd_nxt_ == FinSeq()) {
        // Reached once all data is out. The FIN ignores the window, and goes again here after a
        // timeout moved snd_nxt_ back.
        EmitSegment(snd_nxt_, TcpFlag::Fin | TcpFlag::Ack, {}, false);
        snd_nxt_ += 1;
        if (SeqLt(snd_max_, snd_nxt_)) {
            snd_max_ = snd_nxt_;
        }
        ArmRetransmit(now);
    }
}

std::optional<TcpConnection::TimePoint> TcpConnection::NextDeadline() const {
    std::optional<TimePoint> next;
    for (const auto& d : {retransmit_deadline_, persist_deadline_, delayed_ack_deadline_, time_wait_deadline_}) {
        if (d && (!next || *d < *next)) {
            next = d;
        }
    }
    return next;
}

void TcpConnection::OnTimer(TimePoint now) {
    if (time_wait_deadline_ && now >= *time_wait_deadline_) {
        state_ = TcpState::Closed;
        ClearTimers();
        return;
    }
    if (delayed_ack_deadline_ && now >= *delayed_ack_deadline_) {
        SendAck();
    }
    if (retransmit_deadline_ && now >= *retransmit_deadline_) {
        retransmit_deadline_.reset();
        OnRetransmitTimeout(now);
    }
    if (persist_deadline_ && now >= *persist_deadline_) {
        // The number is already acknowledged, so the peer finds it outside its window and answers
        // with an ACK that shows its current window. The wait doubles up to max_rto: 300 ms, 600,
        // 1200.
        EmitSegment(snd_una_ - 1, TcpFlag::Ack, {}, false);
        persist_interval_ = std::min<Duration>(2 * persist_interval_, config_.max_rto);
        persist_deadline_ = now + persist_interval_;
    }
}

void TcpConnection::OnRetransmitTimeout(TimePoint now) {
    const bool handshake = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
    if (retries_ >= (handshake ? config_.syn_retries : config_.data_retries)) {
        if (state_ > TcpState::SynReceived) {
            EmitReset(snd_max_);
        }
        Terminate(Host::Error::TimedOut);
        return;
    }
    ++retries_;
    rtt_active_ = false;
    rto_ = std::min<Duration>(2 * rto_, config_.max_rto);
    if (state_ == TcpState::SynSent) {
        EmitSegment(iss_, TcpFlag::Syn, {}, true);
    } else if (state_ == TcpState::SynReceived) {
        EmitSegment(iss_, TcpFlag::Syn | TcpFlag::Ack, {}, true);
    } else {
        ssthresh_ = std::max<std::uint32_t>((snd_max_ - snd_una_) / 2, 2u * snd_mss_);
        // Restarts from the oldest byte: snd_nxt_ goes back below, and this window lets TrySend
        // send a single MSS.
        cwnd_ = snd_mss_;
        in_recovery_ = false;
        dupacks_ = 0;
        snd_nxt_ = snd_una_;
        TrySend(now);
    }
    // Needed here because the handshake branches set no deadline and TrySend sends no data into a
    // closed window.
    retransmit_deadline_ = now + rto_;
}

void TcpConnection::MaybeSendWindowUpdate() {
    // Waits for a real gain, or each small read would cost an ACK: 2920 bytes at MSS 1460, or 2048
    // if the buffer is only 4096.
    const int gain = int{ReceiveWindow()} - int{last_advertised_window_};
    if (gain >= static_cast<int>(std::min<std::uint32_t>(2u * snd_mss_, config_.recv_buffer / 2))) {
        SendAck();
    }
}

TcpConnection::IoResult TcpConnection::Send(std::span<const std::uint8_t> data, TimePoint now) {
    if (error_ != Host::Error::Ok) {
        return {0, error_};
    }
    if (state_ == TcpState::SynSent || state_ == TcpState::SynReceived) {
        return {0, Host::Error::WouldBlock};
    }
    if (state_ != TcpState::Established && state_ != TcpState::CloseWait) {
        return {0, fin_queued_ ? Host::Error::Pipe : Host::Error::NotConn};
    }
    if (fin_queued_) {
        return {0, Host::Error::Pipe};
    }
    const std::size_t n = std::min(SendSpace(), data.size());
    if (n == 0) {
        return {0, data.empty() ? Host::Error::Ok : Host::Error::WouldBlock};
    }
    send_buf_.insert(send_buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    TrySend(now);
    return {n, Host::Error::Ok};
}

// Buffered bytes come first, then the end of stream, then an error, so data that arrived ahead of
// a reset is still read.
TcpConnection::IoResult TcpConnection::Recv(std::span<std::uint8_t> out, bool peek, TimePoint now) {
    if (!recv_buf_.empty()) {
        const std::size_t n = std::min(recv_buf_.size(), out.size());
        std::copy_n(recv_buf_.begin(), n, out.begin());
        if (!peek) {
            recv_buf_.erase(recv_buf_.begin(), recv_buf_.begin() + static_cast<std::ptrdiff_t>(n));
            if (state_ > TcpState::SynReceived && !fin_received_) {
                MaybeSendWindowUpdate();
            }
        }
        return {n, Host::Error::Ok};
    }
    if (fin_received_) {
        return {0, Host::Error::Ok};
    }
    if (error_ != Host::Error::Ok) {
        return {0, error_};
    }
    return {0, state_ == TcpState::Closed ? Host::Error::NotConn : Host::Error::WouldBlock};
}

void TcpConnection::Shutdown(TimePoint now) {
    if (fin_queued_) {
        return;
    }
    switch (state_) {
    case TcpState::SynSent:
        Terminate(Host::Error::Ok);
        break;
    case TcpState::SynReceived:
        EmitReset(snd_max_);
        Terminate(Host::Error::Ok);
        break;
    case TcpState::Established:
    case TcpState::CloseWait:
        state_ = state_ == TcpState::Established ? TcpState::FinWait1 : TcpState::LastAck;
        fin_queued_ = true;
        TrySend(now);
        break;
    default:
        break;
    }
}

// Without unread data this may only queue a FIN, so the owner must go on delivering segments and
// timers until the state is Closed.
void TcpConnection::Close(TimePoint now) {
    if (state_ == TcpState::SynSent) {
        Terminate(Host::Error::Ok);
        return;
    }
    if (state_ >= TcpState::Established && !recv_buf_.empty()) {
        // Unread data is lost: the peer must learn that with a reset, not an orderly FIN (RFC 2525).
        if (state_ != TcpState::TimeWait) {
            EmitReset(snd_max_);
        }
        Terminate(Host::Error::Ok);
        return;
    }
    Shutdown(now);
}

// SynSent has no peer connection to reset, and in TimeWait both sides are done. The range relies
// on the order of TcpState.
void TcpConnection::Abort() {
    if (state_ >= TcpState::SynReceived && state_ <= TcpState::LastAck) {
        EmitReset(snd_max_);
    }
    Terminate(Host::Error::Ok);
}

// recv_buf_ and fin_received_ are kept, so Recv can still hand out what arrived.
void TcpConnection::Terminate(Host::Error error) {
    error_ = error;
    state_ = TcpState::Closed;
    ClearTimers();
    send_buf_.clear();
    out_of_order_.clear();
    out_of_order_bytes_ = 0;
}

// True exactly when Recv would not give WouldBlock, so the end of stream and errors also wake a
// reader.
bool TcpConnection::Readable() const {
    return !recv_buf_.empty() || fin_received_ || error_ != Host::Error::Ok || state_ == TcpState::Closed;
}

// An error or closed state counts as writable, so a waiting writer learns of it from Send.
bool TcpConnection::Writable() const {
    if (error_ != Host::Error::Ok || state_ == TcpState::Closed) {
        return true;
    }
    if (state_ == TcpState::Established || state_ == TcpState::CloseWait) {
        return !fin_queued_ && send_buf_.size() < config_.send_buffer;
    }
    return false;
}

} // namespace Core::Net::P2P
