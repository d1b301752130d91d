// libSceNpTus's queries over many users and over friends, called as the game calls them through the
// rows RegisterLib enters: each family's check list as a table of cases over its forms, the owner
// lists and friends pages as they reach the sender (decoded by protoc), the records and hit counts
// a scripted game server's answers fill; and the whole export table with its entry adapters.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/libraries/np/np_tus/np_tus.h"
#include "np_protoc.h"
#include "np_tus_export_fixture.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace NpTusUsers {
namespace {

using namespace Libraries::Np::NpTus;
using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using NpHandlerTest::GameServer;
using NpHandlerTest::RawFrame;
using NpHandlerTest::TusStorage;
using NpId = Libraries::Np::OrbisNpId;
using NpTusExportTest::Has;
using NpTusExportTest::kAlice;
using NpTusExportTest::kBob;
using NpTusExportTest::TusExportFixture;
using NpTusExportTest::Unreadable;
using NpTusExportTest::VirtualUserOf;

// Short names keep the case tables below to one line per case. kV is a wrong value, kI a missing
// argument, kN a count over the limit, kS an array or option size that does not match, and kBadId
// a request id that does not exist.
constexpr s32 kV = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
constexpr s32 kI = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kN = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID;
constexpr s32 kS = ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
constexpr s32 kBadId = ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
constexpr u64 kCarol = 0x5007;
constexpr u64 kDave = 0x5009;

// The id starts zeroed and at most the size of handle.data is copied, so a shorter name ends in
// NUL and a longer one is cut. A name of exactly that length leaves no NUL inside data. An empty
// name gives an entry that begins with NUL, which the queries take as the context's own user.
NpId NpIdOf(const std::string& name) {
    NpId id{};
    std::memcpy(id.handle.data, name.data(), std::min(name.size(), sizeof(id.handle.data)));
    return id;
}

// Adds the users these queries need to the scripted storage of the base fixture. The tests share
// its request req_, its server_ and its storage_, whose hold flag keeps operations unanswered
// while it is set.
class TusUserQueries : public TusExportFixture {
protected:
    // Each account needs both its name and its number: the plain forms list users by online id,
    // while the A and ForCrossSave forms list them by account id, and both must meet the same
    // stored records.
    void AddAccounts() override {
        storage_.AddAccount("carol", kCarol);
        storage_.AddAccount("dave", kDave);
    }
};

// ---- Multi-user check lists (M1 and M2) ----

struct MultiCall {
    // Untyped because the forms take arrays of online ids, virtual users or account ids. The MULTI
    // adapter casts it back, so it must point to the element type that the form's list letter
    // names.
    const void* list;
    s32 slot;
    void* rows;
    // Size in bytes of the records array as the game states it. The forms require exactly len
    // times the record size, so a case that changes len must change this too, or it would fail for
    // a second reason.
    u64 size;
    s32 len;
    // These forms accept no option: any non-null pointer here is refused.
    const void* option;
};

// One row per export under test. The flags and strings choose the expected error words, and call
// hides the export's own pointer types, so a single loop can put all the forms through the same
// cases.
struct MultiForm {
    const char* name;
    // Selects the family. An M2 form says "insufficient argument" where M1 says "missing required
    // argument", answers arrayLen 0 with kV instead of kI, and names the index of an empty virtual
    // user.
    bool m2;
    /// The list: 'n' online ids, 'v' virtual users, 'a' account ids.
    char list;
    // The record's size in bytes, written as a number and not as sizeof, so a change in a
    // structure's layout shows up as failing size checks.
    u64 row;
    const char* record; // in the size-mismatch line
    const char* sizeName;
    // Takes the request id first and the remaining arguments as a MultiCall, so a case can alter
    // one argument without knowing the form's signature.
    std::function<s32(s32, const MultiCall&)> call;
};

// Each case starts from a valid call and spoils one argument, then states the code and the log
// line expected. The last cases use a request id that does not exist, to show which checks run
// before the request is looked up.
TEST_F(TusUserQueries, MultiUserFormsCheckInTheirFamilysOrderWithItsCodesAndWords) {
    std::vector<NpId> np_ids;
    std::vector<OrbisNpTusVirtualUserId> vusers;
    std::vector<OrbisNpAccountId> accounts;
    // The limit is 101 users, so 102 entries give the over-limit case a list that is really that
    // long. The online ids and accounts just alternate between two users, which also shows that
    // repeated owners are accepted.
    for (int i = 0; i < 102; ++i) {
        np_ids.push_back(NpIdOf(i % 2 == 0 ? "bob" : "carol"));
        vusers.push_back(VirtualUserOf("npc_" + std::to_string(i)));
        accounts.push_back(i % 2 == 0 ? kBob : kCarol);
    }
    // A copy of the first three virtual users with the last one blanked. Two good entries come
    // first, so the reported index 2 shows that the whole list is walked and not just its head.
    std::vector<OrbisNpTusVirtualUserId> third_empty(vusers.begin(), vusers.begin() + 3);
    third_empty[2] = VirtualUserOf("");
    // OrbisNpTusDataStatusA is, at 528 bytes, as large as any record in the table, so this one
    // buffer has room for 102 records of any form: 102 * 528 = 53856 bytes, where variables need
    // 102 * 120 = 12240.
    std::vector<OrbisNpTusDataStatusA> rows(102);
    int opt = 0;

    using NP = NpId;
    using VU = OrbisNpTusVirtualUserId;
    using AC = OrbisNpAccountId;
    using V = OrbisNpTusVariable;
    using VA = OrbisNpTusVariableA;
    using VC = OrbisNpTusVariableForCrossSave;
    using S = OrbisNpTusDataStatus;
    using SA = OrbisNpTusDataStatusA;
    using SC = OrbisNpTusDataStatusForCrossSave;
// Builds a typed adapter for one export. BOUND(fn) is evaluated once, when the table is built, and
// the lambda keeps the result in f; the casts then restore the pointer types that MultiCall
// dropped.
#define MULTI(fn, list_t, row_t)                                                                                       \
    [f = BOUND(fn)](s32 r, const MultiCall& c) {                                                                       \
        return f(r, static_cast<const list_t*>(c.list), c.slot, static_cast<row_t*>(c.rows), c.size, c.len, c.option); \
    }
    // Online id lists occur only in M1 rows and account id lists only in M2 rows, while virtual
    // user lists occur in both. The record and size names must match the wording of the log,
    // because the size-mismatch line is put together from them.
    const MultiForm forms[] = {
        {"variable", false, 'n', 120, "OrbisNpTusVariable", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableAsync, NP, V)},
        {"variable VUser", false, 'v', 120, "OrbisNpTusVariable", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableVUserAsync, VU, V)},
        {"variable A", true, 'a', 120, "OrbisNpTusVariableA", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableAAsync, AC, VA)},
        {"variable AVUser", true, 'v', 120, "OrbisNpTusVariableA", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableAVUserAsync, VU, VA)},
        {"variable ForCrossSave", true, 'a', 120, "OrbisNpTusVariableForCrossSave", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableForCrossSaveAsync, AC, VC)},
        {"variable ForCrossSaveVUser", true, 'v', 120, "OrbisNpTusVariableForCrossSave", "variableArraySize",
         MULTI(sceNpTusGetMultiUserVariableForCrossSaveVUserAsync, VU, VC)},
        {"status", false, 'n', 496, "OrbisNpTusDataStatus", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusAsync, NP, S)},
        {"status VUser", false, 'v', 496, "OrbisNpTusDataStatus", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusVUserAsync, VU, S)},
        {"status A", true, 'a', 528, "OrbisNpTusDataStatusA", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusAAsync, AC, SA)},
        {"status AVUser", true, 'v', 528, "OrbisNpTusDataStatusA", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusAVUserAsync, VU, SA)},
        {"status ForCrossSave", true, 'a', 528, "OrbisNpTusDataStatusForCrossSave", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusForCrossSaveAsync, AC, SC)},
        {"status ForCrossSaveVUser", true, 'v', 528, "OrbisNpTusDataStatusForCrossSave", "statusArraySize",
         MULTI(sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync, VU, SC)},
    };
#undef MULTI
    for (const MultiForm& m : forms) {
        // The casts to const void* are needed because the three arrays have unrelated element
        // types and the conditional operator needs one common type.
        const void* list = m.list == 'n'   ? static_cast<const void*>(np_ids.data())
                           : m.list == 'v' ? static_cast<const void*>(vusers.data())
                                           : static_cast<const void*>(accounts.data());
        // The valid call: slot 3, three users, no option, and a size that fits exactly, such as 3
        // * 120 = 360 for variables or 3 * 496 = 1488 for the plain status.
        const MultiCall base{list, 3, rows.data(), 3 * m.row, 3, nullptr};
        // Works on a fresh copy of base each time, so no case sees the change made by an earlier
        // one. The mutate parameter is auto since each lambda passed in has its own type, and the
        // request id comes from Expect.
        const auto run = [&](const std::string& what, s32 code, const std::string& line, auto mutate) {
            MultiCall call = base;
            mutate(call);
            Expect(std::string(m.name) + ": " + what, code, line, [&](s32 req) { return m.call(req, call); });
        };
        const std::string missing = m.m2 ? "insufficient argument" : "missing required argument";
        run("three users", 0, "", [](MultiCall&) {});
        // 101 is still accepted, so together with the next case it fixes the limit as inclusive.
        // The size grows with the count to keep the call otherwise valid.
        run("101 users", 0, "", [&](MultiCall& c) {
            c.len = 101;
            c.size = 101 * m.row;
        });
        // The size is raised to 102 records as well, which leaves the count as the one thing wrong
        // and makes kN, not kS, the expected answer.
        run("102 users", kN, "too many users: arrayLen=102 (max 101)", [&](MultiCall& c) {
            c.len = 102;
            c.size = 102 * m.row;
        });
        // With the size also 0 the two still agree (0 * row = 0), so it is the zero count itself
        // that is refused. M1 treats it as a missing argument, M2 as an invalid one.
        run("arrayLen 0", m.m2 ? kV : kI, m.m2 ? "invalid argument" : missing, [](MultiCall& c) {
            c.len = 0;
            c.size = 0;
        });
        run("list null", kI, missing, [](MultiCall& c) { c.list = nullptr; });
        run("records null", kI, missing, [](MultiCall& c) { c.rows = nullptr; });
        // The pointer is valid and readable, so the refusal comes from its being non-null and not
        // from what it points to.
        run("option", kV, "invalid argument", [&](MultiCall& c) { c.option = &opt; });
        run("slot -1", kV, "invalid argument", [](MultiCall& c) { c.slot = -1; });
        // A list that is present but cannot be read is told apart from a null one: kV with its own
        // line, where null gives kI.
        run("list unreadable", kV, "the list of users is not readable", [](MultiCall& c) { c.list = Unreadable(); });
        // For the plain variable form this gives "size mismatch: variableArraySize=359 but
        // arrayLen 3 * sizeof(OrbisNpTusVariable)=360".
        const std::string size_line = "size mismatch: " + std::string(m.sizeName) + "=" +
                                      std::to_string(3 * m.row - 1) + " but arrayLen 3 * sizeof(" + m.record +
                                      ")=" + std::to_string(3 * m.row);
        // The size must match exactly, so one byte either way is kS. In these forms the mismatch
        // line is expected for the short array; the friends forms below expect it for the long
        // one.
        run("records a byte short", kS, size_line, [&](MultiCall& c) { c.size = 3 * m.row - 1; });
        run("records a byte over", kS, "", [&](MultiCall& c) { c.size = 3 * m.row + 1; });
        // Only virtual users have an empty-entry error. An online id that begins with NUL stands
        // for the context's own user, and account id 0 is passed on as it is.
        if (m.list == 'v') {
            const std::string empty_line = m.m2 ? "empty virtual user at index 2" : "invalid argument";
            run("third virtual user empty", kV, empty_line, [&](MultiCall& c) { c.list = third_empty.data(); });
            // Before the request is looked up: a request that does not exist reports the empty entry.
            testing::internal::CaptureStderr();
            // Everything here is valid apart from the third entry and the request id. Getting kV
            // and not kBadId shows that the list's entries are checked first.
            const MultiCall bad{third_empty.data(), 3, rows.data(), 3 * m.row, 3, nullptr};
            EXPECT_EQ(m.call(9999, bad), kV) << m.name;
            EXPECT_TRUE(Has(testing::internal::GetCapturedStderr(), empty_line)) << m.name;
        } else {
            // Every check passed: the request's own error.
            EXPECT_EQ(m.call(9999, base), kBadId) << m.name;
        }
    }
}

// ---- Friends check lists (F1 and F2) ----

struct FriendsCall {
    // There is no owner list, because the friends queries work from the context's own user. The
    // include-self argument is missing here too: the FRIENDS adapter fixes it at 1.
    s32 slot;
    // Valid values start at 1 and end at 4 for variables but at 2 for data statuses.
    s32 sortType;
    void* rows;
    u64 size;
    // The most entries wanted in one page, up to 100. That is one less than the 101 users a
    // multi-user list may hold.
    s32 len;
    const void* option;
};

// The friends counterpart of MultiForm. Two flags are enough to work out the expected words: f2
// for the family and variables for the kind of record.
struct FriendsForm {
    const char* name;
    // An F2 form takes a paging option with a start rank and a hit count. An F1 form refuses any
    // option, and its messages are less specific.
    bool f2;
    // Decides the highest sort type and which option and size names appear in the mismatch lines.
    bool variables;
    u64 row;
    const char* record;
    std::function<s32(s32, const FriendsCall&)> call;
};

// Same method as the multi-user test: one change to a valid call per case. The F2 forms go on to
// the option cases, ending with a call that has two faults, which shows which one is reported.
TEST_F(TusUserQueries, FriendsFormsCheckInTheirFamilysOrderWithItsCodesAndWords) {
    // One record more than the limit of 100, in the 528-byte type, so the buffer is large enough
    // for each form at the largest count tried.
    std::vector<OrbisNpTusDataStatusA> rows(101);
    int opt = 0;
    u32 hits = 0;
    // The option holds the start rank by pointer, so ranks 0 and 1 each need a variable of their
    // own to point to.
    u32 rank_zero = 0;
    u32 rank_one = 1;
    using V = OrbisNpTusVariable;
    using VA = OrbisNpTusVariableA;
    using VC = OrbisNpTusVariableForCrossSave;
    using S = OrbisNpTusDataStatus;
    using SA = OrbisNpTusDataStatusA;
    using SC = OrbisNpTusDataStatusForCrossSave;
    using VO = OrbisNpTusGetFriendsVariableOptParam;
    using SO = OrbisNpTusGetFriendsDataStatusOptParam;
// The third argument, include-self, is always 1 here. F1 forms pass void as opt_t, which leaves
// their untyped option pointer as it is; F2 forms get it cast to their own option structure.
#define FRIENDS(fn, row_t, opt_t)                                                                                      \
    [f = BOUND(fn)](s32 r, const FriendsCall& c) {                                                                     \
        return f(r, c.slot, 1, c.sortType, static_cast<row_t*>(c.rows), c.size, c.len,                                 \
                 static_cast<const opt_t*>(c.option));                                                                 \
    }
    // The plain forms are F1 and the A and ForCrossSave forms are F2. Plain statuses are 496 bytes
    // and the other statuses 528, while all the variable records are 120.
    const FriendsForm forms[] = {
        {"variable", false, true, 120, "OrbisNpTusVariable", FRIENDS(sceNpTusGetFriendsVariableAsync, V, void)},
        {"variable A", true, true, 120, "OrbisNpTusVariableA", FRIENDS(sceNpTusGetFriendsVariableAAsync, VA, VO)},
        {"variable ForCrossSave", true, true, 120, "OrbisNpTusVariableForCrossSave",
         FRIENDS(sceNpTusGetFriendsVariableForCrossSaveAsync, VC, VO)},
        {"status", false, false, 496, "OrbisNpTusDataStatus", FRIENDS(sceNpTusGetFriendsDataStatusAsync, S, void)},
        {"status A", true, false, 528, "OrbisNpTusDataStatusA", FRIENDS(sceNpTusGetFriendsDataStatusAAsync, SA, SO)},
        {"status ForCrossSave", true, false, 528, "OrbisNpTusDataStatusForCrossSave",
         FRIENDS(sceNpTusGetFriendsDataStatusForCrossSaveAsync, SC, SO)},
    };
#undef FRIENDS
    for (const FriendsForm& m : forms) {
        const FriendsCall base{3, 1, rows.data(), 3 * m.row, 3, nullptr};
        const auto run = [&](const std::string& what, s32 code, const std::string& line, auto mutate) {
            FriendsCall call = base;
            mutate(call);
            Expect(std::string(m.name) + ": " + what, code, line, [&](s32 req) { return m.call(req, call); });
        };
        // The number 16 comes from the option named small below, and 24 is the size both option
        // structures must state. Just the structure's name differs between variables and statuses.
        const std::string option_line =
            std::string("size mismatch: option->size=16 but sizeof(") +
            (m.variables ? "OrbisNpTusGetFriendsVariableOptParam" : "OrbisNpTusGetFriendsDataStatusOptParam") + ")=24";
        // Built for the array that is one byte too long: for variables "variableArraySize=361 but
        // arrayLen 3 * sizeof(OrbisNpTusVariable)=360", and for the 528-byte statuses 1585 against
        // 1584.
        const std::string size_line = "size mismatch: " + std::string(m.variables ? "variable" : "status") +
                                      "ArraySize=" + std::to_string(3 * m.row + 1) + " but arrayLen 3 * sizeof(" +
                                      m.record + ")=" + std::to_string(3 * m.row);
        run("three entries", 0, "", [](FriendsCall&) {});
        run("100 entries", 0, "", [&](FriendsCall& c) {
            c.len = 100;
            c.size = 100 * m.row;
        });
        // The size matches 101 records, so the count is the only fault. F2 names the count and the
        // limit, while F1 just says "too many friends".
        run("101 entries", kN, m.f2 ? "too many entries: arrayLen=101 (max 100)" : "too many friends",
            [&](FriendsCall& c) {
                c.len = 101;
                c.size = 101 * m.row;
            });
        // Both friends families answer kV, unlike the M1 multi-user forms, which treat a zero
        // count as a missing argument.
        run("arrayLen 0", kV, "invalid argument", [](FriendsCall& c) {
            c.len = 0;
            c.size = 0;
        });
        run("records null", kI, "insufficient argument", [](FriendsCall& c) { c.rows = nullptr; });
        run("slot -1", kV, "invalid argument", [](FriendsCall& c) { c.slot = -1; });
        // The highest valid sort type. It is accepted here, and the loop below tries the values
        // just outside the range: 0 and 5 for variables, 0 and 3 for statuses.
        const s32 last = m.variables ? 4 : 2;
        run("last sort type", 0, "", [&](FriendsCall& c) { c.sortType = last; });
        for (const s32 sort : m.variables ? std::vector<s32>{0, 5} : std::vector<s32>{0, 3}) {
            run("sort type " + std::to_string(sort), kV,
                m.f2 ? "invalid sortType " + std::to_string(sort) : "invalid argument",
                [&](FriendsCall& c) { c.sortType = sort; });
        }
        // The reverse of the multi-user forms: here the line is expected for the array that is too
        // long. Both cases still return kS.
        run("records a byte over", kS, size_line, [&](FriendsCall& c) { c.size = 3 * m.row + 1; });
        run("records a byte short", kS, "", [&](FriendsCall& c) { c.size = 3 * m.row - 1; });
        // An F1 form refuses any option, so the cases about an option's contents apply to F2 alone
        // and the loop moves on to the next form.
        if (!m.f2) {
            run("option", kV, "invalid argument", [&](FriendsCall& c) { c.option = &opt; });
            continue;
        }
        // These blocks also go to the status forms, whose adapter reads them as
        // OrbisNpTusGetFriendsDataStatusOptParam. That relies on both structures having the same
        // layout: the size, the start rank pointer, then the hit count pointer.
        VO small{16, &rank_one, &hits};
        VO zero{24, &rank_zero, nullptr};
        VO one{24, &rank_one, nullptr};
        VO hits_only{24, nullptr, &hits};
        run("option of size 16", kS, option_line, [&](FriendsCall& c) { c.option = &small; });
        run("start rank 0", kV, "startSerialRank must be 1-based", [&](FriendsCall& c) { c.option = &zero; });
        // Both pointers in the option are optional: this case gives a start rank without a hit
        // count, and the next one a hit count without a start rank.
        run("start rank 1", 0, "", [&](FriendsCall& c) { c.option = &one; });
        run("hits without a start rank", 0, "", [&](FriendsCall& c) { c.option = &hits_only; });
        // The records' size is checked before the option.
        run("records and option both wrong", kS, size_line, [&](FriendsCall& c) {
            // Both faults give kS, so the code alone could not show the order. The expected line
            // can: it names the records array and not the option.
            c.size = 3 * m.row + 1;
            c.option = &small;
        });
    }
}

TEST_F(TusUserQueries, ASynchronousQueryWhoseChecksFailReturnsWithoutWaiting) {
    // An operation the server never answers is running on the request.
    storage_.hold = true;
    // OrbisNpTusVariable and OrbisNpTusVariableA are both 120 bytes, so this one array serves both
    // kinds of call and sizeof(rows) is right for three records of either.
    OrbisNpTusVariable rows[3]{};
    const OrbisNpAccountId ids[3] = {kBob, kCarol, kDave};
    // This must succeed, or no operation would be running and the rest of the test would prove
    // nothing.
    ASSERT_EQ(BOUND(sceNpTusGetMultiUserVariableAAsync)(req_, ids, 1, reinterpret_cast<OrbisNpTusVariableA*>(rows),
                                                        sizeof(rows), 3, nullptr),
              0);
    const auto start = std::chrono::steady_clock::now();
    // One byte short, so the synchronous form fails its size check. If it waited for the request
    // before checking, it would be stuck behind the held operation.
    EXPECT_EQ(BOUND(sceNpTusGetMultiUserVariableA)(req_, ids, 1, reinterpret_cast<OrbisNpTusVariableA*>(rows),
                                                   sizeof(rows) - 1, 3, nullptr),
              kS);
    // Sort type 9 is outside 1 to 4. This repeats the check with a friends query, so both groups
    // of synchronous forms are covered.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsVariable)(req_, 1, 0, 9, rows, sizeof(rows), 3, nullptr), kV);
    // The five seconds only need to tell an immediate return from a wait on an answer that is
    // being held back, so the limit can be generous on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The running operation was neither waited for nor replaced.
    s32 result = 0x77;
    // Polling gives 1 while the operation is still running and leaves the result alone, so the
    // 0x77 put there beforehand must survive. A completed or replaced operation would change one
    // or the other.
    EXPECT_EQ(sceNpTusPollAsync(req_, &result), 1);
    EXPECT_EQ(result, 0x77);
    storage_.hold = false;
}

// ---- What reaches the sender ----

TEST_F(TusUserQueries, OwnerListsAndFriendsPagesReachTheSenderAsTheGameGaveThem) {
    storage_.hold = true; // only the payloads matter here
    // Four entries for four different rules: an ordinary name, an empty one, one that fills the
    // whole field, and a repeat of the first.
    const std::vector<NpId> np_ids = {NpIdOf("bob"), NpIdOf(""), NpIdOf("sixteen_chars_np"), NpIdOf("bob")};
    std::vector<NpId> full = np_ids;
    // The term byte follows the 16 characters directly. Code that read on until a NUL would send
    // "sixteen_chars_npX", while the expected payload ends at "np".
    full[2].handle.term = 'X'; // 16 characters and no NUL: taken whole
    OrbisNpTusVariable vrows[4]{};
    // The calls in this test all start on the same request while the earlier ones are held, and
    // each is expected to return 0. Slots 7, 8 and 9 tell the multi-user payloads apart.
    EXPECT_EQ(BOUND(sceNpTusGetMultiUserVariableAsync)(req_, full.data(), 7, vrows, sizeof(vrows), 4, nullptr), 0);
    const OrbisNpAccountId accounts[3] = {kBob, 0, kCarol};
    OrbisNpTusVariableForCrossSave crows[3]{};
    EXPECT_EQ(BOUND(sceNpTusGetMultiUserVariableForCrossSaveAsync)(req_, accounts, 8, crows, sizeof(crows), 3, nullptr),
              0);
    const OrbisNpTusVirtualUserId vusers[2] = {VirtualUserOf("npc_a"), VirtualUserOf("npc_b")};
    OrbisNpTusDataStatusA srows[2]{};
    EXPECT_EQ(BOUND(sceNpTusGetMultiUserDataStatusAVUserAsync)(req_, vusers, 9, srows, sizeof(srows), 2, nullptr), 0);
    // Ranks count from 1 and the sender's offset from 0, so rank 3 should arrive as startoffset 2.
    u32 rank = 3;
    u32 hits = 0;
    const OrbisNpTusGetFriendsVariableOptParam page{24, &rank, &hits};
    OrbisNpTusVariableA frows[5]{};
    // Arguments after the request: slot 2, include self, sort type 3, and room for five records,
    // which becomes max: 5 in the payload.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsVariableAAsync)(req_, 2, 1, 3, frows, sizeof(frows), 5, &page), 0);
    OrbisNpTusDataStatus plain[4]{};
    // The contrasting call: without self and without a page, so the payload should carry neither
    // setting.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsDataStatusAsync)(req_, 2, 0, 2, plain, sizeof(plain), 4, nullptr), 0);
    // Waits for the message of the last call made. The messages of the earlier calls are read
    // straight afterwards, so this relies on their reaching the server first.
    ASSERT_TRUE(server_.WaitForRequests(208, 1));

    // Both the online id form and the account id form use message 210. They differ in the field
    // that carries the owners, and the two messages are expected in the order of the calls.
    const auto multi_variable = Messages(210);
    ASSERT_EQ(multi_variable.size(), 2u);
    // An entry beginning with NUL is the context's own user; duplicates stay, in order.
    EXPECT_EQ(NpHandlerTest::Protoc("TusGetMultiUserVariableRequest", multi_variable[0]),
              "slotid: 7\nownerNpIds: \"bob\"\nownerNpIds: \"alice\"\nownerNpIds: \"sixteen_chars_np\"\n"
              "ownerNpIds: \"bob\"\n");
    // Account id 0 is sent as 0.
    EXPECT_EQ(NpHandlerTest::Protoc("TusGetMultiUserVariableRequest", multi_variable[1]),
              "slotid: 8\nowneraccountids: " + std::to_string(kBob) +
                  "\nowneraccountids: 0\nowneraccountids: " + std::to_string(kCarol) + "\n");
    // Virtual users travel in a field of their own, apart from ownerNpIds and owneraccountids.
    const auto multi_status = Messages(207);
    ASSERT_EQ(multi_status.size(), 1u);
    EXPECT_EQ(NpHandlerTest::Protoc("TusGetMultiUserDataStatusRequest", multi_status[0]),
              "slotid: 9\nvirtualUsers: \"npc_a\"\nvirtualUsers: \"npc_b\"\n");
    // Start rank 3 is offset 2; the plain form starts at 0.
    const auto friends_variable = Messages(212);
    ASSERT_EQ(friends_variable.size(), 1u);
    EXPECT_EQ(NpHandlerTest::Protoc("TusGetFriendsVariableRequest", friends_variable[0]),
              "slotid: 2\nincludeself: true\nmax: 5\nsorttype: 3\nstartoffset: 2\n");
    const auto friends_status = Messages(208);
    // The expected text below has no includeself and no startoffset line: self was passed as 0 and
    // there was no page.
    ASSERT_EQ(friends_status.size(), 1u);
    EXPECT_EQ(NpHandlerTest::Protoc("TusGetFriendsDataStatusRequest", friends_status[0]),
              "slotid: 2\nmax: 4\nsorttype: 2\n");
    storage_.hold = false;
}

// ---- Against the storage ----

TEST_F(TusUserQueries, ListedUsersAndAPageOfFriendsAreReadWithTheirHitCount) {
    // The first number in the braces is the value and the third is the time order that the
    // oldest-first query below relies on: alice 1, carol 2, bob 3, dave 4.
    storage_.SetVariable(kAlice, 4, {10, 0, 1, kAlice});
    storage_.SetVariable(kBob, 4, {30, 0, 3, kBob});
    storage_.SetVariable(kCarol, 4, {20, 0, 2, kCarol});
    storage_.SetVariable(kDave, 4, {40, 0, 4, kDave}); // not a friend of alice
    // The name dave_unknown has no variable stored, and it must not be counted: the hit counts
    // below are 3, for alice, bob and carol.
    storage_.SetFriends("alice", {"bob", "carol", "dave_unknown"});

    const std::vector<NpId> listed = {NpIdOf("carol"), NpIdOf(""), NpIdOf("nobody")};
    OrbisNpTusVariable rows[3]{};
    // The result counts the records returned, one for each listed user. It is 3 even though
    // "nobody" has no data; that record is marked by hasData 0.
    EXPECT_EQ(BOUND(sceNpTusGetMultiUserVariable)(req_, listed.data(), 4, rows, sizeof(rows), 3, nullptr), 3);
    EXPECT_STREQ(rows[0].ownerId.handle.data, "carol");
    EXPECT_EQ(rows[0].variable, 20);
    EXPECT_STREQ(rows[1].ownerId.handle.data, "alice");
    EXPECT_EQ(rows[1].variable, 10);
    EXPECT_EQ(rows[2].hasData, 0);

    // Friends and self sorted by value, largest first: bob 30, carol 20, alice 10; from rank 2 on.
    u32 rank = 2;
    u32 hits = 0;
    const OrbisNpTusGetFriendsVariableOptParam page{24, &rank, &hits};
    OrbisNpTusVariableA friends[3]{};
    // Three entries match, and starting at rank 2 leaves two, carol and alice. The call therefore
    // returns 2 although the array has room for 3.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsVariableA)(req_, 4, 1, 3, friends, sizeof(friends), 3, &page), 2);
    // The hit count covers the whole sorted list, not the page, so it stays 3 while two records
    // were returned.
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(friends[0].ownerAccountId, kCarol);
    EXPECT_EQ(friends[0].variable, 20);
    EXPECT_EQ(friends[1].ownerAccountId, kAlice);
    EXPECT_EQ(friends[2].variable, 0); // not filled
    // No start rank but a hit count: from the first.
    hits = 0;
    const OrbisNpTusGetFriendsVariableOptParam hits_only{24, nullptr, &hits};
    // The same query without a start rank returns all three and overwrites the array, so bob, who
    // was skipped before, is now first.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsVariableA)(req_, 4, 1, 3, friends, sizeof(friends), 3, &hits_only), 3);
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(friends[0].ownerAccountId, kBob);
    EXPECT_EQ(friends[2].ownerAccountId, kAlice);
    // Without self, oldest first, the first one only.
    OrbisNpTusVariable oldest[1]{};
    // Self is left out (third argument 0), which matters here: alice's time 1 would put her first.
    // Of the friends, carol's 2 comes before bob's 3, and the one-record array cuts the list after
    // her.
    EXPECT_EQ(BOUND(sceNpTusGetFriendsVariable)(req_, 4, 0, 2, oldest, sizeof(oldest), 1, nullptr), 1);
    EXPECT_STREQ(oldest[0].ownerId.handle.data, "carol");
}

// ---- The export table and its entry adapters ----

TEST(TusTable, RegisterLibEntersEveryExportOnceThenTheCompatRowsInOrder) {
    // Pairs an export's name with its NID, the hashed name by which imports are bound.
    struct Export {
        const char* name;
        const char* nid;
    };
    // The order is part of the test: entry i is compared with row i that RegisterLib enters. A new
    // export has to be inserted at the same place in both, and the counts 142 and 186 below
    // changed with it.
    static const Export kMain[] = {
        {"sceNpTssCreateNpTitleCtx", "sRVb2Cf0GHg"},
        {"sceNpTssCreateNpTitleCtxA", "lBtrk+7lk14"},
        {"sceNpTssGetData", "-SUR+UoLS6c"},
        {"sceNpTssGetDataAsync", "DS2yu3Sjj1o"},
        {"sceNpTssGetSmallStorage", "lL+Z3zCKNTs"},
        {"sceNpTssGetSmallStorageAsync", "f2Pe4LGS2II"},
        {"sceNpTssGetStorage", "IVSbAEOxJ6I"},
        {"sceNpTssGetStorageAsync", "k5NZIzggbuk"},
        {"sceNpTusAbortRequest", "2eq1bMwgZYo"},
        {"sceNpTusAddAndGetVariable", "cRVmNrJDbG8"},
        {"sceNpTusAddAndGetVariableA", "wPFah4-5Xec"},
        {"sceNpTusAddAndGetVariableAAsync", "2dB427dT3Iw"},
        {"sceNpTusAddAndGetVariableAsync", "Q2UmHdK04c8"},
        {"sceNpTusAddAndGetVariableAVUser", "Nt1runsPVJc"},
        {"sceNpTusAddAndGetVariableAVUserAsync", "GjlEgLCh4DY"},
        {"sceNpTusAddAndGetVariableForCrossSave", "EPeq43CQKxY"},
        {"sceNpTusAddAndGetVariableForCrossSaveAsync", "mXZi1D2xwZE"},
        {"sceNpTusAddAndGetVariableForCrossSaveVUser", "4VLlu7EIjzk"},
        {"sceNpTusAddAndGetVariableForCrossSaveVUserAsync", "6Lu9geO5TiA"},
        {"sceNpTusAddAndGetVariableVUser", "ukr6FBSrkJw"},
        {"sceNpTusAddAndGetVariableVUserAsync", "lliK9T6ylJg"},
        {"sceNpTusChangeModeForOtherSaveDataOwners", "wjNhItL2wzg"},
        {"sceNpTusCreateNpTitleCtx", "BIkMmUfNKWM"},
        {"sceNpTusCreateNpTitleCtxA", "1n-dGukBgnY"},
        {"sceNpTusCreateRequest", "3bh2aBvvmvM"},
        {"sceNpTusCreateTitleCtx", "hhy8+oecGac"},
        {"sceNpTusDeleteMultiSlotData", "0DT5bP6YzBo"},
        {"sceNpTusDeleteMultiSlotDataA", "iXzUOM9sXU0"},
        {"sceNpTusDeleteMultiSlotDataAAsync", "6-+Yqc-NppQ"},
        {"sceNpTusDeleteMultiSlotDataAsync", "OCozl1ZtxRY"},
        {"sceNpTusDeleteMultiSlotDataVUser", "xutwCvsydkk"},
        {"sceNpTusDeleteMultiSlotDataVUserAsync", "zDeH4tr+0cQ"},
        {"sceNpTusDeleteMultiSlotVariable", "mYhbiRtkE1Y"},
        {"sceNpTusDeleteMultiSlotVariableA", "pwnE9Oa1uF8"},
        {"sceNpTusDeleteMultiSlotVariableAAsync", "NQIw7tzo0Ow"},
        {"sceNpTusDeleteMultiSlotVariableAsync", "0nDVqcYECoM"},
        {"sceNpTusDeleteMultiSlotVariableVUser", "o02Mtf8G6V0"},
        {"sceNpTusDeleteMultiSlotVariableVUserAsync", "WCzd3cxhubo"},
        {"sceNpTusDeleteNpTitleCtx", "H3uq7x0sZOI"},
        {"sceNpTusDeleteRequest", "CcIH40dYS88"},
        {"sceNpTusGetData", "XOzszO4ONWU"},
        {"sceNpTusGetDataA", "yWEHUFkY1qI"},
        {"sceNpTusGetDataAAsync", "xzG8mG9YlKY"},
        {"sceNpTusGetDataAsync", "uHtKS5V1T5k"},
        {"sceNpTusGetDataAVUser", "iaH+Sxlw32k"},
        {"sceNpTusGetDataAVUserAsync", "uoFvgzwawAY"},
        {"sceNpTusGetDataForCrossSave", "1TE3OvH61qo"},
        {"sceNpTusGetDataForCrossSaveAsync", "CFPx3eyaT34"},
        {"sceNpTusGetDataForCrossSaveVUser", "-LxFGYCJwww"},
        {"sceNpTusGetDataForCrossSaveVUserAsync", "B7rBR0CoYLI"},
        {"sceNpTusGetDataVUser", "GQHCksS7aLs"},
        {"sceNpTusGetDataVUserAsync", "5R6kI-8f+Hk"},
        {"sceNpTusGetFriendsDataStatus", "DXigwIBTjWE"},
        {"sceNpTusGetFriendsDataStatusA", "yixh7HDKWfk"},
        {"sceNpTusGetFriendsDataStatusAAsync", "OheijxY5RYE"},
        {"sceNpTusGetFriendsDataStatusAsync", "LUwvy0MOSqw"},
        {"sceNpTusGetFriendsDataStatusForCrossSave", "TDoqRD+CE+M"},
        {"sceNpTusGetFriendsDataStatusForCrossSaveAsync", "68B6XDgSANk"},
        {"sceNpTusGetFriendsVariable", "cy+pAALkHp8"},
        {"sceNpTusGetFriendsVariableA", "C8TY-UnQoXg"},
        {"sceNpTusGetFriendsVariableAAsync", "wrImtTqUSGM"},
        {"sceNpTusGetFriendsVariableAsync", "YFYWOwYI6DY"},
        {"sceNpTusGetFriendsVariableForCrossSave", "mD6s8HtMdpk"},
        {"sceNpTusGetFriendsVariableForCrossSaveAsync", "FabW3QpY3gQ"},
        {"sceNpTusGetMultiSlotDataStatus", "pgcNwFHoOL4"},
        {"sceNpTusGetMultiSlotDataStatusA", "833Y2TnyonE"},
        {"sceNpTusGetMultiSlotDataStatusAAsync", "7uLPqiNvNLc"},
        {"sceNpTusGetMultiSlotDataStatusAsync", "Qyek420uZmM"},
        {"sceNpTusGetMultiSlotDataStatusAVUser", "azmjx3jBAZA"},
        {"sceNpTusGetMultiSlotDataStatusAVUserAsync", "668Ij9MYKEU"},
        {"sceNpTusGetMultiSlotDataStatusForCrossSave", "DgpRToHWN40"},
        {"sceNpTusGetMultiSlotDataStatusForCrossSaveAsync", "LQ6CoHcp+ug"},
        {"sceNpTusGetMultiSlotDataStatusForCrossSaveVUser", "KBfBmtxCdmI"},
        {"sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync", "4UF2uu2eDCo"},
        {"sceNpTusGetMultiSlotDataStatusVUser", "NGCeFUl5ckM"},
        {"sceNpTusGetMultiSlotDataStatusVUserAsync", "bHWFSg6jvXc"},
        {"sceNpTusGetMultiSlotVariable", "F+eQlfcka98"},
        {"sceNpTusGetMultiSlotVariableA", "GDXlRTxgd+M"},
        {"sceNpTusGetMultiSlotVariableAAsync", "2BnPSY1Oxd8"},
        {"sceNpTusGetMultiSlotVariableAsync", "bcPB2rnhQqo"},
        {"sceNpTusGetMultiSlotVariableAVUser", "AsziNQ9X2uk"},
        {"sceNpTusGetMultiSlotVariableAVUserAsync", "y-DJK+d+leg"},
        {"sceNpTusGetMultiSlotVariableForCrossSave", "m9XZnxw9AmE"},
        {"sceNpTusGetMultiSlotVariableForCrossSaveAsync", "DFlBYT+Lm2I"},
        {"sceNpTusGetMultiSlotVariableForCrossSaveVUser", "wTuuw4-6HI8"},
        {"sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync", "DPcu0qWsd7Q"},
        {"sceNpTusGetMultiSlotVariableVUser", "uFxVYJEkcmc"},
        {"sceNpTusGetMultiSlotVariableVUserAsync", "qp-rTrq1klk"},
        {"sceNpTusGetMultiUserDataStatus", "NvHjFkx2rnU"},
        {"sceNpTusGetMultiUserDataStatusA", "lxNDPDnWfMc"},
        {"sceNpTusGetMultiUserDataStatusAAsync", "kt+k6jegYZ8"},
        {"sceNpTusGetMultiUserDataStatusAsync", "0zkr0T+NYvI"},
        {"sceNpTusGetMultiUserDataStatusAVUser", "fJU2TZId210"},
        {"sceNpTusGetMultiUserDataStatusAVUserAsync", "WBh3zfrjS38"},
        {"sceNpTusGetMultiUserDataStatusForCrossSave", "cVeBif6zdZ4"},
        {"sceNpTusGetMultiUserDataStatusForCrossSaveAsync", "lq0Anwhj0wY"},
        {"sceNpTusGetMultiUserDataStatusForCrossSaveVUser", "w-c7U0MW2KY"},
        {"sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync", "H6sQJ99usfE"},
        {"sceNpTusGetMultiUserDataStatusVUser", "xwJIlK0bHgA"},
        {"sceNpTusGetMultiUserDataStatusVUserAsync", "I5dlIKkHNkQ"},
        {"sceNpTusGetMultiUserVariable", "6G9+4eIb+cY"},
        {"sceNpTusGetMultiUserVariableA", "Gjixv5hqRVY"},
        {"sceNpTusGetMultiUserVariableAAsync", "eGunerNP9n0"},
        {"sceNpTusGetMultiUserVariableAsync", "YRje5yEXS0U"},
        {"sceNpTusGetMultiUserVariableAVUser", "fVvocpq4mG4"},
        {"sceNpTusGetMultiUserVariableAVUserAsync", "V8ZA3hHrAbw"},
        {"sceNpTusGetMultiUserVariableForCrossSave", "Q5uQeScvTPE"},
        {"sceNpTusGetMultiUserVariableForCrossSaveAsync", "oZ8DMeTU-50"},
        {"sceNpTusGetMultiUserVariableForCrossSaveVUser", "Djuj2+1VNL0"},
        {"sceNpTusGetMultiUserVariableForCrossSaveVUserAsync", "82RP7itI-zI"},
        {"sceNpTusGetMultiUserVariableVUser", "zB0vaHTzA6g"},
        {"sceNpTusGetMultiUserVariableVUserAsync", "xZXQuNSTC6o"},
        {"sceNpTusPollAsync", "t7b6dmpQNiI"},
        {"sceNpTusSetData", "4NrufkNCkiE"},
        {"sceNpTusSetDataA", "VzxN3tOouj8"},
        {"sceNpTusSetDataAAsync", "4u58d6g6uwU"},
        {"sceNpTusSetDataAsync", "G68xdfQuiyU"},
        {"sceNpTusSetDataAVUser", "kbWqOt3QjKU"},
        {"sceNpTusSetDataAVUserAsync", "Fmx4tapJGzo"},
        {"sceNpTusSetDataVUser", "+RhzSuuXwxo"},
        {"sceNpTusSetDataVUserAsync", "E4BCVfx-YfM"},
        {"sceNpTusSetMultiSlotVariable", "c6aYoa47YgI"},
        {"sceNpTusSetMultiSlotVariableA", "cf-WMA0jYCc"},
        {"sceNpTusSetMultiSlotVariableAAsync", "ypMObSwfcns"},
        {"sceNpTusSetMultiSlotVariableAsync", "5J9GGMludxY"},
        {"sceNpTusSetMultiSlotVariableVUser", "1Cz0hTJFyh4"},
        {"sceNpTusSetMultiSlotVariableVUserAsync", "CJAxTxQdwHM"},
        {"sceNpTusSetThreadParam", "6GKDdRCFx8c"},
        {"sceNpTusSetTimeout", "KMlHj+tgfdQ"},
        {"sceNpTusTryAndSetVariable", "ukC55HsotJ4"},
        {"sceNpTusTryAndSetVariableA", "0up4MP1wNtc"},
        {"sceNpTusTryAndSetVariableAAsync", "bGTjTkHPHTE"},
        {"sceNpTusTryAndSetVariableAsync", "xQfR51i4kck"},
        {"sceNpTusTryAndSetVariableAVUser", "oGIcxlUabSA"},
        {"sceNpTusTryAndSetVariableAVUserAsync", "uf77muc5Bog"},
        {"sceNpTusTryAndSetVariableForCrossSave", "MGvSJEHwyL8"},
        {"sceNpTusTryAndSetVariableForCrossSaveAsync", "JKGYZ2F1yT8"},
        {"sceNpTusTryAndSetVariableForCrossSaveVUser", "fcCwKpi4CbU"},
        {"sceNpTusTryAndSetVariableForCrossSaveVUserAsync", "CjVIpztpTNc"},
        {"sceNpTusTryAndSetVariableVUser", "ZbitD262GhY"},
        {"sceNpTusTryAndSetVariableVUserAsync", "trZ6QGW6jHs"},
        {"sceNpTusWaitAsync", "hYPJFWzFPjA"},
    };
    // Names only, since each NID is computed and each address is compared with the main row of the
    // same name. The list holds none of the A or ForCrossSave forms and no request calls such as
    // sceNpTusPollAsync.
    static const char* const kCompat[] = {
        "sceNpTssCreateNpTitleCtx",
        "sceNpTusAddAndGetVariable",
        "sceNpTusAddAndGetVariableAsync",
        "sceNpTusAddAndGetVariableVUser",
        "sceNpTusAddAndGetVariableVUserAsync",
        "sceNpTusCreateNpTitleCtx",
        "sceNpTusDeleteMultiSlotData",
        "sceNpTusDeleteMultiSlotDataAsync",
        "sceNpTusDeleteMultiSlotVariable",
        "sceNpTusDeleteMultiSlotVariableAsync",
        "sceNpTusGetData",
        "sceNpTusGetDataAsync",
        "sceNpTusGetDataVUser",
        "sceNpTusGetDataVUserAsync",
        "sceNpTusGetFriendsDataStatus",
        "sceNpTusGetFriendsDataStatusAsync",
        "sceNpTusGetFriendsVariable",
        "sceNpTusGetFriendsVariableAsync",
        "sceNpTusGetMultiSlotDataStatus",
        "sceNpTusGetMultiSlotDataStatusAsync",
        "sceNpTusGetMultiSlotDataStatusVUser",
        "sceNpTusGetMultiSlotDataStatusVUserAsync",
        "sceNpTusGetMultiSlotVariable",
        "sceNpTusGetMultiSlotVariableAsync",
        "sceNpTusGetMultiSlotVariableVUser",
        "sceNpTusGetMultiSlotVariableVUserAsync",
        "sceNpTusGetMultiUserDataStatus",
        "sceNpTusGetMultiUserDataStatusAsync",
        "sceNpTusGetMultiUserDataStatusVUser",
        "sceNpTusGetMultiUserDataStatusVUserAsync",
        "sceNpTusGetMultiUserVariable",
        "sceNpTusGetMultiUserVariableAsync",
        "sceNpTusGetMultiUserVariableVUser",
        "sceNpTusGetMultiUserVariableVUserAsync",
        "sceNpTusSetData",
        "sceNpTusSetDataAsync",
        "sceNpTusSetDataVUser",
        "sceNpTusSetDataVUserAsync",
        "sceNpTusSetMultiSlotVariable",
        "sceNpTusSetMultiSlotVariableAsync",
        "sceNpTusTryAndSetVariable",
        "sceNpTusTryAndSetVariableAsync",
        "sceNpTusTryAndSetVariableVUser",
        "sceNpTusTryAndSetVariableVUserAsync",
    };
    // Ties the tables to the literal counts used in the loops below: 142 main rows plus 44 compat
    // rows make the 186 expected from RegisterLib.
    static_assert(std::size(kMain) == 142 && std::size(kCompat) == 44);
    SymbolsResolver sym;
    // The size before registration marks where the new rows begin, so rows already in the resolver
    // would not shift the comparison.
    const u32 first = sym.Size();
    RegisterLib(&sym);
    const std::vector<SymbolRecord> rows = sym.Rows(first);
    ASSERT_EQ(rows.size(), 186u);
    // Filled from the main rows in the first loop and read by the compat loop and the lookups
    // after it, so the main loop has to run first.
    std::map<std::string, u64> address_of;
    std::set<u64> distinct;
    for (std::size_t i = 0; i < 142; ++i) {
        SCOPED_TRACE(kMain[i].name);
        EXPECT_EQ(rows[i].nid, kMain[i].nid);
        // The NID is checked twice, against the literal and against the hash of the name. A
        // misspelt name or a fault in the hash would then disagree with the literal.
        EXPECT_EQ(rows[i].nid, std::string(kq::ExportNid(kMain[i].name).data()));
        EXPECT_EQ(rows[i].library, "libSceNpTus");
        EXPECT_EQ(rows[i].module, "libSceNpTus");
        EXPECT_NE(rows[i].address, 0u);
        address_of[kMain[i].name] = rows[i].address;
        distinct.insert(rows[i].address);
    }
    // As many addresses as exports means no two share an entry, so a row bound by mistake to a
    // neighbour's function is caught even though its name and NID are right.
    EXPECT_EQ(distinct.size(), 142u);
    for (std::size_t i = 0; i < 44; ++i) {
        SCOPED_TRACE(kCompat[i]);
        // The compat rows follow directly after the 142 main ones, so compat entry 0 is row 142
        // and entry 43 is row 185.
        const SymbolRecord& row = rows[142 + i];
        EXPECT_EQ(row.library, "libSceNpTusCompat");
        EXPECT_EQ(row.module, "libSceNpTus");
        EXPECT_EQ(row.nid, std::string(kq::ExportNid(kCompat[i]).data()));
        // A compat row must lead to the same function as the main row of that name, not to a
        // second copy of it.
        EXPECT_EQ(row.address, address_of[kCompat[i]]);
    }
    // Imports bind by NID alone, first row first: the compat library's imports meet the main entries,
    // also where it has no row of its own (PollAsync), and the TSS exports live under libSceNpTus only.
    EXPECT_EQ(sym.Lookup("t7b6dmpQNiI"), address_of["sceNpTusPollAsync"]);
    // This NID stands in both libraries, but both rows hold the same address, so the lookup gives
    // the same function for either.
    EXPECT_EQ(sym.Lookup("GQHCksS7aLs"), address_of["sceNpTusGetDataVUser"]);
    EXPECT_EQ(sym.Lookup("-SUR+UoLS6c"), address_of["sceNpTssGetData"]);
    for (const SymbolRecord& row : rows) {
        EXPECT_FALSE(row.library == "libSceNpTss" || row.library == "libSceNpTssCompat") << row.nid;
    }
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const SymbolRecord& r) { return r.nid == "-SUR+UoLS6c"; }), 1);
    // The parameterless stubs answer 0 whatever the game passed.
    for (const char* stub : {"sceNpTssGetStorage", "sceNpTusChangeModeForOtherSaveDataOwners", "sceNpTusCreateTitleCtx",
                             "sceNpTusSetThreadParam", "sceNpTusSetTimeout"}) {
        // The stubs are called with six integers, as many as the System V x86-64 convention passes
        // in registers. A function without parameters simply does not read them, and it must still
        // return 0.
        const auto call = reinterpret_cast<int (*)(u64, u64, u64, u64, u64, u64)>(address_of[stub]);
        EXPECT_EQ(call(0xDEAD, ~0ull, 1, 2, 3, 4), 0) << stub;
    }
}

// sceNpTusTryAndSetVariable's shape: eleven arguments, five of them on the stack.
struct Seen {
    // One field per argument, in the order of the parameters, since RecordArguments fills the
    // structure by position.
    s32 req;
    const void* target;
    s32 slot;
    s32 opeType;
    s64 value;
    const s64* compare;
    const void* author;
    const OrbisRtcTick* date;
    OrbisNpTusVariable* out;
    u64 size;
    const void* option;
};
// A global because GuestEntry takes the function as a template argument: a plain function has no
// captured state in which to keep what it saw.
Seen g_seen{};

// Stands in for the export behind the adapter and stores what arrives without following any of the
// pointers, so the test is free to pass made-up addresses.
s32 RecordArguments(s32 reqId, const NpId* targetNpId, s32 slotId, s32 opeType, s64 variable, const s64* compareValue,
                    const NpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                    OrbisNpTusVariable* resultVariable, u64 resultVariableSize, const void* option) {
    g_seen = {reqId,
              targetNpId,
              slotId,
              opeType,
              variable,
              compareValue,
              isLastChangedAuthor,
              isLastChangedDate,
              resultVariable,
              resultVariableSize,
              option};
    // A distinctive value, so the test can see that the adapter hands the function's result back
    // unchanged.
    return 4321;
}

// Two kinds of exception for the adapter to stop: request 1 throws a std::exception with a
// message, any other request throws a plain int, which has no text to report.
s32 Throws(s32 reqId) {
    if (reqId == 1) {
        throw std::runtime_error("title storage broke");
    }
    throw 7;
}

// Makes a pointer from a recognisable number. Such pointers are only stored and compared in this
// test; reading through one would be an error.
template <typename T> T* P(std::uintptr_t v) {
    return reinterpret_cast<T*>(v);
}

TEST(TusTable, TheEntryPassesElevenArgumentsInOrderAndTurnsExceptionsIntoTheFailureCode) {
    // Ties the recorder to the real export: if the export's signature changes, this stops
    // compiling instead of testing an outdated argument list.
    static_assert(std::is_same_v<decltype(&RecordArguments), decltype(&sceNpTusTryAndSetVariable)>);
    const auto call = &Core::Loader::GuestEntry<&RecordArguments>::Call;
    // Each argument has its own value, so two swapped ones would be noticed. The negative request
    // id checks the sign, and -0x123456789 does not fit in 32 bits, so a shortened 64-bit argument
    // would show as well.
    EXPECT_EQ(call(-3, P<const NpId>(0x1000), 0x7ffffff0, 6, -0x123456789ll, P<const s64>(0x2000),
                   P<const NpId>(0x3000), P<const OrbisRtcTick>(0x4000), P<OrbisNpTusVariable>(0x5000), 120,
                   P<const void>(0x6000)),
              4321);
    EXPECT_EQ(g_seen.req, -3);
    EXPECT_EQ(g_seen.target, P<void>(0x1000));
    EXPECT_EQ(g_seen.slot, 0x7ffffff0);
    EXPECT_EQ(g_seen.opeType, 6);
    EXPECT_EQ(g_seen.value, -0x123456789ll);
    EXPECT_EQ(g_seen.compare, P<const s64>(0x2000));
    EXPECT_EQ(g_seen.author, P<void>(0x3000));
    EXPECT_EQ(g_seen.date, P<const OrbisRtcTick>(0x4000));
    EXPECT_EQ(g_seen.out, P<OrbisNpTusVariable>(0x5000));
    EXPECT_EQ(g_seen.size, 120u);
    EXPECT_EQ(g_seen.option, P<void>(0x6000));
    // The table's own row reaches the export: refused at its first check, with nothing sent.
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariable)(1, nullptr, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, 120, nullptr),
              kI);

    const auto thrower = &Core::Loader::GuestEntry<&Throws>::Call;
    testing::internal::CaptureStderr();
    // The failure code has its top bit set and is negative as an s32, so the result is turned into
    // a u32 before it is compared with the literal.
    EXPECT_EQ(static_cast<u32>(thrower(1)), 0x80020005u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "Throws")) << err;
    EXPECT_TRUE(Has(err, ": title storage broke\n")) << err;
    // Exactly one newline: the function's name and the exception's text share a single log line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<u32>(thrower(2)), 0x80020005u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "Throws")) << err;
    // With an int thrown there is no message to print, so just the function's name is expected.
    // The text of the earlier exception must not appear again.
    EXPECT_FALSE(Has(err, "title storage broke")) << err;
}

} // namespace
} // namespace NpTusUsers
