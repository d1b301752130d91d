#include "runtime_tq.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "runtime_export.h"
#include "runtime_stub.h"
#include "runtime_errno.h"
#include "runtime_file.h"
#include "runtime_host_lock.h"
#include "runtime_thread.h"
#include "runtime_time.h"
#include "runtime_trophy.h"

namespace {

// ---- Live objects behind the guest's handles ----

// Handles are never handed out twice; the tag keeps them apart from pointers and small numbers a
// foreign object may hold.
template <typename T, uint64_t Tag>
class LiveObjects {
public:
    uint64_t Add(std::shared_ptr<T> object) {
        std::unique_lock guard(lock_);
        const uint64_t handle = Tag | ++serial_;
        live_.emplace(handle, std::move(object));
        return handle;
    }
    // The object `handle` names, kept alive by the answer; null for a handle of none.
    std::shared_ptr<T> Find(uint64_t handle) {
        std::shared_lock guard(lock_);
        const auto found = live_.find(handle);
        return found != live_.end() ? found->second : nullptr;
    }
    // Takes the object out: `handle` names nothing from now on.
    std::shared_ptr<T> Remove(uint64_t handle) {
        std::unique_lock guard(lock_);
        const auto found = live_.find(handle);
        if (found == live_.end()) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(found->second);
        live_.erase(found);
        return object;
    }

private:
    std::shared_mutex lock_;
    uint64_t serial_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<T>> live_;
};

// Never destroyed: guest threads may still call in during static destruction.
template <typename T>
T& Leaked() {
    static T* const instance = new T();
    return *instance;
}

int FailErrno(int host_errno) {
    return runtime_fail_errno(runtime_guest_errno(host_errno));
}

// ---- POSIX semaphores ----

struct HostSem {
    std::mutex lock;
    std::condition_variable cond;
    uint32_t count = 0;
    bool destroyed = false; // set once, by sem_destroy
};
using Semaphores = LiveObjects<HostSem, 0x5453'0000'0000'0000ull>;

std::shared_ptr<HostSem> FindSem(uint64_t* sem) {
    if (!runtime_guest_word_usable(sem)) {
        return nullptr;
    }
    return Leaked<Semaphores>().Find(runtime_guest_word(sem).load(std::memory_order_acquire));
}

int tq_sem_init(uint64_t* sem, int, uint32_t value) {
    if (!runtime_guest_word_usable(sem)) {
        return FailErrno(EINVAL);
    }
    auto created = std::make_shared<HostSem>();
    created->count = value;
    runtime_guest_word(sem).store(Leaked<Semaphores>().Add(std::move(created)), std::memory_order_release);
    return 0;
}

int tq_sem_destroy(uint64_t* sem) {
    if (!runtime_guest_word_usable(sem)) {
        return FailErrno(EINVAL);
    }
    const std::shared_ptr<HostSem> gone = Leaked<Semaphores>().Remove(runtime_guest_word(sem).load());
    if (gone == nullptr) {
        return FailErrno(EINVAL);
    }
    {
        std::lock_guard guard(gone->lock);
        gone->destroyed = true;
    }
    gone->cond.notify_all();
    runtime_guest_word(sem).store(0, std::memory_order_release);
    return 0;
}

int tq_sem_wait(uint64_t* sem) {
    const std::shared_ptr<HostSem> s = FindSem(sem);
    if (s == nullptr) {
        return FailErrno(EINVAL);
    }
    std::unique_lock guard(s->lock);
    s->cond.wait(guard, [&] { return s->count > 0 || s->destroyed; });
    if (s->destroyed) {
        return FailErrno(EINVAL);
    }
    --s->count;
    return 0;
}

int tq_sem_trywait(uint64_t* sem) {
    const std::shared_ptr<HostSem> s = FindSem(sem);
    if (s == nullptr) {
        return FailErrno(EINVAL);
    }
    std::lock_guard guard(s->lock);
    if (s->destroyed) {
        return FailErrno(EINVAL);
    }
    if (s->count == 0) {
        return FailErrno(EAGAIN);
    }
    --s->count;
    return 0;
}

int tq_sem_post(uint64_t* sem) {
    const std::shared_ptr<HostSem> s = FindSem(sem);
    if (s == nullptr) {
        return FailErrno(EINVAL);
    }
    {
        std::lock_guard guard(s->lock);
        if (s->destroyed) {
            return FailErrno(EINVAL);
        }
        if (s->count == UINT32_MAX) {
            return FailErrno(EOVERFLOW);
        }
        ++s->count;
    }
    s->cond.notify_one();
    return 0;
}

int tq_sem_getvalue(uint64_t* sem, int32_t* value) {
    if (value == nullptr) {
        return FailErrno(EINVAL);
    }
    const std::shared_ptr<HostSem> s = FindSem(sem);
    if (s == nullptr) {
        return FailErrno(EINVAL);
    }
    std::lock_guard guard(s->lock);
    *value = static_cast<int32_t>(s->count);
    return 0;
}

// ---- POSIX reader-writer locks ----

constexpr int32_t kPosixEperm = 1;
constexpr int32_t kPosixEbusy = 16;
constexpr int32_t kPosixEinval = 22;

struct TqRwlock {
    std::mutex m;
    std::condition_variable readers_cv;
    std::condition_variable writers_cv;
    uint32_t readers = 0;
    uint32_t writers_waiting = 0;
    int writer = 0;
    bool destroyed = false; // set once, by pthread_rwlock_destroy
};
using Rwlocks = LiveObjects<TqRwlock, 0x5452'0000'0000'0000ull>;

// Serialises lazy creation, so a variable holding 0 gets exactly one lock.
std::mutex rwlock_init_lock;

// Read locks the calling thread holds, over all these locks: a thread holding one is never made
// to wait for a queued writer (it may be the reader that writer waits for).
thread_local uint32_t read_locks_held = 0;

// A new lock stored into the guest's variable.
std::shared_ptr<TqRwlock> CreateRwlock(uint64_t* lock) {
    auto created = std::make_shared<TqRwlock>();
    runtime_guest_word(lock).store(Leaked<Rwlocks>().Add(created), std::memory_order_release);
    return created;
}

// The lock the guest's variable names, created when it holds 0; null for a null, misaligned,
// destroyed or foreign one.
std::shared_ptr<TqRwlock> GetRwlock(uint64_t* lock) {
    if (!runtime_guest_word_usable(lock)) {
        return nullptr;
    }
    uint64_t handle = runtime_guest_word(lock).load(std::memory_order_acquire);
    if (handle == 0) {
        std::lock_guard guard(rwlock_init_lock);
        handle = runtime_guest_word(lock).load(std::memory_order_acquire);
        if (handle == 0) {
            return CreateRwlock(lock);
        }
    }
    return Leaked<Rwlocks>().Find(handle);
}

// Caller holds l.m.
bool ReaderMustWait(const TqRwlock& l) {
    return l.writer != 0 || (l.writers_waiting > 0 && read_locks_held == 0);
}

void TakeRead(TqRwlock& l) {
    ++l.readers;
    ++read_locks_held;
}

int32_t tq_rwlock_init(uint64_t* lock, const void*) {
    if (!runtime_guest_word_usable(lock)) {
        return kPosixEinval;
    }
    runtime_guest_word(lock).store(0);
    CreateRwlock(lock);
    return 0;
}

int32_t tq_rwlock_destroy(uint64_t* lock) {
    if (!runtime_guest_word_usable(lock)) {
        return 0;
    }
    // The variable keeps the dead handle: a later use is refused rather than given a new lock.
    if (const std::shared_ptr<TqRwlock> gone = Leaked<Rwlocks>().Remove(runtime_guest_word(lock).load())) {
        {
            std::lock_guard guard(gone->m);
            gone->destroyed = true;
        }
        gone->readers_cv.notify_all();
        gone->writers_cv.notify_all();
    }
    return 0;
}

int32_t tq_rwlock_rdlock(uint64_t* lock) {
    const std::shared_ptr<TqRwlock> l = GetRwlock(lock);
    if (l == nullptr) {
        return kPosixEinval;
    }
    std::unique_lock guard(l->m);
    l->readers_cv.wait(guard, [&] { return l->destroyed || !ReaderMustWait(*l); });
    if (l->destroyed) {
        return kPosixEinval;
    }
    TakeRead(*l);
    return 0;
}

int32_t tq_rwlock_tryrdlock(uint64_t* lock) {
    const std::shared_ptr<TqRwlock> l = GetRwlock(lock);
    if (l == nullptr) {
        return kPosixEinval;
    }
    std::lock_guard guard(l->m);
    if (l->destroyed) {
        return kPosixEinval;
    }
    if (ReaderMustWait(*l)) {
        return kPosixEbusy;
    }
    TakeRead(*l);
    return 0;
}

int32_t tq_rwlock_wrlock(uint64_t* lock) {
    const std::shared_ptr<TqRwlock> l = GetRwlock(lock);
    if (l == nullptr) {
        return kPosixEinval;
    }
    std::unique_lock guard(l->m);
    ++l->writers_waiting;
    l->writers_cv.wait(guard, [&] { return l->destroyed || (l->writer == 0 && l->readers == 0); });
    --l->writers_waiting;
    if (l->destroyed) {
        return kPosixEinval;
    }
    l->writer = 1;
    return 0;
}

int32_t tq_rwlock_trywrlock(uint64_t* lock) {
    const std::shared_ptr<TqRwlock> l = GetRwlock(lock);
    if (l == nullptr) {
        return kPosixEinval;
    }
    std::lock_guard guard(l->m);
    if (l->destroyed) {
        return kPosixEinval;
    }
    if (l->writer != 0 || l->readers > 0) {
        return kPosixEbusy;
    }
    l->writer = 1;
    return 0;
}

int32_t tq_rwlock_unlock(uint64_t* lock) {
    const std::shared_ptr<TqRwlock> l = GetRwlock(lock);
    if (l == nullptr) {
        return kPosixEinval;
    }
    {
        std::lock_guard guard(l->m);
        if (l->destroyed) {
            return kPosixEinval;
        }
        if (l->writer != 0) {
            l->writer = 0;
        } else if (l->readers == 0) {
            return kPosixEperm;
        } else {
            --l->readers;
            if (read_locks_held > 0) {
                --read_locks_held;
            }
        }
        if (l->readers == 0 && l->writers_waiting > 0) {
            l->writers_cv.notify_one();
        }
    }
    l->readers_cv.notify_all();
    return 0;
}

int32_t tq_pthread_detach(GuestThread* thread) {
    return runtime_posix_code(runtime_thread_detach(thread));
}

// ---- Kernel ----

int32_t tq_kernel_sleep(uint32_t seconds) {
    for (uint32_t i = 0; i < seconds; ++i) {
        guest_kernel_usleep(1'000'000);
    }
    return 0;
}

int tq_kernel_getdents(int fd, void* buffer, uint64_t size) {
    return runtime_file_getdents(fd, buffer, size, nullptr);
}

int32_t tq_kernel_load_start_module(const char* path, uint64_t, const void*, uint32_t, const void*, int32_t* result) {
    if (result != nullptr) {
        *result = 0;
    }
    std::printf("TQ: sceKernelLoadStartModule(%s): already linked\n", path != nullptr ? path : "(null)");
    std::fflush(stdout);
    return runtime_tq_module_handle(path);
}

int32_t tq_kernel_get_open_ps_id(uint8_t* id) {
    static constexpr uint8_t kOpenPsId[16] = {'Q', 'u', 'e', 'n', 'r', 'o', 'w', '-', 'O', 'p', 'e', 'n', 'P', 's', 'I', 'd'};
    if (id != nullptr) {
        std::memcpy(id, kOpenPsId, sizeof(kOpenPsId));
    }
    return 0;
}

// ---- USB, reliable UDP, live streaming, companion app ----

int32_t tq_usbd_get_device_list(const void* const** list) {
    static const void* const kNoDevices[1] = {nullptr};
    if (list != nullptr) {
        *list = kNoDevices;
    }
    return 0;
}

int32_t usbd_no_device() {
    return static_cast<int32_t>(0x80240004u);
}

int32_t tq_rudp_create_context() {
    return 1;
}

int32_t tq_rudp_would_block() {
    return static_cast<int32_t>(0x80770012u);
}

int32_t fail_generic() {
    return static_cast<int32_t>(0x80020001u);
}

int32_t tq_live_streaming_status(uint8_t* status) {
    if (status != nullptr) {
        std::memset(status, 0, 16);
    }
    return 0;
}

int32_t tq_companion_no_event() {
    return static_cast<int32_t>(0x80E40008u);
}

// ---- Trophies, PlayGo, PNG encoding, audio input, clock, system service, save data ----

// The earned mask of the context's user, bit n for trophy n; the count is the number of trophies.
int32_t tq_trophy_unlock_state(int32_t context, int32_t, uint8_t* flags, uint32_t* count) {
    uint32_t words[4];
    runtime_trophy_flags(context, words);
    if (flags != nullptr) {
        std::memcpy(flags, words, sizeof(words));
    }
    if (count != nullptr) {
        *count = 128;
    }
    return 0;
}

int32_t tq_playgo_todo_list(int32_t, void*, uint32_t, uint32_t* entries) {
    if (entries != nullptr) {
        *entries = 0;
    }
    return 0;
}

int32_t tq_playgo_eta(int32_t, const void*, uint32_t, int64_t* eta) {
    if (eta != nullptr) {
        *eta = 0;
    }
    return 0;
}

int32_t tq_playgo_install_speed(int32_t, int32_t* speed) {
    if (speed != nullptr) {
        *speed = 2;
    }
    return 0;
}

int32_t tq_png_enc_unsupported() {
    return static_cast<int32_t>(0x80690001u);
}

int32_t tq_png_enc_memory_size() {
    return 65536;
}

int32_t tq_rtc_parse_rfc3339() {
    return static_cast<int32_t>(0x80B50002u);
}

int32_t tq_display_safe_area(uint8_t* info) {
    if (info != nullptr) {
        std::memset(info, 0, 128);
        const float ratio = 1.0f;
        std::memcpy(info, &ratio, sizeof(ratio));
    }
    return 0;
}

int32_t tq_save_data_mount_info(const void*, uint64_t* info) {
    if (info != nullptr) {
        info[0] = 0x100000; // blocks
        info[1] = 0x100000; // free blocks
    }
    return 0;
}

// ---- Dialogs ----

int32_t dialog_finished() {
    return 3;
}

int32_t dialog_result(uint8_t* result) {
    if (result != nullptr) {
        const int32_t one = 1;
        std::memcpy(result + 4, &one, sizeof(one));
    }
    return 0;
}

int32_t tq_dialog_ready() {
    return 1;
}

enum ErrorDialogStatus : int32_t { kDialogNone = 0, kDialogInitialized = 1, kDialogRunning = 2, kDialogFinished = 3 };
std::atomic<int32_t> error_dialog_status{kDialogNone};

int32_t error_dialog_initialize() {
    int32_t none = kDialogNone;
    return error_dialog_status.compare_exchange_strong(none, kDialogInitialized) ? 0 : static_cast<int32_t>(0x80B80004u);
}

int32_t error_dialog_terminate() {
    return error_dialog_status.exchange(kDialogNone) != kDialogNone ? 0 : static_cast<int32_t>(0x80B80003u);
}

int32_t error_dialog_open(const uint8_t* param) {
    int32_t status = error_dialog_status.load();
    if (status != kDialogInitialized && status != kDialogFinished) {
        return static_cast<int32_t>(0x80B80006u);
    }
    if (param == nullptr) {
        return static_cast<int32_t>(0x80B8000Du);
    }
    if (!error_dialog_status.compare_exchange_strong(status, kDialogRunning)) {
        return static_cast<int32_t>(0x80B80006u);
    }
    uint32_t code = 0;
    std::memcpy(&code, param + 4, sizeof(code));
    std::printf("Error dialog: code %#x (closed at once)\n", code);
    std::fflush(stdout);
    return 0;
}

int32_t error_dialog_close() {
    int32_t running = kDialogRunning;
    return error_dialog_status.compare_exchange_strong(running, kDialogFinished) ? 0 : static_cast<int32_t>(0x80B8000Bu);
}

int32_t error_dialog_update_status() {
    int32_t running = kDialogRunning;
    error_dialog_status.compare_exchange_strong(running, kDialogFinished);
    return error_dialog_status.load();
}

int32_t error_dialog_get_status() {
    return error_dialog_status.load();
}

const RuntimeExport exports[] = {
    // Kernel
    {"sceKernelSleep", tq_kernel_sleep},
    {"sceKernelGetdents", tq_kernel_getdents},
    {"sceKernelLoadStartModule", tq_kernel_load_start_module},
    {"sceKernelGetOpenPsId", tq_kernel_get_open_ps_id},
    {"sceKernelStopUnloadModule", runtime_nothing_held},
    {"sceKernelSetPrtAperture", runtime_stub_ok},
    {"sceKernelSetVirtualRangeName", runtime_stub_ok},
    {"sceKernelFutimes", runtime_stub_ok},
    // POSIX semaphores and reader-writer locks of the game's C library
    {"sem_init", tq_sem_init},
    {"sem_destroy", tq_sem_destroy},
    {"sem_wait", tq_sem_wait},
    {"sem_trywait", tq_sem_trywait},
    {"sem_post", tq_sem_post},
    {"sem_getvalue", tq_sem_getvalue},
    {"pthread_rwlock_init", tq_rwlock_init},
    {"pthread_rwlock_destroy", tq_rwlock_destroy},
    {"pthread_rwlock_rdlock", tq_rwlock_rdlock},
    {"pthread_rwlock_wrlock", tq_rwlock_wrlock},
    {"pthread_rwlock_tryrdlock", tq_rwlock_tryrdlock},
    {"pthread_rwlock_trywrlock", tq_rwlock_trywrlock},
    {"pthread_rwlock_unlock", tq_rwlock_unlock},
    {"pthread_detach", tq_pthread_detach},
    // USB
    {"sceUsbdGetDeviceList", tq_usbd_get_device_list},
    {"sceUsbdCheckConnected", usbd_no_device},
    {"sceUsbdOpen", usbd_no_device},
    {"sceUsbdGetDeviceDescriptor", usbd_no_device},
    {"sceUsbdGetConfigDescriptor", usbd_no_device},
    {"sceUsbdClaimInterface", usbd_no_device},
    {"sceUsbdSetConfiguration", usbd_no_device},
    {"sceUsbdSubmitTransfer", usbd_no_device},
    {"sceUsbdControlTransfer", usbd_no_device},
    {"sceUsbdInit", runtime_nothing_needed},
    {"sceUsbdExit", runtime_nothing_held},
    {"sceUsbdFreeDeviceList", runtime_nothing_held},
    {"sceUsbdHandleEventsTimeout", runtime_stub_ok},
    {"sceUsbdClose", runtime_nothing_held},
    {"sceUsbdFreeConfigDescriptor", runtime_nothing_held},
    {"sceUsbdReleaseInterface", runtime_nothing_held},
    {"sceUsbdKernelDriverActive", runtime_stub_ok},
    {"sceUsbdAttachKernelDriver", runtime_stub_ok},
    {"sceUsbdAllocTransfer", runtime_stub_ok},
    {"sceUsbdFreeTransfer", runtime_nothing_held},
    {"sceUsbdFillControlSetup", runtime_stub_ok},
    {"sceUsbdFillControlTransfer", runtime_stub_ok},
    {"sceUsbdFillInterruptTransfer", runtime_stub_ok},
    {"sceUsbdControlTransferGetData", runtime_stub_ok},
    {"sceUsbdGetBusNumber", runtime_stub_ok},
    {"sceUsbdGetDeviceAddress", runtime_stub_ok},
    // Reliable UDP
    {"sceRudpCreateContext", tq_rudp_create_context},
    {"sceRudpRead", tq_rudp_would_block},
    {"sceRudpWrite", tq_rudp_would_block},
    {"sceRudpInitiate", fail_generic},
    {"sceRudpInit", runtime_nothing_needed},
    {"sceRudpEnd", runtime_nothing_held},
    {"sceRudpTerminate", runtime_nothing_held},
    {"sceRudpBind", runtime_stub_ok},
    {"sceRudpProcessEvents", runtime_stub_ok},
    {"sceRudpNetReceived", runtime_stub_ok},
    {"sceRudpSetEventHandler", runtime_stub_ok},
    {"sceRudpSetOption", runtime_stub_ok},
    {"sceRudpGetOption", runtime_stub_ok},
    {"sceRudpGetStatus", runtime_stub_ok},
    {"sceRudpGetSizeWritable", runtime_stub_ok},
    // Live streaming, companion app, screenshots and recording
    {"sceGameLiveStreamingGetProgramInfo", fail_generic},
    {"sceGameLiveStreamingGetCurrentStatus", tq_live_streaming_status},
    {"sceGameLiveStreamingInitialize", runtime_nothing_needed},
    {"sceGameLiveStreamingTerminate", runtime_nothing_held},
    {"sceGameLiveStreamingEnableLiveStreaming", runtime_stub_ok},
    {"sceGameLiveStreamingPermitLiveStreaming", runtime_stub_ok},
    {"sceGameLiveStreamingPermitServerSideRecording", runtime_stub_ok},
    {"sceGameLiveStreamingPostSocialMessage", runtime_stub_ok},
    {"sceCompanionHttpdGetEvent", tq_companion_no_event},
    {"sceCompanionHttpdStart", runtime_stub_ok},
    {"sceCompanionHttpdStop", runtime_nothing_held},
    {"sceCompanionHttpdTerminate", runtime_nothing_held},
    {"sceCompanionHttpdInitialize", runtime_nothing_needed},
    {"sceCompanionHttpdRegisterRequestCallback2", runtime_stub_ok},
    {"sceCompanionHttpdUnregisterRequestCallback", runtime_nothing_held},
    {"sceScreenShotEnable", runtime_stub_ok},
    {"sceScreenShotDisable", runtime_stub_ok},
    {"sceVideoRecordingSetInfo", runtime_stub_ok},
    // Trophies, PlayGo, PNG encoding, audio input, clock, system service, save data
    {"sceNpTrophyDestroyContext", runtime_nothing_held},
    {"sceNpTrophyDestroyHandle", runtime_nothing_held},
    {"sceNpTrophyGetTrophyUnlockState", tq_trophy_unlock_state},
    {"scePlayGoGetToDoList", tq_playgo_todo_list},
    {"scePlayGoGetEta", tq_playgo_eta},
    {"scePlayGoGetInstallSpeed", tq_playgo_install_speed},
    {"scePlayGoClose", runtime_nothing_held},
    {"scePlayGoTerminate", runtime_nothing_held},
    {"scePlayGoPrefetch", runtime_stub_ok},
    {"scePngEncCreate", tq_png_enc_unsupported},
    {"scePngEncEncode", tq_png_enc_unsupported},
    {"scePngEncQueryMemorySize", tq_png_enc_memory_size},
    {"scePngEncDelete", runtime_nothing_held},
    {"sceAudioInGetSilentState", runtime_stub_ok},
    {"sceRtcParseRFC3339", tq_rtc_parse_rfc3339},
    {"sceSystemServiceGetDisplaySafeAreaInfo", tq_display_safe_area},
    {"sceSaveDataGetMountInfo", tq_save_data_mount_info},
    // Dialogs
    {"sceGameCustomDataDialogUpdateStatus", dialog_finished},
    {"sceNpSnsFacebookDialogUpdateStatus", dialog_finished},
    {"sceGameCustomDataDialogGetResult", dialog_result},
    {"sceNpSnsFacebookDialogGetResult", dialog_result},
    {"sceMsgDialogGetResult", dialog_result},
    {"sceSaveDataDialogGetResult", dialog_result},
    {"sceSaveDataDialogIsReadyToDisplay", tq_dialog_ready},
    {"sceGameCustomDataDialogInitialize", runtime_nothing_needed},
    {"sceGameCustomDataDialogTerminate", runtime_nothing_held},
    {"sceGameCustomDataDialogOpen", runtime_stub_ok},
    {"sceGameCustomDataDialogClose", runtime_nothing_held},
    {"sceNpSnsFacebookDialogInitialize", runtime_nothing_needed},
    {"sceNpSnsFacebookDialogTerminate", runtime_nothing_held},
    {"sceNpSnsFacebookDialogOpen", runtime_stub_ok},
    {"sceNpSnsFacebookDialogClose", runtime_nothing_held},
    {"sceMsgDialogClose", runtime_nothing_held},
    {"sceSaveDataDialogClose", runtime_nothing_held},
    {"sceSaveDataDialogProgressBarSetValue", runtime_stub_ok},
    {"sceNpProfileDialogClose", runtime_nothing_held},
    {"sceCommonDialogIsUsed", runtime_stub_ok},
    {"sceErrorDialogInitialize", error_dialog_initialize},
    {"sceErrorDialogTerminate", error_dialog_terminate},
    {"sceErrorDialogOpen", error_dialog_open},
    {"sceErrorDialogClose", error_dialog_close},
    {"sceErrorDialogUpdateStatus", error_dialog_update_status},
    {"sceErrorDialogGetStatus", error_dialog_get_status},
};

} // namespace

uint64_t runtime_tq_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

int32_t runtime_tq_module_handle(const char* path) {
    const char* file = path != nullptr ? path : "";
    if (const char* slash = std::strrchr(file, '/')) {
        file = slash + 1;
    }
    uint32_t h = 64;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(file); *c != 0; ++c) {
        h = h * 31 + *c;
    }
    return static_cast<int32_t>(256 + (h & 0xFFF));
}

void runtime_tq_reset_for_test() {
    error_dialog_status.store(kDialogNone);
}
