// libSceNpScore's operations other than rankings: recording a score, board information, game data
// by NpId and by account id, recording game data (gathered over chunks), and the comment checks,
// which never reach the server.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_score/np_score.h"
#include "kqnet_settings.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpScore {

namespace {

// Checks the game's arguments, copies them out of guest memory and hands the work to RunOperation
// together with two callbacks: one that prepares the request and one that starts the operation on
// the NpHandler. Each Impl function serves a plain entry point and its Async twin, told apart by
// is_async. What the first callback produces for the second travels through locals captured by
// reference, so preparation has to run first and neither callback may outlive the Impl call.
// Chunks of game data gather on the request itself instead, because they must survive from one
// call to the next. Work with nothing to send finishes through CompleteLocally.
constexpr std::size_t kMaxScoreComment = 63;
// Taken from the record's array (189 bytes), so resizing that array moves the limit with it.
constexpr u64 kMaxGameInfo = sizeof(OrbisNpScoreGameInfo::data);
// Counts characters without the NUL, so buffers that hold a checked comment need one byte more,
// 256 in all.
constexpr std::size_t kMaxCheckedComment = 255;
/// Boards of games built before this SDK may ask for board information without a record.
constexpr s32 kBoardInfoRequiredSdk = 0x2500000;

/// A comment argument for the entry line: its text, "null", or a note when it cannot be read.
std::string CommentText(const char* comment) {
    if (comment == nullptr) {
        return "null";
    }
    // Up to 256 bytes are read into 257, all zeroed, so a comment one character over the limit
    // still shows in the log as overlong.
    char bytes[kMaxCheckedComment + 2] = {};
    std::size_t n = 0;
    // Reading one byte at a time keeps the copy from running past the NUL into memory that may not
    // be mapped. A byte that cannot be read ends the text just as a NUL does, and what was read
    // before it is kept.
    while (n < kMaxCheckedComment + 1 && GuestCopy::CopyFromGuest(&bytes[n], comment + n, 1) && bytes[n] != '\0') {
        ++n;
    }
    return std::string(bytes, n);
}

/// The comment's length before its NUL over at most 256 bytes (256: no NUL there), copying the
/// bytes into `out`; nothing when a byte cannot be read.
std::optional<std::size_t> CommentLength(const char* comment, char (&out)[kMaxCheckedComment + 1]) {
    // For "abc" the loop copies four bytes and stops with n at 3, leaving the NUL in out[3]. With
    // 255 characters the NUL lands in the last slot, out[255]. With 256 or more the loop runs out,
    // n is 256 and `out` holds no NUL, so callers must reject that value before using `out` as a
    // string or indexing with it.
    std::size_t n = 0;
    for (; n < kMaxCheckedComment + 1; ++n) {
        if (!GuestCopy::CopyFromGuest(&out[n], comment + n, 1)) {
            return std::nullopt;
        }
        if (out[n] == '\0') {
            break;
        }
    }
    return n;
}

/// Completes the armed request at once with 0: nothing is sent.
s32 CompleteLocally(NpHandler&, s32, s32, s32, std::shared_ptr<ScoreRequestCtx> req) {
    // The result is set here because no handler call is made that could deliver one. The unused
    // parameters give the function the shape of a start callback, so it can be passed to
    // RunOperation directly.
    req->SetResult(0);
    return 0;
}

// Copies both optional records into locals before RunOperation is called, so an unreadable
// argument is refused without reqId having been used. The handler receives pointers into those
// locals, which are gone once this function returns; it must not keep them.
s32 RecordScoreImpl(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score,
                    const OrbisNpScoreComment* scoreComment, const OrbisNpScoreGameInfo* gameInfo,
                    OrbisNpScoreRankNumber* tmpRank, void* option, bool is_async) {
    if (option != nullptr) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Copying the whole record first means the size that is checked is also the size that is sent,
    // even if the game changes its memory meanwhile.
    OrbisNpScoreGameInfo info{};
    if (gameInfo != nullptr) {
        if (!GuestCopy::CopyFromGuest(&info, gameInfo, sizeof(info))) {
            LOG_ERROR(Lib_NpScore, "gameInfo is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        // A size of 189 passes and 190 is refused. Without this bound the handler would be told to
        // read beyond info.data.
        if (info.infoSize > kMaxGameInfo) {
            LOG_ERROR(Lib_NpScore, "gameInfo->infoSize {} exceeds max {}", info.infoSize, kMaxGameInfo);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
    }
    OrbisNpScoreComment comment{};
    std::size_t comment_len = 0;
    if (scoreComment != nullptr) {
        if (!GuestCopy::CopyFromGuest(&comment, scoreComment, sizeof(comment))) {
            LOG_ERROR(Lib_NpScore, "scoreComment is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        // The array has 64 bytes but only the first 63 are searched, so a comment without any NUL
        // counts as 63 characters and its last byte is ignored.
        comment_len = strnlen(comment.utf8Comment, kMaxScoreComment);
    }
    return RunOperation(
        reqId, is_async,
        [tmpRank](ScoreRequestCtx& req) {
            // The handler call below has no parameter for the rank's destination, so the request
            // is what carries the game's pointer to it.
            req.tmpRankOut = tmpRank;
            return 0;
        },
        [&](NpHandler& handler, s32 user_id, s32 label, s32 pc_id, std::shared_ptr<ScoreRequestCtx> req) {
            // A missing comment or game info goes on as a null pointer with length 0. That keeps
            // it apart from one that is present but empty, which has length 0 and a valid pointer.
            return handler.RecordScore(user_id, label, boardId, pc_id, score,
                                       scoreComment != nullptr ? comment.utf8Comment : nullptr, comment_len,
                                       gameInfo != nullptr ? info.data : nullptr,
                                       gameInfo != nullptr ? static_cast<std::size_t>(info.infoSize) : 0,
                                       std::move(req));
        });
}

// A null boardInfo is judged by the SDK version: from kBoardInfoRequiredSdk on it is an error,
// below that the request completes with 0 and no query is made. The option check comes first and
// applies to both.
s32 GetBoardInfoImpl(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreBoardInfo* boardInfo, void* option,
                     bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "GetBoardInfo: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (boardInfo == nullptr && FirmwareVersion() >= kBoardInfoRequiredSdk) {
        LOG_ERROR(Lib_NpScore, "GetBoardInfo: boardInfo must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (boardInfo == nullptr) {
        // Passes true for is_async even when the plain entry point was called: CompleteLocally
        // sets the result itself, so there is no reply to wait for. RunOperation is still used so
        // that reqId goes through the same handling as in a real query, and its error code, if
        // any, is returned.
        const s32 code = RunOperation(reqId, true, nullptr, &CompleteLocally);
        if (code == 0) {
            LOG_INFO(Lib_NpScore, "GetBoardInfo: legacy SDK with null boardInfo \u2014 no-op success");
        }
        return code;
    }
    return RunOperation(
        reqId, is_async,
        [boardInfo](ScoreRequestCtx&) {
            // Zeroes the game's record before the query starts, so that no earlier contents can
            // pass for an answer while the reply is pending.
            GuestCopy::StoreToGuest(boardInfo, OrbisNpScoreBoardInfo{});
            return 0;
        },
        [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
            return handler.GetBoardInfo(user_id, label, boardId, boardInfo, std::move(req));
        });
}

// Looks a player up by the online id inside the NpId. The null check on npId precedes the option
// check, so a call that breaks both rules gets INSUFFICIENT_ARGUMENT. The output pointers and
// recvSize are handed to the handler as given.
s32 GetGameDataImpl(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npId, u64* totalSize, u64 recvSize,
                    void* data, void* option, bool is_async) {
    if (npId == nullptr) {
        LOG_ERROR(Lib_NpScore, "GetGameData: npId must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "GetGameData: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Filled by the first callback and read by the second, so it has to live outside both.
    std::string online_id;
    return RunOperation(
        reqId, is_async,
        [&](ScoreRequestCtx&) {
            // Only the 16 handle bytes are copied, not the rest of the NpId. Taking the address of
            // handle.data does not read guest memory; the read happens inside CopyFromGuest.
            char handle[16] = {};
            if (!GuestCopy::CopyFromGuest(handle, npId->handle.data, sizeof(handle))) {
                LOG_ERROR(Lib_NpScore, "GetGameData: npId is not readable");
                return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
            }
            // A handle that uses all 16 bytes has no NUL within them, so the length must be
            // bounded by the array. Assigning the array as a plain C string would read past it.
            online_id.assign(handle, strnlen(handle, sizeof(handle)));
            if (online_id.empty()) {
                LOG_ERROR(Lib_NpScore, "GetGameData: npId.handle.data is empty");
                return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
            }
            return 0;
        },
        [&](NpHandler& handler, s32 user_id, s32 label, s32 pc_id, std::shared_ptr<ScoreRequestCtx> req) {
            return handler.GetGameData(user_id, label, boardId, online_id, pc_id, data, recvSize, totalSize,
                                       std::move(req));
        });
}

// Unlike the lookup by NpId, this one needs no preparing callback: the account id arrives by
// value, so no guest memory has to be read and null is passed instead.
s32 GetGameDataByAccountIdImpl(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpAccountId accountId, u64* totalSize,
                               u64 recvSize, void* data, void* option, bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "GetGameDataByAccountId: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (accountId == 0) {
        LOG_ERROR(Lib_NpScore, "GetGameDataByAccountId: accountId must be non-zero");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    return RunOperation(
        reqId, is_async, nullptr,
        [&](NpHandler& handler, s32 user_id, s32 label, s32 pc_id, std::shared_ptr<ScoreRequestCtx> req) {
            return handler.GetGameDataByAccountId(user_id, label, boardId, accountId, pc_id, data, recvSize,
                                                  totalSize, std::move(req));
        });
}

// Accepts game data whole or in consecutive chunks. Every chunk of one upload must come on the
// same request with the same board, score and totalSize. For totalSize 100, calls with 40, 40 and
// 20 bytes gather 40, then 80, then 100; the first two complete locally with 0 and only the third
// reaches the handler.
s32 RecordGameDataImpl(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score, u64 totalSize,
                       u64 sendSize, const void* data, void* option, bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "RecordGameData: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (data == nullptr) {
        LOG_ERROR(Lib_NpScore, "RecordGameData: data must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    // An empty chunk could never advance an upload, and refusing it also guarantees that a
    // completed upload has at least one byte.
    if (sendSize == 0) {
        LOG_ERROR(Lib_NpScore, "RecordGameData: sendSize must be > 0");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    const u64 limit = KqNetSettingsImpl::GetInstance().GetScoreGameDataLimit();
    // Both sizes are bounded because both lead to allocations: sendSize for the chunk and
    // totalSize for the reservation. Checking only totalSize would let through a call whose
    // sendSize is the larger of the two.
    if (std::max(totalSize, sendSize) > limit) {
        LOG_ERROR(Lib_NpScore, "RecordGameData: totalSize={} sendSize={} exceeds the limit of {} bytes", totalSize,
                  sendSize, limit);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The bytes to send once the upload is complete; empty while chunks are still missing.
    std::vector<u8> upload;
    // Tells the start callback whether to send `upload` or merely complete this chunk's request.
    bool complete = false;
    // Decides what the chunk means for the upload kept on the request: it replaces, starts,
    // extends or finishes one. Errors returned here concern this chunk, but an overshoot also
    // discards everything gathered before it.
    const auto gather = [&](ScoreRequestCtx& req) {
        // The guest copy is made before the lock is taken, so the mutex is not held during it and
        // a failed read leaves a pending upload untouched.
        std::vector<u8> chunk(sendSize);
        if (!GuestCopy::CopyFromGuest(chunk.data(), data, chunk.size())) {
            LOG_ERROR(Lib_NpScore, "RecordGameData: data is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        std::scoped_lock lock{req.mutex};
        auto& pending = req.upload;
        // A different board, score or total marks the start of another upload. Mixing its bytes
        // with those already gathered would corrupt both, so the old ones are dropped and this
        // chunk is treated as a first one.
        if (pending && (pending->boardId != boardId || pending->score != score || pending->totalSize != totalSize)) {
            LOG_WARNING(Lib_NpScore, "RecordGameData: a new upload replaces the unfinished one ({} of {} bytes)",
                        pending->bytes.size(), pending->totalSize);
            pending.reset();
        }
        // Data that fits in one call skips the gathering. The whole chunk is sent even if
        // totalSize is smaller: totalSize 0 with sendSize 32 uploads 32 bytes. With an upload
        // pending this path is closed, so 100 of 100 bytes sent after 40 were gathered counts as
        // an overshoot below.
        if (!pending && totalSize <= sendSize) {
            upload = std::move(chunk);
            complete = true;
            return 0;
        }
        if (!pending) {
            // Reached only when totalSize exceeds sendSize, so a first chunk always fits the check
            // that follows.
            pending = ScoreRequestCtx::GameDataUpload{boardId, score, totalSize, {}};
            pending->bytes.reserve(totalSize);
        }
        // Comparing with the remaining space avoids a sum that could overflow. The subtraction
        // cannot wrap, since a pending upload always holds fewer bytes than its total. With 80 of
        // 100 gathered, 20 bytes fit and 30 do not; after that failure the game has to begin again
        // from the first chunk.
        if (sendSize > pending->totalSize - pending->bytes.size()) {
            LOG_ERROR(Lib_NpScore, "RecordGameData: chunk of {} bytes overshoots totalSize {} ({} gathered)",
                      sendSize, pending->totalSize, pending->bytes.size());
            pending.reset();
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        pending->bytes.insert(pending->bytes.end(), chunk.begin(), chunk.end());
        if (pending->bytes.size() == pending->totalSize) {
            // The bytes must be moved out before the reset destroys them. The reset then lets the
            // next call on this request start a fresh upload.
            upload = std::move(pending->bytes);
            pending.reset();
            complete = true;
        }
        return 0;
    };
    return RunOperation(
        reqId, is_async, gather,
        [&](NpHandler& handler, s32 user_id, s32 label, s32 pc_id, std::shared_ptr<ScoreRequestCtx> req) {
            // An unfinished upload still completes this call's request with 0; the gathered bytes
            // stay on the request for the next chunk.
            if (!complete) {
                LOG_INFO(Lib_NpScore, "RecordGameData: chunk of {} bytes gathered, upload of {} continues",
                         sendSize, totalSize);
                return CompleteLocally(handler, user_id, label, pc_id, std::move(req));
            }
            // `upload` belongs to this call and is destroyed when it returns, so the handler must
            // be done with the pointer, or have its own copy, by then.
            return handler.RecordGameData(user_id, label, boardId, pc_id, score, upload.data(), upload.size(),
                                          std::move(req));
        });
}

// Checks only that the comment is readable and at most 255 characters long; its wording is never
// judged or changed. The copied text is dropped after the length is known.
s32 CensorCommentImpl(s32 reqId, const char* comment, void* option, bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "CensorComment: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (comment == nullptr) {
        LOG_ERROR(Lib_NpScore, "CensorComment: comment must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    return RunOperation(
        reqId, is_async,
        [&](ScoreRequestCtx&) {
            char text[kMaxCheckedComment + 1];
            const auto len = CommentLength(comment, text);
            // An unreadable byte and a missing NUL end in the same error. A length of 256 means no
            // NUL was found, so 255 is the longest comment accepted.
            if (!len || *len > kMaxCheckedComment) {
                LOG_ERROR(Lib_NpScore, "CensorComment: comment too long (max {} chars + null)", kMaxCheckedComment);
                return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
            }
            LOG_INFO(Lib_NpScore, "CensorComment: reqId={} len={} (passthrough)", reqId, *len);
            return 0;
        },
        &CompleteLocally);
}

// Hands the comment back unchanged. The game's output buffer must have room for the text and its
// NUL, at most 256 bytes.
s32 SanitizeCommentImpl(s32 reqId, const char* comment, char* sanitizedComment, void* option, bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "SanitizeComment: option must be null, got {}", option);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (comment == nullptr) {
        LOG_ERROR(Lib_NpScore, "SanitizeComment: comment must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (sanitizedComment == nullptr) {
        LOG_ERROR(Lib_NpScore, "SanitizeComment: sanitizedComment must be non-null");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    return RunOperation(
        reqId, is_async,
        [&](ScoreRequestCtx&) {
            // The text is read completely before anything is written, so the output may overlap
            // the input or be the same buffer.
            char text[kMaxCheckedComment + 1];
            const auto len = CommentLength(comment, text);
            if (!len || *len > kMaxCheckedComment) {
                LOG_ERROR(Lib_NpScore, "SanitizeComment: comment too long (max {} chars + null)",
                          kMaxCheckedComment);
                return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
            }
            // The length is at most 255 here, so the index stays inside the 256-byte array.
            text[*len] = '\0';
            // Writes just the characters and the NUL, four bytes for "abc", and leaves the rest of
            // the game's buffer alone.
            if (!GuestCopy::CopyToGuest(sanitizedComment, text, *len + 1)) {
                LOG_ERROR(Lib_NpScore, "SanitizeComment: sanitizedComment is not writable");
                return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
            }
            LOG_INFO(Lib_NpScore, "SanitizeComment: reqId={} len={} (passthrough)", reqId, *len);
            return 0;
        },
        &CompleteLocally);
}

} // namespace

s32 sceNpScoreRecordScore(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score,
                          const OrbisNpScoreComment* scoreComment, const OrbisNpScoreGameInfo* gameInfo,
                          OrbisNpScoreRankNumber* tmpRank, const OrbisRtcTick* compareDate, void* option) {
    // The casts to const void* make the log show the addresses; the records behind them are not
    // read here.
    LOG_INFO(Lib_NpScore, "reqId={} boardId={} score={} scoreComment={} gameInfo={} tmpRank={} compareDate={} option={}",
             reqId, boardId, score, static_cast<const void*>(scoreComment), static_cast<const void*>(gameInfo),
             static_cast<const void*>(tmpRank), static_cast<const void*>(compareDate), option);
    return RecordScoreImpl(reqId, boardId, score, scoreComment, gameInfo, tmpRank, option, false);
}

s32 sceNpScoreRecordScoreAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score,
                               const OrbisNpScoreComment* scoreComment, const OrbisNpScoreGameInfo* gameInfo,
                               OrbisNpScoreRankNumber* tmpRank, const OrbisRtcTick* compareDate, void* option) {
    LOG_INFO(Lib_NpScore,
             "called reqId={}, boardId={}, score={}, scoreComment={}, gameInfo={}, tmpRank={}, compareDate={}, "
             "option={}",
             reqId, boardId, score, static_cast<const void*>(scoreComment), static_cast<const void*>(gameInfo),
             static_cast<const void*>(tmpRank), static_cast<const void*>(compareDate), option);
    return RecordScoreImpl(reqId, boardId, score, scoreComment, gameInfo, tmpRank, option, true);
}

// Generates the plain and Async entry points from one body, so their logging and arguments cannot
// drift apart. The macros after it do the same for the game data calls, and each is undefined once
// its pair exists.
#define NP_SCORE_BOARD_INFO_ENTRY(name, is_async)                                                                  \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreBoardInfo* boardInfo, void* option) {            \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, boardInfo={}, option={}", reqId, boardId,              \
                 static_cast<const void*>(boardInfo), option);                                                     \
        return GetBoardInfoImpl(reqId, boardId, boardInfo, option, is_async);                                      \
    }
NP_SCORE_BOARD_INFO_ENTRY(sceNpScoreGetBoardInfo, false)
NP_SCORE_BOARD_INFO_ENTRY(sceNpScoreGetBoardInfoAsync, true)
#undef NP_SCORE_BOARD_INFO_ENTRY

#define NP_SCORE_GAME_DATA_ENTRY(name, is_async)                                                                   \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npId, u64* totalSize, u64 recvSize,         \
             void* data, void* option) {                                                                           \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, npId={}, totalSize={}, recvSize={}, data={}, option={}", \
                 reqId, boardId, static_cast<const void*>(npId), static_cast<const void*>(totalSize), recvSize,    \
                 data, option);                                                                                    \
        return GetGameDataImpl(reqId, boardId, npId, totalSize, recvSize, data, option, is_async);                 \
    }
NP_SCORE_GAME_DATA_ENTRY(sceNpScoreGetGameData, false)
NP_SCORE_GAME_DATA_ENTRY(sceNpScoreGetGameDataAsync, true)
#undef NP_SCORE_GAME_DATA_ENTRY

#define NP_SCORE_GAME_DATA_BY_ACCOUNT_ENTRY(name, is_async)                                                        \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpAccountId accountId, u64* totalSize, u64 recvSize,    \
             void* data, void* option) {                                                                           \
        LOG_INFO(Lib_NpScore,                                                                                      \
                 "called reqId={}, boardId={}, accountId={}, totalSize={}, recvSize={}, data={}, option={}", reqId, \
                 boardId, accountId, static_cast<const void*>(totalSize), recvSize, data, option);                 \
        return GetGameDataByAccountIdImpl(reqId, boardId, accountId, totalSize, recvSize, data, option, is_async); \
    }
NP_SCORE_GAME_DATA_BY_ACCOUNT_ENTRY(sceNpScoreGetGameDataByAccountId, false)
NP_SCORE_GAME_DATA_BY_ACCOUNT_ENTRY(sceNpScoreGetGameDataByAccountIdAsync, true)
#undef NP_SCORE_GAME_DATA_BY_ACCOUNT_ENTRY

#define NP_SCORE_RECORD_GAME_DATA_ENTRY(name, is_async)                                                            \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreValue score, u64 totalSize, u64 sendSize,        \
             const void* data, void* option) {                                                                     \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, score={}, totalSize={}, sendSize={}, data={}, option={}", \
                 reqId, boardId, score, totalSize, sendSize, data, option);                                        \
        return RecordGameDataImpl(reqId, boardId, score, totalSize, sendSize, data, option, is_async);             \
    }
NP_SCORE_RECORD_GAME_DATA_ENTRY(sceNpScoreRecordGameData, false)
NP_SCORE_RECORD_GAME_DATA_ENTRY(sceNpScoreRecordGameDataAsync, true)
#undef NP_SCORE_RECORD_GAME_DATA_ENTRY

s32 sceNpScoreCensorComment(s32 reqId, const char* comment, void* option) {
    // CommentText reads the string through GuestCopy and accepts null, which matters because this
    // line runs before any argument has been checked.
    LOG_INFO(Lib_NpScore, "called reqId={}, comment={}, option={}", reqId, CommentText(comment), option);
    return CensorCommentImpl(reqId, comment, option, false);
}

s32 sceNpScoreCensorCommentAsync(s32 reqId, const char* comment, void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, comment={}, option={}", reqId, CommentText(comment), option);
    return CensorCommentImpl(reqId, comment, option, true);
}

s32 sceNpScoreSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment, void* option) {
    // The input is logged as text but the output only as an address, since its buffer need not
    // hold a string yet.
    LOG_INFO(Lib_NpScore, "called reqId={}, comment={}, sanitizedComment={}, option={}", reqId, CommentText(comment),
             static_cast<const void*>(sanitizedComment), option);
    return SanitizeCommentImpl(reqId, comment, sanitizedComment, option, false);
}

s32 sceNpScoreSanitizeCommentAsync(s32 reqId, const char* comment, char* sanitizedComment, void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, comment={}, sanitizedComment={}, option={}", reqId, CommentText(comment),
             static_cast<const void*>(sanitizedComment), option);
    return SanitizeCommentImpl(reqId, comment, sanitizedComment, option, true);
}

} // namespace Libraries::Np::NpScore
