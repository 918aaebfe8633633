// The file under every output: the name gets the file only when it is
// complete, keeps what it held when the output is dropped, and anything that
// is not a regular file is written in place.
#include "outputs/output_file.h"

#include "outputs/opl/vgm_capture.h"

#include "tests/support/param_names.h"
#include "tests/support/replacement_obstacles.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
                         rig::FieldName{});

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

// A VGM capture completes its header at offset 0 last: on a pipe that would
// fail after the whole run, so it fails before it, and before the open,
// which would wait for a reader that never comes. (An audio file streams on
// a pipe instead, with a header written first: tests/outputs/audio.)
TEST(OutputFile, AnOutputWhoseHeaderComesLastRefusesAFifoBeforeOpeningIt) {
    rig::TempDir dir;
    const fs::path fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto refused = [&](const auto& open, const std::string& what) {
        try {
            open();
            ADD_FAILURE() << what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot create " + what + " '" + fifo.string() +
                                                 "': Illegal seek (its header is written last)");
        }
    };
    refused([&] { outputs::VgmCapture capture(fifo); }, "VGM capture");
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
                         rig::FieldName{});

// --- Descriptors of the process are written in place, at their position ---

struct DescriptorCase {
    const char* name;
    const char* prefix; // the name of descriptor N is prefix + N; "stdout": the file behind fd 1
};

class DescriptorName : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorName, IsWrittenInPlaceAfterWhatTheFileHoldsAndNeverReplaced) {
    rig::TempDir dir;
    const fs::path file = dir.path() / "out.txt";
    std::ofstream(file) << "earlier\n";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); // as ">> out.txt"
    ASSERT_GE(fd, 0);
    const std::string prefix = GetParam().prefix;
    int saved_stdout = -1;
    std::string name = prefix + std::to_string(fd);
    if (prefix == "stdout") { // standard output appended to the file; the file named as itself
        std::fflush(stdout);
        saved_stdout = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        name = file.string();
    }
    {
        outputs::OutputFile out(name, "port log");
        EXPECT_TRUE(out.in_place());
        ASSERT_EQ(::write(fd, "console\n", 8), 8); // a message meanwhile, through the descriptor
        out.write("log\n", 4);
        out.commit();
    }
    if (saved_stdout >= 0) {
        ::dup2(saved_stdout, STDOUT_FILENO);
        ::close(saved_stdout);
    }
    ::close(fd);
    EXPECT_EQ(read_text(file), "earlier\nconsole\nlog\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, not a new one in its place
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorName,
                         ::testing::Values(DescriptorCase{"ProcSelfFd", "/proc/self/fd/"},
                                           DescriptorCase{"DevFd", "/dev/fd/"},
                                           DescriptorCase{"TheFileBehindStdout", "stdout"}),
                         rig::FieldName{});

TEST(OutputFile, ADescriptorAppendedToRefusesAHeaderWrittenLast) {
    rig::TempDir dir;
    const fs::path file = dir.path() / "out.wav";
    std::ofstream(file) << "earlier";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    try {
        outputs::VgmCapture capture(name);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create VGM capture '" + name +
                                             "': Illegal seek (its header is written last)");
    }
    ::close(fd);
    EXPECT_EQ(read_text(file), "earlier");
}

// --- A wait for a FIFO's reader ends with a signal ---

std::atomic<bool> g_stop_asked{false};
void ask_stop(int) {
    g_stop_asked = true;
}
bool stop_asked() {
    return g_stop_asked;
}

TEST(OutputFile, AFifoWithoutAReaderWaitsUntilASignalAsksForTheStop) {
    rig::TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = ask_stop;
    sa.sa_flags = SA_RESTART; // as the program's handlers: a plain open would go on waiting
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old);
    g_stop_asked = false;
    const pthread_t self = ::pthread_self();
    std::thread signaller([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::pthread_kill(self, SIGUSR1);
    });
    bool interrupted = false;
    try {
        outputs::OutputFile file(fifo.string(), "port log", {.stop_requested = stop_asked});
    } catch (const outputs::OpenInterrupted& e) {
        interrupted = true;
        EXPECT_EQ(std::string(e.what()), "cannot create port log '" + fifo.string() +
                                             "': stopped while waiting for a reader");
    }
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// --- Replacing another user's file ---

constexpr uid_t OTHER_USER = 65534; // nobody
constexpr gid_t OTHER_GROUP = 65534;

TEST(OutputFile, AReplacedFileThatChangesOwnerLosesItsSetIdBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
    rig::TempDir dir;
    const fs::path path = dir.path() / "tool";
    std::ofstream(path) << "old";
    ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_GROUP), 0);
    ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
    {
        outputs::OutputFile file(path.string(), "render file");
        file.write("new", 3);
        file.commit();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A file of our own keeps them.
    ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
    {
        outputs::OutputFile file(path.string(), "render file");
        file.commit();
    }
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// The message of opening `path` as another user (nobody), in a child; empty
// when it opened.
std::string opened_as_other_user(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string said = "no other user";
        if (::setgid(OTHER_GROUP) == 0 && ::setuid(OTHER_USER) == 0) {
            try {
                outputs::OutputFile file(path, "port log");
                said.clear();
            } catch (const std::exception& e) {
                said = e.what();
            }
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return said;
}

using rig::ObstacleCase;

class ReplacementObstacle : public ::testing::TestWithParam<ObstacleCase> {};

// A file the run may not replace is refused as the run starts, naming the
// file or the folder as the obstacle; the file keeps what it holds.
TEST_P(ReplacementObstacle, IsRefusedAtTheStartSayingWhetherTheFileOrTheFolderIsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
    rig::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    const fs::path path = folder / "out.log";
    std::ofstream(path) << "kept";
    ASSERT_EQ(::chmod(path.c_str(), GetParam().file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), GetParam().folder_mode), 0);
    const std::string said = opened_as_other_user(path.string());
    if (said == "no other user") GTEST_SKIP() << "cannot become user " << OTHER_USER;
    EXPECT_EQ(said, "cannot create port log '" + path.string() +
                        "': " + rig::obstacle_reason(GetParam(), folder.string()));
    EXPECT_EQ(read_text(path), "kept");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacementObstacle,
                         ::testing::ValuesIn(rig::REPLACEMENT_OBSTACLES), rig::FieldName{});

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

// A library that ends the process with exit() on a failure of its own
// (libgomp's "Thread creation failed") unwinds nothing: the temporaries
// still go.
TEST(OutputFile, ExitWithoutUnwindingLeavesNoTemporary) {
    rig::TempDir dir;
    const fs::path path = dir.path() / "out.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto* file = new outputs::OutputFile(path.string(), "port log"); // never destroyed
        file->write("x", 1);
        std::exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The outputs of one run take their names together, or none does.
TEST(CommitGroup, TheNamesChangeTogetherOnceEveryOutputHasCompleted) {
    for (const bool second_fails : {false, true}) {
        rig::TempDir dir;
        const fs::path a = dir.path() / "a.log";
        const fs::path b = dir.path() / "b.mid";
        std::ofstream(a) << "old a";
        outputs::CommitGroup group;
        outputs::OutputFile first(a.string(), "port log", {.group = &group});
        outputs::OutputFile second(b.string(), "MIDI capture", {.group = &group});
        first.write("new a", 5);
        second.write("new b", 5);
        first.commit();
        EXPECT_EQ(read_text(a), "old a") << "renamed before the others completed";
        if (second_fails) {
            second.set_error(ENOSPC);
            EXPECT_THROW(second.commit(), std::runtime_error);
            group.discard();
            EXPECT_EQ(read_text(a), "old a");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.log"});
        } else {
            second.commit();
            group.publish();
            EXPECT_EQ(read_text(a), "new a");
            EXPECT_EQ(read_text(b), "new b");
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.log", "b.mid"}));
        }
    }
}

// A folder removed during the run: found before any name changes, so the
// file replaced elsewhere keeps its old content and the new one is not made
// (the other outputs had taken their names, one replacing its file).
TEST(CommitGroup, AFolderRemovedDuringTheRunChangesNoName) {
    rig::TempDir dir;
    fs::create_directory(dir.path() / "render");
    const fs::path replaced = dir.path() / "ports.log";
    std::ofstream(replaced) << "old log";
    outputs::CommitGroup group;
    outputs::OutputFile log(replaced.string(), "port log", {.group = &group});
    outputs::OutputFile render((dir.path() / "render" / "x.wav").string(), "render file",
                               {.group = &group});
    outputs::OutputFile capture((dir.path() / "x.mid").string(), "MIDI capture", {.group = &group});
    for (outputs::OutputFile* f : {&log, &render, &capture}) f->write("new", 3);
    fs::remove_all(dir.path() / "render");
    for (outputs::OutputFile* f : {&log, &render, &capture}) f->commit();
    try {
        group.publish();
        ADD_FAILURE() << "published without the render";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write render file '" + (dir.path() / "render" / "x.wav").string() +
                      "': No such file or directory (its folder was removed during the run)");
    }
    EXPECT_EQ(read_text(replaced), "old log");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ports.log"});
}

// A rename that fails after others succeeded undoes them: here the second
// name has become a folder, which no file may replace.
TEST(CommitGroup, ARenameThatFailsUndoesTheOnesBefore) {
    rig::TempDir dir;
    const fs::path a = dir.path() / "a.log";
    const fs::path b = dir.path() / "b.mid";
    const fs::path c = dir.path() / "c.vgm";
    std::ofstream(a) << "old a";
    outputs::CommitGroup group;
    outputs::OutputFile first(a.string(), "port log", {.group = &group});
    outputs::OutputFile second(b.string(), "MIDI capture", {.group = &group});
    outputs::OutputFile third(c.string(), "VGM capture", {.group = &group});
    for (outputs::OutputFile* f : {&first, &second, &third}) {
        f->write("new", 3);
        f->commit();
    }
    fs::create_directory(c);
    fs::create_directory(c / "full"); // a folder that is not empty cannot be renamed over
    EXPECT_THROW(group.publish(), std::runtime_error);
    EXPECT_EQ(read_text(a), "old a");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.log", "c.vgm"}));
}

// The folder is held from the start: renamed during the run, it gets the
// file, and no temporary stays (its removal used the old name, leaving it).
TEST(OutputFile, AFolderRenamedDuringTheRunGetsTheFileAndNoTemporaryStays) {
    for (const bool completed : {true, false}) {
        rig::TempDir dir;
        fs::create_directory(dir.path() / "before");
        {
            outputs::OutputFile file((dir.path() / "before" / "x.log").string(), "port log");
            file.write("new", 3);
            fs::rename(dir.path() / "before", dir.path() / "after");
            if (completed) file.commit();
        }
        EXPECT_EQ(names_in(dir.path() / "after"),
                  completed ? std::vector<std::string>{"x.log"} : std::vector<std::string>{});
        if (completed) {
            EXPECT_EQ(read_text(dir.path() / "after" / "x.log"), "new");
        }
    }
}

// A dangling link is written through, as a shell's ">" does: the target
// gets the file and the link stays (it was replaced by a regular file).
// One into a folder that does not exist is refused.
TEST(OutputFile, ADanglingLinkIsWrittenThroughAndOneIntoAMissingFolderIsRefused) {
    rig::TempDir dir;
    const fs::path link = dir.path() / "link.log";
    fs::create_symlink("real.log", link);
    {
        outputs::OutputFile file(link.string(), "port log");
        file.write("new", 3);
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(dir.path() / "real.log"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.log", "real.log"}));

    const fs::path lost = dir.path() / "lost.log";
    fs::create_symlink("missing/real.log", lost);
    try {
        outputs::OutputFile file(lost.string(), "port log");
        ADD_FAILURE() << "opened a link into a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create port log '" + lost.string() +
                                             "': No such file or directory (it is a link to '" +
                                             (dir.path() / "missing" / "real.log").string() +
                                             "', in a folder that does not exist)");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.log", "lost.log", "real.log"}));
}

} // namespace
