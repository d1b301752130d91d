// The cost of one pad state read (default mapping, an SDL2 virtual gamepad) against the bare SDL
// queries that read makes, replayed in the same order without the pad library (ratio).
#include <SDL2/SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_main.h"
#include "runtime_pad.h"
#include "virtual_pad.h"

namespace pad_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the host queries behind one pad_read_state call, then times that read against a plain
// replay of them. RecordingHost sits between the pad library and the SDL host: it forwards each
// call and, while recording, appends the noted ones to a list with their pad and argument. Replay
// walks the list straight on the SDL host. The order matters: the host is installed before the pad
// is opened, one read loads the mapping, the second is recorded, and only then does NsPerOp time
// both sides.
template <typename F>
double NsPerOp(F&& f, int rounds) {
    // One untimed call first, so that cold caches and first-use work do not count in the average.
    f();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    // The loop's own cost is included, equally for both sides. For example, 20000 rounds in 10 ms
    // give 10,000,000 / 20000 = 500 ns. `rounds` must be above zero.
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

enum class Query { Connected, Button, Axis, HasSensor, SensorEnabled, HasTouchpad, Keys, Mouse, Overlay, Reload, Now };
// One noted query. `pad` is borrowed from the library's open gamepad, so a list can be replayed
// only while that gamepad stays open; it is null, and `arg` 0, for queries that take neither.
struct Call {
    Query query;
    PadGamepad* pad;
    int arg;
};

// The SDL host, recording the queries of one read while `recording` is set.
class RecordingHost final : public PadHost {
public:
    // Replay is given this reference rather than the recorder, so the bare side pays for neither
    // the forwarding nor the `recording` test.
    PadHost& sdl = pad_sdl_host();
    bool recording = false;
    std::vector<Call> calls;

    // An override that calls this also needs a Query value and a case in Replay, or its work is
    // missing from the bare side. With `recording` off the list stays fixed, which the timed reads
    // rely on.
    void Note(Query q, PadGamepad* pad = nullptr, int arg = 0) {
        if (recording) {
            calls.push_back({q, pad, arg});
        }
    }
    bool InitGamepads() override { return sdl.InitGamepads(); }
    int ListGamepads(int32_t* keys, int max) override { return sdl.ListGamepads(keys, max); }
    PadGamepad* Open(int32_t key) override { return sdl.Open(key); }
    void Close(PadGamepad* pad) override { sdl.Close(pad); }
    bool Connected(PadGamepad* pad) override {
        Note(Query::Connected, pad);
        return sdl.Connected(pad);
    }
    const char* Name(PadGamepad* pad) override { return sdl.Name(pad); }
    bool Button(PadGamepad* pad, int button) override {
        Note(Query::Button, pad, button);
        return sdl.Button(pad, button);
    }
    int16_t Axis(PadGamepad* pad, int axis) override {
        Note(Query::Axis, pad, axis);
        return sdl.Axis(pad, axis);
    }
    bool HasSensor(PadGamepad* pad, int type) override {
        Note(Query::HasSensor, pad, type);
        return sdl.HasSensor(pad, type);
    }
    bool SensorEnabled(PadGamepad* pad, int type) override {
        Note(Query::SensorEnabled, pad, type);
        return sdl.SensorEnabled(pad, type);
    }
    bool SetSensorEnabled(PadGamepad* pad, int type, bool on) override { return sdl.SetSensorEnabled(pad, type, on); }
    bool ReadSensor(PadGamepad* pad, int type, float out[3]) override { return sdl.ReadSensor(pad, type, out); }
    bool HasTouchpad(PadGamepad* pad) override {
        Note(Query::HasTouchpad, pad);
        return sdl.HasTouchpad(pad);
    }
    int Fingers(PadGamepad* pad) override { return sdl.Fingers(pad); }
    bool Finger(PadGamepad* pad, int index, float* x, float* y) override { return sdl.Finger(pad, index, x, y); }
    void Rumble(PadGamepad* pad, uint16_t low, uint16_t high, uint32_t ms) override { sdl.Rumble(pad, low, high, ms); }
    const char* Error() override { return sdl.Error(); }
    const uint8_t* Keys() override {
        Note(Query::Keys);
        return sdl.Keys();
    }
    uint64_t TicksMs() override { return sdl.TicksMs(); }
    uint64_t NowUs() override {
        Note(Query::Now);
        return sdl.NowUs();
    }
    bool OverlayCapturesInput() override {
        Note(Query::Overlay);
        return sdl.OverlayCapturesInput();
    }
    void TakeMouse(KqMouseInput* out) override {
        Note(Query::Mouse);
        sdl.TakeMouse(out);
    }
    bool ReloadRequested() override {
        Note(Query::Reload);
        return sdl.ReloadRequested();
    }
    void ConfigureInput(int a, uint32_t t, uint32_t r) override { sdl.ConfigureInput(a, t, r); }
    void ConfigurePrompts(const char* const* texts, int count) override { sdl.ConfigurePrompts(texts, count); }
    void ConfigureCamera(int d, float s, float x, float y, int sync) override { sdl.ConfigureCamera(d, s, x, y, sync); }
};

void Replay(PadHost& sdl, const std::vector<Call>& calls) {
    int sink = 0;
    KqMouseInput mouse{};
    for (const Call& c : calls) {
        switch (c.query) {
        case Query::Connected:
            sink += sdl.Connected(c.pad);
            break;
        case Query::Button:
            sink += sdl.Button(c.pad, c.arg);
            break;
        case Query::Axis:
            sink += sdl.Axis(c.pad, c.arg);
            break;
        case Query::HasSensor:
            sink += sdl.HasSensor(c.pad, c.arg);
            break;
        case Query::SensorEnabled:
            sink += sdl.SensorEnabled(c.pad, c.arg);
            break;
        case Query::HasTouchpad:
            sink += sdl.HasTouchpad(c.pad);
            break;
        case Query::Keys:
            sink += sdl.Keys() != nullptr;
            break;
        case Query::Mouse:
            sdl.TakeMouse(&mouse);
            break;
        case Query::Overlay:
            sink += sdl.OverlayCapturesInput();
            break;
        case Query::Reload:
            sink += sdl.ReloadRequested();
            break;
        case Query::Now:
            // Only the low bit is kept, so a large microsecond count cannot overflow the int sum.
            sink += static_cast<int>(sdl.NowUs() & 1);
            break;
        }
    }
    // The empty assembly claims to use `sink`, which keeps the compiler from discarding the sums
    // as unused.
    asm volatile("" : : "r"(sink) : "memory");
}

} // namespace

KQ_BENCH_MAIN(pad_bench) {
    const auto dir = std::filesystem::temp_directory_path() / "kq_pad_bench";
    std::filesystem::create_directories(dir);
    // Set before the first read loads the mapping, so that a developer's own input file cannot
    // change what is measured.
    setenv("KQ_INPUT_CONFIG", (dir / "input.ini").c_str(), 1);
    // Without game controller support there is nothing to measure; returning 0 keeps such a
    // machine from counting as a failure.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("pad bench: no SDL game controllers (%s)\n", SDL_GetError());
        return 0;
    }
    AttachVirtualPad("Bench pad");

    RecordingHost host;
    runtime_pad_reset_for_test(&host);
    pad_init();
    pad_open(1, 0, 0, nullptr);
    PadData data{};
    pad_read_state(1, &data); // loads the mapping
    host.recording = true;
    // The second read is the one recorded, because the first also loads the mapping and would not
    // stand for a usual read.
    pad_read_state(1, &data);
    host.recording = false;

    double read_ns = 1e300, bare_ns = 1e300;
    // The two sides take turns and each keeps its fastest of five runs, so a passing slowdown of
    // the machine is unlikely to skew the ratio.
    for (int turn = 0; turn < 5; ++turn) {
        read_ns = std::min(read_ns, NsPerOp([&] { pad_read_state(1, &data); }, 20000));
        bare_ns = std::min(bare_ns, NsPerOp([&] { Replay(host.sdl, host.calls); }, 20000));
    }
    std::printf("%-44s %8.0f ns  bare SDL queries (%zu) %8.0f ns  ratio %6.2f\n",
                "pad state read, default mapping, gamepad", read_ns, host.calls.size(), bare_ns, read_ns / bare_ns);
    // `host` is a local, so the library must let go of it before this function returns.
    runtime_pad_reset_for_test(nullptr);
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace pad_bench
