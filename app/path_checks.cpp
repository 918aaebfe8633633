#include "app/path_checks.h"

#include "backends/fluidsynth.h"
#include "backends/sndfile.h"
#include "outputs/name_text.h"
#include "outputs/output_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace app {

namespace {

// What a name reaches: the file's device and inode; for a name where no file
// is, its folder's device and inode and the last part of the name; for a
// name whose folder cannot be reached either, the name made absolute.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identify(const std::string& path) {
    namespace fs = std::filesystem;
    struct stat st {};
    // "-" is standard output: the file behind it, as /dev/stdout reaches it.
    if (path == outputs::STANDARD_OUTPUT) {
        if (::fstat(STDOUT_FILENO, &st) == 0) return {st.st_dev, st.st_ino, {}};
        return {0, 0, "standard output"};
    }
    if (::stat(path.c_str(), &st) == 0) return {st.st_dev, st.st_ino, {}};
    // A dangling link is where a write through it lands.
    const fs::path name(outputs::link_destination(path));
    const fs::path folder = name.has_parent_path() ? name.parent_path() : fs::path(".");
    if (::stat(folder.c_str(), &st) == 0) return {st.st_dev, st.st_ino, name.filename().string()};
    std::error_code ignored;
    return {0, 0, fs::absolute(name, ignored).lexically_normal().string()};
}

struct NamedFile {
    std::string label; // "--render", "the song file"
    std::string path;
    FileIdentity identity;
};

// Whether `path` reaches the null device (character device 1, 3); "-" when
// standard output does.
bool is_dev_null(const std::string& path) {
    struct stat st {};
    const int got = path == outputs::STANDARD_OUTPUT ? ::fstat(STDOUT_FILENO, &st)
                                                     : ::stat(path.c_str(), &st);
    return got == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

std::string quoted(const std::string& path) {
    return outputs::quoted_name(path);
}

// The stems' folder: one that is there, a folder, and can be written.
void check_stems_folder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw UsageError("--stems " + quoted(dir) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw UsageError("--stems " + quoted(dir) + ": not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError("--stems " + quoted(dir) + ": cannot be written: " + std::strerror(errno));
}

// The stems' extension: the render's type.
std::string stem_extension(const OutputOptions& files) {
    if (files.render_format)
        return std::string(
            outputs::AUDIO_CONTAINER_NAMES[static_cast<size_t>(*files.render_format)]);
    std::string ext = std::filesystem::path(files.render_path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& names = outputs::AUDIO_CONTAINER_NAMES;
    return std::find(names.begin(), names.end(), ext) != names.end() ? ext : "wav";
}

} // namespace

std::vector<StemFile> stem_files(const Options& o) {
    std::vector<StemFile> stems;
    const OutputOptions& files = o.outputs;
    if (files.stems_dir.empty() || !o.board) return stems;
    const std::string ext = "." + stem_extension(files);
    const std::filesystem::path dir(files.stems_dir);
    if (*o.board == 'a') {
        for (size_t voice = 0; voice < outputs::OPL_VOICES; ++voice) {
            const std::string name(outputs::OPL_VOICE_NAMES[voice]);
            const std::string stem = voice < outputs::OPL_MELODIC_VOICES ? "melodic-" + name : name;
            stems.push_back({voice, (dir / (stem + ext)).string()});
        }
    } else {
        for (size_t channel = 0; channel < 16; ++channel) {
            char stem[16];
            std::snprintf(stem, sizeof stem, "channel-%02zu", channel + 1);
            stems.push_back({channel, (dir / (stem + ext)).string()});
        }
    }
    return stems;
}

void check_files(const Options& o) {
    std::vector<NamedFile> inputs;
    const auto input = [&inputs](std::string label, const std::string& path) {
        inputs.push_back({std::move(label), path, identify(path)});
    };
    input("the song file", o.song_path);
    if (!o.fx_path.empty()) {
        input("the effect file", o.fx_path);
    } else {
        // The Roland reads "0" from the current folder when it is there.
        struct stat st {};
        if (::stat(player::FX_DOS_NAME, &st) == 0) input("the effect file", player::FX_DOS_NAME);
    }
    const std::string& soundfont = o.sound.soundfont_path;
    input("the soundfont", soundfont.empty() ? outputs::DEFAULT_SOUNDFONT_PATH : soundfont);

    std::vector<NamedFile> outputs;
    const OutputOptions& files = o.outputs;
    if (!files.stems_dir.empty()) check_stems_folder(files.stems_dir);
    const std::vector<StemFile> stems = stem_files(o);
    std::vector<std::pair<const char*, const std::string*>> named = {{
        {"--render", &files.render_path},
        {"--port-log", &files.port_log_path},
        {"--capture-opl", &files.capture_opl_path},
        {"--capture-midi", &files.capture_midi_path},
    }};
    for (const StemFile& stem : stems) named.emplace_back("--stems", &stem.path);
    for (const auto& [option, path] : named) {
        // Choice: /dev/null takes any number of outputs (throwing them away
        // that way is a common idiom), and harms no input. Standard output
        // ("-") is the file behind it: two outputs there would mix their
        // bytes, and one on the song would overwrite it.
        if (path->empty() || is_dev_null(*path)) continue;
        const NamedFile out{option, *path, identify(*path)};
        for (const NamedFile& in : inputs) {
            if (in.identity == out.identity)
                throw UsageError(out.label + " " + quoted(out.path) + " is " + in.label + " " +
                                 quoted(in.path) + ": an output may not overwrite an input");
        }
        for (const NamedFile& other : outputs) {
            if (other.identity == out.identity)
                throw UsageError(other.label + " " + quoted(other.path) + " and " + out.label +
                                 " " + quoted(out.path) +
                                 " are the same file: each output needs a file of its own");
        }
        outputs.push_back(out);
    }

    if (!stems.empty()) {
        const std::string problem = outputs::audio_file_problem(
            stems.front().path, o.sound.rate_hz, {files.sample_format, files.render_format});
        if (!problem.empty())
            throw UsageError("--stems " + quoted(files.stems_dir) + ": " + problem);
    }
    if (!files.render_path.empty()) {
        const std::string problem = outputs::audio_file_problem(
            files.render_path, o.sound.rate_hz, {files.sample_format, files.render_format});
        if (!problem.empty())
            throw UsageError("--render " + quoted(files.render_path) + ": " + problem);
    }
}

std::vector<std::string> late_cue_warnings(const std::vector<FxCue>& cues, const Options& options) {
    std::vector<std::string> lines;
    const std::optional<uint64_t>& seconds_ms = options.length.seconds_ms;
    if (!seconds_ms) return lines;
    for (const FxCue& cue : cues) {
        if (cue.after_start_ms < *seconds_ms) continue;
        char at[64];
        std::snprintf(at, sizeof at, "%g s", static_cast<double>(cue.after_start_ms) / 1000.0);
        char end[64];
        std::snprintf(end, sizeof end, "%g s", static_cast<double>(*seconds_ms) / 1000.0);
        lines.push_back(std::string("effect at ") + at + " is not heard: the run ends at " + end +
                        " (--seconds)");
    }
    return lines;
}

} // namespace app
