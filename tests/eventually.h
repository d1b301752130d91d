#pragma once
// Waiting for what another thread, a driver, a peer or a child process makes true. The limit only
// turns a hang into a failure: it is far beyond what the wait takes on a busy machine, so a test
// never depends on how fast the machine is.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// Polls `done` until it holds; false once `limit` passed without it.
template <typename Predicate>
bool Eventually(Predicate&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What GoogleTest's capture of standard output (1) or standard error (2) holds so far: the capture
// goes to a file, read here through the descriptor, so a test can wait for a line to come.
inline std::string CapturedSoFar(int fd) {
    std::ifstream in{"/proc/self/fd/" + std::to_string(fd)};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
