// End to end: the real executable under an X server of the test's own, with lavapipe and the
// validation layers, runs a guest program that opens the save dialog's list. Grabs of the window
// (read through Xlib) show the list, the "Game saved" notice and the trophy card; keys typed
// with xdotool pick a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kq_test_paths.h"
#include "gpu/child_process.h"
#include "gpu/validation_messages.h"
#include "gpu/shim/window/private_display.h"
#include "gpu/x_window.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace save_list_window_test {

struct Rgb {
    int r, g, b;
};

// A grab of the window as 8-bit RGB.
struct Grab {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    Rgb At(int x, int y) const {
        const unsigned char* p = &rgb[3 * (std::size_t(y) * width + x)];
        return {p[0], p[1], p[2]};
    }
    // Pixels within `tolerance` of `c` in every channel, in the rectangle [x0, x1) x [y0, y1) cut
    // to the grab (an empty grab counts nothing).
    int Count(Rgb c, int tolerance, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const {
        x1 = x1 < 0 ? width : std::min(x1, width);
        y1 = y1 < 0 ? height : std::min(y1, height);
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Rgb p = At(x, y);
                n += std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
                     std::abs(p.b - c.b) <= tolerance;
            }
        }
        return n;
    }
    // Text lines in `c`: runs of rows holding pixels of it, runs less than 10 rows apart joined.
    int Bands(Rgb c, int tolerance) const {
        int bands = 0, last_hit = -100;
        for (int y = 0; y < height; ++y) {
            if (Count(c, tolerance, 0, y, width, y + 1) > 0) {
                bands += y - last_hit >= 10;
                last_hit = y;
            }
        }
        return bands;
    }
};

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

// Read in this process, a few milliseconds however loaded the machine (a card shows for 6.5 s); kept
// at `path` as a PPM file for a look after a failure. Empty once the window is gone.
Grab TakeGrab(unsigned long window, const std::string& path) {
    Grab grab;
    Display* x = KqTest::OpenDisplay();
    if (x == nullptr) {
        return grab;
    }
    XWindowAttributes attributes{};
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool known = XGetWindowAttributes(x, window, &attributes) != 0;
    XSync(x, False);
    XSetErrorHandler(previous);
    if (known && attributes.width > 0 && attributes.height > 0) {
        grab.rgb = KqTest::GrabWindow(x, window, attributes.width, attributes.height);
        grab.width = attributes.width;
        grab.height = attributes.height;
    }
    XCloseDisplay(x);
    if (grab.rgb.size() != std::size_t(grab.width) * grab.height * 3) {
        return {};
    }
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << grab.width << " " << grab.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(grab.rgb.data()), static_cast<std::streamsize>(grab.rgb.size()));
    return grab;
}

// The runtime as a child: standard output through a pipe, standard error into a file.
class Runtime {
public:
    Runtime(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& err_path) {
        std::vector<std::string> argv_text = {std::string(KQ_BINARY_DIR) + "/src/quenrow"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (std::string& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (std::string& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
    }
    ~Runtime() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            close(out);
        }
    }
    bool Started() const { return pid > 0; }
    // Waits up to `seconds` for `line` in the output.
    bool WaitFor(const std::string& line, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (text.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!KqTest::ReadAvailable(out, text)) {
                break;
            }
        }
        return text.find(line) != std::string::npos;
    }
    // The exit status once the process ends within `seconds` (-1 otherwise).
    int Wait(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            KqTest::ReadAvailable(out, text);
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                while (KqTest::ReadAvailable(out, text, 10) && text.size() < (1u << 24)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
    pid_t pid = -1;
    std::string text;

private:
    int out = -1;
    bool ended = false;
};

// Grabs until `ready` holds, for up to `seconds`; the last grab.
template <typename F>
Grab GrabUntil(unsigned long window, const std::string& path, int seconds, F ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Grab grab;
    do {
        grab = TakeGrab(window, path);
        if (!grab.rgb.empty() && ready(grab)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return grab;
}

constexpr Rgb kHeading{217, 184, 115};       // (0.85, 0.72, 0.45)
constexpr Rgb kSelectedFill{63, 52, 33};     // (200, 160, 90) at 70/255 over the box's 12 at 0.94
constexpr Rgb kSelectedOutline{175, 144, 89}; // (220, 180, 110) at 200/255 over the box
constexpr Rgb kText{232, 234, 237};
constexpr Rgb kCardBody{17, 12, 34}; // (0.07, 0.05, 0.14) at 0.94 over the blank picture

TEST(SaveListWindow, TheListNoticeAndCardAreDrawnAndKeysPickASave) {
    // Kept to the end of the process, like the other window tests' servers.
    auto* display = new PrivateDisplay;
    if (!display->Start()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    const std::string dir = TestDir();
    std::filesystem::remove_all(dir + "/user"); // saves of an earlier run
    std::filesystem::create_directories(dir + "/game"); // with a game folder the user folder holds the saves
    kqboot::BuildSpec spec;
    spec.main_path = KQ_SAVE_LIST_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("save_list.bin", kqboot::build_boot(spec).file.serialize());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0 &&
            std::strncmp(*e, "VK_DRIVER_FILES=", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    glob_t icd{};
    if (glob("/usr/share/vulkan/icd.d/lvp_icd*.json", 0, nullptr, &icd) == 0 && icd.gl_pathc > 0) {
        env.push_back(std::string("VK_DRIVER_FILES=") + icd.gl_pathv[0]);
    }
    globfree(&icd);
    env.push_back("KQ_CONFIG=" + dir + "/quenrow.ini");
    for (const auto& [name, value] : KqTest::ValidationEnv()) {
        env.push_back(name + "=" + value);
    }
    env.push_back("KQ_TROPHY_TEST=1");
    const std::string err_path = dir + "/stderr.txt";
    Runtime runtime({boot, "--app0", dir + "/game", "--user", dir + "/user"}, env, err_path);
    ASSERT_TRUE(runtime.Started());
    ASSERT_TRUE(runtime.WaitFor("Runtime: SaveDataDialog mode 1: list of 3 shown (Save)\n")) << runtime.text;
    EXPECT_NE(runtime.text.find("first save=0\n"), std::string::npos) << runtime.text;
    EXPECT_NE(runtime.text.find("second save=0\n"), std::string::npos) << runtime.text;
    Display* x = KqTest::OpenDisplay();
    ASSERT_NE(x, nullptr);
    const unsigned long window = KqTest::FindWindowOf(x, runtime.pid);
    XCloseDisplay(x);
    ASSERT_NE(window, 0u);

    // The list: the selected row's fill and outline, the heading colour in two places (the heading
    // and the "+" new-save row).
    // The first presented image can take seconds on a loaded machine (pipelines, validation).
    const Grab list = GrabUntil(window, dir + "/list.ppm", 60, [](const Grab& g) {
        return g.Count(kSelectedFill, 4) > 1000 && g.Bands(kHeading, 3) >= 2;
    });
    ASSERT_FALSE(list.rgb.empty());
    EXPECT_GT(list.Count(kSelectedFill, 4), 1000) << dir;
    EXPECT_GT(list.Count(kSelectedOutline, 12), 100) << dir;
    EXPECT_GE(list.Bands(kHeading, 3), 2) << dir;
    EXPECT_EQ(runtime.text.find("picked folder="), std::string::npos);

    ASSERT_EQ(Shell("xdotool windowfocus --sync " + std::to_string(window)), "");
    ASSERT_EQ(Shell("xdotool key Down"), "");
    ASSERT_EQ(Shell("xdotool key Return"), "");
    ASSERT_TRUE(runtime.WaitFor("picked folder=SAVE_B\n", 30)) << runtime.text;
    EXPECT_NE(runtime.text.find("Runtime: SaveDataDialog list: picked SAVE_B\n"), std::string::npos);

    // The notice: the overlay's text colour low in the middle of the window; the list is gone.
    ASSERT_TRUE(runtime.WaitFor("notice=0\n", 30)) << runtime.text;
    // A loaded machine may take a second a frame: the list can still be on screen for a while.
    const Grab notice = GrabUntil(window, dir + "/notice.ppm", 20, [](const Grab& g) {
        return g.Count(kText, 10, 0, g.height / 2, g.width, g.height) > 30 && g.Count(kSelectedFill, 4) == 0;
    });
    ASSERT_FALSE(notice.rgb.empty());
    EXPECT_GT(notice.Count(kText, 10, notice.width / 4, notice.height * 6 / 10, notice.width * 3 / 4,
                           notice.height * 9 / 10),
              30)
        << dir;
    EXPECT_EQ(notice.Count(kSelectedFill, 4), 0) << dir << runtime.text;
    EXPECT_NE(runtime.text.find("Runtime: SaveDataDialog system message 7\n"), std::string::npos);

    // The card: its body colour appears in the top-left corner, then goes.
    ASSERT_TRUE(runtime.WaitFor("trophy context=0\n", 30)) << runtime.text;
    auto body_seen = [](const Grab& g) {
        const float s = std::max(0.75f, g.height / 1080.0f);
        return g.Count(kCardBody, 4, int(40 * s), int(60 * s), int(50 * s), int(120 * s)) > 20;
    };
    const Grab card = GrabUntil(window, dir + "/card.ppm", 20, body_seen);
    EXPECT_TRUE(body_seen(card)) << dir;
    const Grab after = GrabUntil(window, dir + "/after.ppm", 30, [&](const Grab& g) { return !body_seen(g); });
    ASSERT_FALSE(after.rgb.empty()) << "no grab while the card should be gone" << runtime.text;
    EXPECT_FALSE(body_seen(after)) << dir;

    EXPECT_EQ(runtime.Wait(30), 0) << runtime.text;
    std::ofstream(dir + "/stdout.txt") << runtime.text;
    EXPECT_NE(runtime.text.find("done=0\n"), std::string::npos) << runtime.text;
    std::ifstream err_file(err_path);
    const std::string err{std::istreambuf_iterator<char>(err_file), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(KqTest::NoValidationMessages(err));
}

} // namespace save_list_window_test
