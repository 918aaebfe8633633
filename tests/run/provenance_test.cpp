// The tags a run's files carry (run/provenance.h) and the song file's
// SHA-256 in them, against FIPS 180-2's examples and coreutils' sha256sum.
#include "run/provenance.h"
#include "run/song_digest.h"

#include "tests/support/audio_test_util.h"
#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include "player/player.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, GivesTheDigestsOfTheStandardsExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outputs::sha256_hex(bytes_of(c.message)), c.digest) << c.message.size();
}

// Every length across the padding's boundaries (55, 56, 63, 64 bytes and
// those a block later), whole and in pieces, as sha256sum reads the file.
TEST(Sha256, EqualsSha256sumAtEveryLengthUpToThreeBlocksWholeOrInPieces) {
    if (!rig::on_path("sha256sum")) GTEST_SKIP() << "coreutils' sha256sum is not on the path";
    const auto path = audio_test::scratch_file(".bin");
    for (size_t length = 0; length <= 192; ++length) {
        std::vector<uint8_t> message(length);
        for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(message.data()),
                      static_cast<std::streamsize>(message.size()));
        }
        const std::string expected =
            rig::command_output("sha256sum '" + path.string() + "'").substr(0, 64);
        EXPECT_EQ(outputs::song_digest_of_file(path.string()).sha256, expected) << length;
        outputs::Sha256 pieces;
        const std::span<const uint8_t> all(message);
        pieces.update(all.first(length / 3));
        pieces.update(all.subspan(length / 3, length / 2 - length / 3));
        pieces.update(all.subspan(length / 2));
        EXPECT_EQ(pieces.hex_digest(), expected) << length;
    }
    std::filesystem::remove(path);
    EXPECT_EQ(outputs::song_digest_of_file(path.string()).sha256, "") << "a file that is not there";
}

// A song longer than what the driver loads is read only as far as that: a
// sparse file of 4 GiB (it took 21 s to hash whole, 1 TiB an hour and a
// half) or a FIFO nobody writes costs what the demo song costs. The digest
// is that of the loaded bytes, and the size says the file was longer.
TEST(SongDigest, IsOfTheBytesTheDriverLoadsAndReadsNoFurtherWhateverTheFile) {
    const auto path = audio_test::scratch_file(".mid");
    std::vector<uint8_t> start(player::SONG_BUFFER_BYTES);
    for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i * 13 + 1);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(start.data()),
                  static_cast<std::streamsize>(start.size()));
        out.put('x'); // a byte past the buffer: not in the digest
    }
    constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
    std::filesystem::resize_file(path, FOUR_GIB);
    const outputs::SongDigest digest = outputs::song_digest_of_file(path.string());
    EXPECT_EQ(digest.sha256, outputs::sha256_hex(start));
    EXPECT_EQ(digest.file_bytes, FOUR_GIB);
    EXPECT_EQ(digest.loaded_bytes, player::SONG_BUFFER_BYTES);
    outputs::RenderRecord record;
    record.song_sha256 = digest.sha256;
    record.song_file_bytes = digest.file_bytes;
    record.song_loaded_bytes = digest.loaded_bytes;
    const std::string comment = outputs::render_tags(record).comment;
    EXPECT_TRUE(comment.ends_with("song sha256=" + digest.sha256 +
                                  " (the first 3500 of its 4294967296 bytes, the ones loaded)"))
        << comment;
    std::filesystem::remove(path);

    // In memory (the page) the same rule; a song within the buffer is whole.
    EXPECT_EQ(outputs::song_digest(start).sha256, digest.sha256);
    const outputs::SongDigest small = outputs::song_digest(bytes_of("abc"));
    EXPECT_EQ(small.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(small.file_bytes, small.loaded_bytes);

    // A FIFO is never opened for reading, so nothing waits for a writer.
    const auto fifo = audio_test::scratch_file(".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(outputs::song_digest_of_file(fifo.string()).sha256, "");
    std::filesystem::remove(fifo);
}

TEST(Provenance, ARendersTagsSayHowItWasMade) {
    struct Case {
        outputs::RenderRecord record;
        const char* comment;
    };
    outputs::RenderRecord adlib;
    adlib.song_path = "songs/vorlek.mid";
    adlib.board = 'a';
    adlib.chip_core = "nuked";
    adlib.output_stage = outputs::OplOutput::raw;
    adlib.rate_hz = 49716;
    adlib.seconds_ms = 20'500;
    adlib.gain_db = -6;
    adlib.song_sha256 = "00ff";
    outputs::RenderRecord asked = adlib;
    asked.board.reset();
    asked.output_stage = outputs::OplOutput::card;
    asked.synth_map = outputs::SynthMap::gm;
    asked.passes = 2;
    asked.seconds_ms.reset();
    asked.gain_db = 0;
    outputs::RenderRecord roland = asked;
    roland.board = 'r';
    const Case cases[] = {
        {adlib, "board=adlib; chip core=nuked; output stage=raw; synth map=mt32; rate=49716 Hz; "
                "passes=not set; seconds=20.500; gain=-6.00 dB; song sha256=00ff"},
        {asked, "board=chosen at the board question; chip core=nuked; output stage=card; synth "
                "map=gm; rate=49716 Hz; passes=2; gain=+0.00 dB; song sha256=00ff"},
        {roland, "board=roland; chip core=nuked; output stage=card; synth map=gm; rate=49716 Hz; "
                 "passes=2; gain=+0.00 dB; song sha256=00ff"},
    };
    for (const Case& c : cases) {
        const outputs::AudioTags tags = outputs::render_tags(c.record);
        EXPECT_EQ(tags.title, "vorlek.mid");
        EXPECT_EQ(tags.software, outputs::program_and_version());
        EXPECT_EQ(tags.comment, c.comment);
    }
    EXPECT_EQ(outputs::program_and_version().rfind("kestravon ", 0), 0u);
}

// A title is valid UTF-8 whatever the song's name is (libFLAC crashed on
// anything else); a name that is UTF-8 is kept as it is.
TEST(Provenance, TheTitleIsValidUtf8WhateverTheSongsNameIs) {
    EXPECT_EQ(outputs::song_title("songs/caf\xc3\xa9.mid"), "caf\xc3\xa9.mid");
    EXPECT_EQ(outputs::song_title("songs/caf\xe9.mid"), "caf\xc3\xa9.mid");
    EXPECT_EQ(outputs::vgm_tags("x/\xff\xfe.mid").title, "\xc3\xbf\xc3\xbe.mid");
}

TEST(Provenance, AVgmCapturesTagNamesTheSongTheSystemTheProgramAndTheChip) {
    for (const char* path : {"vorlek.mid", "/home/me/songs/vorlek.mid"}) {
        const outputs::VgmCapture::Tags tags = outputs::vgm_tags(path);
        EXPECT_EQ(tags.title, "vorlek.mid");
        EXPECT_EQ(tags.system, "IBM PC with AdLib");
        EXPECT_EQ(tags.creator, outputs::program_and_version());
        EXPECT_EQ(tags.notes, "YM3812 (OPL2) at 3579545 Hz");
        EXPECT_EQ(tags.game, "");
        EXPECT_EQ(tags.author, "");
    }
}

} // namespace
