// The C interface of libkestravon, linked as a host links it (the shared
// library): its order rules and the one-player rule as result codes, its
// settings, its MIDI tap against the program's MIDI capture, and calls from
// two threads.
#include "kestravon.h"
#include "outputs/opl/opl_core.h"

#include "tests/app/program.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr uint32_t RATE_HZ = 48000;

// Two quarter notes and the end of the track: a song of one second.
const std::vector<uint8_t> SHORT_SONG =
    rig::smf({0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x60, 0x90, 62, 100, 0x60, 0xFF, 0x2F, 0x00});
const std::vector<uint8_t> DRUM_EFFECT = {0x99, 0x24, 0x64, 0x18, 0x89, 0x24, 0x40, 0x00, 0xFF};

// An open player that closes itself; the soundfont is left out (the Roland
// is silent) unless a test asks for it.
struct Open {
    explicit Open(const std::function<void(kv_settings&)>& adjust = {}) {
        kv_settings s;
        kv_settings_init(&s);
        s.song_data = SHORT_SONG.data();
        s.song_size = SHORT_SONG.size();
        s.fx_data = DRUM_EFFECT.data();
        s.fx_size = DRUM_EFFECT.size();
        s.soundfont_path = "";
        if (adjust) adjust(s);
        code = kv_open_code(&s, &player, error, sizeof error);
    }
    ~Open() { kv_close(player); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    kv_player* player = nullptr;
    int code = 0;
    char error[256] = {};
};

std::vector<float> render(kv_player* player, size_t frames, size_t block = 256) {
    std::vector<float> out(2 * frames);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(block, frames - done);
        EXPECT_EQ(kv_render(player, out.data() + 2 * done, n), n);
        done += n;
    }
    return out;
}

// A step of the order rules: a command and the result it must give.
struct Step {
    const char* command;
    int expected;
};

int run_command(kv_player* p, const std::string& command) {
    if (command == "load roland") return kv_load_files(p, KV_ROLAND);
    if (command == "load adlib") return kv_load_files(p, KV_ADLIB);
    if (command == "load 2") return kv_load_files(p, 2);
    if (command == "start") return kv_do_music(p, 1);
    if (command == "stop") return kv_terminate(p);
    if (command == "fx") return kv_fx_start(p, 1, 0, 0);
    if (command == "fx channel 3") return kv_fx_start(p, 3, 0, 0);
    if (command == "fx offset 4096") return kv_fx_start(p, 1, 4096, 0);
    if (command == "fx offset 65536") return kv_fx_start(p, 2, 65536, 0);
    ADD_FAILURE() << "no command " << command;
    return 1;
}

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderRules : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderRules, RefuseACommandOutOfOrderWithItsCode) {
    Open open;
    ASSERT_EQ(open.code, KV_OK) << open.error;
    for (const Step& step : GetParam().steps) {
        const int got = run_command(open.player, step.command);
        EXPECT_EQ(got, step.expected) << step.command << ": " << kv_strerror(got);
        render(open.player, 480);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Library, OrderRules,
    ::testing::Values(
        OrderCase{"StartBeforeLoad", {{"start", KV_E_NOT_LOADED}, {"stop", KV_E_NOT_PLAYING}}},
        OrderCase{"StartTwice", {{"load adlib", KV_OK}, {"start", KV_OK}, {"start", KV_E_PLAYING}}},
        OrderCase{"LoadWhilePlaying",
                  {{"load roland", KV_OK}, {"start", KV_OK}, {"load adlib", KV_E_PLAYING}}},
        OrderCase{"StopTwice",
                  {{"load roland", KV_OK},
                   {"start", KV_OK},
                   {"stop", KV_OK},
                   {"stop", KV_E_NOT_PLAYING}}},
        OrderCase{"AgainAfterTheStop",
                  {{"load roland", KV_OK},
                   {"start", KV_OK},
                   {"stop", KV_OK},
                   {"load adlib", KV_OK},
                   {"start", KV_OK}}},
        OrderCase{"EffectsOnlyWhileTheRolandPlays",
                  {{"fx", KV_E_NOT_PLAYING},
                   {"load adlib", KV_OK},
                   {"start", KV_OK},
                   {"fx", KV_E_NOT_ROLAND},
                   {"stop", KV_OK},
                   {"load roland", KV_OK},
                   {"start", KV_OK},
                   {"fx channel 3", KV_E_BAD_CHANNEL},
                   {"fx offset 4096", KV_E_BAD_OFFSET},
                   {"fx offset 65536", KV_E_BAD_OFFSET},
                   {"fx", KV_OK}}},
        OrderCase{"ABoardOtherThanTheTwo", {{"load 2", KV_E_INVALID}, {"start", KV_E_NOT_LOADED}}}),
    rig::FieldName{});

TEST(Library, ARefusedSecondStartIsNotRun) {
    // The demo song on the AdLib: a second DO_MUSIC would restart the song
    // and reprogram the chip, which the sound would show.
    const auto run = [](bool second_start) {
        Open open([](kv_settings& s) {
            s.song_data = nullptr;
            s.song_path = DEMO_SONG;
        });
        EXPECT_EQ(open.code, KV_OK) << open.error;
        EXPECT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK);
        EXPECT_EQ(kv_do_music(open.player, 1), KV_OK);
        std::vector<float> sound = render(open.player, RATE_HZ);
        if (second_start) {
            EXPECT_EQ(kv_do_music(open.player, 1), KV_E_PLAYING);
        }
        const std::vector<float> more = render(open.player, 2 * RATE_HZ);
        sound.insert(sound.end(), more.begin(), more.end());
        return sound;
    };
    const std::vector<float> once = run(false);
    EXPECT_EQ(run(true), once);
}

TEST(Library, ASecondPlayerIsRefusedWhileOneIsOpen) {
    Open first;
    ASSERT_EQ(first.code, KV_OK) << first.error;
    {
        Open second;
        EXPECT_EQ(second.code, KV_E_IN_USE);
        EXPECT_EQ(second.player, nullptr);
        EXPECT_NE(std::string(second.error).find("already"), std::string::npos) << second.error;
        kv_settings s;
        kv_settings_init(&s);
        s.song_data = SHORT_SONG.data();
        s.song_size = SHORT_SONG.size();
        char error[128];
        EXPECT_EQ(kv_open(&s, error, sizeof error), nullptr);
    }
    kv_close(first.player);
    first.player = nullptr;
    Open third;
    EXPECT_EQ(third.code, KV_OK) << third.error;
}

struct SettingsCase {
    const char* name;
    std::function<void(kv_settings&)> adjust;
    int code;
    const char* says; // a part of the error line
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class BadSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(BadSettings, AreRefusedWithACodeAndOneLine) {
    const SettingsCase& c = GetParam();
    Open open(c.adjust);
    EXPECT_EQ(open.code, c.code) << open.error;
    EXPECT_EQ(open.player, nullptr);
    const std::string line = open.error;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Library, BadSettings,
    ::testing::Values(SettingsCase{"NotInitialised", [](kv_settings& s) { s.struct_size = 0; },
                                   KV_E_INVALID, "kv_settings_init"},
                      SettingsCase{"FromANewerHeader",
                                   [](kv_settings& s) { s.struct_size = sizeof(kv_settings) + 8; },
                                   KV_E_INVALID, "newer"},
                      SettingsCase{"NoSong",
                                   [](kv_settings& s) {
                                       s.song_data = nullptr;
                                       s.song_path = nullptr;
                                   },
                                   KV_E_INVALID, "no song"},
                      SettingsCase{"ASongThatCannotBeRead",
                                   [](kv_settings& s) {
                                       s.song_data = nullptr;
                                       s.song_path = "/nonexistent/vorlek.mid";
                                   },
                                   KV_E_FILE, "/nonexistent/vorlek.mid"},
                      SettingsCase{"AnUnknownCore", [](kv_settings& s) { s.emulator = "ymf262"; },
                                   KV_E_INVALID, "ymf262"},
                      SettingsCase{"ARateOutOfRange", [](kv_settings& s) { s.rate_hz = 4000; },
                                   KV_E_INVALID, "4000"},
                      SettingsCase{"AnUnknownMap", [](kv_settings& s) { s.synth_map = "gs"; },
                                   KV_E_INVALID, "gs"},
                      SettingsCase{"ASoundfontThatCannotBeLoaded",
                                   [](kv_settings& s) { s.soundfont_path = "/nonexistent.sf2"; },
                                   KV_E_SOUND, "/nonexistent.sf2"}),
    rig::FieldName{});

// Files the library must read by the program's rules: at most what the
// driver loads, from the start, and only a regular file, never waited for.
class LibraryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fifo = (dir.path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        folder = (dir.path() / "folder").string();
        std::filesystem::create_directory(folder);
        // 1 GiB of which only the song's bytes at the start are on the disk.
        sparse = dir.write("sparse.mid", SHORT_SONG);
        std::filesystem::resize_file(sparse, uint64_t{1} << 30);
    }
    rig::TempDir dir;
    std::string fifo, folder, sparse;
};

struct FileCase {
    const char* name;
    const char* field; // song_path, fx_path or soundfont_path
    const char* file;  // fifo, folder, sparse, or a path of its own
    int code;
    const char* says; // after the path in the line
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class NotARegularFile : public LibraryFiles, public ::testing::WithParamInterface<FileCase> {};

TEST_P(NotARegularFile, IsRefusedAtOnceNamingTheFileAndWhatItIs) {
    const FileCase& c = GetParam();
    const std::string file = std::string(c.file) == "fifo"     ? fifo
                             : std::string(c.file) == "folder" ? folder
                                                               : std::string(c.file);
    const std::string field = c.field;
    Open open([&](kv_settings& s) {
        if (field == "song_path") {
            s.song_data = nullptr;
            s.song_path = file.c_str();
        } else if (field == "fx_path") {
            s.fx_data = nullptr;
            s.fx_path = file.c_str();
        } else {
            s.soundfont_path = file.c_str();
        }
    });
    EXPECT_EQ(open.code, c.code) << open.error;
    EXPECT_EQ(open.player, nullptr);
    EXPECT_NE(std::string(open.error).find("'" + file + "': " + c.says), std::string::npos)
        << open.error;
}

INSTANTIATE_TEST_SUITE_P(
    Library, NotARegularFile,
    ::testing::Values(
        FileCase{"SongFifo", "song_path", "fifo", KV_E_FILE, "it is a FIFO"},
        FileCase{"SongFolder", "song_path", "folder", KV_E_FILE, "it is a directory"},
        FileCase{"SongDevice", "song_path", "/dev/zero", KV_E_FILE, "it is a character device"},
        FileCase{"EffectFifo", "fx_path", "fifo", KV_E_FILE, "it is a FIFO"},
        FileCase{"EffectDevice", "fx_path", "/dev/zero", KV_E_FILE, "it is a character device"},
        FileCase{"SoundfontFifo", "soundfont_path", "fifo", KV_E_SOUND, "it is a FIFO"},
        FileCase{"SoundfontFolder", "soundfont_path", "folder", KV_E_SOUND, "it is a directory"}),
    rig::FieldName{});

// A name of any bytes in the host's error line: quoted as ls quotes it, its
// control characters and bytes that are not UTF-8 escaped, on one line.
TEST_F(LibraryFiles, AFileNameInTheErrorLineIsEscapedAndStaysOnOneLine) {
    struct NameCase {
        std::string name;
        std::string quoted; // after "'<folder>/"
    };
    const NameCase cases[] = {
        {"no\nsuch.mid", "no'$'\\n''such.mid'"},
        {"\x1b[2Jsong.mid", "'$'\\033''[2Jsong.mid'"},
        {"caf\xe9.mid", "caf'$'\\351''.mid'"},
    };
    for (const NameCase& c : cases) {
        const std::string path = (dir.path() / c.name).string();
        const std::string quoted = "'" + dir.path().string() + "/" + c.quoted;
        for (const std::string field : {"song_path", "fx_path"}) {
            Open open([&](kv_settings& s) {
                if (field == "song_path") {
                    s.song_data = nullptr;
                    s.song_path = path.c_str();
                } else {
                    s.fx_data = nullptr;
                    s.fx_path = path.c_str();
                }
            });
            EXPECT_EQ(open.code, KV_E_FILE) << open.error;
            const std::string line = open.error;
            EXPECT_NE(line.find(quoted + ": No such file or directory"), std::string::npos)
                << field << ": " << line;
            EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
        }
    }
}

TEST_F(LibraryFiles, AHugeSongFileIsReadOnlyAsFarAsTheSongBuffer) {
    // The song at the start of a 1 GiB file plays as the short song does.
    const auto sound_of = [](const std::function<void(kv_settings&)>& adjust) {
        Open open(adjust);
        EXPECT_EQ(open.code, KV_OK) << open.error;
        if (open.code != KV_OK) return std::vector<float>{};
        EXPECT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK);
        EXPECT_EQ(kv_do_music(open.player, 1), KV_OK);
        return render(open.player, RATE_HZ / 2, 4096);
    };
    const std::vector<float> small = sound_of({});
    const std::vector<float> huge = sound_of([&](kv_settings& s) {
        s.song_data = nullptr;
        s.song_path = sparse.c_str();
    });
    EXPECT_EQ(huge, small);
}

TEST(Library, ASongSizeNoDosFileCanHaveIsInvalid) {
    Open open([](kv_settings& s) { s.song_size = size_t{1} << 40; });
    EXPECT_EQ(open.code, KV_E_INVALID) << open.error;
    EXPECT_NE(std::string(open.error).find("more than a DOS file can hold"), std::string::npos)
        << open.error;
    // A size beyond the song buffer but one a file can have: the buffer's worth is used.
    std::vector<uint8_t> long_song = SHORT_SONG;
    long_song.resize(65536);
    Open longer([&](kv_settings& s) {
        s.song_data = long_song.data();
        s.song_size = long_song.size();
    });
    EXPECT_EQ(longer.code, KV_OK) << longer.error;
}

TEST(Library, TheErrorLineIsCutToTheBuffer) {
    kv_settings s;
    kv_settings_init(&s);
    s.song_path = "/nonexistent/vorlek.mid";
    char error[8];
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(kv_open(&s, error, sizeof error), nullptr);
    EXPECT_EQ(std::strlen(error), sizeof error - 1);
}

TEST(Library, SettingsOfAnOlderSizeTakeTheDefaultsForTheRest) {
    kv_settings s;
    kv_settings_init_sized(&s, sizeof s);
    EXPECT_EQ(s.struct_size, sizeof s);
    EXPECT_EQ(s.rate_hz, 48000u);
    EXPECT_STREQ(s.emulator, "kestravon");
    EXPECT_STREQ(s.synth_map, "mt32");
    // A host whose structure ends before rate_hz: the library writes nothing past it.
    unsigned char older[sizeof(kv_settings)];
    std::memset(older, 0xAB, sizeof older);
    kv_settings_init_sized(reinterpret_cast<kv_settings*>(older), offsetof(kv_settings, rate_hz));
    for (size_t i = offsetof(kv_settings, rate_hz); i < sizeof older; ++i)
        ASSERT_EQ(older[i], 0xAB) << "byte " << i;
}

// The names the command line takes for the chip cores are the library's,
// AdPlug's aliases included (it refused "satoh"): an alias plays as its core.
TEST(Library, TakesEveryCoreNameOfTheProgramAndAnAliasPlaysAsItsCore) {
    const auto played = [](const std::string& name) {
        Open open([&name](kv_settings& s) {
            s.emulator = name.c_str();
            s.song_data = nullptr;
            s.song_path = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
        });
        EXPECT_EQ(open.code, KV_OK) << name << ": " << open.error;
        if (open.code != KV_OK) return std::vector<float>{};
        EXPECT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK) << name;
        EXPECT_EQ(kv_do_music(open.player, 1), KV_OK) << name;
        return render(open.player, 96000);
    };
    for (const std::string_view core : outputs::OPL_CORE_NAMES) played(std::string(core));
    for (const auto& [alias, core] : outputs::OPL_CORE_ALIASES) {
        const std::vector<float> by_alias = played(std::string(alias));
        EXPECT_TRUE(std::any_of(by_alias.begin(), by_alias.end(), [](float v) { return v != 0; }))
            << alias << " is silent";
        EXPECT_EQ(by_alias, played(std::string(core))) << alias;
    }
}

TEST(Library, EveryCodeHasAName) {
    for (int code = KV_E_REENTRY; code <= KV_OK; ++code)
        EXPECT_STRNE(kv_strerror(code), "unknown result code") << code;
    EXPECT_STREQ(kv_strerror(1), "unknown result code");
    EXPECT_STREQ(kv_version(), "0.1.0");
}

TEST(Library, PassesCountTheSongsRestarts) {
    Open open;
    ASSERT_EQ(open.code, KV_OK) << open.error;
    ASSERT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK);
    ASSERT_EQ(kv_do_music(open.player, 1), KV_OK);
    EXPECT_EQ(kv_passes(open.player), 0u);
    render(open.player, 5 * RATE_HZ, 4096); // a one-second song, five seconds
    EXPECT_GE(kv_passes(open.player), 4u);
    EXPECT_LE(kv_passes(open.player), 5u);
    EXPECT_EQ(kv_passes(nullptr), 0u);
}

struct Message {
    std::vector<uint8_t> bytes;
    uint64_t tick; // 0.1 ms
    bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os) {
    *os << m.tick << ":";
    for (uint8_t b : m.bytes) *os << ' ' << std::hex << int{b} << std::dec;
}

void collect(void* user, const unsigned char* message, size_t length, double seconds) {
    static_cast<std::vector<Message>*>(user)->push_back(
        {std::vector<uint8_t>(message, message + length),
         static_cast<uint64_t>(std::llround(seconds * 10000.0))});
}

TEST(Library, TheMidiCallbackHasTheMessagesOfTheProgramsCaptureAtTheirTimes) {
    constexpr uint64_t SECONDS = 10;
    rig::TempDir dir;
    const std::string capture = (dir.path() / "roland.mid").string();
    const auto result =
        test_program::run({"--song", DEMO_SONG, "--board", "roland", "--offline", "--seconds",
                           std::to_string(SECONDS), "--capture-midi", capture});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The program stops SECONDS after the music started: compare what came before.
    const uint64_t stop_tick = SECONDS * 10000;
    std::vector<Message> captured;
    const smf::File file = smf::Reader(smf::read_bytes(capture)).read();
    for (const smf::Event& e : file.tracks.at(0).events) {
        if (e.kind != smf::Kind::meta && e.tick < stop_tick) captured.push_back({e.bytes, e.tick});
    }

    Open open([](kv_settings& s) {
        s.song_data = nullptr;
        s.song_path = DEMO_SONG;
        s.fx_data = nullptr;
    });
    ASSERT_EQ(open.code, KV_OK) << open.error;
    std::vector<Message> tapped;
    kv_set_midi_callback(open.player, collect, &tapped);
    ASSERT_EQ(kv_load_files(open.player, KV_ROLAND), KV_OK);
    ASSERT_EQ(kv_do_music(open.player, 1), KV_OK);
    render(open.player, SECONDS * RATE_HZ + RATE_HZ / 2);
    std::erase_if(tapped, [&](const Message& m) { return m.tick >= stop_tick; });

    EXPECT_GT(captured.size(), 100u);
    EXPECT_EQ(tapped, captured);
}

// A callback that calls the library back on its own player, once per call
// it makes; each result is recorded.
struct Reentry {
    kv_player* player = nullptr;
    std::vector<int> codes;
    std::vector<size_t> rendered;
    uint32_t passes = UINT32_MAX;
};

void call_back(void* user, const unsigned char*, size_t, double) {
    auto& r = *static_cast<Reentry*>(user);
    if (!r.codes.empty()) return;
    r.codes = {kv_load_files(r.player, KV_ADLIB), kv_do_music(r.player, 1), kv_terminate(r.player),
               kv_fx_start(r.player, 1, 0, 0)};
    float block[2 * 16];
    r.rendered.push_back(kv_render(r.player, block, 16));
    r.passes = kv_passes(r.player);
    kv_set_midi_callback(r.player, nullptr, nullptr); // does nothing from here
    kv_close(r.player);                               // nor does this
}

TEST(Library, ACallFromInsideTheMidiCallbackIsRefusedAtOnce) {
    Open open;
    ASSERT_EQ(open.code, KV_OK) << open.error;
    Reentry r;
    r.player = open.player;
    kv_set_midi_callback(open.player, call_back, &r);
    ASSERT_EQ(kv_load_files(open.player, KV_ROLAND), KV_OK);
    ASSERT_EQ(kv_do_music(open.player, 1), KV_OK); // its first messages call back
    render(open.player, RATE_HZ / 4);
    EXPECT_EQ(r.codes, (std::vector<int>{KV_E_REENTRY, KV_E_REENTRY, KV_E_REENTRY, KV_E_REENTRY}));
    EXPECT_EQ(r.rendered, std::vector<size_t>{0});
    EXPECT_EQ(r.passes, 0u);
    // The player is whole and its own calls work again outside the callback.
    EXPECT_EQ(kv_terminate(open.player), KV_OK);
    EXPECT_STRNE(kv_strerror(KV_E_REENTRY), "unknown result code");
}

TEST(Library, TwoThreadsOpeningAtOnceGetOnePlayerAndOneRefusal) {
    kv_settings s;
    kv_settings_init(&s);
    s.song_data = SHORT_SONG.data();
    s.song_size = SHORT_SONG.size();
    s.soundfont_path = "";
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        kv_player* players[2] = {};
        int codes[2] = {};
        const auto opener = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            codes[i] = kv_open_code(&s, &players[i], nullptr, 0);
        };
        std::thread a(opener, 0);
        std::thread b(opener, 1);
        a.join();
        b.join();
        std::vector<int> got = {codes[0], codes[1]};
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{KV_E_IN_USE, KV_OK})) << "round " << round;
        EXPECT_EQ((players[0] != nullptr) + (players[1] != nullptr), 1) << "round " << round;
        for (kv_player* p : players) {
            if (p == nullptr) continue;
            EXPECT_EQ(kv_load_files(p, KV_ADLIB), KV_OK);
            kv_close(p);
        }
    }
}

TEST(Library, ManyCommandsBetweenTwoPullsLoseNoSound) {
    // Each command takes virtual time (its port accesses): fifty starts and
    // stops run the PC far ahead of the frames pulled.
    Open open;
    ASSERT_EQ(open.code, KV_OK) << open.error;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK);
        ASSERT_EQ(kv_do_music(open.player, 1), KV_OK);
        ASSERT_EQ(kv_terminate(open.player), KV_OK);
    }
    std::vector<float> block(2 * 48000);
    EXPECT_EQ(kv_render(open.player, block.data(), 48000), 48000u);
    EXPECT_EQ(kv_load_files(open.player, KV_ADLIB), KV_OK);
}

TEST(Library, CommandsFromOneThreadWhileAnotherRenders) {
    Open open;
    ASSERT_EQ(open.code, KV_OK) << open.error;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(2 * 256);
        while (!done) kv_render(open.player, block.data(), 256);
    });
    std::vector<int> codes;
    for (int round = 0; round < 20; ++round) {
        codes.push_back(kv_load_files(open.player, round % 2 ? KV_ADLIB : KV_ROLAND));
        codes.push_back(kv_do_music(open.player, 1));
        if (round % 2 == 0) codes.push_back(kv_fx_start(open.player, 1, 0, 0));
        codes.push_back(kv_passes(open.player) < 1000 ? KV_OK : KV_E_INTERNAL);
        codes.push_back(kv_terminate(open.player));
    }
    done = true;
    audio.join();
    for (int code : codes) EXPECT_EQ(code, KV_OK) << kv_strerror(code);
}

} // namespace
