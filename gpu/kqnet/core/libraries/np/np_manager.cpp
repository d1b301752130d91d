// NP start-up, the state-event queue and the game's state callbacks.
#include "core/libraries/np/np_manager.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kqnet_settings.h"
#include "shim/common/assert.h"
#include "shim/core/kernel.h"

namespace Libraries::Np::NpManager {

namespace {

// One state change waiting for the game to check callbacks. np_id holds a real id only when
// has_np_id is set, which happens for SignedIn alone; otherwise it is zeroed.
struct PendingNpStateEvent {
    s32 user_id;
    OrbisNpState state;
    OrbisNpId np_id;
    bool has_np_id;
};

struct LegacyNpStateCallback {
    OrbisNpStateCallback func = nullptr;
    void* userdata = nullptr;
};
// The position of an entry plus one is the id the game holds, so entries are cleared in place and
// never moved.
struct NpStateCallbackAEntry {
    OrbisNpStateCallbackA func = nullptr;
    void* userdata = nullptr;
    bool in_use = false;
};
struct NpStateCallbackForNpToolkit {
    OrbisNpStateCallbackForNpToolkit func = nullptr;
    void* userdata = nullptr;
};
struct NpReachabilityStateCallback {
    OrbisNpReachabilityStateCallback func = nullptr;
    void* userdata = nullptr;
};

constexpr std::size_t kStateCallbackSlots = 8;

// The session handler's worker may still queue an event (a dropped connection) while the process
// exits: the queue and its lock live for the whole process, never destroyed.
std::mutex& g_np_state_events_mutex = *new std::mutex;
// Kept in arrival order, so the game sees a user's sign-in and sign-out in the order they were
// queued.
std::deque<PendingNpStateEvent>& g_np_state_events = *new std::deque<PendingNpStateEvent>;
// Read without the mutex on the per-frame path: a check with nothing queued takes no lock.
std::atomic<bool> g_np_state_events_pending{false};

// Guards the four registrations below and the reachability map. Only the dispatch holds it
// together with the queue mutex, and it takes both in one scoped_lock, which cannot deadlock on
// their order.
std::mutex g_np_state_callbacks_mutex;
LegacyNpStateCallback g_legacy_cb;
std::array<NpStateCallbackAEntry, kStateCallbackSlots> g_np_state_callbacks;
NpStateCallbackForNpToolkit g_toolkit_cb;
NpReachabilityStateCallback g_reachability_cb;
// The state last reported for each user, so that the reachability callback hears changes and not
// every event.
std::map<s32, OrbisNpReachabilityState> g_np_reachability_last;

std::mutex g_np_callbacks_mutex;
std::map<std::string, std::function<void()>> g_np_callbacks;
// Lets a callback check with no library work registered return without the mutex. Changed only
// under that mutex, together with the map.
std::atomic<bool> g_np_callbacks_any{false};

std::once_flag g_runtime_started;

// Takes the whole queue and a copy of the registrations under the locks, then calls the game with
// neither held. Events queued meanwhile, and registrations changed by a callback, count from the
// next batch. When two threads check at once, each event goes to only one of them.
void DispatchPendingNpStateCallbacks() {
    if (!g_np_state_events_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::deque<PendingNpStateEvent> events;
    LegacyNpStateCallback legacy;
    std::array<NpStateCallbackAEntry, kStateCallbackSlots> slots;
    NpStateCallbackForNpToolkit toolkit;
    NpReachabilityStateCallback reachability;
    std::vector<std::pair<s32, OrbisNpReachabilityState>> changes;
    {
        std::scoped_lock lock{g_np_state_events_mutex, g_np_state_callbacks_mutex};
        // Another thread may have emptied the queue between the flag check and this lock.
        if (g_np_state_events.empty()) {
            return;
        }
        events.swap(g_np_state_events);
        // Cleared under the queue mutex, which QueueNpStateEvent also holds when it sets the flag.
        // An event that arrives after the swap therefore leaves it true and is found by the next
        // check.
        g_np_state_events_pending.store(false, std::memory_order_release);
        legacy = g_legacy_cb;
        slots = g_np_state_callbacks;
        toolkit = g_toolkit_cb;
        reachability = g_reachability_cb;
        if (reachability.func != nullptr) {
            for (const PendingNpStateEvent& event : events) {
                // Any state other than SignedIn counts as Unavailable; Available is not reported
                // from here.
                const OrbisNpReachabilityState now = event.state == OrbisNpState::SignedIn
                                                         ? OrbisNpReachabilityState::Reachable
                                                         : OrbisNpReachabilityState::Unavailable;
                const auto last = g_np_reachability_last.find(event.user_id);
                // A user's first event is always a change, even to Unavailable. With no entry yet,
                // SignedIn, SignedIn, SignedOut yields two changes, Reachable and Unavailable,
                // while the state callbacks still get all three events.
                if (last != g_np_reachability_last.end() && last->second == now) {
                    continue;
                }
                g_np_reachability_last[event.user_id] = now;
                changes.emplace_back(event.user_id, now);
            }
        }
    }
    // The game's callbacks run with no lock held: they may register or unregister callbacks.
    for (PendingNpStateEvent& event : events) {
        if (legacy.func != nullptr) {
            // Only this callback is given the NpId. The pointer leads into the local batch, so it
            // is good only until the batch is done, and it is null when the event carries no id.
            legacy.func(event.user_id, event.state, event.has_np_id ? &event.np_id : nullptr, legacy.userdata);
        }
        for (const NpStateCallbackAEntry& slot : slots) {
            if (slot.in_use && slot.func != nullptr) {
                slot.func(event.user_id, event.state, slot.userdata);
            }
        }
        if (toolkit.func != nullptr) {
            toolkit.func(event.user_id, event.state, toolkit.userdata);
        }
    }
    // Reachability comes after every state callback of the batch. The list is filled only when a
    // function was registered at the time of the copy, so no null check is needed.
    for (const auto& [user_id, state] : changes) {
        reachability.func(user_id, state, reachability.userdata);
    }
}

void RunNamedCallbacks() {
    if (!g_np_callbacks_any.load(std::memory_order_acquire)) {
        return;
    }
    // Copied out so that a callback may check callbacks or register one without deadlocking.
    std::vector<std::function<void()>> callbacks;
    {
        std::scoped_lock lock{g_np_callbacks_mutex};
        callbacks.reserve(g_np_callbacks.size());
        for (const auto& entry : g_np_callbacks) {
            callbacks.push_back(entry.second);
        }
    }
    for (const auto& callback : callbacks) {
        callback();
    }
}

} // namespace

namespace {
// Written by start-up, read by every query without a lock.
std::atomic<u32> g_firmware_version{0xFFFFFFFFu};
std::atomic<bool> g_pelonet_enabled{false};
} // namespace

bool IsOnline() {
    return g_pelonet_enabled.load(std::memory_order_relaxed);
}

u32 CompiledSdkVersion() {
    return g_firmware_version.load(std::memory_order_relaxed);
}

// Both values are stored before the handler starts, so the sign-ins it sets off already see the
// right online flag and SDK version.
void InitializeRuntime() {
    s32 version = -1;
    const s32 status = Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version);
    ASSERT_MSG(status == 0, "Failed to get compiled SDK version.");
    g_firmware_version.store(static_cast<u32>(version), std::memory_order_relaxed);
    g_pelonet_enabled.store(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled(), std::memory_order_relaxed);
    std::call_once(g_runtime_started, [] {
        // Registered before the handler starts, so the start-up sign-in is the first event.
        NpHandler::GetInstance().RegisterStateCallback(
            [](int user_id, OrbisNpState state) { QueueNpStateEvent(user_id, state); }, nullptr);
        NpHandler::GetInstance().Initialize();
    });
}

void QueueNpStateEvent(int user_id, OrbisNpState state) {
    const bool signed_in = state == OrbisNpState::SignedIn;
    // Asked for before the queue lock is taken, so the handler's lock is never wanted while the
    // queue mutex is held. The id is also fixed now, and the game gets it even if the user has
    // signed out by the time it checks callbacks.
    const OrbisNpId np_id = signed_in ? NpHandler::GetInstance().GetNpId(user_id) : OrbisNpId{};
    std::scoped_lock lock{g_np_state_events_mutex};
    g_np_state_events.push_back({user_id, state, np_id, signed_in});
    g_np_state_events_pending.store(true, std::memory_order_release);
}

void NotifyNpStateFromUserServiceEvent(s32 event, int user_id) {
    constexpr s32 kLogin = 0;
    constexpr s32 kLogout = 1;
    if (event != kLogin && event != kLogout) {
        return;
    }
    // Offline, a login and a logout both end as SignedOut, so a game waiting for a state event
    // after a login still gets one.
    if (!IsOnline()) {
        QueueNpStateEvent(user_id, OrbisNpState::SignedOut);
    } else if (event == kLogin) {
        NpHandler::GetInstance().OnUserLoggedIn(user_id);
    } else {
        NpHandler::GetInstance().OnUserLoggedOut(user_id);
    }
}

void RegisterNpCallback(const std::string& name, std::function<void()> callback) {
    std::scoped_lock lock{g_np_callbacks_mutex};
    LOG_DEBUG(Lib_NpManager, "registering callback processing for {}", name);
    // A second registration under a name is dropped without an error; to replace a callback,
    // deregister the name first.
    g_np_callbacks.try_emplace(name, std::move(callback));
    g_np_callbacks_any.store(true, std::memory_order_release);
}

void DeregisterNpCallback(const std::string& name) {
    std::scoped_lock lock{g_np_callbacks_mutex};
    LOG_DEBUG(Lib_NpManager, "deregistering callback processing for {}", name);
    g_np_callbacks.erase(name);
    // Worked out again from the map, so removing one of two names keeps the flag set and an
    // unknown name changes nothing.
    g_np_callbacks_any.store(!g_np_callbacks.empty(), std::memory_order_release);
}

// State callbacks run before the named library work, so that work runs after the game has heard of
// the changes in this batch.
s32 sceNpCheckCallback() {
    LOG_DEBUG(Lib_NpManager, "called");
    DispatchPendingNpStateCallbacks();
    RunNamedCallbacks();
    return 0;
}

// Delivers the state events only; the named library callbacks wait for sceNpCheckCallback.
s32 sceNpCheckCallbackForLib() {
    LOG_DEBUG(Lib_NpManager, "(STUBBED) called");
    DispatchPendingNpStateCallbacks();
    return 0;
}

s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata) {
    if (callback == nullptr) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    // There is one place for this kind of callback, and a second registration is refused even with
    // the same function.
    if (g_legacy_cb.func != nullptr) {
        return kNpErrorCallbackAlreadyRegistered;
    }
    LOG_INFO(Lib_NpManager, "called, userdata = {}", userdata);
    g_legacy_cb = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallback() {
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    if (g_legacy_cb.func == nullptr) {
        return kNpErrorCallbackNotRegistered;
    }
    g_legacy_cb = {};
    return 0;
}

s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata) {
    LOG_INFO(Lib_NpManager, "called, userdata = {}", userdata);
    if (callback == nullptr) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    // All slots are searched for the function before a free one is taken, since a free slot may
    // lie ahead of the one that holds it. Different userdata does not make it a new callback.
    for (const NpStateCallbackAEntry& slot : g_np_state_callbacks) {
        if (slot.in_use && slot.func == callback) {
            return kNpErrorCallbackAlreadyRegistered;
        }
    }
    for (std::size_t i = 0; i < g_np_state_callbacks.size(); ++i) {
        if (!g_np_state_callbacks[i].in_use) {
            g_np_state_callbacks[i] = {callback, userdata, true};
            // Ids start at 1 and the lowest free slot is used first: after ids 1, 2 and 3 are
            // given out and 2 is unregistered, the next registration gets 2 again. With all eight
            // in use the result is kNpErrorCallbackMax.
            return static_cast<s32>(i) + 1;
        }
    }
    return kNpErrorCallbackMax;
}

s32 sceNpUnregisterStateCallbackA(s32 callback_id) {
    LOG_INFO(Lib_NpManager, "called, callback_id = {}", callback_id);
    // Checked before the subtraction below, so the index stays within 0 to 7.
    if (callback_id < 1 || callback_id > static_cast<s32>(kStateCallbackSlots)) {
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    NpStateCallbackAEntry& slot = g_np_state_callbacks[static_cast<std::size_t>(callback_id - 1)];
    if (!slot.in_use) {
        return kNpErrorCallbackNotRegistered;
    }
    slot = {};
    return 0;
}

s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback, void* userdata) {
    if (callback == nullptr) {
        LOG_ERROR(Lib_NpManager, "callback is nullptr");
        return kNpErrorInvalidArgument;
    }
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    if (g_reachability_cb.func != nullptr) {
        LOG_ERROR(Lib_NpManager, "callback already registered, cannot register multiple");
        return kNpErrorCallbackAlreadyRegistered;
    }
    LOG_INFO(Lib_NpManager, "called");
    g_reachability_cb = {callback, userdata};
    // Forgets what an earlier callback was told, so the new one hears the next event of each user
    // whatever the state. Registering reports nothing by itself.
    g_np_reachability_last.clear();
    return 0;
}

s32 sceNpUnregisterNpReachabilityStateCallback() {
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    if (g_reachability_cb.func == nullptr) {
        LOG_ERROR(Lib_NpManager, "callback not registered");
        return kNpErrorCallbackNotRegistered;
    }
    g_reachability_cb = {};
    g_np_reachability_last.clear();
    return 0;
}

// Unlike the other registrations, this one replaces an earlier callback without an error. A null
// function is accepted too and leaves nothing registered, as the dispatch and the unregister call
// both test for null.
s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackForNpToolkit callback, void* userdata) {
    LOG_ERROR(Lib_NpManager, "(STUBBED) called");
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    g_toolkit_cb = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallbackForToolkit() {
    std::scoped_lock lock{g_np_state_callbacks_mutex};
    if (g_toolkit_cb.func == nullptr) {
        return kNpErrorCallbackNotRegistered;
    }
    g_toolkit_cb = {};
    return 0;
}

} // namespace Libraries::Np::NpManager
