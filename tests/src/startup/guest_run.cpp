/*
 * Starts the built runtime as a child process and collects what it printed, how it ended and its
 * peak threads and memory; the rest supplies test inputs and scratch folders. RunQuenrowIn spawns
 * the child, drains both output pipes until they close, then reaps it. ProbeBoot takes its guest
 * programs from GuestElf, and WriteTemp puts its files under TestDir, so WriteTemp too needs a
 * running test.
 */
#include "kq_test_paths.h"
#include "guest_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

RunResult RunQuenrow(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    return RunQuenrowIn("", args, env);
}

// Blocks until the child has ended. If the pipes or the spawn fail, the test is marked failed and
// the result keeps its initial values. An empty folder leaves the child in the caller's working
// directory.
RunResult RunQuenrowIn(const std::string& folder, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv_text = {std::string(KQ_BINARY_DIR) + "/src/quenrow"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    // Settings with these prefixes in the tester's own shell are dropped, so the child sees only
    // those passed in env.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KQ_", 3) != 0 && std::strncmp(*e, "TQ_", 3) != 0) {
            env_text.emplace_back(*e);
        }
    }
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
    }
    // These pointers reach into the strings above, so both text vectors must be complete by now:
    // growing one later could move its strings.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    RunResult result;
    // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 lack
    // the flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read would never report end of file and the loop would
    // run to its deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    auto sampled = std::chrono::steady_clock::time_point{};
    int open_count = 2;
    while (open_count > 0) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            ADD_FAILURE() << "the runtime did not end within 180 seconds";
            kill(pid, SIGKILL);
            break;
        }
        if (now - sampled >= std::chrono::milliseconds{20}) {
            sampled = now;
            std::ifstream status{status_path};
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Threads:", 0) == 0) {
                    // Skips the 8 characters of "Threads:"; atoi passes over the blank after it.
                    // Peaks between two samples go unseen.
                    result.peak_threads = std::max(result.peak_threads, std::atoi(line.c_str() + 8));
                    break;
                }
            }
        }
        // The wait is capped at 20 ms so that thread sampling goes on while the child is silent.
        if (poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 20))) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left may report POLLHUP alone; the read then returns 0
            // and retires it. poll ignores entries whose fd is -1.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    rusage usage{};
    // Also reaps a child killed at the deadline, which then shows up as signal 9. On Linux
    // ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    result.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string GuestElf(const std::string& name) {
    return std::string(KQ_BINARY_DIR) + "/tools/guest/" + name + ".elf";
}

// Must be called inside a running test, since the leaf is named after it. A folder left by an
// earlier run is reused with its contents.
std::string TestDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = std::string(KQ_BINARY_DIR) + "/tests/src/startup/work";
    mkdir(dir.c_str(), 0755);
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names: "All/Boot.Runs/0" becomes the single folder
    // "All_Boot.Runs_0".
    for (char& c : leaf) {
        if (c == '/') c = '_';
    }
    dir += "/" + leaf;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Below version 3 no module is added and init is ignored.
kqboot::BuiltBoot ProbeBoot(int version, const std::string& init) {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("probe_guest");
    spec.version = version;
    spec.data_symbols = {"sceUnservedObject"};
    if (version >= 3) {
        spec.modules.push_back({GuestElf("module_lib"), init});
    }
    return kqboot::build_boot(spec);
}

// A folder that can't be opened gives an empty list, just like an empty one. The order is whatever
// readdir yields, so sort before comparing.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TestDir() + "/" + name;
    kqboot::write_file(path, bytes);
    return path;
}
