// The scene guest program on the real executable under an X server with lavapipe and the validation
// layers (synchronisation checks included, no message of any kind allowed): each scene is built
// through the GPU driver library, submitted, waited for by its end-of-pipe label, read back and
// flipped; its shader programs recompile to valid SPIR-V; without arguments it presents until its
// window is closed ("./quenrow.sh run"); without a Vulkan driver it ends with one line saying so.
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "kq_test_paths.h"
#include "common/types.h"
// The scene's generated data (its textures as laid out in guest memory and linearly) uses types.h.
#include "scene_data.h"
#include "scene_reference.h"
#include "gpu/child_process.h"
#include "gpu/validation_messages.h"
#include "gpu/x_window.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace scene_guest_test {

using KqTest::FindWindowOf;
using KqTest::RequestClose;

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SceneRun {
    RunResult result;
    std::string dir;
    std::vector<uint8_t> target; // what the guest read after its label
};

/// Runs the named scene; with `readback_linear` the GPU writes linear targets back to guest memory.
SceneRun RunScene(char scene, std::vector<std::pair<std::string, std::string>> env = {},
                  bool readback_linear = true) {
    SceneRun run;
    run.dir = TestDir() + "/" + std::string(1, scene);
    fs::create_directories(run.dir + "/game");
    env.insert(env.end(), {{"TQ_GAME_ARGS", std::string(1, scene)},
                           {"KQ_CONFIG", run.dir + "/quenrow.ini"},
                           {"KQ_GPU_USER_DIR", run.dir + "/user"},
                           {"KQ_DUMP_SHADERS", "1"}});
    env.insert(env.end(), KqTest::ValidationEnv().begin(), KqTest::ValidationEnv().end());
    if (readback_linear) {
        env.emplace_back("KQ_READBACK_LINEAR", "1");
    }
    run.result = RunQuenrow({KQ_SCENE_BOOT, "--app0", run.dir + "/game", "--user", run.dir + "/user"}, env);
    run.target = ReadFile(run.dir + "/user/temp0/scene_" + std::string(1, scene) + ".rgba");
    return run;
}

/// The recompiled modules the pipeline cache dumped under `dir`.
std::vector<std::string> ShaderDumps(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Only the dumps: the disk cache keeps its own SPIR-V files in its folder.
        if (entry.is_regular_file() && entry.path().extension() == ".spv" &&
            entry.path().parent_path().filename() == "dumps") {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

TEST(SceneGuest, EachSceneRunsToItsFlipWithValidShadersOverTheClearedBackground) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    for (const char scene : {'a', 'b', 'c'}) {
        SCOPED_TRACE(std::string("scene ") + scene);
        const SceneRun run = RunScene(scene);
        const RunResult& r = run.result;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string written =
            "scene: written=" + std::to_string(SceneReference::Width() * SceneReference::Height() * 4) + "\n";
        for (const std::string& line : {std::string("scene: register=0\n"), std::string("scene: submit=0\n"),
                                        std::string("scene: label=0\n"), std::string("scene: frame end=0\n"),
                                        written, std::string("scene: flip=0\n"),
                                        std::string("scene: flipped=0\n")}) {
            EXPECT_TRUE(Has(r.out, line)) << line << r.out;
        }
        EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
        // Outside every primitive the target keeps the background the guest wrote before drawing.
        ASSERT_EQ(run.target.size(), size_t{SceneReference::Width()} * SceneReference::Height() * 4);
        const SceneReference::Comparison c = SceneReference::Compare(SceneReference::Render(scene), run.target);
        EXPECT_EQ(c.background_mismatches, 0u) << c.first;

        // A vertex and a pixel program, each valid SPIR-V.
        const std::vector<std::string> modules = ShaderDumps(run.dir);
        EXPECT_EQ(modules.size(), 2u);
        for (const std::string& module : modules) {
            const std::string command = "spirv-val --target-env vulkan1.3 '" + module + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << module;
        }
    }
}

// Scene o's pixel program, compiled by llc-15, interpolates at barycentrics it moves a quarter pixel
// to the right: lavapipe has no per-vertex fragment inputs, so the run stops with the recompiler's
// line naming the shader, the instruction and why, instead of drawing at the pixel centres.
TEST(SceneGuest, InterpolationAtComputedBarycentricsStopsNamingTheShaderOnLavapipe) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const SceneRun run = RunScene('o');
    const RunResult& r = run.result;
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "scene: label=0\n")) << "the draw never ran: " << r.out;
    const std::regex line{"Shader fs_0x[0-9a-f]{16}: v_interp_p1_f32 v2, v2, attr0\\.x at 0x60: interpolation at "
                          "barycentrics the program computed needs per-vertex inputs, which this GPU lacks\n"};
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
    EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
}

/// The 37 header words and the data of a DDS file.
struct Dds {
    std::vector<uint32_t> header;
    std::vector<uint8_t> data;
};

Dds ParseDds(const std::vector<uint8_t>& file) {
    Dds dds;
    if (file.size() < 148) {
        return dds;
    }
    dds.header.resize(37);
    std::memcpy(dds.header.data(), file.data(), 148);
    dds.data.assign(file.begin() + 148, file.end());
    return dds;
}

// Scene b draws into its registered display buffer, so its two textures are dumped: one DDS file
// each, with the header the DDS layout gives a 64 x 64 RGBA8 and BC1 texture, holding the
// scene's texels and its BC1 blocks in row order.
TEST(SceneGuest, TheTextureDumpSavesSceneBsTwoTexturesAsDdsFiles) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dump = TestDir() + "/tex_dump";
    fs::remove_all(dump);
    fs::create_directories(dump);
    const SceneRun run = RunScene('b', {{"KQ_TQ_TEX_DUMP", dump}});
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dump)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 2u) << run.result.out;
    const std::vector<uint8_t> texels(std::begin(scene_tex0_linear), std::end(scene_tex0_linear));
    const std::vector<uint8_t> blocks(std::begin(scene_tex1_linear), std::end(scene_tex1_linear));
    bool rgba_seen = false;
    bool bc1_seen = false;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(Has(run.result.out, "Texture dump: " + path.string() + "\n")) << run.result.out;
        const Dds dds = ParseDds(ReadFile(path.string()));
        ASSERT_EQ(dds.header.size(), 37u);
        const bool bc1 = dds.header[32] == 71;
        // Magic, size, flags, height, width, pitch or linear size, depth, mip count.
        const std::vector<uint32_t> head{0x20534444, 124, bc1 ? 0x81007u : 0x100Fu, 64, 64, bc1 ? 2048u : 256u, 0, 1};
        EXPECT_EQ(std::vector<uint32_t>(dds.header.begin(), dds.header.begin() + 8), head);
        for (int w = 8; w < 19; ++w) {
            EXPECT_EQ(dds.header[w], 0u) << "reserved word " << w;
        }
        // The pixel format block: size, four-character code flag, "DX10", no bit count or masks.
        EXPECT_EQ(std::vector<uint32_t>(dds.header.begin() + 19, dds.header.begin() + 27),
                  (std::vector<uint32_t>{32, 4, 0x30315844, 0, 0, 0, 0, 0}));
        EXPECT_EQ(std::vector<uint32_t>(dds.header.begin() + 27, dds.header.begin() + 32),
                  (std::vector<uint32_t>{0x1000, 0, 0, 0, 0}));
        // The DX10 block: the DXGI format, a 2D texture, one layer.
        EXPECT_EQ(std::vector<uint32_t>(dds.header.begin() + 32, dds.header.end()),
                  (std::vector<uint32_t>{bc1 ? 71u : 28u, 3, 0, 1, 0}));
        if (bc1) {
            bc1_seen = true;
            EXPECT_EQ(dds.data, blocks);
            EXPECT_NE(path.filename().string().find("_64x64_Bc1RgbaUnormBlock_"), std::string::npos);
        } else {
            rgba_seen = true;
            EXPECT_EQ(dds.data, texels);
            EXPECT_NE(path.filename().string().find("_64x64_R8G8B8A8Unorm_"), std::string::npos);
        }
    }
    EXPECT_TRUE(rgba_seen);
    EXPECT_TRUE(bc1_seen);
}

/// The PPM (P6, 8 bits) djpeg makes of a JPEG file: width, height and RGB bytes.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const {
        return &rgb[(static_cast<size_t>(y) * width + x) * 3];
    }
};

Picture Decode(const std::string& jpeg, const std::string& ppm) {
    Picture picture;
    const std::string command = "djpeg -pnm -outfile '" + ppm + "' '" + jpeg + "'";
    if (std::system(command.c_str()) != 0) {
        return picture;
    }
    const std::vector<uint8_t> bytes = ReadFile(ppm);
    const std::string text(bytes.begin(), bytes.end());
    // "P6\n<width> <height>\n255\n" then the samples.
    int maxval = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &maxval, &consumed) != 3 ||
        maxval != 255) {
        return {};
    }
    const size_t start = static_cast<size_t>(consumed) + 1;
    const size_t size = static_cast<size_t>(picture.width) * picture.height * 3;
    if (bytes.size() < start + size) {
        return {};
    }
    picture.rgb.assign(bytes.begin() + start, bytes.begin() + start + size);
    return picture;
}

// The photo mode draws scene a's triangle into a 1024 x 1024 linear target whose guest copy stays
// the background (no linear write-back here) and encodes that copy: the photo readback puts the
// GPU's picture there first, so the JPEG shows the triangle with its vertex colours.
TEST(SceneGuest, ThePhotoModeEncodesTheGpusPictureOfItsTarget) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const SceneRun run = RunScene('p', {}, false);
    const RunResult& r = run.result;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string line : {"scene: photo service=0\n", "scene: label=0\n", "scene: encoder=0\n",
                                   "scene: encoded=0\n", "scene: jpeg written=0\n"}) {
        EXPECT_TRUE(Has(r.out, line)) << line << r.out;
    }
    EXPECT_FALSE(Has(r.out, "photo target not read back")) << r.out;
    EXPECT_TRUE(KqTest::NoValidationMessages(r.err));

    const Picture picture = Decode(run.dir + "/user/temp0/scene_p.jpg", run.dir + "/scene_p.ppm");
    ASSERT_EQ(picture.width, 1024);
    ASSERT_EQ(picture.height, 1024);
    // Points of the triangle (clip x, y; row 0 at y = -1) by their vertex weights, and the colour
    // the vertex colours (red, green, blue) give them; the corners keep the background.
    const double vertices[3][2] = {{-0.8, -0.7}, {0.75, -0.4}, {-0.2, 0.85}};
    struct Point {
        double weights[3];
    };
    const Point inside[] = {{{1.0 / 3, 1.0 / 3, 1.0 / 3}}, {{0.7, 0.15, 0.15}}, {{0.15, 0.7, 0.15}}, {{0.15, 0.15, 0.7}}};
    constexpr int Tolerance = 24;
    for (const Point& p : inside) {
        double cx = 0, cy = 0;
        for (int v = 0; v < 3; ++v) {
            cx += p.weights[v] * vertices[v][0];
            cy += p.weights[v] * vertices[v][1];
        }
        const int x = static_cast<int>((cx + 1) * 512);
        const int y = static_cast<int>((cy + 1) * 512);
        const uint8_t* rgb = picture.At(x, y);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(rgb[c], p.weights[c] * 255, Tolerance) << "at " << x << "," << y << " channel " << c;
        }
    }
    const uint8_t background[3] = {0x10, 0x20, 0x30};
    for (const auto& [x, y] : {std::pair{8, 8}, std::pair{1015, 8}, std::pair{8, 1015}, std::pair{1015, 1015}}) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(picture.At(x, y)[c], background[c], Tolerance) << "at " << x << "," << y;
        }
    }
}

// What "./quenrow.sh run" starts with a display: scene b, flipped frame after frame until the
// window closes, which ends the process normally.
TEST(SceneGuest, WithoutArgumentsPresentsUntilTheWindowIsClosed) {
    Display* display = KqTest::OpenDisplay();
    ASSERT_NE(display, nullptr) << "needs an X server";
    const std::string dir = TestDir();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.push_back("KQ_CONFIG=" + dir + "/quenrow.ini");
    env_text.push_back("KQ_GPU_USER_DIR=" + dir + "/user");
    std::string program = std::string(KQ_BINARY_DIR) + "/src/quenrow";
    std::string boot = KQ_SCENE_BOOT;
    std::string user_flag = "--user";
    std::string user = dir + "/user";
    std::vector<char*> argv = {program.data(), boot.data(), user_flag.data(), user.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    int out = -1;
    ASSERT_TRUE(KqTest::SpawnWithStdout(argv.data(), envp.data(), pid, out));

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!KqTest::ReadAvailable(out, text)) {
            break;
        }
        if (!closed && Has(text, "scene: presenting until the window is closed\n")) {
            // A few more frames go by before the close.
            usleep(300 * 1000);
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
    EXPECT_TRUE(Has(text, "scene: flipped=0\n")) << text;
    EXPECT_FALSE(Has(text, "scene: written=")) << "only a named scene writes its target";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With a display but no Vulkan driver (a driver manifest that does not exist), the run ends before
// any window with one line saying so, as a load error.
TEST(SceneGuest, WithoutAVulkanDriverEndsWithOneLineSayingSo) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dir = TestDir();
    const std::string missing = dir + "/no_such_icd.json";
    const char* saved = std::getenv("VK_DRIVER_FILES");
    const std::string restore = saved != nullptr ? saved : "";
    // RunQuenrow passes this process's environment on, and the first entry of a name wins.
    setenv("VK_DRIVER_FILES", missing.c_str(), 1);
    const RunResult r = RunQuenrow({KQ_SCENE_BOOT, "--user", dir + "/user"},
                                   {{"KQ_CONFIG", dir + "/quenrow.ini"}, {"KQ_GPU_USER_DIR", dir + "/user"}});
    if (saved != nullptr) {
        setenv("VK_DRIVER_FILES", restore.c_str(), 1);
    } else {
        unsetenv("VK_DRIVER_FILES");
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') {
        err.pop_back();
    }
    const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    EXPECT_EQ(last, "ERROR: Vulkan: no Vulkan driver was found (VK_DRIVER_FILES=" + missing + ")") << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "surface")) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "GPU: window and Vulkan presenter ready")) << r.out;
}

} // namespace scene_guest_test
