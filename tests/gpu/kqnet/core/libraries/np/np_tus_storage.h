// Title storage for the scripted game server: variables and data slots kept in memory per owner
// and slot, and 16 read-only title small storage slots, answering commands 201 to 214 as the
// service does. Every write is authorised by the session's own account, never by the owner fields
// the request carries; server errors and raw bodies on cue.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
    /// Makes `npid` a known account (another player).
    void AddAccount(const std::string& npid, std::uint64_t account) {
        std::scoped_lock lock{mutex_};
        accounts_[npid] = account;
    }
    std::optional<Variable> VariableOf(std::uint64_t account, int slot) {
        std::scoped_lock lock{mutex_};
        const auto it = variables_.find({AccountOwner(account), slot});
        return it == variables_.end() ? std::nullopt : std::optional<Variable>(it->second);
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
        return owner.starts_with("v:") ? owner.substr(2) : std::string{};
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
        (void)npid;
        const std::string message = MessageOf(frame);
        switch (frame.command) {
        case 201: {
            pelonet::TusSetDataRequest req;
            req.ParseFromString(message);
            const auto owner = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
            if (!owner) {
                return Error(kNotFound);
            }
            if (!MayWrite(*owner, self)) {
                return Error(kUnauthorized);
            }
            data_[{*owner, req.slotid()}] = Data{req.data(), req.info(), ++clock_, self};
            return std::string(1, '\0');
        }
        case 202: {
            pelonet::TusGetDataRequest req;
            req.ParseFromString(message);
            const auto owner = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
            if (!owner) {
                return Error(kNotFound);
            }
            pelonet::TusGetDataResponse resp;
            PutStatus(resp.mutable_status(), *owner, req.slotid());
            if (const auto it = data_.find({*owner, req.slotid()}); it != data_.end()) {
                resp.set_data(it->second.bytes);
            }
            return Ok(resp.SerializeAsString());
        }
        case 203: {
            pelonet::TusSetMultiSlotVariableRequest req;
            req.ParseFromString(message);
            const auto owner = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
            if (!owner) {
                return Error(kNotFound);
            }
            if (!MayWrite(*owner, self)) {
                return Error(kUnauthorized);
            }
            for (int i = 0; i < req.slotids_size() && i < req.values_size(); ++i) {
                Variable& v = variables_[{*owner, req.slotids(i)}];
                v = Variable{req.values(i), v.value, ++clock_, self};
            }
            return std::string(1, '\0');
        }
        case 204: {
            pelonet::TusGetMultiSlotVariableRequest req;
            req.ParseFromString(message);
            const auto owner = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
            if (!owner) {
                return Error(kNotFound);
            }
            pelonet::TusVariableResponse resp;
            for (const int slot : req.slotids()) {
                PutVariable(resp.add_variables(), *owner, slot);
            }
            return Ok(resp.SerializeAsString());
        }
        case 205:
        case 211: {
            std::string owner_npid, vuser;
            std::int64_t account = 0, value = 0, compare = 0;
            int slot = 0, ope = 0;
            bool has_compare = false, add = frame.command == 205;
            if (add) {
                pelonet::TusAddAndGetVariableRequest req;
                req.ParseFromString(message);
                owner_npid = req.ownernpid(), vuser = req.virtualuser(), account = req.owneraccountid();
                slot = req.slotid(), value = req.invalue();
            } else {
                pelonet::TusTryAndSetVariableRequest req;
                req.ParseFromString(message);
                owner_npid = req.ownernpid(), vuser = req.virtualuser(), account = req.owneraccountid();
                slot = req.slotid(), value = req.value(), ope = req.opetype();
                has_compare = req.hascompare(), compare = req.comparevalue();
            }
            const auto owner = OwnerOf(owner_npid, account, vuser);
            if (!owner) {
                return Error(kNotFound);
            }
            if (!MayWrite(*owner, self)) {
                return Error(kUnauthorized);
            }
            // Try-and-set with a comparison: operation 0 sets only when the stored value equals it.
            const auto stored = variables_.find({*owner, slot});
            const std::int64_t current = stored == variables_.end() ? 0 : stored->second.value;
            if (!add && has_compare && ope == 0 && current != compare) {
                return Error(kCondFail);
            }
            Variable& v = variables_[{*owner, slot}];
            v = Variable{add ? v.value + value : value, v.value, ++clock_, self};
            pelonet::TusVariableResponse resp;
            PutVariable(resp.add_variables(), *owner, slot);
            return Ok(resp.SerializeAsString());
        }
        case 206: {
            pelonet::TusGetMultiSlotDataStatusRequest req;
            req.ParseFromString(message);
            const auto owner = OwnerOf(req.ownernpid(), req.owneraccountid(), req.virtualuser());
            if (!owner) {
                return Error(kNotFound);
            }
            pelonet::TusDataStatusResponse resp;
            for (const int slot : req.slotids()) {
                PutStatus(resp.add_statuses(), *owner, slot);
            }
            return Ok(resp.SerializeAsString());
        }
        case 209:
        case 213: {
            std::string owner_npid, vuser;
            std::int64_t account = 0;
            std::vector<int> slots;
            if (frame.command == 209) {
                pelonet::TusDeleteMultiSlotDataRequest req;
                req.ParseFromString(message);
                owner_npid = req.ownernpid(), vuser = req.virtualuser(), account = req.owneraccountid();
                slots.assign(req.slotids().begin(), req.slotids().end());
            } else {
                pelonet::TusDeleteMultiSlotVariableRequest req;
                req.ParseFromString(message);
                owner_npid = req.ownernpid(), vuser = req.virtualuser(), account = req.owneraccountid();
                slots.assign(req.slotids().begin(), req.slotids().end());
            }
            const auto owner = OwnerOf(owner_npid, account, vuser);
            if (!owner) {
                return Error(kNotFound);
            }
            if (!MayWrite(*owner, self)) {
                return Error(kUnauthorized);
            }
            for (const int slot : slots) {
                if (frame.command == 209) {
                    data_.erase({*owner, slot});
                } else {
                    variables_.erase({*owner, slot});
                }
            }
            return std::string(1, '\0');
        }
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
            resp.set_statuscodetype(first > 0 || last < content.size() ? 1 : 0);
            resp.set_lastmodified(1000 + static_cast<std::uint64_t>(req.slotid()));
            resp.set_contentlength(content.size());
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
    std::map<std::uint16_t, std::uint8_t> errors_;
    std::map<std::uint16_t, std::string> raw_;
    std::uint64_t clock_ = 0;
};

} // namespace NpHandlerTest
