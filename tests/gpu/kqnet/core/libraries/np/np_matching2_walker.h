// Follows every pointer of the records a matching2 payload builder returned and checks that each
// lies inside the payload's own storage with room for what it points to, and that every linked
// list has exactly as many records as its count says. Without gtest: the fuzzer uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/libraries/np/np_matching2/np_matching2_payload.h"

namespace Matching2Walk {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;

// Records the address ranges of the storage a CallbackPayload owns, then follows the pointers of a
// response or event record and tests each target against those ranges. The constructor fills the
// ranges; the caller then passes a record to the entry method for its type, which leans on shared
// helpers for single records, byte runs, arrays and linked lists. Problems pile up as text lines
// and do not stop the rest of the walk, so the result is read last. The walker keeps bare
// addresses and owns nothing, so the payload must stay alive and unchanged while it is in use.
class PayloadWalker {
public:
    // Storage that is not registered here counts as foreign: a new member of CallbackPayload that
    // records point into needs its own line, or valid pointers into it are reported as outside.
    explicit PayloadWalker(const CallbackPayload& p) {
        AddOwned(p.room_data);
        AddOwned(p.create_join_response);
        AddOwned(p.create_join_response_a);
        AddOwned(p.leave_room_response);
        AddOwned(p.search_room_response);
        AddOwned(p.search_room_response_a);
        AddOwned(p.room_data_external_list_response);
        AddOwned(p.room_data_external_list_response_a);
        AddOwned(p.room_member_data_external_list_response);
        AddOwned(p.room_member_data_external_list_response_a);
        AddOwned(p.room_member_data_internal_response);
        AddOwned(p.room_member_data_internal_response_a);
        AddOwned(p.user_info_list_response);
        AddOwned(p.user_info_list_response_a);
        AddOwned(p.world_info_response);
        AddOwned(p.ping_info_response);
        AddOwned(p.room_message_info);
        AddOwned(p.room_message_info_a);
        AddOwned(p.room_message_dst);
        AddOwned(p.room_message_src_npid);
        AddOwned(p.room_member_update);
        AddOwned(p.room_member_update_a);
        AddOwned(p.room_member_data_internal_update);
        AddOwned(p.room_member_data_internal_update_a);
        AddOwned(p.room_update);
        AddOwned(p.room_data_internal_update);
        AddOwned(p.event_chg_flag_attr);
        AddOwned(p.event_prev_flag_attr);
        AddOwned(p.event_chg_team_id);
        AddOwned(p.event_chg_passwd_slot_mask);
        AddOwned(p.event_prev_passwd_slot_mask);
        AddOwned(p.event_member);
        AddOwned(p.event_member_a);
        // A list becomes one range over its current elements, so growing a vector after this point
        // could move it and leave the range stale.
        AddList(p.world_list);
        AddList(p.member_data);
        AddList(p.member_data_a);
        AddList(p.member_data_external);
        AddList(p.member_data_external_a);
        AddList(p.room_groups);
        AddList(p.room_bin_attrs);
        AddList(p.member_bin_attrs);
        AddList(p.room_data_external);
        AddList(p.room_data_external_a);
        AddList(p.user_info);
        AddList(p.user_info_a);
        AddList(p.user_bin_attrs);
        AddList(p.ext_int_attrs);
        AddList(p.ext_bin_attrs);
        AddList(p.ext_room_groups);
        AddList(p.ext_owner_npids);
        AddList(p.room_message_multicast_members);
        AddList(p.room_message_data);
        // These lists hold pointers. Their ranges cover only the pointer slots; the records the
        // slots point to must lie in one of the other ranges.
        AddList(p.room_group_ptrs);
        AddList(p.room_bin_attr_ptrs);
        AddList(p.member_bin_attr_ptrs);
        // Each buffer is a vector with an allocation of its own, so each needs a separate range;
        // the outer container's storage would not cover the bytes.
        for (const auto& buffer : p.bin_buffers) {
            AddList(buffer);
        }
    }

    /// What was found wrong, one line each; empty when every pointer checked out.
    const std::vector<std::string>& Errors() const {
        return m_errors;
    }
    // Also true before any entry method has run, so it says something only after a walk. Errors
    // are not cleared between walks, so one failed walk keeps it false.
    bool Ok() const {
        return m_errors.empty();
    }

    // Need comes first because the members are read through `r`. The member type of the list is
    // deduced from the pointers, so the same MemberList serves the plain and the A record.
    void CreateJoin(const OrbisNpMatching2CreateJoinRoomResponse* r) {
        if (Need(r, "createJoin")) {
            RoomData(r->roomData);
            MemberList(r->members.members, r->members.membersNum, r->members.me, r->members.owner);
        }
    }
    void CreateJoinA(const OrbisNpMatching2CreateJoinRoomResponseA* r) {
        if (Need(r, "createJoinA")) {
            RoomData(r->roomData);
            MemberList(r->members.members, r->members.membersNum, r->members.me, r->members.owner);
        }
    }
    void Leave(const OrbisNpMatching2LeaveRoomResponse* r) {
        Need(r, "leave");
    }
    // A single member is walked as a list of count 1: a null pointer is reported as 0 records, and
    // a non-null `next` as a chain that is too long. The member type is spelled out because it
    // cannot be deduced from the nullptr arguments.
    void MemberInternal(const OrbisNpMatching2GetRoomMemberDataInternalResponse* r) {
        if (Need(r, "memberInternal")) {
            MemberList<OrbisNpMatching2RoomMemberDataInternal>(r->roomMemberDataInternal, 1, nullptr, nullptr);
        }
    }
    void MemberInternalA(const OrbisNpMatching2GetRoomMemberDataInternalResponseA* r) {
        if (Need(r, "memberInternalA")) {
            MemberList<OrbisNpMatching2RoomMemberDataInternalA>(r->roomMemberDataInternal, 1, nullptr, nullptr);
        }
    }
    // The empty visitor means that only the records and their links are checked; nothing inside a
    // world record is followed.
    void World(const OrbisNpMatching2GetWorldInfoListResponse* r) {
        if (Need(r, "worldList")) {
            Chain(r->world, r->worldNum, "world", [](const auto&) {});
        }
    }
    // A null `roomDataExt` passes as a search without results, since there is no count it could
    // disagree with.
    void Search(const OrbisNpMatching2SearchRoomResponse* r) {
        if (Need(r, "search")) {
            // The search response carries no count: the chain ends at a null `next`.
            ExternalRooms(r->roomDataExt, kOpenEnded);
        }
    }
    void SearchA(const OrbisNpMatching2SearchRoomResponseA* r) {
        if (Need(r, "searchA")) {
            ExternalRooms(r->roomDataExt, kOpenEnded);
        }
    }
    // Unlike the search walk, the count is binding here: a chain that is shorter or longer than
    // `roomDataExternalNum` is an error.
    void ExternalList(const OrbisNpMatching2GetRoomDataExternalListResponse* r) {
        if (Need(r, "externalList")) {
            ExternalRooms(r->roomDataExternal, r->roomDataExternalNum);
        }
    }
    void ExternalListA(const OrbisNpMatching2GetRoomDataExternalListResponseA* r) {
        if (Need(r, "externalListA")) {
            ExternalRooms(r->roomDataExternal, r->roomDataExternalNum);
        }
    }
    void MemberExternal(const OrbisNpMatching2GetRoomMemberDataExternalListResponse* r) {
        if (Need(r, "memberExternal")) {
            Chain(r->roomMemberDataExternal, r->roomMemberDataExternalNum, "memberExternal", [](const auto&) {});
        }
    }
    void MemberExternalA(const OrbisNpMatching2GetRoomMemberDataExternalListResponseA* r) {
        if (Need(r, "memberExternalA")) {
            Chain(r->roomMemberDataExternal, r->roomMemberDataExternalNum, "memberExternalA", [](const auto&) {});
        }
    }
    void UserInfo(const OrbisNpMatching2GetUserInfoListResponse* r) {
        if (Need(r, "userInfo")) {
            // The visitor runs for each user whose record lies inside the payload, and follows
            // that user's own attribute array down to the bytes.
            Chain(r->userInfo, r->userInfoNum, "userInfo",
                  [this](const auto& u) { BinAttrs(u.userBinAttr, u.userBinAttrNum, "userBinAttr"); });
        }
    }
    void UserInfoA(const OrbisNpMatching2GetUserInfoListResponseA* r) {
        if (Need(r, "userInfoA")) {
            Chain(r->userInfo, r->userInfoNum, "userInfoA",
                  [this](const auto& u) { BinAttrs(u.userBinAttr, u.userBinAttrNum, "userBinAttr"); });
        }
    }
    void RoomMessage(const OrbisNpMatching2RoomMessageInfo* r) {
        if (Need(r, "roomMessage")) {
            Need(r->srcMember, "srcMember");
            // The cast type decides how much of the destination is followed, so it travels along
            // with the pointer.
            Destination(r->dst, r->castType);
            Bytes(r->msg, r->msgLen, "msg");
        }
    }
    void RoomMessageA(const OrbisNpMatching2RoomMessageInfoA* r) {
        if (Need(r, "roomMessageA")) {
            Destination(r->dst, r->castType);
            Bytes(r->msg, r->msgLen, "msg");
        }
    }

    // Room events: the record the room-event callback receives, by the event it came with.
    void MemberUpdate(const OrbisNpMatching2RoomMemberUpdate* r) {
        if (Need(r, "memberUpdate")) {
            MemberList<OrbisNpMatching2RoomMemberDataInternal>(r->roomMemberDataInternal, 1, nullptr, nullptr);
        }
    }
    void MemberUpdateA(const OrbisNpMatching2RoomMemberUpdateA* r) {
        if (Need(r, "memberUpdateA")) {
            MemberList<OrbisNpMatching2RoomMemberDataInternalA>(r->roomMemberDataInternal, 1, nullptr, nullptr);
        }
    }
    void RoomDataUpdate(const OrbisNpMatching2RoomDataInternalUpdate* r) {
        if (!Need(r, "roomDataUpdate")) {
            return;
        }
        // Reports a null room as an error, yet the walk goes on, so one pass can list several
        // problems of the same update.
        RoomData(r->chgRoomDataInternal);
        // All four are mandatory: a null one is reported and not taken to mean "unchanged".
        Need(r->chgFlagAttr, "chgFlagAttr");
        Need(r->prevFlagAttr, "prevFlagAttr");
        Need(r->chgRoomPasswordSlotMask, "chgRoomPasswordSlotMask");
        Need(r->prevRoomPasswordSlotMask, "prevRoomPasswordSlotMask");
        // An array of pointers needs two checks: Array proves that the slots are inside, for
        // example 24 bytes for 3 entries with 8-byte pointers, and the visitor then proves that
        // each slot's target is.
        Array(r->chgRoomGroup, r->chgRoomGroupNum, "chgRoomGroup",
              [this](const OrbisNpMatching2RoomGroup* g) { Need(g, "chgRoomGroup entry"); });
        Array(r->chgRoomBinAttrInternal, r->chgRoomBinAttrInternalNum, "chgRoomBinAttrInternal",
              [this](const OrbisNpMatching2RoomBinAttrInternal* a) {
                  // The attribute may be read only once its pointer has passed; a bad entry is
                  // reported and the next one is still visited.
                  if (Need(a, "chgRoomBinAttrInternal entry")) {
                      Bytes(a->binAttr.data, a->binAttr.dataSize, "chgRoomBinAttrInternal");
                  }
              });
    }
    // One body for the plain and the A update, which share these field names and differ in the
    // member type.
    template <typename Update>
    void MemberDataUpdate(const Update* r) {
        if (!Need(r, "memberDataUpdate")) {
            return;
        }
        // `decltype(...){}` yields a null pointer of the field's own type, so the member type can
        // be deduced; a bare nullptr would not compile here.
        MemberList(r->chgRoomMemberDataInternal, 1, decltype(r->chgRoomMemberDataInternal){},
                   decltype(r->chgRoomMemberDataInternal){});
        Need(r->chgFlagAttr, "chgFlagAttr");
        Need(r->prevFlagAttr, "prevFlagAttr");
        Need(r->chgTeamId, "chgTeamId");
        Array(r->chgRoomMemberBinAttrInternal, r->chgRoomMemberBinAttrInternalNum, "chgRoomMemberBinAttrInternal",
              [this](const OrbisNpMatching2RoomMemberBinAttrInternal* a) {
                  if (Need(a, "chgRoomMemberBinAttrInternal entry")) {
                      Bytes(a->binAttr.data, a->binAttr.dataSize, "chgRoomMemberBinAttrInternal");
                  }
              });
    }
    /// The data of room event `event` (plain or A numbers).
    void RoomEvent(std::uint16_t event, const void* data) {
        // The event number alone picks the type `data` is cast to, so the caller must pass the
        // number the record was built for. The range check compares sizes and addresses and cannot
        // tell one record type from another.
        switch (event) {
        case 0x1101:
        case 0x1102:
            MemberUpdate(static_cast<const OrbisNpMatching2RoomMemberUpdate*>(data));
            break;
        case 0x8101:
        case 0x8102:
            MemberUpdateA(static_cast<const OrbisNpMatching2RoomMemberUpdateA*>(data));
            break;
        // These three events share one record type, of which only the record itself is checked.
        case 0x1103:
        case 0x1104:
        case 0x1105:
            Need(static_cast<const OrbisNpMatching2RoomUpdate*>(data), "roomUpdate");
            break;
        case 0x1106:
            RoomDataUpdate(static_cast<const OrbisNpMatching2RoomDataInternalUpdate*>(data));
            break;
        case 0x1107:
            MemberDataUpdate(static_cast<const OrbisNpMatching2RoomMemberDataInternalUpdate*>(data));
            break;
        case 0x8107:
            MemberDataUpdate(static_cast<const OrbisNpMatching2RoomMemberDataInternalUpdateA*>(data));
            break;
        default:
            // The number is printed in decimal: 0x1108 shows up as 4360.
            Fail("roomEvent", " has an unknown event " + std::to_string(event));
        }
    }

private:
    // The largest 64-bit value stands for "no count". No chain can reach it, because Chain gives
    // up after roughly 16.8 million records.
    static constexpr std::uint64_t kOpenEnded = ~std::uint64_t{0};

    // An unset record adds no range. The range spans just the T itself, so whatever T points to
    // must be registered separately.
    template <typename T>
    void AddOwned(const std::unique_ptr<T>& owned) {
        if (owned) {
            Add(owned.get(), sizeof(T));
        }
    }
    // The size is in bytes: three elements of 24 bytes give one range of 72, so a pointer to the
    // second or third element is found as well.
    template <typename T>
    void AddList(const std::vector<T>& list) {
        if (!list.empty()) {
            Add(list.data(), list.size() * sizeof(T));
        }
    }
    // Ranges are half-open, with `end` one past the last byte. They are kept as integers because
    // ordering pointers into unrelated objects is not well defined.
    void Add(const void* p, std::size_t size) {
        const auto begin = reinterpret_cast<std::uintptr_t>(p);
        m_ranges.emplace_back(begin, begin + size);
    }

    // Out of line: GCC 12 reports a false array-bounds warning on inlined string concatenation.
    [[gnu::noinline]] void Fail(const char* what, const std::string& problem) {
        // The problem text brings its own leading space, so "dst" and " is null" join to "dst is
        // null".
        std::string line = what;
        line += problem;
        m_errors.push_back(std::move(line));
    }

    // The whole span must fit in a single range; neighbouring ranges are not joined.
    bool Inside(const void* p, std::size_t size) const {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        for (const auto& [begin, end] : m_ranges) {
            // Comparing with `end - at` avoids computing `at + size`, which could wrap for a huge
            // size. With a range from 1000 to 1040 and `at` 1032, 8 bytes fit and 16 do not. The
            // `at < end` test must come first, or the subtraction could go below zero.
            if (at >= begin && at < end && size <= end - at) {
                return true;
            }
        }
        return false;
    }

    // A pointer that must be valid for one T (null allowed).
    template <typename T>
    bool Check(const T* p, const char* what) {
        // Null gives false without an error, so false means "do not dereference" and not
        // necessarily "something is wrong".
        if (p == nullptr) {
            return false;
        }
        if (!Inside(p, sizeof(T))) {
            Fail(what, " points outside the payload");
            return false;
        }
        return true;
    }
    // For pointers that may not be null. True means that sizeof(T) bytes at `p` can be read, which
    // callers rely on before touching a field.
    template <typename T>
    bool Need(const T* p, const char* what) {
        if (p == nullptr) {
            Fail(what, " is null");
            return false;
        }
        return Check(p, what);
    }

    void Bytes(const void* data, std::uint64_t size, const char* what) {
        // Null goes with size 0 only; null with size 5 is reported.
        if (data == nullptr) {
            if (size != 0) {
                Fail(what, " is null with size " + std::to_string(size));
            }
            return;
        }
        // A non-null pointer of size 0 (a missing attribute's zero bytes) still points at one byte.
        if (!Inside(data, size == 0 ? 1 : size)) {
            Fail(what, " bytes lie outside the payload");
        }
    }

    // A contiguous array of `count` records, each of whose pointers `each` follows.
    template <typename T, typename Each>
    void Array(const T* first, std::uint64_t count, const char* what, Each each) {
        if (first == nullptr) {
            if (count != 0) {
                Fail(what, " is null with count " + std::to_string(count));
            }
            return;
        }
        // Stricter than Bytes: an empty array must have a null pointer. The walk continues after
        // this error, so a stray pointer also gets the range error below.
        if (count == 0) {
            Fail(what, " is set with count 0");
        }
        // The cap is tested before the multiplication so that the product cannot wrap: with
        // 16-byte records a count of 2^60 would come out as 0 bytes and seem to fit. Returning
        // here keeps the loop from reading elements outside the payload.
        if (count > (1u << 24) || !Inside(first, count * sizeof(T))) {
            Fail(what, " array lies outside the payload");
            return;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            each(first[i]);
        }
    }

    // `what` names the array in messages, while a problem with an element's bytes is reported
    // under "binAttr".
    void BinAttrs(const OrbisNpMatching2BinAttr* first, std::uint64_t count, const char* what) {
        Array(first, count, what, [this](const OrbisNpMatching2BinAttr& a) { Bytes(a.data, a.dataSize, "binAttr"); });
    }

    // A linked list of exactly `count` records (any length ending in null for kOpenEnded).
    template <typename T, typename Each>
    void Chain(const T* first, std::uint64_t count, const char* what, Each each) {
        std::uint64_t seen = 0;
        for (const T* r = first; r != nullptr; r = r->next) {
            // Check runs first, so neither the visitor nor the step to `next` reads a record
            // outside the payload. The fixed limit ends an open-ended list that loops back on
            // itself. With count 2, a third record arrives with `seen` at 2 and is refused before
            // it is visited.
            if (!Check(r, what) || seen > (1u << 24) || (count != kOpenEnded && seen >= count)) {
                Fail(what, " chain is longer than its count or leaves the payload");
                return;
            }
            each(*r);
            ++seen;
        }
        // Catches the list that ends early: two records with count 3 are reported. A null first
        // pointer with count 0 passes.
        if (count != kOpenEnded && seen != count) {
            Fail(what, " chain has " + std::to_string(seen) + " records, count " + std::to_string(count));
        }
    }

    void RoomData(const OrbisNpMatching2RoomDataInternal* room) {
        if (!Need(room, "roomData")) {
            return;
        }
        // Groups are checked as a block only, whereas the attributes below are also followed to
        // their bytes.
        Array(room->roomGroup, room->roomGroups, "roomGroup", [](const auto&) {});
        Array(room->internalBinAttr, room->internalBinAttrs, "internalBinAttr",
              [this](const OrbisNpMatching2RoomBinAttrInternal& a) {
                  Bytes(a.binAttr.data, a.binAttr.dataSize, "internalBinAttr");
              });
    }

    // Used both for real lists and, with count 1, for single members. A member's group pointer may
    // be null, but if set it must lie inside the payload.
    template <typename Member>
    void MemberList(const Member* first, std::uint64_t count, const Member* me, const Member* owner) {
        Chain(first, count, "member", [this](const Member& m) {
            Check(m.roomGroup, "member roomGroup");
            // Member types spell the attribute array and its count in two ways. The choice is made
            // at compile time, so the branch naming absent fields is never instantiated.
            if constexpr (requires { m.roomMemberBinAttrInternal; }) {
                MemberBins(m.roomMemberBinAttrInternal, m.roomMemberBinAttrInternalNum);
            } else {
                MemberBins(m.roomMemberInternalBinAttr, m.roomMemberInternalBinAttrs);
            }
        });
        // Both may be null. If set, they are checked for range, not for being one of the records
        // in the chain.
        Check(me, "me");
        Check(owner, "owner");
    }

    void MemberBins(const OrbisNpMatching2RoomMemberBinAttrInternal* first, std::uint64_t count) {
        Array(first, count, "memberBinAttr", [this](const OrbisNpMatching2RoomMemberBinAttrInternal& a) {
            Bytes(a.binAttr.data, a.binAttr.dataSize, "memberBinAttr");
        });
    }

    // Takes a real count or kOpenEnded and hands it to Chain unchanged, so list and search
    // responses share the per-room checks.
    template <typename Room>
    void ExternalRooms(const Room* first, std::uint64_t count) {
        Chain(first, count, "externalRoom", [this](const Room& r) {
            // Compiled in only for room types that have this field; a null owner id is accepted.
            if constexpr (requires { r.ownerNpId; }) {
                Check(r.ownerNpId, "ownerNpId");
            }
            Array(r.roomGroup, r.roomGroups, "externalRoomGroup", [](const auto&) {});
            Array(r.externalSearchIntAttr, r.externalSearchIntAttrs, "externalSearchIntAttr", [](const auto&) {});
            BinAttrs(r.externalSearchBinAttr, r.externalSearchBinAttrs, "externalSearchBinAttr");
            BinAttrs(r.externalBinAttr, r.externalBinAttrs, "externalBinAttr");
        });
    }

    void Destination(const OrbisNpMatching2RoomMessageDestination* dst, OrbisNpMatching2CastType cast) {
        if (!Need(dst, "dst")) {
            return;
        }
        // The member id array is followed for multicast alone; for other cast types the check ends
        // with the destination record itself.
        if (cast == kMatching2CastMulticast) {
            Array(dst->multicastTarget.memberId, dst->multicastTarget.memberIdNum, "multicastTarget",
                  [](const auto&) {});
        }
    }

    // Begin and end address of each registered block, filled by the constructor only.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> m_ranges;
    std::vector<std::string> m_errors;
};

} // namespace Matching2Walk
