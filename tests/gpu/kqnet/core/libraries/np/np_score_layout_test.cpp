// The score and title-storage guest records as the compiler laid them out, read back from this test's own debug
// information with pahole (this unit is built with full debug information), against a table
// written from the records' definition of the console's layout.
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/np/np_score/np_score_records.h"
#include "core/libraries/np/np_tus/np_tus_records.h"
#include "pahole.h"

namespace {

// Keeps every record in this unit's debug information (clang drops unused internal variables).
[[maybe_unused, gnu::used]] OrbisNpScoreRankData g_rank;
[[maybe_unused, gnu::used]] OrbisNpScoreRankDataA g_rank_a;
[[maybe_unused, gnu::used]] OrbisNpScoreRankDataForCrossSave g_rank_cross;
[[maybe_unused, gnu::used]] OrbisNpScorePlayerRankData g_player;
[[maybe_unused, gnu::used]] OrbisNpScorePlayerRankDataA g_player_a;
[[maybe_unused, gnu::used]] OrbisNpScoreComment g_comment;
[[maybe_unused, gnu::used]] OrbisNpScoreGameInfo g_info;
[[maybe_unused, gnu::used]] OrbisNpScoreBoardInfo g_board;
[[maybe_unused, gnu::used]] OrbisNpTusVirtualUserId g_vuser;
[[maybe_unused, gnu::used]] OrbisNpTusVariable g_variable;
[[maybe_unused, gnu::used]] OrbisNpTusVariableA g_variable_a;
[[maybe_unused, gnu::used]] OrbisNpTusVariableForCrossSave g_variable_cross;
[[maybe_unused, gnu::used]] OrbisNpTusDataStatus g_status;
[[maybe_unused, gnu::used]] OrbisNpTusDataStatusA g_status_a;
[[maybe_unused, gnu::used]] OrbisNpTusDataStatusForCrossSave g_status_cross;
[[maybe_unused, gnu::used]] OrbisNpTssDataStatus g_tss;

// One expected record: its struct name, its size in bytes and its members with their byte offsets.
// Members are listed in declaration order, because the comparison is by position.
struct Layout {
    const char* name;
    unsigned size;
    std::vector<std::pair<std::string, unsigned>> members;
};

// The offsets are absolute, so this tail fits only behind a head of 0x24 bytes: an npId, or an
// onlineId of 20 bytes with 16 reserved. It ends at 0x80, which is the whole size of
// OrbisNpScoreRankData and the place of accountId in the two longer records.
const std::vector<std::pair<std::string, unsigned>> kRankTail = {
    {"reserved", 0x24}, {"pad0", 0x55},        {"pcId", 0x58}, {"serialRank", 0x5C}, {"rank", 0x60},
    {"highestRank", 0x64}, {"hasGameData", 0x68}, {"pad1", 0x6C}, {"scoreValue", 0x70}, {"recordDate", 0x78}};

// Puts the ten shared members between head and tail. For OrbisNpScoreRankDataA that makes 2 + 10 +
// 2 = 14 pairs.
std::vector<std::pair<std::string, unsigned>> Join(std::vector<std::pair<std::string, unsigned>> head,
                                                   std::vector<std::pair<std::string, unsigned>> tail = {}) {
    std::vector<std::pair<std::string, unsigned>> out = std::move(head);
    out.insert(out.end(), kRankTail.begin(), kRankTail.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

using KqTest::Pahole;

void ExpectLayouts(const std::vector<Layout>& layouts) {
    // Without the tool there is nothing to compare, so the test is skipped and not failed. The
    // skip and the ASSERT macros return from this function, which is why it must return void.
    if (::access("/usr/bin/pahole", X_OK) != 0) {
        GTEST_SKIP() << "pahole is not installed (tools/setup.sh installs dwarves)";
    }
    // "	type name[n];	/* offset size */" and "/* size: N, ..."
    const std::regex member(R"(^\s+.*?\b(\w+)(?:\[\d+\])*;\s*/\*\s*(\d+)\s+\d+\s*\*/)");
    const std::regex size(R"(/\* size: (\d+),)");
    std::string names;
    for (const Layout& layout : layouts) {
        names += (names.empty() ? "" : ",") + std::string(layout.name);
    }
    // One run reads the debug information once; the records come out one block each.
    const std::string all = Pahole(names);
    for (const Layout& layout : layouts) {
        // The " {" after the name keeps OrbisNpScoreRankData from matching the start of
        // OrbisNpScoreRankDataA.
        const std::size_t start = all.find("struct " + std::string(layout.name) + " {");
        ASSERT_NE(start, std::string::npos) << layout.name << "\n" << all;
        // A packed record closes with "} __attribute__((__packed__));".
        const std::size_t end = all.find("\n}", start);
        // Cutting at the first closing brace in column one keeps the next record's members out of
        // this one. The size line stands before that brace, so it is still in the text.
        const std::string text = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::pair<std::string, unsigned>> found;
        std::smatch m;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Lines that do not look like a member, such as the header and pahole's remarks, fall
            // through here.
            if (std::regex_search(line, m, member)) {
                // pahole prints decimal offsets, so the table's 0x24 is met as 36.
                found.emplace_back(m[1].str(), static_cast<unsigned>(std::stoul(m[2].str())));
            }
        }
        // Compares whole lists, so an added, missing, renamed or moved member fails. As an EXPECT
        // it lets the size be checked too.
        EXPECT_EQ(found, layout.members) << layout.name << "\n" << text;
        // An ASSERT, because the next line reads the captured number.
        ASSERT_TRUE(std::regex_search(text, m, size)) << layout.name << "\n" << text;
        EXPECT_EQ(std::stoul(m[1].str()), layout.size) << layout.name;
    }
}

// The sizes follow from the parts: a player record is 8 bytes plus its rank data, 8 + 128 = 136 or
// 8 + 144 = 152. Game info has 189 data bytes from offset 8, so its padding starts at 197 and
// fills it up to 200.
TEST(ScoreRecords, LayoutsInTheDebugInformationMatchTheConsolesRecords) {
    ExpectLayouts({
        {"OrbisNpScoreRankData", 128, Join({{"npId", 0}})},
        {"OrbisNpScoreRankDataA", 144, Join({{"onlineId", 0}, {"reserved0", 0x14}}, {{"accountId", 0x80}, {"pad2", 0x88}})},
        {"OrbisNpScoreRankDataForCrossSave", 144, Join({{"npId", 0}}, {{"accountId", 0x80}, {"pad2", 0x88}})},
        {"OrbisNpScorePlayerRankData", 136, {{"hasData", 0}, {"pad0", 4}, {"rankData", 8}}},
        {"OrbisNpScorePlayerRankDataA", 152, {{"hasData", 0}, {"pad0", 4}, {"rankData", 8}}},
        {"OrbisNpScoreComment", 64, {{"utf8Comment", 0}}},
        {"OrbisNpScoreGameInfo", 200, {{"infoSize", 0}, {"data", 8}, {"pad2", 197}}},
        {"OrbisNpScoreBoardInfo", 24,
         {{"rankLimit", 0}, {"updateMode", 4}, {"sortMode", 8}, {"uploadNumLimit", 12}, {"uploadSizeLimit", 16}}},
        {"OrbisNpOnlineId", 20, {{"data", 0}, {"term", 16}, {"dummy", 17}}},
        {"OrbisRtcTick", 8, {{"tick", 0}}},
    });
}

// The A form is written out separately in the test below, since its ids take 20 bytes and the gap
// up to 36 is a reserved member.
const std::vector<std::pair<std::string, unsigned>> kStatusHead = {
    {"ownerId", 0}, {"hasData", 36}, {"lastChangedDate", 40}, {"lastChangedAuthorId", 48}};
const std::vector<std::pair<std::string, unsigned>> kStatusTail = {{"data", 88}, {"dataSize", 96}, {"info", 104}};
// Starts at 496, the full size of OrbisNpTusDataStatus, because the longer records only append to
// it.
const std::vector<std::pair<std::string, unsigned>> kCrossSaveTail = {
    {"ownerAccountId", 496}, {"lastChangedAuthorAccountId", 504}, {"reserved", 512}};

// Joins the parts as given without sorting them, so they must be passed in offset order.
std::vector<std::pair<std::string, unsigned>> Concat(std::initializer_list<std::vector<std::pair<std::string, unsigned>>> parts) {
    std::vector<std::pair<std::string, unsigned>> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(TusRecords, LayoutsInTheDebugInformationMatchTheConsolesRecords) {
    // The three variable records agree from 0x58 on and differ before it: the plain one has its
    // padding at 0x28 and the date at 0x2C, the other two have the date at 0x28 and the padding at
    // 0x30.
    const std::vector<std::pair<std::string, unsigned>> variable_tail = {
        {"variable", 0x58}, {"oldVariable", 0x60}, {"ownerAccountId", 0x68}, {"lastChangedAuthorAccountId", 0x70}};
    ExpectLayouts({
        {"OrbisNpTusVirtualUserId", 20, {{"data", 0}, {"term", 16}, {"dummy", 17}}},
        {"OrbisNpTusVariable", 120,
         Concat({{{"ownerId", 0}, {"hasData", 0x24}, {"pad", 0x28}, {"lastChangedDate", 0x2C},
                  {"lastChangedAuthorId", 0x34}},
                 variable_tail})},
        {"OrbisNpTusVariableA", 120,
         Concat({{{"ownerId", 0}, {"reserved1", 0x14}, {"hasData", 0x24}, {"lastChangedDate", 0x28}, {"pad", 0x30},
                  {"lastChangedAuthorId", 0x34}, {"reserved2", 0x48}},
                 variable_tail})},
        {"OrbisNpTusVariableForCrossSave", 120,
         Concat({{{"ownerId", 0}, {"hasData", 0x24}, {"lastChangedDate", 0x28}, {"pad", 0x30},
                  {"lastChangedAuthorId", 0x34}},
                 variable_tail})},
        {"OrbisNpTusDataInfo", 392, {{"size", 0}, {"data", 8}}},
        {"OrbisNpTusDataStatus", 496, Concat({kStatusHead, {{"pad", 84}}, kStatusTail})},
        {"OrbisNpTusDataStatusA", 528,
         Concat({{{"ownerId", 0}, {"reserved1", 20}, {"hasData", 36}, {"lastChangedDate", 40},
                  {"lastChangedAuthorId", 48}, {"reserved2", 68}},
                 kStatusTail, kCrossSaveTail})},
        {"OrbisNpTusDataStatusForCrossSave", 528, Concat({kStatusHead, {{"pad", 84}}, kStatusTail, kCrossSaveTail})},
        {"OrbisNpTssDataStatus", 24, {{"modified", 0}, {"status", 8}, {"pad", 12}, {"contentLength", 16}}},
    });
}

} // namespace
