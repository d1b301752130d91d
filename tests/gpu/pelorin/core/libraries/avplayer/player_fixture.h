// A video player as the game drives it: the exports found by NID in the symbol table, the game's
// allocator over guest memory, its file callbacks and its event callback (game_callbacks.c).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/libraries/avplayer/avplayer.h"
#include "eventually.h"
#include "game_callbacks.h"
#include "movies.h"
#include "runtime_file.h"
#include "runtime_memory.h"
#include "sanitizer.h"
#include "shim/core/symbols_resolver.h"

namespace AvPlayerTest {

using namespace Libraries::AvPlayer;

/// The library's export of `nid`, found through the symbol table.
template <typename F>
F* Export(const char* nid) {
    // This static belongs to each instantiation of the template, so RegisterLib runs once per
    // function type F rather than once per process.
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        RegisterLib(&symbols);
        return true;
    }();
    (void)registered;
    const u64 address = Core::Loader::SymbolsResolver{}.Lookup(nid);
    // A function that returns a value cannot use ASSERT, so a missing export is reported here and
    // the address is still returned.
    EXPECT_NE(address, 0u) << nid;
    return reinterpret_cast<F*>(address);
}

// These strings must match the ones RegisterLib registers. Export casts without checking, so every
// use has to pair the NID with the right signature.
inline constexpr const char* NidInit = "aS66RI0gGgo";
inline constexpr const char* NidInitEx = "o9eWRkSL+M4";
inline constexpr const char* NidAddSource = "KMcEa+rHsIo";
inline constexpr const char* NidAddSourceEx = "x8uvuFOPZhU";
inline constexpr const char* NidClose = "NkJwDzKmIlw";
inline constexpr const char* NidCurrentTime = "wwM99gjFf1Y";
inline constexpr const char* NidDisableStream = "BOVKAzRmuTQ";
inline constexpr const char* NidEnableStream = "ODJK2sn9w4A";
inline constexpr const char* NidGetAudioData = "Wnp1OVcrZgk";
inline constexpr const char* NidGetStreamInfo = "d8FcbzfAdQw";
inline constexpr const char* NidGetVideoData = "o3+RWnHViSg";
inline constexpr const char* NidGetVideoDataEx = "JdksQu8pNdQ";
inline constexpr const char* NidIsActive = "UbQoYawOsfY";
inline constexpr const char* NidJumpToTime = "XC9wM+xULz8";
inline constexpr const char* NidPause = "9y5v+fGN4Wk";
inline constexpr const char* NidResume = "w5moABNwnRY";
inline constexpr const char* NidSetAvSyncMode = "k-q+xOxdc3E";
inline constexpr const char* NidSetLooping = "OVths0xGfho";
inline constexpr const char* NidSetTrickSpeed = "av8Z++94rs0";
inline constexpr const char* NidStart = "ET4Gr-Uu07s";
inline constexpr const char* NidStop = "ZC17w3vB5Lo";
inline constexpr const char* NidStreamCount = "hdTyRzCXQeQ";

// Compared with the ids that game_event records; the code that comes with a warning is stored at
// the same index in events.warnings.
inline constexpr u32 EvStop = 1, EvReady = 2, EvPlay = 3, EvPause = 4, EvBuffering = 5, EvWarning = 0x20;


// Holds one player and the game-side state its callbacks point to. The guest mapping is made once
// per suite, while heap bookkeeping, events and file state start afresh for each test. A test
// builds its init data with Data, passes it to Init, and usually goes on with OpenReady and
// EnableAllAndStart.
class PlayerTest : public ::testing::Test {
protected:
    static constexpr u64 HeapBase = 0x2000000000;
    static constexpr u64 HeapSize = u64{192} << 20;

    static void SetUpTestSuite() {
        // Leaves before anything is mapped; each test then skips itself in SetUp.
        if (KQ_UNDER_TSAN) {
            return;
        }
        // The guest range has to be reserved before a fixed mapping can be placed in it.
        runtime_memory_reserve();
        void* at = reinterpret_cast<void*>(HeapBase);
        ASSERT_EQ(guest_kernel_map_flexible_memory(&at, HeapSize, 3, kMapFixed), 0);
        // Movies without file callbacks are read from the game folder.
        runtime_file_configure(MovieDir().c_str(), nullptr, (MovieDir() + "/user").c_str());
    }

    void SetUp() override {
        KQ_SKIP_UNDER_TSAN("maps the guest address range");
        game_heap_init(&heap, reinterpret_cast<void*>(HeapBase), HeapSize);
        game_events_init(&events);
        game_file_init(&file, nullptr);
    }

    // The player's threads use heap, events and file, so a player left open, for example after a
    // failed ASSERT, is closed before those members are destroyed.
    void TearDown() override {
        if (handle != nullptr) {
            Close();
        }
    }

    /// Init data with the game's allocator, its file callbacks when `with_files`, and its event
    /// callback when `with_events`.
    AvPlayerInitData Data(bool with_files = true, bool with_events = true) {
        // Callback groups that are not asked for stay zeroed. The returned struct points at this
        // fixture's members, so a player made from it must not outlive the test.
        AvPlayerInitData data{};
        data.memory_replacement = {&heap, &game_allocate, &game_deallocate, &game_allocate_texture,
                                   &game_deallocate_texture};
        if (with_files) {
            data.file_replacement = {&file, &game_open, &game_close, &game_read_offset, &game_size};
        }
        if (with_events) {
            data.event_replacement = {&events, reinterpret_cast<AvPlayerEventCallback>(&game_event)};
        }
        // Tests derive their buffer counts from this value: 4 picture buffers and 8 audio buffers.
        data.num_output_video_framebuffers = 4;
        return data;
    }

    // An ASSERT here ends only this helper; the calling test runs on with a null handle.
    void Init(AvPlayerInitData data) {
        handle = Export<AvPlayerHandle(AvPlayerInitData*)>(NidInit)(&data);
        ASSERT_NE(handle, nullptr);
    }
    void Close() {
        EXPECT_EQ(Export<s32(AvPlayerHandle)>(NidClose)(handle), 0);
        // Cleared so that TearDown does not close the same player again, and so that a test can
        // call Init once more.
        handle = nullptr;
    }
    s32 AddSource(const std::string& path) {
        return Export<s32(AvPlayerHandle, const char*)>(NidAddSource)(handle, path.c_str());
    }
    // Serves exports that take just the handle and return s32; IsActive and CurrentTime have
    // wrappers of their own because their return types differ.
    s32 Call(const char* nid) {
        return Export<s32(AvPlayerHandle)>(nid)(handle);
    }
    s32 StreamCount() {
        return Call(NidStreamCount);
    }
    s32 EnableStream(u32 index) {
        return Export<s32(AvPlayerHandle, u32)>(NidEnableStream)(handle, index);
    }
    s32 StreamInfo(u32 index, AvPlayerStreamInfo& info) {
        return Export<s32(AvPlayerHandle, u32, AvPlayerStreamInfo*)>(NidGetStreamInfo)(handle, index, &info);
    }
    s32 SetSyncMode(AvPlayerAvSyncMode mode) {
        return Export<s32(AvPlayerHandle, AvPlayerAvSyncMode)>(NidSetAvSyncMode)(handle, mode);
    }
    s32 SetLooping(bool loop) {
        return Export<s32(AvPlayerHandle, bool)>(NidSetLooping)(handle, loop);
    }
    bool IsActive() {
        return Export<bool(AvPlayerHandle)>(NidIsActive)(handle);
    }
    u64 CurrentTime() {
        return Export<u64(AvPlayerHandle)>(NidCurrentTime)(handle);
    }
    bool VideoEx(AvPlayerFrameInfoEx& info) {
        return Export<bool(AvPlayerHandle, AvPlayerFrameInfoEx*)>(NidGetVideoDataEx)(handle, &info);
    }
    bool Video(AvPlayerFrameInfo& info) {
        return Export<bool(AvPlayerHandle, AvPlayerFrameInfo*)>(NidGetVideoData)(handle, &info);
    }
    bool Audio(AvPlayerFrameInfo& info) {
        return Export<bool(AvPlayerHandle, AvPlayerFrameInfo*)>(NidGetAudioData)(handle, &info);
    }

    /// Adds the movie through the file callbacks and waits for StateReady.
    void OpenReady(const std::string& name) {
        // Needs init data with the event callback, since readiness is seen only through the
        // recorded event. The count must be exactly 1, so this works once per initialised event
        // log.
        const std::string path = Movie(name);
        ASSERT_FALSE(path.empty()) << name;
        ASSERT_EQ(AddSource(path), 0);
        ASSERT_TRUE(Eventually([&] { return game_events_count(&events, EvReady) == 1; })) << name;
    }
    /// Enables every stream and starts.
    void EnableAllAndStart() {
        // Call after StateReady. An error from StreamCount is negative and skips the loop, leaving
        // NidStart to report the failure.
        const s32 count = StreamCount();
        for (s32 i = 0; i < count; ++i) {
            ASSERT_EQ(EnableStream(static_cast<u32>(i)), 0);
        }
        ASSERT_EQ(Call(NidStart), 0);
    }

    // Shared with the player's threads while a player is open, so read the event log and live
    // blocks through the locking helpers.
    GameHeap heap;
    GameEvents events;
    GameFile file;
    AvPlayerHandle handle = nullptr;
};

} // namespace AvPlayerTest
