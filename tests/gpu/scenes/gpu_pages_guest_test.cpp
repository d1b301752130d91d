// The gpu-pages guest program on the real executable under an X server with lavapipe and the
// validation layer: the runtime writes event arrays and memory-export outputs into a page the GPU
// has just written (and keeps writing), in readback modes 1 and 2, with recording inline and on
// the draw pipe. Before, each of these runs waited forever on itself (a fault served under a lock
// the command processor needs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gpu/validation_messages.h"
#include "src/startup/guest_run.h"

namespace gpu_pages_guest_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Setup {
    const char* name;
    const char* readbacks;
    const char* threaded; // KQ_THREADED_RECORDING
    const char* pipe;     // KQ_DRAW_PIPE
};

// Readback modes 1 and 2, recording inline on the command processor and posted to the draw pipe.
constexpr Setup kSetups[] = {
    {"mode 1, inline", "1", "0", "0"},
    {"mode 1, draw pipe", "1", "1", "1"},
    {"mode 2, inline", "2", "0", "0"},
    {"mode 2, draw pipe", "2", "1", "1"},
};

// Runs the program in `mode` under every setup; each run ends on its own (the runner kills one
// after 60 s, which counts as a failure) with every value the guest checked right, and then
// `check` sees the run's user folder and output.
void RunEverySetup(const std::string& mode, int rounds = 28,
                   const std::function<void(const std::string& user, const std::string& out)>& check = nullptr) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    for (const Setup& setup : kSetups) {
        SCOPED_TRACE(setup.name);
        const std::string dir = TestDir();
        auto env = KqTest::ValidationEnv();
        env.insert(env.end(), {{"KQ_CONFIG", dir + "/quenrow.ini"},
                               {"KQ_GPU_USER_DIR", dir + "/user"},
                               {"KQ_READBACKS", setup.readbacks},
                               {"KQ_THREADED_RECORDING", setup.threaded},
                               {"KQ_DRAW_PIPE", setup.pipe},
                               {"TQ_GAME_ARGS", mode}});
        // A game folder of its own, so that the user folder holds what the run saves.
        std::filesystem::remove_all(dir + "/user");
        std::filesystem::create_directories(dir + "/game");
        const RunResult r = RunQuenrow({KQ_GPU_PAGES_BOOT, "--app0", dir + "/game", "--user", dir + "/user"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "gpu pages: " + mode + " rounds=" + std::to_string(rounds) + "\n")) << r.out << r.err;
        EXPECT_FALSE(Has(r.out, " expected ")) << r.out;
        EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
        if (check) {
            check(dir + "/user", r.out);
        }
    }
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The event array of sceKernelWaitEqueue in the page, during bursts of end-of-pipe interrupts.
TEST(GpuPagesGuest, AnEventArrayInAPageTheGpuWritesTakesEveryEndOfPipeEvent) {
    RunEverySetup("events");
}

// The outputs of the memory queries and the in-out addresses of the maps in the page, while
// dispatches are queued and another thread keeps changing a protection.
TEST(GpuPagesGuest, MemoryExportOutputsInAPageTheGpuWritesAreWrittenWhileItWorks) {
    RunEverySetup("memory");
}

// The save icon, a photo, a directory listing and a resolver's lookup and status with their
// buffers beginning in the page, while dispatches are queued: the host calls get the game's bytes
// (the icon and the photo files hold them) and the outputs arrive.
TEST(GpuPagesGuest, FilesListingsAndResolverOutputsInAPageTheGpuWritesArriveWhole) {
    RunEverySetup("files", 8, [](const std::string& user, const std::string& out) {
        std::string icon;
        for (int i = 0; i < 200; ++i) {
            icon.push_back(static_cast<char>(i * 7 + 11));
        }
        EXPECT_EQ(FileText(user + "/savedata/1/UNKNOWN/SLOT1.sce_sys/icon0.png"), icon);
        const std::string marker = "gpu pages: jpeg bytes=";
        const std::size_t at = out.find(marker);
        ASSERT_NE(at, std::string::npos) << out;
        const std::size_t size = std::stoul(out.substr(at + marker.size()));
        int photos = 0;
        for (const auto& entry : std::filesystem::directory_iterator(user + "/Capture Gallery/Halvaris 2")) {
            const std::string jpeg = FileText(entry.path());
            EXPECT_EQ(jpeg.size(), size) << entry.path();
            EXPECT_TRUE(jpeg.size() > 4 && jpeg.compare(0, 2, "\xFF\xD8") == 0 &&
                        jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9") == 0)
                << entry.path();
            ++photos;
        }
        EXPECT_EQ(photos, 2) << "one photo for each photo round";
    });
}

} // namespace gpu_pages_guest_test
