// End to end: the runtime runs a guest program that uses the file and save-data calls as the game
// does, on a game folder and a user folder.
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kq_test_paths.h"
#include "file_test_util.h"
#include "src/startup/guest_run.h"

extern char** environ;

namespace guest_files_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// A param.sfo holding one text entry.
std::vector<uint8_t> Sfo(const std::string& key, const std::string& value) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    const uint32_t keys = 20 + 16, data = keys + static_cast<uint32_t>(key.size() + 1);
    const uint32_t length = static_cast<uint32_t>(value.size() + 1);
    put(0x46535000, 4);
    put(0x101, 4);
    put(keys, 4);
    put(data, 4);
    put(1, 4);
    put(0, 2);
    put(0x0204, 2);
    put(length, 4);
    put(length, 4);
    put(0, 4);
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0);
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
    return out;
}

class GuestFiles : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        kqboot::BuildSpec spec;
        spec.main_path = KQ_FILES_GUEST;
        spec.version = 2;
        boot = Path("boot.bin");
        kqboot::write_file(boot, kqboot::build_boot(spec).file.serialize());
        WriteFile(Path("game/data/hello.txt"), "hello from the game");
        WriteFile(Path("game/sce_sys/icon0.png"), "icon");
        WriteFile(Path("game/sound/voice.fsb"), "12345");
        // A mod: a file of the mods folder linked into the game folder.
        WriteFile(Path("mods/textures.bin"), "modded");
        symlink(Path("mods/textures.bin").c_str(), Path("game/textures.bin").c_str());
        kqboot::write_file(Path("game/sce_sys/param.sfo"), Sfo("TITLE_ID", "CUSA00042"));
        save = Path("user/savedata/1/CUSA00042/SLOT1");
    }

    std::vector<std::string> Args() const {
        return {boot, "--cpu-only", "--app0", Path("game"), "--user", Path("user")};
    }
    RunResult Run(const std::string& mode) const { return RunQuenrow(Args(), {{"TQ_GAME_ARGS", mode}}); }

    std::string boot, save;
};

TEST_F(GuestFiles, GameFilesThroughTheKernelCalls) {
    const RunResult r = Run("files");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* expected : {
             "open=3\nread=hello from the game\nfstat=0\nsize=19\nclose=0\n",
             "relative=hello from the game\n",
             "write into the game=0x000000008002001e\n",
             "missing=0x0000000080020002\n",
             "posix missing=-1\n",
             "entry=.\n",
             "entry=param.sfo\n",
             "entry=icon0.png\n",
             "write=20\n",
             "Runtime: files opened=",
         }) {
        EXPECT_TRUE(Has(r.out, expected)) << expected << "\n" << r.out;
    }
    EXPECT_EQ(ReadFile(Path("user/temp0/out.txt")), "written by the guest");
    EXPECT_FALSE(Exists(Path("game/new.txt")));
}

TEST_F(GuestFiles, TracesShowOpensReadsAndSaveCommits) {
    const std::vector<std::pair<std::string, std::string>> traces = {
        {"KQ_FILE_TRACE", "1"}, {"KQ_SAVE_TRACE", "1"}, {"KQ_AUDIO_TRACE", "1"},
        {"KQ_MOD_TRACE", "1"},  {"KQ_MODS_DIR", Path("mods")},
    };
    std::vector<std::pair<std::string, std::string>> env = traces;
    env.emplace_back("TQ_GAME_ARGS", "files");
    RunResult r = RunQuenrow(Args(), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string real_mods = RealPath(Path("mods/textures.bin"));
    for (const std::string& expected : {
             std::string("Runtime: open(/app0/missing.txt) -> not found\nmissing=0x0000000080020002\n"),
             std::string("Audio trace: open(/app0/sound/voice.fsb) -> fd 3, 5 bytes\nsound=5\n"),
             "Mods: open /app0/textures.bin -> " + real_mods + "\nmod=modded\n",
         }) {
        EXPECT_TRUE(Has(r.out, expected)) << expected << "\n" << r.out;
    }

    env = traces;
    env.emplace_back("TQ_GAME_ARGS", "save");
    r = RunQuenrow(Args(), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string real = save + "/progress.dat";
    for (const std::string& expected : {
             std::string("Save trace: open(/savedata0/progress.dat, flags 0x601) -> host "),
             ", copy " + real + ".",
             std::string("Save trace: first write to fd 3 (/savedata0/progress.dat)\nsave write=7\n"),
             std::string("Save trace: close(fd 3, /savedata0/progress.dat) commit -> 0\nsave close=0\n"),
         }) {
        EXPECT_TRUE(Has(r.out, expected)) << expected << "\n" << r.out;
    }
}

TEST_F(GuestFiles, SavesMountWriteSearchAndDelete) {
    RunResult r = Run("save");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* expected : {
             "initialize=0\n",
             "Runtime: save data 'SLOT1' mounted at /savedata0 (created)\nmount status=1\npoint=/savedata0\n",
             "save write=7\nsave close=0\n",
             "Runtime: save data param 1 set (10 bytes)\nset param=0\nicon=0\nunmount=0\n",
             "unmount again=0x00000000809f0008\n",
             "hits=1\nfound=SLOT1\n",
             "memory setup=0\nmemory set=0\nmemory get=0\nmemory=memo\nmemory beyond=0x00000000809f0000\n",
             "Runtime: save data mounts=1, memory writes=1\n",
         }) {
        EXPECT_TRUE(Has(r.out, expected)) << expected << "\n" << r.out;
    }
    EXPECT_EQ(ReadFile(save + "/progress.dat"), "level 7");
    EXPECT_EQ(ReadFile(save + ".sce_sys/icon0.png"), "PNG!");
    EXPECT_EQ(ReadFile(save + ".sce_sys/param.bin").substr(0, 10), std::string("Chapter 7\0", 10));

    r = Run("save-delete");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "mount status=0\nprogress=level 7\nunmount=0\nRuntime: save data 'SLOT1' deleted\n"
                           "delete=0\ndelete again=0x00000000809f0008\n"))
        << r.out;
    EXPECT_FALSE(Exists(save));
    EXPECT_FALSE(Exists(save + ".sce_sys"));
}

// The user folder the player names holds the saves whether or not a game folder is given, and
// nothing is made in the working folder.
TEST_F(GuestFiles, WithoutAGameFolderTheSavesGoToTheNamedUserFolder) {
    MakeDirs(Path("work"));
    const RunResult r = RunQuenrowIn(Path("work"), {boot, "--cpu-only", "--user", Path("player")},
                                     {{"TQ_GAME_ARGS", "save"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "save write=7\nsave close=0\n")) << r.out;
    EXPECT_EQ(ReadFile(Path("player/savedata/1/UNKNOWN/SLOT1/progress.dat")), "level 7");
    EXPECT_EQ(ReadFile(Path("player/savedata/1/UNKNOWN.memory/memory.dat")).size(), 32u);
    DIR* work = opendir(Path("work").c_str());
    ASSERT_NE(work, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(work)) {
        entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 ? 1 : 0;
    }
    closedir(work);
    EXPECT_EQ(entries, 0);
}

// Starts the runtime and kills it with SIGKILL once its output shows `marker`.
std::string RunAndKillAt(const std::vector<std::string>& args, const std::string& mode, const std::string& marker) {
    std::vector<std::string> argv_text = {std::string(KQ_BINARY_DIR) + "/src/quenrow"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.push_back("TQ_GAME_ARGS=" + mode);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        close(out[0]);
        return text;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(text, marker) && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text;
    return text;
}

TEST_F(GuestFiles, AWriterKilledMidSaveLeavesTheOldFileWhole) {
    ASSERT_EQ(Run("save").status, 0);
    ASSERT_EQ(ReadFile(save + "/progress.dat"), "level 7");

    const std::string out = RunAndKillAt(Args(), "save-hang", "writing\n");
    ASSERT_TRUE(Has(out, "writing\n")) << out;
    EXPECT_EQ(ReadFile(save + "/progress.dat"), "level 7");
    const std::vector<std::string> left = Temporaries(save);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(ReadFile(save + "/" + left[0]).substr(0, 8), "partial!");

    // The next mount removes the copy; the save reads as it was.
    const RunResult r = Run("save-delete");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: removed " + save + "/" + left[0] +
                               " (a save interrupted earlier; the file it would have replaced is intact)\n"
                               "Runtime: save data 'SLOT1' mounted at /savedata0 (existing)\n"
                               "mount status=0\nprogress=level 7\n"))
        << r.out;
}

} // namespace guest_files_test
