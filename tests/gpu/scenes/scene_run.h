// The scene guest program run through the real executable, and what the scene tests read from a
// run: its files, its lines, and every message of the Vulkan validation layers on its standard
// error (gpu/validation_messages.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/validation_messages.h"
#include "guest_run.h"

namespace SceneRun {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Run {
    RunResult result;
    std::string dir;
};

/// Runs scene `scene` of the boot file `boot` in a fresh folder TestDir()/`name` (or `name` itself
/// when it is an absolute path), with the
/// validation layers (synchronisation checks included), a scene-debug trigger file and the frame
/// dump folder; entries of `extra_env` replace the defaults of the same name. `args` follow the
/// scene's letter in the guest's arguments.
Run Scene(const std::string& boot, char scene, const std::string& name, const Env& extra_env = {},
          const std::string& args = "");

using KqTest::NoValidationMessages;
using KqTest::ValidationMessages;

std::vector<uint8_t> ReadFile(const std::string& path);

/// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part);

} // namespace SceneRun
