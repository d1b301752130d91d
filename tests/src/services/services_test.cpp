// The user and system services as a guest calls them, bound through the resolver: the one user,
// system parameters, the offline network, NP and PlayGo answers, the quit requests and online mode.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_libc.h"
#include "runtime_savedata.h"
#include "runtime_savedata_records.h"
#include "runtime_services.h"

namespace services_test {

// Looks a symbol up straight in the services resolver, past the binder and its online rules. F is
// the guest signature and nothing checks it, so it has to match the implementation exactly.
template <typename F>
F* Service(const char* symbol) {
    return GuestExport<F>(runtime_services_resolve, symbol);
}

// The binder's answer, along the whole chain with its rules, with host implementations on.
uint64_t Bound(const char* name) {
    runtime_start(1);
    // Bound takes a name and gives an address like the libraries' own resolvers, so it can be
    // handed to GuestExport in their place.
    return runtime_resolve(name, false);
}

// The time the services see. Tests move it by hand, so a wait of two minutes is tried without
// sleeping.
time_t fake_now = 1'000'000;
time_t FakeClock() {
    return fake_now;
}
// Counts quit requests; CountQuit stands in for ending the process, which would end the test run
// too.
int quits = 0;
void CountQuit() {
    ++quits;
}

// Fixture that gives each test a fresh user login, a clock at a known time and no recorded quits.
// The services keep their state per process, so without the reset one test's consumed login event
// or armed quit would reach the next.
class Services : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // A value set in the shell that runs the tests would change the user name, the language or
        // the binding. Tests that set these variables may leave them set, since they are cleared
        // here again.
        for (const char* v : {"KQ_ONLINE", "KQ_USER_NAME", "KQ_LANGUAGE", "TQ_LANGUAGE"}) {
            unsetenv(v);
        }
        fake_now = 1'000'000;
        quits = 0;
        runtime_services_reset_for_test(FakeClock, CountQuit);
    }
    void TearDown() override {
        runtime_services_reset_for_test(nullptr, nullptr);
        TempFolder::TearDown();
    }
    // Sends one browser address and returns the service's code, leaving what it wrote to standard
    // output in `printed`. GoogleTest allows one capture of standard output at a time, so it must
    // not be called while a test holds its own.
    int64_t Browse(const char* address) {
        testing::internal::CaptureStdout();
        const int64_t code = Service<int32_t(const char*, const void*)>("sceSystemServiceLaunchWebBrowser")(address, nullptr);
        printed = testing::internal::GetCapturedStdout();
        return code;
    }
    // Output of the latest Browse only; each call replaces it.
    std::string printed;
};

TEST_F(Services, OneLocalUserAndOneLoginEvent) {
    auto get_event = Service<int32_t(int32_t*)>("sceUserServiceGetEvent");
    int32_t event[2] = {-1, -1};
    EXPECT_EQ(get_event(event), 0);
    EXPECT_EQ(event[0], 0);
    EXPECT_EQ(event[1], 1);
    EXPECT_EQ(static_cast<uint32_t>(get_event(event)), 0x80960007u);
    // The event is already used up here, yet null gives a different code from "no event": the
    // pointer is checked first.
    EXPECT_EQ(static_cast<uint32_t>(get_event(nullptr)), 0x80960005u);

    int32_t list[4] = {};
    ASSERT_EQ(Service<int32_t(int32_t*)>("sceUserServiceGetLoginUserIdList")(list), 0);
    EXPECT_EQ(list[0], 1);
    // The array started as zeros, so -1 in the last place shows that the call fills the unused
    // entries.
    EXPECT_EQ(list[3], -1);

    setenv("KQ_USER_NAME", "Ayla", 1);
    auto get_name = Service<int32_t(int32_t, char*, uint64_t)>("sceUserServiceGetUserName");
    char name[8] = "xxxxxxx";
    // "Ayla" needs 5 bytes with its terminator. A size of 4 is refused and the buffer keeps its
    // old text, rather than receiving a cut name; 5 is just enough.
    EXPECT_EQ(static_cast<uint32_t>(get_name(1, name, 4)), 0x8096000Au);
    EXPECT_STREQ(name, "xxxxxxx");
    EXPECT_EQ(get_name(1, name, 5), 0);
    EXPECT_STREQ(name, "Ayla");
    EXPECT_EQ(static_cast<uint32_t>(get_name(2, name, 8)), 0x80960005u);
    unsetenv("KQ_USER_NAME");
    // The variable is read on each call, so removing it takes effect at once. The default "Player"
    // fits 7 bytes exactly, six letters and the terminator.
    EXPECT_EQ(get_name(1, name, 7), 0);
    EXPECT_STREQ(name, "Player");
}

TEST_F(Services, SystemParameters) {
    auto get = Service<int32_t(int32_t, int32_t*)>("sceSystemServiceParamGetInt");
    int32_t value = -1;
    EXPECT_EQ(get(1, &value), 0);
    EXPECT_EQ(value, 1);
    setenv("KQ_LANGUAGE", "17", 1);
    setenv("TQ_LANGUAGE", "", 1);
    EXPECT_EQ(get(1, &value), 0);
    EXPECT_EQ(value, 17);
    // KQ_LANGUAGE is still 17 here, so the answer 4 shows that TQ_LANGUAGE takes precedence.
    setenv("TQ_LANGUAGE", "4", 1);
    EXPECT_EQ(get(1, &value), 0);
    EXPECT_EQ(value, 4);

    // Time zone: the host's own offset, from an independent reading of the local time.
    const time_t t = std::time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    EXPECT_EQ(get(4, &value), 0);
    // tm_gmtoff is in seconds east of UTC and the parameter is in minutes: two hours east is 7200
    // / 60 = 120.
    EXPECT_EQ(value, static_cast<int32_t>(local.tm_gmtoff / 60));

    const struct {
        int32_t id;
        int32_t value;
    } fixed[] = {{2, 1}, {3, 1}, {5, 0}, {7, 0}, {1000, 1}};
    for (const auto& c : fixed) {
        // Put back before each row, so that a call that succeeds without writing cannot pass on
        // the value of the row before.
        value = -1;
        EXPECT_EQ(get(c.id, &value), 0) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    // Unknown ids, parameter 6 among them, are refused (not fatal) and logged once each.
    testing::internal::CaptureStdout();
    EXPECT_EQ(static_cast<uint32_t>(get(6, &value)), 0x80A10003u);
    EXPECT_EQ(static_cast<uint32_t>(get(6, &value)), 0x80A10003u);
    EXPECT_EQ(static_cast<uint32_t>(get(99, &value)), 0x80A10003u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: SystemService: unsupported system parameter 6\n"
                   "Runtime: SystemService: unsupported system parameter 99\n");
    // A known id with no place for the answer gets the same code as an unknown id.
    EXPECT_EQ(static_cast<uint32_t>(get(1, nullptr)), 0x80A10003u);
}

TEST_F(Services, OfflineNetwork) {
    auto errno_loc = Service<int32_t*()>("sceNetErrnoLoc");
    auto pton = Service<int32_t(int32_t, const char*, void*)>("sceNetInetPton");
    uint8_t addr[16] = {};
    EXPECT_EQ(static_cast<uint32_t>(pton(28, "::1", addr)), 0x80410116u);
    EXPECT_EQ(*errno_loc(), 47);
    // The results follow inet_pton: 1 for a parsed address, 0 for text that is not one. Only the
    // unsupported family above is an error with an errno.
    EXPECT_EQ(pton(2, "10.1.2.3", addr), 1);
    EXPECT_EQ(addr[0], 10);
    EXPECT_EQ(addr[3], 3);
    EXPECT_EQ(pton(2, "not an address", addr), 0);

    EXPECT_EQ(static_cast<uint32_t>(Service<int32_t()>("sceNetConnect")()), 0x80410133u);
    // The low byte of the code above is this errno: 0x33 is 51.
    EXPECT_EQ(*errno_loc(), 51);
    EXPECT_EQ(Service<uint16_t(uint16_t)>("sceNetHtons")(0x1234), 0x3412);
    EXPECT_EQ(Service<uint32_t(uint32_t)>("sceNetNtohl")(0x12345678u), 0x78563412u);

    int32_t state = -1;
    EXPECT_EQ(Service<int32_t(int32_t*)>("sceNetCtlGetState")(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(static_cast<uint32_t>(Service<int32_t(int32_t, void*)>("sceNetCtlGetInfo")(1, nullptr)), 0x80412108u);
    EXPECT_EQ(static_cast<uint32_t>(Service<int32_t()>("sceHttpSendRequest")()), 0x80431063u);
    EXPECT_EQ(Service<int32_t(int32_t, int32_t*)>("sceNpGetState")(1, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(static_cast<uint32_t>(Service<int32_t()>("sceNpGetNpId")()), 0x80550006u);

    // Identifiers are handed out by one counter across the libraries.
    const int32_t a = Service<int32_t()>("sceHttpInit")();
    const int32_t b = Service<int32_t()>("sceNpCreateRequest")();
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    int32_t poll_result = 0;
    // The poll itself succeeds; the request's own outcome comes through the pointer, and is the
    // same error that sceNpGetNpId gives.
    EXPECT_EQ(Service<int32_t(int32_t, int32_t*)>("sceNpPollAsync")(b, &poll_result), 0);
    EXPECT_EQ(static_cast<uint32_t>(poll_result), 0x80550006u);
    const uint8_t id1[16] = {1}, id2[16] = {2};
    auto cmp = Service<int32_t(const void*, const void*, int32_t*)>("sceNpCmpNpId");
    // The third argument may be null when only equality matters. A mismatch and a null id have
    // separate codes.
    EXPECT_EQ(cmp(id1, id1, nullptr), 0);
    EXPECT_EQ(static_cast<uint32_t>(cmp(id1, id2, nullptr)), 0x80550609u);
    EXPECT_EQ(static_cast<uint32_t>(cmp(nullptr, id2, nullptr)), 0x80550003u);
}

// Atomic because whichever of the test's threads makes the check runs the callback.
std::atomic<int> reach_calls{0};
void CountReach(int32_t, int32_t, void*) {
    ++reach_calls;
}

TEST_F(Services, OneLoginEventAndOneCallbackAcrossThreads) {
    auto get_event = Service<int32_t(int32_t*)>("sceUserServiceGetEvent");
    auto reg = Service<int32_t(void (*)(int32_t, int32_t, void*), void*)>("sceNpRegisterNpReachabilityStateCallback");
    auto check = Service<int32_t()>("sceNpCheckCallbackForLib");
    reach_calls = 0;
    // Registered before the threads start, so that all four compete for the one pending call.
    ASSERT_EQ(reg(CountReach, nullptr), 0);
    std::atomic<int> logins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                int32_t event[2];
                logins += get_event(event) == 0 ? 1 : 0;
                check();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 800 polls and 800 checks are made in total. Two threads taking the same pending event or
    // callback would bring a count to 2.
    EXPECT_EQ(logins.load(), 1);
    EXPECT_EQ(reach_calls.load(), 1);
}

// What Record was told, reached through the callback's user argument. The -1 values show a
// callback that never ran.
struct CallbackLog {
    int calls = 0;
    int32_t user = -1, state = -1;
};
// Serves both registrations in the next test, so the toolkit's call also unregisters the
// reachability callback. That callback must still run once in the same check.
void Record(int32_t user, int32_t state, void* arg) {
    auto* log = static_cast<CallbackLog*>(arg);
    ++log->calls;
    log->user = user;
    log->state = state;
    // The lock is released: the callback may register again.
    GuestExport<int32_t()>(runtime_services_resolve, "sceNpUnregisterNpReachabilityStateCallback")();
}

TEST_F(Services, NpCallbacksRunOncePerRegistrationOutsideTheLock) {
    auto check = Service<int32_t()>("sceNpCheckCallbackForLib");
    auto reg_toolkit = Service<int32_t(void (*)(int32_t, int32_t, void*), void*)>("sceNpRegisterStateCallbackForToolkit");
    auto reg_reach =
        Service<int32_t(void (*)(int32_t, int32_t, void*), void*)>("sceNpRegisterNpReachabilityStateCallback");
    CallbackLog toolkit, reach;
    ASSERT_EQ(reg_toolkit(Record, &toolkit), 0);
    ASSERT_EQ(reg_reach(Record, &reach), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NP: toolkit told the user is signed out (offline)\n");
    EXPECT_EQ(toolkit.calls, 1);
    // The two callbacks number their states differently: signed out is 1 for the toolkit, while
    // reachability reports 0.
    EXPECT_EQ(toolkit.state, 1);
    EXPECT_EQ(reach.calls, 1);
    EXPECT_EQ(reach.user, 1);
    EXPECT_EQ(reach.state, 0);
    // Record removed this registration, so a new one earns a second call. The toolkit's
    // registration was already served and stays at one.
    ASSERT_EQ(reg_reach(Record, &reach), 0);
    check();
    EXPECT_EQ(reach.calls, 2);
    EXPECT_EQ(toolkit.calls, 1);
}

TEST_F(Services, PlayGoChunksFromTheGameFolder) {
    MakeDirs(Path("game/sce_sys"));
    uint8_t header[12] = {};
    // The chunk count is taken from offset 10 of the file; the other bytes stay zero.
    header[10] = 3;
    WriteFile(Path("game/sce_sys/playgo-chunk.dat"), std::string(reinterpret_cast<char*>(header), sizeof header));
    runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(Service<int32_t(const void*)>("scePlayGoInitialize")(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: PlayGo initialized; 3 chunks, all installed locally\n");
    auto open = Service<int32_t(int32_t*, const void*)>("scePlayGoOpen");
    auto chunk_ids = Service<int32_t(int32_t, uint16_t*, uint32_t, uint32_t*)>("scePlayGoGetChunkId");
    auto locus = Service<int32_t(int32_t, const uint16_t*, uint32_t, int8_t*)>("scePlayGoGetLocus");
    uint16_t ids[8];
    // Filled with 0xFF so that an entry the call leaves alone stands out: with three chunks,
    // ids[3] must still be 0xFFFF.
    std::memset(ids, 0xFF, sizeof ids);
    uint32_t out = 0;
    // Handle 1 is the number that open gives out below, but it is refused until then.
    EXPECT_EQ(static_cast<uint32_t>(chunk_ids(1, ids, 8, &out)), 0x80B20009u);
    int32_t handle = 0;
    ASSERT_EQ(open(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(chunk_ids(handle, ids, 8, &out), 0);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    EXPECT_EQ(ids[3], 0xFFFF);
    // A null list with no room asks for the count alone. A real list with room for none is an
    // error instead.
    EXPECT_EQ(chunk_ids(handle, nullptr, 0, &out), 0);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(static_cast<uint32_t>(chunk_ids(handle, ids, 0, &out)), 0x80B2000Bu);
    EXPECT_EQ(static_cast<uint32_t>(chunk_ids(handle, ids, 8, nullptr)), 0x80B2000Au);
    int8_t loci[3] = {};
    EXPECT_EQ(locus(handle, ids, 3, loci), 0);
    EXPECT_EQ(loci[2], 3);
    // Chunk ids run from 0 to 2, so 3 is the first one outside.
    const uint16_t past[1] = {3};
    EXPECT_EQ(static_cast<uint32_t>(locus(handle, past, 1, loci)), 0x80B2000Cu);
}

TEST_F(Services, QuitRequestsFollowTheClock) {
    EXPECT_EQ(Browse("kq:p"), 0);
    EXPECT_EQ(Browse("kq:d"), 1);
    EXPECT_EQ(Browse("kq:d"), 0); // disarms
    runtime_quit_on_open("/app0/menu/logo_a.png");
    EXPECT_EQ(quits, 0);

    // Seconds between arming and the opening of the menu logo, and the quits expected. The request
    // lives for less than 120 seconds: 119 still quits, 120 no longer does. The clock runs on from
    // row to row, as only the difference counts.
    const struct {
        time_t after;
        int quits;
    } cases[] = {{0, 1}, {119, 1}, {120, 0}, {500, 0}};
    for (const auto& c : cases) {
        quits = 0;
        Browse("kq:p");
        Browse("kq:d");
        fake_now += c.after;
        testing::internal::CaptureStdout();
        runtime_quit_on_open("/app0/data/menu/logo_1.dds");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(quits, c.quits) << c.after;
        EXPECT_EQ(out, c.quits ? "Runtime: Quit to Desktop\n" : "") << c.after;
        Browse("kq:t"); // disarm whatever is left
        // "kq:t" can itself carry out an armed quit, so the count is cleared after it as well.
        quits = 0;
    }

    EXPECT_EQ(Browse("kq:q"), 0);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(printed, "Runtime: Quit to Desktop\n");
    quits = 0;
    Browse("kq:p");
    Browse("kq:d");
    fake_now += 60;
    // Within the time limit "kq:t" quits as the logo does, and uses the request up: the second one
    // adds nothing.
    Browse("kq:t");
    EXPECT_EQ(quits, 1);
    Browse("kq:t");
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(Browse("https://example.com"), 0);
    EXPECT_EQ(printed, "Runtime: SystemService: web browser request ignored (offline)\n");
    EXPECT_EQ(quits, 1);
}

TEST_F(Services, QuitWaitsForTheLastSaveUnmount) {
    using namespace savedata;
    MakeDirs(Path("game"));
    runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
    // Keeps the setup's messages out of the log. It has to end before the first Browse, which
    // starts a capture of its own.
    testing::internal::CaptureStdout();
    runtime_savedata_configure("CUSA00001");
    auto save_init = GuestExport<int32_t(const void*)>(runtime_savedata_resolve, "sceSaveDataInitialize3");
    auto mount = GuestExport<int32_t(const Mount2*, MountResult*)>(runtime_savedata_resolve, "sceSaveDataMount2");
    auto umount = GuestExport<int32_t(const MountPoint*)>(runtime_savedata_resolve, "sceSaveDataUmount");
    auto terminate = GuestExport<int32_t()>(runtime_savedata_resolve, "sceSaveDataTerminate");
    ASSERT_EQ(save_init(nullptr), 0);
    DirName dir{};
    std::strcpy(dir.data, "SLOT1");
    Mount2 request{};
    request.user = 1;
    request.dir = &dir;
    request.mode = 4 | 2; // create, read-write
    MountResult result{};
    ASSERT_EQ(mount(&request, &result), 0);
    testing::internal::GetCapturedStdout();

    Browse("kq:p");
    Browse("kq:d");
    // The quit is due here, but the save is still mounted, so it is held back; the unmount below
    // then carries it out before returning.
    runtime_quit_on_open("/menu/logo_0.png");
    EXPECT_EQ(quits, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(umount(&result.point), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Runtime: Quit to Desktop\n"), std::string::npos);
    EXPECT_EQ(quits, 1);
    terminate();
}


TEST_F(Services, OnlineModeOffersNetworkImportsToTheGpuLibraryFirst) {
    setenv("KQ_ONLINE", "1", 1);
    // Reset once the variable is set, and again after it is removed at the end, so that neither
    // this test nor a later one works with bindings made under the other mode.
    runtime_binder_reset_for_test();
    // No online library is registered here: every offered import misses and falls back.
    testing::internal::CaptureStdout();
    auto get_state = GuestExport<int32_t(int32_t, int32_t*)>(Bound, "sceNpGetState");
    const std::string miss = testing::internal::GetCapturedStdout();
    EXPECT_EQ(miss, "Co-op: sceNpGetState has no online version; using the offline one\n");
    // The fallback is the very function that the services resolver gives, not a wrapper around it.
    EXPECT_EQ(get_state, Service<int32_t(int32_t, int32_t*)>("sceNpGetState"));
    int32_t state = 0;
    EXPECT_EQ(get_state(1, &state), 0);
    EXPECT_EQ(state, 1);
    // Profile dialog, trophies and the other libraries are never offered.
    testing::internal::CaptureStdout();
    GuestExport<int32_t(int32_t*)>(Bound, "sceUserServiceGetInitialUser");
    GuestExport<int32_t(int32_t*, int32_t, uint32_t, uint64_t)>(Bound, "sceNpTrophyCreateContext");
    GuestExport<int32_t()>(Bound, "sceNpProfileDialogInitialize");
    // An offered import would have printed a "Co-op:" line on its miss, as above, so silence shows
    // that none of the three was offered.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("KQ_ONLINE");
    runtime_binder_reset_for_test();
}

} // namespace services_test
