// A server program of the host (nginx, socat, coturn, ...) run by a test on a loopback port that no
// other test can take meanwhile: a socket bound beside the program's (both bind with SO_REUSEADDR)
// holds the port all along and takes nothing of the program's: over TCP it never listens, over UDP
// it is connected to itself, so datagrams from any other sender go to the program. The program is
// stopped and reaped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace KqTest {

class LoopbackServer {
public:
    /// `type`: SOCK_STREAM or SOCK_DGRAM, the program's transport.
    explicit LoopbackServer(int type = SOCK_STREAM) : type_(type) {
        probe_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(probe_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = Loopback(0);
        socklen_t len = sizeof(at);
        if (probe_ >= 0 && ::bind(probe_, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
            ::getsockname(probe_, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
            (type != SOCK_DGRAM || ::connect(probe_, reinterpret_cast<sockaddr*>(&at), len) == 0)) {
            port_ = ntohs(at.sin_port);
        }
    }
    ~LoopbackServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (probe_ >= 0) {
            ::close(probe_);
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    /// The reserved port, 0 when none could be had.
    std::uint16_t Port() const { return port_; }

    /// Runs `argv` (found on PATH; in the folder `dir` when one is named), which is to listen on
    /// Port(), and over TCP waits for the listener itself, however long the machine takes (up to
    /// 20 s); false when it never listens or exits first. A UDP program is waited for by the
    /// caller, in its own protocol.
    bool Run(const std::vector<std::string>& argv, const std::string& dir = "") {
        if (port_ == 0 || argv.empty()) {
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!dir.empty()) {
            ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        }
        const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        if (type_ == SOCK_DGRAM) {
            return true;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = Loopback(port_);
            const bool up = ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
            ::close(c);
            if (up) {
                return true;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1; // the program gave up
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int type_;
    pid_t pid_ = -1;
    int probe_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace KqTest
