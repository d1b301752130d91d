/*
 * Makes test movies with the ffmpeg command-line tool and decodes or probes them with ffmpeg and
 * ffprobe to get reference output. Movie looks up a recipe by file name, encodes under a temporary
 * name and renames the result, so later calls and other processes find it ready. The reference
 * functions run a tool on such a path and either read back and delete a scratch file or parse the
 * tool's standard output. Shell commands put paths in single quotes, so a path must not contain
 * one.
 */
#include "kq_test_paths.h"
#include "movies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace AvPlayerTest {

namespace {

// Keeps two threads of one process from encoding to the same temporary name, which differs only by
// process id.
std::mutex movie_mutex;

// Each entry holds the inputs and codec options; Movie adds the common flags before them and the
// output path after. Frame counts follow from rate and duration: 25 fps for 0.16 s gives 4 frames,
// for 0.4 s gives 10.
const std::map<std::string, std::string> Recipes = {
    {"h264_aac.mp4",
     "-f lavfi -i testsrc2=size=720x480:rate=25:duration=1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
     "-ac 2 -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k -shortest"},
    {"h264_1080.mp4",
     "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=0.16 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
    {"hevc.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 -c:v libx265 -preset ultrafast -x265-params log-level=0 "
     "-pix_fmt yuv420p -tag:v hvc1"},
    {"mpeg4.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 -c:v mpeg4"},
    {"languages.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=0.4 "
     "-f lavfi -i sine=frequency=600:sample_rate=48000:duration=0.4 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast "
     "-c:a aac -ac:a:0 1 -ac:a:1 2 -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra"},
};

/// Reads and removes a file.
std::vector<uint8_t> Take(const std::string& path) {
    // The inner scope closes the stream before the file is removed. A file that was never written
    // yields an empty vector.
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    return bytes;
}

/// A file name of this process beside the movie, for a tool's output.
std::string Scratch(const std::string& movie, const char* extension) {
    return movie + "." + std::to_string(getpid()) + extension;
}

} // namespace

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, n);
        }
        pclose(pipe);
    }
    return out;
}

int Run(const std::string& command) {
    return std::system(command.c_str());
}

const std::string& MovieDir() {
    static const std::string dir = [] {
        const std::string path = std::string{KQ_BINARY_DIR} + "/test_movies";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// Returns an empty string for a name without a recipe or when ffmpeg fails, so callers must check
// before using the path.
std::string Movie(const std::string& name) {
    std::scoped_lock lock{movie_mutex};
    const std::string path = MovieDir() + "/" + name;
    if (std::filesystem::exists(path)) {
        return path;
    }
    // Made beside the final name and moved into place, so a test process never sees half a file.
    const std::string part = path + "." + std::to_string(getpid()) + ".part.mp4";
    const auto recipe = Recipes.find(name);
    if (recipe == Recipes.end() ||
        Run("ffmpeg -nostdin -loglevel error -y " + recipe->second + " '" + part + "'") != 0) {
        return {};
    }
    // Both names are in one folder, so the rename replaces the target in one step even if another
    // process made the same movie meanwhile.
    std::filesystem::rename(part, path);
    return path;
}

std::vector<uint8_t> ReferenceNv12(const std::string& movie) {
    const std::string out = Scratch(movie, ".nv12");
    // Passthrough keeps ffmpeg from duplicating or dropping frames to hold a constant rate, so the
    // frame count can be compared with the player's.
    Run("ffmpeg -nostdin -loglevel error -y -i '" + movie + "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt nv12 '" +
        out + "'");
    return Take(out);
}

std::vector<int16_t> ReferenceS16(const std::string& movie) {
    const std::string out = Scratch(movie, ".s16");
    Run("ffmpeg -nostdin -loglevel error -y -i '" + movie + "' -map 0:a:0 -f s16le -c:a pcm_s16le '" + out + "'");
    const std::vector<uint8_t> bytes = Take(out);
    // An odd trailing byte would be dropped. The bytes are copied as they are, which fits s16le
    // output on a little-endian host.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<uint64_t> ReferenceVideoTimestamps(const std::string& movie) {
    const std::string probe = "ffprobe -v error -select_streams v:0 ";
    std::istringstream base(Capture(probe + "-show_entries stream=time_base -of csv=p=0 '" + movie + "'"));
    // The time base arrives as text such as 1/12800. A denominator of 1 keeps the division below
    // defined when ffprobe prints nothing.
    long num = 0, den = 1;
    char slash = 0;
    base >> num >> slash >> den;
    std::istringstream frames(
        Capture(probe + "-show_entries frame=best_effort_timestamp -of csv=p=0 '" + movie + "'"));
    std::vector<uint64_t> stamps;
    long long ts = 0;
    // With time base 1/12800, a stamp of 512 becomes (512 * 1000 + 6400) / 12800 = 40 ms. Reading
    // stops at the first line that does not start with a number.
    while (frames >> ts) {
        // Rounded to the nearest millisecond, as a rescale to 1/1000 does.
        stamps.push_back(static_cast<uint64_t>((ts * num * 1000 + den / 2) / den));
        frames.ignore(1 << 20, '\n');
    }
    return stamps;
}

} // namespace AvPlayerTest
