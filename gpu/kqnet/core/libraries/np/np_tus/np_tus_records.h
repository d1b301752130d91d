// The records through which libSceNpTus and its TSS exports name a virtual user and hand results to
// the game, laid out byte for byte as the game expects them (little-endian; sizes and offsets
// checked below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/libraries/np/np_score/np_score_records.h"
#include "core/libraries/np/np_types.h"

using OrbisNpAccountId = std::uint64_t;

// A name may fill all 16 characters of data with no NUL among them, the terminator having its own
// byte after it, so readers must bound the length by 16. Made of chars alone, the record has
// alignment 1 and a stride of 20 bytes: the entry at index 2 of a list starts at byte 40.
struct OrbisNpTusVirtualUserId {
    char data[16];
    char term;
    char dummy[3];
};

// The game's variable row keeps 4-byte alignment: its date sits at 0x2C.
#pragma pack(push, 4)
struct OrbisNpTusVariable {
    // The explicit pad comes before the date here, while the two sibling variable records carry it
    // after. The id takes 36 bytes, hasData ends at 0x28, pad at 0x2C, and the 8-byte tick runs
    // from there to 0x34. That offset is no multiple of 8, so moving the struct out of the pack
    // region could shift the date and everything after it.
    Libraries::Np::OrbisNpId ownerId;
    std::int32_t hasData;
    std::uint8_t pad[4];
    OrbisRtcTick lastChangedDate;
    Libraries::Np::OrbisNpId lastChangedAuthorId;
    std::int64_t variable;
    std::int64_t oldVariable;
    OrbisNpAccountId ownerAccountId;
    OrbisNpAccountId lastChangedAuthorAccountId;
};

// The 20-byte online id and 16 reserved bytes fill the same 36 bytes as the full id of
// OrbisNpTusVariable, so hasData, the author and both values share their offsets with it. Date and
// pad are swapped: the tick sits at 0x28 and pad at 0x30.
struct OrbisNpTusVariableA {
    Libraries::Np::OrbisNpOnlineId ownerId;
    std::uint8_t reserved1[16];
    std::int32_t hasData;
    OrbisRtcTick lastChangedDate;
    std::uint8_t pad[4];
    Libraries::Np::OrbisNpOnlineId lastChangedAuthorId;
    std::uint8_t reserved2[16];
    std::int64_t variable;
    std::int64_t oldVariable;
    OrbisNpAccountId ownerAccountId;
    OrbisNpAccountId lastChangedAuthorAccountId;
};
#pragma pack(pop)

// Stands outside the pack region because its order needs no packing: the tick falls on 0x28 and
// the first 64-bit value on 0x58, both multiples of 8. Its size is 120 bytes like the other two
// variable records, so a size check cannot tell the three apart; the record type has to be carried
// by the code.
struct OrbisNpTusVariableForCrossSave {
    Libraries::Np::OrbisNpId ownerId;
    std::int32_t hasData;
    OrbisRtcTick lastChangedDate;
    std::uint8_t pad[4];
    Libraries::Np::OrbisNpId lastChangedAuthorId;
    std::int64_t variable;
    std::int64_t oldVariable;
    OrbisNpAccountId ownerAccountId;
    OrbisNpAccountId lastChangedAuthorAccountId;
};

// The buffer has a fixed 384 bytes whatever size holds, which makes the record 8 + 384 = 392 bytes
// inside each data status.
struct OrbisNpTusDataInfo {
    std::uint64_t size;
    std::uint8_t data[384];
};

// After the 36-byte author id at 48 the explicit pad fills 84 to 88, so the pointer lands on a
// multiple of 8. The info block starts at 104 and ends the record at 104 + 392 = 496.
struct OrbisNpTusDataStatus {
    Libraries::Np::OrbisNpId ownerId;
    std::int32_t hasData;
    OrbisRtcTick lastChangedDate;
    Libraries::Np::OrbisNpId lastChangedAuthorId;
    std::uint8_t pad[4];
    void* data;
    std::uint64_t dataSize;
    OrbisNpTusDataInfo info;
};

// Follows the offsets of OrbisNpTusDataStatus up to the end of info, with reserved bytes standing
// where the longer id would go on. Here reserved2 is 20 bytes, 16 to complete the 36-byte id and 4
// that match pad, so data still sits at 88. The account ids and the reserved tail then add 32
// bytes, giving 528.
struct OrbisNpTusDataStatusA {
    Libraries::Np::OrbisNpOnlineId ownerId;
    std::uint8_t reserved1[16];
    std::int32_t hasData;
    OrbisRtcTick lastChangedDate;
    Libraries::Np::OrbisNpOnlineId lastChangedAuthorId;
    std::uint8_t reserved2[20];
    void* data;
    std::uint64_t dataSize;
    OrbisNpTusDataInfo info;
    OrbisNpAccountId ownerAccountId;
    OrbisNpAccountId lastChangedAuthorAccountId;
    std::uint8_t reserved[16];
};

// The first 496 bytes match OrbisNpTusDataStatus field for field; the two account ids and the
// reserved tail bring the stride to 528, the same as the A form.
struct OrbisNpTusDataStatusForCrossSave {
    Libraries::Np::OrbisNpId ownerId;
    std::int32_t hasData;
    OrbisRtcTick lastChangedDate;
    Libraries::Np::OrbisNpId lastChangedAuthorId;
    std::uint8_t pad[4];
    void* data;
    std::uint64_t dataSize;
    OrbisNpTusDataInfo info;
    OrbisNpAccountId ownerAccountId;
    OrbisNpAccountId lastChangedAuthorAccountId;
    std::uint8_t reserved[16];
};

// Options of the A and ForCrossSave friends queries: where the page starts (1-based, optional) and
// where the hit count goes (optional).
struct OrbisNpTusGetFriendsVariableOptParam {
    // Must equal the size of this struct, 24 bytes; the friends queries compare it before they
    // read the rest and refuse any other value.
    std::uint64_t size;
    // Points at the rank in the game's memory and does not hold it, so the rank needs a guarded
    // read of its own. Null means the page starts at the first entry.
    std::uint32_t* startSerialRank;
    std::uint32_t* hits;
};
using OrbisNpTusGetFriendsDataStatusOptParam = OrbisNpTusGetFriendsVariableOptParam;

// The friends variable queries accept exactly the range 1 to 4, so a new value here also needs a
// larger maxSort in their Query entries.
enum OrbisNpTusVariableSortType : std::int32_t {
    ORBIS_NP_TUS_VARIABLE_SORTTYPE_DESCENDING_DATE = 1,
    ORBIS_NP_TUS_VARIABLE_SORTTYPE_ASCENDING_DATE = 2,
    ORBIS_NP_TUS_VARIABLE_SORTTYPE_DESCENDING_VALUE = 3,
    ORBIS_NP_TUS_VARIABLE_SORTTYPE_ASCENDING_VALUE = 4,
};
// Shares values 1 and 2 with the variable sort types but has no order by value; 3 and 4 are
// refused by the friends data status queries.
enum OrbisNpTusDataStatusSortType : std::int32_t {
    ORBIS_NP_TUS_DATASTATUS_SORTTYPE_DESCENDING_DATE = 1,
    ORBIS_NP_TUS_DATASTATUS_SORTTYPE_ASCENDING_DATE = 2,
};

// The fixed 32-bit underlying type keeps the status field at 4 bytes in OrbisNpTssDataStatus.
enum class OrbisNpTssStatus : std::int32_t { Ok = 0, Partial = 1, NotModified = 2 };

struct OrbisNpTssDataStatus {
    OrbisRtcTick modified;
    OrbisNpTssStatus status;
    // Explicit filler that puts contentLength at offset 16.
    std::uint8_t pad[4];
    std::uint64_t contentLength;
};

enum class OrbisNpTssIfType : std::int32_t { IfModifiedSince = 0, IfRange = 1 };

struct OrbisNpTssIfModifiedSinceParam {
    // Kept as a raw integer and not as OrbisNpTssIfType, so comparing it with that scoped enum
    // takes a cast.
    std::int32_t ifType;
    std::int8_t padding[4];
    OrbisRtcTick lastModified;
};

// Three pointers follow the size, so the asserted 32 bytes hold in a build with 8-byte pointers.
struct OrbisNpTssGetDataOptParam {
    std::uint64_t size;
    std::uint64_t* offset;
    std::uint64_t* lastByte;
    OrbisNpTssIfModifiedSinceParam* ifParam;
};

// These checks turn a moved or resized field into a build error. Without them the game and this
// code would read different bytes under the same field name.
static_assert(sizeof(OrbisNpTusVirtualUserId) == 20 && alignof(OrbisNpTusVirtualUserId) == 1);
static_assert(offsetof(OrbisNpTusVirtualUserId, term) == 0x10 && offsetof(OrbisNpTusVirtualUserId, dummy) == 0x11);
// Alignment is asserted along with size: rows may start at any multiple of 4, and the 120-byte
// stride has to hold for that alignment too.
static_assert(sizeof(OrbisNpTusVariable) == 120 && alignof(OrbisNpTusVariable) == 4);
static_assert(offsetof(OrbisNpTusVariable, hasData) == 0x24 && offsetof(OrbisNpTusVariable, pad) == 0x28 &&
              offsetof(OrbisNpTusVariable, lastChangedDate) == 0x2C &&
              offsetof(OrbisNpTusVariable, lastChangedAuthorId) == 0x34 &&
              offsetof(OrbisNpTusVariable, variable) == 0x58 && offsetof(OrbisNpTusVariable, oldVariable) == 0x60 &&
              offsetof(OrbisNpTusVariable, ownerAccountId) == 0x68 &&
              offsetof(OrbisNpTusVariable, lastChangedAuthorAccountId) == 0x70);
static_assert(sizeof(OrbisNpTusVariableA) == 120 && alignof(OrbisNpTusVariableA) == 4);
static_assert(offsetof(OrbisNpTusVariableA, reserved1) == 0x14 && offsetof(OrbisNpTusVariableA, hasData) == 0x24 &&
              offsetof(OrbisNpTusVariableA, lastChangedDate) == 0x28 && offsetof(OrbisNpTusVariableA, pad) == 0x30 &&
              offsetof(OrbisNpTusVariableA, lastChangedAuthorId) == 0x34 &&
              offsetof(OrbisNpTusVariableA, reserved2) == 0x48 && offsetof(OrbisNpTusVariableA, variable) == 0x58 &&
              offsetof(OrbisNpTusVariableA, oldVariable) == 0x60 &&
              offsetof(OrbisNpTusVariableA, ownerAccountId) == 0x68 &&
              offsetof(OrbisNpTusVariableA, lastChangedAuthorAccountId) == 0x70);
static_assert(sizeof(OrbisNpTusVariableForCrossSave) == 120);
static_assert(offsetof(OrbisNpTusVariableForCrossSave, hasData) == 0x24 &&
              offsetof(OrbisNpTusVariableForCrossSave, lastChangedDate) == 0x28 &&
              offsetof(OrbisNpTusVariableForCrossSave, pad) == 0x30 &&
              offsetof(OrbisNpTusVariableForCrossSave, lastChangedAuthorId) == 0x34 &&
              offsetof(OrbisNpTusVariableForCrossSave, variable) == 0x58 &&
              offsetof(OrbisNpTusVariableForCrossSave, oldVariable) == 0x60 &&
              offsetof(OrbisNpTusVariableForCrossSave, ownerAccountId) == 0x68 &&
              offsetof(OrbisNpTusVariableForCrossSave, lastChangedAuthorAccountId) == 0x70);
static_assert(sizeof(OrbisNpTusDataInfo) == 392 && offsetof(OrbisNpTusDataInfo, data) == 8);
static_assert(sizeof(OrbisNpTusDataStatus) == 496);
static_assert(offsetof(OrbisNpTusDataStatus, hasData) == 36 && offsetof(OrbisNpTusDataStatus, lastChangedDate) == 40 &&
              offsetof(OrbisNpTusDataStatus, lastChangedAuthorId) == 48 && offsetof(OrbisNpTusDataStatus, pad) == 84 &&
              offsetof(OrbisNpTusDataStatus, data) == 88 && offsetof(OrbisNpTusDataStatus, dataSize) == 96 &&
              offsetof(OrbisNpTusDataStatus, info) == 104);
// The account ids must begin where the shorter record ends: 104 + 392 = 496, then 504, then 16
// reserved bytes from 512 to 528.
static_assert(sizeof(OrbisNpTusDataStatusA) == 528);
static_assert(offsetof(OrbisNpTusDataStatusA, reserved1) == 20 && offsetof(OrbisNpTusDataStatusA, hasData) == 36 &&
              offsetof(OrbisNpTusDataStatusA, lastChangedDate) == 40 &&
              offsetof(OrbisNpTusDataStatusA, lastChangedAuthorId) == 48 &&
              offsetof(OrbisNpTusDataStatusA, reserved2) == 68 && offsetof(OrbisNpTusDataStatusA, data) == 88 &&
              offsetof(OrbisNpTusDataStatusA, dataSize) == 96 && offsetof(OrbisNpTusDataStatusA, info) == 104 &&
              offsetof(OrbisNpTusDataStatusA, ownerAccountId) == 496 &&
              offsetof(OrbisNpTusDataStatusA, lastChangedAuthorAccountId) == 504 &&
              offsetof(OrbisNpTusDataStatusA, reserved) == 512);
static_assert(sizeof(OrbisNpTusDataStatusForCrossSave) == 528);
static_assert(offsetof(OrbisNpTusDataStatusForCrossSave, pad) == 84 &&
              offsetof(OrbisNpTusDataStatusForCrossSave, data) == 88 &&
              offsetof(OrbisNpTusDataStatusForCrossSave, info) == 104 &&
              offsetof(OrbisNpTusDataStatusForCrossSave, ownerAccountId) == 496 &&
              offsetof(OrbisNpTusDataStatusForCrossSave, lastChangedAuthorAccountId) == 504 &&
              offsetof(OrbisNpTusDataStatusForCrossSave, reserved) == 512);
static_assert(sizeof(OrbisNpTssDataStatus) == 24 && offsetof(OrbisNpTssDataStatus, status) == 8 &&
              offsetof(OrbisNpTssDataStatus, contentLength) == 16);
static_assert(sizeof(OrbisNpTssIfModifiedSinceParam) == 16 &&
              offsetof(OrbisNpTssIfModifiedSinceParam, lastModified) == 8);
static_assert(sizeof(OrbisNpTssGetDataOptParam) == 32 && offsetof(OrbisNpTssGetDataOptParam, offset) == 8 &&
              offsetof(OrbisNpTssGetDataOptParam, lastByte) == 16 &&
              offsetof(OrbisNpTssGetDataOptParam, ifParam) == 24);
static_assert(sizeof(OrbisNpTusGetFriendsVariableOptParam) == 24 &&
              offsetof(OrbisNpTusGetFriendsVariableOptParam, startSerialRank) == 8 &&
              offsetof(OrbisNpTusGetFriendsVariableOptParam, hits) == 16);
