// The video-out library as the game calls it: every export found by NID in the symbol table, on
// the real driver with its threads, with events delivered to event queues made through the
// kernel's own exports.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/platform/platform.h"
#include "runtime_nid.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace library_test {

using Libraries::Kernel::OrbisKernelEqueue;
using Libraries::Kernel::OrbisKernelEvent;
using Libraries::Kernel::OrbisKernelUseconds;

// Calls the video-out exports by NID and checks their result codes, the structs they fill and the
// flips and events that follow. The Guest wrappers give the NIDs typed calls, and the fixtures run
// the real driver beneath them, so a test can compare what the game is told with the state of the
// port and the presenter. In the plain fixture submitted flips stay pending until RunGpu; with the
// GPU thread running they need no such call. Registering buffers needs an open port, a blank flip
// does not.
constexpr s32 InvalidValue = static_cast<s32>(0x80290001);
// As s32 these codes are negative (0x80290002 is -2144796670), so they cannot be confused with the
// counts and ids that some exports return through the same value, such as 17 pending flips.
constexpr s32 InvalidAddress = static_cast<s32>(0x80290002);
constexpr s32 Busy = static_cast<s32>(0x80290009);
constexpr s32 InvalidIndex = static_cast<s32>(0x8029000A);
constexpr s32 InvalidHandle = static_cast<s32>(0x8029000B);
constexpr s32 InvalidQueue = static_cast<s32>(0x8029000C);
constexpr s32 InvalidEvent = static_cast<s32>(0x8029000D);
constexpr s32 QueueFull = static_cast<s32>(0x80290012);

// Looks the export up by NID and casts it to F, which nothing checks against the real function:
// the signature written at the call has to be right.
template <typename F>
F* Vo(const char* nid) {
    // Each signature F has its own copy of this static, so registration runs once per signature
    // and not once per process. The language makes the initialisation thread-safe, which counts
    // when several threads make their first call together.
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        RegisterExports(&symbols);
        return true;
    }();
    (void)registered;
    return GnmDriverTest::Export<F>(nid);
}

// The exports under the game's own signatures.
namespace Guest {
// The first and last arguments are fixed, so tests vary only the bus and the index. Bus 0 with
// index 0 yields MainPortHandle; a bad index returns a code, while a bad bus ends the process.
s32 Open(s32 bus, s32 index) {
    return Vo<s32(s32, s32, s32, const void*)>("Up36PTk687E")(255, bus, index, nullptr);
}
s32 Close(s32 handle) {
    return Vo<s32(s32)>("uquVH4-Du78")(handle);
}
void SetBufferAttribute(BufferAttribute* a, PixelFormat f, u32 tiling, u32 aspect, u32 w, u32 h, u32 pitch) {
    Vo<void(BufferAttribute*, PixelFormat, u32, u32, u32, u32, u32)>("i6-sR91Wt-4")(a, f, tiling, aspect, w, h, pitch);
}
s32 RegisterBuffers(s32 handle, s32 start, void* const* addresses, s32 count, const BufferAttribute* attribute) {
    return Vo<s32(s32, s32, void* const*, s32, const BufferAttribute*)>("w3BY+tAEiQY")(handle, start, addresses,
                                                                                      count, attribute);
}
s32 UnregisterBuffers(s32 handle, s32 group) {
    return Vo<s32(s32, s32)>("N5KDtkIjjJ4")(handle, group);
}
s32 ChangeAttribute(s32 handle, s32 group, const BufferAttribute* attribute) {
    return Vo<s32(s32, s32, const BufferAttribute*)>("IOdgHlCGU-k")(handle, group, attribute);
}
s32 SubmitFlip(s32 handle, s32 index, s32 mode, s64 arg) {
    return Vo<s32(s32, s32, s32, s64)>("U46NwOiJpys")(handle, index, mode, arg);
}
s32 SetFlipRate(s32 handle, s32 rate) {
    return Vo<s32(s32, s32)>("CBiu4mCE1DA")(handle, rate);
}
// Returns the number of pending flips or a negative code, so a bare "less than" comparison also
// holds for a failure.
s32 IsFlipPending(s32 handle) {
    return Vo<s32(s32)>("zgXifHT9ErY")(handle);
}
s32 GetFlipStatus(s32 handle, FlipStatus* status) {
    return Vo<s32(s32, FlipStatus*)>("SbU3dwp80lQ")(handle, status);
}
s32 GetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    return Vo<s32(s32, SceVideoOutVblankStatus*)>("1FZBKy8HeNU")(handle, status);
}
s32 GetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    return Vo<s32(s32, SceVideoOutResolutionStatus*)>("6kPnj51T62Y")(handle, status);
}
s32 WaitVblank(s32 handle) {
    return Vo<s32(s32)>("j6RaAUlaLv0")(handle);
}
// Success is 16, the number of labels, and not 0.
s32 GetBufferLabelAddress(s32 handle, uintptr_t* address) {
    return Vo<s32(s32, uintptr_t*)>("OcQybQejHEY")(handle, address);
}
s32 AddFlipEvent(OrbisKernelEqueue eq, s32 handle, void* udata) {
    return Vo<s32(OrbisKernelEqueue, s32, void*)>("HXzjK9yI30k")(eq, handle, udata);
}
s32 AddVblankEvent(OrbisKernelEqueue eq, s32 handle, void* udata) {
    return Vo<s32(OrbisKernelEqueue, s32, void*)>("Xru92wHJRmg")(eq, handle, udata);
}
s32 DeleteFlipEvent(OrbisKernelEqueue eq, s32 handle) {
    return Vo<s32(OrbisKernelEqueue, s32)>("-Ozn0F1AFRg")(eq, handle);
}
s32 DeleteVblankEvent(OrbisKernelEqueue eq, s32 handle) {
    return Vo<s32(OrbisKernelEqueue, s32)>("oNOQn3knW6s")(eq, handle);
}
// The id and the error code share the return value: 0 is the flip event's id, not a general
// success.
s32 GetEventId(const OrbisKernelEvent* ev) {
    return Vo<s32(const OrbisKernelEvent*)>("U2JJtSqNKZI")(ev);
}
s32 GetEventData(const OrbisKernelEvent* ev, s64* data) {
    return Vo<s32(const OrbisKernelEvent*, s64*)>("rWUTcKdkUzQ")(ev, data);
}
// Returns 0 for a video-out record whatever trigger count its data holds; a test that wants the
// count takes it from bits 12 to 15 of the data.
s32 GetEventCount(const OrbisKernelEvent* ev) {
    return Vo<s32(const OrbisKernelEvent*)>("Mt4QHHkxkOc")(ev);
}
s32 SetGamma(SceVideoOutColorSettings* settings, float gamma) {
    return Vo<s32(SceVideoOutColorSettings*, float)>("DYhhWbJSeRg")(settings, gamma);
}
s32 AdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    return Vo<s32(s32, const SceVideoOutColorSettings*)>("pv9CI5VC+R0")(handle, settings);
}
s32 GetCapability(s32 handle, SceVideoOutDeviceCapabilityInfo* info) {
    return Vo<s32(s32, SceVideoOutDeviceCapabilityInfo*)>("kGVLc3htQE8")(handle, info);
}
void ModeSetAny(Mode* mode, u32 size) {
    Vo<void(Mode*, u32)>("pjkDsgxli6c")(mode, size);
}
// The size argument is fixed to sizeof(Mode), so only the handle, the reserved word and the mode
// pointer can be made wrong through this wrapper.
s32 ConfigureOutputMode(s32 handle, u32 reserved, const Mode* mode) {
    return Vo<s32(s32, u32, const Mode*, const void*, u32, u32)>("N1bEoJ4SRw4")(handle, reserved, mode, nullptr,
                                                                                 sizeof(Mode), 0);
}
s32 SetWindowModeMargins(s32 handle, s32 top, s32 bottom) {
    return Vo<s32(s32, s32, s32)>("MTxxrOCeSig")(handle, top, bottom);
}
// Queue calls are the kernel's exports, so they skip Vo and its registration of the video-out
// table.
s32 CreateQueue(OrbisKernelEqueue* eq) {
    return GnmDriverTest::Export<s32(OrbisKernelEqueue*, const char*)>("D0OdFMjp46I")(eq, "vo");
}
s32 DeleteQueue(OrbisKernelEqueue eq) {
    return GnmDriverTest::Export<s32(OrbisKernelEqueue)>("jpFjmgAC5AE")(eq);
}
/// Up to `num` triggered events within `micros` (0: only those triggered already); the count.
int Wait(OrbisKernelEqueue eq, OrbisKernelEvent* events, int num, OrbisKernelUseconds micros) {
    // A result other than 0 comes back as no events, so callers cannot tell a timeout from a
    // refused queue. The timeout is passed as a pointer to this function's own copy, and a value
    // written back to it does not reach the caller.
    int out = 0;
    const s32 result = GnmDriverTest::Export<s32(OrbisKernelEqueue, OrbisKernelEvent*, int, int*,
                                                 OrbisKernelUseconds*)>("fzyMKs9kim0")(eq, events, num, &out,
                                                                                      &micros);
    return result == 0 ? out : 0;
}
} // namespace Guest

// Bit 29 of the attributes is what declares HDR. The whole word is replaced, clearing the other
// attributes, and the singleton belongs to the process, so the setting outlasts the test that made
// it.
void SetGameHdr(bool supported) {
    auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->psf_attributes.raw = supported ? 1u << 29 : 0;
    info->initialized = true;
}

// Guards the table against a mistyped or doubled NID. Names and NIDs are checked against each
// other, and the set sizes show sharing: 30 different NIDs but 27 addresses, because three
// functions are each listed twice.
TEST(VideoOutExports, EveryRowHasItsOwnNidAndReachesTheSymbolTableInOrder) {
    const auto rows = Exports();
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_STREQ(rows.front().nid, "SbU3dwp80lQ");
    EXPECT_STREQ(rows.back().nid, "IOdgHlCGU-k");
    std::set<std::string> nids;
    std::set<u64> functions;
    for (const ExportRow& row : rows) {
        nids.insert(row.nid);
        functions.insert(row.address);
        const std::string name = row.name;
        // A row without a real name carries its NID's value as 16 hex digits in the name; for the
        // others the NID is computed from the name, so a typing error in either one shows.
        if (name.rfind("Func_", 0) == 0) {
            EXPECT_EQ(name, fmt::format("Func_{:016X}", GnmDriverTest::NidValue(row.nid))) << row.nid;
        } else {
            EXPECT_STREQ(row.nid, kq::Nid(name).data()) << name;
        }
    }
    EXPECT_EQ(nids.size(), 30u);
    EXPECT_EQ(functions.size(), 27u) << "three functions under two NIDs each";
    // Both return statements must have the same type for the lambda's return type to be deduced,
    // hence u64{0} and not a plain 0 for a NID that is not listed.
    const auto address = [&](const char* nid) {
        for (const ExportRow& row : rows) {
            if (std::string_view{row.nid} == nid) {
                return row.address;
            }
        }
        return u64{0};
    };
    EXPECT_EQ(address("8XGijEoThE0"), address("6kPnj51T62Y")) << "resolution status";
    EXPECT_EQ(address("Ek+VR4lcJQI"), address("Xru92wHJRmg")) << "vblank event";
    EXPECT_EQ(address("d1AjT2uZJn0"), address("1FZBKy8HeNU")) << "vblank status";

    Core::Loader::SymbolsResolver symbols;
    const u32 before = symbols.Size();
    RegisterExports(&symbols);
    // Counted as growth over the size before; 30 new entries means that aliases get entries of
    // their own and are not merged with the function they share.
    EXPECT_EQ(symbols.Size(), before + 30);
    for (const ExportRow& row : rows) {
        EXPECT_EQ(symbols.Lookup(row.nid), row.address) << row.nid;
    }
}

// Starts the driver but leaves the port closed, so each test decides whether to open it through
// the export or with OpenWithBuffers. By default no GPU thread runs, which lets a test look at
// flips while they are pending.
class Library : public VideoOutFixture {
protected:
    explicit Library(bool gpu_thread = false) : VideoOutFixture(gpu_thread) { Start(); }
};

// The port is walked through closed, open, refused second open, closed and open again, with the
// resolution query showing at each stage whether the handle is live.
TEST_F(Library, OpenIsExclusiveAndTheResolutionIsTheInternalSize) {
    SceVideoOutResolutionStatus status;
    EXPECT_EQ(Guest::GetResolutionStatus(MainPortHandle, &status), InvalidHandle) << "before the open";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guest::Open(0, 1), InvalidValue);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Index != 0"), std::string::npos);
    ASSERT_EQ(Guest::Open(0, 0), MainPortHandle);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guest::Open(0, 0), Busy);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("All available handles are open"), std::string::npos);

    // The pattern shows which bytes the export writes: offsets 44 to 47 must still hold 0xAB
    // afterwards.
    std::memset(&status, 0xAB, sizeof(status));
    ASSERT_EQ(Guest::GetResolutionStatus(MainPortHandle, &status), 0);
    EXPECT_EQ(status.full_width, 2560);
    EXPECT_EQ(status.full_height, 1440);
    EXPECT_EQ(status.pane_width, 2560);
    EXPECT_EQ(status.pane_height, 1440);
    EXPECT_EQ(status.refresh_rate, port->resolution.refresh_rate);
    EXPECT_EQ(status.screen_size_in_inch, port->resolution.screen_size_in_inch);
    const auto* bytes = reinterpret_cast<const u8*>(&status);
    EXPECT_EQ(std::vector<u8>(bytes + 44, bytes + 48), std::vector<u8>(4, 0xAB)) << "the padding is the game's";
    EXPECT_EQ(Guest::GetResolutionStatus(MainPortHandle, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetResolutionStatus(2, &status), InvalidHandle);

    EXPECT_EQ(Guest::Close(MainPortHandle), 0);
    EXPECT_EQ(Guest::GetResolutionStatus(MainPortHandle, &status), InvalidHandle) << "closed";
    EXPECT_EQ(Guest::Open(0, 0), MainPortHandle) << "open again after a close";
    // The statement runs in a child process, which must exit with code 23 and mention the bus type
    // on stderr; the port in this process is not touched.
    EXPECT_EXIT(Guest::Open(1, 0), testing::ExitedWithCode(23), "bus type");
}

// Follows one buffer group from attribute to registration, change and removal. Null pointers and
// bad handles are refused by the export, whereas a bad count or group gets its code from the
// driver.
TEST_F(Library, BuffersAreRegisteredOnAnOpenPortAndTheDriversCodesPassThrough) {
    BufferAttribute attribute;
    // Without this fill, a field that the export forgot to write might hold 0 by chance and pass
    // the checks on option and the reserved words.
    std::memset(&attribute, 0xCD, sizeof(attribute));
    Guest::SetBufferAttribute(&attribute, PixelFormat::A8B8G8R8Srgb, 1, 0, 1280, 720, 1536);
    EXPECT_EQ(attribute.pixel_format, PixelFormat::A8B8G8R8Srgb);
    EXPECT_EQ(attribute.tiling_mode, TilingMode::Linear);
    EXPECT_EQ(attribute.width, 1280u);
    EXPECT_EQ(attribute.pitch_in_pixel, 1536u);
    EXPECT_EQ(attribute.option, 0u);
    EXPECT_EQ(attribute.reserved0, 0u);
    EXPECT_EQ(attribute.reserved1, 0u);
    // The export returns nothing, so the check is simply that the call comes back, even with a
    // null struct and a format value of 7.
    Guest::SetBufferAttribute(nullptr, static_cast<PixelFormat>(7), 0, 0, 1, 1, 1); // nothing to fill

    void* addresses[2] = {reinterpret_cast<void*>(0x20'0000'0000ull), reinterpret_cast<void*>(0x20'0080'0000ull)};
    EXPECT_EQ(Guest::RegisterBuffers(MainPortHandle, 0, addresses, 2, &attribute), InvalidHandle) << "not open";
    ASSERT_EQ(Guest::Open(0, 0), MainPortHandle);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guest::RegisterBuffers(MainPortHandle, 0, nullptr, 2, &attribute), InvalidAddress);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Addresses are null"), std::string::npos);
    EXPECT_EQ(Guest::RegisterBuffers(MainPortHandle, 0, addresses, 2, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::RegisterBuffers(2, 0, addresses, 2, &attribute), InvalidHandle);
    // One more than the 16 buffer slots of a port.
    EXPECT_EQ(Guest::RegisterBuffers(MainPortHandle, 0, addresses, 17, &attribute), InvalidValue) << "the driver's";
    ASSERT_EQ(Guest::RegisterBuffers(MainPortHandle, 0, addresses, 2, &attribute), 0);
    {
        // The slots are shared with the driver's threads, so they are read under the port's mutex,
        // and the block drops it before the next call into the library.
        std::scoped_lock lock{port->port_mutex};
        EXPECT_EQ(port->buffer_slots[1].address_left, 0x20'0080'0000ull);
        EXPECT_EQ(port->buffer_slots[1].group_index, 0);
    }

    // A copy with only the width changed, so that this one value is what the accepted change
    // carries.
    auto narrow = attribute;
    narrow.width = 640;
    EXPECT_EQ(Guest::ChangeAttribute(MainPortHandle, 0, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::ChangeAttribute(2, 0, &narrow), InvalidHandle);
    EXPECT_EQ(Guest::ChangeAttribute(MainPortHandle, 3, &narrow), InvalidValue) << "the driver's";
    EXPECT_EQ(Guest::ChangeAttribute(MainPortHandle, 0, &narrow), 0);
    EXPECT_EQ(Guest::UnregisterBuffers(2, 0), InvalidHandle);
    EXPECT_EQ(Guest::UnregisterBuffers(MainPortHandle, 0), 0);
    // The group went with the first call, so naming it again is an error and not a silent success.
    EXPECT_EQ(Guest::UnregisterBuffers(MainPortHandle, 0), InvalidValue) << "the driver's";

    uintptr_t labels = 0;
    EXPECT_EQ(Guest::GetBufferLabelAddress(MainPortHandle, &labels), 16);
    EXPECT_EQ(labels, port->LabelsAddress());
    // 16 labels of 8 bytes each are 128 bytes, all zero while no buffer has been flipped.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(labels), std::array<u64, 16>{}.data(), 128), 0);
    EXPECT_EQ(Guest::GetBufferLabelAddress(MainPortHandle, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetBufferLabelAddress(0, &labels), InvalidHandle);

    Guest::Close(MainPortHandle);
    EXPECT_EQ(Guest::UnregisterBuffers(MainPortHandle, 0), InvalidHandle) << "closed";
    EXPECT_EQ(Guest::ChangeAttribute(MainPortHandle, 0, &narrow), InvalidHandle) << "closed";
}

// Refusals come first and must leave the pending count at 0, or the count to 17 that follows would
// be off. The flips are then let run to show that each admitted one happens, including the one
// with an unusual mode.
TEST_F(Library, FlipsAreCheckedAndTheQueueHoldsSeventeen) {
    OpenWithBuffers(16);
    {
        std::scoped_lock lock{port->port_mutex};
        // Leaves a single gap among the 16 slots, which separates "index out of range" from "in
        // range but not registered". The queue is filled around it later.
        port->buffer_slots[5].group_index = -1; // as if never registered
    }
    struct Case {
        s32 handle;
        s32 index;
        s32 expected;
        const char* log;
    };
    for (const Case& c : {Case{2, 0, InvalidHandle, "Invalid handle = 2"},
                          Case{MainPortHandle, 16, InvalidIndex, "Invalid bufferIndex = 16"},
                          Case{MainPortHandle, -2, InvalidIndex, "Invalid bufferIndex = -2"},
                          Case{MainPortHandle, 5, InvalidIndex, "Slot in bufferIndex = 5 is not registered"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Guest::SubmitFlip(c.handle, c.index, 1, 0), c.expected) << c.index;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.log), std::string::npos) << c.log;
    }
    EXPECT_EQ(Guest::IsFlipPending(MainPortHandle), 0) << "nothing was admitted";

    // The GPU thread is not running: every admitted flip stays pending until RunGpu.
    testing::internal::CaptureStderr();
    // Mode 2 is logged but still admitted; this flip counts as the first of the 17.
    ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, 0, 2, 100), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("flipmode = 2"), std::string::npos);
    for (s32 i = 1; i < 17; ++i) {
        // Index 5 was unregistered above, so buffer 6 takes its turn, and i = 16 wraps to buffer
        // 0. The arguments run from 101 to 116, leaving 117 for the blank flip.
        ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, i == 5 ? 6 : i % 16, 1, 100 + i), 0) << i;
    }
    EXPECT_EQ(Guest::IsFlipPending(MainPortHandle), 17);
    EXPECT_EQ(Guest::SubmitFlip(MainPortHandle, 1, 1, 999), QueueFull);
    EXPECT_EQ(Guest::SubmitFlip(MainPortHandle, -1, 1, 117), 0) << "a blank flip is always admitted";
    RunGpu();
    // 17 admitted flips and the blank one; the refused flip with argument 999 is not counted.
    ASSERT_TRUE(WaitForFlips(18));
    FlipStatus status;
    ASSERT_EQ(Guest::GetFlipStatus(MainPortHandle, &status), 0);
    EXPECT_EQ(status.count, 18u);
    EXPECT_EQ(status.flip_arg, 117);
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(Guest::IsFlipPending(MainPortHandle), 0);
    EXPECT_EQ(Calls(Call::Kind::PrepareFrame).front().address, addresses[0]) << "the flip of mode 2 happened";

    EXPECT_EQ(Guest::GetFlipStatus(MainPortHandle, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetFlipStatus(2, &status), InvalidHandle);
    EXPECT_EQ(Guest::IsFlipPending(2), InvalidHandle);
    EXPECT_EQ(Guest::SetFlipRate(2, 1), InvalidHandle);
    EXPECT_EQ(Guest::SetFlipRate(MainPortHandle, 1), 0);
    EXPECT_EQ(port->flip_rate.load(), 1);
}

// MainPortHandle is accepted here although Open was never called, and index -1 needs no registered
// slot.
TEST_F(Library, ABlankFlipNeedsNeitherBuffersNorAnOpenPort) {
    ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, -1, 1, 7), 0);
    RunGpu();
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(port->GetFlipStatus().flip_arg, 7);
}

// Triggers that happen before the queue is read merge into one record: the data keeps the latest
// flip argument above bit 16 and the number of triggers in bits 12 to 15. With argument 0x2222 and
// two triggers, the value starts 0x22222 and three more hex digits follow.
TEST_F(Library, TwoFlipsBeforeAWaitAreReportedOnceWithCountTwoAndTheSecondArgument) {
    OpenWithBuffers(2);
    OrbisKernelEqueue eq = 0;
    ASSERT_EQ(Guest::CreateQueue(&eq), 0);
    int udata = 0;
    ASSERT_EQ(Guest::AddFlipEvent(eq, MainPortHandle, &udata), 0);
    ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, 0, 1, 0x1111), 0);
    ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, 1, 1, 0x2222), 0);
    RunGpu();
    ASSERT_TRUE(WaitForFlips(2));
    // Room for four, so a second record would be seen if the flips did not merge.
    OrbisKernelEvent events[4]{};
    ASSERT_EQ(Guest::Wait(eq, events, 4, 30'000'000), 1);
    const OrbisKernelEvent& ev = events[0];
    EXPECT_EQ(ev.ident, FlipEventIdent);
    EXPECT_EQ(ev.filter, OrbisKernelEvent::Filter::VideoOut);
    EXPECT_EQ(ev.udata, &udata);
    EXPECT_EQ((ev.data >> 12) & 0xF, 2u) << "two triggers since the last take";
    s64 data = 0;
    EXPECT_EQ(Guest::GetEventData(&ev, &data), 0);
    EXPECT_EQ(data, 0x2222);
    EXPECT_EQ(Guest::GetEventId(&ev), 0);
    EXPECT_EQ(Guest::GetEventCount(&ev), 0);
    // A timeout of 0 only polls: taking the record has reset it, so nothing is left until the next
    // flip.
    EXPECT_EQ(Guest::Wait(eq, events, 4, 0), 0) << "reported once";

    // Deleting the event drops a flip that was triggered and not yet taken.
    ASSERT_EQ(Guest::SubmitFlip(MainPortHandle, 0, 1, 0x3333), 0);
    RunGpu();
    ASSERT_TRUE(WaitForFlips(3));
    ASSERT_EQ(Guest::DeleteFlipEvent(eq, MainPortHandle), 0);
    EXPECT_EQ(Guest::Wait(eq, events, 4, 0), 0);
    EXPECT_TRUE(port->flip_events.empty());
    // Deleting is repeatable: as long as the handle and the queue are good, a missing event is not
    // an error.
    EXPECT_EQ(Guest::DeleteFlipEvent(eq, MainPortHandle), 0) << "an event no longer there";
    EXPECT_EQ(Guest::DeleteQueue(eq), 0);
}

// The port is never opened here, yet its handle passes, since a missing queue is what gets
// reported. Afterwards both event lists must be empty, which shows that a refused call adds
// nothing.
TEST_F(Library, EventCallsRefuseBadHandlesQueuesAndRecords) {
    OrbisKernelEqueue eq = 0;
    ASSERT_EQ(Guest::CreateQueue(&eq), 0);
    // A handle far from the only one this test created, so no queue stands behind it.
    const OrbisKernelEqueue missing = eq + 1000;
    EXPECT_EQ(Guest::AddFlipEvent(eq, 2, nullptr), InvalidHandle);
    EXPECT_EQ(Guest::AddVblankEvent(eq, 0, nullptr), InvalidHandle);
    EXPECT_EQ(Guest::AddFlipEvent(missing, MainPortHandle, nullptr), InvalidQueue);
    EXPECT_EQ(Guest::AddVblankEvent(missing, MainPortHandle, nullptr), InvalidQueue);
    EXPECT_EQ(Guest::DeleteFlipEvent(eq, 2), InvalidHandle);
    EXPECT_EQ(Guest::DeleteVblankEvent(missing, MainPortHandle), InvalidQueue);
    EXPECT_TRUE(port->flip_events.empty());
    EXPECT_TRUE(port->vblank_events.empty());
    EXPECT_EQ(Guest::DeleteQueue(eq), 0);

    struct Case {
        u64 ident;
        s16 filter;
        s32 id;
    };
    constexpr s16 VideoOut = OrbisKernelEvent::Filter::VideoOut;
    // Ident 0x5'0006 gives the same id as 6, so those upper bits play no part. The last two cases
    // separate the two reasons for refusal: an unknown ident under the right filter, and a known
    // ident under the wrong one.
    for (const Case& c : {Case{6, VideoOut, 0}, Case{7, VideoOut, 1}, Case{81, VideoOut, 8}, Case{88, VideoOut, 12},
                          Case{89, VideoOut, 2}, Case{99, VideoOut, 1}, Case{0x5'0006, VideoOut, 0},
                          Case{5, VideoOut, InvalidEvent}, Case{6, OrbisKernelEvent::Filter::User, InvalidEvent}}) {
        // Shifting the data right by 16 gives 0xABCD'0000 and drops the 0x7000 below. That value
        // does not fit a positive s32, so a result cut to 32 bits and sign-extended would come out
        // negative and fail.
        OrbisKernelEvent ev{.ident = c.ident, .filter = c.filter, .data = 0xABCD'0000'7000ull};
        EXPECT_EQ(Guest::GetEventId(&ev), c.id) << c.ident << " " << c.filter;
        s64 data = 0;
        // Data and count look at the filter only: ident 5 has no id, but its data can still be
        // read.
        const s32 expected = c.filter == VideoOut ? 0 : InvalidEvent;
        EXPECT_EQ(Guest::GetEventData(&ev, &data), expected);
        EXPECT_EQ(Guest::GetEventCount(&ev), expected);
        if (expected == 0) {
            EXPECT_EQ(data, 0xABCD'0000ll);
        }
    }
    OrbisKernelEvent ev{.ident = 6, .filter = VideoOut};
    s64 data = 0;
    EXPECT_EQ(Guest::GetEventId(nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetEventCount(nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetEventData(nullptr, &data), InvalidAddress);
    EXPECT_EQ(Guest::GetEventData(&ev, nullptr), InvalidAddress);
}

// With the GPU thread running from the start, flips and vblanks go on by themselves, so these
// tests check bounds and differences and not exact counts.
class LibraryWithGpuThread : public Library {
protected:
    LibraryWithGpuThread() : Library(true) {}
};

TEST_F(LibraryWithGpuThread, VblankEventsCarryTheCountBeforeTheirVblankAndWaitVblankReturnsAfterOne) {
    ASSERT_EQ(Guest::Open(0, 0), MainPortHandle);
    OrbisKernelEqueue eq = 0;
    ASSERT_EQ(Guest::CreateQueue(&eq), 0);
    // With the vblank status held still, the present thread is either before its next trigger
    // (which carries this count) or past it, waiting to count (the one after carries count + 1).
    u64 count;
    {
        std::scoped_lock lock{port->vo_mutex};
        count = port->vblank_status.count;
        // Added while vo_mutex is held, so that the count just read and the moment of registration
        // belong together; the bounds checked below depend on it.
        ASSERT_EQ(Guest::AddVblankEvent(eq, MainPortHandle, nullptr), 0);
    }
    OrbisKernelEvent ev{};
    ASSERT_EQ(Guest::Wait(eq, &ev, 1, 30'000'000), 1);
    s64 data = -1;
    ASSERT_EQ(Guest::GetEventData(&ev, &data), 0);
    // Vblanks since the event was taken (none before): the first of them carried data - (n - 1).
    const u64 first = static_cast<u64>(data) - (((ev.data >> 12) & 0xF) - 1);
    EXPECT_GE(first, count);
    EXPECT_LE(first, count + 1);
    EXPECT_EQ(Guest::GetEventId(&ev), 1);

    SceVideoOutVblankStatus status;
    ASSERT_EQ(Guest::GetVblankStatus(MainPortHandle, &status), 0);
    const u64 before = status.count;
    ASSERT_EQ(Guest::WaitVblank(MainPortHandle), 0);
    ASSERT_EQ(Guest::GetVblankStatus(MainPortHandle, &status), 0);
    // Greater, not equal to before + 1: the present thread keeps counting between these calls.
    EXPECT_GT(status.count, before);
    EXPECT_EQ(Guest::GetVblankStatus(MainPortHandle, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::GetVblankStatus(3, &status), InvalidHandle);
    EXPECT_EQ(Guest::WaitVblank(3), InvalidHandle);

    ASSERT_EQ(Guest::DeleteVblankEvent(eq, MainPortHandle), 0);
    EXPECT_TRUE(port->vblank_events.empty());
    EXPECT_EQ(Guest::DeleteQueue(eq), 0);
}

// Covers the exports that change settings. Each refusal is followed by a look at the old value,
// because a refused call must not change it even in part.
TEST_F(Library, GammaOutputModeAndCapability) {
    struct Case {
        float gamma;
        s32 expected;
    };
    // Both limits, 0.1 and 2.0, are allowed. NaN compares false with either limit, so it is
    // refused only by a check for being inside the range, not by one for being below or above it.
    for (const Case& c : {Case{0.1f, 0}, Case{2.0f, 0}, Case{1.0f, 0}, Case{0.09f, InvalidValue},
                          Case{2.01f, InvalidValue}, Case{std::numeric_limits<float>::quiet_NaN(), InvalidValue},
                          Case{-std::numeric_limits<float>::infinity(), InvalidValue}}) {
        // 5.0 lies outside the accepted range, so finding it again proves that a refused call
        // wrote nothing.
        SceVideoOutColorSettings settings{.gamma = 5.0f, .reserved = {1, 2, 3}};
        EXPECT_EQ(Guest::SetGamma(&settings, c.gamma), c.expected) << c.gamma;
        EXPECT_EQ(settings.gamma, c.expected == 0 ? c.gamma : 5.0f) << c.gamma;
        EXPECT_EQ(settings.reserved[2], 3u);
    }
    EXPECT_EQ(Guest::SetGamma(nullptr, 1.0f), InvalidAddress);

    const SceVideoOutColorSettings settings{.gamma = 1.5f, .reserved = {}};
    EXPECT_EQ(Guest::AdjustColor(MainPortHandle, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::AdjustColor(2, &settings), InvalidHandle);
    // The two refused calls just above must not have reached the presenter.
    EXPECT_EQ(presenter.Gamma(), 1.0f);
    EXPECT_EQ(Guest::AdjustColor(MainPortHandle, &settings), 0);
    EXPECT_EQ(presenter.Gamma(), 1.5f) << "the post-processing gamma";

    // HDR needs both the window's swapchain and the game's attribute.
    SceVideoOutDeviceCapabilityInfo info{.capability = ~0ull};
    for (const auto& [swapchain, game, expected] : {std::tuple{false, true, 0ull}, std::tuple{true, false, 0ull},
                                                    std::tuple{true, true, 0x80ull}}) {
        presenter.supports_hdr = swapchain;
        SetGameHdr(game);
        // Handle 0 is accepted by this export, although other calls refuse it.
        ASSERT_EQ(Guest::GetCapability(0, &info), 0);
        EXPECT_EQ(info.capability, expected) << swapchain << game;
    }
    EXPECT_EQ(Guest::GetCapability(0, nullptr), InvalidAddress);

    Mode mode;
    std::memset(&mode, 0x11, sizeof(mode));
    Guest::ModeSetAny(&mode, 2);
    // A size of 2 writes 0xFF over the two low bytes of the size field and leaves its upper half
    // at 0x1111. Only with the full struct does the field get the real size, 32.
    EXPECT_EQ(mode.size, 0x1111FFFFu) << "only the two bytes asked for";
    Guest::ModeSetAny(&mode, sizeof(Mode));
    EXPECT_EQ(mode.size, 32u);
    const auto* bytes = reinterpret_cast<const u8*>(&mode);
    EXPECT_EQ(std::vector<u8>(bytes + 4, bytes + 32), std::vector<u8>(28, 0xFF));
    Guest::ModeSetAny(nullptr, 32);

    // The loop above ended with supports_hdr true, so with this both conditions for HDR hold when
    // the mode is configured.
    SetGameHdr(true);
    mode.colorimetry = ColorimetryHdr;
    // Each of these three calls has exactly one wrong argument, so each code can be traced to its
    // own check.
    EXPECT_EQ(Guest::ConfigureOutputMode(2, 0, &mode), InvalidHandle);
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 1, &mode), InvalidValue);
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 0, nullptr), InvalidAddress);
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 0, &mode), 0);
    EXPECT_TRUE(port->is_hdr.load());
    mode.colorimetry = 0;
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 0, &mode), InvalidValue);
    // An unknown colorimetry is refused and HDR stays on; the port changes only with an accepted
    // mode.
    EXPECT_TRUE(port->is_hdr.load());
    mode.colorimetry = ColorimetryAny;
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 0, &mode), 0);
    EXPECT_FALSE(port->is_hdr.load());
    // The request for HDR still succeeds for such a game, but the port stays in SDR. This also
    // leaves the process-wide attribute cleared for later tests.
    SetGameHdr(false);
    mode.colorimetry = ColorimetryHdr;
    EXPECT_EQ(Guest::ConfigureOutputMode(MainPortHandle, 0, &mode), 0);
    EXPECT_FALSE(port->is_hdr.load()) << "the game does not declare HDR";

    testing::internal::CaptureStderr();
    EXPECT_EQ(Guest::SetWindowModeMargins(MainPortHandle, 4, 8), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(STUBBED) called top = 4, bottom = 8"), std::string::npos);
}

// The flip is armed first and performed when the GfxFlip interrupt is signalled, so RunGpu is not
// needed. A label that is set lets it go at once; a label that stays 0 delays it, but never
// cancels it.
TEST_F(Library, AnEndOfPipeFlipWaitsUpToTwentyMillisecondsForItsLabelAndSaysSoFiveTimes) {
    OpenWithBuffers(4);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(MainPortHandle, 16, 0, 1, nullptr), InvalidIndex);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 0, 0, 1, nullptr), InvalidHandle);
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();

    // Neither refusal armed a handler: the first interrupt flips the next one armed.
    port->SetLabel(0, 1);
    ASSERT_EQ(sceVideoOutSubmitEopFlip(MainPortHandle, 0, 0, 5, nullptr), 0);
    // This message goes to stdout, unlike the refusals above, which are captured from stderr.
    testing::internal::CaptureStdout();
    irq->Signal(Platform::InterruptId::GfxFlip);
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(port->GetFlipStatus().flip_arg, 5);

    // The label of buffer 1 is never written: each flip waits for it, then happens anyway.
    for (u64 i = 0; i < 6; ++i) {
        ASSERT_EQ(sceVideoOutSubmitEopFlip(MainPortHandle, 1, 0, 10 + i, nullptr), 0);
        const auto started = std::chrono::steady_clock::now();
        irq->Signal(Platform::InterruptId::GfxFlip);
        // The handler runs inside Signal, so the wait can be timed around the call. Only the lower
        // bound is checked, since a loaded machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{20});
        // One flip came before the loop, so the running total goes from 2 to 7.
        ASSERT_TRUE(WaitForFlips(2 + i));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "VideoOut: flip IRQ for buffer 1 before its label was set; flipping anyway\n";
    size_t lines = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u) << out;
    EXPECT_EQ(out.find("for buffer 0"), std::string::npos) << "a set label is not waited for";
    // The arguments were 10 to 15, so the last armed flip was also the last performed, and none is
    // left queued.
    EXPECT_EQ(port->GetFlipStatus().flip_arg, 15);
    EXPECT_EQ(port->GetFlipStatus().gc_queue_num, 0);
}

// Queues made, waited on and deleted, and flip and vblank events added and deleted, from several
// threads while the present thread triggers vblanks and flips.
TEST_F(LibraryWithGpuThread, EventsComeAndGoFromManyThreadsWhileTheDriverTriggersThem) {
    ASSERT_EQ(Guest::Open(0, 0), MainPortHandle);
    // This queue stays registered throughout, to show at the end that other queues coming and
    // going did not cost it its events.
    OrbisKernelEqueue steady = 0;
    ASSERT_EQ(Guest::CreateQueue(&steady), 0);
    ASSERT_EQ(Guest::AddVblankEvent(steady, MainPortHandle, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Worker threads only add to an atomic counter, and the main thread judges the total once they
    // have all ended.
    const auto expect_ok = [&](s32 result) {
        if (result != 0) {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                OrbisKernelEqueue eq = 0;
                expect_ok(Guest::CreateQueue(&eq));
                expect_ok(Guest::AddFlipEvent(eq, MainPortHandle, nullptr));
                expect_ok(Guest::AddVblankEvent(eq, MainPortHandle, nullptr));
                OrbisKernelEvent events[2];
                // Even rounds poll and odd ones wait up to 2 ms, which varies how long a queue
                // lives. The result is ignored, because whether an event arrives in that time is a
                // matter of chance.
                Guest::Wait(eq, events, 2, round % 2 == 0 ? 0 : 2000);
                // Every third round skips the deletes: thread 0 at rounds 0, 3, 6 and so on, the
                // others shifted by their number. That is 20 of 60 rounds in each thread.
                if ((round + t) % 3 != 0) {
                    expect_ok(Guest::DeleteFlipEvent(eq, MainPortHandle));
                    expect_ok(Guest::DeleteVblankEvent(eq, MainPortHandle));
                }
                // Otherwise the queue goes with its events still listed: the driver skips it.
                expect_ok(Guest::DeleteQueue(eq));
            }
        });
    }
    threads.emplace_back([&] {
        s64 arg = 0;
        while (!stop.load()) {
            // Blank flips are admitted even when the queue is full, so the submitter has to limit
            // itself or the queue could grow without bound.
            if (Guest::IsFlipPending(MainPortHandle) < 4) {
                expect_ok(Guest::SubmitFlip(MainPortHandle, -1, 1, ++arg));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    });
    // Joins all but the last thread: the submitter runs until `stop` is set, and must keep
    // flipping while the others work. Joining it here would never return.
    for (size_t i = 0; i + 1 < threads.size(); ++i) {
        threads[i].join();
    }
    stop = true;
    threads.back().join();
    EXPECT_EQ(failures.load(), 0);
    OrbisKernelEvent ev{};
    // The steady queue has not been read since the start, so a record may already be waiting; its
    // ident must be the vblank one, as no flip event was added to it.
    EXPECT_EQ(Guest::Wait(steady, &ev, 1, 30'000'000), 1) << "the steady queue still hears vblanks";
    EXPECT_EQ(ev.ident, VblankEventIdent);
    EXPECT_GT(port->GetFlipStatus().count, 0u);
    EXPECT_EQ(Guest::DeleteQueue(steady), 0);
}

} // namespace library_test
} // namespace VideoOutTest
