// A score board for the scripted game server: records kept in memory (score, comment, game info,
// record date), ranked by score then date, answering commands 30 to 38 as the service does, with
// rows reordered or server errors on cue.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "np_game_server.h"
#include "pelonet/pelonet.pb.h"

namespace NpHandlerTest {

// Keeps score records in memory under one mutex and turns request frames into reply bodies. A test
// seeds rows with Add and gives the callable from For to its GameServer; each frame then enters
// Answer, which tries the hold flag, a queued error, a queued body and last the command's own
// branch. Successful replies start with a zero byte. Ranks are not stored: Ranked sorts a copy for
// each command that needs them, so a new record moves the others by itself. The callable keeps a
// pointer to the board, so the board must outlive it.
class ScoreBoard {
public:
    struct Record {
        std::string npid;
        std::uint64_t account = 0;
        std::int64_t score = 0;
        std::string comment;
        std::string info;
        // Zero asks Add for the next clock value; between equal scores the lower date ranks
        // higher.
        std::uint64_t date = 0;
        // Empty means no data: rows then say hasgamedata false, while a read still succeeds with
        // size 0.
        std::string game_data;
    };

    /// Answers for a server whose signed-in account is `npid` with account id `account`.
    GameServer::Answer For(std::string npid, std::uint64_t account) {
        // The account is captured by value, so one board can serve several signed-in players
        // through separate callables.
        return [this, npid, account](const RawFrame& frame) { return Answer(frame, npid, account); };
    }
    void Add(Record record) {
        std::scoped_lock lock{mutex_};
        // Records added with date 0 get 1, 2, 3 and so on, so the earlier one wins a tie. A date
        // given by the test leaves clock_ where it was.
        record.date = record.date != 0 ? record.date : ++clock_;
        records_.push_back(std::move(record));
    }
    /// The next reply of `command` carries this error byte instead.
    void FailNext(std::uint16_t command, std::uint8_t error) {
        std::scoped_lock lock{mutex_};
        // One error is pending per command; a second call before the reply replaces the first.
        errors_[command] = error;
    }
    /// The next reply of `command` is this body (behind error byte 0).
    void RawNext(std::uint16_t command, std::string body) {
        std::scoped_lock lock{mutex_};
        raw_[command] = std::move(body);
    }
    /// By-player replies list their rows last first; range replies gain a row without an npid.
    std::atomic<bool> reorder{false};
    // Atomic because tests set these switches without taking mutex_, which Answer holds while it
    // reads them.
    std::atomic<bool> blank_row{false};
    /// Replies are held back (for timeouts).
    std::atomic<bool> hold{false};

    /// The game data stored with `npid`'s record, and the friends request last received.
    std::string GameDataOf(const std::string& npid) {
        std::scoped_lock lock{mutex_};
        // Takes the player's first record in insertion order. An upload is stored in all records
        // the player has at that time, so the first one shows it.
        for (const Record& r : records_) {
            if (r.npid == npid) {
                return r.game_data;
            }
        }
        // An unknown player and a record without data look the same to the caller.
        return {};
    }
    pelonet::GetScoreFriendsRequest LastFriendsRequest() {
        std::scoped_lock lock{mutex_};
        return last_friends_;
    }

private:
    static std::string MessageOf(const RawFrame& frame) {
        const std::uint32_t n = static_cast<std::uint32_t>(ReadLe(frame.payload, 12, 4));
        // The message starts at byte 16, behind its four-byte length at byte 12. With a length of
        // 20 it covers bytes 16 to 35; what follows, such as an upload, stays out.
        return frame.payload.substr(16, n);
    }

    std::vector<Record> Ranked() const {
        // Sorts a copy, since GameDataOf and the game data commands search records_ in insertion
        // order. The caller must already hold mutex_.
        std::vector<Record> out = records_;
        std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
            return a.score != b.score ? a.score > b.score : a.date < b.date;
        });
        return out;
    }

    void AddRow(pelonet::GetScoreResponse& resp, const Record& r, std::uint32_t rank, bool comment, bool info) {
        auto* row = resp.add_rankarray();
        row->set_npid(r.npid);
        row->set_rank(rank);
        row->set_score(r.score);
        row->set_recorddate(r.date);
        row->set_accountid(static_cast<std::int64_t>(r.account));
        row->set_hasgamedata(!r.game_data.empty());
        // Comments and infos are added for all rows of a reply or for none, so index i means the
        // same row in each array that is filled.
        if (comment) {
            resp.add_commentarray(r.comment);
        }
        if (info) {
            resp.add_infoarray()->set_data(r.info);
        }
    }

    std::optional<std::string> Answer(const RawFrame& frame, const std::string& npid, std::uint64_t account) {
        std::scoped_lock lock{mutex_};
        // Checked before the queued errors and bodies, so a held request does not use them up.
        if (hold) {
            return std::nullopt;
        }
        if (const auto e = errors_.find(frame.command); e != errors_.end()) {
            // Copied out first because erase invalidates the iterator.
            const std::uint8_t error = e->second;
            errors_.erase(e);
            return std::string(1, static_cast<char>(error));
        }
        if (const auto r = raw_.find(frame.command); r != raw_.end()) {
            // The body goes out as given, without the Blob wrapping of the other replies, so a
            // test can send a malformed one.
            std::string body = std::string(1, '\0') + r->second;
            raw_.erase(r);
            return body;
        }
        const std::string ok(1, '\0');
        switch (frame.command) {
        case 30: {
            pelonet::BoardInfo info;
            info.set_ranklimit(100);
            info.set_updatemode(1);
            info.set_sortmode(0);
            info.set_uploadnumlimit(10);
            info.set_uploadsizelimit(1 << 20);
            return ok + Blob(info.SerializeAsString());
        }
        case 31: {
            pelonet::RecordScoreRequest req;
            req.ParseFromString(MessageOf(frame));
            // Each recording adds a row and never replaces one, so a player can appear several
            // times in a ranking.
            records_.push_back({npid, account, req.score(), req.comment(), req.data(), ++clock_, {}});
            const auto ranked = Ranked();
            std::uint32_t rank = 0;
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                // If the player already had this score, the better placed row gives the rank. The
                // record was just added, so a match always exists.
                if (ranked[i].npid == npid && ranked[i].score == req.score()) {
                    rank = static_cast<std::uint32_t>(i + 1);
                    break;
                }
            }
            return ok + Le(rank, 4);
        }
        case 32: {
            // The upload follows the message; it goes with the caller's record.
            pelonet::RecordScoreGameDataRequest req;
            const std::string message = MessageOf(frame);
            req.ParseFromString(message);
            for (Record& r : records_) {
                if (r.npid == npid) {
                    // The message size gives the start of the upload: after a 20-byte message it
                    // begins at byte 36 and runs to the end of the payload.
                    r.game_data = frame.payload.substr(16 + message.size());
                }
            }
            return ok;
        }
        case 33:
        case 38: {
            std::string owner;
            std::uint64_t owner_account = 0;
            if (frame.command == 33) {
                pelonet::GetScoreGameDataRequest req;
                req.ParseFromString(MessageOf(frame));
                owner = req.npid();
            } else {
                pelonet::GetScoreGameDataByAccountIdRequest req;
                req.ParseFromString(MessageOf(frame));
                owner_account = static_cast<std::uint64_t>(req.accountid());
            }
            for (const Record& r : records_) {
                if ((frame.command == 33 && r.npid == owner) || (frame.command == 38 && r.account == owner_account)) {
                    // The size goes in front of the data, so "bob's data" is sent as the number 10
                    // and then its ten bytes.
                    return ok + Le(static_cast<std::uint32_t>(r.game_data.size()), 4) + r.game_data;
                }
            }
            return std::string(1, '\x1a'); // NotFound
        }
        case 35: {
            // Every other player on the board counts as a friend.
            pelonet::GetScoreFriendsRequest req;
            req.ParseFromString(MessageOf(frame));
            last_friends_ = req;
            const auto ranked = Ranked();
            pelonet::GetScoreResponse resp;
            // The limit counts rows added, not places visited, so leaving out the caller does not
            // shorten the page. Ranks remain places on the whole board.
            for (std::size_t i = 0; i < ranked.size() && static_cast<std::uint32_t>(resp.rankarray_size()) < req.max();
                 ++i) {
                if (ranked[i].npid != npid || req.includeself()) {
                    AddRow(resp, ranked[i], static_cast<std::uint32_t>(i + 1), req.withcomment(), req.withgameinfo());
                }
            }
            resp.set_lastsortdate(clock_ * 1000);
            resp.set_totalrecord(static_cast<std::uint32_t>(resp.rankarray_size()));
            return ok + Blob(resp.SerializeAsString());
        }
        case 34: {
            pelonet::GetScoreRangeRequest req;
            req.ParseFromString(MessageOf(frame));
            const auto ranked = Ranked();
            pelonet::GetScoreResponse resp;
            // Turns the 1-based start rank into an index: start 2 with 10 ranks visits indexes 1
            // to 10. Start 0 wraps to 4294967295 and yields no row.
            for (std::uint32_t i = req.startrank() - 1; i < ranked.size() && i + 1 < req.startrank() + req.numranks();
                 ++i) {
                if (blank_row && i == req.startrank()) {
                    AddRow(resp, Record{"", 0, -1, "blank", "blank", 1, {}}, 99, req.withcomment(),
                           req.withgameinfo());
                }
                AddRow(resp, ranked[i], i + 1, req.withcomment(), req.withgameinfo());
            }
            resp.set_lastsortdate(clock_ * 1000);
            resp.set_totalrecord(static_cast<std::uint32_t>(ranked.size()));
            return ok + Blob(resp.SerializeAsString());
        }
        case 36:
        case 37: {
            std::vector<std::string> names;
            std::vector<std::uint64_t> accounts;
            if (frame.command == 36) {
                pelonet::GetScoreNpIdRequest req;
                req.ParseFromString(MessageOf(frame));
                for (const auto& e : req.npids()) {
                    names.push_back(e.npid());
                }
            } else {
                pelonet::GetScoreAccountIdRequest req;
                req.ParseFromString(MessageOf(frame));
                for (const auto& e : req.ids()) {
                    accounts.push_back(static_cast<std::uint64_t>(e.accountid()));
                }
            }
            const auto ranked = Ranked();
            pelonet::GetScoreResponse resp;
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                // One of the two lists is always empty here. Rows come out in rank order, not in
                // the order asked, and unknown players are simply absent.
                const bool asked = std::find(names.begin(), names.end(), ranked[i].npid) != names.end() ||
                                   std::find(accounts.begin(), accounts.end(), ranked[i].account) != accounts.end();
                if (asked) {
                    AddRow(resp, ranked[i], static_cast<std::uint32_t>(i + 1), true, true);
                }
            }
            if (reorder) {
                // All three arrays are turned together, so a row keeps its own comment and info.
                std::reverse(resp.mutable_rankarray()->begin(), resp.mutable_rankarray()->end());
                std::reverse(resp.mutable_commentarray()->begin(), resp.mutable_commentarray()->end());
                std::reverse(resp.mutable_infoarray()->begin(), resp.mutable_infoarray()->end());
            }
            resp.set_lastsortdate(clock_ * 1000);
            resp.set_totalrecord(static_cast<std::uint32_t>(ranked.size()));
            return ok + Blob(resp.SerializeAsString());
        }
        default:
            return std::nullopt;
        }
    }

    // Not recursive, so Answer may call only the private helpers, which do not lock.
    std::mutex mutex_;
    std::vector<Record> records_;
    std::map<std::uint16_t, std::uint8_t> errors_;
    std::map<std::uint16_t, std::string> raw_;
    pelonet::GetScoreFriendsRequest last_friends_;
    // A counter instead of real time keeps dates and rankings the same in every run.
    std::uint64_t clock_ = 0;
};

} // namespace NpHandlerTest
