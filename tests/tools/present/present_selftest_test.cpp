// The presentation self-test program under the X server: the window's contents, grabbed with
// ImageMagick, match the expected picture for every present mode; a resize recreates the
// swapchain once and starts its semaphore ring again; an unknown mode name falls back to Mailbox.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
    Child(const std::string& mode, const std::string& log_path) {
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
            setenv("KQ_VK_VALIDATION_SYNC", "1", 1);
            execl(kProgram.c_str(), kProgram.c_str(), "120", static_cast<char*>(nullptr));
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

    /// Asks the program to stop; its exit status (-1 when it had to be killed).
    int Stop() {
        EXPECT_EQ(write(to_child, "q\n", 2), 2);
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

    std::string seen;

private:
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
};

double SrgbEncode(double x) {
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

// The expected window: the program's gradient (half the window's size, linear light) sampled at
// each window pixel's centre, sRGB-encoded, written as a binary PPM.
void WriteReference(const std::string& path, int width, int height) {
    const int w = std::max(width / 2, 2), h = std::max(height / 2, 2);
    std::ofstream out{path, std::ios::binary};
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double px = std::clamp((x + 0.5) * w / width - 0.5, 0.0, w - 1.0);
            const double py = std::clamp((y + 0.5) * h / height - 0.5, 0.0, h - 1.0);
            const double rgb[3] = {px / (w - 1), py / (h - 1), 0.25};
            for (const double c : rgb) {
                out.put(static_cast<char>(std::lround(SrgbEncode(c) * 255.0)));
            }
        }
    }
}

// ImageMagick's normalised root-mean-square difference of the window's contents and the
// expected picture (negative when the grab or the comparison failed).
double GrabAndCompare(const std::string& window_id, int width, int height, const std::string& tag) {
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

int CountLines(const std::string& path, const std::string& needle) {
    std::ifstream in{path};
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.find(needle) != std::string::npos;
    }
    return count;
}

// The window's contents may differ from the reference by the filters' approximation of the
// gradient and the 8-bit rounding: 0.3% of the full scale at most (about 0.1% here).
constexpr double kTolerance = 0.003;

TEST(PresentSelfTest, EveryModeShowsTheScaledGradient) {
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
        usleep(500000); // a few frames on screen
        const double rmse = GrabAndCompare(id, width, height, mode);
        EXPECT_GE(rmse, 0.0);
        EXPECT_LT(rmse, kTolerance) << mode;

        if (mode == "Mailbox") {
            // A resize: one recreation, and the ring of acquired semaphores starts at 0 again.
            const std::string resized = Shell("xdotool windowsize " + id + " 960 540");
            EXPECT_EQ(resized, "");
            ASSERT_FALSE(child.WaitFor("presenting 960x540 frame_index 0").empty()) << child.seen;
            usleep(500000);
            const double after = GrabAndCompare(id, 960, 540, "resized");
            EXPECT_GE(after, 0.0);
            EXPECT_LT(after, kTolerance);
        }
        EXPECT_EQ(child.Stop(), 0) << child.seen;
        EXPECT_NE(child.WaitFor("validation errors 0"), "") << child.seen;
        EXPECT_EQ(CountLines(log, "Recreate the swapchain: width=960 height=540 HDR=false"), mode == "Mailbox" ? 1 : 0);
        EXPECT_EQ(CountLines(log, "Recreate the swapchain"), mode == "Mailbox" ? 1 : 0) << mode;
    }
}

TEST(PresentSelfTest, LowerCaseModeIsUnknownAndMeansMailbox) {
    const std::string log = OutputPath("lower.log");
    Child child{"fifo", log};
    EXPECT_EQ(child.WaitFor("present mode "), "present mode Mailbox") << child.seen;
    EXPECT_EQ(child.Stop(), 0);
    EXPECT_EQ(CountLines(log, "Unknown present mode fifo, defaulting to Mailbox."), 1);
}

} // namespace
