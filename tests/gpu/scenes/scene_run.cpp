/*
 * Lays out a run's folder, builds its environment in layers, runs the program and returns the
 * result with the folder's path. Callers then read dumps below that path and count messages in the
 * captured output.
 */
#include "scene_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace SceneRun {

namespace fs = std::filesystem;

Run Scene(const std::string& boot, char scene, const std::string& name, const Env& extra_env,
          const std::string& args) {
    Run run;
    // The emptiness test comes first because front() on an empty string is undefined.
    run.dir = !name.empty() && name.front() == '/' ? name : TestDir() + "/" + name;
    fs::create_directories(run.dir + "/game");
    fs::create_directories(run.dir + "/dump");
    fs::create_directories(run.dir + "/user");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(run.dir + "/trigger").put('1');
    std::ofstream(run.dir + "/user/scene-debug").put('1');
    // Scene 'g' with args "24 still" gives "g 24 still"; empty args leave no trailing space.
    Env env = {{"TQ_GAME_ARGS", std::string(1, scene) + (args.empty() ? "" : " " + args)},
               {"KQ_CONFIG", run.dir + "/quenrow.ini"},
               {"KQ_GPU_USER_DIR", run.dir + "/user"},
               {"KQ_READBACK_LINEAR", "1"},
               {"KQ_FRAME_DUMP_TRIGGER", run.dir + "/trigger"},
               {"KQ_DUMP_DIR", run.dir + "/dump"},
               {"KQ_SCENE_DEBUG", "scene-debug"}};
    env.insert(env.end(), KqTest::ValidationEnv().begin(), KqTest::ValidationEnv().end());
    // Applied last, one by one, so a name repeated in extra_env ends with its last value.
    for (const auto& [key, value] : extra_env) {
        const auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == key; });
        if (same != env.end()) {
            same->second = value;
        } else {
            env.emplace_back(key, value);
        }
    }
    run.result = RunQuenrow({boot, "--app0", run.dir + "/game", "--user", run.dir + "/user"}, env);
    return run;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    // A file that cannot be opened yields an empty vector, so callers check the size.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace SceneRun
