// Room notifications as the reader thread handles them: the client's decoder, the room handlers'
// cache update, the payload and the queued event, for a mix of member joined (4 attributes of 64
// bytes), member data (2 attributes), room data (2 attributes), member left and a 128-byte room
// message in a room of 8 members; against protobuf's ParseFromArray of the same notification bytes
// alone. The queue is emptied between batches outside the clock. Prints notifications per second
// of each and their ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_mm_rooms.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "gpu/kqnet/pelonet/client_peer.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"

namespace np_matching2_room_notify_bench {

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace T = Libraries::Np::NpSignaling::Transport;
using Clock = std::chrono::steady_clock;

constexpr u64 kRoom = 77;
constexpr int kBatch = 1000;
constexpr int kBatches = 40;
// The two type numbers also tell the parsing baseline which message class to decode a payload
// with.
constexpr u16 kRoomEvent = 10;
constexpr u16 kRoomMessage = 11;

void RequestCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RequestId, OrbisNpMatching2Event, s32, const void*,
                     void*) {}
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}
// Installed as the ensure_transport hook. It answers false on every call, so the bench runs
// without a real transport behind it.
bool NoTransport() {
    return false;
}

struct Notice {
    u16 type;
    std::vector<u8> payload; // length word, then the message
};

template <typename Message>
Notice Make(u16 type, const Message& message) {
    // MakeProtoPayload puts the length word in front of the serialised message, which is why the
    // parsing baseline later starts four bytes in.
    return {type, MakeProtoPayload(message)};
}

// Gives each attribute its own id, date and fill character. With a count of 4 the ids run from
// 0x59 to 0x5C, the dates from 1000 to 1003 and the data is filled with 'a' to 'd'.
void AddAttrs(google::protobuf::RepeatedPtrField<pelonet::MatchingBinAttr>* list, int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
        auto* attr = list->Add();
        attr->set_attr_id(0x59 + static_cast<u32>(i));
        attr->set_update_date(1000 + static_cast<u64>(i));
        attr->set_data(std::string(bytes, static_cast<char>('a' + i)));
    }
}

// A started context in room 77 with members 1 (itself) to 8.
u16 Setup() {
    // The hooks are in place before the context is started and before the join reply is handled,
    // so both already see the replacement.
    T::TransportHooks hooks;
    hooks.ensure_transport = NoTransport;
    T::SetTransportHooks(hooks);
    auto& contexts = NpHandler::GetInstance().GetMatching2ContextManager();
    OrbisNpId owner{};
    // The structure is zeroed above, so the bytes after these five stay zero and end the name.
    std::memcpy(owner.handle.data, "bench", 5);
    u16 id = 0;
    contexts.CreateContext(&owner, 0, &id, false);
    contexts.Start(id);
    contexts.Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
    pelonet::JoinRoomReply reply;
    auto* details = reply.mutable_details();
    details->mutable_room_data()->set_room_id(kRoom);
    details->mutable_room_data()->set_max_slot(16);
    // The local member is also the room's owner, since both ids are 1.
    details->set_me_member_id(1);
    details->set_owner_member_id(1);
    for (u32 m = 1; m <= 8; ++m) {
        auto* member = details->add_members();
        member->set_member_id(m);
        member->set_npid("member" + std::to_string(m));
        AddAttrs(member->mutable_bin_attrs_internal(), 2, 32);
    }
    {
        // The join has to be on record as pending under request id 1 before its reply comes in.
        // The scope releases the mutex before OnMatchingReply is called below.
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending[1] = {id, 1, 0x0102, false, RequestCallback, nullptr};
    }
    // Hands in a locally built join reply with the request id registered above, so the room is
    // entered through the ordinary reply code without a server.
    OnMatchingReply(PeloNet::CommandType::JoinRoom, 1, PeloNet::ErrorType::NoError, MakeProtoPayload(reply));
    return id;
}

// The order matters: member 9 joins in the first notice and leaves in the fourth, so the room is
// back at 8 members after each pass of five. A batch of 1000 is exactly 200 passes, and so each
// batch starts from the same membership.
std::vector<Notice> Mix(u16 ctx) {
    std::vector<Notice> mix;
    pelonet::NotifyRoomEvent joined;
    joined.set_ctx_id(ctx);
    joined.set_room_id(kRoom);
    joined.set_event(0x1101);
    auto* member = joined.mutable_member();
    member->set_member_id(9);
    member->set_npid("newcomer");
    member->set_addr("10.0.0.9");
    member->set_port(9000);
    AddAttrs(member->mutable_bin_attrs_internal(), 4, 64);
    mix.push_back(Make(kRoomEvent, joined));

    pelonet::NotifyRoomEvent member_data;
    member_data.set_ctx_id(ctx);
    member_data.set_room_id(kRoom);
    member_data.set_event(0x1107);
    // Member 2 was put in the room by Setup, so this notice updates a member that is already
    // there.
    member_data.mutable_member()->set_member_id(2);
    member_data.mutable_member()->set_flag_attr(4);
    AddAttrs(member_data.mutable_member()->mutable_bin_attrs_internal(), 2, 32);
    mix.push_back(Make(kRoomEvent, member_data));

    pelonet::NotifyRoomEvent room_data;
    room_data.set_ctx_id(ctx);
    room_data.set_room_id(kRoom);
    room_data.set_event(0x1106);
    room_data.set_flags(0x10);
    AddAttrs(room_data.mutable_bin_attrs(), 2, 32);
    mix.push_back(Make(kRoomEvent, room_data));

    pelonet::NotifyRoomEvent left;
    left.set_ctx_id(ctx);
    left.set_room_id(kRoom);
    // Takes out the member that the first notice brought in; without it that member would still be
    // present when the next pass announces it again.
    left.set_event(0x1102);
    left.mutable_member()->set_member_id(9);
    mix.push_back(Make(kRoomEvent, left));

    pelonet::NotifyRoomMessage message;
    message.set_ctx_id(ctx);
    message.set_room_id(kRoom);
    message.set_src_member_id(3);
    message.set_cast_type(1);
    message.set_msg(std::string(128, 'm'));
    mix.push_back(Make(kRoomMessage, message));
    return mix;
}

void DropEvents() {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    // Declared before the lock, so it is destroyed after the lock is released. The mutex is held
    // just for the swap, not while up to a thousand records are freed.
    std::list<PendingEvent> events;
    std::scoped_lock lock{state.queue_mutex};
    events.swap(state.pending_events);
}

// Notifications per second of `handle` over the mix, the queue emptied between batches.
template <typename Handle>
double PerSecond(const std::vector<Notice>& mix, Handle handle) {
    // Sums only the timed stretches, so the time spent emptying the queue between batches stays
    // out of the rate.
    Clock::duration spent{};
    for (int b = 0; b < kBatches + 2; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // Walks the notices in turn: with five of them, i = 7 picks index 2, the room data
            // notice.
            handle(mix[static_cast<std::size_t>(i) % mix.size()]);
        }
        if (b >= 2) { // two batches of warm-up
            spent += Clock::now() - start;
        }
        // Runs after the clock has been read. Without it the queue would go on growing through all
        // 42 batches, and later ones would be measured against a longer list than earlier ones.
        DropEvents();
    }
    // The two warm-up batches are in neither the count nor the time: 40 batches of 1000 make
    // 40,000 notifications over the seconds spent.
    return kBatch * kBatches / std::chrono::duration<double>(spent).count();
}

} // namespace

KQ_BENCH_MAIN(np_matching2_room_notify_bench) {
    const u16 ctx = Setup();
    // Clears whatever the set-up queued, so that the first batch starts with an empty queue.
    DropEvents();
    const std::vector<Notice> mix = Mix(ctx);
    PeloNet::PeloNetClient client;
    // The handlers must be attached to the client before notifications are pushed through it. The
    // client is never started here; the test peer delivers each payload directly.
    InstallMmRoomHandlers(client);
    const double handled = PerSecond(mix, [&](const Notice& n) {
        PeloNet::PeloNetClientTestPeer::Notify(client, n.type, n.payload);
    });
    // Writing a value from each parsed message to a volatile keeps the compiler from dropping the
    // parse as unused work.
    volatile std::size_t sink = 0;
    const double parsed = PerSecond(mix, [&](const Notice& n) {
        // Skips the four-byte length word, since ParseFromArray expects the message alone; the
        // size shrinks by the same four bytes.
        const u8* bytes = n.payload.data() + 4;
        const int size = static_cast<int>(n.payload.size() - 4);
        if (n.type == kRoomEvent) {
            pelonet::NotifyRoomEvent message;
            message.ParseFromArray(bytes, size);
            sink = sink + message.bin_attrs_size();
        } else {
            pelonet::NotifyRoomMessage message;
            message.ParseFromArray(bytes, size);
            sink = sink + message.msg().size();
        }
    });
    // The ratio is the parse rate over the handling rate, so it tells how many times longer full
    // handling takes than parsing. At 2,000,000 parsed and 500,000 handled per second it is 4.00.
    std::printf("room notifications handled (decode, cache, payload, queue): %.0f per second; ParseFromArray "
                "alone: %.0f per second; ratio %.2f\n",
                handled, parsed, parsed / handled);
    return 0;
}

} // namespace np_matching2_room_notify_bench
