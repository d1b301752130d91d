// The raw-mouse thread "kq:mouse": every millisecond while direct camera mode is active it hands
// the relative mouse motion gathered since the last tick to the camera hook.
//
// The window thread is the only SDL caller, so it gathers the motion from its events and passes
// it in with `AddMotion`; this thread only paces the hand-over at 1 kHz.
#pragma once

namespace KqMouse {

/// Starts the thread (a 1 ms periodic timer, armed only while active, and a stop event). Does
/// nothing while it runs.
void Start();
/// Stops and joins the thread; a later `Start` starts a new one.
void Stop();
/// Whether motion goes to the camera (capture on and hook enabled); otherwise it is discarded
/// and the thread sleeps. Any thread.
void SetActive(bool active);
bool IsActive();
/// Adds relative motion in mouse counts; any thread, lock-free.
void AddMotion(float dx, float dy);

} // namespace KqMouse
