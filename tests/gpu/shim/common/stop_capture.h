// Runs code that may stop the process through the GPU library's assertion path, in this process:
// the stop becomes an exception and the log lines written meanwhile are returned.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

#include "shim/common/assert.h"

namespace Kq::Test {

struct StopResult {
    bool stopped = false;
    /// Everything written to standard error while the code ran.
    std::string log;
};

namespace Detail {

struct StopThrown {};

[[noreturn]] inline void ThrowStop() {
    throw StopThrown{};
}

/// Standard error goes to a temporary file and the stop hook is set for the object's lifetime.
class StopCapture {
public:
    StopCapture() : file{std::tmpfile()} {
        if (file == nullptr) {
            throw std::runtime_error("tmpfile failed");
        }
        std::fflush(stderr);
        saved_fd = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file), STDERR_FILENO);
        Common::Assert::SetStopHookForTests(&ThrowStop);
    }

    ~StopCapture() {
        Restore();
        std::fclose(file);
    }

    std::string Finish() {
        Restore();
        std::string text;
        std::rewind(file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

private:
    void Restore() {
        if (saved_fd < 0) {
            return;
        }
        Common::Assert::SetStopHookForTests(nullptr);
        std::fflush(stderr);
        ::dup2(saved_fd, STDERR_FILENO);
        ::close(saved_fd);
        saved_fd = -1;
    }

    std::FILE* file;
    int saved_fd = -1;
};

} // namespace Detail

/// Calls `fn`; reports whether it reached a GPU-library stop and what it logged until then.
template <typename Fn>
StopResult CaptureStop(Fn&& fn) {
    Detail::StopCapture capture;
    StopResult result;
    try {
        std::forward<Fn>(fn)();
    } catch (const Detail::StopThrown&) {
        result.stopped = true;
    }
    result.log = capture.Finish();
    return result;
}

} // namespace Kq::Test
