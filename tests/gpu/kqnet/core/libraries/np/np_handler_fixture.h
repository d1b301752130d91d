// What the session handler's tests share: the local user's credentials, a worker clock that moves
// only when the test ticks it, recording doubles of the reply handlers of later libraries, and a
// fixture that builds a fresh handler per test against its own game server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "kqnet_glue_notify.h"
#include "kqnet_settings.h"
#include "np_game_server.h"
#include "np_handler_routed.h"

namespace NpHandlerTest {

using Libraries::Np::NpHandler;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The environment the local user is built from, set before anything reads it.
inline const bool kUserEnvironment = [] {
    ::setenv("KQ_PELONET_NPID", "alice", 1);
    ::setenv("KQ_PELONET_PASSWORD", "pw-secret", 1);
    ::unsetenv("KQ_PELONET_TOKEN");
    return true;
}();

/// The worker's clock: its sleep returns only when the test ticks (or frees) it, and each return
/// moves the time on by the slept duration.
class TestClock {
public:
    NpHandler::WorkerClock Get() {
        return {[this] { return Now(); }, [this](milliseconds d) { Sleep(d); }};
    }
    Clock::time_point Now() {
        std::scoped_lock lock{mutex_};
        return now_;
    }
    /// Milliseconds since the clock's start.
    long long NowMs() {
        return std::chrono::duration_cast<milliseconds>(Now() - kStart).count();
    }
    /// Lets the sleeping worker run one round and waits until it sleeps again.
    bool Tick() {
        std::unique_lock lock{mutex_};
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeping_ > 0; })) {
            return false;
        }
        const unsigned long long entered = entered_;
        ++ticks_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ > entered; });
    }
    /// From now on sleeps return at once (before the handler is destroyed).
    void FreeRun() {
        std::scoped_lock lock{mutex_};
        free_ = true;
        cv_.notify_all();
    }

private:
    static constexpr Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

    void Sleep(milliseconds d) {
        std::unique_lock lock{mutex_};
        ++entered_;
        ++sleeping_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return free_ || ticks_ > 0; });
        if (ticks_ > 0) {
            --ticks_;
        }
        --sleeping_;
        now_ += d;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point now_ = kStart;
    unsigned long long entered_ = 0;
    int sleeping_ = 0;
    int ticks_ = 0;
    bool free_ = false;
};

class HandlerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kUserEnvironment);
        ::setenv("KQ_ONLINE", "1", 1);
        ::unsetenv("KQ_UPNP");
        KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(false);
        ImGui::PeloNetNotify::ClearHistory();
        FillGameInfo();
        Common::Singleton<Common::ElfInfo>::Instance()->npCommIds = {"NPWR00001_00", "NPWR00002_00"};
        TakeRouted();
        handler_ = std::make_unique<NpHandler>();
    }
    void TearDown() override {
        clock_.FreeRun();
        handler_.reset();
        ::unsetenv("KQ_PELONET_SERVER");
    }

    void UseServer(const GameServer& server) {
        ::setenv("KQ_PELONET_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    /// Signs user 1 in through start-up, with the test clock driving the worker.
    void StartWith(const GameServer& server) {
        UseServer(server);
        handler_->SetWorkerClock(clock_.Get());
        handler_->Initialize();
    }
    /// Records the listener events of the test's handler (a member: listeners also run while the
    /// handler is destroyed).
    void RecordEvents() {
        handler_->RegisterStateCallback(
            [this](int user, Libraries::Np::NpManager::OrbisNpState state) {
                std::scoped_lock lock{events_mutex_};
                events_.emplace_back(user, state);
            },
            nullptr);
    }
    std::vector<std::pair<int, Libraries::Np::NpManager::OrbisNpState>> Events() {
        std::scoped_lock lock{events_mutex_};
        return events_;
    }
    std::vector<std::string> Notices() {
        std::vector<std::string> out;
        for (const auto& entry : ImGui::PeloNetNotify::GetHistory()) {
            out.push_back(entry.text);
        }
        return out;
    }

    TestClock clock_;
    std::mutex events_mutex_;
    std::vector<std::pair<int, Libraries::Np::NpManager::OrbisNpState>> events_;
    std::unique_ptr<NpHandler> handler_;
};

} // namespace NpHandlerTest
