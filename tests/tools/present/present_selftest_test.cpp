// The presentation self-test program under the X server: the window's contents, grabbed with
// ImageMagick, match the expected picture for every present mode; a resize recreates the
// swapchain once and starts its semaphore ring again; an unknown mode name falls back to Mailbox.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eventually.h"
#include "gpu/validation_messages.h"
#include "kq_test_paths.h"

namespace present_selftest_test {

const std::string kProgram = std::string{KQ_BINARY_DIR} + "/tools/present/kq_present";

// Grabs, expected pictures and the program's logs, kept for a look after a failure.
std::string OutputPath(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path{KQ_BINARY_DIR} / "tests/tools/present/out";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

// The program as a child: standard input and output through pipes, standard error into a file.
class Child {
public:
    Child(const std::string& mode, const std::string& log_path, const std::vector<std::string>& env = {},
          const char* option = nullptr)
        : log{log_path} {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, STDERR_FILENO);
            close(in[1]);
            close(out[0]);
            setenv("KQ_PRESENT_MODE", mode.c_str(), 1);
            setenv("KQ_GPU_LOG", "debug", 1);
            for (const auto& [name, value] : KqTest::ValidationEnv()) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            for (const std::string& assignment : env) {
                putenv(const_cast<char*>(assignment.c_str()));
            }
            execl(kProgram.c_str(), kProgram.c_str(), "120", option, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        from_child = out[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(to_child);
        close(from_child);
    }

    /// The next line that starts with `prefix`, waiting up to a minute for it (empty on timeout).
    std::string WaitFor(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t eol = pending.find('\n');
            if (eol != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                seen += line + "\n";
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
                continue;
            }
            pollfd fd{.fd = from_child, .events = POLLIN};
            if (poll(&fd, 1, 200) > 0) {
                char buffer[512];
                const ssize_t n = read(from_child, buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return {};
    }

    void Send(const std::string& line) {
        EXPECT_EQ(write(to_child, (line + "\n").c_str(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
    }

    /// The exit status once the program ends by itself within a minute (-1 otherwise).
    int Wait() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(100000);
        }
        return -1;
    }

    /// Asks the program to stop; its exit status (-1 when it had to be killed).
    int Stop() {
        EXPECT_EQ(write(to_child, "q\n", 2), 2);
        return Wait();
    }

    /// What the program wrote on its standard error so far.
    std::string Log() const {
        std::ifstream in{log};
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string seen;

private:
    std::string log;
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
};

// A private X server: other tests' windows can neither cover this test's window in a grab nor
// take the keys it sends.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd fd{.fd = fds[0], .events = POLLIN};
        char c = 0;
        while (poll(&fd, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            name = ":" + number;
        }
    }
    ~PrivateDisplay() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    std::string name; // ":<n>", empty when the server did not start

private:
    pid_t pid = -1;
};

// Points this process and its children at a private X server for the rest of the test.
#define USE_PRIVATE_DISPLAY(display)                                 \
    PrivateDisplay display;                                          \
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";      \
    setenv("DISPLAY", display.name.c_str(), 1)

double SrgbEncode(double x) {
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

// The program's gradient (half the window's size, linear light) sampled at the centre of window
// pixel (x, y), sRGB-encoded, in 0..255.
std::array<double, 3> ExpectedPixel(int x, int y, int width, int height) {
    const int w = std::max(width / 2, 2), h = std::max(height / 2, 2);
    const double px = std::clamp((x + 0.5) * w / width - 0.5, 0.0, w - 1.0);
    const double py = std::clamp((y + 0.5) * h / height - 0.5, 0.0, h - 1.0);
    const double rgb[3] = {px / (w - 1), py / (h - 1), 0.25};
    return {SrgbEncode(rgb[0]) * 255.0, SrgbEncode(rgb[1]) * 255.0, SrgbEncode(rgb[2]) * 255.0};
}

// The expected window as a binary PPM.
void WriteReference(const std::string& path, int width, int height) {
    std::ofstream out{path, std::ios::binary};
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (const double c : ExpectedPixel(x, y, width, height)) {
                out.put(static_cast<char>(std::lround(c)));
            }
        }
    }
}

// ImageMagick's normalised root-mean-square difference of the window's contents and the
// expected picture (negative when the grab or the comparison failed).
double GrabAndCompareOnce(const std::string& window_id, int width, int height, const std::string& tag) {
    const std::string grab = OutputPath(tag + ".png");
    const std::string reference = OutputPath(tag + "_expected.ppm");
    WriteReference(reference, width, height);
    const std::string import = Shell("import -window " + window_id + " " + grab);
    EXPECT_EQ(import, "") << import;
    const std::string metric = Shell("compare -metric RMSE " + reference + " " + grab + " null:");
    const std::size_t open = metric.find('(');
    if (open == std::string::npos) {
        ADD_FAILURE() << metric;
        return -1.0;
    }
    return std::atof(metric.c_str() + open + 1);
}

// The window's contents may differ from the reference by the filters' approximation of the
// gradient and the 8-bit rounding: 0.3% of the full scale at most (about 0.1% here).
constexpr double kTolerance = 0.003;

// A grab may catch the window before a loaded machine has shown the current frame: grabs go on,
// half a second apart, for up to 30 s before a difference counts.
double GrabAndCompare(const std::string& window_id, int width, int height, const std::string& tag,
                      double tolerance = kTolerance) {
    double rmse = -1.0;
    Eventually(
        [&] {
            rmse = GrabAndCompareOnce(window_id, width, height, tag);
            if (rmse >= 0.0 && rmse < tolerance) {
                return true;
            }
            usleep(500000);
            return false;
        },
        std::chrono::seconds(30));
    return rmse;
}

int CountLines(const std::string& path, const std::string& needle) {
    std::ifstream in{path};
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.find(needle) != std::string::npos;
    }
    return count;
}

TEST(PresentSelfTest, EveryModeShowsTheScaledGradient) {
    USE_PRIVATE_DISPLAY(display);
    const std::string modes[] = {"Fifo", "Mailbox", "Immediate"};
    for (const std::string& mode : modes) {
        const std::string log = OutputPath(mode + ".log");
        Child child{mode, log};
        const std::string window = child.WaitFor("window ");
        ASSERT_FALSE(window.empty()) << child.seen;
        // "window <id> <width>x<height>": 1280x720 unless the screen's usable area is smaller.
        const std::size_t id_end = window.find(' ', 7);
        const std::string id = window.substr(7, id_end - 7);
        int width = 0;
        int height = 0;
        ASSERT_EQ(std::sscanf(window.c_str() + id_end, " %dx%d", &width, &height), 2) << window;
        EXPECT_TRUE(width > 0 && width <= 1280 && height > 0 && height <= 720) << window;
        const std::string chosen = child.WaitFor("present mode ");
        // Lavapipe's X11 surface offers all three; a mode it lacked would be FIFO.
        EXPECT_EQ(chosen, "present mode " + mode) << child.seen;
        const std::string first = "presenting " + std::to_string(width) + "x" + std::to_string(height) + " frame_index 0";
        ASSERT_FALSE(child.WaitFor(first).empty()) << child.seen;
        const double rmse = GrabAndCompare(id, width, height, mode);
        EXPECT_GE(rmse, 0.0);
        EXPECT_LT(rmse, kTolerance) << mode;

        if (mode == "Mailbox") {
            // A resize: one recreation, and the ring of acquired semaphores starts at 0 again.
            const std::string resized = Shell("xdotool windowsize " + id + " 960 540");
            EXPECT_EQ(resized, "");
            ASSERT_FALSE(child.WaitFor("presenting 960x540 frame_index 0").empty()) << child.seen;
            const double after = GrabAndCompare(id, 960, 540, "resized");
            EXPECT_GE(after, 0.0);
            EXPECT_LT(after, kTolerance);
        }
        EXPECT_EQ(child.Stop(), 0) << child.seen;
        EXPECT_NE(child.WaitFor("validation errors 0"), "") << child.seen;
        EXPECT_TRUE(KqTest::NoValidationMessages(child.Log()));
        EXPECT_EQ(CountLines(log, "Recreate the swapchain"), mode == "Mailbox" ? 1 : 0) << mode;
    }
}

// With --temporal the gradient moves by up to one of its pixels and is reconstructed every frame
// from a jittered drawing at two thirds of its size. The motion alone moves the picture by up to
// about 0.5% where the sRGB encoding is steepest; reconstruction and rounding stay within 1% in all.
constexpr double kTemporalTolerance = 0.01;

TEST(PresentSelfTest, TemporalReconstructionShowsTheMovingGradient) {
    USE_PRIVATE_DISPLAY(display);
    Child child{"Fifo", OutputPath("temporal.log"), {}, "--temporal"};
    const std::string window = child.WaitFor("window ");
    ASSERT_FALSE(window.empty()) << child.seen;
    const std::size_t id_end = window.find(' ', 7);
    const std::string id = window.substr(7, id_end - 7);
    int width = 0;
    int height = 0;
    ASSERT_EQ(std::sscanf(window.c_str() + id_end, " %dx%d", &width, &height), 2) << window;
    const std::string upscale = child.WaitFor("temporal upscale ");
    EXPECT_EQ(upscale, "temporal upscale " + std::to_string(width / 2 * 2 / 3) + "x" +
                           std::to_string(height / 2 * 2 / 3) + " -> " + std::to_string(width / 2) + "x" +
                           std::to_string(height / 2))
        << child.seen;
    ASSERT_FALSE(child.WaitFor("presenting ").empty()) << child.seen;
    // The history fills over the first frames.
    const double rmse = GrabAndCompare(id, width, height, "temporal", kTemporalTolerance);
    EXPECT_GE(rmse, 0.0);
    EXPECT_LT(rmse, kTemporalTolerance);
    EXPECT_EQ(child.Stop(), 0) << child.seen;
    EXPECT_NE(child.WaitFor("validation errors 0"), "") << child.seen;
    EXPECT_TRUE(KqTest::NoValidationMessages(child.Log()));
}

TEST(PresentSelfTest, LowerCaseModeIsUnknownAndMeansMailbox) {
    USE_PRIVATE_DISPLAY(display);
    const std::string log = OutputPath("lower.log");
    Child child{"fifo", log};
    EXPECT_EQ(child.WaitFor("present mode "), "present mode Mailbox") << child.seen;
    EXPECT_EQ(child.Stop(), 0);
    EXPECT_EQ(CountLines(log, "Unknown present mode fifo, defaulting to Mailbox."), 1);
    EXPECT_TRUE(KqTest::NoValidationMessages(child.Log()));
}

// One pixel of a grabbed picture, 0..255 per channel (all -1 when it cannot be read).
std::array<int, 3> PixelAt(const std::string& path, int x, int y) {
    const std::string text = Shell("convert " + path + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                   " -depth 8 txt:-");
    std::array<int, 3> rgb{-1, -1, -1};
    const std::size_t open = text.find("(", text.find('\n'));
    if (open != std::string::npos) {
        std::sscanf(text.c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
    }
    return rgb;
}

// Under a private X server: the settings menu over the presented picture, opened and closed by
// real keys (xdotool through the X server) and by pad buttons pushed as SDL events, then the
// two-press Quit ending the program with status 0.
TEST(PresentSelfTest, OverlayMenuFollowsKeysAndPadsOverThePicture) {
    USE_PRIVATE_DISPLAY(display);
    const std::string config = OutputPath("overlay.ini");
    std::filesystem::remove(config);
    Child child{"Fifo", OutputPath("overlay.log"), {"KQ_CONFIG=" + config}, "--overlay"};
    const std::string window = child.WaitFor("window ");
    ASSERT_FALSE(window.empty()) << child.seen;
    const std::size_t id_end = window.find(' ', 7);
    const std::string id = window.substr(7, id_end - 7);
    int width = 0;
    int height = 0;
    ASSERT_EQ(std::sscanf(window.c_str() + id_end, " %dx%d", &width, &height), 2) << window;
    ASSERT_FALSE(child.WaitFor("presenting ").empty()) << child.seen;
    ASSERT_EQ(Shell("xdotool windowfocus " + id), "");
    const double s = height / 1080.0;
    const auto at = [&](double px) { return static_cast<int>(std::lround(px * s)); };

    // Insert opens the menu: the amber title bar near (40·s, 40·s), the dark background blended
    // over the picture, and the picture untouched outside.
    ASSERT_EQ(Shell("xdotool key Insert"), "");
    ASSERT_EQ(child.WaitFor("overlay menu "), "overlay menu 1") << child.seen;
    const std::string grab = OutputPath("overlay_open.png");
    const int title_x = at(450), title_y = at(57);
    const int body_x = at(675), body_y = at(240);
    const int out_x = at(1350), out_y = at(900);
    std::array<int, 3> title{};
    Eventually([&] { // until the frame with the menu is on screen
        usleep(500000);
        EXPECT_EQ(Shell("import -window " + id + " " + grab), "");
        title = PixelAt(grab, title_x, title_y);
        return title == std::array<int, 3>{255, 196, 0};
    });
    EXPECT_EQ(title, (std::array<int, 3>{255, 196, 0}));
    const auto picture = ExpectedPixel(body_x, body_y, width, height);
    const auto body = PixelAt(grab, body_x, body_y);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(body[c], 12 * 0.92 + picture[c] * 0.08, 2.0) << "channel " << c;
    }
    const auto outside = PixelAt(grab, out_x, out_y);
    const auto expected_outside = ExpectedPixel(out_x, out_y, width, height);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(outside[c], expected_outside[c], 2.0) << "channel " << c;
    }

    // Escape closes it; L3 then R3 opens it; a further button while both are held closes it.
    ASSERT_EQ(Shell("xdotool key Escape"), "");
    EXPECT_EQ(child.WaitFor("overlay menu "), "overlay menu 0") << child.seen;
    child.Send("pad l3 down");
    child.Send("pad r3 down");
    EXPECT_EQ(child.WaitFor("overlay menu "), "overlay menu 1") << child.seen;
    child.Send("pad a down");
    EXPECT_EQ(child.WaitFor("overlay menu "), "overlay menu 0") << child.seen;
    for (const char* line : {"pad a up", "pad r3 up", "pad l3 up"}) {
        child.Send(line);
    }

    // A held Insert, repeating for two seconds, opens it once.
    ASSERT_EQ(Shell("xdotool keydown Insert sleep 2 keyup Insert"), "");
    EXPECT_EQ(child.WaitFor("overlay menu "), "overlay menu 1") << child.seen;
    usleep(1000000);
    child.Send("pad b up"); // a marker: nothing about the menu may be reported before the program ends
    // Quit takes two presses; the second ends the program with status 0. (The button stands below
    // two marks: the anti-aliasing that waits for a game's scene and FSR 1, which this program runs
    // without the presenter that would report it.)
    const std::string quit = std::to_string(at(170)) + " " + std::to_string(at(479));
    ASSERT_EQ(Shell("xdotool mousemove --window " + id + " " + quit + " click 1"), "");
    usleep(1000000);
    ASSERT_EQ(Shell("xdotool click 1"), "");
    EXPECT_EQ(child.Wait(), 0) << child.seen;
    EXPECT_NE(child.WaitFor("validation errors 0"), "") << child.seen;
    EXPECT_TRUE(KqTest::NoValidationMessages(child.Log()));
    EXPECT_EQ(child.seen.find("overlay menu 0", child.seen.rfind("overlay menu 1")), std::string::npos)
        << "the held key toggled more than once:\n" << child.seen;
    EXPECT_FALSE(std::filesystem::exists(config)) << "nothing changed, so nothing is saved";
}

} // namespace present_selftest_test
