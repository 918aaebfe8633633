// VGM capture of the OPL2's writes: the header, the command bytes, and waits
// that follow the absolute clock without drift.
#include "outputs/opl/vgm_capture.h"

#include "tests/support/audio_test_util.h"
#include "tests/support/command_output.h"
#include "tests/support/vgm_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t get32(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
           static_cast<uint32_t>(b.at(at + 3)) << 24;
}

// The clock of the start of 44100 Hz sample n.
pc::Clock at_sample(uint64_t n) {
    return pc::clocks_from_units(n, 44100);
}

TEST(VgmCapture, WritesTheHeaderCommandsAndWaitsOfAKnownSequence) {
    const auto path = audio_test::scratch_file(".vgm");
    {
        outputs::VgmCapture vgm(path);
        vgm.on_opl_write(0, 0x01, 0x20);              // at sample 0: no wait
        vgm.on_opl_write(at_sample(5), 0xA0, 0x44);   // 5: short form
        vgm.on_opl_write(at_sample(21), 0xB0, 0x32);  // 16 more: longest short form
        vgm.on_opl_write(at_sample(38), 0xB0, 0x12);  // 17 more: long form
        vgm.on_opl_write(at_sample(38) + 3, 0x43, 0); // same sample: no wait
        vgm.on_opl_write(at_sample(70038), 0xBD, 0);  // 70000 more: two long forms
        vgm.finish(at_sample(70039));                 // 1 more, then the end
    }
    const Bytes file = read_file(path);
    ASSERT_GE(file.size(), 0x80u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "Vgm ");
    EXPECT_EQ(get32(file, 0x04), file.size() - 4);
    EXPECT_EQ(get32(file, 0x08), 0x151u);
    EXPECT_EQ(get32(file, 0x18), 70039u);
    EXPECT_EQ(get32(file, 0x1C), 0u); // no loop
    EXPECT_EQ(get32(file, 0x34) + 0x34, 0x80u);
    EXPECT_EQ(get32(file, 0x50), 3579545u);
    for (size_t at : {0x0Cu, 0x10u, 0x2Cu, 0x30u, 0x5Cu}) EXPECT_EQ(get32(file, at), 0u) << at;

    const Bytes expected = {
        0x5A, 0x01, 0x20,                   //
        0x74, 0x5A, 0xA0, 0x44,             //
        0x7F, 0x5A, 0xB0, 0x32,             //
        0x61, 0x11, 0x00, 0x5A, 0xB0, 0x12, //
        0x5A, 0x43, 0x00,                   //
        0x61, 0xFF, 0xFF, 0x61, 0x71, 0x11, 0x5A, 0xBD, 0x00, 0x70, 0x66,
    };
    ASSERT_GE(file.size(), 0x80 + expected.size());
    EXPECT_EQ(Bytes(file.begin() + 0x80, file.begin() + 0x80 + static_cast<long>(expected.size())),
              expected);
    // Then the GD3 tag: its eleven strings empty, each one 0 character.
    EXPECT_EQ(get32(file, 0x14) + 0x14, 0x80 + expected.size());
    Bytes gd3 = {'G', 'd', '3', ' ', 0x00, 0x01, 0, 0, 22, 0, 0, 0};
    gd3.resize(gd3.size() + 22, 0);
    EXPECT_EQ(Bytes(file.begin() + 0x80 + static_cast<long>(expected.size()), file.end()), gd3);
    std::filesystem::remove(path);
}

// Read back by an independent reader (Python's struct module and the VGM
// 1.51 header layout): the tag's strings, and a loop marked at a clock whose
// write was already given and ended at a clock whose write is left out.
TEST(VgmCapture, ATaggedLoopingCaptureReadsBackByTheHeaderLayoutAlone) {
    if (!rig::on_path("python3")) GTEST_SKIP() << "python3 is not installed";
    const auto path = audio_test::scratch_file(".vgm");
    {
        outputs::VgmCapture::Tags tags;
        tags.title = "v\xc3\xb6rlek.mid";
        tags.system = "IBM PC with AdLib";
        tags.creator = "kestravon 1.2.3";
        tags.notes = "YM3812 (OPL2) at 3579545 Hz";
        outputs::VgmCapture vgm(path, tags);
        vgm.on_opl_write(0, 0x01, 0x20);
        vgm.on_opl_write(at_sample(10), 0xA0, 0x44);
        vgm.on_opl_write(at_sample(20), 0xB0, 0x32); // the restart's first write...
        vgm.mark_loop_start(at_sample(20));          // ...seen after it was given
        vgm.on_opl_write(at_sample(30), 0xB0, 0x12);
        vgm.on_opl_write(at_sample(40), 0xA0, 0x45); // the next restart's first write
        vgm.end_loop(at_sample(40));
        vgm.on_opl_write(at_sample(50), 0xB0, 0x00); // after the loop: left out
        vgm.finish(at_sample(100));
    }
    const vgm_check::Reading r = vgm_check::read(path.string());
    ASSERT_TRUE(r.ok) << r.output;
    const Bytes file = read_file(path);
    const std::string size = std::to_string(file.size());
    for (const std::string& field : {
             "\"eof\": " + size,
             "\"gd3_end\": " + size,
             std::string("\"version\": 337"),
             std::string("\"total_samples\": 40,"),
             std::string("\"walked_samples\": 40,"),
             std::string("\"loop_samples\": 20,"),
             std::string("\"samples_before_loop\": 20,"),
             std::string("\"loop_on_a_command\": true"),
             std::string("\"ym3812_clock\": 3579545"),
             std::string("\"gd3_version\": 256"),
             std::string("\"gd3_strings\": [\"v\\u00f6rlek.mid\", \"\", \"\", \"\", "
                         "\"IBM PC with AdLib\", \"\", \"\", \"\", \"\", \"kestravon 1.2.3\", "
                         "\"YM3812 (OPL2) at 3579545 Hz\"]"),
         })
        EXPECT_NE(r.output.find(field), std::string::npos) << field << " in " << r.output;
    // The loop's first command is the write of its start; the data ends with
    // the last write before the loop's end, then the end mark.
    const size_t loop = get32(file, 0x1C) + 0x1C;
    EXPECT_EQ(
        Bytes(file.begin() + static_cast<long>(loop), file.begin() + static_cast<long>(loop) + 3),
        (Bytes{0x5A, 0xB0, 0x32}));
    const size_t gd3 = get32(file, 0x14) + 0x14;
    EXPECT_EQ(
        Bytes(file.begin() + static_cast<long>(gd3) - 5, file.begin() + static_cast<long>(gd3)),
        (Bytes{0x5A, 0xB0, 0x12, 0x79, 0x66}));
    std::filesystem::remove(path);
}

// Walks the data: the wait total before each write, and the total at the end.
struct Parsed {
    std::vector<uint64_t> write_samples;
    uint64_t total = 0;
    bool ended = false;
};

Parsed parse(const Bytes& file) {
    Parsed p;
    size_t i = get32(file, 0x34) + 0x34;
    while (i < file.size()) {
        const uint8_t cmd = file[i];
        if (cmd == 0x5A) {
            p.write_samples.push_back(p.total);
            i += 3;
        } else if (cmd == 0x61) {
            p.total += file.at(i + 1) | file.at(i + 2) << 8;
            i += 3;
        } else if (cmd >= 0x70 && cmd <= 0x7F) {
            p.total += cmd - 0x70 + 1;
            i += 1;
        } else if (cmd == 0x66) {
            p.ended = true;
            break;
        } else {
            ADD_FAILURE() << "unexpected command " << int(cmd) << " at " << i;
            break;
        }
    }
    return p;
}

TEST(VgmCapture, WaitsFollowTheAbsoluteClockOverALongRun) {
    const auto path = audio_test::scratch_file(".vgm");
    // Writes at irregular spacings, none a whole number of samples: rounding
    // each wait on its own would drift by many samples over this run.
    std::vector<pc::Clock> clocks;
    pc::Clock c = 17;
    for (int i = 0; i < 40000; ++i) {
        clocks.push_back(c);
        c += 43 + (i % 7) * 13 + (i % 11 == 0 ? 250'000 : 0);
    }
    const pc::Clock end = c + 99;
    {
        outputs::VgmCapture vgm(path);
        for (pc::Clock w : clocks) vgm.on_opl_write(w, 0xA0, 0);
        vgm.finish(end);
        EXPECT_EQ(vgm.samples(), pc::units_from_clocks(end, 44100));
    }
    const Bytes file = read_file(path);
    const Parsed parsed = parse(file);
    EXPECT_TRUE(parsed.ended);
    EXPECT_EQ(parsed.total, pc::units_from_clocks(end, 44100));
    EXPECT_EQ(get32(file, 0x18), parsed.total);
    ASSERT_EQ(parsed.write_samples.size(), clocks.size());
    for (size_t i = 0; i < clocks.size(); ++i)
        ASSERT_EQ(parsed.write_samples[i], pc::units_from_clocks(clocks[i], 44100)) << i;
    std::filesystem::remove(path);
}

TEST(VgmCapture, AFileLeftUnfinishedIsDiscardedAndTheNameKeepsWhatItHeld) {
    const auto path = audio_test::scratch_file(".vgm");
    { std::ofstream(path) << "older"; }
    { outputs::VgmCapture(path).on_opl_write(at_sample(100), 0xB0, 0x32); }
    EXPECT_EQ(read_file(path), (Bytes{'o', 'l', 'd', 'e', 'r'}));
    std::filesystem::remove(path);
}

TEST(VgmCapture, AFileThatCannotBeCreatedIsAnError) {
    EXPECT_THROW(outputs::VgmCapture("/nonexistent-directory/x.vgm"), std::runtime_error);
}

} // namespace
