// A child process whose standard output the test reads, for tests that run the real executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

namespace KqTest {

// Starts argv[0] with `envp`, its standard output into a pipe; false when it cannot be started.
inline bool SpawnWithStdout(char* const* argv, char* const* envp, pid_t& pid, int& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return false;
    }
    out = fds[0];
    return true;
}

// Appends what `fd` has within `timeout_ms` to `text`; false at the end of the output.
inline bool ReadAvailable(int fd, std::string& text, int timeout_ms = 100) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
        return false;
    }
    text.append(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace KqTest
