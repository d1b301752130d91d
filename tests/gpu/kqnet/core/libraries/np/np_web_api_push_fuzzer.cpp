// Outside input of the web-API push path: the base64 text of an NP id, and push events of any
// keys, values and counts matched against filters of any data types and key lists, delivered to
// callbacks that read every record they are given and, as the input says, unregister themselves,
// delete their user context, terminate the library or pump again from inside the drain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/libraries/np/np_web_api/np_web_api.h"

namespace {

using namespace Libraries::Np::NpWebApi;

// Reads the fuzz input from front to back. Once it is used up, Byte gives 0 and Text gives an
// empty text, so a short input still runs to the end with every remaining choice at its zero case.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    /// A text of up to `max` bytes, its length taken from the input.
    std::string Text(std::size_t max) {
        // A braced list is evaluated left to right, so the length byte is consumed before the
        // remaining size is measured. With `max` 8 and a length byte of 20, 20 % 9 asks for 2
        // bytes, or fewer if fewer are left.
        const std::size_t n = std::min<std::size_t>({Byte() % (max + 1), size_ - pos_});
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

std::size_t g_touched = 0;

// What the plain callback does after reading its records.
enum class Action { None, UnregisterSelf, DeleteUser, Terminate, Pump };
Action g_action = Action::None;
// Plain is handed no library id, so FuzzPush leaves it here for the Terminate action.
s32 g_lib = 0;
// How many drains started by Plain are currently nested.
int g_depth = 0;

// A length of 0 reads nothing, so the pointer does not matter then.
void Touch(const void* p, u64 n) {
    // Every byte read, so that a record pointing outside its storage shows.
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (u64 i = 0; i < n; ++i) {
        g_touched += bytes[i];
    }
}

void TouchType(const OrbisNpWebApiPushEventDataType* type) {
    // FuzzPush sends types of up to 70 bytes, so a type that was not cut and terminated by index
    // 64 is caught here.
    if (type->val[64] != '\0') {
        std::abort();
    }
    Touch(type, sizeof(*type));
}

// Addresses, online ids, the name and the data may each be null in an extended call. The data type
// may not, and the pair array follows its count.
void Extd(s32, s32, const char* name, u32, const Libraries::Np::OrbisNpPeerAddressA* to,
          const Libraries::Np::OrbisNpOnlineId* to_id, const Libraries::Np::OrbisNpPeerAddressA* from,
          const Libraries::Np::OrbisNpOnlineId* from_id, const OrbisNpWebApiPushEventDataType* type, const char* data,
          u64 len, const OrbisNpWebApiExtdPushEventExtdData* entries, u64 count, void*) {
    if (name != nullptr) {
        Touch(name, std::strlen(name));
    }
    for (const void* p : {static_cast<const void*>(to), static_cast<const void*>(from)}) {
        if (p != nullptr) {
            Touch(p, sizeof(Libraries::Np::OrbisNpPeerAddressA));
        }
    }
    for (const void* p : {static_cast<const void*>(to_id), static_cast<const void*>(from_id)}) {
        if (p != nullptr) {
            Touch(p, sizeof(Libraries::Np::OrbisNpOnlineId));
        }
    }
    TouchType(type);
    if (data != nullptr) {
        Touch(data, len);
    }
    // A null array must come with count 0 and a real one with at least one entry; either mismatch
    // aborts before the loop below relies on the count.
    if ((entries == nullptr) != (count == 0)) {
        std::abort();
    }
    for (u64 i = 0; i < count; ++i) {
        // Event keys run up to 48 bytes, so a long one has to arrive cut to 32 characters and
        // terminated.
        if (entries[i].extdDataKey.val[32] != '\0') {
            std::abort();
        }
        Touch(&entries[i], sizeof(entries[i]));
        Touch(entries[i].pData, entries[i].dataLen);
    }
}

// Unlike Extd, both addresses are read without a null check, so delivery has to pass a record for
// each even when the event names nobody.
void Service(s32, s32, const char* name, u32, const PushPeerAddress* to, const PushPeerAddress* from,
             const OrbisNpWebApiPushEventDataType* type, const char* data, u64 len, void*) {
    if (name != nullptr) {
        Touch(name, std::strlen(name));
    }
    Touch(to, sizeof(*to));
    Touch(from, sizeof(*from));
    TouchType(type);
    if (data != nullptr) {
        Touch(data, len);
    }
}

// The records are read before the action runs, because the action may remove the callback, its
// user context or the whole library.
void Plain(s32 user, s32 callback, const PushPeerAddress* to, const PushPeerAddress* from,
           const OrbisNpWebApiPushEventDataType* type, const char* data, u64 len, void*) {
    Touch(to, sizeof(*to));
    Touch(from, sizeof(*from));
    TouchType(type);
    if (data != nullptr) {
        Touch(data, len);
    }
    switch (g_action) {
    case Action::None:
        break;
    case Action::UnregisterSelf:
        unregisterPushEventCallback(user, callback);
        break;
    case Action::DeleteUser:
        deleteUserContext(user);
        break;
    case Action::Terminate:
        terminateContext(g_lib);
        break;
    case Action::Pump:
        // The outer call pumps at depth 0 and a nested one at depth 1; a call at depth 2 pumps no
        // further, which bounds the recursion whatever is queued.
        if (g_depth < 2) {
            ++g_depth;
            DrainPushEvents();
            --g_depth;
        }
        break;
    }
}

void FuzzNpId(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const NpIdParts parts = ParseNpIdText(text);
    // Four base64 digits carry three bytes: nothing decodes to more than the text allows.
    if (parts.handle.size() + parts.opt.size() > size * 3 / 4 + 1) {
        // Five characters, for example, allow 5 * 3 / 4 + 1 = 4 decoded bytes for both parts
        // together.
        std::abort();
    }
    Libraries::Np::OrbisNpId id{};
    // The public function takes a C string, so the text ends at its first zero byte. Without one,
    // find gives npos and the whole text is kept.
    std::string terminated = text.substr(0, text.find('\0'));
    // Success is demanded for any text, including one that is not valid base64.
    if (sceNpWebApiUtilityParseNpId(terminated.c_str(), &id) != 0 || id.reserved[0] != 1 || id.handle.term != 0) {
        std::abort();
    }
}

void FuzzPush(Bytes in) {
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    g_lib = lib;
    // The remainder 0 to 4 covers the five enumerators exactly, so the cast cannot leave the enum.
    g_action = static_cast<Action>(in.Byte() % 5);
    const s32 user = createUserContext(lib, 1);
    const s32 handle = createHandle(lib);
    // Filters of up to four data types, each with up to four keys.
    const std::size_t n_params = 1 + in.Byte() % 4;
    // Sized once and not grown later, because extd[i].pExtdDataKey points into keys[i] until the
    // filters are created.
    std::vector<std::vector<OrbisNpWebApiExtdPushEventExtdDataKey>> keys(n_params);
    std::vector<OrbisNpWebApiExtdPushEventFilterParameter> extd(n_params);
    std::vector<OrbisNpWebApiPushEventFilterParameter> plain(n_params);
    for (std::size_t i = 0; i < n_params; ++i) {
        const std::string type = in.Text(66);
        // A text of 65 or 66 bytes also fills index 64, so filters are tried with types that have
        // no terminator there.
        std::memcpy(extd[i].dataType.val, type.data(), std::min<std::size_t>(type.size(), 65));
        plain[i].dataType = extd[i].dataType;
        keys[i].resize(in.Byte() % 5);
        for (auto& key : keys[i]) {
            const std::string text = in.Text(34);
            std::memcpy(key.val, text.data(), std::min<std::size_t>(text.size(), 33));
        }
        // data() of an empty vector need not be null, so the null that goes with count 0 is
        // written out.
        extd[i].pExtdDataKey = keys[i].empty() ? nullptr : keys[i].data();
        extd[i].extdDataKeyNum = keys[i].size();
    }
    const s32 extd_filter =
        createExtendedPushEventFilter(lib, handle, nullptr, kNoServiceLabel, extd.data(), extd.size(), false);
    const s32 service_filter = createServicePushEventFilter(
        lib, handle, nullptr, kNoServiceLabel,
        reinterpret_cast<const OrbisNpWebApiServicePushEventFilterParameter*>(plain.data()), plain.size());
    const s32 plain_filter = createPushEventFilter(lib, plain.data(), plain.size());
    registerExtdPushEventCallback(user, extd_filter, &Extd, nullptr, nullptr);
    registerServicePushEventCallback(user, service_filter, &Service, nullptr, nullptr, nullptr);
    // Two plain callbacks, so that one may take the other's context away.
    registerPushEventCallback(user, plain_filter, &Plain, nullptr);
    registerPushEventCallback(user, plain_filter, &Plain, nullptr);

    const std::size_t n_events = 1 + in.Byte() % 4;
    for (std::size_t e = 0; e < n_events; ++e) {
        PushEventInput ev;
        // Only user 1 has a context, so events for user 0 must find no callback.
        ev.targetUserId = in.Byte() % 2;
        // The filters above carry no service name, so an event with one exercises the path where
        // nothing matches.
        ev.npServiceName = in.Byte() % 4 == 0 ? in.Text(8) : std::string{};
        ev.dataType = in.Text(70);
        ev.data = in.Text(64);
        ev.hasFrom = in.Byte() % 2 != 0;
        ev.toAccountId = in.Byte();
        ev.fromAccountId = in.Byte();
        const std::size_t pairs = in.Byte() % 8;
        for (std::size_t p = 0; p < pairs; ++p) {
            std::string key = in.Text(48);
            // The key is read in its own statement because argument evaluation order is
            // unspecified; two Text calls in one argument list could split the same input
            // differently from compiler to compiler.
            ev.extdData.emplace_back(std::move(key), in.Text(32));
        }
        EnqueuePushEvent(ev);
    }
    DrainPushEvents();
    // The Terminate action may already have ended this library, so the result is ignored;
    // otherwise this keeps contexts from piling up over the runs.
    terminateContext(lib);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The lowest bit of the first byte picks the target and the rest is its input. A single byte
    // is a valid case: it gives an empty id text or a push run of all zeros.
    if (data[0] % 2 != 0) {
        FuzzNpId(data + 1, size - 1);
    } else {
        FuzzPush(Bytes(data + 1, size - 1));
    }
    return 0;
}
