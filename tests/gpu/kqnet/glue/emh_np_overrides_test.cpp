// The session back end's NP identity, auth, lookup, score and local Web API answers, their settings
// (each case that reads them in a child process, since they are read once), and the registration
// of the six NP libraries.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_types.h"
#include "emh/emh_internal.h"
#include "emh/emh_np.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace emh_np_overrides_test {

using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;

// A 16-character name fills `data` with no terminator inside it, so the length is capped at 16
// instead of searching on into `term`.
std::string DataOf(const OrbisNpId& id) {
    return std::string(id.handle.data, strnlen(id.handle.data, 16));
}

// Tests the bytes from `from` up to, but not including, `size`, and holds for an empty range.
// Callers fill a record with 0xEE first, so a byte that the call under test left unwritten fails
// here instead of passing as a lucky zero.
bool ZeroFrom(const void* record, std::size_t from, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(record);
    for (std::size_t i = from; i < size; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(EmhNpOverrides, WebApiRequestsAreAnsweredFromTheFixedBodies) {
    // Ids are compared relative to this first one, because the counter belongs to the process and
    // earlier cases may have advanced it.
    const std::int32_t lib = KqEmh::webapi_init(1, 0x10000);
    EXPECT_EQ(KqEmh::webapi_create_ctx(lib, nullptr), lib + 1) << "one counter for every Web API id";
    EXPECT_EQ(KqEmh::webapi_stub_create_filter(lib + 1, nullptr, 0), lib + 2);
    EXPECT_EQ(KqEmh::webapi_stub_reg_push(lib + 1, lib + 2, nullptr, nullptr), lib + 3);

    // The path alone picks the body. The third row holds both words and gets the friend list, so
    // `friendList` wins over `blockList`; the fourth shows that the match is case-sensitive; a
    // path with neither word, the empty one included, gets the bare total.
    struct Body {
        const char* path;
        const char* body;
    } bodies[] = {
        {"/v1/users/me/friendList?limit=10", R"({"totalResults":0,"friendList":[]})"},
        {"/v1/users/me/blockList", R"({"totalResults":0,"blockList":[]})"},
        {"/friendList/blockList", R"({"totalResults":0,"friendList":[]})"},
        {"/v1/users/me/FRIENDLIST", R"({"totalResults":0})"},
        {"", R"({"totalResults":0})"},
    };
    for (const Body& b : bodies) {
        std::int64_t req = 0;
        ASSERT_EQ(KqEmh::webapi_create_req(lib + 1, "userProfile", b.path, 0, nullptr, &req), 0) << b.path;
        EXPECT_EQ(KqEmh::webapi_send(req, nullptr, 0), 0);
        std::int32_t status = 0;
        EXPECT_EQ(KqEmh::webapi_status(req, &status), 0);
        EXPECT_EQ(status, 200);
        // The longest body in the table has 34 characters, so one read takes it whole; reading in
        // pieces is tested further down.
        char buffer[64] = {};
        const std::int32_t n = KqEmh::webapi_read(req, buffer, sizeof(buffer));
        // A negative result is an error code. Cast to `size_t` it would become a huge length and
        // read far past the buffer, so it counts as an empty text and the comparison fails
        // cleanly.
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), b.body) << b.path;
        EXPECT_EQ(KqEmh::webapi_delete_req(req), 0);
    }

    std::int64_t req = 0;
    ASSERT_EQ(KqEmh::webapi_create_req(0, nullptr, "/x", 0, nullptr, &req), 0);
    char piece[16];
    // Each request keeps its own read position. The 18-character body comes out as 10 bytes, then
    // the remaining 8, then 0 for the end. Nothing terminates `piece`, hence the explicit lengths
    // in the comparisons.
    EXPECT_EQ(KqEmh::webapi_read(req, piece, 10), 10);
    EXPECT_EQ(std::string(piece, 10), R"({"totalRes)");
    EXPECT_EQ(KqEmh::webapi_read(req, piece, 10), 8);
    EXPECT_EQ(std::string(piece, 8), R"(ults":0})");
    EXPECT_EQ(KqEmh::webapi_read(req, piece, 10), 0);
    // The body is already used up at this point, so this covers a null buffer at the end of the
    // data only.
    EXPECT_EQ(KqEmh::webapi_read(req, nullptr, 10), 0);

    std::uint64_t len = 0;
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, "Content-Type", &len), 0);
    // The value has 31 characters; the reported length adds one for the terminator, so a caller
    // can allocate exactly this much before asking for the value.
    EXPECT_EQ(len, 32u);
    len = 0;
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, "content-type", &len), 0);
    EXPECT_EQ(len, 32u);
    // Just the two spellings above are accepted. Matching is not case-insensitive in general, so
    // other mixtures of case are refused like an unknown header.
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, "CONTENT-TYPE", &len), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, "Content-type", &len), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, nullptr, &len), KqEmh::kWebApiErrInval);
    char value[64];
    EXPECT_EQ(KqEmh::webapi_hdr_val(req, "Content-Type", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "application/json; charset=utf-8");
    // A short buffer still succeeds: size 8 takes 7 characters and the terminator, giving
    // "applica". Size 0 has no room even for the terminator and is refused.
    EXPECT_EQ(KqEmh::webapi_hdr_val(req, "Content-Type", value, 8), 0);
    EXPECT_STREQ(value, "applica");
    EXPECT_EQ(KqEmh::webapi_hdr_val(req, "Content-Type", value, 0), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_hdr_val(req, "Accept", value, sizeof(value)), KqEmh::kWebApiErrInval);

    // Aborted (as deleted), the request is gone everywhere.
    EXPECT_EQ(KqEmh::webapi_delete_req(req), 0);
    std::int32_t status = 0;
    EXPECT_EQ(KqEmh::webapi_send(req, nullptr, 0), KqEmh::kWebApiErrNoRequest);
    EXPECT_EQ(KqEmh::webapi_status(req, &status), KqEmh::kWebApiErrNoRequest);
    EXPECT_EQ(KqEmh::webapi_read(req, piece, 10), KqEmh::kWebApiErrNoRequest);
    EXPECT_EQ(KqEmh::webapi_hdr_len(req, "Content-Type", &len), KqEmh::kWebApiErrNoRequest);
    EXPECT_EQ(KqEmh::webapi_hdr_val(req, "Content-Type", value, 8), KqEmh::kWebApiErrNoRequest);
    // Deleting twice succeeds, unlike the other calls on a missing request. The cleanup loop of
    // the next case relies on this.
    EXPECT_EQ(KqEmh::webapi_delete_req(req), 0);
    EXPECT_EQ(KqEmh::webapi_status(1, nullptr), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_create_req(0, nullptr, nullptr, 0, nullptr, &req), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_create_req(0, nullptr, "/x", 0, nullptr, nullptr), KqEmh::kWebApiErrInval);
}

TEST(EmhNpOverrides, RequestsNeverDeletedAreCappedOldestFirst) {
    // The drop counter runs for the whole process, so only its growth during this case is
    // meaningful.
    const std::uint64_t dropped_before = KqEmh::WebApiRequestsDropped();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < KqEmh::kWebApiRequestLimit + 5; ++i) {
        std::int64_t id = 0;
        ASSERT_EQ(KqEmh::webapi_create_req(0, nullptr, "/leak", 0, nullptr, &id), 0);
        ids.push_back(id);
    }
    // At least 5, not exactly 5: requests left over from elsewhere in the process would be dropped
    // first and counted too.
    EXPECT_GE(KqEmh::WebApiRequestsDropped() - dropped_before, 5u);
    std::int32_t status = 0;
    EXPECT_EQ(KqEmh::webapi_status(ids.front(), &status), KqEmh::kWebApiErrNoRequest);
    // With 5 requests over the limit, indices 0 to 4 are dropped and index 5 is the oldest
    // survivor. Checking both sides of that edge catches a limit that is off by one as well as a
    // wrong order of removal.
    EXPECT_EQ(KqEmh::webapi_status(ids[4], &status), KqEmh::kWebApiErrNoRequest);
    EXPECT_EQ(KqEmh::webapi_status(ids[5], &status), 0);
    EXPECT_EQ(KqEmh::webapi_status(ids.back(), &status), 0);
    // Empties the table for later cases. The ids already dropped are passed too, which is harmless
    // because deleting a missing request returns 0.
    for (const std::int64_t id : ids) {
        KqEmh::webapi_delete_req(id);
    }
}

TEST(EmhNpOverrides, ParseNpIdReadsTheObjectQuotedAndBareForms) {
    // `id` is null where parsing must fail. The rows set two length rules against each other: a
    // quoted name of 17 characters is refused, while a bare one is cut to its first 16. Empty text
    // yields "Player", but an empty quoted name is an error. In an object the name may be nested,
    // and a `data` key serves as well as `onlineId`; the key needs its colon and a string value.
    struct Case {
        const char* text;
        std::int32_t result;
        const char* id;
    } cases[] = {
        {R"({"onlineId":"abc"})", 0, "abc"},
        {" \t\r\n{ \"npId\": { \"onlineId\" : \"abc\" } }", 0, "abc"},
        {R"({"handle":{"data":"xyz"}})", 0, "xyz"},
        {R"("abc")", 0, "abc"},
        {"abc", 0, "abc"},
        {"  abc", 0, "abc"},
        {"", 0, "Player"},
        {R"("0123456789abcdef")", 0, "0123456789abcdef"},
        {R"("0123456789abcdefg")", KqEmh::kWebApiErrInval, nullptr},
        {"0123456789abcdefg", 0, "0123456789abcdef"},
        {R"("")", KqEmh::kWebApiErrInval, nullptr},
        {R"("abc)", KqEmh::kWebApiErrInval, nullptr},
        {R"({"name":"abc"})", KqEmh::kWebApiErrInval, nullptr},
        {R"({"onlineId" "abc"})", KqEmh::kWebApiErrInval, nullptr},
        {R"({"onlineId": 12})", KqEmh::kWebApiErrInval, nullptr},
        {R"({"onlineId":"")", KqEmh::kWebApiErrInval, nullptr},
    };
    for (const Case& c : cases) {
        OrbisNpId id;
        // The fill makes stale bytes visible: a successful parse must write the whole record, not
        // just the name.
        std::memset(&id, 0xEE, sizeof(id));
        EXPECT_EQ(KqEmh::webapi_parse_npid(c.text, &id), c.result) << c.text;
        // The record is inspected on success only, and `c.id` must not reach `strlen` when it is
        // null. The zero check counts from the start of the record, so it depends on `handle.data`
        // being its first member.
        if (c.result == 0) {
            EXPECT_EQ(DataOf(id), c.id) << c.text;
            EXPECT_TRUE(ZeroFrom(&id, std::strlen(c.id), sizeof(id))) << c.text;
        }
    }
    OrbisNpId id;
    EXPECT_EQ(KqEmh::webapi_parse_npid(nullptr, &id), KqEmh::kWebApiErrInval);
    EXPECT_EQ(KqEmh::webapi_parse_npid("abc", nullptr), KqEmh::kWebApiErrInval);
}

TEST(EmhNpOverrides, CountersComparisonsAndOfflineScores) {
    const std::int32_t np = KqEmh::np_create_request(0);
    EXPECT_EQ(KqEmh::np_create_request(0), np + 1) << "NP and NP-auth requests share a counter";
    const std::int32_t lookup = KqEmh::lookup_title_ctx(nullptr);
    EXPECT_EQ(KqEmh::lookup_async(lookup, nullptr), lookup + 1);
    const std::int32_t score = KqEmh::score_title_ctx(nullptr, nullptr);
    EXPECT_EQ(KqEmh::score_create_request(score), score + 1);
    // Four lookup and score ids were handed out since `np + 1`, yet the next request is `np + 2`;
    // a shared counter would have moved further.
    EXPECT_EQ(KqEmh::np_create_request(0), np + 2) << "lookup and score keep their own";

    // Starts at -1 so that the 0 expected below proves the call wrote it.
    std::int32_t result = -1;
    EXPECT_EQ(KqEmh::np_poll_async(np, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KqEmh::np_poll_async(np, nullptr), 0);
    // The literal does not fit a signed 32-bit integer, so it is cast to the negative value the
    // function returns.
    EXPECT_EQ(KqEmh::score_offline(), static_cast<std::int32_t>(0x80550605));
    EXPECT_EQ(KqEmh::score_stub_set_pc_id(score, 3), 0);
    EXPECT_EQ(KqEmh::score_stub_comment_ok(score, "hello"), 0);
    std::int32_t presence = 0;
    EXPECT_EQ(KqEmh::np_presence_status(1, &presence), 0);
    EXPECT_EQ(presence, 1);

    // Both records start zeroed, so each difference below comes from the one byte that was set.
    OrbisNpId a{}, b{};
    std::memcpy(a.handle.data, "same", 4);
    b = a;
    EXPECT_EQ(KqEmh::np_cmp_npid(&a, &b), 0);
    b.opt[3] = 1;
    EXPECT_LT(KqEmh::np_cmp_npid(&a, &b), 0) << "opt counts";
    b = a;
    // 0x80 against 0 is what separates the two readings of a byte: unsigned it is 128 and `b` is
    // larger, signed it would be -128 and the order would flip.
    b.reserved[7] = 0x80;
    EXPECT_LT(KqEmh::np_cmp_npid(&a, &b), 0) << "reserved counts";
    a.reserved[7] = 0xFF;
    EXPECT_GT(KqEmh::np_cmp_npid(&a, &b), 0) << "bytes compare unsigned";
    EXPECT_EQ(KqEmh::np_cmp_npid(nullptr, &b), KqEmh::kNpErrInval);

    OrbisNpOnlineId x{}, y{};
    std::memcpy(x.data, "abc", 3);
    y = x;
    y.term = 'Q';
    y.dummy[1] = 9;
    EXPECT_EQ(KqEmh::np_cmp_online(&x, &y), 0) << "only the 16 data bytes count";
    // The differing byte lies behind the zero that ends "abc", so a comparison that stopped at the
    // end of the string would call these equal. The result is exactly -1 or 1, not merely a sign,
    // and the byte again counts as unsigned.
    y.data[15] = static_cast<char>(0xF0);
    EXPECT_EQ(KqEmh::np_cmp_online(&x, &y), -1);
    EXPECT_EQ(KqEmh::np_cmp_online(&y, &x), 1);
    EXPECT_EQ(KqEmh::np_cmp_online(&x, nullptr), KqEmh::kNpErrInval);

    OrbisNpOnlineId wanted{};
    std::memcpy(wanted.data, "0123456789abcdef", 16);
    // A nonzero `term` in the input shows that only the 16 name bytes are taken over: the check
    // from byte 16 on would find an 'X' carried into the result.
    wanted.term = 'X';
    OrbisNpId found;
    std::memset(&found, 0xEE, sizeof(found));
    EXPECT_EQ(KqEmh::lookup_npid(1, &wanted, &found, nullptr), 0);
    EXPECT_EQ(DataOf(found), "0123456789abcdef");
    EXPECT_TRUE(ZeroFrom(&found, 16, sizeof(found)));
    EXPECT_EQ(KqEmh::lookup_npid(1, nullptr, &found, nullptr), KqEmh::kNpErrInval);
}

// The identity and the two settings, in a child with the environment given.
void InChild(const std::vector<std::pair<const char*, const char*>>& env, void (*body)(), const char* expected) {
    // In this style GoogleTest starts the test program afresh for the child instead of just
    // forking. A plain fork would inherit settings an earlier case had already read, and the
    // variables set below would then have no effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with 0 and its standard error must match `expected`, which is a regular
    // expression. This is why the bodies print their findings to `stderr` instead of using
    // expectations.
    EXPECT_EXIT(
        {
            for (const char* name : {"KQ_EMH_ONLINE_ID", "KQ_EMH_TOKEN", "KQ_EMH_AUTH_CODE", "KQ_EMH_PARENTAL_AGE",
                                     "KQ_EMH_PARENTAL_RESTRICTED"}) {
                // Cleared before anything is set, so that variables from the shell running the
                // tests cannot change a case. Both steps must precede `body()`, whose first call
                // fixes the settings.
                unsetenv(name);
            }
            for (const auto& [name, value] : env) {
                setenv(name, value, 1);
            }
            body();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), expected);
}

// Prints one line for the parent to match. Return codes, zeroed tails and null handling are folded
// into a final "ok" or "bad", as the parent sees nothing else of the child.
void PrintIdentity() {
    std::int32_t state = 0;
    OrbisNpOnlineId online;
    std::memset(&online, 0xEE, sizeof(online));
    OrbisNpId npid;
    std::memset(&npid, 0xEE, sizeof(npid));
    const bool ok = KqEmh::np_get_state(1, &state) == 0 && KqEmh::np_online_id(1, &online) == 0 &&
                    KqEmh::np_get_npid(1, &npid) == 0 && ZeroFrom(&npid, DataOf(npid).size(), sizeof(npid)) &&
                    ZeroFrom(&online, strnlen(online.data, 16), sizeof(online));
    const bool nulls = KqEmh::np_get_state(1, nullptr) == KqEmh::kNpErrInval &&
                       KqEmh::np_online_id(1, nullptr) == KqEmh::kNpErrInval &&
                       KqEmh::np_get_npid(1, nullptr) == KqEmh::kNpErrInval;
    // `%.16s` bounds the read, since a full-length online id has no terminator inside `data`.
    std::fprintf(stderr, "state %d online %.16s npid %s %s\n", state, online.data, DataOf(npid).c_str(),
                 ok && nulls ? "ok" : "bad");
}

TEST(EmhNpOverrides, IdentityComesFromTheAccount) {
    InChild({}, PrintIdentity, "state 1 online Player npid Player ok");
    // A name alone leaves the state at 1; the next case adds a token, and that is what moves it to
    // 2.
    InChild({{"KQ_EMH_ONLINE_ID", "Someone"}}, PrintIdentity, "state 1 online Someone npid Someone ok");
    InChild({{"KQ_EMH_ONLINE_ID", "Someone"}, {"KQ_EMH_TOKEN", "t"}}, PrintIdentity,
            "state 2 online Someone npid Someone ok");
}

void PrintSettings() {
    // Two bytes more than the 128 the call may fill. The byte at index 128 must keep its 0xEE,
    // which the line prints as "guard ee"; a write past the end would change it.
    char code[130];
    std::memset(code, 0xEE, sizeof(code));
    std::int32_t issuer = 0;
    KqEmh::npauth_get_code(1, nullptr, code, &issuer);
    bool zero_tail = true;
    // Everything behind the text up to byte 127 must be zero, so no earlier content of the
    // caller's buffer survives.
    for (std::size_t i = std::strlen(code); i < 128; ++i) {
        zero_tail = zero_tail && code[i] == 0;
    }
    std::int8_t age = 0;
    // The call fills three bytes; the fourth is a guard and must still print as ee.
    std::uint8_t info[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    KqEmh::np_parental(1, nullptr, &age, info);
    // Both outputs may be null. There is no result to compare: a crash here would keep the child
    // from exiting with 0.
    KqEmh::np_parental(1, nullptr, nullptr, nullptr);
    // The guard is cast to an unsigned byte because a plain `char` may be signed, and 0xEE would
    // then print as ffffffee.
    std::fprintf(stderr, "code %s issuer %d tail %s guard %02x age %d info %02x%02x%02x%02x\n", code, issuer,
                 zero_tail ? "zero" : "dirty", static_cast<std::uint8_t>(code[128]), age, info[0], info[1], info[2],
                 info[3]);
}

// The single restricted setting drives all three info bytes: 000000 by default, 010101 when it is
// 1.
TEST(EmhNpOverrides, TheAuthorizationCodeAndTheParentalAnswerAreSettings) {
    InChild({}, PrintSettings, "code KQEMH issuer 10 tail zero guard ee age 25 info 000000ee");
    InChild({{"KQ_EMH_AUTH_CODE", "ABCDEFGH"}, {"KQ_EMH_PARENTAL_AGE", "12"}, {"KQ_EMH_PARENTAL_RESTRICTED", "1"}},
            PrintSettings, "code ABCDEFGH issuer 10 tail zero guard ee age 12 info 010101ee");
}

TEST(EmhNpOverrides, ABadSettingKeepsTheDefaultAndTheCodeIsNeverPrinted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At 200 characters this exceeds the limit of 127. The search below looks for just four of
    // them in a row, so a shortened print of the code would be caught too.
    const std::string secret(200, 'S');
    // The warnings go to standard output, but the parent matches standard error only, so the child
    // captures them and prints them again there. `PrintSettings` writes its line first, which
    // fixes the order of the expected text. The `|` is escaped because it would otherwise mean an
    // alternative in the pattern.
    EXPECT_EXIT(
        {
            setenv("KQ_EMH_AUTH_CODE", secret.c_str(), 1);
            setenv("KQ_EMH_PARENTAL_AGE", "abc", 1);
            ::testing::internal::CaptureStdout();
            PrintSettings();
            const std::string out = ::testing::internal::GetCapturedStdout();
            std::fprintf(stderr, "stdout: %s|secret %s\n", out.c_str(),
                         out.find("SSSS") == std::string::npos ? "hidden" : "shown");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "code KQEMH issuer 10 tail zero guard ee age 25 info 000000ee\n"
        "stdout: EMH: np: KQ_EMH_AUTH_CODE is longer than 127 characters; the default code is used\n"
        "EMH: np: KQ_EMH_PARENTAL_AGE \"abc\" is not an age from 0 to 127; 25 is used\n"
        "\\|secret hidden");
}

// What is wrong with the rows RegisterNp adds; empty when nothing is.
std::string NpRowProblems() {
    Core::Loader::SymbolsResolver table;
    // Rows are taken from this size on, so that only those added by `RegisterNp` are judged.
    const std::uint32_t first = table.Size();
    KqEmh::RegisterNp(&table);
    const std::vector<Core::Loader::SymbolRecord> rows = table.Rows(first);
    // Must come before the checks below: they index up to row 66 and walk `all` by the row count,
    // so a different number of rows would read out of bounds. A new row means changing this
    // number, `spot` and `all` together.
    if (rows.size() != 67) {
        return std::to_string(rows.size()) + " rows";
    }
    std::string problems;
    // Collects instead of stopping, so one run reports every row that differs.
    const auto check = [&](bool ok, std::size_t row, const char* what) {
        if (!ok) {
            problems += " row " + std::to_string(row) + ": " + what;
        }
    };
    // The first and last row of each run of one library. `libSceNpManager` has two runs, 7 to 22
    // and 29 to 35, so six libraries make seven pairs. Rows moved across a boundary show up here.
    const struct {
        std::size_t row;
        const char* nid;
        const char* library;
    } spot[] = {
        {0, "3KOuC4RmZZU", "libSceNpSignaling"},  {6, "bD-JizUb3JM", "libSceNpSignaling"},
        {7, "VfRSmPmj8Q8", "libSceNpManager"},    {22, "ilwLM4zOmu4", "libSceNpManager"},
        {23, "i8UmXTSq7N4", "libSceNpCommon"},    {24, "dj+O5aD2a0Q", "libSceNpCommon"},
        {25, "N+mr7GjTvr8", "libSceNpAuth"},      {28, "KxGkOrQJTqY", "libSceNpAuth"},
        {29, "8533Q+LU7EQ", "libSceNpManager"},   {35, "T6tnM1Uti4g", "libSceNpManager"},
        {36, "KnNA1TEgtBI", "libSceNpScore"},     {49, "r4oAo9in0TA", "libSceNpScore"},
        {50, "G3AnLNdRBjE", "libSceNpWebApi"},    {66, "or0e885BlXo", "libSceNpWebApi"},
    };
    for (const auto& s : spot) {
        check(rows[s.row].library == s.library && rows[s.row].module == s.library, s.row, "library");
    }
    // Every NID of the six libraries, in registration order, each once.
    const char* all[] = {
        "3KOuC4RmZZU", "NPhw0UXaNrk", "5yYjEdd4t8Y", "hx+LIg-1koI", "0UvTFeomAUM", "6UEembipgrM", "bD-JizUb3JM",
        "VfRSmPmj8Q8", "mjjTXh+NHWY", "uFJpaKNBAj4", "3Zl8BePTh9Y", "Ec63y59l9tw", "A2CQ3kgSopQ", "eQH7nWPcAgc",
        "XDncXQIJUSk", "p-o74CnoNzY", "IPb1hd1wAGc", "eiqMCt9UshI", "S7QTn72PrDw", "OzKvTvg3ZYU", "uqcPJLWL08M",
        "2rsFmlGWleQ", "ilwLM4zOmu4", "i8UmXTSq7N4", "dj+O5aD2a0Q", "N+mr7GjTvr8", "H8wG9Bk-nPc", "gjSyfzSsDcE",
        "KxGkOrQJTqY", "8533Q+LU7EQ", "mtqDK9zkoIE", "JA4+sS39GMs", "wLaxchvEEnk", "eYz4v5Uek9U", "V4EVrruHuy8",
        "T6tnM1Uti4g", "KnNA1TEgtBI", "G0pE+RNCwfk", "gW8qyjYrUbk", "dK8-SgYf6r4", "1i7kmKbX6hk", "bygbKdHmjn4",
        "ETS-uM-vH9Q", "KBHxDjyk-jA", "zKoVok6FFEI", "zT0XBtgtOSI", "LoVMVrijVOk", "bcoVwcBjQ9E", "2b3TI0mDYiI",
        "r4oAo9in0TA", "G3AnLNdRBjE", "asz3TtIqGF8", "x1Y7yiYSk7c", "XUjdsSTTZ3U", "y5Ta5JCzQHY", "zE+R6Rcx3W0",
        "PfSTDCgNMgc", "qK4o2656W4w", "rdgs5Z1MyFw", "noQgleu+KLE", "JzhYTP2fG18", "kVbL4hL3K7w", "k210oKgP80Y",
        "CQtPRSF6Ds8", "743ZzEBzlV8", "VwJ5L0Higg0", "or0e885BlXo",
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check(rows[i].nid == all[i], i, "NID");
        check(rows[i].address != 0, i, "address");
    }
    // Delete and abort of a Web API request share their handler; score data calls share theirs.
    check(rows[59].address == rows[60].address, 59, "delete and abort differ");
    // On a mismatch the message names just the first row of the pair, here 42, although row 47 may
    // be the one that changed.
    check(rows[42].address == rows[47].address, 42, "score data calls differ");
    return problems;
}

// The child exits with 0 whatever it finds; the verdict travels in the printed text, so a failure
// shows the list of problems instead of a bare exit code.
TEST(EmhNpOverrides, RegisterNpAdds67RowsOfSixLibraries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The symbol table is the process's own: a child registers, so later cases see it unchanged.
    EXPECT_EXIT(
        {
            const std::string problems = NpRowProblems();
            std::fprintf(stderr, "rows%s\n", problems.empty() ? " ok" : problems.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "rows ok");
}

} // namespace emh_np_overrides_test
