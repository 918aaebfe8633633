// DOS file services over the host's files.
#include "platform/dos_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

struct Report : pc::FileReport {
    std::vector<std::string> failed;
    std::vector<std::pair<uint64_t, uint64_t>> partial;
    void open_failed(const std::string& dos_name, const std::string&, int) override {
        failed.push_back(dos_name);
    }
    void partly_read(const std::string&, const std::string&, uint64_t size,
                     uint64_t read) override {
        partial.emplace_back(size, read);
    }
    std::vector<std::pair<std::string, uint64_t>> opened_files;
    void opened(const std::string& dos_name, const std::string&, uint64_t size) override {
        opened_files.emplace_back(dos_name, size);
    }
    std::vector<pc::FileKind> kinds;
    void not_a_file(const std::string&, const std::string&, pc::FileKind kind) override {
        kinds.push_back(kind);
    }
};

class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kestravon-dos-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        files_.set_report(&report_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string make(const std::string& name, size_t size) {
        const auto path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i & 0xFF));
        return path.string();
    }
    std::filesystem::path dir_;
    pc::DosFiles files_;
    Report report_;
};

TEST_F(DosFilesTest, MappedNameOpensHostFileAndSeeksGiveSize) {
    files_.map("vorlek.mid", make("song.mid", 300));
    const int h = files_.open("vorlek.mid");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files_.seek(h, 2, 0), 300u);
    EXPECT_EQ(files_.seek(h, 0, 0), 0u);
    uint8_t buf[300] = {};
    EXPECT_EQ(files_.read(h, buf, 300), 300);
    EXPECT_EQ(buf[299], 299 & 0xFF);
    files_.close(h);
    EXPECT_TRUE(report_.partial.empty());
    EXPECT_EQ(files_.open_count("vorlek.mid"), 1);
    EXPECT_EQ(report_.opened_files,
              (std::vector<std::pair<std::string, uint64_t>>{{"vorlek.mid", 300}}));
}

TEST_F(DosFilesTest, MissingFileFailsAndIsReported) {
    files_.map("vorlek.mid", (dir_ / "absent.mid").string());
    EXPECT_EQ(files_.open("vorlek.mid"), -1);
    EXPECT_EQ(report_.failed, (std::vector<std::string>{"vorlek.mid"}));
}

TEST_F(DosFilesTest, DirectoryIsNotAFile) {
    files_.map("0", dir_.string());
    EXPECT_EQ(files_.open("0"), -1);
}

// A FIFO with no writer would block the open for ever, and a device has no
// size to seek to: neither is opened, and each is reported for what it is.
TEST_F(DosFilesTest, DirectoryDeviceAndFifoAreReportedAsWhatTheyAreWithoutWaiting) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files_.map("a", dir_.string());
    files_.map("b", "/dev/null");
    files_.map("c", fifo.string());
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(files_.open(name), -1) << name;
    EXPECT_EQ(report_.kinds,
              (std::vector<pc::FileKind>{pc::FileKind::directory, pc::FileKind::character_device,
                                         pc::FileKind::fifo}));
    EXPECT_TRUE(report_.failed.empty());
}

TEST_F(DosFilesTest, ClosingWithPartUnreadIsReported) {
    files_.map("vorlek.mid", make("long.mid", 4000));
    const int h = files_.open("vorlek.mid");
    uint8_t buf[3500];
    EXPECT_EQ(files_.read(h, buf, 3500), 3500);
    files_.close(h);
    ASSERT_EQ(report_.partial.size(), 1u);
    EXPECT_EQ(report_.partial[0], (std::pair<uint64_t, uint64_t>{4000, 3500}));
}

TEST_F(DosFilesTest, BytesInMemoryReadAsAFileOfTheirSizeInPlaceOfTheHostPath) {
    files_.map("vorlek.mid", (dir_ / "absent.mid").string());
    std::vector<uint8_t> bytes(4000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    files_.map_data("vorlek.mid", bytes);
    const int h = files_.open("vorlek.mid");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files_.seek(h, 2, 0), 4000u);
    EXPECT_EQ(files_.seek(h, 0, 3990), 3990u);
    uint8_t tail[20] = {};
    EXPECT_EQ(files_.read(h, tail, 20), 10); // the end of the bytes
    EXPECT_EQ(tail[9], static_cast<uint8_t>(3999 * 7));
    files_.seek(h, 0, 0);
    uint8_t buf[3500] = {};
    EXPECT_EQ(files_.read(h, buf, 3500), 3500);
    EXPECT_EQ(buf[1234], static_cast<uint8_t>(1234 * 7));
    files_.close(h);
    EXPECT_TRUE(report_.failed.empty());
    ASSERT_EQ(report_.partial.size(), 1u);
    EXPECT_EQ(report_.partial[0], (std::pair<uint64_t, uint64_t>{4000, 3510}));
    // A path mapped later takes the name back.
    files_.map("vorlek.mid", (dir_ / "absent.mid").string());
    EXPECT_EQ(files_.open("vorlek.mid"), -1);
}

TEST_F(DosFilesTest, ASizeBeyond32BitsSeeksToTheLargestPosition) {
    const std::string path = make("huge.mid", 16);
    std::filesystem::resize_file(path, (uint64_t{1} << 32) + 10); // sparse: costs no disk
    files_.map("vorlek.mid", path);
    const int h = files_.open("vorlek.mid");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files_.seek(h, 2, 0), 0xFFFFFFFFu) << "not the low 32 bits, 10";
    EXPECT_EQ(files_.seek(h, 0, 0), 0u);
    uint8_t buf[16] = {};
    EXPECT_EQ(files_.read(h, buf, 16), 16);
    EXPECT_EQ(buf[15], 15);
    files_.close(h);
}

TEST_F(DosFilesTest, BadHandlesAreHarmless) {
    uint8_t b = 7;
    EXPECT_EQ(files_.read(-1, &b, 1), 0);
    EXPECT_EQ(files_.read(5, &b, 1), 0);
    EXPECT_EQ(files_.seek(99, 0, 0), 0u);
    files_.close(3);
    EXPECT_EQ(b, 7);
}

} // namespace
