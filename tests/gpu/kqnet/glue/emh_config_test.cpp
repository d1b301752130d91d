// The session back end's configuration, account and status lines. Each is read once per process,
// so every case runs in a child process of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emh/emh_internal.h"

namespace emh_config_test {

using Vars = std::vector<std::pair<const char*, const char*>>;

// SetOnly unsets these names before each case. A variable that the configuration reads but this
// list lacks would leak in from the shell running the tests, so a new one belongs here too.
constexpr const char* kVariables[] = {
    "KQ_EMH_SERVER", "KQ_EMH_AUTH",  "KQ_EMH_STUN",       "KQ_EMH_RULESET", "KQ_CLIENT_VERSION",
    "KQ_EMH_P2P_ADDR", "KQ_P2P_PORT", "KQ_EMH_VERIFY_TLS", "KQ_EMH_ONLINE_ID", "KQ_EMH_TOKEN",
};

// Runs in the child, before the first call that reads the environment; the parent's own
// environment stays as it was.
void SetOnly(const Vars& vars) {
    for (const char* name : kVariables) {
        unsetenv(name);
    }
    // Setting comes after clearing, so a variable a case leaves out is truly unset, while one
    // given as "" is set but empty. The first table tests both.
    for (const auto& [name, value] : vars) {
        setenv(name, value, 1);
    }
}

// Puts the whole configuration in one string, so a single comparison covers it and a mismatch
// shows every value. The brackets make empty values visible. The expected strings below repeat
// this format letter by letter.
std::string Describe(const KqEmh::Config& c) {
    return "np_base=[" + c.np_base + "] auth=[" + c.auth_base + "] stun=[" + c.stun + "] ruleset=[" + c.ruleset +
           "] client=[" + c.client + "] p2p_addr=[" + c.p2p_addr + "] port=" + std::to_string(c.p2p_port) +
           " verify=" + std::to_string(c.verify_tls);
}

// Exits 0 when `got` is `want`, else prints both and exits 1.
[[noreturn]] void ExitComparing(const std::string& got, const std::string& want) {
    // A failed EXPECT in the child would not reach the parent's results, so the exit code carries
    // the verdict.
    if (got == want) {
        std::exit(0);
    }
    // The death test collects the child's stderr and shows it when the exit code is wrong, which
    // is how this text reaches the test log.
    std::fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
    std::exit(1);
}

TEST(EmhConfig, BuiltOnceFromTheEnvironmentByTheStatedRules) {
    // The fast style forks and goes straight into the block, so a child inherits whatever the
    // parent has already built. The parent must not read the configuration before these cases.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Also the expected end for rejected ports: 0, 65536, -5, "port" and a number too big to hold
    // all give 3658.
    const std::string defaults_tail = "ruleset=[vanilla] client=[NocthraButPc] p2p_addr=[] port=3658";
    // Trailing slashes go, so "///" becomes empty. An empty value counts as unset, and spaces in
    // the client become slashes. A port may have leading blanks and a plus, and reading stops at
    // the first non-digit: "4000x" gives 4000. Of the values tried, just "0" turns verification
    // off; "00", " 0", "off" and "false" leave it on.
    const struct {
        Vars vars;
        std::string want;
    } cases[] = {
        {{}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_EMH_SERVER", "https://svc.test:18671//"}, {"KQ_EMH_AUTH", "///"}, {"KQ_EMH_STUN", "off"}},
         "np_base=[https://svc.test:18671] auth=[] stun=[off] " + defaults_tail + " verify=1"},
        {{{"KQ_EMH_SERVER", ""}, {"KQ_EMH_RULESET", ""}, {"KQ_CLIENT_VERSION", ""}, {"KQ_P2P_PORT", ""}},
         "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_EMH_RULESET", "hardcore"}, {"KQ_CLIENT_VERSION", "Nocthra But Pc"}, {"KQ_EMH_P2P_ADDR", "192.168.1.9"},
          {"KQ_P2P_PORT", "4000x"}, {"KQ_EMH_VERIFY_TLS", "false"}},
         "np_base=[] auth=[] stun=[] ruleset=[hardcore] client=[Nocthra/But/Pc] p2p_addr=[192.168.1.9] port=4000 "
         "verify=1"},
        {{{"KQ_P2P_PORT", "  +65535"}, {"KQ_EMH_VERIFY_TLS", "0"}},
         "np_base=[] auth=[] stun=[] ruleset=[vanilla] client=[NocthraButPc] p2p_addr=[] port=65535 verify=0"},
        {{{"KQ_P2P_PORT", "0"}, {"KQ_EMH_VERIFY_TLS", "00"}}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_P2P_PORT", "65536"}, {"KQ_EMH_VERIFY_TLS", "off"}}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_P2P_PORT", "-5"}, {"KQ_EMH_VERIFY_TLS", " 0"}}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_P2P_PORT", "port"}}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
        {{{"KQ_P2P_PORT", "99999999999999999999"}}, "np_base=[] auth=[] stun=[] " + defaults_tail + " verify=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Capture starts before the first Cfg() call because building the configuration prints the
        // TLS warning. The second Cfg() call comes after the setenv calls and must still give the
        // old values.
        EXPECT_EXIT(
            {
                SetOnly(c.vars);
                ::testing::internal::CaptureStdout();
                const KqEmh::Config& config = KqEmh::Cfg();
                // Later changes of the environment change nothing.
                setenv("KQ_EMH_RULESET", "changed", 1);
                setenv("KQ_P2P_PORT", "1234", 1);
                const std::string out = ::testing::internal::GetCapturedStdout();
                const std::string warning = config.verify_tls
                                                ? ""
                                                : "EMH: KQ_EMH_VERIFY_TLS=0: the session service's TLS certificate "
                                                  "goes unchecked\n";
                ExitComparing(Describe(KqEmh::Cfg()) + " out=[" + out + "]", c.want + " out=[" + warning + "]");
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(EmhConfig, AccountIsReadOnceAndTheStartLineSaysWhatAUserHas) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string offline = "EMH: no session service is set (KQ_EMH_SERVER): the game stays offline\n";
    const std::string not_signed_in =
        "EMH: not signed in to Emberhall (the launcher's Online page): the game stays offline\n";
    // The name is cut to 16 characters: the 20 of "TwentyCharactersLong" become
    // "TwentyCharacters". Without a name the id falls back to "Player" while the name stays empty.
    // Being signed in takes both name and token. A missing server is reported first, even for a
    // signed-in user, as the first row shows.
    const struct {
        Vars vars;
        std::string want;
    } cases[] = {
        {{{"KQ_EMH_ONLINE_ID", "TwentyCharactersLong"}, {"KQ_EMH_TOKEN", "tok-secret"}},
         "name=TwentyCharacters id=TwentyCharacters signed=1 token=tok-secret line=" + offline},
        {{{"KQ_EMH_SERVER", "https://svc.test:18671"}, {"KQ_EMH_ONLINE_ID", "Ashen"}},
         "name=Ashen id=Ashen signed=0 token= line=" + not_signed_in},
        {{{"KQ_EMH_SERVER", "https://svc.test:18671"}, {"KQ_EMH_TOKEN", "tok-secret"}},
         "name= id=Player signed=0 token=tok-secret line=" + not_signed_in},
        {{{"KQ_EMH_SERVER", "https://svc.test:18671/"}, {"KQ_EMH_ONLINE_ID", "Ashen"}, {"KQ_EMH_TOKEN", "tok-secret"},
          {"KQ_P2P_PORT", "4100"}},
         "name=Ashen id=Ashen signed=1 token=tok-secret line=EMH: Emberhall as Ashen: session service "
         "https://svc.test:18671, P2P port 4100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EXIT(
            {
                SetOnly(c.vars);
                ::testing::internal::CaptureStdout();
                KqEmh::Initialize();
                const std::string line = ::testing::internal::GetCapturedStdout();
                // The account was read at start-up: later changes do not reach it.
                setenv("KQ_EMH_ONLINE_ID", "Changed", 1);
                setenv("KQ_EMH_TOKEN", "changed", 1);
                ExitComparing("name=" + KqEmh::AccountName() + " id=" + KqEmh::OnlineId() +
                                  " signed=" + std::to_string(KqEmh::SignedIn()) + " token=" + KqEmh::AccountToken() +
                                  " line=" + line,
                              c.want);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(EmhConfig, ARefusalIsPrintedOnceWithItsReasonMadePrintable) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The second call prints nothing, so the first reason stands. The escape byte is dropped but
    // the printable "[2J" after it stays.
    EXPECT_EXIT(
        {
            SetOnly({{"KQ_EMH_ONLINE_ID", "Ashen"}});
            ::testing::internal::CaptureStdout();
            const bool before = KqEmh::Refused();
            KqEmh::MarkRefused("token expired\x1b[2J");
            KqEmh::MarkRefused("HTTP 401");
            const std::string out = ::testing::internal::GetCapturedStdout();
            ExitComparing("before=" + std::to_string(before) + " after=" + std::to_string(KqEmh::Refused()) + " " + out,
                          "before=0 after=1 EMH: the server refused this PC's sign-in as Ashen (token expired[2J): "
                          "sign in again on the launcher's Online page; until then nobody can summon or invite this "
                          "player\n");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EmhConfig, TheTokenGoesOnlyToTheServicesOriginAndNeverInTheClear) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        Vars vars;
        const char* scheme;
        const char* host;
        int port;
        std::string want;
    } cases[] = {
        {{{"KQ_EMH_SERVER", "https://svc.test:18671"}}, "https", "svc.test", 18671,
         "User-Agent=lib/1 NocthraButPc;X-KQHost-Ruleset=vanilla;"},
        {{{"KQ_EMH_SERVER", "https://svc.test"}, {"KQ_EMH_TOKEN", "tok"}}, "https", "SVC.test", 443,
         "User-Agent=lib/1 NocthraButPc;X-KQ-Token=tok;X-KQHost-Ruleset=vanilla;"},
        {{{"KQ_EMH_SERVER", "http://svc.test:8080"}, {"KQ_EMH_TOKEN", "tok"}}, "http", "svc.test", 8080,
         "User-Agent=lib/1 NocthraButPc;X-KQHost-Ruleset=vanilla;"},
        {{{"KQ_EMH_SERVER", "http://127.0.0.1:8080/"}, {"KQ_EMH_TOKEN", "tok"}}, "http", "127.0.0.1", 8080,
         "User-Agent=lib/1 NocthraButPc;X-KQ-Token=tok;X-KQHost-Ruleset=vanilla;"},
        {{{"KQ_EMH_SERVER", "https://[::1]:9000"}, {"KQ_EMH_TOKEN", "tok"}}, "https", "::1", 9000,
         "User-Agent=lib/1 NocthraButPc;X-KQ-Token=tok;X-KQHost-Ruleset=vanilla;"},
        {{{"KQ_EMH_TOKEN", "tok"}}, "https", "svc.test", 443, "User-Agent=lib/1 NocthraButPc;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EXIT(
            {
                SetOnly(c.vars);
                KqEmh::HeaderList headers;
                headers.emplace_back("User-Agent", "lib/1");
                KqEmh::AddGameHeaders(headers, c.scheme, c.host, c.port);
                std::string got;
                for (const auto& header : headers) {
                    // Joined in list order, so the comparison also checks the order of the headers
                    // and that the client is appended to the existing User-Agent instead of added
                    // as a second one.
                    got += header.first + "=" + header.second + ";";
                }
                ExitComparing(got, c.want);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Runs in the test process itself and builds the configuration there. It has to stay after the
// forking cases, whose children would otherwise inherit a finished configuration.
TEST(EmhConfig, StatusLinesAreCutAt1023BytesAndThePortInUseFollowsTheBinding) {
    ::testing::internal::CaptureStdout();
    // The limit applies to the message alone: the prefix and the newline come on top of the 1023
    // bytes.
    KqEmh::Log("%s", std::string(2000, 'x').c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "EMH: " + std::string(1023, 'x') + "\n");

    EXPECT_EQ(KqEmh::P2pPort(), KqEmh::Cfg().p2p_port);
    KqEmh::SetP2pPortBound(40123);
    EXPECT_EQ(KqEmh::P2pPort(), 40123);
    // Port 0 means nothing is bound, so the configured port applies again. It also leaves no bound
    // port behind for later tests in this process.
    KqEmh::SetP2pPortBound(0);
    EXPECT_EQ(KqEmh::P2pPort(), KqEmh::Cfg().p2p_port);
}

} // namespace emh_config_test
