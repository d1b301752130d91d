// The matching2 payload builders against protobuf's own parse of the same reply: a create/join
// answer of 16 members with 8 attributes each (the room cache update included) and a search
// answer of 64 rooms. Prints the best time of each per reply, the ratio builder / parse, and the
// heap allocations of one build and one parse (tests/allocation_counter.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "allocation_counter.h"
#include "bench_main.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_query_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "pelonet/pelonet.pb.h"

namespace np_matching2_builder_bench {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using Clock = std::chrono::steady_clock;

namespace {

// Each round averages 2000 calls and the best of 5 rounds is kept, so a body runs 10000 times
// timed and once more for the allocation count.
constexpr int kIterations = 2000;
constexpr int kRounds = 5;

// The content is one letter repeated, chosen by id: 0x4c is 76, 76 % 26 is 24, so the data is all
// 'y'.
void FillAttr(pelonet::MatchingBinAttr& attr, u32 id, std::size_t size) {
    attr.set_attr_id(id);
    attr.set_data(std::string(size, static_cast<char>('a' + id % 26)));
    attr.set_update_date(1000 + id);
}

pelonet::CreateJoinRoomResponse CreateJoinReply() {
    pelonet::CreateJoinRoomResponse reply;
    auto& room = *reply.mutable_room_data();
    room.set_room_id(0x1234);
    room.set_max_slot(16);
    for (u32 g = 1; g <= 2; ++g) {
        auto& group = *room.add_groups();
        group.set_group_id(g);
        group.set_label("team-label");
        group.set_slot_count(8);
    }
    for (u32 a = 0; a < 4; ++a) {
        FillAttr(*room.add_bin_attrs_internal(), 0x4c + a, 64);
    }
    for (u32 m = 1; m <= 16; ++m) {
        auto& member = *reply.add_members();
        member.set_npid("player-" + std::to_string(m));
        member.set_member_id(m);
        member.set_addr("10.0.0." + std::to_string(m));
        member.set_port(3658);
        // Odd member ids go to group 2 and even ones to group 1, which puts 8 members in each and
        // fills its 8 slots.
        member.set_group_id(m % 2 + 1);
        member.set_account_id(9000 + m);
        for (u32 a = 0; a < 8; ++a) {
            // Ids 0x50 to 0x57, 32 bytes each: 128 member attributes in the whole reply, beside
            // the room's own four of 64 bytes.
            FillAttr(*member.add_bin_attrs_internal(), 0x50 + a, 32);
        }
    }
    reply.set_me_member_id(1);
    reply.set_owner_member_id(1);
    return reply;
}

pelonet::SearchRoomReply SearchReply() {
    pelonet::SearchRoomReply reply;
    for (u32 r = 0; r < 64; ++r) {
        auto& room = *reply.add_rooms();
        room.set_room_id(100 + r);
        room.set_max_slot(8);
        // Runs from 0 to 7, so the rooms include empty ones and none reaches its 8 slots.
        room.set_cur_members(r % 8);
        room.set_owner_npid("owner-" + std::to_string(r));
        for (u32 g = 1; g <= 2; ++g) {
            room.add_groups()->set_group_id(g);
        }
        for (u32 a = 0; a < 4; ++a) {
            auto& attr = *room.add_external_search_int_attrs();
            attr.set_attr_id(0x4c + a);
            attr.set_attr_value(r * a);
        }
        FillAttr(*room.add_external_search_bin_attrs(), 0x55, 32);
        FillAttr(*room.add_external_bin_attrs(), 0x56, 64);
    }
    reply.set_range_total(64);
    reply.set_range_result(64);
    return reply;
}

struct Measure {
    // Larger than any real measurement, so the first round always replaces it.
    double best_us = 1e30;
    std::size_t allocations = 0;
};

Measure Run(const std::function<void()>& once) {
    Measure m;
    // The count comes from one untimed call ahead of the rounds, so it includes whatever that call
    // has to set up for the first time.
    const std::size_t before = g_allocations.load();
    once();
    m.allocations = g_allocations.load() - before;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kIterations; ++i) {
            once();
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kIterations;
        // The minimum is the round least disturbed by the scheduler and by cold caches; an average
        // would carry that noise into the ratio.
        m.best_us = std::min(m.best_us, us);
    }
    return m;
}

// A ratio below 1 means that building is cheaper than parsing: 6 us against 8 us prints 0.75.
void Report(const char* name, const Measure& build, const Measure& parse) {
    std::printf("%-28s build %8.2f us (%5zu allocations)  parse %8.2f us (%5zu allocations)  ratio %.2f\n", name,
                build.best_us, build.allocations, parse.best_us, parse.allocations, build.best_us / parse.best_us);
}

} // namespace

KQ_BENCH_MAIN(np_matching2_builder_bench) {
    NpHandler handler;
    ContextObject ctx;
    ctx.ctx_id = 1;

    const auto create_join = CreateJoinReply();
    // Serialized ahead of the timing, so the parse figure covers decoding alone.
    const std::string create_join_bytes = create_join.SerializeAsString();
    // One payload object serves every build of both kinds, so later builds start from one that has
    // been used before.
    CallbackPayload payload;
    const Measure build_cj = Run([&] {
        // Run takes a body without a result, so a failed build ends the process; otherwise the
        // time of a failure path could be reported as a build.
        if (BuildCreateJoinRoomPayload(handler, ctx, payload, create_join) == nullptr) {
            std::abort();
        }
    });
    const Measure parse_cj = Run([&] {
        // Constructed inside the body, so each parse starts from an empty message and its time
        // includes allocating and freeing the fields.
        pelonet::CreateJoinRoomResponse parsed;
        if (!parsed.ParseFromArray(create_join_bytes.data(), static_cast<int>(create_join_bytes.size()))) {
            std::abort();
        }
    });
    Report("create/join 16x8", build_cj, parse_cj);

    const auto search = SearchReply();
    const std::string search_bytes = search.SerializeAsString();
    const Measure build_search = Run([&] {
        // Takes the context and the payload but no handler, unlike the create/join builder.
        if (BuildSearchRoomPayload(ctx, payload, search) == nullptr) {
            std::abort();
        }
    });
    const Measure parse_search = Run([&] {
        pelonet::SearchRoomReply parsed;
        if (!parsed.ParseFromArray(search_bytes.data(), static_cast<int>(search_bytes.size()))) {
            std::abort();
        }
    });
    Report("search 64 rooms", build_search, parse_search);
    return 0;
}

} // namespace np_matching2_builder_bench
