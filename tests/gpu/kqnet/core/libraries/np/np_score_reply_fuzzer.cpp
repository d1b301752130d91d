// The score reply handler on any bytes, for every score command: bodies cut anywhere, length words
// past the end, more rows than slots, huge repeated fields. Each input parks one request with
// four-slot outputs and delivers its reply; the outputs sit in their own allocations, so a write
// past a slot is an address-sanitizer report.
//
// Input: byte 0 the command (30 + value % 10, so one number past the score range), byte 1 the
// error byte, byte 2 which outputs are given, the rest the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_score/np_score.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Libraries::Np;
    static NpHandler& handler = *new NpHandler();
    if (size < 3) {
        return 0;
    }
    constexpr std::size_t kSlots = 4;
    const auto cmd = static_cast<PeloNet::CommandType>(30 + data[0] % 10);
    const auto error = static_cast<PeloNet::ErrorType>(data[1]);
    const std::uint8_t given = data[2];
    const std::vector<std::uint8_t> body(data + 3, data + size);

    auto plain = std::make_unique<OrbisNpScoreRankData[]>(kSlots);
    auto a_rows = std::make_unique<OrbisNpScoreRankDataA[]>(kSlots);
    auto players = std::make_unique<OrbisNpScorePlayerRankData[]>(kSlots);
    auto players_a = std::make_unique<OrbisNpScorePlayerRankDataA[]>(kSlots);
    auto comments = std::make_unique<OrbisNpScoreComment[]>(kSlots);
    auto infos = std::make_unique<OrbisNpScoreGameInfo[]>(kSlots);
    auto board = std::make_unique<OrbisNpScoreBoardInfo>();
    auto game_data = std::make_unique<std::uint8_t[]>(16);
    auto date = std::make_unique<OrbisRtcTick>();
    auto total = std::make_unique<std::uint32_t>();
    auto stored = std::make_unique<std::uint64_t>();
    auto rank = std::make_unique<std::uint32_t>();

    auto req = std::make_shared<NpScore::ScoreRequestCtx>();
    req->op = 1;
    req->tmpRankOut = (given & 1) != 0 ? rank.get() : nullptr;
    NpHandler::PendingScoreRequest record;
    record.req = req;
    record.user_id = 1;
    record.op = 1;
    record.requestedNpIds = {"p0", "p1", "p1", "a-name-longer-than-sixteen"};
    record.requestedAccountIds = {1, 2, 2, 0};
    record.rankArray = players.get();
    record.aPlayerRankArray = players_a.get();
    record.plainRankArray = (given & 2) != 0 ? plain.get() : nullptr;
    record.aRankArray = (given & 2) != 0 ? nullptr : a_rows.get();
    record.commentArray = (given & 4) != 0 ? comments.get() : nullptr;
    record.infoArray = (given & 8) != 0 ? infos.get() : nullptr;
    record.boardInfo = (given & 16) != 0 ? board.get() : nullptr;
    record.dataOut = (given & 32) != 0 ? game_data.get() : nullptr;
    record.recvSize = (given & 32) != 0 ? 16 : 0;
    record.totalSizeOut = stored.get();
    record.lastSortDate = date.get();
    record.totalRecord = total.get();
    record.arrayNum = kSlots;
    {
        auto lock = handler.LockPendingScore();
        handler.m_pending_score[{1, 1}] = std::move(record);
    }
    handler.OnAsyncReply(1, cmd, 1, error, body);
    if (!req->result) {
        __builtin_trap(); // every reply completes its request
    }
    return 0;
}
