// The records in which libSceNpScore hands results to the game, laid out byte for byte as the game
// expects them (little-endian; sizes and offsets checked below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/libraries/np/np_types.h"

using OrbisNpScoreBoardId = std::uint32_t;
using OrbisNpScoreRankNumber = std::uint32_t;
using OrbisNpScorePcId = std::int32_t;
using OrbisNpScoreValue = std::int64_t;
using OrbisNpServiceLabel = std::uint32_t;
using OrbisNpAccountId = std::uint64_t;

// A ranking entry for a player identified by NpId, 128 bytes. The padding is spelled out rather
// than left to the compiler: pad0 brings pcId to 0x58 and pad1 brings the 64-bit scoreValue to
// 0x70.
struct OrbisNpScoreRankData {
    Libraries::Np::OrbisNpId npId;
    std::uint8_t reserved[49];
    std::uint8_t pad0[3];
    OrbisNpScorePcId pcId;
    OrbisNpScoreRankNumber serialRank;
    OrbisNpScoreRankNumber rank;
    OrbisNpScoreRankNumber highestRank;
    std::int32_t hasGameData;
    std::uint8_t pad1[4];
    OrbisNpScoreValue scoreValue;
    OrbisRtcTick recordDate;
};

// Variant that identifies the player by online id and account id. The 20-byte onlineId and the 16
// bytes of reserved0 fill the same 36 bytes as an NpId, so the fields from `reserved` to
// recordDate sit at the same offsets as in OrbisNpScoreRankData.
struct OrbisNpScoreRankDataA {
    Libraries::Np::OrbisNpOnlineId onlineId;
    std::uint8_t reserved0[16];
    std::uint8_t reserved[49];
    std::uint8_t pad0[3];
    OrbisNpScorePcId pcId;
    OrbisNpScoreRankNumber serialRank;
    OrbisNpScoreRankNumber rank;
    OrbisNpScoreRankNumber highestRank;
    std::int32_t hasGameData;
    std::uint8_t pad1[4];
    OrbisNpScoreValue scoreValue;
    OrbisRtcTick recordDate;
    std::uint64_t accountId;
    // Alignment does not require these bytes, as the record would already end on a multiple of 8
    // at 136. They must stay to reach the expected 144.
    std::uint8_t pad2[8];
};

// OrbisNpScoreRankData with the account id appended: the first 128 bytes have the same layout,
// then come 8 for accountId and 8 of padding, 144 in all.
struct OrbisNpScoreRankDataForCrossSave {
    Libraries::Np::OrbisNpId npId;
    std::uint8_t reserved[49];
    std::uint8_t pad0[3];
    OrbisNpScorePcId pcId;
    OrbisNpScoreRankNumber serialRank;
    OrbisNpScoreRankNumber rank;
    OrbisNpScoreRankNumber highestRank;
    std::int32_t hasGameData;
    std::uint8_t pad1[4];
    OrbisNpScoreValue scoreValue;
    OrbisRtcTick recordDate;
    std::uint64_t accountId;
    std::uint8_t pad2[8];
};

// Wraps an entry with a flag of its own. The entry contains 64-bit fields and so must start at
// offset 8, which pad0 makes explicit; 8 + 128 gives 136 bytes.
struct OrbisNpScorePlayerRankData {
    std::int32_t hasData;
    std::uint8_t pad0[4];
    OrbisNpScoreRankData rankData;
};

// Same wrapper around the 144-byte entry, hence 152 bytes.
struct OrbisNpScorePlayerRankDataA {
    std::int32_t hasData;
    std::uint8_t pad0[4];
    OrbisNpScoreRankDataA rankData;
};

/// Named only by the signatures of the cross-save stubs, which never touch it.
struct OrbisNpScorePlayerRankDataForCrossSave;

// Holds 63 characters and a NUL; recording a score uses no more than those 63 even if the NUL is
// missing.
struct OrbisNpScoreComment {
    char utf8Comment[64];
};

// infoSize says how many bytes of data are in use and may not exceed 189 when a score is recorded.
// The three bytes of pad2 round 8 + 189 up to 200.
struct OrbisNpScoreGameInfo {
    std::uint64_t infoSize;
    std::uint8_t data[189];
    std::uint8_t pad2[3];
};

// The four 32-bit fields take 16 bytes, so uploadSizeLimit is aligned without padding.
struct OrbisNpScoreBoardInfo {
    std::uint32_t rankLimit;
    std::uint32_t updateMode;
    std::uint32_t sortMode;
    OrbisNpScoreRankNumber uploadNumLimit;
    std::uint64_t uploadSizeLimit;
};

/// One entry of the id list of the NpId-and-character ranking.
struct OrbisNpScoreNpIdPcId {
    Libraries::Np::OrbisNpId npId;
    OrbisNpScorePcId pcId;
    // Part of the entry's stride: entries in a list lie 44 bytes apart, not 40.
    std::uint8_t pad[4];
};

/// One entry of the id list of the account-and-character ranking.
struct OrbisNpScoreAccountIdPcId {
    OrbisNpAccountId accountId;
    OrbisNpScorePcId pcId;
    // Makes the tail explicit that the 64-bit accountId would force anyway, giving a stride of 16.
    std::uint8_t pad[4];
};

/// The option of the friends rankings.
struct OrbisNpScoreGetFriendRankingOptParam {
    // The offsets 8 and 16 of the two pointers hold only where pointers are 64 bits wide; the
    // checks below refuse any other build.
    std::uint64_t size;
    OrbisNpScoreRankNumber* startSerialRank;
    OrbisNpScoreRankNumber* hits;
};

// The tick type is defined elsewhere, and the account ids at 0x80 depend on its size: recordDate
// starts at 0x78 and must take exactly 8 bytes.
static_assert(sizeof(OrbisRtcTick) == 8);
static_assert(sizeof(OrbisNpScoreNpIdPcId) == 44 && offsetof(OrbisNpScoreNpIdPcId, pcId) == 0x24 &&
              offsetof(OrbisNpScoreNpIdPcId, pad) == 0x28);
static_assert(sizeof(OrbisNpScoreAccountIdPcId) == 16 && offsetof(OrbisNpScoreAccountIdPcId, pcId) == 0x08 &&
              offsetof(OrbisNpScoreAccountIdPcId, pad) == 0x0C);
static_assert(sizeof(OrbisNpScoreGetFriendRankingOptParam) == 24 &&
              offsetof(OrbisNpScoreGetFriendRankingOptParam, startSerialRank) == 0x08 &&
              offsetof(OrbisNpScoreGetFriendRankingOptParam, hits) == 0x10);
// A changed field type or a lost padding member stops the build here, instead of shifting values
// in the game's memory at run time.
static_assert(sizeof(OrbisNpScoreRankData) == 128);
static_assert(offsetof(OrbisNpScoreRankData, npId) == 0x00 && offsetof(OrbisNpScoreRankData, reserved) == 0x24 &&
              offsetof(OrbisNpScoreRankData, pad0) == 0x55 && offsetof(OrbisNpScoreRankData, pcId) == 0x58 &&
              offsetof(OrbisNpScoreRankData, serialRank) == 0x5C && offsetof(OrbisNpScoreRankData, rank) == 0x60 &&
              offsetof(OrbisNpScoreRankData, highestRank) == 0x64 &&
              offsetof(OrbisNpScoreRankData, hasGameData) == 0x68 && offsetof(OrbisNpScoreRankData, pad1) == 0x6C &&
              offsetof(OrbisNpScoreRankData, scoreValue) == 0x70 && offsetof(OrbisNpScoreRankData, recordDate) == 0x78);
static_assert(sizeof(OrbisNpScoreRankDataA) == 144);
static_assert(offsetof(OrbisNpScoreRankDataA, onlineId) == 0x00 && offsetof(OrbisNpScoreRankDataA, reserved0) == 0x14 &&
              offsetof(OrbisNpScoreRankDataA, reserved) == 0x24 && offsetof(OrbisNpScoreRankDataA, pad0) == 0x55 &&
              offsetof(OrbisNpScoreRankDataA, pcId) == 0x58 && offsetof(OrbisNpScoreRankDataA, serialRank) == 0x5C &&
              offsetof(OrbisNpScoreRankDataA, rank) == 0x60 && offsetof(OrbisNpScoreRankDataA, highestRank) == 0x64 &&
              offsetof(OrbisNpScoreRankDataA, hasGameData) == 0x68 && offsetof(OrbisNpScoreRankDataA, pad1) == 0x6C &&
              offsetof(OrbisNpScoreRankDataA, scoreValue) == 0x70 &&
              offsetof(OrbisNpScoreRankDataA, recordDate) == 0x78 &&
              offsetof(OrbisNpScoreRankDataA, accountId) == 0x80 && offsetof(OrbisNpScoreRankDataA, pad2) == 0x88);
static_assert(sizeof(OrbisNpScoreRankDataForCrossSave) == 144);
// Fixes both ends of the block between pcId and scoreValue; the order of the 32-bit fields inside
// it has to be kept in step with OrbisNpScoreRankData by hand.
static_assert(offsetof(OrbisNpScoreRankDataForCrossSave, npId) == 0x00 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, reserved) == 0x24 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, pcId) == 0x58 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, scoreValue) == 0x70 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, recordDate) == 0x78 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, accountId) == 0x80 &&
              offsetof(OrbisNpScoreRankDataForCrossSave, pad2) == 0x88);
static_assert(sizeof(OrbisNpScorePlayerRankData) == 136);
static_assert(offsetof(OrbisNpScorePlayerRankData, hasData) == 0 && offsetof(OrbisNpScorePlayerRankData, pad0) == 4 &&
              offsetof(OrbisNpScorePlayerRankData, rankData) == 8);
static_assert(sizeof(OrbisNpScorePlayerRankDataA) == 152);
static_assert(offsetof(OrbisNpScorePlayerRankDataA, hasData) == 0 && offsetof(OrbisNpScorePlayerRankDataA, pad0) == 4 &&
              offsetof(OrbisNpScorePlayerRankDataA, rankData) == 8);
static_assert(sizeof(OrbisNpScoreComment) == 64 && offsetof(OrbisNpScoreComment, utf8Comment) == 0);
static_assert(sizeof(OrbisNpScoreGameInfo) == 200);
// Pinning pad2 at 197 also pins the length of data, 197 - 8 = 189, on which the limit for recorded
// game info rests.
static_assert(offsetof(OrbisNpScoreGameInfo, infoSize) == 0 && offsetof(OrbisNpScoreGameInfo, data) == 8 &&
              offsetof(OrbisNpScoreGameInfo, pad2) == 197);
static_assert(sizeof(OrbisNpScoreBoardInfo) == 24);
static_assert(offsetof(OrbisNpScoreBoardInfo, rankLimit) == 0 && offsetof(OrbisNpScoreBoardInfo, updateMode) == 4 &&
              offsetof(OrbisNpScoreBoardInfo, sortMode) == 8 && offsetof(OrbisNpScoreBoardInfo, uploadNumLimit) == 12 &&
              offsetof(OrbisNpScoreBoardInfo, uploadSizeLimit) == 16);
