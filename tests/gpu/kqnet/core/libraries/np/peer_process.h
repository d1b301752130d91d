// Peers in processes of their own for the online tests whose state is process-wide: this test
// executable started again with a marker variable set (KQ_SIGNALING_PEER unless the case names
// another) runs one scripted case, reads commands on its standard input and answers each with one
// line starting with a prefix of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "gpu/kqnet/child_process.h"

namespace KqTest {

class PeerProcess {
public:
    /// `test_case` is the gtest filter of the peer's scripted case, which runs when `marker` is set;
    /// `prefix` starts its answers.
    PeerProcess(std::string test_case, std::string prefix, std::string marker = "KQ_SIGNALING_PEER")
        : test_case_(std::move(test_case)), prefix_(std::move(prefix)), marker_(std::move(marker)) {}

    bool Start() {
        ::setenv(marker_.c_str(), "1", 1);
        const bool started = child_.Start({std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=" + test_case_, "--gtest_brief=1"});
        ::unsetenv(marker_.c_str());
        return started;
    }
    /// The peer's answer to one command ("" when none came in time).
    std::string Do(const std::string& command, int timeout_ms = 15000) {
        child_.Send(command);
        return Answer(timeout_ms);
    }
    void Send(const std::string& command) {
        child_.Send(command);
    }
    std::string Answer(int timeout_ms) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            const std::string line = child_.ReadLine(static_cast<int>(std::max<long>(left, 1)));
            if (line.empty()) {
                return "";
            }
            if (line.rfind(prefix_, 0) == 0) {
                return line.substr(prefix_.size());
            }
        }
        return "";
    }
    void Kill() {
        child_.Kill();
    }
    /// For a peer whose script answers "start PORT" with "port N", N the UDP port it bound (0 when
    /// none): starts it on a port the host picks, as one picked here and freed again could be taken
    /// by another test before the peer binds it. The port, 0 when the peer did not start.
    std::uint16_t StartAnywhere() {
        const std::string answer = Do("start 0");
        return answer.rfind("port ", 0) == 0 ? static_cast<std::uint16_t>(std::stoi(answer.substr(5))) : 0;
    }

private:
    std::string test_case_;
    std::string prefix_;
    std::string marker_;
    Child child_;
};

} // namespace KqTest
