// The library state around each request test: KQ_ONLINE=1, one context and one template, and at
// the end every context terminated and the transfer pool idle again at its usual bound.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_state.h"

namespace KqTest {

using namespace std::chrono_literals;

inline constexpr auto kLimit = 30s; // generous: CI is loaded and may run under the thread sanitizer

/// Waits (bounded) until `done` holds; the thing waited for is the event itself.
template <typename F>
bool WaitUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void TerminateAllContexts() {
    std::vector<int> contexts;
    {
        Libraries::Http::HttpState& state = Libraries::Http::GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        contexts.assign(state.active_contexts.begin(), state.active_contexts.end());
    }
    for (int c : contexts) {
        Libraries::Http::sceHttpTerm(c);
    }
}

class HttpRequestFixture : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN); // as the runtime's main does
        setenv("KQ_ONLINE", "1", 1);
        TerminateAllContexts();
        ctx = Libraries::Http::sceHttpInit(0, 0, 4096);
        ASSERT_GT(ctx, 0);
        tmpl = Libraries::Http::sceHttpCreateTemplate(ctx, nullptr, 1, 0);
        ASSERT_GT(tmpl, 0);
    }
    void TearDown() override {
        TerminateAllContexts();
        // Nothing may outlive a test: a dropped result still finishes its worker.
        EXPECT_TRUE(WaitUntil([] { return Libraries::Http::GetHttpWorkerPool().Busy() == 0; }));
        Libraries::Http::GetHttpWorkerPool().SetMaxWorkers(Libraries::Http::kHttpMaxTransferWorkers);
        unsetenv("KQ_ONLINE");
    }
    int ctx = 0;
    int tmpl = 0;
};

} // namespace KqTest
