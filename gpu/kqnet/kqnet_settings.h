// The online settings of the run: what the launcher's environment asks for, read anew at every
// call, and the run-wide switch that turns the game server off after a failed probe, a protocol
// mismatch or a rejection without touching anything saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class KqNetSettingsImpl {
public:
    /// The process-wide settings, built on first use (thread-safe) and kept to exit.
    static KqNetSettingsImpl& GetInstance();

    /// Once true, no new game-server session is opened for the rest of the run.
    std::atomic<bool> pelonet_session_disabled{false};

    /// KQ_ONLINE exists and begins with '1'.
    bool IsConnectedToNetwork() const;
    /// Online play is asked for and the game server was not switched off for this run.
    bool IsPeloNetEnabled() const;
    /// Sets the run-wide switch; any thread.
    void SetPeloNetSessionDisabled(bool disabled = true);
    /// KQ_PELONET_SERVER, or empty when unset.
    std::string GetPeloNetServer() const;
    /// KQ_PELONET_WEBAPI exactly as given (scheme, host, port, base path), or empty when unset.
    std::string GetPeloNetWebApiServer() const;
    /// The largest game-data upload a score may carry: KQ_SCORE_GAME_DATA_MAX in bytes, 4 MiB when
    /// unset or not a number, never more than a protocol frame can carry.
    std::uint64_t GetScoreGameDataLimit() const;
    /// The largest title-storage data write a game may name: KQ_TUS_DATA_MAX in bytes, 64 MiB when
    /// unset or not a number.
    std::uint64_t GetTusDataLimit() const;
    /// KQ_UPNP exists and begins with '1'.
    bool IsUPnPEnabled() const;
};
