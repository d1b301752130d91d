// What the overlay's boxes share (the save list, the notification and the text entry). For the
// overlay's own units: it brings in Dear ImGui.
#pragma once

#include <imgui.h>

namespace KqOverlay {

inline const ImVec4 kHeadingColor{0.85f, 0.72f, 0.45f, 1.0f};
inline constexpr ImGuiWindowFlags kBoxFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                              ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                              ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

} // namespace KqOverlay
