// Title storage for the scripted game server: variables and data slots kept in memory per owner
// and slot, friends lists per account, and 16 read-only title small storage slots, answering
// commands 201 to 214 as the service does. Queries over many users answer one row per listed user
// in the order listed; friends queries list the friends (and the caller when asked) whose slot is
// set, sorted by date or value, then paged from the start offset, with the count of all of them. Every write is authorised by the session's own account, never by the owner fields
// the request carries; server errors and raw bodies on cue.
// Atomic updates: add-and-get adds; try-and-set sets when `operand OP current` holds for the
// operation type (1 equal, 2 not equal, 3 greater, 4 greater or equal, 5 less, 6 less or equal),
// the operand being the compare value when one is sent, else the new value. The last-changed date
// and author conditions must equal the slot's last change (an unset slot: date 0, author 0);
// anything else is CondFail and leaves the slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "np_game_server.h"
#include "pelonet/pelonet.pb.h"

namespace NpHandlerTest {

class TusStorage {
public:
    struct Variable {
        std::int64_t value = 0;
        std::int64_t old = 0;
        std::uint64_t date = 0;
        std::uint64_t author = 0;
    };
    struct Data {
        std::string bytes;
        std::string info;
        std::uint64_t date = 0;
        std::uint64_t author = 0;
    };
    /// An owner: a virtual user's name, or an account.
    using Owner = std::string;

    TusStorage() {
        for (int slot = 0; slot < 16; ++slot) {
            tss_[slot] = "tss slot " + std::to_string(slot);
        }
    }

    /// Answers for a server whose signed-in account is `npid` with account id `account`.
    GameServer::Answer For(std::string npid, std::uint64_t account) {
        {
            std::scoped_lock lock{mutex_};
            accounts_[npid] = account;
        }
        return [this, npid, account](const RawFrame& frame) { return Answer(frame, npid, account); };
    }
    /// Seeds title small storage slot `slot`.
    void SetTss(int slot, std::string content) {
        std::scoped_lock lock{mutex_};
        tss_[slot] = std::move(content);
    }
    /// Makes `npid` a known account (another player).
    void AddAccount(const std::string& npid, std::uint64_t account) {
        std::scoped_lock lock{mutex_};
        accounts_[npid] = account;
    }
    /// The friends of `npid`, by online id.
    void SetFriends(const std::string& npid, std::vector<std::string> friends) {
        std::scoped_lock lock{mutex_};
        friends_[npid] = std::move(friends);
    }
    std::optional<Variable> VariableOf(std::uint64_t account, int slot) {
        std::scoped_lock lock{mutex_};
        const auto it = variables_.find({AccountOwner(account), slot});
        return it == variables_.end() ? std::nullopt : std::optional<Variable>(it->second);
    }
    std::optional<Data> DataOf(std::uint64_t account, int slot) {
        std::scoped_lock lock{mutex_};
        const auto it = data_.find({AccountOwner(account), slot});
        return it == data_.end() ? std::nullopt : std::optional<Data>(it->second);
    }
    void SetVariable(std::uint64_t account, int slot, Variable v) {
        std::scoped_lock lock{mutex_};
        variables_[{AccountOwner(account), slot}] = v;
    }
    /// The next reply of `command` carries this error byte instead.
    void FailNext(std::uint16_t command, std::uint8_t error) {
        std::scoped_lock lock{mutex_};
        errors_[command] = error;
    }
    /// The next reply of `command` is this body (behind error byte 0).
    void RawNext(std::uint16_t command, std::string body) {
        std::scoped_lock lock{mutex_};
        raw_[command] = std::move(body);
    }
    /// Replies are held back (for timeouts and aborts).
    std::atomic<bool> hold{false};

private:
    static constexpr std::uint8_t kUnauthorized = 23;
    static constexpr std::uint8_t kNotFound = 26;
    static constexpr std::uint8_t kCondFail = 32;

    static Owner AccountOwner(std::uint64_t account) {
        return "a:" + std::to_string(account);
    }
    static std::string MessageOf(const RawFrame& frame) {
        const std::uint32_t n = static_cast<std::uint32_t>(ReadLe(frame.payload, 12, 4));
        return frame.payload.substr(16, n);
    }
    static std::string Error(std::uint8_t error) {
        return std::string(1, static_cast<char>(error));
    }
    static std::string Ok(const std::string& message) {
        return std::string(1, '\0') + Blob(message);
    }

    /// Whose slots a request names: a virtual user, an account, or an account found by online id.
    std::optional<Owner> OwnerOf(const std::string& npid, std::int64_t account, const std::string& vuser) const {
        if (!vuser.empty()) {
            return "v:" + vuser;
        }
        if (account != 0) {
            return AccountOwner(static_cast<std::uint64_t>(account));
        }
        const auto it = accounts_.find(npid);
        if (it == accounts_.end()) {
            return std::nullopt;
        }
        return AccountOwner(it->second);
    }
    /// A write by the session of `self`: its own slots and virtual users only.
    static bool MayWrite(const Owner& owner, std::uint64_t self) {
        return owner.starts_with("v:") || owner == AccountOwner(self);
    }
    std::string NameOf(const Owner& owner) const {
        for (const auto& [npid, account] : accounts_) {
            if (AccountOwner(account) == owner) {
                return npid;
            }
        }
        return owner.starts_with("v:") || owner.starts_with("?:") ? owner.substr(2) : std::string{};
    }
    std::uint64_t AccountOfOwner(const Owner& owner) const {
        return owner.starts_with("a:") ? std::stoull(owner.substr(2)) : 0;
    }
    void PutVariable(pelonet::TusVariable* out, const Owner& owner, int slot) const {
        out->set_ownernpid(NameOf(owner));
        out->set_owneraccountid(static_cast<std::int64_t>(AccountOfOwner(owner)));
        const auto it = variables_.find({owner, slot});
        if (it == variables_.end()) {
            return;
        }
        out->set_set(true);
        out->set_variable(it->second.value);
        out->set_oldvariable(it->second.old);
        out->set_lastchangeddate(it->second.date);
        out->set_lastchangedauthoraccountid(static_cast<std::int64_t>(it->second.author));
        out->set_lastchangedauthornpid(NameOf(AccountOwner(it->second.author)));
    }
    void PutStatus(pelonet::TusDataStatus* out, const Owner& owner, int slot) const {
        out->set_ownernpid(NameOf(owner));
        out->set_owneraccountid(static_cast<std::int64_t>(AccountOfOwner(owner)));
        const auto it = data_.find({owner, slot});
        if (it == data_.end()) {
            return;
        }
        out->set_set(true);
        out->set_datasize(it->second.bytes.size());
        out->set_info(it->second.info);
        out->set_lastchangeddate(it->second.date);
        out->set_lastchangedauthoraccountid(static_cast<std::int64_t>(it->second.author));
        out->set_lastchangedauthornpid(NameOf(AccountOwner(it->second.author)));
    }

    /// Parses a request naming one owner's slots and finds the owner; the refusal reply when the
    /// owner is unknown, or when a write names slots that are not the session's own.
    template <typename Request>
    std::optional<std::string> Open(const std::string& message, Request& req, Owner& owner, std::uint64_t self,
                                    bool write) const {
        req.ParseFromString(message);
        const auto found = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
        if (!found) {
            return Error(kNotFound);
        }
        if (write && !MayWrite(*found, self)) {
            return Error(kUnauthorized);
        }
        owner = *found;
        return std::nullopt;
    }
    template <typename Request>
    bool ConditionsHold(const Request& req, const Owner& owner, int slot) const {
        const auto it = variables_.find({owner, slot});
        const std::uint64_t date = it == variables_.end() ? 0 : it->second.date;
        const std::uint64_t author = it == variables_.end() ? 0 : it->second.author;
        if (req.hasdatecheck() && req.islastchangeddate() != date) {
            return false;
        }
        if (req.hasauthorcheck()) {
            std::uint64_t wanted = static_cast<std::uint64_t>(req.islastchangedauthor());
            if (!req.islastchangedauthornpid().empty()) {
                const auto a = accounts_.find(req.islastchangedauthornpid());
                wanted = a == accounts_.end() ? 0 : a->second;
            }
            if (wanted != author) {
                return false;
            }
        }
        return true;
    }
    static bool Compares(int opeType, std::int64_t operand, std::int64_t current) {
        switch (opeType) {
        case 1:
            return operand == current;
        case 2:
            return operand != current;
        case 3:
            return operand > current;
        case 4:
            return operand >= current;
        case 5:
            return operand < current;
        case 6:
            return operand <= current;
        default:
            return false;
        }
    }
    std::int64_t Current(const Owner& owner, int slot) const {
        const auto it = variables_.find({owner, slot});
        return it == variables_.end() ? 0 : it->second.value;
    }
    void Store(const Owner& owner, int slot, std::int64_t value, std::uint64_t self) {
        Variable& v = variables_[{owner, slot}];
        v = Variable{value, v.value, ++clock_, self};
    }
    /// Stores `value` and answers with the slot's new row.
    std::string Updated(const Owner& owner, int slot, std::int64_t value, std::uint64_t self) {
        Store(owner, slot, value, self);
        pelonet::TusVariableResponse resp;
        PutVariable(resp.add_variables(), owner, slot);
        return Ok(resp.SerializeAsString());
    }
    /// One row per slot asked for.
    template <typename Request, typename Response, typename Put>
    std::optional<std::string> Rows(const std::string& message, std::uint64_t self, Put put) const {
        Request req;
        Owner owner;
        if (auto refused = Open(message, req, owner, self, false)) {
            return refused;
        }
        Response resp;
        for (const int slot : req.slotids()) {
            put(resp, owner, slot);
        }
        return Ok(resp.SerializeAsString());
    }
    template <typename Request, typename Map>
    std::optional<std::string> Erase(const std::string& message, std::uint64_t self, Map& map) const {
        Request req;
        Owner owner;
        if (auto refused = Open(message, req, owner, self, true)) {
            return refused;
        }
        for (const int slot : req.slotids()) {
            map.erase({owner, slot});
        }
        return std::string(1, '\0');
    }

    /// The owners a query over listed users names, in the order listed; an unknown online id stands
    /// for an owner without slots.
    template <typename Request>
    std::vector<Owner> Listed(const Request& req) const {
        std::vector<Owner> owners;
        for (const std::string& npid : req.ownernpids()) {
            owners.push_back(OwnerOf(npid, 0, "").value_or("?:" + npid));
        }
        for (const std::string& vuser : req.virtualusers()) {
            owners.push_back("v:" + vuser);
        }
        for (const std::int64_t account : req.owneraccountids()) {
            owners.push_back(AccountOwner(static_cast<std::uint64_t>(account)));
        }
        return owners;
    }
    /// The friends of `npid` (and `npid` itself when asked) whose slot is set in `map`, sorted
    /// (1 newest first, 2 oldest first, 3 largest value first, 4 smallest first), and their count.
    template <typename Request, typename Map, typename Value>
    std::pair<std::vector<Owner>, std::uint32_t> FriendsPage(const Request& req, const std::string& npid,
                                                             const Map& map, Value value) const {
        std::vector<std::string> names;
        if (const auto it = friends_.find(npid); it != friends_.end()) {
            names = it->second;
        }
        if (req.includeself()) {
            names.push_back(npid);
        }
        std::vector<Owner> owners;
        for (const std::string& name : names) {
            const auto owner = OwnerOf(name, 0, "");
            if (owner && map.contains({*owner, req.slotid()})) {
                owners.push_back(*owner);
            }
        }
        const auto key = [&](const Owner& o) {
            const auto& entry = map.at({o, req.slotid()});
            return req.sorttype() >= 3 ? value(entry) : static_cast<std::int64_t>(entry.date);
        };
        const bool descending = req.sorttype() == 1 || req.sorttype() == 3;
        std::stable_sort(owners.begin(), owners.end(), [&](const Owner& a, const Owner& b) {
            return descending ? key(a) > key(b) : key(a) < key(b);
        });
        const auto total = static_cast<std::uint32_t>(owners.size());
        const std::size_t first = std::min<std::size_t>(req.startoffset(), owners.size());
        const std::size_t last = std::min<std::size_t>(first + req.max(), owners.size());
        return {std::vector<Owner>(owners.begin() + static_cast<std::ptrdiff_t>(first),
                                   owners.begin() + static_cast<std::ptrdiff_t>(last)),
                total};
    }

    std::optional<std::string> Answer(const RawFrame& frame, const std::string& npid, std::uint64_t self) {
        std::scoped_lock lock{mutex_};
        if (hold) {
            return std::nullopt;
        }
        if (const auto e = errors_.find(frame.command); e != errors_.end()) {
            const std::uint8_t error = e->second;
            errors_.erase(e);
            return Error(error);
        }
        if (const auto r = raw_.find(frame.command); r != raw_.end()) {
            std::string body = std::string(1, '\0') + r->second;
            raw_.erase(r);
            return body;
        }
        const std::string message = MessageOf(frame);
        Owner owner;
        switch (frame.command) {
        case 201: {
            pelonet::TusSetDataRequest req;
            if (auto refused = Open(message, req, owner, self, true)) {
                return refused;
            }
            data_[{owner, req.slotid()}] = Data{req.data(), req.info(), ++clock_, self};
            return std::string(1, '\0');
        }
        case 202: {
            pelonet::TusGetDataRequest req;
            if (auto refused = Open(message, req, owner, self, false)) {
                return refused;
            }
            pelonet::TusGetDataResponse resp;
            PutStatus(resp.mutable_status(), owner, req.slotid());
            if (const auto it = data_.find({owner, req.slotid()}); it != data_.end()) {
                resp.set_data(it->second.bytes);
            }
            return Ok(resp.SerializeAsString());
        }
        case 203: {
            pelonet::TusSetMultiSlotVariableRequest req;
            if (auto refused = Open(message, req, owner, self, true)) {
                return refused;
            }
            for (int i = 0; i < req.slotids_size() && i < req.values_size(); ++i) {
                Store(owner, req.slotids(i), req.values(i), self);
            }
            return std::string(1, '\0');
        }
        case 204:
            return Rows<pelonet::TusGetMultiSlotVariableRequest, pelonet::TusVariableResponse>(
                message, self, [this](auto& resp, const Owner& o, int slot) { PutVariable(resp.add_variables(), o, slot); });
        case 206:
            return Rows<pelonet::TusGetMultiSlotDataStatusRequest, pelonet::TusDataStatusResponse>(
                message, self, [this](auto& resp, const Owner& o, int slot) { PutStatus(resp.add_statuses(), o, slot); });
        case 205: {
            pelonet::TusAddAndGetVariableRequest req;
            if (auto refused = Open(message, req, owner, self, true)) {
                return refused;
            }
            if (!ConditionsHold(req, owner, req.slotid())) {
                return Error(kCondFail);
            }
            return Updated(owner, req.slotid(), Current(owner, req.slotid()) + req.invalue(), self);
        }
        case 211: {
            pelonet::TusTryAndSetVariableRequest req;
            if (auto refused = Open(message, req, owner, self, true)) {
                return refused;
            }
            const std::int64_t operand = req.hascompare() ? req.comparevalue() : req.value();
            if (!ConditionsHold(req, owner, req.slotid()) ||
                !Compares(req.opetype(), operand, Current(owner, req.slotid()))) {
                return Error(kCondFail);
            }
            return Updated(owner, req.slotid(), req.value(), self);
        }
        case 207:
        case 210: {
            pelonet::TusGetMultiUserVariableRequest vreq;
            pelonet::TusGetMultiUserDataStatusRequest sreq;
            if (frame.command == 210 ? !vreq.ParseFromString(message) : !sreq.ParseFromString(message)) {
                return Error(1);
            }
            if (frame.command == 210) {
                pelonet::TusVariableResponse resp;
                for (const Owner& o : Listed(vreq)) {
                    PutVariable(resp.add_variables(), o, vreq.slotid());
                }
                return Ok(resp.SerializeAsString());
            }
            pelonet::TusDataStatusResponse resp;
            for (const Owner& o : Listed(sreq)) {
                PutStatus(resp.add_statuses(), o, sreq.slotid());
            }
            return Ok(resp.SerializeAsString());
        }
        case 212: {
            pelonet::TusGetFriendsVariableRequest req;
            req.ParseFromString(message);
            const auto [owners, total] =
                FriendsPage(req, npid, variables_, [](const Variable& v) { return v.value; });
            pelonet::TusVariableResponse resp;
            for (const Owner& o : owners) {
                PutVariable(resp.add_variables(), o, req.slotid());
            }
            resp.set_total(total);
            return Ok(resp.SerializeAsString());
        }
        case 208: {
            pelonet::TusGetFriendsDataStatusRequest req;
            req.ParseFromString(message);
            const auto [owners, total] = FriendsPage(req, npid, data_, [](const Data& d) {
                return static_cast<std::int64_t>(d.bytes.size());
            });
            pelonet::TusDataStatusResponse resp;
            for (const Owner& o : owners) {
                PutStatus(resp.add_statuses(), o, req.slotid());
            }
            resp.set_total(total);
            return Ok(resp.SerializeAsString());
        }
        case 209:
            return Erase<pelonet::TusDeleteMultiSlotDataRequest>(message, self, data_);
        case 213:
            return Erase<pelonet::TusDeleteMultiSlotVariableRequest>(message, self, variables_);
        case 214: {
            pelonet::TssGetDataRequest req;
            req.ParseFromString(message);
            const auto it = tss_.find(req.slotid());
            if (it == tss_.end()) {
                return Error(kNotFound);
            }
            const std::string& content = it->second;
            std::size_t first = req.hasoffset() ? static_cast<std::size_t>(req.offset()) : 0;
            std::size_t last = req.haslastbyte() ? static_cast<std::size_t>(req.lastbyte()) + 1 : content.size();
            first = std::min(first, content.size());
            last = std::clamp(last, first, content.size());
            pelonet::TssGetDataResponse resp;
            const std::uint64_t modified = 1000 + static_cast<std::uint64_t>(req.slotid());
            resp.set_lastmodified(modified);
            resp.set_contentlength(content.size());
            // If-modified-since (type 0): nothing when the slot is no newer. If-range (type 1): the
            // whole content when the slot changed since.
            if (req.hasifparam() && req.iftype() == 0 && modified <= req.iflastmodified()) {
                resp.set_statuscodetype(2);
                return Ok(resp.SerializeAsString());
            }
            if (req.hasifparam() && req.iftype() == 1 && modified != req.iflastmodified()) {
                first = 0;
                last = content.size();
            }
            resp.set_statuscodetype(first > 0 || last < content.size() ? 1 : 0);
            resp.set_data(content.substr(first, last - first));
            return Ok(resp.SerializeAsString());
        }
        default:
            return std::nullopt;
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::uint64_t> accounts_;
    std::map<std::pair<Owner, int>, Variable> variables_;
    std::map<std::pair<Owner, int>, Data> data_;
    std::map<int, std::string> tss_;
    std::map<std::string, std::vector<std::string>> friends_;
    std::map<std::uint16_t, std::uint8_t> errors_;
    std::map<std::uint16_t, std::string> raw_;
    std::uint64_t clock_ = 0;
};

} // namespace NpHandlerTest
