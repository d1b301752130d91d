// Graphics-capture entry points that the GPU library calls around its work. No capture tool is
// offered: they do nothing and report nothing.
#pragma once

namespace VideoCore {

inline void LoadRenderDoc() {}
inline void StartCapture() {}
inline void EndCapture() {}
inline void TriggerCapture() {}
inline void SetOutputDir(const char*) {}
inline void RequestScreenshot() {}
inline bool IsRenderDocLoaded() {
    return false;
}
inline bool ConsumeScreenshotRequests() {
    return false;
}
inline bool ConsumeGameOnlyScreenshotRequests() {
    return false;
}
inline bool ConsumeWithOverlaysScreenshotRequests() {
    return false;
}

} // namespace VideoCore
