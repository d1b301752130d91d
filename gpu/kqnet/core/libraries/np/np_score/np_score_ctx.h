// The completion object of one libSceNpScore request, shared by reference count between the request
// table, the running operation, the NP session's parked record and every waiter.
//
// Threads: the game's threads arm, poll, wait, abort and delete; the reader thread of the user's
// protocol client claims and completes a request from its reply; the NP worker completes it when the
// user's connection drops. Lock order: the score table's mutex, then the NP session's parked-request
// mutex, then `mutex`. Waiters are woken after `mutex` is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>


namespace Libraries::Np::NpScore {

using s32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_ABORTED = static_cast<s32>(0x80550707);
inline constexpr s32 ORBIS_HTTP_ERROR_TIMEOUT = static_cast<s32>(0x80431068);
inline constexpr std::chrono::microseconds kDefaultScoreTimeout{20'000'000};

struct ScoreRequestCtx {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable cv;
    /// Empty while new or running; the final code once completed.
    std::optional<s32> result;
    std::chrono::microseconds timeout{kDefaultScoreTimeout};
    Clock::time_point opStart = Clock::now();
    s32 titleCtxId = 0;
    s32 userId = -1;
    s32 pcId = 0;
    /// Game memory for the provisional rank of the latest score submission; written by its reply.
    u32* tmpRankOut = nullptr;
    /// Set by abort and by deletion: no operation starts on the request again.
    bool aborted = false;
    /// Counts operations: a record parked for an older operation must not complete a newer one.
    u64 op = 0;
    /// A reply handler is writing the game's buffers of operation `op`.
    bool writing = false;

    /// The chunks of a game-data upload gathered so far, under `mutex`: the upload names its board,
    /// score and total size, and is sent once the last chunk is in.
    struct GameDataUpload {
        u32 boardId = 0;
        std::int64_t score = 0;
        u64 totalSize = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<GameDataUpload> upload;

    /// Arms the request for a new operation; false (nothing changed) once aborted. An operation
    /// still being written by its reply is let finish first. Called with the table mutex held.
    bool BeginOp();
    Clock::time_point Deadline() const {
        return opStart + timeout;
    }
    /// The operation under way, for the record parked for it.
    u64 CurrentOp();
    /// Completes the request unless it already has a result (the first completion wins) and wakes
    /// every waiter. Waits while a reply handler writes, so that nothing is written into the game's
    /// buffers after a cancellation returned.
    void SetResult(s32 code);
    /// The reply handler's claim of operation `for_op` before it writes: false when the request was
    /// completed meanwhile or has moved on to another operation (the reply then writes nothing).
    bool Claim(u64 for_op);
    /// Ends a claim: stores `code` unless a result is there and wakes every waiter.
    void Finish(s32 code);
};

} // namespace Libraries::Np::NpScore
