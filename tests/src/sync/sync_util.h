// Helpers of the synchronisation tests: the exports as the game's imports are bound, and waiting
// for another thread to reach a state.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "eventually.h"
#include "src/ktime/bound.h"

inline constexpr int32_t kEperm = static_cast<int32_t>(0x80020001u);
inline constexpr int32_t kEsrch = static_cast<int32_t>(0x80020003u);
inline constexpr int32_t kEdeadlk = static_cast<int32_t>(0x8002000Bu);
inline constexpr int32_t kEacces = static_cast<int32_t>(0x8002000Du);
inline constexpr int32_t kEbusy = static_cast<int32_t>(0x80020010u);
inline constexpr int32_t kEinval = static_cast<int32_t>(0x80020016u);
inline constexpr int32_t kEtimedout = static_cast<int32_t>(0x8002003Cu);
inline constexpr int32_t kEnametoolong = static_cast<int32_t>(0x8002003Fu);
inline constexpr int32_t kEcanceled = static_cast<int32_t>(0x80020055u);

