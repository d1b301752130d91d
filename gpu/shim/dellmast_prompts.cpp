/*
 * Finds prompt art in uploaded guest textures by hash and overwrites it in guest memory with
 * drawings for the input device in use. OnUpload matches the bytes and records an Entry with the
 * game's original; Configure renders the keyboard and pad looks from the labels; Apply chooses a
 * look per entry and writes it. They share the State behind Live() and its mutex, while atomics
 * carry the device, the dirty flag and what was last shown. Most rendering and the guest writes
 * work on copies taken under the lock, so results are checked against the live entries before they
 * are stored. KeyboardGlyph and PromptGlyph need no entries: they fill a caller's coverage bitmap
 * directly.
 */
#include "shim/dellmast_prompts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shim/dellmast_prompt_icons.h"
#include "shim/dellmast_settings.h"

namespace KqPrompts {

namespace {

namespace Icons = KqPromptIcons;
using Bytes = std::vector<u8>;

// The slot in halvar_looks after styles 0 to 3, which StyleFor returns as they are.
constexpr int kKeyboardLook = 4;
constexpr u64 kTraceLimit = 0x40000;

// One replaced texture or atlas region. An icon, a sprite, a tq index or the halvar flag tells its
// kind; the others keep their defaults, and Apply picks the look by that.
struct Entry {
    u64 base = 0;
    int icon = -1;
    int sprite = -1;
    // The game's own bytes. They are what Apply puts back when no look fits, and a look must have
    // exactly this length to be written.
    Bytes original;
    // Hash of the bytes last known to be in guest memory: the original's at first, then that of
    // each look Apply has written in full.
    u64 written = 0;
    int tq = -1;
    // Used by tq entries only, indexed by style 0 to 2; empty when no font could be set up.
    std::array<Bytes, 3> looks;
    bool halvar = false;
    int halvar_texture = -1;
    std::array<Bytes, 5> halvar_looks;
};

struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::array<Bytes, kIconCount> keyboard_icons;
    // Kept as plain pixels beside the encoded icons because the Halvaris renderer and
    // KeyboardGlyph need the picture itself.
    std::array<Icons::Pixels, kIconCount> keyboard_pixels{};
    std::array<Bytes, Icons::HudCount> keyboard_sprites;
    // Set once Configure has stored its drawings. The pad looks are stored in the same step, so it
    // vouches for them too.
    bool keyboard_ready = false;
    std::array<std::array<Bytes, kIconCount>, Icons::PadCount> pad_icons;
    std::array<std::array<Bytes, Icons::HudCount>, Icons::PadCount> pad_sprites;
    // Atlas address to the hash of its first region when last searched; it spares OnUpload from
    // gathering every region again.
    std::map<u64, u64> searched;
    Labels labels;
};

State& Live() {
    static State state;
    return state;
}

// Raised when entries, looks or the device change; Apply clears it. Settings do not raise it, so
// Apply compares those itself.
std::atomic<bool> g_dirty{false};
// Stays -1 until an input or a connected controller has been reported.
std::atomic<int> g_device{-1};
// Written only by Apply (the window thread); atomics so that any thread may ask.
std::atomic<int> g_shown{static_cast<int>(Device::PlayStation)};
// Together with g_shown this describes the untouched game art, so a first Apply that wants just
// that has nothing to do unless g_dirty is set.
std::atomic<int> g_shown_style{-1};

Hashes g_hashes = GameHashes();
std::atomic<const GuestAccess*> g_access{nullptr};

/// The installed access, or one over no memory at all.
const GuestAccess& Memory() {
    // With no access installed, clamp returns 0, so ReadGuest fails for any non-empty range and
    // callers need no null test.
    static constexpr GuestAccess kNone{
        [](u64, u64) -> u64 { return 0; },
        [](u64, u8* out, u64 size) { std::fill_n(out, size, u8{0}); },
        [](u64, u64 size) { return size == 0; },
        [](u64, const void*, u64) { return false; },
        [](u64, u64) {},
    };
    const GuestAccess* access = g_access.load(std::memory_order_acquire);
    return access != nullptr ? *access : kNone;
}

u64 Hash(std::span<const u8> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

/// The built-in font, set up once for every drawing of this module (drawing must not overlap it).
bool FontReady() {
    // The result is kept for good, so a failed setup is not tried again. Threads that arrive
    // during the first call wait for it, which is why drawing code asks here before it touches the
    // font.
    static const bool ready = Icons::SetFont(Icons::BuiltInFont());
    return ready;
}

/// Reads the whole range through the backing; false (nothing read) when part of it is unmapped.
bool ReadGuest(u64 address, u8* out, u64 size) {
    const GuestAccess& memory = Memory();
    if (memory.clamp(address, size) != size) {
        return false;
    }
    memory.copy(address, out, size);
    return true;
}

/// Byte offsets from the base of the 16-byte blocks making up an entry's bytes.
std::vector<u32> Pieces(int sprite, int tq) {
    std::vector<u32> pieces;
    // A whole texture is simply every 16 bytes from the base, in ascending order.
    if (sprite < 0) {
        const u32 total = tq < 0 ? static_cast<u32>(Icons::Bytes) : Icons::TqBytes(static_cast<Icons::TqIcon>(tq));
        for (u32 at = 0; at < total; at += 16) {
            pieces.push_back(at);
        }
        return pieces;
    }
    // An atlas region is counted in 4x4-pixel blocks: x = 8 and w = 16 give bx 2 to 5. Offsets
    // come out row by row, but tiling makes them jump about in memory. Gather and Scatter both
    // follow this order, so a sprite look must hold its blocks row by row as well.
    const Icons::Area& a = Icons::HudAreas[sprite];
    for (int by = a.y / 4; by < (a.y + a.h) / 4; ++by) {
        for (int bx = a.x / 4; bx < (a.x + a.w) / 4; ++bx) {
            pieces.push_back(static_cast<u32>(Icons::TiledBlockOffset(bx, by, 1024)));
        }
    }
    return pieces;
}

struct Range {
    u64 start = 0;
    u64 size = 0;
};

// The smallest span that covers all pieces, with the last block's 16 bytes included: offsets 64,
// 16 and 32 give a start of base + 16 and a size of 64. For an atlas region it can also cover
// blocks of neighbouring art.
Range PiecesRange(u64 base, const std::vector<u32>& pieces) {
    if (pieces.empty()) {
        return {base, 0};
    }
    const auto [low, high] = std::minmax_element(pieces.begin(), pieces.end());
    return {base + *low, u64{*high} + 16 - *low};
}

// Halvaris entries are stored in one stretch and have no piece list, so the original's length
// gives the size.
Range RangeOf(const Entry& e) {
    if (e.halvar) {
        return {e.base, e.original.size()};
    }
    return PiecesRange(e.base, Pieces(e.sprite, e.tq));
}

/// The 16-byte blocks at base + each piece, in piece order; nullopt when unmapped.
std::optional<Bytes> Gather(u64 base, const std::vector<u32>& pieces) {
    if (pieces.empty()) {
        return Bytes{};
    }
    // The whole span is read at once and the wanted blocks are picked from it, so a hole in the
    // mapping between two pieces also fails the gather.
    const Range range = PiecesRange(base, pieces);
    Bytes span(range.size);
    if (!ReadGuest(range.start, span.data(), span.size())) {
        return std::nullopt;
    }
    const u64 low = range.start - base;
    if (pieces.size() * 16 == span.size() && pieces.front() == low) {
        return span; // whole textures: the pieces follow one another
    }
    Bytes out(pieces.size() * 16);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::copy_n(span.begin() + static_cast<std::ptrdiff_t>(pieces[i] - low), 16, out.begin() + i * 16);
    }
    return out;
}

/// Gather of a whole texture (no atlas region): its first `size` bytes.
std::optional<Bytes> GatherWhole(u64 base, u64 size) {
    Bytes out(size);
    if (!ReadGuest(base, out.data(), size)) {
        return std::nullopt;
    }
    return out;
}

/// Writes `look` block by block to base + each piece, runs of adjacent pieces at once; false at
/// the first write that no mapping holds.
bool Scatter(u64 base, const std::vector<u32>& pieces, const Bytes& look) {
    const GuestAccess& memory = Memory();
    size_t i = 0;
    while (i < pieces.size()) {
        // Counts how many pieces follow each other without a gap: offsets 0, 16, 32, 512 become
        // one write of 48 bytes and one of 16. When a later run fails, the earlier ones are
        // already in memory.
        size_t run = 1;
        while (i + run < pieces.size() && pieces[i + run] == pieces[i] + 16 * run) {
            ++run;
        }
        if (!memory.try_write(base + pieces[i], look.data() + i * 16, run * 16)) {
            return false;
        }
        i += run;
    }
    return true;
}

bool TraceOn() {
    static const bool on = [] {
        const char* v = std::getenv("KQ_PROMPT_TRACE");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

bool GlyphTraceOn() {
    // Being set is enough here, even to an empty value, whereas KQ_PROMPT_TRACE must begin with 1.
    static const bool on = std::getenv("KQ_PROMPT_GLYPH") != nullptr;
    return on;
}

/// Each distinct small upload once: a line on standard output and its bytes in the working
/// folder. The file is only ever created, never followed through a link nor overwritten.
void Trace(u64 address, u64 size, u32 width, u32 height, u32 levels, u32 bits) {
    if (!TraceOn() || size > kTraceLimit) {
        return;
    }
    Bytes bytes(size);
    const GuestAccess& memory = Memory();
    // Only the mapped part is copied. The rest of the buffer stays zero and is hashed and saved
    // with it.
    memory.copy(address, bytes.data(), memory.clamp(address, size));
    const u64 hash = Hash(bytes);
    {
        static std::mutex seen_mutex;
        static std::set<u64> seen;
        std::scoped_lock lock{seen_mutex};
        // Keyed by content alone, so the same bytes at another address or size label are not
        // reported again.
        if (!seen.insert(hash).second) {
            return;
        }
    }
    std::printf("Prompts trace: %ux%u levels %u bits %u, %zu bytes at %#llx, hash %016llx\n", width, height, levels,
                bits, static_cast<size_t>(size), static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(hash));
    std::fflush(stdout);
    char name[64];
    std::snprintf(name, sizeof(name), "prompt-trace-%ux%u-%016llx.bin", width, height,
                  static_cast<unsigned long long>(hash));
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so it is repeated from where it stopped. An
    // interrupted call is retried; any other failure leaves a shorter file.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void Add(u64 base, int icon, int sprite, Bytes original, int tq, std::array<Bytes, 3> looks) {
    const u64 hash = Hash(original);
    State& s = Live();
    std::scoped_lock lock{s.mutex};
    // Whole textures all have sprite -1, so a new one replaces whatever whole-texture entry,
    // Halvaris ones included, stood at this address. Regions of one atlas differ by sprite and
    // live side by side.
    const auto same = std::find_if(s.entries.begin(), s.entries.end(),
                                   [&](const Entry& e) { return e.base == base && e.sprite == sprite; });
    if (same != s.entries.end()) {
        // The same art again keeps its entry, and with it the hash of the look written there, by
        // which Apply knows its own bytes.
        if (same->icon == icon && Hash(same->original) == hash) {
            return;
        }
        s.entries.erase(same);
    }
    Entry e;
    e.base = base;
    e.icon = icon;
    e.sprite = sprite;
    e.original = std::move(original);
    e.written = hash;
    e.tq = tq;
    e.looks = std::move(looks);
    s.entries.push_back(std::move(e));
    g_dirty = true;
}

/// A large Halvaris texture: true when the call is done with the upload.
bool RecogniseHalvar(u64 address, u64 size, u32 width, u32 height, u32 bits) {
    const auto fits = [&](const Icons::HalvarTexture& t) {
        return t.width == width && t.height == height && t.bits == bits && t.bytes == size;
    };
    // Every upload passes through here, so the shape is compared before anything is allocated or
    // read.
    if (std::none_of(Icons::HalvarTextures.begin(), Icons::HalvarTextures.end(), fits)) {
        return false;
    }
    Bytes original(size);
    if (!ReadGuest(address, original.data(), size)) {
        return false;
    }
    const u64 hash = Hash(original);
    int row = -1;
    for (size_t i = 0; i < Icons::HalvarTextures.size(); ++i) {
        // Textures can share a shape, so the hash decides the row. The hash table runs parallel to
        // HalvarTextures.
        if (fits(Icons::HalvarTextures[i]) && g_hashes.halvar[i] == hash) {
            row = static_cast<int>(i);
            break;
        }
    }
    if (row < 0) {
        return false;
    }
    const Icons::HalvarTexture& t = Icons::HalvarTextures[row];
    State& s = Live();
    std::optional<Icons::Pixels> key;
    {
        std::scoped_lock lock{s.mutex};
        for (const Entry& e : s.entries) {
            // The hash is that of the game's art, so a match means no look has been recorded as
            // written since. If one has, the game has put its art back, and the entry is made anew
            // so that Apply runs again.
            if (e.base == address && e.halvar && e.written == hash) {
                return true;
            }
        }
        if (s.keyboard_ready) {
            // Copied under the lock, because the rendering below runs without it while Configure
            // may replace the pixels.
            key = s.keyboard_pixels[t.icon];
        }
    }
    std::array<Bytes, 5> looks;
    for (int style = 0; style < 3; ++style) {
        looks[style] = Icons::RenderHalvarTexture(t, style, original, nullptr);
    }
    // Slot 3 is rendered with style -1 and no key picture; it is the one that StyleFor's 3 selects
    // for Switch.
    looks[3] = Icons::RenderHalvarTexture(t, -1, original, nullptr);
    // Before the first Configure there is no key picture. The slot then stays empty, Apply shows
    // the original for it, and Configure fills it later.
    if (key) {
        looks[kKeyboardLook] = Icons::RenderHalvarTexture(t, -1, original, &*key);
    }
    std::scoped_lock lock{s.mutex};
    // Looked up again because the lock was released during rendering and another upload may have
    // added this address. It keeps at most one Halvaris entry per base.
    std::erase_if(s.entries, [&](const Entry& e) { return e.base == address && e.halvar; });
    Entry e;
    e.base = address;
    e.original = std::move(original);
    e.written = hash;
    e.halvar = true;
    e.halvar_texture = row;
    e.halvar_looks = std::move(looks);
    s.entries.push_back(std::move(e));
    g_dirty = true;
    return true;
}

/// The device and style the settings and the latest input ask for.
std::pair<Device, int> Want() {
    const KqSettings::Values& v = KqSettings::Get();
    Device device = Device::Keyboard;
    switch (v.button_prompts.load()) {
    case KqSettings::PromptsPlayStation:
        device = Device::PlayStation;
        break;
    case KqSettings::PromptsKeyboard:
        device = Device::Keyboard;
        break;
    case KqSettings::PromptsXbox:
        device = Device::Xbox;
        break;
    case KqSettings::PromptsSwitch:
        device = Device::Switch;
        break;
    // Any other setting follows the latest device. Values outside 1 to 3, such as the -1 before
    // any input, fall back to the keyboard.
    default: {
        const int latest = g_device.load();
        device = latest >= 1 && latest <= 3 ? static_cast<Device>(latest) : Device::Keyboard;
        break;
    }
    }
    return {device, StyleFor(device)};
}

// What Apply found out about one entry. Base, sprite and halvar find the live entry again, since
// the snapshot it came from may be out of date.
struct Record {
    u64 base;
    int sprite;
    bool halvar;
    u64 hash; // 0 drops the entry
};

} // namespace

Hashes GameHashes() {
    Hashes h{};
    h.icons = Icons::PlayStationHash;
    h.hud = Icons::HudPlayStationHash;
    for (size_t i = 0; i < h.halvar.size(); ++i) {
        h.halvar[i] = Icons::HalvarTextures[i].hash;
    }
    for (size_t i = 0; i < h.tq.size(); ++i) {
        h.tq[i] = Icons::TqTextures[i].hash;
    }
    return h;
}

// Only the pointer is kept, so the object must stay alive for as long as it is installed or a call
// may still be using it.
void SetGuestAccess(const GuestAccess* access) {
    g_access.store(access, std::memory_order_release);
}

void SetHashes(const Hashes& hashes) {
    // The table is a plain object that OnUpload reads without the lock, so replace it only while
    // no upload is being handled.
    g_hashes = hashes;
}

void OnInput(Device device) {
    // Only a change of device raises the flag, so steady input from one device costs Apply no new
    // pass.
    if (g_device.exchange(static_cast<int>(device)) != static_cast<int>(device)) {
        g_dirty = true;
    }
}

void OnControllerConnected(Device device) {
    int none = -1;
    // Succeeds only while no device is known. Plugging in a controller therefore never overrides
    // input that has already been seen.
    if (g_device.compare_exchange_strong(none, static_cast<int>(device))) {
        g_dirty = true;
    }
}

int LatestDevice() {
    return g_device.load();
}

// The index of the look to use: 0 or 1 for Xbox, 2 for PlayStation, 3 for Switch. -1 means no
// numbered style: PlayStation then keeps the game's art, and the keyboard has looks of its own.
int StyleFor(Device device) {
    const KqSettings::Values& v = KqSettings::Get();
    switch (device) {
    case Device::PlayStation:
        return v.playstation_buttons.load() != 0 ? 2 : -1;
    case Device::Xbox:
        return v.xbox_buttons.load() != 0 ? 1 : 0;
    case Device::Switch:
        return 3;
    case Device::Keyboard:
        break;
    }
    return -1;
}

Device WantLayout() {
    return Want().first;
}

void OnUpload(u64 address, u64 size, u32 width, u32 height, u32 levels, u32 bits) {
    Trace(address, size, width, height, levels, bits);
    // Tried first because these textures bring their own element size, which the test below could
    // turn away.
    if (RecogniseHalvar(address, size, width, height, bits)) {
        return;
    }
    if (bits != 128 || levels != 1) {
        return;
    }
    State& s = Live();
    for (int i = 0; i < Icons::TqCount; ++i) {
        const Icons::TqTexture& t = Icons::TqTextures[i];
        const auto icon = static_cast<Icons::TqIcon>(i);
        if (static_cast<u32>(t.width) != width || static_cast<u32>(t.height) != height ||
            Icons::TqBytes(icon) != size) {
            continue;
        }
        std::optional<Bytes> bytes = GatherWhole(address, size);
        // A matching shape with other bytes is not this texture, but a later row may have the same
        // shape, so the search goes on.
        if (!bytes || Hash(*bytes) != g_hashes.tq[i]) {
            continue;
        }
        {
            std::scoped_lock lock{s.mutex};
            for (const Entry& e : s.entries) {
                // Already recorded here, so the three styles are not drawn again.
                if (e.base == address && e.tq == i) {
                    return;
                }
            }
        }
        std::array<Bytes, 3> looks;
        // Without a font the looks stay empty. The entry is still added, and Apply finds their
        // size wrong and keeps the original.
        if (FontReady()) {
            for (int style = 0; style < 3; ++style) {
                looks[style] = Icons::EncodeTq(icon, Icons::DrawTq(icon, static_cast<Icons::TqStyle>(style)), *bytes);
            }
        }
        Add(address, -1, -1, std::move(*bytes), i, std::move(looks));
        return;
    }
    if (size == static_cast<u64>(Icons::Bytes) && width == 32 && height == 32) {
        // Every refresh of a 32x32 block texture comes here: no allocation unless it is an icon.
        thread_local std::array<u8, Icons::Bytes> bytes;
        if (!ReadGuest(address, bytes.data(), bytes.size())) {
            return;
        }
        const u64 hash = XXH3_64bits(bytes.data(), bytes.size());
        for (int icon = 0; icon < kIconCount; ++icon) {
            if (g_hashes.icons[icon] == hash) {
                Add(address, icon, -1, Bytes(bytes.begin(), bytes.end()), -1, {});
            }
        }
        return;
    }
    if (width != 1024 || height != 512) {
        return;
    }
    std::array<std::optional<Bytes>, Icons::HudCount> regions;
    // Region 0 serves as a cheap fingerprint of the atlas, so an atlas that was already searched
    // costs one gather and one hash.
    regions[0] = Gather(address, Pieces(0, -1));
    if (!regions[0]) {
        return;
    }
    {
        const u64 first = Hash(*regions[0]);
        std::scoped_lock lock{s.mutex};
        // Nothing is inserted when the address is known. The same fingerprint ends the search; a
        // different one is stored and all regions are looked at again, since the memory may now
        // hold another atlas.
        const auto [at, added] = s.searched.try_emplace(address, first);
        if (!added) {
            if (at->second == first) {
                return;
            }
            at->second = first;
        }
    }
    for (int sprite = 0; sprite < Icons::HudCount; ++sprite) {
        if (sprite > 0) {
            regions[sprite] = Gather(address, Pieces(sprite, -1));
        }
        // Regions are judged one by one, so an atlas with only some of the known art gets entries
        // for just those.
        if (regions[sprite] && Hash(*regions[sprite]) == g_hashes.hud[sprite]) {
            Add(address, -1, sprite, std::move(*regions[sprite]), -1, {});
        }
    }
}

bool Apply() {
    const auto [device, style] = Want();
    // Cleared before the state is read: a change that arrives during this pass raises it again and
    // the next call picks it up.
    const bool was_dirty = g_dirty.exchange(false);
    if (!was_dirty && static_cast<int>(device) == g_shown.load() && style == g_shown_style.load()) {
        return false;
    }
    g_shown = static_cast<int>(device);
    g_shown_style = style;

    State& s = Live();
    // Guest reads, hashing and writes work on this copy, so uploads are not held up by the lock
    // meanwhile.
    std::vector<Entry> snapshot;
    std::array<Bytes, kIconCount> icons;
    std::array<Bytes, Icons::HudCount> sprites;
    {
        std::scoped_lock lock{s.mutex};
        snapshot = s.entries;
        // For PlayStation, or before Configure has run, icons and sprites stay empty, and the size
        // test below turns that into the original art.
        if (s.keyboard_ready && device != Device::PlayStation) {
            switch (device) {
            case Device::Keyboard:
                icons = s.keyboard_icons;
                sprites = s.keyboard_sprites;
                break;
            case Device::Xbox:
            case Device::Switch: {
                const int pad = device == Device::Xbox ? Icons::PadXbox : Icons::PadSwitch;
                icons = s.pad_icons[pad];
                sprites = s.pad_sprites[pad];
                break;
            }
            case Device::PlayStation:
                break;
            }
        }
    }

    const GuestAccess& memory = Memory();
    std::vector<Record> records;
    for (const Entry& e : snapshot) {
        const Range range = RangeOf(e);
        const Record dropped{e.base, e.sprite, e.halvar, 0};
        // Memory that is gone cannot be restored, so the entry is dropped. An upload of the same
        // art can make a new one.
        if (!memory.is_valid(range.start, range.size)) {
            records.push_back(dropped);
            continue;
        }
        // The bytes are read and hashed again right before the write: the game may have put its
        // own there since the entry was made.
        const std::vector<u32> pieces = e.halvar ? std::vector<u32>{} : Pieces(e.sprite, e.tq);
        std::optional<Bytes> current;
        if (e.halvar) {
            current.emplace(range.size);
            if (!ReadGuest(range.start, current->data(), range.size)) {
                current.reset();
            }
        } else {
            current = Gather(e.base, pieces);
        }
        if (!current) {
            records.push_back(dropped);
            continue;
        }
        const u64 now = Hash(*current);
        // Two contents are ours to replace: the last one recorded and the game's original.
        // Anything else means the memory was reused, and writing would spoil other data, so the
        // entry goes.
        if (now != e.written && now != Hash(e.original)) {
            records.push_back(dropped);
            continue;
        }
        const Bytes* look = nullptr;
        if (e.halvar) {
            if (device == Device::Keyboard) {
                look = &e.halvar_looks[kKeyboardLook];
            } else if (style >= 0 && style <= 3) {
                look = &e.halvar_looks[style];
            }
        } else if (e.tq >= 0) {
            // Only styles 0 to 2 exist here, so keyboard and Switch show the game's own art.
            look = style >= 0 && style <= 2 ? &e.looks[style] : nullptr;
        } else if (e.icon >= 0 && e.icon < kIconCount) {
            look = &icons[e.icon];
        } else if (e.sprite >= 0 && e.sprite < Icons::HudCount) {
            look = &sprites[e.sprite];
        }
        // Only whole entries are written.
        if (look == nullptr || look->size() != e.original.size()) {
            look = &e.original;
        }
        const u64 wanted = Hash(*look);
        // Memory already holds it. Nothing needs recording: this hash is either the written one or
        // the original's, and both pass the check next time.
        if (wanted == now) {
            continue;
        }
        const bool whole = e.halvar ? memory.try_write(e.base, look->data(), look->size())
                                    : Scatter(e.base, pieces, *look);
        // Done even after a failed write, since Scatter may have changed some blocks before it
        // stopped.
        memory.invalidate(range.start, range.size);
        // A partial write matches neither known hash, so 0 is recorded and the entry is dropped
        // instead of being trusted later.
        records.push_back({e.base, e.sprite, e.halvar, whole ? wanted : 0});
    }

    std::scoped_lock lock{s.mutex};
    for (const Record& r : records) {
        const auto live = std::find_if(s.entries.begin(), s.entries.end(), [&](const Entry& e) {
            return e.base == r.base && e.sprite == r.sprite && e.halvar == r.halvar;
        });
        // The entry may have been removed while the lock was free; there is nothing to update
        // then.
        if (live == s.entries.end()) {
            continue;
        }
        if (r.hash != 0) {
            live->written = r.hash;
        } else {
            s.entries.erase(live);
        }
    }
    // Tells that a pass was made, even if every entry already held the right bytes.
    return true;
}

void Configure(const char* const* texts, int count) {
    // Takes exactly one text per icon; any other count leaves everything as it was. A null text
    // counts as an empty label.
    if (texts == nullptr || count != kIconCount) {
        return;
    }
    State& s = Live();
    Labels labels;
    for (int i = 0; i < kIconCount; ++i) {
        labels[i] = texts[i] != nullptr ? texts[i] : "";
    }
    {
        std::scoped_lock lock{s.mutex};
        // Stored before the font is asked for, so ConfiguredLabels returns them even when nothing
        // can be drawn.
        s.labels = labels;
    }
    if (!FontReady()) {
        return;
    }
    std::array<std::vector<std::string>, kIconCount> words;
    std::array<Icons::Pixels, kIconCount> pixels;
    std::array<Bytes, kIconCount> icons;
    for (int i = 0; i < kIconCount; ++i) {
        words[i] = Icons::SplitInputs(labels[i]);
        pixels[i] = Icons::Draw(words[i]);
        icons[i] = Icons::Encode(pixels[i]);
    }
    std::array<Bytes, Icons::HudCount> sprites;
    for (int h = 0; h < Icons::HudCount; ++h) {
        // Each HUD region is rendered for its own area from the words of the icon it stands for,
        // not cut from the finished icon.
        sprites[h] = Icons::RenderArea(words[Icons::HudIcon[h]], Icons::HudAreas[h]);
    }

    // The Halvaris keyboard looks, each from its entry's original as it is now.
    struct HalvarKey {
        u64 base;
        int index;
        u64 original_hash;
        Bytes look;
    };
    std::vector<HalvarKey> halvar_keys;
    {
        std::scoped_lock lock{s.mutex};
        for (const Entry& e : s.entries) {
            if (e.halvar && e.halvar_texture >= 0) {
                // Only the addresses are gathered here. Each original is copied just before its
                // rendering, so the lock is held briefly and one copy is in use at a time.
                halvar_keys.push_back({e.base, e.halvar_texture, 0, {}});
            }
        }
    }
    for (HalvarKey& k : halvar_keys) {
        Bytes original;
        {
            std::scoped_lock lock{s.mutex};
            const auto e = std::find_if(s.entries.begin(), s.entries.end(),
                                        [&](const Entry& x) { return x.halvar && x.base == k.base; });
            if (e == s.entries.end()) {
                // Marks an entry that vanished since the list was made; the storing loop skips it.
                k.index = -1;
                continue;
            }
            original = e->original;
            k.index = e->halvar_texture;
        }
        if (k.index >= 0) {
            const Icons::HalvarTexture& t = Icons::HalvarTextures[k.index];
            k.look = Icons::RenderHalvarTexture(t, -1, original, &pixels[t.icon]);
            // Lets the storing loop notice an entry that was rebuilt from other art during the
            // rendering.
            k.original_hash = Hash(original);
        }
    }

    bool pad_ready = false;
    {
        std::scoped_lock lock{s.mutex};
        // Pad art does not depend on the labels, so it is drawn by the first Configure only and
        // kept until Reset.
        pad_ready = s.keyboard_ready;
    }
    std::array<std::array<Bytes, kIconCount>, Icons::PadCount> pad_icons;
    std::array<std::array<Bytes, Icons::HudCount>, Icons::PadCount> pad_sprites;
    if (!pad_ready) {
        for (int pad = 0; pad < Icons::PadCount; ++pad) {
            Icons::Pixels art;
            for (int i = 0; i < kIconCount; ++i) {
                // An icon without pad art leaves its slot empty, which Apply reads as a request
                // for the original.
                if (Icons::DrawPad(static_cast<Icons::Icon>(i), static_cast<Icons::Pad>(pad), art)) {
                    pad_icons[pad][i] = Icons::Encode(art);
                }
            }
            for (int h = 0; h < Icons::HudCount; ++h) {
                if (Icons::DrawPad(Icons::HudIcon[h], static_cast<Icons::Pad>(pad), art)) {
                    pad_sprites[pad][h] = Icons::RenderIconArea(art, Icons::HudAreas[h]);
                }
            }
        }
    }

    std::scoped_lock lock{s.mutex};
    // Tested again because another Configure may have stored its pad looks while this one was
    // drawing.
    if (!s.keyboard_ready && !pad_ready) {
        s.pad_icons = std::move(pad_icons);
        s.pad_sprites = std::move(pad_sprites);
    }
    s.keyboard_icons = std::move(icons);
    s.keyboard_pixels = pixels;
    s.keyboard_sprites = std::move(sprites);
    s.keyboard_ready = true;
    for (HalvarKey& k : halvar_keys) {
        if (k.index < 0) {
            continue;
        }
        for (Entry& e : s.entries) {
            // The entry may have been made again meanwhile from other art: its look waits for the
            // next Configure then.
            if (e.halvar && e.base == k.base && e.halvar_texture == k.index && Hash(e.original) == k.original_hash) {
                e.halvar_looks[kKeyboardLook] = std::move(k.look);
                break;
            }
        }
    }
    // Raised once the new looks are in place, so that Apply writes them even though device and
    // style are unchanged.
    g_dirty = true;
}

Labels ConfiguredLabels() {
    State& s = Live();
    std::scoped_lock lock{s.mutex};
    return s.labels;
}

bool KeyboardGlyph(bool second_game, u32 code, u8* coverage, int width, int height, int pitch) {
    if (pitch < width || width <= 0 || height <= 0 || coverage == nullptr) {
        return false;
    }
    const Icons::Icon icon = Icons::GlyphIcon(second_game, code);
    // Count stands for a code with no icon; the bitmap is left untouched.
    if (icon == Icons::Count) {
        return false;
    }
    Icons::Pixels art;
    {
        State& s = Live();
        std::scoped_lock lock{s.mutex};
        if (!s.keyboard_ready) {
            return false;
        }
        // Copied so that a Configure on another thread can replace the pixels during the scaling.
        art = s.keyboard_pixels[icon];
    }
    for (int y = 0; y < height; ++y) {
        // Nearest sampling: a glyph half of Size high takes every second row. As y stays below
        // height, sy stays below Size; the wide type keeps the product from overflowing.
        const int sy = static_cast<int>(static_cast<long long>(y) * Icons::Size / height);
        for (int x = 0; x < width; ++x) {
            const int sx = static_cast<int>(static_cast<long long>(x) * Icons::Size / width);
            const u8* p = &art[(sy * Icons::Size + sx) * 4];
            // Coverage is alpha times the brightest channel, so dark parts of an opaque key fade
            // out: opaque white gives 255, opaque 20 gives 20, and alpha 128 with 200 gives 100.
            // Bytes between width and pitch are not touched.
            coverage[static_cast<size_t>(y) * pitch + x] =
                static_cast<u8>(p[3] * std::max({p[0], p[1], p[2]}) / 255);
        }
    }
    return true;
}

bool PromptGlyph(bool second_game, u32 code, u8* coverage, int width, int height, int pitch) {
    const auto [device, style] = Want();
    const int want = static_cast<int>(device);
    if (device == Device::Keyboard) {
        const bool drawn = KeyboardGlyph(second_game, code, coverage, width, height, pitch);
        if (GlyphTraceOn()) {
            std::fprintf(stderr, "Glyph prompt: keyboard code %u (%dx%d) drawn %d\n", code, width, height,
                         drawn ? 1 : 0);
        }
        return drawn;
    }
    // Style 2 occurs only for PlayStation with its drawn buttons chosen; Xbox and Switch come here
    // whatever their style.
    if (style == 2 || device == Device::Xbox || device == Device::Switch) {
        if (!FontReady()) {
            return false;
        }
        // The PlayStation style passes PadXbox too, and tq_style 2 sets it apart. Style 3 of
        // Switch is out of range here and becomes -1.
        const Icons::Pad pad = device == Device::Switch ? Icons::PadSwitch : Icons::PadXbox;
        const int tq_style = style >= 0 && style <= 2 ? style : -1;
        const bool drawn = Icons::DrawHalvarGlyph(second_game, code, pad, coverage, width, height, pitch, tq_style);
        if (GlyphTraceOn()) {
            std::fprintf(stderr, "Glyph prompt: want %d style %d code %u (%dx%d) drawn %d\n", want, style, code,
                         width, height, drawn ? 1 : 0);
        }
        return drawn;
    }
    if (GlyphTraceOn()) {
        std::fprintf(stderr, "Glyph prompt: want %d style %d code %u left alone\n", want, style, code);
    }
    // Reached only for PlayStation without drawn buttons; the caller's bitmap has not been
    // changed.
    return false;
}

// Copies taken under the lock, so they stay valid but may soon be out of date. The last field
// tells whether a Halvaris keyboard look has been rendered.
std::vector<EntryInfo> Entries() {
    State& s = Live();
    std::scoped_lock lock{s.mutex};
    std::vector<EntryInfo> out;
    for (const Entry& e : s.entries) {
        out.push_back({e.base, e.icon, e.sprite, e.tq, e.halvar, e.written, !e.halvar_looks[kKeyboardLook].empty()});
    }
    return out;
}

// Forgets entries, drawings and labels and returns the atomics to their starting values. Nothing
// is written to guest memory, so looks already placed there remain; the hash table and the
// installed access are kept.
void Reset() {
    State& s = Live();
    std::scoped_lock lock{s.mutex};
    s.entries.clear();
    s.keyboard_icons = {};
    s.keyboard_pixels = {};
    s.keyboard_sprites = {};
    s.keyboard_ready = false;
    s.pad_icons = {};
    s.pad_sprites = {};
    s.searched.clear();
    s.labels = {};
    g_dirty = false;
    g_device = -1;
    g_shown = static_cast<int>(Device::PlayStation);
    g_shown_style = -1;
}

} // namespace KqPrompts
