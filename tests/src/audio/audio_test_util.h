// Helpers of the audio tests: a fresh audio library per test with the variables it reads once, and
// raw sample files read back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "runtime_audio.h"

// Sets variables for one test and resets the audio library around it.
class AudioEnv {
public:
    explicit AudioEnv(std::initializer_list<std::pair<std::string, std::string>> vars, AudioHostSeam seam = {}) {
        runtime_audio_reset_for_test();
        for (const char* name : {"KQ_AUDIO", "KQ_AUDIO_GAIN", "KQ_AUDIO_DUMP", "KQ_AUDIO_QUEUE_MS", "KQ_AUDIO_STATS",
                                 "KQ_PAD_SPEAKER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : vars) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        runtime_audio_set_seam(seam);
        EXPECT_EQ(audio_init(), 0);
    }
    ~AudioEnv() { runtime_audio_reset_for_test(); }
    AudioEnv(const AudioEnv&) = delete;
    AudioEnv& operator=(const AudioEnv&) = delete;
};

template <typename T>
std::vector<T> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> samples(bytes.size() / sizeof(T));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
    return samples;
}

inline std::string AudioTempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/kq_audio_" + std::to_string(getpid()) + "_" + name;
}
