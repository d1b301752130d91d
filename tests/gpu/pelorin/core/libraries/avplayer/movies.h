// Test movies, made once per build tree with the ffmpeg command-line tool, and what ffmpeg and
// ffprobe say about them (the oracles of the player's output).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AvPlayerTest {

/// The folder that holds the movies, created on first use.
const std::string& MovieDir();
/// The path of a named movie, made on first use: "h264_aac.mp4" (720x480 H.264 with B-frames,
/// 25 fps, 1 s, and AAC stereo at 48 kHz), "h264_1080.mp4" (1920x1080, 4 frames), "hevc.mp4"
/// (320x240 HEVC, 10 frames), "mpeg4.mp4" (MPEG-4 Part 2 only), "languages.mp4" (H.264 with an
/// "eng" mono 44.1 kHz and a "fra" stereo 48 kHz AAC track).
std::string Movie(const std::string& name);

/// ffmpeg's decode of the first video stream as raw NV12 frames.
std::vector<uint8_t> ReferenceNv12(const std::string& movie);
/// ffmpeg's decode of the first audio stream as interleaved signed 16-bit samples.
std::vector<int16_t> ReferenceS16(const std::string& movie);
/// ffprobe's best-effort timestamps of the first video stream's frames, in milliseconds.
std::vector<uint64_t> ReferenceVideoTimestamps(const std::string& movie);
/// Runs a shell command; its exit status.
int Run(const std::string& command);
/// Runs a shell command; what it wrote on standard output.
std::string Capture(const std::string& command);

} // namespace AvPlayerTest
