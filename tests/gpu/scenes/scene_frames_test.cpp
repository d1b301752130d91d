// The scene guest program's frames against the CPU reference rasteriser: the target the guest
// reads back after its label, the presenter's dump of the flipped display buffer and a screenshot
// of the window, each within 2/255 per channel away from primitive edges, with at most 1% of the
// pixels off near edges. Every run has validation on (synchronisation checks included) and names a
// scene-debug trigger file: no validation message of any kind, and no scene proxy is ever filled or
// resolved. Scene e's frames go through
// the temporal upscaler, its scene colour against the merge's results for the guest's camera.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "kq_test_paths.h"
#include "scene_camera.h"
#include "scene_reference.h"
#include "scene_run.h"
#include "gpu/child_process.h"
#include "gpu/x_window.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace scene_frames_test {

using KqTest::FindWindowOf;

namespace fs = std::filesystem;

using SceneRun::Occurrences;
using SceneRun::ReadFile;

uint32_t EdgeLimit() {
    return SceneReference::Width() * SceneReference::Height() / 100;
}

void ExpectMatches(const SceneReference::Frame& frame, const std::vector<uint8_t>& image, const char* what) {
    const SceneReference::Comparison c = SceneReference::Compare(frame, image);
    EXPECT_EQ(c.inner_mismatches, 0u) << what << ": " << c.first;
    EXPECT_LE(c.edge_mismatches, EdgeLimit()) << what;
}

/// Runs `scene` through the scene guest program's boot file (SceneRun::Scene).
SceneRun::Run RunScene(char scene, const std::string& name, const SceneRun::Env& extra_env = {},
                       const std::string& args = "") {
    return SceneRun::Scene(KQ_SCENE_BOOT, scene, name, extra_env, args);
}

/// No validation message of any kind, and no scene proxy filled or resolved: nothing of a run
/// renders into proxies yet, so the scene targets answer every native access at once.
void ExpectNoValidationAndNoProxyCopies(const RunResult& r, const std::string& what) {
    EXPECT_TRUE(SceneRun::NoValidationMessages(r.err)) << what;
    for (const char* line : {"Scene fill: ", "Scene resolve: "}) {
        EXPECT_EQ(r.out.find(line), std::string::npos) << what << "\n" << r.out;
    }
}

/// Whether `a` and `b` are the same non-empty bytes; the first differing byte otherwise.
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin());
    if (x != a.end()) {
        const size_t at = static_cast<size_t>(x - a.begin());
        return ::testing::AssertionFailure() << "first difference at byte " << at << " (pixel x "
                                             << at / 4 % SceneReference::Width() << ", y "
                                             << at / 4 / SceneReference::Width() << "): " << int{*x} << " vs "
                                             << int{*y};
    }
    return ::testing::AssertionSuccess();
}

// Each scene is checked inline and recorded on the draw pipe's thread (KQ_THREADED_RECORDING=1,
// KQ_DRAW_PIPE=1, with every packet carrying the register file for the check, KQ_PIPE_VERIFY=1): the
// inline run's frames equal the reference, and the pipe's run leaves the same bytes in the target the
// guest reads and in the display dump, its check finding nothing.
void CheckScene(char scene) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const SceneRun::Run run = RunScene(scene, std::string(1, scene));
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ExpectNoValidationAndNoProxyCopies(run.result, std::string(1, scene));
    EXPECT_NE(run.result.out.find("Threaded recording: off"), std::string::npos) << run.result.out;
    const SceneReference::Frame frame = SceneReference::Render(scene);
    // The reference draws something in every scene.
    EXPECT_GT(std::count(frame.covered.begin(), frame.covered.end(), true), 1000);
    const std::string target = "/user/temp0/scene_" + std::string(1, scene) + ".rgba";
    const std::string dump = "/dump/display_000_" + std::to_string(SceneReference::Width()) + "x" +
                             std::to_string(SceneReference::Height()) + ".raw";
    ExpectMatches(frame, ReadFile(run.dir + target), "target read after the label");
    ExpectMatches(frame, ReadFile(run.dir + dump), "display dump");

    const SceneRun::Run pipe_run = RunScene(scene, std::string(1, scene) + "_pipe",
                                       {{"KQ_THREADED_RECORDING", "1"}, {"KQ_DRAW_PIPE", "1"}, {"KQ_PIPE_VERIFY", "1"}});
    ASSERT_EQ(pipe_run.result.status, 0) << pipe_run.result.out << pipe_run.result.err;
    ExpectNoValidationAndNoProxyCopies(pipe_run.result, "pipe");
    EXPECT_NE(pipe_run.result.out.find("Threaded recording: on (setting)\n"), std::string::npos) << pipe_run.result.out;
    for (const char* mismatch : {"Draw pipe: register copy differs", "Draw pipe: resource tables of shader"}) {
        EXPECT_EQ(pipe_run.result.out.find(mismatch), std::string::npos) << pipe_run.result.out;
    }
    EXPECT_TRUE(SameBytes(ReadFile(run.dir + target), ReadFile(pipe_run.dir + target))) << "pipe's target";
    EXPECT_TRUE(SameBytes(ReadFile(run.dir + dump), ReadFile(pipe_run.dir + dump))) << "pipe's display dump";
}

TEST(SceneFrames, AVertexColouredTriangleFetchedThroughTheFetchProgram) {
    CheckScene('a');
}

TEST(SceneFrames, AnIndexedQuadSamplingATiled32BitAndABc1TextureThroughAConstantBufferTransform) {
    CheckScene('b');
}

TEST(SceneFrames, OverlappingTrianglesWithADepthTest) {
    CheckScene('c');
}

// Object motion follows the settings: on with the defaults (an upscaler chosen), off with
// `upscaler=off`, and the motion debug view without any camera changes nothing. The frames equal
// the reference in every case.
TEST(SceneFrames, ObjectMotionIsOnWithTheDefaultSettingsAndTheFramesStayTheSame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string on = "Object motion: on (4194304 vertices per frame)\n";
    const std::string off = "Object motion: off (enable in menu or KQ_OBJECT_MOTION=1)\n";
    struct Case {
        const char* name;
        const char* settings;
        std::vector<std::pair<std::string, std::string>> env;
        const std::string& line;
    };
    const Case cases[] = {
        {"motion_default", "", {}, on},
        {"motion_off", "upscaler=off\n", {}, off},
        {"motion_debug", "", {{"KQ_DEBUG_MOTION", "1"}}, on},
    };
    const SceneReference::Frame frame = SceneReference::Render('b');
    const std::string size =
        std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(TestDir() + "/" + c.name);
        std::ofstream(TestDir() + "/" + c.name + "/quenrow.ini") << c.settings;
        const SceneRun::Run run = RunScene('b', c.name, c.env);
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        ExpectNoValidationAndNoProxyCopies(run.result, c.name);
        EXPECT_EQ(Occurrences(run.result.out, c.line), 1u) << run.result.out;
        EXPECT_EQ(Occurrences(run.result.out, "Object motion: "), 1u) << run.result.out;
        EXPECT_EQ(run.result.out.find("Camera motion: overlay"), std::string::npos) << run.result.out;
        EXPECT_EQ(Occurrences(run.result.out, "GPU: camera motion debug overlay on\n"), c.env.empty() ? 0u : 1u);
        ExpectMatches(frame, ReadFile(run.dir + "/user/temp0/scene_b.rgba"), "target read after the label");
        ExpectMatches(frame, ReadFile(run.dir + "/dump/display_000_" + size + ".raw"), "display dump");
    }
}

// Halvaris's display path asked for a 3840x2160 output on a game without its scene pass: nothing
// is reconstructed, the frames equal the reference, and an armed present dump writes nothing (no
// picture overrides the display) and leaves its trigger.
TEST(SceneFrames, TheHalvarisDisplayPathWithoutItsScenePassShowsTheGamesFrames) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dir = TestDir() + "/hv_display";
    fs::create_directories(dir);
    std::ofstream(dir + "/present-trigger").put('1');
    const SceneRun::Run run = RunScene('b', "hv_display",
                                  {{"KQ_HV_UPSCALE", "1"},
                                   {"KQ_HV_OUTPUT_RES", "3840x2160"},
                                   {"KQ_PRESENT_DUMP_TRIGGER", dir + "/present-trigger"}});
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ExpectNoValidationAndNoProxyCopies(run.result, "hv_display");
    EXPECT_EQ(run.result.out.find("Upscaler (Halvaris)"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find("Upscaler: FSR 3 context"), std::string::npos) << run.result.out;
    const SceneReference::Frame frame = SceneReference::Render('b');
    const std::string size =
        std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height());
    ExpectMatches(frame, ReadFile(run.dir + "/user/temp0/scene_b.rgba"), "target read after the label");
    ExpectMatches(frame, ReadFile(run.dir + "/dump/display_000_" + size + ".raw"), "display dump");
    EXPECT_TRUE(fs::exists(dir + "/present-trigger")) << "no override, so no present dump took the trigger";
    for (const auto& entry : fs::directory_iterator(run.dir + "/dump")) {
        EXPECT_EQ(entry.path().filename().string().find("present"), std::string::npos) << entry.path();
    }
}

// Scene b drawn into the display buffer before each of 130 flips, so each frame starts an
// upscaler frame: the upscaler says once that it is available (nothing when it is off), a preset
// file read on the 64th frame changes the output size live, once, and the display dumped after the
// 100th flip still equals the reference.
TEST(SceneFrames, TheUpscalerTakesAPresetFileOverManyFramesAndThePictureStaysTheSame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string available = "Upscaler: FSR 3.1 available (on) on scene color before compute shader "
                                  "000000009a9cf8a9\n";
    const std::string live = "Output resolution: 2560x1440 (live)\n";
    struct Case {
        const char* name;
        const char* upscaler; ///< KQ_UPSCALER, or empty
        size_t available_lines;
        size_t live_lines;
    };
    const SceneReference::Frame frame = SceneReference::Render('b');
    const std::string size =
        std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height());
    for (const Case& c : {Case{"frames_on", "", 1, 1}, Case{"frames_none", "none", 0, 0}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = TestDir() + "/" + c.name;
        fs::create_directories(dir);
        std::ofstream(dir + "/preset") << "0 2\n";
        std::vector<std::pair<std::string, std::string>> env = {
            {"KQ_PRESET_FILE", dir + "/preset"},
            {"KQ_FRAME_DUMP_TRIGGER", dir + "/user/temp0/dump-trigger"},
            {"KQ_WINDOW_SIZE", size}}; // no window scaling: 130 frames stay quick on lavapipe
        if (c.upscaler[0] != '\0') {
            env.emplace_back("KQ_UPSCALER", c.upscaler);
        }
        const SceneRun::Run run = RunScene('b', c.name, env, "frames");
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(Occurrences(run.result.out, "scene: frames=130\n"), 1u) << run.result.out;
        ExpectNoValidationAndNoProxyCopies(run.result, c.name);
        EXPECT_EQ(Occurrences(run.result.out, available), c.available_lines) << run.result.out;
        EXPECT_EQ(Occurrences(run.result.out, "Upscaler: "), c.available_lines) << run.result.out;
        EXPECT_EQ(Occurrences(run.result.out, live), c.live_lines) << run.result.out;
        EXPECT_FALSE(fs::exists(dir + "/user/temp0/dump-trigger")) << "the dump was never taken";
        ExpectMatches(frame, ReadFile(run.dir + "/dump/display_000_" + size + ".raw"), "display dump after 100 frames");
    }
}

/// Per block of the icon: the sum over its 16 texels of the squared alpha error plus the squared
/// colour error weighted by the drawn alpha / 255, each texel read at a pixel inside its footprint.
struct IconError {
    long worst = 0;
    long mean = 0;
    int missing = 0; ///< Texels with no pixel away from the quad's edges.
};

IconError IconBlockErrors(const SceneReference::Frame& frame, const std::vector<uint8_t>& image) {
    const int size = SceneReference::IconSize();
    std::vector<int> pixel_of(static_cast<size_t>(size) * size, -1);
    for (size_t i = 0; i < frame.icon_texel.size(); ++i) {
        if (frame.icon_texel[i] >= 0 && !frame.near_edge[i]) {
            pixel_of[frame.icon_texel[i]] = static_cast<int>(i);
        }
    }
    IconError result;
    long total = 0;
    for (int by = 0; by < size / 4; ++by) {
        for (int bx = 0; bx < size / 4; ++bx) {
            long error = 0;
            for (int p = 0; p < 16; ++p) {
                const int at = pixel_of[(by * 4 + p / 4) * size + bx * 4 + p % 4];
                if (at < 0 || image.size() < (static_cast<size_t>(at) + 1) * 4) {
                    ++result.missing;
                    continue;
                }
                const uint8_t* want = &frame.rgba[static_cast<size_t>(at) * 4];
                const uint8_t* got = &image[static_cast<size_t>(at) * 4];
                const int da = want[3] - got[3];
                long colour = 0;
                for (int c = 0; c < 3; ++c) {
                    colour += (want[c] - got[c]) * (want[c] - got[c]);
                }
                error += da * da + colour * want[3] / 255;
            }
            result.worst = std::max(result.worst, error);
            total += error;
        }
    }
    result.mean = total / ((size / 4) * (size / 4));
    return result;
}

// Scene b with its BC1 texture replaced by a keyboard prompt icon, BC7 blocks in one 1D-thin tile
// as the prompt module encodes them: the texture cache detiles and lavapipe decodes them into the
// drawn icon within the encoder's stated block error (at most 640 per texel, 75 on average).
TEST(SceneFrames, AQuadSamplingABc7PromptIconInA1DThinTile) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const SceneRun::Run run = RunScene('d', "d");
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(SceneRun::NoValidationMessages(run.result.err));
    const SceneReference::Frame frame = SceneReference::Render('d');
    const std::string size =
        std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height());
    const std::vector<uint8_t> dump = ReadFile(run.dir + "/dump/display_000_" + size + ".raw");
    ASSERT_EQ(dump.size(), frame.rgba.size());
    EXPECT_EQ(SceneReference::Compare(frame, dump).background_mismatches, 0u);
    for (const auto& [what, image] : {std::pair{"display dump", dump},
                                      std::pair{"target", ReadFile(run.dir + "/user/temp0/scene_d.rgba")}}) {
        const IconError e = IconBlockErrors(frame, image);
        EXPECT_EQ(e.missing, 0) << what;
        EXPECT_LE(e.worst, 16 * 640) << what;
        EXPECT_LE(e.mean, 16 * 75) << what;
    }
}

/// Runs `command` and returns what it wrote to both streams; `status` gets its exit status.
std::string Capture(const std::string& command, int& status) {
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return text;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    status = pclose(pipe);
    return text;
}

// The window, sized as the frame (the smallest window the runtime opens), shows the scene: a screenshot of it against the reference,
// pixels counted as different beyond 2/255 by ImageMagick's compare.
TEST(SceneFrames, AScreenshotOfTheWindowShowsTheFrame) {
    Display* display = KqTest::OpenDisplay();
    ASSERT_NE(display, nullptr) << "needs an X server";
    const std::string dir = TestDir();
    const std::string size =
        std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0) {
            env_text.emplace_back(*e);
        }
    }
    for (const std::string& e : {"KQ_CONFIG=" + dir + "/quenrow.ini", "KQ_GPU_USER_DIR=" + dir + "/user",
                                 "KQ_WINDOW_SIZE=" + size, std::string("KQ_READBACK_LINEAR=1"),
                                 std::string("TQ_GAME_ARGS=a hold")}) {
        env_text.push_back(e);
    }
    fs::create_directories(dir + "/game");
    std::ofstream(dir + "/quenrow.ini") << "show_fps=0\n"; // no counter over the picture
    std::string program = std::string(KQ_BINARY_DIR) + "/src/quenrow";
    std::vector<std::string> args = {program, KQ_SCENE_BOOT, "--app0", dir + "/game", "--user", dir + "/user"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    int out = -1;
    ASSERT_TRUE(KqTest::SpawnWithStdout(argv.data(), envp.data(), pid, out));

    // The reference as a PPM, for ImageMagick's compare.
    const SceneReference::Frame frame = SceneReference::Render('a');
    {
        std::ofstream ppm(dir + "/reference.ppm", std::ios::binary);
        ppm << "P6\n" << SceneReference::Width() << " " << SceneReference::Height() << "\n255\n";
        for (size_t i = 0; i < frame.rgba.size(); i += 4) {
            ppm.write(reinterpret_cast<const char*>(&frame.rgba[i]), 3);
        }
    }

    std::string text;
    Window window = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && window == 0) {
        if (!KqTest::ReadAvailable(out, text)) {
            break;
        }
        if (text.find("scene: presenting until the window is closed\n") != std::string::npos) {
            window = FindWindowOf(display, pid);
        }
    }
    // Screenshots until one shows the frame: on a busy machine the first presents can reach the
    // window late. The count of pixels farther apart than 2/255 is the last screenshot's.
    std::string shot_text;
    int shot_status = -1;
    std::string metric;
    double differing = -1;
    const auto shots_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (window != 0) {
        shot_text = Capture("import -window " + std::to_string(window) + " '" + dir + "/shot.png'", shot_status);
        if (shot_status != 0) {
            break;
        }
        int status = 0;
        metric = Capture("compare -metric AE -fuzz 0.8% '" + dir + "/reference.ppm' '" + dir + "/shot.png' null:",
                         status);
        differing = metric.empty() || !std::isdigit(static_cast<unsigned char>(metric[0]))
                        ? -1
                        : std::strtod(metric.c_str(), nullptr);
        if ((differing >= 0 && differing <= EdgeLimit()) || std::chrono::steady_clock::now() > shots_deadline) {
            break;
        }
        usleep(250 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out);
    XCloseDisplay(display);
    ASSERT_NE(window, 0u) << text;
    ASSERT_EQ(shot_status, 0) << shot_text;
    ASSERT_GE(differing, 0) << metric;
    EXPECT_LE(differing, EdgeLimit()) << metric;
}


namespace {

// Scene e: a game's frame for the temporal upscaler (tools/guest/scene_camera.h): a g-buffer draw
// whose 864-byte block passes the camera test, a flat colour drawn into a 16-bit float scene
// colour on the g-buffer's depth, the program before which the scene is reconstructed, and a draw
// into the display buffer; eight frames, with synchronization validation too. The scene colour
// the guest writes out after the last frame holds the merge's result.

struct Rgba {
    float r, g, b, a;
};

float HalfToFloat(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float value = 0.0f;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? std::nanf("") : INFINITY;
    } else {
        value = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    }
    return (h & 0x8000) != 0 ? -value : value;
}

std::vector<Rgba> HalfImage(const std::vector<uint8_t>& bytes) {
    std::vector<Rgba> pixels(bytes.size() / 8);
    for (size_t i = 0; i < pixels.size(); ++i) {
        float c[4];
        for (int k = 0; k < 4; ++k) {
            c[k] = HalfToFloat(static_cast<uint16_t>(bytes[i * 8 + k * 2] | bytes[i * 8 + k * 2 + 1] << 8));
        }
        pixels[i] = {c[0], c[1], c[2], c[3]};
    }
    return pixels;
}

/// A camera of the guest's block: the view matrix (3x4, world to view) and its inverse, with the
/// camera at world x = `x`.
struct Camera {
    std::array<float, 12> view{};
    std::array<float, 12> inv_view{};
};

Camera CameraAt(float x) {
    return {{1, 0, 0, -x, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0}};
}

/// The motion in pixels, from this frame's position to the previous one, of the surface at pixel
/// (px, py) with depth `depth`: the pixel back to view space through the current camera, to the
/// previous view space, and projected there.
std::array<double, 2> MotionOf(const Camera& previous, const Camera& current, double px, double py, double depth) {
    const double w = SceneReference::Width(), h = SceneReference::Height();
    const double u = (px + 0.5) / w, v = (py + 0.5) / h;
    const double ndc_x = 2 * u - 1, ndc_y = 1 - 2 * v;
    const double z = SCENE_E_B / (depth - SCENE_E_A);
    const std::array<double, 4> view = {ndc_x * z / SCENE_E_P0, ndc_y * z / SCENE_E_P1, z, 1.0};
    std::array<double, 3> world{}, prev{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            world[r] += current.inv_view[r * 4 + c] * view[c];
        }
    }
    for (int r = 0; r < 3; ++r) {
        prev[r] = previous.view[r * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            prev[r] += previous.view[r * 4 + c] * world[c];
        }
    }
    const double prev_u = 0.5 + 0.5 * prev[0] * SCENE_E_P0 / prev[2];
    const double prev_v = 0.5 - 0.5 * prev[1] * SCENE_E_P1 / prev[2];
    return {(prev_u - u) * w, (prev_v - v) * h};
}

/// The merge's motion view of a pixel of colour `c` moving by `motion` pixels, without object motion.
Rgba MotionView(const Rgba& c, const std::array<double, 2>& motion) {
    const auto clamp01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
    const double luma =
        (0.3 * clamp01(c.r) + 0.6 * clamp01(c.g) + 0.1 * clamp01(c.b)) * 0.3;
    return {static_cast<float>(luma + clamp01(std::abs(motion[0]) / 8)),
            static_cast<float>(luma + clamp01(std::abs(motion[1]) / 8)), static_cast<float>(luma), c.a};
}

struct Difference {
    double worst = 0.0;
    size_t at = 0;
    Rgba got{};
};

/// The largest channel difference over the image from `want`.
Difference Worst(const std::vector<Rgba>& image, const Rgba& want) {
    Difference d;
    for (size_t i = 0; i < image.size(); ++i) {
        const Rgba& p = image[i];
        for (double e : {p.r - want.r, p.g - want.g, p.b - want.b, p.a - want.a}) {
            // NaN counts as the worst difference.
            if (!(std::abs(e) <= d.worst)) {
                d = {std::isnan(e) ? INFINITY : std::abs(e), i, p};
            }
        }
    }
    return d;
}

std::string Describe(const Difference& d, const Rgba& want) {
    return "worst " + std::to_string(d.worst) + " at pixel " + std::to_string(d.at % SceneReference::Width()) + ", " +
           std::to_string(d.at / SceneReference::Width()) + ": (" + std::to_string(d.got.r) + ", " +
           std::to_string(d.got.g) + ", " + std::to_string(d.got.b) + ", " + std::to_string(d.got.a) + ") for (" +
           std::to_string(want.r) + ", " + std::to_string(want.g) + ", " + std::to_string(want.b) + ", " +
           std::to_string(want.a) + ")";
}

/// The window at the scene's own size: scene e's checks read the scene colour the guest writes out,
/// and its eight frames, each scaled up to a larger window, would spend most of a run on lavapipe.
std::pair<std::string, std::string> UnscaledWindow() {
    return {"KQ_WINDOW_SIZE", std::to_string(SceneReference::Width()) + "x" + std::to_string(SceneReference::Height())};
}

// Each run: settings, the environment, whether the camera moves, and what every pixel of the
// scene colour must be within `error` of. The reconstruction of a flat colour is that colour, so
// the motion view's luma is the drawn colour's; 16-bit floats hold every expected value within
// 0.0005. With no upscaler the scene colour is what was drawn, exactly, and no working images are
// made; with one, its images are made once, at the first frame whose camera has a previous one.
TEST(SceneUpscaled, TheMergeShowsTheCameraMotionAndKeepsTheDrawnColour) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const Rgba drawn{SCENE_E_RED, SCENE_E_GREEN, SCENE_E_BLUE, SCENE_E_ALPHA};
    const double depth = SCENE_E_A + SCENE_E_B / SCENE_E_Z;
    const std::array<double, 2> moving =
        MotionOf(CameraAt(SCENE_E_STEP * (SCENE_E_FRAMES - 2)), CameraAt(SCENE_E_STEP * (SCENE_E_FRAMES - 1)),
                 SceneReference::Width() / 2, SceneReference::Height() / 2, depth);
    // A sideways step moves every pixel of the flat scene by the same amount, along x only.
    ASSERT_GT(std::abs(moving[0]), 1.0);
    ASSERT_LT(std::abs(moving[0]), 8.0);
    ASSERT_NEAR(moving[1], 0.0, 1e-9);
    struct Case {
        const char* name;
        const char* settings;
        const char* upscaler_env; ///< KQ_UPSCALER, or empty
        bool still;
        Rgba want;
        double error;
        const char* context; ///< the line of the working images made at the first reconstruction, or empty
    };
    const char* taa = "TAA: context 640x360 -> 640x360 (HDR scene color)";
    const char* fsr3 = "Upscaler: FSR 3 context 640x360 -> 640x360 (HDR scene color)";
    const Case cases[] = {
        {"taa_motion", "upscaler=taa\ndebug_view=2\n", "", false, MotionView(drawn, moving), 0.002, taa},
        {"fsr3_motion", "upscaler=fsr3\ndebug_view=2\n", "", false, MotionView(drawn, moving), 0.002, fsr3},
        {"taa_still", "upscaler=taa\ndebug_view=0\n", "", true, drawn, 0.004, taa},
        {"fsr3_still", "upscaler=fsr3\ndebug_view=0\n", "", true, drawn, 0.004, fsr3},
        {"fsr3_still_motion", "upscaler=fsr3\ndebug_view=2\n", "", true, MotionView(drawn, {0.0, 0.0}), 0.002, fsr3},
        {"none", "debug_view=2\n", "none", false, drawn, 0.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(TestDir() + "/" + c.name);
        std::ofstream(TestDir() + "/" + c.name + "/quenrow.ini") << c.settings << "show_fps=0\n";
        SceneRun::Env env = {UnscaledWindow()};
        if (c.upscaler_env[0] != '\0') {
            env.emplace_back("KQ_UPSCALER", c.upscaler_env);
        }
        const SceneRun::Run run = RunScene('e', c.name, env, c.still ? "still" : "");
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(Occurrences(run.result.out, "scene: frames=" + std::to_string(SCENE_E_FRAMES) + "\n"), 1u)
            << run.result.out;
        ExpectNoValidationAndNoProxyCopies(run.result, c.name);
        if (c.context[0] != '\0') {
            EXPECT_EQ(Occurrences(run.result.out, c.context), 1u) << run.result.out;
        } else {
            EXPECT_EQ(run.result.out.find(" context "), std::string::npos) << run.result.out;
        }
        const std::vector<Rgba> image = HalfImage(ReadFile(run.dir + "/user/temp0/scene_e.rgba16f"));
        ASSERT_EQ(image.size(), size_t{SceneReference::Width()} * SceneReference::Height());
        const Difference d = Worst(image, c.want);
        EXPECT_LE(d.worst, c.error) << Describe(d, c.want) << "\n" << run.result.out;
    }
}

// Scene f: a 1920x1080 scene pass of five colour targets and depth, a UI draw into target 0 and a
// display pass showing target 0, with the upscaler chosen in the settings file at a 2560x1440
// output (raster 1280x720). Once the output is applied (the second frame) the scene pass renders
// into the proxies, the UI draw into the UI image at the output size over the scene scaled to it,
// and the display pass into the host display image that the presenter receives and dumps. With
// the upscaler off the display buffer equals the reference at the guest's size.
TEST(SceneUpscaled, AFullSizeScenePassIsReducedAndItsUiIsComposedAtTheOutputSize) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    constexpr uint32_t OutputWidth = 2560, OutputHeight = 1440;
    const std::string target = " [R8G8B8A8Unorm 1920x1080 eligible true bound 0 rebind 0 level 0 layer 0]";
    std::string reduced = "Scene pass: reduced 1 pass vs 5c3e0001 ps 5c3e0006 mrt 0x1f samples 1 raster_scaling true:";
    for (int i = 0; i < 5; ++i) {
        reduced += target;
    }
    reduced += " depth [D32Sfloat 1920x1080 eligible true]\n";
    struct Case {
        const char* name;
        const char* settings;
        bool upscaled;
    };
    for (const Case& c : {Case{"ui_fsr3", "upscaler=fsr3\npreset=3\noutput_res=2560x1440\n", true},
                          Case{"ui_off", "upscaler=off\n", false}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = TestDir() + "/" + c.name;
        fs::remove_all(dir); // no dump of an earlier run
        fs::create_directories(dir);
        std::ofstream(dir + "/quenrow.ini") << c.settings << "show_fps=0\n";
        std::ofstream(dir + "/present-trigger").put('1');
        const SceneRun::Run run = RunScene('f', c.name, {{"KQ_PRESENT_DUMP_TRIGGER", dir + "/present-trigger"}});
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        const std::string& out = run.result.out;
        EXPECT_EQ(Occurrences(out, "scene: frames=" + std::to_string(SceneReference::UiFrames()) + "\n"), 1u) << out;
        EXPECT_TRUE(SceneRun::NoValidationMessages(run.result.err));
        const std::string present = run.dir + "/dump/f000_present_2560x1440_rgba.raw";
        if (!c.upscaled) {
            EXPECT_EQ(out.find("Scene pass: reduced 1"), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(present));
            EXPECT_TRUE(fs::exists(dir + "/present-trigger")) << "no host display image, so no present dump";
            const SceneReference::Frame frame = SceneReference::Render('f');
            ExpectMatches(frame, ReadFile(run.dir + "/dump/display_000_1920x1080.raw"), "display dump");
            continue;
        }
        // The scene pass of the frame after the debug trigger, and nothing else, is reduced.
        EXPECT_EQ(Occurrences(out, reduced), 1u) << out;
        EXPECT_EQ(Occurrences(out, "Scene pass: reduced 1 "), 1u) << out;
        const char* composition = "UI: native composition 2560x1440 (scene 1280x720), independent of FSR history\n";
        EXPECT_EQ(Occurrences(out, composition), 1u) << out;
        EXPECT_EQ(Occurrences(out, "Display: host buffer 2560x1440 (live)\n"), 1u) << out;
        EXPECT_EQ(out.find("Upscaler: pass not redirected"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir + "/present-trigger")) << "the present dump took its trigger";
        // The picture the presenter received: the scene scaled up from the raster (its edges
        // blurred over a few pixels), the UI quad drawn at the output size.
        const SceneReference::Frame frame = SceneReference::RenderUi(OutputWidth, OutputHeight, 4.0);
        const std::vector<uint8_t> image = ReadFile(present);
        ASSERT_EQ(image.size(), size_t{OutputWidth} * OutputHeight * 4) << present;
        const SceneReference::Comparison comparison = SceneReference::Compare(frame, image);
        EXPECT_EQ(comparison.inner_mismatches, 0u) << comparison.first;
        EXPECT_LE(comparison.edge_mismatches, OutputWidth * OutputHeight / 100);
        // The UI quad covers output pixels 640..1599 by 900..1259 with sharp edges: the pixels on
        // both sides of each edge are exact, as a quad drawn at 1920x1080 and scaled up would not be.
        const auto expect_pixel = [&](uint32_t x, uint32_t y) {
            const size_t at = (size_t{y} * OutputWidth + x) * 4;
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(image[at + k], frame.rgba[at + k], 2) << x << "," << y << " channel " << k;
            }
        };
        for (const auto& [x, y] : {std::pair{639u, 1080u}, std::pair{640u, 1080u}, std::pair{1599u, 1080u},
                                   std::pair{1600u, 1080u}, std::pair{1000u, 899u}, std::pair{1000u, 900u},
                                   std::pair{1000u, 1259u}, std::pair{1000u, 1260u}}) {
            expect_pixel(x, y);
        }
        EXPECT_EQ(frame.rgba[(size_t{1080} * OutputWidth + 640) * 4 + 1], 255) << "inside the UI quad";
        EXPECT_NE(frame.rgba[(size_t{1080} * OutputWidth + 639) * 4 + 1], 255) << "outside the UI quad";
    }
}

// FSR 4 without its files on this machine: the reason once, the fallback to FSR 3.1, whose context
// reconstructs the later frames, and the drawn colour kept; FSR 4.1.1 without its folder says where
// to set it up. With a synthetic model folder (its post pass a bilinear upscale) FSR 4 itself
// reconstructs the flat colour, its depth target barriered as depth.
#ifdef KQ_FSR4_SYNTHETIC_ASSETS
TEST(SceneUpscaled, FsrFourFallsBackToFsrThreeOneWithoutItsFilesAndRunsOnASyntheticModel) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const Rgba drawn{SCENE_E_RED, SCENE_E_GREEN, SCENE_E_BLUE, SCENE_E_ALPHA};
    // The synthetic model's folder: every preset at the scene's size.
    const std::string synthetic = TestDir() + "/fsr4_v07_assets";
    for (int preset = 0; preset <= 4; ++preset) {
        const std::string command = std::string(KQ_FSR4_SYNTHETIC_ASSETS) + " '" + synthetic + "' " +
                                    std::to_string(preset) + " " + std::to_string(SceneReference::Width()) + " " +
                                    std::to_string(SceneReference::Height());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const struct {
        const char* name;
        const char* upscaler;
        std::string folder;
        const char* line; ///< printed once
        bool falls_back;
    } cases[] = {
        {"fsr4_missing", "fsr4", TestDir() + "/no_fsr4", "Upscaler: FSR 4 unavailable: missing ", true},
        {"fsr411_missing", "fsr411", TestDir() + "/no_fsr4", "Upscaler: FSR 4 unavailable: FSR 4.1.1: missing ", true},
        {"fsr4_synthetic", "fsr4", synthetic, "Upscaler: FSR 4 v07 INT8 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(TestDir() + "/" + c.name);
        std::ofstream(TestDir() + "/" + c.name + "/quenrow.ini") << "debug_view=0\nshow_fps=0\n";
        const SceneRun::Run run = RunScene('e', c.name,
                                      {{"KQ_UPSCALER", c.upscaler}, {"KQ_FSR4_DIR", c.folder}, UnscaledWindow()},
                                      "still");
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        const std::string& out = run.result.out;
        EXPECT_EQ(Occurrences(out, c.line), 1u) << out;
        if (std::string(c.upscaler) == "fsr411") {
            EXPECT_NE(out.find("(set it up in the launcher: SETUP, Set up FSR 4.1.1)"), std::string::npos) << out;
        }
        const std::size_t fallback = out.find("Upscaler: falling back to FSR 3.1\n");
        const std::size_t context = out.find("Upscaler: FSR 3 context 640x360 -> 640x360 (HDR scene color)");
        if (c.falls_back) {
            EXPECT_EQ(Occurrences(out, "Upscaler: falling back to FSR 3.1\n"), 1u) << out;
            EXPECT_TRUE(context != std::string::npos && context > fallback) << out;
        } else {
            EXPECT_EQ(fallback, std::string::npos) << out;
            EXPECT_EQ(out.find("unavailable"), std::string::npos) << out;
        }
        ExpectNoValidationAndNoProxyCopies(run.result, c.name);
        const std::vector<Rgba> image = HalfImage(ReadFile(run.dir + "/user/temp0/scene_e.rgba16f"));
        ASSERT_EQ(image.size(), size_t{SceneReference::Width()} * SceneReference::Height());
        const Difference d = Worst(image, drawn);
        EXPECT_LE(d.worst, 0.004) << Describe(d, drawn) << "\n" << out;
    }
}
#endif

// Frame generation asked for with DLSS where neither the bridge nor the effects library is installed:
// DLSS falls back to FSR 3.1 at start with its reason, the upscaler captures the inputs of scene e,
// and the first generation fails at the FSR 3.1.6 context's creation and switches frame generation
// off; the run goes on showing the game's frames (all of them) with the validation layers silent.
TEST(SceneFrameGeneration, DlssFallsBackToFsr31AndTheFirstGenerationSwitchesItOff) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    fs::create_directories(TestDir() + "/frame_gen");
    std::ofstream(TestDir() + "/frame_gen/quenrow.ini") << "upscaler=fsr3\nshow_fps=0\n";
    const SceneRun::Run run = RunScene('e', "frame_gen", {{"KQ_FRAME_GEN", "dlss"}});
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    const std::string& out = run.result.out;
    EXPECT_EQ(Occurrences(out, "scene: frames=" + std::to_string(SCENE_E_FRAMES) + "\n"), 1u) << out;
    ExpectNoValidationAndNoProxyCopies(run.result, "frame_gen");
    const char* unavailable = "Frame generation: DLSS Frame Generation unavailable (ostlen_dlss.so and nvngx_dlss.so "
                              "are not installed); using FSR 3.1\n";
    const char* chosen = "Frame generation: FSR 3.1, 2x\n";
    const char* failed = "Frame generation: FSR 3.1 frame generation context creation failed; off\n";
    EXPECT_EQ(Occurrences(out, unavailable), 1u) << out;
    EXPECT_EQ(Occurrences(out, chosen), 1u) << out;
    EXPECT_EQ(Occurrences(out, failed), 1u) << out;
    EXPECT_LT(out.find(unavailable), out.find(chosen));
    EXPECT_LT(out.find(chosen), out.find(failed));
    EXPECT_EQ(Occurrences(run.result.err, "FSR3.1.6 "), 2u) << run.result.err;
    EXPECT_EQ(out.find("Frame generation: FSR 3.1 32"), std::string::npos) << out;
    // Switched off, the presenter releases its memory once; nothing more is tried.
    const char* released = "Frame generation: off, its memory freed\n";
    EXPECT_EQ(Occurrences(out, released), 1u) << out;
    EXPECT_LT(out.find(failed), out.find(released));
    EXPECT_EQ(Occurrences(out, "Frame generation: "), 4u) << out;
}

} // namespace

} // namespace scene_frames_test
