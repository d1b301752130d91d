// Network namespaces for tests that need fixed ports or several hosts: a private namespace has its
// own port space, so a test may bind 3658 whatever else runs on the machine. Creating one needs
// CAP_SYS_ADMIN; without it the helpers return false and tests fall back or skip. A namespace made
// here is unnamed: it goes, with its interfaces and firewall tables, when its last thread ends.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Core::Net::Testing {

// Brings up interface `name` of the calling thread's namespace.
inline bool InterfaceUp(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// Moves the calling thread (and the threads it starts later) into a new network namespace with
// its loopback up. Sockets it creates live there.
inline bool EnterPrivateNetwork() {
    return ::unshare(CLONE_NEWNET) == 0 && InterfaceUp("lo");
}

// Runs the system tool `tool` (ip, nft, sysctl) with `args` in the calling thread's network
// namespace, its error output discarded; true when it exits with 0. The tool is looked for on
// PATH, then in /usr/sbin, which a plain user's PATH may lack.
inline bool RunTool(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    if (spawned == ENOENT) {
        const std::string path = "/usr/sbin/" + tool;
        spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `ip` with `args`, as `RunTool`.
inline bool Ip(std::vector<std::string> args) {
    return RunTool("ip", std::move(args));
}

// A thread living in a network namespace of its own; `Run` executes work on it. The namespace
// lasts as long as the object.
class NetHost {
public:
    NetHost() {
        thread_ = std::thread([this] {
            const bool ok = EnterPrivateNetwork();
            const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
            {
                std::lock_guard lock(mutex_);
                ready_ = true;
                ok_ = ok;
                tid_ = tid;
            }
            cv_.notify_all();
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [&] { return stop_ || job_; });
                    if (stop_ && !job_) {
                        return;
                    }
                    job = std::move(job_);
                    job_ = nullptr;
                }
                job();
                {
                    std::lock_guard lock(mutex_);
                    done_ = true;
                }
                cv_.notify_all();
            }
        });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ready_; });
    }
    ~NetHost() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    NetHost(const NetHost&) = delete;
    NetHost& operator=(const NetHost&) = delete;

    // Whether the thread got a namespace of its own.
    bool Ok() const { return ok_; }
    // The thread's id, which names its namespace to `ip ... netns <id>`.
    pid_t Tid() const { return tid_; }
    // Runs `job` on the thread and waits for it.
    void Run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        done_ = false;
        job_ = std::move(job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool ready_ = false, ok_ = false, done_ = false, stop_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

} // namespace Core::Net::Testing
