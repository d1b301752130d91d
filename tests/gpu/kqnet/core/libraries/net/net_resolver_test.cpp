// The guest resolver against a real DNS server: Debian's dnsmasq in a private network and mount
// namespace whose /etc/resolv.conf names it (what `ip netns exec` does with /etc/netns/NAME), with
// a name of 12 A records, PTR records, a local zone that answers NXDOMAIN, and a small upstream of
// the test's own behind dnsmasq that answers with duplicates, SERVFAIL or REFUSED, or holds its
// answer until the test lets it go. dig cross-checks what dnsmasq serves. Nothing leaves the
// namespace. Needs CAP_SYS_ADMIN, dnsmasq and dig (tools/setup.sh installs them); skipped without.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/libraries/net/net_resolver.h"
#include "eventually.h"
#include "gpu/kqnet/core/net/private_network.h"
#include "net_guest.h"

// Drives the guest's resolver calls and checks their results, status, errno and buffers against
// what dig and glibc say about the same names. Suite setup enters the namespaces, replaces
// resolv.conf, and starts the upstream and then dnsmasq; each test then gets its own pool and
// resolver. A lookup under "up" goes through glibc and dnsmasq to the Upstream thread, which can
// hold it so that a test may abort or destroy a resolver in mid-lookup. Tests that release a held
// query wait until no lookup is in flight before they judge what a late answer did.
extern char** environ;

namespace net_resolver_test {

using namespace Libraries::Net;
using NetGuest::Code;
using Clock = std::chrono::steady_clock;

// Used both for the upstream's bind and in dnsmasq's --server option, which must agree. A fixed
// number is fine because the private network namespace has its own ports.
constexpr std::uint16_t kUpstreamPort = 5301;

// Gives the address in network byte order, as s_addr stores it, so it can be compared with guest
// results directly and copied into DNS records unchanged.
std::uint32_t Addr(const char* dotted) {
    return inet_addr(dotted);
}

// Returns the command's standard output. A command that cannot run yields an empty string and the
// exit status is dropped, so failures show up in the caller's comparison of the text.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), p) != nullptr) {
            out += buffer;
        }
        ::pclose(p);
    }
    return out;
}

// The tool name goes into the shell command unquoted, so pass plain literals as the suite setup
// does.
bool Installed(const char* tool) {
    return std::system(("command -v " + std::string{tool} + " >/dev/null 2>&1").c_str()) == 0;
}

// The upstream behind dnsmasq for the zone "up": "dup.up" answers 10.0.3.1 twice and 10.0.3.2,
// "servfail.up" and "refused.up" answer with those codes, "slow.up" gets 10.0.4.1 once released.
class Upstream {
public:
    // Call this after the suite has entered its network namespace, since a socket stays in the
    // namespace it was created in. On false no thread is running, and the destructor still closes
    // a socket that was opened.
    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kUpstreamPort);
        // A second loopback address keeps the upstream apart from dnsmasq, which listens on
        // 127.0.0.1.
        at.sin_addr.s_addr = Addr("127.0.0.2");
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    // Joins before closing, so Serve does not use a closed descriptor. The wait is short because
    // Serve looks at stop_ again after at most 50 ms of idle polling.
    ~Upstream() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Answers every held "slow.up" query, and later ones at once.
    void Release() {
        // The lock covers the flag and the whole list, so Serve cannot add a query between the
        // replies and the clear, where it would be lost unanswered. Reply takes no lock itself, so
        // calling it here cannot deadlock.
        std::lock_guard lock(mutex_);
        released_ = true;
        for (const Held& h : held_) {
            Reply(h.query, h.from, 0, {Addr("10.0.4.1")});
        }
        held_.clear();
    }
    // Holds "slow.up" answers again.
    void Hold() {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    // Tests wait for this to exceed zero before they abort or destroy, which proves that the
    // lookup has passed glibc and dnsmasq and is really pending.
    int HeldQueries() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(held_.size());
    }

private:
    struct Held {
        // The whole query is kept because the answer repeats its id and question; from is where
        // that answer must go.
        std::vector<std::uint8_t> query;
        sockaddr_in from;
    };

    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout lets the loop notice stop_ when no query arrives. Timeouts and errors
            // both just go round again.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            std::vector<std::uint8_t> query(1500);
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n =
                ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // A DNS header is 12 bytes, so anything shorter has no question to read. The signed
            // comparison also catches the -1 of a failed receive.
            if (n < 12) {
                continue;
            }
            query.resize(static_cast<std::size_t>(n));
            const std::string name = QuestionName(query);
            // Matching by suffix lets tests put a label of their own in front, such as "a.dup.up"
            // or "one.slow.up", and still get the behaviour of the zone name.
            if (name.ends_with("dup.up")) {
                Reply(query, from, 0, {Addr("10.0.3.1"), Addr("10.0.3.1"), Addr("10.0.3.2")});
            } else if (name.ends_with("servfail.up")) {
                Reply(query, from, 2, {});
            } else if (name.ends_with("refused.up")) {
                Reply(query, from, 5, {});
            } else if (name.ends_with("slow.up")) {
                // The flag is tested and the query stored under one lock, so a concurrent Release
                // either sees the query in the list or has already set the flag.
                std::lock_guard lock(mutex_);
                if (released_) {
                    Reply(query, from, 0, {Addr("10.0.4.1")});
                } else {
                    held_.push_back({query, from});
                }
            } else {
                // Any other name gets code 3, NXDOMAIN.
                Reply(query, from, 3, {});
            }
        }
    }

    // Joins the question's labels with dots. Each label is a length byte followed by its text,
    // starting after the 12-byte header: for "a.dup.up" the length bytes are at 12, 14 and 18, and
    // the zero at 21 ends the walk.
    static std::string QuestionName(const std::vector<std::uint8_t>& q) {
        std::string name;
        for (std::size_t i = 12; i < q.size() && q[i] != 0; i += q[i] + 1u) {
            name.append(name.empty() ? "" : ".").append(reinterpret_cast<const char*>(&q[i + 1]),
                                                        std::min<std::size_t>(q[i], q.size() - i - 1));
        }
        return name;
    }

    // Builds the answer from the query's own header and question, so id and name match what
    // dnsmasq asked, then appends one A record per address. Whatever the query carried after the
    // question is left out.
    void Reply(const std::vector<std::uint8_t>& q, const sockaddr_in& to, int rcode,
               const std::vector<std::uint32_t>& addresses) {
        std::size_t end = 12;
        while (end < q.size() && q[end] != 0) {
            end += q[end] + 1u;
        }
        end = std::min(end + 5, q.size()); // the terminating label, type and class
        std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
        // Sets the response bit and keeps the query's opcode and recursion-desired bits; the mask
        // 0x79 clears the authoritative and truncated bits.
        r[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));
        // The high bit says that recursion is available and the low four bits hold the code, so
        // SERVFAIL gives 0x82.
        r[3] = static_cast<std::uint8_t>(0x80 | rcode);
        // These two bytes are the answer count. The four cleared below are the authority and
        // additional counts, which must be zero because those sections are not copied.
        r[6] = 0;
        r[7] = static_cast<std::uint8_t>(addresses.size());
        r[8] = r[9] = r[10] = r[11] = 0;
        for (const std::uint32_t a : addresses) {
            // Each address adds 16 bytes, these 12 and its own 4. For "a.dup.up" the header and
            // question take 26 bytes, so three addresses make a reply of 74.
            const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
            r.insert(r.end(), std::begin(record), std::end(record));
            // The value is already in network order, so its bytes are copied as they lie in
            // memory.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a);
            r.insert(r.end(), bytes, bytes + 4);
        }
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    int fd_ = -1;
    std::thread thread_;
    // Atomic because the destructor sets it while the Serve thread reads it.
    std::atomic<bool> stop_{false};
    // Guards released_ and held_, which the Serve thread shares with the tests.
    std::mutex mutex_;
    bool released_ = false;
    std::vector<Held> held_;
};

// The static members hold the server side, set up once and shared by the tests in this suite;
// pool_ and rid_ are made anew for each test.
class Resolver : public ::testing::Test {
protected:
    // Order matters here. unshare moves just the calling thread, and threads and processes started
    // later inherit its namespaces, so the upstream, dnsmasq and the lookup threads must all start
    // after it. The process stays in these namespaces once the suite is over.
    static void SetUpTestSuite() {
        for (const char* tool : {"dnsmasq", "dig"}) {
            if (!Installed(tool)) {
                // A reason stored here makes SetUp skip each test with that text.
                skip_ = std::string(tool) + " is not installed (tools/setup.sh installs it)";
                return;
            }
        }
        // A new network namespace starts with its loopback down, so it has to be brought up.
        // Making all mounts private keeps the later mount over /etc/resolv.conf from spreading to
        // the host's namespace.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || !Core::Net::Testing::InterfaceUp("lo") ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_ = "needs private network and mount namespaces (CAP_SYS_ADMIN)";
            return;
        }
        // The process id keeps test processes running side by side out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("kq_resolver_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        {
            std::ofstream hosts{dir_ / "hosts"};
            // Twelve addresses are two more than the ten a guest result keeps, so the cut-off can
            // be tested.
            for (int i = 1; i <= 12; ++i) {
                hosts << "10.0.0." << i << " many.kqtest\n";
            }
            hosts << "10.0.2.1 host.kqtest\n";
        }
        // Glibc waits long enough for any held answer; attempts:1 keeps it from asking twice.
        std::ofstream{dir_ / "resolv.conf"} << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
        // The bind mount covers the file just in this mount namespace. The stream that wrote the
        // replacement was a temporary, so its text is already flushed and closed here.
        ASSERT_EQ(::mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

        upstream_ = new Upstream;
        ASSERT_TRUE(upstream_->Start());
        const std::string hosts = "--addn-hosts=" + (dir_ / "hosts").string();
        const std::string log = "--log-facility=" + (dir_ / "dnsmasq.log").string();
        const std::string upstream = "--server=/up/127.0.0.2#" + std::to_string(kUpstreamPort);
        // With -k the server stays in the foreground, so the spawned pid is the one to kill and
        // reap. A cache size of zero sends each "up" query on to the upstream, where a test can
        // hold it, and the --local zones are answered here and not forwarded. The three named
        // strings must outlive the spawn, since argv points into them.
        const char* argv[] = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-hosts", "--no-resolv", "--cache-size=0",
                              hosts.c_str(), "--host-record=v6only.kqtest,fd00::1", "--local=/kqtest/",
                              "--local=/10.in-addr.arpa/", upstream.c_str(), "--listen-address=127.0.0.1",
                              "--bind-interfaces", "-u", "root", "--pid-file=", log.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&dnsmasq_, "dnsmasq", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // A successful spawn does not mean that the server is listening yet. Asking through
        // getaddrinfo also proves that glibc reads the mounted resolv.conf.
        ASSERT_TRUE(Eventually([] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* list = nullptr;
            if (::getaddrinfo("host.kqtest", nullptr, &hints, &list) != 0) {
                return false;
            }
            ::freeaddrinfo(list);
            return true;
        })) << "dnsmasq answers";
    }
    static void TearDownTestSuite() {
        if (dnsmasq_ > 0) {
            ::kill(dnsmasq_, SIGTERM);
            ::waitpid(dnsmasq_, nullptr, 0);
        }
        // Lookup threads still waiting on the upstream get their answers before it goes.
        if (upstream_ != nullptr) {
            upstream_->Release();
            Eventually([] { return ResolverLookupsInFlight() == 0; });
            delete upstream_;
        }
        // The directory is still unset if setup stopped before the namespaces were ready, and then
        // there is no mount of ours to undo.
        if (!dir_.empty()) {
            ::umount("/etc/resolv.conf");
            std::filesystem::remove_all(dir_);
        }
    }
    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        // The upstream is shared and an earlier test may have left it released, so holding is
        // switched on again.
        upstream_->Hold();
        pool_ = NET_ENTRY(sceNetPoolCreate)("resolver", 16384, 0);
        ASSERT_GE(pool_, 3000);
        rid_ = NET_ENTRY(sceNetResolverCreate)("test", pool_, 0);
        ASSERT_GT(rid_, 0);
    }
    // googletest runs this after a skipped or failed SetUp too, hence the checks on the ids. The
    // resolver goes before the pool because a pool in use refuses to be destroyed. Clearing the
    // online check here covers a test that returned early while its own check was installed.
    void TearDown() override {
        SetResolverOnlineCheck({});
        if (rid_ > 0) {
            NET_ENTRY(sceNetResolverDestroy)(rid_);
        }
        if (pool_ > 0) {
            NET_ENTRY(sceNetPoolDestroy)(pool_);
        }
    }

    int Ntoa(const char* name, OrbisNetInAddr* out, int flags = 0) {
        return NET_ENTRY(sceNetResolverStartNtoa)(rid_, name, out, 0, 0, flags);
    }
    int Records(const char* name, OrbisNetResolverInfo* info, int flags = 0) {
        return NET_ENTRY(sceNetResolverStartNtoaMultipleRecords)(rid_, name, info, 0, 0, flags);
    }
    // The odd starting value exposes a call that reports success without writing the status;
    // starting from 0 would hide that as "no error".
    int Status(int rid) {
        std::int32_t status = 0x7777;
        EXPECT_EQ(NET_ENTRY(sceNetResolverGetError)(rid, &status), 0);
        return status;
    }
    // Collects the distinct addresses, so comparing the set's size with info.records reveals
    // duplicates. The bound of 10 keeps a wrong count from reading past the entries.
    static std::set<std::uint32_t> Set(const OrbisNetResolverInfo& info) {
        std::set<std::uint32_t> out;
        for (std::uint32_t i = 0; i < info.records && i < 10; ++i) {
            EXPECT_EQ(info.addrs[i].af, 2u);
            out.insert(info.addrs[i].u.addr.s_addr);
        }
        return out;
    }

    static inline std::string skip_;
    static inline std::filesystem::path dir_;
    static inline pid_t dnsmasq_ = -1;
    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
    static inline Upstream* upstream_ = nullptr;
    // Both ids are -1 until SetUp succeeds, which tells TearDown that there is nothing to destroy.
    int pool_ = -1;
    int rid_ = -1;
};

TEST_F(Resolver, ForwardLookupsMatchDig) {
    std::set<std::uint32_t> served;
    // With +short, dig prints one address per line, and the set makes the comparison independent
    // of the order in which the server returns them.
    std::istringstream dig{Shell("dig +short @127.0.0.1 many.kqtest A")};
    for (std::string line; std::getline(dig, line);) {
        served.insert(Addr(line.c_str()));
    }
    ASSERT_EQ(served.size(), 12u) << "dnsmasq serves all twelve";

    OrbisNetResolverInfo info;
    // The fill shows that the call writes the fields itself: info.pad[0] can read as 0 below just
    // because it was overwritten.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(Records("many.kqtest", &info), 0);
    EXPECT_EQ(info.records, 10u) << "ten kept";
    EXPECT_EQ(info.recordsv4, 10u);
    const std::set<std::uint32_t> kept = Set(info);
    EXPECT_EQ(kept.size(), 10u);
    for (const std::uint32_t a : kept) {
        EXPECT_EQ(served.count(a), 1u);
    }
    EXPECT_EQ(info.pad[0], 0u);
    EXPECT_EQ(Status(rid_), 0);

    OrbisNetInAddr one{};
    ASSERT_EQ(Ntoa("host.kqtest.", &one), 0) << "one trailing dot";
    EXPECT_EQ(one.s_addr, Addr(Shell("dig +short @127.0.0.1 host.kqtest A").c_str()));

    ASSERT_EQ(Records("a.dup.up", &info), 0);
    EXPECT_EQ(info.records, 2u) << "duplicates count once";
    EXPECT_EQ(Set(info), (std::set<std::uint32_t>{Addr("10.0.3.1"), Addr("10.0.3.2")}));
    // info still held ten addresses from the first lookup, so a zero third entry proves that
    // unused entries are cleared and not left stale.
    const OrbisNetResolverInfo zeroed{};
    EXPECT_EQ(std::memcmp(&info.addrs[2], &zeroed.addrs[2], sizeof(info.addrs[2])), 0) << "the rest zeroed";
}

// Each failure class as glibc reports it, and the code the guest sees; the guest's buffer stays.
TEST_F(Resolver, HostFailuresMapByTheirClass) {
    struct Case {
        const char* name;
        int eai;
        unsigned code;
    };
    const Case cases[] = {
        {"nothere.kqtest", EAI_NONAME, 0x804101E6},  // NXDOMAIN
        {"v6only.kqtest", EAI_NODATA, 0x804101E6},   // the name has no A record
        {"a.servfail.up", EAI_AGAIN, 0x804101E2},    // SERVFAIL: glibc calls it temporary
        {"a.refused.up", EAI_AGAIN, 0x804101E2},     // REFUSED: likewise
    };
    for (const Case& c : cases) {
        // Asking glibc directly first separates the two halves: if this expectation fails, the
        // host's classification has changed; if just the next one fails, the guest mapping is
        // wrong.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        EXPECT_EQ(::getaddrinfo(c.name, nullptr, &hints, &list), c.eai) << c.name;
        OrbisNetInAddr out{0x5A5A5A5A};
        EXPECT_EQ(Code(Ntoa(c.name, &out)), c.code) << c.name;
        EXPECT_EQ(out.s_addr, 0x5A5A5A5Au) << c.name;
        EXPECT_EQ(Code(Status(rid_)), c.code);
        // The guest errno is the low byte of the code, so 0x804101E6 leaves 230.
        EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), static_cast<int>(c.code & 0xFF));
    }
    EXPECT_NE(Shell("dig @127.0.0.1 nothere.kqtest A").find("NXDOMAIN"), std::string::npos);
}

TEST_F(Resolver, NamesThatNeedNoQueryAndArgumentChecks) {
    // With the check reporting offline, a lookup that goes to the host fails with 0x804101E1. A
    // result of 0 below therefore proves that no query was needed.
    SetResolverOnlineCheck([] { return false; });
    OrbisNetInAddr out{};
    for (const char* name : {"localhost", "localhost.", "localhost.example"}) {
        out.s_addr = 0;
        EXPECT_EQ(Ntoa(name, &out), 0) << name;
        EXPECT_EQ(out.s_addr, Addr("127.0.0.1")) << name;
    }
    EXPECT_EQ(Ntoa("10.0.2.1", &out), 0) << "a dotted quad is the answer";
    EXPECT_EQ(out.s_addr, Addr("10.0.2.1"));
    EXPECT_EQ(Code(Ntoa("10.0.2.1", &out, ORBIS_NET_RESOLVER_START_NTOA_DISABLE_IPADDRESS)), 0x804101E1u)
        << "handed to the host resolver, which the offline check stops";
    EXPECT_EQ(Code(Ntoa("host.kqtest", &out)), 0x804101E1u);
    char name[16] = {};
    const OrbisNetInAddr loopback{Addr("127.0.0.1")};
    // The length of 10 is an exact fit: nine characters of "localhost" and the terminating NUL.
    EXPECT_EQ(NET_ENTRY(sceNetResolverStartAton)(rid_, &loopback, name, 10, 0, 0, 0), 0);
    EXPECT_STREQ(name, "localhost");
    SetResolverOnlineCheck({});

    // 243 letters plus the 12 characters of ".nope.kqtest" make 255. That passes the length check
    // and fails as an unknown name, while one character more is refused as a bad argument.
    const std::string longest = std::string(243, 'a') + ".nope.kqtest"; // 255 characters
    ASSERT_EQ(longest.size(), 255u);
    EXPECT_EQ(Code(Ntoa(longest.c_str(), &out)), 0x804101E6u) << "accepted and asked for";
    EXPECT_EQ(Code(Ntoa((longest + "x").c_str(), &out)), 0x80410116u);
    EXPECT_EQ(Code(Ntoa("", &out)), 0x80410116u);
    EXPECT_EQ(Code(Ntoa(nullptr, &out)), 0x80410116u);
    EXPECT_EQ(Code(Ntoa("host.kqtest", nullptr)), 0x80410116u);
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverStartNtoa)(rid_ + 100, "host.kqtest", &out, 0, 0, 0)), 0x80410109u);
    EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 9);

    const auto ex = NET_ENTRY(sceNetResolverStartNtoaMultipleRecordsEx);
    OrbisNetResolverInfo info{};
    testing::internal::CaptureStderr();
    // This flag alone is refused with its own code and a log line. Together with the neighbouring
    // bit, as 0x03000000 further down, the call goes through as an IPv4 lookup, and the unknown
    // flag 0x4 is an argument error.
    EXPECT_EQ(Code(ex(rid_, "host.kqtest", &info, 0, 0, 0x01000000)), 0x804101E9u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AAAA lookup of host.kqtest not supported"), std::string::npos) << log;
    EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 233);
    EXPECT_EQ(Code(ex(rid_, "host.kqtest", &info, 0, 0, 0x4)), 0x80410116u);
    ASSERT_EQ(ex(rid_, "host.kqtest", &info, 0, 0, 0x03000000), 0) << "an ordinary IPv4 lookup";
    EXPECT_EQ(info.records, 1u);
    EXPECT_EQ(info.addrs[0].u.addr.s_addr, Addr("10.0.2.1"));
}

TEST_F(Resolver, ReverseLookupsMatchDig) {
    const OrbisNetInAddr host{Addr("10.0.2.1")};
    std::string expected = Shell("dig +short @127.0.0.1 -x 10.0.2.1");
    ASSERT_EQ(expected, "host.kqtest.\n");
    const auto aton = NET_ENTRY(sceNetResolverStartAton);
    char name[32];
    std::memset(name, 'Z', sizeof(name));
    // "host.kqtest" has 11 characters, so 12 bytes are needed with the NUL. dig prints the name
    // with a closing dot, which the guest's copy does not have.
    EXPECT_EQ(Code(aton(rid_, &host, name, 11, 0, 0, 0)), 0x804101DEu) << "one byte short";
    EXPECT_EQ(name[0], 'Z') << "nothing written";
    EXPECT_EQ(aton(rid_, &host, name, 12, 0, 0, 0), 0) << "exactly the name and its NUL";
    EXPECT_STREQ(name, "host.kqtest");

    // This address has no PTR record, and the --local zone for 10.in-addr.arpa makes dnsmasq
    // answer NXDOMAIN itself.
    const OrbisNetInAddr unknown{Addr("10.0.9.9")};
    EXPECT_EQ(Code(aton(rid_, &unknown, name, 32, 0, 0, 0)), 0x804101E6u);
    EXPECT_EQ(Code(aton(rid_, nullptr, name, 32, 0, 0, 0)), 0x80410116u);
    EXPECT_EQ(Code(aton(rid_, &host, name, 0, 0, 0, 0)), 0x80410116u);
}

TEST_F(Resolver, AsynchronousLookupCompletesThroughGuestEpoll) {
    const int eid = NET_ENTRY(sceNetEpollCreate)("resolver", 0);
    ASSERT_GT(eid, 0);
    OrbisNetEpollEvent interest{};
    interest.events = ORBIS_NET_EPOLLIN;
    interest.data.data_u64 = 0xABCD;
    // The resolver id is registered like a descriptor, and before the lookup starts. The event
    // then brings back the id as ident and the caller's data unchanged.
    ASSERT_EQ(NET_ENTRY(sceNetEpollControl)(eid, ORBIS_NET_EPOLL_CTL_ADD, rid_, &interest), 0);

    OrbisNetResolverInfo info{};
    ASSERT_EQ(Records("many.kqtest", &info, ORBIS_NET_RESOLVER_ASYNC), 0);
    OrbisNetEpollEvent ev{};
    ASSERT_EQ(NET_ENTRY(sceNetEpollWait)(eid, &ev, 1, 30'000'000), 1);
    EXPECT_EQ(ev.events, ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLDESCID);
    EXPECT_EQ(ev.ident, static_cast<std::uint64_t>(rid_));
    EXPECT_EQ(ev.data.data_u64, 0xABCDu);
    EXPECT_EQ(info.records, 10u) << "written before the signal";
    EXPECT_EQ(Status(rid_), 0);

    // A reverse lookup the same way; the host answer is written before the status is.
    char name[32] = {};
    const OrbisNetInAddr host{Addr("10.0.2.1")};
    ASSERT_EQ(NET_ENTRY(sceNetResolverStartAton)(rid_, &host, name, sizeof(name), 0, 0, ORBIS_NET_RESOLVER_ASYNC), 0);
    // The reverse lookup is awaited through the in-flight count and not through epoll; once it is
    // zero, both the name and the status have been written.
    ASSERT_TRUE(Eventually([&] { return ResolverLookupsInFlight() == 0; }));
    EXPECT_EQ(Status(rid_), 0);
    EXPECT_STREQ(name, "host.kqtest");
    EXPECT_EQ(NET_ENTRY(sceNetEpollDestroy)(eid), 0);
}

// Abort of a lookup held by a silent upstream: EINTR at once, a hang-up for epoll, and the answer
// that arrives later touches nothing.
TEST_F(Resolver, AbortDuringASlowLookupLeavesTheBuffersAlone) {
    const int eid = NET_ENTRY(sceNetEpollCreate)("resolver", 0);
    OrbisNetEpollEvent interest{};
    interest.events = ORBIS_NET_EPOLLIN;
    ASSERT_EQ(NET_ENTRY(sceNetEpollControl)(eid, ORBIS_NET_EPOLL_CTL_ADD, rid_, &interest), 0);

    OrbisNetInAddr out{0x5A5A5A5A};
    ASSERT_EQ(Ntoa("one.slow.up", &out, ORBIS_NET_RESOLVER_ASYNC), 0);
    EXPECT_EQ(Status(rid_), 0) << "0 while it runs";
    // Without this wait the abort could come before the query was out, and the late answer that
    // this test is about might never arise.
    ASSERT_TRUE(Eventually([] { return upstream_->HeldQueries() > 0; })) << "the query reached the upstream";
    // A resolver runs one lookup at a time: while this one is pending, a second start is refused
    // as busy, whichever name or mode it uses.
    EXPECT_EQ(Code(Ntoa("one.slow.up", &out, ORBIS_NET_RESOLVER_ASYNC)), 0x804101DDu);
    EXPECT_EQ(Code(Ntoa("host.kqtest", &out)), 0x804101DDu) << "a synchronous start too";

    ASSERT_EQ(NET_ENTRY(sceNetResolverAbort)(rid_, 0), 0);
    EXPECT_EQ(Code(Status(rid_)), 0x80410104u);
    OrbisNetEpollEvent ev{};
    ASSERT_EQ(NET_ENTRY(sceNetEpollWait)(eid, &ev, 1, 30'000'000), 1);
    EXPECT_EQ(ev.events, ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLDESCID | ORBIS_NET_EPOLLHUP);

    // The host answer is let through on purpose. The unchanged buffer and status mean something
    // only after the lookup thread has finished.
    upstream_->Release();
    ASSERT_TRUE(Eventually([] { return ResolverLookupsInFlight() == 0; })) << "the host answer came";
    EXPECT_EQ(out.s_addr, 0x5A5A5A5Au);
    EXPECT_EQ(Code(Status(rid_)), 0x80410104u);
    // The upstream stays released, so this query is answered at once and the synchronous call does
    // not block.
    ASSERT_EQ(Ntoa("two.slow.up", &out), 0) << "idle again";
    EXPECT_EQ(out.s_addr, Addr("10.0.4.1"));
    EXPECT_EQ(NET_ENTRY(sceNetEpollDestroy)(eid), 0);
}

TEST_F(Resolver, PreservedAbortsWaitForTheirKind) {
    // No lookup is running here, so the abort is stored and strikes the next lookup of its kind,
    // once. The other kind passes without using it up.
    ASSERT_EQ(NET_ENTRY(sceNetResolverAbort)(rid_, ORBIS_NET_RESOLVER_ABORT_FLAG_NTOA_PRESERVATION), 0);
    char name[32] = {};
    const OrbisNetInAddr host{Addr("10.0.2.1")};
    EXPECT_EQ(NET_ENTRY(sceNetResolverStartAton)(rid_, &host, name, sizeof(name), 0, 0, 0), 0)
        << "a reverse lookup is not affected";
    OrbisNetInAddr out{0x5A5A5A5A};
    EXPECT_EQ(Code(Ntoa("host.kqtest", &out)), 0x80410104u);
    EXPECT_EQ(Code(Status(rid_)), 0x80410104u);
    EXPECT_EQ(out.s_addr, 0x5A5A5A5Au);
    EXPECT_EQ(Ntoa("host.kqtest", &out), 0) << "consumed";

    ASSERT_EQ(NET_ENTRY(sceNetResolverAbort)(rid_, ORBIS_NET_RESOLVER_ABORT_FLAG_ATON_PRESERVATION), 0);
    EXPECT_EQ(Ntoa("host.kqtest", &out), 0);
    // A stored abort is reported by the start call itself, even for an asynchronous lookup.
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverStartAton)(rid_, &host, name, sizeof(name), 0, 0, ORBIS_NET_RESOLVER_ASYNC)),
              0x80410104u);
}

// Destroy while the upstream holds the answer: the id goes at once with its use of the pool, and
// the late answer writes nothing and signals nothing, not even the new resolver under the same id.
TEST_F(Resolver, DestroyDuringALookup) {
    EXPECT_EQ(Code(NET_ENTRY(sceNetPoolDestroy)(pool_)), 0x80410142u) << "the resolver uses the pool";
    OrbisNetInAddr out{0x5A5A5A5A};
    ASSERT_EQ(Ntoa("three.slow.up", &out, ORBIS_NET_RESOLVER_ASYNC), 0);
    ASSERT_TRUE(Eventually([] { return upstream_->HeldQueries() > 0; }));
    ASSERT_EQ(NET_ENTRY(sceNetResolverDestroy)(rid_), 0);
    std::int32_t status = 0;
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverGetError)(rid_, &status)), 0x80410109u);
    EXPECT_EQ(NET_ENTRY(sceNetPoolDestroy)(pool_), 0) << "the pool has no user left";
    // Stored back in pool_ so that TearDown destroys the new pool. rid_ needs no such step because
    // the new resolver gets the same number.
    pool_ = NET_ENTRY(sceNetPoolCreate)("resolver", 16384, 0);

    // Reusing the number is the hard case: a late completion matched by id alone would land on
    // this new resolver.
    const int reused = NET_ENTRY(sceNetResolverCreate)("again", pool_, 0);
    ASSERT_EQ(reused, rid_) << "the lowest free id";
    const int eid = NET_ENTRY(sceNetEpollCreate)("resolver", 0);
    OrbisNetEpollEvent interest{};
    interest.events = ORBIS_NET_EPOLLIN;
    ASSERT_EQ(NET_ENTRY(sceNetEpollControl)(eid, ORBIS_NET_EPOLL_CTL_ADD, reused, &interest), 0);

    upstream_->Release();
    ASSERT_TRUE(Eventually([] { return ResolverLookupsInFlight() == 0; }));
    EXPECT_EQ(out.s_addr, 0x5A5A5A5Au);
    OrbisNetEpollEvent ev{};
    // A zero timeout is enough because the old lookup has already finished, so a stray signal
    // would be waiting by now.
    EXPECT_EQ(NET_ENTRY(sceNetEpollWait)(eid, &ev, 1, 0), 0) << "no signal for the new resolver";
    EXPECT_EQ(Status(reused), 0);
    EXPECT_EQ(NET_ENTRY(sceNetEpollDestroy)(eid), 0);
}

// A lookup thread that cannot start fails the start, and the resolver is not left busy.
TEST_F(Resolver, LookupThreadThatCannotStart) {
    SetResolverThreadFailureForTesting(true);
    OrbisNetInAddr out{0x5A5A5A5A};
    EXPECT_EQ(Code(Ntoa("host.kqtest", &out, ORBIS_NET_RESOLVER_ASYNC)), 0x804101DCu);
    // Switched off before anything can end the test early, so the simulated failure does not leak
    // into later tests.
    SetResolverThreadFailureForTesting(false);
    EXPECT_EQ(Code(Status(rid_)), 0x804101DCu);
    EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 220);
    // The same resolver must accept a new start; had the failed one left it marked as running,
    // this would be refused as busy.
    ASSERT_EQ(Ntoa("host.kqtest", &out, ORBIS_NET_RESOLVER_ASYNC), 0) << "not left running";
    ASSERT_TRUE(Eventually([] { return ResolverLookupsInFlight() == 0; }));
    EXPECT_EQ(out.s_addr, Addr("10.0.2.1"));
}

TEST_F(Resolver, CreationChecksAndStubs) {
    const auto create = NET_ENTRY(sceNetResolverCreate);
    EXPECT_EQ(Code(create("x", pool_, 1)), 0x80410116u);
    // Names may have up to 31 characters: 32 are refused with a code of their own, and the 31
    // below are accepted.
    EXPECT_EQ(Code(create(std::string(32, 'n').c_str(), pool_, 0)), 0x8041013Fu);
    const int named = create(std::string(31, 'n').c_str(), pool_, 0);
    EXPECT_GT(named, 0);
    EXPECT_EQ(NET_ENTRY(sceNetResolverDestroy)(named), 0);
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverDestroy)(named)), 0x80410109u);
    // None of these ids names a live pool, including the one right after the test's own. The log
    // must repeat the id that was passed.
    for (const int pool : {2999, 3031, 0, pool_ + 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Code(create(nullptr, pool, 0)), 0x80410109u) << pool;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("unknown memory pool id " + std::to_string(pool)), std::string::npos) << log;
    }
    std::int32_t status = 0;
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverGetError)(rid_, nullptr)), 0x80410116u);
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverGetError)(rid_ + 50, &status)), 0x80410109u);
    EXPECT_EQ(Code(NET_ENTRY(sceNetResolverAbort)(rid_ + 50, 0)), 0x80410109u);
    EXPECT_EQ(Code(NET_ENTRY(sceNetSocketClose)(rid_)), 0x80410109u) << "a resolver id is no socket";

    for (const auto stub : {NET_ENTRY(sceNetResolverStartNtoa6), NET_ENTRY(sceNetResolverStartAton6),
                            NET_ENTRY(sceNetResolverConnect), NET_ENTRY(sceNetResolverConnectAbort),
                            NET_ENTRY(sceNetResolverConnectCreate), NET_ENTRY(sceNetResolverConnectDestroy)}) {
        *NET_ENTRY(sceNetErrnoLoc)() = 0;
        // The stubs share one result, whose low byte 0xE3 is the errno 227. errno is cleared
        // before each call so that a value left by the previous stub cannot satisfy the check.
        EXPECT_EQ(Code(stub()), 0x804101E3u);
        EXPECT_EQ(*NET_ENTRY(sceNetErrnoLoc)(), 227);
    }
}

} // namespace net_resolver_test
