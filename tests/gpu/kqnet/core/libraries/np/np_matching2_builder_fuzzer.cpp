// Reply bytes -> parse -> payload builder -> pointer walk, for every reply type the matching2
// builders read: huge repeated fields, empty and over-long strings, addresses that are not dotted
// quads, counts beyond the guest fields. A record pointing outside its payload stops the run; the
// local queries then run against the room cache after the reply's payload was released, so the
// address sanitizer reports any cache record still pointing into it.
//
// Input: byte 0 the reply type (value % 12), the rest the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_query_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "np_matching2_walker.h"
#include "pelonet/pelonet.pb.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using Matching2Walk::PayloadWalker;

// Prints every error the walker collected before it aborts, so one failing input shows all bad
// records at once. The abort is what makes the fuzzer count the input as a crash.
void Require(const PayloadWalker& walker) {
    if (!walker.Ok()) {
        for (const auto& error : walker.Errors()) {
            std::fprintf(stderr, "walk: %s\n", error.c_str());
        }
        std::abort();
    }
}

template <typename Message>
bool Parse(Message& message, const std::uint8_t* data, std::size_t size) {
    // An empty body is valid input too and gives a message with all fields unset, so the builders
    // also see replies without content.
    return message.ParseFromArray(data, static_cast<int>(size));
}

// The local queries over what create/join left in the cache.
void QueryCache(NpHandler& handler, ContextObject& ctx, const pelonet::CreateJoinRoomResponse& reply) {
    {
        // Lives only in this block, so the response is rebuilt from the cache into a payload of
        // its own. A null result means that there is nothing to walk.
        CallbackPayload payload;
        if (const auto* r = BuildGetRoomDataInternalPayload(handler, ctx, payload, ctx.room_id)) {
            PayloadWalker walker(payload);
            walker.CreateJoin(r);
            Require(walker);
        }
    }
    // The reply serves only as a list of member and attribute ids to ask for; the answers come
    // from the cache.
    for (const auto& member : reply.members()) {
        std::vector<OrbisNpMatching2AttributeId> ids;
        for (const auto& attr : member.bin_attrs_internal()) {
            ids.push_back(static_cast<OrbisNpMatching2AttributeId>(attr.attr_id()));
        }
        // Asks for one id beyond those the reply names and keeps the list from ever being empty,
        // so request.attrId points to a real entry.
        ids.push_back(0xffff);
        OrbisNpMatching2GetRoomMemberDataInternalRequest request{};
        request.roomId = ctx.room_id;
        request.memberId = static_cast<OrbisNpMatching2RoomMemberId>(member.member_id());
        request.attrId = ids.data();
        // Lets the input reach both forms of the request. A member with one attribute has 2 ids
        // and asks for both; a member with none has 1 id and sends the count 0 with the pointer
        // still set.
        request.attrIdNum = ids.size() % 2 == 0 ? ids.size() : 0;
        CallbackPayload payload;
        if (const void* r = BuildGetRoomMemberDataInternalPayload(handler, ctx, payload, request)) {
            PayloadWalker walker(payload);
            // The builder returns an untyped pointer, and the context's variant decides which
            // struct lies behind it. The cast must follow the same flag, or the walker would read
            // the wrong layout.
            if (ctx.a_variant) {
                walker.MemberInternalA(static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponseA*>(r));
            } else {
                walker.MemberInternal(static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponse*>(r));
            }
            Require(walker);
        }
    }
}

} // namespace

// Called by libFuzzer once for each input. Inputs that are too short or do not parse return 0
// early; a failed check ends the process and never comes back as a return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One handler for the whole run, never destroyed. Its room cache therefore outlives a single
    // input, which is why the create and join case has to leave it empty.
    static NpHandler& handler = *new NpHandler();
    if (size < 1) {
        return 0;
    }
    // The remainder folds every byte onto a kind: 25 gives 25 % 12 = 1, the A form of create and
    // join. Kinds 0 to 10 have a case and 11 goes to default.
    const unsigned kind = data[0] % 12;
    const std::uint8_t* body = data + 1;
    const std::size_t body_size = size - 1;
    // New for each input, unlike the handler. Its id 1 is the key under which the cache is looked
    // up further down.
    ContextObject ctx;
    ctx.ctx_id = 1;
    // Must agree with the builder chosen below, because QueryCache picks its struct types by this
    // flag.
    ctx.a_variant = kind == 1;
    // Held by pointer so that the create and join case can free it before the cache queries, while
    // the rest of the input's state lives on.
    auto payload = std::make_unique<CallbackPayload>();
    switch (kind) {
    case 0:
    case 1: {
        pelonet::CreateJoinRoomResponse reply;
        if (!Parse(reply, body, body_size)) {
            return 0;
        }
        if (kind == 0) {
            // The builder may return null for a reply that it cannot turn into a room; that is an
            // accepted outcome and leaves nothing to walk.
            if (const auto* r = BuildCreateJoinRoomPayload(handler, ctx, *payload, reply)) {
                PayloadWalker walker(*payload);
                walker.CreateJoin(r);
                Require(walker);
            }
        } else if (const auto* r = BuildCreateJoinRoomPayloadA(handler, ctx, *payload, reply)) {
            PayloadWalker walker(*payload);
            walker.CreateJoinA(r);
            Require(walker);
        }
        // Only the payload is released here. The reply is kept, since QueryCache still takes the
        // ids from it.
        payload.reset();
        QueryCache(handler, ctx, reply);
        pelonet::LeaveRoomReply leave;
        // Leaves the room that the context holds, even if the builder above returned null. The
        // leave payload is built and walked in either case.
        leave.set_room_id(ctx.room_id);
        CallbackPayload left;
        BuildLeaveRoomPayload(handler, ctx, left, leave);
        PayloadWalker left_walker(left);
        left_walker.Leave(static_cast<const OrbisNpMatching2LeaveRoomResponse*>(left.request_data));
        Require(left_walker);
        // After leaving, both the context and the shared cache must have forgotten the room. A
        // room left behind would reach the next input, and a crash found there could not be
        // repeated from that input alone.
        if (ctx.room_id != 0 || !handler.LockMatching2Cache(1)->rooms.empty()) {
            std::abort();
        }
        break;
    }
    case 2: {
        pelonet::GetWorldInfoListReply reply;
        if (Parse(reply, body, body_size)) {
            // There is no null branch here: whatever the builder returns goes straight to the
            // walker.
            const auto* r = BuildGetWorldInfoListPayload(ctx, *payload, reply);
            PayloadWalker walker(*payload);
            walker.World(r);
            Require(walker);
        }
        break;
    }
    case 3:
    case 4: {
        pelonet::SearchRoomReply reply;
        if (!Parse(reply, body, body_size)) {
            return 0;
        }
        // Both kinds parse the same message, so the same bytes can be tried on either layout.
        // Builder and walker have to be switched together, as the A structs are different types.
        // Kinds 5 to 10 follow the same pattern.
        if (kind == 3) {
            if (const auto* r = BuildSearchRoomPayload(ctx, *payload, reply)) {
                PayloadWalker walker(*payload);
                walker.Search(r);
                Require(walker);
            }
        } else if (const auto* r = BuildSearchRoomPayloadA(ctx, *payload, reply)) {
            PayloadWalker walker(*payload);
            walker.SearchA(r);
            Require(walker);
        }
        break;
    }
    case 5:
    case 6: {
        pelonet::GetRoomDataExternalListReply reply;
        if (!Parse(reply, body, body_size)) {
            return 0;
        }
        if (kind == 5) {
            if (const auto* r = BuildGetRoomDataExternalListPayload(ctx, *payload, reply)) {
                PayloadWalker walker(*payload);
                walker.ExternalList(r);
                Require(walker);
            }
        } else if (const auto* r = BuildGetRoomDataExternalListPayloadA(ctx, *payload, reply)) {
            PayloadWalker walker(*payload);
            walker.ExternalListA(r);
            Require(walker);
        }
        break;
    }
    case 7:
    case 8: {
        pelonet::GetRoomMemberDataExternalListReply reply;
        if (!Parse(reply, body, body_size)) {
            return 0;
        }
        if (kind == 7) {
            const auto* r = BuildGetRoomMemberDataExternalListPayload(ctx, *payload, reply);
            PayloadWalker walker(*payload);
            walker.MemberExternal(r);
            Require(walker);
        } else {
            const auto* r = BuildGetRoomMemberDataExternalListPayloadA(ctx, *payload, reply);
            PayloadWalker walker(*payload);
            walker.MemberExternalA(r);
            Require(walker);
        }
        break;
    }
    case 9:
    case 10: {
        pelonet::GetUserInfoListReply reply;
        if (!Parse(reply, body, body_size)) {
            return 0;
        }
        if (kind == 9) {
            const auto* r = BuildGetUserInfoListPayload(ctx, *payload, reply);
            PayloadWalker walker(*payload);
            walker.UserInfo(r);
            Require(walker);
        } else {
            const auto* r = BuildGetUserInfoListPayloadA(ctx, *payload, reply);
            PayloadWalker walker(*payload);
            walker.UserInfoA(r);
            Require(walker);
        }
        break;
    }
    default: {
        // A room message as the notification carries it: the body after a cast byte and up to
        // eight destination ids.
        if (body_size < 2) {
            // The two leading bytes, flags and destination count, must be present; the sizes
            // computed below subtract 2 and would wrap around without this check.
            return 0;
        }
        // The low two bits choose the cast type, bit 4 the A form and bit 8 whether there is a
        // source member. A first byte of 13 means cast type 1, A form, with a source.
        const auto cast = static_cast<OrbisNpMatching2CastType>(body[0] % 4);
        // Limited by the bytes that are left, at two for each id. With a body of 7 bytes and a
        // second byte of 8, it is min(8, 5 / 2) = 2 ids, and the message is the one byte that
        // remains.
        const std::size_t count = std::min<std::size_t>(body[1] % 9, (body_size - 2) / 2);
        std::vector<u16> dsts(count);
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes. The copy is done with memcpy because the input bytes need not be aligned for u16.
        if (count > 0) {
            std::memcpy(dsts.data(), body + 2, count * 2);
        }
        // The cap on count keeps the length from going below zero; it may be 0, so empty messages
        // are tried as well.
        const std::span<const u8> message(body + 2 + count * 2, body_size - 2 - count * 2);
        MemberCache source;
        source.member_id = 2;
        const bool a_form = (body[0] & 4) != 0;
        // a_form settles the layout behind the returned pointer, and the same flag picks the cast
        // below. Without the source bit the builder gets null in place of a member.
        const void* r = BuildRoomMessagePayload(*payload, a_form, cast, dsts, (body[0] & 8) != 0 ? &source : nullptr,
                                                message);
        PayloadWalker walker(*payload);
        if (a_form) {
            walker.RoomMessageA(static_cast<const OrbisNpMatching2RoomMessageInfoA*>(r));
        } else {
            walker.RoomMessage(static_cast<const OrbisNpMatching2RoomMessageInfo*>(r));
        }
        Require(walker);
        break;
    }
    }
    return 0;
}
