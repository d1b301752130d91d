// End to end: the runtime runs a guest program that uses the file and save-data calls as the game
// does, on a game folder and a user folder.
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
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
    void FullDisk();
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
    EXPECT_TRUE(FolderEntries(Path("work")).empty());
}

// Whether `path` holds `size` bytes of `fill`; a short account of what it holds otherwise.
testing::AssertionResult Holds(const std::string& path, size_t size, char fill) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return testing::AssertionFailure() << path << " cannot be read";
    }
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(f);
    const size_t other = text.find_first_not_of(fill);
    if (text.size() == size && other == std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << path << " holds " << text.size() << " bytes, '"
                                       << (text.empty() ? ' ' : text[0]) << "' first"
                                       << (other != std::string::npos ? ", another byte at " + std::to_string(other) : "")
                                       << "; expected " << size << " of '" << fill << "'";
}

// Fills the file system holding `folder` with the file `filler` until at most `room` bytes are free
// (0: until it takes nothing more).
void FillDisk(const std::string& folder, const std::string& filler, uint64_t room) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << filler;
    static char block[65536];
    for (;;) {
        struct statvfs vfs{};
        ASSERT_EQ(statvfs(folder.c_str(), &vfs), 0);
        const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (room != 0 && free <= room) {
            break;
        }
        const size_t chunk = room != 0 ? std::min<uint64_t>(sizeof(block), free - room) : sizeof(block);
        if (write(fd, block, chunk) <= 0) {
            ASSERT_EQ(room, 0u) << "the disk filled before the room was left";
            break;
        }
    }
    close(fd);
}

// Run in a child that has made the tmpfs at Path("disk") in a mount namespace of its own.
void GuestFiles::FullDisk() {
    const std::string user = Path("disk/user");
    const std::string slot = user + "/savedata/1/CUSA00042/SLOT1";
    const std::string meta = slot + ".sce_sys";
    const std::string memory = user + "/savedata/1/CUSA00042.memory/memory.dat";
    const std::string log = user + "/trophies.log";
    const std::string filler = Path("disk/filler");
    const auto run = [&](const std::string& mode) {
        return RunQuenrow({boot, "--cpu-only", "--app0", Path("game"), "--user", user}, {{"TQ_GAME_ARGS", mode}});
    };
    const std::string no_room = std::strerror(ENOSPC);
    const std::string refused = "=0x000000008002001c\n";
    const std::string internal = "=0x00000000809f000b\n";
    auto whole = [&](char fill) {
        EXPECT_TRUE(Holds(slot + "/big.dat", 1024 * 1024, fill));
        EXPECT_TRUE(Holds(slot + "/small.dat", 64 * 1024, fill));
        EXPECT_EQ(ReadFile(meta + "/param.bin").substr(0, 4), std::string(3, fill) + '\0');
        EXPECT_TRUE(Holds(meta + "/icon0.png", 4096, fill));
        EXPECT_TRUE(Holds(memory, 65536, fill));
        for (const std::string& folder : {slot, meta, memory.substr(0, memory.rfind('/'))}) {
            EXPECT_TRUE(Temporaries(folder).empty()) << folder;
        }
    };

    // Generation a, with room.
    for (const char* mode : {"disk-save big.dat 1024 1 a", "disk-save small.dat 64 1 a", "disk-meta a"}) {
        const RunResult r = run(mode);
        ASSERT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
        EXPECT_FALSE(Has(r.out, "=0x00000000800") || Has(r.out, "=0x00000000809")) << mode << "\n" << r.out;
    }
    whole('a');

    // 512 KiB of room: a truncated 1 MiB rewrite fails at a write, and close says so too; a rewrite
    // of the old content cannot even make its copy.
    FillDisk(user, filler, 512 * 1024);
    RunResult r = run("disk-save big.dat 1024 1 b");
    EXPECT_TRUE(Has(r.out, "write" + refused) && Has(r.out, "close" + refused)) << r.out;
    EXPECT_TRUE(Has(r.err, "Runtime: save file /savedata0/big.dat not replaced (" + no_room + "); the old one is kept\n"))
        << r.err;
    r = run("disk-save big.dat 1024 0 b");
    EXPECT_TRUE(Has(r.out, "open" + refused)) << r.out;
    EXPECT_TRUE(Has(r.err, "Runtime: save file /savedata0/big.dat cannot be opened for writing (" + no_room + ")\n"))
        << r.err;
    whole('a');

    // No room at all. The trophy log's last page has six bytes left: a line that does not fit is
    // taken back, never left cut.
    std::string lines;
    for (int i = 0; i < 680; ++i) {
        lines += "1 100\n";
    }
    lines += "1 1000000\n";
    WriteFile(log, lines);
    ASSERT_EQ(ReadFile(log).size(), 4090u);
    FillDisk(user, filler, 0);
    r = run("disk-save big.dat 64 1 c");
    EXPECT_TRUE(Has(r.out, "write" + refused + "written=0\nclose" + refused)) << r.out;
    r = run("disk-save fresh.dat 4 1 c");
    EXPECT_TRUE(Has(r.out, "close" + refused)) << r.out;
    EXPECT_FALSE(Exists(slot + "/fresh.dat"));
    r = run("disk-meta c");
    for (const std::string& refusal : {"param" + internal, "icon" + internal, "memory" + internal}) {
        EXPECT_TRUE(Has(r.out, refusal)) << refusal << "\n" << r.out;
    }
    for (const std::string& file : {meta + "/param.bin", meta + "/icon0.png", memory}) {
        EXPECT_TRUE(Has(r.out, "Runtime: save data " + file + " not written (" + no_room + "); the old one is kept\n"))
            << file << "\n" << r.out;
    }
    EXPECT_TRUE(Has(r.err, "Runtime: trophy 3 could not be saved to " + user + "/trophies/1.txt (" + no_room + ")\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "Runtime: trophy 3 could not be added to " + log + " (" + no_room + ")\n")) << r.err;
    EXPECT_EQ(ReadFile(log), lines);
    whole('a');

    // Room again: the next save goes through whole.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (const char* mode : {"disk-save big.dat 1024 1 d", "disk-save small.dat 64 0 d", "disk-meta d"}) {
        r = run(mode);
        ASSERT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
        EXPECT_FALSE(Has(r.out, "=0x00000000800") || Has(r.out, "=0x00000000809")) << mode << "\n" << r.out;
    }
    whole('d');
    EXPECT_TRUE(Has(ReadFile(user + "/trophies/1.txt"), "\n4 ") || ReadFile(user + "/trophies/1.txt").starts_with("4 "));
    EXPECT_EQ(ReadFile(log).substr(0, lines.size()), lines);

    // A user folder that cannot be written, or made, stops the run before the game.
    ASSERT_EQ(mount(nullptr, Path("disk").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    const std::string read_only = std::strerror(EROFS);
    for (const std::string& folder : {user, Path("disk/other")}) {
        r = RunQuenrow({boot, "--cpu-only", "--app0", Path("game"), "--user", folder}, {{"TQ_GAME_ARGS", "save"}});
        EXPECT_EQ(r.status, 1) << folder;
        EXPECT_EQ(r.err, "ERROR: user folder " + folder + ": " + read_only + "\n");
        EXPECT_FALSE(Has(r.out, "Entering original x86-64 code")) << r.out;
    }
}

// Through the real executable, with the user folder on an 8 MiB tmpfs of its own: a save file
// rewritten with and without truncation, with some room and with none, and the parameters, icon,
// save-data memory and a trophy with none. The game is told, the runtime names the file and the
// reason, every previous file stays whole, and once there is room the next save goes through.
// Then the file system is made read-only: the user folder is refused at start.
TEST_F(GuestFiles, AFullDiskNeverCostsTheSaveThatWasThere) {
    MakeDirs(Path("disk"));
    std::fflush(nullptr);
    constexpr int kNoNamespace = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", Path("disk").c_str(), "tmpfs", 0, "size=8m") != 0) {
            std::printf("no private mount namespace with a tmpfs: %s\n", std::strerror(errno));
            std::fflush(stdout);
            _exit(kNoNamespace);
        }
        FullDisk();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs here (it needs CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// Damaged files at start are named; what they still hold survives the rewrite, and a damaged
// parameter file is kept beside it first.
TEST_F(GuestFiles, DamagedFilesAtStartAreNamedAndWhatWasReadableSurvives) {
    ASSERT_EQ(Run("disk-meta a").status, 0);
    const std::string param = save + ".sce_sys/param.bin";
    std::string record = ReadFile(param);
    ASSERT_EQ(record.size(), 1328u);
    record.replace(128, 10, "the bridge");
    WriteFile(param, record.substr(0, 200));
    WriteFile(Path("user/trophies/1.txt"), "5 100\nbroken\n7 70 extra\n");
    const RunResult r = Run("disk-meta x");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : {
             "Runtime: damaged save parameters " + param +
                 " (200 bytes, not 1328); its first 200 bytes are used, the rest read as empty\n",
             "Runtime: damaged save parameters " + param + " kept as " + param + ".bad\n",
             std::string("param=0x0000000000000000\n"),
             "Runtime: damaged trophy file " + Path("user/trophies/1.txt") +
                 ": 2 line(s) not \"id time\" ignored (the first is line 2); 1 line(s) kept\n",
         }) {
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_EQ(ReadFile(param + ".bad"), record.substr(0, 200));
    const std::string rewritten = ReadFile(param);
    ASSERT_EQ(rewritten.size(), 1328u);
    EXPECT_EQ(rewritten.substr(0, 4), std::string("xxx\0", 4));
    EXPECT_EQ(rewritten.substr(128, 11), std::string("the bridge\0", 11)) << "the subtitle survives";
    const std::string state = ReadFile(Path("user/trophies/1.txt"));
    EXPECT_TRUE(Has(state, "\n5 100\n24 ")) << state; // trophy 1 of the first run comes from the log
}

// Starts the runtime and kills it with SIGKILL once its output shows `marker`, `delay_us`
// microseconds later (so that the kill lands inside the work the marker announces).
std::string RunAndKillAt(const std::vector<std::string>& args, const std::string& mode, const std::string& marker,
                         unsigned delay_us = 0) {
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
    if (delay_us != 0) {
        usleep(delay_us);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text;
    return text;
}

// Killed at varied moments of saves (inside large writes, between files, at the parameters, the
// save-data memory and a trophy), each kill followed by a run that mounts and reads back: every
// file is always one whole generation, and the next mount leaves no copy behind.
TEST_F(GuestFiles, AWriterKilledAtAnyMomentOfASaveLeavesEveryFileWhole) {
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

    // The save loop: three files of 64 KiB, 1 MiB and 4 MiB whose 8-byte words all hold the
    // generation, then the parameters, the memory area and a trophy, generation after generation.
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"small.dat", 64 * 1024}, {"mid.dat", 1024 * 1024}, {"big.dat", 4 * 1024 * 1024}};
    const std::string meta = save + ".sce_sys";
    const std::string memory = Path("user/savedata/1/CUSA00042.memory");
    const std::string trophies = Path("user/trophies");
    auto whole_generation = [](const std::string& text, size_t size, int64_t lowest = 1) {
        if (text.size() != size) {
            return false;
        }
        int64_t first = 0;
        std::memcpy(&first, text.data(), sizeof(first));
        for (size_t at = 0; at < size; at += 8) {
            if (std::memcmp(text.data() + at, &first, 8) != 0) {
                return false;
            }
        }
        return first >= lowest;
    };
    (void)std::system(("rm -rf '" + memory + "'").c_str()); // the loop's own memory area from here on
    std::mt19937 rng(190);
    int kills = 0;
    int mid_file = 0; // kills that left a copy for the next mount to remove
    for (int round = 0; round < 24; ++round) {
        const unsigned generation = 1 + rng() % 2;
        const unsigned step = rng() % 4; // a file of the generation, or its end
        const std::string marker = step < 3 ? std::string("writing ") + files[step].name + " " +
                                                  std::to_string(generation) + "\n"
                                            : "saved " + std::to_string(generation) + "\n";
        const std::string text = RunAndKillAt(Args(), "save-loop", marker, rng() % 40000);
        ASSERT_TRUE(Has(text, marker)) << text;
        ++kills;
        const std::string at = "round " + std::to_string(round) + ", killed after " + marker;
        for (const auto& f : files) {
            const std::string path = save + "/" + f.name;
            if (Exists(path)) {
                EXPECT_TRUE(whole_generation(ReadFile(path), f.size)) << path << ", " << at;
            }
        }
        if (Exists(memory + "/memory.dat")) {
            const std::string area = ReadFile(memory + "/memory.dat");
            EXPECT_TRUE(whole_generation(area, 4096, 0)) << area.size() << " bytes, " << at; // 0: set up, unwritten
        }
        EXPECT_EQ(ReadFile(meta + "/param.bin").size(), 1328u) << at;
        if (Exists(trophies + "/1.txt")) {
            const std::string state = ReadFile(trophies + "/1.txt");
            EXPECT_TRUE(!state.empty() && state.back() == '\n') << at;
        }

        // The next start mounts and reads back; every copy left is removed.
        const RunResult check = Run("save-check");
        EXPECT_EQ(check.status, 0) << at << "\n" << check.out << check.err;
        EXPECT_TRUE(Has(check.out, "mount=0x0000000000000000\n")) << at << "\n" << check.out;
        mid_file += Has(check.out, "Runtime: removed ") ? 1 : 0;
        EXPECT_FALSE(Has(check.out, "Runtime: damaged")) << at << "\n" << check.out;
        for (const std::string& folder : {save, meta, memory}) {
            EXPECT_TRUE(Temporaries(folder).empty()) << folder << ", " << at;
        }
        EXPECT_FALSE(Exists(trophies + "/1.txt.new")) << at;
    }
    EXPECT_EQ(kills, 24);
    EXPECT_GT(mid_file, 0) << "no kill landed while a copy was being written";
}

} // namespace guest_files_test
