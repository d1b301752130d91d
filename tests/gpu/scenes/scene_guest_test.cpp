// The scene guest program on the real executable under an X server with lavapipe and the
// validation layer: each scene is built through the GPU driver library, submitted, waited for by
// its end-of-pipe label, read back and flipped; its shader programs recompile to valid SPIR-V;
// without arguments it presents until its window is closed ("./quenrow.sh run"); without a Vulkan
// driver it ends with one line saying so.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "kq_test_paths.h"
#include "scene_reference.h"
#include "gpu/child_process.h"
#include "gpu/x_window.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace {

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

SceneRun RunScene(char scene, std::vector<std::pair<std::string, std::string>> env = {}) {
    SceneRun run;
    run.dir = TestDir() + "/" + std::string(1, scene);
    fs::create_directories(run.dir + "/game");
    env.insert(env.end(), {{"TQ_GAME_ARGS", std::string(1, scene)},
                           {"KQ_CONFIG", run.dir + "/quenrow.ini"},
                           {"KQ_GPU_USER_DIR", run.dir + "/user"},
                           {"KQ_READBACK_LINEAR", "1"},
                           {"KQ_VK_VALIDATION", "1"},
                           {"KQ_DUMP_SHADERS", "1"}});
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
        EXPECT_FALSE(Has(r.err, "VUID-")) << r.err;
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

} // namespace
