// A Python game server of this folder as a child process: its first output line is its port, the
// rest its event lines. Needs KQ_SOURCE_DIR and KQ_PELONET_PYTHON_DIR (the generated protocol module).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kq_test_paths.h"

extern char** environ;

namespace PeloNetTest {

class PythonServer {
public:
    /// Runs `script` (a file name in tests/gpu/kqnet/pelonet) with `args` after the module folder.
    PythonServer(const std::string& script, const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> all{"/usr/bin/python3", KQ_SOURCE_DIR "/tests/gpu/kqnet/pelonet/" + script,
                                     KQ_PELONET_PYTHON_DIR};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        std::string line;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        port_ = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
    }
    ~PythonServer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    std::uint16_t port() const {
        return port_;
    }
    /// Waits for the server to end: its exit status; its event lines go to `events` when given.
    int Wait(std::string* events = nullptr) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof(buffer))) > 0) {
            if (events != nullptr) {
                events->append(buffer, static_cast<size_t>(n));
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A loopback TCP port bound and never listened on: connections to it are refused, and no server
/// of a test running alongside can take it while this object lives.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const {
        return port_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace PeloNetTest
