// The two halves of the program reach each other only through their interfaces: the runtime
// (src/) includes of the GPU library only its C interface headers, and the GPU library (gpu/)
// includes of the runtime only its service header.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kq_test_paths.h"

namespace seam_test {

namespace fs = std::filesystem;

const fs::path kSource = KQ_SOURCE_DIR;

struct Include {
    fs::path file;
    int line;
    std::string target;
    bool quoted;
};

std::vector<Include> IncludesUnder(const fs::path& root) {
    static const std::regex include_line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Include> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() ||
            (extension != ".h" && extension != ".cpp" && extension != ".c" && extension != ".S" &&
             extension != ".inc")) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string text;
        for (int line = 1; std::getline(in, text); ++line) {
            std::smatch match;
            if (std::regex_search(text, match, include_line)) {
                found.push_back({entry.path(), line, match[2].str(), match[1].str() == "\""});
            }
        }
    }
    return found;
}

std::string Where(const Include& include) {
    return fs::relative(include.file, kSource).string() + ":" + std::to_string(include.line) + " includes " +
           include.target;
}

// A header of the GPU library as the runtime's include path (src/ and gpu/) finds it.
bool IsGpuHeader(const std::string& target) {
    return !fs::exists(kSource / "src" / target) &&
           (fs::exists(kSource / "gpu" / target) || fs::exists(kSource / "gpu/pelorin" / target) ||
            target.rfind("vulkan/", 0) == 0 || target.rfind("SDL", 0) == 0);
}

// A header of the runtime that a file of the GPU library reaches (no header of its own by that
// name beside it or on its include roots).
bool IsRuntimeHeader(const Include& include) {
    return fs::exists(kSource / "src" / include.target) &&
           !fs::exists(include.file.parent_path() / include.target) && !fs::exists(kSource / "gpu" / include.target) &&
           !fs::exists(kSource / "gpu/pelorin" / include.target);
}

TEST(Seam, TheRuntimeIncludesOnlyTheGpuLibrarysInterface) {
    const std::set<std::string> allowed = {"shim/kqgpu.h", "shim/kqnet.h"};
    // Audio output starts and drives SDL's audio subsystem itself, also without the GPU library;
    // the window thread keeps SDL's video and controllers. The pads read SDL's game controllers and
    // keyboard state from the game's threads, and key names follow SDL's keyboard layout. A quit the
    // game asks for is SDL's quit event, which the window thread takes.
    const std::set<std::pair<std::string, std::string>> allowed_in = {
        {"src/runtime_services.cpp", "SDL2/SDL.h"},
        {"src/runtime_audio.cpp", "SDL2/SDL.h"},
        {"src/runtime_pad_sdl.cpp", "SDL2/SDL.h"},
        {"src/runtime_input_config.cpp", "SDL2/SDL.h"},
    };
    std::vector<std::string> crossings;
    for (const Include& include : IncludesUnder(kSource / "src")) {
        const std::string file = fs::relative(include.file, kSource).string();
        if (allowed.count(include.target) == 0 && allowed_in.count({file, include.target}) == 0 &&
            IsGpuHeader(include.target)) {
            crossings.push_back(Where(include));
        }
    }
    EXPECT_EQ(crossings, std::vector<std::string>{});
}

TEST(Seam, TheGpuLibraryIncludesOnlyTheRuntimesServiceHeader) {
    std::vector<std::string> crossings;
    for (const Include& include : IncludesUnder(kSource / "gpu")) {
        if (include.quoted && include.target != "runtime_gpu_services.h" && IsRuntimeHeader(include)) {
            crossings.push_back(Where(include));
        }
    }
    EXPECT_EQ(crossings, std::vector<std::string>{});
}

} // namespace seam_test
