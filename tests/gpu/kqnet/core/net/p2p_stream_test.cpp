// The user-space TCP of P2P streams: segments byte for byte, and pairs of connections wired back to
// back through a simulated link on a simulated clock that delays, drops and records segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <unistd.h>

#include "core/net/p2p_stream.h"

using namespace Core::Net::P2P;
using namespace std::chrono_literals;
using Core::Net::Host::Error;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = TcpConnection::TimePoint;

namespace p2p_stream_test {

// Drives TcpConnection without sockets or threads: Link owns two connections, queues what they
// emit and moves its own clock from event to event. A test calls Send, Recv, Shutdown or Close on
// an end, then lets Step, RunFor or RunUntil deliver segments and fire timers, while Inject hands
// over a made-up segment directly. Since time moves only inside Step, intervals can be compared
// exactly, and the `sent` log is what the timing and retransmission checks read. The segment tests
// use the parsing and building functions alone. kStart is the clock's zero.
const TimePoint kStart{};

// Addresses are seen from the end that holds the header, so the two ends of one connection use
// mirrored calls: Pseudo(1, 2) and Pseudo(2, 1).
PseudoHeader Pseudo(std::uint8_t local, std::uint8_t remote) {
    PseudoHeader p;
    p.family = AF_INET;
    p.local = {10, 0, 0, local};
    p.remote = {10, 0, 0, remote};
    return p;
}

// One emitted segment, as the link saw it.
struct Sent {
    // When the segment was emitted, not when it arrived; dropped segments are logged too.
    TimePoint at;
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
    std::uint16_t window;
    std::size_t length;
};

// Two connections, 0 and 1, joined by a link with a fixed one-way delay. Every emitted segment is
// parsed with the receiver's pseudo header (so its checksum is checked), recorded, and then either
// dropped by `drop` or delivered after `delay`. Connection 1 answers a first SYN as a listener
// would when `passive` is set.
struct Link {
    struct Flight {
        TimePoint at;
        // Breaks ties between equal arrival times, so segments emitted at the same instant arrive
        // in the order they were sent.
        std::uint64_t order;
        int to;
        Bytes bytes;
    };

    TimePoint now = kStart;
    std::chrono::milliseconds delay{10};
    // Asked after the segment is logged, so a predicate that counts entries in `sent` already sees
    // the current one. When unset, nothing is lost.
    std::function<bool(int from, const TcpSegment&)> drop;
    // Called once the connection has handled the segment, so it sees the resulting state.
    std::function<void(int to, const TcpSegment&)> after_delivery;
    std::unique_ptr<TcpConnection> end[2];
    PseudoHeader pseudo[2] = {Pseudo(1, 2), Pseudo(2, 1)};
    std::vector<Sent> sent[2];
    std::vector<Flight> flights;
    std::uint64_t order = 0;
    // Turned off by the first SYN that end 1 takes as a listener. Tests that open from both sides
    // or call AcceptSyn themselves clear it beforehand.
    bool passive = true;

    explicit Link(std::uint32_t iss0 = 1000, std::uint32_t iss1 = 900000, TcpConfig config = {}) {
        const std::uint32_t iss[2] = {iss0, iss1};
        for (int i = 0; i < 2; ++i) {
            // End 0 uses ports 100 to 101 and end 1 the reverse. The emit callback captures this,
            // so a Link has to stay where it was built.
            end[i] = std::make_unique<TcpConnection>(config, pseudo[i], static_cast<std::uint16_t>(100 + i),
                                                     static_cast<std::uint16_t>(101 - i), iss[i],
                                                     [this, i](std::span<const std::uint8_t> b) { OnEmit(i, b); });
        }
    }
    TcpConnection& operator[](int i) { return *end[i]; }

    void OnEmit(int from, std::span<const std::uint8_t> bytes) {
        // Parsed from the receiver's side, as the other end would do it.
        const auto seg = ParseTcpSegment(bytes, pseudo[1 - from]);
        ASSERT_TRUE(seg.has_value()) << "unparsable segment or bad checksum";
        sent[from].push_back({now, seg->seq, seg->ack, seg->flags, seg->window, seg->payload.size()});
        if (drop && drop(from, *seg)) {
            return;
        }
        // The bytes are copied because the flight outlives the span passed in.
        flights.push_back({now + delay, order++, 1 - from, Bytes(bytes.begin(), bytes.end())});
    }

    // Delivers a segment now, as if it had just arrived.
    void Inject(int to, const Bytes& bytes) {
        // Goes around `drop`, the delay and the log, so counts in `sent` change only by what the
        // connection answers. The checksum must still be right.
        const auto seg = ParseTcpSegment(bytes, pseudo[to]);
        ASSERT_TRUE(seg.has_value());
        Deliver(to, *seg);
    }

    void Deliver(int to, const TcpSegment& seg) {
        TcpConnection& c = *end[to];
        // Only a bare SYN to a closed end 1 opens it, and only once; a repeated SYN goes to
        // OnSegment like other segments.
        if (to == 1 && passive && c.State() == TcpState::Closed && seg.flags == TcpFlag::Syn) {
            passive = false;
            c.AcceptSyn(seg, now);
        } else {
            c.OnSegment(seg, now);
        }
        if (after_delivery) {
            after_delivery(to, seg);
        }
    }

    // Runs the earliest pending event (a delivery or a deadline) if it is due by `until`.
    bool Step(TimePoint until) {
        // Finds the earliest of the next arrival and both connections' deadlines.
        std::optional<TimePoint> next;
        auto flight = std::min_element(flights.begin(), flights.end(), [](const Flight& a, const Flight& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        if (flight != flights.end()) {
            next = flight->at;
        }
        for (auto& e : end) {
            const auto d = e->NextDeadline();
            if (d && (!next || *d < *next)) {
                next = d;
            }
        }
        if (!next || *next > until) {
            // With nothing due, the clock still moves up to the limit, so RunFor ends exactly at
            // the end of its span.
            now = std::max(now, until);
            return false;
        }
        // A deadline may already lie in the past; the clock must not run backwards for it.
        now = std::max(now, *next);
        // An arrival goes before a timer due at the same instant, and a step delivers one segment
        // at most.
        if (flight != flights.end() && flight->at <= now) {
            // Taken out of the queue before delivery, because the connection may answer at once
            // and push new flights, which would invalidate the iterator.
            Flight f = std::move(*flight);
            flights.erase(flight);
            // Dereferenced without a check because OnEmit has already parsed these bytes with this
            // same pseudo header.
            const auto seg = ParseTcpSegment(f.bytes, pseudo[f.to]);
            Deliver(f.to, *seg);
            return true;
        }
        for (auto& e : end) {
            // Both connections' timers fire in one step if both are due.
            const auto d = e->NextDeadline();
            if (d && *d <= now) {
                e->OnTimer(now);
            }
        }
        return true;
    }

    void RunFor(std::chrono::nanoseconds span) {
        const TimePoint until = now + span;
        while (Step(until)) {
        }
    }

    template <typename Pred>
    bool RunUntil(Pred done, std::chrono::nanoseconds limit = 600s) {
        // The limit is simulated time, so the default of 600 seconds costs only the events in it.
        const TimePoint until = now + limit;
        while (!done()) {
            if (!Step(until)) {
                // Asked once more, because the clock has just moved to the limit and the predicate
                // may depend on it.
                return done();
            }
        }
        return true;
    }

    void Establish() {
        end[0]->Connect(now);
        ASSERT_TRUE(RunUntil([&] {
            return end[0]->State() == TcpState::Established && end[1]->State() == TcpState::Established;
        }));
        // Lets the last acknowledgements and timers settle, so a test starts with a quiet link and
        // its later counts are not disturbed.
        RunFor(1s);
    }

    // A hand-made segment from `from` to the other end.
    Bytes Segment(int from, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, Bytes payload = {},
                  std::uint16_t window = 65535, std::optional<std::uint16_t> mss = std::nullopt) const {
        // Uses the sender's own ports and pseudo header, so the segment passes the checksum test
        // in Inject at the other end.
        return BuildTcpSegment(pseudo[from], static_cast<std::uint16_t>(100 + from),
                               static_cast<std::uint16_t>(101 - from), seq, ack, flags, window, mss, payload);
    }
};

Bytes Pattern(std::size_t n, std::size_t from = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = from + i;
        // `from` continues the pattern, so chunks built apart equal one long buffer. The shifted
        // term changes every 512 bytes: position 0 gives 0 and position 512 gives 1, so data
        // displaced by 512 bytes is noticed.
        out[i] = static_cast<std::uint8_t>(k * 131 + (k >> 9));
    }
    return out;
}

std::size_t CountFlags(const std::vector<Sent>& sent, std::uint8_t flags) {
    // The flags must match exactly: a FIN+ACK is not counted when ACK alone is asked for.
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.flags == flags; }));
}

TEST(P2PStreamSegment, ParsingTakesHeadersOptionsAndChecksums) {
    struct Case {
        const char* name;
        Bytes segment;
        bool parses;
        std::optional<std::uint16_t> mss;
    };
    Bytes base(20, 0);
    // The upper four bits of byte 12 give the header length in 32-bit words: 0x50 is 5 words, or
    // 20 bytes, without options.
    base[12] = 0x50;
    auto with = [&](std::size_t size, std::uint8_t offset, Bytes options) {
        Bytes s(size, 0);
        s[12] = offset;
        std::copy(options.begin(), options.end(), s.begin() + 20);
        return s;
    };
    // "Header past the end" claims 24 bytes in a segment of 22. In the eighth-word case, a nop is
    // followed by MSS 0x100 and then 0x200, and the second counts. An option length of 1 cannot
    // cover its own two header bytes, so parsing ends there and the MSS behind it is not seen.
    const Case cases[] = {
        {"19 bytes", Bytes(base.begin(), base.end() - 1), false, std::nullopt},
        {"data offset 4", with(20, 0x40, {}), false, std::nullopt},
        {"header past the end", with(22, 0x60, {2, 4}), false, std::nullopt},
        {"mss 1460", with(24, 0x60, {0x02, 0x04, 0x05, 0xB4}), true, 1460},
        {"option length 1 stops parsing", with(28, 0x70, {0x03, 0x01, 0x02, 0x04, 0x05, 0xB4, 0, 0}), true,
         std::nullopt},
        {"nop then mss, later mss wins", with(32, 0x80, {1, 2, 4, 1, 0, 2, 4, 2, 0, 0, 0, 0}), true, 0x200},
        {"end of list", with(24, 0x60, {0, 2, 4, 9}), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seg = ParseTcpSegment(c.segment);
        ASSERT_EQ(seg.has_value(), c.parses);
        if (seg) {
            EXPECT_EQ(seg->mss, c.mss);
        }
    }

    // Every single-bit flip of a built segment fails the checksum; without a pseudo header the
    // checksum is not looked at.
    const PseudoHeader sender = Pseudo(1, 2);
    const PseudoHeader receiver = Pseudo(2, 1);
    const Bytes payload = Pattern(11);
    const Bytes good = BuildTcpSegment(sender, 0x1234, 0x5678, 0xDEADBEEF, 0x01020304,
                                       TcpFlag::Ack | TcpFlag::Psh, 4096, 1200, payload);
    // 20 header bytes and 4 for the MSS option, then the payload.
    ASSERT_EQ(good.size(), 24u + payload.size());
    const auto parsed = ParseTcpSegment(good, receiver);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->src_port, 0x1234);
    EXPECT_EQ(parsed->dst_port, 0x5678);
    EXPECT_EQ(parsed->seq, 0xDEADBEEFu);
    EXPECT_EQ(parsed->ack, 0x01020304u);
    EXPECT_EQ(parsed->flags, TcpFlag::Ack | TcpFlag::Psh);
    EXPECT_EQ(parsed->window, 4096);
    EXPECT_EQ(parsed->mss, 1200);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // The length field is left out of the second check: its 6 words turn into 7, 4, 2 or 14,
        // and some of these no longer fit the segment, checksum or not.
        const bool offset_bit = bit / 8 == 12 && bit % 8 >= 4;
        EXPECT_FALSE(ParseTcpSegment(bad, receiver).has_value()) << "bit " << bit;
        if (!offset_bit) {
            EXPECT_TRUE(ParseTcpSegment(bad).has_value()) << "bit " << bit;
        }
    }
}

TEST(P2PStreamSegment, ResetsAnswerSegmentsWithoutAConnection) {
    const PseudoHeader p = Pseudo(1, 2);
    TcpSegment syn{.src_port = 7, .dst_port = 9, .seq = 0xFFFFFFFF, .flags = TcpFlag::Syn};
    // A segment without ACK is answered with sequence 0 and an acknowledgement of all it occupies;
    // a SYN counts as one.
    auto reset = BuildResetFor(p, syn);
    ASSERT_TRUE(reset.has_value());
    auto r = ParseTcpSegment(*reset, Pseudo(2, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->flags, TcpFlag::Rst | TcpFlag::Ack);
    EXPECT_EQ(r->seq, 0u);
    EXPECT_EQ(r->ack, 0u); // S + 1 wraps
    EXPECT_EQ(r->src_port, 9);
    EXPECT_EQ(r->dst_port, 7);
    EXPECT_EQ(r->window, 0);

    const Bytes data(5, 1);
    // A segment that carries an ACK is answered differently: its acknowledgement number, 777,
    // becomes the reset's sequence, and the reset itself has no ACK flag.
    TcpSegment ack{.src_port = 7, .dst_port = 9, .seq = 50, .ack = 777, .flags = TcpFlag::Ack, .payload = data};
    r = ParseTcpSegment(*BuildResetFor(p, ack));
    EXPECT_EQ(r->flags, TcpFlag::Rst);
    EXPECT_EQ(r->seq, 777u);
    EXPECT_EQ(r->ack, 0u);

    TcpSegment fin{.seq = 50, .flags = TcpFlag::Fin, .payload = data};
    r = ParseTcpSegment(*BuildResetFor(p, fin));
    // 50, plus 5 payload bytes, plus 1 for the FIN.
    EXPECT_EQ(r->ack, 56u);

    TcpSegment rst{.flags = TcpFlag::Rst | TcpFlag::Ack};
    // A reset is not answered with a reset, or two ends could go on resetting each other.
    EXPECT_FALSE(BuildResetFor(p, rst).has_value());
    EXPECT_STREQ(ToString(TcpState::FinWait2), "FinWait2");
    EXPECT_STREQ(ToString(static_cast<TcpState>(10)), "?");
}

// An independent reader: scapy parses segments written here and checks their checksums and fields.
TEST(P2PStreamSegment, ScapyReadsBuiltSegments) {
    if (std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-scapy is not installed (tools/setup.sh installs it)";
    }
    const PseudoHeader p = Pseudo(1, 2);
    const std::string dir = testing::TempDir() + "p2p_stream_scapy_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    struct Case {
        std::uint32_t seq, ack;
        std::uint8_t flags;
        std::uint16_t window;
        std::optional<std::uint16_t> mss;
        std::size_t length;
    };
    const Case cases[] = {{1, 0, TcpFlag::Syn, 65535, 1200, 0},
                          {0xFFFFFFF0, 77, TcpFlag::Ack | TcpFlag::Psh, 1000, std::nullopt, 1200},
                          {5, 6, TcpFlag::Fin | TcpFlag::Ack, 0, std::nullopt, 0},
                          {9, 10, TcpFlag::Ack, 4, std::nullopt, 7}};
    std::string script = "from scapy.all import IP, TCP, raw\n"
                         "import sys\n"
                         "expected = []\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Bytes seg = BuildTcpSegment(p, 3000, 4000, c.seq, c.ack, c.flags, c.window, c.mss, Pattern(c.length));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python opens it.
        std::ofstream(dir + "/" + std::to_string(i) + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(seg.data()), static_cast<std::streamsize>(seg.size()));
        // One expected tuple per file, in the same order; the script pairs tuple i with file
        // i.bin.
        script += "expected.append((" + std::to_string(c.seq) + "," + std::to_string(c.ack) + "," +
                  std::to_string(c.flags) + "," + std::to_string(c.window) + "," +
                  (c.mss ? std::to_string(*c.mss) : "None") + "," + std::to_string(c.length) + "))\n";
    }
    // Deleting the checksum makes scapy compute its own on the next serialisation, and that is
    // compared with the one sent. A mismatch exits with 1, which the caller sees as a nonzero
    // result from system.
    script += "for i, (seq, ack, flags, window, mss, length) in enumerate(expected):\n"
              "    seg = open('" + dir + "/%d.bin' % i, 'rb').read()\n"
              "    pkt = IP(src='10.0.0.1', dst='10.0.0.2', proto=6) / TCP(seg)\n"
              "    pkt = IP(raw(pkt))\n"
              "    t = pkt[TCP]\n"
              "    sent = t.chksum\n"
              "    del t.chksum\n"
              "    recomputed = IP(raw(IP(src='10.0.0.1', dst='10.0.0.2') / TCP(raw(t))))[TCP].chksum\n"
              "    opts = dict(t.options)\n"
              "    ok = (t.sport, t.dport, t.seq, t.ack, int(t.flags), t.window, opts.get('MSS'), len(t.payload)) == "
              "(3000, 4000, seq, ack, flags, window, mss, length) and sent == recomputed\n"
              "    if not ok:\n"
              "        print('segment', i, 'mismatch', t.sport, t.dport, t.seq, t.ack, int(t.flags), t.window, opts, "
              "len(t.payload), hex(sent), hex(recomputed))\n"
              "        sys.exit(1)\n"
              "print('ok')\n";
    std::ofstream(dir + "/check.py") << script;
    EXPECT_EQ(std::system(("/usr/bin/python3 " + dir + "/check.py").c_str()), 0);
    std::system(("rm -rf " + dir).c_str());
}

TEST(P2PStream, HandshakeAgreesOnMssAndInitialWindow) {
    Link link;
    link.Establish();
    ASSERT_GE(link.sent[0].size(), 2u);
    EXPECT_EQ(link.sent[0][0].flags, TcpFlag::Syn);
    EXPECT_EQ(link.sent[0][0].seq, 1000u);
    EXPECT_EQ(link.sent[1][0].flags, TcpFlag::Syn | TcpFlag::Ack);
    // End 0 starts at 1000 and its SYN takes one sequence number, so 1001 is expected next. Many
    // numbers in later tests build on this: data from end 0 starts at 1001 and from end 1 at
    // 900001.
    EXPECT_EQ(link.sent[1][0].ack, 1001u);
    EXPECT_EQ(link.sent[0][1].flags, TcpFlag::Ack);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(link[i].SendMss(), 1200);
        // The listener's window also takes the acknowledgement of its SYN (slow start, 1 byte).
        EXPECT_EQ(link[i].Cwnd(), i == 0 ? 4380u : 4381u);
        EXPECT_TRUE(link[i].Writable());
        EXPECT_FALSE(link[i].Readable());
    }
    // RTT 20 ms measured on both sides: the RTO falls to its floor.
    EXPECT_EQ(link[0].Rto(), 200ms);
}

TEST(P2PStream, SimultaneousOpenEstablishesBothEnds) {
    Link link;
    // With the listener role off, the two SYNs cross on the link and each end meets one while its
    // own is unanswered.
    link.passive = false;
    link[0].Connect(link.now);
    link[1].Connect(link.now);
    ASSERT_TRUE(link.RunUntil(
        [&] { return link[0].State() == TcpState::Established && link[1].State() == TcpState::Established; }, 5s));
    const Bytes data = Pattern(3000);
    EXPECT_EQ(link[0].Send(data, link.now).bytes, data.size());
    link.RunFor(1s);
    Bytes got(4000);
    const auto r = link[1].Recv(got, false, link.now);
    EXPECT_EQ(r.bytes, data.size());
    got.resize(r.bytes);
    EXPECT_EQ(got, data);
}

// The announced MSS is clamped to at least 536, so a peer announcing 0 does not stall the sender.
TEST(P2PStream, PeerMssSetsTheSendMssAndInitialWindow) {
    struct Case {
        std::optional<std::uint16_t> mss;
        std::uint16_t snd_mss;
        std::uint32_t cwnd;
    };
    // The initial window is four segments, held to 4380 bytes: 536 gives 2144, 1000 gives 4000,
    // and 1200 would give 4800 but gets 4380. An announced 1460 is held to 1200, and a missing MSS
    // counts as 536.
    for (const Case c : {Case{std::nullopt, 536, 2144}, Case{1460, 1200, 4380}, Case{0, 536, 2144},
                         Case{100, 536, 2144}, Case{1000, 1000, 4000}}) {
        // Without an MSS the trace shows 65535, as -1 is converted to the optional's 16-bit type.
        SCOPED_TRACE(c.mss.value_or(-1));
        Link link;
        link.passive = false;
        link[1].AcceptSyn(*ParseTcpSegment(link.Segment(0, 5000, 0, TcpFlag::Syn, {}, 65535, c.mss)), link.now);
        EXPECT_EQ(link[1].SendMss(), c.snd_mss);
        EXPECT_EQ(link[1].Cwnd(), c.cwnd);
        // Acknowledges end 1's SYN, sent at 900000, which completes the handshake.
        link.Inject(1, link.Segment(0, 5001, 900001, TcpFlag::Ack));
        ASSERT_EQ(link[1].State(), TcpState::Established);
        const Bytes data = Pattern(3000);
        EXPECT_EQ(link[1].Send(data, link.now).bytes, data.size());
        ASSERT_GE(link.sent[1].size(), 2u);
        // Entry 0 is the SYN+ACK, so entry 1 is the first data segment, and it must be filled to
        // the MSS.
        EXPECT_EQ(link.sent[1][1].length, c.snd_mss);
    }
}

TEST(P2PStream, TenMegabytesAcrossASequenceWrapWithLossArriveIntactAndInOrder) {
    // The first data byte follows the SYN, so the byte at offset 4000 gets sequence number 0 and
    // the wrap comes early in the transfer.
    Link link(0xFFFFFFFFu - 4000, 0xFFFFFF00u);
    std::mt19937 rng(1234);
    // Set before Establish, so handshake segments and acknowledgements are lost too. The fixed
    // seed repeats the same losses in each run.
    link.drop = [&](int, const TcpSegment&) { return rng() % 100 < 5; };
    link.Establish();
    constexpr std::size_t kTotal = 10u << 20;
    std::size_t sent = 0;
    Bytes received;
    received.reserve(kTotal);
    Bytes buffer(64 << 10);
    const TimePoint deadline = link.now + 3600s;
    // Each round tops up the sender, empties the receiver and runs one event. Reading everything
    // keeps the receive window from closing.
    while (received.size() < kTotal && link.now < deadline) {
        if (sent < kTotal) {
            // Built again from `sent` each time, so after a partial send the next chunk starts at
            // the first byte not yet taken.
            const Bytes chunk = Pattern(std::min<std::size_t>(16 << 10, kTotal - sent), sent);
            const auto r = link[0].Send(chunk, link.now);
            ASSERT_TRUE(r.error == Error::Ok || r.error == Error::WouldBlock);
            sent += r.bytes;
        }
        for (;;) {
            const auto r = link[1].Recv(buffer, false, link.now);
            if (r.bytes == 0) {
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
        if (!link.Step(deadline)) {
            break;
        }
    }
    ASSERT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == Pattern(kTotal)) << "stream corrupted or reordered";
    EXPECT_EQ(link[0].State(), TcpState::Established);
    EXPECT_EQ(link[0].Error(), Error::Ok);
}

// RFC 5681 fast retransmit and RFC 6582 recovery, with the window values they set.
TEST(P2PStream, ThirdDuplicateAckRetransmitsOnceAndRecoverySetsTheWindow) {
    Link link;
    link.Establish();
    // Grow the window in slow start first.
    Bytes sink(64 << 10);
    const Bytes warm = Pattern(30000);
    std::size_t off = 0;
    while (off < warm.size()) {
        off += link[0].Send(std::span(warm).subspan(off), link.now).bytes;
        link.RunFor(100ms);
        while (link[1].Recv(sink, false, link.now).bytes > 0) {
        }
    }
    link.RunFor(1s);
    // The window must hold the 7200 bytes sent below at once; otherwise fewer duplicates would
    // come back.
    ASSERT_GE(link[0].Cwnd(), 7200u);
    ASSERT_EQ(link[0].Ssthresh(), 0x7FFFFFFFu);

    // The SYN took 1000 and the warm-up 30000 bytes from 1001, so the next data starts at 31001.
    const std::uint32_t first = 1001 + 30000;
    bool dropped = false;
    link.drop = [&](int from, const TcpSegment& s) {
        // Only the first copy is lost; the retransmission has the same sequence number and must
        // get through.
        if (from == 0 && s.seq == first && !s.payload.empty() && !dropped) {
            dropped = true;
            return true;
        }
        return false;
    };
    std::vector<std::uint32_t> cwnd_after_ack;
    link.after_delivery = [&](int to, const TcpSegment& s) {
        if (to == 0 && s.payload.empty()) {
            cwnd_after_ack.push_back(link[0].Cwnd());
        }
    };
    const std::size_t before = link.sent[0].size();
    const std::uint32_t cwnd_before = link[0].Cwnd();
    // Six segments of 1200 bytes. The first is lost, and the five behind it cause one duplicate
    // acknowledgement each.
    ASSERT_EQ(link[0].Send(Pattern(7200), link.now).bytes, 7200u);
    link.RunFor(2s);
    // Five duplicates (the window moves at the third and after), then the acknowledgement of all.
    const std::uint32_t c = cwnd_before;
    // The first two duplicates change nothing. The third sets the threshold to half of the 7200
    // bytes in flight, 3600, and the window to that plus three segments, 7200. The next two add
    // 1200 each, and the final acknowledgement brings the window back to 3600.
    EXPECT_EQ(cwnd_after_ack, (std::vector<std::uint32_t>{c, c, 7200, 8400, 9600, 3600}));
    EXPECT_EQ(link[0].Ssthresh(), 3600u);
    std::size_t copies = 0;
    for (std::size_t i = before; i < link.sent[0].size(); ++i) {
        copies += link.sent[0][i].seq == first && link.sent[0][i].length > 0;
    }
    // The original, logged although it was dropped, and exactly one retransmission.
    EXPECT_EQ(copies, 2u);
    Bytes got(8000);
    EXPECT_EQ(link[1].Recv(got, false, link.now).bytes, 7200u);
}

TEST(P2PStream, ZeroWindowIsProbedAtDoublingIntervalsUpTo60Seconds) {
    Link link;
    link.Establish();
    Bytes data = Pattern(200000);
    std::size_t sent = 0;
    // Fill the receiver: it never reads.
    link.RunUntil([&] {
        sent += link[0].Send(std::span(data).subspan(sent), link.now).bytes;
        // Waits for an empty link as well, so that no data segment is still on its way when the
        // probes are counted.
        return link[1].Readable() && link.sent[1].back().window == 0 && link.flights.empty();
    });
    ASSERT_EQ(link.sent[1].back().window, 0);
    const std::size_t mark = link.sent[0].size();
    link.RunFor(400s);
    std::vector<Sent> probes;
    for (std::size_t i = mark; i < link.sent[0].size(); ++i) {
        if (link.sent[0][i].length == 0 && link.sent[0][i].flags == TcpFlag::Ack) {
            probes.push_back(link.sent[0][i]);
        }
    }
    ASSERT_GE(probes.size(), 12u);
    // One below the next sequence number, 66536. The receiver already has that byte, so the probe
    // brings no new data but draws an acknowledgement with the current window.
    EXPECT_EQ(probes[0].seq, 1001u + 65535u - 1u);
    // The gaps run 400 ms, 800 ms and so on to 51.2 s; the next doubling, 102.4 s, is cut to 60 s.
    // The first eight gaps take 102 s, so 400 s leave room for at least 12 probes.
    auto expected = 400ms;
    for (std::size_t i = 1; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].at - probes[i - 1].at, std::chrono::nanoseconds(expected)) << "probe " << i;
        expected = std::min<std::chrono::milliseconds>(2 * expected, 60s);
    }
    EXPECT_EQ(link[0].State(), TcpState::Established);
    // Reading reopens the window and the rest flows.
    Bytes sink(70000);
    // The receiver held a full 65535-byte window. Reading it all makes room, and end 1 must
    // announce this for the rest to arrive.
    ASSERT_EQ(link[1].Recv(sink, false, link.now).bytes, 65535u);
    link.RunFor(2s);
    EXPECT_GT(link[1].Recv(sink, false, link.now).bytes, 0u);
}

// An unanswered SYN or SYN+ACK goes out 7 times in all (0, 1, 3, 7, 15, 31, 63 s) and the
// connection fails at 123 s, without a reset.
TEST(P2PStream, UnansweredHandshakeFailsWithTimedOutAt123Seconds) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "SYN" : "SYN+ACK");
        Link link;
        link.passive = false;
        link.drop = [](int, const TcpSegment&) { return true; };
        const int side = active ? 0 : 1;
        if (active) {
            link[0].Connect(link.now);
        } else {
            link[1].AcceptSyn(*ParseTcpSegment(link.Segment(0, 5000, 0, TcpFlag::Syn)), link.now);
        }
        TimePoint closed_at{};
        ASSERT_TRUE(link.RunUntil([&] {
            // Set on each call before the state is tested, so it ends up holding the time at which
            // the closed state was found.
            closed_at = link.now;
            return link[side].State() == TcpState::Closed;
        }));
        // The waits double from 1 to 32 s, which puts the last copy at 63 s; the wait after it is
        // held to 60 s, giving 123.
        EXPECT_EQ(closed_at - kStart, 123s);
        EXPECT_EQ(link[side].Error(), Error::TimedOut);
        std::vector<std::chrono::nanoseconds> at;
        for (const Sent& s : link.sent[side]) {
            // Checking the flags of the whole log also shows that no reset was sent.
            EXPECT_EQ(s.flags, active ? TcpFlag::Syn : TcpFlag::Syn | TcpFlag::Ack);
            at.push_back(s.at - kStart);
        }
        EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0s, 1s, 3s, 7s, 15s, 31s, 63s}));
    }
}

TEST(P2PStream, ThirteenthDataTimeoutSendsAResetAndFails) {
    Link link;
    link.Establish();
    // Counts copies by payload length, so the 100-byte and 50-byte sends below can be told apart.
    // The log includes the segment being judged, so `<= 6` loses the original and five
    // retransmissions and lets the seventh copy pass.
    const auto copies_of = [&](std::size_t length) {
        return std::count_if(link.sent[0].begin(), link.sent[0].end(), [&](const Sent& s) { return s.length == length; });
    };
    // Five timeouts, then one retransmission gets through: its acknowledgement resets the count.
    link.drop = [&](int from, const TcpSegment&) { return from == 0 && copies_of(100) <= 6; };
    ASSERT_EQ(link[0].Send(Pattern(100), link.now).bytes, 100u);
    ASSERT_TRUE(link.RunUntil([&] { return link[1].Readable(); }, 3600s));
    link.RunFor(1s);
    EXPECT_EQ(copies_of(100), 7);
    // From here nothing gets through: 1 send + 12 retransmissions, then a reset on the 13th timeout.
    link.drop = [](int, const TcpSegment&) { return true; };
    ASSERT_EQ(link[0].Send(Pattern(50), link.now).bytes, 50u);
    ASSERT_TRUE(link.RunUntil([&] { return link[0].State() == TcpState::Closed; }, 3600s));
    EXPECT_EQ(link[0].Error(), Error::TimedOut);
    // Had the earlier five timeouts still counted, there would be fewer copies here.
    EXPECT_EQ(copies_of(50), 13);
    // The reset is dropped by the link as well, but it is in the log.
    EXPECT_EQ(link.sent[0].back().flags, TcpFlag::Rst);
    // The stored error is still what a later Send returns.
    EXPECT_EQ(link[0].Send(Pattern(1), link.now).error, Error::TimedOut);
}

TEST(P2PStream, ResetsAreBelievedOnlyAtTheNextExpectedSequence) {
    struct Case {
        const char* name;
        bool last_ack;
        std::uint32_t offset; // from rcv_nxt
        TcpState state;
        Error error;
        bool answered; // with an ACK
    };
    // One past rcv_nxt is inside the window but not exact, so it only draws an ACK that lets a
    // genuine peer correct itself. An offset of 100000 lies beyond the 65535-byte window and is
    // ignored. In LastAck both directions are already shut, so the reset ends the connection
    // without an error.
    const Case cases[] = {
        {"at rcv_nxt", false, 0, TcpState::Closed, Error::ConnReset, false},
        {"beside rcv_nxt", false, 1, TcpState::Established, Error::Ok, true},
        {"outside the window", false, 100000, TcpState::Established, Error::Ok, false},
        {"in LastAck", true, 0, TcpState::Closed, Error::Ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.Establish();
        std::uint32_t rcv_nxt = 1001;
        if (c.last_ack) {
            link[0].Shutdown(link.now);
            link.RunFor(1s);
            ASSERT_EQ(link[1].State(), TcpState::CloseWait);
            // Loses end 1's FIN, so no acknowledgement can take it out of LastAck.
            link.drop = [](int, const TcpSegment&) { return true; };
            link[1].Shutdown(link.now);
            ASSERT_EQ(link[1].State(), TcpState::LastAck);
            // End 0's FIN has used up 1001.
            rcv_nxt = 1002;
        }
        // Taken after any FIN has gone out, so only an answer to the reset adds to the count.
        const std::size_t before = link.sent[1].size();
        link.Inject(1, link.Segment(0, rcv_nxt + c.offset, 0, TcpFlag::Rst));
        EXPECT_EQ(link[1].State(), c.state);
        EXPECT_EQ(link[1].Error(), c.error);
        ASSERT_EQ(link.sent[1].size(), before + (c.answered ? 1 : 0));
        if (c.answered) {
            EXPECT_EQ(link.sent[1].back().flags, TcpFlag::Ack);
        }
    }
}

TEST(P2PStream, AckBeyondWhatWasSentIsAnsweredAndItsDataNotTaken) {
    Link link;
    link.Establish();
    const std::size_t before = link.sent[1].size();
    // End 1 has sent nothing but its SYN, so 900001 is the highest number that can be
    // acknowledged.
    link.Inject(1, link.Segment(0, 1001, 900001 + 5000, TcpFlag::Ack, Pattern(10)));
    ASSERT_EQ(link.sent[1].size(), before + 1);
    // Still 1001: the 10 bytes carried by the segment were not accepted.
    EXPECT_EQ(link.sent[1].back().ack, 1001u);
    EXPECT_FALSE(link[1].Readable());
}

TEST(P2PStream, FinInTimeWaitRestartsItsTimer) {
    Link link;
    link.Establish();
    link[0].Shutdown(link.now);
    link.RunFor(1s);
    link[1].Shutdown(link.now);
    ASSERT_TRUE(link.RunUntil([&] { return link[0].State() == TcpState::TimeWait; }));
    // End 0's acknowledgement of the FIN is still on the link; 100 ms later it has arrived and
    // closed end 1.
    EXPECT_EQ(link[1].State(), TcpState::LastAck);
    link.RunFor(100ms);
    EXPECT_EQ(link[1].State(), TcpState::Closed);
    EXPECT_EQ(link[1].Error(), Error::Ok);
    // About 1.5 s of the 2 s wait have now passed.
    link.RunFor(1400ms);
    ASSERT_EQ(link[0].State(), TcpState::TimeWait);
    // The peer's FIN again (its ACK was lost, say): acknowledged, and TIME-WAIT starts over.
    const std::size_t before = link.sent[0].size();
    // 900001 is the number of end 1's FIN, and 1002 acknowledges end 0's.
    link.Inject(0, link.Segment(1, 900001, 1002, TcpFlag::Fin | TcpFlag::Ack));
    ASSERT_EQ(link.sent[0].size(), before + 1);
    EXPECT_EQ(link.sent[0].back().flags, TcpFlag::Ack);
    EXPECT_EQ(link[0].NextDeadline(), link.now + 2s);
    // This goes well past the end of the first 2 s wait, so the state can only hold if the timer
    // was restarted. Another 200 ms pass the new one.
    link.RunFor(1900ms);
    EXPECT_EQ(link[0].State(), TcpState::TimeWait);
    link.RunFor(200ms);
    EXPECT_EQ(link[0].State(), TcpState::Closed);
    EXPECT_EQ(link[0].Error(), Error::Ok);
}

TEST(P2PStream, OrderlyCloseReachesEndOfStreamAndPipe) {
    Link link;
    link.Establish();
    EXPECT_EQ(link[0].Send(Pattern(500), link.now).bytes, 500u);
    // Bytes already taken by Send still go out ahead of the FIN; only new sends are refused.
    link[0].Shutdown(link.now);
    EXPECT_EQ(link[0].Send(Pattern(1), link.now).error, Error::Pipe);
    link.RunFor(1s);
    Bytes got(1000);
    EXPECT_EQ(link[1].Recv(got, false, link.now).bytes, 500u);
    // End of stream reads as 0 bytes with Ok, and does so again on a second read.
    for (int i = 0; i < 2; ++i) {
        const auto r = link[1].Recv(got, false, link.now);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(r.error, Error::Ok);
    }
    EXPECT_EQ(link[1].State(), TcpState::CloseWait);
    // Only one direction is closed: end 1 can still send, and end 0 still receives.
    EXPECT_EQ(link[1].Send(Pattern(20), link.now).bytes, 20u);
    link[1].Close(link.now);
    // Longer than the 2 s that end 0 spends in TIME-WAIT.
    link.RunFor(5s);
    // Received bytes stay readable after the connection has closed.
    EXPECT_EQ(link[0].Recv(got, false, link.now).bytes, 20u);
    EXPECT_EQ(link[0].State(), TcpState::Closed);
    EXPECT_EQ(link[1].State(), TcpState::Closed);
    EXPECT_EQ(link[1].Send(Pattern(1), link.now).error, Error::Pipe);

    Link never;
    EXPECT_EQ(never[0].Send(Pattern(1), never.now).error, Error::NotConn);
    never[0].Connect(never.now);
    // During the handshake the caller is told to try again, unlike before Connect, where the
    // socket is simply not connected.
    EXPECT_EQ(never[0].Send(Pattern(1), never.now).error, Error::WouldBlock);
}

TEST(P2PStream, CloseWithUnreadBytesSendsAResetAtOnce) {
    Link link;
    link.Establish();
    link[0].Send(Pattern(300), link.now);
    link.RunFor(1s);
    ASSERT_TRUE(link[1].Readable());
    link[1].Close(link.now);
    EXPECT_EQ(link[1].State(), TcpState::Closed);
    // Closing was this end's own choice, so it keeps no error; the peer, whose 300 bytes were
    // thrown away, sees ConnReset.
    EXPECT_EQ(link[1].Error(), Error::Ok);
    EXPECT_EQ(link.sent[1].back().flags, TcpFlag::Rst);
    EXPECT_EQ(CountFlags(link.sent[1], TcpFlag::Fin | TcpFlag::Ack), 0u);
    link.RunFor(1s);
    EXPECT_EQ(link[0].State(), TcpState::Closed);
    EXPECT_EQ(link[0].Error(), Error::ConnReset);
}

TEST(P2PStream, AcknowledgementsAreDelayedForOneSegmentAndImmediateForTwoOrAHole) {
    Link link;
    link.Establish();
    const std::size_t base = link.sent[1].size();
    link.Inject(1, link.Segment(0, 1001, 900001, TcpFlag::Ack, Pattern(100)));
    EXPECT_EQ(link.sent[1].size(), base);
    // One segment alone waits up to 40 ms for a second one to share its acknowledgement.
    EXPECT_EQ(link[1].NextDeadline(), link.now + 40ms);
    link.Inject(1, link.Segment(0, 1101, 900001, TcpFlag::Ack, Pattern(100)));
    ASSERT_EQ(link.sent[1].size(), base + 1);
    EXPECT_EQ(link.sent[1].back().ack, 1201u);
    // Leaves a hole at 1201 to 1300, so the acknowledgement cannot move forward.
    link.Inject(1, link.Segment(0, 1301, 900001, TcpFlag::Ack, Pattern(100)));
    ASSERT_EQ(link.sent[1].size(), base + 2);
    EXPECT_EQ(link.sent[1].back().ack, 1201u); // out of order: a duplicate acknowledgement at once
    link.Inject(1, link.Segment(0, 1201, 900001, TcpFlag::Ack, Pattern(100)));
    ASSERT_EQ(link.sent[1].size(), base + 3);
    // Filling the hole acknowledges the segment held behind it as well, in one step from 1201 to
    // 1401.
    EXPECT_EQ(link.sent[1].back().ack, 1401u);
    Bytes got(1000);
    EXPECT_EQ(link[1].Recv(got, false, link.now).bytes, 400u);
}

TEST(P2PStream, FullReceiverTakesAcksAndUpdatesItsWindowAfterEnoughIsRead) {
    Link link;
    link.Establish();
    std::uint32_t seq = 1001;
    // Fills the window exactly: 54 segments of 1200 bytes and one of 735.
    for (std::size_t left = 65535; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 1200);
        link.Inject(1, link.Segment(0, seq, 900001, TcpFlag::Ack, Pattern(n)));
        seq += static_cast<std::uint32_t>(n);
        left -= n;
    }
    // Gives a delayed acknowledgement time to go out, so the last one logged shows the closed
    // window.
    link.RunFor(100ms);
    ASSERT_EQ(link.sent[1].back().window, 0);
    const std::size_t before = link.sent[1].size();
    // These 10 bytes lie beyond the full window. They are not taken, but the segment is answered,
    // so the sender learns the current state.
    link.Inject(1, link.Segment(0, seq, 900001, TcpFlag::Ack, Pattern(10)));
    ASSERT_EQ(link.sent[1].size(), before + 1);
    EXPECT_EQ(link.sent[1].back().window, 0);
    EXPECT_EQ(link.sent[1].back().ack, seq);
    // One byte short of two 1200-byte segments, so no window update is sent yet. The next single
    // byte reaches 2400 and triggers it, which avoids announcing tiny windows.
    Bytes got(2399);
    EXPECT_EQ(link[1].Recv(got, false, link.now).bytes, 2399u);
    EXPECT_EQ(link.sent[1].size(), before + 1);
    got.resize(1);
    EXPECT_EQ(link[1].Recv(got, false, link.now).bytes, 1u);
    ASSERT_EQ(link.sent[1].size(), before + 2);
    EXPECT_EQ(link.sent[1].back().window, 2400);
}

} // namespace p2p_stream_test
