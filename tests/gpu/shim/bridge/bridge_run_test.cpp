// The runtime with the GPU library on, end to end: start-up under an X server with Vulkan, the end
// of the process when the window closes while the game runs, and the Vulkan self-test.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "kq_test_paths.h"
#include "shim/kqgpu.h"
#include "shim/kqgpu_host.h"
#include "core/libraries/gnmdriver/driver.h"
#include "gpu/child_process.h"
#include "gpu/x_window.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace bridge_run_test {

using KqTest::FindWindowOf;
using KqTest::RequestClose;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string GpuGuestBoot(int version) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_GPU_GUEST;
    spec.version = version;
    if (version >= 3) {
        spec.modules.push_back({GuestElf("module_lib"), "module_start"});
    }
    return WriteTemp("gpu_boot_v" + std::to_string(version) + ".bin", kqboot::build_boot(spec).file.serialize());
}

std::vector<std::pair<std::string, std::string>> GpuEnv(const std::string& mode) {
    return {{"TQ_GAME_ARGS", mode}, {"KQ_CONFIG", TestDir() + "/quenrow.ini"}, {"KQ_GPU_USER_DIR", TestDir()}};
}

TEST(GpuRun, StartsTheWindowAndPresenterBeforeTheGame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    struct Case {
        int version;
        const char* sdk; // linked boot files carry the game's SDK version
    };
    for (const Case& c : {Case{2, "0x00000000"}, Case{5, "0x05050031"}}) {
        const RunResult r = RunQuenrow({GpuGuestBoot(c.version)}, GpuEnv("exit"));
        EXPECT_EQ(r.status, 0) << r.err;
        // 301 graphics and event-queue rows, 26 of video playback, then from the online layer the 219 of
        // libSceNet, 98 of libSceNetCtl, 115 of libSceHttp, 55 of libSceHttp2, 56 of libSceSsl, 15 of
        // libSceNpAuth, 55 of libSceNpCommon, 54 of libSceNpManager, 58 of libSceNpMatching2, 32 of
        // libSceNpParty, 62 of libSceNpScore, 24 of libSceNpSignaling, 186 of libSceNpTus, 101 of
        // libSceNpUtility, 112 of libSceNpWebApi (each with its Compat or ForToolkit rows) and 42 of
        // libSceNpWebApi2.
        const std::string ready = std::string("GPU: window and Vulkan presenter ready; SDK ") + c.sdk + ", 1611 HLE symbols\n";
        const size_t at = r.out.find(ready);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_LT(at, r.out.find("guest: running\n")) << r.out;
    }
}

// What the GPU library keeps (its pipeline cache and the rest of its folders) goes to the user
// folder the player names; nothing lands in the working folder, nor for the Vulkan self-test. The
// settings file's problems are named at start.
TEST(GpuRun, TheGpuLibraryKeepsItsFilesInTheUserFolderAndNamesBadSettings) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dir = TestDir() + "/user_folder";
    const std::string work = dir + "/work";
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string settings = dir + "/quenrow.ini";
    std::FILE* ini = std::fopen(settings.c_str(), "w");
    ASSERT_NE(ini, nullptr);
    std::fputs("show_fps = no\npreset=banana\n", ini);
    std::fclose(ini);
    const RunResult r = RunQuenrowIn(work, {GpuGuestBoot(2), "--user", dir + "/player"},
                                     {{"TQ_GAME_ARGS", "exit"}, {"KQ_CONFIG", settings}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Settings: " + settings + "\nSettings: " + settings +
                               " line 2: preset=banana is not a whole number from 0 to 4; 0 is used\n"))
        << r.out;
    struct stat st{};
    EXPECT_EQ(stat((dir + "/player/cache/UNKNOWN").c_str(), &st), 0) << "the pipeline cache's folder";
    EXPECT_EQ(stat((dir + "/player/custom_trophy/Notice.txt").c_str(), &st), 0);
    EXPECT_TRUE(FolderEntries(work).empty());

    // The notice is written once: the player's own version stays.
    const std::string notice = dir + "/player/custom_trophy/Notice.txt";
    std::FILE* f = std::fopen(notice.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("mine", f);
    std::fclose(f);
    EXPECT_EQ(RunQuenrowIn(work, {GpuGuestBoot(2), "--user", dir + "/player"},
                           {{"TQ_GAME_ARGS", "exit"}, {"KQ_CONFIG", dir + "/quenrow.ini"}})
                  .status,
              0);
    char text[8] = {};
    f = std::fopen(notice.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(text, 1, sizeof(text) - 1, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(text, "mine");

    EXPECT_EQ(RunQuenrowIn(work, {"--vulkan-only"}).status, 0);
    EXPECT_TRUE(FolderEntries(work).empty());
}

// The GPU driver library through the game's own imports: a draw and an end-of-pipe interrupt
// heard on an event queue, then a frame end, which the command processor's GpuIdle opens again.
TEST(GpuRun, AFrameGoesThroughTheGpuDriverLibrary) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const RunResult r = RunQuenrow({GpuGuestBoot(2)}, GpuEnv("gnm"));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"gnm: allocate=0\n", "gnm: map=0\n", "gnm: create queue=0\n", "gnm: add event=0\n",
                             "gnm: draw=0\n", "gnm: submit=0\n", "gnm: wait=0\n", "gnm: event type=64\n",
                             "gnm: frame end=0\n", "gnm: submits allowed=1\n", "gnm: clock=800000000\n"}) {
        EXPECT_TRUE(Has(r.out, line)) << line << r.out << r.err;
    }
}

// The video-out library through the game's own imports: a display buffer flipped and the flip
// heard on an event queue with its argument.
TEST(GpuRun, AFlipGoesThroughTheVideoOutLibrary) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const RunResult r = RunQuenrow({GpuGuestBoot(2)}, GpuEnv("vo"));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"vo: allocate=0\n", "vo: map=0\n", "vo: open=1\n", "vo: register=0\n",
                             "vo: create queue=0\n", "vo: add event=0\n", "vo: flip=0\n", "vo: wait=0\n",
                             "vo: event data=42\n", "vo: close=0\n"}) {
        EXPECT_TRUE(Has(r.out, line)) << line << r.out << r.err;
    }
}

TEST(GpuRun, ClosingTheWindowEndsTheProcessWhileTheGameRuns) {
    Display* display = KqTest::OpenDisplay();
    ASSERT_NE(display, nullptr) << "needs an X server";
    const std::string boot = GpuGuestBoot(2);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0) {
            env_text.emplace_back(*e);
        }
    }
    for (const auto& [key, value] : GpuEnv("wait")) {
        env_text.push_back(key + "=" + value);
    }
    std::string program = std::string(KQ_BINARY_DIR) + "/src/quenrow";
    std::vector<char*> argv = {program.data(), const_cast<char*>(boot.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    int out = -1;
    ASSERT_TRUE(KqTest::SpawnWithStdout(argv.data(), envp.data(), pid, out));

    // Once the game waits, close its window.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!KqTest::ReadAvailable(out, text)) {
            break;
        }
        if (!closed && Has(text, "guest: waiting\n")) {
            const Window window = FindWindowOf(display, pid);
            ASSERT_NE(window, 0u) << "no window of the process";
            RequestClose(display, window);
            closed = true;
        }
    }
    close(out);
    XCloseDisplay(display);
    int status = 0;
    if (!closed) {
        kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(closed) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// In this process: the bridge's start-up, then the runtime's calls that reach the window.
TEST(GpuInit, PublishesTheWindowForTheRuntimesCalls) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dir = TestDir();
    setenv("KQ_CONFIG", (dir + "/quenrow.ini").c_str(), 1);
    KqGpuConfig config{};
    config.title = "Quenrow bridge test";
    config.user_dir = dir.c_str();
    config.width = 1280;
    config.height = 720;
    ASSERT_EQ(kqgpu_init(&config), 0);
    ASSERT_NE(g_window.load(), nullptr);
    EXPECT_STREQ(std::getenv("KQ_GPU_USER_DIR"), dir.c_str());
    EXPECT_NE(Libraries::GnmDriver::CommandProcessor(), nullptr);
    EXPECT_EQ(kqgpu_init(&config), 1) << "a second start changes nothing";

    ASSERT_EQ(kqgpu_text_input_begin("abcdef", nullptr), 1);
    char text[8];
    std::memset(text, 'x', sizeof(text));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The entry starts at the window thread's next poll, with the initial text.
    while (kqgpu_text_input_poll(text, sizeof(text)) == 0 && std::strcmp(text, "abcdef") != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_STREQ(text, "abcdef");
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(kqgpu_text_input_poll(text, 4), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(text[4], 'x');
    EXPECT_EQ(kqgpu_text_input_poll(text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'b') << "size 1 writes only the terminator";
    EXPECT_EQ(kqgpu_text_input_poll(nullptr, 0), 0);

    KqSaveEntry entry{};
    EXPECT_EQ(kqgpu_save_list_begin("Saves", &entry, 0, 0, 1), 0) << "an empty list is not shown";
    EXPECT_EQ(kqgpu_save_list_begin("Saves", nullptr, 1, 0, 1), 0);
    KqMouseInput mouse{9.0f, 9.0f, 9, 9, 9};
    kqgpu_mouse_take(&mouse);
    EXPECT_EQ(mouse.buttons, 0u);
    EXPECT_EQ(mouse.captured, 0);
}

TEST(VulkanSelfTest, PassesOnTheDriverAndFailsWithoutOne) {
    const char* inherited = std::getenv("VK_DRIVER_FILES");
    ASSERT_NE(inherited, nullptr) << "needs lavapipe";
    // Each case names its driver files itself.
    const std::string driver_text = inherited;
    const char* driver = driver_text.c_str();
    unsetenv("VK_DRIVER_FILES");
    struct Case {
        std::vector<std::string> args;
        const char* driver_files;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--vulkan-only"}, driver, 0, "; command submission + 4096-byte readback PASS\n", ""},
        // The loader finds no driver: the first call fails and names itself.
        {{"--vulkan-only"}, "/nonexistent/icd.json", 1, "", "Vulkan: vkCreateInstance(&ici, NULL, &instance) returned "},
        // With another argument it is a boot-file path.
        {{"--vulkan-only", "--cpu-only"}, driver, 1, "", "ERROR: cannot open boot file"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunQuenrow(c.args, {{"VK_DRIVER_FILES", c.driver_files}});
        EXPECT_EQ(r.status, c.status) << c.args.size() << " " << c.driver_files << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.out)) << r.out;
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(r.out.rfind("Vulkan: ", 0) == 0) << r.out;
        }
    }
}

} // namespace bridge_run_test
