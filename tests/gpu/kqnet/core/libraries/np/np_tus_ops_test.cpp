// libSceNpTus's variable and data exports called as the game calls them, through the rows
// RegisterLib enters in the symbol table: each check list as a table of cases, the conditions as
// they reach the sender (decoded by protoc), and the operations against a scripted game server on
// 127.0.0.1 that keeps title storage.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_tus/np_tus.h"
#include "np_protoc.h"
#include "np_tus_export_fixture.h"
#include "shim/core/symbols_resolver.h"

namespace NpTusVariables {
namespace {

using namespace Libraries::Np::NpTus;
using Core::Loader::SymbolsResolver;
using NpHandlerTest::GameServer;
using NpHandlerTest::RawFrame;
using NpHandlerTest::TusStorage;
using NpTusExportTest::Has;
using NpTusExportTest::kAlice;
using NpTusExportTest::TusExportFixture;
using NpTusExportTest::VirtualUserOf;

// These short names keep the case tables narrow. One kind of mistake can give a different code
// from one member to the next, so a code belongs to the table row and not to the mistake.
constexpr s32 kV = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
constexpr s32 kI = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kM = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_SLOTID;
constexpr s32 kS = ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
constexpr s32 kT = ORBIS_NP_COMMUNITY_ERROR_INVALID_TYPE;
// This code is the server's answer when a call was accepted and sent but its condition did not
// hold, so it does not come from an argument check.
constexpr s32 kCondFail = ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED;
// One size serves the three variable row types, because the size texts below give 120 for the
// plain, A and ForCrossSave rows. Three rows are therefore 360 bytes and two are 240.
constexpr u64 kRow = 120;

/// The address the game's import of `name` binds to, typed as the export `F`.
Libraries::Np::OrbisNpId NpIdOf(const char* name) {
    // The value-initialised id and strncpy's padding leave the rest of the handle zero, so an
    // empty name gives a handle that starts with NUL. A name that filled the field would be left
    // without a terminator.
    Libraries::Np::OrbisNpId id{};
    std::strncpy(id.handle.data, name, sizeof(id.handle.data));
    return id;
}

/// Slot ids placed here must not be read.
const s32* Unreadable() {
    return static_cast<const s32*>(NpTusExportTest::Unreadable());
}

class TusVariableExports : public TusExportFixture {
protected:
    // Accepted and sent: the server's answer (a try-and-set may not hold) is its own matter.
    bool AnswerOk(s32 result) const override {
        // The atomic tables send valid calls without regard to what the slot holds, so a failed
        // condition must count as accepted, or the result would depend on the order of the cases.
        return result >= 0 || result == kCondFail;
    }
};

// ---- Multi-slot check lists ----

/// One multi-slot call: the target (an NpId, a virtual user, or neither for the account forms),
/// the slot ids, the rows or values, the size, the count and the option.
struct Multi {
    // Stays null for the account forms, whose lambdas pass kAlice themselves and never look at
    // this field.
    const void* target;
    // The cases point this at a good list, a list with a negative id, unreadable memory or null,
    // without touching the other fields.
    const s32* slots;
    // Untyped because each getter casts it to its own row type and the setters read it as s64
    // values. The delete lambdas ignore it.
    void* rows;
    // Only the getters and the status members pass this on. A change to it has no effect on a set
    // or delete call.
    u64 size;
    s32 len;
    // A non-null pointer is expected to be refused, so the cases only need the address of some
    // int.
    const void* option;
};

// The kind picks the buffer handed over, the size, and which extra cases run: size and null rows
// for Get, null values for Set, and a refused null NpId for Delete.
enum class Kind { Get, Set, Delete };

// One table row describes one export: how to call it and what it answers to each mistake. A text
// is nullptr where the case that would use it does not run for that member.
struct MultiMember {
    const char* name;
    Kind kind;
    /// What the target pointer is: 'n' an NpId, 'v' a virtual user, 'a' none (account forms).
    char target;
    /// The check list's texts and codes that differ between members.
    s32 emptyCode;
    const char* emptyText;
    // Only the wording varies here. The code for 65 slots is kM for each member of this table, so
    // it has no column.
    const char* tooManyText;
    const char* negativeText;
    const char* sizeText; // with the placeholders filled for 3 rows given 2
    const char* vuserText;
    // Hides the export's own signature behind one shape. The lambdas capture function pointers of
    // different types, so std::function is what lets them share a column.
    std::function<s32(s32, const Multi&)> call;
};

// Each member gets one known-good call, and each case then spoils a copy of it, usually in a
// single field. A refusal can so be traced to that field, and a case that leaves a second fault in
// place shows which check runs first.
TEST_F(TusVariableExports, MultiSlotMembersCheckInTheirOwnOrderWithTheirOwnCodesAndWords) {
    // The call records hold bare pointers to these locals, so they have to live until the last
    // member has run.
    const auto np = NpIdOf("alice");
    const auto vu = VirtualUserOf("npc_01");
    const auto empty_vu = VirtualUserOf("");
    // Holds ids 0 to 63, which is 64 slots, the largest accepted count. The three-slot base call
    // uses only the first three of them.
    std::vector<s32> slots64(64);
    for (int i = 0; i < 64; ++i) {
        slots64[i] = i;
    }
    std::vector<s32> negative_last = slots64;
    // The bad id sits in the last place, so a check that stopped before the end of the list would
    // let it through.
    negative_last.back() = -1;
    // Sized for the 65-slot case, and shared by the getters through casts, which works because the
    // three row types have the same 120 bytes.
    std::vector<OrbisNpTusVariableForCrossSave> rows(65);
    std::vector<s64> values(65, 7);
    int opt = 0;

    using V = OrbisNpTusVariable;
    using VA = OrbisNpTusVariableA;
    using VC = OrbisNpTusVariableForCrossSave;
    using VU = OrbisNpTusVirtualUserId;
    using NP = Libraries::Np::OrbisNpId;
    // There are two wordings for the same refusal, and both name the count that was passed. Which
    // one a member uses does not follow from its error codes, so it is set per row.
    const char* too_many_upper = "Too many slots requested: 65";
    const char* too_many_lower = "too many slots: arrayLen=65 (max 64)";
    const MultiMember members[] = {
        {"get", Kind::Get, 'n', kV, "Invalid argument", too_many_upper, "Invalid slot ID found",
         "size mismatch: variablesSize=240 but arrayLen 3 * sizeof(OrbisNpTusVariable)=360", nullptr,
         [f = BOUND(sceNpTusGetMultiSlotVariableAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const NP*>(m.target), m.slots, static_cast<V*>(m.rows), m.size, m.len, m.option);
         }},
        {"get VUser", Kind::Get, 'v', kI, "insufficient argument", too_many_lower, "invalid argument",
         "size mismatch: variableArraySize=240 but arrayLen 3 * sizeof(OrbisNpTusVariable)=360", "invalid argument",
         [f = BOUND(sceNpTusGetMultiSlotVariableVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<V*>(m.rows), m.size, m.len, m.option);
         }},
        {"get A", Kind::Get, 'a', kV, "Invalid argument", too_many_upper, "Invalid slot ID found",
         "size mismatch: variablesSize=240 but arrayLen 3 * sizeof(OrbisNpTusVariableA)=360", nullptr,
         [f = BOUND(sceNpTusGetMultiSlotVariableAAsync)](s32 r, const Multi& m) {
             // The account form ignores the target field and names kAlice, which is why its rows
             // carry 'a' and skip the target cases.
             return f(r, kAlice, m.slots, static_cast<VA*>(m.rows), m.size, m.len, m.option);
         }},
        {"get AVUser", Kind::Get, 'v', kV, "Invalid argument", too_many_upper, "Invalid slot ID found",
         "size mismatch: variablesSize=240 but arrayLen 3 * sizeof(OrbisNpTusVariableA)=360",
         "Invalid virtual user ID",
         [f = BOUND(sceNpTusGetMultiSlotVariableAVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<VA*>(m.rows), m.size, m.len,
                      m.option);
         }},
        {"get ForCrossSave", Kind::Get, 'a', kV, "Invalid argument", too_many_upper, "Invalid slot ID found",
         "size mismatch: variablesSize=240 but arrayLen 3 * sizeof(OrbisNpTusVariableForCrossSave)=360", nullptr,
         [f = BOUND(sceNpTusGetMultiSlotVariableForCrossSaveAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, static_cast<VC*>(m.rows), m.size, m.len, m.option);
         }},
        {"get ForCrossSaveVUser", Kind::Get, 'v', kV, "Invalid argument", too_many_upper, "Invalid slot ID found",
         "size mismatch: variablesSize=240 but arrayLen 3 * sizeof(OrbisNpTusVariableForCrossSave)=360",
         "Invalid virtual user ID",
         [f = BOUND(sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<VC*>(m.rows), m.size, m.len,
                      m.option);
         }},
        {"set", Kind::Set, 'n', kV, "Invalid argument", too_many_upper, "Invalid slot ID found", nullptr, nullptr,
         [f = BOUND(sceNpTusSetMultiSlotVariableAsync)](s32 r, const Multi& m) {
             // No size is passed, because a set call takes its values by count alone. That is why
             // the size column is nullptr for the setters.
             return f(r, static_cast<const NP*>(m.target), m.slots, static_cast<const s64*>(m.rows), m.len, m.option);
         }},
        {"set VUser", Kind::Set, 'v', kV, "Invalid argument", too_many_upper, "Invalid slot ID found", nullptr,
         "Invalid virtual user ID",
         [f = BOUND(sceNpTusSetMultiSlotVariableVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<const s64*>(m.rows), m.len, m.option);
         }},
        {"set A", Kind::Set, 'a', kV, "Invalid argument", too_many_upper, "Invalid slot ID found", nullptr, nullptr,
         [f = BOUND(sceNpTusSetMultiSlotVariableAAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, static_cast<const s64*>(m.rows), m.len, m.option);
         }},
        {"delete", Kind::Delete, 'n', kI, "missing required argument", too_many_lower, "invalid argument", nullptr,
         nullptr,
         [f = BOUND(sceNpTusDeleteMultiSlotVariableAsync)](s32 r, const Multi& m) {
             // Neither rows nor size reach a delete call, so only the target, slot ids, count and
             // option cases mean something here.
             return f(r, static_cast<const NP*>(m.target), m.slots, m.len, m.option);
         }},
        {"delete VUser", Kind::Delete, 'v', kI, "missing required argument", too_many_lower, "invalid argument",
         nullptr, "invalid argument",
         [f = BOUND(sceNpTusDeleteMultiSlotVariableVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, m.len, m.option);
         }},
        {"delete A", Kind::Delete, 'a', kV, "invalid argument", too_many_lower, "invalid argument", nullptr, nullptr,
         [f = BOUND(sceNpTusDeleteMultiSlotVariableAAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, m.len, m.option);
         }},
    };
    for (const MultiMember& m : members) {
        const void* target = m.target == 'n' ? static_cast<const void*>(&np)
                             : m.target == 'v' ? static_cast<const void*>(&vu)
                                               : nullptr;
        // The setters need a readable array of s64, while the getters write their answers into the
        // rows. Delete gets the rows pointer too but does not pass it on.
        void* out = m.kind == Kind::Set ? static_cast<void*>(values.data()) : static_cast<void*>(rows.data());
        // A getter's size must agree with its count: 3 * 120 = 360 for the base call.
        const u64 size = m.kind == Kind::Get ? 3 * kRow : 0;
        // The known-good call asks for slots 0, 1 and 2 without an option. Cases that change the
        // count must change the size with it, or they would run into the size check as well.
        const Multi base{target, slots64.data(), out, size, 3, nullptr};
        // Runs one case: copies the base call, lets the mutator spoil the copy, and hands it to
        // Expect with the code and log line it should give. Working on a copy keeps one case's
        // change out of the next.
        const auto run = [&](const std::string& what, s32 code, const std::string& line, auto mutate) {
            Multi call = base;
            mutate(call);
            // The member's name goes in front of the case's, since the same case names repeat for
            // each row and a failure has to say which export it was.
            Expect(std::string(m.name) + ": " + what, code, line, [&](s32 req) { return m.call(req, call); });
        };
        run("valid", 0, "", [](Multi&) {});
        // For the getters the size stays at 360, which no longer fits a count of 0. Getting
        // emptyCode and not kS shows that the count is checked before the size.
        run("arrayLen 0", m.emptyCode, m.emptyText, [](Multi& c) { c.len = 0; });
        // The largest accepted count. The getters' size grows along with it to 64 * 120 = 7680, so
        // that nothing else is wrong with the call.
        run("arrayLen 64", 0, "", [&](Multi& c) {
            c.len = 64;
            c.size = m.kind == Kind::Get ? 64 * kRow : 0;
        });
        // The count is refused before a slot id is read: these ones cannot be.
        run("arrayLen 65", kM, m.tooManyText, [&](Multi& c) {
            c.len = 65;
            c.slots = Unreadable();
            c.size = m.kind == Kind::Get ? 65 * kRow : 0;
        });
        // The code is kV for each member, also for those that answer an empty list with kI, so
        // only the text comes from the table.
        run("negative slot id last", kV, m.negativeText, [&](Multi& c) {
            c.len = 64;
            c.slots = negative_last.data();
            c.size = m.kind == Kind::Get ? 64 * kRow : 0;
        });
        run("option", kV, "", [&](Multi& c) { c.option = &opt; });
        // A missing list gives kI throughout, even in members whose code for an empty list is kV.
        run("slot ids null", kI, "", [](Multi& c) { c.slots = nullptr; });
        if (m.kind == Kind::Get) {
            // Two rows of space for three slots: 240 bytes against the 360 needed. These are the
            // two numbers the size texts quote.
            run("size one row short", kS, m.sizeText, [](Multi& c) { c.size = 2 * kRow; });
            run("rows null", kI, "insufficient argument", [](Multi& c) { c.rows = nullptr; });
        }
        if (m.kind == Kind::Set) {
            run("values null", kI, "insufficient argument", [](Multi& c) { c.rows = nullptr; });
        }
        if (m.target == 'v') {
            // A pointer to an empty name and a null pointer are different mistakes: the first
            // gives kV with the member's own text, the second gives kI.
            run("empty virtual user", kV, m.vuserText, [&](Multi& c) { c.target = &empty_vu; });
            run("no virtual user", kI, "", [](Multi& c) { c.target = nullptr; });
        }
        if (m.target == 'n') {
            // Get and set name the context's own user; delete refuses.
            run("null NpId", m.kind == Kind::Delete ? kI : 0, "", [](Multi& c) { c.target = nullptr; });
        }
    }
}

// ---- Atomic check lists ----

struct Atomic {
    // Holds an NpId or a virtual user, as the member's target letter says. The lambda casts it
    // back, so the letter and the cast must agree.
    const void* target;
    s32 slot;
    // Only the try-and-set lambdas pass this on. Add-and-get has no such argument.
    s32 opeType;
    void* result;
    u64 size;
    const void* option;
};

// The expected answers of one add-and-get or try-and-set export. Columns that only matter to
// try-and-set hold 0 or nullptr in the add rows.
struct AtomicMember {
    const char* name;
    // Turns on the opeType cases and decides what a null NpId should give.
    bool tryAndSet;
    char target;
    /// The code of a non-null option with a null result (the member's first check decides).
    s32 optionAndNullResult;
    // The plain and VUser forms answer an unknown opeType with kV, the A and ForCrossSave forms
    // with kT.
    s32 badOpeType;
    const char* badOpeText; // for opeType 7
    const char* sizeText;   // for size 119
    const char* vuserText;
    std::function<s32(s32, const Atomic&)> call;
};

// Works like the multi-slot table, with a valid call spoiled case by case, and then makes direct
// calls to show how unusual target names are resolved.
TEST_F(TusVariableExports, AtomicMembersCheckInTheirOwnOrderWithTheirOwnCodesAndWords) {
    const auto np = NpIdOf("alice");
    const auto vu = VirtualUserOf("npc_01");
    const auto empty_vu = VirtualUserOf("");
    // A single record takes the results of all three row types through casts. They are equally
    // large, so a valid call cannot write past it.
    OrbisNpTusVariableForCrossSave row{};
    int opt = 0;
    using V = OrbisNpTusVariable;
    using VA = OrbisNpTusVariableA;
    using VC = OrbisNpTusVariableForCrossSave;
    using VU = OrbisNpTusVirtualUserId;
    using NP = Libraries::Np::OrbisNpId;
    const AtomicMember members[] = {
        {"add", false, 'n', kV, 0, nullptr, "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariable)=120",
         nullptr,
         [f = BOUND(sceNpTusAddAndGetVariableAsync)](s32 r, const Atomic& a) {
             // Adds 3 each time. The two null pointers are the last-changed author and date, so no
             // condition is sent and the outcome does not depend on earlier calls.
             return f(r, static_cast<const NP*>(a.target), a.slot, 3, nullptr, nullptr, static_cast<V*>(a.result),
                      a.size, a.option);
         }},
        {"add VUser", false, 'v', kV, 0, nullptr,
         "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariable)=120", "Invalid vuser",
         [f = BOUND(sceNpTusAddAndGetVariableVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, 3, nullptr, nullptr, static_cast<V*>(a.result),
                      a.size, a.option);
         }},
        {"add A", false, 'a', kV, 0, nullptr,
         "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariableA)=120", nullptr,
         [f = BOUND(sceNpTusAddAndGetVariableAAsync)](s32 r, const Atomic& a) {
             return f(r, kAlice, a.slot, 3, nullptr, nullptr, static_cast<VA*>(a.result), a.size, a.option);
         }},
        {"add AVUser", false, 'v', kI, 0, nullptr,
         "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariableA)=120", "invalid argument",
         [f = BOUND(sceNpTusAddAndGetVariableAVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, 3, nullptr, nullptr, static_cast<VA*>(a.result),
                      a.size, a.option);
         }},
        {"add ForCrossSave", false, 'a', kV, 0, nullptr,
         "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariableForCrossSave)=120", nullptr,
         [f = BOUND(sceNpTusAddAndGetVariableForCrossSaveAsync)](s32 r, const Atomic& a) {
             return f(r, kAlice, a.slot, 3, nullptr, nullptr, static_cast<VC*>(a.result), a.size, a.option);
         }},
        {"add ForCrossSaveVUser", false, 'v', kI, 0, nullptr,
         "size mismatch: outVariableSize=119 but sizeof(OrbisNpTusVariableForCrossSave)=120", "invalid argument",
         [f = BOUND(sceNpTusAddAndGetVariableForCrossSaveVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, 3, nullptr, nullptr, static_cast<VC*>(a.result),
                      a.size, a.option);
         }},
        {"try", true, 'n', kI, kV, "invalid argument",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariable)=120", nullptr,
         [f = BOUND(sceNpTusTryAndSetVariableAsync)](s32 r, const Atomic& a) {
             // Offers the value 9 with no compare value, author or date. Whether the set goes
             // through then depends on the opeType and on what the slot holds, which is why a
             // failed condition is tolerated.
             return f(r, static_cast<const NP*>(a.target), a.slot, a.opeType, 9, nullptr, nullptr, nullptr,
                      static_cast<V*>(a.result), a.size, a.option);
         }},
        {"try VUser", true, 'v', kI, kV, "invalid argument",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariable)=120", "invalid vuser",
         [f = BOUND(sceNpTusTryAndSetVariableVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, a.opeType, 9, nullptr, nullptr, nullptr,
                      static_cast<V*>(a.result), a.size, a.option);
         }},
        {"try A", true, 'a', kI, kT, "undefined opeType 7",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariableA)=120", nullptr,
         [f = BOUND(sceNpTusTryAndSetVariableAAsync)](s32 r, const Atomic& a) {
             return f(r, kAlice, a.slot, a.opeType, 9, nullptr, nullptr, nullptr, static_cast<VA*>(a.result), a.size,
                      a.option);
         }},
        {"try AVUser", true, 'v', kI, kT, "undefined opeType 7",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariableA)=120", "invalid argument",
         [f = BOUND(sceNpTusTryAndSetVariableAVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, a.opeType, 9, nullptr, nullptr, nullptr,
                      static_cast<VA*>(a.result), a.size, a.option);
         }},
        {"try ForCrossSave", true, 'a', kI, kT, "undefined opeType 7",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariableForCrossSave)=120", nullptr,
         [f = BOUND(sceNpTusTryAndSetVariableForCrossSaveAsync)](s32 r, const Atomic& a) {
             return f(r, kAlice, a.slot, a.opeType, 9, nullptr, nullptr, nullptr, static_cast<VC*>(a.result), a.size,
                      a.option);
         }},
        {"try ForCrossSaveVUser", true, 'v', kI, kT, "undefined opeType 7",
         "size mismatch: resultVariableSize=119 but sizeof(OrbisNpTusVariableForCrossSave)=120", "invalid argument",
         [f = BOUND(sceNpTusTryAndSetVariableForCrossSaveVUserAsync)](s32 r, const Atomic& a) {
             return f(r, static_cast<const VU*>(a.target), a.slot, a.opeType, 9, nullptr, nullptr, nullptr,
                      static_cast<VC*>(a.result), a.size, a.option);
         }},
    };
    for (const AtomicMember& m : members) {
        const void* target = m.target == 'n' ? static_cast<const void*>(&np)
                             : m.target == 'v' ? static_cast<const void*>(&vu)
                                               : nullptr;
        // Slot 1 and opeType 4 are ordinary values inside the accepted ranges, and the size is
        // exactly one row.
        const Atomic base{target, 1, 4, &row, kRow, nullptr};
        const auto run = [&](const std::string& what, s32 code, const std::string& line, auto mutate) {
            Atomic call = base;
            mutate(call);
            Expect(std::string(m.name) + ": " + what, code, line, [&](s32 req) { return m.call(req, call); });
        };
        run("valid", 0, "", [](Atomic&) {});
        run("slot -1", kV, "", [](Atomic& a) { a.slot = -1; });
        // The largest s32 is accepted. The slot check of these members only refuses negative
        // numbers, unlike the title small storage reads below, which stop at 15.
        run("a very large slot", 0, "", [](Atomic& a) { a.slot = 0x7fffffff; });
        // One byte less, one byte more and zero are each refused, so the size has to match exactly
        // and a larger buffer is no excuse. Only the text for 119 is in the table.
        for (const u64 size : {119, 121, 0}) {
            run("size " + std::to_string(size), kS, size == 119 ? m.sizeText : "",
                [size](Atomic& a) { a.size = size; });
        }
        // Two mistakes in one call show which check comes first: kV means the option was looked at
        // first, kI means the null result was.
        run("option and null result", m.optionAndNullResult, "", [&](Atomic& a) {
            a.option = &opt;
            a.result = nullptr;
        });
        if (m.tryAndSet) {
            // 0 and 7 lie just outside the accepted range, and 1 and 6 are its two ends, so these
            // four cases pin both borders.
            run("opeType 0", m.badOpeType, "", [](Atomic& a) { a.opeType = 0; });
            run("opeType 7", m.badOpeType, m.badOpeText, [](Atomic& a) { a.opeType = 7; });
            run("opeType 1", 0, "", [](Atomic& a) { a.opeType = 1; });
            run("opeType 6", 0, "", [](Atomic& a) { a.opeType = 6; });
        }
        if (m.target == 'v') {
            run("empty virtual user", kV, m.vuserText, [&](Atomic& a) { a.target = &empty_vu; });
        }
        if (m.target == 'n') {
            // Add-and-get names the caller when the target is null; try-and-set refuses a null target
            // but takes an empty online id as the caller.
            run("null NpId", m.tryAndSet ? kI : 0, "", [](Atomic& a) { a.target = nullptr; });
        }
    }
    // A 16-character virtual user without a NUL is taken whole, and an empty online id names the
    // caller: both land in the slots the server keys by them.
    OrbisNpTusVirtualUserId full{};
    // Fills the name field to its last byte with no room for a terminator.
    std::memcpy(full.data, "sixteen_chars_vu", 16);
    // With a non-NUL term there is no terminator to stop at, so the name has to be cut at 16
    // characters. Code that looked for a NUL would run on into the 'X'.
    full.term = 'X';
    OrbisNpTusVariable out{};
    // This user's slot 4 has not been written before, so adding 11 gives 11.
    EXPECT_EQ(BOUND(sceNpTusAddAndGetVariableVUser)(req_, &full, 4, 11, nullptr, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(out.variable, 11);
    // The owner that comes back has the 16 characters and no trailing 'X', which shows that the
    // server keyed the slot by the exact name.
    EXPECT_STREQ(out.ownerId.handle.data, "sixteen_chars_vu");
    const auto nul_first = NpIdOf("");
    // Slot 5 is not set yet. Offering 21 fails under opeType 1 and then succeeds under opeType 3,
    // so the second call is the one that leaves a value behind.
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariable)(req_, &nul_first, 5, 1, 21, nullptr, nullptr, nullptr, &out, kRow,
                                                nullptr),
              kCondFail);
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariable)(req_, &nul_first, 5, 3, 21, nullptr, nullptr, nullptr, &out, kRow,
                                                nullptr),
              0);
    // Stops the test if the slot is missing, since the next line dereferences the optional.
    // Looking under kAlice shows that the empty online id was taken as the caller.
    ASSERT_TRUE(storage_.VariableOf(kAlice, 5).has_value());
    EXPECT_EQ(storage_.VariableOf(kAlice, 5)->value, 21);
}

// ---- What reaches the sender ----

TEST_F(TusVariableExports, ConditionsReachTheSenderOnlyWhenGiven) {
    OrbisNpTusVariable out{};
    OrbisNpTusVariableA out_a{};
    const auto np = NpIdOf("alice");
    // An author pointer that is not null but names nobody. It separates "no condition" (null
    // pointer) from "condition with an empty author".
    const auto nul_author = NpIdOf("");
    const auto bob = NpIdOf("bob");
    const OrbisRtcTick date{77};
    const s64 compare = -5;
    // The account form of the same distinction: a pointer to 0 is a condition, a null pointer is
    // none.
    const OrbisNpAccountId zero = 0;
    // 0x5003 is 20483 in decimal, which is how it appears in the decoded text below.
    const OrbisNpAccountId author = 0x5003;
    storage_.hold = true; // only the payloads matter here
    EXPECT_EQ(BOUND(sceNpTusAddAndGetVariableAsync)(req_, &np, 1, 2, nullptr, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(BOUND(sceNpTusAddAndGetVariableAsync)(req_, &np, 1, 2, &bob, &date, &out, kRow, nullptr), 0);
    EXPECT_EQ(BOUND(sceNpTusAddAndGetVariableAAsync)(req_, 0, 1, 2, &zero, nullptr, &out_a, kRow, nullptr), 0);
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariableAsync)(req_, &np, 2, 3, 8, nullptr, nullptr, nullptr, &out, kRow,
                                                     nullptr),
              0);
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariableAsync)(req_, &np, 2, 3, 8, &compare, &nul_author, &date, &out, kRow,
                                                     nullptr),
              0);
    // The target and the author are the same foreign account, so both account fields of the
    // request should show 20483 and neither the caller's account nor an online id.
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariableAAsync)(req_, 0x5003, 2, 6, 8, &compare, &author, nullptr, &out_a,
                                                      kRow, nullptr),
              0);
    // Waits for the three try-and-set requests, which are issued last. The number of add-and-get
    // requests is then asserted separately, before the lists are indexed.
    ASSERT_TRUE(server_.WaitForRequests(211, 3));
    // Message 205 carries add-and-get and message 211 try-and-set, as the types they are decoded
    // with below show.
    const auto adds = Messages(205);
    const auto tries = Messages(211);
    ASSERT_EQ(adds.size(), 3u);
    ASSERT_EQ(tries.size(), 3u);
    // The caller's account goes out even when the target is given by online id, so this line
    // belongs to most of the expected texts.
    const std::string own = "owneraccountid: " + std::to_string(kAlice) + "\n";
    // With null author and date neither check flag appears. The comparison is exact, so the field
    // order matters too: the owner account comes after the value here, but before the slot id in
    // try-and-set.
    EXPECT_EQ(NpHandlerTest::Protoc("TusAddAndGetVariableRequest", adds[0]),
              "ownerNpId: \"alice\"\nslotid: 1\ninvalue: 2\n" + own);
    EXPECT_EQ(NpHandlerTest::Protoc("TusAddAndGetVariableRequest", adds[1]),
              "ownerNpId: \"alice\"\nslotid: 1\ninvalue: 2\n" + own +
                  "hasauthorcheck: true\nhasdatecheck: true\nislastchangeddate: 77\n"
                  "isLastChangedAuthorNpId: \"bob\"\n");
    // Account 0 as the target names the caller's own account; as the author it is sent as 0.
    EXPECT_EQ(NpHandlerTest::Protoc("TusAddAndGetVariableRequest", adds[2]),
              "slotid: 1\ninvalue: 2\n" + own + "hasauthorcheck: true\n");
    EXPECT_EQ(NpHandlerTest::Protoc("TusTryAndSetVariableRequest", tries[0]),
              "ownerNpId: \"alice\"\n" + own + "slotid: 2\nopetype: 3\nvalue: 8\n");
    // An author whose online id begins with NUL is still a condition, with an empty text.
    EXPECT_EQ(NpHandlerTest::Protoc("TusTryAndSetVariableRequest", tries[1]),
              "ownerNpId: \"alice\"\n" + own +
                  "slotid: 2\nopetype: 3\nvalue: 8\nhascompare: true\ncomparevalue: -5\nhasauthorcheck: true\n"
                  "hasdatecheck: true\nislastchangeddate: 77\n");
    EXPECT_EQ(NpHandlerTest::Protoc("TusTryAndSetVariableRequest", tries[2]),
              "owneraccountid: 20483\nslotid: 2\nopetype: 6\nvalue: 8\nhascompare: true\ncomparevalue: -5\n"
              "hasauthorcheck: true\nislastchangedauthor: 20483\n");
    storage_.hold = false;
}

// ---- Against the storage ----

TEST_F(TusVariableExports, VariablesAreSetReadAddedConditionallySetAndDeleted) {
    const s32 slots[] = {1, 2, 3};
    // A small value, a negative one and one that does not fit in 32 bits, so a lost sign or a
    // cut-off upper half would show.
    const s64 values[] = {10, -20, 1LL << 40};
    // A null target means the caller, so the rows read back below name alice as their owner.
    EXPECT_EQ(BOUND(sceNpTusSetMultiSlotVariable)(req_, nullptr, slots, values, 3, nullptr), 0);
    OrbisNpTusVariable rows[4]{};
    // The fourth row is a guard. Only three slots are asked for, so the -99 must still be there
    // after the read.
    rows[3].variable = -99;
    // A successful read returns the number of rows it filled. That counts slots that are not set
    // as well: the read after the delete below still returns 3.
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariable)(req_, nullptr, slots, rows, 3 * kRow, 3, nullptr), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].hasData, 1) << i;
        EXPECT_EQ(rows[i].variable, values[i]) << i;
        EXPECT_STREQ(rows[i].ownerId.handle.data, "alice") << i;
    }
    EXPECT_EQ(rows[3].variable, -99);
    // The A form reads the same slots by account id into its own rows.
    OrbisNpTusVariableA rows_a[3]{};
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariableA)(req_, kAlice, slots, rows_a, 3 * kRow, 3, nullptr), 3);
    EXPECT_EQ(rows_a[2].variable, 1LL << 40);
    EXPECT_EQ(rows_a[2].ownerAccountId, kAlice);
    // Add-and-get twice gives the sums and the value before each.
    OrbisNpTusVariable out{};
    const auto add = BOUND(sceNpTusAddAndGetVariable);
    // Slot 1 holds 10, so adding 5 gives 15. Adding -40 then gives -25, with 15 reported as the
    // old value.
    EXPECT_EQ(add(req_, nullptr, 1, 5, nullptr, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(out.variable, 15);
    EXPECT_EQ(add(req_, nullptr, 1, -40, nullptr, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(out.variable, -25);
    EXPECT_EQ(out.oldVariable, 15);
    // A last-changed date that is not the slot's fails its condition and adds nothing.
    const OrbisRtcTick stale{1};
    EXPECT_EQ(add(req_, nullptr, 1, 1000, nullptr, &stale, &out, kRow, nullptr), kCondFail);
    // Looks into the server's storage directly, because the failed call's own record does not tell
    // whether the 1000 was added.
    EXPECT_EQ(storage_.VariableOf(kAlice, 1)->value, -25);
    // Try-and-set: a failing comparison leaves the slot; a holding one sets it.
    const auto try_set = BOUND(sceNpTusTryAndSetVariable);
    const auto self = NpIdOf("alice");
    const s64 wrong = 11;
    const s64 right = -20;
    // Clears what the additions left, so the zero checked after the failing call cannot be hidden
    // by an old result.
    out = {};
    // The slot holds -20 and the compare value is 11, so opeType 1 fails. With -20 as the compare
    // value it holds, 500 goes in and -20 comes back as the old value.
    EXPECT_EQ(try_set(req_, &self, 2, 1, 500, &wrong, nullptr, nullptr, &out, kRow, nullptr), kCondFail);
    EXPECT_EQ(out.variable, 0);
    EXPECT_EQ(storage_.VariableOf(kAlice, 2)->value, -20);
    EXPECT_EQ(try_set(req_, &self, 2, 1, 500, &right, nullptr, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(out.variable, 500);
    EXPECT_EQ(out.oldVariable, -20);
    // No compare value: the new value is compared with the stored one.
    EXPECT_EQ(try_set(req_, &self, 2, 5, 600, nullptr, nullptr, nullptr, &out, kRow, nullptr), kCondFail);
    // The stored value is 500. Offering 600 fails under opeType 5 and holds under 3. The author
    // condition holds too, because alice was the last to change the slot.
    EXPECT_EQ(try_set(req_, &self, 2, 3, 600, nullptr, &self, nullptr, &out, kRow, nullptr), 0);
    EXPECT_EQ(storage_.VariableOf(kAlice, 2)->value, 600);
    // Delete, then the slots read as not set; a virtual user's slots are its own.
    EXPECT_EQ(BOUND(sceNpTusDeleteMultiSlotVariable)(req_, &self, slots, 2, nullptr), 0);
    // Fills the rows with a non-zero pattern, so a hasData of 0 has to be written by the read and
    // cannot be a leftover.
    std::memset(rows, 0x5A, sizeof(rows));
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariable)(req_, &self, slots, rows, 3 * kRow, 3, nullptr), 3);
    EXPECT_EQ(rows[0].hasData, 0);
    EXPECT_EQ(rows[1].hasData, 0);
    // Only the first two slots were deleted, so slot 3 still has its value.
    EXPECT_EQ(rows[2].hasData, 1);
    const auto npc = VirtualUserOf("npc_01");
    // Only slot 1 is set for the virtual user. It then reads 10 although alice's slot 1 was
    // deleted, and slot 2 reads as not set.
    EXPECT_EQ(BOUND(sceNpTusSetMultiSlotVariableVUser)(req_, &npc, slots, values, 1, nullptr), 0);
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariableVUser)(req_, &npc, slots, rows, 2 * kRow, 2, nullptr), 2);
    EXPECT_EQ(rows[0].variable, 10);
    EXPECT_EQ(rows[1].hasData, 0);
}

// The request finishes with result 2, then takes five calls that are each refused by a check. The
// poll must still give 2, so a refusal may not reset the request or store its own code there.
TEST_F(TusVariableExports, ARefusedCallLeavesTheFinishedResultReadableByPoll) {
    const s32 slots[] = {1, 2};
    OrbisNpTusVariable rows[2]{};
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariable)(req_, nullptr, slots, rows, 2 * kRow, 2, nullptr), 2);
    int opt = 0;
    const auto empty = VirtualUserOf("");
    // One row of space for two slots, so the size check refuses it.
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariableAsync)(req_, nullptr, slots, rows, kRow, 2, nullptr), kS);
    EXPECT_EQ(BOUND(sceNpTusSetMultiSlotVariable)(req_, nullptr, slots, nullptr, 2, nullptr), kI);
    // Try-and-set has no default target, so the null NpId alone is enough for kI.
    EXPECT_EQ(BOUND(sceNpTusTryAndSetVariableAsync)(req_, nullptr, 1, 1, 0, nullptr, nullptr, nullptr, rows, kRow,
                                                     nullptr),
              kI);
    EXPECT_EQ(BOUND(sceNpTusAddAndGetVariableVUser)(req_, &empty, 1, 1, nullptr, nullptr, rows, kRow, nullptr), kV);
    // Both the target and the option are wrong. The answer is kI and not the kV of an option, so
    // the target is checked first.
    EXPECT_EQ(BOUND(sceNpTusDeleteMultiSlotVariableAsync)(req_, nullptr, slots, 1, &opt), kI);
    s32 result = 0;
    // The poll's return value tells whether the poll worked, and the operation's own result comes
    // through the pointer.
    EXPECT_EQ(sceNpTusPollAsync(req_, &result), 0);
    EXPECT_EQ(result, 2);
    // An unknown request: the synchronous form returns the lookup's code without waiting.
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotVariable)(999, nullptr, slots, rows, 2 * kRow, 2, nullptr),
              ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
}

// ---- Data status and deletion ----

TEST_F(TusVariableExports, StatusAndDataDeletionMembersCheckInTheirOwnOrderWithTheirOwnCodesAndWords) {
    const auto np = NpIdOf("alice");
    const auto vu = VirtualUserOf("npc_01");
    const auto empty_vu = VirtualUserOf("");
    std::vector<s32> slots64(64);
    for (int i = 0; i < 64; ++i) {
        slots64[i] = i;
    }
    // The bad id is second, so it falls inside the three slots of the base call and the count and
    // size can stay as they are.
    std::vector<s32> negative_second = slots64;
    negative_second[1] = -2;
    // These records are 528 bytes against 496 for the plain status, so 65 of them have room for
    // whichever type a member casts to.
    std::vector<OrbisNpTusDataStatusA> rows(65);
    int opt = 0;
    using S = OrbisNpTusDataStatus;
    using SA = OrbisNpTusDataStatusA;
    using SC = OrbisNpTusDataStatusForCrossSave;
    using VU = OrbisNpTusVirtualUserId;
    using NP = Libraries::Np::OrbisNpId;
    // Reuses Multi for the call but needs a description of its own, because here the code for too
    // many slots and the record size differ between members too.
    struct Member {
        const char* name;
        bool status;
        char target;
        s32 emptyCode;
        const char* emptyText;
        s32 tooManyCode;
        const char* tooManyText;
        // The record's size in bytes, from which the cases derive their sizes. It is 0 for the
        // delete members, which pass no size.
        u64 row;
        const char* sizeText; // for 2 records given, 3 asked for
        const char* vuserText;
        std::function<s32(s32, const Multi&)> call;
    };
    const char* too_many = "too many slots: arrayLen=65 (max 64)";
    // The two status members with the 496-byte record answer 65 slots with this code. The other
    // members of the table use kM.
    constexpr s32 kTooManyNpIds = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID;
    const Member members[] = {
        {"status", true, 'n', kI, "insufficient argument", kTooManyNpIds, "too many slots per request", 496,
         "size mismatch: statusArraySize=992 but arrayLen 3 * sizeof(OrbisNpTusDataStatus)=1488", nullptr,
         [f = BOUND(sceNpTusGetMultiSlotDataStatusAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const NP*>(m.target), m.slots, static_cast<S*>(m.rows), m.size, m.len, m.option);
         }},
        {"status VUser", true, 'v', kI, "insufficient argument", kTooManyNpIds, "too many slots per request", 496,
         "size mismatch: statusArraySize=992 but arrayLen 3 * sizeof(OrbisNpTusDataStatus)=1488", "invalid vuser",
         [f = BOUND(sceNpTusGetMultiSlotDataStatusVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<S*>(m.rows), m.size, m.len, m.option);
         }},
        {"status A", true, 'a', kV, "invalid argument", kM, too_many, 528,
         "size mismatch: statusArraySize=1056 but arrayLen 3 * sizeof(OrbisNpTusDataStatusA)=1584", nullptr,
         [f = BOUND(sceNpTusGetMultiSlotDataStatusAAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, static_cast<SA*>(m.rows), m.size, m.len, m.option);
         }},
        {"status AVUser", true, 'v', kV, "invalid argument", kM, too_many, 528,
         "size mismatch: statusArraySize=1056 but arrayLen 3 * sizeof(OrbisNpTusDataStatusA)=1584",
         "invalid argument",
         [f = BOUND(sceNpTusGetMultiSlotDataStatusAVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<SA*>(m.rows), m.size, m.len,
                      m.option);
         }},
        {"status ForCrossSave", true, 'a', kV, "invalid argument", kM, too_many, 528,
         "size mismatch: statusArraySize=1056 but arrayLen 3 * sizeof(OrbisNpTusDataStatusForCrossSave)=1584",
         nullptr,
         [f = BOUND(sceNpTusGetMultiSlotDataStatusForCrossSaveAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, static_cast<SC*>(m.rows), m.size, m.len, m.option);
         }},
        {"status ForCrossSaveVUser", true, 'v', kV, "invalid argument", kM, too_many, 528,
         "size mismatch: statusArraySize=1056 but arrayLen 3 * sizeof(OrbisNpTusDataStatusForCrossSave)=1584",
         "invalid argument",
         [f = BOUND(sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, static_cast<SC*>(m.rows), m.size, m.len,
                      m.option);
         }},
        {"delete", false, 'n', kI, "missing required argument", kM, too_many, 0, nullptr, nullptr,
         [f = BOUND(sceNpTusDeleteMultiSlotDataAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const NP*>(m.target), m.slots, m.len, m.option);
         }},
        {"delete VUser", false, 'v', kI, "missing required argument", kM, too_many, 0, nullptr, "invalid argument",
         [f = BOUND(sceNpTusDeleteMultiSlotDataVUserAsync)](s32 r, const Multi& m) {
             return f(r, static_cast<const VU*>(m.target), m.slots, m.len, m.option);
         }},
        {"delete A", false, 'a', kV, "invalid argument", kM, too_many, 0, nullptr, nullptr,
         [f = BOUND(sceNpTusDeleteMultiSlotDataAAsync)](s32 r, const Multi& m) {
             return f(r, kAlice, m.slots, m.len, m.option);
         }},
    };
    for (const Member& m : members) {
        const void* target = m.target == 'n' ? static_cast<const void*>(&np)
                             : m.target == 'v' ? static_cast<const void*>(&vu)
                                               : nullptr;
        // Three records are 3 * 496 = 1488 or 3 * 528 = 1584 bytes, the second number in each size
        // text.
        const Multi base{target, slots64.data(), rows.data(), 3 * m.row, 3, nullptr};
        const auto run = [&](const std::string& what, s32 code, const std::string& line, auto mutate) {
            Multi call = base;
            mutate(call);
            Expect(std::string(m.name) + ": " + what, code, line, [&](s32 req) { return m.call(req, call); });
        };
        run("valid", 0, "", [](Multi&) {});
        // The size still fits three records, so emptyCode in place of kS shows that the count is
        // checked first here as well.
        run("arrayLen 0", m.emptyCode, m.emptyText, [](Multi& c) { c.len = 0; });
        run("arrayLen 64", 0, "", [&](Multi& c) {
            c.len = 64;
            c.size = 64 * m.row;
        });
        // The size is raised along with the count, which leaves the count as the only reason to
        // refuse, and the unreadable ids show that the refusal comes before the list is looked at.
        run("arrayLen 65", m.tooManyCode, m.tooManyText, [&](Multi& c) {
            c.len = 65;
            c.slots = Unreadable();
            c.size = 65 * m.row;
        });
        run("a negative slot id", kV, "invalid argument", [&](Multi& c) { c.slots = negative_second.data(); });
        run("option", kV, "invalid argument", [&](Multi& c) { c.option = &opt; });
        run("slot ids null", kI, "", [](Multi& c) { c.slots = nullptr; });
        if (m.status) {
            run("size one record short", kS, m.sizeText, [&](Multi& c) { c.size = 2 * m.row; });
            // One spare byte is refused just like a missing record, so the size has to equal count
            // times record size.
            run("size one byte more", kS, "", [&](Multi& c) { c.size = 3 * m.row + 1; });
            run("records null", kI, "insufficient argument", [](Multi& c) { c.rows = nullptr; });
        }
        if (m.target == 'v') {
            run("empty virtual user", kV, m.vuserText, [&](Multi& c) { c.target = &empty_vu; });
            run("no virtual user", kI, "", [](Multi& c) { c.target = nullptr; });
        }
        if (m.target == 'n') {
            // Both the status and the delete form refuse a null NpId, while the variable getter
            // and setter above take it as the caller.
            run("null NpId", kI, "", [](Multi& c) { c.target = nullptr; });
        }
    }
}

// Fills two slots, deletes one of them and reads the status before and after, once by account and
// once by online id.
TEST_F(TusVariableExports, ADeletedDataSlotsStatusReadsAsNotSet) {
    const std::vector<u8> blob(300, 'd');
    for (const s32 slot : {1, 2}) {
        // Seeds the slot through the handler operation and waits for it, so this test does not
        // depend on the chunked write export.
        EXPECT_EQ(WaitSync(req_, RunTusOperation(req_, [&](auto& h, const TusTarget& t, auto ctx) {
                      return h.TusSetData(t.userId, 0, "alice", "", 0, slot, blob, {'i'}, false, 0, "", false, 0, ctx);
                  })),
                  0);
    }
    const s32 slots[] = {1, 2, 3};
    OrbisNpTusDataStatusA rows_a[3]{};
    // Account 0 stands for the caller, as the owner account checked below shows. The result is 3
    // although slot 3 was never written.
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotDataStatusA)(req_, 0, slots, rows_a, sizeof(rows_a), 3, nullptr), 3);
    EXPECT_EQ(rows_a[0].hasData, 1);
    EXPECT_EQ(rows_a[0].dataSize, 300u);
    EXPECT_EQ(rows_a[1].hasData, 1);
    EXPECT_EQ(rows_a[2].hasData, 0);
    EXPECT_EQ(rows_a[0].ownerAccountId, kAlice);
    // Slot 1 is named twice and slot 5 holds nothing. Neither makes the delete fail.
    const s32 twice[] = {1, 1, 5};
    const auto self = NpIdOf("alice");
    EXPECT_EQ(BOUND(sceNpTusDeleteMultiSlotData)(req_, &self, twice, 3, nullptr), 0);
    // The slot ids go out as given, duplicates kept.
    const auto deletes = Messages(209);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(NpHandlerTest::Protoc("TusDeleteMultiSlotDataRequest", deletes[0]),
              "ownerNpId: \"alice\"\nslotids: 1\nslotids: 1\nslotids: 5\nowneraccountid: " + std::to_string(kAlice) +
                  "\n");
    OrbisNpTusDataStatus rows[3]{};
    // An empty online id is taken as the caller here, although a null pointer is refused by the
    // same export.
    const auto empty = NpIdOf("");
    EXPECT_EQ(BOUND(sceNpTusGetMultiSlotDataStatus)(req_, &empty, slots, rows, sizeof(rows), 3, nullptr), 3);
    EXPECT_EQ(rows[0].hasData, 0);
    EXPECT_EQ(rows[1].hasData, 1);
    EXPECT_STREQ(rows[1].ownerId.handle.data, "alice");
}

// ---- Data ----

/// A data-info block holding `text`.
OrbisNpTusDataInfo InfoOf(const std::string& text, u64 size) {
    OrbisNpTusDataInfo info{};
    // The declared size is kept apart from the text's length, so a case can claim more bytes than
    // the block holds, such as 1000 for 384.
    info.size = size;
    // The copy is limited by both the text and the block, so a long text is cut and not written
    // past the end.
    std::memcpy(info.data, text.data(), std::min(text.size(), sizeof(info.data)));
    return info;
}

// Gives test bytes that differ from one 256-byte block to the next. With seed 1, byte 0 is 1 and
// byte 256 is 1 + 1792 + 1, which wraps to 2.
std::vector<u8> Pattern(std::size_t n, u8 seed) {
    std::vector<u8> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    }
    return out;
}

// A write states its full size in each call along with the size of the chunk at hand, and goes out
// once the chunks add up. The cases share one request, so what one leaves unfinished matters to
// the next.
TEST_F(TusVariableExports, ChunkedWritesGatherIntoOneCommandWithTheFirstChunksInfo) {
    const auto set_async = BOUND(sceNpTusSetDataAsync);
    const auto set = BOUND(sceNpTusSetData);
    const auto bytes = Pattern(100, 1);
    const auto hello = InfoOf("hello", 5);
    const auto other = InfoOf("other", 5);
    // Reads the server's side, so a missing entry means that nothing was sent for that slot yet.
    const auto stored = [&](int slot) { return storage_.DataOf(kAlice, slot); };
    // 40 + 40 + 20: the first two finish at once with 0, the third sends all 100 bytes.
    s32 result = -1;
    EXPECT_EQ(set_async(req_, nullptr, 1, 100, 40, bytes.data(), &hello, sizeof(hello), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sceNpTusWaitAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);
    // Carries a different info block on purpose. The stored one must still be "hello" from the
    // first chunk.
    EXPECT_EQ(set_async(req_, nullptr, 1, 100, 40, bytes.data() + 40, &other, sizeof(other), nullptr, nullptr,
                        nullptr),
              0);
    EXPECT_EQ(sceNpTusWaitAsync(req_, &result), 0);
    EXPECT_EQ(result, 0);
    // 80 of 100 bytes have been handed over, so no write command may have reached the server.
    EXPECT_TRUE(Messages(201).empty());
    EXPECT_EQ(set(req_, nullptr, 1, 100, 20, bytes.data() + 80, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Messages(201).size(), 1u);
    ASSERT_TRUE(stored(1));
    EXPECT_EQ(stored(1)->bytes, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(stored(1)->info, "hello");
    // An overshooting chunk is refused and the gathered bytes stay.
    EXPECT_EQ(set(req_, nullptr, 2, 100, 60, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), 0);
    // 60 + 60 is 120, more than the 100 announced. The 60 bytes already gathered survive, so the
    // 40 that really were missing complete the write afterwards.
    EXPECT_EQ(set(req_, nullptr, 2, 100, 60, bytes.data() + 60, nullptr, 0, nullptr, nullptr, nullptr), kV);
    EXPECT_FALSE(stored(2));
    EXPECT_EQ(set(req_, nullptr, 2, 100, 40, bytes.data() + 60, nullptr, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(stored(2));
    EXPECT_EQ(stored(2)->bytes, std::string(bytes.begin(), bytes.end()));
    // A chunk for another slot drops the unfinished write; its rest then opens a write of its own.
    EXPECT_EQ(set(req_, nullptr, 3, 100, 40, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(set(req_, nullptr, 4, 10, 10, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), 0);
    // These 60 bytes would have completed the dropped write (40 + 60). As the start of a new one
    // they are only 60 of 100, so slot 3 stays empty.
    EXPECT_EQ(set(req_, nullptr, 3, 100, 60, bytes.data() + 40, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(stored(3));
    // The commands so far are those of slots 1, 2 and 4, one for each finished write.
    EXPECT_EQ(Messages(201).size(), 3u);
    // The info block: a declared size below the record's sends none; its size is cut to 384.
    const auto big = InfoOf(std::string(384, 'I'), 1000);
    // One byte short of the 392-byte record. The write itself succeeds and only the info is left
    // out.
    EXPECT_EQ(set(req_, nullptr, 5, 10, 10, bytes.data(), &big, 391, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(stored(5)->info, "");
    EXPECT_EQ(set(req_, nullptr, 5, 10, 10, bytes.data(), &big, 392, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(stored(5)->info, std::string(384, 'I'));
    // A read of the slot before a write on the same request: the write still gathers all of its
    // chunks and sends its own info block.
    OrbisNpTusDataStatus status{};
    // A status read with no buffer. It leaves the request bound to slot 6, the slot the write then
    // uses.
    EXPECT_EQ(BOUND(sceNpTusGetData)(req_, nullptr, 6, &status, sizeof(status), nullptr, 0, nullptr), 0);
    EXPECT_EQ(set(req_, nullptr, 6, 100, 40, bytes.data(), &hello, sizeof(hello), nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(stored(6));
    EXPECT_EQ(set(req_, nullptr, 6, 100, 60, bytes.data() + 40, nullptr, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(stored(6));
    EXPECT_EQ(stored(6)->bytes.size(), 100u);
    EXPECT_EQ(stored(6)->info, "hello");
    // A write larger than the setting allows is refused before anything is reserved.
    ::setenv("KQ_TUS_DATA_MAX", "1000", 1);
    EXPECT_EQ(set(req_, nullptr, 7, 1001, 1, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), kV);
    // The largest u64 would wrap around if something were added to it, so the limit has to be
    // compared before the size is used in arithmetic.
    EXPECT_EQ(set(req_, nullptr, 7, ~u64{0}, 1, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), kV);
    // A size equal to the limit is allowed. Only one of the 1000 bytes is given, so the call
    // finishes at once with 0.
    EXPECT_EQ(set(req_, nullptr, 7, 1000, 1, bytes.data(), nullptr, 0, nullptr, nullptr, nullptr), 0);
    ::unsetenv("KQ_TUS_DATA_MAX");
}

// Uses the account form for both directions: 16 chunks of 64 KiB make up the 1048576 bytes, which
// go out in a single command.
TEST_F(TusVariableExports, AMebibyteWrittenInChunksReadsBackByteEqual) {
    const auto data = Pattern(1 << 20, 9);
    const auto set = BOUND(sceNpTusSetDataA);
    for (std::size_t at = 0; at < data.size(); at += 64 << 10) {
        ASSERT_EQ(set(req_, kAlice, 1, data.size(), 64 << 10, data.data() + at, nullptr, 0, nullptr, nullptr, nullptr),
                  0);
    }
    EXPECT_EQ(Messages(201).size(), 1u);
    // The 16 bytes beyond the data are a guard: the read may fill only what the slot holds, even
    // though the buffer is larger.
    std::vector<u8> back(data.size() + 16, 0xEE);
    OrbisNpTusDataStatusA status{};
    // The read gets a request of its own, separate from the one that gathered the write.
    const s32 req = sceNpTusCreateRequest(ctx_);
    EXPECT_EQ(BOUND(sceNpTusGetDataA)(req, kAlice, 1, &status, sizeof(status), back.data(), back.size(), nullptr),
              1 << 20);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[data.size()], 0xEE);
    EXPECT_EQ(status.dataSize, data.size());
}

// The request remembers how far it has read a slot, so repeated calls with the same arguments
// return successive pieces.
TEST_F(TusVariableExports, ReadsMoveOnByTheBufferSizeAndWriteNoMoreStatusThanAsked) {
    const auto data = Pattern(300, 3);
    ASSERT_EQ(BOUND(sceNpTusSetData)(req_, nullptr, 2, 300, 300, data.data(), nullptr, 0, nullptr, nullptr, nullptr),
              0);
    const auto get = BOUND(sceNpTusGetData);
    std::vector<u8> got;
    OrbisNpTusDataStatus status{};
    // 300 bytes through a 128-byte buffer come as 128, 128 and 44. After that each read returns 0
    // and no error.
    for (const s32 expected : {128, 128, 44, 0, 0}) {
        std::vector<u8> buf(128, 0xEE);
        EXPECT_EQ(get(req_, nullptr, 2, &status, sizeof(status), buf.data(), buf.size(), nullptr), expected);
        // Appends only the bytes the call reported, so the 0xEE filler behind a short piece does
        // not get into the comparison.
        got.insert(got.end(), buf.begin(), buf.begin() + expected);
        // A status-only read between the pieces keeps the position.
        EXPECT_EQ(get(req_, nullptr, 2, &status, sizeof(status), nullptr, 128, nullptr), 0);
        EXPECT_EQ(status.dataSize, 300u);
        // Without a buffer there is nothing for the record to point at, so its data pointer is
        // null.
        EXPECT_EQ(status.data, nullptr);
    }
    EXPECT_EQ(got, data);
    // At most the declared size of the status record is written.
    std::vector<u8> guarded(sizeof(OrbisNpTusDataStatus), 0xEE);
    const s32 req = sceNpTusCreateRequest(ctx_);
    // Declares 100 of the record's bytes. A smaller record is accepted here, whereas the
    // multi-slot status calls want the exact size.
    EXPECT_EQ(get(req, nullptr, 2, reinterpret_cast<OrbisNpTusDataStatus*>(guarded.data()), 100, nullptr, 0, nullptr),
              0);
    // Offset 36 lies inside the declared 100 bytes, so it must have been written. Without this
    // check a call that wrote nothing would pass the guard test below.
    EXPECT_NE(guarded[36], 0xEE); // hasData
    EXPECT_TRUE(std::all_of(guarded.begin() + 100, guarded.end(), [](u8 b) { return b == 0xEE; }));
    // The cross-save forms take only their own record size, and no slot check.
    OrbisNpTusDataStatusForCrossSave cross{};
    // 496 is the size of the plain status record, while the cross-save record has 528 bytes.
    EXPECT_EQ(BOUND(sceNpTusGetDataForCrossSave)(req, kAlice, 2, &cross, 496, nullptr, 0, nullptr), kS);
    EXPECT_EQ(BOUND(sceNpTusGetDataForCrossSave)(req, kAlice, 2, &cross, sizeof(cross), nullptr, 0, nullptr), 0);
    EXPECT_EQ(cross.dataSize, 300u);
    EXPECT_EQ(BOUND(sceNpTusGetDataForCrossSaveAsync)(req, kAlice, -1, &cross, sizeof(cross), nullptr, 0, nullptr), 0);
    // The answer is written into `cross`: it must come before the record goes out of scope.
    s32 result = 0;
    EXPECT_EQ(sceNpTusWaitAsync(req, &result), 0);
}

// ---- Title small storage ----

TEST_F(TusVariableExports, TssReadsCheckTheirArgumentsAndMoveAlongTheRequest) {
    const auto get = BOUND(sceNpTssGetData);
    OrbisNpTssDataStatus status{};
    std::vector<u8> buf(1000, 0xEE);
    OrbisNpTssGetDataOptParam short_option{24, nullptr, nullptr, nullptr};
    OrbisNpTssGetDataOptParam empty_option{32, nullptr, nullptr, nullptr};
    constexpr u64 kStatus = sizeof(OrbisNpTssDataStatus);
    struct Case {
        const char* what;
        OrbisNpTssDataStatus* status;
        u64 size;
        s32 slot;
        const OrbisNpTssGetDataOptParam* option;
        s32 code;
        const char* line;
    };
    // Some rows hold two mistakes to pin the order: the first has no status and also size 0, and
    // expects the answer for the missing status.
    const Case cases[] = {
        {"no status, wrong size", nullptr, 0, 1, nullptr, kI, "insufficient argument: dataStatus is NULL"},
        {"status size 0", &status, 0, 1, nullptr, kS,
         "size mismatch: dataStatusSize=0 but sizeof(OrbisNpTssDataStatus)=24"},
        {"status size 32", &status, 32, 1, nullptr, kS, ""},
        {"slot -1", &status, kStatus, -1, nullptr, kV, "invalid slot id -1 (valid 0-15)"},
        {"slot 16", &status, kStatus, 16, nullptr, kV, "invalid slot id 16 (valid 0-15)"},
        {"option of size 24", &status, kStatus, 1, &short_option, kS,
         "size mismatch: option->size=24 but sizeof(OrbisNpTssGetDataOptParam)=32"},
        {"slot 0", &status, kStatus, 0, nullptr, 0, ""},
        {"slot 15", &status, kStatus, 15, &empty_option, 0, ""},
    };
    for (const Case& c : cases) {
        Expect(c.what, c.code, c.line, [&](s32 req) {
            return BOUND(sceNpTssGetDataAsync)(req, c.slot, c.status, c.size, buf.data(), 8, c.option);
        });
    }
    // The worked sequence: no offset, then where the first read stopped, then the game's own offset;
    // another slot starts again. A read without a buffer neither asks for bytes nor moves on.
    std::string content(3000, '\0');
    // The alphabet repeats each 26 bytes, and 1000 % 26 is 12, so the second piece starts with 'm'
    // and not 'a'. A read from the wrong offset would therefore show.
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 26);
    }
    storage_.SetTss(3, content);
    // The accepted cases of the table have sent messages of this kind too, so the comparison below
    // starts from this count.
    const std::size_t before = Messages(214).size();
    u64 hundred = 100;
    OrbisNpTssGetDataOptParam at_hundred{32, &hundred, nullptr, nullptr};
    // Returns 0 on success and not the number of bytes, unlike the title user storage reads. The
    // length has to be taken from the status record.
    EXPECT_EQ(get(req_, 3, &status, kStatus, buf.data(), 1000, nullptr), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(0, 1000));
    EXPECT_EQ(get(req_, 3, &status, kStatus, buf.data(), 1000, nullptr), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(1000, 1000));
    EXPECT_EQ(status.status, OrbisNpTssStatus::Partial);
    EXPECT_EQ(status.contentLength, 3000u);
    // The game's own offset wins over the position the request has reached, so 100 is sent and not
    // 2000.
    EXPECT_EQ(get(req_, 3, &status, kStatus, buf.data(), 1000, &at_hundred), 0);
    EXPECT_EQ(get(req_, 4, &status, kStatus, nullptr, 1000, nullptr), 0);
    // The read without a buffer did not move on, so this one still starts at 0. It goes out as an
    // offset flag without a printed offset, and the bytes are the slot's beginning.
    EXPECT_EQ(get(req_, 4, &status, kStatus, buf.data(), 1000, &empty_option), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "tss slot 4");
    // Modified since the slot's own change time: not modified, nothing copied.
    OrbisNpTssIfModifiedSinceParam since{0, {}, {1005}};
    OrbisNpTssGetDataOptParam if_modified{32, nullptr, nullptr, &since};
    EXPECT_EQ(get(req_, 5, &status, kStatus, buf.data(), 1000, &if_modified), 0);
    EXPECT_EQ(status.status, OrbisNpTssStatus::NotModified);
    const auto sent = Messages(214);
    // Six reads since the count was taken, one message each, including the read without a buffer.
    // The assertion protects the indexing below.
    ASSERT_EQ(sent.size(), before + 6);
    const char* expected[] = {"slotid: 3\n",
                              "slotid: 3\nhasoffset: true\noffset: 1000\n",
                              "slotid: 3\nhasoffset: true\noffset: 100\n",
                              "slotid: 4\n",
                              "slotid: 4\nhasoffset: true\n",
                              "slotid: 5\nhasifparam: true\niflastmodified: 1005\n"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(NpHandlerTest::Protoc("TssGetDataRequest", sent[before + i]), expected[i]) << i;
    }
}

// Covers the form that reads into a plain buffer up to a maximum size, and then the storage call
// that has nothing to wait for.
TEST_F(TusVariableExports, TssSmallStorageIsBoundedAndTheStorageStubCompletesAtOnce) {
    const auto small = BOUND(sceNpTssGetSmallStorage);
    std::vector<u8> buf(65537, 0xEE);
    u64 length = 0;
    int opt = 0;
    Expect("maxSize 65537", kV, "maxSize 65537 exceeds SCE_NP_TSS_MAX_SIZE 65536",
           [&](s32 req) { return BOUND(sceNpTssGetSmallStorageAsync)(req, buf.data(), 65537, &length, nullptr); });
    // The size is too large here as well, yet the text is about the option, so the option is
    // checked before the size.
    Expect("an option", kV, "invalid argument: option must be NULL",
           [&](s32 req) { return BOUND(sceNpTssGetSmallStorageAsync)(req, buf.data(), 65537, &length, &opt); });
    // 65536 itself is allowed. The slot holds ten bytes, so the length becomes 10 and the eleventh
    // byte of the buffer keeps its filler.
    EXPECT_EQ(small(req_, buf.data(), 65536, &length, nullptr), 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "tss slot 0");
    EXPECT_EQ(buf[10], 0xEE);
    const s32 req = sceNpTusCreateRequest(ctx_);
    EXPECT_EQ(BOUND(sceNpTssGetStorageAsync)(req), 0);
    // Starts at -1 so that the 0 checked below must come from the poll. Polling and not waiting
    // shows that the operation had already finished.
    s32 result = -1;
    EXPECT_EQ(sceNpTusPollAsync(req, &result), 0);
    EXPECT_EQ(result, 0);
    // Even though the call does no work, it still looks the request up and refuses an unknown id.
    EXPECT_EQ(BOUND(sceNpTssGetStorageAsync)(999), ORBIS_NP_COMMUNITY_ERROR_INVALID_ID);
    // The synchronous form takes no arguments, so there is no request id to check.
    EXPECT_EQ(BOUND(sceNpTssGetStorage)(), 0);
}

} // namespace
} // namespace NpTusVariables
