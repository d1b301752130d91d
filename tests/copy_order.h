// What happened in which order around the host copy pool, noted from any thread; and a pool copy
// slow enough to be still running when the code under test goes on.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shim/dellmast_copy.h"

namespace KqTest {

class CopyOrder {
public:
    void Note(std::string what) {
        std::scoped_lock lock{mutex};
        events.push_back(std::move(what));
    }

    std::vector<std::string> Events() {
        std::scoped_lock lock{mutex};
        return events;
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;
};

/// A copy of the pool that sleeps 20 ms and then calls `then`, which must outlive it.
inline KqCopy::Item SlowCopy(std::function<void()>& then, u64 size = 0) {
    return {.run =
                [](const KqCopy::Item& item) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    (*static_cast<std::function<void()>*>(item.context))();
                },
            .context = &then,
            .size = size};
}

} // namespace KqTest
