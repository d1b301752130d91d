// GLSL stages of the tests' own, compiled to SPIR-V by glslangValidator.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"

namespace Shader::Backend::SPIRV::Test {

/// A vertex stage whose vertices 0 to 2 make one triangle covering the whole target at depth 0.5.
inline const char* const FullScreenVs = R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex & 1) * 4.0 - 1.0, (gl_VertexIndex & 2) * 2.0 - 1.0);
    gl_Position = vec4(p, 0.5, 1.0);
}
)";

/// SPIR-V of a GLSL shader of the test for `stage` ("vert", "frag", ...); empty after a failure.
inline std::vector<u32> Glsl(const std::string& stage, const std::string& source) {
    const auto dir = std::filesystem::temp_directory_path() / ("kq_emit_glsl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / ("shader." + stage);
    const auto out = dir / (stage + ".spv");
    std::ofstream{in} << source;
    const std::string command = "glslangValidator -V --target-env vulkan1.3 -o " + out.string() + " " +
                                in.string() + " > " + (dir / "log.txt").string() + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream log{dir / "log.txt"};
        ADD_FAILURE() << "glslangValidator failed:\n" << std::string(std::istreambuf_iterator<char>(log), {});
        return {};
    }
    std::ifstream file{out, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

} // namespace Shader::Backend::SPIRV::Test
