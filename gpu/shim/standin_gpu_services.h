// STAND-IN: the least of each GPU-library subsystem that the bridge calls and that has not landed
// yet, all in this one file. Each block names the subsystem that replaces it; when that subsystem
// lands it deletes its block here (and its part of standin_gpu_services.cpp), and the bridge
// includes the subsystem's own header instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

// ---- Texture cache: photo readback ----
// The wanted size is kept, but no GPU image is ever tracked: every download refuses, so the JPEG
// encoder encodes the game's own copy.

namespace VideoCore {
class PhotoReadback {
public:
    static u64 PackExtent(u32 width, u32 height) { return static_cast<u64>(width) << 32 | height; }
    static void Arm(u32 width, u32 height);
    static bool IsArmed(u32 width, u32 height);
    /// False, with the warning of a photo target that was never bound.
    static bool Download(void* out, u32 pitch, u32 height);

private:
    static std::atomic<u64> armed_extent;
};
} // namespace VideoCore

// ---- Overlay: save-data list, notices and trophy cards ----
// Nothing is drawn: the list never opens, notices and cards go to the log.

namespace KqOverlay {
struct SaveEntry {
    std::string dir;
    std::string title;
    std::string subtitle;
    std::string detail;
    s64 mtime;
};
/// True when the list is shown; never here.
bool BeginSaveList(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back);
/// 0 while open; 1 picked; 2 cancelled or closed (row -1). Here always 2.
int PollSaveList(int* picked);
void CancelSaveList();
void Notify(const std::string& text);
void Trophy(int id, const std::string& name, const std::string& grade, const void* png, std::size_t png_size);

/// Tests only: the last trophy card shown (id -1 before the first), with a copy of its icon bytes,
/// and the ids of every card shown, in order. Any thread.
struct TrophyCard {
    int id = -1;
    std::string name;
    std::string grade;
    std::vector<u8> icon;
};
TrophyCard LastTrophyCard();
std::vector<int> TrophyCardsShown();
} // namespace KqOverlay
