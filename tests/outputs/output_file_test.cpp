// The file under every output: the name gets the file only when it is
// complete, keeps what it held when the output is dropped, and anything that
// is not a regular file is written in place.
#include "outputs/output_file.h"

#include "outputs/audio/audio_file.h"
#include "outputs/opl/vgm_capture.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using rig::names_in;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct EndCase {
    const char* name;
    bool existed; // the name held a file before
    bool commit;  // the output completes (else it is dropped, as after an error)
};

class OutputFileEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(OutputFileEnd, TheNameHoldsTheOldFileOrTheWholeNewOneAndNoTemporaryStays) {
    const EndCase& c = GetParam();
    rig::TempDir dir;
    const fs::path path = dir.path() / "out.log";
    if (c.existed) std::ofstream(path) << "old";
    const std::string big(300 * 1024, 'x'); // several blocks of the buffer
    {
        outputs::OutputFile file(path.string(), "port log");
        file.write(big.data(), big.size());
        file.write("!", 1);
        // Until it is complete, the name holds what it held.
        EXPECT_EQ(fs::exists(path), c.existed);
        if (c.existed) {
            EXPECT_EQ(read_text(path), "old");
        }
        if (c.commit) file.commit();
    }
    if (c.commit) {
        EXPECT_EQ(read_text(path), big + "!");
    } else if (c.existed) {
        EXPECT_EQ(read_text(path), "old");
    }
    EXPECT_EQ(names_in(dir.path()), (c.commit || c.existed ? std::vector<std::string>{"out.log"}
                                                           : std::vector<std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFileEnd,
                         ::testing::Values(EndCase{"NewCommitted", false, true},
                                           EndCase{"NewDropped", false, false},
                                           EndCase{"ReplacedCommitted", true, true},
                                           EndCase{"ReplacedDropped", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(OutputFile, ANewFileGetsTheUsualModeAndAReplacedOneKeepsItsOwn) {
    rig::TempDir dir;
    const fs::path fresh = dir.path() / "new.mid";
    const fs::path kept = dir.path() / "kept.mid";
    std::ofstream(kept) << "old";
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const fs::path& p : {fresh, kept}) {
        outputs::OutputFile file(p.string(), "MIDI capture");
        file.commit();
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask); // not mkstemp's private 0600
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputFile, ALinkStaysALinkAndItsTargetGetsTheFile) {
    rig::TempDir dir;
    fs::create_directory(dir.path() / "elsewhere");
    const fs::path target = dir.path() / "elsewhere" / "real.log";
    std::ofstream(target) << "old";
    const fs::path link = dir.path() / "link.log";
    fs::create_symlink(target, link);
    outputs::OutputFile file(link.string(), "port log");
    file.write("new", 3);
    file.commit();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(names_in(dir.path() / "elsewhere"), std::vector<std::string>{"real.log"});
}

TEST(OutputFile, AFifoIsWrittenInPlace) {
    rig::TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] { return read_text(fifo); });
    {
        outputs::OutputFile file(fifo.string(), "port log");
        EXPECT_TRUE(file.in_place());
        file.write("through", 7);
        file.commit();
    }
    EXPECT_EQ(reader.get(), "through");
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A VGM capture and an audio file complete their header at offset 0 last: on
// a pipe that would fail after the whole run, so it fails before it.
TEST(OutputFile, AnOutputWhoseHeaderComesLastRefusesAFifoBeforeWritingAnything) {
    rig::TempDir dir;
    const fs::path fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto refused = [&](const auto& open, const std::string& what) {
        auto reader = std::async(std::launch::async, [&] { return read_text(fifo); });
        try {
            open();
            ADD_FAILURE() << what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot create " + what + " '" + fifo.string() +
                                                 "': Illegal seek (its header is written last)");
        }
        EXPECT_EQ(reader.get(), "") << what;
    };
    refused([&] { outputs::VgmCapture capture(fifo); }, "VGM capture");
    refused([&] { outputs::AudioFile file(fifo, 48000); }, "audio file");
}

struct RefusedCase {
    const char* name;
    const char* path; // in the test's folder
    const char* reason;
};

class OutputFileRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(OutputFileRefused, ANameThatCannotTakeAFileIsRefusedAtOnceWithTheReason) {
    rig::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    const std::string path = (dir.path() / GetParam().path).string();
    try {
        outputs::OutputFile file(path, "render file");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create render file '" + path + "': " + GetParam().reason);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFileRefused,
                         ::testing::Values(RefusedCase{"Directory", "folder", "Is a directory"},
                                           RefusedCase{"MissingFolder", "nowhere/x.wav",
                                                       "No such file or directory"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(OutputFile, AFullDeviceGivesTheSystemsReasonWhenTheFileIsCompleted) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    outputs::OutputFile file("/dev/full", "VGM capture");
    file.write("x", 1);
    try {
        file.commit();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write VGM capture '/dev/full': No space left on device");
    }
}

} // namespace
