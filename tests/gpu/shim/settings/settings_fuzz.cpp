// Any settings file loads into values within their ranges, and saving is a fixed point: the file
// written after loading a saved file is the saved file again, with the foreign lines kept.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "shim/dellmast_settings.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "settings invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const std::string path = [] {
        // "Settings: <path>" on every load would flood the fuzzer's output.
        std::freopen("/dev/null", "w", stdout);
        const std::string p = "/tmp/kq_settings_fuzz_" + std::to_string(getpid()) + ".ini";
        setenv("KQ_CONFIG", p.c_str(), 1);
        return p;
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    using namespace KqSettings;
    std::destroy_at(&Get());
    std::construct_at(&Get());
    Load();
    const Values& v = Get();
    Check(v.upscaler >= 0 && v.upscaler < UpscalerCount, "upscaler");
    Check(v.preset >= 0 && v.preset < PresetCount, "preset");
    Check(v.fov >= 30 && v.fov <= 90, "fov");
    Check(v.model_lod >= -2 && v.model_lod <= 2, "model_lod");
    Check(v.hud_position >= 0 && v.hud_position <= 100, "hud_position");
    Check(v.output_res >= 0 && v.output_res < OutputCount, "output_res");
    Check(v.frame_gen_multiplier >= 2 && v.frame_gen_multiplier <= 4, "frame_gen_multiplier");
    Check(v.sharpness >= 0.0f && v.sharpness <= 2.0f, "sharpness");
    Check(v.reactive_scale >= 0.0f && v.reactive_scale <= 16.0f, "reactive_scale");
    Check(v.motion_blur >= 0.0f && v.motion_blur <= 2.0f, "motion_blur");

    if (!Save()) {
        return 0;
    }
    const std::string first = ReadAll(path);
    Load();
    Check(Save(), "second save");
    Check(ReadAll(path) == first, "save after reload differs");
    return 0;
}
