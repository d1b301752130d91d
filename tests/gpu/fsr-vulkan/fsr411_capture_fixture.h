// A synthetic capture folder for the FSR 4.1.1 replay: per asset set, 29 passes of our own GLSL
// that declare the replay's binding names (some with the "_1" suffix a compiler adds) and an
// initializer of a known pattern. Together they compute the input colour times the exposure (0.5
// when the "spd" pass ran, else the identity) times the sharpening value when "rcas" ran; the
// alpha channel counts the model passes that ran (over 32) once the initializer reached the GPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Fsr411Test {

inline constexpr const char* kSets[] = {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"};

/// The synthetic module of pass `index` (in the replay's pass order).
std::vector<uint32_t> PassWords(uint32_t index);
/// A module whose only image binding is named "r_1_depth", which no resource answers.
std::vector<uint32_t> UnknownNameWords();
/// Byte i is (i * 5 + 1) mod 256.
std::vector<uint8_t> InitializerBytes();

/// Writes every set into `folder` (created, not writable by others). `replaced` names a pass whose
/// file holds `UnknownNameWords` instead.
bool WriteCaptureFolder(const std::string& folder, const std::string& replaced = {});

} // namespace Fsr411Test
