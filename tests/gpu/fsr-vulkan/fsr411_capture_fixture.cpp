/*
 * Writes a folder of compiled test shaders and a patterned initializer for the replay to load.
 * WriteCaptureFolder makes one directory per set and puts into it a ".spv" file named after each
 * pass, then "initializer.bin". PassWords picks the module from the pass's name, so the sets have
 * identical contents. A failed write returns false at once and leaves the files written so far.
 */
#include "fsr411_capture_fixture.h"

#include <filesystem>
#include <fstream>

#include "fsr411_model_comp.h"
#include "fsr411_model_post_comp.h"
#include "fsr411_postpass_comp.h"
#include "fsr411_prepass_comp.h"
#include "fsr411_rcas_comp.h"
#include "fsr411_spd_comp.h"
#include "fsr411_unknown_comp.h"
#include "fsr411_upscaler.h"

namespace Fsr411Test {
namespace {

namespace fs = std::filesystem;

template <size_t N>
std::vector<uint32_t> Words(const uint32_t (&words)[N]) {
    return {words, words + N};
}

bool WriteFile(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the stream, so a late write error is already in its state when the result is
    // formed.
    out.close();
    std::error_code ec;
    // The mode is set explicitly so that it does not depend on the umask; the replay refuses files
    // that others can write.
    fs::permissions(path, fs::perms(0644), ec);
    return static_cast<bool>(out) && !ec;
}

} // namespace

std::vector<uint32_t> PassWords(uint32_t index) {
    const std::string name = Fsr411::kPasses[index];
    if (name == "spd") {
        return Words(FSR411_SPD_COMP);
    }
    if (name == "prepass") {
        return Words(FSR411_PREPASS_COMP);
    }
    if (name == "postpass") {
        return Words(FSR411_POSTPASS_COMP);
    }
    if (name == "rcas") {
        return Words(FSR411_RCAS_COMP);
    }
    return name.find("_post") != std::string::npos ? Words(FSR411_MODEL_POST_COMP) : Words(FSR411_MODEL_COMP);
}

std::vector<uint32_t> UnknownNameWords() {
    return Words(FSR411_UNKNOWN_COMP);
}

std::vector<uint8_t> InitializerBytes() {
    std::vector<uint8_t> bytes(Fsr411::kInitializerSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The step 5 is odd, so 256 successive bytes take 256 different values: i = 51 gives 256,
        // stored as 0.
        bytes[i] = static_cast<uint8_t>((i * 5 + 1) & 0xFFu);
    }
    return bytes;
}

bool WriteCaptureFolder(const std::string& folder, const std::string& replaced) {
    std::error_code ec;
    const std::vector<uint8_t> initializer = InitializerBytes();
    for (const char* set : kSets) {
        const fs::path dir = fs::path{folder} / set;
        fs::create_directories(dir, ec);
        fs::permissions(folder, fs::perms(0755), ec);
        fs::permissions(dir, fs::perms(0755), ec);
        if (ec) {
            return false;
        }
        for (uint32_t i = 0; i < Fsr411::kPassCount; ++i) {
            // The default empty `replaced` equals no pass name.
            const std::vector<uint32_t> words = replaced == Fsr411::kPasses[i] ? UnknownNameWords() : PassWords(i);
            if (!WriteFile(dir / (std::string{Fsr411::kPasses[i]} + ".spv"), words.data(), words.size() * 4)) {
                return false;
            }
        }
        if (!WriteFile(dir / "initializer.bin", initializer.data(), initializer.size())) {
            return false;
        }
    }
    return true;
}

} // namespace Fsr411Test
