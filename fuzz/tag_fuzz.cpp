// A song's path of any bytes through every writer of a tag and every message
// that names it: the render's WAV (header completed last, and the streaming
// header written first on a pipe) and FLAC through libsndfile, the VGM
// capture's GD3, the page's and the program's tags (run/provenance.h), and
// a name in a message. Under the sanitizers nothing may crash (libFLAC did,
// on a title that was not UTF-8); then every tag must be valid in its
// encoding, read back as written, and every message free of control
// characters.
//
// Input: the song's path, up to its first 0 byte (a path holds none).
#include "backends/sndfile.h"
#include "outputs/name_text.h"
#include "outputs/opl/vgm_capture.h"
#include "run/provenance.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Whether `text` is well-formed UTF-8: it reads as itself.
bool is_utf8(const std::string& text) {
    return outputs::tag_text(text) == text;
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestravon-tag-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "a scratch folder");
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// A short render of silence with `tags` to `path`.
void render(const std::string& path, outputs::AudioFormat format, const outputs::AudioTags& tags) {
    outputs::AudioFile file(path, 48000, "render file", format, tags);
    const std::array<float, 32> frames{};
    file.write(frames.data(), frames.size() / 2);
    file.finish();
}

// The title a render file holds, as libsndfile reads it back.
std::string title_read_back(const std::string& path) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    check(in != nullptr, "a render reads back");
    const char* title = sf_get_string(in, SF_STR_TITLE);
    std::string text = title != nullptr ? title : "";
    sf_close(in);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    path.resize(std::min(path.find('\0'), path.size()));

    outputs::RenderRecord record;
    record.song_path = path;
    record.chip_core = "nuked";
    const outputs::AudioTags tags = outputs::render_tags(record);
    check(is_utf8(tags.title) && is_utf8(tags.comment), "the render's tags are UTF-8");
    // Raw bytes straight to the writers too, as another host might give them.
    const outputs::AudioTags raw{path, path, path};
    for (const outputs::AudioTags* t : {&tags, &raw}) {
        for (const char* name : {"x.wav", "x.flac"}) {
            const std::string file = (scratch() / name).string();
            render(file, {}, *t);
            check(title_read_back(file) == outputs::tag_text(t->title),
                  "the title reads back as written");
        }
        // On a pipe a WAV gets its streaming header; a thread drains it.
        int ends[2];
        check(::pipe(ends) == 0, "a pipe");
        std::thread reader([read_end = ends[0]] {
            std::array<char, 4096> block{};
            while (::read(read_end, block.data(), block.size()) > 0) {
            }
            ::close(read_end);
        });
        render("/dev/fd/" + std::to_string(ends[1]),
               {outputs::SampleFormat::s16, outputs::AudioContainer::wav}, *t);
        ::close(ends[1]);
        reader.join();
    }

    for (const std::string& name : {path, outputs::vgm_tags(path).title}) {
        outputs::VgmCapture::Tags vgm = outputs::vgm_tags(path);
        vgm.title = name;
        outputs::VgmCapture capture((scratch() / "x.vgm").string(), vgm);
        capture.finish(0);
    }
    const std::string units = outputs::tag_utf16le(path);
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        const unsigned u = static_cast<uint8_t>(units[i]) | static_cast<uint8_t>(units[i + 1]) << 8;
        if (u >= 0xD800 && u < 0xDC00) {
            check(i + 3 < units.size(), "a high surrogate ends the title");
            const unsigned low =
                static_cast<uint8_t>(units[i + 2]) | static_cast<uint8_t>(units[i + 3]) << 8;
            check(low >= 0xDC00 && low < 0xE000, "a high surrogate stands alone");
            i += 2;
        } else {
            check(u < 0xDC00 || u >= 0xE000, "a low surrogate stands alone");
        }
    }

    const std::string quoted = outputs::quoted_name(path);
    check(is_utf8(quoted), "a quoted name is UTF-8");
    for (const char32_t c : outputs::name_characters(quoted))
        check(c >= 0x20 && (c < 0x7F || c > 0x9F), "a quoted name holds no control character");
    return 0;
}
