/*
 * Changes or records one pad state per call, in place. The steps share a single static Stage,
 * which holds the paths, the open recording, the last injected values and the loaded replay. A
 * change in the injection file is parsed into values that stay in force on later calls, and its
 * replay token arms the playback that the next step carries out. Playback overwrites the pad
 * state, and the injected values are then laid over the result. Times are in microseconds from the
 * caller's clock, while samples hold milliseconds.
 */
#include "runtime_pad_stage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "runtime_pad.h"

namespace {

constexpr int kScancodeF9 = 66;
// The file is looked at no more than once in 20 ms, so the pad reads don't pay for a stat each
// time.
constexpr uint64_t kInjectionCheckUs = 20000;
constexpr uint32_t kReplayHoldMs = 500;
constexpr uint16_t kTouchY = 471;
constexpr uint16_t kTouchLeftX = 480;
constexpr uint16_t kTouchRightX = 1440;

struct ButtonName {
    const char* name;
    uint32_t bit;
};
constexpr ButtonName kButtonNames[] = {
    {"cross", kPadBtnCross},   {"circle", kPadBtnCircle},       {"square", kPadBtnSquare},
    {"triangle", kPadBtnTriangle}, {"l1", kPadBtnL1},           {"r1", kPadBtnR1},
    {"l2", kPadBtnL2},         {"r2", kPadBtnR2},               {"l3", kPadBtnL3},
    {"r3", kPadBtnR3},         {"options", kPadBtnOptions},     {"touchpad", kPadBtnTouchpad},
    {"up", kPadBtnUp},         {"down", kPadBtnDown},           {"left", kPadBtnLeft},
    {"right", kPadBtnRight},
};
// The order matches PadInjection's stick array, and the parser relies on all prefixes being three
// characters long.
constexpr const char* kStickTokens[4] = {"lx=", "ly=", "rx=", "ry="};

// The variables are read once each; unset or empty means off.
struct Paths {
    bool read = false;
    std::string record;
    std::string replay;
    bool replay_set = false;
    std::string injection;
};

struct Stage {
    Paths paths;
    // Recording.
    FILE* record_file = nullptr;
    uint64_t record_start = 0;
    PadSample record_last{};
    // The key state at the previous call, needed to tell a new press from a held key.
    bool f9_was_down = false;
    // Injection file.
    uint64_t injection_checked = 0;
    bool injection_checked_once = false;
    // No file has a size of -1, so the first successful stat counts as a change.
    int64_t injection_mtime_ns = -1;
    int64_t injection_size = -1;
    // The sticks start at -1, not 0, because 0 is a real position and would push them to one end.
    PadInjection injected{0, {-1, -1, -1, -1}, -1, false};
    // Replay.
    int replay_armed = 0; // 0 off, 1 playing, 2 finished
    // 0 means the playback has not begun; the first Replay call after arming puts the current time
    // here.
    uint64_t replay_start = 0;
    // Owned here: allocated by pad_replay_parse and freed in pad_stage_reset.
    PadSample* replay = nullptr;
    size_t replay_count = 0;
    size_t replay_next = 0;
    bool replay_loaded = false;
};

Stage stage;

void ReadPaths() {
    if (stage.paths.read) {
        return;
    }
    stage.paths.read = true;
    if (const char* v = std::getenv("KQ_PAD_RECORD")) {
        stage.paths.record = v;
    }
    if (const char* v = std::getenv("KQ_PAD_REPLAY")) {
        stage.paths.replay = v;
        stage.paths.replay_set = true;
    }
    if (const char* v = std::getenv("KQ_PAD_FILE")) {
        stage.paths.injection = v;
    }
}

PadSample SampleOf(const PadData& d, uint32_t ms) {
    PadSample s{};
    s.ms = ms;
    s.buttons = d.buttons;
    s.axes[0] = d.left_x;
    s.axes[1] = d.left_y;
    s.axes[2] = d.right_x;
    s.axes[3] = d.right_y;
    s.l2 = d.l2;
    s.r2 = d.r2;
    return s;
}

// The time is left out on purpose, so that the mere passing of time doesn't make a new sample.
bool SameState(const PadSample& a, const PadSample& b) {
    return a.buttons == b.buttons && std::memcmp(a.axes, b.axes, 4) == 0 && a.l2 == b.l2 && a.r2 == b.r2;
}

// Writes a line only when the state differs from the last one written, so a gap between two lines
// means the earlier state was held. A null keyboard skips the call entirely, even while a
// recording is open.
void Record(const PadData& d, uint64_t now, const uint8_t* keys) {
    if (stage.paths.record.empty() || keys == nullptr) {
        return;
    }
    const bool f9 = keys[kScancodeF9] != 0;
    // Only the change from up to down counts, so holding F9 over many calls toggles once.
    const bool pressed = f9 && !stage.f9_was_down;
    stage.f9_was_down = f9;
    if (pressed) {
        if (stage.record_file == nullptr) {
            // Opening with "w" empties the file, so a second recording in the same run replaces
            // the first.
            stage.record_file = std::fopen(stage.paths.record.c_str(), "w");
            if (stage.record_file != nullptr) {
                stage.record_start = now;
                // Sets all bits, so the first sample differs from this one and is written, unless
                // the pad reports all 32 button bits, four axes and both triggers at their
                // maximum.
                std::memset(&stage.record_last, 0xFF, sizeof(stage.record_last));
                std::printf("Runtime: pad recording started (%s, F9 stops)\n", stage.paths.record.c_str());
                std::fflush(stdout);
            }
        } else {
            std::fclose(stage.record_file);
            stage.record_file = nullptr;
            std::printf("Runtime: pad recording stopped (%s)\n", stage.paths.record.c_str());
            std::fflush(stdout);
        }
    }
    if (stage.record_file == nullptr) {
        return;
    }
    // Microseconds since the start become milliseconds: 1,234,567 is stored as 1234.
    const PadSample s = SampleOf(d, static_cast<uint32_t>((now - stage.record_start) / 1000));
    if (SameState(s, stage.record_last)) {
        return;
    }
    std::fprintf(stage.record_file, "%u %u %u %u %u %u %u %u\n", s.ms, s.buttons, s.axes[0], s.axes[1], s.axes[2],
                 s.axes[3], s.l2, s.r2);
    // Flushed line by line, so a killed run still leaves the samples written so far.
    std::fflush(stage.record_file);
    stage.record_last = s;
}

// The whole file into a string; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out->clear();
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out->append(chunk, got);
    }
    // A read of zero bytes can mean the end or an error; only ferror tells them apart. On an error
    // the string may hold part of the file.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

void CheckInjectionFile(uint64_t now) {
    if (stage.paths.injection.empty()) {
        return;
    }
    // The flag is needed because a stored time of 0 is not proof of a check: at 5,000 µs the first
    // look would otherwise be put off.
    if (stage.injection_checked_once && now - stage.injection_checked < kInjectionCheckUs) {
        return;
    }
    stage.injection_checked_once = true;
    stage.injection_checked = now;
    struct stat st{};
    // A missing file keeps the last injected values, so deleting it doesn't release a button.
    // Emptying it does, because an empty text parses to nothing set.
    if (stat(stage.paths.injection.c_str(), &st) != 0) {
        return;
    }
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime == stage.injection_mtime_ns && static_cast<int64_t>(st.st_size) == stage.injection_size) {
        return;
    }
    std::string text;
    if (!ReadFile(stage.paths.injection, &text)) {
        return;
    }
    // Stored only after a successful read, so a failed one is tried again at the next check.
    stage.injection_mtime_ns = mtime;
    stage.injection_size = static_cast<int64_t>(st.st_size);
    stage.injected = pad_injection_parse(text.data(), text.size());
    // A change to the file during playback doesn't restart it. Once it has finished, any change
    // that still holds the token plays the recording again from the beginning.
    if (stage.injected.replay && stage.replay_armed != 1) {
        stage.replay_armed = 1;
        stage.replay_start = 0;
    }
    const PadInjection& in = stage.injected;
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", in.buttons, in.stick[0], in.stick[1],
                in.stick[2], in.stick[3]);
    std::fflush(stdout);
}

void Replay(PadData* d, uint64_t now) {
    if (stage.replay_armed == 0) {
        return;
    }
    if (stage.replay_start == 0) {
        // The recording is read at the first playback and kept, so later playbacks reuse the same
        // samples until a reset.
        if (!stage.replay_loaded) {
            stage.replay_loaded = true;
            std::string text;
            if (stage.paths.replay_set && ReadFile(stage.paths.replay, &text)) {
                stage.replay = pad_replay_parse(text.data(), text.size(), &stage.replay_count);
            }
            std::printf("Runtime: pad replay of %zu samples from %s\n", stage.replay_count,
                        stage.paths.replay_set ? stage.paths.replay.c_str() : "(unset)");
            std::fflush(stdout);
        }
        stage.replay_start = now;
        stage.replay_next = 0;
    }
    const uint64_t t = (now - stage.replay_start) / 1000;
    // Moves past all samples that are due, so the current one is at replay_next - 1. With samples
    // at 0, 40 and 100 ms and t at 60, replay_next becomes 2 and the sample of 40 ms applies.
    // Calls may come at any rate; samples in between are skipped.
    while (stage.replay_next < stage.replay_count && stage.replay[stage.replay_next].ms <= t) {
        ++stage.replay_next;
    }
    // No sample is due yet, so the real pad state stands.
    if (stage.replay_next == 0) {
        return;
    }
    const PadSample& s = stage.replay[stage.replay_next - 1];
    const PadSample& last = stage.replay[stage.replay_count - 1];
    // The last sample is held for a while past its time so that the game can see it. If it lies at
    // 2000 ms, it applies through 2500, and from 2501 the real pad takes over again.
    if (stage.replay_next < stage.replay_count || t <= static_cast<uint64_t>(last.ms) + kReplayHoldMs) {
        d->buttons = s.buttons;
        d->left_x = s.axes[0];
        d->left_y = s.axes[1];
        d->right_x = s.axes[2];
        d->right_y = s.axes[3];
        d->l2 = s.l2;
        d->r2 = s.r2;
    } else if (stage.replay_armed == 1) {
        std::printf("Runtime: pad replay finished\n");
        std::fflush(stdout);
        // State 2 keeps the message from repeating and lets the token arm a new playback.
        stage.replay_armed = 2;
    }
}

void TouchAt(PadData* d, uint16_t x) {
    d->buttons |= kPadBtnTouchpad;
    d->touch_count = 1;
    d->touches[0].x = x;
    d->touches[0].y = kTouchY;
}

// Injected buttons are added, so they can't release one that is held, while injected stick values
// replace what is there.
void ApplyInjected(PadData* d) {
    const PadInjection& in = stage.injected;
    d->buttons |= in.buttons;
    if (in.touch_side >= 0) {
        TouchAt(d, in.touch_side == 0 ? kTouchLeftX : kTouchRightX);
    } else if ((d->buttons & kPadBtnTouchpad) != 0 && d->touch_count == 0) {
        TouchAt(d, kTouchLeftX);
    }
    // Pressing the trigger as a button also needs its analog value, or the two would contradict
    // each other.
    if ((in.buttons & kPadBtnL2) != 0) {
        d->l2 = 0xFF;
    }
    if ((in.buttons & kPadBtnR2) != 0) {
        d->r2 = 0xFF;
    }
    uint8_t* sticks[4] = {&d->left_x, &d->left_y, &d->right_x, &d->right_y};
    for (int i = 0; i < 4; ++i) {
        if (in.stick[i] >= 0) {
            *sticks[i] = static_cast<uint8_t>(in.stick[i]);
        }
    }
}

} // namespace

// The caller frees the array with free. The text needs no terminating zero and its last line no
// newline.
PadSample* pad_replay_parse(const char* text, size_t size, size_t* count) {
    *count = 0;
    PadSample* samples = nullptr;
    size_t capacity = 0;
    size_t pos = 0;
    char line[256];
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') {
            ++end;
        }
        // Lines are cut to 255 characters for sscanf, which needs a terminated string; the rest of
        // a longer line is dropped because pos moves to its real end.
        const size_t len = end - pos < sizeof(line) - 1 ? end - pos : sizeof(line) - 1;
        std::memcpy(line, text + pos, len);
        line[len] = '\0';
        pos = end + 1;
        unsigned v[8];
        if (std::sscanf(line, "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) !=
            8) {
            break;
        }
        if (*count == capacity) {
            // Room grows from 1024 to 2048 to 4096 and so on. When realloc fails, the old block is
            // still valid and is what gets returned.
            const size_t grown = capacity == 0 ? 1024 : capacity * 2;
            auto* next = static_cast<PadSample*>(std::realloc(samples, grown * sizeof(PadSample)));
            if (next == nullptr) {
                break;
            }
            samples = next;
            capacity = grown;
        }
        PadSample& s = samples[(*count)++];
        s = {};
        s.ms = v[0];
        s.buttons = v[1];
        for (int i = 0; i < 4; ++i) {
            // A value of 300 becomes 44.
            s.axes[i] = static_cast<uint8_t>(v[2 + i]);
        }
        s.l2 = static_cast<uint8_t>(v[6]);
        s.r2 = static_cast<uint8_t>(v[7]);
    }
    return samples;
}

// Tokens may come in any order, separated by white space, and unknown ones are ignored. "cross
// lx=0 ry=255 touchpad_right" gives the cross and touchpad bits, sticks 0, -1, -1, 255 and touch
// side 1.
PadInjection pad_injection_parse(const char* text, size_t size) {
    PadInjection in{0, {-1, -1, -1, -1}, -1, false};
    size_t pos = 0;
    char token[64];
    while (pos < size) {
        while (pos < size && std::isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        size_t len = 0;
        // Stops at 63 characters to leave room for the zero; what follows is read as a further
        // token.
        while (pos < size && len < sizeof(token) - 1 && !std::isspace(static_cast<unsigned char>(text[pos]))) {
            token[len++] = text[pos++];
        }
        if (len == 0) {
            continue;
        }
        token[len] = '\0';
        if (std::strcmp(token, "replay") == 0) {
            in.replay = true;
            continue;
        }
        if (std::strcmp(token, "touchpad_left") == 0 || std::strcmp(token, "touchpad_right") == 0) {
            in.buttons |= kPadBtnTouchpad;
            // Index 9 is the first character after "touchpad_", which is enough to tell the two
            // apart.
            in.touch_side = token[9] == 'l' ? 0 : 1;
            continue;
        }
        bool matched = false;
        for (const ButtonName& b : kButtonNames) {
            if (std::strcmp(token, b.name) == 0) {
                in.buttons |= b.bit;
                matched = true;
                break;
            }
        }
        for (int i = 0; i < 4 && !matched; ++i) {
            if (std::strncmp(token, kStickTokens[i], 3) == 0) {
                long v = 0;
                // Reads digits up to the first other character, so "lx=" and "lx=-5" both give 0.
                // Capping at 255 inside the loop also keeps a long number from overflowing.
                for (const char* p = token + 3; *p >= '0' && *p <= '9'; ++p) {
                    v = v * 10 + (*p - '0');
                    if (v > 255) {
                        v = 255;
                    }
                }
                in.stick[i] = static_cast<int>(v);
                matched = true;
            }
        }
    }
    return in;
}

// Recording comes first so that it holds the state as it was passed in, without replayed or
// injected values. The file is checked before Replay, so a replay token takes effect in the same
// call, and the injected values go last so that they win over the recording.
void pad_stage_run(PadData* data, uint64_t now_us, const uint8_t* keys) {
    ReadPaths();
    Record(*data, now_us, keys);
    CheckInjectionFile(now_us);
    Replay(data, now_us);
    ApplyInjected(data);
}

void pad_stage_reset() {
    if (stage.record_file != nullptr) {
        std::fclose(stage.record_file);
    }
    std::free(stage.replay);
    // Must follow the close and the free, since it drops both pointers. It also clears the read
    // flag, so the next run looks at the environment again.
    stage = Stage{};
}
