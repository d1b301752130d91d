// The online layer's entry points: the game's identity and NP communication ids, the back end's
// choice and registration order, and the guarded reader of game memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "emh/emh_net_guest.h"
#include "kqnet_glue.h"
#include "npbind.h"
#include "memory_fixture.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqnet.h"

namespace kqnet_glue_test {

namespace fs = std::filesystem;

// sceNetInit's NID: present once libSceNet is registered.
constexpr const char* kSceNetInitNid = "Nlev7Lg8k3A";

struct Record {
    // Written big-endian ahead of the body; in the cases below type 0x10 gives ids and type 0x11
    // gives none.
    uint16_t type;
    // A std::string so that it can hold NUL bytes. Its size goes into a two-byte length field, so
    // a body has to stay below 65536 bytes.
    std::string body;
};

std::vector<uint8_t> NpBind(const std::vector<Record>& records) {
    // The 128 header bytes are 0xAA instead of zero, so a parser that began reading inside the
    // header would meet 0xAAAA as type and length and miss the real records.
    std::vector<uint8_t> bytes(128, 0xAA);
    for (const Record& r : records) {
        // Both fields go high byte first: type 0x10 with a 12-byte body becomes 00 10 00 0C, then
        // the 12 characters.
        bytes.push_back(static_cast<uint8_t>(r.type >> 8));
        bytes.push_back(static_cast<uint8_t>(r.type));
        bytes.push_back(static_cast<uint8_t>(r.body.size() >> 8));
        bytes.push_back(static_cast<uint8_t>(r.body.size()));
        bytes.insert(bytes.end(), r.body.begin(), r.body.end());
    }
    return bytes;
}

class GameFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel processes from sharing
        // one npbind.dat.
        folder = fs::temp_directory_path() /
                 ("kqnet_glue_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process id could hand its binding file to
        // a test that starts without one.
        fs::remove_all(folder);
        fs::create_directories(folder / "sce_sys");
        // A value from the caller's shell would change the identity line, which the tests compare
        // as a whole.
        unsetenv("KQ_ONLINE");
    }
    void TearDown() override {
        fs::remove_all(folder);
        unsetenv("KQ_ONLINE");
    }
    // Opening the stream truncates the file, so the table test can write case after case into one
    // folder. The stream closes on return, which puts the bytes in place before the parser reads
    // them.
    void WriteNpBind(const std::vector<uint8_t>& bytes) {
        std::ofstream out{folder / "sce_sys" / "npbind.dat", std::ios::binary};
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Returns exactly what kqnet_configure prints. A null serial is allowed; title and version are
    // fixed, so the tests below can compare them with constants.
    std::string Configure(const char* serial) {
        ::testing::internal::CaptureStdout();
        kqnet_configure(folder.c_str(), serial, "Halvaris", "01.02");
        return ::testing::internal::GetCapturedStdout();
    }
    // The record is one object for the whole process, so a second Configure has to overwrite what
    // the first one left there.
    static const Common::ElfInfo& Info() { return *Common::Singleton<Common::ElfInfo>::Instance(); }

    fs::path folder;
};

TEST_F(GameFolder, BindingFileRecordsGiveTheIdsInFileOrder) {
    const std::string id12 = "NPWR01234_00";
    // Each record takes 4 + 12 bytes, so the file has 128 + 32 = 160 bytes. After the resize it
    // has 159, while the second record's length still asks for the byte at index 159.
    std::vector<uint8_t> past_end = NpBind({{0x10, id12}, {0x10, "NPWR99999_00"}});
    past_end.resize(past_end.size() - 1); // the second body runs one byte past the end
    std::vector<uint8_t> exact_zero = NpBind({{0x10, ""}});
    // 128 header bytes and a 4-byte record head make 132, the smallest file that holds a record;
    // the all-zero case of 131 bytes sits just below that bound.
    ASSERT_EQ(exact_zero.size(), 132u);

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> ids;
    } cases[] = {
        {"132 bytes, one zero-length record", exact_zero, {}},
        {"a 12-byte body ending at the end of the file", NpBind({{0x10, id12}}), {id12}},
        {"a length past the end drops it and what follows", past_end, {id12}},
        {"two ids in order", NpBind({{0x10, "NPWR00001_00"}, {0x10, "NPWR00002_00"}}), {"NPWR00001_00", "NPWR00002_00"}},
        {"a NUL-led body is an empty id", NpBind({{0x10, std::string("\0X", 2)}, {0x10, id12}}), {"", id12}},
        {"text up to the first NUL; other types skipped",
         NpBind({{0x11, "NPWR55555_00"}, {0x10, std::string("NPWR7\0tail", 10)}}), {"NPWR7"}},
        {"shorter than a header and a record head", std::vector<uint8_t>(131, 0), {}},
    };
    for (const auto& c : cases) {
        WriteNpBind(c.bytes);
        // The comparison tells "no id" from "an empty id": a zero-length record must give {}, but
        // a body that starts with NUL must give {""}.
        EXPECT_EQ(Core::Emulator::ReadNpCommIds(folder / "sce_sys" / "npbind.dat"), c.ids) << c.name;
    }
}

TEST_F(GameFolder, ConfigureFillsTheGameRecordAndPrintsTheIdentityLine) {
    // Two ids, because the printed line names just the first while the record must keep both in
    // file order.
    WriteNpBind(NpBind({{0x10, "NPWR11111_00"}, {0x10, "NPWR22222_00"}}));
    EXPECT_EQ(Configure("CUSA00001"), "Co-op: CUSA00001, NP communication id NPWR11111_00\n");
    EXPECT_TRUE(Info().initialized);
    EXPECT_EQ(Info().game_serial, "CUSA00001");
    EXPECT_EQ(Info().title, "Halvaris");
    EXPECT_EQ(Info().app_ver, "01.02");
    EXPECT_EQ(Info().game_folder, folder);
    EXPECT_EQ(Info().npCommIds, (std::vector<std::string>{"NPWR11111_00", "NPWR22222_00"}));

    // A second configuration replaces the ids; "10" still reads as online play for the line.
    fs::remove(folder / "sce_sys" / "npbind.dat");
    setenv("KQ_ONLINE", "10", 1);
    // The null serial is printed as "?" but stored as an empty string.
    EXPECT_EQ(Configure(nullptr), "Co-op: ?, NP communication id missing; online play on\n");
    EXPECT_EQ(Info().game_serial, "");
    EXPECT_TRUE(Info().npCommIds.empty());
}

// The back end is chosen once per process, so each case runs in a child of its own.
TEST(BackEnd, ChoiceFollowsTheEnvironmentExactly) {
    // The threadsafe style starts the test binary afresh for each child rather than only forking,
    // so a child inherits no back end choice and no threads from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* online;
        const char* backend;
        // True just for the exact pair "1" and "emh"; a trailing space, upper case or "10" leads
        // to the full list of libraries.
        bool session;
    } cases[] = {
        {"1", "emh", true}, {"1", "emh ", false}, {"1", "EMH", false}, {"10", "emh", false}, {nullptr, "emh", false},
        {"1", nullptr, false},
    };
    // The space at the end of both lists matches the one that the child appends after each library
    // name.
    const std::string session = "KqEmh libSceHttp libSceHttp2 libSceSsl ";
    const std::string full =
        "libSceNet libSceNetCtl libSceHttp libSceHttp2 libSceSsl libSceNpAuth libSceNpCommon libSceNpManager "
        "libSceNpMatching2 libSceNpParty libSceNpScore libSceNpSignaling libSceNpTus libSceNpUtility "
        "libSceNpWebApi libSceNpWebApi2 ";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{"KQ_ONLINE="} + (c.online ? c.online : "(unset)") +
                     " KQ_NET_BACKEND=" + (c.backend ? c.backend : "(unset)"));
        // The environment changes and registrations stay in the child. Its findings go to stderr
        // because that is what EXPECT_EXIT matches against the pattern, where the bar is escaped
        // so that it isn't read as "or".
        EXPECT_EXIT(
            {
                c.online ? setenv("KQ_ONLINE", c.online, 1) : unsetenv("KQ_ONLINE");
                c.backend ? setenv("KQ_NET_BACKEND", c.backend, 1) : unsetenv("KQ_NET_BACKEND");
                std::string order;
                for (const KqNet::Registration& step : KqNet::BackEndRegistrations()) {
                    // This list is read before the variables are switched, so it is the case's own
                    // environment that settles the choice.
                    order += std::string{step.library} + " ";
                }
                // Switching the variables now changes nothing: the choice is made.
                setenv("KQ_NET_BACKEND", c.session ? "none" : "emh", 1);
                setenv("KQ_ONLINE", "1", 1);
                kqnet_register();
                // In session mode sceNetInit is the back end's own; libSceNet itself is never registered.
                const std::uint64_t net = Core::Loader::SymbolsResolver{}.Lookup(kSceNetInitNid);
                const auto session_init = reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<KqEmh::net_init>::Call);
                std::fprintf(stderr, "order: %s| sceNetInit %s\n", order.c_str(),
                             net == 0 ? "absent" : (net == session_init ? "session" : "registered"));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "order: " + (c.session ? session + "\\| sceNetInit session" : full + "\\| sceNetInit registered"));
    }
}

using HostRead = GuestMemory;

TEST_F(HostRead, ReadsGpuHeldPagesAfterTheirServiceAndRefusesPartlyMappedRanges) {
    ServedGpuFaults gpu;
    // One page only: the refusal further down needs the addresses right after it to be unmapped.
    const uint64_t page = MapFlexible(kFixedBase, kPage);
    auto* bytes = reinterpret_cast<uint8_t*>(page);
    for (uint64_t i = 0; i < kPage; ++i) {
        // The factor 13 is odd, so the pattern repeats only after 256 bytes and a copy from a
        // slightly wrong offset shows. Offset 100 holds 1301 mod 256 = 21.
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // The GPU side's protection takes reading away: the read is served (its bytes come back)
    // before the copy.
    ASSERT_EQ(runtime_memory_gpu_protect(page, kPage, false, false), 1);
    std::vector<uint8_t> dest(64, 0xEE);
    ASSERT_TRUE(KqEngine::host_read_safe(bytes + 100, dest.data(), dest.size()));
    // Bytes 100 to 163 lie in a single page, so one service is enough for the whole read.
    EXPECT_EQ(gpu.Take(), 1);
    for (size_t i = 0; i < dest.size(); ++i) {
        ASSERT_EQ(dest[i], static_cast<uint8_t>((100 + i) * 13 + 1)) << i;
    }

    std::vector<uint8_t> untouched(64, 0xEE);
    // 16 of the 64 bytes are mapped and 48 are not. The read is refused as a whole: even the
    // mapped part must not reach the destination, which keeps its 0xEE fill.
    EXPECT_FALSE(KqEngine::host_read_safe(bytes + kPage - 16, untouched.data(), untouched.size()));
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE));
    // The end of this range wraps: UINT64_MAX - 4 + 16 comes out as 11, below the start, so a
    // plain comparison of end and limit would let it through.
    EXPECT_FALSE(KqEngine::host_read_safe(reinterpret_cast<void*>(UINT64_MAX - 4), untouched.data(), 16));
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE));
    // Gives reading and writing back, so the page doesn't stay protected after the test.
    ASSERT_EQ(runtime_memory_gpu_protect(page, kPage, true, true), 1);
}

} // namespace kqnet_glue_test
