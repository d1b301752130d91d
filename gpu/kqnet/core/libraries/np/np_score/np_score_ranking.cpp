// libSceNpScore's rankings: by range, of friends, by NpId and by account id (with the character
// forms), each checked in its own order, its output arrays zeroed before the request is armed;
// and the cross-save stubs, which have no service here.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_score/np_score.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpScore {

namespace {

// Cap on arrayNum for the range and friends rankings: 100 rows pass, 101 are refused with
// ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT. Because arrayNum is at most 100 by the time a request
// is sent, the later narrowing of the u64 count to u32 loses nothing. Raising the cap has to keep
// that true.
constexpr u64 kMaxRangeRows = 100;
// Cap on the number of players asked for by id, one above the row cap: 101 ids pass, 102 are
// refused. The forms answer an excess differently: the two NpId forms return
// ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID, the account-id forms
// ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT.
constexpr u64 kMaxPlayers = 101;
// Despite its name, this is returned for byte sizes that do not equal arrayNum times the element
// size; no address is tested for alignment here.
constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT = static_cast<s32>(0x80550714);
constexpr s32 ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID = static_cast<s32>(0x80550719);

/// Fills `size` bytes of a game array with zeros (an array that cannot be written is left alone).
void Zero(void* guest, u64 size) {
    // Lets callers pass an absent or empty array without testing it first; nothing is touched
    // then.
    if (guest == nullptr || size == 0) {
        return;
    }
    // One block of 64 KiB of zeros, built on the first call and only read afterwards, so
    // concurrent callers can share it. Larger arrays are cleared by copying from it repeatedly:
    // 150000 bytes go out as 65536, 65536 and 18928.
    static const std::vector<u8> kZeros(64 * 1024);
    auto* out = static_cast<u8*>(guest);
    for (u64 done = 0; done < size;) {
        const u64 n = std::min<u64>(size - done, kZeros.size());
        // A failed copy ends the loop without telling the caller, and chunks written before it
        // stay zeroed. The ranking therefore goes on to its remaining checks even when an output
        // array could not be cleared.
        if (!GuestCopy::CopyToGuest(out + done, kZeros.data(), n)) {
            return;
        }
        done += n;
    }
}

/// The comment and game-information checks of the range and friends readings, each followed by
/// its array's zeroing.
s32 CheckAndZeroExtras(OrbisNpScoreComment* commentArray, u64 commentArraySize, OrbisNpScoreGameInfo* infoArray,
                       u64 infoArraySize, u64 arrayNum) {
    // A null array means the game does not want comments, and its size is then not looked at. The
    // size must match exactly: for 10 rows, anything but 10 * sizeof(OrbisNpScoreComment) is
    // refused, larger sizes included.
    if (commentArray != nullptr) {
        if (commentArraySize != arrayNum * sizeof(OrbisNpScoreComment)) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment for commentArray");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(commentArray, commentArraySize);
    }
    if (infoArray != nullptr) {
        // This check runs after the comment array has been cleared, so a wrong infoArraySize
        // returns an error with the comments already zeroed. Moving both checks ahead of both
        // clearings would change what the game finds in its memory after a failure.
        if (infoArraySize != arrayNum * sizeof(OrbisNpScoreGameInfo)) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment for infoArray");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(infoArray, infoArraySize);
    }
    return 0;
}

/// The same checks with the wording of the by-NpId readings.
s32 CheckAndZeroPlayerExtras(OrbisNpScoreComment* commentArray, u64 commentArraySize,
                             OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum) {
    // Has the same order and return codes as CheckAndZeroExtras; only the log text differs, which
    // here carries the offending size. A change to the rule for one of the three helpers has to be
    // repeated in the other two to keep the ranking forms alike.
    if (commentArray != nullptr) {
        if (commentArraySize != arrayNum * sizeof(OrbisNpScoreComment)) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment: commentArraySize={}", commentArraySize);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(commentArray, commentArraySize);
    }
    if (infoArray != nullptr) {
        if (infoArraySize != arrayNum * sizeof(OrbisNpScoreGameInfo)) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment: infoArraySize={}", infoArraySize);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(infoArray, infoArraySize);
    }
    return 0;
}

/// The same checks with the wording of the by-account readings.
s32 CheckAndZeroAccountExtras(OrbisNpScoreComment* commentArray, u64 commentArraySize,
                              OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum) {
    if (commentArray != nullptr) {
        // Kept in a variable because the log line reports both the given and the expected size.
        // Callers have already limited arrayNum to kMaxPlayers, so the product cannot overflow.
        const u64 expected = arrayNum * sizeof(OrbisNpScoreComment);
        if (commentArraySize != expected) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment for commentArray: size {} does not match expected {}",
                      commentArraySize, expected);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(commentArray, commentArraySize);
    }
    if (infoArray != nullptr) {
        const u64 expected = arrayNum * sizeof(OrbisNpScoreGameInfo);
        if (infoArraySize != expected) {
            LOG_ERROR(Lib_NpScore, "Invalid alignment for infoArray: size {} does not match expected {}",
                      infoArraySize, expected);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        Zero(infoArray, infoArraySize);
    }
    return 0;
}

/// Runs a ranking whose arrays are checked and zeroed: arming, then the sender.
s32 Send(s32 reqId, bool is_async, bool log_unknown, const ScoreDispatch& dispatch) {
    // With log_unknown false, an id missing from the table is turned away here with
    // ORBIS_NP_COMMUNITY_ERROR_INVALID_ID and no log line from this function. With true, the id
    // goes straight to RunOperation. The account-id forms pass false, the range, friends and NpId
    // forms true.
    if (!log_unknown) {
        // The lock covers the lookup alone and is released at the end of this block, so the table
        // mutex is not held by this function when RunOperation is entered. Only the id is handed
        // on; the entry found here is not kept.
        std::scoped_lock lock{TableMutex()};
        if (!LookupRequestUnlocked(reqId)) {
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
        }
    }
    return RunOperation(reqId, is_async, nullptr, dispatch);
}

// Common body of the four by-range entry points. The order of the checks is visible to the game,
// since the first failing one picks the code: with both startSerialRank and arrayNum at 0 the
// answer is ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT, because the rank is tested before the empty
// count, which would give ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT.
s32 GetRankingByRangeImpl(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                          OrbisNpScoreRankData* rankArray, OrbisNpScoreRankDataA* aRankArrayIn, u64 rankArraySize,
                          OrbisNpScoreComment* commentArray, u64 commentArraySize, OrbisNpScoreGameInfo* infoArray,
                          u64 infoArraySize, u64 arrayNum, OrbisRtcTick* lastSortDate,
                          OrbisNpScoreRankNumber* totalRecord, void* option, bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "option argument is not supported");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Tested before the size computation below, so the multiplication by the row size works on at
    // most 100 and cannot wrap.
    if (arrayNum > kMaxRangeRows) {
        LOG_ERROR(Lib_NpScore, "arrayNum {} exceeds max {}", arrayNum, kMaxRangeRows);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (startSerialRank == 0) {
        LOG_ERROR(Lib_NpScore, "startSerialRank must be 1 or higher");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Comparing the two null tests for equality catches both bad cases at once: neither array
    // given, or both. The entry points pass nullptr for the form they do not serve, so in practice
    // this fires when the game's own rankArray is null.
    if ((rankArray != nullptr) == (aRankArrayIn != nullptr)) {
        LOG_ERROR(Lib_NpScore,
                  "GetRankingByRangeImpl: exactly one of rankArray ({}) and aRankArray ({}) must be non-null",
                  static_cast<const void*>(rankArray), static_cast<const void*>(aRankArrayIn));
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (arrayNum == 0) {
        LOG_ERROR(Lib_NpScore, "arrayNum must be > 0");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    // From here on this flag selects the row type. It has to decide the expected size, the array
    // to clear and the handler method alike, since the two forms have separate row structures.
    const bool a_form = aRankArrayIn != nullptr;
    const u64 expected = arrayNum * (a_form ? sizeof(OrbisNpScoreRankDataA) : sizeof(OrbisNpScoreRankData));
    if (rankArraySize != expected) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment for rankArray (got {}, expected {} for {} variant)", rankArraySize,
                  expected, a_form ? "A" : "non-A");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    // Clearing starts only after the rank array has passed its checks, but before the optional
    // arrays are checked. A bad commentArraySize thus returns an error with the rank rows already
    // zeroed and no operation started.
    Zero(a_form ? static_cast<void*>(aRankArrayIn) : static_cast<void*>(rankArray), rankArraySize);
    if (const s32 bad = CheckAndZeroExtras(commentArray, commentArraySize, infoArray, infoArraySize, arrayNum);
        bad != 0) {
        return bad;
    }
    const u32 rows = static_cast<u32>(arrayNum);
    // The lambda captures this frame's locals and parameters by reference, so it may be called
    // only until this function returns, for the asynchronous form as well. The request pointer is
    // received by value and moved into the handler call, which passes this reference on. The
    // fourth argument is left unnamed because this ranking does not need it.
    return Send(reqId, is_async, true,
                [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
                    return a_form ? handler.GetRankingByRangeA(user_id, label, boardId, startSerialRank, rows,
                                                               aRankArrayIn, commentArray, infoArray, lastSortDate,
                                                               totalRecord, std::move(req))
                                  : handler.GetRankingByRange(user_id, label, boardId, startSerialRank, rows,
                                                              rankArray, commentArray, infoArray, lastSortDate,
                                                              totalRecord, std::move(req));
                });
}

// Common body of the friends entry points. Its checks run in another order than the by-range ones,
// and a missing or doubled rank array gives ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT here, where
// the by-range body returns ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT. Merging the two check
// sequences would change the codes a game sees.
s32 GetFriendsRankingImpl(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf, OrbisNpScoreRankData* rankArray,
                          OrbisNpScoreRankDataA* aRankArrayIn, u64 rankArraySize, OrbisNpScoreComment* commentArray,
                          u64 commentArraySize, OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                          OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord,
                          OrbisNpScoreGetFriendRankingOptParam* option, bool is_async) {
    if ((rankArray != nullptr) == (aRankArrayIn != nullptr)) {
        LOG_ERROR(Lib_NpScore,
                  "GetFriendsRankingImpl: exactly one of rankArray ({}) and aRankArray ({}) must be non-null",
                  static_cast<const void*>(rankArray), static_cast<const void*>(aRankArrayIn));
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    const bool a_form = aRankArrayIn != nullptr;
    const u64 expected = arrayNum * (a_form ? sizeof(OrbisNpScoreRankDataA) : sizeof(OrbisNpScoreRankData));
    // The size is compared before arrayNum is tested against its limits. For 101 rows a mismatched
    // size gives the alignment error, while a matching one gets past this point and is refused by
    // the cap below. Likewise arrayNum 0 with size 0 passes here and fails later. Nothing has been
    // cleared at that stage.
    if (rankArraySize != expected) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment for rankArray (got {}, expected {} for {} variant)", rankArraySize,
                  expected, a_form ? "A" : "non-A");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    // The option structure is accepted only together with a nonzero includeSelf. Consequently a
    // start rank or a hits counter can be given only when the player is part of the ranking.
    if (includeSelf == 0 && option != nullptr) {
        LOG_ERROR(Lib_NpScore, "includeSelf is 0 but option struct is not null");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The structure is copied out of game memory once, and its fields are then taken from this
    // copy, so the size that was checked belongs to the same snapshot as the pointers used later.
    // Without an option it stays zero-initialised.
    OrbisNpScoreGetFriendRankingOptParam opt{};
    if (option != nullptr) {
        if (!GuestCopy::CopyFromGuest(&opt, option, sizeof(opt))) {
            LOG_ERROR(Lib_NpScore, "option struct is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        // The whole structure is read first and its own size field compared afterwards; a smaller
        // or larger declared size is refused, not adapted to.
        if (opt.size != sizeof(OrbisNpScoreGetFriendRankingOptParam)) {
            LOG_ERROR(Lib_NpScore, "Invalid size for option struct: {}", opt.size);
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
    }
    if (arrayNum > kMaxRangeRows) {
        LOG_ERROR(Lib_NpScore, "arrayNum {} exceeds max {}", arrayNum, kMaxRangeRows);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The start rank is optional at two levels: without an option, or with a null startSerialRank
    // inside it, the ranking starts at 1. The field is itself a pointer into game memory and needs
    // a second guarded read; if it points at 51, start becomes 51, and if it points at 0 the call
    // is refused.
    u32 start = 1;
    if (option != nullptr && opt.startSerialRank != nullptr) {
        if (!GuestCopy::CopyFromGuest(&start, opt.startSerialRank, sizeof(start))) {
            LOG_ERROR(Lib_NpScore, "startSerialRank is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        if (start == 0) {
            LOG_ERROR(Lib_NpScore, "startSerialRank must be 1 or higher");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
    }
    // Comes after the option has been read and checked, so an unreadable option is reported in
    // preference to an empty count.
    if (arrayNum == 0) {
        LOG_ERROR(Lib_NpScore, "arrayNum must be greater than 0");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    Zero(a_form ? static_cast<void*>(aRankArrayIn) : static_cast<void*>(rankArray), rankArraySize);
    if (const s32 bad = CheckAndZeroExtras(commentArray, commentArraySize, infoArray, infoArraySize, arrayNum);
        bad != 0) {
        return bad;
    }
    // The counter is set to 0 before the request is sent, in step with the zeroed arrays, so the
    // game does not find an old value there while the request runs. The result of the store is not
    // looked at, and the same pointer goes to the handler. It is null when there is no option or
    // the option names no counter.
    u32* hits = option != nullptr ? opt.hits : nullptr;
    if (hits != nullptr) {
        GuestCopy::StoreToGuest(hits, u32{0});
    }
    const u32 rows = static_cast<u32>(arrayNum);
    const bool self = includeSelf != 0;
    // As in the by-range body, the lambda refers to locals of this frame, among them start, hits
    // and self, and must be called before this function returns. The start rank and the hits
    // pointer are passed after the request, unlike the by-range call, where the start rank
    // precedes the row count.
    return Send(reqId, is_async, true,
                [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
                    return a_form ? handler.GetFriendsRankingA(user_id, label, boardId, self, rows, aRankArrayIn,
                                                               commentArray, infoArray, lastSortDate, totalRecord,
                                                               std::move(req), start, hits)
                                  : handler.GetFriendsRanking(user_id, label, boardId, self, rows, rankArray,
                                                              commentArray, infoArray, lastSortDate, totalRecord,
                                                              std::move(req), start, hits);
                });
}

/// The online ids of `arrayNum` entries (up to 16 characters or the first NUL; the terminator is
/// not read), and with `pc_ids` set, each entry's character id. False when an entry cannot be read.
template <typename Entry>
bool ReadNpIds(const Entry* entries, u64 arrayNum, std::vector<std::string>& np_ids, std::vector<int>* pc_ids) {
    // Each entry is copied into a local before it is looked at, so its characters are never read
    // directly from game memory. Strings are appended in array order, which keeps np_ids[i] and
    // pc_ids[i] on the same player provided both vectors start empty. On failure the vectors hold
    // the entries read so far, and the callers drop them.
    for (u64 i = 0; i < arrayNum; ++i) {
        Entry entry{};
        if (!GuestCopy::CopyFromGuest(&entry, entries + i, sizeof(entry))) {
            return false;
        }
        const OrbisNpId* id = nullptr;
        // The branch has to be chosen at compile time: the two entry types differ in layout, and
        // the code for one would not compile for the other. With plain OrbisNpId entries nothing
        // is added to pc_ids, even if a vector is passed.
        if constexpr (std::is_same_v<Entry, OrbisNpScoreNpIdPcId>) {
            id = &entry.npId;
            if (pc_ids != nullptr) {
                pc_ids->push_back(entry.pcId);
            }
        } else {
            id = &entry;
        }
        // The length is bounded by the size of the data field, so an id that fills it without a
        // NUL is taken whole, while "abc" followed by a NUL yields 3 characters. The string owns
        // its copy, which matters because id points into an entry that ends with this iteration.
        np_ids.emplace_back(id->handle.data, strnlen(id->handle.data, sizeof(id->handle.data)));
    }
    return true;
}

// Common body of the two plain NpId entry points. Unlike the other rankings it has no test for an
// empty count: with non-null arrays and both sizes 0, arrayNum 0 passes every check on the
// required arrays, clears nothing in rankArray and is sent with an empty id list.
s32 GetRankingByNpIdImpl(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npIdArray, u64 npIdArraySize,
                         OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize, OrbisNpScoreComment* commentArray,
                         u64 commentArraySize, OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                         OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option,
                         bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "Invalid argument");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // The count is tested before the null pointers here; GetRankingByNpIdPcIdImpl does it the
    // other way round. With a null id array and arrayNum 200 this function returns
    // ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID and the other
    // ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT.
    if (arrayNum > kMaxPlayers) {
        LOG_ERROR(Lib_NpScore, "Too many npIds requested: {}", arrayNum);
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID;
    }
    if (npIdArray == nullptr || rankArray == nullptr) {
        LOG_ERROR(Lib_NpScore, "insufficient argument: npIdArray={}, rankArray={}", static_cast<const void*>(npIdArray),
                  static_cast<const void*>(rankArray));
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (npIdArraySize != arrayNum * sizeof(OrbisNpId) || rankArraySize != arrayNum * sizeof(OrbisNpScorePlayerRankData)) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment: npIdArraySize={}, rankArraySize={}", npIdArraySize, rankArraySize);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    Zero(rankArray, rankArraySize);
    if (const s32 bad = CheckAndZeroPlayerExtras(commentArray, commentArraySize, infoArray, infoArraySize, arrayNum);
        bad != 0) {
        return bad;
    }
    // The ids are read only after the output arrays have been cleared, so an unreadable npIdArray
    // leaves the outputs zeroed. They are gathered before the request is armed, which keeps a bad
    // id array from starting an operation.
    std::vector<std::string> np_ids;
    if (!ReadNpIds(npIdArray, arrayNum, np_ids, nullptr)) {
        LOG_ERROR(Lib_NpScore, "npIdArray is not readable");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    return Send(reqId, is_async, true,
                [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
                    // The empty braces stand for the list of character ids, which this form does
                    // not have. The form with pc ids calls the same handler method with that list
                    // filled.
                    return handler.GetRankingByNpId(user_id, label, boardId, np_ids, {}, rankArray, commentArray,
                                                    infoArray, lastSortDate, totalRecord, std::move(req));
                });
}

s32 GetRankingByNpIdPcIdImpl(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreNpIdPcId* idArray,
                             u64 idArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                             OrbisNpScoreComment* commentArray, u64 commentArraySize,
                             OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                             OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option,
                             bool is_async) {
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "Invalid argument: option must be NULL");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // An empty count is grouped with the null pointers and gives the same code, so past this point
    // there is at least one entry to read.
    if (rankArray == nullptr || idArray == nullptr || arrayNum == 0) {
        LOG_ERROR(Lib_NpScore, "insufficient argument: idArray={}, arrayNum={}, rankArray={}",
                  static_cast<const void*>(idArray), arrayNum, static_cast<const void*>(rankArray));
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (arrayNum > kMaxPlayers) {
        LOG_ERROR(Lib_NpScore, "Too many npIds requested: {}", arrayNum);
        return ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID;
    }
    if (idArraySize != arrayNum * sizeof(OrbisNpScoreNpIdPcId) ||
        rankArraySize != arrayNum * sizeof(OrbisNpScorePlayerRankData)) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment: idArraySize={}, rankArraySize={}", idArraySize, rankArraySize);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    Zero(rankArray, rankArraySize);
    if (const s32 bad = CheckAndZeroPlayerExtras(commentArray, commentArraySize, infoArray, infoArraySize, arrayNum);
        bad != 0) {
        return bad;
    }
    std::vector<std::string> np_ids;
    // Filled in the same pass as np_ids, one value per entry, so both lists have arrayNum elements
    // when ReadNpIds succeeds.
    std::vector<int> pc_ids;
    if (!ReadNpIds(idArray, arrayNum, np_ids, &pc_ids)) {
        LOG_ERROR(Lib_NpScore, "idArray is not readable");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    return Send(reqId, is_async, true,
                [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
                    return handler.GetRankingByNpId(user_id, label, boardId, np_ids, pc_ids, rankArray,
                                                    commentArray, infoArray, lastSortDate, totalRecord,
                                                    std::move(req));
                });
}

// The account-id forms: `Id` is an account id alone or an account id with its pc id. Their checks
// differ only in the option's line and the array's name.
template <typename Id>
s32 GetRankingByAccountIdsImpl(s32 reqId, OrbisNpScoreBoardId boardId, const Id* idArray, u64 idArraySize,
                               OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                               OrbisNpScoreComment* commentArray, u64 commentArraySize,
                               OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                               OrbisRtcTick* lastSortDate, OrbisNpScoreRankNumber* totalRecord, void* option,
                               bool is_async) {
    // Chooses, at compile time, the wording of the log lines and the way entries are unpacked
    // below. The checks themselves and the codes they return are the same for both instantiations.
    constexpr bool kWithPcId = std::is_same_v<Id, OrbisNpScoreAccountIdPcId>;
    constexpr const char* kArrayName = kWithPcId ? "idArray" : "accountIdArray";
    if (option != nullptr) {
        LOG_ERROR(Lib_NpScore, "{}", kWithPcId ? "Invalid argument: option must be NULL" : "Invalid argument");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (arrayNum > kMaxPlayers) {
        LOG_ERROR(Lib_NpScore, "Too many accountIds requested: {}", arrayNum);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    if (idArray == nullptr || rankArray == nullptr || arrayNum == 0) {
        LOG_ERROR(Lib_NpScore, "Insufficient arguments: arrayNum={}, rankArray={}, {}={}", arrayNum,
                  static_cast<const void*>(rankArray), kArrayName, static_cast<const void*>(idArray));
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    // The two required sizes are tested one after the other, the id array first, so that each log
    // line can name its array with the expected size. Since arrayNum lies between 1 and 101 here,
    // neither product can overflow.
    if (const u64 expected = arrayNum * sizeof(Id); idArraySize != expected) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment for {}: size {} does not match expected {}", kArrayName,
                  idArraySize, expected);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    if (const u64 expected = arrayNum * sizeof(OrbisNpScorePlayerRankDataA); rankArraySize != expected) {
        LOG_ERROR(Lib_NpScore, "Invalid alignment for rankArray: size {} does not match expected {}", rankArraySize,
                  expected);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    Zero(rankArray, rankArraySize);
    if (const s32 bad = CheckAndZeroAccountExtras(commentArray, commentArraySize, infoArray, infoArraySize, arrayNum);
        bad != 0) {
        return bad;
    }
    // The id array is fetched with a single guarded copy, unlike ReadNpIds, which goes entry by
    // entry. The byte count idArraySize was checked to equal arrayNum * sizeof(Id), exactly the
    // room this vector provides; dropping that check would let the copy run past it.
    std::vector<Id> entries(arrayNum);
    if (!GuestCopy::CopyFromGuest(entries.data(), idArray, idArraySize)) {
        LOG_ERROR(Lib_NpScore, "{} is not readable", kArrayName);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    std::vector<u64> account_ids;
    // Stays empty for plain account ids, and otherwise gets one value per account id in the same
    // order. The handler call below is shared by both forms and receives the list either way.
    std::vector<int> pc_ids;
    for (const Id& entry : entries) {
        if constexpr (kWithPcId) {
            account_ids.push_back(entry.accountId);
            pc_ids.push_back(entry.pcId);
        } else {
            account_ids.push_back(entry);
        }
    }
    // Passing false makes Send look the request id up first. That happens after all argument
    // checks and clearings: an unknown id with bad arguments reports the argument error, and one
    // with good arguments is refused with the output arrays already zeroed.
    return Send(reqId, is_async, false,
                [&](NpHandler& handler, s32 user_id, s32 label, s32, std::shared_ptr<ScoreRequestCtx> req) {
                    return handler.GetRankingByAccountId(user_id, label, boardId, account_ids, pc_ids, rankArray,
                                                         commentArray, infoArray, lastSortDate, totalRecord,
                                                         std::move(req));
                });
}

} // namespace

// The parameters that the entry points have in common after their rank array. The names are part
// of the contract: NP_SCORE_FULL_ARGS and the calls to the Impl functions refer to them, so
// renaming one here means renaming it there.
#define NP_SCORE_RANKING_PARAMS(RankRow)                                                                           \
    OrbisNpScoreComment *commentArray, u64 commentArraySize, OrbisNpScoreGameInfo *infoArray, u64 infoArraySize,  \
        u64 arrayNum, OrbisRtcTick *lastSortDate, OrbisNpScoreRankNumber *totalRecord
// Ten placeholders that have to stay in step, in number and order, with the ten values of
// NP_SCORE_FULL_ARGS. It is a bare string literal, so that it joins the literal written before it
// in each log call into one format string.
#define NP_SCORE_FULL_LINE                                                                                         \
    "rankArray={}, rankArraySize={}, commentArray={}, commentArraySize={}, infoArray={}, infoArraySize={}, "       \
    "arrayNum={}, lastSortDate={}, totalRecord={}, option={}"
// Takes its values by name from the function it is used in, which must therefore have parameters
// called rankArray, rankArraySize and option besides the common ones. The casts to const void*
// make the log print addresses; typed pointers are not accepted by the formatter. The same cast
// serves both the void* and the structured option.
#define NP_SCORE_FULL_ARGS                                                                                         \
    static_cast<const void*>(rankArray), rankArraySize, static_cast<const void*>(commentArray), commentArraySize,  \
        static_cast<const void*>(infoArray), infoArraySize, arrayNum, static_cast<const void*>(lastSortDate),      \
        static_cast<const void*>(totalRecord), static_cast<const void*>(option)

s32 sceNpScoreGetRankingByRange(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                NP_SCORE_RANKING_PARAMS(OrbisNpScoreRankData), void* option) {
    // Logged before any check, so refused calls show up as well. Only plain values are printed and
    // no game memory is read for it.
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, startSerialRank={}, arrayNum={}", reqId, boardId,
             startSerialRank, arrayNum);
    // The nullptr fills the slot of the A-form array, which is how the shared body learns the row
    // type; the final false selects the blocking form.
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, rankArray, nullptr, rankArraySize, commentArray,
                                 commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                 option, false);
}

s32 sceNpScoreGetRankingByRangeAsync(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,
                                     OrbisNpScoreRankData* rankArray, u64 rankArraySize,
                                     NP_SCORE_RANKING_PARAMS(OrbisNpScoreRankData), void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, startSerialRank={}, " NP_SCORE_FULL_LINE, reqId, boardId,
             startSerialRank, NP_SCORE_FULL_ARGS);
    // Differs from the blocking call only in the final true. Argument checks and clearing still
    // run on the calling thread before this returns, so argument errors come back directly from
    // the call.
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, rankArray, nullptr, rankArraySize, commentArray,
                                 commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                 option, true);
}

// Generates the by-range entry points for A-form rows. Here the nullptr comes first and rankArray
// second, the reverse of the plain entry points; swapping them would not compile, because the row
// types differ.
#define NP_SCORE_RANGE_A_ENTRY(name, is_async)                                                                     \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, OrbisNpScoreRankNumber startSerialRank,                      \
             OrbisNpScoreRankDataA* rankArray, u64 rankArraySize, NP_SCORE_RANKING_PARAMS(OrbisNpScoreRankDataA), \
             void* option) {                                                                                       \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, startSerialRank={}, " NP_SCORE_FULL_LINE, reqId,       \
                 boardId, startSerialRank, NP_SCORE_FULL_ARGS);                                                    \
        return GetRankingByRangeImpl(reqId, boardId, startSerialRank, nullptr, rankArray, rankArraySize,          \
                                     commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,          \
                                     lastSortDate, totalRecord, option, is_async);                                \
    }
NP_SCORE_RANGE_A_ENTRY(sceNpScoreGetRankingByRangeA, false)
NP_SCORE_RANGE_A_ENTRY(sceNpScoreGetRankingByRangeAAsync, true)
#undef NP_SCORE_RANGE_A_ENTRY

#define NP_SCORE_FRIENDS_ENTRY(name, RankRow, plain, a_form, is_async)                                             \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, s32 includeSelf, RankRow* rankArray, u64 rankArraySize,      \
             NP_SCORE_RANKING_PARAMS(RankRow), OrbisNpScoreGetFriendRankingOptParam* option) {                     \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, includeSelf={}, " NP_SCORE_FULL_LINE, reqId, boardId,  \
                 includeSelf, NP_SCORE_FULL_ARGS);                                                                 \
        return GetFriendsRankingImpl(reqId, boardId, includeSelf, plain, a_form, rankArraySize, commentArray,      \
                                     commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate,          \
                                     totalRecord, option, is_async);                                               \
    }
NP_SCORE_FRIENDS_ENTRY(sceNpScoreGetFriendsRanking, OrbisNpScoreRankData, rankArray, nullptr, false)
NP_SCORE_FRIENDS_ENTRY(sceNpScoreGetFriendsRankingAsync, OrbisNpScoreRankData, rankArray, nullptr, true)
NP_SCORE_FRIENDS_ENTRY(sceNpScoreGetFriendsRankingA, OrbisNpScoreRankDataA, nullptr, rankArray, false)
NP_SCORE_FRIENDS_ENTRY(sceNpScoreGetFriendsRankingAAsync, OrbisNpScoreRankDataA, nullptr, rankArray, true)
#undef NP_SCORE_FRIENDS_ENTRY

s32 sceNpScoreGetRankingByNpId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npIdArray,
                               u64 npIdArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                               NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankData), void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, npIdArray={}, npIdArraySize={}, " NP_SCORE_FULL_LINE, reqId,
             boardId, static_cast<const void*>(npIdArray), npIdArraySize, NP_SCORE_FULL_ARGS);
    // The pointer and size pairs travel unchecked to the shared body, which does all the
    // validation; an entry point adds only its log line and the is_async flag.
    return GetRankingByNpIdImpl(reqId, boardId, npIdArray, npIdArraySize, rankArray, rankArraySize, commentArray,
                                commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                option, false);
}

s32 sceNpScoreGetRankingByNpIdAsync(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpId* npIdArray,
                                    u64 npIdArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                    NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankData), void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, arrayNum={}", reqId, boardId, arrayNum);
    return GetRankingByNpIdImpl(reqId, boardId, npIdArray, npIdArraySize, rankArray, rankArraySize, commentArray,
                                commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                option, true);
}

s32 sceNpScoreGetRankingByNpIdPcId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreNpIdPcId* idArray,
                                   u64 idArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                   NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankData), void* option) {
    LOG_ERROR(Lib_NpScore,
              "called reqId={}, boardId={}, idArray={}, idArraySize={}, rankArray={}, rankArraySize={}, arrayNum={}",
              reqId, boardId, static_cast<const void*>(idArray), idArraySize, static_cast<const void*>(rankArray),
              rankArraySize, arrayNum);
    // Goes to a body of its own, not the plain NpId one, because the order of its checks differs,
    // and so does its treatment of an empty count.
    return GetRankingByNpIdPcIdImpl(reqId, boardId, idArray, idArraySize, rankArray, rankArraySize, commentArray,
                                    commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                    option, false);
}

s32 sceNpScoreGetRankingByNpIdPcIdAsync(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreNpIdPcId* idArray,
                                        u64 idArraySize, OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                                        NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankData), void* option) {
    LOG_ERROR(Lib_NpScore, "called reqId={}, boardId={}, arrayNum={}", reqId, boardId, arrayNum);
    return GetRankingByNpIdPcIdImpl(reqId, boardId, idArray, idArraySize, rankArray, rankArraySize, commentArray,
                                    commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord,
                                    option, true);
}

s32 sceNpScoreGetRankingByAccountId(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpAccountId* accountIdArray,
                                    u64 accountIdArraySize, OrbisNpScorePlayerRankDataA* rankArray,
                                    u64 rankArraySize, NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankDataA),
                                    void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, accountIdArray={}, accountIdArraySize={}, " NP_SCORE_FULL_LINE,
             reqId, boardId, static_cast<const void*>(accountIdArray), accountIdArraySize, NP_SCORE_FULL_ARGS);
    // The template argument is deduced from accountIdArray, which selects the branch without pc
    // ids and the log name "accountIdArray".
    return GetRankingByAccountIdsImpl(reqId, boardId, accountIdArray, accountIdArraySize, rankArray, rankArraySize,
                                     commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                     lastSortDate, totalRecord, option, false);
}

s32 sceNpScoreGetRankingByAccountIdAsync(s32 reqId, OrbisNpScoreBoardId boardId,
                                         const OrbisNpAccountId* accountIdArray, u64 accountIdArraySize,
                                         OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                                         NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankDataA), void* option) {
    LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, accountIdArray={}, accountIdArraySize={}, " NP_SCORE_FULL_LINE,
             reqId, boardId, static_cast<const void*>(accountIdArray), accountIdArraySize, NP_SCORE_FULL_ARGS);
    LOG_INFO(Lib_NpScore, "reqId={} boardId={} accountIdArray={} accountIdArraySize={} arrayNum={} option={}", reqId,
             boardId, static_cast<const void*>(accountIdArray), accountIdArraySize, arrayNum, option);
    return GetRankingByAccountIdsImpl(reqId, boardId, accountIdArray, accountIdArraySize, rankArray, rankArraySize,
                                     commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                     lastSortDate, totalRecord, option, true);
}

// Generates the entry points for account ids with pc ids. The type of idArray makes the same
// template take its pc id branch, so nothing but the parameter type and the log line separates
// these from the plain account-id entry points.
#define NP_SCORE_ACCOUNT_PCID_ENTRY(name, is_async)                                                                \
    s32 name(s32 reqId, OrbisNpScoreBoardId boardId, const OrbisNpScoreAccountIdPcId* idArray, u64 idArraySize,   \
             OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,                                            \
             NP_SCORE_RANKING_PARAMS(OrbisNpScorePlayerRankDataA), void* option) {                                 \
        LOG_INFO(Lib_NpScore, "called reqId={}, boardId={}, idArray={}, idArraySize={}, " NP_SCORE_FULL_LINE,      \
                 reqId, boardId, static_cast<const void*>(idArray), idArraySize, NP_SCORE_FULL_ARGS);              \
        return GetRankingByAccountIdsImpl(reqId, boardId, idArray, idArraySize, rankArray, rankArraySize,      \
                                             commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,  \
                                             lastSortDate, totalRecord, option, is_async);                        \
    }
NP_SCORE_ACCOUNT_PCID_ENTRY(sceNpScoreGetRankingByAccountIdPcId, false)
NP_SCORE_ACCOUNT_PCID_ENTRY(sceNpScoreGetRankingByAccountIdPcIdAsync, true)
#undef NP_SCORE_ACCOUNT_PCID_ENTRY

#undef NP_SCORE_FULL_ARGS
#undef NP_SCORE_FULL_LINE
#undef NP_SCORE_RANKING_PARAMS

} // namespace Libraries::Np::NpScore
